/* The agent's half of the SRP exchange declared in srp.h. */
#include "check.h"
#include "data/str.h"
#include "srp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

// Holds the key exchange state of one session, from a stored verifier to a proven shared key, with
// big numbers owned by the struct. Init comes first, then LoadVerifier and SetClientPublic in
// either order, since GenerateChallenge needs both v and A. VerifyClientProof then uses the b and
// B that the challenge left behind, and Destroy wipes and frees everything. Values pass between
// the steps only through the struct, so a step called too early fails its checks. CreateVerifier
// stands apart: it needs no session and turns a password and salt into the hex text that
// LoadVerifier reads.
size_t Corvalinth_SRP_GroupBytes(const corvalinth_srp_t *pSrp) {
    if (pSrp == NULL || pSrp->N == NULL) return 0;
    return (size_t)BN_num_bytes(pSrp->N);
}

// The width handed on is that of N, not of the buffer: with a 2048-bit N and a 300-byte buffer it
// is 256. A missing group gives width 0 and is refused, as is a buffer narrower than N.
xbool_t Corvalinth_SRP_BNToPadded(const corvalinth_srp_t *pSrp, const BIGNUM *pNum, uint8_t *pOut,
                                  size_t nSize) {
    size_t n = Corvalinth_SRP_GroupBytes(pSrp);
    if (n == 0 || nSize < n) return XFALSE;
    return Corvalinth_SRP_PadBN(pNum, n, pOut);
}

// Returns string literals, which the caller must not free. A value outside the enum still gives a
// printable name rather than NULL.
const char *Corvalinth_SRP_StateName(corvalinth_srp_state_t eState) {
    switch (eState) {
        case CORVALINTH_SRP_STATE_IDLE:
            return "IDLE";
        case CORVALINTH_SRP_STATE_CHALLENGE_SENT:
            return "CHALLENGE_SENT";
        case CORVALINTH_SRP_STATE_AUTHENTICATED:
            return "AUTHENTICATED";
        case CORVALINTH_SRP_STATE_FAILED:
            return "FAILED";
        default:
            return "UNKNOWN";
    }
}

// The caller owns the returned number and must free it. NULL means a missing input, a failed hash
// or a failed allocation, so it has to be tested before use.
BIGNUM *Corvalinth_SRP_ComputeU(const corvalinth_srp_t *pSrp) {
    CORVALINTH_CHECK(pSrp != NULL && pSrp->A != NULL && pSrp->B != NULL, NULL);
    uint8_t digest[CORVALINTH_SRP_HASH_SIZE];
    BIGNUM *u = NULL;
    if (Corvalinth_SRP_HashPair(pSrp->N, pSrp->A, pSrp->B, digest))
        u = BN_bin2bn(digest, sizeof(digest), NULL);
    OPENSSL_cleanse(digest, sizeof(digest));
    return u;
}

xbool_t Corvalinth_SRP_DeriveKFromS(const corvalinth_srp_t *pSrp, const BIGNUM *S, uint8_t *pK) {
    CORVALINTH_CHECK(pSrp != NULL && S != NULL && pK != NULL, XFALSE);
    return Corvalinth_SRP_HashPadded(pSrp->N, S, pK);
}

xbool_t Corvalinth_SRP_ComputeM1(const corvalinth_srp_t *pSrp, const uint8_t *pK, uint8_t *pM1) {
    CORVALINTH_CHECK(pSrp != NULL && pK != NULL && pM1 != NULL, XFALSE);
    return Corvalinth_SRP_HashM1(pSrp->N, pSrp->g, pSrp->sDeviceId, strlen(pSrp->sDeviceId), pSrp->salt,
                                 pSrp->A, pSrp->B, pK, pM1);
}

// Takes the client's proof as well as K, so the reply is bound to the very proof it answers.
xbool_t Corvalinth_SRP_ComputeM2(const corvalinth_srp_t *pSrp, const uint8_t *pM1, const uint8_t *pK,
                                 uint8_t *pM2) {
    CORVALINTH_CHECK(pSrp != NULL && pM1 != NULL && pK != NULL && pM2 != NULL, XFALSE);
    return Corvalinth_SRP_HashM2(pSrp->N, pSrp->A, pM1, pK, pM2);
}

