/*
 * corvcli end to end: the program in a real terminal against the stand-in relay and agent, each a
 * process of its own, over ws and over wss with a certificate made for the test.
 */
#include <gtest/gtest.h>

#include "local_peers.h"
#include "netutil.h"
#include "process.h"
#include "ptychild.h"
#include "tempdir.h"
#include "testca.h"
#include "tlsserver.h"
#include "webrtc/webrtc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

using corv_test::PeakRssKiB;
using corv_test::Process;
using corv_test::PtyChild;
using corv_test::TempDir;
using corv_test::TestCA;

namespace {

const char *kPassword = "correct horse 7";
/* Nothing leaves the machine: both ends get an ICE server on the loopback that need not answer
 * (the host candidates on the loopback connect anyway) instead of the built-in public ones. */
const std::string kLoopbackIce = "stun:127.0.0.1:3478";
const std::string kIceMember = R"("iceServers": [")" + kLoopbackIce + R"("], )";

std::string Bin(const std::string &rel) {
    return std::string(CORV_BINARY_DIR) + "/" + rel;
}

/* The sanitizers slow every hop several times over: their runs carry less and wait longer. */
bool Sanitized() {
    return getenv("CORV_SANITIZED") != nullptr;
}

/* The terminal is as a fresh one is: line editing, echo, signals, CR to NL, output processing. */
void ExpectCookedTerminal(const PtyChild &pty) {
    struct termios attrs;
    ASSERT_TRUE(pty.Attrs(&attrs));
    EXPECT_TRUE(attrs.c_lflag & ICANON);
    EXPECT_TRUE(attrs.c_lflag & ECHO);
    EXPECT_TRUE(attrs.c_lflag & ISIG);
    EXPECT_TRUE(attrs.c_iflag & ICRNL);
    EXPECT_TRUE(attrs.c_oflag & OPOST);
}

const char *kEchoLoop = "echo READY; while IFS= read -r l; do echo \"got:$l\"; done";

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        caDir = new TempDir();
        ca = new TestCA(caDir->path());
    }
    static void TearDownTestSuite() {
        delete ca;
        delete caDir;
    }

    void SetUp() override {
        if (access(Bin("tools/relay/corvrelay").c_str(), X_OK) != 0) GTEST_SKIP() << "corvrelay is not built";
    }

    /* Starts the relay (TLS with the given leaf) and pairs the agent; the agent runs per test.
     * pingSec 0: the relay sends no pings, so a stopped side is not dropped; -1: every second, or
     * every three under the sanitizers, whose slowdown can stall an agent's loop for over a second
     * while it makes its peer connection. */
    void StartRelay(const corv_test::CertFiles *pLeaf = nullptr, int pingSec = -1) {
        if (pingSec < 0) pingSec = Sanitized() ? 3 : 1;
        std::vector<std::string> args = {"-i", std::to_string(pingSec)};
        if (pLeaf != nullptr) args.insert(args.end(), {"-C", pLeaf->cert, "-K", pLeaf->key});
        wsPort = corv_test::StartLocalRelay(dir, relay, args);
        ASSERT_GT(wsPort, 0) << relay->Err();
        scheme = pLeaf != nullptr ? "wss" : "ws";

        agentCfg = dir.join("agent.json");
        ASSERT_TRUE(corv_test::PairLocalAgent(agentCfg, kPassword));
    }

    /* The agent's keep-alive interval, in the agent.json the pairing wrote (which a later pairing
     * keeps, so it is set once). */
    void SetAgentKeepalive(unsigned nSec) {
        std::string text = corv_test::ReadFile(agentCfg);
        ASSERT_EQ('{', text.empty() ? 0 : text[0]) << text;
        if (text.find("\"keepaliveSec\"") != std::string::npos) return;
        std::ofstream(agentCfg) << "{\"keepaliveSec\": " << nSec << "," << text.substr(1);
    }

    std::string RelayUrl() const { return scheme + "://127.0.0.1:" + std::to_string(wsPort) + "/websock"; }

    /* relayOnly: the agent leaves the data channel offer unanswered, so all traffic takes the relay.
     * fileOnChannel: the file waits for the data channel to open. */
    void StartAgent(const std::string &command, const std::string &file = "", bool relayOnly = false,
                    bool fileOnChannel = false, bool verbose = false) {
        std::vector<std::string> args = {
            Bin("tools/agent/corvalinth"), "-c", agentCfg, "-r", RelayUrl(), "-k", "rk1", "-e", command};
        args.insert(args.end(), {"-I", kLoopbackIce});
        if (!file.empty()) args.insert(args.end(), {"-F", file});
        if (fileOnChannel) args.push_back("-D");
        if (relayOnly) args.push_back("-n");
        if (verbose) args.push_back("-v");
        agent = std::make_unique<Process>(args);
        ASSERT_TRUE(agent->WaitLine("corvalinth connected", nullptr)) << agent->Err();
    }

    /* corvcli in a terminal of its own, in the directory recv/ (where incoming files land). */
    std::unique_ptr<PtyChild> StartClient(const std::string &url, const std::string &stdinPath = "",
                                          const std::string &relayPingSec = "") {
        /* The log file goes on after the first output mutes the screen log. */
        std::string cfg =
            dir.write("client.json", R"({"routingKey": "rk1", )" + kIceMember + R"("log": {"path": ")" +
                                         dir.join("logs") + R"(", "levels": ["note", "warn", "error"]}})");
        std::string recv = dir.mkdir("recv");
        std::string home = dir.mkdir("home");
        std::string caCert = ca->caCert();
        const auto env = clientEnv;
        return std::make_unique<PtyChild>([=]() {
            if (chdir(recv.c_str()) != 0) return 126;
            setenv("XDG_CONFIG_HOME", home.c_str(), 1);
            setenv("SSL_CERT_FILE", caCert.c_str(), 1);
            unsetenv("APPDATA");
            if (!relayPingSec.empty()) setenv("CORVCLI_RELAY_PING_SEC", relayPingSec.c_str(), 1);
            for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
            if (!stdinPath.empty()) {
                int fd = open(stdinPath.c_str(), O_RDONLY);
                dup2(fd, 0);
            }
            std::string bin = Bin("src/client/corvcli");
            execl(bin.c_str(), bin.c_str(), "-c", cfg.c_str(), "-w", url.c_str(), "-d", "dev1",
                  (char *)nullptr);
            return 127;
        });
    }

    /* Relay, agent serving kEchoLoop, and a logged-in client whose data channel is open: a line
     * typed has come back. The agent logs everything when verbose is set, and pings every
     * keepaliveSec seconds when that is given. */
    void OpenDirectSession(std::unique_ptr<PtyChild> &pty, bool verbose = false, unsigned keepaliveSec = 0) {
        StartRelay();
        if (keepaliveSec > 0) SetAgentKeepalive(keepaliveSec);
        StartAgent(kEchoLoop, "", false, false, verbose);
        pty = StartClient(RelayUrl());
        Login(*pty, "READY");
        pty->Type("before\r");
        ASSERT_TRUE(WaitLog("WebRTC P2P data channel is active"))
            << corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
        ASSERT_TRUE(pty->WaitFor("got:before\r")) << pty->Screen();
    }

    /* Types the password and waits for the agent's command to say it is ready. */
    void Login(PtyChild &pty, const std::string &ready) {
        ASSERT_TRUE(pty.WaitFor("Auth password: ")) << pty.Screen();
        pty.Type(std::string(kPassword) + "\n");
        ASSERT_TRUE(pty.WaitFor(ready, 15000)) << pty.Screen() << "\n--- agent:\n"
                                               << agent->Err() << "\n--- relay:\n"
                                               << relay->Err();
    }

    /* corvcli under a watcher in its own terminal. The watcher keeps `stty -g` from before and after
     * the run, the client's pid and how it ended ("exit N" or "signal N") in files of dir; the
     * client's standard error goes to a file of its own. The watcher ignores the terminal's
     * interrupt and quit keys, as a shell waiting for its foreground job does. */
    std::unique_ptr<PtyChild> StartWatched(const std::vector<std::string> &args,
                                           const std::string &cfgText = "", unsigned short nColumns = 80,
                                           unsigned short nRows = 24) {
        const std::string plain =
            R"({"routingKey": "rk1", )" + kIceMember + R"("log": {"path": ")" + dir.join("logs") + R"("}})";
        std::string cfg = dir.write("client.json", cfgText.empty() ? plain : cfgText);
        std::string recv = dir.mkdir("recv");
        std::string home = dir.mkdir("home");
        std::string caCert = ca->caCert();
        std::string base = dir.path();
        const rlim_t limit = clientFileLimit;
        const bool bErrOnTerminal = watchedErrOnTerminal;
        std::vector<std::string> all = {Bin("src/client/corvcli"), "-c", cfg};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<PtyChild>(
            [=]() {
                signal(SIGINT, SIG_IGN);
                signal(SIGQUIT, SIG_IGN);
                if (chdir(recv.c_str()) != 0) return 126;
                setenv("XDG_CONFIG_HOME", home.c_str(), 1);
                setenv("XDG_STATE_HOME", home.c_str(), 1);
                setenv("SSL_CERT_FILE", caCert.c_str(), 1);
                unsetenv("APPDATA");
                if (system(("stty -g > " + base + "/stty.before").c_str()) != 0) return 125;
                pid_t pid = fork();
                if (pid == 0) {
                    signal(SIGINT, SIG_DFL);
                    signal(SIGQUIT, SIG_DFL);
                    if (limit > 0) {
                        /* A write past the limit then fails (EFBIG) instead of ending the program. */
                        struct rlimit rl = {limit, limit};
                        signal(SIGXFSZ, SIG_IGN);
                        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(124);
                    }
                    if (!bErrOnTerminal) {
                        int fd = open((base + "/client.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        dup2(fd, 2);
                        close(fd);
                    }
                    std::vector<char *> argv;
                    for (const std::string &a : all) argv.push_back(const_cast<char *>(a.c_str()));
                    argv.push_back(nullptr);
                    execv(argv[0], argv.data());
                    _exit(127);
                }
                std::ofstream(base + "/client.pid.tmp") << pid << "\n";
                rename((base + "/client.pid.tmp").c_str(), (base + "/client.pid").c_str());
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
                std::ofstream(base + "/client.end")
                    << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status)));
                return system(("stty -g > " + base + "/stty.after").c_str()) == 0 ? 0 : 125;
            },
            nColumns, nRows);
    }

    /* The watched client's process id, once the watcher wrote it. */
    pid_t WatchedPid() {
        for (int waited = 0; waited < 10000; waited += 10) {
            std::string text = corv_test::ReadFile(dir.join("client.pid"));
            if (!text.empty()) return (pid_t)atoi(text.c_str());
            usleep(10 * 1000);
        }
        return -1;
    }

    /* Waits for the watcher and checks what every way out must give: the terminal as it was. */
    std::string WatchedEnd(PtyChild &pty) {
        EXPECT_EQ(0, pty.Wait(20000)) << pty.Screen();
        std::string before = corv_test::ReadFile(dir.join("stty.before"));
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(before, corv_test::ReadFile(dir.join("stty.after")));
        return corv_test::ReadFile(dir.join("client.end"));
    }

    /* Waits until the client's log file holds the text. */
    bool WaitLog(const std::string &text, int timeoutMs = 15000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (corv_test::ReadFile(dir.join("logs/corvalinth-client.log")).find(text) != std::string::npos)
                return true;
            usleep(20 * 1000);
        }
        return false;
    }

    static TempDir *caDir;
    static TestCA *ca;
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> clientEnv; /* set for StartClient's corvcli */
    /* Above 0: the largest file StartWatched's corvcli may write, as a disk that is full beyond it. */
    rlim_t clientFileLimit = 0;
    /* StartWatched's corvcli keeps the terminal as its standard error (its screen log lines). */
    bool watchedErrOnTerminal = false;
    std::unique_ptr<Process> relay, agent;
    std::string agentCfg, scheme;
    int wsPort = 0;
};

