/*
 * Growable array of items. Each item carries a data pointer, a size and a 32-bit key; the size says
 * who owns the data (0: borrowed, never released by the array; above 0: a block the item owns).
 * The slot table starts at 8 slots, doubles when full and halves when less than a quarter is used.
 * An item that cannot be stored is cleared at once rather than handed back. An item record is
 * usually a block of its own; one kept inside another block (nAlloc 0, as a parsed JSON node keeps
 * the record of its place in its array) goes with that block and is never released by the array.
 */
#ifndef NUVREK_ARRAY_H
#define NUVREK_ARRAY_H

#include "sys/pool.h"
#include "xstd.h"

#define XARRAY_INITIAL_SIZE 8

typedef enum {
    XARRAY_STATUS_OK = 0,
    XARRAY_STATUS_EMPTY = 1,     /* set by init, clear and destroy */
    XARRAY_STATUS_NO_MEMORY = 2, /* set when an allocation fails */
} xarray_status_t;

typedef struct XArrayData {
    xpool_t *pPool; /* pool the item and its data came from (null = heap) */
    void *pData;
    size_t nSize; /* 0: borrowed data; above 0: an owned block of that many bytes */
    uint32_t nKey;
    uint8_t nAlloc = 1; /* the record is a block of its own; 0: it lives in another block */
} xarray_data_t;

typedef void (*xarray_clear_cb_t)(xarray_data_t *pItem);
/* Three-way for XArray_Sort; "out of order" (non-zero) for XArray_BubbleSort. */
typedef int (*xarray_comparator_t)(const void *pA, const void *pB, void *pCtx);

typedef struct XArray {
    xarray_data_t **pData;     /* items in slots 0 to nUsed - 1, later slots null */
    xarray_clear_cb_t clearCb; /* when set, the array releases only item records, never their data */
    xarray_status_t eStatus;
    xpool_t *pPool;        /* pool for the table and the items (null = heap) */
    uint8_t nHasPool;      /* the pool belongs to the array and is destroyed with it */
    uint8_t nFixed;        /* the table never grows or shrinks */
    uint8_t nAlloc;        /* the record came from XArray_New / XArray_NewPool */
    uint8_t nTableInBlock; /* the table lives in another block (a parsed JSON node's): never given back
                            * here, and the array's own from its first resize on */
    size_t nSize;          /* slots */
    size_t nUsed;          /* items */
} xarray_t;

/* Prepares the array; with nSize > 0 allocates that many zeroed slots. Returns the slot table
 * (null for nSize 0 or a failed allocation). */
void *XArray_Init(xarray_t *pArr, xpool_t *pPool, size_t nSize, uint8_t nFixed);
/* The same with a new pool of nPoolSize bytes (4096 for 0) that the array owns. */
void *XArray_InitPool(xarray_t *pArr, size_t nPoolSize, size_t nSize, uint8_t nFixed);
/* Record from the pool or heap; null when an allocation fails. */
xarray_t *XArray_New(xpool_t *pPool, size_t nSize, uint8_t nFixed);
/* Record and table from a new pool that the array owns. */
xarray_t *XArray_NewPool(size_t nPoolSize, size_t nSize, uint8_t nFixed);
/* Clears every item; the table and the pool stay. */
void XArray_Clear(xarray_t *pArr);
/* Clears every item, releases the table, the record (when allocated) and an owned pool. */
void XArray_Destroy(xarray_t *pArr);
void XArray_Free(xarray_t **ppArr);

/* Item record from the array's pool; data with a size above 0 is copied into an owned block. */
xarray_data_t *XArray_NewData(xarray_t *pArr, void *pData, size_t nSize, uint32_t nKey);
/* Releases the owned data and the record; a record kept in another block (nAlloc 0) releases
 * nothing. */
void XArray_FreeData(xarray_data_t *pArrData);
/* The clear rule: the clear callback when set (then only the record is released, and not even that
 * when it lives in another block, which the callback may free), else FreeData. */
