/*
 * Seals and opens messages with AES in SIV mode, laid out as nonce, tag, ciphertext. OpenSSL does
 * the work when it offers the cipher, and the XAES code does it otherwise; both take the same pair
 * of keys, one for the MAC and one for CTR. A caller with many messages uses a key object:
 * KeyZero, KeyInit for one direction, SealTo or OpenTo per message, then KeyClear. Encrypt and
 * Decrypt are the one-shot forms and set the keys up on each call. A key object has a single work
 * context that each OpenSSL operation overwrites, so two threads must not use one at the same
 * time.
 */
#include "siv.h"

#include "check.h"
#include "crypt/aes.h"
#include "sys/log.h"

#include <climits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

// -1 until Corvalinth_SIV_OpenSSLReady has asked OpenSSL, then 0 or 1 as the kept answer.
int g_nSivReady = -1;

// The size is in bits and counts one of the two keys: 256 means 32 bytes for the MAC and 32 for
// CTR.
static xbool_t Corvalinth_SIV_SizeOK(size_t nKeySize) {
    return nKeySize == 128 || nKeySize == 192 || nKeySize == 256;
}

/* Key schedules and the joined key are as secret as the key itself. */
static void Corvalinth_SIV_NuvrekWipe(xaes_key_t *pKey, xaes_t *pAES) {
    OPENSSL_cleanse(pKey, sizeof(*pKey));
    OPENSSL_cleanse(pAES, sizeof(*pAES));
}

/* A sealed message's buffer with its fresh random nonce in place, or null. */
static uint8_t *Corvalinth_SIV_NewSealed(size_t nLength) {
    // The sum must not wrap, so the caller checks nLength against SIZE_MAX first. The caller also
    // owns and frees the result.
    uint8_t *pOutput = (uint8_t *)malloc(nLength + CORVALINTH_SIV_OVERHEAD);
    CORVALINTH_CHECK(pOutput != NULL, NULL);
    if (RAND_bytes(pOutput, CORVALINTH_SIV_NONCE_SIZE) != 1) {
        CORVALINTH_FAIL();
        free(pOutput);
        return NULL;
    }
    return pOutput;
}

/* OpenSSL's keyed state for one direction: 1, or -1 with nothing held. */
static XSTATUS Corvalinth_SIV_KeyOpenSSL(corvalinth_siv_key_t *pKey, const uint8_t *pMacKey,
                                         const uint8_t *pCtrKey, size_t nKeySize, xbool_t bEncrypt) {
    CORVALINTH_CHECK(Corvalinth_SIV_SizeOK(nKeySize), XSTDERR);
    // Holds both keys in the clear on the stack, so it is wiped on the failure path here and again
    // as soon as the contexts have been keyed.
    uint8_t joined[CORVALINTH_SIV_JOINED_MAX];
    if (Corvalinth_SIV_JoinKey(pMacKey, pCtrKey, nKeySize, joined, NULL) != XSTDOK) {
        OPENSSL_cleanse(joined, sizeof(joined));
        return XSTDERR;
    }
    EVP_CIPHER *pCipher = EVP_CIPHER_fetch(NULL, Corvalinth_SIV_CipherName(nKeySize), NULL);
    // Each allocation depends on the one before. If any of them fails, pWork is null and nInit is
    // 0, so a single branch below cleans up; the OpenSSL free functions accept null.
    EVP_CIPHER_CTX *pKeyed = pCipher != NULL ? EVP_CIPHER_CTX_new() : NULL;
    EVP_CIPHER_CTX *pWork = pKeyed != NULL ? EVP_CIPHER_CTX_new() : NULL;
    int nInit = pWork == NULL ? 0
                : bEncrypt    ? EVP_EncryptInit_ex2(pKeyed, pCipher, joined, NULL, NULL)
                              : EVP_DecryptInit_ex2(pKeyed, pCipher, joined, NULL, NULL);
    /* The contexts hold their own reference to the cipher. */
    EVP_CIPHER_free(pCipher);
    OPENSSL_cleanse(joined, sizeof(joined));
    if (nInit != 1) {
        EVP_CIPHER_CTX_free(pWork);
        EVP_CIPHER_CTX_free(pKeyed);
        return XSTDERR;
    }
    // Stored only after success, so a failed call leaves pKey as it was. pKeyed is never fed any
    // data: it stays a template with the key set up, and pWork receives a copy of it for each
    // message.
    pKey->pKeyed = pKeyed;
    pKey->pWork = pWork;
    pKey->bEncrypt = bEncrypt;
    return XSTDOK;
}

