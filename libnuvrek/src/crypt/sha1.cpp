#include "crypt/sha1.h"

#include "data/hex.h"

static inline uint32_t XSHA1_Rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

/* Adds nBytes to the bit count. The count is kept as two 32-bit words, but the sum is formed in 64
 * bits: a length shifted by 3 in 32 bits would lose its top bits for inputs of 512 MiB and more. */
static void XSHA1_AddCount(xsha1_ctx_t *pCtx, uint64_t nBytes) {
    uint64_t nBits = ((uint64_t)pCtx->count[1] << 32) | pCtx->count[0];
    nBits += nBytes << 3;
    pCtx->count[0] = (uint32_t)nBits;
    pCtx->count[1] = (uint32_t)(nBits >> 32);
}

/* The message schedule, kept as a rolling window of 16 words in the block itself. */
static inline uint32_t XSHA1_Word(xsha1_block_t *pBlock, int i) {
    if (i < 16) return pBlock->l[i];
    uint32_t w = XSHA1_Rol(
        pBlock->l[(i + 13) & 15] ^ pBlock->l[(i + 8) & 15] ^ pBlock->l[(i + 2) & 15] ^ pBlock->l[i & 15], 1);
    pBlock->l[i & 15] = w;
    return w;
}

void XSHA1_Init(xsha1_ctx_t *pCtx) {
    XASSERT_VOID(pCtx != NULL);
    pCtx->state[0] = 0x67452301;
    pCtx->state[1] = 0xEFCDAB89;
    pCtx->state[2] = 0x98BADCFE;
    pCtx->state[3] = 0x10325476;
    pCtx->state[4] = 0xC3D2E1F0;
    pCtx->count[0] = pCtx->count[1] = 0;
    memset(pCtx->buffer, 0, sizeof(pCtx->buffer));
}

void XSHA1_Transform(uint32_t state[5], const uint8_t buffer[XSHA1_BLOCK_SIZE]) {
    xsha1_block_t block;
    for (int i = 0; i < 16; i++)
        block.l[i] = ((uint32_t)buffer[i * 4] << 24) | ((uint32_t)buffer[i * 4 + 1] << 16) |
                     ((uint32_t)buffer[i * 4 + 2] << 8) | (uint32_t)buffer[i * 4 + 3];

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

    /* Four stretches of 20 rounds, each with its own function and constant, unrolled whole: -O2
     * unrolls no loop by itself, and rolled up every round shuffles the five words through memory and
     * indexes the schedule at run time, which costs a third of the speed. */
#define XSHA1_STEPS(nFrom, f, k)                                                                             \
    _Pragma("GCC unroll 20") for (int i = nFrom; i < nFrom + 20; i++) {                                      \
        uint32_t w = XSHA1_Word(&block, i);                                                                  \
        uint32_t t = XSHA1_Rol(a, 5) + (f) + e + (k) + w;                                                    \
        e = d;                                                                                               \
        d = c;                                                                                               \
        c = XSHA1_Rol(b, 30);                                                                                \
        b = a;                                                                                               \
        a = t;                                                                                               \
    }
    XSHA1_STEPS(0, d ^ (b & (c ^ d)), 0x5A827999)
    XSHA1_STEPS(20, b ^ c ^ d, 0x6ED9EBA1)
    XSHA1_STEPS(40, (b & c) | (d & (b | c)), 0x8F1BBCDC)
    XSHA1_STEPS(60, b ^ c ^ d, 0xCA62C1D6)
#undef XSHA1_STEPS

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    memset(&block, 0, sizeof(block));
}

void XSHA1_Update(xsha1_ctx_t *pCtx, const uint8_t *pData, size_t nLength) {
    XASSERT_VOID(pCtx != NULL && pData != NULL && nLength > 0);

    size_t nHave = (pCtx->count[0] >> 3) & 63;
    XSHA1_AddCount(pCtx, nLength);

    size_t i = 0;
    if (nHave + nLength >= XSHA1_BLOCK_SIZE) {
        i = XSHA1_BLOCK_SIZE - nHave;
        memcpy(&pCtx->buffer[nHave], pData, i);
        XSHA1_Transform(pCtx->state, pCtx->buffer);
        for (; i + XSHA1_BLOCK_SIZE <= nLength; i += XSHA1_BLOCK_SIZE)
            XSHA1_Transform(pCtx->state, &pData[i]);
        nHave = 0;
    }

    if (i < nLength) memcpy(&pCtx->buffer[nHave], &pData[i], nLength - i);
}

void XSHA1_Final(xsha1_ctx_t *pCtx, uint8_t uDigest[XSHA1_DIGEST_SIZE]) {
    XASSERT_VOID(pCtx != NULL && uDigest != NULL);

    uint8_t finalCount[8];
    for (int i = 0; i < 8; i++) finalCount[i] = (uint8_t)(pCtx->count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8));

    static const uint8_t pad[XSHA1_BLOCK_SIZE] = {0x80};
    size_t nHave = (pCtx->count[0] >> 3) & 63;
    size_t nPadLen = nHave < 56 ? 56 - nHave : 120 - nHave;
    XSHA1_Update(pCtx, pad, nPadLen);
    XSHA1_Update(pCtx, finalCount, sizeof(finalCount));

    for (int i = 0; i < XSHA1_DIGEST_SIZE; i++)
        uDigest[i] = (uint8_t)(pCtx->state[i >> 2] >> ((3 - (i & 3)) * 8));

    memset(pCtx, 0, sizeof(*pCtx));
}

XSTATUS XSHA1_Compute(uint8_t *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength) {
    XASSERT(pOutput != NULL && nSize >= XSHA1_DIGEST_SIZE, XSTDINV);
    xsha1_ctx_t ctx;
    XSHA1_Init(&ctx);
    /* The empty message is legal here; Update refuses a length of 0, so it is skipped. */
    if (pInput != NULL && nLength > 0) XSHA1_Update(&ctx, pInput, nLength);
    XSHA1_Final(&ctx, pOutput);
    return XSTDOK;
}

XSTATUS XSHA1_ComputeSum(char *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength) {
    XASSERT(pOutput != NULL && nSize > XSHA1_DIGEST_SIZE * 2, XSTDINV);
    uint8_t digest[XSHA1_DIGEST_SIZE];
    XSHA1_Compute(digest, sizeof(digest), pInput, nLength);
    XHex_Encode(pOutput, digest, sizeof(digest), XHEX_LOWER);
    return XSTDOK;
}

char *XSHA1_Sum(const uint8_t *pInput, size_t nLength) {
    char *pOutput = (char *)calloc(XSHA1_DIGEST_SIZE * 2 + 1, 1);
    if (pOutput == NULL) return NULL;
    XSHA1_ComputeSum(pOutput, XSHA1_DIGEST_SIZE * 2 + 1, pInput, nLength);
    return pOutput;
}

uint8_t *XSHA1_Encrypt(const uint8_t *pInput, size_t nLength) {
    uint8_t *pOutput = (uint8_t *)calloc(XSHA1_DIGEST_SIZE + 1, 1);
    if (pOutput == NULL) return NULL;
    XSHA1_Compute(pOutput, XSHA1_DIGEST_SIZE, pInput, nLength);
    return pOutput;
}
