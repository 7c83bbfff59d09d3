/*
 * The session engine of corvcli: the one context record, the two process-wide globals, the API
 * instance's callback and the message handling behind it. Everything here runs on the event thread;
 * standard input is one of the loop's descriptors, and the WebRTC library's threads reach it only
 * through a registered socket pair.
 */
#ifndef CORVALINTH_CLIENT_H
#define CORVALINTH_CLIENT_H

#include "config.h"
#include "net/addr.h"
#include "net/api.h"
#include "net/ws.h"
#include "packet_path.h"
#include "protocol.h"
#include "srp.h"
#include "transfer.h"
#include "webrtc/webrtc.h"
#include "xstd.h"

#include <atomic>

/* Keys typed before the login completed are kept up to this many bytes. */
/* The exchange with the relay up to its upgrade answer (resolving, connecting, TLS, upgrade) ends
 * after this long, however slowly the relay keeps sending. */
#define CORVALINTH_UPGRADE_TIMEOUT_MS 30000

/* The client's custom descriptors in its event loop, told apart by their endpoint's kind. */
#define CORVALINTH_SESSION_STDIN 1 /* standard input */
#define CORVALINTH_SESSION_PIPE 2  /* the direct path's notification socket */

#define CORVALINTH_STDOUT_FD 1
#define CORVALINTH_STDERR_FD 2

#define CORVALINTH_TYPEAHEAD_MAX 4096
/* Input that is no terminal (a pipe, a file) is held whole for the login instead: reading pauses
 * once this much is held, and the rest of a pipe whose writer is gone still fits behind it. */
#define CORVALINTH_INPUT_PAUSE_AT (64 * 1024)
#define CORVALINTH_INPUT_HOLD_MAX (2 * CORVALINTH_INPUT_PAUSE_AT)
/* Once standard input has ended, the login and the sending of what it held must be done within
 * this long; CORVCLI_INPUT_END_WAIT_SEC (1 to 3600) replaces it for tests. */
/* The end of input goes once the remote terminal's output has been quiet this long (its program
 * waits for input, as a person waits for the prompt), and again after as much quiet, at most this
 * many times in all. */
#define CORVALINTH_EOF_QUIET_MS 1000
#define CORVALINTH_EOF_TRIES 3
#define CORVALINTH_INPUT_END_WAIT_SEC 30
/* A login step the agent has not answered for this long is said to the user (once). */
#define CORVALINTH_AGENT_WAIT_NOTICE_MS 3000
/* Terminal output written per loop pass, so that keys are read between the writes to a slow screen. */
#define CORVALINTH_TERM_PASS_MAX (64 * 1024)
/* Terminal output held before the relay and the channel are no longer read; they are read again
 * once half of it is written. */
#define CORVALINTH_TERM_HOLD_MAX (1024 * 1024)

/* Saved console state: the mode words read at connection and whether to put them back. */
typedef struct corvalinth_client_io_ {
    uint32_t nSavedInMode;
    uint32_t nSavedOutMode;
    xbool_t bSavedIn;
    xbool_t bSavedOut;
    xbool_t bRaw;
    /* The terminal's own descriptors, kept at the first connection: the modes are read and put
     * back through them, so a closed or reused descriptor 0 or 1 cannot leave the terminal raw. */
    int nInFD;
    int nOutFD;
    xbool_t bKept;
} corvalinth_client_io_t;

typedef struct corvalinth_winsize_ {
    uint16_t ws_row;
    uint16_t ws_col;
    uint16_t ws_xpixel;
    uint16_t ws_ypixel;
} corvalinth_winsize_t;

/* Login progress of one WebSocket connection. Every change goes through Corvalinth_Client_SetLogin,
 * which refuses the steps not drawn here and keeps the derived record fields in step:
 *
 *   CONNECTING --upgrade answered, role sent--> ROLE_SENT --"start" cmd, hello sent--> HELLO_SENT
 *   HELLO_SENT --"challenge", proof sent--> PROOF_SENT --"result" "ok", M2 verified--> DONE
 *   any state but DONE --auth failure or an auth message out of turn--> REFUSED (session ends)
 *   any state --new connection--> CONNECTING
 *
 * One hello and one challenge per connection: a relay that could ask again would learn from each
 * proof whether a guessed password was right. bRoleSent and bAuthDone are read from this state;
 * bInputBlocked, bLogMuted and bHaveSize are not login steps (a notice shown once, the screen log
 * muted by terminal output, a size remembered across connections) and keep their own flags. */
