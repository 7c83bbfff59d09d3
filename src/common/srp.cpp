/*
 * Runs the client's half of an SRP-6a password login on top of padding, hashing, hex and random
 * helpers. ClientInit loads the group and derives k, ClientGenerateA draws a and publishes A,
 * ClientComputeKey turns the challenge's salt and B into K and M1, and ClientVerifyM2 checks the
 * peer's answer, in that order. The steps share one client record, whose bKeyReady flag ties K and
 * M1 to the current A. ClientCleanse ends the exchange and also copes with a half-filled record.
 * The random source is global to the process, not part of a record.
 */
#include "srp.h"

#include "check.h"
#include "data/hex.h"
#include "data/str.h"

#include <cctype>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

/* The 2048-bit group of RFC 5054, appendix A, the one OpenSSL lists as its default group "2048".
 * Its SRP interface is deprecated in OpenSSL 3, so the same numbers are kept here. */
static const char g_sGroupN2048[] =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED"
    "8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3"
    "661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA7"
    "1D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE5329"
    "9CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73";
static const char g_sGroupG2048[] = "2";

// Shared by the whole process and not locked, so it must not be swapped while another thread is
// drawing.
static corvalinth_srp_random_fn g_fnSrpRandom = NULL;
static void *g_pSrpRandomCtx = NULL;

// pCtx is kept as a bare pointer and has to stay valid for as long as the function is installed.
// Restoring the default drops it too.
void Corvalinth_SRP_SetRandom(corvalinth_srp_random_fn fnRandom, void *pCtx) {
    g_fnSrpRandom = fnRandom;
    g_pSrpRandomCtx = fnRandom != NULL ? pCtx : NULL;
}

// RAND_bytes takes an int length, hence the upper bound. Success is exactly 1 for both sources,
// because RAND_bytes can also return -1, which would pass as true in a plain boolean test.
xbool_t Corvalinth_SRP_Random(uint8_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL || nSize == 0 || nSize > INT32_MAX) return XFALSE;
    if (g_fnSrpRandom != NULL) return g_fnSrpRandom(pBuffer, nSize, g_pSrpRandomCtx) == 1;
    return RAND_bytes(pBuffer, (int)nSize) == 1;
}

/* BN_hex2bn stops quietly at the first stray character and takes a leading '-': a peer's number
 * counts only when every character is a hex digit. */
BIGNUM *Corvalinth_SRP_ReadHexBN(const char *pHex) {
    if (!xstrused(pHex)) return NULL;
    size_t nLen = strlen(pHex);
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 can be.
    for (size_t i = 0; i < nLen; i++)
        if (!isxdigit((unsigned char)pHex[i])) return NULL;
    if (nLen > INT32_MAX) return NULL;

    BIGNUM *pNum = NULL;
    // BN_hex2bn returns the number of digits it read, leading zeros included, so "0A3" must give
    // 3. Any other count means the text was not taken whole, and the partial number is dropped. On
    // success the caller owns the result.
    if (BN_hex2bn(&pNum, pHex) != (int)nLen) {
        BN_free(pNum);
        return NULL;
    }
    return pNum;
}

/* Upper-case hex of BN_bn2hex copied when it fits with its terminator. */
xbool_t Corvalinth_SRP_WriteHexBN(const BIGNUM *pNum, char *pOut, size_t nSize) {
    // BN_bn2hex writes whole bytes, so 10 becomes "0A" and needs nSize of at least 3. A full
    // 2048-bit number has 512 digits and needs 513. When the text does not fit, pOut is left
    // untouched.
    char *pHex = BN_bn2hex(pNum);
    if (pHex == NULL) return XFALSE;
    size_t nLen = strlen(pHex);
    xbool_t bOK = nLen < nSize;
    if (bOK) memcpy(pOut, pHex, nLen + 1);
    OPENSSL_free(pHex);
    return bOK;
}

