/*
 * Pins the CityHash functions to fixed expected values, so that a change in their results shows as
 * a failure. One test generates a megabyte of input from a small arithmetic recurrence, then
 * hashes one slice per table row with six functions and compares each result with the row. The
 * other checks short texts with small seeds, and that the result does not depend on where in
 * memory a text starts. Input, seeds and table belong together: changing one without regenerating
 * the expected values breaks the comparison.
 */
#include "city_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Serves twice: as the multiplier that generates the input and, through kSeed1, as a seed. Another
// value would change the test data and with it nearly every expected result.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
// Goes into the h64_seed, h64_seeds and h128_seed columns, so it can't change without them.
constexpr uint64_t kSeed0 = 1234567;
constexpr uint64_t kSeed1 = k0;
// 1048576 bytes, exactly the length of the table's last row, which hashes the whole buffer; a
// smaller size would make that row read past the end.
constexpr size_t kDataSize = 1 << 20;

// The published test input: a pseudo-random megabyte.
const std::vector<char>& test_data() {
    // Built on the first call and kept for the rest of the program, so the returned reference and
    // pointers into the data stay valid.
    static const std::vector<char> data = [] {
        std::vector<char> d(kDataSize);
        // The sequence relies on unsigned arithmetic wrapping modulo 2^64; with signed types the
        // overflow would be undefined.
        uint64_t a = 9;
        uint64_t b = 777;
        for (size_t i = 0; i < kDataSize; i++) {
            // The order matters, because b adds the a just updated. At i = 0, a becomes 9 + 777 =
            // 786 and b becomes 777 + 786 = 1563.
            a += b;
            b += a;
            // Folds the top 23 bits into the low ones before multiplying, since a product carries
            // changes only upwards. While a is below 2^41, as with 786 in the first round, the
            // shift gives 0 and only the multiplication acts.
            a = (a ^ (a >> 41)) * k0;
            b = (b ^ (b >> 41)) * k0 + i;
            // Keeps bits 37 to 44 of b; the cast drops everything above them.
            const uint8_t u = uint8_t(b >> 37);
            // Copies the bit pattern, so the stored byte is the same whether char is signed or
            // unsigned on the platform.
            std::memcpy(&d[i], &u, 1);
        }
        return d;
    }();
    return data;
}

// One line of the table, filled by position. Most columns share the type uint64_t, so fields
// reordered without their columns would still compile and compare the wrong results.
struct Row {
    // Where the slice starts in the test data. offset + length must stay within kDataSize, since
    // the test does not check it.
    size_t offset;
    size_t length;
    uint64_t h64;
    uint64_t h64_seed;
    uint64_t h64_seeds;
    uint64_t h128_low;
    uint64_t h128_high;
    uint64_t h128_seed_low;
    uint64_t h128_seed_high;
    // The only 32-bit result: a constant too large for it is a narrowing error inside the braces,
    // so a misplaced 64-bit value does not compile here.
    uint32_t h32;
};

