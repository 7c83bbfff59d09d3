#include "agent_runner.h"
#include "manager_test_support.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <sys/wait.h>
#include <thread>

using namespace corvmgr;
using namespace corv_test;
using nlohmann::json;

// An unset and an empty programData both fall back to /var/lib. "/srv/data" and "/srv/data/" give
// the same path, so a trailing slash must not be doubled.
TEST(AgentRunner, ConfigPathUnderProgramData) {
    struct Row {
        std::optional<std::string> programData;
        const char *expect;
    };
    for (const Row &r :
         {Row{std::nullopt, "/var/lib/corvalinth/agent.json"}, Row{"", "/var/lib/corvalinth/agent.json"},
          Row{"/srv/data", "/srv/data/corvalinth/agent.json"},
          Row{"/srv/data/", "/srv/data/corvalinth/agent.json"}}) {
        SCOPED_TRACE(r.programData.value_or("(unset)"));
        AgentEnvironment env;
        env.sProgramData = r.programData;
        EXPECT_EQ(r.expect, agent_config_path(env));
    }
}

// A PATH entry counts only if it holds a regular, executable file of the agent's name. The entries
// ahead of "a" hold nothing, a file without execute permission and a directory of that name, and
// the search must pass over all three.
TEST(AgentRunner, FindsTheFirstAgentInPathOrder) {
    TempDir dir;
    const std::string first = make_fixture_agent(dir.join("a"), json::object());
    const std::string second = make_fixture_agent(dir.join("b"), json::object());
    write_file(dir.join("plain/corvalinth"), "not executable");
    fs::create_directories(dir.join("folder/corvalinth"));
    AgentEnvironment env;
    // The fallback names a path that does not exist, so a result can only have come from sPath.
    env.sFallbackBinary = dir.join("none");
    env.sPath = dir.join("empty") + ":" + dir.join("plain") + ":" + dir.join("folder") + ":" +
                (dir.join("a")) + ":" + dir.join("b");
    EXPECT_EQ(first, find_agent_binary(env).value_or(""));
    // The same two agents in the other order: the position in PATH decides, not the directory's
    // name.
    env.sPath = dir.join("b") + ":" + dir.join("a");
    EXPECT_EQ(second, find_agent_binary(env).value_or(""));
}

TEST(AgentRunner, NeverSearchesTheWorkingDirectory) {
    TempDir dir;
    make_fixture_agent(dir.join("rel"), json::object());
    // The path by which the current directory would reach the fixture agent. A search that
    // resolved relative entries would therefore find a real agent here and fail the test.
    const std::string relative = fs::relative(fs::path(dir.join("rel")), fs::current_path()).string();
    ASSERT_FALSE(relative.empty());
    // An absolute path would be a legitimate entry and would make the checks below meaningless.
    ASSERT_NE('/', relative[0]);
    AgentEnvironment env;
    env.sFallbackBinary = dir.join("none");
    // By shell convention an empty PATH entry means the current directory. "::" + relative + ":"
    // holds three empty entries besides the relative one, and ":.:" names the directory outright;
    // none of them may be searched.
    for (const std::string &path :
         {relative, std::string("::") + relative + ":", std::string(""), std::string(":.:")}) {
        SCOPED_TRACE(path);
        env.sPath = path;
        EXPECT_FALSE(find_agent_binary(env));
    }
}

TEST(AgentRunner, FallsBackToTheFixedLocation) {
    TempDir dir;
    const std::string fallback = make_fixture_agent(dir.join("opt"), json::object());
    AgentEnvironment env;
    env.sFallbackBinary = fallback;
    env.sPath = dir.join("nothing-here");
    EXPECT_EQ(fallback, find_agent_binary(env).value_or(""));
    // An unset PATH is treated like one without a match: the search goes on to the fallback
    // instead of giving up.
    env.sPath.reset();
    EXPECT_EQ(fallback, find_agent_binary(env).value_or(""));
    // The fallback must exist too; its path is not handed back unchecked.
    env.sFallbackBinary = dir.join("opt/missing");
    EXPECT_FALSE(find_agent_binary(env));
}

