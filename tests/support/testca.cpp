/*
 * Builds X.509 certificates with OpenSSL and stores them with their keys as PEM files. The
 * constructor, issue and selfSign follow one path: NewKey makes a key, MakeCert fills and signs a
 * certificate, Save writes both. The CA's key and certificate stay in memory as the signer for
 * issue, while leaf objects are freed once their files are written. pkcs12 therefore reads a leaf
 * back from its files before bundling it. Failures that are checked surface as std::runtime_error.
 */
#include "testca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace corv_test {

namespace {

// The caller owns the key and releases it with EVP_PKEY_free.
EVP_PKEY *NewKey() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("EC key generation failed");
    return key;
}

// value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context carries both certificates because values such as "hash" and "keyid:always"
// are computed from them.
void AddExt(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    // The certificate stores its own copy (-1 appends it), so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

/* issuer/issuerKey null: the certificate signs itself. */
X509 *MakeCert(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuerKey, bool isCA,
               const std::vector<std::string> &sans, long fromDays, long toDays) {
    // The caller owns the returned certificate. Version numbers count from zero: 2 means X.509 v3,
    // which extensions require.
    X509 *cert = X509_new();
    X509_set_version(cert, 2);

    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // With the top bit clear the serial fits 16 bytes as a positive DER integer; a set bit would
    // need an extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);

    // Offsets are seconds from now: fromDays -1 gives -86400, a start one day ago. Negative values
    // for both ends make a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400L);
    // The key must be in place before the extensions, because the subject key identifier is a hash
    // of it.
    X509_set_pubkey(cert, key);

    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"Corvalinth tests", -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn.c_str(), -1, -1, 0);
    // A self-signed certificate takes its issuer name from its own subject, so the subject has to
    // be complete by now.
    X509 *signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));

    if (isCA) {
        AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
        AddExt(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    AddExt(cert, signer, NID_subject_key_identifier, "hash");
    // "keyid:always" fails unless the issuer has a subject key identifier; the CA got one from the
    // line above when it was made.
    if (issuer != nullptr) AddExt(cert, signer, NID_authority_key_identifier, "keyid:always");

    std::string sanText;
    for (const std::string &san : sans) sanText += (sanText.empty() ? "" : ",") + san;
    if (!sanText.empty()) AddExt(cert, signer, NID_subject_alt_name, sanText);

    // Signing comes last: the signature covers everything set above, and a later change would
    // invalidate it.
    if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
        X509_free(cert);
        throw std::runtime_error("signing failed");
    }
    return cert;
}

void WritePem(const std::string &path, X509 *cert) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(file, cert);
    fclose(file);
}

void WritePem(const std::string &path, EVP_PKEY *key) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    // The null cipher leaves the key unencrypted, so LoadKey needs no password.
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
}

// Files are named after name alone, so reusing a name replaces the earlier pair; "ca" would
// replace the CA's own files.
CertFiles Save(const std::string &dir, const std::string &name, X509 *cert, EVP_PKEY *key) {
    CertFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    WritePem(files.cert, cert);
    WritePem(files.key, key);
    return files;
}

// Null when the file cannot be opened or parsed; otherwise the caller owns the result. LoadKey
// behaves the same way.
X509 *LoadCert(const std::string &path) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    return cert;
}

EVP_PKEY *LoadKey(const std::string &path) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    return key;
}

} // namespace

TestCA::TestCA(const std::string &dir) : m_dir(dir) {
    EVP_PKEY *caKey = NewKey();
    X509 *caCert = MakeCert(caKey, "Corvalinth Test CA", nullptr, nullptr, true, {}, -1, 365);
    // Both members must be set before the first issue call, which signs with them.
    m_caKey = caKey;
    m_caCert = caCert;
    m_ca = Save(dir, "ca", caCert, caKey);

    m_ip127 = issue("ip127", {"IP:127.0.0.1"});
    m_localhost = issue("localhost", {"DNS:localhost"});
    // Valid from 30 days ago until one day ago, so only the dates set it apart from a usable leaf.
    m_expired = issue("expired", {"DNS:localhost", "IP:127.0.0.1"}, -30, -1);
    m_selfSigned = selfSign("selfsigned", {"DNS:localhost", "IP:127.0.0.1"});
}

TestCA::~TestCA() {
    X509_free(static_cast<X509 *>(m_caCert));
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_caKey));
}

// name serves as both the common name and the base of the file names.
CertFiles TestCA::issue(const std::string &name, const std::vector<std::string> &sans, long fromDays,
                        long toDays) const {
    EVP_PKEY *key = NewKey();
    X509 *cert = MakeCert(key, name, static_cast<X509 *>(m_caCert), static_cast<EVP_PKEY *>(m_caKey), false,
                          sans, fromDays, toDays);
    CertFiles files = Save(m_dir, name, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

CertFiles TestCA::selfSign(const std::string &name, const std::vector<std::string> &sans) const {
    EVP_PKEY *key = NewKey();
    X509 *cert = MakeCert(key, name, nullptr, nullptr, false, sans, -1, 30);
    CertFiles files = Save(m_dir, name, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

std::string TestCA::pkcs12(const CertFiles &leaf, const std::string &name, const std::string &pass) const {
    X509 *cert = LoadCert(leaf.cert);
    EVP_PKEY *key = LoadKey(leaf.key);
    STACK_OF(X509) *extra = sk_X509_new_null();
    // The stack gets a reference of its own. sk_X509_pop_free drops it below, and without this
    // line that would release the certificate m_caCert still points to.
    X509_up_ref(static_cast<X509 *>(m_caCert));
    sk_X509_push(extra, static_cast<X509 *>(m_caCert));

    // The zeros select OpenSSL's default algorithms, iteration counts and key type.
    PKCS12 *p12 = PKCS12_create(pass.c_str(), name.c_str(), key, cert, extra, 0, 0, 0, 0, 0);
    std::string path = m_dir + "/" + name + ".p12";
    FILE *file = p12 != nullptr ? fopen(path.c_str(), "wb") : nullptr;
    if (file != nullptr) {
        i2d_PKCS12_fp(file, p12);
        fclose(file);
    }

    // Everything is released before the throw, so the error path does not leak; these functions
    // accept null.
    PKCS12_free(p12);
    sk_X509_pop_free(extra, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    return path;
}

} // namespace corv_test
