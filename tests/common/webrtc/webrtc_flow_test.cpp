/* The link's flow through real channels (two links in one process): what a close from either side
 * delivers, messages the size of a sealed file chunk, the bound on the event queue and its push
 * back on the sender, and a channel that goes quiet. */
#include "webrtc_fixture.h"

#include "protocol.h"
#include "transfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using corv_test::LinkSide;
using corv_test::Pump;
using corv_test::SafeLogCapture;
using corv_test::Signal;

namespace {

/* The protocol's file message: one 64 KiB chunk sealed with its header. */
constexpr size_t kFileMessage = 65780;

/* Opens a channel between the two links, handing the signalling over as it comes. False when it
 * did not open, at once when the library gave the connection up. */
bool Connect(LinkSide &offerer, LinkSide &answerer) {
    if (Corvalinth_WebRTC_CreateOffer(&offerer.link) != 1) return false;
    size_t nOff = 0, nAns = 0;
    return Pump(
               {&offerer, &answerer},
               [&]() {
                   for (; nOff < offerer.signals.size(); nOff++) {
                       const Signal &s = offerer.signals[nOff];
                       if (s.action == "offer") Corvalinth_WebRTC_HandleOffer(&answerer.link, s.sdp.c_str());
                       if (s.action == "ice")
                           Corvalinth_WebRTC_HandleIceCandidate(&answerer.link, s.candidate.c_str(),
                                                                s.mid.c_str());
                   }
                   for (; nAns < answerer.signals.size(); nAns++) {
                       const Signal &s = answerer.signals[nAns];
                       if (s.action == "answer") Corvalinth_WebRTC_HandleAnswer(&offerer.link, s.sdp.c_str());
                       if (s.action == "ice")
                           Corvalinth_WebRTC_HandleIceCandidate(&offerer.link, s.candidate.c_str(),
                                                                s.mid.c_str());
                   }
                   if (CORVALINTH_DC(&offerer.link) < 0) return true; /* failed: the channel went */
                   return Corvalinth_WebRTC_IsConnected(&offerer.link) &&
                          Corvalinth_WebRTC_IsConnected(&answerer.link);
               },
               30000) &&
           Corvalinth_WebRTC_IsConnected(&offerer.link) && Corvalinth_WebRTC_IsConnected(&answerer.link);
}

/* Two links with an open channel between them. libdatachannel fails about one loopback DTLS
 * handshake in a hundred at its very start (SSL_ERROR_SYSCALL with an empty error queue), which a
 * session survives on the relay; what these tests look at begins once a channel is open, so a
 * connection the library failed is made again. */
struct LinkPair {
    std::unique_ptr<LinkSide> pOfferer, pAnswerer;
    bool Open() {
        for (int nTry = 0; nTry < 3; nTry++) {
            pOfferer = std::make_unique<LinkSide>();
            pAnswerer = std::make_unique<LinkSide>();
            if (Connect(*pOfferer, *pAnswerer)) return true;
        }
        return false;
    }
};

/* The last lines the links logged, for a connection that did not open. */
std::string LogTail(SafeLogCapture &log, size_t nLines = 60) {
    std::vector<std::string> lines = log.Lines();
    std::string out;
    for (size_t i = lines.size() > nLines ? lines.size() - nLines : 0; i < lines.size(); i++)
        out += lines[i] + "\n";
    return out;
}

bool Send(LinkSide &s, const std::string &msg) {
    return Corvalinth_WebRTC_Send(&s.link, (const uint8_t *)msg.data(), msg.size()) == 1;
}

std::string Pattern(size_t nOffset, size_t nLength) {
    std::string out(nLength, '\0');
    for (size_t i = 0; i < nLength; i++) out[i] = (char)((nOffset + i) * 131 % 251);
    return out;
}

} // namespace

