/*
 * Runs one client session as a state machine, from the role message through the SRP login to a
 * sealed terminal. Incoming bytes go from HandleMessage through the packet path to Dispatch and
 * its handlers, while each outgoing header goes through Send to the path, which uses the data
 * channel or the relay. Init must succeed before the first message, because it loads the verifier
 * and draws the session id. The event loop then calls the Handle methods and Tick until one
 * returns false. Ended is final: the first call of End sets the reason, and nothing can be sent
 * after it.
 */
#include "agent_session.h"

#include "data/str.h"
#include "sys/log.h"
#include "sys/xtime.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvagent {

namespace {

/* A client's text as a log line may carry it (controls escaped, cut short), "N/A" when empty. The
 * value lives to the end of the log call it is an argument of. */
struct PeerText {
    char s[XLOG_PEER_TEXT_SIZE];
};

// Null and empty text never reach XLog_PeerText. The buffer is returned by value, so use .s only
// inside the same full expression; a pointer kept beyond it would dangle.
PeerText Shown(const char *p) {
    PeerText text;
    if (p == nullptr || *p == '\0')
        std::strcpy(text.s, "N/A");
    else
        XLog_PeerText(text.s, sizeof(text.s), p, std::strlen(p));
    return text;
}

/* Terminal output taken into one data message: the terminal hands out a few KiB per read, and a
 * message per read would cost a seal, a frame and a terminal write at the client for each. The
 * headroom keeps the sealed message within the 64 KiB one message may hold. */
constexpr size_t kPtyChunk = 65536 - 1024;
/* Terminal output sent per pass, so that a flood of output cannot starve keyboard input. */
constexpr size_t kPtyBurst = 256 * 1024;
/* A read shorter than this means the terminal has nothing more queued: a typed key's echo goes out
 * at once instead of after a read that can only come back empty. */
constexpr size_t kPtyShortRead = 1024;
/* How often the command's end is looked for while its terminal stays open (a process it left behind
 * may hold it); an end that closes the terminal is seen at once. */
constexpr uint64_t kReapCheckMs = 100;
/* How soon a full data channel is asked again whether it takes more. */
constexpr int kChannelRecheckMs = 10;

} // namespace

// The switch has no default, so a compiler that checks enum switches can report a new state left
// out here. The final return covers a value outside the enum.
const char *StateName(AgentSession::State eState) {
    switch (eState) {
        case AgentSession::State::WaitRole:
            return "wait-role";
        case AgentSession::State::WaitHello:
            return "wait-hello";
        case AgentSession::State::ChallengeSent:
            return "challenge-sent";
        case AgentSession::State::LoggedIn:
            return "logged-in";
        case AgentSession::State::Ended:
            return "ended";
    }
    return "unknown";
}

// The path and the link get plain function pointers with this as their context, so the object must
// stay at one address for its whole life; that is why the class cannot be copied.
AgentSession::AgentSession(const SessionSettings &settings, SendFn fnSend)
    : m_settings(settings), m_fnSend(std::move(fnSend)) {
    Corvalinth_Path_Init(&m_path);
    m_path.channelCb = &AgentSession::PathChannel;
    m_path.relayCb = &AgentSession::PathRelay;
    m_path.unackedCb = &AgentSession::PathUnacked;
    m_path.leaveCb = &AgentSession::PathLeave;
    m_path.dispatchCb = &AgentSession::PathDispatch;
    m_path.pCtx = this;
    m_path.bOwnSessionOnly = XTRUE;
    Corvalinth_Transfer_Init(&m_transfer);
    Corvalinth_WebRTC_Init(&m_link);
    m_link.signalCb = &AgentSession::OnSignal;
    m_link.pSignalCtx = this;
    m_link.dataCb = &AgentSession::OnData;
    m_link.pDataCtx = this;
    /* The link keeps copies; none is cut short, as the list was checked to fit (IceServersFit). */
    corvalinth_ice_server_t servers[CORVALINTH_ICE_SERVERS_MAX];
    // The count is checked before each copy, so a longer list cannot run past the array. An empty
    // list leaves nServers at 0, with which the link uses its built-in servers.
    size_t nServers = 0;
    for (const std::string &sUrl : m_settings.iceServers) {
        if (nServers == CORVALINTH_ICE_SERVERS_MAX) break;
        xstrncpy(servers[nServers++], sizeof(servers[0]), sUrl.c_str());
    }
    Corvalinth_WebRTC_SetIceServers(&m_link, servers, nServers);
}

// The link is cleared first, while the path, the transfer and the keys that its callbacks reach
// through this still exist. Only the session's own copy of the verifier record is wiped here; the
// settings object the caller passed in is untouched.
AgentSession::~AgentSession() {
    Corvalinth_WebRTC_Clear(&m_link);
    Corvalinth_Path_ClearBuffers(&m_path);
    m_pty.Stop();
    Corvalinth_Transfer_Destroy(&m_transfer);
    // Init may have failed early or never run, and then there is no SRP state to destroy.
    if (m_bSrpReady) Corvalinth_SRP_Destroy(&m_srp);
    Corvalinth_E2E_Clear(&m_path.e2e);
    OPENSSL_cleanse(&m_settings.auth, sizeof(m_settings.auth));
}

