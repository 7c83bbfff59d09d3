/*
 * Computes SHA-256 digests, either through a streaming context or in one call. Init sets the
 * chaining state, Update compresses whole blocks straight from the input and keeps the remainder
 * in uBlock, and Final feeds the padding through Update before turning the state into big-endian
 * bytes. Compression goes through XSHA256_Compress, which picks one of three engines by a
 * process-wide atomic that is filled from CPUID on first use. The engines share one contract,
 * eight host-order state words and a count of whole blocks, so a context does not depend on which
 * engine handled its earlier blocks.
 */
#include "crypt/sha256.h"

#include "data/hex.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Entry i is added to schedule word i in round i. The vector engines load four entries at a time
// with unaligned loads, so the table needs no special alignment.
const uint32_t XSHA256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Padding source for Final: the initialiser sets the first byte and the language zeroes the other
// 63. The longest padding is 64 bytes, when 56 bytes are waiting (120 - 56), so the table is
// exactly long enough.
const uint8_t XSHA256P[64] = {0x80};

static const uint32_t g_sha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Contract of an engine: pState is eight host-order words updated in place, pData holds nBlocks *
// 64 readable bytes at any alignment, and nBlocks of 0 leaves the state as it was.
typedef void (*xsha256_compress_t)(uint32_t *pState, const uint8_t *pData, size_t nBlocks);

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
static inline uint32_t XSHA256_Ror(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Built byte by byte, so neither the alignment of p nor the byte order of the host matters. The
// casts come before the shifts because a uint8_t promotes to a signed int, where a shift by 24
// could reach the sign bit.
static inline uint32_t XSHA256_ReadBE(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void XSHA256_WriteBE(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// S0 and S1 mix the working variables a and e in a round, while G0 and G1 below derive new
// schedule words. Each macro expands its argument three times, so pass nothing with side effects.
#define XSHA256_S0(x) (XSHA256_Ror(x, 2) ^ XSHA256_Ror(x, 13) ^ XSHA256_Ror(x, 22))
#define XSHA256_S1(x) (XSHA256_Ror(x, 6) ^ XSHA256_Ror(x, 11) ^ XSHA256_Ror(x, 25))
#define XSHA256_G0(x) (XSHA256_Ror(x, 7) ^ XSHA256_Ror(x, 18) ^ ((x) >> 3))
#define XSHA256_G1(x) (XSHA256_Ror(x, 17) ^ XSHA256_Ror(x, 19) ^ ((x) >> 10))

/* One round with the word W[i] + K[i] already summed in x. Ch is written as a sum of two disjoint
 * masks and Maj reuses a ^ b of the previous round as its b ^ c: both shorten the chain the
 * processor waits on, the gain that lets the fast engines keep up with hand-written assembly. */
#define XSHA256_ROUND(a, b, c, d, e, f, g, h, x)                                                             \
    {                                                                                                        \
        h += (x) + (((e) & (f)) + (~(e) & (g)));                                                             \
        h += XSHA256_S1(e);                                                                                  \
        d += h;                                                                                              \
        uint32_t ab = (a) ^ (b);                                                                             \
        h += ((ab & bc) ^ (b));                                                                              \
        h += XSHA256_S0(a);                                                                                  \
        bc = ab;                                                                                             \
    }

// Instead of moving eight variables after each round, the argument names rotate: the new a is left
// in h, so the next round names h first. After eight rounds the names are back where they began,
// which is why the blocks of eight can be chained. The caller must have a to h and bc in scope,
// with bc equal to b ^ c.
#define XSHA256_ROUND8(W, i)                                                                                 \
    XSHA256_ROUND(a, b, c, d, e, f, g, h, W(i))                                                              \
    XSHA256_ROUND(h, a, b, c, d, e, f, g, W(i + 1))                                                          \
    XSHA256_ROUND(g, h, a, b, c, d, e, f, W(i + 2))                                                          \
    XSHA256_ROUND(f, g, h, a, b, c, d, e, W(i + 3))                                                          \
    XSHA256_ROUND(e, f, g, h, a, b, c, d, W(i + 4))                                                          \
    XSHA256_ROUND(d, e, f, g, h, a, b, c, W(i + 5))                                                          \
    XSHA256_ROUND(c, d, e, f, g, h, a, b, W(i + 6))                                                          \
    XSHA256_ROUND(b, c, d, e, f, g, h, a, W(i + 7))

/* Portable form: a 16-word rolling message schedule. */
#define XSHA256_WLOAD(i) (W[i] + XSHA256K[i])
// Makes word i in place of word i - 16 and yields it with its constant added. For i = 16 that is
// W[0] += G1(W[14]) + W[9] + G0(W[1]). Because it writes to W, it must be expanded once per round
// and in rising order of i; XSHA256_ROUND uses its x a single time for this to hold.
#define XSHA256_WNEXT(i)                                                                                     \
    (W[(i)&15] += XSHA256_G1(W[((i)-2) & 15]) + W[((i)-7) & 15] + XSHA256_G0(W[((i)-15) & 15]),              \
     W[(i)&15] + XSHA256K[i])

static void XSHA256_CompressPortable(uint32_t *pState, const uint8_t *pData, size_t nBlocks) {
    for (; nBlocks > 0; nBlocks--, pData += XSHA256_BLOCK_SIZE) {
        uint32_t W[16];
        for (int i = 0; i < 16; i++) W[i] = XSHA256_ReadBE(pData + 4 * i);

        uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];
        uint32_t e = pState[4], f = pState[5], g = pState[6], h = pState[7];
        // Seeds the value that the first round expects from a round before it. From then on each
        // round leaves its own a ^ b here, which is b ^ c once the names have shifted by one.
        uint32_t bc = b ^ c;

        // The first 16 rounds take the message words as loaded; the 48 in the loop below derive
        // theirs from the rolling window.
        XSHA256_ROUND8(XSHA256_WLOAD, 0)
        XSHA256_ROUND8(XSHA256_WLOAD, 8)
        for (int i = 16; i < 64; i += 16) {
            XSHA256_ROUND8(XSHA256_WNEXT, i)
            XSHA256_ROUND8(XSHA256_WNEXT, i + 8)
        }

        // The result of the rounds is added to the state the block started from, modulo 2^32, and
        // that sum is the starting state of the next block.
        pState[0] += a, pState[1] += b, pState[2] += c, pState[3] += d;
        pState[4] += e, pState[5] += f, pState[6] += g, pState[7] += h;
    }
}

#if defined(__x86_64__)

// The target attribute lets these functions use AVX2 and BMI instructions while the rest of the
// code is built for the baseline processor. They may therefore run only after XSHA256_CpuHas has
// confirmed the features.
#define XSHA256_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#define XSHA256_AVX2_INLINE __attribute__((target("avx2,bmi,bmi2"), always_inline)) static inline

// AVX2 has no 32-bit rotate, so two shifts and an OR stand in for it on all eight words.
XSHA256_AVX2_INLINE __m256i XSHA256_Ror8(__m256i x, int n) {
    return _mm256_or_si256(_mm256_srli_epi32(x, n), _mm256_slli_epi32(x, 32 - n));
}

/* Four schedule words W[i+16..i+19] from A = W[i..i+3] ... D = W[i+12..i+15], for two blocks at
 * once (one per 128-bit lane). sigma1 needs W[i+14] and W[i+15] for the first two words but the
 * words just made for the last two, hence the two halves. */
#define XSHA256_SCHED(A, B, C, D)                                                                            \
    {                                                                                                        \
        __m256i w15 = _mm256_alignr_epi8(B, A, 4);                                                           \
        __m256i w7 = _mm256_alignr_epi8(D, C, 4);                                                            \
        __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(XSHA256_Ror8(w15, 7), XSHA256_Ror8(w15, 18)),         \
                                      _mm256_srli_epi32(w15, 3));                                            \
        __m256i t = _mm256_add_epi32(_mm256_add_epi32(A, s0), w7);                                           \
        __m256i w2 = _mm256_shuffle_epi32(D, 0xfa);                                                          \
        __m256i s1 =                                                                                         \
            _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(w2, 17), _mm256_srli_epi64(w2, 19)),         \
                             _mm256_srli_epi32(w2, 10));                                                     \
        t = _mm256_add_epi32(t, _mm256_shuffle_epi8(s1, lowHalf));                                           \
        __m256i w3 = _mm256_shuffle_epi32(t, 0x50);                                                          \
        s1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_srli_epi64(w3, 17), _mm256_srli_epi64(w3, 19)),        \
                              _mm256_srli_epi32(w3, 10));                                                    \
        A = _mm256_add_epi32(t, _mm256_shuffle_epi8(s1, highHalf));                                          \
    }

