/* The WebSocket client session against a scripted TCP peer: the upgrade request on the wire, the
 * answer checks, and frame input as it arrives in reads. */
#include "data/str.h"
#include "envvar.h"
#include "net/api_internal.h"
#include "tempdir.h"
#include "testca.h"
#include "tlsserver.h"
#include "xver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

/* The accept value computed with OpenSSL directly, not with the code under test. */
std::string AcceptFor(const std::string &key) {
    // The key goes into the hash as its base64 text, not decoded. The appended GUID is the
    // constant that the WebSocket protocol fixes for this step.
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), NULL);
    unsigned char out[64];
    // 20 digest bytes make 7 groups of 4, so 28 characters. EVP_EncodeBlock also writes a closing
    // NUL that it leaves out of the returned length, so 29 of the 64 bytes are used.
    int len = EVP_EncodeBlock(out, md, 20);
    return std::string((const char *)out, len);
}

std::string HeaderValue(const std::string &req, const std::string &name) {
    // The leading line break ties the match to the start of a header line, so a name inside
    // another header's value is not taken. The match is case-sensitive, and an absent header gives
    // an empty string.
    size_t at = req.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the line break before the name and the colon and space after it.
    at += name.size() + 4;
    return req.substr(at, req.find("\r\n", at) - at);
}

// Builds a frame as a server sends it, without a mask. b0 carries the final bit and the opcode:
// 0x82 is a whole binary message, 0x01 opens a text message that goes on in later frames. There is
// no 64-bit length form, so the payload must stay below 65536 bytes.
std::string Frame(uint8_t b0, const std::string &payload) {
    std::string f;
    f.push_back((char)b0);
    if (payload.size() < 126) {
        f.push_back((char)payload.size());
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes become 126, 1, 44.
        f.push_back(126);
        f.push_back((char)(payload.size() >> 8));
        f.push_back((char)payload.size());
    }
    return f + payload;
}

/* One scripted connection: reads the upgrade request, sends what the script returns for it, then
 * runs the rest of the script and collects what the client sends until it closes. */
class ScriptedPeer {
public:
    using Script = std::function<void(int fd, const std::string &request)>;
    // The socket listens before the constructor returns, so a client may connect at once, even
    // before the thread has reached accept. The thread starts last because run() uses the members
    // set up here.
    explicit ScriptedPeer(Script script) : m_script(std::move(script)) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one at bind; getsockname below reads it
        // back for port().
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, (sockaddr *)&sa, sizeof(sa));
        listen(m_listener, 1);
        socklen_t sl = sizeof(sa);
        getsockname(m_listener, (sockaddr *)&sa, &sl);
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // The flag ends a pending waitReadable within about 20 ms, but a running script is waited for
    // to its end. The listener is closed only after the join because the thread may still be
    // polling it.
    ~ScriptedPeer() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    uint16_t port() const { return m_port; }
    // Returns a copy taken under the lock; it is empty until the peer has finished reading the
    // request.
    std::string request() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_request;
    }
    std::string received() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_received;
    }

    // send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the test
    // program; on an error the remainder is dropped without a report.
    static void Send(int fd, const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += (size_t)n;
        }
    }
    // The accept value is derived from the key in this very request, so an answer fits one
    // connection only. A test changes the upgrade token alone and leaves the rest valid.
    static std::string Answer(const std::string &request, const std::string &upgrade = "websocket") {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade +
               "\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               AcceptFor(HeaderValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
    }

private:
    // Waits in slices of 20 ms so that m_stop is noticed. A hang-up or socket error counts as
    // readable too; the recv that follows then returns 0 or less and ends the caller's loop.
    bool waitReadable(int fd) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void run() {
        if (!waitReadable(m_listener)) return;
        int fd = accept(m_listener, NULL, NULL);
        if (fd < 0) return;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && waitReadable(fd)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            req.append(buf, (size_t)n);
        }
        {
            // The request is stored before the script can answer. A test that has seen the
            // handshake response can therefore rely on request() being complete.
            std::lock_guard<std::mutex> l(m_mutex);
            m_request = req;
        }
        // The script runs without the lock, so the test thread can call the accessors meanwhile.
        // Nothing reads the socket while a script sleeps, and the pong test uses this to fill the
        // client's send path.
        m_script(fd, req);
        while (waitReadable(fd)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            // The lock lasts for one append and is released before the next wait, so received()
            // can be polled while data flows.
            std::lock_guard<std::mutex> l(m_mutex);
            m_received.append(buf, (size_t)n);
        }
        close(fd);
    }

    Script m_script;
    int m_listener = -1;
    uint16_t m_port = 0;
    // Set by the test thread and read by the peer thread, hence atomic.
    std::atomic<bool> m_stop{false};
    // Guards m_request and m_received, which the peer thread writes and the test thread reads.
    std::mutex m_mutex;
    std::string m_request, m_received;
    std::thread m_thread;
};

