/*
 * The data-channel part of a WebRTC peer connection behind a flat C interface, with the names,
 * types and meanings the programs were designed against, so that the same calls serve on any
 * stack that gives them. Underneath it runs on GStreamer's webrtcbin.
 *
 * Ids: peer connections and data channels share one space of ids >= 0; every function that
 * returns int gives RTC_ERR_SUCCESS (or a value >= 0) on success and a negative RTC_ERR_* code on
 * failure.
 *
 * Threads: every callback runs on a thread of this layer, one per peer connection, in the order
 * of the events of that peer connection and its channels, never on a GStreamer thread and never
 * while the layer holds a lock; a callback may call any function here, including closing and
 * deleting its own channel or peer connection. The log callback alone may run on any thread.
 */
#ifndef RTC_RTC_H
#define RTC_RTC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_ERR_SUCCESS 0
#define RTC_ERR_INVALID -1   /* a bad argument or an unknown id */
#define RTC_ERR_FAILURE -2   /* the call cannot be done now */
#define RTC_ERR_NOT_AVAIL -3 /* the feature is not available */
#define RTC_ERR_TOO_SMALL -4 /* the buffer given is too small */

/* The largest message that always arrives whole, and what the descriptions announce in
 * a=max-message-size unless maxMessageSize says more. webrtcbin's SCTP side hands a longer message
 * over in pieces once this much of it has arrived, each piece but the last at least this long and
 * nothing marking the last one; where it cuts depends on how the sender split the message into
 * packets (seen whole up to 66304 bytes from webrtcbin, 65850 from libdatachannel, and cut at
 * 65632 between two processes). A caller that announces more joins the pieces itself. */
#define RTC_WHOLE_MESSAGE_SIZE 65536
/* The most maxMessageSize may announce. */
#define RTC_MAX_MESSAGE_SIZE 262144
/* What a peer whose description has no a=max-message-size is taken to accept. */
#define RTC_DEFAULT_MAX_MESSAGE_SIZE 65536

typedef enum {
    RTC_NEW = 0,
    RTC_CONNECTING = 1,
    RTC_CONNECTED = 2,
    RTC_DISCONNECTED = 3,
    RTC_FAILED = 4,
    RTC_CLOSED = 5
} rtcState;

typedef enum {
    RTC_ICE_NEW = 0,
    RTC_ICE_CHECKING = 1,
    RTC_ICE_CONNECTED = 2,
    RTC_ICE_COMPLETED = 3,
    RTC_ICE_FAILED = 4,
    RTC_ICE_DISCONNECTED = 5,
    RTC_ICE_CLOSED = 6
} rtcIceState;

typedef enum {
    RTC_GATHERING_NEW = 0,
    RTC_GATHERING_INPROGRESS = 1,
    RTC_GATHERING_COMPLETE = 2
} rtcGatheringState;

typedef enum {
    RTC_SIGNALING_STABLE = 0,
    RTC_SIGNALING_HAVE_LOCAL_OFFER = 1,
    RTC_SIGNALING_HAVE_REMOTE_OFFER = 2,
    RTC_SIGNALING_HAVE_LOCAL_PRANSWER = 3,
    RTC_SIGNALING_HAVE_REMOTE_PRANSWER = 4
} rtcSignalingState;

typedef enum {
    RTC_LOG_NONE = 0,
    RTC_LOG_FATAL = 1,
    RTC_LOG_ERROR = 2,
    RTC_LOG_WARNING = 3,
    RTC_LOG_INFO = 4,
    RTC_LOG_DEBUG = 5,
    RTC_LOG_VERBOSE = 6
} rtcLogLevel;

typedef enum {
    RTC_CERTIFICATE_DEFAULT = 0,
    RTC_CERTIFICATE_ECDSA = 1,
    RTC_CERTIFICATE_RSA = 2
} rtcCertificateType;

