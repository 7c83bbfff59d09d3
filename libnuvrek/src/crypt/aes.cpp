/*
 * Encrypts and decrypts byte buffers with AES in three schemes chosen by the mode in xaes_t:
 * padded CBC, a CBC variant with random filler in front, and SIV, where a MAC of the plaintext
 * serves as both tag and counter start. A key is first filled in by XAES_InitKey or
 * XAES_InitSIVKey, then XAES_Init expands it into round keys, and after that XAES_Encrypt and
 * XAES_Decrypt dispatch on the mode. Results come back in new malloc buffers that the caller
 * frees, with the length passed in and out through one pointer. The xaes_t also carries the
 * running IV, which CBC-style calls may change, so one object must not be used by two threads at
 * once in those modes. Forward block encryption goes through XAES_CipherBlock, which picks an
 * engine kept in a process-wide atomic, while block decryption uses the table code on every
 * machine.
 */
#include "crypt/aes.h"

#include "sys/xrand.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Indexed by the byte to be replaced. The key schedule uses it whichever engine runs, so it is
// needed even where the AES instructions encrypt the blocks.
const uint8_t g_sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Has to stay the exact inverse of g_sbox, or decryption no longer undoes encryption: g_sbox[0x00]
// is 0x63 and g_rsbox[0x63] is 0x00.
const uint8_t g_rsbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// Indexed by i / nNK in XAES_KeyExpansion, which starts at 1, so entry 0 is not read. The highest
// index is 10, reached by a 128-bit key (word 40 of 44, divided by 4).
const uint8_t g_rcon[11] = {0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

/* Key material and plaintext copies are wiped before they are released. */
static void XAES_Wipe(void *pData, size_t nSize) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
    // the buffer is freed or goes out of scope right afterwards.
    volatile uint8_t *p = (volatile uint8_t *)pData;
    while (nSize--) *p++ = 0;
}

// Doubles a byte in the AES field. When the top bit is shifted out, 0x1b is folded back in: 0x57
// gives 0xae, while 0x80 gives 0x1b. The multiplication by 0 or 1 replaces a branch on the data.
static inline uint8_t XAES_XTime(uint8_t x) {
    return (uint8_t)((x << 1) ^ (((x >> 7) & 1) * 0x1b));
}

// Shift-and-add multiplication in the AES field, with XOR as the addition. For x = 0x80 and y =
// 0x03 the first turn adds 0x80 and doubles x to 0x1b, the second adds 0x1b, and the result is
// 0x9b. The loop ends at the highest set bit of y, so its length depends on y, which is a small
// constant in the calls from XAES_InvMixColumns.
static uint8_t XAES_Multiply(uint8_t x, uint8_t y) {
    uint8_t nResult = 0;
    while (y) {
        if (y & 1) nResult ^= x;
        x = XAES_XTime(x);
        y >>= 1;
    }
    return nResult;
}

// The first index of the state is the column and the second the row, so the state lies in memory
// in the same order as the 16 bytes of the block. Round n uses the schedule bytes from n * 16 on.
static void XAES_AddRoundKey(uint8_t nRound, xaes_state_t *pState, const uint8_t *pRoundKey) {
    for (uint8_t i = 0; i < 4; i++)
        for (uint8_t j = 0; j < 4; j++) (*pState)[i][j] ^= pRoundKey[(nRound * 4 * 4) + (i * 4) + j];
}

static void XAES_InvSubBytes(xaes_state_t *pState) {
    for (uint8_t i = 0; i < 4; i++)
        for (uint8_t j = 0; j < 4; j++) (*pState)[i][j] = g_rsbox[(*pState)[i][j]];
}

// Moves row r to the right by r columns, undoing the left shift made during encryption; row 0
// stays. The source is a copy because the moves overlap: the byte at column 3, row 2 goes to
// column 1, whose own byte is still needed for column 3.
static void XAES_InvShiftRows(xaes_state_t *pState) {
    xaes_state_t tmp;
    memcpy(tmp, pState, sizeof(tmp));
    for (uint8_t c = 0; c < 4; c++)
        for (uint8_t r = 1; r < 4; r++) (*pState)[(c + r) % 4][r] = tmp[c][r];
}

static void XAES_InvMixColumns(xaes_state_t *pState) {
    for (uint8_t i = 0; i < 4; i++) {
        uint8_t *col = (*pState)[i];
        // All four bytes are saved first, since each new byte depends on all the old ones and the
        // column is overwritten in place.
        uint8_t a = col[0], b = col[1], c = col[2], d = col[3];
        col[0] =
            XAES_Multiply(a, 0x0e) ^ XAES_Multiply(b, 0x0b) ^ XAES_Multiply(c, 0x0d) ^ XAES_Multiply(d, 0x09);
        col[1] =
            XAES_Multiply(a, 0x09) ^ XAES_Multiply(b, 0x0e) ^ XAES_Multiply(c, 0x0b) ^ XAES_Multiply(d, 0x0d);
        col[2] =
            XAES_Multiply(a, 0x0d) ^ XAES_Multiply(b, 0x09) ^ XAES_Multiply(c, 0x0e) ^ XAES_Multiply(d, 0x0b);
        col[3] =
            XAES_Multiply(a, 0x0b) ^ XAES_Multiply(b, 0x0d) ^ XAES_Multiply(c, 0x09) ^ XAES_Multiply(d, 0x0e);
    }
}

