/*
 * Pairs one client and one agent WebSocket per routing key and passes their messages on, beside an
 * HTTP API that hands out the session details of a device. OnEvent gives each event to its
 * handler; a Room links the two sides, and each joined session carries a Peer in pSessionData.
 * Frames for a side that is absent or still waiting for its upgrade answer are kept in the room
 * until OnTick flushes them. A full transmit queue stops reading from the opposite side until
 * ResumeReaders lifts it. When one side leaves, the other is closed too.
 */
#include "relay.h"

#include "crypt/secret.h"
#include "data/hex.h"
#include "data/json.h"
#include "data/str.h"
#include "sys/xfs.h"
#include "sys/xtime.h"

#include <cstdarg>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <random>

namespace corvrelay {

namespace {

constexpr const char *kWsPath = "/websock";
constexpr const char *kConnectPath = "/api/v1/sessions/connect";
constexpr size_t kConfigMax = 1024 * 1024;
constexpr int kRefusedLingerMs = 2000;

std::string PercentDecode(const std::string &sText) {
    std::string out;
    for (size_t i = 0; i < sText.size(); i++) {
        // Decodes only a percent sign with two hex digits behind it: "%41" gives "A", while "%4"
        // and "%zz" are copied as they stand. A plus sign is not turned into a space.
        if (sText[i] == '%' && i + 2 < sText.size() && XHex_Value(sText[i + 1]) >= 0 &&
            XHex_Value(sText[i + 2]) >= 0) {
            out.push_back((char)(XHex_Value(sText[i + 1]) * 16 + XHex_Value(sText[i + 2])));
            i += 2;
        } else {
            out.push_back(sText[i]);
        }
    }
    return out;
}

/* Splits "/path?a=1&b=2" into the path and its decoded query items. */
std::string SplitUri(const std::string &sUri, std::map<std::string, std::string> &query) {
    size_t nMark = sUri.find('?');
    if (nMark == std::string::npos) return sUri;
    std::string sQuery = sUri.substr(nMark + 1);
    size_t nStart = 0;
    // The last item ends at the string's end, which puts nStart one past the size and stops the
    // loop. After a trailing "&" there is one more pass with an empty item, which is skipped.
    while (nStart <= sQuery.size()) {
        size_t nEnd = sQuery.find('&', nStart);
        if (nEnd == std::string::npos) nEnd = sQuery.size();
        std::string sItem = sQuery.substr(nStart, nEnd - nStart);
        size_t nEq = sItem.find('=');
        if (!sItem.empty()) {
            // The text is split before it is decoded, so "%26" or "%3D" inside a value cannot
            // split it. Without "=" the whole item is the name and the value is empty.
            std::string sName = PercentDecode(sItem.substr(0, nEq));
            std::string sValue = nEq == std::string::npos ? "" : PercentDecode(sItem.substr(nEq + 1));
            // The first of several equal names counts: "rk=a&rk=b" gives "a".
            if (!query.count(sName)) query[sName] = sValue;
        }
        nStart = nEnd + 1;
    }
    return sUri.substr(0, nMark);
}

// Gives 32 hex digits, or an empty string when no random bytes are to be had, which OnApiRequest
// answers with status 500.
std::string RandomId() {
    uint8_t aBytes[16];
    if (RAND_bytes(aBytes, sizeof(aBytes)) != 1) return std::string();
    char sId[2 * sizeof(aBytes) + 1];
    return XHex_Encode(sId, aBytes, sizeof(aBytes), XHEX_LOWER);
}

/* pSessionData of a WebSocket session whose upgrade was refused: it closes once its answer is out. */
char g_refused;

/* What still waits for the side: in our queue, and sent but not acknowledged by its end. */
size_t Waiting(xapi_session_t *pSession) {
    return XAPI_GetTxQueued(pSession) + XSock_Unacked(&pSession->sock);
}

/* The side's end has acknowledged this many of our bytes. The upgrade answer is queued before the
 * count starts, so this may begin below zero; it only ever grows. */
int64_t TakenSoFar(xapi_session_t *pSession, const Peer *pPeer) {
    // With 500 bytes put and 120 still waiting, 380 have been taken.
    return (int64_t)pPeer->nPut - (int64_t)Waiting(pSession);
}

// Starts a new round for ShowsLife: notes how much was taken and is waiting, and forgets earlier
// signs of life. A side that is paused now counts as paused for the whole round, even if reading
// resumes during it.
void MarkTaken(xapi_session_t *pSession, Peer *pPeer) {
    pPeer->nTakenMark = TakenSoFar(pSession, pPeer);
    pPeer->nWaitingMark = Waiting(pSession);
    pPeer->bHeard = false;
    pPeer->bPausedInRound = pPeer->bReadPaused;
}

/* Counts bytes handed to an upgraded side. */
void CountPut(xapi_session_t *pSession, size_t nBytes) {
    // A refused session points to g_refused, a single char; treating that as a Peer would write
    // outside it.
    if (pSession->pSessionData != nullptr && pSession->pSessionData != &g_refused)
        ((Peer *)pSession->pSessionData)->nPut += nBytes;
}

const char *SideName(Side eSide) {
    return eSide == SIDE_AGENT ? "agent" : "client";
}

} // namespace

// Fails only when the file cannot be read or its root is not an object. Entries of no use, such as
// an empty token or a device without a routing key, are left out without an error.
bool LoadConfig(const std::string &sPath, Config &config, std::string &sError) {
    size_t nSize = 0;
    uint8_t *pData = XPath_LoadSize(sPath.c_str(), kConfigMax, &nSize);
    if (pData == NULL) {
        sError = "cannot read " + sPath;
        return false;
    }
    xjson_t json;
    XJSON_Init(&json);
    bool bParsed = XJSON_Parse(&json, NULL, (const char *)pData, nSize) == 1;
    free(pData);
    xjson_obj_t *pRoot = bParsed ? json.pRootObj : NULL;
    if (pRoot == NULL || pRoot->nType != XJSON_TYPE_OBJECT) {
        XJSON_Destroy(&json);
        sError = sPath + " is not a JSON object";
        return false;
    }

    xjson_obj_t *pTokens = XJSON_GetObject(pRoot, "apiTokens");
    for (size_t i = 0; i < XJSON_GetArrayLength(pTokens); i++) {
        const char *pToken = XJSON_GetString(XJSON_GetArrayItem(pTokens, i));
        if (xstrused(pToken)) config.apiTokens.push_back(pToken);
    }

    xarray_t *pDevices = XJSON_GetObjects(XJSON_GetObject(pRoot, "devices"));
    for (size_t i = 0; pDevices != NULL && i < XArray_Used(pDevices); i++) {
        xmap_pair_t *pPair = (xmap_pair_t *)XArray_GetData(pDevices, i);
        if (pPair == NULL || pPair->pKey == NULL) continue;
        xjson_obj_t *pDevice = (xjson_obj_t *)pPair->pData;
        // The strings are copied into the Device, because the JSON tree they come from is
        // destroyed before the function returns.
        Device device;
        device.sRoutingKey = XJSON_GetString(XJSON_GetObject(pDevice, "routingKey"));
        device.sBrowserJwt = XJSON_GetString(XJSON_GetObject(pDevice, "browserJwt"));
        if (device.sRoutingKey.empty()) continue; /* a device nobody could join */
        config.devices[pPair->pKey] = device;
    }
    if (pDevices != NULL) XArray_Destroy(pDevices);

    config.sRelayUrl = XJSON_GetString(XJSON_GetObject(pRoot, "relayUrl"));
    xjson_obj_t *pIce = XJSON_GetObject(pRoot, "iceServers");
    for (size_t i = 0; i < XJSON_GetArrayLength(pIce); i++) {
        const char *pServer = XJSON_GetString(XJSON_GetArrayItem(pIce, i));
        if (xstrused(pServer)) config.iceServers.push_back(pServer);
    }
    XJSON_Destroy(&json);
    return true;
}

Relay::Relay(const Options &options, const Config &config) : m_options(options), m_config(config) {
    // The static Callback finds this object through the pointer passed here, so a Relay has to
    // stay at the same address while the API instance lives.
    m_bInit = XAPI_Init(&m_api, &Relay::Callback, this) > 0;
}

Relay::~Relay() {
    // Comes before the rooms are deleted, because closing the remaining sessions may still call
    // OnClosed, which works on the rooms and removes them from m_rooms.
    if (m_bInit) XAPI_Destroy(&m_api);
    for (auto &entry : m_rooms) delete entry.second;
}

void Relay::Log(const char *pFmt, ...) {
    if (!m_options.bVerbose) return;
    va_list args;
    va_start(args, pFmt);
    fprintf(stderr, "corvrelay: ");
    vfprintf(stderr, pFmt, args);
    fputc('\n', stderr);
    va_end(args);
}

bool Relay::Listen(xapi_type_t eType, uint16_t nPort, uint16_t &nBound, std::string &sError) {
    xapi_endpoint_t endpoint;
    XAPI_InitEndpoint(&endpoint);
    endpoint.eType = eType;
    endpoint.pAddr = m_options.sAddr.c_str();
    endpoint.nEvents = XAPI_EVENT_READ;
    if (!m_options.sCert.empty()) {
        endpoint.bTLS = XTRUE;
        endpoint.certs.pCertPath = m_options.sCert.c_str();
        endpoint.certs.pKeyPath = m_options.sKey.c_str();
    }

    // A fixed port gets a single try, and failing to bind it is an error.
    if (nPort != 0) {
        endpoint.nPort = nPort;
        if (XAPI_Listen(&m_api, &endpoint) == XSTDOK) {
            nBound = nPort;
            return true;
        }
        sError = "cannot listen on " + m_options.sAddr + ":" + std::to_string(nPort);
        return false;
    }

    /* The listener takes no port 0, so a port is drawn below the system's own ephemeral range
     * (where outgoing connections take theirs) until one is free. */
    std::random_device device;
    std::mt19937 random(device());
    std::uniform_int_distribution<int> range(20000, 32767);
    // Ports already in use are expected during the search, so OnEvent logs no errors until it is
    // over. Both ways out of the loop have to switch this off again, or later errors would go
    // unlogged.
    m_bQuietErrors = true;
    for (int nTry = 0; nTry < 200; nTry++) {
        endpoint.nPort = (uint16_t)range(random);
        if (XAPI_Listen(&m_api, &endpoint) == XSTDOK) {
            m_bQuietErrors = false;
            nBound = endpoint.nPort;
            return true;
        }
    }
    m_bQuietErrors = false;
    sError = "no free port on " + m_options.sAddr;
    return false;
}

bool Relay::Start(std::string &sError) {
    if (!m_bInit) {
        sError = "cannot start the API instance";
        return false;
    }
    // True when exactly one of the two is given. With neither, both listeners speak plain text;
    // with both, TLS.
    if (m_options.sCert.empty() != m_options.sKey.empty()) {
        sError = "-C and -K go together";
        return false;
    }
    // The API port is tried only once the WebSocket port is bound, so sError tells of the first
    // failure.
    return Listen(XAPI_WS, m_options.nWsPort, m_nWsPort, sError) &&
           Listen(XAPI_HTTP, m_options.nApiPort, m_nApiPort, sError);
}

bool Relay::Service(int nTimeoutMs) {
    return XAPI_Service(&m_api, nTimeoutMs) == XEVENTS_SUCCESS;
}

int Relay::Callback(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    Relay *pRelay = (Relay *)pCtx->pApi->pUserCtx;
    return pRelay->OnEvent(pCtx, pSession);
}

int Relay::OnEvent(xapi_ctx_t *pCtx, xapi_session_t *pSession) {
    switch (pCtx->eCbType) {
        case XAPI_CB_ERROR:
            if (!m_bQuietErrors)
                Log("%s error: %s (session %s)", XAPI_GetTypeStr(pCtx->eStatType), XAPI_GetStatus(pCtx),
                    pSession != NULL ? pSession->sAddr : "-");
            return 0;
        case XAPI_CB_STATUS:
            Log("%s", XAPI_GetStatus(pCtx));
            return 0;
        case XAPI_CB_ACCEPTED:
            return XAPI_SetEvents(pSession, XAPI_EVENT_READ) < 0 ? -1 : 0;
        case XAPI_CB_HANDSHAKE_REQUEST:
            return OnUpgradeRequest(pSession);
        case XAPI_CB_READ:
            // Both listeners report through the same event; the session's type decides whether a
            // frame is passed on or an API request is answered.
            if (pSession->eType == XAPI_WS) return OnFrame(pSession, XAPI_GetFrame(pSession));
            if (pSession->eType == XAPI_HTTP) return OnApiRequest(pSession);
            return 0;
        case XAPI_CB_CLOSED:
            OnClosed(pSession);
            return 0;
        case XAPI_CB_TICK:
            OnTick();
            return 0;
        default:
            return 0;
    }
}

int Relay::Refuse(xapi_session_t *pSession, int nCode) {
    // The marker tells CountPut and OnClosed that there is no Peer behind this session.
    pSession->pSessionData = &g_refused;
    XAPI_RespondHTTP(pSession, nCode, XAPI_NO_STATUS);
    /* Its answer ends the upgrade as far as the layer knows; a timer ends the connection. */
    XAPI_AddTimer(pSession, kRefusedLingerMs);
    return XAPI_RESULT_HOLD; /* no upgrade answer */
}

// Checks the path, the key and the free side in this order and refuses with 404, 403 or 409. The
// Peer is created only after all three, so a refused session has none to release.
int Relay::OnUpgradeRequest(xapi_session_t *pSession) {
    xhttp_t *pRequest = XAPI_GetHttp(pSession);
    std::map<std::string, std::string> query;
    std::string sPath = SplitUri(pRequest->sUri, query);
    if (sPath != kWsPath) {
        Log("upgrade refused: path %s", sPath.c_str());
        return Refuse(pSession, 404);
    }

    /* Every configured key is tried, so the time taken does not tell which one came close. */
    const std::string &sKey = query["rk"];
    const std::string *pMatch = nullptr;
    for (const auto &device : m_config.devices)
        if (!sKey.empty() && XSecret_Equals(sKey.data(), sKey.size(), device.second.sRoutingKey.data(),
                                            device.second.sRoutingKey.size()))
            pMatch = &device.second.sRoutingKey;
    if (pMatch == nullptr) {
        Log("upgrade refused: unknown routing key");
        return Refuse(pSession, 403);
    }

    // Whatever is not exactly "agent" joins as the client, a missing role included.
    Side eSide = query["role"] == "agent" ? SIDE_AGENT : SIDE_CLIENT;
    // pRoom refers to the slot in m_rooms, so assigning the new Room also stores it in the map.
    Room *&pRoom = m_rooms[*pMatch];
    if (pRoom == nullptr) {
        pRoom = new Room();
        pRoom->sRoutingKey = *pMatch;
    }
    if (pRoom->aSides[eSide] != nullptr) {
        Log("upgrade refused: a second %s", SideName(eSide));
        return Refuse(pSession, 409);
    }

    Peer *pPeer = new Peer();
    pPeer->pRoom = pRoom;
    pPeer->eSide = eSide;
    pSession->pSessionData = pPeer;
    pRoom->aSides[eSide] = pSession;
    /* Its answer is queued only after this callback: what waits for it goes out from the next pass. */
    m_pending.push_back(pSession);
    Log("%s joined from %s", SideName(eSide), pSession->sAddr);
    return 0;
}

bool Relay::SendFrame(xapi_session_t *pSession, uint8_t nOpCode, const uint8_t *pData, size_t nSize) {
    /* Built straight into the transmit buffer: its growth is the frame's size. */
    size_t nBefore = XAPI_GetTxBuff(pSession)->nUsed;
    bool bQueued = XAPI_PutFrame(pSession, pData, nSize, XWS_FrameType(nOpCode)) == XSTDOK;
    if (bQueued) CountPut(pSession, XAPI_GetTxBuff(pSession)->nUsed - nBefore);
    return bQueued && XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) >= 0;
}

