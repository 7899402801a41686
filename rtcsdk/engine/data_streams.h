#pragma once
// The data streams of one engine: stream ids handed out to the application
// and the admission of each message against a per-stream and an all-streams
// rate window. Used from the application's threads (create, admit) and the
// engine thread (clear, the call manager's walks); one mutex guards it all.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace orvex::rtc {

constexpr uint64_t kDataStreamWindowMs = 1000;
constexpr size_t kMaxDataStreams = 5;
constexpr uint32_t kMaxStreamMessagesPerWindow = 30;
constexpr uint32_t kMaxTotalStreamBytesPerWindow = 6144;

constexpr uint16_t kDataStreamReliable = 0x8000;
constexpr uint16_t kDataStreamOrdered = 0x4000;
constexpr uint16_t kDataStreamNumberMask = 0x3FFF;

// Result codes of the data-stream path.
constexpr int kDataStreamUnknown = -2;
constexpr int kDataStreamRateExceeded = -12;
constexpr int kDataStreamTotalRateExceeded = -115;

// Messages admitted within the last window on the SDK clock. Not locked: its
// owner's lock guards it.
class RateWindow {
public:
    struct Entry {
        uint64_t timeMs;
        uint32_t bytes;
    };

    // Drops the entries 1000 ms or older.
    void expire(uint64_t nowMs);
    // 0 (admitted), -12 (message count reached) or -115 (bytes exceeded); a
    // maximum of 0 is no limit.
    int add(uint32_t bytes, uint32_t maxMessages, uint32_t maxBytes);

    uint32_t bytes() const { return bytes_; }
    size_t messages() const { return entries_.size(); }

private:
    friend class DataStreamTable;
    uint32_t bytes_ = 0;
    std::deque<Entry> entries_;
};

class DataStreamTable {
public:
    struct Stream {
        uint32_t lastSeq = 0;
        RateWindow window;
        uint32_t syncCounter = 0;  // counted up by the call manager's sync timer
    };

    // A new stream id (number 1 to 5 with the flag bits), or 0 when five exist.
    uint16_t createStream(bool reliable, bool ordered);
    // 0 with the message's sequence number in `seq`, or -2, -12, -115.
    int admitMessage(uint16_t streamId, uint32_t length, uint32_t& seq);
    // Forgets every stream and restarts the numbers; the all-streams window
    // keeps its entries, which leave it by age.
    void clear();
    // Runs `visit` on every stream under the table's lock.
    void forEach(const std::function<void(uint16_t id, Stream& stream)>& visit);

private:
    uint16_t nextNumber_ = 0;
    std::mutex mutex_;
    std::unordered_map<uint16_t, Stream> streams_;
    RateWindow global_;
};

}  // namespace orvex::rtc
