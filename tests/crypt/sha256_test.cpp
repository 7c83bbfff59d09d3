/*
 * Checks a SHA-256 implementation on each compression engine the processor accepts, against
 * published digests and against OpenSSL. The selected engine belongs to the whole process, not to
 * a context, so the tests that switch it hold a scope object that puts the former one back. Inputs
 * go through the one-shot call and through contexts fed in pieces, because both paths must end in
 * the same digest. The last tests fix the edges of the interface: output sizes, a null output, the
 * raw chaining state and results returned on the heap.
 */
#include <gtest/gtest.h>

#include "crypt/sha256.h"
#include "hex.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

using corv_test::Bytes;
using corv_test::FromText;
using corv_test::ToHex;

namespace {

// The hex text is cut to the length OpenSSL reports, so a digest of another length would fail the
// comparison too.
std::string OpenSSLDigest(const Bytes &in) {
    uint8_t md[32];
    unsigned int nLen = 0;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), md, &nLen, EVP_sha256(), nullptr));
    return ToHex(md, nLen);
}

std::string Compute(const Bytes &in) {
    uint8_t out[32];
    EXPECT_EQ(1, XSHA256_Compute(out, sizeof(out), in.data(), in.size()));
    return ToHex(out, sizeof(out));
}

// One-byte updates make the context carry a partly filled block from call to call. Empty input
// runs no update at all, so Init followed directly by Final must give the digest of the empty
// message.
std::string ByteByByte(const Bytes &in) {
    xsha256_t sha;
    XSHA256_Init(&sha);
    for (uint8_t b : in) XSHA256_Update(&sha, &b, 1);
    uint8_t out[32];
    XSHA256_Final(&sha, out);
    return ToHex(out, sizeof(out));
}

/* Every compression engine this processor can run, the detected one restored afterwards. */
class EngineScope {
public:
    EngineScope() : m_eSaved(XSHA256_GetEngine()) {}
    // Runs also when an ASSERT leaves the test early, so later tests start with the former engine.
    ~EngineScope() { XSHA256_SetEngine(m_eSaved); }
    // Finds the engines by selecting them, which leaves the last accepted one active. Callers must
    // select the engine they want afterwards. The list keeps the order of the loop, and the
    // detection test relies on its front and back.
    std::vector<xsha256_engine_t> Available() const {
        std::vector<xsha256_engine_t> out;
        for (xsha256_engine_t e : {XSHA256_ENGINE_PORTABLE, XSHA256_ENGINE_AVX2, XSHA256_ENGINE_SHANI})
            if (XSHA256_SetEngine(e)) out.push_back(e);
        return out;
    }

private:
    xsha256_engine_t m_eSaved;
};

struct KnownCase {
    std::string sInput;
    const char *pDigest;
};

} // namespace

/* FIPS 180-4 examples (NIST CSRC "SHA256.pdf" and the short-message tests). */
TEST(SHA256, MatchesFips180Examples) {
    const KnownCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    EngineScope scope;
    for (xsha256_engine_t e : scope.Available()) {
        ASSERT_TRUE(XSHA256_SetEngine(e));
        for (const KnownCase &c : cases) {
            SCOPED_TRACE(testing::Message() << "engine " << e << " length " << c.sInput.size());
            Bytes in = FromText(c.sInput);
            EXPECT_EQ(c.pDigest, Compute(in));
            char *pSum = XSHA256_Sum(in.data(), in.size());
            ASSERT_NE(nullptr, pSum);
            EXPECT_STREQ(c.pDigest, pSum);
            free(pSum);
            // The million-byte input skips the one-byte path to save a million calls.
            if (in.size() < 10000) {
                EXPECT_EQ(c.pDigest, ByteByByte(in));
            }
        }
    }
}

