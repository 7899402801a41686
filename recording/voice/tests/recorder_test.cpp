// The recorder on the audio double: formats, chunks, mixing, silence for a
// pause, and what ends a recording.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "media_check.h"
#include "output_format.h"
#include "sonrex.h"
#include "voice_check.h"
#include "mp3_stream.h"
#include "second_mixer.h"
#include "audio/endpoint_testing.h"
#include "voice_recorder_testing.h"

namespace {

using audio::Flow;
using audio::Format;
using voicecheck::Chunks;
using voicecheck::VoiceTest;
using voicecheck::WaitFor;

size_t ThreadCount() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// A joined thread leaves /proc/self/task a little after the join returns:
// the kernel wakes the joiner before it has released the thread.
bool ThreadsBackTo(size_t count) {
    return WaitFor([count] { return ThreadCount() == count; });
}

TEST(SonrexOutputFormat, RateChannelsAndBytesOfOneSecond) {
    struct Case {
        int micChannels, micRate, cardChannels, cardRate;
        int rate, channels, bytes;
    } cases[] = {
        {1, 16000, 2, 48000, 16000, 1, 32000},   // the mono device sets the channels
        {2, 48000, 2, 44100, 32000, 2, 128000},  // both above 32 kHz: 64000 bytes a channel
        {1, 96000, 2, 48000, 32000, 1, 64000},
        {2, 8000, 1, 16000, 8000, 1, 16000},
        {2, 22050, 2, 32000, 22050, 2, 88200},
    };
    for (const Case& c : cases) {
        const sonrex::DeviceFormat mic{c.micChannels * 2, c.micRate * c.micChannels * 2, c.micChannels, c.micRate};
        const sonrex::DeviceFormat card{c.cardChannels * 2, c.cardRate * c.cardChannels * 2, c.cardChannels,
                                        c.cardRate};
        const sonrex::OutputFormat out = sonrex::OutputFormatOf(mic, card);
        EXPECT_EQ(c.rate, out.rate) << c.micRate << "/" << c.cardRate;
        EXPECT_EQ(c.channels, out.channels);
        EXPECT_EQ(c.bytes, out.bytesPerSecond) << "n is rate x channels x 2";
        EXPECT_EQ(c.channels == 1 ? sonrex::kMp3ModeMono : sonrex::kMp3ModeJointStereo, out.mode);
    }
}

// Devices already in the output format are mixed sample for sample, with no
// resampler's delay or rounding: (card + microphone) / 2, to the extremes.
TEST(SonrexMixer, DevicesInTheOutputFormatMixExactly) {
    for (const int channels : {1, 2}) {
        constexpr int kRate = 16000;
        SCOPED_TRACE(channels);
        const sonrex::DeviceFormat device{channels * 2, kRate * channels * 2, channels, kRate};
        const size_t count = static_cast<size_t>(kRate) * channels;
        std::vector<int16_t> mic(count), card(count);
        for (size_t i = 0; i < count; ++i) {
            mic[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : (i * 7919) % 65536 - 32768);
            card[i] = static_cast<int16_t>(i % 5 == 0 ? 32767 : (i * 104729) % 65536 - 32768);
        }
        sonrex::SecondMixer mixer;
        ASSERT_EQ(0, mixer.Init(device, device, sonrex::OutputFormatOf(device, device)));
        bool micOk = false, cardOk = false;
        mixer.Convert(reinterpret_cast<const uint8_t*>(mic.data()), reinterpret_cast<const uint8_t*>(card.data()),
                      &micOk, &cardOk);
        ASSERT_TRUE(micOk && cardOk);
        ASSERT_TRUE(mixer.Mix(nullptr));
        ASSERT_EQ(count, mixer.samples());
        size_t wrong = 0;
        for (size_t i = 0; i < count; ++i) wrong += mixer.mixed()[i] != (card[i] + mic[i]) / 2;
        EXPECT_EQ(0u, wrong);
    }
}

// The seconds of one stream, cut into chunks: each chunk starts on a frame
// and is padded to 4000 bytes, the chunks together play as one stream (the
// end flushed into the last), and a chunk alone still decodes to about its
// second, its frames carrying all their own data.
TEST(SonrexChunk, SecondsOfOneStreamConcatenateWithNoGap) {
    struct Case {
        int rate, mode, fileRate;
    } cases[] = {
        {16000, sonrex::kMp3ModeMono, 16000},
        {32000, sonrex::kMp3ModeJointStereo, 16000},
        {8000, sonrex::kMp3ModeMono, 8000},
        {22050, sonrex::kMp3ModeJointStereo, 22050},
    };
    constexpr int kSeconds = 4;
    constexpr size_t kFrame = 576;  // every rate here is below 32 kHz
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.mode == sonrex::kMp3ModeMono ? " mono" : " stereo"));
        const int channels = c.mode == sonrex::kMp3ModeMono ? 1 : 2;
        sonrex::Mp3Stream stream;
        ASSERT_TRUE(stream.Open(c.rate, c.rate, c.mode));
        std::vector<int16_t> second(static_cast<size_t>(c.rate) * channels);
        std::string file;
        std::vector<uint8_t> chunk;
        for (int s = 0; s < kSeconds; ++s) {
            for (size_t i = 0; i < second.size(); ++i) {
                const double t = static_cast<double>(s) + static_cast<double>(i / channels) / c.rate;
                second[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * t));
            }
            ASSERT_TRUE(sonrex::EncodeSecond(&stream, second.data(), second.size(), &chunk));
            if (s + 1 == kSeconds) {
                ASSERT_TRUE(stream.Flush(&chunk));
            }
            sonrex::PadChunk(&chunk);
            ASSERT_EQ(static_cast<size_t>(sonrex::kChunkBytes), chunk.size());
            file.append(chunk.begin(), chunk.end());
        }
        const std::string path = dir.file("stream.mp3");
        testsupport::writeFile(path, file);
        ASSERT_EQ(static_cast<size_t>(kSeconds), Chunks(path).size()) << "every chunk starts on a frame";
        voicecheck::ExpectOneGaplessStream(mediacheck::DecodeAudio(path, c.fileRate), kSeconds, c.fileRate);

        testsupport::writeFile(path, file.substr(sonrex::kChunkBytes, sonrex::kChunkBytes));
        const std::vector<float> alone = mediacheck::DecodeAudio(path, c.fileRate);
        EXPECT_NEAR(static_cast<double>(c.fileRate), static_cast<double>(alone.size()), kFrame);
        EXPECT_GT(voicecheck::Rms(alone, kFrame, alone.size() - kFrame), 0.1) << "the second chunk alone";
    }
}

