/*
 * Runs the networking API in-process and checks which callbacks it raises, in what order and with
 * what return codes. Most tests put one end of a socket pair into an instance through add, drive
 * it by hand with XAPI_Service and then inspect the recorded events. The static callback finds its
 * fixture through the instance's user context, logs the event and lets a per-test hook choose the
 * return value, which steers the library. Because the fixture's destructor destroys the instance,
 * a test that destroys it early initialises it again before leaving.
 */
#include "net/api_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

/* One raised callback as the application saw it. */
struct Seen {
    // Status numbers overlap between layers, so status has a meaning only together with statType.
    // An id of 0 marks an event raised without a session; real ids start at 1.
    xapi_cb_type_t type;
    xapi_type_t statType;
    int status;
    xuint_t id;
};

/* An instance whose callback records every event and answers through a per-test hook. */
struct Api {
    // The instance stores this object's address as its user context, so an Api must stay where it
    // was constructed and must not be copied or moved.
    xapi_t api;
    std::vector<Seen> seen;
    std::function<int(xapi_ctx_t *, xapi_session_t *)> hook;

    Api() { XAPI_Init(&api, &Api::Cb, this); }
    // Destroying raises further callbacks. They still find seen and hook alive, because members
    // are destroyed after this body has run.
    ~Api() { XAPI_Destroy(&api); }

    static int Cb(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
        Api *self = (Api *)pCtx->pApi->pUserCtx;
        // The event is logged before the hook runs, so events that the hook itself causes, such as
        // a close from XAPI_Disconnect, land after the one that triggered them.
        self->seen.push_back({pCtx->eCbType, pCtx->eStatType, pCtx->nStatus, pSession ? pSession->nID : 0});
        // Without a hook the answer is 0, which lets the library carry on.
        return self->hook ? self->hook(pCtx, pSession) : 0;
    }

    size_t count(xapi_cb_type_t t) const {
        size_t n = 0;
        for (const Seen &s : seen) n += s.type == t;
        return n;
    }
    bool has(xapi_cb_type_t t, xapi_type_t st, int status) const {
        for (const Seen &s : seen)
            if (s.type == t && s.statType == st && s.status == status) return true;
        return false;
    }
    // Hands an existing descriptor to the instance and returns XAPI_AddEndpoint's result, 1 on
    // success. Leaving events at 0 asks for the default interest, which for a custom endpoint
    // includes writes.
    int add(XSOCKET fd, xapi_role_t role, xapi_type_t type, uint32_t events = 0) {
        xapi_endpoint_t ep;
        XAPI_InitEndpoint(&ep);
        ep.eRole = role;
        ep.eType = type;
        ep.nFD = fd;
        ep.nEvents = events;
        return XAPI_AddEndpoint(&api, &ep);
    }
};

// A connected pair of sockets. fd[0] goes to the instance under test and is not closed here; fd[1]
// plays the remote side and belongs to this struct.
struct Pair {
    XSOCKET fd[2];
    Pair() { EXPECT_EQ(XSTDOK, XSock_CreatePair(fd)); }
    void closeFar() {
        if (fd[1] >= 0) close(fd[1]);
        // Resetting to -1 makes a second call harmless, which matters when a test closes the far
        // end itself and the destructor then runs.
        fd[1] = -1;
    }
    ~Pair() { closeFar(); }
};

} // namespace

