/*
 * Moves call audio both ways on two threads. One paces itself on microphone blocks or a timer,
 * gathers 20 ms frames into Opus packets and sends them; the other pulls a frame from each remote
 * stream on a timer, mixes, scales and writes it. Received packets come in on the caller's thread
 * and meet playout in the stream map under receiveMutex_. Playout also feeds back to the other
 * paths: its frames are the echo canceller's reference and its speaker latency raises the jitter
 * floor. Settings are picked up by the loops as they run, so most changes need no restart.
 */
#include "audio_engine.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "engine_trace_service.h"
#include "thread_priority.h"

namespace orvex::engine {
namespace {

// Must stay the length of kFrameSamples: 48000 / 50 = 960 samples, which is 20 ms. Both loops move
// one such frame per deadline.
constexpr int kPeriodMs = 20;
constexpr int64_t kPeriodNanos = kPeriodMs * 1000000LL;
// A loop that fell behind runs the missed periods at once, so a busy moment
// costs no audio; late by more than this (a stopped process), it takes the
// present as its new start instead.
constexpr int64_t kMaxLagNanos = 1000 * 1000000LL;
constexpr double kToneAmplitude = 8000.0;  // about -12 dBFS
constexpr uint8_t kAudioKind = 1;
constexpr uint8_t kAudioSource = 1;
// DTX leaves silent frames this small; they are not sent.
constexpr int kDtxFrameBytes = 2;
// How late a present microphone may be before silence stands in for it: a
// loaded machine delays its blocks, and silence put in their place would
// lengthen what is sent, and with it the far side's delay, for good. A
// source that is gone is replaced at once.
constexpr int64_t kMicSlackNanos = 500 * 1000000LL;
constexpr size_t kMaxMicBacklogSamples = kSampleRate / 5;  // 200 ms

int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int64_t monotonicMs() { return monotonicNanos() / 1000000; }

// The deadline is absolute, so a sleep broken by a signal is simply repeated with the same time
// and does not drift. clock_nanosleep returns its error directly and leaves errno alone.
void sleepUntil(int64_t nanos) {
    timespec at{};
    at.tv_sec = nanos / 1000000000LL;
    at.tv_nsec = nanos % 1000000000LL;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The next absolute deadline after `deadline`, skipping ahead when far behind.
int64_t nextDeadline(int64_t deadline) {
    // With a deadline of 0 and a present of 500 ms, the result is 20 ms: the sleep ends at once
    // and the loop runs period after period until it has caught up. With a present of 1500 ms the
    // lag is 1480 ms, over the limit, and the missed periods are skipped.
    deadline += kPeriodNanos;
    const int64_t now = monotonicNanos();
    if (now - deadline > kMaxLagNanos) deadline = now;
    return deadline;
}

int64_t microsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Raises the slot to value without a lock. A failed exchange reloads seen, so the loop ends either
// when value is stored or when another thread has put in something at least as high.
void keepMax(std::atomic<int>& slot, int value) {
    int seen = slot.load();
    while (value > seen && !slot.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

// A std::thread destroyed while still joinable ends the process, so both must be joined before the
// members go.
AudioEngine::~AudioEngine() { stop(); }

int AudioEngine::attachTransport(media::IAudioTransport* transport) {
    // sendPacket holds this mutex throughout its call to the transport, so once this returns the
    // old transport is no longer in use. Null detaches. The mutex is not recursive: do not call
    // this from inside sendAudioFrame.
    std::lock_guard<std::mutex> lock(transportMutex_);
    transport_ = transport;
    return 0;
}

int AudioEngine::attachJitterStatistics(media::IJitterStatistics* statistics) {
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    statistics_ = statistics;
    return 0;
}

int AudioEngine::setPacketization(int framesPerPacket, int interleavesPerPacket) {
    if (framesPerPacket < 1 || framesPerPacket > kMaxFramesPerPacket || interleavesPerPacket < 0) return -2;
    // Read anew for each captured frame. A change from 3 to 1 with two frames waiting still gives
    // a legal Opus length, as the next frame makes it 2880 samples.
    framesPerPacket_ = framesPerPacket;
    return 0;
}

int AudioEngine::setDtx(int mode) {
    if (mode < 0) return -2;
    dtx_ = mode != 0;
    return 0;
}

int AudioEngine::setMaxPlayoutDelay(int delayMs) {
    if (delayMs < kPeriodMs || delayMs > kMaxPlayoutDelayMs) return -2;
    // Reaches a stream with its next packet, when deliverPacket calls setDelays.
    maxDelayMs_ = delayMs;
    return 0;
}

int AudioEngine::setMinPlayoutDelay(int delayMs) {
    if (delayMs < 0 || delayMs > kMaxPlayoutDelayMs) return -2;
    minDelayMs_ = delayMs;
    return 0;
}

int AudioEngine::deliverPacket(unsigned uid, const uint8_t* data, int length, uint8_t /*kind*/, uint32_t word,
                               uint16_t sequence) {
    const bool sane = data != nullptr && length > 0 && length <= kMaxPacketBytes;
    // Parsed before the lock is taken, so a malformed packet does not hold up playout for its
    // inspection.
    const int samples = sane ? opusPacketSamples(data, length) : -1;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    auto it = streams_.find(uid);
    // A bad packet never creates a stream; it counts against the user only if one already exists.
    if (samples < 0) {
        ++counters_[kPerfDroppedPackets];
        if (it != streams_.end()) it->second->countDropped();
        return -2;
    }
    if (it == streams_.end()) {
        // With all slots taken a new user is refused until playout drops one that has been idle
        // for longer than kIdleUserMs.
        if (static_cast<int>(streams_.size()) >= kMaxRemoteUsers) {
            ++counters_[kPerfDroppedPackets];
            return -2;
        }
        auto stream = std::make_unique<ReceiveStream>();
        if (!stream->ok()) return -1;
        it = streams_.emplace(uid, std::move(stream)).first;
    }
    ReceiveStream& stream = *it->second;
    // Repeated for every packet, which is how changed limits and a new speaker latency get to
    // streams that already exist.
    stream.setDelays(jitterFloorMs(minDelayMs_, speakerDelayMs_), maxDelayMs_);
    // A push may trim packets besides the one it is given, even when it accepts that one. The
    // difference before and after adds those to the dropped total.
    const uint64_t trimmed = stream.trimmedPackets();
    const ReceiveStream::Result result = stream.push(sequence, word, data, length, samples, monotonicMs());
    counters_[kPerfDroppedPackets] += stream.trimmedPackets() - trimmed;
    if (result != ReceiveStream::Result::kAccepted) {
        ++counters_[kPerfDroppedPackets];
        return -2;
    }
    ++counters_[kPerfReceivedPackets];
    return 0;
}

void AudioEngine::start(const std::string& target, const std::string& sinkName) {
    // A second start while running is ignored, its target and sink name included.
    if (running_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sinkName_ = sinkName;
        // playoutLoop reads sinkName_ when it first opens the sink, so an earlier change needs no
        // reopening.
        sinkChanged_ = false;
    }
    // Set before the threads exist, because both loops end as soon as they see it false.
    running_ = true;
    captureThread_ = std::thread([this] { captureLoop(); });
    playoutThread_ = std::thread([this, target] { playoutLoop(target); });
}

void AudioEngine::stop() {
    {
        std::lock_guard<std::mutex> lock(micMutex_);
        // Cleared under micMutex_ so that the change cannot fall between the wait's check of its
        // condition and its going to sleep, where the notification would be lost.
        running_ = false;
    }
    micReady_.notify_all();
    // The joinable checks let stop() run twice or without a start. It must not be called from a
    // callback on either thread, since a thread cannot join itself.
    if (captureThread_.joinable()) captureThread_.join();
    if (playoutThread_.joinable()) playoutThread_.join();
    std::lock_guard<std::mutex> lock(receiveMutex_);
    streams_.clear();
}

void AudioEngine::setSinkName(const std::string& sinkName) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sinkName == sinkName_) return;
    sinkName_ = sinkName;
    sinkChanged_ = true;
}

void AudioEngine::startPlaybackTest(std::vector<int16_t> samples) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces a test still playing. The samples are mixed one for one into the output, so they
    // must be mono at 48 kHz.
    playbackTest_ = std::move(samples);
    playbackPos_ = 0;
}

void AudioEngine::stopPlaybackTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    playbackTest_.clear();
    playbackPos_ = 0;
}

void AudioEngine::fillCounters(uint32_t* words) const {
    for (int i = 0; i < media::kPerformanceCounterWords; ++i) words[i] = static_cast<uint32_t>(counters_[i].load());
    // These two slots add up microseconds and are turned into milliseconds only here. Fifty
    // encodes of 300 us thus show as 15 ms; rounding each one would show 0.
    words[kPerfEncodeMs] = static_cast<uint32_t>(counters_[kPerfEncodeMs].load() / 1000);
    words[kPerfDecodeMs] = static_cast<uint32_t>(counters_[kPerfDecodeMs].load() / 1000);
}

void AudioEngine::sendPacket(const uint8_t* data, int length, uint32_t timestamp) {
    static_assert(kMaxPacketBytes <= 0xFFFF, "the transport takes a 16-bit length");
    std::lock_guard<std::mutex> lock(transportMutex_);
    if (transport_ == nullptr) return;
    const int result =
        transport_->sendAudioFrame(data, static_cast<uint16_t>(length), kAudioKind, kAudioSource, timestamp, sendSeq_);
    // A refused send uses up its sequence number too, while a call without a transport returns
    // earlier and uses none. The number wraps from 65535 to 0.
    ++sendSeq_;
    ++counters_[result == 0 ? kPerfSentPackets : kPerfRefusedSends];
}

void AudioEngine::setMicrophone(const std::string& source, bool synthetic, double toneHz) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before synthetic_ is cleared, so a capture loop that sees the switch to a real
        // device finds the new source's name here.
        micSource_ = source;
    }
    setToneHz(toneHz);
    synthetic_ = synthetic;
}

