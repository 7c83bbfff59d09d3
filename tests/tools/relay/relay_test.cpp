/*
 * Runs the corvrelay binary as a child process and judges it from outside, over its WebSocket and
 * API ports. Each test starts a relay on the configuration the fixture wrote, takes the ports from
 * its first output line and checks that they are not zero before building a URL. Most tests then
 * hand the work to a Node script, whose first argument picks the scenario, and judge its exit code
 * and printed text, so the expected strings here must match what the script prints. The
 * backpressure test uses hand-made sockets instead, because it has to control when each side reads
 * and writes.
 */
#include <gtest/gtest.h>

#include "data/json.h"
#include "process.h"
#include "tempdir.h"
#include "testca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kNodeDir = std::string(CORV_SOURCE_DIR) + "/tests/tools/relay/node";
const std::string kRelay = std::string(CORV_BINARY_DIR) + "/tools/relay/corvrelay";

/* corvrelay as a child process of the test; its first line names both ports. Its log (-v) goes to the
 * test's own standard error, since nothing reads it while a flood runs. */
class RelayProcess {
public:
    // Blocks until the first line arrives or the wait of 20000 runs out. If the line is anything
    // else, both ports stay 0, which is why tests assert on a port first and print line() when
    // that fails.
    explicit RelayProcess(const std::vector<std::string> &args) : m_proc(Argv(args), true) {
        m_proc.ReadLine(&m_line, 20000);
        unsigned ws = 0, api = 0;
        if (sscanf(m_line.c_str(), "corvrelay listening ws=%u api=%u", &ws, &api) == 2) {
            m_ws = (int)ws;
            m_api = (int)api;
        }
    }
    int wsPort() const { return m_ws; }
    int apiPort() const { return m_api; }
    pid_t pid() const { return m_proc.Pid(); }
    const std::string &line() const { return m_line; }
    /* Stops it and answers its exit status (-1 when it did not exit by itself). */
    int stop() {
        // nExit starts at -1 and is answered only if the wait succeeds, so a relay that ignores
        // the signal cannot pass for one that ended with status 0.
        m_proc.Signal(SIGTERM);
        int nExit = -1;
        return m_proc.Wait(30000, &nExit) ? nExit : -1;
    }

private:
    // Static because the constructor's initializer list calls it before any member exists. The
    // program path goes first, as argv[0].
    static std::vector<std::string> Argv(const std::vector<std::string> &args) {
        std::vector<std::string> argv{kRelay};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    corv_test::Process m_proc;
    int m_ws = 0, m_api = 0;
    std::string m_line;
};

// The code stays -1 when the command could not be started or was ended by a signal; out holds
// standard output and standard error mixed.
struct NodeResult {
    int code = -1;
    std::string out;
};

// Blocks until the script ends. The command passes through a shell, so each argument is wrapped in
// single quotes: that keeps the & of a URL harmless and an empty token present as ''. An argument
// must not contain a single quote itself.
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
        // SessionConnectTable expects these values back literally, so a change here needs the same
        // change there. The first routing key holds / and +, and a + in a query string is commonly
        // decoded as a space, so it passes only if both ends encode and decode it alike.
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
    // The exit code alone would not show how many messages arrived, so the script's own tally is
    // required for each group.
    EXPECT_NE(std::string::npos, r.out.find("OK c 12 messages in order")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK a 12 messages in order")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK e 3 messages in order")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("OK agent closed")) << r.out;
    EXPECT_EQ(0, relay.stop());
}

TEST_F(Relay, ForwardsOverTls) {
    corv_test::TestCA ca(tmp.path());
    // One certificate serves both ports: the same relay is reached below as wss and as https, each
    // time with the test CA handed to the script.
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
    // One line is expected for each of six outcomes, so a script that ends early with status 0
    // still fails. Standard error is part of the output, so a stray warning from Node would be
    // counted too.
    EXPECT_EQ(6u, (size_t)std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
}

TEST_F(Relay, PingsCarryAPayloadAndASideThatNeverAnswersIsDropped) {
    RelayProcess relay({"-f", config, "-i", "1"});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.wsPort()) + "/websock";
    NodeResult r = RunNode({"ping", url, "rk2"});
    EXPECT_EQ(0, r.code) << r.out;
}

