/*
 * A whole login in one process: the client half against the agent half, every message built,
 * serialised, parsed and dispatched as on the wire, with a relay in between that may rewrite,
 * drop or forge messages (it sees everything before the keys exist). The client's steps follow the
 * message layer's login: start -> hello, challenge -> proof, result -> keys.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "auth_record.h"
#include "e2e.h"
#include "logcapture.h"
#include "protocol.h"
#include "srp.h"
#include "srp_fixture.h"

#include <deque>
#include <functional>
#include <string>

using corv_test::Bytes;
using corv_test::LogCapture;

namespace {

const char *kPassword = "terminal-pass";
const char *kDevice = "dev-login-1";
const uint32_t kSession = 4711;

/* One message in flight: a header the relay may still change, and an optional payload. */
struct Msg {
    // A plain pointer: copying a Msg copies only the pointer, so exactly one holder must free the
    // header. Login does this in Deliver, or itself when a message is dropped or left over.
    xjson_obj_t *pHeader;
    Bytes payload;
};

// Leaves the header to its owner. If building fails the result is empty, and Deliver then drops
// the message when it does not parse.
Bytes Serialise(xjson_obj_t *pHeader, const Bytes &payload) {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Bytes out;
    if (Corvalinth_Proto_Build(&buf, pHeader, payload.empty() ? NULL : payload.data(), payload.size(),
                               XFALSE))
        out.assign(buf.pData, buf.pData + buf.nUsed);
    XByteBuffer_Clear(&buf);
    return out;
}

const corvalinth_auth_t &TheRecord() {
    return corv_test::VerifierRecord(kPassword);
}

// The agent's half of the login. It answers a hello with a challenge and a proof with a result,
// placing replies in out for Login to carry. It holds a salt and a verifier loaded from the
// record, not the password, and derives keys only after the proof has been verified.
class Agent {
public:
    corvalinth_srp_t srp;
    corvalinth_e2e_t e2e;
    std::deque<Msg> out;

    Agent() {
        Corvalinth_SRP_Init(&srp);
        Corvalinth_E2E_Init(&e2e);
        uint8_t salt[32];
        Corvalinth_AuthSaltHexToBytes(TheRecord().sSaltHex, salt, sizeof(salt));
        Corvalinth_SRP_LoadVerifier(&srp, salt, sizeof(salt), TheRecord().sVerifierHex);
    }
    ~Agent() {
        Corvalinth_SRP_Destroy(&srp);
        Corvalinth_E2E_Clear(&e2e);
    }
    void Start() { out.push_back({Corvalinth_Proto_BuildCmd("start", NULL, NULL, NULL, kSession), {}}); }