typedef enum {
    CORVALINTH_LOGIN_CONNECTING = 0,
    CORVALINTH_LOGIN_ROLE_SENT,
    CORVALINTH_LOGIN_HELLO_SENT,
    CORVALINTH_LOGIN_PROOF_SENT,
    CORVALINTH_LOGIN_DONE,
    CORVALINTH_LOGIN_REFUSED,
} corvalinth_login_t;

typedef struct corvalinth_client_ctx_ {
    corvalinth_cfg_t *pCfg; /* main's record; the engine wipes its password, nothing else */
    corvalinth_winsize_t lastSize;
    corvalinth_webrtc_t webrtc;
    corvalinth_transfer_t transfer;
    corvalinth_srp_client_t srp;
    corvalinth_client_io_t io;
    corvalinth_path_t path;        /* keys, counters, held packets and the packet buffers of the session */
    xapi_session_t *pPipeSession;  /* borrowed from the API instance */
    xapi_session_t *pWsSession;    /* borrowed from the API instance */
    xapi_session_t *pStdinSession; /* borrowed from the API instance */
    xbyte_buffer_t termOut;        /* output taken from the agent and not yet written to the terminal */
    xbool_t bOutputHeld;           /* the relay and the channel are not read until termOut drains */
    xbool_t bInputHeld;            /* standard input is not read while the path to the agent is full */
    uint32_t nSessionId;
    xbool_t bRoleSent;
    xbool_t bLogMuted;
    xbool_t bHaveSize;
    xbool_t bAuthDone;
    xbool_t bInputBlocked;     /* more was typed before the login than is kept; said once */
    xbool_t bTermMidLine;      /* the last byte written to the terminal did not end a line */
    corvalinth_login_t eLogin; /* written only by Corvalinth_Client_SetLogin */
    /* Answers a relay asked for while it was not reading: one of each kind is kept, a newer ping
     * replacing the older one, and they go out once the transmit buffer has drained. */
    uint8_t aPongPayload[XWS_CONTROL_MAX];
    size_t nPongPayload;
    xbool_t bPongPending;
    xbool_t bKeepalivePending;
    xbool_t bSizeUnknown; /* the terminal reported no size; said once, nothing sent */
    size_t nTypeAhead;
    uint8_t typeAhead[CORVALINTH_INPUT_HOLD_MAX]; /* sent sealed once the login completed, then wiped */
    xbool_t bInputCut;        /* input that is no terminal did not fit the hold: the end says so */
    xbool_t bStdinPaused;     /* reading of standard input is off (full path, or a full hold) */
    xbool_t bInputEnded;      /* standard input ended (end of file, hang-up, failure or close) */
    uint64_t nInputEndMs;     /* when it ended */
    uint64_t nInputSent;      /* bytes of it sent to the agent */
    xbool_t bInputMidLine;    /* the last byte of input sent did not end a line */
    uint32_t nEofSent;        /* times the remote terminal was given the end of input */
    uint64_t nLastEofMs;      /* when it was last given */
    uint64_t nLastOutputMs;   /* when the agent's terminal last sent output; 0: never */
    uint64_t nInputSentAllMs; /* when everything of an ended input had left; 0: not yet */
    uint32_t nInputEndWaitSec;
    uint64_t nLoginStepMs;     /* when the last login message went out */
    xbool_t bAgentWaitSaid;    /* the user was told the agent has not answered */
    uint64_t nLastRelayMs;     /* when the relay connection last carried anything to us */
    uint32_t nRelayPingSec;    /* silence from the relay after which the client pings it */
    uint64_t nRelayPingMs;     /* when that ping went out; lost at 1.5 times nRelayPingSec unanswered */
    uint64_t nLastAgentPingMs; /* when the agent's last keep-alive ping arrived, by either path; 0: none */
    uint64_t nAgentPingGapMs;  /* the gap between its last two pings: its cadence; 0 until known */
} corvalinth_ctx_t;

