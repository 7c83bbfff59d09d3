/* Parses untrusted bytes as HTTP messages, in place and pipelined as the API layer does, and checks the
 * parser's own accounting: the header block ends with its blank line, the body and extra bytes add up,
 * a complete message never claims more than it holds, and every header is found again by name. */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/http.h"

static void Check(bool bCond) {
    if (!bCond) abort();
}

static int VisitHeader(xmap_pair_t *pPair, void *pCtx) {
    xhttp_t *pHttp = (xhttp_t *)pCtx;
    const char *pKey = pPair->pKey;
    const char *pValue = (const char *)pPair->pData;
    Check(pKey != NULL && pValue != NULL && *pKey && *pValue);
    for (const char *p = pKey; *p; p++) Check(!isupper((unsigned char)*p));
    Check(XHTTP_GetHeader(pHttp, pKey) == pValue);
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    xbyte_buffer_t rx;
    XByteBuffer_Init(&rx, 0, 0);
    if (nSize) XByteBuffer_Add(&rx, pData, nSize);

    for (int nRound = 0; nRound < 8 && rx.nUsed; nRound++) {
        xhttp_t http;
        xhttp_status_t eStatus = XHTTP_ParseBuff(&http, &rx);
        if (eStatus != XHTTP_COMPLETE && eStatus != XHTTP_PARSED) {
            Check(eStatus == XHTTP_INCOMPLETE || eStatus == XHTTP_INVALID);
            XHTTP_Clear(&http);
            break;
        }

        Check(http.nHeaderLength >= 4 && http.nHeaderLength <= rx.nUsed);
        Check(!memcmp(rx.pData + http.nHeaderLength - 4, "\r\n\r\n", 4));
        Check(XHTTP_GetBodySize(&http) == rx.nUsed - http.nHeaderLength);
        size_t nPacket = XHTTP_GetPacketSize(&http);
        Check(nPacket >= http.nHeaderLength && nPacket <= rx.nUsed);
        Check(nPacket + XHTTP_GetExtraSize(&http) == rx.nUsed || !XHTTP_GetBodySize(&http));
        Check(http.nHeaderCount == http.headerMap.nCount);
        if (http.headerMap.nCount) XMap_Iterate(&http.headerMap, VisitHeader, &http);
        if (http.eType == XHTTP_REQUEST) Check(http.sUri[0] != '\0' && http.eMethod != XHTTP_DUMMY);

        /* A copy parses to the same verdict. */
        xhttp_t copy;
        Check(XHTTP_ParseData(&copy, rx.pData, rx.nUsed) == eStatus);
        Check(copy.nHeaderLength == http.nHeaderLength);
        XHTTP_Clear(&copy);

        bool bComplete = eStatus == XHTTP_COMPLETE;
        XHTTP_Clear(&http);
        if (!bComplete) break;
        XByteBuffer_Remove(&rx, 0, nPacket);
    }
    XByteBuffer_Clear(&rx);
    return 0;
}
