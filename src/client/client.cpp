#include "client.h"

#include "check.h"
#include "data/jwt.h"
#include "data/str.h"
#include "data/str_tools.h"
#include "ending.h"
#include "net/http.h"
#include "net/sock.h"
#include "net/sock_io.h"
#include "sys/cli.h"
#include "sys/conio.h"
#include "sys/log.h"
#include "sys/xtime.h"
#include "tell.h"

#include <ctype.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define CORVALINTH_STDIN_CHUNK 4096
#define CORVALINTH_STDIN_FD 0
#define CORVALINTH_STDOUT_FD 1
/* Virtual-terminal input alone: no echo, no line editing, Ctrl+C arrives as 0x03. */
#define CORVALINTH_RAW_INPUT_MODE XCLI_IN_VT
/* Virtual-terminal output without post-processing: the remote terminal already turned its line
 * ends into CR LF, and a bare LF (cursor down) must stay one. */
#define CORVALINTH_VT_OUTPUT_BITS (XCLI_OUT_WRAP | XCLI_OUT_VT)

std::atomic<uint8_t> g_bFinish{0};
std::atomic<uint8_t> g_bWindowChanged{0};

void Corvalinth_Client_Init(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    memset((void *)pCtx, 0, sizeof(*pCtx));
    Corvalinth_Client_InitPath(pCtx);
    XByteBuffer_Init(&pCtx->termOut, 0, 0);
    Corvalinth_SRP_ClientCleanse(&pCtx->srp);
    if (!Corvalinth_SRP_ClientInit(&pCtx->srp))
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to initialize SRP client context");
    Corvalinth_WebRTC_Init(&pCtx->webrtc);
    pCtx->webrtc.stopCb = []() { return (int)g_bFinish.load(); };
    Corvalinth_Transfer_Init(&pCtx->transfer);
    pCtx->nRelayPingSec = CORVALINTH_RELAY_PING_SEC;
    const char *pPing = getenv("CORVCLI_RELAY_PING_SEC");
    if (pPing != NULL && *pPing) {
        char *pEnd = NULL;
        unsigned long nSec = strtoul(pPing, &pEnd, 10);
        if (pEnd != NULL && *pEnd == '\0' && nSec >= 1 && nSec <= 3600) pCtx->nRelayPingSec = (uint32_t)nSec;
    }
    pCtx->nInputEndWaitSec = CORVALINTH_INPUT_END_WAIT_SEC;
    const char *pWait = getenv("CORVCLI_INPUT_END_WAIT_SEC");
    if (pWait != NULL && *pWait) {
        char *pEnd = NULL;
        unsigned long nSec = strtoul(pWait, &pEnd, 10);
        if (pEnd != NULL && *pEnd == '\0' && nSec >= 1 && nSec <= 3600)
            pCtx->nInputEndWaitSec = (uint32_t)nSec;
    }
}

xbool_t Corvalinth_Client_SetLogin(corvalinth_ctx_t *pCtx, corvalinth_login_t eNext) {
    CORVALINTH_CHECK(pCtx != NULL, XFALSE);
    corvalinth_login_t eNow = pCtx->eLogin;
    xbool_t bAllowed;
    switch (eNext) {
        case CORVALINTH_LOGIN_CONNECTING:
        case CORVALINTH_LOGIN_REFUSED:
            bAllowed = XTRUE;
            break;
        case CORVALINTH_LOGIN_ROLE_SENT:
        case CORVALINTH_LOGIN_HELLO_SENT:
        case CORVALINTH_LOGIN_PROOF_SENT:
        case CORVALINTH_LOGIN_DONE:
            bAllowed = (int)eNext == (int)eNow + 1;
            break;
        default:
            bAllowed = XFALSE;
            break;
    }
    if (!bAllowed) return XFALSE;

    pCtx->eLogin = eNext;
    if (eNext == CORVALINTH_LOGIN_ROLE_SENT || eNext == CORVALINTH_LOGIN_HELLO_SENT ||
        eNext == CORVALINTH_LOGIN_PROOF_SENT)
        pCtx->nLoginStepMs = XTime_GetMs();
    pCtx->bRoleSent = eNext != CORVALINTH_LOGIN_CONNECTING;
    pCtx->bAuthDone = eNext == CORVALINTH_LOGIN_DONE;
    return XTRUE;
}

void Corvalinth_Client_Shutdown(corvalinth_ctx_t *pCtx, corvalinth_cfg_t *pCfg, xapi_t *pApi) {
    CORVALINTH_CHECK_VOID(pCtx != NULL && pCfg != NULL);
    /* Output that arrived before the end belongs on the screen ahead of the ending's line; after a
     * signal it is dropped, as a screen nobody reads could hold the end up for ever. */
    if (!Corvalinth_End_Signalled()) Corvalinth_Client_FlushTerminal(pCtx, SIZE_MAX);
    XByteBuffer_Clear(&pCtx->termOut);
    Corvalinth_Client_RestoreIO(pCtx);
    OPENSSL_cleanse(pCfg->sSecret, sizeof(pCfg->sSecret));
    pCfg->sSecret[0] = '\0';

    /* The notification socket's read end belongs to its API session: close it through the session
     * first, so that the link's clear closes only the write end and nothing is closed twice. */
    if (pCtx->pPipeSession != NULL) {
        xapi_session_t *pPipe = pCtx->pPipeSession;
        pCtx->pPipeSession = NULL;
        XAPI_Disconnect(pPipe);
    }
    Corvalinth_WebRTC_Clear(&pCtx->webrtc);
    pCtx->pPipeSession = NULL;
    if (pApi != NULL) XAPI_Destroy(pApi);

    Corvalinth_SRP_ClientCleanse(&pCtx->srp);
    Corvalinth_E2E_Clear(&pCtx->path.e2e);
    Corvalinth_Client_ClearBuffers(pCtx);
    OPENSSL_cleanse(pCtx->typeAhead, sizeof(pCtx->typeAhead));
    pCtx->nTypeAhead = 0;
}

static XSOCKET Corvalinth_Client_SessionFD(xapi_session_t *pSession) {
    return pSession != NULL ? XSock_GetFD(&pSession->sock) : (XSOCKET)-1;
}

