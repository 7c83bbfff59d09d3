#pragma once
/* The test's client side of a real relay: a WebSocket client connection (the agent's own client
 * class, joined without the agent role) as the transport of the client half. */

#include "test_relay.h"
#include "ws_client.h"

#include <poll.h>

#include <chrono>
#include <deque>

namespace corv_test {

class WsTransport final : public Transport {
public:
    bool Connect(const std::string &sUrl, std::string &sError) {
        corvagent::WsUrl url;
        return corvagent::ParseWsUrl(sUrl, url, sError) && m_ws.Connect(url, sError);
    }
    bool Send(const Bytes &msg) override { return m_ws.SendBinary(msg.data(), msg.size()); }
    bool Receive(Bytes &msg, int nTimeoutMs) override {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        while (m_queue.empty()) {
            /* A connection that has ended (the relay's close taken with the messages before it) has
             * nothing more to give: waiting on its descriptor, closed by now, would only run the
             * clock out. */
            if (!m_ws.IsOpen()) return false;
            if (!m_ws.HasPending()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                struct pollfd p = {m_ws.Fd(), POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, (int)left.count()) <= 0) return false;
            }
            if (!m_ws.ReadAvailable([this](const uint8_t *p, size_t n) { m_queue.emplace_back(p, p + n); }))
                break;
        }
        if (m_queue.empty()) return false;
        msg = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    corvagent::WsClient &Client() { return m_ws; }

private:
    corvagent::WsClient m_ws;
    std::deque<Bytes> m_queue;
};

} // namespace corv_test
