/*
 * Checks the encrypted envelope around a packet: its layout, the packet counter, the binding of
 * session ids and the refusal of altered input. Wrap builds an inner packet and seals it with the
 * sender's context; Received takes the wire bytes back through parsing, opening, inner parsing and
 * binding, and keeps a flag for each stage. A Link holds the two contexts, and its receive counter
 * carries over from one packet to the next, so the order of packets within a test matters. The
 * last test seals and opens through reused buffers instead.
 */
#include <gtest/gtest.h>

#include "logcapture.h"
#include "protocol.h"

#include <string>
#include <vector>

using corv_test::LogCapture;

namespace {

typedef std::vector<uint8_t> Bytes;

/* A connection's two end-to-end contexts, derived from one shared key. */
struct Link {
    corvalinth_e2e_t client, agent;
    // ASSERT macros do not compile in a constructor. A failed derivation would show up in the
    // tests instead, since a context without keys wraps nothing and Wrap then returns no bytes.
    Link() {
        uint8_t K[32], an[32], cn[32];
        for (int i = 0; i < 32; i++) K[i] = (uint8_t)(i + 1), an[i] = (uint8_t)(0xA0 + i), cn[i] = (uint8_t)i;
        Corvalinth_E2E_Init(&client);
        Corvalinth_E2E_Init(&agent);
        Corvalinth_E2E_DeriveFromSRP(&client, K, 32, an, cn, 32, "dev", XFALSE);
        Corvalinth_E2E_DeriveFromSRP(&agent, K, 32, an, cn, 32, "dev", XTRUE);
    }
    ~Link() {
        Corvalinth_E2E_Clear(&client);
        Corvalinth_E2E_Clear(&agent);
    }
};

/* A data packet from the agent with counter nCC (0: no "cc"), wrapped for the wire. */
Bytes Wrap(corvalinth_e2e_t &sender, uint32_t nCC, uint32_t nInnerSid, uint32_t nOuterSid,
           const Bytes &payload, size_t *pInnerLen = NULL) {
    xjson_obj_t *h = Corvalinth_Proto_BuildData(nInnerSid);
    if (nCC) XJSON_AddU32(h, "cc", nCC);
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Corvalinth_Proto_Build(&buf, h, payload.data(), payload.size(), XFALSE);
    XJSON_FreeObject(h);
    // Must be read before encryption, which replaces the contents of buf with the longer envelope.
    if (pInnerLen) *pInnerLen = buf.nUsed;
    Bytes out;
    // Works in place: buf goes in as the plain inner packet and comes out as the envelope. On
    // failure the result stays empty, so plain bytes are never returned as if they were wrapped.
    if (Corvalinth_Proto_EncryptPackage(&buf, &sender, nOuterSid))
        out.assign(buf.pData, buf.pData + buf.nUsed);
    XByteBuffer_Clear(&buf);
    return out;
}

/* The receiving order of the message layer: parse, open, parse the inner packet, bind. */
struct Received {
    corvalinth_pkg_t outer, inner;
    xbyte_buffer_t plain;
    bool bOpened = false, bParsed = false, bBound = false;
    // Each stage runs only if the one before it succeeded, so bBound implies bParsed, and bParsed
    // implies bOpened. The packets are zeroed and the buffer initialised before the first early
    // return, because the destructor clears all three however far the constructor got.
    Received(corvalinth_e2e_t &receiver, const Bytes &wire) {
        memset(&outer, 0, sizeof(outer));
        memset(&inner, 0, sizeof(inner));
        XByteBuffer_Init(&plain, 0, 0);
        if (!Corvalinth_Package_Parse(&outer, wire.data(), wire.size())) return;
        bOpened = Corvalinth_Proto_DecryptPackage(&plain, &outer, &receiver);
        if (!bOpened) return;
        bParsed = Corvalinth_Package_Parse(&inner, plain.pData, plain.nUsed);
        if (bParsed) bBound = Corvalinth_Proto_BindInnerSessionId(outer.header.nSessionId, &inner);
    }
    ~Received() {
        Corvalinth_Package_Clear(&outer);
        Corvalinth_Package_Clear(&inner);
        XByteBuffer_Clear(&plain);
    }
};

TEST(Envelope, WrappedPacketLayout) {
    LogCapture log;
    Link l;
    size_t nInner = 0;
    Bytes wire = Wrap(l.agent, 1, 0, 77, Bytes(100, 'z'), &nInner);
    ASSERT_FALSE(wire.empty());

    corvalinth_pkg_t outer;
    ASSERT_TRUE(Corvalinth_Package_Parse(&outer, wire.data(), wire.size()));
    EXPECT_EQ(CORVALINTH_PKG_ENCRYPTED, outer.header.eType);
    EXPECT_EQ(77u, outer.header.nSessionId);
    // The counter travels inside the sealed inner packet, so the readable outer header must not
    // show it.
    EXPECT_EQ(nullptr, XJSON_GetObject(outer.jsonHeader.pRootObj, "cc"));
    EXPECT_EQ(nullptr, XJSON_GetObject(outer.jsonHeader.pRootObj, "encrypted"));
    // The first four bytes give the length of the JSON header in little-endian order. The header
    // follows, then the sealed payload, which is the whole inner packet plus 32 bytes; the sum
    // must account for every byte on the wire.
    uint32_t nHdr = Corvalinth_Proto_ReadU32LE(wire.data());
    EXPECT_EQ(4 + nHdr + nInner + 32, wire.size());
    EXPECT_EQ(nInner + 32, ((corvalinth_pkg_data_t *)outer.pPackage)->nPayloadLength);
    Corvalinth_Package_Clear(&outer);

    Received r(l.client, wire);
    ASSERT_TRUE(r.bBound);
    auto *d = (corvalinth_pkg_data_t *)r.inner.pPackage;
    ASSERT_EQ(100u, d->nPayloadLength);
    EXPECT_EQ(Bytes(100, 'z'), Bytes(d->pPayload, d->pPayload + 100));
    EXPECT_EQ(77u, r.inner.header.nSessionId); /* inner id 0 takes the outer one */
}

// All steps share one receiving context, so each depends on those before it. Going from 2 to 5
// shows that gaps are allowed; then 5 again, 4 and a packet without a counter are refused and
// leave the stored value at 5. The final 6 shows that refusals do not block later packets.
TEST(Envelope, CountersMustRiseStrictly) {
    struct Step {
        uint32_t nCC;
        bool bAccepted;
        const char *pLog;
        uint32_t nRxAfter;
    };
    const Step steps[] = {
        {1, true, NULL, 1},
        {2, true, NULL, 2},
        {5, true, NULL, 5},
        {5, false, "CC(5) <= last(5)", 5},
        {4, false, "CC(4) <= last(5)", 5},
        {0, false, "Missing CC in the packet header", 5},
        {6, true, NULL, 6},
    };
    LogCapture log;
    Link l;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.nCC);
        // Forgets the texts of earlier steps, so that a match below can only come from this
        // packet.
        log.Clear();
        Received r(l.client, Wrap(l.agent, s.nCC, 0, 9, Bytes{1}));
        EXPECT_EQ(s.bAccepted, r.bOpened);
        EXPECT_EQ(s.nRxAfter, l.client.nRxPacketId);
        if (s.pLog) {
            EXPECT_TRUE(log.Has(s.pLog)) << log.Text();
            EXPECT_TRUE(log.Has("Failed to validate packet counter after decryption"));
            EXPECT_EQ(0u, r.plain.nUsed) << "a refused packet leaves nothing behind";
        }
    }
}

