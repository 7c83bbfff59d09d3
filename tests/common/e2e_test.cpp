/*
 * Exercises the end-to-end cipher contexts on raw bytes, without any packet header around them.
 * Derive fills both contexts of a Pair from the same key, nonces and device id, with only the role
 * flag differing, so what Seal makes from one side has to come back through Open on the other.
 * Derivation comes before any sealing, because a context that was only initialised refuses both
 * operations. LogCapture collects the log texts that refusals are checked against.
 */
#include <gtest/gtest.h>

#include "e2e.h"
#include "logcapture.h"

#include <vector>

using corv_test::LogCapture;

namespace {

typedef std::vector<uint8_t> Bytes;

/* Both ends of one connection; their keyed ciphers are released with them. */
struct Pair {
    corvalinth_e2e_t client, agent;
    Pair() {
        Corvalinth_E2E_Init(&client);
        Corvalinth_E2E_Init(&agent);
    }
    ~Pair() {
        Corvalinth_E2E_Clear(&client);
        Corvalinth_E2E_Clear(&agent);
    }
};

// ASSERT_TRUE needs a void function and returns only from that function, so a failed derivation is
// recorded here while the calling test runs on.
void Derive(Pair &p, const char *pDeviceId = "dev-1") {
    uint8_t K[32], an[32], cn[32];
    for (int i = 0; i < 32; i++)
        K[i] = (uint8_t)(i * 3), an[i] = (uint8_t)(0x80 + i), cn[i] = (uint8_t)(0x40 ^ i);
    ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&p.client, K, 32, an, cn, 32, pDeviceId, XFALSE));
    ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&p.agent, K, 32, an, cn, 32, pDeviceId, XTRUE));
}

// Copies the result out of the malloc'ed buffer and frees it. An empty result means failure and
// cannot be mistaken for a message, as even one plaintext byte seals to 33.
Bytes Seal(corvalinth_e2e_t &e, const Bytes &plain) {
    size_t n = 0;
    uint8_t *p = Corvalinth_E2E_Encrypt(&e, plain.data(), plain.size(), &n);
    if (p == NULL) return Bytes();
    Bytes out(p, p + n);
    free(p);
    return out;
}

bool Open(corvalinth_e2e_t &e, const Bytes &sealed, Bytes *pOut) {
    size_t n = 0;
    uint8_t *p = Corvalinth_E2E_Decrypt(&e, sealed.data(), sealed.size(), &n);
    if (p == NULL) return false;
    pOut->assign(p, p + n);
    free(p);
    return true;
}

TEST(E2E, DirectionsCrossBetweenClientAndAgent) {
    LogCapture log;
    Pair p;
    Derive(p);
    EXPECT_EQ(0, memcmp(p.client.txCmacKey, p.agent.rxCmacKey, 32));
    EXPECT_EQ(0, memcmp(p.client.txCtrKey, p.agent.rxCtrKey, 32));
    EXPECT_EQ(0, memcmp(p.client.rxCmacKey, p.agent.txCmacKey, 32));
    EXPECT_EQ(0, memcmp(p.client.rxCtrKey, p.agent.txCtrKey, 32));
    // Without this check the four comparisons above would also pass if both directions shared one
    // key set.
    EXPECT_NE(0, memcmp(p.client.txCmacKey, p.client.rxCmacKey, 32));

    const Bytes keys = {'x'};
    Bytes out;
    Bytes sealed = Seal(p.client, keys);
    ASSERT_EQ(33u, sealed.size());
    ASSERT_TRUE(Open(p.agent, sealed, &out));
    EXPECT_EQ(keys, out);
    /* A side never opens its own messages: the directions have different keys. */
    EXPECT_FALSE(Open(p.client, sealed, &out));
    EXPECT_TRUE(log.Has("E2E: AES-SIV decryption failed"));

    Bytes reply = Seal(p.agent, Bytes(1000, 'o'));
    ASSERT_TRUE(Open(p.client, reply, &out));
    EXPECT_EQ(Bytes(1000, 'o'), out);
}

TEST(E2E, DerivationChecksAndKeepsCounters) {
    LogCapture log;
    uint8_t K[32] = {1}, n[33] = {2};
    // One byte longer than a nonce should be, so that length 33 can be passed without reading past
    // the array.
    corvalinth_e2e_t e;
    Corvalinth_E2E_Init(&e);
    e.nTxPacketId = 5;
    e.nRxPacketId = 9;
    EXPECT_FALSE(Corvalinth_E2E_DeriveFromSRP(&e, K, 32, n, n, 33, "dev", XFALSE));
    EXPECT_FALSE(Corvalinth_E2E_IsInitialized(&e));
    EXPECT_FALSE(Corvalinth_E2E_DeriveFromSRP(&e, K, 32, n, n, 32, "", XFALSE));
    EXPECT_FALSE(Corvalinth_E2E_DeriveFromSRP(&e, K, 0, n, n, 32, "dev", XFALSE));
    // Exactly one assertion for each refusal: nonce length 33, empty device id, key length 0.
    EXPECT_EQ(3u, log.Count("Assert failed:"));

    ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&e, K, 32, n, n, 32, "dev", XFALSE));
    EXPECT_TRUE(Corvalinth_E2E_IsInitialized(&e));
    EXPECT_EQ(5u, e.nTxPacketId);
    EXPECT_EQ(9u, e.nRxPacketId);

    corvalinth_e2e_t k;
    Corvalinth_E2E_Init(&k);
    ASSERT_TRUE(Corvalinth_E2E_DeriveFromKey(&k, K, 32, n, n, 32, "dev", XFALSE));
    EXPECT_NE(0, memcmp(k.txCmacKey, e.txCmacKey, 32)) << "the key-method derivation has its own info";
    Corvalinth_E2E_Clear(&k);

    Corvalinth_E2E_Clear(&e);
    corvalinth_e2e_t zero;
    memset(&zero, 0, sizeof(zero));
    // Compares the whole structure, so Clear must also zero the counters 5 and 9, not just the
    // keys.
    EXPECT_EQ(0, memcmp(&zero, &e, sizeof(e)));
}

TEST(E2E, DecryptLengthLimits) {
    LogCapture log;
    Pair p;
    Derive(p);
    Bytes out;
    // 32 bytes is the sealing overhead alone, with no plaintext; 33 is the shortest message that
    // opens below.
    EXPECT_FALSE(Open(p.agent, Bytes(32, 0), &out));
    EXPECT_TRUE(log.Has("E2E: Message too short for decryption"));

    Bytes sealed = Seal(p.client, Bytes{42});
    ASSERT_EQ(33u, sealed.size());
    ASSERT_TRUE(Open(p.agent, sealed, &out));
    EXPECT_EQ(Bytes{42}, out);

    corvalinth_e2e_t none;
    Corvalinth_E2E_Init(&none);
    EXPECT_FALSE(Open(none, sealed, &out));
    EXPECT_TRUE(Seal(none, Bytes{1}).empty());
}

} // namespace
