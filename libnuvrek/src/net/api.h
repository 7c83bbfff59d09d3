/*
 * The API service layer: one event loop per instance turned into connection-oriented sessions with
 * buffered input and output and one application callback. An application makes an xapi_t with its
 * callback, adds endpoints (outgoing connections, listeners, descriptors it owns) and calls
 * XAPI_Service repeatedly; everything else happens inside that call through the callback.
 *
 * Callback results: negative closes the session (from tick and interrupt: stops the loop), 2 asks for
 * follow-up XAPI_CB_USER events, 3 stops handling the current input, 0 or 1 go on. A session is closed
 * only by removing its descriptor from the loop; XAPI_CB_CLOSED is then raised with the session still
 * intact and the session is freed right after. A callback may disconnect its own session: the close
 * then happens as soon as the handler that raised the callback returns.
 */
#ifndef NUVREK_API_H
#define NUVREK_API_H

#include "net/event.h"
#include "net/http.h"
#include "net/sock.h"
#include "net/ws.h"
#include "sys/cpu.h"
#include "sys/xfs.h"
#include "xstd.h"

#ifndef XUINT_DEFINED
#define XUINT_DEFINED
typedef uint32_t xuint_t;
#endif

#define XAPI_RX_MAX 5120000
/* Bytes a session may hold queued for sending before its application is told to stop feeding it. */
#define XAPI_TX_CAP (4u * 1024u * 1024u)
/* Bytes of control frames a session may hold: a few answers, never a backlog. */
#define XAPI_CTRL_MAX 4096
#define XAPI_READ_CHUNK 4096
#define XAPI_NAME_MAX 128
#define XAPI_URI_MAX 2048
#define XAPI_AGENT_MAX 2048
#define XAPI_KEY_MAX 128
#define XAPI_WS_VERSION 13
#define XAPI_WS_KEY_CHARS 16
#define XAPI_WS_GUID XWS_GUID

/* Poll interest in the loop's (Winsock) bits. */
#define XAPI_EVENT_READ XPOLL_IN   /* 768 */
#define XAPI_EVENT_WRITE XPOLL_OUT /* 16 */
#define XAPI_EVENT_IO XPOLL_IO     /* 784 */

/* Enumerations have a fixed int base: values outside the names (an unknown status from a peer) stay
 * well-defined. */

/* Session type, and the selector of the status table an error or status event belongs to. */
typedef enum : int {
    XAPI_NONE = 0,
    XAPI_SELF = 1,
    XAPI_EVENT = 2,
    XAPI_HTTP = 3,
    XAPI_MDTP = 4,
    XAPI_SOCK = 5,
    XAPI_WS = 6,
} xapi_type_t;

typedef enum : int {
    XAPI_INACTIVE = 0,
    XAPI_CUSTOM = 100, /* a descriptor the application reads and writes itself */
    XAPI_SERVER = 101, /* listener */
    XAPI_CLIENT = 102, /* outgoing connection */
    XAPI_PEER = 103,   /* accepted connection, or a connected descriptor added as a peer */
} xapi_role_t;

typedef enum : int {
    XAPI_NO_STATUS = 0,
    XAPI_UNKNOWN = 0,
    XAPI_MISSING_TOKEN = 1,
    XAPI_MISSING_KEY = 2,
    XAPI_INVALID_KEY = 3,
    XAPI_INVALID_ARGS = 4,
    XAPI_INVALID_ROLE = 5,
    XAPI_INVALID_TOKEN = 6,
    XAPI_INVALID_PATH = 7,
    XAPI_ERR_AUTH = 8,
    XAPI_ERR_ALLOC = 9,
    XAPI_ERR_ASSEMBLE = 10,
    XAPI_ERR_CRYPT = 11,
    XAPI_ERR_REGISTER = 12,
    XAPI_ERR_RESOLVE = 13,
    XAPI_ERR_SUPPORT = 14,
    XAPI_ERR_FORK = 15,
    XAPI_ERR_CHMOD = 16,
    XAPI_ERR_CHOWN = 17,
    XAPI_ERR_CRTDIR = 18,
    XAPI_STATUS_OK = 100,
    XAPI_TIMER_DESTROY = 101,
    XAPI_DESTROY = 102,
    XAPI_HUNGED = 103,
    XAPI_CLOSED = 104,
} xapi_status_t;

