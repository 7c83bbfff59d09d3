/*
 * JSON document model: node records, constructors, builders and getters.
 */
#include "data/json.h"
#include "data/json_node.h"
#include "data/str.h"

#include <cerrno>
#include <climits>
#include <cmath>

#define XJSON_NUMBER_TEXT_SIZE 64

static xjson_obj_t *XJSON_NewContainer(xpool_t *pPool, const char *pName, uint8_t nAllowUpdate,
                                       xjson_type_t nType) {
    xjson_obj_t *pObj = XJSON_CreateObject(pPool, pName, NULL, nType);
    if (pObj == NULL) return NULL;
    pObj->nAllowUpdate = nAllowUpdate;

    if (nType == XJSON_TYPE_OBJECT) {
        xmap_t *pMap = XMap_New(pPool, 2);
        if (pMap == NULL) {
            XJSON_FreeObject(pObj);
            return NULL;
        }
        pMap->clearCb = XJSON_ObjectClearCb;
        pObj->pData = pMap;
    } else {
        xarray_t *pArray = XArray_New(pPool, 2, 0);
        if (pArray == NULL) {
            XJSON_FreeObject(pObj);
            return NULL;
        }
        pArray->clearCb = XJSON_ArrayClearCb;
        pObj->pData = pArray;
    }
    return pObj;
}

/* The value text of a scalar, formatted into a buffer of the size the model gives each kind. */
static char *XJSON_NewText(xpool_t *pPool, size_t nSize, const char *pFmt, ...)
    __attribute__((format(printf, 3, 4)));
static char *XJSON_NewText(xpool_t *pPool, size_t nSize, const char *pFmt, ...) {
    char *pText = (char *)xalloc(pPool, nSize);
    if (pText == NULL) return NULL;
    va_list args;
    va_start(args, pFmt);
    int nLength = xstrncpyarg(pText, nSize, pFmt, args);
    va_end(args);
    if (nLength < 0) pText[0] = '\0';
    return pText;
}

static xjson_obj_t *XJSON_NewScalar(xpool_t *pPool, const char *pName, char *pText, xjson_type_t nType) {
    if (pText == NULL) return NULL;
    xjson_obj_t *pObj = XJSON_CreateObject(pPool, pName, pText, nType);
    if (pObj == NULL) xfree(pPool, pText);
    return pObj;
}

static char *XJSON_TextU64(xpool_t *pPool, uint64_t nValue) {
    return XJSON_NewText(pPool, XJSON_NUMBER_TEXT_SIZE, "%llu", (unsigned long long)nValue);
}

static char *XJSON_TextU32(xpool_t *pPool, uint32_t nValue) {
    return XJSON_NewText(pPool, XJSON_NUMBER_TEXT_SIZE, "%u", nValue);
}

static char *XJSON_TextInt(xpool_t *pPool, int nValue) {
    return XJSON_NewText(pPool, XJSON_NUMBER_TEXT_SIZE, "%d", nValue);
}

static char *XJSON_TextFloat(xpool_t *pPool, double fValue) {
    return XJSON_NewText(pPool, XJSON_NUMBER_TEXT_SIZE, "%lf", fValue);
}

static char *XJSON_TextBool(xpool_t *pPool, int nValue) {
    return XJSON_NewText(pPool, 6, "%s", nValue ? "true" : "false");
}

static char *XJSON_TextNull(xpool_t *pPool) {
    return XJSON_NewText(pPool, 5, "%s", "null");
}

static char *XJSON_TextString(xpool_t *pPool, const char *pValue) {
    return xstrpdup(pPool, pValue);
}

/* Builder tail: the node is made from the parent's pool, added, and freed again when the add fails. */
static xjson_error_t XJSON_AddText(xjson_obj_t *pObject, const char *pName, char *pText, xjson_type_t nType) {
    if (pText == NULL) return XJSON_ERR_ALLOC;
    xjson_obj_t *pNode = XJSON_CreateObject(pObject->pPool, pName, pText, nType);
    if (pNode == NULL) {
        xfree(pObject->pPool, pText);
        return XJSON_ERR_ALLOC;
    }

    xjson_error_t eStatus = XJSON_AddObject(pObject, pNode);
    if (eStatus != XJSON_ERR_NONE) XJSON_FreeObject(pNode);
    return eStatus;
}

