/*
 * A test certificate authority made at test time with OpenSSL: a CA certificate and the leaves the TLS
 * tests need (one for 127.0.0.1, one for localhost, an expired one, a self-signed one), written as PEM
 * files into a directory the caller owns, and PKCS#12 bundles on request. Keys are P-256, so making a
 * whole set takes milliseconds.
 */
#ifndef CORV_TEST_TESTCA_H
#define CORV_TEST_TESTCA_H

#include <string>
#include <vector>

namespace corv_test {

struct CertFiles {
    std::string cert; /* PEM certificate */
    std::string key;  /* PEM private key (unencrypted) */
};

class TestCA {
public:
    /* Makes the CA and the standard leaves inside dir (which must exist and outlive the object). */
    explicit TestCA(const std::string &dir);
    ~TestCA();
    TestCA(const TestCA &) = delete;
    TestCA &operator=(const TestCA &) = delete;

    /* The CA certificate, to trust (SSL_CERT_FILE or a CA path). */
    const std::string &caCert() const { return m_ca.cert; }
    const CertFiles &ca() const { return m_ca; }

    const CertFiles &ip127() const { return m_ip127; }         /* IP:127.0.0.1 */
    const CertFiles &localhost() const { return m_localhost; } /* DNS:localhost */
    const CertFiles &expired() const { return m_expired; } /* DNS:localhost, IP:127.0.0.1, ended yesterday */
    const CertFiles &selfSigned() const { return m_selfSigned; } /* DNS:localhost, IP:127.0.0.1, own issuer */

    /* A leaf signed by this CA. sans are "DNS:name" / "IP:a.b.c.d" entries; validity in days from now. */
    CertFiles issue(const std::string &name, const std::vector<std::string> &sans, long fromDays = -1,
                    long toDays = 30) const;
    /* A leaf that signs itself. */
    CertFiles selfSign(const std::string &name, const std::vector<std::string> &sans) const;
    /* A PKCS#12 file holding the leaf's certificate and key (and the CA as extra certificate). */
    std::string pkcs12(const CertFiles &leaf, const std::string &name, const std::string &pass) const;

private:
    std::string m_dir;
    void *m_caKey = nullptr;  /* EVP_PKEY* */
    void *m_caCert = nullptr; /* X509* */
    CertFiles m_ca, m_ip127, m_localhost, m_expired, m_selfSigned;
};

} // namespace corv_test

#endif /* CORV_TEST_TESTCA_H */
