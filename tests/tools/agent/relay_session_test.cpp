/*
 * The agent and the client half across the relay stand-in corvrelay, three processes' worth of
 * sockets: the agent joins with its role, the test joins as the client through the relay, and
 * the whole session (login, echo through the PTY, status "closed") crosses the relay both ways.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "client_half.h"
#include "process.h"
#include "tempdir.h"
#include "testca.h"
#include "ws_transport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

using namespace corv_test;
using corv_test::TempDir;
using nlohmann::json;

namespace {

const char *kPassword = "relay pass";

class RelaySession : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<Process> relay;
    uint16_t nWsPort = 0;

    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    void StartRelay(const std::vector<std::string> &extra) {
        const json cfg = {{"apiTokens", {"tok"}}, {"devices", {{"dev-r", {{"routingKey", "rk one"}}}}}};
        std::vector<std::string> argv = {CORV_RELAY_EXE, "-f", dir.write("relay.json", cfg.dump())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        relay = std::make_unique<Process>(argv);
        std::string sLine;
        ASSERT_TRUE(relay->ReadLine(&sLine, 10000)) << relay->Err();
        ASSERT_EQ(0u, sLine.rfind("corvrelay listening ws=", 0)) << sLine;
        nWsPort = (uint16_t)std::atoi(sLine.c_str() + std::strlen("corvrelay listening ws="));
        ASSERT_GT(nWsPort, 0);
    }

    std::unique_ptr<Process> StartAgent(const std::string &sScheme, const std::string &sCommand) {
        corvalinth_auth_t rec;
        Corvalinth_AuthInit(&rec);
        EXPECT_TRUE(Corvalinth_AuthGenerateRecord(&rec, kPassword));
        const json cfg = {{"deviceId", "dev-r"},
                          {"srp", {{"salt", rec.sSaltHex}, {"verifier", rec.sVerifierHex}, {"suite", 1}}}};
        const std::string sUrl = sScheme + "://127.0.0.1:" + std::to_string(nWsPort) + "/websock";
        auto agent = std::make_unique<Process>(
            std::vector<std::string>{CORV_AGENT_EXE, "-c", dir.write("agent.json", cfg.dump()), "-r", sUrl,
                                     "-k", "rk one", "-e", sCommand});
        std::string sLine;
        EXPECT_TRUE(agent->ReadLine(&sLine, 10000)) << agent->Err();
        EXPECT_EQ("corvalinth connected", sLine);
        return agent;
    }

    /* Login (after a role that already went out when bRoleSent), a line echoed through cat, then
     * Ctrl+D: status "closed" and exit 0. */
    void RunSession(Transport &transport, Process &agent, bool bRoleSent = false) {
        ClientHalf client(transport, "dev-r", kPassword);
        std::string sError;
        ASSERT_TRUE(client.Join(sError, 10000, !bRoleSent)) << sError << agent.Err();
        ASSERT_TRUE(client.FinishLogin(sError)) << sError << agent.Err();
        ASSERT_TRUE(client.SendSealed(
            Corvalinth_Proto_BuildCmd("start", nullptr, nullptr, "terminal", client.SessionId())));
        const std::string sLine = "across the relay\n";
        ASSERT_TRUE(client.SendSealed(Corvalinth_Proto_BuildData(client.SessionId()),
                                      Bytes(sLine.begin(), sLine.end())));
        ASSERT_TRUE(client.WaitForOutput("across the relay\r\nacross the relay\r\n", 10000))
            << client.Output();
        ASSERT_TRUE(client.SendSealed(Corvalinth_Proto_BuildData(client.SessionId()), Bytes{0x04}));
        Packet pkt;
        ASSERT_TRUE(client.NextOfType("status", pkt, 10000)) << agent.Err();
        EXPECT_EQ("closed", pkt.sStatus);
        EXPECT_TRUE(pkt.bSealed);
        int nExit = -2;
        ASSERT_TRUE(agent.Wait(10000, &nExit)) << agent.Err();
        EXPECT_EQ(0, nExit) << agent.Err();
        /* The relay closes the client's side once the agent's side has gone: the read ends with
         * the connection, long before its time-out. */
        const auto waited = std::chrono::steady_clock::now();
        EXPECT_FALSE(transport.Receive(pkt.raw, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(5))
            << "the relay left the client's side open";
    }
};

TEST_F(RelaySession, AgentFirstOverPlainWebSocket) {
    StartRelay({});
    auto agent = StartAgent("ws", "cat");
    WsTransport client;
    std::string sError;
    ASSERT_TRUE(client.Connect("ws://127.0.0.1:" + std::to_string(nWsPort) + "/websock?rk=rk%20one", sError))
        << sError;
    RunSession(client, *agent);
}

TEST_F(RelaySession, ClientFirstOverTlsWithTheRoleQueuedAtTheRelay) {
    corv_test::TestCA ca(dir.path());
    setenv("SSL_CERT_FILE", ca.caCert().c_str(), 1);
    StartRelay({"-C", ca.ip127().cert, "-K", ca.ip127().key});
    WsTransport client;
    std::string sError;
    ASSERT_TRUE(client.Connect("wss://127.0.0.1:" + std::to_string(nWsPort) + "/websock?rk=rk%20one", sError))
        << sError;
    /* The role goes out before any agent is there; the relay hands it over when the agent joins. */
    xjson_obj_t *pRole = Corvalinth_Proto_BuildRole("client", "dev-r");
    ASSERT_TRUE(client.Send(Build(pRole, {})));
    XJSON_FreeObject(pRole);
    auto agent = StartAgent("wss", "cat");
    RunSession(client, *agent, true);
}

} // namespace