// One recorded callback. The payload and frame type are filled in only for a read event that has a
// frame; other events keep an empty payload and XWS_INVALID.
struct Seen {
    xapi_cb_type_t type;
    xapi_type_t statType;
    int status;
    std::string payload;
    xws_frame_type_t frameType;
};

/* A WebSocket client instance that records events; the hook may answer them. */
struct WsClient {
    xapi_t api;
    std::vector<Seen> seen;
    std::function<int(xapi_ctx_t *, xapi_session_t *)> hook;

    // The instance's own address becomes the user context through which Cb finds it again, so a
    // WsClient must not be copied or moved.
    WsClient() { XAPI_Init(&api, &WsClient::Cb, this); }
    // Members outlive the destructor's body, so a callback raised during XAPI_Destroy still finds
    // seen and hook intact.
    ~WsClient() { XAPI_Destroy(&api); }

    // The event is recorded before the hook runs, so it shows up in seen whatever the hook
    // answers. The hook's return value goes back to the library unchanged; without a hook the
    // answer is 0.
    static int Cb(xapi_ctx_t *c, xapi_session_t *s) {
        WsClient *self = (WsClient *)c->pApi->pUserCtx;
        Seen e{c->eCbType, c->eStatType, c->nStatus, "", XWS_INVALID};
        if (c->eCbType == XAPI_CB_READ && XAPI_GetFrame(s) != NULL) {
            xws_frame_t *f = XAPI_GetFrame(s);
            const uint8_t *p = XWebFrame_GetPayload(f);
            // A frame may have no payload pointer; the recorded payload then stays empty.
            if (p != NULL) e.payload.assign((const char *)p, XWebFrame_GetPayloadLength(f));
            e.frameType = f->eType;
        }
        self->seen.push_back(e);
        return self->hook ? self->hook(c, s) : 0;
    }
    // Returns what XAPI_AddEndpoint returns; the tests expect 1 for a connection that was started.
    // The handshake itself happens later, while the loop is serviced.
    int connect(uint16_t port, const char *uri = "/ws", bool tls = false) {
        xapi_endpoint_t ep;
        XAPI_InitEndpoint(&ep);
        ep.eRole = XAPI_CLIENT;
        ep.eType = XAPI_WS;
        ep.pAddr = "127.0.0.1";
        ep.pUri = uri;
        ep.nPort = port;
        ep.bTLS = tls ? XTRUE : XFALSE;
        return XAPI_AddEndpoint(&api, &ep);
    }
    /* Services until pred holds, the session is gone, or about two seconds pass. */
    void runUntil(const std::function<bool()> &pred) {
        // The predicate is tested before each round, so a condition that already holds costs no
        // wait. Nothing tells the caller why the loop ended, so each test checks the outcome
        // itself afterwards.
        for (int i = 0; i < 200 && !pred() && XAPI_GetEventCount(&api); i++) XAPI_Service(&api, 10);
    }
    size_t count(xapi_cb_type_t t) const {
        size_t n = 0;
        for (const Seen &e : seen) n += e.type == t;
        return n;
    }
    std::vector<Seen> reads() const {
        std::vector<Seen> r;
        for (const Seen &e : seen)
            if (e.type == XAPI_CB_READ) r.push_back(e);
        return r;
    }
    // The source and the status must match in the same event; a right status from another source
    // does not count.
    bool error(xapi_type_t st, int status) const {
        for (const Seen &e : seen)
            if (e.type == XAPI_CB_ERROR && e.statType == st && e.status == status) return true;
        return false;
    }
};

} // namespace

