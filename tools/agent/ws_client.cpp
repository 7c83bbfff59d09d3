/*
 * Connects to a relay over TCP or TLS, does the HTTP upgrade itself and then exchanges WebSocket
 * frames without blocking. Connect reads and writes with blocking calls and makes the socket
 * non-blocking at its end. After that, ReadAvailable feeds received bytes to the frame reader,
 * answers control frames and joins fragments, while SendFrame writes what the socket takes and
 * leaves the remainder in m_out for Flush. Read, write and framing errors lead to End, which keeps
 * the first reason and drops the queue, so that later calls return false.
 */
#include "ws_client.h"

#include "platform/wait.h"

#include "crypt/base64.h"
#include "crypt/sha1.h"
#include "data/str_tools.h"
#include "net/ws.h"
#include "sys/log.h"
#include "sys/xrand.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace corvagent {

namespace {

constexpr size_t kMaxResponseHeader = 16384;
/* One write's most, so that a TLS write that waits is retried with the same bytes. */
constexpr size_t kWriteChunk = 64u << 10;

std::string Lower(std::string s) {
    // The cast to unsigned char is needed: tolower is undefined for the negative values that bytes
    // above 127 have where char is signed.
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

std::string Trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
    return s.substr(b, e - b);
}

std::string Base64(const uint8_t *pData, size_t nSize) {
    size_t nLen = nSize;
    // nLen goes in as the input size and comes back as the length of the text, which is copied
    // before the buffer is freed.
    char *p = XBase64_Encrypt(pData, &nLen);
    if (p == nullptr) return {};
    std::string s(p, nLen);
    free(p);
    return s;
}

} // namespace

// The error returns use the comma operator: sError is set, then false is returned. url may be
// partly filled by then, so it means something only after true.
bool ParseWsUrl(const std::string &sUrl, WsUrl &url, std::string &sError) {
    const size_t nScheme = sUrl.find("://");
    if (nScheme == std::string::npos) return sError = "the relay URL has no scheme: " + sUrl, false;
    const std::string sScheme = Lower(sUrl.substr(0, nScheme));
    if (sScheme == "ws")
        url.bTls = false;
    else if (sScheme == "wss")
        url.bTls = true;
    else
        return sError = "the relay URL must start with ws:// or wss://: " + sUrl, false;

    const std::string sRest = sUrl.substr(nScheme + 3);
    const size_t nPath = sRest.find_first_of("/?");
    const std::string sAuthority = sRest.substr(0, nPath);
    url.sTarget = nPath == std::string::npos ? "/" : sRest.substr(nPath);
    if (url.sTarget[0] == '?') url.sTarget = "/" + url.sTarget;
    // A fragment is not part of an HTTP request, so "/a?b=1#c" is cut to "/a?b=1".
    const size_t nHash = url.sTarget.find('#');
    if (nHash != std::string::npos) url.sTarget.resize(nHash);

    // Brackets mark IPv6 addresses, whose inner colons would break the split at the last colon
    // below.
    if (sAuthority.find('@') != std::string::npos || sAuthority.find('[') != std::string::npos)
        return sError = "the relay URL's host is not supported: " + sUrl, false;
    const size_t nColon = sAuthority.rfind(':');
    // Without a colon nColon is npos, and substr takes the whole text as the host.
    url.sHost = sAuthority.substr(0, nColon);
    url.nPort = url.bTls ? 443 : 80;
    if (nColon != std::string::npos) {
        const std::string sPort = sAuthority.substr(nColon + 1);
        char *pEnd = nullptr;
        const unsigned long n = std::strtoul(sPort.c_str(), &pEnd, 10);
        // Refuses an empty port, trailing text as in "80x", zero and values above 65535, so the
        // cast below cannot cut anything off.
        if (sPort.empty() || *pEnd != '\0' || n == 0 || n > 65535)
            return sError = "the relay URL's port is invalid: " + sUrl, false;
        url.nPort = (uint16_t)n;
    }
    if (url.sHost.empty()) return sError = "the relay URL has no host: " + sUrl, false;
    return true;
}

