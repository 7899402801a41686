// The audio layer on PulseAudio: the capture endpoint is the default source,
// the render endpoint's loopback is the default sink's monitor; volumes are
// the sink's and the source's; the boost comes from the ALSA card the source
// names in its properties.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "alsa_topology.h"
#include "audio/endpoint.h"
#include "backend_slot.h"
#include "pulse_connection.h"

namespace audio {
namespace {

using pulse::Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

constexpr int64_t kDevicePeriod100ns = 100'000;  // 10 ms, the fragment we ask for

// Filled by OnSink or OnSource on the mainloop thread while the querying thread waits. The loop
// pointer is there so that the callback can wake that thread.
struct DeviceInfo {
    bool found = false;
    std::string monitor;  // sinks only
    pa_sample_spec spec{};
    int alsaCard = -1;
    bool muted = false;
    pa_cvolume volume{};
    pa_threaded_mainloop* loop = nullptr;
};

// Gives -1 unless the whole property is a number from 0 to 1023: "2" gives 2, while "2x", "-1" and
// "1024" give -1. MakeTopology takes -1 as a device without a card.
int CardOf(pa_proplist* properties) {
    const char* card = properties ? pa_proplist_gets(properties, "alsa.card") : nullptr;
    if (!card || !*card) return -1;
    char* end = nullptr;
    const long value = std::strtol(card, &end, 10);
    return (*end == '\0' && value >= 0 && value < 1024) ? static_cast<int>(value) : -1;
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* out = static_cast<DeviceInfo*>(data);
    // PulseAudio calls back once with the entry and again with eol set to end the list; on an
    // error info is null. The strings belong to the library and last for this call, so they are
    // copied.
    if (eol == 0 && info) {
        out->found = true;
        out->monitor = info->monitor_source_name ? info->monitor_source_name : "";
        out->spec = info->sample_spec;
        out->alsaCard = CardOf(info->proplist);
        out->muted = info->mute != 0;
        out->volume = info->volume;
    }
    pulse::Signal(out->loop);
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* out = static_cast<DeviceInfo*>(data);
    if (eol == 0 && info) {
        out->found = true;
        out->spec = info->sample_spec;
        out->alsaCard = CardOf(info->proplist);
        out->muted = info->mute != 0;
        out->volume = info->volume;
    }
    pulse::Signal(out->loop);
}

// The sink (render) or source (capture) of that name, with the lock held.
DeviceInfo QueryLocked(Connection& c, Flow flow, const std::string& name) {
    // The callback writes to this local variable. That holds because RunLocked does not return
    // while the operation can still call back: it has either ended or been cancelled.
    DeviceInfo info;
    info.loop = c.loop();
    pa_operation* op = flow == Flow::kRender
                           ? pa_context_get_sink_info_by_name(c.context(), name.c_str(), OnSink, &info)
                           : pa_context_get_source_info_by_name(c.context(), name.c_str(), OnSource, &info);
    // An operation that failed to start or did not finish counts as not found, even if the entry
    // had already been filled in.
    if (!c.RunLocked(op)) info.found = false;
    return info;
}

void OnSuccess(pa_context*, int success, void* data) {
    *static_cast<int*>(data) = success ? 1 : 0;
}

// Addresses the device by name and asks the server afresh on each read, so changes made by other
// programs are seen. A device that has since gone shows up as kDeviceInvalidated on a read.
class PulseVolume : public EndpointVolume {
public:
    PulseVolume(ConnectionPtr c, Flow flow, std::string name) : c_(std::move(c)), flow_(flow), name_(std::move(name)) {}