// Compares the whole request byte for byte, so a change in header order, spelling or HTTP version
// fails here. The key differs per connection, so it is taken from the request and only its length
// is checked.
TEST(ApiWebSocket, UpgradeRequestBytes) {
    ScriptedPeer peer(
        [](int fd, const std::string &req) { ScriptedPeer::Send(fd, ScriptedPeer::Answer(req)); });
    WsClient c;
    // The escaped space must reach the request line as it was given, neither decoded nor escaped a
    // second time.
    ASSERT_EQ(1, c.connect(peer.port(), "/websock?rk=a%20b"));
    c.runUntil([&] { return c.count(XAPI_CB_HANDSHAKE_RESPONSE) > 0; });
    ASSERT_EQ(1u, c.count(XAPI_CB_HANDSHAKE_REQUEST));
    ASSERT_EQ(1u, c.count(XAPI_CB_HANDSHAKE_RESPONSE));

    std::string req = peer.request();
    std::string key = HeaderValue(req, "Sec-WebSocket-Key");
    // A WebSocket key is 16 bytes, which base64 writes as 24 characters including the padding.
    ASSERT_EQ(24u, key.size());
    std::string agent = std::string("nuvrek/") + Nuvrek_VersionShort();
    /* Header lines in the header map's slot order. */
    std::string want = "GET /websock?rk=a%20b HTTP/1.0\r\n"
                       "Host: 127.0.0.1:" +
                       std::to_string(peer.port()) +
                       "\r\n"
                       "Upgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: " +
                       key +
                       "\r\n"
                       "User-Agent: " +
                       agent +
                       "\r\n"
                       "Connection: Upgrade\r\n"
                       "\r\n";
    EXPECT_EQ(want, req);
}

// The port is left out only when it is the default for the scheme in use: 443 with TLS, 80
// without. Port 443 without TLS must therefore be written out, which a check of the number alone
// would miss.
TEST(ApiWebSocket, HostHeaderOmitsTheDefaultPort) {
    struct Case {
        uint16_t port;
        bool tls;
        const char *host;
    };
    for (const Case &c : {Case{443, true, "relay.example"}, Case{8443, true, "relay.example:8443"},
                          Case{80, false, "relay.example"}, Case{443, false, "relay.example:443"}}) {
        SCOPED_TRACE(c.host);
        xapi_t api;
        XAPI_Init(&api, NULL, NULL);
        // The session is filled in by hand and never connected, so default ports can be tested
        // without a server on them.
        xapi_session_t *s = XAPI_NewData(&api, XAPI_WS);
        ASSERT_NE(nullptr, s);
        xstrncpy(s->sAddr, sizeof(s->sAddr), "relay.example");
        s->nPort = c.port;
        s->sock.nFlags = XSOCK_CLIENT | XSOCK_TCP | (c.tls ? XSOCK_SSL : 0);
        XAPI_RequestUpgrade(&api, s); /* no loop: queuing works, write interest cannot be set */
        // The queued request is read straight from the transmit buffer, with nUsed as its length.
        std::string req((const char *)s->txBuffer.pData, s->txBuffer.nUsed);
        EXPECT_EQ(c.host, HeaderValue(req, "Host"));
        EXPECT_EQ(1, s->bHandshakeStart);
        // The session was never handed to the loop, so the test frees it before it destroys the
        // instance.
        XAPI_FreeData(&s);
        XAPI_Destroy(&api);
    }
}

// One server answer and the expected verdict. The answer is a function of the request because a
// valid accept value depends on the client's key.
struct AnswerCase {
    const char *name;
    std::function<std::string(const std::string &)> answer;
    bool allowMissingKey;
    int errorStatus; /* 0: accepted */
};