/* Decimal conversion saturating at the signed 32-bit limits; long is 64 bits here, so the clamp is
 * ours and not the runtime's. */
static int32_t XJSON_ToInt32(const char *pText) {
    if (pText == NULL) return 0;
    errno = 0;
    long long nValue = strtoll(pText, NULL, 10);
    if (nValue > INT32_MAX) return INT32_MAX;
    if (nValue < INT32_MIN) return INT32_MIN;
    return (int32_t)nValue;
}

static xjson_obj_t *XJSON_GetOrCreate(xjson_obj_t *pObj, const char *pName, uint8_t nAllowUpdate,
                                      xjson_type_t nType) {
    if (pObj == NULL) return NULL;

    if (pObj->nType == XJSON_TYPE_OBJECT && pName != NULL) {
        xjson_obj_t *pMember = XJSON_GetObject(pObj, pName);
        if (pMember != NULL) {
            if (pMember->nType != nType) return NULL;
            pMember->nAllowUpdate = nAllowUpdate;
            return pMember;
        }
    }

    xjson_obj_t *pNew = XJSON_NewContainer(pObj->pPool, pName, nAllowUpdate, nType);
    if (pNew == NULL) return NULL;
    if (XJSON_AddObject(pObj, pNew) != XJSON_ERR_NONE) {
        XJSON_FreeObject(pNew);
        return NULL;
    }
    return pNew;
}

/* A scalar's text inside its node's block: after the name when that is there too, else first. */
static const char *XJSON_InlineText(const xjson_obj_t *pObj) {
    const char *pInline = (const char *)(pObj + 1);
    if (pObj->pName != pInline) return pInline;
    return pInline + strlen(pInline) + 1;
}

/* Creating nodes. */

xjson_obj_t *XJSON_CreateObject(xpool_t *pPool, const char *pName, void *pValue, xjson_type_t nType) {
    xjson_obj_t *pObj = (xjson_obj_t *)xalloc(pPool, XJSON_RECORD_SIZE);
    if (pObj == NULL) return NULL;

    pObj->pName = NULL;
    if (pName != NULL) {
        pObj->pName = xstrpdup(pPool, pName);
        if (pObj->pName == NULL) {
            xfree(pPool, pObj);
            return NULL;
        }
    }

    pObj->nType = nType;
    pObj->nAllowUpdate = 0;
    pObj->nAllowLinter = 1;
    pObj->nAllocated = 1;
    pObj->nChunkUnit = 0;
    pObj->pPool = pPool;
    pObj->pData = pValue;
    return pObj;
}

xjson_obj_t *XJSON_NewObject(xpool_t *pPool, const char *pName, uint8_t nAllowUpdate) {
    return XJSON_NewContainer(pPool, pName, nAllowUpdate, XJSON_TYPE_OBJECT);
}

xjson_obj_t *XJSON_NewArray(xpool_t *pPool, const char *pName, uint8_t nAllowUpdate) {
    return XJSON_NewContainer(pPool, pName, nAllowUpdate, XJSON_TYPE_ARRAY);
}

