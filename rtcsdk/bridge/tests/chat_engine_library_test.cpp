// The bridge over the real libOrvexRTCEngine.so beside the test program,
// driven by its control file (ORVEX_ENGINE_CONFIG): silent microphone, no
// sound device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "chat_engine_fixture.h"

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

}  // namespace
