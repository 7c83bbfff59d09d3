/* Two peers through the layer in one process: negotiation, transfer, closing and deleting. */
#include "glib_asan.h"
#include "netutil.h"
#include "rtc_fixture.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace corv_test;

namespace {

constexpr size_t kMiB = 1024 * 1024;

/* A deleted peer connection's teardown goes on after the call returns; the programs wait for it
 * with rtcCleanup before they end, and so does this one: a teardown still running at exit met the
 * process's own destruction (GStreamer reported a crash while it was loading a plugin). */
class CleanupAtEnd : public ::testing::Environment {
public:
    void TearDown() override { rtcCleanup(); }
};
[[maybe_unused]] const ::testing::Environment *const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new CleanupAtEnd);

/* Two connected sides with the channel open on both. */
struct Pair {
    RtcSide a; /* offers */
    RtcSide b; /* answers */
    std::string offer;
    explicit Pair(std::function<std::string(const std::string &)> editAnswer = nullptr) {
        Connect(a, b, editAnswer);
        auto forward = a.onDescription;
        a.onDescription = [this, forward](const std::string &sdp, const std::string &type) {
            offer = sdp;
            forward(sdp, type);
        };
    }
    bool Open() {
        if (a.pc < 0 || b.pc < 0 || a.Offer() < 0) return false;
        return a.WaitEvent("open") && b.WaitEvent("open");
    }
};

TEST(Rtc, NegotiatesAndOpensOnBothSides) {
    Pair p;
    ASSERT_TRUE(p.Open());
    EXPECT_EQ(p.b.Dc() >= 0, true);
    EXPECT_TRUE(p.b.Has("datachannel"));
    EXPECT_TRUE(p.a.WaitEvent("state:" + std::to_string(RTC_CONNECTED)));
    EXPECT_TRUE(p.b.WaitEvent("state:" + std::to_string(RTC_CONNECTED)));
    for (RtcSide *s : {&p.a, &p.b}) {
        std::vector<std::string> ev = s->Events();
        /* The description leaves before any candidate, and every candidate has a mid. */
        size_t desc =
            std::find(ev.begin(), ev.end(), s == &p.a ? "description:offer" : "description:answer") -
            ev.begin();
        ASSERT_LT(desc, ev.size());
        size_t firstCand =
            std::find_if(ev.begin(), ev.end(), [](auto &e) { return e.rfind("candidate:", 0) == 0; }) -
            ev.begin();
        ASSERT_LT(firstCand, ev.size()) << "no candidate trickled";
        EXPECT_LT(desc, firstCand);
        EXPECT_EQ(0, std::count(ev.begin(), ev.end(), "candidate:null"));
        /* The answering side's channel opens after it was announced. */
        if (s == &p.b) {
            EXPECT_LT(std::find(ev.begin(), ev.end(), "datachannel"),
                      std::find(ev.begin(), ev.end(), "open"));
        }
    }
}

struct TransferCase {
    size_t chunk;
};

TEST(Rtc, CarriesAMebibyteIntactBothWays) {
    for (const TransferCase &c : {TransferCase{16 * 1024}, TransferCase{64 * 1024}}) {
        SCOPED_TRACE(c.chunk);
        Pair p;
        ASSERT_TRUE(p.Open());
        std::string ab = Payload(kMiB, 1), ba = Payload(kMiB, 2);
        std::thread t([&] { EXPECT_TRUE(SendAll(p.b.Dc(), ba, c.chunk)); });
        EXPECT_TRUE(SendAll(p.a.Dc(), ab, c.chunk));
        t.join();
        ASSERT_TRUE(p.b.WaitBytes(kMiB));
        ASSERT_TRUE(p.a.WaitBytes(kMiB));
        EXPECT_EQ(Sha256Hex(ab), Sha256Hex(p.b.Received()));
        EXPECT_EQ(Sha256Hex(ba), Sha256Hex(p.a.Received()));
        EXPECT_EQ((int)(kMiB / c.chunk), p.b.Messages()) << "messages were split or merged";
    }
}

