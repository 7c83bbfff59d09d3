/*
 * Starts a program, talks to it over pipes and collects its exit status, and also finds programs
 * on a search path. A caller uses spawn, then communicate, then wait or wait_until. The link
 * between them is m_pid, positive from a successful spawn until the child is reaped, and the three
 * pipe ends, -1 when closed or never piped. Because communicate does not reap, a wait must follow
 * it, even after a timeout; otherwise the destructor does the waiting.
 */
#include "process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char **environ;

namespace corvmgr {

namespace {

// Resetting to -1 makes a second close harmless; a stale number might by then belong to another
// open file.
void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

/* Entries of the inherited environment, with extraEnv replacing same-named ones. */
std::vector<std::string> build_environment(const std::vector<std::string> &extraEnv) {
    std::vector<std::string> env;
    for (char **p = environ; p && *p; p++) {
        std::string_view entry(*p);
        // Names are compared whole, up to '='. With an extra "PATH=/x", the inherited "PATH=/bin"
        // is dropped while "PATHS=1" stays. An entry without '=' counts as all name.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool bReplaced = false;
        for (const std::string &extra : extraEnv) {
            if (std::string_view(extra).substr(0, extra.find('=')) == name) bReplaced = true;
        }
        if (!bReplaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

/* Blocks SIGPIPE in this thread while it writes to a child and swallows one that the writes
 * raised, so that a write to a child that has gone away fails with EPIPE even in a process that
 * does not ignore SIGPIPE. */
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigpending(&pending);
        // Remembers a SIGPIPE that was pending before the guard, so the destructor leaves that one
        // for its owner.
        m_bWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        // The signal must be taken before the old mask returns, or unblocking would deliver it and
        // by default end the process. The zero timeout keeps this from waiting.
        if (!m_bWasPending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero{};
            sigtimedwait(&m_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_bWasPending = false;
};

int set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

} // namespace

ChildProcess::~ChildProcess() {
    // Closing comes before waiting: a child that reads stdin until end of file would otherwise
    // never end, and the wait would hang.
    close_all();
    if (m_pid > 0) {
        ProcessExit ignored;
        wait(ignored);
    }
}

void ChildProcess::close_all() {
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
}

void ChildProcess::close_stdin() {
    close_fd(m_stdin);
}

int ChildProcess::spawn(const SpawnRequest &request) {
    // A child that is not yet reaped keeps its place, since overwriting m_pid would leave it a
    // zombie nobody can wait for.
    if (m_pid > 0) return EBUSY;
    /* An argument holding a NUL would reach the child cut short at it, in silence. */
    if (request.sProgram.find('\0') != std::string::npos) return EINVAL;
    for (const std::string &a : request.args) {
        if (a.find('\0') != std::string::npos) return EINVAL;
    }
    for (const std::string &e : request.extraEnv) {
        if (e.find('\0') != std::string::npos) return EINVAL;
    }
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const bool bPipe[3] = {request.bPipeStdin, request.bPipeStdout, request.bPipeStderr};
    int nError = 0;
    for (int i = 0; i < 3 && !nError; i++) {
        if (bPipe[i] && pipe2(pipes[i], O_CLOEXEC) < 0) nError = errno;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool bActions = false, bAttr = false;
    // Each flag records that its object was initialised, so the cleanup below destroys only what
    // exists. From here on every step is skipped once nError is set.
    if (!nError) nError = posix_spawn_file_actions_init(&actions), bActions = !nError;
    if (!nError) nError = posix_spawnattr_init(&attr), bAttr = !nError;
    if (!nError) {
        /* The child's ends are the read end of stdin and the write ends of the others; dup2 onto
         * 0-2 clears close-on-exec on the copy only. */
        for (int i = 0; i < 3 && !nError; i++) {
            if (bPipe[i]) nError = posix_spawn_file_actions_adddup2(&actions, pipes[i][i == 0 ? 0 : 1], i);
        }
    }
    if (!nError) {
        // Ignored signals and the blocked mask survive exec, so both are reset for the child. The
        // two settings take effect only through the flags set last.
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&empty);
        nError = posix_spawnattr_setsigdefault(&attr, &defaults);
        if (!nError) nError = posix_spawnattr_setsigmask(&attr, &empty);
        if (!nError) nError = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (!nError) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(request.sProgram.c_str()));
        for (const std::string &a : request.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The pointers in envp refer to the strings in envStore, so it lives until after
        // posix_spawn and is complete before the first pointer is taken.
        std::vector<std::string> envStore;
        std::vector<char *> envp;
        char **ppEnv = environ;
        if (!request.extraEnv.empty()) {
            envStore = build_environment(request.extraEnv);
            for (std::string &e : envStore) envp.push_back(e.data());
            envp.push_back(nullptr);
            ppEnv = envp.data();
        }
        pid_t pid = -1;
        // posix_spawn returns the error number itself and does not report through errno. m_pid
        // changes only on success.
        nError = posix_spawn(&pid, request.sProgram.c_str(), &actions, &attr, argv.data(), ppEnv);
        if (!nError) m_pid = pid;
    }
    if (bActions) posix_spawn_file_actions_destroy(&actions);
    if (bAttr) posix_spawnattr_destroy(&attr);

    /* Keep the parent's ends, close the child's. */
    for (int i = 0; i < 3; i++) {
        int &childEnd = pipes[i][i == 0 ? 0 : 1];
        int &parentEnd = pipes[i][i == 0 ? 1 : 0];
        // The parent must drop its copy of the child's ends: while it held a write end of stdout
        // open, reading stdout would never reach end of file.
        close_fd(childEnd);
        if (nError) close_fd(parentEnd);
    }
    if (nError) return nError;
    m_stdin = pipes[0][1];
    m_stdout = pipes[1][0];
    m_stderr = pipes[2][0];
    return 0;
}

ProcessIo ChildProcess::communicate(std::string_view input, std::string &out, std::string &err,
                                    ProcessDeadline deadline) {
    ProcessIo io;
    SigpipeGuard sigpipe;
    size_t nWritten = 0;
    // With nothing to send, the child gets end of file at once. Left open, the loop would write
    // zero bytes and count that as a failure.
    if (m_stdin >= 0 && input.empty()) close_fd(m_stdin);
    for (int *fd : {&m_stdin, &m_stdout, &m_stderr}) {
        if (*fd < 0) continue;
        // A blocking write larger than the room in the pipe would stall here while the child
        // stalls on its own full stdout, and neither would move again.
        if (const int nError = set_nonblocking(*fd)) {
            (fd == &m_stdin ? io.nWriteErrno : io.nReadErrno) = nError;
            close_fd(*fd);
        }
    }

    char buf[65536];
    while (m_stdin >= 0 || m_stdout >= 0 || m_stderr >= 0) {
        pollfd fds[3];
        // The poll set is rebuilt each round from the pipes still open; owners leads from a slot
        // back to its member, so that closing marks the right one as -1.
        int *owners[3];
        nfds_t n = 0;
        if (m_stdin >= 0) fds[n] = {m_stdin, POLLOUT, 0}, owners[n++] = &m_stdin;
        if (m_stdout >= 0) fds[n] = {m_stdout, POLLIN, 0}, owners[n++] = &m_stdout;
        if (m_stderr >= 0) fds[n] = {m_stderr, POLLIN, 0}, owners[n++] = &m_stderr;
        int nWaitMs = -1;
        if (deadline != ProcessDeadline::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than one millisecond left already counts as
            // expired.
            if (left.count() <= 0) {
                /* A child that holds its pipes open for ever would hold the caller too. */
                if (m_pid > 0) ::kill(m_pid, SIGKILL);
                io.bTimedOut = true;
                break;
            }
            // The cap keeps the value within int. With 5000 ms left, poll waits at most 1000 and
            // the rest is computed anew; with 250 left it waits 250.
            nWaitMs = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        const int nReady = poll(fds, n, nWaitMs);
        if (nReady < 0) {
            if (errno == EINTR) continue;
            io.nReadErrno = errno;
            break;
        }
        if (nReady == 0) continue;
        for (nfds_t i = 0; i < n; i++) {
            // Any event leads to the read or write, not only the requested one: a hangup can
            // arrive without POLLIN, and the read then returns 0 and closes the pipe.
            if (!fds[i].revents) continue;
            int &fd = *owners[i];
            if (&fd == &m_stdin) {
                // An input of 150000 bytes goes out in pieces of at most 65536, 65536 and 18928.
                // The pipe may accept less, so nWritten advances by what write returned.
                const size_t nChunk = std::min<size_t>(input.size() - nWritten, sizeof(buf));
                const ssize_t w = ::write(fd, input.data() + nWritten, nChunk);
                if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (w <= 0) {
                    /* A write that accepts nothing counts as failed too. */
                    io.nWriteErrno = w < 0 ? errno : EIO;
                    close_fd(fd);
                    continue;
                }
                nWritten += static_cast<size_t>(w);
                if (nWritten == input.size()) close_fd(fd);
            } else {
                const ssize_t r = ::read(fd, buf, sizeof(buf));
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (r < 0) {
                    io.nReadErrno = errno;
                    close_fd(fd);
                } else if (r == 0) {
                    close_fd(fd);
                } else {
                    (&fd == &m_stdout ? out : err).append(buf, static_cast<size_t>(r));
                }
            }
        }
    }
    // After a timeout or a failed poll some pipes are still open.
    close_all();
    return io;
}

int ChildProcess::wait_until(ProcessExit &exit, ProcessDeadline deadline, bool &bKilled) {
    bKilled = false;
    if (m_pid <= 0) return ECHILD;
    /* Looks without reaping, so the one wait below reads the status whichever way it ended. */
    for (;;) {
        siginfo_t info;
        // With WNOHANG and a child still running, waitid succeeds and si_pid stays 0; the zeroing
        // makes that test reliable.
        memset(&info, 0, sizeof(info));
        const int r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || info.si_pid == m_pid) break;
        // Checked only after the look above, so a child that has already ended is not killed even
        // when the deadline is long past.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            bKilled = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wait(exit);
}

int ChildProcess::wait(ProcessExit &exit) {
    if (m_pid <= 0) return ECHILD;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int nError = errno;
        // ECHILD means there is nothing left to reap, so the pid is forgotten and the destructor
        // will not wait again. After other errors it is kept.
        if (nError == ECHILD) m_pid = -1;
        return nError;
    }
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    m_pid = -1;
    exit = ProcessExit{};
    // A child that exits with 3 gives bExited and nCode 3; one killed by SIGKILL gives nSignal 9,
    // which code32 turns into -9.
    if (WIFEXITED(status)) {
        exit.bExited = true;
        exit.nCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.nSignal = WTERMSIG(status);
    }
    return 0;
}

std::vector<std::string> split_search_path(std::string_view pathValue) {
    std::vector<std::string> entries;
    size_t start = 0;
    // "/bin::/opt" gives "/bin", "" and "/opt"; an empty value gives one empty entry. The last
    // piece has no colon, and npos as its length takes the rest.
    while (true) {
        const size_t colon = pathValue.find(':', start);
        entries.emplace_back(
            pathValue.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return entries;
}

bool is_executable_file(const std::string &path) {
    struct stat st;
    // The file type is tested as well because directories usually carry the execute bit too.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    // An empty directory also gets the '/', so "" and "sh" give "/sh", while "/bin/" and "sh" give
    // "/bin/sh".
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined.append(name);
    return joined;
}

std::string find_program_in_path(std::string_view name, std::string_view pathValue) {
    for (const std::string &entry : split_search_path(pathValue)) {
        if (entry.empty() || entry[0] != '/') continue;
        std::string candidate = join_path(entry, name);
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

std::string find_system_program(std::string_view name, const std::string &sFallback) {
    const char *pPath = std::getenv("PATH");
    // An unset PATH goes straight to the fallback; an empty one ends there too, as its single
    // empty entry is skipped.
    if (pPath) {
        std::string found = find_program_in_path(name, pPath);
        if (!found.empty()) return found;
    }
    return is_executable_file(sFallback) ? sFallback : std::string();
}

int current_executable_path(std::string &path) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return errno;
    // readlink adds no terminating NUL, so the length comes from its result.
    path.assign(buf, static_cast<size_t>(n));
    return 0;
}

} // namespace corvmgr