// Runs the encryption rounds backwards on one block in place, starting from the last round key.
// Both engines produce standard AES blocks, so this one routine reverses either.
static void XAES_InvCipherBlock(uint8_t nNR, const uint8_t *pRoundKey, uint8_t *pBuffer) {
    xaes_state_t *pState = (xaes_state_t *)pBuffer;
    XAES_AddRoundKey(nNR, pState, pRoundKey);
    for (uint8_t nRound = nNR - 1;; nRound--) {
        XAES_InvShiftRows(pState);
        XAES_InvSubBytes(pState);
        XAES_AddRoundKey(nRound, pState, pRoundKey);
        // The exit sits in the middle because round 0 has no InvMixColumns step. It also stops the
        // unsigned round number before it could wrap from 0 to 255.
        if (nRound == 0) break;
        XAES_InvMixColumns(pState);
    }
}

static void XAES_XorBlock(uint8_t *pDst, const uint8_t *pSrc) {
    for (int i = 0; i < XAES_BLOCK_SIZE; i++) pDst[i] ^= pSrc[i];
}

/* Multiplication by x in GF(2^128) as RFC 4493 and RFC 5297 define it. */
static void XAES_Double(uint8_t *pBlock) {
    // The top bit has to be taken before the shift overwrites byte 0. A block of 0x80 followed by
    // zeros becomes fifteen zeros and a final 0x87.
    uint8_t nCarry = pBlock[0] >> 7;
    // Going from the front, each byte takes the top bit of its right neighbour while that
    // neighbour is still unshifted.
    for (int i = 0; i < XAES_BLOCK_SIZE - 1; i++)
        pBlock[i] = (uint8_t)((pBlock[i] << 1) | (pBlock[i + 1] >> 7));
    pBlock[XAES_BLOCK_SIZE - 1] = (uint8_t)((pBlock[XAES_BLOCK_SIZE - 1] << 1) ^ (nCarry * 0x87));
}

/* Output length of a CBC-style encryption: the blocks, plus the IV block when it travels along. */
static uint8_t *XAES_CBC_Chain(xaes_t *pAES, const uint8_t *pPlain, size_t nPlainLen, size_t *pLength) {
    // nPlainLen must already be a multiple of 16; the two callers pad or fill the data before they
    // come here. The extra byte allocated holds a terminating zero that is not counted in the
    // length.
    size_t nOffset = pAES->key.nContainIV ? XAES_BLOCK_SIZE : 0;
    uint8_t *pOutput = (uint8_t *)malloc(nOffset + nPlainLen + 1);
    XASSERT(pOutput != NULL, NULL);

    if (nOffset) memcpy(pOutput, pAES->key.IV, XAES_BLOCK_SIZE);
    memcpy(pOutput + nOffset, pPlain, nPlainLen);
    pOutput[nOffset + nPlainLen] = 0;

    const uint8_t *pChain = pAES->key.IV;
    // Encrypts in place inside the output. pChain points at the previous ciphertext block there,
    // so no separate copy of it is kept, and key.IV serves the first block.
    for (size_t i = 0; i < nPlainLen; i += XAES_BLOCK_SIZE) {
        uint8_t *pBlock = pOutput + nOffset + i;
        XAES_XorBlock(pBlock, pChain);
        XAES_CipherBlock(pAES->ctx.nNR, pAES->ctx.nNB, pAES->ctx.roundKey, pBlock);
        pChain = pBlock;
    }

    // Without an IV in the output, the last ciphertext block becomes the IV of the next call, so
    // successive messages form one chain. The decrypting side has to process them in the same
    // order with its own xaes_t.
    if (!pAES->key.nContainIV) memcpy(pAES->key.IV, pChain, XAES_BLOCK_SIZE);
    *pLength = nOffset + nPlainLen;
    return pOutput;
}

/* Decrypts every block of a CBC-style ciphertext into a new buffer (one byte longer, zeroed). */
static uint8_t *XAES_CBC_Unchain(xaes_t *pAES, const uint8_t *pInput, size_t nLength, size_t *pPlainLen) {
    size_t nOffset = pAES->key.nContainIV ? XAES_BLOCK_SIZE : 0;
    // The input has to hold whole blocks and at least one block of data: 16 bytes at minimum, or
    // 32 when the first block is the IV. Callers rely on this when they read the last plaintext
    // byte or the first four.
    if (nLength % XAES_BLOCK_SIZE != 0 || nLength < nOffset + XAES_BLOCK_SIZE) return NULL;

    size_t nPlainLen = nLength - nOffset;
    uint8_t *pOutput = (uint8_t *)malloc(nPlainLen + 1);
    XASSERT(pOutput != NULL, NULL);
    memcpy(pOutput, pInput + nOffset, nPlainLen);
    pOutput[nPlainLen] = 0;

    // A carried IV is read from the message itself, so the IV stored in the key plays no part in
    // that case.
    const uint8_t *pChain = nOffset ? pInput : pAES->key.IV;
    for (size_t i = 0; i < nPlainLen; i += XAES_BLOCK_SIZE) {
        XAES_InvCipherBlock(pAES->ctx.nNR, pAES->ctx.roundKey, pOutput + i);
        XAES_XorBlock(pOutput + i, pChain);
        // The chain value comes from the input, because the same block in the output has already
        // been turned into plaintext.
        pChain = pInput + nOffset + i;
    }

    *pPlainLen = nPlainLen;
    return pOutput;
}