// The outputs are assigned only after both numbers have parsed, so a failure leaves the caller's
// pointers as they were. On success the caller owns both.
xbool_t Corvalinth_SRP_GetGroup(BIGNUM **ppN, BIGNUM **ppG) {
    BIGNUM *N = NULL, *g = NULL;
    if (!BN_hex2bn(&N, g_sGroupN2048) || !BN_hex2bn(&g, g_sGroupG2048)) {
        BN_free(N);
        BN_free(g);
        return XFALSE;
    }
    *ppN = N;
    *ppG = g;
    return XTRUE;
}

// Both sides must hash the same bytes, so every number gets a fixed width: g = 2 with nBytes 256
// becomes 255 zero bytes and then 02. A number too large for nBytes makes BN_bn2binpad return -1
// and so fails here. The sign would be silently lost in the bytes, hence the separate test for
// negatives.
xbool_t Corvalinth_SRP_PadBN(const BIGNUM *pNum, size_t nBytes, uint8_t *pOut) {
    if (pNum == NULL || pOut == NULL || nBytes == 0 || nBytes > CORVALINTH_SRP_PAD_MAX) return XFALSE;
    if (BN_is_negative(pNum)) return XFALSE;
    return BN_bn2binpad(pNum, pOut, (int)nBytes) == (int)nBytes;
}

static size_t Corvalinth_SRP_Bytes(const BIGNUM *N) {
    if (N == NULL) return 0;
    return (size_t)BN_num_bytes(N);
}

// The upper limit protects the stack buffers of CORVALINTH_SRP_PAD_MAX bytes that callers fill
// with n bytes; zero stands for a missing or zero N.
static xbool_t Corvalinth_SRP_NOK(size_t n) {
    return n >= 1 && n <= CORVALINTH_SRP_PAD_MAX;
}

xbool_t Corvalinth_SRP_HashPadded(const BIGNUM *N, const BIGNUM *X, uint8_t *pOut) {
    size_t n = Corvalinth_SRP_Bytes(N);
    if (!Corvalinth_SRP_NOK(n)) return XFALSE;
    uint8_t pad[CORVALINTH_SRP_PAD_MAX];
    xbool_t bOK = Corvalinth_SRP_PadBN(X, n, pad) && EVP_Digest(pad, n, pOut, NULL, EVP_sha256(), NULL) == 1;
    OPENSSL_cleanse(pad, sizeof(pad));
    return bOK;
}

// Since both halves are exactly n bytes, the split between X and Y is unambiguous in the hashed
// text. Neither is reduced mod N first; each only has to fit in n bytes.
xbool_t Corvalinth_SRP_HashPair(const BIGNUM *N, const BIGNUM *X, const BIGNUM *Y, uint8_t *pOut) {
    size_t n = Corvalinth_SRP_Bytes(N);
    if (!Corvalinth_SRP_NOK(n)) return XFALSE;
    uint8_t *pBuf = (uint8_t *)malloc(2 * n);
    if (pBuf == NULL) return XFALSE;
    xbool_t bOK = Corvalinth_SRP_PadBN(X, n, pBuf) && Corvalinth_SRP_PadBN(Y, n, pBuf + n) &&
                  EVP_Digest(pBuf, 2 * n, pOut, NULL, EVP_sha256(), NULL) == 1;
    OPENSSL_cleanse(pBuf, 2 * n);
    free(pBuf);
    return bOK;
}

// Gives the same k that ClientInit works out inline, so a change to one formula must be made in
// the other. The caller frees the result.
BIGNUM *Corvalinth_SRP_ComputeKParam(const BIGNUM *N, const BIGNUM *g) {
    size_t n = Corvalinth_SRP_Bytes(N);
    CORVALINTH_CHECK(Corvalinth_SRP_NOK(n) && g != NULL, NULL);

    uint8_t digest[CORVALINTH_SRP_HASH_SIZE];
    BIGNUM *k = NULL;
    if (Corvalinth_SRP_HashPair(N, N, g, digest)) k = BN_bin2bn(digest, sizeof(digest), NULL);
    OPENSSL_cleanse(digest, sizeof(digest));
    return k;
}

