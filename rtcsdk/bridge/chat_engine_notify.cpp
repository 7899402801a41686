// The engine's notices: first frames, stream requests, video statistics,
// volume, errors, warnings and events. They arrive on the engine's threads;
// whatever touches signals, peers, statistics or counters is posted to the
// engine thread with copies of the arguments.
#include <memory>
#include <vector>

#include "call_context.h"
#include "call_manager.h"
#include "call_reporter.h"
#include "call_stat.h"
#include "chat_engine.h"
#include "clock.h"
#include "engine_notification.h"
#include "log.h"
#include "peer_manager.h"

namespace orvex::rtc::che {

namespace {

// Answer of the volume methods when their arguments hold nothing to report.
constexpr int kInvalidArgument = -2;
// Added to an entry's flag, which is 0 or 1 at that point, so the result stays within 0 to 3.
constexpr uint32_t kPeerPacketFlagBit = 2;

// Frames per second and kbit/s over an interval in ms; 0 without one.
uint32_t rate(uint32_t value, uint32_t intervalMs) {
    // One is added before scaling: 29 frames in 1000 ms give 30, and 0 frames in 1000 ms give 1.
    // The 64-bit product keeps large counts from overflowing.
    return intervalMs < 1 ? 0 : static_cast<uint32_t>((uint64_t(value) + 1) * 1000 / intervalMs);
}
uint32_t bits(uint32_t value, uint32_t intervalMs) {
    // Bytes times 8 over milliseconds is already kbit/s: 125000 bytes in 1000 ms give 1000.
    return intervalMs < 1 ? 0 : static_cast<uint32_t>(uint64_t(value) * 8 / intervalMs);
}

int32_t elapsedSince(uint64_t startMs) { return static_cast<int32_t>(static_cast<uint32_t>(commons::tick_ms() - startMs)); }

// Codes that onEngineError passes on as warnings although they arrive as errors.
bool isWarningCode(int code) {
    return code == 1014 || code == 1016 || code == 1019 || code == 1020 || code == 1021;
}

}  // namespace

// Returns false when there is no event queue or the queue refuses the job. The notices below
// ignore that result, so such a notice is simply lost.
bool ChatEngine::post(commons::job job) {
    commons::job_queue* queue = eventQueue_.get();
    return queue != nullptr && queue->push(std::move(job));
}

// The signal's true and uid 0 mark the local side. The elapsed time is worked out when the job
// runs, so it includes the wait in the queue.
void ChatEngine::onFirstLocalFrame(int width, int height) {
    post([this, width, height] {
        context_->firstVideoFrameSignal(true, 0, width, height, elapsedSince(captureStartMs_));
    });
}

void ChatEngine::onFirstRemoteFrame(intptr_t, unsigned uid, int width, int height) {
    if (!context_->linkUp) return;
    post([this, uid, width, height] {
        PeerManager* peers = context_->peerManager.get();
        // Checked on the engine thread, since the peer may have left after the engine drew its
        // frame; an unknown uid raises no signal.
        if (peers == nullptr || peers->findPeer(uid) == nullptr) return;
        context_->firstVideoFrameSignal(false, uid, width, height, elapsedSince(context_->joinStartMs));
    });
}

void ChatEngine::onFirstRemoteFrameDecoded(unsigned uid, int width, int height) {
    if (!context_->linkUp) return;
    post([this, uid, width, height] {
        PeerManager* peers = context_->peerManager.get();
        if (peers == nullptr || peers->findPeer(uid) == nullptr) return;
        // Taken once, so the signal and the application's notification carry the same figure.
        const int32_t elapsed = elapsedSince(context_->joinStartMs);
        context_->firstRemoteVideoDecodedSignal(uid, width, height, elapsed);
        // Rendering starts after the signal and before the application is told.
        startRender(uid);
        if (RtcEngineNotification* notification = context_->notification()) {
            notification->onFirstRemoteVideoDecoded(uid, width, height, elapsed);
        }
    });
}

void ChatEngine::onRemoteVideoInterrupted(unsigned uid) {
    commons::log(1, "[che] remote video interrupted, uid %u", uid);
}

void ChatEngine::onViewSizeChanged(unsigned uid, int width, int height) {
    commons::log(1, "[che] user %u view size change to: %d x %d", uid, width, height);
}

void ChatEngine::onStreamSwitchRequest(unsigned uid, int streamType) {
    // Stream types other than 0, 1 and 2 are ignored, as are requests while the link is down.
    if (!context_->linkUp || streamType < 0 || streamType > 2) return;
    post([this, uid, streamType] { context_->requestVideoStream(uid, streamType); });
}

// Turns the engine's numbered words into named statistics on the calling thread, so the engine's
// arrays need not outlive this call. publishVideoStats finishes the work on the engine thread,
// where peers can be looked up.
void ChatEngine::onVideoStat(const media::LocalVideoStat& local, const media::RemoteVideoStat* remotes, int count) {
    if (!context_->linkUp) return;
    auto stats = std::make_shared<MyVideoStats>();
    const uint32_t* l = local.words;
    // Divisor for all the local rates; when it is 0 they come out as 0.
    const uint32_t interval = l[25];
    MyVideoStats& s = *stats;
    s.localShortA = uint16_t(l[0]);
    s.localShortB = uint16_t(l[1]);
    s.localValueH = l[2];
    s.localBitrateA = bits(l[3], interval);
    s.localRateA = rate(l[4], interval);
    s.localValueA = l[5];
    s.localRateC = rate(l[6], interval);
    s.localShortC = uint16_t(l[7]);
    s.localShortD = uint16_t(l[8]);
    s.localValueI = l[9];
    s.localBitrateB = bits(l[10], interval);
    s.localRateB = rate(l[11], interval);
    s.localValueJ = l[12];
    s.localRateD = rate(l[13], interval);
    s.localValueB = l[14];
    s.localValueC = l[15];
    s.localValueD = l[16];
    s.localValueE = l[26];
    s.localValueF = l[27];
    s.localValueG = l[28];
    s.localInterval = uint16_t(interval);
    // Word 17 goes last, after 18 to 24. The order decides which slot of localTimes and
    // encoderTimes each word fills, so it must not be sorted.
    constexpr int kTimeWords[8] = {18, 19, 20, 21, 22, 23, 24, 17};
    for (int i = 0; i < 8; ++i) s.localTimes[i] = s.encoderTimes.values[i] = uint16_t(l[kTimeWords[i]]);
    // Slots 8 to 13 take the raw words, cut to 16 bits, not the rates worked out above: slot 11
    // holds l[3] itself, while localBitrateA holds it as kbit/s.
    constexpr int kEncoderWords[6] = {10, 11, 13, 3, 4, 6};
    for (int i = 0; i < 6; ++i) s.encoderTimes.values[8 + i] = uint16_t(l[kEncoderWords[i]]);
    s.encoderTimes.span = interval;

    // Only the entries the engine counted, and only from an array it gave.
    if (remotes != nullptr && count > 0) {
        const RemoteVideoStatEntry* last = nullptr;
        for (int i = 0; i < count; ++i) {
            const uint32_t* r = remotes[i].words;
            // An entry with uid 0 is skipped and adds nothing to the decoder totals.
            if (r[0] == 0) continue;
            RemoteVideoStatEntry e;
            // Each remote entry brings its own interval, so its rates do not depend on the local
            // one.
            const uint32_t entryInterval = r[13];
            e.uid = r[0];
            e.valueA = r[1];
            e.bitrate = bits(r[3], entryInterval);
            e.rateA = rate(r[2], entryInterval);
            e.rateB = rate(r[4], entryInterval);
            e.shortA = uint16_t(r[5]);
            e.shortB = uint16_t(r[6]);
            e.valueB = r[7];
            e.rawBytes = r[3];
            e.flag = r[9] == 1 ? 1 : 0;
            e.valueC = r[8];
            e.valueD = r[14];
            e.entryInterval = entryInterval;
            constexpr int kEntryWords[6] = {4, 8, 10, 11, 2, 12};
            for (int k = 0; k < 6; ++k) {
                e.entryTimes[k] = uint16_t(r[kEntryWords[k]]);
                // Sums the same word over the remotes in 16 bits, so a total past 65535 wraps
                // round.
                s.decoderTimes.values[k] = uint16_t(s.decoderTimes.values[k] + e.entryTimes[k]);
            }
            s.remoteEntries.push_back(e);
            // Set again after each push_back, because growth can move the entries and leave an
            // older pointer dangling.
            last = &s.remoteEntries.back();
        }
        // The values are summed over the remotes, but the span grows by the last kept entry's
        // interval alone.
        if (last != nullptr) s.decoderTimes.span += last->entryInterval;
    }
    post([this, stats] { publishVideoStats(*stats); });
}

// Drops entries of unknown peers, then hands the rest to the signal and the timings to the call
// statistics. The decoder totals were summed earlier and still include dropped entries. Without a
// peer manager nothing is published, not even the local figures.
void ChatEngine::publishVideoStats(MyVideoStats& stats) {
    PeerManager* peers = context_->peerManager.get();
    if (peers == nullptr) return;
    std::vector<RemoteVideoStatEntry>& entries = stats.remoteEntries;
    size_t kept = 0;
    for (RemoteVideoStatEntry& e : entries) {
        if (peers->findPeer(e.uid) == nullptr) continue;
        bool flag = false;
        // Turns 0 into 2 and 1 into 3, and only when the peer's flag is both known and set.
        if (peers->getPeerPacketFlag(e.uid, flag) && flag) e.flag += kPeerPacketFlagBit;
        // Closes the gaps in place, keeping the order: of uids 5, 6 and 7 with 6 unknown, 5 and 7
        // end up in the first two places and resize cuts off the rest.
        entries[kept++] = e;
    }
    entries.resize(kept);
    context_->videoStatsSignal(stats);
    CallManager* manager = context_->callManager.get();
    if (manager != nullptr && manager->callStat) manager->callStat->addVideoPerf(stats.encoderTimes, stats.decoderTimes);
}

int ChatEngine::checkVolumeArgs(int flag, int count) { return flag != 0 && count > 0 ? 0 : kInvalidArgument; }

// Forwards on the calling thread without the queue. The array handed to the notification is a
// local copy that ends with this call, so a receiver must not keep the pointer.
int ChatEngine::onVolumeIndication(const media::SpeakerVolume* speakers, int count, int total) {
    // A count without an array, or a negative one, is no speaker.
    const uint32_t n = speakers != nullptr && count > 0 ? uint32_t(count) : 0;
    // With no speakers but a total other than 0, the notice still goes out, with a null array and
    // a count of 0.
    if (n == 0 && total == 0) return kInvalidArgument;
    std::vector<AudioVolumeInfo> copy(n);
    for (uint32_t i = 0; i < n; ++i) {
        copy[i].uid = speakers[i].uid;
        copy[i].volume = speakers[i].volume;
    }
    if (RtcEngineNotification* notification = context_->notification()) {
        notification->forwardEvent6(copy.empty() ? nullptr : copy.data(), n, total);
    }
    return 0;
}

void ChatEngine::onEngineNotice(intptr_t) {}

void ChatEngine::onEngineError(int code) { reportEngineProblem(code, !isWarningCode(code)); }

void ChatEngine::onEngineWarning(int code) { reportEngineProblem(code, false); }

// Reports on the engine thread when the event queue exists, otherwise at once on the caller's
// thread. The fallback depends on the queue's existence, not on whether the push succeeded.
void ChatEngine::reportEngineProblem(int code, bool error) {
    auto report = [this, code, error] {
        RtcEngineNotification* notification = context_->notification();
        if (notification == nullptr) return;
        if (error) {
            notification->onError(code, nullptr);
        } else {
            notification->onWarning(code, nullptr);
        }
    };
    if (eventQueue_) {
        post(report);
    } else {
        report();
    }
}

void ChatEngine::onEngineEvent(int eventId) {
    // Posted so that the reporter's counter is raised on the engine thread and not on the one that
    // raised the event.
    post([this, eventId] {
        CallManager* manager = context_->callManager.get();
        if (manager != nullptr && manager->callReporter) manager->callReporter->increaseCounter(eventId);
    });
}

// Forwarded directly, so the text is not copied here. Null or empty text is dropped, and both
// words are narrowed to int.
void ChatEngine::onTextNotice1(const char* text, intptr_t word1, intptr_t word2) {
    if (text == nullptr || *text == '\0') return;
    if (RtcEngineNotification* notification = context_->notification()) {
        notification->forwardEvent9(text, static_cast<int>(word1), static_cast<int>(word2));
    }
}

void ChatEngine::onTextNotice2(const char* text, intptr_t word1, intptr_t word2) {
    if (text == nullptr || *text == '\0') return;
    if (RtcEngineNotification* notification = context_->notification()) {
        notification->forwardEvent10(text, static_cast<int>(word1), static_cast<int>(word2));
    }
}

}  // namespace orvex::rtc::che
