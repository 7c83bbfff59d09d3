/* The blocking HTTP client against a Node.js peer that shows the request's exact bytes. */
#include "data/str.h"
#include "net/http.h"
#include "xver.h"

#include "envvar.h"
#include "nodepeer.h"
#include "tempdir.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using corv_test::NodePeer;

namespace {

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new corv_test::TempDir();
        ca = new corv_test::TestCA(dir->path());
        tlsPeer = new NodePeer("tests/net/node/https_peer.js",
                               {"--cert", ca->localhost().cert, "--key", ca->localhost().key});
        plainPeer = new NodePeer("tests/net/node/https_peer.js");
    }
    static void TearDownTestSuite() {
        delete tlsPeer;
        delete plainPeer;
        delete ca;
        delete dir;
    }
    void SetUp() override {
        ASSERT_GT(tlsPeer->port(), 0) << "node peer did not start (is `npm ci` done in tests/net/node?)";
        ASSERT_GT(plainPeer->port(), 0);
        setenv("SSL_CERT_FILE", ca->caCert().c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    std::string tls(const std::string &path) {
        return "https://localhost:" + std::to_string(tlsPeer->port()) + path;
    }
    std::string plain(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(plainPeer->port()) + path;
    }

    static corv_test::TempDir *dir;
    static corv_test::TestCA *ca;
    static NodePeer *tlsPeer;
    static NodePeer *plainPeer;
};

corv_test::TempDir *HttpClient::dir = nullptr;
corv_test::TestCA *HttpClient::ca = nullptr;
NodePeer *HttpClient::tlsPeer = nullptr;
NodePeer *HttpClient::plainPeer = nullptr;

std::string Body(xhttp_t *h) {
    const uint8_t *p = XHTTP_GetBody(h);
    return p ? std::string((const char *)p, XHTTP_GetBodySize(h)) : "";
}

/* Records what the callback saw. */
struct Trace {
    std::vector<xhttp_status_t> statuses;
    std::vector<std::string> progress;
    size_t headerBytes = 0;
    size_t bodyBytes = 0;
    int consume = 2; /* answer to XHTTP_READ_CNT */

    static int Cb(xhttp_t *h, xhttp_ctx_t *c) {
        Trace *t = (Trace *)h->pUserCtx;
        if (c->eCbType == XHTTP_READ_HDR) t->headerBytes = c->nLength;
        if (c->eCbType == XHTTP_READ_CNT) {
            t->bodyBytes += c->nLength;
            return t->consume;
        }
        if (c->eCbType == XHTTP_STATUS || c->eCbType == XHTTP_ERROR) {
            t->statuses.push_back(c->eStatus);
            if (c->eStatus == XHTTP_RESOLVED) t->progress.emplace_back((const char *)c->pData, c->nLength);
        }
        return 1;
    }
};

} // namespace

TEST_F(HttpClient, RelayCallGoesOutAsAssembled) {
    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_POST, "/echo/api/v1/sessions/connect", NULL), 0);
    XHTTP_AddHeader(&h, "Content-Type", "application/json");
    XHTTP_AddHeader(&h, "Accept", "application/json");
    XHTTP_AddHeader(&h, "Authorization", "Bearer %s", "tok-123");
    const std::string body = "{\"deviceId\":\"dev-1\"}";

    ASSERT_EQ(XHTTP_COMPLETE,
              XHTTP_EasyPerform(&h, tls("").c_str(), (const uint8_t *)body.data(), body.size()));
    EXPECT_EQ(200, h.nStatusCode);
    EXPECT_EQ(XHTTP_RESPONSE, h.eType);
    EXPECT_STREQ("application/octet-stream", XHTTP_GetHeader(&h, "content-type"));

    const std::string want = "POST /echo/api/v1/sessions/connect HTTP/1.0\r\n"
                             "Accept: application/json\r\n"
                             "Content-Type: application/json\r\n"
                             "Content-Length: 20\r\n"
                             "Authorization: Bearer tok-123\r\n"
                             "\r\n" +
                             body;
    EXPECT_EQ(want, Body(&h));
    XHTTP_Clear(&h);
}

TEST_F(HttpClient, SoloPerformAddsHostAndAgent) {
    xhttp_t h;
    ASSERT_EQ(XHTTP_COMPLETE, XHTTP_SoloPerform(&h, XHTTP_GET, plain("/echo?x=1").c_str(), NULL, 0));
    std::string req = Body(&h);
    EXPECT_EQ(0u, req.find("GET /echo?x=1 HTTP/1.0\r\n"));
    EXPECT_NE(std::string::npos, req.find("\r\nHost: 127.0.0.1\r\n"));
    EXPECT_NE(std::string::npos,
              req.find(std::string("\r\nUser-Agent: nuvrek/") + Nuvrek_VersionShort() + "\r\n"));
    XHTTP_Clear(&h);
}

