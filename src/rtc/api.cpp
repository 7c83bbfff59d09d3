/*
 * The flat interface: ids, callbacks, the dispatcher thread of each peer connection and the
 * teardown worker.
 *
 * Callbacks are never run on GStreamer's threads: webrtcbin emits its signals while holding its
 * own locks, and a callback that called back into it (to send, close or apply a description)
 * would deadlock there. GStreamer's threads only queue events; each peer connection's dispatcher
 * delivers them in order. Pipelines are stopped on the worker, the one place where stopping one
 * can wait for GStreamer's threads without any of them waiting for us.
 */
#include "rtc_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>

namespace corvrtc {

namespace {

std::mutex g_registryLock;
std::map<int, std::shared_ptr<Peer>> g_peers;
std::map<int, std::shared_ptr<Channel>> g_channels;
int g_nextId = 1;

thread_local bool t_layerThread = false;

/* The teardown worker: runs jobs in order on its own thread, started on demand and joined by
 * rtcCleanup. */
struct Worker {
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::thread thread;
    bool stop = false;
};
/* Never destroyed: its thread may still wait for work when the process exits. */
Worker &g_worker = *new Worker;

void WorkerLoop() {
    t_layerThread = true;
    std::unique_lock<std::mutex> lock(g_worker.m);
    for (;;) {
        g_worker.wake.wait(lock, [] { return g_worker.stop || !g_worker.jobs.empty(); });
        if (g_worker.jobs.empty()) return;
        std::function<void()> job = std::move(g_worker.jobs.front());
        g_worker.jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void WorkerPost(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(g_worker.m);
    if (!g_worker.thread.joinable()) {
        g_worker.stop = false;
        g_worker.thread = std::thread(WorkerLoop);
    }
    g_worker.jobs.push_back(std::move(job));
    g_worker.wake.notify_one();
}

void WorkerJoin() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(g_worker.m);
        g_worker.stop = true;
        g_worker.wake.notify_one();
        t = std::move(g_worker.thread);
    }
    if (t.joinable()) t.join();
}

bool IsDecimal(const char *text) {
    if (!text || !*text) return false;
    for (const char *c = text; *c; c++)
        if (*c < '0' || *c > '9') return false;
    return strlen(text) <= 10;
}

/* webrtcbin reads the numbers of an application line without checking them; a peer's text that is
 * not a number is refused here, before it goes further. */
bool SdpNumbersValid(const GstSDPMessage *sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
        for (const char *key : {"sctp-port", "max-message-size"}) {
            const gchar *value = gst_sdp_media_get_attribute_val(media, key);
            if (value && !IsDecimal(value)) {
                Log(RTC_LOG_ERROR, "Invalid integer \"%s\" in description", value);
                return false;
            }
        }
    }
    return true;
}

/* "candidate:" foundation component transport priority address port "typ" type ...: what libnice
 * would otherwise drop without a word. */
bool CandidateValid(const std::string &text) {
    if (text.compare(0, 10, "candidate:") != 0) return false;
    std::vector<std::string> fields;
    size_t at = 10;
    while (at < text.size() && fields.size() < 8) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return fields.size() == 8 && IsDecimal(fields[1].c_str()) && IsDecimal(fields[3].c_str()) &&
           IsDecimal(fields[5].c_str()) && fields[6] == "typ";
}

std::shared_ptr<Peer> FindPeer(int id) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    auto it = g_peers.find(id);
    return it == g_peers.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> FindChannel(int id) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    auto it = g_channels.find(id);
    return it == g_channels.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> ChannelOf(Peer &peer, int id) {
    for (auto &ch : peer.channels)
        if (ch->id == id) return ch;
    return nullptr;
}

/* Runs one event's callback; called and returns with peer.m held, released around the call. */
void Deliver(Peer &peer, Event &ev, std::unique_lock<std::mutex> &lock) {
    void *user = peer.user;
    std::shared_ptr<Channel> ch;
    if (ev.kind >= Event::Open) {
        ch = ChannelOf(peer, ev.id);
        if (!ch || ch->Deleted()) return;
        if (ev.kind == Event::Message && ch->state == ChannelState::Connecting) {
            /* An incoming channel can be open, and carry data, before its open signal is seen. */
            Event open{Event::Open, ev.id};
            Deliver(peer, open, lock);
            if (ch->Deleted()) return;
        }
        user = ch->user;
    }
    std::function<void()> call;
    switch (ev.kind) {
        case Event::LocalDescription:
            if (auto cb = peer.descriptionCb)
                call = [&, cb] { cb(ev.id, ev.text.c_str(), ev.text2.c_str(), user); };
            break;
        case Event::LocalCandidate:
            if (auto cb = peer.candidateCb)
                call = [&, cb] { cb(ev.id, ev.text.c_str(), ev.text2.c_str(), user); };
            break;
        case Event::StateChange:
            if (auto cb = peer.stateCb) call = [&, cb] { cb(ev.id, (rtcState)ev.value, user); };
            break;
        case Event::IceStateChange:
            if (auto cb = peer.iceStateCb) call = [&, cb] { cb(ev.id, (rtcIceState)ev.value, user); };
            break;
        case Event::GatheringChange:
            if (auto cb = peer.gatheringCb) call = [&, cb] { cb(ev.id, (rtcGatheringState)ev.value, user); };
            break;
        case Event::SignalingChange:
            if (auto cb = peer.signalingCb) call = [&, cb] { cb(ev.id, (rtcSignalingState)ev.value, user); };
            break;
        case Event::DataChannel: {
            auto nc = ChannelOf(peer, ev.value);
            if (!nc || nc->Deleted()) return;
            if (auto cb = peer.dataChannelCb) call = [&, cb] { cb(ev.id, ev.value, user); };
            break;
        }
        case Event::Open:
            if (ch->state != ChannelState::Connecting) return;
            ch->state = ChannelState::Open;
            if (auto cb = ch->openCb) call = [&, cb] { cb(ev.id, user); };
            break;
        case Event::Closed:
            if (ch->state == ChannelState::Closed) return;
            ch->state = ChannelState::Closed;
            if (auto cb = ch->closedCb) call = [&, cb] { cb(ev.id, user); };
            break;
        case Event::Error:
            if (auto cb = ch->errorCb) call = [&, cb] { cb(ev.id, ev.text.c_str(), user); };
            break;
        case Event::BufferedLow:
            if (ch->state == ChannelState::Closed) return;
            if (auto cb = ch->lowCb) call = [&, cb] { cb(ev.id, user); };
            break;
        case Event::Message:
            if (ch->state == ChannelState::Closed) return;
            if (auto cb = ch->messageCb) {
                if (ev.isText) {
                    call = [&, cb] { cb(ev.id, ev.text.c_str(), -(int)ev.text.size() - 1, user); };
                } else {
                    call = [&, cb] {
                        gsize size = 0;
                        const char *data = (const char *)g_bytes_get_data(ev.bytes.get(), &size);
                        cb(ev.id, data ? data : "", (int)size, user);
                    };
                }
            }
            break;
    }
    if (!call) return;
    peer.running = ev.id;
    lock.unlock();
    call();
    lock.lock();
    peer.running = -1;
    peer.idle.notify_all();
}

void DispatcherLoop(std::shared_ptr<Peer> peer) {
    t_layerThread = true;
    std::unique_lock<std::mutex> lock(peer->m);
    for (;;) {
        if (peer->Stopped()) break;
        if (peer->queue.empty()) {
            if (std::chrono::steady_clock::now() < peer->closeDeadline) {
                /* Until an event, the end, or closeDeadline, which a close asked meanwhile may have
                 * brought nearer: the time is read again after every wake. */
                peer->wake.wait_until(lock, peer->closeDeadline);
                continue;
            }
            /* A close that waited for acknowledgements in vain. */
            lock.unlock();
            CloseAcknowledged(peer);
            lock.lock();
            continue;
        }
        Event ev = std::move(peer->queue.front());
        peer->queue.pop_front();
        if (ev.kind == Event::LocalCandidate) {
            /* The candidate's socket exists now and no data has reached it yet. */
            lock.unlock();
            PeerRaiseReceiveBuffers(peer);
            lock.lock();
        }
        if (!peer->deleted) Deliver(*peer, ev, lock);
        if (ev.kind == Event::Message) {
            peer->queuedBytes -= EventBytes(ev);
            peer->room.notify_all();
        }
    }
    peer->queue.clear();
    peer->queuedBytes = 0;
    peer->room.notify_all();
}

/* Waits until no callback of id (any of the peer's when id is the peer) runs on another thread.
 * Called with peer.m held. */
void WaitIdle(Peer &peer, int id, std::unique_lock<std::mutex> &lock) {
    if (std::this_thread::get_id() == peer.dispatcherId) return;
    peer.idle.wait(lock, [&] { return peer.running == -1 || (id != peer.id && peer.running != id); });
}

/* Stops GStreamer for the peer, then reports what the close ended, unless deleted by then. */
void CloseJob(const std::shared_ptr<Peer> &peer) {
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (peer->state >= PeerState::TornDown) return;
        peer->Advance(PeerState::TornDown);
    }
    PeerCloseChannels(peer);
    PeerTeardown(peer);
    std::vector<int> open;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        for (auto &ch : peer->channels)
            if (ch->state != ChannelState::Closed) open.push_back(ch->id);
    }
    for (int id : open) Enqueue(peer, Event{Event::Closed, id}, true);
    Event ev{Event::StateChange, peer->id};
    ev.value = RTC_CLOSED;
    Enqueue(peer, std::move(ev), true); /* dropped when already reported */
}

