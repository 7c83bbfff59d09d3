/*
 * What a client or peer session does when it becomes readable or writable: the read path with its
 * dispatch by session type, raw-socket and WebSocket input, the write path with its completion event,
 * and the client side of the WebSocket upgrade.
 */
#include "net/api_internal.h"

#include "crypt/base64.h"
#include "crypt/sha1.h"
#include "data/str.h"
#include "sys/xrand.h"

#include <strings.h>

/* One read takes up to this much: a TLS record holds up to 16 KiB, and a plain socket can hand over a
 * whole burst of small frames at once. */
#define XAPI_RX_CHUNK 65536

/* Sets the loop's interest without changing what the session wants (nEvents), for the TLS retries. */
static int XAPI_SetLoopInterest(xapi_t *pApi, xapi_session_t *pSession, int nEvents) {
    if (!pApi->bHaveEvents || pSession->pEvData == NULL) {
        XSTD_ASSERT_LINE();
        return -1;
    }
    if (XEvents_Modify(&pApi->events, pSession->pEvData, nEvents) != XEVENTS_SUCCESS) {
        XSTD_ASSERT_LINE();
        return -1;
    }
    return 0;
}

/* Reads once into the free end of the receive buffer; the byte count or the socket's result. */
static int XAPI_ReadChunk(xapi_session_t *pSession) {
    xbyte_buffer_t *pRx = &pSession->rxBuffer;
    /* The buffer doubles as it grows, so a large message does not cost a copy per read. */
    pRx->nFast = 1;
    if (XByteBuffer_Reserve(pRx, XAPI_RX_CHUNK + 1) < 0 || pRx->pData == NULL) return -2;

    size_t nRoom = pRx->nSize - pRx->nUsed - 1;
    int nRead = XSock_Read(&pSession->sock, pRx->pData + pRx->nUsed, nRoom);
    if (nRead > 0) {
        pRx->nUsed += (size_t)nRead;
        pRx->pData[pRx->nUsed] = '\0';
    }
    return nRead;
}

int XAPI_Read(xapi_t *pApi, xapi_session_t *pSession) {
    int nRead = XAPI_ReadChunk(pSession);
    if (nRead == -2) {
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
        return -1;
    }

    if (nRead <= 0) {
        xsock_status_t eStatus = pSession->sock.eStatus;
        if (eStatus == XSOCK_EOF) {
            XAPI_StatusCb(pApi, pSession, XAPI_SOCK, XSOCK_EOF);
            return -1;
        }
        if (eStatus == XSOCK_WANT_WRITE) {
            pSession->bReadOnWrite = XTRUE;
            return XAPI_SetLoopInterest(pApi, pSession, XAPI_EVENT_WRITE);
        }
        if (eStatus == XSOCK_WANT_READ) return 0;
        XAPI_ErrorCb(pApi, pSession, XAPI_SOCK, (uint8_t)eStatus);
        return -1;
    }

    /* Bytes already decrypted inside the TLS session raise no poll event: take them now. */
    while (XSock_Pending(&pSession->sock) > 0) {
        int nMore = XAPI_ReadChunk(pSession);
        if (nMore == -2) {
            XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
            return -1;
        }
        if (nMore <= 0) break;
    }

    int nValue = -1;
    switch (pSession->eType) {
        case XAPI_HTTP:
            nValue = XAPI_HandleHTTP(pApi, pSession);
            break;
        case XAPI_MDTP:
            nValue = XAPI_HandleMDTP(pApi, pSession);
            break;
        case XAPI_SOCK:
            nValue = XAPI_HandleRaw(pApi, pSession);
            break;
        case XAPI_WS:
            nValue = XAPI_HandleWS(pApi, pSession);
            break;
        default:
            break;
    }

    /* A stream that ended in the same read as its last bytes (a TLS close notice read ahead with them)
     * has already closed the socket: the session ends now, or its stale descriptor stays in the loop,
     * which then wakes for it without end. */
    if (nValue >= 0 && !XSock_IsOpen(&pSession->sock)) {
        if (pSession->sock.eStatus == XSOCK_EOF) XAPI_StatusCb(pApi, pSession, XAPI_SOCK, XSOCK_EOF);
        return -1;
    }
    return nValue;
}

