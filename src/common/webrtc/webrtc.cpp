/*
 * The WebRTC peer link: ICE servers, the offer and the remote answer, the answering side's remote
 * offer and incoming channel, remote candidates, the signalling messages, sending and tear-down.
 * The event queue and the channel callbacks are in webrtc_queue.cpp.
 *
 * Every call that may make the library start threads runs with SIGINT and SIGTERM blocked, so the
 * threads inherit a mask that leaves both signals to the event thread, whose poll they must wake.
 */
#include "webrtc.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "check.h"
#include "data/str.h"
#include "net/sock_wake.h"
#include "sys/log.h"
#include "sys/sig.h"

// The fallback list, used by NewPeer only when the link has no configured server. Both entries are
// STUN servers, which let a host learn its public address but do not relay traffic.
const char *g_pIceServers[CORVALINTH_WEBRTC_BUILTIN_ICE] = {"stun:stun.cloudflare.com:3478",
                                                            "stun:stun.l.google.com:19302"};
// One flag for the whole process, shared by all links. Cleanup clears it, so the next link to
// connect installs the logger again.
xbool_t g_bRtcInitialized = XFALSE;

// The ids are plain int32_t fields touched by library callbacks as well as by the link's own
// calls, so each access is made atomic here without changing the field's type. The const_cast is
// there because atomic_ref needs a non-const object; the value is only read.
int32_t Corvalinth_WebRTC_LoadID(const int32_t *pID) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t *>(pID)).load();
}

// The counterpart of LoadID. Once Init has run, the ids in this file change only through this
// call, and -1 stands for no connection or no channel.
void Corvalinth_WebRTC_StoreID(int32_t *pID, int32_t nValue) {
    std::atomic_ref<int32_t>(*pID).store(nValue);
}

/* Signalling text. */

char *Corvalinth_JSON_Escape(const char *pInput) {
    CORVALINTH_CHECK(xstrused(pInput), NULL);
    size_t nLength = strlen(pInput);
    // In the worst case every character becomes two, plus the terminator: three quotes need 3 * 2
    // + 1 = 7 bytes. The caller frees the result.
    char *pOutput = (char *)malloc(nLength * 2 + 1);
    CORVALINTH_CHECK(pOutput != NULL, NULL);

    size_t nOut = 0;
    for (size_t i = 0; i < nLength; i++) {
        char c = pInput[i];
        switch (c) {
            case '\t':
                pOutput[nOut++] = '\\', pOutput[nOut++] = 't';
                break;
            case '\n':
                pOutput[nOut++] = '\\', pOutput[nOut++] = 'n';
                break;
            case '\r':
                pOutput[nOut++] = '\\', pOutput[nOut++] = 'r';
                break;
            case '"':
                pOutput[nOut++] = '\\', pOutput[nOut++] = '"';
                break;
            case '\\':
                pOutput[nOut++] = '\\', pOutput[nOut++] = '\\';
                break;
            // Any other byte passes through unchanged, so multi-byte UTF-8 text survives byte for
            // byte.
            default:
                pOutput[nOut++] = c;
                break;
        }
    }
    pOutput[nOut] = '\0';
    return pOutput;
}

// Reverses JSON_Escape and also turns \/ into a plain slash. The result is never longer than the
// input, so nLength + 1 bytes always suffice: the six characters a\r\nb become four bytes. The
// caller frees it.
char *Corvalinth_JSON_Unescape(const char *pInput) {
    CORVALINTH_CHECK(xstrused(pInput), NULL);
    size_t nLength = strlen(pInput);
    char *pOutput = (char *)malloc(nLength + 1);
    if (pOutput == NULL) return NULL;

    size_t nOut = 0;
    for (size_t i = 0; i < nLength; i++) {
        char c = pInput[i];
        // A backslash that is the last character has nothing to pair with and is copied as it
        // stands, so the terminator is never taken for an escape letter.
        if (c != '\\' || i + 1 >= nLength) {
            pOutput[nOut++] = c;
            continue;
        }
        char n = pInput[i + 1];
        // Zero means "no known escape". It can serve as the marker because none of the escapes
        // handled below produces a zero byte.
        char r = 0;
        switch (n) {
            case '"':
                r = '"';
                break;
            case '/':
                r = '/';
                break;
            case '\\':
                r = '\\';
                break;
            case 'n':
                r = '\n';
                break;
            case 'r':
                r = '\r';
                break;
            case 't':
                r = '\t';
                break;
            default:
                break;
        }
        if (r) {
            pOutput[nOut++] = r;
            // Steps over the escape's second character so that it is not read again. For
            // backslash, backslash, n, the first pass emits one backslash and skips the second,
            // and the n is then copied as a letter; without the skip, the second backslash would
            // pair with the n and yield a line feed.
            i++;
        } else {
            pOutput[nOut++] = c; /* an escape we do not undo stays as written */
        }
    }
    pOutput[nOut] = '\0';
    return pOutput;
}

/* Link. */

void Corvalinth_WebRTC_Init(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    // Wipes the link without releasing anything it held, so Init belongs on a new link or on one
    // that has been through Clear.
    memset(pLink, 0, sizeof(*pLink));
    pLink->logLevel = RTC_LOG_ERROR;
    // The zero left by memset would pass for a live id, since the checks in this file treat
    // anything from 0 up as existing.
    pLink->nPeerConnectionID = -1;
    pLink->nDataChannelID = -1;
    XSync_Init(&pLink->queueLock);
    XSync_CondInit(&pLink->queueRoom);
    // Tells SetClosing and Clear that the lock and the condition exist. Clear resets it so that a
    // second Clear does not destroy them twice.
    pLink->bLockReady = XTRUE;

    pLink->nPipeFds[0] = pLink->nPipeFds[1] = -1;
    if (XSock_CreatePair(pLink->nPipeFds) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to create WebRTC notification socket pair: pc(%d), dc(%d), error(%d)", -1, -1,
                     errno);
        // The caller gets no return value; a failure shows only in the log and in these two -1
        // values, which Clear knows not to close.
        pLink->nPipeFds[0] = pLink->nPipeFds[1] = -1;
        return;
    }
    XSockWake_NonBlock(pLink->nPipeFds[0]);
    XSockWake_NonBlock(pLink->nPipeFds[1]);
}

