/*
 * Moves client settings between a configuration record and JSON text on disk. Loading parses the
 * whole file first and only then overlays the present values on the caller's record, so several
 * files can be applied in turn and a file that fails to parse changes nothing. Saving goes the
 * other way: it builds a JSON tree, dumps it to text and hands that to the private-file writer.
 * The log section has its own load and save pair, which shares the level words with the log flags,
 * while the ICE server list is rebuilt on each load instead of overlaid.
 */
#include "config.h"

#include "check.h"
#include "common.h"
#include "data/buf.h"
#include "data/str.h"
#include "sys/log.h"
#include "sys/xfs.h"

#include <errno.h>
#include <string.h>

// Ties a word accepted or written in "levels" to its log flag. Several words may share one flag,
// as "panic" and "fatal" do.
typedef struct {
    const char *pWord;
    uint16_t nFlag;
} corvalinth_level_word_t;

/* Checked in this order; an entry counts when it begins with the word. */
static const corvalinth_level_word_t g_levelWords[] = {
    {"panic", XLOG_FATAL}, {"fatal", XLOG_FATAL},  {"error", XLOG_ERROR},
    {"warn", XLOG_WARN},   {"warning", XLOG_WARN}, {"note", XLOG_NOTE},
    {"info", XLOG_INFO},   {"debug", XLOG_DEBUG},  {"trace", XLOG_TRACE},
};

// The item is created from the array's own pool. Once added it belongs to the array; if adding
// fails it is still ours and must be freed here. Either failure just leaves the entry out, and the
// caller is not told.
static void Corvalinth_AddArrayString(xjson_obj_t *pArray, const char *pText) {
    xjson_obj_t *pItem = XJSON_NewString(pArray->pPool, NULL, pText);
    if (pItem != NULL && XJSON_AddObject(pArray, pItem) != XJSON_ERR_NONE) XJSON_FreeObject(pItem);
}

// A missing or empty value leaves pDst as it was, which lets a later file override only what it
// names. It also means a file cannot blank out a text that is already set.
static void Corvalinth_CopyIfUsed(char *pDst, size_t nSize, xjson_obj_t *pRoot, const char *pName) {
    const char *pValue = XJSON_GetString(XJSON_GetObject(pRoot, pName));
    if (xstrused(pValue)) xstrncpy(pDst, nSize, pValue);
}

// Only a real JSON boolean counts: "toScreen": "true" or "toScreen": 1 leaves *pDst alone, while
// an explicit false does overwrite an earlier true.
static void Corvalinth_LoadBool(xbool_t *pDst, xjson_obj_t *pLog, const char *pName) {
    xjson_obj_t *pObj = XJSON_GetObject(pLog, pName);
    if (pObj != NULL && pObj->nType == XJSON_TYPE_BOOLEAN) *pDst = XJSON_GetBool(pObj) ? XTRUE : XFALSE;
}

// Returns the new flag set for "levels". The words found replace nFlags instead of adding to it;
// nFlags comes back untouched when the member is missing, is not an array or holds no known word.
static uint16_t Corvalinth_LoadLevels(xjson_obj_t *pLevels, uint16_t nFlags) {
    if (pLevels == NULL || pLevels->nType != XJSON_TYPE_ARRAY) return nFlags;
    uint16_t nCollected = 0;
    xbool_t bMatched = XFALSE;

    size_t nLength = XJSON_GetArrayLength(pLevels);
    for (size_t i = 0; i < nLength; i++) {
        xjson_obj_t *pItem = XJSON_GetArrayItem(pLevels, i);
        if (pItem == NULL || pItem->nType != XJSON_TYPE_STRING) continue;
        const char *pText = XJSON_GetString(pItem);
        // Here xstrncasecmp is a match test, true when the first three characters agree in any
        // case. "all" wins at once, whatever was collected before it.
        if (xstrncasecmp(pText, "all", 3)) return XLOG_ALL;

        for (const corvalinth_level_word_t &word : g_levelWords) {
            // Comparing only the length of the word makes this a prefix test, so "Errors" sets
            // XLOG_ERROR. The break lets one entry set at most one flag.
            if (xstrncasecmp(pText, word.pWord, strlen(word.pWord))) {
                nCollected |= word.nFlag;
                bMatched = XTRUE;
                break;
            }
        }
    }

    // For ["error", "info", "foo"] the result is XLOG_ERROR | XLOG_INFO | XLOG_NONE, with "foo"
    // ignored; for ["foo"] alone it is the old nFlags.
    return bMatched ? (uint16_t)(nCollected | XLOG_NONE) : nFlags;
}

