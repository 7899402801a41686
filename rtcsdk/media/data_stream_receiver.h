#pragma once
// In-order delivery of one remote user's data stream: messages ahead of a
// gap are held, the missing numbers are asked for again (NAKs), and after
// kGiveUpMs the receiver reports the loss (event 117) and goes on with what
// it holds.
//
// Lives on the engine thread with its peer; no locking. Delivery calls into
// the notification layer synchronously.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "data_stream_records.h"
#include "packet_loss_detector.h"

namespace orvex::rtc {

class CallContext;

// The missing numbers of a stream and when each is next due in a NAK.
class NakTracker {
public:
    using DueMap = std::multimap<uint64_t, uint32_t>;
    struct Entry {
        uint64_t firstMs = 0;  // when the number was first found missing
        DueMap::iterator due;  // its element in the due map
    };

    NakTracker() = default;
    // Entries point into the due map: a copy would point into the original.
    NakTracker(const NakTracker&) = delete;
    NakTracker& operator=(const NakTracker&) = delete;
    NakTracker(NakTracker&&) = default;
    NakTracker& operator=(NakTracker&&) = default;

    // False when `seq` is tracked already.
    bool addPacket(uint64_t dueMs, uint32_t seq, uint64_t firstMs);
    // False when `seq` is not tracked.
    bool removePacket(uint32_t seq);
    // Moves into `lost` the lowest numbers missing for longer than kGiveUpMs,
    // stopping at the first younger one; the size of `lost`.
    size_t expire(uint64_t nowMs, std::set<uint32_t>& lost);
    // Appends up to kMaxNaksPerPass numbers due at `nowMs` (earliest due
    // first) and makes each due again at now + interval.
    size_t collect(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& seqs);

    // Whether a number below `seq` is still missing.
    bool hasPacketBelow(uint32_t seq) const { return !packets_.empty() && packets_.begin()->first < seq; }
    const std::map<uint32_t, Entry>& packets() const { return packets_; }
    const DueMap& dueTimes() const { return tsPackets_; }

private:
    DueMap tsPackets_;
    std::map<uint32_t, Entry> packets_;
};

class DataStreamReceiver {
public:
    static constexpr uint64_t kGiveUpMs = 5000;
    static constexpr uint32_t kMaxAhead = 1000;
    static constexpr uint32_t kMaxGap = 200;
    static constexpr size_t kMaxNaksPerPass = 10;
    static constexpr uint32_t kGiveUpEventCode = 117;

    // `context` is not owned and outlives the receiver.
    DataStreamReceiver(CallContext& context, uint32_t uid, uint16_t streamId);

    // 0 passes the message on (the first of a stream, which the call manager
    // delivers itself); 1 when it was delivered here, held or dropped.
    int onDataPacket(data_stream_packet_t& packet, bool retransmitted);
    // A retransmitted message, as onDataPacket of its copy.
    int onRetransmittedPacket(const data_stream_sync_packet_t& packet);
    // The sender's newest number of the stream.
    void onSync(uint32_t seq);
    // True when it gave up on missing messages or found the stream idle,
    // reported it with event 117 and started over; no NAK this pass then.
    bool checkTimeout(uint64_t nowMs);
    // The numbers due for a NAK at `nowMs`, at most kMaxNaksPerPass, each
    // made due again at now + interval; the size of `seqs`.
    size_t collectNaks(uint64_t nowMs, uint16_t intervalMs, std::vector<uint32_t>& seqs);
    void houseKeeping(uint64_t thresholdMs, bool scanAll) { received_.houseKeeping(thresholdMs, scanAll); }

    uint32_t uid() const { return uid_; }
    uint16_t streamId() const { return streamId_; }
    uint32_t lastDelivered() const { return lastDelivered_; }
    uint64_t lastActivityMs() const { return lastActivityMs_; }
    uint32_t highestSeq() const { return highestSeq_; }
    const std::map<uint32_t, data_stream_packet_t>& cache() const { return cache_; }
    const NakTracker& naks() const { return naks_; }

private:
    void deliver(const data_stream_packet_t& packet);
    void deliverCached();
    void registerGap(uint64_t nowMs, uint32_t seq, bool seqArrived);
    bool isPacketTimeout(uint64_t nowMs, std::set<uint32_t>& lost, std::set<uint32_t>& skipped);
    void emitGiveUp(uint32_t missed, uint32_t cached);
    void flushOnEnd();

    CallContext& context_;
    uint32_t uid_;
    uint16_t streamId_;
    ArrivalTable<uint32_t> received_;
    std::map<uint32_t, data_stream_packet_t> cache_;
    uint32_t lastDelivered_ = 0;  // 0: none yet, the next message is the base
    uint64_t lastDeliveredMs_ = 0;
    uint64_t lastActivityMs_ = 0;
    uint32_t highestSeq_ = 0;
    NakTracker naks_;
};

}  // namespace orvex::rtc
