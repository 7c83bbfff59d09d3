/*
 * The webrtcbin side of a peer connection: the pipeline, the ICE agent's settings, negotiation
 * through webrtcbin's promises, and the signals that become events.
 *
 * Every handler runs on a GStreamer thread and only queues events, but for the probe on received
 * packets, whose bounded waits rtc_internal.h lists. Handlers hold the peer (or channel) weakly, so
 * a signal that arrives during or after teardown finds nothing and returns.
 */
#include "iceurl.h"
#include "rtc_internal.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <cstdio>
#include <cstring>

namespace corvrtc {

namespace {

using PeerRef = std::weak_ptr<Peer>;
using ChannelRef = std::weak_ptr<Channel>;

template <typename T> void DeleteRef(gpointer data, GClosure *) {
    delete static_cast<std::weak_ptr<T> *>(data);
}

void DeleteRefNotify(gpointer data) {
    delete static_cast<PeerRef *>(data);
}

template <typename T> std::shared_ptr<T> Lock(gpointer data) {
    return static_cast<std::weak_ptr<T> *>(data)->lock();
}

void ConnectPeer(gpointer obj, const char *signal, GCallback cb, const std::shared_ptr<Peer> &peer) {
    g_signal_connect_data(obj, signal, cb, new PeerRef(peer), DeleteRef<Peer>, (GConnectFlags)0);
}

void ConnectChannel(gpointer obj, const char *signal, GCallback cb, const std::shared_ptr<Channel> &ch) {
    g_signal_connect_data(obj, signal, cb, new ChannelRef(ch), DeleteRef<Channel>, (GConnectFlags)0);
}

/* webrtcbin, referenced, unless the peer is closing. */
GstElement *WebrtcRef(Peer &peer) {
    std::lock_guard<std::mutex> lock(peer.m);
    if (peer.Closing() || !peer.webrtc) return nullptr;
    return GST_ELEMENT(gst_object_ref(peer.webrtc));
}

/* The SCTP association ended (the remote peer closed or aborted it): every channel is closed.
 * webrtcbin itself keeps them open; only sctpenc's error on the bus tells. */
void ChannelsLost(Peer &peer) {
    std::lock_guard<std::mutex> lock(peer.m);
    for (auto &ch : peer.channels) {
        if (ch->gstClosed) continue;
        ch->gstClosed = true;
        EnqueueLocked(peer, Event{Event::Closed, ch->id});
    }
    peer.idle.notify_all();
}

bool FromFactory(GstMessage *msg, const char *a, const char *b) {
    if (!GST_IS_ELEMENT(GST_MESSAGE_SRC(msg))) return false;
    GstElementFactory *f = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(msg)));
    const char *name = f ? GST_OBJECT_NAME(f) : "";
    return strcmp(name, a) == 0 || strcmp(name, b) == 0;
}

GstBusSyncReply OnBusMessage(GstBus *, GstMessage *msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
        GError *err = nullptr;
        gchar *debug = nullptr;
        bool isError = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
        if (isError)
            gst_message_parse_error(msg, &err, &debug);
        else
            gst_message_parse_warning(msg, &err, &debug);
        Log(isError ? RTC_LOG_ERROR : RTC_LOG_WARNING, "%s: %s (%s)", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)),
            err ? err->message : "", debug ? debug : "");
        if (err) g_error_free(err);
        g_free(debug);
        if (isError && FromFactory(msg, "sctpenc", "sctpdec")) {
            if (auto peer = Lock<Peer>(data)) ChannelsLost(*peer);
        }
    }
    /* Nobody pops the bus: dropping here keeps it from growing. A dropped message is the
     * handler's to release. */
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void OnIceCandidate(GstElement *, guint mline, gchar *cand, gpointer data) {
    auto peer = Lock<Peer>(data);
    if (!peer || !cand || !*cand) return;
    std::string text = cand;
    if (text.compare(0, 2, "a=") == 0) text = text.substr(2);
    std::lock_guard<std::mutex> lock(peer->m);
    if (!peer->localAnnounced) {
        peer->earlyCandidates.emplace_back(mline, text);
        return;
    }
    Event ev{Event::LocalCandidate, peer->id};
    ev.text = text;
    ev.text2 = mline < peer->localMids.size() ? peer->localMids[mline] : "0";
    EnqueueLocked(*peer, std::move(ev));
}

