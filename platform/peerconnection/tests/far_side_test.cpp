// A far side that is not this library: GStreamer's own WebRTC element in this
// process offers what a foreign or hostile peer would, and our connection
// answers it over loopback in the test's network namespace.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tandema_test_support.h"

using namespace tandematest;

namespace farside {
namespace {

// Runs a webrtcbin pipeline as the offering peer against one connection of the library, both in
// this process, and checks how the call copes with offered media it refuses. Far builds the
// pipeline from a case's branches; the test body creates the connection, hands it the offer and
// then runs the case's check. Library events come back through the EventLog hook into Far as our
// answer and candidates, while Far's own candidates go straight into AddIceCandidate. The
// connection must therefore exist before Far makes its offer. The checks mostly poll the debug
// state.
constexpr int kPeer = 4;

// Each branch ends in "far. ", which links it to the webrtcbin of that name; the trailing space
// lets a case join branches by plain concatenation.
const std::string kOpus =
    "audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! audioconvert ! audioresample ! "
    "audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=111 ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111 ! far. ";
// A key frame at least every 15 frames at 15 frames a second means a receiver that starts late can
// begin decoding within about a second.
const std::string kVp8 =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! "
    "vp8enc deadline=1 keyframe-max-dist=15 ! rtpvp8pay pt=96 ! "
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96 ! far. ";
// config-interval=-1 repeats the parameter sets with every IDR frame, so the stream can be decoded
// from any of them.
const std::string kH265 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
    "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=15 ! rtph265pay name=h265 pt=100 config-interval=-1 ! "
    "application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=100 ! far. ";
const std::string kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=15/1 ! "
    "openh264enc gop-size=15 ! h264parse ! rtph264pay pt=102 config-interval=-1 ! "
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102 ! far. ";
// VP8 as RTP the test writes itself, to send what no encoder makes.
const std::string kHandMadeVp8 =
    "appsrc name=raw is-live=true do-timestamp=true format=time "
    "caps=application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96,ssrc=(uint)4242 ! far. ";

// Blocks until the promise is settled. The reply still belongs to the promise, so callers must
// read it before they unref the promise. Null means it was interrupted or expired, or that the
// reply was empty.
const GstStructure* wait(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    return gst_promise_get_reply(promise);
}

// The far peer: webrtcbin with the branches a case gives it, offering.
class Far {
public:
    // Failures are left in why_ instead of being thrown, so the test must look at why() before it
    // uses the object. After a parse error webrtc_ stays null.
    Far(const std::string& branches, bool dataChannel) {
        gst_init(nullptr, nullptr);
        GError* error = nullptr;
        // With max-bundle all media share one transport, so later m-lines of the offer may carry
        // port 0 with a=bundle-only; rejectedLines allows for that.
        pipeline_ = gst_parse_launch(("webrtcbin name=far bundle-policy=max-bundle " + branches).c_str(), &error);
        if (error) {
            why_ = error->message;
            g_error_free(error);
            return;
        }
        webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "far");
        // No router is asked for port mappings: that multicast would leave the namespace.
        GObject* ice = nullptr;
        // g_object_get hands out a new reference for an object property, hence the unref of both
        // the agent and its wrapper. This has to happen before offer(), which starts the
        // gathering.
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
            g_object_unref(ice);
        }
        // Both handlers are connected before the pipeline plays, so no candidate or pad can slip
        // by.
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), nullptr);
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), pipeline_);
        // Null unless the branches hold an element named "raw"; sendVp8 then returns false.
        raw_ = gst_bin_get_by_name(GST_BIN(pipeline_), "raw");
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        // webrtcbin makes a data channel only after it has left the NULL state, so this follows
        // the state change. It also has to precede offer(), or the offer would have no m-line for
        // it.
        if (dataChannel) {
            GObject* channel = nullptr;
            g_signal_emit_by_name(webrtc_, "create-data-channel", "notes", nullptr, &channel);
            if (!channel) why_ = "no data channel";
            else g_object_unref(channel);
        }
    }
    // Going to NULL stops the streaming threads before the references are dropped; an element must
    // not be freed while still running. The null checks cover a constructor that returned early.
    ~Far() {
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        if (raw_) gst_object_unref(raw_);
        if (webrtc_) gst_object_unref(webrtc_);
        gst_object_unref(pipeline_);
    }

    const std::string& why() const { return why_; }

    // Takes two promises in turn: one creates the offer, the next sets it as the local
    // description. Setting it starts ICE gathering, so onCandidate may run before this returns. An
    // empty string means no offer was made.
    std::string offer() {
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
        GstWebRTCSessionDescription* offer = nullptr;
        if (const GstStructure* reply = wait(promise))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        // The offer read from the reply is a copy of its own, so it outlives the promise and is
        // freed separately below.
        gst_promise_unref(promise);
        if (!offer) return "";
        promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
        wait(promise);
        gst_promise_unref(promise);
        gchar* text = gst_sdp_message_as_text(offer->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(offer);
        return out;
    }

    // Called from the log's hook. It keeps the text for the test thread, then applies it to
    // webrtcbin and waits until that is done.
    void takeAnswer(const std::string& sdp) {
        {
            // The lock covers only the copy, so answer() is not held up while webrtcbin works on
            // the description.
            std::lock_guard<std::mutex> lock(mutex_);
            answer_ = sdp;
        }
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new_from_text(sdp.c_str(), &message);
        // The description takes over the message, so freeing the description at the end frees
        // both.
        GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
        GstPromise* promise = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
        wait(promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(description);
    }

    void addCandidate(int index, const char* text) {
        // Signal arguments travel as varargs, so the index must have exactly the unsigned type the
        // signal expects.
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(index), text);
    }

    // Returns a copy under the lock. It is empty until takeAnswer has run, which is why the test
    // flushes the log first.
    std::string answer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answer_;
    }

    // One VP8 frame in one RTP packet (payload descriptor: start of partition 0).
    bool sendVp8(const std::vector<uint8_t>& frame) {
        if (!raw_) return false;
        // One byte more than the frame for the payload descriptor, with no padding and no
        // contributing sources.
        GstBuffer* packet = gst_rtp_buffer_new_allocate(static_cast<guint>(frame.size() + 1), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
        // Payload type and SSRC have to agree with the caps written in kHandMadeVp8.
        gst_rtp_buffer_set_payload_type(&rtp, 96);
        gst_rtp_buffer_set_ssrc(&rtp, 4242);
        gst_rtp_buffer_set_seq(&rtp, seq_++);
        gst_rtp_buffer_set_timestamp(&rtp, timestamp_);
        // 6000 ticks of the 90000 Hz clock are 1/15 s, so the frames are stamped as 15 a second.
        timestamp_ += 6000;
        // The marker ends a frame, and here each frame is a single packet.
        gst_rtp_buffer_set_marker(&rtp, TRUE);
        auto* payload = static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        payload[0] = 0x10;
        std::memcpy(payload + 1, frame.data(), frame.size());
        gst_rtp_buffer_unmap(&rtp);
        // The push takes ownership of the packet, so it is unmapped first and not unreffed here,
        // whatever the result.
        return gst_app_src_push_buffer(GST_APP_SRC(raw_), packet) == GST_FLOW_OK;
    }

private:
    // Runs on a thread of webrtcbin's and may come before SetRemoteSdp, because gathering begins
    // inside offer().
    static void onCandidate(GstElement*, guint index, gchar* text, gpointer) {
        const TandemaPeerSignal record = signal(kPeer, "candidate", text, "0", static_cast<int>(index));
        AddIceCandidate(&record);
    }
    // Gives each incoming stream somewhere to go: data pushed into an unlinked pad would come back
    // as a flow error. Pads of the sending direction are passed over.
    static void onPad(GstElement*, GstPad* pad, gpointer pipeline) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // Without this the sink would wait for a first buffer before finishing its state change,
        // and hold the pipeline's state up with it.
        g_object_set(sink, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        // An element added to a running bin does not follow its state by itself.
        gst_element_sync_state_with_parent(sink);
        GstPad* in = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* raw_ = nullptr;
    std::string why_;
    // Guards answer_, which the log's hook writes and the test thread reads.
    std::mutex mutex_;
    std::string answer_;
    // Sequence number and timestamp advance once per sendVp8 call; the 16 bits wrap just as RTP's
    // do.
    uint16_t seq_ = 1;
    uint32_t timestamp_ = 0;
};

Media media() { return peerMedia(kPeer); }

// Polls the debug state, for what the library gives no event for.
bool waitMedia(const std::function<bool(const Media&)>& done) {
    // Returns true as soon as the predicate holds and false after kWait. The predicate runs about
    // every 50 ms, each time on a fresh snapshot, so it may also take measurements of its own.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(media())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The second number in statm is the resident set in pages. With 4096-byte pages, 25600 of them
// give 100 MB.
double residentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// How many m-lines of a description are rejected (port 0 and not bundle-only).
int rejectedLines(const std::string& sdp) {
    int rejected = 0;
    size_t at = 0;
    // The newline in the pattern ties the match to a line start. The first m-line is found too,
    // since a description begins with other lines.
    while ((at = sdp.find("\nm=", at)) != std::string::npos) {
        const size_t end = sdp.find("\nm=", at + 1);
        const std::string section = sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t space = section.find(' ');
        // The port follows the first space: "m=video 0 UDP/..." yields " 0 " and counts, "m=video
        // 9 UDP/..." yields " 9 " and does not. A bundle-only section has port 0 without being
        // rejected.
        if (section.compare(space, 3, " 0 ") == 0 && section.find("a=bundle-only") == std::string::npos) ++rejected;
        at = at + 1;
    }
    return rejected;
}

// A key frame whose header names 16383 x 16383: 29 bytes of RTP payload that
// would have the decoder allocate about a gigabyte.
std::vector<uint8_t> hugeKeyFrame() {
    // The 29 bytes are 10 of header and 19 of first partition. The size is spread over the three
    // tag bytes: 19 & 7 = 3 gives 0x60, with 0x10 makes 0x70, and 19 >> 3 = 2 fills the second
    // byte; read back, 3 + 2 * 8 = 19. Each side is 0xff 0x3f, little-endian 0x3fff = 16383.
    const unsigned partition = 19;
    std::vector<uint8_t> frame{static_cast<uint8_t>(0x10 | ((partition & 7) << 5)),  // key, shown
                               static_cast<uint8_t>(partition >> 3), static_cast<uint8_t>(partition >> 11),
                               0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f};
    frame.resize(29, 0);
    return frame;
}

// One row of the suite. The check returns an empty string on success and otherwise the reason,
// which the test prints together with the offer and the answer.
struct Case {
    const char* name;
    std::vector<const char*> elements;  // the far side needs these
    std::string branches;
    bool dataChannel;
    int rejected;  // m-lines our answer rejects
    std::function<std::string(Far&, EventLog&)> check;
};

// The library raises this event for a failed connection as well, so it alone does not prove a
// call; the checks go on to look at media and failure.
bool connected(EventLog& log) {
    return log.waitFor([](const std::vector<Event>& events) {
        for (const Event& e : events) {
            if (e.event == TANDEMA_EVENT_VIDEO_CHANGED && e.record.peer_id == kPeer) return true;
        }
        return false;
    });
}

std::string seesAndHears(EventLog& log, double frames) {
    if (!connected(log)) return "no event 19";
    // Picture and sound must both show in the same snapshot; the peak over 1000 tells the far tone
    // from silence.
    if (!waitMedia([frames](const Media& m) { return m.videoFrames >= frames && m.audioPeak > 1000; }))
        return std::string("no far picture and sound: ") + tandema_debug_state();
    return "";
}

// The call goes on while the far side sends its H.265 (refused, it sends none).
std::string keepsTheCall(Far&, EventLog& log) {
    std::string error = seesAndHears(log, 5);
    if (!error.empty()) return error;
    const double frames = media().videoFrames;
    // 30 more frames are about two seconds at 15 a second. A peer that has gone also ends the
    // wait, which saves the full timeout, so presence is tested again below.
    if (!waitMedia([&](const Media& m) { return m.videoFrames >= frames + 30 || !m.present; }))
        return std::string("the far picture stopped: ") + tandema_debug_state();
    const Media m = media();
    if (!m.present || !m.failure.empty() || m.refused) return std::string("call lost: ") + tandema_debug_state();
    return "";
}

std::string connects(Far&, EventLog& log) {
    std::string error = seesAndHears(log, 5);
    if (error.empty() && !media().failure.empty()) error = "call lost: " + media().failure;
    return error;
}

// Sound, and the picture refused in the debug state with an event 19 that
// comes before any far sound.
std::string soundWithoutPicture(Far&, EventLog& log) {
    if (!connected(log)) return "no event 19";
    // Read right after the event and before waiting for sound, because the refusal has to be known
    // by then.
    if (!media().refused) return std::string("picture not reported refused: ") + tandema_debug_state();
    if (!waitMedia([](const Media& m) { return m.audioPeak > 1000; }))
        return std::string("no far sound: ") + tandema_debug_state();
    // A second of sound later the call still stands, our unsent picture notwithstanding.
    const double heard = media().audioSamples;
    // 48000 samples are one second at 48 kHz.
    if (!waitMedia([heard](const Media& m) { return m.audioSamples >= heard + 48000 || !m.present; }))
        return std::string("the far sound stopped: ") + tandema_debug_state();
    const Media m = media();
    if (!m.present || !m.failure.empty()) return std::string("call lost: ") + tandema_debug_state();
    if (m.videoFrames != 0) return "a far picture was decoded";
    return "";
}

// Huge key frames reach the connection and are dropped before the decoder.
std::string refusesHugePictures(Far& far, EventLog& log) {
    if (!connected(log)) return "no event 19";
    if (!waitMedia([](const Media& m) { return m.audioPeak > 1000; })) return "no far sound";
    // The baseline is taken once sound flows, so that the memory for setting up the call does not
    // count as growth.
    const double before = residentMb();
    const std::vector<uint8_t> frame = hugeKeyFrame();
    for (int i = 0; i < 5; ++i) {
        if (!far.sendVp8(frame)) return "far side did not send";
    }
    // Decoded, the first frame alone would take far more than 200 MB.
    double grown = 0;
    // Ends on whichever comes first: a refusal, a decoded picture or too much memory. The result
    // is not needed, since the tests below tell these apart and a timeout leaves tooLarge at 0.
    waitMedia([&](const Media& m) {
        grown = residentMb() - before;
        return m.tooLarge >= 1 || m.videoFrames >= 1 || grown > 200;
    });
    const Media m = media();
    std::printf("resident growth %.1f MB, %.0f key frames refused\n", grown, m.tooLarge);
    // One 4:2:0 picture of 16383 x 16383 takes 1.5 bytes a pixel, about 403 million bytes, well
    // past this limit.
    if (grown > 200) return "resident memory grew by " + std::to_string(grown) + " MB";
    if (m.tooLarge < 1 || m.videoFrames != 0) return std::string("not refused: ") + tandema_debug_state();
    if (!m.failure.empty()) return "call lost: " + m.failure;
    const auto start = std::chrono::steady_clock::now();
    // Closing is timed because it has to stay quick after the refused frames too. The snapshot
    // above was taken while the peer still existed.
    if (UnInitPeerConnection(kPeer) != 0) return "close";
    const double closeS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("closing took %.2f s\n", closeS);
    if (closeS > 3) return "closing took " + std::to_string(closeS) + " s";
    return "";
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class FarSide : public testing::TestWithParam<Case> {};

TEST_P(FarSide, CallGoesOnWithWhatWeSpeak) {
    const Case& c = GetParam();
    // The element lookup needs the registry before Far exists; a second gst_init does nothing.
    gst_init(nullptr, nullptr);
    for (const char* element : c.elements) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (!factory) GTEST_SKIP() << element << " is not installed";
        gst_object_unref(factory);
    }
    Far far(c.branches, c.dataChannel);
    ASSERT_EQ(far.why(), "");
    // Declared after far and so destroyed before it: the hook holds a reference to far.
    EventLog log;
    // Set before InitModule, so that no event can arrive without it.
    log.hook = [&far](int event, const TandemaPeerSignal& record) {
        if (record.peer_id != kPeer) return;
        if (event == TANDEMA_EVENT_LOCAL_DESCRIPTION) far.takeAnswer(record.sdp);
        if (event == TANDEMA_EVENT_LOCAL_CANDIDATE) far.addCandidate(record.sdp_mline_index, record.sdp);
    };
    ASSERT_EQ(InitModule(EventLog::callback, 0, 0), 0);
    ASSERT_EQ(InitWebrtcModule(0, 0), 0);
    ASSERT_EQ(InitPeerConnection(kPeer, nullptr, nullptr, 2), 0);
    const std::string offer = far.offer();
    ASSERT_FALSE(offer.empty());
    const TandemaPeerSignal record = signal(kPeer, "offer", offer);
    ASSERT_EQ(SetRemoteSdp(&record), 0) << offer;
    // Waits for queued events, so the hook has stored the answer before it is read.
    ASSERT_TRUE(log.flush());
    const std::string answer = far.answer();
    // An expectation and not an assertion, so the call itself is still checked when the count is
    // off.
    EXPECT_EQ(rejectedLines(answer), c.rejected) << answer;
    EXPECT_EQ(c.check(far, log), "") << "offer:\n" << offer << "answer:\n" << answer;
}

// The rejected counts are the H.265 line, the data channel line and the H.264 line; the hand-made
// VP8 is accepted as a line and only its frames are refused. The names become part of the test
// names, so they hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Hostile, FarSide,
    testing::Values(Case{"H265OnAThirdLine", {"x265enc", "rtph265pay"}, kOpus + kVp8 + kH265, false, 1, keepsTheCall},
                    Case{"DataChannel", {"sctpenc"}, kOpus + kVp8, true, 1, connects},
                    Case{"H264Only", {"openh264enc", "rtph264pay"}, kOpus + kH264, false, 1, soundWithoutPicture},
                    Case{"HugeKeyFrame", {}, kOpus + kHandMadeVp8, false, 0, refusesHugePictures}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace farside