TEST(WebRTCFlow, ACloseFromEitherSideDeliversEverythingSentBeforeIt) {
    SafeLogCapture log;
    /* Each run: one side closes right after its last message while the other is still sending. */
    for (int run = 0; run < 50; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        LinkPair pair;
        ASSERT_TRUE(pair.Open()) << LogTail(log);
        LinkSide &offerer = *pair.pOfferer, &answerer = *pair.pAnswerer;
        LinkSide &closer = run % 2 == 0 ? answerer : offerer;
        LinkSide &other = run % 2 == 0 ? offerer : answerer;
        const int nMessages = 20;
        for (int n = 0; n < nMessages; n++) ASSERT_TRUE(Send(closer, "c" + std::to_string(n)));
        Corvalinth_WebRTC_CloseGracefully(&closer.link);
        EXPECT_FALSE(Corvalinth_WebRTC_IsConnected(&closer.link)) << "the closer still sends on the channel";
        for (int n = 0; n < nMessages; n++) ASSERT_TRUE(Send(other, "o" + std::to_string(n)));

        ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() {
            return CORVALINTH_DC(&offerer.link) < 0 && CORVALINTH_DC(&answerer.link) < 0;
        })) << "the channel did not close on both sides";
        ASSERT_EQ((size_t)nMessages, other.received.size());
        ASSERT_EQ((size_t)nMessages, closer.received.size());
        for (int n = 0; n < nMessages; n++) {
            EXPECT_EQ("c" + std::to_string(n), other.received[n]);
            EXPECT_EQ("o" + std::to_string(n), closer.received[n]);
        }
    }
    EXPECT_FALSE(log.Has("did not close the data channel in time"));
}

TEST(WebRTCFlow, FiveMebibytesOfFileSizedMessagesCrossByteExactFromTheAnsweringSide) {
    SafeLogCapture log;
    LinkPair pair;
    ASSERT_TRUE(pair.Open()) << LogTail(log);
    LinkSide &offerer = *pair.pOfferer, &answerer = *pair.pAnswerer;
    /* The offer announces room for the message; without it a peer may send only 64 KiB. */
    ASSERT_FALSE(offerer.signals.empty());
    EXPECT_NE(std::string::npos, offerer.signals[0].sdp.find("a=max-message-size:" +
                                                             std::to_string(CORVALINTH_WEBRTC_MAX_MESSAGE)));

    const size_t nTotal = 5 * 1024 * 1024;
    size_t nSent = 0, nReceived = 0;
    bool bIntact = true;
    offerer.onData = [&](LinkSide &self, const std::string &msg) {
        bIntact = bIntact && msg == Pattern(nReceived, msg.size());
        nReceived += msg.size();
        self.received.clear();
    };
    ASSERT_TRUE(Pump(
        {&offerer, &answerer},
        [&]() {
            /* Paced as the agent paces its file: only while the channel has room. */
            while (nSent < nTotal && Corvalinth_WebRTC_CanSend(&answerer.link)) {
                size_t n = std::min(kFileMessage, nTotal - nSent);
                if (!Send(answerer, Pattern(nSent, n))) return true;
                nSent += n;
            }
            return nReceived >= nTotal;
        },
        60000));
    EXPECT_EQ(nTotal, nSent);
    EXPECT_EQ(nTotal, nReceived);
    EXPECT_TRUE(bIntact);
    EXPECT_FALSE(Send(answerer, std::string(CORVALINTH_WEBRTC_MAX_MESSAGE + 1, 'x')));
}

namespace {

/* A data packet of the protocol's framing around nPayload bytes of the pattern. */
std::string Packet(size_t nPayload) {
    xjson_obj_t *pHeader = Corvalinth_Proto_BuildData(7);
    xbyte_buffer_t out;
    XByteBuffer_Init(&out, 0, 0);
    std::string payload = Pattern(3, nPayload);
    std::string packet;
    if (pHeader != NULL &&
        Corvalinth_Proto_Build(&out, pHeader, (const uint8_t *)payload.data(), nPayload, XFALSE))
        packet.assign((const char *)out.pData, out.nUsed);
    XByteBuffer_Clear(&out);
    if (pHeader != NULL) XJSON_FreeObject(pHeader);
    return packet;
}

} // namespace

/* The stack hands a message longer than it delivers whole over in pieces; the packet's own header
 * says how long it is, and the receiving link joins the pieces. */
TEST(WebRTCFlow, APacketTheStackCutsIntoPiecesArrivesWhole) {
    SafeLogCapture log;
    LinkPair pair;
    ASSERT_TRUE(pair.Open()) << LogTail(log);
    LinkSide &offerer = *pair.pOfferer, &answerer = *pair.pAnswerer;
    const std::vector<std::string> packets = {Packet(200000), Packet(10),
                                              Packet(CORVALINTH_TRANSFER_CHUNK_SIZE),
                                              Packet(CORVALINTH_WEBRTC_MAX_MESSAGE - 100)};
    for (const std::string &p : packets) {
        ASSERT_FALSE(p.empty());
        ASSERT_TRUE(Send(offerer, p)) << p.size();
    }
    ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() { return answerer.received.size() >= packets.size(); }));
    ASSERT_EQ(packets.size(), answerer.received.size());
    for (size_t i = 0; i < packets.size(); i++) EXPECT_TRUE(packets[i] == answerer.received[i]) << i;
}

