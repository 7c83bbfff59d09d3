/* Many short connections in a row: open, transfer, close and delete in varying orders, so that
 * rare races of set-up and teardown show up as a failure here rather than in the field. */
#include "rtc_fixture.h"

#include <thread>

using namespace corv_test;

namespace {

TEST(RtcStress, FiftyOpenTransferCloseRuns) {
    const int runs = 50;
    for (int i = 0; i < runs; i++) {
        SCOPED_TRACE(i);
        auto a = std::make_unique<RtcSide>();
        auto b = std::make_unique<RtcSide>();
        ASSERT_GE(a->pc, 0);
        ASSERT_GE(b->pc, 0);
        Connect(*a, *b);
        ASSERT_GE(a->Offer(), 0);
        ASSERT_TRUE(a->WaitEvent("open", 20));
        ASSERT_TRUE(b->WaitEvent("open", 20));
        size_t chunk = i % 2 ? 64 * 1024 : 16 * 1024;
        std::string ab = Payload(256 * 1024, i), ba = Payload(256 * 1024, i + 1000);
        ASSERT_TRUE(SendAll(a->Dc(), ab, chunk));
        ASSERT_TRUE(SendAll(b->Dc(), ba, chunk));
        ASSERT_TRUE(b->WaitBytes(ab.size(), 20));
        ASSERT_TRUE(a->WaitBytes(ba.size(), 20));
        ASSERT_EQ(Sha256Hex(ab), Sha256Hex(b->Received()));
        ASSERT_EQ(Sha256Hex(ba), Sha256Hex(a->Received()));
        switch (i % 4) {
            case 0: /* the offerer closes its channel, then both go */
                rtcClose(a->Dc());
                ASSERT_TRUE(b->WaitEvent("closed", 20));
                break;
            case 1: /* the answerer deletes its whole connection at once */
                rtcDeletePeerConnection(b->pc);
                b->pc = -1;
                ASSERT_TRUE(a->WaitEvent("closed", 20));
                break;
            case 2: /* both closed at the same moment from two threads */
            {
                std::thread t([&] { rtcClosePeerConnection(b->pc); });
                rtcClosePeerConnection(a->pc);
                t.join();
                ASSERT_TRUE(a->WaitEvent("closed", 20));
                ASSERT_TRUE(b->WaitEvent("closed", 20));
                break;
            }
            default: /* deleted in the middle of traffic */
                SendAll(a->Dc(), ab, chunk);
                break;
        }
        if (i % 2) std::swap(a, b); /* delete either side first */
        a.reset();
        b.reset();
    }
}

} // namespace
