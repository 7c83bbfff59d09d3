/*
 * Builds, signs, splits and verifies tokens around one record in which the encoded texts lead:
 * they are what gets signed, compared and joined. A missing text is made on demand from its JSON
 * object, and a missing object from its text. Signing fills in both texts, joins them and stores
 * the HMAC, and both token creation and verification go through that step. Parsing clears the
 * record, stores the received parts, reads the algorithm from the header and, given a secret,
 * verifies. A text once made is kept, so changes to an object must come before the first use of
 * its text.
 */
#include "data/jwt.h"

#include "crypt/base64.h"
#include "crypt/hmac.h"
#include "crypt/sha256.h"
#include "data/array.h"
#include "data/str_tools.h"

// The added terminator is not part of the length, but XJWT_Create relies on it when it prints the
// parts with %s.
static char *XJWT_CopyText(const char *pText, size_t nLength) {
    char *pCopy = (char *)malloc(nLength + 1);
    if (pCopy == NULL) return NULL;
    memcpy(pCopy, pText, nLength);
    pCopy[nLength] = '\0';
    return pCopy;
}

/* Replaces one held part text with the given bytes, copied or Base64url-encoded. */
static XSTATUS XJWT_SetPart(char **ppText, size_t *pLength, const char *pData, size_t nLength,
                            xbool_t bIsEncoded) {
    char *pNew;
    // The encoder takes the input length through this variable and leaves the length of the
    // encoded text in it.
    size_t nNewLen = nLength;
    if (bIsEncoded)
        pNew = XJWT_CopyText(pData, nLength);
    else
        pNew = XBase64_UrlEncrypt((const uint8_t *)pData, &nNewLen);
    XASSERT(pNew != NULL, XSTDERR);

    // The old text goes only after the new one exists. A failure therefore keeps the part as it
    // was, and pData may even point into the text being replaced.
    free(*ppText);
    *ppText = pNew;
    *pLength = nNewLen;
    return XSTDOK;
}

/* Base64url of the object's compact JSON text: the text of a part held only as an object. */
static char *XJWT_EncodeObject(xjson_obj_t *pObj, size_t *pLength) {
    // The JSON text is released with free, so the object must have been made without a pool, as
    // the ones created here are. A tab size of 0 keeps spaces and line feeds out of the token.
    size_t nJsonLen = 0;
    char *pJson = XJSON_DumpObj(pObj, 0, &nJsonLen);
    if (pJson == NULL || nJsonLen == 0) {
        XSTD_ASSERT_LINE();
        free(pJson);
        return NULL;
    }

    char *pEncoded = XBase64_UrlEncrypt((const uint8_t *)pJson, &nJsonLen);
    free(pJson);
    XASSERT(pEncoded != NULL, NULL);
    *pLength = nJsonLen;
    return pEncoded;
}

/* Decodes and parses a part text; the root becomes the caller's. */
static xjson_obj_t *XJWT_ParsePart(const char *pText, size_t nLength) {
    XASSERT(pText != NULL && nLength > 0, NULL);
    size_t nDecodedLen = nLength;
    uint8_t *pDecoded = XBase64_UrlDecrypt((const uint8_t *)pText, &nDecodedLen);
    XASSERT(pDecoded != NULL, NULL);

    xjson_t json;
    XJSON_Init(&json);
    // A part that decodes to nothing is not handed to the parser and ends as a failure.
    int nParsed = nDecodedLen > 0 ? XJSON_Parse(&json, NULL, (const char *)pDecoded, nDecodedLen) : 0;
    // The decoded bytes go away while the tree lives on, which relies on the parser keeping no
    // pointers into them.
    free(pDecoded);

    xjson_obj_t *pRoot = NULL;
    if (nParsed == 1) {
        pRoot = json.pRootObj;
        // Taking the root out first keeps XJSON_Destroy from freeing the tree that is about to be
        // returned.
        json.pRootObj = NULL;
    }
    XJSON_Destroy(&json);
    XASSERT(pRoot != NULL, NULL);
    return pRoot;
}

