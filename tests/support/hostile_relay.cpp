/*
 * Plays the server end of one WebSocket connection on loopback. Accept takes a client and answers
 * its upgrade, after which the Send methods write frames and Read takes the client's frames apart.
 * What is kept of the client's bytes comes in through Fill and gathers in m_in, and Accept and
 * Read cut their part off its front, so bytes that arrive early wait there for the next call.
 * Waits that take several steps work against a deadline on the monotonic clock, so the steps share
 * one time limit.
 */
#include "hostile_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace corv_test {

namespace {

uint64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// The accept value is the base64 form of the SHA-1 of the key followed by the WebSocket standard's
// fixed GUID. The 20 digest bytes become 28 characters and a terminator, which out has room for; n
// does not count the terminator.
std::string AcceptValue(const std::string &key) {
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)joined.data(), joined.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, sizeof(digest));
    return std::string((const char *)out, (size_t)n);
}

// send may take only part of the bytes, hence the loop. There is no time limit: it blocks while
// the client's side is full. MSG_NOSIGNAL turns a vanished client into a false result instead of
// SIGPIPE.
bool WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Lengths up to 125 fit the second byte; 126 and 127 there announce a 16-bit or 64-bit big-endian
// length. A payload of 300 gives 126, 0x01, 0x2C. The mask bit stays clear, as in frames from a
// server.
std::string Header(uint8_t nOpcode, uint64_t nLength, bool bFin) {
    std::string h;
    h.push_back((char)((bFin ? 0x80 : 0) | (nOpcode & 0x0F)));
    if (nLength < 126) {
        h.push_back((char)nLength);
    } else if (nLength <= 0xFFFF) {
        h.push_back((char)126);
        h.push_back((char)(nLength >> 8));
        h.push_back((char)nLength);
    } else {
        h.push_back((char)127);
        for (int i = 7; i >= 0; i--) h.push_back((char)(nLength >> (8 * i)));
    }
    return h;
}

} // namespace

