/*
 * Asks the API server for a relay session for one device and puts the answer into the client
 * configuration. The device id goes out as a small JSON body with the API token as a bearer
 * header, under one deadline for the whole exchange. The outcome is then sorted into timeout,
 * size, transport, HTTP status, empty body and JSON errors, each recorded as a connect ending.
 * Only an answer that passes them all reaches the configuration, where it replaces the token and
 * routing key and, when supplied, the signaling URL and ICE servers.
 */
#include "relay.h"

#include "check.h"
#include "common.h"
#include "data/json.h"
#include "data/str.h"
#include "ending.h"
#include "net/http.h"
#include "net/sock.h"
#include "sys/log.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#define CORVALINTH_RELAY_URL_SIZE 2112
#define CORVALINTH_RELAY_BODY_SIZE 2048
#define CORVALINTH_RELAY_AUTH_SIZE 2048

/* {"deviceId": "<id>"} with the id as a JSON string: quotes, backslashes and control bytes escaped
 * (backslash sequences in the id are the id's own bytes, never escapes). False when it does not fit. */
static xbool_t Corvalinth_Relay_BuildBody(const char *pDeviceId, char *pBody, size_t nSize) {
    // The position counts the bytes written so far, without a terminator. An id of a"b ends up as
    // {"deviceId":"a\"b"}.
    size_t nPos = xstrncpy(pBody, nSize, "{\"deviceId\":\"");
    for (const unsigned char *p = (const unsigned char *)pDeviceId; *p; p++) {
        char sEscape[8] = {0};
        if (*p == '"' || *p == '\\') {
            sEscape[0] = '\\';
            sEscape[1] = (char)*p;
        } else if (*p < 0x20) {
            snprintf(sEscape, sizeof(sEscape), "\\u%04x", *p);
        } else {
            // Bytes from 0x80 up pass unchanged, so a UTF-8 sequence is copied byte by byte and
            // stays intact.
            sEscape[0] = (char)*p;
        }
        size_t nLen = strlen(sEscape);
        if (nPos + nLen >= nSize) return XFALSE;
        memcpy(pBody + nPos, sEscape, nLen);
        nPos += nLen;
    }
    // The closing quote, brace and terminator need three bytes. With a 2048-byte buffer, position
    // 2045 still fits and 2046 is refused.
    if (nPos + 2 >= nSize) return XFALSE;
    memcpy(pBody + nPos, "\"}", 3);
    return XTRUE;
}

// Gives null alike for a missing member, one of another type and an empty string, so callers need
// a single test. Callers use the result while the JSON tree is still alive and copy what they
// keep.
static const char *Corvalinth_Relay_String(xjson_obj_t *pObj, const char *pName) {
    xjson_obj_t *pMember = XJSON_GetObject(pObj, pName);
    if (pMember == NULL || pMember->nType != XJSON_TYPE_STRING) return NULL;
    const char *pValue = XJSON_GetString(pMember);
    return xstrused(pValue) ? pValue : NULL;
}