/* Makes sure the record holds the encoded header text. */
static XSTATUS XJWT_EnsureHeader(xjwt_t *pJWT) {
    if (pJWT->pHeader != NULL) return XSTDOK;

    // A default header can be made only for a known algorithm; with XJWT_ALG_INVALID this fails.
    // The new object stays in the record, so it is released by XJWT_Destroy.
    if (pJWT->pHeaderObj == NULL) {
        pJWT->pHeaderObj = XJWT_CreateHeaderObj(pJWT->eAlgorithm);
        XASSERT(pJWT->pHeaderObj != NULL, XSTDERR);
    }

    pJWT->pHeader = XJWT_EncodeObject(pJWT->pHeaderObj, &pJWT->nHeaderLen);
    XASSERT(pJWT->pHeader != NULL, XSTDERR);
    return XSTDOK;
}

// There is no default payload: either the text or the object must have been given before.
static XSTATUS XJWT_EnsurePayload(xjwt_t *pJWT) {
    if (pJWT->pPayload != NULL) return XSTDOK;
    XASSERT(pJWT->pPayloadObj != NULL, XSTDERR);
    pJWT->pPayload = XJWT_EncodeObject(pJWT->pPayloadObj, &pJWT->nPayloadLen);
    XASSERT(pJWT->pPayload != NULL, XSTDERR);
    return XSTDOK;
}

static char *XJWT_GetPart(const char *pText, size_t nLength, xbool_t bDecode, size_t *pOutLen) {
    // The undecoded result is the record's own pointer. It becomes invalid when that part is
    // replaced or the record destroyed, and the caller must not free it.
    if (!bDecode) {
        if (pOutLen != NULL) *pOutLen = nLength;
        return (char *)pText;
    }

    size_t nDecodedLen = nLength;
    char *pDecoded = (char *)XBase64_UrlDecrypt((const uint8_t *)pText, &nDecodedLen);
    XASSERT(pDecoded != NULL, NULL);
    if (pOutLen != NULL) *pOutLen = nDecodedLen;
    return pDecoded;
}

/* Equal lengths are compared in full, whatever the first difference, so the time taken does not
 * tell how much of a forged signature was right. */
static xbool_t XJWT_SameText(const char *pA, size_t nALen, const char *pB, size_t nBLen) {
    // Returning early on the length reveals nothing useful, since an HS256 signature always
    // encodes to 43 characters.
    if (nALen != nBLen) return XFALSE;
    uint8_t nDiff = 0;
    // Differences are collected with OR, so a bit once set stays set: 0x41 against 0x43 leaves
    // 0x02, and no later match can clear it.
    for (size_t i = 0; i < nALen; i++) nDiff |= (uint8_t)(pA[i] ^ pB[i]);
    return nDiff == 0;
}

// Overwrites the fields without freeing them, so a record already in use has to go through
// XJWT_Destroy first.
void XJWT_Init(xjwt_t *pJWT, xjwt_alg_t eAlg) {
    XASSERT_VOID(pJWT != NULL);
    memset(pJWT, 0, sizeof(*pJWT));
    pJWT->eAlgorithm = eAlg;
}

void XJWT_Destroy(xjwt_t *pJWT) {
    if (pJWT == NULL) return;
    XJSON_FreeObject(pJWT->pHeaderObj);
    XJSON_FreeObject(pJWT->pPayloadObj);
    free(pJWT->pHeader);
    free(pJWT->pPayload);
    free(pJWT->pSignature);
    memset(pJWT, 0, sizeof(*pJWT));
    pJWT->eAlgorithm = XJWT_ALG_INVALID;
}

// Only the text changes. An algorithm already held is not read again from the new header, and a
// signature computed earlier stays until the next signing.
XSTATUS XJWT_AddHeader(xjwt_t *pJWT, const char *pHeader, size_t nHeaderLen, xbool_t bIsEncoded) {
    XASSERT(pJWT != NULL && pHeader != NULL && nHeaderLen > 0, XSTDINV);
    return XJWT_SetPart(&pJWT->pHeader, &pJWT->nHeaderLen, pHeader, nHeaderLen, bIsEncoded);
}

XSTATUS XJWT_AddPayload(xjwt_t *pJWT, const char *pPayload, size_t nPayloadLen, xbool_t bIsEncoded) {
    XASSERT(pJWT != NULL && pPayload != NULL && nPayloadLen > 0, XSTDINV);
    return XJWT_SetPart(&pJWT->pPayload, &pJWT->nPayloadLen, pPayload, nPayloadLen, bIsEncoded);
}