void Corvalinth_WebRTC_SetIceServers(corvalinth_webrtc_t *pLink, const corvalinth_ice_server_t *pServers,
                                     size_t nCount) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    // A count of zero keeps the list set earlier. A non-zero count whose entries are all skipped
    // is different: it leaves the list empty, and NewPeer falls back to the built-in servers.
    if (nCount == 0) return;
    CORVALINTH_CHECK_VOID(pServers != NULL);

    pLink->nIceSrvCount = 0;
    // The cut is made before the filtering below, so a skipped entry among the first
    // CORVALINTH_ICE_SERVERS_MAX is not made up for by a later one.
    size_t nUsed = XSTD_MIN(nCount, (size_t)CORVALINTH_ICE_SERVERS_MAX);
    for (size_t i = 0; i < nUsed; i++) {
        const char *pUrl = pServers[i];
        if (!pUrl[0]) continue;
        // The length test has to come before strstr, which would run past the end of an entry that
        // has no terminator within its size.
        if (!pLink->bAllowTCP && strnlen(pUrl, CORVALINTH_ICE_SERVER_SIZE) < CORVALINTH_ICE_SERVER_SIZE &&
            strstr(pUrl, "transport=tcp") != NULL)
            continue;
        // The count moves on only for entries that are kept, so the stored list has no gaps. At
        // most CORVALINTH_ICE_SERVER_SIZE - 1 characters are taken, which leaves a byte for the
        // terminator.
        xstrncpys(pLink->sIceServers[pLink->nIceSrvCount++], CORVALINTH_ICE_SERVER_SIZE, pUrl,
                  strnlen(pUrl, CORVALINTH_ICE_SERVER_SIZE - 1));
    }

    XLog_Display(XLOG_INFO, XTRUE, "Configured WebRTC ICE servers: pc(%d), dc(%d), ice(%u)",
                 CORVALINTH_PC(pLink), CORVALINTH_DC(pLink), (unsigned)pLink->nIceSrvCount);
}

/* The logger is installed once, before the first peer connection starts the library's threads. */
static void Corvalinth_WebRTC_SetUpLibrary(corvalinth_webrtc_t *pLink) {
    // The log level comes from whichever link gets here first. Levels set on later links have no
    // effect until Cleanup has cleared the flag.
    if (g_bRtcInitialized) return;
    xsig_mask_t mask;
    XSig_BlockExitSignals(&mask);
    rtcInitLogger(pLink->logLevel, Corvalinth_WebRTC_LogCallback);
    XSig_RestoreMask(&mask);
    g_bRtcInitialized = XTRUE;
}

// Used for the channel that CreateOffer makes and for the one that OnDataChannel receives. The
// user pointer is set first, so a callback that fires as soon as it is installed already gets the
// link as its pCtx.
static void Corvalinth_WebRTC_SetChannelCallbacks(corvalinth_webrtc_t *pLink, int nDataChannelID) {
    rtcSetUserPointer(nDataChannelID, pLink);
    rtcSetOpenCallback(nDataChannelID, Corvalinth_WebRTC_OnDataChannelOpen);
    rtcSetClosedCallback(nDataChannelID, Corvalinth_WebRTC_OnDataChannelClosed);
    rtcSetErrorCallback(nDataChannelID, Corvalinth_WebRTC_OnDataChannelError);
    rtcSetMessageCallback(nDataChannelID, Corvalinth_WebRTC_OnDataChannelMessage);
    // The low mark works together with the high mark in CanSend: sending pauses above
    // CORVALINTH_WEBRTC_SEND_HIGH, and the library reports when the buffer has drained to this
    // lower level.
    rtcSetBufferedAmountLowThreshold(nDataChannelID, CORVALINTH_WEBRTC_SEND_LOW);
    rtcSetBufferedAmountLowCallback(nDataChannelID, Corvalinth_WebRTC_OnBufferedAmountLow);
}

/* The peer connection's callbacks, the same for both sides but for the answering side's incoming
 * channel. */
static void Corvalinth_WebRTC_SetPeerCallbacks(corvalinth_webrtc_t *pLink, int nPeer, xbool_t bAnswering) {
    rtcSetUserPointer(nPeer, pLink);
    rtcSetLocalDescriptionCallback(nPeer, Corvalinth_WebRTC_OnLocalDescription);
    rtcSetLocalCandidateCallback(nPeer, Corvalinth_WebRTC_OnLocalCandidate);
    rtcSetStateChangeCallback(nPeer, Corvalinth_WebRTC_OnStateChange);
    // The offering side creates its channel itself and has the id at once; the answering side
    // learns of the channel only through this callback.
    if (bAnswering) rtcSetDataChannelCallback(nPeer, Corvalinth_WebRTC_OnDataChannel);
    rtcSetIceStateChangeCallback(nPeer, Corvalinth_WebRTC_OnIceStateChange);
    rtcSetGatheringStateChangeCallback(nPeer, Corvalinth_WebRTC_OnGatheringStateChange);
    rtcSetSignalingStateChangeCallback(nPeer, Corvalinth_WebRTC_OnSignalingStateChange);
}

/* Library set-up, old connection, configuration and the new peer connection: the first steps of both
 * sides. The peer connection's id, or -1. */
