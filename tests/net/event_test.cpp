/*
 * Runs an event loop for descriptors and timers through single service passes and checks what it
 * reports. Loop wraps the loop under test: its static callback finds the wrapper through
 * pUserSpace, appends to a shared list of calls and passes the event to a handler that a test can
 * replace. The handler's return value steers the dispatch, so many tests pair an answer with the
 * calls and records that remain. A record belongs to the loop once it is registered, and deleting
 * it raises a clear callback; a record refused by XEvents_Add stays with the test, which frees it.
 */
#include <gtest/gtest.h>

#include "net/event.h"
#include "sys/xtime.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One recorded callback. ctx is copied out of the record during the call because the record may be
// freed afterwards; data then serves only for comparing addresses.
struct Call {
    xevent_cb_type_t reason;
    XSOCKET fd;
    void *data;
    void *ctx;
};

using Handler = std::function<int(xevent_data_t *, XSOCKET, xevent_cb_type_t)>;

/* A loop that records every callback and answers through a replaceable handler (0 by default). */
struct Loop {
    xevents_t ev{};
    std::vector<Call> calls;
    Handler handler;
    bool destroyed = false;

    // The wrapper's address goes in as user space, so a Loop must stay where it was built. A max
    // of 0 asks for the default capacity.
    explicit Loop(uint32_t max = 0) {
        EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Create(&ev, max, this, Callback, 1));
    }
    // A test that wants to see the teardown calls runs destroy() itself; the flag keeps the loop
    // from being destroyed a second time here.
    ~Loop() {
        if (!destroyed) destroy();
    }
    void destroy() {
        destroyed = true;
        XEvents_Destroy(&ev);
    }

    static int Callback(void *pEvents, void *pData, XSOCKET fd, xevent_cb_type_t reason) {
        Loop *self = static_cast<Loop *>(static_cast<xevents_t *>(pEvents)->pUserSpace);
        xevent_data_t *data = static_cast<xevent_data_t *>(pData);
        // Recorded before the handler runs, because the handler may delete the record. data can be
        // null for events without a record, hence the guard around the context.
        self->calls.push_back({reason, fd, pData, data != nullptr ? data->pContext : nullptr});
        return self->handler ? self->handler(data, fd, reason) : 0;
    }

    // -2 stands for any descriptor, because -1 is a real value here: timers are reported with it.
    int count(xevent_cb_type_t reason, XSOCKET fd = -2) const {
        int n = 0;
        for (const Call &c : calls)
            if (c.reason == reason && (fd == -2 || c.fd == fd)) n++;
        return n;
    }
    std::vector<void *> contexts(xevent_cb_type_t reason) const {
        std::vector<void *> out;
        for (const Call &c : calls)
            if (c.reason == reason) out.push_back(c.ctx);
        return out;
    }
};

// Two connected sockets. Tests usually register a and use b as the far end that sends or hangs up.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void feed() { EXPECT_EQ(1, send(b, "x", 1, MSG_NOSIGNAL)); }
    // A byte is sent before the close, so data and the hang-up are pending together. Setting b to
    // -1 keeps the destructor from closing the same number twice.
    void hangUp() {
        feed();
        close(b);
        b = -1;
    }
};

long ElapsedMs(const std::function<void()> &body) {
    // The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    body();
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       start)
        .count();
}

TEST(Events, CapacityAndRefusals) {
    struct CapCase {
        uint32_t max;
        uint32_t expect;
    };
    // 1024 is both the default and the upper limit: 0 and 2000 end up there, while 1 and 5 are
    // kept.
    for (const CapCase &c : {CapCase{0, 1024}, CapCase{2000, 1024}, CapCase{1, 1}, CapCase{5, 5}}) {
        SCOPED_TRACE(c.max);
        Loop loop(c.max);
        EXPECT_EQ(c.expect, loop.ev.nEventMax);
        // A free slot holds -1. Looking at the last one shows that the array was set up to its
        // full size.
        EXPECT_EQ(-1, loop.ev.pEventArray[c.expect - 1].fd);
    }

    xevents_t ev;
    EXPECT_EQ(XEVENTS_EINVALID, XEvents_Create(nullptr, 0, nullptr, Loop::Callback, 1));
    EXPECT_EQ(XEVENTS_ENOCB, XEvents_Create(&ev, 0, nullptr, nullptr, 1));
    EXPECT_EQ(XEVENTS_EINVALID, XEvents_Create(&ev, 0, nullptr, Loop::Callback, 0));
}

