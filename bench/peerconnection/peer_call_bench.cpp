// A call through libtandema.so beside a call between two plain webrtcbin
// pipelines, one of each per run, the side going first alternating:
//  - offer to first far picture: from CreateOffer (create-offer) to the first
//    decoded far picture of the answering side (the offering side's, and when
//    the answer came back, beside it);
//  - mouth to ear: noise bursts played into side A's microphone (a null sink's
//    monitor) to their onsets in side B's playout (another null sink, whose
//    monitor is recorded here beside the first, on one clock);
//  - CPU: user+sys (wait4) of both processes of a call held --seconds once
//    both sides see each other, setup and teardown included.
// Each side is a fresh process of this program: the library's as the call
// tests run it (records over a socket pair, synthetic camera and microphone,
// no windows), the plain one wired as the send-receive example with the same
// picture size, rate and encoder settings as the library, and its jitter
// buffer and playout buffer, decoded to fakesink with a probe. Needs a
// PulseAudio daemon; no X server (no window is drawn):
//
//   scripts/pulse.sh <build>/bin/peer_call_bench [--runs N] [--seconds S]
//       [--measure picture,ear,cpu]
#define GST_USE_UNSTABLE_API  // webrtcbin's library calls itself unstable
#include <fcntl.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture.h"
#include "tandema.h"

#include "../common/sound_bench.h"

// spawnSide copies this environment for each side, leaving out the few variables the bench decides
// itself.
extern char** environ;

namespace {

using soundbench::median;
using soundbench::NullSink;

// Both sides call each other by the same peer id. A record made by one side therefore already
// carries the id under which the other knows the call, and the records pass between them
// unchanged.
constexpr int kPeer = 3;
// spawnSide duplicates the child's sockets onto these two numbers and the child uses them without
// being told, so the two ends must agree on them. They start after stdin, stdout and stderr, which
// a side inherits.
constexpr int kSignalFd = 3;   // the records between the two sides of a call
constexpr int kControlFd = 4;  // each side's reports to this program and its "end"
constexpr int kDefaultRuns = 5;
constexpr int kDefaultSeconds = 10;
// Bounds three waits separately: a side's for the far side's "x-ready", a side's for its first far
// picture, and the bench's for the reports of both sides.
constexpr int kCallDeadlineMs = 60000;
// With the plain side given the library's buffers, the picture and the
// sound should come no later on ours; CPU keeps a margin.
constexpr double kGoalDelay = 1.0;
// Held against the median of ours/plain. A median of 1.08 meets the goal, 1.12 does not.
constexpr double kGoalCpu = 1.1;

int64_t nowUs() { return soundbench::nowMicros(); }

// User and system time together, in microseconds. Each side takes it at its first far picture, so
// that call() can tell the CPU spent on setup from the CPU spent afterwards.
int64_t cpuUs(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The whole struct goes over the socket, so it is zeroed first and no stray bytes are sent.
// snprintf cuts a type or text that is longer than its field and still terminates it.
TandemaPeerSignal record(const std::string& type, const std::string& text, int mlineIndex = 0) {
    TandemaPeerSignal r;
    std::memset(&r, 0, sizeof r);
    r.peer_id = kPeer;
    r.reserved = -1;
    r.sdp_mline_index = mlineIndex;
    std::snprintf(r.type, sizeof r.type, "%s", type.c_str());
    std::snprintf(r.sdp, sizeof r.sdp, "%s", text.c_str());
    return r;
}

// ---------------------------------------------------------------- a side

// The records of one call, as the signalling server passes them.
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}

    // Called from the side's main thread, from the library's or GStreamer's callbacks and, for a
    // plain answer, from the reader. The mutex lets one record out at a time. MSG_NOSIGNAL turns a
    // far side that has gone into a failed send instead of a SIGPIPE that would end the process.
    void send(const TandemaPeerSignal& r) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        ::send(fd_, &r, sizeof r, MSG_NOSIGNAL);
    }
    void say(const char* word) { send(record(word, "")); }

    // Starts the one reader thread, on which onRecord runs for each record other than "x-ready". A
    // slow onRecord holds back the records behind it, which also keeps them in order. The loop
    // ends when recv gives anything but a whole record: a closed far end, an error, or the
    // shutdown in stop().
    void start(std::function<void(TandemaPeerSignal&)> onRecord) {
        reader_ = std::thread([this, onRecord] {
            TandemaPeerSignal r;
            while (recv(fd_, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r)) {
                r.reserved = -1;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // emplace leaves an existing entry alone, so the time of the first record of a
                    // type stays when later ones come. That matters for candidates, of which there
                    // may be many. The stamp is taken before onRecord, so the time needed to
                    // handle the record is not in it.
                    firstAt_.emplace(r.type, nowUs());
                }
                // "x-ready" is the bench's own word between the sides. It is consumed here and
                // reaches neither the library nor webrtcbin.
                if (std::strcmp(r.type, "x-ready") == 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ready_ = true;
                    changed_.notify_all();
                } else {
                    onRecord(r);
                }
            }
        });
    }
    bool waitReady() {
        // The predicate is checked before the first sleep, so an "x-ready" that came before this
        // call is not missed. False means the deadline passed.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kCallDeadlineMs), [this] { return ready_; });
    }
    // When the first record of `type` came; 0: none yet.
    int64_t firstAt(const char* type) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = firstAt_.find(type);
        return it == firstAt_.end() ? 0 : it->second;
    }
    void stop() {
        // shutdown wakes a reader blocked in recv, which then returns 0 and lets the join finish.
        // Closing the descriptor alone would not reliably wake it. Once this returns, no onRecord
        // runs any more, so what it uses may be torn down.
        shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }

private:
    int fd_;
    std::mutex sendMutex_, mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::map<std::string, int64_t> firstAt_;
    std::thread reader_;
};

