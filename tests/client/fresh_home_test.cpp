/*
 * A first run of corvcli on a home that holds nothing: no configuration folder, no configuration
 * home set. The program runs as a process of its own with its answers on standard input.
 */
#include <gtest/gtest.h>

#include "process.h"
#include "tempdir.h"

#include <sys/stat.h>

#include <string>
#include <vector>

using corv_test::TempDir;

using corv_test::ModeOf;

namespace {

std::string Bin(const std::string &rel) {
    return std::string(CORV_BINARY_DIR) + "/" + rel;
}

/* corvcli with a HOME that holds nothing: no configuration folder, no configuration home set. */
corv_test::RunResult RunOnFreshHome(const std::string &home, const std::vector<std::string> &args,
                                    const std::string &input) {
    std::vector<std::string> all = {"/usr/bin/env",           "-u", "XDG_CONFIG_HOME", "-u",
                                    "XDG_STATE_HOME",         "-u", "APPDATA",         "HOME=" + home,
                                    Bin("src/client/corvcli")};
    all.insert(all.end(), args.begin(), args.end());
    return corv_test::RunToEnd(all, input);
}

} // namespace

TEST(FreshHome, InitialConfigurationIsWrittenAndSaysWhere) {
    TempDir dir;
    const std::string home = dir.mkdir("home");
    /* The offered URL and device list path are taken; screen logging yes, file logging no. */
    corv_test::RunResult run = RunOnFreshHome(home, {"-i"}, "\n\ny\nn\n");
    const std::string file = home + "/.config/corvalinth/client.json";
    EXPECT_EQ(0, run.nExit) << run.sOut << run.sErr;
    /* Prompts and the closing line are diagnostics: standard output holds none of them. */
    EXPECT_EQ("", run.sOut);
    const std::string closing = "Configuration written to " + file + "\n";
    ASSERT_GE(run.sErr.size(), closing.size()) << run.sErr;
    EXPECT_EQ(closing, run.sErr.substr(run.sErr.size() - closing.size())) << run.sErr;
    EXPECT_EQ((mode_t)0700, ModeOf(home + "/.config"));
    EXPECT_EQ((mode_t)0700, ModeOf(home + "/.config/corvalinth"));
    EXPECT_EQ((mode_t)0600, ModeOf(file));
    EXPECT_NE(std::string::npos, corv_test::ReadFile(file).find("\"signalingUrl\""))
        << corv_test::ReadFile(file);
    /* Input that is not a terminal echoes no line ends: each prompt still ends its own line. */
    size_t nPrompts = 0;
    for (size_t at = 0; (at = run.sErr.find(": \n", at)) != std::string::npos; at++) nPrompts++;
    EXPECT_EQ(4u, nPrompts) << run.sErr;
}

TEST(FreshHome, SavedDeviceIsWrittenAndSaysWhere) {
    TempDir dir;
    const std::string home = dir.mkdir("home");
    corv_test::RunResult run =
        RunOnFreshHome(home, {"-s", "-n", "demo", "-d", "dev-9", "-w", "ws://127.0.0.1:1/websock"}, "");
    const std::string list = home + "/.config/corvalinth/devices";
    EXPECT_EQ(0, run.nExit) << run.sOut << run.sErr;
    EXPECT_EQ("Device demo (id dev-9) saved in the device list " + list + "\n", run.sErr);
    EXPECT_EQ("demo  dev-9\n", corv_test::ReadFile(list));
    EXPECT_EQ((mode_t)0700, ModeOf(home + "/.config"));
    EXPECT_EQ((mode_t)0700, ModeOf(home + "/.config/corvalinth"));
}
