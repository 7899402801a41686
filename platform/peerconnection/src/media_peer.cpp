// webrtcbin does the connection (ICE through libnice, DTLS-SRTP, RTP); this
// file only wires its pads and turns its asynchronous answers into the
// library's synchronous calls.
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable
#include "media_peer.h"
#include "synthetic_source.h"
#include "vp8_frame.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

namespace tandema {
namespace {

constexpr const char* kAudioCaps = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";
// Opus names two channels in its rtpmap whatever is sent (RFC 7587): a browser
// refuses an audio line whose rtpmap says "OPUS/48000" alone.
constexpr const char* kOpusRtp =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2,payload=111";
constexpr const char* kVp8Rtp = "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";
constexpr int64_t kPeakWindow = kAudioRate / 10;
// A far buffer this far from where the last one ended starts a new block.
constexpr int64_t kFarGapUs = 5000;
// A connected far side that sends nothing this long is gone. One that only
// receives still sends its reports, at most about 6.2 s apart (RTCP's 5 s
// interval, randomised); the watchdog's period and the event come on top,
// and together stay within 10 s.
constexpr int64_t kFarSilenceUs = 8000000;

// The threads that carry sound (capture and sending, the far packets'
// reception, the far voice's jitter buffer, the playout) must not wait for a
// busy machine's other work: a playout late by tens of milliseconds
// underflows and the far voice is heard with holes. They run at a low
// real-time priority, below the sound server's, else at a raised nice level,
// and go back to the ordinary one when their task ends: the pool may give the
// thread to a picture's task next.
constexpr int kSoundRealtimePriority = 5;
constexpr int kSoundNice = -11;
thread_local bool soundThread = false;

void raiseSoundThread() {
    if (soundThread) return;
    soundThread = true;
    sched_param param{};
    param.sched_priority = kSoundRealtimePriority;
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kSoundNice);
}

void lowerSoundThread() {
    if (!soundThread) return;
    soundThread = false;
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
}

// Runs `start` raised without the reset on fork: a thread it starts (the
// playout's sound server connection, which carries the far voice to the
// server) keeps the raised priority, where it would otherwise start ordinary.
template <typename Start>
void startRaised(Start&& start) {
    const bool wasSound = soundThread;
    sched_param param{};
    param.sched_priority = kSoundRealtimePriority;
    if (sched_setscheduler(0, SCHED_RR, &param) != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kSoundNice);
    start();
    soundThread = true;
    lowerSoundThread();
    if (wasSound) raiseSoundThread();
}

// Raises the thread that pushes through `pad`, from its first buffer.
void raiseThreadOf(GstPad* pad) {
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) {
            raiseSoundThread();
            return GST_PAD_PROBE_REMOVE;
        },
        nullptr, nullptr);
}

void raiseThreadOf(GstElement* element, const char* pad) {
    if (!element) return;
    if (GstPad* p = gst_element_get_static_pad(element, pad)) {
        raiseThreadOf(p);
        gst_object_unref(p);
    }
}

int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

void initGstreamer() {
    static const bool done = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

std::string escaped(const std::string& text) {
    char* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = e ? e : "";
    g_free(e);
    return out;
}

// "turn:host:port?transport=udp" with its user and credential as webrtcbin's
// "turn://user:credential@host:port"; "stun:host:port" as "stun://host:port".
std::string serverUri(const IceServer& server) {
    std::string rest = server.url;
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return "";
    rest = rest.substr(colon + 1);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    rest = rest.substr(0, rest.find('?'));
    if (rest.empty()) return "";
    if (server.kind == 1) return "stun://" + rest;
    return "turn://" + escaped(server.username) + ":" + escaped(server.credential) + "@" + rest;
}

// The promise's reply, or null when webrtcbin answered with an error.
const GstStructure* waitReply(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) return nullptr;
    static const GstStructure* const kEmpty = gst_structure_new_empty("application/x-tandema-empty");
    return reply ? reply : kEmpty;
}

bool isToken(const std::string& word, const char* allowed) {
    if (word.empty()) return false;
    for (char c : word) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(allowed, c)) return false;
    }
    return true;
}

bool isNumber(const std::string& word, unsigned long max) {
    if (word.empty() || word.size() > 10) return false;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
    }
    return std::strtoul(word.c_str(), nullptr, 10) <= max;
}

// A numeric address only: webrtcbin resolves a name (a browser's mDNS
// ".local" name or any host name) through the system's resolver, which asks
// the network.
bool isAddress(const std::string& word) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, word.c_str(), bytes) == 1 || inet_pton(AF_INET6, word.c_str(), bytes) == 1;
}

bool hasAttribute(const GstSDPMedia* media, const char* key) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, key) == 0) return true;
    }
    return false;
}

