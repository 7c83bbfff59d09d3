/*
 * A Node.js peer for tests: runs a script from the source tree with node, reads the port it prints as
 * its first line, and stops it when the object goes. The child's standard input is a pipe that this
 * object holds, so the peer also ends when the test process dies.
 */
#ifndef CORV_TEST_NODEPEER_H
#define CORV_TEST_NODEPEER_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace corv_test {

class NodePeer {
public:
    /* script is relative to the source tree (CORV_SOURCE_DIR). */
    NodePeer(const std::string &script, const std::vector<std::string> &args = {});
    ~NodePeer();
    NodePeer(const NodePeer &) = delete;
    NodePeer &operator=(const NodePeer &) = delete;

    /* 0 when the peer did not start. */
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    /* The source tree's root, from the environment or the compile definition. */
    static std::string SourceDir();

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

} // namespace corv_test

#endif /* CORV_TEST_NODEPEER_H */
