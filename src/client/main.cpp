/* corvcli: start-up, the service loop and the fixed shutdown order. */
#include "addr.h"
#include "api.h"
#include "args.h"
#include "client.h"
#include "conio.h"
#include "log.h"
#include "logger.h"
#include "relay.h"
#include "sig.h"
#include "sock.h"
#include "sock_io.h"
#include "str.h"
#include "xver.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
/* Sanitized builds only: GLib (through GStreamer) keeps a block from its library constructor for
 * the whole process; only the slow unwinder shows that constructor, which the leak suppressions
 * set aside (tests/support/lsan.supp). */
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
#endif

#define CORVALINTH_PUMP_CHUNK 4096
#define CORVALINTH_SERVICE_TIMEOUT_MS 100

static void Corvalinth_Client_SignalCallback(int nSig) {
    (void)nSig;
    g_bFinish = 1;
}

/* Reads the console and hands every piece whole to the event thread through the bridge. It is
 * never joined: it stays blocked in the read until the process ends. */
static int Corvalinth_Client_StdinPump(void *pArg) {
    (void)pArg;
    uint8_t buffer[CORVALINTH_PUMP_CHUNK];

    for (;;) {
        int nErrno = 0;
        int nRead = XConIO_Read(0, buffer, sizeof(buffer), &nErrno);
        if (nRead < 0 && nErrno == EINTR) continue;
        if (nRead <= 0) break;

        int nSent = 0;
        while (nSent < nRead) {
            xsock_io_err_t eError = XSOCK_IO_OK;
            int nResult = XSock_SendRaw(g_nStdinBridge[1], buffer + nSent, (size_t)(nRead - nSent), &eError);
            if (nResult <= 0 && eError == XSOCK_IO_INTR) continue;
            if (nResult <= 0) {
                OPENSSL_cleanse(buffer, sizeof(buffer));
                return 0;
            }
            nSent += nResult;
        }
    }

    OPENSSL_cleanse(buffer, sizeof(buffer));
    XSock_ShutdownSend(g_nStdinBridge[1]);
    return 0;
}

/* Every exit before the service loop: the password typed at the prompt must not outlive it. */
static int Corvalinth_Client_EarlyExit(corvalinth_ctx_t *pCtx, corvalinth_cfg_t *pCfg, xapi_t *pApi) {
    Corvalinth_Client_Shutdown(pCtx, pCfg, pApi);
    XLog_Destroy();
    return -1;
}

int main(int argc, char *argv[]) {
    XLog_Init(NULL, 201, XTRUE);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_TimeFormatSet(XLOG_TIME);
    XLog_IndentSet(XTRUE);
    XLog_FlagsSet(200);

    int signals[] = {SIGTERM, SIGINT};
    XSig_Register(signals, 2, Corvalinth_Client_SignalCallback);

    static corvalinth_ctx_t ctx;
    static corvalinth_cfg_t cfg;
    Corvalinth_Client_Init(&ctx);

    XSTATUS nStatus = Corvalinth_ParseArgs(&cfg, argc, argv);
    if (nStatus < 0) {
        Corvalinth_DisplayUsage(argv[0]);
        return Corvalinth_Client_EarlyExit(&ctx, &cfg, NULL);
    }
    if (nStatus == 0) return Corvalinth_Client_EarlyExit(&ctx, &cfg, NULL);

    XLog_Display(XLOG_NOTE, XTRUE, "Starting corvalinth client v%s", Corvalinth_GetVersionLong());
    XLog_Display(XLOG_NOTE, XTRUE, "libnuvrek v%s", Nuvrek_Version());
    ctx.bAuthDone = XFALSE;
    ctx.pCfg = &cfg;

    if (xstrused(cfg.sApiUrl) && xstrused(cfg.sApiToken)) {
        XLog_Display(XLOG_INFO, XTRUE, "Fetching relay connection envelope from API: %s", cfg.sApiUrl);
        if (!Corvalinth_Relay_FetchEnvelope(&cfg)) {
            XLog_Display(XLOG_ERROR, XTRUE, "Failed to fetch relay connection envelope");
            return Corvalinth_Client_EarlyExit(&ctx, &cfg, NULL);
        }
    }

    static xapi_t api;
    XAPI_Init(&api, Corvalinth_Client_ServiceCallback, &ctx);

    if (!xstrused(cfg.sSignalingUrl)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Signaling URL is required");
        return Corvalinth_Client_EarlyExit(&ctx, &cfg, NULL);
    }

    xlink_t link;
    if (XLink_Parse(&link, cfg.sSignalingUrl) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to parse URL: %s", cfg.sSignalingUrl);
        return Corvalinth_Client_EarlyExit(&ctx, &cfg, NULL);
    }

    xapi_endpoint_t endpt;
    XAPI_InitEndpoint(&endpt);
    endpt.eType = XAPI_WS;
    endpt.eRole = XAPI_CLIENT;
    endpt.pAddr = link.sAddr;
    endpt.pUri = link.sUri;
    endpt.nPort = link.nPort;
    endpt.bTLS = xstrcmp(link.sProtocol, "wss");
    endpt.pSessionData = &ctx;
    if (XAPI_AddEndpoint(&api, &endpt) < 0) return Corvalinth_Client_EarlyExit(&ctx, &cfg, &api);

    if (XSock_CreatePair(g_nStdinBridge) != 1) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create stdin bridge socket pair: error(%d)", errno);
        return Corvalinth_Client_EarlyExit(&ctx, &cfg, &api);
    }
    XSock_SetNonBlockFD(g_nStdinBridge[0], XTRUE);

    try {
        std::thread(Corvalinth_Client_StdinPump, nullptr).detach();
    } catch (const std::system_error &error) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to start stdin pump thread: error(%lu)",
                     (unsigned long)error.code().value());
        return Corvalinth_Client_EarlyExit(&ctx, &cfg, &api);
    }

    XAPI_InitEndpoint(&endpt);
    endpt.eType = XAPI_EVENT;
    endpt.eRole = XAPI_CUSTOM;
    endpt.nFD = g_nStdinBridge[0];
    endpt.nEvents = XAPI_EVENT_READ;
    endpt.bUnix = XTRUE;
    endpt.pSessionData = &ctx;
    if (XAPI_AddEndpoint(&api, &endpt) < 0) return Corvalinth_Client_EarlyExit(&ctx, &cfg, &api);

    XSOCKET nPipeFd = Corvalinth_WebRTC_GetPipeFd(&ctx.webrtc);
    if (nPipeFd >= 0) {
        XAPI_InitEndpoint(&endpt);
        endpt.eType = XAPI_EVENT;
        endpt.eRole = XAPI_CUSTOM;
        endpt.nFD = nPipeFd;
        endpt.nEvents = XAPI_EVENT_READ;
        endpt.bUnix = XTRUE;
        endpt.pSessionData = &ctx;
        if (XAPI_AddEndpoint(&api, &endpt) < 0)
            XLog_Display(XLOG_WARN, XTRUE, "Failed to register WebRTC notification pipe");
    }

    while (XAPI_Service(&api, CORVALINTH_SERVICE_TIMEOUT_MS) == XEVENTS_SUCCESS && !g_bFinish) {}

    Corvalinth_Client_Shutdown(&ctx, &cfg, &api);
    Corvalinth_WebRTC_Cleanup();
    XLog_Destroy();
    return 0;
}
