// Packing and unpacking a 100-byte media-like packet, the hot path of every
// audio and video datagram, beside a hand-written codec of the same bytes.
// Ours goes the product's way: packed into the thread's reused send writer
// (send_packer, as udp_server and tcp_client send), read back through the
// header check and the packet's unmarshall into a fresh packet (as
// bind_handler does). The peer writes and reads the fields with one length
// check per packet. Two rows: the payload copied out into the packet's own
// vector on both sides, the product's path and the goal's row (the media
// receivers keep the payload: their records take it over); and, for
// information, the payload as a view on both sides (a receiver that reads it
// only during the call).
// Usage: rtcsdk_commons_bench [--runs=N] [--packets=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "../common/side_by_side.h"
#include "packet.h"

namespace {

using namespace orvex::commons;

constexpr size_t kPayloadBytes = 76;  // 6 header + 16 fields + 2 count + 76 = 100 bytes
constexpr size_t kPacketBytes = 100;

// The payload copied out (std::vector) or read in place (byte_view).
template <class Payload>
struct PMedia : packet {
    PMedia() : packet(1, 20) {}
    uint32_t seq = 0;
    uint32_t ts = 0;
    uint32_t uid = 0;
    uint16_t stream = 0;
    uint8_t codec = 0;
    uint8_t flags = 0;
    Payload payload;

    void marshall(packer& p) override {
        packet::marshall(p);
        p.push_fields(seq, ts, uid, stream, codec, flags).push_bytes(payload);
    }
    void unmarshall(unpacker& u) override {
        packet::unmarshall(u);
        u.pop_fields(seq, ts, uid, stream, codec, flags);
        if constexpr (std::is_same_v<Payload, byte_view>) payload = u.pop_bytes_view();
        else u.pop_bytes(payload);
    }
};
using PMediaBench = PMedia<std::vector<uint8_t>>;
using PMediaView = PMedia<byte_view>;

PMediaBench make_packet() {
    PMediaBench p;
    p.seq = 12345;
    p.ts = 960 * 50;
    p.uid = 0x10203040;
    p.stream = 1;
    p.codec = 120;
    p.flags = 3;
    p.payload.assign(kPayloadBytes, 0x5A);
    return p;
}

// ---- the hand-written codec ----

struct RawMedia {
    uint16_t service = 0;
    uint16_t uri = 0;
    uint32_t seq = 0;
    uint32_t ts = 0;
    uint32_t uid = 0;
    uint16_t stream = 0;
    uint8_t codec = 0;
    uint8_t flags = 0;
    const uint8_t* payload = nullptr;
    uint16_t payload_size = 0;
    std::vector<uint8_t> owned;  // the payload copied out, when asked
};

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | (uint32_t(get16(p + 2)) << 16); }

constexpr size_t kRawFixed = 6 + 16 + 2;

// The packed length, 0 when it does not fit `room`.
size_t raw_pack(const PMediaBench& in, uint8_t* out, size_t room) {
    const size_t total = kRawFixed + in.payload.size();
    if (total > room || total > kMaxPacketSize) return 0;
    put16(out, uint16_t(total));
    put16(out + 2, in.service);
    put16(out + 4, in.uri);
    put32(out + 6, in.seq);
    put32(out + 10, in.ts);
    put32(out + 14, in.uid);
    put16(out + 18, in.stream);
    out[20] = in.codec;
    out[21] = in.flags;
    put16(out + 22, uint16_t(in.payload.size()));
    std::memcpy(out + kRawFixed, in.payload.data(), in.payload.size());
    return total;
}

bool raw_unpack(const uint8_t* in, size_t size, RawMedia& out, bool copy) {
    if (size < kRawFixed || get16(in) > size) return false;
    out.service = get16(in + 2);
    out.uri = get16(in + 4);
    out.seq = get32(in + 6);
    out.ts = get32(in + 10);
    out.uid = get32(in + 14);
    out.stream = get16(in + 18);
    out.codec = in[20];
    out.flags = in[21];
    out.payload_size = get16(in + 22);
    if (out.payload_size > size - kRawFixed) return false;
    out.payload = in + kRawFixed;
    if (copy) out.owned.assign(out.payload, out.payload + out.payload_size);
    return true;
}

// ---- one packet each way ----

// Ours: packed into the reused send writer, read back as a receiver does.
template <class Packet>
inline uint32_t ours_once(const PMediaBench& in) {
    send_packer lease;
    packer& p = lease.get();
    const_cast<PMediaBench&>(in).pack(p);
    unpacker u(p.data(), p.length());
    uint16_t service = 0, uri = 0;
    if (!parse_packet_header(u, service, uri)) std::abort();
    Packet out;
    out.unmarshall(u);
    if (u.failed()) std::abort();
    benchmark::DoNotOptimize(&out.payload);
    return out.seq + uint32_t(out.payload.end() - out.payload.begin());
}

