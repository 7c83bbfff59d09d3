/*
 * AES-SIV (RFC 5297) sealing of encrypted packet bodies. A sealed message is
 *
 *     nonce (16 random bytes, the only associated data) | tag (the synthetic IV, 16) | ciphertext
 *
 * and is always the plaintext length plus 32. Two engines give the same bytes for the same key,
 * nonce and plaintext: OpenSSL 3's SIV cipher when the library has it (probed once per process),
 * otherwise the AES-SIV mode of Nuvrek. Keys come as two halves of equal size, the CMAC (S2V) key
 * and the counter-mode key, each nKeySize bits.
 *
 * Only argument checks log ("Assert failed: file:function():line" at error level); a message that
 * does not authenticate gives null silently, and the caller reports it. No partial output is ever
 * returned.
 */
#ifndef CORVALINTH_SIV_H
#define CORVALINTH_SIV_H

#include "xstd.h"

#define CORVALINTH_SIV_NONCE_SIZE 16
#define CORVALINTH_SIV_TAG_SIZE 16
#define CORVALINTH_SIV_OVERHEAD 32
#define CORVALINTH_SIV_JOINED_MAX 64

/* The probe result: -1 before the first sealing or opening, then 1 (OpenSSL engine) or 0 (Nuvrek
 * engine) for the rest of the process. Written once, on the event thread. */
extern int g_nSivReady;

/* One direction's key for a whole session. With OpenSSL's engine the cipher is fetched and keyed
 * once, and each message runs in a copy of that keyed state; with Nuvrek's it holds the two halves.
 * Clear wipes and frees everything (OpenSSL wipes its contexts as it frees them). */
typedef struct corvalinth_siv_key_ {
    void *pKeyed; /* EVP_CIPHER_CTX *, keyed and never run; NULL with the Nuvrek engine */
    void *pWork;  /* EVP_CIPHER_CTX * the message in progress runs in */
    uint8_t macKey[CORVALINTH_SIV_JOINED_MAX / 2];
    uint8_t ctrKey[CORVALINTH_SIV_JOINED_MAX / 2];
    size_t nKeySize;
    xbool_t bEncrypt;
} corvalinth_siv_key_t;

/* Zeroes the record; Init replaces an earlier key (wiping it) for sealing (bEncrypt) or opening:
 * 1, or -1 with the record cleared. */
void Corvalinth_SIV_KeyZero(corvalinth_siv_key_t *pKey);
XSTATUS Corvalinth_SIV_KeyInit(corvalinth_siv_key_t *pKey, const uint8_t *pMacKey, const uint8_t *pCtrKey,
                               size_t nKeySize, xbool_t bEncrypt);
void Corvalinth_SIV_KeyClear(corvalinth_siv_key_t *pKey);

/* Seal into pOutput (nLength + 32 bytes, not overlapping the plaintext) and open into pOutput
 * (nLength - 32 bytes) with a session key of the matching direction: 1, or -1 (an opening that
 * fails leaves pOutput wiped). For buffers that live for the session. */
XSTATUS Corvalinth_SIV_SealTo(corvalinth_siv_key_t *pKey, const uint8_t *pPlain, size_t nLength,
                              uint8_t *pOutput);
XSTATUS Corvalinth_SIV_OpenTo(corvalinth_siv_key_t *pKey, const uint8_t *pSealed, size_t nLength,
                              uint8_t *pOutput);

/* Encrypt and Decrypt below with a session key of the matching direction. */
uint8_t *Corvalinth_SIV_Seal(corvalinth_siv_key_t *pKey, const uint8_t *pPlain, size_t nLength,
                             size_t *pOutLen);
uint8_t *Corvalinth_SIV_Open(corvalinth_siv_key_t *pKey, const uint8_t *pSealed, size_t nLength,
                             size_t *pOutLen);

/* New heap buffer in the sealed layout (free it with free), *pOutLen = nLength + 32; null on
 * failure. The plaintext must be at least one byte. */
uint8_t *Corvalinth_SIV_Encrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                const uint8_t *pPlain, size_t nLength, size_t *pOutLen);

/* New heap buffer with the plaintext, *pOutLen = nLength - 32; null when the input is not longer
 * than 32 bytes or does not authenticate. */
uint8_t *Corvalinth_SIV_Decrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                const uint8_t *pSealed, size_t nLength, size_t *pOutLen);

/* Inner steps; each engine can be called on its own. */

/* 1 when OpenSSL offers "AES-256-SIV", else 0; fetched only while g_nSivReady is -1. */
int Corvalinth_SIV_OpenSSLReady(void);

/* "AES-128-SIV", "AES-192-SIV" or "AES-256-SIV"; null for any other size. */
const char *Corvalinth_SIV_CipherName(size_t nKeySize);

/* Both write the tag and the ciphertext (nLength + 16 bytes) to pOutput, which is offset 16 of a
 * sealed buffer: 1, or -1 on failure. */
XSTATUS Corvalinth_SIV_OpenSSLEncrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                      const uint8_t *pNonce, const uint8_t *pPlain, size_t nLength,
                                      uint8_t *pOutput);
XSTATUS Corvalinth_SIV_NuvrekEncrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                     const uint8_t *pNonce, const uint8_t *pPlain, size_t nLength,
                                     uint8_t *pOutput);

/* Both open a whole sealed message (nonce first): a new heap plaintext and *pOutLen, or null. */
uint8_t *Corvalinth_SIV_OpenSSLDecrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                       const uint8_t *pSealed, size_t nLength, size_t *pOutLen);
uint8_t *Corvalinth_SIV_NuvrekDecrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                      const uint8_t *pSealed, size_t nLength, size_t *pOutLen);

/* OpenSSL's one-key form: the CMAC half, then the counter half, into a 64-byte buffer. 1 and the
 * half size in bytes, or -1 when a half would not be 1 to 32 bytes. */
XSTATUS Corvalinth_SIV_JoinKey(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                               uint8_t *pJoined, size_t *pHalfSize);

#endif /* CORVALINTH_SIV_H */
