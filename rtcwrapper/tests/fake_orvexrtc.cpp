/*
 * Stands in for the engine library: it exports the two entry points and implements the engine,
 * parameter, device manager and collection interfaces in memory. Many calls are recorded as text
 * in one list that tests read back, and device lists, selections and the event handler live in
 * globals shared by the objects. One non-recursive mutex guards these, so a method records first
 * and takes the lock afterwards. The objects count themselves in gLive and destroy themselves in
 * release. Tests set up devices, run the wrapper, then inspect the calls or raise events at the
 * stored handler.
 */
#include "fake_orvexrtc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "rtc_device_manager.h"
#include "rtc_engine.h"
#include "rtc_engine_parameter.h"

namespace fakertc {
namespace {

using namespace orvex::rtc;

std::mutex gMutex;
std::vector<std::string> gCalls;
std::map<Kind, DeviceList> gDevices;
// An entry here overrides the size of the device list, so a test can report a count that doesn't
// match the devices.
std::map<Kind, int> gCounts;
std::string gSelectedMic, gSelectedSpeaker, gSelectedCamera;
IRtcEngineEventHandler* gHandler = nullptr;
// Goes up in the constructors and down in release, so a value above zero means something hasn't
// been released yet.
std::atomic<int> gLive{0};
std::thread::id gReleaseThread;  // under gMutex

// Takes gMutex itself; calling it with the lock held would lock the mutex twice on one thread.
void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(call);
}

// Makes a null argument visible in the recorded call, and keeps std::string from being built from
// null.
std::string Text(const char* text) { return text ? text : "(null)"; }

// The buffer must hold kMaxDeviceIdLength bytes. It is zeroed first and at most one byte less is
// copied, so longer text is cut and the result ends in NUL.
void CopyField(char* out, const std::string& text) {
    std::memset(out, 0, kMaxDeviceIdLength);
    std::memcpy(out, text.data(), std::min(text.size(), static_cast<size_t>(kMaxDeviceIdLength - 1)));
}

template <class Base>
class Collection final : public Base {
public:
    // The select function captures the manager that made this collection, so setDevice may be
    // called only while that manager is alive.
    Collection(Kind kind, std::function<int(const char*)> select) : kind_(kind), select_(std::move(select)) {
        gLive.fetch_add(1);
    }
    int getCount() override {
        std::lock_guard<std::mutex> lock(gMutex);
        auto count = gCounts.find(kind_);
        // With SetCount at 3 and two devices this gives 3, while getDevice(2) still fails with -2.
        return count != gCounts.end() ? count->second : static_cast<int>(gDevices[kind_].size());
    }
    int getDevice(int index, char name[kMaxDeviceIdLength], char id[kMaxDeviceIdLength]) override {
        std::lock_guard<std::mutex> lock(gMutex);
        const DeviceList& devices = gDevices[kind_];
        // The sign is tested before the cast, as a negative index would turn into a huge size_t.
        if (index < 0 || static_cast<size_t>(index) >= devices.size()) return -2;
        CopyField(name, devices[index].first);
        CopyField(id, devices[index].second);
        return 0;
    }
    // Goes through the manager's own setter, so a choice made here is recorded and remembered just
    // like a direct one.
    int setDevice(const char* id) override { return select_(id); }
    // The object is gone after delete this, so nothing may touch a member afterwards.
    void release() override {
        Record("collection.release");
        gLive.fetch_sub(1);
        delete this;
    }

private:
    Kind kind_;
    std::function<int(const char*)> select_;
};

// Gives null when a kind has neither devices nor a set count. SetCount(kind, 0) therefore yields
// an empty collection instead of null.
template <class Base>
Base* NewCollection(Kind kind, std::function<int(const char*)> select) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gDevices[kind].empty() && gCounts.find(kind) == gCounts.end()) return nullptr;
    }
    return new Collection<Base>(kind, std::move(select));
}

// Takes the selection by reference so that it is read under the lock. With nothing selected it
// returns -1 and leaves the buffer untouched.
int ReadSelection(const std::string& selection, char* out) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (selection.empty()) return -1;
    CopyField(out, selection);
    return 0;
}

