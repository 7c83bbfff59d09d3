/*
 * Drives the process-wide logger and checks what reaches its three sinks: a callback, the screen
 * and a file. The Logger fixture starts the logger with the screen off and CaptureLine as
 * callback, so many tests simply read the collected lines; others drop the callback and look at
 * captured output or at files in a temporary directory. Because the logger is one shared state, a
 * test must destroy it before the next can start from the defaults. The peer text test at the end
 * needs no logger, as it calls a plain escaping function on its own buffer.
 */
#include "sys/log.h"

#include "tempdir.h"
#include "timezone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using corv_test::PathExists;
using corv_test::ReadFile;
using corv_test::ScopedTimeZone;
using corv_test::TempDir;

namespace {

/* Collects every line the callback sink is handed and answers with a chosen result. */
struct Captured {
    std::vector<std::string> lines;
    std::vector<xlog_flag_t> levels;
    // With -1 a line stops at the callback; 0 lets it go on to the file, and 1 to the screen and
    // the file. Tests that leave this alone therefore write nothing elsewhere.
    int result = -1;
};

// Checks the length handed over against the text in any test that logs through it. The vectors
// have no lock, so tests using this callback must not log from two threads at once.
int CaptureLine(const char *pLog, size_t nLength, xlog_flag_t eFlag, void *pCtx) {
    Captured *pCap = static_cast<Captured *>(pCtx);
    EXPECT_EQ(strlen(pLog), nLength);
    pCap->lines.emplace_back(pLog, nLength);
    pCap->levels.push_back(eFlag);
    return pCap->result;
}

/* A logger for one test, torn down again so the next test starts from nothing. */
class Logger : public testing::Test {
protected:
    // The logger has to be initialised first: settings made before that are ignored, as the
    // lifecycle test shows.
    void SetUp() override {
        XLog_Init("test", XLOG_ALL, 1);
        XLog_ScreenLogSet(0);
        XLog_CallbackSet(CaptureLine, &cap);
    }
    // Some tests have already destroyed the logger when this runs, so a second destroy must do no
    // harm. The member cap still exists here, so lines logged during the destroy have somewhere to
    // go.
    void TearDown() override { XLog_Destroy(); }
    // Gives a readable placeholder when nothing was logged, since back() on an empty vector is
    // undefined.
    std::string last() const { return cap.lines.empty() ? std::string("(nothing)") : cap.lines.back(); }

    Captured cap;
};

// Drops the line feeds, and a final one adds no empty entry: "a\nb\n" gives two lines. A
// comparison with a full line has to add the line feed back.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Builds the path a dated log is moved to, for example test-2024-03-05.log for year 2024, month 3
// and day 5. The prefix is fixed, so this fits loggers named "test", as in the fixture.
std::string DatedName(const TempDir &dir, const xtime_t &t) {
    char name[64];
    snprintf(name, sizeof(name), "test-%04d-%02d-%02d.log", t.nYear, t.nMonth, t.nDay);
    return dir.join(name);
}

} // namespace

TEST(LoggerLifecycle, NothingHappensBeforeInitOrAfterDestroy) {
    // The first round runs before any init; it ends with an init and a destroy, which puts the
    // second round in the state after a destroy.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before init" : "after destroy");
        testing::internal::CaptureStdout();
        XLog_Display(XLOG_INFO, 1, "hidden %d", 1);
        XLog_FlagsSet(XLOG_ALL);
        XLog_ScreenLogSet(1);
        // The calls still hand back their argument without a logger, so code that returns their
        // result works at any time.
        EXPECT_EQ(-1, XLog_Throw(-1, "hidden"));
        EXPECT_EQ(5, XLog_Throwe(5, "hidden"));
        int marker = 0;
        EXPECT_EQ(&marker, XLog_ThrowPtr(&marker, "hidden"));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(0, XLog_FlagsGet());
        EXPECT_EQ(0u, XLog_PathSet("/tmp"));
        EXPECT_EQ(0u, XLog_NameSet("x"));
        EXPECT_EQ(0, XLog_IsInit());

        XLog_Init("first", XLOG_WARN, 0);
        EXPECT_EQ(1, XLog_IsInit());
        // The mask is just the one given to init: the XLOG_ALL set earlier in the round left no
        // trace.
        EXPECT_EQ(XLOG_WARN, XLog_FlagsGet());
        XLog_Destroy();
    }
}

