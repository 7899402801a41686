/*
 * Puts a double in place of a call's direct path through the controller factory, which the first
 * install sets and the last uninstall clears. The overridden sends other than audio end in
 * offer(), which decides and records.
 */
#include "recording_p2p_controller.h"

#include <atomic>
#include <mutex>

#include "p2p_controller_factory.h"

namespace orvex::rtc {

namespace {
std::mutex g_installMutex;
int g_installed = 0;
// Read at each creation, so a RealP2PScope works whether it opens before or after install().
std::atomic<int> g_real{0};
}  // namespace

void RecordingP2PController::install() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_installed++ == 0) {
        setP2PControllerFactory([](CallContext& context, int channelIndex) -> std::unique_ptr<P2PController> {
            if (g_real.load() > 0) return std::make_unique<P2PController>(context, channelIndex);
            return std::make_unique<RecordingP2PController>(context, channelIndex);
        });
    }
}

void RecordingP2PController::uninstall() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    // An uninstall too many leaves the count at 0.
    if (g_installed > 0 && --g_installed == 0) setP2PControllerFactory(nullptr);
}

RealP2PScope::RealP2PScope() { ++g_real; }
RealP2PScope::~RealP2PScope() { --g_real; }

RecordingP2PController::~RecordingP2PController() {
    if (onDestroyed) onDestroyed();
}

int RecordingP2PController::offer(const rtc_packet_t& packet) {
    // With the default answer, a path that is not ready returns -3 and records nothing.
    const int result = ready ? 0 : answer;
    if (result == 0) taken.push_back(packet);
    return result;
}

int RecordingP2PController::sendPacket(const std::string& packed) {
    rtc_packet_t packet;
    packet.payload.assign(packed.begin(), packed.end());
    return offer(packet);
}

}  // namespace orvex::rtc