/* A hostile peer's pieces that run past the length their first piece announced join nothing: the
 * bytes are dropped, and what follows arrives as it was sent. */
TEST(WebRTCFlow, PiecesThatOverrunTheirPacketAreDropped) {
    SafeLogCapture log;
    LinkPair pair;
    ASSERT_TRUE(pair.Open()) << LogTail(log);
    LinkSide &offerer = *pair.pOfferer, &answerer = *pair.pAnswerer;
    const std::string packet = Packet(70000);
    ASSERT_TRUE(Send(offerer, packet.substr(0, RTC_WHOLE_MESSAGE_SIZE)));
    ASSERT_TRUE(Send(offerer, std::string(20000, 'x')));
    ASSERT_TRUE(Send(offerer, "after"));
    ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() { return !answerer.received.empty(); }));
    EXPECT_EQ("after", answerer.received[0]);
    EXPECT_EQ(1u, answerer.received.size());
    EXPECT_TRUE(log.Has("Dropping a WebRTC packet whose pieces overrun it"));
}

TEST(WebRTCFlow, AFullQueueHoldsTheSenderBackUntilTheEventThreadTakesIt) {
    SafeLogCapture log;
    LinkPair pair;
    ASSERT_TRUE(pair.Open()) << LogTail(log);
    LinkSide &offerer = *pair.pOfferer, &answerer = *pair.pAnswerer;

    /* The answering side's event thread stops taking: its queue fills to the bound, the library
     * stops reading, and the offering side's buffered amount climbs until it may not send. */
    const std::string chunk = Pattern(0, 60000);
    size_t nSent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Corvalinth_WebRTC_CanSend(&offerer.link) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(Send(offerer, chunk));
        nSent++;
        if (nSent % 16 == 0)
            Pump(
                {&offerer}, [] { return false; }, 5);
    }
    ASSERT_FALSE(Corvalinth_WebRTC_CanSend(&offerer.link)) << "the sender was never held back";
    XSync_Lock(&answerer.link.queueLock);
    size_t nQueued = answerer.link.nQueuedBytes;
    XSync_Unlock(&answerer.link.queueLock);
    EXPECT_LE(nQueued, (size_t)CORVALINTH_WEBRTC_QUEUE_MAX);

    /* Taking the queue lets everything through, whole and in order. */
    ASSERT_TRUE(Pump(
        {&offerer, &answerer}, [&]() { return answerer.received.size() == nSent; }, 60000));
    for (const std::string &m : answerer.received) ASSERT_EQ(chunk, m);
}

TEST(WebRTCFlow, AChannelSilentPastItsLimitIsClosedSoTrafficGoesBackToTheRelay) {
    SafeLogCapture log;
    LinkPair pair;
    ASSERT_TRUE(pair.Open()) << LogTail(log);
    LinkSide &offerer = *pair.pOfferer, &answerer = *pair.pAnswerer;
    /* Without a known keep-alive cadence there is no limit: however long it stays quiet. */
    EXPECT_EQ(0u, Corvalinth_WebRTC_IdleLimitMs(0));
    EXPECT_EQ(2 * 5000u + CORVALINTH_WEBRTC_IDLE_MARGIN_MS, Corvalinth_WebRTC_IdleLimitMs(5000));
    usleep(400 * 1000);
    EXPECT_FALSE(Corvalinth_WebRTC_CheckIdle(&offerer.link, 0));
    EXPECT_TRUE(Corvalinth_WebRTC_IsConnected(&offerer.link));

    /* The answering side stops taking from the channel, as a path that drops everything looks. */
    rtcSetMessageCallback(CORVALINTH_DC(&answerer.link), NULL);
    ASSERT_TRUE(Send(offerer, "into the void"));
    ASSERT_TRUE(Send(answerer, "fresh"));
    ASSERT_TRUE(Pump({&offerer, &answerer}, [&]() { return offerer.received.size() == 1; }));
    EXPECT_FALSE(Corvalinth_WebRTC_CheckIdle(&offerer.link, 1000)) << "a message just arrived";

    ASSERT_TRUE(
        Pump({&offerer, &answerer}, [&]() { return Corvalinth_WebRTC_CheckIdle(&answerer.link, 300); }));
    EXPECT_FALSE(Corvalinth_WebRTC_IsConnected(&answerer.link));
    EXPECT_EQ(-1, CORVALINTH_PC(&answerer.link));
    EXPECT_TRUE(log.Has("WebRTC data channel carried nothing for"));
    EXPECT_FALSE(Send(answerer, "goes by the relay"));
}