static int Corvalinth_WebRTC_NewPeer(corvalinth_webrtc_t *pLink) {
    Corvalinth_WebRTC_SetUpLibrary(pLink);
    // A link holds one connection at a time. Destroy also frees the buffered remote candidates, so
    // it must run only when there is an old connection: candidates that came ahead of a first
    // offer have to survive until HandleOffer applies them.
    if (CORVALINTH_PC(pLink) >= 0) Corvalinth_WebRTC_Destroy(pLink);

    const char *pServers[CORVALINTH_ICE_SERVERS_MAX];
    int nServers = 0;
    if (pLink->nIceSrvCount > 0) {
        // The second bound keeps the loop inside the array on the stack whatever the count says.
        for (uint8_t i = 0; i < pLink->nIceSrvCount && i < CORVALINTH_ICE_SERVERS_MAX; i++)
            pServers[nServers++] = pLink->sIceServers[i];
    } else {
        for (int i = 0; i < CORVALINTH_WEBRTC_BUILTIN_ICE; i++) pServers[nServers++] = g_pIceServers[i];
    }

    rtcConfiguration config;
    // Options not set below stay at zero, which the library takes as its defaults.
    memset(&config, 0, sizeof(config));
    config.iceServers = pServers;
    config.iceServersCount = nServers;
    config.maxMessageSize = CORVALINTH_WEBRTC_MAX_MESSAGE;

    xsig_mask_t mask;
    XSig_BlockExitSignals(&mask);
    int nPeer = rtcCreatePeerConnection(&config);
    XSig_RestoreMask(&mask);

    if (nPeer < 0) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create peer connection: iceServers(%d)", nServers);
        return -1;
    }

    // The id is stored before the caller attaches the callbacks, because OnStateChange acts only
    // on a connection whose id matches the stored one.
    Corvalinth_WebRTC_StoreID(&pLink->nPeerConnectionID, nPeer);
    XLog_Display(XLOG_NOTE, XTRUE, "Created WebRTC peer connection: pc(%d), dc(%d), iceServers(%d)", nPeer,
                 CORVALINTH_DC(pLink), nServers);
    return nPeer;
}

// Only starts the offer. XSTDOK means that the connection and the channel exist; the description
// itself arrives later in OnLocalDescription, which sends it to the peer.
XSTATUS Corvalinth_WebRTC_CreateOffer(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, XSTDERR);
    int nPeer = Corvalinth_WebRTC_NewPeer(pLink);
    if (nPeer < 0) return XSTDERR;

    // Must come before the channel is created, since that is what sets off the generation of the
    // local description; a callback attached afterwards could miss it.
    Corvalinth_WebRTC_SetPeerCallbacks(pLink, nPeer, XFALSE);

    xsig_mask_t mask;
    XSig_BlockExitSignals(&mask);
    int nChannel = rtcCreateDataChannel(nPeer, CORVALINTH_WEBRTC_LABEL);
    XSig_RestoreMask(&mask);

    if (nChannel < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create WebRTC data channel: pc(%d)", nPeer);
        // Takes the new connection down again and sets its id back to -1, so the link does not
        // look as if an offer were under way.
        Corvalinth_WebRTC_Destroy(pLink);
        return XSTDERR;
    }

    // Recorded before the callbacks are attached, so an open or message event finds the channel id
    // in the link.
    Corvalinth_WebRTC_StoreID(&pLink->nDataChannelID, nChannel);
    Corvalinth_WebRTC_SetChannelCallbacks(pLink, nChannel);
    XLog_Display(XLOG_INFO, XTRUE, "Initiated WebRTC offer, waiting for SDP generation: pc(%d), dc(%d)",
                 nPeer, nChannel);
    return XSTDOK;
}

// Needs a connection made by CreateOffer. If the answer cannot be applied, that connection is left
// standing, unlike in HandleOffer, and the caller decides what becomes of it.
XSTATUS Corvalinth_WebRTC_HandleAnswer(corvalinth_webrtc_t *pLink, const char *pSdp) {
    CORVALINTH_CHECK(pLink != NULL, XSTDERR);
    int nPeer = CORVALINTH_PC(pLink);
    if (nPeer < 0) {
        XLog_Display(XLOG_WARN, XTRUE, "Dropping WebRTC answer, peer connection not exists: dc(%d)",
                     CORVALINTH_DC(pLink));
        return XSTDERR;
    }

    // The sending side passed the SDP through JSON_Escape in OnLocalDescription, so its line ends
    // arrive as the characters \r\n and have to become real CR and LF before the library can parse
    // them.
    char *pPlain = Corvalinth_JSON_Unescape(pSdp);
    if (pPlain == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to allocate memory for answer SDP: pc(%d), dc(%d)", nPeer,
                     CORVALINTH_DC(pLink));
        return XSTDERR;
    }

    int nRet = rtcSetRemoteDescription(nPeer, pPlain, "answer");
    free(pPlain);
    if (nRet < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to set remote WebRTC answer: pc(%d), dc(%d), ret(%d)", nPeer,
                     CORVALINTH_DC(pLink), nRet);
        return XSTDERR;
    }

    XLog_Display(XLOG_INFO, XTRUE,
                 "Remote WebRTC answer applied, waiting for data channel open: pc(%d), dc(%d)", nPeer,
                 CORVALINTH_DC(pLink));
    return XSTDOK;
}

/* Keeps a remote candidate for the answering side's remote offer. */
static XSTATUS Corvalinth_WebRTC_BufferIce(corvalinth_webrtc_t *pLink, const char *pCandidate,
                                           const char *pMid) {
    CORVALINTH_CHECK(xstrused(pCandidate), XSTDOK);
    // The bound keeps candidates that are never followed by an offer from piling up. Later
    // arrivals are dropped; those already held stay.
    if (pLink->nPendingIce >= CORVALINTH_PENDING_ICE_MAX) {
        XLog_Display(XLOG_WARN, XTRUE,
                     "Dropping remote ICE candidate, too many pending: dc(%d), pending(%zu)",
                     CORVALINTH_DC(pLink), pLink->nPendingIce);
        return XSTDERR;
    }

    corvalinth_pending_ice_t *pEntry =
        (corvalinth_pending_ice_t *)calloc(1, sizeof(corvalinth_pending_ice_t));
    CORVALINTH_CHECK(pEntry != NULL, XSTDOK);
    xstrncpy(pEntry->sCandidate, sizeof(pEntry->sCandidate), pCandidate);
    // The same default as on the direct path in HandleIceCandidate, so a candidate without a mid
    // is treated alike whether or not it was buffered.
    xstrncpy(pEntry->sMid, sizeof(pEntry->sMid), xstrused(pMid) ? pMid : "0");

    // Walks to the last pNext field and appends there, which keeps the candidates in order of
    // arrival. With an empty list, ppLast still points at pPendingIce itself, so the first entry
    // needs no special case.
    corvalinth_pending_ice_t **ppLast = &pLink->pPendingIce;
    while (*ppLast != NULL) ppLast = &(*ppLast)->pNext;
    *ppLast = pEntry;
    pLink->nPendingIce++;

    XLog_Display(XLOG_DEBUG, XTRUE, "Buffered remote ICE candidate (peer connection pending): dc(%d)",
                 CORVALINTH_DC(pLink));
    return XSTDOK;
}

