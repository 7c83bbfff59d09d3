/*
 * A growable array of pointers to item records, each carrying data, a size and a key. Adding and
 * inserting keep a dense run of nUsed items at the front of a table of nSize slots, and the unused
 * slots of a new table are null. Additions go through XArray_MakeRoom, which creates the table on
 * demand and doubles a full one, while removal may halve it. Memory comes from the array's pool
 * through xalloc and xfreen, and items are released through XArray_ClearData, which hands the data
 * to clearCb when one is set. The searches and sorts work on the dense run.
 */
#include "data/array.h"

// A size of 0, or one whose byte count would overflow size_t, gives null just as a failed
// allocation does. The slots are zeroed because a null slot is how the rest of the code recognises
// an empty one.
static xarray_data_t **XArray_AllocTable(xpool_t *pPool, size_t nSize) {
    if (nSize == 0 || nSize > SIZE_MAX / sizeof(xarray_data_t *)) return NULL;
    size_t nBytes = nSize * sizeof(xarray_data_t *);
    xarray_data_t **pTable = (xarray_data_t **)xalloc(pPool, nBytes);
    if (pTable != NULL) memset(pTable, 0, nBytes);
    return pTable;
}

// Reads nSize for the byte count, so it must run before nSize is changed. A table flagged
// nTableInBlock is not an allocation of its own and is only forgotten; the flag is cleared because
// a later table comes from XArray_AllocTable.
static void XArray_FreeTable(xarray_t *pArr) {
    if (!pArr->nTableInBlock) xfreen(pArr->pPool, pArr->pData, pArr->nSize * sizeof(xarray_data_t *));
    pArr->nTableInBlock = 0;
    pArr->pData = NULL;
}

/* Moves the items into a table of nNewSize slots; 0 and the old table kept on failure. */
static size_t XArray_Resize(xarray_t *pArr, size_t nNewSize) {
    xarray_data_t **pTable = XArray_AllocTable(pArr->pPool, nNewSize);
    if (pTable == NULL) {
        pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
        return 0;
    }

    // Copies just the first nUsed slots, so nNewSize must be at least nUsed. The old table is
    // given back only after the copy.
    if (pArr->pData != NULL) memcpy(pTable, pArr->pData, pArr->nUsed * sizeof(xarray_data_t *));
    XArray_FreeTable(pArr);
    pArr->pData = pTable;
    pArr->nSize = nNewSize;
    return nNewSize;
}

/* The resize rule: double a full table, halve one used below a quarter. */
static size_t XArray_ApplyResizeRule(xarray_t *pArr) {
    // An empty array keeps its table, however large, so it is not halved down to nothing.
    if (pArr->nUsed == 0 || pArr->pData == NULL) return pArr->nSize;
    if (pArr->nUsed == pArr->nSize) {
        if (pArr->nUsed > SIZE_MAX / 2) {
            pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
            return 0;
        }
        return XArray_Resize(pArr, pArr->nUsed * 2);
    }
    // With 16 slots, 4 items give exactly 0.25 and nothing happens; 3 items give 0.1875 and the
    // table shrinks to 8. The distance between this limit and a full table keeps alternating adds
    // and removes from resizing each time.
    if ((float)pArr->nUsed / (float)pArr->nSize < 0.25f) return XArray_Resize(pArr, pArr->nSize / 2);
    return pArr->nSize;
}

/* Slot table present and a free slot at nUsed; 1 when there is one. */
static xbool_t XArray_MakeRoom(xarray_t *pArr) {
    if (pArr->pData == NULL) {
        pArr->pData = XArray_AllocTable(pArr->pPool, XARRAY_INITIAL_SIZE);
        if (pArr->pData == NULL) {
            pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
            return XFALSE;
        }
        // The table made here has the initial size whatever was asked for before, and clearing
        // nFixed allows it to grow later.
        pArr->nSize = XARRAY_INITIAL_SIZE;
        pArr->nFixed = 0;
        pArr->nUsed = 0;
    }

    if (pArr->nUsed < pArr->nSize) return XTRUE;
    // A full fixed array simply has no room: eStatus is left alone, unlike after a failed
    // allocation.
    if (pArr->nFixed) return XFALSE;
    return XArray_ApplyResizeRule(pArr) > 0 && pArr->nUsed < pArr->nSize;
}

