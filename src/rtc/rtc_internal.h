/*
 * Inside the data-channel layer: the records behind the ids and the few functions that the
 * interface file and the webrtcbin glue share.
 *
 * Locks. The registry lock guards the id maps and is never held with another. A peer's lock (m)
 * guards the peer, its channels and its event queue; nothing that waits for another thread is
 * called under it (it is released around callbacks and around every call into GStreamer but
 * reference counting). A peer's send lock is taken before m and held while messages go to
 * webrtcbin, so they leave in the order they were sent; under it the layer calls only webrtcbin's
 * send, close, ready-state and buffered-amount, which queue or read and wait for no other thread.
 *
 * Threads, what each takes and what it may wait on (every wait on a GStreamer thread is bounded):
 * - The caller (any thread of the user's): registry lock, m, send lock. rtcDelete and
 *   rtcDeletePeerConnection wait on idle until a callback of theirs running on the dispatcher
 *   returns (not when called from that callback); rtcCleanup joins the worker. Calls into
 *   webrtcbin directly, none of them waiting on GStreamer's threads.
 * - The dispatcher, one per peer: m, released around each callback; waits on wake for an event,
 *   the end, or closeDeadline, when it closes what waited in vain for acknowledgements. Runs every
 *   callback, so a callback may call anything here.
 * - The teardown worker, one for the process: runs the close of a peer (closes its channels and
 *   waits on idle a second at most for the peer to confirm), stops its pipeline (waiting for
 *   GStreamer's threads, which the peer's Closing state has released from every wait of ours),
 *   and, for a delete, joins the dispatcher (after its running callback returns). A peer that
 *   failed to start is torn down here too.
 * - GStreamer's receive thread, the one that feeds received SCTP packets to the stack
 *   (OnIncomingSctp): m; the receive hold, on room, RTC_RECEIVE_WAIT at most for a packet that
 *   carries data, after which the packet goes on (or, past RTC_RECEIVE_HOLD_MAX, is dropped); the
 *   send lock, to hand on what an acknowledgement let go (held by others only for the non-waiting
 *   calls above); a reset's wait for the decoder (WaitPassedOn) on room, RTC_CLOSE_WAIT without
 *   progress and RTC_RESET_WAIT in all. Each of these waits also ends once the peer is Closing.
 * - The SCTP decoder's tasks, one per stream of the peer's, which hand its messages to webrtcbin's
 *   channels (OnChannelData, OnPassedOn), and the thread that passes the encoder's packets on
 *   (OnOutgoingSctp): m only, never a wait.
 * - webrtcbin's own thread (promises, state notifications, candidates, new channels, a channel's
 *   open, close, error and low signals) and the bus's posting thread: m and the registry lock,
 *   never a wait; they ask webrtcbin for the next step of a negotiation, which it queues.
 *
 * Back-pressure, the chain a message of the peer's follows to our program:
 *
 *   peer's rtcSendMessage
 *     -> send window   (the peer's layer) unacknowledged bytes within RTC_SEND_WINDOW; the rest
 *                      waits in Channel::pending and counts in the buffered amount
 *     -> receive hold  our receive thread takes no packet with data while the dispatcher holds
 *                      RTC_RECEIVE_HOLD bytes (RTC_RECEIVE_WAIT a packet at most)
 *     -> dispatcher    hands one message at a time to the program's message callback
 *     -> link queue    the program's, bounded; its message callback waits while it is full
 *     -> event loop    the program's, which empties the link queue
 *
 * An event loop that falls behind fills its link queue; the message callback waits, the
 * dispatcher's queue passes the receive hold, the receive thread stops taking the peer's data, no
 * acknowledgement reaches the peer, its window fills, its layer holds the rest and its buffered
 * amount tells its program to stop reading. Nothing along it holds more than its bound.
 *
 * What the SCTP stack's own packets tell (sctp_watch.cpp), all under m: the encoder's thread
 * records each DATA chunk leaving (sentChunks, inFlight, lastTsn); the receive thread takes off
 * what a SACK acknowledges (unacked, inFlight, ackedMessages), notes when the peer was heard
 * (heardAt) and times the round trip (srttMs); the caller counts each message accepted
 * (sentMessages, CountSentLocked) and rtcGetAckState reads them.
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

/* The longest a packet carrying the peer's data waits for the receive hold to open. It goes on
 * after, unless the dispatcher holds RTC_RECEIVE_HOLD_MAX; then it is dropped and the peer sends it
 * again. What webrtcbin queued before the hold counted it can take the dispatcher past the hold
 * (the margin keeps a slow reader's packets from being dropped for that); beyond it, one packet
 * each RTC_RECEIVE_WAIT, only a reader that stopped for long reaches the bound. */
constexpr std::chrono::seconds RTC_RECEIVE_WAIT{2};
constexpr size_t RTC_RECEIVE_HOLD_MAX = 4 * RTC_RECEIVE_HOLD;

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

