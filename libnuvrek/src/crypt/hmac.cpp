/*
 * Computes keyed digests in two passes: the key block XORed with 0x36 is hashed together with the
 * data, then the key block XORed with 0x5c together with that first digest. XHMAC_SHA256 streams
 * both passes through one context, while XHMAC_MD5 builds each message on the heap through
 * XHMAC_MD5Pass. The hex, Base64url and heap variants are wrappers that pass the argument checks
 * on to these two and only convert or allocate around them.
 */
#include "crypt/hmac.h"

#include "crypt/base64.h"
#include "crypt/md5.h"
#include "crypt/sha256.h"
#include "data/hex.h"

/* Key material and pads are wiped before returning: they are as good as the key. */
static void XHMAC_Wipe(void *pData, size_t nSize) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead just
    // before a buffer goes out of scope or is freed.
    volatile uint8_t *p = (volatile uint8_t *)pData;
    while (nSize--) *p++ = 0;
}

XSTATUS XHMAC_SHA256(uint8_t *pOutput, size_t nSize, const uint8_t *pData, size_t nLength,
                     const uint8_t *pKey, size_t nKeyLen) {
    XASSERT(pOutput != NULL && nSize >= XSHA256_DIGEST_SIZE, XSTDINV);
    XASSERT(pData != NULL && nLength > 0 && pKey != NULL && nKeyLen > 0, XSTDINV);

    // The zero fill matters: a key shorter than 64 bytes, or the 32-byte digest of a longer one,
    // is extended with zeros to the full block. A key of exactly 64 bytes is used as it stands.
    uint8_t keyBlock[XHMAC_BLOCK_SIZE] = {0};
    if (nKeyLen > XHMAC_BLOCK_SIZE)
        XSHA256_Compute(keyBlock, sizeof(keyBlock), pKey, nKeyLen);
    else
        memcpy(keyBlock, pKey, nKeyLen);

    uint8_t pad[XHMAC_BLOCK_SIZE];
    uint8_t inner[XSHA256_DIGEST_SIZE];
    xsha256_t sha;

    for (size_t i = 0; i < XHMAC_BLOCK_SIZE; i++) pad[i] = keyBlock[i] ^ 0x36;
    XSHA256_Init(&sha);
    XSHA256_Update(&sha, pad, sizeof(pad));
    XSHA256_Update(&sha, pData, nLength);
    XSHA256_Final(&sha, inner);

    // The pad is rebuilt from keyBlock, not from the previous pad, so keyBlock has to stay intact
    // until here.
    for (size_t i = 0; i < XHMAC_BLOCK_SIZE; i++) pad[i] = keyBlock[i] ^ 0x5c;
    XSHA256_Init(&sha);
    XSHA256_Update(&sha, pad, sizeof(pad));
    XSHA256_Update(&sha, inner, sizeof(inner));
    XSHA256_Final(&sha, pOutput);

    XHMAC_Wipe(keyBlock, sizeof(keyBlock));
    XHMAC_Wipe(pad, sizeof(pad));
    XHMAC_Wipe(inner, sizeof(inner));
    XHMAC_Wipe(&sha, sizeof(sha));
    return XSTDOK;
}

XSTATUS XHMAC_SHA256_HEX(char *pOutput, size_t nSize, const uint8_t *pData, size_t nLength,
                         const uint8_t *pKey, size_t nKeyLen) {
    // 64 digits and the NUL need 65 bytes, so a size of 64 is refused before anything is computed.
    if (pOutput == NULL || nSize <= XSHA256_DIGEST_SIZE * 2) return XSTDERR;
    uint8_t digest[XSHA256_DIGEST_SIZE];
    if (XHMAC_SHA256(digest, sizeof(digest), pData, nLength, pKey, nKeyLen) != XSTDOK) return XSTDERR;
    XHex_Encode(pOutput, digest, sizeof(digest), XHEX_LOWER);
    return XSTDOK;
}

char *XHMAC_SHA256_B64(const uint8_t *pData, size_t nLength, const uint8_t *pKey, size_t nKeyLen,
                       size_t *pOutLen) {
    XASSERT(pOutLen != NULL, NULL);
    uint8_t digest[XSHA256_DIGEST_SIZE];
    if (XHMAC_SHA256(digest, sizeof(digest), pData, nLength, pKey, nKeyLen) != XSTDOK) return NULL;

    // Holds the input size, 32, going in and the text length coming out: ten full groups give 40
    // characters and the two bytes left over give 3 more, 43 in all.
    size_t nLen = sizeof(digest);
    char *pOutput = XBase64_UrlEncrypt(digest, &nLen);
    if (pOutput == NULL) return NULL;
    *pOutLen = nLen;
    return pOutput;
}

