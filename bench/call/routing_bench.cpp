// Audio packets through the call manager with the default chains of a call
// (send: network observer, audio cache; receive: peer table, media engine,
// network observer) into the media-server double, beside handing the same
// packets to the double directly. The double keeps a copy of each send; both
// sides drop the copies at the same points.
#include <benchmark/benchmark.h>

#include <memory>

#include "call_context.h"
#include "call_manager.h"
#include "media_engine.h"
#include "peer_manager.h"
#include "recording_zeb_controller.h"

namespace {

using namespace orvex::rtc;

constexpr size_t kPayloadBytes = 100;
// Bounds the copies held by the double: packet 1024 empties the list, then 2048, and so on. The
// clearing is timed, but its cost is spread over 1024 packets and falls on both send benches
// alike.
constexpr size_t kDropEvery = 1024;

// Does no work on a packet, so the receive figure holds the cost of the routing and not of a
// decoder.
class PassingEngine final : public MediaEngine {
public:
    int onAudioPacket(audio_packet_t&) override { return 0; }
    int onVideoPacket(video_packet_t&) override { return 0; }
    int onVideoRtcp(uint32_t, const std::string&) override { return 0; }
    int startRender(uint32_t) override { return 0; }
    int setAudioCodecConfig(const AudioCodecConfig&) override { return 0; }
    int setVideoEncoderConfig(const VideoEncoderConfig&) override { return 0; }
    int setVideoEngineOption(int) override { return 0; }
    int getVideoEngineValue(int& value) override { return value = 0; }
    int switchVideoStream(uint32_t, int) override { return 0; }
    int setVideoMinDelay(uint32_t, int) override { return 0; }
    int getPerfCounters(uint32_t*) override { return -7; }
};

// A call already in progress, built anew for each benchmark function. The factory is set before
// the engine reference is taken, and the managers come last because they are built on the context.
struct Call {
    Call() : registry(nullptr), context(nullptr, registry) {
        setMediaEngineFactory([](CallContext&) { return std::unique_ptr<MediaEngine>(new PassingEngine); });
        context.callState = kCallInCall;
        context.reportingEnabled = false;
        context.uid = 1;
        context.addRefMediaEngine();
        context.peerManager = std::make_unique<PeerManager>(context);
        context.callManager = std::make_unique<CallManager>(context);
    }
    // Undoes the constructor in reverse while the context is still alive, as both managers were
    // given a reference to it. The factory is reset because it is set through a free function and
    // would outlast this object.
    ~Call() {
        context.callManager.reset();
        context.peerManager.reset();
        context.delRefMediaEngine();
        setMediaEngineFactory(nullptr);
    }
    // The cast to a reference throws std::bad_cast if the controller is not the recording one, so
    // a bench cannot quietly measure another.
    RecordingZebController& zeb() { return dynamic_cast<RecordingZebController&>(*context.callManager->zebController); }

    RecordingZebScope recording;  // before the call manager makes its controller
    // Declared before the context, which is constructed with a reference to it and so has to be
    // destroyed first.
    ParameterRegistry registry;
    CallContext context;
};

audio_packet_t makePacket(uint32_t uid) {
    audio_packet_t p;
    p.uid = uid;
    p.sourceFlag = 1;
    p.kindByte = 120;
    p.payload.assign(kPayloadBytes, 0x5A);
    return p;
}

// One packet object is reused, so building its payload stays out of the timed loop; only seq moves
// on, giving each send a new number.
void BM_SendThroughCallManager(benchmark::State& state) {
    Call call;
    CallManager& m = *call.context.callManager;
    audio_packet_t packet = makePacket(0);
    size_t n = 0;
    for (auto _ : state) {
        ++packet.seq;
        m.sendAudioPacket(packet);
        if (++n % kDropEvery == 0) call.zeb().sends.clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The floor for the send path: the same setup and packet, with the chains stepped over. The
// difference from BM_SendThroughCallManager is what the call manager adds per packet.
void BM_SendToTheDoubleDirectly(benchmark::State& state) {
    Call call;
    RecordingZebController& zeb = call.zeb();
    audio_packet_t packet = makePacket(0);
    size_t n = 0;
    for (auto _ : state) {
        ++packet.seq;
        zeb.sendAudioPacket(packet);
        if (++n % kDropEvery == 0) zeb.sends.clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ReceiveThroughCallManager(benchmark::State& state) {
    Call call;
    CallManager& m = *call.context.callManager;
    // Uid 5 differs from the call's own uid, 1, so the packet comes from another user.
    audio_packet_t packet = makePacket(5);
    for (auto _ : state) {
        ++packet.seq;
        m.onRecvAudioPacket(packet);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_SendThroughCallManager);
BENCHMARK(BM_SendToTheDoubleDirectly);
BENCHMARK(BM_ReceiveThroughCallManager);

}  // namespace

BENCHMARK_MAIN();
