// The chat engine's call beside the SDK's own, the bridge's queues and worker
// threads, the silence watchdog and the delay figures.
#include <cstdio>

#include "call_context.h"
#include "call_manager.h"
#include "chat_engine.h"
#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "peer_manager.h"
#include "rtc_context.h"

namespace orvex::rtc::che {

namespace {

// Result of startCall, stopCall and getPerfCounters while chatEngine_ is null; the engine is not
// touched in that case.
constexpr int kNotLoaded = -7;
// A peer whose last video packet is older than this no longer counts as sending video.
constexpr uint64_t kVideoReceivedWindowMs = 25000;
// The longest text onPeerReceiveStat builds is 94 characters: 68 fixed, 11 for the jitter, 10 for
// the uid and 5 for "false". A longer format has to stay below 128 with its terminator, or
// snprintf cuts the JSON short.
constexpr size_t kJitterInfoChars = 128;

void runJob(commons::job& job) {
    if (job) job();
}

// Adds the counts and raises the delays, as every queue's figures are merged.
void mergePerf(commons::perf_counter_data& into, const commons::perf_counter_data& read) {
    into.pending += read.pending;
    into.processed += read.processed;
    // The larger average wins and is not weighted by count: averages of 5 and 9 merge to 9,
    // however few jobs the slower queue ran.
    if (read.average_delay > into.average_delay) into.average_delay = read.average_delay;
    if (read.max_delay > into.max_delay) into.max_delay = read.max_delay;
}

// Yields null without an RtcContext, so users of the queues must test the pointer. The queue hangs
// on the event engine's base, which is how pushed jobs reach the engine thread, and its length is
// capped at kMaxPendingJobs.
std::unique_ptr<commons::job_queue> makeQueue(RtcContext* context, int priority) {
    if (context == nullptr) return nullptr;
    auto queue = std::make_unique<commons::job_queue>(context->eventEngine()->base(), runJob);
    queue->set_priority(priority);
    queue->max_size.store(ChatEngine::kMaxPendingJobs, std::memory_order_relaxed);
    return queue;
}

}  // namespace

// A second call keeps the existing queue and its waiting jobs. If the queue stays null,
// sendAudioFrame drops its frames, post() returns false and engine problems are reported on the
// calling thread.
void ChatEngine::createEventQueue() {
    if (!eventQueue_) eventQueue_ = makeQueue(context_->context, kEventQueuePriority);
}

void ChatEngine::createVideoQueue() {
    if (!videoQueue_) videoQueue_ = makeQueue(context_->context, kVideoQueuePriority);
}

void ChatEngine::clearVideoQueue() {
    if (videoQueue_) videoQueue_->clear();
}

// Stops the worker before destroying it, because its jobs hold raw pointers to this object, the
// filter or the video engine. The pointer ends null, which the receive methods take as the sign to
// deliver directly.
void ChatEngine::endThread(std::unique_ptr<commons::async_task>& thread) {
    if (!thread) return;
    thread->stop(true);
    thread.reset();
}

// Zero in a last-frame time means that no frame has been seen, and the watchdog skips its silence
// test on it.
void ChatEngine::resetTimings() {
    lastAudioFrameMs_.store(0, std::memory_order_relaxed);
    maxAudioGapMs_.store(0, std::memory_order_relaxed);
    lastVideoFrameMs_.store(0, std::memory_order_relaxed);
    maxVideoGapMs_.store(0, std::memory_order_relaxed);
}

namespace {

// Swaps in the new time and raises the maximum if the gap since the previous frame is larger.
// Frames at 1000, 1020 and 1100 give gaps of 20 and 80, leaving 80.
void noteFrame(std::atomic<uint64_t>& last, std::atomic<int32_t>& maxGap, uint64_t nowMs) {
    const uint64_t previous = last.exchange(nowMs, std::memory_order_relaxed);
    const auto gap = static_cast<int32_t>(static_cast<uint32_t>(nowMs - previous));
    int32_t current = maxGap.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once another thread has stored a gap at
    // least as large. If onQueuePerf has just taken the maximum and left 0, the gap is tried again
    // against that 0.
    while (gap > current && !maxGap.compare_exchange_weak(current, gap, std::memory_order_relaxed)) {
    }
}

}  // namespace

void ChatEngine::noteAudioFrame(uint64_t nowMs) { noteFrame(lastAudioFrameMs_, maxAudioGapMs_, nowMs); }

void ChatEngine::noteVideoFrame(uint64_t nowMs) { noteFrame(lastVideoFrameMs_, maxVideoGapMs_, nowMs); }

// When the engine is already in a call, the call, its timings and its audio parameters are left as
// they are. A null engine falls through to startCall, which answers kNotLoaded.
void ChatEngine::onJoined(int) {
    if (chatEngine_ != nullptr) {
        const bool calling = chatEngine_->isCalling();
        commons::log(2048, "[che] isCalling res:%s****", calling ? "true" : "false");
        if (calling) return;
    }
    if (startCall() != 0) {
        commons::log(4, "[che] error calling startCall()");
        return;
    }
    applyAudioParameters();
}

// Starts the engine's call first; the audio worker, video and the watchdog follow only if that
// succeeds.
int ChatEngine::startCall() {
    if (chatEngine_ == nullptr) return kNotLoaded;
    const uint64_t t0 = commons::tick_ms();
    commons::log(1, "[che] start call begins");
    const int r = chatEngine_->startCall();
    if (r != 0) {
        reportError(kErrorStartCall, "start call error");
    } else {
        startAudioThread();
        reportEvent(kEventStartCall, "start call success");
    }
    // A failing startVideo changes the returned value but not r, so the timings and the watchdog
    // are still set up for the audio call that is running.
    int result = r;
    if (videoEngine_ != nullptr && r == 0 && context_->parameters->videoEnabled.value()) result = startVideo();
    resetTimings();
    if (r == 0) {
        // Both clocks are seeded with the present, so the first gap is measured from the start of
        // the call and not from zero. It also lets the watchdog notice a call in which no audio
        // frame ever comes.
        const uint64_t now = commons::tick_ms();
        lastVideoFrameMs_.store(now, std::memory_order_relaxed);
        lastAudioFrameMs_.store(now, std::memory_order_relaxed);
        watchdogTimer_.reset();
        if (context_->context) {
            watchdogTimer_ = context_->context->createTimer([this] { onWatchdogTimer(); }, kWatchdogPeriodMs, true);
        }
    }
    commons::log(1, "[che] start call returns %d, elapsed %d", result, static_cast<int>(commons::tick_ms() - t0));
    return result;
}

// Without packet encryption there is no worker, and onAudioPacket delivers on the thread that
// calls it.
void ChatEngine::startAudioThread() {
    if (!context_->isPacketEncryptionEnabled()) return;
    commons::log(2048, "packet encryption is ON");
    if (audioThread_) {
        audioThread_->start();
    } else {
        audioThread_ = std::make_unique<commons::async_task>("RtcAudioThread");
        audioThread_->set_max_jobs(kMaxPendingJobs);
    }
}

// Follows the same rule as the audio worker. While videoThread_ is null, received frames, RTCP and
// the watchdog's tick go straight to the video engine.
void ChatEngine::startVideoThread() {
    if (!context_->isPacketEncryptionEnabled()) return;
    if (videoThread_) {
        videoThread_->start();
    } else {
        videoThread_ = std::make_unique<commons::async_task>("RtcVideoThread");
        videoThread_->set_max_jobs(kMaxPendingJobs);
    }
}

// Ends video, then the call, and returns 0 even when stopCall reports an error or a missing
// engine.
int ChatEngine::onLeaveChannel() {
    if (context_->parameters->videoPreview.value()) {
        // The local preview outlives the call: only the remote renders stop.
        if (videoEngine_ != nullptr && chatEngine_ != nullptr) {
            chatEngine_->setBoolParameter("che.video.peer.stop_all_renders", true);
        }
        // Frames still waiting to be sent are discarded and the receive worker is ended, while
        // disableVideo is not called, so the preview can go on.
        clearVideoQueue();
        endThread(videoThread_);
    } else {
        disableVideo();
    }
    stopCall();
    if (chatEngine_ != nullptr) chatEngine_->setBoolParameter("che.video.local.send", true);
    return 0;
}

// Clears the timings and the watchdog before stopping the engine, so the quiet that follows is not
// counted as an audio gap.
int ChatEngine::stopCall() {
    if (chatEngine_ == nullptr) return kNotLoaded;
    resetTimings();
    watchdogTimer_.reset();
    const uint64_t t0 = commons::tick_ms();
    commons::log(1, "[che] stopCall begins");
    const int r = chatEngine_->stopCall();
    // Cleared after the engine has stopped, so frames and notices it posted while stopping go as
    // well. The queue object stays for the next call.
    if (eventQueue_) eventQueue_->clear();
    endThread(audioThread_);
    commons::log(1, "[che] stop call returns %d, elapsed %d", r, static_cast<int>(commons::tick_ms() - t0));
    return r;
}

// Counts ticks, not separate silences: a silence that is still going on at three ticks adds three.
// A muted microphone, a link that is down or a last time of 0 adds nothing.
void ChatEngine::onWatchdogTimer() {
    const uint64_t last = lastAudioFrameMs_.load(std::memory_order_relaxed);
    if (context_->linkUp && !context_->parameters->audioMuteMe.value() && last != 0 &&
        commons::tick_ms() - last > kAudioSilenceMs) {
        std::vector<int32_t>* counters = reporterCounters();
        if (counters != nullptr && counters->size() > kAudioGapCounterSlot) ++(*counters)[kAudioGapCounterSlot];
    }
    if (videoEngine_ != nullptr) {
        if (!videoThread_) {
            videoEngine_->tick();
        } else {
            media::IVideoEngine* engine = videoEngine_;
            // Runs the tick on the worker that also delivers received frames, ahead of the packets
            // waiting there.
            videoThread_->post_front([engine] { engine->tick(); });
        }
    }
}

// Merges both queues into whatever record already holds, then moves the largest frame gaps into
// the reporter's counters. Taking a gap swaps in 0, so each reading covers the time since the one
// before. With video disabled its slot is left untouched.
void ChatEngine::onQueuePerf(commons::perf_counter_data& record) {
    for (commons::job_queue* queue : {eventQueue_.get(), videoQueue_.get()}) {
        if (queue == nullptr) continue;
        commons::perf_counter_data read;
        queue->get_perf_counter(read);
        mergePerf(record, read);
    }
    std::vector<int32_t>* counters = reporterCounters();
    if (counters == nullptr) return;
    if (counters->size() > kMaxAudioGapSlot) {
        (*counters)[kMaxAudioGapSlot] = maxAudioGapMs_.exchange(0, std::memory_order_relaxed);
    }
    if (context_->parameters->videoEnabled.value() && counters->size() > kMaxVideoGapSlot) {
        (*counters)[kMaxVideoGapSlot] = maxVideoGapMs_.exchange(0, std::memory_order_relaxed);
    }
}

// A worker that was not started adds nothing to the record.
void ChatEngine::onThreadPerf(commons::perf_counter_data& record) {
    for (commons::async_task* thread : {audioThread_.get(), videoThread_.get()}) {
        if (thread == nullptr) continue;
        commons::perf_counter_data read;
        thread->get_perf_counter(read);
        mergePerf(record, read);
    }
}

int ChatEngine::getPerfCounters(uint32_t* counters) {
    if (chatEngine_ == nullptr) return kNotLoaded;
    return chatEngine_->getPerformanceCounters(counters);
}

// Passes a peer's jitter to the engine as a JSON parameter. lastVideoReceiveMs takes no uid, so
// videoReceived speaks for the peer manager as a whole, while the jitter and uid are this peer's.
void ChatEngine::onPeerReceiveStat(uint32_t uid, const simple_receive_stat_data& stats) {
    if (chatEngine_ == nullptr) return;
    bool videoReceived = false;
    if (PeerManager* peers = context_->peerManager.get()) {
        const uint64_t last = peers->lastVideoReceiveMs();
        // A time of 0 means no video so far. A packet 24999 ms old still counts, one 25000 ms old
        // does not.
        videoReceived = last != 0 && commons::tick_ms() - last < kVideoReceivedWindowMs;
    }
    char text[kJitterInfoChars];
    std::snprintf(text, sizeof(text),
                  "{\"audioEngine\":{\"jitterInfo\":{\"jitter\":%d, \"uid\":%u, \"videoReceived\":%s}}}",
                  static_cast<int>(stats.delay95), uid, videoReceived ? "true" : "false");
    chatEngine_->setParameters(text);
}

}  // namespace orvex::rtc::che