void AudioEngine::onMicrophoneBlock(const int16_t* samples, size_t count, int64_t captureTimeUs) {
    // The peak is taken from the untouched input; the copy below is what gets processed in place.
    keepMax(micRawLevel_, peakLevel(samples, static_cast<int>(count)));
    int16_t block[::media::kCaptureBlockSamples];
    count = std::min(count, ::media::kCaptureBlockSamples);
    std::copy(samples, samples + count, block);
    // Runs outside micMutex_, so the capture loop can take queued samples while a block is being
    // processed.
    processing_.processNearEnd(block, count, captureTimeUs);
    {
        std::lock_guard<std::mutex> lock(micMutex_);
        micSamples_.insert(micSamples_.end(), block, block + count);
        // A stalled loop must not turn into lasting delay: the oldest goes.
        if (micSamples_.size() > kMaxMicBacklogSamples) {
            // With 10000 samples queued the first 400 go, leaving the newest 9600, which is ten
            // frames.
            micSamples_.erase(micSamples_.begin(),
                              micSamples_.begin() + static_cast<std::ptrdiff_t>(micSamples_.size() - kMaxMicBacklogSamples));
        }
    }
    micReady_.notify_one();
}

void AudioEngine::onMicrophoneState(bool available) {
    {
        std::lock_guard<std::mutex> lock(micMutex_);
        micAvailable_ = available;
    }
    // Wakes a capture loop waiting out the slack, so silence starts at once when the source goes
    // away.
    micReady_.notify_one();
    if (!available) {
        TraceService::engineLine(kTraceWarning, "the microphone's source went away; sending silence until it returns");
    } else {
        TraceService::engineLine(kTraceWarning, "the microphone's source is back");
    }
}

