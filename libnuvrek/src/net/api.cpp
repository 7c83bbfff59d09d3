/*
 * Connects sessions to an event loop and reports what happens to them through one user callback. A
 * session is allocated, given a socket, registered and announced; from then on XAPI_EventCallback
 * turns poll events into accepts, reads, writes and timeouts, and the clear event of its entry
 * frees it. XAPI_FollowUp reduces callback results to 0 to go on, 1 to hold and -1 to close or
 * stop. The nBusy count delays a disconnect requested while a handler still uses the session.
 * XAPI_Init comes first, and XAPI_Service needs the event loop that the first registration
 * creates.
 */
#include "net/api_internal.h"

#include "data/str.h"
#include "xver.h"

static void XAPI_FillCtx(xapi_ctx_t *pCtx, xapi_t *pApi, xapi_cb_type_t eCbType, xapi_type_t eStatType,
                         uint8_t nStatus) {
    pCtx->eCbType = eCbType;
    pCtx->eStatType = eStatType;
    pCtx->nStatus = nStatus;
    pCtx->nWorkerIndex = pApi->nWorkerIndex;
    pCtx->nCoreIndex = pApi->nCoreIndex;
    pCtx->pApi = pApi;
}

// Returns the callback's raw result, or 0 when there is no callback. nBusy is a count rather than
// a flag because calls nest: an error raised during a read event runs inside a handler that has
// already counted itself.
static int XAPI_Raise(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType, xapi_type_t eStatType,
                      uint8_t nStatus) {
    if (pApi == NULL || pApi->callback == NULL) return 0;
    // The context lives on this stack frame, so a callback must not keep the pointer after it
    // returns.
    xapi_ctx_t ctx;
    XAPI_FillCtx(&ctx, pApi, eCbType, eStatType, nStatus);
    if (pSession == NULL) return pApi->callback(&ctx, NULL);

    /* While the callback runs, a disconnect of this very session is only noted (see XAPI_Disconnect). */
    pSession->nBusy++;
    int nResult = pApi->callback(&ctx, pSession);
    pSession->nBusy--;
    return nResult;
}

int XAPI_ServiceCb(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType) {
    return XAPI_Raise(pApi, pSession, eCbType, XAPI_SELF, 0);
}

int XAPI_StatusCb(xapi_t *pApi, xapi_session_t *pSession, xapi_type_t eStatType, uint8_t nStatus) {
    return XAPI_Raise(pApi, pSession, XAPI_CB_STATUS, eStatType, nStatus);
}

// The callers in this file ignore the result of error and status callbacks, so a callback that
// wants the session closed has to call XAPI_Disconnect.
int XAPI_ErrorCb(xapi_t *pApi, xapi_session_t *pSession, xapi_type_t eStatType, uint8_t nStatus) {
    return XAPI_Raise(pApi, pSession, XAPI_CB_ERROR, eStatType, nStatus);
}

// For XAPI_RESULT_AGAIN it raises XAPI_CB_USER without a session until another result comes back.
// A read that answers AGAIN, followed by user callbacks that answer AGAIN and 0, makes two user
// calls and returns 0. A callback that keeps answering AGAIN keeps this loop running.
int XAPI_FollowUp(xapi_t *pApi, int nResult) {
    while (nResult == XAPI_RESULT_AGAIN) {
        if (pApi == NULL || pApi->callback == NULL) {
            nResult = 0;
            break;
        }
        nResult = XAPI_ServiceCb(pApi, NULL, XAPI_CB_USER);
    }
    if (nResult == XAPI_RESULT_HOLD) return 1;
    if (nResult < 0) return -1;
    return 0;
}

int XAPI_Callback(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType) {
    int nValue = XAPI_FollowUp(pApi, XAPI_ServiceCb(pApi, pSession, eCbType));
    // A disconnect requested during the callback outweighs its result, so even a 0 turns into -1.
    // The session can still be read here because the disconnect was only noted.
    if (pSession != NULL && pSession->bClosePending) return -1;
    return nValue;
}

/* The session asked to be closed from inside its own callback: close it now that no handler runs. */
static int XAPI_Settle(xapi_session_t *pSession, int nValue) {
    if (pSession != NULL && pSession->bClosePending) return -1;
    return nValue;
}

xapi_session_t *XAPI_NewData(xapi_t *pApi, xapi_type_t eType) {
    XASSERT(pApi != NULL, NULL);
    xapi_session_t *pSession = (xapi_session_t *)calloc(1, sizeof(xapi_session_t));
    XASSERT(pSession != NULL, NULL);

    xstrncpyf(pSession->sUserAgent, sizeof(pSession->sUserAgent), "nuvrek/%s", Nuvrek_VersionShort());
    XSock_Init(&pSession->sock, XSOCK_UNDEFINED, XSOCK_INVALID);
    pSession->sock.nFD = XSOCK_INVALID;
    XByteBuffer_Init(&pSession->rxBuffer, 0, 0);
    XByteBuffer_Init(&pSession->txBuffer, 0, 0);
    XByteBuffer_Init(&pSession->wsBuffer, 0, 0);
    XByteBuffer_Init(&pSession->ctrlBuffer, 0, 0);
    pSession->bAlloc = XTRUE;
    // Until a real role is set, a clear event frees the session without raising XAPI_CB_CLOSED, so
    // the user never hears of the end of a session that was not set up.
    pSession->eRole = XAPI_INACTIVE;
    pSession->eType = eType;
    pSession->eWSFragType = XWS_INVALID;
    pSession->pApi = pApi;
    // Counts before assigning, so the first session gets 1 and a fresh counter never hands out 0.
    pSession->nID = ++pApi->nSessionCounter;
    return pSession;
}

