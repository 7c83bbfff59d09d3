/*
 * Runs programs for the tests over pipes, either to completion in one call or in the background
 * under a Process object. A background child's output moves into the object's text buffers only
 * while Drain runs, which WaitLine, Wait and Err call. Wait records that the child was reaped, and
 * Signal and the destructor check this before they send a signal.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace corv_test {

namespace {

// The pointers borrow the strings' storage, so args must stay alive and unchanged until execv,
// which also needs the closing null.
std::vector<char *> Pointers(std::vector<std::string> &args) {
    std::vector<char *> p;
    for (std::string &s : args) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// A child ended by a signal has no exit code and gives -1.
int ExitOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int RunToEnd(const std::vector<std::string> &argv, const std::string &sInput, std::string *pOutput) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    std::vector<std::string> args = argv;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // If the child kept this write end, its own standard input would never reach end of file.
        close(in[1]);
        close(out[0]);
        std::vector<char *> p = Pointers(args);
        execv(p[0], p.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent holds a write end, the read loop below cannot see end of file.
    close(out[1]);
    (void)!write(in[1], sInput.data(), sInput.size());
    close(in[1]);
    char buf[4096];
    ssize_t n;
    std::string text;
    while ((n = read(out[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (pOutput != nullptr) *pOutput = text;
    return ExitOf(status);
}

Process::Process(const std::vector<std::string> &argv) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    std::vector<std::string> args = argv;
    m_pid = fork();
    if (m_pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> p = Pointers(args);
        execv(p[0], p.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
}

Process::~Process() {
    // A reaped pid may already belong to another process, so it must not be signalled.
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

// Takes at most 4096 bytes from each stream per call; poll skips a descriptor of -1.
void Process::Drain(int timeoutMs) {
    struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n > 0) (i == 0 ? m_outText : m_errText).append(buf, (size_t)n);
        // Left open, a stream at its end would make every later poll return at once.
        if (n == 0) {
            close(fds[i].fd);
            (i == 0 ? m_out : m_err) = -1;
        }
    }
}

bool Process::WaitLine(const std::string &text, std::string *pLine, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl;
        // Lines passed over are consumed too: with "a\nb" buffered, "a" is checked, m_lineStart
        // becomes 2, and "b" waits for its newline.
        while ((nl = m_outText.find('\n', m_lineStart)) != std::string::npos) {
            std::string line = m_outText.substr(m_lineStart, nl - m_lineStart);
            m_lineStart = nl + 1;
            if (line.find(text) != std::string::npos) {
                if (pLine != nullptr) *pLine = line;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end || (m_out < 0 && m_err < 0)) return false;
        Drain(20);
    }
}

void Process::Signal(int nSig) {
    if (m_pid > 0 && !m_reaped) kill(m_pid, nSig);
}

bool Process::Wait(int timeoutMs, int *pExit) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            *pExit = ExitOf(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        // Draining here keeps a child from blocking on a full pipe and so never exiting.
        Drain(20);
    }
}

std::string Process::Err() {
    Drain(0);
    return m_errText;
}

} // namespace corv_test
