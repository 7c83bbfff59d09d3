/*
 * A peer link that never comes up: offers, answers and sends return an error, IsConnected is
 * always false and neither callback is called. The only live state is the socket pair, which Init
 * creates, GetPipeFd exposes one end of, ProcessQueue drains and Clear closes, so Init must run
 * first.
 */
#include "webrtc_fallback.h"

#include "log.h"
#include "sock.h"
#include "sock_io.h"

#include <string.h>

void Corvalinth_WebRTC_Init(corvalinth_webrtc_t *pLink) {
    if (pLink == NULL) return;
    memset(pLink, 0, sizeof(*pLink));
    pLink->logLevel = RTC_LOG_ERROR;
    pLink->nPeerConnectionID = -1;
    pLink->nDataChannelID = -1;
    if (XSock_CreatePair(pLink->nPipeFds) != 1) {
        // The memset left zero here, a valid descriptor that Clear would close; -1 marks no pair.
        pLink->nPipeFds[0] = pLink->nPipeFds[1] = -1;
        return;
    }
    // ProcessQueue reads until nothing is left, so a blocking end would hang it there.
    XSock_SetNonBlockFD(pLink->nPipeFds[0], XTRUE);
    XSock_SetNonBlockFD(pLink->nPipeFds[1], XTRUE);
}

int Corvalinth_WebRTC_GetPipeFd(corvalinth_webrtc_t *pLink) {
    return pLink != NULL ? pLink->nPipeFds[0] : -1;
}

void Corvalinth_WebRTC_ProcessQueue(corvalinth_webrtc_t *pLink) {
    if (pLink == NULL || pLink->nPipeFds[0] < 0) return;
    uint8_t buffer[64];
    xsock_io_err_t eError;
    while (XSock_RecvRaw(pLink->nPipeFds[0], buffer, sizeof(buffer), &eError) > 0) {}
}

void Corvalinth_WebRTC_SetIceServers(corvalinth_webrtc_t *, char (*)[256], uint8_t) {}

XSTATUS Corvalinth_WebRTC_CreateOffer(corvalinth_webrtc_t *) {
    return XSTDERR;
}

XSTATUS Corvalinth_WebRTC_HandleAnswer(corvalinth_webrtc_t *pLink, const char *) {
    XLog_Display(XLOG_WARN, XTRUE, "Dropping WebRTC answer, peer connection not exists: dc(%d)",
                 pLink != NULL ? pLink->nDataChannelID : -1);
    return XSTDERR;
}

XSTATUS Corvalinth_WebRTC_HandleIceCandidate(corvalinth_webrtc_t *, const char *, const char *) {
    // Candidates are ignored but reported as success, unlike an answer.
    return XSTDOK;
}

XSTATUS Corvalinth_WebRTC_Send(corvalinth_webrtc_t *, const uint8_t *, size_t) {
    return XSTDERR;
}

xbool_t Corvalinth_WebRTC_IsConnected(corvalinth_webrtc_t *) {
    return XFALSE;
}

void Corvalinth_WebRTC_Clear(corvalinth_webrtc_t *pLink) {
    if (pLink == NULL) return;
    // Taken by reference, so the -1 is stored and a second Clear closes nothing.
    for (int &nFd : pLink->nPipeFds) {
        if (nFd >= 0) xclosesock(nFd);
        nFd = -1;
    }
}

void Corvalinth_WebRTC_Cleanup(void) {}
