/* The link's parts that need no peer: SDP escaping, the ICE list, the queue and its hand-over
 * across threads, the channel callbacks' checks, and what is refused before a connection exists. */
#include "glib_asan.h"
#include "webrtc_fixture.h"

#include "net/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

using corv_test::LinkSide;
using corv_test::Pump;
using corv_test::SafeLogCapture;

namespace {

/* A link's teardown goes on after its destroy returns; the programs wait for it before they end,
 * and so does this one: a teardown still running at exit meets the process's own destruction. */
class CleanupAtEnd : public ::testing::Environment {
public:
    // GoogleTest runs this after the last test of the program has finished, so no test can still
    // be using a link.
    void TearDown() override { Corvalinth_WebRTC_Cleanup(); }
};
// The variable is there only so that its initialiser registers the environment before main starts
// the tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const ::testing::Environment *const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new CleanupAtEnd);

// Copies the returned buffer into a string and frees it, so a test has no buffer to release. A
// null result becomes the text "(null)", because building a std::string from a null pointer is
// undefined, and the comparison then fails with a readable value.
std::string Escape(const std::string &s) {
    char *p = Corvalinth_JSON_Escape(s.c_str());
    std::string out = p ? p : "(null)";
    free(p);
    return out;
}
// The counterpart of Escape, with the same ownership and the same "(null)" for a null result.
std::string Unescape(const std::string &s) {
    char *p = Corvalinth_JSON_Unescape(s.c_str());
    std::string out = p ? p : "(null)";
    free(p);
    return out;
}

} // namespace

