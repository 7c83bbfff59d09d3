/*
 * Exercises the session-connect request over real TLS on loopback, from the bytes the client sends
 * to the configuration it ends up with. Most tests start a server through the fixture with a
 * prepared answer, point a fresh configuration at its port, call the fetch and then compare the
 * configuration and the captured log. The server handler stores the request under a mutex before
 * it answers, so a test may read it once the fetch has succeeded. Other tests run servers with
 * weak TLS settings, a certificate for another host name or a very slow answer, and check that the
 * configured token stays as it was.
 */
#include <gtest/gtest.h>

#include "args.h"
#include "data/str.h"
#include "ending.h"
#include "logcapture.h"
#include "relay.h"
#include "tempdir.h"
#include "testca.h"
#include "tlsserver.h"

#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

using corv_test::LogCapture;
using corv_test::TempDir;
using corv_test::TestCA;
using corv_test::TlsServer;

namespace {

/* Reads one HTTP request (header block and Content-Length body) from the TLS connection. */
std::string ReadRequest(SSL *ssl) {
    // The search restarts on the whole buffer after each read, because the blank line that ends
    // the headers may be split across two reads. Once it is found, the total needed is its offset
    // plus 4 plus the Content-Length, whose number starts 16 characters after the start of the
    // header name. A body of {"deviceId":"dev1"} needs 19 bytes beyond the blank line. Without
    // that header the length stays 0 and the header block alone is enough.
    std::string data;
    char buf[4096];
    for (;;) {
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            size_t at = data.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = strtoul(data.c_str() + at + 16, nullptr, 10);
            if (data.size() >= end + 4 + length) return data;
        }
        int n = SSL_read(ssl, buf, sizeof(buf));
        // On a close or an error the partial request is returned, so a cut request shows up in the
        // comparisons of the test and does not keep the handler looping.
        if (n <= 0) return data;
        data.append(buf, n);
    }
}

std::string Repeat(const std::string &piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; i++) out += piece;
    return out;
}

// Content-Length is computed from the body, so the broken answers in these tests are broken in
// their JSON or status and not in their framing.
std::string Response(int code, const std::string &body) {
    return "HTTP/1.0 " + std::to_string(code) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The directory and the CA are static, so the certificates are made once for the suite, while the
// recorded request belongs to a single test. The CA keeps its files in the directory and is
// therefore created after it and deleted before it.
class RelayCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        ca = new TestCA(dir->path());
    }
    static void TearDownTestSuite() {
        delete ca;
        delete dir;
    }
    // OpenSSL reads its default CA file from this variable, which is how a client using the
    // default trust store comes to accept the certificates of the test CA.
    void SetUp() override { setenv("SSL_CERT_FILE", ca->caCert().c_str(), 1); }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    /* A server that records the request and answers with the given bytes. */
    std::unique_ptr<TlsServer> Serve(const std::string &answer) {
        // The handler captures the fixture by pointer and the answer by value: the server must be
        // gone before the fixture is, but the caller's string may be a temporary.
        return std::make_unique<TlsServer>(ca->ip127().cert, ca->ip127().key, [this, answer](SSL *ssl) {
            // Storing comes before answering. A client that has its answer can thus rely on the
            // request being recorded, and the test needs no further waiting.
            std::string request = ReadRequest(ssl);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_request = request;
            }
            SSL_write(ssl, answer.data(), (int)answer.size());
            return true;
        });
    }
    std::string Request() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_request;
    }

    // Fills each field that an envelope may replace with a recognisable configured value, so a
    // test can tell a field that was overwritten from one left alone. The address is numeric,
    // which means the server certificate has to name 127.0.0.1.
    void Prepare(corvalinth_cfg_t *cfg, int port, const char *deviceId = "dev1") {
        Corvalinth_InitConfig(cfg);
        xstrncpyf(cfg->sApiUrl, sizeof(cfg->sApiUrl), "https://127.0.0.1:%d", port);
        xstrncpy(cfg->sApiToken, sizeof(cfg->sApiToken), "api-token-1");
        xstrncpy(cfg->sDeviceId, sizeof(cfg->sDeviceId), deviceId);
        xstrncpy(cfg->sSignalingUrl, sizeof(cfg->sSignalingUrl), "wss://configured/websock");
        xstrncpy(cfg->sAccessToken, sizeof(cfg->sAccessToken), "configured-token");
        xstrncpy(cfg->sRoutingKey, sizeof(cfg->sRoutingKey), "configured-rk");
        xstrncpy(cfg->sIceServers[0], sizeof(cfg->sIceServers[0]), "stun:configured:3478");
        cfg->nIceSrvCount = 1;
    }

    static TempDir *dir;
    static TestCA *ca;
    std::mutex m_lock;
    std::string m_request;
};

