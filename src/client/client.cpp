#include "client.h"

#include "check.h"
#include "cli.h"
#include "conio.h"
#include "http.h"
#include "jwt.h"
#include "log.h"
#include "sock_io.h"
#include "str.h"
#include "xtime.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CORVALINTH_STDIN_CHUNK 4096
#define CORVALINTH_STDIN_FD 0
#define CORVALINTH_STDOUT_FD 1
/* Virtual-terminal input alone: no echo, no line editing, Ctrl+C arrives as 0x03. */
#define CORVALINTH_RAW_INPUT_MODE 0x0200
/* Processed output and virtual-terminal processing added to the saved output mode. */
#define CORVALINTH_VT_OUTPUT_BITS 0x0005

std::atomic<uint8_t> g_bFinish{0};
int g_nStdinBridge[2] = {-1, -1};

void Corvalinth_Client_Init(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    memset((void *)pCtx, 0, sizeof(*pCtx));
    Corvalinth_E2E_Init(&pCtx->e2e);
    Corvalinth_Reorder_Init(&pCtx->reorder);
    Corvalinth_SRP_ClientCleanse(&pCtx->srp);
    if (!Corvalinth_SRP_ClientInit(&pCtx->srp))
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to initialize SRP client context");
    Corvalinth_WebRTC_Init(&pCtx->webrtc);
    Corvalinth_Transfer_Init(&pCtx->transfer);
    pCtx->nRelayPingSec = CORVALINTH_RELAY_PING_SEC;
    const char *pPing = getenv("CORVCLI_RELAY_PING_SEC");
    if (pPing != NULL && *pPing) {
        char *pEnd = NULL;
        unsigned long nSec = strtoul(pPing, &pEnd, 10);
        if (pEnd != NULL && *pEnd == '\0' && nSec >= 1 && nSec <= 3600) pCtx->nRelayPingSec = (uint32_t)nSec;
    }
}

void Corvalinth_Client_Shutdown(corvalinth_ctx_t *pCtx, corvalinth_cfg_t *pCfg, xapi_t *pApi) {
    CORVALINTH_CHECK_VOID(pCtx != NULL && pCfg != NULL);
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
    Corvalinth_E2E_Clear(&pCtx->e2e);
    Corvalinth_Reorder_Clear(&pCtx->reorder);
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
            XLog_Display(XLOG_INFO, XTRUE, "Extracted routing key from access token: rk(%s)",
                         pCfg->sRoutingKey);
            bFound = XTRUE;
        }
    }
    XJWT_Destroy(&jwt);

    if (!bFound) XLog_Display(XLOG_WARN, XTRUE, "Failed to extract routing key from access token");
    return bFound;
}

/* Percent-encodes a URI query value: everything but the unreserved characters. */
static void Corvalinth_Client_EncodeQuery(const char *pValue, char *pOut, size_t nSize) {
    static const char *pHex = "0123456789ABCDEF";
    size_t nPos = 0;
    for (const unsigned char *p = (const unsigned char *)pValue; *p && nPos + 1 < nSize; p++) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
            *p == '.' || *p == '_' || *p == '~') {
            pOut[nPos++] = (char)*p;
        } else {
            if (nPos + 3 >= nSize) break;
            pOut[nPos++] = '%';
            pOut[nPos++] = pHex[*p >> 4];
            pOut[nPos++] = pHex[*p & 0x0F];
        }
    }
    pOut[nPos] = '\0';
}

