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

/* Alignment of the extra room of a node's block: what the map and array records ask for, no more
 * (rounding to the widest alignment would add up to a word of padding to every container). */
#define XJSON_EXTRA_ALIGN (alignof(xmap_t) > alignof(xarray_t) ? alignof(xmap_t) : alignof(xarray_t))

/* A parsed node is made in one allocation: the record, then a copy of its name when it has one,
 * then (a scalar) a copy of its value text, both NUL-terminated. A parsed object or array goes on
 * with its xmap_t or xarray_t, aligned for those records, and that one's table after it, prepared
 * so that destroying them leaves both to the node (bAlloc or nAlloc 0, the table marked as living
 * in the block). An array item's block ends with the node's item record for its array (nAlloc 0,
 * data the node): it lives and dies with the node, and its array never releases it. */

#endif /* NUVREK_JSON_NODE_H */
