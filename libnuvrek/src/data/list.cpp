/*
 * Keeps doubly linked lists through plain node pointers, with no separate list object, so code
 * that removes the node it holds must carry on with the one returned. Linking a node in first
 * fills its missing clear callback and context from its new neighbour, and freeing a node releases
 * its data through that callback. Removal goes through one path: note the neighbours, detach,
 * free, hand a neighbour back. Head, tail, search and push calls accept any node and walk to the
 * end they need.
 */
#include "data/list.h"

// A callback takes precedence over nSize: with one set, free is not called here even for an nSize
// of 8.
static void XListData_Clear(xlist_data_t *pData) {
    if (pData->pData == NULL) return;
    if (pData->onClear != NULL)
        pData->onClear(pData->pClearCtx, pData->pData);
    else if (pData->nSize > 0)
        free(pData->pData);
}

void XListData_Init(xlist_data_t *pListData, void *pData, size_t nSize, xlist_cb_t onClear, void *pCbCtx) {
    if (pListData == NULL) return;
    pListData->onClear = onClear;
    pListData->pClearCtx = pCbCtx;
    pListData->pData = pData;
    pListData->nSize = nSize;
}

void XListData_MergeCtx(xlist_data_t *pNext, xlist_data_t *pPrev) {
    if (pNext == NULL || pPrev == NULL) return;
    // The two fields are filled separately, so a node with its own callback but a null context is
    // cleared with the neighbour's context.
    if (pNext->pClearCtx == NULL) pNext->pClearCtx = pPrev->pClearCtx;
    if (pNext->onClear == NULL) pNext->onClear = pPrev->onClear;
}

void XList_Init(xlist_t *pList, void *pData, size_t nSize, xlist_cb_t onClear, void *pCtx) {
    if (pList == NULL) return;
    XListData_Init(&pList->data, pData, nSize, onClear, pCtx);
    pList->nIsAlloc = 0;
    pList->pNext = NULL;
    pList->pPrev = NULL;
}

xlist_t *XList_New(void *pData, size_t nSize, xlist_cb_t onClear, void *pCtx) {
    xlist_t *pList = (xlist_t *)malloc(sizeof(xlist_t));
    if (pList == NULL) return NULL;

    XList_Init(pList, pData, nSize, onClear, pCtx);
    // Set after XList_Init, which zeroes the flag; without it XList_Free would empty the record
    // and never free it.
    pList->nIsAlloc = 1;
    return pList;
}

void XList_Free(xlist_t *pList) {
    if (pList == NULL) return;
    XListData_Clear(&pList->data);

    if (pList->nIsAlloc) {
        free(pList);
        return;
    }

    // With pData null, a second XList_Free on a node in caller storage releases nothing.
    XListData_Init(&pList->data, NULL, 0, NULL, NULL);
    pList->pNext = NULL;
    pList->pPrev = NULL;
}

void XList_Detach(xlist_t *pList) {
    if (pList == NULL) return;
    // In a ring of two, detaching A points both links of B at B itself, leaving a ring of one.
    if (pList->pPrev != NULL && pList->pPrev != pList) pList->pPrev->pNext = pList->pNext;
    if (pList->pNext != NULL && pList->pNext != pList) pList->pNext->pPrev = pList->pPrev;
    pList->pNext = NULL;
    pList->pPrev = NULL;
}

xlist_t *XList_Unlink(xlist_t *pList) {
    if (pList == NULL) return NULL;
    /* A node linked to itself (a ring of one) has no other node to hand back. */
    xlist_t *pNext = pList->pNext != pList ? pList->pNext : NULL;
    xlist_t *pPrev = pList->pPrev != pList ? pList->pPrev : NULL;

    // Detaching nulls the links and freeing may end the node, so both neighbours are read before
    // this.
    XList_Detach(pList);
    XList_Free(pList);
    return pNext != NULL ? pNext : pPrev;
}

xlist_t *XList_RemoveHead(xlist_t *pList) {
    return XList_Unlink(XList_GetHead(pList));
}

// A tail has no next node, so XList_Unlink falls back to the previous one, which is the new tail.
xlist_t *XList_RemoveTail(xlist_t *pList) {
    return XList_Unlink(XList_GetTail(pList));
}

xlist_t *XList_GetHead(xlist_t *pList) {
    if (pList == NULL) return NULL;
    while (pList->pPrev != NULL) pList = pList->pPrev;
    return pList;
}

xlist_t *XList_GetTail(xlist_t *pList) {
    if (pList == NULL) return NULL;
    while (pList->pNext != NULL) pList = pList->pNext;
    return pList;
}