// The error returns use the comma operator: the sentence is assigned to sError first, and the
// value returned is false.
bool AgentSession::Init(std::string &sError) {
    if (!Corvalinth_AuthIsConfigured(&m_settings.auth))
        return sError = "no device password is set; run corvalinth -c <agent.json> -s", false;
    if (!Corvalinth_SRP_Init(&m_srp)) return sError = "cannot prepare the SRP state", false;
    m_bSrpReady = true;
    uint8_t salt[CORVALINTH_SRP_SALT_SIZE];
    const bool bLoaded =
        Corvalinth_AuthSaltHexToBytes(m_settings.auth.sSaltHex, salt, sizeof(salt)) &&
        Corvalinth_SRP_LoadVerifier(&m_srp, salt, sizeof(salt), m_settings.auth.sVerifierHex);
    // Wiped before bLoaded is tested, so the failing exit leaves no salt on the stack either.
    OPENSSL_cleanse(salt, sizeof(salt));
    if (!bLoaded)
        return sError = "the stored verifier record cannot be used; set the device password again", false;

    /* Never 0: the client reads 0 as "no session id yet". Any other value of the whole unsigned
     * 32-bit range, as the protocol's numbers are. */
    while (m_nSessionId == 0) {
        if (RAND_bytes((uint8_t *)&m_nSessionId, sizeof(m_nSessionId)) != 1)
            return sError = "no random bytes for the session id", false;
    }
    return true;
}

// The path keeps its own copy of the login flag and the session id, so this runs before every
// receive, release and send. That is how the switch to sealing takes effect: the "ok" result goes
// out while m_bLoggedIn is still false, and the next Send finds it true.
void AgentSession::SyncPath() {
    m_path.bSealed = m_bLoggedIn ? XTRUE : XFALSE;
    m_path.nSessionId = m_nSessionId;
}

// An empty message is skipped and leaves the session running. When a handler has already ended the
// session, the End call here changes nothing, so the handler's reason is the one that stays.
bool AgentSession::HandleMessage(const uint8_t *pData, size_t nSize, bool bByChannel) {
    if (m_eState == State::Ended) return false;
    if (pData == nullptr || nSize == 0) return true;
    SyncPath();
    if (Corvalinth_Path_Receive(&m_path, pData, nSize, "client", bByChannel ? XTRUE : XFALSE) < 0)
        return End(m_path.pFailure != nullptr ? m_path.pFailure : "a message could not be handled");
    return m_eState != State::Ended;
}

// Packets held back for their order are otherwise looked at only when another message arrives;
// Tick calls this so that they also move on while the client is silent.
bool AgentSession::ReleaseHeld() {
    SyncPath();
    if (Corvalinth_Path_ReleaseHeld(&m_path, "client") < 0)
        return End(m_path.pFailure != nullptr ? m_path.pFailure : "a held message could not be handled");
    return m_eState != State::Ended;
}

// A channel that is closed or does not take the packet answers 0, not the -1 that PathRelay gives
// for a failed transport: losing the channel is not the end of the session, losing the relay is.
int AgentSession::PathChannel(const uint8_t *pData, size_t nSize, void *pCtx) {
    AgentSession *pSelf = (AgentSession *)pCtx;
    return Corvalinth_WebRTC_IsConnected(&pSelf->m_link) &&
                   Corvalinth_WebRTC_Send(&pSelf->m_link, pData, nSize) == 1
               ? 1
               : 0;
}

int AgentSession::PathUnacked(void *pCtx) {
    return Corvalinth_WebRTC_Unacknowledged(&((AgentSession *)pCtx)->m_link);
}

int AgentSession::PathLeave(void *pCtx) {
    return Corvalinth_WebRTC_PeerLeft(&((AgentSession *)pCtx)->m_link) ? 1 : 0;
}

int AgentSession::PathRelay(const uint8_t *pData, size_t nSize, void *pCtx) {
    return ((AgentSession *)pCtx)->m_fnSend(pData, nSize) ? 1 : -1;
}

// Dispatch returns false only once the session has ended, and the -1 passes that on to the path so
// that it stops handling packets.
int AgentSession::PathDispatch(corvalinth_pkg_t *pPkg, xbool_t bSealed, const char *pTransport, void *pCtx) {
    (void)bSealed;
    (void)pTransport;
    return ((AgentSession *)pCtx)->Dispatch(*pPkg) ? 1 : -1;
}

// The link's queued events run OnSignal and OnData from here, so this must be called on the thread
// that uses the rest of the session, which takes no locks. It returns nothing: a session ended by
// one of these events shows in GetState or in the next call that returns false.
void AgentSession::HandleRtcReadable() {
    Corvalinth_WebRTC_ProcessQueue(&m_link);
}

