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

namespace {

using namespace audiotest;

constexpr char kSink[] = "suite_null";

bool haveDaemon() {
    const char* server = std::getenv("PULSE_SERVER");
    return server != nullptr && *server != '\0' && std::system("pactl info >/dev/null 2>&1") == 0;
}

#define REQUIRE_PULSE()                                                                        \
    if (!haveDaemon()) GTEST_SKIP() << "no PulseAudio daemon (PULSE_SERVER unset or not answering); " \
                                       "run under scripts/pulse.sh"

// A null sink of the test's own: other tests play into the shared one at the
// same time. Unloaded when the object goes.
class PrivateSink {
public:
    PrivateSink() : name_("engine_test_" + std::to_string(getpid())) {
        if (FILE* out = popen(("pactl load-module module-null-sink sink_name=" + name_).c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, out) != nullptr) module_ = std::atoi(line);
            pclose(out);
        }
    }
    ~PrivateSink() {
        if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
    }
    bool ok() const { return module_ >= 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int module_ = -1;
};

// `seconds` of 48 kHz mono from the sink's monitor, read with parec.
std::vector<int16_t> recordSink(const std::string& sink, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string device = sink + ".monitor";
        execlp("parec", "parec", "-d", device.c_str(), "--format=s16le", "--rate=48000", "--channels=1", "--raw",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    const size_t want = static_cast<size_t>(seconds * kRate) * 2;
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (bytes.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return samples;
}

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
    IChatEngine* chat = machineEngine();
    chat->getAudioEngine()->attachJitterStatistics(&statistics);
    ASSERT_EQ(chat->setStringParameter("che.audio.set_recording_device", "suite_null.monitor"), 0);
    ASSERT_EQ(chat->init(&observer), 0);
    ASSERT_EQ(chat->setIntParameter("che.audio.test.start_recording_device", 300), 0);
    ASSERT_TRUE(waitFor([&] { return statistics.volumesCopy().size() >= 6; }));
    EXPECT_EQ(chat->setBoolParameter("che.audio.test.stop_recording_device", true), 0);
    const auto calls = statistics.volumesCopy();
    std::vector<double> gaps;
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(calls[i].speakers.empty());
        EXPECT_GT(calls[i].total, 0);
        if (i > 0) gaps.push_back(std::chrono::duration<double, std::milli>(calls[i].at - calls[i - 1].at).count());
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 300.0, 60.0);
}

}  // namespace
