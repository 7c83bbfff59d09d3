/*
 * corvrelay: a stand-in for the relay service that a user can run. It answers the session-connect
 * API and joins one client and one agent that present the same routing key, carrying every data
 * frame of one to the other unchanged and in order. Everything runs on one API instance's loop.
 */
#ifndef CORVRELAY_RELAY_H
#define CORVRELAY_RELAY_H

#include "net/api.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace corvrelay {

struct Device {
    std::string sRoutingKey;
    std::string sBrowserJwt;
};

/* relay.json. Strings are kept as they stand in the JSON text (escapes undecoded), so they are
 * written back into answers unchanged. */
struct Config {
    std::vector<std::string> apiTokens;
    std::map<std::string, Device> devices; /* by device id */
    std::string sRelayUrl;                 /* optional */
    std::vector<std::string> iceServers;   /* optional */
};

/* Reads relay.json; false with a reason in sError. */
bool LoadConfig(const std::string &sPath, Config &config, std::string &sError);

struct Options {
    std::string sAddr = "127.0.0.1";
    uint16_t nWsPort = 0;  /* 0: a free port */
    uint16_t nApiPort = 0; /* 0: a free port */
    std::string sCert;
    std::string sKey;
    int nPingSec = 20;
    bool bVerbose = false;
};

enum Side { SIDE_CLIENT = 0, SIDE_AGENT = 1 };

struct Room;

/* The relay's record of one upgraded (or upgrading) WebSocket session, in its pSessionData. */
struct Peer {
    Room *pRoom = nullptr;
    Side eSide = SIDE_CLIENT;
    bool bClosing = false;       /* a close went out: nothing more is carried from or to it */
    bool bPingPending = false;   /* a ping went out and its pong has not come back */
    bool bCloseDeferred = false; /* the other side left before this one's answer was queued */
    bool bReadPaused = false;    /* not read while the other side's send queue is full */
    bool bPausedInRound = false; /* not read at some time since the last ping round (or now) */
    std::string sPingPayload;
    /* Bytes handed to the session since it joined; at the last ping round, how many of them its end
     * had acknowledged and how many still waited. A side whose end keeps acknowledging what waits is
     * alive even while its pong is still behind those bytes. */
    uint64_t nPut = 0;
    int64_t nTakenMark = 0;
    size_t nWaitingMark = 0;
    /* A frame came from the side since the last ping round: its pong may be behind what it sends. */
    bool bHeard = false;
};

/* One frame waiting for its receiver to join. */
struct Frame {
    uint8_t nOpCode;
    std::string data;
};

struct Room {
    std::string sRoutingKey;
    xapi_session_t *aSides[2] = {nullptr, nullptr};
    std::deque<Frame> aQueues[2]; /* frames waiting for side i */
    size_t aQueued[2] = {0, 0};   /* their bytes */
};

class Relay {
public:
    Relay(const Options &options, const Config &config);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    /* Opens both listeners (free ports for port 0); false with a reason in sError. */
    bool Start(std::string &sError);
    uint16_t WsPort() const { return m_nWsPort; }
    uint16_t ApiPort() const { return m_nApiPort; }
    /* One pass of the loop; false when the loop failed. */
    bool Service(int nTimeoutMs);

    /* Bytes that may wait for one side before its sender is dropped. */
    static constexpr size_t kQueueMax = 64u * 1024u * 1024u;

private:
    static int Callback(xapi_ctx_t *pCtx, xapi_session_t *pSession);
    int OnEvent(xapi_ctx_t *pCtx, xapi_session_t *pSession);
    int OnUpgradeRequest(xapi_session_t *pSession);
    int Refuse(xapi_session_t *pSession, int nCode);
    int OnFrame(xapi_session_t *pSession, xws_frame_t *pFrame);
    int OnApiRequest(xapi_session_t *pSession);
    void OnClosed(xapi_session_t *pSession);
    void OnTick();
    /* True while a side whose pong is late still shows it is there: it is not read, it sends, or it
     * takes our bytes. */
    bool ShowsLife(xapi_session_t *pSession, Peer *pPeer);
    void Flush(Room *pRoom, Side eSide);
    bool SendFrame(xapi_session_t *pSession, uint8_t nOpCode, const uint8_t *pData, size_t nSize);
    /* Pings and pongs go out ahead of the data queued for the session. A close never does: what
     * was forwarded before it must arrive first. */
    bool SendControl(xapi_session_t *pSession, uint8_t nOpCode, const uint8_t *pData, size_t nSize);
    /* Stops reading pSession while pOther cannot take more, and resumes once it can. */
    void PauseIfFull(xapi_session_t *pSession, xapi_session_t *pOther);
    void ResumeReaders();
    void CloseOther(Room *pRoom, Side eLeaving);
    int Answer(xapi_session_t *pSession, int nCode, const std::string &sBody);
    bool Listen(xapi_type_t eType, uint16_t nPort, uint16_t &nBound, std::string &sError);
    void Log(const char *pFmt, ...) __attribute__((format(printf, 2, 3)));

    Options m_options;
    Config m_config;
    xapi_t m_api;
    bool m_bInit = false;
    bool m_bQuietErrors = false;
    uint16_t m_nWsPort = 0;
    uint16_t m_nApiPort = 0;
    uint64_t m_nLastPing = 0;
    uint32_t m_nPingCounter = 0;
    std::map<std::string, Room *> m_rooms;
    std::vector<xapi_session_t *> m_pending; /* upgraded sides whose queue may wait to be flushed */
};

} // namespace corvrelay

#endif /* CORVRELAY_RELAY_H */
