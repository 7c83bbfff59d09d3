/*
 * Derives key material of a chosen length from a secret in two HMAC-SHA256 stages. Extract
 * condenses salt and secret into a 32-byte PRK; Expand stretches the PRK by chaining calls of
 * Corvalinth_HKDF_Block, each fed with the block before. Corvalinth_HKDF_SHA256 joins the two and
 * holds the PRK only on its own stack.
 */
#include "hkdf.h"

#include "check.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

/* One block T(i) = HMAC(PRK, T(i-1) | info | i). EVP_MAC gives the same bytes as the HMAC_CTX
 * calls, which OpenSSL 3 has deprecated. */
static xbool_t Corvalinth_HKDF_Block(EVP_MAC *pMac, const uint8_t *pPRK, size_t nPRKLen, const uint8_t *pPrev,
                                     size_t nPrevLen, const char *pInfo, size_t nInfoLen, uint8_t nCounter,
                                     uint8_t *pOut) {
    EVP_MAC_CTX *pCtx = EVP_MAC_CTX_new(pMac);
    if (pCtx == NULL) return XFALSE;

    // An array and not a literal, since the OSSL_PARAM constructor takes a non-const pointer; the
    // size 0 passed with it makes OpenSSL measure the string.
    char sDigest[] = "SHA256";
    OSSL_PARAM params[2];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sDigest, 0);
    params[1] = OSSL_PARAM_construct_end();

    size_t nOutLen = 0;
    // The chain stops at the first failing call. pPrev and pOut may be the same buffer, because
    // the previous block is absorbed before EVP_MAC_final writes the new one.
    xbool_t bOK = EVP_MAC_init(pCtx, pPRK, nPRKLen, params) == 1 &&
                  (nPrevLen == 0 || EVP_MAC_update(pCtx, pPrev, nPrevLen) == 1) &&
                  (nInfoLen == 0 || EVP_MAC_update(pCtx, (const uint8_t *)pInfo, nInfoLen) == 1) &&
                  EVP_MAC_update(pCtx, &nCounter, 1) == 1 &&
                  EVP_MAC_final(pCtx, pOut, &nOutLen, CORVALINTH_HKDF_HASH_SIZE) == 1 &&
                  nOutLen == CORVALINTH_HKDF_HASH_SIZE;

    EVP_MAC_CTX_free(pCtx);
    return bOK;
}

xbool_t Corvalinth_HKDF_Extract(const uint8_t *pSalt, size_t nSaltLen, const uint8_t *pIKM, size_t nIKMLen,
                                uint8_t *pPRK) {
    CORVALINTH_CHECK(pIKM != NULL && nIKMLen > 0, XFALSE);
    CORVALINTH_CHECK(pPRK != NULL, XFALSE);
    // HMAC takes the key length as an int, so the cast of nSaltLen below must not overflow.
    CORVALINTH_CHECK(nIKMLen <= INT32_MAX && nSaltLen <= INT32_MAX, XFALSE);

    static const uint8_t zeroSalt[CORVALINTH_HKDF_HASH_SIZE] = {0};
    if (pSalt == NULL || nSaltLen == 0) {
        pSalt = zeroSalt;
        nSaltLen = sizeof(zeroSalt);
    }

    unsigned int nLen = 0;
    if (HMAC(EVP_sha256(), pSalt, (int)nSaltLen, pIKM, nIKMLen, pPRK, &nLen) == NULL) return XFALSE;
    return nLen == CORVALINTH_HKDF_HASH_SIZE;
}

xbool_t Corvalinth_HKDF_Expand(const uint8_t *pPRK, size_t nPRKLen, const char *pInfo, uint8_t *pOutput,
                               size_t nLength) {
    CORVALINTH_CHECK(pPRK != NULL && nPRKLen > 0, XFALSE);
    CORVALINTH_CHECK(pOutput != NULL && nLength > 0, XFALSE);
    // The limit of 255 * 32 bytes keeps the block number within the single byte that is hashed: i
    // reaches 255 at most.
    if (nLength > CORVALINTH_HKDF_MAX_OUTPUT) return XFALSE;

    size_t nInfoLen = pInfo != NULL ? strlen(pInfo) : 0;
    EVP_MAC *pMac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    if (pMac == NULL) return XFALSE;

    uint8_t T[CORVALINTH_HKDF_HASH_SIZE];
    size_t nPrevLen = 0, nDone = 0;
    xbool_t bOK = XTRUE;

    // For 40 bytes, round 1 copies 32 and round 2 the remaining 8; 128 bytes take four full
    // rounds. In round 1 nPrevLen is 0, so the still unset T is not read.
    for (unsigned i = 1; nDone < nLength; i++) {
        if (!Corvalinth_HKDF_Block(pMac, pPRK, nPRKLen, T, nPrevLen, pInfo, nInfoLen, (uint8_t)i, T)) {
            bOK = XFALSE;
            break;
        }
        nPrevLen = sizeof(T);
        size_t nCopy = XSTD_MIN(sizeof(T), nLength - nDone);
        memcpy(pOutput + nDone, T, nCopy);
        nDone += nCopy;
    }

    // T still holds the last block, which is also the end of the output.
    OPENSSL_cleanse(T, sizeof(T));
    EVP_MAC_free(pMac);
    /* No partial key material leaves a failed expansion. */
    if (!bOK) OPENSSL_cleanse(pOutput, nLength);
    return bOK;
}

xbool_t Corvalinth_HKDF_SHA256(const uint8_t *pSalt, size_t nSaltLen, const uint8_t *pIKM, size_t nIKMLen,
                               const char *pInfo, uint8_t *pOutput, size_t nLength) {
    uint8_t prk[CORVALINTH_HKDF_HASH_SIZE];
    if (!Corvalinth_HKDF_Extract(pSalt, nSaltLen, pIKM, nIKMLen, prk)) {
        OPENSSL_cleanse(prk, sizeof(prk));
        return XFALSE;
    }
    xbool_t bOK = Corvalinth_HKDF_Expand(prk, sizeof(prk), pInfo, pOutput, nLength);
    OPENSSL_cleanse(prk, sizeof(prk));
    return bOK;
}