/* What rtcGetAckState tells a sender: on a working path everything sent is acknowledged, with a
 * round trip measured; on a path that stops carrying datagrams (a socket filter on every UDP
 * socket of this process, both peers' included) a message stays unacknowledged and the silence is
 * timed; once the path carries again the stack's own retransmission delivers it. */
TEST(Rtc, TheAckStateFollowsThePeersAcknowledgementsAndTimesASilentPath) {
    Pair p;
    ASSERT_TRUE(p.Open());
    rtcAckState st{};
    auto waitFor = [&](const std::function<bool()> &done, int seconds) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
             std::chrono::steady_clock::now() < end; usleep(10 * 1000)) {
            if (rtcGetAckState(p.a.Dc(), &st) == RTC_ERR_SUCCESS && done()) return true;
        }
        return false;
    };
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), "hello", 5));
    ASSERT_TRUE(p.b.WaitBytes(5));
    ASSERT_TRUE(waitFor([&] { return st.unacknowledged == 0; }, 10));
    EXPECT_GT(st.rttMs, 0);
    EXPECT_EQ(0, st.stalledMs);

    ASSERT_GT(DropUdpOf(getpid()), 0);
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), "later", 5));
    ASSERT_TRUE(waitFor([&] { return st.stalledMs >= 1500; }, 10)) << st.stalledMs;
    EXPECT_EQ(1, st.unacknowledged);

    ASSERT_GT(RestoreUdpOf(getpid()), 0);
    EXPECT_TRUE(waitFor([&] { return st.unacknowledged == 0; }, 60)) << st.unacknowledged;
    EXPECT_TRUE(p.b.WaitBytes(10));
    EXPECT_EQ("hellolater", p.b.Received());
    EXPECT_EQ(RTC_ERR_INVALID, rtcGetAckState(-5, &st));
    EXPECT_EQ(RTC_ERR_INVALID, rtcGetAckState(p.a.Dc(), nullptr));
}

/* The size the answer announces, and the largest message the offering side may then send. */
struct MaxMessageCase {
    const char *announced; /* null: the answer carries no a=max-message-size */
    size_t limit;
};

TEST(Rtc, DescriptionsAnnounceTheLargestMessageAndThePeersLimitHolds) {
    for (const MaxMessageCase &c :
         {MaxMessageCase{nullptr, RTC_WHOLE_MESSAGE_SIZE}, MaxMessageCase{"1000", 1000},
          MaxMessageCase{"", RTC_DEFAULT_MAX_MESSAGE_SIZE}, MaxMessageCase{"0", RTC_WHOLE_MESSAGE_SIZE},
          MaxMessageCase{"1048576", RTC_WHOLE_MESSAGE_SIZE}}) {
        SCOPED_TRACE(c.announced ? c.announced : "as sent");
        const std::string ours = "a=max-message-size:" + std::to_string(RTC_WHOLE_MESSAGE_SIZE) + "\r\n";
        Pair p([&](const std::string &sdp) {
            if (!c.announced) return sdp;
            std::string edited = sdp;
            size_t at = edited.find(ours);
            EXPECT_NE(std::string::npos, at) << sdp;
            if (at == std::string::npos) return sdp;
            std::string line = *c.announced ? "a=max-message-size:" + std::string(c.announced) + "\r\n" : "";
            return edited.replace(at, ours.size(), line);
        });
        ASSERT_TRUE(p.Open());
        EXPECT_NE(std::string::npos, p.offer.find(ours)) << p.offer;

        std::string whole = Payload(c.limit, 5);
        ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), whole.data(), (int)whole.size()));
        ASSERT_TRUE(p.b.WaitBytes(whole.size()));
        EXPECT_EQ(1, p.b.Messages()) << "a message of the largest size arrived in pieces";
        EXPECT_EQ(Sha256Hex(whole), Sha256Hex(p.b.Received()));
        std::string over(c.limit + 1, 'x');
        EXPECT_EQ(RTC_ERR_INVALID, rtcSendMessage(p.a.Dc(), over.data(), (int)over.size()));
    }
}

