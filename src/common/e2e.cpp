/*
 * Turns a shared secret and two nonces into the four keys of a connection, and seals or opens
 * packets with them. Both public derivations run through one static function, which calls HKDF and
 * hands the output to Corvalinth_E2E_AssignKeys; only their info text differs. Encrypt and SealTo
 * work with txKey, Decrypt and OpenTo with rxKey, and all four refuse a record until a derivation
 * has set bInitialized. The packet counters sit in the same record, but the code here only zeroes
 * them, in Init and Clear.
 */
#include "e2e.h"

#include "check.h"
#include "data/str.h"
#include "hkdf.h"
#include "siv.h"
#include "sys/log.h"

#include <openssl/crypto.h>

// The size of one key, 32 bytes times 8; it has to change together with CORVALINTH_E2E_KEY_SIZE.
#define CORVALINTH_E2E_KEY_BITS 256

// The record is written only after HKDF has succeeded, so a failed derivation leaves earlier keys
// and the flag in place. pInfoFmt must hold exactly one %s, which takes the device id.
static xbool_t Corvalinth_E2E_Derive(corvalinth_e2e_t *pE2E, const uint8_t *pKey, size_t nKeyLen,
                                     const uint8_t *pAgentNonce, const uint8_t *pClientNonce,
                                     size_t nNonceLen, const char *pDeviceId, xbool_t bIsAgent,
                                     const char *pInfoFmt) {
    CORVALINTH_CHECK(pE2E != NULL, XFALSE);
    CORVALINTH_CHECK(pKey != NULL && nKeyLen > 0, XFALSE);
    CORVALINTH_CHECK(pAgentNonce != NULL && pClientNonce != NULL, XFALSE);
    CORVALINTH_CHECK(nNonceLen > 0, XFALSE);
    CORVALINTH_CHECK(xstrused(pDeviceId), XFALSE);
    // Both nonces have this one length and share the salt buffer, so each gets at most 64 / 2 = 32
    // bytes. Halving the limit, instead of doubling nNonceLen, keeps the test free of overflow.
    CORVALINTH_CHECK(nNonceLen <= CORVALINTH_E2E_SALT_MAX / 2, XFALSE);

    uint8_t salt[CORVALINTH_E2E_SALT_MAX];
    // The agent's nonce comes first on both sides, whatever bIsAgent says; with "own nonce first"
    // the two ends would compute different keys.
    memcpy(salt, pAgentNonce, nNonceLen);
    memcpy(salt + nNonceLen, pClientNonce, nNonceLen);

    char sInfo[CORVALINTH_E2E_INFO_MAX];
    xstrncpyf(sInfo, sizeof(sInfo), pInfoFmt, pDeviceId);

    uint8_t okm[CORVALINTH_E2E_OKM_SIZE];
    xbool_t bOK = Corvalinth_HKDF_SHA256(salt, nNonceLen * 2, pKey, nKeyLen, sInfo, okm, sizeof(okm));
    if (!bOK) {
        CORVALINTH_FAIL();
    } else {
        Corvalinth_E2E_AssignKeys(pE2E, okm, bIsAgent);
        // AssignKeys does not set the flag, so a fresh record keyed by calling it directly is
        // still refused by the seal and open functions.
        pE2E->bInitialized = XTRUE;
    }

    // Runs on success and failure alike, because okm holds all four keys. A plain memset of a
    // buffer about to leave scope may be dropped by the compiler; OPENSSL_cleanse is not.
    OPENSSL_cleanse(salt, sizeof(salt));
    OPENSSL_cleanse(okm, sizeof(okm));
    return bOK;
}

void Corvalinth_E2E_Init(corvalinth_e2e_t *pE2E) {
    if (pE2E == NULL) return;
    memset(pE2E, 0, sizeof(*pE2E));
}