// Cleaning drops terminal escape sequences and carriage returns, then trims blanks at both ends,
// Unicode ones such as U+3000 and U+00A0 included.
TEST(AgentRunner, CleanOutput) {
    struct Row {
        const char *in;
        const char *out;
    };
    // A sequence cut off before its final letter swallows the rest, so "cut ESC[12;" leaves "cut "
    // and the trim makes it "cut". An ESC not followed by "[" loses just the ESC itself: "ESC Xy"
    // keeps "Xy", and a second ESC right after it still starts its own sequence.
    for (const Row &r : {
             Row{"plain", "plain"},
             Row{"\x1b[31mred\x1b[0m text\r\nnext\r\n", "red text\nnext"},
             Row{"a\x1b[1;32;40mb", "ab"},
             Row{"cut \x1b[12;", "cut"},
             Row{"x\x1b", "x"},
             Row{"\x1b"
                 "Xy",
                 "Xy"},
             Row{"a\x1b\rb", "ab"},
             Row{"a\x1b\x1b[2Jb", "ab"},
             Row{"tab\tkept\n", "tab\tkept"},
             Row{"  \t\n\xE3\x80\x80 both ends \xC2\xA0\n", "both ends"},
             Row{"\x1b[\xC3\xA9m", ""},
             Row{"", ""},
         }) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(r.out, clean_agent_output(r.in));
    }
}

TEST(AgentRunner, MaskSecret) {
    struct Row {
        const char *text, *secret, *out;
    };
    // Matches are replaced from left to right without overlap: in "aaa" the secret "aa" takes the
    // first two letters and leaves "***a". An empty secret matches nothing, otherwise it would
    // match at every position.
    for (const Row &r :
         {Row{"pw is pw", "pw", "*** is ***"}, Row{"pwpw", "pw", "******"}, Row{"aaa", "aa", "***a"},
          Row{"nothing", "", "nothing"}, Row{"", "pw", ""}, Row{"p w", "pw", "p w"}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.out, mask_secret(r.text, r.secret));
    }
}

// Gives each test its own directory, with the agent under bin and its record beside it.
class AgentRun : public ::testing::Test {
protected:
    TempDir dir;
    std::string record() const { return dir.join("record.json"); }
    // The mode is taken by value, so adding the record path does not change the caller's object.
    std::string agent(json mode) {
        mode["record"] = record();
        return make_fixture_agent(dir.join("bin"), mode);
    }
    json recorded() const { return json::parse(ReadFile(record())); }
};

TEST_F(AgentRun, PassesArgvAndThePasswordTwiceOnStdin) {
    const std::string path = agent(json::object());
    EXPECT_FALSE(
        run_agent_with_config(path, "/cfg/agent.json", {"-sed", "dev 1", "-t", "tok"}, "pw", "Pairing"));
    const json r = recorded();
    // argv[0] is the program's own path, and "-c" with the config path comes before the caller's
    // arguments. "dev 1" arrives as one element, which shows that no shell splits the command
    // line.
    EXPECT_EQ((json{path, "-c", "/cfg/agent.json", "-sed", "dev 1", "-t", "tok"}), r["argv"]);
    EXPECT_EQ("pw\npw\n", r["stdin"]);
}

/* An agent that never ends (it holds its pipes open, waiting for a file nobody makes) is killed at
 * the limit, reaped, and the run says which operation did not finish. */
TEST_F(AgentRun, HungAgentIsKilledAtTheLimit) {
    const std::string path = agent(json{{"awaitFile", dir.join("never")}});
    struct Row {
        const char *label;
        const char *expect;
    };
    // The timeout text puts the label in lower case after "The", unlike the "Pairing failed"
    // texts, and gives the 2000 ms limit in seconds.
    for (const Row &r : {Row{"Pairing", "The pairing did not finish within 2 seconds."},
                         Row{"Password change", "The password change did not finish within 2 seconds."}}) {
        SCOPED_TRACE(r.label);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.expect,
                  run_agent_with_config(path, "/c", {}, "pw", r.label, std::chrono::milliseconds(2000))
                      .value_or("(success)"));
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the run lasted until the limit instead of failing at the
        // start; the upper one leaves room for a loaded machine.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::seconds(15));
        EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)); /* nothing left to reap */
        EXPECT_EQ(ECHILD, errno);
    }
}

