/*
 * Base64 fuzz target: whatever either decoder accepts must encode back to a text that decodes to
 * the same bytes, and every encoding of the input must decode to it again.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypt/base64.h"

// Uses the input in two roles: first as raw bytes that RoundTrip encodes and decodes in both
// variants, then as text for both decoders, whose non-empty output goes through RoundTrip too. A
// failed Check aborts, which the fuzzer reports as a crash. In these calls nLen carries the
// input's size in and the result's size out.
static void Check(bool bCondition, const char *pWhat) {
    if (bCondition) return;
    fprintf(stderr, "fuzz_base64: %s\n", pWhat);
    abort();
}

static void RoundTrip(const uint8_t *pData, size_t nSize, bool bUrl) {
    size_t nLen = nSize;
    char *pText = bUrl ? XBase64_UrlEncrypt(pData, &nLen) : XBase64_Encrypt(pData, &nLen);
    Check(pText != NULL, "encoding failed");
    Check(strlen(pText) == nLen, "encoded length");
    // nLen goes in as the text length and comes back as the byte count, so the strlen check has to
    // come first.
    uint8_t *pBack = bUrl ? XBase64_UrlDecrypt((const uint8_t *)pText, &nLen)
                          : XBase64_Decrypt((const uint8_t *)pText, &nLen);
    Check(pBack != NULL, "own encoding refused");
    Check(nLen == nSize && memcmp(pBack, pData, nSize) == 0, "round trip changed the bytes");
    Check(pBack[nLen] == 0, "decoded bytes not terminated");
    free(pBack);
    free(pText);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize == 0) return 0;
    RoundTrip(pData, nSize, false);
    RoundTrip(pData, nSize, true);

    for (bool bUrl : {false, true}) {
        size_t nLen = nSize;
        uint8_t *pDecoded = bUrl ? XBase64_UrlDecrypt(pData, &nLen) : XBase64_Decrypt(pData, &nLen);
        if (pDecoded == NULL) {
            Check(nLen == nSize, "length changed on failure");
            continue;
        }
        Check(nLen <= nSize, "decoded longer than the text");
        // A text may decode to zero bytes; RoundTrip is kept to non-empty data, as above.
        if (nLen > 0) RoundTrip(pDecoded, nLen, bUrl);
        free(pDecoded);
    }
    return 0;
}
