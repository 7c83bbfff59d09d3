/*
 * The client's message handling on its own: what reaches the user's terminal (standard output,
 * captured through a pipe) before and after the login, and which packets end the session.
 */
#include <gtest/gtest.h>

#include "args.h"
#include "client.h"
#include "data/str.h"
#include "ending.h"
#include "logcapture.h"
#include "packet_bytes.h"
#include "protocol.h"
#include "tell.h"
#include "tempdir.h"
#include "transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using corv_test::LogCapture;

namespace {

typedef std::vector<uint8_t> Bytes;

/* Standard output (or another descriptor) goes to a pipe for the life of the object. */
class StdoutCapture {
public:
    explicit StdoutCapture(int nFd = 1) : m_fd(nFd) {
        if (pipe(m_fds) != 0) abort();
        fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        m_saved = dup(m_fd);
        dup2(m_fds[1], m_fd);
    }
    ~StdoutCapture() {
        dup2(m_saved, m_fd);
        close(m_saved);
        close(m_fds[0]);
        close(m_fds[1]);
    }
    std::string Take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(m_fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
        return out;
    }

private:
    int m_fd;
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
};

Bytes Plain(xjson_obj_t *pHeader, const std::string &payload) {
    return corv_test::PacketBytes(pHeader, payload);
}

/* A packet as the agent seals it after the login; the header is freed. */
Bytes SealedHeader(corvalinth_e2e_t &agent, xjson_obj_t *pHeader, uint32_t nSessionId,
                   const std::string &payload, uint32_t nOuterId = 0) {
    XJSON_AddU32(pHeader, "cc", ++agent.nTxPacketId);
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Corvalinth_Proto_Build(&buf, pHeader, (const uint8_t *)payload.data(), payload.size(), XFALSE);
    XJSON_FreeObject(pHeader);
    Corvalinth_Proto_EncryptPackage(&buf, &agent, nOuterId != 0 ? nOuterId : nSessionId);
    Bytes out(buf.pData, buf.pData + buf.nUsed);
    XByteBuffer_Clear(&buf);
    return out;
}

/* A data packet as the agent seals it after the login. */
Bytes Sealed(corvalinth_e2e_t &agent, uint32_t nSessionId, const std::string &payload,
             uint32_t nOuterId = 0) {
    return SealedHeader(agent, Corvalinth_Proto_BuildData(nSessionId), nSessionId, payload, nOuterId);
}

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        Corvalinth_Client_Init(&ctx);
        Corvalinth_InitConfig(&cfg);
        xstrncpy(cfg.sDeviceId, sizeof(cfg.sDeviceId), "dev1");
        xstrncpy(cfg.sSecret, sizeof(cfg.sSecret), "pw");
        ctx.pCfg = &cfg;
        ctx.nSessionId = 77;
    }
    void TearDown() override {
        Corvalinth_E2E_Clear(&ctx.path.e2e);
        Corvalinth_E2E_Clear(&agent);
        Corvalinth_WebRTC_Clear(&ctx.webrtc);
        Corvalinth_SRP_ClientCleanse(&ctx.srp);
        Corvalinth_Transfer_Destroy(&ctx.transfer);
        Corvalinth_Reorder_Clear(&ctx.path.reorder);
        XByteBuffer_Clear(&ctx.termOut);
    }
    /* Both ends' keys as a finished login leaves them. */
    void LoggedIn() {
        uint8_t K[32], an[32], cn[32];
        for (int i = 0; i < 32; i++)
            K[i] = (uint8_t)(i + 3), an[i] = (uint8_t)(0x40 + i), cn[i] = (uint8_t)(0x90 + i);
        Corvalinth_E2E_Init(&agent);
        ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&ctx.path.e2e, K, 32, an, cn, 32, "dev1", XFALSE));
        ASSERT_TRUE(Corvalinth_E2E_DeriveFromSRP(&agent, K, 32, an, cn, 32, "dev1", XTRUE));
        ctx.eLogin = CORVALINTH_LOGIN_PROOF_SENT;
        ASSERT_TRUE(Corvalinth_Client_SetLogin(&ctx, CORVALINTH_LOGIN_DONE));
        cfg.sSecret[0] = '\0';
    }
    /* The login as it stands once this connection's hello went out. */
    void HelloSent() {
        ASSERT_TRUE(Corvalinth_Client_SetLogin(&ctx, CORVALINTH_LOGIN_CONNECTING));
        ASSERT_TRUE(Corvalinth_Client_SetLogin(&ctx, CORVALINTH_LOGIN_ROLE_SENT));
        ASSERT_TRUE(Corvalinth_Client_SetLogin(&ctx, CORVALINTH_LOGIN_HELLO_SENT));
    }
    /* Handles one packet and ends the loop pass, as the event loop does; what it wrote to standard
     * output is added to m_out (gtest's own lines must not land in the capture, so it covers only
     * the call). */
    int Handle(const Bytes &b, const char *transport = "WebSocket") {
        StdoutCapture capture;
        int nResult = Corvalinth_Client_HandleMessage(&ctx, b.data(), b.size(), transport);
        Corvalinth_Client_FlushTerminal(&ctx, SIZE_MAX);
        m_out += capture.Take();
        return nResult;
    }
    std::string Out() {
        std::string out;
        out.swap(m_out);
        return out;
    }
    std::string m_out;

    static corvalinth_ctx_t ctx;
    static corvalinth_cfg_t cfg;
    corvalinth_e2e_t agent = {};
};

