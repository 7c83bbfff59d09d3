#include "data/map.h"

#include "data/str.h"

#define XMAP_FNV_OFFSET 0x811C9DC5u
#define XMAP_FNV_PRIME 0x01000193u

/* Slots ahead of a walk whose values are fetched early. */
#define XMAP_PREFETCH_AHEAD 8

static uint32_t XMap_FNV1a(const char *pStr) {
    uint32_t nHash = XMAP_FNV_OFFSET;
    for (const uint8_t *p = (const uint8_t *)pStr; *p; p++) {
        nHash ^= *p;
        nHash *= XMAP_FNV_PRIME;
    }
    return nHash;
}

/* Home slot of a hash. Tables grow by doubling from 64 (or from a caller's size), so the size is
 * nearly always a power of two, where the modulo is a mask. */
static inline uint32_t XMap_HomeSlot(uint32_t nHash, uint32_t nSize) {
    return (nSize & (nSize - 1)) == 0 ? nHash & (nSize - 1) : nHash % nSize;
}

static_assert(sizeof(xmap_pair_t) == 3 * sizeof(void *), "the hash lives in what was the padding");

static size_t XMap_TableBytes(uint32_t nSize) {
    return (size_t)nSize * sizeof(xmap_pair_t);
}

/* Tables from this size up come from calloc, which spares zeroing the pages that the kernel has
 * just zeroed for a block that large; a smaller one from malloc and a clearing. glibc's calloc
 * passes by its per-thread cache of small blocks: in a parse of protocol headers, whose maps grow
 * to 4, 8 and 16 slots, calloc took 4 times the instructions of the malloc and the clearing. */
#define XMAP_CALLOC_BYTES ((size_t)128 << 10)

/* Out of line: the compiler makes a malloc followed by its clearing a call of calloc. */
__attribute__((noinline)) static void XMap_ClearTable(xmap_pair_t *pPairs, size_t nBytes) {
    memset(pPairs, 0, nBytes);
}

/* A zeroed heap table. */
static xmap_pair_t *XMap_AllocHeapTable(uint32_t nSize) {
    size_t nBytes = XMap_TableBytes(nSize);
    if (nBytes >= XMAP_CALLOC_BYTES) return (xmap_pair_t *)calloc(nSize, sizeof(xmap_pair_t));
    xmap_pair_t *pPairs = (xmap_pair_t *)malloc(nBytes);
    if (pPairs != NULL) XMap_ClearTable(pPairs, nBytes);
    return pPairs;
}

static xmap_pair_t *XMap_AllocTable(xpool_t *pPool, uint32_t nSize) {
    if (pPool == NULL) return XMap_AllocHeapTable(nSize);
    xmap_pair_t *pPairs = (xmap_pair_t *)xalloc(pPool, XMap_TableBytes(nSize));
    if (pPairs != NULL) memset(pPairs, 0, XMap_TableBytes(nSize));
    return pPairs;
}

/* A used slot holds the key. With the hashes known, a slot whose hash differs is passed over
 * without reading its key: in a large table every key read is a cache miss of its own. */
static inline xbool_t XMap_SlotHolds(const xmap_t *pMap, uint32_t nSlot, const char *pKey, uint32_t nHash) {
    if (pMap->bHashes && pMap->pPairs[nSlot].nHash != nHash) return XFALSE;
    return xstrcmp(pMap->pPairs[nSlot].pKey, pKey);
}

/* Slot holding the key, -5 when absent, -6 without a table. An unused slot ends the probe. */
static int XMap_FindSlot(const xmap_t *pMap, const char *pKey) {
    if (pMap->pPairs == NULL || pMap->nTableSize == 0) return XMAP_NOTABLE;
    uint32_t nSize = pMap->nTableSize;
    uint32_t nHash = XMap_FNV1a(pKey);
    uint32_t nSlot = XMap_HomeSlot(nHash, nSize);

    for (uint32_t i = 0; i < nSize; i++) {
        xmap_pair_status_t eStatus = pMap->pPairs[nSlot].eStatus;
        if (eStatus == XMAP_PAIR_UNUSED) return XMAP_MISSING;
        if (eStatus == XMAP_PAIR_USED && XMap_SlotHolds(pMap, nSlot, pKey, nHash)) return (int)nSlot;
        if (++nSlot == nSize) nSlot = 0;
    }

    return XMAP_MISSING;
}