TempDir *EndToEnd::caDir = nullptr;
TestCA *EndToEnd::ca = nullptr;

/* What the dynamic loader recorded opening (LD_DEBUG=files), from the files it wrote in dir. */
std::string LoadedObjects(const std::string &dir) {
    std::string all;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return all;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "ld.", 3) == 0) all += corv_test::ReadFile(dir + "/" + e->d_name);
    closedir(d);
    return all;
}

} // namespace

TEST_F(EndToEnd, TypedBytesAndOutputRoundTripThenStatusClosedEndsTheClient) {
    StartRelay();
    StartAgent(std::string("trap 'echo GOT-INTR' INT; ") + kEchoLoop + "; echo BYE");
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");

    pty->Type("hello world\r");
    EXPECT_TRUE(pty->WaitFor("got:hello world")) << pty->Screen();
    /* Ctrl+C travels as the byte 0x03 and interrupts the remote command, not the client; then
     * Ctrl+D ends the remote read and with it the command. */
    pty->Type("abc\x03");
    EXPECT_TRUE(pty->WaitFor("GOT-INTR")) << pty->Screen();
    pty->Type("\x04");
    EXPECT_TRUE(pty->WaitFor("BYE")) << pty->Screen();

    EXPECT_EQ(0, pty->Wait());
    ExpectCookedTerminal(*pty);
}

TEST_F(EndToEnd, ResizeReachesTheAgentsTerminal) {
    StartRelay();
    StartAgent("trap 'stty size' WINCH; echo READY; while :; do sleep 0.05; done");
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");

    ASSERT_TRUE(pty->Resize(132, 50));
    EXPECT_TRUE(pty->WaitFor("50 132")) << pty->Screen();
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
    ExpectCookedTerminal(*pty);
}

namespace {

struct FileCase {
    const char *name;
    size_t size;
    bool onChannel; /* sent once the data channel is open, so its 64 KiB chunks cross it whole */
};

class FileEndToEnd : public EndToEnd, public ::testing::WithParamInterface<FileCase> {};

INSTANTIATE_TEST_SUITE_P(Paths, FileEndToEnd,
                         ::testing::Values(FileCase{"RelayFromTheLoginOn", 300 * 1024 + 17, false},
                                           FileCase{"DataChannelFiveMebibytes", 5 * 1024 * 1024, true}),
                         [](const ::testing::TestParamInfo<FileCase> &info) { return info.param.name; });

} // namespace

