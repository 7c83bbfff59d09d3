/*
 * Checks the client's log settings: their defaults, the level derived for RTC logging, and what
 * applying them does to the logger. Settings makes a structure with a chosen path,
 * Corvalinth_LogApply carries it into the process-wide XLog configuration, and Config reads that
 * configuration back for comparison. As this state is shared, the tests set up or capture the
 * logger themselves and switch file logging off again after using it.
 */
#include "logger.h"

#include "data/str.h"
#include "logcapture.h"
#include "sys/log.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <string>

using corv_test::TempDir;

namespace {

xlog_cfg_t Config() {
    xlog_cfg_t cfg;
    XLog_ConfigGet(&cfg);
    return cfg;
}

corvalinth_log_t Settings(const std::string &path, xbool_t bToScreen = XFALSE) {
    corvalinth_log_t log;
    Corvalinth_LogInit(&log, "corvalinth-client", 201);
    xstrncpy(log.sPath, sizeof(log.sPath), path.c_str());
    log.bToScreen = bToScreen;
    return log;
}

} // namespace

TEST(ClientLog, Defaults) {
    corvalinth_log_t log;
    // Fills the structure with a non-zero pattern, so a field that the initialiser forgets cannot
    // pass for a zero default.
    memset(&log, 0x5a, sizeof(log));
    Corvalinth_LogInit(&log, "corvalinth-client", 201);
    EXPECT_STREQ("corvalinth-client", log.sIdent);
    EXPECT_STREQ("/var/log/corvalinth", log.sPath);
    EXPECT_EQ(201, log.nFlags);
    // Spells out the number 201 used in these tests as its flags, which the last row of the RTC
    // table relies on.
    EXPECT_EQ(XLOG_FATAL | XLOG_ERROR | XLOG_WARN | XLOG_NONE, log.nFlags);
    EXPECT_TRUE(log.bToFile);
    EXPECT_TRUE(log.bFlush);
    EXPECT_FALSE(log.bToScreen);
    EXPECT_FALSE(log.bLogRTC);
    EXPECT_EQ(0, log.nRTCLevel);

    Corvalinth_LogInit(&log, "", 4);
    EXPECT_STREQ("", log.sIdent);
    Corvalinth_LogInit(&log, std::string(300, 'i').c_str(), 4);
    // An identity of 300 characters is cut to 255 and stays terminated.
    EXPECT_EQ(255u, strlen(log.sIdent));
}

// With RTC logging off the level is ERROR whatever the flags are. Otherwise the most detailed flag
// decides: TRACE with ERROR gives VERBOSE, and INFO with WARN gives INFO. NOTE has no level of its
// own and counts as WARNING, as does 201, whose most detailed flag is WARN.
TEST(ClientLog, RTCLevelTable) {
    struct Case {
        xbool_t logRTC;
        uint16_t flags;
        uint8_t expect;
    };
    const Case cases[] = {
        {0, XLOG_ALL, CORVALINTH_RTC_LOG_ERROR},
        {0, 0, CORVALINTH_RTC_LOG_ERROR},
        {1, XLOG_INFO | XLOG_DEBUG, CORVALINTH_RTC_LOG_DEBUG},
        {1, XLOG_TRACE | XLOG_ERROR, CORVALINTH_RTC_LOG_VERBOSE},
        {1, XLOG_INFO | XLOG_WARN, CORVALINTH_RTC_LOG_INFO},
        {1, XLOG_WARN, CORVALINTH_RTC_LOG_WARNING},
        {1, XLOG_NOTE, CORVALINTH_RTC_LOG_WARNING},
        {1, XLOG_ERROR | XLOG_FATAL, CORVALINTH_RTC_LOG_ERROR},
        {1, XLOG_FATAL, CORVALINTH_RTC_LOG_FATAL},
        {1, XLOG_NONE, CORVALINTH_RTC_LOG_NONE},
        {1, 201, CORVALINTH_RTC_LOG_WARNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.logRTC) + " flags " + std::to_string(c.flags));
        corvalinth_log_t log;
        Corvalinth_LogInit(&log, "x", c.flags);
        log.bLogRTC = c.logRTC;
        EXPECT_EQ(c.expect, Corvalinth_LogGetRTCLevel(&log));
    }
}