// The common bounds check of the readers. The limit is nSize rather than nUsed, because XArray_Set
// may fill a slot beyond the dense run.
static xarray_data_t *XArray_Slot(const xarray_t *pArr, size_t nIndex) {
    if (pArr == NULL || pArr->pData == NULL || nIndex >= pArr->nSize) return NULL;
    return pArr->pData[nIndex];
}

// Gives 1, 0 or -1 without subtracting the values themselves: for 3 and 5 it is 0 - 1 = -1.
static int XArray_ThreeWay(uint64_t a, uint64_t b) {
    return (a > b) - (a < b);
}

static void XArray_SwapSlots(xarray_t *pArr, size_t i, size_t j) {
    xarray_data_t *pTmp = pArr->pData[i];
    pArr->pData[i] = pArr->pData[j];
    pArr->pData[j] = pTmp;
}

// compare must return a negative, zero or positive value. The pivot is reread from slot s on each
// comparison, so a swap that involves s also changes the pivot. For keys 2, 3, 1 the first swap
// gives 1, 3, 2; j then runs down to s and the split returned is 0. The indexes are signed because
// j can step to -1.
static int64_t XArray_Partition(xarray_t *pArr, xarray_comparator_t compare, void *pCtx, int64_t s,
                                int64_t f) {
    xarray_data_t **pItems = pArr->pData;
    int64_t i = s, j = f;

    for (;;) {
        while (compare(pItems[i], pItems[s], pCtx) < 0) i++;
        while (compare(pItems[j], pItems[s], pCtx) > 0) j--;
        if (compare(pItems[i], pItems[j], pCtx) == 0) j--;
        if (i >= j) return i;
        if ((size_t)i < pArr->nUsed && (size_t)j < pArr->nUsed) XArray_SwapSlots(pArr, (size_t)i, (size_t)j);
    }
}

// Sorts slots s to f, both included. The split p returned by the partition belongs to the left
// part, and the right part starts at p + 1.
static void XArray_QuickSort(xarray_t *pArr, xarray_comparator_t compare, void *pCtx, int64_t s, int64_t f) {
    while (s < f) {
        int64_t p = XArray_Partition(pArr, compare, pCtx, s, f);
        /* Recurse into the smaller side so the depth stays logarithmic; loop over the other. */
        if (p - s < f - p) {
            XArray_QuickSort(pArr, compare, pCtx, s, p);
            s = p + 1;
        } else {
            XArray_QuickSort(pArr, compare, pCtx, p + 1, f);
            f = p;
        }
    }
}

// Sets every field before trying the table, so the record is in a defined state even when that
// allocation fails. A null result with nSize 0 is no failure: the table is then made by the first
// addition.
void *XArray_Init(xarray_t *pArr, xpool_t *pPool, size_t nSize, uint8_t nFixed) {
    if (pArr == NULL) return NULL;
    pArr->eStatus = XARRAY_STATUS_EMPTY;
    pArr->clearCb = NULL;
    pArr->pPool = pPool;
    pArr->nHasPool = 0;
    pArr->nAlloc = 0;
    pArr->nTableInBlock = 0;
    pArr->nFixed = nFixed;
    pArr->nSize = nSize;
    pArr->nUsed = 0;
    pArr->pData = NULL;

    if (nSize > 0) pArr->pData = XArray_AllocTable(pPool, nSize);

    return pArr->pData;
}