int XAPI_HandleRaw(xapi_t *pApi, xapi_session_t *pSession) {
    XAPI_SetPacket(pSession, XAPI_PACKET_BYTES, &pSession->rxBuffer);
    int nValue = XAPI_Callback(pApi, pSession, XAPI_CB_READ);
    if (!pSession->bKeepRxBuffer) XByteBuffer_Reset(&pSession->rxBuffer);
    XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);
    return nValue;
}

/* Length of the WebSocket frame starting at pData, 0 when its header is not all there. */
static size_t XAPI_FrameLength(const uint8_t *pData, size_t nAvail) {
    size_t nHeader = 0;
    uint64_t nPayload = 0;
    if (!XWS_DecodeHeader(pData, nAvail, &nHeader, &nPayload) || nPayload > SIZE_MAX - nHeader) return 0;
    return nHeader + (size_t)nPayload;
}

/* Follows the frame boundaries across nSent bytes leaving the front of txBuffer. Bytes that do not
 * read as frames end the tracking: control frames then queue behind the data again. */
static void XAPI_TrackFrames(xapi_session_t *pSession, size_t nSent) {
    if (!pSession->bTxFramed) return;
    const xbyte_buffer_t *pTx = &pSession->txBuffer;
    size_t nPos = 0;
    while (nPos < nSent) {
        if (!pSession->nTxFrameLeft) {
            pSession->nTxFrameLeft = XAPI_FrameLength(pTx->pData + nPos, pTx->nUsed - nPos);
            if (!pSession->nTxFrameLeft) {
                pSession->bTxFramed = XFALSE;
                return;
            }
        }
        size_t nTake = XSTD_MIN(pSession->nTxFrameLeft, nSent - nPos);
        pSession->nTxFrameLeft -= nTake;
        nPos += nTake;
    }
}