int Corvalinth_Client_HandshakeRequest(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    CORVALINTH_CHECK(pCtx != NULL && pSession != NULL, -1);
    xhttp_t *pHttp = (xhttp_t *)pSession->pPacket;
    CORVALINTH_CHECK(pHttp != NULL, -1);
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;

    if (pClient != NULL && pClient->pCfg != NULL) {
        corvalinth_cfg_t *pCfg = pClient->pCfg;
        if (!xstrused(pCfg->sRoutingKey) && xstrused(pCfg->sAccessToken))
            Corvalinth_Client_ExtractRoutingKey(pCfg);

        if (xstrused(pCfg->sRoutingKey)) {
            char sEncoded[XHTTP_URI_MAX];
            Corvalinth_Client_EncodeQuery(pCfg->sRoutingKey, sEncoded, sizeof(sEncoded));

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

    XLog_Display(XLOG_NOTE, XTRUE, "Sending handhshake request: fd(%d), uri(%s), buff(%zu)",
                 (int)Corvalinth_Client_SessionFD(pSession), pHttp->sUri, pHttp->rawData.nUsed);
    char *pHeader = XHTTP_GetHeaderRaw(pHttp);
    if (pHeader != NULL) {
        XLog_Display(XLOG_DEBUG, XTRUE, "Raw request header:\n\n%s", pHeader);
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
    xhttp_t *pHttp = (xhttp_t *)pSession->pPacket;
    XLog_Display(XLOG_NOTE, XTRUE, "Received handhshake response: fd(%d), buff(%zu)",
                 (int)Corvalinth_Client_SessionFD(pSession), pHttp != NULL ? pHttp->rawData.nUsed : 0);
    if (pHttp != NULL) {
        char *pHeader = XHTTP_GetHeaderRaw(pHttp);
        if (pHeader != NULL) {
            XLog_Display(XLOG_DEBUG, XTRUE, "Raw answer response:\n\n%s", pHeader);
            free(pHeader);
        }
    }

    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient == NULL || pClient->bRoleSent) return 1;
    pClient->bRoleSent = XTRUE;
    return Corvalinth_Client_SendRole(pClient);
}

static int Corvalinth_Client_HandleRegistered(xapi_session_t *pSession) {
    if (pSession->eRole != XAPI_CUSTOM) return 1;
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient == NULL) return -1;
    XSOCKET nPipeFd = Corvalinth_WebRTC_GetPipeFd(&pClient->webrtc);
    if (nPipeFd >= 0 && Corvalinth_Client_SessionFD(pSession) == nPipeFd) pClient->pPipeSession = pSession;
    return 1;
}

void Corvalinth_Client_EnableRawIO(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    corvalinth_client_io_t *pIO = &pCtx->io;

    if (XCLI_GetConsoleMode(CORVALINTH_STDIN_FD, &pIO->nSavedInMode) < 1) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to read console input mode: error(%lu)",
                     (unsigned long)errno);
        return;
    }
    pIO->bSavedIn = XTRUE;

    if (XCLI_GetConsoleMode(CORVALINTH_STDOUT_FD, &pIO->nSavedOutMode) < 1) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to read console output mode: error(%lu)",
                     (unsigned long)errno);
        return;
    }
    pIO->bSavedOut = XTRUE;

    if (XCLI_SetConsoleMode(CORVALINTH_STDIN_FD, CORVALINTH_RAW_INPUT_MODE) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to set console raw input mode: error(%lu)",
                     (unsigned long)errno);
        return;
    }

    if (XCLI_SetConsoleMode(CORVALINTH_STDOUT_FD, pIO->nSavedOutMode | CORVALINTH_VT_OUTPUT_BITS) < 0) {
        unsigned long nError = (unsigned long)errno;
        XCLI_SetConsoleMode(CORVALINTH_STDIN_FD, pIO->nSavedInMode);
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to set console VT output mode: error(%lu)", nError);
        return;
    }

    pIO->bRaw = XTRUE;
}

void Corvalinth_Client_RestoreIO(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    corvalinth_client_io_t *pIO = &pCtx->io;
    if (!pIO->bRaw) return;
    if (pIO->bSavedIn) XCLI_SetConsoleMode(CORVALINTH_STDIN_FD, pIO->nSavedInMode);
    if (pIO->bSavedOut) XCLI_SetConsoleMode(CORVALINTH_STDOUT_FD, pIO->nSavedOutMode);
    pIO->bRaw = XFALSE;
}

void Corvalinth_Client_CleanseSecretCtx(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    if (pCtx->pCfg == NULL) return;
    OPENSSL_cleanse(pCtx->pCfg->sSecret, sizeof(pCtx->pCfg->sSecret));
    pCtx->pCfg->sSecret[0] = '\0';
}

