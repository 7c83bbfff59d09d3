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

/* A tree freed in chunks of the largest size gave the heap blocks so large that glibc merged them
 * into the top of the heap and handed it back to the system, and the next parse faulted every page
 * of its tree in again, at a cost that passed that of the parse itself. A thread keeps as many
 * spare chunks as its last parse took, so that a thread parsing texts of one kind meets no fault,
 * and gives the rest back at the end of each parse, so that it never holds more than its last tree
 * needed, nor more than XJSON_SPARE_MAX chunks (64 MiB). */
#define XJSON_SPARE_MAX ((size_t)1024)

/* Plain data that outlives the thread's destructors: a chunk freed after them (a tree held by a
 * static object) finds bClosed and goes back to the heap. */
struct XJSON_Spares {
    xjson_chunk_t *pFirst; /* spare chunks, linked by pNextSpare */
    size_t nCount;
    size_t nKeep;    /* how many the thread keeps */
    xbool_t bClosed; /* the thread's destructors have run */
};
static thread_local XJSON_Spares g_spares;

static void XJSON_FreeSpares(size_t nKeep) {
    XJSON_Spares *pSpares = &g_spares;
    while (pSpares->nCount > nKeep) {
        xjson_chunk_t *pChunk = pSpares->pFirst;
        pSpares->pFirst = pChunk->pNextSpare;
        pSpares->nCount--;
        free(pChunk->pRaw);
    }
}

struct XJSON_SparesGuard {
    xbool_t bArmed = XFALSE;
    ~XJSON_SparesGuard() {
        g_spares.bClosed = XTRUE;
        XJSON_FreeSpares(0);
    }
};
static thread_local XJSON_SparesGuard g_sparesGuard;

xjson_chunk_t *XJSON_NewChunk(size_t nSize) {
    XJSON_Spares *pSpares = &g_spares;
    if (nSize == XJSON_CHUNK_MAX && pSpares->pFirst != NULL) {
        xjson_chunk_t *pChunk = pSpares->pFirst;
        pSpares->pFirst = pChunk->pNextSpare;
        pSpares->nCount--;
        pChunk->nLive = 1;
        return pChunk;
    }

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

void XJSON_ChunkDied(xjson_chunk_t *pChunk) {
    XJSON_Spares *pSpares = &g_spares;
    if (pChunk->nSize != XJSON_CHUNK_MAX || pSpares->bClosed || pSpares->nCount >= pSpares->nKeep) {
        free(pChunk->pRaw);
        return;
    }
    /* Arming the guard registers its destructor on this thread before the first chunk is kept. */
    g_sparesGuard.bArmed = XTRUE;
    pChunk->pNextSpare = pSpares->pFirst;
    pSpares->pFirst = pChunk;
    pSpares->nCount++;
}

void XJSON_KeepSpareChunks(size_t nChunks) {
    XJSON_Spares *pSpares = &g_spares;
    pSpares->nKeep = nChunks < XJSON_SPARE_MAX ? nChunks : XJSON_SPARE_MAX;
    XJSON_FreeSpares(pSpares->nKeep);
}
