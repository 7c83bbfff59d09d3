/* The HTTPS server the network targets talk to: a real TLS server on 127.0.0.1 with a certificate
 * made at start-up by a test CA the process trusts (SSL_CERT_FILE). For each input it takes one
 * connection, reads the request whole and answers with the bytes it was given, written in pieces of
 * the given size (each its own TLS record, so the client's reads end anywhere), then closes with a
 * close notice or drops the connection. */
#ifndef CORV_FUZZ_TLS_PEER_H
#define CORV_FUZZ_TLS_PEER_H

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fuzz_peer_thread.h"
#include "fuzz_tmpdir.h"
#include "testca.h"

namespace corv_fuzz {

class TlsPeer {
public:
    TlsPeer() {
        m_ca = std::make_unique<corv_test::TestCA>(MakeTempDir("tls"));
        setenv("SSL_CERT_FILE", m_ca->caCert().c_str(), 1);
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (m_ctx == NULL || SSL_CTX_use_certificate_chain_file(m_ctx, m_ca->ip127().cert.c_str()) <= 0 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, m_ca->ip127().key.c_str(), SSL_FILETYPE_PEM) <= 0)
            abort();
        SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    ~TlsPeer() {
        m_thread.Finish();
        SSL_CTX_free(m_ctx);
    }

    int Port() const { return m_thread.Port(); }

    /* Serves the next connection with these bytes; Finish waits for its end. */
    void Answer(const std::string &bytes, size_t nPiece, bool bDrop) {
        SSL_CTX *pCtx = m_ctx;
        if (!nPiece) nPiece = 1;
        m_thread.Start([pCtx, bytes, nPiece, bDrop](int fd) {
            SSL *ssl = SSL_new(pCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) > 0 && ReadRequest(ssl)) {
                bool bWritten = true;
                for (size_t nAt = 0; bWritten && nAt < bytes.size(); nAt += nPiece) {
                    size_t nLen = bytes.size() - nAt < nPiece ? bytes.size() - nAt : nPiece;
                    bWritten = SSL_write(ssl, bytes.data() + nAt, (int)nLen) > 0;
                }
                if (bWritten && !bDrop) SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        });
    }
    void Finish() { m_thread.Finish(); }

private:
    /* The header block and a Content-Length body. */
    static bool ReadRequest(SSL *ssl) {
        std::string data;
        char buf[4096];
        for (;;) {
            size_t nEnd = data.find("\r\n\r\n");
            if (nEnd != std::string::npos) {
                size_t nLength = 0, nAt = data.find("Content-Length: ");
                if (nAt != std::string::npos && nAt < nEnd)
                    nLength = strtoul(data.c_str() + nAt + 16, nullptr, 10);
                if (data.size() >= nEnd + 4 + nLength) return true;
            }
            int n = SSL_read(ssl, buf, sizeof(buf));
            if (n <= 0) return false;
            data.append(buf, n);
        }
    }

    std::unique_ptr<corv_test::TestCA> m_ca;
    SSL_CTX *m_ctx = NULL;
    PeerThread m_thread;
};

} // namespace corv_fuzz

#endif /* CORV_FUZZ_TLS_PEER_H */
