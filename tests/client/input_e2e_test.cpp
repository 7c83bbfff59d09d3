/*
 * corvcli as a user meets it outside an interactive session: standard input from a pipe, a file or
 * closed, and a relay with no agent behind it. The client runs in a terminal of its own (its output
 * and error there) against the stand-in relay and agent, each a process of its own.
 */
#include <gtest/gtest.h>

#include "local_peers.h"
#include "process.h"
#include "ptychild.h"
#include "tempdir.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using corv_test::Process;
using corv_test::PtyChild;
using corv_test::TempDir;

namespace {

const char *kPassword = "correct horse 7";
const char *kWaiting = "Waiting for the agent of device demo to answer\u2026";

std::string Bin(const std::string &rel) {
    return std::string(CORV_BINARY_DIR) + "/" + rel;
}

bool Sanitized() {
    return getenv("CORV_SANITIZED") != nullptr;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

/* The text is on the screen at the start of a line of its own (somewhere). */
bool OnALineOfItsOwn(const std::string &screen, const std::string &text) {
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
        if (at == 0 || screen[at - 1] == '\n') return true;
    return false;
}

/* Types the password at the terminal once it asks for it with its echo off. */
void TypePassword(PtyChild &pty, const std::string &password = kPassword) {
    ASSERT_TRUE(pty.WaitFor("Auth password: ", 10000)) << pty.Screen();
    ASSERT_TRUE(pty.WaitEcho(false));
    pty.Type(password + "\n");
}

enum class Stdin { Terminal, Pipe, File, Closed };
/* Whether corvcli has a controlling terminal (the test's), or none at all, as under cron. */
enum class Tty { Present, None };

class InputEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(Bin("tools/relay/corvrelay").c_str(), X_OK) != 0) GTEST_SKIP() << "corvrelay is not built";
    }

    /* The relay on the loopback, and the agent's device paired with it (the agent runs per test). */
    void StartRelay() {
        wsPort = corv_test::StartLocalRelay(dir, relay, {"-i", Sanitized() ? "3" : "1"});
        ASSERT_GT(wsPort, 0) << relay->Err();
        agentCfg = dir.join("agent.json");
        ASSERT_TRUE(corv_test::PairLocalAgent(agentCfg, kPassword));
    }

    std::string RelayUrl() const { return "ws://127.0.0.1:" + std::to_string(wsPort) + "/websock"; }

    void
    StartAgent(const std::string &command = "echo READY; while IFS= read -r l; do echo \"got:$l\"; done") {
        agent = std::make_unique<Process>(
            std::vector<std::string>{Bin("tools/agent/corvalinth"), "-c", agentCfg, "-r", RelayUrl(), "-k",
                                     "rk1", "-e", command, "-I", "stun:127.0.0.1:3478", "-n"});
        ASSERT_TRUE(agent->WaitLine("corvalinth connected", nullptr)) << agent->Err();
    }

    /* corvcli for device "demo" (id dev1) in a terminal of its own, its standard input as asked: the
     * terminal, a pipe whose writer has put the input and gone, the input as a file, or closed. */
    std::unique_ptr<PtyChild> StartClient(Stdin eStdin, const std::string &input = "",
                                          const std::vector<std::pair<std::string, std::string>> &env = {},
                                          Tty eTty = Tty::Present, int nStdoutFd = -1, bool bGiveId = true) {
        std::string cfg =
            dir.write("client.json", R"({"routingKey": "rk1", "iceServers": ["stun:127.0.0.1:3478"], )"
                                     R"("log": {"path": ")" +
                                         dir.join("logs") + R"("}})");
        std::string home = dir.mkdir("home");
        std::string file = dir.write("input.txt", input);
        std::string url = RelayUrl();
        return std::make_unique<PtyChild>([=]() {
            setenv("XDG_CONFIG_HOME", home.c_str(), 1);
            unsetenv("APPDATA");
            for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
            if (eStdin == Stdin::Pipe) {
                int fds[2];
                if (pipe(fds) != 0) return 126;
                pid_t writer = fork();
                if (writer == 0) {
                    close(fds[0]);
                    size_t done = 0;
                    while (done < input.size()) {
                        ssize_t n = write(fds[1], input.data() + done, input.size() - done);
                        if (n <= 0) _exit(1);
                        done += (size_t)n;
                    }
                    _exit(0);
                }
                close(fds[1]);
                /* The writer is gone before the client starts: the pipe has hung up. */
                int status = 0;
                waitpid(writer, &status, 0);
                dup2(fds[0], 0);
                close(fds[0]);
            } else if (eStdin == Stdin::File) {
                int fd = open(file.c_str(), O_RDONLY);
                dup2(fd, 0);
                close(fd);
            } else if (eStdin == Stdin::Closed) {
                close(0);
            }
            if (nStdoutFd >= 0) dup2(nStdoutFd, 1);
            std::string bin = Bin("src/client/corvcli");
            if (eTty == Tty::None) {
                /* A session leader cannot leave its terminal: a child of its own does, keeping the
                 * terminal only as its output. */
                pid_t child = fork();
                if (child < 0) return 126;
                if (child > 0) {
                    int status = 0;
                    while (waitpid(child, &status, 0) < 0) {}
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
                }
                setsid();
            }
            if (bGiveId)
                execl(bin.c_str(), bin.c_str(), "-c", cfg.c_str(), "-w", url.c_str(), "-n", "demo", "-d",
                      "dev1", (char *)nullptr);
            else
                execl(bin.c_str(), bin.c_str(), "-c", cfg.c_str(), "-w", url.c_str(), "-n", "demo",
                      (char *)nullptr);
            _exit(127);
        });
    }

    TempDir dir;
    std::unique_ptr<Process> relay, agent;
    std::string agentCfg;
    int wsPort = 0;
};

