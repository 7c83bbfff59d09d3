/*
 * The chunks that heap-mode parses cut their nodes' blocks from (data/json_node.h), and the spare
 * chunks each thread keeps between one parse and the next.
 *
 * Threads: the spare chunks are the thread's own. A chunk dies on the thread that frees its last
 * block, whichever thread parsed it, and joins that thread's spare ones if that thread keeps any.
 */
#include "data/json_node.h"

#include <cstddef>
#include <cstdlib>

/* A tree freed in chunks of the largest size, and the table of a wide object or a long array freed
 * with it, gave the heap blocks so large that glibc handed them back to the system, and the next
 * parse faulted every page of its tree in again, at a cost that passed that of the parse itself;
 * asking the heap for such a block also made glibc first sort every small block freed since. A
 * thread keeps as many spare chunks of each kind as the largest of its recent parses took
 * (json_node.h), so that a thread parsing texts of one kind meets neither, nor one that parses a
 * large text now and then among small ones: keeping only what the last parse took gave a large
 * parse's memory back after every small one, and the next large one, after three smaller, took six
 * times as long faulting it in again. It gives the rest back at the end of each parse, so that it
 * never holds more than a recent tree needed, nor more than XJSON_SPARE_MAX chunks of the largest
 * size (64 MiB) and XJSON_LARGE_SPARE_MAX large ones of XJSON_LARGE_SPARE_BYTES in all. */
#define XJSON_SPARE_MAX ((size_t)1024)
#define XJSON_LARGE_SPARE_MAX ((size_t)16)
#define XJSON_LARGE_SPARE_BYTES ((size_t)64 << 20)

/* Plain data that outlives the thread's destructors: a chunk freed after them (a tree held by a
 * static object) finds bClosed and goes back to the heap. */
struct XJSON_Spares {
    xjson_chunk_t *pFirst; /* spare chunks of the largest size, linked by pNextSpare */
    size_t nCount;
    size_t nKeep;                                 /* how many the thread keeps */
    xjson_chunk_t *aLarge[XJSON_LARGE_SPARE_MAX]; /* spare chunks of one large block each */
    size_t nLarge;
    size_t nLargeBytes;
    size_t nKeepLarge;
    xjson_recent_t chunks, large; /* the most chunks of each kind a recent parse took */
    xbool_t bClosed;              /* the thread's destructors have run */
};
static thread_local XJSON_Spares g_spares;

static void XJSON_FreeSpares(size_t nKeep, size_t nKeepLarge) {
    XJSON_Spares *pSpares = &g_spares;
    while (pSpares->nCount > nKeep) {
        xjson_chunk_t *pChunk = pSpares->pFirst;
        pSpares->pFirst = pChunk->pNextSpare;
        pSpares->nCount--;
        free(pChunk->pRaw);
    }
    while (pSpares->nLarge > nKeepLarge) {
        xjson_chunk_t *pChunk = pSpares->aLarge[--pSpares->nLarge];
        pSpares->nLargeBytes -= pChunk->nSize;
        free(pChunk->pRaw);
    }
}

struct XJSON_SparesGuard {
    xbool_t bArmed = XFALSE;
    ~XJSON_SparesGuard() {
        g_spares.bClosed = XTRUE;
        XJSON_FreeSpares(0, 0);
    }
};
static thread_local XJSON_SparesGuard g_sparesGuard;

static xjson_chunk_t *XJSON_HeapChunk(size_t nSize) {
    void *pRaw = malloc(nSize + XJSON_CHUNK_UNIT - alignof(std::max_align_t));
    if (pRaw == NULL) return NULL;
    uintptr_t nStart = ((uintptr_t)pRaw + XJSON_CHUNK_UNIT - 1) & ~(uintptr_t)(XJSON_CHUNK_UNIT - 1);
    xjson_chunk_t *pChunk = (xjson_chunk_t *)nStart;
    pChunk->pRaw = pRaw;
    pChunk->nSize = nSize;
    pChunk->nLive = 1;
    pChunk->pNextSpare = NULL;
    return pChunk;
}