TEST(ApiInstance, RefusesBadEndpointsAndServiceWithoutLoop) {
    Api a;
    // No endpoint has been added yet, so there is no event loop to run and the call is refused
    // instead of waiting.
    EXPECT_EQ(XEVENTS_EINVALID, XAPI_Service(&a.api, 0));
    EXPECT_EQ(XSTDINV, XAPI_AddEndpoint(NULL, NULL));

    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    EXPECT_EQ(XSTDERR, XAPI_AddEndpoint(&a.api, &ep)); /* XAPI_INACTIVE */
    EXPECT_EQ(1, ep.bExclusive);
    EXPECT_EQ(XSOCK_INVALID, ep.nFD);

    ep.eRole = XAPI_CLIENT;
    ep.eType = XAPI_WS;
    ep.pAddr = "127.0.0.1";
    EXPECT_EQ(XSTDINV, XAPI_AddEndpoint(&a.api, &ep)); /* port 0, not a local socket */
    EXPECT_TRUE(a.has(XAPI_CB_ERROR, XAPI_SELF, XAPI_INVALID_ARGS));

    ep.eRole = XAPI_CUSTOM;
    ep.eType = XAPI_SELF;
    ep.nFD = 0;
    EXPECT_EQ(XSTDINV, XAPI_AddEndpoint(&a.api, &ep));
    // None of the refused endpoints may leave anything registered in the event loop.
    EXPECT_EQ(0u, XAPI_GetEventCount(&a.api));
}

TEST(ApiInstance, TextsAndDefaults) {
    Api a;
    EXPECT_EQ(5120000u, a.api.nRxSize);
    EXPECT_EQ(-1, a.api.nWorkerIndex);
    EXPECT_EQ(1, a.api.bUseHashMap);
    XAPI_SetRxSize(&a.api, 10);
    EXPECT_EQ(10u, a.api.nRxSize);
    // Zero is not taken as a size: it brings back the default of 5120000.
    XAPI_SetRxSize(&a.api, 0);
    EXPECT_EQ(5120000u, a.api.nRxSize);

    // Type 9 matches no known layer, so the lookup has no table for status 1 and falls back to the
    // generic text.
    xapi_ctx_t ctx = {XAPI_CB_ERROR, (xapi_type_t)9, 1, -1, -1, &a.api};
    EXPECT_STREQ("Unknown status", XAPI_GetStatus(&ctx));
    ctx.eStatType = XAPI_SELF;
    ctx.nStatus = XAPI_STATUS_OK;
    EXPECT_STREQ("Unknown status", XAPI_GetStatus(&ctx));
    ctx.nStatus = XAPI_HUNGED;
    EXPECT_STREQ("Connection hunged", XAPI_GetStatus(&ctx));
    // From here the same field is read through another layer's texts: eStatType picks the table
    // and nStatus the entry, so both must change together.
    ctx.eStatType = XAPI_WS;
    ctx.nStatus = XWS_INVALID_SEC_KEY;
    EXPECT_STREQ("Invalid web socket sec key in upgrade response", XAPI_GetStatus(&ctx));
    ctx.eStatType = XAPI_SOCK;
    ctx.nStatus = XSOCK_EOF;
    EXPECT_STREQ(XSock_GetStatusStr(XSOCK_EOF), XAPI_GetStatus(&ctx));
    EXPECT_STREQ("Invalid API context", XAPI_GetStatus(NULL));
    EXPECT_STREQ("WebSocket", XAPI_GetTypeStr(XAPI_WS));
    EXPECT_STREQ("Unknown", XAPI_GetTypeStr((xapi_type_t)7));
    ctx.eStatType = XAPI_SELF;
    ctx.nStatus = XAPI_DESTROY;
    // eCbType is still XAPI_CB_ERROR at this point, so the check does not depend on the event
    // being a status callback.
    EXPECT_TRUE(XAPI_IsDestroyEvent(&ctx));
    EXPECT_FALSE(XAPI_IsSupportedRole(XAPI_INACTIVE));
    EXPECT_TRUE(XAPI_IsSupportedRole(XAPI_PEER));
}

