/*
 * The server side of the API is exercised over real loopback sockets, with plain and TLS clients,
 * WebSocket and MDTP peers. The Api struct owns one instance and forwards its callbacks to a
 * lambda set by the test; the loop moves only while PumpUntil calls XAPI_Service in the test's
 * thread. Simple clients therefore connect and send from that same thread and read between passes,
 * whereas the blocking TLS client needs a thread of its own. Tests set the handler before they
 * listen, since events start with the listener itself.
 */
#include <gtest/gtest.h>

#include "data/str.h"
#include "net/api_internal.h"
#include "net/packet.h"
#include "netutil.h"
#include "tempdir.h"
#include "testca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Handler = std::function<int(xapi_ctx_t *, xapi_session_t *)>;

/* One API instance whose callback is a lambda of the test; the loop runs in the test's thread. */
struct Api {
    xapi_t api;
    // May be empty, in which case Callback only enables reading on accepted sessions. A handler
    // that is set replaces that default and has to enable reading itself.
    Handler handler;
    std::vector<std::pair<xapi_type_t, int>> errors; /* every error event: table and status */
    // Counts tick events, so two events with the same number were handled in the same pass of the
    // loop.
    int passes = 0;

    // The instance stores this pointer for Callback, so an Api must stay where it was built.
    Api() { XAPI_Init(&api, &Api::Callback, this); }
    ~Api() { XAPI_Destroy(&api); }

    // Errors and ticks are noted before the handler runs, so HasError and passes work whatever the
    // test's lambda does or returns.
    static int Callback(xapi_ctx_t *ctx, xapi_session_t *session) {
        Api *self = (Api *)ctx->pApi->pUserCtx;
        if (ctx->eCbType == XAPI_CB_ERROR) self->errors.push_back({ctx->eStatType, ctx->nStatus});
        if (ctx->eCbType == XAPI_CB_TICK) self->passes++;
        if (self->handler) return self->handler(ctx, session);
        if (ctx->eCbType == XAPI_CB_ACCEPTED) return XAPI_SetEvents(session, XAPI_EVENT_READ);
        return 0;
    }

    // Both values are compared because a status number has a meaning only within its own table.
    bool HasError(xapi_type_t table, int status) const {
        for (const auto &e : errors)
            if (e.first == table && e.second == status) return true;
        return false;
    }

    uint16_t Listen(xapi_type_t type, bool tls = false, const corv_test::CertFiles *leaf = nullptr) {
        // The port found free may be taken by another process before it is bound, so a failed
        // attempt is repeated with a new port. With tls set, leaf must not be null. After 20
        // failures the test is marked failed and 0 is returned.
        for (int attempt = 0; attempt < 20; attempt++) {
            xapi_endpoint_t ep;
            XAPI_InitEndpoint(&ep);
            ep.eType = type;
            ep.pAddr = "127.0.0.1";
            ep.nPort = corv_test::FreeTcpPort();
            ep.nEvents = XAPI_EVENT_READ;
            if (tls) {
                ep.bTLS = XTRUE;
                ep.certs.pCertPath = leaf->cert.c_str();
                ep.certs.pKeyPath = leaf->key.c_str();
            }
            if (XAPI_Listen(&api, &ep) == 1) return ep.nPort;
        }
        ADD_FAILURE() << "no listener";
        return 0;
    }

    /* Serves until the condition holds; false after the time limit. */
    bool PumpUntil(const std::function<bool()> &done, int limitMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            // The condition is checked before the clock, so one that already holds needs no pass.
            // Tests also use this as a timed run: a condition that is always false serves for
            // limitMs and then returns false.
            if (std::chrono::steady_clock::now() > end) return false;
            XAPI_Service(&api, 10);
        }
        return true;
    }
};

// The kernel completes a loopback connection from the listen queue, so this returns although the
// server's loop is not running at that moment. The caller closes the descriptor.
int ConnectTcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(fd, (sockaddr *)&addr, sizeof(addr)));
    return fd;
}

void SendAll(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion; without it
        // SIGPIPE would end the whole test program. One call may send only part of the data, hence
        // the loop.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += (size_t)n;
    }
}

/* Reads what the server sends while serving its loop, until the condition holds or the peer closes. */
struct Reader {
    std::string data;
    bool closed = false;
    // Drains what has arrived without blocking, since the server runs in the same thread and could
    // not send while this waited. Only an orderly end sets closed; an error, including "nothing
    // there yet", just stops the read.
    bool Poll(int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                data.append(buf, (size_t)n);
                continue;
            }
            if (n == 0) closed = true;
            return closed;
        }
    }
};

std::string ReadAnswer(Api &a, int fd, const std::function<bool(const std::string &)> &done,
                       bool *closed = nullptr) {
    Reader r;
    // Each turn reads first and then tests the collected text, so fresh bytes count at once. If
    // the time limit passes, the caller gets what has come so far and its own checks fail on it.
    a.PumpUntil([&] { return r.Poll(fd) || done(r.data); });
    if (closed) *closed = r.closed;
    return r.data;
}

