/*
 * Checks the conversions between xtime_t records, text, epoch seconds and packed integers.
 * MakeTime builds inputs without validating them, and Fields turns a record into text so that one
 * comparison covers all seven fields. Where local time matters, ScopedTimeZone sets a fixed zone
 * before the first conversion, so that mixing up local time and UTC shows as a difference of one
 * or two hours. The clock tests cannot expect fixed values and place a reading between two others
 * or allow a small tolerance.
 */
#include "sys/xtime.h"

#include "timezone.h"

#include <gtest/gtest.h>

#include <string>

using corv_test::ScopedTimeZone;

/* Central European time with its summer rule: local results differ from UTC by one or two hours. */
static const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Values are only narrowed to the field widths, not checked, so a test can build hour 25 or day 32
// on purpose.
static xtime_t MakeTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int f = 0) {
    xtime_t t;
    t.nYear = (uint16_t)y;
    t.nMonth = (uint8_t)mo;
    t.nDay = (uint8_t)d;
    t.nHour = (uint8_t)h;
    t.nMin = (uint8_t)mi;
    t.nSec = (uint8_t)s;
    t.nFraq = (uint8_t)f;
    return t;
}

// Numbers are printed without padding, so a fraction of 07 appears as ".7".
static std::string Fields(const xtime_t &t) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%d-%d-%d %d:%d:%d.%d", t.nYear, t.nMonth, t.nDay, t.nHour, t.nMin, t.nSec,
             t.nFraq);
    return buf;
}

typedef int (*reader_t)(xtime_t *, const char *);

// One input text for one reader, with the return value and the record it must leave.
struct ReaderCase {
    const char *name;
    reader_t reader;
    const char *text;
    int expect;
    const char *fields; /* what the record holds afterwards */
};

// A reader returns how many fields it took: 6 without a fraction, 7 with one, 0 when it refuses. A
// refusal leaves all fields zero even if only the last was wrong, so no half-read date remains.
// "20261216091530" is refused because this form needs its fraction, while XTime_FromRstr accepts
// both.
TEST(Time, ReadersValidateEveryField) {
    const ReaderCase cases[] = {
        {"iso", XTime_FromISO, "2024-02-29T23:59:59", 6, "2024-2-29 23:59:59.0"},
        {"iso 1900 not leap", XTime_FromISO, "1900-02-29T00:00:00", 0, "0-0-0 0:0:0.0"},
        {"iso 2000 leap", XTime_FromISO, "2000-02-29T00:00:00", 6, "2000-2-29 0:0:0.0"},
        {"iso day 31 of april", XTime_FromISO, "2023-04-31T00:00:00", 0, "0-0-0 0:0:0.0"},
        {"iso month 13", XTime_FromISO, "2023-13-01T00:00:00", 0, "0-0-0 0:0:0.0"},
        {"iso month 0", XTime_FromISO, "2023-00-01T00:00:00", 0, "0-0-0 0:0:0.0"},
        {"iso year 0", XTime_FromISO, "0000-01-01T00:00:00", 0, "0-0-0 0:0:0.0"},
        {"iso hour 24", XTime_FromISO, "2023-01-01T24:00:00", 0, "0-0-0 0:0:0.0"},
        {"iso minute 60", XTime_FromISO, "2023-01-01T00:60:00", 0, "0-0-0 0:0:0.0"},
        {"iso second 60", XTime_FromISO, "2023-01-01T00:00:60", 0, "0-0-0 0:0:0.0"},
        {"iso cut short", XTime_FromISO, "2023-01-01T10:20", 0, "0-0-0 0:0:0.0"},
        {"iso not a date", XTime_FromISO, "yesterday", 0, "0-0-0 0:0:0.0"},
        {"simple", XTime_FromStr, "2026121609153042", 7, "2026-12-16 9:15:30.42"},
        {"simple without fraction", XTime_FromStr, "20261216091530", 0, "0-0-0 0:0:0.0"},
        {"simple day 32", XTime_FromStr, "2026123209153042", 0, "0-0-0 0:0:0.0"},
        {"dotted", XTime_FromHStr, "2026.12.16-09:15:30.07", 7, "2026-12-16 9:15:30.7"},
        {"dotted minute 61", XTime_FromHStr, "2026.12.16-09:61:30.07", 0, "0-0-0 0:0:0.0"},
        {"slash", XTime_FromLstr, "2026/12/16/09/15/30", 6, "2026-12-16 9:15:30.0"},
        {"slash feb 29 of 2023", XTime_FromLstr, "2023/02/29/09/15/30", 0, "0-0-0 0:0:0.0"},
        {"rstr with fraction", XTime_FromRstr, "12/16/2026 09:15:30.55", 7, "2026-12-16 9:15:30.55"},
        {"rstr as written", XTime_FromRstr, "12/16/2026 09:15:30", 6, "2026-12-16 9:15:30.0"},
        {"rstr month 13", XTime_FromRstr, "13/16/2026 09:15:30", 0, "0-0-0 0:0:0.0"},
    };
    for (const ReaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        xtime_t t = MakeTime(1, 1, 1, 1, 1, 1, 1); /* the reader must zero it */
        EXPECT_EQ(c.expect, c.reader(&t, c.text));
        EXPECT_EQ(c.fields, Fields(t));
    }
}

