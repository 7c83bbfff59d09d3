/*
 * Checks the AES code against published vectors and against OpenSSL, in its CBC, XBC and SIV
 * modes. Most tests fill an xaes_key_t, initialise an xaes_t from it and send byte vectors through
 * Crypt, which also checks the rules for length and ownership; OpenSSLCipher computes the
 * reference output. A context carries state, its chaining value or nonce, from one call to the
 * next, so tests that encrypt and decrypt a chained message use a separate context for each
 * direction. The block engine is a setting of the whole process, so ForEachEngine puts the
 * detected one back after trying each.
 */
#include <gtest/gtest.h>

#include "crypt/aes.h"
#include "hex.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

using corv_test::Bytes;
using corv_test::FromHex;
using corv_test::ToHex;

namespace {

// The cipher functions return a C heap buffer, which has to be released with free and not with
// delete.
struct Freer {
    void operator()(uint8_t *p) const { free(p); }
};
typedef std::unique_ptr<uint8_t, Freer> Owned;

/* Runs XAES_Encrypt / XAES_Decrypt on a byte vector; an empty optional result is a failure. */
bool Crypt(bool bEncrypt, xaes_t *pAES, const Bytes &in, Bytes *pOut) {
    // The length is passed by pointer: it goes in as the input size and comes back as the result
    // size, and the check below requires it to be untouched when the call fails.
    size_t nLen = in.size();
    Owned p(bEncrypt ? XAES_Encrypt(pAES, in.data(), &nLen) : XAES_Decrypt(pAES, in.data(), &nLen));
    if (!p) {
        EXPECT_EQ(in.size(), nLen) << "length must stay unchanged on failure";
        return false;
    }
    // The byte at nLen lies just past the result and is not counted in it, so the buffer is one
    // byte longer than the length says.
    EXPECT_EQ(0, p.get()[nLen]) << "results carry a terminating zero";
    pOut->assign(p.get(), p.get() + nLen);
    return true;
}

// The reference for every mode compared here. The order matters: key and IV first, then the
// expected tag, the associated data, the message, and only after the final call can a new tag be
// read.
Bytes OpenSSLCipher(bool bEncrypt, const EVP_CIPHER *pCipher, const Bytes &key, const uint8_t *pIV,
                    const Bytes &in, const Bytes *pAAD = nullptr, const uint8_t *pTag = nullptr,
                    uint8_t *pTagOut = nullptr) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough.
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex2(ctx, pCipher, key.data(), pIV, bEncrypt ? 1 : 0, nullptr));
    if (pTag) {
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, (void *)pTag));
    }
    if (pAAD) {
        // A null output pointer tells OpenSSL that these bytes are associated data, not message.
        // The count it leaves in n1 is overwritten by the next update.
        EXPECT_EQ(1, EVP_CipherUpdate(ctx, nullptr, &n1, pAAD->data(), (int)pAAD->size()));
    }
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
    if (pTagOut) {
        EXPECT_EQ(1, EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, pTagOut));
    }
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the buffer down to the bytes written by the update and the final call together.
    out.resize(n1 + n2);
    return out;
}

const EVP_CIPHER *CbcCipher(size_t nBits) {
    return nBits == 128 ? EVP_aes_128_cbc() : nBits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// OpenSSL offers SIV only through a fetch by name. The number is the size of one half, so the key
// handed over is twice as long.
const char *SivName(size_t nBits) {
    return nBits == 128 ? "AES-128-SIV" : nBits == 192 ? "AES-192-SIV" : "AES-256-SIV";
}

/* Runs the body once per block engine this processor has, the detected one restored afterwards. */
template <typename F> void ForEachEngine(F body) {
    // The engine setting outlives a test, so the one in use is saved here and set again at the
    // end.
    xaes_engine_t eSaved = XAES_GetEngine();
    for (xaes_engine_t e : {XAES_ENGINE_PORTABLE, XAES_ENGINE_AESNI}) {
        // Setting an engine fails when the processor lacks it, and that round is then skipped
        // instead of failing the test.
        if (!XAES_SetEngine(e)) continue;
        SCOPED_TRACE(e == XAES_ENGINE_AESNI ? "AES instructions" : "portable");
        body();
    }
    XAES_SetEngine(eSaved);
}

} // namespace