/* Announcing more than arrives whole is the caller's promise to join the pieces: each but the last
 * is at least the whole size, and together they are the message. */
TEST(Rtc, ALargerAnnouncedSizeArrivesInPiecesOfAtLeastTheWholeSize) {
    /* Before the sides: the callback that fills them runs until b is gone. */
    std::vector<int> pieces;
    std::mutex m;
    rtcConfiguration config = {};
    config.maxMessageSize = RTC_MAX_MESSAGE_SIZE;
    RtcSide a(&config), b(&config);
    Connect(a, b);
    b.onMessageHook = [&](RtcSide &, int, const char *, int n) {
        std::lock_guard<std::mutex> lock(m);
        pieces.push_back(n);
    };
    ASSERT_GE(a.Offer(), 0);
    ASSERT_TRUE(a.WaitEvent("open") && b.WaitEvent("open"));
    const std::string big = Payload(RTC_MAX_MESSAGE_SIZE, 11);
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(a.Dc(), big.data(), (int)big.size()));
    ASSERT_TRUE(b.WaitBytes(big.size()));
    EXPECT_EQ(Sha256Hex(big), Sha256Hex(b.Received()));
    std::lock_guard<std::mutex> lock(m);
    for (size_t i = 0; i + 1 < pieces.size(); i++) EXPECT_GE(pieces[i], RTC_WHOLE_MESSAGE_SIZE) << i;
    std::string over(RTC_MAX_MESSAGE_SIZE + 1, 'x');
    EXPECT_EQ(RTC_ERR_INVALID, rtcSendMessage(a.Dc(), over.data(), (int)over.size()));
}

TEST(Rtc, TheBufferedAmountLowCallbackFollowsTheQueueDown) {
    std::atomic<int> lowAt{-1}; /* before the pair, whose callback sets it until the pair is gone */
    Pair p;
    ASSERT_TRUE(p.Open());
    const int nThreshold = 64 * 1024;
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSetBufferedAmountLowThreshold(p.a.Dc(), nThreshold));
    p.a.onLowHook = [&](RtcSide &, int dc) { lowAt = rtcGetBufferedAmount(dc); };
    const std::string chunk = Payload(64 * 1024, 9);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), chunk.data(), (int)chunk.size()));
    /* The first messages may leave at once and call back early, and such a call can run once the
     * backlog has built up again; the one that counts comes once the backlog has gone down. */
    ASSERT_GT(rtcGetBufferedAmount(p.a.Dc()), nThreshold) << "the sends never queued";
    EXPECT_TRUE(p.a.WaitFor([&] { return lowAt.load() >= 0 && lowAt.load() <= nThreshold; }))
        << "no call once the backlog went down; the last one saw " << lowAt.load();
    ASSERT_TRUE(p.b.WaitBytes(64 * chunk.size()));
    EXPECT_EQ(RTC_ERR_INVALID, rtcSetBufferedAmountLowThreshold(p.a.Dc(), -1));
}

/* webrtcbin's SCTP encoder waits 100 ms whenever the SCTP send buffer fills with everything in it
 * already in flight, which a sender that keeps a mebibyte buffered on loopback met every mebibyte
 * or two: 8 to 16 pauses in this transfer. A loaded machine can hold the receiving threads that
 * long now and then, so a few are not the timer; under the sanitizers a loaded machine made as many
 * as the test allows and more, so there only the bytes are checked. The receiver's record of the
 * bytes is made whole beforehand: growing it moved 2, 4 and 8 MiB under the sanitizers at the
 * 128th, 256th and 512th message, for as long as the timer. */
