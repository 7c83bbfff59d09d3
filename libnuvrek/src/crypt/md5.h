/*
 * MD5 of RFC 1321, one-shot only (HMAC-MD5 is built on it). "Encrypt" computes a digest. The whole
 * padded message is assembled in one heap buffer, so memory use grows with the input.
 */
#ifndef NUVREK_MD5_H
#define NUVREK_MD5_H

#include "xstd.h"

#define XMD5_DIGEST_SIZE 16
#define XMD5_BLOCK_SIZE 64

extern const uint32_t g_intRadians[64];
extern const uint32_t g_radians[64];

/* 16 digest bytes into pOutput: 1; the argument-check line and -2 when nSize is below 16, pOutput
 * is null or pInput is null with a non-zero length; the line and -1 when the work buffer cannot
 * be allocated. */
XSTATUS XMD5_Compute(uint8_t *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength);

/* New 33-byte heap text with the 32 hex digits; null on failure. The caller frees it. */
char *XMD5_Sum(const uint8_t *pInput, size_t nLength);

/* New 17-byte heap buffer: the digest and a zero byte; null on failure. The caller frees it. */
uint8_t *XMD5_Encrypt(const uint8_t *pInput, size_t nLength);

#endif /* NUVREK_MD5_H */