// Whether an m-line names `encoding` ("OPUS", "VP8") among its formats.
bool names(const GstSDPMedia* media, const char* encoding) {
    const size_t length = std::strlen(encoding);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a->key || !a->value || std::strcmp(a->key, "rtpmap") != 0) continue;
        const char* name = std::strchr(a->value, ' ');
        while (name && *name == ' ') ++name;
        if (name && g_ascii_strncasecmp(name, encoding, length) == 0 && name[length] == '/') return true;
    }
    return false;
}

// The lines of a far description we take: its first audio line with Opus and
// its first video line with VP8; -1 where there is none.
struct Taken {
    int audio = -1, video = -1;
};

Taken taken(const GstSDPMessage* message) {
    Taken t;
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
        // Port 0 rejects a line, unless it is only to be bundled with another.
        if (gst_sdp_media_get_port(media) == 0 && !hasAttribute(media, "bundle-only")) continue;
        const char* kind = gst_sdp_media_get_media(media);
        if (t.audio < 0 && g_strcmp0(kind, "audio") == 0 && names(media, "OPUS")) t.audio = static_cast<int>(i);
        if (t.video < 0 && g_strcmp0(kind, "video") == 0 && names(media, "VP8")) t.video = static_cast<int>(i);
    }
    return t;
}

// Webrtcbin's answer to line `index` of the offer: by its mid, or where the
// offer names none, by its place.
const GstSDPMedia* answerTo(const GstSDPMessage* offer, guint index, const GstSDPMessage* made) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer, index), "mid");
    if (!mid) return index < gst_sdp_message_medias_len(made) ? gst_sdp_message_get_media(made, index) : nullptr;
    for (guint i = 0; i < gst_sdp_message_medias_len(made); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(made, i);
        if (g_strcmp0(gst_sdp_media_get_attribute_val(media, "mid"), mid) == 0) return media;
    }
    return nullptr;
}

// Our answer as webrtcbin made it, with every line of the offer but the taken
// ones answered rejected (port 0, out of the bundle), so that it keeps the
// offer's lines in order: a far data channel, a third stream or a codec we
// do not speak costs the far side that line, not the call. Null when nothing
// is taken.
GstSDPMessage* limitedAnswer(const GstSDPMessage* offer, const GstSDPMessage* made) {
    const Taken t = taken(offer);
    if (t.audio < 0 && t.video < 0) return nullptr;
    const GstSDPMedia* credentials = nullptr;  // ICE and DTLS lines every m-line carries
    for (int index : {t.audio, t.video}) {
        if (index < 0) continue;
        const GstSDPMedia* answered = answerTo(offer, static_cast<guint>(index), made);
        if (!answered) return nullptr;
        if (!credentials) credentials = answered;
    }
    GstSDPMessage* out = nullptr;
    gst_sdp_message_copy(made, &out);
    for (guint i = 0; i < out->medias->len; ++i) gst_sdp_media_uninit(&g_array_index(out->medias, GstSDPMedia, i));
    g_array_set_size(out->medias, 0);
    std::string bundle = "BUNDLE";
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        const GstSDPMedia* offered = gst_sdp_message_get_media(offer, i);
        const char* mid = gst_sdp_media_get_attribute_val(offered, "mid");
        if (static_cast<int>(i) == t.audio || static_cast<int>(i) == t.video) {
            GstSDPMedia* kept = nullptr;
            gst_sdp_media_copy(answerTo(offer, i, made), &kept);
            gst_sdp_message_add_media(out, kept);
            gst_sdp_media_free(kept);
            if (mid) bundle += std::string(" ") + mid;
            continue;
        }
        GstSDPMedia* rejected = nullptr;
        gst_sdp_media_new(&rejected);
        gst_sdp_media_set_media(rejected, gst_sdp_media_get_media(offered));
        gst_sdp_media_set_port_info(rejected, 0, 0);
        gst_sdp_media_set_proto(rejected, gst_sdp_media_get_proto(offered));
        for (guint f = 0; f < gst_sdp_media_formats_len(offered); ++f)
            gst_sdp_media_add_format(rejected, gst_sdp_media_get_format(offered, f));
        gst_sdp_media_add_connection(rejected, "IN", "IP4", "0.0.0.0", 0, 0);
        for (const char* key : {"ice-ufrag", "ice-pwd", "fingerprint", "setup"}) {
            const char* value = gst_sdp_media_get_attribute_val(credentials, key);
            if (value) gst_sdp_media_add_attribute(rejected, key, value);
        }
        if (mid) gst_sdp_media_add_attribute(rejected, "mid", mid);
        gst_sdp_media_add_attribute(rejected, "inactive", "");
        gst_sdp_message_add_media(out, rejected);
        gst_sdp_media_free(rejected);
    }
    bool bundled = false;
    for (guint i = gst_sdp_message_attributes_len(out); i-- > 0;) {
        const GstSDPAttribute* a = gst_sdp_message_get_attribute(out, i);
        if (g_strcmp0(a->key, "group") == 0 && a->value && g_str_has_prefix(a->value, "BUNDLE")) {
            gst_sdp_message_remove_attribute(out, i);
            bundled = true;
        }
    }
    if (bundled) gst_sdp_message_add_attribute(out, "group", bundle.c_str());
    return out;
}

}  // namespace