// The answer is whole once the blank line and Content-Length bytes after it are there: with the
// blank line at 60 and a length of 16, from 80 bytes on. Without that header, or with the words
// found only in the body, the end of the head is enough.
bool HasWholeAnswer(const std::string &s) {
    size_t end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t cl = s.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return true;
    return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
}

/* Answers every request with 200 and counts what it saw. */
struct HttpRecorder {
    std::vector<std::string> uris;
    // The value of Api::passes at each request, in step with uris.
    std::vector<int> passes;
    std::string realIP;
};

/* One GET over TLS from OpenSSL's own client, trusting caCert; the answer so far when the server
 * ends or stays silent for 3 s. What the client writes collects in memory and leaves only when it
 * must wait for the server, so its last handshake message and the request reach the server in one
 * segment, as they often do. */
std::string TlsGet(uint16_t port, const std::string &caCert, const char *uri) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, caCert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int fd = ConnectTcp(port);
    // Without blocking off, SSL_connect would wait for the server while the client's own bytes
    // still sat unsent in memory. This way it returns WANT_READ and the loop below can flush.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL *ssl = SSL_new(ctx);
    BIO *out = BIO_new(BIO_s_mem());
    // The SSL object takes over both BIOs and frees them with itself. BIO_NOCLOSE leaves the
    // descriptor to the explicit close at the end.
    SSL_set_bio(ssl, BIO_new_socket(fd, BIO_NOCLOSE), out);
    /* Sends what collected, then waits up to 3 s for the server; false when it stays silent. */
    auto flushAndWait = [&] {
        char *p = nullptr;
        // The pointer refers to the BIO's own memory, so the bytes are sent before the reset
        // discards them.
        long n = BIO_get_mem_data(out, &p);
        if (n > 0) SendAll(fd, std::string(p, (size_t)n));
        (void)BIO_reset(out);
        pollfd pfd{fd, POLLIN, 0};
        return poll(&pfd, 1, 3000) == 1;
    };
    std::string answer;
    int r;
    while ((r = SSL_connect(ssl)) != 1 && SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && flushAndWait()) {}
    if (r == 1) {
        std::string req = std::string("GET ") + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // Nothing is sent here: the request joins whatever the handshake left in the memory BIO.
        // Both leave together at the first flush, when SSL_read finds no answer yet.
        SSL_write(ssl, req.data(), (int)req.size());
        char buf[4096];
        while (!HasWholeAnswer(answer)) {
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n > 0) {
                answer.append(buf, (size_t)n);
                continue;
            }
            // A result other than WANT_READ, such as the server's end of the connection, stops the
            // read, and so does 3 s of silence. The partial answer is returned for the caller to
            // judge.
            if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !flushAndWait()) break;
        }
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    return answer;
}

// Both arguments are captured by reference. The tests declare the recorder after the Api, so it is
// destroyed first; it must be touched only on read events, as here, and not in callbacks that
// could come during teardown.
Handler RecordingHttp(Api &a, HttpRecorder &rec) {
    return [&a, &rec](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        if (ctx->eCbType == XAPI_CB_ACCEPTED) return XAPI_SetEvents(s, XAPI_EVENT_READ);
        if (ctx->eCbType != XAPI_CB_READ) return 0;
        xhttp_t *req = XAPI_GetHttp(s);
        rec.uris.push_back(req->sUri);
        rec.passes.push_back(a.passes);
        rec.realIP = s->sRealIP;
        // Any negative result from the response becomes -1, which ends the session.
        return XAPI_RespondHTTP(s, 200, XAPI_NO_STATUS) < 0 ? -1 : 0;
    };
}

} // namespace

