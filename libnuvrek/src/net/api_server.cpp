/*
 * Server roles of the API layer: listeners and the peers they accept, the server side of the
 * WebSocket upgrade, HTTP and MDTP sessions, HTTP answers and authorisation and per-session timers.
 */
#include "net/api_internal.h"

#include "crypt/secret.h"
#include "data/str.h"
#include "net/packet.h"

#include <unistd.h>

// Size of the stack buffer in which XAPI_RespondHTTP formats its one-line JSON body, terminator
// included.
#define XAPI_BODY_MAX 2048

/* The handshake of an accepted TLS socket completed inside a read: only now may a close notice go. */
static void XAPI_MarkTLSDone(xapi_session_t *pSession) {
    xsock_priv_t *pPriv = pSession->sock.pPrivate;
    if ((pSession->sock.nFlags & XSOCK_SSL) && pPriv != NULL && pPriv->pSSL != NULL && !pPriv->bConnected &&
        SSL_is_init_finished(pPriv->pSSL))
        pPriv->bConnected = XTRUE;
}

/* A handler stops taking messages once its session is on its way out. */
static xbool_t XAPI_IsLeaving(const xapi_session_t *pSession) {
    return pSession->bClosePending || pSession->bCancel;
}

/* The accept of a TLS listener: the TCP accept alone, then a TLS session on the already non-blocking
 * socket, whose handshake goes on inside the session's reads (OpenSSL continues it there), so one
 * silent client cannot hold up the loop. */