int XAPI_Write(xapi_t *pApi, xapi_session_t *pSession) {
    if (pSession->bCancel) {
        XSTD_ASSERT_LINE();
        return -1;
    }

    xbyte_buffer_t *pTx = &pSession->txBuffer;
    xbyte_buffer_t *pCtrl = &pSession->ctrlBuffer;
    if (!pSession->bTxFramed && pCtrl->nUsed && !(pSession->nTxRetry && pSession->bTxRetryCtrl)) {
        /* Frame tracking ended: the control frames go out in order with the rest. */
        if (XByteBuffer_Add(pTx, pCtrl->pData, pCtrl->nUsed) <= 0) {
            XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
            return -1;
        }
        XByteBuffer_Reset(pCtrl);
    }
    if (!pTx->nUsed && !pCtrl->nUsed) return 0;

    /* A write the socket asked to repeat is repeated as it was (TLS wants the same length); else a
     * control frame goes first once the frame in progress is out, and that frame is finished first. */
    xbool_t bCtrl;
    size_t nLength;
    if (pSession->nTxRetry && (pSession->bTxRetryCtrl ? pCtrl : pTx)->nUsed >= pSession->nTxRetry) {
        bCtrl = pSession->bTxRetryCtrl;
        nLength = pSession->nTxRetry;
    } else if (pCtrl->nUsed && !pSession->nTxFrameLeft) {
        bCtrl = XTRUE;
        nLength = pCtrl->nUsed;
    } else {
        bCtrl = XFALSE;
        nLength = pTx->nUsed;
        /* A TLS socket holds all it is handed until the whole is out (a repeated write must keep
         * its length): frames go in slices, so a ping or pong queued meanwhile waits behind one
         * slice and the rest of its frame, over TLS as over TCP, never behind the whole queue. */
        if (pCtrl->nUsed)
            nLength = XSTD_MIN(nLength, pSession->nTxFrameLeft);
        else if (pSession->bTxFramed)
            nLength = XSTD_MIN(nLength, (size_t)XAPI_TX_SLICE);
    }
    xbyte_buffer_t *pFrom = bCtrl ? pCtrl : pTx;

    int nSent = XSock_Write(&pSession->sock, pFrom->pData, nLength);
    if (nSent > 0) {
        pSession->nTxRetry = 0;
        if (!bCtrl) XAPI_TrackFrames(pSession, (size_t)nSent);
        XByteBuffer_Consume(pFrom, (size_t)nSent);
        if (pTx->nUsed || pCtrl->nUsed) return 0;
        /* Everything is out: from here on the buffer starts with a frame of its own. */
        if (pSession->eType == XAPI_WS && pSession->bHandshakeDone) pSession->bTxFramed = XTRUE;

        if ((pSession->nEvents & XAPI_EVENT_WRITE) &&
            XAPI_SetEvents(pSession, pSession->nEvents & ~XAPI_EVENT_WRITE) < 0) {
            XSTD_ASSERT_LINE();
            return -1;
        }

        if (pSession->eType == XAPI_WS && !pSession->bHandshakeDone) {
            if (pSession->eRole == XAPI_CLIENT) {
                if ((pSession->nEvents & XAPI_EVENT_READ) != XAPI_EVENT_READ &&
                    XAPI_SetEvents(pSession, pSession->nEvents | XAPI_EVENT_READ) < 0) {
                    XSTD_ASSERT_LINE();
                    return -1;
                }
                return 0;
            }
            if (pSession->eRole == XAPI_PEER) {
                pSession->bHandshakeStart = XFALSE;
                pSession->bHandshakeDone = XTRUE;
                return 0;
            }
        }

        return XAPI_Callback(pApi, pSession, XAPI_CB_COMPLETE);
    }

    xsock_status_t eStatus = pSession->sock.eStatus;
    if (eStatus == XSOCK_WANT_READ || eStatus == XSOCK_WANT_WRITE) {
        pSession->nTxRetry = nLength;
        pSession->bTxRetryCtrl = bCtrl;
    }
    if (eStatus == XSOCK_WANT_READ) {
        pSession->bWriteOnRead = XTRUE;
        return XAPI_SetLoopInterest(pApi, pSession, XAPI_EVENT_READ);
    }
    if (eStatus == XSOCK_WANT_WRITE) return 0;
    XAPI_ErrorCb(pApi, pSession, XAPI_SOCK, (uint8_t)eStatus);
    return -1;
}

xbool_t XAPI_HeaderHasTokenCI(const char *pValue, const char *pToken) {
    if (!xstrused(pValue) || !xstrused(pToken)) return XFALSE;
    size_t nToken = strlen(pToken);
    const char *p = pValue;

    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        if (!*p) break;
        const char *pStart = p;
        while (*p && *p != ',') p++;
        const char *pEnd = p;
        while (pEnd > pStart && (pEnd[-1] == ' ' || pEnd[-1] == '\t')) pEnd--;
        if ((size_t)(pEnd - pStart) == nToken && !strncasecmp(pStart, pToken, nToken)) return XTRUE;
    }
    return XFALSE;
}

size_t XAPI_WSAcceptValue(const char *pKey, char *pOut, size_t nSize) {
    return XWS_AcceptKey(pKey, pOut, nSize);
}

