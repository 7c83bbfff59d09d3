/*
 * The WebRTC peer link: one peer connection with one data channel through the flat data-channel
 * interface (offering side for the client, answering side for the agent), the signalling messages
 * it produces, and the event queue that hands everything the library reports on its own threads to
 * the event thread.
 *
 * Threads: the library's callbacks (Corvalinth_WebRTC_On*, Corvalinth_WebRTC_LogCallback) run on
 * the library's threads; they log, build signalling text and queue events, and never touch the link's
 * state except the two ids on the answering side, which are read and written atomically. Every
 * other function runs on the event thread. An event reaches the event thread as an entry in the
 * queue plus one byte on the notification socket pair, whose read end the event loop watches;
 * Corvalinth_WebRTC_ProcessQueue then acts on the queue in arrival order.
 *
 * Bounds: the queue holds at most CORVALINTH_WEBRTC_QUEUE_MAX bytes of received messages; while it
 * is full the message callback waits, so the library stops reading the channel and the peer's
 * sending side sees its buffered amount grow. Sending is bounded the same way from this side:
 * Corvalinth_WebRTC_CanSend turns false above CORVALINTH_WEBRTC_SEND_HIGH buffered bytes, and the
 * buffered-amount-low callback wakes the event thread once the library has sent all but
 * CORVALINTH_WEBRTC_SEND_LOW of them.
 */
#ifndef CORVALINTH_WEBRTC_H
#define CORVALINTH_WEBRTC_H

#include <rtc/rtc.h>

#include "data/json.h"
#include "net/sock.h"
#include "sys/sync.h"
#include "xstd.h"

#define CORVALINTH_ICE_SERVER_SIZE 256
#define CORVALINTH_ICE_SERVERS_MAX 8
#define CORVALINTH_WEBRTC_BUILTIN_ICE 2
#define CORVALINTH_ICE_CANDIDATE_SIZE 1024
#define CORVALINTH_ICE_MID_SIZE 16
/* Remote candidates kept while no peer connection exists. A peer sends a handful; the bound keeps
 * a misbehaving one from growing the list without end. */
#define CORVALINTH_PENDING_ICE_MAX 64
#define CORVALINTH_WEBRTC_LABEL "corvalinth"
/* The largest message either side sends or takes, announced in a=max-message-size: room for a
 * sealed 64 KiB file chunk. The layer hands a message above RTC_WHOLE_MESSAGE_SIZE over in pieces;
 * the link joins them again from the length the packet's own header gives. */
#define CORVALINTH_WEBRTC_MAX_MESSAGE RTC_MAX_MESSAGE_SIZE
/* Received bytes the event queue holds before the library is made to wait. */
#define CORVALINTH_WEBRTC_QUEUE_MAX (4 * 1024 * 1024)
/* Buffered bytes above which the application stops feeding the channel, and the level whose
 * crossing downwards wakes it again. */
#define CORVALINTH_WEBRTC_SEND_HIGH (1024 * 1024)
#define CORVALINTH_WEBRTC_SEND_LOW (256 * 1024)
/* What a keep-alive cadence leaves for a channel's silence before it is taken for lost: the agent
 * pings at its own interval over the open channel and the client answers each ping there, so two
 * intervals without a message, and this margin, mean the path is gone. A channel that carries no
 * keep-alive has no such limit: a quiet session stays on it. */
#define CORVALINTH_WEBRTC_IDLE_MARGIN_MS 2000
/* A channel holding packets the peer has not acknowledged, and hearing nothing from it for this
 * long (or for this many of its measured round trips, where that is longer), has lost its path:
 * SCTP's own retransmissions would wait for it far longer. */
#define CORVALINTH_WEBRTC_STALL_MS 1500
#define CORVALINTH_WEBRTC_STALL_RTTS 4
/* How long after the channel opened here the peer's packets may still come by the relay: the
 * peer sees the channel open a little later, and the relay is the slower path. */
#define CORVALINTH_WEBRTC_SETTLE_MS 1000
/* The text that asks the peer to close the channel, and how long it has to. */
#define CORVALINTH_WEBRTC_CLOSE_TEXT "corvalinth-close"
#define CORVALINTH_WEBRTC_CLOSE_WAIT_MS 3000

typedef char corvalinth_ice_server_t[CORVALINTH_ICE_SERVER_SIZE];

/* The built-in STUN servers, used whenever the link holds no ICE server. */
extern const char *g_pIceServers[CORVALINTH_WEBRTC_BUILTIN_ICE];
/* The library's logger has been set (once per process, before its first peer
 * connection; event thread only). */
extern xbool_t g_bRtcInitialized;