TEST(ApiInstance, SessionIdsGrowAcrossClosedSessions) {
    Api a;
    std::vector<xuint_t> ids;
    a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
        if (c->eCbType == XAPI_CB_REGISTERED) ids.push_back(s->nID);
        return 0;
    };
    Pair p1, p2;
    ASSERT_EQ(1, a.add(p1.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    ASSERT_EQ(1, a.add(p2.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    XAPI_Destroy(&a.api);
    // The hook lives in the fixture and not in the instance, so it keeps collecting ids after the
    // restart. The three registrations therefore give 1, 2, 1.
    XAPI_Init(&a.api, &Api::Cb, &a);
    Pair p3;
    ASSERT_EQ(1, a.add(p3.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    ASSERT_EQ(3u, ids.size());
    EXPECT_EQ(1u, ids[0]);
    EXPECT_EQ(2u, ids[1]);
    EXPECT_EQ(1u, ids[2]); /* a fresh instance counts from 1 again */
}

TEST(ApiInstance, RefusedRegistrationClosesBeforeAddReturns) {
    Api a;
    // Returning -1 from the registration callback vetoes the session.
    a.hook = [](xapi_ctx_t *c, xapi_session_t *) { return c->eCbType == XAPI_CB_REGISTERED ? -1 : 0; };
    Pair p;
    EXPECT_EQ(XSTDERR, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT));
    // Both events are already recorded when add returns, with no XAPI_Service call. A caller that
    // gets XSTDERR has therefore already seen the close and must not expect another.
    ASSERT_EQ(2u, a.seen.size());
    EXPECT_EQ(XAPI_CB_REGISTERED, a.seen[0].type);
    EXPECT_EQ(XAPI_CB_CLOSED, a.seen[1].type);
    EXPECT_EQ(a.seen[0].id, a.seen[1].id);
    EXPECT_EQ(0u, XAPI_GetEventCount(&a.api));
}

TEST(ApiInstance, ConnectedRefusalAndDisconnectInside) {
    /* A listening socket that nobody accepts from still completes the TCP connect. */
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, (sockaddr *)&sa, sizeof(sa)));
    ASSERT_EQ(0, listen(lfd, 4));
    // The port was left at 0, so the system picked a free one at bind; reading the address back is
    // the way to learn it.
    socklen_t sl = sizeof(sa);
    getsockname(lfd, (sockaddr *)&sa, &sl);

    for (bool disconnectInside : {false, true}) {
        SCOPED_TRACE(disconnectInside ? "disconnect inside" : "return -1");
        Api a;
        a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
            // Two ways to turn down a new connection: returning -1, or disconnecting inside the
            // callback and returning 0. Both must look the same to the caller of XAPI_AddEndpoint.
            if (c->eCbType != XAPI_CB_CONNECTED) return 0;
            if (!disconnectInside) return -1;
            EXPECT_EQ(1, XAPI_Disconnect(s));
            return 0;
        };
        xapi_endpoint_t ep;
        XAPI_InitEndpoint(&ep);
        ep.eRole = XAPI_CLIENT;
        ep.eType = XAPI_SOCK;
        ep.pAddr = "127.0.0.1";
        ep.nPort = ntohs(sa.sin_port);
        // Even when the hook returned 0, the add must fail, since the session is already closed
        // and success would suggest a usable one.
        EXPECT_EQ(XSTDERR, XAPI_AddEndpoint(&a.api, &ep));
        ASSERT_EQ(2u, a.seen.size());
        EXPECT_EQ(XAPI_CB_CONNECTED, a.seen[0].type);
        EXPECT_EQ(XAPI_CB_CLOSED, a.seen[1].type);
    }
    close(lfd);
}

TEST(ApiInstance, ConnectFailureIsASocketError) {
    Api a;
    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    ep.eRole = XAPI_CLIENT;
    ep.eType = XAPI_WS;
    ep.pAddr = "127.0.0.1";
    ep.nPort = 1; /* nothing listens there */
    EXPECT_EQ(XSTDERR, XAPI_AddEndpoint(&a.api, &ep));
    // The endpoint asked for a web socket, but the error carries the socket type because the TCP
    // connect failed first. It is the sole event: no close follows for a connection that was never
    // announced.
    ASSERT_EQ(1u, a.seen.size());
    EXPECT_EQ(XAPI_CB_ERROR, a.seen[0].type);
    EXPECT_EQ(XAPI_SOCK, a.seen[0].statType);
}

TEST(ApiContract, TickFollowUpsAndBreak) {
    Api a;
    Pair p;
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    int left = 3;
    a.hook = [&](xapi_ctx_t *c, xapi_session_t *) {
        // A result of 2 asks for a follow-up XAPI_CB_USER call and 1 ends the chain. With left at
        // 3, the tick and the first two user calls return 2, and the third user call finds left at
        // 0 and returns 1: one tick, three user events.
        if (c->eCbType == XAPI_CB_TICK || c->eCbType == XAPI_CB_USER) return left-- > 0 ? 2 : 1;
        return 0;
    };
    a.seen.clear();
    EXPECT_EQ(XEVENTS_SUCCESS, XAPI_Service(&a.api, 0));
    EXPECT_EQ(1u, a.count(XAPI_CB_TICK));
    EXPECT_EQ(3u, a.count(XAPI_CB_USER));

    a.hook = [](xapi_ctx_t *c, xapi_session_t *) { return c->eCbType == XAPI_CB_TICK ? -1 : 0; };
    // A negative tick result stops the loop, and the caller learns of it through XEVENTS_EBREAK.
    EXPECT_EQ(XEVENTS_EBREAK, XAPI_Service(&a.api, 0));
}

TEST(ApiContract, CustomDefaultInterestSeesWrites) {
    Api a;
    Pair p;
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT));
    a.seen.clear();
    // A fresh socket pair has free send space, so the descriptor is writable at once.
    EXPECT_EQ(XEVENTS_SUCCESS, XAPI_Service(&a.api, 50));
    EXPECT_EQ(1u, a.count(XAPI_CB_WRITE));

    /* Bits already wanted: nothing changes. */
    xapi_session_t *pSession = (xapi_session_t *)XEvents_GetData(&a.api.events, p.fd[0])->pContext;
    // 784 is 768 plus the write bit, 16. Enabling write again leaves the mask alone and still
    // returns 1; disabling it leaves 768.
    EXPECT_EQ(784, pSession->nEvents);
    EXPECT_EQ(1, XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE));
    EXPECT_EQ(1, XAPI_DisableEvent(pSession, XAPI_EVENT_WRITE));
    EXPECT_EQ(768, pSession->nEvents);
    a.seen.clear();
    // The socket is still writable, so silence here shows that the interest was really removed
    // from the event loop and not just from the session's mask.
    EXPECT_EQ(XEVENTS_SUCCESS, XAPI_Service(&a.api, 20));
    EXPECT_EQ(0u, a.count(XAPI_CB_WRITE));
}

