/*
 * Drives the command dispatcher the way the manager's page does: a name and JSON arguments go in,
 * and one reply comes back through a callback, either before dispatch_command returns or later
 * from another thread. The service manager, the elevator and mostly the URL opener are fakes,
 * while the agent commands run a real fixture program found through the injected environment.
 * Tests call wait_idle before they read what a callback wrote, except where they check that the
 * answer came at once. To test overlapping commands, one action is held at a gate or a file while
 * others are sent.
 */
#include "commands.h"
#include "manager_test_support.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace corvmgr;
using namespace corv_test;
using nlohmann::json;

namespace {

// Returns a preset result and counts the calls without starting anything. The counter is atomic
// because service actions run on a thread other than the test's.
struct CountingElevator final : Elevator {
    std::atomic<int> nRuns{0};
    // A plain field, so a test sets it only while no command is running.
    std::int32_t result = 0;
    std::int32_t run_elevated(const std::string &, const std::vector<std::string> &) override {
        nRuns++;
        return result;
    }
};

/* Holds every run_elevated call until released, so a test can act while an action runs. */
struct GatedElevator final : Elevator {
    // Guards nEntered and bOpen; every change to them is announced through the condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    int nEntered = 0;
    bool bOpen = false;
    std::int32_t run_elevated(const std::string &, const std::vector<std::string> &) override {
        std::unique_lock<std::mutex> lock(mutex);
        // Counted before the wait, so a test woken by wait_entered knows that the action is inside
        // the elevator and still held there.
        nEntered++;
        changed.notify_all();
        // The wait gives up the mutex, which lets open() and entered() take it meanwhile. Once
        // bOpen is set it stays set, so later calls pass straight through.
        changed.wait(lock, [&] { return bOpen; });
        return 0;
    }
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false after 10 seconds, so an action that never reaches the elevator fails the
        // test instead of hanging it.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return nEntered >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        bOpen = true;
        changed.notify_all();
    }
    int entered() {
        std::lock_guard<std::mutex> lock(mutex);
        return nEntered;
    }
};

// Keeps the links it is given and returns a preset result; the default result counts as opened. It
// has no lock, so urls is read only after wait_idle.
struct RecordingOpener final : UrlOpener {
    std::vector<std::string> urls;
    UrlOpenResult result;
    UrlOpenResult open(const std::string &url) override {
        urls.push_back(url);
        return result;
    }
};

// Builds a dispatcher on fakes for each test. The fakes are shared pointers, so a test can set
// them up and read them while the dispatcher uses them too.
class Commands : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>();
    std::shared_ptr<CountingElevator> elevator = std::make_shared<CountingElevator>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    AgentEnvironment env;
    // Goes up each time the dispatcher asks for the agent environment, which shows whether a
    // command got as far as looking for the agent.
    std::atomic<int> nEnvReads{0};
    // Declared last and so destroyed first, while the environment and counter its callbacks use
    // still exist.
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        // All three places point into the temporary directory, so an agent installed on the
        // machine is not picked up. Until a test puts a fixture agent into bin, the agent counts
        // as not found.
        env.sPath = dir.join("bin");
        env.sProgramData = dir.join("data");
        env.sFallbackBinary = dir.join("none");
        ManagerServices s;
        s.pServiceManager = scm;
        s.pElevator = elevator;
        // The comma expression stores the path and then yields 0, the result for success.
        s.fnExecutablePath = [](std::string &p) { return p = "/manager", 0; };
        // Returns a copy of env as it is at the time of the call, so a change made after SetUp
        // still takes effect.
        s.fnAgentEnvironment = [this] {
            nEnvReads++;
            return env;
        };
        s.pUrlOpener = opener;
        dispatcher = std::make_unique<CommandDispatcher>(s);
    }
    // The callbacks refer to members of this fixture, so running commands must end before it is
    // destroyed.
    void TearDown() override { dispatcher->wait_idle(); }

    // Runs one command to its end and checks that it answered exactly once.
    CommandReply run(const std::string &name, const json &args = json::object()) {
        std::optional<CommandReply> reply;
        int nReplies = 0;
        EXPECT_TRUE(dispatcher->dispatch_command(name, args, [&](CommandReply r) {
            reply = std::move(r);
            nReplies++;
        }));
        // The callback writes to locals of this function by reference, so it must have finished
        // before they are read and go out of scope.
        dispatcher->wait_idle();
        EXPECT_EQ(1, nReplies);
        return reply.value_or(CommandReply::error("(no reply)"));
    }
    std::string agent_with_record(json mode = json::object()) {
        mode["record"] = dir.join("record.json");
        return make_fixture_agent(dir.join("bin"), mode);
    }
    json recorded() { return json::parse(ReadFile(dir.join("record.json"))); }
};