// A root without a "log" object is a success that leaves the record alone, since the section is
// optional.
int Corvalinth_LogLoad(corvalinth_log_t *pLog, xjson_obj_t *pRoot) {
    CORVALINTH_CHECK(pLog != NULL && pRoot != NULL, 0);
    xjson_obj_t *pObj = XJSON_GetObject(pRoot, "log");
    if (pObj == NULL || pObj->nType != XJSON_TYPE_OBJECT) return 1;

    Corvalinth_LoadBool(&pLog->bToScreen, pObj, "toScreen");
    Corvalinth_LoadBool(&pLog->bLogRTC, pObj, "logRTC");
    Corvalinth_LoadBool(&pLog->bFlush, pObj, "flush");

    const char *pPath = XJSON_GetString(XJSON_GetObject(pObj, "path"));
    if (xstrused(pPath)) {
        xstrncpy(pLog->sPath, sizeof(pLog->sPath), pPath);
        /* A directory without an explicit "toFile" means the user wants the file. */
        if (XJSON_GetObject(pObj, "toFile") == NULL) pLog->bToFile = XTRUE;
    }
    // Has to follow the path step so that an explicit value has the last word: "path" with
    // "toFile": false ends with the file off. A "toFile" that is not a boolean blocks the implied
    // switch above too, so the earlier setting stays.
    Corvalinth_LoadBool(&pLog->bToFile, pObj, "toFile");
    Corvalinth_CopyIfUsed(pLog->sIdent, sizeof(pLog->sIdent), pObj, "ident");

    pLog->nFlags = Corvalinth_LoadLevels(XJSON_GetObject(pObj, "levels"), pLog->nFlags);
    // Derived from the record, so it is computed last, after the flags and switches have their
    // final values.
    pLog->nRTCLevel = (uint8_t)Corvalinth_LogGetRTCLevel(pLog);
    return 1;
}

void Corvalinth_LogAddLevel(xjson_obj_t *pArray, const char *pLevel) {
    CORVALINTH_CHECK_VOID(pArray != NULL && pArray->nType == XJSON_TYPE_ARRAY);
    if (xstrused(pLevel)) Corvalinth_AddArrayString(pArray, pLevel);
}

int Corvalinth_LogSave(const corvalinth_log_t *pLog, xjson_obj_t *pRoot) {
    CORVALINTH_CHECK(pLog != NULL && pRoot != NULL, 0);
    xjson_obj_t *pObj = XJSON_GetOrCreateObject(pRoot, "log", 1);
    CORVALINTH_CHECK(pObj != NULL, 0);

    XJSON_AddBool(pObj, "logRTC", pLog->bLogRTC);
    XJSON_AddBool(pObj, "toScreen", pLog->bToScreen);
    XJSON_AddBool(pObj, "toFile", pLog->bToFile);
    XJSON_AddBool(pObj, "flush", pLog->bFlush);
    XJSON_AddStrIfUsed(pObj, "path", pLog->sPath);
    XJSON_AddStrIfUsed(pObj, "ident", pLog->sIdent);

    // Levels are stored as separate words even when all are set. XLOG_FATAL is written once, as
    // "panic", which the loader maps back to the same flag.
    if (pLog->nFlags != 0) {
        static const corvalinth_level_word_t saved[] = {
            {"panic", XLOG_FATAL}, {"error", XLOG_ERROR}, {"warn", XLOG_WARN},   {"note", XLOG_NOTE},
            {"info", XLOG_INFO},   {"debug", XLOG_DEBUG}, {"trace", XLOG_TRACE},
        };
        xjson_obj_t *pLevels = XJSON_GetOrCreateArray(pObj, "levels", 1);
        for (const corvalinth_level_word_t &word : saved)
            if (pLevels != NULL && (pLog->nFlags & word.nFlag)) Corvalinth_LogAddLevel(pLevels, word.pWord);
    }

    return 1;
}