TEST(Events, FullPollSetAndDuplicatesAreRefused) {
    Pair p, q;
    {
        // With a single slot the second descriptor finds the poll set full. XEvents_Add says so
        // with a status, XEvents_RegisterEvent with a null record.
        Loop loop(1);
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IN, XEVENT_TYPE_CUSTOM));
        xevent_data_t *extra = XEvents_NewData(nullptr, q.a, XEVENT_TYPE_CUSTOM);
        EXPECT_EQ(XEVENTS_ECTL, XEvents_Add(&loop.ev, extra, XPOLL_IN));
        EXPECT_EQ(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, q.b, XPOLL_IN, XEVENT_TYPE_CUSTOM));
        free(extra);
    }

    Loop loop;
    xevent_data_t *first = XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IN, XEVENT_TYPE_CUSTOM);
    ASSERT_NE(nullptr, first);
    // A second record for a registered descriptor is refused before anything changes: the first
    // slot keeps XPOLL_IN, the next one stays free and the duplicate gets no index.
    xevent_data_t *dup = XEvents_NewData(nullptr, p.a, XEVENT_TYPE_CUSTOM);
    EXPECT_EQ(XEVENTS_EINSERT, XEvents_Add(&loop.ev, dup, XPOLL_OUT));
    EXPECT_EQ(1u, loop.ev.nEventCount);
    EXPECT_EQ(XPOLL_IN, loop.ev.pEventArray[0].events);
    EXPECT_EQ(-1, loop.ev.pEventArray[1].fd);
    EXPECT_EQ(-1, dup->nIndex);
    EXPECT_EQ(first, XEvents_GetData(&loop.ev, p.a));
    free(dup);
}

TEST(Events, DeleteInTheMiddleCompactsAndKeepsOrder) {
    Pair p, q, r;
    Loop loop;
    xevent_data_t *a = XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IN, XEVENT_TYPE_CUSTOM);
    xevent_data_t *b = XEvents_RegisterEvent(&loop.ev, nullptr, q.a, XPOLL_OUT, XEVENT_TYPE_CUSTOM);
    xevent_data_t *c = XEvents_RegisterEvent(&loop.ev, nullptr, r.a, XPOLL_IO, XEVENT_TYPE_CUSTOM);
    ASSERT_TRUE(a && b && c);

    // Slot 1 is removed, so the entry of slot 2 moves down with its descriptor and interest, and
    // its record's nIndex goes from 2 to 1. Slot 2 becomes free again.
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Delete(&loop.ev, b));
    EXPECT_EQ(1, loop.count(XEVENT_CB_CLEAR));
    EXPECT_EQ(q.a, loop.calls.back().fd);
    EXPECT_EQ(2u, loop.ev.nEventCount);
    EXPECT_EQ(p.a, loop.ev.pEventArray[0].fd);
    EXPECT_EQ(r.a, loop.ev.pEventArray[1].fd);
    EXPECT_EQ(XPOLL_IO, loop.ev.pEventArray[1].events);
    EXPECT_EQ(-1, loop.ev.pEventArray[2].fd);
    EXPECT_EQ(0, a->nIndex);
    EXPECT_EQ(1, c->nIndex);
    EXPECT_EQ(nullptr, XEvents_GetData(&loop.ev, q.a));

    // Modify works through the index stored in the record. If compaction had left the old index in
    // c, the change would not reach slot 1.
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Modify(&loop.ev, c, XPOLL_IN));
    EXPECT_EQ(XPOLL_IN, loop.ev.pEventArray[1].events);
    EXPECT_EQ((uint32_t)XPOLL_IN, c->nEvents);
}

