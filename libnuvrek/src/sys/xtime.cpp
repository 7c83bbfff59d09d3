/*
 * Date and time on the POSIX clock: clock_gettime for the readings, localtime_r/mktime for local
 * time and gmtime_r/timegm for UTC.
 */
#include "sys/xtime.h"

#include "data/str.h"

#include <cstdio>

/* The HTTP date is English whatever the process locale says, so strftime's names cannot be used. */
static const char *g_pWeekDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon, which counts from 0, while nMonth in the record counts from 1.
static const char *g_pMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The one place that reads the clock; seconds and milliseconds come from the same reading, so they
// belong together. A failed reading counts as the epoch, 0 s and 0 ms.
static void XTime_ReadClock(int64_t *pSec, uint32_t *pMsec) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = 0;
    }
    *pSec = (int64_t)ts.tv_sec;
    *pMsec = (uint32_t)(ts.tv_nsec / 1000000);
}

// The trip through timegm and gmtime_r brings out-of-range fields into range and works out
// tm_wday, which the record does not hold and the HTTP form needs.
static void XTime_ToUTCTm(const xtime_t *pTime, struct tm *pOut) {
    struct tm tm;
    XTime_ToTm(pTime, &tm);
    time_t nTime = timegm(&tm);
    if (gmtime_r(&nTime, pOut) == NULL) memset(pOut, 0, sizeof(struct tm));
}

/* Checks the scanned fields in the documented order and stores them only when all pass. */
static int XTime_Store(xtime_t *pTime, const unsigned *pFields, int nFields) {
    unsigned nYear = pFields[0], nMonth = pFields[1], nDay = pFields[2];
    unsigned nHour = pFields[3], nMin = pFields[4], nSec = pFields[5];
    unsigned nFraq = nFields > 6 ? pFields[6] : 0;

    // A minus sign passes %u and wraps to a huge unsigned value, so these upper bounds also turn
    // negative input away.
    if (nYear < 1 || nYear > 65535) return 0;
    if (nMonth < 1 || nMonth > 12) return 0;
    // The month must be checked first, since XTime_GetMonthDays answers 31 for a month it does not
    // know. 2023-02-29 fails here (28 days), 2024-02-29 passes.
    if (nDay < 1 || nDay > (unsigned)XTime_GetMonthDays((int)nYear, (int)nMonth)) return 0;
    if (nHour > 23 || nMin > 59 || nSec > 59 || nFraq > 255) return 0;

    pTime->nYear = (uint16_t)nYear;
    pTime->nMonth = (uint8_t)nMonth;
    pTime->nDay = (uint8_t)nDay;
    pTime->nHour = (uint8_t)nHour;
    pTime->nMin = (uint8_t)nMin;
    pTime->nSec = (uint8_t)nSec;
    pTime->nFraq = (uint8_t)nFraq;
    return nFields;
}

/* Scans year, month, day, hour, minute, second and (for nFields 7) fraction in that order. */
static int XTime_Scan(xtime_t *pTime, const char *pStr, const char *pFmt, int nFields) {
    unsigned f[7] = {0, 0, 0, 0, 0, 0, 0};
    // A six-field format leaves the seventh argument unused and f[6] at 0. Text after the last
    // field is not looked at, and the EOF result for blank text is negative, so it fails the
    // comparison as well.
    if (sscanf(pStr, pFmt, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]) < nFields) return 0;
    return XTime_Store(pTime, f, nFields);
}

uint32_t XTime_Get(xtime_t *pTime) {
    int64_t nSec;
    uint32_t nMsec;
    XTime_ReadClock(&nSec, &nMsec);
    if (pTime != NULL) {
        XTime_FromEpoch(pTime, (time_t)nSec);
        // Must follow XTime_FromEpoch, which sets nFraq to 0. 987 ms are stored as 98 hundredths,
        // while the return value is 987000.
        pTime->nFraq = (uint8_t)(nMsec / 10);
    }
    return nMsec * 1000;
}

XSTATUS XTime_GetClock(xtime_spec_t *pTs) {
    int64_t nSec;
    uint32_t nMsec;
    XTime_ReadClock(&nSec, &nMsec);
    if (pTs != NULL) {
        pTs->nSec = nSec;
        pTs->nNanoSec = (uint64_t)nMsec * 1000000;
    }
    return XSTDOK;
}