/* Marks the peer closing (its own events ignored from now on); true the first time. */
bool BeginClose(Peer &peer) {
    std::lock_guard<std::mutex> lock(peer.m);
    if (peer.Closing()) return false;
    peer.Advance(PeerState::Closing);
    peer.room.notify_all();
    return true;
}

template <typename F> int WithPeer(int id, F f) {
    std::shared_ptr<Peer> peer = FindPeer(id);
    if (!peer) return RTC_ERR_INVALID;
    std::lock_guard<std::mutex> lock(peer->m);
    f(*peer);
    return RTC_ERR_SUCCESS;
}

template <typename F> int WithChannel(int id, F f) {
    std::shared_ptr<Channel> ch = FindChannel(id);
    if (!ch) return RTC_ERR_INVALID;
    std::shared_ptr<Peer> peer = ch->peer.lock();
    if (!peer) return RTC_ERR_INVALID;
    std::lock_guard<std::mutex> lock(peer->m);
    f(*ch);
    return RTC_ERR_SUCCESS;
}

/* A reference to the channel's GStreamer object, taken under the lock so the teardown cannot
 * drop it meanwhile; null when the channel is gone. */
GstWebRTCDataChannel *ChannelRef(int id, std::shared_ptr<Peer> &peerOut) {
    std::shared_ptr<Channel> ch = FindChannel(id);
    if (!ch) return nullptr;
    peerOut = ch->peer.lock();
    if (!peerOut) return nullptr;
    std::lock_guard<std::mutex> lock(peerOut->m);
    if (ch->Deleted() || !ch->gst || peerOut->Closing()) return nullptr;
    return GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch->gst));
}

} // namespace

