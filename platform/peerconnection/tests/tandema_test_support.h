#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tandema.h"

namespace tandematest {

// Generous: the machine running the tests is shared and loaded.
constexpr std::chrono::seconds kWait{60};

struct Event {
    int event = 0;
    TandemaPeerSignal record{};
    std::thread::id thread;
};

// Collects the library's events; one at a time is installed as the module
// callback. An optional hook runs inside the callback before recording.
class EventLog {
public:
    EventLog();
    ~EventLog();
    static void callback(int event, void* record);

    // Waits until pred holds for the recorded events.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred);
    bool waitForCount(size_t count);
    std::vector<Event> events();
    size_t count(int event);
    // Queues a probe event (16 for peer id `probe`) and waits for it: every
    // event queued before has then been delivered.
    bool flush(int probe = 99);

    std::function<void(int, const TandemaPeerSignal&)> hook;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The library's debug state, parsed.
using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;
Json debugState();
const cJSON* findPeer(const cJSON* state, int id);
bool boolAt(const cJSON* object, const char* key);
std::string textAt(const cJSON* object, const char* key);

// A peer's media as the debug state shows it; present once it has any.
struct Media {
    double videoFrames = 0, checksum = 0, lumaMax = 0, audioPeak = 0, audioSamples = 0, audioReceivedMs = 0,
           audioReceivingMs = 0, tooLarge = 0;
    bool refused = false, present = false;
    std::string failure;
};
Media peerMedia(int peerId);

// Pearson correlation of mouth[i] with ear[i + lag] over what both hold.
double correlation(const std::vector<double>& mouth, const std::vector<double>& ear, size_t lag);

// A module of the test's own on the run's PulseAudio daemon.
class PulseModule {
public:
    explicit PulseModule(const std::string& arguments);
    ~PulseModule();
    PulseModule(const PulseModule&) = delete;
    PulseModule& operator=(const PulseModule&) = delete;
    bool ok() const { return module_ >= 0; }

private:
    int module_ = -1;
};

// A null sink of the test's own.
class NullSink {
public:
    explicit NullSink(const std::string& tag);
    bool ok() const { return module_.ok(); }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }

private:
    std::string name_;
    PulseModule module_;
};

TandemaPeerSignal signal(int peerId, const std::string& type, const std::string& text,
                         const std::string& mid = "", int mlineIndex = 0);
TandemaIceServer iceServer(int kind, const std::string& url, const std::string& user = "",
                           const std::string& credential = "");

}  // namespace tandematest