void AudioEngine::takeMicrophoneFrame(int16_t* frame, int64_t& deadline) {
    // Paced by the source's own clock while it delivers; once it is a period
    // and some slack overdue (gone, stalled), by ours, with silence.
    std::unique_lock<std::mutex> lock(micMutex_);
    // Fixed for the whole wait. With the source present the wait ends 520 ms after the deadline,
    // with it gone 20 ms after.
    const int64_t slack = micAvailable_ ? kMicSlackNanos : 0;
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline + kPeriodNanos + slack));
    // The last condition applies only if the source was there at the start. Without the slack test
    // a missing source would end each wait immediately and silence would be produced without any
    // pacing.
    micReady_.wait_until(lock, until, [&] {
        return micSamples_.size() >= kFrameSamples || !running_ || (slack > 0 && !micAvailable_);
    });
    if (micSamples_.size() >= kFrameSamples) {
        std::copy(micSamples_.begin(), micSamples_.begin() + kFrameSamples, frame);
        micSamples_.erase(micSamples_.begin(), micSamples_.begin() + kFrameSamples);
        // Keeps the deadline from trailing more than a period behind real audio. The next wait
        // then lasts at least the full slack from now, so a late but living source is not taken
        // for a stalled one.
        deadline = std::max(deadline, monotonicNanos() - kPeriodNanos);
    } else {
        std::fill(frame, frame + kFrameSamples, 0);
        // Silence advances the deadline by one period, so a source that stays away yields one
        // silent frame every 20 ms.
        deadline = nextDeadline(deadline);
    }
}

