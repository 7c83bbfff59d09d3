/*
 * Seals numbered packets on one end, opens them in a chosen order on the other, and checks that
 * payloads come out in counter order while copies, broken packets and overflow are turned away.
 * Direction holds both ends and the reorder state: Seal builds and encrypts a packet, Receive
 * parses and opens it, then Drain collects what has become due. Calls on one Direction share the
 * receiver's counter and the held packets, so the sequence of Receive calls is what a test varies.
 * Time is passed in as a number of milliseconds, so the hold time is tested without waiting.
 */
#include <gtest/gtest.h>

#include "logcapture.h"
#include "protocol.h"
#include "reorder.h"

#include <openssl/crypto.h>

#include <string>
#include <vector>

using corv_test::LogCapture;

namespace {

typedef std::vector<uint8_t> Bytes;

/* The two ends of one direction and a sealer of numbered data packets. */
struct Direction {
    corvalinth_e2e_t sender, receiver;
    corvalinth_reorder_t reorder;
    Direction() {
        uint8_t K[32], an[32], cn[32];
        // Three distinct fixed byte runs: K climbs in steps of 7 up to 217, an runs from 1 to 32
        // and cn from 0x80 to 0x9f.
        for (int i = 0; i < 32; i++)
            K[i] = (uint8_t)(i * 7), an[i] = (uint8_t)(i + 1), cn[i] = (uint8_t)(0x80 | i);
        Corvalinth_E2E_Init(&sender);
        Corvalinth_E2E_Init(&receiver);
        // Both ends derive from the same inputs and differ only in the last flag, which is what
        // lets the receiver open what the sender seals.
        Corvalinth_E2E_DeriveFromSRP(&sender, K, 32, an, cn, 32, "dev", XTRUE);
        Corvalinth_E2E_DeriveFromSRP(&receiver, K, 32, an, cn, 32, "dev", XFALSE);
        Corvalinth_Reorder_Init(&reorder);
    }
    ~Direction() {
        Corvalinth_Reorder_Clear(&reorder);
        Corvalinth_E2E_Clear(&sender);
        Corvalinth_E2E_Clear(&receiver);
    }
    /* Data packet with counter nCC and payload "p<cc>", sealed for session 9. */
    Bytes Seal(uint32_t nCC) { return Seal(nCC, "p" + std::to_string(nCC)); }
    // The counter is the caller's choice and not a running number, so a test can seal 3 before 2
    // or leave 2 out to make a gap.
    Bytes Seal(uint32_t nCC, const std::string &payload) {
        xjson_obj_t *h = Corvalinth_Proto_BuildData(9);
        XJSON_AddU32(h, "cc", nCC);
        xbyte_buffer_t buf;
        XByteBuffer_Init(&buf, 0, 0);
        Corvalinth_Proto_Build(&buf, h, (const uint8_t *)payload.data(), payload.size(), XFALSE);
        XJSON_FreeObject(h);
        // Works in place: buf holds the plain packet before the call and the sealed one after it,
        // so the copy below must follow it.
        Corvalinth_Proto_EncryptPackage(&buf, &sender, 9);
        Bytes out(buf.pData, buf.pData + buf.nUsed);
        XByteBuffer_Clear(&buf);
        return out;
    }
    /* The payload of a handed-on inner packet. */
    static std::string Payload(xbyte_buffer_t *pInner) {
        corvalinth_pkg_t pkg;
        if (!Corvalinth_Package_Parse(&pkg, pInner->pData, pInner->nUsed)) return "?";
        corvalinth_pkg_data_t *d = (corvalinth_pkg_data_t *)pkg.pPackage;
        // The string takes its own copy because d belongs to pkg, which is cleared on the next
        // line.
        std::string s((const char *)d->pPayload, d->nPayloadLength);
        Corvalinth_Package_Clear(&pkg);
        return s;
    }
    /* Opens one packet and collects everything that goes on because of it. */
    int Receive(const Bytes &wire, std::vector<std::string> &out, uint64_t nNowMs = 0) {
        corvalinth_pkg_t outer;
        if (!Corvalinth_Package_Parse(&outer, wire.data(), wire.size())) return -99;
        xbyte_buffer_t inner;
        XByteBuffer_Init(&inner, 0, 0);
        uint32_t nSid = 0;
        int n = Corvalinth_Reorder_Open(&reorder, &receiver, &outer, &inner, NULL, &nSid, nNowMs);
        if (n == 1) out.push_back(Payload(&inner));
        Drain(out, nNowMs);
        Corvalinth_Package_Clear(&outer);
        XByteBuffer_Clear(&inner);
        return n;
    }
    // Asks for the next due packet until there is none, reusing one buffer. The time given decides
    // whether a gap still blocks the packets behind it.
    void Drain(std::vector<std::string> &out, uint64_t nNowMs) {
        xbyte_buffer_t inner;
        XByteBuffer_Init(&inner, 0, 0);
        uint32_t nSid = 0;
        while (Corvalinth_Reorder_Next(&reorder, &receiver, &inner, &nSid, nNowMs) == 1) {
            EXPECT_EQ(9u, nSid);
            out.push_back(Payload(&inner));
        }
        XByteBuffer_Clear(&inner);
    }
};

} // namespace

