/*
 * Simulates a capture and a render device in memory, with scripted failures. FakeAudio owns a
 * State that the enumerator, endpoints, clients, volumes and topology views share by pointer, so
 * these objects stay usable after FakeAudio is gone. Control runs from CreateEnumerator to an
 * endpoint and on to the object it activates; a client must be initialized, then started, before
 * it yields packets. Calls that have a Step first ask the State for an injected result and return
 * it before changing anything else. Reading packets advances the device's counters, which wakes
 * WaitDelivered.
 */
#include "audio/fake_audio.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

struct FakeAudio::State {
    // One injected failure; calls counts the matching calls so far and is advanced by CheckLocked.
    struct Rule {
        Step step;
        int code;
        Flow flow;
        bool anyFlow;
        std::string thread;
        int fromCall;
        int calls = 0;
    };
    // The test's settings plus what happened to the device. The counters belong to the device, not
    // to a client, so they carry on when one client replaces another.
    struct Device {
        FakeDevice config;
        int64_t delivered = 0;
        int64_t packets = 0;
        int running = 0;
        std::vector<float> volumesSet;
        std::map<int, std::vector<float>> levelsSet;
    };

    std::mutex mutex;
    std::condition_variable changed;
    // Indexed by the numeric value of Flow, which must therefore be 0 or 1.
    Device devices[2];
    std::vector<Rule> rules;

    Device& of(Flow flow) { return devices[static_cast<int>(flow)]; }

    // The injected result of this call, or kOk. Takes the lock.
    int Check(Step step, Flow flow, bool flowKnown = true) {
        // The mutex is not recursive: a method that already holds it must call CheckLocked, or it
        // would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        return CheckLocked(step, flow, flowKnown);
    }
    // Rules are tried in the order they were added. With fromCall 3 the first two matching calls
    // pass and the third and later ones return the code. A rule that returns ends the loop, so
    // rules behind it do not count that call. The caller must hold the mutex.
    int CheckLocked(Step step, Flow flow, bool flowKnown = true) {
        const std::string thread = FakeAudio::ThreadName();
        for (Rule& rule : rules) {
            if (rule.step != step) continue;
            // A call made without a device, such as CreateEnumerator, can match only rules with
            // anyFlow set.
            if (!rule.anyFlow && (!flowKnown || rule.flow != flow)) continue;
            if (!rule.thread.empty() && rule.thread != thread) continue;
            if (++rule.calls >= rule.fromCall) return rule.code;
        }
        return kOk;
    }
};

namespace {

using StatePtr = std::shared_ptr<FakeAudio::State>;
using Clock = std::chrono::steady_clock;

// Works directly on the device's settings, so all volume objects of one device, and the test's
// muted() and volume(), see the same values.
class FakeVolume : public EndpointVolume {
public:
    FakeVolume(StatePtr state, Flow flow) : state_(std::move(state)), flow_(flow) {}
    int GetMute(bool* muted) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kGetMute, flow_)) return r;
        *muted = state_->of(flow_).config.muted;
        return kOk;
    }
    int SetMute(bool muted) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kSetMute, flow_)) return r;
        state_->of(flow_).config.muted = muted;
        return kOk;
    }
    int GetMasterVolumeLevelScalar(float* level) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kGetVolume, flow_)) return r;
        *level = state_->of(flow_).config.volume;
        return kOk;
    }
    int SetMasterVolumeLevelScalar(float level) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kSetVolume, flow_)) return r;
        // The ends 0 and 1 are accepted. A refused level is neither stored nor added to
        // volumesSet.
        if (level < 0 || level > 1) return kFail;
        state_->of(flow_).config.volume = level;
        state_->of(flow_).volumesSet.push_back(level);
        return kOk;
    }

private:
    StatePtr state_;
    Flow flow_;
};

class FakeLevel : public VolumeLevel {
public:
    FakeLevel(StatePtr state, Flow flow, int part) : state_(std::move(state)), flow_(flow), part_(part) {}
    int GetLevelRange(int channel, float* minDb, float* maxDb, float* stepDb) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kLevelRange, flow_)) return r;
        if (channel != 0) return kFail;
        // This reads the device's current topology, not the view's copy. The index was checked
        // when ActivateVolumeLevel made this object, so parts must not be removed afterwards.
        const FakePart& part = state_->of(flow_).config.topology.parts[part_];
        *minDb = part.minDb;
        *maxDb = part.maxDb;
        *stepDb = part.stepDb;
        return kOk;
    }
    int SetLevel(int channel, float db) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kSetLevel, flow_)) return r;
        if (channel != 0) return kFail;
        // Recorded as given, without comparing it to the part's range; the first level for a part
        // creates its list.
        state_->of(flow_).levelsSet[part_].push_back(db);
        return kOk;
    }

