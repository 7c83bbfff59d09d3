/*
 * The map and the byte buffer against the standard containers that would replace them. After the
 * usual table the program prints, for each pair, how long Nuvrek takes relative to the peer, and
 * for the rows run at doubling sizes the time over the one at half the size.
 */
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data/buf.h"
#include "data/map.h"

namespace {

/* Keys shaped like JSON members and HTTP header names. */
const std::vector<std::string> &Keys(size_t n) {
    static std::map<size_t, std::vector<std::string>> cache;
    std::vector<std::string> &keys = cache[n];
    if (keys.empty()) {
        keys.reserve(n);
        for (size_t i = 0; i < n; i++) keys.push_back("member-" + std::to_string(i * 2654435761u % 1000003));
    }
    return keys;
}

void BM_MapPutGet_Nuvrek(benchmark::State &state) {
    const std::vector<std::string> &keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        xmap_t map;
        XMap_Init(&map, NULL, 0);
        for (const std::string &k : keys) XMap_Put(&map, (char *)k.c_str(), (void *)&k);
        size_t nFound = 0;
        for (const std::string &k : keys) nFound += XMap_Get(&map, k.c_str()) != NULL;
        benchmark::DoNotOptimize(nFound);
        XMap_Destroy(&map);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size() * 2);
}

void BM_MapPutGet_Std(benchmark::State &state) {
    const std::vector<std::string> &keys = Keys((size_t)state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string_view, const void *> map;
        for (const std::string &k : keys) map[k] = &k;
        size_t nFound = 0;
        for (const std::string &k : keys) nFound += map.find(k.c_str()) != map.end();
        benchmark::DoNotOptimize(nFound);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)keys.size() * 2);
}

void BM_BufferAppend_Nuvrek(benchmark::State &state) {
    const std::string chunk((size_t)state.range(0), 'x');
    for (auto _ : state) {
        xbyte_buffer_t buf;
        XByteBuffer_Init(&buf, 0, 1);
        for (int i = 0; i < 1000; i++) XByteBuffer_Add(&buf, (const uint8_t *)chunk.data(), chunk.size());
        benchmark::DoNotOptimize(buf.pData);
        XByteBuffer_Clear(&buf);
    }
    state.SetBytesProcessed(state.iterations() * 1000 * (int64_t)chunk.size());
}

void BM_BufferAppend_Std(benchmark::State &state) {
    const std::string chunk((size_t)state.range(0), 'x');
    for (auto _ : state) {
        std::string buf;
        for (int i = 0; i < 1000; i++) buf.append(chunk);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * 1000 * (int64_t)chunk.size());
}

/* A peer's stream in small fragments into a buffer outside fast mode (the API session's receive
 * and send buffers, HTTP messages); the argument is the number of 16-byte fragments. */
void BM_BufferStream_Nuvrek(benchmark::State &state) {
    const std::string chunk(16, 'x');
    for (auto _ : state) {
        xbyte_buffer_t buf;
        XByteBuffer_Init(&buf, 0, 0);
        for (int64_t i = 0; i < state.range(0); i++)
            XByteBuffer_Add(&buf, (const uint8_t *)chunk.data(), chunk.size());
        benchmark::DoNotOptimize(buf.pData);
        XByteBuffer_Clear(&buf);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * (int64_t)chunk.size());
}

void BM_BufferStream_Std(benchmark::State &state) {
    const std::string chunk(16, 'x');
    for (auto _ : state) {
        std::string buf;
        for (int64_t i = 0; i < state.range(0); i++) buf.append(chunk);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * (int64_t)chunk.size());
}

/* 16 to a million entries, and 250,000 to a million in doublings for the scaling rows. */
#define MAP_SIZES Arg(16)->Arg(1000)->Arg(100000)->Arg(250000)->Arg(500000)->Arg(1000000)
BENCHMARK(BM_MapPutGet_Nuvrek)->MAP_SIZES;
BENCHMARK(BM_MapPutGet_Std)->MAP_SIZES;
BENCHMARK(BM_BufferAppend_Nuvrek)->Arg(16)->Arg(1024);
BENCHMARK(BM_BufferAppend_Std)->Arg(16)->Arg(1024);
#define STREAM_SIZES Arg(65536)->Arg(131072)->Arg(262144)
BENCHMARK(BM_BufferStream_Nuvrek)->STREAM_SIZES;
BENCHMARK(BM_BufferStream_Std)->STREAM_SIZES;

/* Keeps every run's time per iteration, in the order run, so the pairs can be compared afterwards.
 * CPU time: on a shared machine the wall clock also counts the other processes' turns. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    std::vector<std::string> order;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration) {
                if (!times.count(run.benchmark_name())) order.push_back(run.benchmark_name());
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    /* Scaling: each Nuvrek time over its time at half the size (2.0 is linear), where that ran. */
    printf("\nNuvrek CPU time / standard peer CPU time (below 1: Nuvrek is faster); x = time over the one at "
           "half the size\n");
    for (const std::string &name : reporter.order) {
        double fTime = reporter.times[name];
        size_t nPos = name.find("_Nuvrek");
        if (nPos == std::string::npos) continue;
        std::string peer = name.substr(0, nPos) + "_Std" + name.substr(nPos + 7);
        auto it = reporter.times.find(peer);
        if (it == reporter.times.end() || it->second <= 0) continue;
        printf("  %-36s %.2f", name.c_str(), fTime / it->second);
        size_t nSlash = name.rfind('/');
        if (nSlash != std::string::npos) {
            long long nArg = std::stoll(name.substr(nSlash + 1));
            auto half = reporter.times.find(name.substr(0, nSlash + 1) + std::to_string(nArg / 2));
            if (nArg % 2 == 0 && half != reporter.times.end() && half->second > 0)
                printf("   %.2fx", fTime / half->second);
        }
        printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