uint32_t XTime_GetUsec(void) {
    int64_t nSec;
    uint32_t nMsec;
    XTime_ReadClock(&nSec, &nMsec);
    return nMsec * 1000;
}

uint64_t XTime_GetStamp(void) {
    int64_t nSec;
    uint32_t nMsec;
    XTime_ReadClock(&nSec, &nMsec);
    // Widened before multiplying, as epoch seconds times 1000000 do not fit 32 bits. The last
    // three digits are always 0 because the clock is cut to milliseconds.
    return (uint64_t)nSec * 1000000 + (uint64_t)nMsec * 1000;
}

uint64_t XTime_GetMs(void) {
    int64_t nSec;
    uint32_t nMsec;
    XTime_ReadClock(&nSec, &nMsec);
    return (uint64_t)nSec * 1000 + nMsec;
}

uint64_t XTime_GetU64(void) {
    xtime_t now;
    XTime_Get(&now);
    // This form has the year in its lowest bits, so two values do not compare in date order;
    // XTime_Serialized gives one that does.
    return XTime_ToU64(&now);
}

uint64_t XTime_Serialized(void) {
    xtime_t now;
    XTime_Get(&now);
    return XTime_Serialize(&now);
}

void XTime_GetTm(struct tm *pTm) {
    if (pTm == NULL) return;
    xtime_t now;
    XTime_Get(&now);
    pTm->tm_sec = now.nSec;
    pTm->tm_min = now.nMin;
    pTm->tm_hour = now.nHour;
    pTm->tm_mday = now.nDay;
    pTm->tm_mon = now.nMonth - 1;
    pTm->tm_year = now.nYear - 1900;
    pTm->tm_isdst = -1;
}

size_t XTime_GetStr(char *pDst, size_t nSize, xtime_fmt_t eFmt) {
    if (pDst == NULL || nSize == 0) return 0;
    // Emptied first, so that an unknown form or a failed gmtime_r leaves a terminated string.
    pDst[0] = '\0';

    xtime_t now;
    // The writers of these two forms take the record's fields as UTC. A record from XTime_Get
    // holds local time and would come out shifted by the zone's offset.
    if (eFmt == XTIME_STR_HTTP || eFmt == XTIME_STR_ISO8601) {
        int64_t nSec;
        uint32_t nMsec;
        XTime_ReadClock(&nSec, &nMsec);
        time_t nTime = (time_t)nSec;
        struct tm utc;
        if (gmtime_r(&nTime, &utc) == NULL) return 0;
        XTime_FromTm(&now, &utc);
    } else {
        XTime_Get(&now);
    }

    switch (eFmt) {
        case XTIME_STR_SIMPLE:
            return XTime_ToStr(&now, pDst, nSize);
        case XTIME_STR_HTTP:
            return XTime_ToHTTP(&now, pDst, nSize);
        case XTIME_STR_LSTR:
            return XTime_ToLstr(&now, pDst, nSize);
        case XTIME_STR_HSTR:
            return XTime_ToHstr(&now, pDst, nSize);
        case XTIME_STR_ISO:
            return XTime_ToISO(&now, pDst, nSize);
        case XTIME_STR_ISO8601:
            return XTime_ToISO8601(&now, pDst, nSize);
        default:
            break;
    }
    return 0;
}

void XTime_Init(xtime_t *pTime) {
    if (pTime != NULL) memset(pTime, 0, sizeof(xtime_t));
}

void XTime_Copy(xtime_t *pDst, const xtime_t *pSrc) {
    if (pDst != NULL && pSrc != NULL) *pDst = *pSrc;
}

void XTime_FromTm(xtime_t *pTime, const struct tm *pTm) {
    if (pTime == NULL || pTm == NULL) return;
    // struct tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 2 become 2024 and
    // 3.
    pTime->nYear = (uint16_t)(pTm->tm_year + 1900);
    pTime->nMonth = (uint8_t)(pTm->tm_mon + 1);
    pTime->nDay = (uint8_t)pTm->tm_mday;
    pTime->nHour = (uint8_t)pTm->tm_hour;
    pTime->nMin = (uint8_t)pTm->tm_min;
    pTime->nSec = (uint8_t)pTm->tm_sec;
    pTime->nFraq = 0;
}

