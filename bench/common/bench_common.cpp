/*
 * One packet's whole road after login: build the inner packet with its counter, seal it into an
 * encrypted packet, parse the outer packet, open it (counter check included) and parse the inner
 * packet. A 64 KiB data packet (terminal output, file chunks) and a 1-byte keystroke; the table
 * shows packets per second (items/s) and payload throughput (bytes/s).
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "e2e.h"
#include "protocol.h"

namespace {

struct Link {
    corvalinth_e2e_t tx, rx;
    Link() {
        uint8_t K[32], an[32], cn[32];
        for (int i = 0; i < 32; i++)
            K[i] = (uint8_t)i, an[i] = (uint8_t)(0x80 | i), cn[i] = (uint8_t)(0x40 | i);
        Corvalinth_E2E_Init(&tx);
        Corvalinth_E2E_Init(&rx);
        Corvalinth_E2E_DeriveFromSRP(&tx, K, 32, an, cn, 32, "bench", XFALSE);
        Corvalinth_E2E_DeriveFromSRP(&rx, K, 32, an, cn, 32, "bench", XTRUE);
    }
};

void BM_PacketRoundTrip(benchmark::State &state) {
    const size_t nPayload = (size_t)state.range(0);
    std::vector<uint8_t> payload(nPayload, 'x');
    Link link;
    xbyte_buffer_t wire, plain;
    XByteBuffer_Init(&wire, 0, 0);
    XByteBuffer_Init(&plain, 0, 0);

    for (auto _ : state) {
        xjson_obj_t *pHeader = Corvalinth_Proto_BuildData(42);
        XJSON_AddU32(pHeader, "cc", ++link.tx.nTxPacketId);
        bool bOK = Corvalinth_Proto_Build(&wire, pHeader, payload.data(), payload.size(), XFALSE);
        XJSON_FreeObject(pHeader);
        bOK = bOK && Corvalinth_Proto_EncryptPackage(&wire, &link.tx, 42);

        corvalinth_pkg_t outer, inner;
        bOK = bOK && Corvalinth_Package_Parse(&outer, wire.pData, wire.nUsed);
        bOK = bOK && Corvalinth_Proto_DecryptPackage(&plain, &outer, &link.rx);
        bOK = bOK && Corvalinth_Package_Parse(&inner, plain.pData, plain.nUsed);
        if (!bOK) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(((corvalinth_pkg_data_t *)inner.pPackage)->pPayload);
        Corvalinth_Package_Clear(&inner);
        Corvalinth_Package_Clear(&outer);
    }

    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)nPayload);
    XByteBuffer_Clear(&wire);
    XByteBuffer_Clear(&plain);
}
BENCHMARK(BM_PacketRoundTrip)->Arg(65536)->Arg(1);

} // namespace

BENCHMARK_MAIN();