static XSOCKET XAPI_AcceptTLS(xsock_t *pListener, xsock_t *pNew) {
    // XSock_Accept goes by the listener's flags, so the TLS flag is taken off for this one call to
    // get the TCP accept alone. It is put back before the result is looked at: left off, the next
    // client would be accepted as a plain one.
    uint32_t nFlags = pListener->nFlags;
    pListener->nFlags &= ~(uint32_t)XSOCK_SSL;
    XSOCKET nFD = XSock_Accept(pListener, pNew);
    pListener->nFlags = nFlags;
    if (nFD == XSOCK_INVALID) return XSOCK_INVALID;
    if (XSock_NonBlock(pNew, XTRUE) == XSOCK_INVALID) return XSOCK_INVALID;

    // A listener without a context ends in the same branch as a failed SSL_new, with
    // XSOCK_ERR_SSLNEW.
    SSL_CTX *pCtx = pListener->pPrivate != NULL ? pListener->pPrivate->pSSLCTX : NULL;
    SSL *pSSL = pCtx != NULL ? SSL_new(pCtx) : NULL;
    if (pSSL == NULL) {
        XSock_Close(pNew);
        // Written after the close, so that nothing the close does to the status can replace it.
        // XAPI_Accept reports this value when the listener's own status shows no error.
        pNew->eStatus = XSOCK_ERR_SSLNEW;
        return XSOCK_INVALID;
    }
    // The accept may have made the private part already. A fresh one is zeroed, so bConnected
    // starts false and XAPI_MarkTLSDone has something to set later.
    if (pNew->pPrivate == NULL) pNew->pPrivate = (xsock_priv_t *)calloc(1, sizeof(xsock_priv_t));
    if (pNew->pPrivate == NULL) {
        // Not yet attached to the socket, so closing the socket would not release the TLS session.
        SSL_free(pSSL);
        XSock_Close(pNew);
        pNew->eStatus = XSOCK_ERR_ALLOC;
        return XSOCK_INVALID;
    }
    // Fixes the server role on the TLS session itself, which lets a later read carry on the
    // handshake without another explicit accept call.
    SSL_set_accept_state(pSSL);
    SSL_set_fd(pSSL, nFD);
    // A peer that closes TCP without a TLS close notice then counts as an ordinary end of stream
    // instead of a protocol error.
    SSL_set_options(pSSL, SSL_get_options(pSSL) | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // OpenSSL expects a repeated write to come from the same address, but txBuffer can move when
    // more is queued between two tries. This mode lifts the address rule only: the length must
    // still match, which XAPI_Write sees to through nTxRetry.
    SSL_set_mode(pSSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    pNew->pPrivate->pSSL = pSSL;
    pNew->nFlags |= XSOCK_SSL;

    // Starts the handshake, which may still be waiting for the client when this call succeeds. The
    // status is cleared after it, so a leftover "want read" is not taken for an error.
    if (XSock_SSLAccept(pNew) == XSOCK_INVALID) return XSOCK_INVALID;
    pNew->eStatus = XSOCK_ERR_NONE;
    return nFD;
}

// Checks the path, creates the socket, sets certificate and file rights, registers with the loop
// and announces, in that order. Until the announcement the session belongs to this function: each
// failure raises the error callback while the session still exists, then frees it. The caller gets
// only a status; the session itself reaches the application through callbacks.
XSTATUS XAPI_Listen(xapi_t *pApi, xapi_endpoint_t *pEndpt) {
    XASSERT(pApi != NULL && pEndpt != NULL, XSTDINV);
    XASSERT(pEndpt->eType != XAPI_NONE && xstrused(pEndpt->pAddr), XSTDINV);
    xapi_session_t *pSession = NULL;
    XSTATUS nStatus = XAPI_NewEndpointData(pApi, pEndpt, XAPI_SERVER, &pSession);
    // XAPI_NewEndpointData has already reported its failure, so a second error callback here would
    // double it.
    if (nStatus != XSTDOK) return nStatus;

    if (pEndpt->bUnix) {
        // The path must fit the fixed array of a Unix socket address with its terminator, hence a
        // length equal to the maximum is refused too.
        if (strlen(pEndpt->pAddr) >= XSOCK_UNIX_PATH_MAX) {
            XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_INVALID_PATH);
            XAPI_FreeData(&pSession);
            return XSTDERR;
        }
        // A bare name without a slash lies in the current directory and needs no directory made.
        if (strchr(pEndpt->pAddr, '/') != NULL && XPath_EnsureDirectory(pEndpt->pAddr) <= 0) {
            XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_CRTDIR);
            XAPI_FreeData(&pSession);
            return XSTDERR;
        }
    }

    uint32_t nFlags = XSOCK_SERVER | XSOCK_NB | XSOCK_REUSEADDR;
    if (pEndpt->bForce) nFlags |= XSOCK_FORCE;
    if (pEndpt->bTLS) nFlags |= XSOCK_SSL;
    nFlags |= pEndpt->bUnix ? XSOCK_UNIX : XSOCK_TCP;

    XSOCKET nFD = XSock_Create(&pSession->sock, nFlags, pEndpt->pAddr, pEndpt->nPort);
    // The certificate goes into the TLS context of a socket that exists, so it comes after the
    // create and is skipped if that failed. Both failures then share the branch below, which reads
    // the status from the socket.
    if (nFD != XSOCK_INVALID && pEndpt->bTLS) nFD = XSock_SetSSLCert(&pSession->sock, &pEndpt->certs);
    if (nFD == XSOCK_INVALID) {
        XAPI_ErrorCb(pApi, pSession, XAPI_SOCK, (uint8_t)pSession->sock.eStatus);
        XAPI_FreeData(&pSession);
        return XSTDERR;
    }

    // Mode and owner can be set only now, as the socket file appears when the socket is bound. A
    // zero mode leaves the rights alone, and the owner changes only when both user and group are
    // given. The first failure decides the status: after a failed chmod, chown is not tried.
    if (pEndpt->bUnix) {
        xapi_status_t eStatus = XAPI_NO_STATUS;
        if (pEndpt->nMode && xchmod(pEndpt->pAddr, pEndpt->nMode) < 0)
            eStatus = XAPI_ERR_CHMOD;
        else if (xstrused(pEndpt->pUser) && xstrused(pEndpt->pGroup) &&
                 xchown(pEndpt->pAddr, pEndpt->pUser, pEndpt->pGroup) < 0)
            eStatus = XAPI_ERR_CHOWN;
        if (eStatus != XAPI_NO_STATUS) {
            XAPI_ErrorCb(pApi, pSession, XAPI_SELF, eStatus);
            XAPI_FreeData(&pSession);
            return XSTDERR;
        }
    }

    // The loop is made on first use and must exist before the session can be registered with it.
    // An endpoint that names no events listens for reads, which is how a waiting client shows.
    if (XAPI_GetOrCreateEvents(pApi) == NULL ||
        XAPI_RegisterSession(pApi, pSession, pEndpt->nEvents ? (int)pEndpt->nEvents : XAPI_EVENT_READ,
                             XAPI_SERVER) < 0) {
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_REGISTER);
        XAPI_FreeData(&pSession);
        return XSTDERR;
    }

    // From here the callback may refuse the session, and XAPI_Announce drops it then, so it must
    // not be touched or freed after this call.
    return XAPI_Announce(pApi, pSession, XAPI_CB_LISTENING);
}

