/*
 * Runs the TLS side of the XSock layer against real peers in threads of the same process. The Tls
 * fixture makes a certificate authority in a temporary directory and has OpenSSL trust it through
 * the environment; the tests then connect to a TlsServer, to a listener of the XSock layer itself
 * (OurServer), or to a peer that stalls or trickles. They cover identity checks, reading of
 * buffered records, certificate loading, and the ways a blocking call ends. Blocking limits, the
 * stop counter and the deadline are process-wide, so a test that sets them resets them before it
 * ends.
 */
#include <gtest/gtest.h>

#include "net/event.h"
#include "net/sock.h"
#include "netutil.h"
#include "tempdir.h"
#include "testca.h"
#include "tlsserver.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using corv_test::CertFiles;
using corv_test::TlsServer;

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        ca = std::make_unique<corv_test::TestCA>(tmp.path());
        /* The client trusts OpenSSL's default locations; the test CA is put there through the variable
         * OpenSSL reads for them. */
        setenv("SSL_CERT_FILE", ca->caCert().c_str(), 1);
    }
    // The variable is removed rather than put back to an earlier value, so later tests in this
    // process start without it.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // The name is the identity that the certificate has to match, while the address stays fixed;
    // extra adds flags such as XSOCK_NB.
    XSOCKET Connect(xsock_t *sock, int port, const char *name, uint32_t extra = 0) {
        return XSock_CreateAdv(sock, XSOCK_TCP | XSOCK_CLIENT | XSOCK_SSL | extra, 0, "127.0.0.1",
                               (uint16_t)port, name);
    }

    // Declared before ca, so it is destroyed after it and the directory outlives the object that
    // keeps its files there.
    corv_test::TempDir tmp;
    std::unique_ptr<corv_test::TestCA> ca;
};

// A failure must leave the socket fully released: status kept for the caller, descriptor at -1 and
// no TLS data attached.
void ExpectClosedWith(const xsock_t &sock, xsock_status_t status) {
    EXPECT_EQ(status, sock.eStatus) << XSock_GetStatusStr(sock.eStatus);
    EXPECT_EQ(-1, sock.nFD);
    EXPECT_EQ(nullptr, sock.pPrivate);
}

TEST_F(Tls, AcceptsOnlyTheIdentityConnectedTo) {
    corv_test::TempDir otherDir;
    // This authority lives in its own directory and is not in SSL_CERT_FILE, so its localhost
    // certificate has the right name but no trusted issuer.
    corv_test::TestCA otherCA(otherDir.path());

    struct IdentityCase {
        const char *label;
        CertFiles leaf;
        const char *name;
        bool accepted;
        // The host name the server receives during the handshake. It is empty for an address,
        // because that TLS extension carries host names only.
        const char *sentName;
        const char *reason; /* what a refused one tells the user */
    };
    const IdentityCase cases[] = {
        {"ip literal", ca->ip127(), "127.0.0.1", true, "", ""},
        {"no name, address connected to", ca->ip127(), "", true, "", ""},
        {"host name", ca->localhost(), "localhost", true, "localhost", ""},
        {"no name, host-only certificate", ca->localhost(), "", false, "", "IP address mismatch"},
        {"ip against host certificate", ca->localhost(), "127.0.0.1", false, "", "IP address mismatch"},
        {"host against ip certificate", ca->ip127(), "localhost", false, "", "hostname mismatch"},
        {"wrong host", ca->localhost(), "other.example", false, "", "hostname mismatch"},
        {"expired", ca->expired(), "localhost", false, "", "certificate has expired"},
        {"self-signed", ca->selfSigned(), "localhost", false, "", "self-signed certificate"},
        {"untrusted CA", otherCA.localhost(), "localhost", false, "",
         "unable to get local issuer certificate"},
    };

    for (const IdentityCase &c : cases) {
        SCOPED_TRACE(c.label);
        TlsServer server(c.leaf.cert, c.leaf.key, TlsServer::SendThenWait("hi"));
        xsock_t sock;
        XSOCKET fd = Connect(&sock, server.port(), c.name);
        if (c.accepted) {
            ASSERT_NE(-1, fd) << XSock_ErrStr(&sock);
            ASSERT_NE(nullptr, sock.pPrivate);
            EXPECT_TRUE(sock.pPrivate->bConnected);
            char buf[8] = {};
            EXPECT_EQ(2, XSock_RecvChunk(&sock, buf, 2));
            EXPECT_STREQ("hi", buf);
            EXPECT_EQ(c.sentName, server.serverName());
            XSock_Close(&sock);
        } else {
            EXPECT_EQ(-1, fd);
            ExpectClosedWith(sock, XSOCK_ERR_SSLCNT);
            char error[512];
            // Both texts are read after the failed connect has already closed the socket, and the
            // reason is still there after the raw OpenSSL text was fetched.
            EXPECT_GT(XSock_LastSSLError(error, sizeof(error)), 0u);
            EXPECT_NE(nullptr, strstr(error, "certificate verify failed")) << error;
            char text[512];
            EXPECT_EQ(std::string("certificate verify failed: ") + c.reason,
                      XSock_ErrorText(&sock, text, sizeof(text)));
        }
    }
}

