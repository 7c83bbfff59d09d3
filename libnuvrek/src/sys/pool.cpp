/*
 * Hands out memory by moving a fill mark forward through a chain of heap blocks. An allocation
 * walks the chain from the first chunk, takes the first one with room after alignment, and appends
 * a new chunk when none has it. Blocks carry no header, so giving one back needs its size from the
 * caller and a search for the chunk that holds its address. The functions at the end use the plain
 * heap when the pool pointer is null.
 */
#include "sys/pool.h"

// Rounds up to a multiple of 8, so 13 becomes 16. The result is 0 when rounding would overflow,
// which the callers treat as a failure.
static size_t XPool_RoundSize(size_t nSize) {
    if (nSize > SIZE_MAX - 7) return 0;
    return (nSize + 7) & ~(size_t)7;
}

// Overflow gives SIZE_MAX here because 0 is a valid offset, the start of an empty chunk.
static size_t XPool_AlignOffset(size_t nOffset) {
    const size_t nAlign = XPOOL_ALIGNMENT;
    if (nOffset > SIZE_MAX - (nAlign - 1)) return SIZE_MAX;
    return (nOffset + nAlign - 1) & ~(nAlign - 1);
}

/* Offset where a request of nSize would start in this chunk, or SIZE_MAX when it does not fit. */
static size_t XPool_FitOffset(const xpool_t *pChunk, size_t nSize) {
    size_t nOffset = XPool_AlignOffset(pChunk->nUsed);
    // The offset is checked first so that the subtraction below cannot wrap: with 16-byte
    // alignment, a 24-byte chunk with 20 used gives offset 32, already past the end.
    if (pChunk->pData == NULL || nOffset > pChunk->nSize) return SIZE_MAX;
    if (nSize > pChunk->nSize - nOffset) return SIZE_MAX;
    return nOffset;
}

static xpool_t *XPool_FindChunk(xpool_t *pPool, const void *pData) {
    const uint8_t *pByte = (const uint8_t *)pData;
    for (xpool_t *pChunk = pPool; pChunk != NULL; pChunk = pChunk->pNext) {
        if (pChunk->pData == NULL) continue;
        uintptr_t nStart = (uintptr_t)pChunk->pData;
        uintptr_t nAddr = (uintptr_t)pByte;
        if (nAddr >= nStart && nAddr - nStart < pChunk->nSize) return pChunk;
    }
    return NULL;
}

XSTATUS XPool_Init(xpool_t *pPool, size_t nSize) {
    if (pPool == NULL) return XSTDERR;
    size_t nCapacity = nSize ? XPool_RoundSize(nSize) : XPOOL_DEFAULT_SIZE;

    // Set before the allocation can fail, so a failed call leaves an empty pool that XPool_Destroy
    // accepts.
    pPool->pNext = NULL;
    pPool->nUsed = 0;
    pPool->nSize = 0;
    pPool->bAlloc = XFALSE;
    pPool->pData = nCapacity ? (uint8_t *)malloc(nCapacity) : NULL;
    if (pPool->pData == NULL) return XSTDERR;

    pPool->nSize = nCapacity;
    return XSTDOK;
}

xpool_t *XPool_Create(size_t nSize) {
    xpool_t *pPool = (xpool_t *)malloc(sizeof(xpool_t));
    if (pPool == NULL) return NULL;

    if (XPool_Init(pPool, nSize) < 0) {
        free(pPool);
        return NULL;
    }

    pPool->bAlloc = XTRUE;
    return pPool;
}