// An inner id must be 0 or equal to the outer id, and the outer id may not be 0. The counters rise
// 1, 2, 3 because a packet that fails to bind has already been opened and has used up its number;
// repeating one would fail at the counter and never reach the binding.
TEST(Envelope, SessionIdBinding) {
    LogCapture log;
    Link l;
    {
        SCOPED_TRACE("outer id 0 is refused even though it opens");
        Received r(l.client, Wrap(l.agent, 1, 0, 0, Bytes{1}));
        EXPECT_TRUE(r.bParsed);
        EXPECT_FALSE(r.bBound);
    }
    {
        SCOPED_TRACE("different inner id");
        // Inner id 8 under outer id 9: the packet opens and parses, and only the binding refuses
        // it.
        Received r(l.client, Wrap(l.agent, 2, 8, 9, Bytes{1}));
        EXPECT_TRUE(r.bParsed);
        EXPECT_FALSE(r.bBound);
    }
    {
        SCOPED_TRACE("same inner id");
        Received r(l.client, Wrap(l.agent, 3, 9, 9, Bytes{1}));
        EXPECT_TRUE(r.bBound);
    }
}

TEST(Envelope, CounterAdvancesBeforeTheInnerBodyIsChecked) {
    LogCapture log;
    Link l;
    /* An inner packet whose header parses but whose payload is cut short. */
    std::string sHdr = "{\"type\":\"data\",\"cc\":3,\"payloadSize\":50}";
    // Built by hand as a four-byte length, the JSON header and a single payload byte where the
    // header announces 50.
    Bytes inner(4);
    Corvalinth_Proto_WriteU32LE(inner.data(), (uint32_t)sHdr.size());
    inner.insert(inner.end(), sHdr.begin(), sHdr.end());
    inner.push_back(1);

    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    XByteBuffer_Add(&buf, inner.data(), inner.size());
    ASSERT_TRUE(Corvalinth_Proto_EncryptPackage(&buf, &l.agent, 4));
    Bytes wire(buf.pData, buf.pData + buf.nUsed);
    XByteBuffer_Clear(&buf);

    Received r(l.client, wire);
    EXPECT_TRUE(r.bOpened);
    EXPECT_FALSE(r.bParsed);
    // Opening reads the counter from the inner header and stores it, while the missing 49 bytes
    // are noticed only by the second parse. Number 3 is therefore spent although the packet was
    // never usable.
    EXPECT_EQ(3u, l.client.nRxPacketId);
}