bool OnLayerThread() {
    return t_layerThread;
}

size_t EventBytes(const Event &ev) {
    if (ev.kind != Event::Message) return 0;
    return ev.isText ? ev.text.size() : ev.bytes ? g_bytes_get_size(ev.bytes.get()) : 0;
}

void EnqueueLocked(Peer &peer, Event ev, bool internal) {
    if (peer.deleted || peer.Stopped() || (peer.Closing() && !internal)) return;
    switch (ev.kind) {
        case Event::StateChange:
            if (peer.lastState == ev.value) return;
            peer.lastState = ev.value;
            break;
        case Event::IceStateChange:
            if (peer.lastIceState == ev.value) return;
            peer.lastIceState = ev.value;
            break;
        case Event::GatheringChange:
            if (peer.lastGathering == ev.value) return;
            peer.lastGathering = ev.value;
            break;
        case Event::SignalingChange:
            if (peer.lastSignaling == ev.value) return;
            peer.lastSignaling = ev.value;
            break;
        default:
            break;
    }
    peer.queuedBytes += EventBytes(ev);
    peer.queue.push_back(std::move(ev));
    peer.wake.notify_one();
}

void Enqueue(const std::shared_ptr<Peer> &peer, Event ev, bool internal) {
    std::lock_guard<std::mutex> lock(peer->m);
    EnqueueLocked(*peer, std::move(ev), internal);
}

int RegisterChannel(const std::shared_ptr<Channel> &ch) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    ch->id = g_nextId++;
    g_channels[ch->id] = ch;
    return ch->id;
}

void UnregisterChannel(int id) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    g_channels.erase(id);
}

} // namespace corvrtc

using namespace corvrtc;