void Corvalinth_E2E_Clear(corvalinth_e2e_t *pE2E) {
    if (pE2E == NULL) return;
    OPENSSL_cleanse(pE2E->txCmacKey, sizeof(pE2E->txCmacKey));
    OPENSSL_cleanse(pE2E->txCtrKey, sizeof(pE2E->txCtrKey));
    OPENSSL_cleanse(pE2E->rxCmacKey, sizeof(pE2E->rxCmacKey));
    OPENSSL_cleanse(pE2E->rxCtrKey, sizeof(pE2E->rxCtrKey));
    Corvalinth_SIV_KeyClear(&pE2E->txKey);
    Corvalinth_SIV_KeyClear(&pE2E->rxKey);
    // Comes last: KeyClear needs the contents of txKey and rxKey as they were. It also zeroes the
    // counters and the flag, so the record needs a new derivation before further use.
    memset(pE2E, 0, sizeof(*pE2E));
}

xbool_t Corvalinth_E2E_IsInitialized(const corvalinth_e2e_t *pE2E) {
    // A null record counts as not initialized, without an argument-check line.
    return pE2E != NULL && pE2E->bInitialized;
}

xbool_t Corvalinth_E2E_DeriveFromSRP(corvalinth_e2e_t *pE2E, const uint8_t *pKey, size_t nKeyLen,
                                     const uint8_t *pAgentNonce, const uint8_t *pClientNonce,
                                     size_t nNonceLen, const char *pDeviceId, xbool_t bIsAgent) {
    return Corvalinth_E2E_Derive(pE2E, pKey, nKeyLen, pAgentNonce, pClientNonce, nNonceLen, pDeviceId,
                                 bIsAgent, "corvalinth:e2e:%s");
}

// For the device id "cam1" the info is "corvalinth:e2e:key:cam1" here and "corvalinth:e2e:cam1" in
// the SRP variant, so the same secret and nonces give different keys in the two.
xbool_t Corvalinth_E2E_DeriveFromKey(corvalinth_e2e_t *pE2E, const uint8_t *pKey, size_t nKeyLen,
                                     const uint8_t *pAgentNonce, const uint8_t *pClientNonce,
                                     size_t nNonceLen, const char *pDeviceId, xbool_t bIsAgent) {
    return Corvalinth_E2E_Derive(pE2E, pKey, nKeyLen, pAgentNonce, pClientNonce, nNonceLen, pDeviceId,
                                 bIsAgent, "corvalinth:e2e:key:%s");
}

uint8_t *Corvalinth_E2E_Encrypt(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength,
                                size_t *pOutLen) {
    CORVALINTH_CHECK(pE2E != NULL && pE2E->bInitialized, NULL);
    CORVALINTH_CHECK(pData != NULL && nLength > 0, NULL);
    CORVALINTH_CHECK(pOutLen != NULL, NULL);

    uint8_t *pOut = Corvalinth_SIV_Seal(&pE2E->txKey, pData, nLength, pOutLen);
    if (pOut == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "E2E: AES-SIV encryption failed");
    }
    return pOut;
}

uint8_t *Corvalinth_E2E_Decrypt(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength,
                                size_t *pOutLen) {
    CORVALINTH_CHECK(pE2E != NULL, NULL);
    CORVALINTH_CHECK(pData != NULL && pOutLen != NULL && pE2E->bInitialized, NULL);

    // The envelope adds 32 bytes, so a message of exactly 32 would hold an empty plaintext, which
    // the sealing side refuses to make. The shortest one accepted has 33 bytes and yields 1.
    if (nLength <= CORVALINTH_SIV_OVERHEAD) {
        XLog_Display(XLOG_ERROR, XTRUE, "E2E: Message too short for decryption");
        return NULL;
    }

    uint8_t *pOut = Corvalinth_SIV_Open(&pE2E->rxKey, pData, nLength, pOutLen);
    if (pOut == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "E2E: AES-SIV decryption failed");
    }
    return pOut;
}