typedef enum : int {
    XAPI_CB_ERROR = 0,
    XAPI_CB_STATUS = 1,
    XAPI_CB_HANDSHAKE_REQUEST = 2,
    XAPI_CB_HANDSHAKE_RESPONSE = 3,
    XAPI_CB_HANDSHAKE_ANSWER = 4,
    XAPI_CB_REGISTERED = 5,
    XAPI_CB_CONNECTED = 6,
    XAPI_CB_LISTENING = 7,
    XAPI_CB_INTERRUPT = 8,
    XAPI_CB_COMPLETE = 9,
    XAPI_CB_ACCEPTED = 10,
    XAPI_CB_TIMEOUT = 11,
    XAPI_CB_CLOSED = 12,
    XAPI_CB_WRITE = 13,
    XAPI_CB_READ = 14,
    XAPI_CB_PING = 15,
    XAPI_CB_PONG = 16,
    XAPI_CB_USER = 17,
    XAPI_CB_TIMER = 18,
    XAPI_CB_TICK = 19,
} xapi_cb_type_t;

typedef struct XAPI xapi_t;
typedef struct XAPISession xapi_session_t;

/* What a session's pPacket holds during a callback. */
typedef enum {
    XAPI_PACKET_NONE = 0,
    XAPI_PACKET_BYTES, /* xbyte_buffer_t: the received bytes of a raw socket session */
    XAPI_PACKET_HTTP,  /* xhttp_t: a request or answer (a WebSocket session's upgrade included) */
    XAPI_PACKET_FRAME, /* xws_frame_t: a WebSocket frame or reassembled message */
    XAPI_PACKET_MDTP   /* xpacket_t: an MDTP packet */
} xapi_packet_t;

/* What every callback receives, filled on the stack of the raising function. eStatType and nStatus
 * carry a status only for XAPI_CB_ERROR and XAPI_CB_STATUS (else XAPI_SELF and 0). */
typedef struct XAPICtx {
    xapi_cb_type_t eCbType;
    xapi_type_t eStatType;
    uint8_t nStatus;
    int nWorkerIndex;
    int nCoreIndex;
    xapi_t *pApi;
} xapi_ctx_t;

/* The session argument may be null. Beside negative (close the session) and the values each
 * callback type documents, two results mean the same everywhere: */
typedef int (*xapi_cb_t)(xapi_ctx_t *pCtx, xapi_session_t *pSession);
#define XAPI_RESULT_AGAIN 2 /* raise XAPI_CB_USER with no session, again while the result stays this */
#define XAPI_RESULT_HOLD                                                                                     \
    3 /* handle no more of this session's input in this pass; for an upgrade                                 \
       * request: no answer is built (the application answers itself) */

struct XAPI {
    xapi_cb_t callback; /* may be null */
    xevents_t events;   /* valid only while bHaveEvents is 1 */
    size_t nRxSize;     /* receive limit, default 5120000 */
    size_t nTxCap;      /* queued transmit bytes per session counted as full, default XAPI_TX_CAP */
    void *pUserCtx;
    xpid_t *pWorkerPIDs;
    xpid_t nWorkerPID;
    xuint_t nSessionCounter; /* last session id given out */
    size_t nWorkerCount;
    int nWorkerIndex; /* -1 when none */
    int nCoreIndex;   /* -1 when none */
    xbool_t bAllowMissingKey;
    xbool_t bHaveEvents;
    xbool_t bUseHashMap;
    xbool_t bSetAffinity;
    xbool_t bIsWorker;
};

/* The description of one endpoint; XAPI_InitEndpoint gives the defaults. */
typedef struct XAPIEndpoint {
    xapi_type_t eType;
    xapi_role_t eRole;
    xsock_cert_t certs;
    void *pSessionData; /* copied into the session */
    const char *pAddr;  /* host name, IPv4 literal or local-socket path */
    const char *pUri;   /* request path; null means "/" */
    const char *pUser;  /* owner of a local-socket file */
    const char *pGroup;
    xmode_t nMode;    /* permission bits of a local-socket file, 0 = leave */
    uint32_t nEvents; /* initial poll interest, 0 = the role's default */
    uint16_t nPort;
    xbool_t bExclusive;
    xbool_t bForce;
    xbool_t bUnix;
    xbool_t bTLS;
    XSOCKET nFD;     /* existing descriptor for custom and peer endpoints */
    int nCustomKind; /* the application's own kind of a custom endpoint, copied into the session; 0: none */
} xapi_endpoint_t;

