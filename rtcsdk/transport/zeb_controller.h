#pragma once
// The media-server channels of a call, as the call manager uses them. Until
// the channels come with the transports this is a stand-in: on the call's
// join signal it logs in after a short delay (the call manager hears the
// link join and the channel joined, as from a media server), and sends are
// dropped. The operations are virtual so that tests of the call session can
// put a recording controller in its place (rtc_transport_testing).
//
// Lives on the engine thread with its call context.
#include <atomic>
#include <cstdint>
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

class ZebController : public sigslot::has_slots<> {
public:
    // The delay of the stand-in login; a negative delay never logs in. Set
    // before the calls that should use it begin.
    static constexpr int kDefaultJoinDelayMs = 20;
    static std::atomic<int> joinDelayMs;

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

    virtual bool hasJoinedChannel() const { return joined; }
    virtual int loggedInChannelCount() const { return loggedIn; }
    virtual uint16_t minRtt() const { return rtt; }

protected:
    CallContext& context_;
    bool joined = false;
    int loggedIn = 0;
    uint16_t rtt = 0;
    int channelCount = 1;

private:
    void onJoinChannel(const protocol::CmdJoinChannel& command);
    void onLoggedIn();

    std::unique_ptr<commons::timer> loginTimer_;
};

}  // namespace orvex::rtc