xjson_obj_t *XJSON_NewU64(xpool_t *pPool, const char *pName, uint64_t nValue) {
    return XJSON_NewScalar(pPool, pName, XJSON_TextU64(pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_obj_t *XJSON_NewU32(xpool_t *pPool, const char *pName, uint32_t nValue) {
    return XJSON_NewScalar(pPool, pName, XJSON_TextU32(pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_obj_t *XJSON_NewU16(xpool_t *pPool, const char *pName, uint16_t nValue) {
    return XJSON_NewScalar(pPool, pName, XJSON_TextU32(pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_obj_t *XJSON_NewInt(xpool_t *pPool, const char *pName, int nValue) {
    return XJSON_NewScalar(pPool, pName, XJSON_TextInt(pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_obj_t *XJSON_NewFloat(xpool_t *pPool, const char *pName, double fValue) {
    if (std::isnan(fValue) || std::isinf(fValue)) return NULL;
    return XJSON_NewScalar(pPool, pName, XJSON_TextFloat(pPool, fValue), XJSON_TYPE_FLOAT);
}

xjson_obj_t *XJSON_NewBool(xpool_t *pPool, const char *pName, int nValue) {
    return XJSON_NewScalar(pPool, pName, XJSON_TextBool(pPool, nValue), XJSON_TYPE_BOOLEAN);
}

xjson_obj_t *XJSON_NewNull(xpool_t *pPool, const char *pName) {
    return XJSON_NewScalar(pPool, pName, XJSON_TextNull(pPool), XJSON_TYPE_NULL);
}

xjson_obj_t *XJSON_NewString(xpool_t *pPool, const char *pName, const char *pValue) {
    if (pValue == NULL) return NULL;
    return XJSON_NewScalar(pPool, pName, XJSON_TextString(pPool, pValue), XJSON_TYPE_STRING);
}

/* Adding nodes. */

xjson_error_t XJSON_AddObject(xjson_obj_t *pDst, xjson_obj_t *pSrc) {
    if (pDst == NULL || pSrc == NULL || pDst->pData == NULL) return XJSON_ERR_INVALID;

    if (pDst->nType == XJSON_TYPE_OBJECT) {
        if (pSrc->pName == NULL) return XJSON_ERR_INVALID;
        xmap_t *pMap = (xmap_t *)pDst->pData;

        xmap_pair_t *pPair = XMap_GetPair(pMap, pSrc->pName);
        if (pPair == NULL) return XMap_Put(pMap, pSrc->pName, pSrc) < 0 ? XJSON_ERR_ALLOC : XJSON_ERR_NONE;
        if (!pDst->nAllowUpdate) return XJSON_ERR_EXITS;

        xjson_obj_t *pOld = (xjson_obj_t *)pPair->pData;
        if (pOld == pSrc) return XJSON_ERR_NONE;

        /* The key is the member's own name: the slot must take the new member's name before the old
         * member, and with it the old key, is freed. */
        if (XMap_Put(pMap, pSrc->pName, pSrc) < 0) return XJSON_ERR_BOUNDS;
        XJSON_FreeObject(pOld);
        return XJSON_ERR_NONE;
    }

    if (pDst->nType == XJSON_TYPE_ARRAY) {
        if (pSrc->pName != NULL) return XJSON_ERR_INVALID;
        xarray_t *pArray = (xarray_t *)pDst->pData;

        /* An append that fails clears its item through the array's clear callback, which would free
         * pSrc while the caller still owns it: make sure of the slot first. */
        if (!XArray_CheckSpace(pArray)) return XJSON_ERR_ALLOC;
        return XArray_AddData(pArray, pSrc, 0) < 0 ? XJSON_ERR_ALLOC : XJSON_ERR_NONE;
    }

    return XJSON_ERR_INVALID;
}

xjson_error_t XJSON_AddU64(xjson_obj_t *pObject, const char *pName, uint64_t nValue) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextU64(pObject->pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_error_t XJSON_AddU32(xjson_obj_t *pObject, const char *pName, uint32_t nValue) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextU32(pObject->pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_error_t XJSON_AddU16(xjson_obj_t *pObject, const char *pName, uint16_t nValue) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextU32(pObject->pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_error_t XJSON_AddInt(xjson_obj_t *pObject, const char *pName, int nValue) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextInt(pObject->pPool, nValue), XJSON_TYPE_NUMBER);
}

xjson_error_t XJSON_AddFloat(xjson_obj_t *pObject, const char *pName, double fValue) {
    if (pObject == NULL || std::isnan(fValue) || std::isinf(fValue)) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextFloat(pObject->pPool, fValue), XJSON_TYPE_FLOAT);
}

xjson_error_t XJSON_AddBool(xjson_obj_t *pObject, const char *pName, int nValue) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextBool(pObject->pPool, nValue), XJSON_TYPE_BOOLEAN);
}

xjson_error_t XJSON_AddNull(xjson_obj_t *pObject, const char *pName) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    return XJSON_AddText(pObject, pName, XJSON_TextNull(pObject->pPool), XJSON_TYPE_NULL);
}

xjson_error_t XJSON_AddString(xjson_obj_t *pObject, const char *pName, const char *pValue) {
    if (pObject == NULL) return XJSON_ERR_INVALID;
    if (pValue == NULL) return XJSON_AddNull(pObject, pName);
    return XJSON_AddText(pObject, pName, XJSON_TextString(pObject->pPool, pValue), XJSON_TYPE_STRING);
}

xjson_error_t XJSON_AddStrIfUsed(xjson_obj_t *pObject, const char *pName, const char *pValue) {
    if (!xstrused(pValue)) return XJSON_ERR_NONE;
    return XJSON_AddString(pObject, pName, pValue);
}

/* Reading. */

xjson_obj_t *XJSON_GetObject(xjson_obj_t *pObj, const char *pName) {
    if (pObj == NULL || pName == NULL || pObj->nType != XJSON_TYPE_OBJECT || pObj->pData == NULL) return NULL;
    return (xjson_obj_t *)XMap_Get((xmap_t *)pObj->pData, pName);
}

xjson_obj_t *XJSON_GetArrayItem(xjson_obj_t *pObj, size_t nIndex) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_ARRAY || pObj->pData == NULL) return NULL;
    xarray_t *pArray = (xarray_t *)pObj->pData;
    if (nIndex >= XArray_Used(pArray)) return NULL;
    return (xjson_obj_t *)XArray_GetData(pArray, nIndex);
}

size_t XJSON_GetArrayLength(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_ARRAY || pObj->pData == NULL) return 0;
    return XArray_Used((xarray_t *)pObj->pData);
}

int32_t XJSON_GetInt(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_NUMBER) return 0;
    return XJSON_ToInt32((const char *)pObj->pData);
}

uint16_t XJSON_GetU16(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_NUMBER) return 0;
    return (uint16_t)((uint32_t)XJSON_ToInt32((const char *)pObj->pData) & 0xFFFFu);
}

uint32_t XJSON_GetU32(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_NUMBER) return 0;
    return (uint32_t)XJSON_ToInt32((const char *)pObj->pData);
}

uint64_t XJSON_GetU64(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_NUMBER || pObj->pData == NULL) return 0;
    return (uint64_t)strtoull((const char *)pObj->pData, NULL, 0);
}

double XJSON_GetFloat(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_FLOAT || pObj->pData == NULL) return 0.0;
    return strtod((const char *)pObj->pData, NULL);
}

uint8_t XJSON_GetBool(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_BOOLEAN || pObj->pData == NULL) return 0;
    return !strncmp((const char *)pObj->pData, "true", 4) ? 1 : 0;
}