// Rows of the published table's form (offset i*i, length i, and whole
// prefixes): CityHash64, WithSeed(kSeed0), WithSeeds(kSeed0, kSeed1),
// CityHash128, CityHash128WithSeed((kSeed0, kSeed1)), CityHash32. Every
// length class of every function is crossed.
const Row kRows[] = {
    {0, 0, 0x9ae16a3b2f90404fULL, 0x75106db890237a4aULL, 0x3feac5f636039766ULL, 0x3df09dfc64c09a2bULL, 0x3cb540c392e51e29ULL, 0x06b56343feac0663ULL, 0x5b7bc50fd8e8ad92ULL, 0xdc56d17aU},
    {1, 1, 0x541150e87f415e96ULL, 0x1aef0d24b3148a1aULL, 0xbacc300e1e82345aULL, 0xc3cdc41e1df33513ULL, 0x2c138ff2596d42f6ULL, 0xf58e9082aed3055fULL, 0x162e192b2957163dULL, 0x99929334U},
    {4, 2, 0x0f3786a4b25827c1ULL, 0x34ee1a2bf767bd1cULL, 0x2f15ca2ebfb631f2ULL, 0x3149ba1dac77270dULL, 0x070e2e076e30703cULL, 0x059bcc9659bc5296ULL, 0x9ecbc8132ae2f1d7ULL, 0x4252edb7U},
    {9, 3, 0xef923a7a1af78eabULL, 0x79163b1e1e9a9b18ULL, 0xdf3b2aca6e1e4a30ULL, 0x2193fb7620cbf23bULL, 0x8b6a8ff06cda8302ULL, 0x1a44469afd3e091fULL, 0x08b0449376612506ULL, 0xebc34f3cU},
    {16, 4, 0x11df592596f41d88ULL, 0x843ec0bce9042f9cULL, 0xcce2ea1e08b1eb30ULL, 0x4d09e42f09cc3495ULL, 0x666236631b9f253bULL, 0xd28b3763cd02b6a3ULL, 0x43b249e57c4d0c1bULL, 0x26f2b463U},
    {25, 5, 0x831f448bdc5600b3ULL, 0x62a24be3120a6919ULL, 0x1b44098a41e010daULL, 0x0dc07df53b949c6bULL, 0xd2b11b2081aeb002ULL, 0xd212b02c1b13f772ULL, 0xc0bed297b4be1912ULL, 0xb042c047U},
    {49, 7, 0x1b5a063fb4c7f9f1ULL, 0x318dbc24af66dee9ULL, 0x10ef7b32d5c719afULL, 0xb140a02ef5c97712ULL, 0xb7d00ef065b51b33ULL, 0x635121d532897d98ULL, 0x532daf21b312a6d6ULL, 0x91dfdd75U},
    {64, 8, 0xa0f10149a0e538d6ULL, 0x69d008c20f87419fULL, 0x41b36376185b3e9eULL, 0x26b6689960ccf81dULL, 0x55f23b27bb9efd94ULL, 0x3a17f6166dd765dbULL, 0xc891a8a62931e782ULL, 0xc87f95deU},
    {81, 9, 0xfb8d9c70660b910bULL, 0xa45b0cc3476bff1bULL, 0xb28d1996144f0207ULL, 0x98ec31113e5e35d2ULL, 0x5e4aeb853f1b9aa7ULL, 0xbcf5c8fe4465b7c8ULL, 0xb1ea3a8243996f15ULL, 0x3f5538efU},
    {144, 12, 0xe3f6828b6017086dULL, 0x21b4d1900554b3b0ULL, 0xbef38be1809e24f1ULL, 0xd93251758985ee6cULL, 0x32a9e9f82ba2a932ULL, 0x3822aacaa95f3329ULL, 0xdb349b2f90a490d8ULL, 0x894a52efU},
    {169, 13, 0x851fff285561dca0ULL, 0x4d1277d73cdf416fULL, 0x28ccffa61010ebe2ULL, 0x77a4ccacd131d9eeULL, 0xe1d08eeb2f0e29aaULL, 0x70b9e3051383fa45ULL, 0x0582d0120425cabaULL, 0x9cde6a54U},
    {256, 16, 0x03ead5f21d344056ULL, 0xfb6420393cfb05c3ULL, 0x407932394cbbd303ULL, 0xac059617f5906673ULL, 0x94d50d3dcd3069a7ULL, 0x02b26c3b92dea0f0ULL, 0x99b7374cc78fc3fbULL, 0x051b4ba8U},
    {289, 17, 0x6abbfde37ee03b5bULL, 0x83febf188d2cc113ULL, 0xcda7b62d94d5b8eeULL, 0xa4375590b8ae7c82ULL, 0x168fd42f9ecae4ffULL, 0x23bbde43de2cb214ULL, 0xa8c333112a243c8cULL, 0xb6b06e40U},
    {400, 20, 0x4182832b52d63735ULL, 0x337097e123eea414ULL, 0xb5a72ca0456df910ULL, 0x7ebc034235bc122fULL, 0xd9a7783d4edd8049ULL, 0x5f8b04a15ae42361ULL, 0xfc193363336453ddULL, 0x7a48b105U},
    {576, 24, 0x36a097aa49519d97ULL, 0x08204380a73c4065ULL, 0x77c2004bdd9e276aULL, 0x6ee1f817ce0b7aeeULL, 0xe9dcb3507f0596caULL, 0x6bc63c666b5100e2ULL, 0xe0b056f1821752afULL, 0x45177e0bU},
    {625, 25, 0x0dc78cb032c49217ULL, 0x112464083f83e03aULL, 0x96ae53e28170c0f5ULL, 0x0d367ff54952a958ULL, 0xcdad930657371147ULL, 0xaa24dc2a9573d5feULL, 0xeb136daa89da5110ULL, 0x7c6fffe4U},
    {961, 31, 0x55bdb0e71e3edebdULL, 0xc7ab562bcf0568bcULL, 0x43166332f9ee684fULL, 0xb2e25964cd409117ULL, 0xa010599d6287c412ULL, 0xfa5d6461e768dda2ULL, 0xcb3ce74e8ec4f906ULL, 0x6e7ac474U},
    {1024, 32, 0x0782fa1b08b475e7ULL, 0xfb7138951c61b23bULL, 0x9829105e234fb11eULL, 0x9a8c431f500ef06eULL, 0xd848581a580b6c12ULL, 0xfecfe11e13a2bdb4ULL, 0x6c4fa0273d7db08cULL, 0x1fb4b518U},
    {1089, 33, 0xc5dc19b876d37a80ULL, 0x15ffcff666cfd710ULL, 0xe8c30c72003103e2ULL, 0x7870765b470b2c5dULL, 0x078a9103ff960d82ULL, 0x7bb50ffc9fac74b3ULL, 0x477e70ab2b347db2ULL, 0x31d13d6dU},
    {2304, 48, 0x584f28543864844fULL, 0xd7cee9fc2d46f20dULL, 0xa38dca5657387205ULL, 0x7a0b6dbab9a14e69ULL, 0xc6d0a9d6b0e31ac4ULL, 0x0a674d85812c7cf6ULL, 0x63538c0351049940ULL, 0x8331c5d8U},
    {3969, 63, 0x12807833c463737cULL, 0x58e927ea3b3776b4ULL, 0x72dd20ef1c2f8ad0ULL, 0x910b610de7a967bfULL, 0x801bc862120f6bf5ULL, 0x9653efeed5897681ULL, 0xf5367ff83e9ebbb3ULL, 0x9ea21004U},
    {4096, 64, 0xe88419922b87176fULL, 0xbcf32f41a7ddbf6fULL, 0xd6ebefd8085c1a0fULL, 0xd1d44fe99451ef72ULL, 0xec951ba8e51e3545ULL, 0xc0ca86b360746e96ULL, 0xaa679cc066a8040bULL, 0x9c9cfe88U},
    {4225, 65, 0x105191e0ec8f7f60ULL, 0x5918dbfcca971e79ULL, 0x6b285c8a944767b9ULL, 0xd3e86ac4f5eccfa4ULL, 0x0e5399df2b106ca1ULL, 0x814aadfacd217f1dULL, 0x2754e3def1c405a9ULL, 0xb70a6dddU},
    {9216, 96, 0x930380a3741e862aULL, 0x348d28638dc71658ULL, 0x89dedcfd1654ea0dULL, 0x07e7f61684080106ULL, 0x837ace9794582976ULL, 0x5ac8ca76a357eb1bULL, 0x32b58308625661fbULL, 0xaddbd3e3U},
    {16129, 127, 0xcbaa3cb8f64f54e0ULL, 0x76c3b48ee5c08417ULL, 0x09f7d24e87e61ce9ULL, 0x85b8e53f22e19507ULL, 0xbb57137739ca486bULL, 0xc77f131cca38f761ULL, 0xc56ac3cf275be121ULL, 0xde287a64U},
    {16384, 128, 0xb2e23e8116c2ba9fULL, 0x7e4d9c0060101151ULL, 0x3310da5e5028f367ULL, 0xadc52dddb76f6e5eULL, 0x4aad4e925a962b68ULL, 0x204b79b7f7168e64ULL, 0xdf29ed6671c36952ULL, 0x878e55b9U},
    {16641, 129, 0x8aa77f52d7868eb9ULL, 0x4d55bd587584e6e2ULL, 0x0d2db37041f495f5ULL, 0x0ce030d15b5fe2f4ULL, 0x86b4a7a0780c2431ULL, 0xee070a9ae5b51db7ULL, 0xedc293d9595be5d8ULL, 0x07648486U},
    {25600, 160, 0xa90d81060932dbb0ULL, 0x8acfaa88c5fbe92bULL, 0x7c6f3447e90f7f3fULL, 0xdd52fc14c8dd3143ULL, 0x1bc7508516e40628ULL, 0x3059730266ade626ULL, 0x0ffa526822f391c2ULL, 0xadf5a9c7U},
    {40000, 200, 0x07fc98006e25cac9ULL, 0x77fee0484cda86a7ULL, 0x376ec3d447060456ULL, 0x84064a6dcf916340ULL, 0xfbf55a26790e0ebbULL, 0x2e7f84151c31a5c2ULL, 0x9f7f6d76b950f9bfULL, 0xa8bb6d80U},
    {65025, 255, 0x915263c671b28809ULL, 0xa815378e7ad762fdULL, 0xabec6dc9b669f559ULL, 0xd17c928c5342477fULL, 0x745130b795254ad5ULL, 0x8c5db926fe88f8baULL, 0x742a95c953e6d974ULL, 0x17f148e9U},
    {65536, 256, 0x2b67cdd38c307a5eULL, 0x0cb1d45bb5c9fe1cULL, 0x800baf2a02ec18adULL, 0x6531c1fe32bcb417ULL, 0x8c970d8df8cdbeb4ULL, 0x917ba5fc67e72b40ULL, 0x4b65e4e263e0a426ULL, 0xbfd94880U},
    {66049, 257, 0x2d107419073b9cd0ULL, 0xa96db0740cef8f54ULL, 0xec41ee91b3ecdc1bULL, 0xffe319654c8e7ebcULL, 0x6a67b8f13ead5a72ULL, 0x6dd10a34f80d532fULL, 0x06e9cfaece9fbca4ULL, 0xbb1fa7f3U},
    {88804, 298, 0x74c0b8a6821faafeULL, 0xabac39d7491370e7ULL, 0xfaf0b2a48a4e6aedULL, 0x967e970df9673d2aULL, 0xd465247cffa415c0ULL, 0x33a1df0ca1107722ULL, 0x49fc2a10adce4a32ULL, 0xf6a9fbf8U},
    {0, 1000, 0x6b9e250d097cafe3ULL, 0x93bb5534918d6f8fULL, 0x8ac43d4a07f9d93aULL, 0x69ae3b8b34182048ULL, 0x8a117852b19cbaa7ULL, 0xf59898cc2927bb13ULL, 0xe44901b99875d8fdULL, 0x0382ce5aU},
    {0, 4096, 0xe5a6f3dc659b0c89ULL, 0x6b7c9dd30fc5788bULL, 0x629919e06392457bULL, 0x14d5e8c6a35fbf29ULL, 0x94f5f5ec7dd52e20ULL, 0x86776d0b4ec15fffULL, 0x498636637ba2aadaULL, 0xdd08966dU},
    {0, 65537, 0x3ab97a899843ed95ULL, 0x81e710e77238c9efULL, 0x083c29b2a785619cULL, 0x56158ffaff5bdbc2ULL, 0x50dd2960c1f08bbcULL, 0x5f9ddee5215f0aa0ULL, 0xfbe7dea16efa6c35ULL, 0xe61de0c9U},
    {0, 1048576, 0x5fb5e48ac7b7fa4fULL, 0xa96170f08f5acbc7ULL, 0xbbf5c63d4f52a1e5ULL, 0x6cc09e60700563e9ULL, 0xd18f23221e964791ULL, 0xffc23eeef7af26ebULL, 0x693a954a3622a315ULL, 0x5398210cU},
};

}  // namespace

