/*
 * Checks signal registration, the exit-signal handler, the fatal-error exit and daemonizing.
 * Handlers that return are tried in the test process itself: RecordSignal notes each delivery in
 * two globals, and the default action is put back afterwards. Whatever ends a process runs inside
 * RunChild, and the parent then compares exit status, terminating signal and captured output.
 * Those children set up the logger before raising a signal, because the expected signal line
 * follows its level mask, colouring, prefix and file settings.
 */
#include "sys/sig.h"

#include "sys/log.h"

#include "child.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using corv_test::ChildResult;
using corv_test::ReadFile;
using corv_test::RunChild;
using corv_test::TempDir;

namespace {

// Both are written inside a signal handler, hence a type that a handler may store to. A case that
// counts calls must zero g_nCalls first.
volatile sig_atomic_t g_nLastSignal = 0;
volatile sig_atomic_t g_nCalls = 0;

void RecordSignal(int nSig) {
    g_nLastSignal = nSig;
    g_nCalls = g_nCalls + 1;
}

// A null new action makes sigaction only report the current one, so looking does not disturb the
// registration.
void *CurrentHandler(int nSig) {
    struct sigaction action;
    sigaction(nSig, nullptr, &action);
    return (void *)action.sa_handler;
}

void RestoreDefault(int nSig) {
    // Signal actions belong to the whole process. A handler left behind would carry over into a
    // later case that expects SIG_DFL.
    signal(nSig, SIG_DFL);
}

/* No core files from the fault cases. */
void NoCoreDumps() {
    // The hard limit drops to zero too, and an unprivileged process cannot raise it again, so call
    // this only in a child.
    struct rlimit limit = {0, 0};
    setrlimit(RLIMIT_CORE, &limit);
}

} // namespace

TEST(Signals, RegisteredHandlerRunsOnRaise) {
    int signals[] = {SIGUSR1, SIGUSR2};
    g_nCalls = 0;
    EXPECT_EQ(0, XSig_Register(signals, 2, RecordSignal));
    // raise() returns only after the handler has run, so the globals can be checked straight away.
    raise(SIGUSR2);
    EXPECT_EQ(SIGUSR2, g_nLastSignal);
    raise(SIGUSR1);
    EXPECT_EQ(SIGUSR1, g_nLastSignal);
    /* The handler stays for the next delivery. */
    raise(SIGUSR1);
    EXPECT_EQ(3, g_nCalls);
    RestoreDefault(SIGUSR1);
    RestoreDefault(SIGUSR2);
}

/* A read on an empty pipe while another thread keeps signalling this one: with the restarting
 * handler it goes on until data comes (written only after three signals were handled); with the
 * interrupting one it fails with EINTR at the first. */
