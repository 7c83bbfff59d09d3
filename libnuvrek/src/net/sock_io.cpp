/*
 * Wraps recv, send, shutdown and fcntl on a bare descriptor and sorts errno into an error kind
 * right after a failed transfer, before another call can overwrite it.
 */
#include "net/sock_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

static xsock_io_err_t XSock_IOError(void) {
    if (errno == EINTR) return XSOCK_IO_INTR;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return XSOCK_IO_AGAIN;
    return XSOCK_IO_ERROR;
}

int XSock_RecvRaw(XSOCKET nFD, void *pData, size_t nSize, xsock_io_err_t *pError) {
    XASSERT(pData != NULL && pError != NULL, XSTDERR);
    ssize_t nRead = recv(nFD, pData, nSize, 0);
    *pError = nRead < 0 ? XSock_IOError() : XSOCK_IO_OK;
    return (int)nRead;
}

int XSock_SendRaw(XSOCKET nFD, const void *pData, size_t nSize, xsock_io_err_t *pError) {
    XASSERT(pData != NULL && pError != NULL, XSTDERR);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t nSent = send(nFD, pData, nSize, MSG_NOSIGNAL);
    *pError = nSent < 0 ? XSock_IOError() : XSOCK_IO_OK;
    return (int)nSent;
}

XSTATUS XSock_ShutdownSend(XSOCKET nFD) {
    return shutdown(nFD, SHUT_WR) == 0 ? XSTDOK : XSTDERR;
}

XSTATUS XSock_SetNonBlockFD(XSOCKET nFD, xbool_t bNonBlock) {
    int nFlags = fcntl(nFD, F_GETFL, 0);
    if (nFlags < 0) return XSTDERR;
    // Only O_NONBLOCK changes; the other status flags go back as they were read.
    nFlags = bNonBlock ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    return fcntl(nFD, F_SETFL, nFlags) == 0 ? XSTDOK : XSTDERR;
}