template <Event::Kind kind> void OnNotifyState(GObject *obj, GParamSpec *pspec, gpointer data) {
    auto peer = Lock<Peer>(data);
    if (!peer) return;
    gint value = 0;
    g_object_get(obj, g_param_spec_get_name(pspec), &value, nullptr);
    if (kind == Event::SignalingChange) {
        /* webrtcbin counts a closed state at 1 that the interface does not have. */
        switch ((GstWebRTCSignalingState)value) {
            case GST_WEBRTC_SIGNALING_STATE_STABLE:
                value = RTC_SIGNALING_STABLE;
                break;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
                value = RTC_SIGNALING_HAVE_LOCAL_OFFER;
                break;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
                value = RTC_SIGNALING_HAVE_REMOTE_OFFER;
                break;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
                value = RTC_SIGNALING_HAVE_LOCAL_PRANSWER;
                break;
            case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
                value = RTC_SIGNALING_HAVE_REMOTE_PRANSWER;
                break;
            default:
                return;
        }
    }
    /* The other three count as the interface does. */
    Event ev{kind, peer->id};
    ev.value = value;
    Enqueue(peer, std::move(ev));
}

/* The channel a handler was connected for and its peer; null when either is gone. */
std::shared_ptr<Peer> ChannelPeer(gpointer data, std::shared_ptr<Channel> &ch) {
    ch = Lock<Channel>(data);
    return ch ? ch->peer.lock() : nullptr;
}

void OnChannelOpen(GstWebRTCDataChannel *, gpointer data) {
    std::shared_ptr<Channel> ch;
    if (auto peer = ChannelPeer(data, ch)) Enqueue(peer, Event{Event::Open, ch->id});
}

void OnChannelClose(GstWebRTCDataChannel *, gpointer data) {
    std::shared_ptr<Channel> ch;
    auto peer = ChannelPeer(data, ch);
    if (!peer) return;
    std::lock_guard<std::mutex> lock(peer->m);
    ch->gstClosed = true;
    peer->idle.notify_all();
    EnqueueLocked(*peer, Event{Event::Closed, ch->id});
}

void OnChannelError(GstWebRTCDataChannel *, GError *err, gpointer data) {
    std::shared_ptr<Channel> ch;
    auto peer = ChannelPeer(data, ch);
    if (!peer) return;
    Event ev{Event::Error, ch->id};
    ev.text = err && err->message ? err->message : "unknown error";
    Log(RTC_LOG_ERROR, "Data channel %d: %s", ch->id, ev.text.c_str());
    Enqueue(peer, std::move(ev));
}

void OnChannelData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data) {
    std::shared_ptr<Channel> ch;
    auto peer = ChannelPeer(data, ch);
    if (!peer) return;
    Event ev{Event::Message, ch->id};
    ev.bytes.reset(bytes ? g_bytes_ref(bytes) : g_bytes_new(nullptr, 0));
    Enqueue(peer, std::move(ev));
}

void OnChannelString(GstWebRTCDataChannel *, gchar *str, gpointer data) {
    std::shared_ptr<Channel> ch;
    auto peer = ChannelPeer(data, ch);
    if (!peer) return;
    Event ev{Event::Message, ch->id};
    ev.isText = true;
    ev.text = str ? str : "";
    Enqueue(peer, std::move(ev));
}

void OnChannelLow(GstWebRTCDataChannel *, gpointer data) {
    std::shared_ptr<Channel> ch;
    if (auto peer = ChannelPeer(data, ch)) ChannelLow(peer, ch);
}

