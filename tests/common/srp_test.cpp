/*
 * Plays both halves of an SRP login, client and agent, in one process and checks them against
 * precomputed answers, OpenSSL's 2048-bit group and malformed input. Most cases start from
 * Exchange, which carries both sides as far as the agent's challenge B. ClientProof then turns B
 * into the key and M1, and AgentCheck reads M1 and produces the M2 that the client verifies. The
 * order matters, because each step uses values that the earlier ones left in the two structs. The
 * cases share one salt and verifier, while a FixedRandom takes over the random draws only where
 * known values are needed.
 */
#include <gtest/gtest.h>

#include "e2e.h"
#include "logcapture.h"
#include "srp.h"
#include "srp_fixture.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/srp.h>
#pragma GCC diagnostic pop

#include <string>

using corv_test::Bytes;
using corv_test::FixedRandom;
using corv_test::FromHex;
using corv_test::LogCapture;
using corv_test::ToHex;

namespace {

const char *kPassword = "s3cret-pass";
const char *kDevice = "device-42";

// BN_bn2hex writes upper-case digits in whole bytes, with a leading minus for a negative number,
// so text compared with the result must be upper-case too. The buffer belongs to OpenSSL's
// allocator and has to go back through OPENSSL_free; a failed conversion gives an empty string.
std::string BNHex(const BIGNUM *p) {
    char *s = BN_bn2hex(p);
    std::string r(s ? s : "");
    OPENSSL_free(s);
    return r;
}

std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

/* A verifier for kPassword under a fixed salt, made once: scrypt is slow on purpose. */
struct Verifier {
    Bytes salt;
    std::string sSaltHex, sVerifier;
    Verifier() : salt(32) {
        // The cast keeps the low byte: i = 0, 1, 2 give 0x05, 0x26, 0x47, and i = 8 gives 0x10D,
        // stored as 0x0D. As 0x21 is odd, the 32 bytes all differ.
        for (int i = 0; i < 32; i++) salt[i] = (uint8_t)(0x21 * i + 5);
        sSaltHex = ToHex(salt.data(), salt.size());
        char v[1024];
        // The text is copied only on success, so a failure leaves sVerifier empty and v is not
        // read uninitialised.
        if (Corvalinth_SRP_CreateVerifier(kPassword, salt.data(), salt.size(), v, sizeof(v))) sVerifier = v;
    }
};
// The static is built on the first call and kept for the rest of the process, so the slow
// derivation runs once however many cases use it.
const Verifier &TheVerifier() {
    static Verifier v;
    return v;
}

/* One client and one agent up to the challenge. */
struct Exchange {
    corvalinth_srp_client_t client;
    corvalinth_srp_t agent;
    // A 2048-bit number takes 512 hex digits, so 1024 leaves ample room for A and B. A 32-byte
    // nonce takes 64 digits plus the terminator, hence 65.
    char sA[1024], sCNonce[65], sB[1024], sANonce[65], sM1[128], sM2[128];
    bool bReady = false;

