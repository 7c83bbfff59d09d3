/*
 * Inside the data-channel layer: the records behind the ids and the few functions that the
 * interface file and the webrtcbin glue share.
 *
 * Locks: the registry lock guards the id maps; each peer's lock guards that peer, its channels'
 * fields and its event queue. Neither is ever held while GStreamer or a user callback runs, so a
 * GStreamer thread that calls into us while holding its own locks can never wait on one of ours
 * that waits on GStreamer. The one exception is a peer's send lock, held around webrtcbin's send,
 * close and buffered-amount calls, none of which waits for another thread.
 */
#ifndef CORV_RTC_INTERNAL_H
#define CORV_RTC_INTERNAL_H

#include "rtc/rtc.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvrtc {

/* Received bytes a peer's dispatcher may hold before the network is no longer read for it.
 * webrtcbin's SCTP side takes every message it receives at once, whatever the reader does, so
 * without this hold a reader that stops would make the layer hold everything the peer sends. */
constexpr size_t RTC_RECEIVE_HOLD = 1024 * 1024;

/* What the layer hands to webrtcbin and the peer has not acknowledged yet stays within
 * RTC_SEND_WINDOW, unless nothing is outstanding. webrtcbin's SCTP encoder, finding the SCTP send
 * buffer (1 MiB) full, waits for its next outgoing packet or 100 ms; once everything in that buffer
 * is in flight no packet comes, so every fill cost 100 ms (a transfer over loopback ran at
 * 13 MiB/s). The buffer counts its storage, about 2 KiB for a message however small, so each
 * message counts RTC_SEND_MESSAGE_COST beyond its bytes. Measured: no fill at 512 KiB in 16 KiB
 * messages or in 300-byte ones with the cost counted; 768 KiB, or 300-byte messages counted by
 * their bytes alone, filled it. */
constexpr size_t RTC_SEND_WINDOW = 512 * 1024;
constexpr size_t RTC_SEND_MESSAGE_COST = 2048;

/* webrtcbin closes a stream as soon as the last message has left its own queue, and the encoder
 * then drops that message if it has not yet reached the SCTP stack; so a close waits for the peer
 * to acknowledge everything, this long at most. */
constexpr std::chrono::seconds RTC_CLOSE_WAIT{2};