void OnDataChannel(GstElement *, GstWebRTCDataChannel *gst, gpointer data) {
    auto peer = Lock<Peer>(data);
    if (!peer || !gst) return;
    auto ch = std::make_shared<Channel>();
    ch->peer = peer;
    ch->gst = GST_WEBRTC_DATA_CHANNEL(g_object_ref(gst));
    RegisterChannel(ch); /* the id is set before the dispatcher can see the channel */
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (peer->Closing() || peer->deleted) {
            g_object_unref(ch->gst);
            ch->gst = nullptr;
        } else {
            ch->user = peer->user;
            peer->channels.push_back(ch);
        }
    }
    if (!ch->gst) {
        UnregisterChannel(ch->id);
        return;
    }
    /* Announced before its own signals are connected, so its events follow the announcement. */
    Event ev{Event::DataChannel, peer->id};
    ev.value = ch->id;
    Enqueue(peer, std::move(ev));
    PeerConnectChannel(ch);
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(gst, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) Enqueue(peer, Event{Event::Open, ch->id});
}

/* Calls f with the bytes of each buffer a probe sees. */
template <typename F> void ForEachBuffer(GstPadProbeInfo *info, F f) {
    auto one = [&](GstBuffer *buf) {
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
        f(map.data, map.size);
        gst_buffer_unmap(buf, &map);
    };
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        one(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        for (guint i = 0; i < gst_buffer_list_length(list); i++) one(gst_buffer_list_get(list, i));
    }
}

/* Runs on the thread that feeds received packets to the SCTP stack, before it takes them: while the
 * dispatcher holds RTC_RECEIVE_HOLD bytes, a packet that carries the peer's data waits, so the
 * network is not read for this peer, nothing is acknowledged, and the sender's buffered amount
 * grows instead of our memory. A packet without data adds nothing to what we hold and goes on at
 * once. The wait lasts RTC_RECEIVE_WAIT at most; the packet then goes on all the same, one packet a
 * wait, unless what the dispatcher holds has reached RTC_RECEIVE_HOLD_MAX: then it is dropped
 * before anything of it is read, and the peer sends it again as it would a packet lost on the way.
 * Once the packets go on, the peer's acknowledgements in them open the send window. */
GstPadProbeReturn OnIncomingSctp(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto peer = Lock<Peer>(data);
    if (!peer) return GST_PAD_PROBE_OK;
    bool carries = false;
    ForEachBuffer(info, [&](const guint8 *p, gsize n) { carries |= CarriesData(p, n); });
    if (carries) {
        bool full;
        {
            std::unique_lock<std::mutex> lock(peer->m);
            peer->room.wait_for(lock, RTC_RECEIVE_WAIT, [&] {
                return peer->queuedBytes <= RTC_RECEIVE_HOLD || peer->Closing() || peer->deleted;
            });
            full = peer->queuedBytes >= RTC_RECEIVE_HOLD_MAX && !peer->Closing() && !peer->deleted;
        }
        if (full) {
            Log(RTC_LOG_DEBUG, "Peer connection %d: a packet dropped, the reader being far behind", peer->id);
            return GST_PAD_PROBE_DROP;
        }
    }
    bool freed = false;
    std::vector<RxReset> resets;
    ForEachBuffer(info, [&](const guint8 *p, gsize n) { freed |= NoteIncomingSctp(*peer, p, n, &resets); });
    if (freed) PumpSends(peer);
    /* The decoder drops the messages it still queues for a stream the peer resets. */
    if (!resets.empty()) WaitPassedOn(*peer, resets);
    return GST_PAD_PROBE_OK;
}

/* A stream's messages leaving the decoder, counted so that a reset of the stream can wait for
 * them (WaitPassedOn). */
struct DecoderPadRef {
    PeerRef peer;
    guint16 stream;
};

void DeleteDecoderPadRef(gpointer data) {
    delete static_cast<DecoderPadRef *>(data);
}

