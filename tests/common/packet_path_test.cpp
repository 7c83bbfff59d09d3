/*
 * The packet path both ends share, between two records in one process: what goes out (sealed,
 * counted, on the channel while it takes packets, else by the relay) and what comes in (opened in
 * the sender's order, refused where the login forbids it), with the owner's callbacks recorded.
 */
#include <gtest/gtest.h>

#include "logcapture.h"
#include "packet_bytes.h"
#include "packet_path.h"
#include "protocol.h"

#include <string>
#include <vector>

using corv_test::LogCapture;

namespace {

typedef std::vector<uint8_t> Bytes;
const uint32_t kSession = 9;

/* One end: its path and what the callbacks saw. */
struct End {
    corvalinth_path_t path;
    int nChannel = 0; /* the channel's answer: 1 takes, 0 not open or refusing */
    int nRelay = 1;   /* the relay's answer */
    std::vector<Bytes> channel, relay;
    std::vector<std::string> handled; /* "type:payload", "plain " before a plain one */

    explicit End(bool bAgent) {
        Corvalinth_Path_Init(&path);
        path.channelCb = [](const uint8_t *p, size_t n, void *c) {
            End *e = (End *)c;
            if (e->nChannel == 1) e->channel.emplace_back(p, p + n);
            return e->nChannel;
        };
        path.relayCb = [](const uint8_t *p, size_t n, void *c) {
            End *e = (End *)c;
            if (e->nRelay > 0) e->relay.emplace_back(p, p + n);
            return e->nRelay;
        };
        path.dispatchCb = [](corvalinth_pkg_t *pPkg, xbool_t bSealed, const char *, void *c) {
            End *e = (End *)c;
            std::string payload;
            if (pPkg->header.eType == CORVALINTH_PKG_DATA) {
                corvalinth_pkg_data_t *d = (corvalinth_pkg_data_t *)pPkg->pPackage;
                payload.assign((const char *)d->pPayload, d->nPayloadLength);
            }
            e->handled.push_back(std::string(bSealed ? "" : "plain ") + pPkg->header.pType + ":" + payload);
            return 1;
        };
        path.pCtx = this;
        path.nSessionId = kSession;
        path.bSealed = XTRUE;
        path.bOwnSessionOnly = bAgent ? XTRUE : XFALSE;
        uint8_t K[32], an[32], cn[32];
        for (int i = 0; i < 32; i++)
            K[i] = (uint8_t)(i * 5), an[i] = (uint8_t)(i + 3), cn[i] = (uint8_t)(0x40 | i);
        Corvalinth_E2E_DeriveFromSRP(&path.e2e, K, 32, an, cn, 32, "dev", bAgent ? XTRUE : XFALSE);
    }
    ~End() {
        Corvalinth_Path_ClearBuffers(&path);
        Corvalinth_E2E_Clear(&path.e2e);
    }
    int SendData(const std::string &payload) {
        xjson_obj_t *h = Corvalinth_Proto_BuildData(kSession);
        int n = Corvalinth_Path_Send(&path, h, (const uint8_t *)payload.data(), payload.size());
        XJSON_FreeObject(h);
        return n;
    }
    int Take(const Bytes &wire) { return Corvalinth_Path_Receive(&path, wire.data(), wire.size(), "test"); }
};

Bytes Plain(xjson_obj_t *pHeader, const std::string &payload = "") {
    return corv_test::PacketBytes(pHeader, payload);
}

} // namespace

TEST(PacketPath, GoesOnTheChannelWhileItTakesPacketsElseByTheRelay) {
    struct Case {
        const char *name;
        int nChannel;
        bool bOnChannel;
    };
    for (const Case &c : {Case{"channel open", 1, true}, Case{"channel closed or refusing", 0, false}}) {
        SCOPED_TRACE(c.name);
        End client(false), agent(true);
        client.nChannel = c.nChannel;
        ASSERT_EQ(1, client.SendData("one"));
        ASSERT_EQ(1, client.SendData("two"));
        const std::vector<Bytes> &sent = c.bOnChannel ? client.channel : client.relay;
        EXPECT_TRUE((c.bOnChannel ? client.relay : client.channel).empty());
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(2u, client.path.e2e.nTxPacketId);
        for (const Bytes &wire : sent) EXPECT_EQ(1, agent.Take(wire));
        EXPECT_EQ((std::vector<std::string>{"data:one", "data:two"}), agent.handled);
    }
}

