/*
 * A relay under the test's control, for the client's trust boundary: it listens on loopback, answers
 * one WebSocket upgrade as a relay would, then sends whatever the test scripts (frames of any shape,
 * packets built by hand) and reads the client's frames only when the test asks, so a relay that
 * never reads is the default.
 */
#ifndef CORV_TEST_HOSTILE_RELAY_H
#define CORV_TEST_HOSTILE_RELAY_H

#include <cstdint>
#include <string>

namespace corv_test {

struct WsFrame {
    uint8_t nOpcode = 0;
    bool bFin = false;
    std::string payload;
};

class HostileRelay {
public:
    HostileRelay();
    ~HostileRelay();
    HostileRelay(const HostileRelay &) = delete;
    HostileRelay &operator=(const HostileRelay &) = delete;

    int Port() const { return m_nPort; }
    std::string Url() const;

    /* Takes the next connection and answers its upgrade (101, matching accept value), or with the
     * bytes of answer when given. */
    bool Accept(int timeoutMs = 15000, const std::string &answer = "");
    /* The Sec-WebSocket-Key of the last upgrade. */
    const std::string &Key() const { return m_key; }
    /* Shrinks this side's receive buffer, so that a client writing to a relay that does not read
     * fills it quickly. Before Accept. */
    void SetSmallReceiveBuffer() { m_bSmallRcv = true; }

    /* An unmasked server frame; false once the client is gone. */
    bool Send(uint8_t nOpcode, const std::string &payload, bool bFin = true);
    /* Bytes as they stand, for frames the test builds itself. */
    bool SendRaw(const std::string &bytes);
    /* Only the header of a frame announcing nLength bytes (the payload never follows). */
    bool SendHeaderOnly(uint8_t nOpcode, uint64_t nLength, bool bFin = true);
    /* The next whole client frame (unmasked); false on time-out or when the client closed. */
    bool Read(WsFrame *pFrame, int timeoutMs = 15000);
    /* The next binary frame, skipping pings, pongs and text; false as Read. */
    bool ReadBinary(std::string *pPayload, int timeoutMs = 15000);
    /* True once the client has closed its end (everything it sent still in flight is discarded). */
    bool WaitClosed(int timeoutMs = 15000);
    void Close();

private:
    bool Fill(size_t nWant, int timeoutMs);
    int m_listen = -1, m_conn = -1, m_nPort = 0;
    bool m_bSmallRcv = false;
    std::string m_key, m_in;
};

} // namespace corv_test

#endif /* CORV_TEST_HOSTILE_RELAY_H */