void XTime_ToTm(const xtime_t *pTime, struct tm *pTm) {
    if (pTime == NULL || pTm == NULL) return;
    memset(pTm, 0, sizeof(struct tm));
    pTm->tm_year = (int)pTime->nYear - 1900;
    pTm->tm_mon = (int)pTime->nMonth - 1;
    pTm->tm_mday = pTime->nDay;
    pTm->tm_hour = pTime->nHour;
    pTm->tm_min = pTime->nMin;
    pTm->tm_sec = pTime->nSec;
    // -1 lets mktime decide whether daylight saving applies on that date; 0 would read summer
    // times as standard time.
    pTm->tm_isdst = -1;
}

void XTime_FromEpoch(xtime_t *pTime, time_t nTime) {
    if (pTime == NULL) return;
    struct tm local;
    // A time that cannot be converted gives an all-zero record, whose month and day of 0 are no
    // calendar date.
    if (localtime_r(&nTime, &local) == NULL) {
        XTime_Init(pTime);
        return;
    }
    XTime_FromTm(pTime, &local);
}

time_t XTime_ToEpochLocal(const xtime_t *pTime) {
    if (pTime == NULL) return 0;
    struct tm tm;
    XTime_ToTm(pTime, &tm);
    // mktime works on the local copy, so the caller's record is not normalised. A time it cannot
    // represent gives -1, which is also the value for one second before the epoch.
    return mktime(&tm);
}

time_t XTime_ToEpochUTC(const xtime_t *pTime) {
    if (pTime == NULL) return 0;
    struct tm tm;
    XTime_ToTm(pTime, &tm);
    return timegm(&tm);
}

time_t XTime_ISOToEpochUTC(const char *pStr) {
    xtime_t parsed;
    // The failure value 0 is also the correct result for 1970-01-01T00:00:00; a caller who must
    // tell them apart has to call XTime_FromISO itself.
    if (XTime_FromISO(&parsed, pStr) <= 0) return 0;
    return XTime_ToEpochUTC(&parsed);
}

uint64_t XTime_ToU64(const xtime_t *pTime) {
    if (pTime == NULL) return 0;
    // Each field is widened before its shift, as a uint8_t would be promoted to int only and a
    // shift by 32 or more would be undefined. Year 2024 (0x07E8) and month 3 give 0x0307E8 in the
    // low 24 bits.
    return (uint64_t)pTime->nYear | (uint64_t)pTime->nMonth << 16 | (uint64_t)pTime->nDay << 24 |
           (uint64_t)pTime->nHour << 32 | (uint64_t)pTime->nMin << 40 | (uint64_t)pTime->nSec << 48 |
           (uint64_t)pTime->nFraq << 56;
}

void XTime_FromU64(xtime_t *pTime, uint64_t nTime) {
    if (pTime == NULL) return;
    pTime->nYear = (uint16_t)(nTime & 0xFFFF);
    // The cast keeps the low eight bits and drops the later fields above them, so no mask is
    // needed. The fields are not validated.
    pTime->nMonth = (uint8_t)(nTime >> 16);
    pTime->nDay = (uint8_t)(nTime >> 24);
    pTime->nHour = (uint8_t)(nTime >> 32);
    pTime->nMin = (uint8_t)(nTime >> 40);
    pTime->nSec = (uint8_t)(nTime >> 48);
    pTime->nFraq = (uint8_t)(nTime >> 56);
}

uint64_t XTime_Serialize(const xtime_t *pTime) {
    if (pTime == NULL) return 0;
    // The largest unit sits highest, so plain integer comparison follows the calendar: 2024-12-31
    // stays below 2025-01-01 because the year decides before month and day are reached.
    return (uint64_t)pTime->nYear << 48 | (uint64_t)pTime->nMonth << 40 | (uint64_t)pTime->nDay << 32 |
           (uint64_t)pTime->nHour << 24 | (uint64_t)pTime->nMin << 16 | (uint64_t)pTime->nSec << 8 |
           (uint64_t)pTime->nFraq;
}

