/*
 * The per-message paths of MDTP sessions: assembling a packet and parsing it back out of a receive
 * buffer, for a 1-byte and a 64 KiB payload.
 */
#include <benchmark/benchmark.h>

#include "net/packet.h"

#include <vector>

namespace {

// Every pass initialises, assembles and clears a fresh packet, so the measured time covers the
// packet's whole life and not the assembly alone.
void BM_PacketAssemble(benchmark::State &state) {
    std::vector<uint8_t> payload((size_t)state.range(0), 0x5a);
    for (auto _ : state) {
        xpacket_t packet;
        XPacket_Init(&packet, payload.data(), (uint32_t)payload.size());
        packet.header.eType = XPACKET_TYPE_DATA;
        packet.header.nSessionID = 7;
        packet.header.nPacketID = 3;
        benchmark::DoNotOptimize(XPacket_Assemble(&packet));
        XPacket_Clear(&packet);
    }
    // Counts payload bytes only, whereas the parse benchmark counts the whole assembled packet, so
    // the two byte rates have different bases.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_PacketParse(benchmark::State &state) {
    std::vector<uint8_t> payload((size_t)state.range(0), 0x5a);
    xpacket_t out;
    XPacket_Init(&out, payload.data(), (uint32_t)payload.size());
    out.header.eType = XPACKET_TYPE_DATA;
    out.header.nSessionID = 7;
    out.header.nPacketID = 3;
    xbyte_buffer_t *raw = XPacket_Assemble(&out);
    // Copied before the packet is cleared, so the timed loop reads bytes that do not depend on it.
    std::vector<uint8_t> wire(raw->pData, raw->pData + raw->nUsed);
    XPacket_Clear(&out);

    xpacket_t in;
    // Set up once and parsed into on each pass, which keeps initialising and clearing out of the
    // timing.
    XPacket_Init(&in, nullptr, 0);
    for (auto _ : state) {
        if (XPacket_Parse(&in, wire.data(), wire.size()) != XPACKET_COMPLETE) state.SkipWithError("parse");
        benchmark::DoNotOptimize(in.pPayload);
    }
    XPacket_Clear(&in);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)wire.size());
}

} // namespace

// With 1 byte the fixed cost per packet dominates; 65536 brings out the cost per byte.
BENCHMARK(BM_PacketAssemble)->Arg(1)->Arg(65536);
BENCHMARK(BM_PacketParse)->Arg(1)->Arg(65536);

BENCHMARK_MAIN();