    int GetMute(bool* muted) override {
        Connection::Lock lock(*c_);
        DeviceInfo info = QueryLocked(*c_, flow_, name_);
        if (!info.found) return kDeviceInvalidated;
        *muted = info.muted;
        return kOk;
    }
    int SetMute(bool muted) override {
        Connection::Lock lock(*c_);
        int success = 0;
        pa_operation* op =
            flow_ == Flow::kRender
                ? pa_context_set_sink_mute_by_name(c_->context(), name_.c_str(), muted, OnSuccess, &success)
                : pa_context_set_source_mute_by_name(c_->context(), name_.c_str(), muted, OnSuccess, &success);
        // Both tests are needed: RunLocked tells that the server answered, success that it agreed.
        // A refused request still ends as a completed operation.
        return c_->RunLocked(op) && success ? kOk : kFail;
    }
    int GetMasterVolumeLevelScalar(float* level) override {
        Connection::Lock lock(*c_);
        DeviceInfo info = QueryLocked(*c_, flow_, name_);
        if (!info.found) return kDeviceInvalidated;
        *level = std::min(1.0f, static_cast<float>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM);
        return kOk;
    }
    int SetMasterVolumeLevelScalar(float level) override {
        // Written as a negated range test so that NaN is refused too, since each comparison with
        // NaN is false.
        if (!(level >= 0.0f && level <= 1.0f)) return kFail;
        Connection::Lock lock(*c_);
        DeviceInfo info = QueryLocked(*c_, flow_, name_);
        if (!info.found) return kDeviceInvalidated;
        pa_cvolume volume;
        // The server needs a volume with a channel count, which is why the device is queried
        // first. All channels get the same value, so a left-right balance is levelled out; 0.5
        // sets each to half of PA_VOLUME_NORM.
        pa_cvolume_set(&volume, info.volume.channels ? info.volume.channels : info.spec.channels,
                       static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
        int success = 0;
        pa_operation* op =
            flow_ == Flow::kRender
                ? pa_context_set_sink_volume_by_name(c_->context(), name_.c_str(), &volume, OnSuccess, &success)
                : pa_context_set_source_volume_by_name(c_->context(), name_.c_str(), &volume, OnSuccess, &success);
        return c_->RunLocked(op) && success ? kOk : kFail;
    }

private:
    ConnectionPtr c_;
    Flow flow_;
    std::string name_;
};

void OnStreamState(pa_stream*, void* loop) { pulse::Signal(static_cast<pa_threaded_mainloop*>(loop)); }
void OnStreamRead(pa_stream*, size_t, void* loop) { pulse::Signal(static_cast<pa_threaded_mainloop*>(loop)); }

// A record stream on one source. Packets are the fragments the server hands
// over, cut to whole frames; a hole in the stream is a packet without data.
class PulseClient : public Client {
public:
    PulseClient(ConnectionPtr c, Flow flow, std::string source, pa_sample_spec native)
        : c_(std::move(c)), flow_(flow), source_(std::move(source)), native_(native) {}
    // Takes the lock because the mainloop thread may be working on the stream. The callbacks go
    // first, so the disconnect does not signal waiters, and c_ is released after this body, so the
    // context outlives the stream.
    ~PulseClient() override {
        Connection::Lock lock(*c_);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    int IsFormatSupported(const Format& format) override {
        if (format.bitsPerSample != 16 || format.blockAlign != format.channels * 2) return kClosestMatch;
        return format.rate == static_cast<int>(native_.rate) && format.channels == static_cast<int>(native_.channels) ? kOk
                                                                                                     : kClosestMatch;
    }

    int Initialize(const Format& format, bool loopback, int64_t bufferDuration100ns) override {
        if (stream_) return kAlreadyInitialized;
        // A render endpoint can be recorded only as loopback and a capture endpoint only directly,
        // so the flag must agree with the flow.
        if (loopback != (flow_ == Flow::kRender)) return kWrongEndpointType;
        if (format.bitsPerSample != 16 || format.channels < 1 || format.channels > static_cast<int>(PA_CHANNELS_MAX) ||
            format.blockAlign != format.channels * 2 || format.rate <= 0 ||
            static_cast<uint32_t>(format.rate) > PA_RATE_MAX || bufferDuration100ns <= 0) {
            return kUnsupportedFormat;
        }
        pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(format.rate), static_cast<uint8_t>(format.channels)};
        Connection::Lock lock(*c_);
        stream_ = pa_stream_new(c_->context(), "Sonrex", &spec, nullptr);
        if (!stream_) return kFail;
        pa_stream_set_state_callback(stream_, OnStreamState, c_->loop());
        pa_stream_set_read_callback(stream_, OnStreamRead, c_->loop());
        pa_buffer_attr attr;
        // The 64-bit duration makes the product 64-bit too. For 48000 Hz stereo, 192000 bytes a
        // second, the 10 ms fragment is 1920 bytes or 480 frames, and a one-second buffer is
        // 192000 bytes.
        attr.maxlength = static_cast<uint32_t>(format.bytesPerSecond * bufferDuration100ns / kOneSecond100ns);
        attr.fragsize = static_cast<uint32_t>(format.bytesPerSecond * kDevicePeriod100ns / kOneSecond100ns);
        // These three concern playback; the value -1 leaves them to the server.
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // Starting corked keeps audio from flowing until Start, and the latency flag lets the
        // server adjust the device's latency towards fragsize.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) return kFail;
        // Waits for either outcome, because a stream that has failed or been terminated will not
        // become ready. The state is read again below to tell the two apart.
        const bool ready = c_->WaitLocked([this] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) return kDeviceInvalidated;
        format_ = format;
        return kOk;
    }