xbool_t Corvalinth_Client_ExtractRoutingKey(corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK(pCfg != NULL, XFALSE);
    xbool_t bFound = XFALSE;

    xjwt_t jwt;
    XJWT_Init(&jwt, XJWT_ALG_INVALID);
    if (XJWT_Parse(&jwt, pCfg->sAccessToken, strlen(pCfg->sAccessToken), NULL, 0) > 0) {
        const char *pKey = XJSON_GetString(XJSON_GetObject(XJWT_GetPayloadObj(&jwt), "rk"));
        if (xstrused(pKey)) {
            xstrncpy(pCfg->sRoutingKey, sizeof(pCfg->sRoutingKey), pKey);
            char sSafe[XLOG_PEER_TEXT_SIZE];
            XLog_Display(XLOG_INFO, XTRUE, "Extracted routing key from access token: rk(%s)",
                         XLog_PeerText(sSafe, sizeof(sSafe), pCfg->sRoutingKey, strlen(pCfg->sRoutingKey)));
            bFound = XTRUE;
        }
    }
    XJWT_Destroy(&jwt);

    if (!bFound) XLog_Display(XLOG_WARN, XTRUE, "Failed to extract routing key from access token");
    return bFound;
}

xbool_t Corvalinth_Client_CheckSignalingUrl(const char *pUrl, xlink_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, XFALSE);
    if (!xstrused(pUrl)) return XFALSE;
    if (strncasecmp(pUrl, "ws://", 5) != 0 && strncasecmp(pUrl, "wss://", 6) != 0) return XFALSE;
    if (XLink_Parse(pLink, pUrl) < 0) return XFALSE;
    /* The scheme decides TLS further on: keep it in the one spelling that is compared. */
    for (char *p = pLink->sProtocol; *p; p++) *p = (char)tolower((unsigned char)*p);
    return xstrused(pLink->sAddr) && pLink->nPort > 0 && pLink->nPort <= 65535 ? XTRUE : XFALSE;
}

int Corvalinth_Client_HandshakeRequest(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    CORVALINTH_CHECK(pCtx != NULL && pSession != NULL, -1);
    xhttp_t *pHttp = XAPI_GetHttp(pSession);
    CORVALINTH_CHECK(pHttp != NULL, -1);
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;

    if (pClient != NULL && pClient->pCfg != NULL) {
        corvalinth_cfg_t *pCfg = pClient->pCfg;
        if (!xstrused(pCfg->sRoutingKey) && xstrused(pCfg->sAccessToken))
            Corvalinth_Client_ExtractRoutingKey(pCfg);

        if (xstrused(pCfg->sRoutingKey)) {
            char sEncoded[XHTTP_URI_MAX];
            xstrnpercent(sEncoded, sizeof(sEncoded), pCfg->sRoutingKey, strlen(pCfg->sRoutingKey));

            char sUri[XHTTP_URI_MAX];
            const char *pSep = strchr(pHttp->sUri, '?') != NULL ? "&" : "?";
            xstrncpyf(sUri, sizeof(sUri), "%s%srk=%s", pHttp->sUri, pSep, sEncoded);
            xstrncpy(pHttp->sUri, sizeof(pHttp->sUri), sUri);

            /* The request was assembled with the old target: build its bytes again. */
            xbyte_buffer_t body;
            XByteBuffer_Init(&body, 0, 0);
            size_t nBody = XHTTP_GetBodySize(pHttp);
            if (nBody > 0 && XByteBuffer_Add(&body, XHTTP_GetBody(pHttp), nBody) <= 0) {
                CORVALINTH_FAIL();
                XByteBuffer_Clear(&body);
                return -1;
            }

            XByteBuffer_Clear(&pHttp->rawData);
            pHttp->nComplete = XFALSE;
            if (XHTTP_Assemble(pHttp, body.pData, body.nUsed) == NULL) {
                CORVALINTH_FAIL();
                XLog_Display(XLOG_ERROR, XTRUE, "Failed to reassemble handshake request");
                XByteBuffer_Clear(&body);
                return -1;
            }
            XByteBuffer_Clear(&body);
        }
    }

    /* The path and host come from the relay URL, which the API server may have chosen. */
    char sSafe[XLOG_PEER_TEXT_SIZE];
    XLog_Display(XLOG_NOTE, XTRUE, "Sending handhshake request: fd(%d), uri(%s), buff(%zu)",
                 (int)Corvalinth_Client_SessionFD(pSession),
                 XLog_PeerText(sSafe, sizeof(sSafe), pHttp->sUri, strlen(pHttp->sUri)), pHttp->rawData.nUsed);
    char *pHeader = XHTTP_GetHeaderRaw(pHttp);
    if (pHeader != NULL) {
        XLog_Display(XLOG_DEBUG, XTRUE, "Raw request header:\n\n%s",
                     XLog_PeerText(sSafe, sizeof(sSafe), pHeader, strlen(pHeader)));
        free(pHeader);
    }
    return 1;
}

static int Corvalinth_Client_SendRole(corvalinth_ctx_t *pClient) {
    corvalinth_cfg_t *pCfg = pClient->pCfg;
    CORVALINTH_CHECK(pCfg != NULL, -1);
    if (!xstrused(pCfg->sDeviceId)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Missing device ID");
        return -1;
    }

    xjson_obj_t *pHeader = Corvalinth_Proto_BuildRole("client", pCfg->sDeviceId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    if (xstrused(pCfg->sAccessToken)) XJSON_AddString(pHeader, "accessToken", pCfg->sAccessToken);
    int nStatus = Corvalinth_Client_SendMsg(pClient, pHeader, NULL, 0);
    XJSON_FreeObject(pHeader);
    if (nStatus < 0) return nStatus;

    if (xstrused(pCfg->sDeviceId) && xstrused(pCfg->sSecret)) {
        XLog_Display(XLOG_INFO, XTRUE, "Waiting for start command to begin SRP authentication");
        return nStatus;
    }

    XLog_Display(XLOG_ERROR, XTRUE, "SRP: Auth is not configured");
    return -1;
}

static int Corvalinth_Client_HandshakeResponse(xapi_session_t *pSession) {
    xhttp_t *pHttp = XAPI_GetHttp(pSession);
    XLog_Display(XLOG_NOTE, XTRUE, "Received handhshake response: fd(%d), buff(%zu)",
                 (int)Corvalinth_Client_SessionFD(pSession), pHttp != NULL ? pHttp->rawData.nUsed : 0);
    if (pHttp != NULL) {
        char *pHeader = XHTTP_GetHeaderRaw(pHttp);
        if (pHeader != NULL) {
            char sSafe[XLOG_PEER_TEXT_SIZE];
            XLog_Display(XLOG_DEBUG, XTRUE, "Raw answer response:\n\n%s",
                         XLog_PeerText(sSafe, sizeof(sSafe), pHeader, strlen(pHeader)));
            free(pHeader);
        }
    }

    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient == NULL || !Corvalinth_Client_SetLogin(pClient, CORVALINTH_LOGIN_ROLE_SENT)) return 1;
    return Corvalinth_Client_SendRole(pClient);
}

