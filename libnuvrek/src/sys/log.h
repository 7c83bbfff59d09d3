/*
 * The one process-wide logger: each message becomes one line for up to three sinks (a callback,
 * the screen and a log file rotated daily and, when it has a size bound, by size). The screen is
 * standard output unless standard error is chosen for it. A message is shown only when all of its level
 * bits are enabled. Nothing logs, and no setter has an effect, before XLog_Init.
 *
 * Initialised thread-safe, the logger holds its own lock across clock reading, formatting and all
 * sinks, so lines from different threads never interleave; the callback runs with the lock held
 * and may log itself (the lock is recursive). Otherwise it must be used from one thread at a time.
 */
#ifndef NUVREK_LOG_H
#define NUVREK_LOG_H

#include "xstd.h"

#include <cstdio>

#include "sys/sync.h"
#include "sys/xtime.h"

#define XLOG_NAME_MAX 256
#define XLOG_PATH_MAX 2048
#define XLOG_FILE_PATH_MAX 2368
#define XLOG_SEPARATOR_MAX 256
#define XLOG_MESSAGE_MAX 8196
#define XLOG_PREFIX_MAX 512

#define XLOG_CLR_RESET "\033[0m"

typedef enum {
    XLOG_NONE = 1,
    XLOG_NOTE = 2,
    XLOG_INFO = 4,
    XLOG_WARN = 8,
    XLOG_DEBUG = 16,
    XLOG_TRACE = 32,
    XLOG_ERROR = 64,
    XLOG_FATAL = 128,
    XLOG_ALL = 255
} xlog_flag_t;

typedef enum {
    XLOG_COLORING_DISABLE = 0, /* no escapes */
    XLOG_COLORING_TAG = 1,     /* only the level tag is coloured */
    XLOG_COLORING_FULL = 2     /* the whole line is coloured and ends with the reset escape */
} xlog_coloring_t;

typedef enum {
    XLOG_DISABLE = 0, /* no time stamp */
    XLOG_TIME = 1,    /* time of day */
    XLOG_DATE = 2     /* date and time of day */
} xlog_timing_t;

/* Gets each whole line. A result above 0 lets it go on to the screen and the file, 0 keeps it off
 * the screen only, below 0 stops it here. */
typedef int (*xlog_cb_t)(const char *pLog, size_t nLength, xlog_flag_t eFlag, void *pCtx);

typedef struct XLogConfig {
    xlog_coloring_t eColorFormat;
    xlog_timing_t eTimeFormat;
    xlog_cb_t logCallback;
    void *pCbCtx;
    xbool_t bTraceTid; /* prefix the calling thread's id */
    xbool_t bToScreen;
    xbool_t bKeepOpen; /* keep the log file open between lines */
    xbool_t bUseHeap;  /* format the message on the heap instead of the stack buffer */
    xbool_t bRotate;   /* daily rotation of the log file */
    xbool_t bToFile;
    xbool_t bIndent;       /* pad level tags to one width */
    xbool_t bFlush;        /* flush the sink after every line */
    xbool_t bScreenStderr; /* the screen is standard error, so standard output carries only data */
    uint16_t nFlags;       /* enabled level mask */
    /* The log file's size bound in bytes, 0 for none: a line that would take the file past it
     * first moves the file to "<name>.1.log" (replacing an older one), so a bounded log holds at
     * most twice the bound on disk. */
    size_t nMaxFileSize;
    uint32_t nRepeatMax;      /* lines a call site writes per window; 0: no bound */
    uint32_t nRepeatWindowMs; /* the window of that bound */
    char sFileName[XLOG_NAME_MAX];
    char sFilePath[XLOG_PATH_MAX];
    char sSeparator[XLOG_SEPARATOR_MAX];
} xlog_cfg_t;

typedef struct XLogFile {
    char sFilePath[XLOG_FILE_PATH_MAX]; /* composed path of the current log file, empty until composed */
    uint16_t nCurrYear;                 /* the date of the open file; 0 until a file was opened */
    uint8_t nCurrMonth;
    uint8_t nCurrDay;
    size_t nSize;  /* bytes in the open file */
    FILE *pHandle; /* null when closed */
} xlog_file_t;

typedef struct XLog {
    xsync_mutex_t lock;
    xlog_file_t fileCtx;
    xlog_cfg_t config;
} xlog_t;

/* One message on its way through the sinks. */
typedef struct XLogCtx {
    const char *pFormat;
    xlog_flag_t eFlag;
    xbool_t bNewLine;
    uint32_t nUsec; /* milliseconds of the current second * 1000 */
    xtime_t time;   /* local time when the message was accepted */
} xlog_ctx_t;

/* Sets up the logger with its defaults (name "xlog" when pName is null); nothing when already done.
 * bTdSafe creates the lock; without it every lock operation is a no-op. */
