/*
 * AES-SIV fuzz target: any bytes from the network handed to the opener, under both engines, must
 * be refused or opened identically, and the input sealed by either engine must open with both.
 * The nonce and keys are taken from the input so that the S2V and counter paths see varied data.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "siv.h"

static void Check(bool bCondition, const char *pWhat) {
    if (bCondition) return;
    fprintf(stderr, "fuzz_siv: %s\n", pWhat);
    abort();
}

static uint8_t *OpenWith(int nEngine, const uint8_t *pKey, const uint8_t *pData, size_t nSize, size_t *pLen) {
    return nEngine ? Corvalinth_SIV_OpenSSLDecrypt(pKey, pKey + 32, 256, pData, nSize, pLen)
                   : Corvalinth_SIV_NuvrekDecrypt(pKey, pKey + 32, 256, pData, nSize, pLen);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    uint8_t key[64];
    for (size_t i = 0; i < sizeof(key); i++) key[i] = nSize > 0 ? pData[i % nSize] ^ (uint8_t)i : (uint8_t)i;

    /* Untrusted sealed messages: both engines must agree on refusing or on the plaintext. */
    if (nSize > CORVALINTH_SIV_OVERHEAD) {
        size_t nLen0 = 0, nLen1 = 0;
        uint8_t *p0 = OpenWith(0, key, pData, nSize, &nLen0);
        uint8_t *p1 = OpenWith(1, key, pData, nSize, &nLen1);
        Check((p0 == NULL) == (p1 == NULL), "engines disagree on authenticity");
        if (p0 != NULL) Check(nLen0 == nLen1 && memcmp(p0, p1, nLen0) == 0, "engines disagree on plaintext");
        free(p0);
        free(p1);
    }

    /* The input as a plaintext, under a nonce taken from it: byte-identical seals that open back. */
    if (nSize == 0) return 0;
    uint8_t *pSealed[2];
    for (int nEngine = 0; nEngine < 2; nEngine++) {
        pSealed[nEngine] = (uint8_t *)malloc(nSize + CORVALINTH_SIV_OVERHEAD);
        for (int i = 0; i < CORVALINTH_SIV_NONCE_SIZE; i++) pSealed[nEngine][i] = key[i + 7];
        XSTATUS n = nEngine
                        ? Corvalinth_SIV_OpenSSLEncrypt(key, key + 32, 256, pSealed[nEngine], pData, nSize,
                                                        pSealed[nEngine] + CORVALINTH_SIV_NONCE_SIZE)
                        : Corvalinth_SIV_NuvrekEncrypt(key, key + 32, 256, pSealed[nEngine], pData, nSize,
                                                       pSealed[nEngine] + CORVALINTH_SIV_NONCE_SIZE);
        Check(n == 1, "sealing failed");
    }
    Check(memcmp(pSealed[0], pSealed[1], nSize + CORVALINTH_SIV_OVERHEAD) == 0, "seals differ");
    for (int nEngine = 0; nEngine < 2; nEngine++) {
        size_t nLen = 0;
        uint8_t *pBack = OpenWith(nEngine, key, pSealed[0], nSize + CORVALINTH_SIV_OVERHEAD, &nLen);
        Check(pBack != NULL && nLen == nSize && memcmp(pBack, pData, nSize) == 0,
              "sealed message did not open");
        free(pBack);
    }
    free(pSealed[0]);
    free(pSealed[1]);
    return 0;
}
