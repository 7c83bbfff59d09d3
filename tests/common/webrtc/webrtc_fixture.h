/*
 * What the WebRTC link tests share: a thread-safe capture of the logger (the link logs from the
 * layer's threads), a recorder of one link's outgoing signalling and incoming data, and an event
 * pump that plays the event thread for any number of links.
 */
#ifndef CORV_TEST_WEBRTC_FIXTURE_H
#define CORV_TEST_WEBRTC_FIXTURE_H

#include "data/json.h"
#include "sys/log.h"
#include "webrtc/webrtc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

namespace corv_test {

class SafeLogCapture {
public:
    SafeLogCapture() {
        XLog_Init("corvtest", XLOG_ALL, XTRUE);
        XLog_FlagsSet(XLOG_ALL);
        XLog_ScreenLogSet(XFALSE);
        XLog_FileLogSet(XFALSE);
        XLog_CallbackSet(&SafeLogCapture::Collect, this);
    }
    ~SafeLogCapture() { XLog_Destroy(); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    size_t Count(const std::string &needle) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const std::string &l : m_lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    bool Has(const std::string &needle) { return Count(needle) > 0; }
    xlog_flag_t LastFlag() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_flags.empty() ? (xlog_flag_t)0 : m_flags.back();
    }
    /* Index of the first line holding the text at or after from; -1 when none. */
    int Find(const std::string &needle, int from = 0) {
        std::lock_guard<std::mutex> g(m_lock);
        for (size_t i = (size_t)from; i < m_lines.size(); i++)
            if (m_lines[i].find(needle) != std::string::npos) return (int)i;
        return -1;
    }

private:
    static int Collect(const char *pLog, size_t nLength, xlog_flag_t eFlag, void *pCtx) {
        SafeLogCapture *self = (SafeLogCapture *)pCtx;
        std::lock_guard<std::mutex> g(self->m_lock);
        std::string line(pLog, nLength);
        while (!line.empty() && line.back() == '\n') line.pop_back();
        self->m_lines.push_back(line);
        self->m_flags.push_back(eFlag);
        return -1;
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::vector<xlog_flag_t> m_flags;
};

/* One parsed signalling message. */
struct Signal {
    std::string text, action, sdp, candidate, mid;
};

inline Signal ParseSignal(const std::string &text) {
    Signal s;
    s.text = text;
    xjson_t json;
    XJSON_Init(&json);
    if (XJSON_Parse(&json, NULL, text.data(), text.size()) == 1) {
        xjson_obj_t *root = json.pRootObj;
        if (std::string(XJSON_GetString(XJSON_GetObject(root, "type"))) == "webrtc") {
            s.action = XJSON_GetString(XJSON_GetObject(root, "action"));
            s.sdp = XJSON_GetString(XJSON_GetObject(root, "sdp"));
            s.candidate = XJSON_GetString(XJSON_GetObject(root, "candidate"));
            s.mid = XJSON_GetString(XJSON_GetObject(root, "sdpMid"));
        }
    }
    XJSON_Destroy(&json);
    return s;
}

/* A link with its callbacks recorded; everything here runs on the event thread (the pump). */
class LinkSide {
public:
    std::vector<Signal> signals;
    std::vector<std::string> received;
    std::function<void(LinkSide &, const std::string &)> onData; /* optional, inside the callback */
    corvalinth_webrtc_t link;

    LinkSide() {
        Corvalinth_WebRTC_Init(&link);
        link.signalCb = [](const char *pJson, size_t nLength, void *pCtx) {
            ((LinkSide *)pCtx)->signals.push_back(ParseSignal(std::string(pJson, nLength)));
        };
        link.pSignalCtx = this;
        link.dataCb = [](const uint8_t *pData, size_t nLength, void *pCtx) {
            LinkSide *self = (LinkSide *)pCtx;
            std::string msg((const char *)pData, nLength);
            self->received.push_back(msg);
            if (self->onData) self->onData(*self, msg);
        };
        link.pDataCtx = this;
        /* Nothing may leave the machine: a STUN server on the loopback that does not answer. */
        corvalinth_ice_server_t local[1] = {"stun:127.0.0.1:3478"};
        Corvalinth_WebRTC_SetIceServers(&link, local, 1);
    }
    ~LinkSide() { Corvalinth_WebRTC_Clear(&link); }
    LinkSide(const LinkSide &) = delete;
    LinkSide &operator=(const LinkSide &) = delete;
};

/* Plays the event thread: waits on the links' notification sockets and processes their queues
 * until the condition holds or the time runs out. */
inline bool Pump(const std::vector<LinkSide *> &sides, const std::function<bool()> &done,
                 int timeoutMs = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::vector<pollfd> fds;
        for (LinkSide *s : sides) fds.push_back({Corvalinth_WebRTC_GetPipeFd(&s->link), POLLIN, 0});
        if (poll(fds.data(), fds.size(), 20) < 0) continue;
        for (size_t i = 0; i < sides.size(); i++)
            if (fds[i].revents & POLLIN) Corvalinth_WebRTC_ProcessQueue(&sides[i]->link);
    }
    return true;
}

} // namespace corv_test

#endif /* CORV_TEST_WEBRTC_FIXTURE_H */