// nKeySize is in bits. A size other than the three accepted ones, or a missing key, leaves
// nKeySize at 0, and the failure shows up later when XAES_Init returns XSTDINV. Without an IV, and
// when none is to travel along, the IV stays all zero.
void XAES_InitKey(xaes_key_t *pKey, const uint8_t *pAESKey, size_t nKeySize, const uint8_t *pIV,
                  uint8_t bContainIV) {
    XASSERT_VOID(pKey != NULL);
    memset(pKey, 0, sizeof(*pKey));
    pKey->nContainIV = bContainIV;

    if ((nKeySize == 128 || nKeySize == 192 || nKeySize == 256) && pAESKey != NULL) {
        pKey->nKeySize = nKeySize;
        memcpy(pKey->aesKey, pAESKey, nKeySize / 8);
    }

    /* A caller's IV is used as given, even when it starts with a zero byte. A made-up one that
     * travels with the ciphertext must be unpredictable, so it comes from the system generator. */
    if (pIV != NULL) {
        memcpy(pKey->IV, pIV, XAES_BLOCK_SIZE);
    } else if (bContainIV && XRand_Bytes(pKey->IV, XAES_BLOCK_SIZE) != XSTDOK) {
        XSTD_ASSERT_LINE();
        // Clearing the whole key also resets nKeySize to 0, so XAES_Init refuses a key whose IV
        // could not be generated.
        XAES_Wipe(pKey, sizeof(*pKey));
    }
}

// Both keys have the same size in bits. The first drives the MAC and is stored in aesKey, the
// second drives the counter stream. If either is missing, nKeySize stays 0 and XAES_Init rejects
// the key.
void XAES_InitSIVKey(xaes_key_t *pKey, const uint8_t *pMacKey, const uint8_t *pCtrKey, size_t nKeySize) {
    XASSERT_VOID(pKey != NULL);
    memset(pKey, 0, sizeof(*pKey));

    if ((nKeySize == 128 || nKeySize == 192 || nKeySize == 256) && pMacKey != NULL && pCtrKey != NULL) {
        pKey->nKeySize = nKeySize;
        memcpy(pKey->aesKey, pMacKey, nKeySize / 8);
        memcpy(pKey->ctrKey, pCtrKey, nKeySize / 8);
    }
}

// Has to succeed before any other call uses pAES. The key is copied in, so later changes to the IV
// happen in that copy and the caller's key stays as it was.
int XAES_Init(xaes_t *pAES, const xaes_key_t *pKey, xaes_mode_t eMode) {
    XASSERT(pAES != NULL && pKey != NULL, XSTDERR);
    memset(pAES, 0, sizeof(*pAES));

    uint8_t nRounds;
    if (pKey->nKeySize == 128)
        nRounds = 10;
    else if (pKey->nKeySize == 192)
        nRounds = 12;
    else if (pKey->nKeySize == 256)
        nRounds = 14;
    else
        return XSTDINV;

    pAES->ctx.nNR = nRounds;
    pAES->ctx.nNB = 4;
    // Gives the key length in 32-bit words from the round count: 10, 12 and 14 rounds make 4, 6
    // and 8 words.
    pAES->ctx.nNK = nRounds - 6;
    pAES->mode = eMode;
    pAES->key = *pKey;

    if (eMode == XAES_MODE_SIV || eMode == XAES_MODE_SIV_NONCE) {
        // XAES_KeyExpansion writes to roundKey alone, so the MAC schedule is built in a scratch
        // context and copied out. The scratch starts as a copy because the expansion reads nNR and
        // nNK from it. The counter key then takes the real roundKey.
        xaes_ctx_t scratch = pAES->ctx;
        XAES_KeyExpansion(&scratch, pAES->key.aesKey, pAES->key.nKeySize);
        memcpy(pAES->ctx.cmacRoundKey, scratch.roundKey, sizeof(scratch.roundKey));
        XAES_Wipe(&scratch, sizeof(scratch));
        XAES_KeyExpansion(&pAES->ctx, pAES->key.ctrKey, pAES->key.nKeySize);
    } else {
        XAES_KeyExpansion(&pAES->ctx, pAES->key.aesKey, pAES->key.nKeySize);
    }

    return XSTDOK;
}

// The nonce is kept in key.IV and is read in XAES_MODE_SIV_NONCE when the tag is computed. It must
// be set after XAES_Init, which overwrites the whole object, and both sides need the same value.
void XAES_SetSIVNonce(xaes_t *pAES, const uint8_t *pNonce, size_t nNonceLen) {
    XASSERT_VOID(pAES != NULL && pNonce != NULL && nNonceLen == XAES_BLOCK_SIZE);
    memcpy(pAES->key.IV, pNonce, XAES_BLOCK_SIZE);
}

