/*
 * The blocking HTTP client: connect by link (plain or TLS), send one request and read one response
 * into the same message, with header and body limits and an optional callback that watches progress,
 * takes body bytes as they arrive, or stops the exchange.
 */
#include "net/http.h"

#include "data/str.h"
#include "xver.h"

/* Reports a status of kind XHTTP_ERROR or XHTTP_STATUS and answers what the caller must return. */
static xhttp_status_t XHTTP_Report(xhttp_t *pHttp, xhttp_status_t eStatus) {
    return XHTTP_StatusCb(pHttp, eStatus);
}

/* A callback for one of the data kinds; 2 (go on) when there is none or it does not want the kind. */
static int XHTTP_DataCb(xhttp_t *pHttp, xhttp_cbtype_t eKind, xhttp_status_t eStatus, const void *pData,
                        size_t nLength) {
    // The fallback answer 2 is none of the values the readers act on (negative stops, 0 ends the
    // read, 1 means consumed), so without an interested callback the data is simply stored.
    if (pHttp->callback == NULL || !(pHttp->nCbTypes & eKind)) return 2;
    xhttp_ctx_t ctx = {eStatus, eKind, pData, nLength};
    return pHttp->callback(pHttp, &ctx);
}

/* Sends every byte: one plain send may take only part of a request. */
static int XHTTP_WriteAll(xsock_t *pSock, const uint8_t *pData, size_t nLength) {
    size_t nSent = 0;
    while (nSent < nLength) {
        int nResult = XSock_Write(pSock, pData + nSent, nLength - nSent);
        // Bytes that already went out are not reported when a later send fails; the callers test
        // for a result below 1 and treat the whole request as unsent.
        if (nResult <= 0) return nResult;
        nSent += (size_t)nResult;
    }
    // The count is clamped to fit an int. An empty message gives 0, which the callers take for a
    // write failure.
    return (int)XSTD_MIN(nSent, (size_t)INT32_MAX);
}

// Resolves and opens the link's address and leaves the socket ready for XHTTP_Perform or
// XHTTP_Exchange. The socket is initialised before the first status return, because the link
// functions close it whatever status comes back. The link itself may be changed: a missing
// protocol and port are written into it.
xhttp_status_t XHTTP_Connect(xhttp_t *pHttp, xsock_t *pSock, xlink_t *pLink) {
    XASSERT(pHttp != NULL && pSock != NULL && pLink != NULL, XHTTP_INVALID);
    XSock_Init(pSock, XSOCK_UNDEFINED, XSOCK_INVALID);
    pSock->nFD = XSOCK_INVALID;

    if (!xstrused(pLink->sProtocol)) xstrncpy(pLink->sProtocol, sizeof(pLink->sProtocol), "http");
    if (strncmp(pLink->sProtocol, "http", 4) != 0) return XHTTP_Report(pHttp, XHTTP_EPROTO);

    uint32_t nFlags = XSOCK_CLIENT | XSOCK_TCP;
    // The earlier prefix test lets both http and https through; this one tells them apart and
    // decides both the TLS flag and the default port.
    xbool_t bTLS = !strncmp(pLink->sProtocol, "https", 5);
    if (bTLS) {
        XSock_InitSSL();
        nFlags |= XSOCK_SSL;
    }

    xsock_info_t info;
    XSock_InitInfo(&info);
    char sProgress[XHTTP_FIELD_MAX];

    if (xstrused(pHttp->sUnixAddr)) {
        // Only the transport bit is swapped, so an https link keeps its TLS flag over a unix
        // socket.
        nFlags = (nFlags & ~(uint32_t)XSOCK_TCP) | XSOCK_UNIX;
        xstrncpy(info.sAddr, sizeof(info.sAddr), pHttp->sUnixAddr);
        info.nPort = 0;
        info.sName[0] = '\0';
        xstrncpyf(sProgress, sizeof(sProgress), "Connecting to unix server: %s", info.sAddr);
    } else {
        if (pLink->nPort <= 0) {
            // The default port is also appended to the host text because the lookup below reads
            // only that text: "example.org" over TLS becomes "example.org:443".
            pLink->nPort = bTLS ? 443 : 80;
            xstrncat(pLink->sHost, sizeof(pLink->sHost), ":%d", pLink->nPort);
        }
        if (XSock_GetAddrInfo(&info, pLink->sHost) < 0) return XHTTP_Report(pHttp, XHTTP_ERESOLVE);
        if (!info.nPort) info.nPort = (uint16_t)pLink->nPort;
        xstrncpyf(sProgress, sizeof(sProgress), "Connecting to remote server: %s:%d", info.sAddr,
                  (int)info.nPort);
    }

    // Both parts must be non-empty; a link with a user but no password adds no authorisation
    // header.
    if (xstrused(pLink->sUser) && xstrused(pLink->sPass) &&
        XHTTP_SetAuthBasic(pHttp, pLink->sUser, pLink->sPass) < 0)
        return XHTTP_Report(pHttp, XHTTP_EAUTH);

    // This is a progress notice whose answer is not read. The text lives in this stack frame, so a
    // callback that wants to keep it must copy it.
    XHTTP_DataCb(pHttp, XHTTP_STATUS, XHTTP_RESOLVED, sProgress, strlen(sProgress));

    if (XSock_Open(pSock, nFlags, &info) == XSOCK_INVALID) {
        // The text is fetched before the report so that the callback can already read it, and
        // before the caller closes the socket.
        XSock_ErrorText(pSock, pHttp->sSockError, sizeof(pHttp->sSockError));
        return XHTTP_Report(pHttp, XHTTP_ECONNECT);
    }
    // The time-out is set on the open socket, so it bounds the later reads and not the connecting
    // itself.
    if (pHttp->nTimeout &&
        XSock_TimeOutR(pSock, (int)XSTD_MIN(pHttp->nTimeout, (size_t)INT32_MAX), 0) == XSOCK_INVALID)
        return XHTTP_Report(pHttp, XHTTP_ETIMEO);

    return XHTTP_CONNECTED;
}