    void Receive(const corvalinth_pkg_t &pkg) {
        if (pkg.header.eType != CORVALINTH_PKG_AUTH) return;
        const corvalinth_pkg_auth_t *a = (const corvalinth_pkg_auth_t *)pkg.pPackage;
        if (strcmp(a->pAction, "hello") == 0) {
            size_t n = 0;
            // The nonce is decoded straight into the SRP state with room for 32 bytes. The length
            // is compared as well, because a shorter hex string can decode without error and would
            // leave part of the nonce unset.
            if (!Corvalinth_SRP_SetClientPublic(&srp, a->pA) ||
                !Corvalinth_SRP_HexToBytes(a->pNonce, srp.clientNonce, 32, &n) || n != 32) {
                out.push_back(
                    {Corvalinth_Proto_BuildAuthResult("error", NULL, "invalid hello", kSession), {}});
                return;
            }
            // Keeps the id as it arrived. It enters the proof and the key derivation, so an id
            // changed on the way ends in a proof that does not match.
            snprintf(srp.sDeviceId, sizeof(srp.sDeviceId), "%s", a->pDeviceId);
            char sB[1024], sNonce[65];
            // No reply is queued on failure; the login then stops because nothing is in flight any
            // more.
            if (!Corvalinth_SRP_GenerateChallenge(&srp, sB, sizeof(sB), sNonce, sizeof(sNonce))) return;
            // The salt must come from the same record as the verifier loaded in the constructor,
            // or the client would derive a different secret from the right password.
            out.push_back({Corvalinth_Proto_BuildAuthChallenge(TheRecord().sSaltHex, sB, sNonce,
                                                               TheRecord().nSuite, kSession),
                           {}});
        } else if (strcmp(a->pAction, "proof") == 0) {
            char sM2[128];
            // Checks M1 and fills sM2, the agent's own proof, which is sent only on success.
            if (!Corvalinth_SRP_VerifyClientProof(&srp, a->pM1, sM2, sizeof(sM2))) {
                out.push_back(
                    {Corvalinth_Proto_BuildAuthResult("failed", NULL, "invalid proof", kSession), {}});
                return;
            }
            // The agent's nonce goes first and the client's second. In both SRP structures nonce
            // is the side's own value, so the client passes agentNonce and then nonce to get the
            // same order; swapping them on one side would give different keys. The last argument
            // selects the agent's directions.
            Corvalinth_E2E_DeriveFromSRP(&e2e, srp.K, 32, srp.nonce, srp.clientNonce, 32, srp.sDeviceId,
                                         XTRUE);
            out.push_back({Corvalinth_Proto_BuildAuthResult("ok", sM2, NULL, kSession), {}});
        }
    }
};

// The client's half of the login. Messages drive it through Receive: start produces a hello, a
// challenge produces a proof, and a good result produces keys. bAuthDone is set only at the very
// end, and bClosed marks a failure after which Login delivers nothing more.
class Client {
public:
    corvalinth_srp_client_t srp;
    corvalinth_e2e_t e2e;
    std::deque<Msg> out;
    std::string sPassword = kPassword, sDevice = kDevice;
    uint32_t nSessionId = 0;
    bool bAuthDone = false, bClosed = false;

    Client() {
        Corvalinth_SRP_ClientInit(&srp);
        Corvalinth_E2E_Init(&e2e);
    }
    ~Client() {
        Corvalinth_SRP_ClientCleanse(&srp);
        Corvalinth_E2E_Clear(&e2e);
    }