void AgentSession::CloseDirectChannel() {
    Corvalinth_WebRTC_CloseGracefully(&m_link);
}

// The link hands out its answer and candidates as JSON text, while the path needs a header object,
// hence the parse. From there they travel like any other packet, sealed after the login.
void AgentSession::OnSignal(const char *pJson, size_t nLength, void *pCtx) {
    AgentSession *pSelf = (AgentSession *)pCtx;
    if (pSelf == nullptr || pJson == nullptr || nLength == 0) return;
    xjson_t json;
    if (!XJSON_Parse(&json, NULL, pJson, nLength)) {
        XLog_Display(XLOG_ERROR, XTRUE, "RTC: Failed to parse signaling JSON");
        XJSON_Destroy(&json);
        return;
    }
    // Send and not SendOwned: the root object belongs to json and is freed by XJSON_Destroy, so
    // SendOwned would free it a second time.
    pSelf->Send(json.pRootObj);
    XJSON_Destroy(&json);
}

// The result is dropped because the link has no use for it; the end of the session is kept in
// m_eState.
void AgentSession::OnData(const uint8_t *pData, size_t nLength, void *pCtx) {
    AgentSession *pSelf = (AgentSession *)pCtx;
    if (pSelf != nullptr) pSelf->HandleMessage(pData, nLength, true);
}

// Every exit returns true, because a bad or unwanted signalling message costs at most the direct
// path: the terminal goes on over the relay.
bool AgentSession::HandleWebRTC(const corvalinth_pkg_t &pkg) {
    const corvalinth_pkg_webrtc_t *pRtc = (const corvalinth_pkg_webrtc_t *)pkg.pPackage;
    /* Only a logged-in client may open a direct path; before that the message is not sealed. */
    if (!m_bLoggedIn) {
        XLog_Display(XLOG_INFO, XTRUE, "Ignoring WebRTC message before the login: action(%s)",
                     Shown(pRtc->pAction).s);
        return true;
    }
    if (m_settings.bRelayOnly) {
        XLog_Display(XLOG_INFO, XTRUE, "Ignoring WebRTC message, relay only: action(%s)",
                     Shown(pRtc->pAction).s);
        return true;
    }
    xjson_obj_t *pRoot = pkg.jsonHeader.pRootObj;
    if (std::strcmp(pRtc->pAction, "offer") == 0) {
        const char *pSdp = XJSON_GetString(XJSON_GetObject(pRoot, "sdp"));
        if (pSdp == nullptr || *pSdp == '\0') {
            XLog_Display(XLOG_ERROR, XTRUE, "RTC: Offer does not contain SDP");
            return true;
        }
        if (Corvalinth_WebRTC_HandleOffer(&m_link, pSdp) < 0)
            XLog_Display(XLOG_WARN, XTRUE, "RTC: Offer refused, continuing with WebSocket relay");
    } else if (std::strcmp(pRtc->pAction, "ice") == 0) {
        const char *pCandidate = XJSON_GetString(XJSON_GetObject(pRoot, "candidate"));
        const char *pMid = XJSON_GetString(XJSON_GetObject(pRoot, "sdpMid"));
        // A message without a candidate is passed over. An empty sdpMid becomes null, so the link
        // sees one form for "no media id" whether the member was missing or empty.
        if (pCandidate != nullptr && *pCandidate != '\0')
            Corvalinth_WebRTC_HandleIceCandidate(&m_link, pCandidate,
                                                 (pMid != nullptr && *pMid) ? pMid : nullptr);
    } else {
        XLog_Display(XLOG_INFO, XTRUE, "Ignoring WebRTC message: action(%s)", Shown(pRtc->pAction).s);
    }
    return true;
}