// Control frames go through XAPI_PutControl and not through the transmit buffer, so the frame is
// built on its own and its known size is counted.
bool Relay::SendControl(xapi_session_t *pSession, uint8_t nOpCode, const uint8_t *pData, size_t nSize) {
    size_t nFrameSize = 0;
    uint8_t *pFrame = XWS_CreateFrame(pData, nSize, nOpCode, XTRUE, &nFrameSize);
    if (pFrame == NULL) return false;
    bool bQueued = XAPI_PutControl(pSession, pFrame, nFrameSize) >= 0;
    free(pFrame);
    if (bQueued) CountPut(pSession, nFrameSize);
    return bQueued;
}

// Stops reading pSession when the queue towards pOther is full. Its data then stays in the kernel,
// and TCP slows the sender down, so our memory does not grow. The flag is set only after the event
// was disabled, because ResumeReaders relies on it.
void Relay::PauseIfFull(xapi_session_t *pSession, xapi_session_t *pOther) {
    Peer *pPeer = (Peer *)pSession->pSessionData;
    if (pPeer == nullptr || pPeer->bReadPaused || !XAPI_IsTxFull(pOther)) return;
    if (XAPI_DisableEvent(pSession, XAPI_EVENT_READ) < 0) return;
    pPeer->bReadPaused = true;
    pPeer->bPausedInRound = true;
}

