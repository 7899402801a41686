// The call context built as the engine builds it (engine context and folder)
// and the handlers it binds to its cells, observed through the application's
// events, the local-video signal and a fake media engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_context.h"
#include "engine_test_support.h"
#include "fake_media_engine.h"
#include "last_mile_test.h"
#include "log_capture.h"
#include "policy_service.h"
#include "recording_handler.h"
#include "rtc_context.h"
#include "rtc_packet_observer.h"
#include "test_support.h"

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;
using Events = std::vector<std::string>;

namespace {

// Both signals write into one list, so a test also sees the order in which they fired.
struct SignalLog : sigslot::has_slots<> {
    void onLocalVideo(bool on) { lines.push_back(std::string("localVideo ") + (on ? "true" : "false")); }
    void onStreamRequest(uint32_t uid, int stream) {
        lines.push_back("request " + std::to_string(uid) + " " + std::to_string(stream));
    }
    // Swapping empties the log, so the next call returns just what was added since this one.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    std::vector<std::string> lines;
};

// The engine context exists from the start, but a test builds the call context itself through
// make, after placing whatever files or parameters the constructor should find.
class CallContextEngineTest : public ::testing::Test {
protected:
    CallContextEngineTest() {
        RtcEngineContextEx record;
        record.appId = "app";
        // The engine keeps using this handler, so handler_ is declared before engine_ and is
        // destroyed after it.
        record.eventHandler = &handler_;
        record.isExHandler = true;
        engine_ = std::make_unique<RtcContext>(nullptr, record, enginetest::silentWatcher());
    }
    ~CallContextEngineTest() override {
        // The call context goes first: it was given a bare pointer to the engine, and its
        // destruction takes its cells out of the engine's registry.
        call_.reset();
        engine_.reset();
    }

    CallContext& make() {
        call_ = std::make_unique<CallContext>(engine_.get(), dir_.path());
        // The signals can be connected only once the constructor has finished, so anything emitted
        // during construction does not reach the log.
        call_->localVideoSignal.connect(&signals_, &SignalLog::onLocalVideo);
        call_->videoStreamRequestSignal.connect(&signals_, &SignalLog::onStreamRequest);
        return *call_;
    }
    // Takes a JSON object of keys and values through the engine's registry, the path on which a
    // cell's handler runs and an API-call event is reported.
    void set(const std::string& text) { engine_->parameterRegistry()->setParameters(text, false, false); }
    std::string read(const std::string& key) {
        JsonWrapper answer;
        // The registry is asked with a JSON array of keys and answers with an object. A key
        // without a cell gives "{}", which the tests use to see that cells are gone.
        engine_->parameterRegistry()->getParameters("[\"" + key + "\"]", answer);
        return answer.toString(false);
    }
    Events events() { return handler_.take(*engine_->notification()); }
    std::string profile() { return engine_->getProfile()->toString(false); }

