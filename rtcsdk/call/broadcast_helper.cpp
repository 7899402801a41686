/*
 * Sends the packet in the constructor and on timer ticks through whichever call manager the
 * context holds at that moment, so a tick that finds none still uses up a repeat.
 */
#include "broadcast_helper.h"

#include "call_context.h"
#include "call_manager.h"
#include "event_engine.h"
#include "rtc_context.h"

namespace orvex::rtc {

BroadcastHelper::BroadcastHelper(std::unique_ptr<BroadcastHelper>* ownerSlot, CallContext* callContext, int repeats,
                                 int periodMs, const commons::packet& packet)
    : ownerSlot_(ownerSlot), callContext_(callContext), repeatsLeft_(repeats), packet_(packet.service, packet.uri) {
    send();
    if (callContext_->context) {
        timer_ = callContext_->context->createTimer([this] { onTimer(); }, uint64_t(periodMs), true);
    }
}

BroadcastHelper::~BroadcastHelper() = default;

void BroadcastHelper::send() {
    if (callContext_->callManager) callContext_->callManager->sendServerBroadcast(packet_);
}

void BroadcastHelper::onTimer() {
    // With 2 repeats the ticks see 2, 1 and 0: two more sends after the first, then the end.
    const int left = repeatsLeft_--;
    if (left > 0) {
        send();
        return;
    }
    timer_.reset();
    // The slot owns this sender: releasing it ends this object.
    std::unique_ptr<BroadcastHelper> self = std::move(*ownerSlot_);
}

}  // namespace orvex::rtc