TEST(ClientLog, ApplyTrimsTrailingSlashesAndLogsToTheFile) {
    TempDir dir;
    XLog_Init("test", XLOG_ALL, XTRUE); /* no capture: its callback keeps lines from the file */
    const std::string logDir = dir.join("logs/client");
    corvalinth_log_t log = Settings(logDir + "///");
    log.nFlags = XLOG_ERROR | XLOG_INFO;
    log.bFlush = XFALSE;
    ASSERT_EQ(1, Corvalinth_LogApply(&log));

    xlog_cfg_t cfg = Config();
    EXPECT_STREQ(logDir.c_str(), cfg.sFilePath);
    EXPECT_STREQ("corvalinth-client", cfg.sFileName);
    EXPECT_TRUE(cfg.bToFile);
    EXPECT_FALSE(cfg.bToScreen);
    EXPECT_FALSE(cfg.bFlush);
    EXPECT_EQ(XLOG_ERROR | XLOG_INFO, cfg.nFlags);

    XLog_Display(XLOG_INFO, XTRUE, "to the file");
    // Flushing was switched off above, so the line may still sit in a buffer until the file is
    // closed; reading it earlier could miss it.
    XLog_FileLogSet(XFALSE); /* closes the file */
    XLog_Destroy();
    EXPECT_NE(std::string::npos, corv_test::ReadFile(logDir + "/corvalinth-client.log").find("to the file"));
}

// Trimming slashes must stop at the last one, or the root would turn into an empty path. The empty
// identity must not overwrite the name set just before.
TEST(ClientLog, ASingleSlashStaysAndAnEmptyIdentityKeepsTheName) {
    corv_test::LogCapture capture;
    XLog_NameSet("earlier");
    corvalinth_log_t log = Settings("/");
    log.sIdent[0] = '\0';
    log.bToFile = XFALSE; /* nothing may be written at the root */
    ASSERT_EQ(1, Corvalinth_LogApply(&log));
    xlog_cfg_t cfg = Config();
    EXPECT_STREQ("/", cfg.sFilePath);
    EXPECT_STREQ("earlier", cfg.sFileName);
    EXPECT_FALSE(cfg.bToFile);

    /* Without a directory the settings of the first step stand. */
    log = Settings("");
    log.bToFile = XTRUE;
    ASSERT_EQ(1, Corvalinth_LogApply(&log));
    EXPECT_TRUE(Config().bToFile);
    XLog_FileLogSet(XFALSE);
}

TEST(ClientLog, ADirectoryThatCannotBeMadeLeavesFileLoggingOff) {
    TempDir dir;
    // A regular file stands where a directory is needed, so creating anything below it fails with
    // "Not a directory" whatever rights the test runs with.
    const std::string file = dir.write("plain", "x");
    for (xbool_t bScreen : {XFALSE, XTRUE}) {
        SCOPED_TRACE((int)bScreen);
        corv_test::LogCapture capture;
        corvalinth_log_t log = Settings(file + "/logs/", bScreen);
        EXPECT_EQ(-1, Corvalinth_LogApply(&log));
        xlog_cfg_t cfg = Config();
        EXPECT_FALSE(cfg.bToFile);
        // The failure turns off file logging only; the screen setting is applied all the same, so
        // messages still have somewhere to go.
        EXPECT_EQ(bScreen, cfg.bToScreen);
        EXPECT_TRUE(capture.Has("Assert failed"));
        EXPECT_TRUE(capture.Has("Failed to create log directory: " + file + "/logs (Not a directory)"));
        EXPECT_FALSE(corv_test::PathExists(file + "/logs"));
    }
}

// Both strings carry the same version and build, joined differently, so a version change has to be
// made in both expectations.
TEST(ClientLog, VersionStrings) {
    EXPECT_STREQ("1.0.19-6-x64_msi", Corvalinth_GetVersionShort());
    EXPECT_STREQ("1.0 build 19-6-x64_msi (Jun 17 2026)", Corvalinth_GetVersionLong());
}
