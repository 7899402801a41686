/*
 * Lets a test drive the library and see what it did: events are recorded as they arrive, the debug
 * state is read back as JSON, and small builders fill the records the calls take. An event enters
 * through the static callback, which finds the installed log through a shared pointer, runs its
 * hook, then stores a copy and wakes the waiters. With no log installed the event is dropped, so a
 * log has to exist before the events a test waits for.
 */
#include "tandema_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace tandematest {
namespace {
// Guarded by currentMutex; the recorded events have a mutex of their own in each log.
EventLog* current = nullptr;
std::mutex currentMutex;
}  // namespace

EventLog::EventLog() {
    std::lock_guard<std::mutex> lock(currentMutex);
    current = this;
}

EventLog::~EventLog() {
    // Stopped before currentMutex is taken, so a callback running meanwhile can still take that
    // mutex.
    UnWebrtcModule();
    std::lock_guard<std::mutex> lock(currentMutex);
    // A log constructed later may have replaced this one and stays installed.
    if (current == this) current = nullptr;
}

void EventLog::callback(int event, void* record) {
    EventLog* log;
    {
        // Held only to read the pointer. The hook below runs with neither mutex held, so it may
        // call back into the library or read this log.
        std::lock_guard<std::mutex> lock(currentMutex);
        log = current;
    }
    if (!log) return;
    Event e;
    e.event = event;
    std::memcpy(&e.record, record, sizeof e.record);
    e.thread = std::this_thread::get_id();
    // Since the hook returns before the event is stored, a waiter that sees the event knows its
    // hook has finished.
    if (log->hook) log->hook(event, e.record);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->events_.push_back(e);
    log->changed_.notify_all();
}

bool EventLog::waitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with mutex_ held, so it must not call events() or count(), which lock it again.
    // After kWait the result is whatever pred says then.
    return changed_.wait_for(lock, kWait, [&] { return pred(events_); });
}

bool EventLog::waitForCount(size_t count) {
    return waitFor([count](const std::vector<Event>& e) { return e.size() >= count; });
}

std::vector<Event> EventLog::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t EventLog::count(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Event& e : events_) n += e.event == event;
    return n;
}

bool EventLog::flush(int probe) {
    if (InitPeerConnection(probe, nullptr, nullptr, 1) != 0) return false;
    bool seen = waitFor([probe](const std::vector<Event>& events) {
        for (const Event& e : events) {
            if (e.event == TANDEMA_EVENT_READY_FOR_OFFER && e.record.peer_id == probe) return true;
        }
        return false;
    });
    // The probe's connection and its event are both removed, so later counts see only the test's
    // own events. After a timeout there may be nothing to erase, and the result is false.
    UnInitPeerConnection(probe);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->event == TANDEMA_EVENT_READY_FOR_OFFER && it->record.peer_id == probe) {
            events_.erase(it);
            break;
        }
    }
    return seen;
}

Json debugState() {
    // Text that does not parse gives a null Json; the lookups below accept null and find nothing.
    return Json(cJSON_Parse(tandema_debug_state()), cJSON_Delete);
}

// The peer returned belongs to `state` and is gone once that is freed.
const cJSON* findPeer(const cJSON* state, int id) {
    const cJSON* peer = nullptr;
    cJSON_ArrayForEach(peer, cJSON_GetObjectItemCaseSensitive(state, "peers")) {
        const cJSON* pid = cJSON_GetObjectItemCaseSensitive(peer, "id");
        if (cJSON_IsNumber(pid) && pid->valueint == id) return peer;
    }
    return nullptr;
}

bool boolAt(const cJSON* object, const char* key) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, key));
}

std::string textAt(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    // A missing key and an empty string both read as "".
    return cJSON_IsString(item) ? item->valuestring : "";
}

TandemaPeerSignal signal(int peerId, const std::string& type, const std::string& text, const std::string& mid,
                         int mlineIndex) {
    TandemaPeerSignal record;
    // Zeroing first and copying at most size - 1 bytes keeps every text field terminated; longer
    // text is cut.
    std::memset(&record, 0, sizeof record);
    record.peer_id = peerId;
    record.reserved = -1;
    record.sdp_mline_index = mlineIndex;
    std::strncpy(record.type, type.c_str(), sizeof record.type - 1);
    std::strncpy(record.sdp_mid, mid.c_str(), sizeof record.sdp_mid - 1);
    std::strncpy(record.sdp, text.c_str(), sizeof record.sdp - 1);
    return record;
}

TandemaIceServer iceServer(int kind, const std::string& url, const std::string& user, const std::string& credential) {
    TandemaIceServer server;
    std::memset(&server, 0, sizeof server);
    server.kind = kind;
    std::strncpy(server.url, url.c_str(), sizeof server.url - 1);
    std::strncpy(server.username, user.c_str(), sizeof server.username - 1);
    std::strncpy(server.credential, credential.c_str(), sizeof server.credential - 1);
    return server;
}

Media peerMedia(int peerId) {
    Json state = debugState();
    Media m;
    const cJSON* peer = findPeer(state.get(), peerId);
    m.failure = textAt(peer, "failure");
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(peer, "media");
    // A peer without media still reports its failure text; the numbers stay 0 and present stays
    // false.
    if (!item) return m;
    m.present = true;
    auto number = [item](const char* key) {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(item, key);
        return cJSON_IsNumber(n) ? n->valuedouble : 0.0;
    };
    m.videoFrames = number("video_frames");
    m.checksum = number("video_checksum");
    m.lumaMax = number("video_luma_max");
    m.audioPeak = number("audio_peak");
    m.audioSamples = number("audio_samples");
    m.audioReceivedMs = number("audio_received_ms");
    m.audioReceivingMs = number("audio_receiving_ms");
    m.tooLarge = number("video_too_large");
    m.refused = boolAt(item, "video_refused");
    return m;
}

PulseModule::PulseModule(const std::string& arguments) {
    if (FILE* out = popen(("pactl load-module " + arguments).c_str(), "r")) {
        char line[32] = {};
        // pactl prints the new module's index. Without the digit check atoi would turn other text
        // into 0, which ok() takes for a loaded module.
        if (std::fgets(line, sizeof line, out) && line[0] >= '0' && line[0] <= '9') module_ = std::atoi(line);
        pclose(out);
    }
}

PulseModule::~PulseModule() {
    if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
}

NullSink::NullSink(const std::string& tag)
    : name_("tandema_" + std::to_string(getpid()) + "_" + tag), module_("module-null-sink sink_name=" + name_) {}

double correlation(const std::vector<double>& mouth, const std::vector<double>& ear, size_t lag) {
    // With 100 mouth values, 120 ear values and a lag of 30, n is 90. A lag past the end gives 0
    // instead of wrapping below zero.
    const size_t n = std::min(mouth.size(), ear.size() > lag ? ear.size() - lag : 0);
    if (n < 2) return 0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += mouth[i], mb += ear[i + lag];
    ma /= n, mb /= n;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += (mouth[i] - ma) * (ear[i + lag] - mb);
        aa += (mouth[i] - ma) * (mouth[i] - ma);
        bb += (ear[i + lag] - mb) * (ear[i + lag] - mb);
    }
    // A constant series has no variance, so it yields 0 rather than a division by zero.
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

}  // namespace tandematest