namespace {

// volatile sig_atomic_t is the type a signal handler may write while the interrupted code reads
// it.
volatile sig_atomic_t g_nStops = 0;
void NoteStop(int) {
    g_nStops = g_nStops + 1;
}
// Handed to XSock_SetBlockingLimits as the question whether a blocking call should give up.
xbool_t StopAsked() {
    return g_nStops > 0 ? XTRUE : XFALSE;
}

} // namespace

/* A listener that takes the connection (in its backlog) and never says a word of TLS: the handshake
 * gives up at the blocking limit, or at once when a signal asks to stop. */
TEST_F(Tls, StalledHandshakeEndsAtTheLimitOrWhenAskedToStop) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back below.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, (struct sockaddr *)&addr, sizeof(addr)));
    // The kernel completes connections into the backlog without an accept, so the TCP connect
    // succeeds and the client then waits for a TLS answer that never comes.
    ASSERT_EQ(0, listen(listener, 8));
    socklen_t nLen = sizeof(addr);
    ASSERT_EQ(0, getsockname(listener, (struct sockaddr *)&addr, &nLen));
    int port = ntohs(addr.sin_port);

    struct sigaction action = {}, saved = {};
    action.sa_handler = NoteStop; /* no SA_RESTART: the blocked read returns EINTR */
    sigaction(SIGUSR1, &action, &saved);

    for (bool bSignal : {false, true}) {
        SCOPED_TRACE(bSignal ? "signal" : "time limit");
        g_nStops = 0;
        // With the signal the limit is a minute, so an end within five seconds can only come from
        // the stop request; without it the 300 ms limit has to do the work.
        XSock_SetBlockingLimits(bSignal ? 60000 : 300, StopAsked);
        // The signal has to reach the thread that blocks in the handshake, not any thread of the
        // process.
        pthread_t self = pthread_self();
        std::atomic<bool> bDone{false};
        std::thread signaller([&]() {
            // One signal could arrive before the blocking call begins, so it is repeated every 5
            // ms, at most 2000 times or about ten seconds. In the time limit round the loop ends
            // at once.
            for (int i = 0; bSignal && !bDone && i < 2000; i++) {
                pthread_kill(self, SIGUSR1);
                usleep(5000);
            }
        });
        auto start = std::chrono::steady_clock::now();
        xsock_t sock;
        EXPECT_EQ(-1, Connect(&sock, port, "127.0.0.1"));
        auto took = std::chrono::steady_clock::now() - start;
        // The flag is set before the join, or the join would wait until the loop had used up its
        // rounds.
        bDone = true;
        signaller.join();
        XSock_SetBlockingLimits(0, NULL);
        /* The first signal may already come while the TCP connect runs: that step ends as well. */
        if (bSignal && sock.eStatus == XSOCK_ERR_CONNECT) {
            EXPECT_GT((int)g_nStops, 0);
        } else {
            EXPECT_EQ(XSOCK_ERR_SSLCNT, sock.eStatus);
        }
        EXPECT_LT(took, std::chrono::seconds(5));
        if (!bSignal) {
            // The lower bound shows that the handshake really waited; it leaves 50 ms below the
            // limit for timing differences.
            EXPECT_GE(took, std::chrono::milliseconds(250));
        }
    }
    // Restored only after the signalling thread was joined, as SIGUSR1 ends the process by
    // default.
    sigaction(SIGUSR1, &saved, NULL);
    close(listener);
}

