/*
 * The process-wide logger. Standard output and the log file are stdio streams; the rotation uses a
 * rename that never replaces an existing dated file.
 */
#include "sys/log.h"

#include "data/hex.h"
#include "data/str.h"
#include "sys/xfs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

static xlog_t g_xlog;

/* The call sites the repeat bound follows (XLog_RepeatLimitSet): the least recent gives way. */
#define XLOG_REPEAT_SITES 16
#define XLOG_REPEAT_TEXT 160
typedef struct XLogRepeat {
    const char *pFormat; /* the call site; null: a free slot */
    xlog_flag_t eFlag;
    uint64_t nWindowMs; /* when its window began */
    uint32_t nShown;    /* lines written in the window */
    uint64_t nHeld;     /* lines left out in it */
    char sLast[XLOG_REPEAT_TEXT];
} xlog_repeat_t;
static xlog_repeat_t g_repeats[XLOG_REPEAT_SITES];
static std::atomic<int> g_bLogInit(0);

/* Read by XLog_SignalWrite, which may not call localtime_r or look inside a FILE. */
static std::atomic<long> g_nUtcOffset(0);
static std::atomic<int> g_nFileFD(-1);
static int g_nOffsetHour = -1;

typedef struct XLogLevel {
    xlog_flag_t eFlag;
    const char *pTag;
    const char *pColor;
} xlog_level_t;

static const xlog_level_t g_levels[] = {
    {XLOG_NOTE, "note", ""},           {XLOG_INFO, "info", "\033[32m"},   {XLOG_WARN, "warn", "\033[33m"},
    {XLOG_DEBUG, "debug", "\033[34m"}, {XLOG_TRACE, "trace", "\033[36m"}, {XLOG_ERROR, "error", "\033[31m"},
    {XLOG_FATAL, "fatal", "\033[35m"},
};

#define XLOG_NONE_INDENT "       "

static const xlog_level_t *XLog_GetLevel(xlog_flag_t eFlag) {
    for (const xlog_level_t &level : g_levels)
        if (level.eFlag == eFlag) return &level;
    return NULL;
}

/* Depth of the locked sections in progress, for XLog_SignalFlush: changed only by the thread that
 * holds the lock (or by the one thread of a logger made without it). */
static std::atomic<int> g_nInside(0);

static void XLog_Lock(void) {
    XSync_Lock(&g_xlog.lock);
    g_nInside.fetch_add(1);
}
static void XLog_Unlock(void) {
    g_nInside.fetch_sub(1);
    XSync_Unlock(&g_xlog.lock);
}

static const char *XLog_ErrorText(int nErr, char *pBuf, size_t nSize) {
    /* The GNU form returns its text, which need not be the buffer. */
    return strerror_r(nErr, pBuf, nSize);
}

static void XLog_UpdateUtcOffset(void) {
    time_t nNow = time(NULL);
    struct tm local;
    if (localtime_r(&nNow, &local) != NULL) g_nUtcOffset.store(local.tm_gmtoff);
}

static void XLog_CloseFile(void) {
    xlog_file_t *pFile = &g_xlog.fileCtx;
    g_nFileFD.store(-1);
    if (pFile->pHandle != NULL) fclose(pFile->pHandle);
    pFile->pHandle = NULL;
}

static void XLog_ClearFilePath(void) {
    XLog_CloseFile();
    g_xlog.fileCtx.sFilePath[0] = '\0';
}

static void XLog_ComposePath(void) {
    xlog_cfg_t *pCfg = &g_xlog.config;
    xstrncpyf(g_xlog.fileCtx.sFilePath, sizeof(g_xlog.fileCtx.sFilePath), "%s/%s.log", pCfg->sFilePath,
              pCfg->sFileName);
}

