/*
 * Checks the profile table, its writable row and the bitrate override taken from a JSON profile
 * document. Lookups go through findVideoProfile with a fresh VideoEncoderConfig, whose results are
 * reduced to a Dims value for comparison. The custom row is state shared by the whole process, so
 * the test that expects it to be zero depends on nothing having written it earlier. The remaining
 * cases feed small documents to the override and to the key readers beneath it.
 */
#include "video_profiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvex::rtc;
using namespace orvex::rtc::che;
using orvex::commons::cjson::JsonWrapper;

namespace {

struct Dims {
    int width, height, frameRate, bitrateKbps;
    bool operator==(const Dims& o) const {
        return width == o.width && height == o.height && frameRate == o.frameRate && bitrateKbps == o.bitrateKbps;
    }
};

// Lets googletest print a failed comparison as, for example, 640x480/15/500 and not as raw bytes.
std::ostream& operator<<(std::ostream& os, const Dims& d) {
    return os << d.width << "x" << d.height << "/" << d.frameRate << "/" << d.bitrateKbps;
}

Dims dimsOf(const VideoEncoderConfig& c) { return {c.width, c.height, c.frameRate, c.bitrateKbps}; }

TEST(VideoProfiles, LookupByIdAndOrientation) {
    const JsonWrapper none;
    // Rows found in portrait must come back with width and height swapped. The missing ids probe
    // gaps in the table (1 and 3), the number just past the last row (73) and the one just below
    // the custom id (-2).
    struct Case {
        int id;
        bool landscape;
        bool found;
        Dims dims;
    } cases[] = {
        {40, true, true, {640, 480, 15, 500}},     {40, false, true, {480, 640, 15, 500}},
        {0, true, true, {160, 120, 15, 65}},       {72, true, true, {3840, 2160, 60, 13500}},
        {72, false, true, {2160, 3840, 60, 13500}}, {23, true, true, {424, 240, 15, 220}},
        {1, true, false, {}},                      {3, true, false, {}},
        {73, true, false, {}},                     {-2, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        VideoEncoderConfig out;
        // These three fields are not part of a profile. They get recognisable values so the checks
        // at the end of the loop can prove a lookup leaves them alone, whether it succeeds or not.
        out.codec = 8;
        out.fecLevel = 2;
        out.autoResize = 1;
        EXPECT_EQ(findVideoProfile(none, c.id, c.landscape, out), c.found);
        if (c.found) {
            EXPECT_EQ(dimsOf(out), c.dims);
        } else {
            // The -1 values are what a new config starts with, so seeing them here means a failed
            // lookup wrote nothing.
            EXPECT_EQ(dimsOf(out), (Dims{-1, -1, -1, -1}));
        }
        EXPECT_EQ(out.codec, 8);
        EXPECT_EQ(out.fecLevel, 2);
        EXPECT_EQ(out.autoResize, 1);
    }
}

TEST(VideoProfiles, CustomRowIsZeroUntilSetAndKeepsSixteenBits) {
    const JsonWrapper none;
    VideoEncoderConfig out;
    // Has to run before the first setCustomVideoProfile in the process; afterwards the row no
    // longer holds its initial zeros.
    ASSERT_TRUE(findVideoProfile(none, kCustomVideoProfile, true, out));
    EXPECT_EQ(dimsOf(out), (Dims{0, 0, 0, 0}));

    setCustomVideoProfile(1024, 576, 24, 900);
    ASSERT_TRUE(findVideoProfile(none, -1, true, out));
    EXPECT_EQ(dimsOf(out), (Dims{1024, 576, 24, 900}));
    ASSERT_TRUE(findVideoProfile(none, -1, false, out));
    EXPECT_EQ(dimsOf(out), (Dims{576, 1024, 24, 900}));

    // Each value wraps to a signed 16-bit number: 40000 - 65536 is -25536, 65538 leaves 2, -3 fits
    // unchanged, and 70000 - 65536 is 4464.
    setCustomVideoProfile(40000, 65536 + 2, -3, 70000);
    ASSERT_TRUE(findVideoProfile(none, -1, true, out));
    EXPECT_EQ(dimsOf(out), (Dims{-25536, 2, -3, 4464}));
}

TEST(VideoProfiles, MaxBitRateOverridesOnlyWhenFlaggedAndPositive) {
    // Profile 40 has 500 kbps in the table, so 500 means the override did not apply. Key case does
    // not matter. A limit of 999 bit/s is positive and therefore applies, but divides down to 0.
    // The text "true" is not a boolean, and keys placed outside the audioEngine object are
    // ignored.
    struct Case {
        const char* profile;
        int kbps;
    } cases[] = {
        {R"({"audioEngine":{"rirud":true,"maxBitRateSupported":800000}})", 800},
        {R"({"AUDIOENGINE":{"RIRUD":true,"MAXBITRATESUPPORTED":800000}})", 800},
        {R"({"AudioEngine":{"Rirud":true,"maxbitratesupported":2000000}})", 2000},
        {R"({"audioEngine":{"rirud":true,"maxBitRateSupported":999}})", 0},
        {R"({"audioEngine":{"rirud":true,"maxBitRateSupported":0}})", 500},
        {R"({"audioEngine":{"rirud":true,"maxBitRateSupported":-800000}})", 500},
        {R"({"audioEngine":{"rirud":true}})", 500},
        {R"({"audioEngine":{"rirud":false,"maxBitRateSupported":800000}})", 500},
        {R"({"audioEngine":{"rirud":"true","maxBitRateSupported":800000}})", 500},
        {R"({"audioEngine":{"maxBitRateSupported":800000}})", 500},
        {R"({"audioEngine":true,"rirud":true,"maxBitRateSupported":800000})", 500},
        {R"({})", 500},
        {nullptr, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile ? c.profile : "(no document)");
        JsonWrapper profile;
        // Skipped for the null case, which leaves the wrapper without a document and so tests the
        // invalid-profile path.
        if (c.profile) profile.parse(c.profile);
        VideoEncoderConfig out;
        ASSERT_TRUE(findVideoProfile(profile, 40, true, out));
        EXPECT_EQ(out.bitrateKbps, c.kbps);
        // Shows that the override replaces the bitrate alone.
        EXPECT_EQ(out.width, 640);
    }
    // The custom row is overridden too.
    JsonWrapper profile(R"({"audioEngine":{"rirud":true,"maxBitRateSupported":800000}})");
    VideoEncoderConfig out;
    ASSERT_TRUE(findVideoProfile(profile, -1, true, out));
    EXPECT_EQ(out.bitrateKbps, 800);
}

TEST(VideoProfiles, ProfileKeysFallBackToTheCallersDefault) {
    const JsonWrapper none;
    const JsonWrapper flagOnly(R"({"audioEngine":{"rirud":true}})");
    const JsonWrapper wrongTypes(R"({"audioEngine":{"rirud":1,"maxBitRateSupported":"fast"}})");
    // Carries no "rirud": getMaxBitRateSupported reads the limit regardless of the flag, which
    // only findVideoProfile consults.
    const JsonWrapper limit(R"({"AUDIOENGINE":{"MaxBitRateSupported":300000}})");

    EXPECT_FALSE(getAudioEngineAppFlag(none, false));
    EXPECT_TRUE(getAudioEngineAppFlag(none, true));
    EXPECT_TRUE(getAudioEngineAppFlag(flagOnly, false));
    // The number 1 is not accepted as a boolean. Checking with both defaults proves the result is
    // the default itself and not a converted 1.
    EXPECT_TRUE(getAudioEngineAppFlag(wrongTypes, true));
    EXPECT_FALSE(getAudioEngineAppFlag(wrongTypes, false));

    EXPECT_EQ(getMaxBitRateSupported(none, 540000), 540000);
    EXPECT_EQ(getMaxBitRateSupported(flagOnly, 540000), 540000);
    EXPECT_EQ(getMaxBitRateSupported(limit, 540000), 300000);
    EXPECT_EQ(getMaxBitRateSupported(wrongTypes, 540000), 0);  // present but not a number
    EXPECT_EQ(getAudioEngineInt(limit, "absent", -1), -1);
    EXPECT_FALSE(getAudioEngineBool(limit, "absent", false));
}

}  // namespace
