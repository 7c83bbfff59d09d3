/*
 * The socket object on BSD sockets. Descriptors are made close-on-exec, every send carries
 * MSG_NOSIGNAL, and the one-time start-up ignores SIGPIPE so that OpenSSL's own writes to a peer that
 * has gone report EPIPE instead of ending the process.
 */
#include "net/sock.h"

#include "data/str.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <stdio.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <thread>
#include <time.h>
#include <unistd.h>

// Creates, connects, reads, writes and closes IPv4, Unix and raw sockets through one xsock_t
// record, and resolves host names. Creation runs XSock_Init (flags to domain and type), socket(),
// XSock_SetupAddr, then bind and listen or connect, an optional SSL set-up, and last the switch to
// non-blocking mode. A failing step usually ends in XSock_Fail, which keeps the reason and closes
// the descriptor, so later steps can simply test nFD. Reads and writes on records flagged
// XSOCK_SSL are handed to the XSock_SSL functions. The blocking limit, stop callback and exchange
// deadline are shared by the whole process, and XSock_ArmDeadline turns the time left into socket
// time-outs before a blocking call.
#define XSOCK_HOST_TEXT_MAX 384

/* Set once at start-up, before any thread that makes sockets runs. */
static int g_nBlockLimitMs = 0;
// Asked whether the application wants to stop. Null means no one can ask for a stop, so calls cut
// short by a signal are simply retried.
static xbool_t (*g_interrupted)(void) = NULL;

/* The exchange deadline on the monotonic clock (0: none) and the step last bounded by it. */
static std::atomic<uint64_t> g_nDeadlineMs{0};
// Holds the pointer, not a copy of the text, so a step name must outlive the deadline; the callers
// here pass string literals.
static std::atomic<const char *> g_pDeadlineStep{NULL};

// Seconds and nanoseconds are folded into whole milliseconds: 5 s and 250000000 ns give 5250.
// Setting the wall clock does not move this value, so a deadline neither jumps nor stretches.
static uint64_t XSock_MonotonicMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* A call cut short by a signal is retried unless the application wants to stop. */
static xbool_t XSock_Retry(void) {
    // Reads errno, so it must run straight after the failed call, before anything that could
    // change errno.
    return errno == EINTR && (g_interrupted == NULL || !g_interrupted());
}

// Runs once per process through the call_once in XSock_WinsockInit. SIGPIPE is replaced only while
// it still has its default action.
static void XSock_StartUp(void) {
    /* An application that installed its own SIGPIPE handler keeps it. */
    struct sigaction current;
    if (sigaction(SIGPIPE, NULL, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore;
        memset(&ignore, 0, sizeof(ignore));
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, NULL);
    }
}

// Overwrites the record without releasing anything. A descriptor or pPrivate it still held would
// be lost, so a record in use has to go through XSock_Close first. It also makes freshly allocated
// memory usable.
static void XSock_Reset(xsock_t *pSock, XSOCKET nFD) {
    pSock->sName[0] = '\0';
    pSock->eStatus = XSOCK_ERR_NONE;
    memset(&pSock->sockAddr, 0, sizeof(pSock->sockAddr));
    pSock->nFlags = 0;
    pSock->nAddr = 0;
    pSock->nPort = 0;
    pSock->nFD = nFD;
    pSock->nDomain = 0;
    pSock->nProto = 0;
    pSock->nType = 0;
    pSock->nError = 0;
    pSock->nVerify = 0;
    pSock->nSSLError = 0;
    pSock->pPrivate = NULL;
}

/* Closes the socket and returns -1 with the reason kept. */
static XSOCKET XSock_Fail(xsock_t *pSock, xsock_status_t eStatus) {
    /* Taken before the close, whose shutdown of an unconnected socket sets errno of its own. */
    pSock->nError = eStatus == XSOCK_EOF ? 0 : errno;
    // Both fields survive XSock_Close, which leaves the status and error alone, so XSock_ErrorText
    // can still explain the failure after the descriptor is gone.
    pSock->eStatus = eStatus;
    XSock_Close(pSock);
    return XSOCK_INVALID;
}

/* The not-open check shared by every operation: keeps an earlier reason rather than overwriting it. */
static xbool_t XSock_RequireOpen(xsock_t *pSock) {
    // A null record has nowhere to keep a status, so callers learn of it from the return value
    // alone.
    if (pSock == NULL) return XFALSE;
    if (pSock->nFD != XSOCK_INVALID) return XTRUE;
    if (pSock->eStatus == XSOCK_ERR_NONE) pSock->eStatus = XSOCK_ERR_INVALID;
    return XFALSE;
}

// An option the kernel refuses is treated as fatal: the socket is closed, not left half
// configured. A caller must therefore check the result, or nFD, before it goes on using the
// record.
static XSOCKET XSock_SetOpt(xsock_t *pSock, int nLevel, int nName, const void *pValue, socklen_t nLen) {
    if (!XSock_RequireOpen(pSock)) return XSOCK_INVALID;
    if (setsockopt(pSock->nFD, nLevel, nName, pValue, nLen) < 0) return XSock_Fail(pSock, XSOCK_ERR_SETOPT);
    return pSock->nFD;
}

static XSOCKET XSock_SetTimeout(xsock_t *pSock, int nName, int nSec, int nUsec) {
    /* The value is handled in whole milliseconds, as the option of the original platform takes it. */
    long nMs = (long)nSec * 1000 + nUsec / 1000;
    // 1 s and 500000 us become 1500 ms, stored as 1 s and 500000 us. Anything under a millisecond
    // is cut off, so 0 s and 999 us become zero, which the socket options take as no time-out at
    // all.
    struct timeval tv;
    tv.tv_sec = nMs / 1000;
    tv.tv_usec = (nMs % 1000) * 1000;
    return XSock_SetOpt(pSock, SOL_SOCKET, nName, &tv, sizeof(tv));
}

// Tests the type chosen by XSock_Init, so Unix stream sockets count as well as TCP ones.
static xbool_t XSock_IsStream(const xsock_t *pSock) {
    return pSock->nType == SOCK_STREAM;
}
static xbool_t XSock_IsDatagram(const xsock_t *pSock) {
    return pSock->nType == SOCK_DGRAM;
}

// Needs the address from XSock_SetupAddr in place. With a deadline set, the connect is bounded by
// the send time-out that XSock_ArmDeadline installs; without one, by the blocking limit if
// XSock_CreateAdv applied it. For a datagram socket, connect merely fixes the peer and sends
// nothing.
static XSOCKET XSock_Connect(xsock_t *pSock) {
    if (!XSock_ArmDeadline(pSock->nFD, "connecting")) return XSock_Fail(pSock, XSOCK_ERR_CONNECT);
    int nResult;
    do {
        nResult = connect(pSock->nFD, XSock_GetSockAddr(pSock), XSock_GetAddrLen(pSock));
    } while (nResult < 0 && XSock_Retry());
    /* A blocking connect that ran past its send time-out says "in progress": it timed out. */
    if (nResult < 0 && errno == EINPROGRESS) errno = ETIMEDOUT;
    if (nResult < 0) return XSock_Fail(pSock, XSOCK_ERR_CONNECT);
    return pSock->nFD;
}

/* The bind address of a multicast socket is the group it joins. */
static XSOCKET XSock_JoinOwnGroup(xsock_t *pSock) {
    char sGroup[XSOCK_INFO_ADDR_MAX];
    sGroup[0] = '\0';
    if (IN_MULTICAST(ntohl(pSock->nAddr))) XSock_IPStr(pSock->nAddr, sGroup, sizeof(sGroup));
    return XSock_AddMembership(pSock, xstrused(sGroup) ? sGroup : NULL);
}

// Can be called from several threads and any number of times. Callers arriving during the first
// run wait until it has finished.
xbool_t XSock_WinsockInit(void) {
    static std::once_flag startOnce;
    std::call_once(startOnce, XSock_StartUp);
    return XTRUE;
}

void xclosesock(XSOCKET nFd) {
    if (nFd != XSOCK_INVALID) close(nFd);
}

