/*
 * The agent's two set-up command lines, run as the manager runs them: through the manager's own
 * dispatcher and agent runner with the real program found on PATH, and directly for the failures
 * the manager's checks never let through.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "commands.h"
#include "process.h"
#include "srp.h"
#include "tempdir.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using corv_test::ReadFile;
using corv_test::RunResult;
using corv_test::RunToEnd;
using corv_test::TempDir;
using nlohmann::json;

namespace {

// Keeps only the permission bits, with set-user-ID, set-group-ID and sticky included, so the
// result compares directly with an octal mode such as 0600. The -1 for a failed stat equals no
// mode, so a missing file fails the comparison.
int Mode(const std::string &sPath) {
    struct stat st;
    return ::stat(sPath.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

/* The stored record verifies the password: v = g^x for the stored salt. */
bool RecordMatches(const json &srp, const std::string &sPassword) {
    uint8_t salt[32];
    char sVerifier[1024];
    // An absent key yields the default instead of throwing, so an incomplete record simply fails
    // to match.
    const std::string sSalt = srp.value("salt", ""), sStored = srp.value("verifier", "");
    // The order matters: each buffer is uninitialised until the call that fills it succeeds, and
    // the short circuit stops later terms from reading it. An absent suite counts as 0 and fails.
    return Corvalinth_AuthSaltHexToBytes(sSalt.c_str(), salt, sizeof(salt)) &&
           Corvalinth_SRP_CreateVerifier(sPassword.c_str(), salt, sizeof(salt), sVerifier,
                                         sizeof(sVerifier)) &&
           sStored == sVerifier && srp.value("suite", 0) == 1;
}

// Gives each test its own tree: bin holds the program, and data takes the place of the program
// data directory, so the configuration ends up at data/corvalinth/agent.json.
class ManagerRunsAgent : public ::testing::Test {
protected:
    // Declared before the dispatcher so that it is destroyed after it: members go in reverse
    // order, and the dispatcher still has its directory while it shuts down.
    TempDir dir;
    std::unique_ptr<corvmgr::CommandDispatcher> dispatcher;

    void SetUp() override {
        const std::string sBin = dir.mkdir("bin");
        // The link gives the built agent the name looked up on PATH, whatever the executable
        // itself is called.
        ASSERT_EQ(0, ::symlink(CORV_AGENT_EXE, (sBin + "/corvalinth").c_str()));
        corvmgr::AgentEnvironment env;
        env.sPath = sBin;
        env.sProgramData = dir.join("data");
        // Nothing is created under this name, so a run cannot succeed through the fallback and
        // hide a failed PATH lookup.
        env.sFallbackBinary = dir.join("none");
        corvmgr::ManagerServices s;
        // Captures env by value because the function outlives this local variable.
        s.fnAgentEnvironment = [env] { return env; };
        dispatcher = std::make_unique<corvmgr::CommandDispatcher>(s);
    }
    void TearDown() override { dispatcher->wait_idle(); }

    std::string ConfigPath() const { return dir.join("data/corvalinth/agent.json"); }

    // Turns the callback interface into a plain call. The callback writes to a local by reference,
    // so wait_idle must come before the value is read and before the function returns.
    corvmgr::CommandReply Run(const std::string &sName, const json &args = json::object()) {
        std::optional<corvmgr::CommandReply> reply;
        EXPECT_TRUE(dispatcher->dispatch_command(sName, args, [&](corvmgr::CommandReply r) { reply = r; }));
        dispatcher->wait_idle();
        // A callback that never ran becomes an error reply, so the test fails with a readable
        // message.
        return reply.value_or(corvmgr::CommandReply::error("(no reply)"));
    }
};

TEST_F(ManagerRunsAgent, PairingMakesTheManagerReadPaired) {
    EXPECT_EQ("Unpaired", Run("get_pairing_status").value.value_or(""));
    // The blanks around the device ID must be gone from the stored value, while those around the
    // password are part of it and must survive.
    const corvmgr::CommandReply r =
        Run("pair_device",
            {{"deviceId", "  dev-42 "}, {"pairingToken", "tok-9"}, {"authPassword", " pass word "}});
    // Stops here on failure, since the lines below parse a file that a failed pairing may not have
    // written.
    ASSERT_TRUE(r.bOk) << r.sError;
    EXPECT_EQ("Device paired successfully.", r.value.value_or(""));
    EXPECT_EQ("Paired", Run("get_pairing_status").value.value_or(""));

    EXPECT_EQ(0600, Mode(ConfigPath()));
    const json doc = json::parse(ReadFile(ConfigPath()));
    EXPECT_EQ("dev-42", doc.value("deviceId", ""));
    EXPECT_EQ("tok-9", doc["enrollment"].value("token", ""));
    /* The password reaches the agent untrimmed; only its verifier is stored. */
    EXPECT_TRUE(RecordMatches(doc["srp"], " pass word "));
    // The search leaves out the outer blanks, so it would find a trimmed or an untrimmed copy
    // under any key.
    EXPECT_EQ(std::string::npos, ReadFile(ConfigPath()).find("pass word"));
}