/* One command on the dispatcher, its reply once it has answered. */
CommandReply run_on(CommandDispatcher &d, const std::string &name, const json &args = json::object()) {
    // A second reply would make set_value throw, so this helper also relies on one reply per
    // command.
    std::promise<CommandReply> reply;
    std::future<CommandReply> got = reply.get_future();
    d.dispatch_command(name, args, [&](CommandReply r) { reply.set_value(std::move(r)); });
    d.wait_idle();
    // Waits for a limited time, so a command that does not answer gives an error text instead of
    // blocking in get().
    return got.wait_for(std::chrono::seconds(10)) == std::future_status::ready
               ? got.get()
               : CommandReply::error("(no reply)");
}

} // namespace

TEST_F(Commands, NameTable) {
    for (const char *name :
         {"open_url", "pair_device", "stop_service", "start_service", "restart_service", "get_pairing_status",
          "get_service_status", "change_srp_password", "wait_service_action"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_command_name(name));
        // Of these names only get_pairing_status runs on the main thread; the rest must not hold
        // the window.
        EXPECT_EQ(std::string(name) == "get_pairing_status", command_runs_on_main_thread(name));
    }
    // Names must match exactly: another case, a blank or newline at either end, or one letter too
    // few or too many makes the name unknown.
    for (const char *name :
         {"", "Open_url", "OPEN_URL", "open_url ", " open_url", "open_ur", "get_pairing_statu",
          "get_pairing_statuss", "change_srp_password\n", "openurl"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_command_name(name));
        // For an unknown name the return value is the whole answer: dispatch_command gives false
        // and the callback is not called.
        bool called = false;
        EXPECT_FALSE(
            dispatcher->dispatch_command(name, json::object(), [&](CommandReply) { called = true; }));
        EXPECT_FALSE(called);
    }
}

TEST_F(Commands, PairingStatusIsAnsweredBeforeDispatchReturnsOnTheCallingThread) {
    std::thread::id replyThread;
    bool replied = false;
    dispatcher->dispatch_command("get_pairing_status", json::object(), [&](CommandReply r) {
        replyThread = std::this_thread::get_id();
        replied = r.bOk;
    });
    // Checked without wait_idle on purpose: a reply from another thread could arrive too late for
    // this line.
    EXPECT_TRUE(replied);
    EXPECT_EQ(std::this_thread::get_id(), replyThread);

    std::thread::id statusThread;
    dispatcher->dispatch_command("get_service_status", json::object(),
                                 [&](CommandReply) { statusThread = std::this_thread::get_id(); });
    // statusThread is written on another thread, so it may be read only after the wait.
    dispatcher->wait_idle();
    EXPECT_NE(std::this_thread::get_id(), statusThread);
}

