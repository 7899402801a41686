#include "voice_check.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "media_check.h"
#include "output_format.h"
#include "sonrex.h"
#include "audio/endpoint_testing.h"
#include "voice_recorder_testing.h"

namespace voicecheck {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void VoiceTest::SetUp() {
    ::setenv("APPDATA", dir_.path().c_str(), 1);
    // A sanitizer runtime may start a helper thread with the first thread
    // made: let it exist before any count of this process's threads.
    std::thread([] {}).join();
}

void VoiceTest::TearDown() {
    StopRecord();
    audio::SetBackendForTesting(nullptr);
    sonrex::SetClockForTesting(nullptr);
    sonrex::HideBirthTimeForTesting(false);
    sonrex::StopAtMixForTesting(false);
    ::unsetenv("APPDATA");
}

void VoiceTest::Install() { audio::SetBackendForTesting(fake_.get()); }

void VoiceTest::FreshDevices(const audio::Format& card, const audio::Format& mic, int seconds) {
    fake_ = std::make_unique<audio::FakeAudio>();
    fake_->device(audio::Flow::kRender).native = card;
    fake_->device(audio::Flow::kCapture).native = mic;
    fake_->device(audio::Flow::kRender).frameBudget = int64_t{seconds} * card.rate;
    fake_->device(audio::Flow::kCapture).frameBudget = int64_t{seconds} * mic.rate;
}

std::string VoiceTest::Log() const { return testsupport::readFile(dir_.path() + "/TaviraData/Record.log"); }

std::string VoiceTest::Recording(const std::string& name) const { return dir_.path() + "/TaviraData/" + name; }

bool VoiceTest::WaitSeconds(int64_t seconds) {
    return WaitFor([seconds] { return sonrex::SecondsWrittenForTesting() >= seconds; });
}

std::vector<std::string> Chunks(const std::string& path) {
    const std::string bytes = testsupport::readFile(path);
    std::vector<std::string> chunks;
    if (bytes.size() % sonrex::kChunkBytes != 0) return chunks;
    for (size_t at = 0; at < bytes.size(); at += sonrex::kChunkBytes) {
        const auto b0 = static_cast<unsigned char>(bytes[at]);
        const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
        if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return {};
        chunks.push_back(bytes.substr(at, sonrex::kChunkBytes));
    }
    return chunks;
}

std::vector<float> DecodeChunks(const std::vector<std::string>& chunks, size_t from, size_t to, int rate,
                                const std::string& scratch) {
    std::string bytes;
    for (size_t i = from; i < to && i < chunks.size(); ++i) bytes += chunks[i];
    testsupport::writeFile(scratch, bytes);
    return mediacheck::DecodeAudio(scratch, rate);
}

double Rms(const std::vector<float>& samples, size_t begin, size_t count) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = begin; i < begin + count && i < samples.size(); ++i, ++n) sum += samples[i] * samples[i];
    return n ? std::sqrt(sum / n) : 0;
}

void ExpectOneGaplessStream(const std::vector<float>& decoded, int seconds, int rate) {
    const size_t given = static_cast<size_t>(seconds) * rate;
    EXPECT_GE(decoded.size(), given) << "the end of the stream was lost";
    EXPECT_LE(decoded.size(), given + kStreamSlackSamples)
        << "plays " << static_cast<double>(decoded.size()) / rate << " s for " << seconds << " s";
    // The tone starts after the encoder's and the decoder's delay (576 + 529).
    const size_t window = rate / 100;
    const size_t from = 1105 + 2 * window;
    if (given <= from) return;
    const double level = Rms(decoded, from, given - from);
    size_t quiet = 0;
    std::string where;
    for (size_t at = from; at + window <= given; at += window) {
        if (Rms(decoded, at, window) >= level / 2) continue;
        if (quiet++ < 5) where += " " + std::to_string(static_cast<double>(at) / rate) + " s";
    }
    EXPECT_EQ(0u, quiet) << "quiet 10 ms windows, the first at" << where;
}

}  // namespace voicecheck