uint8_t *XAES_Encrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL, NULL);
    if (pAES->mode == XAES_MODE_SIV || pAES->mode == XAES_MODE_SIV_NONCE)
        return XAES_SIV_Crypt(pAES, pInput, pLength);
    if (pAES->mode == XAES_MODE_XBC) return XAES_XBC_Crypt(pAES, pInput, pLength);
    return XAES_CBC_Crypt(pAES, pInput, pLength);
}

uint8_t *XAES_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL, NULL);
    if (pAES->mode == XAES_MODE_SIV || pAES->mode == XAES_MODE_SIV_NONCE)
        return XAES_SIV_Decrypt(pAES, pInput, pLength);
    if (pAES->mode == XAES_MODE_XBC) return XAES_XBC_Decrypt(pAES, pInput, pLength);
    return XAES_CBC_Decrypt(pAES, pInput, pLength);
}

// Encrypts exactly one 16-byte block in place, with no chaining or padding. In the SIV modes the
// round keys used here are those of the counter key.
void XAES_ECB_Crypt(const xaes_t *pAES, uint8_t *pBuffer) {
    XASSERT_VOID(pAES != NULL && pBuffer != NULL);
    XAES_CipherBlock(pAES->ctx.nNR, pAES->ctx.nNB, pAES->ctx.roundKey, pBuffer);
}

void XAES_ECB_Decrypt(const xaes_t *pAES, uint8_t *pBuffer) {
    XASSERT_VOID(pAES != NULL && pBuffer != NULL);
    XAES_InvCipherBlock(pAES->ctx.nNR, pAES->ctx.roundKey, pBuffer);
}

uint8_t *XAES_CBC_Crypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL && pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength;
    // Leaves room for the padding, the IV block and the terminating byte, so the size sums below
    // cannot wrap.
    XASSERT(nLength < SIZE_MAX - 3 * XAES_BLOCK_SIZE, NULL);

    /* PKCS#7: 1 to 16 bytes, each holding the count; a whole block when already aligned. */
    size_t nPad = XAES_BLOCK_SIZE - nLength % XAES_BLOCK_SIZE;
    // 20 bytes get twelve bytes of 0x0c and become 32; 32 bytes get sixteen of 0x10 and become 48.
    size_t nPadded = nLength + nPad;
    uint8_t *pPlain = (uint8_t *)malloc(nPadded);
    XASSERT(pPlain != NULL, NULL);
    memcpy(pPlain, pInput, nLength);
    memset(pPlain + nLength, (int)nPad, nPad);

    uint8_t *pOutput = XAES_CBC_Chain(pAES, pPlain, nPadded, pLength);
    XAES_Wipe(pPlain, nPadded);
    free(pPlain);
    return pOutput;
}

uint8_t *XAES_CBC_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL && pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength, nPlainLen = 0;

    uint8_t *pOutput = XAES_CBC_Unchain(pAES, pInput, nLength, &nPlainLen);
    if (pOutput == NULL) return NULL;

    /* Every pad byte is looked at whatever the others hold. */
    uint8_t nPad = pOutput[nPlainLen - 1];
    // Valid counts run from 1 to 16. The result is collected in nBad instead of returning at once,
    // so the loop below does the same number of turns for every count.
    uint8_t nBad = (uint8_t)((nPad == 0) | (nPad > XAES_BLOCK_SIZE));
    // XAES_CBC_Unchain delivers at least 16 bytes, so the index stays in range even when the count
    // is bad. Bytes beyond the claimed pad are read as well, but nInPad is 0 for them and masks
    // the comparison out.
    for (size_t i = 1; i <= XAES_BLOCK_SIZE; i++) {
        uint8_t nInPad = (uint8_t)(i <= nPad);
        nBad |= (uint8_t)(nInPad & (pOutput[nPlainLen - i] != nPad));
    }

    if (nBad) {
        XAES_Wipe(pOutput, nPlainLen);
        free(pOutput);
        return NULL;
    }

    // The chain moves on once the padding is accepted; a refused message leaves key.IV unchanged.
    // The value is the last ciphertext block, matching what XAES_CBC_Chain stores on the sending
    // side.
    if (!pAES->key.nContainIV) memcpy(pAES->key.IV, pInput + nLength - XAES_BLOCK_SIZE, XAES_BLOCK_SIZE);
    nPlainLen -= nPad;
    pOutput[nPlainLen] = 0;
    *pLength = nPlainLen;
    return pOutput;
}