void XArray_ClearData(xarray_t *pArr, xarray_data_t *pArrData);

/* Appends an item; returns its index, or -1 after clearing the item when it cannot be stored. */
int XArray_Add(xarray_t *pArr, xarray_data_t *pNewData);
/* Copies nSize bytes of pData into a new item (borrows the pointer for size 0) and appends it. */
int XArray_AddData(xarray_t *pArr, void *pData, size_t nSize);
int XArray_AddDataKey(xarray_t *pArr, void *pData, size_t nSize, uint32_t nKey);
/* Appends pData itself; with a size above 0 the array owns and later releases the block. */
int XArray_PushData(xarray_t *pArr, void *pData, size_t nSize);

xarray_data_t *XArray_Get(xarray_t *pArr, size_t nIndex);
void *XArray_GetData(xarray_t *pArr, size_t nIndex);
size_t XArray_GetSize(xarray_t *pArr, size_t nIndex);
uint32_t XArray_GetKey(xarray_t *pArr, size_t nIndex);
void *XArray_GetDataOr(xarray_t *pArr, size_t nIndex, void *pRet);
uint8_t XArray_Contains(xarray_t *pArr, size_t nIndex);

/* Puts the item into slot nIndex and returns the previous one (now the caller's). */
xarray_data_t *XArray_Set(xarray_t *pArr, size_t nIndex, xarray_data_t *pNewData);
xarray_data_t *XArray_SetData(xarray_t *pArr, size_t nIndex, void *pData, size_t nSize);
/* Inserts before the item in slot nIndex (which must hold one) and returns that item, now in slot
 * nIndex + 1. Null when there is no room or no item at nIndex; the caller keeps its item then. */
xarray_data_t *XArray_Insert(xarray_t *pArr, size_t nIndex, xarray_data_t *pData);
/* Makes an item and inserts it; an item that cannot be inserted is cleared. */
xarray_data_t *XArray_InsertData(xarray_t *pArr, size_t nIndex, void *pData, size_t nSize);
/* Detaches the item without clearing it (the caller owns it); later items move down. */
xarray_data_t *XArray_Remove(xarray_t *pArr, size_t nIndex);
/* Removes and clears the item. */
void XArray_Delete(xarray_t *pArr, size_t nIndex);
void XArray_Swap(xarray_t *pArr, size_t nIndex1, size_t nIndex2);
size_t XArray_Used(xarray_t *pArr);
size_t XArray_Size(xarray_t *pArr);
/* Applies the resize rule now; returns the slot count, 0 on allocation failure. */
size_t XArray_Realloc(xarray_t *pArr);
/* Makes sure a free slot exists; non-zero when one does. */
size_t XArray_CheckSpace(xarray_t *pArr);

/* Quick sort with a three-way comparator; not stable. */
void XArray_Sort(xarray_t *pArr, xarray_comparator_t compare, void *pCtx);
/* 0: by key, 1: by size; other values do nothing. */
void XArray_SortBy(xarray_t *pArr, int nSortBy);
int XArray_CompareKey(const void *pData1, const void *pData2, void *pContext);
int XArray_CompareSize(const void *pData1, const void *pData2, void *pContext);
/* Swaps neighbours whenever compare(left, right) is non-zero. */
void XArray_BubbleSort(xarray_t *pArr, xarray_comparator_t compare, void *pCtx);

/* Index of an item with the key, -1 when none. */
int XArray_LinearSearch(xarray_t *pArr, uint32_t nKey);
int XArray_SentinelSearch(xarray_t *pArr, uint32_t nKey);
int XArray_DoubleSearch(xarray_t *pArr, uint32_t nKey);
/* For items in ascending key order. */
int XArray_BinarySearch(xarray_t *pArr, uint32_t nKey);

#endif /* NUVREK_ARRAY_H */