/* A send that fails still used its counter: the next one leaves a gap, never a repeat. */
TEST(PacketPath, AFailedRelaySendEndsWithItsReasonAndSpendsItsCounter) {
    End client(false), agent(true);
    client.nRelay = -1;
    EXPECT_EQ(-1, client.SendData("lost"));
    EXPECT_STREQ("the relay connection failed", client.path.pFailure);
    client.nRelay = 1;
    ASSERT_EQ(1, client.SendData("kept"));
    EXPECT_EQ(2u, client.path.e2e.nTxPacketId);
    ASSERT_EQ(1u, client.relay.size());
    EXPECT_EQ(1, agent.Take(client.relay[0]));
    EXPECT_EQ(0u, agent.handled.size()) << "held until the hold time passes over the gap";
    EXPECT_EQ(1u, Corvalinth_Reorder_Held(&agent.path.reorder));
}

TEST(PacketPath, PacketsAreHandledInTheSendersOrderAndARepeatIsRefused) {
    End client(false), agent(true);
    for (const char *p : {"1", "2", "3"}) ASSERT_EQ(1, client.SendData(p));
    ASSERT_EQ(3u, client.relay.size());
    EXPECT_EQ(1, agent.Take(client.relay[0]));
    EXPECT_EQ(1, agent.Take(client.relay[2]));
    EXPECT_EQ(1, agent.Take(client.relay[1]));
    EXPECT_EQ((std::vector<std::string>{"data:1", "data:2", "data:3"}), agent.handled);
    LogCapture logs;
    EXPECT_EQ(-1, agent.Take(client.relay[1]));
    EXPECT_STREQ("a sealed message failed to open or repeated a counter", agent.path.pFailure);
    EXPECT_TRUE(logs.Has("CC(2) <= last(3)")) << logs.Text();
}

TEST(PacketPath, RefusesWhatTheLoginForbids) {
    End sealer(false);
    ASSERT_EQ(1, sealer.SendData("sealed"));
    sealer.path.nSessionId = kSession + 1; /* sealed under another outer session id */
    ASSERT_EQ(1, sealer.SendData("elsewhere"));
    struct Case {
        const char *name;
        bool bAgent, bLoggedIn;
        Bytes wire;
        int nResult;
        const char *failure; /* null: handed on */
        const char *handled;
    };
    const std::string garbage = "not a packet at all";
    const Case cases[] = {
        {"plain terminal data after the login", false, true, Plain(Corvalinth_Proto_BuildData(kSession), "x"),
         -1, "unencrypted content after the login", nullptr},
        {"a plain status after the login (the relay's own word)", false, true,
         Plain(Corvalinth_Proto_BuildStatus("closed", kSession)), 1, nullptr, "plain status:"},
        {"a plain command before the login", true, false,
         Plain(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", kSession)), 1, nullptr,
         "plain cmd:"},
        {"a sealed packet before the login", true, false, sealer.relay[0], -1,
         "encrypted message before the login", nullptr},
        {"a sealed packet for another session", true, true, sealer.relay[1], -1,
         "encrypted message for another session", nullptr},
        {"bytes that are no packet", true, true, Bytes(garbage.begin(), garbage.end()), -1,
         "invalid protocol message", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        End receiver(c.bAgent);
        receiver.path.bSealed = c.bLoggedIn ? XTRUE : XFALSE;
        LogCapture logs;
        EXPECT_EQ(c.nResult, receiver.Take(c.wire));
        if (c.failure != nullptr) {
            EXPECT_STREQ(c.failure, receiver.path.pFailure);
            EXPECT_TRUE(receiver.handled.empty());
        } else {
            ASSERT_EQ(1u, receiver.handled.size());
            EXPECT_EQ(c.handled, receiver.handled[0]);
        }
    }
}