struct BytesUnref {
    void operator()(GBytes *b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

/* One thing to tell the user, queued by a GStreamer thread (or by the layer itself) and delivered
 * by the peer's dispatcher thread. */
struct Event {
    enum Kind {
        LocalDescription, /* text = sdp, text2 = type */
        LocalCandidate,   /* text = candidate, text2 = mid */
        StateChange,      /* value */
        IceStateChange,
        GatheringChange,
        SignalingChange,
        DataChannel, /* id = the peer, value = the new channel */
        Open,        /* id = the channel, as for the rest */
        Closed,
        Error,      /* text */
        Message,    /* bytes, or text for a text message */
        BufferedLow /* the buffered amount fell to the channel's threshold */
    };
    Event(Kind k, int i) : kind(k), id(i) {}
    Kind kind;
    int id;
    int value = 0;
    std::string text;
    std::string text2;
    BytesPtr bytes;
    bool isText = false;
};

struct Peer;

/* A message the layer holds while the send window is full. */
struct Pending {
    BytesPtr bytes; /* binary, or */
    std::string text;
    bool isText = false;
    size_t size = 0;
};

/* One of the peer's streams as the decoder sees it (Peer::rxStreams). */
struct RxStream {
    guint32 next = 0;       /* one past the highest message sequence number received */
    guint32 passedOn = 0;   /* messages the decoder handed on */
    bool wide = false;      /* I-DATA's 32-bit message ids, not DATA's 16-bit ones */
    bool unordered = false; /* its messages carry no sequence to count by */
};

/* The peer's streams followed at most; a reset of one beyond waits for nothing. */
constexpr size_t RTC_RX_STREAMS_MAX = 1024;

/* A reset of one of the peer's streams, and the sequence number its messages had reached. */
struct RxReset {
    guint16 stream;
    guint32 next;
};

/* One DATA chunk that left the encoder and the peer has not acknowledged. */
struct SentChunk {
    guint32 tsn;
    guint32 counts;   /* what it counts in the window */
    bool endsMessage; /* the last piece of a message of the user's */
    std::chrono::steady_clock::time_point at;
};

struct Channel {
    int id = -1;
    std::weak_ptr<Peer> peer;
    GstWebRTCDataChannel *gst = nullptr; /* our reference, dropped with the peer's pipeline */
    void *user = nullptr;
    rtcOpenCallbackFunc openCb = nullptr;
    rtcClosedCallbackFunc closedCb = nullptr;
    rtcErrorCallbackFunc errorCb = nullptr;
    rtcMessageCallbackFunc messageCb = nullptr;
    rtcBufferedAmountLowCallbackFunc lowCb = nullptr;
    bool gstClosed = false;      /* webrtcbin reported the close, whether or not it was delivered */
    std::deque<Pending> pending; /* in order, behind the send window */
    size_t pendingBytes = 0;
    size_t lowThreshold = 0;
    bool lowArmed = false;      /* the buffered amount went above the threshold since the last report */
    bool closeWhenSent = false; /* a close asked before all it sent was acknowledged */
    bool closeLate = false;     /* RTC_CLOSE_WAIT passed and the acknowledgements are still awaited */
    bool openDelivered = false;
    bool closedDelivered = false;
    bool deleted = false;
};

struct Peer {
    int id = -1;
    std::mutex m;

    void *user = nullptr;
    rtcDescriptionCallbackFunc descriptionCb = nullptr;
    rtcCandidateCallbackFunc candidateCb = nullptr;
    rtcStateChangeCallbackFunc stateCb = nullptr;
    rtcIceStateChangeCallbackFunc iceStateCb = nullptr;
    rtcGatheringStateCallbackFunc gatheringCb = nullptr;
    rtcSignalingStateCallbackFunc signalingCb = nullptr;
    rtcDataChannelCallbackFunc dataChannelCb = nullptr;

    /* Set at creation, released by the teardown job only. */
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    GObject *niceAgent = nullptr;

    std::vector<std::shared_ptr<Channel>> channels;

    /* Sending. sendLock is taken before m and held while a message goes to webrtcbin, so messages
     * leave in the order they were sent. The network thread takes it to hand on held messages once
     * acknowledgements arrive; its holders only make calls into webrtcbin that never block. */
    std::mutex sendLock;
    size_t unacked = 0; /* counted as the window counts: handed to webrtcbin, not acknowledged */
    std::deque<SentChunk> sentChunks;
    size_t inFlight = 0; /* what sentChunks count: unacked beyond it has not left the encoder yet */
    /* What rtcGetAckState reports: the user's messages accepted for sending and those the peer
     * acknowledged, when the peer was last heard acknowledging anything (or, while nothing was
     * outstanding, when something became so), and the smoothed round trip of its SACKs. */
    uint64_t sentMessages = 0;
    uint64_t ackedMessages = 0;
    std::chrono::steady_clock::time_point heardAt;
    int srttMs = 0;
    bool tsnSeen = false;
    guint32 lastTsn = 0;
    /* Receiving. webrtcbin's SCTP decoder queues the messages the SCTP stack delivers and drops
     * that queue when the peer resets the stream, so a reset waits until the queue has emptied:
     * the next sequence number each ordered stream's messages reached, and how many messages the
     * decoder passed on for it since the stream was last reset. */
    std::map<guint16, RxStream> rxStreams;
    /* A channel's close waits for the peer to acknowledge what it was sent, until then. */
    std::chrono::steady_clock::time_point closeDeadline = std::chrono::steady_clock::time_point::max();

    /* Negotiation. At most one runs at a time: an offer of ours from creation until the answer is
     * applied, or a remote offer until our answer is set. */
    bool negotiating = false;
    bool offerPending = false; /* our offer is out, waiting for the answer */
    bool remoteSet = false;
    bool localAnnounced = false; /* candidates wait until their description has been reported */
    std::vector<std::string> localMids;
    std::vector<std::string> remoteMids;
    std::vector<std::pair<guint, std::string>> earlyCandidates;
    int localMaxMessage = RTC_WHOLE_MESSAGE_SIZE;        /* announced in our descriptions */
    int remoteMaxMessage = RTC_DEFAULT_MAX_MESSAGE_SIZE; /* what the peer's description announced */
    int lastState = -1, lastIceState = -1, lastGathering = -1, lastSignaling = -1;

    bool closing = false; /* GStreamer's own events are ignored from here on */
    bool torndown = false;
    bool deleted = false;

    /* Dispatcher. */
    std::deque<Event> queue;
    size_t queuedBytes = 0;       /* received message bytes in queue */
    std::condition_variable room; /* queuedBytes fell to RTC_RECEIVE_HOLD, or the peer is going */
    std::condition_variable wake;
    std::condition_variable idle; /* a callback returned, or a channel closed in GStreamer */
    bool stop = false;
    int running = -1; /* id whose callback runs now, -1 between callbacks */
    std::thread dispatcher;
    std::thread::id dispatcherId;
};

/* True on the threads the layer owns (dispatchers and the teardown worker), where waiting for a
 * teardown would wait for ourselves. */
bool OnLayerThread();

/* Queues an event for the peer's dispatcher; dropped once the peer is deleted, and, unless
 * internal, once it is closing. */
void Enqueue(const std::shared_ptr<Peer> &peer, Event ev, bool internal = false);
/* The same with peer.m held by the caller, for events that must stay in order with a change of
 * the peer's state. */
void EnqueueLocked(Peer &peer, Event ev, bool internal = false);

/* Ids for new channels, registered in the id map (on any thread). */
int RegisterChannel(const std::shared_ptr<Channel> &ch);
void UnregisterChannel(int id);

/* Logging to the user's logger (log.cpp). */
bool LogEnabled(rtcLogLevel level);
void Log(rtcLogLevel level, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/* GStreamer start-up, once per process; false when webrtcbin is missing. */
bool GstReady();

/* The webrtcbin side (peer.cpp). Each is called without any lock of ours held. */
int PeerStart(const std::shared_ptr<Peer> &peer, const rtcConfiguration *config);
GstWebRTCDataChannel *PeerCreateChannel(const std::shared_ptr<Peer> &peer, const char *label);
void PeerConnectChannel(const std::shared_ptr<Channel> &ch);
void PeerStartOffer(const std::shared_ptr<Peer> &peer);
void PeerApplyRemote(const std::shared_ptr<Peer> &peer, GstSDPMessage *sdp, bool isOffer);
void PeerAddCandidate(const std::shared_ptr<Peer> &peer, guint mline, const std::string &cand);
void PeerRaiseReceiveBuffers(const std::shared_ptr<Peer> &peer);

/* Closes the open channels of the peer and waits (a second at most) for the remote side to
 * confirm, so that it sees the channels close rather than time out. From a layer thread only. */
void PeerCloseChannels(const std::shared_ptr<Peer> &peer);
/* Stops the pipeline and drops every GStreamer object of the peer; from a layer thread only. */
void PeerTeardown(const std::shared_ptr<Peer> &peer);

/* The m-line ids of an SDP in order ("0" for a line without one). */
std::vector<std::string> SdpMids(const GstSDPMessage *sdp);
/* The a=max-message-size of the SDP's application line: RTC_DEFAULT_MAX_MESSAGE_SIZE without one,
 * G_MAXINT for 0 (no limit). Only for a description whose numbers were checked (SdpNumbersValid). */
int SdpMaxMessageSize(const GstSDPMessage *sdp);
/* Adds a=max-message-size to the SDP's application line where it has none (webrtcbin writes none). */
void SdpAddMaxMessage(GstSDPMessage *sdp, int maxMessage);

/* Sending behind the window (send.cpp). SendOrHold hands the message to webrtcbin when the window
 * has room and nothing of the channel waits, else holds it; PumpSends hands on what the window now
 * takes. ChannelBuffered is the user's buffered amount: webrtcbin's and what the layer holds. */
int SendOrHold(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch, Pending msg);
void PumpSends(const std::shared_ptr<Peer> &peer);
size_t ChannelBuffered(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch);
/* webrtcbin's own low signal: reported unless the layer still holds messages of the channel. */
void ChannelLow(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch);
/* Closes the channel once everything it was sent is handed on and acknowledged by the peer, or,
 * once RTC_CLOSE_WAIT has passed, handed on and out of the encoder; CloseAcknowledged closes those
 * whose time has come. */
void CloseWhenSent(const std::shared_ptr<Peer> &peer, const std::shared_ptr<Channel> &ch);
void CloseAcknowledged(const std::shared_ptr<Peer> &peer);
/* Counts a message of the user's as sent (CountSent) or as never handed on after all (Uncount);
 * peer.m held. */
void CountSentLocked(Peer &peer);
void UncountSentLocked(Peer &peer);
/* SCTP packets passing webrtcbin's encoder (ours) and decoder (the peer's), read for the DATA
 * chunks we send and the peer's acknowledgements (sctp_watch.cpp). NoteIncoming is true when an
 * acknowledgement freed room that a held message or a waiting close can use. */
void NoteOutgoingSctp(Peer &peer, const guint8 *data, gsize size);
bool NoteIncomingSctp(Peer &peer, const guint8 *data, gsize size, std::vector<RxReset> *resets = nullptr);
/* A message the decoder passed on for the peer's stream. */
void NotePassedOn(Peer &peer, guint16 stream);
/* Whether the decoder passed on every message of the stream that the reset follows. */
bool PassedOnLocked(const Peer &peer, const RxReset &reset);
/* Waits (RTC_CLOSE_WAIT at most) until the decoder passed on every message the resets follow, then
 * forgets those streams, whose numbering starts again. */
void WaitPassedOn(Peer &peer, const std::vector<RxReset> &resets);

/* The bytes of a message event, as the receive hold counts them. */
size_t EventBytes(const Event &ev);

/* Raises the receive buffer of a datagram socket (platform call, rcvbuf.cpp). */
void RaiseReceiveBuffer(int fd);

} // namespace corvrtc

#endif /* CORV_RTC_INTERNAL_H */
