/*
 * Checks the service action mode of the manager program, in which a second copy of it runs with
 * elevated rights to start, stop or restart the agent service. The first tests work in process,
 * with a fake service manager and clock, on the argument check, the order of service calls and the
 * two ways a result leaves the copy: exit status and result line. The fixture tests then start the
 * real executable. Parent and copy share one temporary directory, whose JSON file holds the
 * service state, so what the copy changes is visible to the parent's next status query.
 */
#include "commands.h"
#include "manager_test_support.h"
#include "platform/elevation.h"
#include "platform/file_service_manager.h"
#include "platform/process.h"
#include "service_action.h"

#include <future>
#include <thread>

using namespace corvmgr;
using namespace corv_test;

namespace {

// Gives a list of words the shape that main receives. The program name is inserted before any
// pointer is taken, because the insert moves the strings. The pointers refer into store, so a
// copied Argv would still point at the strings of its source. The closing nullptr is not counted
// by argc().
struct Argv {
    std::vector<std::string> store;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> args) : store(std::move(args)) {
        store.insert(store.begin(), "corvalinth_manager");
        for (std::string &s : store) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    char **argv() { return ptrs.data(); }
};

const std::string kSwitch = "--corvalinth-service-action";

} // namespace

// The mode is chosen by the first word after the program name alone, compared whole: one letter
// less, one more, an "=start" tail or a later position all leave it off.
TEST(ServiceAction, SwitchIsExactAndCaseSensitive) {
    struct Row {
        std::vector<std::string> args;
        bool serviceAction;
    };
    for (const Row &r : {Row{{}, false}, Row{{kSwitch}, true}, Row{{kSwitch, "start"}, true},
                         Row{{"--Corvalinth-Service-Action", "start"}, false},
                         Row{{"--corvalinth-service-action=start"}, false},
                         Row{{"--corvalinth-service-actio", "start"}, false},
                         Row{{"--corvalinth-service-actions", "start"}, false},
                         Row{{"start", kSwitch}, false}, Row{{""}, false}}) {
        Argv a(r.args);
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
        EXPECT_EQ(r.serviceAction, is_service_action_mode(a.argc(), a.argv()));
    }
}

TEST(ServiceAction, ArgvTable) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::uint32_t initial;
        WinError stopError;
        bool installed;
        WinError expect;
        const char *calls;
    };
    // Shared start of the call log for rows that open the service. 0x34 joins the Windows rights
    // query status (0x4), start (0x10) and stop (0x20). The manager connection is dropped before
    // the first query.
    const char *open = "connect,open:corvalinth-agent:0x34,disconnect";
    // The first five rows fail the argument check with 87, and their empty log shows that the
    // service manager was not even connected to. A restart is a stop followed by a start, each
    // beginning with its own query: from running, "query,stop,query,query" stops and waits, then
    // "query,start,query,query" starts and waits. From stopped, the stop half is a single query.
    // When the stop is refused with 1052, no start follows and the service is closed.
    for (const Row &r : {
             Row{"switch alone", {kSwitch}, kServiceStopped, 0, true, 87, ""},
             Row{"capital letter", {kSwitch, "Start"}, kServiceStopped, 0, true, 87, ""},
             Row{"unknown word", {kSwitch, "begin"}, kServiceStopped, 0, true, 87, ""},
             Row{"empty word", {kSwitch, ""}, kServiceStopped, 0, true, 87, ""},
             Row{"trailing blank", {kSwitch, "stop "}, kServiceStopped, 0, true, 87, ""},
             Row{"start", {kSwitch, "start"}, kServiceStopped, 0, true, 0, ",query,start,query,query,close"},
             Row{"stop with further words",
                 {kSwitch, "stop", "x", "y"},
                 kServiceRunning,
                 0,
                 true,
                 0,
                 ",query,stop,query,query,close"},
             Row{"restart while stopped",
                 {kSwitch, "restart"},
                 kServiceStopped,
                 0,
                 true,
                 0,
                 ",query,query,start,query,query,close"},
             Row{"restart while running",
                 {kSwitch, "restart"},
                 kServiceRunning,
                 0,
                 true,
                 0,
                 ",query,stop,query,query,query,start,query,query,close"},
             Row{"restart when the stop fails",
                 {kSwitch, "restart"},
                 kServiceRunning,
                 1052,
                 true,
                 1052,
                 ",query,stop,close"},
             Row{"not installed",
                 {kSwitch, "start"},
                 kServiceStopped,
                 0,
                 false,
                 1060,
                 "connect,open:corvalinth-agent:0x34,disconnect"},
         }) {
        SCOPED_TRACE(r.name);
        FakeServiceManager scm;
        scm.state = r.initial;
        scm.nStopError = r.stopError;
        scm.bInstalled = r.installed;
        FakeClock clock;
        Argv a(r.args);
        EXPECT_EQ(r.expect, run_service_action(a.argc(), a.argv(), scm, clock));
        std::string expectCalls = r.calls;
        // A leading comma marks the rows that continue after the shared opening. The "not
        // installed" row spells out its whole log, since a failed open leaves nothing to query or
        // close.
        if (!expectCalls.empty() && expectCalls[0] == ',') expectCalls = open + expectCalls;
        EXPECT_EQ(expectCalls, scm.joined());
        // Handles must be released on the failing paths as well, not just after a success.
        EXPECT_EQ(0, scm.nLiveHandles);
    }
}

