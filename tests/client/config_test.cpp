/*
 * Tests how the client builds its settings: JSON fragments go to single loaders, whole files to
 * Corvalinth_LoadConfig, and command lines to Corvalinth_ParseArgs with the prompts answered from
 * a pipe. ParseArgs gives 1 for settings ready to connect, 2 for the usage, 0 for a run that ends
 * there and -1 for a bad option. Because 0 covers a finished save as well as a failure, the tests
 * that must tell them apart read Corvalinth_End_Status, which outlives a call and is reset before
 * each run judged by it.
 */
#include <gtest/gtest.h>

#include "args.h"
#include "client.h"
#include "client_fixture.h"
#include "config.h"
#include "data/json.h"
#include "data/str.h"
#include "ending.h"
#include "envvar.h"
#include "logcapture.h"
#include "process.h"
#include "tempdir.h"

#include <sys/stat.h>

#include <string>

using corv_test::Argv;
using corv_test::ConfigHome;
using corv_test::LogCapture;
using corv_test::StdinText;
using corv_test::TempDir;

namespace {

/* Parses the text as a root object and runs one loader over it. */
class JsonRoot {
public:
    explicit JsonRoot(const std::string &text) {
        m_ok = XJSON_Parse(&m_json, NULL, text.data(), text.size());
    }
    ~JsonRoot() { XJSON_Destroy(&m_json); }
    // Null after a failed parse, so pRootObj is read only when the parser has filled it. The tree
    // belongs to m_json: the pointer must not be used after this object is gone.
    xjson_obj_t *root() { return m_ok ? m_json.pRootObj : nullptr; }

private:
    xjson_t m_json;
    int m_ok = 0;
};

} // namespace

// The start value 201 is 128 + 64 + 8 + 1. A list with a match replaces it instead of adding to
// it: in the first row "WARNING" matches whatever its case and the result is 8 | 1 = 9, with 128
// and 64 gone. Bit 1 is part of each expected value, also where no word in the row asks for it.
TEST(ClientConfig, LevelWordsFollowTheTable) {
    struct Case {
        const char *levels;
        uint16_t expect;
    };
    const Case cases[] = {
        {R"(["WARNING", "err"])", 8 | 1}, /* "err" is shorter than "error" and matches nothing */
        {R"(["debug", "all"])", 255},     /* "all" ends the list at once */
        {R"(["all", "debug"])", 255},
        {R"(["panic", "fatal", "info"])", 128 | 4 | 1},
        {R"(["nothing", 7])", 201}, /* no match keeps the flags */
        {R"(["trace", "note", "error"])", 32 | 2 | 64 | 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.levels);
        corvalinth_log_t log;
        Corvalinth_LogInit(&log, "corvalinth-client", 201);
        JsonRoot json(std::string(R"({"log": {"levels": )") + c.levels + "}}");
        // The loader reports success even for the row in which no entry matches: unknown words and
        // a number in the list are passed over, not refused.
        ASSERT_EQ(1, Corvalinth_LogLoad(&log, json.root()));
        EXPECT_EQ(c.expect, log.nFlags);
    }
}

