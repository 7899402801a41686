#pragma once
// Packet encryption of a call, as far as the call session uses it: it takes
// the crypto module of the engine's plugins and builds its cipher from the
// application id, channel name and master key under "rtc.encryption.mode"
// ("aes-128-xts" when empty). The call manager keeps it only when both exist.
// Encrypting and decrypting payloads come with the media path; until then its
// filter operations count what passed.
//
// Built on the engine thread; its filter operations run on the bridge's threads.
#include <openssl/evp.h>

#include <array>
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
    explicit PacketEncryption(CallContext& context);
    ~PacketEncryption() override;
    PacketEncryption(const PacketEncryption&) = delete;
    PacketEncryption& operator=(const PacketEncryption&) = delete;

    int onAudioPacket(audio_packet_t& packet) override;
    int onVideoPacket(video_packet_t& packet) override;

    // Null when the engine has no crypto module.
    commons::crypto_module* cryptoModule() const { return crypto_; }
    // The four per-direction cipher context slots (audio encrypt, audio
    // decrypt, video encrypt, video decrypt), each made on first use; null
    // when the cipher could not be derived.
    const std::array<commons::cipher_context*, 4>* cipherContexts() const { return hasContexts_ ? &contexts_ : nullptr; }
    const EVP_CIPHER* cipher() const { return cipher_; }

private:
    CallContext& context_;
    commons::crypto_module* crypto_ = nullptr;
    const EVP_CIPHER* cipher_ = nullptr;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> iv_;
    std::array<commons::cipher_context*, 4> contexts_{};
    bool hasContexts_ = false;
};

}  // namespace orvex::rtc