bool validCandidate(const std::string& text) {
    if (text.compare(0, 10, "candidate:") != 0 || text.size() > 512) return false;
    std::istringstream in(text.substr(10));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 8 || words[6] != "typ") return false;
    const std::string& transport = words[2];
    return isToken(words[0], "+/") && isNumber(words[1], 256) &&
           (g_ascii_strcasecmp(transport.c_str(), "udp") == 0 || g_ascii_strcasecmp(transport.c_str(), "tcp") == 0) &&
           isNumber(words[3], 0xFFFFFFFFul) && isAddress(words[4]) && isNumber(words[5], 65535) &&
           (words[7] == "host" || words[7] == "srflx" || words[7] == "prflx" || words[7] == "relay");
}

MediaPeer::MediaPeer(int mode, const std::vector<IceServer>& servers, PeerReports reports)
    : mode_(mode), reports_(std::move(reports)) {
    initGstreamer();
    // 60 ms of jitter buffer (webrtcbin's default holds 200) keeps mouth to
    // ear within 250 ms; loopback on a busy machine still plays it evenly.
    std::string description = "webrtcbin name=w bundle-policy=max-bundle latency=60 ";
    if (mode_ == 2) {
        // Nothing waits for the network: each source and queue holds about
        // 200 ms and drops the oldest beyond, so a path that stalls costs
        // sound and pictures, never memory or delay.
        char send[1536];
        std::snprintf(send, sizeof send,
                      "appsrc name=asrc is-live=true format=time max-buffers=20 max-bytes=0 leaky-type=downstream "
                      "caps=%s ! queue name=aq leaky=downstream max-size-buffers=20 max-size-bytes=0 max-size-time=0 ! "
                      "audioconvert ! opusenc bitrate=32000 ! rtpopuspay pt=111 ! %s ! w. "
                      "appsrc name=vsrc is-live=true do-timestamp=true format=time max-buffers=3 max-bytes=0 "
                      "leaky-type=downstream caps=video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
                      "queue leaky=downstream max-size-buffers=3 max-size-bytes=0 max-size-time=0 ! "
                      "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=%d target-bitrate=300000 ! "
                      "rtpvp8pay pt=96 ! %s ! w. ",
                      kAudioCaps, kOpusRtp, kVideoWidth, kVideoHeight, kVideoFps, kVideoFps * 2, kVp8Rtp);
        description += send;
    }
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error) {
        std::fprintf(stderr, "tandema: no pipeline: %s\n", error ? error->message : "?");
        if (error) g_error_free(error);
        if (pipeline) gst_object_unref(pipeline);
        return;
    }
    if (!GST_IS_PIPELINE(pipeline)) {  // a lone webrtcbin comes back bare
        GstElement* bin = gst_pipeline_new(nullptr);
        gst_bin_add(GST_BIN(bin), pipeline);
        pipeline = bin;
    }
    pipeline_ = pipeline;
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
    quietIceAgent();
    audioSrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "asrc");
    raiseThreadOf(audioSrc_, "src");
    if (GstElement* sendQueue = gst_bin_get_by_name(GST_BIN(pipeline_), "aq")) {
        raiseThreadOf(sendQueue, "src");  // it encodes and sends
        gst_object_unref(sendQueue);
    }
    videoSrc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "vsrc");
    if (mode_ != 2) {
        for (const char* caps : {kOpusRtp, kVp8Rtp}) {
            GstCaps* c = gst_caps_from_string(caps);
            GstWebRTCRTPTransceiver* transceiver = nullptr;
            g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c,
                                  &transceiver);
            gst_caps_unref(c);
            if (transceiver) gst_object_unref(transceiver);
        }
    }
    bool stunSet = false;
    for (const IceServer& server : servers) {
        const std::string uri = serverUri(server);
        if (uri.empty()) continue;
        if (server.kind == 1 && !stunSet) {
            g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
            stunSet = true;
        } else if (server.kind == 2) {
            gboolean added = FALSE;
            g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
        }
    }
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(candidateThunk), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(padThunk), this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(stateThunk), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(stateThunk), this);
    // webrtcbin makes its ICE sources and jitter buffers once descriptions set
    // up the transport and the far streams come.
    g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(elementThunk), this);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer self) {
            // Posted by a streaming thread itself as its task ends.
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
                GstStreamStatusType type;
                GstElement* owner = nullptr;
                gst_message_parse_stream_status(message, &type, &owner);
                if (type == GST_STREAM_STATUS_TYPE_LEAVE) lowerSoundThread();
            }
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* e = nullptr;
                gst_message_parse_error(message, &e, nullptr);
                static_cast<MediaPeer*>(self)->fail(e ? e->message : "pipeline error");
                if (e) g_error_free(e);
            }
            // A dropped message is the handler's to free; kept, it would hold
            // its source and with it the whole pipeline and its threads.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "tandema: the pipeline does not start\n");
    }
}