TEST(ApiWebSocket, AnswerChecks) {
    // Also closes the header block with the blank line, so head has to end with a complete header
    // line.
    auto withAccept = [](const std::string &head, const std::string &accept) {
        return head + "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    };
    const std::vector<AnswerCase> cases = {
        {"token among others", [](const std::string &r) { return ScriptedPeer::Answer(r, "WebSocket, h2c"); },
         false, 0},
        {"websockets is another token",
         [](const std::string &r) { return ScriptedPeer::Answer(r, "websockets"); }, false,
         XWS_INVALID_RESPONSE},
        {"missing accept", [](const std::string &) { return "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n\r\n"; },
         false, XWS_MISSING_SEC_KEY},
        {"missing accept allowed",
         [](const std::string &) { return "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n\r\n"; }, true, 0},
        {"accept with an extra character",
         [&](const std::string &r) {
             // The first 28 characters are the right value, so a comparison that stops at the
             // expected length would let this answer pass.
             return withAccept("HTTP/1.1 101 X\r\nUpgrade: websocket\r\n",
                               AcceptFor(HeaderValue(r, "Sec-WebSocket-Key")) + "A");
         },
         false, XWS_INVALID_SEC_KEY},
        {"not 101",
         [&](const std::string &r) {
             // The accept value is correct, so the status is the only reason left to refuse.
             return withAccept("HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n",
                               AcceptFor(HeaderValue(r, "Sec-WebSocket-Key")));
         },
         false, XWS_INVALID_RESPONSE},
        {"101 on the line after a start line without a status",
         [&](const std::string &r) {
             // The start line breaks off before a status, and 101 stands only in the second line.
             // A parser that looks for the status past the end of the line would take this as a
             // good answer.
             return withAccept("HTTP/1\xff\r\nUs.1 101 OK\r\nUpgrade: websocket\r\n",
                               AcceptFor(HeaderValue(r, "Sec-WebSocket-Key")));
         },
         false, XWS_INVALID_RESPONSE},
    };
    for (const AnswerCase &ac : cases) {
        SCOPED_TRACE(ac.name);
        // The lambda holds references to the current case and runs in the peer's thread. This is
        // sound because the peer is joined at the end of each round, before the next case begins.
        ScriptedPeer peer([&](int fd, const std::string &req) { ScriptedPeer::Send(fd, ac.answer(req)); });
        WsClient c;
        c.api.bAllowMissingKey = ac.allowMissingKey;
        ASSERT_EQ(1, c.connect(peer.port()));
        // Waits for either outcome, so a case that goes the wrong way fails on the checks below
        // instead of using up the full wait.
        c.runUntil([&] { return c.count(XAPI_CB_HANDSHAKE_RESPONSE) > 0 || c.count(XAPI_CB_CLOSED) > 0; });
        if (ac.errorStatus == 0) {
            EXPECT_EQ(1u, c.count(XAPI_CB_HANDSHAKE_RESPONSE));
            EXPECT_EQ(0u, c.count(XAPI_CB_CLOSED));
        } else {
            EXPECT_EQ(0u, c.count(XAPI_CB_HANDSHAKE_RESPONSE));
            // A refusal must give the reason first-hand as an error event and then close the
            // session exactly once, without reporting a handshake response.
            EXPECT_TRUE(c.error(XAPI_WS, ac.errorStatus));
            EXPECT_EQ(1u, c.count(XAPI_CB_CLOSED));
        }
    }
}

TEST(ApiWebSocket, AnswerAndFramesInOneRead) {
    ScriptedPeer peer([](int fd, const std::string &req) {
        // The answer and both frames go out in a single send, so the bytes behind the header's
        // blank line must be handled as frames and not dropped with the answer.
        ScriptedPeer::Send(fd, ScriptedPeer::Answer(req) + Frame(0x82, "one") + Frame(0x81, "two"));
    });
    WsClient c;
    ASSERT_EQ(1, c.connect(peer.port()));
    c.runUntil([&] { return c.count(XAPI_CB_READ) >= 2; });
    auto r = c.reads();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("one", r[0].payload);
    EXPECT_EQ(XWS_BINARY, r[0].frameType);
    EXPECT_EQ("two", r[1].payload);
    /* Both frames in the read event that carried the answer: nothing else in between. */
    size_t at = 0;
    while (c.seen[at].type != XAPI_CB_HANDSHAKE_RESPONSE) at++;
    EXPECT_EQ(XAPI_CB_READ, c.seen[at + 1].type);
    EXPECT_EQ(XAPI_CB_READ, c.seen[at + 2].type);
}

// A ping may come between the fragments of a message. It has to be reported at once, without
// waiting for the message and without its payload getting into the collected text.
TEST(ApiWebSocket, FragmentsJoinAroundAPing) {
    ScriptedPeer peer([](int fd, const std::string &req) {
        ScriptedPeer::Send(fd, ScriptedPeer::Answer(req));
        // 0x01 opens a text message, 0x89 is a complete ping, 0x00 continues the message and 0x80
        // ends it. The pauses make separate reads likely, so the collected part has to survive
        // from one read to the next.
        ScriptedPeer::Send(fd, Frame(0x01, "Hel") + Frame(0x89, "pp"));
        usleep(20000);
        ScriptedPeer::Send(fd, Frame(0x00, "lo, "));
        usleep(20000);
        ScriptedPeer::Send(fd, Frame(0x80, "world"));
    });
    WsClient c;
    ASSERT_EQ(1, c.connect(peer.port()));
    c.runUntil([&] { return c.count(XAPI_CB_READ) >= 2; });
    auto r = c.reads();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(XWS_PING, r[0].frameType);
    EXPECT_EQ("pp", r[0].payload);
    // The joined message has the type of its first fragment, not that of the continuation that
    // ended it.
    EXPECT_EQ(XWS_TEXT, r[1].frameType);
    EXPECT_EQ("Hello, world", r[1].payload);
}

TEST(ApiWebSocket, FrameErrorsCloseTheSession) {
    struct Case {
        const char *name;
        std::string frames;
        // 0 keeps the library's own receive limit.
        size_t rxSize;
        int status;
    };
    // Starts as a valid 100-byte frame. The length byte becomes 126 and two bytes are inserted
    // after it: 0x13 0x88 is 19 * 256 + 136 = 5000. Only 100 bytes follow, so the error must come
    // from the announced length and not from a completed frame.
    std::string big = Frame(0x82, std::string(100, 'x'));
    big[1] = 126;
    big.insert(2, std::string("\x13\x88", 2)); /* announces 5000 bytes */
    // The first two cases break the fragment order. The last one sends two parts of 40 bytes, each
    // below the limit of 60 but 80 together, so the limit has to cover the collected message and
    // not just the single frame.
    for (const Case &fc : {Case{"binary inside a fragmented message", Frame(0x01, "a") + Frame(0x82, "b"), 0,
                                XWS_FRAME_INVALID},
                           Case{"continuation with nothing open", Frame(0x80, "a"), 0, XWS_FRAME_INVALID},
                           Case{"announced length beyond the limit", big, 50, XWS_FRAME_TOOBIG},
                           Case{"collected message beyond the limit",
                                Frame(0x02, std::string(40, 'a')) + Frame(0x00, std::string(40, 'b')), 60,
                                XWS_FRAME_TOOBIG}}) {
        SCOPED_TRACE(fc.name);
        ScriptedPeer peer([&](int fd, const std::string &req) {
            ScriptedPeer::Send(fd, ScriptedPeer::Answer(req));
            // Gives the client time to finish the handshake, so that the error arises in ordinary
            // frame input.
            usleep(20000);
            ScriptedPeer::Send(fd, fc.frames);
        });
        WsClient c;
        if (fc.rxSize) XAPI_SetRxSize(&c.api, fc.rxSize);
        ASSERT_EQ(1, c.connect(peer.port()));
        c.runUntil([&] { return c.count(XAPI_CB_CLOSED) > 0; });
        EXPECT_TRUE(c.error(XAPI_WS, fc.status));
        EXPECT_EQ(1u, c.count(XAPI_CB_CLOSED));
        // A fragment collected before the error must not be delivered as a message.
        EXPECT_EQ(0u, c.count(XAPI_CB_READ));
    }
}

// A read handler that answers 3 stops the delivery after its frame. The frames behind it stay
// buffered and come out, in order, with the next read event.
TEST(ApiWebSocket, StopValueLeavesFramesForTheNextRead) {
    ScriptedPeer peer([](int fd, const std::string &req) {
        ScriptedPeer::Send(fd, ScriptedPeer::Answer(req));
        usleep(30000);
        ScriptedPeer::Send(fd, Frame(0x82, "a") + Frame(0x82, "b"));
        // This gap has to be longer than the three service rounds in the test, about 30 ms, so
        // that they run while "b" is buffered and "c" has not been sent.
        usleep(100000);
        ScriptedPeer::Send(fd, Frame(0x82, "c"));
    });
    WsClient c;
    c.hook = [](xapi_ctx_t *ctx, xapi_session_t *) { return ctx->eCbType == XAPI_CB_READ ? 3 : 0; };
    ASSERT_EQ(1, c.connect(peer.port()));
    c.runUntil([&] { return c.count(XAPI_CB_READ) >= 1; });
    for (int i = 0; i < 3; i++) XAPI_Service(&c.api, 10);
    EXPECT_EQ(1u, c.count(XAPI_CB_READ)); /* "b" waits: no new bytes, no read event */

    // From here on reads are answered with 0, so the arrival of "c" delivers the waiting "b" first
    // and then "c" in the same dispatch.
    c.hook = nullptr;
    c.runUntil([&] { return c.count(XAPI_CB_READ) >= 3; });
    auto r = c.reads();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("b", r[1].payload);
    EXPECT_EQ("c", r[2].payload);
}

TEST(ApiWebSocket, SendsMaskedFramesAndReportsEndOfStream) {
    ScriptedPeer peer([](int fd, const std::string &req) {
        ScriptedPeer::Send(fd, ScriptedPeer::Answer(req));
        /* Wait for the client's frame, then end the stream. */
        pollfd p{fd, POLLIN, 0};
        // Waits at most two seconds, so a client that sends nothing cannot block the script
        // forever.
        poll(&p, 1, 2000);
        char buf[64];
        // MSG_PEEK leaves the frame in the socket, where run() collects it for received() once the
        // script is over.
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_PEEK);
        (void)n;
        usleep(20000);
        // Only the sending side is closed: the client sees the end of the stream while the peer
        // can still read.
        shutdown(fd, SHUT_WR);
    });
    WsClient c;
    c.hook = [](xapi_ctx_t *ctx, xapi_session_t *s) {
        if (ctx->eCbType == XAPI_CB_HANDSHAKE_RESPONSE) {
            xws_frame_t *f = XWebFrame_New((const uint8_t *)"keys", 4, XWS_BINARY, 1, 1);
            XAPI_PutTxBuff(s, &f->buffer);
            XWebFrame_Free(&f);
            // Queued bytes leave only when the socket is reported writable, so write interest has
            // to be switched on after queuing.
            XAPI_EnableEvent(s, XAPI_EVENT_WRITE);
        }
        return 0;
    };
    ASSERT_EQ(1, c.connect(peer.port()));
    c.runUntil([&] { return c.count(XAPI_CB_CLOSED) > 0; });
    bool eof = false;
    for (const Seen &e : c.seen)
        eof |= e.type == XAPI_CB_STATUS && e.statType == XAPI_SOCK && e.status == XSOCK_EOF;
    EXPECT_TRUE(eof);
    EXPECT_EQ(1u, c.count(XAPI_CB_CLOSED));

    std::string got;
    // The client may be done before the peer's thread has stored the bytes, so this polls for up
    // to about a second.
    for (int i = 0; i < 100 && got.size() < 10; i++) {
        got = peer.received();
        usleep(10000);
    }
    // 2 header bytes, 4 mask bytes and 4 payload bytes.
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ((char)0x82, got[0]);
    EXPECT_EQ((char)0x84, got[1]); /* masked, 4 bytes */
    // The mask is in bytes 2 to 5 and the payload in bytes 6 to 9; XOR with the mask byte at the
    // same position modulo 4 restores the text.
    for (int i = 0; i < 4; i++) EXPECT_EQ("keys"[i], (char)(got[6 + i] ^ got[2 + i % 4]));
}

