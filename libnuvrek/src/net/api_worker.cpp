/*
 * The worker functions of the API layer. This platform starts no worker processes: each call
 * answers as a single process would, and XAPI_RebuildWorkerEvents hands the loop to XEvents_Rebuild
 * for a process that must not share its poll set.
 */
#include "net/api_internal.h"

#include <unistd.h>

int XAPI_InitWorkers(xapi_t *pApi, size_t nWorkers, xbool_t bSetAffinity) {
    XASSERT(pApi != NULL && nWorkers > 0, XSTDINV);
    (void)bSetAffinity;
    return 0;
}

XSTATUS XAPI_SetWorkerAffinity(xapi_t *pApi, xbool_t bSetAffinity) {
    XASSERT(pApi != NULL, XSTDINV);
    pApi->bSetAffinity = bSetAffinity;
    return XSTDOK;
}

XSTATUS XAPI_SetWorkerCPUAffinity(xapi_t *pApi, size_t nIndex) {
    XASSERT(pApi != NULL, XSTDINV);
    if (!pApi->bSetAffinity) return XSTDOK;
    int nCount = XCPU_GetCount();
    if (nCount <= 0) return XSTDERR;
    int nCPU = (int)(nIndex % (size_t)nCount);
    XASSERT(XCPU_SetSingle(nCPU, getpid()) > 0, XSTDERR);
    pApi->nCoreIndex = nCPU;
    return XSTDOK;
}

xevent_status_t XAPI_RebuildWorkerEvents(xapi_t *pApi) {
    XASSERT(pApi != NULL && pApi->bHaveEvents, XEVENTS_EINVALID);
    XASSERT(pApi->events.bUseHash, XEVENTS_EINVALID);
    xevent_status_t eStatus = XEvents_Rebuild(&pApi->events);
    /* Only a rebuild that failed after dropping the old tables leaves the loop unusable. */
    if (eStatus != XEVENTS_SUCCESS && pApi->events.pEventArray == NULL) pApi->bHaveEvents = XFALSE;
    return eStatus;
}

int XAPI_SpawnWorker(xapi_t *pApi, size_t nIndex) {
    (void)pApi;
    (void)nIndex;
    return XSTDERR;
}

int XAPI_StopWorkerPIDs(xpid_t *pPIDs, size_t nCount, int nSignal) {
    (void)pPIDs;
    (void)nCount;
    (void)nSignal;
    return 0;
}

int XAPI_WaitWorkerPIDs(xpid_t *pPIDs, size_t nCount) {
    (void)pPIDs;
    (void)nCount;
    return 0;
}

int XAPI_WaitWorker(xapi_t *pApi, int *pStatus) {
    (void)pApi;
    (void)pStatus;
    return 0;
}

int XAPI_WaitWorkers(xapi_t *pApi) {
    XASSERT(pApi != NULL, XSTDINV);
    return 0;
}

int XAPI_StopWorkers(xapi_t *pApi, int nSignal) {
    XASSERT(pApi != NULL, XSTDINV);
    (void)nSignal;
    return 0;
}

int XAPI_WatchWorkers(xapi_t *pApi, xbool_t *pInterrupted) {
    (void)pApi;
    (void)pInterrupted;
    return 0;
}

int XAPI_InitWorkerDeathSignal(void) {
    return XSTDOK;
}

xbool_t XAPI_IsWorker(xapi_t *pApi) {
    return pApi != NULL ? pApi->bIsWorker : XFALSE;
}

size_t XAPI_GetWorkerCount(xapi_t *pApi) {
    return pApi != NULL ? pApi->nWorkerCount : 0;
}

int XAPI_GetWorkerIndex(xapi_t *pApi) {
    return pApi != NULL ? pApi->nWorkerIndex : -1;
}

int XAPI_GetCoreIndex(xapi_t *pApi) {
    return pApi != NULL ? pApi->nCoreIndex : -1;
}

xpid_t *XAPI_GetWorkerPIDs(xapi_t *pApi) {
    return pApi != NULL ? pApi->pWorkerPIDs : NULL;
}

xpid_t XAPI_GetWorkerPID(xapi_t *pApi) {
    return pApi != NULL ? pApi->nWorkerPID : 0;
}
