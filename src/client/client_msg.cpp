/* Message handling, dispatch and the send path of the session engine (see client.h). */
#include "check.h"
#include "client.h"

#include "data/str.h"
#include "ending.h"
#include "logger.h"
#include "sys/conio.h"
#include "sys/log.h"
#include "sys/xmem.h"
#include "sys/xtime.h"
#include "tell.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#define CORVALINTH_A_HEX_SIZE 1024
#define CORVALINTH_M1_HEX_SIZE 128

static const char *Corvalinth_Client_TransportName(const char *pTransport) {
    return xstrused(pTransport) ? pTransport : "transport";
}

/* The packet's own type text, made safe for a log line (the buffer is per thread and per call). */
static const char *Corvalinth_Client_TypeName(const corvalinth_pkg_t *pPkg) {
    static thread_local char sType[XLOG_PEER_TEXT_SIZE];
    const char *pType = pPkg->header.pType;
    return xstrused(pType) ? XLog_PeerText(sType, sizeof(sType), pType, strlen(pType)) : "N/A";
}

static void Corvalinth_Client_WipeSecret(corvalinth_ctx_t *pCtx) {
    Corvalinth_Client_CleanseSecretCtx(pCtx);
}

int Corvalinth_Client_SendFrame(xapi_session_t *pSession, const uint8_t *pPayload, size_t nLength,
                                xws_frame_type_t eType) {
    CORVALINTH_CHECK(pSession != NULL, -1);
    if (XAPI_PutFrame(pSession, pPayload, nLength, eType) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to put a WS frame to the tx buffer");
        return -1;
    }
    return XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE);
}

/* The direct channel takes what it can while it is open. */
static int Corvalinth_Client_PathChannel(const uint8_t *pData, size_t nSize, void *pCtx) {
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pCtx;
    return Corvalinth_WebRTC_IsConnected(&pClient->webrtc) &&
                   Corvalinth_WebRTC_Send(&pClient->webrtc, pData, nSize) == 1
               ? 1
               : 0;
}

static int Corvalinth_Client_PathUnacked(void *pCtx) {
    return Corvalinth_WebRTC_Unacknowledged(&((corvalinth_ctx_t *)pCtx)->webrtc);
}

static int Corvalinth_Client_PathLeave(void *pCtx) {
    return Corvalinth_WebRTC_PeerLeft(&((corvalinth_ctx_t *)pCtx)->webrtc) ? 1 : 0;
}

static int Corvalinth_Client_PathRelay(const uint8_t *pData, size_t nSize, void *pCtx) {
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pCtx;
    if (pClient->pWsSession == NULL) {
        CORVALINTH_FAIL();
        return -1;
    }
    return Corvalinth_Client_SendFrame(pClient->pWsSession, pData, nSize, XWS_BINARY) < 0 ? -1 : 1;
}

static int Corvalinth_Client_PathDispatch(corvalinth_pkg_t *pPkg, xbool_t bSealed, const char *pTransport,
                                          void *pCtx);

void Corvalinth_Client_InitPath(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    Corvalinth_Path_Init(&pCtx->path);
    pCtx->path.channelCb = Corvalinth_Client_PathChannel;
    pCtx->path.unackedCb = Corvalinth_Client_PathUnacked;
    pCtx->path.leaveCb = Corvalinth_Client_PathLeave;
    pCtx->path.relayCb = Corvalinth_Client_PathRelay;
    pCtx->path.dispatchCb = Corvalinth_Client_PathDispatch;
    pCtx->path.pCtx = pCtx;
    pCtx->path.reorder.gapCb = Corvalinth_Client_TellGap;
    pCtx->path.reorder.pGapCtx = pCtx;
}

/* The login's state, which the path reads: sealing from its end on, under the agent's session id. */
static void Corvalinth_Client_SyncPath(corvalinth_ctx_t *pCtx) {
    pCtx->path.bSealed = pCtx->bAuthDone;
    pCtx->path.nSessionId = pCtx->nSessionId;
}

int Corvalinth_Client_SendMsg(corvalinth_ctx_t *pCtx, xjson_obj_t *pHeader, const uint8_t *pPayload,
                              size_t nLength) {
    CORVALINTH_CHECK(pCtx != NULL && pHeader != NULL, -1);
    Corvalinth_Client_SyncPath(pCtx);
    return Corvalinth_Path_Send(&pCtx->path, pHeader, pPayload, nLength);
}