void XLog_Init(const char *pName, uint16_t nFlags, xbool_t bTdSafe);
/* Closes the file, zeroes the settings, destroys the lock and clears the initialised flag. */
void XLog_Destroy(void);
xbool_t XLog_IsInit(void);

/* Logs one printf-style message. */
void XLog_Display(xlog_flag_t eFlag, xbool_t bNewLine, const char *pFmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The most bytes of one peer text a log line shows. */
#define XLOG_PEER_TEXT_MAX 256
/* The buffer XLog_PeerText needs for a whole XLOG_PEER_TEXT_MAX-byte text, each byte escaped. */
#define XLOG_PEER_TEXT_SIZE (XLOG_PEER_TEXT_MAX * 4 + 4)

/* Text from a peer (HTTP bodies and headers, reasons, names from packets) made safe for any log
 * sink: C0 controls (newline and tab included), DEL, C1 controls (raw or UTF-8 encoded), the
 * bidirectional embeddings, overrides and isolates, and bytes that are not UTF-8 become "\xNN"; at most
 * XLOG_PEER_TEXT_MAX bytes of the text are taken and a cut is marked "...". pText may be null or unterminated
 * (nLength bytes); pOut is always terminated. Returns pOut, for a "%s" argument. */
const char *XLog_PeerText(char *pOut, size_t nOutSize, const char *pText, size_t nLength);

/* Log a failure and return the first argument unchanged (also when nothing is logged). Throw and
 * Throwe log at error level for a value below 1 and untagged (XLOG_NONE) otherwise; Throwe adds
 * " (<error text of errno>)"; ThrowPtr logs at error level. A null format logs the error text of
 * errno alone. */
XSTATUS XLog_Throw(int nRetVal, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
XSTATUS XLog_Throwe(int nRetVal, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
void *XLog_ThrowPtr(void *pRetVal, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));

/* Copy the settings out or in, whole. Replacing them with file logging off or another directory or
 * name closes the open file. */
void XLog_ConfigGet(xlog_cfg_t *pCfg);
void XLog_ConfigSet(xlog_cfg_t *pCfg);

void XLog_ColorFormatSet(xlog_coloring_t eFmt);
void XLog_TimeFormatSet(xlog_timing_t eFmt);
void XLog_IndentSet(xbool_t bEnable);
void XLog_FlushSet(xbool_t bEnable);
void XLog_ScreenLogSet(xbool_t bEnable);
void XLog_TraceTid(xbool_t bEnable);
void XLog_UseHeap(xbool_t bEnable);
void XLog_FlagsSet(uint16_t nFlags);
void XLog_ScreenStderrSet(xbool_t bEnable);
void XLog_MaxFileSizeSet(size_t nBytes);
/* Bounds what one call site (one format string with text of its own) writes: nLines lines per
 * nWindowMs, the rest left out and counted, and one line "Left out N more lines like this one
 * (L kept per W ms): <the last line written>" once the window has ended (said at the next line
 * logged, or at XLog_Destroy). A peer that makes the program log the same kind of line again and
 * again costs a lookup a line. 0 lines or 0 ms: no bound (the default). */
void XLog_RepeatLimitSet(uint32_t nLines, uint32_t nWindowMs);
void XLog_CallbackSet(xlog_cb_t callback, void *pContext);
/* Disabling closes an open log file; its path stays, so enabling again reopens the same file. */
void XLog_FileLogSet(xbool_t bEnable);
/* The separator becomes " <text> " (cut to 255 characters), or " " when that gives nothing. */
void XLog_SeparatorSet(const char *pSeparator);
/* XLOG_NONE and XLOG_ALL replace the whole mask; other values are added to it. */
void XLog_FlagEnable(xlog_flag_t eFlag);
/* Removes the bits only when every one of them is enabled. */
void XLog_FlagDisable(xlog_flag_t eFlag);
uint16_t XLog_FlagsGet(void);
/* Directory (at most 2047 characters) and base name (at most 255) of the log file; the length
 * stored, 0 before XLog_Init. A different value closes the open file so the next line opens the
 * new one. */
size_t XLog_PathSet(const char *pPath);
size_t XLog_NameSet(const char *pName);

/* For a signal handler about to end the process: hands the lines the logger accepted but still
 * buffers (standard output, the log file) to the system, so that none is lost behind the handler's
 * own line. Waits a bounded time for a line another thread is writing; a line the handler
 * interrupted on its own thread is given up. No allocation, no blocking lock. */
void XLog_SignalFlush(void);
/* For signal handlers: writes one line with the current settings to the screen and to an open log
 * file using write(2) only, without the lock, the callback or any allocation. */
void XLog_SignalWrite(xlog_flag_t eFlag, const char *pMessage);

#endif /* NUVREK_LOG_H */