void *XArray_InitPool(xarray_t *pArr, size_t nPoolSize, size_t nSize, uint8_t nFixed) {
    if (pArr == NULL) return NULL;
    xpool_t *pPool = XPool_Create(nPoolSize);
    if (pPool == NULL) return NULL;

    void *pTable = XArray_Init(pArr, pPool, nSize, nFixed);
    pArr->nHasPool = 1;

    // Only a table that was asked for and not obtained counts as failure. The pool was created
    // here, so it is destroyed here and the record stops referring to it.
    if (nSize > 0 && pTable == NULL) {
        XPool_Destroy(pPool);
        pArr->pPool = NULL;
        pArr->nHasPool = 0;
        return NULL;
    }

    return pTable;
}

xarray_t *XArray_New(xpool_t *pPool, size_t nSize, uint8_t nFixed) {
    xarray_t *pArr = (xarray_t *)xalloc(pPool, sizeof(xarray_t));
    if (pArr == NULL) return NULL;

    if (XArray_Init(pArr, pPool, nSize, nFixed) == NULL && nSize > 0) {
        xfreen(pPool, pArr, sizeof(xarray_t));
        return NULL;
    }

    // Set after XArray_Init, which clears the flag; it tells XArray_Destroy to give back the
    // record as well.
    pArr->nAlloc = 1;
    return pArr;
}

xarray_t *XArray_NewPool(size_t nPoolSize, size_t nSize, uint8_t nFixed) {
    xpool_t *pPool = XPool_Create(nPoolSize);
    if (pPool == NULL) return NULL;

    xarray_t *pArr = (xarray_t *)xalloc(pPool, sizeof(xarray_t));
    if (pArr == NULL) {
        XPool_Destroy(pPool);
        return NULL;
    }

    if (XArray_Init(pArr, pPool, nSize, nFixed) == NULL && nSize > 0) {
        // The record itself was allocated from this pool, so destroying the pool releases it too.
        XPool_Destroy(pPool);
        return NULL;
    }

    pArr->nHasPool = 1;
    pArr->nAlloc = 1;
    return pArr;
}

void XArray_Clear(xarray_t *pArr) {
    if (pArr == NULL) return;

    // Goes through all nSize slots, not just nUsed, to reach items placed further out with
    // XArray_Set. The table is kept for reuse.
    for (size_t i = 0; pArr->pData != NULL && i < pArr->nSize; i++) {
        XArray_ClearData(pArr, pArr->pData[i]);
        pArr->pData[i] = NULL;
    }

    pArr->nUsed = 0;
    pArr->eStatus = XARRAY_STATUS_EMPTY;
}

void XArray_Destroy(xarray_t *pArr) {
    if (pArr == NULL) return;
    // Items go first, since they are found through the table, and the table goes while nSize still
    // gives its length.
    XArray_Clear(pArr);
    XArray_FreeTable(pArr);

    /* The record may live in the pool it owns: read everything before giving either back. */
    xpool_t *pPool = pArr->pPool;
    uint8_t nHasPool = pArr->nHasPool;
    uint8_t nAlloc = pArr->nAlloc;

    pArr->pPool = NULL;
    pArr->nSize = 0;
    pArr->nUsed = 0;
    pArr->nHasPool = 0;
    pArr->nFixed = 0;
    pArr->nAlloc = 0;

    // The record is returned before its pool is destroyed, as the pool may be the memory it lies
    // in. After this call pArr must not be used if it came from XArray_New or XArray_NewPool.
    if (nAlloc) xfreen(pPool, pArr, sizeof(xarray_t));
    if (nHasPool) XPool_Destroy(pPool);
}

void XArray_Free(xarray_t **ppArr) {
    if (ppArr == NULL) return;
    XArray_Destroy(*ppArr);
    *ppArr = NULL;
}

