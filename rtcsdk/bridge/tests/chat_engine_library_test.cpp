// The bridge over the real libOrvexRTCEngine.so beside the test program,
// driven by its control file (ORVEX_ENGINE_CONFIG): silent microphone, no
// sound device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <string>

#include "chat_engine_fixture.h"
#include "peer_manager.h"
#include "recording_zeb_controller.h"

namespace {

// Points the engines made while it lives at a control file of its own.
class ControlFile {
public:
    explicit ControlFile(const std::string& json) {
        char pattern[] = "/tmp/chat_engine_control_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path_ = pattern;
        std::ofstream(path_) << json;
        setenv("ORVEX_ENGINE_CONFIG", path_.c_str(), 1);
    }
    ~ControlFile() {
        unsetenv("ORVEX_ENGINE_CONFIG");
        std::remove(path_.c_str());
    }
    ControlFile(const ControlFile&) = delete;
    ControlFile& operator=(const ControlFile&) = delete;

private:
    std::string path_;
};

constexpr const char* kQuietEngine =
    R"({"microphones": [{"id": "mic", "name": "Mic", "tone_hz": 0}], "cameras": [{"id": "cam", "name": "Cam"}],
        "playout": "null")";

TEST(ChatEngineLibrary, CallStartsAndStopsTwice) {
    ControlFile control(std::string(kQuietEngine) + "}");
    BridgeFixture f(Source::kLibrary);
    f.call->parameters->videoEnabled.store(true);
    ChatEngine& bridge = f.create();
    ASSERT_NE(bridge.chatEngine(), nullptr);
    const Calls loaded = f.events();
    EXPECT_TRUE(BridgeFixture::has(loaded, "mediaEngineLoaded"));
    orvex::media::IVideoEngine* video = bridge.videoEngine();
    ASSERT_NE(video, nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        f.call->channelJoinedSignal(0);
        EXPECT_TRUE(bridge.chatEngine()->isCalling());
        EXPECT_TRUE(bridge.watchdogRunning());
        EXPECT_TRUE(BridgeFixture::has(f.events(), "startCallSuccess"));
        EXPECT_TRUE(video->isCapturing());
        EXPECT_TRUE(video->isRendering());
        f.call->leaveChannelSignal();
        EXPECT_FALSE(bridge.chatEngine()->isCalling());
        EXPECT_FALSE(bridge.watchdogRunning());
        EXPECT_FALSE(video->isCapturing());
        EXPECT_FALSE(video->isRendering());
    }
    f.destroy();
    EXPECT_EQ(f.call->mediaEngine, nullptr);
}

TEST(ChatEngineLibrary, ControlFileFailuresReachTheApplication) {
    {
        ControlFile control(std::string(kQuietEngine) + R"(, "fail": {"start_call": true}})");
        BridgeFixture f(Source::kLibrary);
        ChatEngine& bridge = f.create();
        f.events();
        f.call->channelJoinedSignal(0);
        EXPECT_EQ(f.events(), (Calls{"error(1002,start call error)"}));
        EXPECT_FALSE(bridge.watchdogRunning());
    }
    {
        ControlFile control(std::string(kQuietEngine) + R"(, "fail": {"init": true}})");
        BridgeFixture f(Source::kLibrary);
        f.create();
        EXPECT_EQ(f.events(), (Calls{"error(1001,load chat engine error)"}));
    }
    // The camera refused: the engine's call runs, the application hears 1501 then 16.
    ControlFile control(std::string(kQuietEngine) + R"(, "fail": {"start_capture": -1501}})");
    BridgeFixture f(Source::kLibrary);
    f.call->parameters->videoEnabled.store(true);
    ChatEngine& bridge = f.create();
    ASSERT_NE(bridge.videoEngine(), nullptr);
    f.events();
    EXPECT_EQ(bridge.startCall(), ChatEngine::kCaptureAccessRefused);
    EXPECT_EQ(f.events(),
              (Calls{"startCallSuccess", "error(1501,no right to access camera)", "error(16,null)"}));
    EXPECT_TRUE(bridge.chatEngine()->isCalling());
    EXPECT_FALSE(bridge.videoEngine()->isCapturing());
}

