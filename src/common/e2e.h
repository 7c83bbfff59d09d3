/*
 * End-to-end keys of one connection: one AES-SIV key pair per direction, derived with HKDF-SHA256
 * from the SRP session key and both nonces, and the two packet counters of the envelope.
 *
 * OKM (128 bytes): 0-63 are the agent-to-client pair (CMAC key, CTR key), 64-127 the
 * client-to-agent pair; each side sends with its own direction's pair and receives with the other.
 * The keys stay here until Clear, which wipes them; each direction's cipher is keyed once, when the
 * keys are assigned, and serves every packet of the connection.
 */
#ifndef CORVALINTH_E2E_H
#define CORVALINTH_E2E_H

#include "data/buf.h"
#include "siv.h"
#include "xstd.h"

#define CORVALINTH_E2E_KEY_SIZE 32
#define CORVALINTH_E2E_OKM_SIZE 128
#define CORVALINTH_E2E_SALT_MAX 64
#define CORVALINTH_E2E_INFO_MAX 256

typedef struct corvalinth_e2e_ {
    uint8_t txCmacKey[CORVALINTH_E2E_KEY_SIZE];
    uint8_t txCtrKey[CORVALINTH_E2E_KEY_SIZE];
    uint8_t rxCmacKey[CORVALINTH_E2E_KEY_SIZE];
    uint8_t rxCtrKey[CORVALINTH_E2E_KEY_SIZE];
    corvalinth_siv_key_t txKey; /* the send pair, keyed */
    corvalinth_siv_key_t rxKey; /* the receive pair, keyed */
    uint32_t nTxPacketId;       /* last counter sent */
    uint32_t nRxPacketId;       /* highest counter accepted */
    xbool_t bInitialized;
} corvalinth_e2e_t;

/* Init zeroes keys, counters and flag of a record that holds nothing; Clear wipes and releases the
 * keys first, and is the one to use on a record that may hold keys. */
void Corvalinth_E2E_Init(corvalinth_e2e_t *pE2E);
void Corvalinth_E2E_Clear(corvalinth_e2e_t *pE2E);
xbool_t Corvalinth_E2E_IsInitialized(const corvalinth_e2e_t *pE2E);

/* Derives the keys from the SRP session key with info "corvalinth:e2e:<device id>"; the counters
 * keep their values. Salt = agent nonce | client nonce (at most 64 bytes together). */
xbool_t Corvalinth_E2E_DeriveFromSRP(corvalinth_e2e_t *pE2E, const uint8_t *pKey, size_t nKeyLen,
                                     const uint8_t *pAgentNonce, const uint8_t *pClientNonce,
                                     size_t nNonceLen, const char *pDeviceId, xbool_t bIsAgent);

/* The same for a shared secret of another origin, with info "corvalinth:e2e:key:<device id>". */
xbool_t Corvalinth_E2E_DeriveFromKey(corvalinth_e2e_t *pE2E, const uint8_t *pKey, size_t nKeyLen,
                                     const uint8_t *pAgentNonce, const uint8_t *pClientNonce,
                                     size_t nNonceLen, const char *pDeviceId, xbool_t bIsAgent);

/* Seals with the send pair: a new heap buffer 32 bytes longer (free it with free), or null. */
uint8_t *Corvalinth_E2E_Encrypt(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength,
                                size_t *pOutLen);

/* Opens with the receive pair: a new heap buffer 32 bytes shorter, or null. */
uint8_t *Corvalinth_E2E_Decrypt(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength,
                                size_t *pOutLen);

/* Seals with the send pair into pOut (nLength + 32 bytes, apart from the plaintext): true, or false
 * after the log line. */
xbool_t Corvalinth_E2E_SealTo(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength, uint8_t *pOut);

/* Opens with the receive pair into pOut, replacing its content; the buffer keeps its storage for
 * the next packet. True, or false after the log line with pOut empty (no plaintext left in it). */
xbool_t Corvalinth_E2E_OpenTo(corvalinth_e2e_t *pE2E, const uint8_t *pData, size_t nLength,
                              xbyte_buffer_t *pOut);

/* Copies the four OKM quarters into the send and receive fields for the given side and keys both
 * directions (replacing earlier keys). */
void Corvalinth_E2E_AssignKeys(corvalinth_e2e_t *pE2E, const uint8_t *pOKM, xbool_t bIsAgent);

#endif /* CORVALINTH_E2E_H */