extern "C" {

void rtcSetUserPointer(int id, void *ptr) {
    if (WithPeer(id, [&](Peer &p) { p.user = ptr; }) == RTC_ERR_SUCCESS) return;
    WithChannel(id, [&](Channel &c) { c.user = ptr; });
}

int rtcCreatePeerConnection(const rtcConfiguration *config) {
    if (!config) return RTC_ERR_INVALID;
    if (!GstReady()) {
        Log(RTC_LOG_ERROR, "GStreamer's webrtcbin is not available");
        return RTC_ERR_FAILURE;
    }
    auto peer = std::make_shared<Peer>();
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        peer->id = g_nextId++;
    }
    int rc = PeerStart(peer, config);
    if (rc < 0) {
        /* A pipeline that started may already run GStreamer's threads, and stopping it waits for
         * them: that is the worker's to do, as for any other peer (rtcCleanup waits for it). */
        WorkerPost([peer] { PeerTeardown(peer); });
        return rc;
    }
    {
        std::lock_guard<std::mutex> lock(peer->m);
        peer->dispatcher = std::thread(DispatcherLoop, peer);
        peer->dispatcherId = peer->dispatcher.get_id();
    }
    std::lock_guard<std::mutex> lock(g_registryLock);
    g_peers[peer->id] = peer;
    return peer->id;
}

int rtcClosePeerConnection(int pc) {
    std::shared_ptr<Peer> peer = FindPeer(pc);
    if (!peer) return RTC_ERR_INVALID;
    if (BeginClose(*peer)) WorkerPost([peer] { CloseJob(peer); });
    return RTC_ERR_SUCCESS;
}

int rtcDeletePeerConnection(int pc) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        auto it = g_peers.find(pc);
        if (it == g_peers.end()) return RTC_ERR_INVALID;
        peer = it->second;
        g_peers.erase(it);
        for (auto i = g_channels.begin(); i != g_channels.end();)
            if (i->second->peer.lock() == peer)
                i = g_channels.erase(i);
            else
                ++i;
    }
    {
        std::unique_lock<std::mutex> lock(peer->m);
        peer->deleted = true;
        peer->room.notify_all();
        for (auto &ch : peer->channels) ch->state = ChannelState::Deleted;
        WaitIdle(*peer, peer->id, lock);
    }
    BeginClose(*peer);
    /* No callback runs from here on (deleted is set and the running one has returned), so the
     * caller need not wait for the rest: telling the peer and stopping GStreamer can take a second
     * when the path is gone, and rtcCleanup waits for it. */
    WorkerPost([peer] {
        CloseJob(peer);
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(peer->m);
            peer->Advance(PeerState::Stopped);
            peer->wake.notify_one();
            t = std::move(peer->dispatcher);
        }
        if (t.joinable()) t.join();
    });
    return RTC_ERR_SUCCESS;
}

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.descriptionCb = cb; });
}
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.candidateCb = cb; });
}
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.stateCb = cb; });
}
int rtcSetIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.iceStateCb = cb; });
}
int rtcSetGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.gatheringCb = cb; });
}
int rtcSetSignalingStateChangeCallback(int pc, rtcSignalingStateCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.signalingCb = cb; });
}
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb) {
    return WithPeer(pc, [&](Peer &p) { p.dataChannelCb = cb; });
}

int rtcSetRemoteDescription(int pc, const char *sdpText, const char *type) {
    std::shared_ptr<Peer> peer = FindPeer(pc);
    if (!peer || !sdpText) return RTC_ERR_INVALID;
    GstSDPMessage *sdp = nullptr;
    if (gst_sdp_message_new_from_text(sdpText, &sdp) != GST_SDP_OK || gst_sdp_message_medias_len(sdp) == 0) {
        Log(RTC_LOG_ERROR, "Remote description does not parse or has no media line");
        if (sdp) gst_sdp_message_free(sdp);
        return RTC_ERR_INVALID;
    }
    if (!SdpNumbersValid(sdp)) {
        gst_sdp_message_free(sdp);
        return RTC_ERR_INVALID;
    }
    bool isOffer = false;
    if (type && *type && strcmp(type, "offer") != 0 && strcmp(type, "answer") != 0) {
        Log(RTC_LOG_ERROR, "Remote description of unknown type \"%s\"", type);
        gst_sdp_message_free(sdp);
        return RTC_ERR_INVALID;
    }
    {
        std::lock_guard<std::mutex> lock(peer->m);
        isOffer = type && *type ? strcmp(type, "offer") == 0 : peer->negotiation != Negotiation::LocalOffer;
        int refusal = RTC_ERR_SUCCESS;
        if (peer->Closing())
            refusal = RTC_ERR_FAILURE;
        else if (isOffer && peer->negotiation != Negotiation::Idle)
            refusal = RTC_ERR_FAILURE; /* glare, or a second offer before our answer */
        else if (!isOffer && peer->negotiation != Negotiation::LocalOffer)
            refusal = RTC_ERR_FAILURE;
        if (refusal != RTC_ERR_SUCCESS) {
            gst_sdp_message_free(sdp);
            Log(RTC_LOG_ERROR, "Remote %s refused in this signaling state", isOffer ? "offer" : "answer");
            return refusal;
        }
        peer->negotiation = isOffer ? Negotiation::RemoteOffer : Negotiation::RemoteAnswer;
        peer->remoteSet = true;
        peer->remoteMids = SdpMids(sdp);
        peer->remoteMaxMessage = SdpMaxMessageSize(sdp);
    }
    PeerApplyRemote(peer, sdp, isOffer);
    return RTC_ERR_SUCCESS;
}