GstPadProbeReturn OnPassedOn(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *ref = static_cast<DecoderPadRef *>(data);
    auto peer = ref->peer.lock();
    if (!peer) return GST_PAD_PROBE_OK;
    guint n = 1;
    if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER))
        n = GST_PAD_PROBE_INFO_BUFFER_LIST(info)
                ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                : 0;
    for (guint i = 0; i < n; i++) NotePassedOn(*peer, ref->stream);
    return GST_PAD_PROBE_OK;
}

/* The decoder makes a pad "src_<stream>" for each stream of the peer's as its first message comes. */
void OnDecoderPad(GstElement *, GstPad *pad, gpointer data) {
    guint stream = 0;
    char end = 0;
    if (!GST_PAD_IS_SRC(pad) || sscanf(GST_OBJECT_NAME(pad), "src_%u%c", &stream, &end) != 1 ||
        stream > G_MAXUINT16)
        return;
    auto peer = Lock<Peer>(data);
    if (!peer) return;
    gst_pad_add_probe(pad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      OnPassedOn, new DecoderPadRef{PeerRef(peer), (guint16)stream}, DeleteDecoderPadRef);
}

GstPadProbeReturn OnOutgoingSctp(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto peer = Lock<Peer>(data);
    if (peer) ForEachBuffer(info, [&](const guint8 *p, gsize n) { NoteOutgoingSctp(*peer, p, n); });
    return GST_PAD_PROBE_OK;
}

/* webrtcbin makes its SCTP encoder and decoder once the data channel is negotiated, deep inside its
 * own bins. */