TEST_F(Tls, RefusedVariantFailsMethodSelection) {
    TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::SendThenWait(""));
    xsock_t sock;
    // The server is fine here; the client has to fail while choosing its method, with a status of
    // its own instead of a handshake error.
    EXPECT_EQ(-1, Connect(&sock, server.port(), "127.0.0.1", XSOCK_SSLV3));
    ExpectClosedWith(sock, XSOCK_ERR_SSLMET);
}

TEST_F(Tls, FullRecordIsDeliveredWithoutFurtherTraffic) {
    // 16384 bytes is the most plaintext one TLS record can carry, so the session takes it from the
    // socket as a whole and hands it out in pieces of at most 4096.
    const std::string record(16384, 'r');
    TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::SendThenWait(record));

    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1", XSOCK_NB));
    /* A reader with a small buffer drains what the session already holds before it waits again: the
     * socket has nothing more to report for those bytes. (The first readiness may be only the server's
     * session tickets, which leave the read with nothing and XSOCK_WANT_READ.) */
    std::string got;
    char buf[4096];
    pollfd pfd{sock.nFD, POLLIN, 0};
    while (got.size() < record.size()) {
        ASSERT_EQ(1, poll(&pfd, 1, 3000)) << "stalled after " << got.size() << " bytes";
        int n = XSock_Read(&sock, buf, sizeof(buf));
        // Zero is allowed after a poll, when only protocol data came in. Inside the loop below
        // bytes are known to be waiting, so there the result must be above zero.
        ASSERT_GE(n, 0) << XSock_ErrStr(&sock);
        got.append(buf, (size_t)n);
        while (XSock_Pending(&sock) > 0) {
            n = XSock_Read(&sock, buf, sizeof(buf));
            ASSERT_GT(n, 0) << XSock_ErrStr(&sock);
            got.append(buf, (size_t)n);
        }
    }
    EXPECT_EQ(record, got);
    // Nothing may be left in the socket once the record was read in full; poll has to time out.
    EXPECT_EQ(0, poll(&pfd, 1, 100));
    XSock_Close(&sock);
}