void AudioEngine::captureLoop() {
    // Raised like playout's: a capture thread held up by a busy machine
    // sends its audio late, and the far side hears a gap and then more delay.
    if (::media::raiseSoundThread() == ::media::SoundThreadPriority::kNormal) {
        TraceService::engineLine(kTraceWarning,
                                 "capture runs at normal priority (neither real-time nor a raised nice level allowed)");
    }
    AudioEncoder encoder;
    // The loop goes on without an encoder: levels and the recording test still work, and only the
    // packet step is skipped.
    if (!encoder.ok()) TraceService::engineLine(kTraceWarning, "audio encoder cannot be made; nothing is sent");
    if (!processing_.ok()) TraceService::engineLine(kTraceWarning, "audio processing cannot be made; the microphone goes out as it is");
    ToneGenerator tone;
    std::unique_ptr<::media::AudioCapture> microphone;
    std::string microphoneSource;
    std::vector<int16_t> pending;
    // Room for the longest packet, three frames, so adding a frame never allocates.
    pending.reserve(kMaxPacketSamples);
    uint32_t timestamp = 0;         // of the next captured sample, in samples
    uint32_t pendingTimestamp = 0;  // of pending's first sample
    uint8_t packet[kMaxPacketBytes];
    int64_t deadline = monotonicNanos();
    while (running_) {
        // The microphone is open only while someone listens: a call or the recording test.
        const bool wantMicrophone = !synthetic_ && (calling_ || recordingTestMs_ > 0);
        // A copy taken under the lock, since setMicrophone may change the name at any moment.
        std::string source;
        if (wantMicrophone) {
            std::lock_guard<std::mutex> lock(mutex_);
            source = micSource_;
        }
        if (wantMicrophone && microphone == nullptr) {
            {
                std::lock_guard<std::mutex> lock(micMutex_);
                // Leftovers from an earlier opening go before the new capture's callbacks can add
                // to the queue.
                micSamples_.clear();
            }
            microphone = std::make_unique<::media::AudioCapture>(
                [this](const int16_t* samples, size_t count, int64_t timeUs) { onMicrophoneBlock(samples, count, timeUs); },
                [this](bool available) { onMicrophoneState(available); });
            if (!microphone->start(source)) {
                TraceService::engineLine(kTraceWarning, "no sound server takes the microphone; sending silence");
            } else if (!microphone->available()) {
                TraceService::engineLine(kTraceWarning, "microphone " + source + " is not there; sending silence until it is");
            }
            {
                std::lock_guard<std::mutex> lock(micMutex_);
                micAvailable_ = microphone->available();
            }
            microphoneSource = source;
            micOpen_ = true;
            // Opening a device takes time. Starting the clock afresh keeps that from counting as
            // lag.
            deadline = monotonicNanos();
        } else if (wantMicrophone && source != microphoneSource) {
            microphone->switchSource(source);
            {
                std::lock_guard<std::mutex> lock(micMutex_);
                micAvailable_ = microphone->available();
            }
            microphoneSource = source;
        } else if (!wantMicrophone && microphone != nullptr) {
            // Cleared before the capture is destroyed, so playout stops supplying an echo
            // reference nobody uses.
            micOpen_ = false;
            microphone.reset();
            deadline = monotonicNanos();
        }

        int16_t frame[kFrameSamples];
        // The recording test tells whether the microphone hears anything: its
        // level is taken before processing, which may suppress a steady sound.
        // The microphone's blocks are processed as they arrive (onMicrophoneBlock).
        int rawLevel = 0;
        if (microphone != nullptr) {
            takeMicrophoneFrame(frame, deadline);
            // stop() also ends the wait above, and the frame it leaves is discarded.
            if (!running_) break;
            const int volume = inputVolume_;
            // The exchange starts a new peak for the blocks that follow. A peak of 200 at volume
            // 128 gives 200 * 128 / 255 = 100, so the test follows the input volume like the sound
            // itself.
            rawLevel = micRawLevel_.exchange(0) * volume / kFullVolume;
            if (volume != kFullVolume) {
                for (int16_t& sample : frame) sample = static_cast<int16_t>(sample * volume / kFullVolume);
            }
        } else {
            deadline = nextDeadline(deadline);
            sleepUntil(deadline);
            if (!running_) break;
            // A real device that is not open yields nothing worth a level: silence.
            tone.setFrequency(synthetic_ ? static_cast<double>(toneMilliHz_.load()) / 1000.0 : 0.0);
            tone.fill(frame, kFrameSamples, kToneAmplitude * inputVolume_ / kFullVolume);
            rawLevel = peakLevel(frame, kFrameSamples);
        }
        ++counters_[kPerfRecordedFrames];
        // Muting zeroes the level shown in the call, but the recording test still gets the raw
        // one.
        const int level = muted_ ? 0 : peakLevel(frame, kFrameSamples);
        // Several frames pass between reports, so the highest is kept until the playout thread
        // takes it and resets it to 0.
        keepMax(localLevel_.forIndication, level);
        keepMax(localLevel_.forRecordingTest, rawLevel);

        if (!calling_ || muted_ || !encoder.ok()) {
            // A half-filled packet is thrown away on mute or hang-up; otherwise its old audio
            // would be joined to what is said later.
            pending.clear();
        } else {
            if (pending.empty()) pendingTimestamp = timestamp;
            pending.insert(pending.end(), frame, frame + kFrameSamples);
            if (static_cast<int>(pending.size()) >= framesPerPacket_ * kFrameSamples) {
                encoder.setDtx(dtx_);
                const auto start = std::chrono::steady_clock::now();
                const int size = encoder.encode(pending.data(), static_cast<int>(pending.size()), packet, sizeof packet);
                counters_[kPerfEncodeMs] += static_cast<uint64_t>(microsSince(start));
                // With DTX, packets of 1 or 2 bytes are left out; without it, anything above 0
                // goes. Negative encoder errors fail both tests. A skipped packet uses no sequence
                // number, so the far side sees the pause only in the timestamps.
                if (size > (dtx_ ? kDtxFrameBytes : 0)) sendPacket(packet, size, pendingTimestamp);
                pending.clear();
            }
        }
        // Advances for muted and unsent frames as well, so timestamps follow captured time. At
        // three frames per packet they run 0, 2880, 5760, and the 32 bits wrap after about 24.8
        // hours.
        timestamp += kFrameSamples;
    }
    micOpen_ = false;
}

