#pragma once
// A media-server controller for tests that finds the channel through the real
// channel-lookup client (UlnoClient, given all five of the call's signals)
// and joins on the first successful lookup as a media server's login would:
// the call's channel id and uid are taken from it while they are 0, then the
// call manager hears the link come up and the channel joined. A refusal or a
// time-out joins nothing. Media never flows. The real channel controller
// replaces it.
//
// Lives on the engine thread with its call context.
#include <memory>

#include "transport_records.h"
#include "ulno_client.h"
#include "zeb_controller.h"

namespace orvex::rtc {

class LookupZebController final : public ZebController {
public:
    explicit LookupZebController(CallContext& context);
    ~LookupZebController() override;

    // Makes every later call use this controller and turns off the built-in
    // delayed login. Any thread, while no call begins.
    static void install();
    static void uninstall();

    UlnoClient& lookup() { return *client_; }

private:
    void onLookupEvent(const signal::UlnoEventData& event);

    CallContext& call_;
    std::unique_ptr<UlnoClient> client_;
};

}  // namespace orvex::rtc