/* W + K of both blocks: words i..i+3 of the first block at wk[2i], of the second at wk[2i + 4].
 * The empty asm tells the compiler the words must be read back from memory: left to itself it
 * pulls them out of the vector registers with two-uop extracts that take ports the scalar rounds
 * need, which costs about a tenth of the speed. */
#define XSHA256_STORE(X, i)                                                                                  \
    _mm256_store_si256(                                                                                      \
        (__m256i *)&wk[(i)*2],                                                                               \
        _mm256_add_epi32(X, _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)&XSHA256K[i]))));   \
    __asm__ volatile("" : : "r"(wk) : "memory");

// Index of round i in the interleaved buffer, where groups of four words alternate between the
// blocks. For i = 5, the first block reads wk[4 * 2 + 1] = wk[9] and the second wk[4 * 2 + 4 + 1]
// = wk[13].
#define XSHA256_WK0(i) wk[((i) & ~3) * 2 + ((i)&3)]
#define XSHA256_WK1(i) wk[((i) & ~3) * 2 + 4 + ((i)&3)]

// The two halves of XSHA256_ROUND8. Four rounds leave the names rotated halfway, so 4B starts at e
// and the two must strictly alternate, beginning with 4A.
#define XSHA256_ROUND4A(W, i)                                                                                \
    XSHA256_ROUND(a, b, c, d, e, f, g, h, W(i))                                                              \
    XSHA256_ROUND(h, a, b, c, d, e, f, g, W(i + 1))                                                          \
    XSHA256_ROUND(g, h, a, b, c, d, e, f, W(i + 2))                                                          \
    XSHA256_ROUND(f, g, h, a, b, c, d, e, W(i + 3))
