/*
 * The hand-over of every data-channel message from the WebRTC library's thread to the event thread:
 * the message callback copies it into the queue and sends the wake-up byte, the event thread
 * drains the socket, detaches the queue and hands the message to the client. Once with the
 * callback and the processing on one thread (the cost of the road itself), once with a producer
 * thread feeding a consumer that waits on the socket, as in the client. A 1-byte keystroke and a
 * 64 KiB data packet; the table shows messages per second (items/s) and bytes per second.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <poll.h>
#include <string>
#include <thread>

#include "webrtc/webrtc.h"

namespace {

struct Sink {
    size_t nMessages = 0;
    size_t nBytes = 0;
};

void Count(const uint8_t *, size_t nLength, void *pCtx) {
    Sink *pSink = (Sink *)pCtx;
    pSink->nMessages++;
    pSink->nBytes += nLength;
}

struct Link {
    corvalinth_webrtc_t link;
    Sink sink;
    Link() {
        Corvalinth_WebRTC_Init(&link);
        link.nDataChannelID = 1;
        link.dataCb = Count;
        link.pDataCtx = &sink;
    }
    ~Link() { Corvalinth_WebRTC_Clear(&link); }
};

void BM_QueueHandOverOneThread(benchmark::State &state) {
    const std::string msg((size_t)state.range(0), 'x');
    Link l;
    for (auto _ : state) {
        Corvalinth_WebRTC_OnDataChannelMessage(1, msg.data(), (int)msg.size(), &l.link);
        Corvalinth_WebRTC_ProcessQueue(&l.link);
    }
    if (l.sink.nMessages != (size_t)state.iterations()) state.SkipWithError("messages lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)msg.size());
}

void BM_QueueHandOverAcrossThreads(benchmark::State &state) {
    const std::string msg((size_t)state.range(0), 'x');
    const size_t nBatch = 1000;
    Link l;
    for (auto _ : state) {
        l.sink.nMessages = 0;
        std::thread producer([&]() {
            for (size_t i = 0; i < nBatch; i++)
                Corvalinth_WebRTC_OnDataChannelMessage(1, msg.data(), (int)msg.size(), &l.link);
        });
        while (l.sink.nMessages < nBatch) {
            pollfd pfd = {Corvalinth_WebRTC_GetPipeFd(&l.link), POLLIN, 0};
            poll(&pfd, 1, 100);
            Corvalinth_WebRTC_ProcessQueue(&l.link);
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)nBatch);
    state.SetBytesProcessed(state.iterations() * (int64_t)(nBatch * msg.size()));
}

} // namespace

BENCHMARK(BM_QueueHandOverOneThread)->Arg(1)->Arg(65536);
BENCHMARK(BM_QueueHandOverAcrossThreads)->Arg(1)->Arg(65536)->UseRealTime();
BENCHMARK_MAIN();
