/*
 * Sending behind a window of unacknowledged bytes.
 *
 * webrtcbin tells only how much waits before its SCTP encoder, not what the SCTP stack holds, so
 * the layer counts what the stack's own traffic shows (sctp_watch.cpp). What is handed on and not
 * yet acknowledged stays within RTC_SEND_WINDOW; the rest waits here, in order, and counts in the
 * channel's buffered amount as it would in webrtcbin's.
 */
#include "rtc_internal.h"

#include <algorithm>

namespace corvrtc {

namespace {

size_t Cost(size_t size) {
    return size + RTC_SEND_MESSAGE_COST;
}

bool Fits(const Peer &peer, size_t size) {
    return peer.unacked == 0 || peer.unacked + Cost(size) <= RTC_SEND_WINDOW;
}

GstWebRTCDataChannel *Ref(GstWebRTCDataChannel *gst) {
    return GST_WEBRTC_DATA_CHANNEL(g_object_ref(gst));
}

size_t WebrtcBuffered(GstWebRTCDataChannel *gst) {
    guint64 amount = 0;
    g_object_get(gst, "buffered-amount", &amount, nullptr);
    return (size_t)amount;
}

bool Hand(GstWebRTCDataChannel *gst, int id, const Pending &msg) {
    GError *err = nullptr;
    gboolean ok = msg.isText ? gst_webrtc_data_channel_send_string_full(gst, msg.text.c_str(), &err)
                             : gst_webrtc_data_channel_send_data_full(gst, msg.bytes.get(), &err);
    if (!ok) Log(RTC_LOG_ERROR, "Send on data channel %d failed: %s", id, err ? err->message : "unknown");
    if (err) g_error_free(err);
    return ok;
}

void Unhand(Peer &peer, size_t size) {
    std::lock_guard<std::mutex> lock(peer.m);
    peer.unacked -= std::min(peer.unacked, Cost(size));
}

} // namespace

int SendOrHold(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch, Pending msg) {
    std::lock_guard<std::mutex> send(peer->sendLock);
    GstWebRTCDataChannel *gst = nullptr;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (ch->Deleted() || !ch->gst || peer->Closing()) return RTC_ERR_FAILURE;
        gst = Ref(ch->gst);
    }
    /* Armed before the message goes, so a fall below the threshold right after is not missed. */
    size_t before = WebrtcBuffered(gst);
    bool direct;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (before + ch->pendingBytes + msg.size > ch->lowThreshold) ch->lowArmed = true;
        direct = ch->pending.empty() && Fits(*peer, msg.size);
        CountSentLocked(*peer);
        if (direct) {
            peer->unacked += Cost(msg.size);
        } else {
            ch->pendingBytes += msg.size;
            ch->pending.push_back(std::move(msg));
        }
    }
    int rc = RTC_ERR_SUCCESS;
    if (direct && !Hand(gst, ch->id, msg)) {
        Unhand(*peer, msg.size);
        std::lock_guard<std::mutex> lock(peer->m);
        UncountSentLocked(*peer); /* refused to the caller, who sends it some other way */
        rc = RTC_ERR_FAILURE;
    }
    g_object_unref(gst);
    return rc;
}

namespace {

/* Hands on held messages, in order, while the window takes them. */
void HandOn(const std::shared_ptr<Peer> &peer) {
    std::lock_guard<std::mutex> send(peer->sendLock);
    for (;;) {
        std::shared_ptr<Channel> ch;
        Pending msg;
        GstWebRTCDataChannel *gst = nullptr;
        bool drained;
        {
            std::lock_guard<std::mutex> lock(peer->m);
            if (peer->Closing() || peer->deleted) return;
            for (auto &c : peer->channels) {
                if (c->gstClosed) {
                    /* webrtcbin would refuse each one. */
                    c->pending.clear();
                    c->pendingBytes = 0;
                }
                if (!c->Deleted() && c->gst && !c->pending.empty()) {
                    ch = c;
                    break;
                }
            }
            if (!ch || !Fits(*peer, ch->pending.front().size)) return;
            msg = std::move(ch->pending.front());
            ch->pending.pop_front();
            ch->pendingBytes -= msg.size;
            peer->unacked += Cost(msg.size);
            drained = ch->pending.empty();
            gst = Ref(ch->gst);
        }
        if (!Hand(gst, ch->id, msg)) Unhand(*peer, msg.size);
        if (drained) {
            size_t buffered = WebrtcBuffered(gst);
            std::lock_guard<std::mutex> lock(peer->m);
            /* webrtcbin's own signal comes only when its amount falls across the threshold, which
             * it may not do once the window kept it below. */
            if (ch->lowArmed && ch->pending.empty() && buffered <= ch->lowThreshold) {
                ch->lowArmed = false;
                EnqueueLocked(*peer, Event{Event::BufferedLow, ch->id});
            }
        }
        g_object_unref(gst);
    }
}

} // namespace

void PumpSends(const std::shared_ptr<Peer> &peer) {
    HandOn(peer);
    CloseAcknowledged(peer);
}

size_t ChannelBuffered(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch) {
    GstWebRTCDataChannel *gst;
    size_t pending;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (ch->Deleted() || !ch->gst) return 0;
        gst = Ref(ch->gst);
        pending = ch->pendingBytes;
    }
    size_t amount = WebrtcBuffered(gst) + pending;
    g_object_unref(gst);
    return amount;
}

void ChannelLow(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch) {
    std::lock_guard<std::mutex> lock(peer->m);
    if (!ch->pending.empty()) return; /* the pump reports it once they are handed on */
    ch->lowArmed = false;
    EnqueueLocked(*peer, Event{Event::BufferedLow, ch->id});
}

void CloseWhenSent(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch) {
    {
        std::lock_guard<std::mutex> send(peer->sendLock);
        std::lock_guard<std::mutex> lock(peer->m);
        if (ch->Deleted() || !ch->gst || peer->Closing() || ch->CloseAsked()) return;
        ch->closeBy = std::chrono::steady_clock::now() + RTC_CLOSE_WAIT;
        peer->closeDeadline = std::min(peer->closeDeadline, ch->closeBy);
        peer->wake.notify_all(); /* the dispatcher keeps the time */
    }
    CloseAcknowledged(peer);
}

void CloseAcknowledged(const std::shared_ptr<Peer> &peer) {
    constexpr auto kNone = std::chrono::steady_clock::time_point::max();
    std::vector<GstWebRTCDataChannel *> closing;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        auto now = std::chrono::steady_clock::now();
        auto next = kNone;
        for (auto &c : peer->channels) {
            if (!c->CloseAsked()) continue;
            if (c->Deleted() || !c->gst) {
                c->closeBy = kNone;
                continue;
            }
            bool late = now >= c->closeBy;
            /* Once the time is up, what the SCTP stack has taken whole is its own to deliver before
             * the stream closes; what the encoder has not passed on yet is not, and messages still
             * held here wait for the acknowledgements that let them go, however long: webrtcbin
             * alone would not close before its own queue is empty either. */
            bool out = peer->unacked == 0 || (late && peer->unacked <= peer->inFlight);
            if (c->pending.empty() && out) {
                c->closeBy = kNone;
                closing.push_back(Ref(c->gst));
            } else if (!late) {
                next = std::min(next, c->closeBy);
            }
        }
        peer->closeDeadline = next; /* the dispatcher keeps the time of the next close to fall due */
    }
    for (GstWebRTCDataChannel *gst : closing) {
        gst_webrtc_data_channel_close(gst);
        g_object_unref(gst);
    }
}

} // namespace corvrtc