/* Checks the answer and applies it: nothing is changed unless every required member is there. */
static xbool_t Corvalinth_Relay_ApplyEnvelope(corvalinth_cfg_t *pCfg, xjson_obj_t *pRoot) {
    const char *pSessionId = Corvalinth_Relay_String(pRoot, "sessionId");
    if (pSessionId == NULL) {
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect response is missing sessionId");
        return XFALSE;
    }

    xjson_obj_t *pRelay = XJSON_GetObject(pRoot, "relay");
    if (pRelay == NULL) {
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect response is missing relay envelope");
        return XFALSE;
    }
    // A relay member of another type, such as a string, is handled as one without a token and gets
    // the browserJwt message below. Past that test the pointer cannot be null, which the later
    // lookups rely on.
    if (pRelay->nType != XJSON_TYPE_OBJECT) pRelay = NULL;

    const char *pJwt = pRelay != NULL ? Corvalinth_Relay_String(pRelay, "browserJwt") : NULL;
    if (pJwt == NULL) {
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect response is missing relay.browserJwt");
        return XFALSE;
    }
    const char *pRoutingKey = Corvalinth_Relay_String(pRelay, "routingKey");
    if (pRoutingKey == NULL) {
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect response is missing relay.routingKey");
        return XFALSE;
    }

    // Every required member has been checked by now; a new required one must be tested above this
    // line, or a refused answer would leave the configuration half changed.
    xstrncpy(pCfg->sAccessToken, sizeof(pCfg->sAccessToken), pJwt);
    xstrncpy(pCfg->sRoutingKey, sizeof(pCfg->sRoutingKey), pRoutingKey);
    // Optional: without it the signaling URL already configured stays in use.
    const char *pRelayUrl = Corvalinth_Relay_String(pRelay, "relayUrl");
    if (pRelayUrl != NULL) xstrncpy(pCfg->sSignalingUrl, sizeof(pCfg->sSignalingUrl), pRelayUrl);

    xjson_obj_t *pIce = XJSON_GetObject(pRelay, "iceServers");
    if (pIce != NULL && pIce->nType == XJSON_TYPE_ARRAY) {
        // Gathered aside first, so a list without a usable entry leaves the configured servers
        // alone.
        corvalinth_ice_server_t servers[CORVALINTH_ICE_SERVERS_MAX];
        uint8_t nCount = 0;
        // Limits the entries looked at, not those accepted: a blank one among them is not made up
        // for by a later one.
        size_t nLength = XSTD_MIN(XJSON_GetArrayLength(pIce), (size_t)CORVALINTH_ICE_SERVERS_MAX);
        for (size_t i = 0; i < nLength; i++) {
            const char *pUrl = XJSON_GetString(XJSON_GetArrayItem(pIce, i));
            // The count moves only on a usable entry, so the result has no gaps: ["", "a", "b"]
            // fills slots 0 and 1 and gives a count of 2.
            if (xstrused(pUrl)) xstrncpy(servers[nCount++], CORVALINTH_ICE_SERVER_SIZE, pUrl);
        }
        if (nCount > 0) {
            // Copies just the filled slots; the rest of the local array was never initialised.
            memcpy(pCfg->sIceServers, servers, sizeof(servers[0]) * nCount);
            pCfg->nIceSrvCount = nCount;
        }
    }

    // One buffer per value, because all three texts are used in the same log call. The access
    // token is left out of the line.
    char sId[XLOG_PEER_TEXT_SIZE], sUrl[XLOG_PEER_TEXT_SIZE], sKey[XLOG_PEER_TEXT_SIZE];
    XLog_Display(XLOG_INFO, XTRUE, "Session connect: sessionId(%s), relayUrl(%s), routingKey(%s)",
                 XLog_PeerText(sId, sizeof(sId), pSessionId, strlen(pSessionId)),
                 XLog_PeerText(sUrl, sizeof(sUrl), pCfg->sSignalingUrl, strlen(pCfg->sSignalingUrl)),
                 XLog_PeerText(sKey, sizeof(sKey), pCfg->sRoutingKey, strlen(pCfg->sRoutingKey)));
    return XTRUE;
}

