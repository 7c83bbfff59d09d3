/*
 * Checks authenticated encryption that has two interchangeable engines, Nuvrek and OpenSSL, which
 * must give the same bytes and open each other's messages. The one-shot functions and session keys
 * follow the global g_nSivReady, which tests set to 0 or 1 to force an engine while an EngineScope
 * restores it; SealWith and OpenWith call an engine directly and ignore it. A sealed message is a
 * 16-byte nonce, a 16-byte tag and the ciphertext, so it is 32 bytes longer than its plaintext.
 * LogCapture shows which refusals are logged and which stay silent.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "siv.h"
#include "sys/log.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

using corv_test::Bytes;
using corv_test::FromHex;
using corv_test::ToHex;

namespace {

// Buffers returned by the SIV functions belong to the caller and are released with free, so the
// default deleter of unique_ptr would not fit.
struct Freer {
    void operator()(uint8_t *p) const { free(p); }
};
typedef std::unique_ptr<uint8_t, Freer> Owned;

/* Collects the logger's lines for the life of the object; nothing reaches the screen. */
class LogCapture {
public:
    LogCapture() {
        XLog_Init("siv_test", XLOG_ALL, XFALSE);
        XLog_ScreenLogSet(XFALSE);
        XLog_FileLogSet(XFALSE);
        // The logger keeps a pointer to this object, so a capture must stay where it was built
        // until its destructor runs.
        XLog_CallbackSet(&LogCapture::Collect, this);
    }
    // Shuts down the logger that the constructor started, so captures follow one another in
    // separate scopes and do not overlap.
    ~LogCapture() { XLog_Destroy(); }
    std::string Text() const {
        std::string s;
        for (const std::string &l : m_lines) s += l + "\n";
        return s;
    }
    // Counts matching lines, not matches: a line that holds the needle twice adds 1.
    size_t Count(const std::string &sNeedle) const {
        size_t n = 0;
        for (const std::string &l : m_lines) n += l.find(sNeedle) != std::string::npos;
        return n;
    }

private:
    // Static so that it fits the logger's plain function pointer; the object comes back through
    // pCtx. The length is used to build the string, so the text need not end in a zero byte.
    static int Collect(const char *pLog, size_t nLength, xlog_flag_t, void *pCtx) {
        ((LogCapture *)pCtx)->m_lines.emplace_back(pLog, nLength);
        return -1;
    }
    std::vector<std::string> m_lines;
};

/* Restores the probe result so every test starts from the same engine choice. */
class EngineScope {
public:
    // The saved value is -1 before any probe, 0 for Nuvrek or 1 for OpenSSL.
    EngineScope() : m_nSaved(g_nSivReady) {}
    // Running from the destructor, this also restores the choice when a failed ASSERT leaves the
    // test early.
    ~EngineScope() { g_nSivReady = m_nSaved; }

private:
    int m_nSaved;
};

// Holds the two key halves, and nBits is the size of one half: 256 means 32 bytes in mac and
// another 32 in ctr.
struct Keys {
    Bytes mac, ctr;
    size_t nBits;
};

// The halves come from seeds 100 apart, so code that swapped them would not go unnoticed.
Keys MakeKeys(size_t nBits, uint32_t nSeed = 1) {
    return Keys{corv_test::Pattern(nBits / 8, nSeed), corv_test::Pattern(nBits / 8, nSeed + 100), nBits};
}

// Seals with the engine that g_nSivReady selects. An empty result means failure and cannot be
// mistaken for a message, since a sealed one has at least its nonce and tag.
Bytes Seal(const Keys &k, const Bytes &plain) {
    size_t nLen = 0;
    Owned p(Corvalinth_SIV_Encrypt(k.mac.data(), k.ctr.data(), k.nBits, plain.data(), plain.size(), &nLen));
    if (!p) return Bytes();
    return Bytes(p.get(), p.get() + nLen);
}

bool Open(const Keys &k, const Bytes &sealed, Bytes *pOut) {
    // A marker value: a failed open must leave the caller's length untouched, which the check
    // below relies on.
    size_t nLen = 12345;
    Owned p(Corvalinth_SIV_Decrypt(k.mac.data(), k.ctr.data(), k.nBits, sealed.data(), sealed.size(), &nLen));
    if (!p) {
        EXPECT_EQ(12345u, nLen) << "no length on failure";
        return false;
    }
    pOut->assign(p.get(), p.get() + nLen);
    return true;
}

