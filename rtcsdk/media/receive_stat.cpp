#include "receive_stat.h"

#include <algorithm>
#include <iterator>

#include "call_context.h"
#include "log.h"

namespace orvex::rtc {

namespace {

constexpr int kLogLevel = 0x800;
constexpr int kLate400Ms = 400;
constexpr int kLate800Ms = 800;

using ull = unsigned long long;

// Share of `part` missing from `whole`, in whole percent as single precision
// truncates it; kept within a byte whatever the counts.
uint8_t missingShare(uint32_t whole, uint32_t part) {
    if (whole == 0) return 0;
    const float share = static_cast<float>(int64_t(whole) - int64_t(part)) * 100.0f / static_cast<float>(whole);
    if (!(share > 0.0f)) return 0;
    return share >= 255.0f ? 255 : static_cast<uint8_t>(share);
}

// Index of a percentile among n ascending samples, the product taken in
// single precision and truncated.
size_t percentileIndex(size_t n, float fraction) {
    const size_t index = static_cast<size_t>(static_cast<float>(n) * fraction);
    return index < n ? index : n - 1;
}

}  // namespace

template <typename Seq>
void ReceiveStat<Seq>::onPacketReceived(Seq seq, Seq ts, uint64_t receiveTs, uint32_t payloadSize) {
    if (!started_) {
        started_ = true;
        lastRts_ = receiveTs - 1;
        maxSeq_ = seq;
        lastSeq_ = static_cast<Seq>(seq - 1);
    }
    // At or before the evaluated point: such a number would never be
    // collected again and would only sit in the record map.
    if (seq == lastSeq_ || seqBefore(seq, lastSeq_)) {
        commons::log(kLogLevel, "[warn] drop seq %u. reason: seq %u < lastSeq %u.", unsigned(seq), unsigned(seq),
                     unsigned(lastSeq_));
        return;
    }
    if (receiveTs < lastRts_) {
        commons::log(kLogLevel, "[warn] drop seq %u. reason: receiveTs %llu < lastRts %llu.", unsigned(seq),
                     ull(receiveTs), ull(lastRts_));
        return;
    }
    if (payloadSize > kMaxPayloadBytes) {
        commons::log(kLogLevel, "[warn] drop seq %u. reason: payloadSize %u > %u.", unsigned(seq), payloadSize,
                     kMaxPayloadBytes);
        return;
    }
    if (seqPackets_.size() >= kMaxRecords) {
        commons::log(kLogLevel, "[warn] drop seq %u. reason: seqPackets.size() %u > %u.", unsigned(seq),
                     unsigned(seqPackets_.size()), unsigned(kMaxRecords));
        reset();
        return;
    }
    seqPackets_.emplace(seq, PacketInfo{seq, ts, payloadSize, receiveTs});
    rtsPackets_.emplace(receiveTs, seq);
    if (seqBefore(maxSeq_, seq)) maxSeq_ = seq;
}

template <typename Seq>
bool ReceiveStat<Seq>::calculate(uint64_t nowMs, uint32_t durationMs, simple_receive_stat_data& out) {
    if (nowMs < lastRts_) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: nowMs %llu < lastRts %llu", ull(nowMs),
                     ull(lastRts_));
        return false;
    }
    if (durationMs < kMinDurationMs || durationMs > kMaxDurationMs) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: invalid durationMs %u, supposed between [%u, %u]",
                     durationMs, kMinDurationMs, kMaxDurationMs);
        return false;
    }
    // Added on the right, so that a clock younger than deferMs cannot wrap.
    if (nowMs < lastRts_ + durationMs + deferMs_) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: (nowMs - lastRts) %llu ms < (durationMs + deferMs) %u ms",
                     ull(nowMs - lastRts_), durationMs + deferMs_);
        return false;
    }
    if (rtsPackets_.empty()) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: rtsPackets.empty()");
        reset();
        return false;
    }
    auto begin = rtsPackets_.lower_bound(lastRts_);
    if (begin == rtsPackets_.end()) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: rtsPacket.lower_bound(%llu) is null. rtsPackets.size() %u",
                     ull(lastRts_), unsigned(rtsPackets_.size()));
        return false;
    }
    auto last = rtsPackets_.lower_bound(nowMs - deferMs_);
    if (last == rtsPackets_.end()) last = std::prev(rtsPackets_.end());
    const uint64_t tb = begin->first;
    const uint64_t te = last->first;
    if (te < tb + kMinSpanMs) {
        // te < tb cannot happen: the window's end is found at or after its start.
        commons::log(kLogLevel, "[warn] cancel calculate. reason: (rtsBegin - rtsEnd) = (%llu - %llu) = %llu < %u",
                     ull(te), ull(tb), ull(te - tb), unsigned(kMinSpanMs));
        return false;
    }
    const auto stop = std::next(last);
    const Seq start = static_cast<Seq>(lastSeq_ + 1);
    Seq end = begin->second;
    for (auto it = begin; it != stop; ++it) end = seqLater(end, it->second);
    const Seq distance = static_cast<Seq>(end - start);
    if (distance < kMinSeqDistance || distance > kMaxSeqDistance) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: invalid seq distance (%u - %u) = %u. supposed between [%u, %u]",
                     unsigned(end), unsigned(start), unsigned(distance), unsigned(kMinSeqDistance),
                     unsigned(kMaxSeqDistance));
        return false;
    }
    lastRts_ = te;
    lastSeq_ = end;

    std::vector<PacketInfo> list;
    auto collect = [&list](auto from, auto to) {
        for (auto it = from; it != to; ++it) list.push_back(it->second);
    };
    if (start <= end) {
        collect(seqPackets_.lower_bound(start), seqPackets_.upper_bound(end));
    } else {
        collect(seqPackets_.lower_bound(start), seqPackets_.end());
        collect(seqPackets_.begin(), seqPackets_.upper_bound(end));
    }
    if (list.empty()) {
        commons::log(kLogLevel, "[warn] cancel calculate. reason: empty packets for seq in (%u, %u)", unsigned(start),
                     unsigned(end));
        return false;
    }
    if (!computeStats(tb, te, start, end, list, out)) {
        reset();
        return false;
    }
    rtsPackets_.erase(begin, stop);
    for (const PacketInfo& info : list) seqPackets_.erase(info.seq);
    return true;
}

