#pragma once
// Tests and benchmarks only (rtc_bridge_testing): hands the bridge a chat
// engine of their own in place of the library's `createChatEngine`. Never
// part of orvexrtc.
#include "media_engine_loader.h"

namespace orvex::rtc::che {

// Called with the profile text and the context word; null fails the creation.
using ChatEngineFactory = detail::ChatEngineFactory;

// An empty factory restores the library's export. Any thread, while no bridge
// creates a chat engine.
void setChatEngineFactoryForTesting(ChatEngineFactory factory);

}  // namespace orvex::rtc::che
