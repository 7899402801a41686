// The bridge's media path. Send: audio frames handed to sendAudioFrame on a
// thread of the engine's own reach the call manager on the worker loop (a
// counting filter first in its send chain takes them), beside the same frames
// pushed as jobs through a bare job queue into the same counter (the floor).
// Receive: packets through onAudioPacket into a counting engine, delivered at
// once and through "RtcAudioThread", beside a direct virtual call.
#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <atomic>
#include <memory>
#include <thread>

#include "call_context.h"
#include "call_manager.h"
#include "chat_engine.h"
#include "engine_test_support.h"
#include "media_engine_loader_testing.h"
#include "packet_encryption.h"
#include "packet_filters.h"
#include "rtc_context.h"

namespace {

using namespace orvex;
using rtc::audio_packet_t;

constexpr uint16_t kPayloadBytes = 100;
// Below the bridge's queue bound, so that no frame is dropped.
constexpr int kBatch = 500;

// A chat engine with an audio engine that only counts what it is given.
class CountingEngine final : public media::IChatEngine, public media::IAudioEngine {
public:
    void release() override {}
    int init(media::IChatEngineObserver*) override { return 0; }
    int initVideo() override { return 0; }
    int terminate() override { return 0; }
    int startCall() override { return 0; }
    int stopCall() override { return 0; }
    bool isCalling() override { return false; }
    int setParameters(const char*) override { return 0; }
    media::IAudioEngine* getAudioEngine() override { return this; }
    media::IVideoEngine* getVideoEngine() override { return nullptr; }
    int getPerformanceCounters(void*) override { return 0; }
    int setBoolParameter(const char*, bool) override { return 0; }
    int setIntParameter(const char*, int) override { return 0; }
    int setStringParameter(const char*, const char*) override { return 0; }
    int setObjectParameter(const char*, const char*) override { return 0; }
    int getParameter(const char*, int, media::IParameterValue**) override { return -1; }
    int setChannelProfile(int) override { return 0; }
    int attachTransport(media::IAudioTransport*) override { return 0; }
    int deliverPacket(unsigned, const uint8_t*, int, uint8_t, uint32_t, uint16_t) override {
        delivered.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    int attachJitterStatistics(media::IJitterStatistics*) override { return 0; }
    int setPacketization(int, int) override { return 0; }
    int setDtx(int) override { return 0; }
    int setMaxPlayoutDelay(int) override { return 0; }
    int setMinPlayoutDelay(int) override { return 0; }

    std::atomic<uint64_t> delivered{0};
};

// Takes every packet the call manager is asked to send.
class CountingFilter final : public rtc::AudioPacketFilter {
public:
    int onAudioPacket(audio_packet_t&) override {
        ++count;
        return 1;
    }
    uint64_t count = 0;
};

struct Bridge {
    explicit Bridge(bool audioThread) {
        rtc::che::setChatEngineFactoryForTesting([this](const char*, void*) { return &engine; });
        record.appId = "bench";
        context = std::make_unique<rtc::RtcContext>(nullptr, record, enginetest::silentWatcher());
        call = std::make_unique<rtc::CallContext>(context.get(), *context->parameterRegistry());
        if (audioThread) call->parameters->encryptionMasterKey.store("key");
        call->addRefMediaEngine();
        call->callManager = rtc::createCallManager(*call);
        // The worker thread's cost without decryption: the packets are plain.
        call->callManager->packetEncryption.reset();
        call->callManager->audioSendChain.insert(call->callManager->audioSendChain.begin(), {&counter, -1000});
        call->channelJoinedSignal(0);
        call->linkUp = true;
    }
    ~Bridge() {
        call->callManager.reset();
        call.reset();
        context.reset();
        rtc::che::setChatEngineFactoryForTesting(nullptr);
    }
    rtc::che::ChatEngine& bridge() { return *dynamic_cast<rtc::che::ChatEngine*>(call->mediaEngine.get()); }
    void runUntil(uint64_t count) {
        while (counter.count < count) event_base_loop(context->eventEngine()->base(), EVLOOP_ONCE);
    }

    enginetest::NetworkScope network;
    CountingEngine engine;
    CountingFilter counter;
    rtc::RtcEngineContextEx record;
    std::unique_ptr<rtc::RtcContext> context;
    std::unique_ptr<rtc::CallContext> call;
};

const uint8_t* payload() {
    static const std::vector<uint8_t> bytes(kPayloadBytes, 0x5A);
    return bytes.data();
}

// Each iteration: a batch from the sender thread, all of it counted on the loop.
void BM_SendThroughBridge(benchmark::State& state) {
    Bridge b(false);
    rtc::che::ChatEngine& bridge = b.bridge();
    uint16_t seq = 0;
    for (auto _ : state) {
        const uint64_t target = b.counter.count + kBatch;
        std::thread sender([&] {
            for (int i = 0; i < kBatch; ++i) bridge.sendAudioFrame(payload(), kPayloadBytes, 1, 1, 0, seq++);
        });
        b.runUntil(target);
        sender.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_SendThroughBareQueue(benchmark::State& state) {
    Bridge b(false);
    commons::job_queue* queue = b.bridge().eventQueue();
    uint16_t seq = 0;
    for (auto _ : state) {
        const uint64_t target = b.counter.count + kBatch;
        std::thread sender([&] {
            for (int i = 0; i < kBatch; ++i) {
                auto packet = std::make_shared<audio_packet_t>();
                packet->seq = seq++;
                packet->payload.assign(payload(), payload() + kPayloadBytes);
                queue->push([&b, packet] { b.counter.onAudioPacket(*packet); });
            }
        });
        b.runUntil(target);
        sender.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

audio_packet_t received() {
    audio_packet_t p;
    p.uid = 5;
    p.kindByte = 1;
    p.payload.assign(payload(), payload() + kPayloadBytes);
    return p;
}

void receive(benchmark::State& state, bool audioThread) {
    Bridge b(audioThread);
    rtc::che::ChatEngine& bridge = b.bridge();
    audio_packet_t packet = received();
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            ++packet.seq;
            bridge.onAudioPacket(packet);
        }
        sent += kBatch;
        // The thread's bound drops the oldest: each batch is taken before the next.
        while (b.engine.delivered.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_ReceiveAtOnce(benchmark::State& state) { receive(state, false); }
void BM_ReceiveThroughAudioThread(benchmark::State& state) { receive(state, true); }

void BM_ReceiveDirectCall(benchmark::State& state) {
    CountingEngine engine;
    media::IAudioEngine* audio = &engine;
    audio_packet_t packet = received();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            ++packet.seq;
            audio->deliverPacket(packet.uid, packet.payload.data(), int(packet.payload.size()), packet.kindByte,
                                 packet.opaqueWord, uint16_t(packet.seq));
        }
        benchmark::DoNotOptimize(engine.delivered.load(std::memory_order_relaxed));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

BENCHMARK(BM_SendThroughBridge)->UseRealTime();
BENCHMARK(BM_SendThroughBareQueue)->UseRealTime();
BENCHMARK(BM_ReceiveAtOnce)->UseRealTime();
BENCHMARK(BM_ReceiveThroughAudioThread)->UseRealTime();
BENCHMARK(BM_ReceiveDirectCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
