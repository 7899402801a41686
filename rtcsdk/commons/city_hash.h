#pragma once
// CityHash 1.1, the family with CityHash32: fast non-cryptographic hashes of
// byte strings. Results equal the published algorithm's on every build; the
// input is read as little-endian words. Stateless, any thread.
#include <cstddef>
#include <cstdint>
#include <utility>

using uint128 = std::pair<uint64_t, uint64_t>;

inline uint64_t Uint128Low64(const uint128& x) { return x.first; }
inline uint64_t Uint128High64(const uint128& x) { return x.second; }

uint32_t CityHash32(const char* s, size_t len);
uint64_t CityHash64(const char* s, size_t len);
// CityHash64WithSeeds with the algorithm's constant k2 as the first seed.
uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed);
uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1);
uint128 CityHash128(const char* s, size_t len);
uint128 CityHash128WithSeed(const char* s, size_t len, uint128 seed);

// The algorithm's 128-to-64-bit fold (Murmur-inspired).
inline uint64_t Hash128to64(const uint128& x) {
    const uint64_t kMul = 0x9ddfea08eb382d69ULL;
    uint64_t a = (Uint128Low64(x) ^ Uint128High64(x)) * kMul;
    a ^= (a >> 47);
    uint64_t b = (Uint128High64(x) ^ a) * kMul;
    b ^= (b >> 47);
    b *= kMul;
    return b;
}
