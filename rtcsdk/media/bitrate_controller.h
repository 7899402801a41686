#pragma once
// The video bit-rate controller of a broadcast-profile call, as far as the
// call session uses it: it listens to the presenter reports of the media
// servers. Deriving the bit rate from them comes with the media path.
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
    explicit BitrateController(rtc::CallContext& context);
    ~BitrateController() override;
    BitrateController(const BitrateController&) = delete;
    BitrateController& operator=(const BitrateController&) = delete;

    // Passes every packet; it stands in no chain.
    int onVideoPacket(rtc::video_packet_t&) override { return 0; }

    uint32_t reportsSeen() const { return reports_; }

private:
    void onPresenterReport(int channel, const rtc::protocol::PPresenterReport& report);

    uint32_t reports_ = 0;
};

}  // namespace orvex::pacing