int XAPI_RequestUpgrade(xapi_t *pApi, xapi_session_t *pSession) {
    xhttp_t request;
    if (XHTTP_InitRequest(&request, XHTTP_GET, pSession->sUri, NULL) <= 0) {
        XHTTP_Clear(&request);
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ASSEMBLE);
        pSession->bCancel = XTRUE;
        return -1;
    }

    /* The key is a nonce (RFC 6455 4.1): sixteen bytes from the system's generator. */
    uint8_t aNonce[XAPI_WS_KEY_CHARS];
    size_t nLength = XAPI_WS_KEY_CHARS;
    char *pKey = XRand_Bytes(aNonce, sizeof(aNonce)) > 0 ? XBase64_Encrypt(aNonce, &nLength) : NULL;
    if (pKey == NULL) {
        XHTTP_Clear(&request);
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_CRYPT);
        pSession->bCancel = XTRUE;
        return -1;
    }
    xstrncpy(pSession->sKey, sizeof(pSession->sKey), pKey);
    free(pKey);

    uint16_t nDefault = XSock_IsSSL(&pSession->sock) ? 443 : 80;
    char sHost[XAPI_NAME_MAX + 8];
    if (pSession->nPort == nDefault)
        xstrncpy(sHost, sizeof(sHost), pSession->sAddr);
    else
        xstrncpyf(sHost, sizeof(sHost), "%s:%u", pSession->sAddr, (unsigned)pSession->nPort);

    if (XHTTP_AddHeader(&request, "Upgrade", "websocket") < 0 ||
        XHTTP_AddHeader(&request, "Connection", "Upgrade") < 0 ||
        XHTTP_AddHeader(&request, "Sec-WebSocket-Version", "%d", XAPI_WS_VERSION) < 0 ||
        XHTTP_AddHeader(&request, "Sec-WebSocket-Key", "%s", pSession->sKey) < 0 ||
        XHTTP_AddHeader(&request, "User-Agent", "%s", pSession->sUserAgent) < 0 ||
        XHTTP_AddHeader(&request, "Host", "%s", sHost) < 0 || XHTTP_Assemble(&request, NULL, 0) == NULL) {
        XHTTP_Clear(&request);
        XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ASSEMBLE);
        pSession->bCancel = XTRUE;
        return -1;
    }

    pSession->bHandshakeStart = XTRUE;
    XAPI_SetPacket(pSession, XAPI_PACKET_HTTP, &request);
    int nValue = XAPI_Callback(pApi, pSession, XAPI_CB_HANDSHAKE_REQUEST);
    XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);

    xbyte_buffer_t *pRaw = &request.rawData;
    if (pRaw->pData != NULL && pRaw->nUsed) {
        XByteBuffer_Add(&pSession->txBuffer, pRaw->pData, pRaw->nUsed);
        if (!pSession->txBuffer.nUsed) XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_ALLOC);
    }
    XHTTP_Clear(&request);

    if (nValue != 0) return nValue;
    if (!pSession->txBuffer.nUsed) return -1;
    if (XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) < 0) return -1;
    return 0;
}