/* FIPS-197 appendix B and C.1 to C.3. */
TEST(AES, EncryptsFips197Blocks) {
    ForEachEngine([&] {
        struct Case {
            const char *pKey, *pPlain, *pCipher;
        };
        const Case cases[] = {
            {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
             "3925841d02dc09fbdc118597196a0b32"},
            {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
             "69c4e0d86a7b0430d8cdb78070b4c55a"},
            {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
             "dda97ca4864cdfe06eaf70a0ec0d7191"},
            {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
             "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.pKey);
            Bytes key = FromHex(c.pKey), block = FromHex(c.pPlain);
            xaes_key_t rec;
            xaes_t aes;
            // The size is given in bits, so the 16, 24 and 32 byte keys give 128, 192 and 256.
            XAES_InitKey(&rec, key.data(), key.size() * 8, nullptr, 0);
            // The mode does not matter here: Init is needed for the key schedules, and the ECB
            // calls work on a single block without any chaining.
            ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_CBC));
            XAES_ECB_Crypt(&aes, block.data());
            EXPECT_EQ(c.pCipher, ToHex(block));
            // Works in place on the ciphertext just made, so both directions are checked with one
            // buffer.
            XAES_ECB_Decrypt(&aes, block.data());
            EXPECT_EQ(c.pPlain, ToHex(block));
        }
    });
}

TEST(AES, CBCAgreesWithOpenSSL) {
    ForEachEngine([&] {
        for (size_t nBits : {128, 192, 256}) {
            // The lengths lie on and around the block boundaries, where the padding goes from one
            // byte (15) to a whole block (16) and back to 15 bytes (17).
            for (size_t n : {1, 15, 16, 17, 31, 32, 33, 100, 1000}) {
                SCOPED_TRACE(testing::Message() << nBits << " bits, " << n << " bytes");
                Bytes key = corv_test::Pattern(nBits / 8, 7), iv = corv_test::Pattern(16, 8);
                iv[0] = 0; /* a caller's IV that starts with zero is still the IV */
                Bytes plain = corv_test::Pattern(n, (uint32_t)n);
                Bytes want = OpenSSLCipher(true, CbcCipher(nBits), key, iv.data(), plain);

                for (uint8_t bContain : {0, 1}) {
                    xaes_key_t rec;
                    xaes_t enc, dec;
                    XAES_InitKey(&rec, key.data(), nBits, iv.data(), bContain);
                    ASSERT_EQ(1, XAES_Init(&enc, &rec, XAES_MODE_CBC));
                    // A second context is needed because encrypting moves the chaining value in
                    // the first, while decryption has to begin with the original IV.
                    ASSERT_EQ(1, XAES_Init(&dec, &rec, XAES_MODE_CBC));
                    Bytes got, back;
                    ASSERT_TRUE(Crypt(true, &enc, plain, &got));
                    // With the IV carried inside, the result is the 16 IV bytes followed by the
                    // ciphertext. They are checked and cut off, so that both variants can be
                    // compared with the same OpenSSL output.
                    if (bContain) {
                        EXPECT_EQ(ToHex(iv), ToHex(Bytes(got.begin(), got.begin() + 16)));
                        got.erase(got.begin(), got.begin() + 16);
                        // Puts the IV back in front, since decryption in this form reads it from
                        // the message.
                        ASSERT_TRUE(Crypt(false, &dec, corv_test::FromHex(ToHex(iv) + ToHex(got)), &back));
                    } else {
                        ASSERT_TRUE(Crypt(false, &dec, got, &back));
                    }
                    EXPECT_EQ(ToHex(want), ToHex(got));
                    EXPECT_EQ(ToHex(plain), ToHex(back));
                }
            }
        }
    });
}

TEST(AES, CBCLengths) {
    Bytes key = corv_test::Pattern(16, 1), plain = corv_test::Pattern(16, 2);
    xaes_key_t rec;
    xaes_t aes;
    Bytes out;

    XAES_InitKey(&rec, key.data(), 128, nullptr, 0);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_CBC));
    ASSERT_TRUE(Crypt(true, &aes, plain, &out));
    // A full block still gets padding, so 16 bytes grow by a whole block to 32.
    EXPECT_EQ(32u, out.size());

    XAES_InitKey(&rec, key.data(), 128, nullptr, 1);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_CBC));
    ASSERT_TRUE(Crypt(true, &aes, plain, &out));
    // The same 32 bytes with the 16-byte IV in front.
    EXPECT_EQ(48u, out.size());
    // Only the IV is left, with no ciphertext block after it, so there is no padding to check and
    // the input is refused.
    EXPECT_FALSE(Crypt(false, &aes, Bytes(out.begin(), out.begin() + 16), &out))
        << "16 bytes with the IV inside";
    EXPECT_FALSE(Crypt(false, &aes, Bytes(33, 0), &out)) << "not a whole number of blocks";
}

