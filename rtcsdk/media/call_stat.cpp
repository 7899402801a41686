/*
 * Gathers a call's traffic, packet and engine performance figures and turns them into rates, log
 * lines, report slots and statistics notifications. The packet callbacks only add to counters; a
 * repeating timer turns them into rates through updateRates and, at longer intervals, writes the
 * summary line and fills the reporter's slots. Within a report the order counts:
 * reportPerfCounters leaves engine rates in period, reportStats writes them out and clears the
 * period, and writeRateSlots adds the link rates before the counters are sent. The destructor
 * takes one last sample and delivers the final record.
 */
#include "call_stat.h"

#include <climits>
#include <cstdio>

#include "call_context.h"
#include "call_manager.h"
#include "call_parameters.h"
#include "call_reporter.h"
#include "clock.h"
#include "event_engine.h"
#include "log.h"
#include "media_engine.h"
#include "net_observer.h"
#include "peer_manager.h"
#include "report_service.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

constexpr uint64_t kSummaryMs = 30000;
constexpr uint64_t kReportMs = 5000;
constexpr uint32_t kWarningPlayoutRate = 1020;
constexpr uint32_t kWarningRecordingRate = 1021;

// A non-negative figure into 16 bits, the largest value standing for any larger one.
uint16_t clamp16(double value) { return value >= 65535.0 ? uint16_t(65535) : value > 0 ? uint16_t(value) : 0; }
// Upper end, inclusive, of the range that raises a warning. A rate of 0 or less raises none.
constexpr int32_t kLowFrameRate = 39;

// Points into the reporter's own vector, so writes through it need no copying back. Null when
// there is no call manager or reporter, and callers must test for that.
std::vector<int32_t>* reporterCounters(CallContext& context) {
    if (!context.callManager || !context.callManager->callReporter) return nullptr;
    return &context.callManager->callReporter->counters();
}

// A slot past the end is ignored, so a shorter vector is harmless; larger values keep their low 32
// bits.
void set(std::vector<int32_t>& slots, size_t slot, int64_t value) {
    if (slot < slots.size()) slots[slot] = int32_t(value);
}

// Added as unsigned numbers, because signed overflow would be undefined.
void add(std::vector<int32_t>& slots, size_t slot, uint32_t value) {
    if (slot < slots.size()) slots[slot] = int32_t(uint32_t(slots[slot]) + value);
}

// Bytes times 8 over milliseconds gives kbit/s: 125000 bytes in 2000 ms are 500. The interval must
// not be 0, which interval() ensures.
uint16_t rate(uint32_t bytes, uint64_t intervalMs) { return uint16_t(double(bytes) * 8 / double(intervalMs)); }

// The 32-bit difference of two SDK clock readings; a negative one is a step
// back and counts as the longest period.
int64_t elapsedSince(uint64_t now, uint64_t last) {
    // Subtracting in 32 bits carries across a wrap of the clock: from 0xFFFFFFF0 to 0x10 the
    // difference is 32.
    const int32_t d = int32_t(uint32_t(now) - uint32_t(last));
    return d < 0 ? INT32_MAX : d;
}

}  // namespace

// The result is used as a divisor, so it is never 0: two equal readings count as 1 ms. A step back
// of the clock gives the largest period, which pushes the rates towards 0 instead of producing a
// huge one.
uint64_t CallStat::interval(uint64_t now, uint64_t last) {
    const int32_t d = int32_t(uint32_t(now) - uint32_t(last));
    if (d == 0) return 1;
    if (d < 0) return INT32_MAX;
    return uint64_t(d);
}

CallStat::CallStat(CallContext& context)
    : context_(context), monitor_(context), startWallMs_(commons::system_time_ms()) {
    if (context_.context) {
        // The traffic totals live in the shared context, so they are zeroed here to make this
        // call's byte and packet counts start from nothing.
        context_.context->traffic() = commons::traffic_record{};
        // The callback captures this, so the timer must not outlive the object; the destructor
        // resets it.
        timer_ = context_.context->createTimer([this] { onTimer(); }, kTickMs, true);
    }
}

CallStat::~CallStat() {
    // Has to come first: it fetches the traffic since the last tick, and both the log line and the
    // leave record below read the totals it stores.
    updateRates(interval(commons::tick_ms(), lastTickMs_));
    const uint32_t total = txBytes_ + rxBytes_;
    commons::log(1, "**CALL STATS: duration %s, tx %s bytes, rx %s bytes, total %s bytes",
                 formatDuration(duration_).c_str(), formatSize(txBytes_).c_str(), formatSize(rxBytes_).c_str(),
                 formatSize(total).c_str());
    RtcStats record;
    fillStatsRecord(record);
    if (context_.context) context_.context->notification()->onLeaveChannel(record);
    timer_.reset();
}

