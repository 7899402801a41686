// The four functions orvexrtc exports (the version script keeps every other
// symbol local). An application creates engines through them.
#include <new>

#include "crypto_module.h"
#include "error_texts.h"
#include "rtc_engine_impl.h"

extern "C" {

__attribute__((visibility("default"))) orvex::rtc::IRtcEngine* createOrvexRtcEngine() {
    return new (std::nothrow) orvex::rtc::RtcEngine();
}

__attribute__((visibility("default"))) const char* getOrvexRtcEngineVersion(int* build) {
    return orvex::rtc::getSdkVersion(build);
}

__attribute__((visibility("default"))) const char* getOrvexRtcEngineErrorDescription(int code) {
    return orvex::rtc::getErrorDescription(code);
}

__attribute__((visibility("default"))) int setOrvexRtcEngineExternalSymbolLoader(void* (*loader)(const char* name)) {
    orvex::commons::set_external_symbol_loader(loader);
    return 0;
}

}  // extern "C"