TEST(ClientConfig, LogPathTurnsFileLoggingOnUnlessToFileSaysOtherwise) {
    struct Case {
        const char *log;
        bool toFile;
    };
    const Case cases[] = {
        {R"({"path": "/tmp/x"})", true},
        {R"({"path": "/tmp/x", "toFile": false})", false},
        {R"({"toFile": false})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        corvalinth_log_t log;
        Corvalinth_LogInit(&log, "corvalinth-client", 201);
        // Switched off after the init, so a true result can come only from the path in the JSON.
        log.bToFile = XFALSE;
        JsonRoot json(std::string(R"({"log": )") + c.log + "}");
        Corvalinth_LogLoad(&log, json.root());
        EXPECT_EQ(c.toFile, log.bToFile != 0);
    }
}

TEST(ClientConfig, IceServersTakeTheFirstEightNonEmptyOrTheBuiltInPair) {
    struct Case {
        const char *json;
        uint8_t count;
        const char *first;
    };
    // The limit counts places in the list, not names taken. In the second row the empty entry uses
    // up one of the first eight places, so 8 - 1 = 7 are kept and "s:9" does not move up. A list
    // with nothing usable, no list, or a value that is no list gives the built-in pair.
    const Case cases[] = {
        {R"({"iceServers": ["s:1","s:2","s:3","s:4","s:5","s:6","s:7","s:8","s:9"]})", 8, "s:1"},
        {R"({"iceServers": ["s:1","","s:3","s:4","s:5","s:6","s:7","s:8","s:9"]})", 7, "s:1"},
        {R"({"iceServers": ["", ""]})", 2, nullptr},
        {R"({})", 2, nullptr},
        {R"({"iceServers": "stun:x"})", 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        corvalinth_ice_server_t list[CORVALINTH_ICE_SERVERS_MAX] = {};
        // A count no row expects: it shows that the loader sets the count itself, also when it
        // falls back to the built-in pair.
        uint8_t count = 99;
        JsonRoot json(c.json);
        EXPECT_TRUE(Corvalinth_WebRTC_LoadIceServers(list, &count, json.root()));
        EXPECT_EQ(c.count, count);
        if (c.first != nullptr) {
            EXPECT_STREQ(c.first, list[0]);
            for (uint8_t i = 0; i < count; i++) EXPECT_STRNE("s:9", list[i]);
        } else {
            // The built-in addresses are not spelled out here; each must only begin with the five
            // characters "stun:".
            EXPECT_EQ(0, strncmp(list[0], "stun:", 5));
            EXPECT_EQ(0, strncmp(list[1], "stun:", 5));
        }
    }
}

TEST(ClientConfig, RefusesUnreadableOrDamagedFilesNaming) {
    TempDir dir;
    LogCapture logs;
    corvalinth_cfg_t cfg;
    Corvalinth_InitConfig(&cfg);
    // The damaged file names another URL before the place where it breaks off. This one must still
    // be there at the end, which shows that a failed load applies nothing, not even the members
    // that were read well.
    xstrncpy(cfg.sSignalingUrl, sizeof(cfg.sSignalingUrl), "wss://keep/websock");

    // The text is 38 bytes long and stops where another member should follow, so the fault is
    // reported at offset 38, one past the last byte.
    std::string damaged = dir.write("bad.json", "{\"signalingUrl\": \"wss://new/websock\", ");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Corvalinth_LoadConfig(&cfg, damaged.c_str()));
    // One line that says where the text is wrong, and no check lines from inside the parser.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1u, logs.Count("Failed to parse config: " + damaged + " (Unexpected EOF at posit(38))"))
        << logs.Text();
    EXPECT_EQ(1u, logs.Lines().size()) << logs.Text();

    // The byte quoted as the place of the fault is shown escaped, whatever the file holds.
    std::string control = dir.write("control.json", "{\"a\": \x1b[2J}");
    // Forgets the first file's message, so that the counts below are about the second file alone.
    // There the escape byte follows the six bytes of the opening brace, the key, the colon and the
    // blank, hence offset 6 counted from zero.
    logs.Clear();
    EXPECT_FALSE(Corvalinth_LoadConfig(&cfg, control.c_str()));
    EXPECT_EQ(1u,
              logs.Count("Failed to parse config: " + control + " (Unexpected symbol '\\x1b' at posit(6))"))
        << logs.Text();
    // A raw escape byte in the log would be acted on by a terminal that shows it.
    EXPECT_EQ(std::string::npos, logs.Text().find("'\x1b'"));
    EXPECT_FALSE(Corvalinth_LoadConfig(&cfg, dir.join("missing.json").c_str()));
    EXPECT_TRUE(logs.Has("Failed to load config: " + dir.join("missing.json")));
    EXPECT_STREQ("wss://keep/websock", cfg.sSignalingUrl);
}

/* defaults < default file < -c file < options, each source replacing only what it sets. */
TEST(ClientArgs, LaterSourcesReplaceOnlyWhatTheySet) {
    ConfigHome home;
    LogCapture logs;
    home.dir().write("corvalinth/client.json",
                     R"({"signalingUrl": "wss://default/websock", "routingKey": "rk-default",)"
                     R"( "accessToken": "tok-default", "iceServers": ["stun:default:1"]})");
    // Leaves out routingKey and iceServers on purpose: the first must survive from the default
    // file, the second shows what happens to the server list.
    std::string extra =
        home.dir().write("extra.json", R"({"signalingUrl": "wss://extra/websock",)"
                                       R"( "accessToken": "tok-extra", "apiToken": "api-extra"})");

    struct Case {
        std::vector<std::string> args;
        const char *url, *routingKey, *token, *apiToken;
        uint8_t ice;
    };
    // The server list is the exception to keeping what a later file does not name. The default
    // file gives one server, but extra.json has no iceServers, and loading it puts the built-in
    // pair in place: 1 becomes 2. The last row has no -c and keeps the 1.
    const Case cases[] = {
        {{}, "wss://default/websock", "rk-default", "tok-default", "", 1},
        {{"-c", extra}, "wss://extra/websock", "rk-default", "tok-extra", "api-extra", 2},
        {{"-c", extra, "-w", "wss://option/websock"},
         "wss://option/websock",
         "rk-default",
         "tok-extra",
         "api-extra",
         2},
        {{"-w", "wss://option/websock"}, "wss://option/websock", "rk-default", "tok-default", "", 1},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const std::string &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // The device id is given here and the URL comes from the files or -w, so the password is
        // the one prompt left to answer.
        std::vector<std::string> all = {"corvcli", "-d", "dev1", "-l", home.dir().join("logs")};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char *> ptrs;
        // The pointers lead into the strings of all, so all must not grow or change after this
        // loop. The closing null is not counted in argc.
        for (std::string &s : all) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);

        StdinText input("secret\n");
        // Static, so each row starts with what the row before it left. The last row expects an
        // empty apiToken although the row before it loaded "api-extra": ParseArgs has to begin
        // from defaults of its own.
        static corvalinth_cfg_t cfg;
        ASSERT_EQ(1, Corvalinth_ParseArgs(&cfg, (int)all.size(), ptrs.data()));
        EXPECT_STREQ(c.url, cfg.sSignalingUrl);
        EXPECT_STREQ(c.routingKey, cfg.sRoutingKey);
        EXPECT_STREQ(c.token, cfg.sAccessToken);
        EXPECT_STREQ(c.apiToken, cfg.sApiToken);
        EXPECT_EQ(c.ice, cfg.nIceSrvCount);
        EXPECT_STREQ("dev1", cfg.sDeviceId);
        // The typed line arrives without its line feed.
        EXPECT_STREQ("secret", cfg.sSecret);
    }
}