std::string PercentEncode(const std::string &sValue) {
    // The worst case is three output bytes for each input byte, plus one spare; the string is then
    // cut to the length the encoder returns.
    std::string sOut(sValue.size() * 3 + 1, '\0');
    sOut.resize(xstrnpercent(sOut.data(), sOut.size(), sValue.data(), sValue.size()));
    return sOut;
}

std::string AgentTarget(const std::string &sTarget, const std::string &sRoutingKey) {
    // "/websock" with the key "a b" becomes "/websock?rk=a%20b&role=agent". The key is encoded so
    // that an "&" or "=" in it cannot start another parameter.
    const char *pSep = sTarget.find('?') == std::string::npos ? "?" : "&";
    return sTarget + pSep + "rk=" + PercentEncode(sRoutingKey) + "&role=agent";
}

std::string WsAcceptFor(const std::string &sKey) {
    char sAccept[64];
    return XWS_AcceptKey(sKey.c_str(), sAccept, sizeof(sAccept)) > 0 ? std::string(sAccept) : std::string();
}

std::vector<uint8_t> WsEncodeFrame(WsOpcode eOpcode, const uint8_t *pData, size_t nSize, bool bMask) {
    std::vector<uint8_t> out;
    WsEncodeFrameInto(out, eOpcode, pData, nSize, bMask);
    return out;
}

