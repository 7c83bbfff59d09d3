/*
 * Doubly linked list whose nodes are also the list handles: any node reaches the whole list. A node
 * lives in caller storage (a list head inside a record) or on the heap, and carries its data with a
 * clear callback that a node linked next to another inherits where it has none.
 */
#ifndef NUVREK_LIST_H
#define NUVREK_LIST_H

#include "xstd.h"

typedef void (*xlist_cb_t)(void *pCtx, void *pData);

typedef struct XListData {
    xlist_cb_t onClear; /* called as onClear(pClearCtx, pData) when the data is released */
    void *pClearCtx;
    void *pData;
    size_t nSize; /* above 0 without onClear: a heap block released with free; 0: not released */
} xlist_data_t;

typedef struct XList {
    struct XList *pNext;
    struct XList *pPrev;
    xlist_data_t data;
    uint8_t nIsAlloc; /* the node is a heap record released with it */
} xlist_t;

/* 1 or more: this node; below 0: stop with nothing; 0: go on. */
typedef int (*xlist_cmp_t)(void *pUserPtr, xlist_t *pNode);

void XListData_Init(xlist_data_t *pListData, void *pData, size_t nSize, xlist_cb_t onClear, void *pCbCtx);
/* Copies pPrev's context and callback into pNext where those are null. */
void XListData_MergeCtx(xlist_data_t *pNext, xlist_data_t *pPrev);

void XList_Init(xlist_t *pList, void *pData, size_t nSize, xlist_cb_t onClear, void *pCtx);
xlist_t *XList_New(void *pData, size_t nSize, xlist_cb_t onClear, void *pCtx);
/* Releases the node's data, then the node (heap) or empties it (caller storage); neighbours are
 * not touched, so a linked node is unlinked first (XList_Unlink). */
void XList_Free(xlist_t *pList);
void XList_Detach(xlist_t *pList);
/* Detaches and frees; returns the former next node, else the former previous one, else null. */
xlist_t *XList_Unlink(xlist_t *pList);
xlist_t *XList_RemoveHead(xlist_t *pList);
xlist_t *XList_RemoveTail(xlist_t *pList);
xlist_t *XList_GetHead(xlist_t *pList);
xlist_t *XList_GetTail(xlist_t *pList);

xlist_t *XList_InsertPrev(xlist_t *pList, xlist_t *pNode);
xlist_t *XList_InsertNext(xlist_t *pList, xlist_t *pNode);
xlist_t *XList_InsertHead(xlist_t *pList, xlist_t *pNode);
xlist_t *XList_InsertTail(xlist_t *pList, xlist_t *pNode);
xlist_t *XList_PushPrev(xlist_t *pList, void *pData, size_t nSize);
xlist_t *XList_PushNext(xlist_t *pList, void *pData, size_t nSize);
xlist_t *XList_PushFront(xlist_t *pList, void *pData, size_t nSize);
xlist_t *XList_PushBack(xlist_t *pList, void *pData, size_t nSize);

xlist_t *XList_Search(xlist_t *pList, void *pUserPtr, xlist_cmp_t compare);
xlist_t *XList_Remove(xlist_t *pList, void *pUserPtr, xlist_cmp_t compare);
/* Frees every node of the list, the given one first. */
void XList_Clear(xlist_t *pList);

/* Links the tail to the head; walking to an end, pushing at an end, searching and clearing need a
 * list with ends and are not used on a ring. */
xlist_t *XList_MakeRing(xlist_t *pList);
uint8_t XList_IsRing(xlist_t *pList);

#endif /* NUVREK_LIST_H */