TEST(ApiContract, HangupDeliversUnreadBytesThenCloses) {
    Api a;
    Pair p;
    std::string got;
    a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
        if (c->eCbType == XAPI_CB_READ) {
            xbyte_buffer_t *pRx = XAPI_GetBytes(s);
            // Bytes are appended because the data may arrive over more than one read callback.
            got.append((const char *)pRx->pData, pRx->nUsed);
        }
        return 0;
    };
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_PEER, XAPI_SOCK, XAPI_EVENT_READ));
    ASSERT_EQ(5, write(p.fd[1], "tail!", 5));
    // Closing before the first service round makes the unread bytes and the hang-up pending
    // together, so handling the hang-up first would lose the data.
    p.closeFar();

    // The loop ends once the session is gone; the cap of five rounds keeps a session that stays
    // open from hanging the test.
    for (int i = 0; i < 5 && XAPI_GetEventCount(&a.api); i++) XAPI_Service(&a.api, 100);
    EXPECT_EQ("tail!", got);
    EXPECT_EQ(0u, XAPI_GetEventCount(&a.api));
    EXPECT_EQ(1u, a.count(XAPI_CB_CLOSED));
    /* The end of the stream or the hang-up is reported before the close. */
    EXPECT_TRUE(a.has(XAPI_CB_STATUS, XAPI_SOCK, XSOCK_EOF) || a.has(XAPI_CB_STATUS, XAPI_SELF, XAPI_HUNGED));
    // Zero can stand for not found, because index 0 holds an event from add, recorded before any
    // status or close.
    size_t closedAt = 0, statusAt = 0;
    for (size_t i = 0; i < a.seen.size(); i++) {
        if (a.seen[i].type == XAPI_CB_CLOSED) closedAt = i;
        if (a.seen[i].type == XAPI_CB_STATUS && !statusAt) statusAt = i;
    }
    EXPECT_LT(statusAt, closedAt);
}