void XTime_Deserialize(xtime_t *pTime, uint64_t nTime) {
    if (pTime == NULL) return;
    pTime->nYear = (uint16_t)(nTime >> 48);
    pTime->nMonth = (uint8_t)(nTime >> 40);
    pTime->nDay = (uint8_t)(nTime >> 32);
    pTime->nHour = (uint8_t)(nTime >> 24);
    pTime->nMin = (uint8_t)(nTime >> 16);
    pTime->nSec = (uint8_t)(nTime >> 8);
    pTime->nFraq = (uint8_t)nTime;
}

void XTime_Make(xtime_t *pTime) {
    if (pTime == NULL) return;
    struct tm tm;
    XTime_ToTm(pTime, &tm);
    // mktime rewrites tm in place: 31 April becomes 1 May, and hour 25 becomes hour 1 of the next
    // day. Copying back through XTime_FromTm is what clears nFraq.
    mktime(&tm);
    XTime_FromTm(pTime, &tm);
}

xbool_t XTime_GetLeapYear(int nYear) {
    // A century year is a leap year only when divisible by 400: 2000 is one, 1900 is not.
    return ((nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0) ? XTRUE : XFALSE;
}

xbool_t XTime_LeapYear(const xtime_t *pTime) {
    return pTime != NULL ? XTime_GetLeapYear(pTime->nYear) : XFALSE;
}

int XTime_GetMonthDays(int nYear, int nMonth) {
    switch (nMonth) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return XTime_GetLeapYear(nYear) ? 29 : 28;
        // Numbers outside 1 to 12 end here too, so a result of 31 does not prove the month valid.
        default:
            return 31;
    }
}

int XTime_MonthDays(const xtime_t *pTime) {
    return pTime != NULL ? XTime_GetMonthDays(pTime->nYear, pTime->nMonth) : 0;
}

double XTime_DiffSec(const xtime_t *pSrc1, const xtime_t *pSrc2) {
    if (pSrc1 == NULL || pSrc2 == NULL) return 0.0;
    // Local reading makes clock changes count: midnight to midnight over a one-hour spring change
    // is 82800 s, not 86400. nFraq takes no part, and a negative result means pSrc1 is earlier.
    return difftime(XTime_ToEpochLocal(pSrc1), XTime_ToEpochLocal(pSrc2));
}

double XTime_Diff(const xtime_t *pSrc1, const xtime_t *pSrc2, xtime_diff_t eDiff) {
    double fDiff = XTime_DiffSec(pSrc1, pSrc2);
    switch (eDiff) {
        case XTIME_DIFF_YEAR:
            return fDiff / 31556926;
        case XTIME_DIFF_MONTH:
            // Month and year use a fixed length, not the calendar: 30 days give 2592000 / 2629743,
            // about 0.99. The fractional part is kept for every unit.
            return fDiff / 2629743;
        case XTIME_DIFF_WEEK:
            return fDiff / 604800;
        case XTIME_DIFF_DAY:
            return fDiff / 86400;
        case XTIME_DIFF_HOUR:
            return fDiff / 3600;
        case XTIME_DIFF_MIN:
            return fDiff / 60;
        default:
            break;
    }
    return fDiff;
}

size_t XTime_ToStr(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    // The widths are minimums, so reading back with XTime_FromStr needs a year up to 9999 and a
    // fraction up to 99. 2024-03-05 07:08:09 with fraction 4 gives 2024030507080904.
    return xstrncpyf(pStr, nSize, "%04d%02d%02d%02d%02d%02d%02d", pTime->nYear, pTime->nMonth, pTime->nDay,
                     pTime->nHour, pTime->nMin, pTime->nSec, pTime->nFraq);
}

size_t XTime_ToHstr(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    return xstrncpyf(pStr, nSize, "%04d.%02d.%02d-%02d:%02d:%02d.%02d", pTime->nYear, pTime->nMonth,
                     pTime->nDay, pTime->nHour, pTime->nMin, pTime->nSec, pTime->nFraq);
}

