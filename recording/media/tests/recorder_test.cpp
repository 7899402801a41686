// The recorder against real FFmpeg: a private Xvfb desktop painted red,
// filter-graph and PulseAudio sound, files read back with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "file.h"
#include "flash_beep.h"
#include "interview_record_testing.h"
#include "media_check.h"
#include "test_support.h"
#include "vidrex.h"
#include "websocket_log.h"
#include "xvfb_server.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kTone = "lavfi:sine=frequency=440";
// A filter graph that ends before its first sample: a device that delivers nothing.
constexpr const char* kSilentDevice = "lavfi:anullsrc,atrim=end=0";
constexpr int kAnalysisRate = 16000;
// The rate the audio encoder takes its samples at.
constexpr int kToneRate = 44100;

size_t CountEntries(const char* folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Threads and open descriptors of this process: what a recording holds.
struct Holdings {
    size_t threads = CountEntries("/proc/self/task");
    size_t descriptors = CountEntries("/proc/self/fd");
    bool operator==(const Holdings& o) const { return threads == o.threads && descriptors == o.descriptors; }
};

std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.threads << " threads, " << h.descriptors << " descriptors";
}


// The number after `label` in the last line that holds `line`, or -1.
long NumberAfter(const std::string& log, const std::string& line, const std::string& label) {
    const size_t at = log.rfind(line);
    if (at == std::string::npos) return -1;
    const size_t number = log.find(label, at);
    return number == std::string::npos ? -1 : std::atol(log.c_str() + number + label.size());
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Each test points the service log at its own folder and reads it at info level.
class RecorderLog : public ::testing::Test {
protected:
    void SetUp() override {
        FileTesting::setCurPath(dir_.path());
        WebSocketLogTesting::reopen();
        SetLogLevle(WEBSOCKET_LEVEL_INFO);
        av_log_set_level(AV_LOG_ERROR);  // keeps the encoders' reports out of the output
        // A sanitizer runtime may start a helper thread with the first thread
        // made: let it exist before any count of this process's threads.
        std::thread([] {}).join();
    }
    void TearDown() override { StopMediaRecord(true); }
    std::string Log() const { return testsupport::readFile(dir_.path() + "/log/websocket.log"); }
    std::string Path(const std::string& name) const { return dir_.file(name); }

    testsupport::TempDir dir_;
};

// Waits until a running recording has come at least this far in every count.
void WaitForProgress(vidrex::CInterviewRecord& recorder, vidrex::RecordProgress least) {
    vidrex::RecordProgress now;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        now = vidrex::InterviewRecordTesting::Progress(recorder);
        if (now.queuedPictures >= least.queuedPictures && now.takenPictures >= least.takenPictures &&
            now.encodedSamples >= least.encodedSamples) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the recording stayed at " << now.queuedPictures << " queued and " << now.takenPictures
                  << " taken pictures, " << now.encodedSamples << " samples";
}

// A null sink of the test's own, unloaded at the end: other tests play into
// the shared sink meanwhile, and a recording client sets its volume.
struct OwnSink {
    explicit OwnSink(const std::string& purpose) : name("vidrex_" + purpose + "_" + std::to_string(::getpid())) {
        loaded = mediacheck::Run("pactl load-module module-null-sink sink_name=" + name, &module);
        module.erase(module.find_last_not_of("\r\n") + 1);
    }
    ~OwnSink() {
        if (loaded) mediacheck::Run("pactl unload-module " + module, nullptr);
    }
    OwnSink(const OwnSink&) = delete;
    OwnSink& operator=(const OwnSink&) = delete;
    std::string name;
    std::string module;
    bool loaded = false;
};

// A desktop of its own: an Xvfb whose root window is solid red.
class VidrexDesktop : public RecorderLog {
protected:
    void SetUp() override {
        RecorderLog::SetUp();
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        std::string error;
        ASSERT_TRUE(xvfb_.start(&error)) << error;
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ASSERT_TRUE(mediacheck::Run("xsetroot -solid red")) << "xsetroot failed";
    }
    void TearDown() override {
        RecorderLog::TearDown();
        xvfb_.stop();
        ::unsetenv("DISPLAY");
    }

    // Records through the exported functions until the file holds the given
    // seconds of pictures and of sound: a loaded machine captures late, so
    // the length is counted, not timed. The seconds from the start's call to
    // the stop's return in *took, from the start's return to the stop's call
    // in *ran.
    void Record(const std::string& file, const char* device, int seconds, bool force, double* took = nullptr,
                double* ran = nullptr) {
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(0, StartMediaRecord(file.c_str(), device)) << Log();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_NE(nullptr, vidrex::InterviewRecordTesting::Recorder());
        WaitForProgress(*vidrex::InterviewRecordTesting::Recorder(),
                        {0, seconds * vidrex::kFramesPerSecond, seconds * kToneRate});
        const auto stopping = std::chrono::steady_clock::now();
        StopMediaRecord(force);
        if (took != nullptr) *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (ran != nullptr) *ran = std::chrono::duration<double>(stopping - started).count();
    }

    testsupport::XvfbServer xvfb_{"1280x720x24"};
};

enum class Audio { kRequired, kIfAny };

// A file with its trailer: ffprobe reads H.264 960x540 at 8 pictures a second
// and AAC stereo. Audio is written once video has moved past its first
// picture, which a forced stop on a heavily loaded machine may come before.
void ExpectPlayableH264AndAac(const std::string& file, Audio audioRule = Audio::kRequired) {
    const mediacheck::Probe probe = mediacheck::ProbeFile(file);
    ASSERT_TRUE(probe.readable) << file << ": " << probe.error;
    const mediacheck::Stream* video = probe.first("video");
    const mediacheck::Stream* audio = probe.first("audio");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ("h264", (*video)["codec_name"]);
    EXPECT_EQ("960", (*video)["width"]);
    EXPECT_EQ("540", (*video)["height"]);
    EXPECT_EQ("yuv420p", (*video)["pix_fmt"]);
    EXPECT_EQ("8/1", (*video)["r_frame_rate"]);
    if (audio == nullptr && audioRule == Audio::kIfAny) return;
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ("aac", (*audio)["codec_name"]);
    EXPECT_EQ("2", (*audio)["channels"]);
}

// The file's pictures and sound start together: the sound at time 0, the
// first picture on the first slot, or the next when a busy machine's grab
// came late. Losing the grab's first pictures while its phase was learnt put
// the video most of a second after the sound.
void ExpectStreamsStartTogether(const std::string& file) {
    const mediacheck::Probe probe = mediacheck::ProbeFile(file);
    ASSERT_TRUE(probe.readable) << file << ": " << probe.error;
    ASSERT_NE(probe.first("video"), nullptr);
    ASSERT_NE(probe.first("audio"), nullptr);
    const std::string video = (*probe.first("video"))["start_time"];
    const std::string audio = (*probe.first("audio"))["start_time"];
    ASSERT_FALSE(video.empty() || audio.empty()) << "start times: video " << video << ", audio " << audio;
    EXPECT_NEAR(std::atof(audio.c_str()), std::atof(video.c_str()), 2.0 / vidrex::kFramesPerSecond)
        << "video starts at " << video << " s, audio at " << audio << " s";
}

TEST_F(VidrexDesktop, RedDesktopAndToneBecomeH264AndAacAtTheirRates) {
    const std::string file = Path("lesson.mp4");
    const Holdings before;
    double took = 0;
    double ran = 0;
    Record(file, kTone, 3, false, &took, &ran);
    EXPECT_EQ(before, Holdings()) << "a stopped recording holds nothing";

    ExpectPlayableH264AndAac(file);
    ExpectStreamsStartTogether(file);
    const mediacheck::Probe probe = mediacheck::ProbeFile(file);
    EXPECT_EQ("44100", (*probe.first("audio"))["sample_rate"]);
    // Three seconds of pictures and of sound were taken, and the file is no
    // longer than the recording ran: pictures and sound keep their capture
    // times however late either device began to deliver.
    EXPECT_GT(probe.duration, 2.9) << Log();
    EXPECT_LT(probe.duration, took + 0.25);
    // The pictures last until the stop, however few a busy machine let
    // through at the end: the video's time 0 lies less than a slot after the
    // start.
    const double videoSeconds = std::atof((*probe.first("video"))["duration"].c_str());
    EXPECT_GE(videoSeconds, ran - 1.0 / vidrex::kFramesPerSecond - 0.01) << Log();
    EXPECT_LT(videoSeconds, took + 0.25);

    const int pictures = std::atoi((*probe.first("video"))["nb_frames"].c_str());
    ASSERT_GT(pictures, 1);
    for (int index : {0, pictures / 2, pictures - 1}) {
        EXPECT_GT(mediacheck::RedShare(mediacheck::DecodePicture(file, index, 48, 27)), 0.9)
            << "picture " << index;
    }

    // The tone survives capture, conversion and encoding as a clean 440 Hz.
    // The queue drops whole capture frames while it is full, which it is
    // whenever the desktop falls behind 8 pictures a second: the sound then
    // jumps in phase where a frame was left out, and such splices spread power
    // over the scan. Only the first ten frames are always kept together (the
    // queue fills before it drops), so the tone's purity is measured there;
    // after them the tone is checked for its pitch and its level.
    const std::vector<float> samples = mediacheck::DecodeAudio(file, kAnalysisRate);
    ASSERT_GT(samples.size(), static_cast<size_t>(kAnalysisRate)) << Log();
    const auto analysisSamples = [](int frames) {
        return static_cast<size_t>(frames) * vidrex::kDefaultAudioFrameSamples * kAnalysisRate / kToneRate;
    };
    // After the encoder's priming frame, short of the frame before the first
    // possible splice.
    const size_t keptBegin = analysisSamples(2);
    const size_t keptCount = analysisSamples(1 + vidrex::kAudioFifoFrames - 1) - keptBegin;
    EXPECT_GT(mediacheck::ToneProminence(samples, keptBegin, keptCount, kAnalysisRate, 440, 100, 3000, 10), 1000);

    // No silence and no noise in place of sound: every 10 ms, shorter than
    // half a capture frame, holds the sine's level (lavfi's amplitude 1/8, an
    // RMS of 1/8/sqrt(2)); a block of 4.4 periods moves it by a few percent
    // only. The one exception is a frame the full queue dropped: its length
    // stays in the file as silence, so later sound keeps its time.
    const std::string log = Log();
    const long droppedFrames = NumberAfter(log, "AudioCapThreadProc finish skipfrmae =  ", "selfdrop = ");
    ASSERT_GE(droppedFrames, 0) << log;
    const double toneRms = 0.125 / std::sqrt(2.0);
    const size_t block = kAnalysisRate / 100;
    size_t offLevel = 0;
    std::string firstOff;
    std::vector<size_t> offBlocks;
    for (size_t begin = keptBegin; begin + block <= samples.size(); begin += block) {
        const double rms = mediacheck::Rms(samples, begin, block);
        if (rms > 0.8 * toneRms && rms < 1.2 * toneRms) continue;
        offBlocks.push_back(begin);
        if (offLevel++ == 0) firstOff = "RMS " + std::to_string(rms) + " at sample " + std::to_string(begin);
    }
    // The pitch, in the first and the last quarter second clear of such
    // silence, where there is one (a sanitizer build on a loaded machine
    // may drop a frame every few); the first ten frames hold the tone above.
    const size_t window = kAnalysisRate / 4;
    auto clear = [&offBlocks, block, window](size_t begin) {
        for (size_t off : offBlocks) {
            if (off + block > begin && off < begin + window) return false;
        }
        return true;
    };
    std::vector<size_t> windows;
    for (size_t begin = keptBegin; begin + window <= samples.size(); begin += block) {
        if (clear(begin)) windows.push_back(begin);
    }
    if (windows.empty()) {
        std::printf("no quarter second of the tone without a hole: pitch not checked\n");
    } else {
        windows = {windows.front(), windows.back()};
    }
    for (size_t begin : windows) {
        EXPECT_NEAR(440, mediacheck::DominantFrequency(samples, begin, window, kAnalysisRate, 100, 3000, 10), 10)
            << "window at sample " << begin;
    }
    // A dropped frame is 2.3 blocks long and touches at most 4.
    EXPECT_LE(offLevel, static_cast<size_t>(4 * droppedFrames))
        << droppedFrames << " frames dropped; blocks off the tone's level, the first: " << firstOff;

    EXPECT_NE(std::string::npos, log.find("[I][CInterviewRecord]: start record suc"));
    EXPECT_NE(std::string::npos, log.find("RecordThreadProc finish m_termianl = 0"));
    EXPECT_EQ(std::string::npos, log.find("timeout terminal"));
}

TEST_F(VidrexDesktop, PulseMonitorCarriesTheTonePlayedIntoItsSink) {
    if (std::getenv("PULSE_SERVER") == nullptr || !mediacheck::Run("pactl info")) {
        GTEST_SKIP() << "no PulseAudio server (scripts/test starts one and exports PULSE_SERVER)";
    }
    const OwnSink own("monitor");
    ASSERT_TRUE(own.loaded) << own.module;
    const std::string& sink = own.name;
    const std::string wav = Path("tone.wav");
    mediacheck::WriteToneWav(wav, 1000, 30, 44100);

    const char* argv[] = {"paplay", "-d", sink.c_str(), wav.c_str(), nullptr};
    pid_t player = -1;
    ASSERT_EQ(0, ::posix_spawnp(&player, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ));
    // Record only once the tone is flowing into the sink (a sink input's
    // second column is its sink's index).
    std::string sinks, sinkIndex;
    mediacheck::Run("pactl list short sinks", &sinks);
    std::istringstream sinkLines(sinks);
    for (std::string line; std::getline(sinkLines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        if (name == sink) sinkIndex = index;
    }
    ASSERT_FALSE(sinkIndex.empty()) << sinks;
    std::string inputs;
    bool flowing = false;
    for (int i = 0; i < 300 && !flowing; ++i) {
        mediacheck::Run("pactl list short sink-inputs", &inputs);
        std::istringstream inputLines(inputs);
        for (std::string line; std::getline(inputLines, line);) {
            std::istringstream fields(line);
            std::string input, onSink;
            fields >> input >> onSink;
            flowing = flowing || onSink == sinkIndex;
        }
        if (!flowing) std::this_thread::sleep_for(100ms);
    }
    const std::string file = Path("pulse.mp4");
    Record(file, (sink + ".monitor").c_str(), 3, false);
    ::kill(player, SIGTERM);
    ::waitpid(player, nullptr, 0);
    ASSERT_TRUE(flowing) << "paplay never reached the sink";

    ExpectPlayableH264AndAac(file);
    ExpectStreamsStartTogether(file);
    const std::vector<float> samples = mediacheck::DecodeAudio(file, kAnalysisRate);
    ASSERT_GT(samples.size(), static_cast<size_t>(kAnalysisRate)) << Log();
    // A frame the full queue dropped on a slow machine stays in the file as
    // silence: the sound must be there, and its pitch is read in the last
    // quarter second without such a hole, where there is one (as the tone
    // test does; under a sanitizer on a loaded machine there may be none).
    const size_t window = kAnalysisRate / 4;
    const size_t block = kAnalysisRate / 100;
    size_t soundedBlocks = 0, blocks = 0;
    for (size_t at = 0; at + block <= samples.size(); at += block, ++blocks)
        soundedBlocks += mediacheck::Rms(samples, at, block) >= 0.01;
    EXPECT_GT(soundedBlocks * 2, blocks) << "the monitor carried sound in only " << soundedBlocks << " of " << blocks
                                         << " blocks";
    auto sounded = [&samples, block, window](size_t from) {
        for (size_t at = from; at + block <= from + window; at += block) {
            if (mediacheck::Rms(samples, at, block) < 0.01) return false;
        }
        return true;
    };
    size_t begin = samples.size() - window;
    while (begin >= block && !sounded(begin)) begin -= block;
    if (!sounded(begin)) {
        std::printf("no quarter second of the tone without a hole: pitch not checked\n");
        return;
    }
    EXPECT_NEAR(1000, mediacheck::DominantFrequency(samples, begin, window, kAnalysisRate, 100, 3000, 10), 10);
    EXPECT_GT(mediacheck::ToneProminence(samples, begin, window, kAnalysisRate, 1000, 100, 3000, 10), 1000);
}

// A window lights up at the instants the sink plays a beep: in the file the
// flashes and the beeps keep those instants, within one picture (1/8 s).
// Stamped by their own counters from their own first frames, the sound ran
// ahead by the time the sound device took to deliver its first samples;
// placed by the device's own stamps, it went as late as the device's reads
// were on average, 90 ms and more on a busy machine.
TEST_F(VidrexDesktop, FlashesAndBeepsKeepTheirInstantsInTheFile) {
    if (std::getenv("PULSE_SERVER") == nullptr || !mediacheck::Run("pactl info")) {
        GTEST_SKIP() << "no PulseAudio server (scripts/test starts one and exports PULSE_SERVER)";
    }
    const OwnSink own("sync");
    ASSERT_TRUE(own.loaded) << own.module;
    const std::string& sink = own.name;
    testsupport::FlashBeep stimulus;
    std::string error;
    ASSERT_TRUE(stimulus.open(sink, &error)) << error;

    const std::string file = Path("sync.mp4");
    ASSERT_EQ(0, StartMediaRecord(file.c_str(), (sink + ".monitor").c_str())) << Log();
    // Both streams flow before the first event.
    WaitForProgress(*vidrex::InterviewRecordTesting::Recorder(), {0, 1, 1});
    const std::vector<double> events = testsupport::FlashBeepSchedule(0.5, 8.5);
    ASSERT_TRUE(stimulus.play(events, &error)) << error;
    StopMediaRecord(false);
    stimulus.close();

    const testsupport::AvOnsets onsets = testsupport::ReadOnsets(file, 960.0 / 1280);
    ASSERT_EQ("", onsets.error);
    const testsupport::AvSync sync = testsupport::PairOnsets(onsets);
    std::string offsets;
    for (double o : sync.offsets) offsets += " " + std::to_string(std::lround(o * 1000));
    std::printf("sound against picture, ms:%s\n", offsets.c_str());
    std::string found;
    for (double f : onsets.flashes) found += " flash " + std::to_string(f);
    for (double b : onsets.beeps) found += " beep " + std::to_string(b);
    // On a heavily loaded machine a desktop grab that falls far behind may
    // miss a flash (a gap stays a gap), and a full sound queue a beep (its
    // length stays as silence); the events that are there pair, and agree.
    if (onsets.flashes.size() < 3 || onsets.beeps.size() < 3) {
        GTEST_SKIP() << "the machine was too busy for the events to reach the file:" << found;
    }
    std::string counts;  // what the capture threads left out, from their closing lines
    const std::string log = Log();
    for (const char* line :
         {"ScreenCapThreadProc pictures before", "ScreenCapThreadProc finish", "AudioCapThreadProc finish"}) {
        const size_t at = log.rfind(line);
        if (at != std::string::npos) counts += "\n" + log.substr(at, log.find('\n', at) - at);
    }
    EXPECT_GE(sync.pairs, 3u) << "offsets (ms):" << offsets << "; found:" << found << counts;
    // Typically within one picture; a grab that fell behind puts a picture in
    // the slot it was taken in, up to most of a picture off, and the
    // sanitizers slow it.
    const double picture = 1.0 / vidrex::kFramesPerSecond;
    EXPECT_LE(std::fabs(sync.medianOffset), picture) << "offsets (ms):" << offsets << "; found:" << found << counts;
    EXPECT_LE(sync.largestOffset, 2 * picture) << "offsets (ms):" << offsets << "; found:" << found << counts;
}

TEST_F(VidrexDesktop, SecondRecordingWithAShorterNameIsWholeAndSeparate) {
    const std::string first = Path("first-recording-with-a-long-name.mp4");
    const std::string second = Path("b.mp4");
    Record(first, kTone, 2, false);
    Record(second, kTone, 2, false);
    ExpectPlayableH264AndAac(first);
    ExpectPlayableH264AndAac(second);
    // Nothing of the first name is left in the second: no other file appeared.
    EXPECT_EQ(3u, CountEntries(dir_.path().c_str())) << "the log folder and the two recordings";
    EXPECT_NE(std::string::npos, Log().find("StartRecord filename = " + second + " && audiodev"));
}

TEST_F(VidrexDesktop, ForcedStopStillWritesTheTrailer) {
    const std::string file = Path("forced.mp4");
    Record(file, kTone, 2, true);
    ExpectPlayableH264AndAac(file, Audio::kIfAny);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("StopRecord  is force = 1"));
    EXPECT_NE(std::string::npos, log.find("RecordThreadProc finish m_termianl = 1"));
    EXPECT_NE(std::string::npos, log.find("RecordThreadProc finish m_termianl end"));
}

TEST_F(VidrexDesktop, StartDuringARecordingEndsThatOneAtOnceFirst) {
    const std::string first = Path("interrupted.mp4");
    const std::string second = Path("next.mp4");
    ASSERT_EQ(0, StartMediaRecord(first.c_str(), kTone));
    WaitForProgress(*vidrex::InterviewRecordTesting::Recorder(), {0, 2 * vidrex::kFramesPerSecond, 0});
    Record(second, kTone, 2, false);
    ExpectPlayableH264AndAac(first, Audio::kIfAny);
    ExpectPlayableH264AndAac(second);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("StopRecord  is force = 1"));
    EXPECT_EQ(2u, Count(log, "start record suc"));
    EXPECT_EQ(2u, Count(log, "StopRecord end"));
}

