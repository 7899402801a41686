/*
 * Turns a channel's pongs and server reports into a smoothed round-trip time and one graded
 * quality sample each for uplink, downlink and speaker. A pong drives most of it: it feeds the
 * round-trip filter, then compares the packets one side counted as sent with those the other
 * counted as received, since the bases kept from the last grading. A direction whose counts cannot
 * be graded yet keeps its bases, so its packets add up over several pongs. Results leave through
 * the signals of the call context, and worseDirection picks between the two stored directions on
 * request.
 */
#include "zeb_qos.h"

#include <algorithm>
#include <vector>

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "log.h"
#include "peer_manager.h"
#include "system_monitor.h"
#include "zeb_client.h"
#include "zeb_packets.h"

namespace orvex::rtc {

namespace {

constexpr int kLogInfo = 1;
constexpr int kLogQuality = 0x800;

// Bad and very bad continue each other's run, so gradings of 4, 5, 4 reach a run count of 3, while
// a following 3 starts again at 1.
bool sameRun(int32_t a, int32_t b) {
    auto bad = [](int32_t l) { return l == kQualityBad || l == kQualityVeryBad; };
    return a == b || (bad(a) && bad(b));
}

void grade(ZebQualitySample& sample, int32_t level, int32_t value, uint64_t now) {
    // Has to come before the level is overwritten, because the run is judged against the previous
    // grading.
    sample.runCount = sameRun(level, sample.level) ? sample.runCount + 1 : 1;
    sample.level = level;
    sample.value = value;
    sample.time = now;
}

struct Grading {
    int32_t level = 0;
    int32_t loss = 0;
};

// `sent` packets went one way and `got` arrived; at most 90 sent grades nothing.
Grading gradeCounts(int32_t sent, int32_t got) {
    // The empty result has level unknown, which makes onPong leave the bases alone: 60 packets at
    // one pong and 120 by the next are graded once, as a span of 120.
    if (sent <= ZebQos::kMinGradedPackets) return {};
    // One more arrival than sent is a count taken between two sends;
    // anything beyond says nothing.
    if (sent < got) return {got == sent + 1 ? kQualityExcellent : kQualityUnknown, 0};
    // A server count that went back (a restarted relay) makes `got` negative:
    // in 64 bits, and never more than all of it lost.
    const int64_t loss = std::min<int64_t>((int64_t(sent) - got) * 100 / sent, 100);
    // With 200 sent and 187 received the loss is 13 * 100 / 200 = 6 percent, graded good. The
    // division drops the fraction, so 1 lost of 101 is 0 percent and still excellent.
    return {qualityFromLoss(loss), int32_t(loss)};
}

}  // namespace

const char* qualityName(int level) { return SystemMonitor::qualityName(level); }

// Each bound belongs to the worse level: 29 is poor, 30 is bad. The result is never unknown, so
// callers must sort out ungradable counts beforehand.
int32_t qualityFromLoss(int64_t percent) {
    if (percent < 1) return kQualityExcellent;
    if (percent < 10) return kQualityGood;
    if (percent < 30) return kQualityPoor;
    if (percent < 50) return kQualityBad;
    return kQualityVeryBad;
}

void ZebQos::reset() {
    rtt = 0;
    rxCount = 0;
    txCount = 0;
    txBase = 0;
    serverRxBase = 0;
    serverTxBase = 0;
    rttSamples.clear();
    uplink = {};
    downlink = {};
    speaker = {};
}

// The steps depend on each other: the round-trip time is updated before the peers receive it, and
// both directions are graded from the old bases before any base moves.
void ZebQos::onPong(const protocol::PPong1_v3& pong) {
    const uint64_t now = commons::tick_ms();
    const int32_t channel = client->channelId;
    CallContext& call = *client->context;
    // Subtracting in 32 bits keeps the result right when the clock's low word wraps: sent at
    // 0xFFFFFFF0 and received at 5 gives 21 ms.
    const int32_t sample = int32_t(uint32_t(now) - uint32_t(pong.send_time));
    // A sample of zero or less stays out of the filter, but the signal at the end still carries
    // it.
    if (sample > 0) onRtt(sample);
    if (call.peerManager) {
        call.peerManager->setVideoMinDelay(rtt);
        for (const auto& [uid, delay] : pong.delays) call.peerManager->setPeerDelay(uid, delay);
    }

    // These four counts cover the span since each direction's last grading, not the whole call.
    const int32_t serverSent = int32_t(pong.server_tx - serverTxBase);
    const int32_t clientGot = int32_t(rxCount);
    const int32_t clientSent = int32_t(pong.client_tx - txBase);
    const int32_t serverGot = int32_t(pong.server_rx - serverRxBase);
    const bool verbose = commons::log_enabled(kLogQuality);

    if (serverSent < clientGot && verbose) {
        commons::log(kLogQuality, "[ch%d] zeb tx (%d) < client rx (%d)", channel, serverSent, clientGot);
    }
    const Grading down = gradeCounts(serverSent, clientGot);
    if (clientSent < serverGot && verbose) {
        commons::log(kLogQuality, "[ch%d] client tx (%d) < zeb rx (%d)", channel, clientSent, serverGot);
    }
    const Grading up = gradeCounts(clientSent, serverGot);
    if (down.level > kQualityGood && verbose) {
        commons::log(kLogQuality, "[ch%d] rx network quality: %s (%d/%d)", channel, qualityName(down.level),
                     clientGot, serverSent);
    }
    if (up.level > kQualityGood && verbose) {
        commons::log(kLogQuality, "[ch%d] tx network quality: %s (%d/%d)", channel, qualityName(up.level), serverGot,
                     clientSent);
    }
    // The server's base and the local count must restart together. If only one moved, the next
    // comparison would set packets of different spans against each other and show loss that never
    // happened.
    if (down.level != kQualityUnknown) {
        grade(downlink, down.level, down.loss, now);
        serverTxBase = pong.server_tx;
        rxCount = 0;
    }
    // Both bases come from this same pong, so the next uplink span starts at one moment for either
    // side.
    if (up.level != kQualityUnknown) {
        grade(uplink, up.level, up.loss, now);
        serverRxBase = pong.server_rx;
        txBase = pong.client_tx;
    }
    if (verbose) {
        commons::log(kLogQuality, "[ch%d] to client: %s %d/%d, to zeb: %s %d/%d", channel, qualityName(down.level),
                     serverSent, clientGot, qualityName(up.level), clientSent, serverGot);
    }
    // Carries the raw sample, not the smoothed time, and the loss of the last grading in each
    // direction, which may stem from an earlier pong.
    call.zebQosSignal(channel, signal::ZebQosData{sample, uplink.value, downlink.value});
}

// Averages the four smallest of the last eight samples, so single spikes do not lift the result:
// 40, 42, 300, 41, 45, 900, 44, 43 gives (40 + 41 + 42 + 43) / 4 = 41. With fewer than four
// samples it averages what there is.
void ZebQos::onRtt(int64_t sampleMs) {
    // A forged or wrapped echo must not wrap into a small time.
    const uint16_t sample = uint16_t(std::clamp<int64_t>(sampleMs, 0, 65535));
    if (rttSamples.empty()) commons::log(kLogInfo, "[ch%d] rtt: %d", client->channelId, int(sample));
    if (rttSamples.size() >= kMaxRttSamples) rttSamples.pop_back();
    rttSamples.push_front(sample);
    // Sorting works on a copy because the list must stay in order of arrival for the oldest sample
    // to be dropped from its end.
    std::vector<uint16_t> sorted(rttSamples.begin(), rttSamples.end());
    const size_t n = std::min(kRttAveraged, sorted.size());
    std::partial_sort(sorted.begin(), sorted.begin() + long(n), sorted.end());
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += sorted[i];
    rtt = uint16_t(sum / n);
    if (client->context->callManager) client->context->callManager->updateMinRtt();
}

void ZebQos::onSpeakerReport(const protocol::PSpeakerReport& report) {
    const int32_t channel = client->channelId;
    const auto& s = report.stats;
    const bool verbose = commons::log_enabled(kLogQuality);
    if (verbose) {
        commons::log(kLogQuality, "[ch%d] speaker stat uid:%u delay:%u j95:%u j100:%u lost:%u,%u,%u b/w:%u", channel,
                     report.uid, unsigned(s.delayMs), unsigned(s.j95), unsigned(s.j100), unsigned(s.lost0),
                     unsigned(s.lost1), unsigned(s.lost2), unsigned(s.bandwidth));
    }
    // lost0 is taken as a percentage and graded by the same bounds as the counted loss; no minimum
    // packet count applies here.
    const int32_t level = qualityFromLoss(s.lost0);
    if (level >= kQualityPoor && verbose) {
        commons::log(kLogQuality, "[ch%d] tx2 network quality: %s", channel, qualityName(level));
    }
    grade(speaker, level, s.lost0, commons::tick_ms());
    client->context->speakerReportSignal(channel, report);
}

void ZebQos::onPresenterReport(const protocol::PPresenterReport& report) {
    client->context->presenterReportSignal(client->channelId, report);
}

// A direction not graded yet has level 0 and so loses to a graded one. The returned reference is
// to a member, so its contents change with the next grading.
const ZebQualitySample& ZebQos::worseDirection(int* flag) const {
    int f = 1;
    const ZebQualitySample* worse = nullptr;
    if (uplink.level > downlink.level) {
        worse = &uplink;
    } else if (downlink.level > uplink.level) {
        worse = &downlink;
        f = 0;
    } else if (uplink.level == kQualityExcellent) {
        // With both excellent, the shorter run counts as worse, as it has been good for less time;
        // equal runs give the downlink.
        worse = uplink.runCount >= downlink.runCount ? &downlink : &uplink;
    } else {
        // At any other shared level the longer run is worse: both poor with runs of 5 up and 2
        // down gives the uplink. The flag stays 1 on a tie even where the downlink is returned.
        worse = uplink.runCount > downlink.runCount ? &uplink : &downlink;
    }
    if (flag) *flag = f;
    return *worse;
}

}  // namespace orvex::rtc