/* One sealed message from a chosen engine, with its own random nonce. */
Bytes SealWith(int nEngine, const Keys &k, const Bytes &plain) {
    Bytes sealed(plain.size() + 32);
    // The nonce follows from the plaintext length alone (17 bytes give seed 24), so both engines
    // get the same nonce for the same plaintext and their outputs can be compared byte for byte.
    corv_test::Bytes nonce = corv_test::Pattern(16, (uint32_t)plain.size() + 7);
    memcpy(sealed.data(), nonce.data(), 16);
    // The engine reads the nonce from the first 16 bytes and writes the tag and ciphertext behind
    // it. For 17 bytes of plaintext that fills 16 + 16 + 17 = 49 bytes.
    XSTATUS n = nEngine ? Corvalinth_SIV_OpenSSLEncrypt(k.mac.data(), k.ctr.data(), k.nBits, sealed.data(),
                                                        plain.data(), plain.size(), sealed.data() + 16)
                        : Corvalinth_SIV_NuvrekEncrypt(k.mac.data(), k.ctr.data(), k.nBits, sealed.data(),
                                                       plain.data(), plain.size(), sealed.data() + 16);
    EXPECT_EQ(1, n);
    return sealed;
}

// Takes the whole message, nonce included, and leaves pOut unchanged on failure.
bool OpenWith(int nEngine, const Keys &k, const Bytes &sealed, Bytes *pOut) {
    size_t nLen = 0;
    Owned p(nEngine ? Corvalinth_SIV_OpenSSLDecrypt(k.mac.data(), k.ctr.data(), k.nBits, sealed.data(),
                                                    sealed.size(), &nLen)
                    : Corvalinth_SIV_NuvrekDecrypt(k.mac.data(), k.ctr.data(), k.nBits, sealed.data(),
                                                   sealed.size(), &nLen));
    if (!p) return false;
    pOut->assign(p.get(), p.get() + nLen);
    return true;
}

const char *EngineName(int n) {
    return n ? "OpenSSL" : "Nuvrek";
}

} // namespace

TEST(SIV, ProbeFindsOpenSSLCipherOnceAndKeepsIt) {
    EngineScope scope;
    // With -1 the choice is open, so the next call has to look for the cipher and store what it
    // finds.
    g_nSivReady = -1;
    EXPECT_EQ(1, Corvalinth_SIV_OpenSSLReady()) << "OpenSSL 3 ships AES-SIV in its default provider";
    EXPECT_EQ(1, g_nSivReady);

    /* Once decided, the choice is not probed again: a preset 0 stays 0 through sealing and opening. */
    g_nSivReady = 0;
    Keys k = MakeKeys(256);
    Bytes sealed = Seal(k, corv_test::FromText("x")), out;
    // One byte of text plus 16 of nonce and 16 of tag.
    ASSERT_EQ(33u, sealed.size());
    ASSERT_TRUE(Open(k, sealed, &out));
    EXPECT_EQ(0, g_nSivReady);
    EXPECT_EQ(0, Corvalinth_SIV_OpenSSLReady());
}

/* RFC 5297 A.1 has a 24-byte associated-data string, which this layout never carries; the known
 * answer for the layout's own shape (one 16-byte nonce) comes from OpenSSL's AES-SIV, itself
 * checked against A.1 first. Both engines must produce exactly that output. */