// Each pair of native formats records three seconds from devices that hold
// exactly three seconds; the file is three 4000-byte chunks of MP3 that
// decode to about three seconds at the encoder's rate.
TEST_F(VoiceTest, DevicePairsGiveTheirOutputFormat) {
    struct Case {
        Format card, mic;
        int fileRate, fileChannels;
    } cases[] = {
        {Format::Pcm16(2, 48000), Format::Pcm16(1, 16000), 16000, 1},
        {Format::Pcm16(2, 48000), Format::Pcm16(2, 44100), 16000, 2},  // 32 kHz output, written at 16 kHz
        {Format::Pcm16(2, 8000), Format::Pcm16(1, 8000), 8000, 1},
        // No rate of the probe's list: the mix format is taken.
        {Format::Pcm16(2, 22050), Format::Pcm16(2, 22050), 22050, 2},
    };
    constexpr int kSeconds = 3;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.card.rate) + "/" + std::to_string(c.mic.rate));
        FreshDevices(c.card, c.mic, kSeconds);
        Install();
        const std::string name = "pair" + std::to_string(index++) + ".mp3";
        ::unlink((dir_.path() + "/TaviraData/Record.log").c_str());
        const size_t threadsBefore = ThreadCount();
        ASSERT_TRUE(StartRecord(name.c_str())) << Log();
        ASSERT_TRUE(WaitSeconds(kSeconds)) << Log();
        StopRecord();
        EXPECT_TRUE(ThreadsBackTo(threadsBefore))
            << ThreadCount() << " threads, " << threadsBefore << " before: every thread of the recording was joined";

        const std::vector<std::string> chunks = Chunks(Recording(name));
        EXPECT_EQ(static_cast<size_t>(kSeconds), chunks.size()) << "size " << testsupport::readFile(Recording(name)).size();
        const mediacheck::Probe probe = mediacheck::ProbeFile(Recording(name));
        ASSERT_TRUE(probe.readable) << probe.error;
        const mediacheck::Stream* audio = probe.first("audio");
        ASSERT_NE(nullptr, audio);
        EXPECT_EQ("mp3", (*audio)["codec_name"]);
        EXPECT_EQ(std::to_string(c.fileRate), (*audio)["sample_rate"]);
        EXPECT_EQ(std::to_string(c.fileChannels), (*audio)["channels"]);
        const std::vector<float> samples = mediacheck::DecodeAudio(Recording(name), 8000);
        EXPECT_NEAR(kSeconds, samples.size() / 8000.0, 0.5);

        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find("SoundCard:nChannels = " + std::to_string(c.card.channels) +
                                              ", nSamplesPerSec = " + std::to_string(c.card.rate) + " is  supported"));
        EXPECT_NE(std::string::npos, log.find("Microphone:nChannels = " + std::to_string(c.mic.channels) +
                                              ", nSamplesPerSec = " + std::to_string(c.mic.rate) + " is  supported"));
        // 16 and 22.05 kHz are not in the probe's list of rates.
        const bool listed = c.card.rate != 22050 && c.mic.rate != 22050 && c.mic.rate != 16000;
        EXPECT_EQ(!listed, log.find("use the defaut WAVEFORMA") != std::string::npos);
        audio::SetBackendForTesting(nullptr);
    }
}