void CallStat::onAudioSent(const audio_packet_t& packet) {
    // Only packets with the source flag update the codec byte that later goes into slot 18; the
    // others leave the last one standing.
    if (packet.sourceFlag) {
        ++audioSentPlain;
        ++period.audioSentFlagged;
        lastAudioCodec = packet.kindByte;
    } else {
        ++audioSentEmbedded;
        ++period.audioSentUnflagged;
    }
    // The first sum is cleared at each rate update and feeds the audio rate, while the second
    // keeps running through it.
    audioTxBytes += uint32_t(packet.payload.size());
    totalSentBytes += packet.payload.size();
}

void CallStat::onVideoSent(const video_packet_t& packet) {
    ++videoSent;
    ++period.videoSent;
    lastVideoFrameByte = packet.info2;
}

void CallStat::onAudioSendDone(bool consumed, uint64_t elapsedMs) {
    // A consumed packet counts as a send failure of the period, yet its pass and its time below
    // are counted like those of any other.
    if (consumed) ++audioSendConsumed, ++period.audioSendFailures;
    ++audioSendPasses;
    audioSendMs += elapsedMs;
    monitor_.audioSent.add(elapsedMs);
}

void CallStat::onVideoSendDone(bool consumed, uint64_t elapsedMs) {
    if (consumed) ++videoSendConsumed, ++period.videoSendFailures;
    ++videoSendPasses;
    videoSendMs += elapsedMs;
    monitor_.videoSent.add(elapsedMs);
}

void CallStat::onAudioReceived(const audio_packet_t& packet, bool consumed, uint64_t elapsedMs) {
    ++audioReceived;
    ++period.audioReceived;
    // Consumed packets still count towards the received bytes and time, since they did arrive over
    // the link.
    if (consumed) ++audioReceiveConsumed, ++period.audioReceiveDrops;
    audioRxBytes += uint32_t(packet.payload.size());
    totalReceivedBytes += packet.payload.size();
    ++audioReceivePasses;
    audioReceiveMs += elapsedMs;
    monitor_.audioReceived.add(elapsedMs);
}

void CallStat::onVideoReceived(const video_packet_t&, bool consumed, uint64_t elapsedMs) {
    ++videoReceived;
    ++period.videoReceived;
    if (consumed) ++videoReceiveConsumed, ++period.videoReceiveDrops;
    ++videoReceivePasses;
    videoReceiveMs += elapsedMs;
    monitor_.videoReceived.add(elapsedMs);
}

// Records add up until the next report. The span grows along with the values so that reportStats
// can divide by it.
void CallStat::addAudioPerf(const AudioPerfRecord& record) {
    for (int i = 0; i < 6; ++i) audioPerf.values[i] = uint16_t(audioPerf.values[i] + record.values[i]);
    audioPerf.span = int32_t(uint32_t(audioPerf.span) + uint32_t(record.span));
}

void CallStat::addVideoPerf(const VideoEncoderPerf& encoder, const VideoDecoderPerf& decoder) {
    // The first two values are taken from the newest record rather than summed, which is why
    // reportStats leaves them out of its division by the span.
    videoEncoderPerf.values[0] = encoder.values[0];
    videoEncoderPerf.values[1] = encoder.values[1];
    for (int i = 2; i < 14; ++i) videoEncoderPerf.values[i] = uint16_t(videoEncoderPerf.values[i] + encoder.values[i]);
    videoEncoderPerf.span += encoder.span;
    for (int i = 0; i < 6; ++i) videoDecoderPerf.values[i] = uint16_t(videoDecoderPerf.values[i] + decoder.values[i]);
    videoDecoderPerf.span += decoder.span;
    // Based on the newest record alone, not on the sums above: a value 7 of 120 with a value 4 of
    // 30 gives 200. A zero divisor gives 0.
    videoEncoderTime = encoder.values[4] ? uint32_t(encoder.values[7]) * 50 / encoder.values[4] : 0;
    videoDecoderTime = decoder.values[2] ? uint32_t(decoder.values[5]) * 50 / decoder.values[2] : 0;
    monitor_.engine.videoEncoderTime = videoEncoderTime;
    monitor_.engine.videoDecoderTime = videoDecoderTime;
    if (commons::log_enabled(0x800)) {
        commons::log(0x800, "[ep] video encoder/decoder %d/%d ms/10 frames", int(videoEncoderTime),
                     int(videoDecoderTime));
    }
}

