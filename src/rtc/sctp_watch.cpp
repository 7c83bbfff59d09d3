/*
 * What the SCTP stack inside webrtcbin holds for the peer, read from its own packets: the DATA
 * chunks leaving the encoder (TSN, size, the last piece of a message) and the cumulative
 * acknowledgements in the peer's SACKs reaching the decoder; and, of the peer's own DATA chunks
 * and stream resets reaching the decoder, how far each stream's messages got. The peer's packets
 * come from the network: every length is checked against the packet before anything is read.
 */
#include "rtc_internal.h"

#include <algorithm>

namespace corvrtc {

namespace {

constexpr guint8 kChunkData = 0;
constexpr guint8 kChunkSack = 3;
constexpr guint8 kChunkNrSack = 16;
constexpr guint8 kChunkIData = 64;
constexpr guint8 kChunkReconfig = 130;
constexpr guint8 kFlagUnordered = 0x04;
constexpr guint8 kFlagBegin = 0x02;
constexpr guint8 kFlagEnd = 0x01;
constexpr guint32 kPpidControl = 50; /* webrtcbin's channel-opening messages */
constexpr guint16 kParamOutgoingReset = 13;
constexpr gsize kCommonHeader = 12;

/* TSNs wrap: a is after b within half the space. */
bool TsnAfter(guint32 a, guint32 b) {
    return (gint32)(a - b) > 0;
}

/* Message sequence numbers wrap the same way, in 16 bits for DATA and 32 for I-DATA. */
bool SeqAfter(guint32 a, guint32 b, bool wide) {
    return wide ? (gint32)(a - b) > 0 : (gint16)(guint16)(a - b) > 0;
}

RxStream *FollowLocked(Peer &peer, guint16 stream, bool wide) {
    auto it = peer.rxStreams.find(stream);
    if (it != peer.rxStreams.end()) return &it->second;
    if (peer.rxStreams.size() >= RTC_RX_STREAMS_MAX) return nullptr;
    RxStream &s = peer.rxStreams[stream];
    s.wide = wide;
    return &s;
}

/* A DATA or I-DATA chunk of the peer's: stream, then sequence number (DATA) or message id. */
void NoteIncomingData(Peer &peer, guint8 type, const guint8 *c, guint16 len) {
    bool wide = type == kChunkIData;
    if (len < (wide ? 20 : 16)) return;
    RxStream *s = FollowLocked(peer, GST_READ_UINT16_BE(c + 8), wide);
    if (!s) return;
    if (c[1] & kFlagUnordered) {
        s->unordered = true;
        return;
    }
    guint32 seq = wide ? GST_READ_UINT32_BE(c + 12) : GST_READ_UINT16_BE(c + 10);
    guint32 next = wide ? seq + 1 : (guint16)(seq + 1);
    if (SeqAfter(next, s->next, s->wide)) s->next = next;
}

/* The peer's requests to reset its outgoing streams (our incoming ones): each stream named, or
 * every stream for a request that names none. */
void NoteIncomingReset(Peer &peer, const guint8 *c, guint16 len, std::vector<RxReset> &resets) {
    gsize off = 4;
    while (off + 4 <= len) {
        guint16 type = GST_READ_UINT16_BE(c + off), plen = GST_READ_UINT16_BE(c + off + 2);
        if (plen < 4 || plen > len - off) return;
        if (type == kParamOutgoingReset && plen >= 16) {
            gsize n = (plen - 16) / 2;
            if (n == 0)
                for (const auto &s : peer.rxStreams) resets.push_back(RxReset{s.first, s.second.next});
            for (gsize i = 0; i < n; i++) {
                auto it = peer.rxStreams.find(GST_READ_UINT16_BE(c + off + 16 + 2 * i));
                if (it != peer.rxStreams.end()) resets.push_back(RxReset{it->first, it->second.next});
            }
        }
        off += ((gsize)plen + 3) & ~(gsize)3;
    }
}

template <typename F> void ForEachChunk(const guint8 *p, gsize n, F f) {
    gsize off = kCommonHeader;
    while (off + 4 <= n) {
        guint16 len = GST_READ_UINT16_BE(p + off + 2);
        if (len < 4 || len > n - off) return;
        f(p[off], p + off, len);
        off += ((gsize)len + 3) & ~(gsize)3;
    }
}

} // namespace

void NoteOutgoingSctp(Peer &peer, const guint8 *data, gsize size) {
    std::lock_guard<std::mutex> lock(peer.m);
    ForEachChunk(data, size, [&](guint8 type, const guint8 *c, guint16 len) {
        gsize header = type == kChunkData ? 16 : type == kChunkIData ? 20 : 0;
        if (!header || len < header) return;
        guint32 tsn = GST_READ_UINT32_BE(c + 4);
        /* A TSN seen before is a retransmission, already counted. */
        if (peer.tsnSeen && !TsnAfter(tsn, peer.lastTsn)) return;
        peer.tsnSeen = true;
        peer.lastTsn = tsn;
        /* The last piece of a message (its E flag) carries the message's own cost. webrtcbin's
         * own channel messages count nothing: the window never counted them. Every DATA chunk
         * names its message's protocol, an I-DATA chunk only in the message's first piece. */
        bool named = type == kChunkData || (c[1] & kFlagBegin);
        bool control = named && GST_READ_UINT32_BE(c + header - 4) == kPpidControl;
        guint32 counts =
            control ? 0 : (guint32)(len - header) + ((c[1] & kFlagEnd) ? (guint32)RTC_SEND_MESSAGE_COST : 0);
        bool ends = !control && (c[1] & kFlagEnd);
        peer.sentChunks.push_back(SentChunk{tsn, counts, ends, std::chrono::steady_clock::now()});
        peer.inFlight += counts;
    });
}

bool NoteIncomingSctp(Peer &peer, const guint8 *data, gsize size, std::vector<RxReset> *resets) {
    bool freed = false;
    std::lock_guard<std::mutex> lock(peer.m);
    /* A reset waits for the messages that came before this packet: those the packet itself
     * carries reach the decoder with it, and no wait here can pass them on first. */
    if (resets)
        ForEachChunk(data, size, [&](guint8 type, const guint8 *c, guint16 len) {
            if (type == kChunkReconfig) NoteIncomingReset(peer, c, len, *resets);
        });
    ForEachChunk(data, size, [&](guint8 type, const guint8 *c, guint16 len) {
        if (type == kChunkData || type == kChunkIData) NoteIncomingData(peer, type, c, len);
        if ((type != kChunkSack && type != kChunkNrSack) || len < 8) return;
        guint32 cumulative = GST_READ_UINT32_BE(c + 4);
        auto now = std::chrono::steady_clock::now();
        /* Any SACK says the peer hears us, whether or not it moves the cumulative point (a full
         * receiver still answers the stack's probes). */
        peer.heardAt = now;
        std::chrono::steady_clock::time_point newest{};
        while (!peer.sentChunks.empty() && !TsnAfter(peer.sentChunks.front().tsn, cumulative)) {
            const SentChunk &chunk = peer.sentChunks.front();
            peer.unacked -= std::min<size_t>(peer.unacked, chunk.counts);
            peer.inFlight -= std::min<size_t>(peer.inFlight, chunk.counts);
            if (chunk.endsMessage && peer.ackedMessages < peer.sentMessages) peer.ackedMessages++;
            newest = chunk.at;
            peer.sentChunks.pop_front();
            freed = true;
        }
        if (newest != std::chrono::steady_clock::time_point{}) {
            int sample = (int)std::chrono::duration_cast<std::chrono::milliseconds>(now - newest).count();
            peer.srttMs = std::max(1, peer.srttMs == 0 ? sample : (7 * peer.srttMs + sample) / 8);
        }
    });
    return freed &&
           std::any_of(peer.channels.begin(), peer.channels.end(), [](const std::shared_ptr<Channel> &c) {
               return !c->pending.empty() || c->CloseAsked();
           });
}

void CountSentLocked(Peer &peer) {
    /* Nothing was outstanding: the wait for an acknowledgement starts now, not at the last one. */
    if (peer.sentMessages == peer.ackedMessages) peer.heardAt = std::chrono::steady_clock::now();
    peer.sentMessages++;
}

void UncountSentLocked(Peer &peer) {
    if (peer.sentMessages > peer.ackedMessages) peer.sentMessages--;
}

bool CarriesData(const guint8 *data, gsize size) {
    bool carries = false;
    ForEachChunk(data, size, [&](guint8 type, const guint8 *, guint16) {
        carries |= type == kChunkData || type == kChunkIData;
    });
    return carries;
}

void NotePassedOn(Peer &peer, guint16 stream) {
    std::lock_guard<std::mutex> lock(peer.m);
    if (RxStream *s = FollowLocked(peer, stream, false)) s->passedOn++;
    peer.room.notify_all();
}

bool PassedOnLocked(const Peer &peer, const RxReset &reset) {
    auto it = peer.rxStreams.find(reset.stream);
    if (it == peer.rxStreams.end() || it->second.unordered) return true;
    return !SeqAfter(reset.next, it->second.passedOn, it->second.wide);
}

void WaitPassedOn(Peer &peer, const std::vector<RxReset> &resets) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(peer.m);
    auto passed = [&] {
        guint32 sum = 0;
        for (const RxReset &r : resets) {
            auto it = peer.rxStreams.find(r.stream);
            if (it != peer.rxStreams.end()) sum += it->second.passedOn;
        }
        return sum;
    };
    /* However slow the decoder, the wait lasts while it makes progress, up to RTC_RESET_WAIT. */
    const Clock::time_point end = Clock::now() + RTC_RESET_WAIT;
    for (guint32 before = passed();;) {
        bool done = peer.room.wait_until(lock, std::min(end, Clock::now() + RTC_CLOSE_WAIT), [&] {
            return peer.Closing() || peer.deleted ||
                   std::all_of(resets.begin(), resets.end(),
                               [&](const RxReset &r) { return PassedOnLocked(peer, r); });
        });
        guint32 now = passed();
        if (done || now == before || Clock::now() >= end) break;
        before = now;
    }
    for (const RxReset &r : resets) peer.rxStreams.erase(r.stream);
}

} // namespace corvrtc
