/*
 * Hashes byte strings to 32, 64 or 128 bits, the last two optionally seeded. The entry points pick
 * a routine by length: short inputs are read as a few words counted from both ends, which may
 * overlap, while long ones go through a loop over fixed-size chunks, with the end read separately
 * so that no partial chunk needs padding. The 128-bit hash takes its seed from the first 16 bytes
 * when the input has them. All arithmetic is unsigned and wraps, and constants, offsets and order
 * of steps are part of the result, so stored hashes depend on them.
 */
#include "city_hash.h"

#include <cstring>

namespace {

// All three are odd, so multiplying by one modulo 2^64 maps different values to different values
// and loses no bits.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
// Murmur3's constants for the 32-bit hash.
constexpr uint32_t c1 = 0xcc9e2d51;
constexpr uint32_t c2 = 0x1b873593;

inline uint64_t Fetch64(const char* p) {
    uint64_t v;
    // Copied rather than read through a cast pointer, because p can have any alignment; the caller
    // guarantees 8 readable bytes.
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline uint32_t Fetch32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint32_t Bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Bswap64(uint64_t v) { return __builtin_bswap64(v); }

// Murmur3's 32-bit finaliser.
inline uint32_t fmix(uint32_t h) {
    // Each step is reversible (a xor with a shifted copy, or an odd multiplier), so different h
    // give different results; 0 stays 0.
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// A shift by the full width is undefined, hence the test.
inline uint32_t Rotate32(uint32_t val, int shift) {
    return shift == 0 ? val : ((val >> shift) | (val << (32 - shift)));
}

inline uint64_t Rotate(uint64_t val, int shift) {
    return shift == 0 ? val : ((val >> shift) | (val << (64 - shift)));
}

inline uint64_t ShiftMix(uint64_t val) { return val ^ (val >> 47); }

template <typename T>
inline void Permute3(T& a, T& b, T& c) {
    // Rotates the values: a takes c's, b takes a's and c takes b's, so (1, 2, 3) becomes (3, 1,
    // 2).
    std::swap(a, b);
    std::swap(a, c);
}

// Murmur3's step combining two 32-bit values.
inline uint32_t Mur(uint32_t a, uint32_t h) {
    a *= c1;
    // The rotations here go right: 17 and 19 equal Murmur3's left rotations by 15 and 13.
    a = Rotate32(a, 17);
    a *= c2;
    h ^= a;
    h = Rotate32(h, 19);
    return h * 5 + 0xe6546b64;
}

uint32_t Hash32Len13to24(const char* s, size_t len) {
    // Six words cover the input, counted from the start, the middle and the end. At 24 bytes they
    // start at 8, 4, 16, 12, 0 and 20 and do not overlap; at 13 they start at 2, 4, 5, 6, 0 and 9
    // and do. Under 8 bytes the first would start before s.
    const uint32_t a = Fetch32(s - 4 + (len >> 1));
    const uint32_t b = Fetch32(s + 4);
    const uint32_t c = Fetch32(s + len - 8);
    const uint32_t d = Fetch32(s + (len >> 1));
    const uint32_t e = Fetch32(s);
    const uint32_t f = Fetch32(s + len - 4);
    const uint32_t h = static_cast<uint32_t>(len);
    return fmix(Mur(f, Mur(e, Mur(d, Mur(c, Mur(b, Mur(a, h)))))));
}

uint32_t Hash32Len0to4(const char* s, size_t len) {
    // With length 0 the loop is skipped and s is not read; the result then comes from b = 0, c = 9
    // and the length.
    uint32_t b = 0;
    uint32_t c = 9;
    for (size_t i = 0; i < len; i++) {
        // The published algorithm reads these bytes as signed.
        const signed char v = static_cast<signed char>(s[i]);
        b = b * c1 + static_cast<uint32_t>(static_cast<int32_t>(v));
        c ^= b;
    }
    return fmix(Mur(b, Mur(static_cast<uint32_t>(len), c)));
}

uint32_t Hash32Len5to12(const char* s, size_t len) {
    uint32_t a = static_cast<uint32_t>(len), b = a * 5, c = 9, d = b;
    a += Fetch32(s);
    b += Fetch32(s + len - 4);
    // The middle word starts at 0 for lengths 5 to 7 and at 4 for 8 to 12, so 12 bytes are read as
    // words at 0, 8 and 4, with no gap.
    c += Fetch32(s + ((len >> 1) & 4));
    return fmix(Mur(c, Mur(b, Mur(a, d))));
}

inline uint64_t HashLen16(uint64_t u, uint64_t v) { return Hash128to64(uint128(u, v)); }

// The callers pass k2 + len * 2 as mul: k2 is odd and the addend even, so mul stays odd, and the
// length affects each multiplication.
inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= (a >> 47);
    uint64_t b = (v ^ a) * mul;
    b ^= (b >> 47);
    b *= mul;
    return b;
}

uint64_t HashLen0to16(const char* s, size_t len) {
    if (len >= 8) {
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = Fetch64(s) + k2;
        // Overlaps the first word unless len is 16: at 9 bytes the words start at 0 and 1.
        const uint64_t b = Fetch64(s + len - 8);
        const uint64_t c = Rotate(b, 37) * mul + a;
        const uint64_t d = (Rotate(a, 25) + b) * mul;
        return HashLen16(c, d, mul);
    }
    if (len >= 4) {
        const uint64_t mul = k2 + len * 2;
        // Held in 64 bits so that the shift by 3 below drops none of the 32 bits read.
        const uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        const uint8_t a = static_cast<uint8_t>(s[0]);
        const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
        const uint8_t c = static_cast<uint8_t>(s[len - 1]);
        // For one byte, all three picks are the same byte: the value 97 gives y = 97 + 97 * 256 =
        // 24929 and z = 1 + 97 * 4 = 389. The unsigned casts keep bytes from 128 up from being
        // sign-extended.
        const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return ShiftMix(y * k2 ^ z * k0) * k2;
    }
    // Empty input gives a constant, and s is not read.
    return k2;
}

uint64_t HashLen17to32(const char* s, size_t len) {
    // Two words from each end: at 32 bytes they start at 0, 8, 16 and 24, at 17 bytes at 0, 8, 1
    // and 9, so every byte is read at least once.
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch64(s) * k1;
    const uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 8) * mul;
    const uint64_t d = Fetch64(s + len - 16) * k2;
    return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

// A 16-byte hash of 48 bytes: quick and weak, for the long-input loops.
inline std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z,
                                                            uint64_t a, uint64_t b) {
    a += w;
    b = Rotate(b + a + z, 21);
    // Keeps a as it was before x and y are added; the second result needs that value.
    const uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return std::make_pair(a + z, b + c);
}

inline std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

uint64_t HashLen33to64(const char* s, size_t len) {
    const uint64_t mul = k2 + len * 2;
    uint64_t a = Fetch64(s) * k2;
    uint64_t b = Fetch64(s + 8);
    // The first 32 bytes and the last 32 are read, meeting exactly at 64 bytes and overlapping
    // below that; under 32 the end offsets would fall before s.
    const uint64_t c = Fetch64(s + len - 24);
    const uint64_t d = Fetch64(s + len - 32);
    const uint64_t e = Fetch64(s + 16) * k2;
    const uint64_t f = Fetch64(s + 24) * 9;
    const uint64_t g = Fetch64(s + len - 8);
    const uint64_t h = Fetch64(s + len - 16) * mul;
    const uint64_t u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
    const uint64_t v = ((a + g) ^ d) + f + 1;
    const uint64_t w = Bswap64((u + v) * mul) + h;
    const uint64_t x = Rotate(e + f, 42) + c;
    const uint64_t y = (Bswap64((v + w) * mul) + g) * mul;
    const uint64_t z = e + f + c;
    a = Bswap64((x + z) * mul + y) + b;
    b = ShiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

// CityHash128's helper for inputs under 128 bytes.
uint128 CityMurmur(const char* s, size_t len, uint128 seed) {
    uint64_t a = Uint128Low64(seed);
    uint64_t b = Uint128High64(seed);
    uint64_t c = 0;
    uint64_t d = 0;
    if (len <= 16) {
        a = ShiftMix(a * k1) * k1;
        c = b * k1 + HashLen0to16(s, len);
        // Under 8 bytes a 64-bit read would pass the end, so c, which already holds the hash of
        // the bytes, stands in.
        d = ShiftMix(a + (len >= 8 ? Fetch64(s) : c));
    } else {
        c = HashLen16(Fetch64(s + len - 8) + k1, a);
        d = HashLen16(b + len, c + Fetch64(s + len - 16));
        a += d;
        // The reference counts down a signed remainder; len > 16 here.
        size_t left = len - 16;
        // The last 16 bytes went into c and d above, so the loop stops once it has passed all but
        // at most 16. With 40 bytes, left goes 24, then 8: two passes read bytes 0 to 31. Testing
        // before subtracting keeps the unsigned left from wrapping below 0.
        for (;;) {
            a ^= ShiftMix(Fetch64(s) * k1) * k1;
            a *= k1;
            b ^= a;
            c ^= ShiftMix(Fetch64(s + 8) * k1) * k1;
            c *= k1;
            d ^= c;
            s += 16;
            if (left <= 16) break;
            left -= 16;
        }
    }
    a = HashLen16(a, c);
    b = HashLen16(d, b);
    return uint128(a ^ b, HashLen16(b, a));
}

}  // namespace

uint32_t CityHash32(const char* s, size_t len) {
    if (len <= 24) {
        return len <= 12 ? (len <= 4 ? Hash32Len0to4(s, len) : Hash32Len5to12(s, len)) : Hash32Len13to24(s, len);
    }

    uint32_t h = static_cast<uint32_t>(len), g = c1 * h, f = g;
    {
        // The last 20 bytes are mixed in first, which needs len of at least 20; here it is at
        // least 25.
        const uint32_t a0 = Rotate32(Fetch32(s + len - 4) * c1, 17) * c2;
        const uint32_t a1 = Rotate32(Fetch32(s + len - 8) * c1, 17) * c2;
        const uint32_t a2 = Rotate32(Fetch32(s + len - 16) * c1, 17) * c2;
        const uint32_t a3 = Rotate32(Fetch32(s + len - 12) * c1, 17) * c2;
        const uint32_t a4 = Rotate32(Fetch32(s + len - 20) * c1, 17) * c2;
        h ^= a0;
        h = Rotate32(h, 19);
        h = h * 5 + 0xe6546b64;
        h ^= a2;
        h = Rotate32(h, 19);
        h = h * 5 + 0xe6546b64;
        g ^= a1;
        g = Rotate32(g, 19);
        g = g * 5 + 0xe6546b64;
        g ^= a3;
        g = Rotate32(g, 19);
        g = g * 5 + 0xe6546b64;
        f += a4;
        f = Rotate32(f, 19);
        f = f * 5 + 0xe6546b64;
    }
    // Rounded so that the loop leaves 1 to 20 bytes, which the reads above have covered. 40 bytes
    // give 39 / 20 = 1 pass, 41 give 2. It is at least 1 here, as the do-while with its unsigned
    // countdown requires.
    size_t iters = (len - 1) / 20;
    do {
        const uint32_t a0 = Rotate32(Fetch32(s) * c1, 17) * c2;
        const uint32_t a1 = Fetch32(s + 4);
        const uint32_t a2 = Rotate32(Fetch32(s + 8) * c1, 17) * c2;
        const uint32_t a3 = Rotate32(Fetch32(s + 12) * c1, 17) * c2;
        const uint32_t a4 = Fetch32(s + 16);
        h ^= a0;
        h = Rotate32(h, 18);
        h = h * 5 + 0xe6546b64;
        f += a1;
        f = Rotate32(f, 19);
        f = f * c1;
        g += a2;
        g = Rotate32(g, 18);
        g = g * 5 + 0xe6546b64;
        h ^= a3 + a1;
        h = Rotate32(h, 19);
        h = h * 5 + 0xe6546b64;
        g ^= a4;
        g = Bswap32(g) * 5;
        h += a4 * 5;
        h = Bswap32(h);
        f += a0;
        // Moves each state word to another role for the next pass: f takes g's value, h takes f's
        // and g takes h's.
        Permute3(f, h, g);
        s += 20;
    } while (--iters != 0);
    g = Rotate32(g, 11) * c1;
    g = Rotate32(g, 17) * c1;
    f = Rotate32(f, 11) * c1;
    f = Rotate32(f, 17) * c1;
    h = Rotate32(h + g, 19);
    h = h * 5 + 0xe6546b64;
    h = Rotate32(h, 17) * c1;
    h = Rotate32(h + f, 19);
    h = h * 5 + 0xe6546b64;
    h = Rotate32(h, 17) * c1;
    return h;
}

uint64_t CityHash64(const char* s, size_t len) {
    if (len <= 32) {
        return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
    }
    if (len <= 64) return HashLen33to64(s, len);

    // Over 64 bytes: the end first, then 64-byte chunks with 56 bytes of state.
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    // The full length goes in here and into v below, so both must come before len is cut down for
    // the loop.
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);

