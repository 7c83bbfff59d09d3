/*
 * A program (the relay, the agent, the client, a system tool) as a child process of a test: its
 * standard input closed or fed, its standard output read line by line, its standard error kept
 * apart, in a session of its own without a controlling terminal. When the object goes away a child
 * still running gets SIGTERM, then SIGKILL after 3 s, and is reaped, so a stand-in that ignores the
 * first signal cannot outlive its test.
 */
#ifndef CORV_TEST_PROCESS_H
#define CORV_TEST_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace corv_test {

struct RunResult {
    int nExit = -1; /* exit status, or -1 when it died of a signal or could not start */
    std::string sOut;
    std::string sErr;
};

/* Runs argv (argv[0] is the program path) with sInput on standard input and waits for it. Gives up
 * reading after 30 s in which neither stream said anything, so a hung program fails its test. */
RunResult RunToEnd(const std::vector<std::string> &argv, const std::string &sInput);

/* Peak resident set of a process in KiB, 0 when it cannot be read. */
long PeakRssKiB(pid_t pid);

class Process {
public:
    /* bShareStderr leaves the child the test's own standard error, for a program that logs more
     * there than a pipe holds while the test is not reading (Err() is then empty). */
    explicit Process(const std::vector<std::string> &argv, bool bShareStderr = false);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    /* Skips lines of standard output until one contains the text and gives that line. */
    bool WaitLine(const std::string &text, std::string *pLine, int timeoutMs = 10000);
    /* The next line of standard output (without its line feed); false after timeoutMs. */
    bool ReadLine(std::string *pLine, int timeoutMs);
    void Signal(int nSig);
    /* True when it ended within the time; its exit status (-1 after a signal) in *pExit. */
    bool Wait(int timeoutMs, int *pExit);
    /* Standard error so far. */
    std::string Err();
    pid_t Pid() const { return m_pid; }

private:
    void Drain(int timeoutMs);
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_reaped = false;
    int m_exit = -1;
    std::string m_outText, m_errText;
    size_t m_lineStart = 0;
};

} // namespace corv_test

#endif /* CORV_TEST_PROCESS_H */