static void Corvalinth_WebRTC_FreePendingIce(corvalinth_webrtc_t *pLink) {
    corvalinth_pending_ice_t *pEntry = pLink->pPendingIce;
    // The list is detached before the entries are freed, so the link never points at released
    // memory.
    pLink->pPendingIce = NULL;
    pLink->nPendingIce = 0;
    while (pEntry != NULL) {
        corvalinth_pending_ice_t *pNext = pEntry->pNext;
        free(pEntry);
        pEntry = pNext;
    }
}

// Hands over the buffered candidates in order of arrival and leaves the list empty. It runs only
// after the remote description is set, because a candidate's mid refers to a section of that
// description.
static void Corvalinth_WebRTC_FlushPendingIce(corvalinth_webrtc_t *pLink, int nPeer) {
    corvalinth_pending_ice_t *pEntry = pLink->pPendingIce;
    pLink->pPendingIce = NULL;
    pLink->nPendingIce = 0;
    while (pEntry != NULL) {
        corvalinth_pending_ice_t *pNext = pEntry->pNext;
        char sMid[XLOG_PEER_TEXT_SIZE];
        XLog_Display(XLOG_DEBUG, XTRUE, "Applying buffered ICE candidate: pc(%d), mid(%s)", nPeer,
                     XLog_PeerText(sMid, sizeof(sMid), pEntry->sMid, strlen(pEntry->sMid)));
        // The result is not looked at: a candidate the library refuses does not keep the remaining
        // ones from being tried.
        rtcAddRemoteCandidate(nPeer, pEntry->sCandidate, pEntry->sMid);
        free(pEntry);
        pEntry = pNext;
    }
}

XSTATUS Corvalinth_WebRTC_HandleIceCandidate(corvalinth_webrtc_t *pLink, const char *pCandidate,
                                             const char *pMid) {
    CORVALINTH_CHECK(pLink != NULL, XSTDERR);
    int nPeer = CORVALINTH_PC(pLink);
    // Candidates travel as separate messages and can arrive before the offer they belong to.
    // Without a connection they are kept for HandleOffer.
    if (nPeer < 0) return Corvalinth_WebRTC_BufferIce(pLink, pCandidate, pMid);

    const char *pUseMid = xstrused(pMid) ? pMid : "0";
    int nRet = rtcAddRemoteCandidate(nPeer, pCandidate, pUseMid);
    if (nRet < 0) {
        char sMid[XLOG_PEER_TEXT_SIZE];
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to add remote ICE candidate: pc(%d), dc(%d), ret(%d), mid(%s)", nPeer,
                     CORVALINTH_DC(pLink), nRet, XLog_PeerText(sMid, sizeof(sMid), pUseMid, strlen(pUseMid)));
        return XSTDERR;
    }
    return XSTDOK;
}

// Each offer starts from a fresh connection; one that already exists is destroyed in NewPeer. As
// with CreateOffer, XSTDOK is not yet a finished exchange: the answer leaves later through
// OnLocalDescription.
XSTATUS Corvalinth_WebRTC_HandleOffer(corvalinth_webrtc_t *pLink, const char *pSdp) {
    CORVALINTH_CHECK(pLink != NULL, XSTDERR);
    int nPeer = Corvalinth_WebRTC_NewPeer(pLink);
    if (nPeer < 0) return XSTDERR;

    // Applying the offer starts the generation of the answer and can bring in the peer's channel,
    // so the callbacks have to be in place first.
    Corvalinth_WebRTC_SetPeerCallbacks(pLink, nPeer, XTRUE);

    char *pPlain = Corvalinth_JSON_Unescape(pSdp);
    if (pPlain == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to allocate memory for offer SDP: pc(%d), dc(%d)", nPeer,
                     CORVALINTH_DC(pLink));
        Corvalinth_WebRTC_Destroy(pLink);
        return XSTDERR;
    }

    xsig_mask_t mask;
    XSig_BlockExitSignals(&mask);
    int nRet = rtcSetRemoteDescription(nPeer, pPlain, "offer");
    XSig_RestoreMask(&mask);
    free(pPlain);

    if (nRet < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to set remote WebRTC offer: pc(%d), dc(%d), ret(%d)", nPeer,
                     CORVALINTH_DC(pLink), nRet);
        // Besides closing the connection, this frees the candidates buffered for the offer, which
        // would mean nothing to the next one.
        Corvalinth_WebRTC_Destroy(pLink);
        return XSTDERR;
    }

    XLog_Display(XLOG_INFO, XTRUE, "Remote WebRTC offer applied, answer generation pending: pc(%d), dc(%d)",
                 nPeer, CORVALINTH_DC(pLink));
    // Comes only after the description has been accepted. From here on, HandleIceCandidate finds a
    // connection and passes new candidates straight to the library.
    Corvalinth_WebRTC_FlushPendingIce(pLink, nPeer);
    return XSTDOK;
}

// Called by the library on the answering side when the peer's channel arrives. The ids are
// recorded first and the channel's callbacks attached last, so its events find the link already
// pointing at the right channel.
void Corvalinth_WebRTC_OnDataChannel(int nPeerConnectionID, int nDataChannelID, void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    CORVALINTH_CHECK_VOID(pLink != NULL);

    int nOld = CORVALINTH_DC(pLink);
    // A link keeps one channel. CloseDataChannel takes the callbacks off the old one before
    // closing it, so its close is not reported to the link as if the new channel had gone. The
    // same id arriving again is not closed.
    if (nOld >= 0 && nOld != nDataChannelID) {
        XLog_Display(XLOG_WARN, XTRUE, "Replacing stale WebRTC data channel: pc(%d), oldDc(%d), newDc(%d)",
                     nPeerConnectionID, nOld, nDataChannelID);
        Corvalinth_WebRTC_CloseDataChannel(nOld);
    }

    Corvalinth_WebRTC_StoreID(&pLink->nPeerConnectionID, nPeerConnectionID);
    Corvalinth_WebRTC_StoreID(&pLink->nDataChannelID, nDataChannelID);
    XLog_Display(XLOG_INFO, XTRUE, "Accepted incoming WebRTC data channel: pc(%d), dc(%d), pipefd(%d)",
                 nPeerConnectionID, nDataChannelID, pLink->nPipeFds[0]);
    Corvalinth_WebRTC_SetChannelCallbacks(pLink, nDataChannelID);
}