// Takes one client per call. Whatever goes wrong with that client returns 0 after its session is
// released, so one bad connection does not close the listener.
int XAPI_Accept(xapi_t *pApi, xapi_session_t *pListener) {
    XASSERT(pApi != NULL && pListener != NULL, XSTDERR);
    XASSERT(pApi->bHaveEvents, XSTDERR);

    xapi_session_t *pSession = XAPI_NewData(pApi, pListener->eType);
    if (pSession == NULL) {
        XAPI_ErrorCb(pApi, NULL, XAPI_SELF, XAPI_ERR_ALLOC);
        return 0;
    }

    // Cleared so that the failure branch below cannot read a status left by an earlier accept.
    pListener->sock.eStatus = XSOCK_ERR_NONE;
    XSOCKET nFD;
    if (XSock_IsSSL(&pListener->sock))
        nFD = XAPI_AcceptTLS(&pListener->sock, &pSession->sock);
    else
        nFD = XSock_Accept(&pListener->sock, &pSession->sock);

    if (nFD == XSOCK_INVALID) {
        // A failed TCP accept may show on the listener, a failed TLS setup on the new socket, so
        // the listener is asked first and the new socket second. The two "want" results mean only
        // that nothing is ready yet and raise no error.
        xsock_status_t eStatus = pListener->sock.eStatus;
        if (eStatus == XSOCK_ERR_NONE) eStatus = pSession->sock.eStatus;
        if (eStatus != XSOCK_WANT_READ && eStatus != XSOCK_WANT_WRITE)
            XAPI_ErrorCb(pApi, pSession, XAPI_SOCK, (uint8_t)eStatus);
        XAPI_FreeData(&pSession);
        return 0;
    }

    /* Small writes (echoes, pongs) leave at once rather than after the peer's acknowledgement. */
    if (XSock_NonBlock(&pSession->sock, XTRUE) == XSOCK_INVALID ||
        (XSock_GetProto(&pSession->sock) == IPPROTO_TCP &&
         XSock_NoDelay(&pSession->sock, XTRUE) == XSOCK_INVALID)) {
        XAPI_ErrorCb(pApi, pSession, XAPI_SOCK, (uint8_t)pSession->sock.eStatus);
        XAPI_FreeData(&pSession);
        return 0;
    }

    // Address, role and port are filled in before the session is registered and announced, so the
    // accepted callback can already decide by them. The port is the listener's, not the client's
    // own.
    XSock_IPAddr(&pSession->sock, pSession->sAddr, sizeof(pSession->sAddr));
    pSession->eRole = XAPI_PEER;
    pSession->nPort = pListener->nPort;
    pSession->pSessionData = NULL;

    if (XAPI_RegisterSession(pApi, pSession, 0, XAPI_PEER) < 0) {
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_REGISTER);
        XAPI_FreeData(&pSession);
        return 0;
    }

    /* A server that turns the client away by XAPI_Disconnect inside the callback is answered as
     * one that returns a negative value: the client sees the end at once. */
    if (XAPI_Announce(pApi, pSession, XAPI_CB_ACCEPTED) != XSTDOK) return 0;

    /* A TLS handshake that finished inside the accept (a quick client, a slow loop) may have read the
     * client's first request in with its last handshake message: no poll announces those bytes, so
     * they are read now. */
    if ((pSession->nEvents & XAPI_EVENT_READ) && XSock_Pending(&pSession->sock) > 0) {
        // The read runs outside the usual event dispatch, so this function has to act on its
        // result. A failure, or a close requested by a callback during the read, drops the session
        // once the busy count is back down.
        pSession->nBusy++;
        int nValue = XAPI_Read(pApi, pSession);
        pSession->nBusy--;
        if (nValue < 0 || pSession->bClosePending) XAPI_DropSession(pApi, pSession);
    }
    // The loop ends its pass here, because its set of descriptors has changed.
    return XEVENT_RESULT_CHANGED;
}