void OnElementAdded(GstBin *, GstBin *, GstElement *element, gpointer data) {
    GstElementFactory *f = gst_element_get_factory(element);
    if (!f) return;
    bool decoder = g_strcmp0(GST_OBJECT_NAME(f), "sctpdec") == 0;
    if (!decoder && g_strcmp0(GST_OBJECT_NAME(f), "sctpenc") != 0) return;
    auto peer = Lock<Peer>(data);
    if (!peer) return;
    if (decoder) ConnectPeer(element, "pad-added", G_CALLBACK(OnDecoderPad), peer);
    GstPad *pad = gst_element_get_static_pad(element, decoder ? "sink" : "src");
    if (!pad) return;
    gst_pad_add_probe(pad, (GstPadProbeType)(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      decoder ? OnIncomingSctp : OnOutgoingSctp, new PeerRef(peer), DeleteRefNotify);
    gst_object_unref(pad);
}

/* The outcome of one step of a negotiation, carried through webrtcbin's promises. */
struct Step {
    PeerRef peer;
    GstWebRTCSDPType type;
    std::string sdp;
};

void DeleteStep(gpointer data) {
    delete static_cast<Step *>(data);
}

/* Ends the current negotiation after a failed step. */
void FailStep(const std::shared_ptr<Peer> &peer, const char *what, const GstStructure *reply) {
    GError *err = nullptr;
    if (reply) gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    Log(RTC_LOG_ERROR, "Peer connection %d: %s failed: %s", peer->id, what, err ? err->message : "no reply");
    if (err) g_error_free(err);
    std::lock_guard<std::mutex> lock(peer->m);
    peer->negotiation = Negotiation::Idle;
}

bool ReplyHasError(GstPromise *promise, const GstStructure **replyOut) {
    *replyOut = nullptr;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return true;
    const GstStructure *reply = gst_promise_get_reply(promise);
    *replyOut = reply;
    return reply && gst_structure_has_field(reply, "error");
}

void OnLocalSet(GstPromise *promise, gpointer data) {
    Step *step = static_cast<Step *>(data);
    auto peer = step->peer.lock();
    const GstStructure *reply;
    bool failed = ReplyHasError(promise, &reply);
    if (peer && failed) FailStep(peer, "setting the local description", reply);
    gst_promise_unref(promise);
    if (!peer || failed) return;

    /* The description first, then the candidates gathered while it was being set, in one hold of
     * the lock so that no new candidate can overtake them. */
    std::lock_guard<std::mutex> lock(peer->m);
    peer->localAnnounced = true;
    if (step->type == GST_WEBRTC_SDP_TYPE_ANSWER) peer->negotiation = Negotiation::Idle;
    Event ev{Event::LocalDescription, peer->id};
    ev.text = step->sdp;
    ev.text2 = gst_webrtc_sdp_type_to_string(step->type);
    EnqueueLocked(*peer, std::move(ev));
    for (auto &c : peer->earlyCandidates) {
        Event ce{Event::LocalCandidate, peer->id};
        ce.text = c.second;
        ce.text2 = c.first < peer->localMids.size() ? peer->localMids[c.first] : "0";
        EnqueueLocked(*peer, std::move(ce));
    }
    peer->earlyCandidates.clear();
}

void OnDescriptionCreated(GstPromise *promise, gpointer data) {
    Step *step = static_cast<Step *>(data);
    auto peer = step->peer.lock();
    const char *field = step->type == GST_WEBRTC_SDP_TYPE_OFFER ? "offer" : "answer";
    const GstStructure *reply;
    bool failed = ReplyHasError(promise, &reply);
    GstWebRTCSessionDescription *desc = nullptr;
    if (!failed && reply)
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (peer && !desc)
        FailStep(peer, step->type == GST_WEBRTC_SDP_TYPE_OFFER ? "creating the offer" : "creating the answer",
                 reply);
    gst_promise_unref(promise);
    if (!peer || !desc) {
        if (desc) gst_webrtc_session_description_free(desc);
        return;
    }
    {
        /* webrtcbin takes the smaller of both descriptions' sizes for what it sends, and the peer
         * reads ours from the text: the line goes into the description set here too. */
        std::lock_guard<std::mutex> lock(peer->m);
        peer->localMids = SdpMids(desc->sdp);
        SdpAddMaxMessage(desc->sdp, peer->localMaxMessage);
    }
    gchar *sdpText = gst_sdp_message_as_text(desc->sdp);
    std::string text = sdpText ? sdpText : "";
    g_free(sdpText);
    GstElement *webrtc = WebrtcRef(*peer);
    if (webrtc) {
        Step *next = new Step{peer, step->type, text};
        GstPromise *p = gst_promise_new_with_change_func(OnLocalSet, next, DeleteStep);
        g_signal_emit_by_name(webrtc, "set-local-description", desc, p);
        gst_object_unref(webrtc);
    }
    gst_webrtc_session_description_free(desc);
}

void CreateDescription(const std::shared_ptr<Peer> &peer, GstWebRTCSDPType type) {
    GstElement *webrtc = WebrtcRef(*peer);
    if (!webrtc) return;
    Step *step = new Step{peer, type, ""};
    GstPromise *p = gst_promise_new_with_change_func(OnDescriptionCreated, step, DeleteStep);
    g_signal_emit_by_name(webrtc, type == GST_WEBRTC_SDP_TYPE_OFFER ? "create-offer" : "create-answer",
                          nullptr, p);
    gst_object_unref(webrtc);
}

void OnRemoteSet(GstPromise *promise, gpointer data) {
    Step *step = static_cast<Step *>(data);
    auto peer = step->peer.lock();
    const GstStructure *reply;
    bool failed = ReplyHasError(promise, &reply);
    if (peer && failed) FailStep(peer, "setting the remote description", reply);
    gst_promise_unref(promise);
    if (!peer || failed) return;
    if (step->type == GST_WEBRTC_SDP_TYPE_OFFER) {
        CreateDescription(peer, GST_WEBRTC_SDP_TYPE_ANSWER);
    } else {
        std::lock_guard<std::mutex> lock(peer->m);
        peer->negotiation = Negotiation::Idle;
    }
}

int CheckConfiguration(const rtcConfiguration *c) {
    if (c->iceServersCount < 0 || (c->iceServersCount > 0 && !c->iceServers)) return RTC_ERR_INVALID;
    if (c->proxyServer || c->bindAddress || c->enableIceUdpMux || c->disableAutoNegotiation ||
        c->forceMediaTransport || c->portRangeBegin || c->portRangeEnd || c->mtu ||
        c->certificateType == RTC_CERTIFICATE_ECDSA) {
        Log(RTC_LOG_ERROR, "Peer connection setting not available on webrtcbin");
        return RTC_ERR_NOT_AVAIL;
    }
    if (c->maxMessageSize < 0 || c->maxMessageSize > RTC_MAX_MESSAGE_SIZE) return RTC_ERR_INVALID;
    if (c->certificateType != RTC_CERTIFICATE_DEFAULT && c->certificateType != RTC_CERTIFICATE_RSA)
        return RTC_ERR_INVALID;
    if (c->iceTransportPolicy != RTC_TRANSPORT_POLICY_ALL &&
        c->iceTransportPolicy != RTC_TRANSPORT_POLICY_RELAY)
        return RTC_ERR_INVALID;
    return RTC_ERR_SUCCESS;
}

} // namespace

