/*
 * Layout of a node's own block, shared by the model and the parser. A parsed node carries its name
 * and its value text (an object or array: the record of its map or array; an array item: its item
 * record) in the same allocation as its record, after it; every record is allocated with at least
 * one byte beyond it, so a name or text that starts right after it can never be a block of its
 * own, and freeing the node frees them with the record.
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
 * with its xmap_t or xarray_t, aligned for those records (an array with its first table of two
 * slots after it), prepared so that destroying them leaves the block to the node (bAlloc or nAlloc
 * 0, a table in the block marked so). An array item's block ends with the node's item record for
 * its array (nAlloc 0, data the node): it lives and dies with the node, and its array never
 * releases it. */

/* A heap-mode parse cuts the blocks of its nodes from chunks of its own instead of asking malloc
 * for each: a tree of many small nodes then lies in the order it was made, with no heap header
 * between its blocks, and making and freeing it costs the heap one block per chunk. A chunk starts
 * with this header, at a multiple of XJSON_CHUNK_UNIT, and goes back to the heap when the last of
 * its blocks is freed; a node finds it from its nChunkUnit, one more than the unit of the chunk its
 * record starts in. Nothing is kept for a later parse. A chunk never outlives its blocks and no
 * block moves, so freeing a node on its own, moving it into another tree or growing its container
 * works as on any heap node. The nodes of one parse share the counts of their chunks: like the
 * nodes of one pool, they are freed by one thread at a time. */
typedef struct XJSON_Chunk {
    void *pRaw;   /* the heap block the chunk lies in (its start rounded up to a unit) */
    size_t nLive; /* blocks not yet freed, and one more while the parse still cuts from it */
} xjson_chunk_t;

#define XJSON_CHUNK_UNIT ((size_t)256)
/* A record's unit must fit in nChunkUnit beside the 0 of a block of its own. */
#define XJSON_CHUNK_MAX (XJSON_CHUNK_UNIT * 255)
/* A block above this size (a long name or string) is a heap block of its own (nChunkUnit 0): cut
 * from a shared chunk it could leave half of one unused. */
#define XJSON_CHUNK_BLOCK_MAX (XJSON_CHUNK_MAX / 2)

/* A chunk of nSize bytes (at most XJSON_CHUNK_MAX) with a live count of 1; null when the heap has
 * no room. */
xjson_chunk_t *XJSON_NewChunk(size_t nSize);

/* One block of the chunk is gone; the last one gives the chunk back to the heap. */
void XJSON_ReleaseBlock(xjson_chunk_t *pChunk);

/* Gives back the record's block: its chunk's share of it, or the heap block of its own. */
void XJSON_FreeRecord(xjson_obj_t *pObj);

#endif /* NUVREK_JSON_NODE_H */