/* Waits until every byte the server wrote is in the client's socket or already read by its session. */
bool WaitArrived(xsock_t *sock, const std::atomic<uint64_t> &written) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int queued = 0;
        ioctl(sock->nFD, FIONREAD, &queued);
        // Bytes the session has already taken plus bytes still queued in the kernel make up all
        // that has arrived, handshake included. The server's count also runs from the start of the
        // connection, so the two can be compared.
        uint64_t have = BIO_number_read(SSL_get_rbio(XSock_GetSSL(sock))) + (uint64_t)queued;
        // Zero means that the server has not published its count yet, so it must not pass as
        // reached.
        if (written != 0 && have >= written) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Tls, OneReadTakesEveryRecordThatHasArrived) {
    const int kRecords = 20;
    std::atomic<uint64_t> written{0}; /* all the server wrote on the connection, once its records are out */
    TlsServer server(ca->ip127().cert, ca->ip127().key, [&](SSL *ssl) {
        for (int i = 0; i < kRecords; i++) SSL_write(ssl, "0123456789", 10);
        // Stored after the last write, so a reader that sees a value other than zero sees the
        // total for all the records.
        written = BIO_number_written(SSL_get_wbio(ssl));
        char c;
        // Keeps the connection open until the client closes it, so no end of stream mixes with the
        // reads under test.
        while (SSL_read(ssl, &c, 1) > 0) {}
        return true;
    });
    std::string want;
    for (int i = 0; i < kRecords; i++) want += "0123456789";

    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1", XSOCK_NB));
    ASSERT_TRUE(WaitArrived(&sock, written));
    char buf[4096];
    // Twenty records of 10 bytes come back from a single call, 200 in all, and none stays behind
    // in the session.
    EXPECT_EQ(kRecords * 10, XSock_Read(&sock, buf, sizeof(buf))) << XSock_ErrStr(&sock);
    EXPECT_EQ(0, XSock_Pending(&sock));
    XSock_Close(&sock);

    /* A buffer too small for all of them: the rest is reported, since no poll will announce it. */
    written = 0;
    xsock_t small;
    ASSERT_NE(-1, Connect(&small, server.port(), "127.0.0.1", XSOCK_NB));
    ASSERT_TRUE(WaitArrived(&small, written));
    std::string got;
    // 25 bytes cover two records and half of the third. Seven more reads of 25 bring the total to
    // 200.
    int n = XSock_Read(&small, buf, 25);
    ASSERT_EQ(25, n) << XSock_ErrStr(&small);
    got.append(buf, 25);
    while (XSock_Pending(&small) > 0) {
        n = XSock_Read(&small, buf, 25);
        ASSERT_GT(n, 0) << XSock_ErrStr(&small);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(want, got);
    pollfd pfd{small.nFD, POLLIN, 0};
    // The bytes were held by the session and not by the socket, so a caller that waited on poll
    // instead of asking XSock_Pending would have stalled.
    EXPECT_EQ(0, poll(&pfd, 1, 100));
    XSock_Close(&small);
}

/* The same through the event loop, as the API layer reads: one read event per readiness report. */
struct TlsReader {
    xsock_t *sock;
    std::string got;
    int readEvents = 0;

    // Static, because the event loop takes a plain function; the reader is found again through
    // pUserSpace.
    static int Callback(void *pEvents, void *, XSOCKET, xevent_cb_type_t reason) {
        TlsReader *self = static_cast<TlsReader *>(static_cast<xevents_t *>(pEvents)->pUserSpace);
        if (reason != XEVENT_CB_READ) return 0;
        self->readEvents++;
        char buf[4096];
        // The loop must drain the session before returning, since data already decrypted raises no
        // further read event.
        do {
            int n = XSock_Read(self->sock, buf, sizeof(buf));
            if (n < 0) return -1;
            self->got.append(buf, (size_t)n);
        } while (XSock_Pending(self->sock) > 0);
        return 0;
    }
};

TEST_F(Tls, FullRecordIsDeliveredThroughTheEventLoop) {
    const std::string record(16384, 'e');
    TlsServer server(ca->localhost().cert, ca->localhost().key, TlsServer::SendThenWait(record));
    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "localhost", XSOCK_NB));

    TlsReader reader{&sock, "", 0};
    xevents_t ev;
    ASSERT_EQ(XEVENTS_SUCCESS, XEvents_Create(&ev, 0, &reader, TlsReader::Callback, 1));
    ASSERT_NE(nullptr, XEvents_RegisterEvent(&ev, nullptr, sock.nFD, XPOLL_IN, XEVENT_TYPE_CLIENT));
    // Several passes are allowed because the first events may bring only session tickets or part
    // of the record. Ten passes of at most a second each keep a failure from hanging.
    for (int pass = 0; pass < 10 && reader.got.size() < record.size(); pass++)
        EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&ev, 1000));
    EXPECT_EQ(record, reader.got);
    // The record is four buffers long, and draining within the callback keeps the number of events
    // from growing with the number of reads.
    EXPECT_LE(reader.readEvents, 4);
    // The loop goes first, while the descriptor registered with it is still open.
    XEvents_Destroy(&ev);
    XSock_Close(&sock);
}