// Lifts the pauses set by PauseIfFull. With a cap of 1000 bytes, reading starts again once 500 or
// fewer are queued for the opposite side, or at once when that side is gone.
void Relay::ResumeReaders() {
    for (auto &entry : m_rooms) {
        Room *pRoom = entry.second;
        for (int i = 0; i < 2; i++) {
            xapi_session_t *pSession = pRoom->aSides[i];
            xapi_session_t *pOther = pRoom->aSides[1 - i];
            if (pSession == nullptr) continue;
            Peer *pPeer = (Peer *)pSession->pSessionData;
            if (pPeer == nullptr || !pPeer->bReadPaused) continue;
            /* Resume at half the cap, so a queue hovering at the cap does not flip every pass. */
            if (pOther != nullptr && XAPI_GetTxQueued(pOther) > m_api.nTxCap / 2) continue;
            if (XAPI_EnableEvent(pSession, XAPI_EVENT_READ) >= 0) pPeer->bReadPaused = false;
        }
    }
}

// A linear search is enough here: m_pending holds only the sides that joined since the last tick.
static bool IsWaiting(const std::vector<xapi_session_t *> &pending, xapi_session_t *pSession) {
    for (xapi_session_t *p : pending)
        if (p == pSession) return true;
    return false;
}

// Answers pings and closes itself and passes text and binary frames on with their opcode
// unchanged, either straight to the other side or into the room's queue for it.
int Relay::OnFrame(xapi_session_t *pSession, xws_frame_t *pFrame) {
    Peer *pPeer = (Peer *)pSession->pSessionData;
    if (pPeer == nullptr || pFrame == nullptr) return 0;
    Room *pRoom = pPeer->pRoom;
    Side eOther = pPeer->eSide == SIDE_CLIENT ? SIDE_AGENT : SIDE_CLIENT;
    const uint8_t *pPayload = XWebFrame_GetPayload(pFrame);
    size_t nLength = pPayload != NULL ? XWebFrame_GetPayloadLength(pFrame) : 0;
    uint8_t nOpCode = XWS_OpCode(pFrame->eType);
    // Any frame shows that the side is alive, not only the pong that answers our ping.
    pPeer->bHeard = true;

    switch (pFrame->eType) {
        case XWS_PING:
            return SendControl(pSession, XWS_OpCode(XWS_PONG), pPayload, nLength) ? 0 : -1;
        case XWS_PONG:
            // The pong has to repeat the payload of the latest ping. One that does not leaves the
            // ping pending, though it still counts through bHeard.
            if (pPeer->bPingPending &&
                std::string(pPayload != NULL ? (const char *)pPayload : "", nLength) == pPeer->sPingPayload)
                pPeer->bPingPending = false;
            return 0;
        case XWS_CLOSE:
            /* The close is answered with its status; the peer then ends the connection. */
            if (!pPeer->bClosing) {
                // The first two payload bytes are the status; a reason text behind them is not
                // sent back, and a close without a status gets an empty one.
                SendFrame(pSession, nOpCode, pPayload, XSTD_MIN(nLength, (size_t)2));
                pPeer->bClosing = true;
                Log("%s closed", SideName(pPeer->eSide));
                if (pRoom != nullptr) CloseOther(pRoom, pPeer->eSide);
            }
            return 0;
        case XWS_BINARY:
        case XWS_TEXT:
            break;
        default:
            return 0;
    }
    // What a side sends after a close has begun is dropped, as nothing may follow a close frame.
    if (pPeer->bClosing) return 0;

    xapi_session_t *pOther = pRoom->aSides[eOther];
    // Direct delivery needs an empty queue, or this frame would overtake older ones, and a side
    // that is no longer pending, or the frame would go out ahead of its HTTP upgrade answer.
    if (pOther != nullptr && pRoom->aQueues[eOther].empty() && !IsWaiting(m_pending, pOther)) {
        Peer *pOtherPeer = (Peer *)pOther->pSessionData;
        if (pOtherPeer != nullptr && pOtherPeer->bClosing) return 0;
        if (!SendFrame(pOther, nOpCode, pPayload, nLength)) return -1;
        PauseIfFull(pSession, pOther);
        return 0;
    }

    // Counts payload bytes only. A frame that lands exactly on the limit is still kept; one byte
    // more and -1 is returned for the sender.
    if (pRoom->aQueued[eOther] + nLength > kQueueMax) {
        Log("%s dropped: more than %zu bytes wait for the %s", SideName(pPeer->eSide), kQueueMax,
            SideName(eOther));
        return -1;
    }
    Frame frame;
    frame.nOpCode = nOpCode;
    frame.data.assign((const char *)pPayload, nLength);
    // The sum has to change together with the queue, as the limit above is checked against it
    // alone.
    pRoom->aQueued[eOther] += nLength;
    pRoom->aQueues[eOther].push_back(std::move(frame));
    return 0;
}

