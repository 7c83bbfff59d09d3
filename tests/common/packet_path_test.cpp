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
    int nChannel = 0;    /* the channel's answer: 1 takes, 0 not open or refusing */
    int nUnacked = -1;   /* what the channel says it holds unacknowledged; -1 not known */
    int nRelay = 1;      /* the relay's answer */
    bool bFollow = true; /* the owner agrees that the peer left (its channel has settled) */
    int nLeft = 0;       /* times the owner gave the channel up for it */
    std::vector<Bytes> channel, relay;
    std::vector<std::string> handled; /* "type:payload", "plain " before a plain one */

    explicit End(bool bAgent) {
        Corvalinth_Path_Init(&path);
        path.channelCb = [](const uint8_t *p, size_t n, void *c) {
            End *e = (End *)c;
            if (e->nChannel == 1) e->channel.emplace_back(p, p + n);
            return e->nChannel;
        };
        path.unackedCb = [](void *c) { return ((End *)c)->nUnacked; };
        path.leaveCb = [](void *c) {
            End *e = (End *)c;
            if (e->nChannel != 1 || !e->bFollow) return 0;
            e->nLeft++;
            e->nChannel = 0;
            return 1;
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
        xjson_obj_t *h = Corvalinth_Proto_BuildData(path.nSessionId);
        int n = Corvalinth_Path_Send(&path, h, (const uint8_t *)payload.data(), payload.size());
        XJSON_FreeObject(h);
        return n;
    }
    int Take(const Bytes &wire, bool bByChannel = false) {
        return Corvalinth_Path_Receive(&path, wire.data(), wire.size(), "test", bByChannel ? XTRUE : XFALSE);
    }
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

/* A packet that comes again (sent once more by the relay when a channel was given up, or replayed)
 * opened under the session's keys: it is dropped, never handed on twice, and the session goes on. */
TEST(PacketPath, PacketsAreHandledInTheSendersOrderAndOneThatComesAgainIsDropped) {
    End client(false), agent(true);
    for (const char *p : {"1", "2", "3"}) ASSERT_EQ(1, client.SendData(p));
    ASSERT_EQ(3u, client.relay.size());
    EXPECT_EQ(1, agent.Take(client.relay[0]));
    EXPECT_EQ(1, agent.Take(client.relay[2]));
    EXPECT_EQ(1, agent.Take(client.relay[2])) << "a copy of a held packet";
    EXPECT_EQ(1, agent.Take(client.relay[1]));
    for (const Bytes &wire : client.relay) EXPECT_EQ(1, agent.Take(wire)) << "a copy of a handed packet";
    ASSERT_EQ(1, client.SendData("4"));
    EXPECT_EQ(1, agent.Take(client.relay.back()));
    EXPECT_EQ((std::vector<std::string>{"data:1", "data:2", "data:3", "data:4"}), agent.handled);
    EXPECT_EQ(nullptr, agent.path.pFailure);
}

/* What the channel took stays until the peer acknowledged it; once the channel is left, what it
 * still held goes by the relay, oldest first and before anything newer, and the receiver, which got
 * part of it on the channel already, hands every packet on exactly once. */
TEST(PacketPath, WhatTheChannelDidNotDeliverGoesByTheRelayFirst) {
    struct Case {
        const char *name;
        int nUnacked;      /* what the channel reports before it is left */
        size_t nDelivered; /* of the five on the channel, how many reached the agent there */
        size_t nResent;
    };
    for (const Case &c : {Case{"two unacknowledged", 2, 3, 2}, Case{"none known", -1, 1, 5},
                          Case{"all acknowledged", 0, 5, 0}}) {
        SCOPED_TRACE(c.name);
        End client(false), agent(true);
        client.nChannel = 1;
        for (const char *p : {"1", "2", "3", "4", "5"}) ASSERT_EQ(1, client.SendData(p));
        ASSERT_EQ(5u, client.channel.size());
        EXPECT_EQ(5u, Corvalinth_Path_Kept(&client.path));
        for (size_t i = 0; i < c.nDelivered; i++) EXPECT_EQ(1, agent.Take(client.channel[i], true));

        /* The channel refuses the next packet (it closed, or was given up). */
        client.nUnacked = c.nUnacked;
        client.nChannel = 0;
        ASSERT_EQ(1, client.SendData("6"));
        EXPECT_EQ(0u, Corvalinth_Path_Kept(&client.path));
        ASSERT_EQ(c.nResent + 1, client.relay.size());
        for (size_t i = 0; i < c.nResent; i++)
            EXPECT_EQ(client.channel[5 - c.nResent + i], client.relay[i]) << "oldest first, unchanged";
        for (const Bytes &wire : client.relay) EXPECT_EQ(1, agent.Take(wire));
        EXPECT_EQ((std::vector<std::string>{"data:1", "data:2", "data:3", "data:4", "data:5", "data:6"}),
                  agent.handled);
        EXPECT_EQ(0, agent.nLeft) << "the agent was not on the channel";
    }
}

/* The peer's packets coming by the relay again, newer than the channel's, say the peer gave the
 * channel up: this side leaves it too, and what it sent there and was not acknowledged follows by
 * the relay at once, not at its next send. */
TEST(PacketPath, ThePeerLeavingTheChannelMakesThisSideLeaveItAndSendAgain) {
    End client(false), agent(true);
    client.nChannel = agent.nChannel = 1;
    ASSERT_EQ(1, client.SendData("up"));
    ASSERT_EQ(1, agent.SendData("down-1"));
    EXPECT_EQ(1, agent.Take(client.channel[0], true));
    EXPECT_EQ(1, client.Take(agent.channel[0], true));

    /* The client's next packet never arrives on the channel; the agent gives up and says more. */
    ASSERT_EQ(1, client.SendData("typed"));
    agent.nChannel = 0;
    agent.nUnacked = 0; /* the client acknowledged down-1 */
    ASSERT_EQ(1, agent.SendData("down-2"));
    ASSERT_EQ(1u, agent.relay.size());
    client.nUnacked = 1;
    EXPECT_EQ(1, client.Take(agent.relay[0]));
    EXPECT_EQ(1, client.nLeft);
    ASSERT_EQ(1u, client.relay.size());
    EXPECT_EQ(client.channel[1], client.relay[0]);
    EXPECT_EQ(1, agent.Take(client.relay[0]));
    EXPECT_EQ((std::vector<std::string>{"data:up", "data:typed"}), agent.handled);
    EXPECT_EQ((std::vector<std::string>{"data:down-1", "data:down-2"}), client.handled);
}

/* Right after the channel opened the peer's packets may still come by the relay (the owner says
 * so): the channel stays in use; later the same evidence makes this side leave, even when the peer
 * never sent on the channel at all. */
TEST(PacketPath, ThePeersRelayPacketsLeaveTheChannelOnlyOnceTheOwnerAgrees) {
    End client(false), agent(true);
    client.nChannel = 1;
    client.bFollow = false;
    ASSERT_EQ(1, client.SendData("typed"));
    ASSERT_EQ(1, agent.SendData("early"));
    EXPECT_EQ(1, client.Take(agent.relay[0]));
    EXPECT_EQ(0, client.nLeft);
    EXPECT_TRUE(client.relay.empty());
    EXPECT_EQ(1u, Corvalinth_Path_Kept(&client.path));

    client.bFollow = true;
    ASSERT_EQ(1, agent.SendData("later"));
    EXPECT_EQ(1, client.Take(agent.relay[1]));
    EXPECT_EQ(1, client.nLeft);
    ASSERT_EQ(1u, client.relay.size());
    EXPECT_EQ(client.channel[0], client.relay[0]);
    EXPECT_EQ(0u, Corvalinth_Path_Kept(&client.path));
}

/* The counter and the session id are unsigned 32-bit numbers over their whole range: a long
 * session crosses 2^31 packets, and an agent may draw any id. */
TEST(PacketPath, CountersAndSessionIdsCarryTheirWholeUnsignedRange) {
    const uint32_t kHighSession = 3221225477u;
    End client(false), agent(true);
    client.path.nSessionId = agent.path.nSessionId = kHighSession;
    client.path.e2e.nTxPacketId = agent.path.e2e.nRxPacketId = 2147483645u;
    for (const char *p : {"a", "b", "c", "d"}) ASSERT_EQ(1, client.SendData(p));
    client.path.e2e.nTxPacketId = UINT32_MAX - 1; /* a gap, as a failed send leaves one */
    ASSERT_EQ(1, client.SendData("last"));
    ASSERT_EQ(5u, client.relay.size());
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(1, agent.Take(client.relay[i]));
    EXPECT_EQ(2147483649u, agent.path.e2e.nRxPacketId);
    EXPECT_EQ((std::vector<std::string>{"data:a", "data:b", "data:c", "data:d"}), agent.handled);

    /* A copy above 2^31 is known as one and handed on no second time. */
    EXPECT_EQ(1, agent.Take(client.relay[2]));
    EXPECT_EQ(4u, agent.handled.size());
    EXPECT_EQ(2147483649u, agent.path.e2e.nRxPacketId);

    /* Past the gap's hold the highest counter of all goes on, bound to the high session id. */
    End late(true);
    late.path.nSessionId = kHighSession;
    late.path.e2e.nRxPacketId = UINT32_MAX - 1;
    EXPECT_EQ(1, late.Take(client.relay[4]));
    EXPECT_EQ((std::vector<std::string>{"data:last"}), late.handled);
    EXPECT_EQ(UINT32_MAX, late.path.e2e.nRxPacketId);
}

/* A sealed packet whose header parses but whose body is cut is refused for what it is, and its
 * counter is spent as the envelope's direct opening spends it. */
TEST(PacketPath, ACutInnerBodyIsRefusedAsSuchAndSpendsItsCounter) {
    End client(false), agent(true);
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildData(kSession);
    XJSON_AddU32(pHeader, "cc", 1);
    Bytes inner = Plain(pHeader, "0123456789");
    inner.resize(inner.size() - 4);
    xbyte_buffer_t plain, wire;
    XByteBuffer_Init(&plain, 0, 0);
    XByteBuffer_Init(&wire, 0, 0);
    ASSERT_GT(XByteBuffer_Add(&plain, inner.data(), inner.size()), 0);
    ASSERT_TRUE(Corvalinth_Proto_SealPackage(&plain, &client.path.e2e, kSession, &wire));
    Bytes sealed(wire.pData, wire.pData + wire.nUsed);
    XByteBuffer_Clear(&plain);
    XByteBuffer_Clear(&wire);

    LogCapture logs;
    EXPECT_EQ(-1, agent.Take(sealed));
    EXPECT_STREQ("a sealed message holds no valid packet", agent.path.pFailure);
    EXPECT_TRUE(logs.Has("Protocol packet payload is truncated")) << logs.Text();
    EXPECT_FALSE(logs.Has("Missing CC")) << logs.Text();
    EXPECT_EQ(1u, agent.path.e2e.nRxPacketId);
    EXPECT_TRUE(agent.handled.empty());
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
