#include "commands.h"
#include "manager_test_support.h"

#include <atomic>
#include <thread>

using namespace corvmgr;
using namespace corv_test;
using nlohmann::json;

namespace {

struct CountingElevator final : Elevator {
    std::atomic<int> nRuns{0};
    std::int32_t result = 0;
    std::int32_t run_elevated(const std::string &, const std::vector<std::string> &) override {
        nRuns++;
        return result;
    }
};

struct RecordingOpener final : UrlOpener {
    std::vector<std::string> urls;
    std::int32_t result = 0;
    std::int32_t open(const std::string &url) override {
        urls.push_back(url);
        return result;
    }
};

class Commands : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<FakeServiceManager> scm = std::make_shared<FakeServiceManager>();
    std::shared_ptr<CountingElevator> elevator = std::make_shared<CountingElevator>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    AgentEnvironment env;
    std::atomic<int> nEnvReads{0};
    std::unique_ptr<CommandDispatcher> dispatcher;

    void SetUp() override {
        env.sPath = dir.join("bin");
        env.sProgramData = dir.join("data");
        env.sFallbackBinary = dir.join("none");
        ManagerServices s;
        s.pServiceManager = scm;
        s.pElevator = elevator;
        s.fnExecutablePath = [](std::string &p) { return p = "/manager", 0; };
        s.fnAgentEnvironment = [this] {
            nEnvReads++;
            return env;
        };
        s.pUrlOpener = opener;
        dispatcher = std::make_unique<CommandDispatcher>(s);
    }
    void TearDown() override { dispatcher->wait_idle(); }

    CommandReply run(const std::string &name, const json &args = json::object()) {
        std::optional<CommandReply> reply;
        int nReplies = 0;
        EXPECT_TRUE(dispatcher->dispatch_command(name, args, [&](CommandReply r) {
            reply = std::move(r);
            nReplies++;
        }));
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

} // namespace

TEST_F(Commands, NameTable) {
    for (const char *name : {"open_url", "pair_device", "stop_service", "start_service", "restart_service",
                             "get_pairing_status", "get_service_status", "change_srp_password"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_command_name(name));
        EXPECT_EQ(std::string(name) == "get_pairing_status", command_runs_on_main_thread(name));
    }
    for (const char *name :
         {"", "Open_url", "OPEN_URL", "open_url ", " open_url", "open_ur", "get_pairing_statu",
          "get_pairing_statuss", "change_srp_password\n", "openurl"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_command_name(name));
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
    EXPECT_TRUE(replied);
    EXPECT_EQ(std::this_thread::get_id(), replyThread);

    std::thread::id statusThread;
    dispatcher->dispatch_command("get_service_status", json::object(),
                                 [&](CommandReply) { statusThread = std::this_thread::get_id(); });
    dispatcher->wait_idle();
    EXPECT_NE(std::this_thread::get_id(), statusThread);
}

TEST_F(Commands, PairingStatusTable) {
    struct Row {
        const char *name;
        std::optional<std::string> content;
        const char *expect;
    };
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
        std::filesystem::remove(path);
        if (r.content) write_file(path, *r.content);
        EXPECT_EQ(r.expect, run("get_pairing_status").value.value_or("(none)"));
    }
}

TEST_F(Commands, PairingStatusOfADirectoryIsUnpaired) {
    std::filesystem::create_directories(dir.join("data/corvalinth/agent.json"));
    EXPECT_EQ("Unpaired", run("get_pairing_status").value.value_or(""));
}

TEST_F(Commands, ServiceStatusNames) {
    struct Row {
        bool installed;
        std::uint32_t state;
        const char *expect;
    };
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
    EXPECT_EQ(0, nEnvReads);
}

TEST_F(Commands, PairDeviceCheckOrder) {
    struct Row {
        std::string id, token, password;
        const char *expect;
    };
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
        EXPECT_EQ(r.expect == std::string(kAgentNotFoundText) ? 1 : 0, nEnvReads) << "agent looked for";
    }
}

TEST_F(Commands, ChangePasswordCheckOrder) {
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
    EXPECT_EQ((json{agent, "-c", dir.join("data/corvalinth/agent.json"), "-s"}), r["argv"]);
    EXPECT_EQ("\tsecret \n\tsecret \n", r["stdin"]);
}

TEST_F(Commands, AgentFailureTextsUseTheLabels) {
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
            EXPECT_FALSE(reply.value);
            EXPECT_EQ("null", reply.json_text());
            EXPECT_EQ(std::vector<std::string>{r.opened}, opener->urls);
        } else {
            EXPECT_EQ("Only https URLs can be opened.", reply.sError);
            EXPECT_TRUE(opener->urls.empty());
        }
    }
}

TEST_F(Commands, OpenUrlReportsTheOpenersFailure) {
    opener->result = 3;
    EXPECT_EQ("Failed to open the browser (xdg-open status 3).",
              run("open_url", {{"url", "https://x"}}).sError);
}

TEST(UrlOpener, RunsTheOpenerWithTheLinkAsItsOneArgument) {
    TempDir dir;
    const std::string record = dir.join("args");
    write_file(dir.join("opener"),
               "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + record + "'\nexit 0\n", true);
    write_file(dir.join("failing"), "#!/bin/sh\nexit 4\n", true);
    const std::string url = "https://example.com/a b;$(touch " + (dir.join("pwned")) + ")";
    EXPECT_EQ(0, ProgramUrlOpener(dir.join("opener")).open(url));
    EXPECT_EQ("[" + url + "]\n", ReadFile(record));
    EXPECT_FALSE(std::filesystem::exists(dir.join("pwned")));
    EXPECT_EQ(4, ProgramUrlOpener(dir.join("failing")).open(url));
    EXPECT_EQ(ENOENT, ProgramUrlOpener(dir.join("missing")).open(url));
}

TEST(CommandReplyJson, ValuesAndErrorsAsJsonText) {
    EXPECT_EQ("\"Paired\"", CommandReply::text("Paired").json_text());
    EXPECT_EQ("null", CommandReply::null().json_text());
    EXPECT_EQ("\"a \\\"b\\\"\"", CommandReply::error("a \"b\"").json_text());
}