TEST(LoggerLifecycle, InitGivesTheDefaultsAndASecondInitKeepsThem) {
    // A null name selects the default "xlog". The mask 200 is warn, error and fatal together, as
    // the level mask test shows.
    XLog_Init(nullptr, 200, 1);
    xlog_cfg_t cfg;
    XLog_ConfigGet(&cfg);
    EXPECT_EQ(XLOG_COLORING_TAG, cfg.eColorFormat);
    EXPECT_EQ(XLOG_DISABLE, cfg.eTimeFormat);
    EXPECT_EQ(nullptr, cfg.logCallback);
    EXPECT_EQ(0, cfg.bTraceTid);
    EXPECT_EQ(1, cfg.bToScreen);
    EXPECT_EQ(1, cfg.bKeepOpen);
    EXPECT_EQ(0, cfg.bUseHeap);
    EXPECT_EQ(1, cfg.bRotate);
    EXPECT_EQ(0, cfg.bToFile);
    EXPECT_EQ(0, cfg.bIndent);
    EXPECT_EQ(0, cfg.bFlush);
    EXPECT_EQ(200, cfg.nFlags);
    EXPECT_STREQ("xlog", cfg.sFileName);
    EXPECT_STREQ(".", cfg.sFilePath);
    EXPECT_STREQ(" ", cfg.sSeparator);

    XLog_IndentSet(1);
    // Ignored as a whole while the logger exists: mask, name and the indent set just before all
    // keep their values.
    XLog_Init("second", XLOG_ALL, 0);
    XLog_ConfigGet(&cfg);
    EXPECT_EQ(200, cfg.nFlags);
    EXPECT_STREQ("xlog", cfg.sFileName);
    EXPECT_EQ(1, cfg.bIndent);
    XLog_Destroy();
}

TEST_F(Logger, LineFormatFollowsColouringIndentLevelAndSeparator) {
    struct LineCase {
        xlog_coloring_t color;
        xbool_t indent;
        int level;
        const char *separator; /* null: the default blank */
        const char *expect;
    };
    // Tag colouring resets right after the tag, full colouring at the end of the text; a note has
    // no colour of its own but still gets the reset. Indent pads a tag to seven characters, the
    // width of "<trace>", so "<note>" gains one blank before the separator. A line at XLOG_NONE
    // gets seven blanks for the missing tag plus the separator, eight in all, while a mixed level
    // gets neither tag nor padding.
    const LineCase cases[] = {
        {XLOG_COLORING_DISABLE, 0, XLOG_NOTE, nullptr, "<note> msg\n"},
        {XLOG_COLORING_DISABLE, 1, XLOG_NOTE, nullptr, "<note>  msg\n"},
        {XLOG_COLORING_DISABLE, 1, XLOG_TRACE, nullptr, "<trace> msg\n"},
        {XLOG_COLORING_DISABLE, 0, XLOG_NONE, nullptr, "msg\n"},
        {XLOG_COLORING_DISABLE, 1, XLOG_NONE, nullptr, "        msg\n"},
        {XLOG_COLORING_DISABLE, 0, 0, nullptr, "msg\n"},
        {XLOG_COLORING_DISABLE, 1, XLOG_INFO | XLOG_WARN, nullptr, "msg\n"},
        {XLOG_COLORING_DISABLE, 0, XLOG_ERROR, "|", "<error> | msg\n"},
        {XLOG_COLORING_TAG, 0, XLOG_NOTE, nullptr, "<note>\033[0m msg\n"},
        {XLOG_COLORING_TAG, 0, XLOG_INFO, nullptr, "\033[32m<info>\033[0m msg\n"},
        {XLOG_COLORING_TAG, 1, XLOG_INFO, nullptr, "\033[32m<info>\033[0m  msg\n"},
        {XLOG_COLORING_TAG, 1, XLOG_DEBUG, nullptr, "\033[34m<debug>\033[0m msg\n"},
        {XLOG_COLORING_TAG, 0, XLOG_WARN, nullptr, "\033[33m<warn>\033[0m msg\n"},
        {XLOG_COLORING_TAG, 0, XLOG_FATAL, "|", "\033[35m<fatal>\033[0m | msg\n"},
        {XLOG_COLORING_TAG, 1, XLOG_NONE, nullptr, "        msg\n"},
        {XLOG_COLORING_FULL, 0, XLOG_WARN, nullptr, "\033[33m<warn> msg\033[0m\n"},
        {XLOG_COLORING_FULL, 1, XLOG_INFO, "|", "\033[32m<info>  | msg\033[0m\n"},
        {XLOG_COLORING_FULL, 0, XLOG_NOTE, nullptr, "<note> msg\033[0m\n"},
        {XLOG_COLORING_FULL, 0, XLOG_TRACE, nullptr, "\033[36m<trace> msg\033[0m\n"},
        {XLOG_COLORING_FULL, 0, XLOG_NONE, nullptr, "msg\033[0m\n"},
        {XLOG_COLORING_FULL, 0, XLOG_ERROR, nullptr, "\033[31m<error> msg\033[0m\n"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "colour " << c.color << " indent " << (int)c.indent << " level " << c.level
                     << " separator " << (c.separator ? c.separator : "(default)"));
        XLog_ColorFormatSet(c.color);
        XLog_IndentSet(c.indent);
        if (c.separator != nullptr) XLog_SeparatorSet(c.separator);
        // Counted per row, so a row that logs nothing or twice stops here instead of being
        // compared with an older line.
        size_t before = cap.lines.size();
        XLog_Display((xlog_flag_t)c.level, 1, "%s", "msg");
        ASSERT_EQ(before + 1, cap.lines.size());
        EXPECT_EQ(c.expect, last());
        EXPECT_EQ(c.level, (int)cap.levels.back());
        /* Restore the blank separator for the next row. */
        xlog_cfg_t cfg;
        XLog_ConfigGet(&cfg);
        // Written straight into the settings because the setter puts a blank on both sides of its
        // text and could not give back the single default blank.
        strcpy(cfg.sSeparator, " ");
        XLog_ConfigSet(&cfg);
    }

    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    // The zero leaves out the line feed, which the rows above all expected.
    XLog_Display(XLOG_INFO, 0, "no newline %s", "here");
    EXPECT_EQ("<info> no newline here", last());
}