    void Receive(const corvalinth_pkg_t &pkg) {
        if (pkg.header.eType == CORVALINTH_PKG_CMD) {
            // Once authenticated, a further start is ignored; otherwise it would generate a new A
            // and disturb the SRP state behind the keys in use.
            if (bAuthDone || strcmp(((corvalinth_pkg_cmd_t *)pkg.pPackage)->pAction, "start") != 0) return;
            // A start without an id leaves the present one; later messages are sent under
            // whichever id is stored here.
            if (pkg.header.nSessionId) nSessionId = pkg.header.nSessionId;
            char sA[1024], sNonce[65];
            if (!Corvalinth_SRP_ClientGenerateA(&srp, sA, sizeof(sA), sNonce, sizeof(sNonce)))
                return Fail("SRP: Failed to generate client public value");
            out.push_back({Corvalinth_Proto_BuildAuthHello(sDevice.c_str(), sA, sNonce, nSessionId), {}});
            return;
        }
        if (pkg.header.eType != CORVALINTH_PKG_AUTH) return;
        const corvalinth_pkg_auth_t *a = (const corvalinth_pkg_auth_t *)pkg.pPackage;
        if (strcmp(a->pAction, "challenge") == 0) {
            if (!*a->pSalt || !*a->pB || !*a->pNonce) return Fail("SRP: Auth challenge missing fields");
            size_t n = 0;
            // Same rule as on the agent's side: the nonce must decode to exactly 32 bytes, so 62
            // hex digits, which make 31, are refused.
            if (!Corvalinth_SRP_HexToBytes(a->pNonce, srp.agentNonce, 32, &n) || n != 32)
                return Fail("SRP: Invalid agent nonce");
            char sM1[128];
            // Derives the session key from the password and the agent's values and writes the
            // proof M1. It fails for an unsupported suite or an unacceptable B, and then no proof
            // leaves the client.
            if (!Corvalinth_SRP_ClientComputeKey(&srp, sDevice.c_str(), sPassword.c_str(), a->pSalt, a->pB,
                                                 a->nSuite, sM1, sizeof(sM1)))
                return Fail("SRP: Failed to compute proof");
            out.push_back({Corvalinth_Proto_BuildAuthProof(sM1, nSessionId), {}});
        } else if (strcmp(a->pAction, "result") == 0 && strcmp(a->pStatus, "ok") == 0) {
            // This check comes before the derivation because a result may arrive at any time, even
            // before a challenge. Only an agent that reached the same key can supply the right M2,
            // so the status "ok" alone proves nothing.
            if (!*a->pM2 || !Corvalinth_SRP_ClientVerifyM2(&srp, a->pM2))
                return Fail("SRP: server proof verification failed");
            if (!Corvalinth_E2E_DeriveFromSRP(&e2e, srp.K, 32, srp.agentNonce, srp.nonce, 32, sDevice.c_str(),
                                              XFALSE))
                return Fail("SRP: Failed to derive E2E keys from session key");
            XLog_Display(XLOG_NOTE, XTRUE, "SRP: Authentication successful, E2E encryption enabled");
            // Set last, so it also implies that the end-to-end keys exist.
            bAuthDone = true;
        } else if (strcmp(a->pStatus, "failed") == 0) {
            XLog_Display(XLOG_ERROR, XTRUE, "Authentication failed: %s",
                         *a->pReason ? a->pReason : "unknown");
            bClosed = true;
        } else if (strcmp(a->pStatus, "error") == 0) {
            XLog_Display(XLOG_ERROR, XTRUE, "Authentication error: %s", *a->pReason ? a->pReason : "unknown");
            bClosed = true;
        }
    }

private:
    // Returns nothing, so callers can log, close and leave in a single return statement.
    void Fail(const char *pText) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s", pText);
        bClosed = true;
    }
};

/* The relay's view of one message: rewrite its header, drop it (return false) or add messages. */
typedef std::function<bool(Msg &, bool bToAgent, std::deque<Msg> &inject)> RelayFn;

// Connects the two halves and carries their messages in rounds, with the relay called on each
// message before delivery. A test sets relay or changes the client first, calls Run once and then
// inspects both ends.
struct Login {
    Agent agent;
    Client client;
    RelayFn relay;

    // Takes over the header and frees it after serialising. The receiver gets a packet parsed anew
    // from the wire bytes, so it sees only what survives transport; the packet is cleared right
    // after the call, so anything needed later must be copied.
    static void Deliver(Msg &m, const std::function<void(const corvalinth_pkg_t &)> &to) {
        Bytes wire = Serialise(m.pHeader, m.payload);
        XJSON_FreeObject(m.pHeader);
        corvalinth_pkg_t pkg;
        if (!Corvalinth_Package_Parse(&pkg, wire.data(), wire.size())) return;
        to(pkg);
        Corvalinth_Package_Clear(&pkg);
    }

