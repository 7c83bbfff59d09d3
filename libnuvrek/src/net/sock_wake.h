/*
 * Wake-up bytes on a socket-pair end the caller owns (the notification pairs that let other
 * threads wake the event loop). Nothing here closes the descriptor, and sending never raises
 * SIGPIPE, whatever became of the other end.
 */
#ifndef NUVREK_SOCK_WAKE_H
#define NUVREK_SOCK_WAKE_H

#include "net/sock.h"
#include "xstd.h"

/* Non-blocking mode on; 1 or -1. */
XSTATUS XSockWake_NonBlock(XSOCKET nFD);
/* Sends one byte of value 1 without blocking; the send's result (1, or -1 when the socket is full
 * or gone). */
int XSockWake_Notify(XSOCKET nFD);
/* Receives 64 bytes at a time until a receive gives nothing; the bytes taken. */
size_t XSockWake_Drain(XSOCKET nFD);

#endif /* NUVREK_SOCK_WAKE_H */