TEST(ApiServer, TwoPipelinedRequestsInOneReadGiveTwoReadEvents) {
    Api a;
    HttpRecorder rec;
    a.handler = RecordingHttp(a, rec);
    uint16_t port = a.Listen(XAPI_HTTP);
    int fd = ConnectTcp(port);
    SendAll(
        fd,
        "GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    // Waiting for the first whole answer would stop too early. The lambda looks for a second
    // status line and applies the length check to the text from there on.
    std::string answers = ReadAnswer(a, fd, [](const std::string &s) {
        size_t first = s.find("HTTP/1.0 200");
        return first != std::string::npos && s.find("HTTP/1.0 200", first + 1) != std::string::npos &&
               HasWholeAnswer(s.substr(s.find("HTTP/1.0 200", first + 1)));
    });
    close(fd);
    ASSERT_EQ(2u, rec.uris.size());
    EXPECT_EQ("/one", rec.uris[0]);
    EXPECT_EQ("/two", rec.uris[1]);
    EXPECT_EQ(rec.passes[0], rec.passes[1]); // both within one read event of one pass
    EXPECT_NE(std::string::npos, answers.find("{\"status\": \"OK\"}"));
}

TEST(ApiServer, RequestSplitAcrossReadsWaitsForItsBody) {
    Api a;
    HttpRecorder rec;
    a.handler = RecordingHttp(a, rec);
    uint16_t port = a.Listen(XAPI_HTTP);
    int fd = ConnectTcp(port);
    SendAll(fd, "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nab");
    // Serves for 200 ms with two of the four body bytes present. No read event may come in that
    // time, however complete the head is.
    a.PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(rec.uris.empty());
    SendAll(fd, "cd");
    ReadAnswer(a, fd, HasWholeAnswer);
    close(fd);
    EXPECT_EQ(1u, rec.uris.size());
}

TEST(ApiServer, AuthorisationTable) {
    struct AuthCase {
        const char *label;
        const char *token;
        const char *key;
        std::string headers;
        int code;
        const char *body;
    };
    // The added and removed characters catch a comparison that looks only at a prefix: "k3yx" and
    // "k3" must both fail against "k3y". When both a key and a token are demanded, the key is
    // checked first, so the row with a correct token and no key reports the key as missing. Empty
    // strings switch the respective check off.
    const AuthCase cases[] = {
        {"nothing to check", "", "", "", 200, "OK"},
        {"right key", "", "k3y", "X-API-KEY: k3y\r\n", 200, "OK"},
        {"key missing", "", "k3y", "", 401, "Missing"},
        {"key with a character added", "", "k3y", "X-API-KEY: k3yx\r\n", 401, "Invalid"},
        {"key with a character removed", "", "k3y", "X-API-KEY: k3\r\n", 401, "Invalid"},
        {"right token", "dXNlcjpwdw==", "", "Authorization: Basic dXNlcjpwdw==\r\n", 200, "OK"},
        {"token missing", "dXNlcjpwdw==", "", "", 401, "Missing auth basic header"},
        {"not basic", "dXNlcjpwdw==", "", "Authorization: Bearer dXNlcjpwdw==\r\n", 401,
         "Missing auth basic header"},
        {"wrong token", "dXNlcjpwdw==", "", "Authorization: Basic dXNlcjpwdX==\r\n", 401, "Invalid"},
        {"basic at the very end", "dXNlcjpwdw==", "", "Authorization: Basic\r\n", 401, "Invalid"},
        {"key checked before token", "dXNlcjpwdw==", "k3y", "Authorization: Basic dXNlcjpwdw==\r\n", 401,
         "Missing"},
        {"both right", "dXNlcjpwdw==", "k3y", "Authorization: Basic dXNlcjpwdw==\r\nX-API-KEY: k3y\r\n", 200,
         "OK"},
    };
    for (const AuthCase &c : cases) {
        SCOPED_TRACE(c.label);
        Api a;
        // A value the function is not expected to return, so a callback that never ran cannot pass
        // for a refusal, which is 0.
        int authResult = 99;
        a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
            if (ctx->eCbType == XAPI_CB_ACCEPTED) return XAPI_SetEvents(s, XAPI_EVENT_READ);
            if (ctx->eCbType != XAPI_CB_READ) return 0;
            authResult = XAPI_AuthorizeHTTP(s, c.token, c.key);
            // On a refusal the authorisation call has already queued the 401 answer itself;
            // answering here as well would send a second one.
            if (authResult != 1) return 0;
            return XAPI_RespondHTTP(s, 200, XAPI_NO_STATUS) < 0 ? -1 : 0;
        };
        uint16_t port = a.Listen(XAPI_HTTP);
        int fd = ConnectTcp(port);
        // The header rows end in CRLF themselves, so the extra CRLF closes the head, also when the
        // row is empty.
        SendAll(fd, "GET /api HTTP/1.1\r\n" + c.headers + "\r\n");
        std::string answer = ReadAnswer(a, fd, HasWholeAnswer);
        close(fd);
        EXPECT_EQ(0u, answer.find("HTTP/1.0 " + std::to_string(c.code))) << answer;
        EXPECT_NE(std::string::npos, answer.find(c.body)) << answer;
        EXPECT_EQ(c.code == 200 ? 1 : 0, authResult);
        bool challenge = answer.find("WWW-Authenticate: Basic realm=\"XAPI\"") != std::string::npos;
        // The challenge header belongs to one case only, the missing or non-basic Authorization
        // header. A wrong token or a bad key gets 401 without it.
        EXPECT_EQ(std::string(c.body) == "Missing auth basic header", challenge) << answer;
    }
}