/* Signalling messages. */

void Corvalinth_WebRTC_OnLocalDescription(int nPeerConnectionID, const char *pSdp, const char *pType,
                                          void *pCtx) {
    // Serves both sides: pType becomes the message's action, "offer" after CreateOffer and
    // "answer" after HandleOffer.
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    CORVALINTH_CHECK_VOID(pLink != NULL && pSdp != NULL && pType != NULL);
    int nChannel = CORVALINTH_DC(pLink);
    XLog_Display(XLOG_INFO, XTRUE, "Generated local WebRTC description: pc(%d), dc(%d), type(%s)",
                 nPeerConnectionID, nChannel, pType);

    char *pEscaped = Corvalinth_JSON_Escape(pSdp);
    if (pEscaped == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to escape WebRTC SDP for JSON: pc(%d), dc(%d), type(%s)",
                     nPeerConnectionID, nChannel, pType);
        return;
    }

    xjson_obj_t *pMessage = XJSON_NewObject(NULL, NULL, 0);
    // The tests stop at the first failure, so nothing is added to a null object. The failure
    // branch has both the partly built message and the escaped text to release.
    if (pMessage == NULL || XJSON_AddString(pMessage, "type", "webrtc") != XJSON_ERR_NONE ||
        XJSON_AddString(pMessage, "action", pType) != XJSON_ERR_NONE ||
        XJSON_AddString(pMessage, "sdp", pEscaped) != XJSON_ERR_NONE) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to escape WebRTC SDP for JSON: pc(%d), dc(%d), type(%s)",
                     nPeerConnectionID, nChannel, pType);
        if (pMessage != NULL) XJSON_FreeObject(pMessage);
        free(pEscaped);
        return;
    }

    free(pEscaped);
    // From here on the message is left to SendSignal; it is neither used nor freed in this
    // function again.
    Corvalinth_WebRTC_SendSignal(pLink, pMessage);
}

// Each candidate goes out in a message of its own as soon as the library finds it, rather than
// waiting for the full set. Its text is not put through JSON_Escape, and HandleIceCandidate
// accordingly does not unescape it.
void Corvalinth_WebRTC_OnLocalCandidate(int nPeerConnectionID, const char *pCandidate, const char *pMid,
                                        void *pCtx) {
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    CORVALINTH_CHECK_VOID(pLink != NULL && pCandidate != NULL);
    const char *pUseMid = xstrused(pMid) ? pMid : "0";
    XLog_Display(XLOG_DEBUG, XTRUE, "Generated local WebRTC ICE candidate: pc(%d), dc(%d), mid(%s)",
                 nPeerConnectionID, CORVALINTH_DC(pLink), pUseMid);

    xjson_obj_t *pMessage = XJSON_NewObject(NULL, NULL, 0);
    if (pMessage == NULL || XJSON_AddString(pMessage, "type", "webrtc") != XJSON_ERR_NONE ||
        XJSON_AddString(pMessage, "action", "ice") != XJSON_ERR_NONE ||
        XJSON_AddString(pMessage, "candidate", pCandidate) != XJSON_ERR_NONE ||
        XJSON_AddString(pMessage, "sdpMid", pUseMid) != XJSON_ERR_NONE) {
        CORVALINTH_FAIL();
        if (pMessage != NULL) XJSON_FreeObject(pMessage);
        return;
    }
    Corvalinth_WebRTC_SendSignal(pLink, pMessage);
}

/* State logging. */

static const char *Corvalinth_WebRTC_StateName(const char *const *pNames, size_t nCount, int nState) {
    // A value outside the table gives "unknown" instead of reading past it: with six names, states
    // 0 to 5 have a name, while -1 and 6 do not.
    return (nState >= 0 && (size_t)nState < nCount) ? pNames[nState] : "unknown";
}

// Uses nPeerConnectionID, state and pCtx of the function it is expanded in, so those parameter
// names must stay. pNames has to be a real array, since sizeof counts its entries. The braces keep
// the macro's own pLink local, which lets OnStateChange declare another one after it.
#define CORVALINTH_LOG_STATE(eLevel, pFmt, pNames)                                                           \
    do {                                                                                                     \
        corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;                                            \
        int nPeer = pLink != NULL ? nPeerConnectionID : -1;                                                  \
        int nChannel = pLink != NULL ? CORVALINTH_DC(pLink) : -1;                                            \
        XLog_Display(eLevel, XTRUE, pFmt, nPeer, nChannel,                                                   \
                     Corvalinth_WebRTC_StateName(pNames, sizeof(pNames) / sizeof(pNames[0]), (int)state));   \
    } while (0)

void Corvalinth_WebRTC_OnStateChange(int nPeerConnectionID, rtcState state, void *pCtx) {
    // Indexed by the rtcState value, so the order must follow the enum: 3 is disconnected, 4 is
    // failed.
    static const char *const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    CORVALINTH_LOG_STATE(XLOG_INFO, "Peer connection state changed: pc(%d), dc(%d), state(%s)", names);
    /* A connection the library gives up on takes its channel with it, whether or not the channel's
     * own close ever arrives. */
    corvalinth_webrtc_t *pLink = (corvalinth_webrtc_t *)pCtx;
    // The id comparison ignores a late report from a connection that has since been replaced. The
    // event is queued rather than acted on here because Destroy waits for the connection's
    // callbacks to finish and so cannot be run from inside one.
    if (pLink != NULL && (state == RTC_DISCONNECTED || state == RTC_FAILED) &&
        nPeerConnectionID == CORVALINTH_PC(pLink) && CORVALINTH_DC(pLink) >= 0)
        Corvalinth_WebRTC_Enqueue(pLink, CORVALINTH_WEBRTC_CLOSED, CORVALINTH_DC(pLink), NULL, 0);
}