const char *XJSON_GetString(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_STRING || pObj->pData == NULL) return "";
    return (const char *)pObj->pData;
}

xjson_obj_t *XJSON_GetOrCreateObject(xjson_obj_t *pObj, const char *pName, uint8_t nAllowUpdate) {
    return XJSON_GetOrCreate(pObj, pName, nAllowUpdate, XJSON_TYPE_OBJECT);
}

xjson_obj_t *XJSON_GetOrCreateArray(xjson_obj_t *pObj, const char *pName, uint8_t nAllowUpdate) {
    return XJSON_GetOrCreate(pObj, pName, nAllowUpdate, XJSON_TYPE_ARRAY);
}

xarray_t *XJSON_GetObjects(xjson_obj_t *pObj) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_OBJECT || pObj->pData == NULL) return NULL;
    xmap_t *pMap = (xmap_t *)pObj->pData;
    if (!XMap_UsedSize(pMap)) return NULL;

    xarray_t *pArray = XArray_New(pObj->pPool, 0, 0);
    if (pArray == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    if (XMap_Iterate(pMap, XJSON_CollectIt, pArray) != 1) {
        XSTD_ASSERT_LINE();
        XArray_Destroy(pArray);
        return NULL;
    }
    return pArray;
}

int XJSON_CollectIt(xmap_pair_t *pPair, void *pCtx) {
    xarray_t *pArray = (xarray_t *)pCtx;
    return XArray_AddData(pArray, pPair, 0) < 0 ? -1 : 1;
}

int XJSON_RemoveArrayItem(xjson_obj_t *pObj, size_t nIndex) {
    if (pObj == NULL || pObj->nType != XJSON_TYPE_ARRAY || pObj->pData == NULL) return 0;
    xarray_t *pArray = (xarray_t *)pObj->pData;
    if (nIndex >= XArray_Used(pArray)) return 0;

    /* The array hands the item back without clearing it: both the node and the item record are ours
     * to free now, the record first, since a parsed node carries it in its own block. */
    xarray_data_t *pItem = XArray_Remove(pArray, nIndex);
    if (pItem == NULL) return 0;
    xjson_obj_t *pNode = (xjson_obj_t *)pItem->pData;
    pItem->pData = NULL;
    XArray_FreeData(pItem);
    XJSON_FreeObject(pNode);
    return 0;
}