void Corvalinth_Client_ClearBuffers(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    Corvalinth_Path_ClearBuffers(&pCtx->path);
}

static int Corvalinth_Client_SendKeepalivePong(corvalinth_ctx_t *pCtx) {
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildKeepalive("pong", pCtx->nSessionId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pCtx, pHeader, NULL, 0);
    XJSON_FreeObject(pHeader);
    return nStatus;
}

/* Whether the relay has taken everything queued for it (or there is no relay session). */
static xbool_t Corvalinth_Client_RelayDrained(corvalinth_ctx_t *pCtx) {
    return pCtx->pWsSession == NULL || !XAPI_GetTxBuff(pCtx->pWsSession)->nUsed;
}

int Corvalinth_Client_AnswerKeepalive(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    if (Corvalinth_WebRTC_IsConnected(&pCtx->webrtc) || Corvalinth_Client_RelayDrained(pCtx))
        return Corvalinth_Client_SendKeepalivePong(pCtx);
    /* A relay that sends pings and never reads must not make us queue an answer for each. */
    pCtx->bKeepalivePending = XTRUE;
    return XAPI_EnableEvent(pCtx->pWsSession, XAPI_EVENT_WRITE) < 0 ? -1 : 1;
}

void Corvalinth_Client_NoteAgentPing(corvalinth_ctx_t *pCtx, uint64_t nNowMs) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    if (pCtx->nLastAgentPingMs != 0 && nNowMs > pCtx->nLastAgentPingMs)
        pCtx->nAgentPingGapMs = nNowMs - pCtx->nLastAgentPingMs;
    pCtx->nLastAgentPingMs = nNowMs;
}

uint64_t Corvalinth_Client_ChannelIdleLimitMs(const corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL, 0);
    return Corvalinth_WebRTC_IdleLimitMs(pCtx->nAgentPingGapMs);
}

int Corvalinth_Client_FlushAnswers(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    if (pCtx->bPongPending && pCtx->pWsSession != NULL && !pCtx->pWsSession->ctrlBuffer.nUsed) {
        pCtx->bPongPending = XFALSE;
        if (Corvalinth_Client_PutPong(pCtx->pWsSession, pCtx->aPongPayload, pCtx->nPongPayload) < 0)
            return -1;
    }
    if (pCtx->bKeepalivePending) {
        pCtx->bKeepalivePending = XFALSE;
        if (Corvalinth_Client_SendKeepalivePong(pCtx) < 0) return -1;
    }
    return 1;
}

rtcLogLevel Corvalinth_Client_RtcLogLevel(const corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK(pCfg != NULL, RTC_LOG_ERROR);
    /* From the settings as they stand: a configuration without a "log" object never computed a
     * level, and -v changes the levels after the file was read. */
    rtcLogLevel eLevel = (rtcLogLevel)Corvalinth_LogGetRTCLevel(&pCfg->log);
    /* With no level at all the layer would not take GLib's messages, which GLib then prints on
     * the terminal itself ("libnice-WARNING **: ..."), raw between the remote shell's bytes. */
    return eLevel == RTC_LOG_NONE ? RTC_LOG_FATAL : eLevel;
}