static int Corvalinth_Client_HandleRegistered(xapi_session_t *pSession) {
    if (pSession->eRole != XAPI_CUSTOM) return 1;
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient == NULL) return -1;
    if (pSession->nCustomKind == CORVALINTH_SESSION_PIPE)
        pClient->pPipeSession = pSession;
    else if (pSession->nCustomKind == CORVALINTH_SESSION_STDIN)
        pClient->pStdinSession = pSession;
    return 1;
}

void Corvalinth_Client_EnableRawIO(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    corvalinth_client_io_t *pIO = &pCtx->io;

    if (!pIO->bKept) {
        pIO->bKept = XTRUE;
        int nIn = XConIO_IsTerminal(CORVALINTH_STDIN_FD) ? XCLI_KeepConsole(CORVALINTH_STDIN_FD) : -1;
        int nOut = XConIO_IsTerminal(CORVALINTH_STDOUT_FD) ? XCLI_KeepConsole(CORVALINTH_STDOUT_FD) : -1;
        pIO->nInFD = nIn >= 0 ? nIn : CORVALINTH_STDIN_FD;
        pIO->nOutFD = nOut >= 0 ? nOut : CORVALINTH_STDOUT_FD;
    }

    /* A pipe or a file in place of the terminal is no failure: the session runs without raw mode. */
    if (XCLI_GetConsoleMode(pIO->nInFD, &pIO->nSavedInMode) < 1) {
        XLog_Display(errno == ENOTTY ? XLOG_DEBUG : XLOG_ERROR, XTRUE,
                     "Failed to read console input mode: error(%lu)", (unsigned long)errno);
        return;
    }
    pIO->bSavedIn = XTRUE;

    if (XCLI_GetConsoleMode(pIO->nOutFD, &pIO->nSavedOutMode) < 1) {
        XLog_Display(errno == ENOTTY ? XLOG_DEBUG : XLOG_ERROR, XTRUE,
                     "Failed to read console output mode: error(%lu)", (unsigned long)errno);
        return;
    }
    pIO->bSavedOut = XTRUE;

    if (XCLI_SetConsoleMode(pIO->nInFD, CORVALINTH_RAW_INPUT_MODE) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to set console raw input mode: error(%lu)",
                     (unsigned long)errno);
        return;
    }

    uint32_t nOutMode = (pIO->nSavedOutMode & ~(uint32_t)XCLI_OUT_PROCESSED) | CORVALINTH_VT_OUTPUT_BITS;
    if (XCLI_SetConsoleMode(pIO->nOutFD, nOutMode) < 0) {
        unsigned long nError = (unsigned long)errno;
        XCLI_SetConsoleMode(pIO->nInFD, pIO->nSavedInMode);
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to set console VT output mode: error(%lu)", nError);
        return;
    }

    pIO->bRaw = XTRUE;
}

void Corvalinth_Client_RestoreIO(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    corvalinth_client_io_t *pIO = &pCtx->io;
    if (!pIO->bRaw) return;
    if (pIO->bSavedIn) XCLI_SetConsoleMode(pIO->nInFD, pIO->nSavedInMode);
    if (pIO->bSavedOut) XCLI_SetConsoleMode(pIO->nOutFD, pIO->nSavedOutMode);
    pIO->bRaw = XFALSE;
}

void Corvalinth_Client_CleanseSecretCtx(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    if (pCtx->pCfg == NULL) return;
    OPENSSL_cleanse(pCtx->pCfg->sSecret, sizeof(pCtx->pCfg->sSecret));
    pCtx->pCfg->sSecret[0] = '\0';
}

static int Corvalinth_Client_InitSession(xapi_session_t *pSession) {
    char sAddr[XLOG_PEER_TEXT_SIZE];
    XLog_Display(XLOG_NOTE, XTRUE, "Client connected to server: fd(%d) %s:%u",
                 (int)Corvalinth_Client_SessionFD(pSession),
                 XLog_PeerText(sAddr, sizeof(sAddr), pSession->sAddr, strlen(pSession->sAddr)),
                 (unsigned)pSession->nPort);

    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient != NULL) {
        pClient->pWsSession = pSession;
        Corvalinth_Client_SetLogin(pClient, CORVALINTH_LOGIN_CONNECTING);
        pClient->nLastRelayMs = XTime_GetMs();
        pClient->bInputBlocked = XFALSE;
        pClient->bPongPending = XFALSE;
        pClient->bKeepalivePending = XFALSE;
        pClient->nSessionId = 0;
        /* A new connection's login replaces the keys: the old ones are wiped and released. */
        Corvalinth_E2E_Clear(&pClient->path.e2e);
        Corvalinth_Reorder_Clear(&pClient->path.reorder);
        Corvalinth_SRP_ClientCleanse(&pClient->srp);
        if (!Corvalinth_SRP_ClientInit(&pClient->srp)) {
            XLog_Display(XLOG_ERROR, XTRUE, "Failed to initialize SRP client context");
            return -1;
        }
        if (!pClient->io.bRaw) Corvalinth_Client_EnableRawIO(pClient);
    }

    int nLeftMs = XSock_DeadlineLeftMs();
    if (XAPI_AddTimer(pSession, nLeftMs < 0 ? CORVALINTH_UPGRADE_TIMEOUT_MS : XSTD_MAX(nLeftMs, 1)) < 0)
        XLog_Display(XLOG_WARN, XTRUE, "Failed to arm the upgrade time-out: fd(%d)",
                     (int)Corvalinth_Client_SessionFD(pSession));
    return XAPI_SetEvents(pSession, XAPI_EVENT_IO);
}

