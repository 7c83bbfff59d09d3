/*
 * The packet path of one end of a session, the same for the client and the agent. Going out: after
 * the login each packet takes the sender's next counter ("cc") and is sealed; it goes on the
 * direct channel while that takes it, else by the relay (also what a closing channel refuses, so
 * nothing is lost: the receiver puts it back into order). What the channel took is kept until the
 * peer's SCTP stack has acknowledged it; when the channel is given up (it stopped answering, it
 * closed, it refused a packet, or the peer's packets come by the relay instead), what the peer has
 * not acknowledged goes by the relay, oldest first, before anything newer. Coming in: each packet
 * is parsed; a sealed one is opened in the sender's order (one that overtook others held until they
 * come, a copy of one already handed on dropped, a gap passed over after the hold time), its inner
 * session id bound to the outer one, and handed on; a plain one is handed on unless the login is
 * done and its type must be sealed. The owner runs the login (and turns sealing on) and says what
 * each packet means.
 */
#ifndef CORVALINTH_PACKET_PATH_H
#define CORVALINTH_PACKET_PATH_H

#include "data/buf.h"
#include "e2e.h"
#include "protocol.h"
#include "reorder.h"
#include "xstd.h"

/* Sends one whole packet on the direct channel: 1 when it took it, 0 when it is not open or
 * refused it (the packet then goes by the relay). */
typedef int (*corvalinth_path_channel_cb)(const uint8_t *pData, size_t nSize, void *pCtx);
/* Messages the direct channel holds that the peer has not acknowledged yet, or -1 when that is not
 * known (no channel): then every packet kept for it counts as unacknowledged. */
typedef int (*corvalinth_path_unacked_cb)(void *pCtx);
/* The peer's packets come by the relay while the channel is open: 1 when the owner stopped sending
 * on the channel for it, 0 when it keeps the channel (it has not been open long enough for the
 * peer to know). */
typedef int (*corvalinth_path_leave_cb)(void *pCtx);
/* Sends one whole packet by the relay: 1, or -1 when the relay connection failed. */
typedef int (*corvalinth_path_relay_cb)(const uint8_t *pData, size_t nSize, void *pCtx);
/* Handles one packet, opened (bSealed) or plain, that came by pTransport: 1 to go on, -1 to end the
 * session. The packet is released by the path afterwards. */
typedef int (*corvalinth_path_dispatch_cb)(corvalinth_pkg_t *pPkg, xbool_t bSealed, const char *pTransport,
                                           void *pCtx);

typedef struct corvalinth_path_ {
    corvalinth_e2e_t e2e;         /* the session's keys and both counters */
    corvalinth_reorder_t reorder; /* sealed packets that overtook others between relay and channel */
    /* Kept for the session so that a stream of large packets does not allocate and free (and make
     * the heap shrink and regrow) per packet; the plaintext ones are wiped after every use. */
    xbyte_buffer_t txPacket;              /* the packet being sent, before sealing */
    xbyte_buffer_t txSealed;              /* its sealed envelope */
    xbyte_buffer_t rxPlain;               /* the opened inner packet being dispatched */
    corvalinth_path_channel_cb channelCb; /* null: the relay only */
    corvalinth_path_unacked_cb unackedCb; /* null: nothing the channel took counts as acknowledged */
    corvalinth_path_leave_cb leaveCb;     /* null: the peer's path is not followed */
    corvalinth_path_relay_cb relayCb;
    corvalinth_path_dispatch_cb dispatchCb;
    void *pCtx;              /* the owner's, for the callbacks */
    void *pKept;             /* sealed packets the channel took, oldest first, owned; null when none */
    uint32_t nChannelRxCC;   /* the highest counter accepted from the channel since it was last left */
    uint32_t nSessionId;     /* the outer session id of what is sealed */
    xbool_t bSealed;         /* the login is done */
    xbool_t bOwnSessionOnly; /* sealed packets for another outer session id are refused (its chooser) */
    const char *pFailure;    /* why the last call gave -1, for the owner's end of the session */
} corvalinth_path_t;

/* Empty buffers and keys, no callbacks, sealing off. */
void Corvalinth_Path_Init(corvalinth_path_t *pPath);
/* Wipes and releases the buffers and the held packets; the keys stay (Corvalinth_E2E_Clear). */
void Corvalinth_Path_ClearBuffers(corvalinth_path_t *pPath);

/* Builds the header (and payload) into a packet, sealed once the login is done, and sends it: 1,
 * or -1 with pFailure set. The header stays the caller's ("cc" is added to it when sealing). */
int Corvalinth_Path_Send(corvalinth_path_t *pPath, xjson_obj_t *pHeader, const uint8_t *pPayload,
                         size_t nLength);

/* Takes one received message (pTransport names its path in log lines; bByChannel: it came on the
 * direct channel): the dispatcher's result for what it handed on, 1 when nothing was, or -1 with
 * pFailure set. Held packets that may go on follow it. A sealed packet from the relay that is
 * newer than anything the channel brought may mean the peer has left the channel: when the owner
 * agrees (leaveCb), this side leaves it too (Corvalinth_Path_LeaveChannel). */
int Corvalinth_Path_Receive(corvalinth_path_t *pPath, const uint8_t *pData, size_t nLength,
                            const char *pTransport, xbool_t bByChannel);

/* The direct channel is no longer sent on: the packets it took that the peer has not acknowledged
 * go by the relay, oldest first. 1 (also when there were none), or -1 with pFailure set. */
int Corvalinth_Path_LeaveChannel(corvalinth_path_t *pPath);
/* Packets kept for the channel until the peer acknowledges them. */
size_t Corvalinth_Path_Kept(const corvalinth_path_t *pPath);

/* Hands on the held packets whose turn has come (or whose gap has waited the hold time): 1, or the
 * first negative result. For the owner's ticks, when nothing arrives to release them. */
int Corvalinth_Path_ReleaseHeld(corvalinth_path_t *pPath, const char *pTransport);

#endif /* CORVALINTH_PACKET_PATH_H */
