/*
 * The SRP verifier record: what the agent keeps instead of the password, stored as the "auth"
 * member of the configuration file (directly, or in its "srp" object, which wins):
 *
 *     "auth": {"salt": "<64 hex digits>", "verifier": "<upper-case hex of v>", "suite": 1}
 */
#ifndef CORVALINTH_AUTH_H
#define CORVALINTH_AUTH_H

#include "data/json.h"
#include "xstd.h"

#define CORVALINTH_AUTH_SALT_HEX_SIZE 65
#define CORVALINTH_AUTH_VERIFIER_SIZE 1024

typedef struct corvalinth_auth_ {
    char sSaltHex[CORVALINTH_AUTH_SALT_HEX_SIZE];
    char sVerifierHex[CORVALINTH_AUTH_VERIFIER_SIZE];
    uint32_t nSuite; /* 1: scrypt N 16384, r 8, p 1 */
} corvalinth_auth_t;

void Corvalinth_AuthInit(corvalinth_auth_t *pAuth);

/* Reads "auth" from the root of a configuration document: true with nothing loaded when it is
 * absent or not an object. A salt that is not exactly 64 hex digits, or a verifier too long for
 * the record, is refused (false, the record unchanged) rather than cut. */
xbool_t Corvalinth_AuthLoad(corvalinth_auth_t *pAuth, xjson_obj_t *pRoot);

/* Both texts present and the salt valid. */
xbool_t Corvalinth_AuthIsConfigured(const corvalinth_auth_t *pAuth);

/* Exactly 64 hex digits of either case to 32 bytes. */
xbool_t Corvalinth_AuthSaltHexToBytes(const char *pSaltHex, uint8_t *pSalt, size_t nSaltSize);

/* A fresh random salt and the verifier of pPassword; suite 1. On failure both texts are empty. */
xbool_t Corvalinth_AuthGenerateRecord(corvalinth_auth_t *pAuth, const char *pPassword);

#endif /* CORVALINTH_AUTH_H */