// Lines "key value" to this program; it answers "end".
class Control {
public:
    // A key and a 64-bit number fit in the line with room to spare: the longest key used has 12
    // characters, and the space, up to 20 characters of number and the newline bring it to 34.
    void report(const char* key, int64_t value) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%s %lld\n", key, static_cast<long long>(value));
        ::send(kControlFd, line, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    // Returns the exit code for the side, so that a run can report and leave in one statement. The
    // text becomes Child::error in pump(), which ends the bench's wait at once instead of at the
    // deadline.
    int fail(const std::string& why) {
        const std::string line = "error " + why + "\n";
        ::send(kControlFd, line.data(), line.size(), MSG_NOSIGNAL);
        return 1;
    }
    // Also returns when the bench closes its end or dies, since read then gives 0. A side so does
    // not outlive the program that started it. Lines other than "end" are dropped.
    void waitEnd() {
        std::string got;
        char c;
        while (read(kControlFd, &c, 1) == 1) {
            if (c == '\n') {
                if (got == "end") return;
                got.clear();
            } else {
                got += c;
            }
        }
    }
};

// A side's figures to the bench, then the call held until the bench ends it.
void reportAndHold(Control& control, Channel& channel, bool offers, int64_t offerAt, int64_t picture) {
    // Only the offering side has this time. call() subtracts it from the times of both sides,
    // which works because the two processes stamp with the same clock.
    if (offers) control.report("offer", offerAt);
    control.report("answer_in", channel.firstAt("answer"));
    control.report("candidate_in", channel.firstAt("candidate"));
    control.report("picture", picture);
    // Must stay the last report. call() takes the arrival of "cpu" from both sides as the sign
    // that the call stands, and the stream keeps order, so the picture and answer times are there
    // by then.
    control.report("cpu", cpuUs(RUSAGE_SELF));
    control.waitEnd();
    // Joins the reader before the caller takes down its peer, so that a late candidate cannot
    // reach a peer that is being destroyed.
    channel.stop();
}

enum class Task { Picture, Ear, Cpu };

// Polls until `seen` gives a time; a picture task polls tightly, the others
// leave the call alone.
int64_t waitPicture(Task task, const std::function<int64_t()>& seen) {
    // 2 ms against 50 ms between looks. The tight step keeps the picture figure fine-grained; the
    // loose one keeps the polling itself out of the CPU figure, where 60 s of waiting would cost
    // at most about 1200 looks instead of 30000.
    const auto step = std::chrono::microseconds(task == Task::Picture ? 2000 : 50000);
    const int64_t deadline = nowUs() + kCallDeadlineMs * 1000LL;
    while (nowUs() < deadline) {
        // The time is the one `seen` gives, not the time of this look. Zero stands for "not yet",
        // here and in the return value after the deadline.
        if (const int64_t at = seen()) return at;
        std::this_thread::sleep_for(step);
    }
    return 0;
}

namespace ours {

// The module takes a plain function pointer, which can carry no state, so callback() goes through
// this global. run() puts a lambda in it that refers to its own locals.
std::function<void(int, const TandemaPeerSignal&)> hook;  // set before the module starts

void callback(int event, void* r) {
    hook(event, *static_cast<const TandemaPeerSignal*>(r));
}

// The library tells no event for the first far picture alone (19 comes with
// the first picture or sound): its decoded picture count is watched instead.
int64_t farPictureSeen() {
    // Finds the number by text: the key with its quotes and colon is 15 characters long, so at +
    // 15 is where the value starts. The time returned is that of the look that noticed the
    // picture, so it can trail the picture by one polling step, about 2 ms in a picture task. The
    // plain side stamps the buffer itself.
    const char* state = tandema_debug_state();
    const char* at = std::strstr(state, "\"video_frames\":");
    return at && std::atof(at + 15) >= 1 ? nowUs() : 0;
}

int run(bool offers, Task task, const std::string& microphone, Channel& channel, Control& control) {
    // Atomic because the hook sets them from whichever thread the library calls it on, while run()
    // reads them from the main thread.
    std::atomic<int64_t> offerAt{0};
    std::atomic<bool> refused{false};
    hook = [&](int event, const TandemaPeerSignal& r) {
        // The event may come on the answering side too, where it must not lead to an offer; there
        // the offer arrives as a record. The time is taken before CreateOffer, so the making of
        // the offer counts, as it does on the plain side.
        if (event == TANDEMA_EVENT_READY_FOR_OFFER && offers && r.peer_id == kPeer) {
            offerAt = nowUs();
            refused = CreateOffer(kPeer) != 0;
        } else if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION || event == TANDEMA_EVENT_LOCAL_CANDIDATE) {
            channel.send(r);
        }
    };
    // The device is chosen before the modules start. Without a name the library is left with its
    // own choice, and with synthetic media set by call() no device needs to be named.
    if (!microphone.empty()) {
        TandemaDevice mic{};
        std::snprintf(mic.id, sizeof mic.id, "%s", microphone.c_str());
        SetRecordDevice(&mic);
    }
    if (InitModule(callback, 0, 0) != 0 || InitWebrtcModule(0, 0) != 0) return control.fail("module start");
    // Runs on the reader thread. What is not a candidate is a description, offer or answer alike,
    // and SetRemoteSdp tells them apart by the record's type. A refusal is only printed: the call
    // then shows no picture and ends as a failure at the deadline.
    channel.start([](TandemaPeerSignal& r) {
        if (std::strcmp(r.type, "candidate") == 0) {
            if (AddIceCandidate(&r) != 0) std::fprintf(stderr, "candidate refused: %s\n", r.sdp);
        } else if (SetRemoteSdp(&r) != 0) {
            std::fprintf(stderr, "description refused\n");
        }
    });
    // The offering side makes its connection only after the far side has made its own and said so.
    // The offer therefore meets a connection that exists, and the starting of the far process
    // stays out of the measured time.
    if (offers && !channel.waitReady()) return control.fail("no far side");
    if (InitPeerConnection(kPeer, nullptr, nullptr, 2) != 0) return control.fail("InitPeerConnection");
    if (!offers) channel.say("x-ready");
    const int64_t picture = waitPicture(task, farPictureSeen);
    // Looked at before the missing picture, which would be its consequence, so that the bench
    // prints the cause.
    if (refused) return control.fail("offer refused");
    if (!picture) return control.fail(std::string("no far picture: ") + tandema_debug_state());
    reportAndHold(control, channel, offers, offerAt, picture);
    UnInitPeerConnection(kPeer);
    UnWebrtcModule();
    return 0;
}

}  // namespace ours