TEST(ApiServer, RealAddressTable) {
    struct IpCase {
        const char *label;
        std::string headers;
        const char *expect;
    };
    // The priority is X-Client-IP, then X-Forwarded-For, then X-Real-IP, whatever their order in
    // the request. A list gives its first entry, blanks around it are dropped, and a header with
    // nothing but blanks passes the choice to the next one. With none of them the socket's own
    // address is used.
    const IpCase cases[] = {
        {"no proxy headers", "", "127.0.0.1"},
        {"forwarded list", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n", "10.0.0.1"},
        {"client ip wins", "X-Forwarded-For: 10.0.0.1\r\nX-Client-IP: 10.9.9.9\r\n", "10.9.9.9"},
        {"real ip last", "X-Real-IP: \t 10.1.1.1 \r\n", "10.1.1.1"},
        {"empty header skipped", "X-Client-IP:  \r\nX-Real-IP: 10.2.2.2\r\n", "10.2.2.2"},
        {"forwarded before real", "X-Real-IP: 10.2.2.2\r\nX-Forwarded-For: 10.3.3.3,10.4.4.4\r\n",
         "10.3.3.3"},
    };
    for (const IpCase &c : cases) {
        SCOPED_TRACE(c.label);
        Api a;
        HttpRecorder rec;
        a.handler = RecordingHttp(a, rec);
        uint16_t port = a.Listen(XAPI_HTTP);
        int fd = ConnectTcp(port);
        SendAll(fd, "GET / HTTP/1.1\r\n" + c.headers + "\r\n");
        ReadAnswer(a, fd, HasWholeAnswer);
        close(fd);
        EXPECT_EQ(c.expect, rec.realIP);
    }
    char out[XAPI_NAME_MAX];
    // After the leading blanks the comma ends the address at once, so the length is 0. In the next
    // call the tab ends it after seven characters.
    EXPECT_EQ(0u, XAPI_CopyTrimmedIP(out, sizeof(out), " \t,1.2.3.4"));
    EXPECT_EQ(7u, XAPI_CopyTrimmedIP(out, sizeof(out), "1.2.3.4\tx"));
    EXPECT_STREQ("1.2.3.4", out);
}

TEST(ApiServer, TlsClientHelloOnAPlainWebSocketListenerClosesThatPeer) {
    Api a;
    uint16_t port = a.Listen(XAPI_WS);
    int fd = ConnectTcp(port);
    const char hello[] = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00};
    // The array contains zero bytes, so its size is passed explicitly; as a C string it would be
    // cut at the first of them.
    SendAll(fd, std::string(hello, sizeof(hello)));
    bool closed = false;
    // This condition never holds, so the read ends only when the server closes or the time limit
    // runs out. The closed flag tells the two apart.
    ReadAnswer(
        a, fd, [](const std::string &) { return false; }, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(a.HasError(XAPI_WS, XWS_INVALID_REQUEST));
}

TEST(ApiServer, UpgradeWithoutKeyIsRefusedUnlessAllowed) {
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        Api a;
        a.api.bAllowMissingKey = allow;
        uint16_t port = a.Listen(XAPI_WS);
        int fd = ConnectTcp(port);
        SendAll(fd, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        bool closed = false;
        std::string answer = ReadAnswer(a, fd, HasWholeAnswer, &closed);
        close(fd);
        // Both outcomes are tied to the flag: without it the missing key is reported as an error,
        // with it the same request gets a 101.
        EXPECT_EQ(!allow, a.HasError(XAPI_WS, XWS_MISSING_SEC_KEY));
        EXPECT_EQ(allow, answer.find("HTTP/1.0 101") == 0) << answer;
    }
}

TEST(ApiServer, BothEndsOfATcpSessionSendSmallWritesAtOnce) {
    Api a;
    std::map<xapi_role_t, int> noDelay; /* TCP_NODELAY per role, read when the session starts */
    a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        // Client and server side live in one instance, so this handler sees both starts and tells
        // them apart by eRole. The accepted event comes for the peer and the connected event for
        // the client.
        if (ctx->eCbType != XAPI_CB_ACCEPTED && ctx->eCbType != XAPI_CB_CONNECTED) return 0;
        int value = -1;
        socklen_t len = sizeof(value);
        EXPECT_EQ(0, getsockopt(s->sock.nFD, IPPROTO_TCP, TCP_NODELAY, &value, &len));
        noDelay[s->eRole] = value;
        return ctx->eCbType == XAPI_CB_ACCEPTED ? XAPI_SetEvents(s, XAPI_EVENT_READ) : 0;
    };
    uint16_t port = a.Listen(XAPI_WS);
    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    ep.eType = XAPI_WS;
    ep.eRole = XAPI_CLIENT;
    ep.pAddr = "127.0.0.1";
    ep.nPort = port;
    ep.pUri = "/websock";
    ASSERT_EQ(1, XAPI_AddEndpoint(&a.api, &ep));
    // Two entries in the map mean that both roles have reported. Had one been missing, the lookups
    // below would insert a 0 and fail.
    ASSERT_TRUE(a.PumpUntil([&] { return noDelay.size() == 2; }));
    EXPECT_NE(0, noDelay[XAPI_CLIENT]);
    EXPECT_NE(0, noDelay[XAPI_PEER]);
}

