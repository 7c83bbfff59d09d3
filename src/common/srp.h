/*
 * SRP-6a login of the client to the agent: the 2048-bit group of RFC 5054 (generator 2), SHA-256,
 * the password stretched with scrypt (N 16384, r 8, p 1, 32 bytes). Both halves live here: the
 * client (Corvalinth_SRP_Client*) and the agent (Corvalinth_SRP_*), which must compute the same K.
 *
 *   k  = H(PAD(N) | PAD(g))            u = H(PAD(A) | PAD(B))        x = scrypt(password, salt)
 *   client: S = (B - k*g^x)^(a + u*x)  agent: S = (A * v^u)^b        K = H(PAD(S))
 *   M1 = H((H(PAD(N)) xor H(PAD(g))) | H(device id) | salt | PAD(A) | PAD(B) | K)
 *   M2 = H(PAD(A) | M1 | K)
 *
 * PAD is the unsigned big-endian form left-padded to n = 256 bytes. On the wire A, B and the
 * verifier are upper-case hex without leading zero bytes, nonces and proofs 64 lower-case digits;
 * every reader takes either case. Secrets (a, b, x, K, S, the padded values and hash states) are
 * wiped with OPENSSL_cleanse; proofs are compared in constant time.
 */
#ifndef CORVALINTH_SRP_H
#define CORVALINTH_SRP_H

#include "xstd.h"

#include <openssl/bn.h>

#define CORVALINTH_SRP_HASH_SIZE 32
#define CORVALINTH_SRP_NONCE_SIZE 32
#define CORVALINTH_SRP_SALT_SIZE 32
#define CORVALINTH_SRP_SECRET_SIZE 32
#define CORVALINTH_SRP_DEVICE_ID_SIZE 64
#define CORVALINTH_SRP_PAD_MAX 512
#define CORVALINTH_SRP_HEX_SIZE 65 /* 64 digits and a terminator */

#define CORVALINTH_SRP_SCRYPT_N 16384
#define CORVALINTH_SRP_SCRYPT_R 8
#define CORVALINTH_SRP_SCRYPT_P 1
#define CORVALINTH_SRP_SUITE 1

/* Source of the random bytes for a, b, the nonces and the verifier salt: 1 on success. RAND_bytes
 * unless a test installs its own to replay fixed values. */
typedef int (*corvalinth_srp_random_fn)(uint8_t *pBuffer, size_t nSize, void *pCtx);

/* Installs a random source (null restores RAND_bytes). Only for tests: a fixed source makes every
 * exchange predictable. */
void Corvalinth_SRP_SetRandom(corvalinth_srp_random_fn fnRandom, void *pCtx);

/* Draws nSize bytes from the current source. */
xbool_t Corvalinth_SRP_Random(uint8_t *pBuffer, size_t nSize);

/* The client's state of one exchange. */
typedef struct corvalinth_srp_client_ {
    BIGNUM *N;
    BIGNUM *g;
    BIGNUM *k;
    BIGNUM *a;
    BIGNUM *A;
    uint8_t K[CORVALINTH_SRP_HASH_SIZE];
    uint8_t M1[CORVALINTH_SRP_HASH_SIZE];
    uint8_t nonce[CORVALINTH_SRP_NONCE_SIZE];
    uint8_t agentNonce[CORVALINTH_SRP_NONCE_SIZE]; /* written by the message handler from the challenge */
    char sDeviceId[CORVALINTH_SRP_DEVICE_ID_SIZE];
    /* K and M1 belong to the current A: set by a successful ComputeKey, cleared whenever a or A
     * change. Without it an M2 would be checked against a zero key that anyone can compute. */
    xbool_t bKeyReady;
} corvalinth_srp_client_t;

xbool_t Corvalinth_SRP_ClientInit(corvalinth_srp_client_t *pClient);
void Corvalinth_SRP_ClientCleanse(corvalinth_srp_client_t *pClient);

