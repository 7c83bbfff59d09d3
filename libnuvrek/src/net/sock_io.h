/*
 * Plain byte I/O on a connected socket descriptor the caller owns (a socket pair end), without the
 * socket object's bookkeeping: a failure never closes the descriptor. Results follow recv/send:
 * bytes moved, 0 for the end of the stream, -1 with *pError set to one of the kinds below.
 */
#ifndef NUVREK_SOCK_IO_H
#define NUVREK_SOCK_IO_H

#include "net/event.h"
#include "xstd.h"

#include <stddef.h>

typedef enum {
    XSOCK_IO_OK = 0,
    XSOCK_IO_INTR = 1,  /* interrupted, try again */
    XSOCK_IO_AGAIN = 2, /* would block */
    XSOCK_IO_ERROR = 3  /* any other failure; errno holds it */
} xsock_io_err_t;

int XSock_RecvRaw(XSOCKET nFD, void *pData, size_t nSize, xsock_io_err_t *pError);
int XSock_SendRaw(XSOCKET nFD, const void *pData, size_t nSize, xsock_io_err_t *pError);
/* Ends the sending direction, so the peer reads the end of the stream. */
XSTATUS XSock_ShutdownSend(XSOCKET nFD);
XSTATUS XSock_SetNonBlockFD(XSOCKET nFD, xbool_t bNonBlock);

#endif /* NUVREK_SOCK_IO_H */