/* Without nContainIV the chaining value carries over: the second message starts where the first
 * ended, as one long CBC stream would. */
TEST(AES, CBCChainsAcrossCalls) {
    Bytes key = corv_test::Pattern(32, 3), iv = corv_test::Pattern(16, 4);
    Bytes a = corv_test::Pattern(32, 5), b = corv_test::Pattern(16, 6);
    xaes_key_t rec;
    xaes_t aes;
    XAES_InitKey(&rec, key.data(), 256, iv.data(), 0);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_CBC));

    Bytes first, second;
    ASSERT_TRUE(Crypt(true, &aes, a, &first));
    // After a call the context's IV is the last ciphertext block, which is where the next message
    // starts.
    EXPECT_EQ(0, memcmp(aes.key.IV, first.data() + first.size() - 16, 16));
    ASSERT_TRUE(Crypt(true, &aes, b, &second));
    // OpenSSL gets that last block as its IV and has to produce the second message exactly.
    Bytes want = OpenSSLCipher(true, EVP_aes_256_cbc(), key, first.data() + first.size() - 16, b);
    EXPECT_EQ(ToHex(want), ToHex(second));

    xaes_t dec;
    // Made from the key record, which still holds the starting IV, since the chaining moved only
    // the copy in the other context.
    ASSERT_EQ(1, XAES_Init(&dec, &rec, XAES_MODE_CBC));
    Bytes back;
    ASSERT_TRUE(Crypt(false, &dec, first, &back));
    EXPECT_EQ(ToHex(a), ToHex(back));
    // Has to follow the first message: decryption takes its chaining value from the last
    // ciphertext block it was given.
    ASSERT_TRUE(Crypt(false, &dec, second, &back));
    EXPECT_EQ(ToHex(b), ToHex(back));
}

/* Ciphertexts whose last block decrypts to a chosen padding, made with OpenSSL's raw CBC. */
TEST(AES, CBCRefusesBadPadding) {
    Bytes key = corv_test::Pattern(16, 9), iv = corv_test::Pattern(16, 10);
    struct Case {
        const char *pWhy;
        Bytes tail;
    };
    // Fifteen letters and a final 0. A padding count of zero cannot occur, because at least one
    // byte is always added.
    Bytes run = Bytes(15, 'x');
    run.push_back(0);
    // Every byte is 17, so the bytes agree with each other, and only the limit of 16 for the count
    // can refuse them.
    Bytes seventeen(16, 17);
    Bytes broken(16, 4);
    // The last byte claims four padding bytes, at positions 12 to 15, and position 13 disagrees.
    // Checking the last byte alone would let this through.
    broken[13] = 3;
    Bytes good(16, 'y');
    for (int i = 12; i < 16; i++) good[i] = 4;
    const Case cases[] = {
        {"last byte 0", run}, {"last byte 17", seventeen}, {"one pad byte differs", broken}};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.pWhy);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        Bytes ct(16);
        int n = 0;
        ASSERT_EQ(1, EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), key.data(), iv.data(), nullptr));
        // With padding off OpenSSL encrypts the block exactly as given, so the chosen bytes are
        // what decryption finds at the end.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(1, EVP_EncryptUpdate(ctx, ct.data(), &n, c.tail.data(), 16));
        EVP_CIPHER_CTX_free(ctx);

        xaes_key_t rec;
        xaes_t aes;
        XAES_InitKey(&rec, key.data(), 128, iv.data(), 0);
        ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_CBC));
        Bytes out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(Crypt(false, &aes, ct, &out));
        EXPECT_EQ("", testing::internal::GetCapturedStdout()) << "bad padding is silent";
        // The chaining value moves only after a message is accepted, so a bad one does not spoil
        // the decryption of the next.
        EXPECT_EQ(0, memcmp(aes.key.IV, iv.data(), 16)) << "a refused message does not move the chain";
    }
}

