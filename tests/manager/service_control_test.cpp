/*
 * Checks the logic that opens the agent service, reads its state, starts or stops it, waits for
 * the result and words the errors. Most tests use a FakeServiceManager, which logs calls and
 * returns chosen errors, and a FakeClock, which moves on when the code sleeps, so a 30 s timeout
 * costs hardly any real time. A start or stop queries first, sends a control only if the state
 * calls for it, and then polls until the wanted state or the timeout. Two tests put the
 * file-backed manager on the same injected clock to cover slow and failing starts.
 */
#include "manager_test_support.h"
#include "platform/file_service_manager.h"
#include "service_control.h"

using namespace corvmgr;
using namespace corv_test;

TEST(ServiceControl, MapsManagerStatesForThePage) {
    struct Row {
        std::uint32_t value;
        ServiceState state;
    };
    // Each value is checked twice, in the plain mapping and through a full query. A pending state
    // counts as the state it leads to: start pending as running, stop pending as stopped. 0 and 8
    // lie just outside the Windows range of 1 to 7 and give Unknown.
    for (const Row &r :
         {Row{kServiceStartPending, ServiceState::Running}, Row{kServiceRunning, ServiceState::Running},
          Row{kServiceContinuePending, ServiceState::Running}, Row{kServiceStopped, ServiceState::Stopped},
          Row{kServiceStopPending, ServiceState::Stopped}, Row{kServicePausePending, ServiceState::Stopped},
          Row{kServicePaused, ServiceState::Stopped}, Row{0, ServiceState::Unknown},
          Row{8, ServiceState::Unknown}}) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(r.state, service_state_from_value(r.value));
        FakeServiceManager scm;
        scm.state = r.value;
        EXPECT_EQ(r.state, agent_service_state(scm));
    }
}

// The state function has no error result: a missing service becomes NotInstalled, and a failure to
// connect, open or query becomes Unknown. It asks for the query right 0x4 alone, so reading the
// state needs no right to start or stop.
TEST(ServiceControl, AgentServiceStateOpensWithQueryRightOnlyAndNeverFails) {
    struct Row {
        bool installed;
        WinError connectError, openError, queryError;
        ServiceState expect;
    };
    for (const Row &r :
         {Row{false, 0, 0, 0, ServiceState::NotInstalled}, Row{true, 5, 0, 0, ServiceState::Unknown},
          Row{true, 0, 5, 0, ServiceState::Unknown}, Row{true, 0, 0, 6, ServiceState::Unknown}}) {
        SCOPED_TRACE(::testing::Message()
                     << r.installed << "/" << r.connectError << "/" << r.openError << "/" << r.queryError);
        FakeServiceManager scm;
        scm.bInstalled = r.installed;
        scm.nConnectError = r.connectError;
        scm.nOpenError = r.openError;
        scm.nQueryError = r.queryError;
        EXPECT_EQ(r.expect, agent_service_state(scm));
        // The open is the second logged call, but only if the connect before it succeeded.
        if (!r.connectError) {
            EXPECT_EQ("open:corvalinth-agent:0x4", scm.calls[1]);
        }
        EXPECT_EQ(0, scm.nLiveHandles);
        EXPECT_EQ(0, scm.nLiveConnections);
    }
}

TEST(ServiceControl, OpenLetsTheManagerConnectionGoBeforeReturning) {
    FakeServiceManager scm;
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    EXPECT_EQ(0, scm.nLiveConnections);
    // The service handle outlives the connection it was opened through, so callers need to keep
    // just the handle.
    EXPECT_EQ(1, scm.nLiveHandles);
    EXPECT_EQ("connect,open:corvalinth-agent:0x34,disconnect", scm.joined());
    scm.nOpenError = 5;
    std::unique_ptr<ServiceHandle> refused;
    EXPECT_EQ(5u, open_agent_service(scm, 0x34, refused));
    // A refused open must drop its connection too.
    EXPECT_EQ(0, scm.nLiveConnections);
}

// One case for check_decision. callsPrefix is the beginning of the expected call log, not the
// whole of it, so rows may leave the number of later polls open.
struct DecisionRow {
    const char *name;
    std::uint32_t initial;
    WinError startError, stopError;
    WinError expect;
    const char *callsPrefix;
};