// A recording is one stream cut into its seconds: it plays as long as it
// recorded, with no hole where one chunk meets the next, and the file keeps a
// chunk of 4000 bytes a second (the last one holds the stream's end).
TEST_F(VoiceTest, RecordingPlaysAsLongAsItRecordedWithNoGapBetweenSeconds) {
    struct Case {
        Format card, mic;
        int fileRate;
    } cases[] = {
        {Format::Pcm16(2, 48000), Format::Pcm16(1, 16000), 16000},
        {Format::Pcm16(2, 48000), Format::Pcm16(2, 44100), 16000},  // 32 kHz stereo, written at 16 kHz
        {Format::Pcm16(2, 8000), Format::Pcm16(1, 8000), 8000},
    };
    constexpr int kSeconds = 5;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.card.rate) + "/" + std::to_string(c.mic.rate));
        FreshDevices(c.card, c.mic, kSeconds);
        fake_->device(Flow::kCapture).amplitude = 0;  // the card's tone alone
        Install();
        const std::string name = "steady" + std::to_string(index++) + ".mp3";
        ASSERT_TRUE(StartRecord(name.c_str())) << Log();
        ASSERT_TRUE(WaitSeconds(kSeconds)) << Log();
        StopRecord();
        EXPECT_EQ(static_cast<size_t>(kSeconds), Chunks(Recording(name)).size())
            << "size " << testsupport::readFile(Recording(name)).size();
        voicecheck::ExpectOneGaplessStream(mediacheck::DecodeAudio(Recording(name), c.fileRate), kSeconds,
                                           c.fileRate);
        audio::SetBackendForTesting(nullptr);
    }
}