TEST_F(Tls, BlockingReadReturnsAfterOneRecordUnlessExact) {
    TlsServer server(ca->ip127().cert, ca->ip127().key, [](SSL *ssl) {
        SSL_write(ssl, "abc", 3);
        // The pause keeps the two records apart, so the first read finds only "abc" when it
        // returns.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SSL_write(ssl, "def", 3);
        char c;
        while (SSL_read(ssl, &c, 1) > 0) {}
        return true;
    });

    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1"));
    char buf[64] = {};
    EXPECT_EQ(3, XSock_Read(&sock, buf, sizeof(buf)));
    EXPECT_STREQ("abc", buf);
    XSock_Close(&sock);

    xsock_t exact;
    ASSERT_NE(-1, Connect(&exact, server.port(), "127.0.0.1"));
    char six[7] = {};
    // XSock_RecvChunk goes on until it has the six bytes asked for, across both records, where
    // XSock_Read stopped after one.
    EXPECT_EQ(6, XSock_RecvChunk(&exact, six, 6));
    EXPECT_STREQ("abcdef", six);
    XSock_Close(&exact);
}

TEST_F(Tls, PeerThatDropsWithoutCloseNoticeEndsTheStream) {
    TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::SendThenDrop("hello"));
    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1"));
    char buf[100] = {};
    // The buffer asks for 100 bytes, but the peer is gone after 5. Those 5 are still delivered,
    // and the socket is already closed with XSOCK_EOF when the call returns.
    EXPECT_EQ(5, XSock_RecvChunk(&sock, buf, sizeof(buf)));
    EXPECT_STREQ("hello", buf);
    ExpectClosedWith(sock, XSOCK_EOF);
}

TEST_F(Tls, ReceiveTimeOutEndsABlockingRead) {
    TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::SendThenWait(""));
    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1"));
    // The limit is 0 seconds and 200000 microseconds, a fifth of a second. The bound of two
    // seconds below leaves room for a slow machine.
    ASSERT_NE(-1, XSock_TimeOutR(&sock, 0, 200000));
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, XSock_Read(&sock, buf, sizeof(buf)));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    // Running out of time counts as a failed read, so the socket is closed and cannot be read
    // again.
    ExpectClosedWith(sock, XSOCK_ERR_SSLREAD);
}

TEST_F(Tls, WritesGoThroughTheSession) {
    TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::Echo());
    xsock_t sock;
    ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1"));
    const std::string message(3000, 'm');
    EXPECT_EQ(3000, XSock_Write(&sock, message.data(), message.size()));
    std::string back(3000, '\0');
    // The echo may come back in several parts, so the exact-length read is used to collect all
    // 3000 bytes.
    EXPECT_EQ(3000, XSock_RecvChunk(&sock, back.data(), back.size()));
    EXPECT_EQ(message, back);
    XSock_Close(&sock);
}

/* A listener of ours with the given certificate options, accepting one client in a thread. */
struct OurServer {
    xsock_t listener{};
    std::thread thread;
    // Written by the serving thread, so it may be read only after that thread was joined.
    XSOCKET accepted = -1;
    xsock_status_t acceptStatus = XSOCK_ERR_NONE;

    XSOCKET listen(xsock_cert_t *cert) {
        uint16_t port = corv_test::FreeTcpPort();
        if (XSock_Create(&listener, XSOCK_TCP | XSOCK_SERVER | XSOCK_SSL | XSOCK_REUSEADDR, "127.0.0.1",
                         port) < 0)
            return -1;
        // The certificate is set on a listener that already exists, and a failure here returns -1
        // just as a failed creation does.
        return XSock_SetSSLCert(&listener, cert);
    }
    void serveOne(const char *greeting) {
        // The thread keeps this and the greeting pointer, so the object must not move and the text
        // must live until the join.
        thread = std::thread([this, greeting] {
            xsock_t peer;
            accepted = XSock_Accept(&listener, &peer);
            acceptStatus = peer.eStatus;
            if (accepted >= 0) {
                XSock_Write(&peer, greeting, strlen(greeting));
                char c;
                XSock_Read(&peer, &c, 1); /* until the client closes */
            }
            XSock_Close(&peer);
        });
    }
    ~OurServer() {
        // The join comes first: the thread still uses the listener, and destroying a std::thread
        // that was not joined ends the program.
        if (thread.joinable()) thread.join();
        XSock_Close(&listener);
    }
};

