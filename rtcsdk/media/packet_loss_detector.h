#pragma once
// Which sequence numbers of one remote user's packets arrived recently, and
// which of a gap before an arrival are still missing, so that they can be
// asked for again.
//
// Lives on the engine thread with its peer; no locking.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "log.h"
#include "media_packets.h"

namespace orvex::rtc {

// Sequence numbers with the time of their first arrival, walked in the order
// they arrived: arrivals come in time order, so a pass that only drops what
// is older than its threshold can stop at the first newer one.
template <typename Key>
class ArrivalTable {
public:
    // False when `key` is already held; its first time then stays.
    bool insert(Key key, uint64_t timeMs) {
        if (!times_.emplace(key, timeMs).second) return false;
        order_.emplace_back(key, timeMs);
        return true;
    }
    bool contains(Key key) const { return times_.count(key) != 0; }
    // The stored time, or 0 when `key` is not held.
    uint64_t timeOf(Key key) const {
        auto it = times_.find(key);
        return it == times_.end() ? 0 : it->second;
    }
    size_t size() const { return times_.size(); }
    void clear() {
        times_.clear();
        order_.clear();
    }

    // Erases the entries not later than `thresholdMs`; without `scanAll` the
    // walk stops at the first later one. Logs the outcome.
    void houseKeeping(uint64_t thresholdMs, bool scanAll) {
        int erased = 0;
        std::deque<std::pair<Key, uint64_t>> kept;
        while (!order_.empty()) {
            const auto entry = order_.front();
            if (entry.second > thresholdMs) {
                if (!scanAll) break;
                kept.push_back(entry);
            } else {
                times_.erase(entry.first);
                ++erased;
            }
            order_.pop_front();
        }
        if (!kept.empty()) {
            // Kept entries stay ahead of the unwalked rest, in arrival order.
            for (auto& entry : order_) kept.push_back(entry);
            order_.swap(kept);
        }
        commons::log(0x800, "house keeping: %d erased, %d left", erased, static_cast<int>(times_.size()));
    }

private:
    std::unordered_map<Key, uint64_t> times_;
    std::deque<std::pair<Key, uint64_t>> order_;
};

class PacketLossDetector {
public:
    // 1 when the packet's 16-bit sequence number is held already (a
    // duplicate, nothing changes); else records it with its receive time, 0.
    int recordPacket(const rtc_packet_t& packet);
    // Adds to `missing` the numbers between `lastSeq` and the packet's that
    // have not arrived, for a gap of 1..48; true when `missing` is not empty.
    // 0xFFFF as `lastSeq` means none and answers false silently.
    bool detectLoss(const rtc_packet_t& packet, uint16_t lastSeq, std::set<uint16_t>& missing) const;
    void houseKeeping(uint64_t thresholdMs, bool scanAll) { table_.houseKeeping(thresholdMs, scanAll); }
    // Forgets every number (a peer's switch of video stream).
    void clear() { table_.clear(); }

    bool contains(uint16_t seq) const { return table_.contains(seq); }
    uint64_t arrivalOf(uint16_t seq) const { return table_.timeOf(seq); }
    size_t size() const { return table_.size(); }

private:
    ArrivalTable<uint16_t> table_;
};

}  // namespace orvex::rtc
