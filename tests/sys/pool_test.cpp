/*
 * Exercises the chunked pool allocator through its calls and by reading the chunk fields directly.
 * Most cases build a PoolFixture, allocate from it, then compare returned addresses, nSize, nUsed
 * and the pNext chain with exact values. Requests within a case build on one another, since a
 * block's place depends on what was taken or given back before it. The last case goes through the
 * xalloc family, which works on the heap when the pool is null and on the pool otherwise.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "sys/pool.h"

namespace {

// Owns one pool for the length of a case. A failing ASSERT returns from the test body early, and
// the destructor still releases the chunks then.
struct PoolFixture {
    xpool_t *pPool;
    explicit PoolFixture(size_t nSize) : pPool(XPool_Create(nSize)) {}
    ~PoolFixture() { XPool_Destroy(pPool); }
    // Measured from the first chunk's data, so the result has a meaning only for blocks that lie
    // in that chunk.
    size_t offsetOf(const void *pData) const { return (size_t)((const uint8_t *)pData - pPool->pData); }
};

size_t ChunkCount(const xpool_t *pPool) {
    size_t n = 0;
    for (; pPool != NULL; pPool = pPool->pNext) n++;
    return n;
}

} // namespace

TEST(Pool, FirstChunkSizeIsRoundedToEight) {
    struct Case {
        size_t request;
        size_t expect;
    };
    // A request is rounded up to a multiple of eight: 10 gives 16, 17 gives 24, and 16 stays as it
    // is. Zero selects the 4096-byte default.
    for (const Case &c : {Case{0, 4096}, Case{10, 16}, Case{16, 16}, Case{17, 24}, Case{1, 8}}) {
        SCOPED_TRACE(c.request);
        PoolFixture p(c.request);
        ASSERT_NE(nullptr, p.pPool);
        EXPECT_EQ(c.expect, XPool_GetSize(p.pPool));
        EXPECT_EQ(0u, XPool_GetUsed(p.pPool));
        EXPECT_EQ(1, p.pPool->bAlloc);
        EXPECT_EQ(nullptr, p.pPool->pNext);
    }
}

TEST(Pool, InitPreparesCallerOwnedChunk) {
    xpool_t pool;
    // The chunk header lives on the stack here, which is why bAlloc is 0 and why its fields can
    // still be read after XPool_Destroy has cleared them.
    ASSERT_EQ(XSTDOK, XPool_Init(&pool, 100));
    EXPECT_EQ(104u, pool.nSize);
    EXPECT_EQ(0, pool.bAlloc);
    EXPECT_NE(nullptr, XPool_Alloc(&pool, 5000)); // second chunk on the heap
    EXPECT_NE(nullptr, pool.pNext);
    XPool_Destroy(&pool);
    EXPECT_EQ(nullptr, pool.pData);
    EXPECT_EQ(nullptr, pool.pNext);
    EXPECT_EQ(0u, pool.nSize);
    EXPECT_EQ(0u, pool.nUsed);
}

TEST(Pool, BlocksAreAlignedForAnyRecord) {
    PoolFixture p(4096);
    // The odd sizes would misalign their successors if blocks were packed tightly. With 16-byte
    // alignment, pB cannot start before offset 16, nor pC before 32.
    void *pA = XPool_Alloc(p.pPool, 3);
    void *pB = XPool_Alloc(p.pPool, 8);
    void *pC = XPool_Alloc(p.pPool, 1);
    void *pD = XPool_Alloc(p.pPool, sizeof(long double));
    for (void *ptr : {pA, pB, pC, pD}) {
        ASSERT_NE(nullptr, ptr);
        EXPECT_EQ(0u, (uintptr_t)ptr % alignof(std::max_align_t));
    }
    // Consecutive requests stay in the same chunk, in the order they were made.
    EXPECT_EQ(0u, p.offsetOf(pA));
    EXPECT_LT(p.offsetOf(pA), p.offsetOf(pB));
    EXPECT_LT(p.offsetOf(pB), p.offsetOf(pC));
    EXPECT_EQ(1u, ChunkCount(p.pPool));
    // A record stored at an odd-sized predecessor's heel must be usable (sanitizer checks alignment).
    double *pValue = (double *)pB;
    *pValue = 1.5;
    EXPECT_EQ(1.5, *pValue);
}

TEST(Pool, LargeRequestAppendsChunkAndFirstFitReturnsToFirst) {
    PoolFixture p(4096);
    // 5000 bytes cannot fit into 4096, so the request gets a chunk of its own, which it fills
    // completely.
    void *pBig = XPool_Alloc(p.pPool, 5000);
    ASSERT_NE(nullptr, pBig);
    ASSERT_NE(nullptr, p.pPool->pNext);
    EXPECT_EQ(5000u, p.pPool->pNext->nSize);
    EXPECT_EQ(5000u, p.pPool->pNext->nUsed);
    EXPECT_EQ(pBig, p.pPool->pNext->pData);
    EXPECT_EQ(0u, XPool_GetUsed(p.pPool)); // the first chunk's use only

    // The search starts at the first chunk, which is still empty, so the block lands there
    // although a newer chunk exists. The use counter holds the plain 100, not a rounded size.
    void *pSmall = XPool_Alloc(p.pPool, 100);
    EXPECT_EQ(p.pPool->pData, pSmall);
    EXPECT_EQ(100u, XPool_GetUsed(p.pPool));
    EXPECT_EQ(2u, ChunkCount(p.pPool));
}

TEST(Pool, NewChunkTakesLastChunkSizeWhenLarger) {
    PoolFixture p(64);
    // After 60 of 64 bytes, the next 10 do not fit. Rounded up they need only 16, but the new
    // chunk takes the previous chunk's 64. The later 61 fits in neither chunk, which forces a
    // third.
    ASSERT_NE(nullptr, XPool_Alloc(p.pPool, 60));
    ASSERT_NE(nullptr, XPool_Alloc(p.pPool, 10));
    ASSERT_NE(nullptr, p.pPool->pNext);
    EXPECT_EQ(64u, p.pPool->pNext->nSize);
    ASSERT_NE(nullptr, XPool_Alloc(p.pPool, 61)); // third chunk: 61 rounded to 64
    ASSERT_NE(nullptr, p.pPool->pNext->pNext);
    EXPECT_EQ(64u, p.pPool->pNext->pNext->nSize);
}

TEST(Pool, RejectsNullPoolAndZeroSize) {
    PoolFixture p(64);
    EXPECT_EQ(nullptr, XPool_Alloc(NULL, 8));
    EXPECT_EQ(nullptr, XPool_Alloc(p.pPool, 0));
    EXPECT_EQ(nullptr, XPool_Realloc(NULL, NULL, 0, 8));
    EXPECT_EQ(nullptr, XPool_Realloc(p.pPool, NULL, 0, 0));
    EXPECT_EQ(0u, XPool_GetSize(NULL));
    EXPECT_EQ(0u, XPool_GetUsed(NULL));
    EXPECT_EQ(XSTDERR, XPool_Init(NULL, 8));
}

TEST(Pool, GivingBackTheMostRecentBlockMakesItReusable) {
    PoolFixture p(4096);
    void *pA = XPool_Alloc(p.pPool, 32);
    void *pB = XPool_Alloc(p.pPool, 32);
    size_t nUsed = XPool_GetUsed(p.pPool);

    // pA ends at offset 32 while the use stands at 64, so it is not the last block. pB ends
    // exactly at 64 and can be rolled back to 32.
    XPool_Free(p.pPool, pA, 32); // an earlier block: nothing changes
    EXPECT_EQ(nUsed, XPool_GetUsed(p.pPool));

    XPool_Free(p.pPool, pB, 32);
    EXPECT_EQ(32u, XPool_GetUsed(p.pPool));
    EXPECT_EQ(pB, XPool_Alloc(p.pPool, 32));

    XPool_Free(p.pPool, p.pPool->pData, 4096); // the block's start with the whole use: empty
    EXPECT_EQ(0u, XPool_GetUsed(p.pPool));

    int nOutside = 0;
    XPool_Free(p.pPool, &nOutside, sizeof(nOutside)); // not from the pool: ignored
    EXPECT_EQ(0u, XPool_GetUsed(p.pPool));
}

TEST(Pool, ReallocCopiesAndKeepsOldBlockOnFailure) {
    PoolFixture p(4096);
    char *pOld = (char *)XPool_Alloc(p.pPool, 8);
    // The eighth byte is the terminator, so the string comparison after growing needs the whole
    // old block copied.
    memcpy(pOld, "abcdefg", 8);
    char *pNew = (char *)XPool_Realloc(p.pPool, pOld, 8, 16);
    ASSERT_NE(nullptr, pNew);
    EXPECT_STREQ("abcdefg", pNew);

    char *pShrunk = (char *)XPool_Realloc(p.pPool, pNew, 16, 4);
    ASSERT_NE(nullptr, pShrunk);
    EXPECT_EQ(0, memcmp(pShrunk, "abcd", 4));
}

TEST(Pool, FailedReallocKeepsOldBlock) {
    // The sanitizer's allocator aborts on impossible sizes instead of returning null.
    if (getenv("CORV_SANITIZED") != NULL) GTEST_SKIP() << "needs an allocator that returns null";
    PoolFixture p(4096);
    char *pOld = (char *)XPool_Alloc(p.pPool, 4);
    memcpy(pOld, "abcd", 4);
    size_t nChunks = ChunkCount(p.pPool);
    // This size can still be rounded up to eight without wrapping round to a small number. The
    // chunk count shows that a failed request links no chunk.
    EXPECT_EQ(nullptr, XPool_Realloc(p.pPool, pOld, 4, SIZE_MAX - 64));
    EXPECT_EQ(0, memcmp(pOld, "abcd", 4));
    EXPECT_EQ(nChunks, ChunkCount(p.pPool));
}

TEST(Pool, ResetKeepsChunksForReuse) {
    PoolFixture p(64);
    // Each request fills a whole 64-byte chunk, so the second one has to add a chunk.
    XPool_Alloc(p.pPool, 64);
    XPool_Alloc(p.pPool, 64);
    xpool_t *pSecond = p.pPool->pNext;
    ASSERT_NE(nullptr, pSecond);
    XPool_Reset(p.pPool);
    EXPECT_EQ(0u, p.pPool->nUsed);
    EXPECT_EQ(0u, pSecond->nUsed);
    EXPECT_EQ(pSecond, p.pPool->pNext);
    EXPECT_NE(nullptr, pSecond->pData);
}

TEST(Alloc, OptionalPoolFallsBackToHeap) {
    EXPECT_EQ(nullptr, xalloc(NULL, 0));
    void *pHeap = xalloc(NULL, 24);
    ASSERT_NE(nullptr, pHeap);
    pHeap = xrealloc(NULL, pHeap, 24, 48);
    ASSERT_NE(nullptr, pHeap);
    xfree(NULL, pHeap);
    xfree(NULL, NULL);
    xfreen(NULL, NULL, 0);
    xfreen(NULL, xalloc(NULL, 8), 0);

    PoolFixture p(256);
    void *pA = xalloc(p.pPool, 32);
    ASSERT_NE(nullptr, pA);
    EXPECT_EQ(32u, XPool_GetUsed(p.pPool));
    xfree(p.pPool, pA); // a pool keeps its memory until reset
    EXPECT_EQ(32u, XPool_GetUsed(p.pPool));
    // With size 0 the pool cannot roll the block back and the use stays at 32; only the true size,
    // 32, empties it.
    xfreen(p.pPool, pA, 0);
    EXPECT_EQ(32u, XPool_GetUsed(p.pPool));
    xfreen(p.pPool, pA, 32);
    EXPECT_EQ(0u, XPool_GetUsed(p.pPool));

    EXPECT_EQ(nullptr, xrealloc(p.pPool, NULL, 0, 0));
    // A null old block makes this a plain allocation, and the emptied pool serves it from its very
    // start.
    void *pB = xrealloc(p.pPool, NULL, 0, 40);
    EXPECT_EQ(p.pPool->pData, pB);
}
