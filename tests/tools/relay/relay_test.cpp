#include <gtest/gtest.h>

#include "json.h"
#include "tempdir.h"
#include "testca.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kNodeDir = std::string(CORV_SOURCE_DIR) + "/tests/tools/relay/node";
const std::string kRelay = std::string(CORV_BINARY_DIR) + "/tools/relay/corvrelay";

/* corvrelay as a child process, stopped with SIGTERM when the object goes. */
class RelayProcess {
public:
    explicit RelayProcess(const std::vector<std::string> &args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            std::vector<char *> argv;
            argv.push_back((char *)kRelay.c_str());
            for (const std::string &a : args) argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(kRelay.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        /* The first line names both ports. */
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c[256];
            ssize_t n = read(m_out, c, sizeof(c));
            if (n <= 0) break;
            line.append(c, (size_t)n);
        }
        m_line = line.substr(0, line.find('\n'));
        unsigned ws = 0, api = 0;
        if (sscanf(m_line.c_str(), "corvrelay listening ws=%u api=%u", &ws, &api) == 2) {
            m_ws = (int)ws;
            m_api = (int)api;
        }
    }
    ~RelayProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    int wsPort() const { return m_ws; }
    int apiPort() const { return m_api; }
    const std::string &line() const { return m_line; }
    /* Stops it and answers its exit status (-1 when it did not exit by itself). */
    int stop() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_ws = 0, m_api = 0;
    std::string m_line;
};

struct NodeResult {
    int code = -1;
    std::string out;
};

NodeResult RunNode(const std::vector<std::string> &args) {
    std::string cmd = "node '" + kNodeDir + "/relay_peer.js'";
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    NodeResult r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        config = tmp.write("relay.json", R"({"apiTokens": ["tok-one", "tok-two"],
            "devices": {"dev1": {"routingKey": "rk-1/+x", "browserJwt": "jwt.one"},
                        "dev2": {"routingKey": "rk2", "browserJwt": "jwt.two"}},
            "relayUrl": "wss://127.0.0.1:1/websock", "iceServers": ["stun:127.0.0.1:3478"]})");
    }
    corv_test::TempDir tmp;
    std::string config;
};

} // namespace

TEST_F(Relay, ForwardsBinaryMessagesBetweenTwoWsClientsInOrder) {
    RelayProcess relay({"-f", config, "-v"});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.wsPort()) + "/websock";
    NodeResult r = RunNode({"forward", url, "rk-1/+x"});
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK c 12 messages in order")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK a 12 messages in order")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK e 3 messages in order")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK agent closed")) << r.out;
    EXPECT_EQ(0, relay.stop());
}

TEST_F(Relay, ForwardsOverTls) {
    corv_test::TestCA ca(tmp.path());
    RelayProcess relay({"-f", config, "-C", ca.ip127().cert, "-K", ca.ip127().key});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    std::string url = "wss://127.0.0.1:" + std::to_string(relay.wsPort()) + "/websock";
    NodeResult r = RunNode({"forward", url, "rk2", ca.caCert()});
    EXPECT_EQ(0, r.code) << r.out;

    std::string api = "https://127.0.0.1:" + std::to_string(relay.apiPort());
    NodeResult c = RunNode({"connect", api, "tok-two", "dev2", ca.caCert()});
    EXPECT_NE(std::string::npos, c.out.find("STATUS 200")) << c.out;
}

TEST_F(Relay, RefusesAWrongRoutingKeyAPathAndASecondSide) {
    RelayProcess relay({"-f", config});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.wsPort()) + "/websock";
    NodeResult r = RunNode({"refuse", url, "rk2"});
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_EQ(6u, (size_t)std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
}

TEST_F(Relay, PingsCarryAPayloadAndASideThatNeverAnswersIsDropped) {
    RelayProcess relay({"-f", config, "-i", "1"});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.wsPort()) + "/websock";
    NodeResult r = RunNode({"ping", url, "rk2"});
    EXPECT_EQ(0, r.code) << r.out;
}

TEST_F(Relay, SessionConnectTable) {
    RelayProcess relay({"-f", config});
    ASSERT_GT(relay.apiPort(), 0) << relay.line();
    std::string api = "http://127.0.0.1:" + std::to_string(relay.apiPort());
    struct ConnectCase {
        const char *label;
        const char *token;
        const char *device;
        int code;
    };
    const ConnectCase cases[] = {
        {"right token", "tok-one", "dev1", 200}, {"second token", "tok-two", "dev2", 200},
        {"wrong token", "tok-onf", "dev1", 401}, {"token with a character added", "tok-one1", "dev1", 401},
        {"empty token", "", "dev1", 401},        {"unknown device", "tok-one", "dev9", 404},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.label);
        NodeResult r = RunNode({"connect", api, c.token, c.device});
        ASSERT_EQ(0, r.code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("STATUS " + std::to_string(c.code))) << r.out;
        if (c.code != 200) continue;

        std::string body = r.out.substr(r.out.find("BODY ") + 5);
        xjson_obj_t *root = XJSON_FromStr(nullptr, "%s", body.c_str());
        ASSERT_NE(nullptr, root) << body;
        xjson_obj_t *relayObj = XJSON_GetObject(root, "relay");
        EXPECT_EQ(32u, strlen(XJSON_GetString(XJSON_GetObject(root, "sessionId"))));
        std::string dev = c.device;
        EXPECT_STREQ(dev == "dev1" ? "rk-1/+x" : "rk2",
                     XJSON_GetString(XJSON_GetObject(relayObj, "routingKey")));
        EXPECT_STREQ(dev == "dev1" ? "jwt.one" : "jwt.two",
                     XJSON_GetString(XJSON_GetObject(relayObj, "browserJwt")));
        EXPECT_STREQ("wss://127.0.0.1:1/websock", XJSON_GetString(XJSON_GetObject(relayObj, "relayUrl")));
        EXPECT_STREQ("stun:127.0.0.1:3478",
                     XJSON_GetString(XJSON_GetArrayItem(XJSON_GetObject(relayObj, "iceServers"), 0)));
        XJSON_FreeObject(root);
    }
    /* Two calls never share a session id. */
    NodeResult a = RunNode({"connect", api, "tok-one", "dev1"});
    NodeResult b = RunNode({"connect", api, "tok-one", "dev1"});
    EXPECT_NE(a.out, b.out);
}
