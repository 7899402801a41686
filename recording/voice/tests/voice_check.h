#pragma once
// Shared by the voice recorder's tests: a folder of their own as APPDATA, the
// audio double installed, waits on observable state, and reading the MP3
// file back chunk by chunk.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/fake_audio.h"
#include "test_support.h"

namespace voicecheck {

constexpr std::chrono::seconds kWaitLimit{60};

// Polls a condition every 10 ms; false when the limit passed first.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Each test has its own APPDATA and a fresh double, installed by Install().
class VoiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void Install();
    // A fresh double (not installed yet) whose devices have the native
    // formats and hold exactly `seconds` of them.
    void FreshDevices(const audio::Format& card, const audio::Format& mic, int seconds);
    std::string Log() const;
    std::string Recording(const std::string& name) const;
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    bool WaitLog(const std::string& text) {
        return WaitFor([&] { return LogHas(text); });
    }
    // Waits until the processing thread wrote `seconds` seconds to the file.
    bool WaitSeconds(int64_t seconds);

    testsupport::TempDir dir_;
    std::unique_ptr<audio::FakeAudio> fake_ = std::make_unique<audio::FakeAudio>();
};

// The file cut into its 4000-byte chunks; empty when its size is not a
// multiple of 4000 or a chunk does not begin with an MP3 frame.
std::vector<std::string> Chunks(const std::string& path);
// Chunks [from, to) decoded to mono float samples at `rate`.
std::vector<float> DecodeChunks(const std::vector<std::string>& chunks, size_t from, size_t to, int rate,
                                const std::string& scratch);
double Rms(const std::vector<float>& samples, size_t begin, size_t count);

// What one MP3 stream adds to the samples it was given, at most: LAME's
// encoder delay (576), its end padding (1152) and the rest of the last
// frame (576 samples a frame below 32 kHz).
constexpr size_t kStreamSlackSamples = 576 + 1152 + 576;

// `seconds` of one steady tone decoded at the file's own `rate` (mono) play
// as one stream: no shorter than the seconds, longer by one stream's slack at
// most, and no 10 ms window after the stream's delay falls far below the
// tone's level.
void ExpectOneGaplessStream(const std::vector<float>& decoded, int seconds, int rate);

}  // namespace voicecheck