namespace plain {

// The library's receive settings, given to the plain side too: webrtcbin's
// jitter buffer and pulsesink's playout buffer otherwise hold 200 ms each.
constexpr int kJitterBufferMs = 60;
// In microseconds, as pulsesink wants it, while the jitter buffer above is in milliseconds. 80000
// is 80 ms.
constexpr int kPlayoutBufferUs = 80000;
// Printed with the results. The figures in it are written out by hand, so a change to the two
// constants above or to kSend has to be made here as well.
constexpr const char* kSetUp =
    "send-receive example's shape; webrtcbin latency=60 (jitter buffer, ms), pulsesink buffer-time=80000 (playout, "
    "us) as the library's; Opus 32 kbit/s, VP8 320x240 15/s deadline=1 cpu-used=8 300 kbit/s as the library's";

// A printf format: %d takes the jitter buffer and %s the audio source, so a literal percent sign
// would have to be doubled. Both branches end in "w.", which requests a pad of webrtcbin for each.
// The caps before it name the payload types 111 and 96 set on the payloaders, from which webrtcbin
// writes its offer.
constexpr const char* kSend =
    "webrtcbin name=w bundle-policy=max-bundle latency=%d "
    "%s ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! queue ! opusenc bitrate=32000 ! "
    "rtpopuspay pt=111 ! queue ! application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111 ! w. "
    "videotestsrc is-live=true pattern=ball animation-mode=frames background-color=0xff808080 "
    "foreground-color=0xffebebeb ! video/x-raw,format=I420,width=320,height=240,framerate=15/1 ! videoconvert ! queue ! "
    "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=30 target-bitrate=300000 ! rtpvp8pay pt=96 ! queue ! "
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96 ! w. ";

// One plain side. The constructor builds and starts the pipeline, offer() or an incoming offer
// starts the negotiation, and each received stream then grows its own decoding branch through
// onIncoming and onDecoded. The Channel is borrowed and must outlive the Peer, as candidates are
// sent from GStreamer's threads.
class Peer {
public:
    Peer(Channel& channel, const std::string& microphone) : channel_(channel) {
        const std::string audio = microphone.empty()
                                      ? "audiotestsrc is-live=true wave=sine freq=440 volume=0.25 samplesperbuffer=480"
                                      : "pulsesrc device=" + microphone;
        char description[1536];
        std::snprintf(description, sizeof description, kSend, kJitterBufferMs, audio.c_str());
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description, &error);
        // gst_parse_launch can return a partial pipeline together with an error. Either way
        // pipeline_ ends up null, which is what ok() and the destructor go by.
        if (error) {
            std::fprintf(stderr, "plain pipeline: %s\n", error->message);
            g_error_free(error);
            if (pipeline_) gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            return;
        }
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "w");
        // The signals are connected before the pipeline is set to PLAYING, so no candidate and no
        // incoming pad can come before there is a handler.
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onIncoming), this);
        GstBus* bus = gst_element_get_bus(pipeline_);
        // No main loop runs here to take messages from the bus, so they would pile up. The handler
        // runs on the posting thread, prints errors and drops each message; with GST_BUS_DROP the
        // handler has to release the message itself.
        gst_bus_set_sync_handler(
            bus,
            [](GstBus*, GstMessage* m, gpointer) {
                if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                    GError* e = nullptr;
                    gst_message_parse_error(m, &e, nullptr);
                    std::fprintf(stderr, "plain: %s\n", e ? e->message : "error");
                    if (e) g_error_free(e);
                }
                gst_message_unref(m);
                return GST_BUS_DROP;
            },
            nullptr, nullptr);
        gst_object_unref(bus);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Peer() {
        if (!pipeline_) return;
        // Going to NULL stops the streaming threads, whose callbacks hold a pointer to this
        // object. The references go after that; webrtc_ has one of its own from
        // gst_bin_get_by_name.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(webrtc_);
        gst_object_unref(pipeline_);
    }
    bool ok() const { return pipeline_ != nullptr; }
    int64_t farPicture() const { return farPicture_; }

    // The description goes out before it is set here, so that no candidate
    // (gathered once it is set) overtakes it.
    bool offer() {
        GstWebRTCSessionDescription* offer = nullptr;
        if (const GstStructure* reply = ask("create-offer"))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        // The promise owns the reply, so it may go only after the offer has been taken out of it.
        // gst_structure_get hands over a copy, which describe() frees.
        gst_promise_unref(promise_);
        if (!offer) return false;
        describe("offer", offer);
        return true;
    }

    // Runs on the channel's reader thread and blocks it until webrtcbin has taken a description.
    // Candidates that follow a description in the socket are so added after it. An offer is
    // answered here in the same call; an answer needs nothing more.
    void onRecord(const TandemaPeerSignal& r) {
        if (std::strcmp(r.type, "candidate") == 0) {
            g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(r.sdp_mline_index), r.sdp);
            return;
        }
        const bool isOffer = std::strcmp(r.type, "offer") == 0;
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(r.sdp, &sdp);
        // The new description takes over the SDP message, so freeing the description frees both.
        GstWebRTCSessionDescription* far =
            gst_webrtc_session_description_new(isOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        GstPromise* set = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", far, set);
        // The answer is made from the remote offer, so create-answer has to wait until that offer
        // is in place.
        gst_promise_wait(set);
        gst_promise_unref(set);
        gst_webrtc_session_description_free(far);
        if (!isOffer) return;
        GstWebRTCSessionDescription* answer = nullptr;
        if (const GstStructure* reply = ask("create-answer"))
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        gst_promise_unref(promise_);
        if (answer) describe("answer", answer);
        else std::fprintf(stderr, "plain: no answer\n");
    }