/* Parses the request held in rxBuffer into pRequest. 1 complete, 0 wait for more, -1 refused. */
static int XAPI_ParseRequest(xapi_t *pApi, xapi_session_t *pSession, xhttp_t *pRequest) {
    xhttp_status_t eStatus = XHTTP_ParseBuff(pRequest, &pSession->rxBuffer);
    if (eStatus == XHTTP_COMPLETE || eStatus == XHTTP_PARSED) {
        // Looked up once the header is there, even if the body is still on its way, and only while
        // none is known. Later requests on the same connection therefore keep the address found
        // with the first.
        if (!xstrused(pSession->sRealIP)) XAPI_DetectRealIP(pSession, pRequest);
        if (eStatus == XHTTP_COMPLETE) return 1;
    }
    if (eStatus == XHTTP_COMPLETE || eStatus == XHTTP_PARSED || eStatus == XHTTP_INCOMPLETE) {
        /* A body still missing counts against the limit too: a peer announcing a huge body would
         * otherwise make the session buffer without end. */
        if (pSession->rxBuffer.nUsed <= pApi->nRxSize) return 0;
        XAPI_ErrorCb(pApi, pSession, XAPI_HTTP, XHTTP_BIGCNT);
        return -1;
    }
    XAPI_ErrorCb(pApi, pSession, XAPI_HTTP, (uint8_t)eStatus);
    return -1;
}

