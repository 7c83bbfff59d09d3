/* The link against real peers: two links in one process, one offering and one answering, and each
 * side of the link against a libdatachannel peer (node-datachannel) in a Node process. */
#include "tempdir.h"
#include "webrtc_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using corv_test::LinkSide;
using corv_test::Pump;
using corv_test::SafeLogCapture;
using corv_test::Signal;

namespace {

/* Hands one side's signalling to the other from where it last stopped. */
struct Router {
    size_t nOfferer = 0, nAnswerer = 0;
    void Route(LinkSide &offerer, LinkSide &answerer) {
        for (; nOfferer < offerer.signals.size(); nOfferer++) {
            const Signal &s = offerer.signals[nOfferer];
            if (s.action == "offer") {
                EXPECT_EQ(1, Corvalinth_WebRTC_HandleOffer(&answerer.link, s.sdp.c_str()));
            }
            if (s.action == "ice")
                Corvalinth_WebRTC_HandleIceCandidate(&answerer.link, s.candidate.c_str(), s.mid.c_str());
        }
        for (; nAnswerer < answerer.signals.size(); nAnswerer++) {
            const Signal &s = answerer.signals[nAnswerer];
            if (s.action == "answer") {
                EXPECT_EQ(1, Corvalinth_WebRTC_HandleAnswer(&offerer.link, s.sdp.c_str()));
            }
            if (s.action == "ice") {
                EXPECT_EQ(1, Corvalinth_WebRTC_HandleIceCandidate(&offerer.link, s.candidate.c_str(),
                                                                  s.mid.c_str()));
            }
        }
    }
};

size_t CountAction(const std::vector<Signal> &signals, const std::string &action) {
    size_t n = 0;
    for (const Signal &s : signals) n += s.action == action;
    return n;
}

bool Connected(LinkSide &s) {
    return Corvalinth_WebRTC_IsConnected(&s.link);
}

bool Send(LinkSide &s, const std::string &msg) {
    return Corvalinth_WebRTC_Send(&s.link, (const uint8_t *)msg.data(), msg.size()) == 1;
}

} // namespace

