/*
 * Layout of a node's own block, shared by the model and the parser. A parsed node carries its name
 * and its value text (an object or array: the record of its map or array and that one's table; an
 * array item: its item record) in the same allocation as its record, after it; every record is
 * allocated with at least one byte beyond it, so a name or text that starts right after it can
 * never be a block of its own, and freeing the node frees them with the record.
 */
#ifndef NUVREK_JSON_NODE_H
#define NUVREK_JSON_NODE_H

#include "data/json.h"

#include <cstddef>

/* Bytes allocated for a record that carries nothing after it. */
#define XJSON_RECORD_SIZE (sizeof(xjson_obj_t) + 1)

/* Alignment of the extra room of a node's block. */
#define XJSON_EXTRA_ALIGN alignof(std::max_align_t)

/* New node in one allocation: the record, then a copy of the nNameLength bytes at pName when pName
 * is set, then (for a scalar, pText set) a copy of the nTextLength bytes at pText, both copies
 * NUL-terminated; pData is the text, or null. With nExtra above 0 the block goes on with nExtra
 * bytes aligned for any record, whose address is stored at ppExtra: a parsed object or array keeps
 * its xmap_t or xarray_t there with that one's table after it, prepared so that destroying them
 * leaves both to the node (bAlloc or nAlloc 0, the table marked as living in the block). With ppItem
 * set (an array item) the block ends with the node's item record for its array (nAlloc 0, data the
 * node), stored at ppItem: it lives and dies with the node, and its array never releases it. Null
 * on allocation failure. */
xjson_obj_t *XJSON_NewPacked(xpool_t *pPool, xjson_type_t nType, const char *pName, size_t nNameLength,
                             const char *pText, size_t nTextLength, size_t nExtra, void **ppExtra,
                             xarray_data_t **ppItem);

#endif /* NUVREK_JSON_NODE_H */
