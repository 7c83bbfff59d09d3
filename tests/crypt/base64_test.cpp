/*
 * Checks the Base64 encoders and decoders, standard and URL form, against fixed vectors, round
 * trips and malformed text. Two local helpers wrap the C calls: they pass the input length by
 * pointer, read the result length back from the same variable, check the terminating NUL and free
 * the buffer. They turn a null return into the text "<null>", so success and failure can both be
 * compared as strings. Tests that need the raw pointer or a null argument call the functions
 * directly.
 */
#include <gtest/gtest.h>

#include "crypt/base64.h"
#include "hex.h"

#include <string>

using corv_test::Bytes;
using corv_test::FromText;

namespace {

// The marker "<null>" cannot be mistaken for encoded text, because '<' is in neither alphabet. On
// failure *pLen is not written, so the caller's old value stays.
std::string Encode(const std::string &sIn, bool bUrl, size_t *pLen = nullptr) {
    size_t nLen = sIn.size();
    char *p = bUrl ? XBase64_UrlEncrypt((const uint8_t *)sIn.data(), &nLen)
                   : XBase64_Encrypt((const uint8_t *)sIn.data(), &nLen);
    if (p == nullptr) return "<null>";
    std::string s(p, nLen);
    EXPECT_EQ('\0', p[nLen]);
    if (pLen) *pLen = nLen;
    free(p);
    return s;
}

/* Returns "<null>" on failure, else the decoded bytes (checked to be NUL-terminated). */
std::string Decode(const std::string &sIn, bool bUrl) {
    size_t nLen = sIn.size();
    uint8_t *p = bUrl ? XBase64_UrlDecrypt((const uint8_t *)sIn.data(), &nLen)
                      : XBase64_Decrypt((const uint8_t *)sIn.data(), &nLen);
    if (p == nullptr) {
        EXPECT_EQ(sIn.size(), nLen) << "length must stay unchanged on failure";
        return "<null>";
    }
    EXPECT_EQ(0, p[nLen]);
    std::string s((const char *)p, nLen);
    free(p);
    return s;
}

} // namespace

struct Rfc4648Case {
    const char *pPlain;
    const char *pEncoded;
};

/* RFC 4648, section 10. */
static const Rfc4648Case g_rfc4648[] = {
    {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfc4648Vectors) {
    for (const Rfc4648Case &c : g_rfc4648) {
        SCOPED_TRACE(c.pPlain);
        size_t nLen = 0;
        EXPECT_EQ(c.pEncoded, Encode(c.pPlain, false, &nLen));
        EXPECT_EQ(strlen(c.pEncoded), nLen);

        std::string sUnpadded = c.pEncoded;
        // For "Zg==" the last other character is at index 1, so erasing starts at 2 and leaves
        // "Zg". For "Zm9v" it starts at 4, the end of the string, and removes nothing.
        sUnpadded.erase(sUnpadded.find_last_not_of('=') + 1);
        EXPECT_EQ(sUnpadded, Encode(c.pPlain, true, &nLen));
        EXPECT_EQ(sUnpadded.size(), nLen);

        EXPECT_EQ(c.pPlain, Decode(c.pEncoded, false));
        EXPECT_EQ(c.pPlain, Decode(sUnpadded, false));
        EXPECT_EQ(c.pPlain, Decode(sUnpadded, true));
    }
}

TEST(Base64, UsesAlphabetEndsPerVariant) {
    /* 0xfb 0xff encode to the values 62, 63, 60: "+/8" and "-_8". */
    std::string sIn = "\xfb\xff";
    EXPECT_EQ("+/8=", Encode(sIn, false));
    EXPECT_EQ("-_8", Encode(sIn, true));
    EXPECT_EQ(sIn, Decode("-_8", true));
    // The URL decoder also takes the standard alphabet and padding. The reverse does not hold: the
    // standard decoder must refuse "Zm-v" below.
    EXPECT_EQ(sIn, Decode("+/8=", true));
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    // Starts at 1 because the encoders refuse length 0. The range covers all three remainders
    // modulo 3, hence every padding form.
    for (size_t n = 1; n <= 70; n++) {
        SCOPED_TRACE(n);
        Bytes in = corv_test::Pattern(n, (uint32_t)n);
        std::string s(in.begin(), in.end());
        EXPECT_EQ(s, Decode(Encode(s, false), false));
        EXPECT_EQ(s, Decode(Encode(s, true), true));
    }
    std::string sAll;
    for (int i = 0; i < 256; i++) sAll += (char)i;
    EXPECT_EQ(sAll, Decode(Encode(sAll, false), false));
}

struct BadCase {
    const char *pText;
    const char *pWhy;
};

// Decode also checks that the length is untouched for each refused text. "Z===" has a length
// divisible by 4, so a length check alone would not catch it.
TEST(Base64, RefusesMalformedInput) {
    const BadCase cases[] = {
        {"Zg=", "padding with a length that is not a multiple of 4"},
        {"Z", "a single character"},
        {"Z===", "three padding characters"},
        {"====", "padding only"},
        {"=", "one padding character only"},
        {"Zm 9v", "a blank inside"},
        {"Zm=v", "padding inside the text"},
        {"Zm9vY", "length 1 modulo 4"},
        {"Zm9v\n", "a line feed"},
        {"Zm-v", "URL alphabet in the standard decoder"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.pWhy);
        EXPECT_EQ("<null>", Decode(c.pText, false));
    }
    EXPECT_EQ("<null>", Decode("Zm 9v", true));
}

TEST(Base64, AcceptsOneByteWithAndWithoutPadding) {
    size_t nLen = 4;
    uint8_t *p = XBase64_Decrypt((const uint8_t *)"Zg==", &nLen);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, nLen);
    EXPECT_EQ('f', p[0]);
    free(p);

    // The call above overwrote nLen with the decoded length 1, so it must be set again to the
    // input length.
    nLen = 2;
    p = XBase64_Decrypt((const uint8_t *)"Zg", &nLen);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, nLen);
    free(p);
}

TEST(Base64, ZeroLengthAndNullPrintTheAssertLine) {
    size_t nLen = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, XBase64_Encrypt((const uint8_t *)"a", &nLen));
    EXPECT_EQ(nullptr, XBase64_UrlEncrypt((const uint8_t *)"a", &nLen));
    EXPECT_EQ(nullptr, XBase64_Decrypt((const uint8_t *)"a", &nLen));
    EXPECT_EQ(nullptr, XBase64_UrlDecrypt((const uint8_t *)"a", &nLen));
    // A valid length leaves the null pointer as the only reason for refusal. The final check shows
    // that the refused call did not change it.
    nLen = 1;
    EXPECT_EQ(nullptr, XBase64_Encrypt(nullptr, &nLen));
    EXPECT_EQ(nullptr, XBase64_Encrypt((const uint8_t *)"a", nullptr));
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("Assert failed:")) << sOut;
    EXPECT_NE(std::string::npos, sOut.find("base64.cpp:XBase64_Encrypt()")) << sOut;
    EXPECT_EQ(1u, nLen);
}

// Malformed text is reported by the null return alone, whereas bad arguments also print an assert
// line.
TEST(Base64, DecodeFailureIsSilent) {
    testing::internal::CaptureStdout();
    EXPECT_EQ("<null>", Decode("Z===", false));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}