TEST_F(VoiceTest, MixCarriesBothDevicesTones) {
    fake_->device(Flow::kRender).toneHz = 440;
    fake_->device(Flow::kCapture).toneHz = 1000;
    fake_->device(Flow::kRender).frameBudget = 4 * 48000;
    fake_->device(Flow::kCapture).frameBudget = 4 * 16000;
    Install();
    ASSERT_TRUE(StartRecord("mix.mp3"));
    ASSERT_TRUE(WaitSeconds(4)) << Log();
    StopRecord();
    const std::vector<float> samples = mediacheck::DecodeAudio(Recording("mix.mp3"), 16000);
    ASSERT_GT(samples.size(), 3u * 16000);
    for (double tone : {440.0, 1000.0}) {
        EXPECT_GT(mediacheck::ToneProminence(samples, 16000, 16000, 16000, tone, 100, 3000, 10), 100) << tone;
    }
}

// A null capture buffer is posted as silence of its length: no second is lost.
TEST_F(VoiceTest, NullBufferKeepsTheSecondWhole) {
    fake_->device(Flow::kRender).frameBudget = 2 * 48000;
    fake_->device(Flow::kCapture).frameBudget = 2 * 16000;
    fake_->device(Flow::kCapture).nullPackets = {3};
    Install();
    ASSERT_TRUE(StartRecord("holes.mp3"));
    ASSERT_TRUE(WaitSeconds(2)) << Log();
    StopRecord();
    EXPECT_TRUE(LogHas("pData is NULL"));
    EXPECT_EQ(2u, Chunks(Recording("holes.mp3")).size());
}

int64_t BirthTime(const std::string& path) {
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)) return -1;
    return st.stx_btime.tv_sec;
}

// A first start writes no silence; a restart 30 s after the file's two
// recorded seconds owes it 30 silent chunks, written before the live audio.
TEST_F(VoiceTest, RestartAfterAPauseFillsTheGapWithSilence) {
    fake_->device(Flow::kRender).frameBudget = 2 * 48000;
    fake_->device(Flow::kCapture).frameBudget = 2 * 16000;
    Install();
    ASSERT_TRUE(StartRecord("lesson.mp3"));
    ASSERT_TRUE(WaitSeconds(2)) << Log();
    StopRecord();
    EXPECT_TRUE(LogHas("the delay is 0"));
    ASSERT_EQ(2u, Chunks(Recording("lesson.mp3")).size());

    const int64_t born = BirthTime(Recording("lesson.mp3"));
    if (born < 0) GTEST_SKIP() << "the file system keeps no birth time";
    sonrex::SetClockForTesting([born] { return born + 2 + 30; });
    fake_->device(Flow::kRender).frameBudget = 4 * 48000;
    fake_->device(Flow::kCapture).frameBudget = 4 * 16000;
    ASSERT_TRUE(StartRecord("lesson.mp3"));
    ASSERT_TRUE(WaitSeconds(2)) << Log();
    StopRecord();
    EXPECT_TRUE(LogHas("the delay is 30")) << Log();
    EXPECT_TRUE(LogHas("exit AddSlience at the end"));

    const std::vector<std::string> chunks = Chunks(Recording("lesson.mp3"));
    ASSERT_EQ(34u, chunks.size());
    const std::string scratch = dir_.file("part.mp3");
    const std::vector<float> gap = voicecheck::DecodeChunks(chunks, 2, 32, 8000, scratch);
    ASSERT_GT(gap.size(), 25u * 8000);
    EXPECT_LT(voicecheck::Rms(gap, 0, gap.size()), 0.001) << "the 30 chunks after the first recording are silent";
    const std::vector<float> live = voicecheck::DecodeChunks(chunks, 32, 34, 8000, scratch);
    EXPECT_GT(voicecheck::Rms(live, 4000, 8000), 0.05) << "the live seconds come after the silence";
    // Three streams (both recordings and the gap) play as long as the 34 seconds, plus their slack.
    const std::vector<float> whole = mediacheck::DecodeAudio(Recording("lesson.mp3"), 16000);
    EXPECT_GE(whole.size(), 34u * 16000);
    EXPECT_LE(whole.size(), 34u * 16000 + 3 * voicecheck::kStreamSlackSamples);
}