    // The network and media engine scopes come first among the members, so they are torn down
    // last, after the engine and the call that run on them.
    enginetest::NetworkScope network_;
    FakeMediaEngineScope fake_;
    testsupport::TempDir dir_;
    RecordingHandler handler_;
    std::unique_ptr<RtcContext> engine_;
    // Declared before call_, so the receiver of the signals is still there while the call context
    // is destroyed.
    SignalLog signals_;
    std::unique_ptr<CallContext> call_;
};

TEST_F(CallContextEngineTest, BuiltFromTheEngineContextAndItsFolder) {
    // The file has to be in the folder before make, since the constructor is what reads it.
    testsupport::writeFile(dir_.file(kOverrideFileName), R"({"rtc.channel_profile":1})");
    CallContext& call = make();
    EXPECT_EQ(call.context, engine_.get());
    EXPECT_EQ(call.parameters->channelProfile.value(), 1);
    EXPECT_TRUE(call.isBroadcastChannelProfile());
    EXPECT_TRUE(call.policyService->localOverride());
    EXPECT_EQ(profile(),
              R"({"audioEngine":{"standardVP8":true,"videoCodecIndex":1,"applicationMode":1,"receiveMode":false,)"
              R"("h264HardwareDecoding":true,"h264HardwareEncoding":true}})");
    // The file is applied without any API-call event; the quiet flag is back.
    EXPECT_EQ(events(), Events{});
    EXPECT_FALSE(engine_->notification()->quiet());
    // The registry of the engine context holds the cells and the fallback.
    EXPECT_EQ(read("rtc.call_id"), R"({"rtc.call_id":""})");
    // Channel profile 1 from the file sets this delay to 350, so its handler ran, unlike for
    // values set ahead of the context in the next test.
    EXPECT_EQ(read("rtc.audio.min_playout_delay"), R"({"rtc.audio.min_playout_delay":350})");
    call_.reset();
    // Destroying the context unregisters its cells, and the same keys now answer with nothing.
    EXPECT_EQ(read("rtc.call_id"), "{}");
    EXPECT_EQ(read("rtc.channel_profile"), "{}");
}

TEST_F(CallContextEngineTest, ValuesSetBeforeTheContextOnlyStoreButTheProbeStarts) {
    // Kept by the registry until the cells register; the handlers are bound
    // after that, so the replay runs none of them.
    engine_->parameterRegistry()->setParameters(
        R"({"rtc.video.preview":true,"rtc.channel_profile":2,"rtc.lastmile_test":true})", true, false);
    CallContext& call = make();
    EXPECT_TRUE(call.parameters->videoPreview.value());
    // Had the preview handler run, it would have taken a media engine reference.
    EXPECT_EQ(call.mediaEngineRefs, 0);
    EXPECT_EQ(call.parameters->channelProfile.value(), 2);
    // Profile 2 mutes audio when its handler runs. The stored 2 beside an unmuted cell shows that
    // the value was kept without its effects.
    EXPECT_FALSE(call.parameters->audioMuteMe.value());
    EXPECT_FALSE(engine_->getProfile()->isValid());
    // The last step starts the probe the stored value asks for.
    EXPECT_NE(call.lastMileTest, nullptr);
    EXPECT_EQ(events(), Events{});
}

TEST_F(CallContextEngineTest, PreviewHoldsItsOwnMediaEngineReferences) {
    CallContext& call = make();
    set(R"({"rtc.video.preview":true})");
    EXPECT_EQ(call.mediaEngineRefs, 1);
    EXPECT_EQ(fake_.record.created, 1);
    EXPECT_EQ(signals_.take(), (std::vector<std::string>{"localVideo true"}));
    // The handler reports its own start_preview event before the registry reports the outcome of
    // setting the key.
    EXPECT_EQ(events(), (Events{"api(rtc.api.start_preview,0)", "api(rtc.video.preview,0)"}));

    set(R"({"rtc.video.preview":false})");
    EXPECT_EQ(call.mediaEngineRefs, 0);
    EXPECT_EQ(fake_.record.destroyed, 1);
    // Giving back the last reference destroys the media engine and emits no "localVideo false".
    // That signal does come below, where a stop leaves one reference standing.
    EXPECT_EQ(signals_.take(), std::vector<std::string>{});
    EXPECT_EQ(events(), (Events{"api(rtc.api.stop_preview,0)", "api(rtc.video.preview,0)"}));

    // Two starts and one stop leave one reference and turn local video off.
    set(R"({"rtc.video.preview":true})");
    set(R"({"rtc.video.preview":true})");
    set(R"({"rtc.video.preview":false})");
    // Starts are counted, not treated as a switch: 0 + 2 - 1 = 1, so the media engine lives until
    // the second stop.
    EXPECT_EQ(call.mediaEngineRefs, 1);
    EXPECT_EQ(signals_.take(), (std::vector<std::string>{"localVideo true", "localVideo true", "localVideo false"}));
    set(R"({"rtc.video.preview":false})");
    EXPECT_EQ(call.mediaEngineRefs, 0);
    events();

    // A stop without a start gives back no one else's reference.
    JsonWrapper out;
    // Reading this key has a side effect: it takes a media engine reference, which here stands for
    // another user of the engine.
    ASSERT_EQ(call.getValue("rtc.addref_media_engine", nullptr, out), 0);
    set(R"({"rtc.video.preview":false})");
    // The stop is still reported as successful, but the count stays at 1 because preview had no
    // reference of its own to return.
    EXPECT_EQ(call.mediaEngineRefs, 1);
    EXPECT_NE(call.mediaEngine, nullptr);
    EXPECT_EQ(events(), (Events{"api(rtc.api.stop_preview,0)", "api(rtc.video.preview,0)"}));

    // Outside IDLE the request is only logged; the cell keeps what was set.
    signals_.take();
    LogCapture log;
    for (int state : {kCallInCall, kCallEchoTest}) {
        call.callState = state;
        set(R"({"rtc.video.preview":true})");
        // The single reference is the one taken through rtc.addref_media_engine; a refused start
        // adds none.
        EXPECT_EQ(call.mediaEngineRefs, 1);
        EXPECT_TRUE(call.parameters->videoPreview.value());
        EXPECT_EQ(events(), (Events{"api(rtc.video.preview,0)"}));
    }
    EXPECT_TRUE(log.contains(4, "API call failed to start video preview due to not in idle mode"));
    EXPECT_EQ(signals_.take(), std::vector<std::string>{});
    call.callState = kCallIdle;
}

TEST_F(CallContextEngineTest, VideoSwitchAndNetworkTestReport) {
    CallContext& call = make();
    LogCapture log;
    // In a call the signal is sent whatever the preview cell says. In the idle and echo test
    // states it needs the preview on.
    const struct {
        int state;
        bool preview;
        bool signal;
    } cases[] = {
        {kCallIdle, false, false}, {kCallIdle, true, true},      {kCallInCall, false, true},
        {kCallEchoTest, false, false}, {kCallEchoTest, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " preview " << c.preview);
        // store changes the cell without running the preview handler, so no start_preview event
        // mixes with those checked below.
        call.parameters->videoPreview.store(c.preview);
        call.callState = c.state;
        set(R"({"rtc.video.enabled":true})");
        EXPECT_EQ(signals_.take().size(), c.signal ? 1u : 0u);
        EXPECT_EQ(events(), (Events{"api(rtc.api.enable_video,0)", "api(rtc.video.enabled,0)"}));
    }
    call.callState = kCallIdle;
    set(R"({"rtc.video.enabled":false})");
    EXPECT_EQ(events(), (Events{"api(rtc.api.disable_video,0)", "api(rtc.video.enabled,0)"}));
    EXPECT_TRUE(log.contains(1, "API call to enable video"));
    EXPECT_TRUE(log.contains(1, "API call to disable video"));

    // The network test runs in every state.
    call.callState = kCallInCall;
    set(R"({"rtc.lastmile_test":true})");
    // The probe object exists just while the test is on; switching it off resets the pointer.
    EXPECT_NE(call.lastMileTest, nullptr);
    set(R"({"rtc.lastmile_test":false})");
    EXPECT_EQ(call.lastMileTest, nullptr);
    EXPECT_EQ(events(), (Events{"api(rtc.api.enable_network_test,0)", "api(rtc.lastmile_test,0)",
                                "api(rtc.api.disable_network_test,0)", "api(rtc.lastmile_test,0)"}));
    call.callState = kCallIdle;
}

TEST_F(CallContextEngineTest, VideoProfileIsCheckedAndHandedToTheMediaEngine) {
    CallContext& call = make();
    LogCapture log;
    set(R"({"rtc.video.profile":[12345,false]})");
    // An unknown profile number is refused with code 2, and the cell keeps its default of 30 and
    // true.
    EXPECT_EQ(events(), (Events{"api(rtc.video.profile,2)"}));
    EXPECT_EQ(read("rtc.video.profile"), R"({"rtc.video.profile":[30,true]})");

    VideoEncoderConfig expected;
    // The expected size comes from the engine's own lookup, so this test need not repeat the
    // numbers of profile 40.
    ASSERT_TRUE(engine_->getVideoProfile(40, false, expected));
    // The media engine must exist before the profile is set, or there would be nothing to hand the
    // configuration to.
    call.addRefMediaEngine();
    set(R"({"rtc.video.profile":[40,false]})");
    EXPECT_EQ(read("rtc.video.profile"), R"({"rtc.video.profile":[40,false]})");
    EXPECT_EQ(fake_.record.calls, (std::vector<std::string>{"setVideoEncoderConfig " + std::to_string(expected.width) +
                                                             "x" + std::to_string(expected.height)}));
    EXPECT_TRUE(log.contains(1, "video profile is set to 40 landscape false"));
    VideoEncoderConfig stored;
    ASSERT_TRUE(call.getVideoProfile(stored));
    EXPECT_EQ(stored.width, expected.width);
    EXPECT_EQ(stored.height, expected.height);
    EXPECT_EQ(stored.bitrateKbps, expected.bitrateKbps);
    EXPECT_EQ(stored.frameRate, expected.frameRate);

    // Refused in a call, allowed in an echo test.
    call.callState = kCallInCall;
    set(R"({"rtc.video.profile":[30,true]})");
    // The refusal in a call, reported as code 5, leaves the earlier profile 40 in the cell.
    EXPECT_EQ(read("rtc.video.profile"), R"({"rtc.video.profile":[40,false]})");
    call.callState = kCallEchoTest;
    set(R"({"rtc.video.profile":[30,true]})");
    EXPECT_EQ(read("rtc.video.profile"), R"({"rtc.video.profile":[30,true]})");
    call.callState = kCallIdle;
    EXPECT_EQ(events(), (Events{"api(rtc.video.profile,0)", "api(rtc.video.profile,5)", "api(rtc.video.profile,0)"}));
}

TEST_F(CallContextEngineTest, ChannelProfilesRewriteTheEngineProfile) {
    CallContext& call = make();
    CallParameters& p = *call.parameters;
    LogCapture log;
    // An unrelated member is added first to show that the channel profile handler rewrites
    // audioEngine and leaves the rest of the document alone.
    engine_->getProfile()->mergeFrom(R"({"other":1})");

    set(R"({"rtc.channel_profile":2})");
    EXPECT_TRUE(p.audioMuteMe.value());
    EXPECT_TRUE(p.videoMuteMe.value());
    EXPECT_EQ(p.audioMinPlayoutDelay.value(), 2000);
    EXPECT_EQ(p.videoMinPlayoutDelay.value(), 2000);
    // The comparison is on text, so the order of members counts: receiveMode stands last here,
    // while the document built from the override file has it before the h264 entries.
    EXPECT_EQ(profile(),
              R"({"other":1,"audioEngine":{"standardVP8":true,"videoCodecIndex":1,"applicationMode":1,)"
              R"("h264HardwareDecoding":true,"h264HardwareEncoding":true,"receiveMode":true}})");
    EXPECT_TRUE(log.contains(1, "set channel profile to audience"));

    // Free keeps what it does not name, and clears the mute flags.
    set(R"({"rtc.channel_profile":0})");
    EXPECT_FALSE(p.audioMuteMe.value());
    EXPECT_FALSE(p.videoMuteMe.value());
    // Free lowers the audio delay from 2000 to 100 but does not name the video delay, which stays
    // at 2000.
    EXPECT_EQ(p.audioMinPlayoutDelay.value(), 100);
    EXPECT_EQ(p.videoMinPlayoutDelay.value(), 2000);
    // Free takes out standardVP8, videoCodecIndex and receiveMode. The three members left are the
    // ones the next test removes by hand.
    EXPECT_EQ(profile(), R"({"other":1,"audioEngine":{"applicationMode":1,"h264HardwareDecoding":true,)"
                         R"("h264HardwareEncoding":true}})");

    // Outside 0..2 nothing but the stored value changes.
    p.audioCodec.store("opus");
    set(R"({"rtc.channel_profile":-1})");
    EXPECT_EQ(p.channelProfile.value(), -1);
    EXPECT_FALSE(call.isBroadcastChannelProfile());
    // The codec stored just before acts as a marker: a handler that applied some profile for -1
    // could have overwritten it.
    EXPECT_EQ(p.audioCodec.value(), "opus");

    // Only API-call events of the registry; the handler's own work is quiet.
    EXPECT_EQ(events(), (Events{"api(rtc.channel_profile,0)", "api(rtc.channel_profile,0)",
                                "api(rtc.channel_profile,0)"}));
    EXPECT_FALSE(engine_->notification()->quiet());
}

TEST_F(CallContextEngineTest, FreeDropsAnEmptiedProfile) {
    CallContext& call = make();
    set(R"({"rtc.channel_profile":1})");
    EXPECT_EQ(call.parameters->audioMinPlayoutDelay.value(), 350);
    EXPECT_EQ(call.parameters->videoMinPlayoutDelay.value(), 350);
    // Free itself leaves these three members in place. With them gone beforehand, its own removals
    // empty audioEngine, and the document has nothing else in it.
    engine_->getProfile()->getObject("audioEngine").removeMember("applicationMode");
    engine_->getProfile()->getObject("audioEngine").removeMember("h264HardwareDecoding");
    engine_->getProfile()->getObject("audioEngine").removeMember("h264HardwareEncoding");
    set(R"({"rtc.channel_profile":0})");
    // A new, empty document is made on the next use.
    EXPECT_FALSE(engine_->getProfile()->isValid());
}

TEST_F(CallContextEngineTest, StreamRequestsGoToTheSignal) {
    make();
    set(R"({"rtc.video.request_stream":{"uid":7,"stream":1}})");
    set(R"({"rtc.video.request_stream":{"uid":7,"stream":4}})");
    // Stream 4 is refused with code 2 and so produces no request; one line for two settings is the
    // point of the check.
    EXPECT_EQ(signals_.take(), (std::vector<std::string>{"request 7 1"}));
    EXPECT_EQ(events(), (Events{"api(rtc.video.request_stream,0)", "api(rtc.video.request_stream,2)"}));
}

TEST_F(CallContextEngineTest, PacketsNeedTheExtraStageForAnObserverOrAKey) {
    // Its methods do not matter here, as no packet is sent. The test needs an object whose address
    // can be set as the observer.
    struct PassAll final : IPacketObserver {
        bool onSendAudioPacket(Packet&) override { return true; }
        bool onSendVideoPacket(Packet&) override { return true; }
        bool onReceiveAudioPacket(Packet&) override { return true; }
        bool onReceiveVideoPacket(Packet&) override { return true; }
    } observer;
    CallContext& call = make();
    EXPECT_FALSE(call.isPacketEncryptionEnabled());
    engine_->setPacketObserver(&observer);
    EXPECT_TRUE(call.isPacketEncryptionEnabled());
    // Clearing the observer makes the key the sole reason for the last result. It also keeps the
    // engine, which outlives this test body, from holding a pointer to a local object.
    engine_->setPacketObserver(nullptr);
    set(R"({"rtc.encryption.master_key":"k"})");
    EXPECT_TRUE(call.isPacketEncryptionEnabled());
}

TEST_F(CallContextEngineTest, TheProbeReportsItsQualityStraightToTheApplication) {
    CallContext& call = make();
    set(R"({"rtc.lastmile_test":true})");
    ASSERT_NE(call.lastMileTest, nullptr);
    // Drops the events of switching the test on, so that the quality report stands alone below.
    events();
    // Nothing to ping yet: the path counts as down.
    call.lastMileTest->reportQuality();
    // The probe's own quality stays unknown even though the application is told 6.
    EXPECT_EQ(call.lastMileTest->quality(), LastMileTest::kUnknownQuality);
    EXPECT_EQ(events(), (Events{"lastmile(6)"}));
}

TEST_F(CallContextEngineTest, DestructionUnbindsAndReleasesTheMediaEngine) {
    make();
    set(R"({"rtc.video.preview":true})");
    ASSERT_EQ(fake_.record.created, 1);
    call_.reset();
    // The preview was not stopped first, so it is the destructor that gives back its reference.
    EXPECT_EQ(fake_.record.destroyed, 1);
    // Without the context the cells are gone: the value waits for its owner.
    events();
    engine_->parameterRegistry()->setParameters(R"({"rtc.video.preview":false})", true, false);
    // With no cell to take it, the value is kept as pending, and no handler runs, so there is no
    // stop_preview event.
    EXPECT_EQ(engine_->parameterRegistry()->pendingValues().toString(false), R"({"rtc.video.preview":false})");
    EXPECT_EQ(events(), Events{});
}

}  // namespace