void Corvalinth_WebRTC_OnIceStateChange(int nPeerConnectionID, rtcIceState state, void *pCtx) {
    // The order follows rtcIceState, which is not that of the table above: "completed" takes index
    // 3, and disconnected moves to 5, behind failed.
    static const char *const names[] = {"new",    "checking",     "connected", "completed",
                                        "failed", "disconnected", "closed"};
    CORVALINTH_LOG_STATE(XLOG_INFO, "ICE state changed: pc(%d), dc(%d), state(%s)", names);
}

void Corvalinth_WebRTC_OnGatheringStateChange(int nPeerConnectionID, rtcGatheringState state, void *pCtx) {
    static const char *const names[] = {"new", "inprogress", "complete"};
    CORVALINTH_LOG_STATE(XLOG_DEBUG, "ICE gathering state changed: pc(%d), dc(%d), state(%s)", names);
}

void Corvalinth_WebRTC_OnSignalingStateChange(int nPeerConnectionID, rtcSignalingState state, void *pCtx) {
    static const char *const names[] = {"stable", "have-local-offer", "have-remote-offer",
                                        "have-local-answer", "have-remote-answer"};
    CORVALINTH_LOG_STATE(XLOG_DEBUG, "Signaling state changed: pc(%d), dc(%d), state(%s)", names);
}

void Corvalinth_WebRTC_LogCallback(rtcLogLevel level, const char *pRaw) {
    if (pRaw == NULL) return;
    /* The library quotes what the peer sent (a description line, a candidate) in its own lines. */
    char pMessage[XLOG_PEER_TEXT_SIZE];
    XLog_PeerText(pMessage, sizeof(pMessage), pRaw, strlen(pRaw));
    switch (level) {
        case RTC_LOG_FATAL:
            /* The bracketed prefix is the protocol's own text, kept verbatim; it is no source marker. */
            XLog_Display(XLOG_FATAL, XTRUE, "[src/common/webrtc:303] %s", pMessage);
            break;
        case RTC_LOG_ERROR:
            // The text is passed as an argument and not as the format, so a percent sign in it is
            // not read as a conversion.
            XLog_Display(XLOG_ERROR, XTRUE, "%s", pMessage);
            break;
        case RTC_LOG_WARNING:
            XLog_Display(XLOG_WARN, XTRUE, "%s", pMessage);
            break;
        case RTC_LOG_INFO:
            XLog_Display(XLOG_INFO, XTRUE, "%s", pMessage);
            break;
        case RTC_LOG_DEBUG:
            XLog_Display(XLOG_DEBUG, XTRUE, "%s", pMessage);
            break;
        case RTC_LOG_VERBOSE:
            XLog_Display(XLOG_TRACE, XTRUE, "[src/common/webrtc:313] %s", pMessage);
            break;
        default:
            break;
    }
}

/* Sending and tear-down. */

XSTATUS Corvalinth_WebRTC_Send(corvalinth_webrtc_t *pLink, const uint8_t *pData, size_t nLength) {
    CORVALINTH_CHECK(pLink != NULL && pData != NULL && nLength > 0, XSTDERR);
    // The size limit is the one given to the library as maxMessageSize. CloseGracefully clears
    // bConnected while the channel is still open, so this test also keeps data from following the
    // close text.
    if (CORVALINTH_PC(pLink) < 0 || !pLink->bConnected || nLength > CORVALINTH_WEBRTC_MAX_MESSAGE)
        return XSTDERR;
    // A length of zero or more makes the library send a binary message. The close text goes out
    // with -1, as a text message, so the two kinds differ on the wire.
    return rtcSendMessage(CORVALINTH_DC(pLink), (const char *)pData, (int)nLength) < 0 ? XSTDERR : XSTDOK;
}

xbool_t Corvalinth_WebRTC_IsConnected(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, XFALSE);
    // Both tests are needed: during a graceful close the channel id is still valid, but this side
    // no longer sends on it.
    return (pLink->bConnected && CORVALINTH_DC(pLink) >= 0) ? XTRUE : XFALSE;
}

int Corvalinth_WebRTC_GetBufferedAmount(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, XSTDERR);
    int nChannel = CORVALINTH_DC(pLink);
    if (nChannel < 0) return XSTDERR;
    return rtcGetBufferedAmount(nChannel);
}

xbool_t Corvalinth_WebRTC_CanSend(corvalinth_webrtc_t *pLink) {
    if (!Corvalinth_WebRTC_IsConnected(pLink)) return XFALSE;
    int nBuffered = rtcGetBufferedAmount(CORVALINTH_DC(pLink));
    // A negative amount is an error from the library and counts as "cannot send". Exactly
    // CORVALINTH_WEBRTC_SEND_HIGH bytes still allow another message; one byte more does not.
    return (nBuffered >= 0 && nBuffered <= CORVALINTH_WEBRTC_SEND_HIGH) ? XTRUE : XFALSE;
}