// Parses the upgrade request, lets the application judge it, then queues a 101 answer. The
// handshake is not done when this returns: XAPI_Write sets bHandshakeDone once the answer has
// left, and XAPI_HandleWS parses frames only from then on.
int XAPI_ServerHandshake(xapi_t *pApi, xapi_session_t *pSession) {
    XASSERT(pApi != NULL && pSession != NULL, XSTDERR);
    // The request was taken already and its answer is still on the way out. Bytes that arrive
    // meanwhile stay in rxBuffer, as reading them as a second request would fail.
    if (pSession->bHandshakeStart) return 0;
    XAPI_MarkTLSDone(pSession);

    const uint8_t *pData = pSession->rxBuffer.pData;
    // These bytes open a TLS handshake record: type 0x16, then major version 3. A client speaking
    // TLS where HTTP is expected is turned away at once, without going through the HTTP parser.
    if (pSession->rxBuffer.nUsed > 2 && pData[0] == 0x16 && pData[1] == 0x03 && pData[2] <= 4) {
        XAPI_ErrorCb(pApi, pSession, XAPI_WS, XWS_INVALID_REQUEST);
        return XSTDERR;
    }

    xhttp_t request;
    XHTTP_Init(&request, XHTTP_DUMMY, 0);
    int nParsed = XAPI_ParseRequest(pApi, pSession, &request);
    if (nParsed <= 0) {
        XHTTP_Clear(&request);
        return nParsed;
    }

    if (!XAPI_HeaderHasTokenCI(XHTTP_GetHeader(&request, "Upgrade"), "websocket")) {
        XHTTP_Clear(&request);
        XAPI_ErrorCb(pApi, pSession, XAPI_WS, XWS_INVALID_REQUEST);
        return XSTDERR;
    }
    const char *pKey = XHTTP_GetHeader(&request, "Sec-WebSocket-Key");
    // Copied into the session because the request is cleared before the accept value is computed
    // from the key. Where a missing key is allowed, sKey keeps what it held.
    if (xstrused(pKey)) xstrncpy(pSession->sKey, sizeof(pSession->sKey), pKey);
    if (!xstrused(pKey) && !pApi->bAllowMissingKey) {
        XHTTP_Clear(&request);
        XAPI_ErrorCb(pApi, pSession, XAPI_WS, XWS_MISSING_SEC_KEY);
        return XSTDERR;
    }

    pSession->bHandshakeStart = XTRUE;
    XAPI_SetPacket(pSession, XAPI_PACKET_HTTP, &request);
    int nResult = XAPI_Callback(pApi, pSession, XAPI_CB_HANDSHAKE_REQUEST);
    XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);
    // The size must be read before XHTTP_Clear wipes the parsed request. The bytes are consumed
    // whatever the callback decided, so the same request is not parsed twice.
    size_t nConsumed = XHTTP_GetPacketSize(&request);
    XHTTP_Clear(&request);
    XByteBuffer_Consume(&pSession->rxBuffer, nConsumed);
    // A refusal or a stop by the application ends the handshake before any 101 answer is built.
    if (nResult != 0) return nResult > 0 ? 1 : XSTDERR;

    xhttp_t answer;
    if (XHTTP_InitResponse(&answer, 101, "1.0") < 0) {
        XHTTP_Clear(&answer);
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }

    // The value takes 29 bytes: 20 bytes of SHA-1 become 28 Base64 characters, plus the
    // terminator.
    char sAccept[XAPI_KEY_MAX];
    if (!XAPI_WSAcceptValue(pSession->sKey, sAccept, sizeof(sAccept))) {
        XHTTP_Clear(&answer);
        // With bCancel set XAPI_Write refuses to send, so nothing queued for this session goes out
        // any more.
        pSession->bCancel = XTRUE;
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_CRYPT);
        return XSTDERR;
    }

    if (XHTTP_AddHeader(&answer, "Upgrade", "websocket") < 0 ||
        XHTTP_AddHeader(&answer, "Connection", "Upgrade") < 0 ||
        XHTTP_AddHeader(&answer, "Sec-WebSocket-Accept", "%s", sAccept) < 0 ||
        XHTTP_AddHeader(&answer, "Server", "%s", pSession->sUserAgent) < 0 ||
        XHTTP_Assemble(&answer, NULL, 0) == NULL) {
        XHTTP_Clear(&answer);
        pSession->bCancel = XTRUE;
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ASSEMBLE);
        return XSTDERR;
    }

    XAPI_SetPacket(pSession, XAPI_PACKET_HTTP, &answer);
    // Raised after assembly but before the bytes are copied to txBuffer, so the application sees
    // the answer while it is not yet queued.
    nResult = XAPI_Callback(pApi, pSession, XAPI_CB_HANDSHAKE_ANSWER);
    XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);

    // The append is judged by whether the buffer grew, so the old length is kept for the
    // comparison.
    size_t nBefore = pSession->txBuffer.nUsed;
    if (answer.rawData.nUsed > 0) {
        XByteBuffer_AddBuff(&pSession->txBuffer, &answer.rawData);
        if (pSession->txBuffer.nUsed == nBefore) XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
    }
    XHTTP_Clear(&answer);

    if (nResult > 0) return 1;
    if (nResult < 0 || pSession->txBuffer.nUsed == 0) return XSTDERR;
    // Only asks for the write event; the answer is sent when the loop finds the socket writable.
    return XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) < 0 ? XSTDERR : 0;
}

// Delivers each complete request in the buffer, as a client may send several without waiting for
// answers. With two requests of 100 bytes and 50 bytes of a third, the callback runs twice and the
// last 50 bytes wait for the next read.
int XAPI_HandleHTTP(xapi_t *pApi, xapi_session_t *pSession) {
    XASSERT(pApi != NULL && pSession != NULL, XSTDERR);
    XAPI_MarkTLSDone(pSession);

    while (pSession->rxBuffer.nUsed > 0 && !XAPI_IsLeaving(pSession)) {
        xhttp_t request;
        XHTTP_Init(&request, XHTTP_DUMMY, 0);
        int nParsed = XAPI_ParseRequest(pApi, pSession, &request);
        if (nParsed <= 0) {
            XHTTP_Clear(&request);
            return nParsed;
        }

        XAPI_SetPacket(pSession, XAPI_PACKET_HTTP, &request);
        // Set before the callback, so a handler already finds the wish of the request it is
        // answering.
        pSession->bKeepAlive = request.nKeepAlive;
        int nResult = XAPI_Callback(pApi, pSession, XAPI_CB_READ);
        XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);
        size_t nConsumed = XHTTP_GetPacketSize(&request);
        XHTTP_Clear(&request);
        XByteBuffer_Consume(&pSession->rxBuffer, nConsumed);
        if (nResult > 0) return 1;
        if (nResult < 0) return XSTDERR;
        // A request that accounts for no bytes leaves the buffer as it was, and the loop would
        // deliver it again without end.
        if (nConsumed == 0) break;
    }
    return 0;
}

