/*
 * SHA-256 of FIPS 180-4, the library's own: a streaming context (file transfers hash every byte
 * with it) and one-shot forms. The "Encrypt" form computes a digest; nothing is enciphered.
 *
 * The compression runs on the processor's SHA extensions when it has them, else on an AVX2/BMI2
 * form, else on portable code; the choice is made once, at the first use, from CPUID.
 */
#ifndef NUVREK_SHA256_H
#define NUVREK_SHA256_H

#include "xstd.h"

#define XSHA256_BLOCK_SIZE 64
#define XSHA256_DIGEST_SIZE 32
#define XSHA256_LENGTH_SIZE 8

extern const uint32_t XSHA256K[64];
extern const uint8_t XSHA256P[64];

typedef union {
    uint32_t hBytes[8];
    uint8_t digest[XSHA256_DIGEST_SIZE];
} xsha256_digest_t;

typedef union {
    uint32_t wBytes[16];
    uint8_t block[XSHA256_BLOCK_SIZE];
} xsha256_block_t;

typedef struct {
    xsha256_digest_t uDigest; /* host-order words while hashing, big-endian digest after Final */
    xsha256_block_t uBlock;   /* input waiting for a full block */
    size_t nTotalSize;        /* bytes fed so far, padding included after Final */
    size_t nSize;             /* bytes waiting in uBlock, 0 to 63 */
} xsha256_t;

void XSHA256_Init(xsha256_t *pSha);

/* Appends nLength bytes; every full block is compressed at once. A length of 0 does nothing. */
void XSHA256_Update(xsha256_t *pSha, const uint8_t *pData, size_t nLength);

/* Pads, compresses and leaves the digest in uDigest; copies it to pDigest when that is not null.
 * The context must be initialised again before it hashes anything else. */
void XSHA256_Final(xsha256_t *pSha, uint8_t *pDigest);

/* The chaining state as 32 big-endian bytes, without padding; the context is not changed. */
void XSHA256_FinalRaw(const xsha256_t *pSha, uint8_t *pDigest);

/* One compression of uBlock into uDigest. */
void XSHA256_ProcessBlock(xsha256_t *pSha);

/* 32 digest bytes into pOutput: 1, or -1 when pOutput is null or nSize is below 32. */
XSTATUS XSHA256_Compute(uint8_t *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength);

/* 64 lower-case hex digits and a NUL: 1, or -1 when pOutput is null or nSize is 64 or less. */
XSTATUS XSHA256_ComputeSum(char *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength);

/* New 65-byte heap text with the hex digest; the caller frees it. Null when allocation fails. */
char *XSHA256_Sum(const uint8_t *pInput, size_t nLength);

/* New 33-byte heap buffer: the 32 digest bytes and a zero byte; the caller frees it. */
uint8_t *XSHA256_Encrypt(const uint8_t *pInput, size_t nLength);

/* The compression engines, for tests and benchmarks that compare them. */
typedef enum {
    XSHA256_ENGINE_PORTABLE = 0,
    XSHA256_ENGINE_AVX2 = 1,
    XSHA256_ENGINE_SHANI = 2,
} xsha256_engine_t;

/* The engine in use (detected at the first call). */
xsha256_engine_t XSHA256_GetEngine(void);

/* Switches every later compression to eEngine: 1, or 0 when this processor cannot run it. */
xbool_t XSHA256_SetEngine(xsha256_engine_t eEngine);

#endif /* NUVREK_SHA256_H */
