/*
 * Single-threaded readiness loop over at most 1024 socket descriptors with one-shot timers kept in
 * due-time order. One callback receives every event, including the removal of every record the loop
 * owns (XEVENT_CB_CLEAR, always the record's last appearance).
 *
 * Interest and returned masks use the Winsock bit values below (768 read, 16 write, 784 both); the
 * loop translates them to and from poll()'s own bits in one place.
 */
#ifndef NUVREK_EVENT_H
#define NUVREK_EVENT_H

#include "data/hash.h"
#include "data/list.h"
#include "xstd.h"

#include <poll.h>

#ifndef XSOCKET_DEFINED
#define XSOCKET_DEFINED
/* A socket descriptor; -1 when none. */
typedef int XSOCKET;
#define XSOCK_INVALID -1
#endif

/* Winsock poll bits, the values the loop and its users work with. */
#define XPOLL_RDNORM 0x0100
#define XPOLL_RDBAND 0x0200
#define XPOLL_PRI 0x0400
#define XPOLL_WRNORM 0x0010
#define XPOLL_ERR 0x0001
#define XPOLL_HUP 0x0002
#define XPOLL_NVAL 0x0004

#define XPOLL_IN (XPOLL_RDNORM | XPOLL_RDBAND) /* 768 */
#define XPOLL_OUT XPOLL_WRNORM                 /* 16 */
#define XPOLL_IO (XPOLL_IN | XPOLL_OUT)        /* 784 */

#define XEVENTS_MAX_FDS 1024

/* One poll slot: descriptor, requested and returned masks in Winsock bits. */
typedef struct XPollFD {
    XSOCKET fd;
    int16_t events;
    int16_t revents;
} xpollfd_t;

typedef enum {
    XEVENT_TYPE_NONE = 0,
    XEVENT_TYPE_SERVER = 1,
    XEVENT_TYPE_CLIENT = 2,
    XEVENT_TYPE_PEER = 3,
    XEVENT_TYPE_EVENT = 4,
    XEVENT_TYPE_TIMER = 5,
    XEVENT_TYPE_CUSTOM = 6,
} xevent_type_t;

typedef enum {
    XEVENT_CB_NONE = 0,
    XEVENT_CB_ERROR = 1,
    XEVENT_CB_READ = 2,
    XEVENT_CB_WRITE = 3,
    XEVENT_CB_HUNGED = 4,
    XEVENT_CB_CLOSED = 5,
    XEVENT_CB_CLEAR = 6,
    XEVENT_CB_DESTROY = 7,
    XEVENT_CB_INTERRUPT = 8,
    XEVENT_CB_EXCEPTION = 9,
    XEVENT_CB_TIMEOUT = 10,
    XEVENT_CB_USER = 11,
} xevent_cb_type_t;

typedef enum {
    XEVENTS_NONE = 0,
    XEVENTS_ECTL = 1,
    XEVENTS_EMAX = 2,
    XEVENTS_ENOCB = 3,
    XEVENTS_EOMAX = 4,
    XEVENTS_EWAIT = 5,
    XEVENTS_EINTR = 6,
    XEVENTS_EALLOC = 7,
    XEVENTS_ETIMER = 8,
    XEVENTS_EEXTEND = 9,
    XEVENTS_EBREAK = 10,
    XEVENTS_ECREATE = 11,
    XEVENTS_EINSERT = 12,
    XEVENTS_EINVALID = 13,
    XEVENTS_SUCCESS = 14,
} xevent_status_t;

/* The loop's record of one descriptor or timer; allocated and freed by the loop only. */
typedef struct XEventData {
    uint64_t nTimerValue; /* timers: due time in ms since the epoch, 0 = not armed */
    xlist_t *pTimerNode;  /* timers: the list node holding this record */
    void *pContext;       /* the registrant's context */
    uint32_t nEvents;     /* requested mask; during dispatch the returned one */
    xbool_t bIsOpen;      /* 1 until the record's clear event starts */
    XSOCKET nFD;          /* -1 for timers */
    int nIndex;           /* poll slot, -1 when none */
    int nType;            /* xevent_type_t, or the owner's own kind numbers */
} xevent_data_t;

/* pEvents is the loop, pData the record (or null), nFD the descriptor (-1 when none). The result
 * tells the loop what to do next: a negative one removes the record; these three have meanings of
 * their own (XEvents_Service says where each applies); any other goes on. */
typedef int (*xevent_cb_t)(void *pEvents, void *pData, XSOCKET nFD, xevent_cb_type_t nReason);
#define XEVENT_RESULT_CHANGED 2 /* the descriptor set or the timers changed under the walk: the pass ends */
#define XEVENT_RESULT_AGAIN 3   /* call again with XEVENT_CB_USER while the result stays this */
#define XEVENT_RESULT_BREAK 4   /* the pass ends with XEVENTS_EBREAK */