    explicit Exchange(const char *pDeviceAtAgent = kDevice) {
        const Verifier &v = TheVerifier();
        // Both structs are zeroed before the first call because the destructor cleans up both,
        // even when ClientInit fails and the agent's Init is never reached.
        memset(&client, 0, sizeof(client));
        memset(&agent, 0, sizeof(agent));
        // The chain stops at the first failure and leaves bReady false. A constructor cannot use
        // the ASSERT macros, so each case has to check bReady itself before it goes on. The random
        // draws happen in a fixed order: the client's secret and nonce here, the agent's in
        // GenerateChallenge below.
        bReady = Corvalinth_SRP_ClientInit(&client) && Corvalinth_SRP_Init(&agent) &&
                 Corvalinth_SRP_LoadVerifier(&agent, v.salt.data(), v.salt.size(), v.sVerifier.c_str()) &&
                 Corvalinth_SRP_ClientGenerateA(&client, sA, sizeof(sA), sCNonce, sizeof(sCNonce)) &&
                 Corvalinth_SRP_SetClientPublic(&agent, sA);
        // The agent gets its device id separately from the one passed to ClientProof, so a case
        // can make the two sides disagree.
        CopyText(agent.sDeviceId, sizeof(agent.sDeviceId), pDeviceAtAgent);
        bReady = bReady && Corvalinth_SRP_GenerateChallenge(&agent, sB, sizeof(sB), sANonce, sizeof(sANonce));
    }
    ~Exchange() {
        Corvalinth_SRP_ClientCleanse(&client);
        Corvalinth_SRP_Destroy(&agent);
    }
    // Leaves M1 in sM1 and the key in client.K. It can be called again on the same client with
    // another device id, and then works from the same A and B. The salt goes in as hex text,
    // unlike the raw bytes that the agent loads.
    bool ClientProof(const char *pPassword = kPassword, const char *pDevice = kDevice, uint32_t nSuite = 1) {
        return Corvalinth_SRP_ClientComputeKey(&client, pDevice, pPassword, TheVerifier().sSaltHex.c_str(),
                                               sB, nSuite, sM1, sizeof(sM1));
    }
    // M1 is a parameter, not read from sM1, so that a case can pass an altered copy. The M2 for
    // the client ends up in sM2.
    bool AgentCheck(const char *pM1) {
        return Corvalinth_SRP_VerifyClientProof(&agent, pM1, sM2, sizeof(sM2));
    }

private:
    static void CopyText(char *pDst, size_t nSize, const char *pSrc) { snprintf(pDst, nSize, "%s", pSrc); }
};

TEST(SRPGroup, IsOpenSSLsDefault2048Group) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The returned entry belongs to OpenSSL's built-in table and must not be freed, whereas N and
    // g from GetGroup are the caller's to free.
    SRP_gN *pGN = SRP_get_default_gN("2048");
#pragma GCC diagnostic pop
    ASSERT_NE(nullptr, pGN);
    BIGNUM *N = NULL, *g = NULL;
    ASSERT_TRUE(Corvalinth_SRP_GetGroup(&N, &g));
    EXPECT_EQ(0, BN_cmp(N, pGN->N));
    EXPECT_EQ(0, BN_cmp(g, pGN->g));
    EXPECT_EQ(2048, BN_num_bits(N));
    BN_free(N);
    BN_free(g);
}

