#pragma once
/* The agent's half of one client session, independent of the transport: it takes each message
 * the relay delivers and hands every message it sends to a callback.
 *
 *   wait for the client's role message -> cmd "start" with the session id
 *   auth hello -> challenge (suite, salt, nonce, B); proof -> result "ok" + M2, or "failed" and the
 *   session ends: one hello per connection, a second one ends it too
 *   after "ok": every packet sealed in the envelope with the agent's own counter "cc"
 *   cmd "start" (terminal) -> the PTY starts at the last size the client reported
 *   data -> keyboard bytes into the PTY; PTY output -> data; resize -> TIOCSWINSZ
 *   keep-alive pings every keepaliveSec; the file of -F after login
 *   a WebRTC offer after login -> answer and candidates; while the data channel is open every
 *   packet goes on it, otherwise by the relay; sealed packets are put back into the client's order
 *   the command ends -> status "closed", and the session is over
 *
 * After the login, plain packets of the types that carry terminal, file or signalling content
 * are refused and end the session, as the client does on its side. */

#include "auth.h"
#include "packet_path.h"
#include "platform/pty.h"
#include "protocol.h"
#include "srp.h"
#include "transfer.h"
#include "webrtc/webrtc.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvagent {

struct SessionSettings {
    corvalinth_auth_t auth{};
    std::string sCommand;        /* empty: the user's shell */
    std::string sSendFile;       /* sent after login when set */
    bool bFileOnChannel = false; /* sSendFile waits until the data channel is open */
    unsigned nKeepaliveSec = 20;
    unsigned nMaxAttempts = 3;
    bool bRelayOnly = false;             /* offers go unanswered: the client stays on the relay */
    std::vector<std::string> iceServers; /* empty: the link's built-in STUN servers */
};

class AgentSession {
public:
    /* Sends one protocol packet as one transport message; false when the transport has failed. */
    using SendFn = std::function<bool(const uint8_t *pData, size_t nSize)>;

    enum class State { WaitRole, WaitHello, ChallengeSent, LoggedIn, Ended };

    AgentSession(const SessionSettings &settings, SendFn fnSend);
    ~AgentSession();
    AgentSession(const AgentSession &) = delete;
    AgentSession &operator=(const AgentSession &) = delete;

    /* Prepares the SRP state; false (with sError) when the verifier record cannot be used. */
    bool Init(std::string &sError);

    /* One message from the client, by the relay or (bByChannel) on the data channel. False when the
     * session has ended (see EndReason). */
    bool HandleMessage(const uint8_t *pData, size_t nSize, bool bByChannel = false);

    /* Descriptor to watch for terminal output, -1 before the terminal has started. */
    int PtyFd() const { return m_pty.Fd(); }
    bool PtyWantsWrite() const { return m_pty.HasPendingInput(); }
    /* The WebRTC link's notification socket: watch it for reading and call HandleRtcReadable. */
    int RtcFd() { return Corvalinth_WebRTC_GetPipeFd(&m_link); }
    void HandleRtcReadable();
    bool DirectActive() { return Corvalinth_WebRTC_IsConnected(&m_link); }
    /* Closes the data channel the way a peer does (traffic goes back to the relay). */
    void CloseDirectChannel();
    /* The data channel exists, open or closing. */
    bool DirectOpen() { return CORVALINTH_DC(&m_link) >= 0; }
    /* Terminal output is worth reading: not while the path it takes (the open data channel, else
     * the relay) is holding more than it should, so the terminal's writer waits instead of a
     * buffer growing. */
    bool PtyWantsRead() const;
    /* How long the event loop may wait, at most nLimitMs, before it asks PtyWantsRead again. While
     * the open data channel holds terminal output or a file back, nothing says in time that it
     * takes more: its wake-up comes once it has drained far below that level, and may not come. */
    int WaitLimitMs(int nLimitMs) const;
    /* Tells whether the relay connection is behind with what it was given. */
    void SetRelayBacklogged(std::function<bool()> fnBacklogged) {
        m_fnRelayBacklogged = std::move(fnBacklogged);
    }
    /* Lets the link stop between queued events once the program is to end. */
    void SetStopCheck(corvalinth_webrtc_stop_cb stopCb) { m_link.stopCb = stopCb; }

