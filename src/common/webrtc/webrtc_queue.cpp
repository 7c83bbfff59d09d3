/*
 * The hand-over from the WebRTC library's threads to the event thread: a linked queue guarded by the
 * link's lock and one wake-up byte per event on the notification socket pair.
 *
 * The lock is held for one append or one detach, never while a callback, a log call or a socket
 * call runs. The wake-up byte is sent after the append is released and the reader drains before it
 * detaches, so an event appended at any moment is either taken by the current pass or announced by
 * a byte that wakes the next one.
 */
#include <atomic>
#include <cerrno>

#include "check.h"
#include "data/str.h"
#include "net/sock_wake.h"
#include "protocol.h"
#include "sys/log.h"
#include "webrtc.h"

static void Corvalinth_WebRTC_FreeEvent(corvalinth_webrtc_event_t *pEvent) {
    free(pEvent->pData);
    free(pEvent);
}

static void Corvalinth_WebRTC_NotifyPipe(corvalinth_webrtc_t *pLink) {
    /* A full socket means the reader already has a wake-up pending. */
    XSockWake_Notify(pLink->nPipeFds[1]);
}

void Corvalinth_WebRTC_Enqueue(corvalinth_webrtc_t *pLink, corvalinth_webrtc_event_type_t eType,
                               int32_t nSourceID, const uint8_t *pData, size_t nLength) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    corvalinth_webrtc_event_t *pEvent =
        (corvalinth_webrtc_event_t *)calloc(1, sizeof(corvalinth_webrtc_event_t));
    CORVALINTH_CHECK_VOID(pEvent != NULL);
    pEvent->eType = eType;
    pEvent->nSourceID = nSourceID;

    if (pData != NULL && nLength > 0) {
        pEvent->pData = (uint8_t *)malloc(nLength);
        if (pEvent->pData == NULL) {
            XLog_Display(
                XLOG_ERROR, XTRUE,
                "Failed to allocate WebRTC event buffer: pc(%d), dc(%d), pipefd(%d), bytes(%zu), errno(%d)",
                CORVALINTH_PC(pLink), nSourceID, pLink->nPipeFds[1], nLength, errno);
            free(pEvent);
            return;
        }
        memcpy(pEvent->pData, pData, nLength);
        pEvent->nLength = nLength;
    }

    if (!pLink->bLockReady) {
        /* The link was cleared: nobody will ever take the event. */
        Corvalinth_WebRTC_FreeEvent(pEvent);
        return;
    }

    XSync_Lock(&pLink->queueLock);
    if (eType == CORVALINTH_WEBRTC_DATA) {
        /* Waiting here holds up the library's receiving, which is what pushes back on the peer. A
         * message larger than the whole bound still goes into an empty queue. */
        while (!pLink->bClosing && pLink->nQueuedBytes > 0 &&
               pLink->nQueuedBytes + nLength > CORVALINTH_WEBRTC_QUEUE_MAX &&
               (pLink->stopCb == NULL || !pLink->stopCb()))
            XSync_CondWait(&pLink->queueRoom, &pLink->queueLock, 100);
        if (pLink->bClosing) {
            XSync_Unlock(&pLink->queueLock);
            Corvalinth_WebRTC_FreeEvent(pEvent);
            return;
        }
        pLink->nQueuedBytes += nLength;
    }
    if (pLink->pQueueTail != NULL)
        pLink->pQueueTail->pNext = pEvent;
    else
        pLink->pQueueHead = pEvent;
    pLink->pQueueTail = pEvent;
    XSync_Unlock(&pLink->queueLock);

    Corvalinth_WebRTC_NotifyPipe(pLink);
}

corvalinth_webrtc_event_t *Corvalinth_WebRTC_DetachQueue(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, NULL);
    if (!pLink->bLockReady) return NULL;
    XSync_Lock(&pLink->queueLock);
    corvalinth_webrtc_event_t *pList = pLink->pQueueHead;
    pLink->pQueueHead = NULL;
    pLink->pQueueTail = NULL;
    pLink->nQueuedBytes = 0;
    XSync_CondBroadcast(&pLink->queueRoom);
    XSync_Unlock(&pLink->queueLock);
    return pList;
}