void CallStat::updateRates(uint64_t intervalMs) {
    // The larger is put first because the operands are unsigned: ticks that come early or late by
    // 100 ms both give 100.
    monitor_.timerDeviation = uint32_t(intervalMs > kTickMs ? intervalMs - kTickMs : kTickMs - intervalMs);
    monitor_.onTick(intervalMs);

    // Starting from the stored totals makes the differences below 0 when there is no context to
    // read new ones from.
    uint32_t tx = txBytes_, rx = rxBytes_, txPackets = txPackets_, rxPackets = rxPackets_;
    uint32_t reportBytes = reportBytes_;
    if (context_.context) {
        const commons::traffic_record& traffic = context_.context->traffic();
        tx = traffic.bytes_sent;
        rx = traffic.bytes_received;
        txPackets = traffic.packets_sent;
        rxPackets = traffic.packets_received;
        reportBytes = context_.context->getReportService()->sentBytes();
    }
    const uint32_t p2p = context_.callManager ? context_.callManager->p2pBytes() : 0;
    // On the first tick there are no earlier totals to compare with, so only the baselines are
    // stored and the rates stay as they are.
    if (lastTickMs_ != 0) {
        const double t = double(intervalMs);
        // Unsigned subtraction still gives the right amount when a 32-bit total has wrapped since
        // the last tick.
        txRate_ = rate(tx - txBytes_, intervalMs);
        rxRate_ = rate(rx - rxBytes_, intervalMs);
        audioTxRate_ = rate(audioTxBytes, intervalMs);
        audioRxRate_ = rate(audioRxBytes, intervalMs);
        broadcastTxRate_ = rate(uint32_t(broadcastTxBytes), intervalMs);
        broadcastRxRate_ = rate(uint32_t(broadcastRxBytes), intervalMs);
        reportRate_ = rate(reportBytes - reportBytes_, intervalMs);
        // Packets per second: 30 packets in 2000 ms give 15.
        txPacketRate_ = uint16_t(double(txPackets - txPackets_) * 1000 / t);
        rxPacketRate_ = uint16_t(double(rxPackets - rxPackets_) * 1000 / t);
        p2pRate_ = rate(p2p - p2pBytes_, intervalMs);
    }
    txBytes_ = tx;
    rxBytes_ = rx;
    txPackets_ = txPackets;
    rxPackets_ = rxPackets;
    reportBytes_ = reportBytes;
    p2pBytes_ = p2p;
    // Unlike the running totals above, these are counted afresh for each tick, so they are cleared
    // instead of being kept as a baseline.
    audioTxBytes = 0;
    audioRxBytes = 0;
    broadcastTxBytes = 0;
    broadcastRxBytes = 0;
    // Taken from the wall clock, not the tick clock, and cut to whole seconds.
    duration_ = uint32_t((commons::system_time_ms() - startWallMs_) / 1000);
    if (commons::log_enabled(0x800)) {
        commons::log(0x800, "byte rate (kbps): tx=%u, rx=%u, total=%u", unsigned(txRate_), unsigned(rxRate_),
                     unsigned(txRate_ + rxRate_));
    }
}

void CallStat::onTimer() {
    const uint64_t now = commons::tick_ms();
    // With no earlier reading the nominal tick length stands in for the measured one.
    updateRates(lastTickMs_ == 0 ? kTickMs : interval(now, lastTickMs_));

    if (elapsedSince(now, lastSummaryMs_) > int64_t(kSummaryMs)) {
        // Zero means not started: the first pass over the limit only sets the starting time. If
        // that happens at 100000, the first summary comes at the first tick after 130000.
        const bool armed = lastSummaryMs_ != 0;
        lastSummaryMs_ = now;
        if (armed) logSummary();
    }
    const int64_t sinceReport = elapsedSince(now, lastReportMs_);
    if (sinceReport > int64_t(kReportMs)) {
        const bool armed = lastReportMs_ != 0;
        lastReportMs_ = now;
        if (armed) {
            // Must run before reportStats, which sends the engine rates this call stores in period
            // and then resets it.
            reportPerfCounters(uint64_t(sinceReport));
            reportStats(uint64_t(sinceReport));
            if (std::vector<int32_t>* slots = reporterCounters(context_)) {
                writeRateSlots(*slots);
                context_.callManager->callReporter->reportCounters();
            }
        }
    }
    // Set only now, because updateRates tests it for zero to recognise the first tick.
    lastTickMs_ = now;

    // Sent on every tick, not just when a report is due.
    RtcStats record;
    fillStatsRecord(record);
    if (context_.context) context_.context->notification()->forwardEvent8(record);
    if (context_.callManager && context_.callManager->netObserver) {
        context_.callManager->netObserver->reportNetworkQuality();
    }
}