// Calls the constant-time routine directly, because plain BN_mod_exp takes that path only when a
// number carries the BN_FLG_CONSTTIME flag. The null last argument makes OpenSSL build the
// Montgomery data for N on each call.
xbool_t Corvalinth_SRP_ModExpSecret(BIGNUM *r, const BIGNUM *base, const BIGNUM *exp, const BIGNUM *N,
                                    BN_CTX *pCtx) {
    CORVALINTH_CHECK(r != NULL && base != NULL && exp != NULL && N != NULL && pCtx != NULL, XFALSE);
    return BN_mod_exp_mont_consttime(r, base, exp, N, pCtx, NULL) == 1;
}

BIGNUM *Corvalinth_SRP_ComputeX(const char *pPassword, const uint8_t *pSalt, size_t nSaltLen) {
    if (pPassword == NULL || pSalt == NULL || nSaltLen == 0) return NULL;
    uint8_t x[CORVALINTH_SRP_SECRET_SIZE];
    BIGNUM *pX = NULL;
    // The 0 before the output selects OpenSSL's default memory limit of 32 MB. These settings need
    // about 128 * 8 * 16384 bytes = 16 MB; doubling N would go just over the limit and make every
    // call fail unless a higher one is passed.
    if (EVP_PBE_scrypt(pPassword, strlen(pPassword), pSalt, nSaltLen, CORVALINTH_SRP_SCRYPT_N,
                       CORVALINTH_SRP_SCRYPT_R, CORVALINTH_SRP_SCRYPT_P, 0, x, sizeof(x)) == 1)
        pX = BN_bin2bn(x, sizeof(x), NULL);
    OPENSSL_cleanse(x, sizeof(x));
    return pX;
}

// The device id is the one input of free length, so it enters as its own 32-byte hash and cannot
// shift the fields after it. pSalt and pK must each point to 32 bytes.
xbool_t Corvalinth_SRP_HashM1(const BIGNUM *N, const BIGNUM *g, const char *pDeviceId, size_t nDeviceIdLen,
                              const uint8_t *pSalt, const BIGNUM *A, const BIGNUM *B, const uint8_t *pK,
                              uint8_t *pM1) {
    size_t n = Corvalinth_SRP_Bytes(N);
    if (!Corvalinth_SRP_NOK(n)) return XFALSE;

    uint8_t hN[CORVALINTH_SRP_HASH_SIZE], hG[CORVALINTH_SRP_HASH_SIZE], hId[CORVALINTH_SRP_HASH_SIZE];
    uint8_t padA[CORVALINTH_SRP_PAD_MAX], padB[CORVALINTH_SRP_PAD_MAX];
    EVP_MD_CTX *pCtx = EVP_MD_CTX_new();

    xbool_t bOK = pCtx != NULL && Corvalinth_SRP_HashPadded(N, N, hN) &&
                  Corvalinth_SRP_HashPadded(N, g, hG) &&
                  EVP_Digest(pDeviceId, nDeviceIdLen, hId, NULL, EVP_sha256(), NULL) == 1 &&
                  Corvalinth_SRP_PadBN(A, n, padA) && Corvalinth_SRP_PadBN(B, n, padB);

    if (bOK) {
        // The xor is done in place, so from here on hN no longer holds the hash of N.
        for (size_t i = 0; i < sizeof(hN); i++) hN[i] ^= hG[i];
        bOK = EVP_DigestInit_ex(pCtx, EVP_sha256(), NULL) == 1 &&
              EVP_DigestUpdate(pCtx, hN, sizeof(hN)) == 1 && EVP_DigestUpdate(pCtx, hId, sizeof(hId)) == 1 &&
              EVP_DigestUpdate(pCtx, pSalt, CORVALINTH_SRP_SALT_SIZE) == 1 &&
              EVP_DigestUpdate(pCtx, padA, n) == 1 && EVP_DigestUpdate(pCtx, padB, n) == 1 &&
              EVP_DigestUpdate(pCtx, pK, CORVALINTH_SRP_HASH_SIZE) == 1 &&
              EVP_DigestFinal_ex(pCtx, pM1, NULL) == 1;
    }

    EVP_MD_CTX_free(pCtx); /* frees and cleanses the digest state */
    OPENSSL_cleanse(hN, sizeof(hN));
    OPENSSL_cleanse(hG, sizeof(hG));
    OPENSSL_cleanse(hId, sizeof(hId));
    OPENSSL_cleanse(padA, sizeof(padA));
    OPENSSL_cleanse(padB, sizeof(padB));
    return bOK;
}

