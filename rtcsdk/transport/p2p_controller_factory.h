#pragma once
// Where the call manager gets its direct path: the built-in one unless a
// test installs another maker (before the calls that use it begin).
#include <functional>
#include <memory>

namespace orvex::rtc {

class CallContext;
class P2PController;

using P2PControllerFactory = std::function<std::unique_ptr<P2PController>(CallContext&, int channelIndex)>;

std::unique_ptr<P2PController> createP2PController(CallContext& context, int channelIndex);
// Null restores the built-in path. Any thread, while no call begins.
void setP2PControllerFactory(P2PControllerFactory factory);

}  // namespace orvex::rtc
