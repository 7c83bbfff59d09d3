/*
 * Runs an OpenSSL server on a loopback port for tests. The constructor prepares the context and
 * the listening socket, then starts a thread on run, which serves one connection at a time:
 * handshake, handler, close. The test's thread reads results through atomic counters and a server
 * name guarded by m_mutex. The static functions build handlers, and WeakTlsServers supplies
 * configure callbacks that restrict what the server offers.
 */
#include "tlsserver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace corv_test {

TlsServer::TlsServer(const std::string &certPath, const std::string &keyPath, Handler handler,
                     const std::function<void(SSL_CTX *)> &configure)
    : m_handler(std::move(handler)) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) <= 0 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) <= 0) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS server cannot load " + certPath);
    }
    // A client that closes TCP without a close notice then counts as an ordinary end of data.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Runs after the defaults above, so the callback can override them.
    if (configure) configure(ctx);
    m_ctx = ctx;

    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back into
    // addr.
    if (m_listener < 0 || bind(m_listener, (sockaddr *)&addr, sizeof(addr)) < 0 ||
        getsockname(m_listener, (sockaddr *)&addr, &len) < 0 || listen(m_listener, 16) < 0) {
        if (m_listener >= 0) close(m_listener);
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS server cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because run uses the context and the listener at once.
    m_thread = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
    // The thread must have ended before its socket and context go. An idle server notices m_stop
    // within about 50 ms; a busy one finishes its current connection first.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

void TlsServer::run() {
    while (!m_stop) {
        pollfd pfd{m_listener, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;

        /* A refused handshake or a silent client must never hang the server thread. */
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

        SSL *ssl = SSL_new(static_cast<SSL_CTX *>(m_ctx));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) > 0) {
            const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            {
                // The name is stored before the counter rises, so a test that has seen the new
                // count also finds this client's name.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_serverName = name != nullptr ? name : "";
            }
            m_handshakes++;
            bool polite = m_handler ? m_handler(ssl) : true;
            if (polite) SSL_shutdown(ssl);
        } else {
            m_failed++;
        }
        // The error queue belongs to the thread, so leftovers would otherwise carry over to the
        // next connection.
        ERR_clear_error();
        SSL_free(ssl);
        // SSL_set_fd does not hand over ownership, so SSL_free leaves the descriptor open.
        close(fd);
    }
}

TlsServer::Handler TlsServer::SendThenWait(const std::string &bytes) {
    return [bytes](SSL *ssl) {
        if (!bytes.empty() && SSL_write(ssl, bytes.data(), (int)bytes.size()) <= 0) return false;
        char buf[4096];
        // Also ends when the 5 s receive timeout set in run expires; the close notice is still
        // attempted then.
        while (SSL_read(ssl, buf, sizeof(buf)) > 0) {}
        return true;
    };
}

TlsServer::Handler TlsServer::Echo() {
    return [](SSL *ssl) {
        // 16384 bytes is the largest plaintext a TLS record carries, so one read can take a full
        // record.
        char buf[16384];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0)
            if (SSL_write(ssl, buf, n) <= 0) return false;
        return true;
    };
}

TlsServer::Handler TlsServer::SendThenDrop(const std::string &bytes) {
    return [bytes](SSL *ssl) {
        SSL_write(ssl, bytes.data(), (int)bytes.size());
        return false;
    };
}

std::vector<WeakTls> WeakTlsServers() {
    // Equal minimum and maximum pin a single version. Security level 0 is needed because OpenSSL's
    // higher levels can rule out these old protocols.
    auto only = [](int nVersion) {
        return [nVersion](SSL_CTX *ctx) {
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ctx, nVersion);
            SSL_CTX_set_max_proto_version(ctx, nVersion);
        };
    };
    return {
        {"TLS 1.0 only", only(TLS1_VERSION), "protocol version"},
        {"TLS 1.1 only", only(TLS1_1_VERSION), "protocol version"},
        {"static RSA key exchange only (AES128-SHA)",
         [](SSL_CTX *ctx) {
             // TLS 1.3 suites are not governed by the cipher list, so the version is capped at 1.2
             // for the single suite to take effect.
             SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(ctx, "AES128-SHA");
         },
         "handshake failure"},
    };
}

} // namespace corv_test
