/*
 * Opens sealed packets and compares the counter inside with pE2E->nRxPacketId, the highest one
 * accepted. Corvalinth_Reorder_Open hands on the next packet at once and copies an early one into
 * a map sorted by counter, kept behind the opaque pReorder->pHeld. Corvalinth_Reorder_Next
 * releases at most one held packet per call, so a caller drains the hold by calling until it gets
 * 0. Both move nRxPacketId forward, so a reorder object belongs with one pE2E. Init must come
 * before the other calls.
 */
#include "reorder.h"

#include "check.h"
#include "sys/log.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

namespace {

// Holds the opened plaintext, not the sealed form, which is why it is wiped and not merely freed.
struct HeldPacket {
    std::vector<uint8_t> inner;
    uint32_t nSessionId = 0;
    uint64_t nSinceMs = 0;
};

struct Held {
    std::map<uint32_t, HeldPacket> packets;
    // Sum of inner.size() over packets; it must change with each insert and erase, or the byte
    // limit drifts.
    size_t nBytes = 0;
};

void Wipe(std::vector<uint8_t> &bytes) {
    // The cleanse comes first because clear() sets the size to 0 and leaves the old bytes in the
    // vector's storage.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

bool Hand(xbyte_buffer_t *pInner, const uint8_t *pData, size_t nSize) {
    XByteBuffer_Reset(pInner);
    return XByteBuffer_Add(pInner, pData, nSize) > 0 && pInner->nUsed == nSize;
}

// Takes the packet out of the hold whether or not the copy into pInner works: after -1 the counter
// has still moved on and the packet is gone.
int Release(Held *pHeld, std::map<uint32_t, HeldPacket>::iterator it, corvalinth_e2e_t *pE2E,
            xbyte_buffer_t *pInner, uint32_t *pSessionId) {
    HeldPacket &packet = it->second;
    bool bHanded = Hand(pInner, packet.inner.data(), packet.inner.size());
    pE2E->nRxPacketId = it->first;
    *pSessionId = packet.nSessionId;
    // Subtracted before Wipe brings size() down to 0. The erase comes last because packet refers
    // into the map node.
    pHeld->nBytes -= packet.inner.size();
    Wipe(packet.inner);
    pHeld->packets.erase(it);
    return bHanded ? 1 : -1;
}

} // namespace

void Corvalinth_Reorder_Init(corvalinth_reorder_t *pReorder) {
    CORVALINTH_CHECK_VOID(pReorder != NULL);
    pReorder->pHeld = NULL;
    pReorder->gapCb = NULL;
    pReorder->pGapCtx = NULL;
}

void Corvalinth_Reorder_Clear(corvalinth_reorder_t *pReorder) {
    if (pReorder == NULL || pReorder->pHeld == NULL) return;
    Held *pHeld = (Held *)pReorder->pHeld;
    for (auto &entry : pHeld->packets) Wipe(entry.second.inner);
    delete pHeld;
    pReorder->pHeld = NULL;
}

size_t Corvalinth_Reorder_Held(const corvalinth_reorder_t *pReorder) {
    if (pReorder == NULL || pReorder->pHeld == NULL) return 0;
    return ((const Held *)pReorder->pHeld)->packets.size();
}

int Corvalinth_Reorder_Open(corvalinth_reorder_t *pReorder, corvalinth_e2e_t *pE2E,
                            const corvalinth_pkg_t *pOuter, xbyte_buffer_t *pInner, corvalinth_pkg_t *pParsed,
                            uint32_t *pSessionId, uint64_t nNowMs) {
    if (pParsed != NULL) memset(pParsed, 0, sizeof(*pParsed));
    CORVALINTH_CHECK(
        pReorder != NULL && pE2E != NULL && pOuter != NULL && pInner != NULL && pSessionId != NULL, -1);
    CORVALINTH_CHECK(pE2E->bInitialized && pOuter->header.eType == CORVALINTH_PKG_ENCRYPTED, -1);
    const corvalinth_pkg_data_t *pData = (const corvalinth_pkg_data_t *)pOuter->pPackage;
    CORVALINTH_CHECK(pData != NULL && pData->pPayload != NULL && pData->nPayloadLength > 0, -1);

    if (!Corvalinth_Proto_OpenPayload(pOuter, pE2E, pInner)) return CORVALINTH_REORDER_REFUSED;

    /* The inner packet is parsed once: its counter decides the order, and the same parse is what
     * the caller dispatches. */
    corvalinth_pkg_t inner;
    uint32_t nCC = 0;
    const bool bParsed = Corvalinth_Package_Parse(&inner, pInner->pData, pInner->nUsed);
    bool bCounted = bParsed;
    if (bParsed) {
        nCC = inner.header.nPacketId;
    } else {
        memset(&inner, 0, sizeof(inner));
        /* A header that parses in front of a cut body still names its counter, and the direct
         * opening takes that counter before the body is read: so does this one. */
        bCounted = Corvalinth_Proto_ReadCC(pInner->pData, pInner->nUsed, &nCC);
    }

    int nResult;
    Held *pHeld = (Held *)pReorder->pHeld;
    // With 7 accepted and 9 held, counters 5, 7 and 9 are copies, while 8 and 10 go on to be
    // judged.
    const bool bCopy = bCounted && nCC != 0 &&
                       (nCC <= pE2E->nRxPacketId || (pHeld != NULL && pHeld->packets.count(nCC) > 0));
    const int nVerdict = bCopy || !bCounted ? 0 : Corvalinth_Proto_JudgeCounter(nCC, pE2E, XFALSE);
    if (bCopy) {
        XLog_Display(XLOG_DEBUG, XTRUE, "Dropping a packet that came again: cc(%u), last(%u)", nCC,
                     pE2E->nRxPacketId);
        nResult = CORVALINTH_REORDER_COPY;
    } else if (nVerdict < 0) {
        nResult = CORVALINTH_REORDER_REFUSED;
    } else if (!bParsed) {
        /* Only the next counter is accepted here; one further ahead would have been held. */
        if (nVerdict == 1) pE2E->nRxPacketId = nCC;
        nResult = CORVALINTH_REORDER_INVALID;
    } else if (nVerdict == 1) {
        pE2E->nRxPacketId = nCC;
        *pSessionId = pOuter->header.nSessionId;
        if (pParsed != NULL) {
            *pParsed = inner;
            // The parse now belongs to *pParsed; zeroing inner keeps the clear below from
            // releasing it as well.
            memset(&inner, 0, sizeof(inner));
        }
        Corvalinth_Package_Clear(&inner);
        return CORVALINTH_REORDER_HANDED;
    } else {
        if (pHeld == NULL) pReorder->pHeld = pHeld = new Held();
        // Both limits are tested before inserting: with 33554000 bytes held, a packet of 500 would
        // make 33554500, above 33554432, and the result is FULL however few packets are held.
        if (pHeld->packets.size() >= CORVALINTH_REORDER_MAX_PACKETS ||
            pHeld->nBytes + pInner->nUsed > CORVALINTH_REORDER_MAX_BYTES) {
            XLog_Display(XLOG_ERROR, XTRUE,
                         "Too many packets ahead of their turn: cc(%u), last(%u), held(%zu)", nCC,
                         pE2E->nRxPacketId, pHeld->packets.size());
            nResult = CORVALINTH_REORDER_FULL;
        } else {
            HeldPacket &packet = pHeld->packets[nCC];
            packet.inner.assign(pInner->pData, pInner->pData + pInner->nUsed);
            packet.nSessionId = pOuter->header.nSessionId;
            packet.nSinceMs = nNowMs;
            pHeld->nBytes += pInner->nUsed;
            nResult = CORVALINTH_REORDER_HELD;
        }
    }

    /* Whatever is not handed on leaves no plaintext behind in the caller's buffer. */
    Corvalinth_Package_Clear(&inner);
    // The wipe needs nUsed as its length, so it precedes the reset.
    OPENSSL_cleanse(pInner->pData, pInner->nUsed);
    XByteBuffer_Reset(pInner);
    return nResult;
}

int Corvalinth_Reorder_Next(corvalinth_reorder_t *pReorder, corvalinth_e2e_t *pE2E, xbyte_buffer_t *pInner,
                            uint32_t *pSessionId, uint64_t nNowMs) {
    CORVALINTH_CHECK(pReorder != NULL && pE2E != NULL && pInner != NULL && pSessionId != NULL, 0);
    Held *pHeld = (Held *)pReorder->pHeld;
    if (pHeld == NULL || pHeld->packets.empty()) return 0;

    auto first = pHeld->packets.begin();
    if (first->first == pE2E->nRxPacketId + 1) return Release(pHeld, first, pE2E, pInner, pSessionId);

    uint64_t nOldest = first->second.nSinceMs;
    // The lowest counter may have arrived last, so the wait runs from the earliest arrival of all
    // held packets. If that was at 5000 ms, the gap is passed from 6000 ms on.
    for (const auto &entry : pHeld->packets) nOldest = XSTD_MIN(nOldest, entry.second.nSinceMs);
    if (nNowMs < nOldest + CORVALINTH_REORDER_HOLD_MS) return 0;

    // Reported before Release moves nRxPacketId. With 7 accepted and 10 and 11 held, the gap is 8
    // to 9; 10 goes out now and 11 on the next call, as its direct successor.
    if (pReorder->gapCb != NULL)
        pReorder->gapCb(pE2E->nRxPacketId + 1, first->first - 1, pReorder->pGapCtx);
    else
        XLog_Display(XLOG_WARN, XTRUE, "Packets never arrived, passing over them: from(%u), to(%u)",
                     pE2E->nRxPacketId + 1, first->first - 1);
    return Release(pHeld, first, pE2E, pInner, pSessionId);
}