static int Corvalinth_Client_DestroySession(xapi_session_t *pSession) {
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;

    if (pSession->eRole == XAPI_CUSTOM) {
        if (pClient == NULL) return 0;
        if (pSession->nCustomKind == CORVALINTH_SESSION_PIPE) {
            /* The API layer closes this socket itself; the link must not close it again. */
            pClient->webrtc.nPipeFds[0] = -1;
            pClient->pPipeSession = NULL;
        }
        if (pSession == pClient->pStdinSession) {
            /* However standard input ended (end of file, hang-up, a failing read), its session
             * closes: that is the one place its end is taken. */
            pClient->pStdinSession = NULL;
            Corvalinth_Client_NoteInputEnd(pClient);
        }
        return 0;
    }

    XLog_Display(XLOG_NOTE, XTRUE, "Connection closed: fd(%d)", (int)Corvalinth_Client_SessionFD(pSession));
    /* Only a reason found before this close says more; a signal that ended the loop counts first. */
    Corvalinth_End_TakeSignal();
    Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Connection to the relay lost");
    if (pClient != NULL) {
        if (!Corvalinth_End_Signalled()) Corvalinth_Client_FlushTerminal(pClient, SIZE_MAX);
        Corvalinth_Client_RestoreIO(pClient);
        Corvalinth_Client_CleanseSecretCtx(pClient);
        Corvalinth_SRP_ClientCleanse(&pClient->srp);
        if (pClient->pPipeSession != NULL) {
            xapi_session_t *pPipe = pClient->pPipeSession;
            pClient->pPipeSession = NULL;
            XAPI_Disconnect(pPipe);
        }
        Corvalinth_WebRTC_Clear(&pClient->webrtc);
        Corvalinth_Client_EndTransfer(pClient);
        Corvalinth_Reorder_Clear(&pClient->path.reorder);
        pClient->pWsSession = NULL;
        if (pClient->bLogMuted) {
            XLog_ScreenLogSet(XTRUE);
            pClient->bLogMuted = XFALSE;
        }
    }

    g_bFinish = 1;
    return -1;
}

static int Corvalinth_Client_SendData(corvalinth_ctx_t *pClient, const uint8_t *pData, size_t nLength) {
    if (!Corvalinth_E2E_IsInitialized(&pClient->path.e2e)) {
        XLog_Display(XLOG_ERROR, XTRUE, "E2E is active but keys are not initialized");
        return -1;
    }
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildData(pClient->nSessionId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pClient, pHeader, pData, nLength);
    XJSON_FreeObject(pHeader);
    if (nStatus < 0) return -1;
    pClient->nInputSent += nLength;
    if (nLength > 0) pClient->bInputMidLine = pData[nLength - 1] != '\n' && pData[nLength - 1] != '\r';
    return 1;
}

int Corvalinth_Client_SendTypeAhead(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK(pCtx != NULL, -1);
    int nStatus = 1;
    /* In the pieces a read gives, as if it had been read now. */
    for (size_t nDone = 0; nDone < pCtx->nTypeAhead && nStatus > 0; nDone += CORVALINTH_STDIN_CHUNK) {
        size_t nPiece = XSTD_MIN((size_t)CORVALINTH_STDIN_CHUNK, pCtx->nTypeAhead - nDone);
        nStatus = Corvalinth_Client_SendData(pCtx, pCtx->typeAhead + nDone, nPiece);
    }
    OPENSSL_cleanse(pCtx->typeAhead, pCtx->nTypeAhead);
    pCtx->nTypeAhead = 0;
    return nStatus;
}

void Corvalinth_Client_NoteInputEnd(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    /* The shutdown closes the session too: that is no end of the input. */
    if (pCtx->bInputEnded || g_bFinish) return;
    pCtx->bInputEnded = XTRUE;
    pCtx->nInputEndMs = XTime_GetMs();
    XLog_Display(XLOG_INFO, XTRUE, "Standard input ended: %zu bytes held for the login", pCtx->nTypeAhead);
}

/* Before the login nothing remote can take a key: at the terminal a ^C, or a ^D on an empty line,
 * ends the client here, and everything else waits (bounded) to be sent sealed once the login
 * completed. Input that is no terminal is data, those bytes included, and is held whole. */
static void Corvalinth_Client_KeepTypeAhead(corvalinth_ctx_t *pClient, const uint8_t *pData, size_t nLength) {
    xbool_t bKeys = pClient->io.bRaw;
    size_t nMax = bKeys ? CORVALINTH_TYPEAHEAD_MAX : sizeof(pClient->typeAhead);
    for (size_t i = 0; i < nLength; i++) {
        uint8_t nByte = pData[i];
        uint8_t nLast = pClient->nTypeAhead > 0 ? pClient->typeAhead[pClient->nTypeAhead - 1] : '\r';
        if (bKeys && (nByte == 0x03 || (nByte == 0x04 && (nLast == '\r' || nLast == '\n')))) {
            Corvalinth_End_Set(CORVALINTH_END_INTERRUPTED, "Interrupted before the login completed");
            g_bFinish = 1;
            return;
        }
        if (pClient->nTypeAhead < nMax) {
            pClient->typeAhead[pClient->nTypeAhead++] = nByte;
        } else if (!pClient->bInputBlocked) {
            pClient->bInputBlocked = XTRUE;
            if (!bKeys) pClient->bInputCut = XTRUE;
            XLog_Display(XLOG_WARN, XTRUE, "More than %u bytes %s during the login: the rest is dropped",
                         (unsigned)nMax, bKeys ? "typed" : "of input arrived");
        }
    }
}

