/*
 * Turns packets into their encrypted form and back, in place, using a cipher, key and IV derived
 * once in the constructor. The two packet callbacks choose a slot by medium and direction and go
 * through a shared step that fetches the slot's cipher context, encrypts or decrypts, and hands
 * back a start time for the counters. A slot's context and work buffer belong to one thread, so
 * they are used without locks; the time of the last reported error is shared and therefore atomic.
 * A non-zero answer can leave the payload already altered, so such a packet must not be used
 * further.
 */
#include "packet_encryption.h"

#include <algorithm>

#include "call_context.h"
#include "call_parameters.h"
#include "clock.h"
#include "crypto_module.h"
#include "engine_notification.h"
#include "log.h"
#include "plugin_manager.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace {

// Bytes are written one by one, so the order does not depend on the CPU and `p` needs no
// alignment: 0x1234 becomes 12 34.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// The cipher writes up to one block past the length it is given.
constexpr size_t kBufferSlack = EVP_MAX_BLOCK_LENGTH;

}  // namespace

PacketEncryption::PacketEncryption(CallContext& context) : context_(context) {
    if (context_.context && context_.context->pluginManager()) crypto_ = context_.context->pluginManager()->crypto();
    if (!crypto_) return;
    // The slack lies beyond kWorkBufferSize and is never counted as room: the length checks take
    // the smaller of the two sizes.
    for (auto& buffer : buffers_) buffer.resize(kWorkBufferSize + kBufferSlack);
    initKey();
}

void PacketEncryption::initKey() {
    const std::string& mode = context_.parameters->encryptionMode.value();
    // The order of the three parts is part of the agreement between participants: a change here
    // gives another key, and their packets no longer decrypt.
    const std::string material = (context_.context ? context_.context->appId() : std::string()) +
                                 context_.channelName + context_.parameters->encryptionMasterKey.value();
    cipher_ = crypto_->derive_key(mode.empty() ? "aes-128-xts" : mode, material, key_, iv_);
    // Says that a cipher exists, not that any context was made yet; contextFor fills the slots
    // later.
    hasContexts_ = cipher_ != nullptr;
}

PacketEncryption::~PacketEncryption() {
    for (auto* c : contexts_) {
        // A filled slot implies that crypto_ was set. The module is not owned here and must still
        // exist at this point.
        if (c) crypto_->free_context(c);
    }
}

// Creates the context on the first packet of its slot, on the thread that filters it. If creation
// yields null the slot stays empty, and the next packet tries again.
commons::cipher_context* PacketEncryption::contextFor(Slot slot) {
    if (!hasContexts_) return nullptr;
    if (!contexts_[slot]) contexts_[slot] = crypto_->create_context(cipher_);
    return contexts_[slot];
}

uint32_t PacketEncryption::serverSeconds(uint64_t ms) const {
    // Shifts `ms` by the distance between the server and local times of the time base, then drops
    // the fraction: ms 12500 with serverTs 900000 taken at local 10000 gives 902500, so 902.
    return static_cast<uint32_t>((ms + context_.serverTs - context_.serverTsLocalMs) / 1000);
}

uint16_t PacketEncryption::payloadChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    // Keeps the low 16 bits: 258 bytes of 255 sum to 65790, which is stored as 254.
    return static_cast<uint16_t>(sum);
}

int PacketEncryption::filter(rtc_packet_t& packet, Slot encryptSlot, Slot decryptSlot, uint32_t& startMs) {
    const bool sent = packet.uid == 0;
    const Slot slot = sent ? encryptSlot : decryptSlot;
    commons::cipher_context* cipherContext = contextFor(slot);
    // Consumes the packet instead of letting it through unencrypted; `startMs` stays as the caller
    // set it.
    if (!cipherContext) return 1;
    if (sent) {
        // Sending time is counted from the packet's own time stamp, so it includes any wait before
        // this filter; receiving time starts at the filter itself.
        startMs = static_cast<uint32_t>(packet.ts);
        return encryptPacket(cipherContext, packet, buffers_[slot], key_, iv_, serverSeconds(packet.ts));
    }
    const uint64_t now = commons::tick_ms();
    startMs = static_cast<uint32_t>(now);
    return decryptPacket(cipherContext, packet, buffers_[slot], key_, iv_, serverSeconds(now));
}

int PacketEncryption::onAudioPacket(audio_packet_t& packet) {
    if (packet.sourceFlag == 0) return 0;
    uint32_t startMs = 0;
    const int result = filter(packet, kAudioEncrypt, kAudioDecrypt, startMs);
    // A packet refused for lack of a context is dropped without being counted, since no start time
    // was taken.
    if (!hasContexts_ || !contexts_[packet.uid == 0 ? kAudioEncrypt : kAudioDecrypt]) return result;
    updateStats(result, packet, startMs);
    return result;
}

int PacketEncryption::onVideoPacket(video_packet_t& packet) {
    uint32_t startMs = 0;
    const int result = filter(packet, kVideoEncrypt, kVideoDecrypt, startMs);
    if (!hasContexts_ || !contexts_[packet.uid == 0 ? kVideoEncrypt : kVideoDecrypt]) return result;
    updateStats(result, packet, startMs);
    return result;
}