TEST(Events, RecordWithoutSlotIsStillClearedAndFreed) {
    Pair p;
    Loop loop;
    xevent_data_t *registered = XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IN, XEVENT_TYPE_CUSTOM);

    /* A record with a slot out of range, for the same descriptor as a registered one: only it goes. */
    xevent_data_t *stray = XEvents_NewData(nullptr, p.a, XEVENT_TYPE_CUSTOM);
    // Only slot 0 is in use, so index 7 points at nothing that belongs to this record.
    stray->nIndex = 7;
    EXPECT_EQ(XEVENTS_ECTL, XEvents_Modify(&loop.ev, stray, XPOLL_OUT));
    // The status reports the missing slot, yet the record is cleared and freed all the same, so
    // the caller must not touch it again. The comparison below uses its address only.
    EXPECT_EQ(XEVENTS_ECTL, XEvents_Delete(&loop.ev, stray));
    ASSERT_EQ(1, loop.count(XEVENT_CB_CLEAR));
    EXPECT_EQ(stray, loop.calls.back().data);
    // Deletion must not go by descriptor number, or the registered record for the same descriptor
    // would be lost here.
    EXPECT_EQ(registered, XEvents_GetData(&loop.ev, p.a));
    EXPECT_EQ(1u, loop.ev.nEventCount);

    // Deleting a null record is a harmless no-op, whereas a null loop is an error.
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Delete(&loop.ev, nullptr));
    EXPECT_EQ(XEVENTS_EINVALID, XEvents_Delete(nullptr, registered));
}

enum class Kind { Read, Write, Hangup };

// One answer of the first descriptor and its effect on the pass. secondServed tells whether the
// second descriptor, which is ready too, still gets its call in the same pass.
struct ResultCase {
    Kind kind;
    int result;     /* the first descriptor's answer */
    int userResult; /* answer to the follow-up calls */
    bool secondServed;
    xevent_status_t status;
    bool firstRemoved;
    int userCalls;
};

TEST(Events, CallbackResultsSteerTheDispatch) {
    // For reads and writes, 0 goes on to the next slot, 1 ends the pass, -1 removes the record and
    // ends the pass, and 4 ends it with XEVENTS_EBREAK. 3 asks for a follow-up user call whose
    // answer then decides: after {Read, 3, 4} the pass breaks, and after {Read, 3, -1} it ends but
    // the record stays.
    const ResultCase cases[] = {
        {Kind::Read, 0, 0, true, XEVENTS_SUCCESS, false, 0},
        {Kind::Read, 1, 0, false, XEVENTS_SUCCESS, false, 0},
        {Kind::Read, 2, 0, false, XEVENTS_SUCCESS, false, 0},
        {Kind::Read, -1, 0, false, XEVENTS_SUCCESS, true, 0},
        {Kind::Read, 4, 0, false, XEVENTS_EBREAK, false, 0},
        {Kind::Read, 3, 0, true, XEVENTS_SUCCESS, false, 1},
        {Kind::Read, 3, 4, false, XEVENTS_EBREAK, false, 1},
        {Kind::Read, 3, -1, false, XEVENTS_SUCCESS, false, 1},
        {Kind::Write, 0, 0, true, XEVENTS_SUCCESS, false, 0},
        {Kind::Write, 1, 0, false, XEVENTS_SUCCESS, false, 0},
        {Kind::Write, -1, 0, false, XEVENTS_SUCCESS, true, 0},
        {Kind::Write, 4, 0, false, XEVENTS_EBREAK, false, 0},
        {Kind::Write, 3, 2, false, XEVENTS_SUCCESS, false, 1},
        /* A hang-up that the owner keeps does not hold up the slots after it. */
        {Kind::Hangup, 0, 0, true, XEVENTS_SUCCESS, false, 0},
        {Kind::Hangup, 1, 0, true, XEVENTS_SUCCESS, false, 0},
        {Kind::Hangup, 2, 0, false, XEVENTS_SUCCESS, false, 0},
        {Kind::Hangup, -1, 0, false, XEVENTS_SUCCESS, true, 0},
        {Kind::Hangup, 4, 0, false, XEVENTS_EBREAK, false, 0},
    };

    for (const ResultCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << (int)c.kind << " result " << c.result << " user " << c.userResult);
        Pair first, second;
        // Only one direction is watched per case, so the fed byte raises no read event in the
        // write cases.
        int interest = c.kind == Kind::Write ? XPOLL_OUT : XPOLL_IN;
        if (c.kind == Kind::Hangup)
            first.hangUp();
        else
            first.feed();
        second.feed();

        Loop loop;
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, first.a, interest, XEVENT_TYPE_CUSTOM));
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, second.a, interest, XEVENT_TYPE_CUSTOM));
        int userCalls = 0;
        loop.handler = [&](xevent_data_t *, XSOCKET fd, xevent_cb_type_t reason) {
            // The follow-up call is told apart by its reason before the descriptor is looked at;
            // otherwise the first descriptor would answer 3 again instead of the user result.
            if (reason == XEVENT_CB_USER) {
                userCalls++;
                return c.userResult;
            }
            return fd == first.a ? c.result : 0;
        };

        EXPECT_EQ(c.status, XEvents_Service(&loop.ev, 1000));
        // In the hang-up cases the second descriptor simply has data, so its expected call is a
        // read.
        xevent_cb_type_t served = c.kind == Kind::Write ? XEVENT_CB_WRITE : XEVENT_CB_READ;
        if (c.kind == Kind::Hangup) {
            EXPECT_EQ(1, loop.count(XEVENT_CB_HUNGED, first.a));
            EXPECT_EQ(0, loop.count(XEVENT_CB_READ, first.a)); /* data waiting too: only the hang-up */
        } else {
            EXPECT_EQ(1, loop.count(served, first.a));
        }
        EXPECT_EQ(c.secondServed ? 1 : 0, loop.count(served, second.a));
        // The lookup by descriptor shows whether the record is still registered, and the clear
        // count below shows that it was released once and not just unlinked.
        EXPECT_EQ(c.firstRemoved, XEvents_GetData(&loop.ev, first.a) == nullptr);
        EXPECT_EQ(c.firstRemoved ? 1 : 0, loop.count(XEVENT_CB_CLEAR));
        EXPECT_EQ(c.userCalls, userCalls);
    }
}

