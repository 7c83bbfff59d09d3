/*
 * Checks HMAC over SHA-256 and MD5 against RFC vectors, OpenSSL's results and arguments that must
 * be refused. The vector tests run the caller-buffer and allocating variants on the same input, so
 * that the forms are tied to each other as well as to the expected text. The XHMAC functions take
 * the message before the key, while OpenSSL's HMAC takes the key first, so the argument order
 * differs between neighbouring calls.
 */
#include <gtest/gtest.h>

#include "crypt/hmac.h"
#include "hex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

using corv_test::Bytes;
using corv_test::FromHex;
using corv_test::FromText;
using corv_test::ToHex;

namespace {

// Key and message are held as bytes with their own sizes, since many are not text. The expected
// MAC is lowercase hex, compared as a string.
struct HmacCase {
    Bytes key;
    Bytes data;
    const char *pMac; /* may be a truncation, as RFC 4231 case 5 is */
};

Bytes Repeat(uint8_t b, size_t n) {
    return Bytes(n, b);
}

// Starts at 1, not 0: Counting(25) gives the bytes 0x01 to 0x19.
Bytes Counting(size_t n) {
    Bytes b;
    for (size_t i = 1; i <= n; i++) b.push_back((uint8_t)i);
    return b;
}

} // namespace