int Corvalinth_Client_SendResize(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL && pCtx->pWsSession != NULL, -1);
    if (!pCtx->pWsSession->bHandshakeDone) return 1;

    /* Serial consoles and some CI terminals know no size: the agent keeps its default, and the user
     * hears of it once, not on every change. */
    uint16_t nRows = 0, nCols = 0;
    /* The user's terminal, wherever it is: standard output may be a file a script writes. With no
     * terminal at all there is no size to tell and nothing to say about it. */
    int nTermFD = -1;
    for (int nFD : {CORVALINTH_STDOUT_FD, 0, CORVALINTH_STDERR_FD})
        if (nTermFD < 0 && XConIO_IsTerminal(nFD)) nTermFD = nFD;
    if (nTermFD < 0) {
        if (!pCtx->bSizeUnknown)
            XLog_Display(XLOG_DEBUG, XTRUE, "No terminal: the remote default size is kept");
        pCtx->bSizeUnknown = XTRUE;
        return 1;
    }
    if (!XConIO_GetWindow(nTermFD, &nRows, &nCols) || nRows == 0 || nCols == 0) {
        if (!pCtx->bSizeUnknown)
            XLog_Display(XLOG_WARN, XTRUE,
                         "Terminal size is unknown: rows(%u), cols(%u); the remote default is kept",
                         (unsigned)nRows, (unsigned)nCols);
        pCtx->bSizeUnknown = XTRUE;
        return 1;
    }
    pCtx->bSizeUnknown = XFALSE;
    if (pCtx->bHaveSize && pCtx->lastSize.ws_row == nRows && pCtx->lastSize.ws_col == nCols) return 1;

    /* The line and its two zero pixel sizes are the protocol's own text, kept verbatim. */
    XLog_Display(XLOG_DEBUG, XTRUE, "Terminal resized: rows(%d), cols(%d), xpixel(%d), ypixel(%d)", nRows,
                 nCols, 0, 0);
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildResize(nRows, nCols, 0, 0, pCtx->nSessionId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pCtx, pHeader, NULL, 0);
    XJSON_FreeObject(pHeader);

    if (nStatus >= 0) {
        pCtx->bHaveSize = XTRUE;
        pCtx->lastSize.ws_row = nRows;
        pCtx->lastSize.ws_col = nCols;
        pCtx->lastSize.ws_xpixel = 0;
        pCtx->lastSize.ws_ypixel = 0;
    }
    return nStatus;
}

int Corvalinth_Client_WriteAll(const uint8_t *pData, size_t nLength) {
    return Corvalinth_Client_WriteFd(CORVALINTH_STDOUT_FD, pData, nLength);
}

int Corvalinth_Client_WriteFd(int nFD, const uint8_t *pData, size_t nLength) {
    size_t nDone = 0;
    while (nDone < nLength) {
        /* A reader that stopped (a pipe nobody drains) blocks the write until a signal cuts it
         * short; the signal is the user asking to stop, so the rest is dropped, not retried. */
        if (Corvalinth_End_Signalled()) return -1;
        int nErrno = 0;
        int nWritten = XConIO_Write(nFD, pData + nDone, nLength - nDone, &nErrno);
        if (nWritten > 0) {
            nDone += (size_t)nWritten;
            continue;
        }
        if (nWritten == 0) return -1;
        if (nErrno == EINTR) continue;
        /* A terminal shared with a descriptor someone made non-blocking: wait for room rather than
         * drop the rest of the output. */
        if (nErrno == EAGAIN || nErrno == EWOULDBLOCK) {
            if (XConIO_WaitWritable(nFD, 1000, &nErrno) >= 0) continue;
            if (nErrno == EINTR) continue;
        }
        return -1;
    }
    return 1;
}

int Corvalinth_Client_FlushTerminal(corvalinth_ctx_t *pCtx, size_t nMax) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    size_t nLength = XSTD_MIN(pCtx->termOut.nUsed, nMax);
    if (nLength == 0) return 1;
    int nStatus = Corvalinth_Client_WriteAll(pCtx->termOut.pData, nLength);
    pCtx->bTermMidLine = pCtx->termOut.pData[nLength - 1] != '\n' ? XTRUE : XFALSE;
    XByteBuffer_Consume(&pCtx->termOut, nLength);
    return nStatus;
}

int Corvalinth_Client_NextWaitMs(const corvalinth_ctx_t *pCtx, int nIdleMs) {
    return (pCtx != NULL && pCtx->termOut.nUsed > 0) ? 0 : nIdleMs;
}

int Corvalinth_Client_SendAuthHello(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL && pCtx->pWsSession != NULL && pCtx->pCfg != NULL, -1);
    corvalinth_cfg_t *pCfg = pCtx->pCfg;
    if (!xstrused(pCfg->sDeviceId) || !xstrused(pCfg->sSecret)) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Failed to send hello, auth is not configured");
        return -1;
    }

    /* One hello per connection: each would open another exchange a relay could guess against. */
    if (!Corvalinth_Client_SetLogin(pCtx, CORVALINTH_LOGIN_HELLO_SENT)) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Failed to send hello, one was already sent");
        return -1;
    }

    char sA[CORVALINTH_A_HEX_SIZE];
    char sNonce[CORVALINTH_SRP_HEX_SIZE];
    if (!Corvalinth_SRP_ClientGenerateA(&pCtx->srp, sA, sizeof(sA), sNonce, sizeof(sNonce))) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Failed to generate client public value");
        return -1;
    }

    xjson_obj_t *pHeader = Corvalinth_Proto_BuildAuthHello(pCfg->sDeviceId, sA, sNonce, pCtx->nSessionId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pCtx, pHeader, NULL, 0);
    XJSON_FreeObject(pHeader);
    if (nStatus >= 0) XLog_Display(XLOG_INFO, XTRUE, "SRP: Auth hello sent");
    return nStatus;
}