uint8_t *XAES_XBC_Crypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL && pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength;
    XASSERT(nLength < SIZE_MAX - 4 * XAES_BLOCK_SIZE, NULL);

    /* A 4-byte big-endian filler count, the filler, then the plaintext: a whole number of blocks. */
    size_t nFiller = (XAES_BLOCK_SIZE - (nLength + 4) % XAES_BLOCK_SIZE) % XAES_BLOCK_SIZE;
    // 10 bytes need 2 of filler (4 + 2 + 10 = 16), 12 bytes need none, and 13 bytes need 15, for a
    // total of 32.
    size_t nTotal = 4 + nFiller + nLength;
    uint8_t *pPlain = (uint8_t *)malloc(nTotal);
    XASSERT(pPlain != NULL, NULL);

    pPlain[0] = 0;
    pPlain[1] = 0;
    pPlain[2] = 0;
    // The filler is at most 15 bytes, so the count fits into the lowest byte and the three above
    // it are zero.
    pPlain[3] = (uint8_t)nFiller;

    /* The filler hides the plaintext's length and start; predictable bytes would not. */
    if (nFiller > 0 && XRand_Bytes(pPlain + 4, nFiller) != XSTDOK) {
        XSTD_ASSERT_LINE();
        free(pPlain);
        return NULL;
    }
    memcpy(pPlain + 4 + nFiller, pInput, nLength);

    uint8_t *pOutput = XAES_CBC_Chain(pAES, pPlain, nTotal, pLength);
    XAES_Wipe(pPlain, nTotal);
    free(pPlain);
    return pOutput;
}

uint8_t *XAES_XBC_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL && pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength, nPlainLen = 0;

    uint8_t *pPlain = XAES_CBC_Unchain(pAES, pInput, nLength, &nPlainLen);
    if (pPlain == NULL) return NULL;
    if (!pAES->key.nContainIV) memcpy(pAES->key.IV, pInput + nLength - XAES_BLOCK_SIZE, XAES_BLOCK_SIZE);

    // The count is decrypted data and may hold any 32-bit value. Adding 4 in 64 bits keeps a count
    // such as 0xffffffff from wrapping round to a small number and passing the check below.
    uint64_t nSkip = (((uint64_t)pPlain[0] << 24) | ((uint64_t)pPlain[1] << 16) | ((uint64_t)pPlain[2] << 8) |
                      (uint64_t)pPlain[3]) +
                     4;
    if (nSkip > nPlainLen) {
        XAES_Wipe(pPlain, nPlainLen);
        free(pPlain);
        return NULL;
    }

    // The result may be empty when the filler reaches the end of the data; the buffer then holds
    // just the terminating zero. A second buffer is needed because the plaintext starts in the
    // middle of the first, and the caller must get a pointer that can be freed.
    size_t nResultLen = nPlainLen - (size_t)nSkip;
    uint8_t *pOutput = (uint8_t *)malloc(nResultLen + 1);
    if (pOutput == NULL) {
        XSTD_ASSERT_LINE();
        XAES_Wipe(pPlain, nPlainLen);
        free(pPlain);
        return NULL;
    }

    memcpy(pOutput, pPlain + nSkip, nResultLen);
    pOutput[nResultLen] = 0;
    XAES_Wipe(pPlain, nPlainLen);
    free(pPlain);

    *pLength = nResultLen;
    return pOutput;
}

// Output is the 16-byte tag followed by the ciphertext, which is as long as the plaintext. An
// empty input is accepted and gives the tag alone. Equal keys, nonce and plaintext give equal
// output, as no randomness enters.
uint8_t *XAES_SIV_Crypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL && pLength != NULL, NULL);
    size_t nLength = *pLength;
    XASSERT(pInput != NULL || nLength == 0, NULL);
    XASSERT(nLength <= SIZE_MAX - 17, NULL);

    uint8_t *pOutput = (uint8_t *)malloc(nLength + XAES_BLOCK_SIZE + 1);
    XASSERT(pOutput != NULL, NULL);

    // The tag has to be computed first, since it is also the starting counter for the stream that
    // encrypts the data.
    if (XAES_S2V(pAES, pInput, nLength, pOutput) != XSTDOK) {
        XSTD_ASSERT_LINE();
        free(pOutput);
        return NULL;
    }

    if (nLength > 0) XAES_SIV_CTR(pAES, pOutput, pInput, pOutput + XAES_BLOCK_SIZE, nLength);
    pOutput[nLength + XAES_BLOCK_SIZE] = 0;
    *pLength = nLength + XAES_BLOCK_SIZE;
    return pOutput;
}