TEST(WebRTCText, EscapeAndUnescape) {
    struct Case {
        std::string plain, escaped;
    };
    // Each pair is checked in both directions, so a row belongs here only if escaping and
    // unescaping are exact inverses for it.
    const Case cases[] = {
        {"v=0\r\no=- 1\r\n", "v=0\\r\\no=- 1\\r\\n"},
        {"a\tb", "a\\tb"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"plain", "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(c.escaped, Escape(c.plain));
        EXPECT_EQ(c.plain, Unescape(c.escaped));
    }
    // The backslash stands right before a real tab, so the escaped text holds a doubled backslash
    // followed by the tab's own escape. Unescaping has to go from left to right and consume whole
    // pairs, or it would split them wrongly.
    const std::string mixed = "\"\\\t\r\n\\\\\"x";
    EXPECT_EQ(mixed, Unescape(Escape(mixed)));

    struct Kept {
        std::string in, out;
    };
    // These are checked in the unescape direction only. An escape that is not understood keeps its
    // backslash instead of losing it.
    const Kept kept[] = {
        {"\\u0041", "\\u0041"}, /* a Unicode escape stays as its six characters */
        {"a\\/b", "a/b"},
        {"end\\", "end\\"}, /* a final backslash stays */
        {"\\x", "\\x"},
    };
    for (const Kept &k : kept) {
        SCOPED_TRACE(k.in);
        EXPECT_EQ(k.out, Unescape(k.in));
    }

    // The capture starts only here, so the two lines counted below come from the two calls with
    // empty text.
    SafeLogCapture log;
    // Empty text counts as a bad argument: the result is null, not an empty string, and an
    // assertion line is logged.
    EXPECT_EQ(nullptr, Corvalinth_JSON_Escape(""));
    EXPECT_EQ(nullptr, Corvalinth_JSON_Unescape(""));
    EXPECT_EQ(2u, log.Count("Assert failed"));
}

TEST(WebRTCLink, IceServerList) {
    SafeLogCapture log;
    corvalinth_webrtc_t link;
    Corvalinth_WebRTC_Init(&link);
    EXPECT_EQ(-1, link.nPeerConnectionID);
    EXPECT_EQ(-1, link.nDataChannelID);
    EXPECT_EQ(RTC_LOG_ERROR, link.logLevel);
    // Init already makes the notification pipe, so an event loop can watch its descriptor before
    // any connection exists.
    EXPECT_GE(Corvalinth_WebRTC_GetPipeFd(&link), 0);

    // Ten entries, two more than are looked at. The empty one and the TCP relay stand among the
    // first eight, to show whether the bound counts entries examined or entries kept.
    corvalinth_ice_server_t list[10] = {"stun:a.example:3478",
                                        "",
                                        "turn:u:p@b.example:3478?transport=tcp",
                                        "turn:u:p@c.example:3478?transport=udp",
                                        "stun:d.example",
                                        "stun:e.example",
                                        "stun:f.example",
                                        "stun:g.example",
                                        "stun:h.example",
                                        "stun:i.example"};
    Corvalinth_WebRTC_SetIceServers(&link, list, 10);
    /* Eight examined: the empty one and the TCP one skipped. */
    ASSERT_EQ(6, link.nIceSrvCount);
    EXPECT_STREQ("stun:a.example:3478", link.sIceServers[0]);
    EXPECT_STREQ("turn:u:p@c.example:3478?transport=udp", link.sIceServers[1]);
    // The last one kept is the eighth entry. The two after it stay out although only six places
    // are taken: 8 examined - 2 skipped = 6.
    EXPECT_STREQ("stun:g.example", link.sIceServers[5]);
    EXPECT_TRUE(log.Has("Configured WebRTC ICE servers: pc(-1), dc(-1), ice(6)"));

    Corvalinth_WebRTC_SetIceServers(&link, list, 0); /* nothing changes */
    EXPECT_EQ(6, link.nIceSrvCount);

    // Unlike a count of zero, a list with nothing usable in it does replace the old one, so the
    // count goes from 6 to 0.
    corvalinth_ice_server_t tcpOnly[2] = {"turn:u:p@b.example?transport=tcp",
                                          "turns:u:p@b.example?transport=tcp"};
    Corvalinth_WebRTC_SetIceServers(&link, tcpOnly, 2);
    EXPECT_EQ(0, link.nIceSrvCount); /* the built-in pair will be used */
    Corvalinth_WebRTC_Clear(&link);
    Corvalinth_WebRTC_Clear(&link); /* harmless a second time */
    // After Clear the descriptor reads as -1, so a caller cannot go on polling a number that may
    // by then belong to something else.
    EXPECT_EQ(-1, Corvalinth_WebRTC_GetPipeFd(&link));
}

// Four writers put 2000 messages into one link while this thread drains it. Order is checked per
// writer only, since nothing fixes how the writers interleave.
TEST(WebRTCQueue, EventsFromManyThreadsArriveInOrderAndStaleOnesAreDropped) {
    SafeLogCapture log;
    LinkSide side;
    // The id is set by hand and no real channel exists; the callback only compares the id it is
    // given with this one.
    side.link.nDataChannelID = 5; /* the current channel */
    const int nThreads = 4, nEach = 500;

    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        // The writer's number is captured by value because the loop changes it while the threads
        // run. The link is shared by reference, which is what puts the queue under contention.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < nEach; i++) {
                std::string msg = std::to_string(t) + ":" + std::to_string(i);
                /* Through the layer's message callback, as the layer would call it. */
                Corvalinth_WebRTC_OnDataChannelMessage(5, msg.data(), (int)msg.size(), &side.link);
                // Sent at i = 0, 100, 200, 300 and 400, so five times per writer and 20 times in
                // all. This is the 2000 / 100 expected of the log below.
                if (i % 100 == 0) Corvalinth_WebRTC_OnDataChannelMessage(9, "old", 3, &side.link);
            }
        });
    }
    // Draining begins while the writers may still be adding, so the hand-over is tried from both
    // ends at once.
    ASSERT_TRUE(Pump({&side}, [&]() { return side.received.size() >= (size_t)(nThreads * nEach); }));
    for (std::thread &t : threads) t.join();
    // The condition never holds, so Pump uses up its whole limit. A duplicate or a wrongly
    // accepted stale message would arrive in that time and spoil the exact count below.
    Pump(
        {&side}, [&]() { return false; }, 100);

    ASSERT_EQ((size_t)(nThreads * nEach), side.received.size());
    // Holds the number expected next from each writer. For "2:17", next[2] has to be 17 and then
    // becomes 18, so a loss, a repeat or a swap shows at once.
    std::vector<int> next(nThreads, 0);
    for (const std::string &m : side.received) {
        int t = std::stoi(m.substr(0, m.find(':'))), i = std::stoi(m.substr(m.find(':') + 1));
        ASSERT_EQ(next[t], i) << "thread " << t << " out of order";
        next[t]++;
    }
    EXPECT_EQ((size_t)(nThreads * nEach / 100),
              log.Count("Ignoring stale WebRTC data channel message: pc(-1), dc(9), current(5), bytes(3)"));

    /* Stale when processed: queued as the current channel's, then the channel is replaced. */
    Corvalinth_WebRTC_Enqueue(&side.link, CORVALINTH_WEBRTC_DATA, 5, (const uint8_t *)"late", 4);
    // The event was accepted while 5 was current and still carries that id. Changing the id before
    // the queue is processed shows that the check is made a second time at delivery, not only in
    // the callback.
    side.link.nDataChannelID = 6;
    // Removes the 2000 earlier messages, so that an empty list means the late one was not
    // delivered.
    side.received.clear();
    Pump(
        {&side}, [&]() { return false; }, 100);
    EXPECT_TRUE(side.received.empty());
    EXPECT_TRUE(log.Has("Dropping stale WebRTC queue event: pc(-1), dc(5), current(6), type(2)"));

    /* The pipe was drained: nothing is left to wake the loop. */
    pollfd pfd = {Corvalinth_WebRTC_GetPipeFd(&side.link), POLLIN, 0};
    // With a timeout of zero, poll reports only what is readable now. A byte left in the pipe
    // would wake an event loop again and again for an empty queue.
    EXPECT_EQ(0, poll(&pfd, 1, 0));
    EXPECT_EQ(nullptr, side.link.pQueueHead);
    EXPECT_EQ(nullptr, side.link.pQueueTail);
}

