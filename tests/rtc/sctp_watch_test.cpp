/* The layer's reading of SCTP packets: what our DATA chunks count, what the peer's SACKs take off,
 * how far the peer's streams got and which of them it resets, and packets cut, padded or forged as
 * a hostile peer could send them after DTLS. */
#include "rtc_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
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
        /* Byte by byte: GCC 12's release build takes an insert into the 12-byte header for an
         * overflow (a false positive of -Warray-bounds). */
        for (uint8_t x : c) p.push_back(x);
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

/* A DATA chunk of the peer's (or I-DATA) on a stream, with its sequence number (message id). */
Bytes InData(uint32_t tsn, uint16_t stream, uint32_t seq, uint8_t flags = 3, bool interleaved = false) {
    Bytes c = {interleaved ? (uint8_t)64 : (uint8_t)0, flags};
    Put16(c, (uint16_t)(interleaved ? 24 : 20));
    Put32(c, tsn);
    Put16(c, stream);
    if (interleaved) {
        Put16(c, 0);
        Put32(c, seq);
    } else {
        Put16(c, (uint16_t)seq);
    }
    Put32(c, 51); /* binary */
    Put32(c, 0x5a5a5a5a);
    return c;
}

/* A RE-CONFIG chunk with one outgoing reset request naming the streams (none: every stream). */
Bytes Reset(std::initializer_list<uint16_t> streams) {
    Bytes c = {130, 0};
    Put16(c, (uint16_t)(4 + 16 + 2 * streams.size()));
    Put16(c, 13);
    Put16(c, (uint16_t)(16 + 2 * streams.size()));
    Put32(c, 7); /* request sequence number */
    Put32(c, 6); /* response sequence number */
    Put32(c, 0); /* the sender's last TSN */
    for (uint16_t s : streams) Put16(c, s);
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
    std::vector<RxReset> Resets(const Bytes &p) {
        std::vector<RxReset> r;
        NoteIncomingSctp(peer, p.data(), p.size(), &r);
        return r;
    }
    void PassOn(uint16_t stream, int n) {
        for (int i = 0; i < n; i++) NotePassedOn(peer, stream);
    }
    bool Passed(const std::vector<RxReset> &resets) {
        for (const RxReset &r : resets)
            if (!PassedOnLocked(peer, r)) return false;
        return true;
    }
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

/* A sender keeps each message until the peer holds it whole: a message counts as acknowledged once
 * its last piece is, and any SACK, moving or not, says the peer still hears us. */
TEST(RtcSctpWatch, AMessageIsAcknowledgedWithItsLastPieceAndEverySackIsHeard) {
    Watch w;
    for (int i = 0; i < 3; i++) CountSentLocked(w.peer);
    w.Out(Packet({Data(10, 1000)}));
    w.Out(Packet({Data(11, 1200, 2), Data(12, 1200, 1)}));
    w.Out(Packet({Data(13, 10)}));
    EXPECT_EQ(3u, w.peer.sentMessages - w.peer.ackedMessages);

    struct Step {
        uint32_t cumulative;
        uint64_t acked;
    };
    for (const Step &step : {Step{9, 0}, Step{10, 1}, Step{11, 1}, Step{12, 2}, Step{12, 2}, Step{13, 3}}) {
        SCOPED_TRACE(step.cumulative);
        w.peer.heardAt = std::chrono::steady_clock::time_point{};
        w.In(Packet({Sack(step.cumulative)}));
        EXPECT_EQ(step.acked, w.peer.ackedMessages);
        EXPECT_GT(w.peer.heardAt, std::chrono::steady_clock::time_point{});
    }
    EXPECT_GE(w.peer.srttMs, 1) << "a round trip was measured";

    /* A message refused on its way in was never outstanding; more acknowledgements than messages
     * (a forged SACK) count nothing. */
    CountSentLocked(w.peer);
    UncountSentLocked(w.peer);
    w.Out(Packet({Data(14, 10)}));
    w.In(Packet({Sack(14)}));
    EXPECT_EQ(w.peer.sentMessages, w.peer.ackedMessages);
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
    w.ch->closeBy = std::chrono::steady_clock::now() + RTC_CLOSE_WAIT;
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

/* webrtcbin's own channel messages are never handed on by the window, so they count nothing; what
 * was counted and has not left the encoder is what the window counts beyond the chunks out. */
TEST(RtcSctpWatch, ChannelControlMessagesCountNothingAndWhatIsOutIsKnown) {
    Watch w;
    Bytes control = Data(20, 12);
    control[12] = control[13] = control[14] = 0;
    control[15] = 50;
    w.Out(Packet({control}));
    w.Handed(2 * kCost + 1000);
    w.Out(Packet({Data(21, 400, 2)}));
    EXPECT_EQ(400u, w.peer.inFlight);
    EXPECT_EQ(2 * kCost + 600, w.peer.unacked - w.peer.inFlight) << "the rest has not left the encoder";
    w.Out(Packet({Data(22, 600, 1)}));
    EXPECT_EQ(kCost, w.peer.unacked - w.peer.inFlight);
    EXPECT_TRUE(w.In(Packet({Sack(21)})));
    EXPECT_EQ(2 * kCost + 600, w.peer.unacked) << "the control message took nothing off";
    EXPECT_EQ(kCost + 600, w.peer.inFlight);
}

/* A reset of the peer's streams waits, stream by stream, for as many messages as each stream's
 * sequence numbers reached before the packet that carries it. */
TEST(RtcSctpWatch, AResetWaitsForWhatEachStreamItNamesReceived) {
    Watch w;
    w.In(Packet({InData(1, 1, 0), InData(2, 3, 0), InData(3, 1, 1)}));
    w.In(Packet({InData(4, 1, 2, 2), InData(5, 1, 2, 1)})); /* one message in two pieces */
    w.In(Packet({InData(3, 1, 1)}));                        /* sent again */
    w.In(Packet({InData(6, 5, 0, 7)}));                     /* unordered */

    std::vector<RxReset> one = w.Resets(Packet({Reset({1, 9})}));
    ASSERT_EQ(1u, one.size()) << "a stream that never carried a message waits for nothing";
    EXPECT_EQ(1, one[0].stream);
    EXPECT_EQ(3u, one[0].next);
    w.PassOn(1, 2);
    EXPECT_FALSE(w.Passed(one));
    w.PassOn(1, 1);
    EXPECT_TRUE(w.Passed(one));

    std::vector<RxReset> all = w.Resets(Packet({Reset({})}));
    EXPECT_EQ(3u, all.size()) << "a request naming no stream resets every one";
    w.PassOn(1, 3);
    EXPECT_FALSE(w.Passed(all)) << "stream 3 has one message still in the decoder";
    w.PassOn(3, 1);
    EXPECT_TRUE(w.Passed(all)) << "the unordered stream has no sequence to wait for";

    /* Messages in the packet of the reset itself reach the decoder with it. */
    std::vector<RxReset> same = w.Resets(Packet({InData(7, 3, 1), InData(8, 3, 2), Reset({3})}));
    ASSERT_EQ(1u, same.size());
    EXPECT_EQ(1u, same[0].next);
}

TEST(RtcSctpWatch, SequenceNumbersWrapInTheirOwnWidth) {
    struct Case {
        const char *name;
        std::vector<uint32_t> seqs;
        bool interleaved;
        uint32_t next;
    };
    const Case cases[] = {
        {"DATA past 16 bits", {0xFFFE, 0xFFFF, 0, 1}, false, 2},
        {"DATA out of order", {5, 3, 4}, false, 6},
        {"I-DATA past 16 bits", {0xFFFF, 0x10000}, true, 0x10001},
        {"I-DATA past 32 bits", {0xFFFFFFFFu, 0}, true, 1},
        {"a number from far behind", {10, 0x800B}, false, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        uint32_t tsn = 1;
        for (uint32_t seq : c.seqs) w.In(Packet({InData(tsn++, 2, seq, 3, c.interleaved)}));
        std::vector<RxReset> r = w.Resets(Packet({Reset({2})}));
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.next, r[0].next);
        w.peer.rxStreams[2].passedOn = c.next - 1;
        EXPECT_FALSE(w.Passed(r));
        w.PassOn(2, 1);
        EXPECT_TRUE(w.Passed(r));
    }
}

/* Resets and streams a hostile peer can shape: read within their bytes, and no more streams
 * followed than the bound. */
TEST(RtcSctpWatch, ForgedResetsAreReadWithinTheirBytes) {
    Bytes reset = Reset({1});
    struct Case {
        const char *name;
        Bytes packet;
        size_t resets;
    };
    Bytes shortParam = Reset({});
    shortParam[6] = 0;
    shortParam[7] = 12; /* below the request's own fields */
    Bytes longParam = Reset({1});
    longParam[7] = 200; /* beyond the chunk */
    Bytes zeroParam = Reset({1});
    zeroParam[7] = 0;
    Bytes oddParam = Reset({1, 1});
    oddParam[7] = 19; /* half a stream number */
    const Case cases[] = {
        {"whole", Packet({reset}), 1},
        {"chunk cut inside the request", Cut(Packet({reset}), 12 + 10), 0},
        {"chunk length below its parameter", Packet({WithLength(reset, 8)}), 0},
        {"parameter below its fields", Packet({shortParam}), 0},
        {"parameter beyond the chunk", Packet({longParam}), 0},
        {"parameter length zero", Packet({zeroParam}), 0},
        {"an odd byte of stream numbers", Packet({oddParam}), 1},
        {"DATA cut before its sequence number", Packet({WithLength(Cut(InData(9, 1, 40), 14), 14), reset}),
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        w.In(Packet({InData(1, 1, 0)}));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.packet.size() + 1]);
        std::copy(c.packet.begin(), c.packet.end(), exact.get());
        std::vector<RxReset> r;
        NoteIncomingSctp(w.peer, exact.get(), c.packet.size(), &r);
        EXPECT_EQ(c.resets, r.size());
        for (const RxReset &x : r) EXPECT_EQ(1u, x.next);
    }
    Watch w;
    for (uint32_t s = 0; s < RTC_RX_STREAMS_MAX + 50; s++) w.In(Packet({InData(s, (uint16_t)s, 0)}));
    EXPECT_EQ(RTC_RX_STREAMS_MAX, w.peer.rxStreams.size());
}

/* Only a packet that carries the peer's data waits for the receive hold; one cut short carries
 * nothing it does not hold whole. */
TEST(RtcSctpWatch, OnlyPacketsWithDataWaitForTheReceiveHold) {
    struct Case {
        const char *name;
        Bytes packet;
        bool carries;
    };
    Bytes cut = Packet({InData(1, 4, 0)});
    cut.resize(cut.size() - 8);
    for (const Case &c :
         {Case{"DATA", Packet({InData(1, 4, 0)}), true},
          Case{"I-DATA", Packet({InData(1, 4, 0, 3, true)}), true},
          Case{"a SACK, then DATA", Packet({Sack(5), InData(1, 4, 0)}), true},
          Case{"a SACK alone", Packet({Sack(5)}), false}, Case{"an NR-SACK", Packet({Sack(5, 16)}), false},
          Case{"a reset", Packet({Reset({4})}), false}, Case{"a DATA chunk cut short", cut, false},
          Case{"the common header alone", Packet({}), false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.carries, CarriesData(c.packet.data(), c.packet.size()));
    }
}

/* The network thread waits for the decoder while it passes messages on, however slowly, up to a
 * bound, and no longer once it stalls or the peer goes. */
TEST(RtcSctpWatch, TheWaitForTheDecoderEndsWhenItCatchesUpStallsOrThePeerGoes) {
    using Clock = std::chrono::steady_clock;
    {
        Watch w;
        w.In(Packet({InData(1, 4, 0), InData(2, 4, 1), InData(3, 4, 2)}));
        std::vector<RxReset> r = w.Resets(Packet({Reset({4})}));
        /* Slower overall than the time a stalled decoder is given, never that slow between two. */
        std::thread decoder([&] {
            for (int i = 0; i < 3; i++) {
                std::this_thread::sleep_for(RTC_CLOSE_WAIT / 2);
                w.PassOn(4, 1);
            }
        });
        auto start = Clock::now();
        WaitPassedOn(w.peer, r);
        EXPECT_GE(Clock::now() - start, RTC_CLOSE_WAIT * 3 / 2 - std::chrono::milliseconds(100));
        decoder.join();
        EXPECT_EQ(0u, w.peer.rxStreams.count(4)) << "the reset stream's numbering starts again";
    }
    {
        Watch w;
        w.In(Packet({InData(1, 4, 0), InData(2, 4, 1)}));
        std::vector<RxReset> r = w.Resets(Packet({Reset({4})}));
        w.PassOn(4, 1);
        auto start = Clock::now();
        WaitPassedOn(w.peer, r);
        auto took = Clock::now() - start;
        EXPECT_GE(took, RTC_CLOSE_WAIT - std::chrono::milliseconds(50)) << "a stalled decoder";
        EXPECT_LT(took, RTC_CLOSE_WAIT * 2);
    }
    {
        /* A decoder that never catches up, however steadily it goes, holds the network thread
         * RTC_RESET_WAIT at most. */
        Watch w;
        for (uint32_t i = 0; i < 1000; i++) w.In(Packet({InData(i + 1, 4, i)}));
        std::vector<RxReset> r = w.Resets(Packet({Reset({4})}));
        std::atomic<bool> done{false};
        std::thread decoder([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(RTC_CLOSE_WAIT) / 4);
                w.PassOn(4, 1);
            }
        });
        auto start = Clock::now();
        WaitPassedOn(w.peer, r);
        auto took = Clock::now() - start;
        done = true;
        decoder.join();
        EXPECT_GE(took, RTC_RESET_WAIT - std::chrono::milliseconds(50));
        EXPECT_LT(took, RTC_RESET_WAIT + RTC_CLOSE_WAIT);
    }
    {
        Watch w;
        w.In(Packet({InData(1, 4, 0)}));
        std::vector<RxReset> r = w.Resets(Packet({Reset({4})}));
        std::thread going([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(w.peer.m);
            w.peer.Advance(PeerState::Closing);
            w.peer.room.notify_all();
        });
        auto start = Clock::now();
        WaitPassedOn(w.peer, r);
        EXPECT_LT(Clock::now() - start, RTC_CLOSE_WAIT / 2);
        going.join();
    }
}

} // namespace
