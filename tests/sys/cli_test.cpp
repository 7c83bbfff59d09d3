#include "data/str.h"
#include "sys/cli.h"

#include "child.h"
#include "envvar.h"
#include "ptychild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using corv_test::EnvVar;
using corv_test::PtyChild;
using corv_test::RunChild;

namespace {

/* Puts the bytes on a pipe that becomes descriptor 0 for the life of the object. */
class StdinFrom {
public:
    explicit StdinFrom(const std::string &bytes) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        EXPECT_EQ((ssize_t)bytes.size(), write(fds[1], bytes.data(), bytes.size()));
        close(fds[1]);
        m_saved = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~StdinFrom() {
        dup2(m_saved, STDIN_FILENO);
        close(m_saved);
    }

private:
    int m_saved = -1;
};

/* Sends descriptor 1 to a file (no terminal, so sizes come from the environment) and gives back
 * what was written. */
class StdoutCapture {
public:
    StdoutCapture() {
        fflush(stdout);
        char sPath[] = "/tmp/corv_cli_XXXXXX";
        m_fd = mkstemp(sPath);
        unlink(sPath);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }
    ~StdoutCapture() { Restore(); }
    std::string Text() {
        Restore();
        std::string s;
        char buf[4096];
        ssize_t n;
        lseek(m_fd, 0, SEEK_SET);
        while ((n = read(m_fd, buf, sizeof(buf))) > 0) s.append(buf, (size_t)n);
        return s;
    }

private:
    void Restore() {
        if (m_saved < 0) return;
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    int m_fd = -1;
    int m_saved = -1;
};

/* What the terminal's child wrote on its report pipe; the pipe is closed then. */
std::string TakeReport(int fd) {
    char buf[256] = {0};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

} // namespace

TEST(CliPass, TypedAtATerminalIsNotEchoedAndEchoComesBack) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    PtyChild pty([&]() {
        close(report[0]);
        char sPass[64];
        XSTATUS nLen = XCLI_GetPass("Password: ", sPass, sizeof(sPass));
        struct termios attrs;
        tcgetattr(STDIN_FILENO, &attrs);
        std::string msg =
            std::to_string(nLen) + ":" + sPass + ":" + ((attrs.c_lflag & ECHO) ? "echo" : "noecho");
        (void)!write(report[1], msg.data(), msg.size());
        close(report[1]);
        char sLine[64];
        XCLI_GetInput("Name: ", sLine, sizeof(sLine), XTRUE);
        return 0;
    });
    close(report[1]);

    ASSERT_TRUE(pty.WaitFor("Password: "));
    ASSERT_TRUE(pty.WaitEcho(false));
    pty.Type("s3cr3t\n");
    ASSERT_TRUE(pty.WaitFor("Name: "));
    ASSERT_TRUE(pty.WaitEcho(true));
    pty.Type("visible\n");
    EXPECT_EQ(0, pty.Wait());
    EXPECT_EQ("6:s3cr3t:echo", TakeReport(report[0]));

