#pragma once
// The video bit-rate controller of a broadcast-profile call: the last record
// of each presenter report from the media servers raises the encoder's target
// when the link is clean (Q below 5) and sets it near the server's figure when
// it is loaded (Q 15 and up). Only the bit rate of the encoder settings is
// ever set.
//
// Lives on the engine thread with its call context.
#include <cstdint>

#include "packet_filters.h"
#include "sigslot.h"

namespace orvex::rtc {
class CallContext;
namespace protocol {
struct PPresenterReport;
}
}  // namespace orvex::rtc

namespace orvex::pacing {

class BitrateController : public rtc::VideoPacketFilter, public sigslot::has_slots<> {
public:
    // kbit/s when the call has no video profile.
    static constexpr int kDefaultBitrate = 1000000;

    explicit BitrateController(rtc::CallContext& context);
    ~BitrateController() override;
    BitrateController(const BitrateController&) = delete;
    BitrateController& operator=(const BitrateController&) = delete;

    // Passes every packet; it stands in no chain.
    int onVideoPacket(rtc::video_packet_t&) override { return 0; }

    uint32_t reportsSeen() const { return reports_; }
    int maxBitrate() const { return maxBitrate_; }
    int currentBitrate() const { return currentBitrate_; }

private:
    void onPresenterReport(int channel, const rtc::protocol::PPresenterReport& report);
    void setBitrate(int kbps);

    rtc::CallContext& context_;
    int maxBitrate_ = kDefaultBitrate;
    int currentBitrate_ = kDefaultBitrate;
    uint32_t reports_ = 0;
};

}  // namespace orvex::pacing
