/*
 * Fills a record with a salt and a password verifier, both as hex text, from a configuration
 * document or from a new password. AuthInit comes first, since AuthLoad leaves a text it does not
 * find as it was. AuthIsConfigured then tells whether the pair is complete, and AuthSaltHexToBytes
 * turns the stored salt back into raw bytes.
 */
#include "auth.h"

#include "check.h"
#include "data/str.h"
#include "srp.h"

#include <cctype>
#include <openssl/crypto.h>

static xbool_t Corvalinth_AuthSaltValid(const char *pSaltHex) {
    // The count stops one past the 64 digits, so an overlong text is refused without being read to
    // its end.
    if (pSaltHex == NULL ||
        strnlen(pSaltHex, 2 * CORVALINTH_SRP_SALT_SIZE + 1) != 2 * CORVALINTH_SRP_SALT_SIZE)
        return XFALSE;
    for (size_t i = 0; i < 2 * CORVALINTH_SRP_SALT_SIZE; i++)
        if (!isxdigit((unsigned char)pSaltHex[i])) return XFALSE;
    return XTRUE;
}

void Corvalinth_AuthInit(corvalinth_auth_t *pAuth) {
    if (pAuth == NULL) return;
    memset(pAuth, 0, sizeof(*pAuth));
}

xbool_t Corvalinth_AuthLoad(corvalinth_auth_t *pAuth, xjson_obj_t *pRoot) {
    CORVALINTH_CHECK(pAuth != NULL && pRoot != NULL, XFALSE);

    xjson_obj_t *pObj = XJSON_GetObject(pRoot, "auth");
    if (pObj == NULL || pObj->nType != XJSON_TYPE_OBJECT) return XTRUE;

    xjson_obj_t *pSrp = XJSON_GetObject(pObj, "srp");
    if (pSrp != NULL && pSrp->nType == XJSON_TYPE_OBJECT) pObj = pSrp;

    const char *pSalt = XJSON_GetString(XJSON_GetObject(pObj, "salt"));
    const char *pVerifier = XJSON_GetString(XJSON_GetObject(pObj, "verifier"));

    /* A cut salt or verifier would be another record: never log in against it. */
    if (xstrused(pSalt) && !Corvalinth_AuthSaltValid(pSalt)) return XFALSE;
    // The 1024-byte field holds 1023 digits and the terminator; a text of 1024 is refused.
    if (xstrused(pVerifier) && strnlen(pVerifier, sizeof(pAuth->sVerifierHex)) >= sizeof(pAuth->sVerifierHex))
        return XFALSE;

    // Both texts are checked before either is copied: a bad verifier must not leave a new salt
    // beside an old verifier.
    if (xstrused(pSalt)) xstrncpy(pAuth->sSaltHex, sizeof(pAuth->sSaltHex), pSalt);
    if (xstrused(pVerifier)) xstrncpy(pAuth->sVerifierHex, sizeof(pAuth->sVerifierHex), pVerifier);
    pAuth->nSuite = XJSON_GetU32(XJSON_GetObject(pObj, "suite"));
    return XTRUE;
}

xbool_t Corvalinth_AuthIsConfigured(const corvalinth_auth_t *pAuth) {
    if (pAuth == NULL) return XFALSE;
    // A document with only one of the two texts still loads with success, so the pair is tested
    // here.
    return xstrused(pAuth->sSaltHex) && xstrused(pAuth->sVerifierHex) &&
           Corvalinth_AuthSaltValid(pAuth->sSaltHex);
}

xbool_t Corvalinth_AuthSaltHexToBytes(const char *pSaltHex, uint8_t *pSalt, size_t nSaltSize) {
    CORVALINTH_CHECK(xstrused(pSaltHex), XFALSE);
    CORVALINTH_CHECK(pSalt != NULL && nSaltSize >= CORVALINTH_SRP_SALT_SIZE, XFALSE);
    if (!Corvalinth_AuthSaltValid(pSaltHex)) return XFALSE;
    size_t nLen = 0;
    return Corvalinth_SRP_HexToBytes(pSaltHex, pSalt, CORVALINTH_SRP_SALT_SIZE, &nLen) &&
           nLen == CORVALINTH_SRP_SALT_SIZE;
}

xbool_t Corvalinth_AuthGenerateRecord(corvalinth_auth_t *pAuth, const char *pPassword) {
    CORVALINTH_CHECK(pAuth != NULL, XFALSE);
    CORVALINTH_CHECK(xstrused(pPassword), XFALSE);

    uint8_t salt[CORVALINTH_SRP_SALT_SIZE];
    if (!Corvalinth_SRP_Random(salt, sizeof(salt))) return XFALSE;

    Corvalinth_SRP_BytesToHex(salt, pAuth->sSaltHex, sizeof(pAuth->sSaltHex));
    xbool_t bOK = Corvalinth_SRP_CreateVerifier(pPassword, salt, sizeof(salt), pAuth->sVerifierHex,
                                                sizeof(pAuth->sVerifierHex));
    if (bOK) {
        pAuth->nSuite = CORVALINTH_SRP_SUITE;
    } else {
        // The new salt is already in the record and is useless without its verifier, so everything
        // is cleared, an earlier record included.
        pAuth->sSaltHex[0] = '\0';
        pAuth->sVerifierHex[0] = '\0';
        pAuth->nSuite = 0;
    }

    // Unlike a plain memset just before the return, this is not optimised away.
    OPENSSL_cleanse(salt, sizeof(salt));
    return bOK;
}