class AudioManager final : public IAudioDeviceManager {
public:
    AudioManager() { gLive.fetch_add(1); }
    IAudioDeviceCollection* enumeratePlaybackDevices() override {
        return NewCollection<IAudioDeviceCollection>(Kind::kSpeaker,
                                                     [this](const char* id) { return setPlaybackDevice(id); });
    }
    IAudioDeviceCollection* enumerateRecordingDevices() override {
        return NewCollection<IAudioDeviceCollection>(Kind::kMicrophone,
                                                     [this](const char* id) { return setRecordingDevice(id); });
    }
    int setPlaybackDevice(const char* id) override {
        // Recorded before the lock is taken, because Record locks the same mutex.
        Record("audio.setPlaybackDevice " + Text(id));
        std::lock_guard<std::mutex> lock(gMutex);
        // A null id is stored as the text "(null)" and then counts as a selection.
        gSelectedSpeaker = Text(id);
        return 0;
    }
    int getPlaybackDevice(char id[kMaxDeviceIdLength]) override { return ReadSelection(gSelectedSpeaker, id); }
    int setPlaybackDeviceVolume(int) override { return 0; }
    int getPlaybackDeviceVolume(int* volume) override {
        *volume = 0;
        return 0;
    }
    int setRecordingDevice(const char* id) override {
        Record("audio.setRecordingDevice " + Text(id));
        std::lock_guard<std::mutex> lock(gMutex);
        gSelectedMic = Text(id);
        return 0;
    }
    int getRecordingDevice(char id[kMaxDeviceIdLength]) override { return ReadSelection(gSelectedMic, id); }
    int setRecordingDeviceVolume(int) override { return 0; }
    // Reports 77 where the playback getter reports 0, so a test can tell the two apart.
    int getRecordingDeviceVolume(int* volume) override {
        *volume = 77;
        return 0;
    }
    int startPlaybackDeviceTest(const char* path) override {
        Record("audio.startPlaybackDeviceTest " + Text(path));
        return 0;
    }
    int stopPlaybackDeviceTest() override {
        Record("audio.stopPlaybackDeviceTest");
        return 0;
    }
    int startRecordingDeviceTest(int interval) override {
        Record("audio.startRecordingDeviceTest " + std::to_string(interval));
        return 0;
    }
    int stopRecordingDeviceTest() override {
        Record("audio.stopRecordingDeviceTest");
        return 0;
    }
    void release() override {
        Record("audio.release");
        gLive.fetch_sub(1);
        delete this;
    }
};

class VideoManager final : public IVideoDeviceManager {
public:
    VideoManager() { gLive.fetch_add(1); }
    IVideoDeviceCollection* enumerateVideoDevices() override {
        return NewCollection<IVideoDeviceCollection>(Kind::kCamera, [this](const char* id) { return setDevice(id); });
    }
    // Reached both directly and through a camera collection's setDevice; either way one
    // "video.setDevice" call is recorded.
    int setDevice(const char* id) override {
        Record("video.setDevice " + Text(id));
        std::lock_guard<std::mutex> lock(gMutex);
        gSelectedCamera = Text(id);
        return 0;
    }
    int getDevice(char id[kMaxDeviceIdLength]) override {
        ReadSelection(gSelectedCamera, id);
        return 0;
    }
    int startDeviceTest(void*) override {
        Record("video.startDeviceTest");
        return 0;
    }
    int stopDeviceTest() override {
        Record("video.stopDeviceTest");
        return 0;
    }
    void release() override {
        Record("video.release");
        gLive.fetch_sub(1);
        delete this;
    }
};

