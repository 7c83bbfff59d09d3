/* The layer against the real libdatachannel: a Node.js peer (node-datachannel) in its own
 * process, signalled through its standard input and output. */
#include "rtc_fixture.h"

#include <openssl/evp.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

using namespace corv_test;

namespace {

constexpr size_t kMiB = 1024 * 1024;

std::string Base64(const std::string &in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)out.data(), (const unsigned char *)in.data(), (int)in.size());
    out.resize(n);
    return out;
}

std::string Unbase64(const std::string &in) {
    std::string out(3 * in.size() / 4 + 3, '\0');
    int n = EVP_DecodeBlock((unsigned char *)out.data(), (const unsigned char *)in.data(), (int)in.size());
    if (n < 0) return "";
    size_t pad = 0;
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; i--) pad++;
    out.resize(n - pad);
    return out;
}

/* node peer.js in a child process; every line it prints is handed to onLine on a reader thread. */
class NodePeer {
public:
    std::function<void(const std::string &word, const std::string &rest)> onLine;

    bool Start(const std::string &role, size_t bytes, size_t chunk) {
        std::string script = std::string(CORV_SOURCE_DIR) + "/tests/rtc/node/peer.js";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string b = std::to_string(bytes), c = std::to_string(chunk);
        const char *argv[] = {"node", script.c_str(), role.c_str(), b.c_str(), c.c_str(), nullptr};
        int rc = posix_spawnp(&pid_, "node", &fa, nullptr, (char *const *)argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        reader_ = std::thread([this] { ReadLines(); });
        return true;
    }

    void Send(const std::string &line) {
        std::lock_guard<std::mutex> lock(writeLock_);
        std::string l = line + "\n";
        for (size_t off = 0; off < l.size();) {
            ssize_t n = write(toChild_, l.data() + off, l.size() - off);
            if (n <= 0) return;
            off += (size_t)n;
        }
    }

    /* The value of the first line "<word> <value>" (or "" for a bare word); false on timeout. */
    bool Wait(const std::string &word, std::string *value = nullptr, int seconds = 30) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            for (auto &l : lines_)
                if (l.first == word) {
                    if (value) *value = l.second;
                    return true;
                }
            return false;
        });
    }

    /* Ends the peer with its close line, and the process by force if it does not exit. */
    int Stop() {
        if (pid_ < 0) return -1;
        Send("close");
        int status = -1;
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (i == 99) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        pid_ = -1;
        close(toChild_);
        if (reader_.joinable()) reader_.join();
        close(fromChild_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~NodePeer() { Stop(); }

private:
    void ReadLines() {
        std::string buf;
        char tmp[4096];
        for (;;) {
            ssize_t n = read(fromChild_, tmp, sizeof tmp);
            if (n <= 0) return;
            buf.append(tmp, (size_t)n);
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                size_t sp = line.find(' ');
                std::string word = line.substr(0, sp),
                            rest = sp == std::string::npos ? "" : line.substr(sp + 1);
                if (onLine) onLine(word, rest);
                {
                    std::lock_guard<std::mutex> lock(m_);
                    lines_.emplace_back(word, rest);
                }
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::thread reader_;
    std::mutex writeLock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

/* Signalling between the layer's side and the node peer. */
void Wire(RtcSide &side, NodePeer &node) {
    side.onDescription = [&node](const std::string &sdp, const std::string &type) {
        node.Send("description " + type + " " + Base64(sdp));
    };
    side.onCandidate = [&node](const std::string &cand, const std::string &mid) {
        node.Send("candidate " + mid + " " + cand);
    };
    node.onLine = [&side](const std::string &word, const std::string &rest) {
        size_t sp = rest.find(' ');
        if (sp == std::string::npos) return;
        if (word == "description") {
            std::string type = rest.substr(0, sp), sdp = Unbase64(rest.substr(sp + 1));
            EXPECT_EQ(RTC_ERR_SUCCESS, rtcSetRemoteDescription(side.pc, sdp.c_str(), type.c_str()));
        } else if (word == "candidate") {
            EXPECT_EQ(RTC_ERR_SUCCESS, rtcAddRemoteCandidate(side.pc, rest.substr(sp + 1).c_str(),
                                                             rest.substr(0, sp).c_str()));
        }
    };
}

struct InteropCase {
    bool layerOffers;
    size_t chunk;
};

TEST(RtcInterop, CarriesAMebibyteEachWayWithLibdatachannel) {
    /* Up to the whole size each message arrives as one; larger ones, which our side announces it
     * takes here, arrive in pieces. */
    for (const InteropCase &c :
         {InteropCase{true, 16 * 1024}, InteropCase{false, 16 * 1024},
          InteropCase{true, RTC_WHOLE_MESSAGE_SIZE}, InteropCase{false, RTC_WHOLE_MESSAGE_SIZE},
          InteropCase{true, RTC_MAX_MESSAGE_SIZE}, InteropCase{false, RTC_MAX_MESSAGE_SIZE}}) {
        SCOPED_TRACE(std::string(c.layerOffers ? "layer offers" : "node offers") + ", chunk " +
                     std::to_string(c.chunk));
        rtcConfiguration config = {};
        config.maxMessageSize = RTC_MAX_MESSAGE_SIZE;
        RtcSide side(&config);
        ASSERT_GE(side.pc, 0);
        NodePeer node;
        Wire(side, node);
        ASSERT_TRUE(node.Start(c.layerOffers ? "answer" : "offer", kMiB, c.chunk)) << "node did not start";
        if (c.layerOffers) {
            ASSERT_GE(side.Offer(), 0);
        }

        ASSERT_TRUE(side.WaitEvent("open"));
        ASSERT_TRUE(node.Wait("open"));
        if (!c.layerOffers) {
            EXPECT_TRUE(side.Has("datachannel"));
        }
        std::string data = Payload(kMiB, 7);
        ASSERT_TRUE(SendAll(side.Dc(), data, c.chunk));

        std::string nodeSent, nodeReceived;
        ASSERT_TRUE(node.Wait("sent", &nodeSent));
        ASSERT_TRUE(side.WaitBytes(kMiB));
        EXPECT_EQ(nodeSent, Sha256Hex(side.Received()));
        if (c.chunk <= RTC_WHOLE_MESSAGE_SIZE) {
            EXPECT_EQ((int)((kMiB + c.chunk - 1) / c.chunk), side.Messages())
                << "messages were cut or merged";
        }
        ASSERT_TRUE(node.Wait("received", &nodeReceived));
        EXPECT_EQ(Sha256Hex(data), nodeReceived);

        /* Closing our end reaches libdatachannel as a close. */
        ASSERT_EQ(RTC_ERR_SUCCESS, rtcClose(side.Dc()));
        EXPECT_TRUE(node.Wait("closed"));
        EXPECT_TRUE(side.WaitEvent("closed"));
        EXPECT_EQ(0, node.Stop());
    }
}

TEST(RtcInterop, LibdatachannelClosingReachesTheLayer) {
    RtcSide side;
    ASSERT_GE(side.pc, 0);
    NodePeer node;
    Wire(side, node);
    ASSERT_TRUE(node.Start("offer", 1024, 1024));
    ASSERT_TRUE(side.WaitEvent("open"));
    ASSERT_TRUE(side.WaitBytes(1024));
    node.Send("close");
    /* libdatachannel aborts the association; webrtcbin alone would keep the channel open. */
    EXPECT_TRUE(side.WaitEvent("closed", 10));
    EXPECT_EQ(0, node.Stop());
}

} // namespace
