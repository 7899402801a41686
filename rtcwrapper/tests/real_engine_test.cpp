// The wrapper library as the client loads it: libLmOrvexSdk.so over the real
// orvexrtc, which loads the media engine from its own folder. The engine's
// devices come from a control file; its playout goes nowhere, so no sound
// server is needed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lm_orvex_sdk.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kControlFile[] = R"({
  "microphones": [{"id": "mic-desk", "name": "Desk Microphone", "tone_hz": 440},
                  {"id": "mic-quiet", "name": "Quiet Microphone", "tone_hz": 0}],
  "speakers": [{"id": "spk-main", "name": "Main Speakers"}, {"id": "spk-head", "name": "Headset"}],
  "cameras": [{"id": "/dev/video7", "name": "Front Camera"}],
  "recording_device": "mic-desk", "playback_device": "spk-main", "playout": "null"})";

constexpr milliseconds kMicTestPeriod{300};
// Bounds for a loaded machine under the sanitizers; reached only on failure.
constexpr milliseconds kWaitBound{20000};

// What the wrapper's callback delivered: each 2325 with its arrival time;
// every record is freed as it arrives.
struct Volume {
    Clock::time_point at;
    int total;
};

class Events {
public:
    static Events& Get() {
        static Events events;
        return events;
    }
    static void Callback(int code, void* data) {
        Events& self = Get();
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            if (code == ORVEX_EVENT_AUDIO_VOLUME && data != nullptr)
                self.volumes_.push_back({Clock::now(), static_cast<tAudioVolumeInfo*>(data)->totalVolume});
        }
        self.changed_.notify_all();
        OrvexFreeRecord(code, data);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        volumes_.clear();
    }
    std::vector<Volume> Volumes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return volumes_;
    }
    // The first `count` reports, or fewer when they do not come in time.
    std::vector<Volume> WaitForVolumes(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kWaitBound, [&] { return volumes_.size() >= count; });
        return {volumes_.begin(), volumes_.begin() + std::min(count, volumes_.size())};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Volume> volumes_;
};

std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// The threads of the process, once they are back to `expected` or the bound passed.
std::set<std::string> ThreadsSettleTo(const std::set<std::string>& expected) {
    const Clock::time_point end = Clock::now() + kWaitBound;
    std::set<std::string> now = ThreadIds();
    while (now != expected && Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(20));
        now = ThreadIds();
    }
    return now;
}

// A short 48 kHz mono PCM16 WAV of a tone.
std::string ToneWav() {
    constexpr uint32_t kRate = 48000, kSamples = kRate / 5;
    std::string data;
    for (uint32_t i = 0; i < kSamples; ++i) {
        const int16_t sample = (i / 50) % 2 ? 8000 : -8000;
        data.append(reinterpret_cast<const char*>(&sample), 2);
    }
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
           u32(kRate) + u32(kRate * 2) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
}

// Each test runs the wrapper over an engine reading its own control file,
// with the SDK's data folder in a temporary one, and ends uninitialised.
class RealEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeFile(dir_.file("devices.json"), kControlFile);
        setenv("ORVEX_ENGINE_CONFIG", dir_.file("devices.json").c_str(), 1);
        setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
        Events::Get().Clear();
        // ThreadSanitizer starts a thread of its own with the process's first
        // thread; one started and ended here puts it in the baseline.
        std::thread([] {}).join();
        threadsBefore_ = ThreadIds();
    }
    void TearDown() override {
        Orvex_ReleaseVieManger();
        Orvex_ReleaseVoeManger();
        Orvex_Uninit();
        unsetenv("ORVEX_ENGINE_CONFIG");
        unsetenv("LOCALAPPDATA");
    }

    testsupport::TempDir dir_;
    std::set<std::string> threadsBefore_;
};

using ListCall = int (*)(tDeviceInfo**);