corvalinth_ctx_t Messages::ctx;
corvalinth_cfg_t Messages::cfg;

} // namespace

TEST_F(Messages, NothingReachesTheTerminalBeforeTheLogin) {
    LogCapture logs;
    /* An escape sequence injected by whoever sits on the relay path. */
    EXPECT_EQ(1, Handle(Plain(Corvalinth_Proto_BuildData(0), "\033]0;owned\007\033[2J")));
    EXPECT_EQ("", Out());
    EXPECT_FALSE(ctx.bLogMuted);
}

TEST_F(Messages, RejectsResultBeforeProof) {
    LogCapture logs;
    xjson_obj_t *pResult = Corvalinth_Proto_BuildAuthResult("ok", std::string(64, 'a').c_str(), NULL, 77);
    EXPECT_EQ(-1, Handle(Plain(pResult, "")));
    EXPECT_TRUE(logs.Has("Authentication failed: unexpected result"));
    EXPECT_FALSE(ctx.bAuthDone);
    EXPECT_STREQ("", cfg.sSecret);
    /* The wipe covers the whole buffer, not only the first byte. */
    EXPECT_EQ(std::string(sizeof(cfg.sSecret), '\0'), std::string(cfg.sSecret, sizeof(cfg.sSecret)));
}

TEST_F(Messages, FailedAndErrorResultsWipeThePassword) {
    struct Case {
        const char *status, *line;
    };
    for (const Case &c : {Case{"failed", "Authentication failed: bad password"},
                          Case{"error", "Authentication error: bad password"}}) {
        SCOPED_TRACE(c.status);
        xstrncpy(cfg.sSecret, sizeof(cfg.sSecret), "pw");
        LogCapture logs;
        EXPECT_EQ(-1,
                  Handle(Plain(Corvalinth_Proto_BuildAuthResult(c.status, NULL, "bad password", 77), "")));
        EXPECT_TRUE(logs.Has(c.line));
        EXPECT_STREQ("", cfg.sSecret);
    }
}

