// crypto_module::encrypt of one 100-byte media packet with aes-128-xts, in ns
// per packet, beside `openssl speed -evp aes-128-xts -bytes 100` run on the
// same machine; and CityHash64 in GB/s on 64-byte and 1 MiB inputs beside
// XXH64. Best of several rounds. Build Release; run from anywhere.
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "city_hash.h"
#include "crypto_module.h"

namespace {

using namespace orvex::commons;
using clock_type = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kPacketBytes = 100;
constexpr int kPacketsPerRound = 200000;

volatile uint64_t g_sink = 0;

// Best time of kRounds runs of `body`, in ns per call.
template <typename F>
double best_ns(int calls, F body) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = clock_type::now();
        for (int i = 0; i < calls; ++i) body(i);
        const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
        best = std::min(best, took.count() / calls);
    }
    return best;
}

// openssl speed's ns per operation of 100 bytes; 0 when it did not run.
double openssl_speed_ns() {
    FILE* p = ::popen("openssl speed -mr -seconds 2 -evp aes-128-xts -bytes 100 2>/dev/null", "r");
    if (p == nullptr) return 0;
    char line[512];
    double bytes_per_second = 0;
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        // "+F:<index>:<name>:<bytes per second>"
        if (std::strncmp(line, "+F:", 3) == 0) {
            const char* last = std::strrchr(line, ':');
            if (last != nullptr) bytes_per_second = std::strtod(last + 1, nullptr);
        }
    }
    ::pclose(p);
    return bytes_per_second > 0 ? kPacketBytes / bytes_per_second * 1e9 : 0;
}

double hash_gbps(size_t size, bool city) {
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = char(i * 131 + 7);
    const int calls = int(std::max<size_t>(1, (size_t(1) << 30) / size / 4));
    const double ns = best_ns(calls, [&](int i) {
        data[0] = char(i);
        g_sink += city ? CityHash64(data.data(), size) : XXH64(data.data(), size, 0);
    });
    return double(size) / ns;
}

}  // namespace

int main() {
    crypto_module crypto(kCryptoLibraryName);
    if (!crypto.loaded()) {
        std::fprintf(stderr, "crypto module did not load\n");
        return 1;
    }
    std::vector<uint8_t> key, iv;
    const EVP_CIPHER* cipher = crypto.derive_key("aes-128-xts", "bench password", key, iv);
    cipher_context* context = crypto.create_context(cipher);
    std::vector<uint8_t> packet(kPacketBytes, 0x5a);
    std::vector<uint8_t> out(kPacketBytes + EVP_MAX_BLOCK_LENGTH);
    const double encrypt_ns = best_ns(kPacketsPerRound, [&](int i) {
        packet[0] = uint8_t(i);
        g_sink += uint64_t(crypto.encrypt(context, out.data(), packet.data(), kPacketBytes, key.data(), iv.data()));
    });
    crypto.free_context(context);

    // A context set up afresh for every packet (key and IV, one update,
    // final) straight on EVP with a fetched cipher: what a kept context saves.
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "aes-128-xts", nullptr);
    EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
    const double raw_ns = best_ns(kPacketsPerRound, [&](int i) {
        packet[0] = uint8_t(i);
        int n = 0, tail = 0;
        EVP_CIPHER_CTX_reset(raw);
        EVP_EncryptInit_ex(raw, fetched, nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(raw, out.data(), &n, packet.data(), kPacketBytes);
        EVP_EncryptFinal_ex(raw, out.data() + n, &tail);
        g_sink += uint64_t(n + tail);
    });
    // What `openssl speed` times: one update on a keyed context.
    const double update_ns = best_ns(kPacketsPerRound, [&](int i) {
        packet[0] = uint8_t(i);
        int n = 0;
        EVP_EncryptUpdate(raw, out.data(), &n, packet.data(), kPacketBytes);
        g_sink += uint64_t(n);
    });
    EVP_CIPHER_CTX_free(raw);
    EVP_CIPHER_free(fetched);
    const double speed_ns = openssl_speed_ns();

    std::printf("aes-128-xts, %d-byte packet\n", kPacketBytes);
    std::printf("  crypto_module::encrypt   %8.1f ns/packet (goal <= 300)\n", encrypt_ns);
    std::printf("  raw EVP, re-keyed        %8.1f ns/packet\n", raw_ns);
    std::printf("  raw EVP, update only     %8.1f ns/packet\n", update_ns);
    if (speed_ns > 0) {
        std::printf("  openssl speed -evp       %8.1f ns/op\n", speed_ns);
        std::printf("  ratio                    %8.2fx (goal <= 1.3)\n", encrypt_ns / speed_ns);
    } else {
        std::printf("  openssl speed did not run\n");
    }

    std::printf("CityHash64 beside XXH64\n");
    for (const size_t size : {size_t(64), size_t(1) << 20}) {
        const double city = hash_gbps(size, true);
        const double xxh = hash_gbps(size, false);
        std::printf("  %8zu bytes  CityHash64 %6.2f GB/s  XXH64 %6.2f GB/s  ratio %.2f%s\n", size, city, xxh,
                    city / xxh, size > 64 ? " (goal >= 0.9)" : "");
    }
    return 0;
}