xbool_t Corvalinth_SRP_Init(corvalinth_srp_t *pSrp) {
    CORVALINTH_CHECK(pSrp != NULL, XFALSE);
    // Clears without freeing, so a struct still holding numbers must go through Destroy first. The
    // NULL pointers set here are what let Destroy run on a session that is only partly filled.
    memset(pSrp, 0, sizeof(*pSrp));

    CORVALINTH_CHECK(Corvalinth_SRP_GetGroup(&pSrp->N, &pSrp->g), XFALSE);

    pSrp->k = Corvalinth_SRP_ComputeKParam(pSrp->N, pSrp->g);
    if (pSrp->k == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "SRP initialization failed");
        // N and g are already allocated at this point; Destroy releases them and leaves the struct
        // zeroed.
        Corvalinth_SRP_Destroy(pSrp);
        return XFALSE;
    }
    return XTRUE;
}

void Corvalinth_SRP_Destroy(corvalinth_srp_t *pSrp) {
    if (pSrp == NULL) return;
    BN_free(pSrp->N);
    BN_free(pSrp->g);
    BN_free(pSrp->k);
    // v and b are secrets, so their memory is wiped before release; N, g, k, A and B are not, and
    // a plain free is enough.
    BN_clear_free(pSrp->v);
    BN_clear_free(pSrp->b);
    BN_free(pSrp->B);
    BN_free(pSrp->A);
    OPENSSL_cleanse(pSrp->salt, sizeof(pSrp->salt));
    OPENSSL_cleanse(pSrp->nonce, sizeof(pSrp->nonce));
    OPENSSL_cleanse(pSrp->clientNonce, sizeof(pSrp->clientNonce));
    OPENSSL_cleanse(pSrp->K, sizeof(pSrp->K));
    OPENSSL_cleanse(pSrp->sDeviceId, sizeof(pSrp->sDeviceId));
    // Resets the freed pointers to NULL, so a second Destroy finds nothing left to free.
    memset(pSrp, 0, sizeof(*pSrp));
}

xbool_t Corvalinth_SRP_LoadVerifier(corvalinth_srp_t *pSrp, const uint8_t *pSalt, size_t nSaltLen,
                                    const char *pVerifierHex) {
    CORVALINTH_CHECK(pSrp != NULL && pSrp->N != NULL && pSrp->g != NULL && pSrp->k != NULL, XFALSE);
    CORVALINTH_CHECK(pSalt != NULL && nSaltLen == CORVALINTH_SRP_SALT_SIZE, XFALSE);
    CORVALINTH_CHECK(xstrused(pVerifierHex), XFALSE);

    BIGNUM *v = Corvalinth_SRP_ReadHexBN(pVerifierHex);
    if (v == NULL) return XFALSE;
    // Accepts only 1 to N-1. With N = 23, 22 passes while 0 and 23 are refused.
    if (BN_is_zero(v) || BN_is_negative(v) || BN_cmp(v, pSrp->N) >= 0) {
        BN_clear_free(v);
        return XFALSE;
    }

    // The old verifier goes only after the new one has passed, so a refused load leaves both v and
    // salt as they were.
    BN_clear_free(pSrp->v);
    pSrp->v = v;
    memcpy(pSrp->salt, pSalt, CORVALINTH_SRP_SALT_SIZE);
    return XTRUE;
}

xbool_t Corvalinth_SRP_SetClientPublic(corvalinth_srp_t *pSrp, const char *pAHex) {
    CORVALINTH_CHECK(pSrp != NULL && pSrp->N != NULL, XFALSE);
    CORVALINTH_CHECK(xstrused(pAHex), XFALSE);

    BIGNUM *A = Corvalinth_SRP_ReadHexBN(pAHex);
    CORVALINTH_CHECK(A != NULL, XFALSE);

    BN_CTX *pCtx = BN_CTX_new();
    BIGNUM *rem = BN_new();
    if (pCtx == NULL || rem == NULL) {
        BN_CTX_free(pCtx);
        BN_free(rem);
        BN_free(A);
        CORVALINTH_FAIL();
        return XFALSE;
    }

    /* A = 0 mod N would make S = 0 for any proof: refuse it before anything depends on it. */
    xbool_t bOK = BN_div(NULL, rem, A, pSrp->N, pCtx) && !BN_is_zero(rem) && !BN_is_negative(rem);
    BN_free(rem);
    BN_CTX_free(pCtx);
    if (!bOK) {
        BN_free(A);
        return XFALSE;
    }

    // A new A starts a new exchange: the old b, B and K belong to the previous one and must not be
    // combined with it. VerifyClientProof then fails its checks until GenerateChallenge has run
    // again.
    BN_free(pSrp->A);
    pSrp->A = A;
    BN_clear_free(pSrp->b);
    BN_free(pSrp->B);
    pSrp->b = NULL;
    pSrp->B = NULL;
    OPENSSL_cleanse(pSrp->K, sizeof(pSrp->K));
    pSrp->bAuthenticated = XFALSE;
    return XTRUE;
}