TEST_F(Messages, AuthMessagesOutOfTurnEndTheLoginAndWipeThePassword) {
    const std::string sB = std::string(64, '1');
    const std::string sNonce = std::string(64, 'a');
    auto challenge = [&]() {
        return Plain(Corvalinth_Proto_BuildAuthChallenge(sB.c_str(), "ABCDEF", sNonce.c_str(), 1, 77), "");
    };
    struct Case {
        corvalinth_login_t eAt;
        Bytes packet;
        const char *line;
    };
    const Case cases[] = {
        {CORVALINTH_LOGIN_ROLE_SENT, challenge(), "Authentication failed: unexpected challenge"},
        {CORVALINTH_LOGIN_PROOF_SENT, challenge(), "Authentication failed: unexpected challenge"},
        {CORVALINTH_LOGIN_HELLO_SENT,
         Plain(Corvalinth_Proto_BuildAuthResult("ok", std::string(64, 'b').c_str(), NULL, 77), ""),
         "Authentication failed: unexpected result"},
        {CORVALINTH_LOGIN_PROOF_SENT, Plain(Corvalinth_Proto_BuildAuthProof("00", 77), ""),
         "Authentication failed: unexpected auth message"},
        {CORVALINTH_LOGIN_PROOF_SENT, Plain(Corvalinth_Proto_BuildAuthResult("pending", NULL, NULL, 77), ""),
         "Authentication failed: unexpected auth message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        xstrncpy(cfg.sSecret, sizeof(cfg.sSecret), "pw");
        ctx.eLogin = c.eAt;
        LogCapture logs;
        EXPECT_EQ(-1, Handle(c.packet));
        EXPECT_TRUE(logs.Has(c.line)) << logs.Text();
        EXPECT_FALSE(logs.Has("SRP: Auth proof sent"));
        EXPECT_EQ(CORVALINTH_LOGIN_REFUSED, ctx.eLogin);
        EXPECT_EQ(std::string(sizeof(cfg.sSecret), '\0'), std::string(cfg.sSecret, sizeof(cfg.sSecret)));
    }
}

TEST_F(Messages, ASecondStartBeforeTheLoginSendsNoSecondHello) {
    HelloSent();
    LogCapture logs;
    EXPECT_EQ(1, Handle(Plain(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", 78), "")));
    EXPECT_EQ(CORVALINTH_LOGIN_HELLO_SENT, ctx.eLogin);
    EXPECT_EQ(77u, ctx.nSessionId);
    EXPECT_FALSE(logs.Has("SRP: Auth hello sent"));
}

TEST_F(Messages, LoginStepsOnlyGoForward) {
    const corvalinth_login_t order[] = {CORVALINTH_LOGIN_ROLE_SENT, CORVALINTH_LOGIN_HELLO_SENT,
                                        CORVALINTH_LOGIN_PROOF_SENT, CORVALINTH_LOGIN_DONE};
    for (corvalinth_login_t eNext : order) {
        SCOPED_TRACE((int)eNext);
        /* Skipping a step and repeating one are both refused and change nothing. */
        if (eNext != CORVALINTH_LOGIN_ROLE_SENT && eNext != CORVALINTH_LOGIN_DONE) {
            corvalinth_login_t eNow = ctx.eLogin;
            EXPECT_FALSE(Corvalinth_Client_SetLogin(&ctx, (corvalinth_login_t)((int)eNext + 1)));
            EXPECT_FALSE(Corvalinth_Client_SetLogin(&ctx, eNow));
            EXPECT_EQ(eNow, ctx.eLogin);
        }
        ASSERT_TRUE(Corvalinth_Client_SetLogin(&ctx, eNext));
        EXPECT_TRUE(ctx.bRoleSent);
        EXPECT_EQ(eNext == CORVALINTH_LOGIN_DONE, (bool)ctx.bAuthDone);
    }
    ASSERT_TRUE(Corvalinth_Client_SetLogin(&ctx, CORVALINTH_LOGIN_CONNECTING));
    EXPECT_FALSE(ctx.bRoleSent);
    EXPECT_FALSE(ctx.bAuthDone);
}

TEST_F(Messages, ChallengeNonceMustBeThirtyTwoBytesOfHex) {
    for (const std::string &nonce : {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'g')}) {
        SCOPED_TRACE(nonce);
        HelloSent();
        LogCapture logs;
        xjson_obj_t *pChallenge =
            Corvalinth_Proto_BuildAuthChallenge(std::string(64, '1').c_str(), "ABCDEF", nonce.c_str(), 1, 77);
        EXPECT_EQ(-1, Handle(Plain(pChallenge, "")));
        EXPECT_TRUE(logs.Has("SRP: Invalid agent nonce"));
    }
}

TEST_F(Messages, AfterTheLoginOnlySealedPacketsCarryTheTerminal) {
    LoggedIn();
    LogCapture logs;

    EXPECT_EQ(1, Handle(Sealed(agent, 77, "first ")));
    EXPECT_EQ(1, Handle(Sealed(agent, 77, "second"), "WebRTC"));
    EXPECT_EQ("first second", Out());
    EXPECT_TRUE(ctx.bLogMuted);

    struct Case {
        Bytes packet;
        const char *line;
        const char *ending; /* the closing line: the reason the client refused it */
    };
    Bytes replay = Sealed(agent, 77, "again");
    EXPECT_EQ(1, Handle(replay));
    /* The same packet again (the agent sending once more what a given-up channel may not have
     * delivered, or a relay replaying it) is dropped: never written twice, never the session's end. */
    EXPECT_EQ(1, Handle(replay));
    EXPECT_EQ(1, Handle(replay, "WebRTC"));
    Bytes flipped = replay;
    flipped[flipped.size() - 1] ^= 1;
    const Case refused[] = {
        {Plain(Corvalinth_Proto_BuildData(0), "plain"),
         "WebSocket: Protocol violation: unencrypted 'data' after auth",
         "unencrypted content after the login"},
        {Plain(Corvalinth_Proto_BuildResize(1, 2, 0, 0, 77), ""),
         "Protocol violation: unencrypted 'resize' after auth", "unencrypted content after the login"},
        {flipped, "WebSocket: Failed to decrypt message",
         "a sealed message failed to open or carried no counter"},
        {Sealed(agent, 77, "other", 78), "Encrypted session id mismatch: sid(78), innerSid(77)",
         "encrypted session id mismatch"},
        {Bytes{1, 2, 3}, "WebSocket: Invalid protocol message", "invalid protocol message"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.line);
        logs.Clear();
        Corvalinth_End_Reset();
        EXPECT_EQ(-1, Handle(c.packet));
        EXPECT_TRUE(logs.Has(c.line)) << logs.Text();
        /* Not "Connection to the relay lost": the closing line gives the client's own reason. */
        EXPECT_EQ(CORVALINTH_END_CONNECT, Corvalinth_End_Get());
        testing::internal::CaptureStderr();
        Corvalinth_End_Report();
        const std::string closing = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string("Session ended: the client refused a packet from the WebSocket (") + c.ending +
                      ")\n",
                  closing);
    }
    Corvalinth_End_Reset();
    EXPECT_EQ("again", Out());
    /* Plain control messages are still taken: a keep-alive pong is ignored. */
    EXPECT_EQ(1, Handle(Plain(Corvalinth_Proto_BuildKeepalive("pong", 77), "")));
}

/* Output is held until the loop pass ends, then written joined and at most the bound at a time, so
 * the loop reads its input between writes to a slow screen. */
TEST_F(Messages, OutputOfAPassIsWrittenJoinedAndBoundedPerWrite) {
    LoggedIn();
    StdoutCapture capture;
    for (const char *part : {"one ", "two ", "three"}) {
        Bytes packet = Sealed(agent, 77, part);
        EXPECT_EQ(1, Corvalinth_Client_HandleMessage(&ctx, packet.data(), packet.size(), "WebRTC"));
    }
    EXPECT_EQ("", capture.Take()) << "written before the pass ended";
    EXPECT_EQ(13u, ctx.termOut.nUsed);
    EXPECT_EQ(1, Corvalinth_Client_FlushTerminal(&ctx, 6));
    EXPECT_EQ("one tw", capture.Take());
    EXPECT_EQ(0, Corvalinth_Client_NextWaitMs(&ctx, 100)) << "held output must not wait for an event";
    EXPECT_EQ(1, Corvalinth_Client_FlushTerminal(&ctx, SIZE_MAX));
    EXPECT_EQ("o three", capture.Take());
    EXPECT_EQ(100, Corvalinth_Client_NextWaitMs(&ctx, 100));
}

TEST_F(Messages, OutputThatOvertookTheRelayOnTheChannelWaitsForIt) {
    LoggedIn();
    LogCapture logs;
    Bytes onRelay = Sealed(agent, 77, "relay ");
    Bytes onChannel = Sealed(agent, 77, "channel");
    EXPECT_EQ(1, Handle(onChannel, "WebRTC"));
    EXPECT_EQ("", Out());
    EXPECT_EQ(1, Handle(onRelay, "WebSocket"));
    EXPECT_EQ("relay channel", Out());
    EXPECT_EQ(0u, Corvalinth_Reorder_Held(&ctx.path.reorder));
}

TEST_F(Messages, StatusClosedEndsTheSession) {
    LogCapture logs;
    g_bFinish = 0;
    EXPECT_EQ(1, Handle(Plain(Corvalinth_Proto_BuildStatus("open", 77), "")));
    EXPECT_EQ(0, g_bFinish.load());
    EXPECT_EQ(-1, Handle(Plain(Corvalinth_Proto_BuildStatus("closed", 77), "")));
    EXPECT_TRUE(logs.Has("WebSocket: Session closed by agent"));
    EXPECT_EQ(1, g_bFinish.load());
    g_bFinish = 0;
}

TEST_F(Messages, FileMessagesBeforeTheLoginCreateNothing) {
    LogCapture logs;
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    xjson_obj_t *pStart = Corvalinth_Proto_BuildFileStart("t1", "planted.txt", 5, 1, 65536);
    EXPECT_EQ(1, Handle(Plain(pStart, "")));
    EXPECT_NE(0, access((std::string(cwd) + "/planted.txt").c_str(), F_OK));
}

/* Terminal output on a non-blocking descriptor that fills up (a slow screen) waits for room: every
 * byte arrives, in order, instead of the rest of a message being dropped. */
TEST(ClientOutput, FullNonBlockingTerminalWaitsInsteadOfDropping) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 251);

    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            usleep(200); /* slower than the writer: the pipe is full most of the time */
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
    });
    fflush(stdout);
    int saved = dup(1);
    dup2(fds[1], 1);
    int result = Corvalinth_Client_WriteAll((const uint8_t *)data.data(), data.size());
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(1, result);
    EXPECT_EQ(data.size(), got.size());
    EXPECT_TRUE(data == got);
}