    /* Runs until nothing is in flight or the client closed. */
    void Run() {
        agent.Start();
        // An undisturbed login takes three rounds: start and hello, challenge and proof, then the
        // result; the fourth finds both queues empty and stops. The limit of 20 ends the loop even
        // if a relay keeps the exchange going.
        for (int nRound = 0; nRound < 20 && !client.bClosed; nRound++) {
            if (agent.out.empty() && client.out.empty()) break;
            Pump(agent.out, false);
            Pump(client.out, true);
        }
        // When the client closes early, messages may still be queued, and their headers have no
        // other owner.
        for (std::deque<Msg> *q : {&agent.out, &client.out})
            for (Msg &m : *q) XJSON_FreeObject(m.pHeader);
    }

private:
    void Pump(std::deque<Msg> &q, bool bToAgent) {
        std::deque<Msg> batch;
        // Takes the waiting messages out first. While the client's queue is being pumped, an
        // injected message can make the client answer into that same queue; the answer then waits
        // for the next round instead of changing the batch in hand.
        batch.swap(q);
        while (!batch.empty() && !client.bClosed) {
            Msg m = batch.front();
            batch.pop_front();
            std::deque<Msg> inject;
            bool bPass = !relay || relay(m, bToAgent, inject);
            // Injected messages go to the client, whichever way the original was heading, and
            // ahead of that original.
            for (Msg &x : inject) Deliver(x, [this](const corvalinth_pkg_t &p) { client.Receive(p); });
            if (!bPass) {
                // Deliver would have freed the header, so a dropped message has to be freed here.
                XJSON_FreeObject(m.pHeader);
                continue;
            }
            if (bToAgent)
                Deliver(m, [this](const corvalinth_pkg_t &p) { agent.Receive(p); });
            else
                Deliver(m, [this](const corvalinth_pkg_t &p) { client.Receive(p); });
        }
        // The loop also ends when the client closes in the middle of a batch; the rest is released
        // undelivered.
        for (Msg &m : batch) XJSON_FreeObject(m.pHeader);
    }
};

std::string Action(const Msg &m) {
    return XJSON_GetString(XJSON_GetObject(m.pHeader, "action"));
}
std::string Member(const Msg &m, const char *p) {
    return XJSON_GetString(XJSON_GetObject(m.pHeader, p));
}

/* The forgery a relay can make from the hello alone: M2 = H(PAD(A) | 0^32 | 0^32). */
std::string ForgedM2(const std::string &sAHex) {
    BIGNUM *N = NULL, *g = NULL, *A = NULL;
    // Creates both numbers for the caller, and BN_hex2bn does the same for A, so all three are
    // freed below.
    Corvalinth_SRP_GetGroup(&N, &g);
    BN_hex2bn(&A, sAHex.c_str());
    uint8_t zero[32] = {0}, m2[32];
    char sHex[65] = "";
    // If the hash fails, sHex stays an empty string, which the client refuses as a missing M2.
    if (Corvalinth_SRP_HashM2(N, A, zero, zero, m2)) Corvalinth_SRP_BytesToHex(m2, sHex, sizeof(sHex));
    BN_free(N);
    BN_free(g);
    BN_free(A);
    return sHex;
}

