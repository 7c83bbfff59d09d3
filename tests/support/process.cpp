#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>

namespace corv_test {

namespace {

/* Starts argv with its three standard streams on fresh pipes; the parent's ends are close-on-exec
 * so that a second child started later does not hold them open. pIn may be null: standard input
 * is then closed at once and the child reads end-of-file. pErr may be null: the child then writes
 * to the test's own standard error. */
pid_t Spawn(const std::vector<std::string> &argv, int *pIn, int *pOut, int *pErr) {
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0 || (pErr != nullptr && pipe2(err, O_CLOEXEC) != 0)) return -1;
    /* A child that ends before reading all its input must fail its test, not kill the runner. */
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        /* No controlling terminal, as under cron: a program that would ask the terminal (corvcli's
         * password) reads its standard input, whatever terminal the suite runs in. */
        setsid();
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (err[1] >= 0) dup2(err[1], 2);
        std::vector<char *> args;
        for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (pIn != nullptr)
        *pIn = in[1];
    else
        close(in[1]);
    *pOut = out[0];
    if (pErr != nullptr) *pErr = err[0];
    return pid;
}

int ExitOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Reads what is there from the stream at *pFd into *pText; closes it and sets *pFd to -1 at its end. */
void ReadSome(int *pFd, std::string *pText) {
    char buf[4096];
    const ssize_t n = read(*pFd, buf, sizeof(buf));
    if (n > 0) {
        pText->append(buf, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
        close(*pFd);
        *pFd = -1;
    }
}

} // namespace

long PeakRssKiB(pid_t pid) {
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0) kib = atol(line + 6);
    fclose(f);
    return kib;
}

RunResult RunToEnd(const std::vector<std::string> &argv, const std::string &sInput) {
    RunResult r;
    int in = -1, out = -1, err = -1;
    const pid_t pid = Spawn(argv, &in, &out, &err);
    if (pid < 0) return r;
    size_t done = 0;
    while (done < sInput.size()) {
        const ssize_t n = write(in, sInput.data() + done, sInput.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(in);
    while (out >= 0 || err >= 0) {
        struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        const int n = poll(fds, 2, 30000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (fds[0].revents) ReadSome(&out, &r.sOut);
        if (fds[1].revents) ReadSome(&err, &r.sErr);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    r.nExit = ExitOf(status);
    return r;
}

Process::Process(const std::vector<std::string> &argv, bool bShareStderr) {
    m_pid = Spawn(argv, nullptr, &m_out, bShareStderr ? nullptr : &m_err);
}

Process::~Process() {
    if (m_pid > 0 && !m_reaped) {
        int status;
        kill(m_pid, SIGTERM);
        if (!Wait(3000, &status)) {
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
    if (m_out >= 0) close(m_out);
    if (m_err >= 0) close(m_err);
}

void Process::Drain(int timeoutMs) {
    struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    if (fds[0].revents) ReadSome(&m_out, &m_outText);
    if (fds[1].revents) ReadSome(&m_err, &m_errText);
}

bool Process::ReadLine(std::string *pLine, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const size_t nl = m_outText.find('\n', m_lineStart);
        if (nl != std::string::npos) {
            *pLine = m_outText.substr(m_lineStart, nl - m_lineStart);
            m_lineStart = nl + 1;
            /* Lines already given are dropped now and then, not on every read. */
            if (m_lineStart > 65536) {
                m_outText.erase(0, m_lineStart);
                m_lineStart = 0;
            }
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (m_out < 0 && m_err < 0)) return false;
        Drain((int)std::min<long long>(left.count(), 20));
    }
}

bool Process::WaitLine(const std::string &text, std::string *pLine, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!ReadLine(&line, (int)std::max<long long>(left.count(), 0))) return false;
        if (line.find(text) != std::string::npos) {
            if (pLine != nullptr) *pLine = line;
            return true;
        }
    }
}

void Process::Signal(int nSig) {
    if (m_pid > 0 && !m_reaped) kill(m_pid, nSig);
}

bool Process::Wait(int timeoutMs, int *pExit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_reaped) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_reaped = true;
            m_exit = ExitOf(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        Drain(20);
    }
    Drain(0);
    *pExit = m_exit;
    return true;
}

std::string Process::Err() {
    Drain(0);
    return m_errText;
}

} // namespace corv_test
