/*
 * The relay service's session-connect call: one blocking HTTPS POST of the device id with the API
 * token, whose answer (the relay envelope) replaces the signalling URL, access token, routing key
 * and ICE servers for this run.
 */
#ifndef CORVALINTH_RELAY_H
#define CORVALINTH_RELAY_H

#include "config.h"
#include "xstd.h"

#define CORVALINTH_RELAY_CONNECT_PATH "/api/v1/sessions/connect"
/* The largest session-connect answer body taken: an envelope holds a few hundred bytes. */
#define CORVALINTH_RELAY_ANSWER_MAX (64 * 1024)
/* The whole session-connect exchange (resolving, connecting, TLS, request and answer) ends after
 * this long, however slowly the server keeps sending. */
#define CORVALINTH_RELAY_EXCHANGE_MS 30000

/* True when the envelope was obtained and applied; the record is unchanged on every failure. */
xbool_t Corvalinth_Relay_FetchEnvelope(corvalinth_cfg_t *pCfg);

#endif /* CORVALINTH_RELAY_H */