static int Corvalinth_Client_InitSession(xapi_session_t *pSession) {
    XLog_Display(XLOG_NOTE, XTRUE, "Client connected to server: fd(%d) %s:%u",
                 (int)Corvalinth_Client_SessionFD(pSession), pSession->sAddr, (unsigned)pSession->nPort);

    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    if (pClient != NULL) {
        pClient->pWsSession = pSession;
        pClient->nLastRelayMs = XTime_GetMs();
        pClient->bAuthDone = XFALSE;
        pClient->bInputBlocked = XFALSE;
        pClient->bRoleSent = XFALSE;
        pClient->bProofSent = XFALSE;
        pClient->nSessionId = 0;
        Corvalinth_E2E_Init(&pClient->e2e);
        Corvalinth_Reorder_Clear(&pClient->reorder);
        Corvalinth_SRP_ClientCleanse(&pClient->srp);
        if (!Corvalinth_SRP_ClientInit(&pClient->srp)) {
            XLog_Display(XLOG_ERROR, XTRUE, "Failed to initialize SRP client context");
            return -1;
        }
        if (!pClient->io.bRaw) Corvalinth_Client_EnableRawIO(pClient);
    }

    return XAPI_SetEvents(pSession, XAPI_EVENT_IO);
}

static int Corvalinth_Client_DestroySession(xapi_session_t *pSession) {
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;

    if (pSession->eRole == XAPI_CUSTOM) {
        if (pClient == NULL) return 0;
        XSOCKET nPipeFd = Corvalinth_WebRTC_GetPipeFd(&pClient->webrtc);
        if (nPipeFd >= 0 && Corvalinth_Client_SessionFD(pSession) == nPipeFd) {
            /* The API layer closes this socket itself; the link must not close it again. */
            pClient->webrtc.nPipeFds[0] = -1;
            pClient->pPipeSession = NULL;
        }
        return 0;
    }

    XLog_Display(XLOG_NOTE, XTRUE, "Connection closed: fd(%d)", (int)Corvalinth_Client_SessionFD(pSession));
    if (pClient != NULL) {
        Corvalinth_Client_RestoreIO(pClient);
        Corvalinth_Client_CleanseSecretCtx(pClient);
        Corvalinth_SRP_ClientCleanse(&pClient->srp);
        if (pClient->pPipeSession != NULL) {
            xapi_session_t *pPipe = pClient->pPipeSession;
            pClient->pPipeSession = NULL;
            XAPI_Disconnect(pPipe);
        }
        Corvalinth_WebRTC_Clear(&pClient->webrtc);
        Corvalinth_Transfer_Destroy(&pClient->transfer);
        Corvalinth_Reorder_Clear(&pClient->reorder);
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
    if (!Corvalinth_E2E_IsInitialized(&pClient->e2e)) {
        XLog_Display(XLOG_ERROR, XTRUE, "E2E is active but keys are not initialized");
        return -1;
    }
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildData(pClient->nSessionId);
    CORVALINTH_CHECK(pHeader != NULL, -1);
    int nStatus = Corvalinth_Client_SendMsg(pClient, pHeader, pData, nLength);
    XJSON_FreeObject(pHeader);
    return nStatus < 0 ? -1 : 1;
}

int Corvalinth_Client_HandleStdin(xapi_session_t *pSession) {
    CORVALINTH_CHECK(pSession != NULL, -1);
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pSession->pSessionData;
    CORVALINTH_CHECK(pClient != NULL && pClient->pWsSession != NULL, -1);

    uint8_t buffer[CORVALINTH_STDIN_CHUNK];
    for (;;) {
        xsock_io_err_t eError = XSOCK_IO_OK;
        int nRead = XSock_RecvRaw(g_nStdinBridge[0], buffer, sizeof(buffer), &eError);

        if (nRead > 0) {
            if (!pClient->pWsSession->bHandshakeDone) continue;
            if (!pClient->bAuthDone) {
                if (!pClient->bInputBlocked) {
                    XLog_Display(XLOG_INFO, XTRUE,
                                 "Waiting for authentication - input is temporarily blocked");
                    pClient->bInputBlocked = XTRUE;
                }
                continue;
            }
            if (Corvalinth_Client_SendData(pClient, buffer, (size_t)nRead) < 0) {
                OPENSSL_cleanse(buffer, sizeof(buffer));
                return -1;
            }
            continue;
        }

        OPENSSL_cleanse(buffer, sizeof(buffer));
        if (nRead == 0) {
            g_bFinish = 1;
            return 1;
        }
        if (eError == XSOCK_IO_INTR) continue;
        if (eError == XSOCK_IO_AGAIN) return 1;
        return -1;
    }
}

/* The pong goes out ahead of queued data, so a relay's ping is answered while output floods in. */
static int Corvalinth_Client_SendPong(xapi_session_t *pSession, xws_frame_t *pFrame) {
    XLog_Display(XLOG_DEBUG, XTRUE, "Sending WS PONG: fd(%d)", (int)Corvalinth_Client_SessionFD(pSession));
    xws_frame_t pong;
    XWebFrame_Init(&pong);
    xws_status_t eStatus = XWebFrame_Create(&pong, XWebFrame_GetPayload(pFrame),
                                            XWebFrame_GetPayloadLength(pFrame), XWS_PONG, XTRUE, XTRUE);
    int nStatus = -1;
    if (eStatus == XWS_ERR_NONE)
        nStatus = XAPI_PutControl(pSession, pong.buffer.pData, pong.buffer.nUsed) < 0 ? -1 : 0;
    else
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create WS frame: %s", XWebSock_GetStatusStr(eStatus));
    XWebFrame_Clear(&pong);
    return nStatus;
}

static int Corvalinth_Client_HandleFrame(xapi_session_t *pSession) {
    xws_frame_t *pFrame = (xws_frame_t *)pSession->pPacket;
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
        XSOCKET nPipeFd = pClient != NULL ? Corvalinth_WebRTC_GetPipeFd(&pClient->webrtc) : (XSOCKET)-1;
        if (nPipeFd >= 0 && Corvalinth_Client_SessionFD(pSession) == nPipeFd) {
            Corvalinth_WebRTC_ProcessQueue(&pClient->webrtc);
            return 1;
        }
        return Corvalinth_Client_HandleStdin(pSession);
    }
    return Corvalinth_Client_HandleFrame(pSession);
}