TEST(CommonsHashCityTest, MatchesTheReferenceTable) {
    const std::vector<char>& data = test_data();
    // The checks are EXPECT, not ASSERT, so a mismatch does not end the loop. One run lists each
    // row and function that differs, which tells a fault in one length class from a general one.
    for (const Row& row : kRows) {
        SCOPED_TRACE(testing::Message() << "offset " << row.offset << " length " << row.length);
        // Points into the data with no terminator after the slice; the length comes from the row.
        // Offsets such as 1, 9 and 25 are odd, so unaligned input is covered here too.
        const char* s = data.data() + row.offset;
        // The rows of 16 and 17, 32 and 33, and 64 and 65 bytes lie on either side of the lengths
        // where this function changes its method.
        EXPECT_EQ(CityHash64(s, row.length), row.h64);
        EXPECT_EQ(CityHash64WithSeed(s, row.length, kSeed0), row.h64_seed);
        EXPECT_EQ(CityHash64WithSeeds(s, row.length, kSeed0, kSeed1), row.h64_seeds);
        const uint128 h = CityHash128(s, row.length);
        EXPECT_EQ(Uint128Low64(h), row.h128_low);
        EXPECT_EQ(Uint128High64(h), row.h128_high);
        // The rows of 127 and 128 bytes lie on either side of this function's switch to its loop
        // for long input.
        const uint128 hs = CityHash128WithSeed(s, row.length, uint128(kSeed0, kSeed1));
        EXPECT_EQ(Uint128Low64(hs), row.h128_seed_low);
        EXPECT_EQ(Uint128High64(hs), row.h128_seed_high);
        // Here the changes of method fall between 4 and 5, 12 and 13, and 24 and 25 bytes, and the
        // table has a row for each of these lengths.
        EXPECT_EQ(CityHash32(s, row.length), row.h32);
    }
}

