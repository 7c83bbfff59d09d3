/*
 * One side of a data-channel connection through the layer, recording what its callbacks report,
 * and the helpers the tests share: payloads, SHA-256, waiting with a deadline, thread and
 * descriptor counts.
 */
#ifndef CORV_TEST_RTC_FIXTURE_H
#define CORV_TEST_RTC_FIXTURE_H

#include "rtc/rtc.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corv_test {

inline std::string Sha256Hex(const std::string &data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)data.data(), data.size(), md);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

/* Bytes that differ at every position of a message, so a lost, repeated or reordered message
 * changes the digest. */
inline std::string Payload(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = 2463534242u ^ seed;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)x;
    }
    return s;
}

inline int CountEntries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) n++;
    closedir(d);
    return n - 2;
}
inline int ThreadCount() {
    return CountEntries("/proc/self/task");
}
inline int FdCount() {
    return CountEntries("/proc/self/fd");
}

/* Everything the callbacks of one side saw, guarded by one lock. */
class RtcSide {
public:
    /* Signalling out: a description (sdp, type) or a candidate (cand, mid) for the other side. */
    std::function<void(const std::string &, const std::string &)> onDescription;
    std::function<void(const std::string &, const std::string &)> onCandidate;
    /* Optional hooks run inside the callbacks, on the layer's thread. */
    std::function<void(RtcSide &, int dc)> onOpenHook;
    std::function<void(RtcSide &, int dc, const char *, int)> onMessageHook;
    std::function<void(RtcSide &, int dc)> onLowHook;

    int pc = -1;
    int dc = -1;

    explicit RtcSide(const rtcConfiguration *config = nullptr) {
        rtcConfiguration zero = {};
        pc = rtcCreatePeerConnection(config ? config : &zero);
        if (pc < 0) return;
        rtcSetUserPointer(pc, this);
        rtcSetLocalDescriptionCallback(pc, [](int, const char *sdp, const char *type, void *p) {
            auto *s = static_cast<RtcSide *>(p);
            if (s->onDescription) s->onDescription(sdp, type);
            s->Record("description:" + std::string(type));
        });
        rtcSetLocalCandidateCallback(pc, [](int, const char *cand, const char *mid, void *p) {
            auto *s = static_cast<RtcSide *>(p);
            if (s->onCandidate) s->onCandidate(cand, mid ? mid : "");
            s->Record(std::string("candidate:") + (mid ? "mid" : "null"));
        });
        rtcSetStateChangeCallback(pc, [](int, rtcState state, void *p) {
            static_cast<RtcSide *>(p)->Record("state:" + std::to_string(state));
        });
        rtcSetDataChannelCallback(pc, [](int, int dc, void *p) {
            auto *s = static_cast<RtcSide *>(p);
            {
                std::lock_guard<std::mutex> lock(s->m_);
                s->dc = dc;
            }
            s->Watch(dc);
            s->Record("datachannel");
        });
    }

    ~RtcSide() {
        if (pc >= 0) rtcDeletePeerConnection(pc);
    }

    int Offer(const char *label = "corvalinth") {
        int id = rtcCreateDataChannel(pc, label);
        if (id >= 0) {
            {
                std::lock_guard<std::mutex> lock(m_);
                dc = id;
            }
            Watch(id);
        }
        return id;
    }

    void Watch(int id) {
        rtcSetOpenCallback(id, [](int id, void *p) {
            auto *s = static_cast<RtcSide *>(p);
            s->Record("open");
            if (s->onOpenHook) s->onOpenHook(*s, id);
        });
        rtcSetClosedCallback(id, [](int, void *p) { static_cast<RtcSide *>(p)->Record("closed"); });
        rtcSetBufferedAmountLowCallback(id, [](int id, void *p) {
            auto *s = static_cast<RtcSide *>(p);
            if (s->onLowHook) s->onLowHook(*s, id);
            s->Record("low");
        });
        rtcSetErrorCallback(id, [](int, const char *err, void *p) {
            static_cast<RtcSide *>(p)->Record(std::string("error:") + err);
        });
        rtcSetMessageCallback(id, [](int id, const char *msg, int size, void *p) {
            auto *s = static_cast<RtcSide *>(p);
            {
                std::lock_guard<std::mutex> lock(s->m_);
                s->messages_++;
                if (size >= 0)
                    s->received_.append(msg, size);
                else
                    s->texts_.push_back(std::string(msg, -size - 1));
                s->afterDelete_ += s->deletedDc_;
            }
            s->cv_.notify_all();
            if (s->onMessageHook) s->onMessageHook(*s, id, msg, size);
        });
    }

