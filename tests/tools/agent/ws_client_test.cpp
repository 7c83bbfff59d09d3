/*
 * The agent's WebSocket client against Node's ws server, a peer we did not write: upgrade, masked
 * binary messages of every length class both ways and in order, over plain ws and over TLS with a
 * certificate made at test time; and the URL handling the agent joins the relay with.
 */
#include <gtest/gtest.h>

#include "nodepeer.h"
#include "tempdir.h"
#include "testca.h"
#include "ws_client.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

using corv_test::NodePeer;
using corvagent::WsClient;
using corvagent::WsUrl;

namespace {

/* Sends each message and reads the echoes back; true when they match in content and order. */
void EchoAll(WsClient &ws, const std::vector<std::vector<uint8_t>> &messages) {
    for (const auto &m : messages) ASSERT_TRUE(ws.SendBinary(m.data(), m.size()));
    size_t nGot = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (nGot < messages.size() && std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(ws.ReadAvailable([&](const uint8_t *p, size_t n) {
            ASSERT_LT(nGot, messages.size());
            EXPECT_EQ(messages[nGot], std::vector<uint8_t>(p, p + n)) << "message " << nGot;
            nGot++;
        })) << ws.EndReason();
    }
    EXPECT_EQ(messages.size(), nGot);
}

std::vector<std::vector<uint8_t>> Messages() {
    std::vector<std::vector<uint8_t>> out;
    for (size_t n : {1u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
        std::vector<uint8_t> m(n);
        RAND_bytes(m.data(), (int)n);
        out.push_back(m);
    }
    return out;
}

TEST(AgentWsClient, EchoesEveryLengthClassThroughNodeWs) {
    NodePeer peer("tests/net/node/ws_peer.js");
    ASSERT_GT(peer.port(), 0) << "node peer did not start (is `npm ci` done in tests/net/node?)";
    WsUrl url;
    std::string sError;
    ASSERT_TRUE(
        corvagent::ParseWsUrl("WS://127.0.0.1:" + std::to_string(peer.port()) + "/websock", url, sError));
    url.sTarget = corvagent::AgentTarget(url.sTarget, "rk");
    WsClient ws;
    ASSERT_TRUE(ws.Connect(url, sError)) << sError;
    EchoAll(ws, Messages());
    ws.Close();
    EXPECT_FALSE(ws.IsOpen());
}

TEST(AgentWsClient, VerifiesTheRelayCertificateOverWss) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    NodePeer peer("tests/net/node/ws_peer.js", {"--cert", ca.ip127().cert, "--key", ca.ip127().key});
    ASSERT_GT(peer.port(), 0);
    WsUrl url;
    std::string sError;
    ASSERT_TRUE(
        corvagent::ParseWsUrl("wss://127.0.0.1:" + std::to_string(peer.port()) + "/websock", url, sError));

    setenv("SSL_CERT_FILE", ca.caCert().c_str(), 1);
    {
        WsClient ws;
        ASSERT_TRUE(ws.Connect(url, sError)) << sError;
        EchoAll(ws, Messages());
    }
    /* Trusting nothing but another CA, the same relay is refused before any byte of the upgrade. */
    corv_test::TempDir other;
    corv_test::TestCA stranger(other.path());
    setenv("SSL_CERT_FILE", stranger.caCert().c_str(), 1);
    {
        WsClient ws;
        EXPECT_FALSE(ws.Connect(url, sError));
    }
    unsetenv("SSL_CERT_FILE");
}

TEST(AgentWsClient, JoinsWithItsRoleAndAnEncodedKey) {
    struct Case {
        const char *pUrl;
        bool bOk;
        bool bTls;
        const char *pHost;
        uint16_t nPort;
        const char *pTarget; /* after AgentTarget with the key "a b&c" */
    } cases[] = {
        {"wss://relay.example/websock", true, true, "relay.example", 443, "/websock?rk=a%20b%26c&role=agent"},
        {"ws://10.0.0.1:8080/websock?x=1", true, false, "10.0.0.1", 8080,
         "/websock?x=1&rk=a%20b%26c&role=agent"},
        {"ws://h", true, false, "h", 80, "/?rk=a%20b%26c&role=agent"},
        {"ws://h?x", true, false, "h", 80, "/?x&rk=a%20b%26c&role=agent"},
        {"http://h/websock", false, false, "", 0, ""},
        {"ws://:80/", false, false, "", 0, ""},
        {"ws://h:0/", false, false, "", 0, ""},
        {"ws://h:70000/", false, false, "", 0, ""},
        {"ws://user@h/", false, false, "", 0, ""},
        {"relay/websock", false, false, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pUrl);
        WsUrl url;
        std::string sError;
        ASSERT_EQ(c.bOk, corvagent::ParseWsUrl(c.pUrl, url, sError)) << sError;
        if (!c.bOk) continue;
        EXPECT_EQ(c.bTls, url.bTls);
        EXPECT_EQ(c.pHost, url.sHost);
        EXPECT_EQ(c.nPort, url.nPort);
        EXPECT_EQ(c.pTarget, corvagent::AgentTarget(url.sTarget, "a b&c"));
    }
}

TEST(AgentWsClient, FrameReaderRefusesWhatNoServerMaySend) {
    struct Case {
        const char *pName;
        std::vector<uint8_t> bytes;
        int nResult;
    } cases[] = {
        {"reserved bit", {0xC2, 0x00}, -1},    {"long ping", {0x89, 126, 0, 126}, -1},
        {"fragmented ping", {0x09, 0x00}, -1}, {"too large", {0x82, 127, 0, 0, 0, 0, 0x10, 0, 0, 0}, -1},
        {"half a header", {0x82, 126, 0}, 0},  {"short payload", {0x82, 3, 'a'}, 0},
        {"whole", {0x82, 1, 'a'}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        corvagent::WsFrameReader reader(WsClient::kMaxMessage);
        reader.Feed(c.bytes.data(), c.bytes.size());
        corvagent::WsFrameReader::Frame f;
        EXPECT_EQ(c.nResult, reader.Next(f));
    }
}

} // namespace