typedef enum {
    CORVALINTH_WEBRTC_OPEN = 0,
    CORVALINTH_WEBRTC_CLOSED = 1,
    CORVALINTH_WEBRTC_DATA = 2,
    CORVALINTH_WEBRTC_SIGNAL = 3,
    CORVALINTH_WEBRTC_WRITABLE = 4,   /* the buffered amount fell to CORVALINTH_WEBRTC_SEND_LOW */
    CORVALINTH_WEBRTC_CLOSE_ASKED = 5 /* the peer asked for the channel to be closed */
} corvalinth_webrtc_event_type_t;

typedef struct CorvalinthWebRTCEvent {
    struct CorvalinthWebRTCEvent *pNext; /* next event in arrival order */
    corvalinth_webrtc_event_type_t eType;
    int32_t nSourceID; /* data channel that caused it; -1 for signalling text */
    uint8_t *pData;    /* owned copy of the message or the signalling text; null for open and closed */
    size_t nLength;
} corvalinth_webrtc_event_t;

typedef struct CorvalinthPendingIce {
    struct CorvalinthPendingIce *pNext;
    char sCandidate[CORVALINTH_ICE_CANDIDATE_SIZE];
    char sMid[CORVALINTH_ICE_MID_SIZE];
} corvalinth_pending_ice_t;

/* Receives one outgoing signalling message: compact JSON text, not terminated. */
typedef void (*corvalinth_webrtc_signal_cb)(const char *pJson, size_t nLength, void *pCtx);
/* Receives one message that arrived on the data channel. */
typedef void (*corvalinth_webrtc_data_cb)(const uint8_t *pData, size_t nLength, void *pCtx);
/* Non-zero once the program is to end (a signal arrived): processing stops between events. */
typedef int (*corvalinth_webrtc_stop_cb)(void);

typedef struct CorvalinthWebRTC {
    int32_t nPeerConnectionID; /* -1 when none; atomic access only */
    int32_t nDataChannelID;    /* -1 when none; atomic access only */
    xbool_t bConnected;        /* the channel is open; event thread only */
    rtcLogLevel logLevel;      /* for the library's logger when it is installed */
    corvalinth_webrtc_signal_cb signalCb;
    void *pSignalCtx;
    corvalinth_webrtc_data_cb dataCb;
    void *pDataCtx;
    corvalinth_webrtc_event_t *pQueueHead; /* both null or both set; guarded by queueLock */
    corvalinth_webrtc_event_t *pQueueTail;
    xsync_mutex_t queueLock;
    XSOCKET nPipeFds[2]; /* [0] read end (event loop), [1] write end (library threads) */
    corvalinth_ice_server_t sIceServers[CORVALINTH_ICE_SERVERS_MAX];
    uint8_t nIceSrvCount;
    xbool_t bAllowTCP; /* off: URLs containing "transport=tcp" are skipped */
    corvalinth_pending_ice_t *pPendingIce;
    size_t nPendingIce;     /* entries in pPendingIce, at most CORVALINTH_PENDING_ICE_MAX */
    uint32_t nTeardowns;    /* counts Corvalinth_WebRTC_Destroy, so processing sees one made by a callback */
    xbool_t bLockReady;     /* queueLock is initialised (cleared by Corvalinth_WebRTC_Clear) */
    size_t nQueuedBytes;    /* message bytes in the queue; guarded by queueLock */
    xsync_cond_t queueRoom; /* signalled when the queue is taken or the link is torn down */
    xbool_t bClosing;       /* a tear-down is under way: waiting callbacks give up; guarded by queueLock */
    uint64_t nLastRecvMs;   /* monotonic time of the last message on the channel; atomic access only */
    uint64_t nOpenedMs;     /* when the channel was reported open; event thread only */
    uint64_t nCloseAskedMs; /* when this side sent the close text (asking or answering); 0 when not */
    corvalinth_webrtc_stop_cb stopCb; /* optional */
    /* A packet arriving in pieces, joined by the message callback (the library's thread for the
     * channel; freed by Destroy once no callback runs). */
    uint8_t *pJoin;
    size_t nJoinUsed;
    size_t nJoinWant; /* 0 while no packet is being joined */
} corvalinth_webrtc_t;

/* The two ids are written by library threads on the answering side: read and write them only
 * through these. */
int32_t Corvalinth_WebRTC_LoadID(const int32_t *pID);
void Corvalinth_WebRTC_StoreID(int32_t *pID, int32_t nValue);
#define CORVALINTH_PC(pLink) Corvalinth_WebRTC_LoadID(&(pLink)->nPeerConnectionID)
#define CORVALINTH_DC(pLink) Corvalinth_WebRTC_LoadID(&(pLink)->nDataChannelID)

/* Link. */

/* Zeroes the link: both ids -1, logLevel RTC_LOG_ERROR, the lock and the notification pair made
 * (both ends -1 when the pair cannot be made). No call into the library. */
