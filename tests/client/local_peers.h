/*
 * The client's real peers for end-to-end tests: corvrelay on the loopback knowing one device (dev1,
 * routing key rk1, API token tok1), and the agent stand-in's configuration paired with it.
 */
#ifndef CORV_TEST_LOCAL_PEERS_H
#define CORV_TEST_LOCAL_PEERS_H

#include "process.h"
#include "tempdir.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace corv_test {

inline std::string BuiltProgram(const std::string &rel) {
    return std::string(CORV_BINARY_DIR) + "/" + rel;
}

/* Starts corvrelay with relay.json in dir and the extra arguments; the WebSocket port it listens
 * on, 0 when it did not start. */
inline int StartLocalRelay(TempDir &dir, std::unique_ptr<Process> &relay,
                           const std::vector<std::string> &extra) {
    std::string cfg = dir.write("relay.json", R"({"apiTokens": ["tok1"], "devices": {"dev1":)"
                                              R"( {"routingKey": "rk1", "browserJwt": "jwt1"}}})");
    std::vector<std::string> args = {BuiltProgram("tools/relay/corvrelay"), "-f", cfg};
    args.insert(args.end(), extra.begin(), extra.end());
    relay = std::make_unique<Process>(args);
    std::string line;
    if (!relay->WaitLine("corvrelay listening", &line) || line.find("ws=") == std::string::npos) return 0;
    return atoi(line.c_str() + line.find("ws=") + 3);
}

/* Pairs agentCfg as dev1 with the password, as its user would; true when the agent took it. */
inline bool PairLocalAgent(const std::string &agentCfg, const std::string &password) {
    const std::string pw = password + "\n";
    return RunToEnd({BuiltProgram("tools/agent/corvalinth"), "-c", agentCfg, "-sed", "dev1", "-t", "pair1"},
                    pw + pw)
               .nExit == 0;
}

} // namespace corv_test

#endif /* CORV_TEST_LOCAL_PEERS_H */