/* A side that reads slowly behind a flood answers each ping late, but it does read: the relay keeps
 * it, and the side whose reading the relay itself stopped is not judged on a pong it does not read. */
TEST_F(Relay, AClientReadingSlowlyBehindAFloodStaysJoined) {
    /* Its backlog takes the reader several times the two ping intervals a silent side gets. */
    RelayProcess relay({"-f", config, "-i", "2", "-v"});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    std::string url = "ws://127.0.0.1:" + std::to_string(relay.wsPort()) + "/websock";
    NodeResult r = RunNode({"slow", url, "rk2", "8"});
    EXPECT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("messages in order to a slow reader")) << r.out;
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
    // The wrong tokens are near misses: tok-onf differs only in its last character, and tok-one1
    // starts with a valid token, so a comparison that stops at the shorter length would let it in.
    // The empty token would likewise match a comparison over zero characters.
    const ConnectCase cases[] = {
        {"right token", "tok-one", "dev1", 200}, {"second token", "tok-two", "dev2", 200},
        {"wrong token", "tok-onf", "dev1", 401}, {"token with a character added", "tok-one1", "dev1", 401},
        {"empty token", "", "dev1", 401},        {"unknown device", "tok-one", "dev9", 404},
    };
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.label);
        NodeResult r = RunNode({"connect", api, c.token, c.device});
        // The script exits with 0 for a refused call as well; a 401 or 404 shows only in the
        // STATUS text.
        ASSERT_EQ(0, r.code) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("STATUS " + std::to_string(c.code))) << r.out;
        if (c.code != 200) continue;

        // Skips the five characters of the marker and takes all that follows as JSON, so the
        // script has to print the body last.
        std::string body = r.out.substr(r.out.find("BODY ") + 5);
        // The body is passed as an argument to "%s" so that a percent sign in it is not taken for
        // a format.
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
        // The tree is freed by hand. The checks since the parse are EXPECTs, which carry on after
        // a failure, so this line is still reached.
        XJSON_FreeObject(root);
    }
    /* Two calls never share a session id. */
    NodeResult a = RunNode({"connect", api, "tok-one", "dev1"});
    NodeResult b = RunNode({"connect", api, "tok-one", "dev1"});
    EXPECT_NE(a.out, b.out);
}

namespace {

/* A raw WebSocket side of a relay room: the upgrade by hand, then bytes as a hostile peer wants. */
class RawSide {
public:
    // Any failure returns early and leaves up() false, so a test must assert up() before using the
    // descriptor.
    RawSide(int port, const std::string &query) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, (sockaddr *)&sa, sizeof(sa)) != 0) return;
        std::string req = "GET /websock?" + query +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (send(m_fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) return;
        std::string answer;
        // Reads one byte at a time so as to stop exactly at the blank line: frames that follow the
        // answer at once stay in the socket for the test.
        char c;
        while (answer.find("\r\n\r\n") == std::string::npos && recv(m_fd, &c, 1, 0) == 1) answer.push_back(c);
        m_bUp = answer.rfind("HTTP/1.1 101", 0) == 0 || answer.rfind("HTTP/1.0 101", 0) == 0;
    }
    ~RawSide() {
        if (m_fd >= 0) close(m_fd);
    }
    int fd() const { return m_fd; }
    bool up() const { return m_bUp; }

private:
    int m_fd = -1;
    bool m_bUp = false;
};

} // namespace

/* A client that never reads cannot make the relay hold what its agent sends: the relay stops
 * reading the agent once the client's queue is full, holds a bounded amount, and delivers every
 * frame in order once the client reads again. */
