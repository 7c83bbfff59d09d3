/*
 * Runs a program as a child with its standard streams on pipes. RunToEnd writes the whole input,
 * gathers both outputs until they end and then reaps the child. Running keeps the child between
 * calls: ReadLine and Wait both pull output through Drain into the same two buffers, so waiting
 * for one thing does not lose the other.
 */
#include "agent_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace agenttest {

namespace {

// Returns the child's pid, or -1 when a pipe or the fork fails. The pipes are close-on-exec and
// dup2 clears that flag on its copies, so the program holds just 0, 1 and 2; with a copy of its
// own input's write end it would never see end of input.
pid_t Spawn(const std::vector<std::string> &argv, int *pIn, int *pOut, int *pErr) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return -1;
    const pid_t nPid = ::fork();
    if (nPid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char *> args;
        for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Without pIn the write end is closed here, and the program reads end of input at once.
    if (pIn)
        *pIn = in[1];
    else
        ::close(in[1]);
    *pOut = out[0];
    *pErr = err[0];
    return nPid;
}

int ExitOf(int nStatus) {
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

} // namespace

RunResult RunToEnd(const std::vector<std::string> &argv, const std::string &sInput) {
    RunResult r;
    int nIn = -1, nOut = -1, nErr = -1;
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t nPid = Spawn(argv, &nIn, &nOut, &nErr);
    if (nPid < 0) return r;
    size_t nDone = 0;
    while (nDone < sInput.size()) {
        const ssize_t n = ::write(nIn, sInput.data() + nDone, sInput.size() - nDone);
        if (n <= 0) break;
        nDone += (size_t)n;
    }
    ::close(nIn);
    struct pollfd fds[2] = {{nOut, POLLIN, 0}, {nErr, POLLIN, 0}};
    int nOpen = 2;
    while (nOpen > 0) {
        // The 30 seconds start anew with each poll: they limit silence, not the whole run.
        if (::poll(fds, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips a negative descriptor and clears its revents, so the slot can stay in
                // the array.
                fds[i].fd = -1;
                nOpen--;
            } else {
                (i == 0 ? r.sOut : r.sErr).append(buf, (size_t)n);
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int nStatus = 0;
    ::waitpid(nPid, &nStatus, 0);
    r.nExit = ExitOf(nStatus);
    return r;
}

Running::Running(const std::vector<std::string> &argv) {
    ::signal(SIGPIPE, SIG_IGN);
    m_nPid = Spawn(argv, nullptr, &m_nOut, &m_nErr);
}

Running::~Running() {
    // After the reap the system may give the pid to another process, so it must not be signalled
    // again.
    if (m_nPid > 0 && !m_bReaped) {
        ::kill(m_nPid, SIGKILL);
        ::waitpid(m_nPid, nullptr, 0);
    }
    if (m_nOut >= 0) ::close(m_nOut);
    if (m_nErr >= 0) ::close(m_nErr);
}

// One poll and at most one read of 4096 bytes per stream. With both streams closed poll merely
// sleeps for the timeout, which paces the loop in Wait.
void Running::Drain(int nTimeoutMs) {
    struct pollfd fds[2] = {{m_nOut, POLLIN, 0}, {m_nErr, POLLIN, 0}};
    if (::poll(fds, 2, nTimeoutMs) <= 0) return;
    for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        int &nFd = i == 0 ? m_nOut : m_nErr;
        if (n <= 0) {
            ::close(nFd);
            nFd = -1;
        } else {
            (i == 0 ? m_sOut : m_sErr).append(buf, (size_t)n);
        }
    }
}

bool Running::ReadLine(std::string &sLine, int nTimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const size_t nNl = m_sOut.find('\n');
        if (nNl != std::string::npos) {
            sLine = m_sOut.substr(0, nNl);
            m_sOut.erase(0, nNl + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A last line without a line feed stays in m_sOut and is not returned.
        if (left.count() <= 0 || (m_nOut < 0 && m_nErr < 0)) return false;
        Drain((int)left.count());
    }
}

bool Running::Wait(int nTimeoutMs, int &nExit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!m_bReaped) {
        int nStatus = 0;
        if (::waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
            m_bReaped = true;
            m_nExit = ExitOf(nStatus);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        // Reading while waiting keeps a child with much output from blocking on a full pipe and
        // never exiting.
        Drain(20);
    }
    Drain(0);
    nExit = m_nExit;
    return true;
}

void Running::Signal(int nSig) {
    if (m_nPid > 0 && !m_bReaped) ::kill(m_nPid, nSig);
}

std::string Running::Err() {
    Drain(0);
    return m_sErr;
}

} // namespace agenttest