void AudioEngine::playoutLoop(std::string target) {
    auto open = [&](const std::string& sinkName) -> std::unique_ptr<PlayoutSink> {
        std::unique_ptr<PlayoutSink> sink;
        if (target == "pulse") {
            sink = openPulsePlayout(sinkName);
        } else if (target.rfind("file:", 0) == 0) {
            sink = openFilePlayout(target.substr(5));
        } else if (target == "null") {
            sink = openNullPlayout();
        }
        // An unknown target and a failed opening both end here. The null sink keeps the loop
        // running, so streams are still drained and statistics reported.
        if (sink == nullptr) {
            TraceService::engineLine(kTraceWarning, "playout target " + target + " cannot be opened; playing nowhere");
            sink = openNullPlayout();
        }
        return sink;
    };
    std::string sinkName;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sinkName = sinkName_;
    }
    std::unique_ptr<PlayoutSink> sink = open(sinkName);

    SpeakerDelay speaker;
    int64_t deadline = monotonicNanos();
    int64_t lastStatisticsMs = monotonicMs();
    int sinceIndicationMs = 0;
    int sinceRecordingTestMs = 0;
    while (running_) {
        deadline = nextDeadline(deadline);
        sleepUntil(deadline);
        if (!running_) break;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Only a PulseAudio stream follows the speaker; a file is never reopened (truncated).
            if (sinkChanged_ && target == "pulse") {
                sinkChanged_ = false;
                sinkName = sinkName_;
                // Opening a sink can be slow, so the lock is released first and callers changing
                // settings do not wait for it.
                lock.unlock();
                sink.reset();
                sink = open(sinkName);
                // Latencies measured on the old device say nothing about the new one.
                speaker.reset();
            }
        }

        // 32 bits hold the sum before clipping: 64 users and the playback test at full scale,
        // times volume 255, come to about 543 million, well below the limit of 2147 million.
        int32_t mix[kFrameSamples] = {};
        int16_t frame[kFrameSamples];
        int64_t decodeMicros = 0;
        const int64_t nowMs = monotonicMs();
        {
            std::lock_guard<std::mutex> lock(receiveMutex_);
            for (auto it = streams_.begin(); it != streams_.end();) {
                ReceiveStream& stream = *it->second;
                // The stream keeps running totals, so the engine's counters get only what this
                // pull added.
                const uint64_t decoded = stream.decodedFrames();
                const uint64_t concealed = stream.concealedFrames();
                if (stream.pull(frame, decodeMicros)) {
                    for (int i = 0; i < kFrameSamples; ++i) mix[i] += frame[i];
                    stream.countPlayed();
                }
                counters_[kPerfDecodedFrames] += stream.decodedFrames() - decoded;
                counters_[kPerfConcealedFrames] += stream.concealedFrames() - concealed;
                // Judged by the last arrival and not by loudness. Erasing under receiveMutex_
                // keeps deliverPacket from using the stream meanwhile.
                if (nowMs - stream.lastArrivalMs() > kIdleUserMs) {
                    it = streams_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        counters_[kPerfDecodeMs] += static_cast<uint64_t>(decodeMicros);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (playbackPos_ < playbackTest_.size()) {
                // The last piece may be short: 1000 samples play as 960 and then 40, the rest of
                // that period being only the other voices.
                const size_t n = std::min<size_t>(kFrameSamples, playbackTest_.size() - playbackPos_);
                for (size_t i = 0; i < n; ++i) mix[i] += playbackTest_[playbackPos_ + i];
                playbackPos_ += n;
            }
        }
        const int volume = outputVolume_;
        for (int i = 0; i < kFrameSamples; ++i) {
            // Volume comes before clipping, so turning down rescues a loud mix. Two voices at
            // 30000 clip to 32767 at full volume, but at volume 128 their 60000 becomes 30117.
            frame[i] = static_cast<int16_t>(std::clamp(mix[i] * volume / kFullVolume, -32768, 32767));
        }
        const int64_t latencyUs = sink->latencyUs();
        speaker.add(latencyUs);
        // deliverPacket reads this for the jitter floor, so it takes effect with a stream's next
        // packet.
        speakerDelayMs_ = speaker.ms();
        // The echo's reference, timed as it will be heard.
        if (micOpen_) processing_.analyzeFarEnd(frame, kFrameSamples, monotonicNanos() / 1000 + latencyUs);
        sink->write(frame, kFrameSamples);
        ++counters_[kPerfPlayedFrames];

        if (nowMs - lastStatisticsMs >= kStatisticsPeriodMs) {
            lastStatisticsMs = nowMs;
            reportStatistics(nowMs);
        }
        const int indicationMs = volumeIndicationMs_;
        sinceIndicationMs += kPeriodMs;
        // The count moves in 20 ms steps and restarts at 0, so an interval of 50 ms reports every
        // 60. It also runs while indication is off, so switching it on usually brings a report
        // within a period.
        if (indicationMs > 0 && sinceIndicationMs >= indicationMs) {
            sinceIndicationMs = 0;
            reportVolumes(peakLevel(frame, kFrameSamples));
        }
        const int recordingMs = recordingTestMs_;
        sinceRecordingTestMs += kPeriodMs;
        if (recordingMs > 0 && sinceRecordingTestMs >= recordingMs) {
            sinceRecordingTestMs = 0;
            const int level = localLevel_.forRecordingTest.exchange(0);
            std::lock_guard<std::mutex> lock(statisticsMutex_);
            // The recording test reports through the same callback as the call's volumes; the null
            // list and count of 0 tell it apart.
            if (statistics_ != nullptr) statistics_->onVolumeIndication(nullptr, 0, level);
        }
    }
}

