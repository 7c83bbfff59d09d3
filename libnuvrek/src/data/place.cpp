/*
 * Inserts bytes in a fixed order: length check, private copy of aliased input, growth, tail move,
 * write, terminator; the length is stored last, so each error return precedes it.
 */
#include "data/place.h"

int XPlace_Bytes(const xplace_t *pPlace, size_t nPosit, const uint8_t *pData, size_t nSize) {
    size_t nUsed = *pPlace->pUsed;
    if (nSize > SIZE_MAX - nUsed - pPlace->nReserve) return XSTDERR;

    /* Bytes taken from the container itself would move or vanish with the growth: copy them first. */
    uint8_t *pCopy = NULL;
    uintptr_t nStart = (uintptr_t)pPlace->pBlock;
    uintptr_t nAddr = (uintptr_t)pData;
    if (pPlace->pBlock != NULL && nAddr >= nStart && nAddr - nStart < pPlace->nBlockSize) {
        pCopy = (uint8_t *)malloc(nSize);
        if (pCopy == NULL) return XSTDERR;
        memcpy(pCopy, pData, nSize);
        pData = pCopy;
    }

    uint8_t *pDst = pPlace->fnRoom(pPlace->pOwner, nSize + 1);
    if (pDst == NULL) {
        free(pCopy);
        return XSTDERR;
    }

    nUsed = *pPlace->pUsed;
    if (nPosit < nUsed) memmove(pDst + nPosit + nSize, pDst + nPosit, nUsed - nPosit);
    memcpy(pDst + nPosit, pData, nSize);
    nUsed += nSize;
    // The byte beyond nSize requested from fnRoom holds this zero: 3 bytes put at 2 into 5 make it
    // index 8.
    pDst[nUsed] = '\0';
    *pPlace->pUsed = nUsed;

    free(pCopy);
    return (int)nUsed;
}
