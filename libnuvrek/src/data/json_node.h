/*
 * Layout of a node's own block, shared by the model and the parser. A parsed node carries its name
 * and its value text (an object or array: the record of its map or array) in the same allocation as
 * its record, after it; every record is allocated with at least one byte beyond it, so a name or
 * text that starts right after it can never be a block of its own, and freeing the node frees them
 * with the record.
 */
#ifndef NUVREK_JSON_NODE_H
#define NUVREK_JSON_NODE_H

#include "data/json.h"

#include <cstddef>

/* Bytes allocated for a record that carries nothing after it. */
#define XJSON_RECORD_SIZE (sizeof(xjson_obj_t) + 1)

/* Alignment of a map or array record carried in a node's block. */
#define XJSON_CONTAINER_ALIGN alignof(std::max_align_t)

/* New node in one allocation: the record, then a copy of the nNameLength bytes at pName when pName
 * is set, then (for a scalar, pText set) a copy of the nTextLength bytes at pText; both copies
 * NUL-terminated. pData is the text, or null for an object or array. With ppContainer set (an
 * object or array) the block also has room, aligned, for its xmap_t or xarray_t, whose address is
 * stored there: the caller prepares it with XMap_Init or XArray_Init, so that its bAlloc or nAlloc
 * is 0 and destroying it leaves the record to the node. Null on allocation failure. */
xjson_obj_t *XJSON_NewPacked(xpool_t *pPool, xjson_type_t nType, const char *pName, size_t nNameLength,
                             const char *pText, size_t nTextLength, void **ppContainer);

#endif /* NUVREK_JSON_NODE_H */