TEST_F(Tls, ServerLoadsItsCertificateFromEachKindOfFile) {
    const std::string p12 = ca->pkcs12(ca->localhost(), "bundle", "secret");
    struct ServerCase {
        const char *label;
        const char *cert, *key, *caPath, *p12Path, *p12Pass;
    };
    // The key and certificate come either as two PEM files, with or without a CA file, or together
    // in one PKCS#12 file that needs its password.
    const ServerCase cases[] = {
        {"PEM certificate and key", ca->localhost().cert.c_str(), ca->localhost().key.c_str(), nullptr,
         nullptr, nullptr},
        {"PEM with a CA file", ca->localhost().cert.c_str(), ca->localhost().key.c_str(),
         ca->caCert().c_str(), nullptr, nullptr},
        {"PKCS#12", nullptr, nullptr, nullptr, p12.c_str(), "secret"},
    };

    for (const ServerCase &c : cases) {
        SCOPED_TRACE(c.label);
        xsock_cert_t cert;
        // Sets the fields to their defaults first, so that the ones left out of a row have defined
        // values.
        XSock_InitCert(&cert);
        cert.pCertPath = c.cert;
        cert.pKeyPath = c.key;
        cert.pCaPath = c.caPath;
        cert.p12Path = c.p12Path;
        cert.p12Pass = c.p12Pass;

        OurServer server;
        ASSERT_NE(-1, server.listen(&cert)) << XSock_ErrStr(&server.listener);
        server.serveOne("srv");

        xsock_t client;
        ASSERT_NE(-1, Connect(&client, server.listener.nPort, "localhost")) << XSock_ErrStr(&client);
        char buf[4] = {};
        EXPECT_EQ(3, XSock_RecvChunk(&client, buf, 3));
        EXPECT_STREQ("srv", buf);
        XSock_Close(&client);
        // Joined here, ahead of the destructor, because accepted is checked on the next line.
        server.thread.join();
        EXPECT_NE(-1, server.accepted);
    }
}

TEST_F(Tls, CertificateFilesThatCannotBeUsedAreErrors) {
    const std::string p12 = ca->pkcs12(ca->localhost(), "bundle", "secret");
    const std::string missing = tmp.join("missing.pem");
    const std::string garbage = tmp.write("garbage.p12", "not a pkcs12 file");
    struct BadCase {
        const char *label;
        const char *cert, *key, *caPath, *p12Path, *p12Pass;
        xsock_status_t status;
    };
    // Each kind of file has its own status: PKCS#12 gives the same one for a missing file, a wrong
    // password and wrong content. The key row uses two good files that do not belong together, so
    // it is the match between them that fails.
    const BadCase cases[] = {
        {"missing PKCS#12", nullptr, nullptr, nullptr, missing.c_str(), "x", XSOCK_ERR_PKCS12},
        {"PKCS#12 with wrong pass", nullptr, nullptr, nullptr, p12.c_str(), "wrong", XSOCK_ERR_PKCS12},
        {"not a PKCS#12 file", nullptr, nullptr, nullptr, garbage.c_str(), "x", XSOCK_ERR_PKCS12},
        {"missing certificate", missing.c_str(), ca->localhost().key.c_str(), nullptr, nullptr, nullptr,
         XSOCK_ERR_SSLCRT},
        {"key of another certificate", ca->localhost().cert.c_str(), ca->ip127().key.c_str(), nullptr,
         nullptr, nullptr, XSOCK_ERR_SSLKEY},
        {"missing CA file", nullptr, nullptr, missing.c_str(), nullptr, nullptr, XSOCK_ERR_SSLCA},
    };

    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.label);
        xsock_cert_t cert;
        XSock_InitCert(&cert);
        cert.pCertPath = c.cert;
        cert.pKeyPath = c.key;
        cert.pCaPath = c.caPath;
        cert.p12Path = c.p12Path;
        cert.p12Pass = c.p12Pass;

        OurServer server;
        EXPECT_EQ(-1, server.listen(&cert));
        // A certificate that cannot be used closes the listener as well, so the server does not go
        // on without one. No thread was started, and the destructor has nothing to join.
        ExpectClosedWith(server.listener, c.status);
    }
}

