#pragma once
// The retransmission caches of sent packets: each copies what passes it (and
// passes it on) so that a retransmission request can be answered with
// `fetch`. Once a cache (a data stream) holds 300 entries, every new sequence
// number evicts: a sweep of the old entries (3 s, data streams 6 s), or one
// entry, the earliest, within a second of the last sweep. Entries live in
// fixed slots of pool blocks that are kept to the end, and the index recycles
// its nodes, so caching in the steady state allocates nothing.
//
// Live on the engine thread with their call manager.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "data_stream_records.h"
#include "packet_filters.h"

namespace orvex::rtc {

// Fixed-size slots carved from blocks; released slots are reused first and
// blocks go only with the pool.
class SlotPool {
public:
    SlotPool(size_t slotSize, size_t blockSize) : slotSize_(slotSize), blockSize_(blockSize) {}
    ~SlotPool();
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    void* take();
    void release(void* slot);
    size_t blockCount() const { return blockCount_; }

private:
    const size_t slotSize_;
    const size_t blockSize_;
    void* blocks_ = nullptr;  // newest first, linked through the first word
    uint8_t* nextSlot_ = nullptr;
    uint8_t* slotLimit_ = nullptr;
    void* freeSlots_ = nullptr;  // linked through the first word
    size_t blockCount_ = 0;
};

// Sequence number -> slot, kept in the order of caching so that the earliest
// entry is the one a single eviction drops. Removed nodes are recycled.
template <class Key>
class EntryIndex {
public:
    EntryIndex() : buckets_(kInitialBuckets, nullptr) {}
    EntryIndex(const EntryIndex&) = delete;
    EntryIndex& operator=(const EntryIndex&) = delete;
    EntryIndex(EntryIndex&&) = default;

    size_t size() const { return size_; }
    void* find(Key key) const {
        for (Node* n = buckets_[bucket(key)]; n; n = n->chain) {
            if (n->key == key) return n->slot;
        }
        return nullptr;
    }
    // `key` must be absent.
    void insert(Key key, void* slot);
    // The slot that was under `key`, or null.
    void* erase(Key key);
    // Removes the earliest entry; null when empty.
    void* popFront() { return head_ ? erase(head_->key) : nullptr; }
    // Removes every entry for which `drop(slot)` holds, handing each to `release`.
    template <class Drop, class Release>
    void eraseIf(Drop drop, Release release) {
        for (Node* n = head_; n;) {
            Node* next = n->next;
            if (drop(n->slot)) release(erase(n->key));
            n = next;
        }
    }

private:
    static constexpr size_t kInitialBuckets = 512;
    struct Node {
        Key key{};
        void* slot = nullptr;
        Node* prev = nullptr;
        Node* next = nullptr;
        Node* chain = nullptr;
    };
    size_t bucket(Key key) const {
        return (static_cast<uint32_t>(key) * 2654435761u >> 8) & (buckets_.size() - 1);
    }
    Node* newNode();
    void grow();

    std::vector<Node*> buckets_;
    std::vector<std::unique_ptr<Node[]>> chunks_;
    Node* freeNodes_ = nullptr;
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    size_t size_ = 0;
};

extern template class EntryIndex<uint16_t>;
extern template class EntryIndex<uint32_t>;

// Maps at this size evict before caching a new sequence number.
constexpr size_t kPacketCacheLimit = 300;
constexpr size_t kMaxCachedPayload = 1500;

// Sent audio; embedded audio (flag 0) is not retransmitted, so it is not kept.
class AudioPacketCache : public AudioPacketFilter {
public:
    static constexpr size_t kSlotSize = 1520;
    static constexpr size_t kBlockSize = 456000;

    AudioPacketCache() : pool_(kSlotSize, kBlockSize) {}
    ~AudioPacketCache() override;
    int onAudioPacket(audio_packet_t& packet) override;
    // Fills `out` with the copy kept under `seq`; false when there is none.
    bool fetch(uint16_t seq, audio_packet_t& out) const;

    size_t size() const { return entries_.size(); }
    size_t poolBlocks() const { return pool_.blockCount(); }
    uint64_t lastSweepMs() const { return lastSweepMs_; }

private:
    SlotPool pool_;
    EntryIndex<uint16_t> entries_;
    uint64_t lastSweepMs_ = 0;
};

class VideoPacketCache : public VideoPacketFilter {
public:
    static constexpr size_t kSlotSize = 1528;
    static constexpr size_t kBlockSize = 458400;

    VideoPacketCache() : pool_(kSlotSize, kBlockSize) {}
    ~VideoPacketCache() override;
    int onVideoPacket(video_packet_t& packet) override;
    bool fetch(uint16_t seq, video_packet_t& out) const;

    size_t size() const { return entries_.size(); }
    size_t poolBlocks() const { return pool_.blockCount(); }

private:
    SlotPool pool_;
    EntryIndex<uint16_t> entries_;
    uint64_t lastSweepMs_ = 0;
};

// Sent data-stream messages, per stream under their full 32-bit number, so
// that a request after 65536 messages is answered with the number it asked
// for. All streams share the pool and the time of the last sweep.
class DataStreamPacketCache : public DataStreamPacketFilter {
public:
    static constexpr size_t kSlotSize = 1520;
    static constexpr size_t kBlockSize = 456000;

    DataStreamPacketCache() : pool_(kSlotSize, kBlockSize) {}
    ~DataStreamPacketCache() override;
    int onDataStreamPacket(data_stream_packet_t& packet) override;
    // A sent synchronisation mark goes no further.
    int onDataStreamSyncPacket(data_stream_sync_packet_t&) override { return 1; }
    bool fetch(uint16_t streamId, uint32_t seq, data_stream_packet_t& out) const;

    // Entries of all streams; of one stream.
    size_t size() const;
    size_t size(uint16_t streamId) const;
    size_t poolBlocks() const { return pool_.blockCount(); }
    uint64_t lastSweepMs() const { return lastSweepMs_; }

private:
    SlotPool pool_;
    std::unordered_map<uint16_t, EntryIndex<uint32_t>> streams_;
    uint64_t lastSweepMs_ = 0;
};

}  // namespace orvex::rtc
