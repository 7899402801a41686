#pragma once
// The statistics of one joined call: the packet router's counters, byte and
// packet rates every 2000 ms with a record for the application, a summary
// line every 30 s, the media engine's counters and the media path's figures
// in the call reporter's counter slots every 5 s (only with a reporter), and
// at the end the "**CALL STATS" line with the same record handed to the
// leave event. Owns and ticks the system monitor.
//
// Lives on the engine thread with its call manager.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_packets.h"
#include "packet_filters.h"
#include "rtc_event_handler.h"
#include "system_monitor.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;

// The media engine's timing figures the bridge hands on: six audio counters
// and a span, the video encoder's fourteen and the decoder's six, each with
// the span in ms they cover.
struct AudioPerfRecord {
    uint16_t values[6] = {};
    int32_t span = 0;
};
struct VideoEncoderPerf {
    uint16_t values[14] = {};
    uint32_t span = 0;
};
struct VideoDecoderPerf {
    uint16_t values[6] = {};
    uint32_t span = 0;
};

class CallStat {
public:
    static constexpr uint64_t kTickMs = 2000;

    explicit CallStat(CallContext& context);
    ~CallStat();
    CallStat(const CallStat&) = delete;
    CallStat& operator=(const CallStat&) = delete;

    // A sent audio packet before its chain: plain (flag set: its codec byte is
    // kept) or embedded, and its bytes.
    void onAudioSent(const audio_packet_t& packet);
    // A sent video packet before its chain: its fifth frame byte is kept.
    void onVideoSent(const video_packet_t& packet);
    // After the send chain: whether it consumed the packet and the ms from
    // the media engine's stamp to the hand-over.
    void onAudioSendDone(bool consumed, uint64_t elapsedMs);
    void onVideoSendDone(bool consumed, uint64_t elapsedMs);
    // After a receive chain.
    void onAudioReceived(const audio_packet_t& packet, bool consumed, uint64_t elapsedMs);
    void onVideoReceived(const video_packet_t& packet, bool consumed, uint64_t elapsedMs);

    // Sums of the engine's timings. The encoder's first two values are
    // states, not counts: they replace the previous ones.
    void addAudioPerf(const AudioPerfRecord& record);
    void addVideoPerf(const VideoEncoderPerf& encoder, const VideoDecoderPerf& decoder);

    void fillStatsRecord(RtcStats& record) const;
    void onTimer();

    SystemMonitor& monitor() { return monitor_; }
    // 32-bit differences of the SDK clock: 1 for none, the largest signed
    // value for a step back.
    static uint64_t interval(uint64_t now, uint64_t last);

    // "1h1m1s", "1m1s", "59s".
    static std::string formatDuration(uint32_t seconds);
    // "1023", "1.512K", "3.512M": the part after the point is a remainder.
    static std::string formatSize(uint32_t value);

    // Packet path counters.
    uint32_t audioReceived = 0;
    uint32_t audioReceiveConsumed = 0;
    uint32_t audioReceivePasses = 0;
    uint64_t audioReceiveMs = 0;
    uint32_t videoReceived = 0;
    uint32_t videoReceiveConsumed = 0;
    uint32_t videoReceivePasses = 0;
    uint64_t videoReceiveMs = 0;
    uint32_t audioSentPlain = 0;
    uint32_t audioSentEmbedded = 0;
    uint8_t lastAudioCodec = 0;
    uint32_t audioSendConsumed = 0;
    uint32_t audioSendPasses = 0;
    uint64_t audioSendMs = 0;
    uint32_t videoSent = 0;
    uint8_t lastVideoFrameByte = 0;
    uint32_t videoSendConsumed = 0;
    uint32_t videoSendPasses = 0;
    uint64_t videoSendMs = 0;
    uint32_t audioTxBytes = 0;  // since the last tick
    uint32_t audioRxBytes = 0;
    uint64_t totalSentBytes = 0;  // payload bytes of sent audio, whole call
    uint64_t totalReceivedBytes = 0;
    // Broadcast packets through the media servers, datagram bytes with the
    // IP and UDP headers, since the last tick.
    uint64_t broadcastTxBytes = 0;
    uint64_t broadcastRxBytes = 0;
    // Engine timing accumulators (16-bit sums wrap), per counter report.
    AudioPerfRecord audioPerf;
    VideoEncoderPerf videoEncoderPerf;
    VideoDecoderPerf videoDecoderPerf;
    uint32_t videoEncoderTime = 0;  // ms per 50 frames, last record
    uint32_t videoDecoderTime = 0;

    // What the next counter report carries of the packet path; cleared by it.
    struct Period {
        uint32_t engineRates[4] = {};  // per second: engine counters 26, 27, 28, 29
        uint32_t audioSentFlagged = 0;
        uint32_t audioSentUnflagged = 0;
        uint32_t audioReceived = 0;
        uint32_t audioSendFailures = 0;
        uint32_t audioReceiveDrops = 0;
        uint32_t videoSent = 0;
        uint32_t videoReceived = 0;
        uint32_t videoSendFailures = 0;
        uint32_t videoReceiveDrops = 0;
    };
    Period period;

    uint16_t txPacketRate() const { return txPacketRate_; }
    uint16_t rxPacketRate() const { return rxPacketRate_; }
    uint16_t reportRate() const { return reportRate_; }
    uint16_t p2pRate() const { return p2pRate_; }
    uint16_t broadcastTxRate() const { return broadcastTxRate_; }
    uint16_t broadcastRxRate() const { return broadcastRxRate_; }
    uint16_t audioTxRate() const { return audioTxRate_; }
    uint16_t audioRxRate() const { return audioRxRate_; }

private:
    void updateRates(uint64_t intervalMs);
    void logSummary();
    void reportPerfCounters(uint64_t periodMs);
    void reportStats(uint64_t periodMs);
    void reportFilterStats(IPacketObserverFilter& filter, std::vector<int32_t>& slots);
    void writeRateSlots(std::vector<int32_t>& slots);

    CallContext& context_;
    SystemMonitor monitor_;
    std::unique_ptr<commons::timer> timer_;
    uint64_t startWallMs_;
    uint32_t duration_ = 0;
    uint32_t txBytes_ = 0;  // last samples of the engine's traffic totals
    uint32_t rxBytes_ = 0;
    uint32_t txPackets_ = 0;
    uint32_t rxPackets_ = 0;
    uint32_t reportBytes_ = 0;
    uint32_t p2pBytes_ = 0;
    uint16_t txRate_ = 0;  // kbit/s over the last tick
    uint16_t rxRate_ = 0;
    uint16_t txPacketRate_ = 0;  // packets/s
    uint16_t rxPacketRate_ = 0;
    uint16_t broadcastTxRate_ = 0;
    uint16_t broadcastRxRate_ = 0;
    uint16_t reportRate_ = 0;
    uint16_t audioTxRate_ = 0;
    uint16_t audioRxRate_ = 0;
    uint16_t p2pRate_ = 0;
    uint32_t snapshot_[kEnginePerfCounterWords] = {};  // engine counters at the last read
    uint64_t lastTickMs_ = 0;
    uint64_t lastSummaryMs_ = 0;
    uint64_t lastReportMs_ = 0;
};

}  // namespace orvex::rtc
