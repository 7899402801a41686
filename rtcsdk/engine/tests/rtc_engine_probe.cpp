// Drives liborvexrtc.so through its exported functions only, as an
// application does: prints the version, an error text, the result of a
// guarded call before and after initialisation, then releases the engine.
// The data folder comes from the environment (LOCALAPPDATA).
#include <cstdio>

#include "rtc_engine.h"

extern "C" {
orvex::rtc::IRtcEngine* createOrvexRtcEngine();
const char* getOrvexRtcEngineVersion(int* build);
const char* getOrvexRtcEngineErrorDescription(int code);
}

namespace {

class SilentHandler : public orvex::rtc::IRtcEngineEventHandler {};

}  // namespace

int main() {
    int build = 0;
    const char* version = getOrvexRtcEngineVersion(&build);
    std::printf("version %s %d\n", version, build);
    std::printf("error 101: %s\n", getOrvexRtcEngineErrorDescription(101));
    orvex::rtc::IRtcEngine* engine = createOrvexRtcEngine();
    if (!engine) return 1;
    std::printf("before init: %d\n", engine->leaveChannel());
    SilentHandler handler;
    const int initialized = engine->initialize({&handler, "probe"});
    std::printf("init: %d\n", initialized);
    std::printf("after init: %d\n", engine->leaveChannel());
    std::printf("releasing\n");
    std::fflush(stdout);
    engine->releaseAfterStop();
    return 0;
}
