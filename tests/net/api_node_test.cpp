/* The WebSocket client session against Node's ws package, over ws:// and wss://. */
#include "net/api.h"

#include "nodepeer.h"
#include "tempdir.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using corv_test::NodePeer;

namespace {

// An XWS_INVALID type with an empty payload is what roundTrip returns when no message arrived.
struct Message {
    xws_frame_type_t type;
    std::string payload;
};

/* A client session driven by the test: it sends what the test queues, answers pings with pongs that
 * carry the ping's payload, and records every message and the close. */
struct Client {
    xapi_t api;
    xapi_session_t *session = nullptr;
    bool upgraded = false, closed = false;
    std::vector<Message> got;
    std::vector<xws_frame_type_t> fin; /* FIN flags of delivered data frames: all must be final */

    // The API keeps the address of this object as its user context, so a Client must not be copied
    // or moved once built.
    Client() { XAPI_Init(&api, &Client::Cb, this); }
    ~Client() { XAPI_Destroy(&api); }

    // Runs inside XAPI_Service and turns events into the flags and messages the test waits on.
    // Pings are answered and return early, so they never enter got and cannot be mistaken for the
    // reply to a round trip.
    static int Cb(xapi_ctx_t *c, xapi_session_t *s) {
        Client *self = (Client *)c->pApi->pUserCtx;
        switch (c->eCbType) {
            case XAPI_CB_CONNECTED:
                self->session = s;
                break;
            case XAPI_CB_HANDSHAKE_RESPONSE:
                self->upgraded = true;
                break;
            case XAPI_CB_READ: {
                xws_frame_t *f = XAPI_GetFrame(s);
                const uint8_t *p = XWebFrame_GetPayload(f);
                std::string payload = p ? std::string((const char *)p, XWebFrame_GetPayloadLength(f)) : "";
                if (f->eType == XWS_PING) {
                    self->send(XWS_PONG, payload);
                    return 0;
                }
                EXPECT_EQ(1, f->bFin);
                self->got.push_back({f->eType, payload});
                // The frame is recorded before -1 ends the session, so a test can still read its
                // code and reason.
                if (f->eType == XWS_CLOSE) return -1;
                break;
            }
            case XAPI_CB_CLOSED:
                self->closed = true;
                // The session is gone after this event; send must not be called from here on.
                self->session = nullptr;
                break;
            default:
                break;
        }
        return 0;
    }

    bool connect(int port, bool tls) {
        xapi_endpoint_t ep;
        XAPI_InitEndpoint(&ep);
        ep.eRole = XAPI_CLIENT;
        ep.eType = XAPI_WS;
        // The TLS peer presents the certificate made for localhost, so the connection has to use
        // that name and not the address.
        ep.pAddr = tls ? "localhost" : "127.0.0.1";
        ep.pUri = "/relay?rk=abc";
        ep.nPort = (uint16_t)port;
        ep.bTLS = tls;
        if (XAPI_AddEndpoint(&api, &ep) != 1) return false;
        // Adding the endpoint only starts the connection; the session is usable for frames once
        // the handshake response has set upgraded.
        return runUntil([&] { return upgraded; });
    }
    void send(xws_frame_type_t type, const std::string &payload) {
        xws_frame_t *f = XWebFrame_New((const uint8_t *)payload.data(), payload.size(), type, 1, 1);
        ASSERT_NE(nullptr, f);
        XAPI_PutTxBuff(session, &f->buffer);
        XWebFrame_Free(&f);
        // Writing is enabled last, when the bytes are already queued for the loop to send.
        XAPI_EnableEvent(session, XAPI_EVENT_WRITE);
    }
    bool runUntil(const std::function<bool()> &pred) {
        // A close ends the wait early, as nothing more can arrive. The condition is evaluated once
        // more afterwards, so a message that came together with the close still counts.
        for (int i = 0; i < 1500 && !pred() && !closed; i++) XAPI_Service(&api, 10);
        return pred();
    }
    /* Sends one message and waits for the next one to arrive. */
    Message roundTrip(xws_frame_type_t type, const std::string &payload) {
        // Taken before sending, so got[before] is the first new message even if several arrive in
        // one pass.
        size_t before = got.size();
        send(type, payload);
        if (!runUntil([&] { return got.size() > before; })) return {XWS_INVALID, ""};
        return got[before];
    }
};

// The parameter picks the transport: false for ws, true for wss. The two Node peers and the
// certificates are shared by the whole suite, while the client is new for each test.
class ApiNode : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        dir = new corv_test::TempDir();
        // The order matters: the CA writes into the directory, and the second peer needs the
        // certificate files at its start. Teardown goes the other way, stopping the peers first.
        ca = new corv_test::TestCA(dir->path());
        wsPeer = new NodePeer("tests/net/node/ws_peer.js");
        wssPeer = new NodePeer("tests/net/node/ws_peer.js",
                               {"--cert", ca->localhost().cert, "--key", ca->localhost().key});
    }
    static void TearDownTestSuite() {
        delete wsPeer;
        delete wssPeer;
        delete ca;
        delete dir;
    }
    void SetUp() override {
        ASSERT_GT(wsPeer->port(), 0) << "node peer did not start (is `npm ci` done in tests/net/node?)";
        ASSERT_GT(wssPeer->port(), 0);
        // OpenSSL reads this variable for its default trust store, so it must be set before the
        // client connects for the test CA to be accepted.
        setenv("SSL_CERT_FILE", ca->caCert().c_str(), 1);
        ASSERT_TRUE(client.connect(GetParam() ? wssPeer->port() : wsPeer->port(), GetParam()));
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    Client client;
    static corv_test::TempDir *dir;
    static corv_test::TestCA *ca;
    static NodePeer *wsPeer, *wssPeer;
};