TEST(Envelope, RefusesTamperingAndWrongInput) {
    LogCapture log;
    Link l;
    Bytes wire = Wrap(l.agent, 1, 0, 5, Bytes(10, 'a'));
    // Counted from the end, so every flipped bit falls in the sealed part: the 10 payload bytes
    // and 32 bytes of overhead already make 42, and the inner header adds more.
    for (size_t nAt : {wire.size() - 1, wire.size() - 20, wire.size() - 42}) {
        SCOPED_TRACE(nAt);
        Bytes bad = wire;
        bad[nAt] ^= 0x01;
        Received r(l.client, bad);
        EXPECT_FALSE(r.bOpened);
        // A packet that fails to decrypt must not move the counter, or a forgery could make later
        // genuine packets look old.
        EXPECT_EQ(0u, l.client.nRxPacketId);
    }
    EXPECT_TRUE(log.Has("E2E decryption failed"));

    /* The agent's own message does not open with the agent's receive keys. */
    Received mine(l.agent, wire);
    EXPECT_FALSE(mine.bOpened);

    /* Only a packet with a data record can be opened: a file record has another layout. */
    corvalinth_pkg_t pkg;
    xjson_obj_t *h = Corvalinth_Proto_BuildFileChunk("t", 0);
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    // Longer than the 33 bytes a sealed message needs at least, so the refusal below comes from
    // the kind of packet, not from its length.
    const uint8_t payload[40] = {0};
    Corvalinth_Proto_Build(&buf, h, payload, sizeof(payload), XFALSE);
    XJSON_FreeObject(h);
    ASSERT_TRUE(Corvalinth_Package_Parse(&pkg, buf.pData, buf.nUsed));
    xbyte_buffer_t out;
    XByteBuffer_Init(&out, 0, 0);
    log.Clear();
    EXPECT_FALSE(Corvalinth_Proto_DecryptPackage(&out, &pkg, &l.client));
    EXPECT_TRUE(log.Has("Assert failed:"));
    Corvalinth_Package_Clear(&pkg);
    XByteBuffer_Clear(&buf);
    XByteBuffer_Clear(&out);

    /* Without keys nothing is wrapped. */
    corvalinth_e2e_t none;
    Corvalinth_E2E_Init(&none);
    // The buffer was cleared above, so it is initialised again before being used for another
    // packet.
    XByteBuffer_Init(&buf, 0, 0);
    XByteBuffer_Add(&buf, payload, sizeof(payload));
    EXPECT_FALSE(Corvalinth_Proto_EncryptPackage(&buf, &none, 1));
    XByteBuffer_Clear(&buf);
}

} // namespace

