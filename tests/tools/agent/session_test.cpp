/*
 * Whole sessions of the real agent program: it joins a relay endpoint the test holds, and the test
 * plays the client with the client half of src/common, so every byte crosses a real socket, the
 * agent's PTY and the envelope in both directions.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "client_half.h"
#include "process.h"
#include "tempdir.h"
#include "test_relay.h"
#include "transfer.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <csignal>
#include <fstream>

using namespace corv_test;
using corv_test::TempDir;
using nlohmann::json;

namespace {

const char *kDevice = "dev-session-1";
const char *kPassword = "open sesame";
/* A key with bytes that must be percent-encoded in the query. */
const char *kRoutingKey = "rk 1/\xC3\xA4";

const corvalinth_auth_t &Record() {
    static corvalinth_auth_t rec;
    static bool bMade = false;
    if (!bMade) {
        Corvalinth_AuthInit(&rec);
        bMade = Corvalinth_AuthGenerateRecord(&rec, kPassword);
    }
    return rec;
}

Bytes Text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

class AgentSessionTest : public ::testing::Test {
protected:
    TempDir dir;
    TestRelay relay;
    std::unique_ptr<Process> agent;
    std::unique_ptr<ClientHalf> client;

    /* Writes agent.json, starts the agent with the extra arguments, takes its connection. */
    void Start(const std::vector<std::string> &extra, unsigned nKeepaliveSec = 20) {
        json cfg = {
            {"deviceId", kDevice},
            {"relayUrl", relay.Url()},
            {"routingKey", kRoutingKey},
            {"keepaliveSec", nKeepaliveSec},
            {"srp", {{"salt", Record().sSaltHex}, {"verifier", Record().sVerifierHex}, {"suite", 1}}}};
        const std::string sCfg = dir.write("agent.json", cfg.dump());
        std::vector<std::string> argv = {CORV_AGENT_EXE, "-c", sCfg, "-v"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        agent = std::make_unique<Process>(argv);
        ASSERT_TRUE(relay.Accept(10000)) << agent->Err();
        std::string sLine;
        ASSERT_TRUE(agent->ReadLine(&sLine, 10000)) << agent->Err();
        EXPECT_EQ("corvalinth connected", sLine);
        client = std::make_unique<ClientHalf>(relay, kDevice, kPassword);
    }

    void LoginAndStartTerminal() {
        std::string sError;
        ASSERT_TRUE(client->Login(sError)) << sError << "\n" << agent->Err();
        ASSERT_TRUE(client->SendSealed(
            Corvalinth_Proto_BuildCmd("start", nullptr, nullptr, "terminal", client->SessionId())));
    }

    int ExitStatus(int nTimeoutMs = 10000) {
        int nExit = -2;
        EXPECT_TRUE(agent->Wait(nTimeoutMs, &nExit)) << "agent still running\n" << agent->Err();
        return nExit;
    }
};

TEST_F(AgentSessionTest, EchoesThroughItsPtyAndClosesWhenTheCommandEnds) {
    Start({"-e", "cat"});
    EXPECT_EQ(std::string("/websock?rk=rk%201%2F%C3%A4&role=agent"), relay.Target());
    LoginAndStartTerminal();
    /* An offer gets no answer yet, and the session goes on over the relay. */
    xjson_obj_t *pOffer = Corvalinth_Proto_NewHeader("webrtc", client->SessionId());
    XJSON_AddString(pOffer, "action", "offer");
    XJSON_AddString(pOffer, "sdp", "v=0");
    ASSERT_TRUE(client->SendSealed(pOffer));

    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildData(client->SessionId()), Text("hello agent\n")));
    /* Once echoed by the terminal, once written back by cat. */
    ASSERT_TRUE(client->WaitForOutput("hello agent\r\nhello agent\r\n", 10000))
        << client->Output() << agent->Err();

    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildData(client->SessionId()), Text("\x04")));
    Packet pkt;
    ASSERT_TRUE(client->NextOfType("status", pkt, 10000)) << agent->Err();
    EXPECT_TRUE(pkt.bSealed);
    EXPECT_EQ("closed", pkt.sStatus);
    EXPECT_EQ(client->SessionId(), pkt.nSessionId);
    EXPECT_FALSE(client->Next(pkt, 5000));
    EXPECT_TRUE(relay.CloseReceived());
    EXPECT_TRUE(relay.AllMasked());
    EXPECT_EQ(0, ExitStatus());
    for (const Packet &p : client->Skipped()) ADD_FAILURE() << "unexpected " << p.sType << " " << p.sAction;
}