// Appends chunks to the raw buffer and parses what has accumulated after each one, until the
// header block is whole. A chunk may carry the first body bytes too; they stay in the buffer and
// count as body from then on. XHTTP_PARSED tells XHTTP_Receive that body bytes are still due.
xhttp_status_t XHTTP_ReadHeader(xhttp_t *pHttp, xsock_t *pSock) {
    XASSERT(pHttp != NULL && pSock != NULL, XHTTP_INVALID);
    uint8_t aChunk[XHTTP_READ_CHUNK];
    xhttp_status_t eStatus;

    for (;;) {
        int nRead = XSock_Read(pSock, aChunk, sizeof(aChunk));
        if (nRead <= 0) return XHTTP_Report(pHttp, XHTTP_EREAD);
        if (XByteBuffer_Add(&pHttp->rawData, aChunk, (size_t)nRead) <= 0)
            return XHTTP_Report(pHttp, XHTTP_EALLOC);

        eStatus = XHTTP_Parse(pHttp);
        // This relies on the order of the enum: the error codes from XHTTP_INVALID to
        // XHTTP_EASSEMBLE lie below XHTTP_TERMINATED, so one comparison catches a failed parse.
        if (eStatus < XHTTP_TERMINATED) return eStatus;
        if (eStatus == XHTTP_INCOMPLETE) {
            // The limit is tested only while the header is unfinished, after the chunk was stored.
            // With a limit of 32768 and full 4096-byte reads, the eighth chunk without a blank
            // line ends the read. A limit of 0 turns the test off.
            if (pHttp->nHeaderMax && pHttp->rawData.nUsed >= pHttp->nHeaderMax)
                return XHTTP_Report(pHttp, XHTTP_BIGHDR);
            if (XSock_IsNB(pSock)) return XHTTP_INCOMPLETE;
            continue;
        }
        break;
    }
    if (eStatus == XHTTP_TERMINATED) return eStatus;

    /* The bytes received so far, never the buffer's unused capacity. */
    int nAnswer = XHTTP_DataCb(pHttp, XHTTP_READ_HDR, eStatus, pHttp->rawData.pData, pHttp->rawData.nUsed);
    if (nAnswer < 0) return XHTTP_TERMINATED;
    // Zero means the callback has seen enough: the message is marked complete even if body bytes
    // are still waiting on the socket.
    if (nAnswer == 0) {
        pHttp->nComplete = XTRUE;
        return XHTTP_COMPLETE;
    }

    // Body bytes that came with the header are offered here, since XHTTP_ReadContent offers only
    // what it reads itself. An answer of 1 adds nothing to a consumed count, because these bytes
    // are already stored and XHTTP_GetBodySize includes them.
    size_t nBody = XHTTP_GetBodySize(pHttp);
    if ((eStatus == XHTTP_PARSED || eStatus == XHTTP_COMPLETE) && nBody) {
        nAnswer = XHTTP_DataCb(pHttp, XHTTP_READ_CNT, eStatus, XHTTP_GetBody(pHttp), nBody);
        if (nAnswer < 0) return XHTTP_TERMINATED;
        if (nAnswer == 0) {
            pHttp->nComplete = XTRUE;
            return XHTTP_COMPLETE;
        }
    }
    return eStatus;
}