TEST_F(Commands, PairingStatusTable) {
    struct Row {
        const char *name;
        std::optional<std::string> content;
        const char *expect;
    };
    // Only the JSON literal true at enrollment.enrolled gives Paired. Valid JSON with anything
    // else there, or no file, is Unpaired. A file that exists but does not parse, such as an empty
    // one, one with a byte-order mark or one with text after the document, is Unknown. Invalid
    // UTF-8 is the exception: it gives Unpaired even beside an enrolled value of true.
    for (const Row &r : {
             Row{"missing file", std::nullopt, "Unpaired"},
             Row{"literal true", R"({"enrollment": {"enrolled": true}})", "Paired"},
             Row{"white space around", " \n\t{\"enrollment\":{\"enrolled\":true}}\r\n ", "Paired"},
             Row{"false", R"({"enrollment": {"enrolled": false}})", "Unpaired"},
             Row{"string true", R"({"enrollment": {"enrolled": "true"}})", "Unpaired"},
             Row{"number", R"({"enrollment": {"enrolled": 1}})", "Unpaired"},
             Row{"no enrollment", R"({"enrolled": true})", "Unpaired"},
             Row{"enrollment not an object", R"({"enrollment": true})", "Unpaired"},
             Row{"root not an object", "[true]", "Unpaired"},
             Row{"root literal true", "true", "Unpaired"},
             Row{"empty", "", "Unknown"},
             Row{"only blanks", "  \n", "Unknown"},
             Row{"byte-order mark", "\xEF\xBB\xBF{\"enrollment\":{\"enrolled\":true}}", "Unknown"},
             Row{"trailing text", R"({"enrollment": {"enrolled": true}} x)", "Unknown"},
             Row{"two documents", R"({"enrollment": {"enrolled": true}} {})", "Unknown"},
             Row{"broken", R"({"enrollment": )", "Unknown"},
             Row{"invalid UTF-8", "{\"enrollment\": {\"enrolled\": true}, \"n\": \"\xff\"}", "Unpaired"},
         }) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.join("data/corvalinth/agent.json");
        // Clears the previous row's file; remove does not fail when there is none.
        std::filesystem::remove(path);
        // No content means no file at all, while an empty string makes an empty file, and the two
        // have different answers.
        if (r.content) write_file(path, *r.content);
        EXPECT_EQ(r.expect, run("get_pairing_status").value.value_or("(none)"));
    }
}

TEST_F(Commands, PairingStatusOfADirectoryIsUnpaired) {
    std::filesystem::create_directories(dir.join("data/corvalinth/agent.json"));
    EXPECT_EQ("Unpaired", run("get_pairing_status").value.value_or(""));
}

TEST_F(Commands, PairingStatusOfAFifoOrDeviceIsUnpairedAtOnce) {
    /* The status is read on the window's main thread: a FIFO nobody writes to must not hold it. */
    const std::string path = dir.join("data/corvalinth/agent.json");
    std::filesystem::create_directories(dir.join("data/corvalinth"));
    for (const char *kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(path);
        // Comparing with a std::string compares the text; two char pointers would be compared by
        // address.
        if (kind == std::string("fifo")) {
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        } else {
            // Read as an ordinary file, /dev/null would be empty and so Unknown. Expecting
            // Unpaired shows that the kind of file is checked through the link.
            std::filesystem::create_symlink("/dev/null", path);
        }
        // Runs on its own thread, so a read that blocks on the FIFO can be noticed and released
        // from here.
        auto status = std::async(std::launch::async, [&] { return run("get_pairing_status"); });
        if (status.wait_for(std::chrono::seconds(5)) != std::future_status::ready &&
            kind == std::string("fifo")) {
            ADD_FAILURE() << "the read waits on the FIFO";
            /* Let the blocked read go: a writer opens, writes a paired file and closes. */
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK the open fails if nobody has the FIFO open for reading, so this side
            // cannot get stuck as well.
            if (fd >= 0) {
                const char text[] = R"({"enrollment": {"enrolled": true}})";
                // The count leaves out the terminating NUL, which would otherwise be trailing text
                // after the JSON.
                EXPECT_GT(::write(fd, text, sizeof(text) - 1), 0);
                ::close(fd);
            }
        }
        EXPECT_EQ("Unpaired", status.get().value.value_or(""));
    }
}

TEST_F(Commands, ServiceStatusNames) {
    struct Row {
        bool installed;
        std::uint32_t state;
        const char *expect;
    };
    // A paused service is shown as Stopped, and a state number without a name, such as 9, as
    // Unknown. Without an installed service the state does not matter.
    for (const Row &r : {Row{true, kServiceRunning, "Running"}, Row{true, kServicePaused, "Stopped"},
                         Row{false, 0, "NotInstalled"}, Row{true, 9, "Unknown"}}) {
        SCOPED_TRACE(r.expect);
        scm->bInstalled = r.installed;
        scm->state = r.state;
        const CommandReply reply = run("get_service_status");
        EXPECT_TRUE(reply.bOk);
        EXPECT_EQ(r.expect, reply.value.value_or(""));
    }
}