namespace {

std::string Sha256Hex(const std::string &content) {
    xsha256_t sha;
    uint8_t digest[XSHA256_DIGEST_SIZE];
    char hex[CORVALINTH_TRANSFER_HEX_SIZE];
    XSHA256_Init(&sha);
    XSHA256_Update(&sha, (const uint8_t *)content.data(), content.size());
    XSHA256_Final(&sha, digest);
    Corvalinth_Transfer_SHA256ToHex(digest, hex, sizeof(hex));
    return hex;
}

/* One file message of the agent: its header and payload. */
struct FileMsg {
    xjson_obj_t *pHeader;
    std::string payload;
};

FileMsg Start(const char *pId, const std::string &name, uint64_t nSize, uint32_t nChunks) {
    return {Corvalinth_Proto_BuildFileStart(pId, name.c_str(), nSize, nChunks, 65536), ""};
}
FileMsg Chunk(const char *pId, uint32_t nIndex, const std::string &payload) {
    return {Corvalinth_Proto_BuildFileChunk(pId, nIndex), payload};
}
FileMsg End(const char *pId, const std::string &content) {
    return {Corvalinth_Proto_BuildFileEnd(pId, Sha256Hex(content).c_str()), ""};
}

std::vector<std::string> LinesOf(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t from = 0, at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(text.substr(from, at - from));
    return lines;
}

/* The working directory is a fresh one for the life of the object. */
class InTempDir {
public:
    InTempDir() {
        if (getcwd(m_saved, sizeof(m_saved)) == nullptr || chdir(m_dir.path().c_str()) != 0) abort();
    }
    ~InTempDir() {
        if (chdir(m_saved) != 0) abort();
    }
    const corv_test::TempDir &dir() const { return m_dir; }

private:
    corv_test::TempDir m_dir;
    char m_saved[4096];
};

struct TellCase {
    const char *name;
    std::vector<FileMsg> messages;
    std::vector<std::string> told;
    bool bConnectionEnds = false; /* the connection ends after the messages */
};

} // namespace