TEST_F(Relay, StopsReadingASideWhileTheOtherSideDoesNotRead) {
    // The reading loop below accepts nothing but binary frames, and neither raw side answers
    // pings, so a ping would upset this test.
    RelayProcess relay({"-f", config, "-i", "0"});
    ASSERT_GT(relay.wsPort(), 0) << relay.line();
    RawSide client(relay.wsPort(), "rk=rk2");
    ASSERT_TRUE(client.up());
    RawSide agent(relay.wsPort(), "rk=rk2&role=agent");
    ASSERT_TRUE(agent.up());

    /* Masked binary frames (key 0) of 60000 bytes, each starting with its number. */
    const size_t kPayload = 60000, kTry = 96u << 20;
    // 0xFE is the mask bit 0x80 plus length code 126, which announces two length bytes: 60000 is
    // 0xEA60, so they are EA and 60. This form fits payloads of 126 to 65535 bytes only. With the
    // four mask bytes a frame takes 60008 bytes.
    auto frameOf = [&](uint32_t n) {
        std::string f = {(char)0x82, (char)0xFE, (char)(kPayload >> 8), (char)(kPayload & 0xFF), 0, 0, 0, 0};
        std::string payload(kPayload, (char)(n & 0xFF));
        memcpy(&payload[0], &n, sizeof(n));
        return f + payload;
    };
    const size_t kFrame = frameOf(0).size();
    // A blocking send would hang here once the relay stops reading; non-blocking, the full socket
    // shows up as EAGAIN.
    fcntl(agent.fd(), F_SETFL, fcntl(agent.fd(), F_GETFL) | O_NONBLOCK);
    // Counts bytes, not frames, since send may take part of a frame. At 150000 the current frame
    // is number 2 (150000 / 60008) and its next byte is at offset 29984.
    size_t sent = 0;
    std::string current;
    auto stallSince = std::chrono::steady_clock::now();
    auto end = stallSince + std::chrono::seconds(20);
    while (sent < kTry && std::chrono::steady_clock::now() < end) {
        if (sent % kFrame == 0) current = frameOf((uint32_t)(sent / kFrame));
        size_t off = sent % kFrame;
        ssize_t n = send(agent.fd(), current.data() + off, kFrame - off, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            stallSince = std::chrono::steady_clock::now();
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        // Two seconds without a single byte accepted count as held back; each successful send
        // restarts that clock.
        if (std::chrono::steady_clock::now() - stallSince > std::chrono::seconds(2)) break; /* held back */
        pollfd p{agent.fd(), POLLOUT, 0};
        poll(&p, 1, 50);
    }
    // The figure includes what sits in the kernel's socket buffers on the way, not just what the
    // relay holds, hence a bound well above zero but far below the 96 MiB on offer.
    EXPECT_LT(sent, (size_t)40 << 20) << "the relay kept taking what its client could not take";
    if (getenv("CORV_SANITIZED") == nullptr) { /* shadow memory makes the sanitized figure meaningless */
        // A peak covers the relay's whole life so far, and it is read while the process still
        // runs.
        EXPECT_LT(corv_test::PeakRssKiB(relay.pid()), 48 * 1024) << "the relay held the backlog";
    }

    /* The agent finishes its last frame while the client reads everything. */
    size_t frames = (sent + kFrame - 1) / kFrame;
    // The rest of the frame may fit only after the client has drained something, so sending it
    // from this thread before reading could block for good. The lambda borrows sent and current,
    // which stay unchanged until the join.
    std::thread rest([&] {
        fcntl(agent.fd(), F_SETFL, fcntl(agent.fd(), F_GETFL) & ~O_NONBLOCK);
        size_t off = sent % kFrame;
        if (off) send(agent.fd(), current.data() + off, kFrame - off, MSG_NOSIGNAL);
    });
    std::string wire;
    size_t got = 0;
    char buf[65536];
    auto readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < frames && std::chrono::steady_clock::now() < readEnd) {
        pollfd p{client.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(client.fd(), buf, sizeof(buf), 0);
        if (n <= 0) break;
        wire.append(buf, (size_t)n);
        /* Server frames are unmasked: 0x82 0x7E len16 payload. */
        size_t at = 0;
        // A server frame takes 60004 bytes here, having no mask. One recv may end inside a frame,
        // so only whole ones are taken and the remainder waits in wire.
        while (wire.size() - at >= 4 + kPayload) {
            ASSERT_EQ((char)0x82, wire[at]);
            ASSERT_EQ(126, (uint8_t)wire[at + 1]);
            uint32_t number = 0;
            memcpy(&number, wire.data() + at + 4, sizeof(number));
            ASSERT_EQ(got, number) << "frames lost or reordered";
            got++;
            at += 4 + kPayload;
        }
        wire.erase(0, at);
    }
    rest.join();
    EXPECT_EQ(frames, got);
}