static void check_decision(const DecisionRow &r, bool start) {
    SCOPED_TRACE(r.name);
    FakeServiceManager scm;
    scm.state = r.initial;
    scm.nStartError = r.startError;
    scm.nStopError = r.stopError;
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    // Drops the connect and open entries, so that the prefix starts at the first query.
    scm.calls.clear();
    FakeClock clock;
    EXPECT_EQ(r.expect,
              start ? start_service_and_wait(*handle, clock) : stop_service_and_wait(*handle, clock));
    // rfind with position 0 can match only at the very start, so 0 means that the log begins with
    // the prefix.
    EXPECT_EQ(0, scm.joined().rfind(r.callsPrefix, 0)) << scm.joined();
}

TEST(ServiceControl, StartDecisionTable) {
    // Error 1058 from the start is returned at once, with no wait. 1056 (already running) is not
    // taken as a failure, so the wait goes on; as the fake stays paused in that row, the result is
    // the timeout 1053.
    for (const DecisionRow &r : {
             DecisionRow{"running: nothing to do", kServiceRunning, 0, 0, 0, "query"},
             DecisionRow{"start pending: only the wait", kServiceStartPending, 0, 0, 0, "query,query"},
             DecisionRow{"stopped: start then wait", kServiceStopped, 0, 0, 0, "query,start,query,query"},
             DecisionRow{"paused: start is sent", kServicePaused, 0, 0, 0, "query,start,query"},
             DecisionRow{"disabled: refusal is the result", kServiceStopped, 1058, 0, 1058, "query,start"},
             DecisionRow{"already running is no failure", kServicePaused, 1056, 0, 1053,
                         "query,start,query,query"},
         }) {
        check_decision(r, true);
        // A prefix of "query" would also match a log with more calls after it. The second run
        // shows with a clock of its own that nothing was waited for.
        if (std::string(r.callsPrefix) == "query") {
            FakeServiceManager scm;
            scm.state = r.initial;
            std::unique_ptr<ServiceHandle> handle;
            open_agent_service(scm, 0x34, handle);
            FakeClock clock;
            start_service_and_wait(*handle, clock);
            EXPECT_EQ(0, clock.nSleeps);
        }
    }
}

TEST(ServiceControl, StopDecisionTable) {
    // The two refusals differ: 1061 (control not accepted now) is returned as it is, while 1062
    // (not active) leads on to the wait, which ends in 1053 because the fake still says running.
    for (const DecisionRow &r : {
             DecisionRow{"stopped: nothing to do", kServiceStopped, 0, 0, 0, "query"},
             DecisionRow{"stop pending: only the wait", kServiceStopPending, 0, 0, 0, "query,query"},
             DecisionRow{"running: stop then wait", kServiceRunning, 0, 0, 0, "query,stop,query,query"},
             DecisionRow{"paused: the stop control is sent", kServicePaused, 0, 0, 0,
                         "query,stop,query,query"},
             DecisionRow{"start pending: stop sent, refusal returned", kServiceStartPending, 0, 1061, 1061,
                         "query,stop"},
             DecisionRow{"not active is no failure", kServiceRunning, 0, 1062, 1053, "query,stop,query"},
         }) {
        check_decision(r, false);
    }
}

// A failing query must not be polled again until the timeout; its error 6 is the result, without a
// single sleep.
TEST(ServiceControl, QueryErrorEndsStartAndStopAtOnce) {
    FakeServiceManager scm;
    scm.nQueryError = 6;
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    FakeClock clock;
    EXPECT_EQ(6u, start_service_and_wait(*handle, clock));
    EXPECT_EQ(6u, stop_service_and_wait(*handle, clock));
    EXPECT_EQ(0, clock.nSleeps);
}