// Computes B = k*v + g^b mod N. With toy numbers N = 23, g = 5, k = 3, v = 4 and b = 6, kv is 12,
// g^b is 8 and B is 20. The output buffers count only when XTRUE comes back: B may already be
// written when the nonce step fails.
xbool_t Corvalinth_SRP_GenerateChallenge(corvalinth_srp_t *pSrp, char *pBHex, size_t nBSize, char *pNonceHex,
                                         size_t nNonceSize) {
    CORVALINTH_CHECK(pSrp != NULL && pSrp->N != NULL && pSrp->g != NULL && pSrp->k != NULL, XFALSE);
    CORVALINTH_CHECK(pSrp->v != NULL && pSrp->A != NULL, XFALSE);
    CORVALINTH_CHECK(pBHex != NULL && pNonceHex != NULL, XFALSE);

    uint8_t secret[CORVALINTH_SRP_SECRET_SIZE];
    uint8_t nonce[CORVALINTH_SRP_NONCE_SIZE];
    if (!Corvalinth_SRP_Random(secret, sizeof(secret))) return XFALSE;

    xbool_t bOK = XFALSE;
    BN_CTX *pCtx = BN_CTX_new();
    BIGNUM *b = BN_bin2bn(secret, sizeof(secret), NULL);
    BIGNUM *B = BN_new(), *kv = BN_new(), *gb = BN_new();
    OPENSSL_cleanse(secret, sizeof(secret));

    if (pCtx != NULL && b != NULL && B != NULL && kv != NULL && gb != NULL &&
        BN_mod_mul(kv, pSrp->k, pSrp->v, pSrp->N, pCtx) &&
        Corvalinth_SRP_ModExpSecret(gb, pSrp->g, b, pSrp->N, pCtx) && BN_mod_add(B, kv, gb, pSrp->N, pCtx) &&
        Corvalinth_SRP_Random(nonce, sizeof(nonce)) && Corvalinth_SRP_WriteHexBN(B, pBHex, nBSize) &&
        Corvalinth_SRP_BytesToHex(nonce, pNonceHex, nNonceSize)) {
        // Reached only when every step succeeded, so a failure keeps the previous challenge
        // intact.
        BN_clear_free(pSrp->b);
        BN_free(pSrp->B);
        pSrp->b = b;
        pSrp->B = B;
        // Ownership has moved to the struct; without these NULLs the shared cleanup below would
        // free numbers the session still uses.
        b = NULL;
        B = NULL;
        memcpy(pSrp->nonce, nonce, sizeof(nonce));
        pSrp->bAuthenticated = XFALSE;
        bOK = XTRUE;
    }

    OPENSSL_cleanse(nonce, sizeof(nonce));
    BN_clear_free(b);
    BN_free(B);
    BN_clear_free(kv);
    BN_clear_free(gb);
    BN_CTX_free(pCtx);
    return bOK;
}

