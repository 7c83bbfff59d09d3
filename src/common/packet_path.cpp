/*
 * Carries a session's protocol packets over two ways, a channel and a relay, and hands sealed ones
 * on in the sender's order. Send numbers, builds and seals a packet, offers it to channelCb and
 * falls back on relayCb; sealed packets the channel took are kept, so that LeaveChannel can repeat
 * them by the relay. Receive parses a message and passes a sealed one through the reorder buffer
 * to dispatchCb, then releases packets that waited for it. Failures come back negative, with the
 * reason in pFailure. Init must precede everything else; ClearBuffers releases buffers and kept
 * packets but leaves the keys alone.
 */
#include "packet_path.h"

#include "check.h"
#include "data/str.h"
#include "sys/log.h"
#include "sys/xtime.h"

#include <openssl/crypto.h>
#include <string.h>

#include <deque>
#include <vector>

namespace {

/* Sealed envelopes only: nothing in them needs wiping. */
using Kept = std::deque<std::vector<uint8_t>>;

// pKept stays null until Corvalinth_Path_Keep stores the first packet, so callers test the result.
Kept *KeptOf(const corvalinth_path_t *pPath) {
    return (Kept *)pPath->pKept;
}

/* Forgets what the peer has acknowledged: the channel delivers in order, so the packets it still
 * holds are the newest of those it took. */
void Corvalinth_Path_Trim(corvalinth_path_t *pPath) {
    Kept *pKept = KeptOf(pPath);
    if (pKept == NULL || pKept->empty() || pPath->unackedCb == NULL) return;
    // With five packets kept and two unacknowledged, the three oldest go. A negative answer drops
    // nothing, and without the callback nothing is ever trimmed.
    int nUnacked = pPath->unackedCb(pPath->pCtx);
    if (nUnacked < 0) return;
    while (pKept->size() > (size_t)nUnacked) pKept->pop_front();
}

// Runs after the channel took the packet, so the count asked for in the trim may already include
// it. An acknowledged packet can then stay a little longer, which is the harmless direction.
bool Corvalinth_Path_Keep(corvalinth_path_t *pPath, const uint8_t *pData, size_t nSize) {
    Corvalinth_Path_Trim(pPath);
    if (pPath->pKept == NULL) pPath->pKept = new (std::nothrow) Kept();
    if (pPath->pKept == NULL) return false;
    try {
        // Copies the bytes, because the caller's buffer is reused for the next packet. When memory
        // runs out the list stays as it was.
        KeptOf(pPath)->emplace_back(pData, pData + nSize);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

// Stores the pointer, not a copy, so pWhy must outlive the record's use of it; the callers here
// pass string literals.
static int Corvalinth_Path_Fail(corvalinth_path_t *pPath, const char *pWhy) {
    pPath->pFailure = pWhy;
    return -1;
}

// The type name is the peer's text, so it passes through XLog_PeerText before it reaches a log
// line. The result may lie in pOut, which therefore has to live until the line is written.
static const char *Corvalinth_Path_TypeName(const corvalinth_pkg_t *pPkg, char *pOut, size_t nSize) {
    const char *pType = pPkg->header.pType;
    return xstrused(pType) ? XLog_PeerText(pOut, nSize, pType, strlen(pType)) : "N/A";
}

static void Corvalinth_Path_Wipe(xbyte_buffer_t *pBuffer) {
    // Must come before the reset, which forgets how many bytes were in use.
    if (pBuffer->pData != NULL) OPENSSL_cleanse(pBuffer->pData, pBuffer->nUsed);
    XByteBuffer_Reset(pBuffer);
}

void Corvalinth_Path_Init(corvalinth_path_t *pPath) {
    CORVALINTH_CHECK_VOID(pPath != NULL);
    // Overwrites pointers without freeing them, so a record that still owns buffers or kept
    // packets needs ClearBuffers first. Callbacks and session settings are zeroed too and have to
    // be set afterwards.
    memset((void *)pPath, 0, sizeof(*pPath));
    Corvalinth_E2E_Init(&pPath->e2e);
    Corvalinth_Reorder_Init(&pPath->reorder);
    XByteBuffer_Init(&pPath->txPacket, 0, 0);
    XByteBuffer_Init(&pPath->txSealed, 0, 0);
    XByteBuffer_Init(&pPath->rxPlain, 0, 0);
}

void Corvalinth_Path_ClearBuffers(corvalinth_path_t *pPath) {
    CORVALINTH_CHECK_VOID(pPath != NULL);
    xbyte_buffer_t *aBuffers[] = {&pPath->txPacket, &pPath->txSealed, &pPath->rxPlain};
    for (xbyte_buffer_t *pBuffer : aBuffers) {
        // Wipes the full capacity and not just nUsed, since a longer earlier packet may have left
        // bytes beyond the current end.
        if (pBuffer->pData != NULL && pBuffer->nSize) OPENSSL_cleanse(pBuffer->pData, pBuffer->nSize);
        XByteBuffer_Clear(pBuffer);
    }
    Corvalinth_Reorder_Clear(&pPath->reorder);
    delete KeptOf(pPath);
    // Cleared so that a second call deletes nothing and a later Keep starts a new list.
    pPath->pKept = NULL;
}

size_t Corvalinth_Path_Kept(const corvalinth_path_t *pPath) {
    CORVALINTH_CHECK(pPath != NULL, 0);
    return KeptOf(pPath) != NULL ? KeptOf(pPath)->size() : 0;
}

// Having nothing to repeat counts as success. Both Send, when the channel refuses a packet, and
// FollowPeer, when the peer has left the channel, come through here.
int Corvalinth_Path_LeaveChannel(corvalinth_path_t *pPath) {
    CORVALINTH_CHECK(pPath != NULL, -1);
    // Resets the mark that FollowPeer compares with. From then on any accepted counter is above
    // it, so leaveCb's answer alone decides there.
    pPath->nChannelRxCC = 0;
    Corvalinth_Path_Trim(pPath);
    Kept *pKept = KeptOf(pPath);
    if (pKept == NULL || pKept->empty()) return 1;
    size_t nPackets = pKept->size(), nBytes = 0;
    int nStatus = 1;
    // The envelopes go out oldest first and exactly as sealed, with their old counters; nothing is
    // sealed anew, so nTxPacketId does not move.
    for (const std::vector<uint8_t> &packet : *pKept) {
        nBytes += packet.size();
        if (pPath->relayCb == NULL || pPath->relayCb(packet.data(), packet.size(), pPath->pCtx) < 0) {
            nStatus = Corvalinth_Path_Fail(pPath, "the relay connection failed");
            break;
        }
    }
    // Emptied after a relay failure as well, so no later call offers these packets again.
    pKept->clear();
    XLog_Display(XLOG_NOTE, XTRUE,
                 "Sent again by the relay what the channel did not deliver: packets(%zu), bytes(%zu)",
                 nPackets, nBytes);
    return nStatus;
}

// Returns 1 once the channel or the relay took the packet, else -1. When sealing, the counter is
// added to the caller's header as "cc", so each call needs a header without one.
int Corvalinth_Path_Send(corvalinth_path_t *pPath, xjson_obj_t *pHeader, const uint8_t *pPayload,
                         size_t nLength) {
    CORVALINTH_CHECK(pPath != NULL && pHeader != NULL, -1);
    const xbool_t bSeal = pPath->bSealed && Corvalinth_E2E_IsInitialized(&pPath->e2e);
    /* The counter moves before the build: a failure below leaves a gap, never a reuse. */
    const bool bCounted = !bSeal || XJSON_AddU32(pHeader, "cc", ++pPath->e2e.nTxPacketId) == XJSON_ERR_NONE;

    // The buffer that goes out: the sealed envelope, or the plain packet itself while the session
    // is not sealed.
    xbyte_buffer_t *pWire = bSeal ? &pPath->txSealed : &pPath->txPacket;
    int nStatus = -1;
    // The work happens inside the conditions, so the order of the branches is the order of the
    // steps: build, seal, offer to the channel, repeat kept packets, send by the relay. The first
    // that fails or delivers the packet ends the chain.
    if (!bCounted || !Corvalinth_Proto_Build(&pPath->txPacket, pHeader, pPayload, nLength, XFALSE)) {
        nStatus = Corvalinth_Path_Fail(pPath, "cannot build a protocol packet");
    } else if (bSeal &&
               !Corvalinth_Proto_SealPackage(&pPath->txPacket, &pPath->e2e, pPath->nSessionId, pWire)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to encrypt message");
        nStatus = Corvalinth_Path_Fail(pPath, "cannot seal a protocol packet");
    } else if (pPath->channelCb != NULL && pPath->channelCb(pWire->pData, pWire->nUsed, pPath->pCtx) == 1) {
        /* Kept only while sealed: before the login nothing is sent twice, and nothing would drop
         * a copy. A packet that cannot be kept may be lost with the channel: the session cannot
         * promise it, so it ends instead. */
        nStatus = !bSeal || Corvalinth_Path_Keep(pPath, pWire->pData, pWire->nUsed)
                      ? 1
                      : Corvalinth_Path_Fail(pPath, "cannot keep a packet for the channel");
    } else if (Corvalinth_Path_Kept(pPath) > 0 && Corvalinth_Path_LeaveChannel(pPath) < 0) {
        // LeaveChannel has already set pFailure, so only the status is needed.
        nStatus = -1; /* what the channel still held goes first, then this one */
    } else if (pPath->relayCb == NULL || pPath->relayCb(pWire->pData, pWire->nUsed, pPath->pCtx) < 0) {
        nStatus = Corvalinth_Path_Fail(pPath, "the relay connection failed");
    } else {
        nStatus = 1;
    }

    /* The storage stays for the next packet; the plain packet's bytes do not. */
    Corvalinth_Path_Wipe(&pPath->txPacket);
    // Holds only ciphertext, so a reset without a wipe is enough.
    XByteBuffer_Reset(&pPath->txSealed);
    return nStatus;
}

/* Binds and hands on one opened inner packet. */
static int Corvalinth_Path_DispatchOpened(corvalinth_path_t *pPath, corvalinth_pkg_t *pInner,
                                          uint32_t nOuterId, const char *pTransport) {
    // Read before the bind, which gets the packet for writing, so that the log line shows the id
    // the peer sent.
    uint32_t nInner = pInner->header.nSessionId;
    if (!Corvalinth_Proto_BindInnerSessionId(nOuterId, pInner)) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Encrypted session id mismatch: sid(%u), innerSid(%u)",
                     pTransport, nOuterId, nInner);
        return Corvalinth_Path_Fail(pPath, "encrypted session id mismatch");
    }
    // Only one layer is opened; the dispatcher never gets an envelope from here.
    if (pInner->header.eType == CORVALINTH_PKG_ENCRYPTED)
        return Corvalinth_Path_Fail(pPath, "a sealed message inside a sealed one");
    // XTRUE tells the dispatcher that the packet came sealed. Without a dispatcher the packet
    // counts as handled.
    int nStatus = pPath->dispatchCb != NULL ? pPath->dispatchCb(pInner, XTRUE, pTransport, pPath->pCtx) : 1;
    // A reason the callback has set itself is kept; the general one only fills the gap.
    if (nStatus < 0 && pPath->pFailure == NULL) pPath->pFailure = "the message could not be handled";
    return nStatus;
}

int Corvalinth_Path_ReleaseHeld(corvalinth_path_t *pPath, const char *pTransport) {
    CORVALINTH_CHECK(pPath != NULL, -1);
    int nStatus = 1;
    xbyte_buffer_t *pPlain = &pPath->rxPlain;
    uint32_t nOuterId = 0;
    // Handing on one packet can make the next one due: if 6 and 7 waited for 5, both go out here
    // once 5 is through. The first failure stops the loop.
    while (nStatus >= 0 &&
           Corvalinth_Reorder_Next(&pPath->reorder, &pPath->e2e, pPlain, &nOuterId, XTime_GetMs()) == 1) {
        corvalinth_pkg_t inner;
        if (!Corvalinth_Package_Parse(&inner, pPlain->pData, pPlain->nUsed)) {
            XLog_Display(XLOG_ERROR, XTRUE, "%s: Failed to parse decrypted message", pTransport);
            nStatus = Corvalinth_Path_Fail(pPath, "a sealed message holds no valid packet");
        } else {
            nStatus = Corvalinth_Path_DispatchOpened(pPath, &inner, nOuterId, pTransport);
            Corvalinth_Package_Clear(&inner);
        }
        // Wiped in each round, after a failed parse too, because the next packet is opened into
        // the same buffer.
        Corvalinth_Path_Wipe(pPlain);
    }
    return nStatus;
}

/* The peer sends by the relay again while it has been sending on the channel: it gave the channel
 * up, so what this side sent there may never arrive either. */
static int Corvalinth_Path_FollowPeer(corvalinth_path_t *pPath, xbool_t bByChannel) {
    uint32_t nAccepted = pPath->e2e.nRxPacketId;
    if (bByChannel) {
        pPath->nChannelRxCC = XSTD_MAX(pPath->nChannelRxCC, nAccepted);
        return 1;
    }
    // If the channel brought counters up to 12, a relay packet that raises the accepted counter to
    // 13 shows that the peer has switched; at 12 or below nothing happens. leaveCb must also
    // answer 1 before anything is sent again.
    if (nAccepted <= pPath->nChannelRxCC || pPath->leaveCb == NULL || pPath->leaveCb(pPath->pCtx) != 1)
        return 1;
    return Corvalinth_Path_LeaveChannel(pPath);
}

static int Corvalinth_Path_ReceiveSealed(corvalinth_path_t *pPath, corvalinth_pkg_t *pOuter,
                                         const char *pTransport, xbool_t bByChannel) {
    if (!pPath->bSealed || !Corvalinth_E2E_IsInitialized(&pPath->e2e)) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Encrypted message before the login", pTransport);
        return Corvalinth_Path_Fail(pPath, "encrypted message before the login");
    }
    // Checked only on request; otherwise the outer id is passed on and compared with the inner one
    // after opening.
    if (pPath->bOwnSessionOnly && pOuter->header.nSessionId != pPath->nSessionId) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Encrypted message for another session: sid(%u), ours(%u)",
                     pTransport, pOuter->header.nSessionId, pPath->nSessionId);
        return Corvalinth_Path_Fail(pPath, "encrypted message for another session");
    }

    /* Opened in the sender's order: a packet that overtook earlier ones on the other path waits
     * for them instead of ending the session as a repeated counter. */
    xbyte_buffer_t *pPlain = &pPath->rxPlain;
    corvalinth_pkg_t inner;
    uint32_t nOuterId = 0;
    int nOpened = Corvalinth_Reorder_Open(&pPath->reorder, &pPath->e2e, pOuter, pPlain, &inner, &nOuterId,
                                          XTime_GetMs());
    // The two named outcomes are tested ahead of the general negative one, so that each keeps its
    // own reason.
    if (nOpened == CORVALINTH_REORDER_FULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Too many packets wait for one that never came", pTransport);
        return Corvalinth_Path_Fail(pPath, "too many packets arrived ahead of one that never came");
    }
    if (nOpened == CORVALINTH_REORDER_INVALID) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Failed to parse decrypted message", pTransport);
        return Corvalinth_Path_Fail(pPath, "a sealed message holds no valid packet");
    }
    if (nOpened < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Failed to decrypt message", pTransport);
        return Corvalinth_Path_Fail(pPath, "a sealed message failed to open or carried no counter");
    }
    int nStatus = 1;
    // Only this outcome goes on with the inner packet, so only here is it dispatched and cleared.
    if (nOpened == CORVALINTH_REORDER_HANDED) {
        nStatus = Corvalinth_Path_DispatchOpened(pPath, &inner, nOuterId, pTransport);
        Corvalinth_Package_Clear(&inner);
        Corvalinth_Path_Wipe(pPlain);
        // Must run before ReleaseHeld, whose packets can raise nRxPacketId. If 5 comes by the
        // channel while 6 from the relay waits, the channel's mark has to become 5 and not 6.
        if (nStatus >= 0) nStatus = Corvalinth_Path_FollowPeer(pPath, bByChannel);
    }
    if (nStatus < 0) return nStatus;
    // Also runs when this packet was not handed on itself.
    return Corvalinth_Path_ReleaseHeld(pPath, pTransport);
}