TEST(Login, ClientAndAgentAgreeOnKeys) {
    // Without a usable record every login would fail, and the tests for refused logins would then
    // pass for the wrong reason.
    ASSERT_TRUE(Corvalinth_AuthIsConfigured(&TheRecord()));
    LogCapture log;
    Login l;
    l.Run();
    ASSERT_TRUE(l.client.bAuthDone) << log.Text();
    EXPECT_TRUE(l.agent.srp.bAuthenticated);
    // The client starts with id 0, so this value can only have come from the agent's start
    // message.
    EXPECT_EQ(kSession, l.client.nSessionId);
    EXPECT_EQ(0, memcmp(l.client.srp.K, l.agent.srp.K, 32));
    // Equal session keys are not enough: what one side sends with must be what the other receives
    // with, for both keys and both directions.
    EXPECT_EQ(0, memcmp(l.client.e2e.txCmacKey, l.agent.e2e.rxCmacKey, 32));
    EXPECT_EQ(0, memcmp(l.client.e2e.txCtrKey, l.agent.e2e.rxCtrKey, 32));
    EXPECT_EQ(0, memcmp(l.client.e2e.rxCmacKey, l.agent.e2e.txCmacKey, 32));
    EXPECT_EQ(0, memcmp(l.client.e2e.rxCtrKey, l.agent.e2e.txCtrKey, 32));
    EXPECT_TRUE(log.Has("SRP: Authentication successful, E2E encryption enabled"));

    /* A keystroke goes out sealed and numbered; the agent opens it. */
    xjson_obj_t *h = Corvalinth_Proto_BuildData(kSession);
    // Raised before use, so the first packet carries 1. The agent accepts it as higher than its
    // initial 0 and stores 1, as checked below.
    XJSON_AddU32(h, "cc", ++l.client.e2e.nTxPacketId);
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    const uint8_t key = 'q';
    ASSERT_TRUE(Corvalinth_Proto_Build(&buf, h, &key, 1, XFALSE));
    XJSON_FreeObject(h);
    ASSERT_TRUE(Corvalinth_Proto_EncryptPackage(&buf, &l.client.e2e, kSession));

    corvalinth_pkg_t outer, inner;
    ASSERT_TRUE(Corvalinth_Package_Parse(&outer, buf.pData, buf.nUsed));
    xbyte_buffer_t plain;
    XByteBuffer_Init(&plain, 0, 0);
    ASSERT_TRUE(Corvalinth_Proto_DecryptPackage(&plain, &outer, &l.agent.e2e));
    ASSERT_TRUE(Corvalinth_Package_Parse(&inner, plain.pData, plain.nUsed));
    ASSERT_TRUE(Corvalinth_Proto_BindInnerSessionId(outer.header.nSessionId, &inner));
    auto *d = (corvalinth_pkg_data_t *)inner.pPackage;
    ASSERT_EQ(1u, d->nPayloadLength);
    EXPECT_EQ('q', d->pPayload[0]);
    EXPECT_EQ(1u, l.agent.e2e.nRxPacketId);
    Corvalinth_Package_Clear(&outer);
    Corvalinth_Package_Clear(&inner);
    XByteBuffer_Clear(&buf);
    XByteBuffer_Clear(&plain);
}

// One way to spoil a login: setup changes the client or installs a relay before Run, pClientText
// must then appear in the log, and bAgentAuthenticated tells whether the agent had already
// accepted the proof.
struct FailCase {
    const char *pName;
    std::function<void(Login &)> setup;
    const char *pClientText;
    bool bAgentAuthenticated;
};