/* A pipe whose reader has gone reports only an error for its writer, on every pass. */
struct ErrorSource {
    int fd = -1;
    ErrorSource() {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        // Without a read end the pipe can no longer be written to, and poll reports an error for
        // the write end.
        close(fds[0]);
        fd = fds[1];
    }
    ~ErrorSource() { close(fd); }
};

/* A TCP connection with urgent data that nobody reads reports the priority band on every pass. */
struct PrioritySource {
    int listener = -1, client = -1, fd = -1;
    PrioritySource() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(listener, (sockaddr *)&addr, sizeof(addr));
        getsockname(listener, (sockaddr *)&addr, &len);
        listen(listener, 1);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes a loopback connection from the listen queue, so connect returns
        // before accept is called and one thread is enough.
        EXPECT_EQ(0, connect(client, (sockaddr *)&addr, sizeof(addr)));
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // MSG_OOB marks the byte as urgent, which poll reports as POLLPRI on the receiving side.
        // The short sleep lets it arrive before the first pass.
        EXPECT_EQ(1, send(client, "!", 1, MSG_OOB | MSG_NOSIGNAL));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~PrioritySource() {
        close(fd);
        close(client);
        close(listener);
    }
};

TEST(Events, ErrorOrPriorityOnlyDescriptorDoesNotStarveTheOthers) {
    struct StarveCase {
        const char *label;
        int interest;
        xevent_cb_type_t reason;
    };
    for (const StarveCase &c : {StarveCase{"error", XPOLL_OUT, XEVENT_CB_ERROR},
                                StarveCase{"priority band", XPOLL_PRI, XEVENT_CB_EXCEPTION}}) {
        SCOPED_TRACE(c.label);
        ErrorSource error;
        PrioritySource priority;
        // Both sources are built in each round, but only the one that fits the case is registered.
        int noisy = c.reason == XEVENT_CB_ERROR ? error.fd : priority.fd;
        Pair quiet;
        quiet.feed();

        Loop loop;
        // The noisy descriptor takes the first slot. If the pass ended after serving it, the quiet
        // one behind it would never get its turn.
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, noisy, c.interest, XEVENT_TYPE_CUSTOM));
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, quiet.a, XPOLL_IN, XEVENT_TYPE_CUSTOM));
        // The quiet socket's byte is not read, so it stays ready. Three passes must therefore give
        // three calls for each descriptor.
        for (int pass = 0; pass < 3; pass++) EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 100));
        EXPECT_EQ(3, loop.count(c.reason, noisy));
        EXPECT_EQ(3, loop.count(XEVENT_CB_READ, quiet.a));
    }
}

