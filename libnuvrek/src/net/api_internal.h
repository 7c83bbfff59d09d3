/*
 * The API layer's plumbing, shared by its source files (api.cpp, api_session.cpp, api_server.cpp,
 * api_worker.cpp) and by the tests that drive one step of it alone. Applications include net/api.h.
 */
#ifndef NUVREK_API_INTERNAL_H
#define NUVREK_API_INTERNAL_H

#include "net/api.h"

/* Most bytes of queued frames handed to the socket in one write while no control frame waits. */
#define XAPI_TX_SLICE (64u * 1024u)

/* Internal to the layer (shared by its source files). */
xapi_session_t *XAPI_NewData(xapi_t *pApi, xapi_type_t eType);
void XAPI_FreeData(xapi_session_t **ppSession);
/* A session for a listening or connecting endpoint: needs a port unless on a Unix socket, reports a
 * missing one or a failed allocation through the error callback (XSTDINV, XSTDERR); else XSTDOK. */
XSTATUS XAPI_NewEndpointData(xapi_t *pApi, const xapi_endpoint_t *pEndpt, xapi_role_t eRole,
                             xapi_session_t **ppSession);
/* Raise one callback; the session may be null. The raw result (0 without callback). */
int XAPI_ServiceCb(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType);
int XAPI_StatusCb(xapi_t *pApi, xapi_session_t *pSession, xapi_type_t eStatType, uint8_t nStatus);
int XAPI_ErrorCb(xapi_t *pApi, xapi_session_t *pSession, xapi_type_t eStatType, uint8_t nStatus);
/* The follow-up rule on a callback result: XAPI_CB_USER while it is 2, then 3 → 1, negative → -1,
 * else 0. */
int XAPI_FollowUp(xapi_t *pApi, int nResult);
/* Raise and apply the follow-up rule. */
int XAPI_Callback(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType);
/* Registers the session's socket descriptor with the loop (interest and kind); 1 or -1. */
XSTATUS XAPI_RegisterSession(xapi_t *pApi, xapi_session_t *pSession, int nEvents, int nKind);
/* Removes a registered session after a refusing callback; XAPI_CB_CLOSED follows. */
void XAPI_DropSession(xapi_t *pApi, xapi_session_t *pSession);
/* The last step of every path that makes a session (add, listen, accept): the callback eCbType
 * may refuse it, or disconnect it while it runs, and either way it is dropped before this returns.
 * XSTDOK when it stays. */
XSTATUS XAPI_Announce(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType);

/* Session I/O: -1 close the session; 0 go on; 1 stop this session's input and end the pass. */
int XAPI_Read(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_Write(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_RequestUpgrade(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_ClientHandshake(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_HandleWS(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_HandleRaw(xapi_t *pApi, xapi_session_t *pSession);
/* True when pToken is one of the comma-separated items of pValue, ignoring case. */
xbool_t XAPI_HeaderHasTokenCI(const char *pValue, const char *pToken);
/* Base64 of SHA-1 over the key and the GUID into pOut (at least 29 bytes); length or 0. */
size_t XAPI_WSAcceptValue(const char *pKey, char *pOut, size_t nSize);

/* Server side of accepting and answering (api_server.cpp). */
/* The read-ready event of a listener: 0 to go on, 2 to end the pass, -1 to close the listener. */
int XAPI_Accept(xapi_t *pApi, xapi_session_t *pListener);
/* Server side of the upgrade, and HTTP and MDTP input: values as XAPI_Read. */
int XAPI_ServerHandshake(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_HandleHTTP(xapi_t *pApi, xapi_session_t *pSession);
int XAPI_HandleMDTP(xapi_t *pApi, xapi_session_t *pSession);
/* The MDTP packet status texts, for XAPI_GetStatus. */
const char *XAPI_GetMDTPStatusStr(uint8_t nStatus);
XSTATUS XAPI_DetectRealIP(xapi_session_t *pSession, xhttp_t *pRequest);
size_t XAPI_CopyTrimmedIP(char *pDst, size_t nSize, const char *pSrc);

typedef struct XAPIWorkerEvents {
    xevent_data_t **ppEvents;
    size_t nCount;
    size_t nSize;
} xapi_worker_events_t;

/* Points the session's pPacket at the message of the callback about to run, of the given kind;
 * null (and no kind) after it. */
static inline void XAPI_SetPacket(xapi_session_t *pSession, xapi_packet_t eKind, void *pPacket) {
    pSession->pPacket = pPacket;
    pSession->ePacket = pPacket != NULL ? eKind : XAPI_PACKET_NONE;
}

#endif /* NUVREK_API_INTERNAL_H */