// Turns the flags into domain, type and protocol without opening anything; nFD is just stored. The
// record is reset first, so whatever it held must have been closed before. On success with
// XSOCK_SSL set, pPrivate is owned by the record and freed by XSock_Close.
XSTATUS XSock_Init(xsock_t *pSock, uint32_t nFlags, XSOCKET nFD) {
    if (pSock == NULL) return XSTDERR;
    if (!XSock_WinsockInit()) {
        pSock->eStatus = XSOCK_ERR_CREATE;
        pSock->nFD = XSOCK_INVALID;
        return XSTDERR;
    }

    XSock_Reset(pSock, nFD);
    const uint32_t nDatagram = XSOCK_BROADCAST | XSOCK_MULTICAST | XSOCK_UNICAST;

    // Derived flags are filled in before the transport is chosen. XSOCK_MULTICAST alone gains
    // XSOCK_UDP and so becomes a datagram socket; XSOCK_SSLV2 with XSOCK_TCP gains XSOCK_SSL,
    // which brings the private record below.
    if (nFlags & (XSOCK_SSLV2 | XSOCK_SSLV3)) {
        nFlags |= XSOCK_SSL;
        if (nFlags & nDatagram) nFlags |= XSOCK_UDP;
    } else if (nFlags & nDatagram) {
        nFlags |= XSOCK_UDP;
    } else if (nFlags == XSOCK_UNDEFINED) {
        pSock->eStatus = XSOCK_ERR_FLAGS;
        return XSTDERR;
    }

    if (nFlags & XSOCK_SSL) {
        if (nFlags & (XSOCK_CLIENT | XSOCK_SERVER)) nFlags |= XSOCK_SSLV2;
        // Zeroed, because XSock_Close decides what to free by testing pSSL and pSSLCTX for null.
        pSock->pPrivate = (xsock_priv_t *)calloc(1, sizeof(xsock_priv_t));
        if (pSock->pPrivate == NULL) {
            pSock->eStatus = XSOCK_ERR_ALLOC;
            pSock->nFD = XSOCK_INVALID;
            return XSTDERR;
        }
    }

    pSock->eStatus = XSOCK_ERR_NONE;
    pSock->nFlags = nFlags;

    // The order settles combined flags: Unix wins over TCP, TCP over UDP, UDP over raw. For
    // example, XSOCK_UNICAST with XSOCK_TCP has XSOCK_UDP added above but still becomes a stream
    // socket.
    if (nFlags & XSOCK_UNIX) {
        pSock->nDomain = AF_UNIX;
        pSock->nType = (nFlags & XSOCK_UDP) ? SOCK_DGRAM : SOCK_STREAM;
        pSock->nProto = 0;
    } else if (nFlags & XSOCK_TCP) {
        pSock->nDomain = AF_INET;
        pSock->nType = SOCK_STREAM;
        pSock->nProto = IPPROTO_TCP;
    } else if (nFlags & XSOCK_UDP) {
        pSock->nDomain = AF_INET;
        pSock->nType = SOCK_DGRAM;
        pSock->nProto = IPPROTO_UDP;
    } else if (nFlags & XSOCK_RAW) {
        pSock->nDomain = AF_INET;
        pSock->nType = SOCK_RAW;
        pSock->nProto = IPPROTO_RAW;
    } else {
        /* The private record made above would otherwise be lost with the failed record. */
        free(pSock->pPrivate);
        pSock->pPrivate = NULL;
        pSock->nDomain = pSock->nProto = pSock->nType = -1;
        pSock->eStatus = XSOCK_ERR_SUPPORT;
        return XSTDERR;
    }

    return XSTDOK;
}

