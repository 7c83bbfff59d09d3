/*
 * Hashes a whole message in one call: XMD5_Compute pads a copy of the input, runs XMD5_Block over
 * it 64 bytes at a time and writes out the four state words. The state passes from block to block,
 * so the blocks must be taken in order. XMD5_Sum and XMD5_Encrypt allocate the result and leave
 * the checking of the input to XMD5_Compute.
 */
#include "crypt/md5.h"

#include "data/hex.h"

/* floor(abs(sin(i + 1)) * 2^32), RFC 1321. */
const uint32_t g_intRadians[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

/* Per-round shift amounts. */
const uint32_t g_radians[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value; the amounts in
// g_radians run from 4 to 23.
static inline uint32_t XMD5_Rol(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

static void XMD5_Block(uint32_t state[4], const uint8_t *pBlock) {
    uint32_t m[16];
    // Assembling the words byte by byte, low byte first, gives the same result on hosts of either
    // byte order.
    for (int i = 0; i < 16; i++)
        m[i] = (uint32_t)pBlock[i * 4] | ((uint32_t)pBlock[i * 4 + 1] << 8) |
               ((uint32_t)pBlock[i * 4 + 2] << 16) | ((uint32_t)pBlock[i * 4 + 3] << 24);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t f, g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each stretch of 16 steps uses every message word once, in its own order. Here steps
            // 16, 17 and 18 take words 1, 6 and 11; the next stretch starts at word 5 and the last
            // at word 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }

        // The order counts: d and c take their neighbours' old values before b changes, and the
        // new b still needs the old a, which is replaced last.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + XMD5_Rol(a + f + g_intRadians[i] + m[g], g_radians[i]);
        a = t;
    }

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

XSTATUS XMD5_Compute(uint8_t *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength) {
    XASSERT(pOutput != NULL && nSize >= XMD5_DIGEST_SIZE, XSTDINV);
    XASSERT(pInput != NULL || nLength == 0, XSTDINV);
    XASSERT(nLength <= SIZE_MAX - 2 * XMD5_BLOCK_SIZE, XSTDINV);

    /* The input, 0x80, zeros to 56 modulo 64 and the 64-bit bit length (little-endian). */
    size_t nPadded = ((nLength + 8) / XMD5_BLOCK_SIZE + 1) * XMD5_BLOCK_SIZE;
    // The cleared buffer supplies the zero padding. The length field needs 8 bytes after the 0x80,
    // so 55 input bytes still fit one block (nPadded 64), while 56 need two (128).
    uint8_t *pMessage = (uint8_t *)calloc(nPadded + XMD5_BLOCK_SIZE, 1);
    XASSERT(pMessage != NULL, XSTDERR);

    // A null pInput is allowed for the empty message, so memcpy is skipped then.
    if (nLength > 0) memcpy(pMessage, pInput, nLength);
    pMessage[nLength] = 0x80;
    uint64_t nBits = (uint64_t)nLength * 8;
    for (int i = 0; i < 8; i++) pMessage[nPadded - 8 + i] = (uint8_t)(nBits >> (8 * i));

    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t nOffset = 0; nOffset < nPadded; nOffset += XMD5_BLOCK_SIZE)
        XMD5_Block(state, pMessage + nOffset);

    // The digest is the state words low byte first: byte 5 is bits 8 to 15 of state[1].
    for (int i = 0; i < XMD5_DIGEST_SIZE; i++) pOutput[i] = (uint8_t)(state[i / 4] >> (8 * (i % 4)));

    free(pMessage);
    return XSTDOK;
}

char *XMD5_Sum(const uint8_t *pInput, size_t nLength) {
    uint8_t digest[XMD5_DIGEST_SIZE];
    char *pOutput = (char *)calloc(XMD5_DIGEST_SIZE * 2 + 1, 1);
    XASSERT(pOutput != NULL, NULL);

    if (XMD5_Compute(digest, sizeof(digest), pInput, nLength) != XSTDOK) {
        free(pOutput);
        return NULL;
    }

    return XHex_Encode(pOutput, digest, sizeof(digest), XHEX_LOWER);
}

uint8_t *XMD5_Encrypt(const uint8_t *pInput, size_t nLength) {
    uint8_t *pOutput = (uint8_t *)calloc(XMD5_DIGEST_SIZE + 1, 1);
    XASSERT(pOutput != NULL, NULL);

    // Passing 16 rather than the 17 allocated leaves the last byte at the zero calloc gave it.
    if (XMD5_Compute(pOutput, XMD5_DIGEST_SIZE, pInput, nLength) != XSTDOK) {
        free(pOutput);
        return NULL;
    }
    return pOutput;
}