TEST(SIV, BothEnginesGiveTheRfc5297Output) {
    Bytes key = FromHex("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
    Bytes ad = FromHex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
    Bytes plain = FromHex("11223344 55667788 99aabbcc ddee");

    EVP_CIPHER *pSiv = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
    ASSERT_NE(nullptr, pSiv);
    // Computes the expected tag and ciphertext straight from OpenSSL, without passing through the
    // code under test.
    auto oracle = [&](const Bytes &aad, uint8_t *pTag) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        Bytes out(plain.size());
        int n = 0;
        EXPECT_EQ(1, EVP_EncryptInit_ex2(ctx, pSiv, key.data(), nullptr, nullptr));
        // A null output pointer makes this update associated data, which is how the nonce enters
        // the computation on the second run.
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size()));
        EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), (int)plain.size()));
        EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &n));
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, pTag));
        EVP_CIPHER_CTX_free(ctx);
        return out;
    };
    uint8_t tag[16];
    Bytes c = oracle(ad, tag);
    EXPECT_EQ("85632d07c6e8f37f950acd320a2ecc93", ToHex(tag, 16));
    EXPECT_EQ("40c02b9690c4dc04daef7f6afe5c", ToHex(c));

    // Two hex digits make a byte, so 32 digits keep the first 16 bytes of the associated data as
    // the nonce.
    Bytes nonce = FromHex(ToHex(ad).substr(0, 32));
    c = oracle(nonce, tag);
    EVP_CIPHER_free(pSiv);
    // The expected message in wire order: 16 bytes of nonce, 16 of tag and 14 of ciphertext, 46 in
    // all.
    std::string sWant = ToHex(nonce) + ToHex(tag, 16) + ToHex(c);

    // OpenSSL takes one joined 32-byte key, while the engines take the halves apart: the first 16
    // bytes are the CMAC half, the rest the CTR half.
    Keys k{Bytes(key.begin(), key.begin() + 16), Bytes(key.begin() + 16, key.end()), 128};
    for (int nEngine : {0, 1}) {
        SCOPED_TRACE(EngineName(nEngine));
        Bytes sealed(plain.size() + 32);
        // The engines write from offset 16 on, so the nonce has to be put in front by the caller
        // for the whole message to compare equal.
        memcpy(sealed.data(), nonce.data(), 16);
        XSTATUS n = nEngine ? Corvalinth_SIV_OpenSSLEncrypt(k.mac.data(), k.ctr.data(), 128, nonce.data(),
                                                            plain.data(), plain.size(), sealed.data() + 16)
                            : Corvalinth_SIV_NuvrekEncrypt(k.mac.data(), k.ctr.data(), 128, nonce.data(),
                                                           plain.data(), plain.size(), sealed.data() + 16);
        ASSERT_EQ(1, n);
        EXPECT_EQ(sWant, ToHex(sealed));
        Bytes back;
        ASSERT_TRUE(OpenWith(nEngine, k, sealed, &back));
        EXPECT_EQ(ToHex(plain), ToHex(back));
    }
}

TEST(SIV, EnginesAgreeInBothDirections) {
    for (size_t nBits : {128, 192, 256}) {
        Keys k = MakeKeys(nBits, (uint32_t)nBits);
        // The lengths sit around the 16-byte block, where SIV changes how it treats the last
        // block: below it, exactly on it, just past it, two full blocks, and 1000 bytes, which is
        // 62 blocks and 8 bytes.
        for (size_t n : {1, 15, 16, 17, 32, 1000}) {
            Bytes plain = corv_test::Pattern(n, (uint32_t)n);
            for (int nSealer : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << nBits << " bits, " << n << " bytes, sealed by " << EngineName(nSealer));
                Bytes sealed = SealWith(nSealer, k, plain);
                // Equality is possible only because SealWith repeats its nonce for a given length;
                // the public function would give two different messages.
                EXPECT_EQ(ToHex(SealWith(1 - nSealer, k, plain)), ToHex(sealed)) << "byte-identical output";
                for (int nOpener : {0, 1}) {
                    Bytes back;
                    ASSERT_TRUE(OpenWith(nOpener, k, sealed, &back)) << "opened by " << EngineName(nOpener);
                    EXPECT_EQ(ToHex(plain), ToHex(back));
                }
            }
        }
    }
}

TEST(SIV, SealedLayoutAndFreshNonces) {
    EngineScope scope;
    for (int nEngine : {0, 1}) {
        SCOPED_TRACE(EngineName(nEngine));
        // Forces the engine behind the one-shot functions, which Seal and Open use.
        g_nSivReady = nEngine;
        Keys k = MakeKeys(256, 5);
        Bytes plain = corv_test::FromText("same text");
        Bytes a = Seal(k, plain), b = Seal(k, plain), out;
        ASSERT_EQ(plain.size() + 32, a.size());
        ASSERT_EQ(plain.size() + 32, b.size());
        // In hex, digits 0 to 31 are the nonce, 32 to 63 the tag and the rest the ciphertext. The
        // tag depends on the nonce and the keystream on the tag, so a fresh nonce changes all
        // three even for equal text.
        EXPECT_NE(ToHex(a).substr(0, 32), ToHex(b).substr(0, 32)) << "nonce";
        EXPECT_NE(ToHex(a).substr(32, 32), ToHex(b).substr(32, 32)) << "tag";
        EXPECT_NE(ToHex(a).substr(64), ToHex(b).substr(64)) << "ciphertext";
        ASSERT_TRUE(Open(k, a, &out));
        EXPECT_EQ(plain, out);
        ASSERT_TRUE(Open(k, b, &out));
        EXPECT_EQ(plain, out);
    }
}