xbool_t Corvalinth_Relay_FetchEnvelope(corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK(pCfg != NULL && xstrused(pCfg->sApiUrl) && xstrused(pCfg->sApiToken) &&
                         xstrused(pCfg->sDeviceId),
                     XFALSE);

    // Comes before the request is built, so the bearer token is never sent to an endpoint the
    // check refuses.
    if (!Corvalinth_IsAPIEndpointAllowed(pCfg->sApiUrl)) {
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT,
                            "Invalid or unencrypted API endpoint not allowed: apiUrl(%s)", pCfg->sApiUrl);
        return XFALSE;
    }

    char sUrl[CORVALINTH_RELAY_URL_SIZE];
    char sBody[CORVALINTH_RELAY_BODY_SIZE];
    char sAuth[CORVALINTH_RELAY_AUTH_SIZE];
    xstrncpyf(sUrl, sizeof(sUrl), "%s%s", pCfg->sApiUrl, CORVALINTH_RELAY_CONNECT_PATH);
    if (!Corvalinth_Relay_BuildBody(pCfg->sDeviceId, sBody, sizeof(sBody))) {
        /* A cut body would be invalid JSON or name another device. */
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect request body is too long: url(%s)",
                            sUrl);
        return XFALSE;
    }
    xstrncpyf(sAuth, sizeof(sAuth), "Bearer %s", pCfg->sApiToken);

    xhttp_t http;
    xbool_t bResult = XFALSE;
    if (XHTTP_InitRequest(&http, XHTTP_POST, CORVALINTH_RELAY_CONNECT_PATH, NULL) < 0 ||
        XHTTP_AddHeader(&http, "Content-Type", "application/json") < 0 ||
        XHTTP_AddHeader(&http, "Accept", "application/json") < 0 ||
        XHTTP_AddHeader(&http, "Authorization", "%s", sAuth) < 0) {
        // No ending is recorded on this path; main records its general fetch failure when it sees
        // the false result.
        CORVALINTH_FAIL();
        OPENSSL_cleanse(sAuth, sizeof(sAuth));
        XHTTP_Clear(&http);
        return XFALSE;
    }
    // The local copy of the token is wiped before the blocking exchange, as on the failure path
    // above.
    OPENSSL_cleanse(sAuth, sizeof(sAuth));
    /* The limit counts the header too; a larger answer stops being read there, and is never parsed:
     * the JSON model holds many times the text of a document of tiny values. */
    http.nContentMax = http.nHeaderMax + CORVALINTH_RELAY_ANSWER_MAX;

    XSock_SetDeadline(CORVALINTH_RELAY_EXCHANGE_MS);
    xhttp_status_t eStatus = XHTTP_EasyPerform(&http, sUrl, (const uint8_t *)sBody, strlen(sBody));
    // Asked while the deadline is still set, and only for an exchange that did not complete, so a
    // finished answer is never called a timeout.
    const char *pRanOut = eStatus != XHTTP_COMPLETE ? XSock_DeadlineStep() : NULL;
    XSock_SetDeadline(0);
    if (pRanOut != NULL) {
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect timed out after %d s while %s: url(%s)",
                            CORVALINTH_RELAY_EXCHANGE_MS / 1000, pRanOut, sUrl);
    } else if (eStatus == XHTTP_BIGCNT ||
               (eStatus == XHTTP_COMPLETE && XHTTP_GetBodySize(&http) > CORVALINTH_RELAY_ANSWER_MAX)) {
        // The reading limit covers header and body together, so the body needs its own test. With
        // limits of, say, 16 and 64, reading may go to 80, and a header of 10 would let a body of
        // 70 complete.
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect response is too large");
    } else if (eStatus != XHTTP_COMPLETE) {
        /* The reason may quote what the server presented. */
        char sReason[XLOG_PEER_TEXT_SIZE];
        XLog_PeerText(sReason, sizeof(sReason), http.sSockError, strlen(http.sSockError));
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect request failed: url(%s), status(%s%s%s)",
                            sUrl, XHTTP_GetStatusStr(eStatus), xstrused(sReason) ? ": " : "", sReason);
    } else if (http.nStatusCode < 200 || http.nStatusCode > 299) {
        // Redirects land here too: a 302 is outside 200 to 299 and is reported as an error.
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT,
                            "Session connect API returned HTTP error: url(%s), code(%u)", sUrl,
                            (unsigned)http.nStatusCode);
        size_t nBody = XHTTP_GetBodySize(&http);
        if (nBody > 0) {
            /* The body is the server's text: shown only made safe for the terminal and cut short. */
            char sSafe[XLOG_PEER_TEXT_SIZE];
            XLog_Display(XLOG_ERROR, XTRUE, "Session connect response body: %s",
                         XLog_PeerText(sSafe, sizeof(sSafe), (const char *)XHTTP_GetBody(&http), nBody));
        }
    } else if (XHTTP_GetBodySize(&http) == 0) {
        // Even a success status such as 204 fails here, since the session details can come only
        // from a body.
        Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session connect response is empty");
    } else {
        xjson_t json;
        if (!XJSON_Parse(&json, NULL, (const char *)XHTTP_GetBody(&http), XHTTP_GetBodySize(&http))) {
            char sError[256], sSafe[XLOG_PEER_TEXT_SIZE];
            size_t nError = XJSON_GetErrorStr(&json, sError, sizeof(sError));
            /* The error quotes the relay's byte at the position. */
            Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Failed to parse session connect response JSON: %s",
                                XLog_PeerText(sSafe, sizeof(sSafe), sError, nError));
        } else
            bResult = Corvalinth_Relay_ApplyEnvelope(pCfg, json.pRootObj);
        // Runs after a failed parse as well, and only once the error text has been read or the
        // members copied.
        XJSON_Destroy(&json);
    }

    // Must stay after the branches above, which read the body and the socket error out of this
    // object.
    XHTTP_Clear(&http);
    return bResult;
}