namespace {

/* Splits what a client sent into frames, unmasked: (opcode, payload) in wire order. */
std::vector<std::pair<int, std::string>> ClientFrames(const std::string &wire) {
    std::vector<std::pair<int, std::string>> frames;
    size_t at = 0;
    while (at + 2 <= wire.size()) {
        // The top bit of the second byte is the mask flag, so only the low seven bits count as
        // length.
        size_t len = (uint8_t)wire[at + 1] & 0x7F, hdr = 2;
        if (len == 126) {
            len = ((size_t)(uint8_t)wire[at + 2] << 8) | (uint8_t)wire[at + 3];
            hdr = 4;
        } else if (len == 127) {
            // The 64-bit length is also sent high byte first. The 256 KB flood frames use this
            // form, as they exceed what 16 bits can hold.
            len = 0;
            for (int i = 0; i < 8; i++) len = (len << 8) | (uint8_t)wire[at + 2 + i];
            hdr = 10;
        }
        if (at + hdr + 4 + len > wire.size()) break;
        const char *key = wire.data() + at + hdr;
        std::string payload = wire.substr(at + hdr + 4, len);
        for (size_t i = 0; i < len; i++) payload[i] ^= key[i % 4];
        frames.emplace_back((uint8_t)wire[at] & 0x0F, payload);
        at += hdr + 4 + len;
    }
    return frames;
}

/* The TLS server's half of an upgrade: reads the request and answers it; false when the client
 * went first. */
bool TlsAnswerUpgrade(SSL *ssl) {
    std::string req;
    char buf[4096];
    // The request may arrive in several reads, so it is collected up to the blank line.
    while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof(buf));
        if (n <= 0) return false;
        req.append(buf, (size_t)n);
    }
    std::string answer = ScriptedPeer::Answer(req);
    SSL_write(ssl, answer.data(), (int)answer.size());
    return true;
}