// Works like XAPI_HandleHTTP, one callback per complete packet, but needs no upgrade or address
// lookup. The packet is valid only during its callback, since it is cleared right after.
int XAPI_HandleMDTP(xapi_t *pApi, xapi_session_t *pSession) {
    XASSERT(pApi != NULL && pSession != NULL, XSTDERR);
    XAPI_MarkTLSDone(pSession);

    while (pSession->rxBuffer.nUsed > 0 && !XAPI_IsLeaving(pSession)) {
        xpacket_t packet;
        if (XPacket_Init(&packet, NULL, 0) != XPACKET_ERR_NONE) {
            XPacket_Clear(&packet);
            XAPI_ErrorCb(pApi, pSession, XAPI_MDTP, XPACKET_ERR_ALLOC);
            return XSTDERR;
        }

        xpacket_status_t eStatus = XPacket_Parse(&packet, pSession->rxBuffer.pData, pSession->rxBuffer.nUsed);
        if (eStatus == XPACKET_INCOMPLETE || eStatus == XPACKET_PARSED) {
            XPacket_Clear(&packet);
            // An unfinished packet may wait only while the whole buffer stays within nRxSize, as
            // for HTTP.
            if (pSession->rxBuffer.nUsed <= pApi->nRxSize) return 0;
            XAPI_ErrorCb(pApi, pSession, XAPI_MDTP, XPACKET_BIGDATA);
            return XSTDERR;
        }
        if (eStatus != XPACKET_COMPLETE) {
            XPacket_Clear(&packet);
            XAPI_ErrorCb(pApi, pSession, XAPI_MDTP, (uint8_t)eStatus);
            return XSTDERR;
        }

        XAPI_SetPacket(pSession, XAPI_PACKET_MDTP, &packet);
        int nResult = XAPI_Callback(pApi, pSession, XAPI_CB_READ);
        XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);
        // Taken before the clear, since the packet's header fields give the size to drop from the
        // buffer.
        size_t nConsumed = XPacket_GetSize(&packet);
        XPacket_Clear(&packet);
        XByteBuffer_Consume(&pSession->rxBuffer, nConsumed);
        if (nResult > 0) return 1;
        if (nResult < 0) return XSTDERR;
    }
    return 0;
}

const char *XAPI_GetMDTPStatusStr(uint8_t nStatus) {
    return XPacket_GetStatusStr((xpacket_status_t)nStatus);
}