/* rename(2) replaces its target silently; a dated file from an earlier run must survive. */
static int XLog_RenameNoReplace(const char *pOld, const char *pNew) {
    if (renameat2(AT_FDCWD, pOld, AT_FDCWD, pNew, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    /* The file system has no such rename: a hard link fails the same way when the target exists. */
    if (link(pOld, pNew) != 0) return -1;
    return unlink(pOld);
}

/* Moves the current file to the dated name of the day whose lines it holds. */
static void XLog_RotateFile(void) {
    xlog_file_t *pFile = &g_xlog.fileCtx;
    xlog_cfg_t *pCfg = &g_xlog.config;
    XLog_CloseFile();
    if (!XPath_Exists(pFile->sFilePath)) return;

    char sDated[XLOG_FILE_PATH_MAX];
    xstrncpyf(sDated, sizeof(sDated), "%s/%s-%04d-%02d-%02d.log", pCfg->sFilePath, pCfg->sFileName,
              pFile->nCurrYear, pFile->nCurrMonth, pFile->nCurrDay);

    /* A failed rename leaves the file in place and the next open appends to it. */
    XLog_RenameNoReplace(pFile->sFilePath, sDated);
}

static void XLog_SetFileDate(const xtime_t *pDate) {
    g_xlog.fileCtx.nCurrYear = pDate->nYear;
    g_xlog.fileCtx.nCurrMonth = pDate->nMonth;
    g_xlog.fileCtx.nCurrDay = pDate->nDay;
}

/* The size bound's rotation: one older file, replaced each time, so the disk holds two bounds. */
static void XLog_RotateBySize(void) {
    xlog_file_t *pFile = &g_xlog.fileCtx;
    xlog_cfg_t *pCfg = &g_xlog.config;
    XLog_CloseFile();
    char sOlder[XLOG_FILE_PATH_MAX];
    xstrncpyf(sOlder, sizeof(sOlder), "%s/%s.1.log", pCfg->sFilePath, pCfg->sFileName);
    rename(pFile->sFilePath, sOlder);
}

static xbool_t XLog_OpenFile(const xlog_ctx_t *pCtx) {
    xlog_file_t *pFile = &g_xlog.fileCtx;
    xlog_cfg_t *pCfg = &g_xlog.config;
    if (!xstrused(pFile->sFilePath)) XLog_ComposePath();

    xstat_t st;
    if (pCfg->bRotate && xstat(pFile->sFilePath, &st) > 0) {
        xtime_t modified;
        XTime_FromEpoch(&modified, st.st_mtime);
        if (modified.nDay != pCtx->time.nDay || modified.nMonth != pCtx->time.nMonth ||
            modified.nYear != pCtx->time.nYear) {
            XLog_SetFileDate(&modified);
            XLog_RotateFile();
        }
    }

    pFile->pHandle = fopen(pFile->sFilePath, "ae");
    if (pFile->pHandle == NULL) {
        char sErr[256];
        const char *pErr = XLog_ErrorText(errno, sErr, sizeof(sErr));
        fprintf(pCfg->bScreenStderr ? stderr : stdout, "<%s:%d> %s: [ERROR] Failed to open file: %s (%s)\n",
                __FILE__, __LINE__, __func__, pFile->sFilePath, pErr);
        return XFALSE;
    }
    pFile->nSize = xstat(pFile->sFilePath, &st) > 0 ? (size_t)st.st_size : 0;

    g_nFileFD.store(fileno(pFile->pHandle));
    XLog_SetFileDate(&pCtx->time);
    return XTRUE;
}

static size_t XLog_WriteLine(FILE *pStream, const char *pPrefix, const char *pSeparator, const char *pMessage,
                             const char *pEnd, const char *pNewLine) {
    int nWritten = fprintf(pStream, "%s%s%s%s%s", pPrefix, pSeparator, pMessage, pEnd, pNewLine);
    return nWritten > 0 ? (size_t)nWritten : 0;
}

static void XLog_ToFile(const xlog_ctx_t *pCtx, const char *pPrefix, const char *pSeparator,
                        const char *pMessage, const char *pEnd, const char *pNewLine) {
    xlog_file_t *pFile = &g_xlog.fileCtx;
    xlog_cfg_t *pCfg = &g_xlog.config;

    if (pCfg->bRotate && pFile->nCurrDay != pCtx->time.nDay) {
        if (pFile->nCurrDay != 0)
            XLog_RotateFile();
        else
            XLog_CloseFile();
    }

    if (pFile->pHandle == NULL && !XLog_OpenFile(pCtx)) return;
    if (pCfg->nMaxFileSize > 0 && pFile->nSize > 0) {
        size_t nLine =
            strlen(pPrefix) + strlen(pSeparator) + strlen(pMessage) + strlen(pEnd) + strlen(pNewLine);
        if (pFile->nSize + nLine > pCfg->nMaxFileSize) {
            XLog_RotateBySize();
            if (!XLog_OpenFile(pCtx)) return;
        }
    }

    pFile->nSize += XLog_WriteLine(pFile->pHandle, pPrefix, pSeparator, pMessage, pEnd, pNewLine);
    if (pCfg->bFlush) fflush(pFile->pHandle);
    if (!pCfg->bKeepOpen) XLog_CloseFile();
}

static size_t XLog_BuildPrefix(const xlog_ctx_t *pCtx, char *pPrefix, size_t nSize) {
    const xlog_cfg_t *pCfg = &g_xlog.config;
    const xlog_level_t *pLevel = XLog_GetLevel(pCtx->eFlag);
    pPrefix[0] = '\0';

    if (pCfg->eColorFormat == XLOG_COLORING_FULL && pLevel != NULL)
        xstrncat(pPrefix, nSize, "%s", pLevel->pColor);
    if (pCfg->bTraceTid) xstrncat(pPrefix, nSize, "(%zu) ", (size_t)syscall(SYS_gettid));

    const xtime_t *pTime = &pCtx->time;
    int nMsec = (int)(pCtx->nUsec / 1000);
    if (pCfg->eTimeFormat == XLOG_TIME) {
        xstrncat(pPrefix, nSize, "%02d:%02d:%02d.%03d%s", pTime->nHour, pTime->nMin, pTime->nSec, nMsec, " ");
    } else if (pCfg->eTimeFormat == XLOG_DATE) {
        xstrncat(pPrefix, nSize, "%04d-%02d-%02d %02d:%02d:%02d.%03d%s", pTime->nYear, pTime->nMonth,
                 pTime->nDay, pTime->nHour, pTime->nMin, pTime->nSec, nMsec, " ");
    }

    if (pLevel != NULL) {
        const char *pIndent = (pCfg->bIndent && strlen(pLevel->pTag) == 4) ? " " : "";
        if (pCfg->eColorFormat != XLOG_COLORING_TAG)
            xstrncat(pPrefix, nSize, "<%s>%s", pLevel->pTag, pIndent);
        else
            xstrncat(pPrefix, nSize, "%s<%s>%s%s", pLevel->pColor, pLevel->pTag, XLOG_CLR_RESET, pIndent);
    } else if (pCtx->eFlag == XLOG_NONE && pCfg->bIndent) {
        xstrncat(pPrefix, nSize, "%s", XLOG_NONE_INDENT);
    }
    return strnlen(pPrefix, nSize);
}

/* One formatted message through the sinks; the lock is held. */
static void XLog_Emit(xlog_flag_t eFlag, xbool_t bNewLine, const char *pFmt, const char *pMessage) {
    xlog_cfg_t *pCfg = &g_xlog.config;
    xlog_ctx_t ctx;
    ctx.pFormat = pFmt;
    ctx.eFlag = eFlag;
    ctx.bNewLine = bNewLine;
    ctx.nUsec = XTime_Get(&ctx.time);
    if (ctx.time.nHour != g_nOffsetHour) {
        g_nOffsetHour = ctx.time.nHour;
        XLog_UpdateUtcOffset();
    }

    char sPrefix[XLOG_PREFIX_MAX];
    size_t nPrefix = XLog_BuildPrefix(&ctx, sPrefix, sizeof(sPrefix));
    const char *pSeparator = nPrefix > 0 ? pCfg->sSeparator : "";
    const char *pEnd = pCfg->eColorFormat == XLOG_COLORING_FULL ? XLOG_CLR_RESET : "";
    const char *pNewLine = bNewLine ? "\n" : "";

    int nCbResult = 1;
    if (pCfg->logCallback != NULL) {
        size_t nLength = 0;
        char *pLine = xstracpyn(&nLength, "%s%s%s%s%s", sPrefix, pSeparator, pMessage, pEnd, pNewLine);
        if (pLine != NULL) {
            nCbResult = pCfg->logCallback(pLine, nLength, eFlag, pCfg->pCbCtx);
            free(pLine);
        }
    }

    if (nCbResult >= 0) {
        if (nCbResult > 0 && pCfg->bToScreen) {
            FILE *pScreen = pCfg->bScreenStderr ? stderr : stdout;
            XLog_WriteLine(pScreen, sPrefix, pSeparator, pMessage, pEnd, pNewLine);
            if (pCfg->bFlush) fflush(pScreen);
        }
        if (pCfg->bToFile) XLog_ToFile(&ctx, sPrefix, pSeparator, pMessage, pEnd, pNewLine);
    }
}

/* Says, once its window has ended, how many lines of a call site were left out; the lock is held. */
static void XLog_SayLeftOut(xlog_repeat_t *pSite) {
    if (pSite->nHeld == 0) return;
    char sLine[XLOG_REPEAT_TEXT + 96];
    xstrncpyf(sLine, sizeof(sLine), "Left out %llu more lines like this one (%u kept per %u ms): %s",
              (unsigned long long)pSite->nHeld, (unsigned)g_xlog.config.nRepeatMax,
              (unsigned)g_xlog.config.nRepeatWindowMs, pSite->sLast);
    pSite->nHeld = 0;
    XLog_Emit(pSite->eFlag, XTRUE, NULL, sLine);
}

/* The repeat bound: a call site (its format) that has written its nRepeatMax lines in the current
 * window writes no more until the window ends; the lines left out are counted and said then. Only
 * a format with text of its own names a call site: a bare "%s" is shared by many. True when the
 * line is left out. The lock is held. */
static xbool_t XLog_HoldRepeat(xlog_flag_t eFlag, const char *pFmt, xlog_repeat_t **ppSite) {
    xlog_cfg_t *pCfg = &g_xlog.config;
    *ppSite = NULL;
    if (pCfg->nRepeatMax == 0 || strcmp(pFmt, "%s") == 0) return XFALSE;
    const uint64_t nNow = XTime_GetMs();
    xlog_repeat_t *pSite = NULL, *pOldest = &g_repeats[0];
    for (xlog_repeat_t &site : g_repeats) {
        if (site.pFormat != NULL && nNow - site.nWindowMs >= pCfg->nRepeatWindowMs) XLog_SayLeftOut(&site);
        if (site.pFormat == pFmt && site.eFlag == eFlag) pSite = &site;
        if (site.nWindowMs < pOldest->nWindowMs) pOldest = &site;
    }
    if (pSite == NULL) {
        pSite = pOldest;
        XLog_SayLeftOut(pSite);
        pSite->pFormat = pFmt;
        pSite->eFlag = eFlag;
        pSite->nWindowMs = nNow;
        pSite->nShown = 0;
    } else if (nNow - pSite->nWindowMs >= pCfg->nRepeatWindowMs) {
        pSite->nWindowMs = nNow;
        pSite->nShown = 0;
    }
    if (pSite->nShown >= pCfg->nRepeatMax) {
        pSite->nHeld++;
        return XTRUE;
    }
    pSite->nShown++;
    *ppSite = pSite;
    return XFALSE;
}

static void XLog_DisplayArgs(xlog_flag_t eFlag, xbool_t bNewLine, const char *pFmt, va_list args) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();

    xlog_cfg_t *pCfg = &g_xlog.config;
    xbool_t bSink = (pCfg->logCallback != NULL || pCfg->bToScreen || pCfg->bToFile) ? XTRUE : XFALSE;
    if (((unsigned)eFlag & ~(unsigned)pCfg->nFlags) != 0 || !bSink || pFmt == NULL) {
        XLog_Unlock();
        return;
    }
    /* Before the formatting: a flood left out costs a lookup a line, not a line's work. */
    xlog_repeat_t *pSite = NULL;
    if (XLog_HoldRepeat(eFlag, pFmt, &pSite)) {
        XLog_Unlock();
        return;
    }

    char sMessage[XLOG_MESSAGE_MAX];
    char *pHeap = NULL;
    const char *pMessage = sMessage;
    sMessage[0] = '\0';
    if (pCfg->bUseHeap) {
        pHeap = xstracpyargs(pFmt, args, NULL);
        pMessage = pHeap != NULL ? pHeap : "";
    } else {
        xstrncpyarg(sMessage, sizeof(sMessage), pFmt, args);
    }
    if (pSite != NULL) xstrncpy(pSite->sLast, sizeof(pSite->sLast), pMessage);

    XLog_Emit(eFlag, bNewLine, pFmt, pMessage);

    free(pHeap);
    XLog_Unlock();
}

/* Formats one error-logging call into a heap text and logs it with "%s"; false when the text cannot
 * be made. */
static xbool_t XLog_ThrowArgs(xlog_flag_t eFlag, xbool_t bErrno, int nErr, const char *pFmt, va_list args) {
    char sErr[256];
    const char *pErr = XLog_ErrorText(nErr, sErr, sizeof(sErr));
    char *pText = NULL;

    if (pFmt == NULL) {
        pText = xstrdup(pErr);
    } else {
        char *pMessage = xstracpyargs(pFmt, args, NULL);
        if (pMessage == NULL) return XFALSE;
        pText = bErrno ? xstracpy("%s (%s)", pMessage, pErr) : pMessage;
        if (bErrno) free(pMessage);
    }
    if (pText == NULL) return XFALSE;

    XLog_Display(eFlag, XTRUE, "%s", pText);
    free(pText);
    return XTRUE;
}

void XLog_Init(const char *pName, uint16_t nFlags, xbool_t bTdSafe) {
    if (g_bLogInit.load()) return;
    memset(&g_xlog, 0, sizeof(g_xlog));

    xlog_cfg_t *pCfg = &g_xlog.config;
    pCfg->eColorFormat = XLOG_COLORING_TAG;
    pCfg->eTimeFormat = XLOG_DISABLE;
    pCfg->logCallback = NULL;
    pCfg->pCbCtx = NULL;
    pCfg->bTraceTid = XFALSE;
    pCfg->bToScreen = XTRUE;
    pCfg->bKeepOpen = XTRUE;
    pCfg->bUseHeap = XFALSE;
    pCfg->bRotate = XTRUE;
    pCfg->bToFile = XFALSE;
    pCfg->bIndent = XFALSE;
    pCfg->bFlush = XFALSE;
    pCfg->nFlags = nFlags;
    xstrncpy(pCfg->sFileName, sizeof(pCfg->sFileName), pName != NULL ? pName : "xlog");
    xstrncpy(pCfg->sFilePath, sizeof(pCfg->sFilePath), ".");
    xstrncpy(pCfg->sSeparator, sizeof(pCfg->sSeparator), " ");

    /* Terminals here render the escapes as they are: there is no console mode to switch on. */
    if (bTdSafe)
        XSync_Init(&g_xlog.lock);
    else
        g_xlog.lock.bEnabled = XFALSE;

    g_nOffsetHour = -1;
    XLog_UpdateUtcOffset();
    g_nFileFD.store(-1);
    g_bLogInit.store(1);
}

void XLog_Destroy(void) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    for (xlog_repeat_t &site : g_repeats) XLog_SayLeftOut(&site);
    memset(g_repeats, 0, sizeof(g_repeats));
    XLog_CloseFile();
    memset(&g_xlog.config, 0, sizeof(g_xlog.config));
    memset(&g_xlog.fileCtx, 0, sizeof(g_xlog.fileCtx));
    XLog_Unlock();
    XSync_Destroy(&g_xlog.lock);
    g_bLogInit.store(0);
}