TEST_F(AgentSessionTest, LeavesOffersUnansweredWhenToldToStayOnTheRelay) {
    Start({"-e", "cat", "-n"});
    LoginAndStartTerminal();
    xjson_obj_t *pOffer = Corvalinth_Proto_NewHeader("webrtc", client->SessionId());
    XJSON_AddString(pOffer, "action", "offer");
    XJSON_AddString(pOffer, "sdp", "v=0");
    ASSERT_TRUE(client->SendSealed(pOffer));
    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildData(client->SessionId()), Text("after offer\n")));
    ASSERT_TRUE(client->WaitForOutput("after offer\r\nafter offer\r\n", 10000))
        << client->Output() << agent->Err();
    /* The offer never reached the WebRTC layer: no refusal, no answer, no candidate. */
    EXPECT_NE(std::string::npos, agent->Err().find("relay only: action(offer)")) << agent->Err();
    EXPECT_EQ(std::string::npos, agent->Err().find("Offer refused")) << agent->Err();
    for (const Packet &p : client->Skipped()) EXPECT_NE("webrtc", p.sType) << p.sAction;
}

TEST_F(AgentSessionTest, DeliversAllOutputOfACommandThatEndsRightAfterWriting) {
    Start({"-e", "head -c 1000000 /dev/zero | tr '\\0' x; echo; echo END"});
    LoginAndStartTerminal();
    Packet pkt;
    ASSERT_TRUE(client->NextOfType("status", pkt, 20000)) << agent->Err();
    EXPECT_EQ("closed", pkt.sStatus);
    std::string sOut;
    for (const Packet &p : client->Skipped())
        if (p.sType == "data") sOut.append(p.payload.begin(), p.payload.end());
    EXPECT_EQ(1000000, std::count(sOut.begin(), sOut.end(), 'x'));
    EXPECT_NE(std::string::npos, sOut.find("x\r\nEND\r\n"));
    EXPECT_EQ(0, ExitStatus());
}

TEST_F(AgentSessionTest, AppliesTheSizeSentBeforeLoginAndEachResizeAfter) {
    Start({"-e", "stty size; read line; stty size"});
    /* The client reports its size as soon as it is connected, before the login, in plain. */
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildResize(31, 101, 0, 0, 0)));
    LoginAndStartTerminal();
    ASSERT_TRUE(client->WaitForOutput("31 101\r\n", 10000)) << client->Output() << agent->Err();
    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildResize(42, 132, 800, 600, client->SessionId())));
    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildData(client->SessionId()), Text("\n")));
    ASSERT_TRUE(client->WaitForOutput("42 132\r\n", 10000)) << client->Output() << agent->Err();
    Packet pkt;
    ASSERT_TRUE(client->NextOfType("status", pkt, 10000));
    EXPECT_EQ("closed", pkt.sStatus);
    EXPECT_EQ(0, ExitStatus());
}

TEST_F(AgentSessionTest, PingsAfterLoginAndAnswersThePingsOfBothPeers) {
    Start({"-e", "sleep 30"}, 1);
    ASSERT_TRUE(relay.SendPing(Text("relay-ping")));
    LoginAndStartTerminal();
    Packet pkt;
    ASSERT_TRUE(client->NextOfType("keepalive", pkt, 5000)) << agent->Err();
    EXPECT_TRUE(pkt.bSealed);
    EXPECT_EQ("ping", pkt.sAction);
    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildKeepalive("pong", client->SessionId())));
    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildKeepalive("ping", client->SessionId())));
    ASSERT_TRUE(client->NextOfType("keepalive", pkt, 5000));
    EXPECT_EQ("pong", pkt.sAction);
    ASSERT_EQ(1u, relay.Pongs().size());
    EXPECT_EQ(Text("relay-ping"), relay.Pongs()[0]);

    /* The client leaving ends the session: the command is hung up, the agent exits 0. */
    ASSERT_TRUE(relay.SendClose());
    EXPECT_EQ(0, ExitStatus(5000));
}

int SendAck(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength, void *pCtx) {
    Bytes payload = pPayload ? Bytes(pPayload, pPayload + nLength) : Bytes();
    return ((ClientHalf *)pCtx)->SendSealed(pHeader, payload, true) ? 1 : -1;
}