TEST(SRPKnownAnswer, MatchesIndependentComputation) {
    std::map<std::string, std::string> kat = corv_test::LoadKat();
    // LoadKat returns an empty map when the file cannot be opened, and operator[] then yields an
    // empty string. Checking one value first turns that into a clear message instead of a row of
    // failed comparisons.
    ASSERT_FALSE(kat["M2"].empty()) << "tests/common/srp_kat.txt not found (CORV_SOURCE_DIR)";
    LogCapture log;

    const Bytes salt = FromHex(kat["salt"]);
    char sVerifier[1024];
    ASSERT_TRUE(Corvalinth_SRP_CreateVerifier(kat["password"].c_str(), salt.data(), salt.size(), sVerifier,
                                              sizeof(sVerifier)));
    EXPECT_EQ(kat["v"], sVerifier);

    FixedRandom rnd;
    // The blocks must be queued in the order of the draws: ClientGenerateA takes a and its nonce,
    // then GenerateChallenge takes b and its nonce. Mismatches counts only blocks of the wrong
    // size; a swap of equally long blocks would show up as wrong public values or nonces below.
    rnd.Push(FromHex(kat["a"]));
    rnd.Push(FromHex(kat["clientNonce"]));
    rnd.Push(FromHex(kat["b"]));
    rnd.Push(FromHex(kat["agentNonce"]));

    corvalinth_srp_client_t client;
    corvalinth_srp_t agent;
    ASSERT_TRUE(Corvalinth_SRP_ClientInit(&client));
    ASSERT_TRUE(Corvalinth_SRP_Init(&agent));
    EXPECT_EQ(kat["k"], BNHex(client.k));
    EXPECT_EQ(kat["k"], BNHex(agent.k));

    char sA[1024], sCN[65], sB[1024], sAN[65], sM1[128], sM2[128];
    ASSERT_TRUE(Corvalinth_SRP_ClientGenerateA(&client, sA, sizeof(sA), sCN, sizeof(sCN)));
    EXPECT_EQ(kat["A"], sA);
    EXPECT_EQ(kat["clientNonce"], sCN);

    ASSERT_TRUE(Corvalinth_SRP_LoadVerifier(&agent, salt.data(), salt.size(), sVerifier));
    ASSERT_TRUE(Corvalinth_SRP_SetClientPublic(&agent, sA));
    snprintf(agent.sDeviceId, sizeof(agent.sDeviceId), "%s", kat["deviceId"].c_str());
    ASSERT_TRUE(Corvalinth_SRP_GenerateChallenge(&agent, sB, sizeof(sB), sAN, sizeof(sAN)));
    EXPECT_EQ(kat["B"], sB);
    EXPECT_EQ(kat["agentNonce"], sAN);
    // Together these show that all four blocks were drawn, each at exactly the size asked for.
    EXPECT_EQ(0u, rnd.Pending());
    EXPECT_EQ(0u, rnd.Mismatches());

    // u depends on both public values, so it can be computed only after A was set and B generated.
    BIGNUM *u = Corvalinth_SRP_ComputeU(&agent);
    EXPECT_EQ(kat["u"], BNHex(u));
    BN_free(u);
    BIGNUM *x = Corvalinth_SRP_ComputeX(kat["password"].c_str(), salt.data(), salt.size());
    EXPECT_EQ(kat["x"], BNHex(x));
    // x is derived from the password and enough to pass for the client, so its memory is wiped
    // before it is freed.
    BN_clear_free(x);

    ASSERT_TRUE(Corvalinth_SRP_ClientComputeKey(&client, kat["deviceId"].c_str(), kat["password"].c_str(),
                                                kat["salt"].c_str(), sB, 1, sM1, sizeof(sM1)));
    EXPECT_EQ(kat["M1"], sM1);
    EXPECT_EQ(kat["K"], ToHex(client.K, 32));

    ASSERT_TRUE(Corvalinth_SRP_VerifyClientProof(&agent, sM1, sM2, sizeof(sM2)));
    EXPECT_EQ(kat["M2"], sM2);
    EXPECT_EQ(kat["K"], ToHex(agent.K, 32));
    EXPECT_TRUE(agent.bAuthenticated);
    EXPECT_TRUE(Corvalinth_SRP_ClientVerifyM2(&client, sM2));

    /* The end-to-end keys from the same K and nonces, as HKDF computed them in the script. */
    Bytes an = FromHex(kat["agentNonce"]), cn = FromHex(kat["clientNonce"]), okm = FromHex(kat["okm"]);
    corvalinth_e2e_t e2e;
    Corvalinth_E2E_Init(&e2e);
    ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&e2e, client.K, 32, an.data(), cn.data(), 32,
                                             kat["deviceId"].c_str(), XFALSE));
    // The 128 bytes of okm are four 32-byte keys. With XFALSE as the last argument, bytes 0 to 63
    // are the receiving CMAC and CTR keys and bytes 64 to 127 the sending pair.
    EXPECT_EQ(Bytes(okm.begin() + 64, okm.begin() + 96), Bytes(e2e.txCmacKey, e2e.txCmacKey + 32));
    EXPECT_EQ(Bytes(okm.begin() + 96, okm.begin() + 128), Bytes(e2e.txCtrKey, e2e.txCtrKey + 32));
    EXPECT_EQ(Bytes(okm.begin(), okm.begin() + 32), Bytes(e2e.rxCmacKey, e2e.rxCmacKey + 32));
    EXPECT_EQ(Bytes(okm.begin() + 32, okm.begin() + 64), Bytes(e2e.rxCtrKey, e2e.rxCtrKey + 32));
    Corvalinth_E2E_Clear(&e2e);

    Corvalinth_SRP_ClientCleanse(&client);
    Corvalinth_SRP_Destroy(&agent);
    // A run that succeeds from end to end must not write a single log line.
    EXPECT_TRUE(log.Lines().empty()) << log.Text();
}