void *XPool_Alloc(xpool_t *pPool, size_t nSize) {
    if (pPool == NULL || nSize == 0) return NULL;
    xpool_t *pLast = pPool;

    for (xpool_t *pChunk = pPool; pChunk != NULL; pChunk = pChunk->pNext) {
        size_t nOffset = XPool_FitOffset(pChunk, nSize);
        if (nOffset != SIZE_MAX) {
            pChunk->nUsed = nOffset + nSize;
            return pChunk->pData + nOffset;
        }
        pLast = pChunk;
    }

    // A new chunk is at least as large as the last one: after a 4096-byte chunk, a request for
    // 5001 bytes adds 5008.
    size_t nCapacity = XPool_RoundSize(XSTD_MAX(nSize, pLast->nSize));
    if (nCapacity == 0) return NULL;

    xpool_t *pChunk = (xpool_t *)malloc(sizeof(xpool_t));
    if (pChunk == NULL) return NULL;

    pChunk->pData = (uint8_t *)malloc(nCapacity);
    if (pChunk->pData == NULL) {
        free(pChunk);
        return NULL;
    }

    pChunk->pNext = NULL;
    pChunk->nSize = nCapacity;
    pChunk->nUsed = nSize;
    pChunk->bAlloc = XTRUE;
    // Linked only once both allocations succeeded, so a failure leaves the chain as it was.
    pLast->pNext = pChunk;
    return pChunk->pData;
}

void *XPool_Realloc(xpool_t *pPool, void *pData, size_t nDataSize, size_t nNewSize) {
    if (pPool == NULL || nNewSize == 0) return NULL;

    // Taken while the old block is still in use, so the two cannot overlap during the copy.
    void *pNewData = XPool_Alloc(pPool, nNewSize);
    if (pNewData == NULL) return NULL;

    if (pData != NULL && nDataSize > 0) {
        memcpy(pNewData, pData, XSTD_MIN(nDataSize, nNewSize));
        XPool_Free(pPool, pData, nDataSize);
    }

    return pNewData;
}

void XPool_Free(xpool_t *pPool, void *pData, size_t nSize) {
    if (pData == NULL) return;
    if (pPool == NULL) {
        free(pData);
        return;
    }

    xpool_t *pChunk = XPool_FindChunk(pPool, pData);
    if (pChunk == NULL) return;
    uint8_t *pByte = (uint8_t *)pData;

    // Blocks of 16 and 20 bytes leave nUsed at 36. Freeing the second brings it to 16; freeing the
    // first while the second is live changes nothing, as 0 + 16 is not 36.
    if (pByte == pChunk->pData && nSize >= pChunk->nUsed)
        pChunk->nUsed = 0;
    else if (nSize <= pChunk->nUsed && pByte + nSize == pChunk->pData + pChunk->nUsed)
        pChunk->nUsed -= nSize;
}

void XPool_Reset(xpool_t *pPool) {
    for (xpool_t *pChunk = pPool; pChunk != NULL; pChunk = pChunk->pNext) pChunk->nUsed = 0;
}

void XPool_Destroy(xpool_t *pPool) {
    xpool_t *pChunk = pPool;

    while (pChunk != NULL) {
        // Read before the record is cleared and perhaps freed.
        xpool_t *pNext = pChunk->pNext;
        free(pChunk->pData);
        pChunk->pData = NULL;
        pChunk->nUsed = 0;
        pChunk->nSize = 0;
        pChunk->pNext = NULL;
        if (pChunk->bAlloc) free(pChunk);
        pChunk = pNext;
    }
}

size_t XPool_GetSize(xpool_t *pPool) {
    return pPool != NULL ? pPool->nSize : 0;
}

size_t XPool_GetUsed(xpool_t *pPool) {
    return pPool != NULL ? pPool->nUsed : 0;
}

void *xalloc(xpool_t *pPool, size_t nSize) {
    if (nSize == 0) return NULL;
    return pPool != NULL ? XPool_Alloc(pPool, nSize) : malloc(nSize);
}

void *xrealloc(xpool_t *pPool, void *pData, size_t nDataSize, size_t nNewSize) {
    if (nNewSize == 0) return NULL;
    if (pPool == NULL) return realloc(pData, nNewSize);
    return XPool_Realloc(pPool, pData, nDataSize, nNewSize);
}

void xfree(xpool_t *pPool, void *pData) {
    if (pPool == NULL && pData != NULL) free(pData);
}

void xfreen(xpool_t *pPool, void *pData, size_t nSize) {
    if (pData == NULL) return;
    if (pPool == NULL)
        free(pData);
    else if (nSize > 0)
        XPool_Free(pPool, pData, nSize);
}
