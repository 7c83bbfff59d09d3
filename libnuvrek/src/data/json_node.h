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

/* A heap-mode parse cuts the blocks of its nodes from chunks of its own instead of asking malloc
 * for each: a tree of many small nodes then lies in the order it was made, with no heap header
 * between its blocks, and making and freeing it costs the heap one block per chunk. A chunk starts
 * with this header, at a multiple of XJSON_CHUNK_UNIT, and is released when the last of its blocks
 * is freed; a node finds it from its nChunkUnit, one more than the unit of the chunk its record
 * starts in. A chunk never outlives its blocks and no block moves, so freeing a node on its own,
 * moving it into another tree or growing its container works as on any heap node. The nodes of
 * one parse share the counts of their chunks: like the nodes of one pool, they are freed by one
 * thread at a time. */
typedef struct XJSON_Chunk {
    void *pRaw;   /* the heap block the chunk lies in (its start rounded up to a unit) */
    size_t nSize; /* bytes of the chunk, its header included */
    size_t nLive; /* blocks not yet freed, and one more while the parse still cuts from it */
    struct XJSON_Chunk *pNextSpare; /* the thread's next spare chunk while this one is spare */
} xjson_chunk_t;

#define XJSON_CHUNK_UNIT ((size_t)256)
/* A record's unit must fit in nChunkUnit beside the 0 of a block of its own. */
#define XJSON_CHUNK_MAX (XJSON_CHUNK_UNIT * 255)
/* A block above this size (a long string, the table of a large container) is a chunk of its own,
 * its only block right after the header (nChunkUnit 1): cut from a shared chunk it could leave half
 * of one unused. */
#define XJSON_CHUNK_BLOCK_MAX (XJSON_CHUNK_MAX / 2)

/* A chunk of nSize bytes (at most XJSON_CHUNK_MAX) with a live count of 1; null when the heap has
 * no room. A chunk of the largest size comes from the thread's spare ones when it has any. */
xjson_chunk_t *XJSON_NewChunk(size_t nSize);
/* A chunk of nSize bytes for one large block, with a live count of 1 for it; null when the heap has
 * no room. It comes from the thread's spare ones when one fits. */
xjson_chunk_t *XJSON_NewLargeChunk(size_t nSize);
/* The last block of the chunk is gone: it becomes one of the thread's spare chunks, or goes back to
 * the heap. */
void XJSON_ChunkDied(xjson_chunk_t *pChunk);
/* A parse on this thread took nChunks chunks to cut from and nLarge chunks of one large block: the
 * thread keeps as many spare ones of each kind as the largest of its recent parses took, and gives
 * back to the heap any it holds beyond that. */
void XJSON_KeepSpareChunks(size_t nChunks, size_t nLarge);

static inline void XJSON_ReleaseBlock(xjson_chunk_t *pChunk) {
    if (--pChunk->nLive == 0) XJSON_ChunkDied(pChunk);
}

/* The chunk a parse is cutting from. */
typedef struct XJSON_Chunks {
    xjson_chunk_t *pChunk; /* null before the first block */
    char *pNext;           /* first free byte */
    char *pEnd;            /* end of the chunk */
    size_t nCut;           /* bytes cut from every chunk of the parse so far */
    size_t nChunks;        /* chunks the parse took to cut from */
    size_t nLarge;         /* chunks of one large block the parse took */
} xjson_chunks_t;

/* The most of something that a thread's recent parses took: the largest over the parses of this
 * window of XJSON_RECENT_WINDOW and of the one before (16 to 32 parses). What a thread keeps
 * between parses goes by it, so that a large parse now and then among small ones finds its memory
 * still there, while a long run of small parses gives it back. */
#define XJSON_RECENT_WINDOW ((size_t)16)

typedef struct XJSON_Recent {
    size_t nParses; /* in this window */
    size_t nMostNow, nMostBefore;
} xjson_recent_t;

/* Counts one more parse, which took nTook; returns the most a recent parse took. */
static inline size_t XJSON_NoteRecent(xjson_recent_t *pRecent, size_t nTook) {
    if (++pRecent->nParses > XJSON_RECENT_WINDOW) {
        pRecent->nParses = 1;
        pRecent->nMostBefore = pRecent->nMostNow;
        pRecent->nMostNow = 0;
    }
    if (nTook > pRecent->nMostNow) pRecent->nMostNow = nTook;
    return pRecent->nMostNow > pRecent->nMostBefore ? pRecent->nMostNow : pRecent->nMostBefore;
}

/* Gives back the record's block: its chunk's share of it, or the heap block of its own. */
void XJSON_FreeRecord(xjson_obj_t *pObj);

#endif /* NUVREK_JSON_NODE_H */
