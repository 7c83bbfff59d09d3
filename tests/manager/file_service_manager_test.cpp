/*
 * Drives a file-backed service manager and checks the Windows error codes and service states it
 * reports. Most tests write a JSON file that plays the installed service, open a handle through
 * StandIn and compare the results of start, control_stop and query_state. Timed transitions follow
 * StandIn's nowMs, which a test moves by hand, whereas the test that runs a real program polls in
 * real time. What start and stop change is visible to handles opened later by another manager.
 */
#include "manager_test_support.h"
#include "platform/file_service_manager.h"
#include "service_control.h"

using namespace corvmgr;
using namespace corv_test;

namespace {

struct StandIn {
    TempDir dir;
    std::int64_t nowMs = 1'000'000;
    std::string path() const { return dir.join("corvalinth-agent.json"); }
    // The clock lambda holds this StandIn by pointer and reads nowMs at each call, so a handle
    // that is already open sees later changes. The StandIn must therefore stay in place while its
    // managers or handles are in use.
    FileServiceManager manager(bool elevated) {
        return FileServiceManager(dir.path(), elevated, [this] { return nowMs; });
    }
    // The manager is local and gone on return, so the handle has to keep working without it.
    WinError open(bool elevated, std::uint32_t access, std::unique_ptr<ServiceHandle> &h) {
        FileServiceManager m = manager(elevated);
        return open_agent_service(m, access, h);
    }
    std::uint32_t state(ServiceHandle &h) {
        std::uint32_t s = 0;
        EXPECT_EQ(0u, h.query_state(s));
        return s;
    }
};

} // namespace

TEST(FileServiceManager, InstalledOrNot) {
    StandIn s;
    std::unique_ptr<ServiceHandle> h;
    // Without the file the service counts as not installed (1060), while a missing directory
    // further down already fails the connect with 2.
    EXPECT_EQ(1060u, s.open(false, kServiceQueryStatus, h));
    write_file(s.path(), "{}");
    ASSERT_EQ(0u, s.open(false, kServiceQueryStatus, h));
    // An empty object is an installed service whose state defaults to stopped.
    EXPECT_EQ(kServiceStopped, s.state(*h));
    FileServiceManager missing(s.dir.join("nowhere"), true);
    std::unique_ptr<ServiceManagerConnection> c;
    EXPECT_EQ(2u, missing.connect(kScManagerConnect, c));
}

TEST(FileServiceManager, StartAndStopRightsNeedTheElevatedMark) {
    StandIn s;
    write_file(s.path(), R"({"state": "running"})");
    std::unique_ptr<ServiceHandle> h;
    // 0x34 combines query status (0x04), start (0x10) and stop (0x20); one right that needs
    // elevation is enough for the whole open to be refused with 5.
    for (std::uint32_t access : {kServiceStart, kServiceStop, 0x34u}) {
        SCOPED_TRACE(access);
        EXPECT_EQ(5u, s.open(false, access, h));
    }
    ASSERT_EQ(0u, s.open(false, kServiceQueryStatus, h));
    // The handle is bound to the rights it was opened with. The elevated stop below then succeeds,
    // which shows that this refused one left the service running.
    EXPECT_EQ(5u, h->control_stop());
    ASSERT_EQ(0u, s.open(true, 0x34, h));
    EXPECT_EQ(0u, h->control_stop());
}

TEST(FileServiceManager, PendingTransitionsTakeTheirTime) {
    StandIn s;
    write_file(s.path(), R"({"state": "stopped", "startMs": 1000, "stopMs": 500})");
    std::unique_ptr<ServiceHandle> h;
    ASSERT_EQ(0u, s.open(true, 0x34, h));
    EXPECT_EQ(0u, h->start());
    EXPECT_EQ(kServiceStartPending, s.state(*h));
    // The start was at 1,000,000 with startMs 1000, so 1,000,999 is still pending and exactly
    // 1,001,000 is running.
    s.nowMs += 999;
    EXPECT_EQ(kServiceStartPending, s.state(*h));
    s.nowMs += 1;
    EXPECT_EQ(kServiceRunning, s.state(*h));
    EXPECT_EQ(0u, h->control_stop());
    EXPECT_EQ(kServiceStopPending, s.state(*h));
    s.nowMs += 500;
    EXPECT_EQ(kServiceStopped, s.state(*h));
    /* Another instance, as another process would see it. */
    std::unique_ptr<ServiceHandle> other;
    ASSERT_EQ(0u, s.open(false, kServiceQueryStatus, other));
    EXPECT_EQ(kServiceStopped, s.state(*other));
}

