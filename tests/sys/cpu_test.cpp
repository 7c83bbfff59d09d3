/*
 * Checks the processor count against sysconf and the affinity calls against the mask the system
 * reports for the thread. The binding cases run on short-lived threads that are joined at once, so
 * the test's own mask stays as it was and can be compared at the end.
 */
#include "sys/cpu.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(Cpu, CountIsPositiveAndStable) {
    int n = XCPU_GetCount();
    EXPECT_GT(n, 0);
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), n);
    EXPECT_EQ(n, XCPU_GetCount());
}

/* Affinity acts on the calling thread only; each case runs on a thread of its own. */
static cpu_set_t ThreadMask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    return set;
}

TEST(Cpu, AffinityBindsTheCallingThread) {
    // Taken before any binding: the process may be allowed fewer processors than are online, so
    // indexes are picked from this mask.
    cpu_set_t allowed = ThreadMask();
    std::vector<int> usable;
    for (int i = 0; i < XCPU_GetCount(); ++i)
        if (CPU_ISSET(i, &allowed)) usable.push_back(i);
    ASSERT_FALSE(usable.empty());
    int a = usable.front();
    int count = XCPU_GetCount();

    std::thread([&] {
        EXPECT_EQ(1, XCPU_SetSingle(a, 0));
        cpu_set_t m = ThreadMask();
        EXPECT_EQ(1, CPU_COUNT(&m));
        EXPECT_TRUE(CPU_ISSET(a, &m));

        /* An index at or past the count changes nothing. */
        EXPECT_EQ(1, XCPU_SetSingle(count, 0));
        m = ThreadMask();
        EXPECT_EQ(1, CPU_COUNT(&m));
        EXPECT_EQ(-1, XCPU_SetSingle(-1, 0));
        // Only a is left in the mask, so taking it out would leave no processor to run on, and the
        // call must fail.
        EXPECT_EQ(-1, XCPU_DelAffinity(a, 0));

        // An index past the count is skipped, not fatal: the call succeeds and binds to a alone.
        int list[] = {count + 3, a};
        EXPECT_EQ(1, XCPU_SetAffinity(list, 2, 0));
        m = ThreadMask();
        EXPECT_EQ(1, CPU_COUNT(&m));
        EXPECT_TRUE(CPU_ISSET(a, &m));
        EXPECT_EQ(-1, XCPU_SetAffinity(nullptr, 2, 0));
        EXPECT_EQ(-1, XCPU_SetAffinity(list, 0, 0));
    }).join();

    // Skipping returns from the whole test, including the final comparison.
    if (usable.size() < 2) GTEST_SKIP() << "one usable processor";
    int b = usable[1];
    std::thread([&] {
        int both[] = {a, b};
        EXPECT_EQ(1, XCPU_SetAffinity(both, 2, 0));
        cpu_set_t m = ThreadMask();
        EXPECT_EQ(2, CPU_COUNT(&m));
        EXPECT_TRUE(CPU_ISSET(a, &m) && CPU_ISSET(b, &m));

        // Bound to b alone first, so the add must keep a bit already set.
        EXPECT_EQ(1, XCPU_SetSingle(b, 0));
        EXPECT_EQ(1, XCPU_AddAffinity(a, 0));
        m = ThreadMask();
        EXPECT_EQ(2, CPU_COUNT(&m));
        EXPECT_TRUE(CPU_ISSET(a, &m) && CPU_ISSET(b, &m));
    }).join();

    /* The test's own thread was never touched. */
    cpu_set_t mine = ThreadMask();
    EXPECT_TRUE(CPU_EQUAL(&mine, &allowed));
}