int Corvalinth_Path_Receive(corvalinth_path_t *pPath, const uint8_t *pData, size_t nLength,
                            const char *pTransport, xbool_t bByChannel) {
    CORVALINTH_CHECK(pPath != NULL, -1);
    // An empty message is ignored with status 1 and does not end the session.
    CORVALINTH_CHECK(pData != NULL && nLength > 0, 1);
    // A reason left by an earlier call would otherwise hide this one's, since the general reason
    // is set only while pFailure is null.
    pPath->pFailure = NULL;

    corvalinth_pkg_t pkg;
    if (!Corvalinth_Package_Parse(&pkg, pData, nLength)) {
        XLog_Display(XLOG_WARN, XTRUE, "%s: Invalid protocol message", pTransport);
        return Corvalinth_Path_Fail(pPath, "invalid protocol message");
    }

    int nStatus;
    if (pkg.header.eType == CORVALINTH_PKG_NONE) {
        XLog_Display(XLOG_WARN, XTRUE, "%s: Message missing type", pTransport);
        nStatus = Corvalinth_Path_Fail(pPath, "a message without a type");
    } else if (pkg.header.eType == CORVALINTH_PKG_ENCRYPTED) {
        nStatus = Corvalinth_Path_ReceiveSealed(pPath, &pkg, pTransport, bByChannel);
    } else if (pPath->bSealed && Corvalinth_Proto_RequiresEncryption(pkg.header.eType)) {
        // After the login only the types named by Corvalinth_Proto_RequiresEncryption are refused
        // in plain form; the others still reach the dispatcher below.
        char sType[XLOG_PEER_TEXT_SIZE];
        XLog_Display(XLOG_ERROR, XTRUE, "%s: Protocol violation: unencrypted '%s' after auth", pTransport,
                     Corvalinth_Path_TypeName(&pkg, sType, sizeof(sType)));
        nStatus = Corvalinth_Path_Fail(pPath, "unencrypted content after the login");
    } else {
        // XFALSE marks the packet as not sealed, so the dispatcher can tell it from one that was
        // opened.
        nStatus = pPath->dispatchCb != NULL ? pPath->dispatchCb(&pkg, XFALSE, pTransport, pPath->pCtx) : 1;
        if (nStatus < 0 && pPath->pFailure == NULL) pPath->pFailure = "the message could not be handled";
    }

    // Reached by every branch after a successful parse, failures included, so each branch sets
    // nStatus instead of returning.
    Corvalinth_Package_Clear(&pkg);
    return nStatus;
}