template <typename Seq>
bool ReceiveStat<Seq>::computeStats(uint64_t tb, uint64_t te, Seq start, Seq end, const std::vector<PacketInfo>& list,
                                    simple_receive_stat_data& out) {
    const size_t n = list.size();
    std::vector<uint64_t> transit;
    transit.reserve(n);
    const Seq ts0 = list.front().ts;
    uint64_t bytes = 0;
    for (const PacketInfo& info : list) {
        const Seq rel = static_cast<Seq>(info.ts - ts0);
        transit.push_back(info.receiveTs - rel);
        bytes += uint64_t(info.payloadSize) + kPacketOverheadBytes;
    }
    std::sort(transit.begin(), transit.end());
    const uint64_t minTr = transit.front();
    std::vector<Seq> samples;
    samples.reserve(n);
    uint32_t within400 = 0;
    uint32_t within800 = 0;
    for (uint64_t tr : transit) {
        const Seq sample = static_cast<Seq>(tr - minTr);
        samples.push_back(sample);
        if (sample < kLate400Ms) ++within400;
        if (sample < kLate800Ms) ++within800;
    }
    const uint16_t expected = static_cast<uint16_t>(static_cast<Seq>(end - start + 1));
    const uint32_t received = static_cast<uint32_t>(n);
    // The span the record names keeps its 16 bits; the rates divide by the
    // real span, which is at least kMinSpanMs here.
    const uint64_t span = te - tb;

    out.networkDelay = 0;
    out.firstSequence = static_cast<uint32_t>(start);
    out.expected = expected;
    out.durationMs = static_cast<uint16_t>(span);
    out.startTimeMs = tb;
    out.bitRateKbps = static_cast<uint16_t>(bytes * 8 / span);
    out.earliestArrivalMs = static_cast<uint16_t>(minTr - tb);
    out.maxDelay = static_cast<uint16_t>(samples.back());
    out.delay95 = static_cast<uint16_t>(samples[percentileIndex(n, 0.95f)]);
    out.delay90 = static_cast<uint16_t>(samples[percentileIndex(n, 0.9f)]);
    out.delay80 = static_cast<uint16_t>(samples[percentileIndex(n, 0.8f)]);
    out.late400 = missingShare(expected, within400);
    out.late800 = missingShare(expected, within800);
    out.lost = missingShare(expected, received);
    out.packetRate = static_cast<uint16_t>((uint64_t(received) + 1) * 1000 / span);

    if (expected < kMinSeqDistance || expected > kMaxSeqDistance) {
        if (commons::log_enabled(kLogLevel)) {
            commons::log(kLogLevel, "[warn] dump: %llu %llu %u %u\n", ull(tb), ull(te), unsigned(start), unsigned(end));
            for (const PacketInfo& info : list) {
                commons::log(kLogLevel, "%u %u %llu %u\n", unsigned(info.seq), unsigned(info.ts), ull(info.receiveTs),
                             info.payloadSize);
            }
        }
        return false;
    }
    return true;
}

template <typename Seq>
void ReceiveStat<Seq>::reset() {
    commons::log(kLogLevel, "[warn] Receive Stat is to reset. Before: %d %llu %u %u %u %u", started_ ? 1 : 0,
                 ull(lastRts_), unsigned(lastSeq_), unsigned(maxSeq_), unsigned(seqPackets_.size()),
                 unsigned(rtsPackets_.size()));
    started_ = false;
    lastRts_ = 0;
    lastSeq_ = 0;
    maxSeq_ = 0;
    seqPackets_.clear();
    rtsPackets_.clear();
}

template <typename Seq>
bool PeerReceiveStat<Seq>::calculate(uint64_t nowMs, uint32_t uid, simple_receive_stat_data& out) {
    const uint16_t minRtt = context_ ? context_->minRttMs : 0;
    const uint16_t userDelay = delays_ ? delays_->peerDelay(uid) : 0;
    if (!stat_.calculate(nowMs, kDurationMs, out)) return false;
    out.networkDelay = static_cast<uint16_t>(minRtt / 2 + userDelay);
    return true;
}

template class ReceiveStat<uint16_t>;
template class ReceiveStat<uint32_t>;
template class PeerReceiveStat<uint16_t>;
template class PeerReceiveStat<uint32_t>;

}  // namespace orvex::rtc