TEST(Events, WriteHandlerThatRemovesItsRecordGetsNoRead) {
    /* 0 would go on to the read; 3 would ask for follow-ups: neither may touch the freed record. */
    for (int result : {0, 3}) {
        SCOPED_TRACE(result);
        Pair p;
        p.feed();
        Loop loop;
        // The socket is writable and has data, so one pass would report a write and then a read
        // for the same record.
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IO, XEVENT_TYPE_CUSTOM));
        loop.handler = [&](xevent_data_t *data, XSOCKET, xevent_cb_type_t reason) {
            if (reason != XEVENT_CB_WRITE) return 0;
            // Frees the record in the middle of the dispatch. The loop must notice this before it
            // looks at the record again, whatever the handler answers.
            XEvents_Delete(&loop.ev, data);
            return result;
        };
        EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 100));
        EXPECT_EQ(1, loop.count(XEVENT_CB_WRITE));
        EXPECT_EQ(1, loop.count(XEVENT_CB_CLEAR));
        EXPECT_EQ(0, loop.count(XEVENT_CB_READ));
        EXPECT_EQ(0, loop.count(XEVENT_CB_USER));
        EXPECT_EQ(0u, loop.ev.nEventCount);
    }
}

TEST(Events, HandlerThatRemovesItsRecordAndAsksForRemovalFreesItOnce) {
    Pair p;
    p.hangUp();
    Loop loop;
    ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IN, XEVENT_TYPE_CUSTOM));
    loop.handler = [&](xevent_data_t *data, XSOCKET, xevent_cb_type_t reason) {
        // The record is deleted here, and the -1 below asks for the same removal again. The loop
        // must see that it is already gone, or it would be freed twice.
        if (reason == XEVENT_CB_HUNGED) XEvents_Delete(&loop.ev, data);
        return -1;
    };
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 100));
    EXPECT_EQ(1, loop.count(XEVENT_CB_CLEAR));
}

TEST(Events, InvalidDescriptorAloneRaisesNothing) {
    Loop loop;
    int fd = dup(0);
    ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, fd, XPOLL_IN, XEVENT_TYPE_CUSTOM));
    // The number is closed after its registration, so poll marks the slot as invalid. The pass
    // must still succeed, without a callback for it.
    close(fd);
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 50));
    EXPECT_TRUE(loop.calls.empty());
}

TEST(Events, EmptyPassSleepsTheTimeout) {
    Loop loop;
    // 55 instead of 60 leaves room for rounding. With nothing registered, 0 and -1 must both
    // return at once: a negative timeout has nothing to wait for here and must not block forever.
    EXPECT_GE(ElapsedMs([&] { EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 60)); }), 55);
    EXPECT_LT(ElapsedMs([&] { EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 0)); }), 50);
    EXPECT_LT(ElapsedMs([&] { EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, -1)); }), 50);
}

TEST(Events, NextTimerShortensTheWait) {
    // The wait ends at the earlier of the timer's due time and the timeout. The bounds are wide on
    // the upper side to allow for a busy machine.
    struct WaitCase {
        int due, timeout;
        long atLeast, below;
        bool withDescriptor;
    };
    // Due in 30 with a timeout of 300 returns after about 30 ms, while due in 500 with a timeout
    // of 100 returns after about 100. With -1 the timer alone limits the wait, with or without a
    // descriptor.
    for (const WaitCase &c : {WaitCase{30, 300, 25, 200, true}, WaitCase{500, 100, 95, 400, true},
                              WaitCase{30, 300, 25, 200, false}, WaitCase{30, -1, 25, 1000, true},
                              WaitCase{30, -1, 25, 1000, false}}) {
        SCOPED_TRACE(testing::Message()
                     << "due " << c.due << " timeout " << c.timeout << " fd " << c.withDescriptor);
        Pair idle;
        Loop loop;
        if (c.withDescriptor) {
            ASSERT_NE(nullptr,
                      XEvents_RegisterEvent(&loop.ev, nullptr, idle.a, XPOLL_IN, XEVENT_TYPE_CUSTOM));
        }
        /* A loop that waited without limit would be woken here instead of hanging the test. */
        std::atomic<bool> done{false};
        std::thread rescue([&] {
            for (int i = 0; i < 200 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) send(idle.b, "r", 1, MSG_NOSIGNAL);
        });
        /* The timer is armed inside the measured time: a slow thread start on a loaded machine
         * would otherwise eat into its due time before the wait begins. */
        long elapsed = ElapsedMs([&] {
            ASSERT_NE(nullptr, XEvents_AddTimer(&loop.ev, nullptr, c.due));
            EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, c.timeout));
        });
        // Set before the checks so that the helper thread leaves its loop within about 10 ms and
        // the join stays short.
        done = true;
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.below);
        rescue.join();
        char drain;
        // Takes out a byte that the helper may have sent. MSG_DONTWAIT keeps this from blocking in
        // the usual case, where there is none.
        recv(idle.a, &drain, 1, MSG_DONTWAIT);
    }
}