xbool_t XLog_IsInit(void) {
    return g_bLogInit.load() ? XTRUE : XFALSE;
}

void XLog_Display(xlog_flag_t eFlag, xbool_t bNewLine, const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    XLog_DisplayArgs(eFlag, bNewLine, pFmt, args);
    va_end(args);
}

XSTATUS XLog_Throw(int nRetVal, const char *pFmt, ...) {
    int nErr = errno;
    if (!g_bLogInit.load()) return nRetVal;
    va_list args;
    va_start(args, pFmt);
    xbool_t bDone = XLog_ThrowArgs(nRetVal < 1 ? XLOG_ERROR : XLOG_NONE, XFALSE, nErr, pFmt, args);
    va_end(args);
    if (!bDone) XSTD_ASSERT_LINE();
    errno = nErr;
    return nRetVal;
}

XSTATUS XLog_Throwe(int nRetVal, const char *pFmt, ...) {
    int nErr = errno;
    if (!g_bLogInit.load()) return nRetVal;
    va_list args;
    va_start(args, pFmt);
    xbool_t bDone = XLog_ThrowArgs(nRetVal < 1 ? XLOG_ERROR : XLOG_NONE, XTRUE, nErr, pFmt, args);
    va_end(args);
    if (!bDone) XSTD_ASSERT_LINE();
    errno = nErr;
    return nRetVal;
}