MediaPeer::~MediaPeer() {
    if (!pipeline_) return;
    // Stops every streaming thread; reports already made only post events.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    g_signal_handlers_disconnect_by_data(pipeline_, this);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    for (GstElement* e : {audioSrc_, videoSrc_, playout_, webrtc_}) {
        if (e) gst_object_unref(e);
    }
    gst_object_unref(pipeline_);
}

// libnice asks the network's router (UPnP IGD) to open port mappings by
// default: SSDP multicast on the user's network from every connection, and
// ports opened behind the user's back. A lesson needs neither: host, relay
// and peer-reflexive candidates connect it. The setting is read back once,
// here: the agent's properties take the lock its receiving thread holds for
// every packet, so stats() does not ask again.
void MediaPeer::quietIceAgent() {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    g_object_unref(ice);
    if (!agent) return;
    g_object_set(agent, "upnp", FALSE, nullptr);
    gboolean upnp = TRUE;
    g_object_get(agent, "upnp", &upnp, nullptr);
    stats_.iceUpnp = upnp != FALSE;
    g_object_unref(agent);
}

bool MediaPeer::setLocal(void* descriptionPtr, std::string* sdp) {
    auto* description = static_cast<GstWebRTCSessionDescription*>(descriptionPtr);
    gchar* text = gst_sdp_message_as_text(description->sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", description, promise);
    const bool set = waitReply(promise) != nullptr;
    gst_promise_unref(promise);
    if (set) {
        *sdp = text;
        std::lock_guard<std::mutex> lock(mutex_);
        localSdp_ = text;
        // Bundled, both sides send each format with the payload type of this description.
        audioRates_.clear();
        for (guint i = 0; i < gst_sdp_message_medias_len(description->sdp); ++i) {
            const GstSDPMedia* media = gst_sdp_message_get_media(description->sdp, i);
            if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
            for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
                const int type = std::atoi(gst_sdp_media_get_format(media, f));
                if (GstCaps* caps = gst_sdp_media_get_caps_from_media(media, type)) {
                    gst_structure_get_int(gst_caps_get_structure(caps, 0), "clock-rate", &audioRates_[type]);
                    gst_caps_unref(caps);
                }
            }
        }
    }
    g_free(text);
    return set;
}

bool MediaPeer::createOffer(std::string* sdp) {
    if (!pipeline_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = false;
    }
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    const GstStructure* reply = waitReply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) return false;
    const bool set = setLocal(offer, sdp);
    gst_webrtc_session_description_free(offer);
    return set;
}

bool MediaPeer::setRemote(bool offer, const std::string& sdp, std::string* answer) {
    if (!pipeline_) return false;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        return false;
    }
    // Every m-line must say what it carries; webrtcbin reads these unchecked.
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, i);
        if (!gst_sdp_media_get_media(media) || gst_sdp_media_formats_len(media) == 0 ||
            !gst_sdp_media_get_proto(media)) {
            gst_sdp_message_free(message);
            return false;
        }
    }
    // We speak Opus and VP8 only: an offer with neither gets no answer, one
    // without VP8 a call with sound alone.
    const Taken far = taken(message);
    if (offer && far.audio < 0 && far.video < 0) {
        gst_sdp_message_free(message);
        return false;
    }
    std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> offered(nullptr, gst_sdp_message_free);
    if (offer) {
        GstSDPMessage* copy = nullptr;
        gst_sdp_message_copy(message, &copy);
        offered.reset(copy);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (offer) released_ = false;
        stats_.videoRefused = far.video < 0;
    }
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
    bool ok = waitReply(promise) != nullptr;
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
    if (!ok) return false;

    std::vector<std::pair<int, std::string>> early;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        remoteSet_ = true;
        early.swap(earlyRemoteCandidates_);
    }
    for (const auto& [index, text] : early) {
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(index), text.c_str());
    }
    if (!offer) return true;

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    const GstStructure* reply = waitReply(promise);
    GstWebRTCSessionDescription* made = nullptr;
    if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
    gst_promise_unref(promise);
    if (!made) return false;
    GstSDPMessage* limited = limitedAnswer(offered.get(), made->sdp);
    gst_webrtc_session_description_free(made);
    if (!limited) return false;
    GstWebRTCSessionDescription* local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, limited);
    ok = setLocal(local, answer);
    gst_webrtc_session_description_free(local);
    return ok;
}