TempDir *RelayCall::dir = nullptr;
TestCA *RelayCall::ca = nullptr;

} // namespace

TEST_F(RelayCall, SendsExactlyTheSpecifiedRequestAndAppliesTheEnvelope) {
    auto server = Serve(Response(
        200, R"({"sessionId": "s-1", "relay": {"browserJwt": "jwt-1", "routingKey": "rk-1",)"
             R"( "relayUrl": "wss://127.0.0.1:9/websock", "iceServers": ["", "stun:a:1", "turn:b:2"]}})"));
    LogCapture logs;
    static corvalinth_cfg_t cfg;
    // The device id holds a quote and a backslash, dev"1\n with a literal backslash, so the client
    // has to escape both. The id grows from 7 to 9 characters and the expected body is 24 bytes
    // long, which is also the Content-Length looked for below.
    Prepare(&cfg, server->port(), "dev\"1\\n");
    ASSERT_TRUE(Corvalinth_Relay_FetchEnvelope(&cfg));

    const std::string body = R"({"deviceId":"dev\"1\\n"})";
    std::string request = Request();
    size_t end = request.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    // Keeps the line break of the last header, so that header can be matched together with its
    // ending like the others, and counting line breaks counts lines: one start line plus four
    // headers gives 5.
    std::string head = request.substr(0, end + 2);
    EXPECT_EQ(0u, head.find("POST /api/v1/sessions/connect HTTP/1.0\r\n"));
    for (const std::string &line :
         {std::string("Content-Type: application/json\r\n"), std::string("Accept: application/json\r\n"),
          std::string("Authorization: Bearer api-token-1\r\n"),
          "Content-Length: " + std::to_string(body.size()) + "\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(std::string::npos, head.find(line));
    }
    /* The start line and exactly those four headers: no Host, User-Agent or Connection. */
    size_t lines = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) lines++;
    EXPECT_EQ(5u, lines);
    EXPECT_EQ(body, request.substr(end + 4));
    EXPECT_EQ(1, server->handshakes());

    EXPECT_STREQ("jwt-1", cfg.sAccessToken);
    EXPECT_STREQ("rk-1", cfg.sRoutingKey);
    EXPECT_STREQ("wss://127.0.0.1:9/websock", cfg.sSignalingUrl);
    // The answer lists three ICE servers and the first is empty. The empty one is dropped, the
    // other two move up to index 0 and 1, and the configured entry is replaced, not kept beside
    // them.
    ASSERT_EQ(2, cfg.nIceSrvCount);
    EXPECT_STREQ("stun:a:1", cfg.sIceServers[0]);
    EXPECT_STREQ("turn:b:2", cfg.sIceServers[1]);
    EXPECT_TRUE(
        logs.Has("Session connect: sessionId(s-1), relayUrl(wss://127.0.0.1:9/websock), routingKey(rk-1)"));
}