void *XLog_ThrowPtr(void *pRetVal, const char *pFmt, ...) {
    int nErr = errno;
    if (!g_bLogInit.load()) return pRetVal;
    va_list args;
    va_start(args, pFmt);
    xbool_t bDone = XLog_ThrowArgs(XLOG_ERROR, XFALSE, nErr, pFmt, args);
    va_end(args);
    if (!bDone) XSTD_ASSERT_LINE();
    errno = nErr;
    return pRetVal;
}

void XLog_ConfigGet(xlog_cfg_t *pCfg) {
    if (!g_bLogInit.load() || pCfg == NULL) return;
    XLog_Lock();
    *pCfg = g_xlog.config;
    XLog_Unlock();
}

void XLog_ConfigSet(xlog_cfg_t *pCfg) {
    if (!g_bLogInit.load() || pCfg == NULL) return;
    XLog_Lock();
    xlog_cfg_t *pCurr = &g_xlog.config;
    if (!pCfg->bToFile || strncmp(pCurr->sFilePath, pCfg->sFilePath, sizeof(pCurr->sFilePath)) != 0 ||
        strncmp(pCurr->sFileName, pCfg->sFileName, sizeof(pCurr->sFileName)) != 0)
        XLog_ClearFilePath();

    *pCurr = *pCfg;
    /* Copied fixed-size texts must still end inside their fields. */
    pCurr->sFileName[sizeof(pCurr->sFileName) - 1] = '\0';
    pCurr->sFilePath[sizeof(pCurr->sFilePath) - 1] = '\0';
    pCurr->sSeparator[sizeof(pCurr->sSeparator) - 1] = '\0';
    XLog_Unlock();
}

