/*
 * Maps integer keys to caller data by folding each key to one of 32 buckets and searching that
 * bucket's list. Inserting looks the key up first, so a key has at most one entry. The getters and
 * deletion go through the same node search. Entries leave through XHash_ClearCb, which reads the
 * callback and context from the hash itself, so XHash_Init must come before any other call.
 */
#include "data/hash.h"

// Folds the higher bytes into the low five bits, so keys that differ only above them can still
// part: 288 gives 288 ^ 1 ^ 0 = 289, and 289 & 31 = 1, while key 0 stays in bucket 0. The unsigned
// copy keeps the shifts well defined for negative keys, and the mask needs a power-of-two table
// count.
static uint32_t XHash_Bucket(int nKey) {
    uint32_t k = (uint32_t)nKey;
    return (k ^ (k >> 8) ^ (k >> 16)) & (XHASH_MAX_TABLES - 1);
}

void XHash_Init(xhash_t *pHash, xhash_clearcb_t clearCb, void *pCtx) {
    if (pHash == NULL) return;
    pHash->clearCb = clearCb;
    pHash->pUserContext = pCtx;
    pHash->nPairCount = 0;

    /* Entry nodes pushed after a head inherit its callback and context. */
    for (int i = 0; i < XHASH_MAX_TABLES; i++) XList_Init(&pHash->tables[i], NULL, 0, XHash_ClearCb, pHash);
}

void XHash_Destroy(xhash_t *pHash) {
    if (pHash == NULL) return;
    // The lists go first: XHash_ClearCb still needs the callback and context that are nulled
    // below.
    for (int i = 0; i < XHASH_MAX_TABLES; i++) XList_Clear(&pHash->tables[i]);
    pHash->pUserContext = NULL;
    pHash->clearCb = NULL;
    pHash->nPairCount = 0;
}

xhash_pair_t *XHash_NewPair(void *pData, size_t nSize, int nKey) {
    xhash_pair_t *pPair = (xhash_pair_t *)malloc(sizeof(xhash_pair_t));
    if (pPair == NULL) return NULL;
    pPair->pData = pData;
    pPair->nSize = nSize;
    pPair->nKey = nKey;
    return pPair;
}

int XHash_InsertPair(xhash_t *pHash, xhash_pair_t *pData) {
    if (pHash == NULL || pData == NULL) return XSTDERR;
    if (XHash_GetNode(pHash, pData->nKey) != NULL) return -3;

    xlist_t *pHead = &pHash->tables[XHash_Bucket(pData->nKey)];
    if (XList_PushNext(pHead, pData, 0) == NULL) return XSTDERR;

    pHash->nPairCount++;
    return XSTDOK;
}

int XHash_Insert(xhash_t *pHash, void *pData, size_t nSize, int nKey) {
    if (pHash == NULL) return XSTDERR;
    xhash_pair_t *pPair = XHash_NewPair(pData, nSize, nKey);
    if (pPair == NULL) return XSTDERR;

    int nStatus = XHash_InsertPair(pHash, pPair);
    // Only the record is freed here, without the clear callback, because the caller keeps the data
    // on failure.
    if (nStatus < 0) free(pPair);
    return nStatus;
}

xlist_t *XHash_GetNode(xhash_t *pHash, int nKey) {
    if (pHash == NULL) return NULL;
    return XList_Search(&pHash->tables[XHash_Bucket(nKey)], &nKey, XHash_SearchCb);
}

xhash_pair_t *XHash_GetPair(xhash_t *pHash, int nKey) {
    xlist_t *pNode = XHash_GetNode(pHash, nKey);
    return pNode != NULL ? (xhash_pair_t *)pNode->data.pData : NULL;
}

// Null means either an absent key or an entry stored with null data; XHash_GetPair tells them
// apart.
void *XHash_GetData(xhash_t *pHash, int nKey) {
    xhash_pair_t *pPair = XHash_GetPair(pHash, nKey);
    return pPair != NULL ? pPair->pData : NULL;
}

int XHash_GetSize(xhash_t *pHash, int nKey) {
    xhash_pair_t *pPair = XHash_GetPair(pHash, nKey);
    return pPair != NULL ? (int)pPair->nSize : XSTDERR;
}

int XHash_Delete(xhash_t *pHash, int nKey) {
    xlist_t *pNode = XHash_GetNode(pHash, nKey);
    if (pNode == NULL) return XSTDERR;

    XList_Unlink(pNode);
    // The clear callback has already run by now and saw the count with this entry still in it.
    if (pHash->nPairCount > 0) pHash->nPairCount--;
    return XSTDOK;
}

void XHash_Iterate(xhash_t *pHash, xhash_itfunc_t itfunc, void *pCtx) {
    if (pHash == NULL || itfunc == NULL) return;
    xhash_iterator_t iter = {itfunc, pCtx, 0};

    for (int i = 0; i < XHASH_MAX_TABLES; i++) {
        xlist_t *pNode = pHash->tables[i].pNext;
        while (pNode != NULL) {
            /* The callback may delete the entry it is given: step on first. */
            xlist_t *pNext = pNode->pNext;
            if (XHash_IteratorCb(&iter, pNode) != 0) return;
            pNode = pNext;
        }
    }
}

void XHash_ClearCb(void *pCbCtx, void *pData) {
    xhash_t *pHash = (xhash_t *)pCbCtx;
    xhash_pair_t *pPair = (xhash_pair_t *)pData;
    if (pPair == NULL) return;

    // Entries with null data skip the callback, but their record is still freed.
    if (pPair->pData != NULL && pHash != NULL && pHash->clearCb != NULL)
        pHash->clearCb(pHash->pUserContext, pPair->pData, pPair->nKey);

    free(pPair);
}

int XHash_SearchCb(void *pKey, xlist_t *pNode) {
    if (pKey == NULL || pNode == NULL || pNode->data.pData == NULL) return 0;
    const xhash_pair_t *pPair = (const xhash_pair_t *)pNode->data.pData;
    return pPair->nKey == *(const int *)pKey ? 1 : 0;
}

int XHash_IteratorCb(void *pCtx, xlist_t *pNode) {
    xhash_iterator_t *pIter = (xhash_iterator_t *)pCtx;
    if (pIter == NULL || pNode == NULL || pNode->data.pData == NULL) return 0;

    pIter->nStatus = pIter->itfunc((xhash_pair_t *)pNode->data.pData, pIter->pUserCtx);
    return pIter->nStatus;
}
