/*
 * Puts one remote user's numbered messages back in order. A message that arrives in turn is passed
 * on at once, one ahead of its turn is held, and the numbers skipped go to a tracker that names
 * them for repeated requests. The caller has to run the timeout check regularly: it abandons
 * missing numbers, reports the loss and lets held messages go. A last delivered number of 0 means
 * no base yet, so the next message or the lowest held one sets it.
 */
#include "data_stream_receiver.h"

#include <string>

#include "call_context.h"
#include "clock.h"
#include "engine_notification.h"
#include "log.h"

namespace orvex::rtc {

namespace {
constexpr int kLogLevel = 0x800;
using ull = unsigned long long;
}  // namespace

// Both maps change together, as the entry keeps the iterator of its due element. A number already
// tracked keeps its first time, so repeated reports of a gap do not extend its five seconds.
bool NakTracker::addPacket(uint64_t dueMs, uint32_t seq, uint64_t firstMs) {
    auto [it, added] = packets_.try_emplace(seq);
    if (!added) return false;
    it->second.firstMs = firstMs;
    it->second.due = tsPackets_.emplace(dueMs, seq);
    commons::log(kLogLevel, "add packet %u ts %llu packets %u ts_packets %u this %p", seq, ull(dueMs),
                 unsigned(packets_.size()), unsigned(tsPackets_.size()), static_cast<void*>(this));
    return true;
}

bool NakTracker::removePacket(uint32_t seq) {
    auto it = packets_.find(seq);
    if (it == packets_.end()) return false;
    tsPackets_.erase(it->second.due);
    packets_.erase(it);
    commons::log(kLogLevel, "remove %u packets %u ts_packets %u", seq, unsigned(packets_.size()),
                 unsigned(tsPackets_.size()));
    return true;
}

// Age counts from firstMs, which repeated requests leave alone: first missed at 1000, a number is
// kept at 6000 and given up at 6001. A younger low number shields older ones above it.
size_t NakTracker::expire(uint64_t nowMs, std::set<uint32_t>& lost) {
    while (!packets_.empty()) {
        auto it = packets_.begin();
        if (it->second.firstMs + DataStreamReceiver::kGiveUpMs >= nowMs) break;
        const uint32_t seq = it->first;
        lost.insert(seq);
        removePacket(seq);
    }
    return lost.size();
}

size_t NakTracker::collect(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& seqs) {
    // Due numbers are first taken out of the due map, then put back: a single walk would meet a
    // number again when the interval is 0. In between, the iterators in their entries are invalid.
    std::vector<uint32_t> taken;
    for (auto it = tsPackets_.begin(); it != tsPackets_.end() && taken.size() < DataStreamReceiver::kMaxNaksPerPass;) {
        if (it->first > nowMs) {
            commons::log(kLogLevel, "nakking packets %u ts %llu no need to rexfer now %llu", it->second, ull(it->first),
                         ull(nowMs));
            break;
        }
        taken.push_back(it->second);
        it = tsPackets_.erase(it);
    }
    for (uint32_t seq : taken) {
        packets_[seq].due = tsPackets_.emplace(nowMs + intervalMs, seq);
        seqs.push_back(seq);
    }
    if (commons::log_enabled(kLogLevel)) {
        std::string list;
        for (uint32_t seq : taken) {
            if (!list.empty()) list += ',';
            list += std::to_string(seq);
        }
        commons::log(kLogLevel, "rexfer '%s' packets, packets %u ts_packets %u", list.c_str(),
                     unsigned(packets_.size()), unsigned(tsPackets_.size()));
    }
    return seqs.size();
}

DataStreamReceiver::DataStreamReceiver(CallContext& context, uint32_t uid, uint16_t streamId)
    : context_(context), uid_(uid), streamId_(streamId) {}

int DataStreamReceiver::onDataPacket(data_stream_packet_t& packet, bool retransmitted) {
    const uint32_t seq = packet.seq;
    const uint64_t receiveMs = packet.receiveTime;
    // With 100 delivered last, 101 to 1100 get through. The arrival record also drops a second
    // copy of a message still held.
    if (received_.contains(seq)) return 1;
    const uint32_t last = lastDelivered_;
    // The ahead limit in 64 bits: a base near the top of the range wraps no window.
    if (last != 0 && (seq <= last || uint64_t(seq) > uint64_t(last) + kMaxAhead)) return 1;
    naks_.removePacket(seq);
    lastActivityMs_ = receiveMs;
    received_.insert(seq, receiveMs);
    // The caller delivers this first message, hence 0. After a give-up with nothing left to
    // deliver, the next message comes this way again.
    if (last == 0) {
        commons::log(kLogLevel, "send data packet %u last %u", seq, 0u);
        lastDelivered_ = seq;
        lastDeliveredMs_ = receiveMs;
        highestSeq_ = seq;
        return 0;
    }
    if (seq == last + 1) {
        commons::log(kLogLevel, "more data packet %u last %u", seq, last);
        lastDelivered_ = seq;
        lastDeliveredMs_ = receiveMs;
        // Seen, so known to exist: a later gap is measured from here, or the
        // numbers delivered in order would be asked for and given up on.
        if (seq > highestSeq_) highestSeq_ = seq;
        deliver(packet);
        deliverCached();
        return 1;
    }
    commons::log(kLogLevel, "abort data packet %u last %u", seq, last);
    if (!retransmitted) registerGap(receiveMs, seq, true);
    if (packet.payload.empty()) {
        flushOnEnd();
    } else {
        cache_[seq] = packet;
    }
    return 1;
}

int DataStreamReceiver::onRetransmittedPacket(const data_stream_sync_packet_t& packet) {
    data_stream_packet_t copy;
    copy.uid = packet.uid;
    copy.seq = packet.seq;
    copy.ts = packet.ts;
    // A time of 0 would read as nothing delivered in isPacketTimeout, so the clock fills it in.
    copy.receiveTime = packet.receiveTime != 0 ? packet.receiveTime : commons::tick_ms();
    copy.length = static_cast<uint32_t>(packet.payload.size());
    copy.payload = packet.payload;
    copy.channel = packet.channel;
    copy.streamId = packet.streamId;
    return onDataPacket(copy, true);
}

void DataStreamReceiver::onSync(uint32_t seq) {
    // A mark equal to the last delivered number asks for nothing but still counts as activity, so
    // a quiet stream is not taken for idle.
    if (seq < lastDelivered_) return;
    const uint64_t now = commons::tick_ms();
    lastActivityMs_ = now;
    if (seq != lastDelivered_) registerGap(now, seq, false);
}

void DataStreamReceiver::deliver(const data_stream_packet_t& packet) {
    if (RtcEngineNotification* n = context_.notification()) {
        n->forwardEvent29(uid_, streamId_, reinterpret_cast<const char*>(packet.payload.data()),
                          static_cast<int>(packet.payload.size()));
    }
}

void DataStreamReceiver::deliverCached() {
    while (!cache_.empty()) {
        auto it = cache_.begin();
        commons::log(kLogLevel, "cached data packet %u last %u", it->first, lastDelivered_);
        // With a base of 0 the lowest held message is accepted whatever its number and becomes the
        // base.
        if (it->first != lastDelivered_ + 1 && lastDelivered_ != 0) break;
        lastDelivered_ = it->first;
        lastDeliveredMs_ = it->second.receiveTime;
        if (lastDelivered_ > highestSeq_) highestSeq_ = lastDelivered_;
        // Out of the map before delivery, so that the application's handler
        // sees a consistent receiver.
        data_stream_packet_t packet = std::move(it->second);
        cache_.erase(it);
        deliver(packet);
    }
}

// With 10 the highest known and 14 arrived, 11, 12 and 13 are tracked; if 14 is known just from a
// sync mark, it is missing too. Up to 200 numbers may lie between: after 10, 211 is accepted,
// while 212 is logged and highestSeq_ stays.
void DataStreamReceiver::registerGap(uint64_t nowMs, uint32_t seq, bool seqArrived) {
    const uint32_t highest = highestSeq_;
    if (highest == 0) {
        highestSeq_ = seq;
        return;
    }
    if (seq <= highest) return;
    if (seq - highest - 1 > kMaxGap) {
        commons::log(4, "bug!!! detect packet error. previous %u now %u %llu", highest, seq, ull(nowMs));
        return;
    }
    for (uint32_t n = highest + 1; n < seq; ++n) naks_.addPacket(nowMs, n, nowMs);
    if (!seqArrived) naks_.addPacket(nowMs, seq, nowMs);
    highestSeq_ = seq;
}

size_t DataStreamReceiver::collectNaks(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& seqs) {
    return naks_.collect(nowMs, intervalMs, seqs);
}

// Gives up when numbers are missing too long, or when there was no activity for more than five
// seconds, which leaves both sets empty. With 11 and 12 lost and 13, 14 and 16 held, skipped
// becomes 13 and 14.
bool DataStreamReceiver::isPacketTimeout(uint64_t nowMs, std::set<uint32_t>& lost, std::set<uint32_t>& skipped) {
    commons::log(kLogLevel, "is packet timeout %llu %u ts %llu, cached %u", ull(lastDeliveredMs_), lastDelivered_,
                 ull(nowMs), unsigned(skipped.size()));
    if (lastDeliveredMs_ == 0) return false;
    if (naks_.expire(nowMs, lost) != 0) {
        // The run held right after the last number given up on.
        uint32_t f = *lost.rbegin();
        for (auto it = cache_.find(f + 1); it != cache_.end() && it->first == f + 1; ++it) {
            skipped.insert(it->first);
            f = it->first;
        }
        return true;
    }
    return lastActivityMs_ != 0 && nowMs > lastActivityMs_ + kGiveUpMs;
}

void DataStreamReceiver::emitGiveUp(uint32_t missed, uint32_t cached) {
    DataStreamEventData event;
    event.uid = uid_;
    event.streamId = streamId_;
    event.code = kGiveUpEventCode;
    event.givenUp = missed;
    event.cached = cached;
    context_.dataStreamEventSignal(event);
}

// The loop ends because the reset clears lastActivityMs_: a further round needs newly expired
// numbers, and without a delivery from the cache lastDeliveredMs_ stays 0.
bool DataStreamReceiver::checkTimeout(uint64_t nowMs) {
    bool fired = false;
    // Repeats while giving up delivered more and more numbers expired.
    for (;;) {
        std::set<uint32_t> lost;
        std::set<uint32_t> skipped;
        if (!isPacketTimeout(nowMs, lost, skipped)) return fired;
        fired = true;
        emitGiveUp(static_cast<uint32_t>(lost.size()), static_cast<uint32_t>(skipped.size()));
        lastDelivered_ = 0;
        lastDeliveredMs_ = 0;
        lastActivityMs_ = 0;
        deliverCached();
        // Numbers given up together can leave a gap behind the run just
        // delivered that nobody asks for any more; held messages past it
        // would otherwise wait for ever on a busy stream.
        while (!cache_.empty() && !naks_.hasPacketBelow(cache_.begin()->first)) {
            // With 11, 12 and 15 given up together and 13, 14 and 16 held, the call above stops
            // after 14. Nothing below 16 is tracked any more, so the base is cleared and 16 goes
            // out.
            lastDelivered_ = 0;
            deliverCached();
        }
    }
}

// Counts before the cache is emptied, then delivers the held messages in number order across the
// gaps.
void DataStreamReceiver::flushOnEnd() {
    emitGiveUp(static_cast<uint32_t>(naks_.packets().size()), static_cast<uint32_t>(cache_.size()));
    while (!cache_.empty()) {
        auto it = cache_.begin();
        commons::log(kLogLevel, "end stream to send cached data packet %u last %u", it->first, lastDelivered_);
        data_stream_packet_t packet = std::move(it->second);
        cache_.erase(it);
        deliver(packet);
    }
}

}  // namespace orvex::rtc