typedef enum { RTC_TRANSPORT_POLICY_ALL = 0, RTC_TRANSPORT_POLICY_RELAY = 1 } rtcTransportPolicy;

/* Every field at zero is the default: no ICE server, any transport, automatic negotiation,
 * automatic ports, default MTU and message size. iceServers holds URLs of the form
 * [stun:|turn:|turns:][user:pass@]host[:port][?transport=udp|tcp|tls] (user and password
 * percent-encoded; stun: when no scheme is given; port 3478, or 5349 for turns:). Only the first
 * STUN server is used: webrtcbin takes one. TURN servers need a user and a password. */
typedef struct {
    const char **iceServers;
    int iceServersCount;
    const char *proxyServer;               /* not available: must be null */
    const char *bindAddress;               /* not available: must be null */
    rtcCertificateType certificateType;    /* RSA is what webrtcbin makes; the default means it */
    rtcTransportPolicy iceTransportPolicy; /* RELAY keeps to TURN candidates */
    bool enableIceTcp;                     /* also gather and use ICE-TCP candidates */
    bool enableIceUdpMux;                  /* not available: must be false */
    bool disableAutoNegotiation;           /* not available: must be false */
    bool forceMediaTransport;              /* not available: must be false */
    uint16_t portRangeBegin;               /* not available: must be 0 */
    uint16_t portRangeEnd;                 /* not available: must be 0 */
    int mtu;                               /* not available: must be 0 */
    int maxMessageSize; /* announced; 0: RTC_WHOLE_MESSAGE_SIZE; at most RTC_MAX_MESSAGE_SIZE */
} rtcConfiguration;

typedef void (*rtcLogCallbackFunc)(rtcLogLevel level, const char *message);
/* type is "offer" or "answer". */
typedef void (*rtcDescriptionCallbackFunc)(int pc, const char *sdp, const char *type, void *ptr);
/* cand is "candidate:..." as in a JavaScript RTCIceCandidate; mid is never null. */
typedef void (*rtcCandidateCallbackFunc)(int pc, const char *cand, const char *mid, void *ptr);
typedef void (*rtcStateChangeCallbackFunc)(int pc, rtcState state, void *ptr);
typedef void (*rtcIceStateChangeCallbackFunc)(int pc, rtcIceState state, void *ptr);
typedef void (*rtcGatheringStateCallbackFunc)(int pc, rtcGatheringState state, void *ptr);
typedef void (*rtcSignalingStateCallbackFunc)(int pc, rtcSignalingState state, void *ptr);
typedef void (*rtcDataChannelCallbackFunc)(int pc, int dc, void *ptr);
typedef void (*rtcOpenCallbackFunc)(int id, void *ptr);
typedef void (*rtcClosedCallbackFunc)(int id, void *ptr);
typedef void (*rtcErrorCallbackFunc)(int id, const char *error, void *ptr);
/* size >= 0: a binary message of size bytes; size < 0: a text message, message holds
 * -(size + 1) bytes and a terminating zero. message is valid only during the call. */
typedef void (*rtcMessageCallbackFunc)(int id, const char *message, int size, void *ptr);
typedef void (*rtcBufferedAmountLowCallbackFunc)(int id, void *ptr);

/* Routes the layer's log, and GStreamer's and GLib's at the matching levels, to cb (null: to
 * standard error) for messages at level or more severe. RTC_LOG_NONE silences it. */
void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb);

/* The pointer given as the last argument of every callback of id. A data channel starts with the
 * user pointer of its peer connection. */
void rtcSetUserPointer(int id, void *ptr);

/* A new peer connection, already started. Returns its id or RTC_ERR_INVALID for a bad
 * configuration or ICE server URL, RTC_ERR_NOT_AVAIL for a setting this layer cannot honour,
 * RTC_ERR_FAILURE when GStreamer lacks webrtcbin. */