// Covers A, the client's own M1 and K, so an answer made for another exchange does not match.
xbool_t Corvalinth_SRP_HashM2(const BIGNUM *N, const BIGNUM *A, const uint8_t *pM1, const uint8_t *pK,
                              uint8_t *pM2) {
    size_t n = Corvalinth_SRP_Bytes(N);
    if (!Corvalinth_SRP_NOK(n)) return XFALSE;
    uint8_t padA[CORVALINTH_SRP_PAD_MAX];
    EVP_MD_CTX *pCtx = EVP_MD_CTX_new();
    xbool_t bOK = pCtx != NULL && Corvalinth_SRP_PadBN(A, n, padA) &&
                  EVP_DigestInit_ex(pCtx, EVP_sha256(), NULL) == 1 && EVP_DigestUpdate(pCtx, padA, n) == 1 &&
                  EVP_DigestUpdate(pCtx, pM1, CORVALINTH_SRP_HASH_SIZE) == 1 &&
                  EVP_DigestUpdate(pCtx, pK, CORVALINTH_SRP_HASH_SIZE) == 1 &&
                  EVP_DigestFinal_ex(pCtx, pM2, NULL) == 1;
    EVP_MD_CTX_free(pCtx);
    OPENSSL_cleanse(padA, sizeof(padA));
    return bOK;
}

xbool_t Corvalinth_SRP_HexToBytes(const char *pHex, uint8_t *pOut, size_t nSize, size_t *pOutLen) {
    CORVALINTH_CHECK(pHex != NULL && pOut != NULL, XFALSE);
    // Looks at no more than one character past the limit, enough to spot a string that is too
    // long: with nSize 32 it stops at 65, which is refused.
    size_t nLen = strnlen(pHex, 2 * nSize + 1);
    if (nLen == 0 || (nLen % 2) != 0 || nLen > 2 * nSize) return XFALSE;

    if (XHex_Decode(pOut, nSize, pHex, nLen) < 0) return XFALSE;
    // Shorter input is accepted, for example "02ab" gives 2 bytes. Callers that need an exact size
    // must compare this length themselves.
    if (pOutLen != NULL) *pOutLen = nLen / 2;
    return XTRUE;
}

// The source is taken to be 32 bytes whatever the caller holds, which fits both the nonce and M1.
// The smallest accepted nSize is 65.
xbool_t Corvalinth_SRP_BytesToHex(const uint8_t *pBytes, char *pOut, size_t nSize) {
    if (pBytes == NULL || pOut == NULL || nSize <= 2 * CORVALINTH_SRP_HASH_SIZE) return XFALSE;
    XHex_Encode(pOut, pBytes, CORVALINTH_SRP_HASH_SIZE, XHEX_LOWER);
    return XTRUE;
}

size_t Corvalinth_SRP_ClientGroupBytes(const corvalinth_srp_client_t *pClient) {
    return pClient != NULL ? Corvalinth_SRP_Bytes(pClient->N) : 0;
}

// pOut must have room for the group size, 256 bytes with the built-in group. A record without N
// has size 0, which PadBN refuses.
xbool_t Corvalinth_SRP_ClientBNToPadded(const corvalinth_srp_client_t *pClient, const BIGNUM *pNum,
                                        uint8_t *pOut) {
    if (pClient == NULL) return XFALSE;
    return Corvalinth_SRP_PadBN(pNum, Corvalinth_SRP_ClientGroupBytes(pClient), pOut);
}

// Run at the start of both GenerateA and ComputeKey, so a failure later in either leaves no usable
// key and VerifyM2 answers false.
static void Corvalinth_SRP_ClientForgetKey(corvalinth_srp_client_t *pClient) {
    OPENSSL_cleanse(pClient->K, sizeof(pClient->K));
    OPENSSL_cleanse(pClient->M1, sizeof(pClient->M1));
    pClient->bKeyReady = XFALSE;
}