TEST(ApiContract, RawInputIsClearedUnlessKept) {
    for (xbool_t keep : {0, 1}) {
        SCOPED_TRACE(keep ? "kept" : "cleared");
        Api a;
        Pair p;
        std::vector<std::string> reads;
        a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
            // The flag is set during registration, before any input can arrive.
            if (c->eCbType == XAPI_CB_REGISTERED) s->bKeepRxBuffer = keep;
            if (c->eCbType == XAPI_CB_READ) {
                xbyte_buffer_t *pRx = XAPI_GetBytes(s);
                EXPECT_EQ(&s->rxBuffer, pRx);
                // The bytes are copied out, since the session's buffer is cleared or extended
                // after the handler returns.
                reads.emplace_back((const char *)pRx->pData, pRx->nUsed);
            }
            return 0;
        };
        ASSERT_EQ(1, a.add(p.fd[0], XAPI_PEER, XAPI_SOCK, XAPI_EVENT_READ));
        for (const char *chunk : {"ab", "cd"}) {
            ASSERT_EQ(2, write(p.fd[1], chunk, 2));
            // Servicing after each write keeps the chunks in separate reads. The second read then
            // shows "cd" when the buffer was cleared and "abcd" when it was kept.
            XAPI_Service(&a.api, 200);
        }
        ASSERT_EQ(2u, reads.size());
        EXPECT_EQ("ab", reads[0]);
        EXPECT_EQ(keep ? "abcd" : "cd", reads[1]);
    }
}

TEST(ApiContract, SelfDisconnectInsideReadIsDeferred) {
    Api a;
    Pair p;
    int reads = 0;
    a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
        if (c->eCbType == XAPI_CB_READ) {
            reads++;
            // Success here means that the close is scheduled. It takes place after the handler
            // returns, even though the handler answers 0, and within the same XAPI_Service call.
            EXPECT_EQ(1, XAPI_Disconnect(s));
            /* The session is still whole until the handler returns. */
            EXPECT_EQ(&s->rxBuffer, XAPI_GetBytes(s));
            EXPECT_EQ(nullptr, XAPI_GetHttp(s)) << "another kind answers null";
            return 0;
        }
        return 0;
    };
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_PEER, XAPI_SOCK, XAPI_EVENT_READ));
    ASSERT_EQ(3, write(p.fd[1], "bye", 3));
    XAPI_Service(&a.api, 200);
    EXPECT_EQ(1, reads);
    EXPECT_EQ(1u, a.count(XAPI_CB_CLOSED));
    EXPECT_EQ(0u, XAPI_GetEventCount(&a.api));
}

TEST(ApiContract, DisconnectFromTickClosesNow) {
    Api a;
    Pair p;
    xapi_session_t *pSession = nullptr;
    a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
        if (c->eCbType == XAPI_CB_REGISTERED) pSession = s;
        if (c->eCbType == XAPI_CB_TICK && pSession != nullptr) {
            EXPECT_EQ(1, XAPI_Disconnect(pSession));
            // The session is closed by the time XAPI_Disconnect returns here, unlike inside its
            // own read handler, so the pointer must be dropped before another tick could use it.
            pSession = nullptr;
        }
        return 0;
    };
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    size_t before = a.count(XAPI_CB_CLOSED);
    EXPECT_EQ(XEVENTS_SUCCESS, XAPI_Service(&a.api, 0));
    EXPECT_EQ(before + 1, a.count(XAPI_CB_CLOSED));
    EXPECT_EQ(0u, XAPI_GetEventCount(&a.api));
}