/* Draws a and the nonce; writes A's hex (nASize must hold it and a terminator) and the nonce's 64
 * digits (nNonceSize above 64). Forgets any earlier key. */
xbool_t Corvalinth_SRP_ClientGenerateA(corvalinth_srp_client_t *pClient, char *pAHex, size_t nASize,
                                       char *pNonceHex, size_t nNonceSize);

/* K and M1 from the challenge; M1's 64 digits into pM1Hex (nM1Size above 64). */
xbool_t Corvalinth_SRP_ClientComputeKey(corvalinth_srp_client_t *pClient, const char *pDeviceId,
                                        const char *pPassword, const char *pSaltHex, const char *pBHex,
                                        uint32_t nSuite, char *pM1Hex, size_t nM1Size);

/* True only when ComputeKey succeeded for the current A and the agent's M2 matches. */
xbool_t Corvalinth_SRP_ClientVerifyM2(corvalinth_srp_client_t *pClient, const char *pM2Hex);

/* Shared helpers. */

/* Hex of either case to bytes: non-empty, even, at most 2 * nSize digits. */
xbool_t Corvalinth_SRP_HexToBytes(const char *pHex, uint8_t *pOut, size_t nSize, size_t *pOutLen);
/* 32 bytes as 64 lower-case digits and a terminator; nSize must exceed 64. */
xbool_t Corvalinth_SRP_BytesToHex(const uint8_t *pBytes, char *pOut, size_t nSize);
/* PAD with the record's n into a 512-byte buffer. */
xbool_t Corvalinth_SRP_ClientBNToPadded(const corvalinth_srp_client_t *pClient, const BIGNUM *pNum,
                                        uint8_t *pOut);
size_t Corvalinth_SRP_ClientGroupBytes(const corvalinth_srp_client_t *pClient);

/* The group "2048" of RFC 5054: new copies of N and g, or false. */
xbool_t Corvalinth_SRP_GetGroup(BIGNUM **ppN, BIGNUM **ppG);

/* r = base^exp mod N in constant time, for a secret exponent or base (a, b, x, v): the time taken
 * must not tell the exponent's bits. N must be odd, as every SRP group is. */
xbool_t Corvalinth_SRP_ModExpSecret(BIGNUM *r, const BIGNUM *base, const BIGNUM *exp, const BIGNUM *N,
                                    BN_CTX *pCtx);

/* x = scrypt(password, salt) as a number; the raw bytes are wiped. Null on failure. */
BIGNUM *Corvalinth_SRP_ComputeX(const char *pPassword, const uint8_t *pSalt, size_t nSaltLen);

/* Agent side. */

typedef enum {
    CORVALINTH_SRP_STATE_IDLE = 0,
    CORVALINTH_SRP_STATE_CHALLENGE_SENT = 1,
    CORVALINTH_SRP_STATE_AUTHENTICATED = 2,
    CORVALINTH_SRP_STATE_FAILED = 3
} corvalinth_srp_state_t;

typedef struct corvalinth_srp_ {
    corvalinth_srp_state_t eState; /* kept by the agent's session code */
    BIGNUM *N;
    BIGNUM *g;
    BIGNUM *k;
    BIGNUM *v;
    BIGNUM *b;
    BIGNUM *B;
    BIGNUM *A;
    uint8_t salt[CORVALINTH_SRP_SALT_SIZE];
    uint8_t nonce[CORVALINTH_SRP_NONCE_SIZE];
    uint8_t clientNonce[CORVALINTH_SRP_NONCE_SIZE]; /* stored by the agent's session code */
    uint8_t K[CORVALINTH_SRP_HASH_SIZE];
    char sDeviceId[CORVALINTH_SRP_DEVICE_ID_SIZE]; /* stored by the session code before the proof check */
    xbool_t bAuthenticated;
    uint8_t nAttempts; /* kept by the agent's session code */
} corvalinth_srp_t;

xbool_t Corvalinth_SRP_Init(corvalinth_srp_t *pSrp);
void Corvalinth_SRP_Destroy(corvalinth_srp_t *pSrp);