/* The client side of both pong tests: kFrames frames queued at the upgrade, the peer's ping
 * answered with a pong through XAPI_PutControl. */
const size_t kFloodFrames = 32, kFloodFrameSize = 256 * 1024;
// A flood frame has 14 bytes around its payload: 2 of header, 8 of length, 4 of mask. The pong
// adds 2 + 4 + 2 = 8. The total, 32 * 262158 + 8 = 8389064 bytes, tells the tests when everything
// has arrived.
const size_t kFloodWire = kFloodFrames * (kFloodFrameSize + 14) + 8;

std::function<int(xapi_ctx_t *, xapi_session_t *)> FloodThenPong(bool &fullWhileQueued) {
    return [&fullWhileQueued](xapi_ctx_t *ctx, xapi_session_t *s) {
        const size_t kFrames = kFloodFrames, kFrameSize = kFloodFrameSize;
        if (ctx->eCbType == XAPI_CB_HANDSHAKE_RESPONSE) {
            for (size_t i = 0; i < kFrames; i++) {
                // Each frame is filled with a character of its own, so a swapped, torn or
                // interleaved frame shows in the comparison.
                std::string payload(kFrameSize, (char)('A' + i));
                xws_frame_t f;
                XWebFrame_Init(&f);
                EXPECT_EQ(XWS_ERR_NONE, XWebFrame_Create(&f, (const uint8_t *)payload.data(), payload.size(),
                                                         XWS_BINARY, XTRUE, XTRUE));
                // The cap only reports and does not refuse: all 32 frames are expected to be
                // accepted, although they pass the 1 MB cap after a few.
                EXPECT_EQ(XSTDOK, XAPI_PutTxBuff(s, &f.buffer));
                XWebFrame_Clear(&f);
            }
            fullWhileQueued = XAPI_IsTxFull(s);
            return XAPI_EnableEvent(s, XAPI_EVENT_WRITE) < 0 ? -1 : 0;
        }
        if (ctx->eCbType == XAPI_CB_READ && XAPI_GetFrame(s) != NULL && XAPI_GetFrame(s)->eType == XWS_PING) {
            // 0x8A is a final pong and 0x82 a masked payload of 2 bytes. 'p' is 0x70, and XOR with
            // the key bytes 1 and 2 gives 0x71 and 0x72, "qr".
            const std::string pong = "\x8A\x82" + std::string("\x01\x02\x03\x04", 4) + "qr"; /* "pp" masked */
            return XAPI_PutControl(s, (const uint8_t *)pong.data(), pong.size()) < 0 ? -1 : 0;
        }
        return 0;
    };
}

