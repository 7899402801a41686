#pragma once
// Media encryption of a call: the payload of every sent audio and video
// packet is encrypted, every received one decrypted and checked. Key and IV
// come from the application id, the channel name and the master key through
// the crypto module of the engine's plugins, under "rtc.encryption.mode"
// ("aes-128-xts" when empty); every participant derives the same. The call
// manager keeps the object only when it found the module and the cipher.
//
// An encrypted payload is a 10-byte header (time stamp in server seconds,
// 16-bit sequence number, clear length, checksum; big-endian) and the clear
// payload padded with zeros to 16 bytes, encrypted with the fixed IV. This is
// the form other participants read; the checksum is a byte sum, so the scheme
// hides the media and catches a wrong key, but authenticates nothing.
//
// Built on the engine thread. Its filter operations run on four threads, one
// per medium and direction, each with its own cipher context, work buffer and
// counters; key, IV and cipher are read-only after construction.
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "packet_filters.h"

namespace orvex::commons {
class crypto_module;
struct cipher_context;
}  // namespace orvex::commons

namespace orvex::rtc {

class CallContext;

class PacketEncryption : public IPacketObserverFilter {
public:
    // Room for the header and the largest padded payload.
    static constexpr size_t kWorkBufferSize = 1442;
    static constexpr size_t kHeaderSize = 10;
    static constexpr int kDecryptError = 120;
    static constexpr uint64_t kErrorReportGapMs = 2000;

    explicit PacketEncryption(CallContext& context);
    ~PacketEncryption() override;
    PacketEncryption(const PacketEncryption&) = delete;
    PacketEncryption& operator=(const PacketEncryption&) = delete;

    // Sent packets (uid 0) are encrypted, received ones decrypted; 0 passes,
    // anything else drops the packet. Embedded audio (flag 0) passes as it is.
    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;

    // Replaces the payload with its encrypted form; -1 when it does not fit
    // `buffer` or the cipher fails.
    int encryptPacket(commons::cipher_context* context, rtc_packet_t& packet, std::vector<uint8_t>& buffer,
                      const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, uint32_t timeStamp);
    // Replaces the payload with the clear one; 1 (reported, throttled) when
    // the form, the sequence number, the lengths or the checksum are wrong.
    // `serverTime` is only logged.
    int decryptPacket(commons::cipher_context* context, rtc_packet_t& packet, std::vector<uint8_t>& buffer,
                      const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, uint32_t serverTime);
    // Raises `code` through the engine's notification unless the last report
    // was less than 2000 ms of receive time before; true when it did.
    bool reportDecryptError(uint64_t receiveTime, int code);
    // The sum of the bytes, modulo 65536.
    static uint16_t payloadChecksum(const uint8_t* data, size_t length);
    // Server seconds at SDK clock `ms`, from the last lookup reply's time base.
    uint32_t serverSeconds(uint64_t ms) const;

    // Null when the engine has no crypto module.
    commons::crypto_module* cryptoModule() const { return crypto_; }
    // The four per-direction cipher context slots (audio encrypt, audio
    // decrypt, video encrypt, video decrypt), each made on first use; null
    // when the cipher could not be derived.
    const std::array<commons::cipher_context*, 4>* cipherContexts() const { return hasContexts_ ? &contexts_ : nullptr; }
    const EVP_CIPHER* cipher() const { return cipher_; }
    const std::vector<uint8_t>& key() const { return key_; }
    const std::vector<uint8_t>& iv() const { return iv_; }

private:
    enum Slot { kAudioEncrypt, kAudioDecrypt, kVideoEncrypt, kVideoDecrypt };
    void initKey();
    commons::cipher_context* contextFor(Slot slot);
    // Encrypts or decrypts by the packet's direction; the counters are the caller's.
    int filter(rtc_packet_t& packet, Slot encryptSlot, Slot decryptSlot, uint32_t& startMs);

    CallContext& context_;
    // By slot; each thread writes only its own.
    std::array<std::vector<uint8_t>, 4> buffers_;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> iv_;
    commons::crypto_module* crypto_ = nullptr;
    const EVP_CIPHER* cipher_ = nullptr;
    std::array<commons::cipher_context*, 4> contexts_{};
    bool hasContexts_ = false;
    // Both decrypting threads report.
    std::atomic<uint64_t> lastErrorReportMs_{0};
};

}  // namespace orvex::rtc
