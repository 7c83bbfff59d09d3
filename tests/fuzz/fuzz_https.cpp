/* The blocking HTTPS client reading any answer over a real TLS connection from a local server, with
 * the limits the session-connect call sets: whatever it reports, it holds only bytes the server
 * sent, in their order, never more than its limits and one read beyond them, and it calls an answer
 * complete only when the body its Content-Length announces is all there.
 *
 * Input: [options][answer]. The server writes the answer in pieces of 1 + (options & 127) bytes, each
 * a TLS record of its own, and then closes with a close notice, or (options & 128) drops the
 * connection without one. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <string>

#include "data/str.h"
#include "fuzz_tls_peer.h"
#include "net/http.h"
#include "sys/log.h"

static const size_t kHeaderMax = 2048, kBodyMax = 8192;
static std::unique_ptr<corv_fuzz::TlsPeer> g_peer;
static std::string g_url;

static void Check(bool bCond) {
    if (!bCond) abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    XLog_Init("fuzz", 0, 0);
    g_peer = std::make_unique<corv_fuzz::TlsPeer>();
    g_url = "https://127.0.0.1:" + std::to_string(g_peer->Port()) + "/api";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    std::string answer((const char *)pData + 1, nSize - 1);
    g_peer->Answer(answer, (size_t)(pData[0] & 0x7F) + 1, (pData[0] & 0x80) != 0);

    xhttp_t http;
    if (XHTTP_InitRequest(&http, XHTTP_POST, "/api", NULL) < 0) abort();
    http.nHeaderMax = kHeaderMax;
    http.nContentMax = kHeaderMax + kBodyMax;
    const char *pBody = "{}";
    xhttp_status_t eStatus = XHTTP_EasyPerform(&http, g_url.c_str(), (const uint8_t *)pBody, strlen(pBody));
    g_peer->Finish();

    Check(eStatus >= XHTTP_NONE && eStatus <= XHTTP_PARSED);
    const xbyte_buffer_t *pRaw = &http.rawData;
    size_t nHeld = pRaw->pData != NULL ? pRaw->nUsed : 0;
    Check(nHeld <= answer.size());
    Check(nHeld == 0 || !memcmp(pRaw->pData, answer.data(), nHeld));
    Check(nHeld < http.nContentMax + XHTTP_READ_CHUNK);
    if (eStatus == XHTTP_COMPLETE) {
        Check(http.nHeaderLength > 0 && http.nHeaderLength <= nHeld);
        if (XHTTP_GetHeader(&http, "content-length") != NULL)
            Check(XHTTP_GetBodySize(&http) >= http.nContentLength);
    }
    XHTTP_Clear(&http);
    return 0;
}