TEST(FileServiceManager, RequestsRefusedAsWindowsWould) {
    struct Row {
        const char *file;
        bool start;
        WinError expect;
    };
    // Each row is a file, the request to make (true for start, false for stop) and its expected
    // code. Paused counts as already running for a start, pending states refuse with 1061, and an
    // unknown state, a state of the wrong type or unreadable JSON gives 13.
    for (const Row &r : {
             Row{R"({"state": "running"})", true, 1056},
             Row{R"({"state": "paused"})", true, 1056},
             Row{R"({"state": "stop_pending"})", true, 1061},
             Row{R"({"state": "stopped", "startError": 1058})", true, 1058},
             Row{R"({"state": "stopped"})", false, 1062},
             Row{R"({"state": "start_pending"})", false, 1061},
             Row{R"({"state": "running", "stopError": 1051})", false, 1051},
             Row{R"({"state": "sleeping"})", true, 13},
             Row{R"({"state": 4})", true, 13},
             Row{R"([1])", false, 13},
             Row{"not json", false, 13},
         }) {
        SCOPED_TRACE(r.file);
        StandIn s;
        write_file(s.path(), r.file);
        std::unique_ptr<ServiceHandle> h;
        // The open succeeds even for malformed content; the error has to come from the request
        // itself.
        ASSERT_EQ(0u, s.open(true, 0x34, h));
        EXPECT_EQ(r.expect, r.start ? h->start() : h->control_stop());
    }
}

TEST(FileServiceManager, OpenErrorAndServiceState) {
    StandIn s;
    write_file(s.path(), R"({"openError": 1722})");
    // One manager serves all three contents, so it has to look at the file afresh each time. A
    // failed open or unreadable content gives Unknown, and paused is reported as Stopped.
    FileServiceManager m = s.manager(false);
    EXPECT_EQ(ServiceState::Unknown, agent_service_state(m));
    write_file(s.path(), R"({"state": "paused"})");
    EXPECT_EQ(ServiceState::Stopped, agent_service_state(m));
    write_file(s.path(), "garbage");
    EXPECT_EQ(ServiceState::Unknown, agent_service_state(m));
}

TEST(FileServiceManager, QueriesNeverWrite) {
    StandIn s;
    write_file(s.path(), R"({"state": "stopped", "startMs": 100})");
    std::unique_ptr<ServiceHandle> h;
    ASSERT_EQ(0u, s.open(true, 0x34, h));
    ASSERT_EQ(0u, h->start());
    const std::string written = ReadFile(s.path());
    // The 100 ms of startMs are now over, so the reader must derive running from the stored start
    // and the clock, with nothing in the directory writable.
    s.nowMs += 100;
    ::chmod(s.dir.path().c_str(), 0555);
    ::chmod(s.path().c_str(), 0444);
    std::unique_ptr<ServiceHandle> reader;
    ASSERT_EQ(0u, s.open(false, kServiceQueryStatus, reader));
    EXPECT_EQ(kServiceRunning, s.state(*reader));
    // Comparing the content also catches a rewrite when the tests run as root, whom the file modes
    // don't stop.
    EXPECT_EQ(written, ReadFile(s.path()));
    ::chmod(s.dir.path().c_str(), 0755);
}

TEST(FileServiceManager, ServiceWithAProgramFollowsItsProcess) {
    StandIn s;
    const std::string marker = s.dir.join("ran");
    nlohmann::json service = {{"exec",
                               {"/bin/sh", "-c",
                                "echo up > " + marker + "; trap 'echo down >> " + marker +
                                    "; exit 0' TERM; "
                                    "while :; do sleep 0.05; done"}}};
    write_file(s.path(), service.dump());
    std::unique_ptr<ServiceHandle> h;
    ASSERT_EQ(0u, s.open(true, 0x34, h));
    ASSERT_EQ(0u, h->start());
    EXPECT_EQ(kServiceRunning, s.state(*h));
    EXPECT_EQ(kErrorServiceAlreadyRunning, h->start());
    // Running is reported before the script has necessarily written its marker, so allow it up to
    // 100 × 20 ms = 2 s.
    for (int i = 0; i < 100 && ReadFile(marker).empty(); i++) ::usleep(20000);
    EXPECT_EQ("up\n", ReadFile(marker));

    /* The stop control asks the process to end; the service is stopped once it has. */
    ASSERT_EQ(0u, h->control_stop());
    // Starting from a value other than stopped makes the loop query at least once. The shell runs
    // its trap only after the current sleep ends, hence the polling, for at most about 4 s.
    std::uint32_t state = kServiceStopPending;
    for (int i = 0; i < 200 && state != kServiceStopped; i++) {
        ::usleep(20000);
        state = s.state(*h);
    }
    EXPECT_EQ(kServiceStopped, state);
    EXPECT_EQ("up\ndown\n", ReadFile(marker));

    /* A program that ends by itself leaves the service stopped too, and it can start again. */
    service["exec"] = {"/bin/sh", "-c", "exit 3"};
    // The handle from before stays open, so this start must pick up the new exec from the
    // rewritten file.
    write_file(s.path(), service.dump());
    ASSERT_EQ(0u, h->start());
    state = kServiceRunning;
    for (int i = 0; i < 200 && state != kServiceStopped; i++) {
        ::usleep(20000);
        state = s.state(*h);
    }
    EXPECT_EQ(kServiceStopped, state);
    EXPECT_EQ(kErrorServiceNotActive, h->control_stop());
}