private:
    StatePtr state_;
    Flow flow_;
    int part_;
};

class FakeTopologyView : public Topology {
public:
    FakeTopologyView(StatePtr state, Flow flow) : state_(std::move(state)), flow_(flow) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // The view keeps its own copy, taken under the lock. Its queries can then read parts
        // without locking, and later changes to the device's topology do not show in it.
        topology_ = state_->of(flow_).config.topology;
    }
    // Translates a connector number into a part number, which is what the other methods take. With
    // the default topology 0 gives part 0 and 1 gives kNotFound.
    int GetConnector(int index, int* part) override {
        if (int r = state_->Check(Step::kGetConnector, flow_)) return r;
        if (index < 0 || index >= static_cast<int>(topology_.connectors.size())) return kNotFound;
        *part = topology_.connectors[index];
        return kOk;
    }
    int GetPartType(int part, PartType* type) override {
        if (!valid(part)) return kNotFound;
        *type = topology_.parts[part].type;
        return kOk;
    }
    int GetName(int part, std::string* name) override {
        if (!valid(part)) return kNotFound;
        *name = topology_.parts[part].name;
        return kOk;
    }
    int GetDataFlow(int connector, int* flow) override {
        if (!isConnector(connector)) return kNotFound;
        *flow = topology_.parts[connector].dataFlow;
        return kOk;
    }
    int IsConnected(int connector, bool* connected) override {
        if (!isConnector(connector)) return kNotFound;
        *connected = topology_.parts[connector].connected;
        return kOk;
    }
    int GetConnectorType(int connector, ConnectorType* type) override {
        if (!isConnector(connector)) return kNotFound;
        *type = topology_.parts[connector].connectorType;
        return kOk;
    }
    int GetConnectedTo(int connector, int* part) override {
        // A connector marked as connected whose connectedTo is not a part, such as the default -1,
        // is also reported as kNotFound.
        if (!isConnector(connector) || !topology_.parts[connector].connected) return kNotFound;
        if (!valid(topology_.parts[connector].connectedTo)) return kNotFound;
        *part = topology_.parts[connector].connectedTo;
        return kOk;
    }
    int EnumPartsOutgoing(int part, std::vector<int>* parts) override {
        if (!valid(part)) return kNotFound;
        parts->clear();
        for (int p : topology_.parts[part].outgoing) {
            // Numbers that name no part are dropped: with three parts, outgoing {1, 7} yields {1}.
            if (valid(p)) parts->push_back(p);
        }
        return kOk;
    }
    int ActivateVolumeLevel(int part, std::unique_ptr<VolumeLevel>* level) override {
        if (int r = state_->Check(Step::kActivateLevel, flow_)) return r;
        if (!valid(part) || !topology_.parts[part].hasLevel) return kNotFound;
        *level = std::make_unique<FakeLevel>(state_, flow_, part);
        return kOk;
    }

private:
    bool valid(int part) const { return part >= 0 && part < static_cast<int>(topology_.parts.size()); }
    bool isConnector(int part) const { return valid(part) && topology_.parts[part].type == PartType::kConnector; }

    StatePtr state_;
    Flow flow_;
    FakeTopology topology_;
};

