#include "packet_encryption.h"

#include "call_context.h"
#include "clock.h"
#include "crypto_module.h"
#include "plugin_manager.h"
#include "rtc_context.h"

namespace orvex::rtc {

PacketEncryption::PacketEncryption(CallContext& context) : context_(context) {
    if (context_.context && context_.context->pluginManager()) crypto_ = context_.context->pluginManager()->crypto();
    if (!crypto_) return;
    const std::string& mode = context_.parameters->encryptionMode.value();
    const std::string material = (context_.context ? context_.context->appId() : std::string()) +
                                 context_.channelName + context_.parameters->encryptionMasterKey.value();
    cipher_ = crypto_->derive_key(mode.empty() ? "aes-128-xts" : mode, material, key_, iv_);
    hasContexts_ = cipher_ != nullptr;
}

PacketEncryption::~PacketEncryption() {
    for (auto* c : contexts_) {
        if (c) crypto_->free_context(c);
    }
}

int PacketEncryption::onAudioPacket(audio_packet_t& packet) {
    if (packet.sourceFlag == 0) return 0;
    updateStats(0, packet, uint32_t(commons::tick_ms()));
    return 0;
}

int PacketEncryption::onVideoPacket(video_packet_t& packet) {
    ++(packet.uid == 0 ? videoSentCount : videoReceivedCount);
    return 0;
}

}  // namespace orvex::rtc
