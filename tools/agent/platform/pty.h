#pragma once
/* The terminal the agent serves: a pseudo-terminal whose other end runs a command or the user's
 * shell in a session of its own. */

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace corvagent {

struct TermSize {
    uint16_t nRows = 24;
    uint16_t nCols = 80;
    uint16_t nXPixel = 0;
    uint16_t nYPixel = 0;
};

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    /* Runs sCommand with "/bin/sh -c", or, when it is empty, the user's shell as a login shell
     * ($SHELL, else the password database, else /bin/sh). TERM defaults to xterm-256color. */
    bool Start(const std::string &sCommand, const TermSize &size, std::string &sError);
    bool IsRunning() const { return m_nFd >= 0; }
    int Fd() const { return m_nFd; }

    /* Bytes read; 0 once the terminal has no writer left (the command and everything it started
     * have ended); -1 when nothing is there now. */
    long Read(uint8_t *pBuf, size_t nSize);

    /* Queues keyboard bytes and writes what the terminal takes now; false on a write error. */
    bool Write(const uint8_t *pData, size_t nSize);
    bool HasPendingInput() const { return !m_pending.empty(); }
    bool FlushInput();

    bool Resize(const TermSize &size);

    /* True once the command has ended; its wait status in nStatus. */
    bool ChildExited(int &nStatus);

    /* Hangs up the terminal's session (SIGHUP, then SIGKILL if it lingers) and closes the terminal. */
    void Stop();

private:
    int m_nFd = -1;
    pid_t m_nPid = -1;
    bool m_bReaped = false;
    int m_nStatus = 0;
    std::string m_pending;
};

} // namespace corvagent
