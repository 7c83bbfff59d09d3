/*
 * Holds the defaults of the log settings, applies them to the process-wide logger and maps their
 * flags to a WebRTC log level. Corvalinth_LogInit has to come first, as it overwrites the whole
 * record; changes to the fields go between it and Corvalinth_LogApply.
 */
#include "logger.h"

#include "check.h"
#include "data/str.h"
#include "sys/log.h"
#include "sys/xfs.h"

void Corvalinth_LogInit(corvalinth_log_t *pLog, const char *pIdent, uint16_t nFlags) {
    CORVALINTH_CHECK_VOID(pLog != NULL);
    // Leaves bToScreen and bLogRTC off, so the WebRTC level stays at ERROR until bLogRTC is set.
    memset(pLog, 0, sizeof(*pLog));
    pLog->nFlags = nFlags;
    pLog->bToFile = XTRUE;
    pLog->bFlush = XTRUE;
    if (xstrused(pIdent)) xstrncpy(pLog->sIdent, sizeof(pLog->sIdent), pIdent);
    xstrncpy(pLog->sPath, sizeof(pLog->sPath), CORVALINTH_LOG_DEFAULT_PATH);
}

XSTATUS Corvalinth_LogApply(const corvalinth_log_t *pLog) {
    CORVALINTH_CHECK(pLog != NULL, XSTDERR);
    XLog_ScreenLogSet(pLog->bToScreen);
    XLog_FileLogSet(pLog->bToFile);
    XLog_FlagsSet(pLog->nFlags);
    XLog_FlushSet(pLog->bFlush);
    if (xstrused(pLog->sIdent)) XLog_NameSet(pLog->sIdent);
    if (!xstrused(pLog->sPath)) return XSTDOK;

    /* No line may go to a file in a directory that is not there yet. */
    XLog_FileLogSet(XFALSE);
    // A copy, since the record is const. Trailing slashes are cut from it, "/var/log/x//" becoming
    // "/var/log/x", while a lone "/" stays.
    char sPath[CORVALINTH_LOG_PATH_MAX];
    size_t nLength = xstrncpy(sPath, sizeof(sPath), pLog->sPath);
    while (nLength > 1 && sPath[nLength - 1] == '/') sPath[--nLength] = '\0';

    if (XDir_Create(sPath, 0755) <= 0) {
        CORVALINTH_FAIL();
        return XLog_Throwe(XSTDERR, "Failed to create log directory: %s", sPath);
    }

    // Puts back the record's own choice, which may be off, now that the directory exists.
    XLog_FileLogSet(pLog->bToFile);
    XLog_PathSet(sPath);
    return XSTDOK;
}

uint8_t Corvalinth_LogGetRTCLevel(const corvalinth_log_t *pLog) {
    CORVALINTH_CHECK(pLog != NULL, CORVALINTH_RTC_LOG_ERROR);
    if (!pLog->bLogRTC) return CORVALINTH_RTC_LOG_ERROR;

    uint16_t nFlags = pLog->nFlags;
    // Tested from the most verbose down, so the first hit decides: INFO together with ERROR gives
    // INFO.
    if (nFlags & XLOG_TRACE) return CORVALINTH_RTC_LOG_VERBOSE;
    if (nFlags & XLOG_DEBUG) return CORVALINTH_RTC_LOG_DEBUG;
    if (nFlags & XLOG_INFO) return CORVALINTH_RTC_LOG_INFO;
    if (nFlags & (XLOG_WARN | XLOG_NOTE)) return CORVALINTH_RTC_LOG_WARNING;
    if (nFlags & XLOG_ERROR) return CORVALINTH_RTC_LOG_ERROR;
    if (nFlags & XLOG_FATAL) return CORVALINTH_RTC_LOG_FATAL;
    return CORVALINTH_RTC_LOG_NONE;
}

const char *Corvalinth_GetVersionShort(void) {
    return "1.0.19-6-x64_msi";
}

const char *Corvalinth_GetVersionLong(void) {
    return "1.0 build 19-6-x64_msi (Jun 17 2026)";
}