/* The tag and the ciphertext to pOutput (offset 16 of a sealed buffer), from a copy of the keyed
 * state. */
static XSTATUS Corvalinth_SIV_SealWith(corvalinth_siv_key_t *pKey, const uint8_t *pNonce,
                                       const uint8_t *pPlain, size_t nLength, uint8_t *pOutput) {
    // The EVP calls take their lengths as int, so a longer message would be cut by the cast below.
    CORVALINTH_CHECK(nLength <= INT_MAX, XSTDERR);
    EVP_CIPHER_CTX *pCtx = (EVP_CIPHER_CTX *)pKey->pWork;
    uint8_t *pCipherText = pOutput + CORVALINTH_SIV_TAG_SIZE;
    int nUpdate = 0, nFinal = 0, nIgnored = 0;
    // The order matters. The copy drops whatever the last message left in pCtx, the nonce goes in
    // as associated data (null output) before the plaintext, and the tag can be read only after
    // the final call. SIV does not pad, so 100 bytes of plaintext must give exactly 100 of
    // ciphertext.
    if (EVP_CIPHER_CTX_copy(pCtx, (EVP_CIPHER_CTX *)pKey->pKeyed) == 1 &&
        EVP_EncryptUpdate(pCtx, NULL, &nIgnored, pNonce, CORVALINTH_SIV_NONCE_SIZE) == 1 &&
        EVP_EncryptUpdate(pCtx, pCipherText, &nUpdate, pPlain, (int)nLength) == 1 &&
        EVP_EncryptFinal_ex(pCtx, pCipherText + nUpdate, &nFinal) == 1 &&
        (size_t)nUpdate + nFinal == nLength &&
        EVP_CIPHER_CTX_ctrl(pCtx, EVP_CTRL_AEAD_GET_TAG, CORVALINTH_SIV_TAG_SIZE, pOutput) == 1)
        return XSTDOK;
    return XSTDERR;
}

/* The plaintext of a whole sealed message into pOutput (nLength - 32 bytes); 1, or -1 with pOutput
 * wiped: nothing of a forgery leaves. */
static XSTATUS Corvalinth_SIV_OpenWith(corvalinth_siv_key_t *pKey, const uint8_t *pSealed, size_t nLength,
                                       uint8_t *pOutput) {
    // Wraps if nLength is below the overhead, so callers check that it is larger first.
    size_t nPlainLen = nLength - CORVALINTH_SIV_OVERHEAD;
    CORVALINTH_CHECK(nPlainLen <= INT_MAX, XSTDERR);
    EVP_CIPHER_CTX *pCtx = (EVP_CIPHER_CTX *)pKey->pWork;
    int nUpdate = 0, nFinal = 0, nIgnored = 0;
    // The expected tag has to be set before any ciphertext is processed. In a message of 132 bytes
    // the nonce is at 0 to 15, the tag at 16 to 31 and the ciphertext from 32, which leaves 100
    // bytes of plaintext.
    xbool_t bOK =
        EVP_CIPHER_CTX_copy(pCtx, (EVP_CIPHER_CTX *)pKey->pKeyed) == 1 &&
        EVP_CIPHER_CTX_ctrl(pCtx, EVP_CTRL_AEAD_SET_TAG, CORVALINTH_SIV_TAG_SIZE,
                            (void *)(pSealed + CORVALINTH_SIV_NONCE_SIZE)) == 1 &&
        EVP_DecryptUpdate(pCtx, NULL, &nIgnored, pSealed, CORVALINTH_SIV_NONCE_SIZE) == 1 &&
        EVP_DecryptUpdate(pCtx, pOutput, &nUpdate, pSealed + CORVALINTH_SIV_OVERHEAD, (int)nPlainLen) == 1 &&
        EVP_DecryptFinal_ex(pCtx, pOutput + nUpdate, &nFinal) == 1 && (size_t)nUpdate + nFinal == nPlainLen;
    /* OpenSSL writes the plaintext before it checks the tag: none of it may leave here. */
    if (!bOK) OPENSSL_cleanse(pOutput, nPlainLen);
    return bOK ? XSTDOK : XSTDERR;
}

