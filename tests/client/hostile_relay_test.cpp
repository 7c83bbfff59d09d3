/*
 * corvcli against a relay that attacks it: the relay is the test's own (real loopback sockets), the
 * client the real program in a terminal. Each test is one way a relay operator could try to learn
 * the password, pose as the agent or exhaust the client.
 */
#include <gtest/gtest.h>

#include "agent_session.h"
#include "auth.h"
#include "auth_record.h"
#include "hex.h"
#include "hostile_relay.h"
#include "protocol.h"
#include "ptychild.h"
#include "srp.h"
#include "tempdir.h"
#include "testca.h"
#include "tlsserver.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using corv_test::HostileRelay;
using corv_test::PtyChild;
using corv_test::TempDir;
using corv_test::WsFrame;

namespace {

const uint32_t kSession = 4242;
const char *kPassword = "a weak one";

std::string Bin(const std::string &rel) {
    return std::string(CORV_BINARY_DIR) + "/" + rel;
}

std::string Packet(xjson_obj_t *pHeader) {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Corvalinth_Proto_Build(&buf, pHeader, NULL, 0, XFALSE);
    XJSON_FreeObject(pHeader);
    std::string out((const char *)buf.pData, buf.nUsed);
    XByteBuffer_Clear(&buf);
    return out;
}

/* Type and action of a packet from the client ("" when it has none). */
bool Describe(const std::string &bytes, corvalinth_pkg_type_t *pType, std::string *pAction) {
    corvalinth_pkg_t pkg;
    if (!Corvalinth_Package_Parse(&pkg, (const uint8_t *)bytes.data(), bytes.size())) return false;
    *pType = pkg.header.eType;
    const char *pValue = XJSON_GetString(XJSON_GetObject(pkg.jsonHeader.pRootObj, "action"));
    *pAction = pValue != NULL ? pValue : "";
    Corvalinth_Package_Clear(&pkg);
    return true;
}

/* Resident memory of a process in KiB, -1 when it cannot be read. */
long RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

uint64_t NowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

std::string Challenge() {
    const std::string salt(64, '5'), nonce(64, 'c');
    return Packet(Corvalinth_Proto_BuildAuthChallenge(salt.c_str(), "05", nonce.c_str(), CORVALINTH_SRP_SUITE,
                                                      kSession));
}

class HostileRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(Bin("src/client/corvcli").c_str(), X_OK) != 0) GTEST_SKIP() << "corvcli is not built";
        ASSERT_GT(relay.Port(), 0);
    }

    /* corvcli in a terminal with the configuration text cfgText, connecting to url, its password
     * typed; its standard error goes to errPath instead of the terminal when one is given, and
     * caCert, when given, is the only authority it trusts. */
    void LaunchClient(const std::string &cfgText, const std::string &url, const std::string &errPath = "",
                      const std::string &caCert = "", const std::vector<std::string> &extra = {}) {
        std::string cfg = dir.write("client.json", cfgText);
        std::string home = dir.mkdir("home");
        std::vector<std::string> args = {Bin("src/client/corvcli"), "-c", cfg, "-w", url, "-d", "dev1"};
        const bool bLoginAhead = loginAhead;
        args.insert(args.end(), extra.begin(), extra.end());
        client = std::make_unique<PtyChild>([=]() {
            setenv("XDG_CONFIG_HOME", home.c_str(), 1);
            unsetenv("APPDATA");
            /* Sanitized builds: the client asks for the slow unwinder so that the leak check can tell
             * GLib's start-up block from a leak once GStreamer has started (src/client/main.cpp).
             * Without a login nothing gets that far, and unwinding every allocation of a flood through
             * the DWARF tables made the flood test a hundred times slower than the plain one; should
             * GStreamer start after all, the block is reported, which fails the test. A login does
             * start it (the client offers the direct path), so then the slow unwinder stays. */
            if (!bLoginAhead) {
                const char *pAsan = getenv("ASAN_OPTIONS");
                std::string asan = pAsan != nullptr && *pAsan ? std::string(pAsan) + ":" : "";
                setenv("ASAN_OPTIONS", (asan + "fast_unwind_on_malloc=1").c_str(), 1);
            }
            if (!caCert.empty()) setenv("SSL_CERT_FILE", caCert.c_str(), 1);
            if (!errPath.empty()) {
                int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, 2) < 0) return 126;
            }
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            return 127;
        });
        ASSERT_TRUE(client->WaitFor("Auth password: ")) << client->Screen();
        client->Type(std::string(kPassword) + "\n");
    }

    /* corvcli connecting to the hostile relay, which answers its upgrade. */
    void StartClient(const std::string &errPath = "") {
        LaunchClient(R"({"routingKey": "rk1", "log": {"path": ")" + dir.join("logs") +
                         R"(", "levels": ["note", "warn", "error"]}})",
                     relay.Url(), errPath);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(relay.Accept(15000, upgradeAnswer)) << client->Screen();
    }

    /* Reads client packets until one of the type (and action, when given) arrives. */
    bool Expect(corvalinth_pkg_type_t eType, const std::string &action = "") {
        std::string bytes, got;
        corvalinth_pkg_type_t eGot;
        while (relay.ReadBinary(&bytes))
            if (Describe(bytes, &eGot, &got) && eGot == eType && (action.empty() || got == action))
                return true;
        return false;
    }

    std::string Log() { return corv_test::ReadFile(dir.join("logs/corvalinth-client.log")); }

    /* The real agent engine, in this process, behind the relay: the test carries its packets to the
     * client and back, so the login is genuine and the relay can then drop or add what it likes. */
    void StartAgent() {
        corvagent::SessionSettings settings;
        settings.auth = corv_test::VerifierRecord(kPassword);
        ASSERT_TRUE(Corvalinth_AuthIsConfigured(&settings.auth));
        settings.sCommand = "echo the terminal is ready; sleep 60";
        settings.nKeepaliveSec = 1;
        settings.bRelayOnly = true;
        /* The agent draws its id from the whole 32-bit range; a test of the upper half draws
         * again until it lands there (one in two does). */
        for (int nDraw = 0; nDraw < 64; nDraw++) {
            agent = std::make_unique<corvagent::AgentSession>(settings, [this](const uint8_t *p, size_t n) {
                toClient.emplace_back((const char *)p, n);
                return true;
            });
            std::string error;
            ASSERT_TRUE(agent->Init(error)) << error;
            if (!bHighSessionId || agent->SessionId() > 0x80000000u) break;
        }
    }

    /* Carries the client's packets to the agent and the agent's to the client for nMs, or until
     * done() holds; false once either end is gone. */
    bool Carry(int nMs, const std::function<bool()> &done = nullptr) {
        const uint64_t nEnd = NowMs() + (uint64_t)nMs;
        while (NowMs() < nEnd) {
            std::string bytes;
            if (relay.ReadBinary(&bytes, 50) &&
                !agent->HandleMessage((const uint8_t *)bytes.data(), bytes.size()))
                return false;
            struct pollfd pty = {agent->PtyFd(), POLLIN, 0};
            if (pty.fd >= 0 && poll(&pty, 1, 0) == 1 && !agent->HandlePtyReadable()) return false;
            while (!toClient.empty()) {
                if (!relay.Send(2, toClient.front())) return false;
                toClient.pop_front();
            }
            if (done && done()) return true;
        }
        return !done;
    }

    /* A genuine login through the relay, then long enough for the terminal to start. */
    void LogIn(const std::string &errPath = "") {
        loginAhead = true;
        StartAgent();
        if (HasFatalFailure()) return;
        StartClient(errPath);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Carry(30000, [this]() { return agent->LoggedIn() && toClient.empty(); }))
            << client->Screen();
        ASSERT_TRUE(Carry(500));
    }

    std::unique_ptr<corvagent::AgentSession> agent;
    bool loginAhead = false;          /* the client will log in (and so start GStreamer) */
    bool bHighSessionId = false;      /* StartAgent keeps only an agent whose id is above 2^31 */
    std::deque<std::string> toClient; /* the agent's packets the relay has not carried yet */

    TempDir dir;
    HostileRelay relay;
    std::string upgradeAnswer; /* empty: the relay switches protocols */
    std::unique_ptr<PtyChild> client;
};

} // namespace

