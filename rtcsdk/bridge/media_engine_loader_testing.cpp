/*
 * Swaps the process-wide chat-engine factory under its mutex, so a concurrent locked reader never
 * sees a half-moved function.
 */
#include "media_engine_loader_testing.h"

#include <utility>

namespace orvex::rtc::che {

void setChatEngineFactoryForTesting(ChatEngineFactory factory) {
    detail::ChatEngineOverride& installed = detail::chatEngineOverride();
    std::lock_guard<std::mutex> lock(installed.mutex);
    installed.factory = std::move(factory);
}

}  // namespace orvex::rtc::che