/* One connection or registered descriptor; always heap-allocated by the layer. */
struct XAPISession {
    char sUserAgent[XAPI_AGENT_MAX]; /* "nuvrek/<short version>" */
    char sRealIP[XAPI_NAME_MAX];
    char sAddr[XAPI_NAME_MAX];
    char sKey[XAPI_KEY_MAX]; /* WebSocket key sent by a client or received by a server */
    char sUri[XAPI_URI_MAX];
    uint16_t nPort;
    xsock_t sock;
    xuint_t nID; /* the first session of an instance is 1 */
    int nEvents; /* the poll interest the session wants */
    xbool_t bKeepAlive;
    xbool_t bCancel; /* the next read or write event closes the session */
    xbool_t bAlloc;
    xbool_t bReadOnWrite;
    xbool_t bWriteOnRead;
    xbool_t bKeepRxBuffer;
    xbool_t bHandshakeStart;
    xbool_t bHandshakeDone;
    xbool_t bWSFragStart;
    xbyte_buffer_t rxBuffer; /* received bytes not yet consumed */
    xbyte_buffer_t txBuffer; /* bytes queued for sending */
    xbyte_buffer_t wsBuffer; /* payload of a fragmented WebSocket message */
    /* Control frames (ping, pong) sent at the next frame boundary of txBuffer, ahead of the data
     * queued there. Only WebSocket sessions whose transmit buffer holds nothing but frames use it;
     * until then control frames simply join txBuffer. */
    xbyte_buffer_t ctrlBuffer;
    size_t nTxFrameLeft;  /* bytes of the frame at the front of txBuffer still to go out */
    size_t nTxRetry;      /* length of a write the socket asked to repeat; 0 when none */
    xbool_t bTxRetryCtrl; /* that write was taken from ctrlBuffer */
    xbool_t bTxFramed;    /* txBuffer holds whole WebSocket frames from its front on */
    xevent_data_t *pEvData;
    xevent_data_t *pTimer;
    xws_frame_type_t eWSFragType;
    xapi_type_t eType;
    xapi_role_t eRole;
    xapi_t *pApi;
    void *pSessionData;
    int nCustomKind; /* the endpoint's: which of the application's custom descriptors this is */
    /* During a message-carrying callback: the message, of the kind ePacket says; null otherwise.
     * Read it through the accessors below, which answer null for another kind. */
    void *pPacket;
    xapi_packet_t ePacket;
    /* Set while a handler of this session runs: a disconnect asked for meanwhile is deferred to its
     * end, so the layer never touches a freed session. */
    int nBusy;
    xbool_t bClosePending;
};

/* Instance. */
XSTATUS XAPI_Init(xapi_t *pApi, xapi_cb_t callback, void *pUserCtx);
XSTATUS XAPI_SetRxSize(xapi_t *pApi, size_t nSize);
/* Sets the per-session cap on queued transmit bytes; 0 restores XAPI_TX_CAP. */
XSTATUS XAPI_SetTxCap(xapi_t *pApi, size_t nSize);
void XAPI_Destroy(xapi_t *pApi);
xevents_t *XAPI_GetOrCreateEvents(xapi_t *pApi);
/* An xevent_status_t: XEVENTS_SUCCESS while the caller should go on. */
xevent_status_t XAPI_Service(xapi_t *pApi, int nTimeoutMs);
size_t XAPI_GetEventCount(xapi_t *pApi);

/* Endpoints: 1, -1 on failure (reported through the callback), -2 for bad arguments. */
void XAPI_InitEndpoint(xapi_endpoint_t *pEndpt);
XSTATUS XAPI_AddEndpoint(xapi_t *pApi, xapi_endpoint_t *pEndpt);
XSTATUS XAPI_AddPeer(xapi_t *pApi, xapi_endpoint_t *pEndpt);
XSTATUS XAPI_AddEvent(xapi_t *pApi, xapi_endpoint_t *pEndpt);
XSTATUS XAPI_Connect(xapi_t *pApi, xapi_endpoint_t *pEndpt);

/* Sessions. */
XSTATUS XAPI_SetEvents(xapi_session_t *pSession, int nEvents);
XSTATUS XAPI_EnableEvent(xapi_session_t *pSession, int nEvents);
XSTATUS XAPI_DisableEvent(xapi_session_t *pSession, int nEvents);
/* Removes the session's descriptor: the session is closed and freed before the call returns, unless
 * called from inside one of this session's own callbacks, where the close follows the handler. */
