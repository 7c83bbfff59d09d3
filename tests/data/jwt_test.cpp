/*
 * Checks parsing, verification and creation of HS256 tokens. Expected tokens are assembled from
 * the Base64 and HMAC modules, so the JWT code is compared with a second route to the same bytes.
 * Tests either parse a finished token or initialise a structure, add its parts as text or objects
 * and create a token from them. In both cases the structure holds the parts until XJWT_Destroy,
 * while strings returned to the test are freed by the test. Result codes separate success (1), a
 * failed verification (0), an unusable token (-1) and bad arguments (-2).
 */
#include <gtest/gtest.h>

#include "crypt/base64.h"
#include "crypt/hmac.h"
#include "data/jwt.h"

#include <string>

namespace {

std::string B64Url(const std::string &s) {
    size_t n = s.size();
    // n goes in as the number of input bytes and comes back as the length of the encoded text.
    char *p = XBase64_UrlEncrypt((const uint8_t *)s.data(), &n);
    std::string out(p, n);
    free(p);
    return out;
}

/* A token signed here with the HMAC module itself, independent of the JWT code under test. */
std::string Sign(const std::string &sHeader, const std::string &sPayload, const std::string &sSecret) {
    // The signature covers the encoded header and payload with the dot between them, not the plain
    // JSON.
    std::string sJoint = B64Url(sHeader) + "." + B64Url(sPayload);
    size_t n = 0;
    char *p = XHMAC_SHA256_B64((const uint8_t *)sJoint.data(), sJoint.size(), (const uint8_t *)sSecret.data(),
                               sSecret.size(), &n);
    std::string out = sJoint + "." + std::string(p, n);
    free(p);
    return out;
}

// The pointer borrows the string's storage. U("secret") works inside a call because the temporary
// string lives until the end of the full expression; storing the pointer for later use would leave
// it dangling.
const uint8_t *U(const std::string &s) {
    return (const uint8_t *)s.data();
}

/* Runs a body with standard output captured, so expected argument-check lines stay out of the log. */
template <typename F> std::string Quiet(F f) {
    // GoogleTest permits one capture of standard output at a time, so calls to Quiet must not be
    // nested.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

const std::string g_sHeader = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
const std::string g_sPayload = "{\"sub\":\"device-1\",\"rk\":\"route\\/key\\u0041\",\"iat\":1700000000}";

} // namespace

TEST(JWT, ParsesWithoutSecretAndReadsTheRoutingKey) {
    std::string sToken = Sign(g_sHeader, g_sPayload, "secret");
    xjwt_t jwt;
    // Without a secret, 1 means only that the token could be taken apart and its algorithm is
    // known. The signature has not been checked, which is why bVerified remains 0.
    ASSERT_EQ(1, XJWT_Parse(&jwt, sToken.c_str(), sToken.size(), nullptr, 0));
    EXPECT_EQ(0, jwt.bVerified);
    EXPECT_EQ(XJWT_ALG_HS256, jwt.eAlgorithm);

    xjson_obj_t *pPayload = XJWT_GetPayloadObj(&jwt);
    ASSERT_NE(nullptr, pPayload);
    EXPECT_STREQ("route\\/key\\u0041", XJSON_GetString(XJSON_GetObject(pPayload, "rk")))
        << "escapes as written";
    EXPECT_EQ(pPayload, XJWT_GetPayloadObj(&jwt)) << "parsed once, then held";

    size_t nLen = 0;
    // XTRUE asks for the decoded payload. This copy belongs to the caller, unlike the object
    // above, which stays with jwt and goes away in XJWT_Destroy.
    char *pDecoded = XJWT_GetPayload(&jwt, XTRUE, &nLen);
    ASSERT_NE(nullptr, pDecoded);
    EXPECT_EQ(g_sPayload, std::string(pDecoded, nLen));
    free(pDecoded);
    XJWT_Destroy(&jwt);
}

TEST(JWT, VerifiesWithTheRightSecretOnly) {
    std::string sToken = Sign(g_sHeader, g_sPayload, "right secret");
    struct Case {
        std::string sToken, sSecret;
        int nWant;
    };
    // The failing rows change one thing each: the secret as a whole, its last letter, or the
    // signature by one character more or less. They are still well-formed tokens, so the result is
    // 0 and not -1.
    const Case cases[] = {
        {sToken, "right secret", 1},
        {sToken, "wrong secret", 0},
        {sToken, "right secreT", 0},
        {sToken + "A", "right secret", 0},
        {sToken.substr(0, sToken.size() - 1), "right secret", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sSecret + " / " + c.sToken.substr(c.sToken.size() - 4));
        xjwt_t jwt;
        EXPECT_EQ(c.nWant,
                  XJWT_Parse(&jwt, c.sToken.c_str(), c.sToken.size(), U(c.sSecret), c.sSecret.size()));
        EXPECT_EQ(c.nWant == 1, jwt.bVerified == 1);
        // Destroy also follows a failed parse, since the structure may already hold parts by then.
        XJWT_Destroy(&jwt);
    }
}

TEST(JWT, RefusesOtherAlgorithmsAndShortTokens) {
    struct Case {
        std::string sToken;
        const char *pWhy;
    };
    // The first five tokens carry a correct HMAC for their content, so it is the header that gets
    // them refused. The remaining ones fail earlier: a missing part, a header that does not decode
    // or is not JSON, or no parts at all.
    const Case cases[] = {
        {Sign("{\"alg\":\"RS256\"}", g_sPayload, "s"), "RS256"},
        {Sign("{\"alg\":\"HS512\"}", g_sPayload, "s"), "HS512"},
        {Sign("{\"alg\":\"none\"}", g_sPayload, "s"), "none"},
        {Sign("{\"typ\":\"JWT\"}", g_sPayload, "s"), "no alg"},
        {Sign("{\"alg\":256}", g_sPayload, "s"), "alg not a string"},
        {B64Url(g_sHeader) + "." + B64Url(g_sPayload), "two parts"},
        {"!!!." + B64Url(g_sPayload) + ".sig", "header not Base64url"},
        {B64Url("not json") + "." + B64Url(g_sPayload) + ".sig", "header not JSON"},
        {"...", "only dots"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhy);
        // The result must be the same with and without a secret, so the header is judged
        // independently of the signature check.
        for (const char *pSecret : {(const char *)nullptr, "s"}) {
            xjwt_t jwt;
            std::string sOut = Quiet([&] {
                EXPECT_EQ(-1, XJWT_Parse(&jwt, c.sToken.c_str(), c.sToken.size(), (const uint8_t *)pSecret,
                                         pSecret ? 1 : 0));
            });
            EXPECT_NE(std::string::npos, sOut.find("Assert failed")) << "failures are reported";
            XJWT_Destroy(&jwt);
        }
    }
}

TEST(JWT, SplitsOverEmptyPartsAndIgnoresExtraParts) {
    std::string sToken = Sign(g_sHeader, g_sPayload, "k");
    size_t nDot = sToken.find('.');
    // The splitter skips the empty part between the two dots. Verification still succeeds because
    // the signed text is joined again from the header and payload with a single dot, rather than
    // taken from the token as received.
    std::string sDoubled = sToken.substr(0, nDot) + ".." + sToken.substr(nDot + 1);
    std::string sExtra = sToken + ".extra.parts";
    for (const std::string &s : {sDoubled, sExtra}) {
        SCOPED_TRACE(s.substr(0, 12));
        xjwt_t jwt;
        EXPECT_EQ(1, XJWT_Parse(&jwt, s.c_str(), s.size(), U("k"), 1));
        XJWT_Destroy(&jwt);
    }
}

TEST(JWT, TakesAnAlgorithmThatStartsWithHS256) {
    std::string sToken = Sign("{\"alg\":\"HS2560\"}", g_sPayload, "k");
    xjwt_t jwt;
    EXPECT_EQ(1, XJWT_Parse(&jwt, sToken.c_str(), sToken.size(), U("k"), 1));
    XJWT_Destroy(&jwt);
    EXPECT_EQ(XJWT_ALG_HS256, XJWT_GetAlg("HS256"));
    // A name shorter than HS256 does not match, even though it is the beginning of it.
    EXPECT_EQ(XJWT_ALG_INVALID, XJWT_GetAlg("HS25"));
    Quiet([] { EXPECT_EQ(XJWT_ALG_INVALID, XJWT_GetAlg(nullptr)); });
    EXPECT_STREQ("HS256", XJWT_GetAlgStr(XJWT_ALG_HS256));
    EXPECT_EQ(nullptr, XJWT_GetAlgStr(XJWT_ALG_INVALID));
}

TEST(JWT, CutsPartsLongerThanTheSplitterAllows) {
    std::string sPayload = "{\"pad\":\"" + std::string(7000, 'x') + "\"}"; /* over 8191 when encoded */
    std::string sToken = Sign(g_sHeader, sPayload, "k");
    xjwt_t jwt;
    ASSERT_EQ(1, XJWT_Parse(&jwt, sToken.c_str(), sToken.size(), nullptr, 0));
    // The payload is 7010 bytes of JSON and takes 9347 characters when encoded, so the splitter
    // keeps the first 8191. Parsing still succeeds as there is no secret to check against, but the
    // closing quote and brace are lost and no object can be built.
    EXPECT_EQ(8191u, jwt.nPayloadLen);
    Quiet([&] { EXPECT_EQ(nullptr, XJWT_GetPayloadObj(&jwt)); });
    XJWT_Destroy(&jwt);
}

TEST(JWT, CreatesTokensThatParseBack) {
    xjwt_t jwt;
    XJWT_Init(&jwt, XJWT_ALG_HS256);
    // XFALSE marks the text as plain, so it gets encoded on the way in; XTRUE is for a part that
    // is already Base64url.
    ASSERT_EQ(1, XJWT_AddPayload(&jwt, g_sPayload.c_str(), g_sPayload.size(), XFALSE));
    size_t nLen = 0;
    char *pToken = XJWT_Create(&jwt, U("secret"), 6, &nLen);
    ASSERT_NE(nullptr, pToken);
    std::string sToken(pToken, nLen);
    free(pToken);

    size_t nDot1 = sToken.find('.'), nDot2 = sToken.rfind('.');
    // Two different positions for the first and last dot prove that there are at least two
    // separators before the parts are cut out.
    ASSERT_NE(nDot1, nDot2);
    std::string sHead = sToken.substr(0, nDot1);
    size_t nHeadLen = sHead.size();
    uint8_t *pHead = XBase64_UrlDecrypt(U(sHead), &nHeadLen);
    ASSERT_NE(nullptr, pHead);
    EXPECT_EQ("{\"typ\":\"JWT\",\"alg\":\"HS256\"}", std::string((char *)pHead, nHeadLen))
        << "map slot order";
    free(pHead);
    // An HMAC-SHA256 result has 32 bytes, or 256 bits; at 6 bits per character that takes 43
    // characters without padding.
    EXPECT_EQ(43u, sToken.size() - nDot2 - 1);
    EXPECT_EQ(Sign("{\"typ\":\"JWT\",\"alg\":\"HS256\"}", g_sPayload, "secret"), sToken);

    size_t nSigLen = 0;
    // No secret is needed here, because the signature computed by XJWT_Create is still held. XTRUE
    // returns it as the 32 raw bytes.
    char *pRaw = XJWT_GetSignature(&jwt, nullptr, 0, XTRUE, &nSigLen);
    ASSERT_NE(nullptr, pRaw);
    EXPECT_EQ(32u, nSigLen);
    free(pRaw);
    XJWT_Destroy(&jwt);

    xjwt_t back;
    EXPECT_EQ(1, XJWT_Parse(&back, sToken.c_str(), sToken.size(), U("secret"), 6));
    EXPECT_EQ(1, back.bVerified);
    XJWT_Destroy(&back);
}

TEST(JWT, CreateNeedsPayloadAndSecret) {
    xjwt_t jwt;
    XJWT_Init(&jwt, XJWT_ALG_HS256);
    size_t nLen = 0;
    Quiet([&] { EXPECT_EQ(nullptr, XJWT_Create(&jwt, U("secret"), 6, &nLen)); });
    // The payload stays in place after a failed create, so from here on the secret is the one
    // thing missing.
    ASSERT_EQ(1, XJWT_AddPayload(&jwt, "{}", 2, XFALSE));
    Quiet([&] { EXPECT_EQ(nullptr, XJWT_Create(&jwt, U("secret"), 0, &nLen)); });
    Quiet([&] { EXPECT_EQ(nullptr, XJWT_Create(&jwt, nullptr, 6, &nLen)); });
    XJWT_Destroy(&jwt);

    // With neither an algorithm nor a header to derive it from, no token can be made despite a
    // valid payload and secret.
    XJWT_Init(&jwt, XJWT_ALG_INVALID);
    ASSERT_EQ(1, XJWT_AddPayload(&jwt, "{}", 2, XFALSE));
    Quiet([&] { EXPECT_EQ(nullptr, XJWT_Create(&jwt, U("secret"), 6, &nLen)); });
    XJWT_Destroy(&jwt);
}

TEST(JWT, UsesPartsHeldAsObjects) {
    xjwt_t jwt;
    XJWT_Init(&jwt, XJWT_ALG_INVALID);
    // Both objects are handed over by plain assignment. The test does not free them itself and
    // leaves that to XJWT_Destroy.
    jwt.pHeaderObj = XJWT_CreateHeaderObj(XJWT_ALG_HS256);
    jwt.pPayloadObj = XJSON_NewObject(nullptr, nullptr, 0);
    ASSERT_NE(nullptr, jwt.pPayloadObj);
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(jwt.pPayloadObj, "rk", "abc"));