TEST_F(AgentSessionTest, SendsTheFileAfterLoginAndTheClientHalfVerifiesIt) {
    Bytes content(65536 + 4464);
    ASSERT_EQ(1, RAND_bytes(content.data(), (int)content.size()));
    const std::string sFile = dir.write("report.bin", std::string(content.begin(), content.end()));
    const std::string sInbox = dir.mkdir("inbox");
    Start({"-e", "sleep 30", "-F", sFile});
    std::string sError;
    ASSERT_TRUE(client->Login(sError)) << sError;

    corvalinth_transfer_t in;
    Corvalinth_Transfer_Init(&in);
    std::vector<std::string> actions;
    while (!Corvalinth_Transfer_IsDone(&in)) {
        Packet pkt;
        ASSERT_TRUE(client->NextOfType("file", pkt, 10000)) << agent->Err();
        EXPECT_TRUE(pkt.bSealed);
        actions.push_back(pkt.sAction);
        corvalinth_pkg_t parsed;
        ASSERT_TRUE(Corvalinth_Package_Parse(&parsed, pkt.raw.data(), pkt.raw.size()));
        XSTATUS nStatus = 1;
        if (pkt.sAction == "start") nStatus = Corvalinth_Transfer_HandleStart(&in, &parsed, sInbox.c_str());
        if (pkt.sAction == "chunk") nStatus = Corvalinth_Transfer_HandleChunk(&in, &parsed);
        if (pkt.sAction == "end")
            nStatus = Corvalinth_Transfer_HandleEnd(&in, &parsed, SendAck, client.get());
        EXPECT_EQ(1, nStatus) << pkt.sAction;
        Corvalinth_Package_Clear(&parsed);
    }
    EXPECT_EQ(XTRANSFER_STATE_DONE, in.eState);
    EXPECT_EQ((std::vector<std::string>{"start", "chunk", "chunk", "end"}), actions);
    EXPECT_EQ(std::string(content.begin(), content.end()), corv_test::ReadFile(sInbox + "/report.bin"));
    Corvalinth_Transfer_Destroy(&in);

    /* The service manager's stop: the session ends with status "closed" and exit status 0. */
    agent->Signal(SIGTERM);
    Packet pkt;
    ASSERT_TRUE(client->NextOfType("status", pkt, 10000));
    EXPECT_EQ("closed", pkt.sStatus);
    EXPECT_EQ(0, ExitStatus());
}

TEST_F(AgentSessionTest, RefusesAWrongPasswordAndEndsTheConnection) {
    Start({"-e", "echo never"});
    std::string sError;
    ASSERT_TRUE(client->Join(sError)) << sError;
    Packet result;
    ASSERT_TRUE(client->Authenticate("guess", result, sError)) << sError << agent->Err();
    EXPECT_EQ("failed", result.sStatus);
    EXPECT_EQ("invalid proof", result.sReason);
    EXPECT_TRUE(result.sM2.empty());
    /* No second guess on the same connection. */
    Packet pkt;
    EXPECT_FALSE(client->Next(pkt, 5000));
    EXPECT_TRUE(relay.CloseReceived());
    EXPECT_EQ(1, ExitStatus());
    EXPECT_NE(std::string::npos, agent->Err().find("wrong password"));
}

TEST_F(AgentSessionTest, EndsTheSessionOnPlainTerminalDataAfterLogin) {
    const std::string sMark = dir.join("typed");
    Start({"-e", "cat > " + sMark});
    LoginAndStartTerminal();
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildData(client->SessionId()), Text("rm -rf x\n")));
    Packet pkt;
    while (client->Next(pkt, 5000)) {}
    EXPECT_TRUE(relay.CloseReceived());
    EXPECT_EQ(1, ExitStatus());
    EXPECT_NE(std::string::npos, agent->Err().find("Protocol violation: unencrypted 'data' after auth"));
    EXPECT_EQ("", corv_test::ReadFile(sMark));
}