// Uses the steady clock, so a change of the system time neither triggers nor delays a timeout. The
// values are good only for differences and not as a time of day.
uint64_t Corvalinth_WebRTC_NowMs(void) {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Holds two separate timeouts: a close that was asked for and never completed, and a connected
// channel that delivers nothing. XTRUE means that the link has been destroyed in this call and the
// caller must go on without the channel.
xbool_t Corvalinth_WebRTC_CheckIdle(corvalinth_webrtc_t *pLink, uint64_t nIdleMs) {
    CORVALINTH_CHECK(pLink != NULL, XFALSE);
    int nChannel = CORVALINTH_DC(pLink);
    // Zero means no close is pending. This test comes ahead of the nIdleMs one because a closing
    // link no longer counts as connected, and because the wait for a close has to end even when
    // the idle check is switched off.
    if (pLink->nCloseAskedMs != 0 && nChannel >= 0 &&
        Corvalinth_WebRTC_NowMs() - pLink->nCloseAskedMs > CORVALINTH_WEBRTC_CLOSE_WAIT_MS) {
        int nPeer = CORVALINTH_PC(pLink);
        XLog_Display(XLOG_WARN, XTRUE, "WebRTC peer did not close the data channel in time: pc(%d), dc(%d)",
                     nPeer, nChannel);
        /* A path that no longer carries anything cannot carry the close either: the connection goes
         * whole, once what already arrived on it has been taken. */
        Corvalinth_WebRTC_ProcessQueue(pLink);
        Corvalinth_WebRTC_Destroy(pLink);
        XLog_Display(XLOG_NOTE, XTRUE, "WebRTC P2P data channel is inactive: pc(%d), dc(%d), pipefd(%d)",
                     nPeer, nChannel, pLink->nPipeFds[0]);
        return XTRUE;
    }
    // IdleLimitMs yields 0 when there is no keepalive, as silence then proves nothing.
    if (nIdleMs == 0 || !Corvalinth_WebRTC_IsConnected(pLink)) return XFALSE;
    uint64_t nNow = Corvalinth_WebRTC_NowMs();
    /* Messages still waiting in the queue mean this side is the one not reading (its screen is
     * behind): the channel is carrying, and closing it would throw the queue away. */
    XSync_Lock(&pLink->queueLock);
    xbool_t bWaiting = pLink->nQueuedBytes > 0;
    XSync_Unlock(&pLink->queueLock);
    // Moves the last receipt to now, so the full idle time starts over. With a limit of 5000 ms, a
    // queue last seen filled at 20000 allows closing only after 25000.
    if (bWaiting) std::atomic_ref<uint64_t>(pLink->nLastRecvMs).store(nNow);
    uint64_t nLast = std::atomic_ref<uint64_t>(pLink->nLastRecvMs).load();
    // A message can be stamped after nNow was read. With nNow 1000 and nLast 1002, the unsigned
    // difference would wrap to a huge number and close a working channel, hence the comparison
    // first.
    if (nNow < nLast || nNow - nLast <= nIdleMs) return XFALSE;
    /* What it did not deliver goes by the relay again: the packet path keeps it until the peer
     * acknowledged it. */
    XLog_Display(XLOG_WARN, XTRUE,
                 "WebRTC data channel carried nothing for %llu ms, going back to the relay: pc(%d), dc(%d)",
                 (unsigned long long)(nNow - nLast), CORVALINTH_PC(pLink), CORVALINTH_DC(pLink));
    int nPeer = CORVALINTH_PC(pLink);
    Corvalinth_WebRTC_Destroy(pLink);
    XLog_Display(XLOG_NOTE, XTRUE, "WebRTC P2P data channel is inactive: pc(%d), dc(%d), pipefd(%d)", nPeer,
                 nChannel, pLink->nPipeFds[0]);
    return XTRUE;
}

// Returns -1 both without a channel and when the library cannot tell; 0 means that everything sent
// has been acknowledged.
int Corvalinth_WebRTC_Unacknowledged(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, -1);
    int nChannel = CORVALINTH_DC(pLink);
    rtcAckState state;
    if (nChannel < 0 || rtcGetAckState(nChannel, &state) < 0) return -1;
    return state.unacknowledged;
}

// Only begins the close: the channel id stays valid so that what the peer has already sent can
// still arrive.
static void Corvalinth_WebRTC_GiveUp(corvalinth_webrtc_t *pLink, const char *pWhy) {
    XLog_Display(XLOG_NOTE, XTRUE,
                 "WebRTC data channel given up, going back to the relay: %s: pc(%d), dc(%d)", pWhy,
                 CORVALINTH_PC(pLink), CORVALINTH_DC(pLink));
    Corvalinth_WebRTC_CloseGracefully(pLink);
}

xbool_t Corvalinth_WebRTC_PeerLeft(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, XFALSE);
    // Shortly after the channel opens, packets the peer sent earlier by the relay may still be
    // coming in, so they do not yet show that it has left the channel.
    if (!Corvalinth_WebRTC_IsConnected(pLink) ||
        Corvalinth_WebRTC_NowMs() - pLink->nOpenedMs < CORVALINTH_WEBRTC_SETTLE_MS)
        return XFALSE;
    Corvalinth_WebRTC_GiveUp(pLink, "the peer's packets come by the relay");
    return XTRUE;
}

xbool_t Corvalinth_WebRTC_CheckStalled(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK(pLink != NULL, XFALSE);
    rtcAckState state;
    if (!Corvalinth_WebRTC_IsConnected(pLink) || rtcGetAckState(CORVALINTH_DC(pLink), &state) < 0)
        return XFALSE;
    // The bound grows with the round trip, so a slow path is not mistaken for a dead one. If the
    // fixed bound were 3000 ms and the factor 4, a round trip of 200 ms would give 3000 and one of
    // 1000 ms would give 4000.
    int nBoundMs = XSTD_MAX(CORVALINTH_WEBRTC_STALL_MS, CORVALINTH_WEBRTC_STALL_RTTS * state.rttMs);
    // With nothing outstanding there is nothing to wait for, so a quiet channel is never called
    // stalled. Silence is CheckIdle's concern.
    if (state.unacknowledged == 0 || state.stalledMs < nBoundMs) return XFALSE;
    char sWhy[128];
    snprintf(sWhy, sizeof(sWhy), "%d messages unacknowledged for %d ms (round trip %d ms)",
             state.unacknowledged, state.stalledMs, state.rttMs);
    Corvalinth_WebRTC_GiveUp(pLink, sWhy);
    return XTRUE;
}

// Leaves room for two keepalive periods and a margin, so a single lost keepalive does not end the
// channel: 10000 ms gives 20000 plus the margin. Zero stays zero and switches the idle check off.
uint64_t Corvalinth_WebRTC_IdleLimitMs(uint64_t nKeepaliveMs) {
    return nKeepaliveMs == 0 ? 0 : 2 * nKeepaliveMs + CORVALINTH_WEBRTC_IDLE_MARGIN_MS;
}

// The callbacks come off before the close, so a channel closed from this side sends no closed
// event to the link. rtcDelete then gives up the id, which must not be used afterwards. A negative
// id is ignored.
void Corvalinth_WebRTC_CloseDataChannel(int nDataChannelID) {
    if (nDataChannelID < 0) return;
    rtcSetUserPointer(nDataChannelID, NULL);
    rtcSetOpenCallback(nDataChannelID, NULL);
    rtcSetClosedCallback(nDataChannelID, NULL);
    rtcSetErrorCallback(nDataChannelID, NULL);
    rtcSetMessageCallback(nDataChannelID, NULL);
    rtcSetBufferedAmountLowCallback(nDataChannelID, NULL);
    rtcClose(nDataChannelID);
    rtcDelete(nDataChannelID);
}