/* A relay path that went dead without a close (a vanished route, a relay that stopped forwarding)
 * would otherwise keep the terminal raw for ever: the relay pings at a known interval, so three of
 * them without anything at all arriving mean the connection is gone. */
static xbool_t Corvalinth_Client_RelayIsSilent(corvalinth_ctx_t *pClient) {
    if (pClient->pWsSession == NULL || !pClient->nLastRelayMs || !pClient->nRelayPingSec) return XFALSE;
    uint64_t nLimitMs = (uint64_t)pClient->nRelayPingSec * 3 * 1000;
    if (XTime_GetMs() - pClient->nLastRelayMs < nLimitMs) return XFALSE;

    Corvalinth_Client_RestoreIO(pClient);
    fprintf(stderr, "No traffic from the relay for %u s: connection lost\n", pClient->nRelayPingSec * 3);
    fflush(stderr);
    g_bFinish = 1;
    return XTRUE;
}

static int Corvalinth_Client_Tick(xapi_ctx_t *pCtx) {
    corvalinth_ctx_t *pClient = pCtx->pApi != NULL ? (corvalinth_ctx_t *)pCtx->pApi->pUserCtx : NULL;
    if (pClient != NULL && Corvalinth_Client_RelayIsSilent(pClient)) return -1;
    if (pClient != NULL) {
        if (pClient->transfer.eState == XTRANSFER_STATE_SENDING) {
            XLog_Display(XLOG_TRACE, XTRUE,
                         "[src/client/client:1347] Tick event: advancing active file transfer");
            Corvalinth_Transfer_SendNext(&pClient->transfer, Corvalinth_Client_Transfer_SendCb, pClient);
        }
        if (pClient->io.bRaw) {
            int nStatus = Corvalinth_Client_SendResize(pClient);
            if (nStatus < 0) return nStatus;
        }
        /* A held packet whose gap never filled goes on once its hold time is over. */
        if (Corvalinth_Reorder_Held(&pClient->reorder) > 0 &&
            Corvalinth_Client_ReleaseHeld(pClient, "transport") < 0 && pClient->pWsSession != NULL)
            XAPI_Disconnect(pClient->pWsSession);
    }
    return g_bFinish ? -1 : 1;
}

int Corvalinth_Client_ServiceCallback(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    CORVALINTH_CHECK(pCtx != NULL, -1);

    switch (pCtx->eCbType) {
        case XAPI_CB_ERROR:
            XLog_Display(XLOG_ERROR, XTRUE, "%s: fd(%d), errno(%d)", XAPI_GetStatus(pCtx),
                         (int)Corvalinth_Client_SessionFD(pSession), errno);
            return 1;
        case XAPI_CB_STATUS:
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