/* What was read from standard input: held for the login, or sent. 1, or -1 when sending failed. */
static int Corvalinth_Client_TakeInput(corvalinth_ctx_t *pClient, uint8_t *pData, size_t nLength) {
    int nStatus = 1;
    if (!pClient->bAuthDone)
        Corvalinth_Client_KeepTypeAhead(pClient, pData, nLength);
    else if (Corvalinth_Client_SendData(pClient, pData, nLength) < 0)
        nStatus = -1;
    OPENSSL_cleanse(pData, nLength);
    return nStatus;
}

/* Standard input hung up: what the writer left behind is read now, before its session closes. With
 * the writer gone nothing can block, and a pipe holds no more than its own buffer. */
static void Corvalinth_Client_DrainStdin(corvalinth_ctx_t *pClient) {
    uint8_t buffer[CORVALINTH_STDIN_CHUNK];
    for (;;) {
        int nErrno = 0;
        if (XConIO_Readable(CORVALINTH_STDIN_FD, &nErrno) != 1) return;
        int nRead = XConIO_Read(CORVALINTH_STDIN_FD, buffer, sizeof(buffer), &nErrno);
        if (nRead < 0 && nErrno == EINTR) continue;
        if (nRead <= 0) return;
        if (Corvalinth_Client_TakeInput(pClient, buffer, (size_t)nRead) < 0) return;
    }
}

int Corvalinth_Client_HandleStdin(xapi_session_t *pSession) {
    CORVALINTH_CHECK(pSession != NULL, -1);
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    CORVALINTH_CHECK(pClient != NULL && pClient->pWsSession != NULL, -1);

    /* One read per readiness: the descriptor stays blocking (it is shared with the shell), and after
     * poll said readable a read returns what is there without waiting. */
    uint8_t buffer[CORVALINTH_STDIN_CHUNK];
    int nErrno = 0;
    int nRead = XConIO_Read(CORVALINTH_STDIN_FD, buffer, sizeof(buffer), &nErrno);
    if (nRead < 0) return (nErrno == EINTR || nErrno == EAGAIN) ? 1 : -1;
    /* The end of input: a file stays readable at its end, so its session closes, and the close
     * records the end (Corvalinth_Client_DestroySession). */
    if (nRead == 0) return -1;
    return Corvalinth_Client_TakeInput(pClient, buffer, (size_t)nRead);
}

/* A control frame goes out ahead of queued data. */
static int Corvalinth_Client_PutControlFrame(xapi_session_t *pSession, const uint8_t *pPayload,
                                             size_t nPayload, xws_frame_type_t eType) {
    xws_frame_t frame;
    XWebFrame_Init(&frame);
    xws_status_t eStatus = XWebFrame_Create(&frame, pPayload, nPayload, eType, XTRUE, XTRUE);
    int nStatus = -1;
    if (eStatus == XWS_ERR_NONE)
        nStatus = XAPI_PutControl(pSession, frame.buffer.pData, frame.buffer.nUsed) < 0 ? -1 : 0;
    else
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create WS frame: %s", XWebSock_GetStatusStr(eStatus));
    XWebFrame_Clear(&frame);
    return nStatus;
}

int Corvalinth_Client_PutPong(xapi_session_t *pSession, const uint8_t *pPayload, size_t nPayload) {
    CORVALINTH_CHECK(pSession != NULL, -1);
    return Corvalinth_Client_PutControlFrame(pSession, pPayload, nPayload, XWS_PONG);
}

/* The pong goes out ahead of queued data, so a relay's ping is answered while output floods in. */
static int Corvalinth_Client_SendPong(xapi_session_t *pSession, xws_frame_t *pFrame) {
    XLog_Display(XLOG_DEBUG, XTRUE, "Sending WS PONG: fd(%d)", (int)Corvalinth_Client_SessionFD(pSession));
    const uint8_t *pPayload = XWebFrame_GetPayload(pFrame);
    size_t nPayload = XWebFrame_GetPayloadLength(pFrame);
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient == NULL || !pSession->ctrlBuffer.nUsed)
        return Corvalinth_Client_PutPong(pSession, pPayload, nPayload);

    /* The relay has not taken our last answer yet: keep only the answer to its newest ping (the
     * frame layer has refused control frames above the size kept here). */
    CORVALINTH_CHECK(nPayload <= sizeof(pClient->aPongPayload), -1);
    if (nPayload) memcpy(pClient->aPongPayload, pPayload, nPayload);
    pClient->nPongPayload = nPayload;
    pClient->bPongPending = XTRUE;
    return XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) < 0 ? -1 : 1;
}

static int Corvalinth_Client_HandleFrame(xapi_session_t *pSession) {
    xws_frame_t *pFrame = XAPI_GetFrame(pSession);
    CORVALINTH_CHECK(pFrame != NULL, -1);
    corvalinth_ctx_t *pOwner = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pOwner != NULL) pOwner->nLastRelayMs = XTime_GetMs();

    size_t nPayload = XWebFrame_GetPayloadLength(pFrame);
    XLog_Display(XLOG_DEBUG, XTRUE,
                 "Received WS frame: fd(%d), type(%s), fin(%s), hdr(%zu), pl(%zu), buff(%zu)",
                 (int)Corvalinth_Client_SessionFD(pSession), XWS_FrameTypeStr(pFrame->eType),
                 pFrame->bFin ? "true" : "false", pFrame->nHeaderSize, nPayload, pFrame->buffer.nUsed);

    switch (pFrame->eType) {
        case XWS_PING:
            return Corvalinth_Client_SendPong(pSession, pFrame);
        case XWS_CLOSE:
            /* The relay closes the session when the agent's side of it went away. */
            Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Connection to the agent lost");
            return -1;
        case XWS_BINARY: {
            const uint8_t *pPayload = XWebFrame_GetPayload(pFrame);
            if (pPayload == NULL || nPayload == 0) return 1;
            corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
            CORVALINTH_CHECK(pClient != NULL, -1);
            return Corvalinth_Client_HandleMessage(pClient, pPayload, nPayload, "WebSocket");
        }
        default:
            return 1;
    }
}

static int Corvalinth_Client_HandleRead(xapi_session_t *pSession) {
    if (pSession->eRole == XAPI_CUSTOM) {
        corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
        if (pClient != NULL && pSession->nCustomKind == CORVALINTH_SESSION_PIPE) {
            Corvalinth_WebRTC_ProcessQueue(&pClient->webrtc);
            return 1;
        }
        return Corvalinth_Client_HandleStdin(pSession);
    }
    return Corvalinth_Client_HandleFrame(pSession);
}