static int Corvalinth_Client_HandleCmdMsg(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg) {
    corvalinth_pkg_cmd_t *pCmd = (corvalinth_pkg_cmd_t *)pPkg->pPackage;
    if (!xstrused(pCmd->pAction)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Invalid command message or client context");
        return -1;
    }
    /* Only the first start of a connection begins a login; a later one (also before the login
     * ended) is ignored rather than answered with a second hello. */
    if (!xstrcmp(pCmd->pAction, "start") || pCtx->eLogin != CORVALINTH_LOGIN_ROLE_SENT) return 1;
    if (pPkg->header.nSessionId != 0) pCtx->nSessionId = pPkg->header.nSessionId;
    return Corvalinth_Client_SendAuthHello(pCtx);
}

static int Corvalinth_Client_SendCmdStart(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx->pWsSession != NULL, -1);
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", pCtx->nSessionId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pCtx, pHeader, NULL, 0);
    XJSON_FreeObject(pHeader);
    return nStatus < 0 ? -1 : 1;
}

/* Ends the login for good: the password is wiped so that nothing later can answer with it. */
static int Corvalinth_Client_RefuseLogin(corvalinth_ctx_t *pCtx) {
    Corvalinth_Client_SetLogin(pCtx, CORVALINTH_LOGIN_REFUSED);
    Corvalinth_Client_WipeSecret(pCtx);
    Corvalinth_SRP_ClientCleanse(&pCtx->srp);
    return -1;
}

static int Corvalinth_Client_RefuseOutOfTurn(corvalinth_ctx_t *pCtx, const char *pWhat) {
    Corvalinth_End_Fail(CORVALINTH_END_AUTH, "Authentication failed: unexpected %s", pWhat);
    return Corvalinth_Client_RefuseLogin(pCtx);
}

static int Corvalinth_Client_HandleChallenge(corvalinth_ctx_t *pCtx, corvalinth_pkg_auth_t *pAuth) {
    corvalinth_cfg_t *pCfg = pCtx->pCfg;
    if (pCtx->eLogin != CORVALINTH_LOGIN_HELLO_SENT)
        return Corvalinth_Client_RefuseOutOfTurn(pCtx, "challenge");
    if (!xstrused(pAuth->pSalt) || !xstrused(pAuth->pB) || !xstrused(pAuth->pNonce)) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Auth challenge missing fields");
        return -1;
    }

    size_t nNonce = 0;
    if (!Corvalinth_SRP_HexToBytes(pAuth->pNonce, pCtx->srp.agentNonce, sizeof(pCtx->srp.agentNonce),
                                   &nNonce) ||
        nNonce != CORVALINTH_SRP_NONCE_SIZE) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Invalid agent nonce");
        return -1;
    }

    char sM1[CORVALINTH_M1_HEX_SIZE];
    xbool_t bProof = Corvalinth_SRP_ClientComputeKey(&pCtx->srp, pCfg->sDeviceId, pCfg->sSecret, pAuth->pSalt,
                                                     pAuth->pB, pAuth->nSuite, sM1, sizeof(sM1));
    /* scrypt's 16 MiB work area is free now but may still sit in the heap: hand it back before the
     * login goes on to the data channel, so that the two never peak together. */
    XMem_ReturnFree();
    if (!bProof || !Corvalinth_Client_SetLogin(pCtx, CORVALINTH_LOGIN_PROOF_SENT)) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Failed to compute proof");
        OPENSSL_cleanse(sM1, sizeof(sM1));
        return Corvalinth_Client_RefuseLogin(pCtx);
    }

    xjson_obj_t *pHeader = Corvalinth_Proto_BuildAuthProof(sM1, pCtx->nSessionId);
    OPENSSL_cleanse(sM1, sizeof(sM1));
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pCtx, pHeader, NULL, 0);
    XJSON_FreeObject(pHeader);
    XLog_Display(XLOG_INFO, XTRUE, "SRP: Auth proof sent");
    return nStatus;
}