#define XLOG_SETTER(name, type, field)                                                                       \
    void name(type value) {                                                                                  \
        if (!g_bLogInit.load()) return;                                                                      \
        XLog_Lock();                                                                                         \
        g_xlog.config.field = value;                                                                         \
        XLog_Unlock();                                                                                       \
    }

XLOG_SETTER(XLog_ColorFormatSet, xlog_coloring_t, eColorFormat)
XLOG_SETTER(XLog_TimeFormatSet, xlog_timing_t, eTimeFormat)
XLOG_SETTER(XLog_IndentSet, xbool_t, bIndent)
XLOG_SETTER(XLog_FlushSet, xbool_t, bFlush)
XLOG_SETTER(XLog_ScreenLogSet, xbool_t, bToScreen)
XLOG_SETTER(XLog_TraceTid, xbool_t, bTraceTid)
XLOG_SETTER(XLog_UseHeap, xbool_t, bUseHeap)
XLOG_SETTER(XLog_FlagsSet, uint16_t, nFlags)
XLOG_SETTER(XLog_ScreenStderrSet, xbool_t, bScreenStderr)
XLOG_SETTER(XLog_MaxFileSizeSet, size_t, nMaxFileSize)

void XLog_RepeatLimitSet(uint32_t nLines, uint32_t nWindowMs) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    g_xlog.config.nRepeatMax = nWindowMs > 0 ? nLines : 0;
    g_xlog.config.nRepeatWindowMs = nWindowMs;
    XLog_Unlock();
}