/* The slot rule of a put for a key of the given hash: the key's own slot, else the first tombstone
 * passed, else the unused slot that ended the probe; -3 when the whole table was probed without a
 * free slot. */
static inline int XMap_FindPutSlotHashed(const xmap_t *pMap, const char *pKey, uint32_t nHash) {
    if (pMap->pPairs == NULL || pMap->nTableSize == 0) return XMAP_NOTABLE;
    if (pMap->nCount > pMap->nTableSize) return XMAP_EINVALID;

    uint32_t nSize = pMap->nTableSize;
    uint32_t nSlot = XMap_HomeSlot(nHash, nSize);
    int nTombstone = -1;

    for (uint32_t i = 0; i < nSize; i++) {
        xmap_pair_status_t eStatus = pMap->pPairs[nSlot].eStatus;
        if (eStatus == XMAP_PAIR_USED) {
            if (XMap_SlotHolds(pMap, nSlot, pKey, nHash)) return (int)nSlot;
        } else if (eStatus == XMAP_PAIR_DELETED) {
            if (nTombstone < 0) nTombstone = (int)nSlot;
        } else {
            return nTombstone >= 0 ? nTombstone : (int)nSlot;
        }
        if (++nSlot == nSize) nSlot = 0;
    }

    return nTombstone >= 0 ? nTombstone : XMAP_FULL;
}

static int XMap_FindPutSlot(const xmap_t *pMap, const char *pKey) {
    return XMap_FindPutSlotHashed(pMap, pKey, XMap_FNV1a(pKey));
}

/* Never written: every map that points here holds no pair. */
static xmap_pair_t g_aSharedEmpty[XMAP_SHARED_EMPTY_SLOTS];

xmap_pair_t *XMap_SharedEmpty(uint32_t nSize) {
    return nSize <= XMAP_SHARED_EMPTY_SLOTS ? g_aSharedEmpty : NULL;
}

/* Before the first write into a map on the shared empty table: a zeroed table of its own of the
 * same size, which is all the shared one stood for. */
static int XMap_OwnTable(xmap_t *pMap) {
    xmap_pair_t *pPairs = XMap_AllocTable(pMap->pPool, pMap->nTableSize);
    if (pPairs == NULL) {
        XSTD_ASSERT_LINE();
        return XMAP_ENOMEM;
    }
    pMap->pPairs = pPairs;
    pMap->bTableInBlock = XFALSE;
    pMap->bHashes = XTRUE;
    return XMAP_OK;
}

/* Gives a table back, unless it lives in another block. A pool's is left to the pool, which
 * reclaims it at its reset. */
static void XMap_FreeTable(xmap_t *pMap, xmap_pair_t *pPairs) {
    if (!pMap->bTableInBlock && pMap->pPool == NULL) free(pPairs);
    pMap->bTableInBlock = XFALSE;
}

/* Places every used pair of pOld (in old-slot order) into the map's current, empty table; the old
 * hashes, when known, spare reading every key again. The table holds no tombstone, so a probe
 * ends at the first unused slot or at one that already holds the key; -3 when it has no room. */
static int XMap_PlaceAll(xmap_t *pMap, const xmap_pair_t *pOld, xbool_t bOldHashes, uint32_t nOldSize) {
    xmap_pair_t *pPairs = pMap->pPairs;
    uint32_t nSize = pMap->nTableSize;
    for (uint32_t i = 0; pOld != NULL && i < nOldSize; i++) {
        if (pOld[i].eStatus != XMAP_PAIR_USED) continue;

        uint32_t nHash = bOldHashes ? pOld[i].nHash : XMap_FNV1a(pOld[i].pKey);
        uint32_t nSlot = XMap_HomeSlot(nHash, nSize);
        uint32_t nProbed = 0;
        while (pPairs[nSlot].eStatus == XMAP_PAIR_USED &&
               !(pPairs[nSlot].nHash == nHash && xstrcmp(pPairs[nSlot].pKey, pOld[i].pKey))) {
            if (++nProbed == nSize) return XMAP_FULL;
            if (++nSlot == nSize) nSlot = 0;
        }

        pPairs[nSlot] = pOld[i];
        pPairs[nSlot].nHash = nHash;
        pMap->nCount++;
    }

    return XMAP_OK;
}

