#pragma once
// Where the call manager gets its media-server controller: the built-in one
// unless a test installs another maker (before the calls that use it begin).
#include <functional>
#include <memory>

namespace orvex::rtc {

class CallContext;
class ZebController;

using ZebControllerFactory = std::function<std::unique_ptr<ZebController>(CallContext&)>;

std::unique_ptr<ZebController> createZebController(CallContext& context);
// Null restores the built-in controller. Any thread, while no call begins.
void setZebControllerFactory(ZebControllerFactory factory);

}  // namespace orvex::rtc