TEST(Time, ReadersRefuseEmptyInputWithTheCheckLine) {
    xtime_t t;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, XTime_FromISO(&t, ""));
    EXPECT_EQ(0, XTime_FromStr(nullptr, "2026121609153042"));
    EXPECT_EQ(0, XTime_ISOToEpochUTC(""));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Assert failed: ")) << out;
    EXPECT_NE(std::string::npos, out.find("XTime_FromISO()")) << out;
}

TEST(Time, WritersGiveTheFixedForms) {
    const xtime_t t = MakeTime(2026, 3, 7, 8, 5, 9, 42);
    char buf[64];
    struct Form {
        size_t (*writer)(const xtime_t *, char *, size_t);
        const char *expect;
    };
    for (const Form &f :
         {Form{XTime_ToStr, "2026030708050942"}, Form{XTime_ToHstr, "2026.03.07-08:05:09.42"},
          Form{XTime_ToLstr, "2026/03/07/08/05/09"}, Form{XTime_ToISO, "2026-03-07T08:05:09"},
          Form{XTime_ToRstr, "03/07/2026 08:05:09"}, Form{XTime_ToHTTP, "Sat, 07 Mar 2026 08:05:09 GMT"},
          Form{XTime_ToISO8601, "2026-03-07T08:05:09.000Z"}}) {
        SCOPED_TRACE(f.expect);
        EXPECT_EQ(strlen(f.expect), f.writer(&t, buf, sizeof(buf)));
        EXPECT_STREQ(f.expect, buf);
    }
    /* Bounded: a short buffer is cut and terminated, and the stored length is returned. */
    EXPECT_EQ(7u, XTime_ToISO(&t, buf, 8));
    EXPECT_STREQ("2026-03", buf);
}

TEST(Time, HttpDateUsesTheCalendarYearAndUtc) {
    ScopedTimeZone tz(kZone);
    char buf[64];
    /* 31 December 2024 is a Tuesday in ISO week 1 of 2025. */
    const xtime_t eve = MakeTime(2024, 12, 31, 23, 59, 59);
    XTime_ToHTTP(&eve, buf, sizeof(buf));
    EXPECT_STREQ("Tue, 31 Dec 2024 23:59:59 GMT", buf);
    XTime_ToISO8601(&eve, buf, sizeof(buf));
    EXPECT_STREQ("2024-12-31T23:59:59.000Z", buf);

    /* Out-of-range fields pass through the UTC conversion and come out normalised. */
    const xtime_t over = MakeTime(2024, 12, 31, 24, 0, 0);
    XTime_ToHTTP(&over, buf, sizeof(buf));
    EXPECT_STREQ("Wed, 01 Jan 2025 00:00:00 GMT", buf);
}

TEST(Time, IsoReadsAsUtcEpoch) {
    ScopedTimeZone tz(kZone);
    EXPECT_EQ((time_t)0, XTime_ISOToEpochUTC("1970-01-01T00:00:00"));
    EXPECT_EQ((time_t)1709251199, XTime_ISOToEpochUTC("2024-02-29T23:59:59"));
    // 29 February 2023 does not exist and gives 0, the same value as the valid start of the epoch,
    // so 0 alone does not reveal an error.
    EXPECT_EQ((time_t)0, XTime_ISOToEpochUTC("2023-02-29T23:59:59"));
}