TEST(Rtc, ABulkTransferIsNotPacedByTheStacksTimer) {
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrivals; /* before the pair, whose callback fills it */
    std::mutex m;
    Pair p;
    p.b.onMessageHook = [&](RtcSide &, int, const char *, int) {
        std::lock_guard<std::mutex> lock(m);
        arrivals.push_back(Clock::now());
    };
    const size_t total = 16 * kMiB, chunk = 16 * 1024;
    p.b.Reserve(total);
    arrivals.reserve(total / chunk);
    ASSERT_TRUE(p.Open());
    const std::string data = Payload(chunk, 13);
    for (size_t sent = 0; sent < total; sent += chunk) {
        while (rtcGetBufferedAmount(p.a.Dc()) > (int)kMiB)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), data.data(), (int)chunk));
    }
    ASSERT_TRUE(p.b.WaitBytes(total));
    const std::string got = p.b.Received();
    ASSERT_EQ(total, got.size());
    for (size_t at = 0; at < total; at += chunk)
        ASSERT_EQ(0, memcmp(got.data() + at, data.data(), chunk)) << "at " << at;
    if (getenv("CORV_SANITIZED") != nullptr) return;
    std::lock_guard<std::mutex> lock(m);
    int pauses = 0;
    std::string lengths;
    for (size_t i = 1; i < arrivals.size(); i++) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]);
        if (gap < std::chrono::milliseconds(95)) continue;
        pauses++;
        lengths += " " + std::to_string(gap.count()) + " ms after message " + std::to_string(i - 1) + ";";
    }
    EXPECT_LE(pauses, 3) << "the transfer paused " << pauses << " times for 95 ms or more:" << lengths;
}

/* A close asked right after a burst, most of it still waiting behind the send window: the whole
 * burst arrives before the close. webrtcbin alone drops a message that has left its queue but not
 * yet entered the SCTP stack when the close comes. */
TEST(Rtc, ACloseRightAfterABurstDeliversTheWholeBurstFirst) {
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        Pair p;
        ASSERT_TRUE(p.Open());
        const std::string burst = Payload(4 * kMiB, 17 + run);
        ASSERT_TRUE(SendAll(p.a.Dc(), burst, 64 * 1024));
        ASSERT_GT(rtcGetBufferedAmount(p.a.Dc()), (int)kMiB) << "the burst left before the close";
        ASSERT_EQ(RTC_ERR_SUCCESS, rtcClose(p.a.Dc()));
        ASSERT_TRUE(p.b.WaitEvent("closed"));
        EXPECT_EQ(burst.size(), p.b.Received().size());
        EXPECT_EQ(Sha256Hex(burst), Sha256Hex(p.b.Received()));
        EXPECT_TRUE(p.a.WaitEvent("closed"));
    }
}

/* While one lives, webrtcbin's SCTP decoders in this process pass each received message on after a
 * pause, as on a machine too busy to keep up with the network: the decoder's queue of messages the
 * SCTP stack has delivered grows. */
class SlowDecoders {
public:
    explicit SlowDecoders(std::chrono::microseconds pause) {
        Pause() = pause;
        classRef_ = g_type_class_ref(GST_TYPE_ELEMENT); /* its signals exist from here */
        signal_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
        hook_ = g_signal_add_emission_hook(signal_, 0, OnPadAdded, nullptr, nullptr);
    }
    ~SlowDecoders() {
        g_signal_remove_emission_hook(signal_, hook_);
        Pause() = std::chrono::microseconds(0); /* the pads may outlive this */
        g_type_class_unref(classRef_);
    }

private:
    static std::atomic<std::chrono::microseconds> &Pause() {
        static std::atomic<std::chrono::microseconds> pause{std::chrono::microseconds(0)};
        return pause;
    }
    static gboolean OnPadAdded(GSignalInvocationHint *, guint n, const GValue *params, gpointer) {
        if (n < 2) return TRUE;
        GstElement *element = GST_ELEMENT(g_value_get_object(&params[0]));
        GstPad *pad = GST_PAD(g_value_get_object(&params[1]));
        GstElementFactory *f = gst_element_get_factory(element);
        if (f && std::strcmp(GST_OBJECT_NAME(f), "sctpdec") == 0 && GST_PAD_IS_SRC(pad))
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnBuffer, nullptr, nullptr);
        return TRUE;
    }
    static GstPadProbeReturn OnBuffer(GstPad *, GstPadProbeInfo *, gpointer) {
        std::this_thread::sleep_for(Pause().load());
        return GST_PAD_PROBE_OK;
    }
    gpointer classRef_ = nullptr;
    guint signal_ = 0;
    gulong hook_ = 0;
};