TEST(Events, TimersFireInDueOrderAndStayUnarmed) {
    Loop loop;
    int late = 50, early = 10;
    // The later timer is added first, so the list has to be sorted by due time and not by
    // insertion. The first entry hangs behind a head node, at timerList.pNext.
    xevent_data_t *lateTimer = XEvents_AddTimer(&loop.ev, &late, 50);
    xevent_data_t *earlyTimer = XEvents_AddTimer(&loop.ev, &early, 10);
    ASSERT_TRUE(lateTimer && earlyTimer);
    EXPECT_EQ(earlyTimer, loop.ev.timerList.pNext->data.pData);

    loop.handler = [](xevent_data_t *, XSOCKET, xevent_cb_type_t) { return 1; };
    for (int pass = 0; pass < 40 && loop.count(XEVENT_CB_TIMEOUT) < 2; pass++) XEvents_Service(&loop.ev, 5);
    // Extra passes after both have fired: a timer fires once, and any repeat would show in the
    // list compared below.
    for (int pass = 0; pass < 5; pass++) XEvents_Service(&loop.ev, 5);

    EXPECT_EQ((std::vector<void *>{&early, &late}), loop.contexts(XEVENT_CB_TIMEOUT));
    // A value of 0 marks a fired timer as unarmed. Its record stays valid, because the handler did
    // not ask for removal, and can be armed again.
    EXPECT_EQ(0u, earlyTimer->nTimerValue);
    EXPECT_EQ(0u, lateTimer->nTimerValue);
    EXPECT_EQ(-1, loop.calls.front().fd);

    /* Re-arming brings a timer back; a timer that is not a timer cannot be extended. */
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_ExtendTimer(&loop.ev, lateTimer, 10));
    // The re-armed timer moves to the front, ahead of the one that is still unarmed.
    EXPECT_EQ(lateTimer, loop.ev.timerList.pNext->data.pData);
    EXPECT_EQ(XEVENTS_EINVALID, XEvents_ExtendTimer(&loop.ev, lateTimer, 0));
    EXPECT_EQ(XEVENTS_EINVALID, XEvents_ExtendTimer(&loop.ev, nullptr, 10));
    xevent_data_t plain{};
    plain.nType = XEVENT_TYPE_CUSTOM;
    EXPECT_EQ(XEVENTS_EINVALID, XEvents_ExtendTimer(&loop.ev, &plain, 10));
    EXPECT_EQ(nullptr, XEvents_AddTimer(&loop.ev, nullptr, 0));

    loop.destroy();
    // Both timers are cleared at teardown, including the one that was never re-armed.
    EXPECT_EQ(2, loop.count(XEVENT_CB_CLEAR));
    EXPECT_EQ(XEVENT_CB_DESTROY, loop.calls.back().reason);
}

// A timer's answers work like those of a descriptor: -1 removes the record, 4 ends the pass with
// XEVENTS_EBREAK, and 0 and 2 keep the timer.
TEST(Events, TimerResults) {
    struct TimerCase {
        int result;
        xevent_status_t status;
        bool removed;
    };
    for (const TimerCase &c : {TimerCase{0, XEVENTS_SUCCESS, false}, TimerCase{-1, XEVENTS_SUCCESS, true},
                               TimerCase{4, XEVENTS_EBREAK, false}, TimerCase{2, XEVENTS_SUCCESS, false}}) {
        SCOPED_TRACE(c.result);
        Loop loop;
        xevent_data_t *timer = XEvents_AddTimer(&loop.ev, nullptr, 1);
        ASSERT_NE(nullptr, timer);
        loop.handler = [&](xevent_data_t *, XSOCKET, xevent_cb_type_t reason) {
            return reason == XEVENT_CB_TIMEOUT ? c.result : 0;
        };
        // Lets the 1 ms timer become overdue, so a pass with no waiting time fires it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(c.status, XEvents_Service(&loop.ev, 0));
        EXPECT_EQ(1, loop.count(XEVENT_CB_TIMEOUT));
        // It is the only timer, so an empty list means that this record was removed.
        EXPECT_EQ(c.removed, loop.ev.timerList.pNext == nullptr);
        EXPECT_EQ(c.removed ? 1 : 0, loop.count(XEVENT_CB_CLEAR));
    }
}