size_t XTime_ToLstr(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    return xstrncpyf(pStr, nSize, "%04d/%02d/%02d/%02d/%02d/%02d", pTime->nYear, pTime->nMonth, pTime->nDay,
                     pTime->nHour, pTime->nMin, pTime->nSec);
}

size_t XTime_ToISO(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    // The fields are written as they stand, without a zone mark, so the reader has to know whether
    // they are local or UTC.
    return xstrncpyf(pStr, nSize, "%04d-%02d-%02dT%02d:%02d:%02d", pTime->nYear, pTime->nMonth, pTime->nDay,
                     pTime->nHour, pTime->nMin, pTime->nSec);
}

size_t XTime_ToRstr(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    return xstrncpyf(pStr, nSize, "%02d/%02d/%04d %02d:%02d:%02d", pTime->nMonth, pTime->nDay, pTime->nYear,
                     pTime->nHour, pTime->nMin, pTime->nSec);
}

size_t XTime_ToHTTP(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    struct tm utc;
    XTime_ToUTCTm(pTime, &utc);
    /* The calendar year (%Y), never the ISO week's year: 31 December may sit in next year's week 1. */
    return xstrncpyf(pStr, nSize, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                     g_pWeekDays[(utc.tm_wday % 7 + 7) % 7], utc.tm_mday,
                     g_pMonths[(utc.tm_mon % 12 + 12) % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

size_t XTime_ToISO8601(const xtime_t *pTime, char *pStr, size_t nSize) {
    if (pTime == NULL || pStr == NULL || nSize == 0) return 0;
    struct tm utc;
    XTime_ToUTCTm(pTime, &utc);
    // The milliseconds are a fixed .000; nFraq is not written.
    return xstrncpyf(pStr, nSize, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

int XTime_FromStr(xtime_t *pTime, const char *pStr) {
    XASSERT(pTime != NULL && xstrused(pStr), 0);
    XTime_Init(pTime);
    // With no separators, the widths alone split the digits: four for the year, then two for each
    // field, so every field needs its leading zero.
    return XTime_Scan(pTime, pStr, "%4u%2u%2u%2u%2u%2u%2u", 7);
}

int XTime_FromHStr(xtime_t *pTime, const char *pStr) {
    XASSERT(pTime != NULL && xstrused(pStr), 0);
    XTime_Init(pTime);
    return XTime_Scan(pTime, pStr, "%4u.%2u.%2u-%2u:%2u:%2u.%2u", 7);
}

int XTime_FromLstr(xtime_t *pTime, const char *pStr) {
    XASSERT(pTime != NULL && xstrused(pStr), 0);
    XTime_Init(pTime);
    return XTime_Scan(pTime, pStr, "%4u/%2u/%2u/%2u/%2u/%2u", 6);
}

int XTime_FromISO(xtime_t *pTime, const char *pStr) {
    XASSERT(pTime != NULL && xstrused(pStr), 0);
    XTime_Init(pTime);
    // Reading stops after the seconds, so the .000Z of XTime_ToISO8601 is accepted and ignored.
    // The fields are kept unconverted, and the caller decides between local time and UTC.
    return XTime_Scan(pTime, pStr, "%4u-%2u-%2uT%2u:%2u:%2u", 6);
}

int XTime_FromRstr(xtime_t *pTime, const char *pStr) {
    XASSERT(pTime != NULL && xstrused(pStr), 0);
    XTime_Init(pTime);

    /* Month and day come first in this form; the fraction after a point is optional so that the
     * writer's own output reads back. */
    unsigned nMonth = 0, nDay = 0, nYear = 0, nHour = 0, nMin = 0, nSec = 0, nFraq = 0;
    int nGot =
        sscanf(pStr, "%2u/%2u/%4u %2u:%2u:%2u.%2u", &nMonth, &nDay, &nYear, &nHour, &nMin, &nSec, &nFraq);
    // Six values reach the seconds; a seventh needs both the point and a digit, and without it
    // nFraq stays 0.
    if (nGot < 6) return 0;

    // Reordered to year, month, day, the order in which XTime_Store reads its fields.
    unsigned f[7] = {nYear, nMonth, nDay, nHour, nMin, nSec, nFraq};
    return XTime_Store(pTime, f, nGot >= 7 ? 7 : 6);
}