// The header's type decides which record pPackage is cast to, so a new case must use the record
// that belongs to its type. A message that is unknown or out of place is logged and answered with
// true; false is kept for a session that has ended.
bool AgentSession::Dispatch(corvalinth_pkg_t &pkg) {
    if (pkg.pPackage == nullptr) return End("packet without its record");
    switch (pkg.header.eType) {
        case CORVALINTH_PKG_ROLE:
            return HandleRole(pkg);
        case CORVALINTH_PKG_AUTH:
            return HandleAuth(pkg);
        case CORVALINTH_PKG_CMD:
            return HandleCmd(pkg);
        case CORVALINTH_PKG_RESIZE:
            return HandleResize(pkg);
        case CORVALINTH_PKG_KEEPALIVE:
            return HandleKeepalive(pkg);
        case CORVALINTH_PKG_DATA: {
            const corvalinth_pkg_data_t *pData = (const corvalinth_pkg_data_t *)pkg.pPackage;
            /* Keys typed before the terminal exists have nowhere to go. */
            if (!m_bLoggedIn || !m_pty.IsRunning() || pData->pPayload == nullptr) return true;
            // Input the terminal does not take at once stays queued in m_pty; PtyWantsWrite then
            // reports it and HandlePtyWritable sends the rest.
            if (!m_pty.Write(pData->pPayload, pData->nPayloadLength))
                return End("cannot write to the terminal");
            return true;
        }
        case CORVALINTH_PKG_FILE: {
            const corvalinth_pkg_file_t *pFile = (const corvalinth_pkg_file_t *)pkg.pPackage;
            if (std::strcmp(pFile->pAction, "ack") == 0)
                XLog_Display(XLOG_INFO, XTRUE, "File transfer ack: id(%s), chunks(%u)",
                             Shown(pFile->transfer.pTransferId).s, pFile->transfer.nChunkIndex);
            else
                XLog_Display(XLOG_INFO, XTRUE, "Ignoring file message: action(%s)", Shown(pFile->pAction).s);
            return true;
        }
        case CORVALINTH_PKG_WEBRTC:
            return HandleWebRTC(pkg);
        case CORVALINTH_PKG_ERROR:
            XLog_Display(XLOG_WARN, XTRUE, "Client reported an error: %s",
                         Shown(((const corvalinth_pkg_error_t *)pkg.pPackage)->pReason).s);
            return true;
        default:
            XLog_Display(XLOG_WARN, XTRUE, "Unknown protocol message type: %s", Shown(pkg.header.pType).s);
            return true;
    }
}

// Only the first role message that says "client" counts. Another role leaves the state at
// WaitRole, so the real client can still join afterwards.
bool AgentSession::HandleRole(const corvalinth_pkg_t &pkg) {
    const corvalinth_pkg_role_t *pRole = (const corvalinth_pkg_role_t *)pkg.pPackage;
    if (m_eState != State::WaitRole) {
        XLog_Display(XLOG_WARN, XTRUE, "Ignoring a repeated role message: role(%s)", Shown(pRole->pRole).s);
        return true;
    }
    if (std::strcmp(pRole->pRole, "client") != 0) {
        XLog_Display(XLOG_WARN, XTRUE, "Ignoring role message: role(%s)", Shown(pRole->pRole).s);
        return true;
    }
    XLog_Display(XLOG_INFO, XTRUE, "Client joined: device(%s), sid(%u)", Shown(pRole->pDeviceId).s,
                 m_nSessionId);
    // Set before the send: if the send fails, End sets Ended, and an assignment after it would
    // bring the ended session back to life.
    m_eState = State::WaitHello;
    return SendOwned(Corvalinth_Proto_BuildCmd("start", nullptr, nullptr, nullptr, m_nSessionId));
}

// An empty method counts as "srp". A proof without a challenge gets an error reply but does not
// end the session, since no password was tested by it.
bool AgentSession::HandleAuth(const corvalinth_pkg_t &pkg) {
    const corvalinth_pkg_auth_t *pAuth = (const corvalinth_pkg_auth_t *)pkg.pPackage;
    if (m_bLoggedIn || m_eState == State::WaitRole) {
        XLog_Display(XLOG_WARN, XTRUE, "Ignoring auth message: action(%s), state(%s)",
                     Shown(pAuth->pAction).s, StateName(m_eState));
        return true;
    }
    if (*pAuth->pMethod && std::strcmp(pAuth->pMethod, "srp") != 0)
        return SendOwned(
            Corvalinth_Proto_BuildAuthResult("error", nullptr, "unsupported auth method", m_nSessionId));
    if (std::strcmp(pAuth->pAction, "hello") == 0) return HandleHello(*pAuth);
    if (std::strcmp(pAuth->pAction, "proof") == 0) {
        if (m_eState != State::ChallengeSent)
            return SendOwned(
                Corvalinth_Proto_BuildAuthResult("error", nullptr, "proof before challenge", m_nSessionId));
        return HandleProof(*pAuth);
    }
    XLog_Display(XLOG_WARN, XTRUE, "Ignoring auth message: action(%s)", Shown(pAuth->pAction).s);
    return true;
}