TEST(Reorder, PacketsThatOvertookOthersGoOnInTheSendersOrder) {
    struct Case {
        std::vector<uint32_t> arrival;
    };
    // Each order gets a fresh Direction. In the order 5 4 3 2 1 the first four are held; 1 is then
    // handed on by the open itself and the drain after it releases 2 to 5.
    for (const Case &c :
         {Case{{1, 2, 3, 4, 5}}, Case{{1, 3, 2, 5, 4}}, Case{{5, 4, 3, 2, 1}}, Case{{2, 1, 4, 3, 5}}}) {
        std::string trace;
        for (uint32_t n : c.arrival) trace += std::to_string(n) + " ";
        SCOPED_TRACE(trace);
        LogCapture logs;
        Direction d;
        std::vector<Bytes> sealed;
        for (uint32_t n = 1; n <= 5; n++) sealed.push_back(d.Seal(n));
        std::vector<std::string> out;
        // Both 0 (held) and 1 (handed on) are fine here, since which one comes back depends on the
        // order. Counters start at 1, hence the index n - 1.
        for (uint32_t n : c.arrival) EXPECT_GE(d.Receive(sealed[n - 1], out), 0);
        EXPECT_EQ((std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}), out);
        EXPECT_EQ(0u, Corvalinth_Reorder_Held(&d.reorder));
        EXPECT_EQ(5u, d.receiver.nRxPacketId);
    }
}

TEST(Reorder, DropsCopiesAndRefusesPacketsThatDoNotOpen) {
    LogCapture logs;
    Direction d;
    std::vector<std::string> out;
    Bytes first = d.Seal(1), third = d.Seal(3);
    EXPECT_EQ(CORVALINTH_REORDER_HANDED, d.Receive(first, out));
    EXPECT_EQ(CORVALINTH_REORDER_COPY, d.Receive(first, out)); /* accepted already */
    EXPECT_EQ(CORVALINTH_REORDER_HELD, d.Receive(third, out));
    EXPECT_EQ(CORVALINTH_REORDER_COPY, d.Receive(third, out)); /* held already */
    EXPECT_EQ(1u, Corvalinth_Reorder_Held(&d.reorder));
    Bytes broken = d.Seal(2);
    // One flipped bit at the end is enough to make the packet fail to open. The gap at 2 therefore
    // stays, and p3 is still missing from the output below.
    broken[broken.size() - 1] ^= 1;
    EXPECT_EQ(-1, d.Receive(broken, out));
    EXPECT_EQ((std::vector<std::string>{"p1"}), out);
}

TEST(Reorder, AGapThatStaysOpenIsPassedOverAfterTheHoldTime) {
    LogCapture logs;
    Direction d;
    std::vector<std::string> out;
    EXPECT_EQ(1, d.Receive(d.Seal(1), out, 1000));
    EXPECT_EQ(0, d.Receive(d.Seal(3), out, 1000)); /* 2 was never sent */
    EXPECT_EQ(0, d.Receive(d.Seal(4), out, 1500));
    // The hold time counts from 1000, when 3 was held, and not from 1500. One millisecond early
    // nothing moves; at the limit 3 goes on, and 4 follows directly because no gap lies between
    // them.
    d.Drain(out, 1000 + CORVALINTH_REORDER_HOLD_MS - 1);
    EXPECT_EQ((std::vector<std::string>{"p1"}), out);
    d.Drain(out, 1000 + CORVALINTH_REORDER_HOLD_MS);
    EXPECT_EQ((std::vector<std::string>{"p1", "p3", "p4"}), out);
    EXPECT_TRUE(logs.Has("Packets never arrived, passing over them: from(2), to(2)"));
    /* The late one was passed over and told: it is dropped like a copy, never handed on late. */
    EXPECT_EQ(CORVALINTH_REORDER_COPY, d.Receive(d.Seal(2), out, 3000));
    EXPECT_EQ((std::vector<std::string>{"p1", "p3", "p4"}), out);
}

