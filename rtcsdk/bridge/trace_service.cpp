#include "trace_service.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "log.h"
#include "log_service.h"
#include "media_engine_loader.h"

namespace orvex::rtc {

int MediaEngineContextImpl::acquireContext(void**) { return kNotSupported; }
int MediaEngineContextImpl::releaseContext(void*) { return kNotSupported; }

IMediaEngineContext* createMediaEngineContext() { return new (std::nothrow) MediaEngineContextImpl(); }

namespace che {
namespace {

// The running service. Writers take a reference for the length of one call,
// so a stop never releases the service under a line being written, and a
// stop never waits behind a stream of writers: the last reference stops and
// releases it.
struct TraceSlot {
    explicit TraceSlot(media::ITraceService* s) : service(s) {}
    ~TraceSlot() {
        service->stop();
        service->release();
    }
    TraceSlot(const TraceSlot&) = delete;
    TraceSlot& operator=(const TraceSlot&) = delete;
    media::ITraceService* const service;
    std::atomic<bool> hasCallback{false};
};

std::mutex g_slot_mutex;  // guards the slot only, held for a pointer copy
std::mutex g_start_mutex;  // one start at a time

// Never destroyed: threads may still log while the process exits, and exit
// flushes the service's open file anyway.
std::shared_ptr<TraceSlot>& slot() {
    static auto* running = new std::shared_ptr<TraceSlot>();
    return *running;
}

std::shared_ptr<TraceSlot> currentSlot() {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    return slot();
}

}  // namespace

bool startTraceService(const char* path, int maxFileSize) {
    if (currentSlot()) return true;
    if (!loadChatEngine()) return false;
    const auto create = chatEngineExports().createTraceService;
    if (create == nullptr) return false;

    std::lock_guard<std::mutex> startLock(g_start_mutex);
    if (currentSlot()) return true;
    media::ITraceService* service = create();
    if (service == nullptr) return false;
    // A service that could not start is not kept: a later start must not
    // report a running log that writes nowhere.
    if (!service->start(path != nullptr ? path : "", maxFileSize, commons::log_filter())) {
        service->release();
        return false;
    }
    auto started = std::make_shared<TraceSlot>(service);
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    slot() = std::move(started);
    return true;
}

void stopTraceService() {
    std::shared_ptr<TraceSlot> stopping;
    {
        std::lock_guard<std::mutex> lock(g_slot_mutex);
        stopping.swap(slot());
    }
    // A writer may still hold the stopped service; with its callback cleared
    // it cannot reach a LogCallback that its owner deletes next.
    if (stopping && stopping->hasCallback.load()) stopping->service->setCallback(nullptr);
}

bool writeTrace(int level, int module, int id, const char* text) {
    const auto running = currentSlot();
    if (!running) return false;
    running->service->write(level, module, id, text != nullptr ? text : "");
    return true;
}

int setTraceFile(const char* path, int maxFileSize) {
    const auto running = currentSlot();
    return running ? running->service->setFile(path != nullptr ? path : "", maxFileSize) : 0;
}

void setTraceFilter(int mask) {
    if (const auto running = currentSlot()) running->service->setFilter(mask);
}

void flushTraceService() {
    if (const auto running = currentSlot()) running->service->flush();
}

bool traceServiceRunning() { return currentSlot() != nullptr; }

namespace {

// The trace service files every SDK line under this module and id.
constexpr int kTraceModule = 0x100;
constexpr int kTraceId = -1;

class TraceLog final : public commons::log_service {
public:
    bool write(int level, const char* text) override { return writeTrace(level, kTraceModule, kTraceId, text); }
    bool start(const char* path, int maxFileSize) override { return startTraceService(path, maxFileSize); }
    void stop() override { stopTraceService(); }
    void flush() override { flushTraceService(); }
    int set_file(const char* path, int maxFileSize) override { return setTraceFile(path, maxFileSize); }
    void set_filter(int mask) override { setTraceFilter(mask); }
};

}  // namespace

void installTraceLog() {
    // Never destroyed: threads may still log while the process ends.
    static TraceLog* const log = new TraceLog;
    commons::install_log_service(log);
}

LogCallback* setTraceCallback(LogEventHandler* handler) {
    if (handler == nullptr) return nullptr;
    const auto running = currentSlot();
    if (!running) return nullptr;
    auto* callback = new (std::nothrow) LogCallback(handler);
    if (callback != nullptr) {
        running->service->setCallback(callback);
        running->hasCallback.store(true);
    }
    return callback;
}

void releaseTraceCallback(LogCallback* callback) {
    if (callback == nullptr) return;
    if (const auto running = currentSlot()) {
        running->service->setCallback(nullptr);
        running->hasCallback.store(false);
    }
    delete callback;
}

}  // namespace che
}  // namespace orvex::rtc