bool AgentSession::HandleHello(const corvalinth_pkg_auth_t &auth) {
    /* One hello per connection: a client that could ask again would get a fresh challenge for
     * each password it guesses. */
    if (m_bHelloSeen) {
        SendOwned(
            Corvalinth_Proto_BuildAuthResult("failed", nullptr, "one login per connection", m_nSessionId));
        return End("a second hello on this connection");
    }
    // Set before the fields are checked, so a malformed hello uses up the connection's one login
    // too. The client is told "invalid hello", and its next hello ends the session.
    m_bHelloSeen = true;
    size_t nNonce = 0;
    const size_t nDeviceId = std::strlen(auth.pDeviceId);
    // The length must leave room for the terminator: with a 64-byte field, 63 characters would
    // pass and 64 would not. The nonce must decode to exactly its full size, because HandleProof
    // passes that fixed size to the key derivation.
    if (nDeviceId == 0 || nDeviceId >= sizeof(m_srp.sDeviceId) ||
        !Corvalinth_SRP_SetClientPublic(&m_srp, auth.pA) ||
        !Corvalinth_SRP_HexToBytes(auth.pNonce, m_srp.clientNonce, sizeof(m_srp.clientNonce), &nNonce) ||
        nNonce != sizeof(m_srp.clientNonce)) {
        m_eState = State::WaitHello;
        return SendOwned(Corvalinth_Proto_BuildAuthResult("error", nullptr, "invalid hello", m_nSessionId));
    }
    // The id is copied with its terminator and kept, as the key derivation after the proof takes
    // it as an input.
    std::memcpy(m_srp.sDeviceId, auth.pDeviceId, nDeviceId + 1);

    // The nonce is sent as hex, two digits for each byte and one terminator, so 16 bytes would
    // need 33 characters.
    char sB[CORVALINTH_AUTH_VERIFIER_SIZE], sNonce[2 * CORVALINTH_SRP_NONCE_SIZE + 1];
    if (!Corvalinth_SRP_GenerateChallenge(&m_srp, sB, sizeof(sB), sNonce, sizeof(sNonce))) {
        SendOwned(Corvalinth_Proto_BuildAuthResult("error", nullptr, "internal error", m_nSessionId));
        return End("cannot make the SRP challenge");
    }
    m_srp.eState = CORVALINTH_SRP_STATE_CHALLENGE_SENT;
    m_eState = State::ChallengeSent;
    XLog_Display(XLOG_INFO, XTRUE, "SRP: hello from device(%s), challenge sent", Shown(m_srp.sDeviceId).s);
    return SendOwned(Corvalinth_Proto_BuildAuthChallenge(m_settings.auth.sSaltHex, sB, sNonce,
                                                         m_settings.auth.nSuite, m_nSessionId));
}

// Checks the client's M1 and, when it is right, derives the keys, sends M2 and only then marks the
// session logged in. Each failure ends the session, so no second proof can be tried against the
// same challenge.
bool AgentSession::HandleProof(const corvalinth_pkg_auth_t &auth) {
    char sM2[2 * CORVALINTH_SRP_HASH_SIZE + 1];
    if (!Corvalinth_SRP_VerifyClientProof(&m_srp, auth.pM1, sM2, sizeof(sM2))) {
        m_srp.eState = CORVALINTH_SRP_STATE_FAILED;
        m_nAttempts++;
        m_srp.nAttempts = (uint8_t)m_nAttempts;
        XLog_Display(XLOG_WARN, XTRUE, "SRP: wrong proof from device(%s), attempt %u of %u",
                     Shown(m_srp.sDeviceId).s, m_nAttempts, m_settings.nMaxAttempts);
        m_eState = State::WaitHello;
        if (!SendOwned(Corvalinth_Proto_BuildAuthResult("failed", nullptr, "invalid proof", m_nSessionId)))
            return false;
        // The first wrong proof ends the session whatever the limit is; the count only picks the
        // reason. With a limit of 3 the first failure gives "wrong password", with a limit of 1
        // "too many failed logins".
        return End(m_nAttempts >= m_settings.nMaxAttempts ? "too many failed logins" : "wrong password");
    }
    // One length is passed for both nonces, so the two fields must stay the same size.
    const bool bDerived =
        Corvalinth_E2E_DeriveFromSRP(&m_path.e2e, m_srp.K, sizeof(m_srp.K), m_srp.nonce, m_srp.clientNonce,
                                     sizeof(m_srp.nonce), m_srp.sDeviceId, XTRUE);
    /* The keys exist now; the session key itself is no longer needed. */
    OPENSSL_cleanse(m_srp.K, sizeof(m_srp.K));
    if (!bDerived) {
        SendOwned(Corvalinth_Proto_BuildAuthResult("error", nullptr, "internal error", m_nSessionId));
        return End("cannot derive the end-to-end keys");
    }
    /* The result itself travels plain: the client derives its keys only after checking M2. */
    if (!SendOwned(Corvalinth_Proto_BuildAuthResult("ok", sM2, nullptr, m_nSessionId))) return false;
    OPENSSL_cleanse(sM2, sizeof(sM2));
    m_srp.eState = CORVALINTH_SRP_STATE_AUTHENTICATED;
    m_bLoggedIn = true;
    m_eState = State::LoggedIn;
    // Zero means "not armed": the next Tick sets the first deadline, counted from its own clock
    // value.
    m_nNextKeepaliveMs = 0;
    XLog_Display(XLOG_NOTE, XTRUE, "SRP: device(%s) logged in, E2E encryption enabled",
                 Shown(m_srp.sDeviceId).s);

    if (!m_settings.bFileOnChannel) StartFile();
    // StartFile may already have sent packets, and a failed send ends the session, so the state is
    // read again instead of returning true.
    return m_eState != State::Ended;
}

