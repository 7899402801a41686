#pragma once
// The deterministic double of the audio layer: two synthetic endpoints (a sine
// of the test's choosing in the test's native format), a scripted packet
// timing, a scripted topology, and failure injection at every step. Set it up
// before installing it; the observers may be read from any thread.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audio/endpoint.h"

namespace audio {

enum class Step {
    kCreateEnumerator, kDefaultEndpoint, kActivateClient, kIsFormatSupported, kInitialize,
    kMixFormat, kBufferSize, kDevicePeriod, kCaptureClient, kStart, kStop, kNextPacketSize,
    kGetBuffer, kReleaseBuffer, kActivateVolume, kGetMute, kSetMute, kGetVolume, kSetVolume,
    kActivateTopology, kGetConnector, kActivateLevel, kLevelRange, kSetLevel,
};

struct FakePart {
    PartType type = PartType::kSubunit;
    std::string name;
    // Connectors only.
    int dataFlow = kDataFlowOut;
    bool connected = false;
    ConnectorType connectorType = ConnectorType::kSoftwareIo;
    int connectedTo = -1;
    std::vector<int> outgoing;
    // A level control (a boost) when set.
    bool hasLevel = false;
    float minDb = 0, maxDb = 0, stepDb = 0;
};

// Connector 0 is part `connectors[0]`. The default is a software I/O
// connector that leads nowhere: a device without a card.
struct FakeTopology {
    std::vector<FakePart> parts{FakePart{PartType::kConnector, "software", kDataFlowOut, false,
                                         ConnectorType::kSoftwareIo, -1, {}, false, 0, 0, 0}};
    std::vector<int> connectors{0};
};

struct FakeDevice {
    bool present = true;
    Format native = Format::Pcm16(2, 48000);
    double toneHz = 440;
    double amplitude = 0.25;
    uint32_t packetFrames = 480;
    int64_t period100ns = 100'000;
    // Frames the device delivers in all, as fast as they are read; -1: paced
    // by the clock at the device's rate from its client's Start.
    int64_t frameBudget = -1;
    // Numbers of packets (from 0, counted on the device) handed out with a null data pointer.
    std::vector<int64_t> nullPackets;
    bool muted = false;
    float volume = 0.5f;
    FakeTopology topology;
};

class FakeAudio : public Backend {
public:
    FakeAudio();
    ~FakeAudio() override;

    // Setting up, before the fake is installed.
    FakeDevice& device(Flow flow);
    // Calls of `step` fail with `code` from the fromCall-th matching call on
    // (counted from 1): on the device of `flow` (any device when
    // `anyFlow`), on threads named `thread` (any thread when empty).
    void Fail(Step step, int code, Flow flow, const std::string& thread = "", int fromCall = 1,
              bool anyFlow = false);

    int CreateEnumerator(std::unique_ptr<Enumerator>* enumerator) override;

    // Observations.
    int64_t delivered(Flow flow);
    // Waits until the device has handed out at least `frames`; false on time-out.
    bool WaitDelivered(Flow flow, int64_t frames, std::chrono::milliseconds timeout);
    bool muted(Flow flow);
    float volume(Flow flow);
    std::vector<float> volumesSet(Flow flow);
    // Levels set on the part's control, in order.
    std::vector<float> levelsSet(Flow flow, int part);
    // Number of clients of the device that were started and are not stopped or gone.
    int running(Flow flow);

    static std::string ThreadName();

    // Internal to the fake's objects.
    struct State;
    std::shared_ptr<State> state() { return state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace audio