TEST_F(HttpClient, LinkCredentialsBecomeBasicAuth) {
    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/echo", NULL), 0);
    std::string link = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(plainPeer->port()) + "/";
    ASSERT_EQ(XHTTP_COMPLETE, XHTTP_EasyPerform(&h, link.c_str(), NULL, 0));
    /* "user:pa:ss" */
    EXPECT_NE(std::string::npos, Body(&h).find("\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n"));
    XHTTP_Clear(&h);
}

TEST_F(HttpClient, ErrorAnswerKeepsItsBody) {
    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/401", NULL), 0);
    ASSERT_EQ(XHTTP_COMPLETE, XHTTP_EasyPerform(&h, tls("").c_str(), NULL, 0));
    EXPECT_EQ(401, h.nStatusCode);
    EXPECT_FALSE(XHTTP_IsSuccessCode(&h));
    EXPECT_EQ("{\"error\":\"bad token\"}", Body(&h));
    XHTTP_Clear(&h);
}

TEST_F(HttpClient, BodyToTheEndOfTheStream) {
    for (bool useTls : {false, true}) {
        SCOPED_TRACE(useTls ? "tls" : "plain");
        xhttp_t h;
        ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/eof", NULL), 0);
        ASSERT_EQ(XHTTP_COMPLETE, XHTTP_EasyPerform(&h, (useTls ? tls("") : plain("")).c_str(), NULL, 0));
        EXPECT_EQ("first part, second part", Body(&h));
        XHTTP_Clear(&h);
    }
}

TEST_F(HttpClient, ResetCutsTheBody) {
    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/reset", NULL), 0);
    EXPECT_EQ(XHTTP_EREAD, XHTTP_EasyPerform(&h, plain("").c_str(), NULL, 0));
    XHTTP_Clear(&h);
}

TEST_F(HttpClient, HeaderAndContentLimits) {
    struct Case {
        const char *path;
        xhttp_status_t status;
    };
    for (const Case &c : {Case{"/bighdr", XHTTP_BIGHDR}, Case{"/bigbody", XHTTP_BIGCNT}}) {
        SCOPED_TRACE(c.path);
        xhttp_t h;
        ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, c.path, NULL), 0);
        Trace t;
        XHTTP_SetCallback(&h, Trace::Cb, &t, XHTTP_STATUS | XHTTP_ERROR);
        EXPECT_EQ(c.status, XHTTP_EasyPerform(&h, tls("").c_str(), NULL, 0));
        EXPECT_EQ(c.status, t.statuses.back());
        XHTTP_Clear(&h);
    }
}

TEST_F(HttpClient, CallbackSeesProgressAndConsumesBody) {
    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/bigbody", NULL), 0);
    h.nContentMax = 0; /* no limit: the callback takes the bytes */
    Trace t;
    t.consume = 1;
    XHTTP_SetCallback(&h, Trace::Cb, &t, XHTTP_STATUS | XHTTP_READ_HDR | XHTTP_READ_CNT);
    ASSERT_EQ(XHTTP_COMPLETE, XHTTP_EasyPerform(&h, plain("").c_str(), NULL, 0));
    EXPECT_EQ(6000000u, t.bodyBytes);
    EXPECT_LT(h.rawData.nUsed, 8192u); /* only what came with the header */
    ASSERT_EQ(1u, t.progress.size());
    EXPECT_EQ("Connecting to remote server: 127.0.0.1:" + std::to_string(plainPeer->port()), t.progress[0]);
    /* The header callback is told how many bytes arrived, not the buffer's size. */
    EXPECT_EQ(t.headerBytes, XHTTP_GetBodySize(&h) + h.nHeaderLength);
    XHTTP_Clear(&h);
}

TEST_F(HttpClient, RefusalsBeforeAnyTraffic) {
    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/", NULL), 0);
    EXPECT_EQ(XHTTP_ELINK, XHTTP_EasyPerform(&h, "", NULL, 0));
    EXPECT_EQ(XHTTP_EPROTO, XHTTP_EasyPerform(&h, "ftp://127.0.0.1/x", NULL, 0));

    xsock_t sock;
    XSock_Init(&sock, XSOCK_CLIENT | XSOCK_TCP | XSOCK_NB, XSOCK_INVALID);
    EXPECT_EQ(XHTTP_EFDMODE, XHTTP_Perform(&h, &sock, NULL, 0));
    EXPECT_EQ(0, h.nComplete); /* nothing was assembled */

    xlink_t link;
    XLink_Parse(&link, "http://127.0.0.1/");
    link.nPort = 0;
    xstrncpy(link.sHost, sizeof(link.sHost), "127.0.0.1");
    xsock_t s2;
    XHTTP_Connect(&h, &s2, &link); /* nothing listens on 80 here; only the link is looked at */
    XSock_Close(&s2);
    EXPECT_EQ(80, link.nPort);
    EXPECT_STREQ("127.0.0.1:80", link.sHost);
    XHTTP_Clear(&h);
}

