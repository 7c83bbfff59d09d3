/*
 * Date and time: a packed calendar record, clock readings, conversions to and from broken-down time
 * and epoch seconds, two 64-bit encodings and fixed text forms with writers and validating readers.
 * Records filled from the clock or from epoch seconds hold local time.
 */
#ifndef NUVREK_XTIME_H
#define NUVREK_XTIME_H

#include "xstd.h"

#include <ctime>

typedef struct XTime {
    uint16_t nYear; /* full year */
    uint8_t nMonth; /* 1 to 12 */
    uint8_t nDay;   /* 1 to 31 */
    uint8_t nHour;
    uint8_t nMin;
    uint8_t nSec;
    uint8_t nFraq; /* hundredths of a second where a clock fills it, else 0 */
} xtime_t;

/* The record and its raw 64-bit form share the same bytes: year in bits 0-15, month 16-23, day
 * 24-31, hour 32-39, minute 40-47, second 48-55, fraction 56-63. */
typedef union XTimeU {
    xtime_t time;
    uint64_t nTime;
} xtimeu_t;

typedef struct XTimeSpec {
    uint64_t nNanoSec;
    int64_t nSec; /* epoch seconds */
} xtime_spec_t;

typedef enum {
    XTIME_STR_SIMPLE = 0,
    XTIME_STR_HTTP = 1,
    XTIME_STR_LSTR = 2,
    XTIME_STR_HSTR = 3,
    XTIME_STR_ISO = 4,
    XTIME_STR_ISO8601 = 5
} xtime_fmt_t;

typedef enum {
    XTIME_DIFF_YEAR = 0,  /* 31556926 s */
    XTIME_DIFF_MONTH = 1, /* 2629743 s */
    XTIME_DIFF_WEEK = 2,  /* 604800 s */
    XTIME_DIFF_DAY = 3,   /* 86400 s */
    XTIME_DIFF_HOUR = 4,  /* 3600 s */
    XTIME_DIFF_MIN = 5,   /* 60 s */
    XTIME_DIFF_SEC = 6    /* 1 s, as every other value */
} xtime_diff_t;

/* Clock: every reading is the system clock truncated to milliseconds. */

/* Fills the record with the local date and time (nFraq = milliseconds / 10); returns milliseconds * 1000. */
uint32_t XTime_Get(xtime_t *pTime);
/* Epoch seconds and milliseconds * 1000000 as nanoseconds; returns 1. */
XSTATUS XTime_GetClock(xtime_spec_t *pTs);
/* Milliseconds of the current second * 1000. */
uint32_t XTime_GetUsec(void);
/* Epoch seconds * 1000000 + milliseconds * 1000. */
uint64_t XTime_GetStamp(void);
/* Epoch seconds * 1000 + milliseconds. */
uint64_t XTime_GetMs(void);
/* Raw and serialized forms of the current local time. */
uint64_t XTime_GetU64(void);
uint64_t XTime_Serialized(void);
/* Current local time into seconds to year of pTm, tm_isdst -1; the other members stay as they are. */
void XTime_GetTm(struct tm *pTm);
/* The current time in one of the text forms: local time for the simple, slash, dotted and ISO forms,
 * UTC for the HTTP and ISO 8601 forms. 0 for a null or zero-size destination; an unknown form gives
 * an empty string and 0. */
size_t XTime_GetStr(char *pDst, size_t nSize, xtime_fmt_t eFmt);

/* Record functions. */
void XTime_Init(xtime_t *pTime);
void XTime_Copy(xtime_t *pDst, const xtime_t *pSrc);
void XTime_FromTm(xtime_t *pTime, const struct tm *pTm);
void XTime_ToTm(const xtime_t *pTime, struct tm *pTm);
/* Local date and time of the epoch seconds, nFraq 0. */
void XTime_FromEpoch(xtime_t *pTime, time_t nTime);
/* Epoch seconds of the fields read as local time or as UTC. */
time_t XTime_ToEpochLocal(const xtime_t *pTime);
time_t XTime_ToEpochUTC(const xtime_t *pTime);
/* Reads the ISO form as UTC; 0 on any failure (an empty text also prints the argument-check line). */
time_t XTime_ISOToEpochUTC(const char *pStr);
uint64_t XTime_ToU64(const xtime_t *pTime);
void XTime_FromU64(xtime_t *pTime, uint64_t nTime);
/* The serialized form orders the fields from the top so that later dates compare greater. */
uint64_t XTime_Serialize(const xtime_t *pTime);
void XTime_Deserialize(xtime_t *pTime, uint64_t nTime);
/* Normalises the fields through the local-time conversion (out-of-range fields roll over), nFraq 0. */
void XTime_Make(xtime_t *pTime);
xbool_t XTime_GetLeapYear(int nYear);
xbool_t XTime_LeapYear(const xtime_t *pTime);
int XTime_GetMonthDays(int nYear, int nMonth);
int XTime_MonthDays(const xtime_t *pTime);
/* First minus second, both read as local time, in seconds / divided by the unit's divisor. */
double XTime_DiffSec(const xtime_t *pSrc1, const xtime_t *pSrc2);
double XTime_Diff(const xtime_t *pSrc1, const xtime_t *pSrc2, xtime_diff_t eDiff);

/* Writers: bounded, always terminated; each returns the length written. */
size_t XTime_ToStr(const xtime_t *pTime, char *pStr, size_t nSize);     /* YYYYMMDDhhmmssff */
size_t XTime_ToHstr(const xtime_t *pTime, char *pStr, size_t nSize);    /* YYYY.MM.DD-hh:mm:ss.ff */
size_t XTime_ToLstr(const xtime_t *pTime, char *pStr, size_t nSize);    /* YYYY/MM/DD/hh/mm/ss */
size_t XTime_ToISO(const xtime_t *pTime, char *pStr, size_t nSize);     /* YYYY-MM-DDThh:mm:ss */
size_t XTime_ToRstr(const xtime_t *pTime, char *pStr, size_t nSize);    /* MM/DD/YYYY hh:mm:ss */
size_t XTime_ToHTTP(const xtime_t *pTime, char *pStr, size_t nSize);    /* IMF-fixdate, fields read as UTC */
size_t XTime_ToISO8601(const xtime_t *pTime, char *pStr, size_t nSize); /* YYYY-MM-DDThh:mm:ss.000Z, UTC */

/* Readers: a null record or an empty text prints the argument-check line and returns 0. The record
 * is zeroed, the text scanned and every field validated (year 1-65535, a real calendar day, hour
 * <= 23, minute and second <= 59, fraction <= 255); the result is the number of fields (7 with a
 * fraction, 6 without) or 0, leaving the record zero. */
int XTime_FromStr(xtime_t *pTime, const char *pStr);
int XTime_FromHStr(xtime_t *pTime, const char *pStr);
int XTime_FromLstr(xtime_t *pTime, const char *pStr);
int XTime_FromISO(xtime_t *pTime, const char *pStr);
/* "MM/DD/YYYY hh:mm:ss.ff" gives 7; the writer's own form without the fraction is accepted too and
 * gives 6. */
int XTime_FromRstr(xtime_t *pTime, const char *pStr);

#endif /* NUVREK_XTIME_H */