// Does the whole creation in one call and returns the open descriptor or XSOCK_INVALID with the
// reason in eStatus. nFdMax is the listen backlog, 0 meaning the default. pName is stored as the
// host name and later handed to the SSL client set-up. The record's old contents are overwritten,
// not released.
XSOCKET XSock_CreateAdv(xsock_t *pSock, uint32_t nFlags, size_t nFdMax, const char *pAddr, uint16_t nPort,
                        const char *pName) {
    if (XSock_Init(pSock, nFlags, XSOCK_INVALID) < 0) return XSOCK_INVALID;

    // A Unix socket is addressed by its path, so it alone may come with port 0. XSock_Close is
    // still needed here, since XSock_Init may have allocated pPrivate.
    if (!xstrused(pAddr) || (nPort == 0 && !(nFlags & XSOCK_UNIX))) {
        pSock->eStatus = XSOCK_ERR_ARGS;
        XSock_Close(pSock);
        return XSOCK_INVALID;
    }

    pSock->nFD = socket(pSock->nDomain, pSock->nType | SOCK_CLOEXEC, pSock->nProto);
    if (pSock->nFD < 0) {
        // Normalised before XSock_Fail, so that XSock_Close sees no descriptor to shut down.
        pSock->nFD = XSOCK_INVALID;
        return XSock_Fail(pSock, XSOCK_ERR_CREATE);
    }

    // Must follow socket(), as XSock_SetupAddr also sets the reuse option on the descriptor, and
    // must precede bind and connect, which read the address it stores.
    if (XSock_SetupAddr(pSock, pAddr, nPort) < 0) {
        XSock_Close(pSock);
        return XSOCK_INVALID;
    }

    if (xstrused(pName)) xstrncpy(pSock->sName, sizeof(pSock->sName), pName);

    if (pSock->nFD != XSOCK_INVALID && XSock_IsStream(pSock)) {
        if (pSock->nFlags & XSOCK_SERVER) {
            // The clamp keeps the narrowing to int from turning a huge size_t into a negative
            // backlog. With nFdMax 0 the default is used.
            int nBacklog = nFdMax ? (int)XSTD_MIN(nFdMax, (size_t)INT32_MAX) : XSOCK_DEFAULT_BACKLOG;
            if (XSock_Bind(pSock) != XSOCK_INVALID && listen(pSock->nFD, nBacklog) < 0)
                XSock_Fail(pSock, XSOCK_ERR_LISTEN);
            // XSock_Bind and a failed listen both close the socket, so nFD is tested again before
            // the SSL server set-up.
            if (pSock->nFD != XSOCK_INVALID && (pSock->nFlags & XSOCK_SSL)) XSock_InitSSLServer(pSock, 0);
        } else if (pSock->nFlags & XSOCK_CLIENT) {
            /* The limits hold for the connect and the handshake; a non-blocking socket ignores them
             * afterwards. */
            if (g_nBlockLimitMs > 0) {
                XSock_SetTimeout(pSock, SO_SNDTIMEO, g_nBlockLimitMs / 1000, (g_nBlockLimitMs % 1000) * 1000);
                // If the first option failed, the socket is already closed and this call returns
                // at once, because XSock_SetOpt checks for an open descriptor.
                XSock_SetTimeout(pSock, SO_RCVTIMEO, g_nBlockLimitMs / 1000, (g_nBlockLimitMs % 1000) * 1000);
            }
            // The SSL set-up talks to the peer over the connected stream, so it comes after the
            // connect. sName is empty when the caller gave no name.
            if (pSock->nFD != XSOCK_INVALID && XSock_Connect(pSock) != XSOCK_INVALID &&
                (pSock->nFlags & XSOCK_SSL))
                XSock_InitSSLClient(pSock, pSock->sName);
        }
    } else if (pSock->nFD != XSOCK_INVALID && XSock_IsDatagram(pSock)) {
        if (pSock->nFlags & XSOCK_CLIENT) {
            XSock_Connect(pSock);
        } else if (pSock->nFlags & XSOCK_BROADCAST) {
            int nOn = 1;
            XSock_SetOpt(pSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
        } else if (pSock->nFlags & XSOCK_MULTICAST) {
            // With XSOCK_REUSEADDR given, XSock_SetupAddr has already set the option; otherwise it
            // is set here. Either way it is in place before the bind, where it lets several
            // sockets share the group's port. The join comes last.
            if ((pSock->nFlags & XSOCK_REUSEADDR) || XSock_ReuseAddr(pSock, XTRUE) != XSOCK_INVALID)
                if (XSock_Bind(pSock) != XSOCK_INVALID) XSock_JoinOwnGroup(pSock);
        }
    }

    // Left until the end so that the connect runs on a blocking descriptor; otherwise connect
    // could return before the connection exists.
    if (pSock->nFD != XSOCK_INVALID && (nFlags & XSOCK_NB)) XSock_NonBlock(pSock, XTRUE);

    // Results of the steps above were not checked one by one: a step that failed has closed the
    // socket, and this test catches them together. A reason already recorded is kept.
    if (pSock->nFD == XSOCK_INVALID) {
        if (pSock->eStatus == XSOCK_ERR_NONE) pSock->eStatus = XSOCK_ERR_INVALID;
        return XSOCK_INVALID;
    }

    return pSock->nFD;
}

XSOCKET XSock_Create(xsock_t *pSock, uint32_t nFlags, const char *pAddr, uint16_t nPort) {
    return XSock_CreateAdv(pSock, nFlags, 0, pAddr, nPort, NULL);
}

// On bad arguments the record is still reset, so its status can be read and XSock_Close finds
// nothing to release.
XSOCKET XSock_Open(xsock_t *pSock, uint32_t nFlags, xsock_info_t *pInfo) {
    if (pSock == NULL) return XSOCK_INVALID;
    if (pInfo == NULL || !xstrused(pInfo->sAddr) || (pInfo->nPort == 0 && !(nFlags & XSOCK_UNIX))) {
        XSock_Reset(pSock, XSOCK_INVALID);
        pSock->nFlags = nFlags;
        pSock->eStatus = XSOCK_ERR_ARGS;
        return XSOCK_INVALID;
    }
    return XSock_CreateAdv(pSock, nFlags, 0, pInfo->sAddr, pInfo->nPort, pInfo->sName);
}

XSOCKET XSock_Setup(xsock_t *pSock, uint32_t nFlags, const char *pAddr) {
    if (pSock == NULL) return XSOCK_INVALID;
    // A Unix path is passed on whole. It must not go through the host:port parsing below, which
    // would cut it at a colon and try to resolve it.
    if (nFlags & XSOCK_UNIX) return XSock_CreateAdv(pSock, nFlags, 0, pAddr, 0, NULL);

    xsock_info_t info;
    xsock_status_t eStatus = XSOCK_ERR_NONE;
    // The port must come from the text here, so a host without a usable one is refused:
    // "localhost" alone, or "localhost:70000", ends as XSOCK_ERR_ADDR.
    if (XSock_GetAddrInfo(&info, pAddr) <= 0 || info.nPort == 0)
        eStatus = XSOCK_ERR_ADDR;
    else if (!xstrused(info.sAddr))
        eStatus = XSOCK_ERR_ARGS;

    if (eStatus != XSOCK_ERR_NONE) {
        XSock_Reset(pSock, XSOCK_INVALID);
        pSock->nFlags = nFlags;
        pSock->eStatus = eStatus;
        return XSOCK_INVALID;
    }

    return XSock_CreateAdv(pSock, nFlags, 0, info.sAddr, info.nPort, info.sName);
}

// Null means just that memory ran out. When the socket could not be created, the record is
// returned all the same, closed and with its reason, so the caller has to check XSock_IsOpen or
// the status, and free it with XSock_Free in both cases.
xsock_t *XSock_Alloc(uint32_t nFlags, const char *pAddr, uint16_t nPort) {
    xsock_t *pSock = (xsock_t *)malloc(sizeof(xsock_t));
    if (pSock == NULL) return NULL;
    XSock_Reset(pSock, XSOCK_INVALID);
    XSock_CreateAdv(pSock, nFlags, 0, pAddr, nPort, NULL);
    return pSock;
}

// Unlike XSock_Alloc, unusable arguments give null and no record to ask for a reason.
xsock_t *XSock_New(uint32_t nFlags, xsock_info_t *pInfo) {
    if (pInfo == NULL || !xstrused(pInfo->sAddr)) return NULL;
    if (pInfo->nPort == 0 && !(nFlags & XSOCK_UNIX)) return NULL;
    return XSock_Alloc(nFlags, pInfo->sAddr, pInfo->nPort);
}

// Can be called repeatedly: each resource is nulled or invalidated once released. The status and
// error fields are left alone, and the record itself stays with the caller.
void XSock_Close(xsock_t *pSock) {
    if (pSock == NULL) return;

    if (pSock->pPrivate != NULL) {
        xsock_priv_t *pPriv = pSock->pPrivate;
        if (pPriv->pSSL != NULL) {
            // Has to come before the descriptor is closed, since it sends the closing alert
            // through it. Without bConnected there is no finished session to end, so the alert is
            // skipped.
            if (pPriv->bConnected) SSL_shutdown(pPriv->pSSL);
            SSL_free(pPriv->pSSL);
        }
        // An accepted socket has no context of its own here: XSock_Accept fills in pSSL alone, so
        // closing a peer leaves the listener's context to the listener.
        if (pPriv->pSSLCTX != NULL) SSL_CTX_free(pPriv->pSSLCTX);
        free(pPriv);
        pSock->pPrivate = NULL;
    }

    if (pSock->nFD != XSOCK_INVALID) {
        // Acts on the connection itself, so it ends even if a duplicate of the descriptor is still
        // open elsewhere; close alone would merely drop this reference.
        shutdown(pSock->nFD, SHUT_RDWR);
        close(pSock->nFD);
        pSock->nFD = XSOCK_INVALID;
    }
}

void XSock_Free(xsock_t *pSock) {
    if (pSock == NULL) return;
    XSock_Close(pSock);
    free(pSock);
}

// Fills pNewSock with the next connection. pNewSock is reset without being released, so it must
// not hold an open socket. Failures of accept itself are reported in the listener's status and
// leave the listener open; XSOCK_WANT_READ there means try again later.
XSOCKET XSock_Accept(xsock_t *pSock, xsock_t *pNewSock) {
    if (!XSock_RequireOpen(pSock) || pNewSock == NULL) return XSOCK_INVALID;

    // The peer inherits the transport and SSL flags but is not a listener. XSOCK_NB is dropped
    // because on Linux an accepted descriptor does not inherit O_NONBLOCK and accept4 is not asked
    // for it; keeping the flag would make the record disagree with the descriptor.
    uint32_t nFlags = (pSock->nFlags & ~(uint32_t)(XSOCK_SERVER | XSOCK_NB)) | XSOCK_PEER;
    if (XSock_Init(pNewSock, nFlags, XSOCK_INVALID) < 0) return XSOCK_INVALID;

    socklen_t nLen = XSock_GetAddrLen(pNewSock);
    XSOCKET nFD;
    do {
        nFD = accept4(pSock->nFD, XSock_GetSockAddr(pNewSock), &nLen, SOCK_CLOEXEC);
    } while (nFD < 0 && errno == EINTR);

    if (nFD < 0) {
        // ECONNABORTED means that one client left before it was accepted. That says nothing about
        // the listener, so it is treated like an empty queue.
        xbool_t bRetry = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
        pSock->eStatus = bRetry ? XSOCK_WANT_READ : XSOCK_ERR_ACCEPT;
        XSock_Close(pNewSock);
        return XSOCK_INVALID;
    }

    pNewSock->nFD = nFD;
    if (pNewSock->nDomain == AF_INET) {
        // nAddr stays in network byte order, while nPort is kept in host order, the same
        // convention as in XSock_SetupAddr.
        pNewSock->nAddr = pNewSock->sockAddr.inAddr.sin_addr.s_addr;
        pNewSock->nPort = ntohs(pNewSock->sockAddr.inAddr.sin_port);
    }

    xsock_priv_t *pListenerPriv = pSock->pPrivate;
    // A plain connection is finished here. An SSL listener whose context has not been set up also
    // hands back the bare connection, without a handshake.
    if (!(pSock->nFlags & XSOCK_SSL) || pListenerPriv == NULL || pListenerPriv->pSSLCTX == NULL) return nFD;

    SSL *pSSL = SSL_new(pListenerPriv->pSSLCTX);
    if (pSSL == NULL) {
        pSock->eStatus = XSOCK_ERR_SSLNEW;
        XSock_Close(pNewSock);
        return XSOCK_INVALID;
    }

    // Normally XSock_Init has made this record already, because the listener's XSOCK_SSL flag was
    // passed on.
    if (pNewSock->pPrivate == NULL) pNewSock->pPrivate = (xsock_priv_t *)calloc(1, sizeof(xsock_priv_t));
    if (pNewSock->pPrivate == NULL) {
        XSTD_ASSERT_LINE();
        SSL_free(pSSL);
        return XSock_Fail(pNewSock, XSOCK_ERR_ALLOC);
    }

    SSL_set_accept_state(pSSL);
    SSL_set_fd(pSSL, nFD);
    // A peer that closes TCP without first sending the SSL closing alert is then seen as an
    // ordinary end of stream and not as a protocol error.
    SSL_set_options(pSSL, SSL_get_options(pSSL) | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets a write that could not finish be repeated from a different buffer address; by default
    // OpenSSL rejects such a retry.
    SSL_set_mode(pSSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // From here the record owns pSSL, and XSock_Close frees it if the handshake fails.
    pNewSock->pPrivate->pSSL = pSSL;
    pNewSock->nFlags |= XSOCK_SSL;
    return XSock_SSLAccept(pNewSock);
}

XSOCKET XSock_AcceptNB(xsock_t *pSock) {
    (void)pSock;
    return XSOCK_INVALID;
}

// Returns the bytes read, which may be fewer than asked. 0 has several meanings told apart by the
// status: XSOCK_WANT_READ leaves the socket open, XSOCK_EOF means the peer has finished and the
// socket is now closed, and XSOCK_ERR_NONE means nothing was asked for. Errors close the socket
// too.
int XSock_Read(xsock_t *pSock, void *pData, size_t nSize) {
    if (pSock == NULL) return XSTDERR;
    if (pSock->nFlags & XSOCK_SSL) return XSock_SSLRead(pSock, pData, nSize, XFALSE);
    if (!XSock_RequireOpen(pSock)) return XSTDERR;

    pSock->eStatus = XSOCK_ERR_NONE;
    if (pData == NULL || nSize == 0) return 0;

    // XSock_ArmDeadline looks for a stop only while a deadline is set, so it is checked here as
    // well; otherwise a blocking read without a deadline would begin after the stop was requested.
    if (!(pSock->nFlags & XSOCK_NB) && XSock_StopRequested()) {
        errno = EINTR;
        XSock_Fail(pSock, XSOCK_ERR_RECV);
        return XSTDERR;
    }

    if (!(pSock->nFlags & XSOCK_NB) && !XSock_ArmDeadline(pSock->nFD, "receiving")) {
        XSock_Fail(pSock, XSOCK_ERR_RECV);
        return XSTDERR;
    }
    ssize_t nResult;
    do {
        if (XSock_IsDatagram(pSock)) {
            socklen_t nLen = XSock_GetAddrLen(pSock);
            // The sender's address replaces the one in the record, so a following XSock_Write on
            // this datagram socket goes to whoever sent last. nAddr and nPort are not updated.
            nResult = recvfrom(pSock->nFD, pData, nSize, 0, XSock_GetSockAddr(pSock), &nLen);
        } else {
            nResult = recv(pSock->nFD, pData, nSize, 0);
        }
    } while (nResult < 0 && XSock_Retry());

    if (nResult > 0) return (int)nResult;
    /* A non-blocking socket with nothing to read has not failed: it stays open and says so. */
    if (nResult < 0 && (pSock->nFlags & XSOCK_NB) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pSock->eStatus = XSOCK_WANT_READ;
        return 0;
    }
    // On a blocking socket EAGAIN also arrives here: it means the receive time-out ran out, and
    // the socket is closed as for any other error.
    XSock_Fail(pSock, nResult == 0 ? XSOCK_EOF : XSOCK_ERR_RECV);
    return (int)nResult;
}

int XSock_Recv(xsock_t *pSock, void *pData, size_t nSize) {
    return XSock_Read(pSock, pData, nSize);
}

// May send less than nLength; the caller continues from the returned count. With 1000 bytes given
// and 600 returned, the remaining 400 are still to be sent. Use XSock_SendChunk on a blocking
// socket to have the loop done here.
int XSock_Write(xsock_t *pSock, const void *pData, size_t nLength) {
    if (pSock == NULL) return XSTDERR;
    if (pSock->nFlags & XSOCK_SSL) return XSock_SSLWrite(pSock, pData, nLength);
    if (!XSock_RequireOpen(pSock)) return XSTDERR;

    pSock->eStatus = XSOCK_ERR_NONE;
    /* Nothing to send is not a failure, and must not close the socket. */
    if (pData == NULL || nLength == 0) return 0;

    if (!(pSock->nFlags & XSOCK_NB) && !XSock_ArmDeadline(pSock->nFD, "sending")) {
        XSock_Fail(pSock, XSOCK_ERR_SEND);
        return XSTDERR;
    }
    ssize_t nResult;
    do {
        if (XSock_IsDatagram(pSock))
            nResult = sendto(pSock->nFD, pData, nLength, MSG_NOSIGNAL, XSock_GetSockAddr(pSock),
                             XSock_GetAddrLen(pSock));
        else
            nResult = send(pSock->nFD, pData, nLength, MSG_NOSIGNAL);
    } while (nResult < 0 && XSock_Retry());

    if (nResult > 0) return (int)nResult;
    /* A full send buffer of a non-blocking socket is back-pressure, not a failure: the caller
     * writes the rest when the socket is writable again. */
    if (nResult < 0 && (pSock->nFlags & XSOCK_NB) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pSock->eStatus = XSOCK_WANT_WRITE;
        return 0;
    }
    XSock_Fail(pSock, XSOCK_ERR_SEND);
    return (int)nResult;
}

int XSock_Send(xsock_t *pSock, const void *pData, size_t nLength) {
    return XSock_Write(pSock, pData, nLength);
}

int XSock_WriteBuff(xsock_t *pSock, xbyte_buffer_t *pBuffer) {
    if (pBuffer == NULL) return 0;
    return XSock_Write(pSock, pBuffer->pData, pBuffer->nUsed);
}

int XSock_SendBuff(xsock_t *pSock, xbyte_buffer_t *pBuffer) {
    return XSock_WriteBuff(pSock, pBuffer);
}

// Keeps reading until nSize bytes have arrived. A shorter count means the peer closed first: asked
// for 100 with 60 received before the end, it returns 60, and the socket is closed with XSOCK_EOF.
int XSock_RecvChunk(xsock_t *pSock, void *pData, size_t nSize) {
    if (pSock == NULL) return XSTDERR;
    if (pSock->nFlags & XSOCK_SSL) return XSock_SSLRead(pSock, pData, nSize, XTRUE);
    if (!XSock_RequireOpen(pSock)) return XSTDERR;

    pSock->eStatus = XSOCK_ERR_NONE;
    if (pData == NULL || nSize == 0) return 0;

    uint8_t *pBytes = (uint8_t *)pData;
    size_t nReceived = 0;
    while (nReceived < nSize) {
        size_t nPart = XSTD_MIN(nSize - nReceived, (size_t)XSOCK_CHUNK_MAX);
        // Armed again for each part, so the time-out shrinks as the deadline nears. A peer that
        // trickles data cannot restart the full time with every few bytes.
        if (!(pSock->nFlags & XSOCK_NB) && !XSock_ArmDeadline(pSock->nFD, "receiving")) {
            XSock_Fail(pSock, XSOCK_ERR_RECV);
            return XSTDERR;
        }
        ssize_t nResult = recv(pSock->nFD, pBytes + nReceived, nPart, 0);
        if (nResult < 0 && errno == EINTR) continue;
        if (nResult <= 0) {
            XSock_Fail(pSock, XSOCK_EOF);
            if (nResult == 0) return (int)nReceived;
            pSock->eStatus = XSOCK_ERR_RECV;
            return XSTDERR;
        }
        nReceived += (size_t)nResult;
    }

    return (int)nReceived;
}

// Returns nLength once everything has been handed to the kernel. If a part fails, the socket is
// closed and the number of bytes sent before it is not reported, so the caller must regard the
// whole message as undelivered.
int XSock_SendChunk(xsock_t *pSock, const void *pData, size_t nLength) {
    if (pSock == NULL) return XSTDERR;
    if (pSock->nFlags & XSOCK_SSL) return XSock_SSLWrite(pSock, pData, nLength);
    if (!XSock_RequireOpen(pSock)) return XSTDERR;

    pSock->eStatus = XSOCK_ERR_NONE;
    if (pData == NULL || nLength == 0) return 0;

    const uint8_t *pBytes = (const uint8_t *)pData;
    size_t nSent = 0;
    while (nSent < nLength) {
        size_t nPart = XSTD_MIN(nLength - nSent, (size_t)XSOCK_CHUNK_MAX);
        if (!(pSock->nFlags & XSOCK_NB) && !XSock_ArmDeadline(pSock->nFD, "sending")) {
            XSock_Fail(pSock, XSOCK_ERR_SEND);
            return XSTDERR;
        }
        ssize_t nResult = send(pSock->nFD, pBytes + nSent, nPart, MSG_NOSIGNAL);
        if (nResult < 0 && errno == EINTR) continue;
        if (nResult <= 0) {
            XSock_Fail(pSock, XSOCK_ERR_SEND);
            return (int)nResult;
        }
        nSent += (size_t)nResult;
    }

    return (int)nSent;
}

// Leaves the byte in the queue. It waits on a blocking descriptor, and an end of stream counts as
// 1, because recv then returns 0. An error gives 0 without closing the socket or changing its
// status.
int XSock_MsgPeek(xsock_t *pSock) {
    if (!XSock_RequireOpen(pSock)) return XSTDERR;
    char cByte;
    return recv(pSock->nFD, &cByte, 1, MSG_PEEK) >= 0 ? 1 : 0;
}

// For TCP, SIOCOUTQ counts bytes in the send queue that the peer has not acknowledged, whether or
// not they have been transmitted. A closed socket and a failed query also give 0, so 0 alone does
// not prove delivery.
size_t XSock_Unacked(xsock_t *pSock) {
    if (pSock == NULL || pSock->nFD == XSOCK_INVALID) return 0;
    int nBytes = 0;
    if (ioctl(pSock->nFD, SIOCOUTQ, &nBytes) != 0 || nBytes < 0) return 0;
    return (size_t)nBytes;
}

// Tells a poll loop whether data is already held inside OpenSSL, where the descriptor no longer
// shows as readable. Plain sockets give 0, since their data stays in the kernel and poll reports
// it.
int XSock_Pending(xsock_t *pSock) {
    if (pSock == NULL || pSock->nFD == XSOCK_INVALID || !(pSock->nFlags & XSOCK_SSL)) return 0;
    if (pSock->pPrivate == NULL || pSock->pPrivate->pSSL == NULL) return 0;
    SSL *pSSL = pSock->pPrivate->pSSL;
    int nPending = SSL_pending(pSSL);
    if (nPending > 0 || !SSL_has_pending(pSSL)) return nPending;

    /* Read ahead, not decrypted yet. A whole record is opened now; a partial one reports nothing, since
     * the rest of it will raise a poll event (a reader told "pending" would spin until it came). A
     * blocking socket is not peeked at: that would wait for the rest. */
    if (!(pSock->nFlags & XSOCK_NB)) return 1;
    char cByte;
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could make
    // a plain "want read" look like a failure.
    ERR_clear_error();
    int nPeeked = SSL_peek(pSSL, &cByte, 1);
    // The peek has opened a record, so SSL_pending now knows its size; the minimum of 1 keeps the
    // answer positive.
    if (nPeeked > 0) return XSTD_MAX(SSL_pending(pSSL), 1);
    int nError = SSL_get_error(pSSL, nPeeked);
    ERR_clear_error();
    /* An end or an error is for the reader to find. */
    return (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE) ? 0 : 1;
}

// Reads the current flags first so that only O_NONBLOCK changes. XSOCK_NB is updated after the
// kernel has accepted the change, because reads and writes use it to tell an empty or full queue
// from an expired time-out.
XSOCKET XSock_NonBlock(xsock_t *pSock, xbool_t nNonBlock) {
    if (!XSock_RequireOpen(pSock)) return XSOCK_INVALID;
    int nFlags = fcntl(pSock->nFD, F_GETFL, 0);
    if (nFlags < 0) return XSock_Fail(pSock, XSOCK_ERR_SETFL);
    nFlags = nNonBlock ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    if (fcntl(pSock->nFD, F_SETFL, nFlags) < 0) return XSock_Fail(pSock, XSOCK_ERR_SETFL);
    if (nNonBlock)
        pSock->nFlags |= XSOCK_NB;
    else
        pSock->nFlags &= ~(uint32_t)XSOCK_NB;
    return pSock->nFD;
}

XSOCKET XSock_TimeOutR(xsock_t *pSock, int nSec, int nUsec) {
    return XSock_SetTimeout(pSock, SO_RCVTIMEO, nSec, nUsec);
}

XSOCKET XSock_TimeOutS(xsock_t *pSock, int nSec, int nUsec) {
    return XSock_SetTimeout(pSock, SO_SNDTIMEO, nSec, nUsec);
}

XSOCKET XSock_ReuseAddr(xsock_t *pSock, xbool_t nEnabled) {
    int nValue = nEnabled ? 1 : 0;
    return XSock_SetOpt(pSock, SOL_SOCKET, SO_REUSEADDR, &nValue, sizeof(nValue));
}

// Close then waits up to nSec seconds for unsent data to go out. With 0 a TCP close discards that
// data and resets the connection.
XSOCKET XSock_Linger(xsock_t *pSock, int nSec) {
    struct linger lingerOpt;
    lingerOpt.l_onoff = 1;
    lingerOpt.l_linger = nSec;
    return XSock_SetOpt(pSock, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof(lingerOpt));
}

XSOCKET XSock_Oobinline(xsock_t *pSock, xbool_t nEnabled) {
    int nValue = nEnabled ? 1 : 0;
    return XSock_SetOpt(pSock, SOL_SOCKET, SO_OOBINLINE, &nValue, sizeof(nValue));
}

XSOCKET XSock_NoDelay(xsock_t *pSock, xbool_t nEnabled) {
    int nValue = nEnabled ? 1 : 0;
    // The option level is taken from the record, IPPROTO_TCP for a TCP socket. The null test is
    // needed because arguments are evaluated before XSock_SetOpt can check pSock.
    return XSock_SetOpt(pSock, pSock != NULL ? pSock->nProto : 0, TCP_NODELAY, &nValue, sizeof(nValue));
}

// With XSOCK_FORCE a Unix socket is bound under a temporary name and then moved: "/run/a.sock" is
// bound as "/run/a.sock.tmp" and renamed, so the final path appears in one step. On the failures
// of bind and rename the temporary file is removed and the final name put back into the record.
XSOCKET XSock_Bind(xsock_t *pSock) {
    if (!XSock_RequireOpen(pSock)) return XSOCK_INVALID;

    if ((pSock->nFlags & XSOCK_FORCE) && (pSock->nFlags & XSOCK_UNIX)) {
        char *pPath = pSock->sockAddr.unAddr.sun_path;
        char sFinal[XSOCK_UNIX_PATH_MAX];
        xstrncpy(sFinal, sizeof(sFinal), pPath);
        xstrncpyf(pPath, XSOCK_UNIX_PATH_MAX, "%s.tmp", sFinal);

        /* A path too long for the suffix would make the temporary name the final one, and removing it
         * would delete the very socket the atomic bind must not replace. */
        if (xstrcmp(pPath, sFinal)) return XSock_Fail(pSock, XSOCK_ERR_NAME);

        // Removes a temporary file left by an earlier run, which would make the bind fail with
        // "address in use".
        unlink(pPath);
        if (bind(pSock->nFD, XSock_GetSockAddr(pSock), XSock_GetAddrLen(pSock)) < 0) {
            unlink(pPath);
            xstrncpy(pPath, XSOCK_UNIX_PATH_MAX, sFinal);
            return XSock_Fail(pSock, XSOCK_ERR_BIND);
        }

        /* The final name must not replace a socket that already exists there. */
        int nResult = renameat2(AT_FDCWD, pPath, AT_FDCWD, sFinal, RENAME_NOREPLACE);
        // EINVAL or ENOSYS means the file system or kernel lacks the no-replace rename. A hard
        // link keeps the same promise, as link fails if the target exists; the temporary name is
        // then dropped.
        if (nResult < 0 && (errno == EINVAL || errno == ENOSYS)) {
            nResult = link(pPath, sFinal);
            if (nResult == 0) unlink(pPath);
        }

        if (nResult < 0) {
            unlink(pPath);
            xstrncpy(pPath, XSOCK_UNIX_PATH_MAX, sFinal);
            return XSock_Fail(pSock, XSOCK_ERR_NAME);
        }

        // The record goes back to the final path, since sun_path is what later address lookups on
        // it will read.
        xstrncpy(pPath, XSOCK_UNIX_PATH_MAX, sFinal);
        return pSock->nFD;
    }

    if (bind(pSock->nFD, XSock_GetSockAddr(pSock), XSock_GetAddrLen(pSock)) < 0)
        return XSock_Fail(pSock, XSOCK_ERR_BIND);
    return pSock->nFD;
}

// Joins on the interface the kernel picks. Text that is not a dotted IPv4 address becomes 0, which
// the kernel refuses as a group, and the socket is closed.
XSOCKET XSock_AddMembership(xsock_t *pSock, const char *pGroup) {
    struct ip_mreq request;
    memset(&request, 0, sizeof(request));
    request.imr_multiaddr.s_addr = XSock_NetAddr(pGroup);
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return XSock_SetOpt(pSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
}

// Stores the address for the later bind or connect. The port is always the nPort argument: a port
// inside pAddr is parsed but not used. A raw socket gets no address. On failure it sets the status
// and leaves closing to the caller.
XSTATUS XSock_SetupAddr(xsock_t *pSock, const char *pAddr, uint16_t nPort) {
    if (pSock == NULL) return XSTDERR;

    if (pSock->nFlags & XSOCK_UNIX) {
        pSock->sockAddr.unAddr.sun_family = AF_UNIX;
        xstrncpy(pSock->sockAddr.unAddr.sun_path, sizeof(pSock->sockAddr.unAddr.sun_path), pAddr);
    } else if (pSock->nType != SOCK_RAW) {
        uint32_t nAddr = XSock_NetAddr(pAddr);
        if (nAddr == 0) {
            xsock_info_t info;
            // The missing-port result is accepted here, unlike in XSock_Setup, because the port is
            // known from the argument.
            if (pAddr == NULL || XSock_GetAddrInfo(&info, pAddr) < 0) {
                pSock->eStatus = XSOCK_ERR_ADDR;
                return XSTDERR;
            }
            nAddr = XSock_NetAddr(info.sAddr);
        }

        pSock->nAddr = nAddr;
        pSock->nPort = nPort;
        pSock->sockAddr.inAddr.sin_family = AF_INET;
        pSock->sockAddr.inAddr.sin_addr.s_addr = nAddr;
        pSock->sockAddr.inAddr.sin_port = htons(nPort);
    }

    if ((pSock->nFlags & XSOCK_REUSEADDR) && pSock->nFD != XSOCK_INVALID) XSock_ReuseAddr(pSock, XTRUE);
    return XSTDOK;
}

uint32_t XSock_NetAddr(const char *pAddr) {
    if (!xstrused(pAddr)) return 0;
    struct in_addr addr;
    if (inet_pton(AF_INET, pAddr, &addr) != 1) return 0;
    return addr.s_addr;
}

size_t XSock_IPStr(uint32_t nAddr, char *pStr, size_t nSize) {
    const uint8_t *pBytes = (const uint8_t *)&nAddr;
    size_t nLength = xstrncpyf(pStr, nSize, "%d.%d.%d.%d", pBytes[0], pBytes[1], pBytes[2], pBytes[3]);
    return nLength == SIZE_MAX ? 0 : nLength;
}

size_t XSock_SinAddr(struct in_addr inAddr, char *pStr, size_t nSize) {
    return XSock_IPStr(inAddr.s_addr, pStr, nSize);
}

size_t XSock_IPAddr(xsock_t *pSock, char *pAddr, size_t nSize) {
    if (pAddr != NULL && nSize > 0) pAddr[0] = '\0';
    if (pSock == NULL || (pSock->nFlags & XSOCK_UNIX)) return 0;
    return XSock_SinAddr(pSock->sockAddr.inAddr.sin_addr, pAddr, nSize);
}

void XSock_InitInfo(xsock_info_t *pInfo) {
    if (pInfo == NULL) return;
    pInfo->sAddr[0] = '\0';
    pInfo->sName[0] = '\0';
    pInfo->eFamily = XF_UNDEF;
    pInfo->nAddrLen = 0;
    pInfo->nAddr = 0;
    pInfo->nPort = 0;
}

/* getaddrinfo has no time-out of its own. Under an exchange deadline it runs on a thread of its
 * own, which is abandoned when the deadline passes first and then frees its result itself. */
static int XSock_Resolve(const char *pHost, const struct addrinfo *pHints, struct addrinfo **ppResult) {
    // Read once, so that the test for a deadline and the wait computed from it use the same value.
    uint64_t nDeadline = g_nDeadlineMs.load();
    if (nDeadline == 0) return getaddrinfo(pHost, NULL, pHints, ppResult);
    g_pDeadlineStep = "resolving the host name";
    uint64_t nNow = XSock_MonotonicMs();
    if (nNow >= nDeadline) return EAI_AGAIN;

    // Shared by the waiting caller and the worker thread, and freed by whichever lets go last. The
    // host and hints are copied because an abandoned worker can outlive the caller's stack. The
    // lock guards the two flags and the result.
    struct Lookup {
        std::mutex lock;
        std::condition_variable done;
        bool bDone = false, bAbandoned = false;
        int nResult = EAI_SYSTEM;
        struct addrinfo *pResult = NULL;
        std::string sHost;
        struct addrinfo hints;
    };
    std::shared_ptr<Lookup> pLookup;
    try {
        pLookup = std::make_shared<Lookup>();
        pLookup->sHost = pHost;
        pLookup->hints = *pHints;
        std::thread([pLookup]() {
            struct addrinfo *pFound = NULL;
            int nResult = getaddrinfo(pLookup->sHost.c_str(), NULL, &pLookup->hints, &pFound);
            std::lock_guard<std::mutex> guard(pLookup->lock);
            // The flags are checked under the lock, so exactly one side owns the result: the
            // caller once bDone is set, the worker if the caller has already given up.
            if (pLookup->bAbandoned) {
                if (nResult == 0) freeaddrinfo(pFound);
                return;
            }
            pLookup->nResult = nResult;
            pLookup->pResult = pFound;
            pLookup->bDone = true;
            pLookup->done.notify_one();
        }).detach();
    } catch (...) {
        // Reached when the shared record or the thread cannot be made; the exception is turned
        // into a resolver error.
        return EAI_MEMORY;
    }

    std::unique_lock<std::mutex> guard(pLookup->lock);
    pLookup->done.wait_for(guard, std::chrono::milliseconds(nDeadline - nNow),
                           [&]() { return pLookup->bDone; });
    if (!pLookup->bDone) {
        pLookup->bAbandoned = true;
        errno = ETIMEDOUT;
        return EAI_AGAIN;
    }
    *ppResult = pLookup->pResult;
    return pLookup->nResult;
}

// Gives the first IPv4 address of a host; IPv6 entries are skipped. pInfo is cleared before the
// name is read, so pHost must not point into it. The port is left 0 for the caller to fill in.
XSTATUS XSock_AddrInfo(xsock_info_t *pInfo, xsock_family_t eFam, const char *pHost) {
    if (pInfo == NULL || !xstrused(pHost) || !XSock_WinsockInit()) return XSTDERR;
    memset(pInfo, 0, sizeof(*pInfo));
    if (eFam != XF_IPV4) return XSTDERR;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    struct addrinfo *pResult = NULL;
    if (XSock_Resolve(pHost, &hints, &pResult) != 0) return XSTDERR;

    XSTATUS nStatus = XSTDERR;
    for (struct addrinfo *pEntry = pResult; pEntry != NULL; pEntry = pEntry->ai_next) {
        if (pEntry->ai_family != AF_INET || pEntry->ai_addr == NULL) continue;
        const struct sockaddr_in *pIn = (const struct sockaddr_in *)pEntry->ai_addr;
        if (inet_ntop(AF_INET, &pIn->sin_addr, pInfo->sAddr, sizeof(pInfo->sAddr)) == NULL) continue;
        xstrncpy(pInfo->sName, sizeof(pInfo->sName), pHost);
        pInfo->eFamily = XF_IPV4;
        pInfo->nAddr = pIn->sin_addr.s_addr;
        pInfo->nAddrLen = (xsocklen_t)pEntry->ai_addrlen;
        pInfo->nPort = 0;
        nStatus = XSTDOK;
        break;
    }

    freeaddrinfo(pResult);
    return nStatus;
}

// Splits "host:port" and resolves the host. "localhost:8080" gives port 8080 and XSTDOK;
// "localhost" or "localhost:70000" gives port 0 and XSTDNON with the address still filled in. As
// the text is cut at colons, IPv6 literals cannot be given.
XSTATUS XSock_GetAddrInfo(xsock_info_t *pInfo, const char *pHost) {
    if (pInfo == NULL) return XSTDERR;
    XSock_InitInfo(pInfo);
    if (pHost == NULL) return XSTDERR;

    // strtok_r writes into its text, so it works on a copy and the caller's string stays intact.
    char sText[XSOCK_HOST_TEXT_MAX];
    xstrncpy(sText, sizeof(sText), pHost);

    char *pContext = NULL;
    char *pName = strtok_r(sText, ":", &pContext);
    if (pName == NULL || XSock_AddrInfo(pInfo, XF_IPV4, pName) < 0) return XSTDERR;

    char *pPort = strtok_r(NULL, ":", &pContext);
    if (pPort != NULL) {
        char *pEnd = NULL;
        long nPort = strtol(pPort, &pEnd, 10);
        /* A number that does not fit a port is no port, not a different one. */
        pInfo->nPort = (nPort > 0 && nPort <= 65535) ? (uint16_t)nPort : 0;
    }

    return pInfo->nPort ? XSTDOK : XSTDNON;
}

// Fills in the numeric address first and then asks for the host name. XSTDNON after valid
// arguments means just that no name was found: sAddr, nAddr and nPort can still be used.
XSTATUS XSock_GetAddr(xsock_info_t *pInfo, struct sockaddr_in *pAddr, size_t nSize) {
    if (pInfo == NULL || pAddr == NULL) return XSTDNON;
    XSock_InitInfo(pInfo);
    pInfo->eFamily = XF_IPV4;
    pInfo->nAddr = pAddr->sin_addr.s_addr;
    pInfo->nPort = ntohs(pAddr->sin_port);
    pInfo->nAddrLen = (xsocklen_t)nSize;
    XSock_SinAddr(pAddr->sin_addr, pInfo->sAddr, sizeof(pInfo->sAddr));

    char sHost[NI_MAXHOST];
    if (getnameinfo((const struct sockaddr *)pAddr, (socklen_t)nSize, sHost, sizeof(sHost), NULL, 0,
                    NI_NAMEREQD) != 0)
        return XSTDNON;

    xstrncpy(pInfo->sName, sizeof(pInfo->sName), sHost);
    return XSTDOK;
}

struct sockaddr *XSock_GetSockAddr(xsock_t *pSock) {
    return pSock != NULL ? (struct sockaddr *)&pSock->sockAddr : NULL;
}

struct sockaddr_in *XSock_InAddr(xsock_t *pSock) {
    return pSock != NULL ? &pSock->sockAddr.inAddr : NULL;
}

// The length must match the address family, because bind and connect take it as the size of the
// structure. A null record gets the IPv4 size.
xsocklen_t XSock_GetAddrLen(xsock_t *pSock) {
    if (pSock != NULL && (pSock->nFlags & XSOCK_UNIX)) return (xsocklen_t)sizeof(struct sockaddr_un);
    return (xsocklen_t)sizeof(struct sockaddr_in);
}

xsock_status_t XSock_Status(const xsock_t *pSock) {
    return pSock != NULL ? pSock->eStatus : XSOCK_ERR_INVALID;
}
uint32_t XSock_GetFlags(const xsock_t *pSock) {
    return pSock != NULL ? pSock->nFlags : 0;
}
XSOCKET XSock_GetFD(const xsock_t *pSock) {
    return pSock != NULL ? pSock->nFD : XSOCK_INVALID;
}
uint32_t XSock_GetNetAddr(const xsock_t *pSock) {
    return pSock != NULL ? pSock->nAddr : 0;
}
uint16_t XSock_GetPort(const xsock_t *pSock) {
    return pSock != NULL ? pSock->nPort : 0;
}
int XSock_GetSockType(const xsock_t *pSock) {
    return pSock != NULL ? pSock->nType : -1;
}
int XSock_GetProto(const xsock_t *pSock) {
    return pSock != NULL ? pSock->nProto : -1;
}
// One bit is enough for a record, since XSock_Init adds XSOCK_SSL whenever a version flag is
// given. XFlags_IsSSL tests raw flags that have not been through it, so it has to look at the
// version bits too.
xbool_t XSock_IsSSL(const xsock_t *pSock) {
    return (pSock != NULL && (pSock->nFlags & XSOCK_SSL)) ? 1 : 0;
}
xbool_t XSock_IsNB(const xsock_t *pSock) {
    return (pSock != NULL && (pSock->nFlags & XSOCK_NB)) ? 1 : 0;
}

xbool_t XFlags_IsSSL(uint32_t nFlags) {
    return (nFlags & (XSOCK_SSL | XSOCK_SSLV2 | XSOCK_SSLV3)) ? 1 : 0;
}

xbool_t XSock_IsOpen(const xsock_t *pSock) {
    return (pSock != NULL && pSock->nFD != XSOCK_INVALID) ? 1 : 0;
}

// Not a pure query: for an open socket it clears the last status, so read the status before
// calling it.
xbool_t XSock_Check(xsock_t *pSock) {
    if (!XSock_RequireOpen(pSock)) return XFALSE;
    pSock->eStatus = XSOCK_ERR_NONE;
    return XTRUE;
}

// Needs errno from the call that just failed. XSock_StopRequested asks the same question without
// regard to errno, for use before a call starts.
xbool_t XSock_Interrupted(void) {
    return errno == EINTR && g_interrupted != NULL && g_interrupted();
}

xbool_t XSock_StopRequested(void) {
    return g_interrupted != NULL && g_interrupted();
}

void XSock_SetBlockingLimits(int nTimeoutMs, xbool_t (*interrupted)(void)) {
    g_nBlockLimitMs = nTimeoutMs > 0 ? nTimeoutMs : 0;
    g_interrupted = interrupted;
}

// Takes a duration from now; 0 or less removes the deadline. It applies to the whole process, so
// exchanges running at the same time share it and the latest call wins. The step is cleared so
// that an old name is not reported for the new deadline.
void XSock_SetDeadline(int nMs) {
    g_pDeadlineStep = NULL;
    g_nDeadlineMs = nMs > 0 ? XSock_MonotonicMs() + (uint64_t)nMs : 0;
}

// Null while time remains or no deadline is set. After expiry it names the step last recorded,
// which may itself be null if no bounded step had begun.
const char *XSock_DeadlineStep(void) {
    uint64_t nDeadline = g_nDeadlineMs.load();
    if (nDeadline == 0 || XSock_MonotonicMs() < nDeadline) return NULL;
    return g_pDeadlineStep.load();
}

// -1 means no deadline and 0 that it has passed, which matches how poll reads its time-out. Longer
// waits are capped at the largest int.
int XSock_DeadlineLeftMs(void) {
    uint64_t nDeadline = g_nDeadlineMs.load(), nNow = XSock_MonotonicMs();
    if (nDeadline == 0) return -1;
    return nNow >= nDeadline ? 0 : (int)XSTD_MIN(nDeadline - nNow, (uint64_t)INT32_MAX);
}

// Call it before each blocking operation. XFALSE means the operation must not start, with errno
// set to EINTR or ETIMEDOUT for XSock_Fail to record. Without a deadline it returns at once and
// leaves the socket's time-outs alone.
xbool_t XSock_ArmDeadline(int nFD, const char *pStep) {
    uint64_t nDeadline = g_nDeadlineMs.load();
    if (nDeadline == 0) return XTRUE;
    /* A stop asked for before the call begins would not interrupt it (the signal came already):
     * OpenSSL reads records it holds without asking first, then blocks on the socket. */
    if (XSock_StopRequested()) {
        errno = EINTR;
        return XFALSE;
    }
    g_pDeadlineStep = pStep;
    uint64_t nNow = XSock_MonotonicMs();
    if (nNow >= nDeadline) {
        errno = ETIMEDOUT;
        return XFALSE;
    }
    uint64_t nLeft = nDeadline - nNow;
    // The shorter bound wins: with 8000 ms left and a limit of 3000 ms, the call gets 3000 ms.
    // nLeft is at least 1 here, which matters because a time-out of zero would mean waiting
    // without end.
    if (g_nBlockLimitMs > 0 && nLeft > (uint64_t)g_nBlockLimitMs) nLeft = (uint64_t)g_nBlockLimitMs;
    // Both directions are set because an SSL read may need to write and the other way round. A
    // negative descriptor just checks the deadline and records the step.
    if (nFD >= 0) {
        struct timeval tv;
        tv.tv_sec = (time_t)(nLeft / 1000);
        tv.tv_usec = (suseconds_t)(nLeft % 1000) * 1000;
        setsockopt(nFD, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(nFD, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return XTRUE;
}

// Picks the most specific reason: certificate check, then OpenSSL error, then errno, then the bare
// status. A refused connection reads "Can not connect to the socket: Connection refused". The text
// is always written to pDst, which is returned; a null record gives an empty string.
const char *XSock_ErrorText(const xsock_t *pSock, char *pDst, size_t nSize) {
    if (pDst == NULL || nSize == 0) return pDst;
    pDst[0] = '\0';
    if (pSock == NULL) return pDst;
    if (pSock->nVerify != X509_V_OK) {
        const char *pReason = X509_verify_cert_error_string(pSock->nVerify);
        xstrncpyf(pDst, nSize, "certificate verify failed: %s", pReason != NULL ? pReason : "unknown");
    } else if (pSock->nSSLError != 0) {
        const char *pReason = ERR_reason_error_string(pSock->nSSLError);
        xstrncpyf(pDst, nSize, "%s: %s", XSock_GetStatusStr(pSock->eStatus),
                  pReason != NULL ? pReason : "unknown");
    } else if (pSock->nError != 0) {
        xstrncpyf(pDst, nSize, "%s: %s", XSock_GetStatusStr(pSock->eStatus), strerror(pSock->nError));
    } else {
        xstrncpy(pDst, nSize, XSock_GetStatusStr(pSock->eStatus));
    }
    return pDst;
}

// Returns string constants, so the result needs no freeing and stays valid. A value without a case
// gets the closing text instead of null, which lets callers print it unchecked.
const char *XSock_GetStatusStr(xsock_status_t eStatus) {
    switch (eStatus) {
        case XSOCK_ERR_NONE:
            return "No error was identified";
        case XSOCK_ERR_ALLOC:
            return "Failed to allocate data for private SSL context";
        case XSOCK_ERR_ARGS:
            return "Invalid arguments for the socket";
        case XSOCK_ERR_INVALID:
            return "Socket is not open";
        case XSOCK_ERR_SUPPORT:
            return "Unsupported socket type";
        case XSOCK_ERR_CONNECT:
            return "Can not connect to the socket";
        case XSOCK_ERR_CREATE:
            return "Can not create the socket";
        case XSOCK_ERR_ACCEPT:
            return "Can not accept to the socket";
        case XSOCK_ERR_LISTEN:
            return "Can not listen to the socket";
        case XSOCK_ERR_WRITE:
            return "Can not write data fo the socket";
        case XSOCK_ERR_READ:
            return "Can not read data from the socket";
        case XSOCK_ERR_SEND:
            return "Can not send data with the socket";
        case XSOCK_ERR_RECV:
            return "Can not receive data from the socket";
        case XSOCK_ERR_JOIN:
            return "Can not join to the socket";
        case XSOCK_ERR_BIND:
            return "Can not bind the socket";
        case XSOCK_ERR_NAME:
            return "Can not rename the unix socket";
        case XSOCK_ERR_ADDR:
            return "Failed get IP address from hostname";
        case XSOCK_ERR_SETFL:
            return "Can not set flags to the socket";
        case XSOCK_ERR_GETFL:
            return "Can not get flags from the socket";
        case XSOCK_ERR_SETOPT:
            return "Can not set options to the socket";
        case XSOCK_ERR_PKCS12:
            return "Failed to load PKCS12 file";
        case XSOCK_ERR_SSLWRITE:
            return "Can not write to SSL socket";
        case XSOCK_ERR_SSLREAD:
            return "Can not read from SSL socket";
        case XSOCK_ERR_SSLINV:
            return "Invalid SSL object or context";
        case XSOCK_ERR_SSLNEW:
            return "Failed to create new SSL object";
        case XSOCK_ERR_SSLCTX:
            return "Can not create SSL context";
        case XSOCK_ERR_SSLMET:
            return "SSL method is not defined in the SSL library";
        case XSOCK_ERR_SSLCNT:
            return "Can not connect to SSL server";
        case XSOCK_ERR_SSLACC:
            return "Can not accept SSL connection";
        case XSOCK_ERR_SSLKEY:
            return "Can not set SSL key file";
        case XSOCK_ERR_SSLCRT:
            return "Can not set SSL sert file";
        case XSOCK_ERR_SSLERR:
            return "SSL_ERROR_SSL ocurred during SSL read or write";
        case XSOCK_ERR_SSLCA:
            return "Can not set SSL CA file";
        case XSOCK_ERR_NOSSL:
            return "No SSL (OpenSSL) support";
        case XSOCK_ERR_FLAGS:
            return "Invalid or empty socket flags";
        case XSOCK_ERR_INVSSL:
            return "Invalid SSL or SSL context";
        case XSOCK_ERR_SYSCALL:
            return "SSL operation failed in syscall";
        case XSOCK_WANT_READ:
            return "Wait for read event for non-blocking operation";
        case XSOCK_WANT_WRITE:
            return "Wait for write event for non-blocking operation";
        case XSOCK_EOF:
            return "Received FIN from the remote side";
        default:
            break;
    }
    return "Undefined error";
}

const char *XSock_ErrStr(const xsock_t *pSock) {
    if (pSock == NULL) return "";
    return XSock_GetStatusStr(pSock->eStatus);
}

// Tells whether OpenSSL's error details are worth looking at for a status. Not each code with SSL
// in its name counts: XSOCK_ERR_SSLNEW and XSOCK_ERR_SSLCTX, for example, give XFALSE, as do the
// want-read and want-write states.
xbool_t XSock_IsSSLError(xsock_status_t eStatus) {
    switch (eStatus) {
        case XSOCK_ERR_PKCS12:
        case XSOCK_ERR_SSLWRITE:
        case XSOCK_ERR_SSLREAD:
        case XSOCK_ERR_SSLCNT:
        case XSOCK_ERR_SSLACC:
        case XSOCK_ERR_SSLKEY:
        case XSOCK_ERR_SSLCRT:
        case XSOCK_ERR_SSLERR:
        case XSOCK_ERR_SSLCA:
        case XSOCK_ERR_INVSSL:
        case XSOCK_ERR_SYSCALL:
            return XTRUE;
        default:
            break;
    }
    return XFALSE;
}
