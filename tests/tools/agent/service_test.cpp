/*
 * The agent as the service "corvalinth-agent" under the manager's file-backed service manager:
 * the manager's own commands, through the real elevated copy of the manager, start the agent as a
 * daemon, which then serves a client, and stop it with the service manager's stop control.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "client_half.h"
#include "commands.h"
#include "platform/elevation.h"
#include "platform/file_service_manager.h"
#include "tempdir.h"
#include "test_relay.h"

#include <nlohmann/json.hpp>

using namespace corv_test;
using corv_test::TempDir;
using nlohmann::json;

namespace {

TEST(AgentService, ManagerStartsTheAgentWhichServesUntilTheStopControl) {
    TempDir dir;
    TestRelay relay;
    const std::string sServices = dir.mkdir("services");
    corvalinth_auth_t rec;
    Corvalinth_AuthInit(&rec);
    ASSERT_TRUE(Corvalinth_AuthGenerateRecord(&rec, "service pw"));
    // No deviceId is configured, so the login below has to work with the id that the client sends.
    const json cfg = {{"relayUrl", relay.Url()},
                      {"routingKey", "rk-service"},
                      {"srp", {{"salt", rec.sSaltHex}, {"verifier", rec.sVerifierHex}, {"suite", 1}}}};
    const std::string sCfg = dir.write("agent.json", cfg.dump());
    // The state matches the first status query below; the log is what the failure messages and the
    // last check read.
    const json service = {{"state", "stopped"},
                          {"exec", {CORV_AGENT_EXE, "-c", sCfg, "-e", "cat", "-v"}},
                          {"log", dir.join("agent.log")}};
    dir.write("services/corvalinth-agent.json", service.dump());

    // Points the elevated manager at the same directory as the service manager in this process;
    // otherwise the start and the status queries would concern different services.
    const std::string sEnv = std::string(corvmgr::kServiceManagerEnv) + "=file:" + sServices;
    corvmgr::ManagerServices s;
    s.pServiceManager = std::make_shared<corvmgr::FileServiceManager>(sServices, false);
    s.pElevator = std::make_shared<corvmgr::DirectElevator>(std::vector<std::string>{sEnv});
    // Names the manager program as the one to run elevated, not this test, and returns 0.
    s.fnExecutablePath = [](std::string &p) { return p = CORV_MANAGER_EXE, 0; };
    corvmgr::CommandDispatcher dispatcher(s);
    // The reply arrives through a callback that writes to a local variable, so wait_idle has to
    // come before the return.
    auto run = [&](const char *pName) {
        corvmgr::CommandReply reply;
        EXPECT_TRUE(
            dispatcher.dispatch_command(pName, json::object(), [&](corvmgr::CommandReply r) { reply = r; }));
        dispatcher.wait_idle();
        return reply;
    };

    // value_or turns a missing value into an ordinary mismatch instead of an exception.
    EXPECT_EQ("Stopped", run("get_service_status").value.value_or(""));
    const corvmgr::CommandReply started = run("start_service");
    ASSERT_TRUE(started.bOk) << started.sError;
    EXPECT_EQ("Corvalinth service start requested.", started.value.value_or(""));
    EXPECT_EQ("Running", run("get_service_status").value.value_or(""));

    // "Running" does not yet mean connected, so the connection is awaited separately.
    ASSERT_TRUE(relay.Accept(10000)) << corv_test::ReadFile(dir.join("agent.log"));
    ClientHalf client(relay, "dev-service", "service pw");
    std::string sError;
    ASSERT_TRUE(client.Login(sError)) << sError << corv_test::ReadFile(dir.join("agent.log"));
    ASSERT_TRUE(client.SendSealed(
        Corvalinth_Proto_BuildCmd("start", nullptr, nullptr, "terminal", client.SessionId())));
    const std::string sLine = "served as a service\n";
    ASSERT_TRUE(
        client.SendSealed(Corvalinth_Proto_BuildData(client.SessionId()), Bytes(sLine.begin(), sLine.end())));
    // The terminal turns "\n" into "\r\n". The first copy alone would only show its echo; the
    // second shows that cat got the line.
    ASSERT_TRUE(client.WaitForOutput("served as a service\r\nserved as a service\r\n", 10000))
        << client.Output();

    // The client is still connected and cat has seen no end of input, so it is the stop that ends
    // the session.
    const corvmgr::CommandReply stopped = run("stop_service");
    ASSERT_TRUE(stopped.bOk) << stopped.sError;
    EXPECT_EQ("Corvalinth service stop requested.", stopped.value.value_or(""));
    Packet pkt;
    ASSERT_TRUE(client.NextOfType("status", pkt, 10000));
    EXPECT_EQ("closed", pkt.sStatus);
    EXPECT_EQ("Stopped", run("get_service_status").value.value_or(""));
    // A command that ends by itself also leads to "closed"; the log line shows that the signal was
    // the cause.
    EXPECT_NE(std::string::npos, corv_test::ReadFile(dir.join("agent.log")).find("stopped by a signal"));
}

} // namespace

namespace {

/* The unit file starts the program where the manager looks for it, with the file it reads. */
TEST(AgentService, SystemdUnitRunsTheProgramTheManagerFinds) {
    // Read from the source tree, so an installed unit has no influence.
    const std::string sUnit =
        corv_test::ReadFile(std::string(CORV_SOURCE_DIR) + "/tools/agent/corvalinth-agent.service");
    corvmgr::AgentEnvironment env;
    // Built from the manager's own paths, so changing one of them without the unit fails here. The
    // final newline rules out further arguments after the config path.
    const std::string sExec = std::string("ExecStart=") + corvmgr::kAgentFallbackPath + " -c " +
                              corvmgr::agent_config_path(env) + "\n";
    EXPECT_NE(std::string::npos, sUnit.find(sExec)) << sExec;
    // The newlines on both sides demand a whole line: "#Restart=always" would not match.
    EXPECT_NE(std::string::npos, sUnit.find("\nRestart=always\n"));
}

} // namespace
