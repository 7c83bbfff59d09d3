/*
 * Reads one line from a descriptor with echo switched off if it is a terminal, and puts the saved
 * terminal settings back before it returns the length or an error code.
 */
#include "tty.h"

#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace corvagent {

long ReadSecretLine(int nFd, const char *pPrompt, char *pBuf, size_t nSize) {
    if (pBuf == nullptr || nSize < 2) return -2;
    struct termios saved;
    const bool bTty = ::isatty(nFd) && ::tcgetattr(nFd, &saved) == 0;
    if (bTty) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        quiet.c_lflag |= ICANON;
        ::tcsetattr(nFd, TCSAFLUSH, &quiet);
        if (pPrompt) (void)!::write(STDERR_FILENO, pPrompt, strlen(pPrompt));
    }

    /* One byte at a time: what follows the second line is not ours to consume. */
    size_t nLen = 0;
    long nResult = 0;
    bool bAny = false, bTooLong = false;
    for (;;) {
        char c;
        const ssize_t n = ::read(nFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bAny = true;
        if (c == '\n') break;
        // One byte stays free for the terminator: with nSize 8, seven characters fit and an eighth
        // sets bTooLong. The rest of the line is still read, so that it is not taken for the next
        // line.
        if (nLen + 1 >= nSize) {
            bTooLong = true;
            continue;
        }
        pBuf[nLen++] = c;
    }
    if (nLen > 0 && pBuf[nLen - 1] == '\r') nLen--;
    pBuf[nLen] = '\0';
    nResult = bTooLong ? -2 : (bAny ? (long)nLen : -1);

    if (bTty) {
        ::tcsetattr(nFd, TCSAFLUSH, &saved);
        (void)!::write(STDERR_FILENO, "\n", 1);
    }
    return nResult;
}

} // namespace corvagent