xbool_t Corvalinth_SRP_ClientInit(corvalinth_srp_client_t *pClient) {
    CORVALINTH_CHECK(pClient != NULL, XFALSE);
    // The old contents are treated as garbage: nothing is freed, so a record already in use must
    // go through ClientCleanse first.
    memset(pClient, 0, sizeof(*pClient));

    CORVALINTH_CHECK(Corvalinth_SRP_GetGroup(&pClient->N, &pClient->g), XFALSE);

    size_t n = Corvalinth_SRP_Bytes(pClient->N);
    uint8_t *pBuf = (uint8_t *)malloc(2 * n);
    if (pBuf == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to allocate memory for SRP k parameter");
        Corvalinth_SRP_ClientCleanse(pClient);
        return XFALSE;
    }

    uint8_t digest[CORVALINTH_SRP_HASH_SIZE];
    xbool_t bOK = Corvalinth_SRP_PadBN(pClient->N, n, pBuf) &&
                  Corvalinth_SRP_PadBN(pClient->g, n, pBuf + n) &&
                  EVP_Digest(pBuf, 2 * n, digest, NULL, EVP_sha256(), NULL) == 1;
    OPENSSL_cleanse(pBuf, 2 * n);
    free(pBuf);

    if (!bOK) {
        OPENSSL_cleanse(digest, sizeof(digest));
        // Frees the group again, so a record whose setup failed is stopped by the N check in
        // GenerateA.
        Corvalinth_SRP_ClientCleanse(pClient);
        return XFALSE;
    }

    pClient->k = BN_bin2bn(digest, sizeof(digest), NULL);
    OPENSSL_cleanse(digest, sizeof(digest));
    if (pClient->k == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to compute SRP k parameter");
        Corvalinth_SRP_ClientCleanse(pClient);
        return XFALSE;
    }
    return XTRUE;
}

// Accepts a record at any stage, since the BIGNUM free functions ignore null. Only a is secret
// among these numbers and is wiped as it is freed.
void Corvalinth_SRP_ClientCleanse(corvalinth_srp_client_t *pClient) {
    if (pClient == NULL) return;
    BN_free(pClient->N);
    BN_free(pClient->g);
    BN_free(pClient->k);
    BN_clear_free(pClient->a);
    BN_free(pClient->A);
    OPENSSL_cleanse(pClient->K, sizeof(pClient->K));
    OPENSSL_cleanse(pClient->M1, sizeof(pClient->M1));
    OPENSSL_cleanse(pClient->nonce, sizeof(pClient->nonce));
    OPENSSL_cleanse(pClient->agentNonce, sizeof(pClient->agentNonce));
    OPENSSL_cleanse(pClient->sDeviceId, sizeof(pClient->sDeviceId));
    // Resets the pointers and bKeyReady, so a second call finds nothing left to free.
    memset(pClient, 0, sizeof(*pClient));
}

xbool_t Corvalinth_SRP_ClientGenerateA(corvalinth_srp_client_t *pClient, char *pAHex, size_t nASize,
                                       char *pNonceHex, size_t nNonceSize) {
    CORVALINTH_CHECK(pClient != NULL, XFALSE);
    CORVALINTH_CHECK(pClient->N != NULL && pClient->g != NULL, XFALSE);
    CORVALINTH_CHECK(pAHex != NULL, XFALSE);
    CORVALINTH_CHECK(pNonceHex != NULL, XFALSE);

    /* A new A makes any key of the previous one meaningless, whatever happens below. */
    Corvalinth_SRP_ClientForgetKey(pClient);

    uint8_t secret[CORVALINTH_SRP_SECRET_SIZE];
    // If the draw fails, the previous a and A are still in place, but their key has already been
    // forgotten.
    if (!Corvalinth_SRP_Random(secret, sizeof(secret))) return XFALSE;

    BN_clear_free(pClient->a);
    BN_free(pClient->A);
    // Cleared at once, because the return below would otherwise leave a pointer to freed memory
    // for ClientCleanse to free again.
    pClient->A = NULL;
    pClient->a = BN_bin2bn(secret, sizeof(secret), NULL);
    OPENSSL_cleanse(secret, sizeof(secret));
    if (pClient->a == NULL) return XFALSE;

    BN_CTX *pCtx = BN_CTX_new();
    pClient->A = BN_new();
    if (pCtx == NULL || pClient->A == NULL ||
        !Corvalinth_SRP_ModExpSecret(pClient->A, pClient->g, pClient->a, pClient->N, pCtx)) {
        BN_CTX_free(pCtx);
        BN_free(pClient->A);
        // With A null, ComputeKey refuses to run even though a is set.
        pClient->A = NULL;
        return XFALSE;
    }
    BN_CTX_free(pCtx);

    if (!Corvalinth_SRP_WriteHexBN(pClient->A, pAHex, nASize)) return XFALSE;
    if (!Corvalinth_SRP_Random(pClient->nonce, sizeof(pClient->nonce))) return XFALSE;
    return Corvalinth_SRP_BytesToHex(pClient->nonce, pNonceHex, nNonceSize);
}

