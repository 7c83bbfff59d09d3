/*
 * JWT fuzz target: a token read from outside is split, its header and payload parsed and, with a
 * secret, verified; nothing may crash or leak whatever the text, and a token that verifies must
 * verify again when XJWT_Create rebuilds it from the record.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/jwt.h"

static void Check(bool bCondition, const char *pWhat) {
    if (bCondition) return;
    fprintf(stderr, "fuzz_jwt: %s\n", pWhat);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    std::string sToken((const char *)pData, nSize); /* the parser reads up to a NUL */
    if (sToken.empty()) return 0;
    const uint8_t *pSecret = (const uint8_t *)"fuzz-secret";

    xjwt_t jwt;
    XSTATUS nStatus = XJWT_Parse(&jwt, sToken.c_str(), sToken.size(), NULL, 0);
    if (nStatus == 1) {
        Check(jwt.eAlgorithm == XJWT_ALG_HS256, "accepted without HS256");
        (void)XJWT_GetPayloadObj(&jwt);
        size_t nLen = 0;
        char *pDecoded = XJWT_GetPayload(&jwt, 1, &nLen);
        free(pDecoded);
    }
    XJWT_Destroy(&jwt);

    nStatus = XJWT_Parse(&jwt, sToken.c_str(), sToken.size(), pSecret, 11);
    if (nStatus == 1) {
        Check(jwt.bVerified, "valid but not marked verified");
        size_t nLen = 0;
        char *pAgain = XJWT_Create(&jwt, pSecret, 11, &nLen);
        Check(pAgain != NULL, "verified token cannot be rebuilt");
        xjwt_t again;
        Check(XJWT_Parse(&again, pAgain, nLen, pSecret, 11) == 1, "rebuilt token does not verify");
        XJWT_Destroy(&again);
        free(pAgain);
    }
    XJWT_Destroy(&jwt);
    return 0;
}