TEST_F(Commands, ServiceCommands) {
    struct Row {
        const char *name;
        bool installed;
        std::int32_t result;
        bool ok;
        const char *text;
        int runs;
    };
    // A missing service is refused before the elevator is asked, hence 0 runs. A restart is a
    // single elevated run, not a stop and a start with two prompts. Results 5 and 1053 have texts
    // of their own; others, such as -1, show the number after the action's name.
    for (const Row &r : {
             Row{"start_service", true, 0, true, "Corvalinth service start requested.", 1},
             Row{"stop_service", true, 0, true, "Corvalinth service stop requested.", 1},
             Row{"restart_service", true, 0, true, "Corvalinth service restarted.", 1},
             Row{"start_service", false, 0, false, kServiceNotInstalledText, 0},
             Row{"restart_service", false, 0, false, kServiceNotInstalledText, 0},
             Row{"stop_service", true, 5, false, "Access denied.", 1},
             Row{"restart_service", true, 1053, false, "Service control timed out.", 1},
             Row{"start_service", true, -1, false, "Service start failed (exit -1).", 1},
         }) {
        SCOPED_TRACE(::testing::Message() << r.name << " " << r.installed << " " << r.result);
        scm->bInstalled = r.installed;
        scm->state = kServiceRunning;
        // The elevator is shared by all rows, so its count starts again for each.
        elevator->nRuns = 0;
        elevator->result = r.result;
        const CommandReply reply = run(r.name);
        EXPECT_EQ(r.ok, reply.bOk);
        EXPECT_EQ(r.text, r.ok ? reply.value.value_or("") : reply.sError);
        EXPECT_EQ(r.runs, elevator->nRuns);
    }
}

TEST_F(Commands, ArgumentsMustBeStringsAndTheFirstBadOneIsNamed) {
    struct Row {
        const char *command;
        json args;
        const char *argument;
    };
    // Arguments are checked in a fixed order and the first bad one is named: with deviceId and
    // pairingToken both numbers, the error names deviceId. Null is not a string either. Arguments
    // that are an array or null instead of an object count as having no members.
    for (const Row &r : {
             Row{"pair_device", json::object(), "deviceId"},
             Row{"pair_device", {{"deviceId", 5}, {"pairingToken", 5}}, "deviceId"},
             Row{"pair_device", {{"deviceId", "d"}}, "pairingToken"},
             Row{"pair_device",
                 {{"deviceId", "d"}, {"pairingToken", "t"}, {"authPassword", nullptr}},
                 "authPassword"},
             Row{"change_srp_password", {{"authPassword", true}}, "authPassword"},
             Row{"open_url", json::array({"https://x"}), "url"},
             Row{"open_url", nullptr, "url"},
         }) {
        SCOPED_TRACE(r.command);
        const CommandReply reply = run(r.command, r.args);
        EXPECT_FALSE(reply.bOk);
        EXPECT_EQ(std::string("invalid args `") + r.argument + "` for command `" + r.command +
                      "`: missing or not a string",
                  reply.sError);
    }
    // Badly typed arguments are refused before the agent is looked for.
    EXPECT_EQ(0, nEnvReads);
}