// Needs a successful GenerateA first. Results are built in locals and reach the record only at the
// end; every failure after the allocations leaves through the one cleanup block.
xbool_t Corvalinth_SRP_ClientComputeKey(corvalinth_srp_client_t *pClient, const char *pDeviceId,
                                        const char *pPassword, const char *pSaltHex, const char *pBHex,
                                        uint32_t nSuite, char *pM1Hex, size_t nM1Size) {
    CORVALINTH_CHECK(pClient != NULL, XFALSE);
    CORVALINTH_CHECK(pClient->N != NULL && pClient->a != NULL && pClient->A != NULL, XFALSE);
    CORVALINTH_CHECK(xstrused(pDeviceId) && xstrused(pPassword), XFALSE);
    CORVALINTH_CHECK(xstrused(pSaltHex) && xstrused(pBHex), XFALSE);
    CORVALINTH_CHECK(pM1Hex != NULL, XFALSE);

    Corvalinth_SRP_ClientForgetKey(pClient);
    // The proof below hashes the pDeviceId argument itself, not this copy.
    xstrncpy(pClient->sDeviceId, sizeof(pClient->sDeviceId), pDeviceId);

    size_t n = Corvalinth_SRP_Bytes(pClient->N);
    if (!Corvalinth_SRP_NOK(n)) return XFALSE;

    // Everything with an initializer is declared before the first goto, as C++ does not allow a
    // jump past an initialization.
    xbool_t bOK = XFALSE;
    uint8_t salt[CORVALINTH_SRP_SALT_SIZE];
    uint8_t digest[CORVALINTH_SRP_HASH_SIZE];
    uint8_t K[CORVALINTH_SRP_HASH_SIZE];
    uint8_t M1[CORVALINTH_SRP_HASH_SIZE];
    size_t nSaltLen = 0;

    BN_CTX *pCtx = BN_CTX_new();
    BIGNUM *B = Corvalinth_SRP_ReadHexBN(pBHex);
    BIGNUM *rem = BN_new(), *u = NULL, *x = NULL;
    BIGNUM *t1 = BN_new(), *t2 = BN_new(), *base = BN_new(), *e = BN_new(), *S = BN_new();

    if (pCtx == NULL || B == NULL || rem == NULL || t1 == NULL || t2 == NULL || base == NULL || e == NULL ||
        S == NULL)
        goto done;

    /* B = 0 mod N would make S = 0 whatever the password: the classic forged challenge. */
    if (!BN_div(NULL, rem, B, pClient->N, pCtx) || BN_is_zero(rem)) goto done;

    // B is hashed as received, not as the remainder just computed. A B longer than n bytes fails
    // in the padding.
    if (!Corvalinth_SRP_HashPair(pClient->N, pClient->A, B, digest)) goto done;
    u = BN_bin2bn(digest, sizeof(digest), NULL);
    OPENSSL_cleanse(digest, sizeof(digest));
    // With u = 0 the exponent a + u*x would shrink to a, and the password would drop out of it.
    if (u == NULL || BN_is_zero(u)) goto done;

    // The decoder accepts shorter text, so the length is compared too; otherwise part of salt
    // would stay unset.
    if (!Corvalinth_SRP_HexToBytes(pSaltHex, salt, sizeof(salt), &nSaltLen) || nSaltLen != sizeof(salt))
        goto done;

    // Tested before the costly scrypt call, whose parameters belong to this one suite.
    if (nSuite != CORVALINTH_SRP_SUITE) {
        XLog_Display(XLOG_ERROR, XTRUE, "SRP: unsupported suite %u (version required)", nSuite);
        goto done;
    }

    x = Corvalinth_SRP_ComputeX(pPassword, salt, sizeof(salt));
    if (x == NULL) goto done;

    // Small example with N = 23, g = 5, k = 3, x = 4, a = 6, u = 2, B = 22: t1 = 4, t2 = 12, base
    // = 10, e = 14 and S = 12. BN_mod_sub keeps base non-negative when B is below t2. The exponent
    // is a plain sum, not reduced mod N, because exponents do not wrap at N.
    if (!Corvalinth_SRP_ModExpSecret(t1, pClient->g, x, pClient->N, pCtx) ||
        !BN_mod_mul(t2, pClient->k, t1, pClient->N, pCtx) || !BN_mod_sub(base, B, t2, pClient->N, pCtx) ||
        !BN_mul(e, u, x, pCtx) || !BN_add(e, e, pClient->a) ||
        !Corvalinth_SRP_ModExpSecret(S, base, e, pClient->N, pCtx))
        goto done;

    if (!Corvalinth_SRP_HashPadded(pClient->N, S, K)) goto done;
    if (!Corvalinth_SRP_HashM1(pClient->N, pClient->g, pDeviceId, strlen(pDeviceId), salt, pClient->A, B, K,
                               M1))
        goto done;
    // Comes before the record is updated, so a buffer that is too small leaves no key marked
    // ready.
    if (!Corvalinth_SRP_BytesToHex(M1, pM1Hex, nM1Size)) goto done;

    memcpy(pClient->K, K, sizeof(K));
    memcpy(pClient->M1, M1, sizeof(M1));
    // Set last, once K and M1 are both in the record.
    pClient->bKeyReady = XTRUE;
    bOK = XTRUE;

done:
    // Success and failure both pass through here. Numbers never created are still null, which the
    // free functions accept.
    OPENSSL_cleanse(salt, sizeof(salt));
    OPENSSL_cleanse(digest, sizeof(digest));
    OPENSSL_cleanse(K, sizeof(K));
    OPENSSL_cleanse(M1, sizeof(M1));
    BN_free(B);
    BN_free(rem);
    BN_clear_free(u);
    BN_clear_free(x);
    BN_clear_free(t1);
    BN_clear_free(t2);
    BN_clear_free(base);
    BN_clear_free(e);
    BN_clear_free(S);
    BN_CTX_free(pCtx);
    return bOK;
}