TEST_F(Logger, TimeStampAndThreadIdPrefixes) {
    // Makes local time equal to UTC, so the date from gmtime below can be compared with the
    // logger's own.
    ScopedTimeZone tz("UTC0");
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_TimeFormatSet(XLOG_TIME);
    XLog_Display(XLOG_INFO, 1, "t");
    EXPECT_TRUE(std::regex_match(last(), std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} <info> t\n"))) << last();

    XLog_TimeFormatSet(XLOG_DATE);
    XLog_Display(XLOG_NONE, 1, "d"); /* no tag: the stamp's blank and then the separator */
    EXPECT_TRUE(
        std::regex_match(last(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  d\n")))
        << last();
    char today[16];
    time_t now = time(nullptr);
    strftime(today, sizeof(today), "%Y-%m-%d", gmtime(&now));
    EXPECT_EQ(0u, last().find(today)) << last();

    XLog_TimeFormatSet(XLOG_DISABLE);
    XLog_TraceTid(1);
    XLog_Display(XLOG_WARN, 1, "w");
    EXPECT_EQ("(" + std::to_string(gettid()) + ") <warn> w\n", last());
    std::string other;
    std::thread([&] {
        XLog_Display(XLOG_WARN, 1, "w");
        // Built on the logging thread, because gettid gives another number there. The join comes
        // before last() is read, so the two threads do not touch the list together.
        other = "(" + std::to_string(gettid()) + ") <warn> w\n";
    }).join();
    EXPECT_EQ(other, last());
}

TEST_F(Logger, LevelMaskDecidesWhatIsShown) {
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_FlagsSet(XLOG_WARN | XLOG_ERROR | XLOG_FATAL);
    EXPECT_EQ(200, XLog_FlagsGet());
    XLog_Display(XLOG_INFO, 1, "info");
    XLog_Display(XLOG_WARN, 1, "warn");
    XLog_Display((xlog_flag_t)(XLOG_WARN | XLOG_INFO), 1, "mixed");
    XLog_Display((xlog_flag_t)0, 1, "zero");
    XLog_Display(XLOG_NONE, 1, "none");
    // A line passes when all its level bits are in the mask: "mixed" fails because info is
    // missing, and "none" because XLOG_NONE is a bit of its own. Level 0 has no bit that could be
    // missing, so "zero" passes and carries no tag.
    EXPECT_EQ((std::vector<std::string>{"<warn> warn\n", "zero\n"}), cap.lines);

    // Enabling XLOG_NONE replaces the mask instead of adding to it, so warn, error and fatal are
    // gone. Enabling warn afterwards adds its bit as usual.
    XLog_FlagEnable(XLOG_NONE);
    EXPECT_EQ(XLOG_NONE, XLog_FlagsGet());
    XLog_FlagEnable(XLOG_WARN);
    EXPECT_EQ(XLOG_NONE | XLOG_WARN, XLog_FlagsGet());
    // Debug is not in the mask, so this combined disable changes nothing and warn stays too. Warn
    // goes once it is named alone.
    XLog_FlagDisable((xlog_flag_t)(XLOG_WARN | XLOG_DEBUG));
    EXPECT_EQ(XLOG_NONE | XLOG_WARN, XLog_FlagsGet());
    XLog_FlagDisable(XLOG_WARN);
    EXPECT_EQ(XLOG_NONE, XLog_FlagsGet());
    XLog_FlagEnable(XLOG_ALL);
    EXPECT_EQ(XLOG_ALL, XLog_FlagsGet());
}

TEST_F(Logger, CallbackResultRoutesTheLine) {
    TempDir dir;
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);
    XLog_ScreenLogSet(1);
    // Lets the file be read after each line while the logger still has it open.
    XLog_FlushSet(1);
    struct Route {
        int result;
        bool screen;
        bool file;
    };
    // One row for each callback answer. The callback itself sees the line in all three, even when
    // the screen and the file do not.
    for (const Route &r : {Route{1, true, true}, Route{0, false, true}, Route{-1, false, false}}) {
        SCOPED_TRACE(r.result);
        cap.result = r.result;
        // The file grows from row to row, so each row compares with what was there before it; for
        // -1 the content must stay the same.
        std::string before = ReadFile(dir.join("test.log"));
        testing::internal::CaptureStdout();
        XLog_Display(XLOG_INFO, 1, "routed %d", r.result);
        std::string screen = testing::internal::GetCapturedStdout();
        std::string line = "<info> routed " + std::to_string(r.result) + "\n";
        EXPECT_EQ(line, last());
        EXPECT_EQ(r.screen ? line : "", screen);
        EXPECT_EQ(before + (r.file ? line : ""), ReadFile(dir.join("test.log")));
    }

    /* Without a callback the line goes to the screen and the file unchanged, escapes included. */
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ColorFormatSet(XLOG_COLORING_TAG);
    testing::internal::CaptureStdout();
    XLog_Display(XLOG_ERROR, 1, "both");
    EXPECT_EQ("\033[31m<error>\033[0m both\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("\033[31m<error>\033[0m both\n", SplitLines(ReadFile(dir.join("test.log"))).back() + "\n");
}

/* A program whose standard output is data puts the screen on standard error instead. */
TEST_F(Logger, TheScreenCanBeStandardError) {
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ScreenLogSet(1);
    XLog_ScreenStderrSet(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    XLog_Display(XLOG_WARN, 1, "aside");
    // Takes finished text rather than a format, yet gets the same tag and line feed as a normal
    // line and follows the screen to standard error.
    XLog_SignalWrite(XLOG_ERROR, "from a handler");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("<warn> aside\n<error> from a handler\n", err);
}

/* Past its size bound the file moves to "<name>.1.log", which a later move replaces: the disk holds
 * at most two bounds however much is logged, and the newest lines are always in the file. */
TEST_F(Logger, ASizeBoundRotatesTheFileAndKeepsOneOlder) {
    TempDir dir;
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);
    XLog_FlushSet(1);
    // The bound is checked before a line is written, not after: otherwise the current file could
    // pass 1000 bytes and the size checks below would fail.
    XLog_MaxFileSizeSet(1000);
    XLog_CallbackSet(nullptr, nullptr);
    const std::string line(99, 'x'); /* "<info> " and the line feed make it 107 bytes */
    // With its digit a line takes 7 + 100 + 1 = 108 bytes, so nine lines (972 bytes) fit the bound
    // and a tenth (1080) does not. A hundred lines move the file many times, which shows that the
    // older file is replaced rather than added to.
    for (int i = 0; i < 100; i++) XLog_Display(XLOG_INFO, 1, "%s", (line + std::to_string(i % 10)).c_str());
    XLog_Display(XLOG_INFO, 1, "last");
    const std::string current = ReadFile(dir.join("test.log")), older = ReadFile(dir.join("test.1.log"));
    EXPECT_LE(current.size(), 1000u);
    EXPECT_GT(older.size(), 800u);
    EXPECT_LE(older.size(), 1000u);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ("<info> last", SplitLines(current).back());
    std::vector<std::string> names;
    // The name test.2.log is looked for to show that no third file appears.
    for (const char *name : {"test.log", "test.1.log", "test.2.log"})
        if (PathExists(dir.join(name))) names.push_back(name);
    EXPECT_EQ((std::vector<std::string>{"test.log", "test.1.log"}), names);
}

/* One call site writes its few lines a window and a count of the rest once the window ended; other
 * sites, and lines logged as a bare "%s", go on meanwhile. */
TEST_F(Logger, ARepeatedCallSiteWritesItsBoundAndACount) {
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    cap.result = -1;
    // Keeps three lines per 100 ms window from one call site. The 50 lines below should thus leave
    // three written and 47 counted.
    XLog_RepeatLimitSet(3, 100);
    for (int i = 0; i < 50; i++) XLog_Display(XLOG_WARN, 1, "flood %d", i);
    XLog_Display(XLOG_WARN, 1, "%s", "bare");
    XLog_Display(XLOG_ERROR, 1, "other site");
    EXPECT_EQ((std::vector<std::string>{"<warn> flood 0\n", "<warn> flood 1\n", "<warn> flood 2\n",
                                        "<warn> bare\n", "<error> other site\n"}),
              cap.lines);

    /* The next line after the window says what was left out, before its own. */
    const std::string said = "<warn> Left out 47 more lines like this one (3 kept per 100 ms): flood 2\n";
    // Polls for up to 500 × 10 ms, five seconds, since a loaded machine may wake late. The whole
    // list is searched, not just its end, because the count comes before the tick that brings it
    // out.
    for (int i = 0; i < 500 && std::find(cap.lines.begin(), cap.lines.end(), said) == cap.lines.end(); i++) {
        usleep(10 * 1000);
        XLog_Display(XLOG_INFO, 1, "tick");
    }
    EXPECT_NE(cap.lines.end(), std::find(cap.lines.begin(), cap.lines.end(), said));
    // The old window is over and its count has been said, so this line opens a new one and is
    // written at once.
    XLog_Display(XLOG_WARN, 1, "flood %d", 99);
    EXPECT_EQ("<warn> flood 99\n", last());

    /* A count still held when the logger ends is said then. */
    for (int i = 0; i < 10; i++) XLog_Display(XLOG_WARN, 1, "flood %d", i);
    // Taken after the flood but before the destroy, so the search below sees just the lines the
    // destroy itself writes.
    const size_t nBefore = cap.lines.size();
    XLog_Destroy();
    bool bSaid = false;
    // Neither the count nor the sample number is compared: both depend on whether a window ended
    // during the ten lines. All entries are searched because the ticks may have a held count of
    // their own.
    for (size_t i = nBefore; i < cap.lines.size(); i++)
        bSaid =
            bSaid || (cap.lines[i].rfind("<warn> Left out ", 0) == 0 &&
                      cap.lines[i].find("like this one (3 kept per 100 ms): flood ") != std::string::npos);
    EXPECT_TRUE(bSaid) << last();
}

TEST_F(Logger, ErrorLoggingCallsReturnTheirArgument) {
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    // Results of -1 and 0 log as errors in this test, while 1 logs at XLOG_NONE and so has no tag.
    EXPECT_EQ(-1, XLog_Throw(-1, "failed %d", 7));
    EXPECT_EQ("<error> failed 7\n", last());
    EXPECT_EQ(XLOG_ERROR, cap.levels.back());

    EXPECT_EQ(1, XLog_Throw(1, "fine"));
    EXPECT_EQ("fine\n", last());
    EXPECT_EQ(XLOG_NONE, cap.levels.back());
    XLog_FlagDisable(XLOG_NONE);
    size_t count = cap.lines.size();
    // The result comes back even when the mask keeps the line out.
    EXPECT_EQ(3, XLog_Throw(3, "not shown"));
    EXPECT_EQ(count, cap.lines.size());

    errno = ENOENT;
    // With a null format the text of the current errno becomes the message.
    EXPECT_EQ(0, XLog_Throw(0, nullptr));
    EXPECT_EQ("<error> No such file or directory\n", last());

    errno = EACCES;
    // Unlike XLog_Throw, this adds the errno text in brackets after the message. The errno must
    // also survive the logging, so that the caller can still look at it.
    EXPECT_EQ(-1, XLog_Throwe(-1, "Failed to open %s", "x.json"));
    EXPECT_EQ("<error> Failed to open x.json (Permission denied)\n", last());
    EXPECT_EQ(EACCES, errno);

    int marker = 0;
    errno = EEXIST;
    // Logs an error whether the pointer is null or not; the pointer is just passed through.
    EXPECT_EQ(&marker, XLog_ThrowPtr(&marker, "ptr %s", "fail"));
    EXPECT_EQ("<error> ptr fail\n", last());
    EXPECT_EQ(nullptr, XLog_ThrowPtr(nullptr, nullptr));
    EXPECT_EQ("<error> File exists\n", last());

    /* The text is logged as it is, never used as a format again. */
    EXPECT_EQ(-1, XLog_Throw(-1, "%s", "100%d%s"));
    // The message holds percent signs after formatting. A second pass would read arguments that do
    // not exist.
    EXPECT_EQ("<error> 100%d%s\n", last());
}

TEST_F(Logger, MessagesAreCutOnTheStackButNotOnTheHeap) {
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    std::string big(10000, 'm');
    XLog_Display(XLOG_NONE, 0, "%s", big.c_str());
    // Without the line feed the length is that of the message alone: 10000 characters are cut to
    // 8195 on the stack, while the heap setting below keeps them all.
    EXPECT_EQ(std::string(8195, 'm'), last());
    XLog_UseHeap(1);
    XLog_Display(XLOG_NONE, 0, "%s", big.c_str());
    EXPECT_EQ(big, last());
}

TEST_F(Logger, SettingsCopyInAndOut) {
    xlog_cfg_t cfg;
    XLog_ConfigGet(&cfg);
    cfg.eColorFormat = XLOG_COLORING_DISABLE;
    cfg.bIndent = 1;
    // Replaces all settings at once, so cfg has to come from XLog_ConfigGet first. That keeps the
    // fixture's callback, without which last() would not see the next line.
    XLog_ConfigSet(&cfg);
    XLog_Display(XLOG_INFO, 1, "x");
    EXPECT_EQ("<info>  x\n", last());

    XLog_SeparatorSet("|");
    XLog_ConfigGet(&cfg);
    EXPECT_STREQ(" | ", cfg.sSeparator);
    XLog_SeparatorSet(std::string(400, '-').c_str());
    XLog_ConfigGet(&cfg);
    // Text that is too long is cut to 255 characters instead of being refused.
    EXPECT_EQ(255u, strlen(cfg.sSeparator));
    XLog_SeparatorSet(nullptr);
    XLog_ConfigGet(&cfg);
    // A null text leaves just the two surrounding blanks, not the default single one.
    EXPECT_STREQ("  ", cfg.sSeparator);

    EXPECT_EQ(4u, XLog_PathSet("/var"));
    // The setters return the length they stored, so a name of 300 characters reports 255 and a
    // caller can notice the cut.
    EXPECT_EQ(255u, XLog_NameSet(std::string(300, 'n').c_str()));
    XLog_ConfigGet(&cfg);
    EXPECT_STREQ("/var", cfg.sFilePath);
    EXPECT_EQ(std::string(255, 'n'), cfg.sFileName);
}

TEST_F(Logger, FileFollowsPathAndNameChanges) {
    TempDir dir;
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);
    XLog_Display(XLOG_INFO, 1, "one");
    XLog_FileLogSet(0);
    XLog_Display(XLOG_INFO, 1, "not in a file");
    // Switching the file back on appends to it: "one" must still be there before "two".
    XLog_FileLogSet(1);
    XLog_Display(XLOG_INFO, 1, "two");
    // A new name or path takes effect with the next line, although the old file is still open.
    XLog_NameSet("other");
    XLog_Display(XLOG_INFO, 1, "three");
    std::string sub = dir.mkdir("sub");
    XLog_PathSet(sub.c_str());
    XLog_Display(XLOG_INFO, 1, "four");

    xlog_cfg_t cfg;
    // Saved before the destroy wipes it; the path and the name "other" are put back from this copy
    // after the new init.
    XLog_ConfigGet(&cfg);
    XLog_Destroy(); /* closes and flushes */
    EXPECT_EQ("<info> one\n<info> two\n", ReadFile(dir.join("test.log")));
    EXPECT_EQ("<info> three\n", ReadFile(dir.join("other.log")));
    EXPECT_EQ("<info> four\n", ReadFile(sub + "/other.log"));

    /* Without keeping the file open every line opens, appends and closes. */
    XLog_Init("test", XLOG_ALL, 1);
    cfg.bKeepOpen = 0;
    XLog_ConfigSet(&cfg);
    XLog_ScreenLogSet(0);
    XLog_Display(XLOG_INFO, 1, "five");
    // Read with neither a flush nor a destroy, which works because the line closed the file behind
    // it. "four" shows that the file was opened for appending.
    EXPECT_EQ("<info> four\n<info> five\n", ReadFile(sub + "/other.log"));
}

TEST_F(Logger, UnopenableFileIsReportedForEveryLine) {
    TempDir dir;
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.join("missing/deeper").c_str());
    XLog_FileLogSet(1);
    XLog_ScreenLogSet(1);
    testing::internal::CaptureStdout();
    XLog_Display(XLOG_WARN, 1, "first");
    XLog_Display(XLOG_WARN, 1, "second");
    std::vector<std::string> out = SplitLines(testing::internal::GetCapturedStdout());
    // Two lines logged, two reports: a failed open is tried and reported again for the next line,
    // and the line still reaches the screen.
    ASSERT_EQ(4u, out.size());
    std::string path = dir.join("missing/deeper/test.log");
    /* The source place is the tree's own, not the build machine's. */
    std::regex report("<libnuvrek/src/sys/log\\.cpp:\\d+> XLog_OpenFile: \\[ERROR\\] Failed to open file: " +
                      path + " \\(No such file or directory\\)");
    /* The screen sink comes before the file sink. */
    EXPECT_EQ("<warn> first", out[0]);
    EXPECT_EQ("<warn> second", out[2]);
    for (int i : {1, 3}) EXPECT_TRUE(std::regex_match(out[i], report)) << out[i];
}

TEST_F(Logger, StaleLogFileIsMovedToTheDateItWasWritten) {
    // One hour ahead of UTC with summer time, so the dated name has to follow the local day and
    // not the UTC one.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    TempDir dir;
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);

    /* Yesterday at noon, local time. */
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before.
    tm.tm_mday -= 1;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime work out whether summer time held on that day, since the clock may have changed
    // between yesterday and today. Noon keeps an hour's difference well away from a change of
    // date.
    tm.tm_isdst = -1;
    time_t yesterday = mktime(&tm);
    xtime_t day;
    XTime_FromEpoch(&day, yesterday);

    std::string current = dir.write("test.log", "from yesterday\n");
    struct timeval times[2] = {{yesterday, 0}, {yesterday, 0}};
    // The modification time is what marks the file as yesterday's. It has to be set before the
    // first line is logged, because that line opens the file and moves the old one aside.
    ASSERT_EQ(0, utimes(current.c_str(), times));

    XLog_Display(XLOG_INFO, 1, "today");
    // Switched on after the first line; the flush that follows the second line brings both to the
    // file before it is read.
    XLog_FlushSet(1);
    XLog_Display(XLOG_INFO, 1, "again");
    EXPECT_EQ("from yesterday\n", ReadFile(DatedName(dir, day)));
    EXPECT_EQ("<info> today\n<info> again\n", ReadFile(current));
}

TEST_F(Logger, RotationNeverReplacesAnExistingDatedFile) {
    ScopedTimeZone tz("UTC0");
    TempDir dir;
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);
    XLog_FlushSet(1);

    // In UTC no day has 23 or 25 hours, so 86400 seconds back is the previous date.
    time_t yesterday = time(nullptr) - 86400;
    xtime_t day;
    XTime_FromEpoch(&day, yesterday);
    // DatedName gives a full path, while write takes a name inside the directory, so the directory
    // and the separator after it are cut off.
    std::string dated = dir.write(DatedName(dir, day).substr(dir.path().size() + 1), "kept from before\n");
    std::string current = dir.write("test.log", "stale\n");
    struct timeval times[2] = {{yesterday, 0}, {yesterday, 0}};
    ASSERT_EQ(0, utimes(current.c_str(), times));

    XLog_Display(XLOG_INFO, 1, "today");
    EXPECT_EQ("kept from before\n", ReadFile(dated));
    // With the dated name taken the move is given up: the old text stays and today's line is added
    // after it, so neither file loses anything.
    EXPECT_EQ("stale\n<info> today\n", ReadFile(current));
}

TEST_F(Logger, OpenFileMovesAsideWhenTheDayChanges) {
    TempDir dir;
    XLog_CallbackSet(nullptr, nullptr);
    XLog_ColorFormatSet(XLOG_COLORING_DISABLE);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);
    XLog_FlushSet(1);

    /* Two zones 26 hours apart stand in for midnight: the second line falls on another local day. */
    xtime_t first;
    {
        // The sign in such a zone text is reversed: UTC-14 is 14 hours ahead of UTC and UTC+12 is
        // 12 hours behind. More than 24 hours lie between them, so the dates differ at any moment
        // the test runs.
        ScopedTimeZone ahead("UTC-14");
        XTime_Get(&first);
        XLog_Display(XLOG_INFO, 1, "before midnight");
    }
    {
        ScopedTimeZone behind("UTC+12");
        // The local day goes backwards here, so the logger has to react to a different day and not
        // just to a later one.
        XLog_Display(XLOG_INFO, 1, "after midnight");
    }
    // The name carries the day of the zone in force when the file was opened. The file's
    // modification time read in the second zone would give an earlier date.
    EXPECT_EQ("<info> before midnight\n", ReadFile(DatedName(dir, first)));
    EXPECT_EQ("<info> after midnight\n", ReadFile(dir.join("test.log")));
}

TEST(LoggerThreads, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    XLog_Init("threads", XLOG_ALL, 1);
    XLog_ScreenLogSet(0);
    // Colour, thread id, time and tag give each line many parts, and the padding makes it long, so
    // pieces of two lines mixed together would show.
    XLog_ColorFormatSet(XLOG_COLORING_FULL);
    XLog_TraceTid(1);
    XLog_TimeFormatSet(XLOG_TIME);
    XLog_PathSet(dir.path().c_str());
    XLog_FileLogSet(1);

    const int kThreads = 8, kLines = 400;
    const std::string pad(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < kLines; ++i)
                XLog_Display(XLOG_DEBUG, 1, "thread %d line %d %s end", t, i, pad.c_str());
        });
    }
    // All threads must be done before the logger is destroyed. The destroy then closes the file,
    // so the read below finds all 8 × 400 = 3200 lines.
    for (std::thread &th : threads) th.join();
    XLog_Destroy();

    std::vector<std::string> lines = SplitLines(ReadFile(dir.join("threads.log")));
    ASSERT_EQ((size_t)(kThreads * kLines), lines.size());
    // Has to match a whole line from colour start to reset. The thread number is a single digit,
    // which holds up to ten threads.
    std::regex shape(
        "\033\\[34m\\(\\d+\\) \\d\\d:\\d\\d:\\d\\d\\.\\d{3} <debug> thread (\\d) line (\\d+) p{300} "
        "end\033\\[0m");
    // The line number expected next from each thread. A lost, repeated or swapped line breaks the
    // count at that point.
    std::vector<int> next(kThreads, 0);
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]);
        EXPECT_EQ(next[t], std::stoi(m[2])); /* each thread's lines in its own order */
        next[t]++;
    }
}

