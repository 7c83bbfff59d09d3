#pragma once
/* The agent's WebSocket client connection to the relay (RFC 6455), over Nuvrek's socket object with
 * TLS for "wss". Frames it sends are masked; pings are answered with their payload; a close frame
 * is answered and ends the connection. Messages are reassembled from fragments. The header reading
 * and the accept value are Nuvrek's (net/ws.h); the loop around them is a second one on purpose:
 * the stand-in reads its relay with blocking calls of its own, beside a terminal and a data
 * channel, where the API layer's loop and session records would be one more event loop to run. */

#include "net/sock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvagent {

struct WsUrl {
    bool bTls = false;
    std::string sHost;
    uint16_t nPort = 0;
    std::string sTarget; /* path and query, never empty */
};

/* Parses a ws:// or wss:// URL (scheme in any case, host, optional port, path, query). */
bool ParseWsUrl(const std::string &sUrl, WsUrl &url, std::string &sError);

/* Every byte other than letters, digits, "-", ".", "_" and "~" as %XX (upper-case hex). */
std::string PercentEncode(const std::string &sValue);

/* The target with the agent's join parameters: rk=<key> and role=agent, after "&" when the target
 * already has a query, else after "?". */
std::string AgentTarget(const std::string &sTarget, const std::string &sRoutingKey);

/* The Sec-WebSocket-Accept value for a key. */
std::string WsAcceptFor(const std::string &sKey);

enum class WsOpcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

/* One frame's bytes; bMask selects a fresh random masking key (clients always mask). */
std::vector<uint8_t> WsEncodeFrame(WsOpcode eOpcode, const uint8_t *pData, size_t nSize, bool bMask);
/* The same into out, replacing its content and keeping its storage for the next frame. */
void WsEncodeFrameInto(std::vector<uint8_t> &out, WsOpcode eOpcode, const uint8_t *pData, size_t nSize,
                       bool bMask);

/* Reads frames out of a byte stream. */
class WsFrameReader {
public:
    struct Frame {
        bool bFin = false;
        WsOpcode eOpcode = WsOpcode::Binary;
        std::vector<uint8_t> payload;
    };
    explicit WsFrameReader(size_t nMaxPayload) : m_nMaxPayload(nMaxPayload) {}
    void Feed(const uint8_t *pData, size_t nSize) { m_buf.insert(m_buf.end(), pData, pData + nSize); }
    /* 1 with a frame taken out, 0 when more bytes are needed, -1 on a malformed or oversized one. */
    int Next(Frame &frame);

private:
    size_t m_nMaxPayload;
    std::vector<uint8_t> m_buf;
};

class WsClient {
public:
    /* A whole message (binary frames only; text messages are dropped). */
    using MessageFn = std::function<void(const uint8_t *pData, size_t nSize)>;

    static constexpr size_t kMaxMessage = 64u << 20;
    static constexpr size_t kBacklogMax = 256u << 10;
    static constexpr int kCloseDrainMs = 5000;

    WsClient();
    ~WsClient();
    WsClient(const WsClient &) = delete;
    WsClient &operator=(const WsClient &) = delete;

    /* Connects (TLS for wss, verified against SSL_CERT_FILE or the system store and the host
     * name) and completes the upgrade. */
    bool Connect(const WsUrl &url, std::string &sError);

    int Fd() const { return m_sock.nFD; }
    bool IsOpen() const { return m_bOpen; }
    /* Bytes already received (inside TLS, or behind the upgrade answer) that no readiness of the
     * descriptor will announce: call ReadAvailable without waiting. */
    bool HasPending();

    /* Reads what is there and hands every complete binary message to fnMessage. False once the
     * connection has ended (close frame, end of stream, error, protocol fault). */
    bool ReadAvailable(const MessageFn &fnMessage);

    /* Sends what the socket takes now and keeps the rest, so that reading never waits behind a
     * relay that is not taking our output. False once the connection has ended. */
    bool SendBinary(const uint8_t *pData, size_t nSize);
    /* Bytes kept for the relay: watch the descriptor for writing and call Flush while there are. */
    size_t Queued() const { return m_out.size() - m_nOutSent; }
    /* The relay is behind: produce no more until it has taken some of what is kept. */
    bool Backlogged() const { return Queued() >= kBacklogMax; }
    /* A TLS write that has to wait for the peer's next record waits for readability instead. */
    bool FlushWantsRead() const { return m_bFlushWantsRead; }
    /* Writes what the socket takes of what is kept. False once the connection has ended. */
    bool Flush();
    /* Sends a close frame (once), gives the relay up to kCloseDrainMs to take what is kept, and
     * closes the socket. */
    void Close(uint16_t nCode = 1000);

    /* Why the connection ended, for the log. */
    const std::string &EndReason() const { return m_sEndReason; }

private:
    void CloseFor(const std::string &sReason, uint16_t nCode);
    bool SendFrame(WsOpcode eOpcode, const uint8_t *pData, size_t nSize);
    bool WriteAll(const void *pData, size_t nSize);
    /* Writes from pData until the socket would wait; *pDone: how much it took. */
    bool WriteSome(const uint8_t *pData, size_t nSize, size_t *pDone);
    void End(const std::string &sReason);

    xsock_t m_sock;
    std::vector<uint8_t> m_frame; /* the frame being sent, kept for the next one */
    std::vector<uint8_t> m_out;   /* what the socket has not taken yet, from m_nOutSent on */
    size_t m_nOutSent = 0;
    bool m_bFlushWantsRead = false;
    bool m_bOpen = false;
    bool m_bCloseSent = false;
    bool m_bBuffered = false; /* frames that came with the upgrade answer, not yet handed out */
    WsFrameReader m_reader{kMaxMessage};
    std::vector<uint8_t> m_message;
    bool m_bInMessage = false;
    bool m_bMessageBinary = false;
    std::string m_sEndReason;
};

} // namespace corvagent