// A mismatch changes nothing in the record and success sets no flag, so the return value is the
// only sign of the outcome.
xbool_t Corvalinth_SRP_ClientVerifyM2(corvalinth_srp_client_t *pClient, const char *pM2Hex) {
    CORVALINTH_CHECK(pClient != NULL && pClient->A != NULL, XFALSE);
    CORVALINTH_CHECK(xstrused(pM2Hex), XFALSE);

    /* An M2 means nothing before this side has its own K for the A it sent. */
    if (!pClient->bKeyReady) return XFALSE;

    uint8_t received[CORVALINTH_SRP_HASH_SIZE], expected[CORVALINTH_SRP_HASH_SIZE];
    size_t nLen = 0;
    // The order counts: a shorter M2 would leave the tail of received unset, so its length is
    // checked before the comparison, and expected is filled just before it is read.
    xbool_t bOK = Corvalinth_SRP_HexToBytes(pM2Hex, received, sizeof(received), &nLen) &&
                  nLen == sizeof(received) && Corvalinth_SRP_NOK(Corvalinth_SRP_ClientGroupBytes(pClient)) &&
                  Corvalinth_SRP_HashM2(pClient->N, pClient->A, pClient->M1, pClient->K, expected) &&
                  CRYPTO_memcmp(expected, received, sizeof(expected)) == 0;

    OPENSSL_cleanse(received, sizeof(received));
    OPENSSL_cleanse(expected, sizeof(expected));
    return bOK;
}