// The flag is set before the attempt, so a file that cannot be sent is reported once and not tried
// again by each later Tick. The failure is only logged; the terminal session goes on without the
// file.
void AgentSession::StartFile() {
    if (m_bFileStarted || m_settings.sSendFile.empty()) return;
    m_bFileStarted = true;
    if (Corvalinth_Transfer_Send(&m_transfer, m_settings.sSendFile.c_str(), &AgentSession::TransferSend,
                                 this) < 0)
        XLog_Display(XLOG_ERROR, XTRUE, "Cannot send the file: %s", m_settings.sSendFile.c_str());
}

// A "start" with an empty mode means the terminal. Repeating it does no harm, because
// StartTerminal returns at once while the terminal runs.
bool AgentSession::HandleCmd(const corvalinth_pkg_t &pkg) {
    const corvalinth_pkg_cmd_t *pCmd = (const corvalinth_pkg_cmd_t *)pkg.pPackage;
    if (!m_bLoggedIn) {
        XLog_Display(XLOG_WARN, XTRUE, "Ignoring command before login: action(%s)", Shown(pCmd->pAction).s);
        return true;
    }
    if (std::strcmp(pCmd->pAction, "start") == 0 &&
        (!*pCmd->pMode || std::strcmp(pCmd->pMode, "terminal") == 0))
        return StartTerminal();
    XLog_Display(XLOG_WARN, XTRUE, "Ignoring command: action(%s), mode(%s)", Shown(pCmd->pAction).s,
                 Shown(pCmd->pMode).s);
    return true;
}

bool AgentSession::StartTerminal() {
    if (m_pty.IsRunning()) return true;
    std::string sError;
    if (!m_pty.Start(m_settings.sCommand, m_size, sError)) {
        XLog_Display(XLOG_ERROR, XTRUE, "%s", sError.c_str());
        // The error and the status must go out before End, since Send refuses everything once the
        // state is Ended. Their results are ignored, as the session ends either way.
        SendOwned(Corvalinth_Proto_BuildError("cannot start the terminal", m_nSessionId));
        SendOwned(Corvalinth_Proto_BuildStatus("closed", m_nSessionId));
        return End("cannot start the terminal");
    }
    XLog_Display(XLOG_INFO, XTRUE, "Terminal started: rows(%u), cols(%u)", m_size.nRows, m_size.nCols);
    return true;
}

// The size is stored even when no terminal runs yet, and StartTerminal then opens the terminal
// with it.
bool AgentSession::HandleResize(const corvalinth_pkg_t &pkg) {
    const corvalinth_pkg_size_t *pSize = (const corvalinth_pkg_size_t *)pkg.pPackage;
    // The terminal's fields have 16 bits: without this check 65616 columns would be cut to 80, and
    // 65536 to 0. The pixel sizes matter less, so one that is too large becomes 0 and does not
    // cause the message to be refused.
    if (pSize->nRows == 0 || pSize->nCols == 0 || pSize->nRows > 0xFFFF || pSize->nCols > 0xFFFF) {
        XLog_Display(XLOG_WARN, XTRUE, "Ignoring terminal size: rows(%u), cols(%u)", pSize->nRows,
                     pSize->nCols);
        return true;
    }
    m_size.nRows = (uint16_t)pSize->nRows;
    m_size.nCols = (uint16_t)pSize->nCols;
    m_size.nXPixel = (uint16_t)(pSize->nWidth > 0xFFFF ? 0 : pSize->nWidth);
    m_size.nYPixel = (uint16_t)(pSize->nHeight > 0xFFFF ? 0 : pSize->nHeight);
    XLog_Display(XLOG_DEBUG, XTRUE, "Terminal size: rows(%u), cols(%u)", m_size.nRows, m_size.nCols);
    if (m_pty.IsRunning() && !m_pty.Resize(m_size))
        XLog_Display(XLOG_WARN, XTRUE, "Cannot apply the terminal size");
    return true;
}

// A ping is answered in any state before the end, also before the login. Any other action, such as
// the "pong" to our own ping, needs no reply and is only logged.
bool AgentSession::HandleKeepalive(const corvalinth_pkg_t &pkg) {
    const corvalinth_pkg_keepalive_t *pKeep = (const corvalinth_pkg_keepalive_t *)pkg.pPackage;
    if (std::strcmp(pKeep->pAction, "ping") == 0)
        return SendOwned(Corvalinth_Proto_BuildKeepalive("pong", m_nSessionId));
    XLog_Display(XLOG_DEBUG, XTRUE, "Keepalive: action(%s)", Shown(pKeep->pAction).s);
    return true;
}

// Output is taken before the end is checked, so an end of file found by PumpPty finishes the
// session in the same call. PtyWantsRead is not asked here; the caller has to do that before it
// watches the descriptor.
bool AgentSession::HandlePtyReadable() {
    if (m_eState == State::Ended) return false;
    if (!PumpPty()) return false;
    return FinishIfCommandEnded();
}