char *XHMAC_SHA256_NEW(const uint8_t *pData, size_t nLength, const uint8_t *pKey, size_t nKeyLen) {
    char *pOutput = (char *)calloc(XSHA256_DIGEST_SIZE * 2 + 1, 1);
    if (pOutput == NULL) return NULL;
    if (XHMAC_SHA256_HEX(pOutput, XSHA256_DIGEST_SIZE * 2 + 1, pData, nLength, pKey, nKeyLen) != XSTDOK) {
        free(pOutput);
        return NULL;
    }
    return pOutput;
}

/* MD5 has no streaming form here, so each of the two messages is assembled in one heap buffer. */
static XSTATUS XHMAC_MD5Pass(uint8_t *pDigest, const uint8_t *pKeyBlock, uint8_t nPad, const uint8_t *pData,
                             size_t nLength) {
    // Keeps the sum on the next line from wrapping around.
    XASSERT(nLength <= SIZE_MAX - XHMAC_BLOCK_SIZE, XSTDINV);
    size_t nTotal = XHMAC_BLOCK_SIZE + nLength;
    uint8_t *pMessage = (uint8_t *)malloc(nTotal);
    XASSERT(pMessage != NULL, XSTDERR);

    for (size_t i = 0; i < XHMAC_BLOCK_SIZE; i++) pMessage[i] = pKeyBlock[i] ^ nPad;
    memcpy(pMessage + XHMAC_BLOCK_SIZE, pData, nLength);

    XSTATUS nStatus = XMD5_Compute(pDigest, XMD5_DIGEST_SIZE, pMessage, nTotal);
    // Only the first block derives from the key; the rest is the caller's data or the inner
    // digest. It must be wiped before free, while the buffer is still owned.
    XHMAC_Wipe(pMessage, XHMAC_BLOCK_SIZE);
    free(pMessage);
    return nStatus;
}

XSTATUS XHMAC_MD5(char *pOutput, size_t nSize, const uint8_t *pData, size_t nLength, const uint8_t *pKey,
                  size_t nKeyLen) {
    XASSERT(pOutput != NULL && nSize > XMD5_DIGEST_SIZE * 2, XSTDINV);
    XASSERT(pData != NULL && nLength > 0 && pKey != NULL && nKeyLen > 0, XSTDINV);

    uint8_t keyBlock[XHMAC_BLOCK_SIZE] = {0};
    if (nKeyLen > XHMAC_BLOCK_SIZE) {
        XSTATUS nStatus = XMD5_Compute(keyBlock, sizeof(keyBlock), pKey, nKeyLen);
        if (nStatus != XSTDOK) return nStatus;
    } else {
        memcpy(keyBlock, pKey, nKeyLen);
    }

    uint8_t inner[XMD5_DIGEST_SIZE], outer[XMD5_DIGEST_SIZE];
    // Each step runs only if the one before succeeded, so pOutput is written only once both passes
    // are done, while the wipes below run either way.
    XSTATUS nStatus = XHMAC_MD5Pass(inner, keyBlock, 0x36, pData, nLength);
    if (nStatus == XSTDOK) nStatus = XHMAC_MD5Pass(outer, keyBlock, 0x5c, inner, sizeof(inner));
    if (nStatus == XSTDOK) XHex_Encode(pOutput, outer, sizeof(outer), XHEX_LOWER);

    XHMAC_Wipe(keyBlock, sizeof(keyBlock));
    XHMAC_Wipe(inner, sizeof(inner));
    return nStatus;
}

char *XHMAC_MD5_NEW(const uint8_t *pData, size_t nLength, const uint8_t *pKey, size_t nKeyLen) {
    char *pOutput = (char *)calloc(XMD5_DIGEST_SIZE * 2 + 1, 1);
    if (pOutput == NULL) return NULL;
    // The size passed includes the NUL, as XHMAC_MD5 demands more than 32 bytes.
    if (XHMAC_MD5(pOutput, XMD5_DIGEST_SIZE * 2 + 1, pData, nLength, pKey, nKeyLen) != XSTDOK) {
        free(pOutput);
        return NULL;
    }
    return pOutput;
}