TEST_P(FileEndToEnd, IncomingFileArrivesByteExact) {
    const FileCase &c = GetParam();
    StartRelay();
    std::string content(c.size, '\0');
    std::mt19937 rng(7);
    for (char &ch : content) ch = (char)(rng() & 0xFF);
    std::string file = dir.write("payload.bin", content);
    StartAgent(kEchoLoop, file, false, c.onChannel);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");

    std::string landed = dir.join("recv/payload.bin");
    for (int i = 0; i < 600 && corv_test::ReadFile(landed).size() < content.size(); i++) usleep(50 * 1000);
    EXPECT_TRUE(pty->WaitFor("Received the file payload.bin (" + std::to_string(c.size) + " bytes)", 10000))
        << pty->Screen();
    /* The end message is handled after the last chunk; give it a moment, then compare. */
    usleep(200 * 1000);
    EXPECT_TRUE(content == corv_test::ReadFile(landed))
        << "the file arrived changed or cut short\n--- client log:\n"
        << corv_test::ReadFile(dir.join("logs/corvalinth-client.log")) << "\n--- agent:\n"
        << agent->Err();
    if (c.onChannel) {
        std::string log = corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
        EXPECT_NE(std::string::npos, log.find("WebRTC P2P data channel is active")) << log;
        EXPECT_EQ(std::string::npos, log.find("WebRTC P2P data channel is inactive")) << log;
    }
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

/* A name in other scripts than Latin crosses both programs' JSON and lands under its own bytes,
 * and the told line shows it as it is. */
TEST_F(EndToEnd, AFileNamedInOtherScriptsArrivesUnderItsOwnName) {
    StartRelay();
    const std::string name = "\xc3\x84nderung-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb-\xe6\x97\xa5\xe6\x9c\xac-"
                             "\xf0\x9f\x98\x80.txt"; /* Änderung-файл-日本-😀.txt */
    const std::string content = "content of a file with a name in four scripts";
    const std::string file = dir.write(name, content);
    StartAgent(kEchoLoop, file, true);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    EXPECT_TRUE(
        pty->WaitFor("Received the file " + name + " (" + std::to_string(content.size()) + " bytes)", 10000))
        << pty->Screen();
    EXPECT_EQ(content, corv_test::ReadFile(dir.join("recv/" + name)));
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

TEST_F(EndToEnd, WrongPasswordEndsTheSessionWithTheTerminalRestored) {
    StartRelay();
    StartAgent(kEchoLoop);
    const std::string trace = dir.mkdir("ld");
    clientEnv = {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", trace + "/ld"}};
    auto pty = StartClient(RelayUrl());
    ASSERT_TRUE(pty->WaitFor("Auth password: "));
    pty->Type("not the password\n");
    EXPECT_TRUE(pty->WaitFor("Authentication failed")) << pty->Screen();
    EXPECT_EQ(3, pty->Wait());
    EXPECT_EQ(std::string::npos, pty->Screen().find("READY"));
    ExpectCookedTerminal(*pty);
    /* No login, no peer connection: nothing of GStreamer was loaded. The sanitizer build links
     * the webrtcbin side into the programs (src/rtc/CMakeLists.txt). */
    if (Sanitized()) return;
    const std::string loaded = LoadedObjects(trace);
    ASSERT_NE(std::string::npos, loaded.find("libc.so")) << "the loader wrote no trace";
    EXPECT_EQ(std::string::npos, loaded.find("libgst"));
    EXPECT_EQ(std::string::npos, loaded.find("libcorvrtc_gst"));
}

namespace {

/* Lines the client writes after the prompt that a raw terminal would show shifted right: a line
 * feed without a carriage return before it. */
std::vector<std::string> StaircasedLines(const std::string &screen) {
    std::vector<std::string> bad;
    size_t from = screen.find("Auth password: ");
    for (size_t at = screen.find('\n', from); from != std::string::npos && at != std::string::npos;
         at = screen.find('\n', at + 1)) {
        if (at == 0 || screen[at - 1] != '\r') {
            size_t start = screen.rfind('\n', at - 1);
            bad.push_back(screen.substr(start == std::string::npos ? 0 : start + 1, at - start));
        }
    }
    return bad;
}

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

} // namespace

/* At the default verbosity a wrong password is said once, in words the user can act on, and no
 * line of the client starts anywhere but at the left edge. */
TEST_F(EndToEnd, AWrongPasswordIsSaidOnceAtTheLeftEdge) {
    StartRelay();
    StartAgent(kEchoLoop);
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"});
    ASSERT_TRUE(pty->WaitFor("Auth password: "));
    pty->Type("not the password\n");
    EXPECT_EQ("exit 3", WatchedEnd(*pty));
    const std::string said = pty->Screen() + corv_test::ReadFile(dir.join("client.err"));
    EXPECT_EQ(1u, Occurrences(said, "Authentication failed")) << said;
    EXPECT_NE(std::string::npos, said.find("Authentication failed: wrong password (invalid proof)")) << said;
    EXPECT_TRUE(StaircasedLines(pty->Screen()).empty()) << pty->Screen();
}

/* At -v 3 the log lines of a session go to the screen while the terminal is raw. */
TEST_F(EndToEnd, LogLinesOfARawTerminalEndWithCarriageReturnAndLineFeed) {
    StartRelay();
    StartAgent(kEchoLoop);
    /* The screen log is standard error: here the terminal itself. */
    watchedErrOnTerminal = true;
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1", "-v", "3"});
    Login(*pty, "READY");
    pty->Type("one\r");
    ASSERT_TRUE(pty->WaitFor("got:one"));
    kill(WatchedPid(), SIGTERM);
    EXPECT_EQ("exit 143", WatchedEnd(*pty));
    EXPECT_NE(std::string::npos, pty->Screen().find("<info>")) << pty->Screen();
    const std::vector<std::string> bad = StaircasedLines(pty->Screen());
    EXPECT_TRUE(bad.empty()) << bad.size() << " lines, the first: " << (bad.empty() ? "" : bad[0]);
}

/* A receiving directory that takes no more than 1 MiB per file, as a full disk refuses the rest:
 * at the default verbosity every run tells the user the file was not saved and why, nothing is
 * left on disk, and the session goes on. The file crosses the relay before any channel could open,
 * so the agent leaves the offer unanswered: starting GStreamer and making its certificate would
 * only hold the agent's loop up for a second or more under the sanitizers, which this is no test of. */
TEST_F(EndToEnd, AFileThatCannotBeSavedIsToldOnEveryRunAndLeavesNothing) {
    StartRelay();
    const std::string file = dir.write("file4m", std::string(4 << 20, 'z'));
    clientFileLimit = 1 << 20;
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        StartAgent("echo READY; read l; echo got:$l", file, true, false, true);
        auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"});
        Login(*pty, "READY");
        const std::string err = dir.join("client.err");
        for (int i = 0; i < 300 && corv_test::ReadFile(err).find("was not saved") == std::string::npos; i++)
            usleep(50 * 1000);
        pty->Type("x\r");
        const bool bAnswered = pty->WaitFor("got:x", 10000);
        EXPECT_EQ("exit 0", WatchedEnd(*pty));
        EXPECT_TRUE(bAnswered) << pty->Screen() << "\n--- standard error:\n"
                               << corv_test::ReadFile(err) << "\n--- agent:\n"
                               << agent->Err();
        const std::string said = pty->Screen() + corv_test::ReadFile(err);
        EXPECT_EQ(1u, Occurrences(said, "The file file4m was not saved: File too large")) << said;
        /* One line for the file: the engine's lines behind it and the rest of its chunks (60 of
         * them) stay in the log file. */
        EXPECT_EQ(1u, Occurrences(said, "file4m")) << said;
        EXPECT_EQ(0u, Occurrences(said, "transfer chunk")) << said;
        const std::string logged = corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
        EXPECT_EQ(run + 1u, Occurrences(logged, "Received transfer chunk while state is not receiving"))
            << logged;
        EXPECT_EQ(run + 1u, Occurrences(logged, "Passed over transfer chunks while state is not receiving"))
            << logged;
        DIR *pDir = opendir(dir.join("recv").c_str());
        ASSERT_NE(nullptr, pDir);
        std::vector<std::string> left;
        for (struct dirent *pEntry = readdir(pDir); pEntry != nullptr; pEntry = readdir(pDir))
            if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
                left.push_back(pEntry->d_name);
        closedir(pDir);
        EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << (left.empty() ? "" : left[0]);
        int nExit = -2;
        EXPECT_TRUE(agent->Wait(20000, &nExit));
        if (HasFailure()) return;
    }
}

namespace {

std::vector<std::string> EntriesOf(const std::string &path) {
    std::vector<std::string> names;
    DIR *pDir = opendir(path.c_str());
    for (struct dirent *pEntry = pDir != nullptr ? readdir(pDir) : nullptr; pEntry != nullptr;
         pEntry = readdir(pDir))
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
            names.push_back(pEntry->d_name);
    if (pDir != nullptr) closedir(pDir);
    return names;
}

} // namespace

/* A file whose name the client will not show or write (a DEL in it) is refused at its start: the
 * user learns a file was not saved, without the name, and the session goes on. */
TEST_F(EndToEnd, AFileWithAnUnusableNameIsToldAsNotSaved) {
    StartRelay();
    const std::string file = dir.write("bad\x7fname.bin", "content");
    StartAgent("echo READY; read l; echo got:$l", file);
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"});
    Login(*pty, "READY");
    const std::string err = dir.join("client.err");
    for (int i = 0; i < 200 && corv_test::ReadFile(err).find("was not saved") == std::string::npos; i++)
        usleep(50 * 1000);
    pty->Type("x\r");
    EXPECT_TRUE(pty->WaitFor("got:x", 10000)) << pty->Screen();
    EXPECT_EQ("exit 0", WatchedEnd(*pty));
    const std::string said = pty->Screen() + corv_test::ReadFile(err);
    EXPECT_EQ(1u,
              Occurrences(said, "A file the agent announced was not saved: its name or size cannot be used"))
        << said;
    EXPECT_EQ(std::string::npos, said.find('\x7f'));
    EXPECT_TRUE(EntriesOf(dir.join("recv")).empty());
}

/* The agent dies while a file is on its way: the user learns it was not saved, and nothing of it
 * stays on disk. */
TEST_F(EndToEnd, AFileCutShortByALostAgentIsToldAsNotSaved) {
    StartRelay();
    /* Large enough that the transfer is still going when the agent dies however busy the machine
     * (64 MiB crossed whole before a loaded machine let the test see it start); sparse, so
     * making it costs nothing. */
    const std::string file = dir.write("big.bin", "");
    ASSERT_EQ(0, truncate(file.c_str(), (off_t)1 << 30));
    StartAgent(kEchoLoop, file, true);
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"});
    Login(*pty, "READY");
    for (int i = 0; i < 400 && EntriesOf(dir.join("recv")).empty(); i++) usleep(10 * 1000);
    ASSERT_FALSE(EntriesOf(dir.join("recv")).empty()) << "the file never started";
    agent->Signal(SIGKILL);
    EXPECT_EQ("exit 2", WatchedEnd(*pty));
    const std::string said = pty->Screen() + corv_test::ReadFile(dir.join("client.err"));
    EXPECT_EQ(
        1u, Occurrences(said, "The file big.bin was not saved: the connection ended before it was complete"))
        << said;
    EXPECT_TRUE(EntriesOf(dir.join("recv")).empty());
}

TEST_F(EndToEnd, RelayCloseEndsTheClient) {
    StartRelay();
    StartAgent(kEchoLoop);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    relay->Signal(SIGKILL);
    EXPECT_EQ(2, pty->Wait());
    ExpectCookedTerminal(*pty);
}

TEST_F(EndToEnd, EndOfStandardInputEndsTheClient) {
    StartRelay();
    StartAgent(kEchoLoop);
    /* Input from a file, the password typed at the terminal: the line runs, then the end of input
     * ends the remote loop and the agent closes the session. */
    std::string input = dir.write("input.txt", "from the file");
    auto pty = StartClient(RelayUrl(), input);
    ASSERT_TRUE(pty->WaitFor("Auth password: ")) << pty->Screen();
    ASSERT_TRUE(pty->WaitEcho(false));
    pty->Type(std::string(kPassword) + "\n");
    EXPECT_EQ(0, pty->Wait(20000)) << pty->Screen();
    /* A last line without its end is ended before the end of input, as a person would. */
    EXPECT_NE(std::string::npos, pty->Screen().find("got:from the file")) << pty->Screen();
}

TEST_F(EndToEnd, SigtermRestoresTheTerminal) {
    StartRelay();
    StartAgent(kEchoLoop);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    struct termios raw;
    ASSERT_TRUE(pty->Attrs(&raw));
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_FALSE(raw.c_lflag & ECHO);
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
    ExpectCookedTerminal(*pty);
}

TEST_F(EndToEnd, SameSessionOverTlsWithTheTestCA) {
    StartRelay(&ca->ip127());
    /* The agent trusts the same CA. */
    setenv("SSL_CERT_FILE", ca->caCert().c_str(), 1);
    StartAgent(std::string(kEchoLoop) + "; echo BYE");
    unsetenv("SSL_CERT_FILE");
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    pty->Type("over tls\r");
    EXPECT_TRUE(pty->WaitFor("got:over tls")) << pty->Screen();
    pty->Type("\x04");
    EXPECT_EQ(0, pty->Wait());
    ExpectCookedTerminal(*pty);
}

TEST_F(EndToEnd, CertificateForAnotherHostIsRefused) {
    StartRelay(&ca->localhost());
    auto pty = StartClient(RelayUrl());
    ASSERT_TRUE(pty->WaitFor("Auth password: "));
    pty->Type(std::string(kPassword) + "\n");
    EXPECT_EQ(2, pty->Wait()) << pty->Screen();
    /* The reason is the certificate's, not a closed port's. */
    EXPECT_NE(std::string::npos, pty->Screen().find("certificate verify failed: IP address mismatch"))
        << pty->Screen();
    ExpectCookedTerminal(*pty);
}

/* Lines typed without pause from the login on: the first ones cross to the agent and back over the
 * relay, then the data channel opens and takes the traffic, then the agent closes it and the relay
 * carries everything again. Every line comes back once and in order. */
TEST_F(EndToEnd, TrafficMovesToTheDataChannelAndBackWithoutLossOrReordering) {
    StartRelay();
    StartAgent(kEchoLoop);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");

    int line = 0;
    auto typeLines = [&](int count) {
        for (int i = 0; i < count; i++) {
            pty->Type("l" + std::to_string(++line) + "\r");
            usleep(2000);
            if (line % 20 == 0) pty->WaitFor("\x01", 1); /* reads what arrived: the terminal never fills */
        }
    };
    typeLines(20);
    ASSERT_TRUE(WaitLog("WebRTC P2P data channel is active"))
        << corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
    /* The channel brought the WebRTC module in, after the login. */
    if (!Sanitized()) {
        EXPECT_NE(
            std::string::npos,
            corv_test::ReadFile("/proc/" + std::to_string(pty->Pid()) + "/maps").find("libcorvrtc_gst"));
    }
    typeLines(100);
    agent->Signal(SIGUSR1);
    typeLines(100);
    ASSERT_TRUE(WaitLog("WebRTC P2P data channel is inactive"));
    typeLines(50);
    ASSERT_TRUE(pty->WaitFor("got:l" + std::to_string(line) + "\r"))
        << pty->Screen().substr(pty->Screen().size() > 600 ? pty->Screen().size() - 600 : 0)
        << "\n--- client log:\n"
        << corv_test::ReadFile(dir.join("logs/corvalinth-client.log")) << "\n--- agent:\n"
        << agent->Err();

    const std::string &screen = pty->Screen();
    size_t at = 0;
    for (int i = 1; i <= line; i++) {
        std::string want = "got:l" + std::to_string(i) + "\r";
        size_t next = screen.find(want, at);
        ASSERT_NE(std::string::npos, next) << "line " << i << " missing or out of order";
        at = next + want.size();
    }
    EXPECT_NE(std::string::npos, agent->Err().find("WebRTC P2P data channel is inactive"));
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

namespace {

/* The first line of a log that holds the text; empty when none does. */
std::string LineWith(const std::string &log, const std::string &text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const size_t newline = log.rfind('\n', at);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

} // namespace

/* A session on the direct path asks only the ICE server it was given: both ends make their peer
 * connection with that one, and neither so much as names a built-in public STUN server. */
TEST_F(EndToEnd, ADirectSessionUsesOnlyTheIceServersItIsGiven) {
    std::unique_ptr<PtyChild> pty;
    OpenDirectSession(pty, true);
    if (HasFatalFailure()) return;
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());

    const std::string clientLog = corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
    const std::string agentLog = agent->Err();
    for (const std::string *pLog : {&clientLog, &agentLog}) {
        SCOPED_TRACE(pLog == &clientLog ? "corvcli" : "corvalinth");
        const std::string created = LineWith(*pLog, "Created WebRTC peer connection");
        EXPECT_NE(std::string::npos, created.find("iceServers(1)")) << *pLog;
        for (const char *pBuiltIn : g_pIceServers) {
            /* "stun:HOST:PORT": the host alone, as a resolver or a log would name it. */
            const std::string url = pBuiltIn;
            const size_t from = url.find(':') + 1;
            const std::string host = url.substr(from, url.rfind(':') - from);
            EXPECT_EQ(std::string::npos, pLog->find(host)) << host;
        }
    }
}

/* After a quiet spell on the direct path the agent reads its terminal as soon as there is output:
 * a typed line's echo comes back as quickly as in a busy session. */
TEST_F(EndToEnd, AnEchoAfterAQuietSpellOnTheChannelComesBackAtOnce) {
    std::unique_ptr<PtyChild> pty;
    OpenDirectSession(pty);
    if (HasFatalFailure()) return;

    pty->WaitFor("\x01", 10000); /* ten seconds with nothing typed and nothing shown */
    const auto typed = std::chrono::steady_clock::now();
    pty->Type("after\r");
    ASSERT_TRUE(pty->WaitFor("got:after\r", 10000)) << pty->Screen() << "\n--- agent:\n" << agent->Err();
    const long long echoMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed)
            .count();
    EXPECT_LE(echoMs, Sanitized() ? 1000 : 200) << "the echo waited after the quiet spell";
    /* The echo took the channel: the session never went back to the relay. */
    EXPECT_EQ(std::string::npos, corv_test::ReadFile(dir.join("logs/corvalinth-client.log"))
                                     .find("WebRTC P2P data channel is inactive"));
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

namespace {

/* Takes the client's side of the room as another client would: the relay answers the next client
 * of this routing key with 409. Returns the connected descriptor, -1 when the upgrade failed. */
int HoldClientSlot(int nPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)nPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) return -1;
    std::string request = "GET /websock?rk=rk1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) != (ssize_t)request.size()) return -1;
    std::string answer;
    char buf[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return -1;
        answer.append(buf, (size_t)n);
    }
    return answer.compare(0, 7, "HTTP/1.") == 0 && answer.compare(8, 4, " 101") == 0 ? fd : -1;
}

/* Waits until the client put the terminal in raw mode (it connected to the relay). */
bool WaitRaw(PtyChild &pty) {
    for (int waited = 0; waited < 15000; waited += 10) {
        struct termios attrs;
        if (pty.Attrs(&attrs) && !(attrs.c_lflag & ICANON)) return true;
        pty.WaitFor("\x01", 10);
    }
    return false;
}

struct EndingCase {
    const char *name;
    bool bAgent;     /* the agent is on the relay */
    std::string url; /* empty: the relay's */
    std::function<void(PtyChild &)> act;
    const char *end;  /* how the client ended, as the watcher writes it */
    const char *line; /* the line on standard error */
};

} // namespace

TEST_F(EndToEnd, EveryEndingGivesItsStatusItsLineAndTheTerminalBack) {
    auto login = [this](PtyChild &pty) { Login(pty, "READY"); };
    auto signalAfterLogin = [this, login](int nSig) {
        return [this, login, nSig](PtyChild &pty) {
            login(pty);
            kill(WatchedPid(), nSig);
        };
    };
    int heldFd = -1;
    const EndingCase cases[] = {
        {"normal exit", true, "",
         [login](PtyChild &pty) {
             login(pty);
             pty.Type("exit\r");
         },
         "exit 0", "The agent closed the session"},
        {"wrong password", true, "",
         [](PtyChild &pty) {
             ASSERT_TRUE(pty.WaitFor("Auth password: "));
             pty.Type("not the password\n");
         },
         "exit 3", "Authentication failed"},
        {"agent killed", true, "",
         [this, login](PtyChild &pty) {
             login(pty);
             agent->Signal(SIGKILL);
         },
         "exit 2", "Connection to the agent lost"},
        {"relay killed", true, "",
         [this, login](PtyChild &pty) {
             login(pty);
             relay->Signal(SIGKILL);
         },
         "exit 2", "Connection to the relay lost"},
        {"upgrade refused", true, "",
         [this, &heldFd](PtyChild &pty) {
             heldFd = HoldClientSlot(wsPort);
             ASSERT_GE(heldFd, 0);
             ASSERT_TRUE(pty.WaitFor("Auth password: "));
             pty.Type(std::string(kPassword) + "\n");
         },
         "exit 2", "Relay refused the session: HTTP 409 (device busy)"},
        {"URL without a scheme", false, "127.0.0.1:1/websock", [](PtyChild &) {}, "exit 1",
         "Invalid signaling URL: 127.0.0.1:1/websock"},
        {"URL of another scheme", false, "https://127.0.0.1:1/websock", [](PtyChild &) {}, "exit 1",
         "Invalid signaling URL: https://127.0.0.1:1/websock"},
        {"SIGTERM", true, "", signalAfterLogin(SIGTERM), "exit 143", "Terminated (SIGTERM)"},
        {"SIGHUP", true, "", signalAfterLogin(SIGHUP), "exit 129", "The terminal hung up (SIGHUP)"},
        {"SIGQUIT", true, "", signalAfterLogin(SIGQUIT), "exit 131", "Quit (SIGQUIT)"},
        {"Ctrl+C before the login, no agent", false, "",
         [](PtyChild &pty) {
             ASSERT_TRUE(pty.WaitFor("Auth password: "));
             pty.Type(std::string(kPassword) + "\n");
             ASSERT_TRUE(WaitRaw(pty));
             pty.Type("\x03");
         },
         "exit 130", "Interrupted before the login completed"},
        {"Ctrl+D on an empty line before the login, no agent", false, "",
         [](PtyChild &pty) {
             ASSERT_TRUE(pty.WaitFor("Auth password: "));
             pty.Type(std::string(kPassword) + "\n");
             ASSERT_TRUE(WaitRaw(pty));
             pty.Type("\x04");
         },
         "exit 130", "Interrupted before the login completed"},
        {"Ctrl+C at the password prompt", false, "",
         [](PtyChild &pty) {
             ASSERT_TRUE(pty.WaitFor("Auth password: "));
             ASSERT_TRUE(pty.WaitEcho(false));
             pty.Type("half a pass\x03");
         },
         "exit 130", "Interrupted (SIGINT)"},
    };
    for (const EndingCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"client.pid", "client.end", "client.err", "stty.before", "stty.after"})
            unlink(dir.join(name).c_str());
        StartRelay();
        if (c.bAgent) StartAgent("echo READY; while IFS= read -r l; do [ \"$l\" = exit ] && exit 0; done");
        auto pty = StartWatched({"-w", c.url.empty() ? RelayUrl() : c.url, "-d", "dev1"});
        c.act(*pty);
        EXPECT_EQ(c.end, WatchedEnd(*pty)) << pty->Screen();
        std::string err = corv_test::ReadFile(dir.join("client.err"));
        EXPECT_NE(std::string::npos, err.find(c.line)) << err;
        if (heldFd >= 0) close(heldFd);
        heldFd = -1;
        agent.reset();
        relay.reset();
    }
}