// Needed before the first KeyInit on fresh memory: KeyInit starts with KeyClear, which would
// otherwise free whatever the uninitialized context pointers hold. On a key in use it would lose
// the contexts without freeing them.
void Corvalinth_SIV_KeyZero(corvalinth_siv_key_t *pKey) {
    if (pKey != NULL) memset(pKey, 0, sizeof(*pKey));
}

// Replaces any earlier key. pMacKey and pCtrKey must not point into pKey, because its contents are
// wiped before they are read. After a failure past the null check, nKeySize is 0 and SealTo and
// OpenTo refuse the key.
XSTATUS Corvalinth_SIV_KeyInit(corvalinth_siv_key_t *pKey, const uint8_t *pMacKey, const uint8_t *pCtrKey,
                               size_t nKeySize, xbool_t bEncrypt) {
    CORVALINTH_CHECK(pKey != NULL && pMacKey != NULL && pCtrKey != NULL, XSTDERR);
    Corvalinth_SIV_KeyClear(pKey);
    CORVALINTH_CHECK(Corvalinth_SIV_SizeOK(nKeySize), XSTDERR);
    // A failure while OpenSSL is ready is reported and does not switch to the XAES code; that is
    // chosen only when OpenSSL lacks the cipher.
    if (Corvalinth_SIV_OpenSSLReady() &&
        Corvalinth_SIV_KeyOpenSSL(pKey, pMacKey, pCtrKey, nKeySize, bEncrypt) != XSTDOK) {
        CORVALINTH_FAIL();
        return XSTDERR;
    }
    memcpy(pKey->macKey, pMacKey, nKeySize / 8);
    memcpy(pKey->ctrKey, pCtrKey, nKeySize / 8);
    // A nonzero size is what marks the key as usable, so it is set once nothing can fail any more.
    pKey->nKeySize = nKeySize;
    pKey->bEncrypt = bEncrypt;
    return XSTDOK;
}

// The contexts are freed before the wipe, since the wipe also zeroes the pointers to them. That
// leaves the key as KeyZero would, so a second call does no harm.
void Corvalinth_SIV_KeyClear(corvalinth_siv_key_t *pKey) {
    if (pKey == NULL) return;
    EVP_CIPHER_CTX_free((EVP_CIPHER_CTX *)pKey->pWork);
    EVP_CIPHER_CTX_free((EVP_CIPHER_CTX *)pKey->pKeyed);
    OPENSSL_cleanse(pKey, sizeof(*pKey));
}

// pOutput needs room for nLength + 32 bytes. Each call draws a new nonce, so sealing the same
// plaintext twice gives different messages. After a failure pOutput may be partly written and must
// not be sent.
XSTATUS Corvalinth_SIV_SealTo(corvalinth_siv_key_t *pKey, const uint8_t *pPlain, size_t nLength,
                              uint8_t *pOutput) {
    CORVALINTH_CHECK(pKey != NULL && pKey->nKeySize != 0 && pKey->bEncrypt, XSTDERR);
    CORVALINTH_CHECK(pPlain != NULL && nLength > 0 && pOutput != NULL, XSTDERR);
    CORVALINTH_CHECK(nLength <= SIZE_MAX - CORVALINTH_SIV_OVERHEAD, XSTDERR);
    if (RAND_bytes(pOutput, CORVALINTH_SIV_NONCE_SIZE) != 1) {
        CORVALINTH_FAIL();
        return XSTDERR;
    }

    uint8_t *pSealed = pOutput + CORVALINTH_SIV_NONCE_SIZE;
    // pKeyed is set only by the OpenSSL path of KeyInit, so a key keeps the engine it was set up
    // with.
    XSTATUS nStatus = pKey->pKeyed != NULL
                          ? Corvalinth_SIV_SealWith(pKey, pOutput, pPlain, nLength, pSealed)
                          : Corvalinth_SIV_NuvrekEncrypt(pKey->macKey, pKey->ctrKey, pKey->nKeySize, pOutput,
                                                         pPlain, nLength, pSealed);
    if (nStatus != XSTDOK) CORVALINTH_FAIL();
    return nStatus;
}