bool GstReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError *err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            Log(RTC_LOG_ERROR, "GStreamer did not start: %s", err ? err->message : "unknown");
            if (err) g_error_free(err);
            return;
        }
        ready = true;
        for (const char *name : {"webrtcbin", "nicesrc", "sctpenc", "dtlsenc"}) {
            GstElementFactory *f = gst_element_factory_find(name);
            if (!f) {
                Log(RTC_LOG_ERROR, "GStreamer element %s is missing", name);
                ready = false;
            } else {
                gst_object_unref(f);
            }
        }
    });
    return ready;
}

std::vector<std::string> SdpMids(const GstSDPMessage *sdp) {
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        const gchar *mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.push_back(mid ? mid : std::to_string(i));
    }
    return mids;
}

int SdpMaxMessageSize(const GstSDPMessage *sdp) {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
        const gchar *value = gst_sdp_media_get_attribute_val(media, "max-message-size");
        if (!value) return RTC_DEFAULT_MAX_MESSAGE_SIZE;
        guint64 size = g_ascii_strtoull(value, nullptr, 10);
        return size == 0 || size > (guint64)G_MAXINT ? G_MAXINT : (int)size;
    }
    return RTC_DEFAULT_MAX_MESSAGE_SIZE;
}

void SdpAddMaxMessage(GstSDPMessage *sdp, int maxMessage) {
    std::string size = std::to_string(maxMessage);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        GstSDPMedia *media = (GstSDPMedia *)gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
        if (!gst_sdp_media_get_attribute_val(media, "max-message-size"))
            gst_sdp_media_add_attribute(media, "max-message-size", size.c_str());
    }
}