/* The close reaches a receiver whose decoder still holds messages the SCTP stack delivered: they
 * reach the user before the close. webrtcbin alone drops them when the stream is reset. */
TEST(Rtc, ACloseReachingABusyReceiverComesAfterEverythingItWasSent) {
    SlowDecoders slow(std::chrono::milliseconds(4));
    Pair p;
    ASSERT_TRUE(p.Open());
    const std::string burst = Payload(2 * kMiB, 29);
    ASSERT_TRUE(SendAll(p.a.Dc(), burst, 64 * 1024));
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcClose(p.a.Dc()));
    ASSERT_TRUE(p.b.WaitEvent("closed"));
    EXPECT_EQ(burst.size(), p.b.Received().size());
    EXPECT_EQ(Sha256Hex(burst), Sha256Hex(p.b.Received()));
}

/* A close asked while the peer reads nothing: what waits behind the window stays past the time a
 * close waits for acknowledgements, and all of it arrives once the peer reads again. */
TEST(Rtc, ACloseToAPeerThatStoppedReadingLosesNothingWhenItReadsAgain) {
    std::mutex m; /* before the pair, whose callback waits on them */
    std::condition_variable cv;
    bool reading = false;
    Pair p;
    p.b.onMessageHook = [&](RtcSide &, int, const char *, int) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return reading; });
    };
    ASSERT_TRUE(p.Open());
    /* More than the receiver takes in before it stops reading the network, whatever the load:
     * webrtcbin queues what it received twice over (its decoder's queue and its own task queue)
     * before the layer's receive hold counts it. */
    const std::string burst = Payload(12 * kMiB, 23);
    ASSERT_TRUE(SendAll(p.a.Dc(), burst, 64 * 1024));
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcClose(p.a.Dc()));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GT(rtcGetBufferedAmount(p.a.Dc()), (int)kMiB) << "held messages were dropped";
    {
        std::lock_guard<std::mutex> lock(m);
        reading = true;
    }
    cv.notify_all();
    ASSERT_TRUE(p.b.WaitEvent("closed"));
    EXPECT_EQ(burst.size(), p.b.Received().size());
    EXPECT_EQ(Sha256Hex(burst), Sha256Hex(p.b.Received()));
}

TEST(Rtc, TextMessagesArriveWithNegativeSize) {
    Pair p;
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), "hello", -1));
    /* Refused rather than sent in webrtcbin's form, which would reset the channel. */
    EXPECT_EQ(RTC_ERR_NOT_AVAIL, rtcSendMessage(p.a.Dc(), "", -1));
    EXPECT_EQ(RTC_ERR_NOT_AVAIL, rtcSendMessage(p.a.Dc(), "", 0));
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), "w\xc3\xb6rld", -1));
    ASSERT_TRUE(p.b.WaitTexts(2));
    EXPECT_EQ((std::vector<std::string>{"hello", "w\xc3\xb6rld"}), p.b.Texts());
    EXPECT_EQ(0, p.b.Messages() - 2) << "a text also counted as binary";
    EXPECT_TRUE(p.b.Received().empty());
}

TEST(Rtc, ClosingFromEitherSideReportsClosedOnBoth) {
    for (bool offererCloses : {true, false}) {
        SCOPED_TRACE(offererCloses ? "offerer closes" : "answerer closes");
        Pair p;
        ASSERT_TRUE(p.Open());
        ASSERT_EQ(RTC_ERR_SUCCESS, rtcClose(offererCloses ? p.a.Dc() : p.b.Dc()));
        EXPECT_TRUE(p.a.WaitEvent("closed"));
        EXPECT_TRUE(p.b.WaitEvent("closed"));
        EXPECT_EQ(RTC_ERR_FAILURE, rtcSendMessage(p.a.Dc(), "x", 1));
    }
}