// Sends the kept frames in the order they came. If one cannot be queued, the rest are discarded
// with it, so the queue is empty and its byte count 0 either way.
void Relay::Flush(Room *pRoom, Side eSide) {
    xapi_session_t *pSession = pRoom->aSides[eSide];
    if (pSession == nullptr) return;
    std::deque<Frame> &queue = pRoom->aQueues[eSide];
    while (!queue.empty()) {
        Frame &frame = queue.front();
        if (!SendFrame(pSession, frame.nOpCode, (const uint8_t *)frame.data.data(), frame.data.size())) {
            Log("cannot queue a frame for the %s", SideName(eSide));
            break;
        }
        queue.pop_front();
    }
    pRoom->aQueued[eSide] = 0;
    queue.clear();
}

// Takes the side that is leaving and closes the opposite one. A second call does nothing, which
// matters because both the close frame in OnFrame and the later OnClosed come here.
void Relay::CloseOther(Room *pRoom, Side eLeaving) {
    Side eOther = eLeaving == SIDE_CLIENT ? SIDE_AGENT : SIDE_CLIENT;
    xapi_session_t *pOther = pRoom->aSides[eOther];
    if (pOther == nullptr) return;
    Peer *pPeer = (Peer *)pOther->pSessionData;
    if (pPeer == nullptr || pPeer->bClosing) return;
    if (IsWaiting(m_pending, pOther)) {
        pPeer->bCloseDeferred = true; /* its answer is not queued yet: the close follows its flush */
        return;
    }
    const uint8_t aNormal[2] = {0x03, 0xE8}; /* 1000: normal closure */
    SendFrame(pOther, XWS_OpCode(XWS_CLOSE), aNormal, sizeof(aNormal));
    // Set now, so that the close this side sends back is not answered with yet another one in
    // OnFrame.
    pPeer->bClosing = true;
    Log("close sent to the %s", SideName(eOther));
}