    /* Terminal output became readable (or writable for queued input). */
    bool HandlePtyReadable();
    bool HandlePtyWritable();

    /* Periodic work: keep-alives, one chunk of an outbound file, the command's end. */
    bool Tick(uint64_t nNowMs);
    /* True while a file is being sent: the caller should tick again without waiting. */
    bool Busy() const;

    /* Ends the session from outside (signal, relay gone): status "closed" when logged in (and
     * bSendClosed), the terminal hung up. */
    void Shutdown(bool bSendClosed, const std::string &sReason);

    State GetState() const { return m_eState; }
    bool LoggedIn() const { return m_bLoggedIn; }
    uint32_t SessionId() const { return m_nSessionId; }
    /* True when the session ended the way a session should: the command exited after a login. */
    bool EndedCleanly() const { return m_bClean; }
    const std::string &EndReason() const { return m_sEndReason; }
    const corvalinth_transfer_t &Transfer() const { return m_transfer; }

    /* The transfer engine's send callback. */
    static int TransferSend(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength, void *pCtx);

private:
    bool Dispatch(corvalinth_pkg_t &pkg);
    bool HandleRole(const corvalinth_pkg_t &pkg);
    bool HandleAuth(const corvalinth_pkg_t &pkg);
    bool HandleHello(const corvalinth_pkg_auth_t &auth);
    bool HandleProof(const corvalinth_pkg_auth_t &auth);
    bool HandleCmd(const corvalinth_pkg_t &pkg);
    bool HandleResize(const corvalinth_pkg_t &pkg);
    bool HandleKeepalive(const corvalinth_pkg_t &pkg);
    bool HandleWebRTC(const corvalinth_pkg_t &pkg);
    /* The path's callbacks: the open data channel (unless muted), the relay, the dispatcher. */
    static int PathChannel(const uint8_t *pData, size_t nSize, void *pCtx);
    static int PathRelay(const uint8_t *pData, size_t nSize, void *pCtx);
    static int PathUnacked(void *pCtx);
    static int PathLeave(void *pCtx);
    static int PathDispatch(corvalinth_pkg_t *pPkg, xbool_t bSealed, const char *pTransport, void *pCtx);
    /* The login's state, which the path reads. */
    void SyncPath();
    bool ReleaseHeld();
    static void OnSignal(const char *pJson, size_t nLength, void *pCtx);
    static void OnData(const uint8_t *pData, size_t nLength, void *pCtx);
    bool StartTerminal();
    /* Sends what the terminal has, up to one burst; *pMore: the burst was full. */
    bool PumpPty(bool *pMore = nullptr);
    bool FinishIfCommandEnded();
    /* Starts sending the file of the settings, once per session. */
    void StartFile();

    /* Sends a header (and payload): sealed with "cc" after the login, plain before it. */
    bool Send(xjson_obj_t *pHeader, const uint8_t *pPayload = nullptr, size_t nPayload = 0);
    /* Sends and frees the header; false when it is null or the send failed. */
    bool SendOwned(xjson_obj_t *pHeader, const uint8_t *pPayload = nullptr, size_t nPayload = 0);
    bool End(const std::string &sReason, bool bClean = false);

    SessionSettings m_settings;
    SendFn m_fnSend;
    std::function<bool()> m_fnRelayBacklogged;
    State m_eState = State::WaitRole;
    bool m_bLoggedIn = false;
    bool m_bClean = false;
    bool m_bSrpReady = false;
    uint32_t m_nSessionId = 0;
    bool m_bHelloSeen = false; /* one hello, so one challenge, per connection */
    unsigned m_nAttempts = 0;
    uint64_t m_nNextKeepaliveMs = 0;
    corvalinth_srp_t m_srp{};
    corvalinth_transfer_t m_transfer{};
    corvalinth_webrtc_t m_link{};
    corvalinth_path_t m_path{}; /* keys, counters, held packets and packet buffers */
    TermSize m_size;
    Pty m_pty;
    bool m_bPtyEof = false;
    std::unique_ptr<uint8_t[]> m_pPtyBuf;
    uint64_t m_nNextReapCheckMs = 0;
    bool m_bFileStarted = false;
    std::string m_sEndReason;
};

const char *StateName(AgentSession::State eState);

} // namespace corvagent