TEST(Events, TimerRemovedByItsOwnHandlerIsFreedOnce) {
    Loop loop;
    xevent_data_t *timer = XEvents_AddTimer(&loop.ev, nullptr, 1);
    ASSERT_NE(nullptr, timer);
    loop.handler = [&](xevent_data_t *data, XSOCKET, xevent_cb_type_t reason) {
        if (reason != XEVENT_CB_TIMEOUT) return 0;
        // The deletion and the -1 below both ask for the removal. Only the first may free the
        // record, so one clear call is expected.
        XEvents_Delete(&loop.ev, data);
        return -1;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 0));
    EXPECT_EQ(1, loop.count(XEVENT_CB_CLEAR));
}

TEST(Events, DestroyClearsEveryRecordOnceEvenWhenHandlersDeleteOthers) {
    Pair p, q, r;
    Loop loop;
    std::map<xevent_data_t *, int> live;
    for (int fd : {p.a, q.a, r.a})
        live[XEvents_RegisterEvent(&loop.ev, nullptr, fd, XPOLL_IN, XEVENT_TYPE_CUSTOM)] = fd;
    live[XEvents_AddTimer(&loop.ev, nullptr, 1000)] = -1;
    live[XEvents_AddTimer(&loop.ev, nullptr, 2000)] = -1;
    ASSERT_EQ(5u, live.size());

    /* Like the client: the clear handler of one record removes another one it knows about. */
    std::map<xevent_data_t *, int> cleared;
    // Each clear call deletes another record of the same kind from within the teardown. The loop
    // must not keep a pointer to a next record across the callback, since that record may be freed
    // by then.
    loop.handler = [&](xevent_data_t *data, XSOCKET, xevent_cb_type_t reason) {
        if (reason != XEVENT_CB_CLEAR) return 0;
        cleared[data]++;
        bool isTimer = data->nType == XEVENT_TYPE_TIMER;
        // Taken out of the map before the nested deletion, so that the inner clear call cannot
        // pick this record again.
        live.erase(data);
        for (auto &entry : live) {
            if ((entry.first->nType == XEVENT_TYPE_TIMER) == isTimer) {
                XEvents_Delete(&loop.ev, entry.first);
                // The nested call has erased entries from the same map, so the iteration must not
                // go on.
                break;
            }
        }
        return 0;
    };

    loop.destroy();
    EXPECT_EQ(5u, cleared.size());
    // Five records, each cleared exactly once: none is skipped or freed twice.
    for (auto &entry : cleared) EXPECT_EQ(1, entry.second);
    EXPECT_EQ(5, loop.count(XEVENT_CB_CLEAR));
    ASSERT_FALSE(loop.calls.empty());
    EXPECT_EQ(XEVENT_CB_DESTROY, loop.calls.back().reason);
    EXPECT_EQ(1, loop.count(XEVENT_CB_DESTROY));
    /* Timers go first. */
    EXPECT_EQ(-1, loop.calls[0].fd);
}

// A handler that does nothing, because an ignored signal would not interrupt the wait at all.
void NoOp(int) {}