/* Every incoming file the user does not get is told once, with its reason, whatever ended it; a
 * file that could not take its own name is told under the one it has; a long name is shortened
 * so that the reason always shows. */
TEST_F(Messages, EveryIncomingFileIsToldOnceWithWhatBecameOfIt) {
    LogCapture logs;
    LoggedIn();
    std::string sLong;
    while (sLong.size() < 300) sLong += "\xc3\xa9"; /* é */
    std::string sLongHead, sLongTail;
    for (int i = 0; i < 20; i++) sLongHead += "\xc3\xa9";
    for (int i = 0; i < 8; i++) sLongTail += "\xc3\xa9";
    std::vector<FileMsg> refused = {Start("r1", "taken.bin", 40 * 65536, 40)};
    for (uint32_t i = 0; i < 40; i++) refused.push_back(Chunk("r1", i, std::string(65536, 'z')));
    refused.push_back(End("r1", "whatever"));

    TellCase cases[] = {
        {"a new start mid-file",
         {Start("a1", "one.txt", 10, 2), Chunk("a1", 0, "1"), Start("a2", "two.txt", 3, 1),
          Chunk("a2", 0, "abc"), End("a2", "abc")},
         {"The file one.txt was not saved: the agent started another file before it was complete",
          "Received the file two.txt (3 bytes)"}},
        {"a cancel",
         {Start("c1", "c.txt", 3, 1),
          Chunk("c1", 0, "ab"),
          {Corvalinth_Proto_BuildFileCancel("c1", "user"), ""}},
         {"The file c.txt was not saved: the agent cancelled it"}},
        {"the checksum",
         {Start("d1", "d.txt", 3, 1), Chunk("d1", 0, "abc"), End("d1", "abd")},
         {"The file d.txt was not saved: its content does not match its checksum"}},
        {"a refused file and its forty later chunks",
         refused,
         {"The file taken.bin was not saved: a file of that name is already there"}},
        {"a name too long for the file system",
         {Start("l1", sLong + ".txt", 3, 1), Chunk("l1", 0, "abc"), End("l1", "abc")},
         {"The file " + sLongHead + "\u2026" + sLongTail + ".txt was not saved: File name too long"}},
        {"a name of 4000 bytes",
         {Start("l2", std::string(4000, 'n'), 3, 1)},
         {"The file " + std::string(41, 'n') + "\u2026" + std::string(20, 'n') +
          " was not saved: File name too long"}},
        {"the end of the connection",
         {Start("e1", "e.txt", 6, 2), Chunk("e1", 0, "abc")},
         {"The file e.txt was not saved: the connection ended before it was complete"},
         true},
    };
    for (TellCase &c : cases) {
        SCOPED_TRACE(c.name);
        InTempDir cwd;
        cwd.dir().write("taken.bin", "keep");
        StdoutCapture err(2);
        for (size_t i = 0; i < c.messages.size(); i++) {
            EXPECT_EQ(1, Handle(SealedHeader(agent, c.messages[i].pHeader, 77, c.messages[i].payload)));
        }
        if (c.bConnectionEnds) Corvalinth_Client_EndTransfer(&ctx);
        const std::string said = err.Take();
        EXPECT_EQ(c.told, LinesOf(said)) << said;
        for (const std::string &line : LinesOf(said)) EXPECT_LE(line.size(), (size_t)XLOG_PEER_TEXT_MAX);
        std::vector<std::string> left;
        for (const std::string &name :
             {std::string("one.txt"), std::string("c.txt"), std::string("d.txt"), std::string("e.txt")})
            if (corv_test::PathExists(cwd.dir().join(name))) left.push_back(name);
        EXPECT_TRUE(left.empty()) << left[0];
        EXPECT_EQ("keep", corv_test::ReadFile(cwd.dir().join("taken.bin")));
        Corvalinth_Transfer_Destroy(&ctx.transfer);
    }
    Out();
}

