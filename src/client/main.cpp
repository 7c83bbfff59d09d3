/* corvcli: start-up, the service loop and the fixed shutdown order. */
#include "args.h"
#include "client.h"
#include "data/str.h"
#include "ending.h"
#include "logger.h"
#include "net/addr.h"
#include "net/api.h"
#include "net/sock.h"
#include "relay.h"
#include "sys/cli.h"
#include "sys/conio.h"
#include "sys/log.h"
#include "sys/sig.h"
#include "tell.h"
#include "xver.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <string.h>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
/* Sanitized builds only: GLib (through GStreamer) keeps a block from its library constructor for
 * the whole process; only the slow unwinder shows that constructor, which the leak suppressions
 * set aside (tests/support/lsan.supp). Sixteen frames reach every entry there (glib_asan.h);
 * the default thirty, unwound at every allocation, cost twice the time. */
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
#endif

#define CORVALINTH_SERVICE_TIMEOUT_MS 100
/* Every blocking step before the loop (connect, TLS handshake, the envelope's HTTP exchange). */
#define CORVALINTH_BLOCKING_TIMEOUT_MS 30000

static void Corvalinth_Client_SignalCallback(int nSig) {
    Corvalinth_End_NoteSignal(nSig);
    g_bFinish = 1;
}

static void Corvalinth_Client_WindowCallback(int nSig) {
    (void)nSig;
    g_bWindowChanged = 1;
}

/* Every way out: the terminal is restored and the password wiped before the line that says why. */
static int Corvalinth_Client_Exit(corvalinth_ctx_t *pCtx, corvalinth_cfg_t *pCfg, xapi_t *pApi) {
    Corvalinth_Client_Shutdown(pCtx, pCfg, pApi);
    Corvalinth_End_TakeSignal();
    /* The library's threads end before the logger they log through. */
    Corvalinth_WebRTC_Cleanup();
    XLog_Destroy();
    Corvalinth_End_ReportOnOwnLine(pCtx->bTermMidLine && XConIO_IsTerminal(CORVALINTH_STDERR_FD));
    return Corvalinth_End_Status();
}