/* The send path keeps its two buffers for the session: a packet sealed into a buffer that held a
 * longer one is exactly its own envelope, the plain packet is left for the caller to wipe, and a
 * forgery opened into a reused buffer leaves it empty. */
TEST(Envelope, SealingIntoAReusedBufferGivesOnlyThatPacket) {
    LogCapture log;
    Link l;
    xbyte_buffer_t plain, sealed;
    XByteBuffer_Init(&plain, 0, 0);
    XByteBuffer_Init(&sealed, 0, 0);
    struct Case {
        uint32_t nCC;
        size_t nPayload;
    };
    // The sizes fall from 60000 to 3 and 0 and then grow to 5000, so bytes left over from the long
    // packet would show in the short ones. The counters still have to rise, as one client context
    // opens them all.
    for (const Case &c : {Case{1, 60000}, Case{2, 3}, Case{3, 0}, Case{4, 5000}}) {
        SCOPED_TRACE(c.nCC);
        xjson_obj_t *h = Corvalinth_Proto_BuildData(0);
        XJSON_AddU32(h, "cc", c.nCC);
        Bytes payload(c.nPayload, (uint8_t)('a' + c.nCC));
        ASSERT_TRUE(Corvalinth_Proto_Build(&plain, h, payload.data(), payload.size(), XFALSE));
        XJSON_FreeObject(h);
        size_t nPlain = plain.nUsed;
        // Unlike EncryptPackage, this writes the envelope to a separate buffer and leaves the
        // plain packet as it was, which the next line checks by its length.
        ASSERT_TRUE(Corvalinth_Proto_SealPackage(&plain, &l.agent, 77, &sealed));
        EXPECT_EQ(nPlain, plain.nUsed);

        Received r(l.client, Bytes(sealed.pData, sealed.pData + sealed.nUsed));
        ASSERT_TRUE(r.bBound);
        EXPECT_EQ(77u, r.outer.header.nSessionId);
        EXPECT_EQ(c.nCC, r.inner.header.nPacketId);
        const corvalinth_pkg_data_t *d = (const corvalinth_pkg_data_t *)r.inner.pPackage;
        EXPECT_EQ(c.nPayload, d->nPayloadLength);
        // Would be larger than nPlain if sealing had carried along bytes of an earlier, longer
        // packet.
        EXPECT_EQ(nPlain, r.plain.nUsed);
        // The same two buffers serve the next round; they are released only at the end of the
        // test.
        XByteBuffer_Reset(&plain);
        XByteBuffer_Reset(&sealed);
    }

    /* A forged envelope opened into a buffer that holds an earlier plaintext leaves it empty. */
    xbyte_buffer_t reused;
    XByteBuffer_Init(&reused, 0, 0);
    Bytes wire = Wrap(l.agent, 5, 0, 77, Bytes(40, 'q'));
    corvalinth_pkg_t outer;
    ASSERT_TRUE(Corvalinth_Package_Parse(&outer, wire.data(), wire.size()));
    const corvalinth_pkg_data_t *d = (const corvalinth_pkg_data_t *)outer.pPackage;
    ASSERT_TRUE(Corvalinth_E2E_OpenTo(&l.client, d->pPayload, d->nPayloadLength, &reused));
    // More than the 40 payload bytes, because the opened plaintext is the whole inner packet with
    // its length field and JSON header.
    EXPECT_GT(reused.nUsed, 40u);
    Bytes forged(d->pPayload, d->pPayload + d->nPayloadLength);
    forged.back() ^= 1;
    EXPECT_FALSE(Corvalinth_E2E_OpenTo(&l.client, forged.data(), forged.size(), &reused));
    EXPECT_EQ(0u, reused.nUsed);
    // Searches all nSize bytes, not just the nUsed ones, so the earlier plaintext must really be
    // gone from memory and not merely hidden by a zero length.
    EXPECT_EQ(std::string::npos, std::string((const char *)reused.pData, reused.nSize).find("qqqq"));
    Corvalinth_Package_Clear(&outer);
    XByteBuffer_Clear(&reused);
    XByteBuffer_Clear(&plain);
    XByteBuffer_Clear(&sealed);
}