void Relay::OnClosed(xapi_session_t *pSession) {
    // Done for each session, because OnTick follows the pointers in this list. After an erase the
    // next entry sits at index i, so i is stepped back; at 0 it wraps round and the loop's i++
    // brings it back to 0.
    for (size_t i = 0; i < m_pending.size(); i++)
        if (m_pending[i] == pSession) m_pending.erase(m_pending.begin() + (long)i--);

    Peer *pPeer = (Peer *)pSession->pSessionData;
    if (pPeer == nullptr || pSession->eType != XAPI_WS || pSession->pSessionData == &g_refused) return;
    // Cleared before the Peer is deleted, so that code reaching the session later finds null and
    // not a freed object.
    pSession->pSessionData = nullptr;
    Room *pRoom = pPeer->pRoom;
    Side eSide = pPeer->eSide;
    delete pPeer;
    if (pRoom == nullptr || pRoom->aSides[eSide] != pSession) return;

    Log("%s left", SideName(eSide));
    pRoom->aSides[eSide] = nullptr;
    /* Nothing of a departed side reaches whoever joins next, and nothing waits for it either. */
    for (int i = 0; i < 2; i++) {
        pRoom->aQueues[i].clear();
        pRoom->aQueued[i] = 0;
    }
    // The leaving side is already out of the room here, and the queues are empty, so only the
    // close goes to the side that remains.
    CloseOther(pRoom, eSide);

    if (pRoom->aSides[0] == nullptr && pRoom->aSides[1] == nullptr) {
        // The key is stored in the room itself, so the map entry has to go before the room is
        // deleted.
        m_rooms.erase(pRoom->sRoutingKey);
        delete pRoom;
    }
}