xbool_t Corvalinth_E2E_SealTo(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength, uint8_t *pOut) {
    CORVALINTH_CHECK(pE2E != NULL && pE2E->bInitialized, XFALSE);
    CORVALINTH_CHECK(pData != NULL && nLength > 0 && pOut != NULL, XFALSE);
    if (Corvalinth_SIV_SealTo(&pE2E->txKey, pData, nLength, pOut) == XSTDOK) return XTRUE;
    XLog_Display(XLOG_ERROR, XTRUE, "E2E: AES-SIV encryption failed");
    return XFALSE;
}

xbool_t Corvalinth_E2E_OpenTo(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength,
                              xbyte_buffer_t *pOut) {
    CORVALINTH_CHECK(pE2E != NULL && pE2E->bInitialized, XFALSE);
    CORVALINTH_CHECK(pData != NULL && pOut != NULL, XFALSE);
    // Emptied before the length test, so a message that is too short also leaves no earlier packet
    // in the buffer.
    XByteBuffer_Reset(pOut);
    if (nLength <= CORVALINTH_SIV_OVERHEAD) {
        XLog_Display(XLOG_ERROR, XTRUE, "E2E: Message too short for decryption");
        return XFALSE;
    }

    size_t nPlain = nLength - CORVALINTH_SIV_OVERHEAD;
    // One byte more than the plaintext, for the terminator: a message of 132 bytes gives nPlain =
    // 100 and reserves 101.
    if (XByteBuffer_Reserve(pOut, nPlain + 1) <= 0 || pOut->pData == NULL || pOut->nStatus < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "E2E: No room for the plaintext");
        return XFALSE;
    }
    if (Corvalinth_SIV_OpenTo(&pE2E->rxKey, pData, nLength, pOut->pData) != XSTDOK) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "E2E: AES-SIV decryption failed");
        return XFALSE;
    }
    // The length is set only once the packet has opened, so a failed one never shows as content.
    // The zero byte after it is not counted in nUsed.
    pOut->nUsed = nPlain;
    pOut->pData[nPlain] = 0;
    return XTRUE;
}

// For the agent, bytes 0-31 become txCmacKey, 32-63 txCtrKey, 64-95 rxCmacKey and 96-127 rxCtrKey;
// for the client the two halves change places. One side's send pair is thus the other's receive
// pair, and a wrong bIsAgent on one side makes every packet fail to open.
void Corvalinth_E2E_AssignKeys(corvalinth_e2e_t *pE2E, const uint8_t *pOKM, xbool_t bIsAgent) {
    if (pE2E == NULL || pOKM == NULL) return;
    const uint8_t *pAgentToClient = pOKM;
    const uint8_t *pClientToAgent = pOKM + 2 * CORVALINTH_E2E_KEY_SIZE;
    const uint8_t *pTx = bIsAgent ? pAgentToClient : pClientToAgent;
    const uint8_t *pRx = bIsAgent ? pClientToAgent : pAgentToClient;

    memcpy(pE2E->txCmacKey, pTx, CORVALINTH_E2E_KEY_SIZE);
    memcpy(pE2E->txCtrKey, pTx + CORVALINTH_E2E_KEY_SIZE, CORVALINTH_E2E_KEY_SIZE);
    memcpy(pE2E->rxCmacKey, pRx, CORVALINTH_E2E_KEY_SIZE);
    memcpy(pE2E->rxCtrKey, pRx + CORVALINTH_E2E_KEY_SIZE, CORVALINTH_E2E_KEY_SIZE);
    /* A failure leaves the direction without a key: its every packet then fails, logged there. */
    Corvalinth_SIV_KeyInit(&pE2E->txKey, pE2E->txCmacKey, pE2E->txCtrKey, CORVALINTH_E2E_KEY_BITS, XTRUE);
    // The last argument is the direction: true for the key that seals, false for the one that
    // opens.
    Corvalinth_SIV_KeyInit(&pE2E->rxKey, pE2E->rxCmacKey, pE2E->rxCtrKey, CORVALINTH_E2E_KEY_BITS, XFALSE);
}