int PeerStart(const std::shared_ptr<Peer> &peer, const rtcConfiguration *config) {
    int rc = CheckConfiguration(config);
    if (rc < 0) return rc;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        peer->localMaxMessage = config->maxMessageSize ? config->maxMessageSize : RTC_WHOLE_MESSAGE_SIZE;
    }
    std::string stun;
    std::vector<std::string> turns;
    for (int i = 0; i < config->iceServersCount; i++) {
        IceServer server;
        const char *url = config->iceServers[i] ? config->iceServers[i] : "";
        rc = IceServer_Parse(url, server);
        if (rc < 0) {
            Log(RTC_LOG_ERROR, "ICE server URL refused: %s", url);
            return rc;
        }
        if (server.kind != IceServer::Stun)
            turns.push_back(IceServer_ToGstUri(server));
        else if (stun.empty())
            stun = IceServer_ToGstUri(server);
        else
            Log(RTC_LOG_INFO, "Only the first STUN server is used; ignoring %s", url);
    }

    gchar *name = g_strdup_printf("rtc-pc-%d", peer->id);
    GstElement *pipeline = gst_pipeline_new(name);
    g_free(name);
    GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
        if (pipeline) gst_object_unref(pipeline);
        if (webrtc) gst_object_unref(webrtc);
        return RTC_ERR_FAILURE;
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    {
        std::lock_guard<std::mutex> lock(peer->m);
        peer->pipeline = pipeline;
        peer->webrtc = webrtc;
    }
    ConnectPeer(pipeline, "deep-element-added", G_CALLBACK(OnElementAdded), peer);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, OnBusMessage, new PeerRef(peer), DeleteRefNotify);
    gst_object_unref(bus);

    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 config->iceTransportPolicy == RTC_TRANSPORT_POLICY_RELAY
                     ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                     : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    if (!stun.empty()) g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
    for (const std::string &uri : turns) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
        if (!ok) {
            Log(RTC_LOG_ERROR, "webrtcbin refused a TURN server");
            return RTC_ERR_INVALID;
        }
    }

    /* UPnP would send SSDP multicast and start gupnp threads that leak; ICE-TCP candidates are
     * ignored by libdatachannel peers and only slow the checks down. */
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        g_object_set(ice, "ice-tcp", (gboolean)config->enableIceTcp, nullptr);
        GObject *agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
            g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, "ice-tcp", (gboolean)config->enableIceTcp, nullptr);
            std::lock_guard<std::mutex> lock(peer->m);
            peer->niceAgent = agent;
        }
        g_object_unref(ice);
    }

    ConnectPeer(webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), peer);
    ConnectPeer(webrtc, "on-data-channel", G_CALLBACK(OnDataChannel), peer);
    ConnectPeer(webrtc, "notify::connection-state", G_CALLBACK(OnNotifyState<Event::StateChange>), peer);
    ConnectPeer(webrtc, "notify::ice-connection-state", G_CALLBACK(OnNotifyState<Event::IceStateChange>),
                peer);
    ConnectPeer(webrtc, "notify::ice-gathering-state", G_CALLBACK(OnNotifyState<Event::GatheringChange>),
                peer);
    ConnectPeer(webrtc, "notify::signaling-state", G_CALLBACK(OnNotifyState<Event::SignalingChange>), peer);

    /* Channels can only be made on a started element. */
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        Log(RTC_LOG_ERROR, "webrtcbin did not start");
        return RTC_ERR_FAILURE;
    }
    return RTC_ERR_SUCCESS;
}

GstWebRTCDataChannel *PeerCreateChannel(const std::shared_ptr<Peer> &peer, const char *label) {
    GstElement *webrtc = WebrtcRef(*peer);
    if (!webrtc) return nullptr;
    GstWebRTCDataChannel *gst = nullptr;
    /* No options: ordered and reliable. */
    g_signal_emit_by_name(webrtc, "create-data-channel", label, nullptr, &gst);
    gst_object_unref(webrtc);
    return gst;
}

void PeerConnectChannel(const std::shared_ptr<Channel> &ch) {
    ConnectChannel(ch->gst, "on-open", G_CALLBACK(OnChannelOpen), ch);
    ConnectChannel(ch->gst, "on-close", G_CALLBACK(OnChannelClose), ch);
    ConnectChannel(ch->gst, "on-error", G_CALLBACK(OnChannelError), ch);
    ConnectChannel(ch->gst, "on-message-data", G_CALLBACK(OnChannelData), ch);
    ConnectChannel(ch->gst, "on-message-string", G_CALLBACK(OnChannelString), ch);
    ConnectChannel(ch->gst, "on-buffered-amount-low", G_CALLBACK(OnChannelLow), ch);
}

void PeerStartOffer(const std::shared_ptr<Peer> &peer) {
    /* Asked for here rather than on on-negotiation-needed, which webrtcbin raises unreliably
     * (sometimes before the channel exists, sometimes not at all). */
    CreateDescription(peer, GST_WEBRTC_SDP_TYPE_OFFER);
}