void Corvalinth_WebRTC_DrainQueue(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    corvalinth_webrtc_event_t *pEvent = Corvalinth_WebRTC_DetachQueue(pLink);
    while (pEvent != NULL) {
        corvalinth_webrtc_event_t *pNext = pEvent->pNext;
        Corvalinth_WebRTC_FreeEvent(pEvent);
        pEvent = pNext;
    }
}

XSOCKET Corvalinth_WebRTC_GetPipeFd(corvalinth_webrtc_t *pLink) {
    if (pLink == NULL) return -1;
    return pLink->nPipeFds[0];
}

/* Acts on one event that is not stale. */
static void Corvalinth_WebRTC_HandleEvent(corvalinth_webrtc_t *pLink, corvalinth_webrtc_event_t *pEvent) {
    int32_t nPeer = CORVALINTH_PC(pLink);
    int32_t nChannel = CORVALINTH_DC(pLink);

    switch (pEvent->eType) {
        case CORVALINTH_WEBRTC_OPEN:
            pLink->bConnected = XTRUE;
            pLink->nOpenedMs = Corvalinth_WebRTC_NowMs();
            std::atomic_ref<uint64_t>(pLink->nLastRecvMs).store(pLink->nOpenedMs);
            XLog_Display(XLOG_NOTE, XTRUE, "WebRTC P2P data channel is active: pc(%d), dc(%d), pipefd(%d)",
                         nPeer, nChannel, pLink->nPipeFds[0]);
            break;
        case CORVALINTH_WEBRTC_CLOSED:
            pLink->bConnected = XFALSE;
            XLog_Display(XLOG_NOTE, XTRUE, "WebRTC P2P data channel is inactive: pc(%d), dc(%d), pipefd(%d)",
                         nPeer, pEvent->nSourceID, pLink->nPipeFds[0]);
            if (pEvent->nSourceID == nChannel) Corvalinth_WebRTC_StoreID(&pLink->nDataChannelID, -1);
            break;
        case CORVALINTH_WEBRTC_DATA:
            if (pLink->dataCb != NULL) {
                XLog_Display(XLOG_DEBUG, XTRUE,
                             "Dispatching WebRTC data callback: pc(%d), dc(%d), bytes(%zu)", nPeer,
                             pEvent->nSourceID, pEvent->nLength);
                pLink->dataCb(pEvent->pData, pEvent->nLength, pLink->pDataCtx);
            }
            break;
        case CORVALINTH_WEBRTC_CLOSE_ASKED:
            XLog_Display(XLOG_INFO, XTRUE, "WebRTC peer asked to close the data channel: pc(%d), dc(%d)",
                         nPeer, nChannel);
            Corvalinth_WebRTC_CloseAsked(pLink, nChannel);
            break;
        case CORVALINTH_WEBRTC_WRITABLE:
            /* Only the wake-up matters: the caller's loop sees Corvalinth_WebRTC_CanSend again. */
            break;
        case CORVALINTH_WEBRTC_SIGNAL:
            if (pLink->signalCb != NULL) {
                XLog_Display(XLOG_DEBUG, XTRUE,
                             "Dispatching WebRTC signal callback: pc(%d), dc(%d), bytes(%zu)", nPeer,
                             nChannel, pEvent->nLength);
                pLink->signalCb((const char *)pEvent->pData, pEvent->nLength, pLink->pSignalCtx);
            }
            break;
        default:
            break;
    }
}

void Corvalinth_WebRTC_ProcessQueue(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    XSockWake_Drain(pLink->nPipeFds[0]);

    corvalinth_webrtc_event_t *pEvent = Corvalinth_WebRTC_DetachQueue(pLink);
    uint32_t nTeardowns = pLink->nTeardowns;

    while (pEvent != NULL) {
        corvalinth_webrtc_event_t *pNext = pEvent->pNext;

        /* A callback tore the link down: the rest belongs to the connection that is gone. A stop
         * request ends the pass too, so a long queue never delays the program's end. */
        if (pLink->nTeardowns != nTeardowns || (pLink->stopCb != NULL && pLink->stopCb())) {
            Corvalinth_WebRTC_FreeEvent(pEvent);
            pEvent = pNext;
            continue;
        }

        int32_t nChannel = CORVALINTH_DC(pLink);
        if (pEvent->nSourceID >= 0 && pEvent->eType != CORVALINTH_WEBRTC_SIGNAL &&
            pEvent->nSourceID != nChannel) {
            XLog_Display(XLOG_DEBUG, XTRUE,
                         "Dropping stale WebRTC queue event: pc(%d), dc(%d), current(%d), type(%d)",
                         CORVALINTH_PC(pLink), pEvent->nSourceID, nChannel, (int)pEvent->eType);
        } else {
            Corvalinth_WebRTC_HandleEvent(pLink, pEvent);
        }

        Corvalinth_WebRTC_FreeEvent(pEvent);
        pEvent = pNext;
    }
}