void CallStat::logSummary() {
    if (commons::log_enabled(1)) {
        const uint32_t app = monitor_.appCpuSum, total = monitor_.totalCpuSum;
        commons::log(1, "**CALL STATS: duraton %s cpu app/total %u.%u/%u.%u tx/rx: %s/%s kbps %s/%s bytes",
                     formatDuration(duration_).c_str(), app / 100, app % 100, total / 100, total % 100,
                     formatSize(txRate_).c_str(), formatSize(rxRate_).c_str(), formatSize(txBytes_).c_str(),
                     formatSize(rxBytes_).c_str());
    }
    // Cleared even when the log level is off, so that a later summary covers its own period alone.
    monitor_.appCpuSum = 0;
    monitor_.totalCpuSum = 0;
}

void CallStat::reportPerfCounters(uint64_t periodMs) {
    std::vector<int32_t>* slots = reporterCounters(context_);
    if (!slots || !context_.mediaEngine) return;
    uint32_t p[kEnginePerfCounterWords] = {};
    // A failed read keeps the snapshot: the next good one spans both periods.
    if (context_.mediaEngine->getPerfCounters(p) != 0) return;
    const uint32_t* s = snapshot_;
    // Slots 0 and 1 accumulate growth only. If an engine counter falls, for instance from 500 to
    // 20, nothing is added, and the snapshot below takes the lower value as the new base.
    for (size_t i : {size_t(0), size_t(1)}) {
        if (int32_t(p[i]) > int32_t(s[i])) add(*slots, i, p[i] - s[i]);
    }
    // Pairs of slot and value. These are the latest readings, copied without taking a difference.
    const std::pair<size_t, uint32_t> copied[] = {{3, p[13]},  {4, p[14]},  {5, p[15]},  {6, p[16]},
                                                  {7, p[19]},  {8, p[20]},  {14, p[24]}, {15, p[25]},
                                                  {18, lastAudioCodec}, {19, lastVideoFrameByte},
                                                  {32, p[17]}, {33, p[18]}};
    for (const auto& [slot, value] : copied) set(*slots, slot, int32_t(value));
    // The difference is signed and is scaled in 64 bits so that the multiplication cannot
    // overflow: 150 more in 5000 ms gives 30 per second. The period must not be 0; the caller
    // passes only values above 5000.
    const auto perSecond = [periodMs](uint32_t now, uint32_t before) {
        return int32_t(int64_t(int32_t(now - before)) * 1000 / int64_t(periodMs));
    };
    const int32_t recording = perSecond(p[21], s[21]);
    const int32_t playout = perSecond(p[22], s[22]);
    set(*slots, 11, recording);
    set(*slots, 12, playout);
    set(*slots, 13, perSecond(p[23], s[23]));
    set(*slots, 74, perSecond(p[30], s[30]));
    const uint32_t frames = p[28] - s[28];
    // Without new frames there is nothing to divide by, and slots 24 and 25 keep their earlier
    // values.
    if (frames != 0) {
        set(*slots, 24, (p[31] - s[31]) * 50 / frames);
        set(*slots, 25, (p[32] - s[32]) * 50 / frames);
    }
    // Parked here for reportStats, which writes them to slots 64 to 67.
    period.engineRates[0] = uint32_t(perSecond(p[26], s[26]));
    period.engineRates[1] = uint32_t(perSecond(p[27], s[27]));
    period.engineRates[2] = uint32_t(perSecond(p[28], s[28]));
    period.engineRates[3] = uint32_t(perSecond(p[29], s[29]));
    // Must follow all the differences above, which still need the old readings.
    std::copy(std::begin(p), std::end(p), snapshot_);
    if (context_.context) {
        if (recording >= 1 && recording <= kLowFrameRate) {
            context_.context->notification()->onWarning(kWarningRecordingRate, nullptr);
        }
        if (playout >= 1 && playout <= kLowFrameRate) {
            context_.context->notification()->onWarning(kWarningPlayoutRate, nullptr);
        }
    }
}

