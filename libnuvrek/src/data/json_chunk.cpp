/*
 * The chunks that heap-mode parses cut their nodes' blocks from (data/json_node.h). A chunk goes
 * back to the heap on the thread that frees its last block, whichever thread parsed it.
 */
#include "data/json_node.h"

#include <cstdint>
#include <cstdlib>

xjson_chunk_t *XJSON_NewChunk(size_t nSize) {
    /* malloc's blocks are aligned to max_align_t already: what is added is the most that rounding
     * the start up to a unit can skip. */
    void *pRaw = malloc(nSize + XJSON_CHUNK_UNIT - alignof(std::max_align_t));
    if (pRaw == NULL) return NULL;
    uintptr_t nStart = ((uintptr_t)pRaw + XJSON_CHUNK_UNIT - 1) & ~(uintptr_t)(XJSON_CHUNK_UNIT - 1);
    xjson_chunk_t *pChunk = (xjson_chunk_t *)nStart;
    pChunk->pRaw = pRaw;
    pChunk->nLive = 1;
    return pChunk;
}

void XJSON_ReleaseBlock(xjson_chunk_t *pChunk) {
    if (--pChunk->nLive == 0) free(pChunk->pRaw);
}