TEST_F(EndToEnd, RemoteBareLineFeedsArriveUnchanged) {
    StartRelay();
    StartAgent("stty -opost; printf 'MARK1abc\\ndef\\nMARK2'; read l");
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"});
    Login(*pty, "MARK2");
    EXPECT_NE(std::string::npos, pty->Screen().find("MARK1abc\ndef\nMARK2")) << pty->Screen();
    pty->Type("\r");
    EXPECT_EQ("exit 0", WatchedEnd(*pty));
}

TEST_F(EndToEnd, WindowOfNoSizeIsSaidOnceAndNothingIsSent) {
    StartRelay();
    StartAgent("stty size; echo READY; while IFS= read -r l; do echo \"got:$l\"; done");
    std::string cfg = R"({"routingKey": "rk1", )" + kIceMember + R"("log": {"path": ")" + dir.join("logs") +
                      R"(", "levels": ["note", "warn", "error"]}})";
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"}, cfg, 0, 0);
    Login(*pty, "READY");
    /* Enough loop passes for a line per pass to show. */
    for (int i = 0; i < 5; i++) {
        pty->Type("l" + std::to_string(i) + "\r");
        ASSERT_TRUE(pty->WaitFor("got:l" + std::to_string(i))) << pty->Screen();
    }
    EXPECT_EQ(std::string::npos, pty->Screen().find("0 0")) << pty->Screen();
    kill(WatchedPid(), SIGTERM);
    EXPECT_EQ("exit 143", WatchedEnd(*pty));

    std::string log = corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
    size_t nLines = 0;
    for (size_t at = log.find("Terminal size is unknown"); at != std::string::npos;
         at = log.find("Terminal size is unknown", at + 1))
        nLines++;
    EXPECT_EQ(1u, nLines) << log;
}