// Queues a small JSON answer and returns 0 when it is ready to go; sending is left to XAPI_Write,
// which raises XAPI_CB_COMPLETE when all is out. The body carries the text of eStatus, or that of
// the HTTP code when there is no status. It closes nothing itself.
int XAPI_RespondHTTP(xapi_session_t *pSession, int nCode, xapi_status_t eStatus) {
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    xapi_t *pApi = pSession->pApi;

    xhttp_t answer;
    if (XHTTP_InitResponse(&answer, (uint16_t)nCode, "1.0") < 0) {
        XHTTP_Clear(&answer);
        pSession->bCancel = XTRUE;
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
        return XSTDERR;
    }

    char sBody[XAPI_BODY_MAX];
    size_t nBody =
        xstrncpyf(sBody, sizeof(sBody), "{\"status\": \"%s\"}",
                  eStatus != XAPI_NO_STATUS ? XAPI_GetStatusStr(eStatus) : XHTTP_GetCodeStr(nCode));

    xbool_t bOk = XTRUE;
    // This header makes a client ask its user for credentials, so it goes only with a missing
    // token, not with a wrong one.
    if (eStatus == XAPI_MISSING_TOKEN)
        bOk = XHTTP_AddHeader(&answer, "WWW-Authenticate", "Basic realm=\"XAPI\"") >= 0;
    // Each step runs only if those before it succeeded, which leaves a single failure branch for
    // the headers and the assembly.
    bOk = bOk && XHTTP_AddHeader(&answer, "Server", "%s", pSession->sUserAgent) >= 0;
    bOk = bOk && XHTTP_AddHeader(&answer, "Content-Type", "application/json") >= 0;
    if (!bOk || XHTTP_Assemble(&answer, (const uint8_t *)sBody, nBody) == NULL) {
        XHTTP_Clear(&answer);
        pSession->bCancel = XTRUE;
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ASSEMBLE);
        return XSTDERR;
    }

    // The number picks the callback: 1 to 99 is raised as an error, 100 and up as a status,
    // anything lower raises nothing. This comes after assembly, so a failed answer reports only
    // its own error.
    if (eStatus >= 1 && eStatus <= 99)
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, (uint8_t)eStatus);
    else if (eStatus >= 100)
        XAPI_StatusCb(pApi, pSession, XAPI_SELF, (uint8_t)eStatus);

    size_t nBefore = pSession->txBuffer.nUsed;
    if (answer.rawData.nUsed > 0) {
        XByteBuffer_AddBuff(&pSession->txBuffer, &answer.rawData);
        if (pSession->txBuffer.nUsed == nBefore) XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
    }
    XHTTP_Clear(&answer);

    // Nothing to send at all is a failure. Bytes queued earlier still count, and the write event
    // is turned on for them.
    if (pSession->txBuffer.nUsed == 0) return XSTDERR;
    return XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) < 0 ? XSTDERR : 0;
}

// Works only inside a callback that carries an HTTP request, as it reads the session's current
// packet. An empty key or token switches that check off; if both are set, both must match, the key
// first. XSTDOK means authorised. Any other result means a 401 was attempted, with 0 when it was
// queued, so the caller must compare with XSTDOK and not merely look for a negative value.
int XAPI_AuthorizeHTTP(xapi_session_t *pSession, const char *pToken, const char *pKey) {
    xhttp_t *pRequest = XAPI_GetHttp(pSession);
    XASSERT(pRequest != NULL, XSTDINV);
    if (!xstrused(pToken) && !xstrused(pKey)) return XSTDOK;

    if (xstrused(pKey)) {
        const char *pGiven = XHTTP_GetHeader(pRequest, "X-API-KEY");
        if (!xstrused(pGiven)) return XAPI_RespondHTTP(pSession, 401, XAPI_MISSING_KEY);
        if (!XSecret_Equals(pGiven, strlen(pGiven), pKey, strlen(pKey)))
            return XAPI_RespondHTTP(pSession, 401, XAPI_INVALID_KEY);
    }

    if (xstrused(pToken)) {
        const char *pAuth = XHTTP_GetHeader(pRequest, "Authorization");
        const char *pBasic = xstrused(pAuth) ? strstr(pAuth, "Basic") : NULL;
        if (pBasic == NULL) return XAPI_RespondHTTP(pSession, 401, XAPI_MISSING_TOKEN);

        // Skips the word and one separator: in "Basic abc" the offset is 0 + 5 + 1 = 6, which
        // leaves "abc" to compare. For "Basic" alone 6 exceeds the length 5, and the test below
        // refuses it before reading past the terminator.
        size_t nOffset = (size_t)(pBasic - pAuth) + strlen("Basic") + 1;
        if (nOffset > strlen(pAuth) ||
            !XSecret_Equals(pAuth + nOffset, strlen(pAuth + nOffset), pToken, strlen(pToken)))
            return XAPI_RespondHTTP(pSession, 401, XAPI_INVALID_TOKEN);
    }
    return XSTDOK;
}

// Copies the first item of a comma-separated list without the blanks around it: "  a, b" gives "a"
// and 1. The result is 0 for a null, empty or blank source, with pDst left as an empty string.
size_t XAPI_CopyTrimmedIP(char *pDst, size_t nSize, const char *pSrc) {
    if (pDst == NULL || nSize == 0) return 0;
    pDst[0] = '\0';
    if (pSrc == NULL) return 0;
    while (*pSrc == ' ' || *pSrc == '\t') pSrc++;
    size_t nLength = 0;
    // One byte is kept for the terminator. A longer item is cut at this limit, not refused.
    size_t nMax = XSTD_MIN(nSize - 1, (size_t)(XAPI_NAME_MAX - 1));
    while (nLength < nMax && pSrc[nLength] != '\0' && pSrc[nLength] != ' ' && pSrc[nLength] != '\t' &&
           pSrc[nLength] != ',') {
        pDst[nLength] = pSrc[nLength];
        nLength++;
    }
    pDst[nLength] = '\0';
    return nLength;
}