TEST_F(Tls, LoadsPkcs12Objects) {
    const std::string p12 = ca->pkcs12(ca->ip127(), "bundle", "pw");
    xsock_ssl_cert_t loaded;
    ASSERT_EQ(1, XSock_LoadPKCS12(&loaded, p12.c_str(), "pw"));
    EXPECT_EQ(1, loaded.nStatus);
    EXPECT_NE(nullptr, loaded.pCert);
    EXPECT_NE(nullptr, loaded.pKey);
    EXPECT_NE(nullptr, loaded.pCa);
    XSock_FreeSSLCert(&loaded);

    // The same structure is used again after it was freed. A failed load must leave it marked as
    // empty, with status 0 and no certificate pointer.
    EXPECT_EQ(-1, XSock_LoadPKCS12(&loaded, p12.c_str(), "other"));
    EXPECT_EQ(0, loaded.nStatus);
    EXPECT_EQ(nullptr, loaded.pCert);
}

TEST_F(Tls, HandshakeWithoutSessionAndEmptyErrorQueue) {
    xsock_t sock;
    ASSERT_EQ(1, XSock_Init(&sock, XSOCK_TCP, XSOCK_INVALID));
    EXPECT_EQ(-1, XSock_SSLConnect(&sock));
    EXPECT_EQ(XSOCK_ERR_INVSSL, sock.eStatus);

    // OpenSSL keeps its errors in a queue per thread, and leftovers of earlier calls would show up
    // in the text, so it is emptied first.
    while (ERR_get_error() != 0) {}
    // The old content proves that an empty queue still writes an empty string into the buffer.
    char text[16] = "stale";
    EXPECT_EQ(0u, XSock_LastSSLError(text, sizeof(text)));
    EXPECT_STREQ("", text);
    EXPECT_EQ(nullptr, XSock_GetSSL(nullptr));
    EXPECT_EQ(nullptr, XSock_GetSSLCTX(&sock));
}

} // namespace

/* A stop asked for just before a blocking read begins interrupts no system call: the read must not
 * begin, or it waits for the peer (or its time limit) although the application is ending. */