    int GetMixFormat(Format* format) override {
        *format = Format::Pcm16(native_.channels, static_cast<int>(native_.rate));
        return kOk;
    }
    int GetBufferSize(uint32_t* frames) override {
        if (!stream_) return kNotInitialized;
        *frames = static_cast<uint32_t>(format_.rate);
        return kOk;
    }
    int GetDevicePeriod(int64_t* period) override {
        *period = kDevicePeriod100ns;
        return kOk;
    }
    int GetCaptureClient() override { return stream_ ? kOk : kNotInitialized; }
    int Start() override { return Cork(false); }
    int Stop() override { return Cork(true); }

    // A packet stays current until ReleaseBuffer, so repeated calls report the same size without
    // touching the stream. A new fragment is fetched only when no frames are held.
    int GetNextPacketSize(uint32_t* frames) override {
        if (!stream_) return kNotInitialized;
        if (packetFrames_ == 0) {
            Connection::Lock lock(*c_);
            if (pa_stream_get_state(stream_) != PA_STREAM_READY) return kDeviceInvalidated;
            if (int r = TakeFragmentLocked()) return r;
        }
        *frames = packetFrames_;
        return kOk;
    }
    // Fetches a packet itself if none is held, so calling GetNextPacketSize first is optional.
    // With nothing waiting it succeeds with 0 frames. The data points into packet_ and must not be
    // used once the packet has been released and another one fetched.
    int GetBuffer(const uint8_t** data, uint32_t* frames, uint32_t* flags) override {
        uint32_t waiting = 0;
        if (int r = GetNextPacketSize(&waiting)) return r;
        *data = packetIsHole_ ? nullptr : packet_.data();
        *frames = packetFrames_;
        *flags = 0;
        return kOk;
    }
    int ReleaseBuffer(uint32_t frames) override {
        // A packet is released whole; a partial count is refused and the packet stays current.
        if (frames != packetFrames_) return kFail;
        packetFrames_ = 0;
        packetIsHole_ = false;
        return kOk;
    }

private:
    // Start and Stop differ only in the flag: false lets the stream run, true pauses it. The
    // stream stays connected, so it can be started again.
    int Cork(bool cork) {
        if (!stream_) return kNotInitialized;
        Connection::Lock lock(*c_);
        int success = 0;
        pa_operation* op = pa_stream_cork(
            stream_, cork, [](pa_stream*, int ok, void* data) { *static_cast<int*>(data) = ok; }, &success);
        return c_->RunLocked(op) && success ? kOk : kDeviceInvalidated;
    }

    // One fragment off the stream into the packet; with the lock held.
    int TakeFragmentLocked() {
        if (pa_stream_readable_size(stream_) == 0) return kOk;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return kDeviceInvalidated;
        // No bytes means an empty buffer, which must not be dropped. A hole has a null pointer but
        // a size, and does need the drop below.
        if (bytes == 0) return kOk;
        const size_t block = static_cast<size_t>(format_.blockAlign);
        if (data == nullptr) {
            packetIsHole_ = true;
            packetFrames_ = static_cast<uint32_t>(bytes / block);
        } else {
            // Fragments need not end on a frame boundary. With 4-byte frames, 2 bytes carried over
            // and 1920 new ones make 1922: 1920 go out as 480 frames and 2 wait for the next
            // fragment.
            carry_.insert(carry_.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
            const size_t whole = carry_.size() / block * block;
            packet_.assign(carry_.begin(), carry_.begin() + whole);
            carry_.erase(carry_.begin(), carry_.begin() + whole);
            packetFrames_ = static_cast<uint32_t>(whole / block);
        }
        // Comes after the copy, because the peeked memory belongs to the stream and is given up
        // here.
        pa_stream_drop(stream_);
        return kOk;
    }

    ConnectionPtr c_;
    Flow flow_;
    std::string source_;
    pa_sample_spec native_;
    Format format_;
    pa_stream* stream_ = nullptr;
    // Bytes of an unfinished frame, fewer than blockAlign between calls.
    std::vector<uint8_t> carry_;
    std::vector<uint8_t> packet_;
    uint32_t packetFrames_ = 0;
    bool packetIsHole_ = false;
};

// Keeps the device details as they were when the endpoint was looked up. The client and the
// topology are built from that snapshot, while PulseVolume gets just the name and queries for
// itself.
class PulseEndpoint : public Endpoint {
public:
    PulseEndpoint(ConnectionPtr c, Flow flow, std::string device, DeviceInfo info)
        : c_(std::move(c)), flow_(flow), device_(std::move(device)), info_(std::move(info)) {}

