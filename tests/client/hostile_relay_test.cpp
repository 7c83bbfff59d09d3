/*
 * corvcli against a relay that attacks it: the relay is the test's own (real loopback sockets), the
 * client the real program in a terminal. Each test is one way a relay operator could try to learn
 * the password, pose as the agent or exhaust the client.
 */
#include <gtest/gtest.h>

#include "hostile_relay.h"
#include "protocol.h"
#include "ptychild.h"
#include "srp.h"
#include "tempdir.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

using corv_test::HostileRelay;
using corv_test::PtyChild;
using corv_test::TempDir;
using corv_test::WsFrame;

namespace {

const uint32_t kSession = 4242;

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

    /* corvcli in a terminal, its password typed, connecting to the hostile relay. */
    void StartClient() {
        std::string cfg =
            dir.write("client.json", R"({"routingKey": "rk1", "log": {"path": ")" + dir.join("logs") +
                                         R"(", "levels": ["note", "warn", "error"]}})");
        std::string home = dir.mkdir("home");
        std::string url = relay.Url();
        client = std::make_unique<PtyChild>([=]() {
            setenv("XDG_CONFIG_HOME", home.c_str(), 1);
            unsetenv("APPDATA");
            /* Sanitized builds: the client asks for the slow unwinder so that the leak check can tell
             * GLib's start-up block from a leak once GStreamer has started (src/client/main.cpp).
             * No login here gets that far, and unwinding every allocation of a flood through the
             * DWARF tables made the flood test a hundred times slower than the plain one; should
             * GStreamer start after all, the block is reported, which fails the test. */
            const char *pAsan = getenv("ASAN_OPTIONS");
            std::string asan = pAsan != nullptr && *pAsan ? std::string(pAsan) + ":" : "";
            setenv("ASAN_OPTIONS", (asan + "fast_unwind_on_malloc=1").c_str(), 1);
            std::string bin = Bin("src/client/corvcli");
            execl(bin.c_str(), bin.c_str(), "-c", cfg.c_str(), "-w", url.c_str(), "-d", "dev1",
                  (char *)nullptr);
            return 127;
        });
        ASSERT_TRUE(client->WaitFor("Auth password: ")) << client->Screen();
        client->Type("a weak one\n");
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
