#pragma once
// Tests only (compiled into the recorder's test program): the running
// recording's counts, to wait on in place of wall-clock time.
#include <cstdint>

#include "interview_record.h"

namespace vidrex {

struct RecordProgress {
    int queuedPictures = 0;
    int takenPictures = 0;
    int64_t encodedSamples = 0;
};

struct InterviewRecordTesting {
    // The running recording's counts; zero when none runs.
    static RecordProgress Progress(CInterviewRecord& recorder);
    // The recorder behind the exported functions, or null before the first start.
    static CInterviewRecord* Recorder();
};

}  // namespace vidrex
