/*
 * Passes each registration through to the function of the same name in rtc::che, pointer
 * untouched, and returns that function's result to the application as it is.
 */
#include "media_engine_impl.h"

#include "media_engine_loader.h"

namespace orvex::media {

int MediaEngineImpl::registerAudioFrameObserver(void* observer) {
    return rtc::che::registerAudioFrameObserver(observer);
}

int MediaEngineImpl::registerVideoFrameObserver(void* observer) {
    return rtc::che::registerVideoFrameObserver(observer);
}

int MediaEngineImpl::registerVideoRenderFactory(void* factory) {
    return rtc::che::registerVideoRenderFactory(factory);
}

}  // namespace orvex::media