/* A reset of the peer's streams waits for the decoder to pass on what came before it while the
 * decoder makes progress (RTC_CLOSE_WAIT without any ends it), this long in all at most. The
 * decoder's queue holds about what passed the receive hold, which a decoder slowed down to a few
 * milliseconds a message passes on within a second or two. */
constexpr std::chrono::seconds RTC_RESET_WAIT{8};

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

/* A channel as its user sees it. It moves only forward: Connecting to Open when the open is
 * delivered, to Closed when the close is (an open not yet delivered then never is), and to Deleted
 * from any state once the user deletes it, after which nothing of it is delivered or sent. */
enum class ChannelState {
    Connecting, /* made, or announced by the peer; its open not delivered yet */
    Open,
    Closed,
    Deleted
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
    ChannelState state = ChannelState::Connecting; /* set by the dispatcher, Deleted by the user */
    /* Beside the state, what the other threads learn of the channel, in whatever state it is. */
    bool gstClosed = false; /* webrtcbin reported the close, whether or not it was delivered */
    bool lowArmed = false;  /* the buffered amount went above the threshold since the last report */
    /* Until this time a close asked (rtcClose) waits for the peer to acknowledge all that was sent,
     * after it only for what the encoder has not passed on yet; max while no close is asked. */
    std::chrono::steady_clock::time_point closeBy = std::chrono::steady_clock::time_point::max();
    std::deque<Pending> pending; /* in order, behind the send window */
    size_t pendingBytes = 0;
    size_t lowThreshold = 0;

    bool Deleted() const { return state == ChannelState::Deleted; }
    bool CloseAsked() const { return closeBy != std::chrono::steady_clock::time_point::max(); }
};

/* A peer's negotiation: at most one runs at a time, an offer of ours from its creation until the
 * peer's answer is applied, or the peer's offer until our answer is set. */
enum class Negotiation {
    Idle,
    LocalOffer,   /* our offer is being made or is out, waiting for the answer */
    RemoteAnswer, /* the peer's answer to our offer is being applied */
    RemoteOffer   /* the peer's offer is being applied and our answer made */
};

/* A peer's end, in order: the user (or the layer, after a failed start) closes it, the teardown
 * worker stops GStreamer for it and, once the user has deleted it, ends its dispatcher. */
enum class PeerState {
    Live,
    Closing,  /* GStreamer's own events are ignored from here on */
    TornDown, /* the teardown job has begun */
    Stopped   /* the dispatcher is told to end */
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
    /* The earliest closeBy of the channels whose close still waits in time: the dispatcher wakes
     * then to close them. */
    std::chrono::steady_clock::time_point closeDeadline = std::chrono::steady_clock::time_point::max();

    Negotiation negotiation = Negotiation::Idle;
    bool remoteSet = false;      /* a description of the peer's was accepted */
    bool localAnnounced = false; /* candidates wait until their description has been reported */
    std::vector<std::string> localMids;
    std::vector<std::string> remoteMids;
    std::vector<std::pair<guint, std::string>> earlyCandidates;
    int localMaxMessage = RTC_WHOLE_MESSAGE_SIZE;        /* announced in our descriptions */
    int remoteMaxMessage = RTC_DEFAULT_MAX_MESSAGE_SIZE; /* what the peer's description announced */
    int lastState = -1, lastIceState = -1, lastGathering = -1, lastSignaling = -1;

    PeerState state = PeerState::Live;
    bool deleted = false; /* by the user, in any state: no callback runs after rtcDeletePeerConnection */

    bool Closing() const { return state >= PeerState::Closing; }
    bool Stopped() const { return state == PeerState::Stopped; }
    /* Moves the state forward to s; never back. */
    void Advance(PeerState s) {
        if (state < s) state = s;
    }

    /* Dispatcher. */
    std::deque<Event> queue;
    size_t queuedBytes = 0;       /* received message bytes in queue */
    std::condition_variable room; /* queuedBytes fell to RTC_RECEIVE_HOLD, or the peer is going */
    std::condition_variable wake;
    std::condition_variable idle; /* a callback returned, or a channel closed in GStreamer */
    int running = -1;             /* id whose callback runs now, -1 between callbacks */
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
/* Whether a packet of the peer's carries DATA or I-DATA chunks. */
bool CarriesData(const guint8 *data, gsize size);
/* A message the decoder passed on for the peer's stream. */
void NotePassedOn(Peer &peer, guint16 stream);
/* Whether the decoder passed on every message of the stream that the reset follows. */
bool PassedOnLocked(const Peer &peer, const RxReset &reset);
/* Waits until the decoder passed on every message the resets follow (RTC_CLOSE_WAIT without progress,
 * RTC_RESET_WAIT in all at most), then forgets those streams, whose numbering starts again. */
void WaitPassedOn(Peer &peer, const std::vector<RxReset> &resets);

/* The bytes of a message event, as the receive hold counts them. */
size_t EventBytes(const Event &ev);

/* Raises the receive buffer of a datagram socket (platform call, rcvbuf.cpp). */
void RaiseReceiveBuffer(int fd);

} // namespace corvrtc

#endif /* CORV_RTC_INTERNAL_H */
