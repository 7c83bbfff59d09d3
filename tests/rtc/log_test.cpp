/* The layer's logger: its own lines and GStreamer's, at the levels asked for. */
#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace {

std::mutex g_m;
std::vector<std::pair<rtcLogLevel, std::string>> g_lines;

void Capture(rtcLogLevel level, const char *message) {
    std::lock_guard<std::mutex> lock(g_m);
    g_lines.emplace_back(level, message);
}

size_t Count(const std::function<bool(rtcLogLevel, const std::string &)> &pred) {
    std::lock_guard<std::mutex> lock(g_m);
    size_t n = 0;
    for (auto &l : g_lines) n += pred(l.first, l.second);
    return n;
}

TEST(RtcLog, RoutesLayerAndGStreamerLinesAtTheLevelAsked) {
    rtcInitLogger(RTC_LOG_INFO, Capture);
    rtcConfiguration c = {};
    int pc = rtcCreatePeerConnection(&c);
    ASSERT_GE(pc, 0);
    int dc = rtcCreateDataChannel(pc, "x");
    ASSERT_GE(dc, 0);
    EXPECT_EQ(RTC_ERR_FAILURE, rtcSendMessage(dc, "x", 1));
    rtcDeletePeerConnection(pc);
    rtcCleanup(); /* the teardown, which logs too, is over */
    EXPECT_EQ(1u, Count([](rtcLogLevel l, const std::string &s) {
                  return l == RTC_LOG_WARNING && s.find("refused: not open") != std::string::npos;
              }));
    /* GStreamer's lines read "category function:line: text"; which categories speak while a
     * pipeline starts and stops depends on timing, that some do at INFO does not. */
    EXPECT_GT(Count([](rtcLogLevel l, const std::string &s) {
                  return l == RTC_LOG_INFO && std::regex_search(s, std::regex("^\\S+ \\S+:[0-9]+: "));
              }),
              0u)
        << "no GStreamer line at INFO";
    EXPECT_EQ(0u, Count([](rtcLogLevel l, const std::string &) { return l > RTC_LOG_INFO; }));

    rtcInitLogger(RTC_LOG_NONE, Capture);
    size_t before = Count([](rtcLogLevel, const std::string &) { return true; });
    pc = rtcCreatePeerConnection(&c);
    dc = rtcCreateDataChannel(pc, "x");
    rtcSendMessage(dc, "x", 1);
    rtcDeletePeerConnection(pc);
    rtcCleanup();
    EXPECT_EQ(before, Count([](rtcLogLevel, const std::string &) { return true; }));
}

} // namespace