static void XMap_Recount(xmap_t *pMap) {
    pMap->nCount = 0;
    pMap->nDeleted = 0;

    for (uint32_t i = 0; i < pMap->nTableSize; i++) {
        if (pMap->pPairs[i].eStatus == XMAP_PAIR_USED)
            pMap->nCount++;
        else if (pMap->pPairs[i].eStatus == XMAP_PAIR_DELETED)
            pMap->nDeleted++;
    }
}

/* Moves the pairs into a fresh table of nNewSize slots; on any failure the old table stays. */
static int XMap_Rehash(xmap_t *pMap, uint32_t nNewSize) {
    xmap_pair_t *pPairs = XMap_AllocTable(pMap->pPool, nNewSize);
    if (pPairs == NULL) {
        XSTD_ASSERT_LINE();
        return XMAP_ENOMEM;
    }

    xmap_pair_t *pOld = pMap->pPairs;
    xbool_t bOldHashes = pMap->bHashes;
    uint32_t nOldSize = pMap->nTableSize;
    uint32_t nOldCount = pMap->nCount;
    uint32_t nOldDeleted = pMap->nDeleted;

    pMap->pPairs = pPairs;
    pMap->bHashes = XTRUE;
    pMap->nTableSize = nNewSize;
    pMap->nCount = 0;
    pMap->nDeleted = 0;

    int nStatus = XMap_PlaceAll(pMap, pOld, bOldHashes, nOldSize);
    if (nStatus < 0) {
        pMap->pPairs = pOld;
        pMap->bHashes = bOldHashes;
        pMap->nTableSize = nOldSize;
        pMap->nCount = nOldCount;
        pMap->nDeleted = nOldDeleted;
        if (pMap->pPool != NULL)
            xfreen(pMap->pPool, pPairs, XMap_TableBytes(nNewSize));
        else
            free(pPairs);
        return nStatus;
    }

    XMap_FreeTable(pMap, pOld);
    return XMAP_OK;
}

/* Tombstone clean-up: the same size, the pairs placed again from their home slots. */
static int XMap_Rebuild(xmap_t *pMap) {
    int nStatus = XMap_Rehash(pMap, pMap->nTableSize);
    if (nStatus == XMAP_ENOMEM || nStatus == XMAP_OK) return nStatus;

    /* A pair that could not be placed left the old table in place: trust only its slots. */
    XMap_Recount(pMap);
    return nStatus;
}

int XMap_Init(xmap_t *pMap, xpool_t *pPool, uint32_t nSize) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    pMap->eHashType = XMAP_HASH_FNV;
    pMap->clearCb = NULL;
    pMap->pPairs = NULL;
    pMap->pPool = pPool;
    pMap->nTableSize = nSize;
    pMap->nDeleted = 0;
    pMap->nCount = 0;
    pMap->bAllowUpdate = XTRUE;
    pMap->bAlloc = XFALSE;
    pMap->bTableInBlock = XFALSE;
    pMap->bHashes = XFALSE;

    if (nSize > 0) {
        pMap->pPairs = XMap_AllocTable(pPool, nSize);
        if (pMap->pPairs == NULL) {
            /* No table: the first put makes one. */
            pMap->nTableSize = 0;
            return XMAP_ENOMEM;
        }
        pMap->bHashes = XTRUE;
    }

    return XMAP_OK;
}