typedef struct XEvents {
    xpollfd_t *pEventArray;    /* live slots are the first nEventCount */
    struct pollfd *pPollArray; /* the same slots in poll()'s bits, rebuilt for every wait */
    xlist_t timerList;
    xevent_cb_t eventCallback;
    void *pUserSpace;
    uint32_t nEventCount;
    uint32_t nEventMax;
    xbool_t bResync;
    xbool_t bUseHash;
    xbool_t bCheckDup;
    xhash_t eventsMap;
    xevent_data_t *pDispatch; /* the record being dispatched; cleared when a handler removes it */
} xevents_t;

/* XEVENTS_SUCCESS; XEVENTS_EINVALID (null loop or bUseHash 0), XEVENTS_ENOCB, XEVENTS_EALLOC.
 * nMax outside 1..1024 means 1024. */
xevent_status_t XEvents_Create(xevents_t *pEv, uint32_t nMax, void *pUser, xevent_cb_t callBack,
                               xbool_t bUseHash);
/* Raises XEVENT_CB_CLEAR for every timer, then for every descriptor (a clear handler may delete other
 * records meanwhile), frees the loop's memory and raises XEVENT_CB_DESTROY last. Descriptors are not
 * closed. */
void XEvents_Destroy(xevents_t *pEv);
/* Gives the loop a fresh poll set and table holding the same records, in a process that must not
 * share the old ones (a worker after fork). Armed timers stay armed in their due order; records stay
 * where they are, so pointers held by their owners remain valid. XEVENTS_EINVALID, XEVENTS_EALLOC or
 * XEvents_Add's status; after a failure the loop holds nothing and must not be serviced. */
xevent_status_t XEvents_Rebuild(xevents_t *pEv);

/* A new record (nIndex -1, not armed, bIsOpen 1), or null. */
xevent_data_t *XEvents_NewData(void *pCtx, XSOCKET nFd, int nType);
/* Takes the next free slot. XEVENTS_EINVALID, XEVENTS_EINSERT (already registered), XEVENTS_ECTL (full). */
xevent_status_t XEvents_Add(xevents_t *pEv, xevent_data_t *pData, int nEvents);
/* XEvents_NewData and XEvents_Add; null on any failure. */
xevent_data_t *XEvents_RegisterEvent(xevents_t *pEv, void *pCtx, XSOCKET nFd, int nEvents, int nType);
/* New requested mask for the record's slot; XEVENTS_ECTL when it has none. */
xevent_status_t XEvents_Modify(xevents_t *pEv, xevent_data_t *pData, int nEvents);
/* Removes and frees the record after one XEVENT_CB_CLEAR; the remaining slots keep their order.
 * XEVENTS_ECTL when it had no valid slot (it is freed all the same). Deleting a record whose clear event
 * is running does nothing. */
xevent_status_t XEvents_Delete(xevents_t *pEv, xevent_data_t *pData);
/* The record registered for the descriptor, or null. */
xevent_data_t *XEvents_GetData(xevents_t *pEv, XSOCKET nFd);

/* A new armed one-shot timer due in nTimeoutMs, or null. */
xevent_data_t *XEvents_AddTimer(xevents_t *pEv, void *pContext, int nTimeoutMs);
/* Re-arms the timer nTimeoutMs from now. XEVENTS_EINVALID, XEVENTS_EEXTEND. */
xevent_status_t XEvents_ExtendTimer(xevents_t *pEv, xevent_data_t *pTimer, int nTimeoutMs);
/* Event objects do not exist on this platform: always null. */
xevent_data_t *XEvents_CreateEvent(xevents_t *pEv, void *pCtx);

/* One pass: due timers, one poll wait (shortened to the next timer, also when nTimeoutMs is negative),
 * then dispatch of the ready descriptors. */
xevent_status_t XEvents_Service(xevents_t *pEv, int nTimeoutMs);
const char *XEvents_GetStatusStr(xevent_status_t eStatus);

/* One-byte transfers on a record's descriptor: the send or recv result, 13 for a null record or -1. */
int XEvent_WriteByte(xevent_data_t *pData, char cByte);
int XEvent_ReadByte(xevent_data_t *pData, char *pByte);
int XEvent_ReadU64(xevent_data_t *pData, uint64_t *pValue);

/* List-search tests for the timer list. */
int XEvents_NodeSearchCb(void *pTimer, xlist_t *pNode);
int XEvents_TimerSearchCb(void *pTimer, xlist_t *pNode);
/* Clear callbacks of the descriptor table and the timer list. */
void XEvents_ClearCb(void *pCtx, void *pData, int nKey);
void XEvents_ListClearCb(void *pCtx, void *pData);

/* Winsock bits to poll()'s and back; the only place that knows both. */
short XEvents_ToPoll(int nEvents);
int XEvents_FromPoll(short nRevents);

#endif /* NUVREK_EVENT_H */
