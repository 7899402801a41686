/*
 * Keeps copies of sent audio, video and data-stream packets and gives them back by sequence
 * number. On the way in, prepare clears the packet's number, evicts if the index is full, takes a
 * slot from the SlotPool and enters it in the EntryIndex; the cache then fills the slot. The index
 * only points at slots, so whoever erases an entry must also release its slot to the pool. The
 * packets' own time stamps serve as the clock for entry ages and sweeps alike.
 */
#include "packet_caches.h"

#include <cstring>
#include <new>

namespace orvex::rtc {

namespace {

// The entries as they sit in a slot; a free slot's first word is its link.
struct AudioEntry {
    uint64_t time;
    uint32_t opaqueWord;
    uint16_t seq;
    uint16_t length;
    uint8_t sourceFlag;
    uint8_t kindByte;
    uint8_t payload[kMaxCachedPayload];
};
// The fields and 1500 payload bytes end at 1518, and alignment to 8 makes that 1520, the whole
// slot. A larger slot must stay a multiple of 8, or later entries in a block would be misaligned.
static_assert(sizeof(AudioEntry) <= AudioPacketCache::kSlotSize);

struct VideoEntry {
    uint64_t time;
    uint16_t seq;
    uint16_t length;
    uint32_t frameWord;
    uint8_t kind;
    uint8_t streamType;
    uint8_t info0;
    uint8_t info1;
    uint8_t info2;
    uint8_t flags;
    uint8_t info3;
    uint8_t payload[kMaxCachedPayload];
};
static_assert(sizeof(VideoEntry) <= VideoPacketCache::kSlotSize);

struct DataStreamEntry {
    uint64_t time;
    uint32_t seq;
    uint16_t streamId;
    uint16_t length;
    uint8_t payload[kMaxCachedPayload];
};
static_assert(sizeof(DataStreamEntry) <= DataStreamPacketCache::kSlotSize);

// Slots start one word into a block, past its link.
constexpr size_t kBlockHeader = sizeof(void*);

template <class Entry>
void copyPayload(Entry& entry, const rtc_packet_t& packet) {
    // The narrowing loses nothing, because prepare has already turned away payloads above 1500
    // bytes.
    entry.length = static_cast<uint16_t>(packet.payload.size());
    if (!packet.payload.empty()) std::memcpy(entry.payload, packet.payload.data(), packet.payload.size());
}

template <class Entry>
void restorePayload(const Entry& entry, rtc_packet_t& out) {
    out.payload.assign(entry.payload, entry.payload + entry.length);
    out.length = entry.length;
}

// Evicts before a new number is cached under a full map: one entry (the
// earliest) while the last sweep is recent, else every entry at least
// `maxAge` old. Differences are unsigned, so a time before the last sweep
// counts as long after it.
template <class Entry, class Key>
void evict(EntryIndex<Key>& entries, SlotPool& pool, uint64_t& lastSweepMs, uint64_t now, uint64_t sweepGap,
           uint64_t maxAge) {
    // Zero means no sweep has happened yet, so the first eviction is a sweep.
    if (lastSweepMs != 0 && now - lastSweepMs < sweepGap) {
        pool.release(entries.popFront());
        return;
    }
    // A sweep may remove nothing: 300 entries cached within 2 s all stay, and the map goes to 301.
    // The limit is therefore a trigger and not a hard cap. An entry stamped later than `now` wraps
    // to a huge age and is dropped.
    entries.eraseIf([&](void* slot) { return now - static_cast<Entry*>(slot)->time >= maxAge; },
                    [&](void* slot) { pool.release(slot); });
    lastSweepMs = now;
}

// Steps shared by the three caches: a held number gives up its slot, a new
// one under a full map evicts; then a slot is filled unless the payload is
// too long for it. Null when nothing is to be cached.
template <class Entry, class Key>
Entry* prepare(EntryIndex<Key>& entries, SlotPool& pool, uint64_t& lastSweepMs, Key key, uint64_t now,
               size_t payloadSize, uint64_t sweepGap, uint64_t maxAge) {
    // Erasing first meets insert's demand for an absent key and moves a repeated number to the
    // newest end. No eviction is needed then, as the count does not grow.
    if (void* held = entries.erase(key)) {
        pool.release(held);
    } else if (entries.size() >= kPacketCacheLimit) {
        evict<Entry>(entries, pool, lastSweepMs, now, sweepGap, maxAge);
    }
    // Tested only after the old copy is gone, so an overlong packet leaves its number uncached
    // instead of answering with the earlier payload.
    if (payloadSize > kMaxCachedPayload) return nullptr;
    void* slot = pool.take();
    // The slot is entered before it is filled and may hold a former entry's bytes, so the caller
    // must set every field.
    entries.insert(key, slot);
    return static_cast<Entry*>(slot);
}

// Audio and video sweep once more than 1000 ms went by, data streams from 1000 ms on.
constexpr uint64_t kMediaSweepGap = 1001;
// Ages are compared with >=, so an entry exactly 3000 ms old goes in a sweep.
constexpr uint64_t kMediaMaxAge = 3000;
constexpr uint64_t kDataStreamSweepGap = 1000;
constexpr uint64_t kDataStreamMaxAge = 6000;

}  // namespace

SlotPool::~SlotPool() {
    while (blocks_) {
        // The link lies inside the block, so it must be read before the block is deleted.
        void* previous = *static_cast<void**>(blocks_);
        ::operator delete(blocks_);
        blocks_ = previous;
    }
}

void* SlotPool::take() {
    if (freeSlots_) {
        void* slot = freeSlots_;
        freeSlots_ = *static_cast<void**>(slot);
        return slot;
    }
    // Released slots are used up before this point, so a new block is made only when the current
    // one is exhausted or none exists.
    if (nextSlot_ == nullptr || nextSlot_ >= slotLimit_) {
        auto* block = static_cast<uint8_t*>(::operator new(blockSize_));
        *reinterpret_cast<void**>(block) = blocks_;
        blocks_ = block;
        ++blockCount_;
        nextSlot_ = block + kBlockHeader;
        // One past the last start at which a whole slot fits. With 8-byte pointers, audio slots
        // start at 8 + 1520k and may start no later than 454480, so a block holds 299 slots and
        // the 300th opens a second block.
        slotLimit_ = block + blockSize_ - slotSize_ + 1;
    }
    void* slot = nextSlot_;
    nextSlot_ += slotSize_;
    return slot;
}

// The link overwrites the start of the entry, where its time is, so an entry must not be read
// after its release.
void SlotPool::release(void* slot) {
    if (!slot) return;
    *static_cast<void**>(slot) = freeSlots_;
    freeSlots_ = slot;
}

template <class Key>
typename EntryIndex<Key>::Node* EntryIndex<Key>::newNode() {
    // Nodes are made 128 at a time and threaded through `chain`. The chunks never move, so node
    // pointers stay valid while `chunks_` grows.
    if (!freeNodes_) {
        constexpr size_t kChunk = 128;
        chunks_.push_back(std::make_unique<Node[]>(kChunk));
        Node* chunk = chunks_.back().get();
        for (size_t i = 0; i < kChunk; ++i) {
            chunk[i].chain = freeNodes_;
            freeNodes_ = &chunk[i];
        }
    }
    Node* n = freeNodes_;
    freeNodes_ = n->chain;
    return n;
}

template <class Key>
void EntryIndex<Key>::grow() {
    std::vector<Node*> wider(buckets_.size() * 2, nullptr);
    // The swap comes before the rehash because bucket() masks with the current size. Doubling
    // keeps that size a power of two, which the mask needs.
    buckets_.swap(wider);
    // Walking the caching order reaches each node once and leaves that order alone; only the
    // `chain` links are rebuilt.
    for (Node* n = head_; n; n = n->next) {
        Node*& first = buckets_[bucket(n->key)];
        n->chain = first;
        first = n;
    }
}

template <class Key>
void EntryIndex<Key>::insert(Key key, void* slot) {
    // Growing must come before the bucket is chosen, since it changes the mask: the 513th entry
    // takes the table from 512 to 1024 buckets.
    if (size_ >= buckets_.size()) grow();
    Node* n = newNode();
    n->key = key;
    n->slot = slot;
    n->prev = tail_;
    n->next = nullptr;
    (tail_ ? tail_->next : head_) = n;
    tail_ = n;
    Node*& first = buckets_[bucket(key)];
    n->chain = first;
    first = n;
    ++size_;
}

template <class Key>
void* EntryIndex<Key>::erase(Key key) {
    // `link` points at the pointer that leads to the node, so the first node of a bucket is
    // unlinked like any other.
    for (Node** link = &buckets_[bucket(key)]; *link; link = &(*link)->chain) {
        Node* n = *link;
        if (n->key != key) continue;
        *link = n->chain;
        (n->prev ? n->prev->next : head_) = n->next;
        (n->next ? n->next->prev : tail_) = n->prev;
        void* slot = n->slot;
        // `next` is left as it was and only `chain` is reused. The slot goes back to the caller,
        // still unreleased.
        n->chain = freeNodes_;
        freeNodes_ = n;
        --size_;
        return slot;
    }
    return nullptr;
}

// The member templates are defined only in this source, so another key type needs its own
// instantiation here, below the definitions.
template class EntryIndex<uint16_t>;
template class EntryIndex<uint32_t>;

AudioPacketCache::~AudioPacketCache() = default;

int AudioPacketCache::onAudioPacket(audio_packet_t& packet) {
    if (packet.sourceFlag == 0) return 0;
    // Only the low 16 bits form the key, so number 65541 would replace number 5.
    auto* entry = prepare<AudioEntry>(entries_, pool_, lastSweepMs_, static_cast<uint16_t>(packet.seq), packet.ts,
                                      packet.payload.size(), kMediaSweepGap, kMediaMaxAge);
    if (!entry) return 0;
    entry->time = packet.ts;
    entry->opaqueWord = packet.opaqueWord;
    entry->seq = static_cast<uint16_t>(packet.seq);
    entry->sourceFlag = packet.sourceFlag;
    entry->kindByte = packet.kindByte;
    copyPayload(*entry, packet);
    // Zero lets the packet go on, whether or not a copy was made.
    return 0;
}

bool AudioPacketCache::fetch(uint16_t seq, audio_packet_t& out) const {
    const auto* entry = static_cast<const AudioEntry*>(entries_.find(seq));
    if (!entry) return false;
    out.seq = entry->seq;
    out.ts = entry->time;
    out.opaqueWord = entry->opaqueWord;
    out.sourceFlag = entry->sourceFlag;
    out.kindByte = entry->kindByte;
    // The entry has no copy of this field, so it is reset rather than left at whatever `out` held
    // before.
    out.deliveryResult = 0;
    restorePayload(*entry, out);
    return true;
}

VideoPacketCache::~VideoPacketCache() = default;

// Unlike audio, video is cached without a look at its source.
int VideoPacketCache::onVideoPacket(video_packet_t& packet) {
    auto* entry = prepare<VideoEntry>(entries_, pool_, lastSweepMs_, static_cast<uint16_t>(packet.seq), packet.ts,
                                      packet.payload.size(), kMediaSweepGap, kMediaMaxAge);
    if (!entry) return 0;
    entry->time = packet.ts;
    entry->seq = static_cast<uint16_t>(packet.seq);
    entry->frameWord = packet.frameWord;
    entry->kind = packet.kind;
    entry->streamType = packet.streamType;
    entry->info0 = packet.info0;
    entry->info1 = packet.info1;
    entry->info2 = packet.info2;
    entry->flags = packet.flags;
    entry->info3 = packet.info3;
    copyPayload(*entry, packet);
    return 0;
}

bool VideoPacketCache::fetch(uint16_t seq, video_packet_t& out) const {
    // The entry stays in place, so the same number can be fetched again until it is evicted or
    // replaced.
    const auto* entry = static_cast<const VideoEntry*>(entries_.find(seq));
    if (!entry) return false;
    out.seq = entry->seq;
    out.ts = entry->time;
    out.frameWord = entry->frameWord;
    out.kind = entry->kind;
    out.streamType = entry->streamType;
    out.info0 = entry->info0;
    out.info1 = entry->info1;
    out.info2 = entry->info2;
    out.flags = entry->flags;
    out.info3 = entry->info3;
    restorePayload(*entry, out);
    return true;
}

DataStreamPacketCache::~DataStreamPacketCache() = default;

int DataStreamPacketCache::onDataStreamPacket(data_stream_packet_t& packet) {
    // Makes an empty index on a stream's first packet, even if that packet proves too long to
    // keep. The limit of 300 applies to each index separately.
    EntryIndex<uint32_t>& entries = streams_[packet.streamId];
    // The sweep time is shared but a sweep covers this stream alone: within a second of another
    // stream's sweep, a full stream drops just its earliest entry.
    auto* entry = prepare<DataStreamEntry>(entries, pool_, lastSweepMs_, packet.seq, packet.ts, packet.payload.size(),
                                           kDataStreamSweepGap, kDataStreamMaxAge);
    if (!entry) return 0;
    entry->time = packet.ts;
    entry->seq = packet.seq;
    entry->streamId = packet.streamId;
    copyPayload(*entry, packet);
    return 0;
}

bool DataStreamPacketCache::fetch(uint16_t streamId, uint32_t seq, data_stream_packet_t& out) const {
    // Looked up with find because operator[] would add an index for an unknown stream.
    const auto stream = streams_.find(streamId);
    if (stream == streams_.end()) return false;
    const auto* entry = static_cast<const DataStreamEntry*>(stream->second.find(seq));
    if (!entry) return false;
    out.streamId = entry->streamId;
    out.seq = entry->seq;
    out.ts = entry->time;
    restorePayload(*entry, out);
    return true;
}

size_t DataStreamPacketCache::size() const {
    size_t total = 0;
    for (const auto& stream : streams_) total += stream.second.size();
    return total;
}

size_t DataStreamPacketCache::size(uint16_t streamId) const {
    const auto stream = streams_.find(streamId);
    return stream == streams_.end() ? 0 : stream->second.size();
}

}  // namespace orvex::rtc