xbool_t Corvalinth_WebRTC_LoadIceServers(corvalinth_ice_server_t *pList, uint8_t *pCount,
                                         xjson_obj_t *pRoot) {
    CORVALINTH_CHECK(pList != NULL && pCount != NULL, XFALSE);
    *pCount = 0;

    xjson_obj_t *pArray = XJSON_GetObject(pRoot, "iceServers");
    if (pArray != NULL && pArray->nType == XJSON_TYPE_ARRAY) {
        // The limit applies to the entries looked at, not to those stored: with a limit of 8, ten
        // entries and an empty second one, seven are kept and the last two are not considered.
        size_t nLength = XSTD_MIN(XJSON_GetArrayLength(pArray), (size_t)CORVALINTH_ICE_SERVERS_MAX);
        for (size_t i = 0; i < nLength; i++) {
            const char *pUrl = XJSON_GetString(XJSON_GetArrayItem(pArray, i));
            if (xstrused(pUrl)) xstrncpy(pList[(*pCount)++], CORVALINTH_ICE_SERVER_SIZE, pUrl);
        }
    }

    // Reached when the member is missing, is not an array or gave no usable entry. A later file
    // without "iceServers" therefore brings back the built-in list, even if an earlier file had
    // set its own.
    if (*pCount == 0) {
        for (const char *pUrl : g_pIceServers) xstrncpy(pList[(*pCount)++], CORVALINTH_ICE_SERVER_SIZE, pUrl);
    }

    return *pCount > 0;
}

xbool_t Corvalinth_LoadConfig(corvalinth_cfg_t *pCfg, const char *pPath) {
    CORVALINTH_CHECK(pCfg != NULL && xstrused(pPath), XFALSE);

    xbyte_buffer_t buffer;
    // With errno cleared, a zero after a failed load means no system error was recorded. EIO is
    // then reported, because strerror(0) would describe success.
    errno = 0;
    if (!XPath_LoadBuffer(pPath, &buffer)) {
        /* An empty file loads as nothing without a system error: the stale errno would say the
         * file is missing. */
        xstat_t st;
        xbool_t bEmpty = xstat(pPath, &st) > 0 && S_ISREG(st.st_mode) && st.st_size == 0;
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to load config: %s (%s)", pPath,
                     bEmpty ? "the file is empty" : strerror(errno != 0 ? errno : EIO));
        XByteBuffer_Clear(&buffer);
        return XFALSE;
    }

    xjson_t json;
    if (!XJSON_Parse(&json, NULL, (const char *)buffer.pData, buffer.nUsed)) {
        char sError[256], sSafe[XLOG_PEER_TEXT_SIZE];
        // The error text has to be taken while the parser and the buffer are still alive; both are
        // released before returning.
        size_t nError = XJSON_GetErrorStr(&json, sError, sizeof(sError));
        /* The line quotes the byte where the text went wrong, which may be any byte of the file. */
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to parse config: %s (%s)", pPath,
                     XLog_PeerText(sSafe, sizeof(sSafe), sError, nError));
        XJSON_Destroy(&json);
        XByteBuffer_Clear(&buffer);
        return XFALSE;
    }

    // The tree belongs to json, so every value must be copied into pCfg before XJSON_Destroy. The
    // sections loaded below are optional, and their results do not affect the return value.
    xjson_obj_t *pRoot = json.pRootObj;
    Corvalinth_CopyIfUsed(pCfg->sDeviceList, sizeof(pCfg->sDeviceList), pRoot, "deviceList");
    Corvalinth_CopyIfUsed(pCfg->sSignalingUrl, sizeof(pCfg->sSignalingUrl), pRoot, "signalingUrl");
    Corvalinth_CopyIfUsed(pCfg->sRoutingKey, sizeof(pCfg->sRoutingKey), pRoot, "routingKey");
    Corvalinth_CopyIfUsed(pCfg->sAccessToken, sizeof(pCfg->sAccessToken), pRoot, "accessToken");
    Corvalinth_CopyIfUsed(pCfg->sApiUrl, sizeof(pCfg->sApiUrl), pRoot, "apiUrl");
    Corvalinth_CopyIfUsed(pCfg->sApiToken, sizeof(pCfg->sApiToken), pRoot, "apiToken");
    Corvalinth_LogLoad(&pCfg->log, pRoot);
    Corvalinth_AuthLoad(&pCfg->auth, pRoot);
    Corvalinth_WebRTC_LoadIceServers(pCfg->sIceServers, &pCfg->nIceSrvCount, pRoot);

    XJSON_Destroy(&json);
    XByteBuffer_Clear(&buffer);
    return XTRUE;
}

