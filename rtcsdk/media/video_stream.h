#pragma once
// The receive side of one remote user's video in a broadcast-profile call: a
// window of the latest sequence numbers that accepts or rejects each packet,
// asks the media servers again for what is missing (every 50 ms), smooths the
// packet rate and loss, and raises the user's minimum playout delay step by
// step after the stream starts (every second).
//
// Lives on the engine thread with its peer; its timers run there.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "event_engine.h"
#include "media_packets.h"

namespace orvex::rtc {

class CallContext;
struct simple_receive_stat_data;

class VideoStream {
public:
    static constexpr uint64_t kRequestPeriodMs = 50;
    static constexpr uint64_t kUpdatePeriodMs = 1000;
    // The span behind the window's end that still counts as old; the window
    // never grows past it, or late packets in it would pass as new.
    static constexpr uint32_t kOldSpan = 1024;
    static constexpr uint32_t kMaxWindow = kOldSpan;
    static constexpr uint32_t kScanEntries = 256;
    static constexpr size_t kMaxBatch = 64;
    static constexpr uint32_t kMaxRequests = 5;
    static constexpr int kRequestSlackMs = 30;
    static constexpr int kMinRttMs = 200;
    static constexpr int kMaxRequestRttMs = 2000;
    static constexpr int kInitialRttMs = 300;
    static constexpr int kRampStartMs = 400;

    struct Entry {
        uint8_t flags = 0;  // bit 0 frame flag, bit 1 arrived
        uint32_t requests = 0;  // low 5 bits count the requests
        uint32_t frameInfo = 0xFFFFFFFF;
        uint64_t lastRequestMs = 0;
        uint64_t timeMs = 0;  // next request while missing, arrival once arrived
    };
    static constexpr uint8_t kFrameFlag = 0x1;
    static constexpr uint8_t kArrived = 0x2;

    // Hands the starting delay to the media engine and starts both timers.
    VideoStream(CallContext* context, uint32_t uid, uint32_t windowSize);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // 0 accepted, 1 rejected (a duplicate or older than the window).
    int onVideoPacket(const video_packet_t& packet);
    void setRtt(int ms);
    // The user's minimum delay to the media engine (audio jitter and video).
    void setMinDelay(uint32_t uid, int delayMs);
    // Does nothing: the statistics are for the observers.
    void onReceiveStats(const simple_receive_stat_data&) {}

    // The timers' work, callable directly.
    void checkMissing();
    void updateDelay();

    int state() const { return state_; }
    int windowStart() const { return windowStart_; }
    int windowEnd() const { return windowEnd_; }
    size_t windowSize() const { return window_.size(); }
    const Entry& entry(size_t index) const { return window_[index]; }
    uint32_t lost() const { return lost_; }
    uint32_t received() const { return received_; }
    uint32_t fresh() const { return fresh_; }
    double packetRate() const { return packetRate_; }
    double lossRatio() const { return lossRatio_; }
    int currentDelay() const { return currentDelay_; }
    bool ramping() const { return ramping_; }
    int rtt() const { return rtt_; }

private:
    // The placement of one packet; 0 accepted, 1 rejected.
    int place(uint64_t nowMs, uint16_t seq, uint32_t frameInfo, bool frameFlag, bool retransmitted);
    void advance(uint64_t nowMs, uint16_t seq, uint8_t flags, uint32_t frameInfo, bool retransmitted);
    int mark(uint64_t nowMs, uint16_t seq, uint8_t flags, uint32_t frameInfo, bool retransmitted);
    void updateState();
    void count(bool retransmitted);

    CallContext* context_;
    bool ramping_ = true;
    int configuredDelay_ = 100;
    int currentDelay_ = 100;
    uint32_t uid_;
    int rtt_ = kInitialRttMs;
    int state_ = 0;
    int windowStart_ = -1;
    int windowEnd_ = 0;
    uint32_t lost_ = 0;
    uint32_t received_ = 0;
    uint32_t fresh_ = 0;
    double packetRate_ = 100.0;
    double lossRatio_ = 0.0;
    std::deque<Entry> window_;
    std::unique_ptr<commons::timer> requestTimer_;
    std::unique_ptr<commons::timer> updateTimer_;
};

}  // namespace orvex::rtc