uint8_t *XAES_SIV_Decrypt(xaes_t *pAES, const uint8_t *pInput, size_t *pLength) {
    XASSERT(pAES != NULL && pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength;
    if (nLength <= XAES_BLOCK_SIZE) return NULL;

    size_t nPlainLen = nLength - XAES_BLOCK_SIZE;
    uint8_t *pOutput = (uint8_t *)malloc(nPlainLen + 1);
    XASSERT(pOutput != NULL, NULL);

    // The tag covers the plaintext, so the data must be decrypted before it can be checked. Until
    // the comparison below succeeds the output is unverified, and each failing path wipes it
    // before release.
    XAES_SIV_CTR(pAES, pInput, pInput + XAES_BLOCK_SIZE, pOutput, nPlainLen);
    pOutput[nPlainLen] = 0;

    uint8_t siv[XAES_BLOCK_SIZE];
    if (XAES_S2V(pAES, pOutput, nPlainLen, siv) != XSTDOK) {
        XSTD_ASSERT_LINE();
        XAES_Wipe(pOutput, nPlainLen);
        free(pOutput);
        return NULL;
    }

    /* Constant time: a tag that matches in more leading bytes must not take longer to refuse. */
    uint8_t nDiff = 0;
    for (int i = 0; i < XAES_BLOCK_SIZE; i++) nDiff |= (uint8_t)(siv[i] ^ pInput[i]);

    if (nDiff != 0) {
        XAES_Wipe(pOutput, nPlainLen);
        free(pOutput);
        return NULL;
    }

    *pLength = nPlainLen;
    return pOutput;
}

// Reads nNK and nNR from the context, so XAES_Init sets them first. For nNK of 4, 6 and 8 it fills
// 44, 52 and 60 words, which are 176, 208 and 240 bytes of round keys.
void XAES_KeyExpansion(xaes_ctx_t *pCtx, const uint8_t *pKey, size_t nKeySize) {
    XASSERT_VOID(pCtx != NULL && pKey != NULL);
    (void)nKeySize; /* nNK and nNR already say it */

    uint8_t *pRoundKey = pCtx->roundKey;
    uint8_t nNK = pCtx->nNK;
    unsigned nWords = 4u * (pCtx->nNR + 1u);

    memcpy(pRoundKey, pKey, (size_t)nNK * 4);
    // Each new word is the word nNK places back XORed with the previous one, which is first
    // transformed at the start of every key-length group.
    for (unsigned i = nNK; i < nWords; i++) {
        uint8_t temp[4];
        memcpy(temp, &pRoundKey[(i - 1) * 4], 4);

        if (i % nNK == 0) {
            // The rotation by one byte is done together with the substitution, so the first byte
            // is saved before it is overwritten.
            uint8_t nFirst = temp[0];
            temp[0] = (uint8_t)(g_sbox[temp[1]] ^ g_rcon[i / nNK]);
            temp[1] = g_sbox[temp[2]];
            temp[2] = g_sbox[temp[3]];
            temp[3] = g_sbox[nFirst];
        } else if (nNK == 8 && i % nNK == 4) {
            for (int j = 0; j < 4; j++) temp[j] = g_sbox[temp[j]];
        }

        for (int j = 0; j < 4; j++) pRoundKey[i * 4 + j] = pRoundKey[(i - nNK) * 4 + j] ^ temp[j];
    }
}

static void XAES_CipherBlockPortable(uint8_t nNR, const uint8_t *pRoundKey, uint8_t *pBuffer) {

    /* Works on a local copy: every round reads one state and writes the other, SubBytes and
     * ShiftRows in one pass (byte r of column c comes from column c + r), so nothing has to be
     * reloaded through pointers that might alias the round keys. */
    uint8_t s[XAES_BLOCK_SIZE], t[XAES_BLOCK_SIZE];
    for (int i = 0; i < XAES_BLOCK_SIZE; i++) s[i] = pBuffer[i] ^ pRoundKey[i];

    for (uint8_t nRound = 1; nRound <= nNR; nRound++) {
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) t[c * 4 + r] = g_sbox[s[((c + r) & 3) * 4 + r]];

        const uint8_t *pKey = pRoundKey + nRound * XAES_BLOCK_SIZE;
        // The last round has no MixColumns step, so it only adds the round key. Its result goes to
        // s, which is copied out below.
        if (nRound == nNR) {
            for (int i = 0; i < XAES_BLOCK_SIZE; i++) s[i] = t[i] ^ pKey[i];
            break;
        }

        for (int c = 0; c < 4; c++) {
            uint8_t a0 = t[c * 4], a1 = t[c * 4 + 1], a2 = t[c * 4 + 2], a3 = t[c * 4 + 3];
            // Computes MixColumns with one doubling per byte. For the first byte, a0 ^ all leaves
            // a1 ^ a2 ^ a3, and adding the doubled a0 ^ a1 gives 2*a0 ^ 3*a1 ^ a2 ^ a3, the
            // required sum.
            uint8_t all = a0 ^ a1 ^ a2 ^ a3;
            s[c * 4] = a0 ^ all ^ XAES_XTime(a0 ^ a1) ^ pKey[c * 4];
            s[c * 4 + 1] = a1 ^ all ^ XAES_XTime(a1 ^ a2) ^ pKey[c * 4 + 1];
            s[c * 4 + 2] = a2 ^ all ^ XAES_XTime(a2 ^ a3) ^ pKey[c * 4 + 2];
            s[c * 4 + 3] = a3 ^ all ^ XAES_XTime(a3 ^ a0) ^ pKey[c * 4 + 3];
        }
    }

    memcpy(pBuffer, s, XAES_BLOCK_SIZE);
    XAES_Wipe(t, sizeof(t));
    XAES_Wipe(s, sizeof(s));
}

#if defined(__x86_64__)

/* The AES instructions take the round keys in the byte order of the schedule above and run in time
 * that does not depend on the data, unlike the table lookups of the portable form. */