/* Lines of input after the password: more than one read of standard input takes. */
std::string Commands(int nLines) {
    std::string text;
    for (int i = 1; i <= nLines; i++) text += "echo line-" + std::to_string(10000 + i) + "\n";
    return text;
}

struct InputCase {
    const char *name;
    Stdin eStdin;
    Tty eTty;
    bool bAgent;
    std::string password; /* typed at the terminal, or (no terminal) the input's first line */
    int nLines;           /* lines of commands in the input */
    const char *waitSec;  /* CORVCLI_INPUT_END_WAIT_SEC; null: the default */
    int nStatus;
    std::string line; /* the ending line; empty: the agent's close after the commands ran */
};

void PrintTo(const InputCase &c, std::ostream *os) {
    *os << c.name;
}

class InputCases : public InputEndToEnd, public ::testing::WithParamInterface<InputCase> {};

INSTANTIATE_TEST_SUITE_P(
    Ends, InputCases,
    ::testing::Values(
        /* The password typed at the terminal, the commands in a pipe whose writer left before the
         * first read, or in a file: every command runs, then the end of input ends the remote
         * loop and the agent closes the session. */
        InputCase{"PipeOfCommandsRunsWhole", Stdin::Pipe, Tty::Present, true, kPassword, 400, nullptr, 0, ""},
        InputCase{"FileOfCommandsRunsWhole", Stdin::File, Tty::Present, true, kPassword, 400, nullptr, 0, ""},
        /* More than is held for the login: the rest waits in the file and follows it. */
        InputCase{"LargeFileWaitsForTheLoginInItsFile", Stdin::File, Tty::Present, true, kPassword, 10000,
                  nullptr, 0, ""},
        /* No terminal at all: the password is the input's first line, the rest the commands. */
        InputCase{"WithoutATerminalTheFileHoldsThePassword", Stdin::File, Tty::None, true, kPassword, 400,
                  nullptr, 0, ""},
        InputCase{"WithoutATerminalThePipeHoldsThePassword", Stdin::Pipe, Tty::None, true, kPassword, 400,
                  nullptr, 0, ""},
        InputCase{"ClosedEndsBeforeAnythingIsSent", Stdin::Closed, Tty::None, true, "", 0, nullptr, 4,
                  "Standard input ended before the password was read: nothing was sent"},
        InputCase{"EmptyFileEndsBeforeAnythingIsSent", Stdin::File, Tty::None, true, "", 0, nullptr, 4,
                  "Standard input ended before the password was read: nothing was sent"},
        /* A failed login keeps its own status, with the input ended long before. */
        InputCase{"WrongPasswordKeepsItsStatus", Stdin::Pipe, Tty::Present, true, "not the password", 3,
                  nullptr, 3, "Authentication failed"},
        /* No agent: the login cannot complete, and an ended input cannot wait for ever. */
        InputCase{"NoAgentEndsAfterTheWait", Stdin::File, Tty::Present, false, kPassword, 3, "4", 4,
                  "Standard input ended and the login did not complete within 4 s: nothing was sent"}),
    [](const ::testing::TestParamInfo<InputCase> &info) { return info.param.name; });

} // namespace

