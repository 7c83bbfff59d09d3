/*
 * HMAC of RFC 2104 over the library's own digests: HMAC-SHA256 as raw bytes, hex or Base64url
 * text (the JWT signature), and HMAC-MD5 as hex text. Both use 64-byte blocks; keys longer than a
 * block are hashed first. Heap results belong to the caller.
 */
#ifndef NUVREK_HMAC_H
#define NUVREK_HMAC_H

#include "xstd.h"

#define XHMAC_BLOCK_SIZE 64

/* The 32 raw bytes into pOutput: 1; the argument-check line and -2 when nSize is below 32, a length
 * is 0 or a pointer is null. */
XSTATUS XHMAC_SHA256(uint8_t *pOutput, size_t nSize, const uint8_t *pData, size_t nLength,
                     const uint8_t *pKey, size_t nKeyLen);

/* 64 lower-case hex digits and a NUL: 1; -1 when pOutput is null, nSize is 64 or less or the HMAC
 * is refused. */
XSTATUS XHMAC_SHA256_HEX(char *pOutput, size_t nSize, const uint8_t *pData, size_t nLength,
                         const uint8_t *pKey, size_t nKeyLen);

/* New heap text: the 32 bytes in Base64url without padding (43 characters), its length in *pOutLen. */
char *XHMAC_SHA256_B64(const uint8_t *pData, size_t nLength, const uint8_t *pKey, size_t nKeyLen,
                       size_t *pOutLen);

/* New 65-byte heap text with the hex HMAC-SHA256; null on failure. */
char *XHMAC_SHA256_NEW(const uint8_t *pData, size_t nLength, const uint8_t *pKey, size_t nKeyLen);

/* 32 hex digits of HMAC-MD5 and a NUL: 1; the argument-check line and -2 when nSize is 32 or less,
 * a length is 0 or a pointer is null; the line and -1 when a work buffer cannot be allocated. */
XSTATUS XHMAC_MD5(char *pOutput, size_t nSize, const uint8_t *pData, size_t nLength, const uint8_t *pKey,
                  size_t nKeyLen);

/* New 33-byte heap text with the hex HMAC-MD5; null on failure. */
char *XHMAC_MD5_NEW(const uint8_t *pData, size_t nLength, const uint8_t *pKey, size_t nKeyLen);

#endif /* NUVREK_HMAC_H */