TEST(ServiceControl, WaitGivesUpWith1053AfterThirtySecondsOfInjectedTime) {
    FakeServiceManager scm;
    scm.state = kServicePaused; /* never becomes running */
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    scm.calls.clear();
    FakeClock clock;
    // Real time is measured beside the injected one, to show that the 30 s pass on the FakeClock
    // alone.
    const auto wallStart = std::chrono::steady_clock::now();
    EXPECT_EQ(1053u, wait_for_service_state(*handle, kServiceRunning, clock));
    EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(5));
    /* Queries at 0, 0.4 ... 29.6 s: the wait goes on while at most 29 whole seconds have passed. */
    EXPECT_EQ(75u, scm.calls.size());
    // 75 queries with a 400 ms sleep after each make 30000 ms. At 29.6 s the whole seconds are
    // still 29, so one more sleep follows; at 30 s the wait ends without another query.
    EXPECT_EQ(std::chrono::milliseconds(30000), clock.elapsed());
}

TEST(ServiceControl, WaitQueriesFirstWithoutSleeping) {
    FakeServiceManager scm;
    scm.state = kServiceRunning;
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    FakeClock clock;
    EXPECT_EQ(0u, wait_for_service_state(*handle, kServiceRunning, clock));
    EXPECT_EQ(0, clock.nSleeps);
}

TEST(ServiceControl, TenSecondStartIsSeenOnTheFirstPollAfterIt) {
    /* The stand-in service manager on the same injected clock: a start that takes 10.1 s. */
    TempDir dir;
    FakeClock clock;
    write_file(dir.join("corvalinth-agent.json"), R"({"state": "stopped", "startMs": 10100})");
    // The lambda refers to clock, which is therefore declared before the manager and outlives it.
    FileServiceManager scm(dir.path(), true, [&] { return clock.epoch_ms(); });
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    EXPECT_EQ(0u, start_service_and_wait(*handle, clock));
    EXPECT_GE(clock.elapsed(), std::chrono::milliseconds(10100));
    // Polls fall on multiples of 400 ms: at 10000 ms the start is still pending, at 10400 ms it is
    // seen, less than one interval after 10100.
    EXPECT_LT(clock.elapsed(), std::chrono::milliseconds(10100 + 400));
}

TEST(ServiceControl, FailingStartRunsIntoTheTimeout) {
    TempDir dir;
    FakeClock clock;
    // This start is accepted but never reaches running. Only the wait can notice that, so the
    // result is 1053 and not an error of the start itself.
    write_file(dir.join("corvalinth-agent.json"), R"({"startMs": 2000, "startFails": true})");
    FileServiceManager scm(dir.path(), true, [&] { return clock.epoch_ms(); });
    std::unique_ptr<ServiceHandle> handle;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, handle));
    EXPECT_EQ(1053u, start_service_and_wait(*handle, clock));
    EXPECT_EQ(std::chrono::milliseconds(30000), clock.elapsed());
}

TEST(ServiceControl, ElevatedResultTexts) {
    struct Row {
        ServiceAction action;
        std::int32_t code;
        const char *text;
    };
    // 5, 1053 and 1060 have fixed texts that do not name the action. Other codes, negative ones
    // included, are shown as a number together with the action. 0 is success and gives no text.
    for (const Row &r : {
             Row{ServiceAction::Start, 5, "Access denied."},
             Row{ServiceAction::Stop, 1053, "Service control timed out."},
             Row{ServiceAction::Restart, 1060,
                 "Corvalinth service is not installed. Please install Corvalinth Agent first."},
             Row{ServiceAction::Start, -1, "Service start failed (exit -1)."},
             Row{ServiceAction::Start, 1058, "Service start failed (exit 1058)."},
             Row{ServiceAction::Stop, 1061, "Service stop failed (exit 1061)."},
             Row{ServiceAction::Restart, -11, "Service restart failed (exit -11)."},
         }) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(r.text, elevated_action_error(r.action, r.code).value_or("(success)"));
    }
    EXPECT_FALSE(elevated_action_error(ServiceAction::Start, 0));
}

TEST(ServiceControl, UnlocatableExecutableIsReported) {
    DirectElevator elevator;
    // ENOENT is errno 2; the text carries both its system message and the number, and the missing
    // path ends the action before a copy could be started.
    const auto error =
        run_elevated_service_action(ServiceAction::Stop, elevator, [](std::string &) { return ENOENT; });
    EXPECT_EQ("Could not locate Corvalinth Manager executable: No such file or directory (os error 2)",
              error.value());
}
