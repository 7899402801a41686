#pragma once
// One remote user's audio: a jitter buffer of Opus packets ordered by their
// 16-bit sequence, its decoder with loss concealment, and what it measured
// since the last statistics record. Lives under the audio engine's receive
// lock: packets come from the SDK's thread, 20 ms pulls from the playout thread.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "audio_codec.h"
#include "orvex_media_engine.h"

namespace orvex::engine {

constexpr int kDefaultMinPlayoutDelayMs = 60;
constexpr int kDefaultMaxPlayoutDelayMs = 1000;
constexpr int kMaxPlayoutDelayMs = 10000;
// Underruns longer than this end playing: the sender paused (DTX, mute) and
// the stream buffers again before it resumes.
constexpr int kConcealedFramesBeforeRebuffer = 5;
// Silent this long, the stream forgets its sequence, so a restarted sender is
// taken up again instead of looking like a jump.
constexpr int kSilentFramesBeforeReset = 50;
// The delay comes back down: the lowest the buffer fell over the last
// second (two windows of this many pulls) above the minimum delay was never
// needed to ride out the jitter, and is played out faster.
constexpr int kLowWaterWindowPulls = 25;
constexpr int kCutHysteresisMs = 10;

// The minimum playout delay runs from a packet's arrival to the speaker, so
// what the sound server holds ahead of the speaker counts toward it and the
// jitter buffer keeps only the rest, never less than kMinJitterDelayMs. What
// the server holds swings with every write and dips while a writer is held
// up: the lowest it held over a second is what it always adds, and the
// estimate moves once a second at most.
constexpr int kMinJitterDelayMs = 40;
constexpr int kSpeakerWindowPeriods = 50;

class SpeakerDelay {
public:
    // Once a playout period: how far ahead of the speaker the server is (0 or less: unknown).
    void add(int64_t latencyUs);
    void reset() { *this = SpeakerDelay{}; }
    int ms() const { return ms_; }

private:
    int periods_ = 0;
    int64_t lowUs_ = 0;
    bool known_ = false;
    int ms_ = 0;
};

// The jitter buffer's part of a minimum playout delay, the speaker holding speakerMs.
inline int jitterFloorMs(int minDelayMs, int speakerMs) {
    return std::max(minDelayMs - speakerMs, std::min(minDelayMs, kMinJitterDelayMs));
}

class ReceiveStream {
public:
    enum class Result { kAccepted, kLate, kDuplicate, kJump };

    ReceiveStream() = default;
    bool ok() const { return decoder_.ok(); }

    void setDelays(int minMs, int maxMs);
    // data: a packet that opusPacketSamples accepted with `samples`.
    Result push(uint16_t seq, uint32_t timestamp, const uint8_t* data, int length, int samples, int64_t nowMs);
    // A packet refused before it reached the buffer (malformed, oversize).
    void countDropped() { ++period_.dropped; }
    // The next 20 ms into out (kFrameSamples); false, with silence, while
    // buffering or idle. decodeMicros gains the time spent decoding.
    bool pull(int16_t* out, int64_t& decodeMicros);

    // The period's record, then a new period starts.
    media::JitterRecord takeRecord(int64_t nowMs);
    int64_t lastArrivalMs() const { return lastArrivalMs_; }
    int lastLevel() const { return lastLevel_; }
    // Running totals for the engine's counters.
    uint64_t decodedFrames() const { return decodedTotal_; }
    uint64_t concealedFrames() const { return concealedTotal_; }
    // 20 ms periods this stream gave the mix.
    void countPlayed() { ++playedTotal_; }
    uint64_t playedFrames() const { return playedTotal_; }
    // Packets push accepted but that later gave way to newer ones.
    uint64_t trimmedPackets() const { return trimmedTotal_; }

private:
    struct Packet {
        std::vector<uint8_t> data;
        int samples = 0;
    };
    struct Period {
        uint32_t lost = 0;
        uint32_t burst = 0;
        uint32_t maxBurst = 0;
        uint32_t decoded = 0;
        uint32_t concealed = 0;
        uint32_t dropped = 0;
        int64_t firstSeq = -1;
        int64_t lastSeq = -1;
        int64_t decodeMicrosSum = 0;
        int64_t decodeMicrosMax = 0;
    };

    int64_t extend(uint16_t seq) const;
    int bufferedSamples() const;
    void decodeInto(const Packet* packet, int64_t& decodeMicros);
    // Decodes the packet at the playout point; false when it has not come.
    bool decodeNextPresent(int64_t& decodeMicros);
    void reset();
    void resetLowWater();
    // Watches the buffer's low-water mark at the start of a pull and sets cutBudget_.
    void watchLowWater();
    // Removes part of cutBudget_ from the front of pcm_: a quiet 20 ms whole,
    // else a few ms spliced out where the waveform repeats.
    void cutDelay(int64_t& decodeMicros);

    AudioDecoder decoder_;
    int minDelayMs_ = kDefaultMinPlayoutDelayMs;
    int maxDelayMs_ = kDefaultMaxPlayoutDelayMs;
    bool started_ = false;
    bool playing_ = false;
    int64_t nextSeq_ = 0;
    int64_t highestSeq_ = 0;
    std::map<int64_t, Packet> packets_;
    int packetSamples_ = 0;  // sum over packets_
    std::deque<int16_t> pcm_;
    int lastPacketSamples_ = kFrameSamples;
    int underrunFrames_ = 0;
    int windowPulls_ = 0;
    int windowLow_ = 0;       // samples; lowest level in the current window
    int previousLow_ = 0;     // in the window before, or kNoLevel
    int cutBudget_ = 0;       // samples still to remove
    int silentFrames_ = 0;
    int lastLevel_ = 0;
    // Interarrival jitter in samples (the usual 1/16 running estimate).
    double jitterSamples_ = 0;
    bool haveTransit_ = false;
    int64_t lastTransit_ = 0;
    int64_t lastArrivalMs_ = 0;
    Period period_;
    uint64_t decodedTotal_ = 0;
    uint64_t concealedTotal_ = 0;
    uint64_t trimmedTotal_ = 0;
    uint64_t playedTotal_ = 0;
};

}  // namespace orvex::engine