#define XSHA256_ROUND4B(W, i)                                                                                \
    XSHA256_ROUND(e, f, g, h, a, b, c, d, W(i))                                                              \
    XSHA256_ROUND(d, e, f, g, h, a, b, c, W(i + 1))                                                          \
    XSHA256_ROUND(c, d, e, f, g, h, a, b, W(i + 2))                                                          \
    XSHA256_ROUND(b, c, d, e, f, g, h, a, W(i + 3))

/* Sixteen rounds of the first block with the next sixteen schedule words of both blocks made in
 * between, so the vector unit works while the scalar rounds wait on their own results. */
#define XSHA256_ROUND16_SCHED(i)                                                                             \
    XSHA256_STORE(Y0, i)                                                                                     \
    XSHA256_ROUND4A(XSHA256_WK0, i)                                                                          \
    XSHA256_SCHED(Y0, Y1, Y2, Y3)                                                                            \
    XSHA256_STORE(Y1, i + 4)                                                                                 \
    XSHA256_ROUND4B(XSHA256_WK0, i + 4)                                                                      \
    XSHA256_SCHED(Y1, Y2, Y3, Y0)                                                                            \
    XSHA256_STORE(Y2, i + 8) XSHA256_ROUND4A(XSHA256_WK0, i + 8) XSHA256_SCHED(Y2, Y3, Y0, Y1)               \
        XSHA256_STORE(Y3, i + 12) XSHA256_ROUND4B(XSHA256_WK0, i + 12) XSHA256_SCHED(Y3, Y0, Y1, Y2)
