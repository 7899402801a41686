#pragma once
// The application's hook into the media engine's raw frames and renderer,
// obtained from `queryInterface` with id 4 and owned by the engine. The
// observer and factory types belong to the media engine; the pointers pass
// through unchanged. The slot order is the contract with the application.
namespace orvex::media {

class IMediaEngine {
public:
    virtual void release() = 0;
    virtual int registerAudioFrameObserver(void* observer) = 0;
    virtual int registerVideoFrameObserver(void* observer) = 0;
    virtual int registerVideoRenderFactory(void* factory) = 0;

protected:
    ~IMediaEngine() = default;
};

}  // namespace orvex::media