void Corvalinth_WebRTC_Init(corvalinth_webrtc_t *pLink);
/* Replaces the ICE server list with the first min(nCount, 8) usable entries; nCount 0 changes
 * nothing. */
void Corvalinth_WebRTC_SetIceServers(corvalinth_webrtc_t *pLink, const corvalinth_ice_server_t *pServers,
                                     size_t nCount);
/* Offering side: a new peer connection (replacing any previous one) and the channel
 * "corvalinth"; the offer and the candidates leave later as signal events. 1 or -1. */
XSTATUS Corvalinth_WebRTC_CreateOffer(corvalinth_webrtc_t *pLink);
/* Applies the remote answer (SDP as received, JSON-escaped). 1 or -1. */
XSTATUS Corvalinth_WebRTC_HandleAnswer(corvalinth_webrtc_t *pLink, const char *pSdp);
/* Applies a remote candidate; before any peer connection exists it is kept for the answering
 * side's remote offer. pMid null or empty means "0". 1 or -1. */
XSTATUS Corvalinth_WebRTC_HandleIceCandidate(corvalinth_webrtc_t *pLink, const char *pCandidate,
                                             const char *pMid);
/* Answering side: a new peer connection from the remote offer (SDP as received, JSON-escaped),
 * then the kept candidates in arrival order; the answer leaves later as a signal event. 1 or -1. */
XSTATUS Corvalinth_WebRTC_HandleOffer(corvalinth_webrtc_t *pLink, const char *pSdp);
/* One binary message on the open channel. 1, or -1 (also before the channel is open). */
XSTATUS Corvalinth_WebRTC_Send(corvalinth_webrtc_t *pLink, const uint8_t *pData, size_t nLength);
xbool_t Corvalinth_WebRTC_IsConnected(corvalinth_webrtc_t *pLink);
/* Bytes waiting to be sent on the channel; -1 without one. */
int Corvalinth_WebRTC_GetBufferedAmount(corvalinth_webrtc_t *pLink);
/* The channel is open and holds at most CORVALINTH_WEBRTC_SEND_HIGH buffered bytes. */
xbool_t Corvalinth_WebRTC_CanSend(corvalinth_webrtc_t *pLink);
/* Closes the channel and the peer connection when the open channel has carried nothing for
 * nIdleMs (messages waiting in the queue count as carried; 0: never), so that traffic goes back to
 * the relay; closes a channel whose peer did not answer a graceful close in time. XTRUE when it did
 * either. */
xbool_t Corvalinth_WebRTC_CheckIdle(corvalinth_webrtc_t *pLink, uint64_t nIdleMs);
/* Messages sent on the channel that the peer has not acknowledged yet; -1 without a channel. */
int Corvalinth_WebRTC_Unacknowledged(corvalinth_webrtc_t *pLink);
/* Gives up an open channel whose peer has stopped acknowledging what it holds (see
 * CORVALINTH_WEBRTC_STALL_MS): this side sends by the relay from here on, and the channel closes as
 * Corvalinth_WebRTC_CloseGracefully closes it, so that whatever still arrives on it is taken.
 * XTRUE when it gave the channel up. */
xbool_t Corvalinth_WebRTC_CheckStalled(corvalinth_webrtc_t *pLink);
/* The peer's packets come by the relay instead: the peer has given the channel up, unless the
 * channel opened too recently for the peer to have seen it open (CORVALINTH_WEBRTC_SETTLE_MS).
 * XTRUE when this side gave the channel up for it, as Corvalinth_WebRTC_CheckStalled does. */
xbool_t Corvalinth_WebRTC_PeerLeft(corvalinth_webrtc_t *pLink);
/* The silence after which a channel carrying keep-alives every nKeepaliveMs is taken for lost; 0
 * (no limit) when no cadence is known. */
uint64_t Corvalinth_WebRTC_IdleLimitMs(uint64_t nKeepaliveMs);
/* Milliseconds of a monotonic clock, as nLastRecvMs holds them. */
uint64_t Corvalinth_WebRTC_NowMs(void);

/* Closes a channel after taking the link's callbacks off it, so the library no longer calls in. */
void Corvalinth_WebRTC_CloseDataChannel(int nDataChannelID);
/* Closes the open channel from this side without losing a message either way. The library drops
 * what is still queued for a channel when its close arrives, so neither side closes while the
 * other may still be sending: the side that wants to close sends the text
 * CORVALINTH_WEBRTC_CLOSE_TEXT behind its last message and sends by the relay from then on; the
 * peer, on that text, goes to the relay too and answers with the same text behind its own last
 * message; the answer, arriving here behind everything the peer sent on the channel, closes it. A
 * side whose text goes unanswered for CORVALINTH_WEBRTC_CLOSE_WAIT_MS closes the channel itself
 * (Corvalinth_WebRTC_CheckIdle). */