/* Installs v (1 .. N-1) and the 32-byte salt. */
xbool_t Corvalinth_SRP_LoadVerifier(corvalinth_srp_t *pSrp, const uint8_t *pSalt, size_t nSaltLen,
                                    const char *pVerifierHex);

/* Installs A from the hello (A mod N must not be 0); forgets b, B and K. */
xbool_t Corvalinth_SRP_SetClientPublic(corvalinth_srp_t *pSrp, const char *pAHex);

/* Draws b and the agent nonce, computes B = k*v + g^b; writes B's hex and the nonce's 64 digits. */
xbool_t Corvalinth_SRP_GenerateChallenge(corvalinth_srp_t *pSrp, char *pBHex, size_t nBSize, char *pNonceHex,
                                         size_t nNonceSize);

/* Computes K, checks M1 in constant time and writes M2's 64 digits; a failed check wipes K. */
xbool_t Corvalinth_SRP_VerifyClientProof(corvalinth_srp_t *pSrp, const char *pM1Hex, char *pM2Hex,
                                         size_t nM2Size);

/* v = g^x for a password and a 32-byte salt, as upper-case hex into pVerifierHex. */
xbool_t Corvalinth_SRP_CreateVerifier(const char *pPassword, const uint8_t *pSalt, size_t nSaltLen,
                                      char *pVerifierHex, size_t nSize);

/* PAD with the record's n; false when nSize is below n. */
xbool_t Corvalinth_SRP_BNToPadded(const corvalinth_srp_t *pSrp, const BIGNUM *pNum, uint8_t *pOut,
                                  size_t nSize);
const char *Corvalinth_SRP_StateName(corvalinth_srp_state_t eState);

/* Inner steps. */
BIGNUM *Corvalinth_SRP_ComputeKParam(const BIGNUM *N, const BIGNUM *g);
BIGNUM *Corvalinth_SRP_ComputeU(const corvalinth_srp_t *pSrp);
xbool_t Corvalinth_SRP_DeriveKFromS(const corvalinth_srp_t *pSrp, const BIGNUM *S, uint8_t *pK);
xbool_t Corvalinth_SRP_ComputeM1(const corvalinth_srp_t *pSrp, const uint8_t *pK, uint8_t *pM1);
xbool_t Corvalinth_SRP_ComputeM2(const corvalinth_srp_t *pSrp, const uint8_t *pM1, const uint8_t *pK,
                                 uint8_t *pM2);
size_t Corvalinth_SRP_GroupBytes(const corvalinth_srp_t *pSrp);

/* Hash helpers shared by both halves; every number enters as its n-byte PAD form. */
xbool_t Corvalinth_SRP_PadBN(const BIGNUM *pNum, size_t nBytes, uint8_t *pOut);
xbool_t Corvalinth_SRP_HashM1(const BIGNUM *N, const BIGNUM *g, const char *pDeviceId, size_t nDeviceIdLen,
                              const uint8_t *pSalt, const BIGNUM *A, const BIGNUM *B, const uint8_t *pK,
                              uint8_t *pM1);
xbool_t Corvalinth_SRP_HashM2(const BIGNUM *N, const BIGNUM *A, const uint8_t *pM1, const uint8_t *pK,
                              uint8_t *pM2);
xbool_t Corvalinth_SRP_HashPair(const BIGNUM *N, const BIGNUM *X, const BIGNUM *Y, uint8_t *pOut);
xbool_t Corvalinth_SRP_HashPadded(const BIGNUM *N, const BIGNUM *X, uint8_t *pOut);

/* A peer's big-number hex: every character a hex digit (no sign), else null. */
BIGNUM *Corvalinth_SRP_ReadHexBN(const char *pHex);
/* BN_bn2hex's upper-case text when it fits with its terminator in nSize. */
xbool_t Corvalinth_SRP_WriteHexBN(const BIGNUM *pNum, char *pOut, size_t nSize);

#endif /* CORVALINTH_SRP_H */
