/*
 * A real TLS server for tests: an OpenSSL server on 127.0.0.1 (ephemeral port) in its own thread,
 * serving a certificate and key from files. Each accepted connection runs the session handler after a
 * successful handshake; the server then closes the connection (with a close notice unless the handler
 * asked for an abrupt end). Handshakes that the client refuses are counted, not treated as errors.
 */
#ifndef CORV_TEST_TLSSERVER_H
#define CORV_TEST_TLSSERVER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace corv_test {

class TlsServer {
public:
    /* Returns false to close the TCP connection without a TLS close notice. */
    using Handler = std::function<bool(SSL *ssl)>;

    /* configure, when given, shapes the server's context (protocol versions, suites) before it
     * listens, for servers that offer what a client must refuse. */
    TlsServer(const std::string &certPath, const std::string &keyPath, Handler handler,
              const std::function<void(SSL_CTX *)> &configure = nullptr);
    /* Stops accepting and joins the thread. */
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    int port() const { return m_port; }
    int handshakes() const { return m_handshakes.load(); }
    int failedHandshakes() const { return m_failed.load(); }
    /* The server name the last client sent (empty when it sent none). */
    std::string serverName() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_serverName;
    }

    /* Handlers: write the bytes, then keep the connection open until the peer closes it. */
    static Handler SendThenWait(const std::string &bytes);
    /* Echo every record back until the peer closes. */
    static Handler Echo();
    /* Write the bytes, then drop the TCP connection without a close notice. */
    static Handler SendThenDrop(const std::string &bytes);

private:
    void run();

    void *m_ctx = nullptr; /* SSL_CTX* */
    int m_listener = -1;
    int m_port = 0;
    Handler m_handler;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_failed{0};
    mutable std::mutex m_mutex;
    std::string m_serverName;
    std::thread m_thread;
};

/* Servers a client must refuse (old protocol versions, key exchange without forward secrecy), each
 * with the words of OpenSSL's reason that the refusal should show. */
struct WeakTls {
    const char *name;
    std::function<void(SSL_CTX *)> configure;
    const char *reason;
};
std::vector<WeakTls> WeakTlsServers();

} // namespace corv_test

#endif /* CORV_TEST_TLSSERVER_H */
