/*
 * Hands out data stream ids and decides whether each message may be sent, using sliding one-second
 * windows. A message is charged to the window shared by all streams first, then to its own
 * stream's window, and gets a sequence number only if both accept it.
 */
#include "data_streams.h"

#include "clock.h"

namespace orvex::rtc {

void RateWindow::expire(uint64_t nowMs) {
    // Entries are in time order, so the first young one ends the loop. An entry from 5000 still
    // counts at 5999 and goes at 6000.
    while (!entries_.empty() && nowMs - entries_.front().timeMs >= kDataStreamWindowMs) {
        bytes_ -= entries_.front().bytes;
        entries_.pop_front();
    }
}

int RateWindow::add(uint32_t bytes, uint32_t maxMessages, uint32_t maxBytes) {
    const uint64_t now = commons::tick_ms();
    expire(now);
    if (maxMessages != 0 && entries_.size() >= maxMessages) return kDataStreamRateExceeded;
    if (maxBytes != 0 && uint64_t(bytes_) + bytes > maxBytes) return kDataStreamTotalRateExceeded;
    bytes_ += bytes;
    entries_.push_back({now, bytes});
    return 0;
}

uint16_t DataStreamTable::createStream(bool reliable, bool ordered) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.size() >= kMaxDataStreams) return 0;
    ++nextNumber_;
    // Numbers stay within 1 to 5, clear of the flag bits; the third stream, reliable and ordered,
    // becomes 0xC003.
    uint16_t id = nextNumber_;
    if (reliable) id |= kDataStreamReliable;
    if (ordered) id |= kDataStreamOrdered;
    streams_[id] = Stream{};
    return id;
}

int DataStreamTable::admitMessage(uint16_t streamId, uint32_t length, uint32_t& seq) {
    // Number 0 wraps to 65535, so one comparison rejects both 0 and anything above 5.
    const uint16_t n = uint16_t((streamId & kDataStreamNumberMask) - 1);
    if (n >= kMaxDataStreams) return kDataStreamUnknown;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streams_.find(streamId);
    if (it == streams_.end()) return kDataStreamUnknown;
    const uint64_t now = commons::tick_ms();
    global_.expire(now);
    if (uint64_t(global_.bytes_) + length > kMaxTotalStreamBytesPerWindow) return kDataStreamTotalRateExceeded;
    // The bytes count against the total even when the stream's own window
    // refuses the message.
    global_.bytes_ += length;
    global_.entries_.push_back({now, length});
    const int result = it->second.window.add(length, kMaxStreamMessagesPerWindow, 0);
    // Refused messages use up no number, so admitted ones run 1, 2, 3 without gaps.
    if (result == 0) seq = ++it->second.lastSeq;
    return result;
}

void DataStreamTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    nextNumber_ = 0;
    streams_.clear();
}

void DataStreamTable::forEach(const std::function<void(uint16_t id, Stream& stream)>& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `visit` must not call back into the table, as the mutex is not recursive.
    for (auto& [id, stream] : streams_) visit(id, stream);
}

}  // namespace orvex::rtc
