/*
 * JSON Web Tokens in the compact form (RFC 7519 with a JWS signature, RFC 7515) for the one
 * algorithm HS256. A token is three Base64url parts without padding joined by ".": the JSON header,
 * the JSON payload and the HMAC-SHA256 signature over the first two. The record holds the parts in
 * encoded form and, once asked for, their parsed JSON objects; all of it is released by
 * XJWT_Destroy. The client only reads: it splits its access token without a secret and takes the
 * routing key from the payload.
 *
 * Results: 1 success, 0 a negative answer, -1 failure, -2 invalid argument. Failures print the
 * argument-check line naming the routine.
 */
#ifndef NUVREK_JWT_H
#define NUVREK_JWT_H

#include "data/json.h"
#include "xstd.h"

typedef enum {
    XJWT_ALG_INVALID = 0,
    XJWT_ALG_HS256 = 1,
} xjwt_alg_t;

typedef struct XJWT {
    char *pHeader; /* encoded header part (heap) */
    size_t nHeaderLen;
    xjson_obj_t *pHeaderObj; /* the header as JSON, made on demand */
    char *pPayload;          /* encoded payload part (heap) */
    size_t nPayloadLen;
    xjson_obj_t *pPayloadObj; /* the payload as JSON, made on demand */
    char *pSignature;         /* encoded signature last computed (heap) */
    size_t nSignatureLen;
    xjwt_alg_t eAlgorithm; /* set by XJWT_Init or derived from the header on demand */
    xbool_t bVerified;     /* 1 after a successful verification */
} xjwt_t;

/* Sets the algorithm and clears every other field. */
void XJWT_Init(xjwt_t *pJWT, xjwt_alg_t eAlg);
/* Frees both objects and the three texts and clears the record. */
void XJWT_Destroy(xjwt_t *pJWT);

/* Replace the held text of a part: the bytes as the encoded part (bIsEncoded) or Base64url-encoded
 * first. An object already derived from the old text stays held. 1, -2 for null or empty
 * arguments, -1 when the copy or the encoding fails. */
XSTATUS XJWT_AddHeader(xjwt_t *pJWT, const char *pHeader, size_t nHeaderLen, xbool_t bIsEncoded);
XSTATUS XJWT_AddPayload(xjwt_t *pJWT, const char *pPayload, size_t nPayloadLen, xbool_t bIsEncoded);

/* The part: the held encoded text (bDecode 0, still the record's) or a new heap copy of its decoded
 * bytes (bDecode 1, the caller frees it); made first from the part's object, or for the header from
 * the algorithm, when the record holds no text. The length goes to the optional pointer (0 on
 * failure). Null on failure. */
char *XJWT_GetHeader(xjwt_t *pJWT, xbool_t bDecode, size_t *pHeaderLen);
char *XJWT_GetPayload(xjwt_t *pJWT, xbool_t bDecode, size_t *pPayloadLen);

/* The part as JSON (held by the record): the object held, else the text decoded and parsed. */
xjson_obj_t *XJWT_GetHeaderObj(xjwt_t *pJWT);
xjson_obj_t *XJWT_GetPayloadObj(xjwt_t *pJWT);

/* The held algorithm, else the one the header's "alg" names (held from then on). */
xjwt_alg_t XJWT_GetAlgorithm(xjwt_t *pJWT);
/* XJWT_ALG_HS256 for a text whose first five characters are "HS256". */
xjwt_alg_t XJWT_GetAlg(const char *pAlgStr);
/* "HS256" for XJWT_ALG_HS256, null otherwise. */
const char *XJWT_GetAlgStr(xjwt_alg_t eAlg);
/* New default header {"alg": "HS256", "typ": "JWT"} for HS256 (the caller frees it), null otherwise. */
xjson_obj_t *XJWT_CreateHeaderObj(xjwt_alg_t eAlg);

/* New heap text: encoded header "." encoded payload; its length in *pOutLen. */
char *XJWT_CreateJoint(xjwt_t *pJWT, size_t *pOutLen);
/* Computes and holds the signature: 1; -3 when the algorithm is not HS256; -1 on other failures;
 * -2 for a null record. */
XSTATUS XJWT_CreateSignature(xjwt_t *pJWT, const uint8_t *pSecret, size_t nSecretLen);
/* With a secret the signature is computed anew first; then as for the parts (the decoded form is
 * the 32 raw bytes). Without a secret, whatever signature the record holds. */
char *XJWT_GetSignature(xjwt_t *pJWT, const uint8_t *pSecret, size_t nSecretLen, xbool_t bDecode,
                        size_t *pSignatureLen);
/* New heap text "header.payload.signature" and its length; null without a secret or payload. */
char *XJWT_Create(xjwt_t *pJWT, const uint8_t *pSecret, size_t nSecretLen, size_t *pJWTLen);

/* 1 (and bVerified set) when pSignature is exactly the signature computed with the secret, 0 when
 * not, -2 for null or empty arguments, -1 when the signature cannot be computed. The comparison
 * takes the same time wherever the texts differ. */
XSTATUS XJWT_VerifyHS256(xjwt_t *pJWT, const char *pSignature, size_t nSignatureLen, const uint8_t *pSecret,
                         size_t nSecretLen);
/* As XJWT_VerifyHS256, but 0 at once when the record's algorithm is not already HS256. */
XSTATUS XJWT_Verify(xjwt_t *pJWT, const char *pSignature, size_t nSignatureLen, const uint8_t *pSecret,
                    size_t nSecretLen);

/* Splits a token (read up to its NUL; nLength must be above 0) into a record that holds nothing
 * yet, and with a secret verifies it. 1 (parsed; with a secret: valid), 0 (invalid signature), -1
 * (malformed, or not HS256), -2 (null arguments). */
XSTATUS XJWT_Parse(xjwt_t *pJWT, const char *pJWTStr, size_t nLength, const uint8_t *pSecret,
                   size_t nSecretLen);

#endif /* NUVREK_JWT_H */
