/*
 * Integer-keyed hash of 32 list buckets. Entries are heap records released by the entry clear rule;
 * the data they point to is released only by the hash's clear callback.
 */
#ifndef NUVREK_HASH_H
#define NUVREK_HASH_H

#include "data/list.h"
#include "xstd.h"

#define XHASH_MAX_TABLES 32

typedef struct XHashPair {
    void *pData;
    size_t nSize; /* recorded for the caller */
    int nKey;
} xhash_pair_t;

typedef void (*xhash_clearcb_t)(void *pCtx, void *pData, int nKey);
typedef int (*xhash_itfunc_t)(xhash_pair_t *pPair, void *pCtx);

typedef struct XHash {
    xhash_clearcb_t clearCb; /* optional; called as clearCb(pUserContext, data, key) */
    void *pUserContext;
    size_t nPairCount;
    xlist_t tables[XHASH_MAX_TABLES]; /* bucket heads; a head carries no entry */
} xhash_t;

/* The context XHash_IteratorCb works on: the user callback, its context and its last result. */
typedef struct XHashIterator {
    xhash_itfunc_t itfunc;
    void *pUserCtx;
    int nStatus;
} xhash_iterator_t;

void XHash_Init(xhash_t *pHash, xhash_clearcb_t clearCb, void *pCtx);
/* Releases every entry (the clear callback runs for each), then context, callback and count 0. */
void XHash_Destroy(xhash_t *pHash);
xhash_pair_t *XHash_NewPair(void *pData, size_t nSize, int nKey);
/* 1, -3 when the key is present (nothing stored), -1 for null arguments or a failed allocation. */
int XHash_InsertPair(xhash_t *pHash, xhash_pair_t *pData);
/* Makes an entry and inserts it; a duplicate key returns -3 and the data stays with the caller. */
int XHash_Insert(xhash_t *pHash, void *pData, size_t nSize, int nKey);
xlist_t *XHash_GetNode(xhash_t *pHash, int nKey);
xhash_pair_t *XHash_GetPair(xhash_t *pHash, int nKey);
void *XHash_GetData(xhash_t *pHash, int nKey);
/* The entry's size, -1 when absent. */
int XHash_GetSize(xhash_t *pHash, int nKey);
/* Releases the key's entry (the clear callback runs); 1, or -1 when absent. */
int XHash_Delete(xhash_t *pHash, int nKey);
/* Buckets 0 to 31, newest first within a bucket; the first non-zero result ends the iteration. */
void XHash_Iterate(xhash_t *pHash, xhash_itfunc_t itfunc, void *pCtx);

/* The bucket nodes' clear callback: the hash's clearCb for the entry's data, then the entry. */
void XHash_ClearCb(void *pCbCtx, void *pData);
/* 1 when the node's entry has the key pointed to by pKey (an int). */
int XHash_SearchCb(void *pKey, xlist_t *pNode);
/* One iteration step on an xhash_iterator_t. */
int XHash_IteratorCb(void *pCtx, xlist_t *pNode);

#endif /* NUVREK_HASH_H */