TEST(ApiServer, WebSocketUpgradeEndToEndInOneInstance) {
    Api a;
    std::vector<std::string> serverGot, clientGot;
    bool clientUpgraded = false;
    std::string accept;
    // Drives the whole exchange: after the upgrade the client sends one frame, the server side
    // records it and replies with one, and the client records that. The role of the session
    // decides which end an event belongs to.
    a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        switch (ctx->eCbType) {
            case XAPI_CB_ACCEPTED:
                return XAPI_SetEvents(s, XAPI_EVENT_READ);
            case XAPI_CB_HANDSHAKE_ANSWER: {
                xhttp_t *answer = XAPI_GetHttp(s);
                std::string raw((const char *)answer->rawData.pData, answer->rawData.nUsed);
                char want[64];
                // The expected value is computed from the key held by the session and compared
                // with the header in the raw answer. The 22 skipped characters are the header name
                // with its colon and blank.
                XAPI_WSAcceptValue(s->sKey, want, sizeof(want));
                size_t at = raw.find("Sec-WebSocket-Accept: ");
                if (at != std::string::npos) accept = raw.substr(at + 22, raw.find("\r\n", at) - at - 22);
                EXPECT_EQ(std::string(want), accept);
                EXPECT_EQ(0u, raw.find("HTTP/1.0 101"));
                return 0;
            }
            case XAPI_CB_HANDSHAKE_RESPONSE:
            case XAPI_CB_COMPLETE:
                // Either of the two events may announce the finished upgrade. The flag lets the
                // first one send and keeps a second one from sending again, which the check for
                // exactly one server message relies on.
                if (s->eRole == XAPI_CLIENT && !clientUpgraded) {
                    clientUpgraded = true;
                    xws_frame_t frame; // a client masks its frames
                    XWebFrame_Init(&frame);
                    XWebFrame_Create(&frame, (const uint8_t *)"from client", 11, XWS_BINARY, XTRUE, XTRUE);
                    XAPI_PutTxBuff(s, &frame.buffer);
                    XWebFrame_Clear(&frame);
                    XAPI_EnableEvent(s, XAPI_EVENT_WRITE);
                }
                return 0;
            case XAPI_CB_READ: {
                xws_frame_t *frame = XAPI_GetFrame(s);
                std::string payload((const char *)XWebFrame_GetPayload(frame),
                                    XWebFrame_GetPayloadLength(frame));
                if (s->eRole == XAPI_PEER) {
                    serverGot.push_back(payload);
                    size_t n = 0;
                    uint8_t *f = XWS_CreateFrame((const uint8_t *)"from server", 11, XWS_OpCode(XWS_BINARY),
                                                 XTRUE, &n);
                    xbyte_buffer_t buf;
                    XByteBuffer_Init(&buf, 0, 0);
                    XByteBuffer_Add(&buf, f, n);
                    XAPI_PutTxBuff(s, &buf);
                    XByteBuffer_Clear(&buf);
                    // XWS_CreateFrame returns a heap block that belongs to the caller. It is
                    // released once its bytes have gone into the buffer and on to the session.
                    free(f);
                    XAPI_EnableEvent(s, XAPI_EVENT_WRITE);
                } else {
                    clientGot.push_back(payload);
                }
                return 0;
            }
            default:
                return 0;
        }
    };
    uint16_t port = a.Listen(XAPI_WS);

    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    ep.eType = XAPI_WS;
    ep.eRole = XAPI_CLIENT;
    ep.pAddr = "127.0.0.1";
    ep.nPort = port;
    ep.pUri = "/websock?rk=a";
    ASSERT_EQ(1, XAPI_AddEndpoint(&a.api, &ep));

    ASSERT_TRUE(a.PumpUntil([&] { return !clientGot.empty(); }));
    ASSERT_EQ(1u, serverGot.size());
    EXPECT_EQ("from client", serverGot[0]);
    EXPECT_EQ("from server", clientGot[0]);
    // The accept value is a SHA-1 digest in Base64: 20 bytes make seven groups of four characters,
    // 28 in all.
    EXPECT_EQ(28u, accept.size());
}

TEST(ApiServer, SilentTlsClientDoesNotStallOtherSessions) {
    corv_test::TempDir tmp;
    corv_test::TestCA ca(tmp.path());
    Api a;
    HttpRecorder rec;
    a.handler = RecordingHttp(a, rec);
    uint16_t port = a.Listen(XAPI_HTTP, true, &ca.ip127());

    /* Connects and says nothing: its handshake must not hold the loop. */
    int silent = ConnectTcp(port);
    // Gives the loop time to accept the silent client, so that its handshake is under way before
    // the real client connects.
    a.PumpUntil([] { return false; }, 100);
    /* A loop stuck in that handshake would be freed only when the silent client goes. */
    std::atomic<bool> done{false};
    std::thread watchdog([silent, &done] {
        // Waits up to 80 * 50 ms = 4 s, or less once the real client is done. The shutdown then
        // frees a blocked loop, so a stall shows as a failed time check and not as a test that
        // hangs.
        for (int i = 0; i < 80 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shutdown(silent, SHUT_RDWR);
    });
    auto start = std::chrono::steady_clock::now();

    std::string answer;
    // TlsGet blocks while it waits for the server, whose loop runs in this thread, so the client
    // needs its own.
    std::thread client([&] {
        answer = TlsGet(port, ca.caCert(), "/tls");
        done = true;
    });
    bool served = a.PumpUntil([&] { return done.load(); }, 10000);
    auto took = std::chrono::steady_clock::now() - start;
    // Both joins come before the assertions: leaving the test with a joinable thread would
    // terminate the program. The join also makes answer complete before it is read, and the silent
    // socket is closed only after the watchdog can no longer use its number.
    client.join();
    watchdog.join();
    close(silent);
    ASSERT_TRUE(served);
    // The limit lies below the watchdog's 4 s, so a loop that was freed only by the shutdown
    // cannot meet it.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200")) << answer;
    ASSERT_EQ(1u, rec.uris.size());
    EXPECT_EQ("/tls", rec.uris[0]);
}

/* The server's flight leaves, then the server stalls for a moment, as a preempted one would: the
 * client's Finished and its request are both there when the accept reads on. The hold sits after
 * each write of a handshake still under way. */
long HoldAfterAHandshakeWrite(BIO *bio, int oper, const char *, size_t, int, long, int ret, size_t *) {
    SSL *ssl = (SSL *)BIO_get_callback_arg(bio);
    // The callback runs before and after each BIO operation; this picks the return from a write
    // that sent something. The 300 ms give the client time to answer. Returning ret unchanged
    // keeps the result of the write.
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0 && !SSL_is_init_finished(ssl)) usleep(300 * 1000);
    return ret;
}

