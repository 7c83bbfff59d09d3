#include <gtest/gtest.h>

#include "crypt/sha1.h"
#include "hex.h"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <string>

using corv_test::Bytes;
using corv_test::FromText;
using corv_test::ToHex;

namespace {

std::string OpenSSLDigest(const uint8_t *p, size_t n) {
    uint8_t md[20];
    unsigned int nLen = 0;
    EXPECT_EQ(1, EVP_Digest(p, n, md, &nLen, EVP_sha1(), nullptr));
    return ToHex(md, nLen);
}

std::string Compute(const uint8_t *p, size_t n) {
    uint8_t out[20];
    EXPECT_EQ(1, XSHA1_Compute(out, sizeof(out), p, n));
    return ToHex(out, sizeof(out));
}

} // namespace

TEST(SHA1, MatchesFips180Examples) {
    struct Case {
        std::string sInput;
        const char *pDigest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sInput.size());
        Bytes in = FromText(c.sInput);
        EXPECT_EQ(c.pDigest, Compute(in.data(), in.size()));
        char *pSum = XSHA1_Sum(in.data(), in.size());
        ASSERT_NE(nullptr, pSum);
        EXPECT_STREQ(c.pDigest, pSum);
        free(pSum);
    }
}

TEST(SHA1, AgreesWithOpenSSLAcrossBlockBoundaries) {
    for (size_t n : {1, 55, 56, 57, 63, 64, 65, 127, 128, 129, 1000}) {
        SCOPED_TRACE(n);
        Bytes in = corv_test::Pattern(n, (uint32_t)n);
        std::string sWant = OpenSSLDigest(in.data(), n);
        EXPECT_EQ(sWant, Compute(in.data(), n));

        xsha1_ctx_t ctx;
        XSHA1_Init(&ctx);
        for (uint8_t b : in) XSHA1_Update(&ctx, &b, 1);
        uint8_t out[20];
        XSHA1_Final(&ctx, out);
        EXPECT_EQ(sWant, ToHex(out, 20));
    }
}

TEST(SHA1, ChecksOutputSizes) {
    uint8_t raw[20];
    char text[41];
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, XSHA1_Compute(raw, 19, (const uint8_t *)"abc", 3));
    EXPECT_EQ(-2, XSHA1_ComputeSum(text, 40, (const uint8_t *)"abc", 3));
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("sha1.cpp:XSHA1_Compute()")) << sOut;
    EXPECT_EQ(1, XSHA1_ComputeSum(text, 41, (const uint8_t *)"abc", 3));
    EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", text);

    uint8_t *p = XSHA1_Encrypt((const uint8_t *)"abc", 3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", ToHex(p, 20));
    EXPECT_EQ(0, p[20]);
    free(p);
}

TEST(SHA1, UpdateWithNothingLeavesContextUnchanged) {
    xsha1_ctx_t ctx;
    XSHA1_Init(&ctx);
    XSHA1_Update(&ctx, (const uint8_t *)"ab", 2);
    xsha1_ctx_t before = ctx;
    testing::internal::CaptureStdout();
    XSHA1_Update(&ctx, (const uint8_t *)"c", 0);
    XSHA1_Update(&ctx, nullptr, 1);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("Assert failed")) << sOut;
    EXPECT_EQ(0, memcmp(&before, &ctx, sizeof(ctx)));
}

TEST(SHA1, BitCountCarriesIntoHighWord) {
    xsha1_ctx_t ctx;
    XSHA1_Init(&ctx);
    /* 2^32 - 512 bits already counted: one more block crosses into the high word. */
    ctx.count[0] = 0xFFFFFE00u;
    uint8_t block[64] = {0};
    XSHA1_Update(&ctx, block, sizeof(block));
    EXPECT_EQ(0u, ctx.count[0]);
    EXPECT_EQ(1u, ctx.count[1]);
}

/* One call over more than 4 GiB: the length must neither be cut to 32 bits nor lose its carry. */
TEST(SHA1, HashesMoreThanFourGiBInOneCall) {
    if (getenv("CORV_SANITIZED")) GTEST_SKIP() << "4 GiB of hashing is too slow under the sanitizers";
    const size_t nSize = (size_t(1) << 32) + 3;
    void *p = mmap(nullptr, nSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "no address space for 4 GiB";
    /* Pages never written read as zeros and cost no memory. Read in 4 KiB pages they cost a million
     * page faults, each a trap into the kernel (dear on a virtual machine); in 2 MiB pages (the
     * zero huge page, where the kernel gives one) about two thousand. Where the advice is not
     * taken the test is only slower. The digest of 2^32 + 3 zero bytes was taken from another SHA-1
     * implementation. */
    madvise(p, nSize, MADV_HUGEPAGE);
    EXPECT_EQ("c2a34e434ebc0e21d10d44c2c778b2dc631c16db", Compute((const uint8_t *)p, nSize));
    munmap(p, nSize);
}
