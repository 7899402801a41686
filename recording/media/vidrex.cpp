/*
 * Forwards the two exported C calls to one shared recorder. A start builds it on demand, while a
 * stop only loads the pointer, so stopping before any start does nothing.
 */
#include "vidrex.h"

#include <atomic>
#include <mutex>

#include "interview_record.h"

// Made by the first start, kept until the process ends.
std::atomic<vidrex::CInterviewRecord*> vidrex::detail::recorder{nullptr};

namespace {

std::atomic<vidrex::CInterviewRecord*>& g_recorder = vidrex::detail::recorder;

vidrex::CInterviewRecord* Recorder() {
    static std::once_flag made;
    // Concurrent first starts wait here until one has built the recorder.
    std::call_once(made, [] { g_recorder = new vidrex::CInterviewRecord(); });
    return g_recorder;
}

}  // namespace

extern "C" int StartMediaRecord(const char* fileName, const char* audioDevice) {
    return Recorder()->StartRecord(fileName, audioDevice);
}

extern "C" void StopMediaRecord(bool force) {
    if (vidrex::CInterviewRecord* recorder = g_recorder.load()) recorder->StopRecord(force);
}
