/*
 * Checks MD5 against the RFC suite, OpenSSL's digests and refused arguments. The allocating
 * functions, one giving hex text and one raw bytes, are run on the RFC inputs, and the
 * caller-buffer function on the other two groups. Results are compared as hex text.
 */
#include <gtest/gtest.h>

#include "crypt/md5.h"
#include "hex.h"

#include <openssl/evp.h>

#include <string>

using corv_test::Bytes;
using corv_test::ToHex;

/* RFC 1321, appendix A.5. */
TEST(MD5, MatchesRfc1321Suite) {
    struct Case {
        const char *pInput;
        const char *pDigest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pInput);
        char *pSum = XMD5_Sum((const uint8_t *)c.pInput, strlen(c.pInput));
        ASSERT_NE(nullptr, pSum);
        EXPECT_STREQ(c.pDigest, pSum);
        free(pSum);

        uint8_t *pRaw = XMD5_Encrypt((const uint8_t *)c.pInput, strlen(c.pInput));
        ASSERT_NE(nullptr, pRaw);
        EXPECT_EQ(c.pDigest, ToHex(pRaw, 16));
        // The raw form carries a zero byte after the 16 digest bytes, so its buffer must hold 17.
        EXPECT_EQ(0, pRaw[16]);
        free(pRaw);
    }
}

TEST(MD5, AgreesWithOpenSSLAcrossBlockBoundaries) {
    // Padding adds at least 9 bytes: one marker and an 8-byte length. 55 + 9 fills one 64-byte
    // block exactly, while 56 needs a second; 119 and 120 are the same edge one block later.
    for (size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        SCOPED_TRACE(n);
        Bytes in = corv_test::Pattern(n, (uint32_t)n);
        uint8_t want[16], got[16];
        unsigned int nLen = 0;
        ASSERT_EQ(1, EVP_Digest(in.data(), n, want, &nLen, EVP_md5(), nullptr));
        ASSERT_EQ(1, XMD5_Compute(got, sizeof(got), in.data(), n));
        EXPECT_EQ(ToHex(want, 16), ToHex(got, 16));
    }
}

TEST(MD5, RefusesBadArguments) {
    uint8_t out[16];
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, XMD5_Compute(out, 16, nullptr, 3));
    EXPECT_EQ(-2, XMD5_Compute(out, 15, (const uint8_t *)"abc", 3));
    EXPECT_EQ(-2, XMD5_Compute(nullptr, 16, (const uint8_t *)"abc", 3));
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("md5.cpp:XMD5_Compute()")) << sOut;
    // A null input is accepted when the length is 0, as there is nothing to read; the result is
    // the digest of the empty message.
    EXPECT_EQ(1, XMD5_Compute(out, 16, nullptr, 0));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", ToHex(out, 16));
}
