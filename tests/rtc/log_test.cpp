/* The layer's logger: its own lines and GStreamer's, at the levels asked for. */
#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <fstream>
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

/* Where the webrtcbin side is linked in (the sanitizer build), GStreamer's own answer; elsewhere it
 * sits in the module, which the maps of the process show. */
extern "C" int gst_is_initialized(void) __attribute__((weak));

bool GStreamerStarted() {
    if (gst_is_initialized != nullptr) return gst_is_initialized() != 0;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libgstreamer") != std::string::npos) return true;
    return false;
}

/* A program's clean-up silences the layer whether or not it ever made a peer connection: that
 * must not start GStreamer (its registry scan made every sanitized exit seconds long). Each test
 * runs in a process of its own, so nothing has started it before. */
TEST(RtcLog, SilencingALayerThatNeverStartedStartsNothing) {
    ASSERT_FALSE(GStreamerStarted());
    rtcInitLogger(RTC_LOG_NONE, Capture);
    rtcCleanup();
    EXPECT_FALSE(GStreamerStarted());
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
     * pipeline starts and stops depends on timing, that some do at INFO does not. The expression is
     * compiled once: compiled again for every line, its allocations, each unwound through the
     * DWARF tables in the sanitizer build (glib_asan.h), took twenty seconds. */
    const std::regex gstLine("^\\S+ \\S+:[0-9]+: ");
    EXPECT_GT(Count([&gstLine](rtcLogLevel l, const std::string &s) {
                  return l == RTC_LOG_INFO && std::regex_search(s, gstLine);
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
