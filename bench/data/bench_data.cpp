/*
 * The map and the byte buffer against the standard containers that would replace them. After the
 * usual table the program prints, for each pair, how long Nuvrek takes relative to the peer.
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

BENCHMARK(BM_MapPutGet_Nuvrek)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_MapPutGet_Std)->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(BM_BufferAppend_Nuvrek)->Arg(16)->Arg(1024);
BENCHMARK(BM_BufferAppend_Std)->Arg(16)->Arg(1024);

/* Keeps every run's time per iteration so the pairs can be compared afterwards. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nNuvrek time / standard peer time (below 1: Nuvrek is faster)\n");
    for (const auto &kv : reporter.times) {
        const std::string &name = kv.first;
        size_t nPos = name.find("_Nuvrek");
        if (nPos == std::string::npos) continue;
        std::string peer = name.substr(0, nPos) + "_Std" + name.substr(nPos + 7);
        auto it = reporter.times.find(peer);
        if (it == reporter.times.end() || it->second <= 0) continue;
        printf("  %-36s %.2f\n", name.c_str(), kv.second / it->second);
    }
    benchmark::Shutdown();
    return 0;
}