// The final 16 rounds need no further schedule words, so nothing is derived here. The sums are
// still stored for both lanes, because the rounds of the second block read them later.
#define XSHA256_ROUND16_LAST(i)                                                                              \
    XSHA256_STORE(Y0, i)                                                                                     \
    XSHA256_ROUND4A(XSHA256_WK0, i)                                                                          \
    XSHA256_STORE(Y1, i + 4)                                                                                 \
    XSHA256_ROUND4B(XSHA256_WK0, i + 4)                                                                      \
    XSHA256_STORE(Y2, i + 8)                                                                                 \
    XSHA256_ROUND4A(XSHA256_WK0, i + 8) XSHA256_STORE(Y3, i + 12) XSHA256_ROUND4B(XSHA256_WK0, i + 12)

// Puts 16 bytes of the first block in the low lane and 16 of the second in the high lane. The cast
// leaves the upper half undefined until the insert fills it; the shuffle then works within each
// lane, turning big-endian words into host order.
XSHA256_AVX2_INLINE __m256i XSHA256_Load2(const uint8_t *pFirst, const uint8_t *pSecond, __m256i swap) {
    __m128i lo = _mm_loadu_si128((const __m128i *)pFirst);
    __m128i hi = _mm_loadu_si128((const __m128i *)pSecond);
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), swap);
}

/* One or two blocks: the schedule of both is made together, the rounds of the second block then run
 * on the stored words alone. A lone block is scheduled with itself in the second lane. */
template <bool bPair>
XSHA256_AVX2_INLINE void XSHA256_AVX2Blocks(uint32_t *pState, const uint8_t *pData, uint32_t *wk) {
    // _mm_set_epi8 lists the highest byte first, so result byte 0 takes source byte 3, byte 1
    // takes byte 2, and so on: each 4-byte word is reversed.
    const __m256i swap =
        _mm256_broadcastsi128_si256(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    // XSHA256_SCHED doubles each word to fill 64 bits, so that a plain 64-bit shift acts as a
    // 32-bit rotate whose result is in the low word of each pair. These masks gather words 0 and 2
    // into the low or the high half of the lane and zero the rest (-1), so adding them touches
    // just the two words being finished.
    const __m256i lowHalf =
        _mm256_broadcastsi128_si256(_mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 11, 10, 9, 8, 3, 2, 1, 0));
    const __m256i highHalf =
        _mm256_broadcastsi128_si256(_mm_set_epi8(11, 10, 9, 8, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1));

    // A lone block must not read past the input, so both lanes load the same 64 bytes and the
    // second lane's results go unused.
    const uint8_t *pSecond = bPair ? pData + XSHA256_BLOCK_SIZE : pData;
    __m256i Y0 = XSHA256_Load2(pData, pSecond, swap);
    __m256i Y1 = XSHA256_Load2(pData + 16, pSecond + 16, swap);
    __m256i Y2 = XSHA256_Load2(pData + 32, pSecond + 32, swap);
    __m256i Y3 = XSHA256_Load2(pData + 48, pSecond + 48, swap);

    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];
    uint32_t e = pState[4], f = pState[5], g = pState[6], h = pState[7];
    uint32_t bc = b ^ c;
    // Each scheduling step overwrites the oldest of the four vectors with the next four words.
    // After 16 rounds Y0 holds the oldest words again, so the same macro can be repeated with the
    // next offset.
    XSHA256_ROUND16_SCHED(0)
    XSHA256_ROUND16_SCHED(16)
    XSHA256_ROUND16_SCHED(32)
    XSHA256_ROUND16_LAST(48)
    a = pState[0] += a, b = pState[1] += b, c = pState[2] += c, d = pState[3] += d;
    e = pState[4] += e, f = pState[5] += f, g = pState[6] += g, h = pState[7] += h;
    if (!bPair) return;

    // The second block starts from the state that the first has just produced, which a to h now
    // hold. bc still belongs to the last round of the first block and has to be seeded again.
    bc = b ^ c;
    XSHA256_ROUND8(XSHA256_WK1, 0)
    XSHA256_ROUND8(XSHA256_WK1, 8)
    XSHA256_ROUND8(XSHA256_WK1, 16)
    XSHA256_ROUND8(XSHA256_WK1, 24)
    XSHA256_ROUND8(XSHA256_WK1, 32)
    XSHA256_ROUND8(XSHA256_WK1, 40)
    XSHA256_ROUND8(XSHA256_WK1, 48)
    XSHA256_ROUND8(XSHA256_WK1, 56)
    pState[0] += a, pState[1] += b, pState[2] += c, pState[3] += d;
    pState[4] += e, pState[5] += f, pState[6] += g, pState[7] += h;
}