void Corvalinth_WebRTC_CloseGracefully(corvalinth_webrtc_t *pLink);
/* The close text has arrived (event thread): the peer's request, or its answer to ours. */
void Corvalinth_WebRTC_CloseAsked(corvalinth_webrtc_t *pLink, int nDataChannelID);
/* Closes the channel and the peer connection, drops the queue and the kept candidates. The
 * callbacks and the notification pair stay: the link can make a new offer. */
void Corvalinth_WebRTC_Destroy(corvalinth_webrtc_t *pLink);
/* Destroy, then closes the notification pair and the lock. A second call does nothing more. */
void Corvalinth_WebRTC_Clear(corvalinth_webrtc_t *pLink);
/* The library's own clean-up, once at the end of the program after every link is cleared. */
void Corvalinth_WebRTC_Cleanup(void);

/* Signalling text. */

/* Heap copy with tab, line feed, carriage return, double quote and backslash escaped; null (with
 * the argument-check line) for an empty input or when memory runs out. */
char *Corvalinth_JSON_Escape(const char *pInput);
/* Heap copy with the escapes for double quote, "/", backslash, n, r and t undone; every other
 * backslash sequence (and a final backslash) kept as written. Null for an empty input. */
char *Corvalinth_JSON_Unescape(const char *pInput);

/* Queue (event thread unless said otherwise). */

/* Appends an event with a copy of the bytes and wakes the event thread; any thread. */
void Corvalinth_WebRTC_Enqueue(corvalinth_webrtc_t *pLink, corvalinth_webrtc_event_type_t eType,
                               int32_t nSourceID, const uint8_t *pData, size_t nLength);
/* Drains the notification socket, takes the whole queue and acts on each event in order. */
void Corvalinth_WebRTC_ProcessQueue(corvalinth_webrtc_t *pLink);
/* The read end of the notification pair; -1 without a link or a pair. */
XSOCKET Corvalinth_WebRTC_GetPipeFd(corvalinth_webrtc_t *pLink);
/* Takes the whole queue out under the lock; the caller owns the list. */
corvalinth_webrtc_event_t *Corvalinth_WebRTC_DetachQueue(corvalinth_webrtc_t *pLink);
/* Frees every queued event without acting on it. */
void Corvalinth_WebRTC_DrainQueue(corvalinth_webrtc_t *pLink);
/* Takes a received message into the packet being joined, or starts joining one that the message
 * only begins (message callback only). XTRUE when the message was taken; a joined packet is
 * queued once complete. A packet longer than CORVALINTH_WEBRTC_MAX_MESSAGE is never joined. */
xbool_t Corvalinth_WebRTC_Join(corvalinth_webrtc_t *pLink, const uint8_t *pData, size_t nSize);
/* Forgets a packet being joined. */
void Corvalinth_WebRTC_DropJoin(corvalinth_webrtc_t *pLink);

/* Library callbacks (library threads). */
void Corvalinth_WebRTC_LogCallback(rtcLogLevel level, const char *pMessage);
void Corvalinth_WebRTC_OnLocalDescription(int nPeerConnectionID, const char *pSdp, const char *pType,
                                          void *pCtx);
void Corvalinth_WebRTC_OnLocalCandidate(int nPeerConnectionID, const char *pCandidate, const char *pMid,
                                        void *pCtx);
void Corvalinth_WebRTC_OnStateChange(int nPeerConnectionID, rtcState state, void *pCtx);
void Corvalinth_WebRTC_OnIceStateChange(int nPeerConnectionID, rtcIceState state, void *pCtx);
void Corvalinth_WebRTC_OnGatheringStateChange(int nPeerConnectionID, rtcGatheringState state, void *pCtx);
void Corvalinth_WebRTC_OnSignalingStateChange(int nPeerConnectionID, rtcSignalingState state, void *pCtx);
void Corvalinth_WebRTC_OnDataChannel(int nPeerConnectionID, int nDataChannelID, void *pCtx);
void Corvalinth_WebRTC_OnDataChannelOpen(int nDataChannelID, void *pCtx);
void Corvalinth_WebRTC_OnDataChannelClosed(int nDataChannelID, void *pCtx);
void Corvalinth_WebRTC_OnDataChannelError(int nDataChannelID, const char *pError, void *pCtx);
void Corvalinth_WebRTC_OnDataChannelMessage(int nDataChannelID, const char *pMessage, int nSize, void *pCtx);
void Corvalinth_WebRTC_OnBufferedAmountLow(int nDataChannelID, void *pCtx);
/* Queues the compact JSON text of a signalling message object and frees the object. */
void Corvalinth_WebRTC_SendSignal(corvalinth_webrtc_t *pLink, xjson_obj_t *pMessage);

#endif /* CORVALINTH_WEBRTC_H */