TEST(Time, LocalConversionsFollowTheZone) {
    ScopedTimeZone tz(kZone);
    xtime_t t;
    XTime_FromEpoch(&t, 0);
    EXPECT_EQ("1970-1-1 1:0:0.0", Fields(t));
    XTime_FromEpoch(&t, 1719835200); /* 2024-07-01 12:00 UTC, summer time */
    EXPECT_EQ("2024-7-1 14:0:0.0", Fields(t));
    // The fields say 14:00. Read as local summer time they give back the original epoch; read as
    // UTC they lie two hours, 7200 seconds, later.
    EXPECT_EQ((time_t)1719835200, XTime_ToEpochLocal(&t));
    EXPECT_EQ((time_t)1719835200 + 7200, XTime_ToEpochUTC(&t));

    struct tm tm;
    XTime_ToTm(&t, &tm);
    // struct tm counts years from 1900 and months from 0, so 2024 is 124 and July is 6. An isdst
    // of -1 leaves it to the C library to decide whether summer time applies.
    EXPECT_EQ(124, tm.tm_year);
    EXPECT_EQ(6, tm.tm_mon);
    EXPECT_EQ(-1, tm.tm_isdst);
    xtime_t back;
    XTime_FromTm(&back, &tm);
    EXPECT_EQ(Fields(t), Fields(back));
}

TEST(Time, MakeRollsFieldsOver) {
    ScopedTimeZone tz(kZone);
    // 61 minutes are 1 hour and 1 minute, 25 + 1 hours are 1 day and 2 hours, and 32 + 1 January
    // is 2 February. The fraction is reset to 0.
    xtime_t t = MakeTime(2023, 1, 32, 25, 61, 0, 50);
    XTime_Make(&t);
    EXPECT_EQ("2023-2-2 2:1:0.0", Fields(t));
}

TEST(Time, DiffInUnits) {
    ScopedTimeZone tz(kZone);
    const xtime_t a = MakeTime(2024, 3, 1, 12);
    // 2024 is a leap year, so noon on 29 February and noon on 1 March are one day apart.
    const xtime_t b = MakeTime(2024, 2, 29, 12);
    EXPECT_DOUBLE_EQ(86400.0, XTime_DiffSec(&a, &b));
    EXPECT_DOUBLE_EQ(24.0, XTime_Diff(&a, &b, XTIME_DIFF_HOUR));
    EXPECT_DOUBLE_EQ(1.0, XTime_Diff(&a, &b, XTIME_DIFF_DAY));
    EXPECT_DOUBLE_EQ(1440.0, XTime_Diff(&a, &b, XTIME_DIFF_MIN));
    // An unknown unit falls back to seconds. The sign is negative because the first argument is
    // the earlier one.
    EXPECT_DOUBLE_EQ(-86400.0, XTime_Diff(&b, &a, (xtime_diff_t)42));
    /* Across the spring change the local day has 23 hours. */
    const xtime_t after = MakeTime(2024, 4, 1, 0);
    const xtime_t before = MakeTime(2024, 3, 31, 0);
    EXPECT_DOUBLE_EQ(23.0, XTime_Diff(&after, &before, XTIME_DIFF_HOUR));
}

TEST(Time, SerializedFormSortsAndRawFormDoesNot) {
    // Serializing puts the year in the highest bytes, so plain integer order is time order: 0x07EA
    // is 2026, followed by month 01 and day 01. The raw form has the year lowest and the fraction
    // highest, so the earlier record with fraction 99 compares greater.
    const xtime_t early = MakeTime(2025, 12, 31, 23, 59, 59, 99);
    const xtime_t late = MakeTime(2026, 1, 1, 0, 0, 0, 0);
    EXPECT_GT(XTime_Serialize(&late), XTime_Serialize(&early));
    EXPECT_LT(XTime_ToU64(&late), XTime_ToU64(&early));

    EXPECT_EQ(0x07EA010100000000ull, XTime_Serialize(&late));
    EXPECT_EQ(0x00000000010107EAull, XTime_ToU64(&late));
    xtimeu_t u;
    u.time = late;
    EXPECT_EQ(u.nTime, XTime_ToU64(&late)); /* the union and the raw form agree */

    xtime_t back;
    XTime_Deserialize(&back, XTime_Serialize(&early));
    EXPECT_EQ(Fields(early), Fields(back));
    XTime_FromU64(&back, XTime_ToU64(&early));
    EXPECT_EQ(Fields(early), Fields(back));
    EXPECT_EQ(0u, XTime_ToU64(nullptr));
}

