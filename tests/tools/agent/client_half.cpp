/*
 * Plays the client's side of a session for a test, from the role message to sealed traffic. Join
 * takes the session id from the start command, then FinishLogin runs Authenticate, checks the
 * agent's proof and derives the keys in m_e2e, so sealed messages work only after both. Incoming
 * bytes pass through Next, which parses them, opens them when sealed and copies the fields into a
 * Packet. NextOfType and WaitForOutput loop over Next and park what they step over in m_skipped.
 */
#include "client_half.h"

#include <chrono>
#include <cstring>

namespace corv_test {

namespace {

// Ties an xbyte_buffer_t to a scope, so that early returns clear it too. Take the bytes out with
// Copy(), whose result outlives the buffer.
struct Buffer {
    xbyte_buffer_t buf;
    Buffer() { XByteBuffer_Init(&buf, 0, 0); }
    ~Buffer() { XByteBuffer_Clear(&buf); }
    Bytes Copy() const { return buf.nUsed ? Bytes(buf.pData, buf.pData + buf.nUsed) : Bytes(); }
};

// Whole milliseconds left until end, never negative: 1.9 ms gives 1, a deadline already passed
// gives 0.
int Remaining(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? (int)left.count() : 0;
}

} // namespace

// The header stays with the caller, who frees it. An empty result means that the build failed.
Bytes Build(xjson_obj_t *pHeader, const Bytes &payload) {
    Buffer b;
    if (!Corvalinth_Proto_Build(&b.buf, pHeader, payload.empty() ? nullptr : payload.data(), payload.size(),
                                XFALSE))
        return {};
    return b.Copy();
}

// The transport is held by reference and must outlive this object.
ClientHalf::ClientHalf(Transport &transport, std::string sDeviceId, std::string sPassword)
    : m_transport(transport), m_sDeviceId(std::move(sDeviceId)), m_sPassword(std::move(sPassword)) {
    std::memset(&m_srp, 0, sizeof(m_srp));
    Corvalinth_SRP_ClientInit(&m_srp);
    Corvalinth_E2E_Init(&m_e2e);
}

ClientHalf::~ClientHalf() {
    Corvalinth_SRP_ClientCleanse(&m_srp);
    Corvalinth_E2E_Clear(&m_e2e);
}

// The start command must be the very next packet; anything else in front of it fails the join. The
// comma expressions store the reason and then return false.
bool ClientHalf::Join(std::string &sError, int nTimeoutMs, bool bSendRole) {
    if (bSendRole && !SendPlain(Corvalinth_Proto_BuildRole("client", m_sDeviceId.c_str())))
        return sError = "role not sent", false;
    Packet start;
    if (!Next(start, nTimeoutMs)) return sError = "no start command", false;
    if (start.sType != "cmd" || start.sAction != "start" || start.bSealed)
        return sError = "expected a plain start command, got " + start.sType, false;
    // m_nSessionId starts at 0 as well, so a zero id could not be told from not having joined.
    if (start.nSessionId == 0) return sError = "start command without session id", false;
    m_nSessionId = start.nSessionId;
    return true;
}

// True only says that a result packet arrived, even one that refuses the password; the caller has
// to look at sStatus. That lets a test send a wrong password and inspect the refusal.
bool ClientHalf::Authenticate(const std::string &sPassword, Packet &result, std::string &sError,
                              int nTimeoutMs) {
    char sA[1024], sNonce[65];
    if (!Corvalinth_SRP_ClientGenerateA(&m_srp, sA, sizeof(sA), sNonce, sizeof(sNonce)))
        return sError = "no A", false;
    if (!SendPlain(Corvalinth_Proto_BuildAuthHello(m_sDeviceId.c_str(), sA, sNonce, m_nSessionId)))
        return sError = "hello not sent", false;
    Packet challenge;
    if (!Next(challenge, nTimeoutMs)) return sError = "no challenge", false;
    if (challenge.sType != "auth" || challenge.sAction != "challenge")
        return sError = "expected a challenge, got " + challenge.sType + "/" + challenge.sAction, false;
    size_t n = 0;
    // Stored in m_srp because FinishLogin reads it from there for the keys. It must decode to
    // exactly 32 bytes, which is 64 hex digits.
    if (!Corvalinth_SRP_HexToBytes(challenge.sNonce.c_str(), m_srp.agentNonce, 32, &n) || n != 32)
        return sError = "bad agent nonce", false;
    char sM1[128];
    if (!Corvalinth_SRP_ClientComputeKey(&m_srp, m_sDeviceId.c_str(), sPassword.c_str(),
                                         challenge.sSalt.c_str(), challenge.sB.c_str(), challenge.nSuite, sM1,
                                         sizeof(sM1)))
        return sError = "cannot compute the proof", false;
    if (!SendPlain(Corvalinth_Proto_BuildAuthProof(sM1, m_nSessionId)))
        return sError = "proof not sent", false;
    if (!Next(result, nTimeoutMs)) return sError = "no result", false;
    if (result.sType != "auth" || result.sAction != "result") return sError = "expected a result", false;
    return true;
}

// The time-out applies to each wait, not to the whole login: start, challenge and result with
// 10000 ms each can take up to 30 seconds.
bool ClientHalf::Login(std::string &sError, int nTimeoutMs) {
    return Join(sError, nTimeoutMs) && FinishLogin(sError, nTimeoutMs);
}

bool ClientHalf::FinishLogin(std::string &sError, int nTimeoutMs) {
    Packet result;
    if (!Authenticate(m_sPassword, result, sError, nTimeoutMs)) return false;
    if (result.sStatus != "ok") return sError = "login " + result.sStatus + ": " + result.sReason, false;
    // A status of "ok" is not enough: M2 is the agent's own proof, and no keys are derived until
    // it verifies.
    if (!Corvalinth_SRP_ClientVerifyM2(&m_srp, result.sM2.c_str()))
        return sError = "M2 does not verify", false;
    if (!Corvalinth_E2E_DeriveFromSRP(&m_e2e, m_srp.K, 32, m_srp.agentNonce, m_srp.nonce, 32,
                                      m_sDeviceId.c_str(), XFALSE))
        return sError = "no keys", false;
    return true;
}

// Frees pHeader even when building fails, unless bKeep is set. A null header returns false, so the
// result of a builder can be passed straight in.
bool ClientHalf::SendSealed(xjson_obj_t *pHeader, const Bytes &payload, bool bKeep) {
    if (pHeader == nullptr) return false;
    // Raised before use: after packet 4 this one carries 5. It stays raised when the build or the
    // send fails, so a retry gets a new number. The field must be added before the header is built
    // and encrypted.
    XJSON_AddU32(pHeader, "cc", ++m_e2e.nTxPacketId);
    Buffer b;
    const bool bBuilt = Corvalinth_Proto_Build(&b.buf, pHeader, payload.empty() ? nullptr : payload.data(),
                                               payload.size(), XFALSE) &&
                        Corvalinth_Proto_EncryptPackage(&b.buf, &m_e2e, m_nSessionId);
    if (!bKeep) XJSON_FreeObject(pHeader);
    return bBuilt && m_transport.Send(b.Copy());
}

// Uses neither counter nor keys, so it works before the login and can also send plain messages
// after it.
bool ClientHalf::SendPlain(xjson_obj_t *pHeader, const Bytes &payload) {
    if (pHeader == nullptr) return false;
    const Bytes wire = Build(pHeader, payload);
    XJSON_FreeObject(pHeader);
    return !wire.empty() && m_transport.Send(wire);
}

// Fields that a type does not have keep their defaults. An unlisted type still returns true with
// its type, session id and counter, so a test sees the unexpected packet instead of a failed read.
bool ClientHalf::Fill(corvalinth_pkg_t &pkg, Packet &pkt) {
    pkt.sType = pkg.header.pType;
    pkt.nSessionId = pkg.header.nSessionId;
    pkt.nCC = pkg.header.nPacketId;
    switch (pkg.header.eType) {
        case CORVALINTH_PKG_CMD: {
            auto *p = (corvalinth_pkg_cmd_t *)pkg.pPackage;
            pkt.sAction = p->pAction;
            pkt.sMode = p->pMode;
            break;
        }
        case CORVALINTH_PKG_AUTH: {
            auto *p = (corvalinth_pkg_auth_t *)pkg.pPackage;
            pkt.sAction = p->pAction;
            pkt.sStatus = p->pStatus;
            pkt.sReason = p->pReason;
            pkt.sSalt = p->pSalt;
            pkt.sB = p->pB;
            pkt.sNonce = p->pNonce;
            pkt.sM2 = p->pM2;
            pkt.nSuite = p->nSuite;
            break;
        }
        case CORVALINTH_PKG_STATUS:
            pkt.sStatus = ((corvalinth_pkg_status_t *)pkg.pPackage)->pStatus;
            break;
        case CORVALINTH_PKG_ERROR:
            pkt.sReason = ((corvalinth_pkg_error_t *)pkg.pPackage)->pReason;
            break;
        case CORVALINTH_PKG_KEEPALIVE:
            pkt.sAction = ((corvalinth_pkg_keepalive_t *)pkg.pPackage)->pAction;
            break;
        case CORVALINTH_PKG_DATA: {
            auto *p = (corvalinth_pkg_data_t *)pkg.pPackage;
            if (p->pPayload) pkt.payload.assign(p->pPayload, p->pPayload + p->nPayloadLength);
            break;
        }
        case CORVALINTH_PKG_FILE: {
            auto *p = (corvalinth_pkg_file_t *)pkg.pPackage;
            pkt.sAction = p->pAction;
            if (p->data.pPayload)
                pkt.payload.assign(p->data.pPayload, p->data.pPayload + p->data.nPayloadLength);
            break;
        }
        default:
            break;
    }
    return true;
}

// False covers a time-out, an ended connection, bytes that do not parse and a sealed packet that
// does not open. pkt is reset first, so nothing of an earlier packet remains in it.
bool ClientHalf::Next(Packet &pkt, int nTimeoutMs) {
    pkt = Packet();
    Bytes wire;
    if (!m_transport.Receive(wire, nTimeoutMs)) return false;
    corvalinth_pkg_t outer;
    if (!Corvalinth_Package_Parse(&outer, wire.data(), wire.size())) return false;
    // Plain packets are accepted after the login too; a test that expects a sealed one must check
    // bSealed.
    if (outer.header.eType != CORVALINTH_PKG_ENCRYPTED) {
        pkt.raw = wire;
        const bool bOk = Fill(outer, pkt);
        Corvalinth_Package_Clear(&outer);
        return bOk;
    }
    Buffer opened;
    corvalinth_pkg_t inner;
    // Each step needs the one before it: inner is parsed only from opened bytes, and it is cleared
    // below only if that parse succeeded.
    bool bOk = Corvalinth_E2E_IsInitialized(&m_e2e) && outer.header.nSessionId == m_nSessionId &&
               Corvalinth_Proto_DecryptPackage(&opened.buf, &outer, &m_e2e) &&
               Corvalinth_Package_Parse(&inner, opened.buf.pData, opened.buf.nUsed);
    Corvalinth_Package_Clear(&outer);
    if (!bOk) return false;
    // When this fails, Fill is skipped and the caller gets false with only bSealed and raw set.
    bOk = Corvalinth_Proto_BindInnerSessionId(m_nSessionId, &inner);
    pkt.bSealed = true;
    pkt.raw = opened.Copy();
    if (bOk) Fill(inner, pkt);
    Corvalinth_Package_Clear(&inner);
    return bOk;
}

// One deadline covers the whole search: of 10000 ms, 4000 spent on other packets leave 6000. Data
// skipped here goes to m_skipped and not to m_sOutput, so a later WaitForOutput does not find it.
bool ClientHalf::NextOfType(const std::string &sType, Packet &pkt, int nTimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (Next(pkt, Remaining(end))) {
        if (pkt.sType == sType) return true;
        m_skipped.push_back(pkt);
    }
    return false;
}

// Searches all output collected so far, so text split over two packets is found, and text that an
// earlier call already collected matches at once without a read.
bool ClientHalf::WaitForOutput(const std::string &sNeedle, int nTimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (m_sOutput.find(sNeedle) == std::string::npos) {
        Packet pkt;
        if (!Next(pkt, Remaining(end))) return false;
        // Plain data does not count as output; it lands in m_skipped.
        if (pkt.sType == "data" && pkt.bSealed)
            m_sOutput.append(pkt.payload.begin(), pkt.payload.end());
        else
            m_skipped.push_back(pkt);
    }
    return true;
}

} // namespace corv_test