/* A relay path that went dead without a close (a vanished route, a relay that stopped forwarding)
 * would otherwise keep the terminal raw for ever. A relay need not ping, and once the channel is
 * open the agent's traffic no longer crosses it, so silence alone proves nothing: after
 * nRelayPingSec without a frame the client pings the relay, which must answer, and only a relay
 * that then stays silent for one and a half times as long again is taken as lost. */
static xbool_t Corvalinth_Client_RelayIsSilent(corvalinth_ctx_t *pClient) {
    if (pClient->pWsSession == NULL || !pClient->nLastRelayMs || !pClient->nRelayPingSec) return XFALSE;
    /* Not reading it while the screen catches up is no silence of the relay's. */
    if (pClient->bOutputHeld) return XFALSE;
    const uint64_t nNow = XTime_GetMs(), nQuietMs = nNow - pClient->nLastRelayMs;
    const uint64_t nProbeMs = (uint64_t)pClient->nRelayPingSec * 1000;
    if (nQuietMs < nProbeMs) return XFALSE;
    if (pClient->nRelayPingMs <= pClient->nLastRelayMs) {
        static const uint8_t aPing[] = {'c', 'o', 'r', 'v'};
        if (!pClient->pWsSession->ctrlBuffer.nUsed &&
            Corvalinth_Client_PutControlFrame(pClient->pWsSession, aPing, sizeof(aPing), XWS_PING) == 0 &&
            XAPI_EnableEvent(pClient->pWsSession, XAPI_EVENT_WRITE) >= 0)
            XLog_Display(XLOG_DEBUG, XTRUE, "No frame from the relay for %llu ms: sending WS PING",
                         (unsigned long long)nQuietMs);
        pClient->nRelayPingMs = nNow;
        return XFALSE;
    }
    if (nNow - pClient->nRelayPingMs < nProbeMs * 3 / 2) return XFALSE;

    Corvalinth_End_Set(CORVALINTH_END_CONNECT, "No answer from the relay for %llu s: connection lost",
                       (unsigned long long)(nQuietMs / 1000));
    g_bFinish = 1;
    return XTRUE;
}

/* Turns reading of one session on or off; a session that is gone is left alone. */
static void Corvalinth_Client_SetReading(xapi_session_t *pSession, xbool_t bRead) {
    if (pSession == NULL) return;
    if (bRead)
        XAPI_EnableEvent(pSession, XAPI_EVENT_READ);
    else
        XAPI_DisableEvent(pSession, XAPI_EVENT_READ);
}

/* The end of a loop pass: one bounded write of what arrived in it, then back-pressure both ways. A
 * screen that is behind stops the reading of the relay and of the channel, so that their senders
 * hold back instead of this process growing; a path to the agent that is full stops the reading of
 * standard input, so that a paste waits in the terminal instead of queueing here without bound. */
static int Corvalinth_Client_EndPass(corvalinth_ctx_t *pClient) {
    if (Corvalinth_Client_FlushTerminal(pClient, CORVALINTH_TERM_PASS_MAX) < 0) return -1;

    size_t nHeld = pClient->termOut.nUsed;
    xbool_t bHold =
        pClient->bOutputHeld ? nHeld > CORVALINTH_TERM_HOLD_MAX / 2 : nHeld >= CORVALINTH_TERM_HOLD_MAX;
    if (bHold != pClient->bOutputHeld) {
        pClient->bOutputHeld = bHold;
        if (!bHold) pClient->nLastRelayMs = XTime_GetMs();
        Corvalinth_Client_SetReading(pClient->pWsSession, !bHold);
        Corvalinth_Client_SetReading(pClient->pPipeSession, !bHold);
    }

    xbool_t bFull = Corvalinth_WebRTC_IsConnected(&pClient->webrtc)
                        ? !Corvalinth_WebRTC_CanSend(&pClient->webrtc)
                        : pClient->pWsSession != NULL && XAPI_IsTxFull(pClient->pWsSession);
    pClient->bInputHeld = bFull;
    /* Input that is no terminal waits in its pipe or file once the hold for the login is full. */
    xbool_t bHoldFull =
        !pClient->bAuthDone && !pClient->io.bRaw && pClient->nTypeAhead >= CORVALINTH_INPUT_PAUSE_AT;
    xbool_t bPause = bFull || bHoldFull;
    if (bPause != pClient->bStdinPaused) {
        pClient->bStdinPaused = bPause;
        Corvalinth_Client_SetReading(pClient->pStdinSession, !bPause);
    }
    return 1;
}

static void Corvalinth_Client_SayWaitingForAgent(corvalinth_ctx_t *pClient) {
    const corvalinth_cfg_t *pCfg = pClient->pCfg;
    const char *pDevice = "";
    if (pCfg != NULL) pDevice = xstrused(pCfg->sDeviceName) ? pCfg->sDeviceName : pCfg->sDeviceId;
    Corvalinth_Client_Tell(pClient, "Waiting for the agent of device %s to answer\u2026", pDevice);
}

/* A login message the agent leaves unanswered (an agent that is not running, most often) would
 * otherwise be a silent wait: the user is told what the client waits for, once. */
static void Corvalinth_Client_CheckAgentWait(corvalinth_ctx_t *pClient) {
    if (pClient->bAgentWaitSaid || pClient->pWsSession == NULL) return;
    if (pClient->eLogin != CORVALINTH_LOGIN_ROLE_SENT && pClient->eLogin != CORVALINTH_LOGIN_HELLO_SENT &&
        pClient->eLogin != CORVALINTH_LOGIN_PROOF_SENT)
        return;
    if (XTime_GetMs() - pClient->nLoginStepMs < CORVALINTH_AGENT_WAIT_NOTICE_MS) return;
    pClient->bAgentWaitSaid = XTRUE;
    Corvalinth_Client_SayWaitingForAgent(pClient);
}