void Relay::OnTick() {
    std::vector<xapi_session_t *> pending;
    // The swap empties m_pending first. IsWaiting then no longer reports these sessions, and
    // CloseOther below sends a deferred close at last where it would otherwise defer it again.
    pending.swap(m_pending);
    for (xapi_session_t *pSession : pending) {
        Peer *pPeer = (Peer *)pSession->pSessionData;
        if (pPeer == nullptr) continue;
        Room *pRoom = pPeer->pRoom;
        Side eOther = pPeer->eSide == SIDE_CLIENT ? SIDE_AGENT : SIDE_CLIENT;
        Flush(pRoom, pPeer->eSide);
        // CloseOther closes the side opposite to the one it is given, so eOther here closes this
        // very session, behind the frames just flushed to it.
        if (pPeer->bCloseDeferred) CloseOther(pRoom, eOther);
    }
    ResumeReaders();

    uint64_t nNow = XTime_GetMs();
    if (m_options.nPingSec <= 0 || nNow - m_nLastPing < (uint64_t)m_options.nPingSec * 1000) return;
    // The first pass only starts the interval: with 20 seconds set, the first pings go out 20
    // seconds later at the earliest.
    if (m_nLastPing == 0) {
        m_nLastPing = nNow;
        return;
    }
    m_nLastPing = nNow;

    // Silent sides are gathered first and disconnected after the loop, since a disconnect may lead
    // to OnClosed, which can erase the room this loop stands on.
    std::vector<xapi_session_t *> silent;
    for (auto &entry : m_rooms) {
        for (xapi_session_t *pSession : entry.second->aSides) {
            if (pSession == nullptr || IsWaiting(m_pending, pSession)) continue;
            Peer *pPeer = (Peer *)pSession->pSessionData;
            if (pPeer == nullptr || pPeer->bClosing) continue;
            // While a ping is unanswered no second one is sent. The side is judged once per
            // interval instead, and stays connected as long as ShowsLife finds something new in
            // each round.
            if (pPeer->bPingPending) {
                if (!ShowsLife(pSession, pPeer)) silent.push_back(pSession);
                continue;
            }
            // Marked before the ping is queued, so that nWaitingMark covers earlier output only. A
            // side with nothing waiting then has to send something: its system acknowledging the
            // bytes of the ping is not enough.
            MarkTaken(pSession, pPeer);
            pPeer->sPingPayload = "corvrelay " + std::to_string(++m_nPingCounter);
            pPeer->bPingPending = true;
            SendControl(pSession, XWS_OpCode(XWS_PING), (const uint8_t *)pPeer->sPingPayload.data(),
                        pPeer->sPingPayload.size());
        }
    }
    for (xapi_session_t *pSession : silent) {
        Log("dropping a side that did not answer its ping");
        XAPI_Disconnect(pSession);
    }
}