xlist_t *XList_InsertPrev(xlist_t *pList, xlist_t *pNode) {
    if (pList == NULL || pNode == NULL) return NULL;
    // A node without a callback but with nSize above 0 is from here on released by the inherited
    // callback, not by free.
    XListData_MergeCtx(&pNode->data, &pList->data);

    pNode->pPrev = pList->pPrev;
    pNode->pNext = pList;
    if (pList->pPrev != NULL) pList->pPrev->pNext = pNode;
    pList->pPrev = pNode;

    // Inserting B before C in A-C returns A; inserting before the head returns the new node
    // itself.
    return pNode->pPrev != NULL ? pNode->pPrev : pNode;
}

xlist_t *XList_InsertNext(xlist_t *pList, xlist_t *pNode) {
    if (pList == NULL || pNode == NULL) return NULL;
    XListData_MergeCtx(&pNode->data, &pList->data);

    pNode->pNext = pList->pNext;
    pNode->pPrev = pList;
    if (pList->pNext != NULL) pList->pNext->pPrev = pNode;
    pList->pNext = pNode;

    return pNode->pNext != NULL ? pNode->pNext : pNode;
}

xlist_t *XList_InsertHead(xlist_t *pList, xlist_t *pNode) {
    xlist_t *pHead = XList_GetHead(pList);
    if (pHead == NULL || pNode == NULL) return NULL;
    XList_InsertPrev(pHead, pNode);
    return pNode;
}

xlist_t *XList_InsertTail(xlist_t *pList, xlist_t *pNode) {
    xlist_t *pTail = XList_GetTail(pList);
    if (pTail == NULL || pNode == NULL) return NULL;
    XList_InsertNext(pTail, pNode);
    return pNode;
}

xlist_t *XList_PushPrev(xlist_t *pList, void *pData, size_t nSize) {
    if (pList == NULL) return NULL;
    xlist_t *pNode = XList_New(pData, nSize, pList->data.onClear, pList->data.pClearCtx);
    return pNode != NULL ? XList_InsertPrev(pList, pNode) : NULL;
}

xlist_t *XList_PushNext(xlist_t *pList, void *pData, size_t nSize) {
    if (pList == NULL) return NULL;
    xlist_t *pNode = XList_New(pData, nSize, pList->data.onClear, pList->data.pClearCtx);
    return pNode != NULL ? XList_InsertNext(pList, pNode) : NULL;
}

xlist_t *XList_PushFront(xlist_t *pList, void *pData, size_t nSize) {
    if (pList == NULL) return NULL;
    xlist_t *pNode = XList_New(pData, nSize, pList->data.onClear, pList->data.pClearCtx);
    return pNode != NULL ? XList_InsertHead(pList, pNode) : NULL;
}

xlist_t *XList_PushBack(xlist_t *pList, void *pData, size_t nSize) {
    if (pList == NULL) return NULL;
    xlist_t *pNode = XList_New(pData, nSize, pList->data.onClear, pList->data.pClearCtx);
    return pNode != NULL ? XList_InsertTail(pList, pNode) : NULL;
}

xlist_t *XList_Search(xlist_t *pList, void *pUserPtr, xlist_cmp_t compare) {
    if (pList == NULL || compare == NULL) return NULL;

    for (xlist_t *pNode = XList_GetHead(pList); pNode != NULL; pNode = pNode->pNext) {
        // compare gets the node, not its data, and must leave it alive because pNext is read
        // afterwards.
        int nResult = compare(pUserPtr, pNode);
        if (nResult >= 1) return pNode;
        if (nResult < 0) return NULL;
    }

    return NULL;
}

// Null means either no match or that the match was the only node.
xlist_t *XList_Remove(xlist_t *pList, void *pUserPtr, xlist_cmp_t compare) {
    xlist_t *pNode = XList_Search(pList, pUserPtr, compare);
    return pNode != NULL ? XList_Unlink(pNode) : NULL;
}

// Clearing A-B-C-D from B frees B, C, D, then A, since the tail hands back its previous node.
void XList_Clear(xlist_t *pList) {
    while (pList != NULL) pList = XList_Unlink(pList);
}

xlist_t *XList_MakeRing(xlist_t *pList) {
    xlist_t *pHead = XList_GetHead(pList);
    xlist_t *pTail = XList_GetTail(pList);
    if (pHead == NULL) return NULL;

    // Both ends are found before this link, as no walk would meet a null afterwards; a single node
    // is linked to itself.
    pTail->pNext = pHead;
    pHead->pPrev = pTail;
    return pHead;
}

uint8_t XList_IsRing(xlist_t *pList) {
    if (pList == NULL) return 0;

    for (xlist_t *pNode = pList->pNext; pNode != NULL; pNode = pNode->pNext)
        if (pNode == pList) return 1;

    return 0;
}