    void Record(const std::string &event) {
        {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(event);
        }
        cv_.notify_all();
    }

    /* Waits until pred() holds (evaluated under the lock); false after the deadline. */
    bool WaitFor(const std::function<bool()> &pred, int seconds = 30) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), pred);
    }
    bool WaitEvent(const std::string &event, int seconds = 30) {
        return WaitFor([&] { return HasLocked(event); }, seconds);
    }
    bool WaitBytes(size_t n, int seconds = 30) {
        return WaitFor([&] { return received_.size() >= n; }, seconds);
    }

    bool WaitTexts(size_t n, int seconds = 30) {
        return WaitFor([&] { return texts_.size() >= n; }, seconds);
    }

    bool Has(const std::string &event) {
        std::lock_guard<std::mutex> lock(m_);
        return HasLocked(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_);
        return received_;
    }
    /* Room for n bytes received, so that taking them in never stops to move what came before. */
    void Reserve(size_t n) {
        std::lock_guard<std::mutex> lock(m_);
        received_.reserve(n);
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_);
        return texts_;
    }
    int Messages() {
        std::lock_guard<std::mutex> lock(m_);
        return messages_;
    }
    int Dc() {
        std::lock_guard<std::mutex> lock(m_);
        return dc;
    }
    /* From inside a callback: the channel is deleted now, any later message is counted. */
    void MarkDeleted() {
        std::lock_guard<std::mutex> lock(m_);
        deletedDc_ = 1;
    }
    int MessagesAfterDelete() {
        std::lock_guard<std::mutex> lock(m_);
        return afterDelete_;
    }

private:
    bool HasLocked(const std::string &event) {
        for (auto &e : events_)
            if (e == event) return true;
        return false;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::string received_;
    std::vector<std::string> texts_;
    int messages_ = 0;
    int deletedDc_ = 0;
    int afterDelete_ = 0;
};

/* Wires two sides to each other: descriptions and candidates go straight across, b's description
 * through edit when one is given. */
inline void Connect(RtcSide &a, RtcSide &b, std::function<std::string(const std::string &)> edit = nullptr) {
    a.onDescription = [&b](const std::string &sdp, const std::string &type) {
        EXPECT_EQ(RTC_ERR_SUCCESS, rtcSetRemoteDescription(b.pc, sdp.c_str(), type.c_str()));
    };
    b.onDescription = [&a, edit](const std::string &sdp, const std::string &type) {
        std::string text = edit ? edit(sdp) : sdp;
        EXPECT_EQ(RTC_ERR_SUCCESS, rtcSetRemoteDescription(a.pc, text.c_str(), type.c_str()));
    };
    /* Candidates may still trickle in after a test has deleted the other side. */
    a.onCandidate = [&b](const std::string &cand, const std::string &mid) {
        rtcAddRemoteCandidate(b.pc, cand.c_str(), mid.c_str());
    };
    b.onCandidate = [&a](const std::string &cand, const std::string &mid) {
        rtcAddRemoteCandidate(a.pc, cand.c_str(), mid.c_str());
    };
}

/* Sends data in messages of chunk bytes; false when a send is refused. */
inline bool SendAll(int dc, const std::string &data, size_t chunk) {
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        if (rtcSendMessage(dc, data.data() + off, (int)n) != RTC_ERR_SUCCESS) return false;
    }
    return true;
}

} // namespace corv_test

#endif /* CORV_TEST_RTC_FIXTURE_H */
