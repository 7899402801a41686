#pragma once
// The media-server channels of a call, as far as the call session uses them:
// every send is recorded, and the channel counts, the smallest round-trip time
// and the link state are what a test sets. The channels themselves (login,
// keep-alive, failover) come with the transports and keep this interface.
//
// Lives on the engine thread with its call context.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_stream_records.h"
#include "engine_commands.h"
#include "media_packets.h"
#include "sigslot.h"

namespace orvex::commons {
class packet;
class timer;
}

namespace orvex::rtc {

class CallContext;

// On the call's join signal a channel logs in after a short delay: the call
// manager hears the link join and the channel joined, as from a media
// server. Loss and quit are what a test injects.
class ZebController : public sigslot::has_slots<> {
public:
    // The delay of the simulated login; a negative delay never logs in. Set
    // before the calls that should use it begin.
    static constexpr int kDefaultJoinDelayMs = 20;
    static std::atomic<int> joinDelayMs;

    enum class SendKind { Audio, Video, Broadcast, Broadcast3, Packet, UserReport, VideoRexfer, Stream, StreamSync };

    // One send as the channels were handed it.
    struct Send {
        SendKind kind;
        rtc_packet_t packet;  // the record's fields and payload (audio and video, Broadcast3)
        std::string bytes;    // packed bytes (Broadcast, Packet, UserReport)
        uint8_t codec = 0;    // audio only
        uint64_t atMs = 0;    // SDK clock when sent
        uint16_t streamId = 0;  // data-stream messages and sync records
        uint32_t lastSeq = 0;   // sync records: the stream's last message (seq holds the counter)
    };

    explicit ZebController(CallContext& context);
    ~ZebController() override;
    ZebController(const ZebController&) = delete;
    ZebController& operator=(const ZebController&) = delete;

    int sendAudioPacket(audio_packet_t& packet);
    int sendVideoPacket(video_packet_t& packet);
    // The bytes go inside a PBroadcastPacket to every channel.
    int sendBroadcastPacket(const std::string& bytes);
    // The payload goes inside a PBroadcastPacket3 to every logged-in channel.
    int sendBroadcastPacket3(rtc_packet_t& packet);
    int sendPacket(const std::string& packed);
    // A data-stream message, and a stream's synchronisation mark (its seq
    // holds the mark).
    int sendStreamMessage(data_stream_packet_t& packet);
    int sendStreamMessageSync(data_stream_sync_packet_t& packet);
    int sendUserReport(commons::packet& report);
    int sendVideoRexferRequest(uint32_t uid, int count, const std::vector<uint16_t>& sequences);
    int setChannelCount(int count);
    // -2 when no channel of that id exists.
    int shutdownChannel(int id);

    bool hasJoinedChannel() const { return joined; }
    int loggedInChannelCount() const { return loggedIn; }
    uint16_t minRtt() const { return rtt; }

    // Hands this side's broadcasts to the other call's manager as its media
    // servers would: PBroadcastPacket3 payloads to onRecvBroadcastPacket,
    // PBroadcastPacket payloads to handleBroadcastPacket (not via the chain).
    // Both sides are paired; either may be destroyed first.
    void pairWith(ZebController& other);

    // The channel's link goes down with `reason` (106 lost, 11 closed by the
    // client itself) and the call manager hears it.
    void dropLink(int reason);

    // Runs when the object goes (a test watches the order of teardown).
    std::function<void()> onDestroyed;

    // What a test sets and reads.
    std::vector<Send> sends;
    bool joined = false;
    int loggedIn = 0;
    uint16_t rtt = 0;
    int channelCount = 1;
    std::vector<int> shutDown;

private:
    void onJoinChannel(const protocol::CmdJoinChannel& command);
    void onLoggedIn();
    void unpair();
    void record(SendKind kind, const rtc_packet_t& packet, std::string bytes = {}, uint8_t codec = 0);

    CallContext& context_;
    ZebController* partner_ = nullptr;
    std::unique_ptr<commons::timer> loginTimer_;
};

}  // namespace orvex::rtc