void XLog_CallbackSet(xlog_cb_t callback, void *pContext) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    g_xlog.config.logCallback = callback;
    g_xlog.config.pCbCtx = pContext;
    XLog_Unlock();
}

void XLog_FileLogSet(xbool_t bEnable) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    g_xlog.config.bToFile = bEnable;
    if (!bEnable) XLog_CloseFile();
    XLog_Unlock();
}

void XLog_SeparatorSet(const char *pSeparator) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    xlog_cfg_t *pCfg = &g_xlog.config;
    size_t nLength =
        xstrncpyf(pCfg->sSeparator, sizeof(pCfg->sSeparator), " %s ", pSeparator != NULL ? pSeparator : "");
    if (nLength == 0 || nLength == (size_t)-1) xstrncpy(pCfg->sSeparator, sizeof(pCfg->sSeparator), " ");
    XLog_Unlock();
}

void XLog_FlagEnable(xlog_flag_t eFlag) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    if (eFlag == XLOG_NONE || eFlag == XLOG_ALL)
        g_xlog.config.nFlags = (uint16_t)eFlag;
    else
        g_xlog.config.nFlags |= (uint16_t)eFlag;
    XLog_Unlock();
}

void XLog_FlagDisable(xlog_flag_t eFlag) {
    if (!g_bLogInit.load()) return;
    XLog_Lock();
    uint16_t nBits = (uint16_t)eFlag;
    if ((g_xlog.config.nFlags & nBits) == nBits) g_xlog.config.nFlags &= (uint16_t)~nBits;
    XLog_Unlock();
}

uint16_t XLog_FlagsGet(void) {
    if (!g_bLogInit.load()) return 0;
    XLog_Lock();
    uint16_t nFlags = g_xlog.config.nFlags;
    XLog_Unlock();
    return nFlags;
}

/* Stores a directory or name; a change closes the file so that the next line opens the new one. */
static size_t XLog_SetFileField(char *pField, size_t nSize, const char *pValue) {
    if (!g_bLogInit.load()) return 0;
    XLog_Lock();
    char sNew[XLOG_PATH_MAX];
    size_t nLength = xstrncpy(sNew, nSize, pValue);
    if (strncmp(pField, sNew, nSize) != 0) {
        XLog_ClearFilePath();
        memcpy(pField, sNew, nLength + 1);
    }
    XLog_Unlock();
    return nLength;
}

size_t XLog_PathSet(const char *pPath) {
    return XLog_SetFileField(g_xlog.config.sFilePath, sizeof(g_xlog.config.sFilePath), pPath);
}

size_t XLog_NameSet(const char *pName) {
    return XLog_SetFileField(g_xlog.config.sFileName, sizeof(g_xlog.config.sFileName), pName);
}

/* Signal-safe pieces: no stdio, no locale, no allocation. */
typedef struct XLogRaw {
    char sData[XLOG_PREFIX_MAX + XLOG_SEPARATOR_MAX + 256];
    size_t nUsed;
} xlog_raw_t;

static void XLog_RawAdd(xlog_raw_t *pRaw, const char *pText) {
    while (pText != NULL && *pText && pRaw->nUsed + 1 < sizeof(pRaw->sData))
        pRaw->sData[pRaw->nUsed++] = *pText++;
}