/* A message callback waiting for room in the queue holds the library's callback lock, which taking
 * the callbacks off the channel needs: make it give up first. */
static void Corvalinth_WebRTC_SetClosing(corvalinth_webrtc_t *pLink, xbool_t bClosing) {
    if (!pLink->bLockReady) return;
    XSync_Lock(&pLink->queueLock);
    // Changed under the queue lock and followed by a broadcast, so a thread that checks the flag
    // under the same lock before it waits cannot miss the change.
    pLink->bClosing = bClosing;
    XSync_CondBroadcast(&pLink->queueRoom);
    XSync_Unlock(&pLink->queueLock);
}

void Corvalinth_WebRTC_CloseGracefully(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    int nChannel = CORVALINTH_DC(pLink);
    // A second call does nothing, so the close text is not sent twice and the deadline does not
    // move. The same holds when the peer asked first, since CloseAsked sets the time as well.
    if (nChannel < 0 || pLink->nCloseAskedMs != 0) return;
    XLog_Display(XLOG_INFO, XTRUE, "Closing the WebRTC data channel: pc(%d), dc(%d)", CORVALINTH_PC(pLink),
                 nChannel);
    /* From here on this side sends by the relay; the channel stays open for what the peer sent. */
    pLink->bConnected = XFALSE;
    // Starts the wait that CheckIdle limits to CORVALINTH_WEBRTC_CLOSE_WAIT_MS.
    pLink->nCloseAskedMs = Corvalinth_WebRTC_NowMs();
    // The length -1 tells the library to send a null-terminated text message. If even that cannot
    // be sent, no answer will come, so the channel is closed at once.
    if (rtcSendMessage(nChannel, CORVALINTH_WEBRTC_CLOSE_TEXT, -1) < 0) rtcClose(nChannel);
}

/* The close text arrived (event thread), behind everything the peer sent on the channel. As the
 * answer to our own request it says nothing more is coming: the channel closes now. As the peer's
 * request it is answered with the same text behind this side's last message, and the peer closes:
 * the side whose close could overtake data in flight towards it is never the one that closes, since
 * the stack throws away what is still queued for a stream when the stream's reset arrives. */
void Corvalinth_WebRTC_CloseAsked(corvalinth_webrtc_t *pLink, int nDataChannelID) {
    pLink->bConnected = XFALSE;
    // Suppose A asks: B has no time set, so it stamps one and answers; A has one, takes the text
    // as the answer and closes. If both ask at the same moment, each takes the other's request as
    // its answer and both close.
    if (pLink->nCloseAskedMs != 0) {
        // Ends the wait, so CheckIdle does not later report a peer that did in fact answer.
        pLink->nCloseAskedMs = 0;
        rtcClose(nDataChannelID);
        return;
    }
    /* The peer has its answer wait for; the channel closes from here if it never does. */
    pLink->nCloseAskedMs = Corvalinth_WebRTC_NowMs();
    if (rtcSendMessage(nDataChannelID, CORVALINTH_WEBRTC_CLOSE_TEXT, -1) < 0) rtcClose(nDataChannelID);
}

// Brings the link back to its unconnected state and can be called with nothing open. The socket
// pair, the lock and the configured servers stay, so NewPeer can use the link again; only Clear
// gives up the pair and the lock.
void Corvalinth_WebRTC_Destroy(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    // Must come first: a message callback waiting for queue room would otherwise block the removal
    // of the callbacks below.
    Corvalinth_WebRTC_SetClosing(pLink, XTRUE);
    // A new connection must not inherit an old close deadline, or CheckIdle would soon tear it
    // down.
    pLink->nCloseAskedMs = 0;
    int nChannel = CORVALINTH_DC(pLink);
    if (nChannel >= 0) Corvalinth_WebRTC_CloseDataChannel(nChannel);
    Corvalinth_WebRTC_StoreID(&pLink->nDataChannelID, -1);

    int nPeer = CORVALINTH_PC(pLink);
    if (nPeer >= 0) {
        rtcClosePeerConnection(nPeer);
        /* Returns once none of its callbacks runs any more, so nothing below races with them. */
        rtcDeletePeerConnection(nPeer);
    }
    Corvalinth_WebRTC_StoreID(&pLink->nPeerConnectionID, -1);
    /* An answering side may have recorded a channel while the connection was going. */
    Corvalinth_WebRTC_StoreID(&pLink->nDataChannelID, -1);

    pLink->bConnected = XFALSE;
    // Emptied only after the connection is deleted, so no callback can add another event of the
    // old connection behind it.
    Corvalinth_WebRTC_DrainQueue(pLink);
    Corvalinth_WebRTC_DropJoin(pLink);
    Corvalinth_WebRTC_FreePendingIce(pLink);
    // Counts every call, including those that found nothing open.
    pLink->nTeardowns++;
    // Lets callbacks wait for queue room again, which the next connection on this link needs.
    Corvalinth_WebRTC_SetClosing(pLink, XFALSE);
}

void Corvalinth_WebRTC_Clear(corvalinth_webrtc_t *pLink) {
    CORVALINTH_CHECK_VOID(pLink != NULL);
    // The connection has to go before the sockets and the lock, because its callbacks may use them
    // until it is deleted.
    Corvalinth_WebRTC_Destroy(pLink);
    for (int i = 0; i < 2; i++) {
        if (pLink->nPipeFds[i] != -1) xclosesock(pLink->nPipeFds[i]);
        // With the descriptors at -1, a second Clear does not close numbers the system may have
        // given to something else by then.
        pLink->nPipeFds[i] = -1;
    }
    if (pLink->bLockReady) {
        XSync_CondDestroy(&pLink->queueRoom);
        XSync_Destroy(&pLink->queueLock);
        pLink->bLockReady = XFALSE;
    }
}

void Corvalinth_WebRTC_Cleanup(void) {
    rtcCleanup();
    /* GLib's and GStreamer's threads outlive the clean-up and may still log: not into a logger
     * the program is about to destroy. */
    rtcInitLogger(RTC_LOG_NONE, NULL);
    // The next link to connect sets up the logger again, with its own level in place of the one
    // just silenced.
    g_bRtcInitialized = XFALSE;
}
