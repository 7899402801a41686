/*
 * Drives the library's device calls against two sources: a JSON file named by TANDEMA_DEVICES,
 * and, with that variable unset, a PulseAudio daemon started for the test. Each fixture sets the
 * environment before the first library call and stops running device tests in TearDown. Both read
 * lists through one helper that copies the returned array and frees it. Levels arrive on another
 * thread, so the callback stores them in globals under a mutex; a test clears these first, starts
 * recording and then waits on the condition variable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tandema_test_support.h"
#include "test_support.h"

extern char** environ;

using namespace tandematest;

namespace {

// Keeps the getter's return value as it came, so a negative result stays distinct from an empty
// list; entries is filled only when the count is positive.
struct DeviceList {
    std::vector<TandemaDevice> entries;
    int count = -1;
};

DeviceList list(int (*get)(TandemaDevice**)) {
    // Starts as a non-null marker, so the null check for a count of 0 passes only if the getter
    // really wrote the pointer.
    TandemaDevice* array = reinterpret_cast<TandemaDevice*>(0x1);
    DeviceList out;
    out.count = get(&array);
    // Copies the devices by value, because the array is freed before the function returns.
    if (out.count > 0) out.entries.assign(array, array + out.count);
    if (out.count == 0) {
        EXPECT_EQ(array, nullptr);
    }
    delete[] array;  // as the callers free them
    return out;
}

// strnlen stops at the field's size: a name without a terminator would give a full-length string
// instead of a read into the next field.
std::string nameOf(const TandemaDevice& d) { return std::string(d.name, strnlen(d.name, sizeof d.name)); }
std::string idOf(const TandemaDevice& d) { return std::string(d.id, strnlen(d.id, sizeof d.id)); }

class DeviceFile : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_.file("devices.json"); }
    // Runs even when an ASSERT has left the test body early, so neither device test nor the
    // variable carries over into the next test.
    void TearDown() override {
        StopRecordTest();
        StopVideoCaptureTest();
        unsetenv("TANDEMA_DEVICES");
    }
    // Writes the file before pointing the variable at it. A test may call this repeatedly: the
    // path stays the same and the content is replaced.
    void use(const std::string& json) {
        testsupport::writeFile(path_, json);
        setenv("TANDEMA_DEVICES", path_.c_str(), 1);
    }
    testsupport::TempDir dir_;
    std::string path_;
};

// Global because the level callback is a plain function with no context argument. levelsMutex
// guards both this list and levelThread.
std::vector<int> levelsSeen;
std::mutex levelsMutex;
std::condition_variable levelsChanged;
std::thread::id levelThread;

void onLevel(int level) {
    std::lock_guard<std::mutex> lock(levelsMutex);
    levelsSeen.push_back(level);
    levelThread = std::this_thread::get_id();
    levelsChanged.notify_all();
}

// The predicate runs with levelsMutex held, so it must not lock it again. After kWait the result
// is whatever the predicate says then, so a timeout normally shows as false.
bool waitLevels(const std::function<bool(const std::vector<int>&)>& pred) {
    std::unique_lock<std::mutex> lock(levelsMutex);
    return levelsChanged.wait_for(lock, kWait, [&] { return pred(levelsSeen); });
}

// Call before starting a record test: the list outlives each test, and old levels could satisfy
// the next wait at once.
void clearLevels() {
    std::lock_guard<std::mutex> lock(levelsMutex);
    levelsSeen.clear();
}

TEST_F(DeviceFile, ListsCutTextsAndSelection) {
    // 127 bytes plus a terminator just fill a 128-byte field, so these two texts must arrive
    // uncut, while the 300-byte name must shrink to 127. In the accented name the two-byte
    // character would take bytes 126 and 127, but 127 belongs to the terminator, so only the 126
    // letters remain.
    const std::string full(127, 'n'), fullId(127, 'i'), longName(300, 'l');
    // 126 bytes and a two-byte character: the cut may not split the character.
    const std::string accented = std::string(126, 'a') + "\xC3\xA9" + "z";
    use(R"({"cameras": [{"name": ")" + full + R"(", "id": ")" + fullId + R"("},
                        {"name": ")" + longName + R"(", "id": "/dev/video9"}],
            "microphones": [{"name": "Mic One", "id": "mic-1"}, {"name": ")" + accented + R"(", "id": "mic-2"}],
            "active_camera": "/dev/video9", "active_microphone": "mic-2"})");

    struct Row {
        const char* what;
        int (*get)(TandemaDevice**);
        std::vector<std::pair<std::string, std::string>> expected;  // name, id
    };
    // The recorder getter is expected to give the same microphones with the id in both fields,
    // hence the repeated pairs.
    const Row rows[] = {
        {"cameras", GetVideoDeviceList, {{full, fullId}, {std::string(127, 'l'), "/dev/video9"}}},
        {"microphones", GetRecordDeviceList, {{"Mic One", "mic-1"}, {std::string(126, 'a'), "mic-2"}}},
        {"recorder inputs", GetFFRecordDeviceList, {{"mic-1", "mic-1"}, {"mic-2", "mic-2"}}},
    };
    for (const Row& row : rows) {
        DeviceList got = list(row.get);
        // ASSERT rather than EXPECT, since the loop below indexes entries by the expected size and
        // would run past a shorter list.
        ASSERT_EQ(got.count, static_cast<int>(row.expected.size())) << row.what;
        for (size_t i = 0; i < row.expected.size(); ++i) {
            EXPECT_EQ(nameOf(got.entries[i]), row.expected[i].first) << row.what << " " << i;
            EXPECT_EQ(idOf(got.entries[i]), row.expected[i].second) << row.what << " " << i;
            EXPECT_EQ(got.entries[i].name[127], '\0');
            EXPECT_EQ(got.entries[i].id[127], '\0');
        }
    }

    char active[129] = {};
    ASSERT_EQ(GetActiveVideoDevice(active), 0);
    EXPECT_STREQ(active, "/dev/video9");
    // Cleared so that a call that writes nothing cannot pass on the camera id left in the buffer.
    std::memset(active, 0, sizeof active);
    ASSERT_EQ(GetActiveRecordDevice(active), 0);
    EXPECT_STREQ(active, "mic-2");

    TandemaDevice chosen{};
    std::strcpy(chosen.name, "Mic One");
    std::strcpy(chosen.id, "mic-1");
    ASSERT_EQ(SetRecordDevice(&chosen), 0);
    // Only the id changes; the name still reads "Mic One", which no camera in the file has.
    // Selection must therefore succeed by id.
    std::strcpy(chosen.id, fullId.c_str());
    ASSERT_EQ(SetVideoDevice(&chosen), 0);
    char selected[128] = {};
    GetActiveRecordDevice(selected);
    EXPECT_STREQ(selected, "mic-1");
    GetActiveVideoDevice(selected);
    EXPECT_EQ(std::string(selected), fullId);
    Json state = debugState();
    EXPECT_EQ(textAt(cJSON_GetObjectItem(state.get(), "devices"), "microphone"), "mic-1");

    // The file lists no /dev/video7, so the start must be refused, while the listed camera is
    // accepted. The window is a made-up handle that the test looks for only as text in the state.
    EXPECT_EQ(StartVideoCaptureTest(1, "/dev/video7", reinterpret_cast<void*>(0x44)), -1);
    ASSERT_EQ(StartVideoCaptureTest(1, "/dev/video9", reinterpret_cast<void*>(0x44)), 0);
    state = debugState();
    const cJSON* video = cJSON_GetObjectItem(cJSON_GetObjectItem(state.get(), "tests"), "video");
    EXPECT_TRUE(boolAt(video, "running"));
    EXPECT_EQ(textAt(video, "camera"), "/dev/video9");
    EXPECT_EQ(textAt(video, "window"), "0x44");
    ASSERT_EQ(StopVideoCaptureTest(), 0);
    // Assigning state frees the old JSON tree, and the video pointer into it dies with it; the
    // object is looked up afresh.
    state = debugState();
    EXPECT_FALSE(boolAt(cJSON_GetObjectItem(cJSON_GetObjectItem(state.get(), "tests"), "video"), "running"));
}

TEST_F(DeviceFile, RecordTestReportsTheFileLevelsOnTheEventThread) {
    use(R"({"microphones": [{"name": "Mic", "id": "mic-1"}], "levels": [10, 60, 90]})");
    clearLevels();
    EXPECT_EQ(StartRecordTest("mic-9", onLevel), -1);
    ASSERT_EQ(StartRecordTest("mic-1", onLevel), 0);
    // The file has three levels but the wait is for four: the fourth must be 10 again, which shows
    // that the list repeats.
    ASSERT_TRUE(waitLevels([](const std::vector<int>& l) { return l.size() >= 4; }));
    {
        // Recording is still running, so the callback may append during the comparison. More than
        // four levels may have come by now, so only the first four are compared.
        std::lock_guard<std::mutex> lock(levelsMutex);
        EXPECT_EQ(std::vector<int>(levelsSeen.begin(), levelsSeen.begin() + 4), (std::vector<int>{10, 60, 90, 10}));
        EXPECT_NE(levelThread, std::this_thread::get_id());
    }
    Json state = debugState();
    const cJSON* record = cJSON_GetObjectItem(cJSON_GetObjectItem(state.get(), "tests"), "record");
    EXPECT_TRUE(boolAt(record, "running"));
    EXPECT_EQ(textAt(record, "microphone"), "mic-1");
    ASSERT_EQ(StopRecordTest(), 0);
    state = debugState();
    EXPECT_FALSE(boolAt(cJSON_GetObjectItem(cJSON_GetObjectItem(state.get(), "tests"), "record"), "running"));
}

TEST_F(DeviceFile, BadFileGivesEmptyListsAndOneLogLine) {
    // Three ways to be unusable: JSON cut off midway, valid JSON whose root is an array, and a
    // file with no bytes.
    const std::string cases[] = {"{\"cameras\": [", "[1, 2]", ""};
    for (const std::string& content : cases) {
        use(content);
        ::testing::internal::CaptureStderr();
        // Only the camera call runs inside the capture, so the newline count belongs to that one
        // read of the file.
        DeviceList cameras = list(GetVideoDeviceList);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(cameras.count, 0) << content;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << content << ": " << err;
        EXPECT_EQ(list(GetRecordDeviceList).count, 0);
        EXPECT_EQ(list(GetFFRecordDeviceList).count, 0);
    }
    setenv("TANDEMA_DEVICES", dir_.file("missing.json").c_str(), 1);
    EXPECT_EQ(list(GetVideoDeviceList).count, 0);
}

// A PulseAudio daemon of the test's own with a null sink, on a private socket.
class PulseDevices : public ::testing::Test {
protected:
    // The environment is set before anything is spawned, because the daemon, pactl and paplay
    // inherit it. The private HOME and runtime directory keep them apart from the user's own
    // PulseAudio setup.
    void SetUp() override {
        unsetenv("TANDEMA_DEVICES");
        const std::string home = dir_.file("home"), run = dir_.file("run");
        mkdir(home.c_str(), 0700);
        mkdir(run.c_str(), 0700);
        socket_ = dir_.file("native");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
        // Staying in the foreground keeps the daemon under the pid returned here, which TearDown
        // needs to signal and reap it. With -n no default script is loaded, so just the two
        // modules named here are present.
        daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--log-target=stderr", "--log-level=error", "-L", protocol, "-L",
                         "module-null-sink sink_name=tandema_sink"});
        ASSERT_GT(daemon_, 0);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a state, not assuming one
        }
        // The loop ends on success or on the deadline alike, so one more probe decides which it
        // was.
        ASSERT_TRUE(ready()) << "PulseAudio did not start";
    }
    // Clients go before the server: recording and the player stop while the daemon still runs.
    void TearDown() override {
        StopRecordTest();
        stop(player_);
        stop(daemon_);
        unsetenv("PULSE_SERVER");
    }

    // The argv pointers refer to the strings in args, which outlive the call. The list must end in
    // a null pointer. Returns -1 if the program cannot be started.
    static pid_t spawn(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        return pid;
    }
    // Returns the raw wait status, not an exit code: 0 means a normal exit with code 0, and -1
    // remains if the spawn failed.
    static int runWait(const std::vector<std::string>& args) {
        pid_t pid = spawn(args);
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        return status;
    }
    // Takes the pid by reference and resets it to -1, so a second stop does nothing. The guard
    // matters because kill with pid -1 would signal every process the user may signal.
    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // The socket test comes first to avoid launching pactl before there is anything to connect to.
    // The file alone is not enough; pactl succeeds only once the daemon answers.
    bool ready() {
        return testsupport::exists(socket_) && runWait({"pactl", "list", "short", "sinks"}) == 0;
    }

    testsupport::TempDir dir_;
    std::string socket_;
    pid_t daemon_ = -1;
    pid_t player_ = -1;
};

TEST_F(PulseDevices, MonitorIsListedAndItsLevelRisesWithATone) {
    auto has = [](const DeviceList& l, const std::string& id) {
        for (const TandemaDevice& d : l.entries) {
            if (idOf(d) == id) return true;
        }
        return false;
    };
    DeviceList mics = list(GetRecordDeviceList);
    EXPECT_TRUE(has(mics, "tandema_sink.monitor"));
    DeviceList recorder = list(GetFFRecordDeviceList);
    ASSERT_TRUE(has(recorder, "tandema_sink.monitor"));
    for (const TandemaDevice& d : recorder.entries) EXPECT_EQ(nameOf(d), idOf(d));

    // Thirty seconds of a loud 440 Hz tone; the test stops it once heard.
    const int rate = 16000, seconds = 30;
    // The four underscores hold the place of the RIFF size, filled in once the whole length is
    // known.
    std::string wav = "RIFF____WAVEfmt ";
    // WAV numbers are little-endian, so the lowest byte goes first whatever the host's byte order.
    auto put32 = [&wav](uint32_t v) { for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    auto put16 = [&wav](uint16_t v) { for (int i = 0; i < 2; ++i) wav.push_back(static_cast<char>(v >> (8 * i))); };
    // A 16-byte format chunk: PCM, one channel, 16000 samples and 32000 bytes per second, 2 bytes
    // per frame, 16 bits per sample.
    put32(16); put16(1); put16(1); put32(rate); put32(rate * 2); put16(2); put16(16);
    wav += "data";
    put32(rate * seconds * 2);
    for (int i = 0; i < rate * seconds; ++i) put16(static_cast<uint16_t>(static_cast<int16_t>(20000 * std::sin(2 * M_PI * 440 * i / rate))));
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header and 960000 bytes of samples
    // make 960044, so 960036 is stored.
    const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>(riff >> (8 * i));
    testsupport::writeFile(dir_.file("tone.wav"), wav);

    clearLevels();
    ASSERT_EQ(StartRecordTest("tandema_sink.monitor", onLevel), 0);
    // A sink's monitor source carries what is played into the sink, so the tone should show up as
    // a level above 0.
    player_ = spawn({"paplay", "--device=tandema_sink", dir_.file("tone.wav")});
    ASSERT_GT(player_, 0);
    ASSERT_TRUE(waitLevels([](const std::vector<int>& l) {
        for (int level : l) {
            if (level > 0) return true;
        }
        return false;
    })) << "no level above 0";
    // Recording continues, so the list needs the lock. It is released when the body ends, before
    // TearDown calls StopRecordTest; holding it there could block the callback.
    std::lock_guard<std::mutex> lock(levelsMutex);
    for (int level : levelsSeen) {
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 100);
    }
}

}  // namespace
