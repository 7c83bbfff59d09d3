/*
 * Whole sessions of the real agent program: it joins a relay endpoint the test holds, and the test
 * plays the client with the client half of src/common, so every byte crosses a real socket, the
 * agent's PTY and the envelope in both directions.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "auth_record.h"
#include "client_half.h"
#include "process.h"
#include "tempdir.h"
#include "test_relay.h"
#include "transfer.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

using namespace corv_test;
using corv_test::TempDir;
using corvagent::WsClient;
using nlohmann::json;

namespace {

const char *kDevice = "dev-session-1";
const char *kPassword = "open sesame";
/* A key with bytes that must be percent-encoded in the query. */
const char *kRoutingKey = "rk 1/\xC3\xA4";

const corvalinth_auth_t &Record() {
    return corv_test::VerifierRecord(kPassword);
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
        /* An offer makes a peer connection: its ICE server is on the loopback, not a public one. */
        std::vector<std::string> argv = {CORV_AGENT_EXE, "-c", sCfg, "-v", "-I", "stun:127.0.0.1:3478"};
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

/* A relay that takes none of the agent's output (its client reads slowly) leaves a flood waiting in
 * the agent's terminal, not in the agent's memory, and still hands the agent the client's keys: a
 * Ctrl+C reaches the command while nothing is read. A stop then ends the agent within its bounded
 * wait for the relay to take what it kept. */
TEST_F(AgentSessionTest, ReadsTheClientAndHoldsNoFloodWhileTheRelayTakesNothing) {
    const std::string sMark = dir.join("interrupted");
    Start({"-e", "stty -echo; trap 'echo > " + sMark + "' INT; yes; sleep 60"});
    LoginAndStartTerminal();
    /* From here on the test reads nothing from the agent. */
    std::this_thread::sleep_for(std::chrono::seconds(2));
    /* Shadow memory makes the sanitized figure meaningless. */
    if (getenv("CORV_SANITIZED") == nullptr) {
        EXPECT_LT(PeakRssKiB(agent->Pid()), 24 * 1024) << "the agent held the flood";
    }

    ASSERT_TRUE(client->SendSealed(Corvalinth_Proto_BuildData(client->SessionId()), Text("\x03")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (access(sMark.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, access(sMark.c_str(), F_OK)) << "the Ctrl+C waited behind the output\n" << agent->Err();

    agent->Signal(SIGTERM);
    EXPECT_EQ(0, ExitStatus(WsClient::kCloseDrainMs + 5000));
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

TEST_F(AgentSessionTest, RefusesASecondHelloOnOneConnection) {
    Start({"-e", "echo never"});
    std::string sError;
    ASSERT_TRUE(client->Join(sError)) << sError;
    Packet pkt;
    for (int nHello = 0; nHello < 2; nHello++) {
        SCOPED_TRACE(nHello == 0 ? "first hello" : "second hello");
        /* Each with a fresh A, as a client guessing passwords would send it. */
        char sA[1024], sNonce[65];
        corvalinth_srp_client_t srp;
        Corvalinth_SRP_ClientInit(&srp);
        ASSERT_TRUE(Corvalinth_SRP_ClientGenerateA(&srp, sA, sizeof(sA), sNonce, sizeof(sNonce)));
        Corvalinth_SRP_ClientCleanse(&srp);
        ASSERT_TRUE(
            client->SendPlain(Corvalinth_Proto_BuildAuthHello(kDevice, sA, sNonce, client->SessionId())));
        ASSERT_TRUE(client->NextOfType("auth", pkt, 10000)) << agent->Err();
    }
    EXPECT_EQ("result", pkt.sAction);
    EXPECT_EQ("failed", pkt.sStatus);
    EXPECT_EQ("one login per connection", pkt.sReason);
    EXPECT_FALSE(client->Next(pkt, 5000)) << "after the refusal: " << pkt.sType << " " << pkt.sAction;
    EXPECT_TRUE(relay.CloseReceived());
    EXPECT_EQ(1, ExitStatus());
    EXPECT_NE(std::string::npos, agent->Err().find("a second hello on this connection")) << agent->Err();
}

/* What a client names (its device, actions, types, reasons) reaches the agent's log with nothing a
 * terminal would act on. */
TEST_F(AgentSessionTest, AClientsTextsReachItsLogWithoutControlBytes) {
    Start({"-e", "echo never"});
    /* A JSON string holds no raw C0 byte (its escapes stay as text), but DEL and C1 controls, raw
     * or UTF-8 encoded, pass as they are: a CSI of either form clears an 8-bit terminal. */
    const std::string hostile = "\x7f\xc2\x9b"
                                "2J\x9b"
                                "31m";
    const std::string shown = "\\x7f\\xc2\\x9b2J\\x9b31m";
    const std::string device = "dev" + hostile;
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildRole("client", device.c_str())));
    Packet pkt;
    ASSERT_TRUE(client->NextOfType("cmd", pkt, 10000)) << agent->Err();
    const uint32_t nSid = pkt.nSessionId;

    xjson_obj_t *pAuth = Corvalinth_Proto_NewHeader("auth", nSid);
    XJSON_AddString(pAuth, "action", hostile.c_str());
    ASSERT_TRUE(client->SendPlain(pAuth));
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildKeepalive(hostile.c_str(), nSid)));
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildError(hostile.c_str(), nSid)));
    char sA[1024], sNonce[65];
    corvalinth_srp_client_t srp;
    Corvalinth_SRP_ClientInit(&srp);
    ASSERT_TRUE(Corvalinth_SRP_ClientGenerateA(&srp, sA, sizeof(sA), sNonce, sizeof(sNonce)));
    Corvalinth_SRP_ClientCleanse(&srp);
    ASSERT_TRUE(client->SendPlain(Corvalinth_Proto_BuildAuthHello(device.c_str(), sA, sNonce, nSid)));
    /* The challenge answers the last of them: everything before it has been logged. */
    ASSERT_TRUE(client->NextOfType("auth", pkt, 10000)) << agent->Err();
    EXPECT_EQ("challenge", pkt.sAction);

    std::string err = agent->Err();
    for (const std::string &line :
         {"Client joined: device(dev" + shown + ")", "Ignoring auth message: action(" + shown + ")",
          "Keepalive: action(" + shown + ")", "Client reported an error: " + shown,
          "SRP: hello from device(dev" + shown + ")"})
        EXPECT_NE(std::string::npos, err.find(line)) << line << "\n" << err;
    /* The level tags are coloured by the agent itself; nothing else may hold a control byte. */
    std::string bare;
    for (size_t i = 0; i < err.size(); i++) {
        size_t nEnd = err.find('m', i);
        if (err.compare(i, 2, "\x1b[") == 0 && nEnd != std::string::npos && nEnd - i <= 6 &&
            err.find_first_not_of("0123456789;", i + 2) == nEnd) {
            i = nEnd;
            continue;
        }
        bare += err[i];
    }
    EXPECT_EQ(std::string::npos, bare.find_first_of("\x1b\x07\x7f\x9b")) << bare;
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
    const json relayDown = {
        {"relayUrl", "ws://127.0.0.1:1/websock"},
        {"routingKey", "k"},
        {"srp", {{"salt", Record().sSaltHex}, {"verifier", Record().sVerifierHex}, {"suite", 1}}},
        {"iceServers", {"stun:127.0.0.1:3478", "stun:" + std::string(250, 's')}}}; /* the longest */
    const char *pBadIce =
        "\"iceServers\" must be an array of at most 8 non-empty strings, each shorter than 256 characters";
    struct Case {
        const char *pName;
        json cfg;
        const char *pError;
        std::vector<std::string> args = {}; /* after the program and "-c" path */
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
        /* The session takes the list before it connects; -v shows what its link was given. */
        {"ice servers", relayDown, "Configured WebRTC ICE servers: pc(-1), dc(-1), ice(2)", {"-v"}},
        {"-I replaces them",
         relayDown,
         "Configured WebRTC ICE servers: pc(-1), dc(-1), ice(1)",
         {"-v", "-I", "stun:127.0.0.1:3480"}},
        {"ice servers not a list", {{"iceServers", "stun:127.0.0.1:3478"}}, pBadIce},
        {"ice server not a string", {{"iceServers", {"stun:127.0.0.1:3478", 3478}}}, pBadIce},
        {"empty ice server", {{"iceServers", {""}}}, pBadIce},
        {"ice server too long", {{"iceServers", {"stun:" + std::string(251, 's')}}}, pBadIce},
        {"nine ice servers", {{"iceServers", std::vector<std::string>(9, "stun:127.0.0.1:3478")}}, pBadIce},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string sCfg = dir.write("agent.json", c.cfg.dump());
        std::vector<std::string> argv = {CORV_AGENT_EXE, "-c", sCfg};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunToEnd(argv, "");
        EXPECT_EQ(1, r.nExit);
        EXPECT_EQ("", r.sOut);
        EXPECT_NE(std::string::npos, r.sErr.find(c.pError)) << r.sErr;
    }
}

} // namespace