TEST_F(AgentRun, ConfigPathComesFromProgramData) {
    const std::string path = agent(json::object());
    EXPECT_FALSE(run_agent(path, {"-s"}, " p w ", "Password change"));
    const json r = recorded();
    // run_agent takes no config path, so it must pass the one agent_config_path() gives for the
    // process's own environment.
    EXPECT_EQ((json{path, "-c", agent_config_path(), "-s"}), r["argv"]);
    EXPECT_EQ(" p w \n p w \n", r["stdin"]);
}

// The exit status alone decides: text on either stream, even one that begins with "error:", does
// not turn exit 0 into a failure.
TEST_F(AgentRun, ExitZeroWithNoiseIsSuccess) {
    const std::string path = agent({{"stdout", "warning: something"}, {"stderr", "error: ignored"}});
    EXPECT_FALSE(run_agent_with_config(path, "/c", {"-s"}, "pw", "Password change"));
}

TEST_F(AgentRun, FailureShowsCleanedMaskedOutput) {
    struct Row {
        const char *name;
        std::string secret, out, err;
        int exit;
        std::string expect;
    };
    // The error text is stdout followed directly by stderr, masked, cleaned and trimmed. Masking
    // has to see the raw output: cleaning "value a\rb end" first would leave "ab", which no longer
    // matches the password "a\rb", and trimming first would cut the blank off "pw ". If nothing is
    // left after cleaning, the exit status is shown instead.
    for (const Row &r : {
             Row{"colour and CRLF", "hunter2", "\x1b[31mError:\x1b[0m bad password hunter2\r\n",
                 "\x1b[1mhint\x1b[0m\r\n", 2, "Pairing failed: Error: bad password ***\nhint"},
             Row{"stdout then stderr, nothing between", "pw", "out", "err", 1, "Pairing failed: outerr"},
             Row{"printed twice in a row", "pw", "pwpw", "", 1, "Pairing failed: ******"},
             Row{"blanks around the password", " pw ", "error:", " pw ", 1, "Pairing failed: error:***"},
             Row{"password with CR", "a\rb", "value a\rb end", "", 1, "Pairing failed: value *** end"},
             Row{"password with ESC", "x\x1b[0my", "see x\x1b[0my", "", 1, "Pairing failed: see ***"},
             Row{"password at the very end", "pw ", "ends with pw ", "", 1, "Pairing failed: ends with ***"},
             Row{"only blanks", "pw", "  \r\n\t", " ", 3, "Pairing failed (exit 3)."},
             Row{"no output", "pw", "", "", 255, "Pairing failed (exit 255)."},
         }) {
        SCOPED_TRACE(r.name);
        TempDir d;
        const std::string path =
            make_fixture_agent(d.join("bin"), {{"stdout", r.out}, {"stderr", r.err}, {"exit", r.exit}});
        EXPECT_EQ(r.expect, run_agent_with_config(path, "/c", {}, r.secret, "Pairing").value_or("(success)"));
    }
}

TEST_F(AgentRun, InvalidUtf8BecomesReplacementCharacters) {
    // The lone \xff and the cut-off sequence \xE2\x82 must each become one U+FFFD, so two stray
    // bytes of one character do not give two marks. The bytes travel through a file because JSON
    // text has to be valid UTF-8.
    write_file(dir.join("out.bin"), "bad \xff byte \xE2\x82 pw");
    const std::string path = agent({{"stdoutFile", dir.join("out.bin")}, {"exit", 1}});
    EXPECT_EQ("Pairing failed: bad \xEF\xBF\xBD byte \xEF\xBF\xBD ***",
              run_agent_with_config(path, "/c", {}, "pw", "Pairing").value_or(""));
}

