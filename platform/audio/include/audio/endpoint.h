#pragma once
// Audio endpoints: the steps a recorder takes on the default capture device and
// on the loopback of the default render device, the endpoint volume, and the
// device topology in which a microphone boost is found. Results are 0 (done),
// 1 (a closest-match answer) or a negative error code. Objects of this layer
// are used by one thread at a time; each backend keeps its own locking inside.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace audio {

constexpr int kOk = 0;
constexpr int kClosestMatch = 1;  // IsFormatSupported: not exactly this format
constexpr int kFail = -1;
constexpr int kNoServer = -2;
constexpr int kNotFound = -3;
constexpr int kWrongEndpointType = -4;
constexpr int kUnsupportedFormat = -5;
constexpr int kNotInitialized = -6;
constexpr int kAlreadyInitialized = -7;
constexpr int kDeviceInvalidated = -8;
constexpr int kBadPointer = -9;

enum class Flow { kRender = 0, kCapture = 1 };

// Interleaved signed 16-bit PCM frames.
struct Format {
    int channels = 0;
    int rate = 0;
    int blockAlign = 0;      // bytes a frame
    int bytesPerSecond = 0;  // rate x blockAlign
    int bitsPerSample = 16;

    static Format Pcm16(int channels, int rate) {
        return Format{channels, rate, channels * 2, rate * channels * 2, 16};
    }
    bool operator==(const Format& o) const {
        return channels == o.channels && rate == o.rate && blockAlign == o.blockAlign &&
               bitsPerSample == o.bitsPerSample;
    }
};

// Time in 100-ns units, as the endpoint steps count durations.
constexpr int64_t kOneSecond100ns = 10'000'000;

// One stream on an endpoint: initialised once, then started, read and stopped.
class Client {
public:
    virtual ~Client() = default;
    // kOk only for the device's own native format; kClosestMatch otherwise.
    virtual int IsFormatSupported(const Format& format) = 0;
    virtual int Initialize(const Format& format, bool loopback, int64_t bufferDuration100ns) = 0;
    virtual int GetMixFormat(Format* format) = 0;
    virtual int GetBufferSize(uint32_t* frames) = 0;
    virtual int GetDevicePeriod(int64_t* defaultPeriod100ns) = 0;
    // Makes the capture side available (after Initialize).
    virtual int GetCaptureClient() = 0;
    virtual int Start() = 0;
    virtual int Stop() = 0;
    // Frames in the next packet; 0 when none waits.
    virtual int GetNextPacketSize(uint32_t* frames) = 0;
    // The next packet; *data may be null for frames the device could not fill.
    virtual int GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) = 0;
    virtual int ReleaseBuffer(uint32_t frames) = 0;
};

class EndpointVolume {
public:
    virtual ~EndpointVolume() = default;
    virtual int GetMute(bool* muted) = 0;
    virtual int SetMute(bool muted) = 0;
    virtual int GetMasterVolumeLevelScalar(float* level) = 0;
    virtual int SetMasterVolumeLevelScalar(float level) = 0;
};

// A level control of a topology part, in decibels.
class VolumeLevel {
public:
    virtual ~VolumeLevel() = default;
    virtual int GetLevelRange(int channel, float* minDb, float* maxDb, float* stepDb) = 0;
    virtual int SetLevel(int channel, float db) = 0;
};

enum class PartType { kConnector = 0, kSubunit = 1 };
enum class ConnectorType { kUnknown = 0, kPhysicalInternal = 1, kPhysicalExternal = 2, kSoftwareIo = 3 };
constexpr int kDataFlowIn = 0;
constexpr int kDataFlowOut = 1;

// The device topology as a graph of parts: connectors (which may be connected
// to a part of another device) and subunits such as mixer controls. Part
// indices refer to the same topology.
class Topology {
public:
    virtual ~Topology() = default;
    virtual int GetConnector(int index, int* part) = 0;
    virtual int GetPartType(int part, PartType* type) = 0;
    virtual int GetName(int part, std::string* name) = 0;
    virtual int GetDataFlow(int connector, int* flow) = 0;
    virtual int IsConnected(int connector, bool* connected) = 0;
    virtual int GetConnectorType(int connector, ConnectorType* type) = 0;
    virtual int GetConnectedTo(int connector, int* part) = 0;
    virtual int EnumPartsOutgoing(int part, std::vector<int>* parts) = 0;
    virtual int ActivateVolumeLevel(int part, std::unique_ptr<VolumeLevel>* level) = 0;
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual int ActivateClient(std::unique_ptr<Client>* client) = 0;
    virtual int ActivateVolume(std::unique_ptr<EndpointVolume>* volume) = 0;
    virtual int ActivateTopology(std::unique_ptr<Topology>* topology) = 0;
};

class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual int GetDefaultEndpoint(Flow flow, std::unique_ptr<Endpoint>* endpoint) = 0;
};

// A backend makes enumerators; the process has one at a time.
class Backend {
public:
    virtual ~Backend() = default;
    virtual int CreateEnumerator(std::unique_ptr<Enumerator>* enumerator) = 0;
};

// Through the installed backend: PulseAudio unless a test installed another
// (fake/endpoint_testing.h).
int CreateEnumerator(std::unique_ptr<Enumerator>* enumerator);

// The PulseAudio backend, also for callers that want it explicitly.
Backend& PulseBackend();

}  // namespace audio