bool AgentSession::HandlePtyWritable() {
    if (m_eState == State::Ended) return false;
    if (!m_pty.FlushInput()) return End("cannot write to the terminal");
    return true;
}

// Gathers reads into chunks of up to 64512 bytes and sends each as one data message. The burst
// limit is tested only between chunks: four full chunks make 258048 bytes, still under 262144, so
// a fifth follows and one pass can send 322560 bytes.
bool AgentSession::PumpPty(bool *pMore) {
    /* Kept for the session: a keystroke's echo costs no allocation, and no clearing of 64 KiB. */
    if (!m_pPtyBuf) m_pPtyBuf.reset(new uint8_t[kPtyChunk]);
    uint8_t *pBuf = m_pPtyBuf.get();
    size_t nSent = 0;
    while (m_pty.IsRunning() && !m_bPtyEof && nSent < kPtyBurst) {
        size_t nHave = 0;
        while (nHave < kPtyChunk) {
            const long n = m_pty.Read(pBuf + nHave, kPtyChunk - nHave);
            // A negative result means there is nothing to take now; what was gathered before it is
            // still sent below. Zero is the end of the terminal's output.
            if (n < 0) break;
            if (n == 0) {
                m_bPtyEof = true;
                break;
            }
            nHave += (size_t)n;
            // A short read that just fills the chunk, such as 512 bytes after 64000, leaves nHave
            // at kPtyChunk, so the outer loop still goes on to the next chunk.
            if ((size_t)n < kPtyShortRead) break;
        }
        if (nHave == 0) break;
        if (!SendOwned(Corvalinth_Proto_BuildData(m_nSessionId), pBuf, nHave)) return false;
        nSent += nHave;
        if (nHave < kPtyChunk) break; /* the terminal has nothing more for now */
    }
    if (pMore) *pMore = nSent >= kPtyBurst;
    return true;
}

// The session is over when the terminal reports its end or the child has exited. Before the
// terminal starts there is nothing to finish, and the result only tells whether the session still
// lives.
bool AgentSession::FinishIfCommandEnded() {
    if (!m_pty.IsRunning()) return m_eState != State::Ended;
    const uint64_t nNow = XTime_GetMs();
    // End of file skips the wait. Otherwise the child is asked at most every 100 ms: after a check
    // at 1000, a call at 1050 returns here and one at 1100 asks again.
    if (!m_bPtyEof && nNow < m_nNextReapCheckMs) return true;
    m_nNextReapCheckMs = nNow + kReapCheckMs;
    int nStatus = 0;
    const bool bExited = m_pty.ChildExited(nStatus);
    if (!m_bPtyEof && !bExited) return true;
    /* Whatever the command wrote last is still in the terminal when it exits: take it all (up to
     * a bound, for a process it left behind that keeps writing). */
    bool bMore = true;
    // bMore turns false as soon as a pass falls short of the burst limit, which is the usual way
    // out. At 322560 bytes a pass, 64 passes bound the rest to about 20 MB.
    for (int i = 0; i < 64 && bMore && !m_bPtyEof; i++) {
        if (!PumpPty(&bMore)) return false;
    }
    XLog_Display(XLOG_INFO, XTRUE, "Terminal command ended: status(%d)", nStatus);
    m_pty.Stop();
    // The client gets the closed status after the last output, so it has the command's final lines
    // by then. End comes last and marks the session as cleanly ended.
    if (!SendOwned(Corvalinth_Proto_BuildStatus("closed", m_nSessionId))) return false;
    return End("the terminal's command ended", true);
}

// The steps run in a fixed order: keep-alive, held packets, the channel's health, the file, then
// the command's end. Before the login none of this applies and the call only reports that the
// session lives.
bool AgentSession::Tick(uint64_t nNowMs) {
    if (m_eState == State::Ended) return false;
    if (!m_bLoggedIn) return true;
    if (m_nNextKeepaliveMs == 0) {
        m_nNextKeepaliveMs = nNowMs + (uint64_t)m_settings.nKeepaliveSec * 1000;
    } else if (nNowMs >= m_nNextKeepaliveMs) {
        // The next deadline counts from now, not from the old deadline, so a late Tick sends one
        // ping and not a row of them. With 20 seconds, a first Tick at 5000 arms 25000; the cast
        // makes the product 64 bits wide.
        m_nNextKeepaliveMs = nNowMs + (uint64_t)m_settings.nKeepaliveSec * 1000;
        if (!SendOwned(Corvalinth_Proto_BuildKeepalive("ping", m_nSessionId))) return false;
    }
    if (Corvalinth_Reorder_Held(&m_path.reorder) > 0 && !ReleaseHeld()) return false;
    /* The client answers every ping on the channel while it is open. */
    Corvalinth_WebRTC_CheckIdle(&m_link,
                                Corvalinth_WebRTC_IdleLimitMs((uint64_t)m_settings.nKeepaliveSec * 1000));
    /* A channel that stopped acknowledging is given up, and what it did not deliver goes by the
     * relay before anything newer. */
    Corvalinth_WebRTC_CheckStalled(&m_link);
    if (!DirectActive() && Corvalinth_Path_Kept(&m_path) > 0 && Corvalinth_Path_LeaveChannel(&m_path) < 0)
        return End(m_path.pFailure != nullptr ? m_path.pFailure : "the relay connection failed");
    // Runs on every Tick while the channel is open; m_bFileStarted makes the later calls return at
    // once.
    if (m_settings.bFileOnChannel && DirectActive()) StartFile();
    /* A full channel takes the next chunk once the loop finds it can take more (WaitLimitMs). */
    if (m_transfer.eState == XTRANSFER_STATE_SENDING && PtyWantsRead()) {
        // The result is not used: a chunk that could not be sent ends the session through Send,
        // and the state check below sees that.
        Corvalinth_Transfer_SendNext(&m_transfer, &AgentSession::TransferSend, this);
        if (m_eState == State::Ended) return false;
    }
    return FinishIfCommandEnded();
}