    EXPECT_EQ(XJWT_ALG_HS256, XJWT_GetAlgorithm(&jwt)) << "derived from the header object";
    size_t nLen = 0;
    char *pToken = XJWT_Create(&jwt, U("k"), 1, &nLen);
    ASSERT_NE(nullptr, pToken);
    EXPECT_EQ(Sign("{\"typ\":\"JWT\",\"alg\":\"HS256\"}", "{\"rk\":\"abc\"}", "k"),
              std::string(pToken, nLen));
    free(pToken);
    XJWT_Destroy(&jwt);
    EXPECT_EQ(nullptr, jwt.pHeader);
    EXPECT_EQ(XJWT_ALG_INVALID, jwt.eAlgorithm);
}

TEST(JWT, VerifyNeedsAKnownAlgorithm) {
    std::string sToken = Sign(g_sHeader, g_sPayload, "k");
    std::string sSig = sToken.substr(sToken.rfind('.') + 1);
    xjwt_t jwt;
    XJWT_Init(&jwt, XJWT_ALG_INVALID);
    std::string sHead = B64Url(g_sHeader), sBody = B64Url(g_sPayload);
    ASSERT_EQ(1, XJWT_AddHeader(&jwt, sHead.c_str(), sHead.size(), XTRUE));
    ASSERT_EQ(1, XJWT_AddPayload(&jwt, sBody.c_str(), sBody.size(), XTRUE));
    // Header text alone does not settle the algorithm for this call, so it returns 0 without
    // computing a signature. XJWT_VerifyHS256 below names the algorithm itself and can go ahead.
    EXPECT_EQ(0, XJWT_Verify(&jwt, sSig.c_str(), sSig.size(), U("k"), 1));
    EXPECT_EQ(nullptr, jwt.pSignature) << "nothing computed";

    EXPECT_EQ(1, XJWT_VerifyHS256(&jwt, sSig.c_str(), sSig.size(), U("k"), 1));
    EXPECT_EQ(1, jwt.bVerified);
    EXPECT_EQ(1, XJWT_Verify(&jwt, sSig.c_str(), sSig.size(), U("k"), 1)) << "now derived and held";
    Quiet([&] {
        EXPECT_EQ(-2, XJWT_VerifyHS256(&jwt, "", 0, U("k"), 1));
        EXPECT_EQ(-2, XJWT_VerifyHS256(&jwt, sSig.c_str(), sSig.size(), U("k"), 0));
        EXPECT_EQ(-2, XJWT_Verify(nullptr, sSig.c_str(), sSig.size(), U("k"), 1));
    });
    // A call with bad arguments also withdraws the earlier success, so bVerified never outlasts
    // the latest check made on this structure.
    EXPECT_EQ(0, jwt.bVerified);
    XJWT_Destroy(&jwt);
}

TEST(JWT, RefusesBadArguments) {
    xjwt_t jwt;
    XJWT_Init(&jwt, XJWT_ALG_HS256);
    std::string sOut = Quiet([&] {
        EXPECT_EQ(-2, XJWT_AddHeader(&jwt, nullptr, 3, XTRUE));
        EXPECT_EQ(-2, XJWT_AddPayload(&jwt, "x", 0, XTRUE));
        EXPECT_EQ(-2, XJWT_Parse(nullptr, "a.b.c", 5, nullptr, 0));
        EXPECT_EQ(-2, XJWT_Parse(&jwt, "a.b.c", 0, nullptr, 0));
        EXPECT_EQ(-2, XJWT_CreateSignature(nullptr, U("k"), 1));
        // Functions that return text signal failure with a null pointer in place of -2.
        EXPECT_EQ(nullptr, XJWT_GetPayload(&jwt, XFALSE, nullptr)) << "no payload yet";
    });
    // The message names the source file and the function that refused the argument.
    EXPECT_NE(std::string::npos, sOut.find("jwt.cpp:XJWT_AddHeader()")) << sOut;
    XJWT_Destroy(&jwt);
}