void HoldServerWrites(const SSL *ssl, int where, int) {
    // OpenSSL reports many states through this callback, and the hook needs to be set just once,
    // before the first handshake bytes are written.
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    BIO *wbio = SSL_get_wbio(ssl);
    // The argument is set before the callback, which reads it to get at the SSL object.
    BIO_set_callback_arg(wbio, (char *)ssl);
    BIO_set_callback_ex(wbio, HoldAfterAHandshakeWrite);
}

/* A handshake that finishes inside the accept has read the client's request in with its Finished:
 * no poll event will announce it, and it must be served all the same. */
TEST(ApiServer, RequestReadInWhileTheAcceptFinishedTheTlsHandshakeIsServed) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    Api a;
    HttpRecorder rec;
    Handler serve = RecordingHttp(a, rec);
    a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        // The listening event comes before any client is accepted, so sessions created from this
        // context use the info callback from their first handshake step. The null test covers
        // sockets without TLS data.
        if (ctx->eCbType == XAPI_CB_LISTENING && s->sock.pPrivate != NULL)
            SSL_CTX_set_info_callback(s->sock.pPrivate->pSSLCTX, HoldServerWrites);
        return serve(ctx, s);
    };
    uint16_t port = a.Listen(XAPI_HTTP, true, &ca.ip127());

    std::string answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
        answer = TlsGet(port, ca.caCert(), "/early");
        done = true;
    });
    /* The loop comes late, as a busy one does: the client's hello is already waiting, so the accept
     * answers it, holds, and finds the client's Finished with the request behind it. */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // If the request were left unread inside the TLS layer, the client would give up after 3 s
    // with an empty answer, and the checks below would fail.
    a.PumpUntil([&] { return done.load(); }, 10000);
    client.join();
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200")) << answer;
    ASSERT_EQ(1u, rec.uris.size());
    EXPECT_EQ("/early", rec.uris[0]);
}

TEST(ApiServer, MdtpSessionGivesOnePacketPerReadEvent) {
    Api a;
    std::vector<std::string> payloads;
    a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        if (ctx->eCbType == XAPI_CB_ACCEPTED) return XAPI_SetEvents(s, XAPI_EVENT_READ);
        if (ctx->eCbType != XAPI_CB_READ) return 0;
        xpacket_t *p = XAPI_GetMdtp(s);
        // The payload carries no terminator, so its length is taken from the header.
        payloads.emplace_back((const char *)p->pPayload, p->header.nPayloadSize);
        return 0;
    };
    uint16_t port = a.Listen(XAPI_MDTP);

    std::string wire;
    for (const char *text : {"first", "second"}) {
        xpacket_t out;
        XPacket_Init(&out, (uint8_t *)text, (uint32_t)strlen(text));
        out.header.eType = XPACKET_TYPE_DATA;
        xbyte_buffer_t *raw = XPacket_Assemble(&out);
        ASSERT_NE(nullptr, raw);
        // The assembled bytes are copied into the string before XPacket_Clear, so wire does not
        // depend on the packet.
        wire.append((const char *)raw->pData, raw->nUsed);
        XPacket_Clear(&out);
    }
    int fd = ConnectTcp(port);
    SendAll(fd, wire.substr(0, wire.size() - 3)); // the second one waits for its last bytes
    a.PumpUntil([&] { return payloads.size() == 1; });
    // Keeps serving for another 100 ms to show that the incomplete second packet is held back and
    // not delivered short.
    a.PumpUntil([] { return false; }, 100);
    EXPECT_EQ(1u, payloads.size());
    SendAll(fd, wire.substr(wire.size() - 3));
    a.PumpUntil([&] { return payloads.size() == 2; });
    ASSERT_EQ(2u, payloads.size());
    EXPECT_EQ("first", payloads[0]);
    EXPECT_EQ("second", payloads[1]);

    /* A header that no wait can mend closes the session. */
    SendAll(fd, std::string("\0\0\0\0", 4));
    bool closed = false;
    ReadAnswer(
        a, fd, [](const std::string &) { return false; }, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(a.HasError(XAPI_MDTP, XPACKET_INVALID));
}