char *XJWT_GetHeader(xjwt_t *pJWT, xbool_t bDecode, size_t *pHeaderLen) {
    if (pHeaderLen != NULL) *pHeaderLen = 0;
    XASSERT(pJWT != NULL, NULL);
    XASSERT(XJWT_EnsureHeader(pJWT) == XSTDOK, NULL);
    return XJWT_GetPart(pJWT->pHeader, pJWT->nHeaderLen, bDecode, pHeaderLen);
}

char *XJWT_GetPayload(xjwt_t *pJWT, xbool_t bDecode, size_t *pPayloadLen) {
    if (pPayloadLen != NULL) *pPayloadLen = 0;
    XASSERT(pJWT != NULL, NULL);
    XASSERT(XJWT_EnsurePayload(pJWT) == XSTDOK, NULL);
    return XJWT_GetPart(pJWT->pPayload, pJWT->nPayloadLen, bDecode, pPayloadLen);
}

xjson_obj_t *XJWT_GetHeaderObj(xjwt_t *pJWT) {
    XASSERT(pJWT != NULL, NULL);
    if (pJWT->pHeaderObj != NULL) return pJWT->pHeaderObj;
    XASSERT(XJWT_EnsureHeader(pJWT) == XSTDOK, NULL);
    /* Making the header text from the algorithm also made its object. */
    if (pJWT->pHeaderObj == NULL) pJWT->pHeaderObj = XJWT_ParsePart(pJWT->pHeader, pJWT->nHeaderLen);
    XASSERT(pJWT->pHeaderObj != NULL, NULL);
    return pJWT->pHeaderObj;
}

// Unlike the header there is nothing to generate here: without an object, the text is the only
// source, so a missing text is a failure.
xjson_obj_t *XJWT_GetPayloadObj(xjwt_t *pJWT) {
    XASSERT(pJWT != NULL, NULL);
    if (pJWT->pPayloadObj != NULL) return pJWT->pPayloadObj;
    XASSERT(pJWT->pPayload != NULL, NULL);
    pJWT->pPayloadObj = XJWT_ParsePart(pJWT->pPayload, pJWT->nPayloadLen);
    XASSERT(pJWT->pPayloadObj != NULL, NULL);
    return pJWT->pPayloadObj;
}

// An algorithm set through XJWT_Init takes precedence, and the header is then not consulted.
xjwt_alg_t XJWT_GetAlgorithm(xjwt_t *pJWT) {
    if (pJWT == NULL) return XJWT_ALG_INVALID;
    if (pJWT->eAlgorithm != XJWT_ALG_INVALID) return pJWT->eAlgorithm;

    /* Without an algorithm there is no default header: only a header that was given can say it. */
    if (pJWT->pHeader == NULL && pJWT->pHeaderObj == NULL) return XJWT_ALG_INVALID;
    xjson_obj_t *pHeader = XJWT_GetHeaderObj(pJWT);
    if (pHeader == NULL) return XJWT_ALG_INVALID;

    xjson_obj_t *pAlg = XJSON_GetObject(pHeader, "alg");
    if (pAlg == NULL || pAlg->nType != XJSON_TYPE_STRING) return XJWT_ALG_INVALID;

    // An unsupported name gives XJWT_ALG_INVALID, which is the same as nothing held, so the next
    // call looks at the header again.
    pJWT->eAlgorithm = XJWT_GetAlg(XJSON_GetString(pAlg));
    return pJWT->eAlgorithm;
}

xjwt_alg_t XJWT_GetAlg(const char *pAlgStr) {
    XASSERT(pAlgStr != NULL, XJWT_ALG_INVALID);
    // xstrncmp is true on a match, the opposite of the C library's strncmp.
    return xstrncmp(pAlgStr, "HS256", 5) ? XJWT_ALG_HS256 : XJWT_ALG_INVALID;
}

const char *XJWT_GetAlgStr(xjwt_alg_t eAlg) {
    return eAlg == XJWT_ALG_HS256 ? "HS256" : NULL;
}

xjson_obj_t *XJWT_CreateHeaderObj(xjwt_alg_t eAlg) {
    XASSERT(eAlg == XJWT_ALG_HS256, NULL);
    xjson_obj_t *pHeader = XJSON_NewObject(NULL, NULL, 0);
    XASSERT(pHeader != NULL, NULL);

    // If either member cannot be added, the half-built object is freed, so callers get a complete
    // header or null.
    if (XJSON_AddString(pHeader, "alg", XJWT_GetAlgStr(eAlg)) != XJSON_ERR_NONE ||
        XJSON_AddString(pHeader, "typ", "JWT") != XJSON_ERR_NONE) {
        XSTD_ASSERT_LINE();
        XJSON_FreeObject(pHeader);
        return NULL;
    }
    return pHeader;
}