class FakeClient : public Client {
public:
    FakeClient(StatePtr state, Flow flow) : state_(std::move(state)), flow_(flow) {}
    ~FakeClient() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // A client destroyed without Stop must still leave the count, or running() would report it
        // forever.
        if (started_) --state_->of(flow_).running;
    }

    int IsFormatSupported(const Format& format) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kIsFormatSupported, flow_)) return r;
        return format == state_->of(flow_).config.native ? kOk : kClosestMatch;
    }
    // A failed attempt leaves the client uninitialized, so it may be tried again; after a success
    // a further call is refused.
    int Initialize(const Format& format, bool loopback, int64_t bufferDuration100ns) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kInitialize, flow_)) return r;
        if (initialized_) return kAlreadyInitialized;
        // The render device can be opened only with loopback and the capture device only without
        // it.
        if (loopback != (flow_ == Flow::kRender)) return kWrongEndpointType;
        if (!(format == state_->of(flow_).config.native)) return kUnsupportedFormat;
        if (bufferDuration100ns <= 0) return kFail;
        format_ = format;
        initialized_ = true;
        return kOk;
    }
    int GetMixFormat(Format* format) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kMixFormat, flow_)) return r;
        *format = state_->of(flow_).config.native;
        return kOk;
    }
    int GetBufferSize(uint32_t* frames) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kBufferSize, flow_)) return r;
        // The size reported is one second of frames, 48000 at 48000 Hz, whatever duration
        // Initialize was given.
        if (!initialized_) return kNotInitialized;
        *frames = static_cast<uint32_t>(format_.rate);
        return kOk;
    }
    int GetDevicePeriod(int64_t* period) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kDevicePeriod, flow_)) return r;
        *period = state_->of(flow_).config.period100ns;
        return kOk;
    }
    int GetCaptureClient() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kCaptureClient, flow_)) return r;
        return initialized_ ? kOk : kNotInitialized;
    }
    int Start() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kStart, flow_)) return r;
        if (!initialized_) return kNotInitialized;
        // Starting a started client again restarts its clock but must not count it twice.
        if (!started_) ++state_->of(flow_).running;
        started_ = true;
        startedAt_ = Clock::now();
        // Reset together with startedAt_: paced delivery subtracts read_ from the frames due since
        // that moment, so an old count would hold back new packets.
        read_ = 0;
        return kOk;
    }
    int Stop() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kStop, flow_)) return r;
        // Stopping a client that is not started succeeds and leaves the count alone. An injected
        // failure returns earlier, so the client then still counts as running.
        if (started_) --state_->of(flow_).running;
        started_ = false;
        return kOk;
    }
    int GetNextPacketSize(uint32_t* frames) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kNextPacketSize, flow_)) return r;
        if (!initialized_) return kNotInitialized;
        *frames = started_ ? NextPacketLocked() : 0;
        return kOk;
    }
    // The packet size is worked out afresh, so with clock pacing it can exceed what
    // GetNextPacketSize just said; callers must go by the returned frames. The data pointer leads
    // into buffer_, which the next GetBuffer overwrites.
    int GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kGetBuffer, flow_)) return r;
        if (!started_) return kNotInitialized;
        FakeAudio::State::Device& device = state_->of(flow_);
        const uint32_t count = NextPacketLocked();
        const int channels = format_.channels;
        buffer_.assign(static_cast<size_t>(count) * channels, 0);
        for (uint32_t i = 0; i < count; ++i) {
            // Time is taken from the device's total, so the sine continues without a jump across
            // packets and across clients.
            const double t = static_cast<double>(device.delivered + i) / format_.rate;
            const double value = device.config.amplitude * std::sin(2.0 * M_PI * device.config.toneHz * t);
            // Samples are interleaved and equal in all channels. At 16000 Hz, a 1000 Hz tone peaks
            // at frame 4; amplitude 0.25 gives 8191.75 there, stored as 8191.
            for (int c = 0; c < channels; ++c) buffer_[i * channels + c] = static_cast<int16_t>(value * 32767);
        }
        const auto& nulls = device.config.nullPackets;
        // Only the pointer is withheld for such a packet; its frames are still reported and
        // counted, and the tone moves on past them.
        const bool null = std::find(nulls.begin(), nulls.end(), device.packets) != nulls.end();
        // A read that finds no frames also uses up a packet number, which matters when choosing
        // nullPackets.
        ++device.packets;
        device.delivered += count;
        read_ += count;
        state_->changed.notify_all();
        *data = null ? nullptr : reinterpret_cast<const uint8_t*>(buffer_.data());
        *frames = count;
        *flags = 0;
        held_ = count;
        return kOk;
    }
    int ReleaseBuffer(uint32_t frames) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kReleaseBuffer, flow_)) return r;
        // A packet must be given back whole. After a wrong count it stays held, so the right count
        // can still follow.
        if (frames != held_) return kFail;
        held_ = 0;
        return kOk;
    }

private:
    // With a frameBudget of 1000 and packets of 480, reads give 480, 480, 40 and then 0. Paced at
    // 48000 Hz, half a second after Start 24000 frames are due; with 23760 read, the packet has
    // 240. A late reader loses nothing and gets the backlog in packets of at most packetFrames.
    // The caller must hold the mutex.
    uint32_t NextPacketLocked() {
        const FakeDevice& config = state_->of(flow_).config;
        int64_t available;
        if (config.frameBudget >= 0) {
            // The budget is spent by the device, so a new client gets only what is left of it.
            available = config.frameBudget - state_->of(flow_).delivered;
        } else {
            const auto elapsed = std::chrono::duration<double>(Clock::now() - startedAt_).count();
            available = static_cast<int64_t>(elapsed * format_.rate) - read_;
        }
        if (available <= 0) return 0;
        return static_cast<uint32_t>(std::min<int64_t>(available, config.packetFrames));
    }

    StatePtr state_;
    Flow flow_;
    Format format_;
    bool initialized_ = false;
    bool started_ = false;
    Clock::time_point startedAt_;
    // Frames this client has read since its last Start, unlike the device's delivered total.
    int64_t read_ = 0;
    std::vector<int16_t> buffer_;
    uint32_t held_ = 0;
};

