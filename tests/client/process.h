/*
 * A stand-in (relay or agent) as a child process of a test: its standard output read line by line,
 * its standard error kept, stopped with SIGTERM and reaped when the object goes away.
 */
#ifndef CORV_TEST_CLIENT_PROCESS_H
#define CORV_TEST_CLIENT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace corv_test {

/* Runs argv with sInput on standard input and waits: the exit status, -1 after a signal. */
int RunToEnd(const std::vector<std::string> &argv, const std::string &sInput, std::string *pOutput = nullptr);

class Process {
public:
    explicit Process(const std::vector<std::string> &argv);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    /* Waits until a line of standard output contains the text and gives that line. */
    bool WaitLine(const std::string &text, std::string *pLine, int timeoutMs = 10000);
    void Signal(int nSig);
    /* True when it ended within the time; its exit status (-1 after a signal) in *pExit. */
    bool Wait(int timeoutMs, int *pExit);
    std::string Err();
    pid_t Pid() const { return m_pid; }

private:
    void Drain(int timeoutMs);
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    bool m_reaped = false;
    std::string m_outText, m_errText;
    size_t m_lineStart = 0;
};

} // namespace corv_test

#endif /* CORV_TEST_CLIENT_PROCESS_H */