int rtcAddRemoteCandidate(int pc, const char *cand, const char *mid) {
    std::shared_ptr<Peer> peer = FindPeer(pc);
    if (!peer || !cand) return RTC_ERR_INVALID;
    std::string text = cand;
    if (text.compare(0, 2, "a=") == 0) text = text.substr(2);
    guint mline = 0;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (!peer->remoteSet) {
            Log(RTC_LOG_ERROR, "Remote candidate refused: no remote description yet");
            return RTC_ERR_FAILURE;
        }
        if (mid && *mid) {
            for (size_t i = 0; i < peer->remoteMids.size(); i++)
                if (peer->remoteMids[i] == mid) mline = (guint)i;
        }
    }
    /* An empty candidate only marks the end of the remote list. */
    if (text.empty()) return RTC_ERR_SUCCESS;
    if (!CandidateValid(text)) {
        Log(RTC_LOG_ERROR, "Invalid candidate \"%s\"", text.c_str());
        return RTC_ERR_INVALID;
    }
    PeerAddCandidate(peer, mline, text);
    return RTC_ERR_SUCCESS;
}

int rtcCreateDataChannel(int pc, const char *label) {
    std::shared_ptr<Peer> peer = FindPeer(pc);
    if (!peer) return RTC_ERR_INVALID;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (peer->Closing()) return RTC_ERR_FAILURE;
    }
    GstWebRTCDataChannel *gst = PeerCreateChannel(peer, label ? label : "");
    if (!gst) {
        Log(RTC_LOG_ERROR, "webrtcbin refused to create the data channel");
        return RTC_ERR_FAILURE;
    }
    auto ch = std::make_shared<Channel>();
    ch->peer = peer;
    ch->gst = gst;
    int id = RegisterChannel(ch); /* before the dispatcher can see it */
    bool offer = false;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        ch->user = peer->user;
        peer->channels.push_back(ch);
        if (peer->negotiation == Negotiation::Idle && !peer->remoteSet && !peer->localAnnounced) {
            peer->negotiation = Negotiation::LocalOffer;
            offer = true;
        }
    }
    PeerConnectChannel(ch);
    if (offer) PeerStartOffer(peer);
    return id;
}

int rtcClose(int id) {
    std::shared_ptr<Channel> ch = FindChannel(id);
    if (!ch) return RTC_ERR_INVALID;
    if (std::shared_ptr<Peer> peer = ch->peer.lock()) CloseWhenSent(peer, ch);
    return RTC_ERR_SUCCESS;
}

int rtcDelete(int id) {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        auto it = g_channels.find(id);
        if (it == g_channels.end()) return RTC_ERR_INVALID;
        ch = it->second;
    }
    std::shared_ptr<Peer> peer;
    GstWebRTCDataChannel *gst = ChannelRef(id, peer);
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        g_channels.erase(id);
    }
    if (peer) {
        std::unique_lock<std::mutex> lock(peer->m);
        ch->state = ChannelState::Deleted;
        ch->pending.clear(); /* a deleted channel sends nothing more */
        ch->pendingBytes = 0;
        ch->closeBy = std::chrono::steady_clock::time_point::max();
        WaitIdle(*peer, id, lock);
    }
    if (gst) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(gst, "ready-state", &state, nullptr);
        if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED && state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING)
            gst_webrtc_data_channel_close(gst);
        g_object_unref(gst);
    }
    return RTC_ERR_SUCCESS;
}

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb) {
    return WithChannel(id, [&](Channel &c) { c.openCb = cb; });
}
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb) {
    return WithChannel(id, [&](Channel &c) { c.closedCb = cb; });
}
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb) {
    return WithChannel(id, [&](Channel &c) { c.errorCb = cb; });
}
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb) {
    return WithChannel(id, [&](Channel &c) { c.messageCb = cb; });
}
int rtcSetBufferedAmountLowCallback(int id, rtcBufferedAmountLowCallbackFunc cb) {
    return WithChannel(id, [&](Channel &c) { c.lowCb = cb; });
}