TEST(SHA256, AgreesWithOpenSSLAcrossBlockBoundaries) {
    EngineScope scope;
    for (xsha256_engine_t e : scope.Available()) {
        ASSERT_TRUE(XSHA256_SetEngine(e));
        // Padding adds at least 9 bytes, so 55 bytes fill one 64-byte block exactly and 56 need a
        // second. 119 and 120 repeat this one block later, and the other small lengths straddle
        // block ends.
        for (size_t n :
             {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 193, 1000, 4096, 65536 + 7}) {
            SCOPED_TRACE(testing::Message() << "engine " << e << " length " << n);
            Bytes in = corv_test::Pattern(n, (uint32_t)n);
            std::string sWant = OpenSSLDigest(in);
            EXPECT_EQ(sWant, Compute(in));
            if (n <= 4096) {
                EXPECT_EQ(sWant, ByteByByte(in));
            }

            /* Uneven pieces put a partly filled block in front of whole ones. */
            xsha256_t sha;
            XSHA256_Init(&sha);
            // The pieces are 1, 4, 13, 40, 121 and so on. The first four leave 58 bytes waiting,
            // so the fifth adds 6 to finish that block, then brings one whole block and 51 bytes
            // over.
            size_t nPos = 0, nStep = 1;
            while (nPos < n) {
                size_t nTake = std::min(nStep, n - nPos);
                XSHA256_Update(&sha, in.data() + nPos, nTake);
                nPos += nTake;
                nStep = nStep * 3 + 1;
            }
            uint8_t out[32];
            XSHA256_Final(&sha, out);
            EXPECT_EQ(sWant, ToHex(out, 32));
        }
    }
}

TEST(SHA256, DetectsTheFastestEngineThisProcessorHas) {
    // Must be read before Available, which changes the selected engine.
    xsha256_engine_t eDetected = XSHA256_GetEngine();
    EngineScope scope;
    std::vector<xsha256_engine_t> avail = scope.Available();
    EXPECT_EQ(XSHA256_ENGINE_PORTABLE, avail.front());
    EXPECT_EQ(avail.back(), eDetected);
    /* An engine the processor lacks is refused and the current one stays. */
    if (eDetected != XSHA256_ENGINE_SHANI) {
        ASSERT_TRUE(XSHA256_SetEngine(eDetected));
        EXPECT_FALSE(XSHA256_SetEngine(XSHA256_ENGINE_SHANI));
        EXPECT_EQ(eDetected, XSHA256_GetEngine());
    }
}

TEST(SHA256, ChecksOutputSizes) {
    uint8_t raw[32];
    char text[65];
    // A raw digest needs 32 bytes. The text form needs 64 hex digits and a terminator, so 64 is
    // refused and 65 accepted.
    EXPECT_EQ(-1, XSHA256_Compute(raw, 31, (const uint8_t *)"abc", 3));
    EXPECT_EQ(-1, XSHA256_Compute(nullptr, 32, (const uint8_t *)"abc", 3));
    EXPECT_EQ(-1, XSHA256_ComputeSum(text, 64, (const uint8_t *)"abc", 3));
    EXPECT_EQ(-1, XSHA256_ComputeSum(nullptr, 65, (const uint8_t *)"abc", 3));
    EXPECT_EQ(1, XSHA256_ComputeSum(text, 65, (const uint8_t *)"abc", 3));
    EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", text);
}

TEST(SHA256, FinalWithoutOutputLeavesDigestInContext) {
    xsha256_t sha;
    XSHA256_Init(&sha);
    XSHA256_Update(&sha, (const uint8_t *)"abc", 3);
    // An update of zero bytes must not disturb the digest, whatever its pointer refers to.
    XSHA256_Update(&sha, (const uint8_t *)"x", 0);
    XSHA256_Final(&sha, nullptr);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              ToHex(sha.uDigest.digest, 32));
    // After Final the total covers the padded block, 64 bytes, and not the 3 bytes of the message.
    EXPECT_EQ(64u, sha.nTotalSize);
}

TEST(SHA256, FinalRawGivesTheChainingStateUnchanged) {
    xsha256_t sha;
    XSHA256_Init(&sha);
    uint8_t raw[32];
    // Nothing has been hashed yet, so the result is the initial SHA-256 state, its words written
    // high byte first.
    XSHA256_FinalRaw(&sha, raw);
    EXPECT_EQ("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19", ToHex(raw, 32));

    XSHA256_Update(&sha, (const uint8_t *)"abc", 3);
    // The copy is taken with three bytes pending, so the comparison also notices a change to the
    // buffered input.
    xsha256_t before = sha;
    XSHA256_FinalRaw(&sha, raw);
    EXPECT_EQ(0, memcmp(&before, &sha, sizeof(sha)));
}

TEST(SHA256, EncryptReturnsRawDigestWithTerminator) {
    uint8_t *p = XSHA256_Encrypt((const uint8_t *)"abc", 3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ToHex(p, 32));
    // The terminator is a 33rd byte. A raw digest can contain zero bytes itself, so its length is
    // always taken as 32.
    EXPECT_EQ(0, p[32]);
    free(p);
}