/* Hands a body chunk to the callback or stores it. 1 stored or consumed, 0 the callback ended the read,
 * -1 stop (status in *pStatus). */
static int XHTTP_TakeChunk(xhttp_t *pHttp, const uint8_t *pData, size_t nSize, size_t *pConsumed,
                           xhttp_status_t *pStatus) {
    int nAnswer = XHTTP_DataCb(pHttp, XHTTP_READ_CNT, XHTTP_PARSED, pData, nSize);
    if (nAnswer < 0) {
        *pStatus = XHTTP_TERMINATED;
        return -1;
    }
    if (nAnswer == 0) return 0;
    // Consumed bytes never enter the raw buffer, so they are counted apart; without the count a
    // body with a known length would never appear to be fully read.
    if (nAnswer == 1) {
        *pConsumed += nSize;
        return 1;
    }
    if (XByteBuffer_Add(&pHttp->rawData, pData, nSize) <= 0) {
        *pStatus = XHTTP_Report(pHttp, XHTTP_EALLOC);
        return -1;
    }
    return 1;
}

static xhttp_status_t XHTTP_Completed(xhttp_t *pHttp) {
    pHttp->nComplete = XTRUE;
    return XHTTP_COMPLETE;
}

// Reads the rest of a body whose header is already parsed, either up to Content-Length or, without
// one, until the stream ends.
xhttp_status_t XHTTP_ReadContent(xhttp_t *pHttp, xsock_t *pSock) {
    XASSERT(pHttp != NULL && pSock != NULL, XHTTP_INVALID);
    if (pHttp->nComplete) return XHTTP_COMPLETE;

    uint8_t aChunk[XHTTP_READ_CHUNK];
    size_t nConsumed = 0;
    xhttp_status_t eStatus = XHTTP_NONE;

    // The header's presence is tested rather than its value, because 0 is a real length: it
    // completes at once without a read, while a missing header leads to reading until the end of
    // the stream.
    if (XMap_Get(&pHttp->headerMap, "content-length") != NULL) {
        size_t nLength = pHttp->nContentLength;
        for (;;) {
            // Held bytes are the stored ones plus the consumed ones. For a length of 10000 with
            // 1500 bytes already here, full reads take 4096, 4096 and finally 308.
            size_t nHeld = XHTTP_GetBodySize(pHttp) + nConsumed;
            if (nHeld >= nLength) return XHTTP_Completed(pHttp);

            /* Never past the body: what follows it belongs to no one here. */
            size_t nWant = XSTD_MIN(sizeof(aChunk), nLength - nHeld);
            int nRead = XSock_Read(pSock, aChunk, nWant);
            // A stream that ends before the promised length is an error here, unlike in the loop
            // for bodies of unknown length.
            if (nRead <= 0) return XHTTP_Report(pHttp, XHTTP_EREAD);

            int nTaken = XHTTP_TakeChunk(pHttp, aChunk, (size_t)nRead, &nConsumed, &eStatus);
            if (nTaken < 0) return eStatus;
            if (nTaken == 0) return XHTTP_Completed(pHttp);

            nHeld = XHTTP_GetBodySize(pHttp) + nConsumed;
            // A socket that cannot wait, or that recorded a condition along with this data, is not
            // read again; the bytes held so far decide the status.
            if (XSock_IsNB(pSock) || pSock->eStatus != XSOCK_ERR_NONE)
                return nHeld < nLength ? XHTTP_INCOMPLETE : XHTTP_Completed(pHttp);
            if (nHeld >= nLength) return XHTTP_Completed(pHttp);
            // The limit is compared with the whole raw buffer, header block included, and does not
            // see consumed chunks. A body that completes with this chunk has already returned
            // above.
            if (pHttp->nContentMax && pHttp->rawData.nUsed >= pHttp->nContentMax)
                return XHTTP_Report(pHttp, XHTTP_BIGCNT);
        }
    }

    const char *pType = (const char *)XMap_Get(&pHttp->headerMap, "content-type");
    // With neither a length nor a content type the message is taken to have no body, and the
    // socket is not read.
    if (!xstrused(pType)) return XHTTP_COMPLETE;

    while (XSock_IsOpen(pSock)) {
        int nRead = XSock_Read(pSock, aChunk, sizeof(aChunk));
        if (nRead <= 0) {
            // The end of the stream is the normal end of such a body. A failed read with nothing
            // held yet is also taken as an empty body.
            if ((!XHTTP_GetBodySize(pHttp) && !nConsumed) || pSock->eStatus == XSOCK_EOF)
                return XHTTP_COMPLETE;
            return XHTTP_Report(pHttp, XHTTP_EREAD);
        }

        int nTaken = XHTTP_TakeChunk(pHttp, aChunk, (size_t)nRead, &nConsumed, &eStatus);
        if (nTaken < 0) return eStatus;
        if (nTaken == 0) return XHTTP_Completed(pHttp);
        if (pHttp->nContentMax && pHttp->rawData.nUsed >= pHttp->nContentMax)
            return XHTTP_Report(pHttp, XHTTP_BIGCNT);
        if (XSock_IsNB(pSock) || pSock->eStatus != XSOCK_ERR_NONE) break;
    }
    return pSock->eStatus == XSOCK_EOF ? XHTTP_COMPLETE : XHTTP_INCOMPLETE;
}

