#pragma once
// The engine's IMediaEngine: each registration goes to the media engine's
// export of the same name (-7 while it is not bound). No state; any thread.
#include "rtc_media_engine.h"

namespace orvex::media {

class MediaEngineImpl final : public IMediaEngine {
public:
    // The engine owns the object and deletes it with itself.
    void release() override {}
    int registerAudioFrameObserver(void* observer) override;
    int registerVideoFrameObserver(void* observer) override;
    int registerVideoRenderFactory(void* factory) override;
};

}  // namespace orvex::media