void MediaPeer::addCandidate(int mlineIndex, const std::string& candidate) {
    if (!pipeline_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!remoteSet_) {
            earlyRemoteCandidates_.emplace_back(mlineIndex, candidate);
            return;
        }
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mlineIndex), candidate.c_str());
}

std::string MediaPeer::midOf(unsigned mlineIndex) {
    // Caller holds mutex_.
    std::istringstream in(localSdp_);
    int index = -1;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 2, "m=") == 0) ++index;
        if (index == static_cast<int>(mlineIndex) && line.compare(0, 6, "a=mid:") == 0) return line.substr(6);
    }
    return "";
}

void MediaPeer::releaseCandidates() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    for (const auto& [index, text] : heldCandidates_) reports_.candidate(midOf(index), static_cast<int>(index), text);
    heldCandidates_.clear();
}

void MediaPeer::onCandidate(unsigned mlineIndex, const char* candidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!released_) {
        heldCandidates_.emplace_back(mlineIndex, candidate);
        return;
    }
    reports_.candidate(midOf(mlineIndex), static_cast<int>(mlineIndex), candidate);
}

// Far streams are decoded by name, Opus and VP8 only: whatever else a far
// side sends goes nowhere near a decoder.
void MediaPeer::onIncomingPad(void* padPtr) {
    auto* pad = static_cast<GstPad*>(padPtr);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* s = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
    const bool opus = encoding && g_ascii_strcasecmp(encoding, "OPUS") == 0;
    const bool vp8 = encoding && g_ascii_strcasecmp(encoding, "VP8") == 0;
    if (caps) gst_caps_unref(caps);

    GstElement* decode = nullptr;
    if (opus || vp8) {
        GError* error = nullptr;
        // A far frame the decoder cannot read is dropped, not the call.
        decode = gst_parse_bin_from_description(vp8 ? "rtpvp8depay name=depay ! vp8dec name=dec max-errors=-1"
                                                    : "rtpopusdepay ! opusdec name=dec max-errors=-1",
                                                TRUE, &error);
        if (error) {
            std::fprintf(stderr, "tandema: no far %s decoder: %s\n", vp8 ? "VP8" : "Opus", error->message);
            g_error_free(error);
        }
    }
    if (decode) {
        if (vp8) {
            GstElement* depay = gst_bin_get_by_name(GST_BIN(decode), "depay");
            GstPad* frames = gst_element_get_static_pad(depay, "src");
            gst_pad_add_probe(
                frames, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad* pad, GstPadProbeInfo* info, gpointer self) {
                    return static_cast<MediaPeer*>(self)->checkFarPicture(pad, GST_PAD_PROBE_INFO_BUFFER(info))
                               ? GST_PAD_PROBE_OK
                               : GST_PAD_PROBE_DROP;
                },
                this, nullptr);
            gst_object_unref(frames);
            gst_object_unref(depay);
        }
        gst_bin_add(GST_BIN(pipeline_), decode);
        GstPad* decoded = gst_element_get_static_pad(decode, "src");
        const bool linked = onDecodedPad(decoded, vp8);
        gst_object_unref(decoded);
        if (!linked) {
            gst_bin_remove(GST_BIN(pipeline_), decode);
            decode = nullptr;
        }
    }
    if (!decode) {
        // Unlinked, the stream would stop webrtcbin's receiving with an error.
        decode = gst_element_factory_make("fakesink", nullptr);
        g_object_set(decode, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), decode);
    }
    gst_element_sync_state_with_parent(decode);
    GstPad* sink = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

// The decoder sizes its buffers from a key frame's header: one that asks for
// more than a lesson's picture is dropped here, with the frames after it
// until a key frame that fits. The decoder never sees what is dropped, so
// the far side is asked for a key frame here, at most once a second.
bool MediaPeer::checkFarPicture(void* padPtr, void* bufferPtr) {
    auto* buffer = static_cast<GstBuffer*>(bufferPtr);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    const Vp8Frame frame = readVp8Frame(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (frame.key) {
        farPictureBlocked_ = !vp8FrameAllowed(frame);
        if (farPictureBlocked_) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.videoTooLarge;
        }
    }
    if (!farPictureBlocked_) return true;
    const int64_t now = monotonicUs();
    if (farKeyAskedUs_ == 0 || now - farKeyAskedUs_ >= 1000000) {
        farKeyAskedUs_ = now;
        // What a decoder sends upstream for a key frame; the RTP session makes it a PLI.
        gst_pad_send_event(static_cast<GstPad*>(padPtr),
                           gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME,
                                                                  GST_CLOCK_TIME_NONE, "all-headers", G_TYPE_BOOLEAN,
                                                                  TRUE, "count", G_TYPE_UINT, 0u, nullptr)));
    }
    return false;
}