// Copies nSize bytes into a block of the item's own. With a null pData or a size of 0 nothing is
// copied: the pointer is stored as given with nSize 0, and XArray_FreeData then leaves the data
// alone. pArr may be null, in which case no pool is used.
xarray_data_t *XArray_NewData(xarray_t *pArr, void *pData, size_t nSize, uint32_t nKey) {
    xpool_t *pPool = pArr != NULL ? pArr->pPool : NULL;
    xarray_data_t *pItem = (xarray_data_t *)xalloc(pPool, sizeof(xarray_data_t));
    if (pItem == NULL) return NULL;

    pItem->pPool = pPool;
    pItem->nKey = nKey;
    pItem->pData = NULL;
    pItem->nSize = 0;
    pItem->nAlloc = 1;

    if (pData == NULL || nSize == 0) {
        pItem->pData = pData;
        return pItem;
    }

    pItem->pData = xalloc(pPool, nSize);
    if (pItem->pData == NULL) {
        xfreen(pPool, pItem, sizeof(xarray_data_t));
        return NULL;
    }

    memcpy(pItem->pData, pData, nSize);
    pItem->nSize = nSize;
    return pItem;
}

void XArray_FreeData(xarray_data_t *pArrData) {
    if (pArrData == NULL || !pArrData->nAlloc) return;
    xpool_t *pPool = pArrData->pPool;

    /* The data block came after the record: giving it back first lets a pool reclaim both. */
    if (pArrData->pData != NULL && pArrData->nSize > 0) xfreen(pPool, pArrData->pData, pArrData->nSize);
    xfreen(pPool, pArrData, sizeof(xarray_data_t));
}

// With a clearCb set, the callback is responsible for the data and this function gives back the
// record, so the callback must not free a record whose nAlloc is set. Without one, XArray_FreeData
// handles both.
void XArray_ClearData(xarray_t *pArr, xarray_data_t *pArrData) {
    if (pArrData == NULL) return;

    if (pArr != NULL && pArr->clearCb != NULL) {
        /* A record kept in its data's block is gone once the callback has freed the data. */
        uint8_t nAlloc = pArrData->nAlloc;
        pArr->clearCb(pArrData);
        if (!nAlloc) return;
        pArrData->pData = NULL;
        pArrData->nSize = 0;
        xfreen(pArrData->pPool, pArrData, sizeof(xarray_data_t));
        return;
    }

    XArray_FreeData(pArrData);
}

// Takes over pNewData even on failure: when there is no room the item is released, so the caller
// must not touch it after a -1 from a valid array. On success the result is the item's index.
int XArray_Add(xarray_t *pArr, xarray_data_t *pNewData) {
    if (pNewData == NULL) return -1;
    if (pArr == NULL) return -1;

    if (!XArray_MakeRoom(pArr)) {
        XArray_ClearData(pArr, pNewData);
        return -1;
    }

    pArr->pData[pArr->nUsed] = pNewData;
    return (int)pArr->nUsed++;
}

int XArray_AddDataKey(xarray_t *pArr, void *pData, size_t nSize, uint32_t nKey) {
    if (pArr == NULL) return -1;
    xarray_data_t *pItem = XArray_NewData(pArr, pData, nSize, nKey);
    if (pItem == NULL) {
        pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
        return -1;
    }
    return XArray_Add(pArr, pItem);
}

int XArray_AddData(xarray_t *pArr, void *pData, size_t nSize) {
    return XArray_AddDataKey(pArr, pData, nSize, 0);
}

// Stores the caller's pointer without copying. When nSize is above 0 and no clearCb is set, the
// block is later released with xfreen on the array's pool, so it has to come from there.
int XArray_PushData(xarray_t *pArr, void *pData, size_t nSize) {
    if (pArr == NULL) return -1;
    xarray_data_t *pItem = XArray_NewData(pArr, NULL, 0, 0);
    if (pItem == NULL) {
        pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
        return -1;
    }

    pItem->pData = pData;
    pItem->nSize = pData != NULL ? nSize : 0;
    return XArray_Add(pArr, pItem);
}