HostileRelay::HostileRelay() {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is still 0 from the memset, so the kernel picks a free one and getsockname reads it
    // back. On a failure m_nPort stays 0.
    if (bind(m_listen, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(m_listen, 4) != 0 ||
        getsockname(m_listen, (struct sockaddr *)&addr, &len) != 0)
        return;
    m_nPort = ntohs(addr.sin_port);
}

HostileRelay::~HostileRelay() {
    Close();
    if (m_listen >= 0) close(m_listen);
}

std::string HostileRelay::Url() const {
    return "ws://127.0.0.1:" + std::to_string(m_nPort) + "/websock";
}

// Drops the connection and its unread bytes, so the next one does not start with old data. The
// listener stays open for another Accept.
void HostileRelay::Close() {
    if (m_conn >= 0) close(m_conn);
    m_conn = -1;
    m_in.clear();
}

// nWant is the total size m_in must reach, not the number of further bytes, and one recv may bring
// more than that. On false, whatever did arrive stays in m_in.
bool HostileRelay::Fill(size_t nWant, int timeoutMs) {
    uint64_t deadline = NowMs() + (uint64_t)timeoutMs;
    while (m_in.size() < nWant) {
        uint64_t now = NowMs();
        // Leaving at the deadline also keeps the unsigned deadline - now below from wrapping
        // round.
        if (m_conn < 0 || now >= deadline) return false;
        struct pollfd p = {m_conn, POLLIN, 0};
        int r = poll(&p, 1, (int)(deadline - now));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[65536];
        ssize_t n = recv(m_conn, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_in.append(buf, (size_t)n);
    }
    return true;
}

bool HostileRelay::Accept(int timeoutMs, const std::string &answer) {
    Close();
    struct pollfd p = {m_listen, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    if (m_bSmallRcv) {
        /* Set on the listener, the size is inherited before the window is agreed. */
        int size = 4096;
        setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    m_conn = accept(m_listen, nullptr, nullptr);
    if (m_conn < 0) return false;

    // The upgrade request gets a full timeoutMs of its own, apart from the wait for the
    // connection.
    uint64_t deadline = NowMs() + (uint64_t)timeoutMs;
    size_t end;
    while ((end = m_in.find("\r\n\r\n")) == std::string::npos) {
        if (NowMs() >= deadline || !Fill(m_in.size() + 1, (int)(deadline - NowMs()))) return false;
    }
    std::string request = m_in.substr(0, end);
    // Bytes behind the blank line already belong to the client's first frames and stay for Read.
    m_in.erase(0, end + 4);

    m_key.clear();
    const char *pName = "\r\nsec-websocket-key:";
    // Header names match in any case, but the base64 key must keep its own. Lowering changes no
    // length, so an offset found in lower is valid in request.
    std::string lower = request;
    for (char &c : lower) c = (char)tolower((unsigned char)c);
    size_t at = lower.find(pName);
    if (at == std::string::npos) return false;
    size_t from = at + strlen(pName);
    size_t to = request.find("\r\n", from);
    // When the key is the last header, no line end follows it in request, and the rest of the text
    // is taken.
    m_key = request.substr(from, to == std::string::npos ? std::string::npos : to - from);
    while (!m_key.empty() && m_key.front() == ' ') m_key.erase(0, 1);
    while (!m_key.empty() && m_key.back() == ' ') m_key.pop_back();

    if (!answer.empty()) return WriteAll(m_conn, answer);
    return WriteAll(m_conn,
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                        AcceptValue(m_key) + "\r\n\r\n");
}

bool HostileRelay::Send(uint8_t nOpcode, const std::string &payload, bool bFin) {
    return m_conn >= 0 && WriteAll(m_conn, Header(nOpcode, payload.size(), bFin) + payload);
}

bool HostileRelay::SendRaw(const std::string &bytes) {
    return m_conn >= 0 && WriteAll(m_conn, bytes);
}

bool HostileRelay::SendHeaderOnly(uint8_t nOpcode, uint64_t nLength, bool bFin) {
    return m_conn >= 0 && WriteAll(m_conn, Header(nOpcode, nLength, bFin));
}

// Nothing leaves m_in and pFrame is not touched until the whole frame is there, so a Read that
// timed out can be repeated.
bool HostileRelay::Read(WsFrame *pFrame, int timeoutMs) {
    uint64_t deadline = NowMs() + (uint64_t)timeoutMs;
    // At 0 ms Fill still succeeds when the bytes are already in m_in.
    auto left = [&]() { return (int)(deadline > NowMs() ? deadline - NowMs() : 0); };
    if (!Fill(2, left())) return false;
    const uint8_t *p = (const uint8_t *)m_in.data();
    bool bMask = p[1] & 0x80;
    uint64_t nLength = p[1] & 0x7F;
    size_t nHeader = 2;
    if (nLength == 126) nHeader = 4;
    if (nLength == 127) nHeader = 10;
    if (!Fill(nHeader + (bMask ? 4 : 0), left())) return false;
    // Fill may have moved the string's storage, so the pointer is taken again.
    p = (const uint8_t *)m_in.data();
    if (nHeader > 2) {
        nLength = 0;
        for (size_t i = 2; i < nHeader; i++) nLength = (nLength << 8) | p[i];
    }
    uint8_t key[4] = {0, 0, 0, 0};
    // Without a mask the key stays zero and the XOR below changes nothing.
    if (bMask) memcpy(key, p + nHeader, 4), nHeader += 4;
    // The 64 MiB limit comes before Fill, so a huge announced length is refused without reading
    // for it.
    if (nLength > (64u << 20) || !Fill(nHeader + (size_t)nLength, left())) return false;
    pFrame->nOpcode = (uint8_t)(m_in[0] & 0x0F);
    pFrame->bFin = (m_in[0] & 0x80) != 0;
    pFrame->payload = m_in.substr(nHeader, (size_t)nLength);
    for (size_t i = 0; i < pFrame->payload.size(); i++) pFrame->payload[i] ^= (char)key[i % 4];
    m_in.erase(0, nHeader + (size_t)nLength);
    return true;
}

// Gives the payload of one frame, not of a joined message. A close frame (8) ends the search, and
// all skipped frames share the one deadline.
bool HostileRelay::ReadBinary(std::string *pPayload, int timeoutMs) {
    uint64_t deadline = NowMs() + (uint64_t)timeoutMs;
    WsFrame frame;
    while (Read(&frame, (int)(deadline > NowMs() ? deadline - NowMs() : 0))) {
        if (frame.nOpcode == 8) return false;
        if (frame.nOpcode != 2) continue;
        *pPayload = frame.payload;
        return true;
    }
    return false;
}

bool HostileRelay::WaitClosed(int timeoutMs) {
    uint64_t deadline = NowMs() + (uint64_t)timeoutMs;
    while (m_conn >= 0 && NowMs() < deadline) {
        m_in.clear();
        if (!Fill(1, (int)(deadline - NowMs()))) {
            /* Fill fails both on the end of the stream and on the time-out: tell them apart. */
            char c;
            ssize_t n = recv(m_conn, &c, 1, MSG_DONTWAIT | MSG_PEEK);
            // 0 is the end of the stream and an error such as a reset counts as closed too; EAGAIN
            // means the client is only silent.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
    }
    return false;
}

} // namespace corv_test