/* A verified file whose name was taken while it arrived is kept under its private name, and the
 * user is told which. */
TEST_F(Messages, AFileKeptUnderItsPrivateNameIsToldAsSavedUnderIt) {
    LogCapture logs;
    LoggedIn();
    InTempDir cwd;
    StdoutCapture err(2);
    EXPECT_EQ(1, Handle(SealedHeader(agent, Start("f1", "f.bin", 3, 1).pHeader, 77, "")));
    EXPECT_EQ(1, Handle(SealedHeader(agent, Corvalinth_Proto_BuildFileChunk("f1", 0), 77, "new")));
    cwd.dir().write("f.bin", "old");
    EXPECT_EQ(1, Handle(SealedHeader(agent, End("f1", "new").pHeader, 77, "")));
    const std::string said = err.Take();
    const std::string kept = ctx.transfer.sSavedAs;
    const std::string keptName = kept.substr(kept.rfind('/') + 1);
    ASSERT_EQ(0u, keptName.rfind(".corvpart-", 0)) << kept;
    EXPECT_EQ("The file f.bin was saved as " + keptName +
                  " (3 bytes): its own name could not be given (a file of that name is already there)\n",
              said);
    EXPECT_EQ("new", corv_test::ReadFile(cwd.dir().join(keptName)));
    EXPECT_EQ("old", corv_test::ReadFile(cwd.dir().join("f.bin")));
    Out();
}