int rtcCreatePeerConnection(const rtcConfiguration *config);
/* Closes the connection and its channels: their closed callbacks and the state RTC_CLOSED follow.
 * The id stays valid until deleted. */
int rtcClosePeerConnection(int pc);
/* Closes if needed and frees the peer connection and all its channels, whose ids become invalid.
 * Returns once no callback of them runs any more (but the calling one) and none will run again;
 * the channels' close reaches the peer and GStreamer stops afterwards, on a thread of the layer
 * (rtcCleanup waits for that). */
int rtcDeletePeerConnection(int pc);

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);
int rtcSetIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb);
int rtcSetGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb);
int rtcSetSignalingStateChangeCallback(int pc, rtcSignalingStateCallbackFunc cb);
/* Called on the answering side for each channel the remote peer opens; the new channel's own
 * callbacks set inside it see every event of that channel. */
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb);

/* Applies the remote description. type "offer" makes the local "answer" by itself (reported
 * through the local description callback), "answer" completes an offer of ours; a null or empty
 * type means whichever fits the state. Returns RTC_ERR_INVALID for an SDP that does not parse or
 * an unknown type, RTC_ERR_FAILURE for an answer without a local offer or an offer while ours is
 * pending. */
int rtcSetRemoteDescription(int pc, const char *sdp, const char *type);
/* Adds a remote candidate ("candidate:..." or "a=candidate:...") of the media line mid (null or
 * unknown: the first). RTC_ERR_FAILURE before a remote description has been set. */
int rtcAddRemoteCandidate(int pc, const char *cand, const char *mid);

/* An ordered, reliable channel. On a peer connection that has not negotiated yet this starts the
 * negotiation: the local description callback reports the "offer", then the candidates trickle. */
int rtcCreateDataChannel(int pc, const char *label);
/* Closes a channel; its closed callback follows, on both sides. */
int rtcClose(int id);
/* Closes if needed and frees a channel; returns once none of its callbacks runs any more. */
int rtcDelete(int id);

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb);
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb);
/* The callback runs each time the buffered amount falls from above the threshold to it or below
 * (threshold 0 by default). */
int rtcSetBufferedAmountLowThreshold(int id, int amount);
int rtcSetBufferedAmountLowCallback(int id, rtcBufferedAmountLowCallbackFunc cb);

/* Sends one message: size >= 0 binary, size < 0 the zero-terminated text in data. Messages are
 * queued, never refused, under congestion (see rtcGetBufferedAmount). Returns RTC_ERR_SUCCESS,
 * RTC_ERR_INVALID for a message larger than the peer's a=max-message-size (65536 without one)
 * or than this side announced (webrtcbin keeps to the smaller of the two), or an unknown id,
 * RTC_ERR_NOT_AVAIL for an empty message (webrtcbin cannot send one), RTC_ERR_FAILURE when the channel is not
 * open. */
int rtcSendMessage(int id, const char *data, int size);
/* Bytes accepted by rtcSendMessage and not yet handed to the transport. */
int rtcGetBufferedAmount(int id);

/* Not in libdatachannel's interface: how far the peer's SCTP stack has acknowledged what was sent
 * on the channel's peer connection (all its channels together), so that a sender can keep each
 * message until the peer holds it and tell a path that stopped answering from a quiet one. */
typedef struct {
    int unacknowledged; /* messages accepted by rtcSendMessage that the peer has not acknowledged */
    int stalledMs;      /* while any is outstanding: since the peer's last SACK; 0 otherwise */
    int rttMs;          /* smoothed round trip of the peer's SACKs; 0 before the first */
} rtcAckState;
/* Fills state. RTC_ERR_INVALID for an unknown id or a null state. */
int rtcGetAckState(int id, rtcAckState *state);

/* Deletes every peer connection left and waits until all is torn down. Not from a callback. */
void rtcCleanup(void);

#ifdef __cplusplus
}
#endif

#endif /* RTC_RTC_H */