TEST_P(InputCases, EachEndHasItsStatusAndItsLine) {
    const InputCase &c = GetParam();
    StartRelay();
    if (c.bAgent) StartAgent();
    const std::string commands = Commands(c.nLines);
    const bool bTyped = c.eTty == Tty::Present;
    std::string input = commands;
    if (!bTyped && !c.password.empty()) input = c.password + "\n" + commands;
    std::vector<std::pair<std::string, std::string>> env;
    if (c.waitSec != nullptr) env.push_back({"CORVCLI_INPUT_END_WAIT_SEC", c.waitSec});
    auto pty = StartClient(c.eStdin, input, env, c.eTty);
    if (bTyped) {
        TypePassword(*pty, c.password);
        if (HasFatalFailure()) return;
    }

    EXPECT_EQ(c.nStatus, pty->Wait(60000)) << pty->Screen();
    const std::string &screen = pty->Screen();
    const std::string line = c.line.empty() ? "The agent closed the session" : c.line;
    EXPECT_TRUE(OnALineOfItsOwn(screen, line)) << line << "\n--- screen:\n" << screen;
    /* A refused login's own line and its log line are not this test's to count. */
    if (c.nStatus != 3) {
        EXPECT_EQ(1u, Count(screen, line)) << screen;
    }
    /* Nothing echoes the end of the password's line: the client ends the prompt's line itself. */
    EXPECT_NE(std::string::npos, screen.find("Auth password: \r\n")) << screen;
    EXPECT_EQ(std::string::npos, screen.find(kPassword)) << screen;
    if (!c.bAgent) {
        EXPECT_TRUE(OnALineOfItsOwn(screen, kWaiting)) << screen;
    }
    if (c.nStatus == 0) {
        EXPECT_EQ(std::string::npos, screen.find("Waiting for the agent")) << screen;
        /* Every command reached the remote loop, the first and the last among them. */
        for (int n : {1, c.nLines}) {
            const std::string got = "got:echo line-" + std::to_string(10000 + n);
            EXPECT_NE(std::string::npos, screen.find(got)) << got;
        }
    }
}

/* The agent is not running: within 5 s of the password the user learns what the client waits for,
 * once, and Ctrl+C still ends the wait. */
TEST_F(InputEndToEnd, AnAbsentAgentIsSaidOnceAndCtrlCEndsTheWait) {
    StartRelay();
    auto pty = StartClient(Stdin::Terminal);
    ASSERT_TRUE(pty->WaitFor("Auth password: ")) << pty->Screen();
    pty->Type(std::string(kPassword) + "\n");
    ASSERT_TRUE(pty->WaitFor(kWaiting, 5000)) << pty->Screen();
    /* In the raw terminal the line ends with CR LF, so what follows starts at column 0. */
    EXPECT_NE(std::string::npos, pty->Screen().find(std::string(kWaiting) + "\r\n")) << pty->Screen();
    EXPECT_TRUE(OnALineOfItsOwn(pty->Screen(), kWaiting)) << pty->Screen();
    /* Long enough for a second notice, were it repeated. */
    usleep(4000 * 1000);
    pty->Type("\x03");
    EXPECT_EQ(130, pty->Wait());
    EXPECT_EQ(1u, Count(pty->Screen(), kWaiting)) << pty->Screen();
}