corv_test::TempDir *ApiNode::dir = nullptr;
corv_test::TestCA *ApiNode::ca = nullptr;
NodePeer *ApiNode::wsPeer = nullptr;
NodePeer *ApiNode::wssPeer = nullptr;

// The product alone repeats every 256 bytes. The shifted index adds one after each 512, so
// position 0 holds 0 but position 512 holds 1, and blocks that were swapped or sent twice show up.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + (i >> 9));
    return s;
}

} // namespace

TEST_P(ApiNode, UpgradeCarriesPathAndAgent) {
    Message m = client.roundTrip(XWS_TEXT, "headers");
    ASSERT_EQ(XWS_TEXT, m.type);
    EXPECT_NE(std::string::npos, m.payload.find("\"url\":\"/relay?rk=abc\"")) << m.payload;
    EXPECT_NE(std::string::npos, m.payload.find(std::string("\"user-agent\":\"nuvrek/"))) << m.payload;
    EXPECT_NE(std::string::npos, m.payload.find("\"sec-websocket-version\":\"13\"")) << m.payload;
}

TEST_P(ApiNode, BinaryMessagesBothWays) {
    // In WebSocket framing 1 fits the short length field and 65536 is the first size that needs
    // the 64-bit one. Four MiB is too large for a single read.
    for (size_t n : {(size_t)1, (size_t)65536, (size_t)4 * 1024 * 1024}) {
        SCOPED_TRACE(n);
        std::string payload = Pattern(n);
        Message m = client.roundTrip(XWS_BINARY, payload);
        EXPECT_EQ(XWS_BINARY, m.type);
        EXPECT_EQ(n, m.payload.size());
        // Compared as a boolean so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(m.payload == payload);
    }
}

TEST_P(ApiNode, FragmentedMessageFromServer) {
    // Each of the three fragments has its own letter, so a lost or misplaced one is visible. The
    // client must see a single message of 210000 bytes.
    Message m = client.roundTrip(XWS_TEXT, "frag:3:70000");
    ASSERT_EQ(XWS_TEXT, m.type);
    EXPECT_EQ(std::string(70000, 'a') + std::string(70000, 'b') + std::string(70000, 'c'), m.payload);
}

TEST_P(ApiNode, PingIsAnsweredWithItsPayload) {
    // The peer pings, Cb sends the pong, and the peer reports the payload it got back as text.
    // That text is the first message recorded.
    Message m = client.roundTrip(XWS_TEXT, "ping:are you there");
    EXPECT_EQ(XWS_TEXT, m.type);
    EXPECT_EQ("pong:are you there", m.payload);
}

TEST_P(ApiNode, CloseFromServerEndsTheSession) {
    Message m = client.roundTrip(XWS_TEXT, "close");
    ASSERT_EQ(XWS_CLOSE, m.type);
    ASSERT_EQ(5u, m.payload.size());
    // The first two bytes are the close code with the high byte first: 3 * 256 + 232 = 1000. The
    // other three are the reason.
    EXPECT_EQ(1000, ((uint8_t)m.payload[0] << 8) | (uint8_t)m.payload[1]);
    EXPECT_EQ("bye", m.payload.substr(2));
    // roundTrip stops as soon as the close frame is recorded, so the closed event must follow
    // within the same service pass.
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(0u, XAPI_GetEventCount(&client.api));
}

INSTANTIATE_TEST_SUITE_P(Transport, ApiNode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "wss" : "ws"; });