int main(int argc, char *argv[]) {
    /* A closed standard input reads as an ended one, and the password prompt's terminal or a log
     * file cannot be taken for it. */
    XConIO_FillStandard();
    XLog_Init(NULL, CORVALINTH_LOG_LEVELS_V1, XTRUE);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_TimeFormatSet(XLOG_TIME);
    XLog_IndentSet(XTRUE);
    XLog_FlagsSet(200);
    /* Standard output carries only the remote terminal's bytes: a redirection gets them alone. */
    XLog_ScreenStderrSet(XTRUE);
    XLog_MaxFileSizeSet(CORVALINTH_LOG_FILE_MAX);
    /* A relay can make the client log the same kind of line as fast as it sends: error packets,
     * ICE candidates past those held. Each kind writes its few lines and a count. */
    XLog_RepeatLimitSet(CORVALINTH_LOG_REPEAT_LINES, CORVALINTH_LOG_REPEAT_WINDOW_MS);

    /* Without restarting, so a prompt read, a connect or a stalled exchange ends at once; each
     * ends the run with the terminal restored. */
    int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    XSig_RegisterInterrupting(signals, sizeof(signals) / sizeof(signals[0]),
                              Corvalinth_Client_SignalCallback);
    int winch[] = {SIGWINCH};
    XSig_Register(winch, 1, Corvalinth_Client_WindowCallback);
    XCLI_SetInterruptCheck(Corvalinth_End_Signalled);
    XSock_SetBlockingLimits(CORVALINTH_BLOCKING_TIMEOUT_MS, Corvalinth_End_Signalled);

    static corvalinth_ctx_t ctx;
    static corvalinth_cfg_t cfg;
    Corvalinth_Client_Init(&ctx);
    Corvalinth_Client_InstallLogSink(&ctx);

    XSTATUS nStatus = Corvalinth_ParseArgs(&cfg, argc, argv);
    if (nStatus == 2 || nStatus < 0) {
        Corvalinth_DisplayUsage(argv[0], nStatus == 2 ? XTRUE : XFALSE);
        if (nStatus < 0) Corvalinth_End_Set(CORVALINTH_END_CONFIG, NULL);
        return Corvalinth_Client_Exit(&ctx, &cfg, NULL);
    }
    if (nStatus == 0) return Corvalinth_Client_Exit(&ctx, &cfg, NULL);

    XLog_Display(XLOG_NOTE, XTRUE, "Starting corvalinth client v%s", Corvalinth_GetVersionLong());
    XLog_Display(XLOG_NOTE, XTRUE, "libnuvrek v%s", Nuvrek_Version());
    ctx.bAuthDone = XFALSE;
    ctx.pCfg = &cfg;

    if (xstrused(cfg.sApiUrl) && xstrused(cfg.sApiToken)) {
        XLog_Display(XLOG_INFO, XTRUE, "Fetching relay connection envelope from API: %s", cfg.sApiUrl);
        if (!Corvalinth_Relay_FetchEnvelope(&cfg)) {
            Corvalinth_End_TakeSignal();
            Corvalinth_End_Fail(CORVALINTH_END_CONNECT,
                                "Failed to fetch the relay connection envelope from %s", cfg.sApiUrl);
            return Corvalinth_Client_Exit(&ctx, &cfg, NULL);
        }
    }

    static xapi_t api;
    XAPI_Init(&api, Corvalinth_Client_ServiceCallback, &ctx);

    if (!xstrused(cfg.sSignalingUrl)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Signaling URL is required");
        Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Signaling URL is required");
        return Corvalinth_Client_Exit(&ctx, &cfg, NULL);
    }

    xlink_t link;
    if (!Corvalinth_Client_CheckSignalingUrl(cfg.sSignalingUrl, &link)) {
        /* The URL may be the envelope's, so the API server's text. */
        char sUrl[XLOG_PEER_TEXT_SIZE];
        XLog_PeerText(sUrl, sizeof(sUrl), cfg.sSignalingUrl, strlen(cfg.sSignalingUrl));
        Corvalinth_End_Fail(CORVALINTH_END_CONFIG, "Invalid signaling URL: %s (ws:// or wss:// with a host)",
                            sUrl);
        return Corvalinth_Client_Exit(&ctx, &cfg, NULL);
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
    /* Resolving, connecting and the TLS handshake happen here, blocking; the upgrade's timer then
     * takes what is left, so the whole exchange with the relay has one limit. */
    XSock_SetDeadline(CORVALINTH_UPGRADE_TIMEOUT_MS);
    int nAdded = XAPI_AddEndpoint(&api, &endpt);
    XSock_SetDeadline(0);
    if (nAdded < 0) {
        Corvalinth_End_TakeSignal();
        char sUrl[XLOG_PEER_TEXT_SIZE];
        Corvalinth_End_Set(CORVALINTH_END_CONNECT, "Failed to connect to the relay: %s",
                           XLog_PeerText(sUrl, sizeof(sUrl), cfg.sSignalingUrl, strlen(cfg.sSignalingUrl)));
        return Corvalinth_Client_Exit(&ctx, &cfg, &api);
    }

    /* Standard input is one of the loop's descriptors: no thread, no bridge, one wake-up a key. */
    XAPI_InitEndpoint(&endpt);
    endpt.eType = XAPI_EVENT;
    endpt.eRole = XAPI_CUSTOM;
    endpt.nFD = STDIN_FILENO;
    endpt.nCustomKind = CORVALINTH_SESSION_STDIN;
    endpt.nEvents = XAPI_EVENT_READ;
    endpt.bUnix = XTRUE;
    endpt.pSessionData = &ctx;
    if (XAPI_AddEndpoint(&api, &endpt) < 0) {
        Corvalinth_End_Set(CORVALINTH_END_CONFIG, "Failed to watch standard input");
        return Corvalinth_Client_Exit(&ctx, &cfg, &api);
    }

    XSOCKET nPipeFd = Corvalinth_WebRTC_GetPipeFd(&ctx.webrtc);
    if (nPipeFd >= 0) {
        XAPI_InitEndpoint(&endpt);
        endpt.eType = XAPI_EVENT;
        endpt.eRole = XAPI_CUSTOM;
        endpt.nFD = nPipeFd;
        endpt.nCustomKind = CORVALINTH_SESSION_PIPE;
        endpt.nEvents = XAPI_EVENT_READ;
        endpt.bUnix = XTRUE;
        endpt.pSessionData = &ctx;
        if (XAPI_AddEndpoint(&api, &endpt) < 0)
            XLog_Display(XLOG_WARN, XTRUE, "Failed to register WebRTC notification pipe");
    }

    while (XAPI_Service(&api, Corvalinth_Client_NextWaitMs(&ctx, CORVALINTH_SERVICE_TIMEOUT_MS)) ==
               XEVENTS_SUCCESS &&
           !g_bFinish) {}
    /* Before the shutdown closes the relay's session, which would read as a lost connection. */
    Corvalinth_End_TakeSignal();

    return Corvalinth_Client_Exit(&ctx, &cfg, &api);
}