TEST(Time, LeapYearsAndMonthLengths) {
    // Years divisible by 400 are leap years, which includes 2000 and 2400; other full centuries
    // such as 1900 and 2100 are not.
    for (int y : {1996, 2000, 2024, 2400}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(1, XTime_GetLeapYear(y));
        EXPECT_EQ(29, XTime_GetMonthDays(y, 2));
    }
    for (int y : {1900, 2023, 2100}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(0, XTime_GetLeapYear(y));
        EXPECT_EQ(28, XTime_GetMonthDays(y, 2));
    }
    const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m) EXPECT_EQ(days[m - 1], XTime_GetMonthDays(2023, m)) << m;
    // A month outside 1 to 12 gives 31, so the result does not serve to validate a month.
    EXPECT_EQ(31, XTime_GetMonthDays(2023, 13));
    EXPECT_EQ(31, XTime_GetMonthDays(2023, 0));
}

TEST(Time, ClockReadingsAgree) {
    ScopedTimeZone tz(kZone);
    // The first and last readings bracket those in between, whatever the speed of the machine.
    uint64_t nBefore = XTime_GetMs();
    xtime_t now;
    uint32_t nUsec = XTime_Get(&now);
    xtime_spec_t reading;
    EXPECT_EQ(1, XTime_GetClock(&reading));
    uint64_t nAfter = XTime_GetMs();

    EXPECT_EQ(0u, nUsec % 1000);
    EXPECT_LT(nUsec, 1000000u);
    // nFraq holds hundredths of a second: 420000 microseconds become 42.
    EXPECT_EQ(nUsec / 10000, now.nFraq);
    EXPECT_EQ(0u, reading.nNanoSec % 1000000);
    uint64_t nReadingMs = (uint64_t)reading.nSec * 1000 + reading.nNanoSec / 1000000;
    EXPECT_LE(nBefore, nReadingMs);
    EXPECT_LE(nReadingMs, nAfter);

    /* The record holds local time: its epoch is within a second of the clock. */
    time_t nLocal = XTime_ToEpochLocal(&now);
    EXPECT_LE((uint64_t)nLocal, nAfter / 1000);
    EXPECT_GE((uint64_t)nLocal + 1, nBefore / 1000);

    uint64_t nStamp = XTime_GetStamp();
    // The stamp is in microseconds but steps in whole milliseconds, so dividing by 1000 makes it
    // comparable with XTime_GetMs.
    EXPECT_EQ(0u, nStamp % 1000);
    EXPECT_GE(nStamp / 1000, nAfter);

    struct tm tm;
    // A value no real weekday can have, so any write to this member would show.
    tm.tm_wday = 99;
    XTime_GetTm(&tm);
    EXPECT_EQ(99, tm.tm_wday); /* members other than the date and time stay */
    EXPECT_EQ(-1, tm.tm_isdst);
    EXPECT_GE(tm.tm_year, 124);
}

TEST(Time, CurrentTimeAsText) {
    char buf[64];
    struct Form {
        xtime_fmt_t fmt;
        size_t len;
    };
    for (const Form &f : {Form{XTIME_STR_SIMPLE, 16}, Form{XTIME_STR_HTTP, 29}, Form{XTIME_STR_LSTR, 19},
                          Form{XTIME_STR_HSTR, 22}, Form{XTIME_STR_ISO, 19}, Form{XTIME_STR_ISO8601, 24}}) {
        SCOPED_TRACE(f.fmt);
        EXPECT_EQ(f.len, XTime_GetStr(buf, sizeof(buf), f.fmt));
        EXPECT_EQ(f.len, strlen(buf));
    }
    // The marker shows that an unknown format empties the buffer and does not leave old text in
    // it.
    buf[0] = 'x';
    EXPECT_EQ(0u, XTime_GetStr(buf, sizeof(buf), (xtime_fmt_t)6));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0u, XTime_GetStr(nullptr, 10, XTIME_STR_ISO));
    EXPECT_EQ(0u, XTime_GetStr(buf, 0, XTIME_STR_ISO));

    /* The ISO 8601 form is UTC: it reads back (without its suffix) to the current epoch. */
    ASSERT_EQ(24u, XTime_GetStr(buf, sizeof(buf), XTIME_STR_ISO8601));
    // Cuts the string before ".000Z", leaving the 19 characters that the ISO reader is shown to
    // accept.
    buf[19] = '\0';
    time_t nRead = XTime_ISOToEpochUTC(buf);
    time_t nNow = time(nullptr);
    // The tolerance covers the fraction dropped from the text and a second that passes between the
    // two readings.
    EXPECT_LE(nNow - nRead, 2);
    EXPECT_GE(nNow - nRead, 0);
}