private:
    // Asks webrtcbin for a description and waits for it. The structure returned belongs to
    // promise_, so the caller must read it first and then release promise_, also when null came
    // back. One question at a time: a second call would overwrite a promise not yet released.
    const GstStructure* ask(const char* what) {
        promise_ = gst_promise_new();
        g_signal_emit_by_name(webrtc_, what, nullptr, promise_);
        return gst_promise_wait(promise_) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise_) : nullptr;
    }
    // Takes over the description and frees it. Sending comes before set-local-description for the
    // answer as for the offer, since setting it starts the gathering whose candidates onCandidate
    // sends. The null promise means nobody waits for the setting to finish.
    void describe(const char* type, GstWebRTCSessionDescription* description) {
        gchar* text = gst_sdp_message_as_text(description->sdp);
        channel_.send(record(type, text));
        g_free(text);
        g_signal_emit_by_name(webrtc_, "set-local-description", description, nullptr);
        gst_webrtc_session_description_free(description);
    }

    static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
        // The media line index travels with the candidate because the far webrtcbin needs both in
        // add-ice-candidate.
        static_cast<Peer*>(self)->channel_.send(record("candidate", candidate, static_cast<int>(mline)));
    }
    static void onIncoming(GstElement*, GstPad* pad, gpointer self) {
        // Received media comes out of source pads; the sink pads are those our own audio and video
        // go into.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        auto* peer = static_cast<Peer*>(self);
        GstElement* decode = gst_element_factory_make("decodebin", nullptr);
        g_signal_connect(decode, "pad-added", G_CALLBACK(onDecoded), self);
        gst_bin_add(GST_BIN(peer->pipeline_), decode);
        // An element added to a running pipeline stays in its old state until it is brought along.
        // Without this, decodebin would not take the data that the link below lets in.
        gst_element_sync_state_with_parent(decode);
        GstPad* sink = gst_element_get_static_pad(decode, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }
    static void onDecoded(GstElement*, GstPad* pad, gpointer self) {
        auto* peer = static_cast<Peer*>(self);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        // The pad may not have fixed caps yet when it appears. The query then gives what it could
        // carry, which is enough to tell video from the rest; what is not video is treated as
        // sound.
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const bool video = g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
        gst_caps_unref(caps);
        char playout[128];
        std::snprintf(playout, sizeof playout, "queue ! audioconvert ! audioresample ! pulsesink buffer-time=%d",
                      kPlayoutBufferUs);
        // TRUE makes a ghost pad for the unlinked end of the queue, which is the "sink" pad
        // fetched below. The video branch has sync=false, so a picture reaches fakesink as soon as
        // it is decoded and converted, without waiting for its presentation time.
        GstElement* bin = gst_parse_bin_from_description(
            video ? "queue ! videoconvert ! fakesink name=far sync=false" : playout, TRUE, nullptr);
        if (!bin) return;
        if (video) {
            GstElement* far = gst_bin_get_by_name(GST_BIN(bin), "far");
            GstPad* in = gst_element_get_static_pad(far, "sink");
            // Fires for the first decoded picture and then removes itself, so later pictures cost
            // nothing extra. The exchange succeeds only while the time is still 0, which keeps the
            // earliest time should a second video branch come. It is set before the bin is linked,
            // so the first buffer cannot slip past.
            gst_pad_add_probe(
                in, GST_PAD_PROBE_TYPE_BUFFER,
                [](GstPad*, GstPadProbeInfo*, gpointer p) {
                    int64_t none = 0;
                    static_cast<Peer*>(p)->farPicture_.compare_exchange_strong(none, nowUs());
                    return GST_PAD_PROBE_REMOVE;
                },
                self, nullptr);
            gst_object_unref(in);
            gst_object_unref(far);
        }
        gst_bin_add(GST_BIN(peer->pipeline_), bin);
        gst_element_sync_state_with_parent(bin);
        GstPad* sink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    Channel& channel_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstPromise* promise_ = nullptr;  // only the thread that asks
    std::atomic<int64_t> farPicture_{0};
};

// The plain counterpart of ours::run, with the same order: the answering side is made first and
// says "x-ready", then the offering side is made, stamps the time and offers. On success the
// reader is joined inside reportAndHold before the peer is destroyed.
int run(bool offers, Task task, const std::string& microphone, Channel& channel, Control& control) {
    gst_init(nullptr, nullptr);
    std::unique_ptr<Peer> peer;
    std::mutex mutex;  // the reader may see a record before the offerer's peer is made
    std::condition_variable made;
    channel.start([&](TandemaPeerSignal& r) {
        std::unique_lock<std::mutex> lock(mutex);
        made.wait(lock, [&] { return peer != nullptr; });
        Peer* p = peer.get();
        // The lock covers only the look at `peer`. onRecord can block on webrtcbin for a while and
        // must not hold it. The bare pointer stays good because the peer is set once and reset
        // only after the reader has ended.
        lock.unlock();
        p->onRecord(r);
    });
    auto make = [&] {
        // Built outside the lock, as starting a pipeline takes time. The reader sees the peer only
        // when it is complete, and a failed pipeline never becomes visible to it.
        auto p = std::make_unique<Peer>(channel, microphone);
        if (!p->ok()) return false;
        std::lock_guard<std::mutex> lock(mutex);
        peer = std::move(p);
        made.notify_all();
        return true;
    };
    int64_t offerAt = 0;
    if (offers) {
        if (!channel.waitReady()) return control.fail("no far side");
        if (!make()) return control.fail("pipeline");
        // Taken after the pipeline is up, so building and starting it are not in the figure. On
        // the library's side the time is likewise taken only once it reports being ready for an
        // offer.
        offerAt = nowUs();
        if (!peer->offer()) return control.fail("no offer");
    } else {
        if (!make()) return control.fail("pipeline");
        channel.say("x-ready");
    }
    const int64_t picture = waitPicture(task, [&] { return peer->farPicture(); });
    if (!picture) return control.fail("no far picture");
    reportAndHold(control, channel, offers, offerAt, picture);
    peer.reset();
    return 0;
}

}  // namespace plain

// ---------------------------------------------------------------- this program

enum class Kind { Ours, Plain };
const char* name(Kind k) { return k == Kind::Ours ? "ours" : "plain"; }
const char* name(Task t) { return t == Task::Picture ? "picture" : t == Task::Ear ? "ear" : "cpu"; }

