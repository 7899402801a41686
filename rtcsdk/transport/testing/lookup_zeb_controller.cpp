/*
 * Turns a channel lookup into a login. The constructor hands a UlnoClient pointers to the call's
 * signals and then listens on the lookup event itself; onLookupEvent passes a success on to the
 * call manager.
 */
#include "lookup_zeb_controller.h"

#include "call_context.h"
#include "call_manager.h"
#include "zeb_controller_factory.h"

namespace orvex::rtc {

LookupZebController::LookupZebController(CallContext& context) : ZebController(context), call_(context) {
    UlnoClientSignals signals;
    signals.joinChannelSignal = &call_.joinChannelSignal;
    signals.lookupRequestSignal = &call_.lookupRequestSignal;
    signals.ulnoEventSignal = &call_.ulnoEventSignal;
    signals.testLookupSignal = &call_.testLookupSignal;
    signals.networkChangedSignal = &call_.networkChangedSignal;
    client_ = std::make_unique<UlnoClient>(&call_, signals);
    call_.ulnoEventSignal.connect(this, &LookupZebController::onLookupEvent);
}

LookupZebController::~LookupZebController() { client_.reset(); }

void LookupZebController::install() {
    // Installations are not counted here: a single uninstall clears the factory and restores the
    // default delay.
    joinDelayMs.store(-1);
    setZebControllerFactory(
        [](CallContext& context) -> std::unique_ptr<ZebController> { return std::make_unique<LookupZebController>(context); });
}

void LookupZebController::uninstall() {
    setZebControllerFactory(nullptr);
    joinDelayMs.store(kDefaultJoinDelayMs);
}

// An event with code 0 and seq 1 joins; code 0 with seq 2 returns before anything is touched.
void LookupZebController::onLookupEvent(const signal::UlnoEventData& event) {
    // Later successes of the same job (other servers answering late) change nothing.
    if (event.code != 0 || event.seq != 1) return;
    if (call_.cid == 0) call_.cid = event.cid;
    if (call_.uid == 0) call_.uid = event.uid;
    // Set before the manager is called, so that whatever its two handlers ask finds the channel
    // joined.
    joined = true;
    loggedIn = 1;
    if (!call_.callManager) return;
    call_.callManager->onLinkStateChanged(0, 0);
    call_.callManager->onChannelJoined(0);
}

}  // namespace orvex::rtc