/* Every data frame whole and in order, the pong among them rather than after them all. */
void ExpectPongBeforeTheLastFrame(const std::string &wire) {
    const size_t kFrames = kFloodFrames, kFrameSize = kFloodFrameSize;
    auto frames = ClientFrames(wire);
    ASSERT_EQ(kFrames + 1, frames.size());
    // pongAt starts past the last index, so a pong that never came fails the final comparison as
    // well. nextData moves on data frames only, which keeps the expected character independent of
    // the pong's place.
    size_t pongAt = frames.size(), nextData = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        if (frames[i].first == 0x0A) {
            pongAt = i;
            EXPECT_EQ("pp", frames[i].second);
            continue;
        }
        ASSERT_EQ(0x02, frames[i].first);
        EXPECT_EQ(std::string(kFrameSize, (char)('A' + nextData)), frames[i].second);
        nextData++;
    }
    EXPECT_EQ(kFrames, nextData);
    // With 32 data frames, index 32 would mean the pong came after all of them; a smaller index
    // means it overtook at least one.
    EXPECT_LT(pongAt, kFrames) << "the pong waited behind every queued frame";
}

} // namespace

/* A pong answers at the next frame boundary even with megabytes queued before it, every data frame
 * still arrives whole and in order, and the queue reports itself full while it holds more than the
 * cap. */
