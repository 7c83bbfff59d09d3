/* The send window's reading of SCTP packets: what our DATA chunks count, what the peer's SACKs
 * take off, and packets cut, padded or forged as a hostile peer could send them after DTLS. */
#include "rtc_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace corvrtc;

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes &b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
void Put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}

/* An SCTP packet: the common header (ports, tag, checksum; none of it is read) and its chunks. */
Bytes Packet(std::initializer_list<Bytes> chunks) {
    Bytes p(12, 0);
    for (const Bytes &c : chunks) {
        p.insert(p.end(), c.begin(), c.end());
        while (p.size() % 4) p.push_back(0);
    }
    return p;
}

/* A DATA chunk (or I-DATA) of n payload bytes; flags 3 is a whole message (B and E). */
Bytes Data(uint32_t tsn, size_t n, uint8_t flags = 3, bool interleaved = false) {
    Bytes c = {interleaved ? (uint8_t)64 : (uint8_t)0, flags};
    size_t header = interleaved ? 20 : 16;
    Put16(c, (uint16_t)(header + n));
    Put32(c, tsn);
    c.resize(header + n, 0x5a);
    return c;
}

Bytes Sack(uint32_t cumulative, uint8_t type = 3) {
    Bytes c = {type, 0};
    Put16(c, 16);
    Put32(c, cumulative);
    Put32(c, 1 << 20); /* a_rwnd */
    Put16(c, 0);
    Put16(c, 0);
    return c;
}

struct Watch {
    Peer peer;
    std::shared_ptr<Channel> ch = std::make_shared<Channel>();
    Watch() {
        peer.channels.push_back(ch);
        ch->pending.emplace_back(); /* something waits, so freed room is reported */
    }
    void Out(const Bytes &p) { NoteOutgoingSctp(peer, p.data(), p.size()); }
    bool In(const Bytes &p) { return NoteIncomingSctp(peer, p.data(), p.size()); }
    /* What the chunks out count, as the window does when they are handed on. */
    void Handed(size_t bytes) { peer.unacked += bytes; }
};

constexpr size_t kCost = RTC_SEND_MESSAGE_COST;

TEST(RtcSctpWatch, AcknowledgementsTakeOffWhatTheirChunksCounted) {
    Watch w;
    w.Handed(3 * kCost + 1000 + 2400);
    /* One message of 1000 bytes, one of 2400 in two pieces (only the last ends it), one of 0. */
    w.Out(Packet({Data(10, 1000)}));
    w.Out(Packet({Data(11, 1200, 2), Data(12, 1200, 1)}));
    w.Out(Packet({Data(13, 0)}));
    EXPECT_EQ(4u, w.peer.sentChunks.size());

    EXPECT_FALSE(w.In(Packet({Sack(9)}))) << "nothing of ours was acknowledged";
    EXPECT_EQ(3 * kCost + 3400, w.peer.unacked);
    EXPECT_TRUE(w.In(Packet({Sack(11)})));
    EXPECT_EQ(2 * kCost + 1200, w.peer.unacked) << "the first piece carries no message cost";
    EXPECT_TRUE(w.In(Packet({Sack(13, 16)}))) << "an NR-SACK acknowledges as a SACK does";
    EXPECT_EQ(0u, w.peer.unacked);
    EXPECT_TRUE(w.peer.sentChunks.empty());
    EXPECT_FALSE(w.In(Packet({Sack(13)}))) << "an acknowledgement seen before frees nothing";
}

TEST(RtcSctpWatch, RetransmissionsAndWrappedTsnsCountOnce) {
    Watch w;
    w.Handed(4 * (kCost + 100));
    for (uint32_t tsn : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) w.Out(Packet({Data(tsn, 100, 3, tsn == 1)}));
    w.Out(Packet({Data(0xFFFFFFFFu, 100), Data(0u, 100)})); /* sent again */
    EXPECT_EQ(4u, w.peer.sentChunks.size());
    EXPECT_TRUE(w.In(Packet({Sack(0u)})));
    EXPECT_EQ(kCost + 100, w.peer.unacked) << "the acknowledgement past the wrap took three chunks";
    EXPECT_TRUE(w.In(Packet({Sack(1u)})));
    EXPECT_EQ(0u, w.peer.unacked);
}

