#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "stream_clock.h"
#include "thread_gate.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

namespace vidrex {

constexpr int kScaledWidth = 960;
constexpr int kScaledHeight = 540;
// One scaled YUV 4:2:0 picture, its planes packed.
constexpr int kScaledPictureBytes = kScaledWidth * kScaledHeight * 3 / 2;
constexpr int kVideoFifoPictures = 16;
constexpr int kFramesPerSecond = 8;
constexpr int kAudioFifoFrames = 10;
// The sound queue holds at least this much, however short the device's
// frames: the record thread encoding a picture on a busy machine must not
// make it drop sound.
constexpr std::chrono::milliseconds kAudioFifoLeast{2000};
// Sound read while the file's time 0 is learnt is kept up to this much; the
// learning takes about a second, longer on a busy machine.
constexpr std::chrono::milliseconds kAudioHoldLimit{10000};
// A desktop grab stamped this long (microseconds) after it was asked for
// waited for its instant: the grab is asked again as soon as it has given a
// picture, so one in time waits most of a slot, while one catching up
// returns at once, or after a pause of its thread on a busy machine.
constexpr int64_t kGrabWaitedAtLeast = 20'000;
// The desktop grab's phase: the earliest of this many pictures that waited
// for their instants (over half a second), leaving out any that lie more than
// kGrabPhaseSpread (microseconds) before their median.
constexpr int kGrabPhasePictures = 5;
constexpr int64_t kGrabPhaseSpread = 30'000;
// A grab whose pictures did not show its phase this many slots after its
// first has it set from what it gave by then (one second).
constexpr int kGrabPhasePatience = kFramesPerSecond;
// A picture stamped up to this long (microseconds) before its slot's instant
// is the slot's: the phase is learnt from pictures woken a little late.
constexpr int64_t kGrabSlotSlack = kGrabPhaseSpread;
// A picture the grab took late is put at most this many slots before the
// slot of its capture time. It shows the desktop as it was when taken, so it
// goes in that slot: put one early, every picture of a grab that runs behind
// on a busy machine showed its flash a frame (125 ms) before the sound. The
// instants the grab missed stay gaps, the picture before them lasting over
// them; of the pictures it then takes at once, all of one desktop, the first
// stands for it.
constexpr int kGrabCatchUpSlots = 0;
// How far the count of captured samples may stray from the mean of their
// capture times over a window before it is corrected: single stamps jitter
// by tens of milliseconds on a busy machine, their mean by far less.
constexpr std::chrono::milliseconds kAudioPlacementTolerance{10};
constexpr std::chrono::milliseconds kAudioPlacementWindow{1000};
// Read when the audio encoder reports no frame size of its own.
constexpr int kDefaultAudioFrameSamples = 1024;
constexpr size_t kMaxAudioDeviceBytes = 128;
constexpr size_t kMaxFileNameBytes = 1023;
constexpr std::chrono::milliseconds kCaptureStopWait{2000};
constexpr std::chrono::milliseconds kRecordStopWait{10000};
constexpr std::chrono::milliseconds kTerminalStopWait{2000};
// Workers pause this long after each handled packet and each record pass.
constexpr std::chrono::milliseconds kWorkerPause{1};
// The record thread, with nothing to encode, waits for the capture threads'
// word; it looks again after this long whatever comes.
constexpr std::chrono::milliseconds kRecordRecheck{20};

// The state of one recording, shared by the caller's thread and the three
// workers. Every worker holds a reference, so a worker that outlives the
// stop's waits keeps what it uses; the last holder releases it all.
struct RecordingState {
    RecordingState() = default;
    ~RecordingState();
    RecordingState(const RecordingState&) = delete;
    RecordingState& operator=(const RecordingState&) = delete;