TEST(SIV, AnyFlippedBitFailsToOpen) {
    EngineScope scope;
    Keys k = MakeKeys(256, 9);
    for (int nEngine : {0, 1}) {
        SCOPED_TRACE(EngineName(nEngine));
        g_nSivReady = nEngine;
        // One byte of plaintext keeps the message at 33 bytes, so all 264 single-bit changes can
        // be tried: bits 0 to 127 hit the nonce, 128 to 255 the tag and the last eight the
        // ciphertext.
        Bytes sealed = Seal(k, Bytes{0x5a}), out;
        ASSERT_EQ(33u, sealed.size());
        ASSERT_TRUE(Open(k, sealed, &out));
        EXPECT_EQ(Bytes{0x5a}, out);

        LogCapture log;
        for (size_t nBit = 0; nBit < sealed.size() * 8; nBit++) {
            SCOPED_TRACE(nBit);
            Bytes bad = sealed;
            // Bit 130, for example, is in byte 16, the first of the tag, with mask 4.
            bad[nBit / 8] ^= (uint8_t)(1 << (nBit % 8));
            EXPECT_FALSE(Open(k, bad, &out));
        }
        Keys other = MakeKeys(256, 10);
        EXPECT_FALSE(Open(other, sealed, &out)) << "another key";
        EXPECT_EQ("", log.Text()) << "authentication failures are silent";
    }
}

TEST(SIV, RefusesShortInputAndUnsupportedKeySize) {
    EngineScope scope;
    for (int nEngine : {0, 1}) {
        SCOPED_TRACE(EngineName(nEngine));
        g_nSivReady = nEngine;
        Keys k = MakeKeys(256, 11);
        Bytes out;
        {
            LogCapture log;
            // Just long enough for a nonce and a tag but with no ciphertext. The shortest message
            // accepted is 33 bytes, so this is refused by an assert and, unlike a forgery, it is
            // logged.
            EXPECT_FALSE(Open(k, Bytes(32, 0), &out));
            EXPECT_EQ(1u, log.Count("Assert failed: ")) << log.Text();
            EXPECT_EQ(1u, log.Count("siv.cpp:Corvalinth_SIV_Decrypt():")) << log.Text();
        }
        {
            LogCapture log;
            // The buffers really are 20 bytes each, matching the stated size, so it is the size
            // itself that is refused.
            Keys k160{corv_test::Pattern(20, 1), corv_test::Pattern(20, 2), 160};
            EXPECT_TRUE(Seal(k160, corv_test::FromText("abc")).empty());
            EXPECT_LE(1u, log.Count("siv.cpp:Corvalinth_SIV_Encrypt():")) << log.Text();
            // Only the forced engine may appear in the log: a failure must not lead to a second
            // try with the other one.
            EXPECT_EQ(nEngine ? 1u : 0u, log.Count("Corvalinth_SIV_OpenSSLEncrypt()")) << log.Text();
            EXPECT_EQ(nEngine ? 0u : 1u, log.Count("Corvalinth_SIV_NuvrekEncrypt()")) << log.Text();
        }
        {
            LogCapture log;
            size_t nLen = 0;
            // Three refusals, one assert line each: an empty plaintext behind a valid pointer, a
            // missing CMAC half and a missing place for the length.
            EXPECT_EQ(nullptr, Corvalinth_SIV_Encrypt(k.mac.data(), k.ctr.data(), 256, (const uint8_t *)"a",
                                                      0, &nLen));
            EXPECT_EQ(nullptr,
                      Corvalinth_SIV_Encrypt(nullptr, k.ctr.data(), 256, (const uint8_t *)"a", 1, &nLen));
            EXPECT_EQ(nullptr, Corvalinth_SIV_Encrypt(k.mac.data(), k.ctr.data(), 256, (const uint8_t *)"a",
                                                      1, nullptr));
            EXPECT_EQ(3u, log.Count("Assert failed: ")) << log.Text();
        }
    }
}

TEST(SIV, JoinKeyPutsTheCMACHalfFirst) {
    Bytes mac = FromHex("000102030405060708090a0b0c0d0e0f"),
          ctr = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // Room for two halves of the largest size, 256 bits each. The 128-bit join fills 32 bytes, and
    // only those are compared.
    uint8_t joined[64];
    size_t nHalf = 0;
    ASSERT_EQ(1, Corvalinth_SIV_JoinKey(mac.data(), ctr.data(), 128, joined, &nHalf));
    EXPECT_EQ(16u, nHalf);
    EXPECT_EQ(ToHex(mac) + ToHex(ctr), ToHex(joined, 32));

    LogCapture log;
    // 264 bits is a whole 33 bytes but one more than a half may have, and 7 bits is less than a
    // single byte. Both must be refused and logged.
    EXPECT_EQ(-1, Corvalinth_SIV_JoinKey(mac.data(), ctr.data(), 264, joined, &nHalf));
    EXPECT_EQ(-1, Corvalinth_SIV_JoinKey(mac.data(), ctr.data(), 7, joined, &nHalf));
    EXPECT_EQ(2u, log.Count("Corvalinth_SIV_JoinKey()")) << log.Text();

    EXPECT_STREQ("AES-128-SIV", Corvalinth_SIV_CipherName(128));
    EXPECT_STREQ("AES-192-SIV", Corvalinth_SIV_CipherName(192));
    EXPECT_STREQ("AES-256-SIV", Corvalinth_SIV_CipherName(256));
    EXPECT_EQ(nullptr, Corvalinth_SIV_CipherName(160));
}