// Where the file system keeps no birth time, the pause runs from the file's
// last write; the recorded seconds are not taken off again.
TEST_F(VoiceTest, WithoutABirthTimeThePauseRunsFromTheLastWrite) {
    const std::string path = dir_.file("kept.mp3");
    testsupport::writeFile(path, std::string(3 * sonrex::kChunkBytes, '\0'));
    constexpr int64_t kLastWrite = 1800000000;
    const struct timespec times[2] = {{kLastWrite, 0}, {kLastWrite, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    sonrex::HideBirthTimeForTesting(true);
    for (int pause : {0, 30, 3600}) {
        sonrex::SetClockForTesting([pause] { return kLastWrite + pause; });
        EXPECT_EQ(pause, sonrex::GetSilenceSeconds(path));
    }
}

// A stop that arrives while a second is mixed ends the processing there: the
// half-mixed second is not encoded, and nothing reopens the file after it.
TEST_F(VoiceTest, StopDuringTheMixWritesNothingAfterIt) {
    fake_->device(Flow::kRender).frameBudget = 2 * 48000;
    fake_->device(Flow::kCapture).frameBudget = 2 * 16000;
    sonrex::StopAtMixForTesting(true);
    Install();
    ASSERT_TRUE(StartRecord("stopmix.mp3"));
    EXPECT_TRUE(WaitLog("exit ProcessBuffer at line-384 when got exit message")) << Log();
    StopRecord();
    EXPECT_TRUE(LogHas("exit ProcessBuffer at the end"));
    EXPECT_EQ(0, sonrex::SecondsWrittenForTesting());
    EXPECT_EQ(0u, testsupport::readFile(Recording("stopmix.mp3")).size()) << "nothing was written after the stop";
}

TEST_F(VoiceTest, EncoderThatRefusesItsConfigurationEndsTheRecording) {
    // 1 kHz is no MP3 rate; the probe falls back to it as the mix format.
    fake_->device(Flow::kRender).native = Format::Pcm16(1, 1000);
    fake_->device(Flow::kCapture).native = Format::Pcm16(1, 1000);
    Install();
    ASSERT_TRUE(StartRecord("refused.mp3"));
    EXPECT_TRUE(WaitLog("ERRORR in beInitStream.")) << Log();
    EXPECT_TRUE(WaitLog("exit souncard at the end"));
    EXPECT_TRUE(WaitLog("exit microphone at the end"));
    StopRecord();
    EXPECT_FALSE(testsupport::exists(Recording("refused.mp3")));
}

TEST_F(VoiceTest, FailingSupportProbeEndsARunningRecording) {
    Install();
    ASSERT_TRUE(StartRecord("probe.mp3"));
    ASSERT_TRUE(WaitSeconds(1)) << Log();
    fake_->Fail(audio::Step::kDefaultEndpoint, audio::kNotFound, Flow::kCapture, audio::FakeAudio::ThreadName());
    EXPECT_FALSE(IsSupportRecord());
    EXPECT_TRUE(LogHas("exit on some errors at line-1019 the error is -3"));
    EXPECT_TRUE(WaitLog("exit souncard at the end"));
    EXPECT_TRUE(WaitLog("exit microphone at the end"));
    EXPECT_TRUE(WaitFor([this] { return fake_->running(Flow::kRender) + fake_->running(Flow::kCapture) == 0; }));
    StopRecord();
    EXPECT_TRUE(LogHas("stop record"));
}

// A start during a recording ends it first: every thread of the first one has
// logged its end before the devices are probed again.
TEST_F(VoiceTest, StartDuringARecordingJoinsItsThreadsBeforeProbing) {
    Install();
    const size_t threadsBefore = ThreadCount();
    ASSERT_TRUE(StartRecord("first.mp3"));
    ASSERT_TRUE(WaitSeconds(1)) << Log();
    ASSERT_TRUE(StartRecord("second.mp3"));
    ASSERT_TRUE(WaitSeconds(1)) << Log();
    StopRecord();
    EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";

    const std::string log = Log();
    const size_t secondStart = log.find("---start\n", log.find("the filename is second.mp3"));
    ASSERT_NE(std::string::npos, secondStart) << log;
    for (const char* end : {"exit souncard at the end", "exit microphone at the end", "exit ProcessBuffer at the end"}) {
        EXPECT_LT(log.find(end), secondStart) << end;
        EXPECT_NE(std::string::npos, log.find(end, secondStart)) << end << " of the second recording";
    }
    EXPECT_FALSE(Chunks(Recording("first.mp3")).empty());
    EXPECT_FALSE(Chunks(Recording("second.mp3")).empty());
}

TEST_F(VoiceTest, NotOneFileNameIsRefused) {
    Install();
    for (const char* name : {"", ".", "..", "a/b.mp3", "..\\b.mp3"}) {
        EXPECT_FALSE(StartRecord(name)) << name;
    }
    EXPECT_FALSE(StartRecord(nullptr));
    EXPECT_TRUE(LogHas("the filename is not one file name"));
    EXPECT_EQ(0, fake_->running(Flow::kRender));
}

// Every failing step of the probe and of both capture threads logs its line
// and ends the recording; StopRecord then joins what is left.
TEST_F(VoiceTest, EachFailingStepLogsItsLineAndEndsTheRecording) {
    using audio::Step;
    const std::string me = audio::FakeAudio::ThreadName();
    struct Case {
        Step step;
        Flow flow;
        std::string thread;
        int fromCall;
        const char* line;
        bool offList = false;  // a render format the probe's list lacks: the mix format is asked for
    } cases[] = {
        // The probe, on the caller's thread: StartRecord answers false.
        {Step::kCreateEnumerator, Flow::kRender, me, 1, "exit on some errors at line-1011"},
        {Step::kDefaultEndpoint, Flow::kRender, me, 1, "exit on some errors at line-1019"},
        {Step::kDefaultEndpoint, Flow::kCapture, me, 1, "exit on some errors at line-1019"},
        {Step::kActivateClient, Flow::kCapture, me, 1, "exit on some errors at line-1029"},
        {Step::kInitialize, Flow::kRender, me, 1, "Initialize exit on some errors at line-1083"},
        {Step::kMixFormat, Flow::kRender, me, 1, "exit on some errors at line-1076", true},
        {Step::kBufferSize, Flow::kCapture, me, 1, "GetBufferSize exit on some errors at line-1109"},
        {Step::kCaptureClient, Flow::kRender, me, 1, "GetService exit on some errors at line-1122"},
        {Step::kStart, Flow::kCapture, me, 1, "Start exit on some errors at line-1135"},
        {Step::kNextPacketSize, Flow::kRender, me, 1, "GetNextPacketSize exit on some errors at line-1155"},
        // The sound-card thread.
        {Step::kCreateEnumerator, Flow::kRender, "sonrex-card", 1, "CoCreateInstance exit on some errors at line-511"},
        {Step::kDefaultEndpoint, Flow::kRender, "sonrex-card", 1, "GetDefaultAudioEndpoint exit on some errors at line-522"},
        {Step::kActivateClient, Flow::kRender, "sonrex-card", 1, "Activate exit on some errors at line-534"},
        {Step::kInitialize, Flow::kRender, "sonrex-card", 1, "Initialize exit on some errors at line-555"},
        {Step::kBufferSize, Flow::kRender, "sonrex-card", 1, "GetBufferSize exit on some errors at line-567"},
        {Step::kCaptureClient, Flow::kRender, "sonrex-card", 1, "GetService exit on some errors at line-579"},
        {Step::kStart, Flow::kRender, "sonrex-card", 1, "Start exit on some errors at line-590"},
        {Step::kNextPacketSize, Flow::kRender, "sonrex-card", 1, "---exit on some errors at line-615"},
        {Step::kGetBuffer, Flow::kRender, "sonrex-card", 1, "---exit on some errors at line-632"},
        {Step::kReleaseBuffer, Flow::kRender, "sonrex-card", 1, "ReleaseBuffer exit on some errors at line-663"},
        {Step::kNextPacketSize, Flow::kRender, "sonrex-card", 2, "GetNextPacketSize exit on some errors at line-675"},
        // The microphone thread.
        {Step::kCreateEnumerator, Flow::kCapture, "sonrex-mic", 1, "CoCreateInstance exit on some errors at line-717"},
        {Step::kDefaultEndpoint, Flow::kCapture, "sonrex-mic", 1, "GetDefaultAudioEndpoint exit on some errors at line-729"},
        {Step::kActivateClient, Flow::kCapture, "sonrex-mic", 1, "Activate exit on some errors at line-741"},
        {Step::kInitialize, Flow::kCapture, "sonrex-mic", 1, "Initialize exit on some errors at line-763"},
        {Step::kBufferSize, Flow::kCapture, "sonrex-mic", 1, "GetBufferSize exit on some errors at line-776"},
        {Step::kCaptureClient, Flow::kCapture, "sonrex-mic", 1, "GetService exit on some errors at line-789"},
        {Step::kStart, Flow::kCapture, "sonrex-mic", 1, "Start exit on some errors at line-802"},
        {Step::kNextPacketSize, Flow::kCapture, "sonrex-mic", 1, "GetNextPacketSize exit on some errors at line-827"},
        {Step::kGetBuffer, Flow::kCapture, "sonrex-mic", 1, "GetBuffer exit on some errors at line-845"},
        {Step::kReleaseBuffer, Flow::kCapture, "sonrex-mic", 1, "ReleaseBuffer exit on some errors at line-877"},
        {Step::kNextPacketSize, Flow::kCapture, "sonrex-mic", 2, "GetNextPacketSize exit on some errors at line-889"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fake_ = std::make_unique<audio::FakeAudio>();
        fake_->device(Flow::kRender).frameBudget = 10 * 48000;
        fake_->device(Flow::kCapture).frameBudget = 10 * 16000;
        if (c.offList) fake_->device(Flow::kRender).native = Format::Pcm16(2, 22050);
        // The enumerator is made before the flow is known.
        fake_->Fail(c.step, -77, c.flow, c.thread, c.fromCall, c.step == Step::kCreateEnumerator);
        Install();
        ::unlink((dir_.path() + "/TaviraData/Record.log").c_str());
        const bool probeFails = c.thread == me;
        EXPECT_EQ(!probeFails, StartRecord("steps.mp3"));
        EXPECT_TRUE(WaitLog(std::string(c.line) + " the error is -77")) << Log();
        if (probeFails) {
            EXPECT_TRUE(LogHas("GetSampleAndSize error"));
        } else {
            // The other capture thread ends on the stop flag.
            const bool card = c.thread == "sonrex-card";
            EXPECT_TRUE(WaitLog(card ? "exit microphone at the end" : "exit souncard at the end")) << Log();
            EXPECT_FALSE(LogHas(card ? "exit souncard at the end" : "exit microphone at the end"));
        }
        StopRecord();
        EXPECT_EQ(0, fake_->running(Flow::kRender) + fake_->running(Flow::kCapture));
        audio::SetBackendForTesting(nullptr);
    }
}

TEST_F(VoiceTest, MicrophoneStopFailureIsLogged) {
    fake_->Fail(audio::Step::kStop, -77, Flow::kCapture, "sonrex-mic");
    Install();
    ASSERT_TRUE(StartRecord("stopfail.mp3"));
    ASSERT_TRUE(WaitSeconds(1)) << Log();
    StopRecord();
    EXPECT_TRUE(LogHas("Stop exit on some errors at line-904 the error is -77"));
    EXPECT_TRUE(LogHas("exit RecordMicrophone at line-"));
    EXPECT_FALSE(LogHas("exit microphone at the end"));
    EXPECT_TRUE(LogHas("exit souncard at the end"));
    EXPECT_TRUE(LogHas("exit ProcessBuffer at the end"));
}

}  // namespace
