/* The direct path's answer side of the signalling, as a hostile peer or relay would send it: a live
 * peer connection of the data-channel layer makes its offer, then takes any text as the answer and
 * any texts as trickled candidates. Every call must answer one of the layer's codes, and the peer
 * connection must still be deleted cleanly afterwards.
 *
 * Input: the answer and the candidates, separated by NUL bytes; candidate i names the media line "0",
 * none, or "1" as i % 3. The run stays on this machine: no ICE server is configured, and the address
 * of every candidate (trickled or in the answer) is replaced by 127.0.0.1 before the layer sees it,
 * so connectivity checks never leave the loopback interface. FUZZ_LOG=1 shows the layer's log. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"

/* GLib's constructor keeps a block for the life of the process that only the slow unwinder can
 * attribute (see tests/support/lsan.supp); sixteen frames reach every suppression (glib_asan.h). */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORV_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CORV_FUZZ_ASAN)
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
#endif

namespace {

struct Side {
    std::mutex lock;
    std::condition_variable changed;
    bool bOffer = false;
    bool bStable = false;
};

void Check(bool bCond) {
    if (!bCond) abort();
}

bool IsCode(int nCode) {
    return nCode == RTC_ERR_SUCCESS || nCode == RTC_ERR_INVALID || nCode == RTC_ERR_FAILURE ||
           nCode == RTC_ERR_NOT_AVAIL;
}

/* "candidate:foundation component transport priority ADDRESS port typ ...": the address to loopback. */
std::string Loopback(const std::string &candidate) {
    size_t nAt = 0;
    for (int nField = 0; nField < 4; nField++) {
        nAt = candidate.find(' ', nAt);
        if (nAt == std::string::npos) return candidate;
        while (nAt < candidate.size() && candidate[nAt] == ' ') nAt++;
    }
    size_t nEnd = candidate.find(' ', nAt);
    if (nEnd == std::string::npos) nEnd = candidate.size();
    return candidate.substr(0, nAt) + "127.0.0.1" + candidate.substr(nEnd);
}

std::string LoopbackLines(const std::string &sdp) {
    std::string out;
    size_t nAt = 0;
    while (nAt < sdp.size()) {
        size_t nEnd = sdp.find('\n', nAt);
        nEnd = nEnd == std::string::npos ? sdp.size() : nEnd + 1;
        std::string line = sdp.substr(nAt, nEnd - nAt);
        out += line.compare(0, 12, "a=candidate:") == 0 ? Loopback(line) : line;
        nAt = nEnd;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    /* FUZZ_LOG=1 shows the layer's log, to see where an input goes. */
    rtcInitLogger(getenv("FUZZ_LOG") ? RTC_LOG_INFO : RTC_LOG_NONE, NULL);
    /* Everything torn down before the leak check at exit. */
    atexit(rtcCleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < nSize; i++) {
        if (pData[i] == '\0')
            pieces.emplace_back();
        else
            pieces.back() += (char)pData[i];
    }

    Side side;
    rtcConfiguration config = {};
    int pc = rtcCreatePeerConnection(&config);
    Check(pc >= 0);
    rtcSetUserPointer(pc, &side);
    rtcSetLocalDescriptionCallback(pc, [](int, const char *, const char *pType, void *p) {
        Side *pSide = (Side *)p;
        std::lock_guard<std::mutex> lock(pSide->lock);
        if (!strcmp(pType, "offer")) pSide->bOffer = true;
        pSide->changed.notify_all();
    });
    rtcSetSignalingStateChangeCallback(pc, [](int, rtcSignalingState eState, void *p) {
        Side *pSide = (Side *)p;
        std::lock_guard<std::mutex> lock(pSide->lock);
        if (eState == RTC_SIGNALING_STABLE) pSide->bStable = true;
        pSide->changed.notify_all();
    });
    Check(rtcCreateDataChannel(pc, "fuzz") >= 0);
    {
        std::unique_lock<std::mutex> lock(side.lock);
        Check(side.changed.wait_for(lock, std::chrono::seconds(20), [&] { return side.bOffer; }));
        side.bStable = false;
    }

    int nCode = rtcSetRemoteDescription(pc, LoopbackLines(pieces[0]).c_str(), "answer");
    Check(IsCode(nCode));
    if (nCode == RTC_ERR_SUCCESS) {
        /* Long enough for webrtcbin to take up an answer it accepts; one it refuses costs the wait. */
        std::unique_lock<std::mutex> lock(side.lock);
        side.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return side.bStable; });
    }
    static const char *const kMids[] = {"0", NULL, "1"};
    for (size_t i = 1; i < pieces.size(); i++)
        Check(IsCode(rtcAddRemoteCandidate(pc, Loopback(pieces[i]).c_str(), kMids[(i - 1) % 3])));
    Check(rtcDeletePeerConnection(pc) == RTC_ERR_SUCCESS);
    return 0;
}
