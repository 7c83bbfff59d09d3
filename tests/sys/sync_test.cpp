/*
 * Exercises the recursive mutex, the reader-writer lock, the bar and acknowledgement flags, and
 * the sleep call. Exclusion is shown with plain counters that several threads raise under the
 * lock, where a lost update would make the total too small. The flag cases pair a waiting thread
 * with one that acknowledges after a delay. Timed checks use lower bounds, and upper ones only
 * with wide slack.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sys/sync.h"

namespace {

// Cuts off to whole milliseconds, so a wait that is slightly too short is not rounded up to its
// minimum. The steady clock ignores changes of the system time.
long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       start)
        .count();
}

} // namespace

TEST(Sync, MutexIsRecursiveAndExcludesOtherThreads) {
    xsync_mutex_t sync;
    XSync_Init(&sync);
    EXPECT_EQ(1, sync.bEnabled);

    XSync_Lock(&sync);
    XSync_Lock(&sync); // the owner enters again
    XSync_Unlock(&sync);
    XSync_Unlock(&sync);

    long nCounter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                XSync_Lock(&sync);
                // Not atomic, so the total reaches 4 x 10000 = 40000 reliably only if the lock
                // keeps the threads apart.
                nCounter++;
                XSync_Unlock(&sync);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(40000, nCounter);

    XSync_Destroy(&sync);
    EXPECT_EQ(0, sync.bEnabled);
}

TEST(Sync, DisabledMutexDoesNothing) {
    /* This thread holds the mutex: another thread's lock of it, disabled, returns at once instead
     * of waiting for the holder. */
    xsync_mutex_t sync;
    XSync_Init(&sync);
    XSync_Lock(&sync);
    // Cleared before the thread starts, so the new thread is sure to see it.
    sync.bEnabled = 0;
    std::promise<void> passed;
    std::future<void> done = passed.get_future();
    std::thread other([&] {
        XSync_Lock(&sync);
        XSync_Unlock(&sync);
        passed.set_value();
    });
    // The time limit turns a blocked lock into a failed check instead of a hanging test.
    bool bPassed = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    /* Enabled again before the unlock, so that a thread which did take the lock is let go. */
    sync.bEnabled = 1;
    XSync_Unlock(&sync);
    other.join();
    EXPECT_TRUE(bPassed) << "the disabled lock waited for the mutex's holder";

    XSync_Destroy(&sync);
}

TEST(Sync, ReaderWriterLockSharesReadsAndExcludesWrites) {
    xsync_rw_t rw;
    XRWSync_Init(&rw);
    EXPECT_EQ(0, rw.bExclusive);
    EXPECT_EQ(1, rw.bEnabled);

    // Held until the reader has been joined. If read locks excluded each other, the join would
    // never return.
    XRWSync_ReadLock(&rw);
    std::thread reader([&] {
        XRWSync_ReadLock(&rw); // a second reader is not blocked by the first
        XRWSync_Unlock(&rw);
    });
    reader.join();
    XRWSync_Unlock(&rw);

    // One unlock call serves both kinds of hold; bExclusive is 1 only during the write hold.
    XRWSync_WriteLock(&rw);
    EXPECT_EQ(1, rw.bExclusive);
    XRWSync_Unlock(&rw);
    EXPECT_EQ(0, rw.bExclusive);

    long nValue = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
        writers.emplace_back([&] {
            for (int i = 0; i < 5000; i++) {
                XRWSync_WriteLock(&rw);
                nValue++;
                XRWSync_Unlock(&rw);
                // Following each write with a read makes the threads switch between both modes
                // under contention, so unlocking has to work for either.
                XRWSync_ReadLock(&rw);
                XRWSync_Unlock(&rw);
            }
        });
    }
    for (std::thread &th : writers) th.join();
    EXPECT_EQ(20000, nValue);

    XRWSync_Destroy(&rw);
    EXPECT_EQ(0, rw.bEnabled);
    XRWSync_WriteLock(&rw); // disabled: no-op
    EXPECT_EQ(0, rw.bExclusive);
}

TEST(Sync, BarrierFlags) {
    xsync_bar_t bar;
    XSyncBar_Reset(&bar);
    EXPECT_EQ(0, XSyncBar_CheckBar(&bar));
    EXPECT_EQ(0, XSyncBar_CheckAck(&bar));
    XSyncBar_Ack(&bar);
    EXPECT_EQ(1, XSyncBar_CheckAck(&bar));
    XSyncBar_Bar(&bar); // raising clears an old acknowledgement
    EXPECT_EQ(1, XSyncBar_CheckBar(&bar));
    EXPECT_EQ(0, XSyncBar_CheckAck(&bar));
    XSyncBar_Ack(&bar);
    EXPECT_EQ(0u, XSyncBar_WaitAck(&bar, 1000)); // already set: no sleep
    EXPECT_EQ(0u, XSyncBar_WaitAck(&bar, 0));
    XSyncBar_Reset(&bar);
    EXPECT_EQ(0, XSyncBar_CheckBar(&bar));
    EXPECT_EQ(0, XSyncBar_CheckAck(&bar));
}

TEST(Sync, WaitAckSumsTheSleeps) {
    xsync_bar_t bar;
    // Raising the bar also clears the acknowledgement, so no reset is needed first. It is done
    // before the thread starts, which lets the thread's spin end at once.
    XSyncBar_Bar(&bar);
    std::thread acker([&] {
        while (!XSyncBar_CheckBar(&bar)) {}
        xusleep(50000);
        XSyncBar_Ack(&bar);
    });
    uint32_t nSlept = XSyncBar_WaitAck(&bar, 1000);
    acker.join();
    // The result adds up the requested steps, not the measured time, so it is a multiple of 1000.
    // The 50 ms delay makes at least one step necessary.
    EXPECT_EQ(0u, nSlept % 1000);
    EXPECT_GE(nSlept, 1000u);
    EXPECT_EQ(1, XSyncBar_CheckAck(&bar));
}

TEST(Sync, WaitAckSpinsWithoutSleepStep) {
    xsync_bar_t bar;
    XSyncBar_Bar(&bar);
    std::thread acker([&] {
        xusleep(10000);
        XSyncBar_Ack(&bar);
    });
    // With a step of 0 there is nothing to add up, so the result is 0 even though the call waited
    // for the acknowledgement.
    EXPECT_EQ(0u, XSyncBar_WaitAck(&bar, 0));
    acker.join();
}

TEST(Sync, SleepIsMillisecondGrainedAndAtLeastOne) {
    struct Case {
        uint32_t usecs;
        long minMs;
    };
    // Only whole milliseconds count: 2500 microseconds must last at least 2 ms. For 0 and 999 that
    // would come to none, yet they must still take 1 ms.
    for (const Case &c : {Case{0, 1}, Case{999, 1}, Case{2500, 2}, Case{20000, 20}}) {
        SCOPED_TRACE(c.usecs);
        auto start = std::chrono::steady_clock::now();
        xusleep(c.usecs);
        long nMs = ElapsedMs(start);
        EXPECT_GE(nMs, c.minMs);
        EXPECT_LT(nMs, c.minMs + 500); // generous: the suite runs in parallel on busy machines
    }
}
