/*
 * The WebRTC link's interface for builds without the link itself: the notification socket pair
 * exists, every offer fails, so the client keeps all traffic on the relay. Replaced by the real
 * link wherever webrtc.h is present.
 */
#ifndef CORVALINTH_WEBRTC_FALLBACK_H
#define CORVALINTH_WEBRTC_FALLBACK_H

#include "xstd.h"

#include <stddef.h>

typedef int rtcLogLevel;
#define RTC_LOG_ERROR 2

typedef void (*corvalinth_webrtc_signal_cb)(const char *pJson, size_t nLength, void *pCtx);
typedef void (*corvalinth_webrtc_data_cb)(const uint8_t *pData, size_t nLength, void *pCtx);

typedef struct corvalinth_webrtc_ {
    int nPeerConnectionID;
    int nDataChannelID;
    xbool_t bConnected;
    rtcLogLevel logLevel;
    corvalinth_webrtc_signal_cb signalCb;
    void *pSignalCtx;
    corvalinth_webrtc_data_cb dataCb;
    void *pDataCtx;
    int nPipeFds[2];
} corvalinth_webrtc_t;

void Corvalinth_WebRTC_Init(corvalinth_webrtc_t *pLink);
int Corvalinth_WebRTC_GetPipeFd(corvalinth_webrtc_t *pLink);
void Corvalinth_WebRTC_ProcessQueue(corvalinth_webrtc_t *pLink);
void Corvalinth_WebRTC_SetIceServers(corvalinth_webrtc_t *pLink, char (*pList)[256], uint8_t nCount);
XSTATUS Corvalinth_WebRTC_CreateOffer(corvalinth_webrtc_t *pLink);
XSTATUS Corvalinth_WebRTC_HandleAnswer(corvalinth_webrtc_t *pLink, const char *pSdp);
XSTATUS Corvalinth_WebRTC_HandleIceCandidate(corvalinth_webrtc_t *pLink, const char *pCandidate,
                                             const char *pMid);
XSTATUS Corvalinth_WebRTC_Send(corvalinth_webrtc_t *pLink, const uint8_t *pData, size_t nLength);
xbool_t Corvalinth_WebRTC_IsConnected(corvalinth_webrtc_t *pLink);
void Corvalinth_WebRTC_Clear(corvalinth_webrtc_t *pLink);
void Corvalinth_WebRTC_Cleanup(void);

#endif /* CORVALINTH_WEBRTC_FALLBACK_H */
