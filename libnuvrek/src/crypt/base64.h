/*
 * RFC 4648 Base64: the standard alphabet with "=" padding (basic authorisation, WebSocket keys) and
 * the URL-safe alphabet without padding (JWT parts, HMAC signatures). The names say Encrypt and
 * Decrypt, but nothing is enciphered: they only encode and decode.
 *
 * Every function takes the input and a pointer to its length. On success it returns a new heap
 * buffer, NUL-terminated, that the caller frees, and stores the output length in *pLength; on
 * failure it returns null and leaves *pLength unchanged.
 */
#ifndef NUVREK_BASE64_H
#define NUVREK_BASE64_H

#include "xstd.h"

extern const char g_base64EncTable[64];
extern const char g_base64UrlEncTable[64];
extern const uint8_t g_base64DecTable[256];

/* Standard alphabet, padded: 4 * ceil(n / 3) characters. */
char *XBase64_Encrypt(const uint8_t *pInput, size_t *pLength);

/* Standard alphabet; padded and unpadded input are accepted. The decoded bytes are followed by one
 * zero byte that the length does not count. Malformed input gives null without a message. */
uint8_t *XBase64_Decrypt(const uint8_t *pInput, size_t *pLength);

/* URL-safe alphabet ("-" and "_"), without padding. */
char *XBase64_UrlEncrypt(const uint8_t *pInput, size_t *pLength);

/* URL-safe alphabet; input in the standard alphabet, or padded, is accepted as well. */
uint8_t *XBase64_UrlDecrypt(const uint8_t *pInput, size_t *pLength);

#endif /* NUVREK_BASE64_H */
