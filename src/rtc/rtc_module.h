/*
 * The seam between the programs and the GStreamer side of the layer. GStreamer and GLib are large
 * and start threads of their own; a program that never opens a direct channel (a usage message, a
 * failed login) should not pay for them. So the webrtcbin side is a module of its own, loaded by
 * the first call that needs it (a peer connection, or a logger to install), and the programs link
 * only the small loader, which forwards every call through one table.
 */
#ifndef CORV_RTC_MODULE_H
#define CORV_RTC_MODULE_H

#include "rtc/rtc.h"

/* X(return type, name, parameters, arguments) for every function of the interface: the two that
 * load the module, then the rest. */
#define CORV_RTC_LOADING_FUNCTIONS(X)                                                                        \
    X(void, rtcInitLogger, (rtcLogLevel level, rtcLogCallbackFunc cb), (level, cb))                          \
    X(int, rtcCreatePeerConnection, (const rtcConfiguration *config), (config))
#define CORV_RTC_FORWARDED_FUNCTIONS(X)                                                                      \
    X(void, rtcSetUserPointer, (int id, void *ptr), (id, ptr))                                               \
    X(int, rtcClosePeerConnection, (int pc), (pc))                                                           \
    X(int, rtcDeletePeerConnection, (int pc), (pc))                                                          \
    X(int, rtcSetLocalDescriptionCallback, (int pc, rtcDescriptionCallbackFunc cb), (pc, cb))                \
    X(int, rtcSetLocalCandidateCallback, (int pc, rtcCandidateCallbackFunc cb), (pc, cb))                    \
    X(int, rtcSetStateChangeCallback, (int pc, rtcStateChangeCallbackFunc cb), (pc, cb))                     \
    X(int, rtcSetIceStateChangeCallback, (int pc, rtcIceStateChangeCallbackFunc cb), (pc, cb))               \
    X(int, rtcSetGatheringStateChangeCallback, (int pc, rtcGatheringStateCallbackFunc cb), (pc, cb))         \
    X(int, rtcSetSignalingStateChangeCallback, (int pc, rtcSignalingStateCallbackFunc cb), (pc, cb))         \
    X(int, rtcSetDataChannelCallback, (int pc, rtcDataChannelCallbackFunc cb), (pc, cb))                     \
    X(int, rtcSetRemoteDescription, (int pc, const char *sdp, const char *type), (pc, sdp, type))            \
    X(int, rtcAddRemoteCandidate, (int pc, const char *cand, const char *mid), (pc, cand, mid))              \
    X(int, rtcCreateDataChannel, (int pc, const char *label), (pc, label))                                   \
    X(int, rtcClose, (int id), (id))                                                                         \
    X(int, rtcDelete, (int id), (id))                                                                        \
    X(int, rtcSetOpenCallback, (int id, rtcOpenCallbackFunc cb), (id, cb))                                   \
    X(int, rtcSetClosedCallback, (int id, rtcClosedCallbackFunc cb), (id, cb))                               \
    X(int, rtcSetErrorCallback, (int id, rtcErrorCallbackFunc cb), (id, cb))                                 \
    X(int, rtcSetMessageCallback, (int id, rtcMessageCallbackFunc cb), (id, cb))                             \
    X(int, rtcSetBufferedAmountLowThreshold, (int id, int amount), (id, amount))                             \
    X(int, rtcSetBufferedAmountLowCallback, (int id, rtcBufferedAmountLowCallbackFunc cb), (id, cb))         \
    X(int, rtcSendMessage, (int id, const char *data, int size), (id, data, size))                           \
    X(int, rtcGetBufferedAmount, (int id), (id))                                                             \
    X(int, rtcGetAckState, (int id, rtcAckState *state), (id, state))                                        \
    X(void, rtcCleanup, (void), ())
#define CORV_RTC_FUNCTIONS(X) CORV_RTC_LOADING_FUNCTIONS(X) CORV_RTC_FORWARDED_FUNCTIONS(X)

#define CORV_RTC_SLOT(ret, name, params, args) ret(*name) params;
struct CorvRtcInterface {
    CORV_RTC_FUNCTIONS(CORV_RTC_SLOT)
};
#undef CORV_RTC_SLOT

/* The module's one exported symbol. */
#define CORV_RTC_ENTRY "CorvRtc_Interface"
extern "C" const CorvRtcInterface *CorvRtc_Interface(void);

#endif /* CORV_RTC_MODULE_H */
