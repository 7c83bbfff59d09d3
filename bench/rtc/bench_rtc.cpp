/*
 * The direct path's data-channel layer as the programs link it (webrtcbin underneath, two peers in
 * this process) against node-datachannel's two peers in one Node.js process, in the same run: time until the
 * channel is open on both sides, and 16 MiB sent one way in messages of 300 bytes, 1 KiB, 16 KiB
 * and 64 KiB, so that the cost of each message shows beside the cost of each byte (bytes/s; the
 * time runs from the first send until the last byte has arrived; both senders keep at most 1 MiB
 * buffered).
 */
#include <benchmark/benchmark.h>

#include <rtc/rtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t k16MiB = 16 * 1024 * 1024;
constexpr int kPace = 1024 * 1024; /* most bytes left waiting in the sender, as in pair.js */

using Clock = std::chrono::steady_clock;

struct Side {
    int pc = -1, dc = -1;
    Side *other = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    size_t received = 0;
};

struct Pair {
    Side a, b;

    Pair() {
        rtcConfiguration c = {};
        a.pc = rtcCreatePeerConnection(&c);
        b.pc = rtcCreatePeerConnection(&c);
        a.other = &b;
        b.other = &a;
        for (Side *s : {&a, &b}) {
            rtcSetUserPointer(s->pc, s);
            rtcSetLocalDescriptionCallback(s->pc, [](int, const char *sdp, const char *type, void *p) {
                rtcSetRemoteDescription(static_cast<Side *>(p)->other->pc, sdp, type);
            });
            rtcSetLocalCandidateCallback(s->pc, [](int, const char *cand, const char *mid, void *p) {
                rtcAddRemoteCandidate(static_cast<Side *>(p)->other->pc, cand, mid);
            });
            rtcSetDataChannelCallback(s->pc, [](int, int dc, void *p) {
                static_cast<Side *>(p)->dc = dc;
                Watch(dc);
            });
        }
        a.dc = rtcCreateDataChannel(a.pc, "bench");
        Watch(a.dc);
    }
    ~Pair() {
        rtcDeletePeerConnection(a.pc);
        rtcDeletePeerConnection(b.pc);
    }

    static void Watch(int dc) {
        rtcSetOpenCallback(dc, [](int, void *p) {
            auto *s = static_cast<Side *>(p);
            std::lock_guard<std::mutex> lock(s->m);
            s->open = true;
            s->cv.notify_all();
        });
        rtcSetMessageCallback(dc, [](int, const char *, int size, void *p) {
            auto *s = static_cast<Side *>(p);
            std::lock_guard<std::mutex> lock(s->m);
            s->received += size > 0 ? (size_t)size : 0;
            s->cv.notify_all();
        });
    }

    static bool Wait(Side &s, bool open, size_t bytes) {
        std::unique_lock<std::mutex> lock(s.m);
        return s.cv.wait_for(lock, std::chrono::seconds(60),
                             [&] { return (!open || s.open) && s.received >= bytes; });
    }
};

void BM_DirectOpen(benchmark::State &state) {
    for (auto _ : state) {
        auto t0 = Clock::now();
        Pair p;
        if (!Pair::Wait(p.a, true, 0) || !Pair::Wait(p.b, true, 0)) {
            state.SkipWithError("channel did not open");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_DirectOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DirectTransfer16MiB(benchmark::State &state) {
    const size_t chunk = (size_t)state.range(0);
    std::string data(chunk, 'Z');
    for (auto _ : state) {
        Pair p;
        if (!Pair::Wait(p.a, true, 0) || !Pair::Wait(p.b, true, 0)) {
            state.SkipWithError("channel did not open");
            return;
        }
        auto t0 = Clock::now();
        for (size_t sent = 0; sent < k16MiB; sent += chunk) {
            /* The same pacing as the reference peers: at most 1 MiB waiting in the sender. */
            while (rtcGetBufferedAmount(p.a.dc) > kPace)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (rtcSendMessage(p.a.dc, data.data(), (int)chunk) != RTC_ERR_SUCCESS) {
                state.SkipWithError("send refused");
                return;
            }
        }
        if (!Pair::Wait(p.b, false, k16MiB)) {
            state.SkipWithError("transfer did not complete");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * k16MiB));
}
BENCHMARK(BM_DirectTransfer16MiB)
    ->Arg(300)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

/* One run of the node-datachannel pair: open and transfer times in milliseconds. */
bool RunNodePair(size_t chunk, double &openMs, double &transferMs) {
    std::string cmd = "node " CORV_SOURCE_DIR "/bench/rtc/node/pair.js " + std::to_string(k16MiB) + " " +
                      std::to_string(chunk);
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return false;
    char line[256];
    bool gotOpen = false, gotTransfer = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long long bytes;
        if (sscanf(line, "open %lf", &openMs) == 1) gotOpen = true;
        if (sscanf(line, "transfer %llu %lf", &bytes, &transferMs) == 2) gotTransfer = true;
    }
    return pclose(f) == 0 && gotOpen && gotTransfer;
}

void BM_NodeDatachannelTransfer16MiB(benchmark::State &state) {
    const size_t chunk = (size_t)state.range(0);
    double openTotal = 0;
    for (auto _ : state) {
        double openMs = 0, transferMs = 0;
        if (!RunNodePair(chunk, openMs, transferMs)) {
            state.SkipWithError("node-datachannel pair failed (npm packages installed?)");
            return;
        }
        openTotal += openMs;
        state.SetIterationTime(transferMs / 1000.0);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * k16MiB));
    /* Includes the process's first certificate; the in-process open above does too only once. */
    state.counters["open_ms"] = benchmark::Counter(openTotal / (double)state.iterations());
}
BENCHMARK(BM_NodeDatachannelTransfer16MiB)
    ->Arg(300)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rtcCleanup();
    return 0;
}
