/*
 * Checks that XRand_Take does not hand out the same bytes twice, neither when draws cross a refill
 * of its reserve nor when a fork copies that reserve into a child process.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sys/xrand.h"

namespace {

std::string Take(size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(XSTDOK, XRand_Take((uint8_t *)&s[0], n));
    return s;
}

} // namespace

TEST(Rand, TakenDrawsNeverRepeatAcrossRefills) {
    /* 16-byte draws through several refills of the reserve, and one draw larger than it takes. */
    std::set<std::string> seen;
    for (int i = 0; i < 2000; i++) EXPECT_TRUE(seen.insert(Take(16)).second) << "draw " << i;
    EXPECT_EQ(XSTDINV, XRand_Take(nullptr, 4));
    EXPECT_NE(Take(XRAND_TAKE_MAX + 1), Take(XRAND_TAKE_MAX + 1));
}

TEST(Rand, AForkedChildDrawsOtherBytesThanItsParent) {
    Take(4); /* the reserve is filled before the fork */
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child sends its bytes through the pipe and leaves with _exit, so it does not run on
        // into the test runner's code; status 0 means all 16 were written.
        uint8_t child[16];
        XRand_Take(child, sizeof(child));
        _exit(write(fds[1], child, sizeof(child)) == (ssize_t)sizeof(child) ? 0 : 1);
    }
    close(fds[1]);
    std::string parent = Take(16), child(16, '\0');
    ASSERT_EQ(16, read(fds[0], &child[0], child.size()));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_NE(parent, child) << "the child handed out its parent's next bytes";
}