// pOutput needs nLength - 32 bytes. The key must have been set up for decryption, because a keyed
// OpenSSL context works in one direction.
XSTATUS Corvalinth_SIV_OpenTo(corvalinth_siv_key_t *pKey, const uint8_t *pSealed, size_t nLength,
                              uint8_t *pOutput) {
    CORVALINTH_CHECK(pKey != NULL && pKey->nKeySize != 0 && !pKey->bEncrypt, XSTDERR);
    CORVALINTH_CHECK(pSealed != NULL && nLength > CORVALINTH_SIV_OVERHEAD && pOutput != NULL, XSTDERR);
    if (pKey->pKeyed != NULL) return Corvalinth_SIV_OpenWith(pKey, pSealed, nLength, pOutput);

    size_t nPlain = 0;
    uint8_t *pPlain =
        Corvalinth_SIV_NuvrekDecrypt(pKey->macKey, pKey->ctrKey, pKey->nKeySize, pSealed, nLength, &nPlain);
    if (pPlain == NULL) return XSTDERR;
    // The length is compared before the copy, as pOutput has room for exactly that many bytes. The
    // temporary plaintext is wiped before it is freed, whichever way this goes.
    XSTATUS nStatus = nPlain == nLength - CORVALINTH_SIV_OVERHEAD ? XSTDOK : XSTDERR;
    if (nStatus == XSTDOK) memcpy(pOutput, pPlain, nPlain);
    OPENSSL_cleanse(pPlain, nPlain);
    free(pPlain);
    return nStatus;
}

// The key and the plaintext are checked in SealTo; here only what the allocation and *pOutLen
// depend on. The caller frees the result, and *pOutLen is left alone on failure.
uint8_t *Corvalinth_SIV_Seal(corvalinth_siv_key_t *pKey, const uint8_t *pPlain, size_t nLength,
                             size_t *pOutLen) {
    CORVALINTH_CHECK(pOutLen != NULL && nLength <= SIZE_MAX - CORVALINTH_SIV_OVERHEAD, NULL);
    uint8_t *pOutput = (uint8_t *)malloc(nLength + CORVALINTH_SIV_OVERHEAD);
    CORVALINTH_CHECK(pOutput != NULL, NULL);
    if (Corvalinth_SIV_SealTo(pKey, pPlain, nLength, pOutput) != XSTDOK) {
        free(pOutput);
        return NULL;
    }
    *pOutLen = nLength + CORVALINTH_SIV_OVERHEAD;
    return pOutput;
}

uint8_t *Corvalinth_SIV_Open(corvalinth_siv_key_t *pKey, const uint8_t *pSealed, size_t nLength,
                             size_t *pOutLen) {
    CORVALINTH_CHECK(pOutLen != NULL && pSealed != NULL && nLength > CORVALINTH_SIV_OVERHEAD, NULL);
    size_t nPlain = nLength - CORVALINTH_SIV_OVERHEAD;
    // One byte more than the plaintext, for the terminating zero set below, which *pOutLen does
    // not count.
    uint8_t *pOutput = (uint8_t *)malloc(nPlain + 1);
    CORVALINTH_CHECK(pOutput != NULL, NULL);
    if (Corvalinth_SIV_OpenTo(pKey, pSealed, nLength, pOutput) != XSTDOK) {
        free(pOutput);
        return NULL;
    }
    pOutput[nPlain] = 0;
    *pOutLen = nPlain;
    return pOutput;
}

// One-shot sealing: the keys are set up and wiped within the call. The caller frees the result,
// which is 32 bytes longer than the plaintext, so 100 bytes become 132.
uint8_t *Corvalinth_SIV_Encrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                const uint8_t *pPlain, size_t nLength, size_t *pOutLen) {
    CORVALINTH_CHECK(pMacKey != NULL && pCtrKey != NULL, NULL);
    CORVALINTH_CHECK(pPlain != NULL && nLength > 0, NULL);
    CORVALINTH_CHECK(pOutLen != NULL, NULL);
    CORVALINTH_CHECK(nLength <= SIZE_MAX - CORVALINTH_SIV_OVERHEAD, NULL);

    uint8_t *pOutput = Corvalinth_SIV_NewSealed(nLength);
    if (pOutput == NULL) return NULL;

    XSTATUS nStatus;
    // Both engines read the nonce from the start of pOutput and write the tag and ciphertext right
    // behind it.
    if (Corvalinth_SIV_OpenSSLReady())
        nStatus = Corvalinth_SIV_OpenSSLEncrypt(pMacKey, pCtrKey, nKeySize, pOutput, pPlain, nLength,
                                                pOutput + CORVALINTH_SIV_NONCE_SIZE);
    else
        nStatus = Corvalinth_SIV_NuvrekEncrypt(pMacKey, pCtrKey, nKeySize, pOutput, pPlain, nLength,
                                               pOutput + CORVALINTH_SIV_NONCE_SIZE);

    if (nStatus != XSTDOK) {
        CORVALINTH_FAIL();
        free(pOutput);
        return NULL;
    }

    *pOutLen = nLength + CORVALINTH_SIV_OVERHEAD;
    return pOutput;
}