/* Channel callbacks. */

/* Open and close differ only in the words they log and the event they queue. The callers keep the
 * argument check so its line names the callback the library called. */
static void Corvalinth_WebRTC_OnChannelState(corvalinth_webrtc_t *pLink, int nDataChannelID,
                                             corvalinth_webrtc_event_type_t eType, const char *pStale,
                                             const char *pDone) {
    int32_t nCurrent = CORVALINTH_DC(pLink);
    int32_t nPeer = CORVALINTH_PC(pLink);

    if (nDataChannelID != nCurrent) {
        XLog_Display(XLOG_DEBUG, XTRUE, "Ignoring stale WebRTC data channel %s: pc(%d), dc(%d), current(%d)",
                     pStale, nPeer, nDataChannelID, nCurrent);
        return;
    }
    XLog_Display(XLOG_NOTE, XTRUE, "WebRTC data channel %s: pc(%d), dc(%d), pipefd(%d)", pDone, nPeer,
                 nDataChannelID, pLink->nPipeFds[0]);
    Corvalinth_WebRTC_Enqueue(pLink, eType, nDataChannelID, NULL, 0);
}

void Corvalinth_WebRTC_OnDataChannelOpen(int nDataChannelID, void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    CORVALINTH_CHECK_VOID(pLink != NULL);
    Corvalinth_WebRTC_OnChannelState(pLink, nDataChannelID, CORVALINTH_WEBRTC_OPEN, "open", "opened");
}

void Corvalinth_WebRTC_OnDataChannelClosed(int nDataChannelID, void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    CORVALINTH_CHECK_VOID(pLink != NULL);
    Corvalinth_WebRTC_OnChannelState(pLink, nDataChannelID, CORVALINTH_WEBRTC_CLOSED, "close", "closed");
}

void Corvalinth_WebRTC_OnDataChannelError(int nDataChannelID, const char *pError, void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    /* The library's words, which may quote the peer. */
    char sError[XLOG_PEER_TEXT_SIZE];
    const char *pText =
        xstrused(pError) ? XLog_PeerText(sError, sizeof(sError), pError, strlen(pError)) : "unknown";
    if (pLink == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "WebRTC data channel error: pc(%d), dc(%d), error(%s)", -1,
                     nDataChannelID, pText);
        return;
    }

    int32_t nCurrent = CORVALINTH_DC(pLink);
    int32_t nPeer = CORVALINTH_PC(pLink);
    if (nDataChannelID != nCurrent) {
        XLog_Display(XLOG_DEBUG, XTRUE,
                     "Ignoring stale WebRTC data channel error: pc(%d), dc(%d), current(%d), error(%s)",
                     nPeer, nDataChannelID, nCurrent, pText);
        return;
    }
    XLog_Display(XLOG_ERROR, XTRUE, "WebRTC data channel error: pc(%d), dc(%d), error(%s)", nPeer,
                 nDataChannelID, pText);
}

void Corvalinth_WebRTC_DropJoin(corvalinth_webrtc_t *pLink) {
    free(pLink->pJoin);
    pLink->pJoin = NULL;
    pLink->nJoinUsed = pLink->nJoinWant = 0;
}