// The 20 ms periods of a raw 48 kHz PCM16 file that carry sound, and their
// pitch. A loaded machine plays gaps (buffering, concealment) between them,
// which say nothing about what was sent.
struct Tone {
    size_t loudPeriods = 0;
    double hz = 0;
};
Tone readTone(const std::string& path) {
    constexpr size_t kPeriod = 960;
    std::ifstream in(path, std::ios::binary);
    std::vector<int16_t> samples;
    int16_t v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof(v))) samples.push_back(v);
    Tone tone;
    size_t crossings = 0;
    for (size_t start = 0; start + kPeriod <= samples.size(); start += kPeriod) {
        double sum = 0;
        size_t periodCrossings = 0;
        for (size_t i = start; i < start + kPeriod; ++i) {
            sum += double(samples[i]) * samples[i];
            if (i > start && (samples[i - 1] < 0) != (samples[i] < 0)) ++periodCrossings;
        }
        if (std::sqrt(sum / kPeriod) < 1000) continue;
        ++tone.loudPeriods;
        crossings += periodCrossings;
    }
    if (tone.loudPeriods > 0) tone.hz = crossings / 2.0 / (tone.loudPeriods * 0.02);
    return tone;
}

// Two calls whose media-server controllers relay to each other as the media
// servers would, each over the real engine sending a 440 Hz tone and the test
// pattern, each playing what it receives into a file.
TEST(ChatEngineLibrary, TwoCallsCarryAudioVideoAndRtcp) {
    char folder[] = "/tmp/chat_engine_playout_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    ControlFile control(std::string(R"({"microphones": [{"id": "mic", "name": "Mic", "tone_hz": 440}],
        "cameras": [{"id": "cam", "name": "Cam"}], "playout": "file:)") + folder + "\"}");
    orvex::rtc::RecordingZebScope zebs;
    BridgeFixture a(Source::kLibrary);
    BridgeFixture b(Source::kLibrary);
    BridgeFixture* sides[2] = {&a, &b};
    // A's context may listen to B's clock: it goes first, whatever happens.
    struct EndA {
        BridgeFixture& a;
        ~EndA() {
            a.call.reset();
            a.context.reset();
        }
    } endA{a};
    for (uint32_t i = 0; i < 2; ++i) {
        BridgeFixture& f = *sides[i];
        f.call->parameters->videoEnabled.store(true);
        f.call->uid = i + 1;
        f.call->cid = 7;
        f.create();
        // Before the call manager, whose chains take the peer table.
        f.call->peerManager = std::make_unique<orvex::rtc::PeerManager>(*f.call);
        f.withReporter();
        f.call->linkUp = true;
    }
    auto zeb = [](BridgeFixture& f) -> orvex::rtc::RecordingZebController& {
        return static_cast<orvex::rtc::RecordingZebController&>(*f.call->callManager->zebController);
    };
    zeb(a).pairWith(zeb(b));
    a.call->channelJoinedSignal(0);
    b.call->channelJoinedSignal(0);
    const auto pump = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (BridgeFixture* f : sides) {
                f->clock.advance(1);
                event_base_loop(f->context->eventEngine()->base(), EVLOOP_NONBLOCK);
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // B decodes A's pattern and A's application hears of it, and the other way round.
    Calls seenA, seenB;
    ASSERT_TRUE(pump([&] {
        for (std::string& e : a.events()) seenA.push_back(e);
        for (std::string& e : b.events()) seenB.push_back(e);
        return BridgeFixture::has(seenA, "firstRemoteVideoDecoded:2") &&
               BridgeFixture::has(seenB, "firstRemoteVideoDecoded:1");
    }));
    // RTCP: to every receiver, or to one user only.
    ChatEngine& bridgeA = a.bridge();
    ChatEngine& bridgeB = b.bridge();
    uint32_t countersB[orvex::media::kPerformanceCounterWords] = {};
    bridgeB.getPerfCounters(countersB);
    const uint32_t ignoredBefore = countersB[18];
    const uint8_t rtcp[4] = {'x', 'y', 'z', 1};
    int sent[2] = {};
    a.engine.callBackFromOwnThread([&] {
        sent[0] = bridgeA.sendVideoRtcp(99, rtcp, 4);
        sent[1] = bridgeA.sendVideoRtcp(0, rtcp, 4);
    });
    EXPECT_EQ(sent[0], 4);
    EXPECT_EQ(sent[1], 4);
    ASSERT_TRUE(pump([&] {
        bridgeB.getPerfCounters(countersB);
        return countersB[18] != ignoredBefore;
    }));
    EXPECT_EQ(countersB[18], ignoredBefore + 1);  // the one for uid 99 reached nobody
    // Audio: a second of tone has played on each side.
    ASSERT_TRUE(pump([&] {
        bridgeB.getPerfCounters(countersB);
        return countersB[22] > 100;  // played frames: 2 s
    }));
    a.call->leaveChannelSignal();
    b.call->leaveChannelSignal();
    a.destroy();
    b.destroy();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        const Tone tone = readTone(path);
        EXPECT_GE(tone.loudPeriods, 25u);  // half a second of the 2 s played
        EXPECT_NEAR(tone.hz, 440.0, 40.0);
        std::filesystem::remove(path);
    }
    std::filesystem::remove(folder);
}

}  // namespace
