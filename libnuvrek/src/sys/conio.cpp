/*
 * Each I/O wrapper makes one system call and hands its errno back through pErrno, storing 0 when
 * the call itself succeeds. Nothing here loops, so interruptions and short writes reach the
 * caller, who can wait with XConIO_WaitWritable before trying again. The functions share no state.
 */
#include "sys/conio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int XConIO_Read(int nFD, void *pData, size_t nSize, int *pErrno) {
    XASSERT(pData != NULL && pErrno != NULL, XSTDERR);
    ssize_t nRead = read(nFD, pData, nSize);
    *pErrno = nRead < 0 ? errno : 0;
    return (int)nRead;
}

int XConIO_Write(int nFD, const void *pData, size_t nSize, int *pErrno) {
    XASSERT(pData != NULL && pErrno != NULL, XSTDERR);
    ssize_t nWritten = write(nFD, pData, nSize);
    *pErrno = nWritten < 0 ? errno : 0;
    return (int)nWritten;
}

int XConIO_WaitWritable(int nFD, int nTimeoutMs, int *pErrno) {
    XASSERT(pErrno != NULL, XSTDERR);
    struct pollfd pfd;
    pfd.fd = nFD;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    int nReady = poll(&pfd, 1, nTimeoutMs);
    *pErrno = nReady < 0 ? errno : 0;
    if (nReady <= 0) return nReady;
    // poll also counts a descriptor in error as ready, so a positive count alone does not prove
    // that output is possible.
    return (pfd.revents & (POLLERR | POLLNVAL)) ? XSTDERR : 1;
}

int XConIO_Readable(int nFD, int *pErrno) {
    XASSERT(pErrno != NULL, XSTDERR);
    struct pollfd pfd;
    pfd.fd = nFD;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int nReady = poll(&pfd, 1, 0);
    *pErrno = nReady < 0 ? errno : 0;
    if (nReady <= 0) return nReady;
    // A hang-up counts as readable because read then returns at once.
    return (pfd.revents & (POLLIN | POLLHUP)) ? 1 : 0;
}

XSTATUS XConIO_GetWindow(int nFD, uint16_t *pRows, uint16_t *pCols) {
    XASSERT(pRows != NULL && pCols != NULL, XSTDINV);
    struct winsize size;
    memset(&size, 0, sizeof(size));
    if (ioctl(nFD, TIOCGWINSZ, &size) < 0) return XSTDNON;
    *pRows = size.ws_row;
    *pCols = size.ws_col;
    return XSTDOK;
}

xbool_t XConIO_IsTerminal(int nFD) {
    return isatty(nFD) ? XTRUE : XFALSE;
}

void XConIO_FillStandard(void) {
    // Ascending order matters: with 0 and 2 closed, starting at 2 would make open return 0
    // instead.
    for (int nFD = 0; nFD <= 2; nFD++) {
        if (fcntl(nFD, F_GETFD) >= 0 || errno != EBADF) continue;
        /* open gives the lowest free descriptor: this one. */
        int nNull = open("/dev/null", O_RDWR);
        if (nNull >= 0 && nNull != nFD) close(nNull);
    }
}
