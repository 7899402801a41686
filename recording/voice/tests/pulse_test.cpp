// libSonrex.so on a real PulseAudio server, driven through its exports by
// sonrex_probe. Each test runs beside a daemon of its own (scripts/pulse.sh),
// so tones and volumes of other tests on the shared daemon cannot reach it;
// the tests skip where scripts/test could not start a daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "media_check.h"
#include "test_support.h"

namespace {

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class SonrexPulse : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "no PulseAudio server (scripts/test starts one and exports PULSE_SERVER)";
        }
    }
    // Runs a shell script beside a private daemon, with APPDATA set and the
    // probe as $PROBE; its output.
    std::string Beside(const std::string& script) {
        std::string out;
        const std::string command = "env APPDATA=" + Quote(dir_.path()) +
                                    " PROBE=" + Quote(testsupport::programFolder() + "sonrex_probe") + " " +
                                    Quote(std::string(SUITE_SOURCE_DIR) + "/scripts/pulse.sh") + " sh -c " +
                                    Quote(script) + " 2>&1";
        mediacheck::Run(command, &out);
        return out;
    }
    std::string Log() const { return testsupport::readFile(dir_.path() + "/TaviraData/Record.log"); }

    testsupport::TempDir dir_;
};

TEST_F(SonrexPulse, TonePlayedIntoTheSinkIsInTheMp3) {
    const std::string wav = dir_.file("tone.wav");
    mediacheck::WriteToneWav(wav, 1000, 60, 44100);
    const std::string out = Beside(
        "paplay " + Quote(wav) + " & player=$!\n"
        "for i in $(seq 300); do [ -n \"$(pactl list short sink-inputs)\" ] && break; sleep 0.1; done\n"
        "\"$PROBE\" start tone.mp3 wait-bytes tone.mp3 20000 stop\n"
        "kill $player\n");
    ASSERT_NE(std::string::npos, out.find("start 1\nbytes reached\nstop\n")) << out << Log();
    const std::string file = dir_.path() + "/TaviraData/tone.mp3";
    const std::vector<float> samples = mediacheck::DecodeAudio(file, 16000);
    ASSERT_GT(samples.size(), 3u * 16000) << Log();
    // The last two seconds: the tone was flowing before the recording began.
    const size_t begin = samples.size() - 2 * 16000;
    EXPECT_NEAR(1000, mediacheck::DominantFrequency(samples, begin, 16000, 16000, 100, 3000, 10), 10);
    EXPECT_GT(mediacheck::ToneProminence(samples, begin, 16000, 16000, 1000, 100, 3000, 10), 100);
    EXPECT_NE(std::string::npos, Log().find("nSamplesPerSec = 44100 is  supported"));
}

TEST_F(SonrexPulse, VolumeReadsBackAsPercent) {
    const std::string out = Beside(
        "\"$PROBE\" volume 150\n"
        "pactl get-sink-volume @DEFAULT_SINK@; pactl get-source-volume @DEFAULT_SOURCE@\n"
        "\"$PROBE\" volume -5\n"
        "pactl get-sink-volume @DEFAULT_SINK@; pactl get-source-volume @DEFAULT_SOURCE@\n");
    const size_t second = out.find("volume 1", out.find("volume 1") + 1);
    ASSERT_NE(std::string::npos, second) << out;
    const std::string loud = out.substr(0, second);
    const std::string quiet = out.substr(second);
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // Two channels each of the sink and its monitor, the default source.
    EXPECT_EQ(4u, count(loud, "/ 100% /")) << out;
    EXPECT_EQ(4u, count(quiet, "/   0% /")) << out;
    EXPECT_EQ(std::string::npos, Log().find("OpenSound failed"));
}

}  // namespace