TEST_F(Tls, BlockingReadsDoNotBeginOnceAStopWasAsked) {
    TlsServer server(ca->ip127().cert, ca->ip127().key, TlsServer::SendThenWait(""));
    struct ReadCase {
        const char *label;
        bool tls;
    };
    for (const ReadCase &c : {ReadCase{"tls", true}, ReadCase{"plain", false}}) {
        SCOPED_TRACE(c.label);
        xsock_t sock;
        int fds[2] = {-1, -1};
        if (c.tls) {
            ASSERT_NE(-1, Connect(&sock, server.port(), "127.0.0.1"));
        } else {
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
            // The socket takes over fds[0], which the failed read then closes; only fds[1] is left
            // for this test to close.
            XSock_Init(&sock, XSOCK_TCP | XSOCK_CLIENT, fds[0]);
        }
        /* A read that does begin gives up after two seconds instead of hanging the test. */
        struct timeval limit = {2, 0};
        setsockopt(sock.nFD, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        // The stop is raised after the connection is up, so it is the read that has to notice it
        // and not the connect. No signal is sent, only the counter changes.
        g_nStops = 1;
        XSock_SetBlockingLimits(60000, StopAsked);
        auto start = std::chrono::steady_clock::now();
        char buf[16];
        EXPECT_EQ(-1, XSock_Read(&sock, buf, sizeof(buf)));
        auto took = std::chrono::steady_clock::now() - start;
        XSock_SetBlockingLimits(0, NULL);
        g_nStops = 0;
        // Below the receive limit of two seconds, so a read that began and timed out does not pass
        // for one that never started.
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(-1, sock.nFD);
        if (fds[1] >= 0) close(fds[1]);
    }
}

namespace {

/* A peer that sends a byte every 100 ms for as long as it is read: the start of a TLS record that
 * never ends, then filler. Each single wait is short; only a limit on the whole exchange ends it. */
class TricklePeer {
public:
    TricklePeer() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(addr);
        // Each step depends on the one before it; if one fails the port stays 0.
        if (bind(m_listener, (struct sockaddr *)&addr, sizeof(addr)) == 0 && listen(m_listener, 4) == 0 &&
            getsockname(m_listener, (struct sockaddr *)&addr, &nLen) == 0)
            m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this]() {
            int conn = accept(m_listener, nullptr, nullptr);
            // The first part is given its length of 5 because it ends in a NUL, which would
            // otherwise be dropped. With 4101 bytes at 100 ms each the peer could go on for almost
            // seven minutes.
            const std::string bytes = std::string("\x16\x03\x03\x40\x00", 5) + std::string(4096, 'x');
            for (size_t i = 0; conn >= 0 && !m_stop && i < bytes.size(); i++) {
                // A failed send means that the client has closed, which ends the loop without
                // SIGPIPE.
                if (send(conn, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
                usleep(100 * 1000);
            }
            if (conn >= 0) close(conn);
        });
    }
    ~TricklePeer() {
        m_stop = true;
        // On Linux this wakes an accept that is still waiting, so the join returns even if no
        // client ever came. The descriptor is closed after the join, when the thread can no longer
        // use it.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    int Port() const { return m_port; }

private:
    int m_listener = -1, m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

/* A deadline bounds the whole exchange, named by the step that ran out: a TLS handshake whose
 * records come a byte at a time, and plain reads that each get a byte. */
TEST_F(Tls, ADeadlineEndsAnExchangeThatTricklesAndNamesTheStep) {
    struct Case {
        const char *name;
        bool bTls;
        const char *step;
    };
    for (const Case &c :
         {Case{"TLS handshake", true, "in the TLS handshake"}, Case{"plain reads", false, "receiving"}}) {
        SCOPED_TRACE(c.name);
        TricklePeer peer;
        // A single wait may last five seconds, and bytes come every 100 ms, so this limit never
        // strikes. The 1.5 seconds for the whole exchange must end it.
        XSock_SetBlockingLimits(5000, NULL);
        // Set before the connection is made, so the connect, the handshake and the reads all draw
        // on the same time.
        XSock_SetDeadline(1500);
        auto start = std::chrono::steady_clock::now();
        xsock_t sock;
        XSOCKET fd = XSock_CreateAdv(&sock, XSOCK_TCP | XSOCK_CLIENT | (c.bTls ? XSOCK_SSL : 0), 0,
                                     "127.0.0.1", (uint16_t)peer.Port(), "127.0.0.1");
        if (!c.bTls) {
            ASSERT_NE(XSOCK_INVALID, fd);
            char buf[64];
            // Each read returns as soon as a byte is there, so without the deadline the loop would
            // run as long as the peer sends.
            while (XSock_Read(&sock, buf, sizeof(buf)) > 0) {}
        }
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_NE(nullptr, XSock_DeadlineStep());
        // The step is read before the deadline is lifted, because setting it to 0 also forgets the
        // step.
        EXPECT_STREQ(c.step, XSock_DeadlineStep());
        XSock_SetDeadline(0);
        XSock_SetBlockingLimits(0, NULL);
        EXPECT_EQ(nullptr, XSock_DeadlineStep());
        EXPECT_EQ(-1, sock.nFD);
        EXPECT_GE(took, std::chrono::milliseconds(1400));
        // Well under the five seconds of the single-wait limit, which shows that the deadline
        // ended the exchange.
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
}