// The callbacks may run on the layer's own threads, so they only queue what happened. The flag and
// the channel id change when Pump processes the queue on this thread.
TEST(WebRTCQueue, OpenCloseAndSignalsChangeTheLinkOnlyOnTheEventThread) {
    SafeLogCapture log;
    LinkSide side;
    side.link.nPeerConnectionID = 3; /* no such connection in the layer: only the ids matter here */
    side.link.nDataChannelID = 4;

    Corvalinth_WebRTC_OnDataChannelOpen(4, &side.link);
    // An open for a channel other than the current one is logged and must not mark the link as
    // connected.
    Corvalinth_WebRTC_OnDataChannelOpen(8, &side.link);
    EXPECT_FALSE(side.link.bConnected); /* not before the event thread has run */
    Pump(
        {&side}, [&]() { return side.link.bConnected != 0; }, 2000);
    EXPECT_TRUE(Corvalinth_WebRTC_IsConnected(&side.link));
    EXPECT_TRUE(log.Has("WebRTC data channel opened: pc(3), dc(4), pipefd("));
    EXPECT_TRUE(log.Has("WebRTC P2P data channel is active: pc(3), dc(4)"));
    EXPECT_TRUE(log.Has("Ignoring stale WebRTC data channel open: pc(3), dc(8), current(4)"));

    // A missing error text is logged as "unknown", and a missing link as pc(-1). An error is
    // reported even when there is no link to look up.
    Corvalinth_WebRTC_OnDataChannelError(4, NULL, &side.link);
    Corvalinth_WebRTC_OnDataChannelError(4, "boom", NULL);
    EXPECT_TRUE(log.Has("WebRTC data channel error: pc(3), dc(4), error(unknown)"));
    EXPECT_TRUE(log.Has("WebRTC data channel error: pc(-1), dc(4), error(boom)"));

    /* Signalling text is delivered whatever the channel, also with none at all. */
    Corvalinth_WebRTC_OnDataChannelClosed(4, &side.link);
    Pump(
        {&side}, [&]() { return !side.link.bConnected; }, 2000);
    // The close clears the channel id, yet the log line below still names dc(4), so the message
    // has to be made from the id the channel had before the reset.
    EXPECT_EQ(-1, side.link.nDataChannelID);
    EXPECT_FALSE(Corvalinth_WebRTC_IsConnected(&side.link));
    EXPECT_TRUE(log.Has("WebRTC P2P data channel is inactive: pc(3), dc(4)"));
    const char *pSignal = "{\"type\":\"webrtc\",\"action\":\"ice\",\"candidate\":\"c\",\"sdpMid\":\"0\"}";
    Corvalinth_WebRTC_Enqueue(&side.link, CORVALINTH_WEBRTC_SIGNAL, -1, (const uint8_t *)pSignal,
                              strlen(pSignal));
    Pump(
        {&side}, [&]() { return !side.signals.empty(); }, 2000);
    ASSERT_EQ(1u, side.signals.size());
    EXPECT_EQ("ice", side.signals[0].action);
    EXPECT_EQ(pSignal, side.signals[0].text);
    // Connection 3 was made up for this test. The id goes back to -1 so that nothing run while the
    // link is torn down takes it for a real connection.
    side.link.nPeerConnectionID = -1;
}