bool MediaPeer::onDecodedPad(void* padPtr, bool video) {
    auto* pad = static_cast<GstPad*>(padPtr);
    GstElement* bin = nullptr;
    GError* error = nullptr;
    if (video) {
        bin = gst_parse_bin_from_description(
            "queue ! videoconvert ! video/x-raw,format=BGRx ! appsink name=far sync=false max-buffers=2 drop=true",
            TRUE, &error);
    } else {
        // Playout on the default sink; with no sound server the far voice is
        // still decoded and measured, at real speed. 80 ms of playout buffer
        // instead of pulsesink's 200: less underflows at the start than 40-60.
        GstElement* playout = gst_element_factory_make("pulsesink", nullptr);
        bool reachable = playout && gst_element_set_state(playout, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        if (playout) {
            gst_element_set_state(playout, GST_STATE_NULL);
            gst_object_unref(playout);
        }
        std::string description = std::string("queue name=pq ! audioconvert ! audioresample ! ") + kAudioCaps +
                                  " ! identity name=tap ! " +
                                  (reachable ? "pulsesink name=out buffer-time=80000" : "fakesink name=out sync=true");
        bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    }
    if (!bin) {
        fail(error ? error->message : "no decoder");
        if (error) g_error_free(error);
        return false;
    }
    if (error) g_error_free(error);
    if (video) {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "far");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* s, gpointer self) {
            GstSample* sample = gst_app_sink_pull_sample(s);
            if (sample) {
                static_cast<MediaPeer*>(self)->onVideoFrame(sample);
                gst_sample_unref(sample);
            }
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_object_unref(sink);
    } else {
        // Set before the far sound flows: the tap's probe reads it.
        if (!playout_) playout_ = gst_bin_get_by_name(GST_BIN(bin), "out");
        GstElement* playQueue = gst_bin_get_by_name(GST_BIN(bin), "pq");
        raiseThreadOf(playQueue, "src");
        if (playQueue) gst_object_unref(playQueue);
        GstElement* tap = gst_bin_get_by_name(GST_BIN(bin), "tap");
        GstPad* src = gst_element_get_static_pad(tap, "src");
        gst_pad_add_probe(
            src, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad* pad, GstPadProbeInfo* info, gpointer self) {
                static_cast<MediaPeer*>(self)->onAudio(pad, GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        gst_object_unref(src);
        gst_object_unref(tap);
    }
    gst_bin_add(GST_BIN(pipeline_), bin);
    if (video) {
        gst_element_sync_state_with_parent(bin);
    } else {
        startRaised([bin] { gst_element_sync_state_with_parent(bin); });
    }
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    const bool linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
    gst_object_unref(sink);
    return linked;
}

void MediaPeer::onVideoFrame(void* samplePtr) {
    auto* sample = static_cast<GstSample*>(samplePtr);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    int width = 0, height = 0;
    if (caps) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
    }
    uint32_t sum = 0;
    int lumaMax = 0;
    bool shown = false;
    GstMapInfo map;
    const size_t stride = static_cast<size_t>(width) * 4;
    if (buffer && width > 0 && height > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (map.size >= stride * static_cast<size_t>(height)) {
            for (size_t i = 0; i + 3 < stride * static_cast<size_t>(height); i += 4) {
                sum = sum * 31 + map.data[i + 1];
                lumaMax = std::max(lumaMax, (map.data[i] + 2 * map.data[i + 1] + map.data[i + 2]) / 4);
            }
            void* window = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!remoteHidden_) window = remoteWindow_;
            }
            shown = window && showInWindow(window, map.data, width, height, static_cast<int>(stride));
        }
        gst_buffer_unmap(buffer, &map);
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.videoFrames;
        stats_.videoWidth = width;
        stats_.videoHeight = height;
        stats_.videoChecksum = sum;
        stats_.videoLumaMax = lumaMax;
        stats_.videoShown += shown;
        first = !flowing_;
        flowing_ = true;
    }
    if (first) reports_.mediaFlowing();
}

void MediaPeer::onAudio(void* pad, void* bufferPtr) {
    passFarAudio(pad, bufferPtr);
    auto* buffer = static_cast<GstBuffer*>(bufferPtr);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto* samples = reinterpret_cast<const int16_t*>(map.data);
    const size_t count = map.size / 2;
    int peak = 0;
    for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    gst_buffer_unmap(buffer, &map);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.audioSamples += count;
        peakWindow_ = std::max(peakWindow_, std::min(peak, 32767));
        peakWindowSamples_ += static_cast<int64_t>(count);
        if (peakWindowSamples_ >= kPeakWindow) {
            stats_.audioPeak = peakWindow_;
            peakWindow_ = 0;
            peakWindowSamples_ = 0;
        }
        first = !flowing_ && count > 0;
        if (first) flowing_ = true;
    }
    if (first) reports_.mediaFlowing();
}