TEST_F(EndToEnd, CommandsTypedRightAfterThePasswordRun) {
    StartRelay();
    StartAgent(kEchoLoop);
    auto pty = StartWatched({"-w", RelayUrl(), "-d", "dev1"});
    ASSERT_TRUE(pty->WaitFor("Auth password: "));
    std::string typed = std::string(kPassword) + "\n";
    for (int i = 1; i <= 10; i++) typed += "ahead" + std::to_string(i) + "\r";
    pty->Type(typed);
    for (int i = 1; i <= 10; i++)
        EXPECT_TRUE(pty->WaitFor("got:ahead" + std::to_string(i), 15000)) << pty->Screen();
    kill(WatchedPid(), SIGTERM);
    EXPECT_EQ("exit 143", WatchedEnd(*pty));
}

/* An API server that finishes the TLS handshake and then never answers the envelope request: the
 * blocking exchange would wait 30 s for it, and SIGINT ends the client instead. The end is waited
 * for as an event, well within that limit. */
TEST_F(EndToEnd, StalledApiServerEndsPromptlyOnSigint) {
    corv_test::TlsServer api(ca->ip127().cert, ca->ip127().key, corv_test::TlsServer::SendThenWait(""));
    std::string cfg = R"({"apiUrl": "https://127.0.0.1:)" + std::to_string(api.port()) +
                      R"(", "apiToken": "tok1", "log": {"path": ")" + dir.join("logs") + R"("}})";
    auto pty = StartWatched({"-w", "ws://127.0.0.1:1/websock", "-d", "dev1"}, cfg);
    ASSERT_TRUE(pty->WaitFor("Auth password: "));
    pty->Type(std::string(kPassword) + "\n");
    for (int waited = 0; api.handshakes() < 1 && waited < 10000; waited += 10) usleep(10 * 1000);
    ASSERT_EQ(1, api.handshakes());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    kill(WatchedPid(), SIGINT);
    while (!corv_test::PathExists(dir.join("client.end")) && std::chrono::steady_clock::now() < deadline)
        pty->WaitFor("\x01", 10);
    EXPECT_TRUE(corv_test::PathExists(dir.join("client.end"))) << "the client did not end on SIGINT";
    EXPECT_EQ("exit 130", WatchedEnd(*pty));
    EXPECT_NE(std::string::npos, corv_test::ReadFile(dir.join("client.err")).find("Interrupted (SIGINT)"));
}

/* The agent's keep-alive pings cross the open channel and the client answers each there: two
 * intervals without one, and a margin, end a path that went quiet without a close. */