// Judges the round since the last mark and starts the next. If 1000 bytes were taken and 300
// waiting at the mark, a count of 1100 now proves that the far end still takes data, even though
// its pong has not come yet.
bool Relay::ShowsLife(xapi_session_t *pSession, Peer *pPeer) {
    /* While this side is not read, its pong waits unread in our own socket; a side read again only
     * moments ago has had no time to show anything since. */
    bool bAlive = pPeer->bPausedInRound || pPeer->bHeard ||
                  (pPeer->nWaitingMark > 0 && TakenSoFar(pSession, pPeer) > pPeer->nTakenMark);
    MarkTaken(pSession, pPeer);
    return bAlive;
}

// After the first failed step bOk skips the others, so that each way out clears the answer and
// nothing half built is queued.
int Relay::Answer(xapi_session_t *pSession, int nCode, const std::string &sBody) {
    xhttp_t answer;
    if (XHTTP_InitResponse(&answer, (uint16_t)nCode, "1.0") < 0) {
        XHTTP_Clear(&answer);
        return -1;
    }
    bool bOk = XHTTP_AddHeader(&answer, "Content-Type", "application/json") >= 0 &&
               XHTTP_AddHeader(&answer, "Server", "%s", pSession->sUserAgent) >= 0;
    // HTTP wants a 401 to name the scheme by which the client can authenticate.
    if (bOk && nCode == 401) bOk = XHTTP_AddHeader(&answer, "WWW-Authenticate", "Bearer") >= 0;
    bOk = bOk && XHTTP_Assemble(&answer, (const uint8_t *)sBody.data(), sBody.size()) != NULL;
    bOk = bOk && XAPI_PutTxBuff(pSession, &answer.rawData) >= 0 &&
          XAPI_EnableEvent(pSession, XAPI_EVENT_WRITE) >= 0;
    XHTTP_Clear(&answer);
    return bOk ? 0 : -1;
}