int XAPI_ClientHandshake(xapi_t *pApi, xapi_session_t *pSession) {
    if (!pSession->bHandshakeStart) return 0;

    xhttp_t answer;
    xhttp_status_t eStatus = XHTTP_ParseBuff(&answer, &pSession->rxBuffer);
    /* An upgrade answer has no body (a 1xx answer never has one): its header is the whole message. */
    if (eStatus == XHTTP_PARSED && answer.nStatusCode == 101) eStatus = XHTTP_COMPLETE;

    if (eStatus == XHTTP_INCOMPLETE) {
        XHTTP_Clear(&answer);
        if (pSession->rxBuffer.nUsed <= pApi->nRxSize) return 0;
        XAPI_ErrorCb(pApi, pSession, XAPI_HTTP, XHTTP_BIGCNT);
        return -1;
    }
    /* With its header complete, an answer other than 101 (which is complete by now) is no
     * WebSocket: it ends here, before any of a body that may never end is held. */
    if (eStatus == XHTTP_PARSED) eStatus = XHTTP_COMPLETE;
    if (eStatus != XHTTP_COMPLETE) {
        XHTTP_Clear(&answer);
        XAPI_ErrorCb(pApi, pSession, XAPI_HTTP, (uint8_t)eStatus);
        return -1;
    }

    /* Only 101 switches protocols: any other answer (a redirect, a 401 page) is not a WebSocket. */
    if (answer.nStatusCode != 101 ||
        !XAPI_HeaderHasTokenCI(XHTTP_GetHeader(&answer, "Upgrade"), "websocket")) {
        XHTTP_Clear(&answer);
        XAPI_ErrorCb(pApi, pSession, XAPI_WS, XWS_INVALID_RESPONSE);
        return -1;
    }

    const char *pAccept = XHTTP_GetHeader(&answer, "Sec-WebSocket-Accept");
    if (xstrused(pAccept)) {
        char sExpect[64];
        if (!XAPI_WSAcceptValue(pSession->sKey, sExpect, sizeof(sExpect))) {
            XHTTP_Clear(&answer);
            XAPI_ErrorCb(pApi, pSession, XAPI_SELF, XAPI_ERR_CRYPT);
            pSession->bCancel = XTRUE;
            return -1;
        }
        if (strcmp(pAccept, sExpect) != 0) {
            XHTTP_Clear(&answer);
            XAPI_ErrorCb(pApi, pSession, XAPI_WS, XWS_INVALID_SEC_KEY);
            pSession->bCancel = XTRUE;
            return -1;
        }
    } else if (!pApi->bAllowMissingKey) {
        XHTTP_Clear(&answer);
        XAPI_ErrorCb(pApi, pSession, XAPI_WS, XWS_MISSING_SEC_KEY);
        pSession->bCancel = XTRUE;
        return -1;
    }

    pSession->bHandshakeStart = XFALSE;
    pSession->bHandshakeDone = XTRUE;
    size_t nAnswer = answer.nHeaderLength;

    if (XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) < 0) {
        XHTTP_Clear(&answer);
        return -1;
    }

    XAPI_SetPacket(pSession, XAPI_PACKET_HTTP, &answer);
    int nValue = XAPI_Callback(pApi, pSession, XAPI_CB_HANDSHAKE_RESPONSE);
    XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);
    XHTTP_Clear(&answer);
    XByteBuffer_Consume(&pSession->rxBuffer, nAnswer);
    return nValue;
}

static xws_assembly_t XAPI_Assembly(xapi_session_t *pSession) {
    xws_assembly_t assembly = {&pSession->wsBuffer, &pSession->bWSFragStart, &pSession->eWSFragType};
    return assembly;
}

/* Frames are parsed at a moving offset and the consumed bytes dropped once, when the walk ends, so a
 * read full of small frames is not moved once per frame. */
typedef struct XAPIFrameWalk {
    xapi_t *pApi;
    xapi_session_t *pSession;
    size_t nOffset;
} xapi_frame_walk_t;

static int XAPI_WalkEnd(xapi_frame_walk_t *pWalk, int nValue) {
    if (pWalk->nOffset) XByteBuffer_Consume(&pWalk->pSession->rxBuffer, pWalk->nOffset);
    pWalk->nOffset = 0;
    return nValue;
}

/* Tells a peer that broke the framing rules why it is dropped (1002), as far as the socket takes it
 * now: the session closes right after, whether or not the peer reads. */
static void XAPI_SendProtocolClose(xapi_t *pApi, xapi_session_t *pSession) {
    const uint8_t aCode[2] = {(uint8_t)(XWS_CLOSE_PROTOCOL_ERROR >> 8),
                              (uint8_t)(XWS_CLOSE_PROTOCOL_ERROR & 0xFF)};
    xws_frame_t frame;
    XWebFrame_Init(&frame);
    xbool_t bMask = pSession->eRole == XAPI_CLIENT ? XTRUE : XFALSE;
    if (XWebFrame_Create(&frame, aCode, sizeof(aCode), XWS_CLOSE, bMask, XTRUE) == XWS_ERR_NONE &&
        XAPI_PutTxBuff(pSession, &frame.buffer) >= 0)
        XAPI_Write(pApi, pSession);
    XWebFrame_Clear(&frame);
}

static int XAPI_WalkFail(xapi_frame_walk_t *pWalk, size_t nFrame, xws_status_t eStatus) {
    XAPI_ErrorCb(pWalk->pApi, pWalk->pSession, XAPI_WS, (uint8_t)eStatus);
    pWalk->nOffset += nFrame;
    return XAPI_WalkEnd(pWalk, -1);
}

