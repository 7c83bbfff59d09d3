/*
 * Runs a function in a forked child on a pseudo-terminal, while the test plays the user at the
 * master end. Drain collects the child's output in m_screen, where WaitFor looks for text;
 * ReadSome hands its bytes straight to the caller, so WaitFor does not see them. Wait reaps the
 * child and clears m_pid, which tells the destructor that there is nothing left to kill.
 */
#include "ptychild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace corv_test {

PtyChild::PtyChild(const std::function<int()> &body, unsigned short nColumns, unsigned short nRows) {
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    ws.ws_col = nColumns;
    ws.ws_row = nRows;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    m_pid = forkpty(&m_master, NULL, NULL, &ws);
    if (m_pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return;
    }
    if (m_pid == 0) {
        int nResult = body();
        fflush(stdout);
        // _exit keeps the child from running the test program's exit handlers; it flushes no
        // streams, hence the fflush before it.
        _exit(nResult);
    }
}

PtyChild::~PtyChild() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, NULL, 0) < 0 && errno == EINTR) {}
    }
    if (m_master >= 0) close(m_master);
}

// Makes at most one read. On Linux a read from the master fails once the child's side is closed;
// m_screen then stays as it is.
void PtyChild::Drain(int timeoutMs) {
    struct pollfd pfd = {m_master, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = read(m_master, buf, sizeof(buf));
    if (n > 0) m_screen.append(buf, (size_t)n);
}

bool PtyChild::ReadSome(std::string *pOut, int timeoutMs) {
    pOut->clear();
    struct pollfd pfd = {m_master, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = read(m_master, buf, sizeof(buf));
    if (n <= 0) return false;
    pOut->assign(buf, (size_t)n);
    return true;
}

// Searches all of m_screen, so text that came before the call counts too.
bool PtyChild::WaitFor(const std::string &text, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_screen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        Drain(20);
    }
    return true;
}

bool PtyChild::Attrs(struct termios *pAttrs) const {
    return m_master >= 0 && tcgetattr(m_master, pAttrs) == 0;
}

// Polls the terminal's settings, as a change of them sends no event here. Draining in between
// keeps a child that prints a lot from blocking on a full terminal.
bool PtyChild::WaitEcho(bool on, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        struct termios attrs;
        if (Attrs(&attrs) && ((attrs.c_lflag & ECHO) != 0) == on) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        Drain(10);
    }
}

void PtyChild::Type(const std::string &bytes) {
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        ssize_t n = write(m_master, bytes.data() + nDone, bytes.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "write to the terminal: " << strerror(errno);
            return;
        }
        nDone += (size_t)n;
    }
}

// Types until the terminal takes no more or time runs out, and returns the number of bytes taken.
// The master is non-blocking meanwhile, so a child that does not read cannot hang the test as it
// could in Type; the old flags are put back at the end.
size_t PtyChild::TypeWhileTaken(const std::string &bytes, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int flags = fcntl(m_master, F_GETFL);
    fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd pfd = {m_master, POLLOUT, 0};
        // After a time-out or an interrupted poll, the check at the top of the loop decides
        // whether time is left.
        if (poll(&pfd, 1, (int)left.count()) <= 0) continue;
        ssize_t n = write(m_master, bytes.data() + nDone, bytes.size() - nDone);
        if (n > 0) nDone += (size_t)n;
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    fcntl(m_master, F_SETFL, flags);
    return nDone;
}

bool PtyChild::Resize(unsigned short nColumns, unsigned short nRows) {
    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    ws.ws_col = nColumns;
    ws.ws_row = nRows;
    // When the size changes, the kernel sends SIGWINCH to the terminal's foreground process group.
    return m_master >= 0 && ioctl(m_master, TIOCSWINSZ, &ws) == 0;
}

int PtyChild::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        // Output is read before each check, since a child blocked on a full terminal would never
        // end.
        Drain(10);
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "the terminal's child did not end";
            return -1;
        }
    }
    // The pid is reaped and may be reused, so the destructor must not signal it. A second Wait
    // returns -1.
    m_pid = -1;
    /* Whatever the child wrote last is still in the master's buffer. */
    for (int i = 0; i < 5; i++) Drain(5);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace corv_test