/* RFC 4231, section 4. */
TEST(HMAC, SHA256MatchesRfc4231) {
    const HmacCase cases[] = {
        {Repeat(0x0b, 20), FromText("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {FromText("Jefe"), FromText("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Repeat(0xaa, 20), Repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Counting(25), Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Repeat(0x0c, 20), FromText("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {Repeat(0xaa, 131), FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Repeat(0xaa, 131),
         FromText(
             "This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int nCase = 0;
    for (const HmacCase &c : cases) {
        SCOPED_TRACE(++nCase);
        std::string sWant = c.pMac;
        uint8_t raw[32];
        ASSERT_EQ(1,
                  XHMAC_SHA256(raw, sizeof(raw), c.data.data(), c.data.size(), c.key.data(), c.key.size()));
        // Cuts the computed text to the length of the expected one. The truncated case has 32
        // digits, so only its first 16 bytes are compared; the others have 64 and are compared
        // whole.
        EXPECT_EQ(sWant, ToHex(raw, 32).substr(0, sWant.size()));

        char hex[65];
        ASSERT_EQ(
            1, XHMAC_SHA256_HEX(hex, sizeof(hex), c.data.data(), c.data.size(), c.key.data(), c.key.size()));
        // Compared with the raw result rather than with pMac, which may be shorter than the full
        // 64 digits.
        EXPECT_EQ(ToHex(raw, 32), hex);

        char *pNew = XHMAC_SHA256_NEW(c.data.data(), c.data.size(), c.key.data(), c.key.size());
        ASSERT_NE(nullptr, pNew);
        EXPECT_STREQ(hex, pNew);
        free(pNew);
    }
}

/* RFC 2202, section 2. */
TEST(HMAC, MD5MatchesRfc2202) {
    // The 80-byte keys exceed MD5's 64-byte block and so take the path that hashes the key first.
    // No MAC here is truncated, so the results are compared whole.
    const HmacCase cases[] = {
        {Repeat(0x0b, 16), FromText("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {FromText("Jefe"), FromText("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {Counting(25), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Repeat(0x0c, 16), FromText("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Repeat(0xaa, 80), FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Repeat(0xaa, 80),
         FromText("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    int nCase = 0;
    for (const HmacCase &c : cases) {
        SCOPED_TRACE(++nCase);
        // 16 digest bytes give 32 hex digits, plus one byte for the NUL.
        char hex[33];
        ASSERT_EQ(1, XHMAC_MD5(hex, sizeof(hex), c.data.data(), c.data.size(), c.key.data(), c.key.size()));
        EXPECT_STREQ(c.pMac, hex);
        char *pNew = XHMAC_MD5_NEW(c.data.data(), c.data.size(), c.key.data(), c.key.size());
        ASSERT_NE(nullptr, pNew);
        EXPECT_STREQ(c.pMac, pNew);
        free(pNew);
    }
}

/* A 64-byte key is used as it is, a 65-byte one is hashed first: both sides of the edge. */
TEST(HMAC, KeysAroundTheBlockSizeAgreeWithOpenSSL) {
    Bytes data = corv_test::Pattern(100, 3);
    for (size_t nKey : {1, 32, 63, 64, 65, 200}) {
        SCOPED_TRACE(nKey);
        Bytes key = corv_test::Pattern(nKey, (uint32_t)nKey);
        uint8_t want[32], got[32];
        unsigned int nLen = 0;
        // OpenSSL takes the key length as an int, hence the cast; the largest value here is 200.
        ASSERT_NE(nullptr, HMAC(EVP_sha256(), key.data(), (int)nKey, data.data(), data.size(), want, &nLen));
        ASSERT_EQ(1, XHMAC_SHA256(got, sizeof(got), data.data(), data.size(), key.data(), nKey));
        EXPECT_EQ(ToHex(want, 32), ToHex(got, 32));

        uint8_t wantMd5[16];
        ASSERT_NE(nullptr, HMAC(EVP_md5(), key.data(), (int)nKey, data.data(), data.size(), wantMd5, &nLen));
        char hex[33];
        ASSERT_EQ(1, XHMAC_MD5(hex, sizeof(hex), data.data(), data.size(), key.data(), nKey));
        EXPECT_EQ(ToHex(wantMd5, 16), hex);
    }
}

TEST(HMAC, Base64FormIsUnpaddedUrlText) {
    size_t nLen = 0;
    // The temporary key lives until the end of this full expression, so its data pointer stays
    // valid during the call.
    char *p = XHMAC_SHA256_B64((const uint8_t *)"Hi There", 8, Repeat(0x0b, 20).data(), 20, &nLen);
    ASSERT_NE(nullptr, p);
    // 32 bytes are ten groups of 3 with 2 left over: 40 characters plus 3 make 43. Padding would
    // have made it 44.
    EXPECT_EQ(43u, nLen);
    EXPECT_EQ(43u, strlen(p));
    /* b0344c61... in Base64url. */
    EXPECT_STREQ("sDRMYdjbOFNcqK_OrwvxK4gdwgDJgz2nJuk3bC4yz_c", p);
    free(p);
}

// Each call changes one argument from an otherwise valid set, so the refusal can be put down to
// that argument. The codes differ by function: the raw SHA-256 and the MD5 forms return -2, the
// SHA-256 hex form -1, and the allocating forms null.
TEST(HMAC, RefusesEmptyMessageKeyAndShortOutput) {
    uint8_t raw[32];
    char hex[65];
    const uint8_t *k = (const uint8_t *)"key";
    const uint8_t *d = (const uint8_t *)"data";
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, XHMAC_SHA256(raw, 32, d, 0, k, 3));
    EXPECT_EQ(-2, XHMAC_SHA256(raw, 32, d, 4, k, 0));
    EXPECT_EQ(-2, XHMAC_SHA256(raw, 31, d, 4, k, 3));
    EXPECT_EQ(-2, XHMAC_SHA256(raw, 32, nullptr, 4, k, 3));
    // 64 bytes would hold the digits but not the NUL, so 65 is the smallest size accepted. The
    // same edge for MD5 lies between 32 and 33.
    EXPECT_EQ(-1, XHMAC_SHA256_HEX(hex, 64, d, 4, k, 3));
    EXPECT_EQ(-1, XHMAC_SHA256_HEX(hex, 65, d, 0, k, 3));
    EXPECT_EQ(nullptr, XHMAC_SHA256_NEW(d, 4, k, 0));
    // An arbitrary nonzero value, so that a refused call which wrote to the length, even a zero,
    // would be noticed.
    size_t nLen = 7;
    EXPECT_EQ(nullptr, XHMAC_SHA256_B64(d, 0, k, 3, &nLen));
    EXPECT_EQ(7u, nLen);
    EXPECT_EQ(-2, XHMAC_MD5(hex, 32, d, 4, k, 3));
    EXPECT_EQ(-2, XHMAC_MD5(hex, 33, d, 0, k, 3));
    EXPECT_EQ(nullptr, XHMAC_MD5_NEW(d, 4, k, 0));
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("hmac.cpp:XHMAC_SHA256()")) << sOut;
    // The same message and key succeed with exactly 33 bytes, which shows that the refusals above
    // came from the changed arguments.
    EXPECT_EQ(1, XHMAC_MD5(hex, 33, d, 4, k, 3));
}