// Records the setters the tests look at. The numeric and string setters accept silently, and the
// getters fail with -1 without writing their output.
class Parameter final : public IRtcEngineParameter {
public:
    Parameter() { gLive.fetch_add(1); }
    void release() override {
        Record("param.release");
        gLive.fetch_sub(1);
        delete this;
    }
    int setBool(const char* key, bool value) override {
        // The value is written as 1 or 0, for example "param.setBool
        // che.video.enableUsbCameraEvent 0".
        Record("param.setBool " + Text(key) + " " + (value ? "1" : "0"));
        return 0;
    }
    int setInt(const char*, int) override { return 0; }
    int setUInt(const char*, unsigned int) override { return 0; }
    int setNumber(const char*, double) override { return 0; }
    int setString(const char*, const char*) override { return 0; }
    int setObject(const char* key, const char* value) override {
        Record("param.setObject " + Text(key) + " " + Text(value));
        return 0;
    }
    int getBool(const char*, bool&) override { return -1; }
    int getInt(const char*, int&) override { return -1; }
    int getUInt(const char*, unsigned int&) override { return -1; }
    int getNumber(const char*, double&) override { return -1; }
    int getString(const char*, IString*&) override { return -1; }
    int getObject(const char*, IString*&) override { return -1; }
    int getArray(const char*, IString*&) override { return -1; }
    int setParameters(const char* parameters) override {
        Record("param.setParameters " + Text(parameters));
        return 0;
    }
    int setProfile(const char* profile, bool merge) override {
        // The trailing digit is the merge flag, so a test can tell a merge from a replacement.
        Record("param.setProfile " + Text(profile) + " " + (merge ? "1" : "0"));
        return 0;
    }
    int convertPath(const char*, IString*&) override { return -1; }
};

// The form of %p depends on the platform, so an expected string has to be formatted in the same
// way.
std::string Pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

class Engine final : public IRtcEngine {
public:
    Engine() { gLive.fetch_add(1); }
    void release() override {
        Record("engine.release");
        {
            std::lock_guard<std::mutex> lock(gMutex);
            // Kept so that a test can check which thread let the engine go.
            gReleaseThread = std::this_thread::get_id();
        }
        gLive.fetch_sub(1);
        delete this;
    }
    // Recorded as "engine.release" too, so the call list doesn't tell the two ways apart.
    void releaseAfterStop() override { release(); }
    int initialize(const RtcEngineContext& context) override {
        // Recorded before the early return, so repeated initialisations show up in the calls
        // although they change nothing.
        Record("initialize " + Text(context.appId));
        // Only the first initialisation counts, as with the real engine.
        if (initialized_) return 0;
        initialized_ = true;
        std::lock_guard<std::mutex> lock(gMutex);
        // Overwrites the handler of an earlier engine. Releasing the engine doesn't clear it, so
        // events can still be raised afterwards.
        gHandler = context.eventHandler;
        return 0;
    }
    // Each success creates a new object that the caller must release. The parameter interface is
    // available at once, but the device managers answer -7 until initialize has run, and an
    // unknown id gives -2.
    int queryInterface(int id, void** out) override {
        if (id == kInterfaceParameter) {
            *out = static_cast<IRtcEngineParameter*>(new Parameter());
            return 0;
        }
        if (!initialized_) return -7;
        if (id == kInterfaceAudioDeviceManager) {
            *out = static_cast<IAudioDeviceManager*>(new AudioManager());
            return 0;
        }
        if (id == kInterfaceVideoDeviceManager) {
            *out = static_cast<IVideoDeviceManager*>(new VideoManager());
            return 0;
        }
        return -2;
    }
    const char* getVersion(int* build) override {
        if (build) *build = 162;
        return "1.6.2";
    }
    const char* getErrorDescription(int) override { return ""; }
    int joinChannel(const char* key, const char* channel, const char* info, unsigned int uid) override {
        Record("joinChannel " + Text(key) + "|" + Text(channel) + "|" + Text(info) + "|" + std::to_string(uid));
        // A null or empty channel is refused with -102, after the attempt has been recorded. The
        // null test comes first, as the second reads the text.
        return channel == nullptr || *channel == '\0' ? -102 : 0;
    }
    int leaveChannel() override {
        Record("leaveChannel");
        return 0;
    }
    int renewChannelKey(const char*) override { return 0; }
    int setChannelProfile(int profile) override {
        Record("setChannelProfile " + std::to_string(profile));
        return 0;
    }
    int startEchoTest() override { return 0; }
    int stopEchoTest() override { return 0; }
    int enableNetworkTest() override { return 0; }
    int disableNetworkTest() override { return 0; }
    int enableVideo() override {
        Record("enableVideo");
        return 0;
    }
    int disableVideo() override {
        Record("disableVideo");
        return 0;
    }
    int startPreview() override { return 0; }
    int stopPreview() override { return 0; }
    int setVideoProfile(int profile, bool swap) override {
        Record("setVideoProfile " + std::to_string(profile) + " " + (swap ? "1" : "0"));
        return 0;
    }
    int setupRemoteVideo(const VideoCanvas& canvas) override {
        Record("setupRemoteVideo " + Pointer(canvas.view) + " " + std::to_string(canvas.renderMode) + " " +
               std::to_string(canvas.uid));
        // A remote view needs a user: uid 0 is refused with -2, while setupLocalVideo accepts it.
        return canvas.uid == 0 ? -2 : 0;
    }
    int setupLocalVideo(const VideoCanvas& canvas) override {
        Record("setupLocalVideo " + Pointer(canvas.view) + " " + std::to_string(canvas.renderMode) + " " +
               std::to_string(canvas.uid));
        return 0;
    }
    int getCallId(IString**) override { return -1; }
    int rate(const char*, int, const char*) override { return 0; }
    int complain(const char*, const char*) override { return 0; }
    int registerPacketObserver(IPacketObserver*) override { return 0; }
    int setEncryptionMode(const char*) override { return 0; }
    int setEncryptionSecret(const char*) override { return 0; }
    int createDataStream(int*, bool, bool) override { return -1; }
    int sendStreamMessage(int, const char*, size_t) override { return -1; }

private:
    bool initialized_ = false;  // the caller's threads take turns under the wrapper's lock
};

}  // namespace