// A process exit status keeps just 8 bits, so 256 or 512 passed on raw would arrive as 0 and read
// as success. Codes above 255 therefore become 255.
TEST(ServiceAction, ExitStatusNeverReadsAsSuccessForAFailure) {
    struct Row {
        std::uint32_t code;
        int status;
    };
    for (const Row &r : {Row{0, 0}, Row{5, 5}, Row{87, 87}, Row{255, 255}, Row{256, 255}, Row{512, 255},
                         Row{1060, 255}, Row{0xFFFFFFFFu, 255}}) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(r.status, exit_status_for_code(r.code));
    }
}

TEST(ServiceAction, ResultLineIsReadWholeOrNotAtAll) {
    struct Row {
        const char *output;
        ProcessExit exit;
        std::int32_t expect;
    };
    // 36 is what remains of 1060 in one byte (1060 - 1024). With it the first row shows that the
    // code comes from the printed line and not from the exit status.
    const ProcessExit ok{true, 0, 0}, status36{true, 36, 0}, declined{true, 126, 0}, killed{false, 0, 11};
    // A result counts only as a complete line: prefix, a number that fits 32 bits, and the
    // newline. Cut short, followed by other characters, empty or too large, it gives -1, even
    // where the exit status is 0. With no output, a normal exit gives -1 and death by signal 11
    // gives -11.
    for (const Row &r : {
             Row{"corvalinth-service-action-result 1060\n", status36, 1060},
             Row{"noise\ncorvalinth-service-action-result 0\n", ok, 0},
             Row{"corvalinth-service-action-result -5\n", ok, -5},
             Row{"", declined, -1},
             Row{"corvalinth-service-action-result 1060", status36, -1},
             Row{"corvalinth-service-action-result 10x\n", ok, -1},
             Row{"corvalinth-service-action-result \n", ok, -1},
             Row{"corvalinth-service-action-result 99999999999\n", ok, -1},
             Row{"", killed, -11},
         }) {
        SCOPED_TRACE(r.output);
        EXPECT_EQ(r.expect, elevated_result_from_output(r.output, r.exit));
    }
}

/* The real program as the elevated copy, over the file-backed service manager, across a process
 * boundary. */
class ServiceActionProcess : public ::testing::Test {
protected:
    // Must stay the first data member: the initializer of elevator calls scmEnv(), which already
    // needs the directory, and members are initialized in the order of their declaration.
    TempDir dir;
    // Environment entry that points a started copy at the same directory the parent's
    // FileServiceManager reads.
    std::string scmEnv() const { return std::string(kServiceManagerEnv) + "=file:" + dir.path(); }
    std::string servicePath() const { return dir.join("corvalinth-agent.json"); }
    DirectElevator elevator{{scmEnv()}};

    ManagerServices services() {
        ManagerServices s;
        s.pServiceManager = std::make_shared<FileServiceManager>(dir.path(), false);
        s.pElevator = std::make_shared<DirectElevator>(std::vector<std::string>{scmEnv()});
        // The comma expression stores the path and then yields 0, the value for success.
        s.fnExecutablePath = [](std::string &p) { return p = CORV_MANAGER_EXE, 0; };
        return s;
    }
    CommandReply run(CommandDispatcher &d, const char *name) {
        CommandReply reply;
        EXPECT_TRUE(d.dispatch_command(name, nlohmann::json::object(),
                                       [&](CommandReply r) { reply = std::move(r); }));
        // The callback writes to the local reply, so the dispatcher has to be idle before this
        // function returns; otherwise the reply could still be empty, or be written after it is
        // gone.
        d.wait_idle();
        return reply;
    }
};

TEST_F(ServiceActionProcess, NotInstalledReachesTheCallerAs1060) {
    // No service file has been written, which counts as not installed. 1060 does not fit an exit
    // status, so it can only arrive whole through the result line.
    EXPECT_EQ(1060, launch_elevated_service_action(ServiceAction::Start, elevator, CORV_MANAGER_EXE));
    const auto error = run_elevated_service_action(ServiceAction::Restart, elevator,
                                                   [](std::string &p) { return p = CORV_MANAGER_EXE, 0; });
    EXPECT_EQ("Corvalinth service is not installed. Please install Corvalinth Agent first.", error.value());
}