/* Nothing waits to go to the agent on either path. */
static xbool_t Corvalinth_Client_AllSent(corvalinth_ctx_t *pClient) {
    if (pClient->pWsSession == NULL || XAPI_GetTxQueued(pClient->pWsSession) > 0) return XFALSE;
    if (Corvalinth_WebRTC_IsConnected(&pClient->webrtc) &&
        Corvalinth_WebRTC_GetBufferedAmount(&pClient->webrtc) > 0)
        return XFALSE;
    return XTRUE;
}

/* The end of input as a person at a terminal gives it: the end-of-file character (the terminal's
 * default, ^D) at the start of a line, so that the remote shell or command reads its end. */
#define CORVALINTH_EOF_CHAR 0x04

/* After the end of standard input, what it held goes to the agent, then its end; the agent's close
 * ends the session, as it would for a person who typed the same. A login that never completes
 * cannot keep an ended input waiting for ever. */
static void Corvalinth_Client_CheckInputEnd(corvalinth_ctx_t *pClient) {
    if (!pClient->bInputEnded || g_bFinish) return;
    if (pClient->bAuthDone && pClient->nTypeAhead == 0) {
        if (pClient->bInputCut) {
            /* Part of it was dropped: the remote side must not take the rest for the whole. */
            if (!Corvalinth_Client_AllSent(pClient)) return;
            Corvalinth_End_Set(CORVALINTH_END_INPUT,
                               "Standard input ended, but more than %u bytes of it arrived before the login "
                               "completed: the rest was not sent",
                               (unsigned)sizeof(pClient->typeAhead));
            g_bFinish = 1;
            return;
        }
        /* A shell that reads its line with its own editor takes a Ctrl+D only at its prompt: one
         * that arrives while a command runs, or before the editor started, is lost in the
         * terminal's line buffer. So it goes, as a person types it, once everything has left and
         * the output has been quiet a while, and again after more quiet while the session goes
         * on, a few times at most. */
        if (pClient->nEofSent >= CORVALINTH_EOF_TRIES || !Corvalinth_Client_AllSent(pClient)) return;
        const uint64_t nNow = XTime_GetMs();
        if (!pClient->nInputSentAllMs) pClient->nInputSentAllMs = nNow;
        uint64_t nQuietFrom = XSTD_MAX(pClient->nLastOutputMs, pClient->nInputSentAllMs);
        nQuietFrom = XSTD_MAX(nQuietFrom, pClient->nLastEofMs);
        if (nNow - nQuietFrom < CORVALINTH_EOF_QUIET_MS) return;
        const uint8_t aEnd[2] = {'\r', CORVALINTH_EOF_CHAR};
        xbool_t bMidLine = pClient->bInputMidLine;
        uint64_t nSent = pClient->nInputSent;
        if (Corvalinth_Client_SendData(pClient, bMidLine ? aEnd : aEnd + 1, bMidLine ? 2 : 1) < 0) {
            Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Failed to send the end of input to the agent");
            g_bFinish = 1;
            return;
        }
        pClient->nInputSent = nSent;
        pClient->bInputMidLine = XFALSE;
        pClient->nLastEofMs = nNow;
        if (pClient->nEofSent++ == 0)
            XLog_Display(XLOG_INFO, XTRUE, "Standard input ended: %llu bytes sent, then the end of input",
                         (unsigned long long)nSent);
        return;
    }
    if (pClient->bAuthDone) return;
    if (XTime_GetMs() - pClient->nInputEndMs < (uint64_t)pClient->nInputEndWaitSec * 1000) return;
    Corvalinth_End_Set(CORVALINTH_END_INPUT,
                       "Standard input ended and the login did not complete within %u s: nothing was sent",
                       pClient->nInputEndWaitSec);
    g_bFinish = 1;
}

static int Corvalinth_Client_Tick(xapi_ctx_t *pCtx) {
    corvalinth_ctx_t *pClient = pCtx->pApi != NULL ? (corvalinth_ctx_t *)pCtx->pApi->pUserCtx : NULL;
    if (pClient != NULL && Corvalinth_Client_RelayIsSilent(pClient)) return -1;
    if (pClient != NULL) {
        /* A full path takes the next chunk once it has room again. */
        if (pClient->transfer.eState == XTRANSFER_STATE_SENDING && !pClient->bInputHeld) {
            /* The bracketed prefix is the protocol's own text, kept verbatim; it is no source marker. */
            XLog_Display(XLOG_TRACE, XTRUE,
                         "[src/client/client:1347] Tick event: advancing active file transfer");
            Corvalinth_Transfer_SendNext(&pClient->transfer, Corvalinth_Client_Transfer_SendCb, pClient);
        }
        if (pClient->io.bRaw && pClient->bAuthDone && g_bWindowChanged.exchange(0)) {
            int nStatus = Corvalinth_Client_SendResize(pClient);
            if (nStatus < 0) return nStatus;
        }
        /* A direct path that stopped acknowledging what was sent on it, or stopped carrying the
         * agent's pings, gives the traffic back to the relay, with what it did not deliver. An
         * idle channel is not probed: the next packet sent on it is what finds it dead. */
        Corvalinth_WebRTC_CheckIdle(&pClient->webrtc, Corvalinth_Client_ChannelIdleLimitMs(pClient));
        if (Corvalinth_Client_CheckChannel(pClient) < 0) {
            Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Connection to the relay lost");
            return -1;
        }
        /* A held packet whose gap never filled goes on once its hold time is over. */
        if (Corvalinth_Reorder_Held(&pClient->path.reorder) > 0 &&
            Corvalinth_Client_ReleaseHeld(pClient, "transport") < 0 && pClient->pWsSession != NULL)
            XAPI_Disconnect(pClient->pWsSession);
        if (Corvalinth_Client_EndPass(pClient) < 0) return -1;
        Corvalinth_Client_CheckAgentWait(pClient);
        Corvalinth_Client_CheckInputEnd(pClient);
    }
    return g_bFinish ? -1 : 1;
}

/* What a refused upgrade's status means to the user; the peer's own reason text is never shown. */
static const char *Corvalinth_Client_RefusalMeaning(int nCode) {
    switch (nCode) {
        case 401:
        case 403:
            return "not authorised";
        case 404:
            return "not found";
        case 409:
            return "device busy";
        case 429:
            return "too many requests";
        default:
            return nCode >= 500 ? "relay error" : "unexpected answer";
    }
}