TEST(AES, XBCRoundTripsWithRandomFiller) {
    struct Case {
        size_t nPlain;
        size_t nCipher;
    };
    // A 4-byte count is put before the text and the whole is filled up to full blocks: 12 + 4 = 16
    // fits in one, while 13 + 4 = 17 needs 32.
    const Case cases[] = {{1, 16}, {3, 16}, {12, 16}, {13, 32}, {28, 32}, {100, 112}};
    Bytes key = corv_test::Pattern(24, 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nPlain);
        Bytes plain = corv_test::Pattern(c.nPlain, 12);
        xaes_key_t rec;
        xaes_t enc, dec;
        XAES_InitKey(&rec, key.data(), 192, nullptr, 0);
        ASSERT_EQ(1, XAES_Init(&enc, &rec, XAES_MODE_XBC));
        ASSERT_EQ(1, XAES_Init(&dec, &rec, XAES_MODE_XBC));
        Bytes ct, back;
        ASSERT_TRUE(Crypt(true, &enc, plain, &ct));
        EXPECT_EQ(c.nCipher, ct.size());
        ASSERT_TRUE(Crypt(false, &dec, ct, &back));
        EXPECT_EQ(ToHex(plain), ToHex(back));

        /* The first block holds the big-endian filler count (-L - 4) mod 16. */
        Bytes first(ct.begin(), ct.begin() + 16);
        // The IV is all zeros here, so decrypting the first block alone gives its plaintext, with
        // no chaining value to remove.
        XAES_ECB_Decrypt(&enc, first.data());
        // For 3 bytes the count is 16 - 7 = 9. For 12 bytes the inner remainder is 0, and the
        // outer one turns 16 into 0, so no filler is added.
        EXPECT_EQ((16 - (c.nPlain + 4) % 16) % 16, (size_t)first[3]);
        // The count is below 16, so the upper three bytes of the field are zero.
        EXPECT_EQ(0, first[0] | first[1] | first[2]);
    }
}

TEST(AES, XBCFillerAndIVAreNotRepeated) {
    Bytes key = corv_test::Pattern(16, 13), plain = corv_test::Pattern(3, 14);
    Bytes a, b;
    for (Bytes *p : {&a, &b}) {
        xaes_key_t rec;
        xaes_t aes;
        // No IV is given and one is to be carried, so the key record makes one up. It comes first
        // in the result: 16 bytes and one block for 3 + 4 bytes give 32.
        XAES_InitKey(&rec, key.data(), 128, nullptr, 1);
        ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_XBC));
        ASSERT_TRUE(Crypt(true, &aes, plain, p));
        EXPECT_EQ(32u, p->size());
    }
    // The first 32 hex digits are the 16 bytes of the IV.
    EXPECT_NE(ToHex(a).substr(0, 32), ToHex(b).substr(0, 32)) << "random IVs";

    /* Same key and a fixed IV: only the filler can make the ciphertexts differ. */
    Bytes iv = corv_test::Pattern(16, 15), c1, c2;
    for (Bytes *p : {&c1, &c2}) {
        xaes_key_t rec;
        xaes_t aes;
        XAES_InitKey(&rec, key.data(), 128, iv.data(), 0);
        ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_XBC));
        ASSERT_TRUE(Crypt(true, &aes, plain, p));
    }
    EXPECT_NE(ToHex(c1), ToHex(c2));
}

TEST(AES, XBCRefusesOversizedFillerCount) {
    Bytes key = corv_test::Pattern(16, 16), iv = corv_test::Pattern(16, 17);
    // An XBC first block whose count field says 13. The 4-byte field and 13 bytes of filler would
    // need 17 bytes, more than the block holds, so decryption must refuse the count before using
    // it to find the text.
    Bytes block(16, 0);
    block[3] = 13; /* 13 + 4 > 16 */
    Bytes ct = OpenSSLCipher(true, EVP_aes_128_cbc(), key, iv.data(), block);
    ct.resize(16); /* only the raw first block: OpenSSL's padding block dropped */

    xaes_key_t rec;
    xaes_t aes;
    XAES_InitKey(&rec, key.data(), 128, iv.data(), 0);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_XBC));
    Bytes out;
    EXPECT_FALSE(Crypt(false, &aes, ct, &out));
}

