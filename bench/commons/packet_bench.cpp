// Packing and unpacking a 100-byte media-like packet, the hot path of every
// audio and video datagram.
#include <benchmark/benchmark.h>

#include <vector>

#include "packet.h"

namespace {

using namespace orvex::commons;

constexpr size_t kPayloadBytes = 76;  // 6 header + 16 fields + 2 count + 76 = 100 bytes

struct PMediaBench : packet {
    PMediaBench() : packet(1, 20) {}
    uint32_t seq = 0;
    uint32_t ts = 0;
    uint32_t uid = 0;
    uint16_t stream = 0;
    uint8_t codec = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> payload;

    void marshall(packer& p) override {
        packet::marshall(p);
        p.push_uint32(seq).push_uint32(ts).push_uint32(uid).push_uint16(stream).push_uint8(codec).push_uint8(flags);
        p.push_bytes(payload);
    }
    void unmarshall(unpacker& u) override {
        packet::unmarshall(u);
        seq = u.pop_uint32();
        ts = u.pop_uint32();
        uid = u.pop_uint32();
        stream = u.pop_uint16();
        codec = u.pop_uint8();
        flags = u.pop_uint8();
        payload = u.pop_bytes();
    }
};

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

void BM_Pack(benchmark::State& state) {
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
    if (p.length() != 100) state.SkipWithError("packet is not 100 bytes");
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
    for (auto _ : state) {
        packer p;
        in.pack(p);
        unpacker u(p.data(), p.length());
        uint16_t service = 0, uri = 0;
        parse_packet_header(u, service, uri);
        PMediaBench out;
        out.unmarshall(u);
        benchmark::DoNotOptimize(out.seq);
        benchmark::DoNotOptimize(out.payload.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Pack);
BENCHMARK(BM_Unpack);
BENCHMARK(BM_PackUnpackPair);

}  // namespace

BENCHMARK_MAIN();
