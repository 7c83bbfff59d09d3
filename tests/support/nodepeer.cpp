/*
 * Starts node on a script, with pipes on its standard input and output, and takes the port from
 * the first line it prints. The write end of its input stays open in m_stdin until the destructor,
 * which closes it, sends SIGTERM and waits for the child.
 */
#include "nodepeer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corv_test {

std::string NodePeer::SourceDir() {
    const char *pDir = getenv("CORV_SOURCE_DIR");
    if (pDir != nullptr && *pDir) return pDir;
#ifdef CORV_SOURCE_DIR
    return CORV_SOURCE_DIR;
#else
    return ".";
#endif
}

NodePeer::NodePeer(const std::string &script, const std::vector<std::string> &args) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of other programs; the copies dup2 makes on 0 and 1 do
    // survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }

    std::string path = SourceDir() + "/" + script;
    std::vector<std::string> argv = {"node", path};
    argv.insert(argv.end(), args.begin(), args.end());

    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp("node", cargv.data());
        // If node cannot be run, the parent reads end-of-file at once and the port becomes 0.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    if (m_pid < 0) {
        close(out[0]);
        return;
    }

    /* The first line is the port; node needs a moment to start. */
    std::string line;
    char c;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // The 15 s apply to each byte, not to the whole line.
        if (poll(&p, 1, 15000) <= 0) break;
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    close(out[0]);
    m_port = atoi(line.c_str());
}

NodePeer::~NodePeer() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

} // namespace corv_test
