/*
 * Runs a piece of a test in a forked child process, for behaviour that ends the process (exit
 * statuses, signals, detaching). The child's standard output is captured through a pipe.
 */
#ifndef CORV_TEST_CHILD_H
#define CORV_TEST_CHILD_H

#include <functional>
#include <string>

namespace corv_test {

struct ChildResult {
    bool exited = false;   /* ended through exit/_exit */
    int exitCode = -1;     /* its status when exited */
    bool signaled = false; /* killed by a signal */
    int signal = 0;        /* that signal */
    std::string out;       /* everything written to its standard output */
};

/* Forks, runs body in the child with stdout on a pipe, and ends the child with _exit(0) when body
 * returns. Waits for it and reports how it ended. */
ChildResult RunChild(const std::function<void()> &body);

} // namespace corv_test

#endif /* CORV_TEST_CHILD_H */
