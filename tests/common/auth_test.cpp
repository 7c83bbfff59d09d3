/*
 * Checks how a stored password record is read from JSON, refused when malformed, and generated
 * from a password. Small documents are parsed and handed to the loader, and the tests then look at
 * both the return value and what was left in the record, because a failed load must not leave a
 * shortened salt or verifier behind. The last test passes a generated record on to the SRP code to
 * show that the two fit together.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "logcapture.h"
#include "srp.h"
#include "srp_fixture.h"

#include <string>

using corv_test::Bytes;
using corv_test::LogCapture;

namespace {

// 64 digits for 32 bytes, the first half in lower case and the second in upper case, so loading it
// shows that both are accepted and that the text is kept as written.
const std::string kSalt = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Owns the parsed tree: the pointer from root() is valid only while this object lives. Tests that
// depend on the parse check bOK first.
struct Doc {
    xjson_t json;
    bool bOK;
    explicit Doc(const std::string &s) {
        XJSON_Init(&json);
        bOK = XJSON_Parse(&json, NULL, s.data(), s.size()) == 1;
    }
    ~Doc() { XJSON_Destroy(&json); }
    xjson_obj_t *root() { return json.pRootObj; }
};

TEST(AuthRecord, LoadsDirectOrFromSrpObject) {
    LogCapture log;
    const std::string sInner = "{\"salt\":\"" + kSalt + "\",\"verifier\":\"ABCDEF\",\"suite\":1}";
    Doc direct("{\"auth\":" + sInner + "}");
    // The outer salt is a decoy. With an srp object present the values inside it must win, as "ff"
    // is too short to be accepted.
    Doc nested("{\"auth\":{\"salt\":\"ff\",\"srp\":" + sInner + "}}");
    ASSERT_TRUE(direct.bOK && nested.bOK);

    corvalinth_auth_t a, b;
    Corvalinth_AuthInit(&a);
    Corvalinth_AuthInit(&b);
    ASSERT_TRUE(Corvalinth_AuthLoad(&a, direct.root()));
    ASSERT_TRUE(Corvalinth_AuthLoad(&b, nested.root()));
    EXPECT_EQ(kSalt, a.sSaltHex);
    EXPECT_STREQ("ABCDEF", a.sVerifierHex);
    EXPECT_EQ(1u, a.nSuite);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
    EXPECT_TRUE(Corvalinth_AuthIsConfigured(&a));

    // An auth entry that is missing or not an object is no error: the load succeeds and the record
    // stays unconfigured, unlike a malformed salt, which fails the load.
    for (const char *pText : {"{\"auth\":\"text\"}", "{\"other\":1}"}) {
        SCOPED_TRACE(pText);
        Doc d(pText);
        corvalinth_auth_t c;
        Corvalinth_AuthInit(&c);
        EXPECT_TRUE(Corvalinth_AuthLoad(&c, d.root()));
        EXPECT_FALSE(Corvalinth_AuthIsConfigured(&c));
        EXPECT_EQ(0u, c.nSuite);
    }
}

TEST(AuthRecord, RefusesSaltThatIsNotSixtyFourHexDigits) {
    LogCapture log;
    // In order: 62 digits, 66 digits, 63 digits and a letter outside hex, and 65 digits, so too
    // short, too long, a bad digit and an odd count are covered.
    const std::string cases[] = {kSalt.substr(0, 62), kSalt + "ab", kSalt.substr(0, 63) + "x", kSalt + "0"};
    for (const std::string &sSalt : cases) {
        SCOPED_TRACE(sSalt);
        Doc d("{\"auth\":{\"salt\":\"" + sSalt + "\",\"verifier\":\"AB\",\"suite\":1}}");
        corvalinth_auth_t a;
        Corvalinth_AuthInit(&a);
        EXPECT_FALSE(Corvalinth_AuthLoad(&a, d.root()));
        EXPECT_STREQ("", a.sSaltHex) << "nothing is cut and kept";
        EXPECT_FALSE(Corvalinth_AuthIsConfigured(&a));
        uint8_t salt[32];
        EXPECT_FALSE(Corvalinth_AuthSaltHexToBytes(sSalt.c_str(), salt, sizeof(salt)));
    }

    Doc longV("{\"auth\":{\"salt\":\"" + kSalt + "\",\"verifier\":\"" + std::string(1024, 'A') + "\"}}");
    corvalinth_auth_t a;
    Corvalinth_AuthInit(&a);
    EXPECT_FALSE(Corvalinth_AuthLoad(&a, longV.root()));
    EXPECT_STREQ("", a.sVerifierHex);

    uint8_t salt[32];
    ASSERT_TRUE(Corvalinth_AuthSaltHexToBytes(kSalt.c_str(), salt, sizeof(salt)));
    EXPECT_EQ(0xFF, salt[31]);
}

TEST(AuthRecord, GeneratedRecordLogsIn) {
    LogCapture log;
    corvalinth_auth_t rec;
    Corvalinth_AuthInit(&rec);
    ASSERT_TRUE(Corvalinth_AuthGenerateRecord(&rec, "pw"));
    EXPECT_EQ(64u, strlen(rec.sSaltHex));
    // The two fields differ in letter case: the generated salt is lower-case hex, while the
    // verifier must contain no lower-case hex letters.
    for (const char *p = rec.sSaltHex; *p; p++) EXPECT_TRUE(isdigit(*p) || (*p >= 'a' && *p <= 'f'));
    for (const char *p = rec.sVerifierHex; *p; p++) EXPECT_FALSE(*p >= 'a' && *p <= 'f');
    EXPECT_EQ(1u, rec.nSuite);
    EXPECT_TRUE(Corvalinth_AuthIsConfigured(&rec));

    /* The record is what the agent side needs: salt bytes and verifier load. */
    uint8_t salt[32];
    ASSERT_TRUE(Corvalinth_AuthSaltHexToBytes(rec.sSaltHex, salt, sizeof(salt)));
    corvalinth_srp_t agent;
    ASSERT_TRUE(Corvalinth_SRP_Init(&agent));
    EXPECT_TRUE(Corvalinth_SRP_LoadVerifier(&agent, salt, sizeof(salt), rec.sVerifierHex));
    Corvalinth_SRP_Destroy(&agent);

    corvalinth_auth_t none;
    Corvalinth_AuthInit(&none);
    // An empty password yields no record, and the target must not look configured afterwards.
    EXPECT_FALSE(Corvalinth_AuthGenerateRecord(&none, ""));
    EXPECT_FALSE(Corvalinth_AuthIsConfigured(&none));
}

} // namespace
