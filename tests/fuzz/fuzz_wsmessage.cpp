/* Frames from the relay after an accepted upgrade, as the client session of the API layer takes them:
 * control frames delivered where they stand, also between the fragments of a message, fragments
 * joined into one message of the first fragment's type, and the session ended at the first frame
 * that breaks the rules. What the application sees is compared with an independent walk over the
 * bytes sent.
 *
 * Input: [piece size][frames]. The peer answers the upgrade, then writes the frames in pieces of
 * 1 + the first byte, so that frames end anywhere in a read. Messages are held up to 4096 bytes. */
#include <cstdint>
#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_ws_peer.h"
#include "sys/log.h"

static const size_t kRxSize = 4096;

static void Check(bool bCond) {
    if (!bCond) abort();
}

struct Message {
    int nOpCode;
    std::string payload;
};

/* RFC 6455 read plainly: what the application should be handed for these bytes, up to the first
 * frame that is incomplete or breaks the rules. A frame longer than the receive limit is taken or
 * refused depending on where the reads happen to cut it: the walk stops there and *pExact turns
 * false, so that only what comes before it is compared. */
static std::vector<Message> Expected(const uint8_t *p, size_t n, bool *pExact) {
    std::vector<Message> out;
    *pExact = true;
    bool bInMessage = false;
    Message joined{0, ""};
    size_t nAt = 0;
    while (nAt + 2 <= n) {
        const uint8_t *h = p + nAt;
        size_t nHeld = n - nAt;
        bool bFin = h[0] & 0x80;
        int nOp = h[0] & 0x0F;
        bool bMasked = h[1] & 0x80;
        uint64_t nLen = h[1] & 0x7F;
        size_t nHeader = 2;
        if (nLen == 126) {
            if (nHeld < 4) break;
            nLen = (uint64_t)h[2] << 8 | h[3];
            nHeader = 4;
        } else if (nLen == 127) {
            if (nHeld < 10) break;
            nLen = 0;
            for (int i = 0; i < 8; i++) nLen = nLen << 8 | h[2 + i];
            nHeader = 10;
        }
        if (bMasked) nHeader += 4;
        if (nHeld < nHeader) break;
        bool bControl = nOp & 0x08;
        if (bControl && (!bFin || nLen > 125)) break;
        if (nLen > kRxSize || nHeader + nLen > kRxSize) {
            *pExact = false;
            break;
        }
        if (nLen > nHeld - nHeader) break;
        std::string payload((const char *)h + nHeader, (size_t)nLen);
        if (bMasked)
            for (size_t i = 0; i < payload.size(); i++) payload[i] ^= (char)h[nHeader - 4 + i % 4];
        nAt += nHeader + (size_t)nLen;

        if (nOp == 8 || nOp == 9 || nOp == 10) {
            out.push_back({nOp, payload});
            continue;
        }
        if (bInMessage) {
            if (nOp != 0) break;
            joined.payload += payload;
            if (joined.payload.size() > kRxSize) break;
            if (!bFin) continue;
            out.push_back(joined);
            bInMessage = false;
            continue;
        }
        if (bFin && nOp != 0) {
            out.push_back({nOp, payload});
            continue;
        }
        if (nOp != 1 && nOp != 2) break;
        bInMessage = true;
        joined = {nOp, payload};
    }
    return out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return corv_fuzz::StartThePeer();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    std::string frames((const char *)pData + 1, nSize - 1);
    corv_fuzz::ThePeer()->Answer(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {accept}\r\n\r\n",
        (size_t)pData[0] + 1, frames);
    std::vector<corv_fuzz::WsSeen> seen = corv_fuzz::RunClient(corv_fuzz::ThePeer()->Port(), kRxSize);
    corv_fuzz::ThePeer()->Finish();

    bool bExact;
    std::vector<Message> want = Expected(pData + 1, nSize - 1, &bExact);
    std::vector<Message> got;
    bool bUpgraded = false;
    for (const corv_fuzz::WsSeen &event : seen) {
        if (event.eType == XAPI_CB_HANDSHAKE_RESPONSE) bUpgraded = true;
        if (event.eType == XAPI_CB_READ) got.push_back({event.nOpCode, event.payload});
    }
    Check(bUpgraded);
    Check(bExact ? got.size() == want.size() : got.size() >= want.size());
    for (size_t i = 0; i < want.size(); i++) {
        Check(got[i].nOpCode == want[i].nOpCode);
        Check(got[i].payload == want[i].payload);
    }
    return 0;
}