    // Rounds down to a multiple of 64 that leaves 1 to 64 bytes, which the reads from the end have
    // covered: 65 and 128 give 64, 129 gives 128. It cannot be 0, since len is over 64, so the
    // do-while ends exactly at 0.
    len = (len - 1) & ~static_cast<size_t>(63);
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        // Both calls read the chunk's two 32-byte halves whole; w uses the x, y and z already
        // updated in this pass, so the order matters.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

uint64_t CityHash64WithSeed(const char* s, size_t len, uint64_t seed) { return CityHash64WithSeeds(s, len, k2, seed); }

uint64_t CityHash64WithSeeds(const char* s, size_t len, uint64_t seed0, uint64_t seed1) {
    // The seeds enter after the bytes are hashed, so a CityHash64 value already at hand can be
    // seeded without reading the input again.
    return HashLen16(CityHash64(s, len) - seed0, seed1);
}

uint128 CityHash128WithSeed(const char* s, size_t len, uint128 seed) {
    // The loop below runs before it tests, and needs a full 128 bytes for its first pass.
    if (len < 128) return CityMurmur(s, len, seed);

    std::pair<uint64_t, uint64_t> v, w;
    uint64_t x = Uint128Low64(seed);
    uint64_t y = Uint128High64(seed);
    uint64_t z = len * k1;
    v.first = Rotate(y ^ k1, 49) * k1 + Fetch64(s);
    v.second = Rotate(v.first, 42) * k1 + Fetch64(s + 8);
    w.first = Rotate(y + z, 35) * k1 + x;
    w.second = Rotate(x + Fetch64(s + 88), 53) * k1;

    // CityHash64's inner loop, two chunks a pass.
    do {
        // Both halves do the same steps, each moving s on by 64, so len is reduced by 128 once for
        // the two.
        for (int half = 0; half < 2; ++half) {
            x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
            y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
            x ^= w.second;
            y += v.first + Fetch64(s + 40);
            z = Rotate(z + w.first, 33) * k1;
            v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
            w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
            std::swap(z, x);
            s += 64;
        }
        len -= 128;
    } while (len >= 128);
    x += Rotate(v.first + z, 49) * k0;
    y = y * k0 + Rotate(w.second, 37);
    z = z * k0 + Rotate(w.first, 27);
    w.first *= 9;
    v.first *= k0;
    // Up to four 32-byte chunks from the end.
    for (size_t tail_done = 0; tail_done < len;) {
        // Chunks are taken backwards from the end, and the last may reach back before s into bytes
        // already hashed, which exist because at least 128 were consumed. With 200 bytes, 72
        // remain: chunks start at s + 40, s + 8 and s - 24. With nothing remaining the loop is
        // skipped.
        tail_done += 32;
        y = Rotate(x + y, 42) * k0 + v.second;
        w.first += Fetch64(s + len - tail_done + 16);
        x = x * k0 + w.first;
        z += w.second + Fetch64(s + len - tail_done);
        w.second += v.first;
        v = WeakHashLen32WithSeeds(s + len - tail_done, v.first + z, v.second);
        v.first *= k0;
    }
    // From here x and y are the folded values, and both halves of the result draw on them, so
    // these two lines must come first.
    x = HashLen16(x, v.first);
    y = HashLen16(y + z, w.first);
    return uint128(HashLen16(x + v.second, w.second) + y, HashLen16(x + w.second, y + v.second));
}

uint128 CityHash128(const char* s, size_t len) {
    // The first 16 bytes act as the seed and are not hashed again, so the choice of path depends
    // on len - 16: 143 bytes leave 127 for CityMurmur, 144 leave 128 for the loop. Exactly 16
    // bytes leave an empty rest, and the result comes from the seed alone.
    return len >= 16 ? CityHash128WithSeed(s + 16, len - 16, uint128(Fetch64(s), Fetch64(s + 8) + k0))
                     : CityHash128WithSeed(s, len, uint128(k0, k1));
}
