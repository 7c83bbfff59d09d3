/*
 * Checks the HKDF-SHA256 functions against the published RFC 5869 vectors and at their limits.
 * Each vector runs through Extract, through the one-call function, and through Expand on the
 * extracted key, so the two ways to the output must agree with each other as well as with the
 * vector. Further tests cover the longest and shortest output and the absent salt.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "hkdf.h"
#include "logcapture.h"

#include <string>

using corv_test::Bytes;
using corv_test::FromHex;
using corv_test::LogCapture;

namespace {

struct Rfc5869Case {
    const char *pName;
    Bytes ikm, salt, info;
    size_t nLength;
    const char *pPRK;
    const char *pOKM;
};

// Half-open range of byte values: Range(0, 13) gives the 13 bytes 0x00 to 0x0c, and Range(0xf0,
// 0xfa) gives ten.
Bytes Range(int nFrom, int nTo) {
    Bytes b;
    for (int i = nFrom; i < nTo; i++) b.push_back((uint8_t)i);
    return b;
}

std::string Text(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

TEST(HKDF, ReproducesRfc5869Sha256Cases) {
    LogCapture log;
    const Rfc5869Case cases[] = {
        {"A.1 basic", Bytes(22, 0x0b), Range(0, 13), Range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2 longer inputs", Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "27560"
         "0c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3 no salt, no info", Bytes(22, 0x0b), Bytes(), Bytes(), 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Rfc5869Case &c : cases) {
        SCOPED_TRACE(c.pName);
        uint8_t prk[32];
        ASSERT_TRUE(Corvalinth_HKDF_Extract(c.salt.empty() ? NULL : c.salt.data(), c.salt.size(),
                                            c.ikm.data(), c.ikm.size(), prk));
        EXPECT_EQ(FromHex(c.pPRK), Bytes(prk, prk + 32));

        // The info is passed as a C string, so it ends at the first zero byte. The cases here have
        // none; a new vector whose info contains 0x00 would be cut short.
        std::string sInfo = Text(c.info);
        Bytes okm(c.nLength);
        ASSERT_TRUE(Corvalinth_HKDF_SHA256(c.salt.empty() ? NULL : c.salt.data(), c.salt.size(), c.ikm.data(),
                                           c.ikm.size(), sInfo.c_str(), okm.data(), okm.size()));
        EXPECT_EQ(FromHex(c.pOKM), okm);

        Bytes okm2(c.nLength);
        ASSERT_TRUE(Corvalinth_HKDF_Expand(prk, sizeof(prk), sInfo.c_str(), okm2.data(), okm2.size()));
        EXPECT_EQ(okm, okm2);
    }
}

TEST(HKDF, OutputLengthLimits) {
    LogCapture log;
    uint8_t prk[32];
    memset(prk, 7, sizeof(prk));
    // HKDF yields at most 255 blocks of 32 bytes, which is 8160; the array has room for one byte
    // more to try the first refused length.
    Bytes big(8161);
    EXPECT_TRUE(Corvalinth_HKDF_Expand(prk, sizeof(prk), "x", big.data(), 8160));
    log.Clear();
    EXPECT_FALSE(Corvalinth_HKDF_Expand(prk, sizeof(prk), "x", big.data(), 8161));
    // Too long a request fails silently, whereas the zero length further down logs an assertion.
    EXPECT_TRUE(log.Lines().empty()) << log.Text();

    uint8_t one = 0;
    ASSERT_TRUE(Corvalinth_HKDF_Expand(prk, sizeof(prk), "x", &one, 1));
    EXPECT_EQ(big[0], one); /* L = 1 is the first byte of T(1) */

    EXPECT_FALSE(Corvalinth_HKDF_Expand(prk, sizeof(prk), "x", big.data(), 0));
    EXPECT_TRUE(log.Has("Assert failed:")) << log.Text();
}

// The salt is the HMAC key, and HMAC pads a short key with zero bytes to its 64-byte block. No
// salt, 32 zero bytes and a non-null pointer with length 0 therefore all give the same result.
TEST(HKDF, NullSaltIsThirtyTwoZeroBytes) {
    const uint8_t ikm[5] = {1, 2, 3, 4, 5};
    const uint8_t zeros[32] = {0};
    uint8_t a[32], b[32], c[32];
    ASSERT_TRUE(Corvalinth_HKDF_Extract(NULL, 0, ikm, sizeof(ikm), a));
    ASSERT_TRUE(Corvalinth_HKDF_Extract(zeros, sizeof(zeros), ikm, sizeof(ikm), b));
    ASSERT_TRUE(Corvalinth_HKDF_Extract(zeros, 0, ikm, sizeof(ikm), c));
    EXPECT_EQ(0, memcmp(a, b, 32));
    EXPECT_EQ(0, memcmp(a, c, 32));
}

} // namespace