// Undoes Corvalinth_SIV_Encrypt and returns a buffer for the caller to free, or null if the
// message does not open.
uint8_t *Corvalinth_SIV_Decrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                const uint8_t *pSealed, size_t nLength, size_t *pOutLen) {
    CORVALINTH_CHECK(pMacKey != NULL && pCtrKey != NULL, NULL);
    CORVALINTH_CHECK(pSealed != NULL && nLength > CORVALINTH_SIV_OVERHEAD, NULL);
    CORVALINTH_CHECK(pOutLen != NULL, NULL);

    if (Corvalinth_SIV_OpenSSLReady())
        return Corvalinth_SIV_OpenSSLDecrypt(pMacKey, pCtrKey, nKeySize, pSealed, nLength, pOutLen);
    return Corvalinth_SIV_NuvrekDecrypt(pMacKey, pCtrKey, nKeySize, pSealed, nLength, pOutLen);
}

int Corvalinth_SIV_OpenSSLReady(void) {
    if (g_nSivReady < 0) {
        // Only the 256-bit cipher is asked for, and its answer stands for all three sizes.
        EVP_CIPHER *pCipher = EVP_CIPHER_fetch(NULL, "AES-256-SIV", NULL);
        g_nSivReady = pCipher != NULL ? 1 : 0;
        EVP_CIPHER_free(pCipher);
    }
    return g_nSivReady;
}

const char *Corvalinth_SIV_CipherName(size_t nKeySize) {
    if (nKeySize == 128) return "AES-128-SIV";
    if (nKeySize == 192) return "AES-192-SIV";
    if (nKeySize == 256) return "AES-256-SIV";
    return NULL;
}

// The MAC key goes first, the order in which SIV splits its double-length key. For 256 bits nHalf
// is 32: MAC key at 0 to 31, CTR key at 32 to 63. pJoined must hold both halves, and the caller
// wipes it.
XSTATUS Corvalinth_SIV_JoinKey(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                               uint8_t *pJoined, size_t *pHalfSize) {
    CORVALINTH_CHECK(pMacKey != NULL && pCtrKey != NULL && pJoined != NULL, XSTDERR);
    size_t nHalf = nKeySize / 8;
    // A size below 8 bits gives nHalf 0 and is refused; the upper bound keeps both halves inside a
    // buffer of CORVALINTH_SIV_JOINED_MAX bytes.
    CORVALINTH_CHECK(nHalf >= 1 && nHalf <= CORVALINTH_SIV_JOINED_MAX / 2, XSTDERR);

    memcpy(pJoined, pMacKey, nHalf);
    memcpy(pJoined + nHalf, pCtrKey, nHalf);
    if (pHalfSize != NULL) *pHalfSize = nHalf;
    return XSTDOK;
}

XSTATUS Corvalinth_SIV_OpenSSLEncrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                      const uint8_t *pNonce, const uint8_t *pPlain, size_t nLength,
                                      uint8_t *pOutput) {
    CORVALINTH_CHECK(Corvalinth_SIV_SizeOK(nKeySize), XSTDERR);
    CORVALINTH_CHECK(nLength <= INT_MAX, XSTDERR);
    CORVALINTH_CHECK(pNonce != NULL && pPlain != NULL && pOutput != NULL, XSTDERR);

    corvalinth_siv_key_t key;
    // KeyOpenSSL fills the key only on success, so without the zeroing KeyClear below would free
    // stray pointers when it fails.
    Corvalinth_SIV_KeyZero(&key);
    XSTATUS nStatus = Corvalinth_SIV_KeyOpenSSL(&key, pMacKey, pCtrKey, nKeySize, XTRUE);
    if (nStatus == XSTDOK) nStatus = Corvalinth_SIV_SealWith(&key, pNonce, pPlain, nLength, pOutput);
    Corvalinth_SIV_KeyClear(&key);
    return nStatus;
}