xhttp_status_t XHTTP_Receive(xhttp_t *pHttp, xsock_t *pSock) {
    xhttp_status_t eStatus = XHTTP_ReadHeader(pHttp, pSock);
    // XHTTP_COMPLETE skips this step, since the body then arrived with the header or the callback
    // ended the read.
    if (eStatus == XHTTP_PARSED) eStatus = XHTTP_ReadContent(pHttp, pSock);
    return eStatus;
}

xhttp_status_t XHTTP_Perform(xhttp_t *pHttp, xsock_t *pSock, const uint8_t *pBody, size_t nLength) {
    XASSERT(pHttp != NULL && pSock != NULL, XHTTP_INVALID);
    if (XSock_IsNB(pSock)) return XHTTP_Report(pHttp, XHTTP_EFDMODE);

    // A message that is already assembled is sent as it stands, and pBody is then ignored.
    xbyte_buffer_t *pRaw = pHttp->nComplete ? &pHttp->rawData : XHTTP_Assemble(pHttp, pBody, nLength);
    if (pRaw == NULL) return XHTTP_Report(pHttp, XHTTP_EASSEMBLE);

    if (pRaw->pData == NULL || XHTTP_WriteAll(pSock, pRaw->pData, pRaw->nUsed) < 1)
        return XHTTP_Report(pHttp, XHTTP_EWRITE);
    if (XHTTP_DataCb(pHttp, XHTTP_WRITE, XHTTP_NONE, pRaw->pData, pRaw->nUsed) < 0) return XHTTP_TERMINATED;

    // The response goes into the same record, so the request must be dropped first, but only after
    // the write callback, as pRaw may point into the buffer being reset.
    XHTTP_Reset(pHttp, XFALSE);
    return XHTTP_Receive(pHttp, pSock);
}

