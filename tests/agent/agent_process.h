#pragma once
/* The agent program as a child process of a test: standard input written and closed, standard
 * output and standard error collected, or standard output read line by line while it runs. */

#include <string>
#include <sys/types.h>
#include <vector>

namespace agenttest {

struct RunResult {
    int nExit = -1; /* exit status, or -1 when it died of a signal */
    std::string sOut;
    std::string sErr;
};

/* Runs argv (argv[0] is the program path) with sInput on standard input; waits for it. */
RunResult RunToEnd(const std::vector<std::string> &argv, const std::string &sInput);

/* A running program whose standard output the test reads and whose standard error is kept. */
class Running {
public:
    explicit Running(const std::vector<std::string> &argv);
    ~Running();
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

    /* The next line of standard output (without its line feed); false after nTimeoutMs. */
    bool ReadLine(std::string &sLine, int nTimeoutMs);
    /* Waits up to nTimeoutMs for the exit; false when it is still running. */
    bool Wait(int nTimeoutMs, int &nExit);
    void Signal(int nSig);
    /* Standard error so far. */
    std::string Err();
    pid_t Pid() const { return m_nPid; }

private:
    void Drain(int nTimeoutMs);
    pid_t m_nPid = -1;
    int m_nOut = -1;
    int m_nErr = -1;
    bool m_bReaped = false;
    int m_nExit = -1;
    std::string m_sOut, m_sErr;
};

} // namespace agenttest