TEST(ApiServer, MdtpPacketBeyondTheLimitIsRefused) {
    Api a;
    // Lowers the receive limit to 64 bytes, so that a small message is enough to exceed it.
    XAPI_SetRxSize(&a.api, 64);
    uint16_t port = a.Listen(XAPI_MDTP);
    int fd = ConnectTcp(port);
    /* A payload size far beyond the bytes held: it waits, then the limit ends it. */
    std::string header = "{\"payload\":{\"payloadSize\":4294967000}}";
    // The header length goes first, in four bytes with the lowest first: 38, 0, 0, 0. The JSON
    // header follows.
    std::string wire = std::string(1, (char)header.size()) + std::string(3, '\0') + header;
    // This sends 4 + 38 + 100 = 142 bytes, more than the limit but far less than the announced
    // payload.
    SendAll(fd, wire + std::string(100, 'x'));
    bool closed = false;
    ReadAnswer(
        a, fd, [](const std::string &) { return false; }, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    // Either status is accepted: the packet may be refused for its header or for its size, and the
    // test only demands that the session ends with one of them.
    EXPECT_TRUE(a.HasError(XAPI_MDTP, XPACKET_INVALID) || a.HasError(XAPI_MDTP, XPACKET_BIGDATA));
}

TEST(ApiServer, SessionTimers) {
    Api a;
    // Points to a session owned by the API. It stays usable because the client keeps its socket
    // open until the end of the test.
    xapi_session_t *peer = nullptr;
    int timeouts = 0, destroyed = 0;
    a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        if (ctx->eCbType == XAPI_CB_ACCEPTED) {
            peer = s;
            return XAPI_SetEvents(s, XAPI_EVENT_READ);
        }
        if (ctx->eCbType == XAPI_CB_TIMEOUT) timeouts++;
        if (ctx->eCbType == XAPI_CB_STATUS && ctx->eStatType == XAPI_SELF &&
            ctx->nStatus == XAPI_TIMER_DESTROY)
            destroyed++;
        return 0;
    };
    uint16_t port = a.Listen(XAPI_HTTP);
    int fd = ConnectTcp(port);
    ASSERT_TRUE(a.PumpUntil([&] { return peer != nullptr; }));

    // Deleting when no timer exists counts as success but raises no destroy status, as the counter
    // is still expected to be 1 after the first real deletion.
    EXPECT_EQ(1, XAPI_DeleteTimer(peer)); // none yet
    EXPECT_EQ(0, XAPI_AddTimer(peer, 0));
    ASSERT_EQ(1, XAPI_AddTimer(peer, 5000));
    // Kept to show that arming again changes the existing timer in place and does not create a
    // second one.
    xevent_data_t *first = peer->pTimer;
    ASSERT_EQ(1, XAPI_AddTimer(peer, 30)); // re-arms the same timer
    EXPECT_EQ(first, peer->pTimer);

    /* The loop made anew keeps the armed timer in its list: it still fires and deletes cleanly. */
    ASSERT_EQ(XEVENTS_SUCCESS, XAPI_RebuildWorkerEvents(&a.api));
    ASSERT_TRUE(a.PumpUntil([&] { return timeouts == 1; }));
    EXPECT_EQ(1, destroyed); // a timeout answered with 0 deletes the timer
    EXPECT_EQ(nullptr, peer->pTimer);

    // Long enough not to fire during the test, so the destroy status that follows can only come
    // from the explicit deletion.
    ASSERT_EQ(1, XAPI_AddTimer(peer, 10000));
    ASSERT_EQ(XEVENTS_SUCCESS, XAPI_RebuildWorkerEvents(&a.api));
    EXPECT_EQ(1, XAPI_DeleteTimer(peer));
    EXPECT_EQ(2, destroyed);
    EXPECT_EQ(nullptr, peer->pTimer);
    // The list head must be empty after the deletion; a timer still linked there would have
    // outlived its session's pointer to it.
    EXPECT_EQ(nullptr, a.api.events.timerList.pNext);

    /* The descriptors survived the rebuild: the peer is still served. */
    HttpRecorder rec;
    // The handler can be exchanged while the session lives, because Callback looks it up at each
    // event.
    a.handler = RecordingHttp(a, rec);
    SendAll(fd, "GET /after HTTP/1.1\r\n\r\n");
    std::string answer = ReadAnswer(a, fd, HasWholeAnswer);
    close(fd);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200")) << answer;
}

/* A server that turns a client away by XAPI_Disconnect in its accept callback is answered as one
 * whose callback returns -1: the client sees the end at once, and the instance keeps nothing of
 * it (only the listener stays registered). */
