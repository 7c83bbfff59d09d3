/* corvalinth: the agent program's stand-in. See Usage() for its command lines. */
#include "agent_config.h"
#include "agent_session.h"
#include "agent_setup.h"
#include "platform/wait.h"
#include "ws_client.h"

#include "sys/log.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvagent;

#if defined(__SANITIZE_ADDRESS__)
/* Sanitized builds only: GLib (through GStreamer) keeps a block from its library constructor for
 * the whole process; only the slow unwinder shows that constructor, which the leak suppressions
 * set aside (tests/support/lsan.supp). Sixteen frames reach every entry there (glib_asan.h);
 * the default thirty, unwound at every allocation, cost twice the time. */
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
#endif

namespace {

// Set by the SIGUSR1 handler, which does nothing but this store, and taken by the session loop
// with exchange. One signal therefore closes the channel once, and several that arrive before the
// loop looks count as one.
std::atomic<bool> g_bCloseChannel{false};

// The stream is a parameter because requested help goes to standard output, while a usage error
// sends the same text to standard error.
void Usage(FILE *out) {
    std::fputs(
        "usage: corvalinth -c AGENT.JSON -s\n"
        "       corvalinth -c AGENT.JSON -sed DEVICEID -t TOKEN\n"
        "       corvalinth -c AGENT.JSON [-r RELAYURL] [-k ROUTINGKEY] [-e COMMAND] [-F FILE [-D]] [-n]\n"
        "                  [-I ICEURL]... [-v]\n"
        "\n"
        "  -s              set the device password: read it twice from standard input (each line\n"
        "                  ends with a line feed) and store its SRP verifier record in AGENT.JSON\n"
        "  -sed ID -t TOK  pair the machine as device ID with pairing token TOK; reads and stores\n"
        "                  the password as -s does and sets \"enrollment\".\"enrolled\"\n"
        "\n"
        "Without -s or -sed the agent serves one session: it joins the relay at RELAYURL (ws:// or\n"
        "wss://, default: \"relayUrl\" of AGENT.JSON) with the query \"rk=ROUTINGKEY&role=agent\"\n"
        "(default key: \"routingKey\"), prints \"corvalinth connected\", logs the client in against\n"
        "the stored verifier, runs COMMAND (default: \"command\" of AGENT.JSON, else the user's\n"
        "shell) on a pseudo-terminal, sends FILE after the login (with -D: once the data channel is\n"
        "open), and exits when the command ends (status \"closed\"), when the client leaves, or on\n"
        "SIGTERM, SIGINT or SIGHUP. wss:// trusts SSL_CERT_FILE or the system's certificates. -n\n"
        "leaves the client's data channel offers unanswered, so the session stays on the relay. Each\n"
        "-I adds a STUN or TURN URL for the data channel (at most 8); together they replace\n"
        "\"iceServers\" of AGENT.JSON, whose default is the built-in public STUN servers. -v logs\n"
        "everything on standard error.\n"
        "\n"
        "Exit status: 0 when a logged-in session ended or a stop signal came, 1 on a failure, 2 on a\n"
        "usage error.\n",
        out);
}

int UsageError(const char *pText) {
    std::fprintf(stderr, "corvalinth: %s\n", pText);
    Usage(stderr);
    return kExitUsage;
}

// Values as given on the command line. An empty string means the option was not used, so the
// document's value stays. The command needs bHaveCommand as well, because -e with an empty string
// must still replace a configured command; Pty::Start takes an empty command as the user's shell.
struct Options {
    std::string sConfig;
    bool bSetPassword = false;
    bool bPair = false;
    std::string sDeviceId, sToken;
    std::string sRelayUrl, sRoutingKey, sCommand, sFile;
    std::vector<std::string> iceServers;
    bool bHaveCommand = false;
    bool bRelayOnly = false;
    bool bFileOnChannel = false;
    bool bVerbose = false;
};

/* 0 when parsed, else the exit status. */
int ParseArgs(int argc, char **argv, Options &opt) {
    for (int i = 1; i < argc; i++) {
        const std::string sArg = argv[i];
        // Takes the next argument as the value and moves i past it, so the loop does not parse it
        // as an option. It fails only when no argument is left: "-c -s" makes "-s" the
        // configuration path.
        auto value = [&](std::string &sOut) {
            if (i + 1 >= argc) return false;
            sOut = argv[++i];
            return true;
        };
        bool bOk = true;
        if (sArg == "-h" || sArg == "--help") {
            Usage(stdout);
            // The negative result tells main that help was printed and the program should end with
            // kExitOk. Zero would let it go on without a configuration path.
            return -1;
        } else if (sArg == "-c") {
            bOk = value(opt.sConfig);
        } else if (sArg == "-s") {
            opt.bSetPassword = true;
        } else if (sArg == "-sed") {
            opt.bPair = true;
            bOk = value(opt.sDeviceId);
        } else if (sArg == "-t") {
            bOk = value(opt.sToken);
        } else if (sArg == "-r") {
            bOk = value(opt.sRelayUrl);
        } else if (sArg == "-k") {
            bOk = value(opt.sRoutingKey);
        } else if (sArg == "-e") {
            bOk = value(opt.sCommand);
            opt.bHaveCommand = true;
        } else if (sArg == "-F") {
            bOk = value(opt.sFile);
        } else if (sArg == "-D") {
            opt.bFileOnChannel = true;
        } else if (sArg == "-n") {
            opt.bRelayOnly = true;
        } else if (sArg == "-I") {
            // Each -I adds an entry, while the other options with a value overwrite an earlier
            // one. The entry exists before its value is read, but a missing value ends in a usage
            // error, so the blank entry is not used.
            opt.iceServers.emplace_back();
            bOk = value(opt.iceServers.back());
        } else if (sArg == "-v") {
            opt.bVerbose = true;
        } else {
            return UsageError(("unknown option " + sArg).c_str());
        }
        if (!bOk) return UsageError(("option " + sArg + " needs a value").c_str());
    }
    // Combinations are checked after the loop because the options may come in any order; "-t TOKEN
    // -sed ID" is as good as the reverse.
    if (opt.sConfig.empty()) return UsageError("-c AGENT.JSON is required");
    if (opt.bSetPassword && opt.bPair) return UsageError("-s and -sed exclude each other");
    if (opt.bPair && opt.sToken.empty()) return UsageError("-sed needs -t TOKEN");
    // Without a file there is nothing to send, and with -n the data channel the file would wait
    // for does not open.
    if (opt.bFileOnChannel && (opt.sFile.empty() || opt.bRelayOnly))
        return UsageError("-D needs -F FILE and no -n");
    if (!opt.bPair && !opt.sToken.empty()) return UsageError("-t belongs to -sed");
    const bool bSetup = opt.bSetPassword || opt.bPair;
    // -D needs no test here: the check above lets it through only together with -F, which is
    // refused here. Testing bHaveCommand rather than the text also catches an empty -e. -v is
    // accepted in both modes.
    if (bSetup && (!opt.sRelayUrl.empty() || !opt.sRoutingKey.empty() || opt.bHaveCommand ||
                   !opt.sFile.empty() || opt.bRelayOnly || !opt.iceServers.empty()))
        return UsageError("-r, -k, -e, -F, -n and -I belong to run mode");
    if (!IceServersFit(opt.iceServers))
        return UsageError("-I takes a URL shorter than 256 characters, at most 8 times");
    return 0;
}

// Ends each message with exactly the newline it may lack: "abc" gets one, "abc\n" does not. The
// length test comes first so that an empty message does not read the byte before pLog; it prints a
// bare newline.
int LogToStderr(const char *pLog, size_t nLength, xlog_flag_t, void *) {
    std::fwrite(pLog, 1, nLength, stderr);
    if (nLength == 0 || pLog[nLength - 1] != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
    return 0;
}

int Fail(const std::string &sText) {
    std::fprintf(stderr, "corvalinth: %s\n", sText.c_str());
    return kExitFailure;
}

// Serves one session from configuration to close. Everything that can be checked locally is
// checked before the relay is joined, and a failure up to that point returns at once. After that a
// single loop moves data between the relay, the terminal and the data channel until the session
// ends, a stop signal comes or the relay link fails.
int RunSession(const Options &opt) {
    /* Standard output carries only the "connected" line: every log line goes to standard error. */
    XLog_Init("corvalinth", opt.bVerbose ? XLOG_ALL : (XLOG_NOTE | XLOG_WARN | XLOG_ERROR | XLOG_FATAL),
              XFALSE);
    XLog_ScreenLogSet(XFALSE);
    XLog_FileLogSet(XFALSE);
    XLog_CallbackSet(LogToStderr, nullptr);
    /* Everything is told when a session is to be read afterwards, and when each thing happened. */
    if (opt.bVerbose) XLog_TimeFormatSet(XLOG_TIME);

    Json doc;
    std::string sError;
    AgentConfig cfg;
    if (!ReadConfigDocument(opt.sConfig, false, doc, sError) || !ConfigFromDocument(doc, cfg, sError))
        return Fail(sError);
    // The overrides are applied before the tests for empty values, so a document without
    // "relayUrl" is fine when -r is given. A list from -I replaces the configured one as a whole.
    if (!opt.sRelayUrl.empty()) cfg.sRelayUrl = opt.sRelayUrl;
    if (!opt.sRoutingKey.empty()) cfg.sRoutingKey = opt.sRoutingKey;
    if (opt.bHaveCommand) cfg.sCommand = opt.sCommand;
    if (!opt.iceServers.empty()) cfg.iceServers = opt.iceServers;
    if (cfg.sRelayUrl.empty()) return Fail("no relay URL: give -r or set \"relayUrl\" in " + opt.sConfig);
    if (cfg.sRoutingKey.empty())
        return Fail("no routing key: give -k or set \"routingKey\" in " + opt.sConfig);
    // Checked here so that a bad path fails before the relay is joined and not after the client's
    // login. stat follows symbolic links, so a link to a regular file passes, while a directory,
    // pipe or device is refused.
    if (!opt.sFile.empty()) {
        struct stat st;
        if (::stat(opt.sFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(opt.sFile.c_str(), R_OK) != 0)
            return Fail("cannot read the file to send: " + opt.sFile);
    }

    WsUrl url;
    if (!ParseWsUrl(cfg.sRelayUrl, url, sError)) return Fail(sError);
    url.sTarget = AgentTarget(url.sTarget, cfg.sRoutingKey);

    SessionSettings settings;
    settings.auth = cfg.auth;
    settings.sCommand = cfg.sCommand;
    settings.sSendFile = opt.sFile;
    settings.nKeepaliveSec = cfg.nKeepaliveSec;
    settings.bRelayOnly = opt.bRelayOnly;
    settings.bFileOnChannel = opt.bFileOnChannel;
    settings.iceServers = cfg.iceServers;
    // Must stay behind the assignment to settings.auth, which is the copy the session is set up
    // with; the one in cfg has no further use.
    OPENSSL_cleanse(&cfg.auth, sizeof(cfg.auth));

    // Declared before the session, whose callbacks hold a reference to it. Locals are destroyed in
    // reverse order, so the session goes first and its callbacks do not outlive the client they
    // call.
    WsClient ws;
    AgentSession session(settings, [&ws](const uint8_t *p, size_t n) { return ws.SendBinary(p, n); });
    if (!session.Init(sError)) return Fail(sError);

    // In place before Connect, so a signal that comes while the relay is being joined already
    // finds its handler.
    InstallStopSignals();
    /* SIGUSR1 closes the direct data channel, as a peer that drops it would (for tests). */
    std::signal(SIGUSR1, [](int) { g_bCloseChannel = true; });
    session.SetStopCheck([]() { return StopRequested() ? 1 : 0; });
    session.SetRelayBacklogged([&ws]() { return ws.Backlogged(); });
    if (!ws.Connect(url, sError)) return Fail(sError);
    // Flushed at once because standard output is fully buffered when it is a pipe; a program
    // waiting for this line would otherwise not see it while the session runs.
    std::fputs("corvalinth connected\n", stdout);
    std::fflush(stdout);
    XLog_Display(XLOG_INFO, XTRUE, "Joined the relay: %s:%u%s", url.sHost.c_str(), url.nPort,
                 url.sTarget.c_str());

    const auto onMessage = [&session](const uint8_t *p, size_t n) { session.HandleMessage(p, n); };
    // Set only for a stop signal. It skips the wait for the channel's close below and makes the
    // exit status a success. After a relay or wait failure it stays false, and the status depends
    // on EndedCleanly.
    bool bStopped = false;
    // Each turn looks for signals, builds the wait set, waits, and then serves what is ready in a
    // fixed order: relay output, relay input, data channel, terminal input, terminal output,
    // timers.
    while (session.GetState() != AgentSession::State::Ended) {
        if (StopRequested()) {
            session.Shutdown(true, "stopped by a signal");
            bStopped = true;
            break;
        }
        if (g_bCloseChannel.exchange(false)) session.CloseDirectChannel();
        WaitItem items[3];
        items[0].nFd = ws.Fd();
        items[0].bRead = true;
        // Writability is asked for only while output is queued. An idle socket is nearly always
        // writable, so asking every time would make each wait return at once and the loop spin. It
        // is also left out while the flush needs incoming data first, as a TLS write can.
        items[0].bWrite = ws.Queued() > 0 && !ws.FlushWantsRead();
        // The slots keep fixed places: 0 is the relay, 1 the terminal, 2 the data channel. A
        // negative descriptor means there is none at the moment, and its slot then asks for
        // nothing.
        items[1].nFd = session.PtyFd();
        items[1].bRead = items[1].nFd >= 0 && session.PtyWantsRead();
        items[1].bWrite = items[1].nFd >= 0 && session.PtyWantsWrite();
        items[2].nFd = session.RtcFd();
        items[2].bRead = items[2].nFd >= 0;
        // Work already held in memory by the session or the client raises no event on a
        // descriptor. The timeout is then zero, which still polls the descriptors but does not
        // sleep on that work.
        const bool bNoWait = session.Busy() || ws.HasPending();
        if (WaitFor(items, 3, bNoWait ? 0 : session.WaitLimitMs(100)) < 0) {
            session.Shutdown(true, "waiting for input failed");
            break;
        }
        // Both relay failures pass false to Shutdown and take their reason from the client; the
        // stop and the failed wait, where the link itself has not failed, pass true.
        if (items[0].bWritable && !ws.Flush()) {
            session.Shutdown(false, ws.EndReason());
            break;
        }
        // HasPending is asked again because buffered data must be handled even when the socket
        // itself has nothing new to read.
        if (items[0].bReadable || ws.HasPending()) {
            if (!ws.ReadAvailable(onMessage)) {
                session.Shutdown(false, ws.EndReason());
                break;
            }
        }
        if (items[2].bReadable) session.HandleRtcReadable();
        if (items[1].bWritable) session.HandlePtyWritable();
        if (items[1].bReadable) session.HandlePtyReadable();
        // Runs after a wait that timed out as well, so timed work goes on without traffic.
        session.Tick(NowMs());
    }
    /* The channel may still carry the last output and the status: the client's close of it comes
     * behind everything sent on it, so wait for that (bounded) before the connection goes. */
    if (!bStopped && session.DirectOpen()) {
        session.CloseDirectChannel();
        const uint64_t nUntil = NowMs() + CORVALINTH_WEBRTC_CLOSE_WAIT_MS;
        // The deadline covers the whole wait, while each single wait lasts at most 100 ms. The
        // stop request and the deadline are therefore looked at again even when nothing arrives.
        while (session.DirectOpen() && NowMs() < nUntil && !StopRequested()) {
            WaitItem item;
            item.nFd = session.RtcFd();
            item.bRead = item.nFd >= 0;
            if (WaitFor(&item, 1, 100) < 0) break;
            if (item.bReadable) session.HandleRtcReadable();
        }
    }
    // 1000 is the WebSocket status code for a normal closure. It is used after a failed session
    // too; only the exit status tells the two apart.
    ws.Close(1000);
    /* A stop request is the service manager's normal way to end the service, at any stage. */
    return bStopped || session.EndedCleanly() ? kExitOk : kExitFailure;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    const int nParsed = ParseArgs(argc, argv, opt);
    if (nParsed < 0) return kExitOk;
    if (nParsed > 0) return nParsed;
    // The setup commands return from here. They do not enter RunSession, where the logger is
    // started, so the cleanup at the end belongs to the session path alone.
    if (opt.bSetPassword) return RunSetPassword(opt.sConfig, STDIN_FILENO, stdout, stderr);
    if (opt.bPair) return RunPair(opt.sConfig, opt.sDeviceId, opt.sToken, STDIN_FILENO, stdout, stderr);
    /* The session, its link among them, is gone when RunSession returns; then the library's threads
     * (a certificate may still be in the making) end, so nothing of theirs runs while the exit tears
     * OpenSSL down; and only then the logger, which every one of them may still use. */
    const int nStatus = RunSession(opt);
    // Reached for every result of RunSession, including failures before the relay was joined.
    Corvalinth_WebRTC_Cleanup();
    XLog_Destroy();
    return nStatus;
}