xmap_t *XMap_New(xpool_t *pPool, uint32_t nSize) {
    xmap_t *pMap = (xmap_t *)xalloc(pPool, sizeof(xmap_t));
    if (pMap == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    if (XMap_Init(pMap, pPool, nSize) < 0) {
        xfreen(pPool, pMap, sizeof(xmap_t));
        return NULL;
    }

    pMap->bAlloc = XTRUE;
    return pMap;
}

int XMap_Put(xmap_t *pMap, char *pKey, void *pValue) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    if (pKey == NULL) return XMAP_EINVALID;

    if (pMap->pPairs == g_aSharedEmpty) {
        int nStatus = XMap_OwnTable(pMap);
        if (nStatus < 0) return nStatus;
    }

    /* Grow before the lookup: a replacement may land in a table that is already 70% full. */
    if (pMap->pPairs == NULL || pMap->nTableSize == 0 ||
        (uint64_t)pMap->nCount * 10 >= (uint64_t)pMap->nTableSize * 7) {
        int nStatus = XMap_Realloc(pMap);
        if (nStatus < 0) return nStatus;
    }

    uint32_t nHash = XMap_FNV1a(pKey);
    int nSlot = XMap_FindPutSlotHashed(pMap, pKey, nHash);
    if (nSlot == XMAP_FULL) {
        int nStatus = XMap_Realloc(pMap);
        if (nStatus < 0) return nStatus;
        nSlot = XMap_FindPutSlotHashed(pMap, pKey, nHash);
    }
    if (nSlot < 0) return nSlot;

    xmap_pair_t *pPair = &pMap->pPairs[nSlot];
    if (pPair->eStatus == XMAP_PAIR_USED) {
        if (!pMap->bAllowUpdate) return XMAP_EXISTS;
    } else {
        if (pPair->eStatus == XMAP_PAIR_DELETED && pMap->nDeleted > 0) pMap->nDeleted--;
        pMap->nCount++;
    }

    pPair->pKey = pKey;
    pPair->pData = pValue;
    pPair->eStatus = XMAP_PAIR_USED;
    pPair->nHash = nHash;

    /* The pair is stored whatever the clean-up does: a failed rebuild keeps the old table with the
     * pair in it, and reporting a failure here would make the caller release what the map holds. */
    if (pMap->nDeleted > pMap->nTableSize / 4) XMap_Rebuild(pMap);
    return XMAP_OK;
}

int XMap_PutPair(xmap_t *pMap, xmap_pair_t *pPair) {
    XASSERT(pMap != NULL && pPair != NULL, XMAP_EINVALID);
    return XMap_Put(pMap, pPair->pKey, pPair->pData);
}

void *XMap_Get(xmap_t *pMap, const char *pKey) {
    xmap_pair_t *pPair = XMap_GetPair(pMap, pKey);
    return pPair != NULL ? pPair->pData : NULL;
}

xmap_pair_t *XMap_GetPair(xmap_t *pMap, const char *pKey) {
    XASSERT(pMap != NULL, NULL);
    if (pKey == NULL) return NULL;

    int nSlot = XMap_FindSlot(pMap, pKey);
    return nSlot >= 0 ? &pMap->pPairs[nSlot] : NULL;
}

void *XMap_GetIndex(xmap_t *pMap, const char *pKey, int *pIndex) {
    XASSERT(pMap != NULL && pKey != NULL && pIndex != NULL, NULL);
    if (pMap->pPairs == NULL) return NULL;

    if (pMap->nTableSize == 0) {
        *pIndex = XMAP_NOTABLE;
        return NULL;
    }

    int nSlot = XMap_FindSlot(pMap, pKey);
    if (nSlot < 0) {
        *pIndex = -1;
        return NULL;
    }

    *pIndex = nSlot;
    return pMap->pPairs[nSlot].pData;
}

int XMap_Update(xmap_t *pMap, int nHash, void *pValue) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    if (nHash < 0) return XMAP_EINVALID;
    if ((uint32_t)nHash >= pMap->nTableSize) return XMAP_MISSING;
    if (pMap->pPairs == NULL) return XMAP_NOTABLE;
    if (pMap->pPairs == g_aSharedEmpty) {
        int nStatus = XMap_OwnTable(pMap);
        if (nStatus < 0) return nStatus;
    }

    xmap_pair_t *pPair = &pMap->pPairs[nHash];
    /* A free slot gets a key the map never sees; until the next rebuild keys are compared alone. */
    if (pPair->eStatus != XMAP_PAIR_USED) pMap->bHashes = XFALSE;
    if (pPair->eStatus == XMAP_PAIR_DELETED) {
        if (pMap->nDeleted > 0) pMap->nDeleted--;
        pMap->nCount++;
    } else if (pPair->eStatus == XMAP_PAIR_UNUSED) {
        pMap->nCount++;
    }

    pPair->pData = pValue;
    pPair->eStatus = XMAP_PAIR_USED;
    return XMAP_OK;
}

int XMap_Remove(xmap_t *pMap, const char *pKey) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    if (pKey == NULL) return XMAP_EINVALID;

    int nSlot = XMap_FindSlot(pMap, pKey);
    if (nSlot < 0) return nSlot;

    xmap_pair_t *pPair = &pMap->pPairs[nSlot];
    if (pMap->clearCb != NULL) pMap->clearCb(pPair);

    if (pMap->nCount > 0) pMap->nCount--;
    pPair->pKey = NULL;
    pPair->pData = NULL;
    pPair->eStatus = XMAP_PAIR_DELETED;
    pMap->nDeleted++;
    return XMAP_OK;
}