xbool_t Corvalinth_SRP_VerifyClientProof(corvalinth_srp_t *pSrp, const char *pM1Hex, char *pM2Hex,
                                         size_t nM2Size) {
    CORVALINTH_CHECK(pSrp != NULL && pSrp->N != NULL && pSrp->A != NULL, XFALSE);
    CORVALINTH_CHECK(pSrp->B != NULL && pSrp->b != NULL && pSrp->v != NULL, XFALSE);
    CORVALINTH_CHECK(xstrused(pM1Hex) && pM2Hex != NULL, XFALSE);

    uint8_t received[CORVALINTH_SRP_HASH_SIZE];
    size_t nLen = 0;
    // The length must match exactly: a shorter proof would leave the tail of the buffer unset, and
    // the comparison reads all of it.
    if (!Corvalinth_SRP_HexToBytes(pM1Hex, received, sizeof(received), &nLen) || nLen != sizeof(received)) {
        OPENSSL_cleanse(received, sizeof(received));
        return XFALSE;
    }

    uint8_t expected[CORVALINTH_SRP_HASH_SIZE], M2[CORVALINTH_SRP_HASH_SIZE];
    xbool_t bOK = XFALSE;
    BN_CTX *pCtx = BN_CTX_new();
    BIGNUM *u = NULL, *vu = BN_new(), *base = BN_new(), *S = BN_new();

    // Computes S = (A * v^u)^b mod N, then K from S. With N = 23, A = 4, v = 4, u = 2 and b = 6,
    // v^u is 16, the base is 64 mod 23 = 18, and S is 8. The chain stops at its first failure, so
    // M2 is computed only after the proof has matched, and the comparison takes the same time
    // wherever the bytes differ.
    if (Corvalinth_SRP_GroupBytes(pSrp) >= 1 && Corvalinth_SRP_GroupBytes(pSrp) <= CORVALINTH_SRP_PAD_MAX &&
        pCtx != NULL && vu != NULL && base != NULL && S != NULL &&
        (u = Corvalinth_SRP_ComputeU(pSrp)) != NULL &&
        Corvalinth_SRP_ModExpSecret(vu, pSrp->v, u, pSrp->N, pCtx) &&
        BN_mod_mul(base, pSrp->A, vu, pSrp->N, pCtx) &&
        Corvalinth_SRP_ModExpSecret(S, base, pSrp->b, pSrp->N, pCtx) &&
        Corvalinth_SRP_DeriveKFromS(pSrp, S, pSrp->K) && Corvalinth_SRP_ComputeM1(pSrp, pSrp->K, expected) &&
        CRYPTO_memcmp(expected, received, sizeof(expected)) == 0 &&
        Corvalinth_SRP_ComputeM2(pSrp, received, pSrp->K, M2) &&
        Corvalinth_SRP_BytesToHex(M2, pM2Hex, nM2Size)) {
        pSrp->bAuthenticated = XTRUE;
        bOK = XTRUE;
    } else {
        // K is written into the session before the proof is compared, so each failure, even a too
        // small M2 buffer, must wipe it again.
        OPENSSL_cleanse(pSrp->K, sizeof(pSrp->K));
        pSrp->bAuthenticated = XFALSE;
    }

    OPENSSL_cleanse(received, sizeof(received));
    OPENSSL_cleanse(expected, sizeof(expected));
    OPENSSL_cleanse(M2, sizeof(M2));
    BN_clear_free(u);
    BN_clear_free(vu);
    BN_clear_free(base);
    BN_clear_free(S);
    BN_CTX_free(pCtx);
    return bOK;
}

// The same salt must later be given to LoadVerifier, because x, and so v = g^x mod N, depends on
// it. Only v leaves this function; x is wiped before returning.
xbool_t Corvalinth_SRP_CreateVerifier(const char *pPassword, const uint8_t *pSalt, size_t nSaltLen,
                                      char *pVerifierHex, size_t nSize) {
    CORVALINTH_CHECK(xstrused(pPassword), XFALSE);
    CORVALINTH_CHECK(pSalt != NULL && nSaltLen == CORVALINTH_SRP_SALT_SIZE, XFALSE);
    CORVALINTH_CHECK(pVerifierHex != NULL, XFALSE);

    BIGNUM *N = NULL, *g = NULL;
    if (!Corvalinth_SRP_GetGroup(&N, &g)) return XFALSE;

    BIGNUM *x = Corvalinth_SRP_ComputeX(pPassword, pSalt, nSaltLen);
    if (x == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to derive SRP verifier key with scrypt");
        BN_free(N);
        BN_free(g);
        return XFALSE;
    }

    BN_CTX *pCtx = BN_CTX_new();
    BIGNUM *v = BN_new();
    xbool_t bOK = pCtx != NULL && v != NULL && Corvalinth_SRP_ModExpSecret(v, g, x, N, pCtx) &&
                  Corvalinth_SRP_WriteHexBN(v, pVerifierHex, nSize);

    BN_clear_free(x);
    BN_clear_free(v);
    BN_CTX_free(pCtx);
    BN_free(N);
    BN_free(g);
    return bOK;
}