TEST(WebRTCPeers, TwoLinksConnectExchangeInOrderAndCloseFromACallback) {
    SafeLogCapture log;
    LinkSide offerer, answerer;
    offerer.link.logLevel = RTC_LOG_WARNING;

    ASSERT_EQ(1, Corvalinth_WebRTC_CreateOffer(&offerer.link));
    EXPECT_FALSE(Send(offerer, "too early"));
    EXPECT_GE(offerer.link.nPeerConnectionID, 0);
    EXPECT_GE(offerer.link.nDataChannelID, 0);

    /* Hold the offer back until candidates have come: they reach the answering side first. */
    ASSERT_TRUE(Pump({&offerer}, [&]() {
        return CountAction(offerer.signals, "offer") == 1 && CountAction(offerer.signals, "ice") >= 1;
    }));
    const Signal &offer = offerer.signals[0];
    ASSERT_EQ("offer", offer.action);
    /* The SDP travels escaped: no raw line ends in the JSON text, and the escapes undo exactly. */
    EXPECT_EQ(std::string::npos, offer.text.find('\r'));
    EXPECT_NE(std::string::npos, offer.sdp.find("\\r\\n"));
    EXPECT_NE(std::string::npos, offer.text.find("\"type\":\"webrtc\""));
    char *pPlain = Corvalinth_JSON_Unescape(offer.sdp.c_str());
    ASSERT_NE(nullptr, pPlain);
    EXPECT_EQ(0, strncmp(pPlain, "v=0\r\n", 5));
    free(pPlain);

    std::vector<std::string> early;
    for (const Signal &s : offerer.signals) {
        if (s.action != "ice") continue;
        EXPECT_FALSE(s.candidate.empty());
        EXPECT_FALSE(s.mid.empty());
        ASSERT_EQ(1,
                  Corvalinth_WebRTC_HandleIceCandidate(&answerer.link, s.candidate.c_str(), s.mid.c_str()));
        early.push_back(s.candidate);
    }
    int i = 0;
    for (corvalinth_pending_ice_t *p = answerer.link.pPendingIce; p != NULL; p = p->pNext, i++)
        EXPECT_EQ(early[i].substr(0, 1023), p->sCandidate);
    EXPECT_EQ(early.size(), (size_t)i);

    Router router;
    router.nOfferer = offerer.signals.size(); /* the offer is handed over here */
    ASSERT_EQ(1, Corvalinth_WebRTC_HandleOffer(&answerer.link, offer.sdp.c_str()));
    EXPECT_EQ(nullptr, answerer.link.pPendingIce);
    int nApplied = log.Find("Remote WebRTC offer applied");
    ASSERT_GE(nApplied, 0);
    EXPECT_EQ(early.size(), log.Count("Applying buffered ICE candidate: pc(" +
                                      std::to_string(answerer.link.nPeerConnectionID) + "), mid("));
    EXPECT_GT(log.Find("Applying buffered ICE candidate", nApplied), nApplied);

    ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() {
        router.Route(offerer, answerer);
        return Connected(offerer) && Connected(answerer);
    })) << "the channel did not open on both sides";
    EXPECT_EQ(1u, CountAction(answerer.signals, "answer"));
    EXPECT_GE(offerer.link.nDataChannelID, 0);
    EXPECT_GE(answerer.link.nDataChannelID, 0);
    EXPECT_TRUE(log.Has("Accepted incoming WebRTC data channel"));

    /* Messages both ways, back to back: each side's arrive whole and in order. */
    const int nMessages = 300;
    for (int n = 0; n < nMessages; n++) {
        ASSERT_TRUE(Send(offerer, "o" + std::to_string(n) + std::string(n % 97, 'x')));
        ASSERT_TRUE(Send(answerer, "a" + std::to_string(n)));
    }
    ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() {
        return answerer.received.size() == (size_t)nMessages && offerer.received.size() == (size_t)nMessages;
    }));
    for (int n = 0; n < nMessages; n++) {
        ASSERT_EQ("o" + std::to_string(n) + std::string(n % 97, 'x'), answerer.received[n]);
        ASSERT_EQ("a" + std::to_string(n), offerer.received[n]);
    }
    EXPECT_GE(Corvalinth_WebRTC_GetBufferedAmount(&offerer.link), 0);

    /* The answering side tears its link down from inside its data callback. */
    answerer.onData = [](LinkSide &self, const std::string &msg) {
        if (msg == "bye") Corvalinth_WebRTC_Destroy(&self.link);
    };
    ASSERT_TRUE(Send(offerer, "bye"));
    ASSERT_TRUE(Send(offerer, "after"));
    ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() { return !Connected(offerer); }))
        << "the offering side never saw the channel close";
    EXPECT_EQ("bye", answerer.received.back());
    EXPECT_EQ(-1, answerer.link.nPeerConnectionID);
    EXPECT_EQ(-1, offerer.link.nDataChannelID);
    EXPECT_FALSE(Send(offerer, "to the relay now"));
    EXPECT_TRUE(log.Has("WebRTC P2P data channel is inactive"));

    /* A new offer replaces the old connection; an answer after a tear-down is dropped. */
    int nOldPeer = offerer.link.nPeerConnectionID;
    ASSERT_EQ(1, Corvalinth_WebRTC_CreateOffer(&offerer.link));
    EXPECT_NE(nOldPeer, offerer.link.nPeerConnectionID);
    Corvalinth_WebRTC_Destroy(&offerer.link);
    EXPECT_EQ(-1, Corvalinth_WebRTC_HandleAnswer(&offerer.link, answerer.signals[0].sdp.c_str()));
}