// Clears the calls, devices and selections, but not the handler or the live count, since those
// concern objects that may still exist.
void Reset() {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.clear();
    gDevices.clear();
    gCounts.clear();
    gSelectedMic.clear();
    gSelectedSpeaker.clear();
    gSelectedCamera.clear();
    gReleaseThread = std::thread::id();
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(gMutex);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return gCalls;
}

// rfind from position 0 matches only at the start: "audio." finds "audio.release" but not
// "param.setObject rtc.audio.mute_peer". An empty prefix returns the whole list.
std::vector<std::string> CallsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& call : Calls())
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    return out;
}

void SetDevices(Kind kind, const DeviceList& devices) {
    std::lock_guard<std::mutex> lock(gMutex);
    gDevices[kind] = devices;
}

// Stays in force until Reset, even if SetDevices is called later for the same kind.
void SetCount(Kind kind, int count) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCounts[kind] = count;
}

int LiveObjects() { return gLive.load(); }

// Equals a default std::thread::id, which stands for no thread, until an engine has been released
// after the last Reset.
std::thread::id EngineReleaseThread() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gReleaseThread;
}

// Returns false when no engine has ever been initialised with a handler, in which case raise isn't
// run.
bool Raise(const std::function<void(IRtcEngineEventHandler&)>& raise) {
    IRtcEngineEventHandler* handler;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Only the pointer is read under the lock. Holding it during the event would deadlock as
        // soon as a callback made a recorded call.
        handler = gHandler;
    }
    if (handler == nullptr) return false;
    // Runs the event on a thread of its own, so the host's callback is called from a thread other
    // than the test's. The reference capture is sound because join waits before this function
    // returns.
    std::thread notifier([&] { raise(*handler); });
    notifier.join();
    return true;
}

}  // namespace fakertc

extern "C" {

// Each call makes a new engine and records it, so tests can count how many the wrapper created.
// The caller must release it.
orvex::rtc::IRtcEngine* createOrvexRtcEngine() {
    fakertc::Record("createOrvexRtcEngine");
    return new fakertc::Engine();
}

const char* getOrvexRtcEngineVersion(int* build) {
    fakertc::Record("getOrvexRtcEngineVersion");
    // The wrapper passes null here, so build is written only when there is somewhere to put it.
    if (build) *build = 162;
    return "1.6.2";
}

}  // extern "C"
