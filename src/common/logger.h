/*
 * The client's log settings (filled from the configuration file, applied to the process-wide
 * logger once the command line is read), the level they give the WebRTC layer's logger, and the
 * client's version strings.
 */
#ifndef CORVALINTH_LOGGER_H
#define CORVALINTH_LOGGER_H

#include "xstd.h"

#define CORVALINTH_LOG_IDENT_MAX 256
#define CORVALINTH_LOG_PATH_MAX 2048
#define CORVALINTH_LOG_DEFAULT_PATH "/var/log/corvalinth"
/* The log file's size bound: past it the file moves to "<name>.1.log" (one older file kept), so a
 * peer that makes the client log a lot costs at most twice this on disk. */
#define CORVALINTH_LOG_FILE_MAX (4u * 1024 * 1024)
/* Lines one call site of the client writes per window; the rest are counted in one line. */
#define CORVALINTH_LOG_REPEAT_LINES 5
#define CORVALINTH_LOG_REPEAT_WINDOW_MS 10000

/* Levels of the WebRTC layer's logger, by value (its rtcLogLevel). */
#define CORVALINTH_RTC_LOG_NONE 0
#define CORVALINTH_RTC_LOG_FATAL 1
#define CORVALINTH_RTC_LOG_ERROR 2
#define CORVALINTH_RTC_LOG_WARNING 3
#define CORVALINTH_RTC_LOG_INFO 4
#define CORVALINTH_RTC_LOG_DEBUG 5
#define CORVALINTH_RTC_LOG_VERBOSE 6

typedef struct CorvalinthLog {
    char sIdent[CORVALINTH_LOG_IDENT_MAX]; /* base name of the log file */
    char sPath[CORVALINTH_LOG_PATH_MAX];   /* log directory */
    uint8_t nRTCLevel;                     /* WebRTC logger level, from Corvalinth_LogGetRTCLevel */
    xbool_t bLogRTC;                       /* let the WebRTC layer log at the client's levels */
    xbool_t bToScreen;
    xbool_t bToFile;
    xbool_t bFlush;
    uint16_t nFlags; /* the logger's level flags */
} corvalinth_log_t;

/* Zeroes the record; the flags given, file logging and flushing on, the identity copied when not
 * empty, the directory "/var/log/corvalinth". */
void Corvalinth_LogInit(corvalinth_log_t *pLog, const char *pIdent, uint16_t nFlags);
/* Applies the record to the logger. A directory is made (with its parents) first; when that fails
 * file logging stays off, the error is logged and -1 returned (the client runs on with the screen
 * only). 1 otherwise. */
XSTATUS Corvalinth_LogApply(const corvalinth_log_t *pLog);
/* ERROR without bLogRTC; otherwise the most verbose of the record's levels (warn and note give
 * WARNING, none of them NONE). */
uint8_t Corvalinth_LogGetRTCLevel(const corvalinth_log_t *pLog);

const char *Corvalinth_GetVersionShort(void);
const char *Corvalinth_GetVersionLong(void);

#endif /* CORVALINTH_LOGGER_H */
