/*
 * What the SCTP stack inside webrtcbin holds for the peer, read from its own packets: the DATA
 * chunks leaving the encoder (TSN, size, the last piece of a message) and the cumulative
 * acknowledgements in the peer's SACKs reaching the decoder. The peer's packets come from the
 * network: every length is checked against the packet before anything is read.
 */
#include "rtc_internal.h"

#include <algorithm>

namespace corvrtc {

namespace {

constexpr guint8 kChunkData = 0;
constexpr guint8 kChunkSack = 3;
constexpr guint8 kChunkNrSack = 16;
constexpr guint8 kChunkIData = 64;
constexpr gsize kCommonHeader = 12;

/* TSNs wrap: a is after b within half the space. */
bool TsnAfter(guint32 a, guint32 b) {
    return (gint32)(a - b) > 0;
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
        /* The last piece of a message (its E flag) carries the message's own cost. */
        guint32 counts = (guint32)(len - header) + ((c[1] & 0x01) ? (guint32)RTC_SEND_MESSAGE_COST : 0);
        peer.sentChunks.emplace_back(tsn, counts);
    });
}

bool NoteIncomingSctp(Peer &peer, const guint8 *data, gsize size) {
    bool freed = false;
    std::lock_guard<std::mutex> lock(peer.m);
    ForEachChunk(data, size, [&](guint8 type, const guint8 *c, guint16 len) {
        if ((type != kChunkSack && type != kChunkNrSack) || len < 8) return;
        guint32 cumulative = GST_READ_UINT32_BE(c + 4);
        while (!peer.sentChunks.empty() && !TsnAfter(peer.sentChunks.front().first, cumulative)) {
            /* Chunks of webrtcbin's own channel messages count here too; never below zero. */
            peer.unacked -= std::min<size_t>(peer.unacked, peer.sentChunks.front().second);
            peer.sentChunks.pop_front();
            freed = true;
        }
    });
    return freed &&
           std::any_of(peer.channels.begin(), peer.channels.end(), [](const std::shared_ptr<Channel> &c) {
               return !c->pending.empty() || c->closeWhenSent;
           });
}

} // namespace corvrtc