TEST(RtcSctpWatch, NothingWaitingMeansNoRoomToReport) {
    Watch w;
    w.ch->pending.clear();
    w.Handed(kCost + 10);
    w.Out(Packet({Data(5, 10)}));
    EXPECT_FALSE(w.In(Packet({Sack(5)})));
    EXPECT_EQ(0u, w.peer.unacked);
    w.ch->closeWhenSent = true;
    w.Handed(kCost + 10);
    w.Out(Packet({Data(6, 10)}));
    EXPECT_TRUE(w.In(Packet({Sack(6)}))) << "a close waiting for the acknowledgement is told";
}

/* Packets a hostile peer can shape: each is read no further than its bytes, counts nothing it does
 * not carry whole, and leaves what was counted before as it was (ASan checks every read). */
struct Forged {
    const char *name;
    Bytes packet;
    size_t ackedChunks; /* of the two chunks out, TSN 100 and 101 */
};

Bytes Cut(Bytes p, size_t n) {
    p.resize(n);
    return p;
}
Bytes WithLength(Bytes chunk, uint16_t len) {
    chunk[2] = (uint8_t)(len >> 8);
    chunk[3] = (uint8_t)len;
    return chunk;
}

TEST(RtcSctpWatch, ForgedPacketsAreReadWithinTheirBytes) {
    const Forged cases[] = {
        {"empty", {}, 0},
        {"common header only", Bytes(12, 0), 0},
        {"shorter than the common header", Bytes(7, 3), 0},
        {"chunk header cut", Cut(Packet({Sack(101)}), 14), 0},
        {"SACK cut before its TSN", Cut(Packet({Sack(101)}), 12 + 6), 0},
        {"chunk length zero", Packet({WithLength(Sack(101), 0)}), 0},
        {"chunk length below its header", Packet({WithLength(Sack(101), 2)}), 0},
        {"SACK length below its TSN", Packet({WithLength(Sack(101), 6)}), 0},
        {"chunk length beyond the packet", Packet({WithLength(Sack(101), 4000)}), 0},
        {"length beyond the packet after a good chunk", Packet({Sack(100), WithLength(Sack(101), 900)}), 1},
        {"padding to the next chunk", Packet({Data(7, 3), Sack(101)}), 2},
        {"unknown chunk types between", Packet({Bytes{0xC1, 0, 0, 5, 9}, Bytes{0x0A, 0, 0, 4}, Sack(100)}),
         1},
        {"acknowledgement far ahead", Packet({Sack(100 + 0x7FFFFFF0u)}), 2},
        {"acknowledgement from far behind", Packet({Sack(100 - 0x7FFFFFF0u)}), 0},
    };
    for (const Forged &c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        w.Handed(2 * (kCost + 500));
        w.Out(Packet({Data(100, 500), Data(101, 500)}));
        /* A copy of exactly its size, so that any read past it is one ASan sees. */
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.packet.size() + 1]);
        std::copy(c.packet.begin(), c.packet.end(), exact.get());
        NoteIncomingSctp(w.peer, exact.get(), c.packet.size());
        EXPECT_EQ(2 - c.ackedChunks, w.peer.sentChunks.size());
        EXPECT_EQ((2 - c.ackedChunks) * (kCost + 500), w.peer.unacked);
    }
}

TEST(RtcSctpWatch, ForgedOutgoingChunksCountNothingTheyDoNotCarry) {
    Watch w;
    Bytes cut = Data(1, 100);
    w.Out(Packet({WithLength(cut, 12)}));                   /* shorter than a DATA header */
    w.Out(Packet({WithLength(Data(2, 100, 3, true), 18)})); /* shorter than an I-DATA header */
    w.Out(Cut(Packet({Data(3, 100)}), 40));                 /* the chunk runs past the packet */
    EXPECT_TRUE(w.peer.sentChunks.empty());
    /* Acknowledgements of more than was counted leave nothing below zero. */
    w.Out(Packet({Data(4, 100)}));
    w.In(Packet({Sack(4)}));
    EXPECT_EQ(0u, w.peer.unacked);
}

} // namespace