/* Whatever a peer sends, the text a log line carries holds no byte a terminal acts on. */
TEST(LogPeerText, EscapesWhatATerminalWouldActOnAndCutsLongTexts) {
    struct Case {
        const char *name;
        // Strings rather than pointers, because one input has a NUL in the middle and its length
        // must count.
        std::string in, out;
    };
    // The bound counts input bytes, not the longer escaped output.
    const std::string cut(XLOG_PEER_TEXT_MAX, 'a');
    // Valid UTF-8 passes through except for C1 and the bidirectional controls; bytes that form no
    // valid sequence are escaped one by one. Some literals are split so that a hex escape does not
    // swallow the digits or letters after it. In the last row the bound falls inside a two-byte
    // sequence: its first byte is the last one taken, is incomplete without the second, and so
    // comes out as \xc3 before the dots.
    const Case cases[] = {
        {"printable ASCII", "device-1 ok ~!", "device-1 ok ~!"},
        {"escape sequences", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"line breaks and tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
        {"NUL inside the length", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "x\x7fy", "x\\x7fy"},
        {"raw C1",
         "\x9b"
         "31m\x85",
         "\\x9b31m\\x85"},
        {"UTF-8 encoded C1", "\xc2\x9b\xc2\x80\xc2\x9f", "\\xc2\\x9b\\xc2\\x80\\xc2\\x9f"},
        {"UTF-8 kept", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bidirectional override and isolate",
         "a\xe2\x80\xae"
         "b\xe2\x81\xa6"
         "c\xe2\x80\xaa"
         "d\xe2\x81\xa9",
         "a\\xe2\\x80\\xaeb\\xe2\\x81\\xa6c\\xe2\\x80\\xaad\\xe2\\x81\\xa9"},
        {"neighbours of the bidirectional controls kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"lone continuation", "\x80", "\\x80"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5"},
        {"sequence cut by the end", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"exactly the bound", cut, cut},
        {"one past the bound", cut + "b", cut + "..."},
        {"a sequence across the bound", std::string(XLOG_PEER_TEXT_MAX - 1, 'a') + "\xc3\xa9",
         std::string(XLOG_PEER_TEXT_MAX - 1, 'a') + "\\xc3..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[XLOG_PEER_TEXT_SIZE];
        // The result is the caller's own buffer, so the call can stand directly among the
        // arguments of a log call.
        EXPECT_EQ(out, XLog_PeerText(out, sizeof(out), c.in.data(), c.in.size()));
        EXPECT_EQ(c.out, std::string(out));
    }

    /* Every byte escaped still fits the buffer the header names. */
    const std::string allEscaped(XLOG_PEER_TEXT_MAX + 10, '\x1b');
    char out[XLOG_PEER_TEXT_SIZE];
    XLog_PeerText(out, sizeof(out), allEscaped.data(), allEscaped.size());
    // The worst case: four characters for each byte up to the bound, plus the three dots for the
    // ten bytes past it.
    EXPECT_EQ((size_t)XLOG_PEER_TEXT_MAX * 4 + 3, strlen(out));
    EXPECT_EQ("...", std::string(out + strlen(out) - 3));

    /* A short buffer: whole escapes only, always terminated, never past its end. */
    const size_t sizes[] = {1, 3, 4, 5, 8, 9};
    // The full result is the four characters of the escape plus "xyz". Five bytes just hold the
    // escape and its terminator, eight the whole text, so the sizes lie on and around those edges.
    for (size_t nSize : sizes) {
        SCOPED_TRACE(nSize);
        char small[16];
        // The fill makes a write past the given size visible: the byte at nSize must still be Z.
        // The largest size, 9, stays inside the 16 bytes.
        memset(small, 'Z', sizeof(small));
        XLog_PeerText(small, nSize, "\x1bxyz", 4);
        EXPECT_LT(strlen(small), nSize);
        EXPECT_EQ('Z', small[nSize]);
        EXPECT_EQ(nullptr, strchr(small, '\x1b'));
    }
    // A null input counts as empty even with a length of 5, and the buffer is still terminated.
    EXPECT_STREQ("", XLog_PeerText(out, sizeof(out), nullptr, 5));
}