// The first header with a usable value wins, in the order listed; in a forwarding list that is the
// leftmost entry. Without one the address of the socket is used, and XSTDNON tells that even this
// was empty.
XSTATUS XAPI_DetectRealIP(xapi_session_t *pSession, xhttp_t *pRequest) {
    XASSERT(pSession != NULL && pRequest != NULL, XSTDINV);
    pSession->sRealIP[0] = '\0';
    const char *aHeaders[] = {"X-Client-IP", "X-Forwarded-For", "X-Real-IP"};
    for (const char *pHeader : aHeaders)
        if (XAPI_CopyTrimmedIP(pSession->sRealIP, sizeof(pSession->sRealIP),
                               XHTTP_GetHeader(pRequest, pHeader)))
            return XSTDOK;
    XAPI_CopyTrimmedIP(pSession->sRealIP, sizeof(pSession->sRealIP), pSession->sAddr);
    return xstrused(pSession->sRealIP) ? XSTDOK : XSTDNON;
}

// A session has at most one timer: a second call moves the running one instead of adding another.
// A timeout below 1 changes nothing and returns XSTDNON.
XSTATUS XAPI_AddTimer(xapi_session_t *pSession, int nTimeoutMs) {
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    if (nTimeoutMs < 1) return XSTDNON;
    if (pSession->pTimer != NULL) return XAPI_ExtendTimer(pSession, nTimeoutMs);

    xapi_t *pApi = pSession->pApi;
    // A timer may be asked for before anything else needed the loop, so it is made here if
    // missing.
    xevents_t *pEvents = XAPI_GetOrCreateEvents(pApi);
    pSession->pTimer = pEvents != NULL ? XEvents_AddTimer(pEvents, pSession, nTimeoutMs) : NULL;
    if (pSession->pTimer == NULL) {
        XAPI_ErrorCb(pApi, pSession, XAPI_EVENT, XEVENTS_ETIMER);
        return XSTDERR;
    }
    return XSTDOK;
}

XSTATUS XAPI_ExtendTimer(xapi_session_t *pSession, int nTimeoutMs) {
    XASSERT(pSession != NULL && pSession->pApi != NULL && pSession->pTimer != NULL, XSTDINV);
    if (nTimeoutMs < 1) return XSTDNON;
    xapi_t *pApi = pSession->pApi;
    XASSERT(pApi->bHaveEvents, XSTDINV);

    // On failure pTimer is kept as it is, and the error callback tells the application that the
    // new timeout was not taken.
    xevent_status_t eStatus = XEvents_ExtendTimer(&pApi->events, pSession->pTimer, nTimeoutMs);
    if (eStatus != XEVENTS_SUCCESS) {
        XAPI_ErrorCb(pApi, pSession, XAPI_EVENT, (uint8_t)eStatus);
        return XSTDERR;
    }
    return XSTDOK;
}

// Can be called without a timer, which counts as success. If the loop refuses the delete, pTimer
// stays set and the caller gets XSTDERR.
XSTATUS XAPI_DeleteTimer(xapi_session_t *pSession) {
    XASSERT(pSession != NULL && pSession->pApi != NULL, XSTDINV);
    if (pSession->pTimer == NULL) return XSTDOK;
    xapi_t *pApi = pSession->pApi;
    if (!pApi->bHaveEvents) return XSTDERR;

    // Held in a local because the delete raises the clear event, which resets pSession->pTimer
    // while the call is still running.
    xevent_data_t *pTimer = pSession->pTimer;
    if (XEvents_Delete(&pApi->events, pTimer) != XEVENTS_SUCCESS) return XSTDERR;
    pSession->pTimer = NULL; /* the clear event has cleared it already; the record is gone either way */
    return XSTDOK;
}