void AudioEngine::reportStatistics(int64_t nowMs) {
    std::vector<std::pair<unsigned, media::JitterRecord>> records;
    {
        // Records are gathered first and the lock released before the callbacks run, so a slow
        // listener does not block arriving packets and the two mutexes are never held together.
        std::lock_guard<std::mutex> lock(receiveMutex_);
        for (auto& [uid, stream] : streams_) records.emplace_back(uid, stream->takeRecord(nowMs));
    }
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    if (statistics_ == nullptr) return;
    for (const auto& [uid, record] : records) statistics_->onJitterStatistics(uid, record);
}

std::map<unsigned, AudioEngine::RemoteTotals> AudioEngine::remoteTotals() {
    std::map<unsigned, RemoteTotals> totals;
    std::lock_guard<std::mutex> lock(receiveMutex_);
    // Covers only users who still have a stream; one dropped for idleness is missing from the
    // result.
    for (const auto& [uid, stream] : streams_) totals[uid] = {stream->decodedFrames(), stream->playedFrames()};
    return totals;
}

void AudioEngine::reportVolumes(int mixedLevel) {
    std::vector<media::SpeakerVolume> speakers;
    // Uid 0 stands for the local user and comes first. Its peak is reset here even if nobody is
    // attached, so a later listener does not get an old one.
    speakers.push_back({0, static_cast<uint32_t>(localLevel_.forIndication.exchange(0))});
    {
        std::lock_guard<std::mutex> lock(receiveMutex_);
        for (const auto& [uid, stream] : streams_) {
            speakers.push_back({uid, static_cast<uint32_t>(stream->lastLevel())});
        }
    }
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    if (statistics_ == nullptr) return;
    statistics_->onVolumeIndication(speakers.data(), static_cast<int>(speakers.size()), mixedLevel);
}

}  // namespace orvex::engine