TEST_F(ManagerRunsAgent, PasswordChangeKeepsPairingAndOtherSettings) {
    ASSERT_TRUE(
        Run("pair_device", {{"deviceId", "d1"}, {"pairingToken", "t1"}, {"authPassword", "first"}}).bOk);
    // Adds settings that pairing was never given; they survive only if the password change edits
    // the existing document instead of building a new one.
    json doc = json::parse(ReadFile(ConfigPath()));
    doc["relayUrl"] = "wss://relay.example/websock";
    doc["routingKey"] = "rk-1";
    // The temporary stream is flushed and closed at the end of this statement, so the next command
    // reads complete text. The looser mode set afterwards makes the later 0600 check prove that
    // the password change restricts the file itself.
    std::ofstream(ConfigPath()) << doc.dump();
    ::chmod(ConfigPath().c_str(), 0644);

    const corvmgr::CommandReply r = Run("change_srp_password", {{"authPassword", "second"}});
    ASSERT_TRUE(r.bOk) << r.sError;
    EXPECT_EQ("Auth password changed.", r.value.value_or(""));
    EXPECT_EQ("Paired", Run("get_pairing_status").value.value_or(""));
    EXPECT_EQ(0600, Mode(ConfigPath()));
    const json after = json::parse(ReadFile(ConfigPath()));
    EXPECT_EQ("wss://relay.example/websock", after.value("relayUrl", ""));
    EXPECT_EQ("rk-1", after.value("routingKey", ""));
    EXPECT_EQ("d1", after.value("deviceId", ""));
    EXPECT_TRUE(RecordMatches(after["srp"], "second"));
    // Shows that the old record was replaced, and that RecordMatches can tell passwords apart.
    EXPECT_FALSE(RecordMatches(after["srp"], "first"));
}

TEST_F(ManagerRunsAgent, BrokenFileIsReportedAndLeftAlone) {
    // The object is cut off after its first key, so parsing must fail.
    dir.write("data/corvalinth/agent.json", "{\"enrollment\": ");
    const corvmgr::CommandReply r = Run("change_srp_password", {{"authPassword", "pw"}});
    EXPECT_FALSE(r.bOk);
    EXPECT_NE(std::string::npos, r.sError.find("Password change failed: corvalinth:")) << r.sError;
    EXPECT_NE(std::string::npos, r.sError.find("does not hold a JSON object")) << r.sError;
    EXPECT_EQ("{\"enrollment\": ", ReadFile(ConfigPath()));
    // A file that cannot be parsed reads differently from an absent one, which gives "Unpaired"
    // before the first pairing.
    EXPECT_EQ("Unknown", Run("get_pairing_status").value.value_or(""));
}

// One refused command line: sInput is the whole of standard input, and pError is a fragment looked
// for in standard error. In the table, exit code 2 goes with wrong options and 1 with a refused
// password or device ID.
struct FailCase {
    const char *pName;
    std::vector<std::string> args; /* after the program and "-c" path */
    std::string sInput;
    int nExit;
    const char *pError;
};

TEST(AgentSetup, RefusesBadInputAndWritesNothing) {
    // One character over the limit of 63 named in the expected message.
    const std::string sLong(64, 'd');
    std::vector<std::string> nineIce;
    // Builds nine option pairs, 18 arguments in all, one pair more than the 8 allowed.
    for (int i = 0; i < 9; i++) nineIce.insert(nineIce.end(), {"-I", "stun:127.0.0.1:3478"});
    // The "prefix" row catches a comparison that stops at the length of the first password. "none"
    // sends no bytes at all, whereas "empty" sends two blank lines that agree with each other.
    const FailCase cases[] = {
        {"mismatch", {"-s"}, "one\ntwo\n", 1, "the passwords do not match"},
        {"prefix", {"-s"}, "one\none more\n", 1, "the passwords do not match"},
        {"once", {"-s"}, "one\n", 1, "the password must be given twice"},
        {"none", {"-s"}, "", 1, "no password on standard input"},
        {"empty", {"-sed", "d", "-t", "t"}, "\n\n", 1, "the password is empty"},
        {"long id", {"-sed", sLong, "-t", "t"}, "pw\npw\n", 1, "longer than 63 characters"},
        {"empty token", {"-sed", "d", "-t", ""}, "pw\npw\n", 2, "-sed needs -t TOKEN"},
        {"no token", {"-sed", "d"}, "pw\npw\n", 2, "-sed needs -t TOKEN"},
        {"both", {"-s", "-sed", "d", "-t", "t"}, "pw\npw\n", 2, "exclude each other"},
        {"unknown", {"-x"}, "", 2, "unknown option -x"},
        {"ice server", {"-s", "-I", "stun:127.0.0.1:3478"}, "pw\npw\n", 2, "-I belong to run mode"},
        {"nine ice servers", nineIce, "", 2, "-I takes a URL shorter than 256 characters, at most 8 times"},
    };
    // A new directory for each case keeps a file left by one row from failing the next; the trace
    // names the row in any failure.
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.pName);
        TempDir dir;
        std::vector<std::string> argv = {CORV_AGENT_EXE, "-c", dir.join("agent.json")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunToEnd(argv, c.sInput);
        EXPECT_EQ(c.nExit, r.nExit);
        EXPECT_NE(std::string::npos, r.sErr.find(c.pError)) << r.sErr;
        EXPECT_FALSE(corv_test::PathExists(dir.join("agent.json")));
    }
}

TEST(AgentSetup, WindowsLineEndsAndMissingLastLineFeedAreAccepted) {
    TempDir dir;
    const std::string sPath = dir.join("agent.json");
    // The first line ends in CR LF and the second in nothing. Both must reduce to "secret", or the
    // two entries would not match.
    const RunResult r = RunToEnd({CORV_AGENT_EXE, "-c", sPath, "-s"}, "secret\r\nsecret");
    ASSERT_EQ(0, r.nExit) << r.sErr;
    EXPECT_TRUE(RecordMatches(json::parse(ReadFile(sPath))["srp"], "secret"));
    // A file that holds only a password record does not count as paired.
    EXPECT_EQ("Unpaired", corvmgr::pairing_status_from_file(sPath));
}

} // namespace
