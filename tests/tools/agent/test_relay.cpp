/*
 * Plays the server side of a single WebSocket connection on a loopback TCP socket. Accept has to
 * succeed first, because sending and receiving use the connection it stores. Incoming bytes, from
 * the upgrade request onwards, collect in m_in, so frame bytes that arrive together with the
 * request are kept for Receive. Receive takes whole frames off the front of that buffer and
 * records pongs, masking and the close on the way. There is no background thread, so those records
 * advance only while a test is inside Receive.
 */
#include "test_relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corv_test {

using corvagent::WsEncodeFrame;
using corvagent::WsOpcode;

TestRelay::TestRelay() {
    m_nListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(a);
    // The port was left at zero, so the system picks a free one and getsockname reads it back. If
    // a step fails, m_nPort stays 0.
    if (::bind(m_nListen, (struct sockaddr *)&a, sizeof(a)) == 0 && ::listen(m_nListen, 4) == 0 &&
        ::getsockname(m_nListen, (struct sockaddr *)&a, &nLen) == 0)
        m_nPort = ntohs(a.sin_port);
}

TestRelay::~TestRelay() {
    if (m_nConn >= 0) ::close(m_nConn);
    if (m_nListen >= 0) ::close(m_nListen);
}

// The timeout applies to each wait separately, first for the connection and then for every read,
// so the whole call can take longer.
bool TestRelay::Accept(int nTimeoutMs, const std::vector<Bytes> &early) {
    struct pollfd p = {m_nListen, POLLIN, 0};
    if (::poll(&p, 1, nTimeoutMs) <= 0) return false;
    m_nConn = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (m_nConn < 0) return false;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    int nOne = 1;
    ::setsockopt(m_nConn, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    std::string sReq;
    // The request may arrive in pieces, so the text is rebuilt from the whole buffer after each
    // read.
    while (sReq.find("\r\n\r\n") == std::string::npos) {
        if (!ReadSome(nTimeoutMs)) return false;
        sReq.assign(m_in.begin(), m_in.end());
    }
    const size_t nEnd = sReq.find("\r\n\r\n") + 4;
    m_in.erase(m_in.begin(), m_in.begin() + (long)nEnd);
    // The target lies between the first two spaces: in "GET /websock HTTP/1.1" they are at 3 and
    // 12, which gives 8 characters from position 4.
    const size_t nSp1 = sReq.find(' '), nSp2 = sReq.find(' ', nSp1 + 1);
    m_sTarget = sReq.substr(nSp1 + 1, nSp2 - nSp1 - 1);
    std::string sKey;
    const size_t nKey = sReq.find("Sec-WebSocket-Key:");
    if (nKey != std::string::npos) {
        // 18 is the length of the header name with its colon.
        const size_t nStart = sReq.find_first_not_of(' ', nKey + 18);
        sKey = sReq.substr(nStart, sReq.find("\r\n", nStart) - nStart);
    }
    if (sReq.rfind("GET ", 0) != 0 || sKey.empty()) return false;
    const std::string sAnswer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        corvagent::WsAcceptFor(sKey) + "\r\n\r\n";
    Bytes answer(sAnswer.begin(), sAnswer.end());
    for (const Bytes &m : early) {
        const Bytes frame = WsEncodeFrame(WsOpcode::Binary, m.data(), m.size(), false);
        answer.insert(answer.end(), frame.begin(), frame.end());
    }
    return WriteAll(answer);
}

bool TestRelay::Send(const Bytes &msg) {
    return WriteAll(WsEncodeFrame(WsOpcode::Binary, msg.data(), msg.size(), false));
}

bool TestRelay::SendPing(const Bytes &payload) {
    return WriteAll(WsEncodeFrame(WsOpcode::Ping, payload.data(), payload.size(), false));
}

bool TestRelay::SendClose() {
    // Status 1000, normal closure, in network byte order: 3 * 256 + 232.
    const uint8_t code[2] = {0x03, 0xE8};
    return WriteAll(WsEncodeFrame(WsOpcode::Close, code, 2, false));
}

bool TestRelay::Receive(Bytes &msg, int nTimeoutMs) {
    // The deadline is fixed once, so pongs and partial frames do not extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        // The buffer always starts at a frame boundary here, and the mask bit is in the second
        // byte.
        if (m_in.size() >= 2) {
            if (!(m_in[1] & 0x80)) m_bAllMasked = false;
            // A new reader parses the buffer from its start on each pass; m_in alone carries an
            // incomplete frame over to the next one.
            corvagent::WsFrameReader reader(corvagent::WsClient::kMaxMessage);
            reader.Feed(m_in.data(), m_in.size());
            corvagent::WsFrameReader::Frame f;
            const int n = reader.Next(f);
            if (n < 0) return false;
            if (n > 0) {
                /* Measure the frame to drop it from our buffer: re-encode its header length. */
                size_t nHdr = 2 +
                              ((m_in[1] & 0x7F) == 126   ? 2
                               : (m_in[1] & 0x7F) == 127 ? 8
                                                         : 0) +
                              ((m_in[1] & 0x80) ? 4 : 0);
                // For a masked payload of 200 bytes the length code is 126, so the header is 2 + 2
                // + 4 = 8 bytes and 208 are dropped. This comes before the branches below, since
                // each of them leaves this pass.
                m_in.erase(m_in.begin(), m_in.begin() + (long)(nHdr + f.payload.size()));
                if (f.eOpcode == WsOpcode::Pong) {
                    m_pongs.push_back(f.payload);
                    continue;
                }
                // CloseReceived lets a test tell this false from a timeout.
                if (f.eOpcode == WsOpcode::Close) {
                    m_bClosed = true;
                    return false;
                }
                if (f.eOpcode == WsOpcode::Binary && f.bFin) {
                    msg = std::move(f.payload);
                    return true;
                }
                // Other frames, including fragments of a binary message, are discarded.
                continue;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Reached only when no complete frame is buffered, so a message already received is
        // returned even with a timeout of 0.
        if (left.count() <= 0 || !ReadSome((int)left.count())) return false;
    }
}

bool TestRelay::WriteAll(const Bytes &b) {
    size_t nDone = 0;
    while (nDone < b.size()) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a signal that would end the test program.
        const ssize_t n = ::send(m_nConn, b.data() + nDone, b.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) return false;
        nDone += (size_t)n;
    }
    return true;
}

// Does one read and appends what came, which may be part of a frame or several. Timeout, end of
// connection and error all give false.
bool TestRelay::ReadSome(int nTimeoutMs) {
    struct pollfd p = {m_nConn, POLLIN, 0};
    if (::poll(&p, 1, nTimeoutMs) <= 0) return false;
    uint8_t buf[65536];
    const ssize_t n = ::recv(m_nConn, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    m_in.insert(m_in.end(), buf, buf + n);
    return true;
}

} // namespace corv_test