void PeerApplyRemote(const std::shared_ptr<Peer> &peer, GstSDPMessage *sdp, bool isOffer) {
    GstWebRTCSDPType type = isOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(type, sdp);
    GstElement *webrtc = WebrtcRef(*peer);
    if (webrtc) {
        Step *step = new Step{peer, type, ""};
        GstPromise *p = gst_promise_new_with_change_func(OnRemoteSet, step, DeleteStep);
        g_signal_emit_by_name(webrtc, "set-remote-description", desc, p);
        gst_object_unref(webrtc);
    }
    gst_webrtc_session_description_free(desc);
}

void PeerAddCandidate(const std::shared_ptr<Peer> &peer, guint mline, const std::string &cand) {
    GstElement *webrtc = WebrtcRef(*peer);
    if (!webrtc) return;
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, cand.c_str());
    gst_object_unref(webrtc);
}

void PeerRaiseReceiveBuffers(const std::shared_ptr<Peer> &peer) {
    GObject *agent = nullptr;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        if (peer->Closing() || !peer->niceAgent) return;
        agent = G_OBJECT(g_object_ref(peer->niceAgent));
    }
    /* libnice numbers streams from 1; a bundled data channel has one, renegotiation may add more. */
    for (guint stream = 1; stream <= 4; stream++) {
        GPtrArray *sockets = nice_agent_get_sockets(NICE_AGENT(agent), stream, 1);
        if (!sockets) continue;
        for (guint i = 0; i < sockets->len; i++) {
            GSocket *s = G_SOCKET(g_ptr_array_index(sockets, i));
            if (g_socket_get_socket_type(s) == G_SOCKET_TYPE_DATAGRAM) RaiseReceiveBuffer(g_socket_get_fd(s));
        }
        g_ptr_array_unref(sockets);
    }
    g_object_unref(agent);
}

void PeerCloseChannels(const std::shared_ptr<Peer> &peer) {
    std::vector<std::shared_ptr<Channel>> open;
    std::vector<GstWebRTCDataChannel *> refs;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        for (auto &ch : peer->channels) {
            if (!ch->gst || ch->gstClosed) continue;
            open.push_back(ch);
            refs.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch->gst)));
        }
    }
    std::vector<std::shared_ptr<Channel>> waiting;
    for (size_t i = 0; i < refs.size(); i++) {
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(refs[i], "ready-state", &state, nullptr);
        /* A channel closed just before (rtcClose, then the delete) is still closing: its reset may
         * not have left yet, and stopping the pipeline now would keep it from the peer. */
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(refs[i]);
        if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING)
            waiting.push_back(open[i]);
        g_object_unref(refs[i]);
    }
    /* A peer that is gone never confirms; it then learns of the end from its own timeouts. */
    std::unique_lock<std::mutex> lock(peer->m);
    peer->idle.wait_for(lock, std::chrono::seconds(1), [&] {
        for (auto &ch : waiting)
            if (!ch->gstClosed) return false;
        return true;
    });
}

void PeerTeardown(const std::shared_ptr<Peer> &peer) {
    GstElement *pipeline;
    GObject *agent;
    std::vector<GstWebRTCDataChannel *> channels;
    {
        std::lock_guard<std::mutex> lock(peer->m);
        peer->Advance(PeerState::Closing);
        peer->room.notify_all();
        pipeline = peer->pipeline;
        agent = peer->niceAgent;
        peer->pipeline = nullptr;
        peer->webrtc = nullptr;
        peer->niceAgent = nullptr;
        for (auto &ch : peer->channels) {
            if (ch->gst) channels.push_back(ch->gst);
            ch->gst = nullptr;
        }
    }
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstWebRTCDataChannel *gst : channels) {
        for (gpointer fn : {(gpointer)OnChannelOpen, (gpointer)OnChannelClose, (gpointer)OnChannelError,
                            (gpointer)OnChannelData, (gpointer)OnChannelString, (gpointer)OnChannelLow})
            g_signal_handlers_disconnect_matched(gst, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
        g_object_unref(gst);
    }
    if (agent) g_object_unref(agent);
    if (pipeline) gst_object_unref(pipeline);
}

} // namespace corvrtc
