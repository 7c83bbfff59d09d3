/*
 * Builds and parses HTTP messages held in one xhttp_t, with the wire bytes in rawData and the
 * headers in headerMap. An outgoing message is initialised as a request or response, given headers
 * and then assembled. An incoming one is loaded by the parser setup, parsed, and then read through
 * the body, packet and extra-data accessors, which split rawData at nHeaderLength and
 * nContentLength. nComplete ties the two together: assembling or fully parsing sets it, and
 * storing a header clears it so that the bytes are built again. The map owns malloc'ed copies of
 * the names and values.
 */
#include "net/http.h"

#include "crypt/base64.h"
#include "data/str.h"

#include <cctype>
#include <strings.h>

// Searched from the top by XHTTP_GetCodeStr. The -1 entry stops that search and supplies the text
// for unlisted codes, so it must stay last.
const xhttp_code_t g_XTTPCodes[] = {
    {100, "Continue"},
    {101, "Switching Protocol"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choice"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Unused"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {-1, "Unknown "},
};

/* The first occurrence of pNeedle inside [pData, pData + nSize), or null. */
static const char *XHTTP_Find(const char *pData, size_t nSize, const char *pNeedle) {
    // The received bytes need not end in a NUL, so the search is bounded by nSize and not by a
    // terminator.
    size_t nLen = strlen(pNeedle);
    if (nLen > nSize) return NULL;
    return (const char *)memmem(pData, nSize, pNeedle, nLen);
}

// The caller frees the copy. Null means a failed allocation; zero bytes give an empty string, and
// pData is not read then.
static char *XHTTP_Dup(const char *pData, size_t nLength) {
    char *pCopy = (char *)malloc(nLength + 1);
    if (pCopy == NULL) return NULL;
    if (nLength) memcpy(pCopy, pData, nLength);
    pCopy[nLength] = '\0';
    return pCopy;
}

/* Copies nLength bytes into a fixed field, cut to its size less one. */
static void XHTTP_CopyField(char *pDst, size_t nSize, const char *pSrc, size_t nLength) {
    // nSize must be at least 1, or nSize - 1 would wrap. With a field of 8 and 10 source bytes, 7
    // are copied and pDst[7] gets the terminator.
    size_t nCopy = XSTD_MIN(nLength, nSize - 1);
    if (nCopy) memcpy(pDst, pSrc, nCopy);
    pDst[nCopy] = '\0';
    /* A NUL inside the received bytes ends the text where it stands. */
}

// A header with an empty value counts as absent. The name goes to the map as given, so pass it in
// the lower case XHTTP_ParseLine stores.
static xbool_t XHTTP_HasHeader(xhttp_t *pHttp, const char *pLower) {
    const char *pValue = (const char *)XMap_Get(&pHttp->headerMap, pLower);
    return pValue != NULL && pValue[0] != '\0';
}

/* The message has a Content-Length header, so its body is bounded by it (0 included). */
static xbool_t XHTTP_HasLength(xhttp_t *pHttp) {
    return XMap_Get(&pHttp->headerMap, "content-length") != NULL;
}

// Overwrites the fields without releasing what they held, so an object already in use needs
// XHTTP_Clear first. It also drops the callback and turns nAllowUpdate off, so those are set after
// it. The result is that of XByteBuffer_Init.
int XHTTP_Init(xhttp_t *pHttp, xhttp_method_t eMethod, size_t nSize) {
    XASSERT(pHttp != NULL, XSTDERR);
    pHttp->callback = NULL;
    pHttp->nCbTypes = 0;
    pHttp->pUserCtx = NULL;
    pHttp->eMethod = eMethod;
    pHttp->eType = XHTTP_INITIAL;
    pHttp->nHeaderCount = 0;
    pHttp->nStatusCode = 0;
    pHttp->nContentLength = 0;
    pHttp->nHeaderLength = 0;
    pHttp->nContentMax = XHTTP_CONTENT_MAX;
    pHttp->nHeaderMax = XHTTP_HEADER_MAX;
    pHttp->nTimeout = 0;
    pHttp->nAllowUpdate = XFALSE;
    pHttp->nKeepAlive = XFALSE;
    pHttp->nAllocated = XFALSE;
    pHttp->nComplete = XFALSE;
    pHttp->sUnixAddr[0] = '\0';
    pHttp->sSockError[0] = '\0';
    pHttp->sVersion[0] = '\0';
    pHttp->sUri[0] = '\0';

    XMap_Init(&pHttp->headerMap, NULL, 0);
    // The map's names and values are malloc'ed, and this callback is what frees them; without it,
    // clearing the map would leak both.
    pHttp->headerMap.clearCb = XHTTP_HeaderClearCb;
    return XByteBuffer_Init(&pHttp->rawData, nSize, 0);
}

int XHTTP_InitRequest(xhttp_t *pHttp, xhttp_method_t eMethod, const char *pUri, const char *pVer) {
    int nStatus = XHTTP_Init(pHttp, eMethod, XHTTP_HEADER_SIZE);
    // On this path eType is still XHTTP_INITIAL, for which XHTTP_Assemble writes no start line.
    if (nStatus <= 0) return nStatus;
    xstrncpy(pHttp->sVersion, sizeof(pHttp->sVersion), pVer != NULL ? pVer : "1.0");
    xstrncpy(pHttp->sUri, sizeof(pHttp->sUri), pUri != NULL ? pUri : "/");
    pHttp->eType = XHTTP_REQUEST;
    return nStatus;
}

// The method is XHTTP_DUMMY because a response has none; the start line is built from the version
// and the status code alone.
int XHTTP_InitResponse(xhttp_t *pHttp, uint16_t nStatusCode, const char *pVer) {
    int nStatus = XHTTP_Init(pHttp, XHTTP_DUMMY, XHTTP_HEADER_SIZE);
    if (nStatus <= 0) return XSTDERR;
    xstrncpy(pHttp->sVersion, sizeof(pHttp->sVersion), pVer != NULL ? pVer : "1.0");
    pHttp->nStatusCode = nStatusCode;
    pHttp->eType = XHTTP_RESPONSE;
    return nStatus;
}

xhttp_t *XHTTP_Alloc(xhttp_method_t eMethod, size_t nDataSize) {
    xhttp_t *pHttp = (xhttp_t *)malloc(sizeof(xhttp_t));
    if (pHttp == NULL) return NULL;
    if (XHTTP_Init(pHttp, eMethod, nDataSize) < 0) {
        XHTTP_Clear(pHttp);
        free(pHttp);
        return NULL;
    }
    // Must come after XHTTP_Init, which sets the flag to XFALSE. XHTTP_Free frees the struct
    // itself only when it is set.
    pHttp->nAllocated = XTRUE;
    return pHttp;
}

// Releases the contents but not the struct. nHeaderLength keeps its value, yet the header and body
// accessors also test rawData.pData, so they report nothing afterwards.
void XHTTP_Clear(xhttp_t *pHttp) {
    if (pHttp == NULL) return;
    pHttp->nComplete = XFALSE;
    XMap_Destroy(&pHttp->headerMap);
    XByteBuffer_Clear(&pHttp->rawData);
    pHttp->rawData.pData = NULL;
    pHttp->rawData.nUsed = 0;
}

// An object that did not come from XHTTP_Alloc has its contents cleared, while its memory and the
// caller's pointer are left as they are.
void XHTTP_Free(xhttp_t **pHttp) {
    if (pHttp == NULL || *pHttp == NULL) return;
    XHTTP_Clear(*pHttp);
    if ((*pHttp)->nAllocated) {
        free(*pHttp);
        *pHttp = NULL;
    }
}

// Makes the object ready for another message. A hard reset gives up the map and buffer and starts
// new ones; a soft one resets those it has. The callback, limits, timeout and nAllowUpdate survive
// both. The type and method do not, so a request has to set them again before XHTTP_Assemble.
void XHTTP_Reset(xhttp_t *pHttp, xbool_t bHard) {
    if (pHttp == NULL) return;
    if (bHard) {
        XMap_Destroy(&pHttp->headerMap);
        XMap_Init(&pHttp->headerMap, NULL, 0);
        pHttp->headerMap.clearCb = XHTTP_HeaderClearCb;
        XByteBuffer_Clear(&pHttp->rawData);
        XByteBuffer_Init(&pHttp->rawData, XHTTP_HEADER_SIZE, 0);
    } else {
        XMap_Reset(&pHttp->headerMap);
        if (pHttp->rawData.nSize)
            XByteBuffer_Reset(&pHttp->rawData);
        else
            XByteBuffer_Init(&pHttp->rawData, 0, 0);
    }
    pHttp->nHeaderCount = 0;
    pHttp->nStatusCode = 0;
    pHttp->nComplete = XFALSE;
    pHttp->sUri[0] = '\0';
    pHttp->eMethod = XHTTP_DUMMY;
    pHttp->eType = XHTTP_INITIAL;
    pHttp->nContentLength = 0;
    pHttp->nHeaderLength = 0;
}

// Gives pDst its own copies of the bytes and headers, while the callback and pUserCtx are the same
// pointers in both. pDst is initialised and not cleared, so it must not hold anything that still
// needs freeing.
int XHTTP_Copy(xhttp_t *pDst, xhttp_t *pSrc) {
    XASSERT(pDst != NULL && pSrc != NULL, XSTDERR);
    XHTTP_Init(pDst, pSrc->eMethod, 0);
    if (pSrc->rawData.pData != NULL && pSrc->rawData.nUsed &&
        XByteBuffer_Add(&pDst->rawData, pSrc->rawData.pData, pSrc->rawData.nUsed) <= 0)
        return XSTDERR;

    xstrncpy(pDst->sUnixAddr, sizeof(pDst->sUnixAddr), pSrc->sUnixAddr);
    xstrncpy(pDst->sVersion, sizeof(pDst->sVersion), pSrc->sVersion);
    xstrncpy(pDst->sUri, sizeof(pDst->sUri), pSrc->sUri);

    // A source without headers skips the iteration and counts as success. When a copy fails
    // half-way, the pairs already copied are released with the map.
    if (pSrc->headerMap.nCount && XMap_Iterate(&pSrc->headerMap, XHTTP_MapIt, &pDst->headerMap) != XMAP_OK) {
        XMap_Destroy(&pDst->headerMap);
        XByteBuffer_Clear(&pDst->rawData);
        pDst->nComplete = XFALSE;
        return XSTDERR;
    }

    // Taken from the new map and not from pSrc, because XHTTP_MapIt skips pairs that lack a name
    // or a value.
    pDst->nHeaderCount = (uint16_t)pDst->headerMap.nCount;
    pDst->nHeaderLength = pSrc->nHeaderLength;
    pDst->nContentLength = pSrc->nContentLength;
    pDst->pUserCtx = pSrc->pUserCtx;
    pDst->callback = pSrc->callback;
    pDst->nCbTypes = pSrc->nCbTypes;
    pDst->nAllowUpdate = pSrc->nAllowUpdate;
    pDst->nContentMax = pSrc->nContentMax;
    pDst->nHeaderMax = pSrc->nHeaderMax;
    pDst->nStatusCode = pSrc->nStatusCode;
    pDst->nComplete = pSrc->nComplete;
    pDst->nTimeout = pSrc->nTimeout;
    pDst->eType = pSrc->eType;
    return XSTDOK;
}

// nCbTypes is a bit mask of the kinds to report: XHTTP_StatusCb tests it for XHTTP_ERROR or
// XHTTP_STATUS and stays silent for a kind left out. XHTTP_Init erases this setting, so call it
// afterwards.
int XHTTP_SetCallback(xhttp_t *pHttp, xhttp_cb_t callback, void *pCbCtx, uint16_t nCbTypes) {
    XASSERT(pHttp != NULL, XSTDERR);
    pHttp->callback = callback;
    pHttp->pUserCtx = pCbCtx;
    pHttp->nCbTypes = nCbTypes;
    return XSTDOK;
}

int XHTTP_SetUnixAddr(xhttp_t *pHttp, const char *pUnixAddr) {
    XASSERT(pHttp != NULL && xstrused(pUnixAddr), XSTDERR);
    return (int)xstrncpy(pHttp->sUnixAddr, sizeof(pHttp->sUnixAddr), pUnixAddr);
}

// Returns the number of headers after the call, -3 when the name exists with another value and
// nAllowUpdate is off, or XSTDERR. The formatted value is cut to XHTTP_FIELD_MAX - 1 characters.
int XHTTP_AddHeader(xhttp_t *pHttp, const char *pHeader, const char *pStr, ...) {
    XASSERT(pHttp != NULL && xstrused(pHeader) && pStr != NULL, XSTDERR);

    char sValue[XHTTP_FIELD_MAX];
    va_list args;
    va_start(args, pStr);
    int nLen = vsnprintf(sValue, sizeof(sValue), pStr, args);
    va_end(args);
    // nLen may be larger than the buffer when the value was cut, so it serves only as an error
    // test; the copies below measure sValue itself.
    if (nLen < 0) return XSTDERR;
    // An empty value stores nothing. With three headers present the result is 3; with none it is
    // XSTDERR.
    if (sValue[0] == '\0') return pHttp->headerMap.nCount ? (int)pHttp->headerMap.nCount : XSTDERR;

    xmap_pair_t *pPair = XMap_GetPair(&pHttp->headerMap, pHeader);
    if (pPair != NULL && pPair->pData != NULL) {
        // The same value again changes nothing, and returning here leaves nComplete set, so an
        // assembled packet stays usable.
        if (!strcmp((const char *)pPair->pData, sValue)) return (int)pHttp->headerMap.nCount;
        if (!pHttp->nAllowUpdate) {
            XSTD_ASSERT_LINE();
            return -3;
        }
        // The new value is allocated before the old one is freed, so a failed allocation leaves
        // the header as it was. The stored name is kept.
        char *pNew = XHTTP_Dup(sValue, strlen(sValue));
        if (pNew == NULL) return XSTDERR;
        free(pPair->pData);
        pPair->pData = pNew;
    } else {
        char *pKey = XHTTP_Dup(pHeader, strlen(pHeader));
        char *pVal = XHTTP_Dup(sValue, strlen(sValue));
        // The map owns both strings only once XMap_Put succeeds; until then they are freed here.
        // Either may be null, which free accepts.
        if (pKey == NULL || pVal == NULL || XMap_Put(&pHttp->headerMap, pKey, pVal) != XMAP_OK) {
            free(pKey);
            free(pVal);
            return XSTDERR;
        }
    }

    // The bytes in rawData no longer match the headers, so the next XHTTP_Assemble must build them
    // again.
    pHttp->nComplete = XFALSE;
    pHttp->nHeaderCount = (uint16_t)pHttp->headerMap.nCount;
    return (int)pHttp->headerMap.nCount;
}

// Joins the two with a colon and encodes the result in Base64: "a" and "b" give "a:b", then
// "YTpi". Returns what xstrncpy reports for the copy into pToken, or 0 on failure.
size_t XHTTP_GetAuthToken(char *pToken, size_t nSize, const char *pUser, const char *pPass) {
    if (pToken == NULL || !nSize || pUser == NULL || pPass == NULL) return 0;
    char sPair[XHTTP_FIELD_MAX];
    xstrncpyf(sPair, sizeof(sPair), "%s:%s", pUser, pPass);

    size_t nLength = strlen(sPair);
    char *pEncoded = XBase64_Encrypt((const uint8_t *)sPair, &nLength);
    // Wiped before the null test so that the failure path clears the password too. OPENSSL_cleanse
    // is used because a compiler may drop a plain memset on a buffer that is not read again.
    OPENSSL_cleanse(sPair, sizeof(sPair));
    if (pEncoded == NULL) return 0;

    size_t nCopied = xstrncpy(pToken, nSize, pEncoded);
    // Base64 can be turned back into the password, so the encoded text is wiped as well, before
    // free gives the memory back.
    OPENSSL_cleanse(pEncoded, strlen(pEncoded));
    free(pEncoded);
    return nCopied;
}

// An empty user or password returns 0 and adds no header; callers can tell this from the negative
// results of a real failure.
int XHTTP_SetAuthBasic(xhttp_t *pHttp, const char *pUser, const char *pPwd) {
    XASSERT(pHttp != NULL, XSTDERR);
    if (!xstrused(pUser) || !xstrused(pPwd)) return 0;

    char sToken[XHTTP_FIELD_MAX];
    if (!XHTTP_GetAuthToken(sToken, sizeof(sToken), pUser, pPwd)) return XSTDERR;

    // Updates are allowed for this one call, so new credentials replace earlier ones instead of
    // ending in -3. The caller's setting is put back whatever the outcome.
    xbool_t bAllow = pHttp->nAllowUpdate;
    pHttp->nAllowUpdate = XTRUE;
    int nStatus = XHTTP_AddHeader(pHttp, "Authorization", "Basic %s", sToken);
    pHttp->nAllowUpdate = bAllow;
    OPENSSL_cleanse(sToken, sizeof(sToken));
    return nStatus;
}

// The name is lower-cased to match what the parser stores. The returned text belongs to the map
// and is gone once that header is replaced or the map is cleared.
const char *XHTTP_GetHeader(xhttp_t *pHttp, const char *pHeader) {
    if (pHttp == NULL || pHeader == NULL) return NULL;
    char sLower[XHTTP_FIELD_MAX];
    xstrncase(sLower, sizeof(sLower), XSTR_LOWER, pHeader);
    return (const char *)XMap_Get(&pHttp->headerMap, sLower);
}

// Map iteration callback, with the output buffer as pCtx. A pair without a name or value is
// skipped; a failed append returns XSTDERR so that XHTTP_Assemble can give up instead of returning
// a packet that lacks a header.
int XHTTP_HeaderWriteCb(xmap_pair_t *pPair, void *pCtx) {
    xbyte_buffer_t *pBuffer = (xbyte_buffer_t *)pCtx;
    const char *pKey = pPair->pKey, *pValue = (const char *)pPair->pData;
    if (pKey == NULL || pValue == NULL) return XSTDOK;
    if (XByteBuffer_AddFmt(pBuffer, "%s: %s\r\n", pKey, pValue) <= 0) return XSTDERR;
    return XSTDOK;
}

// The pointers are nulled after the free, so a second call on the same pair does no harm.
void XHTTP_HeaderClearCb(xmap_pair_t *pPair) {
    if (pPair == NULL) return;
    free(pPair->pData);
    free(pPair->pKey);
    pPair->pData = NULL;
    pPair->pKey = NULL;
}

// Map iteration callback for XHTTP_Copy, with the target map as pCtx. It duplicates both strings
// because each map frees its own; a pair the target did not accept is freed here.
int XHTTP_MapIt(xmap_pair_t *pPair, void *pCtx) {
    xmap_t *pDst = (xmap_t *)pCtx;
    if (pPair->pKey == NULL || pPair->pData == NULL) return XSTDOK;
    char *pKey = XHTTP_Dup(pPair->pKey, strlen(pPair->pKey));
    char *pVal = XHTTP_Dup((const char *)pPair->pData, strlen((const char *)pPair->pData));
    if (pKey == NULL || pVal == NULL || XMap_Put(pDst, pKey, pVal) != XMAP_OK) {
        free(pKey);
        free(pVal);
        return XSTDERR;
    }
    return XSTDOK;
}

// The result points at the object's own rawData, so the caller must not free it, and it lasts
// until the object is changed or cleared. Null means a step failed; nComplete is then still off
// and the next call starts over.
xbyte_buffer_t *XHTTP_Assemble(xhttp_t *pHttp, const uint8_t *pContent, size_t nLength) {
    XASSERT(pHttp != NULL, NULL);
    // A finished packet is returned as it stands and pContent is ignored. To send another body
    // with the same object, nComplete has to be cleared first, as a reset or a newly stored header
    // does.
    if (pHttp->nComplete) return &pHttp->rawData;

    // The old bytes go before the new packet is written, so pContent must not point into this
    // object's rawData, for example at the result of XHTTP_GetBody.
    XByteBuffer_Clear(&pHttp->rawData);
    XByteBuffer_Init(&pHttp->rawData, 0, 0);
    pHttp->nHeaderLength = 0;
    pHttp->nHeaderCount = 0;
    xbyte_buffer_t *pRaw = &pHttp->rawData;

    // An object of neither type gets no start line, and its bytes begin with the headers.
    if (pHttp->eType == XHTTP_REQUEST) {
        if (XByteBuffer_AddFmt(pRaw, "%s %s HTTP/%s\r\n", XHTTP_GetMethodStr(pHttp->eMethod), pHttp->sUri,
                               pHttp->sVersion) <= 0)
            return NULL;
    } else if (pHttp->eType == XHTTP_RESPONSE) {
        if (XByteBuffer_AddFmt(pRaw, "HTTP/%s %d %s\r\n", pHttp->sVersion, (int)pHttp->nStatusCode,
                               XHTTP_GetCodeStr(pHttp->nStatusCode)) <= 0)
            return NULL;
    }

    // Content-Length has to match this body even if an earlier one set it, so replacing is allowed
    // for a moment. Each way out below restores the caller's setting.
    xbool_t bAllow = pHttp->nAllowUpdate;
    pHttp->nAllowUpdate = XTRUE;
    if (pContent != NULL && nLength && XHTTP_AddHeader(pHttp, "Content-Length", "%zu", nLength) < 0) {
        pHttp->nAllowUpdate = bAllow;
        return NULL;
    }
    if (pHttp->nKeepAlive && XMap_Get(&pHttp->headerMap, "connection") == NULL &&
        XHTTP_AddHeader(pHttp, "Connection", "keep-alive") < 0) {
        pHttp->nAllowUpdate = bAllow;
        return NULL;
    }
    pHttp->nAllowUpdate = bAllow;

    if (pHttp->headerMap.nCount && XMap_Iterate(&pHttp->headerMap, XHTTP_HeaderWriteCb, pRaw) != XMAP_OK)
        return NULL;
    // Each header line already ends in CRLF, so this second one forms the blank line that closes
    // the header.
    if (XByteBuffer_Add(pRaw, (const uint8_t *)"\r\n", 2) <= 0) return NULL;

    // Taken after the blank line and before the body, so it is also the body's offset. "GET /
    // HTTP/1.0" without headers is 14 + 2 + 2 = 18 bytes.
    pHttp->nHeaderLength = pRaw->nUsed;
    pHttp->nHeaderCount = (uint16_t)pHttp->headerMap.nCount;

    if (pContent != NULL && nLength) {
        if (XByteBuffer_Add(pRaw, pContent, nLength) <= 0) return NULL;
        pHttp->nContentLength = nLength;
    } else {
        pHttp->nContentLength = 0;
    }

    pHttp->nComplete = XTRUE;
    return pRaw;
}

// A separate copy with the closing blank line included, which the caller frees. Null until a
// header has been assembled or parsed.
char *XHTTP_GetHeaderRaw(xhttp_t *pHttp) {
    if (pHttp == NULL || !pHttp->nHeaderLength || pHttp->rawData.pData == NULL ||
        pHttp->rawData.nUsed < pHttp->nHeaderLength)
        return NULL;
    return XHTTP_Dup((const char *)pHttp->rawData.pData, pHttp->nHeaderLength);
}

// Counts all bytes after the header, whatever Content-Length says, so it can include the start of
// a following message. XHTTP_GetPacketSize gives the bounded size.
size_t XHTTP_GetBodySize(xhttp_t *pHttp) {
    if (pHttp == NULL || !pHttp->nHeaderLength || pHttp->rawData.pData == NULL ||
        pHttp->rawData.nUsed <= pHttp->nHeaderLength)
        return 0;
    return pHttp->rawData.nUsed - pHttp->nHeaderLength;
}

// Points into rawData, so do not keep it across XHTTP_AppendData, a reset or a clear. Use it with
// a size, since the body may contain NUL bytes.
const uint8_t *XHTTP_GetBody(xhttp_t *pHttp) {
    if (!XHTTP_GetBodySize(pHttp)) return NULL;
    return pHttp->rawData.pData + pHttp->nHeaderLength;
}

// The bytes of rawData that belong to this message. With a 100-byte header, Content-Length 20 and
// 150 bytes held it is 120, and 30 are extra; with 110 bytes held it is 110, as the body is still
// short.
size_t XHTTP_GetPacketSize(xhttp_t *pHttp) {
    if (pHttp == NULL) return 0;
    size_t nUsed = pHttp->rawData.pData != NULL ? pHttp->rawData.nUsed : 0;
    if (!pHttp->nHeaderLength || !XHTTP_GetBodySize(pHttp)) return nUsed;
    /* Content-Length alone bounds the message: without it a pipelined body would be taken for the
     * next message. */
    if (XHTTP_HasLength(pHttp)) {
        // This sum can wrap for a huge Content-Length, but it is returned only when the length
        // fits in the bytes held, where it cannot. The subtraction below is in range because a
        // body is known to exist.
        size_t nWhole = pHttp->nHeaderLength + pHttp->nContentLength;
        if (pHttp->nContentLength <= nUsed - pHttp->nHeaderLength) return nWhole;
        return nUsed;
    }
    // A Content-Type without a length announces a body of unknown size, so all bytes held count as
    // part of it. With neither header there is no body, and what follows the header is extra.
    if (XHTTP_HasHeader(pHttp, "content-type")) return nUsed;
    return pHttp->nHeaderLength;
}

// The packet size is at most nUsed, so the subtraction cannot wrap. Bytes are left over only when
// a body part exists beyond the header.
size_t XHTTP_GetExtraSize(xhttp_t *pHttp) {
    if (pHttp == NULL || !pHttp->nHeaderLength || !XHTTP_GetBodySize(pHttp)) return 0;
    return pHttp->rawData.nUsed - XHTTP_GetPacketSize(pHttp);
}

// Where the next pipelined message begins. The bytes are still in rawData, so copy them out before
// resetting or clearing the object.
const uint8_t *XHTTP_GetExtraData(xhttp_t *pHttp) {
    if (!XHTTP_GetExtraSize(pHttp)) return NULL;
    return pHttp->rawData.pData + XHTTP_GetPacketSize(pHttp);
}

// Used to continue after XHTTP_Parse found too little data. Parsing starts again from the first
// byte each time, and headers stored by an earlier pass are kept because the first occurrence of a
// name wins.
int XHTTP_AppendData(xhttp_t *pHttp, const uint8_t *pData, size_t nSize) {
    XASSERT(pHttp != NULL, XSTDERR);
    return XByteBuffer_Add(&pHttp->rawData, pData, nSize);
}

// When no code matches, the loop stops on the -1 entry and its text is returned, so the result is
// never null.
const char *XHTTP_GetCodeStr(int nCode) {
    size_t i = 0;
    for (; g_XTTPCodes[i].nCode != -1; i++)
        if (g_XTTPCodes[i].nCode == nCode) return g_XTTPCodes[i].pDesc;
    return g_XTTPCodes[i].pDesc;
}

// XHTTP_ParseUrl searches the received text for these names, so they must be spelled as
// XHTTP_GetMethodType recognises them.
const char *XHTTP_GetMethodStr(xhttp_method_t eMethod) {
    switch (eMethod) {
        case XHTTP_DUMMY:
            return "DUMMY";
        case XHTTP_PUT:
            return "PUT";
        case XHTTP_GET:
            return "GET";
        case XHTTP_POST:
            return "POST";
        case XHTTP_DELETE:
            return "DELETE";
        case XHTTP_OPTIONS:
            return "OPTIONS";
        default:
            break;
    }
    return "UNKNOWN";
}

const char *XHTTP_GetStatusStr(xhttp_status_t eStatus) {
    switch (eStatus) {
        case XHTTP_INVALID:
            return "Invalid or unsupported HTTP packet";
        case XHTTP_EINIT:
            return "Failed to init HTTP request";
        case XHTTP_ELINK:
            return "Invalid or unsupported address (link)";
        case XHTTP_EAUTH:
            return "Failed to setup auth basic header";
        case XHTTP_EREAD:
            return "Failed to read HTTP packet from the network";
        case XHTTP_EWRITE:
            return "Failed to send request to remote server";
        case XHTTP_EPROTO:
            return "Invalid or unsupported protocol in link";
        case XHTTP_ETIMEO:
            return "Failed to set receive timeout on the socket";
        case XHTTP_EALLOC:
            return "Failed to allocate memory for HTTP packet buffer";
        case XHTTP_ESETHDR:
            return "Failed to append header field to the request";
        case XHTTP_EFDMODE:
            return "Non-blocking file descriptor is not allowed for this operation";
        case XHTTP_EEXISTS:
            return "Header already exists in the HTTP header table";
        case XHTTP_ECONNECT:
            return "Failed to connect remote server";
        case XHTTP_ERESOLVE:
            return "Failed to resolve remote address";
        case XHTTP_EASSEMBLE:
            return "Failed to assemble HTTP request";
        case XHTTP_TERMINATED:
            return "Termination was requested from the HTTP callback";
        case XHTTP_INCOMPLETE:
            return "Data does not contain HTTP packet or it is incomplete";
        case XHTTP_COMPLETE:
            return "Succesfully parsed HTTP packet header and body";
        case XHTTP_BIGCNT:
            return "HTTP Packet payload is greater than the active limit";
        case XHTTP_BIGHDR:
            return "HTTP header is not detected in the bytes of active limit";
        case XHTTP_PARSED:
            return "Succesfully parsed HTTP packet header";
        default:
            break;
    }
    return "Unknown status";
}

// Compares the leading letters, case included, so the text may run on after the name. Anything
// else gives XHTTP_DUMMY, which XHTTP_ParseUrl refuses.
xhttp_method_t XHTTP_GetMethodType(const char *pData) {
    if (pData == NULL) return XHTTP_DUMMY;
    if (!strncmp(pData, "GET", 3)) return XHTTP_GET;
    if (!strncmp(pData, "PUT", 3)) return XHTTP_PUT;
    if (!strncmp(pData, "POST", 4)) return XHTTP_POST;
    if (!strncmp(pData, "DELETE", 6)) return XHTTP_DELETE;
    if (!strncmp(pData, "OPTIONS", 7)) return XHTTP_OPTIONS;
    return XHTTP_DUMMY;
}

xbool_t XHTTP_IsSuccessCode(xhttp_t *pHttp) {
    return pHttp != NULL && pHttp->nStatusCode >= 200 && pHttp->nStatusCode <= 299;
}

// Reports a status to the callback and passes it through. A negative answer turns it into
// XHTTP_TERMINATED; with no callback, or a kind outside nCbTypes, the status comes back unchanged.
xhttp_status_t XHTTP_StatusCb(xhttp_t *pHttp, xhttp_status_t eStatus) {
    if (pHttp == NULL || pHttp->callback == NULL) return eStatus;
    // Relies on the order of the enum: values below XHTTP_TERMINATED are errors, so a new status
    // must be placed on the right side of it.
    xhttp_cbtype_t eKind = eStatus < XHTTP_TERMINATED ? XHTTP_ERROR : XHTTP_STATUS;
    if (!(pHttp->nCbTypes & eKind)) return eStatus;

    char sText[XHTTP_FIELD_MAX];
    size_t nLength = xstrncpy(sText, sizeof(sText), XHTTP_GetStatusStr(eStatus));
    // The context and its text live on this stack frame, so a callback that needs them later has
    // to copy them.
    xhttp_ctx_t ctx = {eStatus, eKind, sText, nLength};
    return pHttp->callback(pHttp, &ctx) < 0 ? XHTTP_TERMINATED : eStatus;
}

/* One header line of the block: name lower-cased, the first occurrence of a name wins. */
static xhttp_status_t XHTTP_ParseLine(xhttp_t *pHttp, const char *pLine, size_t nLength) {
    const char *pColon = (const char *)memchr(pLine, ':', nLength);
    // A line without a colon or without a name is skipped. XHTTP_NONE lets the parser go on;
    // XHTTP_EALLOC is what stops it.
    if (pColon == NULL || pColon == pLine) return XHTTP_NONE;
    size_t nName = (size_t)(pColon - pLine);
    /* A name with a NUL in it would be stored cut short, under a name the peer never sent. */
    if (memchr(pLine, '\0', nName) != NULL) return XHTTP_NONE;

    // Colons and spaces are skipped only in front of the value: "Host: a:80" gives "host" and
    // "a:80".
    const char *pValue = pColon;
    const char *pEnd = pLine + nLength;
    while (pValue < pEnd && (*pValue == ':' || *pValue == ' ')) pValue++;
    size_t nValue = (size_t)(pEnd - pValue);
    const char *pNul = (const char *)memchr(pValue, '\0', nValue);
    if (pNul != NULL) nValue = (size_t)(pNul - pValue);
    // An empty value is not stored, so a header sent without one looks absent to every later
    // lookup.
    if (!nValue) return XHTTP_NONE;

    char *pKey = XHTTP_Dup(pLine, nName);
    if (pKey == NULL) return XHTTP_EALLOC;
    for (size_t i = 0; i < nName; i++) pKey[i] = (char)tolower((unsigned char)pKey[i]);

    // A repeated Content-Length therefore cannot move the body's end once the first has been
    // stored.
    if (XMap_Get(&pHttp->headerMap, pKey) != NULL) {
        free(pKey);
        return XHTTP_NONE;
    }

    char *pVal = XHTTP_Dup(pValue, nValue);
    if (pVal == NULL || XMap_Put(&pHttp->headerMap, pKey, pVal) != XMAP_OK) {
        free(pKey);
        free(pVal);
        return XHTTP_EALLOC;
    }
    return XHTTP_NONE;
}

// Sets sUri to the text between the method and "HTTP/" and returns its length: "GET /a HTTP/1.1"
// gives "/a" and 2. Zero means no usable target. eMethod must be set before the call.
size_t XHTTP_ParseUrl(xhttp_t *pHttp) {
    if (pHttp == NULL || pHttp->rawData.pData == NULL) return 0;
    // A response has no target, and the nonzero result just tells the caller that nothing is
    // wrong.
    if (pHttp->eType == XHTTP_RESPONSE) return 1;

    const char *pData = (const char *)pHttp->rawData.pData;
    // Before the header's end is known the search covers all the bytes held; afterwards it stops
    // at the header, so text in the body cannot match.
    size_t nBlock = pHttp->nHeaderLength ? pHttp->nHeaderLength : pHttp->rawData.nUsed;
    if (pHttp->eMethod == XHTTP_DUMMY) return 0;

    const char *pName = XHTTP_GetMethodStr(pHttp->eMethod);
    const char *pStart = XHTTP_Find(pData, nBlock, pName);
    if (pStart == NULL) return 0;
    pStart += strlen(pName);

    const char *pVer = XHTTP_Find(pStart, nBlock - (size_t)(pStart - pData), "HTTP/");
    if (pVer == NULL) return 0;

    const char *pEnd = pVer;
    while (pStart < pEnd && (*pStart == ' ' || *pStart == '\t')) pStart++;
    while (pEnd > pStart && (pEnd[-1] == ' ' || pEnd[-1] == '\t')) pEnd--;
    if (pEnd == pStart) return 0;

    XHTTP_CopyField(pHttp->sUri, sizeof(pHttp->sUri), pStart, (size_t)(pEnd - pStart));
    return strlen(pHttp->sUri);
}

// XHTTP_INCOMPLETE asks for more data and a new call, and is not reported to the callback.
// XHTTP_PARSED means the header is read but the body is not known to be whole, and XHTTP_COMPLETE
// that it is. Other results end the message.
xhttp_status_t XHTTP_Parse(xhttp_t *pHttp) {
    XASSERT(pHttp != NULL, XHTTP_INVALID);
    // Four bytes is the length of the blank-line mark searched for below.
    if (pHttp->rawData.pData == NULL || pHttp->rawData.nUsed < 4) return XHTTP_INCOMPLETE;

    const char *pData = (const char *)pHttp->rawData.pData;
    size_t nUsed = pHttp->rawData.nUsed;
    const char *pBlank = XHTTP_Find(pData, nUsed, "\r\n\r\n");
    if (pBlank == NULL || pBlank == pData) return XHTTP_INCOMPLETE;

    // For "GET / HTTP/1.1", "A: b" and the blank line, pBlank is at 16 + 4 = 20, so nHeaderLength
    // is 24 and nBlock 22. The block keeps the last header's own CRLF, so that line ends like the
    // others.
    pHttp->nHeaderLength = (size_t)(pBlank - pData) + 4;
    size_t nBlock = (size_t)(pBlank - pData) + 2; /* header lines with their line ends */
    pHttp->eType = !strncmp(pData, "HTTP", XSTD_MIN((size_t)4, nUsed)) ? XHTTP_RESPONSE : XHTTP_REQUEST;

    /* The version and the status code are the start line's: found further down (in a header, or
     * past a start line without a space), they would let the peer's text pass for a status it
     * never gave, or a request's path run across its line end. */
    const char *pBlockEnd = pData + nBlock;
    const char *pStartEnd = (const char *)memchr(pData, '\n', nBlock);
    if (pStartEnd == NULL) pStartEnd = pBlockEnd;
    // Leaves the CR out, so that it cannot become part of the version.
    if (pStartEnd > pData && pStartEnd[-1] == '\r') pStartEnd--;
    const char *pVer = XHTTP_Find(pData, (size_t)(pStartEnd - pData), "HTTP/");
    /* A response's start line is its version first: "HTTPx HTTP/1.1 101" is none. */
    if (pVer == NULL || (pHttp->eType == XHTTP_RESPONSE && pVer != pData))
        return XHTTP_StatusCb(pHttp, XHTTP_INVALID);
    pVer += 5;
    const char *pVerEnd = pVer;
    while (pVerEnd < pStartEnd && *pVerEnd != ' ' && *pVerEnd != '\0') pVerEnd++;
    XHTTP_CopyField(pHttp->sVersion, sizeof(pHttp->sVersion), pVer, (size_t)(pVerEnd - pVer));
    if (pHttp->sVersion[0] == '\0') return XHTTP_StatusCb(pHttp, XHTTP_INVALID);

    if (pHttp->eType == XHTTP_RESPONSE) {
        // A start line that ends after the version, or has no digits there, leaves the status code
        // at 0.
        unsigned long nCode = 0;
        const char *p = pVerEnd;
        if (p < pStartEnd && *p == ' ') {
            p++;
            while (p < pStartEnd && isdigit((unsigned char)*p) && nCode < 100000)
                nCode = nCode * 10 + (*p++ - '0');
        }
        pHttp->nStatusCode = (uint16_t)nCode;
    } else {
        /* The method names are compared on the text; the block may be shorter than a name. */
        char sStart[8] = {0};
        // Seven letters are enough for the longest name, OPTIONS, and the eighth byte stays zero
        // as the terminator.
        memcpy(sStart, pData, XSTD_MIN(nBlock, sizeof(sStart) - 1));
        pHttp->eMethod = XHTTP_GetMethodType(sStart);
        if (!XHTTP_ParseUrl(pHttp)) return XHTTP_StatusCb(pHttp, XHTTP_INVALID);
    }

    /* The start line is not a header: "GET http://host/ HTTP/1.1" holds a ':' too. */
    const char *pLine = (const char *)memchr(pData, '\n', nBlock);
    pLine = pLine != NULL ? pLine + 1 : pBlockEnd;
    while (pLine < pBlockEnd) {
        const char *pEol = XHTTP_Find(pLine, (size_t)(pBlockEnd - pLine), "\r\n");
        if (pEol == NULL) pEol = pBlockEnd;
        // Only a failed allocation ends the parse here; a malformed line is passed over and the
        // next one is read.
        if (pEol > pLine && XHTTP_ParseLine(pHttp, pLine, (size_t)(pEol - pLine)) == XHTTP_EALLOC)
            return XHTTP_StatusCb(pHttp, XHTTP_EALLOC);
        pLine = pEol + 2;
    }

    pHttp->nHeaderCount = (uint16_t)pHttp->headerMap.nCount;
    const char *pLength = (const char *)XMap_Get(&pHttp->headerMap, "content-length");
    pHttp->nContentLength = 0;
    if (pLength != NULL) {
        unsigned long long nValue = strtoull(pLength, NULL, 10);
        // Where size_t is narrower than the parsed type, a plain cast could turn a huge length
        // into a small one and end the body too early.
        pHttp->nContentLength = nValue > (unsigned long long)SIZE_MAX ? SIZE_MAX : (size_t)nValue;
    }
    const char *pConn = (const char *)XMap_Get(&pHttp->headerMap, "connection");
    // Matches the first ten characters in any case. Without the header the flag is XFALSE,
    // whatever the version.
    pHttp->nKeepAlive = pConn != NULL && !strncasecmp(pConn, "keep-alive", 10);

    // The callback runs once the headers are in place and before the body is judged, so it can
    // refuse a message on its header alone.
    if (XHTTP_StatusCb(pHttp, XHTTP_PARSED) == XHTTP_TERMINATED) return XHTTP_TERMINATED;

    size_t nBody = nUsed - pHttp->nHeaderLength;
    xbool_t bComplete;
    // With Content-Length 5, three body bytes give XHTTP_PARSED and five or more XHTTP_COMPLETE.
    // Without a length, a Content-Type leaves the message open, since nothing here shows where the
    // body ends; the caller has to decide that.
    if (pLength != NULL)
        bComplete = nBody >= pHttp->nContentLength;
    else
        bComplete = !XHTTP_HasHeader(pHttp, "content-type");

    pHttp->nComplete = bComplete;
    return bComplete ? XHTTP_COMPLETE : XHTTP_PARSED;
}

// Initialises the object first, so a callback set earlier is lost. To have one during parsing,
// call XHTTP_InitParser, XHTTP_SetCallback and XHTTP_Parse in that order.
xhttp_status_t XHTTP_ParseData(xhttp_t *pHttp, const uint8_t *pData, size_t nSize) {
    if (XHTTP_InitParser(pHttp, pData, nSize) < 0) return XHTTP_EALLOC;
    return XHTTP_Parse(pHttp);
}

// Like XHTTP_ParseData it starts from a newly initialised object, but it hands the buffer's bytes
// over through XByteBuffer_SetData.
xhttp_status_t XHTTP_ParseBuff(xhttp_t *pHttp, xbyte_buffer_t *pBuffer) {
    XASSERT(pHttp != NULL && pBuffer != NULL, XHTTP_INVALID);
    XHTTP_Init(pHttp, XHTTP_DUMMY, 0);
    XByteBuffer_SetData(&pHttp->rawData, pBuffer->pData, pBuffer->nUsed);
    return XHTTP_Parse(pHttp);
}

// Empty input is accepted: the object is then ready for XHTTP_AppendData, and parsing it before
// that gives XHTTP_INCOMPLETE. An object used before must be cleared first, as XHTTP_Init frees
// nothing.
int XHTTP_InitParser(xhttp_t *pHttp, const uint8_t *pData, size_t nSize) {
    XASSERT(pHttp != NULL, XSTDERR);
    XHTTP_Init(pHttp, XHTTP_DUMMY, 0);
    if (pData != NULL && nSize && XByteBuffer_Add(&pHttp->rawData, pData, nSize) <= 0) return XSTDERR;
    return XSTDOK;
}
