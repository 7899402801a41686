#pragma once
// What orvexrtc calls in the media-engine library libOrvexRTCEngine.so and what
// it implements for it. Both sides compile this one header, so the order of
// the virtual operations is the contract: each is marked with its slot. Slots
// the SDK never calls are kept as reserved entries so the numbering holds.
// Interfaces end their objects' lives through `release`, not a destructor.
#include <cstddef>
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

// One encoded video frame as the video engine hands it over and takes it
// back. Of valueC..valueG only the low byte counts; of length the low 16 bits.
struct VideoFrameDesc {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t frameWord = 0;
    uint8_t byteA = 0;
    uint8_t byteB = 0;
    int32_t valueC = 0;
    int32_t valueD = 0;
    int32_t valueE = 0;
    int32_t valueF = 0;
    int32_t valueG = 0;
};

// What the audio engine measured for one remote user over the last second.
// The SDK reads it by offset, so the layout is fixed.
struct JitterRecord {
    uint16_t delayMs = 0;          // 0: playout delay (buffered audio)
    uint16_t framesLost = 0;       // 2: frames lost in the period
    uint32_t jitter = 0;           // 4: jitter in ms | 0x10000, so a jitter of 0 still reports
    uint16_t maxLostBurst = 0;     // 8: longest run of lost frames
    uint16_t reserved10 = 0;       // 10
    uint32_t rangeStart = 0;       // 12: first sequence of the period, 0xFFFFFFFF for none
    uint32_t rangeEnd = 0;         // 16: one past the last sequence (low 16 bits count)
    uint16_t decodedFrames = 0;    // 20: frames decoded in the period
    uint16_t ageMs = 0;            // 22: age of the newest packet when measured
    uint16_t concealedFrames = 0;  // 24: frames concealed in the period
    uint16_t decodeMicrosAvg = 0;  // 26: mean decode time of a frame, microseconds
    uint16_t decodeMicrosMax = 0;  // 28: longest decode time of a frame, microseconds
    uint16_t bufferedFrames = 0;   // 30: frames waiting in the jitter buffer
    uint16_t droppedPackets = 0;   // 32: packets refused in the period (late, bad, overflow)
    uint16_t reserved34 = 0;       // 34
};
static_assert(sizeof(JitterRecord) == 36, "the SDK reads 36 bytes");
static_assert(offsetof(JitterRecord, delayMs) == 0, "engine delay");
static_assert(offsetof(JitterRecord, framesLost) == 2, "frames lost");
static_assert(offsetof(JitterRecord, jitter) == 4, "jitter word");
static_assert(offsetof(JitterRecord, maxLostBurst) == 8, "max lost");
static_assert(offsetof(JitterRecord, rangeStart) == 12, "range start");
static_assert(offsetof(JitterRecord, rangeEnd) == 16, "range end");
static_assert(offsetof(JitterRecord, decodedFrames) == 20, "timing counter 1");
static_assert(offsetof(JitterRecord, ageMs) == 22, "age");
static_assert(offsetof(JitterRecord, concealedFrames) == 24, "timing counter 2");
static_assert(offsetof(JitterRecord, decodeMicrosAvg) == 26, "timing counter 3");
static_assert(offsetof(JitterRecord, decodeMicrosMax) == 28, "timing counter 4");
static_assert(offsetof(JitterRecord, bufferedFrames) == 30, "timing counter 5");
static_assert(offsetof(JitterRecord, droppedPackets) == 32, "timing counter 6");

// The video engine's statistics, read by word number (word 25 of the local
// record and word 13 of a remote one are the measuring interval in ms, word 0
// of a remote one its uid).
struct LocalVideoStat {
    uint32_t words[29] = {};
};
static_assert(sizeof(LocalVideoStat) == 29 * 4, "29 words");
struct RemoteVideoStat {
    uint32_t words[16] = {};
};
static_assert(sizeof(RemoteVideoStat) == 16 * 4, "16 words");

// One speaker of a volume indication; uid 0 is the local user. Volume 0-255.
struct SpeakerVolume {
    uint32_t uid = 0;
    uint32_t volume = 0;
};

// IChatEngine::getPerformanceCounters fills this many u32 words, running totals.
constexpr int kPerformanceCounterWords = 33;

// Implemented by the SDK: encoded audio leaves the engine here, on the
// engine's capture thread. kind and source are 1 for the engine's audio.
class IAudioTransport {
public:
    virtual int sendAudioFrame(const uint8_t* data, uint16_t length, uint8_t kind, uint8_t source,
                               uint32_t word, uint16_t seq) = 0;  // 0

protected:
    ~IAudioTransport() = default;
};

// Implemented by the SDK: encoded video, RTCP and video events leave the
// engine here, on the engine's threads.
class IVideoListener {
public:
    virtual int sendVideoFrame(const VideoFrameDesc& frame) = 0;                               // 0
    virtual int sendVideoRtcp(unsigned targetUid, const uint8_t* data, int length) = 0;        // 1
    virtual void onFirstRemoteFrame(intptr_t ignored, unsigned uid, int width, int height) = 0;  // 2
    virtual void onFirstLocalFrame(int width, int height) = 0;                                  // 3
    virtual void onFirstRemoteFrameDecoded(unsigned uid, int width, int height) = 0;            // 4
    virtual void onRemoteVideoInterrupted(unsigned uid) = 0;                                    // 5
    virtual void onVideoStat(const LocalVideoStat& local, const RemoteVideoStat* remotes,
                             int count) = 0;                                                    // 6
    virtual void onStreamSwitchRequest(unsigned uid, int streamType) = 0;                       // 7
    virtual void reserved8(intptr_t) {}                                                         // 8
    virtual void onViewSizeChanged(unsigned uid, int width, int height) = 0;                    // 9

protected:
    ~IVideoListener() = default;
};

// Implemented by the SDK: the audio engine's per-user statistics and volume
// indications, on the engine's playout thread.
class IJitterStatistics {
public:
    // The engine never destroys the SDK's objects; the slot only keeps the numbering.
    virtual void reserved0() {}                                                       // 0
    virtual int onJitterStatistics(unsigned uid, const JitterRecord& record) = 0;     // 1
    virtual int checkVolumeArgs(int flag, int count) = 0;                             // 2
    virtual int reserved3(intptr_t, intptr_t, intptr_t) { return 0; }                 // 3
    virtual int onVolumeIndication(const SpeakerVolume* speakers, int count, int total) = 0;  // 4

protected:
    ~IJitterStatistics() = default;
};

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
    // word: the sender's first-sample timestamp; sequence: its 16-bit packet count.
    virtual int deliverPacket(unsigned uid, const uint8_t* data, int length, uint8_t kind,
                              uint32_t word, uint16_t sequence) = 0;                   // 5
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
    // counters: kPerformanceCounterWords u32 words.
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