// Joins the encoded texts exactly as held and does not rebuild them from the JSON. A received
// token can thus be checked whatever member order or spacing its sender used.
char *XJWT_CreateJoint(xjwt_t *pJWT, size_t *pOutLen) {
    XASSERT(pJWT != NULL && pOutLen != NULL, NULL);
    XASSERT(XJWT_EnsureHeader(pJWT) == XSTDOK, NULL);
    XASSERT(XJWT_EnsurePayload(pJWT) == XSTDOK, NULL);

    size_t nLength = pJWT->nHeaderLen + 1 + pJWT->nPayloadLen;
    char *pJoint = (char *)malloc(nLength + 1);
    XASSERT(pJoint != NULL, NULL);

    memcpy(pJoint, pJWT->pHeader, pJWT->nHeaderLen);
    pJoint[pJWT->nHeaderLen] = '.';
    memcpy(pJoint + pJWT->nHeaderLen + 1, pJWT->pPayload, pJWT->nPayloadLen);
    pJoint[nLength] = '\0';
    *pOutLen = nLength;
    return pJoint;
}

XSTATUS XJWT_CreateSignature(xjwt_t *pJWT, const uint8_t *pSecret, size_t nSecretLen) {
    XASSERT(pJWT != NULL, XSTDINV);
    // The old signature is dropped before anything can fail, so after an error the record holds
    // none instead of one for other content.
    free(pJWT->pSignature);
    pJWT->pSignature = NULL;
    pJWT->nSignatureLen = 0;

    size_t nJointLen = 0;
    char *pJoint = XJWT_CreateJoint(pJWT, &nJointLen);
    XASSERT(pJoint != NULL, XSTDERR);

    // Asked after the joint is made, when a header is certain to exist; if no algorithm was set,
    // its "alg" member decides.
    xjwt_alg_t eAlg = XJWT_GetAlgorithm(pJWT);
    if (eAlg == XJWT_ALG_INVALID) {
        XSTD_ASSERT_LINE();
        free(pJoint);
        return XSTDERR;
    }
    if (eAlg != XJWT_ALG_HS256) {
        XSTD_ASSERT_LINE();
        free(pJoint);
        return -3;
    }

    size_t nSigLen = 0;
    char *pSig = XHMAC_SHA256_B64((const uint8_t *)pJoint, nJointLen, pSecret, nSecretLen, &nSigLen);
    free(pJoint);
    XASSERT(pSig != NULL, XSTDERR);

    pJWT->pSignature = pSig;
    pJWT->nSignatureLen = nSigLen;
    return XSTDOK;
}

char *XJWT_GetSignature(xjwt_t *pJWT, const uint8_t *pSecret, size_t nSecretLen, xbool_t bDecode,
                        size_t *pSignatureLen) {
    if (pSignatureLen != NULL) *pSignatureLen = 0;
    XASSERT(pJWT != NULL, NULL);
    if (pSecret != NULL && nSecretLen > 0)
        XASSERT(XJWT_CreateSignature(pJWT, pSecret, nSecretLen) == XSTDOK, NULL);
    // A record that has not been signed is an ordinary case, so this returns null without printing
    // the check line.
    if (pJWT->pSignature == NULL) return NULL;
    return XJWT_GetPart(pJWT->pSignature, pJWT->nSignatureLen, bDecode, pSignatureLen);
}

char *XJWT_Create(xjwt_t *pJWT, const uint8_t *pSecret, size_t nSecretLen, size_t *pJWTLen) {
    XASSERT(pJWT != NULL && pJWTLen != NULL, NULL);
    XASSERT(pSecret != NULL && nSecretLen > 0, NULL);
    XASSERT(XJWT_CreateSignature(pJWT, pSecret, nSecretLen) == XSTDOK, NULL);

    // The 2 stands for the two dots. Parts of 36, 40 and 43 characters give 121, and 122 bytes are
    // allocated with the terminator.
    size_t nLength = pJWT->nHeaderLen + pJWT->nPayloadLen + pJWT->nSignatureLen + 2;
    char *pToken = (char *)malloc(nLength + 1);
    XASSERT(pToken != NULL, NULL);

    int nWritten = snprintf(pToken, nLength + 1, "%s.%s.%s", pJWT->pHeader, pJWT->pPayload, pJWT->pSignature);
    // %s stops at a NUL, so a part given as encoded but containing one comes out shorter than its
    // recorded length and is rejected here.
    if (nWritten < 0 || (size_t)nWritten != nLength) {
        XSTD_ASSERT_LINE();
        free(pToken);
        return NULL;
    }

    *pJWTLen = nLength;
    return pToken;
}