std::string programPath() {
    char buffer[PATH_MAX];
    // The path of this very executable, whatever directory or name it was started with, so that
    // the sides run the same program. readlink adds no terminator, hence the length from n.
    // Failure gives an empty path, with which the spawn then fails.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// The stimulus is played into mouthA, whose monitor is side A's microphone. B plays out into earB,
// which is recorded. earA takes what A plays, so that B's synthetic sound does not get into either
// recording. The destructor removes the burst file.
struct EarSinks {
    NullSink mouthA{"peerbench", "mouth_a"}, earA{"peerbench", "ear_a"}, earB{"peerbench", "ear_b"};
    std::string burst;  // the stimulus, a WAV file
    bool ok() const { return mouthA.ok() && earA.ok() && earB.ok() && !burst.empty(); }
    ~EarSinks() {
        if (!burst.empty()) unlink(burst.c_str());
    }
};

constexpr int kRate = 48000;
constexpr int kBursts = 5;
constexpr int kBurstMs = 30;
constexpr int kBurstEveryMs = 1500;

// Silence with kBursts noise bursts, each starting at full level.
std::string writeBurstFile() {
    const std::string path = "/tmp/peer_call_bench_" + std::to_string(getpid()) + ".wav";
    std::vector<int16_t> pcm(static_cast<size_t>(kRate) * (300 + kBursts * kBurstEveryMs) / 1000, 0);
    // The seed is fixed, so each run of the bench plays the same noise.
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> level(-20000, 20000);
    for (int b = 0; b < kBursts; ++b) {
        const size_t from = static_cast<size_t>(kRate) * (300 + b * kBurstEveryMs) / 1000;
        for (size_t i = 0; i < static_cast<size_t>(kRate * kBurstMs / 1000); ++i) {
            const int v = level(noise);
            // Pushes each sample at least 8000 away from zero: 120 becomes 8000, -5 becomes -8000,
            // 15000 stays. The very first sample of a burst is then above the 4000 that mouthToEar
            // looks for, and the onset is exact.
            pcm[from + i] = static_cast<int16_t>(v >= 0 ? std::max(v, 8000) : std::min(v, -8000));
        }
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    // A plain PCM header: mono, 16 bits, 2 bytes per frame, 96000 bytes per second. The RIFF size
    // counts what follows it, 36 bytes of header and the samples; 374400 samples make 748800 bytes
    // and a size of 748836. Numbers are written in the machine's byte order, which fits WAV on a
    // little-endian machine.
    std::fwrite("RIFF", 1, 4, f), u32(36 + bytes), std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
    std::fwrite("data", 1, 4, f), u32(bytes);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
    return path;
}

// A source recorded on the monotonic clock.
class Recording {
public:
    explicit Recording(const std::string& source)
        : capture_([this](const int16_t* s, size_t n, int64_t at) {
              std::lock_guard<std::mutex> lock(mutex_);
              for (size_t i = 0; i < n; ++i) {
                  // `at` is the time of the first sample of the block, and the others follow at
                  // the sample rate: sample 480 is 10000 us later.
                  times_.push_back(at + static_cast<int64_t>(i) * 1000000 / kRate);
                  samples_.push_back(s[i]);
              }
          }) {
        ok_ = capture_.start(source);
    }
    bool ok() const { return ok_; }
    int64_t lastUs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.empty() ? 0 : times_.back();
    }
    void stop() { capture_.stop(); }
    // Times a level above `threshold` starts after `quietUs` without one.
    std::vector<int64_t> onsets(int threshold, int64_t quietUs) {
        std::vector<int64_t> out;
        // Far enough back that the first loud sample counts as an onset, and halved so that the
        // subtraction below cannot overflow.
        int64_t last = INT64_MIN / 2;
        for (size_t i = 0; i < samples_.size(); ++i) {
            if (std::abs(static_cast<int>(samples_[i])) < threshold) continue;
            // `last` moves with each loud sample, so the quiet is measured from the end of a burst
            // and not from its start. With 500 ms asked for, the samples inside a 30 ms burst give
            // one onset, and the next burst, after about 1470 ms of quiet, gives another.
            if (times_[i] - last > quietUs) out.push_back(times_[i]);
            last = times_[i];
        }
        return out;
    }
    // First time in [from, to) at 30 % of that span's peak; 0 when the span is silent.
    int64_t onsetIn(int64_t from, int64_t to) {
        // The level is relative because the codec and the playout change the loudness. A peak of
        // 10000 puts the onset at the first sample of 3000 or more. A span that stays below 1500
        // counts as silent, so faint noise is not taken for a burst.
        int peak = 0;
        for (size_t i = 0; i < samples_.size(); ++i) {
            if (times_[i] >= from && times_[i] < to) peak = std::max(peak, std::abs(static_cast<int>(samples_[i])));
        }
        if (peak < 1500) return 0;
        for (size_t i = 0; i < samples_.size(); ++i) {
            if (times_[i] >= from && times_[i] < to && std::abs(static_cast<int>(samples_[i])) * 10 >= peak * 3)
                return times_[i];
        }
        return 0;
    }

private:
    std::mutex mutex_;
    std::vector<int64_t> times_;
    std::vector<int16_t> samples_;
    bool ok_ = false;
    media::AudioCapture capture_;  // last: its thread ends first
};

// Mouth-to-ear times (ms) of the bursts played into side A's microphone.
std::vector<double> mouthToEar(const EarSinks& sinks) {
    Recording mouth(sinks.mouthA.monitor()), ear(sinks.earB.monitor());
    if (!mouth.ok() || !ear.ok()) return {};
    const int64_t from = nowUs();
    // Waits until both recordings reach 300 ms past the start, so that the first burst finds them
    // running. After 5 s it goes on regardless, and a recording that brought nothing then yields
    // too few bursts.
    while (nowUs() - from < 5000000 && (mouth.lastUs() < from + 300000 || ear.lastUs() < from + 300000))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // paplay returns when the file has been played. The sleep after it leaves time for the last
    // burst to come through the call.
    if (std::system(("paplay -d " + sinks.mouthA.name() + " " + sinks.burst).c_str()) != 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mouth.stop();
    ear.stop();
    std::vector<double> out;
    for (int64_t spoken : mouth.onsets(4000, 500000)) {
        // The search ends 1300 ms after the burst was spoken, before the next one at 1500 ms, so a
        // lost burst is not matched with its successor. It is left out, and the result can have
        // fewer entries than bursts.
        if (const int64_t heard = ear.onsetIn(spoken, spoken + (kBurstEveryMs - 200) * 1000LL))
            out.push_back((heard - spoken) / 1000.0);
    }
    return out;
}

// What the bench knows of one side. `buffer` holds bytes that do not yet make a line, `values` the
// reports by key, and `closed` is set when the side's end of the control socket is gone.
struct Child {
    pid_t pid = -1;
    int control = -1;
    std::string buffer, error;
    std::map<std::string, int64_t> values;
    bool closed = false;
};

std::vector<pid_t> running;  // ended by their ids when this program is interrupted

// Starts this program again with --side. Returns -1 when that fails. The caller keeps its own
// copies of both descriptors and closes them afterwards.
pid_t spawnSide(Kind kind, bool offers, Task task, int signalFd, int controlFd, const std::string& microphone,
                const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    // Drops the variables that steer the media of a side, so that a value from the caller's shell
    // cannot change a measurement or end up in the list twice. The "=" in the keys makes the whole
    // name count and not just its beginning.
    for (char** e = environ; *e; ++e) {
        bool mine = false;
        for (const char* key : {"TANDEMA_SYNTHETIC_MEDIA=", "PULSE_SINK=", "TANDEMA_DEVICES=", "TANDEMA_DOUBLE=",
                                "TANDEMA_DEBUG_STATE="})
            mine = mine || std::strncmp(*e, key, std::strlen(key)) == 0;
        if (!mine) env.push_back(*e);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<std::string> args{programPath(), "--side", name(kind), "--offers", offers ? "1" : "0",
                                  "--task", name(task)};
    if (!microphone.empty()) args.insert(args.end(), {"--microphone", microphone});
    // The pointers go into the strings of `args` and `env`, so they are taken only when both lists
    // are complete; a later insert could move the strings. Both arrays have to end with a null.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The sockets are close-on-exec and dup2 gives copies that are not, so of these a child keeps
    // just the two it needs. The signal socket is placed first, so controlFd must not itself be
    // number 3, or it would be overwritten before its own turn.
    posix_spawn_file_actions_adddup2(&actions, signalFd, kSignalFd);
    posix_spawn_file_actions_adddup2(&actions, controlFd, kControlFd);
    pid_t pid = -1;
    std::fflush(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) running.push_back(pid);
    return pid;
}

// Reads the children's reports until `done` holds, one fails or the deadline passes.
bool pump(std::vector<Child*> children, const std::function<bool()>& done, int timeoutMs) {
    const int64_t deadline = nowUs() + timeoutMs * 1000LL;
    // `done` is asked before the state of the children, so a side that has reported everything and
    // then gone still counts as a success.
    while (!done()) {
        std::vector<pollfd> fds;
        for (Child* c : children) {
            if (!c->error.empty() || c->closed) return false;
            fds.push_back({c->control, POLLIN, 0});
        }
        const int64_t left = (deadline - nowUs()) / 1000;
        if (left <= 0 || poll(fds.data(), fds.size(), static_cast<int>(left)) < 0) return false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            Child& c = *children[i];
            char data[512];
            const ssize_t n = read(c.control, data, sizeof data);
            // End of file or an error. It is noted here and makes the next round return false,
            // unless the lines already read have completed `done`.
            if (n <= 0) {
                c.closed = true;
                continue;
            }
            c.buffer.append(data, static_cast<size_t>(n));
            // The stream keeps no message borders: a read may bring several lines or part of one.
            // Whole lines are taken off the front, and a rest such as "pict" waits for the "ure
            // 123" of the next read.
            for (size_t end; (end = c.buffer.find('\n')) != std::string::npos; c.buffer.erase(0, end + 1)) {
                const std::string line = c.buffer.substr(0, end);
                const size_t space = line.find(' ');
                const std::string key = line.substr(0, space);
                if (key == "error") c.error = line.substr(space + 1);
                else c.values[key] = std::atoll(line.c_str() + space + 1);
            }
        }
    }
    return true;
}

// CPU seconds (user+sys) of a child that was told to end; killed if it hangs.
double reap(Child& c) {
    rusage usage{};
    int status = 0;
    const int64_t deadline = nowUs() + 20000000;
    pid_t got = 0;
    // wait4 rather than waitpid, because it gives the CPU time of this one child. WNOHANG makes it
    // return 0 while the child still runs, so the wait can be given up after 20 s.
    while ((got = wait4(c.pid, &status, WNOHANG, &usage)) == 0 && nowUs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got == 0) {
        std::fprintf(stderr, "side %d did not end; killed\n", c.pid);
        kill(c.pid, SIGKILL);
        wait4(c.pid, &status, 0, &usage);
    }
    // Once reaped, the id can be given to another process, so it must not stay in the list that
    // interrupted() kills.
    running.erase(std::remove(running.begin(), running.end(), c.pid), running.end());
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An empty `failure` means the call counts. Only the fields of the task at hand are read by
// measure(), and the ear times are filled for an ear task alone.
struct Outcome {
    std::string failure;
    double answererPictureMs = 0, offererPictureMs = 0;
    double answerBackMs = 0;  // from the offer to the answer reaching the offering side
    double cpuSeconds = 0, cpuAfterConnectSeconds = 0;
    std::vector<double> mouthToEarMs;
};

// One call: side A (offering) and side B (answering), each a fresh process.
Outcome call(Kind kind, Task task, int seconds, const EarSinks* sinks) {
    Outcome out;
    int signal[2], controlA[2], controlB[2];
    // SOCK_SEQPACKET keeps the borders of the records, so one send is one recv of exactly that
    // size on the other side. The control sockets carry lines of text and are plain streams.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, signal) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, controlA) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, controlB) != 0) {
        out.failure = "socketpair";
        return out;
    }
    std::vector<std::string> settingsA, settingsB;
    std::string microphoneA;
    if (task == Task::Ear) {
        // A sends its microphone (the mouth sink's monitor) beside the synthetic picture.
        microphoneA = sinks->mouthA.monitor();
        settingsA = {"PULSE_SINK=" + sinks->earA.name()};
        settingsB = {"PULSE_SINK=" + sinks->earB.name()};
        if (kind == Kind::Ours) {
            // Only the camera is synthetic on A, so its sound comes from the real device named by
            // --microphone. B needs no microphone of its own and gets both synthetic.
            settingsA.push_back("TANDEMA_SYNTHETIC_MEDIA=camera");
            settingsB.push_back("TANDEMA_SYNTHETIC_MEDIA=1");
        }
    } else if (kind == Kind::Ours) {
        settingsA = settingsB = {"TANDEMA_SYNTHETIC_MEDIA=1"};
    }
    Child a, b;
    b.pid = spawnSide(kind, false, task, signal[1], controlB[1], "", settingsB);
    a.pid = spawnSide(kind, true, task, signal[0], controlA[1], microphoneA, settingsA);
    // The children have their own copies by now. If the bench kept these ends open, a side that
    // died would never show as end of file in pump().
    for (int fd : {signal[0], signal[1], controlA[1], controlB[1]}) close(fd);
    a.control = controlA[0];
    b.control = controlB[0];
    if (a.pid < 0 || b.pid < 0) out.failure = "spawn";
    const bool connected =
        out.failure.empty() &&
        pump({&a, &b}, [&] { return a.values.count("cpu") && b.values.count("cpu"); }, kCallDeadlineMs);
    if (!connected && out.failure.empty()) {
        out.failure = !a.error.empty() ? "A: " + a.error : !b.error.empty() ? "B: " + b.error : "no call";
    }
    if (connected) {
        // Times from two processes are subtracted here, in microseconds, and given in
        // milliseconds: an offer at 1000000 and a picture at 1350000 make 350 ms.
        out.answererPictureMs = (b.values["picture"] - a.values["offer"]) / 1000.0;
        out.offererPictureMs = (a.values["picture"] - a.values["offer"]) / 1000.0;
        out.answerBackMs = (a.values["answer_in"] - a.values["offer"]) / 1000.0;
        if (task == Task::Ear) {
            // Both jitter buffers and playouts settle first.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            out.mouthToEarMs = mouthToEar(*sinks);
            // More than half of the bursts must be heard, 5 / 2 + 1 = 3, or the call counts as
            // failed and measure() tries it again.
            if (out.mouthToEarMs.size() < kBursts / 2 + 1u) out.failure = "bursts not heard";
        } else if (task == Task::Cpu) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
    }
    // Both sides are told to end before either is waited for, so they come down together. This
    // also runs after a failure, when a side may be gone already; MSG_NOSIGNAL keeps that from
    // ending the bench.
    for (Child* c : {&a, &b}) {
        if (c->pid > 0) ::send(c->control, "end\n", 4, MSG_NOSIGNAL);
    }
    double cpu = 0;
    for (Child* c : {&a, &b}) {
        if (c->pid > 0) cpu += reap(*c);
        close(c->control);
    }
    out.cpuSeconds = cpu;
    // Takes off what each side had used at its first far picture. What stays is the held call and
    // the teardown, without process start and connection setup.
    out.cpuAfterConnectSeconds = cpu - (a.values["cpu"] + b.values["cpu"]) / 1e6;
    return out;
}

std::string loadAverage() {
    char text[128] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) text[0] = 0;
        std::fclose(f);
    }
    std::string s = text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void printSpread(const char* label, const std::vector<double>& v, const char* unit) {
    // The minimum and maximum of an empty list cannot be dereferenced, and a side whose calls all
    // failed has one.
    if (v.empty()) {
        std::printf("  %-6s no figure\n", label);
        return;
    }
    std::printf("  %-6s min %8.3f  median %8.3f  max %8.3f %s\n", label, *std::min_element(v.begin(), v.end()),
                median(v), *std::max_element(v.begin(), v.end()), unit);
}

// Runs `runs` pairs of calls, alternating which side goes first, and prints
// each run and the spread of each side and of the per-run ratio ours/plain.
void measure(Task task, int runs, int seconds, const EarSinks* sinks) {
    const char* title = task == Task::Picture ? "offer to first far picture, answering side"
                        : task == Task::Ear   ? "mouth to ear, A's microphone to B's playout"
                                              : "CPU of a call, user+sys of both processes";
    const char* unit = task == Task::Cpu ? "s" : "ms";
    std::printf("\n== %s", title);
    if (task == Task::Cpu) std::printf(" (%d s held after both see each other)", seconds);
    std::printf(" ==\n");
    std::vector<double> ours, plain, ratios, oursExtra, plainExtra, oursAnswer, plainAnswer;
    for (int run = 0; run < runs; ++run) {
        // Even runs start with ours, odd ones with plain. A drift of the machine's load during the
        // bench so does not always fall on the same side.
        const Kind order[2] = {run % 2 ? Kind::Plain : Kind::Ours, run % 2 ? Kind::Ours : Kind::Plain};
        // Index 0 is ours and 1 is plain, whichever went first. `extra` depends on the task: the
        // offering side's picture, the number of bursts heard, or the CPU after connecting.
        double value[2] = {NAN, NAN}, extra[2] = {NAN, NAN}, answer[2] = {NAN, NAN};
        for (Kind kind : order) {
            Outcome o;
            for (int attempt = 0; attempt < 3; ++attempt) {
                o = call(kind, task, seconds, sinks);
                if (o.failure.empty()) break;
                std::printf("  run %d %s: failed (%s), again\n", run + 1, name(kind), o.failure.c_str());
            }
            // After three failed attempts the side's figures stay NAN. That makes the ratio NAN as
            // well, so the run is left out of the ratios while the other side's figure still
            // enters its own spread.
            if (!o.failure.empty()) continue;
            const int i = kind == Kind::Ours ? 0 : 1;
            if (task == Task::Picture) {
                value[i] = o.answererPictureMs;
                extra[i] = o.offererPictureMs;
                answer[i] = o.answerBackMs;
            } else if (task == Task::Ear) {
                value[i] = median(o.mouthToEarMs);
                extra[i] = static_cast<double>(o.mouthToEarMs.size());
            } else {
                value[i] = o.cpuSeconds;
                extra[i] = o.cpuAfterConnectSeconds;
            }
        }
        // Below 1 means ours needed less: 180 ms against 200 ms gives 0.9. It is formed within one
        // run, where both calls saw about the same load, and the goal is judged by the median of
        // these and not by the ratio of the medians.
        const double ratio = value[0] / value[1];
        std::printf("  run %d (%s first): ours %8.3f  plain %8.3f %s  ratio %.3f", run + 1, name(order[0]), value[0],
                    value[1], unit, ratio);
        if (task == Task::Picture)
            std::printf("  [offering side: ours %.1f  plain %.1f ms; answer back: ours %.1f  plain %.1f ms]", extra[0],
                        extra[1], answer[0], answer[1]);
        if (task == Task::Ear) std::printf("  [bursts heard: ours %.0f  plain %.0f]", extra[0], extra[1]);
        if (task == Task::Cpu) std::printf("  [after connect: ours %.3f  plain %.3f s]", extra[0], extra[1]);
        std::printf("\n");
        std::fflush(stdout);
        if (!std::isnan(value[0])) ours.push_back(value[0]), oursExtra.push_back(extra[0]), oursAnswer.push_back(answer[0]);
        if (!std::isnan(value[1])) plain.push_back(value[1]), plainExtra.push_back(extra[1]), plainAnswer.push_back(answer[1]);
        if (!std::isnan(ratio)) ratios.push_back(ratio);
    }
    printSpread("ours", ours, unit);
    printSpread("plain", plain, unit);
    printSpread("ratio", ratios, "");
    if (!ours.empty() && !plain.empty()) std::printf("  ratio of the medians %.3f\n", median(ours) / median(plain));
    if (task == Task::Picture) {
        printSpread("ours'", oursExtra, "ms (offering side)");
        printSpread("plain'", plainExtra, "ms (offering side)");
        printSpread("ours\"", oursAnswer, "ms (offer to the answer back)");
        printSpread("plain\"", plainAnswer, "ms (offer to the answer back)");
    } else if (task == Task::Cpu) {
        printSpread("ours'", oursExtra, "s (after connect)");
        printSpread("plain'", plainExtra, "s (after connect)");
    }
    const double m = median(ratios);
    // The verdict needs a ratio from each of the runs. A single run without both sides gives "not
    // shown", however good the others were.
    const double goal = task == Task::Cpu ? kGoalCpu : kGoalDelay;
    std::printf("  goal: median ratio <= %.2f: %s (%.3f, %zu of %d runs with both sides)\n", goal,
                ratios.size() < static_cast<size_t>(runs) ? "not shown" : m <= goal ? "met" : "NOT met", m,
                ratios.size(), runs);
}

// Ends the sides with SIGKILL instead of the "end" line, since nobody will wait for them to hang
// up. _Exit leaves without running destructors; 130 is the shell's usual code for a program
// stopped by SIGINT.
void interrupted(int) {
    for (pid_t pid : running) kill(pid, SIGKILL);
    std::_Exit(130);  // the null sinks go with the daemon of scripts/pulse.sh
}

// The entry of a child process. The flags come in pairs as spawnSide writes them. A kind other
// than "ours" runs the plain side, and a task other than "picture" or "ear" is taken as the CPU
// one.
int sideMain(int argc, char** argv) {
    std::string kind, task, microphone;
    bool offers = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--side") kind = argv[i + 1];
        else if (flag == "--offers") offers = std::strcmp(argv[i + 1], "1") == 0;
        else if (flag == "--task") task = argv[i + 1];
        else if (flag == "--microphone") microphone = argv[i + 1];
    }
    const Task t = task == "picture" ? Task::Picture : task == "ear" ? Task::Ear : Task::Cpu;
    Control control;
    // Never destroyed: after a failure its reader may still wait for a peer.
    auto* channel = new Channel(kSignalFd);
    const int code = kind == "ours" ? ours::run(offers, t, microphone, *channel, control)
                                    : plain::run(offers, t, microphone, *channel, control);
    // _Exit does not flush stdio, so what was printed has to be written out first.
    std::fflush(nullptr);
    std::_Exit(code);  // GStreamer's and the library's threads are not waited for
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before everything else: a side must not go through the bench's own options, the
    // PulseAudio check or the signal handlers.
    if (argc > 1 && std::strcmp(argv[1], "--side") == 0) return sideMain(argc, argv);
    int runs = kDefaultRuns, seconds = kDefaultSeconds;
    std::string measures = "picture,ear,cpu";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        // atoi gives 0 for text that is not a number, and max then makes it 1, so there is at
        // least one run. The same holds for the seconds.
        if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--measure") measures = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--measure picture,ear,cpu]\n", argv[0]);
            return 2;
        }
    }
    if (!soundbench::pulseOrSay()) return 2;
    signal(SIGINT, interrupted);
    signal(SIGTERM, interrupted);
    std::printf("peer_call_bench: %d runs, CPU calls held %d s; load at start: %s\n", runs, seconds,
                loadAverage().c_str());
    std::printf("goal: ours/plain <= %.2f for the picture and the ear, <= %.2f for CPU (median of the per-run "
                "ratios)\n", kGoalDelay, kGoalCpu);
    std::printf("plain side: %s\n", plain::kSetUp);
    std::unique_ptr<EarSinks> sinks;
    // The sinks and the burst file are made only when the ear is to be measured, and once for all
    // its calls. They live until main returns, when the destructor removes the file.
    if (measures.find("ear") != std::string::npos) {
        sinks = std::make_unique<EarSinks>();
        sinks->burst = writeBurstFile();
        if (!sinks->ok()) {
            std::fprintf(stderr, "cannot make the null sinks or the burst file\n");
            return 1;
        }
    }
    if (measures.find("picture") != std::string::npos) measure(Task::Picture, runs, seconds, nullptr);
    if (sinks) measure(Task::Ear, runs, seconds, sinks.get());
    if (measures.find("cpu") != std::string::npos) measure(Task::Cpu, runs, seconds, nullptr);
    std::printf("\nload at end: %s\n", loadAverage().c_str());
    return 0;
}