void WsEncodeFrameInto(std::vector<uint8_t> &out, WsOpcode eOpcode, const uint8_t *pData, size_t nSize,
                       bool bMask) {
    out.clear();
    // Fourteen is the longest header: two fixed bytes, eight of extended length and four of
    // masking key.
    out.reserve(nSize + 14);
    out.push_back((uint8_t)(0x80 | (uint8_t)eOpcode));
    const uint8_t nMaskBit = bMask ? 0x80 : 0;
    // Lengths up to 125 fit in the second byte; 126 there announces two length bytes and 127
    // eight, high byte first. A payload of 300 bytes gives 126, 0x01, 0x2C, and with the mask bit
    // the first of these is 0xFE.
    if (nSize < 126) {
        out.push_back((uint8_t)(nMaskBit | nSize));
    } else if (nSize <= 0xFFFF) {
        out.push_back(nMaskBit | 126);
        out.push_back((uint8_t)(nSize >> 8));
        out.push_back((uint8_t)nSize);
    } else {
        out.push_back(nMaskBit | 127);
        for (int i = 7; i >= 0; i--) out.push_back((uint8_t)((uint64_t)nSize >> (8 * i)));
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (bMask) {
        if (XRand_Take(key, sizeof(key)) != XSTDOK) {
            for (uint8_t &k : key) k = (uint8_t)std::rand();
        }
        out.insert(out.end(), key, key + 4);
    }
    const size_t nStart = out.size();
    if (nSize) out.insert(out.end(), pData, pData + nSize);
    if (bMask) {
        uint32_t nKey;
        std::memcpy(&nKey, key, sizeof(nKey));
        XWS_MaskPayload(out.data() + nStart, nSize, nKey);
    }
}

// Nothing leaves m_buf until a whole frame is there: after 0 the caller feeds more bytes and the
// same header is decoded again. After -1 the bad bytes stay in the buffer, so the stream cannot be
// continued.
int WsFrameReader::Next(Frame &frame) {
    if (m_buf.size() < 2) return 0;
    const uint8_t b0 = m_buf[0], b1 = m_buf[1];
    if (b0 & 0x70) return -1; /* no extension was negotiated */
    const bool bMasked = (b1 & 0x80) != 0;
    uint64_t nLen = 0;
    size_t nPos = 0;
    if (!XWS_DecodeHeader(m_buf.data(), m_buf.size(), &nPos, &nLen)) return 0;
    // The announced length is checked before the payload has arrived, so an oversized frame is
    // refused without collecting it.
    if (nLen > m_nMaxPayload) return -1;
    const WsOpcode eOpcode = (WsOpcode)(b0 & 0x0F);
    const bool bControl = ((uint8_t)eOpcode & 0x08) != 0;
    // Control frames have the 0x08 bit in their opcode. They may carry at most 125 bytes and must
    // not be fragmented.
    if (bControl && (nLen > 125 || !(b0 & 0x80))) return -1;
    uint8_t key[4] = {0, 0, 0, 0};
    if (bMasked) std::memcpy(key, &m_buf[nPos - 4], 4); /* the header's last four bytes */
    if (m_buf.size() - nPos < nLen) return 0;
    frame.bFin = (b0 & 0x80) != 0;
    frame.eOpcode = eOpcode;
    frame.payload.assign(m_buf.begin() + (long)nPos, m_buf.begin() + (long)(nPos + nLen));
    if (bMasked) {
        for (size_t i = 0; i < frame.payload.size(); i++) frame.payload[i] ^= key[i & 3];
    }
    m_buf.erase(m_buf.begin(), m_buf.begin() + (long)(nPos + nLen));
    return 1;
}

WsClient::WsClient() {
    XSock_Init(&m_sock, XSOCK_UNDEFINED, XSOCK_INVALID);
}

WsClient::~WsClient() {
    XSock_Close(&m_sock);
}

// m_bOpen is set only after the upgrade was accepted and the socket made non-blocking. After a
// failure in here, SendFrame, Flush and ReadAvailable therefore return false at once, and the
// destructor closes the socket.
bool WsClient::Connect(const WsUrl &url, std::string &sError) {
    XSock_WinsockInit();
    uint32_t nFlags = XSOCK_TCP | XSOCK_CLIENT;
    if (url.bTls) {
        XSock_InitSSL();
        nFlags |= XSOCK_SSL;
    }
    const std::string sAddr = url.sHost + ":" + std::to_string(url.nPort);
    if (XSock_Setup(&m_sock, nFlags, sAddr.c_str()) == XSOCK_INVALID) {
        sError = "cannot connect to " + sAddr + ": " + XSock_ErrStr(&m_sock);
        return false;
    }
    // Without this, small frames could be held back until earlier data is acknowledged.
    XSock_NoDelay(&m_sock, XTRUE);

    uint8_t nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) return sError = "no random bytes for the WebSocket key", false;
    const std::string sKey = Base64(nonce, sizeof(nonce));
    // The Host header names the port only when it is not the scheme's default: wss on 8443 sends
    // "host:8443", wss on 443 just "host".
    const bool bDefaultPort = url.nPort == (url.bTls ? 443 : 80);
    const std::string sRequest =
        "GET " + url.sTarget + " HTTP/1.1\r\nHost: " + url.sHost +
        (bDefaultPort ? "" : ":" + std::to_string(url.nPort)) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + sKey +
        "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: corvalinth\r\n\r\n";
    if (!WriteAll(sRequest.data(), sRequest.size())) {
        sError = "cannot send the WebSocket upgrade: " + std::string(XSock_ErrStr(&m_sock));
        return false;
    }

    std::string sResponse;
    size_t nEnd = std::string::npos;
    // The blank line may be split between two reads, so the search runs over everything collected
    // so far.
    while (nEnd == std::string::npos) {
        char buf[4096];
        const int n = XSock_Read(&m_sock, buf, sizeof(buf));
        if (n <= 0) return sError = "the relay closed the connection during the WebSocket upgrade", false;
        sResponse.append(buf, (size_t)n);
        nEnd = sResponse.find("\r\n\r\n");
        if (nEnd == std::string::npos && sResponse.size() > kMaxResponseHeader)
            return sError = "the relay's upgrade answer is too long", false;
    }
    const std::string sHead = sResponse.substr(0, nEnd);
    const size_t nLineEnd = sHead.find("\r\n");
    const std::string sStatus = sHead.substr(0, nLineEnd);
    // The shortest accepted line is "HTTP/1.1 101": 12 characters, with the code at offset 9. The
    // minor version is not compared. The length test comes before compare, which throws if its
    // start lies beyond the string.
    if (sStatus.rfind("HTTP/1.", 0) != 0 || sStatus.size() < 12 || sStatus.compare(9, 3, "101") != 0) {
        /* The relay's own words reach the operator's terminal: nothing in them may act on it. */
        char sShown[XLOG_PEER_TEXT_SIZE];
        XLog_PeerText(sShown, sizeof(sShown), sStatus.data(), sStatus.size());
        return sError = std::string("the relay refused the WebSocket upgrade: ") + sShown, false;
    }

    bool bUpgrade = false;
    std::string sAccept;
    // An answer without header lines starts at the end, skips the loop and fails the check below
    // because bUpgrade stays false.
    size_t nPos = nLineEnd == std::string::npos ? sHead.size() : nLineEnd + 2;
    while (nPos < sHead.size()) {
        size_t nNext = sHead.find("\r\n", nPos);
        if (nNext == std::string::npos) nNext = sHead.size();
        const std::string sLine = sHead.substr(nPos, nNext - nPos);
        const size_t nColon = sLine.find(':');
        if (nColon != std::string::npos) {
            const std::string sName = Lower(Trim(sLine.substr(0, nColon)));
            const std::string sValue = Trim(sLine.substr(nColon + 1));
            if (sName == "upgrade") bUpgrade = Lower(sValue) == "websocket";
            if (sName == "sec-websocket-accept") sAccept = sValue;
        }
        nPos = nNext + 2;
    }
    // The accept value is derived from the random key of this request, so a server that does not
    // speak WebSocket, or a replayed answer, does not pass.
    if (!bUpgrade || sAccept != WsAcceptFor(sKey))
        return sError = "the relay's upgrade answer is not a valid WebSocket acceptance", false;

    /* From here on nothing waits on the socket: a relay that stops reading our output must not
     * keep us from reading the client's input (a Ctrl+C behind a flood). */
    if (XSock_NonBlock(&m_sock, XTRUE) == XSOCK_INVALID) {
        sError = "cannot make the relay connection non-blocking: " + std::string(XSock_ErrStr(&m_sock));
        return false;
    }
    m_bOpen = true;
    /* The relay may send frames it queued for us right behind its answer, in the same read: they
     * wait here, and no readiness of the socket will announce them. */
    if (sResponse.size() > nEnd + 4) {
        m_reader.Feed((const uint8_t *)sResponse.data() + nEnd + 4, sResponse.size() - nEnd - 4);
        m_bBuffered = true;
    }
    return true;
}