TEST_F(AgentRun, OneMebibyteOnBothStreamsDoesNotDeadlock) {
    const size_t mib = 1 << 20;
    // With full pipes in both directions, a runner that wrote the whole password before reading,
    // or read one stream to its end before the other, would wait on the agent while the agent
    // waits on it. Both values of outputFirst must come through.
    for (bool outputFirst : {true, false}) {
        SCOPED_TRACE(outputFirst);
        TempDir d;
        const std::string path = make_fixture_agent(d.join("bin"), {{"stdoutBytes", mib},
                                                                    {"stderrBytes", mib},
                                                                    {"outputFirst", outputFirst},
                                                                    {"exit", 1},
                                                                    {"record", d.join("record.json")}});
        /* A password larger than a pipe buffer, written while the agent is still writing. */
        const std::string secret(256 * 1024, 's');
        const auto error = run_agent_with_config(path, "/c", {}, secret, "Pairing");
        ASSERT_TRUE(error);
        // The output is not shortened: the message holds both streams in full, 2 MiB after the
        // prefix. The password of "s" letters occurs in neither, so nothing is masked.
        EXPECT_EQ(std::string("Pairing failed: ") + std::string(mib, 'o') + std::string(mib, 'e'), *error);
        EXPECT_EQ(secret + "\n" + secret + "\n", json::parse(ReadFile(d.join("record.json")))["stdin"]);
    }
}

// A program that cannot be started gives the system's reason, not an exit status.
TEST_F(AgentRun, MissingProgram) {
    EXPECT_EQ("Failed to run the Corvalinth agent: No such file or directory (os error 2)",
              run_agent_with_config(dir.join("missing"), "/c", {}, "pw", "Pairing").value_or(""));
}

TEST_F(AgentRun, ProgramKilledBySignal) {
    const std::string path = agent({{"signal", 9}});
    // Death by a signal is shown as the negative signal number, which cannot be mistaken for an
    // exit status of 0 to 255.
    EXPECT_EQ("Password change failed (exit -9).",
              run_agent_with_config(path, "/c", {"-s"}, "pw", "Password change").value_or(""));
}

TEST_F(AgentRun, FailedPasswordWriteStillReapsTheAgent) {
    /* The agent never reads stdin and exits: the password (larger than a pipe buffer) meets EPIPE. */
    const std::string path = agent({{"readStdin", false}, {"stdout", "bye"}, {"exit", 4}});
    const std::string secret(512 * 1024, 'x');
    // The write error wins over the agent's own result: neither "bye" nor exit 4 appears. EPIPE is
    // returned only where SIGPIPE does not end the process, so this test also depends on that
    // signal being kept from killing the caller.
    EXPECT_EQ("Failed to send the auth password: Broken pipe (os error 32)",
              run_agent_with_config(path, "/c", {}, secret, "Pairing").value_or(""));
    int status;
    // waitpid would return 0 for a child still running and its pid for one not yet reaped; ECHILD
    // means that no child is left at all.
    EXPECT_EQ(-1, ::waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(AgentRun, TwoRunsAtOnce) {
    // Each agent waits for the other's record before it exits, so one run held up behind the
    // other would take the full 20 s wait; no wall-clock margin depends on the machine's load.
    TempDir a, b;
    const std::string pathA =
        make_fixture_agent(a.join("bin"), {{"record", a.join("r.json")}, {"awaitFile", b.join("r.json")}});
    const std::string pathB = make_fixture_agent(
        b.join("bin"), {{"record", b.join("r.json")}, {"awaitFile", a.join("r.json")}, {"exit", 6}});
    const auto start = std::chrono::steady_clock::now();
    // launch::async forces a thread for each run. A deferred call would start only at get(), and
    // the first agent would wait for a record that the second had not yet been started to write.
    auto runA = std::async(std::launch::async, [&] {
        return run_agent_with_config(pathA, "/a", {"-s"}, "pwA", "Password change");
    });
    auto runB = std::async(std::launch::async, [&] {
        return run_agent_with_config(pathB, "/b", {"-s"}, "pwB", "Password change");
    });
    EXPECT_FALSE(runA.get());
    // Exit 6 tells this run's result from the other's, so swapped results would show.
    EXPECT_EQ("Password change failed (exit 6).", runB.get().value_or(""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ("pwA\npwA\n", json::parse(ReadFile(a.join("r.json")))["stdin"]);
    EXPECT_EQ("pwB\npwB\n", json::parse(ReadFile(b.join("r.json")))["stdin"]);
    // argv is program, "-c", config path, so index 2 shows that each run kept its own config.
    EXPECT_EQ("/b", json::parse(ReadFile(b.join("r.json")))["argv"][2]);
}