TEST_F(ServiceActionProcess, CopyStartedByHandShowsNothingAndExitsWithTheCode) {
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    // Without --corvalinth-report-result the copy prints nothing and its status is all a caller
    // gets. "start" finds no service, and 1060 becomes 255; the missing and the misspelt word give
    // 87, which fits unchanged.
    for (const Row &r : {Row{{kSwitch, "start"}, 255}, Row{{kSwitch}, 87}, Row{{kSwitch, "Stop"}, 87}}) {
        SCOPED_TRACE(r.args.size());
        ChildProcess child;
        SpawnRequest request{CORV_MANAGER_EXE, r.args, {scmEnv()}, false, true, true};
        ASSERT_EQ(0, child.spawn(request));
        std::string out, err;
        child.communicate({}, out, err);
        ProcessExit exit;
        ASSERT_EQ(0, child.wait(exit));
        EXPECT_EQ(r.status, exit.code32());
        EXPECT_EQ("", out);
        EXPECT_EQ("", err);
    }
}

TEST_F(ServiceActionProcess, StartCommandDrivesTheServiceThroughTheElevatedCopy) {
    // The start takes 300 ms of real time, as the copy runs on its own clock and not on a
    // FakeClock.
    write_file(servicePath(), R"({"state": "stopped", "startMs": 300})");
    CommandDispatcher d(services());
    const CommandReply reply = run(d, "start_service");
    EXPECT_TRUE(reply.bOk) << reply.sError;
    EXPECT_EQ("Corvalinth service start requested.", reply.value.value_or(""));
    EXPECT_EQ("Running", run(d, "get_service_status").value.value_or(""));
    EXPECT_EQ("Corvalinth service stop requested.", run(d, "stop_service").value.value_or(""));
    EXPECT_EQ("Stopped", run(d, "get_service_status").value.value_or(""));
}

TEST_F(ServiceActionProcess, RefusalsReachTheWindowWithTheirFullCode) {
    write_file(servicePath(), R"({"state": "stopped", "startError": 1058})");
    CommandDispatcher d(services());
    EXPECT_EQ("Service start failed (exit 1058).", run(d, "start_service").sError);
    // The service is still stopped, so the stop half of the restart has nothing to do and the
    // error is that of the start.
    EXPECT_EQ("Service restart failed (exit 1058).", run(d, "restart_service").sError);
    write_file(servicePath(), R"({"state": "running", "stopError": 1052})");
    EXPECT_EQ("Service restart failed (exit 1052).", run(d, "restart_service").sError);
    // The refused stop ended the restart before any start was sent, and the service is still
    // running.
    EXPECT_EQ("Running", run(d, "get_service_status").value.value_or(""));
}

TEST_F(ServiceActionProcess, CopyWithoutElevationIsDeniedAccess) {
    /* An "elevation" that runs the copy without the elevated mark. */
    struct Unelevated final : Elevator {
        std::string env;
        std::int32_t run_elevated(const std::string &program, const std::vector<std::string> &args) override {
            ChildProcess child;
            SpawnRequest request{program, args, {env}, false, true, false};
            // A copy that could not be started has neither output nor exit to read, so -1 stands
            // for it.
            if (child.spawn(request)) return -1;
            std::string out, err;
            child.communicate({}, out, err);
            ProcessExit exit;
            child.wait(exit);
            return elevated_result_from_output(out, exit);
        }
    };
    write_file(servicePath(), R"({"state": "stopped"})");
    ManagerServices s = services();
    // Held under its own type first, because env is not part of Elevator; it has to be set before
    // a command runs, or the copy would not find the test's service file.
    auto pUnelevated = std::make_shared<Unelevated>();
    pUnelevated->env = scmEnv();
    s.pElevator = pUnelevated;
    CommandDispatcher d(s);
    EXPECT_EQ("Access denied.", run(d, "start_service").sError);
    // The refusal must come before any change: the state in the file is the one written above.
    EXPECT_EQ("Stopped", run(d, "get_service_status").value.value_or(""));
}

