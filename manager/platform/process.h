#pragma once
/* Child processes with piped standard streams, started by posix_spawn from an argv vector (never
 * through a shell), and the program searches that go with them.
 *
 * Every pipe is made close-on-exec, so a child started by another thread meanwhile cannot inherit
 * an end of it (an agent whose stdin write end leaked into another child would never see EOF).
 * A write to a child that has gone away fails with EPIPE (SIGPIPE is held off in the writing
 * thread); children get the default SIGPIPE disposition and an empty signal mask back. */

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace corvmgr {

/* How a child ended: its exit status, or the signal that killed it. */
struct ProcessExit {
    bool bExited = false;
    int nCode = 0;
    int nSignal = 0;
    /* The exit status, or the negated signal number for a child killed by a signal. */
    std::int32_t code32() const { return bExited ? nCode : -nSignal; }
};

struct SpawnRequest {
    std::string sProgram;              /* path of the program, used as given (no search) */
    std::vector<std::string> args;     /* arguments after argv[0]; argv[0] is sProgram */
    std::vector<std::string> extraEnv; /* "NAME=value" entries that add to or replace the inherited ones */
    bool bPipeStdin = false;           /* otherwise the stream is inherited */
    bool bPipeStdout = false;
    bool bPipeStderr = false;
};

/* Errors of the I/O loop, as errno values (0: none). */
struct ProcessIo {
    int nWriteErrno = 0;
    int nReadErrno = 0;
    bool bTimedOut = false; /* the deadline came first: the child was killed */
};

using ProcessDeadline = std::chrono::steady_clock::time_point;

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    /* Closes the pipes and reaps a child that was not waited for (blocking until it ends). */
    ~ChildProcess();

    /* Starts the child. Returns 0 or the errno value of the failure (a program that cannot be
     * executed is reported here, not as an exit status). A program, argument or environment entry
     * holding a NUL is refused with EINVAL: it cannot be passed whole. */
    int spawn(const SpawnRequest &request);

    /* Writes pInput to the child's stdin and closes it, while reading stdout and stderr to their
     * ends, all in one poll loop, so no full pipe can stall either side. A failed write closes
     * stdin and reading goes on; a failed read closes that pipe. Every pipe is closed on return.
     * When the deadline passes first, the child is killed (SIGKILL) and bTimedOut is set. */
    ProcessIo communicate(std::string_view input, std::string &out, std::string &err,
                          ProcessDeadline deadline = ProcessDeadline::max());

    /* Waits for the child without a time limit. Returns 0 or the errno value of waitpid. */
    int wait(ProcessExit &exit);
    /* Waits until the deadline; a child still running then is killed (SIGKILL, bKilled set) and
     * reaped. Returns 0 or the errno value of waitpid. */
    int wait_until(ProcessExit &exit, ProcessDeadline deadline, bool &bKilled);

    pid_t pid() const { return m_pid; }
    /* The parent's end of the child's stdin, or -1; for callers that drive the stream themselves. */
    int stdin_fd() const { return m_stdin; }
    void close_stdin();

private:
    void close_all();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
};

/* Splits a search path at ':' into its entries, empty ones included. */
std::vector<std::string> split_search_path(std::string_view pathValue);

/* True when the path names an existing regular file (links followed) that may be executed. */
bool is_executable_file(const std::string &path);

/* Joins a directory and a name with one '/', none added where the directory already ends with it. */
std::string join_path(std::string_view dir, std::string_view name);

/* The first absolute entry of pathValue that holds an executable regular file named name; empty
 * and relative entries are skipped, so the search never falls back on the working directory.
 * Returns an empty text when none has it. */
std::string find_program_in_path(std::string_view name, std::string_view pathValue);

/* find_program_in_path over the process's PATH, else sFallback when it is executable, else "". */
std::string find_system_program(std::string_view name, const std::string &sFallback);

/* Path of the running executable. Returns 0 or the errno value. */
int current_executable_path(std::string &path);

} // namespace corvmgr