/* An object's map and an array's array only hold the model's own callbacks, which free each child
 * as XJSON_FreeObject does: the children are freed here directly, and the container is then
 * destroyed with nothing left in it. Going through the reset and the callback for every child cost
 * more than the frees themselves in a large tree. A container given another callback is destroyed
 * the ordinary way. */
static void XJSON_FreeMembers(xmap_t *pMap) {
    if (pMap->clearCb != XJSON_ObjectClearCb || pMap->pPairs == NULL) {
        XMap_Destroy(pMap);
        return;
    }

    /* The table goes right after: nothing reads the pairs again. The members lie in hash order all
     * over memory; fetching a few ahead keeps a large object from waiting on every one. */
    for (uint32_t i = 0; i < pMap->nTableSize; i++) {
        if (i + 8 < pMap->nTableSize) __builtin_prefetch(pMap->pPairs[i + 8].pData);
        if (pMap->pPairs[i].eStatus == XMAP_PAIR_USED) XJSON_FreeObject((xjson_obj_t *)pMap->pPairs[i].pData);
    }
    /* A parsed object's record and table live in its node's block, which goes next. */
    if (!pMap->bAlloc && pMap->bTableInBlock) return;
    XMap_Free(pMap);
}

static void XJSON_FreeItems(xarray_t *pArray) {
    if (pArray->clearCb == XJSON_ArrayClearCb && pArray->pData != NULL) {
        /* A parsed array's record and table live in its node's block, which goes next. */
        xbool_t bInBlock = !pArray->nAlloc && pArray->nTableInBlock && !pArray->nHasPool;
        for (size_t i = 0; i < pArray->nUsed; i++) {
            /* A parsed item's record is in its node's block: fetching it a few items ahead brings
             * the node along, which a long array would otherwise wait for at every item. */
            if (i + 8 < pArray->nUsed) __builtin_prefetch(pArray->pData[i + 8]);
            xarray_data_t *pItem = pArray->pData[i];
            if (!bInBlock) pArray->pData[i] = NULL;
            if (pItem == NULL) continue;
            /* A parsed item's record lives in its node's block and goes with the node. */
            uint8_t nAlloc = pItem->nAlloc;
            xpool_t *pItemPool = pItem->pPool;
            XJSON_FreeObject((xjson_obj_t *)pItem->pData);
            if (nAlloc) xfreen(pItemPool, pItem, sizeof(xarray_data_t));
        }
        if (bInBlock) return;
        pArray->nUsed = 0;
    }
    XArray_Destroy(pArray);
}

void XJSON_FreeRecord(xjson_obj_t *pObj) {
    if (pObj->nChunkUnit == 0) {
        xfree(pObj->pPool, pObj);
        return;
    }
    uintptr_t nUnit = (uintptr_t)pObj / XJSON_CHUNK_UNIT - (uintptr_t)(pObj->nChunkUnit - 1);
    XJSON_ReleaseBlock((xjson_chunk_t *)(nUnit * XJSON_CHUNK_UNIT));
}

void XJSON_FreeObject(xjson_obj_t *pObj) {
    if (pObj == NULL) return;
    xpool_t *pPool = pObj->pPool;

    if (pObj->pData != NULL) {
        if (pObj->nType == XJSON_TYPE_OBJECT)
            XJSON_FreeMembers((xmap_t *)pObj->pData);
        else if (pObj->nType == XJSON_TYPE_ARRAY)
            XJSON_FreeItems((xarray_t *)pObj->pData);
        else if (pObj->nChunkUnit == 0 && pObj->pData != XJSON_InlineText(pObj))
            xfree(pPool, pObj->pData); /* a node cut from a chunk was parsed: its text is inline */
        pObj->pData = NULL;
    }

    /* A name or text carried in the record's block goes with the record. */
    if (pObj->pName != (char *)(pObj + 1)) xfree(pPool, pObj->pName);
    pObj->pName = NULL;
    if (pObj->nAllocated) XJSON_FreeRecord(pObj);
}

void XJSON_ObjectClearCb(xmap_pair_t *pPair) {
    if (pPair == NULL) return;
    XJSON_FreeObject((xjson_obj_t *)pPair->pData);
}

void XJSON_ArrayClearCb(xarray_data_t *pItem) {
    if (pItem == NULL) return;
    XJSON_FreeObject((xjson_obj_t *)pItem->pData);
}
