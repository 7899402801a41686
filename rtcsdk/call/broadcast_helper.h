#pragma once
// Repeats one header-only broadcast packet through the media servers: once at
// once, then every period while repeats are left; then it takes itself out
// of its owner's slot. Replacing or destroying it cancels what is left.
//
// Lives on the engine thread with its call manager.
#include <memory>

#include "packet.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;

class BroadcastHelper {
public:
    BroadcastHelper(std::unique_ptr<BroadcastHelper>* ownerSlot, CallContext* callContext, int repeats, int periodMs,
                    const commons::packet& packet);
    ~BroadcastHelper();
    BroadcastHelper(const BroadcastHelper&) = delete;
    BroadcastHelper& operator=(const BroadcastHelper&) = delete;

    void onTimer();

private:
    void send();

    std::unique_ptr<BroadcastHelper>* ownerSlot_;
    CallContext* callContext_;
    std::unique_ptr<commons::timer> timer_;
    int repeatsLeft_;
    commons::packet packet_;
};

}  // namespace orvex::rtc
