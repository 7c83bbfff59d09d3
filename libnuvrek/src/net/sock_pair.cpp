/*
 * Two connected stream sockets inside one process, so that worker threads can wake the event loop.
 * The local-domain attempt goes through a socket file that exists only while the pair is made and
 * proves that the peer is this process; the loopback TCP fallback checks that its two ends belong
 * together. Both ends are close-on-exec.
 */
#include "net/sock.h"

#include "data/str.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <time.h>
#include <unistd.h>

#define XSOCK_TMPDIR_MAX 260
#define XSOCK_PAIR_ATTEMPTS 16

// Both slots are reset after closing, so a second close by the caller cannot hit a descriptor
// number that has been reused meanwhile.
static void XSock_ClosePair(XSOCKET aPair[2]) {
    xclosesock(aPair[0]);
    xclosesock(aPair[1]);
    aPair[0] = XSOCK_INVALID;
    aPair[1] = XSOCK_INVALID;
}

static void XSock_SetCloseOnExec(XSOCKET nFD) {
    // The flags are read first so that setting FD_CLOEXEC keeps the others. A failure is ignored.
    int nFlags = fcntl(nFD, F_GETFD, 0);
    if (nFlags >= 0) fcntl(nFD, F_SETFD, nFlags | FD_CLOEXEC);
}

/* The temporary directory with its trailing separator, as the platform's temp-path call reports it. */
static size_t XSock_GetTempDir(char *pDir, size_t nSize) {
    const char *pEnv = getenv("TMPDIR");
    const char *pBase = xstrused(pEnv) ? pEnv : "/tmp";
    size_t nLength = strlen(pBase);
    // Two extra bytes leave room for the separator and the terminator. With 260 bytes, 258
    // characters still fit, while 259 return 260 with nothing written, which the caller's limit of
    // 259 rejects.
    if (nLength + 2 > nSize) return nLength + 1;
    xstrncpy(pDir, nSize, pBase);
    if (pDir[nLength - 1] != '/') {
        pDir[nLength++] = '/';
        pDir[nLength] = '\0';
    }
    return nLength;
}

// Monotonic time in nanoseconds, used to vary the socket file's name: 2 s and 5 ns give
// 2000000005.
static unsigned long long XSock_Counter(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
}

// Binds a listener to a fresh file, connects a client to it and accepts that client, all in one
// thread. The slots are filled only at the very end, so after a failure both stay XSOCK_INVALID
// and each exit closes what was opened so far.
XSTATUS XSock_CreatePairUnix(XSOCKET aPair[2]) {
    if (aPair == NULL) return XSTDERR;
    aPair[0] = aPair[1] = XSOCK_INVALID;

    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    XSOCKET nListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nListener < 0) return XSTDERR;

    char sDir[XSOCK_TMPDIR_MAX];
    size_t nDirLen = XSock_GetTempDir(sDir, sizeof(sDir));
    if (nDirLen == 0 || nDirLen > XSOCK_TMPDIR_MAX - 1) {
        close(nListener);
        return XSTDERR;
    }

    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;

    xbool_t bBound = XFALSE;
    for (unsigned int nAttempt = 0; nAttempt < XSOCK_PAIR_ATTEMPTS; nAttempt++) {
        char sPath[XSOCK_TMPDIR_MAX + 64];
        int nLength = snprintf(sPath, sizeof(sPath), "%sxsp-%lx-%llx-%x.sock", sDir, (unsigned long)getpid(),
                               XSock_Counter(), nAttempt);
        // A path cut to fit sun_path would name a different file, so a directory that is too long
        // ends the attempt, and XSock_CreatePair goes on to TCP.
        if (nLength <= 0 || (size_t)nLength >= sizeof(addr.sun_path)) break;
        xstrncpy(addr.sun_path, sizeof(addr.sun_path), sPath);

        if (bind(nListener, (struct sockaddr *)&addr, sizeof(addr)) == 0) {
            bBound = XTRUE;
            break;
        }
        // Only a name that is already taken is worth another try, since the next round builds a
        // new one from the counter and the attempt number.
        if (errno != EADDRINUSE) break;
    }

    if (!bBound) {
        close(nListener);
        return XSTDERR;
    }

    // From the successful bind on, the file exists, so every exit below has to unlink it as well
    // as close the listener.
    if (listen(nListener, 1) < 0) {
        close(nListener);
        unlink(addr.sun_path);
        return XSTDERR;
    }

    XSOCKET nClient = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connection waits in the listener's backlog, so connect returns before accept4 is called
    // and no second thread is needed.
    if (nClient < 0 || connect(nClient, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
        xclosesock(nClient);
        close(nListener);
        unlink(addr.sun_path);
        return XSTDERR;
    }

    XSOCKET nAccepted;
    do {
        nAccepted = accept4(nListener, NULL, NULL, SOCK_CLOEXEC);
    } while (nAccepted < 0 && errno == EINTR);
    // An accepted connection depends on neither the listener nor the file, so both go before the
    // result is even checked.
    close(nListener);
    unlink(addr.sun_path);

    if (nAccepted < 0) {
        close(nClient);
        return XSTDERR;
    }

    /* Anyone may connect to a file in the temporary directory: only this very process is accepted. */
    struct ucred peer;
    socklen_t nCredLen = sizeof(peer);
    if (getsockopt(nAccepted, SOL_SOCKET, SO_PEERCRED, &peer, &nCredLen) < 0 || nCredLen != sizeof(peer) ||
        peer.pid != getpid()) {
        close(nAccepted);
        close(nClient);
        return XSTDERR;
    }

    XSock_SetCloseOnExec(nClient);
    XSock_SetCloseOnExec(nAccepted);
    aPair[0] = nClient;
    aPair[1] = nAccepted;
    return XSTDOK;
}

