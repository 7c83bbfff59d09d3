/*
 * corvrelay: the relay stand-in. Listens for the signalling WebSocket and the session-connect API,
 * prints one line with both ports once it listens, and serves until SIGINT or SIGTERM.
 */
#include "relay.h"

#include "net/sock.h"
#include "sys/sig.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set in the signal handler and read by the main loop, which the signal may interrupt at any
// point.
std::atomic<bool> g_bStop{false};

void OnSignal(int) {
    g_bStop = true;
}

void Usage(FILE *pOut) {
    fprintf(pOut,
            "usage: corvrelay [-a ADDR] [-w WSPORT] [-p APIPORT] [-C CERT.pem -K KEY.pem] [-f relay.json] "
            "[-i PINGSEC] "
            "[-v]\n"
            "  -a ADDR     address to listen on (default 127.0.0.1)\n"
            "  -w WSPORT   WebSocket port (default 0: a free port)\n"
            "  -p APIPORT  session-connect API port (default 0: a free port)\n"
            "  -C, -K      certificate and key: both listeners speak TLS (wss, https)\n"
            "  -f FILE     relay.json: {\"apiTokens\": [...], \"devices\": {\"ID\": {\"routingKey\": ..., "
            "\"browserJwt\": ...}},\n"
            "              \"relayUrl\": ... (optional), \"iceServers\": [...] (optional)}\n"
            "  -i PINGSEC  seconds between pings to each side (default 20; 0: none)\n"
            "  -v          log to standard error\n"
            "Clients join at /websock?rk=ROUTINGKEY, agents at /websock?rk=ROUTINGKEY&role=agent.\n");
}

// Takes 0 to 65535 with nothing behind the number: "8080" passes, while "", "80a" and "70000" do
// not, and nPort is then left as it was. Zero is valid because Relay::Listen takes it as a request
// for a free port.
bool ParsePort(const char *pText, uint16_t &nPort) {
    char *pEnd = nullptr;
    long nValue = strtol(pText, &pEnd, 10);
    if (pEnd == pText || *pEnd != '\0' || nValue < 0 || nValue > 65535) return false;
    nPort = (uint16_t)nValue;
    return true;
}

} // namespace

// Exit status 2 stands for bad options, 1 for a failed configuration, start or event loop, and 0
// for help or a stop by signal.
int main(int argc, char *argv[]) {
    corvrelay::Options options;
    std::string sConfig;
    for (int i = 1; i < argc; i++) {
        std::string sArg = argv[i];
        // An option that needs a value matches only when another argument follows, so a final "-w"
        // falls through to the error branch.
        bool bHasValue = i + 1 < argc;
        if (sArg == "-v") {
            options.bVerbose = true;
        } else if (sArg == "-h" || sArg == "--help") {
            Usage(stdout);
            return 0;
        } else if (bHasValue && sArg == "-a") {
            options.sAddr = argv[++i];
        } else if (bHasValue && sArg == "-w") {
            if (!ParsePort(argv[++i], options.nWsPort)) return Usage(stderr), 2;
        } else if (bHasValue && sArg == "-p") {
            if (!ParsePort(argv[++i], options.nApiPort)) return Usage(stderr), 2;
        } else if (bHasValue && sArg == "-C") {
            options.sCert = argv[++i];
        } else if (bHasValue && sArg == "-K") {
            options.sKey = argv[++i];
        } else if (bHasValue && sArg == "-f") {
            sConfig = argv[++i];
        } else if (bHasValue && sArg == "-i") {
            options.nPingSec = atoi(argv[++i]);
        } else {
            fprintf(stderr, "corvrelay: unknown or incomplete option %s\n", sArg.c_str());
            Usage(stderr);
            return 2;
        }
    }

    corvrelay::Config config;
    std::string sError;
    // Without -f the configuration stays empty: the relay runs, but it refuses each join and each
    // API request, since no key or token can match.
    if (!sConfig.empty() && !corvrelay::LoadConfig(sConfig, config, sError)) {
        fprintf(stderr, "corvrelay: %s\n", sError.c_str());
        return 1;
    }

    XSock_WinsockInit();
    XSock_InitSSL();
    int aSignals[] = {SIGINT, SIGTERM};
    // Registered before Start, so that a signal during start-up already sets the flag and the loop
    // below does not begin.
    XSig_Register(aSignals, 2, OnSignal);

    corvrelay::Relay relay(options, config);
    if (!relay.Start(sError)) {
        fprintf(stderr, "corvrelay: %s\n", sError.c_str());
        return 1;
    }
    // A calling program learns randomly drawn ports from this line. The flush is needed because
    // standard output is usually fully buffered when it goes to a pipe.
    printf("corvrelay listening ws=%u api=%u\n", relay.WsPort(), relay.ApiPort());
    fflush(stdout);

    // The short time-out lets the loop see the flag even if the signal does not interrupt the
    // wait. A failed pass after the flag was set counts as a normal stop.
    while (!g_bStop)
        if (!relay.Service(100) && !g_bStop) {
            fprintf(stderr, "corvrelay: the event loop failed\n");
            return 1;
        }
    return 0;
}