TEST(ApiWebSocket, PongOvertakesQueuedDataAtAFrameBoundary) {
    ScriptedPeer peer([](int fd, const std::string &req) {
        ScriptedPeer::Send(fd, ScriptedPeer::Answer(req));
        usleep(300 * 1000); /* not reading: the client's queue backs up behind the socket */
        ScriptedPeer::Send(fd, Frame(0x89, "pp"));
        usleep(200 * 1000);
    });
    WsClient c;
    // The cap of 1 MB is far below the 8 MB queued by the hook, so the queue has to report itself
    // full.
    XAPI_SetTxCap(&c.api, 1024 * 1024);
    bool fullWhileQueued = false;
    c.hook = FloodThenPong(fullWhileQueued);
    ASSERT_EQ(1, c.connect(peer.port()));
    // At most about 30 seconds of service; normally the loop ends as soon as the peer has counted
    // the full wire size.
    for (int i = 0; i < 3000 && peer.received().size() < kFloodWire && XAPI_GetEventCount(&c.api); i++)
        XAPI_Service(&c.api, 10);
    EXPECT_TRUE(fullWhileQueued);
    ExpectPongBeforeTheLastFrame(peer.received());
}

/* Over TLS a write the socket could not finish must be repeated with its length: the queue goes
 * in slices, so the pong still leaves at a frame boundary instead of behind the whole queue. */
TEST(ApiWebSocket, PongOvertakesQueuedDataOverTlsToo) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    // OpenSSL takes its default CA file from this variable. It is set before the client connects,
    // so the server's certificate can be checked against the test CA.
    corv_test::EnvVar trust("SSL_CERT_FILE", ca.caCert().c_str());
    std::mutex mutex;
    std::string received;
    corv_test::TlsServer server(ca.ip127().cert, ca.ip127().key, [&](SSL *ssl) {
        if (!TlsAnswerUpgrade(ssl)) return false;
        usleep(300 * 1000); /* not reading: the client's queue backs up behind the socket */
        std::string ping = Frame(0x89, "pp");
        SSL_write(ssl, ping.data(), (int)ping.size());
        char buf[65536];
        // Reads until the client goes away. The lock is taken per chunk because the test thread
        // polls the same string through got().
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) return false;
            std::lock_guard<std::mutex> l(mutex);
            received.append(buf, (size_t)n);
        }
    });
    auto got = [&] {
        std::lock_guard<std::mutex> l(mutex);
        return received;
    };
    {
        // The client lives in an inner scope, so its connection is gone before the collected bytes
        // are judged.
        WsClient c;
        XAPI_SetTxCap(&c.api, 1024 * 1024);
        bool fullWhileQueued = false;
        c.hook = FloodThenPong(fullWhileQueued);
        ASSERT_EQ(1, c.connect((uint16_t)server.port(), "/ws", true));
        for (int i = 0; i < 3000 && got().size() < kFloodWire && XAPI_GetEventCount(&c.api); i++)
            XAPI_Service(&c.api, 10);
        EXPECT_TRUE(fullWhileQueued);
    }
    ExpectPongBeforeTheLastFrame(got());
}

TEST(ApiWebSocket, TlsStreamEndingInTheReadOfItsLastFrameClosesTheSession) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    corv_test::EnvVar trust("SSL_CERT_FILE", ca.caCert().c_str());
    corv_test::TlsServer server(ca.ip127().cert, ca.ip127().key, [](SSL *ssl) {
        if (!TlsAnswerUpgrade(ssl)) return false;
        usleep(100000); /* the answer is taken on its own */
        /* The last frame, the close notice and the end of the stream leave in one segment, so the
         * client reads them in one go. */
        int fd = SSL_get_fd(ssl), on = 1, off = 0;
        // TCP_CORK holds back partial segments, so the writes up to the uncorking below gather in
        // the kernel. Without it the frame could arrive alone and the end of the stream would get
        // a read event of its own.
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
        std::string last = Frame(0x82, "bye");
        SSL_write(ssl, last.data(), (int)last.size());
        SSL_shutdown(ssl);
        shutdown(fd, SHUT_WR);
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
        // Keeps the server's side open while the client reads.
        usleep(100000);
        return false; /* the close notice is sent already */
    });
    WsClient c;
    ASSERT_EQ(1, c.connect((uint16_t)server.port(), "/ws", true));
    c.runUntil([&] { return c.count(XAPI_CB_CLOSED) > 0; });

    // The last frame must still be delivered although the end of the stream was found in the same
    // read, and the session must close without waiting for another event.
    ASSERT_EQ(1u, c.reads().size());
    EXPECT_EQ("bye", c.reads()[0].payload);
    EXPECT_EQ(1u, c.count(XAPI_CB_CLOSED));
    /* Nothing is left in the loop: a closed descriptor there would wake every poll at once. */
    EXPECT_EQ(0u, XAPI_GetEventCount(&c.api));
}