// pOutput receives the tag and ciphertext, nLength + 16 bytes; the nonce is read from pNonce and
// not written.
XSTATUS Corvalinth_SIV_NuvrekEncrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                     const uint8_t *pNonce, const uint8_t *pPlain, size_t nLength,
                                     uint8_t *pOutput) {
    CORVALINTH_CHECK(pNonce != NULL && pPlain != NULL && pOutput != NULL, XSTDERR);

    xaes_key_t key;
    xaes_t aes;
    XAES_InitSIVKey(&key, pMacKey, pCtrKey, nKeySize);
    if (XAES_Init(&aes, &key, XAES_MODE_SIV_NONCE) < 0) {
        CORVALINTH_FAIL();
        Corvalinth_SIV_NuvrekWipe(&key, &aes);
        return XSTDERR;
    }

    XAES_SetSIVNonce(&aes, pNonce, CORVALINTH_SIV_NONCE_SIZE);
    // Goes in as the plaintext length and comes back as the output length: 100 in, 116 out with
    // the tag.
    size_t nOutLen = nLength;
    uint8_t *pSealed = XAES_Encrypt(&aes, pPlain, &nOutLen);
    // Wiped before the result is looked at, so both returns below are covered.
    Corvalinth_SIV_NuvrekWipe(&key, &aes);

    if (pSealed == NULL || nOutLen != nLength + CORVALINTH_SIV_TAG_SIZE) {
        free(pSealed);
        return XSTDERR;
    }

    memcpy(pOutput, pSealed, nOutLen);
    free(pSealed);
    return XSTDOK;
}

uint8_t *Corvalinth_SIV_OpenSSLDecrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                       const uint8_t *pSealed, size_t nLength, size_t *pOutLen) {
    CORVALINTH_CHECK(pSealed != NULL && pOutLen != NULL && nLength > CORVALINTH_SIV_OVERHEAD, NULL);
    CORVALINTH_CHECK(Corvalinth_SIV_SizeOK(nKeySize), NULL);
    size_t nPlainLen = nLength - CORVALINTH_SIV_OVERHEAD;
    CORVALINTH_CHECK(nPlainLen <= INT_MAX, NULL);

    corvalinth_siv_key_t key;
    Corvalinth_SIV_KeyZero(&key);
    if (Corvalinth_SIV_KeyOpenSSL(&key, pMacKey, pCtrKey, nKeySize, XFALSE) != XSTDOK) {
        CORVALINTH_FAIL();
        // Nothing to clear here: a failed KeyOpenSSL has stored no context in key.
        return NULL;
    }
    uint8_t *pPlain = (uint8_t *)malloc(nPlainLen + 1);
    // OpenWith has already wiped the buffer when it fails, so the other branch just frees it.
    // KeyClear then runs for both outcomes.
    if (pPlain != NULL && Corvalinth_SIV_OpenWith(&key, pSealed, nLength, pPlain) == XSTDOK) {
        pPlain[nPlainLen] = 0;
        *pOutLen = nPlainLen;
    } else {
        free(pPlain);
        pPlain = NULL;
    }
    Corvalinth_SIV_KeyClear(&key);
    return pPlain;
}

uint8_t *Corvalinth_SIV_NuvrekDecrypt(const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize,
                                      const uint8_t *pSealed, size_t nLength, size_t *pOutLen) {
    CORVALINTH_CHECK(pSealed != NULL && pOutLen != NULL && nLength > CORVALINTH_SIV_OVERHEAD, NULL);

    xaes_key_t key;
    xaes_t aes;
    XAES_InitSIVKey(&key, pMacKey, pCtrKey, nKeySize);
    if (XAES_Init(&aes, &key, XAES_MODE_SIV_NONCE) < 0) {
        CORVALINTH_FAIL();
        Corvalinth_SIV_NuvrekWipe(&key, &aes);
        return NULL;
    }

    XAES_SetSIVNonce(&aes, pSealed, CORVALINTH_SIV_NONCE_SIZE);
    // Only the nonce is taken off, because XAES_Decrypt gets the tag together with the ciphertext:
    // of 132 sealed bytes it is given 116.
    size_t nPlainLen = nLength - CORVALINTH_SIV_NONCE_SIZE;
    uint8_t *pPlain = XAES_Decrypt(&aes, pSealed + CORVALINTH_SIV_NONCE_SIZE, &nPlainLen);
    Corvalinth_SIV_NuvrekWipe(&key, &aes);

    if (pPlain == NULL) return NULL;
    *pOutLen = nPlainLen;
    // The buffer from XAES_Decrypt passes to the caller, who frees it. OpenTo also wipes it after
    // copying.
    return pPlain;
}
