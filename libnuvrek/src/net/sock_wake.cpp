/*
 * Wakes a reader by sending it a single byte, and lets that reader clear all the bytes that have
 * piled up, with neither side blocking.
 */
#include "net/sock_wake.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

XSTATUS XSockWake_NonBlock(XSOCKET nFD) {
    if (nFD < 0) return XSTDERR;
    int nFlags = fcntl(nFD, F_GETFL, 0);
    if (nFlags < 0 || fcntl(nFD, F_SETFL, nFlags | O_NONBLOCK) < 0) return XSTDERR;
    return XSTDOK;
}

int XSockWake_Notify(XSOCKET nFD) {
    if (nFD < 0) return XSTDERR;
    const uint8_t nByte = 1;
    ssize_t nSent;
    do {
        nSent = send(nFD, &nByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (nSent < 0 && errno == EINTR);
    return nSent == 1 ? 1 : XSTDERR;
}

size_t XSockWake_Drain(XSOCKET nFD) {
    if (nFD < 0) return 0;
    size_t nTotal = 0;
    uint8_t buf[64];
    // Ends on an empty socket, end of stream or error alike. 70 waiting bytes are read as 64 and
    // 6.
    for (;;) {
        ssize_t nRead = recv(nFD, buf, sizeof(buf), MSG_DONTWAIT);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead <= 0) break;
        nTotal += (size_t)nRead;
    }
    return nTotal;
}