/* Only ever set to 1 (signal handler, end of input, close, "closed" status, a bad data-channel
 * message); read by the loop after each pass. */
extern std::atomic<uint8_t> g_bFinish;
/* Set by the SIGWINCH handler; the loop reads the window size only then. */
extern std::atomic<uint8_t> g_bWindowChanged;

/* Silence from the relay after which the client pings it; a relay frozen for good is taken as lost
 * 2.5 times this long after its last frame. CORVCLI_RELAY_PING_SEC (1 to 3600) replaces it. */
#define CORVALINTH_RELAY_PING_SEC 10

/* Zeroes the record and prepares E2E, SRP, WebRTC link and transfer state. */
void Corvalinth_Client_Init(corvalinth_ctx_t *pCtx);

/* Wipes and releases the session's packet buffers (they are only emptied between packets). */
void Corvalinth_Client_ClearBuffers(corvalinth_ctx_t *pCtx);
/* Prepares the packet path of the record with the client's channel, relay and dispatcher. */
void Corvalinth_Client_InitPath(corvalinth_ctx_t *pCtx);

/* Moves the login to eNext when the diagram above allows it (bRoleSent and bAuthDone follow);
 * XFALSE, with nothing changed, for a step out of turn. */
xbool_t Corvalinth_Client_SetLogin(corvalinth_ctx_t *pCtx, corvalinth_login_t eNext);

/* The fixed shutdown order, also for every exit before the loop (pApi null when no instance was
 * made): console restored, password wiped, WebRTC link cleared, API instance destroyed (closing
 * every session), keys and held packets wiped. Safe to run after the session's own close. */
void Corvalinth_Client_Shutdown(corvalinth_ctx_t *pCtx, corvalinth_cfg_t *pCfg, xapi_t *pApi);

/* The API instance's callback: 1 go on, 0 after a custom session closed, -1 close / stop. */
int Corvalinth_Client_ServiceCallback(xapi_ctx_t *pCtx, xapi_session_t *pSession);
int Corvalinth_Client_HandshakeRequest(xapi_ctx_t *pCtx, xapi_session_t *pSession);
int Corvalinth_Client_HandleStdin(xapi_session_t *pSession);
/* The signalling URL must name a WebSocket relay: "ws://" or "wss://" (any case), a host and a port
 * from 1 to 65535 (or the scheme's default). True with pLink filled. */
xbool_t Corvalinth_Client_CheckSignalingUrl(const char *pUrl, xlink_t *pLink);
/* The routing key from the "rk" member of the access token's payload (no signature check). */
xbool_t Corvalinth_Client_ExtractRoutingKey(corvalinth_cfg_t *pCfg);
void Corvalinth_Client_RestoreIO(corvalinth_ctx_t *pCtx);
void Corvalinth_Client_EnableRawIO(corvalinth_ctx_t *pCtx);
void Corvalinth_Client_CleanseSecretCtx(corvalinth_ctx_t *pCtx);

/* Message handling: every packet from the relay or the data channel. */
int Corvalinth_Client_HandleMessage(corvalinth_ctx_t *pCtx, const uint8_t *pData, size_t nLength,
                                    const char *pTransport);
int Corvalinth_Client_DispatchMessage(corvalinth_ctx_t *pCtx, corvalinth_pkg_t *pPkg, const char *pTransport);
int Corvalinth_Client_SendAuthHello(corvalinth_ctx_t *pCtx);
int Corvalinth_Client_Transfer_SendCb(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength,
                                      void *pCtx);
void Corvalinth_Client_WebRTC_SignalCb(const char *pJson, size_t nLength, void *pCtx);
void Corvalinth_Client_WebRTC_DataCb(const uint8_t *pData, size_t nLength, void *pCtx);
/* The WebRTC layer's log level for the configuration's log settings as they stand, never none: the
 * layer then routes GLib's and GStreamer's messages into the logger instead of GLib printing them. */
