/*
 * Layout of a node's own block, shared by the model and the parser. A parsed node carries its name
 * and its value text in the same allocation as its record, right after it; every record is
 * allocated with at least one byte beyond it, so a name or text that starts there can never be a
 * block of its own, and freeing the node frees them with the record.
 */
#ifndef NUVREK_JSON_NODE_H
#define NUVREK_JSON_NODE_H

#include "data/json.h"

/* Bytes allocated for a record that carries nothing after it. */
#define XJSON_RECORD_SIZE (sizeof(xjson_obj_t) + 1)

/* New node in one allocation: the record, then a copy of the nNameLength bytes at pName when pName
 * is set, then (for a scalar, pText set) a copy of the nTextLength bytes at pText; both copies
 * NUL-terminated. pData is the text, or null for an object or array. Null on allocation failure. */
xjson_obj_t *XJSON_NewPacked(xpool_t *pPool, xjson_type_t nType, const char *pName, size_t nNameLength,
                             const char *pText, size_t nTextLength);

#endif /* NUVREK_JSON_NODE_H */
