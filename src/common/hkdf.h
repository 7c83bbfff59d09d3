/*
 * HKDF with HMAC-SHA256 (RFC 5869). The info is a text: its bytes without the terminator, nothing
 * for a null or empty one.
 */
#ifndef CORVALINTH_HKDF_H
#define CORVALINTH_HKDF_H

#include "xstd.h"

#define CORVALINTH_HKDF_HASH_SIZE 32
#define CORVALINTH_HKDF_MAX_OUTPUT (255 * CORVALINTH_HKDF_HASH_SIZE)

/* PRK (32 bytes) = HMAC-SHA256(salt, IKM); a null or empty salt counts as 32 zero bytes. */
xbool_t Corvalinth_HKDF_Extract(const uint8_t *pSalt, size_t nSaltLen, const uint8_t *pIKM, size_t nIKMLen,
                                uint8_t *pPRK);

/* nLength bytes of output keying material; false without a message above 8160 bytes. */
xbool_t Corvalinth_HKDF_Expand(const uint8_t *pPRK, size_t nPRKLen, const char *pInfo, uint8_t *pOutput,
                               size_t nLength);

/* Extract, then Expand; the PRK is wiped. */
xbool_t Corvalinth_HKDF_SHA256(const uint8_t *pSalt, size_t nSaltLen, const uint8_t *pIKM, size_t nIKMLen,
                               const char *pInfo, uint8_t *pOutput, size_t nLength);

#endif /* CORVALINTH_HKDF_H */