// The seeds the SDK's services use, on texts of the kind they hash.
TEST(CommonsHashCityTest, SeededTextsAndAlignment) {
    EXPECT_EQ(CityHash64WithSeed("", 0, 7), 0x02cbb1b463406dcdULL);
    // 16 is the length without the terminating null; counting that too would hash one more byte
    // and give another value.
    EXPECT_EQ(CityHash64WithSeed("rtc.example.test", 16, 17), 0x2a7c7713ce7bf5f6ULL);
    // The input is read byte-wise: any alignment gives the same value.
    const std::string text = "policy.example.test/v1/config?appid=0123456789abcdef0123456789abcdef";
    // Eight spare bytes leave room for the largest shift, as 7 + text.size() still fits.
    std::vector<char> shifted(text.size() + 8);
    // Shifts 1 to 7 try each other position within an eight-byte word, counted from the buffer's
    // start. The text has 68 characters, more than 64, so it is the path for long input that gets
    // tried.
    for (size_t shift = 1; shift < 8; ++shift) {
        // Copied afresh for each shift, which leaves bytes of the earlier copy in front. The hash
        // must depend only on the bytes from shift onwards.
        std::memcpy(shifted.data() + shift, text.data(), text.size());
        EXPECT_EQ(CityHash64WithSeed(shifted.data() + shift, text.size(), 17),
                  CityHash64WithSeed(text.data(), text.size(), 17));
    }
}