TEST(Events, InterruptedWaitAsksTheCallback) {
    struct sigaction action {};
    action.sa_handler = NoOp;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    sigaction(SIGUSR1, &action, &old);

    // The callback decides about an interrupted wait: 1 makes the pass return XEVENTS_EINTR, 0
    // turns it into a normal return.
    for (int result : {1, 0}) {
        SCOPED_TRACE(result);
        Pair idle;
        Loop loop;
        ASSERT_NE(nullptr, XEvents_RegisterEvent(&loop.ev, nullptr, idle.a, XPOLL_IN, XEVENT_TYPE_CUSTOM));
        loop.handler = [&](xevent_data_t *, XSOCKET, xevent_cb_type_t reason) {
            return reason == XEVENT_CB_INTERRUPT ? result : 0;
        };
        // The signal is aimed at this thread, since it is the one inside the wait. The delay in
        // the helper gives it time to get there.
        pthread_t self = pthread_self();
        std::thread interrupter([self] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(self, SIGUSR1);
        });
        EXPECT_EQ(result ? XEVENTS_EINTR : XEVENTS_SUCCESS, XEvents_Service(&loop.ev, 3000));
        interrupter.join();
        EXPECT_EQ(1, loop.count(XEVENT_CB_INTERRUPT));
    }
    // The previous action is put back so that later tests are not affected.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Events, OneByteTransfers) {
    Pair p;
    Loop loop;
    xevent_data_t *a = XEvents_RegisterEvent(&loop.ev, nullptr, p.a, XPOLL_IN, XEVENT_TYPE_CUSTOM);
    xevent_data_t *b = XEvents_RegisterEvent(&loop.ev, nullptr, p.b, XPOLL_IN, XEVENT_TYPE_CUSTOM);
    EXPECT_EQ(1, XEvent_WriteByte(a, 'k'));
    char c = 0;
    EXPECT_EQ(1, XEvent_ReadByte(b, &c));
    EXPECT_EQ('k', c);

    uint64_t value = 0x0102030405060708ULL;
    ASSERT_EQ(8, send(p.b, &value, sizeof(value), 0));
    uint64_t got = 0;
    EXPECT_EQ(8, XEvent_ReadU64(a, &got));
    EXPECT_EQ(value, got);
    // Three bytes are a short read. The result 0x030201 shows that the earlier contents of got
    // were cleared and that the first byte is the lowest, as on a little-endian machine.
    ASSERT_EQ(3, send(p.b, "\x01\x02\x03", 3, 0));
    EXPECT_EQ(3, XEvent_ReadU64(a, &got));
    EXPECT_EQ(0x030201u, got);

    // Without a record the answer is 13, which cannot be mistaken for a count of transferred
    // bytes, as these calls move 8 at most.
    EXPECT_EQ(13, XEvent_WriteByte(nullptr, 'x'));
    EXPECT_EQ(13, XEvent_ReadByte(nullptr, &c));
    EXPECT_EQ(13, XEvent_ReadU64(nullptr, &got));
    EXPECT_EQ(nullptr, XEvents_CreateEvent(&loop.ev, nullptr));
}

TEST(Events, PollBitsTranslateBothWays) {
    EXPECT_EQ(POLLIN | POLLRDBAND, XEvents_ToPoll(XPOLL_IN));
    EXPECT_EQ(POLLOUT, XEvents_ToPoll(XPOLL_OUT));
    // 784 asks for both directions at once, so the result is the union of the two lines above.
    EXPECT_EQ(POLLIN | POLLRDBAND | POLLOUT, XEvents_ToPoll(784));
    struct BitCase {
        short poll;
        int winsock;
    };
    // On the way back each poll bit is translated by itself, and combined bits stay combined: a
    // hang-up with data still waiting keeps both flags.
    for (const BitCase &c : {BitCase{POLLIN, XPOLL_RDNORM}, BitCase{POLLOUT, XPOLL_WRNORM},
                             BitCase{POLLHUP | POLLIN, XPOLL_HUP | XPOLL_RDNORM}, BitCase{POLLERR, XPOLL_ERR},
                             BitCase{POLLPRI, XPOLL_PRI}, BitCase{POLLNVAL, XPOLL_NVAL}}) {
        SCOPED_TRACE(c.poll);
        EXPECT_EQ(c.winsock, XEvents_FromPoll(c.poll));
    }
}

TEST(Events, StatusTexts) {
    struct TextCase {
        int status;
        const char *text;
    };
    // The plain numbers pin the status values as well as their texts. 0 and 15 have no text of
    // their own and fall back to the undefined one.
    for (const TextCase &c :
         {TextCase{0, "Undefined error"}, TextCase{1, "Failed to call poll()/epoll_ctl()"},
          TextCase{6, "Event service loop interrupted by signal"},
          TextCase{10, "Requested break from event service loop"},
          TextCase{14, "Last operation completed successfully"}, TextCase{15, "Undefined error"}}) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(c.text, XEvents_GetStatusStr((xevent_status_t)c.status));
    }
}

} // namespace