TEST_F(HostileRelayTest, TwoChallengesGiveExactlyOneProofAndTheSessionEnds) {
    StartClient();
    ASSERT_TRUE(Expect(CORVALINTH_PKG_ROLE));
    ASSERT_TRUE(relay.Send(2, Packet(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", kSession))));
    ASSERT_TRUE(Expect(CORVALINTH_PKG_AUTH, "hello"));
    ASSERT_TRUE(relay.Send(2, Challenge()));
    ASSERT_TRUE(Expect(CORVALINTH_PKG_AUTH, "proof"));

    /* A relay guessing passwords asks again with a B made for its next guess. */
    relay.Send(2, Challenge());
    relay.Send(2, Packet(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", kSession)));
    int nProofs = 0, nHellos = 0;
    std::string bytes, action;
    corvalinth_pkg_type_t eType;
    while (relay.ReadBinary(&bytes, 10000))
        if (Describe(bytes, &eType, &action) && eType == CORVALINTH_PKG_AUTH) {
            nProofs += action == "proof";
            nHellos += action == "hello";
        }
    EXPECT_EQ(0, nProofs);
    EXPECT_EQ(0, nHellos);
    EXPECT_TRUE(relay.WaitClosed());
    client->Wait(15000);
    EXPECT_EQ(-1, client->Pid()) << "the client is still running";
    EXPECT_NE(std::string::npos, Log().find("Authentication failed: unexpected challenge")) << Log();
}

TEST_F(HostileRelayTest, MalformedControlFramesCloseWithProtocolError) {
    struct Case {
        const char *name;
        bool bFin;
        uint64_t nLength;
    };
    const Case cases[] = {
        {"4 MB ping", true, 4u << 20}, {"126-byte ping", true, 126}, {"ping without FIN", false, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartClient();
        ASSERT_TRUE(Expect(CORVALINTH_PKG_ROLE));
        if (c.nLength <= 125)
            relay.Send(9, std::string((size_t)c.nLength, 'p'), c.bFin);
        else
            relay.SendHeaderOnly(9, c.nLength, c.bFin);

        WsFrame frame;
        bool bClose = false;
        while (!bClose && relay.Read(&frame)) bClose = frame.nOpcode == 8;
        ASSERT_TRUE(bClose);
        EXPECT_EQ(std::string("\x03\xEA", 2), frame.payload);
        EXPECT_TRUE(relay.WaitClosed());
        client->Wait(15000);
        EXPECT_EQ(-1, client->Pid()) << "the client is still running";
        client.reset();
    }
}

TEST_F(HostileRelayTest, PingFloodFromARelayThatNeverReadsLeavesMemoryBounded) {
    /* The largest WebSocket pings a relay may send, and the protocol's own keep-alive pings; each
     * asks for an answer, and none of the answers is read. */
    const std::string keepalive = Packet(Corvalinth_Proto_BuildKeepalive("ping", kSession));
    ASSERT_LT(keepalive.size(), 126u);
    struct Case {
        const char *name, *property;
        std::string frame;
        bool bParsed; /* each message is parsed on the heap, which the sanitizers hold back freed */
    };
    const Case cases[] = {
        {"WebSocket pings", "rss_growth_kib_ping", std::string("\x89\x7D", 2) + std::string(125, 'f'), false},
        {"keep-alive packets", "rss_growth_kib_keepalive",
         std::string("\x82", 1) + (char)keepalive.size() + keepalive, true},
    };
    relay.SetSmallReceiveBuffer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartClient();
        ASSERT_TRUE(Expect(CORVALINTH_PKG_ROLE));
        long nBefore = RssKiB(client->Pid());
        ASSERT_GT(nBefore, 0);

        std::string batch;
        for (int i = 0; i < 1024; i++) batch += c.frame;
        const size_t nBatches = (64u << 20) / batch.size();
        for (size_t i = 0; i < nBatches; i++) ASSERT_TRUE(relay.SendRaw(batch)) << "client gone after " << i;

        /* What is still in flight is bounded by the socket buffers; the answers must not pile up. */
        long nAfter = RssKiB(client->Pid());
        ASSERT_GT(nAfter, 0);
        RecordProperty(c.property, (int)(nAfter - nBefore));
        if (!c.bParsed || getenv("CORV_SANITIZED") == nullptr) {
            EXPECT_LT(nAfter - nBefore, 24L * 1024)
                << "before " << nBefore << " KiB, after " << nAfter << " KiB";
        }
        relay.Close();
        client->Wait(15000);
        client.reset();
    }
}

/* A relay that answers the upgrade with anything but 101 and then streams a body without end: the
 * header says it is no WebSocket, so the attempt ends there, holding none of the body. */
TEST_F(HostileRelayTest, AnUpgradeAnswerThatDoesNotSwitchEndsTheAttemptWhateverFollows) {
    upgradeAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 99999999999\r\n\r\n";
    StartClient();
    if (HasFatalFailure()) return;
    const auto answered = std::chrono::steady_clock::now();
    const std::string chunk(1 << 20, 'b');
    long nPeak = 0;
    for (int i = 0; i < 1024 && relay.SendRaw(chunk); i++) nPeak = std::max(nPeak, RssKiB(client->Pid()));
    EXPECT_EQ(2, client->Wait(15000)) << client->Screen();
    EXPECT_LE(std::chrono::steady_clock::now() - answered, std::chrono::seconds(1));
    EXPECT_LT(nPeak, 64L * 1024) << "KiB held while the body streamed";
    EXPECT_NE(std::string::npos, client->Screen().find("Relay refused the session: HTTP 200"))
        << client->Screen();
}

TEST_F(HostileRelayTest, TwoUpgradesCarryDifferentUnpredictableKeys) {
    std::string keys[2];
    for (std::string &key : keys) {
        StartClient();
        key = relay.Key();
        relay.Close();
        client->Wait(15000);
        client.reset();
        unsigned char raw[32];
        EXPECT_EQ(18, EVP_DecodeBlock(raw, (const unsigned char *)key.data(), (int)key.size())) << key;
        EXPECT_EQ(24u, key.size()) << key;
    }
    EXPECT_NE(keys[0], keys[1]);
}

/* The agent seals its own close; a plain one after the login can only be the relay's word. */
TEST_F(HostileRelayTest, AnUnsealedCloseAfterTheLoginEndsAsALostConnection) {
    LogIn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(relay.Send(2, Packet(Corvalinth_Proto_BuildStatus("closed", agent->SessionId()))));
    EXPECT_EQ(2, client->Wait(15000)) << client->Screen();
    EXPECT_NE(std::string::npos, client->Screen().find("The relay reported that the session closed"))
        << client->Screen();
    EXPECT_EQ(std::string::npos, client->Screen().find("The agent closed the session")) << client->Screen();
}

/* Dropping a sealed packet is all a relay can do to the agent's stream; the session goes on past
 * the gap, but the user learns of it even while the screen log is muted by terminal output. */
/* A session id above 2^31 is a number like any other: the client's hello, proof and sealed
 * packets carry it whole, the agent takes them as its own, and the terminal starts. */
TEST_F(HostileRelayTest, ASessionIdAboveTwoToTheThirtyOneCarriesTheWholeSession) {
    bHighSessionId = true;
    LogIn();
    if (HasFatalFailure()) return;
    ASSERT_GT(agent->SessionId(), 0x80000000u);
    ASSERT_TRUE(Carry(10000, [&]() { return client->WaitFor("the terminal is ready", 20); }))
        << client->Screen() << Log();
    /* A keep-alive ping goes to the client sealed under that id; what the client seals back (its
     * pong, an offer) carries the id whole, and the agent takes it. */
    const uint64_t nFar = NowMs() + 10000000;
    for (int i = 0; i < 3 && toClient.empty(); i++) agent->Tick(nFar + 2000 * i);
    ASSERT_FALSE(toClient.empty());
    std::string bytes;
    ASSERT_TRUE(relay.Send(2, toClient.front()));
    toClient.pop_front();
    bool bSealed = false;
    while (!bSealed && relay.ReadBinary(&bytes, 10000)) {
        corvalinth_pkg_t pkg;
        ASSERT_TRUE(Corvalinth_Package_Parse(&pkg, (const uint8_t *)bytes.data(), bytes.size()));
        EXPECT_EQ(agent->SessionId(), pkg.header.nSessionId);
        bSealed = pkg.header.eType == CORVALINTH_PKG_ENCRYPTED;
        Corvalinth_Package_Clear(&pkg);
        ASSERT_TRUE(agent->HandleMessage((const uint8_t *)bytes.data(), bytes.size())) << Log();
    }
    EXPECT_TRUE(bSealed);
    EXPECT_NE(-1, client->Pid()) << Log();
    relay.Close();
    client->Wait(15000);
}

TEST_F(HostileRelayTest, ADroppedSealedPacketIsToldOnceOnStandardError) {
    const std::string errPath = dir.join("stderr.txt");
    LogIn(errPath);
    if (HasFatalFailure()) return;
    /* Terminal output mutes the screen log. */
    ASSERT_TRUE(Carry(10000, [&]() { return client->WaitFor("the terminal is ready", 20); }))
        << client->Screen();
    /* Two keep-alive pings, the first of which the relay withholds. */
    const uint64_t nFar = NowMs() + 10000000;
    for (int i = 0; i < 3; i++) agent->Tick(nFar + 2000 * i);
    ASSERT_EQ(2u, toClient.size());
    toClient.pop_front();
    Carry(10000, [&]() { return corv_test::ReadFile(errPath).find("never arrived") != std::string::npos; });
    Carry(1500);
    const std::string err = corv_test::ReadFile(errPath);
    EXPECT_EQ(1u, Count(err, "Packets never arrived")) << err;
    EXPECT_NE(std::string::npos, err.find("1 packet")) << err;
    EXPECT_NE(-1, client->Pid()) << "the session goes on past the gap";
    relay.Close();
    client->Wait(15000);
}

namespace {

/* One text with every kind of byte a terminal acts on or that reorders a line: an OSC title, BEL,
 * a raw C1 CSI, C1 OSC as UTF-8, DEL and a right-to-left override. */
const std::string kHostileRaw = "e\x1b]0;pwn\x07\x9b"
                                "2J\xc2\x9d\x7f\xe2\x80\xae"
                                "x";
/* What a JSON string can carry as it stands (C0 bytes must be escaped there, and the escapes are
 * kept as text): the C1 controls, DEL and the override. */
const std::string kHostileInJson = "e\x9b"
                                   "2J\xc2\x9d\x7f\xe2\x80\xae"
                                   "x";
const char *kRawForms[] = {"\x1b", "\x07", "\x9b", "\xc2\x9b", "\xc2\x9d", "\x7f", "\xe2\x80\xae"};

/* An API server that answers every session-connect request with the given bytes. */
std::unique_ptr<corv_test::TlsServer> ServeApi(corv_test::TestCA &ca, const std::string &answer) {
    return std::make_unique<corv_test::TlsServer>(ca.ip127().cert, ca.ip127().key, [answer](SSL *ssl) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) return false;
            request.append(buf, n);
        }
        SSL_write(ssl, answer.data(), (int)answer.size());
        return true;
    });
}

std::string HttpAnswer(int code, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(code) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

/* Every line that quotes a peer, at the highest verbosity, on the screen and in the log file: the
 * API server's envelope and error body, the relay's upgrade answer and its packets before the
 * login. None may carry the raw bytes; each shows them escaped. */
TEST_F(HostileRelayTest, PeerTextReachesNoOutputRaw) {
    corv_test::TestCA ca(dir.mkdir("ca"));
    const std::string &hostile = kHostileInJson;
    struct Case {
        const char *name;
        std::string apiAnswer;   /* empty: no API server, the client goes to the relay */
        std::string upgrade;     /* the relay's upgrade answer; empty: 101 */
        std::string packet;      /* sent by the relay once the client's role arrived; empty: none */
        const char *expectInLog; /* the line that quotes the peer */
        bool bQuoted;            /* it shows the text, escaped */
    };
    const Case cases[] = {
        {"envelope relay URL",
         HttpAnswer(
             200,
             R"({"sessionId": "s1", "relay": {"browserJwt": "j", "routingKey": "rk", "relayUrl": "wss://)" +
                 hostile + R"(/websock"}})"),
         "", "", "relayUrl(wss://e\\x9b", true},
        {"envelope members",
         HttpAnswer(200, R"({"sessionId": ")" + hostile +
                             R"(", "relay": {"browserJwt": "j", "routingKey": ")" + hostile +
                             R"(", "relayUrl": "RELAY"}})"),
         "", "", "Session connect: sessionId(e\\x9b", true},
        {"API error body", HttpAnswer(500, R"({"error": ")" + hostile + R"("})"), "", "",
         "Session connect response body", true},
        {"upgrade refusal", "", "HTTP/1.1 403 " + kHostileRaw + "\r\nServer: " + kHostileRaw + "\r\n\r\n", "",
         "Received invalid HTTP upgrade response", false},
        {"packet type", "", "", Packet(Corvalinth_Proto_NewHeader(kHostileRaw.c_str(), kSession)),
         "Invalid protocol message", false},
        {"relay error reason", "", "", Packet(Corvalinth_Proto_BuildError(kHostileInJson.c_str(), kSession)),
         "Received server side error message: e\\x9b", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        std::unique_ptr<corv_test::TlsServer> api;
        std::string extra;
        if (!c.apiAnswer.empty()) {
            std::string answer = c.apiAnswer;
            size_t at = answer.find("RELAY");
            if (at != std::string::npos) {
                answer.replace(at, 5, relay.Url());
                /* The body grew: mend its length. */
                size_t body = answer.find("\r\n\r\n") + 4;
                size_t len = answer.find("Content-Length: ") + 16;
                answer.replace(len, answer.find("\r\n", len) - len, std::to_string(answer.size() - body));
            }
            api = ServeApi(ca, answer);
            extra =
                R"(, "apiUrl": "https://127.0.0.1:)" + std::to_string(api->port()) + R"(", "apiToken": "t")";
        }
        LaunchClient(R"({"routingKey": "rk1", "log": {"path": ")" + run.join("logs") +
                         R"(", "levels": ["all"]})" + extra + "}",
                     relay.Url(), "", ca.caCert(), {"-v", "9"});
        if (HasFatalFailure()) return;
        if (c.name != std::string("envelope relay URL") && c.name != std::string("API error body")) {
            ASSERT_TRUE(relay.Accept(15000, c.upgrade)) << client->Screen();
            if (!c.packet.empty()) {
                ASSERT_TRUE(Expect(CORVALINTH_PKG_ROLE));
                relay.Send(2, c.packet);
                usleep(300 * 1000);
            }
            relay.Close();
        }
        client->Wait(15000);
        const std::string log = corv_test::ReadFile(run.join("logs/corvalinth-client.log"));
        EXPECT_NE(std::string::npos, log.find(c.expectInLog)) << log;
        if (c.bQuoted) {
            EXPECT_NE(std::string::npos, log.find("\\x9b2J\\xc2\\x9d\\x7f\\xe2\\x80\\xaex")) << log;
        }
        for (const char *raw : kRawForms) {
            EXPECT_EQ(std::string::npos, client->Screen().find(raw))
                << corv_test::ToHex((const uint8_t *)raw, strlen(raw)) << client->Screen();
            EXPECT_EQ(std::string::npos, log.find(raw))
                << corv_test::ToHex((const uint8_t *)raw, strlen(raw)) << log;
        }
        client.reset();
    }
}