TEST(SRPClient, RefusesServerProofWithoutOwnKey) {
    LogCapture log;
    Exchange x;
    ASSERT_TRUE(x.bReady);

    /* What a relay that saw only A could send: M2 = H(PAD(A) | 0^32 | 0^32). */
    uint8_t zero[32] = {0}, forged[32];
    // ClientProof has not run yet, so the client must refuse this M2 for want of a key, however
    // well the hash is formed.
    ASSERT_TRUE(Corvalinth_SRP_HashM2(x.client.N, x.client.A, zero, zero, forged));
    char sForged[65];
    ASSERT_TRUE(Corvalinth_SRP_BytesToHex(forged, sForged, sizeof(sForged)));
    EXPECT_FALSE(Corvalinth_SRP_ClientVerifyM2(&x.client, sForged));

    /* A real M2 for an earlier A is worthless once a new A was drawn. */
    ASSERT_TRUE(x.ClientProof());
    ASSERT_TRUE(x.AgentCheck(x.sM1));
    char sA2[1024], sN2[65];
    ASSERT_TRUE(Corvalinth_SRP_ClientGenerateA(&x.client, sA2, sizeof(sA2), sN2, sizeof(sN2)));
    EXPECT_FALSE(Corvalinth_SRP_ClientVerifyM2(&x.client, x.sM2));
    // The hash covers A, so the forgery is made again from the new A in x.client; x.sA still holds
    // the text of the old one.
    ASSERT_TRUE(Corvalinth_SRP_HashM2(x.client.N, x.client.A, zero, zero, forged));
    Corvalinth_SRP_BytesToHex(forged, sForged, sizeof(sForged));
    EXPECT_FALSE(Corvalinth_SRP_ClientVerifyM2(&x.client, sForged));
}

