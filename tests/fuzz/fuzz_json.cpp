/*
 * Parser fuzz target: any accepted text must write back compactly to a text that parses again into
 * the same tree, in the heap and in a pool alike; the indented and coloured forms and the getters
 * must work on every accepted tree, and a rejected text must leave no tree and a sane position.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/json.h"

static void Check(bool bCondition, const char *pWhat) {
    if (bCondition) return;
    fprintf(stderr, "fuzz_json: %s\n", pWhat);
    abort();
}

static void Walk(xjson_obj_t *pObj, size_t nDepth) {
    Check(nDepth <= XJSON_MAX_DEPTH, "tree deeper than the bound");
    if (pObj->nType == XJSON_TYPE_ARRAY) {
        for (size_t i = 0; i < XJSON_GetArrayLength(pObj); i++) Walk(XJSON_GetArrayItem(pObj, i), nDepth + 1);
        return;
    }
    if (pObj->nType == XJSON_TYPE_OBJECT) {
        xarray_t *pPairs = XJSON_GetObjects(pObj);
        for (size_t i = 0; pPairs != NULL && i < XArray_Used(pPairs); i++) {
            xmap_pair_t *pPair = (xmap_pair_t *)XArray_GetData(pPairs, i);
            Check(XJSON_GetObject(pObj, pPair->pKey) == pPair->pData, "member lookup");
            Walk((xjson_obj_t *)pPair->pData, nDepth + 1);
        }
        XArray_Destroy(pPairs);
        return;
    }
    (void)XJSON_GetInt(pObj);
    (void)XJSON_GetU64(pObj);
    (void)XJSON_GetFloat(pObj);
    (void)XJSON_GetBool(pObj);
    (void)strlen(XJSON_GetString(pObj));
}

/* Same values under the same names; member order is not compared, since slot order depends on the
 * order in which colliding names were put. */
static bool Same(xjson_obj_t *pA, xjson_obj_t *pB) {
    if (pA == NULL || pB == NULL || pA->nType != pB->nType) return false;
    if (pA->nType == XJSON_TYPE_ARRAY) {
        size_t nLength = XJSON_GetArrayLength(pA);
        if (nLength != XJSON_GetArrayLength(pB)) return false;
        for (size_t i = 0; i < nLength; i++)
            if (!Same(XJSON_GetArrayItem(pA, i), XJSON_GetArrayItem(pB, i))) return false;
        return true;
    }
    if (pA->nType == XJSON_TYPE_OBJECT) {
        xmap_t *pMap = (xmap_t *)pA->pData;
        if (XMap_UsedSize(pMap) != XMap_UsedSize((xmap_t *)pB->pData)) return false;
        for (uint32_t i = 0; i < pMap->nTableSize; i++) {
            xmap_pair_t *pPair = &pMap->pPairs[i];
            if (pPair->eStatus != XMAP_PAIR_USED) continue;
            if (!Same((xjson_obj_t *)pPair->pData, XJSON_GetObject(pB, pPair->pKey))) return false;
        }
        return true;
    }
    return !strcmp((const char *)pA->pData, (const char *)pB->pData);
}

static void RoundTrip(xpool_t *pPool, const char *pData, size_t nSize) {
    xjson_t json;
    if (!XJSON_Parse(&json, pPool, pData, nSize)) {
        char sError[128];
        Check(XJSON_GetErrorStr(&json, sError, sizeof(sError)) > 0, "error text");
        Check(json.pRootObj == NULL, "tree left after a failure");
        Check(json.nOffset <= nSize, "error position past the text");
        return;
    }
    Walk(json.pRootObj, 1);

    size_t nFirst = 0;
    char *pFirst = XJSON_Dump(&json, 0, &nFirst);
    Check(pFirst != NULL && strlen(pFirst) == nFirst, "compact write");

    xjson_t again;
    Check(XJSON_Parse(&again, pPool, pFirst, nFirst) == 1, "written text parses");
    Check(Same(json.pRootObj, again.pRootObj), "written text reads back the same tree");
    size_t nSecond = 0;
    char *pSecond = XJSON_Dump(&again, 0, &nSecond);
    Check(pSecond != NULL && nFirst == nSecond, "written again to the same length");

    size_t nIndented = 0, nColoured = 0;
    char *pIndented = XJSON_Dump(&again, 2, &nIndented);
    char *pColoured = XJSON_Format(&again, 4, NULL, &nColoured);
    Check(pIndented != NULL && pColoured != NULL, "indented and coloured writes");

    xjson_t third;
    Check(XJSON_Parse(&third, pPool, pIndented, nIndented) == 1, "indented text parses");
    XJSON_Destroy(&third);

    xfree(pPool, pFirst);
    xfree(pPool, pSecond);
    xfree(pPool, pIndented);
    xfree(pPool, pColoured);
    XJSON_Destroy(&again);
    XJSON_Destroy(&json);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    /* Failed parses print argument-check lines on standard output by design; they would only slow
     * the run down. */
    if (freopen("/dev/null", "w", stdout) == NULL) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    RoundTrip(NULL, (const char *)pData, nSize);

    xpool_t *pPool = XPool_Create(0);
    if (pPool != NULL) {
        RoundTrip(pPool, (const char *)pData, nSize);
        XPool_Destroy(pPool);
    }
    return 0;
}