/* The relay path refuses what the API path refuses, and says why: an old protocol version, a key
 * exchange without forward secrecy, a certificate for another host. */
TEST_F(HostileRelayTest, WeakOrWrongTlsRelaysAreRefusedNamingWhy) {
    corv_test::TestCA ca(dir.mkdir("ca"));
    std::vector<corv_test::WeakTls> cases = corv_test::WeakTlsServers();
    cases.push_back({"certificate for another host", nullptr, "IP address mismatch"});
    for (const corv_test::WeakTls &weak : cases) {
        SCOPED_TRACE(weak.name);
        const corv_test::CertFiles &cert = weak.configure ? ca.ip127() : ca.localhost();
        corv_test::TlsServer server(cert.cert, cert.key, corv_test::TlsServer::SendThenWait(""),
                                    weak.configure);
        LaunchClient(R"({"routingKey": "rk1"})",
                     "wss://127.0.0.1:" + std::to_string(server.port()) + "/websock", "", ca.caCert());
        if (HasFatalFailure()) return;
        EXPECT_EQ(2, client->Wait(15000)) << client->Screen();
        EXPECT_NE(std::string::npos, client->Screen().find(weak.reason)) << client->Screen();
        client.reset();
    }
}

namespace {

/* CPU time a process has used, in ms (user and system), -1 when it cannot be read. */
long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = at + 2; i <= stat.size(); i++) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    /* utime and stime are the 14th and 15th fields, the 12th and 13th after the name. */
    if (fields.size() < 13) return -1;
    return (atol(fields[11].c_str()) + atol(fields[12].c_str())) * 1000 / sysconf(_SC_CLK_TCK);
}

} // namespace