// The echo canceller's reference: each 10 ms block with when it is heard,
// the time the sink renders the buffer at (its running time and the latency
// the pipeline gave the sink, on the pipeline's clock) carried over to
// CLOCK_MONOTONIC.
void MediaPeer::passFarAudio(void* padPtr, void* bufferPtr) {
    auto* pad = static_cast<GstPad*>(padPtr);
    auto* buffer = static_cast<GstBuffer*>(bufferPtr);
    if (!reports_.farAudio || !playout_ || !GST_IS_BASE_SINK(playout_)) return;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event || !GST_CLOCK_TIME_IS_VALID(pts)) {
        if (event) gst_event_unref(event);
        return;
    }
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
    gst_event_unref(event);
    GstClock* clock = gst_element_get_clock(playout_);
    if (!clock || !GST_CLOCK_TIME_IS_VALID(running)) {
        if (clock) gst_object_unref(clock);
        return;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstBaseSink* sink = GST_BASE_SINK(playout_);
    const GstClockTime renders = gst_element_get_base_time(playout_) + running + gst_base_sink_get_latency(sink) +
                                 gst_base_sink_get_render_delay(sink);
    const int64_t heardUs = monotonicUs() + GST_CLOCK_DIFF(now, renders) / 1000;

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto* samples = reinterpret_cast<const int16_t*>(map.data);
    const size_t count = map.size / sizeof(int16_t);
    // A jump (a gap, a resync) leaves the partial block without a time.
    if (!farBlock_.empty() && std::llabs(heardUs - farExpectUs_) > kFarGapUs) farBlock_.clear();
    farExpectUs_ = heardUs + static_cast<int64_t>(count) * 1000000 / kAudioRate;
    for (size_t used = 0; used < count;) {
        if (farBlock_.empty()) farBlockUs_ = heardUs + static_cast<int64_t>(used) * 1000000 / kAudioRate;
        const size_t take = std::min(count - used, kAudioBlock - farBlock_.size());
        farBlock_.insert(farBlock_.end(), samples + used, samples + used + take);
        used += take;
        if (farBlock_.size() == kAudioBlock) {
            reports_.farAudio(farBlock_.data(), farBlock_.size(), farBlockUs_);
            farBlock_.clear();
        }
    }
    gst_buffer_unmap(buffer, &map);
}

void MediaPeer::fail(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return;
        failed_ = true;
    }
    reports_.failed(why);
}

void MediaPeer::pushAudio(const int16_t* samples, size_t count, int64_t captureUs) {
    // Before the connection is up nothing can be sent; what was captured
    // meanwhile would reach the far side late, in one burst.
    if (!audioSrc_ || count == 0 || !connected_) return;
    GstClockTime now = GST_CLOCK_TIME_NONE;
    if (GstClock* clock = gst_element_get_clock(audioSrc_)) {
        now = gst_clock_get_time(clock) - gst_element_get_base_time(audioSrc_);
        gst_object_unref(clock);
    }
    if (now == GST_CLOCK_TIME_NONE) return;  // not playing yet
    const GstClockTime duration = gst_util_uint64_scale(count, GST_SECOND, kAudioRate);
    const int64_t age = captureUs < 0 ? -1 : std::max<int64_t>(0, monotonicUs() - captureUs) * 1000;
    const int64_t stamp = audioStamps_.next(static_cast<int64_t>(now), static_cast<int64_t>(duration), age);
    if (stamp < 0) return;
    GstBuffer* buffer = gst_buffer_new_memdup(samples, count * sizeof(int16_t));
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(stamp);
    GST_BUFFER_DURATION(buffer) = duration;
    gst_app_src_push_buffer(GST_APP_SRC(audioSrc_), buffer);
}

void MediaPeer::pushVideo(const uint8_t* frame, size_t size) {
    if (!videoSrc_ || size == 0 || !connected_) return;
    GstBuffer* buffer = gst_buffer_new_memdup(frame, size);
    gst_app_src_push_buffer(GST_APP_SRC(videoSrc_), buffer);
}

PeerStats MediaPeer::stats() {
    PeerStats out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = stats_;
    }
    if (webrtc_) {
        GstWebRTCICEConnectionState ice;
        GstWebRTCPeerConnectionState connection;
        g_object_get(webrtc_, "ice-connection-state", &ice, "connection-state", &connection, nullptr);
        auto nick = [](GType type, int value) {
            GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
            GEnumValue* v = g_enum_get_value(klass, value);
            std::string text = v ? v->value_nick : "?";
            g_type_class_unref(klass);
            return text;
        };
        out.iceState = nick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, ice);
        out.connectionState = nick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, connection);
    }
    return out;
}