TEST(AES, UsesTheProcessorsAESInstructionsWhenPresent) {
    xaes_engine_t eDetected = XAES_GetEngine();
    // Asks for the AES instructions and takes the answer as proof of whether the processor has
    // them. The engine detected at the start has to be the faster one exactly when that request is
    // accepted.
    EXPECT_EQ(eDetected, XAES_SetEngine(XAES_ENGINE_AESNI) ? XAES_ENGINE_AESNI : XAES_ENGINE_PORTABLE);
    EXPECT_TRUE(XAES_SetEngine(XAES_ENGINE_PORTABLE));
    EXPECT_EQ(XAES_ENGINE_PORTABLE, XAES_GetEngine());
    // Later tests in the same process rely on the detected engine being in use again.
    XAES_SetEngine(eDetected);
}

TEST(AES, InitKeyTakesAnIVStartingWithZero) {
    Bytes key = corv_test::Pattern(16, 18);
    Bytes iv = FromHex("00112233445566778899aabbccddeeff");
    xaes_key_t rec;
    XAES_InitKey(&rec, key.data(), 128, iv.data(), 1);
    // The first byte of this IV is 0, so a check of that byte alone cannot be used to decide
    // whether an IV was given.
    EXPECT_EQ(ToHex(iv), ToHex(rec.IV, 16));

    XAES_InitKey(&rec, key.data(), 128, nullptr, 0);
    EXPECT_EQ(std::string(32, '0'), ToHex(rec.IV, 16)) << "no IV and none carried: zeros";

    xaes_key_t a, b;
    // Two records made in the same way from one key: only fresh random IVs can tell them apart.
    XAES_InitKey(&a, key.data(), 128, nullptr, 1);
    XAES_InitKey(&b, key.data(), 128, nullptr, 1);
    EXPECT_NE(ToHex(a.IV, 16), ToHex(b.IV, 16)) << "made-up IVs come from the system generator";
}

TEST(AES, InitRefusesUnsupportedKeySize) {
    Bytes key = corv_test::Pattern(32, 19);
    xaes_key_t rec;
    xaes_t aes;
    XAES_InitKey(&rec, key.data(), 100, nullptr, 0);
    // An unsupported size is recorded as 0 instead of being rounded to a near one, and Init then
    // refuses the record with -2.
    EXPECT_EQ(0u, rec.nKeySize);
    EXPECT_EQ(-2, XAES_Init(&aes, &rec, XAES_MODE_CBC));
    // The SIV form of the key record follows the same rule: 160 bits is not a size for either
    // half.
    XAES_InitSIVKey(&rec, key.data(), key.data(), 160);
    EXPECT_EQ(-2, XAES_Init(&aes, &rec, XAES_MODE_SIV_NONCE));
    testing::internal::CaptureStdout();
    // A missing context is a caller's mistake, so it has its own result, -1, and prints an
    // assertion line, which is captured here.
    EXPECT_EQ(-1, XAES_Init(nullptr, &rec, XAES_MODE_CBC));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("aes.cpp:XAES_Init()"));
}

/* RFC 4493, section 4: AES-CMAC, the first half of S2V. */
TEST(AES, CMACMatchesRfc4493) {
    ForEachEngine([&] {
        Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
        // The blanks in the hex text only separate its groups.
        Bytes msg = FromHex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
        struct Case {
            size_t nLen;
            const char *pMac;
        };
        // The lengths cover an empty message, one whole block, a partial last block (40 = 2 * 16 +
        // 8) and several whole blocks. CMAC treats a complete last block differently from a padded
        // one, so both paths are taken.
        const Case cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                              {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                              {40, "dfa66747de9ae63030ca32611497c827"},
                              {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
        xaes_key_t rec;
        xaes_t aes;
        // The same key serves as both halves, as only the MAC half takes part in this test.
        XAES_InitSIVKey(&rec, key.data(), key.data(), 128);
        ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_SIV));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.nLen);
            uint8_t mac[16];
            XAES_CMAC(&aes, msg.data(), c.nLen, mac);
            EXPECT_EQ(c.pMac, ToHex(mac, 16));
        }
    });
}

/* RFC 5297 appendix A.1. Its associated data is 24 bytes, which the nonce mode cannot take, so S2V
 * is composed here from the mode's CMAC and the counter mode is checked under the published V. */