TEST_F(AgentSessionTest, IgnoresEverythingButTheRoleBeforeItAndRefusesSealedMessagesBeforeLogin) {
    Start({"-e", "echo never"});
    /* No start command until the client has said who it is. */
    char sA[1024], sNonce[65];
    corvalinth_srp_client_t srp;
    Corvalinth_SRP_ClientInit(&srp);
    ASSERT_TRUE(Corvalinth_SRP_ClientGenerateA(&srp, sA, sizeof(sA), sNonce, sizeof(sNonce)));
    Corvalinth_SRP_ClientCleanse(&srp);
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildAuthHello(kDevice, sA, sNonce, 0)));
    Packet pkt;
    EXPECT_FALSE(client->Next(pkt, 500));
    std::string sError;
    ASSERT_TRUE(client->Join(sError)) << sError;

    /* A sealed packet before any key exists ends the session. */
    corvalinth_e2e_t fake;
    Corvalinth_E2E_Init(&fake);
    uint8_t key[32] = {1}, nonce[32] = {2};
    ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&fake, key, 32, nonce, nonce, 32, kDevice, XFALSE));
    xjson_obj_t *pData = Corvalinth_Proto_BuildData(client->SessionId());
    XJSON_AddU32(pData, "cc", 1);
    Bytes wire = Build(pData, Text("x"));
    XJSON_FreeObject(pData);
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    XByteBuffer_Add(&buf, wire.data(), wire.size());
    ASSERT_TRUE(Corvalinth_Proto_EncryptPackage(&buf, &fake, client->SessionId()));
    ASSERT_TRUE(relay.Send(Bytes(buf.pData, buf.pData + buf.nUsed)));
    XByteBuffer_Clear(&buf);
    Corvalinth_E2E_Clear(&fake);
    EXPECT_FALSE(client->Next(pkt, 5000));
    EXPECT_EQ(1, ExitStatus());
}

TEST_F(AgentSessionTest, AnswersARoleTheRelayQueuedBeforeTheAgentJoined) {
    const std::string sCfg = dir.write(
        "agent.json",
        json({{"relayUrl", relay.Url()},
              {"routingKey", "k"},
              {"srp", {{"salt", Record().sSaltHex}, {"verifier", Record().sVerifierHex}, {"suite", 1}}}})
            .dump());
    agent = std::make_unique<Process>(std::vector<std::string>{CORV_AGENT_EXE, "-c", sCfg, "-e", "cat"});
    xjson_obj_t *pRole = Corvalinth_Proto_BuildRole("client", kDevice);
    const Bytes role = Build(pRole, {});
    XJSON_FreeObject(pRole);
    ASSERT_TRUE(relay.Accept(10000, {role}));
    ClientHalf early(relay, kDevice, kPassword);
    Packet start;
    ASSERT_TRUE(early.Next(start, 5000)) << agent->Err();
    EXPECT_EQ("cmd", start.sType);
    EXPECT_EQ("start", start.sAction);
    EXPECT_NE(0u, start.nSessionId);
}

TEST(AgentRunMode, ExplainsWhatIsMissingBeforeConnecting) {
    TempDir dir;
    struct Case {
        const char *pName;
        json cfg;
        const char *pError;
    } cases[] = {
        {"no password",
         {{"relayUrl", "ws://127.0.0.1:1/websock"}, {"routingKey", "k"}},
         "no device password is set"},
        {"no relay", {{"routingKey", "k"}}, "no relay URL"},
        {"no key", {{"relayUrl", "ws://127.0.0.1:1/websock"}}, "no routing key"},
        {"bad scheme",
         {{"relayUrl", "http://127.0.0.1:1/"}, {"routingKey", "k"}},
         "must start with ws:// or wss://"},
        {"relay down",
         {{"relayUrl", "ws://127.0.0.1:1/websock"},
          {"routingKey", "k"},
          {"srp", {{"salt", Record().sSaltHex}, {"verifier", Record().sVerifierHex}, {"suite", 1}}}},
         "cannot connect to 127.0.0.1:1"},
        {"bad record",
         {{"relayUrl", "ws://127.0.0.1:1/websock"},
          {"routingKey", "k"},
          {"srp", {{"salt", "ab"}, {"verifier", "01"}}}},
         "the \"srp\" record is malformed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string sCfg = dir.write("agent.json", c.cfg.dump());
        const RunResult r = RunToEnd({CORV_AGENT_EXE, "-c", sCfg}, "");
        EXPECT_EQ(1, r.nExit);
        EXPECT_EQ("", r.sOut);
        EXPECT_NE(std::string::npos, r.sErr.find(c.pError)) << r.sErr;
    }
}

} // namespace