    AVFormatContext* m_desktopInput = nullptr;
    AVFormatContext* m_audioInput = nullptr;
    AVFormatContext* m_output = nullptr;
    AVCodecContext* m_desktopDecoder = nullptr;
    AVCodecContext* m_audioDecoder = nullptr;
    AVCodecContext* m_videoEncoder = nullptr;
    AVCodecContext* m_audioEncoder = nullptr;
    // Scaled pictures, oldest first, at most kVideoFifoPictures; each one's
    // pts is its slot (1/8 s since the origin). The record thread hands them
    // to the encoder as they are, by reference.
    std::deque<AVFrame*> m_pictures;
    std::mutex m_videoLock;
    // Samples in the audio encoder's format, the sound's time line from the
    // origin without a hole; created by the audio capture thread on its first
    // samples.
    AVAudioFifo* m_audioFifo = nullptr;
    std::mutex m_audioLock;

    // When the recording started: both capture threads stamp against it. Set
    // before they are resumed.
    RecordingOrigin m_origin;
    // Where the desktop grab's schedule falls after the start instant, in
    // microseconds below one picture, or -1 until the grab has shown it: the
    // file's time 0 is the start instant plus this, so the pictures land on
    // their slots, and the sound waits for it.
    std::atomic<int64_t> m_timeZero{-1};
    // When the stop was asked, microseconds since the origin, or -1: the
    // last picture lasts until then.
    std::atomic<int64_t> m_stopSince{-1};
    int m_srcFrameSize = 0;
    int m_videoStreamIndex = 0;
    int m_audioStreamIndex = 1;

    std::atomic<bool> m_videoStop{true};
    std::atomic<bool> m_audioStop{true};
    std::atomic<bool> m_recordStopping{true};
    std::atomic<bool> m_termianl{false};
    std::atomic<int> m_takenFrames{0};
    // What tests wait on in place of wall-clock time: pictures queued by the
    // desktop capture and samples handed to the audio encoder.
    std::atomic<int> m_queuedPictures{0};
    std::atomic<int64_t> m_encodedSamples{0};

    // Wakes the record thread: something was queued, or the stop was asked.
    // Waking it each millisecond to look cost more CPU than its encoding of
    // the sound.
    void postWork();
    // What has been posted so far; read before looking at the queues.
    uint64_t workPosted();
    // Waits until more than `seen` has been posted, or `recheck` has passed.
    void waitWork(uint64_t seen, std::chrono::milliseconds recheck);

private:
    std::mutex m_workLock;
    std::condition_variable m_work;
    uint64_t m_workPosted = 0;
};

// The recorder: one per process, driven from the caller's thread through
// StartRecord and StopRecord (serialised by a lock); runs a desktop capture,
// an audio capture and a record thread while recording.
class CInterviewRecord {
public:
    CInterviewRecord();
    // Stops a running recording at once.
    virtual ~CInterviewRecord();
    CInterviewRecord(const CInterviewRecord&) = delete;
    CInterviewRecord& operator=(const CInterviewRecord&) = delete;

    int StartRecord(const char* fileName, const char* audioDevice);
    void StopRecord(bool force);

protected:
    // Resumes a worker held at its gate: `code` is the start's result when
    // it fails (4 desktop, 5 audio, 6 record).
    virtual bool Resume(GatedThread& thread, int code);

private:
    // Tests read the running recording's counts (interview_record_testing.h).
    friend struct InterviewRecordTesting;

    int OpenVideoCapture();
    int OpenAudioCapture();
    int OpenFileOutput();
    int StartThreads();
    void StopLocked(bool force);
    // Ends every thread and releases what a failed start opened.
    void AbandonStart();
    static void ScreenCapThreadProc(const std::shared_ptr<RecordingState>& state);
    static void AudioCapThreadProc(const std::shared_ptr<RecordingState>& state);
    static void RecordThreadProc(const std::shared_ptr<RecordingState>& state);

    GatedThread m_hVideoThread;
    GatedThread m_hAudioThread;
    GatedThread m_hRecordThread;
    char m_audioDevice[kMaxAudioDeviceBytes + 1] = {};
    char m_fileName[kMaxFileNameBytes + 1] = {};

    std::mutex m_apiLock;
    std::shared_ptr<RecordingState> m_state;
    bool m_started = false;
    // The output file was created by the running start.
    bool m_fileCreated = false;
};

namespace detail {
// The recorder behind the exported functions (vidrex.cpp), or null before the
// first start.
extern std::atomic<CInterviewRecord*> recorder;
}  // namespace detail

}  // namespace vidrex