TEST(AES, SIVPartsMatchRfc5297) {
    ForEachEngine([&] {
        Bytes key = FromHex("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
        Bytes ad = FromHex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
        Bytes plain = FromHex("11223344 55667788 99aabbcc ddee");
        const char *pV = "85632d07c6e8f37f950acd320a2ecc93";
        const char *pC = "40c02b9690c4dc04daef7f6afe5c";

        xaes_key_t rec;
        xaes_t aes;
        // The 32-byte key is split in the middle: the first 16 bytes are for the MAC and the last
        // 16 for the counter mode.
        XAES_InitSIVKey(&rec, key.data(), key.data() + 16, 128);
        ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_SIV));

        uint8_t zero[16] = {0}, d[16], mac[16];
        // S2V starts from the CMAC of a block of zeros, the first intermediate value the RFC
        // prints.
        XAES_CMAC(&aes, zero, 16, d);
        EXPECT_EQ("0e04dfafc1efbf040140582859bf073a", ToHex(d, 16));
        XAES_CMAC(&aes, ad.data(), ad.size(), mac);
        EXPECT_EQ("f1f922b7f5193ce64ff80cb47d93f23b", ToHex(mac, 16));

        Bytes v = FromHex(pV), c(plain.size());
        // V is handed over as published. Its third word starts with 0x95, so its top bit is set,
        // and SIV clears that bit before counting; the result matches only if the function does
        // this masking itself.
        XAES_SIV_CTR(&aes, v.data(), plain.data(), c.data(), plain.size());
        EXPECT_EQ(pC, ToHex(c));

        /* The oracle used below gives the published output for the same vector. */
        EVP_CIPHER *pSiv = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
        ASSERT_NE(nullptr, pSiv);
        uint8_t tag[16];
        // The 24 bytes of associated data go through OpenSSL whole, and the tag comes back apart
        // from the ciphertext.
        Bytes got = OpenSSLCipher(true, pSiv, key, nullptr, plain, &ad, nullptr, tag);
        EVP_CIPHER_free(pSiv);
        EXPECT_EQ(pV, ToHex(tag, 16));
        EXPECT_EQ(pC, ToHex(got));
    });
}

TEST(AES, SIVAgreesWithOpenSSL) {
    ForEachEngine([&] {
        for (size_t nBits : {128, 192, 256}) {
            EVP_CIPHER *pSiv = EVP_CIPHER_fetch(nullptr, SivName(nBits), nullptr);
            ASSERT_NE(nullptr, pSiv);
            for (xaes_mode_t eMode : {XAES_MODE_SIV, XAES_MODE_SIV_NONCE}) {
                // Lengths below, at and above 16 matter because S2V mixes a last piece of at least
                // one block in another way than a shorter one, which it pads.
                for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
                    SCOPED_TRACE(testing::Message()
                                 << nBits << " bits, mode " << eMode << ", " << n << " bytes");
                    Bytes mac = corv_test::Pattern(nBits / 8, 20), ctr = corv_test::Pattern(nBits / 8, 21);
                    Bytes nonce = corv_test::Pattern(16, (uint32_t)n + 22),
                          plain = corv_test::Pattern(n, (uint32_t)n);
                    // OpenSSL takes one key with the MAC half first, while XAES_InitSIVKey takes
                    // the two halves separately.
                    Bytes joined = mac;
                    joined.insert(joined.end(), ctr.begin(), ctr.end());

                    uint8_t tag[16];
                    Bytes want;
                    // The empty message has no OpenSSL reference here; for it only the length and
                    // the refusal below are checked.
                    if (n > 0)
                        want = OpenSSLCipher(true, pSiv, joined, nullptr, plain,
                                             eMode == XAES_MODE_SIV_NONCE ? &nonce : nullptr, nullptr, tag);
                    xaes_key_t rec;
                    xaes_t aes;
                    XAES_InitSIVKey(&rec, mac.data(), ctr.data(), nBits);
                    ASSERT_EQ(1, XAES_Init(&aes, &rec, eMode));
                    // The nonce is set in both modes. The reference for plain SIV leaves it out,
                    // so the two agree only if that mode ignores the nonce.
                    XAES_SetSIVNonce(&aes, nonce.data(), nonce.size());
                    Bytes got, back;
                    ASSERT_TRUE(Crypt(true, &aes, plain, &got));
                    // The result is the 16-byte tag followed by a ciphertext as long as the
                    // message, as SIV adds no padding.
                    ASSERT_EQ(n + 16, got.size());
                    if (n > 0) {
                        EXPECT_EQ(ToHex(tag, 16), ToHex(got).substr(0, 32));
                        EXPECT_EQ(ToHex(want), ToHex(got).substr(32));
                        ASSERT_TRUE(Crypt(false, &aes, got, &back));
                        EXPECT_EQ(ToHex(plain), ToHex(back));
                    } else {
                        // An empty message can be sealed into a bare tag but not opened again, so
                        // a caller cannot use the round trip for empty data.
                        EXPECT_FALSE(Crypt(false, &aes, got, &back)) << "16 bytes are refused";
                    }
                }
            }
            EVP_CIPHER_free(pSiv);
        }
    });
}