static void XLog_RawNum(xlog_raw_t *pRaw, unsigned long nValue, int nWidth) {
    char sDigits[24];
    int nCount = 0;
    do {
        sDigits[nCount++] = (char)('0' + nValue % 10);
        nValue /= 10;
    } while (nValue > 0 && nCount < (int)sizeof(sDigits));
    while (nCount < nWidth && nCount < (int)sizeof(sDigits)) sDigits[nCount++] = '0';
    while (nCount > 0 && pRaw->nUsed + 1 < sizeof(pRaw->sData))
        pRaw->sData[pRaw->nUsed++] = sDigits[--nCount];
}

/* Civil date of a day count since 1970-01-01 (proleptic Gregorian). */
static void XLog_CivilDate(long nDays, int *pYear, int *pMonth, int *pDay) {
    nDays += 719468;
    long nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
    long nDoe = nDays - nEra * 146097;
    long nYoe = (nDoe - nDoe / 1460 + nDoe / 36524 - nDoe / 146096) / 365;
    long nDoy = nDoe - (365 * nYoe + nYoe / 4 - nYoe / 100);
    long nMp = (5 * nDoy + 2) / 153;
    *pDay = (int)(nDoy - (153 * nMp + 2) / 5 + 1);
    *pMonth = (int)(nMp < 10 ? nMp + 3 : nMp - 9);
    *pYear = (int)(nYoe + nEra * 400 + (*pMonth <= 2 ? 1 : 0));
}

static void XLog_RawWrite(int nFD, const xlog_raw_t *pRaw) {
    size_t nDone = 0;
    while (nDone < pRaw->nUsed) {
        ssize_t nPut = write(nFD, pRaw->sData + nDone, pRaw->nUsed - nDone);
        if (nPut < 0 && errno == EINTR) continue;
        if (nPut <= 0) break;
        nDone += (size_t)nPut;
    }
}

void XLog_SignalFlush(void) {
    if (!g_bLogInit.load()) return;
    int nSavedErrno = errno;
    /* A line another thread is writing is waited for, up to 200 ms; the lock is taken by trying
     * only, which never blocks. Held by this very thread (the signal came in the middle of a line),
     * the recursive lock is granted but the depth shows it: the streams may then be half updated
     * and are left alone, the signal line still goes out on its own. */
    xsync_mutex_t *pLock = &g_xlog.lock;
    xbool_t bLocked = XFALSE;
    for (int i = 0; pLock->bEnabled && i < 200; i++) {
        if (pthread_mutex_trylock(&pLock->mutex) == 0) {
            bLocked = XTRUE;
            break;
        }
        struct timespec oneMs = {0, 1000000};
        nanosleep(&oneMs, NULL);
    }
    if ((bLocked || !pLock->bEnabled) && g_nInside.load() == 0) {
        /* The unlocked forms: code outside the logger may have been stopped inside stdout. */
        fflush_unlocked(stdout);
        if (g_xlog.fileCtx.pHandle != NULL) fflush_unlocked(g_xlog.fileCtx.pHandle);
    }
    if (bLocked) pthread_mutex_unlock(&pLock->mutex);
    errno = nSavedErrno;
}