TEST(Rtc, ClosingThePeerConnectionClosesItsChannels) {
    Pair p;
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcClosePeerConnection(p.a.pc));
    EXPECT_TRUE(p.a.WaitEvent("closed"));
    EXPECT_TRUE(p.a.WaitEvent("state:" + std::to_string(RTC_CLOSED)));
    EXPECT_EQ(RTC_ERR_FAILURE, rtcSendMessage(p.a.Dc(), "x", 1));
}

TEST(Rtc, DeletingAChannelFromItsOwnCallbackStopsItsCallbacks) {
    Pair p;
    p.b.onMessageHook = [](RtcSide &s, int dc, const char *, int) {
        if (s.MessagesAfterDelete() == 0 && s.Messages() == 1) {
            EXPECT_EQ(RTC_ERR_SUCCESS, rtcDelete(dc));
            s.MarkDeleted();
            EXPECT_EQ(RTC_ERR_INVALID, rtcSendMessage(dc, "x", 1));
        }
    };
    ASSERT_TRUE(p.Open());
    for (int i = 0; i < 20; i++) rtcSendMessage(p.a.Dc(), "ping", 4);
    /* The remote side sees the channel go away. */
    EXPECT_TRUE(p.a.WaitEvent("closed"));
    /* The end of b's peer connection is delivered behind every event GStreamer gave for the channel,
     * and none can come after it: once it is seen, no callback of the deleted channel is to come. */
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcClosePeerConnection(p.b.pc));
    ASSERT_TRUE(p.b.WaitEvent("state:" + std::to_string(RTC_CLOSED)));
    EXPECT_EQ(0, p.b.MessagesAfterDelete());
    EXPECT_GE(p.b.Messages(), 1);
    EXPECT_FALSE(p.b.Has("closed")) << "the deleted channel's close was delivered";
}

TEST(Rtc, DeletingThePeerConnectionFromItsOwnCallbackWorks) {
    Pair p;
    std::mutex m;
    std::condition_variable cv;
    bool deleted = false;
    p.b.onOpenHook = [&](RtcSide &s, int) {
        EXPECT_EQ(RTC_ERR_SUCCESS, rtcDeletePeerConnection(s.pc));
        std::lock_guard<std::mutex> lock(m);
        deleted = true;
        cv.notify_all();
    };
    ASSERT_TRUE(p.Open());
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return deleted; }));
    EXPECT_EQ(RTC_ERR_INVALID, rtcSendMessage(p.b.Dc(), "x", 1));
    EXPECT_EQ(RTC_ERR_INVALID, rtcDeletePeerConnection(p.b.pc));
    p.b.pc = -1;
    EXPECT_TRUE(p.a.WaitEvent("closed"));
}

TEST(Rtc, DeleteWaitsForARunningCallback) {
    Pair p;
    std::atomic<bool> inside{false}, finished{false};
    p.b.onMessageHook = [&](RtcSide &, int, const char *, int) {
        if (inside.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        finished = true;
    };
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcSendMessage(p.a.Dc(), "x", 1));
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(RTC_ERR_SUCCESS, rtcDeletePeerConnection(p.b.pc));
    EXPECT_TRUE(finished) << "delete returned while the callback still ran";
    p.b.pc = -1;
}

TEST(Rtc, CreateDestroyCyclesLeaveNoThreadsOrDescriptors) {
    auto cycle = [] {
        Pair p;
        ASSERT_TRUE(p.Open());
        ASSERT_TRUE(SendAll(p.a.Dc(), Payload(64 * 1024, 3), 16 * 1024));
        ASSERT_TRUE(p.b.WaitBytes(64 * 1024));
        rtcClose(p.a.Dc());
        rtcDelete(p.a.Dc());
    };
    /* The last teardowns finish on the layer's thread after the deletes return. */
    auto settled = [](const std::function<int()> &count, int limit) {
        for (int waited = 0; waited < 3000 && count() > limit; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return count();
    };
    /* GStreamer starts its pools on first use; they stay. */
    cycle();
    cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int threads = ThreadCount(), fds = FdCount();
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        cycle();
        if (HasFatalFailure()) return;
    }
    EXPECT_LE(settled(ThreadCount, threads + 2), threads + 2) << "threads grew from " << threads;
    EXPECT_LE(settled(FdCount, fds), fds) << "descriptors grew from " << fds;
}

