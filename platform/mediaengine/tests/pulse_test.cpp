// Against the PulseAudio daemon of the test run (scripts/pulse.sh): its
// default sink is the null sink suite_null. Tests that listen to what the
// engine plays give it a null sink of their own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "audio_helpers.h"
#include "pulse_helpers.h"

namespace {

using namespace audiotest;

constexpr char kSink[] = "suite_null";

class EnginePulse : public ::testing::Test {
protected:
    void TearDown() override {
        for (IChatEngine* chat : engines) chat->release();
        unsetenv("PULSE_SINK");
    }
    // The machine's devices and PulseAudio playout: no device file.
    IChatEngine* machineEngine() {
        unsetenv("ORVEX_ENGINE_CONFIG");
        engines.push_back(engine.createChatEngine(nullptr, nullptr));
        return engines.back();
    }
    std::string get(IChatEngine* chat, const char* key) {
        orvex::media::IParameterValue* value = nullptr;
        if (chat->getParameter(key, 0, &value) != 0) return "<none>";
        std::string text = value->text();
        value->release();
        return text;
    }

    EngineLibrary engine;
    NullObserver observer;
    // Outlive the engines, whose threads call them until released.
    Transport transport;
    Statistics statistics;
    std::vector<IChatEngine*> engines;
};

TEST_F(EnginePulse, TheNullSinkIsASpeakerAndItsMonitorAMicrophone) {
    REQUIRE_PULSE();
    IChatEngine* chat = machineEngine();
    EXPECT_NE(get(chat, "che.audio.enum_playback").find("\"suite_null\""), std::string::npos);
    EXPECT_NE(get(chat, "che.audio.enum_recording").find("\"suite_null.monitor\""), std::string::npos);
    EXPECT_EQ(chat->setStringParameter("che.audio.set_playback_device", kSink), 0);
    EXPECT_EQ(get(chat, "che.audio.get_playback_device"), "\"suite_null\"");
}

TEST_F(EnginePulse, TheFarToneIsPlayedIntoTheSink) {
    REQUIRE_PULSE();
    IChatEngine* far = nullptr;
    {
        DeviceFile file("{\"microphones\":[{\"id\":\"m\",\"name\":\"M\",\"tone_hz\":523}],\"playout\":\"null\"}");
        far = engine.createChatEngine(nullptr, nullptr);
        engines.push_back(far);
    }
    PrivateSink sink;
    ASSERT_TRUE(sink.ok());
    IChatEngine* near = machineEngine();
    ASSERT_EQ(near->setStringParameter("che.audio.set_playback_device", sink.name().c_str()), 0);
    transport.receiver = near->getAudioEngine();
    far->getAudioEngine()->attachTransport(&transport);
    ASSERT_EQ(near->init(&observer), 0);
    ASSERT_EQ(far->init(&observer), 0);
    ASSERT_EQ(far->startCall(), 0);
    ASSERT_TRUE(waitFor([&] { return counters(near)[26] >= 25; }));
    EXPECT_NEAR(dominantHz(recordSink(sink.name(), 1.5), 1.0), 523.0, 2.0);
}

TEST_F(EnginePulse, AWavFilePlaysIntoTheSink) {
    REQUIRE_PULSE();
    // 660 Hz, stereo at 44.1 kHz (the engine converts it), long enough to
    // outlast the recorder's start on a loaded machine.
    constexpr int kWavRate = 44100;
    std::string wav;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>(value >> (8 * i)));
    };
    const uint32_t frames = 20 * kWavRate;
    wav += "RIFF";
    put(36 + frames * 4, 4);
    wav += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(kWavRate, 4);
    put(kWavRate * 4, 4);
    put(4, 2);
    put(16, 2);
    wav += "data";
    put(frames * 4, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 660 * i / kWavRate)));
        put(static_cast<uint16_t>(sample), 2);
        put(static_cast<uint16_t>(sample), 2);
    }
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("tone.wav"), wav);

    PrivateSink sink;
    ASSERT_TRUE(sink.ok());
    // No speaker chosen: PULSE_SINK picks the sink. Set before any engine
    // thread runs, kept until they are joined (TearDown).
    setenv("PULSE_SINK", sink.name().c_str(), 1);
    IChatEngine* chat = machineEngine();
    ASSERT_EQ(chat->init(&observer), 0);
    ASSERT_EQ(chat->setStringParameter("che.audio.test.start_playback_device", dir.file("tone.wav").c_str()), 0);
    // A wrong rate conversion moves the tone by 50 Hz or more; a playout
    // underrun on a busy machine leaves a hole in the half second read, and
    // the phase jump across it moves the peak by a few hertz.
    EXPECT_NEAR(dominantHz(recordSink(sink.name(), 1.0), 0.5), 660.0, 10.0);
    EXPECT_EQ(chat->setBoolParameter("che.audio.test.stop_playback_device", true), 0);
}

TEST_F(EnginePulse, TheRecordingTestReportsALevelAtItsInterval) {
    REQUIRE_PULSE();
    // The microphone is captured: a source of the test's own that makes a tone.
    ToneSink tone("tone", 523);
    ASSERT_TRUE(tone.ok());
    IChatEngine* chat = machineEngine();
    chat->getAudioEngine()->attachJitterStatistics(&statistics);
    ASSERT_EQ(chat->setStringParameter("che.audio.set_recording_device", tone.source().c_str()), 0);
    ASSERT_EQ(chat->init(&observer), 0);
    ASSERT_EQ(chat->setIntParameter("che.audio.test.start_recording_device", 300), 0);
    ASSERT_TRUE(waitFor([&] { return statistics.volumesCopy().size() >= 6; }));
    EXPECT_EQ(chat->setBoolParameter("che.audio.test.stop_recording_device", true), 0);
    const auto calls = statistics.volumesCopy();
    std::vector<double> gaps;
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].speakers.empty());
        EXPECT_GT(calls[i].total, 0) << i;
        if (i > 0) gaps.push_back(std::chrono::duration<double, std::milli>(calls[i].at - calls[i - 1].at).count());
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 300.0, 60.0);
}

}  // namespace
