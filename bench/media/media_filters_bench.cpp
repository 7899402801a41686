// The call's packet filters per packet: PacketEncryption encrypting and
// decrypting 100-byte audio and 1000-byte video payloads, beside one
// init/update/final run of OpenSSL's EVP AES-128-XTS over the same padded
// lengths with the same key and IV; the four callers of one PacketEncryption
// (audio and video, both directions) on four threads beside one thread; and
// AudioPacketCache at 300 entries beside a plain map of string copies.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_context.h"
#include "call_parameters.h"
#include "engine_commands.h"
#include "network_monitor.h"
#include "packet_caches.h"
#include "packet_encryption.h"
#include "parameter_registry.h"
#include "rtc_context.h"

namespace {

using namespace orvex::rtc;

constexpr size_t kAudioBytes = 100;
constexpr size_t kVideoBytes = 1000;

// An engine context with its crypto module, and a call encrypting with
// "app" + "lesson" + "secret".
struct EncryptedCall {
    EncryptedCall() {
        record.appId = "app";
        context = std::make_unique<RtcContext>(nullptr, record, [](orvex::commons::network::network_report report) {
            return std::unique_ptr<orvex::commons::network::network_watcher>(
                new orvex::commons::network::fake_network_watcher(std::move(report)));
        });
        char folder[] = "/tmp/media_bench_XXXXXX";
        protocol::CmdStartService start;
        start.dataDirectory = mkdtemp(folder) ? folder : "/tmp";
        context->startService(start);
        call = std::make_unique<CallContext>(context.get(), *context->parameterRegistry());
        call->channelName = "lesson";
        context->parameterRegistry()->setParameters(R"({"rtc.encryption.master_key":"secret"})", false, true);
    }
    ~EncryptedCall() {
        call.reset();
        context.reset();
    }
    RtcEngineContextEx record;
    std::unique_ptr<RtcContext> context;
    std::unique_ptr<CallContext> call;
};

EncryptedCall& sharedCall() {
    static EncryptedCall* call = new EncryptedCall;
    return *call;
}

template <class Packet>
Packet makePacket(size_t size, uint32_t uid) {
    Packet p;
    p.uid = uid;
    p.seq = 77;
    p.ts = 1000;
    p.receiveTime = 1000;
    if constexpr (std::is_same_v<Packet, audio_packet_t>) p.sourceFlag = 1;
    for (size_t i = 0; i < size; ++i) p.payload.push_back(uint8_t(i * 31));
    return p;
}

template <class Packet>
int filter(PacketEncryption& e, Packet& p) {
    if constexpr (std::is_same_v<Packet, audio_packet_t>) {
        return e.onAudioPacket(p);
    } else {
        return e.onVideoPacket(p);
    }
}

template <class Packet>
void BM_Encrypt(benchmark::State& state) {
    PacketEncryption encryption(*sharedCall().call);
    const Packet clear = makePacket<Packet>(size_t(state.range(0)), 0);
    Packet p = clear;
    p.payload.reserve(2048);
    for (auto _ : state) {
        p.payload.assign(clear.payload.begin(), clear.payload.end());
        if (filter(encryption, p) != 0) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(p.payload.data());
    }
}

template <class Packet>
void BM_Decrypt(benchmark::State& state) {
    PacketEncryption encryption(*sharedCall().call);
    Packet sealed = makePacket<Packet>(size_t(state.range(0)), 0);
    filter(encryption, sealed);
    sealed.uid = 5;
    Packet p = sealed;
    p.payload.reserve(2048);
    for (auto _ : state) {
        p.payload.assign(sealed.payload.begin(), sealed.payload.end());
        if (filter(encryption, p) != 0) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(p.payload.data());
    }
}

// One packet's work done with EVP directly: a fresh init with key and IV, one
// update over the padded length, final.
void evpRun(benchmark::State& state, bool encrypt) {
    PacketEncryption encryption(*sharedCall().call);
    const int padded = int((size_t(state.range(0)) + 15) & ~size_t(15));
    std::vector<uint8_t> in(size_t(padded), 0x5A);
    std::vector<uint8_t> out(size_t(padded) + 32);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-XTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t* key = encryption.key().data();
    const uint8_t* iv = encryption.iv().data();
    for (auto _ : state) {
        int n = 0;
        int tail = 0;
        if (encrypt) {
            EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
            EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), padded);
            EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
        } else {
            EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv);
            EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), padded);
            EVP_DecryptFinal_ex(ctx, out.data() + n, &tail);
        }
        if (n + tail != padded) state.SkipWithError("EVP failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
void BM_EvpEncrypt(benchmark::State& state) { evpRun(state, true); }
void BM_EvpDecrypt(benchmark::State& state) { evpRun(state, false); }

// The four callers of one object: thread i takes role i (audio encrypt,
// video encrypt, audio decrypt, video decrypt), each on 1000-byte payloads,
// so the threads do equal work on their own context and buffer.
PacketEncryption* sharedEncryption = nullptr;

// Clear and sealed payloads for the callers, made once for all threads.
struct CallerInputs {
    CallerInputs() {
        PacketEncryption helper(*sharedCall().call);
        audioSealed = audioClear = makePacket<audio_packet_t>(kVideoBytes, 0);
        videoSealed = videoClear = makePacket<video_packet_t>(kVideoBytes, 0);
        helper.onAudioPacket(audioSealed);
        helper.onVideoPacket(videoSealed);
        audioSealed.uid = videoSealed.uid = 5;
    }
    audio_packet_t audioClear, audioSealed;
    video_packet_t videoClear, videoSealed;
};

// With `ownObjects` every thread has its own PacketEncryption: the machine's
// ceiling for the same work with nothing shared.
void fourCallers(benchmark::State& state, bool ownObjects) {
    static const CallerInputs inputs;
    // The loop starts on all threads together, after thread 0 made the object.
    if (state.thread_index() == 0) sharedEncryption = new PacketEncryption(*sharedCall().call);
    std::unique_ptr<PacketEncryption> own;
    if (ownObjects) own = std::make_unique<PacketEncryption>(*sharedCall().call);
    const int role = state.thread_index() % 4;
    const bool audio = role % 2 == 0;
    const bool sending = role < 2;
    const audio_packet_t& audioSource = sending ? inputs.audioClear : inputs.audioSealed;
    const video_packet_t& videoSource = sending ? inputs.videoClear : inputs.videoSealed;
    audio_packet_t a = audioSource;
    video_packet_t v = videoSource;
    a.payload.reserve(2048);
    v.payload.reserve(2048);
    for (auto _ : state) {
        int result;
        if (audio) {
            a.payload.assign(audioSource.payload.begin(), audioSource.payload.end());
            result = (own ? own.get() : sharedEncryption)->onAudioPacket(a);
        } else {
            v.payload.assign(videoSource.payload.begin(), videoSource.payload.end());
            result = (own ? own.get() : sharedEncryption)->onVideoPacket(v);
        }
        if (result != 0) state.SkipWithError("filter failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // The loop also ends on all threads together.
    if (state.thread_index() == 0) {
        delete sharedEncryption;
        sharedEncryption = nullptr;
    }
}
void BM_FourCallers(benchmark::State& state) { fourCallers(state, false); }
void BM_FourObjects(benchmark::State& state) { fourCallers(state, true); }

// The audio cache at about 300 entries: 20 ms packets, so sweeps and single
// evictions both happen, beside a map of string copies trimmed to 300.
void BM_AudioCache(benchmark::State& state) {
    AudioPacketCache cache;
    audio_packet_t p = makePacket<audio_packet_t>(kAudioBytes, 0);
    uint64_t now = 100000;
    for (int i = 0; i < 2000; ++i, now += 20) {
        ++p.seq;
        p.ts = now;
        cache.onAudioPacket(p);
    }
    for (auto _ : state) {
        ++p.seq;
        p.ts = (now += 20);
        cache.onAudioPacket(p);
    }
    state.counters["entries"] = double(cache.size());
}

void BM_StringMapCache(benchmark::State& state) {
    std::unordered_map<uint16_t, std::string> cache;
    audio_packet_t p = makePacket<audio_packet_t>(kAudioBytes, 0);
    auto put = [&] {
        ++p.seq;
        cache[uint16_t(p.seq)].assign(p.payload.begin(), p.payload.end());
        if (cache.size() > 300) cache.erase(uint16_t(p.seq - 300));
    };
    for (int i = 0; i < 2000; ++i) put();
    for (auto _ : state) put();
    state.counters["entries"] = double(cache.size());
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Encrypt, audio_packet_t)->Name("encrypt/audio")->Arg(kAudioBytes);
BENCHMARK(BM_EvpEncrypt)->Name("evp_encrypt/audio")->Arg(kAudioBytes);
BENCHMARK_TEMPLATE(BM_Decrypt, audio_packet_t)->Name("decrypt/audio")->Arg(kAudioBytes);
BENCHMARK(BM_EvpDecrypt)->Name("evp_decrypt/audio")->Arg(kAudioBytes);
BENCHMARK_TEMPLATE(BM_Encrypt, video_packet_t)->Name("encrypt/video")->Arg(kVideoBytes);
BENCHMARK(BM_EvpEncrypt)->Name("evp_encrypt/video")->Arg(kVideoBytes);
BENCHMARK_TEMPLATE(BM_Decrypt, video_packet_t)->Name("decrypt/video")->Arg(kVideoBytes);
BENCHMARK(BM_EvpDecrypt)->Name("evp_decrypt/video")->Arg(kVideoBytes);
BENCHMARK(BM_FourCallers)->Name("four_callers")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FourObjects)->Name("four_objects")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AudioCache)->Name("cache/audio_pool");
BENCHMARK(BM_StringMapCache)->Name("cache/string_map");

BENCHMARK_MAIN();
