/* The session-connect call taking any answer body from the API server: the relay envelope is applied
 * only when it is whole, and then only to the four settings it may replace (signalling URL, access
 * token, routing key, ICE servers); on every failure the settings are left exactly as they were.
 * The answer crosses a real TLS connection from a local server.
 *
 * Input: [piece size][body]. The body goes out as a 200 answer with its Content-Length, written in
 * pieces of 16 * (1 + the first byte) bytes. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <string>

#include "args.h"
#include "data/str.h"
#include "fuzz_tls_peer.h"
#include "relay.h"
#include "sys/log.h"

static std::unique_ptr<corv_fuzz::TlsPeer> g_peer;
static corvalinth_cfg_t g_cfg, g_before;

static void Check(bool bCond) {
    if (!bCond) abort();
}

static bool Terminated(const char *pText, size_t nSize) {
    return memchr(pText, '\0', nSize) != NULL;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    XLog_Init("fuzz", 0, 0);
    g_peer = std::make_unique<corv_fuzz::TlsPeer>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    std::string body((const char *)pData + 1, nSize - 1);
    g_peer->Answer("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   16 * ((size_t)pData[0] + 1), false);

    Corvalinth_InitConfig(&g_cfg);
    xstrncpyf(g_cfg.sApiUrl, sizeof(g_cfg.sApiUrl), "https://127.0.0.1:%d", g_peer->Port());
    xstrncpy(g_cfg.sApiToken, sizeof(g_cfg.sApiToken), "api-token-1");
    xstrncpy(g_cfg.sDeviceId, sizeof(g_cfg.sDeviceId), "dev1");
    xstrncpy(g_cfg.sSignalingUrl, sizeof(g_cfg.sSignalingUrl), "wss://configured/websock");
    xstrncpy(g_cfg.sAccessToken, sizeof(g_cfg.sAccessToken), "configured-token");
    xstrncpy(g_cfg.sRoutingKey, sizeof(g_cfg.sRoutingKey), "configured-rk");
    xstrncpy(g_cfg.sIceServers[0], sizeof(g_cfg.sIceServers[0]), "stun:configured:3478");
    g_cfg.nIceSrvCount = 1;
    memcpy(&g_before, &g_cfg, sizeof(g_cfg));

    xbool_t bApplied = Corvalinth_Relay_FetchEnvelope(&g_cfg);
    g_peer->Finish();
    if (!bApplied) {
        Check(!memcmp(&g_before, &g_cfg, sizeof(g_cfg)));
        return 0;
    }

    Check(Terminated(g_cfg.sAccessToken, sizeof(g_cfg.sAccessToken)) && g_cfg.sAccessToken[0]);
    Check(Terminated(g_cfg.sRoutingKey, sizeof(g_cfg.sRoutingKey)) && g_cfg.sRoutingKey[0]);
    Check(Terminated(g_cfg.sSignalingUrl, sizeof(g_cfg.sSignalingUrl)) && g_cfg.sSignalingUrl[0]);
    Check(g_cfg.nIceSrvCount >= 1 && g_cfg.nIceSrvCount <= CORVALINTH_ICE_SERVERS_MAX);
    for (int i = 0; i < g_cfg.nIceSrvCount; i++)
        Check(Terminated(g_cfg.sIceServers[i], sizeof(g_cfg.sIceServers[i])) && g_cfg.sIceServers[i][0]);

    /* Everything else as it was: put the four back and compare the whole record. */
    memcpy(g_cfg.sIceServers, g_before.sIceServers, sizeof(g_cfg.sIceServers));
    memcpy(g_cfg.sSignalingUrl, g_before.sSignalingUrl, sizeof(g_cfg.sSignalingUrl));
    memcpy(g_cfg.sAccessToken, g_before.sAccessToken, sizeof(g_cfg.sAccessToken));
    memcpy(g_cfg.sRoutingKey, g_before.sRoutingKey, sizeof(g_cfg.sRoutingKey));
    g_cfg.nIceSrvCount = g_before.nIceSrvCount;
    Check(!memcmp(&g_before, &g_cfg, sizeof(g_cfg)));
    return 0;
}
