#pragma once
// The media-server controller of the call-session tests: on the call's join
// signal it logs in after a short delay (the call manager hears the link
// join and the channel joined, as from a media server), records every send as the channels were handed it, and
// lets a test set the channel counts, the smallest round-trip time and the
// link state, pair two calls to carry each other's media and broadcasts, and drop the
// link.
//
// Lives on the engine thread with its call context.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zeb_controller.h"

namespace orvex::rtc {

class RecordingZebController final : public ZebController {
public:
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

    // The delay of the login; a negative delay never logs in. Set before the
    // calls that should use it begin.
    static constexpr int kDefaultJoinDelayMs = 20;
    static std::atomic<int> joinDelayMs;

    explicit RecordingZebController(CallContext& context);
    ~RecordingZebController() override;

    // Makes the calls that begin while at least one installation holds use
    // this controller. Any thread, while no call begins.
    static void install();
    static void uninstall();

    int sendAudioPacket(audio_packet_t& packet) override;
    int sendVideoPacket(video_packet_t& packet) override;
    int sendBroadcastPacket(const std::string& bytes) override;
    int sendBroadcastPacket3(rtc_packet_t& packet) override;
    int sendPacket(const std::string& packed) override;
    int sendStreamMessage(data_stream_packet_t& packet) override;
    int sendStreamMessageSync(data_stream_sync_packet_t& packet) override;
    int sendUserReport(commons::packet& report) override;
    int sendVideoRexferRequest(uint32_t uid, int count, const std::vector<uint16_t>& sequences) override;
    // -2 for a negative count, which changes nothing.
    int setChannelCount(int count) override;
    // -2 for an id at or beyond the channel count.
    int shutdownChannel(int id) override;
    bool hasJoinedChannel() const override { return joined; }
    int loggedInChannelCount() const override { return loggedIn; }
    uint16_t minRtt() const override { return rtt; }

    // Hands this side's sends to the other call's manager as its media
    // servers would: audio and video to its receive chains, PBroadcastPacket3
    // payloads to onRecvBroadcastPacket, PBroadcastPacket payloads to
    // handleBroadcastPacket (not via the chain).
    // Both sides are paired; either may be destroyed first.
    void pairWith(RecordingZebController& other);

    // The channel's link goes down with `reason` (106 lost, 11 closed by the
    // client itself) and the call manager hears it.
    void dropLink(int reason);

    // Runs when the object goes (a test watches the order of teardown).
    std::function<void()> onDestroyed;

    // What a test sets and reads.
    std::vector<Send> sends;
    std::vector<int> shutDown;
    bool joined = false;
    int loggedIn = 0;
    uint16_t rtt = 0;
    int channelCount = 1;

private:
    void onJoinChannel(const protocol::CmdJoinChannel& command);
    void onLoggedIn();
    void unpair();
    void record(SendKind kind, const rtc_packet_t& packet, std::string bytes = {}, uint8_t codec = 0);

    RecordingZebController* partner_ = nullptr;
    std::unique_ptr<commons::timer> loginTimer_;
};

// Installs the recording controller while it lives.
class RecordingZebScope {
public:
    RecordingZebScope() { RecordingZebController::install(); }
    ~RecordingZebScope() { RecordingZebController::uninstall(); }
    RecordingZebScope(const RecordingZebScope&) = delete;
    RecordingZebScope& operator=(const RecordingZebScope&) = delete;
};

}  // namespace orvex::rtc
