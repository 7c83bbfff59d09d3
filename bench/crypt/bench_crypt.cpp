/*
 * SHA-256 over 64 KiB chunks, Nuvrek's engines against OpenSSL's EVP SHA-256 in the same process,
 * and AES-SIV seal/open of 64 KiB through both engines of the client's envelope.
 *
 * Each figure is the best of many short rounds, the candidates taking turns, so that a busy
 * machine slows all of them alike instead of whichever happens to run during a burst.
 */
#include "crypt/aes.h"
#include "crypt/sha256.h"
#include "siv.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

const size_t CHUNK = 64 * 1024;

struct Candidate {
    std::string sName;
    std::function<void()> run; /* processes one 64 KiB chunk */
    double dBest = 1e30;
};

/* Seconds per chunk for each candidate, best of nRounds rounds of nReps chunks. */
void Measure(std::vector<Candidate> &cands, int nRounds, int nReps) {
    for (Candidate &c : cands) c.run(); /* warm caches and lazy set-up */
    for (int r = 0; r < nRounds; r++) {
        for (Candidate &c : cands) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < nReps; i++) c.run();
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / nReps;
            if (dt < c.dBest) c.dBest = dt;
        }
    }
}

double MBps(double dSecondsPerChunk) {
    return CHUNK / dSecondsPerChunk / 1e6;
}

const char *EngineName(xsha256_engine_t e) {
    return e == XSHA256_ENGINE_SHANI ? "SHA-NI" : e == XSHA256_ENGINE_AVX2 ? "AVX2" : "portable";
}

} // namespace

int main() {
    std::vector<uint8_t> data(CHUNK);
    for (size_t i = 0; i < CHUNK; i++) data[i] = (uint8_t)(i * 131 + 7);
    uint8_t digest[32];
    uint8_t sink = 0;

    xsha256_engine_t eDetected = XSHA256_GetEngine();
    std::vector<Candidate> sha;
    sha.push_back({"OpenSSL EVP", [&] {
                       unsigned int n = 0;
                       EVP_Digest(data.data(), CHUNK, digest, &n, EVP_sha256(), nullptr);
                       sink ^= digest[0];
                   }});
    for (xsha256_engine_t e : {XSHA256_ENGINE_SHANI, XSHA256_ENGINE_AVX2, XSHA256_ENGINE_PORTABLE}) {
        if (!XSHA256_SetEngine(e)) continue;
        sha.push_back({std::string("Nuvrek ") + EngineName(e), [&, e] {
                           XSHA256_SetEngine(e);
                           xsha256_t ctx;
                           XSHA256_Init(&ctx);
                           XSHA256_Update(&ctx, data.data(), CHUNK);
                           XSHA256_Final(&ctx, digest);
                           sink ^= digest[0];
                       }});
    }
    Measure(sha, 400, 2);
    XSHA256_SetEngine(eDetected);

    printf("SHA-256, 64 KiB chunks (engine in use: %s)\n", EngineName(eDetected));
    for (const Candidate &c : sha)
        printf("  %-18s %8.1f MB/s   %.2fx OpenSSL\n", c.sName.c_str(), MBps(c.dBest),
               sha[0].dBest / c.dBest);

    std::vector<uint8_t> mac(32, 0x11), ctr(32, 0x22);
    std::vector<uint8_t> sealed(CHUNK + CORVALINTH_SIV_OVERHEAD);
    std::vector<Candidate> siv;
    /* The OpenSSL engine, then Nuvrek's on each block engine the processor has. */
    struct SivEngine {
        int nReady;
        xaes_engine_t eBlock;
        const char *pName;
    };
    xaes_engine_t eAesDetected = XAES_GetEngine();
    std::vector<SivEngine> engines = {{1, eAesDetected, "OpenSSL"}};
    if (XAES_SetEngine(XAES_ENGINE_AESNI)) engines.push_back({0, XAES_ENGINE_AESNI, "Nuvrek AES-NI"});
    engines.push_back({0, XAES_ENGINE_PORTABLE, "Nuvrek portable"});
    for (const SivEngine &e : engines) {
        std::string sEngine = e.pName;
        siv.push_back({sEngine + " seal", [&, e] {
                           g_nSivReady = e.nReady;
                           XAES_SetEngine(e.eBlock);
                           size_t nLen = 0;
                           uint8_t *p =
                               Corvalinth_SIV_Encrypt(mac.data(), ctr.data(), 256, data.data(), CHUNK, &nLen);
                           memcpy(sealed.data(), p, nLen);
                           free(p);
                       }});
        siv.push_back({sEngine + " open", [&, e] {
                           g_nSivReady = e.nReady;
                           XAES_SetEngine(e.eBlock);
                           size_t nLen = 0;
                           uint8_t *p = Corvalinth_SIV_Decrypt(mac.data(), ctr.data(), 256, sealed.data(),
                                                               sealed.size(), &nLen);
                           if (p == nullptr) fprintf(stderr, "open failed\n");
                           free(p);
                       }});
    }
    /* Each open runs after the seal of its own engine: the message it opens is always valid. */
    Measure(siv, 5, 3);
    XAES_SetEngine(eAesDetected);
    printf("AES-SIV-256, 64 KiB messages\n");
    for (const Candidate &c : siv) printf("  %-22s %8.1f MB/s\n", c.sName.c_str(), MBps(c.dBest));
    printf("(check byte %02x)\n", sink);
    return 0;
}
