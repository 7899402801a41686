#pragma once
// The network observer of a call, as far as the call session uses it: its
// filters stand in the send chains (priority 1) and the receive chains
// (priority 4) and pass everything, and it takes the peers' network types
// and observer texts. The quality rules, audio tactics and reports come with
// the media path and keep this interface.
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packet_filters.h"

namespace orvex::rtc {
class CallContext;
}

namespace orvex::rtc::netob {

class INetObserver : public AudioPacketFilter, public VideoPacketFilter {
public:
    // Destroys the observer; its owner never deletes it otherwise.
    virtual void release() = 0;
    // A peer's network type from its peer state.
    virtual void onPeerNetworkType(uint32_t uid, int networkType) = 0;
    // A peer's observer text.
    virtual void onNetObText(uint32_t uid, const std::string& text) = 0;
    // The end of each statistics tick: grades the network and tells the
    // application.
    virtual void reportNetworkQuality() = 0;

protected:
    ~INetObserver() override = default;
};

// What the observer saw; a test reads it through this class.
class NetObserver final : public INetObserver {
public:
    explicit NetObserver(CallContext& context) : context_(context) {}

    void release() override { delete this; }
    int onAudioPacket(audio_packet_t& packet) override {
        ++(packet.uid == 0 ? audioSent : audioReceived);
        return 0;
    }
    int onVideoPacket(video_packet_t& packet) override {
        ++(packet.uid == 0 ? videoSent : videoReceived);
        return 0;
    }
    void onPeerNetworkType(uint32_t uid, int networkType) override { networkTypes.emplace_back(uid, networkType); }
    void onNetObText(uint32_t uid, const std::string& text) override { texts.emplace_back(uid, text); }
    void reportNetworkQuality() override { ++qualityReports; }

    uint32_t audioSent = 0;
    uint32_t audioReceived = 0;
    uint32_t videoSent = 0;
    uint32_t videoReceived = 0;
    uint32_t qualityReports = 0;
    std::vector<std::pair<uint32_t, int>> networkTypes;
    std::vector<std::pair<uint32_t, std::string>> texts;

private:
    ~NetObserver() override = default;
    [[maybe_unused]] CallContext& context_;
};

INetObserver* createNetObserver(CallContext& context);

}  // namespace orvex::rtc::netob