// Each failure ends with the same "Failed to create config" message, after a more specific one
// where there is a cause to add.
xbool_t Corvalinth_SaveConfig(const corvalinth_cfg_t *pCfg) {
    CORVALINTH_CHECK(pCfg != NULL, XFALSE);
    if (!xstrused(pCfg->sCfgPath)) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create config: %s", pCfg->sCfgPath);
        return XFALSE;
    }

    if (!Corvalinth_EnsurePrivateFileParent(pCfg->sCfgPath)) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to create private client config directory: cfg(%s), errno(%d)", pCfg->sCfgPath,
                     errno);
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create config: %s", pCfg->sCfgPath);
        return XFALSE;
    }

    xjson_obj_t *pRoot = XJSON_NewObject(NULL, NULL, 0);
    if (pRoot == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create JSON object for config");
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create config: %s", pCfg->sCfgPath);
        return XFALSE;
    }

    XJSON_AddStrIfUsed(pRoot, "signalingUrl", pCfg->sSignalingUrl);
    XJSON_AddStrIfUsed(pRoot, "deviceList", pCfg->sDeviceList);
    XJSON_AddStrIfUsed(pRoot, "routingKey", pCfg->sRoutingKey);
    XJSON_AddStrIfUsed(pRoot, "accessToken", pCfg->sAccessToken);
    XJSON_AddStrIfUsed(pRoot, "apiUrl", pCfg->sApiUrl);
    XJSON_AddStrIfUsed(pRoot, "apiToken", pCfg->sApiToken);

    if (pCfg->nIceSrvCount > 0) {
        xjson_obj_t *pArray = XJSON_NewArray(NULL, "iceServers", 0);
        if (pArray != NULL) {
            // The second bound keeps the index inside sIceServers even if the count is larger than
            // the array.
            for (uint8_t i = 0; i < pCfg->nIceSrvCount && i < CORVALINTH_ICE_SERVERS_MAX; i++)
                Corvalinth_AddArrayString(pArray, pCfg->sIceServers[i]);
            // After a successful add the array is part of pRoot and is freed with it; after a
            // failed one it must be freed separately.
            if (XJSON_AddObject(pRoot, pArray) != XJSON_ERR_NONE) XJSON_FreeObject(pArray);
        }
    }

    Corvalinth_LogSave(&pCfg->log, pRoot);

    size_t nLength = 0;
    char *pText = XJSON_DumpObj(pRoot, 2, &nLength);
    // The dumped text is a separate allocation, so the tree can go before the write; pText is
    // released with free() below.
    XJSON_FreeObject(pRoot);

    // Stays false when the dump fails or is empty, so the writer is never called without content.
    xbool_t bWritten = XFALSE;
    if (pText != NULL && nLength > 0)
        bWritten = Corvalinth_WritePrivateFile(pCfg->sCfgPath, (const uint8_t *)pText, nLength);
    free(pText);

    if (!bWritten) XLog_Display(XLOG_ERROR, XTRUE, "Failed to create config: %s", pCfg->sCfgPath);
    return bWritten;
}