TEST_F(Commands, PairDeviceCheckOrder) {
    struct Row {
        std::string id, token, password;
        const char *expect;
    };
    // The checks go device ID, token, password, then agent. In the first row all three are blank
    // and only the ID is reported. A token made of blanks around U+3000 is blank too.
    for (const Row &r : {
             Row{"   ", "", "", "Device ID is required."},
             Row{"\t\n", "tok", "pw", "Device ID is required."},
             Row{"dev", "", "pw", "Pairing token is required."},
             Row{"dev", " \xE3\x80\x80 ", "", "Pairing token is required."},
             Row{"dev", "tok", "", "Auth password is required."},
             Row{"dev", "tok", " \t ", "Auth password is required."},
             Row{"dev", "tok", "pw", kAgentNotFoundText},
         }) {
        SCOPED_TRACE(r.id + "|" + r.token + "|" + r.password);
        nEnvReads = 0;
        const CommandReply reply =
            run("pair_device", {{"deviceId", r.id}, {"pairingToken", r.token}, {"authPassword", r.password}});
        EXPECT_FALSE(reply.bOk);
        EXPECT_EQ(r.expect, reply.sError);
        // Only the last row passes the text checks, so only there is the environment read, and
        // just once.
        EXPECT_EQ(r.expect == std::string(kAgentNotFoundText) ? 1 : 0, nEnvReads) << "agent looked for";
    }
}

TEST_F(Commands, ChangePasswordCheckOrder) {
    // A password of nothing but blanks is refused, although blanks around a real password are
    // kept.
    EXPECT_EQ("Auth password is required.", run("change_srp_password", {{"authPassword", "   "}}).sError);
    EXPECT_EQ(0, nEnvReads);
    EXPECT_EQ(kAgentNotFoundText, run("change_srp_password", {{"authPassword", "pw"}}).sError);
}

TEST_F(Commands, PairDeviceTrimsIdAndTokenButNotThePassword) {
    const std::string agent = agent_with_record();
    const CommandReply reply =
        run("pair_device",
            {{"deviceId", "  dev-1\t"}, {"pairingToken", "\xE2\x80\x83tok en\n"}, {"authPassword", " p w "}});
    EXPECT_EQ("Device paired successfully.", reply.value.value_or(reply.sError));
    const json r = recorded();
    EXPECT_EQ((json{agent, "-c", dir.join("data/corvalinth/agent.json"), "-sed", "dev-1", "-t", "tok en"}),
              r["argv"]);
    EXPECT_EQ(" p w \n p w \n", r["stdin"]);
}

TEST_F(Commands, ChangePasswordRunsTheAgent) {
    const std::string agent = agent_with_record();
    EXPECT_EQ("Auth password changed.",
              run("change_srp_password", {{"authPassword", "\tsecret "}}).value.value_or(""));
    const json r = recorded();
    // The password change passes "-s" and no device or token. The password does not appear in
    // argv, where other processes could read it, but goes through stdin.
    EXPECT_EQ((json{agent, "-c", dir.join("data/corvalinth/agent.json"), "-s"}), r["argv"]);
    EXPECT_EQ("\tsecret \n\tsecret \n", r["stdin"]);
}

TEST_F(Commands, AgentFailureTextsUseTheLabels) {
    // One fixture agent serves both commands; only the label at the front of the error text
    // differs. The line end is trimmed and the password inside the text is masked.
    agent_with_record({{"stderr", "wrong code for secret!\r\n"}, {"exit", 2}});
    EXPECT_EQ(
        "Pairing failed: wrong code for ***!",
        run("pair_device", {{"deviceId", "d"}, {"pairingToken", "t"}, {"authPassword", "secret"}}).sError);
    EXPECT_EQ("Password change failed: wrong code for ***!",
              run("change_srp_password", {{"authPassword", "secret"}}).sError);
}

TEST_F(Commands, OpenUrlAcceptsOnlyHttps) {
    struct Row {
        const char *url;
        bool ok;
        const char *opened;
    };
    for (const Row &r :
         {Row{"https://example.com/a?b=c", true, "https://example.com/a?b=c"},
          Row{"  https://example.com/x \n", true, "https://example.com/x"},
          Row{"http://example.com", false, nullptr}, Row{"HTTPS://example.com", false, nullptr},
          Row{"Https://example.com", false, nullptr}, Row{"file:///etc/passwd", false, nullptr},
          Row{"-https://x", false, nullptr}, Row{"", false, nullptr}, Row{"https:/x", false, nullptr}}) {
        SCOPED_TRACE(r.url);
        opener->urls.clear();
        const CommandReply reply = run("open_url", {{"url", r.url}});
        EXPECT_EQ(r.ok, reply.bOk);
        if (r.ok) {
            // Success carries no value, which becomes null in JSON rather than an empty string.
            EXPECT_FALSE(reply.value);
            EXPECT_EQ("null", reply.json_text());
            EXPECT_EQ(std::vector<std::string>{r.opened}, opener->urls);
        } else {
            EXPECT_EQ("Only https URLs can be opened.", reply.sError);
            // A refused link must not reach the opener at all.
            EXPECT_TRUE(opener->urls.empty());
        }
    }
}

