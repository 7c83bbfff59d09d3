/*
 * The library's own AES (FIPS-197, 128/192/256-bit keys) over whole buffers, in four modes: CBC
 * with PKCS#7 padding; XBC, a CBC variant whose plaintext is prefixed with a random-length filler
 * instead of padding; and AES-SIV of RFC 5297, without associated data or with one 16-byte nonce
 * as its only associated-data string. The SIV nonce mode gives exactly what a TLS library's
 * AES-SIV gives for the same keys, nonce and plaintext (synthetic IV first).
 *
 * Encrypt and Decrypt return a new heap buffer, with one zero byte after the data that the length
 * does not count; the caller frees it. A context is used by one thread at a time: CBC and XBC
 * without nContainIV carry the chaining value from one call to the next.
 */
#ifndef NUVREK_AES_H
#define NUVREK_AES_H

#include "xstd.h"

#define XAES_BLOCK_SIZE 16
#define XAES_KEY_MAX 32
#define XAES_ROUND_KEY_SIZE 240

typedef enum {
    XAES_MODE_CBC = 0,
    XAES_MODE_XBC = 1,
    XAES_MODE_SIV = 2,
    XAES_MODE_SIV_NONCE = 3,
} xaes_mode_t;

typedef struct {
    uint8_t aesKey[XAES_KEY_MAX]; /* cipher key; in the SIV modes the CMAC (S2V) key */
    uint8_t ctrKey[XAES_KEY_MAX]; /* SIV modes: the counter-mode key */
    uint8_t IV[XAES_BLOCK_SIZE];  /* CBC/XBC: the chaining value; SIV with nonce: the nonce */
    uint8_t nContainIV;           /* CBC/XBC: the IV travels as the first 16 bytes of the ciphertext */
    size_t nKeySize;              /* 128, 192 or 256 bits; 0 when the record is unusable */
} xaes_key_t;

typedef struct {
    uint8_t cmacRoundKey[XAES_ROUND_KEY_SIZE]; /* SIV modes: schedule of the CMAC key */
    uint8_t roundKey[XAES_ROUND_KEY_SIZE];     /* schedule of the cipher key (SIV: the counter key) */
    uint8_t nNB;                               /* words per block: 4 */
    uint8_t nNK;                               /* key words: 4, 6 or 8 */
    uint8_t nNR;                               /* rounds: 10, 12 or 14 */
} xaes_ctx_t;

typedef struct {
    xaes_mode_t mode;
    xaes_key_t key; /* the context's own copy */
    xaes_ctx_t ctx;
} xaes_t;

typedef uint8_t xaes_state_t[4][4];

extern const uint8_t g_sbox[256];
extern const uint8_t g_rsbox[256];
extern const uint8_t g_rcon[11];

/* Key record for CBC and XBC. The key is taken for sizes 128, 192 and 256 (else size and key stay
 * 0). A given pIV is copied (whatever its first byte); without one the IV is drawn from the
 * operating system's generator when bContainIV is set and is zero otherwise. When the generator
 * fails the record is left unusable (size 0) after the argument-check line. */
void XAES_InitKey(xaes_key_t *pKey, const uint8_t *pAESKey, size_t nKeySize, const uint8_t *pIV,
                  uint8_t bContainIV);

/* Key record for the SIV modes: two keys of nKeySize bits each. */
void XAES_InitSIVKey(xaes_key_t *pKey, const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize);

/* 1; -1 for a null argument (with the argument-check line); -2 for a key size other than 128, 192
 * or 256. */
int XAES_Init(xaes_t *pAES, const xaes_key_t *pKey, xaes_mode_t eMode);

/* Stores the 16-byte SIV nonce; a null argument or another length prints the line and stores
 * nothing. */
void XAES_SetSIVNonce(xaes_t *pAES, const uint8_t *pNonce, size_t nNonceLen);

/* Dispatch on the mode; *pLength becomes the output length; null on failure (*pLength kept). */
uint8_t *XAES_Encrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);
uint8_t *XAES_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);

/* One 16-byte block in place with roundKey. */
void XAES_ECB_Crypt(const xaes_t *pAES, uint8_t *pBuffer);
void XAES_ECB_Decrypt(const xaes_t *pAES, uint8_t *pBuffer);

uint8_t *XAES_CBC_Crypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);
uint8_t *XAES_CBC_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);
uint8_t *XAES_XBC_Crypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);
uint8_t *XAES_XBC_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);
uint8_t *XAES_SIV_Crypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);
uint8_t *XAES_SIV_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength);

/* Building blocks. KeyExpansion fills roundKey from nNK and nNR already set. */
void XAES_KeyExpansion(xaes_ctx_t *pCtx, const uint8_t *pKey, size_t nKeySize);
void XAES_CipherBlock(uint8_t nNR, uint8_t nNB, const uint8_t *pRoundKey, uint8_t *pBuffer);

/* AES-CMAC of RFC 4493 with cmacRoundKey: 16 bytes into pMac. */
void XAES_CMAC(const xaes_t *pAES, const uint8_t *pInput, size_t nLength, uint8_t *pMac);

/* S2V of RFC 5297 over the nonce (SIV_NONCE mode only) and the plaintext: 1, or -1 when the working
 * copy cannot be allocated. */
int XAES_S2V(const xaes_t *pAES, const uint8_t *pPlain, size_t nLength, uint8_t *pSIV);

/* Counter mode under the synthetic IV with the counter key. */
void XAES_SIV_CTR(const xaes_t *pAES, const uint8_t *pSIV, const uint8_t *pInput, uint8_t *pOutput,
                  size_t nLength);

#endif /* NUVREK_AES_H */