TEST_F(RealEngineTest, ListsAreTheControlFilesDevices) {
    ASSERT_EQ(Orvex_Init(&Events::Callback), 0);
    using Devices = std::vector<std::pair<std::string, std::string>>;  // (id, name)
    const std::vector<std::tuple<const char*, ListCall, Devices>> lists = {
        {"microphones", Orvex_GetMicList, {{"mic-desk", "Desk Microphone"}, {"mic-quiet", "Quiet Microphone"}}},
        {"speakers", Orvex_GetSpeakerList, {{"spk-main", "Main Speakers"}, {"spk-head", "Headset"}}},
        {"cameras", Orvex_GetCamList, {{"/dev/video7", "Front Camera"}}},
    };
    for (const auto& [what, call, expected] : lists) {
        SCOPED_TRACE(what);
        tDeviceInfo* list = nullptr;
        const int count = call(&list);
        ASSERT_EQ(count, static_cast<int>(expected.size()));
        ASSERT_NE(list, nullptr);
        Devices got;
        for (int i = 0; i < count; ++i) got.emplace_back(list[i].id, list[i].name);
        std::free(list);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(RealEngineTest, SelectionsReadBack) {
    ASSERT_EQ(Orvex_Init(&Events::Callback), 0);
    char id[128] = {};
    // The file's choices before any selection.
    ASSERT_EQ(Orvex_GetActiveMic(id), 0);
    EXPECT_STREQ(id, "mic-desk");
    ASSERT_EQ(Orvex_GetActiveSpeaker(id), 0);
    EXPECT_STREQ(id, "spk-main");
    Orvex_GetActiveCam(id);
    EXPECT_STREQ(id, "/dev/video7");

    EXPECT_EQ(Orvex_SetUseMic("mic-quiet"), 0);
    ASSERT_EQ(Orvex_GetActiveMic(id), 0);
    EXPECT_STREQ(id, "mic-quiet");
    // An id the engine does not list changes nothing. (The SDK queues the
    // selection and answers before the engine, so the result says nothing.)
    Orvex_SetUseMic("mic-gone");
    ASSERT_EQ(Orvex_GetActiveMic(id), 0);
    EXPECT_STREQ(id, "mic-quiet");
    EXPECT_EQ(Orvex_SetUseCam("/dev/video7"), 0);
    Orvex_SetUseCam("/dev/video0");
    Orvex_GetActiveCam(id);
    EXPECT_STREQ(id, "/dev/video7");
}

// The engine reports the level at the asked interval: the k-th report cannot
// come before k-1 intervals, less one for a report already due at the start.
TEST_F(RealEngineTest, MicTestReportsTheLevelEvery300msUntilStopped) {
    ASSERT_EQ(Orvex_Init(&Events::Callback), 0);
    constexpr size_t kReports = 6;
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(Orvex_StartMicTest("mic-desk"), 0);
    const std::vector<Volume> reports = Events::Get().WaitForVolumes(kReports);
    ASSERT_EQ(reports.size(), kReports);
    EXPECT_GE(reports.back().at - started, (kReports - 2) * kMicTestPeriod);
    for (const Volume& report : reports) EXPECT_GT(report.total, 0);

    ASSERT_EQ(Orvex_StopMicTest(), 0);
    // Reports made before the stop may still be on their way, even late on a
    // loaded machine; once ten intervals have passed none may follow. Still
    // running, the test would add about seven in the second window.
    std::this_thread::sleep_for(10 * kMicTestPeriod);
    const size_t settled = Events::Get().Volumes().size();
    std::this_thread::sleep_for(7 * kMicTestPeriod);
    EXPECT_EQ(Events::Get().Volumes().size(), settled);
}

// Device tests run threads of the media engine; whether they were stopped
// first or not, releasing the managers and the engine ends every one.
TEST_F(RealEngineTest, ReleaseAndUninitLeaveNoThread) {
    const std::string wav = dir_.file("ring.wav");
    testsupport::writeFile(wav, ToneWav());
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "tests stopped first" : "tests left running");
        Events::Get().Clear();
        ASSERT_EQ(Orvex_Init(&Events::Callback), 0);
        tDeviceInfo* list = nullptr;
        ASSERT_EQ(Orvex_GetMicList(&list), 2);
        std::free(list);
        EXPECT_EQ(Orvex_StartMicTest("mic-desk"), 0);
        EXPECT_EQ(Orvex_StartPlayerTest("spk-head", wav.c_str()), 0);
        EXPECT_EQ(Orvex_StartCamTest("/dev/video7", nullptr), 0);
        EXPECT_GT(ThreadIds().size(), threadsBefore_.size());
        if (stopFirst) {
            EXPECT_EQ(Orvex_StopCamTest(), 0);
            EXPECT_EQ(Orvex_StopPlayerTest(), 0);
            EXPECT_EQ(Orvex_StopMicTest(), 0);
            EXPECT_EQ(Orvex_ReleaseVieManger(), 0);
            EXPECT_EQ(Orvex_ReleaseVoeManger(), 0);
        }
        EXPECT_EQ(Orvex_Uninit(), 0);
        EXPECT_EQ(ThreadsSettleTo(threadsBefore_), threadsBefore_);
    }
}

}  // namespace