TEST_F(Commands, OpenUrlReportsTheOpenersFailure) {
    /* "status" is only ever an exit status; an opener that never ran gives the system's reason. */
    struct Row {
        UrlOpenResult result;
        const char *text;
    };
    // Each way of failing has its own wording: an exit status, a start that failed, a wait that
    // failed and a signal. For the two system errors the text holds both the reason and its
    // number, as in "Argument list too long (os error 7)".
    for (const Row &r : {
             Row{UrlOpenResult::exited(3), "Failed to open the browser (xdg-open status 3)."},
             Row{UrlOpenResult::not_started(E2BIG), "Failed to open the browser (xdg-open could not be "
                                                    "started: Argument list too long (os error 7))."},
             Row{UrlOpenResult::wait_failed(ECHILD), "Failed to open the browser (could not wait for "
                                                     "xdg-open: No child processes (os error 10))."},
             Row{UrlOpenResult::signalled(9), "Failed to open the browser (xdg-open ended by signal 9)."},
         }) {
        SCOPED_TRACE(r.text);
        opener->result = r.result;
        EXPECT_EQ(r.text, run("open_url", {{"url", "https://x"}}).sError);
    }
}

TEST_F(Commands, OpenUrlThatCannotStartTheOpenerSaysWhy) {
    /* One argument of 200 KiB is beyond what execve takes (E2BIG): the opener never runs. */
    const std::string ran = dir.join("ran");
    // The script leaves a file behind when it runs, so the missing file at the end proves that it
    // was not started.
    write_file(dir.join("opener"), "#!/bin/sh\ntouch '" + ran + "'\n", true);
    // A separate dispatcher with the real opener, since the fixture's fake would accept a link of
    // any length.
    ManagerServices s;
    s.pServiceManager = scm;
    s.pElevator = elevator;
    s.pUrlOpener = std::make_shared<ProgramUrlOpener>(dir.join("opener"));
    CommandDispatcher real(s);
    std::optional<CommandReply> reply;
    // 200 << 10 is 204800 bytes, above the 128 KiB Linux usually allows for a single argument,
    // however much room the whole list has.
    real.dispatch_command("open_url", {{"url", "https://example.com/?q=" + std::string(200 << 10, 'a')}},
                          [&](CommandReply r) { reply = std::move(r); });
    real.wait_idle();
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        "Failed to open the browser (xdg-open could not be started: Argument list too long (os error 7)).",
        reply->sError);
    EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(Commands, SecondServiceActionWhileOneRunsIsRefused) {
    auto gate = std::make_shared<GatedElevator>();
    ManagerServices s;
    s.pServiceManager = scm;
    s.pElevator = gate;
    s.fnExecutablePath = [](std::string &p) { return p = "/manager", 0; };
    s.pUrlOpener = opener;
    scm->state = kServiceRunning;
    /* Replies in arrival order; outlives every command, which the guard lets finish first. */
    std::mutex repliesMutex;
    std::vector<std::pair<std::string, CommandReply>> replies;
    auto count = [&] {
        std::lock_guard<std::mutex> lock(repliesMutex);
        return replies.size();
    };
    CommandDispatcher gated(s);
    auto dispatch = [&](const char *name) {
        // The name is captured by value because the parameter is gone by the time a held action
        // answers; the rest is captured by reference.
        gated.dispatch_command(name, json::object(), [&, name](CommandReply r) {
            std::lock_guard<std::mutex> lock(repliesMutex);
            replies.emplace_back(name, std::move(r));
        });
    };
    // Opens the gate and waits even when a failed ASSERT leaves the test early. Declared after the
    // dispatcher, it is destroyed before it, so the held action can end first.
    struct Release {
        GatedElevator &gate;
        CommandDispatcher &dispatcher;
        ~Release() {
            gate.open();
            dispatcher.wait_idle();
        }
    } release{*gate, gated};

    dispatch("restart_service");
    // Until the restart is inside the elevator, the following commands would not be certain to
    // meet a running action.
    ASSERT_TRUE(gate->wait_entered(1));
    for (const char *name : {"start_service", "stop_service", "restart_service"}) {
        SCOPED_TRACE(name);
        const size_t nBefore = count();
        dispatch(name);
        /* Answered before dispatch returns, without a second elevated copy. */
        ASSERT_EQ(nBefore + 1, count());
        EXPECT_FALSE(replies.back().second.bOk);
        EXPECT_EQ(kServiceActionBusyText, replies.back().second.sError);
    }
    /* A status query is no action: it is answered beside the restart, with the restart, never
     * with the Stopped it passes through. */
    dispatch("get_service_status");
    // Three refusals and this status make four; the restart itself has not answered yet. The
    // service manager still reports Running, so Restarting comes from the action under way.
    ASSERT_EQ(4u, count());
    EXPECT_EQ("Restarting", replies.back().second.value.value_or(""));
    EXPECT_EQ(1, gate->entered());
    /* A page loaded again meanwhile waits for the restart's own reply. */
    dispatch("wait_service_action");
    dispatch("wait_service_action");
    // Both waiting commands stay unanswered while the gate is closed.
    EXPECT_EQ(4u, count());

    gate->open();
    gated.wait_idle();
    // The four replies so far, two waiters and the restart make seven.
    ASSERT_EQ(7u, count());
    for (size_t i = 4; i < 7; i++) {
        SCOPED_TRACE(replies[i].first);
        EXPECT_EQ("Corvalinth service restarted.", replies[i].second.value.value_or(""));
    }
    // The waiters are answered before the command they wait for, so the restart's own reply is the
    // last one.
    EXPECT_EQ("restart_service", replies.back().first);
    EXPECT_EQ("Running", run_on(gated, "get_service_status").value.value_or(""));
    // With no action running there is nothing to wait for, and the answer is null.
    EXPECT_EQ("null", run_on(gated, "wait_service_action").json_text());
    /* Once the first has answered, the next action runs. */
    dispatch("stop_service");
    gated.wait_idle();
    // Eight, not ten: the two run_on calls above collect their replies themselves. The gate is
    // still open, so this stop goes straight through as the second elevated run.
    ASSERT_EQ(8u, count());
    EXPECT_EQ("Corvalinth service stop requested.", replies.back().second.value.value_or(""));
    EXPECT_EQ(2, gate->entered());
}