rtcLogLevel Corvalinth_Client_RtcLogLevel(const corvalinth_cfg_t *pCfg);
/* Sends the window size when it changed; a size of 0x0 is unknown: nothing is sent (the agent keeps
 * its default) and it is said once. */
int Corvalinth_Client_SendResize(corvalinth_ctx_t *pCtx);
/* Standard input ended, however that came: recorded once. Once the login completed, everything
 * read was sent and the remote output is quiet, the remote terminal is given the end of input as a
 * person gives it (the end-of-file character on a line of its own, again after more quiet, a few
 * times at most) and the session goes on until the agent closes it; a login that does not
 * complete in time ends it. */
void Corvalinth_Client_NoteInputEnd(corvalinth_ctx_t *pCtx);
/* Sends what was typed during the login, sealed, and wipes it; 1, or -1 when sending failed. */
int Corvalinth_Client_SendTypeAhead(corvalinth_ctx_t *pCtx);
/* Hands on held sealed packets whose turn has come (or whose gap timed out): the dispatch result
 * of the last one, 1 when none was ready. */
int Corvalinth_Client_ReleaseHeld(corvalinth_ctx_t *pCtx, const char *pTransport);
/* Gives up a direct channel that stopped acknowledging, and sends by the relay what a channel that
 * is no longer used did not deliver: 1, or -1 when the relay failed. For the loop's ticks. */
int Corvalinth_Client_CheckChannel(corvalinth_ctx_t *pCtx);
/* Answers a keep-alive "ping" now, or once the relay has taken what is queued (one answer kept). */
int Corvalinth_Client_AnswerKeepalive(corvalinth_ctx_t *pCtx);
/* Records an agent's ping arriving at nNowMs, from which its cadence is learnt. */
void Corvalinth_Client_NoteAgentPing(corvalinth_ctx_t *pCtx, uint64_t nNowMs);
/* How long the open channel may stay silent before it is taken for lost: two of the agent's ping
 * intervals and a margin once its cadence is known; 0 (no limit) before. */
uint64_t Corvalinth_Client_ChannelIdleLimitMs(const corvalinth_ctx_t *pCtx);
/* Sends the answers kept by the two above: the transmit buffer has drained. */
/* Queues one pong ahead of the session's data. Returns 0, or -1 when it cannot be queued. */
int Corvalinth_Client_PutPong(xapi_session_t *pSession, const uint8_t *pPayload, size_t nPayload);
int Corvalinth_Client_FlushAnswers(corvalinth_ctx_t *pCtx);
/* Sends one protocol message: numbered and sealed after the login, on the data channel while it is
 * open, else as a masked binary frame to the relay. The header stays the caller's. */
int Corvalinth_Client_SendMsg(corvalinth_ctx_t *pCtx, xjson_obj_t *pHeader, const uint8_t *pPayload,
                              size_t nLength);
int Corvalinth_Client_SendFrame(xapi_session_t *pSession, const uint8_t *pPayload, size_t nLength,
                                xws_frame_type_t eType);
/* Writes all of it to standard output: 1, or -1 on a failing write or once a signal came; a full
 * non-blocking output is waited for. */
int Corvalinth_Client_WriteAll(const uint8_t *pData, size_t nLength);
/* The same on any descriptor (standard error for the lines the user must see). */
int Corvalinth_Client_WriteFd(int nFD, const uint8_t *pData, size_t nLength);
/* Writes up to nMax bytes of the held terminal output, joined into as few writes as the terminal
 * takes, and drops them from the front: 1, or -1 on a failing write. */
int Corvalinth_Client_FlushTerminal(corvalinth_ctx_t *pCtx, size_t nMax);
/* How long the next loop pass may wait for an event: not at all while terminal output is held. */
int Corvalinth_Client_NextWaitMs(const corvalinth_ctx_t *pCtx, int nIdleMs);

#endif /* CORVALINTH_CLIENT_H */
