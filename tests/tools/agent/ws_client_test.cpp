/*
 * The agent's WebSocket client against Node's ws server, a peer we did not write: upgrade, masked
 * binary messages of every length class both ways and in order, over plain ws and over TLS with a
 * certificate made at test time; against a scripted TLS relay that stops reading, sending that does
 * not wait on it; and the URL handling the agent joins the relay with.
 */
#include <gtest/gtest.h>

#include "nodepeer.h"
#include "platform/wait.h"
#include "tempdir.h"
#include "testca.h"
#include "tlsserver.h"
#include "ws_client.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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

/* Joins wss://127.0.0.1:port/websock trusting the certificate file alone. */
bool ConnectTrusting(WsClient &ws, int nPort, const std::string &sCaCert, std::string &sError) {
    WsUrl url;
    if (!corvagent::ParseWsUrl("wss://127.0.0.1:" + std::to_string(nPort) + "/websock", url, sError))
        return false;
    setenv("SSL_CERT_FILE", sCaCert.c_str(), 1);
    const bool bOk = ws.Connect(url, sError);
    unsetenv("SSL_CERT_FILE");
    return bOk;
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
    std::string sError;
    {
        WsClient ws;
        ASSERT_TRUE(ConnectTrusting(ws, peer.port(), ca.caCert(), sError)) << sError;
        EchoAll(ws, Messages());
    }
    /* Trusting nothing but another CA, the same relay is refused before any byte of the upgrade. */
    corv_test::TempDir other;
    corv_test::TestCA stranger(other.path());
    WsClient ws;
    EXPECT_FALSE(ConnectTrusting(ws, peer.port(), stranger.caCert(), sError));
}

/* The relay's status line reaches the operator's terminal: nothing in it may act on the terminal. */
TEST(AgentWsClient, ARelaysRefusalIsReportedWithoutControlBytes) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    corv_test::TlsServer relay(ca.ip127().cert, ca.ip127().key,
                               corv_test::TlsServer::SendThenWait("HTTP/1.1 403 \x1b]0;owned\x07\x9b"
                                                                  "2J\r\n\r\n"));
    std::string sError;
    WsClient ws;
    EXPECT_FALSE(ConnectTrusting(ws, relay.port(), ca.caCert(), sError));
    EXPECT_EQ("the relay refused the WebSocket upgrade: HTTP/1.1 403 \\x1b]0;owned\\x07\\x9b2J", sError);
}

/* A relay that stops reading the agent's output (its client is slow) still hands it the client's
 * keystrokes: sending keeps what the socket does not take instead of waiting, the keystroke is read
 * behind it, and once the relay reads again everything arrives whole and in order. Over TLS, where
 * a write that had to wait is taken up again from a buffer that has grown and moved. */
TEST(AgentWsClient, ReadsTheRelaysInputWhileTheRelayTakesNoneOfItsOutput) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    enum Stage { kFilling, kSendInput, kDrain, kDone };
    std::atomic<int> stage{kFilling};
    std::atomic<size_t> nGot{0};
    std::atomic<bool> bInOrder{true}, bClosed{false};
    corv_test::TlsServer relay(ca.ip127().cert, ca.ip127().key, [&](SSL *ssl) {
        std::string sRequest;
        char buf[65536];
        while (sRequest.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) return false;
            sRequest.append(buf, (size_t)n);
        }
        const size_t nKey = sRequest.find("Sec-WebSocket-Key: ") + 19;
        const std::string sKey = sRequest.substr(nKey, sRequest.find("\r\n", nKey) - nKey);
        const std::string sAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                    corvagent::WsAcceptFor(sKey) + "\r\n\r\n";
        if (SSL_write(ssl, sAnswer.data(), (int)sAnswer.size()) <= 0) return false;
        /* Reading nothing; a client whose sending waits for us is let go after a while, so that it
         * fails on its timing instead of hanging. */
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stage == kFilling && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stage == kSendInput) {
            const uint8_t ctrlC[] = {0x82, 0x01, 0x03};
            if (SSL_write(ssl, ctrlC, sizeof(ctrlC)) <= 0) return false;
        }
        while (stage < kDrain && std::chrono::steady_clock::now() < giveUp + std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        corvagent::WsFrameReader reader(WsClient::kMaxMessage);
        corvagent::WsFrameReader::Frame frame;
        while (!bClosed) {
            const int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) break;
            reader.Feed((const uint8_t *)buf, (size_t)n);
            int nNext;
            while ((nNext = reader.Next(frame)) == 1) {
                if (frame.eOpcode == corvagent::WsOpcode::Close) {
                    bClosed = true;
                    break;
                }
                uint32_t nSeq = 0;
                if (frame.payload.size() == 65536) std::memcpy(&nSeq, frame.payload.data(), sizeof(nSeq));
                if (frame.payload.size() != 65536 || nSeq != nGot) bInOrder = false;
                nGot++;
            }
            if (nNext < 0) bInOrder = false;
        }
        stage = kDone;
        return true;
    });
    std::string sError;
    WsClient ws;
    ASSERT_TRUE(ConnectTrusting(ws, relay.port(), ca.caCert(), sError)) << sError;

    /* Output until the socket's buffers are full and the backlog is reached. */
    std::vector<uint8_t> message(65536);
    RAND_bytes(message.data(), (int)message.size());
    uint32_t nSent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!ws.Backlogged() && nSent < 1024) {
        std::memcpy(message.data(), &nSent, sizeof(nSent));
        ASSERT_TRUE(ws.SendBinary(message.data(), message.size())) << ws.EndReason();
        nSent++;
    }
    ASSERT_TRUE(ws.Backlogged()) << "the relay's socket took " << nSent << " messages";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "sending waited for the relay";

    stage = kSendInput;
    bool bKeystroke = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bKeystroke && std::chrono::steady_clock::now() < until) {
        corvagent::WaitItem item;
        item.nFd = ws.Fd();
        item.bRead = true;
        ASSERT_GE(corvagent::WaitFor(&item, 1, 100), 0);
        ASSERT_TRUE(ws.ReadAvailable([&](const uint8_t *p, size_t n) {
            bKeystroke = n == 1 && p[0] == 0x03;
        })) << ws.EndReason();
    }
    EXPECT_TRUE(bKeystroke) << "the keystroke was not read behind the backlog";

    stage = kDrain;
    while (ws.Queued() > 0 && std::chrono::steady_clock::now() < until + std::chrono::seconds(10)) {
        corvagent::WaitItem item;
        item.nFd = ws.Fd();
        item.bRead = ws.FlushWantsRead();
        item.bWrite = !item.bRead;
        ASSERT_GE(corvagent::WaitFor(&item, 1, 100), 0);
        ASSERT_TRUE(ws.Flush()) << ws.EndReason();
    }
    EXPECT_EQ(0u, ws.Queued());
    ws.Close();
    const auto done = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage != kDone && std::chrono::steady_clock::now() < done)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(bClosed) << "no close frame behind the output";
    EXPECT_EQ(nSent, nGot.load());
    EXPECT_TRUE(bInOrder) << "a message came short, corrupted or out of order";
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
