/*
 * Reduces both inputs to SHA-256 digests, so that CRYPTO_memcmp gets two buffers of equal size
 * whatever the input lengths.
 */
#include "crypt/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

xbool_t XSecret_Equals(const void *pGiven, size_t nGiven, const void *pExpected, size_t nExpected) {
    uint8_t aGiven[EVP_MAX_MD_SIZE], aExpected[EVP_MAX_MD_SIZE];
    unsigned int nGivenMd = 0, nExpectedMd = 0;
    // Stays XFALSE if either digest call fails, so an error counts as a mismatch.
    xbool_t bEqual = XFALSE;
    if (EVP_Digest(pGiven, nGiven, aGiven, &nGivenMd, EVP_sha256(), NULL) &&
        EVP_Digest(pExpected, nExpected, aExpected, &nExpectedMd, EVP_sha256(), NULL) &&
        nGivenMd == nExpectedMd)
        bEqual = CRYPTO_memcmp(aGiven, aExpected, nGivenMd) == 0 ? XTRUE : XFALSE;
    OPENSSL_cleanse(aGiven, sizeof(aGiven));
    OPENSSL_cleanse(aExpected, sizeof(aExpected));
    return bEqual;
}
