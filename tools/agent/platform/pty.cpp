/*
 * Runs a command or shell on a pseudo-terminal and gives non-blocking access to the agent's end of
 * it. Start forks the child and keeps the descriptor and process id. Input passes through a queue
 * that FlushInput drains, to be called again when the descriptor is writable. The end of output
 * and the end of the child are separate events, told by Read and ChildExited. Stop ends the child
 * and resets the object, after which Start may be used again.
 */
#include "pty.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace corvagent {

namespace {

struct winsize ToWinsize(const TermSize &size) {
    struct winsize ws;
    std::memset(&ws, 0, sizeof(ws));
    ws.ws_row = size.nRows;
    ws.ws_col = size.nCols;
    ws.ws_xpixel = size.nXPixel;
    ws.ws_ypixel = size.nYPixel;
    return ws;
}

std::string UserShell() {
    const char *pShell = std::getenv("SHELL");
    // Only an absolute, executable path counts: SHELL set to "bash" is passed over for the
    // password database.
    if (pShell && *pShell == '/' && ::access(pShell, X_OK) == 0) return pShell;
    const struct passwd *pw = ::getpwuid(::getuid());
    if (pw && pw->pw_shell && *pw->pw_shell == '/' && ::access(pw->pw_shell, X_OK) == 0) return pw->pw_shell;
    return "/bin/sh";
}

// Runs in the forked child and does not return. If exec fails, _exit ends the child without
// running the exit handlers or flushing the stdio buffers it inherited from the agent.
[[noreturn]] void ExecInChild(const std::string &sCommand, const std::string &sShell) {
    /* The agent ignores SIGPIPE and may block signals; a shell must start with the defaults. */
    for (int nSig = 1; nSig < NSIG; nSig++) ::signal(nSig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    /* The relay connection and every other descriptor of the agent stay out of the shell. */
    ::close_range(3, ~0U, 0);
    ::setenv("TERM", std::getenv("TERM") && *std::getenv("TERM") ? std::getenv("TERM") : "xterm-256color", 1);
    if (!sCommand.empty()) {
        ::execl("/bin/sh", "sh", "-c", sCommand.c_str(), (char *)nullptr);
    } else {
        const char *pBase = std::strrchr(sShell.c_str(), '/');
        // A leading dash in the program name asks for a login shell: "/bin/bash" is started as
        // "-bash".
        const std::string sArg0 = std::string("-") + (pBase ? pBase + 1 : sShell.c_str());
        ::execl(sShell.c_str(), sArg0.c_str(), (char *)nullptr);
    }
    const char *pMsg = "corvalinth: cannot start the terminal's command\r\n";
    (void)!::write(STDERR_FILENO, pMsg, std::strlen(pMsg));
    ::_exit(127);
}

} // namespace

Pty::~Pty() {
    Stop();
}

bool Pty::Start(const std::string &sCommand, const TermSize &size, std::string &sError) {
    if (m_nFd >= 0) return true;
    // Looked up before the fork because getpwuid may take locks that another thread could hold at
    // that moment.
    const std::string sShell = sCommand.empty() ? UserShell() : std::string();
    struct winsize ws = ToWinsize(size);
    int nFd = -1;
    const pid_t nPid = ::forkpty(&nFd, nullptr, nullptr, &ws);
    if (nPid < 0) {
        sError = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    if (nPid == 0) ExecInChild(sCommand, sShell);
    ::fcntl(nFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(nFd, F_SETFL, ::fcntl(nFd, F_GETFL) | O_NONBLOCK);
    m_nFd = nFd;
    m_nPid = nPid;
    m_bReaped = false;
    return true;
}

long Pty::Read(uint8_t *pBuf, size_t nSize) {
    if (m_nFd < 0) return 0;
    for (;;) {
        const ssize_t n = ::read(m_nFd, pBuf, nSize);
        if (n > 0) return (long)n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        /* EIO: the last writer of the terminal's other end has closed it. */
        return 0;
    }
}

bool Pty::Write(const uint8_t *pData, size_t nSize) {
    if (m_nFd < 0) return true;
    m_pending.append((const char *)pData, nSize);
    return FlushInput();
}

bool Pty::FlushInput() {
    // True with bytes left means the terminal is full for now. If it takes 4 of 10 bytes, the
    // other 6 stay queued in order.
    while (!m_pending.empty()) {
        const ssize_t n = ::write(m_nFd, m_pending.data(), m_pending.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        m_pending.erase(0, (size_t)n);
    }
    return true;
}

bool Pty::Resize(const TermSize &size) {
    if (m_nFd < 0) return false;
    struct winsize ws = ToWinsize(size);
    return ::ioctl(m_nFd, TIOCSWINSZ, &ws) == 0;
}

bool Pty::ChildExited(int &nStatus) {
    if (m_nPid < 0) return false;
    if (!m_bReaped) {
        int nWait = 0;
        // waitpid hands out the status once, so it is kept for later calls.
        const pid_t n = ::waitpid(m_nPid, &nWait, WNOHANG);
        if (n == m_nPid) {
            m_bReaped = true;
            m_nStatus = nWait;
        }
    }
    nStatus = m_nStatus;
    return m_bReaped;
}

void Pty::Stop() {
    // Once reaped, the process id may belong to another process and must not be signalled.
    if (m_nPid > 0 && !m_bReaped) {
        /* The child leads its own session: the signal reaches everything the shell started there. */
        ::kill(-m_nPid, SIGHUP);
        ::kill(m_nPid, SIGHUP);
        // 100 rounds of 20 ms give the child about two seconds to act on SIGHUP.
        for (int i = 0; i < 100 && !m_bReaped; i++) {
            int nStatus;
            if (ChildExited(nStatus)) break;
            struct timespec ts = {0, 20 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
        if (!m_bReaped) {
            ::kill(-m_nPid, SIGKILL);
            ::kill(m_nPid, SIGKILL);
            int nWait = 0;
            if (::waitpid(m_nPid, &nWait, 0) == m_nPid) m_bReaped = true;
        }
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    m_nPid = -1;
    m_pending.clear();
}

} // namespace corvagent