xarray_data_t *XArray_Get(xarray_t *pArr, size_t nIndex) {
    return XArray_Slot(pArr, nIndex);
}

void *XArray_GetData(xarray_t *pArr, size_t nIndex) {
    xarray_data_t *pItem = XArray_Slot(pArr, nIndex);
    return pItem != NULL ? pItem->pData : NULL;
}

size_t XArray_GetSize(xarray_t *pArr, size_t nIndex) {
    xarray_data_t *pItem = XArray_Slot(pArr, nIndex);
    return pItem != NULL ? pItem->nSize : 0;
}

uint32_t XArray_GetKey(xarray_t *pArr, size_t nIndex) {
    xarray_data_t *pItem = XArray_Slot(pArr, nIndex);
    return pItem != NULL ? pItem->nKey : 0;
}

// pRet is returned only for an empty or out-of-range slot; an item whose data is null still
// returns null.
void *XArray_GetDataOr(xarray_t *pArr, size_t nIndex, void *pRet) {
    xarray_data_t *pItem = XArray_Slot(pArr, nIndex);
    return pItem != NULL ? pItem->pData : pRet;
}

uint8_t XArray_Contains(xarray_t *pArr, size_t nIndex) {
    return XArray_Slot(pArr, nIndex) != NULL ? 1 : 0;
}

// Swaps the pointer in and hands the old item to the caller, who now has to release it. nUsed does
// not change, so filling a slot beyond the dense run does not make the item part of it.
xarray_data_t *XArray_Set(xarray_t *pArr, size_t nIndex, xarray_data_t *pNewData) {
    if (pArr == NULL || pArr->pData == NULL || nIndex >= pArr->nSize) return NULL;
    xarray_data_t *pOld = pArr->pData[nIndex];
    pArr->pData[nIndex] = pNewData;
    return pOld;
}

xarray_data_t *XArray_SetData(xarray_t *pArr, size_t nIndex, void *pData, size_t nSize) {
    /* Check the slot before making the item, so a refused set leaves nothing behind. */
    if (pArr == NULL || pArr->pData == NULL || nIndex >= pArr->nSize) return NULL;

    xarray_data_t *pItem = XArray_NewData(pArr, pData, nSize, 0);
    if (pItem == NULL) {
        pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
        return NULL;
    }

    return XArray_Set(pArr, nIndex, pItem);
}

// Returns the item that was pushed one place up, not the new one. An index equal to nUsed is
// refused, so appending is the job of XArray_Add. On refusal pData still belongs to the caller.
xarray_data_t *XArray_Insert(xarray_t *pArr, size_t nIndex, xarray_data_t *pData) {
    /* Only before an existing item: a slot past the dense run would leave a gap in it. */
    if (pArr == NULL || pData == NULL || pArr->pData == NULL || nIndex >= pArr->nUsed) return NULL;
    if (!XArray_MakeRoom(pArr)) return NULL;

    // Must follow XArray_MakeRoom, which may have moved the table and guarantees the extra slot
    // that this shift writes to.
    memmove(&pArr->pData[nIndex + 1], &pArr->pData[nIndex], (pArr->nUsed - nIndex) * sizeof(xarray_data_t *));
    pArr->pData[nIndex] = pData;
    pArr->nUsed++;
    return pArr->pData[nIndex + 1];
}

xarray_data_t *XArray_InsertData(xarray_t *pArr, size_t nIndex, void *pData, size_t nSize) {
    if (pArr == NULL) return NULL;
    xarray_data_t *pItem = XArray_NewData(pArr, pData, nSize, 0);
    if (pItem == NULL) {
        pArr->eStatus = XARRAY_STATUS_NO_MEMORY;
        return NULL;
    }

    xarray_data_t *pMoved = XArray_Insert(pArr, nIndex, pItem);
    /* Nobody else holds the new item: an insert that fails must not leave it behind. */
    if (pMoved == NULL) XArray_ClearData(pArr, pItem);
    return pMoved;
}