XSTATUS XAPI_Disconnect(xapi_session_t *pSession);
xbyte_buffer_t *XAPI_GetTxBuff(xapi_session_t *pSession);
xbyte_buffer_t *XAPI_GetRxBuff(xapi_session_t *pSession);
/* The message of the current callback, null when there is none or it is of another kind. */
xhttp_t *XAPI_GetHttp(const xapi_session_t *pSession);
xws_frame_t *XAPI_GetFrame(const xapi_session_t *pSession);
struct XPacket *XAPI_GetMdtp(const xapi_session_t *pSession);
xbyte_buffer_t *XAPI_GetBytes(const xapi_session_t *pSession);
/* Appends the buffer's bytes to the transmit buffer; the caller enables write interest. */
XSTATUS XAPI_PutTxBuff(xapi_session_t *pSession, xbyte_buffer_t *pBuffer);
/* Builds one whole data frame (FIN set) straight into the transmit buffer, masked when the session
 * is a client; the caller enables write interest. XSTDERR (after the error callback) when the
 * buffer cannot take it. */
XSTATUS XAPI_PutFrame(xapi_session_t *pSession, const uint8_t *pPayload, size_t nLength,
                      xws_frame_type_t eType);
/* Queues one whole control frame to go out before the data queued for the session (at the next frame
 * boundary) and enables write interest. For pings and pongs: a close belongs behind the data it ends. XSTDERR
 * when more than XAPI_CTRL_MAX bytes of control frames would wait: a peer that keeps asking for answers
 * without reading them is not answered further. */
XSTATUS XAPI_PutControl(xapi_session_t *pSession, const uint8_t *pFrame, size_t nSize);
/* Bytes queued for sending, data and control. */
size_t XAPI_GetTxQueued(xapi_session_t *pSession);
/* True while the session's queued bytes reach the instance's cap: the application stops reading the
 * source that feeds this session until the call turns false again. */
xbool_t XAPI_IsTxFull(xapi_session_t *pSession);

/* Texts. */
const char *XAPI_GetStatus(xapi_ctx_t *pCtx);
const char *XAPI_GetStatusStr(xapi_status_t eStatus);
const char *XAPI_GetTypeStr(xapi_type_t eType);
xbool_t XAPI_IsDestroyEvent(xapi_ctx_t *pCtx);
xbool_t XAPI_IsSupportedRole(xapi_role_t eRole);

/* The loop bridge; installed by the layer. */
int XAPI_EventCallback(void *pEvents, void *pData, XSOCKET nFD, xevent_cb_type_t eReason);

/* Server roles: listeners, HTTP answers and authorisation, per-session timers (api_server.cpp). */
XSTATUS XAPI_Listen(xapi_t *pApi, xapi_endpoint_t *pEndpt);
int XAPI_RespondHTTP(xapi_session_t *pSession, int nCode, xapi_status_t eStatus);
int XAPI_AuthorizeHTTP(xapi_session_t *pSession, const char *pToken, const char *pKey);
XSTATUS XAPI_AddTimer(xapi_session_t *pSession, int nTimeoutMs);
XSTATUS XAPI_ExtendTimer(xapi_session_t *pSession, int nTimeoutMs);
XSTATUS XAPI_DeleteTimer(xapi_session_t *pSession);

/* Workers (api_worker.cpp): this platform starts no worker processes, and these answer with the
 * values of a single process. */
int XAPI_InitWorkers(xapi_t *pApi, size_t nWorkers, xbool_t bSetAffinity);
XSTATUS XAPI_SetWorkerAffinity(xapi_t *pApi, xbool_t bSetAffinity);
XSTATUS XAPI_SetWorkerCPUAffinity(xapi_t *pApi, size_t nIndex);
xevent_status_t XAPI_RebuildWorkerEvents(xapi_t *pApi);
int XAPI_SpawnWorker(xapi_t *pApi, size_t nIndex);
int XAPI_StopWorkerPIDs(xpid_t *pPIDs, size_t nCount, int nSignal);
int XAPI_WaitWorkerPIDs(xpid_t *pPIDs, size_t nCount);
int XAPI_WaitWorker(xapi_t *pApi, int *pStatus);
int XAPI_WaitWorkers(xapi_t *pApi);
int XAPI_StopWorkers(xapi_t *pApi, int nSignal);
int XAPI_WatchWorkers(xapi_t *pApi, xbool_t *pInterrupted);
int XAPI_InitWorkerDeathSignal(void);
xbool_t XAPI_IsWorker(xapi_t *pApi);
size_t XAPI_GetWorkerCount(xapi_t *pApi);
int XAPI_GetWorkerIndex(xapi_t *pApi);
int XAPI_GetCoreIndex(xapi_t *pApi);
xpid_t *XAPI_GetWorkerPIDs(xapi_t *pApi);
xpid_t XAPI_GetWorkerPID(xapi_t *pApi);

#endif /* NUVREK_API_H */