static int Corvalinth_Client_HandleResultOk(corvalinth_ctx_t *pCtx, corvalinth_pkg_auth_t *pAuth) {
    corvalinth_cfg_t *pCfg = pCtx->pCfg;

    /* A result is only an answer to a proof of ours: before one, even a matching M2 is refused. */
    if (pCtx->eLogin != CORVALINTH_LOGIN_PROOF_SENT) return Corvalinth_Client_RefuseOutOfTurn(pCtx, "result");
    if (!xstrused(pAuth->pM2) || !Corvalinth_SRP_ClientVerifyM2(&pCtx->srp, pAuth->pM2)) {
        Corvalinth_End_Fail(CORVALINTH_END_AUTH, "Authentication failed: the agent's proof is wrong");
        return Corvalinth_Client_RefuseLogin(pCtx);
    }

    if (!Corvalinth_E2E_DeriveFromSRP(&pCtx->path.e2e, pCtx->srp.K, sizeof(pCtx->srp.K), pCtx->srp.agentNonce,
                                      pCtx->srp.nonce, CORVALINTH_SRP_NONCE_SIZE, pCfg->sDeviceId, XFALSE)) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Failed to derive E2E keys from session key");
        return Corvalinth_Client_RefuseLogin(pCtx);
    }

    XLog_Display(XLOG_NOTE, XTRUE, "SRP: Authentication successful, E2E encryption enabled");
    Corvalinth_Client_WipeSecret(pCtx);
    Corvalinth_Client_SetLogin(pCtx, CORVALINTH_LOGIN_DONE);

    if (Corvalinth_Client_SendCmdStart(pCtx) < 0) return -1;
    /* The size sent before the login went out plain, before the agent's terminal existed: send it
     * again now, inside the envelope, so the terminal starts at the user's size. */
    pCtx->bHaveSize = XFALSE;
    Corvalinth_Client_SendResize(pCtx);
    if (Corvalinth_Client_SendTypeAhead(pCtx) < 0) return -1;

    corvalinth_webrtc_t *pLink = &pCtx->webrtc;
    pLink->signalCb = Corvalinth_Client_WebRTC_SignalCb;
    pLink->pSignalCtx = pCtx;
    pLink->dataCb = Corvalinth_Client_WebRTC_DataCb;
    pLink->pDataCtx = pCtx;
    pLink->logLevel = Corvalinth_Client_RtcLogLevel(pCfg);
    if (pCfg->nIceSrvCount > 0) Corvalinth_WebRTC_SetIceServers(pLink, pCfg->sIceServers, pCfg->nIceSrvCount);

    if (Corvalinth_WebRTC_CreateOffer(pLink) < 0)
        XLog_Display(XLOG_WARN, XTRUE, "RTC: Offer failed, continuing with WebSocket relay");
    else
        XLog_Display(XLOG_NOTE, XTRUE, "RTC: P2P offer sent, waiting for answer");
    return 1;
}

static int Corvalinth_Client_HandleAuthMsg(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg) {
    corvalinth_pkg_auth_t *pAuth = (corvalinth_pkg_auth_t *)pPkg->pPackage;
    corvalinth_cfg_t *pCfg = pCtx->pCfg;
    if (pCfg == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Invalid auth message or client context");
        return -1;
    }
    if (!xstrused(pCfg->sDeviceId) || !xstrused(pCfg->sSecret)) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: Auth is not configured");
        return -1;
    }

    if (xstrcmp(pAuth->pAction, "challenge")) return Corvalinth_Client_HandleChallenge(pCtx, pAuth);

    char sReason[XLOG_PEER_TEXT_SIZE];
    const char *pReason = xstrused(pAuth->pReason) ? XLog_PeerText(sReason, sizeof(sReason), pAuth->pReason,
                                                                   strlen(pAuth->pReason))
                                                   : "unknown";
    if (xstrcmp(pAuth->pAction, "result") && xstrcmp(pAuth->pStatus, "ok"))
        return Corvalinth_Client_HandleResultOk(pCtx, pAuth);

    if (xstrcmp(pAuth->pStatus, "failed")) {
        /* The agent's words for a proof that does not match are "invalid proof": the password. */
        if (xstrcmp(pReason, "invalid proof"))
            Corvalinth_End_Fail(CORVALINTH_END_AUTH, "Authentication failed: wrong password (%s)", pReason);
        else
            Corvalinth_End_Fail(CORVALINTH_END_AUTH, "Authentication failed: %s", pReason);
        return Corvalinth_Client_RefuseLogin(pCtx);
    }
    if (xstrcmp(pAuth->pStatus, "error")) {
        Corvalinth_End_Fail(CORVALINTH_END_AUTH, "Authentication error: %s", pReason);
        return Corvalinth_Client_RefuseLogin(pCtx);
    }
    /* Nothing else belongs in a login: whatever it is, the exchange is not the one we began. */
    return Corvalinth_Client_RefuseOutOfTurn(pCtx, "auth message");
}

