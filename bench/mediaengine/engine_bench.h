// What the engine benches share: an observer that ignores the engine.
#pragma once

#include <cstdint>

#include "chat_engine.h"

namespace enginebench {

struct NullObserver : orvex::media::IChatEngineObserver {
    void onEngineNotice(intptr_t) override {}
    void onEngineError(int) override {}
    void onEngineWarning(int) override {}
    void onEngineEvent(int) override {}
    void onTextNotice1(const char*, intptr_t, intptr_t) override {}
    void onTextNotice2(const char*, intptr_t, intptr_t) override {}
};

}  // namespace enginebench