// On success the new session belongs to the caller, who must free it until it is registered. On
// failure ppSession is left as it was and the error is raised without a session. Port 0 is
// accepted for Unix sockets alone.
XSTATUS XAPI_NewEndpointData(xapi_t *pApi, const xapi_endpoint_t *pEndpt, xapi_role_t eRole,
                             xapi_session_t **ppSession) {
    if (!pEndpt->nPort && !pEndpt->bUnix) {
        XAPI_ErrorCb(pApi, NULL, XAPI_SELF, XAPI_INVALID_ARGS);
        return XSTDINV;
    }

    xapi_session_t *pSession = XAPI_NewData(pApi, pEndpt->eType);
    if (pSession == NULL) {
        XAPI_ErrorCb(pApi, NULL, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }

    xstrncpy(pSession->sAddr, sizeof(pSession->sAddr), pEndpt->pAddr);
    xstrncpy(pSession->sUri, sizeof(pSession->sUri), xstrused(pEndpt->pUri) ? pEndpt->pUri : "/");
    pSession->pSessionData = pEndpt->pSessionData;
    pSession->nCustomKind = pEndpt->nCustomKind;
    pSession->eRole = eRole;
    pSession->nPort = pEndpt->nPort;
    *ppSession = pSession;
    return XSTDOK;
}

void XAPI_FreeData(xapi_session_t **ppSession) {
    if (ppSession == NULL || *ppSession == NULL) return;
    xapi_session_t *pSession = *ppSession;

    // Deleting the timer raises its clear event, whose handler still reports on this session and
    // writes to it, so this has to happen before the buffers and the record go.
    if (pSession->pTimer != NULL && pSession->pApi != NULL && pSession->pApi->bHaveEvents)
        XEvents_Delete(&pSession->pApi->events, pSession->pTimer);
    pSession->pTimer = NULL;

    XSock_Close(&pSession->sock);
    XByteBuffer_Clear(&pSession->rxBuffer);
    XByteBuffer_Clear(&pSession->txBuffer);
    XByteBuffer_Clear(&pSession->wsBuffer);
    XByteBuffer_Clear(&pSession->ctrlBuffer);
    // The session's own event entry is not removed here: either it was never registered, or the
    // clear event has already detached it. Freeing a session that is still registered would leave
    // the entry pointing at released memory.
    free(pSession);
    *ppSession = NULL;
}

XSTATUS XAPI_Init(xapi_t *pApi, xapi_cb_t callback, void *pUserCtx) {
    XASSERT(pApi != NULL, XSTDINV);
    // Wipes the record without releasing anything, so an object in use must go through
    // XAPI_Destroy first. A null callback is allowed; events then count as answered with 0.
    memset(pApi, 0, sizeof(*pApi));
    pApi->callback = callback;
    pApi->pUserCtx = pUserCtx;
    pApi->nRxSize = XAPI_RX_MAX;
    pApi->nTxCap = XAPI_TX_CAP;
    pApi->pWorkerPIDs = NULL;
    pApi->nWorkerPID = 0;
    pApi->nSessionCounter = 0;
    pApi->nWorkerCount = 0;
    pApi->nWorkerIndex = -1;
    pApi->nCoreIndex = -1;
    pApi->bAllowMissingKey = XFALSE;
    pApi->bHaveEvents = XFALSE;
    pApi->bUseHashMap = XTRUE;
    pApi->bSetAffinity = XFALSE;
    pApi->bIsWorker = XFALSE;
    return XSTDOK;
}

XSTATUS XAPI_SetRxSize(xapi_t *pApi, size_t nSize) {
    XASSERT(pApi != NULL, XSTDINV);
    pApi->nRxSize = nSize ? nSize : XAPI_RX_MAX;
    return XSTDOK;
}

XSTATUS XAPI_SetTxCap(xapi_t *pApi, size_t nSize) {
    XASSERT(pApi != NULL, XSTDINV);
    // The cap is a mark that XAPI_IsTxFull compares against. The functions here that queue data do
    // not refuse bytes beyond it, so producers have to ask. Size 0 restores the default.
    pApi->nTxCap = nSize ? nSize : XAPI_TX_CAP;
    return XSTDOK;
}

void XAPI_Destroy(xapi_t *pApi) {
    if (pApi == NULL) return;
    free(pApi->pWorkerPIDs);
    pApi->pWorkerPIDs = NULL;
    pApi->nWorkerPID = 0;
    pApi->nWorkerCount = 0;
    pApi->nWorkerIndex = -1;
    pApi->nCoreIndex = -1;
    pApi->bIsWorker = XFALSE;

    if (pApi->bHaveEvents) {
        XEvents_Destroy(&pApi->events);
        // Cleared after the destroy call, so that sessions freed by clear events raised within it
        // can still delete their timers, which XAPI_FreeData does only while this flag is set.
        pApi->bHaveEvents = XFALSE;
    }
}

// Creates the loop at first need. The loop and the sessions keep pointers to pApi, so the object
// must stay at its address from then on, and bUseHashMap has an effect only before the first
// creation. The flag is set on success alone, so a failed creation is tried again by the next
// call.
xevents_t *XAPI_GetOrCreateEvents(xapi_t *pApi) {
    XASSERT(pApi != NULL, NULL);
    if (pApi->bHaveEvents) return &pApi->events;

    xevent_status_t eStatus = XEvents_Create(&pApi->events, 0, pApi, XAPI_EventCallback, pApi->bUseHashMap);
    if (eStatus != XEVENTS_SUCCESS) {
        XAPI_ErrorCb(pApi, NULL, XAPI_EVENT, (uint8_t)eStatus);
        return NULL;
    }
    pApi->bHaveEvents = XTRUE;
    return &pApi->events;
}

size_t XAPI_GetEventCount(xapi_t *pApi) {
    if (pApi == NULL || !pApi->bHaveEvents) return 0;
    return pApi->events.nEventCount;
}

void XAPI_InitEndpoint(xapi_endpoint_t *pEndpt) {
    XASSERT_VOID(pEndpt != NULL);
    memset(pEndpt, 0, sizeof(*pEndpt));
    pEndpt->eType = XAPI_NONE;
    pEndpt->eRole = XAPI_INACTIVE;
    XSock_InitCert(&pEndpt->certs);
    pEndpt->bExclusive = XTRUE;
    // Zero is a valid descriptor, so the cleared record needs this mark for XAPI_AddEvent to
    // notice that none was given.
    pEndpt->nFD = XSOCK_INVALID;
    pEndpt->nCustomKind = 0;
}

// Success passes the session to its event entry, whose clear event frees it later. After a failure
// it is still the caller's to free; pEvData is then null, so a disconnect from the error callback
// does nothing.
XSTATUS XAPI_RegisterSession(xapi_t *pApi, xapi_session_t *pSession, int nEvents, int nKind) {
    xevents_t *pEvents = XAPI_GetOrCreateEvents(pApi);
    if (pEvents == NULL) return XSTDERR;

    xevent_data_t *pData = XEvents_RegisterEvent(pEvents, pSession, pSession->sock.nFD, nEvents, nKind);
    if (pData == NULL) {
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_REGISTER);
        return XSTDERR;
    }
    pSession->pEvData = pData;
    // Mirrors the mask in the poll entry; XAPI_EnableEvent and XAPI_DisableEvent work out their
    // changes from this copy.
    pSession->nEvents = nEvents;
    return XSTDOK;
}

