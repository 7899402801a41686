/*
 * Copies a recorder's counts out under m_apiLock; the record thread advances some without that
 * lock, so they need not match one instant.
 */
#include "interview_record_testing.h"

namespace vidrex {

RecordProgress InterviewRecordTesting::Progress(CInterviewRecord& recorder) {
    std::lock_guard<std::mutex> api(recorder.m_apiLock);
    RecordProgress progress;
    // A state still set while m_started is false reads as zeros too.
    if (recorder.m_started && recorder.m_state) {
        progress.queuedPictures = recorder.m_state->m_queuedPictures;
        progress.takenPictures = recorder.m_state->m_takenFrames;
        progress.encodedSamples = recorder.m_state->m_encodedSamples;
    }
    return progress;
}

CInterviewRecord* InterviewRecordTesting::Recorder() { return detail::recorder.load(); }

}  // namespace vidrex