int PacketEncryption::encryptPacket(commons::cipher_context* context, rtc_packet_t& packet,
                                    std::vector<uint8_t>& buffer, const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& iv, uint32_t timeStamp) {
    const size_t clear = packet.payload.size();
    // Reserves a full block for the padding, although at most 15 bytes are needed. With 1442 bytes
    // of room the largest clear payload is 1416.
    if (std::min(buffer.size(), kWorkBufferSize) < clear + kHeaderSize + 16) return -1;
    uint8_t* header = buffer.data();
    put32(header, timeStamp);
    put16(header + 4, static_cast<uint16_t>(packet.seq));
    // The clear length must be stored before the payload grows, because the receiver cuts the
    // padding off by it.
    put16(header + 6, static_cast<uint16_t>(clear));
    put16(header + 8, payloadChecksum(packet.payload.data(), clear));
    // Rounds up to the next multiple of 16: 100 becomes 112, while 112 stays 112.
    const int padded = static_cast<int>((clear + 15) & ~size_t(15));
    packet.payload.resize(size_t(padded), 0);
    const int written = crypto_->encrypt(context, buffer.data() + kHeaderSize, packet.payload.data(), padded,
                                         key.data(), iv.data());
    // The first test also refuses an empty payload, where `padded` is 0 and a result of 0 would
    // otherwise count as a match.
    if (written <= 0 || written != padded) {
        commons::log(4, "packet encrypt error: roundup_length/encrypt_length: %d/%d", padded, written);
        return -1;
    }
    // The header travels in clear before the cipher text, so 100 clear bytes leave as 10 + 112 =
    // 122, and `length` covers both.
    packet.payload.assign(buffer.data(), buffer.data() + kHeaderSize + size_t(padded));
    packet.length = static_cast<uint16_t>(packet.payload.size());
    return 0;
}

int PacketEncryption::decryptPacket(commons::cipher_context* context, rtc_packet_t& packet,
                                    std::vector<uint8_t>& buffer, const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& iv, uint32_t serverTime) {
    const size_t size = packet.payload.size();
    // A valid size is 10 plus a non-zero multiple of 16, so adding 6 makes it divisible by 16: 122
    // + 6 = 128 passes, 120 + 6 = 126 does not.
    if (size <= kHeaderSize || (size + 6) % 16 != 0) {
        reportDecryptError(packet.receiveTime, kDecryptError);
        return 1;
    }
    const uint8_t* header = packet.payload.data();
    const uint32_t timeStamp = get32(header);
    const uint16_t seq = get16(header + 4);
    const uint16_t clear = get16(header + 6);
    const uint16_t expected = get16(header + 8);
    // Compared before decrypting, so a mismatch costs no cipher work. Only the low 16 bits count,
    // as the header holds no more.
    if (seq != static_cast<uint16_t>(packet.seq)) {
        if (reportDecryptError(packet.receiveTime, kDecryptError)) {
            commons::log(4, "packet decrypt error: verify failed, seq: %d %d, server ts: %u %u", int(seq),
                         int(packet.seq), timeStamp, serverTime);
        }
        return 1;
    }
    const size_t cipherLength = size - kHeaderSize;
    // `clear` comes from the packet; bounding it by the cipher length keeps the later copy within
    // the bytes just decrypted.
    if (std::min(buffer.size(), kWorkBufferSize) < cipherLength || clear > cipherLength) {
        reportDecryptError(packet.receiveTime, kDecryptError);
        return 1;
    }
    const int written = crypto_->decrypt(context, buffer.data(), header + kHeaderSize, static_cast<int>(cipherLength),
                                         key.data(), iv.data());
    if (written <= 0 || size_t(written) != cipherLength) {
        if (reportDecryptError(packet.receiveTime, kDecryptError)) {
            commons::log(1, "packet decrypt error: len0/len1: %d %d", int(cipherLength), written);
        }
        return 1;
    }
    // `header` points into this payload and is invalid from here on, which is why its fields were
    // copied out first.
    packet.payload.assign(buffer.data(), buffer.data() + clear);
    packet.length = clear;
    const uint16_t actual = payloadChecksum(packet.payload.data(), clear);
    // The checksum can only be tested on the decrypted bytes, so on a mismatch the payload has
    // already been replaced.
    if (actual == expected) return 0;
    if (reportDecryptError(packet.receiveTime, kDecryptError)) {
        commons::log(1, "packet decrypt error: packet %d len %d len0/len1 %d/%d checksum exp/act %u/%u",
                     int(packet.seq), int(clear), int(packet.length), int(size), unsigned(expected),
                     unsigned(actual));
    }
    return 1;
}

bool PacketEncryption::reportDecryptError(uint64_t receiveTime, int code) {
    uint64_t last = lastErrorReportMs_.load(std::memory_order_relaxed);
    do {
        // With a last report at 5000, one at 6999 is held back and one at 7000 goes out.
        if (receiveTime - last < kErrorReportGapMs) return false;
    } while (!lastErrorReportMs_.compare_exchange_weak(last, receiveTime, std::memory_order_relaxed));
    if (RtcEngineNotification* notification = context_.notification()) notification->onError(code, nullptr);
    return true;
}

}  // namespace orvex::rtc
