/* The relay's answer to the WebSocket upgrade, as the client session of the API layer checks it: a
 * TCP peer sends any bytes for an answer (and whatever follows it), and the session must take the
 * connection up only for a 101 that names websocket and carries the accept value of its own key,
 * and hand no frame to the application before that.
 *
 * Input: [piece size][answer]. The peer writes the answer in pieces of 1 + the first byte, so that
 * the header ends anywhere in a read; "{accept}" in the answer is replaced by the right accept value,
 * which the fuzzer could never guess. */
#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include <memory>
#include <string>

#include "fuzz_ws_peer.h"
#include "sys/log.h"

static void Check(bool bCond) {
    if (!bCond) abort();
}

static bool HasCI(const std::string &text, const char *pWord) {
    for (size_t i = 0; i + strlen(pWord) <= text.size(); i++)
        if (!strncasecmp(text.c_str() + i, pWord, strlen(pWord))) return true;
    return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return corv_fuzz::StartThePeer();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    corv_fuzz::ThePeer()->Answer(std::string((const char *)pData + 1, nSize - 1), (size_t)pData[0] + 1);
    std::vector<corv_fuzz::WsSeen> seen = corv_fuzz::RunClient(corv_fuzz::ThePeer()->Port(), 65536);
    corv_fuzz::ThePeer()->Finish();

    bool bUpgraded = false;
    for (const corv_fuzz::WsSeen &event : seen) {
        if (event.eType == XAPI_CB_HANDSHAKE_RESPONSE) {
            Check(!bUpgraded);
            bUpgraded = true;
        }
        /* Frames only behind an accepted answer. */
        if (event.eType == XAPI_CB_READ) Check(bUpgraded);
    }
    if (bUpgraded) {
        /* The answer's header, as sent: a status line of 101, websocket named and our accept value. */
        std::string sent = corv_fuzz::ThePeer()->Sent();
        size_t nEnd = sent.find("\r\n\r\n");
        Check(nEnd != std::string::npos);
        std::string header = sent.substr(0, nEnd + 2);
        Check(!strncasecmp(header.c_str(), "HTTP/", 5));
        std::string status = header.substr(0, header.find("\r\n"));
        Check(status.find(" 101") != std::string::npos);
        Check(HasCI(header, "websocket"));
        Check(header.find(corv_fuzz::ThePeer()->Accept()) != std::string::npos);
    }
    return 0;
}