// Six bad calls, each of which must log one assertion and queue nothing.
TEST(WebRTCQueue, TextMessagesAndMissingLinksAreRefused) {
    SafeLogCapture log;
    LinkSide side;
    side.link.nDataChannelID = 2;
    // The layer reports a text message with a negative size that counts the terminating zero: four
    // letters and the zero give -5. Tunnel data is binary, so ordinary text is refused.
    Corvalinth_WebRTC_OnDataChannelMessage(2, "text", -5, &side.link); /* a text message */
    Corvalinth_WebRTC_OnDataChannelMessage(2, "x", 0, &side.link);
    Corvalinth_WebRTC_OnDataChannelMessage(2, NULL, 4, &side.link);
    Corvalinth_WebRTC_OnDataChannelMessage(2, "x", 1, NULL);
    Corvalinth_WebRTC_OnDataChannelOpen(2, NULL);
    Corvalinth_WebRTC_OnDataChannelClosed(2, NULL);
    EXPECT_EQ(6u, log.Count("Assert failed"));
    // Four of the calls had a link or a channel id that was right, so the empty queue shows that
    // the refusal comes before anything is queued.
    EXPECT_EQ(nullptr, side.link.pQueueHead);
    EXPECT_EQ(-1, Corvalinth_WebRTC_GetPipeFd(NULL));
}