__attribute__((target("aes,sse2"))) static void XAES_CipherBlockNI(uint8_t nNR, const uint8_t *pRoundKey,
                                                                   uint8_t *pBuffer) {
    // Unaligned loads are used because neither the caller's buffer nor the round keys are known to
    // lie on a 16-byte boundary.
    __m128i state =
        _mm_xor_si128(_mm_loadu_si128((const __m128i *)pBuffer), _mm_loadu_si128((const __m128i *)pRoundKey));
    // Each instruction performs a full round including the round key. The last round needs the
    // separate instruction, which leaves out MixColumns.
    for (uint8_t nRound = 1; nRound < nNR; nRound++)
        state =
            _mm_aesenc_si128(state, _mm_loadu_si128((const __m128i *)(pRoundKey + nRound * XAES_BLOCK_SIZE)));
    state =
        _mm_aesenclast_si128(state, _mm_loadu_si128((const __m128i *)(pRoundKey + nNR * XAES_BLOCK_SIZE)));
    _mm_storeu_si128((__m128i *)pBuffer, state);
}

static xbool_t XAES_CpuHas(xaes_engine_t eEngine) {
    if (eEngine == XAES_ENGINE_PORTABLE) return XTRUE;
    unsigned int eax, ebx, ecx, edx;
    // Engine values other than the two known ones are refused, and so is AES-NI when the processor
    // does not report the feature leaf. Running those instructions on a processor without them
    // would raise an illegal-instruction fault.
    if (eEngine != XAES_ENGINE_AESNI || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return XFALSE;
    return (ecx & bit_AES) && (edx & bit_SSE2);
}

#else

static xbool_t XAES_CpuHas(xaes_engine_t eEngine) {
    return eEngine == XAES_ENGINE_PORTABLE;
}

#endif

// -1 means the processor has not been probed yet; other values are an xaes_engine_t.
static std::atomic<int> g_aesEngine{-1};

// Probes on first use and caches the answer. Several threads may probe at the same time, but they
// reach the same result, and relaxed ordering is enough because no other data is published with
// it.
static xaes_engine_t XAES_Detect(void) {
    int nEngine = g_aesEngine.load(std::memory_order_relaxed);
    if (nEngine >= 0) return (xaes_engine_t)nEngine;
    xaes_engine_t eBest = XAES_CpuHas(XAES_ENGINE_AESNI) ? XAES_ENGINE_AESNI : XAES_ENGINE_PORTABLE;
    g_aesEngine.store((int)eBest, std::memory_order_relaxed);
    return eBest;
}

// Encrypts one block in place. CBC chaining, CMAC and the SIV counter stream all come through
// here, so an engine change applies to them from the next block on; the output is the same with
// either engine.
void XAES_CipherBlock(uint8_t nNR, uint8_t nNB, const uint8_t *pRoundKey, uint8_t *pBuffer) {
    (void)nNB; /* always 4 */
#if defined(__x86_64__)
    if (XAES_Detect() == XAES_ENGINE_AESNI) {
        XAES_CipherBlockNI(nNR, pRoundKey, pBuffer);
        return;
    }
#endif
    XAES_CipherBlockPortable(nNR, pRoundKey, pBuffer);
}

xaes_engine_t XAES_GetEngine(void) {
    return XAES_Detect();
}

// Replaces the choice for the whole process, not for one xaes_t. An engine the processor cannot
// run is refused and the current choice stays.
xbool_t XAES_SetEngine(xaes_engine_t eEngine) {
    if (!XAES_CpuHas(eEngine)) return XFALSE;
    g_aesEngine.store((int)eEngine, std::memory_order_relaxed);
    return XTRUE;
}

// Uses cmacRoundKey, which XAES_Init fills in for the two SIV modes. The input is chained like CBC
// from a zero block, with a subkey mixed into the last block.
void XAES_CMAC(const xaes_t *pAES, const uint8_t *pInput, size_t nLength, uint8_t *pMac) {
    XASSERT_VOID(pAES != NULL && pMac != NULL && (pInput != NULL || nLength == 0));
    const uint8_t *pKeys = pAES->ctx.cmacRoundKey;
    uint8_t nNR = pAES->ctx.nNR, nNB = pAES->ctx.nNB;

    uint8_t subkey[XAES_BLOCK_SIZE] = {0};
    XAES_CipherBlock(nNR, nNB, pKeys, subkey);
    XAES_Double(subkey); /* K1 */

    // An empty message still counts as one block, which is then all padding. 20 bytes make 2
    // blocks with 4 bytes in the last; 16 bytes make one full block.
    size_t nBlocks = nLength == 0 ? 1 : (nLength + XAES_BLOCK_SIZE - 1) / XAES_BLOCK_SIZE;
    size_t nLastLen = nLength - (nBlocks - 1) * XAES_BLOCK_SIZE;

    uint8_t last[XAES_BLOCK_SIZE] = {0};
    if (nLastLen == XAES_BLOCK_SIZE) {
        memcpy(last, pInput + (nBlocks - 1) * XAES_BLOCK_SIZE, XAES_BLOCK_SIZE);
    } else {
        if (nLastLen > 0) memcpy(last, pInput + (nBlocks - 1) * XAES_BLOCK_SIZE, nLastLen);
        // Padding is a single 1 bit and then zeros. Doubling the subkey a second time keeps a
        // padded short block distinct from a full block that happens to hold the same bytes.
        last[nLastLen] = 0x80;
        XAES_Double(subkey); /* K2 */
    }
    XAES_XorBlock(last, subkey);

    uint8_t mac[XAES_BLOCK_SIZE] = {0};
    for (size_t i = 0; i + 1 < nBlocks; i++) {
        XAES_XorBlock(mac, pInput + i * XAES_BLOCK_SIZE);
        XAES_CipherBlock(nNR, nNB, pKeys, mac);
    }
    XAES_XorBlock(mac, last);
    XAES_CipherBlock(nNR, nNB, pKeys, mac);

    // pMac is written after the input has been read, so input and output may be the same buffer;
    // XAES_S2V relies on this.
    memcpy(pMac, mac, XAES_BLOCK_SIZE);
    XAES_Wipe(subkey, sizeof(subkey));
    XAES_Wipe(last, sizeof(last));
}

// Derives the SIV tag from the plaintext and, in the nonce mode, from key.IV. It starts with the
// MAC of a zero block and folds in the rest, so both directions must run with the same mode.
int XAES_S2V(const xaes_t *pAES, const uint8_t *pPlain, size_t nLength, uint8_t *pSIV) {
    XASSERT(pAES != NULL && pSIV != NULL && (pPlain != NULL || nLength == 0), XSTDERR);

    uint8_t d[XAES_BLOCK_SIZE] = {0};
    XAES_CMAC(pAES, d, XAES_BLOCK_SIZE, d);

    if (pAES->mode == XAES_MODE_SIV_NONCE) {
        uint8_t mac[XAES_BLOCK_SIZE];
        XAES_CMAC(pAES, pAES->key.IV, XAES_BLOCK_SIZE, mac);
        XAES_Double(d);
        XAES_XorBlock(d, mac);
    }

    // With at least one full block, the running value is XORed into the last 16 bytes: for 20
    // bytes of plaintext, bytes 4 to 19. This happens on a copy because the plaintext is const
    // and, when encrypting, belongs to the caller.
    if (nLength >= XAES_BLOCK_SIZE) {
        uint8_t *pCopy = (uint8_t *)malloc(nLength);
        XASSERT(pCopy != NULL, XSTDERR);
        memcpy(pCopy, pPlain, nLength);
        XAES_XorBlock(pCopy + nLength - XAES_BLOCK_SIZE, d);
        XAES_CMAC(pAES, pCopy, nLength, pSIV);
        XAES_Wipe(pCopy, nLength);
        free(pCopy);
    } else {
        uint8_t t[XAES_BLOCK_SIZE] = {0};
        if (nLength > 0) memcpy(t, pPlain, nLength);
        // nLength is at most 15 here, so the marker byte fits. The extra doubling separates padded
        // short messages from full-length ones.
        t[nLength] = 0x80;
        XAES_Double(d);
        XAES_XorBlock(t, d);
        XAES_CMAC(pAES, t, XAES_BLOCK_SIZE, pSIV);
        XAES_Wipe(t, sizeof(t));
    }

    XAES_Wipe(d, sizeof(d));
    return XSTDOK;
}

// XORs the input with encrypted counter blocks, so the same call encrypts and decrypts. The
// forward cipher alone is needed in both directions.
void XAES_SIV_CTR(const xaes_t *pAES, const uint8_t *pSIV, const uint8_t *pInput, uint8_t *pOutput,
                  size_t nLength) {
    XASSERT_VOID(pAES != NULL && pSIV != NULL && (nLength == 0 || (pInput != NULL && pOutput != NULL)));

    uint8_t counter[XAES_BLOCK_SIZE];
    memcpy(counter, pSIV, XAES_BLOCK_SIZE);
    // The bits are cleared in the local counter, not in pSIV, whose full 16 bytes are still needed
    // as the tag.
    counter[8] &= 0x7f;
    counter[12] &= 0x7f;

    uint8_t stream[XAES_BLOCK_SIZE];
    for (size_t nDone = 0; nDone < nLength; nDone += XAES_BLOCK_SIZE) {
        memcpy(stream, counter, XAES_BLOCK_SIZE);
        XAES_CipherBlock(pAES->ctx.nNR, pAES->ctx.nNB, pAES->ctx.roundKey, stream);

        // A short last block uses part of the stream: 20 bytes take 16 in the first turn and 4 in
        // the second.
        size_t nTake = XSTD_MIN((size_t)XAES_BLOCK_SIZE, nLength - nDone);
        for (size_t i = 0; i < nTake; i++) pOutput[nDone + i] = pInput[nDone + i] ^ stream[i];

        /* The counter is one 128-bit big-endian number, as RFC 5297 has it; the two cleared bits
         * keep a carry out of the low word from happening below 32 GiB of message. */
        for (int i = XAES_BLOCK_SIZE - 1; i >= 0; i--)
            if (++counter[i] != 0) break;
    }

    XAES_Wipe(stream, sizeof(stream));
}