// Checks the path, method, token, body and device in this order. The token comes before the
// device, so a caller without one gets 401 whether or not the device exists.
int Relay::OnApiRequest(xapi_session_t *pSession) {
    xhttp_t *pRequest = XAPI_GetHttp(pSession);
    std::map<std::string, std::string> query;
    std::string sPath = SplitUri(pRequest->sUri, query);
    if (sPath != kConnectPath) return Answer(pSession, 404, "{\"status\": \"Not Found\"}");
    if (pRequest->eMethod != XHTTP_POST) return Answer(pSession, 405, "{\"status\": \"Method Not Allowed\"}");

    const char *pAuth = XHTTP_GetHeader(pRequest, "Authorization");
    std::string sAuth = pAuth != NULL ? pAuth : "";
    bool bAuthorised = false;
    // A header shorter than seven characters compares as different, so substr below always finds
    // the prefix in front of it. The comparison is case-sensitive.
    if (sAuth.compare(0, 7, "Bearer ") == 0) {
        std::string sToken = sAuth.substr(7);
        // Goes on after a match, so that the time taken does not depend on which token matched, as
        // with the routing keys.
        for (const std::string &sExpected : m_config.apiTokens)
            if (!sToken.empty() &&
                XSecret_Equals(sToken.data(), sToken.size(), sExpected.data(), sExpected.size()))
                bAuthorised = true;
    }
    if (!bAuthorised) {
        Log("session-connect refused: bad or missing token");
        return Answer(pSession, 401, "{\"status\": \"Unauthorized\"}");
    }

    const uint8_t *pBody = XHTTP_GetBody(pRequest);
    size_t nBody = XHTTP_GetBodySize(pRequest);
    xjson_t json;
    XJSON_Init(&json);
    std::string sDevice;
    bool bParsed = pBody != NULL && nBody > 0 && XJSON_Parse(&json, NULL, (const char *)pBody, nBody) == 1;
    if (bParsed) sDevice = XJSON_GetString(XJSON_GetObject(json.pRootObj, "deviceId"));
    XJSON_Destroy(&json);
    if (!bParsed || sDevice.empty()) return Answer(pSession, 400, "{\"status\": \"Bad Request\"}");

    auto found = m_config.devices.find(sDevice);
    if (found == m_config.devices.end()) return Answer(pSession, 404, "{\"status\": \"Unknown device\"}");

    // Until they are joined below, the root and the relay object are separate trees, and each has
    // to be freed on its own if a step fails.
    xjson_obj_t *pRoot = XJSON_NewObject(NULL, NULL, 0);
    xjson_obj_t *pRelay = XJSON_NewObject(NULL, "relay", 0);
    std::string sId = RandomId();
    bool bOk = pRoot != NULL && pRelay != NULL && !sId.empty() &&
               XJSON_AddString(pRoot, "sessionId", sId.c_str()) == XJSON_ERR_NONE &&
               XJSON_AddString(pRelay, "browserJwt", found->second.sBrowserJwt.c_str()) == XJSON_ERR_NONE &&
               XJSON_AddString(pRelay, "routingKey", found->second.sRoutingKey.c_str()) == XJSON_ERR_NONE &&
               XJSON_AddStrIfUsed(pRelay, "relayUrl", m_config.sRelayUrl.c_str()) == XJSON_ERR_NONE;
    if (bOk && !m_config.iceServers.empty()) {
        xjson_obj_t *pIce = XJSON_NewArray(NULL, "iceServers", 0);
        bOk = pIce != NULL;
        for (size_t i = 0; bOk && i < m_config.iceServers.size(); i++) {
            xjson_obj_t *pItem = XJSON_NewString(NULL, NULL, m_config.iceServers[i].c_str());
            bOk = pItem != NULL && XJSON_AddObject(pIce, pItem) == XJSON_ERR_NONE;
            // An item that could not be added has no parent yet, so it is freed here.
            if (!bOk && pItem != NULL) XJSON_FreeObject(pItem);
        }
        if (bOk) bOk = XJSON_AddObject(pRelay, pIce) == XJSON_ERR_NONE;
        // Within this block bOk turns false only if the array was not attached to pRelay, so
        // freeing it here cannot free it twice.
        if (!bOk && pIce != NULL) XJSON_FreeObject(pIce);
    }
    if (bOk) {
        bOk = XJSON_AddObject(pRoot, pRelay) == XJSON_ERR_NONE;
        // From here on the relay object belongs to pRoot and is freed with it; the null keeps the
        // clean-up below from freeing it again.
        if (bOk) pRelay = NULL;
    }
    std::string sBody;
    if (bOk) {
        size_t nLength = 0;
        char *pText = XJSON_DumpObj(pRoot, 0, &nLength);
        if (pText != NULL) sBody.assign(pText, nLength);
        free(pText);
    }
    if (pRelay != NULL) XJSON_FreeObject(pRelay);
    if (pRoot != NULL) XJSON_FreeObject(pRoot);
    // An empty body stands for each failure above, from a missing session ID to a dump that
    // returned nothing.
    if (sBody.empty()) return Answer(pSession, 500, "{\"status\": \"Internal Server Error\"}");

    Log("session %s for device %s", sId.c_str(), sDevice.c_str());
    return Answer(pSession, 200, sBody);
}

} // namespace corvrelay
