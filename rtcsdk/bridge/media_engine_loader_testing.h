#pragma once
// Tests only: hands the bridge a chat engine of the test's own in place of
// the library's `createChatEngine`. Not part of the shared library's exports.
#include <functional>

#include "orvex_media_engine.h"

namespace orvex::rtc::che {

// Called with the profile text and the context word; null fails the creation.
using ChatEngineFactory = std::function<media::IChatEngine*(const char* profile, void* context)>;

// An empty factory restores the library's export. Any thread, while no bridge
// creates a chat engine.
void setChatEngineFactoryForTesting(ChatEngineFactory factory);

}  // namespace orvex::rtc::che