TEST_F(ServiceActionProcess, StatusQueryIsNotHeldUpByARestart) {
    write_file(servicePath(), R"({"state": "running", "stopMs": 3000, "startMs": 1200})");
    CommandDispatcher d(services());
    std::promise<CommandReply> restart;
    d.dispatch_command("restart_service", {}, [&](CommandReply r) { restart.set_value(std::move(r)); });
    /* Wait for the elevated copy to begin the stop rather than for a fixed time: on a loaded
     * machine the copy can take longer than any fixed sleep to start. */
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(servicePath()).find("stop_pending") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends at its deadline, so this tells a stop that has begun from a wait that ran
    // out.
    ASSERT_NE(std::string::npos, ReadFile(servicePath()).find("stop_pending"));
    const auto start = std::chrono::steady_clock::now();
    std::promise<CommandReply> status;
    d.dispatch_command("get_service_status", {}, [&](CommandReply r) { status.set_value(std::move(r)); });
    /* The service is stop pending, which is no settled state: the query names the restart. */
    EXPECT_EQ("Restarting", status.get_future().get().value.value_or(""));
    // The stop alone takes 3 s, so a query queued behind the restart could not answer within 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ("Corvalinth service restarted.", restart.get_future().get().value.value_or(""));
    d.wait_idle();
    EXPECT_EQ("Running", run(d, "get_service_status").value.value_or(""));
}

/* The launcher's own failure is what the window shows, never a Windows text or a bare -1. */
TEST_F(ServiceActionProcess, PkexecFailuresSayWhatHappened) {
    write_file(dir.join("pkexec-refuses"), "#!/bin/sh\nexit 127\n", true);
    const auto exe = [](std::string &p) { return p = CORV_MANAGER_EXE, 0; };
    struct Row {
        std::string pkexec, text;
    };
    // An exit status of 127 from a pkexec that did run means a refusal, while an empty path or one
    // that cannot be started means pkexec is missing. The two cases need different texts, as only
    // the second is cured by an install.
    for (const Row &r :
         {Row{dir.join("pkexec-refuses"), "Not authorised to control the service (pkexec exit 127)."},
          Row{"", "pkexec was not found; install polkit (pkexec) to control the service."},
          Row{dir.join("no-such-pkexec"),
              "pkexec was not found; install polkit (pkexec) to control the service."}}) {
        SCOPED_TRACE(r.pkexec);
        PkexecElevator elevator(r.pkexec);
        EXPECT_EQ("Service stop failed: " + r.text,
                  run_elevated_service_action(ServiceAction::Stop, elevator, exe).value_or("(success)"));
    }
}

TEST_F(ServiceActionProcess, PkexecGetsTheCopyAsArgvAndADismissalCountsMinusOne) {
    const std::string record = dir.join("pkexec.args");
    /* A pkexec that records its arguments, then either declines or runs the copy elevated. */
    write_file(dir.join("pkexec-declines"),
               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record + "'\nexit 126\n", true);
    // The script exports the two variables the copy needs, the state directory and the elevated
    // mark. exec then replaces the shell, so output and exit status are directly those of the
    // copy.
    write_file(dir.join("pkexec-runs"),
               "#!/bin/sh\nexport " + scmEnv() + " CORVALINTH_ELEVATED=1\nexec \"$@\"\n", true);
    const auto exe = [](std::string &p) { return p = CORV_MANAGER_EXE, 0; };
    PkexecElevator declines(dir.join("pkexec-declines"));
    EXPECT_EQ("Service start failed: The administrator authentication was dismissed (pkexec exit 126).",
              run_elevated_service_action(ServiceAction::Start, declines, exe).value());
    // One argument per line shows that program, switch, action and report request arrive as
    // separate words and not as one shell string.
    EXPECT_EQ(std::string(CORV_MANAGER_EXE) +
                  "\n--corvalinth-service-action\nstart\n--corvalinth-report-result\n",
              ReadFile(record));
    PkexecElevator runs(dir.join("pkexec-runs"));
    // Without a service file the stop gives 1060; once the file says "running", the same call
    // succeeds, which is shown by an empty optional.
    EXPECT_EQ(1060, launch_elevated_service_action(ServiceAction::Stop, runs, CORV_MANAGER_EXE));
    write_file(servicePath(), R"({"state": "running"})");
    EXPECT_FALSE(run_elevated_service_action(ServiceAction::Stop, runs, exe));
    PkexecElevator missing("");
    EXPECT_EQ(-1, launch_elevated_service_action(ServiceAction::Start, missing, CORV_MANAGER_EXE));
}

TEST_F(ServiceActionProcess, CrashedCopyShowsANegativeCode) {
    // The shell kills itself with SIGSEGV (11) before printing a result line, so the code is taken
    // from the signal: -11.
    write_file(dir.join("crashing-copy"), "#!/bin/sh\nkill -SEGV $$\n", true);
    const auto error = run_elevated_service_action(
        ServiceAction::Start, elevator, [&](std::string &p) { return p = dir.join("crashing-copy"), 0; });
    EXPECT_EQ("Service start failed (exit -11).", error.value());
}