TEST(Signals, InterruptingHandlerEndsABlockedReadRestartingOneDoesNot) {
    for (bool bInterrupting : {false, true}) {
        SCOPED_TRACE(bInterrupting ? "interrupting" : "restarting");
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        int signals[] = {SIGUSR1};
        g_nCalls = 0;
        if (bInterrupting)
            ASSERT_EQ(0, XSig_RegisterInterrupting(signals, 1, RecordSignal));
        else
            ASSERT_EQ(0, XSig_Register(signals, 1, RecordSignal));

        // Signals are aimed at this thread by its id. One sent to the process as a whole could be
        // handled by the signalling thread and leave the read undisturbed.
        pthread_t reader = pthread_self();
        std::atomic<bool> bDone{false};
        std::thread signaller([&]() {
            bool bWritten = false;
            // A signal that arrives before read() has blocked is handled without interrupting it,
            // so one is not enough. 2000 rounds of 5 ms cap the attempt at roughly ten seconds.
            for (int i = 0; i < 2000 && !bDone; i++) {
                pthread_kill(reader, SIGUSR1);
                if (!bInterrupting && !bWritten && g_nCalls >= 3) bWritten = write(fds[1], "x", 1) == 1;
                usleep(5000);
            }
            if (!bWritten) (void)!write(fds[1], "x", 1); /* never leave the reader blocked */
        });
        char c = 0;
        ssize_t nRead = read(fds[0], &c, 1);
        // Saved at once, because the join and other calls below may change errno.
        int nErrno = errno;
        bDone = true;
        // The thread must be finished before the default action returns, since a late SIGUSR1
        // would then end the test process. It also still writes to fds[1], which is closed below.
        signaller.join();
        if (bInterrupting) {
            EXPECT_EQ(-1, nRead);
            EXPECT_EQ(EINTR, nErrno);
        } else {
            EXPECT_EQ(1, nRead);
            EXPECT_GE(g_nCalls, 3);
        }
        RestoreDefault(SIGUSR1);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(Signals, RegisteringNothingInstallsNothing) {
    int signals[] = {SIGUSR1};
    EXPECT_EQ(0, XSig_Register(signals, 0, RecordSignal));
    EXPECT_EQ((void *)SIG_DFL, CurrentHandler(SIGUSR1));
    // A null list is accepted even with a count of 3, and its entries are not read.
    EXPECT_EQ(0, XSig_Register(nullptr, 3, RecordSignal));

    /* A signal that cannot be caught is reported; the rest of the list is still installed. */
    int mixed[] = {SIGKILL, SIGUSR1};
    EXPECT_EQ(-1, XSig_Register(mixed, 2, RecordSignal));
    EXPECT_EQ((void *)RecordSignal, CurrentHandler(SIGUSR1));
    RestoreDefault(SIGUSR1);
}

TEST(Signals, ExitSignalsEndTheProcessWithStatusOne) {
    struct ExitCase {
        int sig;
        xlog_coloring_t color;
        const char *expect;
    };
    // Tag colouring resets the colour right after "<info>", while full colouring resets it after
    // the message, just before the newline.
    for (const ExitCase &c : {ExitCase{SIGTERM, XLOG_COLORING_TAG,
                                       "\033[32m<info>\033[0m Received interrupt/termination signal\n"},
                              ExitCase{SIGINT, XLOG_COLORING_FULL,
                                       "\033[32m<info> Received interrupt/termination signal\033[0m\n"}}) {
        SCOPED_TRACE(c.sig);
        ChildResult r = RunChild([&] {
            XLog_Init("sig", XLOG_ALL, 1);
            XLog_ColorFormatSet(c.color);
            EXPECT_EQ(0, XSig_RegExitSigs());
            EXPECT_EQ((void *)XSig_Callback, CurrentHandler(SIGTERM));
            raise(c.sig);
            // Would show up in r.out if the handler returned, and so break the comparison below.
            printf("not reached\n");
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(1, r.exitCode);
        EXPECT_EQ(c.expect, r.out);
    }
}

TEST(Signals, ExitSignalLineCarriesTheConfiguredPrefixAndReachesTheFile) {
    TempDir dir;
    ChildResult r = RunChild([&] {
        XLog_Init("sig", XLOG_ALL, 1);
        XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
        XLog_TimeFormatSet(XLOG_DATE);
        XLog_TraceTid(1);
        XLog_SeparatorSet("|");
        XLog_PathSet(dir.path().c_str());
        XLog_FileLogSet(1);
        XLog_FlushSet(1);
        XLog_Display(XLOG_INFO, 1, "started");
        XSig_RegExitSigs();
        kill(getpid(), SIGTERM);
        // Keeps the child from leaving the lambda by itself, so that its end comes from the
        // signal.
        pause();
    });
    EXPECT_EQ(1, r.exitCode);
    // The group captures date and time only up to the minute; seconds and milliseconds must be
    // present but are left out of the later comparison.
    std::regex line("\\(\\d+\\) (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d):\\d\\d\\.\\d{3} <info> \\| "
                    "Received interrupt/termination signal\n");
    std::smatch first, second;
    std::string file = ReadFile(dir.join("sig.log"));
    // Without any newline, find() gives npos and adding 1 wraps to 0. The first part is then
    // empty, and the search below fails with the file's content printed.
    size_t cut = file.find('\n') + 1;
    std::string started = file.substr(0, cut), signalled = file.substr(cut);
    /* Flushed after every line, the screen shows exactly what the file holds. */
    EXPECT_EQ(file, r.out);
    /* The signal line's local time agrees with the logger's own to the minute (or the next one). */
    ASSERT_TRUE(std::regex_search(started, first, std::regex("\\) (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)")))
        << file;
    // regex_match has to cover the whole remainder, so a second line after the signal's own would
    // fail here.
    ASSERT_TRUE(std::regex_match(signalled, second, line)) << file;
    // Fixed-width fields from year down to minute sort as text in time order, so 10:59 followed by
    // 11:00 passes.
    EXPECT_LE(first[1].str(), second[1].str());
}

/* Without flushing after every line both streams buffer what the logger accepted: the exit
 * signal hands it on before its own line, so nothing logged before the signal is lost. */
TEST(Signals, ExitSignalKeepsTheLinesLoggedBeforeIt) {
    TempDir dir;
    ChildResult r = RunChild([&] {
        XLog_Init("sig", XLOG_ALL, 1);
        XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
        XLog_PathSet(dir.path().c_str());
        XLog_FileLogSet(1);
        XLog_FlushSet(0);
        for (int i = 1; i <= 5; i++) XLog_Display(XLOG_INFO, 1, "line %d", i);
        XSig_RegExitSigs();
        kill(getpid(), SIGTERM);
        pause();
    });
    EXPECT_EQ(1, r.exitCode);
    const std::string expect = "<info> line 1\n<info> line 2\n<info> line 3\n<info> line 4\n<info> line 5\n"
                               "<info> Received interrupt/termination signal\n";
    EXPECT_EQ(expect, ReadFile(dir.join("sig.log")));
    EXPECT_EQ(expect, r.out);
}

TEST(Signals, ExitSignalIsQuietWhenInfoIsMasked) {
    ChildResult r = RunChild([] {
        XLog_Init("sig", XLOG_WARN | XLOG_ERROR, 1);
        XSig_RegExitSigs();
        raise(SIGINT);
    });
    // Masking info drops only the line; the process still ends with status 1.
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
}

TEST(Signals, FaultSignalsKeepTheirDefaultAction) {
    for (int sig : {SIGSEGV, SIGILL}) {
        SCOPED_TRACE(sig);
        ChildResult r = RunChild([&] {
            NoCoreDumps();
            XLog_Init("sig", XLOG_ALL, 1);
            XSig_RegExitSigs();
            raise(sig);
            printf("survived\n");
        });
        // Death by the signal itself is required. A handler that caught the fault and called exit
        // would report an exit status instead.
        EXPECT_TRUE(r.signaled);
        EXPECT_EQ(sig, r.signal);
        EXPECT_EQ("", r.out);
    }
    /* Any other signal given to the handler ends the process with status 1. */
    ChildResult r = RunChild([] {
        int signals[] = {SIGUSR1};
        XSig_Register(signals, 1, XSig_Callback);
        raise(SIGUSR1);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.exitCode);
}

TEST(Signals, ErrExitLogsAndEndsWithStatusOne) {
    ChildResult r = RunChild([] {
        XLog_Init("exit", XLOG_ALL, 1);
        Nuvrek_ErrExit("Fatal: %s %d", "code", 42);
    });
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("\033[31m<error>\033[0m Fatal: code 42\n", r.out);

    r = RunChild([] {
        XLog_Init("exit", XLOG_ALL, 1);
        // A null format logs nothing but still ends the process with status 1.
        Nuvrek_ErrExit(nullptr);
    });
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);

    r = RunChild([] {
        XLog_Init("exit", XLOG_ALL, 1);
        XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
        Nuvrek_ErrExit("%s", std::string(5000, 'x').c_str());
    });
    // The 5000-character message is cut to 4097 characters; the prefix and the newline are not
    // counted in that.
    EXPECT_EQ("<error> " + std::string(4097, 'x') + "\n", r.out);
}

TEST(Signals, DaemonizeDetachesIntoANewSession) {
    TempDir dir;
    std::string report = dir.join("report");
    ChildResult r = RunChild([&] {
        pid_t parent = getpid();
        // Status 3 sets a failed call apart from the 0 with which the original process ends when
        // detaching works.
        if (Nuvrek_Daemonize(0, 0) != 0) _exit(3);
        /* Only the detached copy gets here. */
        char cwd[256] = {0};
        getcwd(cwd, sizeof(cwd));
        struct stat out, null;
        fstat(STDOUT_FILENO, &out);
        stat("/dev/null", &null);
        // Standard output should lead to /dev/null by now, so the findings go through a file
        // instead of r.out.
        FILE *f = fopen(report.c_str(), "w");
        fprintf(f, "%d %d %s %d\n", getpid() != parent, getsid(0) == getpid(), cwd,
                out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode));
        fclose(f);
        // The parent waits for the new name, which appears only after the file is complete and
        // closed, so it cannot read a half-written report.
        rename(report.c_str(), (report + ".done").c_str());
        _exit(0);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(0, r.exitCode);
    std::string done = report + ".done";
    // RunChild can return while the detached copy is still working, hence the polling: 500 waits
    // of 10 ms, about five seconds at most.
    for (int i = 0; i < 500 && !corv_test::PathExists(done); ++i) usleep(10000);
    EXPECT_EQ("1 1 / 1\n", ReadFile(done));
}