xjson_chunk_t *XJSON_NewChunk(size_t nSize) {
    XJSON_Spares *pSpares = &g_spares;
    if (nSize == XJSON_CHUNK_MAX && pSpares->pFirst != NULL) {
        xjson_chunk_t *pChunk = pSpares->pFirst;
        pSpares->pFirst = pChunk->pNextSpare;
        pSpares->nCount--;
        pChunk->nLive = 1;
        return pChunk;
    }
    return XJSON_HeapChunk(nSize);
}

xjson_chunk_t *XJSON_NewLargeChunk(size_t nSize) {
    /* The smallest spare one that holds the block without being twice its size. */
    XJSON_Spares *pSpares = &g_spares;
    size_t nBest = pSpares->nLarge;
    for (size_t i = 0; i < pSpares->nLarge; i++) {
        size_t nHas = pSpares->aLarge[i]->nSize;
        if (nHas >= nSize && nHas / 2 < nSize &&
            (nBest == pSpares->nLarge || nHas < pSpares->aLarge[nBest]->nSize))
            nBest = i;
    }
    if (nBest == pSpares->nLarge) return XJSON_HeapChunk(nSize);

    xjson_chunk_t *pChunk = pSpares->aLarge[nBest];
    pSpares->aLarge[nBest] = pSpares->aLarge[--pSpares->nLarge];
    pSpares->nLargeBytes -= pChunk->nSize;
    pChunk->nLive = 1;
    return pChunk;
}

void XJSON_ChunkDied(xjson_chunk_t *pChunk) {
    XJSON_Spares *pSpares = &g_spares;
    if (pSpares->bClosed) {
        free(pChunk->pRaw);
        return;
    }
    if (pChunk->nSize == XJSON_CHUNK_MAX && pSpares->nCount < pSpares->nKeep) {
        /* Arming the guard registers its destructor on this thread before the first chunk is kept. */
        g_sparesGuard.bArmed = XTRUE;
        pChunk->pNextSpare = pSpares->pFirst;
        pSpares->pFirst = pChunk;
        pSpares->nCount++;
        return;
    }
    /* The chunks that a parse cuts from are of the largest size or of at most half of it. */
    xbool_t bLarge = pChunk->nSize > XJSON_CHUNK_MAX / 2 && pChunk->nSize != XJSON_CHUNK_MAX;
    if (bLarge && pSpares->nLarge < pSpares->nKeepLarge &&
        pChunk->nSize <= XJSON_LARGE_SPARE_BYTES - pSpares->nLargeBytes) {
        g_sparesGuard.bArmed = XTRUE;
        pSpares->aLarge[pSpares->nLarge++] = pChunk;
        pSpares->nLargeBytes += pChunk->nSize;
        return;
    }
    free(pChunk->pRaw);
}

void XJSON_KeepSpareChunks(size_t nChunks, size_t nLarge) {
    XJSON_Spares *pSpares = &g_spares;
    size_t nMost = XJSON_NoteRecent(&pSpares->chunks, nChunks);
    size_t nMostLarge = XJSON_NoteRecent(&pSpares->large, nLarge);
    pSpares->nKeep = nMost < XJSON_SPARE_MAX ? nMost : XJSON_SPARE_MAX;
    pSpares->nKeepLarge = nMostLarge < XJSON_LARGE_SPARE_MAX ? nMostLarge : XJSON_LARGE_SPARE_MAX;
    /* The large chunks the parse took come back when its tree is freed: the spare ones beside them
     * stay only as far as a recent parse took as many. */
    XJSON_FreeSpares(pSpares->nKeep, pSpares->nKeepLarge > nLarge ? pSpares->nKeepLarge - nLarge : 0);
}
