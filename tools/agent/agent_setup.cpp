/*
 * Carries out the two setup commands that put a new password verifier into the configuration
 * document. Both entry points share one sequence: read the password twice, check that the document
 * can be read, derive the record, read the document again, edit it and write it back. Pairing
 * differs in the argument checks made first and in the extra fields its callback sets. A failure
 * before the write prints its reason on err and leaves the stored file as it was.
 */
#include "agent_setup.h"
#include "agent_config.h"
#include "platform/tty.h"

#include <openssl/crypto.h>

#include <cstring>

namespace corvagent {

namespace {

// The buffers below are 1026 bytes, room for 1024 characters, one more and a terminator. Read
// refuses a returned length of 1025 and accepts 1024.
constexpr size_t kPasswordMax = 1024;

/* Both password lines, wiped when the object goes away. */
class PasswordPair {
public:
    ~PasswordPair() {
        OPENSSL_cleanse(m_first, sizeof(m_first));
        OPENSSL_cleanse(m_second, sizeof(m_second));
    }
    /* Reads both lines; on failure sError says why. */
    bool Read(int nInFd, std::string &sError) {
        const long nFirst = ReadSecretLine(nInFd, "Device password: ", m_first, sizeof(m_first));
        if (nFirst == -2 || nFirst > (long)kPasswordMax) return sError = "the password is too long", false;
        if (nFirst < 0) return sError = "no password on standard input", false;
        if (nFirst == 0) return sError = "the password is empty", false;
        const long nSecond = ReadSecretLine(nInFd, "Repeat the password: ", m_second, sizeof(m_second));
        // The first line has already passed the length limit, so a second line that is too long
        // cannot equal it and counts as a mismatch.
        if (nSecond == -2) return sError = "the passwords do not match", false;
        if (nSecond < 0) return sError = "the password must be given twice on standard input", false;
        // The length test comes first so that the comparison covers only bytes both lines have.
        // CRYPTO_memcmp takes the same time wherever they differ.
        if (nSecond != nFirst || CRYPTO_memcmp(m_first, m_second, (size_t)nFirst) != 0)
            return sError = "the passwords do not match", false;
        return true;
    }
    const char *Password() const { return m_first; }

private:
    char m_first[kPasswordMax + 2] = "";
    char m_second[kPasswordMax + 2] = "";
};

int Fail(FILE *err, const std::string &sText) {
    std::fprintf(err, "corvalinth: %s\n", sText.c_str());
    std::fflush(err);
    return kExitFailure;
}

/* Reads the password, makes its record, lets fnEdit change the document and writes it. */
template <typename Fn>
int UpdateWithPassword(const std::string &sConfigPath, int nInFd, FILE *err, Fn fnEdit) {
    std::string sError;
    PasswordPair passwords;
    if (!passwords.Read(nInFd, sError)) return Fail(err, sError);

    /* Read the file before the slow scrypt step only to fail early on a broken file; it is read
     * again right before the write so that a change made meanwhile is not lost. */
    Json doc;
    if (!ReadConfigDocument(sConfigPath, true, doc, sError)) return Fail(err, sError);

    corvalinth_auth_t auth;
    Corvalinth_AuthInit(&auth);
    if (!Corvalinth_AuthGenerateRecord(&auth, passwords.Password()))
        return Fail(err, "could not make the password's verifier record");

    if (!ReadConfigDocument(sConfigPath, true, doc, sError)) return Fail(err, sError);
    doc["srp"] = AuthToJson(auth);
    fnEdit(doc);
    OPENSSL_cleanse(&auth, sizeof(auth));
    if (!WriteConfigDocument(sConfigPath, doc, sError)) return Fail(err, sError);
    return kExitOk;
}

} // namespace

int RunSetPassword(const std::string &sConfigPath, int nInFd, FILE *out, FILE *err) {
    const int nStatus = UpdateWithPassword(sConfigPath, nInFd, err, [](Json &) {});
    if (nStatus == kExitOk) std::fprintf(out, "Device password set in %s\n", sConfigPath.c_str());
    std::fflush(out);
    return nStatus;
}

int RunPair(const std::string &sConfigPath, const std::string &sDeviceId, const std::string &sToken,
            int nInFd, FILE *out, FILE *err) {
    // Checked before UpdateWithPassword, so bad arguments are refused without asking for a
    // password. An id of 63 characters passes, one of 64 does not.
    if (sDeviceId.empty()) return Fail(err, "the device id is empty");
    if (sDeviceId.size() > kDeviceIdMax)
        return Fail(err, "the device id is longer than " + std::to_string(kDeviceIdMax) + " characters");
    if (sToken.empty()) return Fail(err, "the pairing token is empty");
    const int nStatus = UpdateWithPassword(sConfigPath, nInFd, err, [&](Json &doc) {
        doc["deviceId"] = sDeviceId;
        // An existing object keeps its other members; a missing value, or one of another type, is
        // replaced by a fresh object.
        Json enrollment =
            doc.contains("enrollment") && doc["enrollment"].is_object() ? doc["enrollment"] : Json::object();
        enrollment["enrolled"] = true;
        enrollment["token"] = sToken;
        doc["enrollment"] = enrollment;
    });
    if (nStatus == kExitOk) std::fprintf(out, "Device %s paired\n", sDeviceId.c_str());
    std::fflush(out);
    return nStatus;
}

} // namespace corvagent
