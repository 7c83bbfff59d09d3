/*
 * Runs a piece of a test in a child process whose standard input, output and error are the slave
 * side of a fresh pseudo-terminal, so console code meets a real terminal (line discipline, echo,
 * window size). The test drives the master side: it waits for text, types, and reads the screen.
 */
#ifndef CORV_TEST_PTY_H
#define CORV_TEST_PTY_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <termios.h>

namespace corv_test {

class PtyChild {
public:
    /* Forks with the terminal as the child's console (columns x rows) and runs body there; the
     * child ends with _exit of body's result. */
    PtyChild(const std::function<int()> &body, unsigned short nColumns = 80, unsigned short nRows = 24);
    ~PtyChild();
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    /* Reads the screen until it holds the text (everything read so far counts); false on time-out. */
    bool WaitFor(const std::string &text, int timeoutMs = 5000);
    /* Waits until the terminal's echo bit equals on; false on time-out. */
    bool WaitEcho(bool on, int timeoutMs = 5000);
    /* Types bytes as a user would. */
    void Type(const std::string &bytes);
    /* Types bytes for as long as the child takes them, at most timeoutMs, never waiting on a full
     * terminal beyond that; the number of bytes taken. */
    size_t TypeWhileTaken(const std::string &bytes, int timeoutMs);
    /* Reads what the child wrote next (waiting up to timeoutMs) into *pOut, replacing its content,
     * without keeping it on the screen: for output too large to hold. False when nothing came. */
    bool ReadSome(std::string *pOut, int timeoutMs);
    /* Everything the child has written to the terminal so far. */
    const std::string &Screen() const { return m_screen; }
    /* The terminal's current termios record, read through the master side. */
    bool Attrs(struct termios *pAttrs) const;
    /* Waits for the child's end (reading the rest of its output) and gives its exit status, -1 when
     * it did not exit normally. */
    int Wait(int timeoutMs = 10000);
    /* The child's process id, for signals; -1 once it was reaped. */
    pid_t Pid() const { return m_pid; }
    /* Changes the terminal's window size as a user resizing the window does (the child gets
     * SIGWINCH); false when the terminal refused. */
    bool Resize(unsigned short nColumns, unsigned short nRows);

private:
    void Drain(int timeoutMs);
    int m_master = -1;
    pid_t m_pid = -1;
    std::string m_screen;
};

} // namespace corv_test

#endif /* CORV_TEST_PTY_H */