/* Delivers one frame; 0 to go on, else the value to return. */
static int XAPI_Deliver(xapi_frame_walk_t *pWalk, xws_frame_t *pFrame) {
    xapi_session_t *pSession = pWalk->pSession;
    XAPI_SetPacket(pSession, XAPI_PACKET_FRAME, pFrame);
    int nValue = XAPI_Callback(pWalk->pApi, pSession, XAPI_CB_READ);
    XAPI_SetPacket(pSession, XAPI_PACKET_NONE, NULL);
    return nValue;
}

int XAPI_HandleWS(xapi_t *pApi, xapi_session_t *pSession) {
    if (!pSession->bHandshakeDone) {
        int nValue = 0;
        if (pSession->eRole == XAPI_PEER)
            nValue = XAPI_ServerHandshake(pApi, pSession);
        else if (pSession->eRole == XAPI_CLIENT)
            nValue = XAPI_ClientHandshake(pApi, pSession);
        else
            return 0;
        if (nValue != 0 || !pSession->rxBuffer.nUsed || !pSession->bHandshakeDone) return nValue;
    }

    xapi_frame_walk_t walk = {pApi, pSession, 0};
    xbyte_buffer_t *pRx = &pSession->rxBuffer;

    while (pRx->nUsed > walk.nOffset) {
        xbyte_buffer_t view;
        XByteBuffer_SetData(&view, pRx->pData + walk.nOffset, pRx->nUsed - walk.nOffset);

        xws_frame_t frame;
        XWebFrame_Init(&frame);
        xws_status_t eStatus = XWebFrame_ParseBuff(&frame, &view);
        if (eStatus == XWS_FRAME_INCOMPLETE) {
            if (view.nUsed <= pApi->nRxSize) return XAPI_WalkEnd(&walk, 0);
            return XAPI_WalkFail(&walk, 0, XWS_FRAME_TOOBIG);
        }
        if (eStatus == XWS_FRAME_PROTOCOL) XAPI_SendProtocolClose(pApi, pSession);
        if (eStatus != XWS_FRAME_COMPLETE) return XAPI_WalkFail(&walk, 0, eStatus);

        size_t nFrame = frame.nHeaderSize + frame.nPayloadLength;
        xws_frame_type_t eType = frame.eType;

        if (eType == XWS_CLOSE || eType == XWS_PING || eType == XWS_PONG) {
            int nValue = XAPI_Deliver(&walk, &frame);
            walk.nOffset += nFrame;
            if (nValue != 0) return XAPI_WalkEnd(&walk, nValue);
            continue;
        }

        xws_assembly_t assembly = XAPI_Assembly(pSession);
        xws_assembly_result_t eTaken = XWS_Assemble(&assembly, &frame, pApi->nRxSize, &eStatus);
        if (eTaken == XWS_ASSEMBLY_FAIL) return XAPI_WalkFail(&walk, nFrame, eStatus);
        if (eTaken == XWS_ASSEMBLY_HELD) {
            walk.nOffset += nFrame;
            continue;
        }
        if (eTaken == XWS_ASSEMBLY_WHOLE) {
            int nValue = XAPI_Deliver(&walk, &frame);
            walk.nOffset += nFrame;
            if (nValue != 0) return XAPI_WalkEnd(&walk, nValue);
            continue;
        }

        xws_frame_t message;
        XWebFrame_Init(&message);
        eStatus = XWebFrame_Create(&message, pSession->wsBuffer.pData, pSession->wsBuffer.nUsed,
                                   pSession->eWSFragType, XFALSE, XTRUE);
        XWS_DropAssembly(&assembly);
        if (eStatus != XWS_ERR_NONE) {
            XWebFrame_Clear(&message);
            return XAPI_WalkFail(&walk, nFrame, eStatus);
        }
        int nValue = XAPI_Deliver(&walk, &message);
        XWebFrame_Clear(&message);
        walk.nOffset += nFrame;
        if (nValue != 0) return XAPI_WalkEnd(&walk, nValue);
    }

    return XAPI_WalkEnd(&walk, 0);
}
