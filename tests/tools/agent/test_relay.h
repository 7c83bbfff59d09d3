#pragma once
/* The relay's end of the agent's WebSocket, for tests that run before (or without) the relay
 * program: a loopback listener that takes the agent's upgrade, answers it as RFC 6455 says, and
 * then carries binary messages to and from the test. The test plays the client through it. */

#include "ws_client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corv_test {

using Bytes = std::vector<uint8_t>;

/* What the test side of a connection does: one protocol packet per message. */
class Transport {
public:
    virtual ~Transport() = default;
    virtual bool Send(const Bytes &msg) = 0;
    /* The next binary message; false after nTimeoutMs or once the connection has ended. */
    virtual bool Receive(Bytes &msg, int nTimeoutMs) = 0;
};

class TestRelay final : public Transport {
public:
    TestRelay();
    ~TestRelay() override;
    uint16_t Port() const { return m_nPort; }
    std::string Url(const std::string &sPath = "/websock") const {
        return "ws://127.0.0.1:" + std::to_string(m_nPort) + sPath;
    }

    /* Accepts the agent and answers its upgrade; the request target is kept. */
    /* Messages in early go out in the same write as the answer, as a relay delivers what it
     * queued for the agent before it joined. */
    bool Accept(int nTimeoutMs, const std::vector<Bytes> &early = {});
    const std::string &Target() const { return m_sTarget; }

    bool Send(const Bytes &msg) override;
    bool Receive(Bytes &msg, int nTimeoutMs) override;

    bool SendPing(const Bytes &payload);
    bool SendClose();
    /* Pong payloads received so far. */
    const std::vector<Bytes> &Pongs() const { return m_pongs; }
    /* Every frame from the agent was masked, as a client's must be. */
    bool AllMasked() const { return m_bAllMasked; }
    bool CloseReceived() const { return m_bClosed; }

private:
    bool WriteAll(const Bytes &b);
    bool ReadSome(int nTimeoutMs);
    int m_nListen = -1;
    int m_nConn = -1;
    uint16_t m_nPort = 0;
    std::string m_sTarget;
    Bytes m_in;
    std::vector<Bytes> m_pongs;
    bool m_bAllMasked = true;
    bool m_bClosed = false;
};

} // namespace corv_test