void MediaPeer::setRemoteWindow(void* window, bool hidden) {
    std::lock_guard<std::mutex> lock(mutex_);
    remoteWindow_ = window;
    remoteHidden_ = hidden;
}

void MediaPeer::failUnlessConnected(const std::string& why) {
    if (!webrtc_) return;
    GstWebRTCICEConnectionState ice;
    g_object_get(webrtc_, "ice-connection-state", &ice, nullptr);
    if (ice != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && ice != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) fail(why);
}

// How much far sound has come (its RTP time stamps' span) against how long it
// took to come: more sound than time is sound held back and sent in a burst.
void MediaPeer::onFarRtp(void* bufferPtr) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(static_cast<GstBuffer*>(bufferPtr), GST_MAP_READ, &rtp)) return;
    const uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    const int type = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    const int64_t now = monotonicUs();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto rate = audioRates_.find(type);
    if (rate == audioRates_.end() || rate->second <= 0) return;
    const uint64_t extended = gst_rtp_buffer_ext_timestamp(&farRtpExtended_, timestamp);
    if (farRtpFirstUs_ == 0) {
        farRtpFirstUs_ = now;
        farRtpFirst_ = extended;
    }
    if (extended >= farRtpFirst_) {
        stats_.audioReceivedMs =
            std::max<uint64_t>(stats_.audioReceivedMs, (extended - farRtpFirst_) * 1000 / rate->second);
    }
    stats_.audioReceivingMs = static_cast<uint64_t>(now - farRtpFirstUs_) / 1000;
}

bool MediaPeer::isFarSound(void* bufferPtr) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(static_cast<GstBuffer*>(bufferPtr), GST_MAP_READ, &rtp)) return false;
    const int type = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard<std::mutex> lock(mutex_);
    return audioRates_.count(type) > 0;
}

void MediaPeer::failIfFarSilent(const std::string& why) {
    // Counted once the far side was heard or the connection came up, whatever
    // state the connection reports since.
    const int64_t heard = farHeardUs_;
    if (heard > 0 && monotonicUs() - heard > kFarSilenceUs) fail(why);
}

void MediaPeer::candidateThunk(GstElement*, unsigned mlineIndex, char* candidate, void* self) {
    static_cast<MediaPeer*>(self)->onCandidate(mlineIndex, candidate);
}

void MediaPeer::padThunk(GstElement*, void* pad, void* self) {
    static_cast<MediaPeer*>(self)->onIncomingPad(pad);
}

// webrtcbin's inner elements: a jitter buffer takes the far side's RTP as
// it arrives, decrypted; every packet from the far side (DTLS, RTP, RTCP;
// libnice keeps its own checks) comes out of an ICE source, and the time of
// the last tells a far side that went away.
void MediaPeer::elementThunk(void*, void*, void* elementPtr, void* selfPtr) {
    auto* element = static_cast<GstElement*>(elementPtr);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpjitterbuffer") == 0) {
        GstPad* sink = gst_element_get_static_pad(element, "sink");
        if (!sink) return;
        gst_pad_add_probe(
            sink, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer self) {
                static_cast<MediaPeer*>(self)->onFarRtp(GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
            },
            selfPtr, nullptr);
        gst_object_unref(sink);
        // The far voice's thread, not the picture's. Its caps do not say
        // which (the payload types come later), its packets' type does.
        GstPad* src = gst_element_get_static_pad(element, "src");
        if (!src) return;
        gst_pad_add_probe(
            src, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer self) {
                if (static_cast<MediaPeer*>(self)->isFarSound(GST_PAD_PROBE_INFO_BUFFER(info))) raiseSoundThread();
                return GST_PAD_PROBE_REMOVE;
            },
            selfPtr, nullptr);
        gst_object_unref(src);
        return;
    }
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (!src) return;
    raiseThreadOf(src);
    gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer self) {
            static_cast<MediaPeer*>(self)->farHeardUs_ = monotonicUs();
            return GST_PAD_PROBE_OK;
        },
        selfPtr, nullptr);
    gst_object_unref(src);
}

void MediaPeer::stateThunk(void* object, void*, void* selfPtr) {
    auto* self = static_cast<MediaPeer*>(selfPtr);
    GstWebRTCICEConnectionState ice;
    GstWebRTCPeerConnectionState connection;
    g_object_get(object, "ice-connection-state", &ice, "connection-state", &connection, nullptr);
    const bool connected = connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    // The far side's silence counts from the moment the connection is up.
    if (connected && !self->connected_) self->farHeardUs_ = monotonicUs();
    self->connected_ = connected;
    if (ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        self->fail("ICE failed");
    } else if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
        self->fail("connection failed");
    }
}

}  // namespace tandema