// Unlinks the item without freeing it; the caller becomes its owner. Later items move down by one,
// so indexes above nIndex change.
xarray_data_t *XArray_Remove(xarray_t *pArr, size_t nIndex) {
    xarray_data_t *pItem = XArray_Slot(pArr, nIndex);
    if (pItem == NULL) return NULL;

    size_t nUsed = pArr->nUsed;
    if (nIndex < nUsed) {
        memmove(&pArr->pData[nIndex], &pArr->pData[nIndex + 1],
                (nUsed - nIndex - 1) * sizeof(xarray_data_t *));
        // After the shift the last pointer exists twice. Clearing the spare copy keeps
        // XArray_Clear from releasing the same item again.
        pArr->pData[nUsed - 1] = NULL;
        pArr->nUsed--;
    } else {
        pArr->pData[nIndex] = NULL;
    }

    // The result is not needed: if a smaller table cannot be had, the old one stays in use with
    // its items intact.
    if (!pArr->nFixed) XArray_ApplyResizeRule(pArr);
    return pItem;
}

// The item is unlinked before it is released, so a clearCb that looks at the array no longer finds
// it there.
void XArray_Delete(xarray_t *pArr, size_t nIndex) {
    xarray_data_t *pItem = XArray_Remove(pArr, nIndex);
    if (pItem != NULL) XArray_ClearData(pArr, pItem);
}

void XArray_Swap(xarray_t *pArr, size_t nIndex1, size_t nIndex2) {
    if (pArr == NULL || pArr->pData == NULL || nIndex1 >= pArr->nUsed || nIndex2 >= pArr->nUsed) return;
    XArray_SwapSlots(pArr, nIndex1, nIndex2);
}

size_t XArray_Used(xarray_t *pArr) {
    return pArr != NULL ? pArr->nUsed : 0;
}

size_t XArray_Size(xarray_t *pArr) {
    return pArr != NULL ? pArr->nSize : 0;
}

// Applies the resize rule on request. A fixed array keeps its size, and 0 signals a failed resize
// or a null array.
size_t XArray_Realloc(xarray_t *pArr) {
    if (pArr == NULL) return 0;
    if (pArr->nFixed) return pArr->nSize;
    return XArray_ApplyResizeRule(pArr);
}

// Not just a query: it may create or enlarge the table. 0 means that no item can be added.
size_t XArray_CheckSpace(xarray_t *pArr) {
    if (pArr == NULL) return 0;
    return XArray_MakeRoom(pArr) ? pArr->nSize : 0;
}

void XArray_Sort(xarray_t *pArr, xarray_comparator_t compare, void *pCtx) {
    if (pArr == NULL || pArr->pData == NULL || compare == NULL || pArr->nUsed < 2) return;
    XArray_QuickSort(pArr, compare, pCtx, 0, (int64_t)pArr->nUsed - 1);
}

// 0 sorts by key and 1 by data size, both ascending; other values leave the order alone.
void XArray_SortBy(xarray_t *pArr, int nSortBy) {
    if (nSortBy == 0)
        XArray_Sort(pArr, XArray_CompareKey, NULL);
    else if (nSortBy == 1)
        XArray_Sort(pArr, XArray_CompareSize, NULL);
}

int XArray_CompareKey(const void *pData1, const void *pData2, void *pContext) {
    (void)pContext;
    const xarray_data_t *pA = (const xarray_data_t *)pData1;
    const xarray_data_t *pB = (const xarray_data_t *)pData2;
    /* A subtraction truncated to 32 bits would misorder keys that lie far apart. */
    return XArray_ThreeWay(pA->nKey, pB->nKey);
}