TEST(ApiServer, DisconnectInsideTheAcceptCallbackClosesThePeerAtOnce) {
    for (bool bDisconnect : {false, true}) {
        SCOPED_TRACE(bDisconnect ? "XAPI_Disconnect inside" : "return -1");
        Api a;
        int nPeerClosed = 0;
        a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
            if (ctx->eCbType == XAPI_CB_ACCEPTED) {
                if (!bDisconnect) return -1;
                // The disconnect is asked for while the API is still inside its accept code. The
                // callback then returns 0, so the closing must come from the call itself and not
                // from the return value.
                EXPECT_EQ(1, XAPI_Disconnect(s));
                return 0;
            }
            // The listener has closing events of its own, so only those of accepted peers are
            // counted. Exactly one is expected: neither way of refusing may report the close
            // twice.
            if (ctx->eCbType == XAPI_CB_CLOSED && s != nullptr && s->eRole == XAPI_PEER) nPeerClosed++;
            return 0;
        };
        uint16_t port = a.Listen(XAPI_SOCK);
        ASSERT_EQ(1u, XAPI_GetEventCount(&a.api));
        int fd = ConnectTcp(port);
        bool bClosed = false;
        ReadAnswer(
            a, fd, [](const std::string &) { return false; }, &bClosed);
        EXPECT_TRUE(bClosed) << "the client never saw the end";
        EXPECT_EQ(1, nPeerClosed);
        // Back to the count before the client came, which is the listener alone.
        EXPECT_EQ(1u, XAPI_GetEventCount(&a.api));
        close(fd);
    }
}

/* The same for a listener disconnected in its own listening callback: gone before XAPI_Listen
 * returns, its port closed. */
TEST(ApiServer, DisconnectInsideTheListeningCallbackRemovesTheListenerAtOnce) {
    Api a;
    int nClosed = 0;
    a.handler = [&](xapi_ctx_t *ctx, xapi_session_t *s) -> int {
        if (ctx->eCbType == XAPI_CB_LISTENING) {
            EXPECT_EQ(1, XAPI_Disconnect(s));
        }
        if (ctx->eCbType == XAPI_CB_CLOSED) nClosed++;
        return 0;
    };
    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    ep.eType = XAPI_SOCK;
    ep.pAddr = "127.0.0.1";
    ep.nPort = corv_test::FreeTcpPort();
    // The callback has already removed the listener, so XAPI_Listen must not report success: the
    // caller would take it for a port that is being served.
    EXPECT_EQ(XSTDERR, XAPI_Listen(&a.api, &ep));
    EXPECT_EQ(1, nClosed);
    EXPECT_EQ(0u, XAPI_GetEventCount(&a.api));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ep.nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With the listening socket closed, the kernel refuses the connection.
    EXPECT_NE(0, connect(fd, (sockaddr *)&addr, sizeof(addr)));
    close(fd);
}

TEST(ApiServer, ListenRefusesBadEndpoints) {
    corv_test::TempDir tmp;
    Api a;
    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    ep.eType = XAPI_HTTP;
    ep.pAddr = "127.0.0.1";
    ep.nPort = 0;
    // Port 0, which would let the system choose a port, is refused as an invalid argument.
    EXPECT_EQ(-2, XAPI_Listen(&a.api, &ep));
    EXPECT_TRUE(a.HasError(XAPI_SELF, XAPI_INVALID_ARGS));

    ep.bUnix = XTRUE;
    std::string base = tmp.path() + "/";
    // A Unix socket address on Linux holds 108 bytes with the terminator. The filler brings this
    // path to 108 characters, one too many, while the one below has 107 and just fits.
    std::string longPath = base + std::string(108 - base.size(), 'a');
    ep.pAddr = longPath.c_str();
    EXPECT_EQ(-1, XAPI_Listen(&a.api, &ep));
    EXPECT_TRUE(a.HasError(XAPI_SELF, XAPI_INVALID_PATH));
    std::string okPath = base + std::string(107 - base.size(), 'b');
    // The endpoint holds a bare pointer into the string, so okPath has to live at least until the
    // listen call is over.
    ep.pAddr = okPath.c_str();
    EXPECT_EQ(1, XAPI_Listen(&a.api, &ep));
}

TEST(ApiServer, WorkerFunctionsAnswerFixedValues) {
    Api a;
    // These calls are held to fixed results, also for a worker count of zero and a null instance.
    // Code that branches on them depends on the exact numbers, not just on their sign.
    EXPECT_EQ(-1, XAPI_SpawnWorker(&a.api, 0));
    EXPECT_EQ(0, XAPI_InitWorkers(&a.api, 4, XFALSE));
    EXPECT_EQ(-2, XAPI_InitWorkers(&a.api, 0, XFALSE));
    EXPECT_EQ(1, XAPI_SetWorkerCPUAffinity(&a.api, 3)); // affinity off: nothing to do
    EXPECT_EQ(-1, XAPI_GetWorkerIndex(&a.api));
    EXPECT_EQ(-1, XAPI_GetCoreIndex(nullptr));
    EXPECT_EQ(0, XAPI_WaitWorkers(&a.api));
    EXPECT_EQ(1, XAPI_InitWorkerDeathSignal());
}
