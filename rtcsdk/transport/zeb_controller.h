#pragma once
// The media-server channels of a call: how many there are, which server each
// one logs in to, when a login took too long, what follows a failed or lost
// login, and when to ask the channel-lookup service again. Every outgoing
// packet of the call session goes to all channels. The operations the call
// manager uses are virtual so that tests of the call session can put a
// recording controller in its place (rtc_transport_testing).
//
// Lives on the engine thread with its call context.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_records.h"
#include "engine_commands.h"
#include "media_packets.h"
#include "sigslot.h"
#include "transport_records.h"
#include "zeb_server_list.h"

namespace orvex::commons {
class packet;
class timer;
}

namespace orvex::rtc {

class CallContext;
class UlnoClient;
class ZebClient;
struct PVideoStats;
struct simple_receive_stat_data;
namespace protocol {
class PAudioReport_v4;
}

class ZebController : public sigslot::has_slots<> {
public:
    static constexpr uint64_t kJoinTickMs = 1000;
    // Each login attempt of a channel gets between this and one tick more.
    static constexpr uint32_t kJoinTimeoutMs = 2000;
    static constexpr int kLoginAttempts = 3;
    // A channel that received nothing for longer counts as silent after a
    // change between two mobile networks.
    static constexpr int32_t kSilentMs = 100;
    static constexpr int kUnknownChannel = -2;
    static constexpr int kBusy = -19;
    static constexpr int kNoServer = -11;

    explicit ZebController(CallContext& context);
    ~ZebController() override;
    ZebController(const ZebController&) = delete;
    ZebController& operator=(const ZebController&) = delete;

    virtual int sendAudioPacket(audio_packet_t& packet);
    virtual int sendVideoPacket(video_packet_t& packet);
    // The bytes go inside a PBroadcastPacket to every channel.
    virtual int sendBroadcastPacket(const std::string& bytes);
    // The payload goes inside a PBroadcastPacket3 to every logged-in channel.
    virtual int sendBroadcastPacket3(rtc_packet_t& packet);
    virtual int sendPacket(const std::string& packed);
    // A data-stream message, and a stream's synchronisation mark (its seq
    // holds the mark).
    virtual int sendStreamMessage(data_stream_packet_t& packet);
    virtual int sendStreamMessageSync(data_stream_sync_packet_t& packet);
    virtual int sendUserReport(commons::packet& report);
    virtual int sendVideoRexferRequest(uint32_t uid, int count, const std::vector<uint16_t>& sequences);
    // -2 for a negative count, which changes nothing.
    virtual int setChannelCount(int count);
    // -2 when no channel of that id exists.
    virtual int shutdownChannel(int id);

    virtual bool hasJoinedChannel() const;
    // Joined channels that carry a stream.
    virtual int loggedInChannelCount() const;
    // The smallest non-zero smoothed round-trip time of the channels that
    // carry a stream, joined or not; 0 without one.
    virtual uint16_t minRtt() const;

    // Slots, public for tests.
    void onLookupResult(const signal::UlnoEventData& event);
    void onChannelEvent(const signal::ZebEventData& event);
    void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
    void onIpv6PrefixLearned();
    void onAudioReceiveStats(uint32_t peerUid, const simple_receive_stat_data& stat);
    void onVideoReceiveStats(uint32_t peerUid, const simple_receive_stat_data& stat);
    void onVideoStats(const PVideoStats& record);
    void onAudioReport(const protocol::PAudioReport_v4& report);
    void onJoinTimer();

    // State as tests read it.
    const std::vector<std::unique_ptr<ZebClient>>& channels() const { return channels_; }
    ZebClient* channel(int id) const;
    int wantedChannels() const { return wantedChannels_; }
    const ZebServerList& servers() const { return servers_; }
    UlnoClient* lookup() const { return lookup_.get(); }
    bool joinTimerRunning() const { return joinTimer_ != nullptr; }

protected:
    // For doubles that stand in for the whole controller: no lookup client,
    // no signals, no channels.
    struct Inert {};
    ZebController(CallContext& context, Inert);

    CallContext& context_;

private:
    int joinChannel(ZebClient& client, bool relookupIfNone);
    void adjustChannels();
    void addChannel();
    void shutdown(size_t index);
    // Removes the channel from the list before it goes, so that what its
    // quit reaches sees the list without it.
    void destroyChannel(size_t index);
    void dropEverything();
    void ensureJoinTimer();
    size_t indexOf(const ZebClient* client) const;

    std::unique_ptr<UlnoClient> lookup_;
    ZebServerList servers_;
    std::vector<std::unique_ptr<ZebClient>> channels_;
    std::unique_ptr<commons::timer> joinTimer_;
    int wantedChannels_ = 1;
};

}  // namespace orvex::rtc