namespace {

/* A Node process running the libdatachannel answerer, one JSON line each way. */
class NodeAnswerer {
public:
    explicit NodeAnswerer(const std::string &script, const char *role = "answer") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("node", "node", script.c_str(), role, (char *)NULL);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    }
    ~NodeAnswerer() {
        if (m_in >= 0) close(m_in); /* the script ends at the end of its input */
        if (m_pid > 0) {
            for (int i = 0; i < 100 && waitpid(m_pid, NULL, WNOHANG) == 0; i++) usleep(20000);
            kill(m_pid, SIGKILL);
            waitpid(m_pid, NULL, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    bool Started() const { return m_pid > 0; }
    void Write(const std::string &line) {
        std::string l = line + "\n";
        EXPECT_EQ((ssize_t)l.size(), write(m_in, l.data(), l.size()));
    }
    /* Complete lines that arrived since the last call. */
    std::vector<std::string> Lines() {
        char buf[65536];
        ssize_t n;
        while ((n = read(m_out, buf, sizeof(buf))) > 0) m_partial.append(buf, (size_t)n);
        std::vector<std::string> lines;
        size_t pos;
        while ((pos = m_partial.find('\n')) != std::string::npos) {
            lines.push_back(m_partial.substr(0, pos));
            m_partial.erase(0, pos + 1);
        }
        return lines;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_partial;
};

} // namespace

TEST(WebRTCPeers, OfferingLinkAgainstALibdatachannelAnswerer) {
    const std::string dir = std::string(CORV_SOURCE_DIR) + "/tests/common/webrtc/node";
    if (access((dir + "/node_modules/node-datachannel").c_str(), F_OK) != 0)
        GTEST_SKIP() << "node-datachannel is not installed (npm ci in " << dir << ")";

    SafeLogCapture log;
    NodeAnswerer node(dir + "/answerer.js");
    ASSERT_TRUE(node.Started());
    LinkSide offerer;
    ASSERT_EQ(1, Corvalinth_WebRTC_CreateOffer(&offerer.link));

    size_t nSent = 0;
    bool bLabel = false;
    auto route = [&]() {
        for (; nSent < offerer.signals.size(); nSent++) node.Write(offerer.signals[nSent].text);
        for (const std::string &line : node.Lines()) {
            if (line.find("\"label\":\"corvalinth\"") != std::string::npos) bLabel = true;
            Signal s = corv_test::ParseSignal(line);
            if (s.action == "answer") {
                EXPECT_EQ(1, Corvalinth_WebRTC_HandleAnswer(&offerer.link, s.sdp.c_str()));
            }
            if (s.action == "ice")
                Corvalinth_WebRTC_HandleIceCandidate(&offerer.link, s.candidate.c_str(), s.mid.c_str());
        }
    };
    ASSERT_TRUE(Pump({&offerer}, [&]() {
        route();
        return Connected(offerer) && bLabel;
    })) << "no channel with the libdatachannel answerer";

    const int nMessages = 100;
    for (int n = 0; n < nMessages; n++) ASSERT_TRUE(Send(offerer, "echo " + std::to_string(n)));
    ASSERT_TRUE(Pump({&offerer}, [&]() {
        route();
        return offerer.received.size() == (size_t)nMessages;
    }));
    for (int n = 0; n < nMessages; n++) ASSERT_EQ("echo " + std::to_string(n), offerer.received[n]);
    EXPECT_TRUE(bLabel) << "the answerer saw another channel label";
    Corvalinth_WebRTC_Destroy(&offerer.link);
}

namespace {

/* The ids of this process's threads, from /proc. */
std::vector<std::string> ThreadIds() {
    std::vector<std::string> ids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ids.push_back(e->d_name);
    closedir(d);
    return ids;
}

/* An offer routed to the answerer until the channel is open on both sides. */
bool OpenPair(LinkSide &offerer, LinkSide &answerer) {
    if (Corvalinth_WebRTC_CreateOffer(&offerer.link) != 1) return false;
    Router router;
    return Pump({&offerer, &answerer}, [&]() {
        router.Route(offerer, answerer);
        return Connected(offerer) && Connected(answerer);
    });
}

/* The blocked-signal mask of one thread of this process, from /proc. */
unsigned long long BlockedMask(const std::string &tid) {
    std::string status = corv_test::ReadFile("/proc/self/task/" + tid + "/status");
    size_t pos = status.find("SigBlk:");
    return pos == std::string::npos ? 0 : std::stoull(status.substr(pos + 7), nullptr, 16);
}

} // namespace

TEST(WebRTCPeers, AnsweringLinkAgainstALibdatachannelOffererCarriesFileSizedMessages) {
    const std::string dir = std::string(CORV_SOURCE_DIR) + "/tests/common/webrtc/node";
    if (access((dir + "/node_modules/node-datachannel").c_str(), F_OK) != 0)
        GTEST_SKIP() << "node-datachannel is not installed (npm ci in " << dir << ")";

    SafeLogCapture log;
    NodeAnswerer node(dir + "/answerer.js", "offer");
    ASSERT_TRUE(node.Started());
    LinkSide answerer;

    size_t nSent = 0;
    auto route = [&]() {
        for (; nSent < answerer.signals.size(); nSent++) node.Write(answerer.signals[nSent].text);
        for (const std::string &line : node.Lines()) {
            Signal s = corv_test::ParseSignal(line);
            if (s.action == "offer") {
                EXPECT_EQ(1, Corvalinth_WebRTC_HandleOffer(&answerer.link, s.sdp.c_str()));
            }
            if (s.action == "ice")
                Corvalinth_WebRTC_HandleIceCandidate(&answerer.link, s.candidate.c_str(), s.mid.c_str());
        }
    };
    ASSERT_TRUE(Pump(
        {&answerer},
        [&]() {
            route();
            return Connected(answerer);
        },
        30000))
        << "no channel with the libdatachannel offerer";

    /* A sealed 64 KiB file chunk is larger than the 65,536 bytes a peer may send without
     * a=max-message-size: it crosses whole both ways. */
    const int nMessages = 20;
    for (int n = 0; n < nMessages; n++)
        ASSERT_TRUE(Send(answerer, std::to_string(n) + std::string(65780 - 8, (char)('a' + n))));
    ASSERT_TRUE(Pump(
        {&answerer},
        [&]() {
            route();
            return answerer.received.size() == (size_t)nMessages;
        },
        30000));
    for (int n = 0; n < nMessages; n++)
        ASSERT_EQ(std::to_string(n) + std::string(65780 - 8, (char)('a' + n)), answerer.received[n]);
    Corvalinth_WebRTC_Destroy(&answerer.link);
}

TEST(WebRTCPeers, TheLibrarysThreadsLeaveInterruptAndTerminateToTheEventThread) {
    SafeLogCapture log;
    LinkSide offerer, answerer;
    ASSERT_TRUE(OpenPair(offerer, answerer));

    const unsigned long long nExit = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    const std::string self = std::to_string(getpid());
    EXPECT_EQ(0ULL, BlockedMask(self) & nExit) << "the event thread must still take the signals";
    int nOthers = 0;
    for (const std::string &tid : ThreadIds()) {
        if (tid == self) continue;
        nOthers++;
        EXPECT_EQ(nExit, BlockedMask(tid) & nExit) << "thread " << tid;
    }
    EXPECT_GT(nOthers, 0);
}

/* A library thread that reaches a link after its destroy returned writes into freed memory (the
 * sanitizer build reports it). Each round frees one side right after its destroy while the other
 * side is still sending to it and the connection is still changing state. */
TEST(WebRTCPeers, NoCallbackReachesALinkOnceItsDestroyReturned) {
    SafeLogCapture log;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        auto offerer = std::make_unique<LinkSide>();
        auto answerer = std::make_unique<LinkSide>();
        ASSERT_TRUE(OpenPair(*offerer, *answerer));
        LinkSide &sender = round % 2 == 0 ? *offerer : *answerer;
        std::unique_ptr<LinkSide> &gone = round % 2 == 0 ? answerer : offerer;
        for (int n = 0; n < 200; n++) ASSERT_TRUE(Send(sender, std::string(1000, (char)n)));
        Corvalinth_WebRTC_Destroy(&gone->link);
        /* Poisoned, then freed: a late callback either finds garbage or freed memory. */
        Corvalinth_WebRTC_Clear(&gone->link);
        gone.reset();
        ASSERT_TRUE(Pump({&sender}, [&]() { return !Connected(sender); }))
            << "the sender never saw the close";
    }
}

/* Every session of a long-running agent makes a peer connection and tears it down: the threads
 * the layer and GStreamer keep afterwards must not grow with the number of sessions. */
TEST(WebRTCPeers, SessionsInARowLeaveNoThreadsBehind) {
    SafeLogCapture log;
    std::vector<size_t> after;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        LinkSide offerer, answerer;
        ASSERT_TRUE(OpenPair(offerer, answerer));
        ASSERT_TRUE(Send(offerer, "key"));
        ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() { return answerer.received.size() == 1; }));
        Corvalinth_WebRTC_Destroy(&offerer.link);
        Corvalinth_WebRTC_Destroy(&answerer.link);
        /* The teardowns finish on the layer's thread after the destroys return. */
        size_t n = ThreadIds().size();
        for (int waited = 0; waited < 3000 && round > 1 && n > after[1]; waited += 50) {
            usleep(50 * 1000);
            n = ThreadIds().size();
        }
        if (round <= 1) {
            usleep(1500 * 1000);
            n = ThreadIds().size();
        }
        after.push_back(n);
    }
    /* The first rounds start GStreamer's shared pools; from then on the count stays put. */
    EXPECT_LE(after[3], after[1]) << after[0] << " " << after[1] << " " << after[2] << " " << after[3];
}