TEST(SRPClient, RefusesBadChallenges) {
    LogCapture log;
    Exchange x;
    ASSERT_TRUE(x.bReady);
    const std::string sN = BNHex(x.client.N);
    BIGNUM *twoN = BN_new();
    // B is used modulo N, so N and 2N count as zero just as 0 does. 2N needs 2049 bits and prints
    // as 514 digits, two more than N, so a plain comparison with N would not catch it.
    BN_lshift1(twoN, x.client.N);
    const std::string s2N = BNHex(twoN);
    BN_free(twoN);

    struct Case {
        const char *pName;
        std::string sB, sSalt;
        uint32_t nSuite;
        // NULL means that the refusal must log nothing at all.
        const char *pLog;
    };
    const std::string sSalt = TheVerifier().sSaltHex;
    // Each row spoils one input and keeps the others valid, so a refusal can be put down to that
    // input. The salt must be exactly 32 bytes: 62 digits make 31 and 66 make 33.
    const Case cases[] = {
        {"B = 0", "00", sSalt, 1, NULL},
        {"B = N", sN, sSalt, 1, NULL},
        {"B = 2N", s2N, sSalt, 1, NULL},
        {"negative B", std::string("-") + x.sB, sSalt, 1, NULL},
        {"B with a stray character", std::string(x.sB) + "Z", sSalt, 1, NULL},
        {"salt of 62 digits", x.sB, sSalt.substr(0, 62), 1, NULL},
        {"salt of 66 digits", x.sB, sSalt + "ab", 1, NULL},
        {"salt with a non-hex character", x.sB, "g" + sSalt.substr(1), 1, NULL},
        {"suite 0", x.sB, sSalt, 0, "SRP: unsupported suite 0 (version required)"},
        {"suite 2", x.sB, sSalt, 2, "SRP: unsupported suite 2 (version required)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        // The log is shared by all rows, so without this a suite message from one row could
        // satisfy or upset the check of the next.
        log.Clear();
        EXPECT_FALSE(Corvalinth_SRP_ClientComputeKey(&x.client, kDevice, kPassword, c.sSalt.c_str(),
                                                     c.sB.c_str(), c.nSuite, x.sM1, sizeof(x.sM1)));
        EXPECT_FALSE(x.client.bKeyReady);
        if (c.pLog)
            EXPECT_TRUE(log.Has(c.pLog)) << log.Text();
        else
            EXPECT_TRUE(log.Lines().empty()) << log.Text();
    }
}

TEST(SRPClient, TextForms) {
    LogCapture log;
    Exchange x;
    ASSERT_TRUE(x.bReady);
    EXPECT_EQ(64u, strlen(x.sCNonce));
    for (const char *p = x.sCNonce; *p; p++) EXPECT_TRUE(isdigit(*p) || (*p >= 'a' && *p <= 'f'));
    // A is written as a number without padding, so a leading zero byte is dropped, not printed as
    // 00. Its digits are upper-case, while those of the nonce are lower-case.
    EXPECT_NE(0, strncmp(x.sA, "00", 2));
    EXPECT_EQ(Upper(x.sA), x.sA);

    ASSERT_TRUE(x.ClientProof());
    ASSERT_TRUE(x.AgentCheck(Upper(x.sM1).c_str())); /* either case is read */
    EXPECT_TRUE(Corvalinth_SRP_ClientVerifyM2(&x.client, Upper(x.sM2).c_str()));
    // The first 63 digits of a correct M2 are not enough: a shortened proof must not pass as a
    // prefix match.
    EXPECT_FALSE(Corvalinth_SRP_ClientVerifyM2(&x.client, std::string(x.sM2, 63).c_str()));

    uint8_t out[4];
    size_t n = 0;
    // Two digits make a byte, so four digits fill two of the four places. Refused are an odd
    // number of digits, five bytes for a buffer of four, and empty text.
    EXPECT_TRUE(Corvalinth_SRP_HexToBytes("aBcD", out, sizeof(out), &n));
    EXPECT_EQ(2u, n);
    EXPECT_FALSE(Corvalinth_SRP_HexToBytes("abc", out, sizeof(out), &n));
    EXPECT_FALSE(Corvalinth_SRP_HexToBytes("0011223344", out, sizeof(out), &n));
    EXPECT_FALSE(Corvalinth_SRP_HexToBytes("", out, sizeof(out), &n));
}

TEST(SRPClient, LongDeviceIdIsHashedWhole) {
    LogCapture log;
    const std::string sLong(70, 'd');
    // Must exist before Exchange, whose constructor already draws. The two blocks serve the
    // client's secret and nonce; the agent's draws find the queue empty and come from OpenSSL.
    FixedRandom rnd;
    Bytes a(32, 0x11), nonce(32, 0x22);
    rnd.Push(a);
    rnd.Push(nonce);
    Exchange x;
    ASSERT_TRUE(x.bReady);
    ASSERT_TRUE(x.ClientProof(kPassword, sLong.c_str()));
    EXPECT_EQ(std::string(63, 'd'), x.client.sDeviceId);
    std::string sM1Long = x.sM1;
    // This id equals the 63 characters that the client stored from the 70-character one, and A, B
    // and the nonces are unchanged. If M1 were computed from the stored copy, both proofs would be
    // the same.
    ASSERT_TRUE(x.ClientProof(kPassword, std::string(63, 'd').c_str()));
    EXPECT_NE(sM1Long, std::string(x.sM1));
}

TEST(SRPClient, SamePasswordAndSaltGiveSameXButFreshKeys) {
    LogCapture log;
    const Verifier &v = TheVerifier();
    BIGNUM *x1 = Corvalinth_SRP_ComputeX(kPassword, v.salt.data(), 32);
    BIGNUM *x2 = Corvalinth_SRP_ComputeX(kPassword, v.salt.data(), 32);
    EXPECT_EQ(0, BN_cmp(x1, x2));
    BN_clear_free(x1);
    BN_clear_free(x2);

    Exchange one, two;
    ASSERT_TRUE(one.bReady && two.bReady);
    ASSERT_TRUE(one.ClientProof());
    ASSERT_TRUE(two.ClientProof());
    // The password, salt and verifier are shared, so the difference in A and K comes from the
    // fresh secrets of each exchange.
    EXPECT_STRNE(one.sA, two.sA);
    EXPECT_NE(0, memcmp(one.client.K, two.client.K, 32));
}

TEST(SRPAgent, RefusesBadVerifiersAndPublicValues) {
    LogCapture log;
    corvalinth_srp_t agent;
    ASSERT_TRUE(Corvalinth_SRP_Init(&agent));
    const Verifier &v = TheVerifier();
    const std::string sN = BNHex(agent.N);

    // A verifier of 0 or N is zero modulo N and is refused, as is a salt of 31 bytes. None of
    // these attempts may leave a verifier behind in the agent.
    EXPECT_FALSE(Corvalinth_SRP_LoadVerifier(&agent, v.salt.data(), 32, "0"));
    EXPECT_FALSE(Corvalinth_SRP_LoadVerifier(&agent, v.salt.data(), 32, sN.c_str()));
    EXPECT_FALSE(Corvalinth_SRP_LoadVerifier(&agent, v.salt.data(), 31, v.sVerifier.c_str()));
    EXPECT_EQ(nullptr, agent.v);

    char sB[1024], sN2[65];
    log.Clear();
    // A challenge needs both a verifier and the client's A. The first call lacks both and the
    // second only A; clearing the log in between makes each refusal produce its own message.
    EXPECT_FALSE(Corvalinth_SRP_GenerateChallenge(&agent, sB, sizeof(sB), sN2, sizeof(sN2)));
    EXPECT_TRUE(log.Has("Assert failed:")) << "no verifier loaded";
    ASSERT_TRUE(Corvalinth_SRP_LoadVerifier(&agent, v.salt.data(), 32, v.sVerifier.c_str()));
    log.Clear();
    EXPECT_FALSE(Corvalinth_SRP_GenerateChallenge(&agent, sB, sizeof(sB), sN2, sizeof(sN2)));
    EXPECT_TRUE(log.Has("Assert failed:")) << "no client public value";

    ASSERT_TRUE(Corvalinth_SRP_SetClientPublic(&agent, "1234"));
    EXPECT_FALSE(Corvalinth_SRP_SetClientPublic(&agent, "0"));
    EXPECT_FALSE(Corvalinth_SRP_SetClientPublic(&agent, sN.c_str()));
    EXPECT_EQ("1234", BNHex(agent.A)) << "a refused A keeps the old one";
    Corvalinth_SRP_Destroy(&agent);

    EXPECT_STREQ("IDLE", Corvalinth_SRP_StateName(CORVALINTH_SRP_STATE_IDLE));
    EXPECT_STREQ("CHALLENGE_SENT", Corvalinth_SRP_StateName(CORVALINTH_SRP_STATE_CHALLENGE_SENT));
    EXPECT_STREQ("AUTHENTICATED", Corvalinth_SRP_StateName(CORVALINTH_SRP_STATE_AUTHENTICATED));
    EXPECT_STREQ("FAILED", Corvalinth_SRP_StateName(CORVALINTH_SRP_STATE_FAILED));
    // 9 matches none of the four named states and must still give a printable name.
    EXPECT_STREQ("UNKNOWN", Corvalinth_SRP_StateName((corvalinth_srp_state_t)9));
}

TEST(SRPAgent, ProofForAnotherDeviceFailsAndWipesKey) {
    LogCapture log;
    Exchange x("another-device");
    ASSERT_TRUE(x.bReady);
    ASSERT_TRUE(x.ClientProof());
    // The password is right, so it is the device id hashed into M1 that sets the two sides apart.
    // The refusal must also clear the key that the agent holds.
    EXPECT_FALSE(x.AgentCheck(x.sM1));
    EXPECT_FALSE(x.agent.bAuthenticated);
    const uint8_t zero[32] = {0};
    EXPECT_EQ(0, memcmp(zero, x.agent.K, 32));
}

} // namespace