int rtcSetBufferedAmountLowThreshold(int id, int amount) {
    if (amount < 0) return RTC_ERR_INVALID;
    std::shared_ptr<Peer> peer;
    GstWebRTCDataChannel *gst = ChannelRef(id, peer);
    if (!gst) return FindChannel(id) ? RTC_ERR_FAILURE : RTC_ERR_INVALID;
    WithChannel(id, [&](Channel &c) { c.lowThreshold = (size_t)amount; });
    g_object_set(gst, "buffered-amount-low-threshold", (guint64)amount, nullptr);
    g_object_unref(gst);
    return RTC_ERR_SUCCESS;
}

int rtcSendMessage(int id, const char *data, int size) {
    if (!data) return RTC_ERR_INVALID;
    size_t length = size >= 0 ? (size_t)size : strlen(data);
    if (length == 0) {
        /* webrtcbin sends an empty message as an empty SCTP message, which resets the stream,
         * instead of the one-byte form the protocol has for it. */
        Log(RTC_LOG_ERROR, "Empty messages cannot be sent");
        return RTC_ERR_NOT_AVAIL;
    }
    std::shared_ptr<Peer> peer;
    GstWebRTCDataChannel *gst = ChannelRef(id, peer);
    if (!gst) return FindChannel(id) ? RTC_ERR_FAILURE : RTC_ERR_INVALID;
    int limit;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        limit = std::min(peer->remoteMaxMessage, peer->localMaxMessage);
    }
    /* Refused here, not left to the stack: a message the peer cannot take whole would otherwise
     * be cut, or dropped further down with only a log line. */
    if (length > (size_t)limit) {
        Log(RTC_LOG_ERROR, "Message of %zu bytes exceeds the peer's limit of %d", length, limit);
        g_object_unref(gst);
        return RTC_ERR_INVALID;
    }
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(gst, "ready-state", &state, nullptr);
    g_object_unref(gst);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        Log(RTC_LOG_WARNING, "Send on data channel %d refused: not open", id);
        return RTC_ERR_FAILURE;
    }
    std::shared_ptr<Channel> ch = FindChannel(id);
    if (!ch) return RTC_ERR_INVALID;
    Pending msg;
    msg.size = length;
    if (size >= 0) {
        msg.bytes.reset(g_bytes_new(data, length));
    } else {
        msg.isText = true;
        msg.text = data;
    }
    return SendOrHold(peer, ch, std::move(msg));
}

int rtcGetBufferedAmount(int id) {
    std::shared_ptr<Channel> ch = FindChannel(id);
    if (!ch) return RTC_ERR_INVALID;
    std::shared_ptr<Peer> peer = ch->peer.lock();
    size_t amount = peer ? ChannelBuffered(peer, ch) : 0;
    return amount > (size_t)G_MAXINT ? G_MAXINT : (int)amount;
}

int rtcGetAckState(int id, rtcAckState *state) {
    std::shared_ptr<Channel> ch = FindChannel(id);
    std::shared_ptr<Peer> peer = ch ? ch->peer.lock() : nullptr;
    if (!peer || !state) return RTC_ERR_INVALID;
    std::lock_guard<std::mutex> lock(peer->m);
    uint64_t outstanding = peer->sentMessages - peer->ackedMessages;
    state->unacknowledged = outstanding > (uint64_t)G_MAXINT ? G_MAXINT : (int)outstanding;
    state->stalledMs = 0;
    if (outstanding > 0) {
        auto since = std::chrono::steady_clock::now() - peer->heardAt;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        state->stalledMs = ms > G_MAXINT ? G_MAXINT : (int)ms;
    }
    state->rttMs = peer->srttMs;
    return RTC_ERR_SUCCESS;
}

void rtcCleanup(void) {
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        for (auto &p : g_peers) ids.push_back(p.first);
    }
    for (int id : ids) rtcDeletePeerConnection(id);
    if (!OnLayerThread()) WorkerJoin();
}

} // extern "C"