    const std::string &screen = pty.Screen();
    EXPECT_EQ(std::string::npos, screen.find("s3cr3t"));
    /* The unechoed Enter is replaced by one new line before the next prompt. */
    EXPECT_NE(std::string::npos, screen.find("Password: \r\nName: "));
    EXPECT_NE(std::string::npos, screen.find("visible"));
}

/* Standard input that is no terminal, in a process without a controlling terminal (setsid): the
 * password comes from standard input, the prompt on standard error. */
TEST(CliPass, RedirectedInputIsReadAsItStandsWithoutTheNewLine) {
    corv_test::ChildResult r = RunChild([]() {
        setsid();
        dup2(STDOUT_FILENO, STDERR_FILENO); /* the prompt, where the test reads */
        StdinFrom in("hunter2\n");
        char sPass[64];
        XSTATUS nLen = XCLI_GetPass("Password: ", sPass, sizeof(sPass));
        _exit(nLen == 7 && std::string(sPass) == "hunter2" ? 0 : 1);
    });
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Password: ", r.out);
}

/* Standard input a pipe of commands, a controlling terminal present: the password is typed at the
 * terminal (prompted there, not echoed) and every byte of the pipe is left for the caller. */
TEST(CliPass, WhileStandardInputIsAPipeTheTerminalIsAsked) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    PtyChild pty([&]() {
        close(report[0]);
        StdinFrom in("echo one\necho two\n");
        char sPass[64];
        XSTATUS nLen = XCLI_GetPass("Password: ", sPass, sizeof(sPass));
        char sRest[64] = {0};
        ssize_t nRest = read(STDIN_FILENO, sRest, sizeof(sRest) - 1);
        std::string msg = std::to_string(nLen) + ":" + sPass + ":" + (nRest > 0 ? sRest : "");
        (void)!write(report[1], msg.data(), msg.size());
        close(report[1]);
        return 0;
    });
    close(report[1]);

    ASSERT_TRUE(pty.WaitFor("Password: ")) << pty.Screen();
    ASSERT_TRUE(pty.WaitEcho(false));
    pty.Type("s3cr3t\n");
    EXPECT_EQ(0, pty.Wait());
    EXPECT_EQ("6:s3cr3t:echo one\necho two\n", TakeReport(report[0]));
    EXPECT_EQ(std::string::npos, pty.Screen().find("s3cr3t"));
    EXPECT_NE(std::string::npos, pty.Screen().find("Password: \r\n")) << pty.Screen();
}

/* A mode set through the kept descriptor is put back through it after descriptor 0 was closed and
 * taken by another file: the terminal is cooked again, and the other file was left alone. */
TEST(CliConsole, AKeptDescriptorRestoresTheTerminalAfterDescriptorZeroIsGone) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    PtyChild pty([&]() {
        close(report[0]);
        int nKept = XCLI_KeepConsole(STDIN_FILENO);
        uint32_t nSaved = 0;
        bool bOk = nKept > 2 && XCLI_GetConsoleMode(nKept, &nSaved) == 1 && (nSaved & XCLI_IN_LINE) &&
                   XCLI_SetConsoleMode(nKept, XCLI_IN_VT) == 1;
        (void)!write(report[1], bOk ? "raw" : "bad", 3);
        char go = 0;
        (void)!read(nKept, &go, 1); /* the test has seen the raw terminal */
        close(STDIN_FILENO);
        int nNull = open("/dev/null", O_RDONLY); /* takes descriptor 0 */
        bOk = nNull == 0 && XCLI_SetConsoleMode(nKept, nSaved) == 1;
        (void)!write(report[1], bOk ? "back" : "fail", 4);
        close(report[1]);
        (void)!read(nKept, &go, 1); /* the test has seen the cooked terminal */
        return 0;
    });
    close(report[1]);
    char buf[8] = {0};
    ASSERT_EQ(3, read(report[0], buf, 3));
    ASSERT_STREQ("raw", buf);
    struct termios attrs;
    ASSERT_TRUE(pty.Attrs(&attrs));
    EXPECT_FALSE(attrs.c_lflag & ICANON);
    pty.Type("g");
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(4, read(report[0], buf, 4));
    EXPECT_STREQ("back", buf);
    ASSERT_TRUE(pty.Attrs(&attrs));
    EXPECT_TRUE(attrs.c_lflag & ICANON);
    EXPECT_TRUE(attrs.c_lflag & ECHO);
    pty.Type("\n");
    EXPECT_EQ(0, pty.Wait());
    close(report[0]);
}