// Same sequence as the local-domain attempt, but over loopback, where the two ends are matched by
// port instead of by process id.
static XSTATUS XSock_CreatePairTCP(XSOCKET aPair[2]) {
    struct sockaddr_in listenAddr;
    memset(&listenAddr, 0, sizeof(listenAddr));
    listenAddr.sin_family = AF_INET;
    listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below writes it back into listenAddr,
    // which the client then connects to. It must therefore run after bind.
    listenAddr.sin_port = 0;

    /* Without SO_REUSEADDR the address is already used exclusively here. */
    XSOCKET nListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (nListener < 0) return XSTDERR;

    socklen_t nLen = sizeof(listenAddr);
    if (bind(nListener, (struct sockaddr *)&listenAddr, sizeof(listenAddr)) < 0 ||
        getsockname(nListener, (struct sockaddr *)&listenAddr, &nLen) < 0 || listen(nListener, 1) < 0) {
        close(nListener);
        return XSTDERR;
    }

    struct sockaddr_in clientAddr;
    socklen_t nClientLen = sizeof(clientAddr);
    XSOCKET nClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // The client's own address is read after connect, when its local port is known, for the
    // comparison with the accepted peer.
    if (nClient < 0 || connect(nClient, (struct sockaddr *)&listenAddr, sizeof(listenAddr)) < 0 ||
        getsockname(nClient, (struct sockaddr *)&clientAddr, &nClientLen) < 0) {
        xclosesock(nClient);
        close(nListener);
        return XSTDERR;
    }

    struct sockaddr_in peerAddr;
    socklen_t nPeerLen = sizeof(peerAddr);
    XSOCKET nAccepted;
    do {
        nAccepted = accept4(nListener, (struct sockaddr *)&peerAddr, &nPeerLen, SOCK_CLOEXEC);
    } while (nAccepted < 0 && errno == EINTR);
    close(nListener);

    if (nAccepted < 0) {
        close(nClient);
        return XSTDERR;
    }

    /* Another local process may have connected first: the accepted end must be our own client. */
    const uint32_t nLoopback = htonl(INADDR_LOOPBACK);
    // All values are in network byte order and compare without conversion. If the client got port
    // 40001, an accepted peer on port 40002 is a stranger, and the pair is given up.
    if (peerAddr.sin_family != AF_INET || peerAddr.sin_addr.s_addr != nLoopback ||
        clientAddr.sin_addr.s_addr != nLoopback || peerAddr.sin_port != clientAddr.sin_port) {
        close(nAccepted);
        close(nClient);
        return XSTDERR;
    }

    int nOn = 1;
    XSock_SetCloseOnExec(nClient);
    XSock_SetCloseOnExec(nAccepted);
    // Without TCP_NODELAY a small write could be held back until earlier data is acknowledged,
    // which would delay a wake-up.
    setsockopt(nClient, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    setsockopt(nAccepted, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    aPair[0] = nClient;
    aPair[1] = nAccepted;
    return XSTDOK;
}

// Tries the local-domain pair first and loopback TCP second. On success the caller owns both
// descriptors; on failure both slots hold XSOCK_INVALID.
XSTATUS XSock_CreatePair(XSOCKET aPair[2]) {
    if (aPair == NULL) return XSTDERR;
    aPair[0] = aPair[1] = XSOCK_INVALID;
    if (!XSock_WinsockInit()) return XSTDERR;

    if (XSock_CreatePairUnix(aPair) == XSTDOK) return XSTDOK;

    aPair[0] = aPair[1] = XSOCK_INVALID;
    if (XSock_CreatePairTCP(aPair) == XSTDOK) return XSTDOK;

    XSock_ClosePair(aPair);
    return XSTDERR;
}