/* A peer that reads slowly while signals interrupt the sender: each interrupted send returns the part
 * that went out, so one send is not the whole request. */
static void IgnoreSignal(int) {}

/* A local socket has no host name or address for a certificate to name: the chain is verified
 * and no identity asked for, so a certificate of the trusted CA passes whatever names it holds,
 * and one the CA did not sign is still refused. */
TEST(HttpClientLocal, HttpsOverALocalSocketVerifiesTheChainOnly) {
    corv_test::TempDir dir;
    corv_test::TestCA ca(dir.path());
    corv_test::CertFiles other = ca.issue("elsewhere", {"DNS:elsewhere.example"});
    struct Case {
        const char *name;
        const corv_test::CertFiles *leaf;
        xhttp_status_t eExpect;
    };
    for (const Case &c : {Case{"signed by the trusted CA, another name", &other, XHTTP_COMPLETE},
                          Case{"signed by itself", &ca.selfSigned(), XHTTP_ECONNECT}}) {
        SCOPED_TRACE(c.name);
        corv_test::EnvVar trust("SSL_CERT_FILE", ca.caCert().c_str());
        const std::string path = dir.join("peer.sock");
        unlink(path.c_str());
        NodePeer peer("tests/net/node/https_peer.js",
                      {"--cert", c.leaf->cert, "--key", c.leaf->key, "--unix", path});
        ASSERT_GT(peer.port(), 0) << "node peer did not start";
        xhttp_t h;
        ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_GET, "/echo/local", NULL), 0);
        ASSERT_GT(XHTTP_SetUnixAddr(&h, path.c_str()), 0);
        EXPECT_EQ(c.eExpect, XHTTP_EasyPerform(&h, "https://localhost", NULL, 0));
        if (c.eExpect == XHTTP_COMPLETE) {
            EXPECT_EQ(200, h.nStatusCode);
            EXPECT_EQ(0u, Body(&h).find("GET /echo/local HTTP/1.0\r\n")) << Body(&h);
        }
        XHTTP_Clear(&h);
    }
}

TEST(HttpClientWrite, SendsEveryByteOfALargeRequest) {
    XSOCKET fds[2];
    ASSERT_EQ(XSTDOK, XSock_CreatePair(fds));
    const size_t nBody = 2 * 1024 * 1024;
    std::string got;
    std::thread reader([&] {
        std::string buf;
        char chunk[16384];
        size_t want = 0;
        while (want == 0 || buf.size() < want) {
            usleep(2000);
            pollfd p{fds[1], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break; /* the sender gave up early */
            ssize_t n = read(fds[1], chunk, sizeof(chunk));
            if (n <= 0) break;
            buf.append(chunk, (size_t)n);
            size_t end = buf.find("\r\n\r\n");
            if (want == 0 && end != std::string::npos) want = end + 4 + nBody;
        }
        got = buf;
        std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!write(fds[1], answer.data(), answer.size());
    });

    struct sigaction sa {
    }, old{};
    sa.sa_handler = IgnoreSignal; /* no SA_RESTART: a blocked send returns early */
    sigaction(SIGUSR1, &sa, &old);
    std::atomic<bool> done{false};
    pthread_t sender = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            usleep(10000);
            if (!done) pthread_kill(sender, SIGUSR1);
        }
    });

    xsock_t sock;
    XSock_Init(&sock, XSOCK_CLIENT | XSOCK_UNIX, fds[0]);
    sock.nFD = fds[0];
    int nSmall = 16384;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall));

    xhttp_t h;
    ASSERT_GT(XHTTP_InitRequest(&h, XHTTP_POST, "/upload", NULL), 0);
    XHTTP_AddHeader(&h, "Content-Type", "application/octet-stream");
    std::string body(nBody, 'u');
    xhttp_status_t eStatus = XHTTP_Perform(&h, &sock, (const uint8_t *)body.data(), body.size());
    done = true;
    interrupter.join();
    reader.join();
    sigaction(SIGUSR1, &old, NULL);

    EXPECT_EQ(XHTTP_COMPLETE, eStatus);
    EXPECT_EQ(200, h.nStatusCode);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(nBody, got.size() - end - 4);
    XHTTP_Clear(&h);
    XSock_Close(&sock);
    close(fds[1]);
}