void CallStat::reportStats(uint64_t periodMs) {
    // The figures are 16-bit slots: a short span can give a rate over 65535,
    // which stays at the top rather than wrapping (or, from a double, being undefined).
    auto perSpan = [](uint16_t& value, uint32_t span, double factor) {
        // A sum of 45 over a span of 3000 with factor 1000 becomes 15. Callers check the span for
        // zero first.
        value = clamp16(double(value) * factor / double(span));
    };
    if (audioPerf.span != 0) {
        // Starts at 1, so value 0 is reported as the plain sum.
        for (int i = 1; i < 6; ++i) perSpan(audioPerf.values[i], uint32_t(audioPerf.span), 1000);
    }
    uint16_t* enc = videoEncoderPerf.values;  // enc[n - 1] is value n
    // Done before the per-second scaling changes enc[4], as the ratio needs both raw sums: 60 over
    // 30 gives 20. Value 8 is therefore missing from the lists below, and a span would distort it.
    if (enc[4] != 0) enc[7] = clamp16(double(enc[7]) * 10 / enc[4]);
    if (videoEncoderPerf.span != 0) {
        for (int n : {3, 4, 5, 6, 7, 13, 14, 10, 11}) perSpan(enc[n - 1], videoEncoderPerf.span, 1000);
        for (int n : {12, 9}) perSpan(enc[n - 1], videoEncoderPerf.span, 8.0);
    }
    uint16_t* dec = videoDecoderPerf.values;
    if (dec[2] != 0) dec[5] = clamp16(double(dec[5]) * 10 / dec[2]);
    if (videoDecoderPerf.span != 0) {
        // Value 6 is left out for the same reason as the encoder's value 8: it already is a ratio.
        for (int n : {1, 3, 2, 4, 5}) perSpan(dec[n - 1], videoDecoderPerf.span, 1000);
    }
    if (periodMs != 0) {
        // Packet counts become per-second figures, so 250 in 5000 ms give 50. Failures and drops
        // are not in this list and go out as totals of the period.
        for (uint32_t* count : {&period.audioSentFlagged, &period.audioSentUnflagged, &period.audioReceived,
                                &period.videoSent, &period.videoReceived}) {
            *count = uint32_t(uint64_t(*count) * 1000 / periodMs);
        }
    }

    std::vector<int32_t>* slots = reporterCounters(context_);
    if (!slots) return;
    if (enc[4] != 0) set(*slots, 26, uint32_t(enc[7]) * 50 / enc[4]);
    if (dec[2] != 0) set(*slots, 27, uint32_t(dec[5]) * 50 / dec[2]);
    for (size_t i = 0; i < 4; ++i) set(*slots, 64 + i, period.engineRates[i]);
    for (size_t i = 0; i < 6; ++i) set(*slots, 68 + i, audioPerf.values[i]);
    for (size_t i = 0; i < 7; ++i) set(*slots, 75 + i, enc[i]);
    // Value numbers counted from 1, in slot order: slot 82 takes value 11, which is enc[10].
    const int encoderTail[] = {11, 10, 9, 14, 13, 12};
    for (size_t i = 0; i < 6; ++i) set(*slots, 82 + i, enc[encoderTail[i] - 1]);
    for (size_t i = 0; i < 5; ++i) set(*slots, 88 + i, dec[i]);
    set(*slots, 93, period.audioSentFlagged);
    // Slots 20 and 21 are read here, not written; a vector too short to hold them counts as 0.
    const int32_t s20 = 20 < slots->size() ? (*slots)[20] : 0;
    const int32_t s21 = 21 < slots->size() ? (*slots)[21] : 0;
    set(*slots, 94, int64_t(period.audioSentFlagged) * (int64_t(s20) - s21));
    set(*slots, 95, period.audioSentUnflagged);
    set(*slots, 96, period.audioReceived);
    set(*slots, 97, period.audioSendFailures);
    set(*slots, 98, period.audioReceiveDrops);
    set(*slots, 99, period.videoSent);
    set(*slots, 100, period.videoReceived);
    set(*slots, 101, period.videoSendFailures);
    set(*slots, 102, period.videoReceiveDrops);
    // Has to come after slots 97, 98, 101 and 102 are set, because the filter's drops are added to
    // them and a later set would wipe them out.
    if (context_.callManager) {
        if (IPacketObserverFilter* filter = context_.callManager->observerFilter()) reportFilterStats(*filter, *slots);
    }
    // Everything summed for this report starts again from default values, so the next one covers
    // only its own span.
    period = Period{};
    audioPerf = AudioPerfRecord{};
    videoEncoderPerf = VideoEncoderPerf{};
    videoDecoderPerf = VideoDecoderPerf{};
}