TEST(ClientArgs, DefaultPathsFollowTheConfigurationHome) {
    struct Case {
        const char *appData, *xdg, *home;
        std::string cfg;
    };
    // Puts APPDATA and XDG_CONFIG_HOME back at the end. HOME is not among the variables it keeps,
    // so the test saves that one itself.
    ConfigHome guard;
    const char *pHome = getenv("HOME");
    // A copy, because the setenv calls below may make the pointer from getenv invalid.
    std::string savedHome = pHome != nullptr ? pHome : "";
    // APPDATA is taken before HOME and its backslashes become slashes; XDG_CONFIG_HOME is taken
    // before HOME as well; with neither set, .config below HOME is used.
    const Case cases[] = {
        {"C:\\Users\\u\\AppData", nullptr, "/home/u", "C:/Users/u/AppData/corvalinth/client.json"},
        {nullptr, "/x/conf", "/home/u", "/x/conf/corvalinth/client.json"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/corvalinth/client.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        c.appData ? setenv("APPDATA", c.appData, 1) : unsetenv("APPDATA");
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", c.home, 1);
        static corvalinth_cfg_t cfg;
        // Cleared for each row, so that a path left by the row before cannot pass for a new one.
        memset(&cfg, 0, sizeof(cfg));
        Corvalinth_SetDefaultConfigPath(&cfg);
        EXPECT_EQ(c.cfg, cfg.sCfgPath);
        // The device list lies beside the configuration file: cutting "client.json" from
        // "/x/conf/corvalinth/client.json" and adding "devices" gives
        // "/x/conf/corvalinth/devices".
        std::string devices = c.cfg.substr(0, c.cfg.size() - strlen("client.json")) + "devices";
        EXPECT_EQ(devices, cfg.sDeviceList);
    }
    unsetenv("APPDATA");
    setenv("HOME", savedHome.c_str(), 1);
}

/* A normal user cannot write the machine's log directory: the client logs under its own state. */
TEST(ClientArgs, DefaultLogDirectoryIsTheUsersState) {
    struct Case {
        const char *state, *home;
        std::string path;
    };
    corv_test::EnvVar profile("USERPROFILE", nullptr);
    corv_test::EnvVar drive("HOMEDRIVE", nullptr);
    corv_test::EnvVar home("HOME", nullptr);
    corv_test::EnvVar state("XDG_STATE_HOME", nullptr);
    // An empty XDG_STATE_HOME counts as unset: the third row must give the same path as the
    // second, not one that starts at the root.
    for (const Case &c : {Case{"/x/state", "/home/u", "/x/state/corvalinth"},
                          Case{nullptr, "/home/u", "/home/u/.local/state/corvalinth"},
                          Case{"", "/home/u", "/home/u/.local/state/corvalinth"}}) {
        SCOPED_TRACE(c.path);
        c.state ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
        setenv("HOME", c.home, 1);
        static corvalinth_cfg_t cfg;
        Corvalinth_InitConfig(&cfg);
        EXPECT_EQ(c.path, cfg.log.sPath);
    }
}

/* A file that cannot be used says why: an empty one is told as empty, a missing one as missing. */
TEST(ClientConfig, AFileThatCannotBeLoadedSaysWhy) {
    TempDir dir;
    struct Case {
        const char *name;
        const char *text; /* null: no file */
        const char *reason;
    };
    for (const Case &c : {Case{"empty.json", "", "(the file is empty)"},
                          Case{"none.json", nullptr, "(No such file or directory)"}}) {
        SCOPED_TRACE(c.name);
        // An empty text still makes a file; only a null text leaves the path without one. The two
        // rows differ in just that, and so must the reasons in the log.
        const std::string path = c.text != nullptr ? dir.write(c.name, c.text) : dir.join(c.name);
        // Made anew for each row, so a message from the row before cannot satisfy the check.
        LogCapture log;
        static corvalinth_cfg_t cfg;
        Corvalinth_InitConfig(&cfg);
        EXPECT_FALSE(Corvalinth_LoadConfig(&cfg, path.c_str()));
        EXPECT_TRUE(log.Has("Failed to load config: " + path + " " + c.reason)) << log.Text();
    }
}

/* The direct path's library gets a level from the log settings as they stand, and never none:
 * without one its GLib handler is not installed and GLib prints on the terminal itself. */
TEST(ClientConfig, TheWebRTCLayerAlwaysTakesTheLibrariesMessages) {
    struct Case {
        const char *name;
        const char *json;
        int nFlags; /* the levels as -v leaves them after the file; -1: the file's */
        rtcLogLevel expect;
    };
    // While logRTC is not set, the level is RTC_LOG_ERROR whatever the file says about levels.
    // With it set, the level follows the flags: all of them give RTC_LOG_VERBOSE, and none at all
    // still gives RTC_LOG_FATAL, not silence.
    const Case cases[] = {
        {"no log object", "{}", -1, RTC_LOG_ERROR},
        {"layer's lines off", R"({"log": {"levels": ["error"]}})", -1, RTC_LOG_ERROR},
        {"layer's lines on, then -v 5", R"({"log": {"logRTC": true}})", XLOG_ALL, RTC_LOG_VERBOSE},
        {"layer's lines on, no level", R"({"log": {"logRTC": true}})", 0, RTC_LOG_FATAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        static corvalinth_cfg_t cfg;
        Corvalinth_InitConfig(&cfg);
        const std::string path = dir.write("client.json", c.json);
        ASSERT_TRUE(Corvalinth_LoadConfig(&cfg, path.c_str()));
        // Applied after the load, in the order in which an option overrides the file. Zero is a
        // real value here, meaning no level at all, so the mark for "leave it" has to be negative.
        if (c.nFlags >= 0) cfg.log.nFlags = (uint16_t)c.nFlags;
        EXPECT_EQ(c.expect, Corvalinth_Client_RtcLogLevel(&cfg));
    }
}

/* A broken default client.json would otherwise stop the usage from showing. */
TEST(ClientArgs, UsageIsAnsweredBeforeAnyFileIsRead) {
    ConfigHome home;
    home.dir().mkdir("corvalinth");
    home.dir().write("corvalinth/client.json", "{\"signalingUrl\": ");
    LogCapture log;
    static corvalinth_cfg_t cfg;
    Argv help({"corvcli", "-h"});
    // Must come before the run without -h: both runs write to the same capture, and the second one
    // does log the parse failure.
    EXPECT_EQ(2, Corvalinth_ParseArgs(&cfg, help.argc(), help.argv()));
    EXPECT_FALSE(log.Has("Failed to parse config"));
    // The counterpart: the same broken file stops a normal run. Without this the check above would
    // also pass if the file were never looked for.
    Argv plain({"corvcli", "-d", "dev1"});
    EXPECT_EQ(0, Corvalinth_ParseArgs(&cfg, plain.argc(), plain.argv()));
    EXPECT_TRUE(log.Has("Failed to parse config"));
}

/* -h is a success, and its text says what each exit status means. */
TEST(ClientArgs, HelpSucceedsAndNamesEveryExitStatus) {
    // The child inherits this environment, so the program run below looks for its configuration in
    // an empty directory and not in the user's own.
    ConfigHome home;
    corv_test::RunResult run =
        corv_test::RunToEnd({std::string(CORV_BINARY_DIR) + "/src/client/corvcli", "-h"}, "");
    ASSERT_EQ(0, run.nExit) << run.sErr;
    const std::string &out = run.sOut;
    size_t at = out.find("\nExit status:\n");
    ASSERT_NE(std::string::npos, at) << out;
    // Only the text from the heading on is searched, so a number in the option list cannot stand
    // in for a status.
    const std::string statuses = out.substr(at);
    // The line feed and two blanks before the number and the blank after it make the match a whole
    // entry: a search for 1 is not met by a line for 12. The signal entry is looked up with the
    // literal "+N" behind its base.
    for (const std::string &status :
         {std::to_string(CORVALINTH_EXIT_OK), std::to_string(CORVALINTH_EXIT_CONFIG),
          std::to_string(CORVALINTH_EXIT_CONNECT), std::to_string(CORVALINTH_EXIT_AUTH),
          std::to_string(CORVALINTH_EXIT_INPUT), std::to_string(CORVALINTH_EXIT_SIGNAL_BASE) + "+N"})
        EXPECT_NE(std::string::npos, statuses.find("\n  " + status + " ")) << status << "\n" << out;
}

/* -h says "Version and usage": the version is the project's own, ahead of the usage. */
TEST(ClientArgs, HelpShowsTheProjectVersion) {
    ConfigHome home;
    EXPECT_STREQ(CORV_PROJECT_VERSION, Corvalinth_GetClientVersion());
    corv_test::RunResult run =
        corv_test::RunToEnd({std::string(CORV_BINARY_DIR) + "/src/client/corvcli", "-h"}, "");
    ASSERT_EQ(0, run.nExit) << run.sErr;
    // Found at position 0, so nothing may be printed ahead of the version, and one empty line
    // parts it from the usage.
    EXPECT_EQ(0u, run.sOut.find("corvcli version " CORV_PROJECT_VERSION "\n\nUsage: ")) << run.sOut;
}

/* The README is the user's document: every option -h lists and every configuration key a user sets
 * is in it, and it stays short enough to read (under 16 KiB). */
TEST(ClientArgs, TheReadmeNamesEveryOptionAndKey) {
    ConfigHome home;
    corv_test::RunResult run =
        corv_test::RunToEnd({std::string(CORV_BINARY_DIR) + "/src/client/corvcli", "-h"}, "");
    ASSERT_EQ(0, run.nExit) << run.sErr;
    const std::string readme = corv_test::ReadFile(std::string(CORV_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    EXPECT_LT(readme.size(), 16u * 1024);

    size_t nOptions = 0;
    // Each line that starts with two blanks and a dash is an option. The search goes on at at + 1,
    // so the line feed that ends one option can begin the match for the next.
    for (size_t at = run.sOut.find("\n  -"); at != std::string::npos; at = run.sOut.find("\n  -", at + 1)) {
        // Drops the leading line feed and stops before the next one. With at = 10 and the next
        // line feed at 40, it takes 40 - 10 - 1 = 29 characters from position 11.
        const std::string line = run.sOut.substr(at + 1, run.sOut.find('\n', at + 1) - at - 1);
        SCOPED_TRACE(line);
        // The README must hold the whole line as the program prints it, its blanks included, so a
        // change to an option's help text has to be made in both.
        EXPECT_NE(std::string::npos, readme.find(line));
        nOptions++;
    }
    // Keeps the loop from passing because it found nothing, and makes a new or dropped option show
    // up here: the number has to be changed along with the usage.
    EXPECT_EQ(11u, nOptions) << run.sOut;
    // Each key must appear twice over: in backquotes, as in running text, and in double quotes, as
    // in a JSON example.
    for (const char *key : {"signalingUrl", "apiUrl", "apiToken", "iceServers", "log"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(std::string::npos, readme.find(std::string("`") + key + "`"));
        EXPECT_NE(std::string::npos, readme.find(std::string("\"") + key + "\""));
    }
}

TEST(ClientArgs, OptionsAndUsage) {
    ConfigHome home;
    LogCapture logs;
    struct Case {
        std::vector<std::string> args;
        int expect;
        uint16_t flags; /* 0: not checked */
    };
    // The configured flags are 201. Level 3 gives 207, which is 201 with the bits 4 and 2 added; 7
    // and -1 both give 255, all eight bits.
    const Case cases[] = {
        {{"-h"}, 2, 0},        {{"-x"}, -1, 0},
        {{"-c"}, -1, 0}, /* -c as the last argument has no value */
        {{"-v", "7"}, 1, 255}, {{"-v", "-1"}, 1, 255},
        {{"-v", "3"}, 1, 207}, {{"-v", "abc"}, 1, 201}, /* not a number: the configured levels stay */
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const std::string &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> all = {"corvcli", "-w", "ws://127.0.0.1:1/websock", "-d",
                                        "dev1",    "-l", home.dir().join("logs")};
        // The row's options go last, which is what leaves a lone -c without a value.
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char *> ptrs;
        for (std::string &s : all) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        StdinText input("pw\n");
        static corvalinth_cfg_t cfg;
        EXPECT_EQ(c.expect, Corvalinth_ParseArgs(&cfg, (int)all.size(), ptrs.data()));
        // Rows that stop at the usage or at an error carry 0, since their flags say nothing about
        // -v.
        if (c.flags != 0) {
            EXPECT_EQ(c.flags, cfg.log.nFlags);
        }
    }
}

TEST(ClientArgs, EmptyPasswordGivesNoConnection) {
    ConfigHome home;
    LogCapture logs;
    Argv argv({"corvcli", "-w", "ws://127.0.0.1:1/websock", "-d", "dev1", "-l", home.dir().join("logs")});
    // A bare line feed answers the password prompt with an empty password; URL and device id are
    // given, so nothing else is asked.
    StdinText input("\n");
    static corvalinth_cfg_t cfg;
    EXPECT_EQ(0, Corvalinth_ParseArgs(&cfg, argv.argc(), argv.argv()));
    EXPECT_TRUE(logs.Has("Failed to get auth credentials"));
}

TEST(ClientArgs, PromptsForWhatIsMissing) {
    // A fresh home holds no client.json, so no file can supply the URL and the prompt for it has
    // to appear.
    ConfigHome home;
    LogCapture logs;
    Argv argv({"corvcli", "-l", home.dir().join("logs")});
    /* Enter takes the offered signalling URL; the device id is required and asked again. */
    StdinText input("\n\ndev-typed\npw\n");
    static corvalinth_cfg_t cfg;
    EXPECT_EQ(1, Corvalinth_ParseArgs(&cfg, argv.argc(), argv.argv()));
    EXPECT_STREQ(CORVALINTH_DEFAULT_SIGNALING_URL, cfg.sSignalingUrl);
    EXPECT_STREQ("dev-typed", cfg.sDeviceId);
}

TEST(ClientArgs, InitialConfigurationIsWrittenPrivatelyAndReadsBack) {
    ConfigHome home;
    LogCapture logs;
    std::string path = home.dir().join("newdir/client.json");
    Argv argv({"corvcli", "-i", "-c", path});
    /* -c names a file that does not exist yet: the pre-scan's load fails and nothing is written. */
    {
        // The answers are the URL, an empty line for the device list, yes to the screen and no to
        // the log file. No log directory is asked after that no, so four lines are enough.
        StdinText input("wss://typed/websock\n\ny\nn\n");
        static corvalinth_cfg_t cfg;
        EXPECT_EQ(0, Corvalinth_ParseArgs(&cfg, argv.argc(), argv.argv()));
    }

    /* The initial mode writes to the default path when no -c is given, and that is a success. */
    Argv plain({"corvcli", "-i"});
    // One answer more than above: yes to the log file brings the question for its directory.
    StdinText input("wss://typed/websock\n/x/devices\ny\ny\n" + home.dir().join("logs") + "\n");
    static corvalinth_cfg_t cfg;
    // The run above ended without writing its file; its status must not be carried into this one.
    Corvalinth_End_Reset();
    EXPECT_EQ(0, Corvalinth_ParseArgs(&cfg, plain.argc(), plain.argv()));
    EXPECT_EQ(CORVALINTH_EXIT_OK, Corvalinth_End_Status());

    struct stat st;
    ASSERT_EQ(0, stat(home.defaultConfig().c_str(), &st));
    // The file may be read and written by its owner alone, and the directory made for it gives
    // group and others nothing.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    struct stat dirSt;
    ASSERT_EQ(0, stat(home.dir().join("corvalinth").c_str(), &dirSt));
    EXPECT_EQ(0u, dirSt.st_mode & 077);

    // A second structure, so that each value checked below has to come from the file and not from
    // the answers still held in cfg.
    static corvalinth_cfg_t back;
    Corvalinth_InitConfig(&back);
    ASSERT_TRUE(Corvalinth_LoadConfig(&back, home.defaultConfig().c_str()));
    EXPECT_STREQ("wss://typed/websock", back.sSignalingUrl);
    EXPECT_STREQ("/x/devices", back.sDeviceList);
    EXPECT_TRUE(back.log.bToScreen);
    EXPECT_TRUE(back.log.bToFile);
    EXPECT_EQ(home.dir().join("logs"), back.log.sPath);
    // Loading sets bit 1 whether or not the saved flags had it.
    EXPECT_EQ(cfg.log.nFlags | 1, back.log.nFlags);
    EXPECT_EQ(2, back.nIceSrvCount); /* none were configured: the file has none, loading adds the pair */

    std::string text = corv_test::ReadFile(home.defaultConfig());
    // What belongs to a single connection is not saved: neither a device id nor anything named
    // auth may be in the text.
    EXPECT_EQ(std::string::npos, text.find("deviceId"));
    EXPECT_EQ(std::string::npos, text.find("auth"));
}

TEST(ClientArgs, InitialConfigurationStopsOnAnAnswerItCannotRead) {
    /* An answer that is no answer, and input that ends before the last question. */
    for (const char *typed : {"wss://typed/websock\n\nmaybe\n", "wss://typed/websock\n\ny\n"}) {
        SCOPED_TRACE(typed);
        // A new home for each text, so a file written by one could not hide what the other does.
        ConfigHome home;
        LogCapture logs;
        Corvalinth_End_Reset();
        Argv argv({"corvcli", "-i"});
        StdinText input(typed);
        static corvalinth_cfg_t cfg;
        EXPECT_EQ(0, Corvalinth_ParseArgs(&cfg, argv.argc(), argv.argv()));
        struct stat st;
        EXPECT_NE(0, stat(home.defaultConfig().c_str(), &st));
        /* Nothing was written, so the run is no success. */
        EXPECT_EQ(CORVALINTH_EXIT_CONFIG, Corvalinth_End_Status());
    }
    // The status is shared by the whole process, and the failure just recorded must not reach the
    // tests that follow.
    Corvalinth_End_Reset();
}

TEST(ClientArgs, SaveDeviceAddsReplacesOnlyWithForceAndNeverAsksThePassword) {
    ConfigHome home;
    LogCapture logs;
    std::string list = home.dir().join("devices");
    // Runs one save with the given options behind the common ones. The list file lies in home and
    // stays between calls, so each call meets what the one before it saved.
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = {"corvcli", "-s", "-w", "ws://127.0.0.1:1/websock",
                                        "-p",      list, "-l", home.dir().join("logs")};
        all.insert(all.end(), extra.begin(), extra.end());
        std::vector<char *> ptrs;
        for (std::string &s : all) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        StdinText input(""); /* any prompt would meet the end of input */
        static corvalinth_cfg_t cfg;
        return Corvalinth_ParseArgs(&cfg, (int)all.size(), ptrs.data());
    };

    /* Each run's exit status: a save that did its job is a success, a refused one is not. */
    Corvalinth_End_Reset();
    EXPECT_EQ(0, run({"-n", "box", "-d", "id-1"}));
    EXPECT_EQ("box  id-1\n", corv_test::ReadFile(list));
    EXPECT_EQ(CORVALINTH_EXIT_OK, Corvalinth_End_Status());
    Corvalinth_End_Reset();
    // The refused save also returns 0 from ParseArgs; just the log, the unchanged file and the
    // exit status tell it from the first one.
    EXPECT_EQ(0, run({"-n", "box", "-d", "id-2"}));
    EXPECT_TRUE(logs.Has("Duplicate device name in list: box"));
    EXPECT_EQ("box  id-1\n", corv_test::ReadFile(list));
    EXPECT_EQ(CORVALINTH_EXIT_CONFIG, Corvalinth_End_Status());
    Corvalinth_End_Reset();
    EXPECT_EQ(0, run({"-n", "box", "-d", "id-2", "-f"}));
    EXPECT_EQ("box  id-2\n", corv_test::ReadFile(list));
    EXPECT_EQ(CORVALINTH_EXIT_OK, Corvalinth_End_Status());
    Corvalinth_End_Reset();
    // The capture spans the three runs, so this covers the prompt in each of them.
    EXPECT_FALSE(logs.Has("Auth password"));

    /* A name with -n and no -d picks the id from the list in connect mode. */
    std::vector<std::string> all = {"corvcli", "-w", "ws://127.0.0.1:1/websock", "-p", list, "-n",
                                    "box",     "-l", home.dir().join("logs")};
    std::vector<char *> ptrs;
    for (std::string &s : all) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    StdinText input("pw\n");
    static corvalinth_cfg_t cfg;
    // Back in connect mode the result is 1 and the password is asked again, hence the "pw" on
    // standard input.
    EXPECT_EQ(1, Corvalinth_ParseArgs(&cfg, (int)all.size(), ptrs.data()));
    EXPECT_STREQ("id-2", cfg.sDeviceId);
}