TEST(AES, SIVRefusesAnyFlippedBit) {
    Bytes mac = corv_test::Pattern(32, 23), ctr = corv_test::Pattern(32, 24),
          nonce = corv_test::Pattern(16, 25);
    xaes_key_t rec;
    xaes_t aes;
    XAES_InitSIVKey(&rec, mac.data(), ctr.data(), 256);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_SIV_NONCE));
    XAES_SetSIVNonce(&aes, nonce.data(), 16);

    Bytes sealed, out;
    // A single byte of text keeps the sealed message at 17 bytes, small enough to try each of its
    // 136 bits.
    ASSERT_TRUE(Crypt(true, &aes, Bytes{0x42}, &sealed));
    ASSERT_EQ(17u, sealed.size());
    // The unchanged message has to open first, or the refusals below would prove nothing.
    ASSERT_TRUE(Crypt(false, &aes, sealed, &out));
    EXPECT_EQ(Bytes{0x42}, out);
    for (size_t nBit = 0; nBit < sealed.size() * 8; nBit++) {
        SCOPED_TRACE(nBit);
        Bytes bad = sealed;
        // Bit 130, for example, is bit 2 of byte 16. Bits 0 to 127 lie in the tag and the last
        // eight in the ciphertext, so both parts are covered.
        bad[nBit / 8] ^= (uint8_t)(1 << (nBit % 8));
        EXPECT_FALSE(Crypt(false, &aes, bad, &out));
    }

    /* Another nonce is another associated-data string. */
    Bytes other = corv_test::Pattern(16, 26);
    // The sealed bytes are unchanged here; only the nonce differs, and that alone has to make the
    // tag check fail.
    XAES_SetSIVNonce(&aes, other.data(), 16);
    EXPECT_FALSE(Crypt(false, &aes, sealed, &out));
}

TEST(AES, SetSIVNonceKeepsPreviousOnWrongLength) {
    Bytes mac = corv_test::Pattern(16, 27), nonce = corv_test::Pattern(16, 28),
          shortNonce = corv_test::Pattern(12, 29);
    xaes_key_t rec;
    xaes_t aes;
    XAES_InitSIVKey(&rec, mac.data(), mac.data(), 128);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_SIV_NONCE));
    XAES_SetSIVNonce(&aes, nonce.data(), 16);
    testing::internal::CaptureStdout();
    // A nonce has to be 16 bytes. The call returns nothing, so the printed line is the only sign
    // that these 12 were refused.
    XAES_SetSIVNonce(&aes, shortNonce.data(), 12);
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("XAES_SetSIVNonce()"));
    // All 16 bytes are still the earlier nonce, so a refused one has not overwritten its first
    // part.
    EXPECT_EQ(ToHex(nonce), ToHex(aes.key.IV, 16));
}

TEST(AES, ZeroLengthPrintsAssertLine) {
    Bytes key = corv_test::Pattern(16, 30);
    xaes_key_t rec;
    xaes_t aes;
    XAES_InitKey(&rec, key.data(), 128, nullptr, 0);
    ASSERT_EQ(1, XAES_Init(&aes, &rec, XAES_MODE_CBC));
    // The calls below share this length. A refused call leaves it alone, so it is still zero for
    // each of them.
    size_t nLen = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, XAES_Encrypt(&aes, key.data(), &nLen));
    EXPECT_EQ(nullptr, XAES_Decrypt(&aes, key.data(), &nLen));
    EXPECT_EQ(nullptr, XAES_Encrypt(&aes, nullptr, &nLen));
    std::string sOut = testing::internal::GetCapturedStdout();
    // The printed name is that of the inner CBC function, so the check for zero length is made
    // there and not in the XAES_Encrypt wrapper.
    EXPECT_NE(std::string::npos, sOut.find("aes.cpp:XAES_CBC_Crypt()")) << sOut;
    EXPECT_NE(std::string::npos, sOut.find("aes.cpp:XAES_CBC_Decrypt()")) << sOut;
}
