#pragma once
// What orvexrtc calls in the media-engine library libOrvexRTCEngine.so and what
// it implements for it. Both sides compile this one header, so the order of
// the virtual operations is the contract: each is marked with its slot. Slots
// the SDK never calls are kept as reserved entries so the numbering holds.
// Interfaces end their objects' lives through `release`, not a destructor.
#include <cstdint>

namespace orvex::rtc {

// Offered to the media engine when a chat engine is created.
class IMediaEngineContext {
public:
    virtual ~IMediaEngineContext() = default;                 // 0
    virtual int acquireContext(void** context) = 0;            // 1
    virtual int releaseContext(void* context) = 0;             // 2
};

}  // namespace orvex::rtc

namespace orvex::media {

// Implemented by the SDK; the media path and notification layers define them.
class IAudioTransport;
class IVideoListener;
class IJitterStatistics;

// Receives the media engine's trace lines, on the thread that wrote them.
class ITraceCallback {
public:
    virtual void onTraceMessage(intptr_t level, const char* text, intptr_t length) = 0;  // 0

protected:
    ~ITraceCallback() = default;
};

class ITraceService {
public:
    virtual void release() = 0;                                                  // 0
    virtual void reserved1() {}                                                  // 1
    virtual bool start(const char* path, int maxFileSize, int filterMask) = 0;   // 2
    virtual void stop() = 0;                                                     // 3
    virtual int setFile(const char* path, int maxFileSize) = 0;                  // 4
    virtual void setCallback(ITraceCallback* callback) = 0;                      // 5
    virtual void setFilter(int filterMask) = 0;                                  // 6
    virtual void write(int level, int module, int id, const char* text) = 0;     // 7
    virtual void flush() = 0;                                                    // 8

protected:
    ~ITraceService() = default;
};

// The answer of IChatEngine::getParameter: a JSON text.
class IParameterValue {
public:
    virtual void reserved0() {}                 // 0
    virtual const char* text() const = 0;       // 1
    virtual void reserved2() {}                 // 2
    virtual void reserved3() {}                 // 3
    virtual void release() = 0;                 // 4

protected:
    ~IParameterValue() = default;
};

// Errors, warnings and events of the media engine, called on its threads.
class IChatEngineObserver {
public:
    virtual void onEngineNotice(intptr_t value) = 0;                                  // 0
    virtual void onEngineError(int code) = 0;                                         // 1
    virtual void onEngineWarning(int code) = 0;                                       // 2
    virtual void onEngineEvent(int eventId) = 0;                                      // 3
    virtual void onTextNotice1(const char* text, intptr_t word1, intptr_t word2) = 0;  // 4
    virtual void onTextNotice2(const char* text, intptr_t word1, intptr_t word2) = 0;  // 5

protected:
    ~IChatEngineObserver() = default;
};

class IAudioEngine {
public:
    virtual void reserved0() {}                                                       // 0
    virtual void reserved1() {}                                                       // 1
    virtual void reserved2() {}                                                       // 2
    virtual int attachTransport(IAudioTransport* transport) = 0;                      // 3
    virtual void reserved4() {}                                                       // 4
    virtual int deliverPacket(unsigned uid, const uint8_t* data, int length, uint8_t flags,
                              uint16_t word, uint32_t sequence) = 0;                   // 5
    virtual int attachJitterStatistics(IJitterStatistics* statistics) = 0;            // 6
    virtual void reserved7() {}                                                       // 7
    virtual void reserved8() {}                                                       // 8
    virtual void reserved9() {}                                                       // 9
    virtual void reserved10() {}                                                      // 10
    virtual void reserved11() {}                                                      // 11
    virtual void reserved12() {}                                                      // 12
    virtual void reserved13() {}                                                      // 13
    virtual void reserved14() {}                                                      // 14
    virtual void reserved15() {}                                                      // 15
    virtual void reserved16() {}                                                      // 16
    virtual void reserved17() {}                                                      // 17
    virtual void reserved18() {}                                                      // 18
    virtual void reserved19() {}                                                      // 19
    virtual void reserved20() {}                                                      // 20
    virtual void reserved21() {}                                                      // 21
    virtual int setPacketization(int framesPerPacket, int interleavesPerPacket) = 0;  // 22
    virtual void reserved23() {}                                                      // 23
    virtual int setDtx(int mode) = 0;                                                 // 24
    virtual void reserved25() {}                                                      // 25
    virtual void reserved26() {}                                                      // 26
    virtual void reserved27() {}                                                      // 27
    virtual void reserved28() {}                                                      // 28
    virtual void reserved29() {}                                                      // 29
    virtual void reserved30() {}                                                      // 30
    virtual void reserved31() {}                                                      // 31
    virtual void reserved32() {}                                                      // 32
    virtual void reserved33() {}                                                      // 33
    virtual int setMaxPlayoutDelay(int delayMs) = 0;                                  // 34
    virtual int setMinPlayoutDelay(int delayMs) = 0;                                  // 35

protected:
    ~IAudioEngine() = default;
};

class IVideoEngine {
public:
    virtual void reserved0() {}                                                       // 0
    virtual void reserved1() {}                                                       // 1
    virtual void reserved2() {}                                                       // 2
    virtual int deliverFrame(unsigned uid, const void* frame) = 0;                    // 3
    virtual int deliverRtcp(unsigned uid, const uint8_t* data, int length) = 0;       // 4
    virtual int attachListener(IVideoListener* listener) = 0;                         // 5
    virtual void reserved6() {}                                                       // 6
    virtual void tick() = 0;                                                          // 7
    virtual int startCapture(int device) = 0;                                         // 8
    virtual void reserved9() {}                                                       // 9
    virtual bool isCapturing() = 0;                                                   // 10
    virtual void reserved11() {}                                                      // 11
    virtual int startRemoteRender(unsigned uid) = 0;                                  // 12
    virtual void reserved13() {}                                                      // 13
    virtual bool isRendering() = 0;                                                   // 14
    virtual int startLocalRender() = 0;                                               // 15
    virtual void reserved16() {}                                                      // 16
    virtual void reserved17() {}                                                      // 17
    virtual void reserved18() {}                                                      // 18
    virtual void reserved19() {}                                                      // 19
    virtual void reserved20() {}                                                      // 20
    virtual int setCodec(int type) = 0;                                               // 21
    virtual void reserved22() {}                                                      // 22
    virtual int setSize(uint16_t width, uint16_t height) = 0;                         // 23
    virtual int setBitrate(int bitsPerSecond) = 0;                                    // 24
    virtual int query() = 0;                                                          // 25
    virtual void reserved26() {}                                                      // 26
    virtual int setFrameRate(int reserved, int fps) = 0;                              // 27
    virtual int option28(int value) = 0;                                              // 28
    virtual void reserved29() {}                                                      // 29
    virtual void reserved30() {}                                                      // 30
    virtual void reserved31() {}                                                      // 31
    virtual int afterAttach(int value) = 0;                                           // 32
    virtual void reserved33() {}                                                      // 33
    virtual int switchStream(unsigned uid, uint8_t stream) = 0;                       // 34
    virtual int option35(int value1, int value2) = 0;                                 // 35

protected:
    ~IVideoEngine() = default;
};

class IChatEngine {
public:
    virtual void release() = 0;                                                       // 0
    virtual int init(IChatEngineObserver* observer) = 0;                              // 1
    virtual int initVideo() = 0;                                                      // 2
    virtual int terminate() = 0;                                                      // 3
    virtual int startCall() = 0;                                                      // 4
    virtual int stopCall() = 0;                                                       // 5
    virtual bool isCalling() = 0;                                                     // 6
    virtual int setParameters(const char* json) = 0;                                  // 7
    virtual void reserved8() {}                                                       // 8
    virtual IAudioEngine* getAudioEngine() = 0;                                       // 9
    virtual IVideoEngine* getVideoEngine() = 0;                                       // 10
    virtual int getPerformanceCounters(void* counters) = 0;                           // 11
    virtual int setBoolParameter(const char* key, bool value) = 0;                    // 12
    virtual int setIntParameter(const char* key, int value) = 0;                      // 13
    virtual void reserved14() {}                                                      // 14
    virtual int setStringParameter(const char* key, const char* value) = 0;           // 15
    virtual int setObjectParameter(const char* key, const char* json) = 0;            // 16
    virtual int getParameter(const char* key, int argument, IParameterValue** value) = 0;  // 17
    virtual int setChannelProfile(int profile) = 0;                                   // 18

protected:
    ~IChatEngine() = default;
};

}  // namespace orvex::media

// The library's exports, looked up by these names.
extern "C" {
typedef orvex::media::IChatEngine* (*createChatEngine_t)(const char* profile, void* context);
typedef orvex::media::ITraceService* (*createTraceService_t)();
typedef const char* (*findChatEngineProfile_t)(const char* name);
typedef const char* (*getChatEngineVersionEx_t)(int* build);
typedef void (*userManagerPendingView_t)(uintptr_t priv, uintptr_t view, uintptr_t uid);
typedef void (*userManagerBindUserView_t)(uintptr_t uid, uintptr_t view, uintptr_t renderMode,
                                          uintptr_t reserved);
typedef void (*userManagerClearUserViews_t)();
typedef int (*registerVideoRenderFactory_t)(void* factory);
typedef int (*registerAudioFrameObserver_t)(void* observer);
typedef int (*registerVideoFrameObserver_t)(void* observer);
}
