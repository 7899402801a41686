/*
 * Builds a call's controller through the installed maker, or a plain ZebController when none is
 * set.
 */
#include "zeb_controller_factory.h"

#include <mutex>

#include "zeb_controller.h"

namespace orvex::rtc {

namespace {

std::mutex g_factoryMutex;
ZebControllerFactory g_factory;

}  // namespace

std::unique_ptr<ZebController> createZebController(CallContext& context) {
    // The maker runs from a copy, outside the lock, so it may call setZebControllerFactory without
    // deadlocking.
    ZebControllerFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        factory = g_factory;
    }
    if (factory) return factory(context);
    return std::make_unique<ZebController>(context);
}

void setZebControllerFactory(ZebControllerFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

}  // namespace orvex::rtc