/* Standard output a pipe whose reader stopped, the agent's output a flood: the client blocks in its
 * write, and SIGTERM still ends it at once, with the terminal's mode given back. */
TEST_F(InputEndToEnd, ASignalEndsTheClientWhileItsOutputIsBlocked) {
    StartRelay();
    StartAgent("echo READY; exec yes");
    int out[2];
    ASSERT_EQ(0, pipe(out));
    auto pty = StartClient(Stdin::Terminal, "", {}, Tty::Present, out[1]);
    close(out[1]);
    TypePassword(*pty);
    if (HasFatalFailure()) return;
    /* The pipe is full: the client's next write blocks. */
    int nHeld = 0;
    for (int i = 0; i < 3000 && nHeld < 32768; i++) {
        usleep(10 * 1000);
        ioctl(out[0], FIONREAD, &nHeld);
    }
    ASSERT_GE(nHeld, 32768) << pty->Screen();
    kill(pty->Pid(), SIGTERM);
    EXPECT_EQ(143, pty->Wait(10000)) << pty->Screen();
    EXPECT_TRUE(OnALineOfItsOwn(pty->Screen(), "Terminated (SIGTERM)")) << pty->Screen();
    struct termios attrs;
    ASSERT_TRUE(pty->Attrs(&attrs));
    EXPECT_TRUE(attrs.c_lflag & ICANON);
    EXPECT_TRUE(attrs.c_lflag & ECHO);
    close(out[0]);
}

/* The agent's command an interactive shell that edits its line itself (bash with readline): a
 * Ctrl+D that reached its terminal before the editor ran would be lost, and the session would
 * never end. The commands run, the shell reads the end of input at its prompt, the client ends 0. */
TEST_F(InputEndToEnd, AnInteractiveShellReadsTheEndOfInputAtItsPrompt) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
    StartRelay();
    StartAgent("exec /bin/bash --norc --noprofile -i");
    auto pty = StartClient(Stdin::Pipe, "echo first-$((6*7)); echo second-$((6*8))\n");
    TypePassword(*pty);
    if (HasFatalFailure()) return;
    EXPECT_EQ(0, pty->Wait(40000)) << pty->Screen();
    EXPECT_NE(std::string::npos, pty->Screen().find("first-42")) << pty->Screen();
    EXPECT_NE(std::string::npos, pty->Screen().find("second-48")) << pty->Screen();
    EXPECT_TRUE(OnALineOfItsOwn(pty->Screen(), "The agent closed the session")) << pty->Screen();
}

/* A device name the list does not hold, commands on a pipe: the id is asked at the terminal, as the
 * password is, and the first command is not taken for it. */
TEST_F(InputEndToEnd, TheDeviceIdIsAskedAtTheTerminalWhileInputIsAPipe) {
    StartRelay();
    StartAgent();
    auto pty = StartClient(Stdin::Pipe, Commands(3), {}, Tty::Present, -1, false);
    ASSERT_TRUE(pty->WaitFor("Device ID: ", 10000)) << pty->Screen();
    pty->Type("dev1\n");
    TypePassword(*pty);
    if (HasFatalFailure()) return;
    EXPECT_EQ(0, pty->Wait(40000)) << pty->Screen();
    EXPECT_NE(std::string::npos, pty->Screen().find("got:echo line-10001")) << pty->Screen();
    /* The terminal echoed the answer's line end: no empty line follows the prompt. */
    EXPECT_NE(std::string::npos, pty->Screen().find("Device ID: dev1\r\nAuth password: ")) << pty->Screen();
}
