/* The relay end of a WebSocket connection for the targets that drive the client session of the API
 * layer: a plain TCP server on 127.0.0.1 that, for each input, reads the upgrade request, sends the
 * bytes it was given (with every "{accept}" replaced by the accept value owed to this request's
 * key, computed with OpenSSL rather than by the code under test) in pieces of the given size, and
 * ends its side; and a client run that records what the session's callback sees until the session
 * is gone. */
#ifndef CORV_FUZZ_WS_PEER_H
#define CORV_FUZZ_WS_PEER_H

#include "sys/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_peer_thread.h"
#include "net/api.h"

namespace corv_fuzz {

inline std::string AcceptFor(const std::string &key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[20], out[64];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), NULL);
    int len = EVP_EncodeBlock(out, md, 20);
    return std::string((const char *)out, (size_t)len);
}

inline std::string HeaderValue(const std::string &request, const std::string &name) {
    size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

class WsPeer {
public:
    uint16_t Port() const { return m_thread.Port(); }

    /* Serves the next connection with these bytes, and then the raw ones as they are (no "{accept}"
     * replaced there); Finish waits for its end. */
    void Answer(const std::string &bytes, size_t nPiece, const std::string &raw = "") {
        if (!nPiece) nPiece = 1;
        m_sent.clear();
        m_accept.clear();
        m_thread.Start([this, bytes, raw, nPiece](int fd) { Serve(fd, bytes, raw, nPiece); });
    }
    void Finish() { m_thread.Finish(); }
    /* After Finish: what the connection was sent, with the accept value in place, and that value. */
    const std::string &Sent() const { return m_sent; }
    const std::string &Accept() const { return m_accept; }

private:
    static bool Readable(int fd, int nMs) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, nMs) > 0;
    }
    void Serve(int fd, std::string answer, const std::string &raw, size_t nPiece) {
        int nOne = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            request.append(buf, (size_t)n);
        }
        m_accept = AcceptFor(HeaderValue(request, "Sec-WebSocket-Key"));
        for (size_t at; (at = answer.find("{accept}")) != std::string::npos;) answer.replace(at, 8, m_accept);
        answer += raw;
        m_sent = answer;
        for (size_t nAt = 0; nAt < answer.size(); nAt += nPiece) {
            size_t nLen = answer.size() - nAt < nPiece ? answer.size() - nAt : nPiece;
            if (send(fd, answer.data() + nAt, nLen, MSG_NOSIGNAL) != (ssize_t)nLen) return;
        }
        /* The end of the stream ends the client's session once it has taken what came before. */
        shutdown(fd, SHUT_WR);
        while (Readable(fd, 5000) && recv(fd, buf, sizeof(buf), 0) > 0) {}
    }

    PeerThread m_thread;
    std::string m_sent, m_accept;
};

/* One callback event of the client session. */
struct WsSeen {
    xapi_cb_type_t eType;
    int nOpCode;
    std::string payload;
};

/* Connects a WebSocket client session of a fresh instance to the peer and services it until it is
 * gone; what the callback saw comes back. The session must end by itself: the peer has ended the
 * stream, and a session that outlives it aborts the run. */
inline std::vector<WsSeen> RunClient(uint16_t nPort, size_t nRxSize) {
    struct Run {
        static int Cb(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
            std::vector<WsSeen> *pSeen = (std::vector<WsSeen> *)pCtx->pApi->pUserCtx;
            WsSeen seen{pCtx->eCbType, -1, ""};
            if (pCtx->eCbType == XAPI_CB_READ && XAPI_GetFrame(pSession) != NULL) {
                xws_frame_t *pFrame = XAPI_GetFrame(pSession);
                const uint8_t *pPayload = XWebFrame_GetPayload(pFrame);
                if (pPayload != NULL)
                    seen.payload.assign((const char *)pPayload, XWebFrame_GetPayloadLength(pFrame));
                seen.nOpCode = pFrame->nOpCode;
            }
            pSeen->push_back(seen);
            return 0;
        }
    };
    std::vector<WsSeen> seen;
    xapi_t api;
    XAPI_Init(&api, Run::Cb, &seen);
    XAPI_SetRxSize(&api, nRxSize);
    xapi_endpoint_t endpoint;
    XAPI_InitEndpoint(&endpoint);
    endpoint.eRole = XAPI_CLIENT;
    endpoint.eType = XAPI_WS;
    endpoint.pAddr = "127.0.0.1";
    endpoint.pUri = "/websock";
    endpoint.nPort = nPort;
    if (XAPI_AddEndpoint(&api, &endpoint) > 0) {
        int nRounds = 0;
        while (XAPI_GetEventCount(&api) && XAPI_Service(&api, 10) == XEVENTS_SUCCESS)
            if (++nRounds > 1000) abort();
    }
    XAPI_Destroy(&api);
    return seen;
}

/* The one peer of a target, made by its initialiser (quiet logging, then the peer). */
inline std::unique_ptr<WsPeer> &ThePeer() {
    static std::unique_ptr<WsPeer> peer;
    return peer;
}

inline int StartThePeer() {
    XLog_Init("fuzz", 0, 0);
    ThePeer() = std::make_unique<WsPeer>();
    return 0;
}

} // namespace corv_fuzz

#endif /* CORV_FUZZ_WS_PEER_H */