TEST(Rtc, OpensWhileAStunServerCannotBeResolved) {
    /* The built-in public servers are unreachable on a closed network: host candidates must
     * still connect, without waiting for the name lookup to give up. */
    const char *servers[] = {"stun:stun.corvalinth.invalid:3478", "stun:stun2.corvalinth.invalid:19302"};
    rtcConfiguration c = {};
    c.iceServers = servers;
    c.iceServersCount = 2;
    auto t0 = std::chrono::steady_clock::now();
    RtcSide a(&c), b(&c);
    ASSERT_GE(a.pc, 0);
    ASSERT_GE(b.pc, 0);
    Connect(a, b);
    ASSERT_GE(a.Offer(), 0);
    ASSERT_TRUE(a.WaitEvent("open", 20));
    ASSERT_TRUE(b.WaitEvent("open", 20));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Rtc, RefusesWhatItCannotDo) {
    for (int size : {-1, RTC_MAX_MESSAGE_SIZE + 1}) {
        SCOPED_TRACE(size);
        rtcConfiguration c = {};
        c.maxMessageSize = size;
        EXPECT_EQ(RTC_ERR_INVALID, rtcCreatePeerConnection(&c)) << "a size it cannot announce";
    }
    RtcSide s;
    ASSERT_GE(s.pc, 0);
    EXPECT_EQ(RTC_ERR_FAILURE, rtcAddRemoteCandidate(s.pc, "candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0"));
    EXPECT_EQ(RTC_ERR_INVALID, rtcSetRemoteDescription(s.pc, "not an sdp", "offer"));
    EXPECT_EQ(RTC_ERR_INVALID, rtcSetRemoteDescription(s.pc, "v=0\r\n", "rollback"));
    int dc = s.Offer();
    ASSERT_GE(dc, 0);
    EXPECT_EQ(RTC_ERR_FAILURE, rtcSendMessage(dc, "x", 1)) << "sent before open";
    std::string big(RTC_MAX_MESSAGE_SIZE + 1, 'x');
    EXPECT_EQ(RTC_ERR_INVALID, rtcSendMessage(dc, big.data(), (int)big.size()));
    EXPECT_EQ(0, rtcGetBufferedAmount(dc));
    for (int bad : {-5, 999999}) {
        EXPECT_EQ(RTC_ERR_INVALID, rtcSendMessage(bad, "x", 1));
        EXPECT_EQ(RTC_ERR_INVALID, rtcClose(bad));
        EXPECT_EQ(RTC_ERR_INVALID, rtcDelete(bad));
        EXPECT_EQ(RTC_ERR_INVALID, rtcDeletePeerConnection(bad));
        EXPECT_EQ(RTC_ERR_INVALID, rtcCreateDataChannel(bad, "x"));
        EXPECT_EQ(RTC_ERR_INVALID, rtcGetBufferedAmount(bad));
    }
    EXPECT_EQ(RTC_ERR_INVALID, rtcDeletePeerConnection(dc)) << "a channel id is not a peer connection";
}

TEST(Rtc, AnswerWithoutOfferIsRefused) {
    Pair p;
    ASSERT_TRUE(p.Open());
    /* b has answered and holds no offer of its own. */
    std::string sdp;
    RtcSide c;
    c.onDescription = [&](const std::string &s, const std::string &) { sdp = s; };
    ASSERT_GE(c.Offer(), 0);
    ASSERT_TRUE(c.WaitEvent("description:offer"));
    EXPECT_EQ(RTC_ERR_FAILURE, rtcSetRemoteDescription(p.b.pc, sdp.c_str(), "answer"));
}

} // namespace