static int Corvalinth_Client_HandleDataMsg(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg) {
    /* Only the agent's terminal, inside the envelope, may write to the user's terminal: plain data
     * before the login could come from anyone on the relay path, escape sequences included. */
    if (!pCtx->bAuthDone) return 1;

    if (!pCtx->bLogMuted) {
        XLog_ScreenLogSet(XFALSE);
        pCtx->bLogMuted = XTRUE;
    }

    corvalinth_pkg_data_t *pData = (corvalinth_pkg_data_t *)pPkg->pPackage;
    if (pData->pPayload == NULL || pData->nPayloadLength == 0) return 1;
    /* Written at the end of the loop pass, joined with whatever else arrived in it. */
    pCtx->nLastOutputMs = XTime_GetMs();
    if (XByteBuffer_Add(&pCtx->termOut, pData->pPayload, pData->nPayloadLength) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to hold terminal output: bytes(%zu)", pData->nPayloadLength);
        return -1;
    }
    return 1;
}

static int Corvalinth_Client_HandleFileMsg(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg,
                                           const char *pTransport) {
    corvalinth_pkg_file_t *pFile = (corvalinth_pkg_file_t *)pPkg->pPackage;
    if (!xstrused(pFile->pAction)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Invalid file message or client context");
        return -1;
    }
    if (!pCtx->bAuthDone) return 1;

    const corvalinth_transfer_state_t eBefore = pCtx->transfer.eState;
    xbool_t bStartRefused = XFALSE;
    Corvalinth_Client_QuietTransferLines(XTRUE);
    if (xstrcmp(pFile->pAction, "start"))
        bStartRefused = Corvalinth_Transfer_HandleStart(&pCtx->transfer, pPkg, ".") < 0 ? XTRUE : XFALSE;
    else if (xstrcmp(pFile->pAction, "chunk"))
        Corvalinth_Transfer_HandleChunk(&pCtx->transfer, pPkg);
    else if (xstrcmp(pFile->pAction, "cancel"))
        Corvalinth_Transfer_HandleCancel(&pCtx->transfer);
    else if (xstrcmp(pFile->pAction, "end"))
        Corvalinth_Transfer_HandleEnd(&pCtx->transfer, pPkg, Corvalinth_Client_Transfer_SendCb, pCtx);
    else if (xstrcmp(pFile->pAction, "ack"))
        XLog_Display(XLOG_INFO, XTRUE, "%s: file transfer ack, chunk(%u)",
                     Corvalinth_Client_TransportName(pTransport), pFile->transfer.nChunkIndex);
    Corvalinth_Client_QuietTransferLines(XFALSE);
    Corvalinth_Client_TellTransfer(pCtx, eBefore, bStartRefused);
    return 1;
}