inline uint32_t peer_once(const PMediaBench& in, uint8_t* buffer, size_t room, bool copy) {
    const size_t n = raw_pack(in, buffer, room);
    benchmark::ClobberMemory();
    RawMedia out;
    if (!raw_unpack(buffer, n, out, copy)) std::abort();
    benchmark::DoNotOptimize(&out);
    return out.seq + (copy ? uint32_t(out.owned.size()) : out.payload_size);
}

// Million packets a second packed and unpacked: the best of five slices of
// the run, so that a slice another process took the CPU from does not count.
template <class Once>
double packets_per_second(long packets, Once once) {
    constexpr int kSlices = 5;
    uint32_t sink = 0;
    for (long i = 0; i < packets / 10; ++i) sink += once();  // warm-up
    double best = 0;
    for (int slice = 0; slice < kSlices; ++slice) {
        const long n = std::max(1L, packets / kSlices);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) sink += once();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, double(n) / took.count() / 1e6);
    }
    benchmark::DoNotOptimize(sink);
    return best;
}

// ---- Google Benchmark cases: each half on its own ----

void BM_PackReused(benchmark::State& state) {
    PMediaBench in = make_packet();
    for (auto _ : state) {
        send_packer lease;
        packer& p = lease.get();
        in.pack(p);
        benchmark::DoNotOptimize(p.data());
        benchmark::DoNotOptimize(p.length());
    }
    state.SetItemsProcessed(state.iterations());
}

// A fresh writer per packet, as the command and event queues pack.
void BM_PackFresh(benchmark::State& state) {
    PMediaBench in = make_packet();
    for (auto _ : state) {
        packer p;
        in.pack(p);
        benchmark::DoNotOptimize(p.data());
        benchmark::DoNotOptimize(p.length());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Unpack(benchmark::State& state) {
    PMediaBench in = make_packet();
    packer p;
    in.pack(p);
    if (p.length() != kPacketBytes) state.SkipWithError("packet is not 100 bytes");
    const std::vector<uint8_t> bytes(p.data(), p.data() + p.length());
    for (auto _ : state) {
        unpacker u(bytes.data(), bytes.size());
        uint16_t service = 0, uri = 0;
        parse_packet_header(u, service, uri);
        PMediaBench out;
        out.unmarshall(u);
        benchmark::DoNotOptimize(out.payload.data());
        benchmark::DoNotOptimize(u.failed());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PackUnpackPair(benchmark::State& state) {
    PMediaBench in = make_packet();
    for (auto _ : state) benchmark::DoNotOptimize(ours_once<PMediaBench>(in));
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPackUnpackPair(benchmark::State& state) {
    PMediaBench in = make_packet();
    uint8_t buffer[kDefaultPackerSize];
    for (auto _ : state) benchmark::DoNotOptimize(peer_once(in, buffer, sizeof buffer, true));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PackReused);
BENCHMARK(BM_PackFresh);
BENCHMARK(BM_Unpack);
BENCHMARK(BM_PackUnpackPair);
BENCHMARK(BM_RawPackUnpackPair);

void BM_PackUnpackPairView(benchmark::State& state) {
    PMediaBench in = make_packet();
    for (auto _ : state) benchmark::DoNotOptimize(ours_once<PMediaView>(in));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackUnpackPairView);

}  // namespace

// First ours beside the hand-written codec, alternating; then the Google
// Benchmark cases (--benchmark_filter=^$ skips them).
int main(int argc, char** argv) {
    int runs = 7;
    long packets = 2'000'000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
        else if (arg.rfind("--packets=", 0) == 0) packets = std::max(1L, std::atol(arg.c_str() + 10));
        else rest.push_back(argv[i]);
    }
    const PMediaBench in = make_packet();
    {
        send_packer lease;
        const_cast<PMediaBench&>(in).pack(lease.get());
        if (lease.get().length() != kPacketBytes) {
            std::fprintf(stderr, "packet is %u bytes, not %zu\n", lease.get().length(), kPacketBytes);
            return 1;
        }
    }
    uint8_t buffer[kDefaultPackerSize];
    // One row: ours reading the payload into Packet's, the peer copying it out or not.
    const auto row = [&](const char* what, auto packet, const char* ours_name, const char* peer_name, bool copy,
                         double goal) {
        using Packet = decltype(packet);
        sidebyside::compare(
            what, {ours_name, [&] { return packets_per_second(packets, [&] { return ours_once<Packet>(in); }); }},
            {peer_name, [&] { return packets_per_second(packets, [&] { return peer_once(in, buffer, sizeof buffer, copy); }); }},
            "Mpackets/s", goal, runs);
    };
    row("pack + unpack of one 100-byte packet, the payload copied out (as the media receivers keep it)", PMediaBench{},
        "packet::pack into the reused send writer, header check, unmarshall", "hand-written codec, one length check a packet",
        true, 0.5);
    row("pack + unpack of one 100-byte packet, the payload as a view (a receiver reading it during the call)", PMediaView{},
        "as above, unpacker::pop_bytes_view", "hand-written codec, payload as a pointer and length", false, 0);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