int XMap_Iterate(xmap_t *pMap, xmap_iterator_t itfunc, void *pCtx) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    if (itfunc == NULL) return XMAP_EINVALID;
    if (pMap->pPairs == NULL) return XMAP_NOTABLE;
    if (pMap->nCount == 0) return XMAP_EMPTY;

    /* The table is read afresh at every step: a callback may remove the pair it was given. */
    for (uint32_t i = 0; i < pMap->nTableSize; i++) {
        xmap_pair_t *pPair = &pMap->pPairs[i];
        /* Slot order is hash order, so the values are all over memory; fetching a few slots ahead
         * keeps a walk over a large table from waiting on every one (a hint only: it cannot fault). */
        if (i + XMAP_PREFETCH_AHEAD < pMap->nTableSize)
            __builtin_prefetch(pMap->pPairs[i + XMAP_PREFETCH_AHEAD].pData);
        if (pPair->eStatus != XMAP_PAIR_USED) continue;

        int nStatus = itfunc(pPair, pCtx);
        if (nStatus != XMAP_OK) return nStatus;
    }

    return XMAP_OK;
}

void XMap_Reset(xmap_t *pMap) {
    XASSERT_VOID(pMap != NULL);

    /* The shared empty table has nothing to clear and is never written. */
    for (uint32_t i = 0; pMap->pPairs != NULL && pMap->pPairs != g_aSharedEmpty && i < pMap->nTableSize;
         i++) {
        xmap_pair_t *pPair = &pMap->pPairs[i];
        if (pPair->eStatus == XMAP_PAIR_USED && pMap->clearCb != NULL) pMap->clearCb(pPair);

        pPair->eStatus = XMAP_PAIR_UNUSED;
        pPair->pKey = NULL;
        pPair->pData = NULL;
    }

    pMap->nCount = 0;
    pMap->nDeleted = 0;
}

void XMap_Free(xmap_t *pMap) {
    if (pMap == NULL) return;
    xpool_t *pPool = pMap->pPool;

    XMap_FreeTable(pMap, pMap->pPairs);
    /* A record that outlives its table must not keep pointing at it. */
    pMap->pPairs = NULL;
    pMap->bHashes = XFALSE;

    if (pMap->bAlloc) {
        xfree(pPool, pMap);
        return;
    }

    pMap->clearCb = NULL;
    pMap->nTableSize = 0;
    pMap->nCount = 0;
    pMap->nDeleted = 0;
}

void XMap_Destroy(xmap_t *pMap) {
    XASSERT_VOID(pMap != NULL);
    XMap_Reset(pMap);
    XMap_Free(pMap);
}

int XMap_UsedSize(xmap_t *pMap) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    return (int)pMap->nCount;
}

int XMap_Hash(xmap_t *pMap, const char *pStr) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    XASSERT(pStr != NULL, XMAP_EINVALID);
    if (pMap->nTableSize == 0) return XMAP_NOTABLE;
    return (int)(XMap_FNV1a(pStr) % pMap->nTableSize);
}

int XMap_HashFNV(xmap_t *pMap, const char *pStr) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    XASSERT(pStr != NULL, XMAP_EINVALID);
    if (pMap->nTableSize == 0) return XMAP_NOTABLE;
    return (int)(XMap_FNV1a(pStr) % pMap->nTableSize);
}

int XMap_GetHash(xmap_t *pMap, const char *pKey) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    if (pKey == NULL) return XMAP_EINVALID;
    return XMap_FindPutSlot(pMap, pKey);
}

int XMap_Realloc(xmap_t *pMap) {
    XASSERT(pMap != NULL, XMAP_EINVALID);
    uint64_t nNewSize =
        (pMap->pPairs == NULL || pMap->nTableSize == 0) ? XMAP_INITIAL_SIZE : (uint64_t)pMap->nTableSize * 2;
    /* Slots are reported as int: a table may not outgrow that range. */
    XASSERT(nNewSize <= XMAP_MAX_SIZE, XMAP_EINVALID);
    return XMap_Rehash(pMap, (uint32_t)nNewSize);
}
