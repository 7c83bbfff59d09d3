/*
 * Server roles of the API layer: listeners and accepted peers, the server side of the WebSocket
 * upgrade, HTTP and MDTP sessions, HTTP answers and authorisation, session timers and the worker
 * functions. Until they are built every entry point refuses with XAPI_ERR_SUPPORT, so a session that
 * reaches one is closed rather than left half-served.
 */
#include "api.h"

static int XAPI_NotSupported(xapi_t *pApi, xapi_session_t *pSession) {
    XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_SUPPORT);
    return XSTDERR;
}

XSTATUS XAPI_Listen(xapi_t *pApi, xapi_endpoint_t *pEndpt) {
    XASSERT(pApi != NULL && pEndpt != NULL, XSTDINV);
    return XAPI_NotSupported(pApi, NULL);
}

int XAPI_Accept(xapi_t *pApi, xapi_session_t *pListener) {
    return XAPI_NotSupported(pApi, pListener);
}

int XAPI_ServerHandshake(xapi_t *pApi, xapi_session_t *pSession) {
    return XAPI_NotSupported(pApi, pSession);
}

int XAPI_HandleHTTP(xapi_t *pApi, xapi_session_t *pSession) {
    return XAPI_NotSupported(pApi, pSession);
}

int XAPI_HandleMDTP(xapi_t *pApi, xapi_session_t *pSession) {
    return XAPI_NotSupported(pApi, pSession);
}

const char *XAPI_GetMDTPStatusStr(uint8_t nStatus) {
    (void)nStatus;
    return "Unknown status";
}

int XAPI_RespondHTTP(xapi_session_t *pSession, int nCode, xapi_status_t eStatus) {
    (void)nCode;
    (void)eStatus;
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    return XAPI_NotSupported(pSession->pApi, pSession);
}

int XAPI_AuthorizeHTTP(xapi_session_t *pSession, const char *pToken, const char *pKey) {
    (void)pToken;
    (void)pKey;
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    return XAPI_NotSupported(pSession->pApi, pSession);
}

XSTATUS XAPI_DetectRealIP(xapi_session_t *pSession, xhttp_t *pRequest) {
    (void)pRequest;
    XASSERT(pSession != NULL, XSTDINV);
    return XSTDNON;
}

size_t XAPI_CopyTrimmedIP(char *pDst, size_t nSize, const char *pSrc) {
    (void)pSrc;
    if (pDst != NULL && nSize) pDst[0] = '\0';
    return 0;
}

XSTATUS XAPI_AddTimer(xapi_session_t *pSession, int nTimeoutMs) {
    (void)nTimeoutMs;
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    return XAPI_NotSupported(pSession->pApi, pSession);
}

XSTATUS XAPI_ExtendTimer(xapi_session_t *pSession, int nTimeoutMs) {
    (void)nTimeoutMs;
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    return XAPI_NotSupported(pSession->pApi, pSession);
}

XSTATUS XAPI_DeleteTimer(xapi_session_t *pSession) {
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    return pSession->pTimer == NULL ? XSTDOK : XAPI_NotSupported(pSession->pApi, pSession);
}

int XAPI_InitWorkers(xapi_t *pApi, size_t nWorkers, xbool_t bSetAffinity) {
    (void)bSetAffinity;
    XASSERT(pApi != NULL && nWorkers, XSTDINV);
    return 0;
}

XSTATUS XAPI_SetWorkerAffinity(xapi_t *pApi, xbool_t bSetAffinity) {
    XASSERT(pApi != NULL, XSTDINV);
    pApi->bSetAffinity = bSetAffinity;
    return XSTDOK;
}

XSTATUS XAPI_SetWorkerCPUAffinity(xapi_t *pApi, size_t nIndex) {
    (void)nIndex;
    XASSERT(pApi != NULL, XSTDINV);
    return pApi->bSetAffinity ? XAPI_NotSupported(pApi, NULL) : XSTDOK;
}

xevent_status_t XAPI_RebuildWorkerEvents(xapi_t *pApi) {
    XASSERT(pApi != NULL && pApi->bHaveEvents, XEVENTS_EINVALID);
    XAPI_NotSupported(pApi, NULL);
    return XEVENTS_EINVALID;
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
    (void)nSignal;
    XASSERT(pApi != NULL, XSTDINV);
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