class FakeEndpoint : public Endpoint {
public:
    FakeEndpoint(StatePtr state, Flow flow) : state_(std::move(state)), flow_(flow) {}
    int ActivateClient(std::unique_ptr<Client>* client) override {
        if (int r = state_->Check(Step::kActivateClient, flow_)) return r;
        *client = std::make_unique<FakeClient>(state_, flow_);
        return kOk;
    }
    int ActivateVolume(std::unique_ptr<EndpointVolume>* volume) override {
        if (int r = state_->Check(Step::kActivateVolume, flow_)) return r;
        *volume = std::make_unique<FakeVolume>(state_, flow_);
        return kOk;
    }
    int ActivateTopology(std::unique_ptr<Topology>* topology) override {
        // Check releases the mutex before returning, which is essential here because the
        // FakeTopologyView constructor locks it again.
        if (int r = state_->Check(Step::kActivateTopology, flow_)) return r;
        *topology = std::make_unique<FakeTopologyView>(state_, flow_);
        return kOk;
    }

private:
    StatePtr state_;
    Flow flow_;
};

class FakeEnumerator : public Enumerator {
public:
    explicit FakeEnumerator(StatePtr state) : state_(std::move(state)) {}
    int GetDefaultEndpoint(Flow flow, std::unique_ptr<Endpoint>* endpoint) override {
        // Held while the endpoint is made, which works because the FakeEndpoint constructor takes
        // no lock. The device's presence is tested only here, not by endpoints already handed out.
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (int r = state_->CheckLocked(Step::kDefaultEndpoint, flow)) return r;
        if (!state_->of(flow).config.present) return kNotFound;
        *endpoint = std::make_unique<FakeEndpoint>(state_, flow);
        return kOk;
    }

private:
    StatePtr state_;
};

}  // namespace

FakeAudio::FakeAudio() : state_(std::make_shared<State>()) {
    // Packets of 160 frames at 16000 Hz last 10 ms, like the render default of 480 at 48000 Hz,
    // and agree with the default period of 100'000 units of 100 ns.
    state_->of(Flow::kCapture).config.native = Format::Pcm16(1, 16000);
    state_->of(Flow::kCapture).config.toneHz = 1000;
    state_->of(Flow::kCapture).config.packetFrames = 160;
}

FakeAudio::~FakeAudio() = default;

// The reference is handed out without the lock, so writing through it while other threads use the
// fake is a data race.
FakeDevice& FakeAudio::device(Flow flow) { return state_->of(flow).config; }

void FakeAudio::Fail(Step step, int code, Flow flow, const std::string& thread, int fromCall, bool anyFlow) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->rules.push_back(State::Rule{step, code, flow, anyFlow, thread, fromCall});
}

int FakeAudio::CreateEnumerator(std::unique_ptr<Enumerator>* enumerator) {
    // No device is involved yet: the flow passed is ignored because false marks it as unknown, so
    // a rule for this step needs anyFlow.
    if (int r = state_->Check(Step::kCreateEnumerator, Flow::kRender, false)) return r;
    *enumerator = std::make_unique<FakeEnumerator>(state_);
    return kOk;
}

int64_t FakeAudio::delivered(Flow flow) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->of(flow).delivered;
}

bool FakeAudio::WaitDelivered(Flow flow, int64_t frames, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns at once if the total is already reached, and tests it once more on time-out. Another
    // thread must do the reading, since this one is blocked.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->of(flow).delivered >= frames; });
}

bool FakeAudio::muted(Flow flow) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->of(flow).config.muted;
}

float FakeAudio::volume(Flow flow) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->of(flow).config.volume;
}

std::vector<float> FakeAudio::volumesSet(Flow flow) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->of(flow).volumesSet;
}

std::vector<float> FakeAudio::levelsSet(Flow flow, int part) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Looking up a part that has no levels inserts an empty list, so even this read needs the
    // lock.
    return state_->of(flow).levelsSet[part];
}

int FakeAudio::running(Flow flow) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->of(flow).running;
}

std::string FakeAudio::ThreadName() {
    // Linux limits thread names to 15 characters, so the buffer has room to spare, but a rule with
    // a longer name never matches there.
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace audio
