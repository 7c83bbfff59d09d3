/*
 * Checks the connected socket pairs that XSock_CreatePair and XSock_CreatePairUnix make. The Unix
 * kind depends on the temporary directory, so TmpDirEnv points TMPDIR at a fresh or an unusable
 * one and puts the old value back at scope end. With a usable directory both ends must be Unix
 * sockets and leave no entry behind; otherwise XSock_CreatePair must fall back to TCP on loopback.
 * Small helpers look at address family, traffic in both directions and whether a child process
 * would see a descriptor.
 */
#include <gtest/gtest.h>

#include "net/sock.h"
#include "tempdir.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <unistd.h>

namespace {

/* Points TMPDIR at a directory for the life of the object. */
class TmpDirEnv {
public:
    explicit TmpDirEnv(const std::string &dir) {
        const char *old = getenv("TMPDIR");
        m_had = old != nullptr;
        // The value is copied before setenv runs, since the pointer from getenv may not survive a
        // change of the environment.
        if (m_had) m_old = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirEnv() {
        if (m_had)
            setenv("TMPDIR", m_old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    // Tells a variable that was unset from one that was empty, so that the destructor can remove
    // it again instead of setting it to "".
    bool m_had = false;
    std::string m_old;
};

int CountEntries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives -1, so a check for 0 entries does not pass by
    // accident.
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
    closedir(d);
    return n;
}

int Family(int fd) {
    // Zeroed first, so a failing getsockname yields family 0, which is neither AF_UNIX nor
    // AF_INET.
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd, (sockaddr *)&ss, &len);
    return ss.ss_family;
}

void ExpectConnected(XSOCKET a, XSOCKET b) {
    char c = 0;
    // MSG_NOSIGNAL turns a closed peer into a failed check; otherwise SIGPIPE would end the whole
    // test program.
    ASSERT_EQ(1, send(a, "x", 1, MSG_NOSIGNAL));
    ASSERT_EQ(1, recv(b, &c, 1, 0));
    EXPECT_EQ('x', c);
    ASSERT_EQ(1, send(b, "y", 1, MSG_NOSIGNAL));
    ASSERT_EQ(1, recv(a, &c, 1, 0));
    EXPECT_EQ('y', c);
}

bool CloseOnExec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

/* True when a program started now can see the descriptor. */
bool InheritedByChild(int fd) {
    // The shell looks itself up through $$ in /proc, so its exit status is 0 just when the
    // descriptor survived the exec.
    std::string cmd = "exec 2>/dev/null; [ -e /proc/$$/fd/" + std::to_string(fd) + " ]";
    return system(cmd.c_str()) == 0;
}

TEST(SockPair, LocalPairCarriesBytesBothWaysAndLeavesNoFile) {
    corv_test::TempDir tmp;
    TmpDirEnv env(tmp.path());

    XSOCKET pair[2];
    ASSERT_EQ(1, XSock_CreatePair(pair));
    EXPECT_EQ(AF_UNIX, Family(pair[0]));
    EXPECT_EQ(AF_UNIX, Family(pair[1]));
    ExpectConnected(pair[0], pair[1]);
    // Counted while both ends are still open: the socket's name must be gone by then, not only
    // after closing.
    EXPECT_EQ(0, CountEntries(tmp.path()));
    xclosesock(pair[0]);
    xclosesock(pair[1]);
}

TEST(SockPair, QuickSuccessionGivesDistinctWorkingPairs) {
    corv_test::TempDir tmp;
    TmpDirEnv env(tmp.path());

    XSOCKET pairs[20][2];
    for (auto &pair : pairs) {
        ASSERT_EQ(1, XSock_CreatePairUnix(pair));
        EXPECT_EQ(AF_UNIX, Family(pair[0]));
    }
    // The pairs are used only once all 20 exist, so a later pair that took over an earlier one's
    // name would show up.
    for (auto &pair : pairs) ExpectConnected(pair[0], pair[1]);
    EXPECT_EQ(0, CountEntries(tmp.path()));
    for (auto &pair : pairs) {
        xclosesock(pair[0]);
        xclosesock(pair[1]);
    }
}

TEST(SockPair, EndsAreNotInheritedByChildren) {
    XSOCKET pair[2];
    ASSERT_EQ(1, XSock_CreatePair(pair));
    for (XSOCKET fd : pair) {
        SCOPED_TRACE(fd);
        EXPECT_TRUE(CloseOnExec(fd));
        EXPECT_FALSE(InheritedByChild(fd));
    }
    /* The check itself can see an inherited descriptor. */
    int plain = dup(0);
    // A descriptor made by dup lacks close-on-exec. Without this check a broken shell command
    // would make the EXPECT_FALSE above pass for no reason.
    EXPECT_TRUE(InheritedByChild(plain));
    close(plain);
    xclosesock(pair[0]);
    xclosesock(pair[1]);
}

TEST(SockPair, FallsBackToLoopbackTcpWhenTheTemporaryDirectoryIsUnusable) {
    corv_test::TempDir tmp;
    const std::string missing = tmp.join("does/not/exist");
    // The 120 letters alone exceed the 108 bytes that Linux gives a Unix socket path.
    const std::string tooLong = tmp.path() + "/" + std::string(120, 'd');

    for (const std::string &dir : {missing, tooLong}) {
        SCOPED_TRACE(dir);
        TmpDirEnv env(dir);

        // The array starts with 7 so that the -1 values below can only come from the failed call.
        XSOCKET unixPair[2] = {7, 7};
        EXPECT_EQ(-1, XSock_CreatePairUnix(unixPair));
        EXPECT_EQ(-1, unixPair[0]);
        EXPECT_EQ(-1, unixPair[1]);

        XSOCKET pair[2];
        ASSERT_EQ(1, XSock_CreatePair(pair));
        ASSERT_EQ(AF_INET, Family(pair[0]));

        sockaddr_in own{}, peer{};
        socklen_t len = sizeof(own);
        getsockname(pair[0], (sockaddr *)&own, &len);
        len = sizeof(peer);
        getpeername(pair[1], (sockaddr *)&peer, &len);
        // Addresses are compared in network byte order. The first end's own address must be the
        // second end's peer, which proves that the two are joined to each other.
        EXPECT_EQ(htonl(INADDR_LOOPBACK), own.sin_addr.s_addr);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);
        EXPECT_EQ(own.sin_port, peer.sin_port);

        for (XSOCKET fd : pair) {
            int noDelay = 0;
            socklen_t optLen = sizeof(noDelay);
            getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &optLen);
            EXPECT_NE(0, noDelay);
            EXPECT_TRUE(CloseOnExec(fd));
        }
        ExpectConnected(pair[0], pair[1]);
        xclosesock(pair[0]);
        xclosesock(pair[1]);
    }
}

TEST(SockPair, NullArrayIsRefused) {
    EXPECT_EQ(-1, XSock_CreatePair(nullptr));
    EXPECT_EQ(-1, XSock_CreatePairUnix(nullptr));
}

} // namespace
