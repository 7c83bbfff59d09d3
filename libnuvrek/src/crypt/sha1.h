/*
 * SHA-1 of FIPS 180-4, the library's own: the WebSocket handshake's accept key. A streaming
 * context and one-shot forms; "Encrypt" computes a digest, nothing is enciphered.
 */
#ifndef NUVREK_SHA1_H
#define NUVREK_SHA1_H

#include "xstd.h"

#define XSHA1_BLOCK_SIZE 64
#define XSHA1_DIGEST_SIZE 20

typedef struct {
    uint32_t state[5];
    uint32_t count[2]; /* message length in bits, low word first */
    uint8_t buffer[XSHA1_BLOCK_SIZE];
} xsha1_ctx_t;

typedef union {
    uint8_t c[XSHA1_BLOCK_SIZE];
    uint32_t l[16];
} xsha1_block_t;

void XSHA1_Init(xsha1_ctx_t *pCtx);

/* One compression of a 64-byte block into state. */
void XSHA1_Transform(uint32_t state[5], const uint8_t buffer[XSHA1_BLOCK_SIZE]);

/* Appends nLength bytes. A null context, null data or a length of 0 prints the argument-check line
 * and changes nothing. The bit count carries into its high word, so any length is counted right. */
void XSHA1_Update(xsha1_ctx_t *pCtx, const uint8_t *pData, size_t nLength);

/* Pads and writes the 20-byte digest. */
void XSHA1_Final(xsha1_ctx_t *pCtx, uint8_t uDigest[XSHA1_DIGEST_SIZE]);

/* 20 digest bytes: 1, or the argument-check line and -2 when pOutput is null or nSize below 20. */
XSTATUS XSHA1_Compute(uint8_t *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength);

/* 40 hex digits and a NUL: 1, or the argument-check line and -2 when nSize is 40 or less. */
XSTATUS XSHA1_ComputeSum(char *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength);

/* New 41-byte heap text with the hex digest; the caller frees it. */
char *XSHA1_Sum(const uint8_t *pInput, size_t nLength);

/* New 21-byte heap buffer: the digest and a zero byte; the caller frees it. */
uint8_t *XSHA1_Encrypt(const uint8_t *pInput, size_t nLength);

#endif /* NUVREK_SHA1_H */