// Takes the blocks in pairs and a last odd one alone: five blocks run as two pairs and a single.
XSHA256_AVX2 static void XSHA256_CompressAVX2(uint32_t *pState, const uint8_t *pData, size_t nBlocks) {
    // Holds 64 round sums for each of two blocks. The 32-byte alignment is required by the aligned
    // vector store in XSHA256_STORE.
    alignas(32) uint32_t wk[128];
    for (; nBlocks >= 2; nBlocks -= 2, pData += 2 * XSHA256_BLOCK_SIZE)
        XSHA256_AVX2Blocks<true>(pState, pData, wk);
    if (nBlocks) XSHA256_AVX2Blocks<false>(pState, pData, wk);
}

/* The SHA extensions keep the state as ABEF and CDGH and take two rounds per instruction. */
#define XSHA256_NI __attribute__((target("sha,sse4.1")))

XSHA256_NI static void XSHA256_CompressNI(uint32_t *pState, const uint8_t *pData, size_t nBlocks) {
    // The same reversal of bytes within each 32-bit word as in the AVX2 form, written as two
    // 64-bit halves.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // Regroups the state into the order that the SHA instructions expect. The letters in the notes
    // run from the highest word of the register to the lowest.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&pState[0]), 0xB1);    /* CDAB */
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&pState[4]), 0x1B); /* EFGH */
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                       /* ABEF */
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                            /* CDGH */

    for (; nBlocks > 0; nBlocks--, pData += XSHA256_BLOCK_SIZE) {
        __m128i abefSave = state0, cdghSave = state1;
        // A ring of four registers holding the latest 16 schedule words. Step j covers rounds 4j
        // to 4j + 3 and uses msg[j & 3], whose earlier content is then no longer needed.
        __m128i msg[4];

#pragma GCC unroll 16
        for (int j = 0; j < 16; j++) {
            __m128i &cur = msg[j & 3];
            if (j < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(pData + 16 * j)), swap);

            __m128i wk = _mm_add_epi32(cur, _mm_loadu_si128((const __m128i *)&XSHA256K[4 * j]));
            // Two rounds on the low two sums. The instruction returns the new ABEF, and the old
            // ABEF serves as the new CDGH, so the two variables trade roles here and trade back at
            // the second call below.
            state1 = _mm_sha256rnds2_epu32(state1, state0, wk);
            // Completes the words of step j + 1. Steps 0 to 3 load theirs from the message, so
            // this begins at j = 3, and after j = 15 there is no further step. At j = 3 the
            // shifted pair supplies W[9] to W[12], the words seven places before W[16] to W[19].
            if (j >= 3 && j <= 14) {
                __m128i &next = msg[(j + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, msg[(j + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            // The shuffle moves the upper two sums into the low half, the part that the
            // instruction reads.
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(wk, 0x0E));
            // Starts the words of step j + 3 from those of step j - 1. It has to follow the block
            // above, which still reads that register in its original form. At j = 12 it prepares
            // step 15, the last one.
            if (j >= 1 && j <= 12) msg[(j + 3) & 3] = _mm_sha256msg1_epu32(msg[(j + 3) & 3], cur);
        }

        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
    }

    // Undoes the regrouping, so the caller gets the words back in the order a to h that the other
    // engines use.
    tmp = _mm_shuffle_epi32(state0, 0x1B);       /* FEBA */
    state1 = _mm_shuffle_epi32(state1, 0xB1);    /* DCHG */
    state0 = _mm_blend_epi16(tmp, state1, 0xF0); /* DCBA */
    state1 = _mm_alignr_epi8(state1, tmp, 8);    /* HGFE */
    _mm_storeu_si128((__m128i *)&pState[0], state0);
    _mm_storeu_si128((__m128i *)&pState[4], state1);
}

// Says whether this processor can run an engine. A value outside the enumeration gives XFALSE, so
// XSHA256_SetEngine refuses it.
static xbool_t XSHA256_CpuHas(xsha256_engine_t eEngine) {
    unsigned int eax, ebx, ecx, edx;
    if (eEngine == XSHA256_ENGINE_PORTABLE) return XTRUE;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return XFALSE;
    // The SHA engine also uses a blend from SSE4.1 and byte shuffles from SSSE3, so both are
    // required. These flags must be worked out before the leaf 7 query overwrites ecx.
    xbool_t bSSE41 = (ecx & bit_SSE4_1) && (ecx & bit_SSSE3);
    /* AVX state must also be enabled by the operating system (OSXSAVE and XCR0). */
    xbool_t bOSAVX = (ecx & bit_OSXSAVE) && (ecx & bit_AVX);
    // xgetbv faults unless the operating system has enabled it, so it runs only once the OSXSAVE
    // bit has been seen. Both bits of the mask 6 must be set, for the SSE and the AVX register
    // state.
    if (bOSAVX) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        bOSAVX = (lo & 6) == 6;
    }
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return XFALSE;
    if (eEngine == XSHA256_ENGINE_SHANI) return bSSE41 && (ebx & bit_SHA);
    if (eEngine == XSHA256_ENGINE_AVX2)
        return bOSAVX && (ebx & bit_AVX2) && (ebx & bit_BMI) && (ebx & bit_BMI2);
    return XFALSE;
}

#else

static xbool_t XSHA256_CpuHas(xsha256_engine_t eEngine) {
    return eEngine == XSHA256_ENGINE_PORTABLE;
}

#endif

static xsha256_compress_t XSHA256_EngineFunc(xsha256_engine_t eEngine) {
#if defined(__x86_64__)
    if (eEngine == XSHA256_ENGINE_SHANI) return XSHA256_CompressNI;
    if (eEngine == XSHA256_ENGINE_AVX2) return XSHA256_CompressAVX2;
#endif
    (void)eEngine;
    return XSHA256_CompressPortable;
}

// -1 means not chosen yet; the engine values start at 0.
static std::atomic<int> g_sha256Engine{-1};

// Returns the stored engine, or probes the processor once and stores the result. A choice made
// earlier by XSHA256_SetEngine is found here and no probe takes place. Relaxed ordering is enough
// because no other data is published through this value.
static xsha256_engine_t XSHA256_Detect(void) {
    int nEngine = g_sha256Engine.load(std::memory_order_relaxed);
    if (nEngine >= 0) return (xsha256_engine_t)nEngine;

    xsha256_engine_t eBest = XSHA256_ENGINE_PORTABLE;
    if (XSHA256_CpuHas(XSHA256_ENGINE_SHANI))
        eBest = XSHA256_ENGINE_SHANI;
    else if (XSHA256_CpuHas(XSHA256_ENGINE_AVX2))
        eBest = XSHA256_ENGINE_AVX2;

    /* Threads racing here all find the same answer. */
    g_sha256Engine.store((int)eBest, std::memory_order_relaxed);
    return eBest;
}

// The engine is looked up once per call, so a run of blocks stays on one engine and a switch takes
// effect at the next call.
static inline void XSHA256_Compress(uint32_t *pState, const uint8_t *pData, size_t nBlocks) {
    XSHA256_EngineFunc(XSHA256_Detect())(pState, pData, nBlocks);
}

void XSHA256_Init(xsha256_t *pSha) {
    XASSERT_VOID(pSha != NULL);
    memcpy(pSha->uDigest.hBytes, g_sha256Init, sizeof(g_sha256Init));
    memset(pSha->uBlock.block, 0, sizeof(pSha->uBlock.block));
    pSha->nTotalSize = 0;
    pSha->nSize = 0;
}

// Tops up a partly filled uBlock first, then compresses whole blocks from pData, then keeps the
// tail. With 10 bytes waiting and 150 new ones, 54 complete the buffer, 64 are compressed directly
// and 32 are left waiting.
void XSHA256_Update(xsha256_t *pSha, const uint8_t *pData, size_t nLength) {
    if (pSha == NULL || pData == NULL || nLength == 0) return;
    pSha->nTotalSize += nLength;

    if (pSha->nSize > 0) {
        size_t nTake = XSTD_MIN(nLength, XSHA256_BLOCK_SIZE - pSha->nSize);
        memcpy(pSha->uBlock.block + pSha->nSize, pData, nTake);
        pSha->nSize += nTake;
        pData += nTake;
        nLength -= nTake;
        // The input ran out before the block was full. Beyond this test the buffer is complete,
        // and ProcessBlock empties it, so the tail below can be copied to its start.
        if (pSha->nSize < XSHA256_BLOCK_SIZE) return;
        XSHA256_ProcessBlock(pSha);
    }

    /* Whole blocks are compressed straight from the caller's buffer. */
    size_t nBlocks = nLength / XSHA256_BLOCK_SIZE;
    if (nBlocks > 0) {
        XSHA256_Compress(pSha->uDigest.hBytes, pData, nBlocks);
        pData += nBlocks * XSHA256_BLOCK_SIZE;
        nLength -= nBlocks * XSHA256_BLOCK_SIZE;
    }

    if (nLength > 0) {
        memcpy(pSha->uBlock.block, pData, nLength);
        pSha->nSize = nLength;
    }
}

void XSHA256_Final(xsha256_t *pSha, uint8_t *pDigest) {
    XASSERT_VOID(pSha != NULL);
    // The bit length must be taken before the padding is fed in, since Update adds those bytes to
    // nTotalSize as well.
    uint64_t nBits = (uint64_t)pSha->nTotalSize * 8;

    /* 0x80, then zeros until 56 bytes modulo 64, then the bit length: one or two blocks. */
    size_t nPadLen = (pSha->nSize < 56) ? (56 - pSha->nSize) : (120 - pSha->nSize);
    uint8_t lengthBytes[XSHA256_LENGTH_SIZE];
    for (int i = 0; i < XSHA256_LENGTH_SIZE; i++) lengthBytes[i] = (uint8_t)(nBits >> (56 - 8 * i));

    // These two calls bring the total to a multiple of 64, so the last block is compressed inside
    // Update and nothing stays waiting. With 3 bytes waiting: 3 + 53 + 8 = 64, one block. With 60
    // waiting: 60 + 60 + 8 = 128, two blocks.
    XSHA256_Update(pSha, XSHA256P, nPadLen);
    XSHA256_Update(pSha, lengthBytes, XSHA256_LENGTH_SIZE);

    for (int i = 0; i < 8; i++) {
        // digest and hBytes share storage, so the word is read out before its own four bytes are
        // overwritten.
        uint32_t nWord = pSha->uDigest.hBytes[i];
        XSHA256_WriteBE(&pSha->uDigest.digest[i * 4], nWord);
    }

    if (pDigest != NULL) memcpy(pDigest, pSha->uDigest.digest, XSHA256_DIGEST_SIZE);
}

// Covers only the blocks already compressed; bytes still waiting in uBlock do not show in the
// result.
void XSHA256_FinalRaw(const xsha256_t *pSha, uint8_t *pDigest) {
    XASSERT_VOID(pSha != NULL && pDigest != NULL);
    for (int i = 0; i < 8; i++) XSHA256_WriteBE(&pDigest[i * 4], pSha->uDigest.hBytes[i]);
}

// Compresses all 64 bytes of uBlock whatever nSize says, so the caller must have filled it. It
// marks the buffer empty but leaves nTotalSize alone; Update has already counted the bytes.
void XSHA256_ProcessBlock(xsha256_t *pSha) {
    XASSERT_VOID(pSha != NULL);
    XSHA256_Compress(pSha->uDigest.hBytes, pSha->uBlock.block, 1);
    pSha->nSize = 0;
}

// nSize is the room in pOutput and nLength the size of the input. A null pInput or a length of 0
// yields the digest of the empty message, since Update then adds nothing.
XSTATUS XSHA256_Compute(uint8_t *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength) {
    if (pOutput == NULL || nSize < XSHA256_DIGEST_SIZE) return XSTDERR;
    xsha256_t sha;
    XSHA256_Init(&sha);
    XSHA256_Update(&sha, pInput, nLength);
    XSHA256_Final(&sha, pOutput);
    return XSTDOK;
}

XSTATUS XSHA256_ComputeSum(char *pOutput, size_t nSize, const uint8_t *pInput, size_t nLength) {
    // The comparison is <= because 64 digits need a 65th byte for the terminator.
    if (pOutput == NULL || nSize <= XSHA256_DIGEST_SIZE * 2) return XSTDERR;
    uint8_t digest[XSHA256_DIGEST_SIZE];
    XSHA256_Compute(digest, sizeof(digest), pInput, nLength);
    XHex_Encode(pOutput, digest, sizeof(digest), XHEX_LOWER);
    return XSTDOK;
}

char *XSHA256_Sum(const uint8_t *pInput, size_t nLength) {
    char *pOutput = (char *)calloc(XSHA256_DIGEST_SIZE * 2 + 1, 1);
    if (pOutput == NULL) return NULL;
    XSHA256_ComputeSum(pOutput, XSHA256_DIGEST_SIZE * 2 + 1, pInput, nLength);
    return pOutput;
}

uint8_t *XSHA256_Encrypt(const uint8_t *pInput, size_t nLength) {
    // Compute is told of 32 bytes only, so the extra byte keeps the zero from calloc. The digest
    // is binary and may itself contain zero bytes, so its length cannot be found by looking for
    // the terminator.
    uint8_t *pOutput = (uint8_t *)calloc(XSHA256_DIGEST_SIZE + 1, 1);
    if (pOutput == NULL) return NULL;
    XSHA256_Compute(pOutput, XSHA256_DIGEST_SIZE, pInput, nLength);
    return pOutput;
}

xsha256_engine_t XSHA256_GetEngine(void) {
    return XSHA256_Detect();
}

// The check comes before the store because running an engine on a processor without its
// instructions would end in an illegal-instruction fault. The setting applies to the whole
// process, not to one context.
xbool_t XSHA256_SetEngine(xsha256_engine_t eEngine) {
    if (!XSHA256_CpuHas(eEngine)) return XFALSE;
    g_sha256Engine.store((int)eEngine, std::memory_order_relaxed);
    return XTRUE;
}