// Keeps the request intact by reading the response into a second message. Nothing is assembled
// here, so the request must already hold its raw bytes.
xhttp_status_t XHTTP_Exchange(xhttp_t *pRequest, xhttp_t *pResponse, xsock_t *pSock) {
    XASSERT(pRequest != NULL && pResponse != NULL && pSock != NULL, XHTTP_INVALID);
    if (XSock_IsNB(pSock)) return XHTTP_Report(pRequest, XHTTP_EFDMODE);

    xbyte_buffer_t *pRaw = &pRequest->rawData;
    if (pRaw->pData == NULL || XHTTP_WriteAll(pSock, pRaw->pData, pRaw->nUsed) < 1)
        return XHTTP_Report(pRequest, XHTTP_EWRITE);
    if (XHTTP_DataCb(pRequest, XHTTP_WRITE, XHTTP_NONE, pRaw->pData, pRaw->nUsed) < 0)
        return XHTTP_TERMINATED;

    // The response is initialised only after the request went out; on an earlier return it is
    // untouched. Size 0 makes XHTTP_Init answer 0, hence the test for negative values only.
    if (XHTTP_Init(pResponse, XHTTP_DUMMY, 0) < 0) return XHTTP_Report(pRequest, XHTTP_EALLOC);
    XHTTP_SetCallback(pResponse, pRequest->callback, pRequest->pUserCtx, pRequest->nCbTypes);
    return XHTTP_Receive(pResponse, pSock);
}

xhttp_status_t XHTTP_LinkPerform(xhttp_t *pHttp, xlink_t *pLink, const uint8_t *pBody, size_t nLength) {
    XASSERT(pHttp != NULL && pLink != NULL, XHTTP_INVALID);
    xsock_t sock;
    xhttp_status_t eStatus = XHTTP_Connect(pHttp, &sock, pLink);
    if (eStatus == XHTTP_CONNECTED) eStatus = XHTTP_Perform(pHttp, &sock, pBody, nLength);
    // Closing also covers a failed connection, as XHTTP_Connect initialises the socket before it
    // can fail.
    XSock_Close(&sock);
    return eStatus;
}

xhttp_status_t XHTTP_EasyPerform(xhttp_t *pHttp, const char *pLink, const uint8_t *pBody, size_t nLength) {
    XASSERT(pHttp != NULL, XHTTP_INVALID);
    xlink_t link;
    if (!xstrused(pLink)) return XHTTP_ELINK;
    if (XLink_Parse(&link, pLink) < 0) return XHTTP_ELINK;
    return XHTTP_LinkPerform(pHttp, &link, pBody, nLength);
}

xhttp_status_t XHTTP_LinkExchange(xhttp_t *pRequest, xhttp_t *pResponse, xlink_t *pLink) {
    XASSERT(pRequest != NULL && pResponse != NULL && pLink != NULL, XHTTP_INVALID);
    xsock_t sock;
    xhttp_status_t eStatus = XHTTP_Connect(pRequest, &sock, pLink);
    if (eStatus == XHTTP_CONNECTED) eStatus = XHTTP_Exchange(pRequest, pResponse, &sock);
    XSock_Close(&sock);
    return eStatus;
}

xhttp_status_t XHTTP_EasyExchange(xhttp_t *pRequest, xhttp_t *pResponse, const char *pLink) {
    XASSERT(pRequest != NULL && pResponse != NULL, XHTTP_INVALID);
    xlink_t link;
    if (!xstrused(pLink) || XLink_Parse(&link, pLink) < 0) return XHTTP_Report(pRequest, XHTTP_ELINK);
    return XHTTP_LinkExchange(pRequest, pResponse, &link);
}

// Builds the request from the link and performs it in one call. Nothing here releases pHttp on
// failure, so clearing it stays with the caller.
xhttp_status_t XHTTP_SoloPerform(xhttp_t *pHttp, xhttp_method_t eMethod, const char *pLink,
                                 const uint8_t *pBody, size_t nLength) {
    XASSERT(pHttp != NULL, XHTTP_INVALID);
    xlink_t link;
    if (!xstrused(pLink) || XLink_Parse(&link, pLink) < 0) return XHTTP_ELINK;

    // An HTTP/1.0 request also rules out a chunked response, whose coding the message record would
    // leave undecoded.
    if (XHTTP_InitRequest(pHttp, eMethod, xstrused(link.sUri) ? link.sUri : "/", "1.0") <= 0)
        return XHTTP_EINIT;
    if (XHTTP_AddHeader(pHttp, "Host", "%s", link.sAddr) < 0 ||
        XHTTP_AddHeader(pHttp, "User-Agent", "nuvrek/%s", Nuvrek_VersionShort()) < 0)
        return XHTTP_ESETHDR;
    return XHTTP_LinkPerform(pHttp, &link, pBody, nLength);
}