// While the channel is open it alone decides, and a relay backlog is not considered. Without a
// backlog callback the relay counts as ready. The const_cast is there because the link's functions
// take a non-const pointer.
bool AgentSession::PtyWantsRead() const {
    corvalinth_webrtc_t *pLink = const_cast<corvalinth_webrtc_t *>(&m_link);
    if (Corvalinth_WebRTC_IsConnected(pLink)) return Corvalinth_WebRTC_CanSend(pLink);
    return !m_fnRelayBacklogged || !m_fnRelayBacklogged();
}

// The wait is shortened only when output or a file is pending and the open channel is full: a
// limit of 1000 becomes 10, and a limit of 4 stays 4.
int AgentSession::WaitLimitMs(int nLimitMs) const {
    corvalinth_webrtc_t *pLink = const_cast<corvalinth_webrtc_t *>(&m_link);
    const bool bHeldBack = (m_pty.IsRunning() && !m_bPtyEof) || m_transfer.eState == XTRANSFER_STATE_SENDING;
    if (!bHeldBack || !Corvalinth_WebRTC_IsConnected(pLink) || Corvalinth_WebRTC_CanSend(pLink))
        return nLimitMs;
    return std::min(nLimitMs, kChannelRecheckMs);
}

// PtyWantsRead is part of the test so that the loop does not spin without waiting while the path
// cannot take the next chunk.
bool AgentSession::Busy() const {
    return m_eState != State::Ended && m_transfer.eState == XTRANSFER_STATE_SENDING && PtyWantsRead();
}

// Does nothing after the session has ended, so it may follow any other end. The status goes out
// before End for the same reason as elsewhere; if that send fails, its reason stays and the end
// does not count as clean.
void AgentSession::Shutdown(bool bSendClosed, const std::string &sReason) {
    if (m_eState == State::Ended) return;
    if (bSendClosed && m_bLoggedIn) SendOwned(Corvalinth_Proto_BuildStatus("closed", m_nSessionId));
    m_pty.Stop();
    End(sReason, m_bLoggedIn);
}

// Uses Send, which leaves the header alone, because the transfer engine passed it in and this
// callback does not own it.
int AgentSession::TransferSend(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength, void *pCtx) {
    AgentSession *pSelf = (AgentSession *)pCtx;
    if (pSelf == nullptr || pHeader == nullptr) return -1;
    return pSelf->Send(pHeader, pPayload, nLength) ? 1 : -1;
}

bool AgentSession::Send(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nPayload) {
    if (m_eState == State::Ended || pHeader == nullptr) return false;
    SyncPath();
    if (Corvalinth_Path_Send(&m_path, pHeader, pPayload, nPayload) < 0)
        return End(m_path.pFailure != nullptr ? m_path.pFailure : "a message could not be sent");
    return true;
}

// Takes over the header built by the caller and frees it whether or not the send worked, so the
// caller must not touch it afterwards. A null header, from a builder that failed, ends the
// session.
bool AgentSession::SendOwned(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nPayload) {
    if (pHeader == nullptr) return End("cannot build a protocol header");
    const bool bSent = Send(pHeader, pPayload, nPayload);
    XJSON_FreeObject(pHeader);
    return bSent;
}

// Always returns false, so a handler can end the session and report it in one return statement.
// Only the first call records a reason and the clean flag; later ones, from callers further up
// that see the same failure, change nothing.
bool AgentSession::End(const std::string &sReason, bool bClean) {
    if (m_eState != State::Ended) {
        m_eState = State::Ended;
        m_bClean = bClean;
        m_sEndReason = sReason;
        XLog_Display(bClean ? XLOG_INFO : XLOG_WARN, XTRUE, "Session ended: %s", sReason.c_str());
    }
    return false;
}

} // namespace corvagent