TEST(ApiContract, DestroyClosesSessionsThenReportsDestroy) {
    Api a;
    Pair p1, p2;
    ASSERT_EQ(1, a.add(p1.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    ASSERT_EQ(1, a.add(p2.fd[0], XAPI_PEER, XAPI_SOCK, XAPI_EVENT_READ));
    a.seen.clear();
    XAPI_Destroy(&a.api);
    ASSERT_EQ(3u, a.seen.size());
    EXPECT_EQ(XAPI_CB_CLOSED, a.seen[0].type);
    EXPECT_EQ(XAPI_CB_CLOSED, a.seen[1].type);
    EXPECT_EQ(XAPI_CB_STATUS, a.seen[2].type);
    EXPECT_EQ(XAPI_DESTROY, a.seen[2].status);
    // The final event concerns the instance as a whole and comes without a session, hence id 0.
    EXPECT_EQ(0u, a.seen[2].id);
    // Gives the fixture's destructor an initialised instance to destroy.
    XAPI_Init(&a.api, &Api::Cb, &a);
}

TEST(ApiContract, PutTxBuffQueuesAndCompletes) {
    Api a;
    Pair p;
    a.hook = [&](xapi_ctx_t *c, xapi_session_t *s) {
        if (c->eCbType == XAPI_CB_REGISTERED) {
            xbyte_buffer_t b;
            XByteBuffer_Init(&b, 0, 0);
            // An empty buffer queues nothing and is reported as 0, not as an error.
            EXPECT_EQ(0, XAPI_PutTxBuff(s, &b));
            XByteBuffer_Add(&b, (const uint8_t *)"hello", 5);
            EXPECT_EQ(1, XAPI_PutTxBuff(s, &b));
            // The buffer is cleared before anything is sent, yet "hello" still arrives, so the
            // session cannot be relying on the caller's storage.
            XByteBuffer_Clear(&b);
        }
        return 0;
    };
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_PEER, XAPI_SOCK));
    XAPI_Service(&a.api, 100);
    // Zero filling leaves a terminator after the five bytes read, which the string comparison
    // needs.
    char buf[16] = {0};
    ASSERT_EQ(5, read(p.fd[1], buf, sizeof(buf)));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(1u, a.count(XAPI_CB_COMPLETE));
    xapi_session_t *pSession = (xapi_session_t *)XEvents_GetData(&a.api.events, p.fd[0])->pContext;
    EXPECT_EQ(768, pSession->nEvents); /* write interest dropped once everything went out */
}

// A header value is a comma-separated list. Each item is trimmed of spaces and tabs and must equal
// the token in full, ignoring case, so "h2c ,\twebsocket\t" matches while "websockets" and "web
// socket" do not.
TEST(ApiContract, HeaderTokenMatching) {
    struct Case {
        const char *value;
        bool match;
    };
    for (const Case &c :
         {Case{"websocket", true}, Case{"WebSocket, h2c", true}, Case{"h2c ,\twebsocket\t", true},
          Case{"websockets", false}, Case{"web socket", false}, Case{"", false}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.match, XAPI_HeaderHasTokenCI(c.value, "websocket") != 0);
    }
    // The accept value is the Base64 form of a 20-byte SHA-1 digest, which takes 28 characters, so
    // 64 leaves ample room for the terminator.
    char sAccept[64];
    /* The example key of RFC 6455. */
    ASSERT_EQ(28u, XAPI_WSAcceptValue("dGhlIHNhbXBsZSBub25jZQ==", sAccept, sizeof(sAccept)));
    EXPECT_STREQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", sAccept);
}