void CallStat::reportFilterStats(IPacketObserverFilter& filter, std::vector<int32_t>& slots) {
    struct Group {
        IPacketObserverFilter::Counter& count;
        IPacketObserverFilter::Counter& ms;
        IPacketObserverFilter::Counter& failures;
        size_t timeSlot, failureSlot;
    };
    // Each row ties references to the filter's live counters to two slots: the time slot is
    // overwritten, the failure slot is added to.
    Group groups[] = {
        {filter.audioSentCount, filter.audioSentMs, filter.audioSendDropped, 28, 97},
        {filter.audioReceivedCount, filter.audioReceivedMs, filter.audioReceiveDropped, 29, 98},
        {filter.videoSentCount, filter.videoSentMs, filter.videoSendDropped, 30, 101},
        {filter.videoReceivedCount, filter.videoReceivedMs, filter.videoReceiveDropped, 31, 102},
    };
    // The bridge's threads keep counting: each counter is taken and zeroed in
    // one step so that nothing counted in between is lost.
    for (Group& g : groups) {
        const uint32_t count = g.count.exchange(0);
        const uint32_t ms = g.ms.exchange(0);
        set(slots, g.timeSlot, count ? uint64_t(ms) * 50 / count : 0);
        add(slots, g.failureSlot, g.failures.exchange(0));
    }
}

void CallStat::writeRateSlots(std::vector<int32_t>& slots) {
    set(slots, 16, audioTxRate_);
    set(slots, 17, audioRxRate_);
    // The parameters are used without a null check, so they must exist by the time a report is
    // due. Slot 36 packs the mute switches into bits: own audio and own video muted give 1 + 4 =
    // 5.
    const CallParameters& p = *context_.parameters;
    set(slots, 36,
        (p.audioMuteMe.value() ? 1 : 0) | (p.audioMutePeers.value() ? 2 : 0) | (p.videoMuteMe.value() ? 4 : 0) |
            (p.videoMutePeers.value() ? 8 : 0));
    set(slots, 49, txRate_);
    set(slots, 50, rxRate_);
    set(slots, 51, txBytes_ / 1024);
    set(slots, 52, rxBytes_ / 1024);
    set(slots, 53, txPacketRate_);
    set(slots, 54, rxPacketRate_);
    set(slots, 55, p2pRate_);
    set(slots, 56, context_.callManager ? context_.callManager->p2pPeerDelay() : 0);
    set(slots, 57, broadcastTxRate_);
    set(slots, 58, broadcastRxRate_);
    set(slots, 59, reportRate_);
    set(slots, 60, context_.peerManager ? context_.peerManager->peerCount() : 0);
}

void CallStat::fillStatsRecord(RtcStats& record) const {
    record.duration = duration_;
    record.txBytes = txBytes_;
    record.rxBytes = rxBytes_;
    record.txKBitRate = txRate_;
    record.rxKBitRate = rxRate_;
    // One is added to the peers for the local user, so the figure is 1 even without a peer
    // manager.
    record.users = (context_.peerManager ? context_.peerManager->peerCount() : 0) + 1;
    // The monitor holds hundredths: 1250 becomes 12.5.
    record.cpuAppUsage = monitor_.appCpu / 100.0;
    record.cpuTotalUsage = monitor_.totalCpu / 100.0;
}

// Leading zero units are dropped but inner ones stay: 45 gives 45s, 65 gives 1m5s and 3600 gives
// 1h0m0s.
std::string CallStat::formatDuration(uint32_t s) {
    const uint32_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    char text[40];
    if (h > 0) std::snprintf(text, sizeof text, "%uh%um%us", h, m, sec);
    else if (m == 0) std::snprintf(text, sizeof text, "%us", sec);
    else std::snprintf(text, sizeof text, "%um%us", m, sec);
    return text;
}

std::string CallStat::formatSize(uint32_t value) {
    char text[40];
    // The limits are exclusive: 1023 is printed plainly, 1024 becomes 1.0K and 1048576 becomes
    // 1.0M.
    if (value < 1024) std::snprintf(text, sizeof text, "%u", value);
    else if (value < 1024u * 1024u) std::snprintf(text, sizeof text, "%u.%uK", value / 1024, value % 1024);
    else std::snprintf(text, sizeof text, "%u.%uM", value / 1048576, (value % 1048576) / 1024);
    return text;
}

}  // namespace orvex::rtc
