/* The relay call for builds without the blocking HTTP client: every call fails, before any
 * connection is made, so the client starts only with a configured signalling URL and key. */
#include "log.h"
#include "relay.h"

xbool_t Corvalinth_Relay_FetchEnvelope(corvalinth_cfg_t *pCfg) {
    XLog_Display(XLOG_ERROR, XTRUE, "Session connect request failed: url(%s), status(%s)",
                 pCfg != NULL ? pCfg->sApiUrl : "", "no HTTP client in this build");
    return XFALSE;
}