XSTATUS XJWT_VerifyHS256(xjwt_t *pJWT, const char *pSignature, size_t nSignatureLen, const uint8_t *pSecret,
                         size_t nSecretLen) {
    XASSERT(pJWT != NULL, XSTDINV);
    // Cleared before the other checks, so no failure below can leave a mark from an earlier
    // success.
    pJWT->bVerified = XFALSE;
    XASSERT(pSignature != NULL && nSignatureLen > 0 && pSecret != NULL && nSecretLen > 0, XSTDINV);
    // Computes the expected signature into the record, freeing the one held. pSignature must
    // therefore not point to the record's own signature. Afterwards the record holds the computed
    // text, not the one passed in.
    XASSERT(XJWT_CreateSignature(pJWT, pSecret, nSecretLen) == XSTDOK, XSTDERR);

    if (!XJWT_SameText(pJWT->pSignature, pJWT->nSignatureLen, pSignature, nSignatureLen)) return XSTDNON;
    pJWT->bVerified = XTRUE;
    return XSTDOK;
}

XSTATUS XJWT_Verify(xjwt_t *pJWT, const char *pSignature, size_t nSignatureLen, const uint8_t *pSecret,
                    size_t nSecretLen) {
    XASSERT(pJWT != NULL, XSTDINV);
    // Looks at the field directly and does not derive it, so a record filled only with
    // XJWT_AddHeader gives 0 until XJWT_GetAlgorithm has been called.
    if (pJWT->eAlgorithm != XJWT_ALG_HS256) return XSTDNON;
    return XJWT_VerifyHS256(pJWT, pSignature, nSignatureLen, pSecret, nSecretLen);
}

XSTATUS XJWT_Parse(xjwt_t *pJWT, const char *pJWTStr, size_t nLength, const uint8_t *pSecret,
                   size_t nSecretLen) {
    XASSERT(pJWT != NULL, XSTDINV);
    memset(pJWT, 0, sizeof(*pJWT));
    XASSERT(pJWTStr != NULL && nLength > 0, XSTDINV);

    xarray_t *pParts = xstrsplit(pJWTStr, ".");
    XASSERT(pParts != NULL, XSTDERR);

    // Failure is assumed until a branch below proves otherwise. The record may already hold parts
    // by then, so it needs XJWT_Destroy after a failed call too.
    XSTATUS nStatus = XSTDERR;
    if (pParts->nUsed < 3) {
        XSTD_ASSERT_LINE();
    } else {
        const char *pHeader = (const char *)XArray_GetData(pParts, 0);
        const char *pPayload = (const char *)XArray_GetData(pParts, 1);
        const char *pSignature = (const char *)XArray_GetData(pParts, 2);

        // The parts are copied into the record, so they outlive the array. An empty header or
        // payload is refused by these calls.
        if (XJWT_AddHeader(pJWT, pHeader, strlen(pHeader), XTRUE) != XSTDOK ||
            XJWT_AddPayload(pJWT, pPayload, strlen(pPayload), XTRUE) != XSTDOK) {
            XSTD_ASSERT_LINE();
        } else if (XJWT_GetAlgorithm(pJWT) != XJWT_ALG_HS256) {
            XSTD_ASSERT_LINE();
        } else if (pSecret == NULL || nSecretLen == 0) {
            // Without a secret the token is only split: bVerified stays 0 and the received
            // signature is neither checked nor kept.
            nStatus = XSTDOK;
        } else {
            nStatus = XJWT_VerifyHS256(pJWT, pSignature, strlen(pSignature), pSecret, nSecretLen);
        }
    }

    // pSignature points into this array, so it may be destroyed only after the verification.
    XArray_Destroy(pParts);
    return nStatus;
}