TEST_F(RelayCall, RefusesIncompleteAnswersAndLeavesTheConfigurationAlone) {
    struct Case {
        std::string answer;
        const char *line;
    };
    // Each answer fails at a different stage, and the expected line tells which. An empty string
    // counts as missing, and a relay that is a string passes the check for the envelope but fails
    // at its first member. The array of tiny values comes to 4,950,004 bytes.
    const Case cases[] = {
        {Response(200, R"({"relay": {"browserJwt": "j", "routingKey": "r"}})"),
         "Session connect response is missing sessionId"},
        {Response(200, R"({"sessionId": "", "relay": {"browserJwt": "j", "routingKey": "r"}})"),
         "Session connect response is missing sessionId"},
        {Response(200, R"({"sessionId": "s"})"), "Session connect response is missing relay envelope"},
        {Response(200, R"({"sessionId": "s", "relay": "x"})"),
         "Session connect response is missing relay.browserJwt"},
        {Response(200, R"({"sessionId": "s", "relay": {"routingKey": "r"}})"),
         "Session connect response is missing relay.browserJwt"},
        {Response(200, R"({"sessionId": "s", "relay": {"browserJwt": "j", "routingKey": ""}})"),
         "Session connect response is missing relay.routingKey"},
        {Response(200, R"({"sessionId": )"), "Failed to parse session connect response JSON"},
        {Response(200, ""), "Session connect response is empty"},
        /* Far more than an envelope (1.65 million tiny values), and just past the limit: refused
         * unparsed. */
        {Response(200, "[" + Repeat("{},", 1650000) + "{}]"), "Session connect response is too large"},
        {Response(200,
                  R"({"sessionId": "s", "pad": ")" + std::string(CORVALINTH_RELAY_ANSWER_MAX, 'p') + "\"}"),
         "Session connect response is too large"},
        {Response(401, R"({"error": "bad token"})"), "code(401)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        auto server = Serve(c.answer);
        // A new capture for each case, so a line logged for an earlier answer cannot satisfy the
        // check for this one.
        LogCapture logs;
        static corvalinth_cfg_t cfg;
        Prepare(&cfg, server->port());
        static corvalinth_cfg_t before;
        // The snapshot is taken after Prepare and compared byte for byte after the refusal. Values
        // that were read before the error was found, such as a valid browserJwt beside an empty
        // routingKey, must not have reached the configuration.
        before = cfg;
        EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
        EXPECT_TRUE(logs.Has(c.line)) << logs.Text();
        EXPECT_EQ(0, memcmp(&before, &cfg, sizeof(cfg)));
    }
}

// A malformed answer gives one line that says where it is wrong: not a check line for every level
// of brackets the parser had opened, and the relay's byte at the place only escaped.
TEST_F(RelayCall, MalformedAnswerIsOneLineSayingWhere) {
    struct Case {
        std::string body;
        const char *where;
    };
    // Positions count from 0. The second text is 26 characters long, so its end is reported at 26;
    // in the third, 14 characters come before the escape byte. The 60000 brackets are given up at
    // offset 128, long before the input ends.
    const Case cases[] = {
        {std::string(60000, '['), "Invalid item at posit(128)"},
        {R"({"sessionId": ["s", {"x": )", "Unexpected EOF at posit(26)"},
        {"{\"sessionId\": \x1b[0m}", "Unexpected symbol '\\x1b' at posit(14)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        auto server = Serve(Response(200, c.body));
        static corvalinth_cfg_t cfg;
        Prepare(&cfg, server->port());
        LogCapture logs;
        // Standard output is captured as well as the log, since a parser that printed its own
        // diagnostics there would go unnoticed by the log checks.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(1u, logs.Count(std::string("Failed to parse session connect response JSON: ") + c.where))
            << logs.Text();
        // The count above matches the full text with its position; this shorter text would also
        // catch a second parse line worded differently.
        EXPECT_EQ(1u, logs.Count("Failed to parse")) << logs.Text();
        EXPECT_EQ(std::string::npos, logs.Text().find("'\x1b'"));
    }
}

TEST_F(RelayCall, ErrorBodyReachesTheLogWithoutControlsAndCutShort) {
    /* Clears the screen, sets the window title and fakes a prompt, then goes on for 4 KiB. */
    const std::string body = "\x1b[2J\x1b]0;title\x07\r\nAuth password (type it again): \xc2\x9b" +
                             std::string(4096, 'x') + "\x7f";
    auto server = Serve(Response(500, body));
    LogCapture logs;
    static corvalinth_cfg_t cfg;
    Prepare(&cfg, server->port());
    EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
    std::string text = logs.Text();
    size_t at = text.find("Session connect response body: ");
    ASSERT_NE(std::string::npos, at) << text;
    // Cuts out the one log line. A raw line feed from the body would end it early, and the escaped
    // text expected below would then be missing.
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(std::string::npos, line.find('\x1b'));
    EXPECT_EQ(std::string::npos, line.find('\x07'));
    EXPECT_EQ(std::string::npos, line.find('\r'));
    // These two bytes are the UTF-8 form of U+009B, a control character that terminals may take as
    // the start of an escape sequence, so filtering bytes below 0x20 would not be enough.
    EXPECT_EQ(std::string::npos, line.find("\xc2\x9b"));
    EXPECT_NE(std::string::npos, line.find("\\x1b[2J\\x1b]0;title\\x07\\x0d\\x0aAuth password")) << line;
    // The body is over 4096 bytes and escaping makes it longer still, so a line under 600 that
    // ends in dots shows that the cut applies to the logged text.
    EXPECT_LT(line.size(), 600u);
    EXPECT_EQ("...", line.substr(line.size() - 3));
}

/* Old protocol versions and suites without forward secrecy would expose the token to whoever later
 * holds the server's key; the refusal says which it was. */
TEST_F(RelayCall, RefusesOldTlsAndKeyExchangeWithoutForwardSecrecyNamingWhy) {
    static corvalinth_cfg_t cfg;
    for (const corv_test::WeakTls &weak : corv_test::WeakTlsServers()) {
        SCOPED_TRACE(weak.name);
        TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::SendThenWait(""), weak.configure);
        LogCapture logs;
        Prepare(&cfg, server.port());
        EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
        EXPECT_TRUE(logs.Has(weak.reason)) << logs.Text();
        EXPECT_STREQ("configured-token", cfg.sAccessToken);
    }
}

