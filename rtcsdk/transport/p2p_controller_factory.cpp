/*
 * Builds the direct-path controller for a call through a replaceable maker kept behind a mutex,
 * falling back to P2PController itself when none is set.
 */
#include "p2p_controller_factory.h"

#include <mutex>

#include "p2p_controller.h"

namespace orvex::rtc {

namespace {

std::mutex g_factoryMutex;
P2PControllerFactory g_factory;

}  // namespace

std::unique_ptr<P2PController> createP2PController(CallContext& context, int channelIndex) {
    P2PControllerFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        // Copied so the maker runs outside the lock and may itself call setP2PControllerFactory.
        factory = g_factory;
    }
    if (factory) return factory(context, channelIndex);
    return std::make_unique<P2PController>(context, channelIndex);
}

void setP2PControllerFactory(P2PControllerFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

}  // namespace orvex::rtc