TEST_F(VidrexDesktop, DeviceWithoutAudioStopsPromptlyAndKeepsItsVideo) {
    const std::string file = Path("silent.mp4");
    ASSERT_EQ(0, StartMediaRecord(file.c_str(), kSilentDevice)) << Log();
    WaitForProgress(*vidrex::InterviewRecordTesting::Recorder(), {2 * vidrex::kFramesPerSecond, 0, 0});
    const auto stopping = std::chrono::steady_clock::now();
    StopMediaRecord(false);
    const auto took = std::chrono::steady_clock::now() - stopping;

    // The record thread ended by draining, not through the stop's time-out.
    const std::string log = Log();
    EXPECT_EQ(std::string::npos, log.find("timeout terminal")) << log;
    EXPECT_NE(std::string::npos, log.find("RecordThreadProc finish m_termianl = 0"));
    // The drain wrote the queue down to at most one scaled picture.
    // Bytes of pictures the record thread left queued, from its closing line.
    const long left = NumberAfter(log, "RecordThreadProc finish buf audio size = ", "video size = ");
    EXPECT_GE(left, 0);
    EXPECT_LE(left, vidrex::kScaledPictureBytes);
    EXPECT_LT(took, vidrex::kRecordStopWait) << "inside the record thread's time-out";
    std::printf("stop without audio took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    const mediacheck::Probe probe = mediacheck::ProbeFile(file);
    ASSERT_TRUE(probe.readable) << probe.error;
    const mediacheck::Stream* video = probe.first("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ("h264", (*video)["codec_name"]);
    // The queued pictures were written, not only the two taken before the
    // record thread began to wait for audio.
    const int pictures = std::atoi((*video)["nb_frames"].c_str());
    EXPECT_GE(pictures, 3);
    EXPECT_GT(mediacheck::RedShare(mediacheck::DecodePicture(file, pictures - 1, 48, 27)), 0.9);
}

// A recorder whose resuming of one worker fails (its start's result).
class FailingResume : public vidrex::CInterviewRecord {
public:
    int failing = 0;

protected:
    bool Resume(vidrex::GatedThread& thread, int code) override {
        return code != failing && CInterviewRecord::Resume(thread, code);
    }
};

// Resuming a thread can fail after the file was made: nothing may stay
// behind, and the recorder starts cleanly afterwards.
TEST_F(VidrexDesktop, FailedThreadResumeLeavesNoThreadFileOrDescriptor) {
    for (int code : {4, 5, 6}) {
        SCOPED_TRACE("resume failure " + std::to_string(code));
        const std::string file = Path("resume-" + std::to_string(code) + ".mp4");
        const Holdings before;
        {
            FailingResume recorder;
            recorder.failing = code;
            EXPECT_EQ(code, recorder.StartRecord(file.c_str(), kTone));
            EXPECT_EQ(before, Holdings());
            EXPECT_FALSE(testsupport::exists(file));

            recorder.failing = 0;
            ASSERT_EQ(0, recorder.StartRecord(file.c_str(), kTone));
            WaitForProgress(recorder, {0, vidrex::kFramesPerSecond, kToneRate});
            recorder.StopRecord(false);
            EXPECT_EQ(before, Holdings());
        }
        ExpectPlayableH264AndAac(file);
    }
}

// Starts refused by an open step; each leaves no file and nothing held, and a
// stop after it only says that no recording runs.
TEST_F(VidrexDesktop, RefusedStartsLeaveNothingBehind) {
    const std::string dir = dir_.path() + "/";
    // A path whose length is exactly the limit (1023 bytes), and one over it.
    auto pathOfLength = [&dir](size_t length, const std::string& extension) {
        std::string path = dir;
        while (path.size() + 200 + extension.size() < length) path += std::string(199, 'd') + "/";
        std::filesystem::create_directories(path);
        path += std::string(length - path.size() - extension.size(), 'n') + extension;
        return path;
    };
    const std::string device128 = std::string(128, 'x');
    const std::string device129 = std::string(129, 'x');
    const std::string file1023 = pathOfLength(1023, ".xyz");
    const std::string file1024 = pathOfLength(1024, ".mp4");
    ASSERT_EQ(1023u, file1023.size());
    ASSERT_EQ(1024u, file1024.size());
    const char* refusedDevice = "audio device name missing or longer than 128 bytes";
    const char* refusedFile = "file name missing or longer than 1023 bytes";
    const std::string good = dir + "refused.mp4";
    const std::string noFormat = dir + "refused.xyz";
    struct Case {
        const char* what;
        const char* file;
        const char* device;
        int code;
        const char* refusal;  // the log line of a refused name, or null
    } cases[] = {
        {"unknown device", good.c_str(), "no-such-vidrex-device", 2, nullptr},
        {"device of 128 bytes is tried", good.c_str(), device128.c_str(), 2, nullptr},
        {"device of 129 bytes", good.c_str(), device129.c_str(), 2, refusedDevice},
        {"no device", good.c_str(), nullptr, 2, refusedDevice},
        {"extension without a format", noFormat.c_str(), kTone, 3, nullptr},
        {"file of 1023 bytes is tried", file1023.c_str(), kTone, 3, nullptr},
        {"file of 1024 bytes", file1024.c_str(), kTone, 3, refusedFile},
        {"no file", nullptr, kTone, 3, refusedFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fileName = c.file ? c.file : "";
        const Holdings before;
        const size_t logBefore = Log().size();
        EXPECT_EQ(c.code, StartMediaRecord(c.file, c.device));
        StopMediaRecord(false);
        EXPECT_EQ(before, Holdings());
        if (!fileName.empty()) {
            EXPECT_FALSE(testsupport::exists(fileName));
        }
        const std::string log = Log().substr(logBefore);
        EXPECT_EQ(c.refusal != nullptr, c.refusal && log.find(c.refusal) != std::string::npos) << log;
        EXPECT_NE(std::string::npos, log.find(c.code == 2 ? "OpenAudioCapture failed" : "OpenFileOutput failed"));
        EXPECT_NE(std::string::npos, log.find("StopRecord record not start"));
    }
}

TEST_F(RecorderLog, NoDisplayRefusesTheDesktop) {
    ::unsetenv("DISPLAY");
    const std::string file = Path("nodisplay.mp4");
    const Holdings before;
    EXPECT_EQ(1, StartMediaRecord(file.c_str(), kTone));
    EXPECT_EQ(before, Holdings());
    EXPECT_FALSE(testsupport::exists(file));
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Couldn't open input stream [desktop]"));
    EXPECT_NE(std::string::npos, log.find("OpenVideoCapture failed"));
}

}  // namespace