namespace {

/* Milliseconds since t. */
long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

/* Bytes in the regular files of a directory (a file being received lands under a name of its own). */
long long BytesIn(const std::string &path) {
    long long total = 0;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            if (stat((path + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
        }
        closedir(d);
    }
    return total;
}

} // namespace

/* The direct path dies under a live session, the relay alive throughout: a command typed right
 * after the death, and every one after it, is answered within a few seconds, since what went into
 * the dead channel unacknowledged is sent again by the relay, and both ends leave the channel.
 * A path that comes back after 15 s finds the session on the relay, whole. The agent pings only
 * every 300 s: the keep-alives play no part in finding the death. */
TEST_F(EndToEnd, AChannelThatDiesLosesNothingTypedAndTheSessionGoesOnByTheRelay) {
    struct Case {
        const char *name;
        std::function<void(PtyChild &)> fail;
        unsigned nRestoreAfterSec; /* 0: the path stays dead */
    };
    auto dropBoth = [this](PtyChild &pty) {
        EXPECT_GT(corv_test::DropUdpOf(agent->Pid()), 0);
        EXPECT_GT(corv_test::DropUdpOf(pty.Pid()), 0);
    };
    const long long nAnswerMs = Sanitized() ? 10000 : 5000;
    for (const Case &c : {Case{"the path drops every datagram both ways", dropBoth, 0},
                          Case{"the path comes back after 15 s", dropBoth, 15}}) {
        SCOPED_TRACE(c.name);
        const std::string clientLog = dir.join("logs/corvalinth-client.log");
        unlink(clientLog.c_str()); /* each case reads its own lines */
        std::unique_ptr<PtyChild> pty;
        OpenDirectSession(pty, false, 300);
        if (HasFatalFailure()) return;
        /* The agent sees the channel open a little after the client does (much later under the
         * sanitizers): the death must find both ends on it. */
        for (int waited = 0; waited < 15000 && agent->Err().find("channel is active") == std::string::npos;
             waited += 50)
            usleep(50 * 1000);
        ASSERT_NE(std::string::npos, agent->Err().find("channel is active")) << agent->Err();

        c.fail(*pty);
        const auto failed = std::chrono::steady_clock::now();
        pty->Type("first\r");
        ASSERT_TRUE(pty->WaitFor("got:first\r", (int)nAnswerMs + 1000))
            << pty->Screen() << "\n--- client log:\n"
            << corv_test::ReadFile(clientLog) << "\n--- agent:\n"
            << agent->Err();
        const long long nFirstMs = MsSince(failed);
        EXPECT_LE(nFirstMs, nAnswerMs);
        ASSERT_TRUE(WaitLog("WebRTC data channel given up", 10000)) << corv_test::ReadFile(clientLog);
        for (int waited = 0; waited < 10000 && agent->Err().find("channel is inactive") == std::string::npos;
             waited += 50)
            usleep(50 * 1000);
        EXPECT_NE(std::string::npos, agent->Err().find("channel is inactive")) << agent->Err();

        if (c.nRestoreAfterSec > 0) {
            usleep(c.nRestoreAfterSec * 1000 * 1000 - std::min<long long>(MsSince(failed), 15000) * 1000);
            EXPECT_GE(corv_test::RestoreUdpOf(agent->Pid()), 0);
            EXPECT_GE(corv_test::RestoreUdpOf(pty->Pid()), 0);
        }
        for (const char *pLine : {"second", "third"}) {
            const auto typed = std::chrono::steady_clock::now();
            pty->Type(std::string(pLine) + "\r");
            ASSERT_TRUE(pty->WaitFor(std::string("got:") + pLine + "\r", (int)nAnswerMs + 1000))
                << pty->Screen();
            EXPECT_LE(MsSince(typed), nAnswerMs) << pLine;
        }
        const std::string log = corv_test::ReadFile(clientLog);
        printf(
            "%s: first command answered %lld ms after the drop\n  client: %s\n  client: %s\n  agent: %s\n  "
            "agent: %s\n",
            c.name, nFirstMs, LineWith(log, "WebRTC data channel given up").c_str(),
            LineWith(log, "Sent again by the relay").c_str(),
            LineWith(agent->Err(), "WebRTC data channel given up").c_str(),
            LineWith(agent->Err(), "Sent again by the relay").c_str());
        EXPECT_EQ(std::string::npos, pty->Screen().find("may be missing")) << pty->Screen();
        kill(pty->Pid(), SIGTERM);
        EXPECT_EQ(143, pty->Wait()) << pty->Screen();
        agent.reset();
        relay.reset();
    }
}

/* A file streaming in on the channel when the path dies: the chunks the channel did not deliver
 * come again by the relay, ahead of the rest, and the file lands whole; the session goes on. */
TEST_F(EndToEnd, AFileArrivingWhenTheChannelDiesArrivesWholeAndTheSessionGoesOn) {
    StartRelay();
    SetAgentKeepalive(300);
    std::string content(24 * 1024 * 1024, '\0');
    std::mt19937 rng(11);
    for (char &ch : content) ch = (char)(rng() & 0xFF);
    std::string file = dir.write("payload.bin", content);
    StartAgent(kEchoLoop, file, false, true);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    const std::string recv = dir.join("recv"), clientLog = dir.join("logs/corvalinth-client.log");
    ASSERT_TRUE(WaitLog("WebRTC P2P data channel is active")) << corv_test::ReadFile(clientLog);
    for (int i = 0; i < 6000 && BytesIn(recv) < 1024 * 1024; i++) usleep(2 * 1000);
    const long long nBefore = BytesIn(recv);
    ASSERT_GE(nBefore, 1024 * 1024) << "the file never started on the channel";
    ASSERT_LT(nBefore, (long long)content.size()) << "the file was in before the path could be cut";
    EXPECT_GT(corv_test::DropUdpOf(agent->Pid()), 0);
    EXPECT_GT(corv_test::DropUdpOf(pty->Pid()), 0);

    EXPECT_TRUE(
        pty->WaitFor("Received the file payload.bin (" + std::to_string(content.size()) + " bytes)", 90000))
        << pty->Screen() << "\n--- client log:\n"
        << corv_test::ReadFile(clientLog) << "\n--- agent:\n"
        << agent->Err();
    usleep(200 * 1000);
    EXPECT_TRUE(content == corv_test::ReadFile(dir.join("recv/payload.bin")))
        << "the file arrived changed or cut short";
    const std::string log = corv_test::ReadFile(clientLog);
    EXPECT_NE(std::string::npos, log.find("WebRTC data channel given up")) << log;
    EXPECT_EQ(std::string::npos, log.find("Too many packets")) << log;
    printf("cut after %lld bytes had landed\n  client: %s\n  agent: %s\n  agent: %s\n", nBefore,
           LineWith(log, "WebRTC data channel given up").c_str(),
           LineWith(agent->Err(), "WebRTC data channel given up").c_str(),
           LineWith(agent->Err(), "Sent again by the relay").c_str());
    pty->Type("after\r");
    EXPECT_TRUE(pty->WaitFor("got:after\r", Sanitized() ? 10000 : 5000)) << pty->Screen();
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

/* The client tests the path with nothing of its own: a session that stays quiet longer than the
 * old probing allowed keeps its channel, and the next keystroke crosses it. The old probing took a
 * channel silent for 7 s for dead; the test watches both ends for the channel being left over that
 * span and a margin, and fails as soon as either leaves it. */
TEST_F(EndToEnd, AQuietSessionKeepsItsChannel) {
    std::unique_ptr<PtyChild> pty;
    OpenDirectSession(pty, true);
    if (HasFatalFailure()) return;
    const std::string clientLog = dir.join("logs/corvalinth-client.log");
    auto left = [&](const std::string &text) {
        for (const char *sign : {"channel is inactive", "channel given up", "carried nothing"})
            if (text.find(sign) != std::string::npos) return true;
        return false;
    };
    const auto quietUntil = std::chrono::steady_clock::now() + std::chrono::seconds(7 + 3);
    while (std::chrono::steady_clock::now() < quietUntil) {
        ASSERT_FALSE(left(corv_test::ReadFile(clientLog))) << corv_test::ReadFile(clientLog);
        ASSERT_FALSE(left(agent->Err())) << agent->Err();
        usleep(50 * 1000);
    }
    const size_t nSeen = agent->Err().size();
    pty->Type("after\r");
    ASSERT_TRUE(pty->WaitFor("got:after\r", 10000)) << pty->Screen();
    EXPECT_EQ(std::string::npos,
              corv_test::ReadFile(dir.join("logs/corvalinth-client.log")).find("channel is inactive"));
    const std::string later = agent->Err().substr(nSeen);
    EXPECT_NE(std::string::npos, later.find("Received WebRTC data channel message")) << later;
    EXPECT_EQ(std::string::npos, later.find("channel is inactive")) << later;
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

/* GStreamer and GLib start with the first peer connection, after the login: what needs no channel
 * loads none of them. */
TEST(ClientBinary, LoadsNoGStreamerWhereNoChannelIsMade) {
    if (Sanitized()) GTEST_SKIP() << "the sanitizer build links the webrtcbin side into the programs";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
    };
    TempDir dir;
    const std::string list = dir.join("devices.txt"), logs = dir.mkdir("logs");
    for (const Case &c :
         {Case{"-h", {"-h"}, ""},
          Case{"-i", {"-i"}, "wss://typed/websock\n" + list + "\ny\ny\n" + logs + "\n"},
          Case{"-s",
               {"-s", "-w", "ws://127.0.0.1:1/websock", "-p", list, "-l", logs, "-n", "box", "-d", "dev1"},
               ""}}) {
        SCOPED_TRACE(c.name);
        const std::string trace = dir.mkdir(std::string("ld") + c.name);
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "-u",
                                         "APPDATA",
                                         "XDG_CONFIG_HOME=" + dir.path(),
                                         "HOME=" + dir.path(),
                                         "LD_DEBUG=files",
                                         "LD_DEBUG_OUTPUT=" + trace + "/ld",
                                         Bin("src/client/corvcli")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const corv_test::RunResult r = corv_test::RunToEnd(argv, c.input);
        EXPECT_EQ(0, r.nExit) << r.sErr;
        const std::string loaded = LoadedObjects(trace);
        ASSERT_NE(std::string::npos, loaded.find("libc.so")) << "the loader wrote no trace";
        for (const char *lib : {"libgst", "libglib", "libnice", "libcorvrtc_gst"})
            EXPECT_EQ(std::string::npos, loaded.find(lib)) << lib;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

long long WallNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/* Follows a stream of numbered lines (seq's output) with "got:<text>" lines cut in anywhere, as a
 * second writer on the same terminal puts them: checks the numbers arrive complete and in order. */
struct NumberedStream {
    long long nNext = 1;
    bool bEnd = false;
    std::string sMismatch;
    std::vector<std::string> got;
    std::string pending, clean;

    void Feed(const std::string &chunk) {
        for (char c : chunk)
            if (c != '\r') pending.push_back(c);
        for (;;) {
            size_t q = pending.find('g');
            if (q == std::string::npos) {
                clean += pending;
                pending.clear();
                break;
            }
            size_t e = pending.find('\n', q);
            clean.append(pending, 0, q);
            if (e == std::string::npos) {
                pending.erase(0, q);
                break;
            }
            got.push_back(pending.substr(q + 4, e - q - 4));
            pending.erase(0, e + 1);
        }
        size_t start = 0;
        for (size_t nl; !bEnd && sMismatch.empty() && (nl = clean.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            std::string line = clean.substr(start, nl - start);
            if (line == "FLOOD-END")
                bEnd = true;
            else if (line == std::to_string(nNext))
                nNext++;
            else
                sMismatch = "expected " + std::to_string(nNext) + ", got " +
                            testing::PrintToString(line.substr(0, 60));
        }
        clean.erase(0, start);
    }
};

enum class Path { Relay, Direct };

/* The flood tests once over the relay alone and once with the data channel carrying the traffic. */
class FloodEndToEnd : public EndToEnd, public ::testing::WithParamInterface<Path> {
protected:
    void StartFloodAgent(const std::string &command) { StartAgent(command, "", GetParam() == Path::Relay); }

    /* On the direct path the flood starts once the channel carries the traffic. */
    void AwaitPath() {
        if (GetParam() != Path::Direct) return;
        ASSERT_TRUE(WaitLog("WebRTC P2P data channel is active"))
            << corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
    }

    /* The direct path carried the flood to its end: the channel never went back to the relay. */
    void ExpectPathHeld() {
        if (GetParam() != Path::Direct) return;
        std::string log = corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
        EXPECT_EQ(std::string::npos, log.find("WebRTC P2P data channel is inactive")) << log;
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, FloodEndToEnd, ::testing::Values(Path::Relay, Path::Direct),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return info.param == Path::Relay ? "Relay" : "Direct";
                         });

} // namespace

/* A remote command that writes as fast as it can is stopped by Ctrl+C at once, and the screen
 * catches up within a few seconds: no hop holds more than a bounded backlog. */
TEST_P(FloodEndToEnd, CtrlCStopsARemoteFloodPromptly) {
    /* What this measures is time: under the sanitizers the channel drains the megabytes its hops
     * may hold at about 1 MB/s, so the screen cannot catch up within seconds there. The relay path
     * still runs, and the direct path's flood is checked for completeness and order below. */
    if (GetParam() == Path::Direct && Sanitized())
        GTEST_SKIP() << "timing over the channel is not meaningful under the sanitizers";
    StartRelay();
    std::string ended = dir.join("ended");
    StartFloodAgent("stty -echo; trap 'date +%s%N > " + ended +
                    "; echo PROMPT-BACK' INT; echo READY; read l; yes");
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    AwaitPath();
    pty->Type("go\r");

    /* Let the flood fill every hop before the interrupt. */
    std::string chunk, tail;
    size_t nFlood = 0;
    auto floodUntil = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < floodUntil || nFlood < 4u * 1024 * 1024) {
        ASSERT_TRUE(pty->ReadSome(&chunk, 10000)) << "no output from the remote yes";
        nFlood += chunk.size();
        ASSERT_LT(Clock::now(), floodUntil + std::chrono::seconds(30)) << "the flood is too slow";
    }

    long long typedNs = WallNs();
    auto typed = Clock::now();
    pty->Type("\x03");
    bool bBack = false;
    while (!bBack && Clock::now() < typed + std::chrono::seconds(10)) {
        if (!pty->ReadSome(&chunk, 200)) continue;
        tail += chunk;
        bBack = tail.find("PROMPT-BACK") != std::string::npos;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    auto backMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typed).count();
    ASSERT_TRUE(bBack) << "the prompt did not come back; ended: " << corv_test::ReadFile(ended) << " after "
                       << nFlood << " bytes\n--- agent:\n"
                       << agent->Err() << "\n--- relay:\n"
                       << relay->Err();
    /* The sanitizers slow every hop several times over while the hops hold the same bytes. */
    const bool bSanitized = Sanitized();
    EXPECT_LE(backMs, bSanitized ? 6000 : 3000) << "the screen kept scrolling after Ctrl+C";

    long long endedNs = atoll(corv_test::ReadFile(ended).c_str());
    ASSERT_GT(endedNs, 0);
    EXPECT_LE((endedNs - typedNs) / 1000000, 1000) << "the remote yes outlived Ctrl+C";
    ExpectPathHeld();
    pty->Wait(20000);
    ExpectCookedTerminal(*pty);
}

/* Sustained output arrives complete and in order without the session dropping, no process on the
 * path grows with the volume, and typed lines are answered within a second meanwhile. */
TEST_P(FloodEndToEnd, SustainedOutputArrivesCompleteInOrderWithBoundedMemory) {
    /* About 200 MB of numbered lines; the sanitizers make every hop several times slower, so they
     * carry a tenth of it (still far more than any hop may hold). */
    const bool bSanitized = Sanitized();
    const long long nLines = bSanitized ? 2200000 : 22000000;
    /* Lines typed during the flood, each answered before the next; the sanitized flood is too
     * short for five of their slower round trips. */
    const int nPings = bSanitized ? 2 : 5;
    /* A ping every three seconds, as under the sanitizers: on the direct path the client does not
     * read the relay while its screen is behind, and on a loaded machine that lasts more than the
     * two one-second rounds after which the relay drops a side that has not answered. */
    StartRelay(nullptr, 3);
    /* -opost: the agent's terminal passes the lines on as they are written. With output processing
     * on, the kernel took the flood a byte at a time (to make each line feed CR LF), which was more
     * than half of all the processor time the test used; what crosses the path is the same numbered
     * lines either way (the reader drops carriage returns). */
    StartFloodAgent("stty -echo -opost; echo READY; read l; (seq 1 " + std::to_string(nLines) +
                    "; echo FLOOD-END) & while IFS= read -r l; do echo \"got:$l\"; done");
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    AwaitPath();
    pty->Type("go\r");

    NumberedStream stream;
    std::string chunk;
    size_t nBytes = 0;
    int nTyped = 0;
    Clock::time_point typedAt;
    long long nWorstEchoMs = 0;
    bool bAnswered = false;
    auto deadline = Clock::now() + std::chrono::seconds(bSanitized ? 150 : 100);
    while (!stream.bEnd && stream.sMismatch.empty() && Clock::now() < deadline) {
        if (!pty->ReadSome(&chunk, 200)) continue;
        nBytes += chunk.size();
        stream.Feed(chunk);
        if ((int)stream.got.size() == nTyped && nTyped > 0 && !bAnswered) {
            bAnswered = true;
            nWorstEchoMs = std::max<long long>(
                nWorstEchoMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - typedAt).count());
        }
        /* One typed line at a time once the flood runs, each answered before the next. */
        if ((int)stream.got.size() == nTyped && nTyped < nPings && stream.nNext > 1000 &&
            (nTyped == 0 || (bAnswered && Clock::now() - typedAt > std::chrono::milliseconds(300)))) {
            nTyped++;
            bAnswered = false;
            typedAt = Clock::now();
            pty->Type("ping" + std::to_string(nTyped) + "\r");
        }
    }
    ASSERT_TRUE(stream.sMismatch.empty())
        << stream.sMismatch << "\n--- client log:\n"
        << corv_test::ReadFile(dir.join("logs/corvalinth-client.log")) << "\n--- relay:\n"
        << relay->Err() << "\n--- agent:\n"
        << agent->Err();
    ASSERT_TRUE(stream.bEnd) << "output stopped at line " << stream.nNext << " after " << nBytes << " bytes";
    EXPECT_EQ(nLines + 1, stream.nNext);
    ASSERT_EQ((size_t)nPings, stream.got.size());
    for (int i = 0; i < nPings; i++) EXPECT_EQ("ping" + std::to_string(i + 1), stream.got[i]);
    /* The sanitizers slow every hop several times over while the hops hold the same bytes. */
    EXPECT_LE(nWorstEchoMs, bSanitized ? 10000 : 1000) << "a typed line waited behind the output";
    ExpectPathHeld();

    std::printf(
        "sustained output: %zu bytes, worst echo %lld ms, peak RSS KiB client %ld relay %ld agent %ld\n",
        nBytes, nWorstEchoMs, PeakRssKiB(pty->Pid()), PeakRssKiB(relay->Pid()), PeakRssKiB(agent->Pid()));
    if (!bSanitized) { /* the sanitizers' shadow memory makes the figures meaningless */
        const long kBoundKiB = 64 * 1024;
        EXPECT_LT(PeakRssKiB(pty->Pid()), kBoundKiB) << "corvcli";
        EXPECT_LT(PeakRssKiB(relay->Pid()), kBoundKiB) << "corvrelay";
        EXPECT_LT(PeakRssKiB(agent->Pid()), kBoundKiB) << "corvalinth";
    }
    pty->Type("\x04");
    EXPECT_EQ(0, pty->Wait(20000)) << pty->Screen().substr(pty->Screen().size() - 300)
                                   << "\n--- client log:\n"
                                   << corv_test::ReadFile(dir.join("logs/corvalinth-client.log"));
    ExpectCookedTerminal(*pty);
}

/* A paste into a session whose agent is stopped fills the path to the agent and then waits in the
 * terminal: corvcli stops reading its input instead of queueing it, and once the agent goes on,
 * everything typed arrives and the session carries on. */
TEST_F(EndToEnd, InputWaitsInTheTerminalWhileThePathToTheAgentIsFull) {
    const bool bSanitized = Sanitized();
    StartRelay(nullptr, 0);
    StartAgent("stty -echo; echo READY; cat", "", true);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    agent->Signal(SIGSTOP);

    std::string line(1023, 'p');
    line += '\r';
    std::string paste;
    while (paste.size() < 128u * 1024 * 1024) paste += line;
    size_t nTaken = pty->TypeWhileTaken(paste, bSanitized ? 4000 : 8000);
    long nRssKiB = PeakRssKiB(pty->Pid());
    agent->Signal(SIGCONT);
    /* The caps of corvcli and the relay and the socket buffers between them hold some tens of MiB;
     * reading all of it into memory would take the whole paste. */
    EXPECT_LT(nTaken, 48u * 1024 * 1024) << "corvcli kept reading a paste nobody could take";
    if (!bSanitized) {
        EXPECT_LT(nRssKiB, 64L * 1024) << "corvcli";
    }

    pty->Type("END-OF-PASTE\r");
    bool bBack = false;
    std::string chunk, tail;
    size_t nEchoed = 0;
    for (auto until = Clock::now() + std::chrono::seconds(bSanitized ? 120 : 60);
         !bBack && Clock::now() < until;) {
        if (!pty->ReadSome(&chunk, 200)) continue;
        nEchoed += chunk.size();
        tail += chunk;
        bBack = tail.find("END-OF-PASTE") != std::string::npos;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    ASSERT_TRUE(bBack) << "the session stalled after " << nEchoed << " of " << nTaken
                       << " bytes\n--- agent:\n"
                       << agent->Err() << "\n--- relay:\n"
                       << relay->Err();
    /* The remote terminal turns each carriage return into a line feed and a carriage return. */
    EXPECT_GE(nEchoed, nTaken) << "typed bytes were lost";
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait());
}

/* A relay that stops forwarding anything (here: stopped outright) ends the session after three of
 * its ping intervals of silence, with the reason on the screen and the terminal restored. */
/* A relay that stops answering: after a second of silence the client pings it, and a second and a
 * half later, unanswered, it takes the relay as lost and says so. */
TEST_F(EndToEnd, SilentRelayEndsTheSession) {
    StartRelay();
    StartAgent(kEchoLoop);
    auto pty = StartClient(RelayUrl(), "", "1");
    Login(*pty, "READY");
    relay->Signal(SIGSTOP);
    auto stopped = Clock::now();
    EXPECT_EQ(2, pty->Wait(15000));
    EXPECT_NE(std::string::npos, pty->Screen().find("No answer from the relay for")) << pty->Screen();
    EXPECT_NE(std::string::npos, pty->Screen().find("s: connection lost")) << pty->Screen();
    auto endedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    relay->Signal(SIGCONT);
    EXPECT_GE(endedMs, 1500);
    EXPECT_LE(endedMs, 10000);
    ExpectCookedTerminal(*pty);
}

namespace {

class QuietEndToEnd : public EndToEnd, public ::testing::WithParamInterface<Path> {};

INSTANTIATE_TEST_SUITE_P(Paths, QuietEndToEnd, ::testing::Values(Path::Relay, Path::Direct),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return info.param == Path::Relay ? "Relay" : "Direct";
                         });

} // namespace

/* A relay that never pings and an agent that pings every five minutes: a session idle for 100 s
 * on either path is still there and answers at once, since the client asks the quiet relay itself
 * (a WebSocket ping, which any relay answers). The same relay frozen for good is noticed within
 * the client's bound: 10 s of silence, then 15 s for the answer. */
TEST_P(QuietEndToEnd, AnIdleSessionStaysAndAFrozenRelayIsNoticedWithinItsBound) {
    StartRelay(nullptr, 0);
    SetAgentKeepalive(300);
    StartAgent(kEchoLoop, "", GetParam() == Path::Relay);
    auto pty = StartClient(RelayUrl());
    Login(*pty, "READY");
    const std::string clientLog = dir.join("logs/corvalinth-client.log");
    if (GetParam() == Path::Direct) {
        ASSERT_TRUE(WaitLog("WebRTC P2P data channel is active")) << corv_test::ReadFile(clientLog);
    }
    pty->Type("before\r");
    ASSERT_TRUE(pty->WaitFor("got:before\r")) << pty->Screen();

    sleep(100);
    const auto typed = Clock::now();
    pty->Type("after\r");
    ASSERT_TRUE(pty->WaitFor("got:after\r", 10000)) << pty->Screen() << "\n--- client log:\n"
                                                    << corv_test::ReadFile(clientLog);
    EXPECT_LE(MsSince(typed), Sanitized() ? 10000 : 5000);
    if (GetParam() == Path::Direct) {
        EXPECT_EQ(std::string::npos, corv_test::ReadFile(clientLog).find("channel is inactive"));
    }

    relay->Signal(SIGSTOP);
    const auto frozen = Clock::now();
    EXPECT_EQ(2, pty->Wait(40000));
    const long long nNoticedMs = MsSince(frozen);
    relay->Signal(SIGCONT);
    EXPECT_LE(nNoticedMs, 30000);
    EXPECT_NE(std::string::npos, pty->Screen().find("No answer from the relay for")) << pty->Screen();
    printf("frozen relay noticed after %lld ms\n", nNoticedMs);
}

namespace {

/* Milliseconds of the day of the log line holding text ("HH:MM:SS.mmm <level> ..."); -1 without. */
long LogClockMs(const std::string &log, const std::string &text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return -1;
    const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    int h = 0, m = 0, sec = 0, ms = 0;
    if (sscanf(log.c_str() + begin, "%d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return -1;
    return ((h * 60L + m) * 60L + sec) * 1000L + ms;
}

std::string Spread(std::vector<long> v) {
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    return std::to_string(v.front()) + "/" + std::to_string(v[v.size() / 2]) + "/" + std::to_string(v.back());
}

} // namespace

/* Whole direct-path sessions one after another against the stand-ins: each ends as the agent's
 * command ends, and neither program dies on the way out, where the link's tear-down races with the
 * library's threads. CORV_SOAK_SESSIONS sets how many (the soak runs 500). It also reports the time
 * from the login to an open channel and the client's peak RSS beside one relay-only session's. */
TEST_F(EndToEnd, DirectSessionsInARowEndWithoutACrash) {
    const char *pCount = getenv("CORV_SOAK_SESSIONS");
    const int nSessions = pCount != nullptr && atoi(pCount) > 0 ? atoi(pCount) : 5;
    const std::string clientLog = dir.join("logs/corvalinth-client.log");
    StartRelay();
    std::vector<long> openMs, directRss;
    long relayRss = 0;
    for (int i = -1; i < nSessions; i++) {
        SCOPED_TRACE("session " + std::to_string(i));
        const bool bRelayOnly = i < 0;
        unlink(clientLog.c_str());
        StartAgent("echo READY; read l; echo got:$l", "", bRelayOnly);
        auto pty = StartClient(RelayUrl());
        Login(*pty, "READY");
        if (!bRelayOnly) {
            ASSERT_TRUE(WaitLog("WebRTC P2P data channel is active")) << corv_test::ReadFile(clientLog);
        }
        pty->Type("x\r");
        ASSERT_TRUE(pty->WaitFor("got:x\r", 10000)) << pty->Screen();
        const long rss = corv_test::PeakRssKiB(pty->Pid());
        EXPECT_EQ(0, pty->Wait(20000)) << pty->Screen();
        int nExit = -2;
        EXPECT_TRUE(agent->Wait(20000, &nExit));
        EXPECT_EQ(0, nExit) << agent->Err();
        if (HasFailure()) return;
        if (bRelayOnly) {
            relayRss = rss;
            continue;
        }
        const std::string log = corv_test::ReadFile(clientLog);
        const long login = LogClockMs(log, "Authentication successful"),
                   open = LogClockMs(log, "data channel opened");
        if (login >= 0 && open >= login) openMs.push_back(open - login);
        directRss.push_back(rss);
    }
    printf("direct sessions: %d, login to open channel ms (min/median/max) %s, client peak RSS KiB "
           "relay-only %ld, "
           "direct %s\n",
           nSessions, Spread(openMs).c_str(), relayRss, Spread(directRss).c_str());
}