/* A session key serves many messages: each starts from the keyed state, whatever came before it
 * (a forgery, a message of another length), and opens with the one-shot functions' bytes. */
TEST(SIV, SessionKeySealsAndOpensEveryMessageOfASession) {
    EngineScope scope;
    Keys k = MakeKeys(256, 21);
    for (int nEngine : {0, 1}) {
        SCOPED_TRACE(EngineName(nEngine));
        g_nSivReady = nEngine;
        corvalinth_siv_key_t tx, rx;
        // Puts both keys into the empty state before KeyInit fills them.
        Corvalinth_SIV_KeyZero(&tx);
        Corvalinth_SIV_KeyZero(&rx);
        // The last argument fixes the direction for the life of the key: XTRUE seals, XFALSE
        // opens.
        ASSERT_EQ(1, Corvalinth_SIV_KeyInit(&tx, k.mac.data(), k.ctr.data(), 256, XTRUE));
        ASSERT_EQ(1, Corvalinth_SIV_KeyInit(&rx, k.mac.data(), k.ctr.data(), 256, XFALSE));
        // Only the OpenSSL engine keeps a keyed object in the session key; with Nuvrek the pointer
        // stays null.
        EXPECT_EQ(nEngine != 0, tx.pKeyed != nullptr);

        // The lengths go up and down and 1 comes twice, so state left from a longer message would
        // show in a shorter one.
        for (size_t nLen : {1, 17, 4096, 1, 65536, 3}) {
            SCOPED_TRACE(nLen);
            Bytes plain = corv_test::Pattern(nLen, (uint32_t)nLen);
            size_t nSealed = 0, nPlain = 0;
            Owned sealed(Corvalinth_SIV_Seal(&tx, plain.data(), plain.size(), &nSealed));
            ASSERT_TRUE(sealed);
            Bytes wire(sealed.get(), sealed.get() + nSealed), out;
            ASSERT_TRUE(Open(k, wire, &out)) << "the one-shot function opens it";
            EXPECT_EQ(plain, out);

            Bytes forged = wire;
            // Flips a bit in the last ciphertext byte. The refused open comes right before a good
            // one on the same key, which would fail if the forgery had disturbed it.
            forged.back() ^= 1;
            EXPECT_EQ(nullptr, Corvalinth_SIV_Open(&rx, forged.data(), forged.size(), &nPlain));
            // Sealed by the one-shot function and opened by the session key, the reverse of the
            // check above.
            Bytes fromOneShot = Seal(k, plain);
            Owned opened(Corvalinth_SIV_Open(&rx, fromOneShot.data(), fromOneShot.size(), &nPlain));
            ASSERT_TRUE(opened) << "a forgery leaves the key as it was";
            EXPECT_EQ(plain, Bytes(opened.get(), opened.get() + nPlain));
        }

        /* Each key serves its own direction only. */
        LogCapture log;
        size_t n = 0;
        // The opening key is asked to seal. The first byte of the CMAC half merely serves as one
        // byte of plaintext.
        EXPECT_EQ(nullptr, Corvalinth_SIV_Seal(&rx, k.mac.data(), 1, &n));
        EXPECT_EQ(1u, log.Count("Assert failed:"));

        Corvalinth_SIV_KeyClear(&tx);
        Corvalinth_SIV_KeyClear(&rx);
        corvalinth_siv_key_t zero;
        memset(&zero, 0, sizeof(zero));
        // Compares the whole struct, so clearing must leave pointers, sizes and padding zero as
        // well as the key bytes.
        EXPECT_EQ(0, memcmp(&zero, &tx, sizeof(tx))) << "the key halves are wiped";
        EXPECT_EQ(nullptr, Corvalinth_SIV_Seal(&tx, k.mac.data(), 1, &n)) << "a cleared key seals nothing";
    }
}