    int ActivateClient(std::unique_ptr<Client>* client) override {
        // A sink cannot be recorded directly, so loopback reads its monitor source; a sink without
        // one gives kNotFound.
        const std::string source = flow_ == Flow::kRender ? info_.monitor : device_;
        if (source.empty()) return kNotFound;
        *client = std::make_unique<PulseClient>(c_, flow_, source, info_.spec);
        return kOk;
    }
    int ActivateVolume(std::unique_ptr<EndpointVolume>* volume) override {
        *volume = std::make_unique<PulseVolume>(c_, flow_, device_);
        return kOk;
    }
    int ActivateTopology(std::unique_ptr<Topology>* topology) override {
        std::unique_ptr<Topology> made = alsa::MakeTopology(info_.alsaCard);
        if (!made) return kFail;
        *topology = std::move(made);
        return kOk;
    }

private:
    ConnectionPtr c_;
    Flow flow_;
    std::string device_;  // the sink (render) or the source (capture)
    DeviceInfo info_;
};

struct ServerInfo {
    bool done = false;
    std::string sink;
    std::string source;
    pa_threaded_mainloop* loop = nullptr;
};

class PulseEnumerator : public Enumerator {
public:
    explicit PulseEnumerator(ConnectionPtr c) : c_(std::move(c)) {}

    // Takes two round trips under the lock: the server's default names first, then the details of
    // the named device. A dead connection or no answer gives kNoServer, while a missing default or
    // an unknown device gives kNotFound.
    int GetDefaultEndpoint(Flow flow, std::unique_ptr<Endpoint>* endpoint) override {
        Connection::Lock lock(*c_);
        if (!c_->alive()) return kNoServer;
        ServerInfo server;
        server.loop = c_->loop();
        pa_operation* op = pa_context_get_server_info(
            c_->context(),
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* out = static_cast<ServerInfo*>(data);
                // A null info reports failure, and done then stays false.
                if (info) {
                    out->done = true;
                    out->sink = info->default_sink_name ? info->default_sink_name : "";
                    out->source = info->default_source_name ? info->default_source_name : "";
                }
                pulse::Signal(out->loop);
            },
            &server);
        if (!c_->RunLocked(op) || !server.done) return kNoServer;
        const std::string name = flow == Flow::kRender ? server.sink : server.source;
        if (name.empty()) return kNotFound;
        DeviceInfo info = QueryLocked(*c_, flow, name);
        if (!info.found) return kNotFound;
        *endpoint = std::make_unique<PulseEndpoint>(c_, flow, name, std::move(info));
        return kOk;
    }

private:
    ConnectionPtr c_;
};

// Each enumerator opens a connection of its own, shared with the endpoints, clients and volumes
// made from it; it closes when the last of them is gone.
class Pulse : public Backend {
public:
    int CreateEnumerator(std::unique_ptr<Enumerator>* enumerator) override {
        ConnectionPtr c;
        if (int r = Connection::Open(&c)) return r;
        *enumerator = std::make_unique<PulseEnumerator>(std::move(c));
        return kOk;
    }
};

}  // namespace

// Constant-initialised, so it is already null before any constructor of a static object runs.
std::atomic<Backend*> detail::installedBackend{nullptr};

Backend& PulseBackend() {
    static Pulse pulse;
    return pulse;
}

int CreateEnumerator(std::unique_ptr<Enumerator>* enumerator) {
    // Read on each call, so a change of backend affects later enumerators and leaves existing ones
    // alone.
    Backend* backend = detail::installedBackend.load();
    return (backend != nullptr ? *backend : PulseBackend()).CreateEnumerator(enumerator);
}

}  // namespace audio