int XArray_CompareSize(const void *pData1, const void *pData2, void *pContext) {
    (void)pContext;
    const xarray_data_t *pA = (const xarray_data_t *)pData1;
    const xarray_data_t *pB = (const xarray_data_t *)pData2;
    return XArray_ThreeWay(pA->nSize, pB->nSize);
}

void XArray_BubbleSort(xarray_t *pArr, xarray_comparator_t compare, void *pCtx) {
    if (pArr == NULL || pArr->pData == NULL || compare == NULL) return;

    // Written as nPass + 1 < nUsed because nUsed - 1 would wrap around for an empty array.
    for (size_t nPass = 0; nPass + 1 < pArr->nUsed; nPass++) {
        xbool_t bSwapped = XFALSE;
        for (size_t i = 0; i + 1 < pArr->nUsed - nPass; i++) {
            if (compare(pArr->pData[i], pArr->pData[i + 1], pCtx)) {
                XArray_SwapSlots(pArr, i, i + 1);
                bSwapped = XTRUE;
            }
        }
        if (!bSwapped) break;
    }
}

int XArray_LinearSearch(xarray_t *pArr, uint32_t nKey) {
    if (pArr == NULL || pArr->pData == NULL) return -1;
    for (size_t i = 0; i < pArr->nUsed; i++)
        if (pArr->pData[i] != NULL && pArr->pData[i]->nKey == nKey) return (int)i;
    return -1;
}

int XArray_SentinelSearch(xarray_t *pArr, uint32_t nKey) {
    if (pArr == NULL || pArr->pData == NULL || pArr->nUsed == 0) return -1;
    size_t nLast = pArr->nUsed - 1;
    xarray_data_t *pLast = pArr->pData[nLast];
    if (pLast != NULL && pLast->nKey == nKey) return (int)nLast;

    xarray_data_t sentinel = {NULL, NULL, 0, nKey, 0};
    pArr->pData[nLast] = &sentinel;

    size_t i = 0;
    while (pArr->pData[i] == NULL || pArr->pData[i]->nKey != nKey) i++;

    pArr->pData[nLast] = pLast;
    return i < nLast ? (int)i : -1;
}

int XArray_DoubleSearch(xarray_t *pArr, uint32_t nKey) {
    if (pArr == NULL || pArr->pData == NULL || pArr->nUsed == 0) return -1;
    // Signed, because with a single item nBack drops to -1 when it does not match.
    int64_t nFront = 0, nBack = (int64_t)pArr->nUsed - 1;

    while (nFront <= nBack) {
        xarray_data_t *pFront = pArr->pData[nFront];
        xarray_data_t *pBack = pArr->pData[nBack];
        if (pFront != NULL && pFront->nKey == nKey) return (int)nFront;
        if (pBack != NULL && pBack->nKey == nKey) return (int)nBack;
        nFront++;
        nBack--;
    }

    return -1;
}

// Needs the items in ascending key order, as XArray_SortBy with 0 leaves them. For keys 10, 20,
// 30, 40 and a search for 30, the middle is slot 1, then the left edge moves to 2 and slot 2
// matches. Among equal keys any of them may be returned, except that a match in slot 0 always
// wins. An empty slot met on the way ends the search with -1.
int XArray_BinarySearch(xarray_t *pArr, uint32_t nKey) {
    if (pArr == NULL || pArr->pData == NULL || pArr->nUsed == 0) return -1;
    if (pArr->pData[0] != NULL && pArr->pData[0]->nKey == nKey) return 0;

    int64_t nLeft = 0, nRight = (int64_t)pArr->nUsed - 1;
    while (nLeft <= nRight) {
        int64_t nMiddle = nLeft + (nRight - nLeft) / 2;
        xarray_data_t *pItem = pArr->pData[nMiddle];
        if (pItem == NULL) return -1;

        if (pItem->nKey < nKey)
            nLeft = nMiddle + 1;
        else if (pItem->nKey == nKey)
            return (int)nMiddle;
        else
            nRight = nMiddle - 1;
    }

    return -1;
}