bool WsClient::HasPending() {
    return m_bOpen && (m_bBuffered || XSock_Pending(&m_sock) > 0);
}

// Reads the socket at most once per call, then handles every complete frame; the bytes of an
// unfinished one stay in m_reader. The pointer given to fnMessage leads into m_message, which the
// next message overwrites, so the callback has to copy what it wants to keep.
bool WsClient::ReadAvailable(const MessageFn &fnMessage) {
    if (!m_bOpen) return false;
    /* A caller that only reads still gets its output out. */
    if (!Flush()) return false;
    // The bytes that came with the upgrade answer are already in m_reader. Reading the socket
    // first could find nothing and return before they are handed out.
    if (m_bBuffered) {
        m_bBuffered = false;
    } else {
        uint8_t buf[65536];
        const int n = XSock_Read(&m_sock, buf, sizeof(buf));
        if (n == 0 && (m_sock.eStatus == XSOCK_WANT_READ || m_sock.eStatus == XSOCK_WANT_WRITE))
            return true; /* no whole record yet */
        if (n <= 0) {
            End("the relay closed the connection");
            return false;
        }
        m_reader.Feed(buf, (size_t)n);
    }

    WsFrameReader::Frame frame;
    int nResult;
    // m_bOpen is tested before each frame because fnMessage may close this client while more
    // frames are buffered.
    while (m_bOpen && (nResult = m_reader.Next(frame)) != 0) {
        if (nResult < 0) {
            CloseFor("malformed WebSocket frame from the relay", 1002);
            return false;
        }
        switch (frame.eOpcode) {
            case WsOpcode::Ping:
                if (!SendFrame(WsOpcode::Pong, frame.payload.data(), frame.payload.size())) return false;
                break;
            case WsOpcode::Pong:
                break;
            case WsOpcode::Close:
                CloseFor("the relay closed the WebSocket", 1000);
                return false;
            case WsOpcode::Text:
            case WsOpcode::Binary:
                if (m_bInMessage) {
                    CloseFor("a new WebSocket message began inside a fragmented one", 1002);
                    return false;
                }
                // Only the first frame carries the type, as continuation frames have opcode 0.
                // Text is assembled like binary, so that its fragments are recognised, but it is
                // not handed out.
                m_bMessageBinary = frame.eOpcode == WsOpcode::Binary;
                m_message = std::move(frame.payload);
                m_bInMessage = !frame.bFin;
                if (frame.bFin && m_bMessageBinary) fnMessage(m_message.data(), m_message.size());
                break;
            case WsOpcode::Continuation:
                // The reader limits each frame to kMaxMessage; this limits the sum, which many
                // small fragments could otherwise push past it.
                if (!m_bInMessage || m_message.size() + frame.payload.size() > kMaxMessage) {
                    CloseFor("unexpected WebSocket continuation frame", 1002);
                    return false;
                }
                m_message.insert(m_message.end(), frame.payload.begin(), frame.payload.end());
                if (frame.bFin) {
                    m_bInMessage = false;
                    if (m_bMessageBinary) fnMessage(m_message.data(), m_message.size());
                }
                break;
            default:
                CloseFor("unknown WebSocket opcode", 1002);
                return false;
        }
    }
    return m_bOpen;
}