void XAPI_DropSession(xapi_t *pApi, xapi_session_t *pSession) {
    if (pApi == NULL || pSession == NULL) return;
    if (pSession->pEvData != NULL && pApi->bHaveEvents) {
        /* The clear event raises XAPI_CB_CLOSED and frees the session. */
        XEvents_Delete(&pApi->events, pSession->pEvData);
        return;
    }
    XAPI_FreeData(&pSession);
}

// Gives the callback its chance to refuse a new session, by a negative result or by disconnecting
// it. On XSTDERR the session has already been dropped and the caller must not touch it again.
XSTATUS XAPI_Announce(xapi_t *pApi, xapi_session_t *pSession, xapi_cb_type_t eCbType) {
    int nResult = XAPI_ServiceCb(pApi, pSession, eCbType);
    if (nResult < 0 || pSession->bClosePending) {
        XAPI_DropSession(pApi, pSession);
        return XSTDERR;
    }
    return XSTDOK;
}

XSTATUS XAPI_AddEvent(xapi_t *pApi, xapi_endpoint_t *pEndpt) {
    XASSERT(pApi != NULL && pEndpt != NULL && pEndpt->nFD != XSOCK_INVALID && pEndpt->eType != XAPI_SELF,
            XSTDINV);

    xapi_session_t *pSession = XAPI_NewData(pApi, pEndpt->eType);
    if (pSession == NULL) {
        XAPI_ErrorCb(pApi, NULL, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }

    xstrncpy(pSession->sUri, sizeof(pSession->sUri), xstrused(pEndpt->pUri) ? pEndpt->pUri : "/");
    pSession->pSessionData = pEndpt->pSessionData;
    pSession->nCustomKind = pEndpt->nCustomKind;
    pSession->nPort = pEndpt->nPort;
    pSession->eRole = pEndpt->eRole;

    uint32_t nFlags = XSOCK_NB | XSOCK_EVENT | (pEndpt->bUnix ? XSOCK_UNIX : XSOCK_TCP);
    if (pEndpt->bTLS) nFlags |= XSOCK_SSL;
    XSock_Init(&pSession->sock, nFlags, pEndpt->nFD);
    // From here the descriptor goes with the session: XAPI_FreeData hands it to XSock_Close, also
    // when the registration fails or the callback refuses. On the earlier failures above it stays
    // with the caller.
    pSession->sock.nFD = pEndpt->nFD;

    int nEvents = pEndpt->nEvents ? (int)pEndpt->nEvents : XAPI_EVENT_IO;
    if (XAPI_RegisterSession(pApi, pSession, nEvents, pEndpt->eRole) < 0) {
        XAPI_FreeData(&pSession);
        return XSTDERR;
    }
    return XAPI_Announce(pApi, pSession, XAPI_CB_REGISTERED);
}

XSTATUS XAPI_AddPeer(xapi_t *pApi, xapi_endpoint_t *pEndpt) {
    XASSERT(pApi != NULL && pEndpt != NULL, XSTDINV);
    // Writes the role into the caller's endpoint, where it remains after the call.
    pEndpt->eRole = XAPI_PEER;
    return XAPI_AddEvent(pApi, pEndpt);
}

XSTATUS XAPI_Connect(xapi_t *pApi, xapi_endpoint_t *pEndpt) {
    XASSERT(pApi != NULL && pEndpt != NULL && pEndpt->eType != XAPI_SELF && xstrused(pEndpt->pAddr), XSTDINV);
    xapi_session_t *pSession = NULL;
    XSTATUS nStatus = XAPI_NewEndpointData(pApi, pEndpt, XAPI_CLIENT, &pSession);
    if (nStatus != XSTDOK) return nStatus;

    uint32_t nFlags = XSOCK_CLIENT | XSOCK_NB | (pEndpt->bUnix ? XSOCK_UNIX : XSOCK_TCP);
    if (pEndpt->bTLS) nFlags |= XSOCK_SSL;
    // Each later step runs only while the descriptor is valid, so the first failure falls through
    // to the one check below with its status still in the socket.
    XSOCKET nFD = XSock_CreateAdv(&pSession->sock, nFlags, 0, pEndpt->pAddr, pEndpt->nPort, pEndpt->pAddr);
    /* A keystroke or a pong is one small write that must not wait for the peer's acknowledgement. */
    if (nFD != XSOCK_INVALID && !pEndpt->bUnix) nFD = XSock_NoDelay(&pSession->sock, XTRUE);
    if (nFD != XSOCK_INVALID && pEndpt->bTLS) nFD = XSock_SetSSLCert(&pSession->sock, &pEndpt->certs);

    if (nFD == XSOCK_INVALID) {
        // The status is read from the session's socket, so the error has to be raised before the
        // session is freed.
        XAPI_ErrorCb(pApi, pSession, XAPI_SOCK, (uint8_t)pSession->sock.eStatus);
        XAPI_FreeData(&pSession);
        return XSTDERR;
    }

    int nEvents = pEndpt->nEvents ? (int)pEndpt->nEvents : XAPI_EVENT_IO;
    if (XAPI_RegisterSession(pApi, pSession, nEvents, XAPI_CLIENT) < 0) {
        XAPI_FreeData(&pSession);
        return XSTDERR;
    }
    // Raised right after the registration, before any poll event of this session has been handled.
    return XAPI_Announce(pApi, pSession, XAPI_CB_CONNECTED);
}

// An endpoint fresh from XAPI_InitEndpoint has the inactive role and gets XSTDERR here, so the
// caller must choose a role first.
XSTATUS XAPI_AddEndpoint(xapi_t *pApi, xapi_endpoint_t *pEndpt) {
    XASSERT(pApi != NULL && pEndpt != NULL, XSTDINV);
    switch (pEndpt->eRole) {
        case XAPI_CUSTOM:
        case XAPI_PEER:
            return XAPI_AddEvent(pApi, pEndpt);
        case XAPI_SERVER:
            return XAPI_Listen(pApi, pEndpt);
        case XAPI_CLIENT:
            return XAPI_Connect(pApi, pEndpt);
        default:
            break;
    }
    return XSTDERR;
}

XSTATUS XAPI_SetEvents(xapi_session_t *pSession, int nEvents) {
    XASSERT(pSession != NULL && pSession->pApi != NULL && pSession->pEvData != NULL, XSTDINV);
    xapi_t *pApi = pSession->pApi;
    XASSERT(pApi->bHaveEvents, XSTDERR);

    xevent_status_t eStatus = XEvents_Modify(&pApi->events, pSession->pEvData, nEvents);
    if (eStatus != XEVENTS_SUCCESS) {
        XAPI_ErrorCb(pApi, pSession, XAPI_EVENT, (uint8_t)eStatus);
        return XSTDERR;
    }
    // Stored only after the loop has accepted the mask, so a failed change leaves the copy
    // matching what is being polled.
    pSession->nEvents = nEvents;
    return XSTDOK;
}

XSTATUS XAPI_EnableEvent(xapi_session_t *pSession, int nEvents) {
    XASSERT(pSession != NULL, XSTDINV);
    // Skips the call into the loop when all wanted bits are set. With mask 01 held and 11 wanted,
    // the test yields 01, so the mask is changed to 11.
    if ((pSession->nEvents & nEvents) == nEvents) return XSTDOK;
    return XAPI_SetEvents(pSession, pSession->nEvents | nEvents);
}

XSTATUS XAPI_DisableEvent(xapi_session_t *pSession, int nEvents) {
    XASSERT(pSession != NULL, XSTDINV);
    if ((pSession->nEvents & nEvents) != nEvents) return XSTDOK;
    return XAPI_SetEvents(pSession, pSession->nEvents & ~nEvents);
}

XSTATUS XAPI_Disconnect(xapi_session_t *pSession) {
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    xapi_t *pApi = pSession->pApi;
    // Also covers a call from within XAPI_CB_CLOSED: the clear event has detached the entry by
    // then, so the session is not deleted a second time.
    if (pSession->pEvData == NULL || !pApi->bHaveEvents) return XSTDOK;

    /* Freeing the session under a handler that is still using it would leave that handler with a
     * dangling pointer: the handler closes it as soon as it returns. */
    if (pSession->nBusy > 0) {
        pSession->bClosePending = XTRUE;
        // Makes XAPI_CheckIO turn away later read and write events, should the session get one
        // before it is closed.
        pSession->bCancel = XTRUE;
        return XSTDOK;
    }

    // The clear event raised by this frees the session, so the caller's pointer is dead after a
    // success.
    xevent_status_t eStatus = XEvents_Delete(&pApi->events, pSession->pEvData);
    return eStatus == XEVENTS_SUCCESS ? XSTDOK : XSTDERR;
}

xbyte_buffer_t *XAPI_GetTxBuff(xapi_session_t *pSession) {
    XASSERT(pSession != NULL, NULL);
    return &pSession->txBuffer;
}

xbyte_buffer_t *XAPI_GetRxBuff(xapi_session_t *pSession) {
    XASSERT(pSession != NULL, NULL);
    return &pSession->rxBuffer;
}

// pPacket carries no type of its own; ePacket says what it points to. The getters below go through
// this check, so asking for the wrong kind gives null instead of a pointer cast to a wrong type.
static void *XAPI_PacketOf(const xapi_session_t *pSession, xapi_packet_t eKind) {
    return pSession != NULL && pSession->ePacket == eKind ? pSession->pPacket : NULL;
}

xhttp_t *XAPI_GetHttp(const xapi_session_t *pSession) {
    return (xhttp_t *)XAPI_PacketOf(pSession, XAPI_PACKET_HTTP);
}

xws_frame_t *XAPI_GetFrame(const xapi_session_t *pSession) {
    return (xws_frame_t *)XAPI_PacketOf(pSession, XAPI_PACKET_FRAME);
}

struct XPacket *XAPI_GetMdtp(const xapi_session_t *pSession) {
    return (struct XPacket *)XAPI_PacketOf(pSession, XAPI_PACKET_MDTP);
}

xbyte_buffer_t *XAPI_GetBytes(const xapi_session_t *pSession) {
    return (xbyte_buffer_t *)XAPI_PacketOf(pSession, XAPI_PACKET_BYTES);
}

/* An upgraded WebSocket session whose transmit buffer is empty holds frames only from here on. */
static void XAPI_NoteFramed(xapi_session_t *pSession) {
    if (!pSession->bTxFramed && pSession->eType == XAPI_WS && pSession->bHandshakeDone &&
        !pSession->txBuffer.nUsed)
        pSession->bTxFramed = XTRUE;
}

// Queues bytes but does not switch on the write event, unlike XAPI_PutControl; the caller has to
// do that when it is off. An empty buffer gives XSTDNON and queues nothing.
XSTATUS XAPI_PutTxBuff(xapi_session_t *pSession, xbyte_buffer_t *pBuffer) {
    XASSERT(pSession != NULL && pBuffer != NULL, XSTDINV);
    if (pBuffer->pData == NULL || !pBuffer->nUsed) return XSTDNON;
    // Has to run before the append, because the switch to frames is recognised by an empty
    // transmit buffer.
    XAPI_NoteFramed(pSession);

    /* Bytes queued earlier do not make a failed append a success: the new bytes would be lost. */
    if (XByteBuffer_Add(&pSession->txBuffer, pBuffer->pData, pBuffer->nUsed) <= 0 ||
        pSession->txBuffer.nStatus < 0) {
        XAPI_ErrorCb(pSession->pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }
    return XSTDOK;
}

XSTATUS XAPI_PutFrame(xapi_session_t *pSession, const uint8_t *pPayload, size_t nLength,
                      xws_frame_type_t eType) {
    XASSERT(pSession != NULL && (pPayload != NULL || !nLength), XSTDINV);
    XASSERT(eType != XWS_INVALID, XSTDINV);
    XAPI_NoteFramed(pSession);

    /* Only a client masks (RFC 6455 5.3); the key is fresh for every frame. */
    uint32_t nKey = 0;
    // Key 0 means unmasked, which is what the other roles pass on. A client that gets 0 from the
    // generator therefore has no usable key and must fail rather than send a bare frame.
    if (pSession->eRole == XAPI_CLIENT && (nKey = XWS_GenerateMaskKey()) == 0) {
        XAPI_ErrorCb(pSession->pApi, pSession, XAPI_SELF, XAPI_ERR_CRYPT);
        return XSTDERR;
    }
    if (XWS_PutFrame(&pSession->txBuffer, pPayload, nLength, XWS_OpCode(eType), XTRUE, nKey) != XSTDOK) {
        XAPI_ErrorCb(pSession->pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }
    return XSTDOK;
}

XSTATUS XAPI_PutControl(xapi_session_t *pSession, const uint8_t *pFrame, size_t nSize) {
    XASSERT(pSession != NULL, XSTDINV);
    if (pFrame == NULL || !nSize) return XSTDNON;

    XAPI_NoteFramed(pSession);
    // Before the framed state the transmit buffer may still hold handshake bytes, so a control
    // frame lines up behind them. Afterwards it goes to a queue of its own, apart from the data
    // frames.
    xbyte_buffer_t *pQueue = pSession->bTxFramed ? &pSession->ctrlBuffer : &pSession->txBuffer;
    // Filling the control queue exactly to XAPI_CTRL_MAX is allowed. Going over is refused with
    // XSTDERR and, unlike a failed append, without an error callback.
    if (pSession->ctrlBuffer.nUsed + nSize > XAPI_CTRL_MAX) return XSTDERR;

    if (XByteBuffer_Add(pQueue, pFrame, nSize) <= 0 || pQueue->nStatus < 0) {
        XAPI_ErrorCb(pSession->pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }
    return XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE);
}

size_t XAPI_GetTxQueued(xapi_session_t *pSession) {
    if (pSession == NULL) return 0;
    return pSession->txBuffer.nUsed + pSession->ctrlBuffer.nUsed;
}

xbool_t XAPI_IsTxFull(xapi_session_t *pSession) {
    if (pSession == NULL || pSession->pApi == NULL) return XFALSE;
    // Counts both queues, and reaching the cap is already full: with a cap of 1000, 900 data bytes
    // and 100 control bytes give true.
    return XAPI_GetTxQueued(pSession) >= pSession->pApi->nTxCap;
}

const char *XAPI_GetStatusStr(xapi_status_t eStatus) {
    switch (eStatus) {
        case XAPI_MISSING_TOKEN:
            return "Missing auth basic header";
        case XAPI_MISSING_KEY:
            return "Missing X-API-KEY header";
        case XAPI_INVALID_KEY:
            return "Invalid X-API-KEY header";
        case XAPI_INVALID_ARGS:
            return "Function called with invalid arguments";
        case XAPI_INVALID_ROLE:
            return "Invalid or unsupported API role";
        case XAPI_INVALID_TOKEN:
            return "Invalid auth basic header";
        case XAPI_INVALID_PATH:
            return "Unix socket file path is too long than supported";
        case XAPI_ERR_AUTH:
            return "Authorization failure";
        case XAPI_ERR_ALLOC:
            return "Memory allocation failure";
        case XAPI_ERR_ASSEMBLE:
            return "Failed to initialize response";
        case XAPI_ERR_CRYPT:
            return "Failed to crypt WS Sec-Key";
        case XAPI_ERR_REGISTER:
            return "Failed to register event";
        case XAPI_ERR_RESOLVE:
            return "Failed to resolve address";
        case XAPI_ERR_SUPPORT:
            return "Unsupported API feature or runtime configuration";
        case XAPI_ERR_FORK:
            return "Failed to fork worker process";
        case XAPI_ERR_CHMOD:
            return "Failed to chmod socket file";
        case XAPI_ERR_CHOWN:
            return "Failed to chown socket file";
        case XAPI_ERR_CRTDIR:
            return "Failed to create directory for socket file";
        case XAPI_TIMER_DESTROY:
            return "Timer event destroyed";
        case XAPI_DESTROY:
            return "Service destroyed";
        case XAPI_HUNGED:
            return "Connection hunged";
        case XAPI_CLOSED:
            return "Closed remote connection";
        default:
            break;
    }
    return "Unknown status";
}

const char *XAPI_GetTypeStr(xapi_type_t eType) {
    switch (eType) {
        case XAPI_SELF:
            return "API";
        case XAPI_EVENT:
            return "Event";
        case XAPI_HTTP:
            return "HTTP";
        case XAPI_MDTP:
            return "MDTP";
        case XAPI_SOCK:
            return "Socket";
        case XAPI_WS:
            return "WebSocket";
        default:
            break;
    }
    return "Unknown";
}

// The status is a bare number whose meaning depends on the layer that raised it, so eStatType
// selects the table to read it from. A null context yields a text too, not a null pointer.
const char *XAPI_GetStatus(xapi_ctx_t *pCtx) {
    XASSERT(pCtx != NULL, "Invalid API context");
    switch (pCtx->eStatType) {
        case XAPI_SELF:
            return XAPI_GetStatusStr((xapi_status_t)pCtx->nStatus);
        case XAPI_EVENT:
            return XEvents_GetStatusStr((xevent_status_t)pCtx->nStatus);
        case XAPI_HTTP:
            return XHTTP_GetStatusStr((xhttp_status_t)pCtx->nStatus);
        case XAPI_MDTP:
            return XAPI_GetMDTPStatusStr(pCtx->nStatus);
        case XAPI_SOCK:
            return XSock_GetStatusStr((xsock_status_t)pCtx->nStatus);
        case XAPI_WS:
            return XWebSock_GetStatusStr((xws_status_t)pCtx->nStatus);
        default:
            break;
    }
    return "Unknown status";
}

xbool_t XAPI_IsDestroyEvent(xapi_ctx_t *pCtx) {
    return pCtx != NULL && pCtx->eStatType == XAPI_SELF && pCtx->nStatus == XAPI_DESTROY;
}

xbool_t XAPI_IsSupportedRole(xapi_role_t eRole) {
    // Relies on the order of the enumeration: a new role has to be placed between these two, or
    // its events are refused and its sessions end without XAPI_CB_CLOSED.
    return eRole >= XAPI_CUSTOM && eRole <= XAPI_PEER;
}

/* Checks before a read or write event; 0 to go on, -1 to close. */
static int XAPI_CheckIO(xapi_t *pApi, xevent_data_t *pData, xapi_session_t *pSession) {
    if (pData == NULL || pSession == NULL || pApi == NULL) {
        XSTD_ASSERT_LINE();
        return -1;
    }
    if (pSession->bCancel) return -1;
    if (!XAPI_IsSupportedRole(pSession->eRole)) {
        // Set before the error is raised, so another event for this session stops at the check
        // above and does not report the same role again.
        pSession->bCancel = XTRUE;
        if (pSession->eRole != XAPI_INACTIVE) XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_INVALID_ROLE);
        return -1;
    }
    return 0;
}

/* Write step of client and peer sessions. */
static int XAPI_WriteStep(xapi_t *pApi, xapi_session_t *pSession) {
    // Queued bytes go out before the callback is asked for more, so XAPI_CB_WRITE is raised only
    // with both queues empty.
    if (XAPI_GetTxQueued(pSession)) return XAPI_Write(pApi, pSession);

    int nValue = XAPI_Callback(pApi, pSession, XAPI_CB_WRITE);
    // A hold or a close returns before the write, so bytes the callback has just queued stay there
    // and write polling is left on.
    if (nValue != 0) return nValue;
    if (XAPI_GetTxQueued(pSession)) return XAPI_Write(pApi, pSession);

    // Nothing is left to send, so write polling stops until someone enables it again, as
    // XAPI_PutControl does.
    if (XAPI_DisableEvent(pSession, XAPI_EVENT_WRITE) < 0) {
        XSTD_ASSERT_LINE();
        return -1;
    }
    return 0;
}

static int XAPI_ReadEvent(xapi_t *pApi, xapi_session_t *pSession) {
    // A write was waiting for the socket to become readable. The poll mask goes back to nEvents
    // and the flag is cleared before the write is resumed, so a flag set again during that write
    // survives.
    if (pSession->bWriteOnRead) {
        if (XAPI_SetEvents(pSession, pSession->nEvents) < 0) {
            XSTD_ASSERT_LINE();
            return -1;
        }
        pSession->bWriteOnRead = XFALSE;
        int nValue = XAPI_Write(pApi, pSession);
        // A hold or a close from the resumed write ends the event here; with 0 the same event goes
        // on to the normal read.
        if (nValue != 0) return nValue;
    }

    switch (pSession->eRole) {
        case XAPI_CUSTOM:
            return XAPI_Callback(pApi, pSession, XAPI_CB_READ);
        case XAPI_SERVER:
            return XAPI_Accept(pApi, pSession);
        default:
            break;
    }
    return XAPI_Read(pApi, pSession);
}

static int XAPI_WriteEvent(xapi_t *pApi, xapi_session_t *pSession) {
    if (pSession->bReadOnWrite) {
        if (XAPI_SetEvents(pSession, pSession->nEvents) < 0) {
            XSTD_ASSERT_LINE();
            return -1;
        }
        pSession->bReadOnWrite = XFALSE;
        int nValue = XAPI_Read(pApi, pSession);
        if (nValue != 0) return nValue;
    }

    if (pSession->eRole == XAPI_CUSTOM) return XAPI_Callback(pApi, pSession, XAPI_CB_WRITE);
    // A listening socket has nothing to send, so its write events are ignored.
    if (pSession->eRole == XAPI_SERVER) return 0;

    // A WebSocket client sends its upgrade request from its first write event, so that event has
    // to be polled for. Once either handshake flag is set, later write events take the normal path
    // below.
    if (pSession->eType == XAPI_WS && pSession->eRole == XAPI_CLIENT && !pSession->bHandshakeStart &&
        !pSession->bHandshakeDone) {
        int nValue = XAPI_RequestUpgrade(pApi, pSession);
        if (nValue != 0) return nValue;
        // The upgrade step must have queued its request; without bytes there would be nothing for
        // the peer to answer, so the session is closed.
        if (!pSession->txBuffer.nUsed) {
            XSTD_ASSERT_LINE();
            return -1;
        }
        return XAPI_Write(pApi, pSession);
    }
    return XAPI_WriteStep(pApi, pSession);
}

/* A hang-up may come with bytes the peer sent before it went: hand them over before closing. */
static void XAPI_DrainOnHangup(xapi_t *pApi, xevent_data_t *pData, xapi_session_t *pSession) {
    if (!(pData->nEvents & XPOLL_IN) || pSession->bCancel) return;
    if (pSession->eRole == XAPI_CUSTOM) {
        // The library does not read for custom sessions, so the callback gets one chance to fetch
        // the bytes itself. The result does not matter, as the session is closed anyway.
        XAPI_Callback(pApi, pSession, XAPI_CB_READ);
        return;
    }
    if (pSession->eRole != XAPI_CLIENT && pSession->eRole != XAPI_PEER) return;
    // Stops after 1024 reads, so a peer with endless data cannot hold up the loop. The socket and
    // the close request are tested in every round because a read may change both.
    for (int i = 0; i < 1024 && XSock_IsOpen(&pSession->sock) && !pSession->bClosePending; i++)
        if (XAPI_Read(pApi, pSession) != 0) break;
}

static int XAPI_TimerEvent(xapi_t *pApi, xevent_data_t *pTimer) {
    xapi_session_t *pSession = (xapi_session_t *)pTimer->pContext;
    if (pSession == NULL) return 0;
    /* Without a callback the timer stays, unarmed, as for a result of 1. */
    if (pApi->callback == NULL) return 0;

    int nResult = XAPI_ServiceCb(pApi, pSession, XAPI_CB_TIMEOUT);
    // A result of 1 keeps the timer entry. A negative result closes the session, and other results
    // end in deleting the timer below.
    if (nResult == 1 && !pSession->bClosePending) return 0;
    if (nResult == XAPI_RESULT_AGAIN) nResult = XAPI_FollowUp(pApi, nResult);

    if (nResult < 0 || pSession->bClosePending) {
        pSession->bClosePending = XFALSE;
        // The timer event does not count itself in nBusy, so the disconnect can act at once
        // instead of being noted again. The session may be gone afterwards, hence the return
        // without another look at it.
        XAPI_Disconnect(pSession);
        return 0;
    }
    // The callback may have deleted the timer itself; its clear event then set this pointer to
    // null.
    if (pSession->pTimer != NULL) XEvents_Delete(&pApi->events, pSession->pTimer);
    return 0;
}

static int XAPI_ClearEvent(xapi_t *pApi, xevent_data_t *pData) {
    xapi_session_t *pSession = (xapi_session_t *)pData->pContext;
    // Detached first, so that another event for this entry finds no session to work on.
    pData->pContext = NULL;
    pData->nFD = XSOCK_INVALID;
    if (pSession == NULL) return 0;

    // The end of a timer leaves the session alive and only unhooks its pointer. The remaining
    // lines are for the session's own entry and end in freeing it.
    if (pData->nType == XEVENT_TYPE_TIMER) {
        XAPI_StatusCb(pApi, pSession, XAPI_SELF, XAPI_TIMER_DESTROY);
        pSession->pTimer = NULL;
        return 0;
    }

    // Cleared before the closing callback, so that XAPI_Disconnect called from there sees an
    // unregistered session and returns.
    pSession->pEvData = NULL;
    if (!XAPI_IsSupportedRole(pSession->eRole)) {
        XAPI_FreeData(&pSession);
        return 0;
    }

    int nResult = XAPI_ServiceCb(pApi, pSession, XAPI_CB_CLOSED);
    // A timer still running is deleted in here, so the callback can get XAPI_TIMER_DESTROY for
    // this session after XAPI_CB_CLOSED. The follow-up comes last and works without a session,
    // since this one no longer exists.
    XAPI_FreeData(&pSession);
    return XAPI_FollowUp(pApi, nResult);
}

int XAPI_EventCallback(void *pEvents, void *pData, XSOCKET nFD, xevent_cb_type_t eReason) {
    (void)nFD;
    xevents_t *pEv = (xevents_t *)pEvents;
    // pUserSpace is the pApi that XAPI_GetOrCreateEvents gave to the loop.
    xapi_t *pApi = pEv != NULL ? (xapi_t *)pEv->pUserSpace : NULL;
    xevent_data_t *pEvData = (xevent_data_t *)pData;
    xapi_session_t *pSession = pEvData != NULL ? (xapi_session_t *)pEvData->pContext : NULL;
    if (pApi == NULL) return -1;

    switch (eReason) {
        case XEVENT_CB_READ:
        case XEVENT_CB_WRITE: {
            if (XAPI_CheckIO(pApi, pEvData, pSession) < 0) return -1;
            // Covers the whole handler and not just the user callback, because the read and write
            // steps go on using the session after a callback returns.
            pSession->nBusy++;
            int nValue =
                eReason == XEVENT_CB_READ ? XAPI_ReadEvent(pApi, pSession) : XAPI_WriteEvent(pApi, pSession);
            pSession->nBusy--;
            return XAPI_Settle(pSession, nValue);
        }
        case XEVENT_CB_HUNGED:
            if (pSession == NULL) return -1;
            pSession->nBusy++;
            // Remaining input is delivered before the hang-up is reported, so the callback sees
            // the data first. The answer is -1 whatever the callbacks return.
            XAPI_DrainOnHangup(pApi, pEvData, pSession);
            XAPI_StatusCb(pApi, pSession, XAPI_SELF, XAPI_HUNGED);
            pSession->nBusy--;
            return -1;
        case XEVENT_CB_CLOSED:
            // Only a status report; XAPI_CB_CLOSED and the release of the session follow with the
            // clear event.
            if (pSession != NULL) XAPI_StatusCb(pApi, pSession, XAPI_SELF, XAPI_CLOSED);
            return -1;
        case XEVENT_CB_CLEAR:
            if (pEvData == NULL) return 0;
            return XAPI_ClearEvent(pApi, pEvData);
        case XEVENT_CB_DESTROY:
            XAPI_StatusCb(pApi, NULL, XAPI_SELF, XAPI_DESTROY);
            return 0;
        case XEVENT_CB_INTERRUPT: {
            int nValue = XAPI_FollowUp(pApi, XAPI_ServiceCb(pApi, NULL, XAPI_CB_INTERRUPT));
            return nValue;
        }
        case XEVENT_CB_TIMEOUT:
            if (pEvData == NULL) return 0;
            return XAPI_TimerEvent(pApi, pEvData);
        case XEVENT_CB_USER:
            return XAPI_FollowUp(pApi, XAPI_ServiceCb(pApi, NULL, XAPI_CB_USER));
        default:
            break;
    }
    return 0;
}

// Runs one pass of the loop and, if that succeeds, one XAPI_CB_TICK. It fails before the first
// registration, as no loop exists yet. A negative tick result becomes XEVENTS_EBREAK, while a hold
// counts as success.
xevent_status_t XAPI_Service(xapi_t *pApi, int nTimeoutMs) {
    XASSERT(pApi != NULL && pApi->bHaveEvents, XEVENTS_EINVALID);
    xevent_status_t eStatus = XEvents_Service(&pApi->events, nTimeoutMs);
    if (eStatus != XEVENTS_SUCCESS) return eStatus;

    int nValue = XAPI_FollowUp(pApi, XAPI_ServiceCb(pApi, NULL, XAPI_CB_TICK));
    return nValue < 0 ? XEVENTS_EBREAK : XEVENTS_SUCCESS;
}