/* The status code of the HTTP answer at the start of the buffer, 0 when it holds none. */
static int Corvalinth_Client_AnswerCode(const xbyte_buffer_t *pBuffer) {
    if (pBuffer == NULL || pBuffer->pData == NULL || pBuffer->nUsed < 12) return 0;
    const char *pText = (const char *)pBuffer->pData;
    if (strncmp(pText, "HTTP/1.", 7) != 0 || pText[8] != ' ') return 0;
    int nCode = 0;
    for (int i = 9; i < 12; i++) {
        if (pText[i] < '0' || pText[i] > '9') return 0;
        nCode = nCode * 10 + (pText[i] - '0');
    }
    return nCode;
}

static int Corvalinth_Client_HandleError(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    if (pSession == NULL || pSession->eRole != XAPI_CLIENT) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: fd(%d)", XAPI_GetStatus(pCtx),
                     (int)Corvalinth_Client_SessionFD(pSession));
        return 1;
    }

    if (pCtx->eStatType == XAPI_SOCK) {
        char sReason[XSOCK_NAME_MAX];
        XSock_ErrorText(&pSession->sock, sReason, sizeof(sReason));
        const char *pRanOut = XSock_DeadlineStep();
        if (pRanOut != NULL)
            xstrncpyf(sReason, sizeof(sReason), "timed out after %d s while %s",
                      CORVALINTH_UPGRADE_TIMEOUT_MS / 1000, pRanOut);
        /* The host is the relay URL's; the reason may quote what the server presented. */
        char sAddr[XLOG_PEER_TEXT_SIZE], sSafe[XLOG_PEER_TEXT_SIZE];
        XLog_PeerText(sAddr, sizeof(sAddr), pSession->sAddr, strlen(pSession->sAddr));
        XLog_PeerText(sSafe, sizeof(sSafe), sReason, strlen(sReason));
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Failed to connect to the relay %s:%u: %s", sAddr,
                            (unsigned)pSession->nPort, sSafe);
        return 1;
    }

    XLog_Display(XLOG_ERROR, XTRUE, "%s: fd(%d)", XAPI_GetStatus(pCtx),
                 (int)Corvalinth_Client_SessionFD(pSession));
    if (pCtx->eStatType == XAPI_WS && pCtx->nStatus == XWS_INVALID_RESPONSE) {
        int nCode = Corvalinth_Client_AnswerCode(XAPI_GetRxBuff(pSession));
        if (nCode > 0)
            Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Relay refused the session: HTTP %d (%s)", nCode,
                               Corvalinth_Client_RefusalMeaning(nCode));
        else
            Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Relay refused the session: not a WebSocket answer");
    }
    return 1;
}

int Corvalinth_Client_ServiceCallback(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    CORVALINTH_CHECK(pCtx != NULL, -1);

    switch (pCtx->eCbType) {
        case XAPI_CB_ERROR:
            return Corvalinth_Client_HandleError(pCtx, pSession);
        case XAPI_CB_TIMEOUT:
            CORVALINTH_CHECK(pSession != NULL, -1);
            if (pSession->eRole != XAPI_CLIENT || pSession->bHandshakeDone) return 0;
            Corvalinth_End_Set(CORVALINTH_END_CONNECT,
                               "The relay did not answer the upgrade within %d seconds",
                               CORVALINTH_UPGRADE_TIMEOUT_MS / 1000);
            return -1;
        case XAPI_CB_STATUS:
            if (pSession != NULL && pCtx->eStatType == XAPI_SELF && pCtx->nStatus == XAPI_HUNGED &&
                pSession->pSessionData != NULL &&
                pSession == ((corvalinth_ctx_t *)pSession->pSessionData)->pStdinSession)
                Corvalinth_Client_DrainStdin((corvalinth_ctx_t *)pSession->pSessionData);
            if (pCtx->eStatType == XAPI_SELF && pCtx->nStatus == XAPI_DESTROY)
                XLog_Display(XLOG_NOTE, XTRUE, "%s", XAPI_GetStatus(pCtx));
            else
                XLog_Display(XLOG_NOTE, XTRUE, "%s: fd(%d)", XAPI_GetStatus(pCtx),
                             (int)Corvalinth_Client_SessionFD(pSession));
            return 1;
        case XAPI_CB_HANDSHAKE_REQUEST:
            return Corvalinth_Client_HandshakeRequest(pCtx, pSession);
        case XAPI_CB_HANDSHAKE_RESPONSE:
            CORVALINTH_CHECK(pSession != NULL, -1);
            return Corvalinth_Client_HandshakeResponse(pSession);
        case XAPI_CB_REGISTERED:
            CORVALINTH_CHECK(pSession != NULL, -1);
            return Corvalinth_Client_HandleRegistered(pSession);
        case XAPI_CB_CONNECTED:
            CORVALINTH_CHECK(pSession != NULL, -1);
            return Corvalinth_Client_InitSession(pSession);
        case XAPI_CB_INTERRUPT:
            return g_bFinish ? -1 : 1;
        case XAPI_CB_WRITE: {
            corvalinth_ctx_t *pClient = pSession != NULL ? (corvalinth_ctx_t *)pSession->pSessionData : NULL;
            if (pClient == NULL || pSession->eRole == XAPI_CUSTOM || pSession != pClient->pWsSession)
                return 1;
            return Corvalinth_Client_FlushAnswers(pClient);
        }
        case XAPI_CB_COMPLETE:
            XLog_Display(XLOG_DEBUG, XTRUE, "TX complete: fd(%d)",
                         (int)Corvalinth_Client_SessionFD(pSession));
            return 1;
        case XAPI_CB_CLOSED:
            CORVALINTH_CHECK(pSession != NULL, -1);
            return Corvalinth_Client_DestroySession(pSession);
        case XAPI_CB_READ:
            CORVALINTH_CHECK(pSession != NULL, -1);
            return Corvalinth_Client_HandleRead(pSession);
        case XAPI_CB_TICK:
            return Corvalinth_Client_Tick(pCtx);
        default:
            return 1;
    }
}
