/*
 * Chained bump allocator and the optional-pool allocation functions every container uses.
 * A pool is used by one thread at a time.
 */
#ifndef NUVREK_POOL_H
#define NUVREK_POOL_H

#include "xstd.h"

/* Every block a pool hands out starts at this alignment, so records of any type can live in it. */
#define XPOOL_ALIGNMENT alignof(std::max_align_t)
#define XPOOL_DEFAULT_SIZE 4096

/* One chunk of the chain; the first chunk is the pool itself. */
typedef struct XPool {
    struct XPool *pNext; /* next chunk, null at the end */
    uint8_t *pData;      /* the chunk's heap block */
    size_t nUsed;        /* bytes handed out from the front of the block */
    size_t nSize;        /* capacity of the block */
    xbool_t bAlloc;      /* the chunk record is on the heap and is freed with the pool */
} xpool_t;

/* Prepares a caller-owned first chunk of nSize bytes rounded up to 8 (4096 for 0).
 * Returns 1, or -1 when the block cannot be allocated. */
XSTATUS XPool_Init(xpool_t *pPool, size_t nSize);

/* The same with a heap record; null when either allocation fails. */
xpool_t *XPool_Create(size_t nSize);

/* First-fit bump allocation; a new chunk is appended when no chunk has room.
 * Null for a null pool, a size of 0 or a failed chunk allocation. */
void *XPool_Alloc(xpool_t *pPool, size_t nSize);

/* Allocates nNewSize bytes, copies the old contents and gives the old block back.
 * On failure returns null and the old block is untouched. */
void *XPool_Realloc(xpool_t *pPool, void *pData, size_t nDataSize, size_t nNewSize);

/* Gives a block back: only the most recent block of a chunk (or one covering all of it) frees space.
 * With a null pool the block goes back to the heap. */
void XPool_Free(xpool_t *pPool, void *pData, size_t nSize);

/* Makes every chunk empty again; nothing is released. */
void XPool_Reset(xpool_t *pPool);

/* Releases every block and every heap chunk record; a caller-owned first record stays, emptied. */
void XPool_Destroy(xpool_t *pPool);

/* Capacity and use of the first chunk only (0 for null). */
size_t XPool_GetSize(xpool_t *pPool);
size_t XPool_GetUsed(xpool_t *pPool);

/* From the pool when one is given, else from the heap; null for a size of 0. */
void *xalloc(xpool_t *pPool, size_t nSize);

/* Null for nNewSize 0 (nothing released); heap realloc without a pool, XPool_Realloc with one. */
void *xrealloc(xpool_t *pPool, void *pData, size_t nDataSize, size_t nNewSize);

/* Heap release without a pool; with a pool nothing happens (the pool reclaims it at reset). */
void xfree(xpool_t *pPool, void *pData);

/* As xfree, but with a pool and a known size the block is given back by the rule of XPool_Free. */
void xfreen(xpool_t *pPool, void *pData, size_t nSize);

#endif /* NUVREK_POOL_H */