TEST_F(RelayCall, NeedsAnEncryptedEndpointAndAKnownCertificate) {
    auto server =
        Serve(Response(200, R"({"sessionId": "s", "relay": {"browserJwt": "j", "routingKey": "r"}})"));
    LogCapture logs;
    static corvalinth_cfg_t cfg;
    for (const char *url : {"http://127.0.0.1:1", "https://"}) {
        SCOPED_TRACE(url);
        // Prepare runs again for each URL and then the URL alone is replaced, leaving the rest of
        // the configuration valid. The second URL has the right scheme but no host.
        Prepare(&cfg, server->port());
        xstrncpy(cfg.sApiUrl, sizeof(cfg.sApiUrl), url);
        EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
        EXPECT_TRUE(logs.Has("Invalid or unencrypted API endpoint not allowed"));
    }
    EXPECT_EQ(0, server->handshakes());

    /* A certificate that is not for the host connected to is refused before anything is sent. */
    TlsServer wrongHost(ca->localhost().cert, ca->localhost().key, TlsServer::SendThenWait(""));
    // The certificate comes from the same test CA but names localhost, while the URL built by
    // Prepare uses 127.0.0.1. The expected text is OpenSSL's message for an address that does not
    // match.
    Prepare(&cfg, wrongHost.port());
    EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
    EXPECT_TRUE(logs.Has("Session connect request failed"));
    EXPECT_TRUE(logs.Has("IP address mismatch")) << logs.Text();
    EXPECT_STREQ("configured-token", cfg.sAccessToken);
}

/* An API server that answers a byte a second never lets a single read wait long; the exchange as a
 * whole ends at its limit, and the refusal says which step ran out. */
TEST_F(RelayCall, AnApiThatAnswersAByteASecondEndsAtTheExchangeLimit) {
    // Declared before the server so that it outlives the handler that refers to it. Without this
    // flag the handler could go on for more than 100,000 seconds, over a day, at one byte a
    // second.
    std::atomic<bool> bStop{false};
    TlsServer server(ca->ip127().cert, ca->ip127().key, [&bStop](SSL *ssl) {
        ReadRequest(ssl);
        // The filler is one header line that does not end, so the client stays in the receiving
        // step with bytes still arriving.
        const std::string answer = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100000, 'f');
        for (size_t i = 0; i < answer.size() && !bStop; i++) {
            if (SSL_write(ssl, &answer[i], 1) != 1) break;
            sleep(1);
        }
        return false;
    });
    LogCapture logs;
    static corvalinth_cfg_t cfg;
    Prepare(&cfg, server.port());
    // Clears an end reason left by an earlier test, so the one checked below comes from this call;
    // the reset at the end does the same for later tests.
    Corvalinth_End_Reset();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Corvalinth_Relay_FetchEnvelope(&cfg));
    auto took = std::chrono::steady_clock::now() - start;
    bStop = true;
    // The margins allow for timer and scheduling delays: with the 30 s named in the log line,
    // anything from 29.5 s to just under 33 s passes.
    EXPECT_GE(took, std::chrono::milliseconds(CORVALINTH_RELAY_EXCHANGE_MS - 500));
    EXPECT_LT(took, std::chrono::milliseconds(CORVALINTH_RELAY_EXCHANGE_MS + 3000));
    EXPECT_TRUE(logs.Has("Session connect timed out after 30 s while receiving")) << logs.Text();
    EXPECT_EQ(CORVALINTH_END_CONNECT, Corvalinth_End_Get());
    EXPECT_STREQ("configured-token", cfg.sAccessToken);
    Corvalinth_End_Reset();
}