TEST(Reorder, TheHoldIsBounded) {
    LogCapture logs;
    Direction d;
    std::vector<std::string> out;
    // Fills the hold exactly, with 1 missing. With a limit of 4, packets 2 to 5 would be held and
    // 6 refused; 1 would then release five payloads, the limit plus one, without the refused
    // packet.
    for (uint32_t n = 2; n < 2 + CORVALINTH_REORDER_MAX_PACKETS; n++) ASSERT_EQ(0, d.Receive(d.Seal(n), out));
    EXPECT_EQ(CORVALINTH_REORDER_FULL, d.Receive(d.Seal(2 + CORVALINTH_REORDER_MAX_PACKETS), out));
    EXPECT_TRUE(logs.Has("Too many packets ahead of their turn"));
    EXPECT_EQ(1, d.Receive(d.Seal(1), out));
    EXPECT_EQ((size_t)CORVALINTH_REORDER_MAX_PACKETS + 1, out.size());
}

/* The receiving ends keep one buffer for the whole session: a long packet, then short ones, a held
 * one and a refused one all pass through it, and each handed-on packet is exactly its own bytes,
 * already parsed. */
TEST(Reorder, OneBufferServesEveryPacketAndCarriesNothingOver) {
    LogCapture logs;
    Direction d;
    const std::string big(60000, 'A');
    std::vector<Bytes> sealed = {d.Seal(1, big), d.Seal(2, "p2"), d.Seal(3, "p3"), d.Seal(4, "p4")};

    xbyte_buffer_t inner;
    XByteBuffer_Init(&inner, 0, 0);
    // Unlike Direction::Receive, this keeps inner across calls, asks for the parsed package and
    // does not drain, so packet 4 stays held until the end of the test.
    auto open = [&](const Bytes &wire, corvalinth_pkg_t *pParsed) {
        corvalinth_pkg_t outer;
        EXPECT_TRUE(Corvalinth_Package_Parse(&outer, wire.data(), wire.size()));
        uint32_t nSid = 0;
        int n = Corvalinth_Reorder_Open(&d.reorder, &d.receiver, &outer, &inner, pParsed, &nSid, 0);
        Corvalinth_Package_Clear(&outer);
        return n;
    };
    auto payloadOf = [](corvalinth_pkg_t &pkg) {
        const corvalinth_pkg_data_t *p = (const corvalinth_pkg_data_t *)pkg.pPackage;
        return p != nullptr ? std::string((const char *)p->pPayload, p->nPayloadLength) : std::string("?");
    };
    // Searches up to nSize and not just nUsed, so bytes of the long packet left behind a short one
    // are found too.
    auto holdsLeftover = [&]() {
        return std::string((const char *)inner.pData, inner.nSize).find("AAAA") != std::string::npos;
    };

    corvalinth_pkg_t pkg;
    ASSERT_EQ(1, open(sealed[0], &pkg));
    EXPECT_EQ(1u, pkg.header.nPacketId);
    EXPECT_EQ(big, payloadOf(pkg));
    // The parsed package points into inner, so it is finished with before those bytes are wiped or
    // the buffer is used again.
    Corvalinth_Package_Clear(&pkg);
    OPENSSL_cleanse(inner.pData, inner.nUsed); /* as the client does after each dispatch */

    ASSERT_EQ(1, open(sealed[1], &pkg));
    EXPECT_EQ("p2", payloadOf(pkg));
    const corvalinth_pkg_data_t *pData = (const corvalinth_pkg_data_t *)pkg.pPackage;
    // The payload ends the packet and "p2" is two bytes long, so it has to start two bytes before
    // the end of inner.
    EXPECT_EQ(inner.pData + inner.nUsed - 2, pData->pPayload); /* parsed in place, not copied */
    // A zero byte must follow the packet, just outside nUsed.
    EXPECT_EQ(0, inner.pData[inner.nUsed]);
    EXPECT_FALSE(holdsLeftover());
    Corvalinth_Package_Clear(&pkg);

    /* Ahead of its turn: held, and the buffer is left empty. */
    EXPECT_EQ(0, open(sealed[3], &pkg));
    EXPECT_EQ(0u, inner.nUsed);
    EXPECT_EQ(nullptr, pkg.pPackage);
    /* A copy is dropped and leaves nothing either. */
    EXPECT_EQ(CORVALINTH_REORDER_COPY, open(sealed[1], &pkg));
    EXPECT_EQ(0u, inner.nUsed);
    EXPECT_EQ(nullptr, pkg.pPackage);

    ASSERT_EQ(1, open(sealed[2], &pkg));
    EXPECT_EQ("p3", payloadOf(pkg));
    Corvalinth_Package_Clear(&pkg);
    std::vector<std::string> out;
    // Handing on 3 made 4 due. It is opened into Drain's own buffer, not into inner.
    d.Drain(out, 0);
    EXPECT_EQ(std::vector<std::string>{"p4"}, out);
    XByteBuffer_Clear(&inner);
}