TEST(ApiContract, EventsWithoutARecordDoNotCrash) {
    Api a;
    Pair p;
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    xevents_t *pEv = &a.api.events;
    // Calls the event callback directly, first with no record and then with a record that has no
    // session. Events that need a session answer -1, while clear and timeout answer 0.
    EXPECT_EQ(-1, XAPI_EventCallback(pEv, NULL, 5, XEVENT_CB_HUNGED));
    EXPECT_EQ(-1, XAPI_EventCallback(pEv, NULL, 5, XEVENT_CB_CLOSED));
    EXPECT_EQ(-1, XAPI_EventCallback(pEv, NULL, 5, XEVENT_CB_READ));
    EXPECT_EQ(0, XAPI_EventCallback(pEv, NULL, 5, XEVENT_CB_CLEAR));
    EXPECT_EQ(0, XAPI_EventCallback(pEv, NULL, 5, XEVENT_CB_TIMEOUT));
    // Value initialisation leaves pContext null, so this record has a descriptor but no session
    // behind it.
    xevent_data_t empty{};
    empty.nFD = 5;
    EXPECT_EQ(-1, XAPI_EventCallback(pEv, &empty, 5, XEVENT_CB_HUNGED));
    EXPECT_EQ(-1, XAPI_EventCallback(pEv, &empty, 5, XEVENT_CB_WRITE));
    EXPECT_EQ(0u, a.count(XAPI_CB_CLOSED));
}

// The timeout callback's result decides what survives: 1 keeps the timer, 0 and 3 delete it but
// keep the session, and -1 closes the session as well. The 3 shows that not every positive result
// keeps the timer.
TEST(ApiContract, TimeoutResultsKeepDeleteOrDisconnect) {
    struct Case {
        int result;
        bool timerStays;
        bool sessionStays;
    };
    for (const Case &c :
         {Case{1, true, true}, Case{0, false, true}, Case{3, false, true}, Case{-1, false, false}}) {
        SCOPED_TRACE(c.result);
        Api a;
        Pair p;
        xapi_session_t *pSession = nullptr;
        a.hook = [&](xapi_ctx_t *ctx, xapi_session_t *s) {
            if (ctx->eCbType == XAPI_CB_REGISTERED) pSession = s;
            if (ctx->eCbType == XAPI_CB_TIMEOUT) return c.result;
            // Clearing the pointer on close lets the later checks use it as the sign that the
            // session is alive, and keeps them from reading a closed one.
            if (ctx->eCbType == XAPI_CB_CLOSED) pSession = nullptr;
            return 0;
        };
        ASSERT_EQ(1, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
        ASSERT_EQ(1, XAPI_AddTimer(pSession, 5));
        // The loop stops at the first timeout, so a timer that is kept does not get to fire a
        // second time and upset the count.
        for (int i = 0; i < 20 && !a.count(XAPI_CB_TIMEOUT); i++) XAPI_Service(&a.api, 10);
        ASSERT_EQ(1u, a.count(XAPI_CB_TIMEOUT));
        EXPECT_EQ(c.sessionStays, pSession != nullptr);
        if (pSession != nullptr) {
            EXPECT_EQ(c.timerStays, pSession->pTimer != nullptr);
        }
        // Losing the timer is announced by a status event in all three cases, including the one
        // where the session goes with it.
        EXPECT_EQ(!c.timerStays, a.has(XAPI_CB_STATUS, XAPI_SELF, XAPI_TIMER_DESTROY));
    }
}

TEST(ApiContract, DestroyOrderWithATimer) {
    Api a;
    Pair p;
    xapi_session_t *pSession = nullptr;
    a.hook = [&](xapi_ctx_t *ctx, xapi_session_t *s) {
        if (ctx->eCbType == XAPI_CB_REGISTERED) pSession = s;
        return 0;
    };
    ASSERT_EQ(1, a.add(p.fd[0], XAPI_CUSTOM, XAPI_EVENT, XAPI_EVENT_READ));
    // The interval is long enough that the timer is still pending at the destroy.
    ASSERT_EQ(1, XAPI_AddTimer(pSession, 60000));
    a.seen.clear();
    XAPI_Destroy(&a.api);
    ASSERT_EQ(3u, a.seen.size());
    // The timer's end is reported while its session still exists, then the session closes, and the
    // instance's own destroy status comes last.
    EXPECT_EQ(XAPI_CB_STATUS, a.seen[0].type);
    EXPECT_EQ(XAPI_TIMER_DESTROY, a.seen[0].status);
    EXPECT_EQ(XAPI_CB_CLOSED, a.seen[1].type);
    EXPECT_EQ(XAPI_DESTROY, a.seen[2].status);
    XAPI_Init(&a.api, &Api::Cb, &a);
}