/* Before the login the relay floods the client with what it may send: error packets with long
 * reasons, and ICE candidates past the ones held for a peer connection not made yet. Each kind
 * writes its few lines and a count: the screen and the log file together stay under 1 MiB. */
TEST_F(HostileRelayTest, FloodsBeforeTheLoginWriteBoundedText) {
    const std::string reason(3000, 'r');
    struct Case {
        const char *name;
        std::string packet;
    };
    xjson_obj_t *pIce = Corvalinth_Proto_NewHeader("webrtc", kSession);
    XJSON_AddString(pIce, "action", "ice");
    XJSON_AddString(pIce, "candidate", ("candidate:1 1 udp 1 127.0.0.1 9 typ host " + reason).c_str());
    XJSON_AddString(pIce, "sdpMid", "0");
    const Case cases[] = {
        {"error packets", Packet(Corvalinth_Proto_BuildError(reason.c_str(), kSession))},
        {"ICE candidates", Packet(pIce)},
    };
    const int nPackets = 20000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = dir.join(std::string("client.err.") + (c.name[0] == 'e' ? "e" : "i"));
        StartClient(err);
        ASSERT_TRUE(Expect(CORVALINTH_PKG_ROLE));
        const long nCpuBefore = CpuMs(client->Pid());
        for (int i = 0; i < nPackets; i++) ASSERT_TRUE(relay.Send(2, c.packet)) << i;
        /* Handled in order: once the hello answers the start, every packet before it was handled. */
        ASSERT_TRUE(
            relay.Send(2, Packet(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", kSession))));
        ASSERT_TRUE(Expect(CORVALINTH_PKG_AUTH, "hello")) << client->Screen();
        const long nCpu = CpuMs(client->Pid()) - nCpuBefore;
        kill(client->Pid(), SIGTERM);
        client->Wait(15000);
        const size_t nWritten = client->Screen().size() + corv_test::ReadFile(err).size() + Log().size();
        RecordProperty(std::string("flood_bytes_") + (c.name[0] == 'e' ? "error" : "ice"), (int)nWritten);
        RecordProperty(std::string("flood_cpu_ms_") + (c.name[0] == 'e' ? "error" : "ice"), (int)nCpu);
        EXPECT_LT(nWritten, 1024u * 1024) << corv_test::ReadFile(err).substr(0, 2000);
        EXPECT_NE(std::string::npos, (corv_test::ReadFile(err) + Log()).find("Left out "))
            << corv_test::ReadFile(err).substr(0, 2000);
        client.reset();
        relay.Close();
    }
}