TEST(CliPass, ALongLineIsCutAndItsRestStaysForTheNextRead) {
    corv_test::ChildResult r = RunChild([]() {
        setsid(); /* no terminal to ask instead of standard input */
        StdinFrom in("abcdefgh\nnext\n");
        char sPass[4];
        char sLine[64];
        bool bOk = XCLI_GetPass(NULL, sPass, sizeof(sPass)) == 3 && std::string(sPass) == "abc";
        bOk = bOk && XCLI_GetInput(NULL, sLine, sizeof(sLine), XTRUE) == 1 && std::string(sLine) == "defgh";
        bOk = bOk && XCLI_GetInput(NULL, sLine, sizeof(sLine), XFALSE) == 1 && std::string(sLine) == "next\n";
        _exit(bOk ? 0 : 1);
    });
    EXPECT_EQ(0, r.exitCode);
}

TEST(CliPass, EndOfInputAndBadArguments) {
    corv_test::ChildResult r = RunChild([]() {
        setsid();
        StdinFrom in("");
        char sPass[16] = "junk";
        _exit(XCLI_GetPass(NULL, sPass, sizeof(sPass)) == 0 && sPass[0] == '\0' ? 0 : 1);
    });
    EXPECT_EQ(0, r.exitCode);
    char sPass[4];
    EXPECT_EQ(-1, XCLI_GetPass(NULL, NULL, 4));
    EXPECT_EQ(-1, XCLI_GetPass(NULL, sPass, 0));
}

/* An interrupt that came between two keys, with nothing left to read (the terminal drops what was
 * typed with it), ends the read at once and wipes what was typed; no read is left for it to cut
 * short. Without the look before each read, only the new line written after 3 s ends it. */
TEST(CliInput, AnInterruptBetweenTwoReadsEndsTheRead) {
    static std::atomic<bool> interrupted;
    interrupted = false;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(4, write(fds[1], "half", 4));
    int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    XCLI_SetInterruptCheck([]() -> xbool_t { return interrupted.load() ? XTRUE : XFALSE; });
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interrupted = true; /* as the handler would, with no read under way to interrupt */
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_EQ(1, write(fds[1], "\n", 1));
    });
    char sLine[16] = "junk";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, XCLI_GetInput(NULL, sLine, sizeof(sLine), XTRUE));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_STREQ("", sLine);
    user.join();
    XCLI_SetInterruptCheck(NULL);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[1]);
}

TEST(CliInput, ResultsOnAPipe) {
    struct Case {
        const char *input;
        size_t size;
        xbool_t cut;
        XSTATUS expect;
        const char *stored;
    };
    const Case cases[] = {
        {"", 16, XTRUE, -1, ""},     /* end of input */
        {"line\n", 1, XTRUE, 0, ""}, /* no room for anything */
        {"\n", 16, XTRUE, 1, ""},    /* an empty line is still a line */
        {"\n", 16, XFALSE, 1, "\n"},
        {"word", 16, XTRUE, 1, "word"}, /* last line without a new line */
        {"hello\n", 16, XTRUE, 1, "hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("input '") + c.input + "' size " + std::to_string(c.size));
        StdinFrom in(c.input);
        char sLine[16] = "junk";
        EXPECT_EQ(c.expect, XCLI_GetInput(NULL, sLine, c.size, c.cut));
        if (c.size > 0) {
            EXPECT_STREQ(c.stored, sLine);
        }
    }
    StdoutCapture out;
    EXPECT_EQ(-2, XCLI_GetInput(NULL, NULL, 16, XTRUE));
    EXPECT_NE(std::string::npos, out.Text().find("Assert failed"));
}

TEST(CliSize, TerminalSizeThenEnvironmentThenDefaults) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    PtyChild pty(
        [&]() {
            xcli_size_t size;
            XSTATUS n = XCLI_GetWindowSize(&size);
            std::string msg =
                std::to_string(n) + ":" + std::to_string(size.nColumns) + "x" + std::to_string(size.nRows);
            (void)!write(report[1], msg.data(), msg.size());
            return 0;
        },
        132, 43);
    close(report[1]);
    EXPECT_EQ(0, pty.Wait());
    char buf[64] = {0};
    ASSERT_GT(read(report[0], buf, sizeof(buf) - 1), 0);
    close(report[0]);
    EXPECT_STREQ("1:132x43", buf);

    struct Case {
        const char *columns, *lines;
        XSTATUS expect;
        size_t nColumns, nRows;
    };
    const Case cases[] = {
        {"100", "30", 1, 100, 30},
        {NULL, NULL, 1, 80, 24},
        {"", "", 1, 80, 24},
        {"0", "30", -1, 0, 30},
    };
    StdoutCapture out; /* no terminal on descriptor 1 */
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.columns ? c.columns : "(unset)") + " " + (c.lines ? c.lines : "(unset)"));
        EnvVar columns("COLUMNS", c.columns), lines("LINES", c.lines);
        xcli_size_t size;
        EXPECT_EQ(c.expect, XCLI_GetWindowSize(&size));
        EXPECT_EQ(c.nColumns, size.nColumns);
        EXPECT_EQ(c.nRows, size.nRows);
    }
    EXPECT_EQ(-2, XCLI_GetWindowSize(NULL));
}