bool WsClient::SendBinary(const uint8_t *pData, size_t nSize) {
    return SendFrame(WsOpcode::Binary, pData, nSize);
}

void WsClient::CloseFor(const std::string &sReason, uint16_t nCode) {
    // Stored before Close runs, so that a write error while closing does not replace the real
    // cause.
    if (m_sEndReason.empty()) m_sEndReason = sReason;
    Close(nCode);
}

void WsClient::Close(uint16_t nCode) {
    if (m_bOpen && !m_bCloseSent) {
        m_bCloseSent = true;
        // The status goes out high byte first: 1000 is 0x03E8, sent as 03 E8.
        const uint8_t code[2] = {(uint8_t)(nCode >> 8), (uint8_t)nCode};
        SendFrame(WsOpcode::Close, code, sizeof(code));
    }
    /* What is kept holds the last output and the session's status: the relay gets a bounded time
     * to take it, in case it stopped reading. */
    const uint64_t nUntil = NowMs() + kCloseDrainMs;
    // Waits in steps of at most 100 ms until the queue is empty, the time is up or an error
    // occurs. It watches for reading when the TLS layer needs a record from the relay before it
    // can write on.
    while (m_bOpen && Queued() > 0 && NowMs() < nUntil) {
        WaitItem item;
        item.nFd = m_sock.nFD;
        item.bRead = m_bFlushWantsRead;
        item.bWrite = !m_bFlushWantsRead;
        if (WaitFor(&item, 1, (int)std::min<uint64_t>(100, nUntil - NowMs())) < 0 || !Flush()) break;
    }
    End(m_sEndReason.empty() ? "closed by the agent" : m_sEndReason);
}