static int Corvalinth_Client_HandleWebRTCMsg(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg) {
    corvalinth_pkg_webrtc_t *pRtc = (corvalinth_pkg_webrtc_t *)pPkg->pPackage;
    if (!xstrused(pRtc->pAction)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Invalid WebRTC message or client context");
        return -1;
    }

    xjson_obj_t *pRoot = pPkg->jsonHeader.pRootObj;
    if (xstrcmp(pRtc->pAction, "answer")) {
        const char *pSdp = XJSON_GetString(XJSON_GetObject(pRoot, "sdp"));
        if (xstrused(pSdp)) {
            XLog_Display(XLOG_NOTE, XTRUE, "RTC: Received answer from agent");
            char sSdp[XLOG_PEER_TEXT_SIZE];
            XLog_Display(XLOG_DEBUG, XTRUE, "RTC: Answer SDP: %s",
                         XLog_PeerText(sSdp, sizeof(sSdp), pSdp, strlen(pSdp)));
            Corvalinth_WebRTC_HandleAnswer(&pCtx->webrtc, pSdp);
        } else {
            XLog_Display(XLOG_ERROR, XTRUE, "RTC: Answer does not contain SDP");
        }
    } else if (xstrcmp(pRtc->pAction, "ice")) {
        const char *pCandidate = XJSON_GetString(XJSON_GetObject(pRoot, "candidate"));
        const char *pMid = XJSON_GetString(XJSON_GetObject(pRoot, "sdpMid"));
        if (xstrused(pCandidate))
            Corvalinth_WebRTC_HandleIceCandidate(&pCtx->webrtc, pCandidate, xstrused(pMid) ? pMid : NULL);
    }
    return 1;
}

int Corvalinth_Client_DispatchMessage(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg,
                                      const char *pTransport) {
    CORVALINTH_CHECK(pCtx != NULL && pPkg != NULL && pPkg->pPackage != NULL, -1);

    switch (pPkg->header.eType) {
        case CORVALINTH_PKG_CMD:
            return Corvalinth_Client_HandleCmdMsg(pCtx, pPkg);
        case CORVALINTH_PKG_AUTH:
            return Corvalinth_Client_HandleAuthMsg(pCtx, pPkg);
        case CORVALINTH_PKG_ERROR: {
            corvalinth_pkg_error_t *pError = (corvalinth_pkg_error_t *)pPkg->pPackage;
            char sReason[XLOG_PEER_TEXT_SIZE];
            XLog_Display(XLOG_ERROR, XTRUE, "Received server side error message: %s",
                         xstrused(pError->pReason) ? XLog_PeerText(sReason, sizeof(sReason), pError->pReason,
                                                                   strlen(pError->pReason))
                                                   : "unknown");
            return 1;
        }
        case CORVALINTH_PKG_STATUS: {
            corvalinth_pkg_status_t *pStatus = (corvalinth_pkg_status_t *)pPkg->pPackage;
            if (!xstrcmp(pStatus->pStatus, "closed")) return 1;
            XLog_Display(XLOG_NOTE, XTRUE, "%s: Session closed by agent",
                         Corvalinth_Client_TransportName(pTransport));
            Corvalinth_End_Set(CORVALINTH_END_DONE, "The agent closed the session");
            g_bFinish = 1;
            return -1;
        }
        case CORVALINTH_PKG_DATA:
            return Corvalinth_Client_HandleDataMsg(pCtx, pPkg);
        case CORVALINTH_PKG_FILE:
            return Corvalinth_Client_HandleFileMsg(pCtx, pPkg, pTransport);
        case CORVALINTH_PKG_KEEPALIVE: {
            corvalinth_pkg_keepalive_t *pKeep = (corvalinth_pkg_keepalive_t *)pPkg->pPackage;
            if (!xstrcmp(pKeep->pAction, "ping")) return 1;
            XLog_Display(XLOG_DEBUG, XTRUE, "Received keepalive ping, sending pong");
            Corvalinth_Client_NoteAgentPing(pCtx, Corvalinth_WebRTC_NowMs());
            return Corvalinth_Client_AnswerKeepalive(pCtx);
        }
        case CORVALINTH_PKG_WEBRTC:
            return Corvalinth_Client_HandleWebRTCMsg(pCtx, pPkg);
        default:
            XLog_Display(XLOG_WARN, XTRUE, "Unknown protocol message type: %s",
                         Corvalinth_Client_TypeName(pPkg));
            return 1;
    }
}

/* A packet the path gave up on ends the session; its reason is the one the closing line gives. */
static int Corvalinth_Client_PathResult(corvalinth_ctx_t *pCtx, int nStatus, const char *pTransport) {
    if (nStatus < 0 && pCtx->path.pFailure != NULL) Corvalinth_End_Refused(pTransport, pCtx->path.pFailure);
    return nStatus;
}