TEST(CliStubs, DoNothing) {
    char c = 'x', sBuf[8] = "junk";
    EXPECT_EQ(0, XCLI_SetInputMode(NULL));
    EXPECT_EQ(0, XCLI_RestoreAttributes(NULL));
    EXPECT_EQ(0, XCLI_GetChar(&c, XFALSE));
    EXPECT_EQ(0, XCLI_ReadStdin(sBuf, sizeof(sBuf), XFALSE));
    EXPECT_STREQ("", sBuf);
    EXPECT_EQ(-2, XCLI_ReadStdin(NULL, 8, XFALSE));
    EXPECT_EQ(-2, XCLI_ReadStdin(sBuf, 0, XFALSE));
}

/* The client's raw session mode and its restore, in its order: read both words, set input raw,
 * set output to the saved word plus processed output and escapes, later set both back. */
TEST(CliConsoleMode, RawInputAndRestoreLeaveTheOtherSideAlone) {
    int report[2];
    ASSERT_EQ(0, pipe(report));
    struct termios before;
    PtyChild pty([&]() {
        uint32_t nIn = 0, nOut = 0;
        if (XCLI_GetConsoleMode(0, &nIn) != 1 || XCLI_GetConsoleMode(1, &nOut) != 1) return 1;
        std::string msg = std::to_string(nIn) + ":" + std::to_string(nOut);
        (void)!write(report[1], msg.data(), msg.size());
        char sGo[4];
        XCLI_GetInput("ready> ", sGo, sizeof(sGo), XTRUE);
        if (XCLI_SetConsoleMode(0, XCLI_IN_VT) != 1) return 2;
        if (XCLI_SetConsoleMode(1, nOut | XCLI_OUT_PROCESSED | XCLI_OUT_VT) != 1) return 3;
        printf("raw\n");
        fflush(stdout);
        char c = 0;
        if (read(0, &c, 1) != 1 || c != 0x03) return 4; /* Ctrl+C arrives as a byte */
        if (XCLI_SetConsoleMode(0, nIn) != 1 || XCLI_SetConsoleMode(1, nOut) != 1) return 5;
        printf("restored\n");
        fflush(stdout);
        char sLine[16];
        return XCLI_GetInput(NULL, sLine, sizeof(sLine), XTRUE) == 1 ? 0 : 6;
    });
    close(report[1]);
    ASSERT_TRUE(pty.WaitFor("ready> "));
    ASSERT_TRUE(pty.Attrs(&before));
    pty.Type("\n");
    ASSERT_TRUE(pty.WaitFor("raw\r\n"));
    struct termios raw;
    ASSERT_TRUE(pty.Attrs(&raw));
    EXPECT_EQ(0u, raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(0u, raw.c_iflag & (IXON | ICRNL));
    EXPECT_EQ(before.c_oflag, raw.c_oflag); /* output keeps processing */
    pty.Type("\x03");
    ASSERT_TRUE(pty.WaitFor("restored"));
    struct termios after;
    ASSERT_TRUE(pty.Attrs(&after));
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
    pty.Type("ok\n");
    EXPECT_EQ(0, pty.Wait());

    char buf[64] = {0};
    ASSERT_GT(read(report[0], buf, sizeof(buf) - 1), 0);
    close(report[0]);
    const std::string expect = std::to_string(XCLI_IN_PROCESSED | XCLI_IN_LINE | XCLI_IN_ECHO) + ":" +
                               std::to_string(XCLI_OUT_PROCESSED | XCLI_OUT_WRAP | XCLI_OUT_VT);
    EXPECT_EQ(expect, buf);

    StdinFrom in("");
    uint32_t nMode = 7;
    EXPECT_EQ(-1, XCLI_GetConsoleMode(0, &nMode)); /* a pipe is no console */
    EXPECT_EQ(-1, XCLI_SetConsoleMode(0, XCLI_IN_VT));
}

TEST(CliWindow, HoldsAsManyLinesAsRows) {
    StdoutCapture out;
    EnvVar columns("COLUMNS", "10"), lines("LINES", "3");
    xcli_win_t win;
    XCLIWin_Init(&win, XTRUE);
    char sLine[] = "line";
    EXPECT_EQ(1, XCLIWin_AddLine(&win, sLine, 4));
    EXPECT_EQ(1, XCLIWin_AddLineFmt(&win, "%s %d", "fmt", 2));
    EXPECT_EQ(1, XCLIWin_AddEmptyLine(&win));
    EXPECT_EQ(0, XCLIWin_AddLine(&win, sLine, 4));
    EXPECT_EQ(3u, XArray_Used(&win.lines));

    xbyte_buffer_t frame;
    XByteBuffer_Init(&frame, 0, 0);
    EXPECT_EQ(1, XCLIWin_GetFrame(&win, &frame));
    EXPECT_EQ("line      \033[0mfmt 2     \033[0m          \033[0m",
              std::string((char *)frame.pData, frame.nUsed));
    XByteBuffer_Clear(&frame);

    EXPECT_EQ(1, XCLIWin_Flush(&win));
    EXPECT_EQ(0u, XArray_Used(&win.lines));
    win.eType = XCLI_FLUSH_SCREEN;
    EXPECT_EQ(0, XCLIWin_Display(&win));
    XCLIWin_Destroy(&win);
    EXPECT_EQ("\033[H\033[J", out.Text().substr(0, 6));
}

TEST(CliWindow, AlignsAndRendersToTheWidth) {
    StdoutCapture out;
    EnvVar columns("COLUMNS", "7"), lines("LINES", "20");
    struct Case {
        const char *input;
        const char *fmt;
        uint8_t align;
        const char *rendered; /* after padding and cutting to 7 columns */
    };
    const Case cases[] = {
        {"ab", NULL, 0, "  ab   \033[0m"},
        {"ab", NULL, 1, "     ab\033[0m"},
        {"ab", NULL, 2, "ab     \033[0m"},
        {"ab", NULL, 9, "ab     \033[0m"},
        {"ab", "\033[1m", 1, "\033[1m     ab\033[0m"}, /* the cut drops the line's own reset */
        {"abcdefghij", NULL, 2, "abcdefg\033[0m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " align " + std::to_string(c.align));
        xcli_win_t win;
        XCLIWin_Init(&win, XTRUE);
        ASSERT_EQ(1, XCLIWin_AddAligned(&win, c.input, c.fmt, c.align));
        xbyte_buffer_t frame;
        XByteBuffer_Init(&frame, 0, 0);
        ASSERT_EQ(1, XCLIWin_GetFrame(&win, &frame));
        EXPECT_EQ(c.rendered, std::string((char *)frame.pData, frame.nUsed));
        XByteBuffer_Clear(&frame);
        XCLIWin_Destroy(&win);
    }
    xcli_win_t win;
    XCLIWin_Init(&win, XTRUE);
    EXPECT_EQ(-1, XCLIWin_AddAligned(&win, "", NULL, 0));
    XCLIWin_Destroy(&win);
}

TEST(CliBar, BoundsAndLineAtEightyColumns) {
    struct Case {
        double percent;
        xbool_t inPercent, inSuffix;
        const char *suffix;
        const char *percentText;
        size_t barLength, barUsed;
        bool hidden;
    };
    const Case cases[] = {
        {50.0, 0, 0, "", "50.0%", 72, 36, false},    {150.0, 0, 0, "", "100.0%", 71, 71, false},
        {-3.0, 0, 0, "", "0.0%", 73, 0, false},      {50.0, 1, 1, "abc", "\033[2m50.0%\033[0m", 74, 37, true},
        {50.0, 0, 1, "abc", "50.0%", 69, 34, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.percent);
        xcli_bar_t bar;
        XProgBar_GetDefaults(&bar);
        bar.frame.nColumns = 80;
        bar.fPercent = c.percent;
        bar.bInPercent = c.inPercent;
        bar.bInSuffix = c.inSuffix;
        xstrncpy(bar.sSuffix, sizeof(bar.sSuffix), c.suffix);
        EXPECT_EQ(c.hidden, (bool)XProgBar_CalculateBounds(&bar));
        EXPECT_STREQ(c.percentText, bar.sPercent);
        EXPECT_EQ(c.barLength, bar.nBarLength);
        EXPECT_EQ(c.barUsed, bar.nBarUsed);
    }

    xcli_bar_t bar;
    XProgBar_GetDefaults(&bar);
    bar.frame.nColumns = 80;
    bar.fPercent = 50.0;
    XProgBar_CalculateBounds(&bar);
    char sLine[2048];
    XProgBar_GetOutputAdv(&bar, sLine, sizeof(sLine), NULL, XFALSE);
    const std::string expect = "\033[1m[\033[0m" + std::string(36, '=') + ">\033[0m" + std::string(35, ' ') +
                               "\033[1m]\033[0m 50.0%";
    EXPECT_EQ(expect, sLine);

    bar.fPercent = 100.0;
    XProgBar_CalculateBounds(&bar);
    XProgBar_GetOutputAdv(&bar, sLine, sizeof(sLine), NULL, XFALSE);
    EXPECT_EQ("\033[1m[\033[0m" + std::string(71, '=') + "\033[0m\033[1m]\033[0m 100.0%", std::string(sLine));
}

TEST(CliBar, UpdateAndFinishLines) {
    StdoutCapture out;
    EnvVar columns("COLUMNS", "20"), lines("LINES", "5");
    xcli_bar_t bar;
    ASSERT_EQ(1, XProgBar_GetDefaults(&bar));
    bar.fPercent = 100.0;
    XProgBar_Update(&bar); /* at 100 the bar is replaced by the finish line */
    bar.fPercent = -1.0;
    bar.nIntervalU = 0;
    XProgBar_Update(&bar);
    XProgBar_Finish(&bar);
    std::string text = out.Text();
    /* 20 columns less "100.0%" and 3: a 11-cell bar, then overwritten by blanks. */
    EXPECT_NE(std::string::npos,
              text.find("\033[1m[\033[0m" + std::string(11, '=') + "\033[0m\033[1m]\033[0m 100.0%\r"));
    EXPECT_NE(std::string::npos, text.find(std::string(11, ' ') + " 100.0% \r\n"));
    EXPECT_NE(std::string::npos, text.find(" N/A \r"));
    EXPECT_EQ(1, bar.nPosition); /* the loader moved one cell */
}
