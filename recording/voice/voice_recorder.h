#pragma once
// The voice recorder: the format probe, the start and stop sequences and the
// four threads of a recording (sound card, microphone, silence, processing).
// The exports run on the caller's thread, one at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "audio/endpoint.h"
#include "output_format.h"

namespace sonrex {

// The control block: made by the first export that needs it, freed by
// StopRecord once every thread it names has ended.
struct RecorderThreads {
    std::thread soundCard, silence, microphone, processing;
    std::atomic<int> soundCardId{-1}, microphoneId{-1}, processingId{-1}, silenceId{-1};
};

// The format probe on one data flow; fills the format when it answers true.
bool GetSampleAndSize(audio::Flow flow, DeviceFormat* format);

bool VoiceRecorderStart(RecorderThreads* block, const char* fileName);
void VoiceRecorderStop(RecorderThreads* block);
// Seconds of silence a restart owes the file: now - creation - size / 4000.
int GetSilenceSeconds(const std::string& path);

// The recorder's process-wide state, for the exports.
RecorderThreads* ControlBlock(bool create);
void FreeControlBlock();

namespace detail {

// What tests set and read (voice_recorder_testing.h): the clock of the silence
// rule (empty: the system's), whether that rule sees no birth time, the
// seconds the processing thread has written to the file since the start, and
// a stop raised just as the processing thread starts mixing a second.
struct RecorderSeams {
    std::mutex clockMutex;
    std::function<int64_t()> clock;
    std::atomic<bool> hideBirthTime{false};
    std::atomic<int64_t> secondsWritten{0};
    std::atomic<bool> stopAtMix{false};
};
RecorderSeams& recorderSeams();

}  // namespace detail

}  // namespace sonrex