bool WsClient::SendFrame(WsOpcode eOpcode, const uint8_t *pData, size_t nSize) {
    if (!m_bOpen) return false;
    WsEncodeFrameInto(m_frame, eOpcode, pData, nSize, true);
    // Kept bytes may end in the middle of a frame, so a new frame has to go behind them; written
    // directly, it would land inside the older one.
    if (Queued() > 0) {
        m_out.insert(m_out.end(), m_frame.begin(), m_frame.end());
        return Flush();
    }
    /* Nothing is kept (the usual case): the frame goes out without a copy, and only what the
     * socket did not take is kept. */
    size_t nDone = 0;
    if (!WriteSome(m_frame.data(), m_frame.size(), &nDone)) return false;
    m_out.assign(m_frame.begin() + (long)nDone, m_frame.end());
    m_nOutSent = 0;
    return true;
}

bool WsClient::Flush() {
    if (!m_bOpen) return false;
    if (Queued() == 0) return true;
    size_t nDone = 0;
    if (!WriteSome(m_out.data() + m_nOutSent, Queued(), &nDone)) return false;
    // Sent bytes are skipped by moving m_nOutSent, which avoids shifting the vector after each
    // write. It is cleared once all is out, or compacted when 262144 sent bytes have gathered at
    // its front.
    m_nOutSent += nDone;
    if (m_nOutSent == m_out.size()) {
        m_out.clear();
        m_nOutSent = 0;
    } else if (m_nOutSent >= kBacklogMax) {
        /* The TLS layer takes the rest of a waiting write from a buffer that has moved. */
        m_out.erase(m_out.begin(), m_out.begin() + (long)m_nOutSent);
        m_nOutSent = 0;
    }
    return true;
}

// True with *pDone below nSize means that the socket would wait. False means that End has run and
// released m_out, so a pointer into m_out is no longer valid then.
bool WsClient::WriteSome(const uint8_t *pData, size_t nSize, size_t *pDone) {
    m_bFlushWantsRead = false;
    while (*pDone < nSize) {
        /* A TLS write that had to wait must be tried again with the same leading bytes: what is
         * kept only grows behind them, and each try hands over at most one fixed chunk. */
        const size_t nPart = std::min(nSize - *pDone, kWriteChunk);
        const int n = XSock_Write(&m_sock, pData + *pDone, nPart);
        if (n > 0) {
            *pDone += (size_t)n;
            continue;
        }
        if (n == 0 && (m_sock.eStatus == XSOCK_WANT_WRITE || m_sock.eStatus == XSOCK_WANT_READ)) {
            m_bFlushWantsRead = m_sock.eStatus == XSOCK_WANT_READ;
            return true;
        }
        End("cannot write to the relay: " + std::string(XSock_ErrStr(&m_sock)));
        return false;
    }
    return true;
}

// For the upgrade request only, while the socket still blocks: a result of 0 counts as a failure
// here, not as a reason to wait.
bool WsClient::WriteAll(const void *pData, size_t nSize) {
    const uint8_t *p = (const uint8_t *)pData;
    size_t nDone = 0;
    while (nDone < nSize) {
        const int n = XSock_Write(&m_sock, p + nDone, nSize - nDone);
        if (n <= 0) return false;
        nDone += (size_t)n;
    }
    return true;
}

// May run more than once, for example when the write inside Close fails first: the first reason
// stays and the socket is closed once. Swapping with an empty vector gives the memory back, which
// clear would not do.
void WsClient::End(const std::string &sReason) {
    if (m_sEndReason.empty()) m_sEndReason = sReason;
    if (m_bOpen) {
        m_bOpen = false;
        XSock_Close(&m_sock);
    }
    /* Nobody will take what is kept any more. */
    std::vector<uint8_t>().swap(m_out);
    m_nOutSent = 0;
}

} // namespace corvagent