/* Pairing and the password change both run the agent on agent.json: while one runs, either is
 * refused at once and no second agent starts; the next runs once the first has answered. */
TEST_F(Commands, SecondAgentRunWhileOneRunsIsRefused) {
    const std::string release = dir.join("release");
    // The agent writes its record and then waits for the release file, so the record shows that it
    // is running and the file decides when it ends.
    agent_with_record({{"awaitFile", release}});
    std::mutex repliesMutex;
    std::vector<CommandReply> replies;
    auto count = [&] {
        std::lock_guard<std::mutex> lock(repliesMutex);
        return replies.size();
    };
    auto dispatch = [&](const char *name, const json &args) {
        dispatcher->dispatch_command(name, args, [&](CommandReply r) {
            std::lock_guard<std::mutex> lock(repliesMutex);
            replies.push_back(std::move(r));
        });
    };
    const json pairArgs = {{"deviceId", "dev"}, {"pairingToken", "tok"}, {"authPassword", "pw"}};
    const json changeArgs = {{"authPassword", "pw2"}};
    struct Release {
        std::string path;
        // Lets the agent go when a failed ASSERT ends the test early; otherwise TearDown would
        // wait for it.
        ~Release() { write_file(path, ""); }
    } guard{release};

    dispatch("change_srp_password", changeArgs);
    // Polls for up to 20 seconds. Without the record, the commands below might be sent before the
    // first agent is running.
    for (int i = 0; i < 2000 && !fs::exists(dir.join("record.json")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir.join("record.json")));
    for (const auto &[name, args] :
         {std::pair{"pair_device", pairArgs}, std::pair{"change_srp_password", changeArgs}}) {
        SCOPED_TRACE(name);
        const size_t nBefore = count();
        dispatch(name, args);
        // The refusal comes before dispatch returns, with no wait in between.
        ASSERT_EQ(nBefore + 1, count());
        EXPECT_FALSE(replies.back().bOk);
        EXPECT_EQ(kAgentRunBusyText, replies.back().sError);
    }
    /* A service action is no agent run: it runs and answers beside it. */
    dispatch("stop_service", json::object());
    // wait_idle cannot be used here, as it would also wait for the held agent. The third reply is
    // the service action's, after the two refusals.
    for (int i = 0; i < 1000 && count() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(3u, count());
    EXPECT_EQ("Corvalinth service stop requested.", replies.back().value.value_or(replies.back().sError));

    write_file(release, "");
    dispatcher->wait_idle();
    ASSERT_EQ(4u, count());
    EXPECT_EQ("Auth password changed.", replies.back().value.value_or(replies.back().sError));
    // The record still belongs to the password change: "-s" is its last argument, and stdin holds
    // "pw2", not the refused pairing's "pw".
    EXPECT_EQ("-s", recorded()["argv"].back());
    EXPECT_EQ("pw2\npw2\n", recorded()["stdin"]);
    // The release file still exists, so this agent does not have to wait.
    EXPECT_EQ("Device paired successfully.", run("pair_device", pairArgs).value.value_or(""));
    // argv is program, "-c", config path, "-sed", device ID, so index 4 is the ID.
    EXPECT_EQ("dev", recorded()["argv"][4]);
}

// Starts real scripts through ProgramUrlOpener and checks each kind of result it can tell apart.
TEST(UrlOpener, RunsTheOpenerWithTheLinkAsItsOneArgument) {
    TempDir dir;
    const std::string record = dir.join("args");
    // Prints each argument in brackets on its own line, so a link split at the blank would give
    // more than one line.
    write_file(dir.join("opener"),
               "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + record + "'\nexit 0\n", true);
    write_file(dir.join("failing"), "#!/bin/sh\nexit 4\n", true);
    write_file(dir.join("killed"), "#!/bin/sh\nkill -9 $$\n", true);
    // A shell would split this link at the blank and run the touch; the file must not appear, and
    // the link must arrive unchanged.
    const std::string url = "https://example.com/a b;$(touch " + (dir.join("pwned")) + ")";
    EXPECT_EQ(UrlOpenResult::opened(), ProgramUrlOpener(dir.join("opener")).open(url));
    EXPECT_EQ("[" + url + "]\n", ReadFile(record));
    EXPECT_FALSE(std::filesystem::exists(dir.join("pwned")));
    EXPECT_EQ(UrlOpenResult::exited(4), ProgramUrlOpener(dir.join("failing")).open(url));
    EXPECT_EQ(UrlOpenResult::signalled(9), ProgramUrlOpener(dir.join("killed")).open(url));
    // A program that does not exist and an empty name are both reported as not started, with
    // ENOENT, rather than as an exit status.
    EXPECT_EQ(UrlOpenResult::not_started(ENOENT), ProgramUrlOpener(dir.join("missing")).open(url));
    EXPECT_EQ(UrlOpenResult::not_started(ENOENT), ProgramUrlOpener("").open(url));
}

// The page receives replies as JSON text: a string is quoted and its inner quotes escaped, an
// error is a plain JSON string like a value, and a reply without a value is null.
TEST(CommandReplyJson, ValuesAndErrorsAsJsonText) {
    EXPECT_EQ("\"Paired\"", CommandReply::text("Paired").json_text());
    EXPECT_EQ("null", CommandReply::null().json_text());
    EXPECT_EQ("\"a \\\"b\\\"\"", CommandReply::error("a \"b\"").json_text());
}