void XLog_SignalWrite(xlog_flag_t eFlag, const char *pMessage) {
    if (!g_bLogInit.load()) return;
    const xlog_cfg_t *pCfg = &g_xlog.config;
    if (((unsigned)eFlag & ~(unsigned)pCfg->nFlags) != 0) return;
    int nFileFD = pCfg->bToFile ? g_nFileFD.load() : -1;
    if (!pCfg->bToScreen && nFileFD < 0) return;

    int nSavedErrno = errno;
    const xlog_level_t *pLevel = XLog_GetLevel(eFlag);
    xlog_raw_t line;
    line.nUsed = 0;

    if (pCfg->eColorFormat == XLOG_COLORING_FULL && pLevel != NULL) XLog_RawAdd(&line, pLevel->pColor);
    if (pCfg->bTraceTid) {
        XLog_RawAdd(&line, "(");
        XLog_RawNum(&line, (unsigned long)syscall(SYS_gettid), 0);
        XLog_RawAdd(&line, ") ");
    }
    if (pCfg->eTimeFormat == XLOG_TIME || pCfg->eTimeFormat == XLOG_DATE) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        long nLocal = (long)ts.tv_sec + g_nUtcOffset.load();
        long nDays = nLocal >= 0 ? nLocal / 86400 : (nLocal - 86399) / 86400;
        long nSecs = nLocal - nDays * 86400;
        if (pCfg->eTimeFormat == XLOG_DATE) {
            int nYear, nMonth, nDay;
            XLog_CivilDate(nDays, &nYear, &nMonth, &nDay);
            XLog_RawNum(&line, (unsigned long)nYear, 4);
            XLog_RawAdd(&line, "-");
            XLog_RawNum(&line, (unsigned long)nMonth, 2);
            XLog_RawAdd(&line, "-");
            XLog_RawNum(&line, (unsigned long)nDay, 2);
            XLog_RawAdd(&line, " ");
        }
        XLog_RawNum(&line, (unsigned long)(nSecs / 3600), 2);
        XLog_RawAdd(&line, ":");
        XLog_RawNum(&line, (unsigned long)(nSecs / 60 % 60), 2);
        XLog_RawAdd(&line, ":");
        XLog_RawNum(&line, (unsigned long)(nSecs % 60), 2);
        XLog_RawAdd(&line, ".");
        XLog_RawNum(&line, (unsigned long)(ts.tv_nsec / 1000000), 3);
        XLog_RawAdd(&line, " ");
    }
    if (pLevel != NULL) {
        if (pCfg->eColorFormat == XLOG_COLORING_TAG) XLog_RawAdd(&line, pLevel->pColor);
        XLog_RawAdd(&line, "<");
        XLog_RawAdd(&line, pLevel->pTag);
        XLog_RawAdd(&line, ">");
        if (pCfg->eColorFormat == XLOG_COLORING_TAG) XLog_RawAdd(&line, XLOG_CLR_RESET);
        if (pCfg->bIndent && strlen(pLevel->pTag) == 4) XLog_RawAdd(&line, " ");
    } else if (eFlag == XLOG_NONE && pCfg->bIndent) {
        XLog_RawAdd(&line, XLOG_NONE_INDENT);
    }
    if (line.nUsed > 0) XLog_RawAdd(&line, pCfg->sSeparator);
    XLog_RawAdd(&line, pMessage);
    if (pCfg->eColorFormat == XLOG_COLORING_FULL) XLog_RawAdd(&line, XLOG_CLR_RESET);
    XLog_RawAdd(&line, "\n");

    if (pCfg->bToScreen) XLog_RawWrite(pCfg->bScreenStderr ? STDERR_FILENO : STDOUT_FILENO, &line);
    if (nFileFD >= 0) XLog_RawWrite(nFileFD, &line);
    errno = nSavedErrno;
}

/* Length of the UTF-8 sequence at p (at most nLeft bytes), 0 when it is not one, encodes a C1
 * control (U+0080 to U+009F) that a terminal would act on, or a bidirectional embedding, override
 * or isolate (U+202A to U+202E, U+2066 to U+2069), which makes the rest of the line read in
 * another order than it was written. */
static size_t XLog_Utf8Length(const uint8_t *p, size_t nLeft) {
    size_t nLen = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 && p[0] < 0xE0 ? 2 : 0;
    if (nLen == 0 || nLen > nLeft) return 0;
    for (size_t i = 1; i < nLen; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (nLen == 2 && p[0] == 0xC2 && p[1] < 0xA0) return 0;
    if (nLen == 3 && ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xED && p[1] >= 0xA0))) return 0;
    if (nLen == 4 && ((p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] >= 0x90))) return 0;
    if (nLen == 3 && p[0] == 0xE2 &&
        ((p[1] == 0x80 && p[2] >= 0xAA && p[2] <= 0xAE) || (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9)))
        return 0;
    return nLen;
}

const char *XLog_PeerText(char *pOut, size_t nOutSize, const char *pText, size_t nLength) {
    if (pOut == NULL || nOutSize == 0) return "";
    pOut[0] = '\0';
    if (pText == NULL) return pOut;

    const uint8_t *pIn = (const uint8_t *)pText;
    size_t nTake = nLength < XLOG_PEER_TEXT_MAX ? nLength : XLOG_PEER_TEXT_MAX;
    size_t nPos = 0, i = 0;
    /* Room is kept for the cut mark and the terminator. */
    size_t nRoom = nOutSize > 4 ? nOutSize - 4 : 0;
    while (i < nTake) {
        size_t nSeq = pIn[i] >= 0x20 && pIn[i] < 0x7F ? 1
                      : pIn[i] >= 0x80                ? XLog_Utf8Length(pIn + i, nTake - i)
                                                      : 0;
        if (nSeq > 0) {
            if (nPos + nSeq > nRoom) break;
            memcpy(pOut + nPos, pIn + i, nSeq);
            nPos += nSeq;
            i += nSeq;
            continue;
        }
        if (nPos + 4 > nRoom) break;
        pOut[nPos++] = '\\';
        pOut[nPos++] = 'x';
        XHex_PutByte(pOut + nPos, pIn[i], XHEX_LOWER);
        nPos += 2;
        i++;
    }
    if (i < nLength && nOutSize > 3) {
        memcpy(pOut + nPos, "...", 3);
        nPos += 3;
    }
    pOut[nPos < nOutSize ? nPos : nOutSize - 1] = '\0';
    return pOut;
}