xbool_t Corvalinth_WebRTC_Join(corvalinth_webrtc_t *pLink, const uint8_t *pData, size_t nSize) {
    if (pLink->nJoinWant == 0) {
        /* Only a message of the whole size can be the first piece of a longer one. */
        if (nSize < RTC_WHOLE_MESSAGE_SIZE) return XFALSE;
        size_t nWant = Corvalinth_Proto_WireLength(pData, nSize);
        if (nWant <= nSize || nWant > CORVALINTH_WEBRTC_MAX_MESSAGE) return XFALSE;
        pLink->pJoin = (uint8_t *)malloc(nWant);
        if (pLink->pJoin == NULL) return XFALSE;
        memcpy(pLink->pJoin, pData, nSize);
        pLink->nJoinUsed = nSize;
        pLink->nJoinWant = nWant;
        return XTRUE;
    }
    if (nSize > pLink->nJoinWant - pLink->nJoinUsed) {
        /* The pieces do not add up to the packet their header announced: neither is a packet. */
        XLog_Display(XLOG_WARN, XTRUE,
                     "Dropping a WebRTC packet whose pieces overrun it: pc(%d), dc(%d), want(%zu), have(%zu)",
                     CORVALINTH_PC(pLink), CORVALINTH_DC(pLink), pLink->nJoinWant, pLink->nJoinUsed + nSize);
        Corvalinth_WebRTC_DropJoin(pLink);
        return XTRUE;
    }
    memcpy(pLink->pJoin + pLink->nJoinUsed, pData, nSize);
    pLink->nJoinUsed += nSize;
    if (pLink->nJoinUsed < pLink->nJoinWant) return XTRUE;
    Corvalinth_WebRTC_Enqueue(pLink, CORVALINTH_WEBRTC_DATA, CORVALINTH_DC(pLink), pLink->pJoin,
                              pLink->nJoinUsed);
    Corvalinth_WebRTC_DropJoin(pLink);
    return XTRUE;
}

void Corvalinth_WebRTC_OnDataChannelMessage(int nDataChannelID, const char *pMessage, int nSize, void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    /* Text messages come with a negative size: only binary messages carry packets, and the one text
     * taken is the peer's request to close. */
    if (pLink != NULL && pMessage != NULL && nSize < 0 && nDataChannelID == CORVALINTH_DC(pLink) &&
        strcmp(pMessage, CORVALINTH_WEBRTC_CLOSE_TEXT) == 0) {
        Corvalinth_WebRTC_Enqueue(pLink, CORVALINTH_WEBRTC_CLOSE_ASKED, nDataChannelID, NULL, 0);
        return;
    }
    CORVALINTH_CHECK_VOID(pLink != NULL && pMessage != NULL && nSize > 0);
    int32_t nCurrent = CORVALINTH_DC(pLink);
    int32_t nPeer = CORVALINTH_PC(pLink);

    if (nDataChannelID != nCurrent) {
        XLog_Display(XLOG_DEBUG, XTRUE,
                     "Ignoring stale WebRTC data channel message: pc(%d), dc(%d), current(%d), bytes(%d)",
                     nPeer, nDataChannelID, nCurrent, nSize);
        return;
    }
    std::atomic_ref<uint64_t>(pLink->nLastRecvMs).store(Corvalinth_WebRTC_NowMs());
    if (nSize > CORVALINTH_WEBRTC_MAX_MESSAGE) {
        XLog_Display(XLOG_WARN, XTRUE,
                     "Dropping oversized WebRTC data channel message: pc(%d), dc(%d), bytes(%d)", nPeer,
                     nDataChannelID, nSize);
        return;
    }
    XLog_Display(XLOG_DEBUG, XTRUE, "Received WebRTC data channel message: pc(%d), dc(%d), bytes(%d)", nPeer,
                 nDataChannelID, nSize);
    if (Corvalinth_WebRTC_Join(pLink, (const uint8_t *)pMessage, (size_t)nSize)) return;
    Corvalinth_WebRTC_Enqueue(pLink, CORVALINTH_WEBRTC_DATA, nDataChannelID, (const uint8_t *)pMessage,
                              (size_t)nSize);
}

void Corvalinth_WebRTC_OnBufferedAmountLow(int nDataChannelID, void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    CORVALINTH_CHECK_VOID(pLink != NULL);
    if (nDataChannelID == CORVALINTH_DC(pLink))
        Corvalinth_WebRTC_Enqueue(pLink, CORVALINTH_WEBRTC_WRITABLE, nDataChannelID, NULL, 0);
}

void Corvalinth_WebRTC_SendSignal(corvalinth_webrtc_t *pLink, xjson_obj_t *pMessage) {
    CORVALINTH_CHECK_VOID(pLink != NULL && pMessage != NULL);
    size_t nLength = 0;
    char *pText = XJSON_DumpObj(pMessage, 0, &nLength);
    if (pText != NULL && nLength > 0)
        Corvalinth_WebRTC_Enqueue(pLink, CORVALINTH_WEBRTC_SIGNAL, -1, (const uint8_t *)pText, nLength);
    free(pText);
    XJSON_FreeObject(pMessage);
}