// Each case uses a new Login, so no keys or counters carry over. Wherever the change alters what
// the two sides compute, it is the agent that notices, and the client reports "invalid proof".
// Values the client can judge by itself are refused before it sends a proof.
TEST(Login, RefusedLoginsFailWithTheirTexts) {
    ASSERT_TRUE(Corvalinth_AuthIsConfigured(&TheRecord()));
    const FailCase cases[] = {
        {"wrong password", [](Login &l) { l.client.sPassword = "terminal-pasS"; },
         "Authentication failed: invalid proof", false},
        {"device id changed on the way",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 // Changes the header while it is still JSON. The client keeps "dev-login-1" for
                 // its own calculation, so the two proofs are made over different ids.
                 if (bToAgent && Action(m) == "hello") XJSON_AddString(m.pHeader, "deviceId", "dev-login-2");
                 return true;
             };
         },
         "Authentication failed: invalid proof", false},
        {"A replaced",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 if (bToAgent && Action(m) == "hello") {
                     std::string sA = Member(m, "A");
                     // Guarantees a different value that is still valid hex: a last digit of 7
                     // becomes 1, and a last digit of 1 becomes 3.
                     sA.back() = sA.back() == '1' ? '3' : '1';
                     XJSON_AddString(m.pHeader, "A", sA.c_str());
                 }
                 return true;
             };
         },
         "Authentication failed: invalid proof", false},
        {"B replaced",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 if (!bToAgent && Action(m) == "challenge") {
                     std::string sB = Member(m, "B");
                     // The client computes with the altered B while the agent uses the one it
                     // sent, so the keys differ and the agent refuses the proof.
                     sB.back() = sB.back() == '1' ? '3' : '1';
                     XJSON_AddString(m.pHeader, "B", sB.c_str());
                 }
                 return true;
             };
         },
         "Authentication failed: invalid proof", false},
        {"B = N",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 if (!bToAgent && Action(m) == "challenge") {
                     BIGNUM *N = NULL, *g = NULL;
                     Corvalinth_SRP_GetGroup(&N, &g);
                     // N is zero modulo N, and SRP requires the client to abort on such a B, since
                     // the shared secret would no longer depend on the password as intended. The
                     // string from BN_bn2hex is released with OPENSSL_free.
                     char *s = BN_bn2hex(N);
                     XJSON_AddString(m.pHeader, "B", s);
                     OPENSSL_free(s);
                     BN_free(N);
                     BN_free(g);
                 }
                 return true;
             };
         },
         "SRP: Failed to compute proof", false},
        {"suite 2",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 // The expected text is logged inside the key computation; the client's own
                 // "Failed to compute proof" follows it.
                 if (!bToAgent && Action(m) == "challenge") XJSON_AddU32(m.pHeader, "suite", 2);
                 return true;
             };
         },
         "SRP: unsupported suite 2 (version required)", false},
        {"agent nonce of 31 bytes",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 // Cuts the 64 hex digits to 62, still valid hex but one byte short.
                 if (!bToAgent && Action(m) == "challenge")
                     XJSON_AddString(m.pHeader, "nonce", Member(m, "nonce").substr(0, 62).c_str());
                 return true;
             };
         },
         "SRP: Invalid agent nonce", false},
        {"forged result after the proof",
         [](Login &l) {
             l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &) {
                 // Remembers A from the hello until the result passes in the other direction;
                 // static, because the lambda captures nothing and is called anew for each
                 // message.
                 static std::string sA;
                 if (bToAgent && Action(m) == "hello") sA = Member(m, "A");
                 // By now the agent has verified a genuine proof, so this is the one case in which
                 // it ends authenticated while the client still refuses.
                 if (!bToAgent && Action(m) == "result")
                     XJSON_AddString(m.pHeader, "M2", ForgedM2(sA).c_str());
                 return true;
             };
         },
         "SRP: server proof verification failed", true},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.pName);
        LogCapture log;
        Login l;
        c.setup(l);
        l.Run();
        EXPECT_FALSE(l.client.bAuthDone);
        EXPECT_TRUE(l.client.bClosed);
        // A refused login must leave the client without any usable end-to-end keys.
        EXPECT_FALSE(Corvalinth_E2E_IsInitialized(&l.client.e2e));
        EXPECT_EQ(c.bAgentAuthenticated, (bool)l.agent.srp.bAuthenticated);
        EXPECT_TRUE(log.Has(c.pClientText)) << log.Text();
    }
}

/* The relay sees A in the hello and answers "result"/"ok" itself before any challenge: the client
 * has no key yet, so no M2 can be right, and no keys may come from public values. */
TEST(Login, RejectsResultBeforeProof) {
    LogCapture log;
    Login l;
    // Returning false keeps the hello from the agent, so no challenge is ever made. The forged
    // result is delivered in the same step, and the client closes in the first round.
    l.relay = [](Msg &m, bool bToAgent, std::deque<Msg> &inject) {
        if (bToAgent && Action(m) == "hello") {
            inject.push_back(
                {Corvalinth_Proto_BuildAuthResult("ok", ForgedM2(Member(m, "A")).c_str(), NULL, kSession),
                 {}});
            return false;
        }
        return true;
    };
    l.Run();
    EXPECT_FALSE(l.client.bAuthDone);
    EXPECT_FALSE(Corvalinth_E2E_IsInitialized(&l.client.e2e));
    // Confirms that the result was judged before any session key had been computed, which is the
    // situation this test is about.
    EXPECT_FALSE(l.client.srp.bKeyReady);
    EXPECT_TRUE(log.Has("SRP: server proof verification failed")) << log.Text();
    EXPECT_FALSE(log.Has("SRP: Authentication successful"));
}

} // namespace
