/*
 * The client's shutdown order: the password buffer wiped whole, and the WebRTC notification
 * socket closed exactly once although both its API session and the link hold it.
 */
#include <gtest/gtest.h>

#include "args.h"
#include "client.h"
#include "data/str.h"
#include "logcapture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

using corv_test::LogCapture;

namespace {

std::mutex g_closeLock;
std::vector<int> g_closed;
std::atomic<bool> g_recording{false};

} // namespace

/* Every close in this program passes here while a test records them. */
extern "C" int close(int nFD) {
    if (g_recording) {
        std::lock_guard<std::mutex> lock(g_closeLock);
        g_closed.push_back(nFD);
    }
    return (int)syscall(SYS_close, nFD);
}

TEST(Shutdown, ClosesTheNotificationSocketOnceAndWipesThePassword) {
    LogCapture logs;
    static corvalinth_ctx_t ctx;
    static corvalinth_cfg_t cfg;
    Corvalinth_Client_Init(&ctx);
    Corvalinth_InitConfig(&cfg);
    xstrncpy(cfg.sSecret, sizeof(cfg.sSecret), "typed password");
    ctx.pCfg = &cfg;

    int nRead = Corvalinth_WebRTC_GetPipeFd(&ctx.webrtc);
    int nWrite = ctx.webrtc.nPipeFds[1];
    ASSERT_GE(nRead, 0);
    ASSERT_GE(nWrite, 0);

    static xapi_t api;
    XAPI_Init(&api, Corvalinth_Client_ServiceCallback, &ctx);
    xapi_endpoint_t endpt;
    XAPI_InitEndpoint(&endpt);
    endpt.eType = XAPI_EVENT;
    endpt.eRole = XAPI_CUSTOM;
    endpt.nFD = nRead;
    endpt.nCustomKind = CORVALINTH_SESSION_PIPE;
    endpt.nEvents = XAPI_EVENT_READ;
    endpt.bUnix = XTRUE;
    endpt.pSessionData = &ctx;
    ASSERT_EQ(1, XAPI_AddEndpoint(&api, &endpt));
    ASSERT_NE(nullptr, ctx.pPipeSession);

    g_closed.clear();
    g_recording = true;
    Corvalinth_Client_Shutdown(&ctx, &cfg, &api);
    g_recording = false;

    std::lock_guard<std::mutex> lock(g_closeLock);
    EXPECT_EQ(1, std::count(g_closed.begin(), g_closed.end(), nRead));
    EXPECT_EQ(1, std::count(g_closed.begin(), g_closed.end(), nWrite));
    EXPECT_EQ(nullptr, ctx.pPipeSession);
    EXPECT_EQ(std::string(sizeof(cfg.sSecret), '\0'), std::string(cfg.sSecret, sizeof(cfg.sSecret)));
}