TEST(WebRTCQueue, APeersTextsAndOversizedMessagesGoNoFurtherThanTheCallback) {
    SafeLogCapture log;
    LinkSide side;
    side.link.nDataChannelID = 2;
    // One byte over the bound, the smallest size that has to be refused.
    const std::string big(CORVALINTH_WEBRTC_MAX_MESSAGE + 1, 'x');
    // The sign of size tells text from binary. For text it includes the terminating zero, so the
    // 17 characters of "corvalinth-closeX" are given as -18, while the binary row leaves the zero
    // out of its positive size.
    struct Case {
        const char *name;
        int channel;
        const char *message;
        int size;
        bool asksClose;
    } cases[] = {
        {"close text on the current channel", 2, CORVALINTH_WEBRTC_CLOSE_TEXT,
         -(int)sizeof(CORVALINTH_WEBRTC_CLOSE_TEXT), true},
        {"close text on a stale channel", 7, CORVALINTH_WEBRTC_CLOSE_TEXT,
         -(int)sizeof(CORVALINTH_WEBRTC_CLOSE_TEXT), false},
        {"close text with more after it", 2, "corvalinth-closeX", -18, false},
        {"binary close text", 2, CORVALINTH_WEBRTC_CLOSE_TEXT, (int)sizeof(CORVALINTH_WEBRTC_CLOSE_TEXT) - 1,
         false},
        {"larger than the bound", 2, big.data(), (int)big.size(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Corvalinth_WebRTC_OnDataChannelMessage(c.channel, c.message, c.size, &side.link);
        // The queue is taken off the link instead of being processed, so the event's type can be
        // examined before anything acts on it. It also leaves an empty queue for the next case.
        corvalinth_webrtc_event_t *pList = Corvalinth_WebRTC_DetachQueue(&side.link);
        if (c.asksClose) {
            ASSERT_NE(nullptr, pList);
            EXPECT_EQ(CORVALINTH_WEBRTC_CLOSE_ASKED, pList->eType);
            // Exactly one event: the request to close must not be followed by the same text as
            // data.
            EXPECT_EQ(nullptr, pList->pNext);
        } else if (c.size > 0 && c.channel == 2 && c.size <= CORVALINTH_WEBRTC_MAX_MESSAGE) {
            ASSERT_NE(nullptr, pList);
            EXPECT_EQ(CORVALINTH_WEBRTC_DATA, pList->eType); /* the binary text is just bytes */
        } else {
            EXPECT_EQ(nullptr, pList);
        }
        // The detached list belongs to the caller, which frees each event and its data. The next
        // pointer is read first because it lies in the memory being freed.
        while (pList != NULL) {
            corvalinth_webrtc_event_t *pNext = pList->pNext;
            free(pList->pData);
            free(pList);
            pList = pNext;
        }
    }
    EXPECT_TRUE(log.Has("Dropping oversized WebRTC data channel message"));
}

TEST(WebRTCQueue, ProcessingStopsBetweenEventsOnceTheProgramIsToEnd) {
    // The two callbacks below are lambdas without captures, which can serve as plain C callbacks,
    // so they share their count through a static variable.
    static int nDelivered;
    // A static keeps its value when the test is repeated in one process, so it is reset on each
    // run.
    nDelivered = 0;
    LinkSide side;
    side.link.nDataChannelID = 3;
    side.link.dataCb = [](const uint8_t *, size_t, void *) { nDelivered++; };
    // Asks for a stop as soon as one message has been delivered, which is in the middle of the
    // queue of three.
    side.link.stopCb = []() { return nDelivered >= 1 ? 1 : 0; };
    for (int i = 0; i < 3; i++)
        Corvalinth_WebRTC_Enqueue(&side.link, CORVALINTH_WEBRTC_DATA, 3, (const uint8_t *)"m", 1);
    Corvalinth_WebRTC_ProcessQueue(&side.link);
    EXPECT_EQ(1, nDelivered);
    // The two undelivered events are not left on the link either, although processing stopped
    // early.
    EXPECT_EQ(nullptr, side.link.pQueueHead);
}

TEST(WebRTCLink, NothingIsSentOrAnsweredWithoutAConnection) {
    SafeLogCapture log;
    LinkSide side;
    const uint8_t b = 1;
    EXPECT_EQ(-1, Corvalinth_WebRTC_Send(&side.link, &b, 1));
    // The flag alone is not enough: the peer connection id is still -1, and Send has to look at
    // that too.
    side.link.bConnected = XTRUE; /* even a stray flag does not send without a peer connection */
    EXPECT_EQ(-1, Corvalinth_WebRTC_Send(&side.link, &b, 1));
    side.link.bConnected = XFALSE;
    EXPECT_EQ(-1, Corvalinth_WebRTC_Send(&side.link, NULL, 1));
    EXPECT_EQ(-1, Corvalinth_WebRTC_Send(&side.link, &b, 0));
    // Only the null buffer and the zero length are assertions. The two refusals for lack of a
    // connection are ordinary results and log none.
    EXPECT_EQ(2u, log.Count("Assert failed"));
    EXPECT_EQ(-1, Corvalinth_WebRTC_GetBufferedAmount(&side.link));
    EXPECT_EQ(-1, Corvalinth_WebRTC_HandleAnswer(&side.link, "v=0"));
    EXPECT_TRUE(log.Has("Dropping WebRTC answer, peer connection not exists: dc(-1)"));
}

// Candidates can arrive before the description that creates the connection, so the link holds them
// in a bounded list.
TEST(WebRTCLink, CandidatesBeforeAnyConnectionAreKeptInOrderUpToTheBound) {
    SafeLogCapture log;
    LinkSide side;
    for (int i = 0; i < CORVALINTH_PENDING_ICE_MAX; i++) {
        std::string cand =
            "candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 " + std::to_string(5000 + i) + " typ host";
        // A result of 1 means the candidate was buffered. The first is given without a mid and the
        // others with "m1", to see what is stored for a missing one.
        ASSERT_EQ(1, Corvalinth_WebRTC_HandleIceCandidate(&side.link, cand.c_str(), i == 0 ? NULL : "m1"));
    }
    // The list is full at 64, so the next candidate is turned away and the older ones stay, rather
    // than the oldest being pushed out.
    EXPECT_EQ(-1, Corvalinth_WebRTC_HandleIceCandidate(&side.link, "candidate:x", "0"));
    EXPECT_TRUE(log.Has("Dropping remote ICE candidate, too many pending: dc(-1), pending(64)"));
    // The log still counts one assertion and the list is not touched, although the result looks
    // like success. A caller cannot tell an empty candidate from a buffered one by the result.
    EXPECT_EQ(1, Corvalinth_WebRTC_HandleIceCandidate(&side.link, "", "0")); /* assertion, still 1 */
    EXPECT_EQ(1u, log.Count("Assert failed"));

    int i = 0;
    for (corvalinth_pending_ice_t *p = side.link.pPendingIce; p != NULL; p = p->pNext, i++) {
        // The fixed part "candidate:" has 10 characters, so 11 are compared while the number has
        // one digit and 12 once it has two. That is enough for numbers up to 63.
        EXPECT_EQ(0, strncmp(p->sCandidate, ("candidate:" + std::to_string(i) + " ").c_str(), 11 + (i > 9)));
        // A missing mid is stored as "0", which names the first media section.
        EXPECT_STREQ(i == 0 ? "0" : "m1", p->sMid);
    }
    EXPECT_EQ(CORVALINTH_PENDING_ICE_MAX, i);
    EXPECT_EQ((size_t)CORVALINTH_PENDING_ICE_MAX,
              log.Count("Buffered remote ICE candidate (peer connection pending): dc(-1)"));

    /* A tear-down in between frees them. */
    Corvalinth_WebRTC_Destroy(&side.link);
    // Both the list and its count have to be reset, or a later connection would start with part of
    // the bound already used.
    EXPECT_EQ(nullptr, side.link.pPendingIce);
    EXPECT_EQ(0u, side.link.nPendingIce);
}

TEST(WebRTCLink, LibraryLogLevels) {
    SafeLogCapture log;
    XLog_SeparatorSet("|");
    struct Case {
        rtcLogLevel level;
        xlog_flag_t flag;
        const char *expect; /* null: nothing logged */
    };
    // The fatal and verbose rows expect a bracketed position before the message, so the number in
    // it has to agree with what the log call prints.
    const Case cases[] = {
        {RTC_LOG_FATAL, XLOG_FATAL, "[src/common/webrtc:303] m"},
        {RTC_LOG_ERROR, XLOG_ERROR, "m"},
        {RTC_LOG_WARNING, XLOG_WARN, "m"},
        {RTC_LOG_INFO, XLOG_INFO, "m"},
        {RTC_LOG_DEBUG, XLOG_DEBUG, "m"},
        {RTC_LOG_VERBOSE, XLOG_TRACE, "[src/common/webrtc:313] m"},
        {RTC_LOG_NONE, XLOG_NONE, NULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.level);
        // The capture keeps the lines of earlier cases, so each case compares with the count
        // before its own call.
        size_t before = log.Lines().size();
        Corvalinth_WebRTC_LogCallback(c.level, "m");
        std::vector<std::string> lines = log.Lines();
        if (c.expect == NULL) {
            EXPECT_EQ(before, lines.size());
        } else {
            ASSERT_EQ(before + 1, lines.size());
            const std::string &line = lines.back();
            // Checked before the subtraction below, which would wrap around for a shorter line and
            // make substr throw.
            ASSERT_GE(line.size(), strlen(c.expect));
            // Only the end of the line is compared, so whatever the logger puts in front of the
            // message does not matter.
            EXPECT_EQ(std::string(c.expect), line.substr(line.size() - strlen(c.expect)));
            EXPECT_EQ(c.flag, log.LastFlag());
        }
    }
}

/* A peer's description and candidates reach the log (the library's lines and the link's own)
 * with nothing a terminal would act on. */
TEST(WebRTCLink, APeersDescriptionAndCandidatesReachTheLogWithoutControlBytes) {
    SafeLogCapture log;
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE); /* the level tags' own colours are not the peer's */
    LinkSide side;
    // A real offer is needed first: without a peer connection the answer would be dropped before
    // the library parsed it.
    ASSERT_EQ(1, Corvalinth_WebRTC_CreateOffer(&side.link));
    // A window title sequence closed by BEL, a clear-screen sequence, and the two-byte UTF-8 form
    // of U+009B, a control character some terminals treat like ESC followed by a bracket.
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xc2\x9b";
    // The hostile text stands where a port number belongs, so the library rejects the description
    // and quotes the value in its own message.
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                            "a=mid:0\r\na=sctp-port:" +
                            hostile + "\r\n";
    EXPECT_EQ(-1, Corvalinth_WebRTC_HandleAnswer(&side.link, sdp.c_str()));
    // The same bytes now come as a candidate and its mid, which the link itself writes to the log.
    EXPECT_EQ(-1, Corvalinth_WebRTC_HandleIceCandidate(&side.link, ("candidate:" + hostile).c_str(),
                                                       hostile.c_str()));

    // Each control byte is written as a backslash, an x and two hex digits, while the printable
    // characters between them stay as they were.
    const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b";
    EXPECT_TRUE(log.Has("Invalid integer \"" + shown + "\" in description"));
    EXPECT_TRUE(log.Has("mid(" + shown + ")"));
    // Every captured line is searched, not just the two expected above, so a raw byte in another
    // message fails the test as well.
    for (const std::string &line : log.Lines()) {
        SCOPED_TRACE(line);
        EXPECT_EQ(std::string::npos, line.find_first_of("\x1b\x07\x9b"));
    }
}

namespace {

// Joins a link to an API instance: the callback finds this object through the instance's user
// context, so the object has to outlive the instance.
struct ApiSide {
    LinkSide side;
    bool bClosed = false;
    static int Callback(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
        ApiSide *self = (ApiSide *)pCtx->pApi->pUserCtx;
        if (pSession == NULL || pSession->eRole != XAPI_CUSTOM) return 0;
        // The queue is processed inside the service call, so messages are delivered on the thread
        // that runs the instance.
        if (pCtx->eCbType == XAPI_CB_READ) Corvalinth_WebRTC_ProcessQueue(&self->side.link);
        if (pCtx->eCbType == XAPI_CB_CLOSED) {
            /* The layer closed the read end itself; the link must not close it again. */
            self->side.link.nPipeFds[0] = -1;
            self->bClosed = true;
        }
        return 1;
    }
};

} // namespace

// Runs the queue under the project's own event loop instead of the fixture's Pump, with one writer
// thread and 1000 messages.
TEST(WebRTCQueue, TheNotificationSocketIsACustomEndpointOfAnAPIInstance) {
    SafeLogCapture log;
    ApiSide a;
    a.side.link.nDataChannelID = 1;
    xapi_t api;
    ASSERT_EQ(XSTDOK, XAPI_Init(&api, ApiSide::Callback, &a));
    xapi_endpoint_t ep;
    XAPI_InitEndpoint(&ep);
    ep.eRole = XAPI_CUSTOM;
    ep.eType = XAPI_EVENT;
    ep.nEvents = XAPI_EVENT_READ;
    // The link keeps using this descriptor while the instance watches it. From here on the
    // instance closes it, which is why the callback clears the link's copy.
    ep.nFD = Corvalinth_WebRTC_GetPipeFd(&a.side.link);
    ASSERT_EQ(XSTDOK, XAPI_AddEndpoint(&api, &ep));

    const int nMessages = 1000;
    std::thread writer([&]() {
        for (int i = 0; i < nMessages; i++) {
            std::string msg = std::to_string(i);
            Corvalinth_WebRTC_OnDataChannelMessage(1, msg.data(), (int)msg.size(), &a.side.link);
        }
    });
    /* Each pass takes what has arrived so far; the writer may still be going. */
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    xevent_status_t eStatus = XEVENTS_SUCCESS;
    // The loop ends when all messages are in, when the time limit passes or when servicing fails,
    // so a lost wake-up fails the test instead of hanging it.
    while (a.side.received.size() < (size_t)nMessages && std::chrono::steady_clock::now() < end &&
           eStatus == XEVENTS_SUCCESS)
        eStatus = XAPI_Service(&api, 100);
    // The writer uses the link and this frame's variables, so it has to finish before the results
    // are read and the instance is destroyed.
    writer.join();
    EXPECT_EQ(XEVENTS_SUCCESS, eStatus);
    EXPECT_EQ((size_t)nMessages, a.side.received.size());
    // Counts how many messages from the start are in their place. If the fourth is wrong the count
    // stops at 3, and the failure text names that index.
    size_t nInOrder = 0;
    while (nInOrder < a.side.received.size() && a.side.received[nInOrder] == std::to_string(nInOrder))
        nInOrder++;
    EXPECT_EQ(a.side.received.size(), nInOrder) << "out of order from message " << nInOrder;

    XAPI_Destroy(&api);
    EXPECT_TRUE(a.bClosed);
    // Reads -1 because the close callback cleared it, which shows that the callback ran before
    // Destroy returned.
    EXPECT_EQ(-1, Corvalinth_WebRTC_GetPipeFd(&a.side.link));
}