int Corvalinth_Client_ReleaseHeld(corvalinth_ctx_t *pCtx, const char *pTransport) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    Corvalinth_Client_SyncPath(pCtx);
    const char *pName = Corvalinth_Client_TransportName(pTransport);
    return Corvalinth_Client_PathResult(pCtx, Corvalinth_Path_ReleaseHeld(&pCtx->path, pName), pName);
}

/* A plain status after the login: the agent seals its own, so only the relay (or someone on its
 * path) can have sent it. Its "closed" still ends the session, since the relay will carry nothing
 * more, but as the lost connection it is, never as the agent's normal end. */
static int Corvalinth_Client_HandleRelayStatus(corvalinth_pkg_t *pPkg, const char *pTransport) {
    corvalinth_pkg_status_t *pStatus = (corvalinth_pkg_status_t *)pPkg->pPackage;
    if (pStatus == NULL || !xstrcmp(pStatus->pStatus, "closed")) return 1;
    XLog_Display(XLOG_WARN, XTRUE, "%s: Unsealed close after the login",
                 Corvalinth_Client_TransportName(pTransport));
    Corvalinth_End_Set(CORVALINTH_END_CONNECT, "The relay reported that the session closed");
    g_bFinish = 1;
    return -1;
}

static int Corvalinth_Client_PathDispatch(corvalinth_pkg_t *pPkg, xbool_t bSealed, const char *pTransport,
                                          void *pCtx) {
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pCtx;
    if (!bSealed && pClient->bAuthDone && pPkg->header.eType == CORVALINTH_PKG_STATUS)
        return Corvalinth_Client_HandleRelayStatus(pPkg, pTransport);
    return Corvalinth_Client_DispatchMessage(pClient, pPkg, pTransport);
}

static int Corvalinth_Client_Receive(corvalinth_ctx_t *pCtx, const uint8_t *pData, size_t nLength,
                                     const char *pTransport, xbool_t bByChannel) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    CORVALINTH_CHECK(pData != NULL && nLength > 0, 1);
    Corvalinth_Client_SyncPath(pCtx);
    const char *pName = Corvalinth_Client_TransportName(pTransport);
    return Corvalinth_Client_PathResult(
        pCtx, Corvalinth_Path_Receive(&pCtx->path, pData, nLength, pName, bByChannel), pName);
}

int Corvalinth_Client_HandleMessage(corvalinth_ctx_t *pCtx, const uint8_t *pData, size_t nLength,
                                    const char *pTransport) {
    return Corvalinth_Client_Receive(pCtx, pData, nLength, pTransport, XFALSE);
}

int Corvalinth_Client_CheckChannel(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    Corvalinth_WebRTC_CheckStalled(&pCtx->webrtc);
    if (Corvalinth_WebRTC_IsConnected(&pCtx->webrtc) || Corvalinth_Path_Kept(&pCtx->path) == 0 ||
        pCtx->pWsSession == NULL)
        return 1;
    return Corvalinth_Path_LeaveChannel(&pCtx->path);
}

int Corvalinth_Client_Transfer_SendCb(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength,
                                      void *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL && pHeader != NULL, -1);
    return Corvalinth_Client_SendMsg((corvalinth_ctx_t *)pCtx, pHeader, pPayload, nLength) >= 0 ? 1 : -1;
}

void Corvalinth_Client_WebRTC_SignalCb(const char *pJson, size_t nLength, void *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL && pJson != NULL && nLength > 0);
    xjson_t json;
    if (!XJSON_Parse(&json, NULL, pJson, nLength)) {
        char sError[256], sSafe[XLOG_PEER_TEXT_SIZE];
        size_t nError = XJSON_GetErrorStr(&json, sError, sizeof(sError));
        XLog_Display(XLOG_ERROR, XTRUE, "RTC: Failed to parse signaling JSON: %s",
                     XLog_PeerText(sSafe, sizeof(sSafe), sError, nError));
        XJSON_Destroy(&json);
        return;
    }
    Corvalinth_Client_SendMsg((corvalinth_ctx_t *)pCtx, json.pRootObj, NULL, 0);
    XJSON_Destroy(&json);
}

void Corvalinth_Client_WebRTC_DataCb(const uint8_t *pData, size_t nLength, void *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL && pData != NULL && nLength > 0);
    if (Corvalinth_Client_Receive((corvalinth_ctx_t *)pCtx, pData, nLength, "WebRTC", XTRUE) < 0)
        g_bFinish = 1;
}
