/*
 * Runs two engines in one process and sends A's video pattern to B. Listeners stand in for the
 * network: one hands A's fragments to B, the other hands B's RTCP back to A, and both keep copies
 * for the tests to inspect. The fixture initialises the engines, attaches the listeners, sets
 * 320x240 at 15 frames a second and starts both calls; a test that needs pictures then starts the
 * capture itself. Results are read from engine counters, from the statistics a tick() produces and
 * from the listeners' copies. Engine threads run meanwhile, so tests wait for counts and stop the
 * capture before comparing totals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "video_helpers.h"

namespace {

using namespace audiotest;
using namespace videotest;

constexpr unsigned kAUid = 7;  // A as B sees it
constexpr unsigned kBUid = 9;  // B as A sees it
// Positions in the engine's counters as counter() reads them; they must follow the engine's own
// numbering.
constexpr int kDecoded = 29;
constexpr int kEncoded = 28;
constexpr int kDroppedFragments = 19;
constexpr int kIgnoredRtcp = 18;

// Collects trace lines under a lock, since they may come from an engine thread. copy() returns a
// snapshot that can be searched without holding it.
struct TraceRecorder : orvex::media::ITraceCallback {
    void onTraceMessage(intptr_t, const char* text, intptr_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(text, static_cast<size_t>(length));
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A's pattern to B through listeners wired as the SDK's media path would.
class VideoCall : public ::testing::Test {
protected:
    void SetUp() override {
        a = create("{\"playout\":\"null\"}");
        b = create("{\"playout\":\"null\"}");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        va = a->getVideoEngine();
        vb = b->getVideoEngine();
        ASSERT_NE(va, nullptr);
        ASSERT_NE(vb, nullptr);
        // Fragments from A enter B under A's uid, and RTCP from B enters A under B's uid. Both
        // directions are wired before the calls start, so nothing sent is missed.
        toB.receiver = vb;
        toB.uid = kAUid;
        toA.rtcpReceiver = va;
        toA.rtcpUid = kBUid;
        EXPECT_EQ(va->attachListener(&toB), 0);
        EXPECT_EQ(vb->attachListener(&toA), 0);
        EXPECT_EQ(va->setSize(320, 240), 0);
        EXPECT_EQ(va->setFrameRate(0, 15), 0);
        ASSERT_EQ(a->startCall(), 0);
        ASSERT_EQ(b->startCall(), 0);
    }
    void TearDown() override {
        // A goes first: its capture delivers into B's video engine through toB, so B has to
        // outlive it. va and vb dangle from here on.
        a.reset();
        b.reset();
    }
    // Makes an engine ready for a call, or returns null if any step fails, in which case EnginePtr
    // disposes of the engine. The device file lasts only for this call, so the engine must have
    // read it by the time initVideo() returns.
    EnginePtr create(const std::string& json) {
        DeviceFile file(json);
        EnginePtr chat(engine.createChatEngine(nullptr, nullptr));
        if (chat == nullptr || chat->init(&observer) != 0 || chat->initVideo() != 0) return nullptr;
        return chat;
    }

    EngineLibrary engine;
    NullObserver observer;
    Listener toB;  // A's listener
    Listener toA;  // B's listener
    EnginePtr a, b;
    // Borrowed from a and b, which own them.
    IVideoEngine* va = nullptr;
    IVideoEngine* vb = nullptr;
};

TEST_F(VideoCall, BDecodesAsPatternAtTheRateSet) {
    orvex::media::ITraceService* trace = engine.createTraceService();
    ASSERT_NE(trace, nullptr);
    testsupport::TempDir dir;
    TraceRecorder lines;
    ASSERT_TRUE(trace->start(dir.file("orvexsdk.log").c_str(), 1 << 20, 0xFFFF));
    trace->setCallback(&lines);

    ASSERT_EQ(va->startCapture(0), 0);
    EXPECT_TRUE(va->isCapturing());
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= 10; }));
    // These ticks close the start-up period, so the second pair reports only the frames that
    // follow.
    va->tick();
    vb->tick();

    // A period of 90 decoded frames, six seconds at the rate set (a late
    // capture loop catches up by at most one second): the ticks' own
    // intervals measure it, so the rate holds on a loaded machine.
    const uint32_t d0 = counter(b.get(), kDecoded);
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= d0 + 90; }, std::chrono::seconds(60)));

    va->tick();
    vb->tick();
    const std::vector<StatCall> aStats = toB.copy(toB.stats);
    const std::vector<StatCall> bStats = toA.copy(toA.stats);
    ASSERT_EQ(aStats.size(), 2u) << "one statistics call per tick";
    ASSERT_EQ(bStats.size(), 2u);
    const auto& local = aStats[1].local.words;
    // In milliseconds: 90 frames at 15 a second take 6000, a capture loop catching up can save
    // 1000, and 500 more is slack.
    EXPECT_GE(local[25], 4500u) << "the interval";
    // Frames over the measured interval, not over an assumed one: 90 * 1000 / 6000 is 15.
    EXPECT_NEAR(local[4] * 1000.0 / local[25], 15.0, 2.0) << "frames sent";
    EXPECT_GT(local[3], local[4] * 100) << "bytes sent";
    EXPECT_EQ(local[10] + local[11] + local[13], 0u) << "no low stream";
    EXPECT_EQ(local[17], local[4]) << "frames encoded";
    EXPECT_GT(local[18], 0u) << "mean encode time";
    EXPECT_GE(local[19], local[18]) << "longest encode time";
    // Key frames come every 75 frames, so a stretch of 90 holds at least one.
    EXPECT_GE(local[24], 1u) << "key frames: at least the 5-second one";
    EXPECT_TRUE(aStats[1].remotes.empty());
    ASSERT_EQ(bStats[1].remotes.size(), 1u);
    const auto& remote = bStats[1].remotes[0].words;
    EXPECT_EQ(remote[0], kAUid);
    EXPECT_GE(remote[13], 4500u);
    EXPECT_NEAR(remote[2] * 1000.0 / remote[13], 15.0, 2.0) << "frames received";
    EXPECT_EQ(remote[4], remote[2]) << "each decoded";
    EXPECT_GE(remote[4], 90u) << "the period holds the frames waited for";
    EXPECT_GT(remote[3], remote[2] * 100) << "bytes received";
    EXPECT_EQ(remote[8], 0u) << "nothing rendered without a view";

    // Stopped before the fragments are copied, so that the list and B's decoded count can be
    // compared exactly below.
    a->setBoolParameter("che.video.local.capture", false);
    EXPECT_FALSE(va->isCapturing());
    const std::vector<Fragment> sent = toB.copy(toB.fragments);

    // What crossed: numbered frames of fragments with the engine's descriptor.
    ASSERT_FALSE(sent.empty());
    for (size_t i = 0; i < sent.size(); ++i) {
        const Fragment& f = sent[i];
        // The header is 4 bytes, so 5 is the least that carries any payload; the upper limit of
        // 1000 includes the header.
        ASSERT_GE(f.data.size(), 5u);
        EXPECT_LE(f.data.size(), 1000u);
        const bool key = (f.data[0] & 1) != 0;
        EXPECT_EQ(f.byteA, f.data[1]);
        EXPECT_EQ(f.byteB, f.data[2]);
        EXPECT_EQ(f.c, 1);
        EXPECT_EQ(f.d, key ? 0 : 2);
        EXPECT_EQ(f.e + f.f + f.g, 0);
        // Index 0 opens a new frame, whose number is one above the last. Numbers are 24 bits wide:
        // 0xFFFFFF is followed by 0.
        if (i > 0 && f.byteA == 0) {
            EXPECT_EQ(f.frameWord, (sent[i - 1].frameWord + 1) & 0xFFFFFF);
        }
    }
    EXPECT_EQ(sent.front().frameWord, 0u);
    EXPECT_TRUE(sent.front().data[0] & 1) << "a key frame first";

    // The frames as B had them, read by ffmpeg's tools.
    const std::vector<Frame> frames = reassemble(sent);
    EXPECT_EQ(counter(b.get(), kDecoded), frames.size()) << "B decoded every frame A sent";
    const std::string path = dir.file("b.ivf");
    testsupport::writeFile(path, ivf(frames, 320, 240, 15));
    std::string out;
    ASSERT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                      path + "'",
                  out),
              0);
    EXPECT_EQ(out, "vp8,320,240\n");
    // ffmpeg can log decoding errors and still exit with 0, so its messages are captured too and
    // must be empty.
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", out), 0);
    EXPECT_EQ(out, "") << "decoded without error";

    // First frames, once each.
    EXPECT_EQ(toB.copy(toB.firstLocal), (std::vector<std::array<int, 3>>{{0, 320, 240}}));
    EXPECT_EQ(toA.copy(toA.firstRemote), (std::vector<std::array<int, 3>>{{static_cast<int>(kAUid), 320, 240}}));
    EXPECT_EQ(toA.copy(toA.firstDecoded), (std::vector<std::array<int, 3>>{{static_cast<int>(kAUid), 320, 240}}));
    EXPECT_TRUE(toA.copy(toA.rtcp).empty()) << "no loss, no key-frame request";

    // B's tick wrote the user's line.
    const std::vector<std::string> written = lines.copy();
    // Takes the first match, which comes from B's first tick; at least 10 frames had been decoded
    // by then. The audio counts are 0 because no audio transport is attached.
    const auto line = std::find_if(written.begin(), written.end(), [](const std::string& text) {
        return text.find("[engine] uid 7 audio decoded 0 played 0 video decoded ") != std::string::npos;
    });
    ASSERT_NE(line, written.end());
    // rendered starts at 99 so that the expected 0 can only come from the parsed line.
    unsigned decoded = 0, rendered = 99;
    ASSERT_EQ(std::sscanf(line->c_str() + line->find("video decoded"), "video decoded %u rendered %u", &decoded, &rendered), 2);
    EXPECT_GE(decoded, 10u);
    EXPECT_EQ(rendered, 0u);
    // The service must let go of the recorder before that local is destroyed.
    trace->setCallback(nullptr);
    trace->release();
}

TEST_F(VideoCall, SendingFollowsTheCallAndTheSendKey) {
    ASSERT_EQ(va->startCapture(0), 0);
    ASSERT_TRUE(waitFor([&] { return counter(a.get(), kEncoded) >= 3; }));
    EXPECT_EQ(a->setBoolParameter("che.video.local.send", false), 0);
    // The capture thread may be inside one frame: wait for the count to hold for a while of frames.
    uint32_t encoded = counter(a.get(), kEncoded);
    // Compares the count with that of the previous poll, and if they agree looks again after 300
    // ms, over four frame periods at 15 a second. It updates encoded as it goes, so the settled
    // count is the base for the check that sending resumes.
    ASSERT_TRUE(waitFor([&] {
        const uint32_t now = counter(a.get(), kEncoded);
        const bool still = now == encoded;
        encoded = now;
        if (still) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return still && counter(a.get(), kEncoded) == now;
    }));
    EXPECT_TRUE(va->isCapturing()) << "capture goes on";
    EXPECT_EQ(a->setBoolParameter("che.video.local.send", true), 0);
    ASSERT_TRUE(waitFor([&] { return counter(a.get(), kEncoded) > encoded; }));
    // Ending the call ends neither the capture nor its isCapturing() state.
    ASSERT_EQ(a->stopCall(), 0);
    EXPECT_TRUE(va->isCapturing());
}

TEST_F(VideoCall, ALostFragmentBringsOneKeyFrameRequestAndDecodingResumes) {
    constexpr uint32_t kLostFrame = 20;  // a delta frame: key frames are 0, then every 75
    // Losing the first fragment is enough to make frame 20 impossible to complete.
    toB.dropFragment = [](const Fragment& f) { return f.frameWord == kLostFrame && f.byteA == 0; };
    ASSERT_EQ(va->startCapture(0), 0);
    // Only frames 0 to 19 can be decoded before the loss, so a count of 40 proves that decoding
    // resumed.
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= 40; }));
    a->setBoolParameter("che.video.local.capture", false);

    const auto requests = toA.copy(toA.rtcp);
    // One request, although the delta frames after the lost one cannot be decoded either until a
    // key frame arrives.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, kAUid) << "to the sender";
    EXPECT_EQ(requests[0].second.size(), 4u);
    std::vector<uint32_t> keys;
    for (const Frame& frame : reassemble(toB.copy(toB.fragments))) {
        if (frame.key) keys.push_back(frame.word);
    }
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], 0u);
    EXPECT_GT(keys[1], kLostFrame) << "the key frame the request asked for";
    // The new key frame must be one of 21 to 24. The periodic one at 75 would come far too late to
    // pass for the answer.
    EXPECT_LT(keys[1], kLostFrame + 5);
    // A took the request as one it knows and did not count it as ignored.
    EXPECT_EQ(counter(a.get(), kIgnoredRtcp), 0u);
}

TEST_F(VideoCall, BadFragmentsAreDroppedAndCounted) {
    // Builds a 4-byte header of flags, index, count and codec, followed by body bytes of filler.
    auto fragment = [](uint8_t flags, uint8_t index, uint8_t count, uint8_t codec, size_t body) {
        std::vector<uint8_t> bytes{flags, index, count, codec};
        bytes.resize(4 + body, 0x55);
        return bytes;
    };
    // One good key fragment first sets the window.
    const std::vector<uint8_t> good = fragment(1, 0, 2, 0, 100);
    VideoFrameDesc desc;
    desc.data = good.data();
    desc.length = static_cast<uint32_t>(good.size());
    // Index 0 of 2, so frame 1000 stays incomplete. The cases below with a different count or a
    // repeated index need it still open.
    desc.frameWord = 1000;
    EXPECT_EQ(vb->deliverFrame(kAUid, &desc), 0);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t word;
    };
    // Each entry breaks one rule. The sizes include the header: a body of 997 makes 1001 bytes,
    // one over the limit. The last two lie outside the window around frame 1000.
    const std::vector<Case> cases = {
        {"short header", {1, 0, 1}, 1001},
        {"empty", {}, 1001},
        {"index equals count", fragment(0, 2, 2, 0, 10), 1001},
        {"count 0", fragment(0, 0, 0, 0, 10), 1001},
        {"count over 64", fragment(0, 0, 65, 0, 10), 1001},
        {"payload over 1000 bytes", fragment(0, 0, 2, 0, 997), 1001},
        {"unknown codec", fragment(0, 0, 2, 1, 10), 1001},
        {"count unlike the frame's", fragment(1, 1, 3, 0, 10), 1000},
        {"same index twice", fragment(1, 0, 2, 0, 10), 1000},
        {"frame word far ahead", fragment(0, 0, 2, 0, 10), 1000 + 5000},
        {"frame word far behind", fragment(0, 0, 2, 0, 10), 1000 - 500},
    };
    for (const Case& c : cases) {
        const uint32_t dropped = counter(b.get(), kDroppedFragments);
        // data() of an empty vector need not be null, so the empty case passes null explicitly.
        desc.data = c.bytes.empty() ? nullptr : c.bytes.data();
        desc.length = static_cast<uint32_t>(c.bytes.size());
        desc.frameWord = c.word;
        EXPECT_EQ(vb->deliverFrame(kAUid, &desc), -2) << c.name;
        // The counter moves by exactly one, so no fragment is counted twice or refused silently.
        EXPECT_EQ(counter(b.get(), kDroppedFragments), dropped + 1) << c.name;
    }
    // A missing descriptor is a caller's error with a code of its own, unlike the -2 for a bad
    // fragment.
    EXPECT_EQ(vb->deliverFrame(kAUid, nullptr), -1);

    // A payload of exactly 1000 bytes is a fragment like any other.
    const std::vector<uint8_t> full = fragment(0, 0, 2, 0, 996);
    desc.data = full.data();
    desc.length = static_cast<uint32_t>(full.size());
    desc.frameWord = 1001;
    const uint32_t dropped = counter(b.get(), kDroppedFragments);
    // 996 + 4 bytes is exactly the limit. It also shows that the refused fragments for frame 1001
    // left nothing behind that blocks it.
    EXPECT_EQ(vb->deliverFrame(kAUid, &desc), 0);
    EXPECT_EQ(counter(b.get(), kDroppedFragments), dropped);

    // Other RTCP is counted and ignored.
    const uint8_t other[] = {1, 2, 3, 4, 5};
    // Five bytes that are no key-frame request: the call succeeds and only the counter shows them.
    EXPECT_EQ(va->deliverRtcp(kBUid, other, sizeof other), 0);
    EXPECT_EQ(counter(a.get(), kIgnoredRtcp), 1u);
}

TEST_F(VideoCall, ARemoteUserSilentForThreeSecondsIsInterruptedOnce) {
    ASSERT_EQ(va->startCapture(0), 0);
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= 3; }));
    a->setBoolParameter("che.video.local.capture", false);
    // Right after the last frame the silence is far below three seconds, so this tick must report
    // nothing.
    vb->tick();
    EXPECT_TRUE(toA.copy(toA.interrupted).empty());
    const auto lastFrame = toB.copy(toB.lastDelivering);
    // Ticks until 3 s passed; the interruption comes with the first tick after.
    ASSERT_TRUE(waitFor([&] {
        vb->tick();
        return !toA.copy(toA.interrupted).empty();
    }));
    // Measured from the last delivery the listener saw, so an interruption reported too early
    // fails here.
    EXPECT_GE(std::chrono::steady_clock::now() - lastFrame, std::chrono::milliseconds(3000));
    // The user is still silent, and a further tick must not report it again.
    vb->tick();
    EXPECT_EQ(toA.copy(toA.interrupted), std::vector<unsigned>{kAUid});
}

TEST_F(VideoCall, CodecTypesAndSettings) {
    struct Case {
        int type;
        int result;
    };
    // The refused types come last, so the capture below also shows that a refusal leaves the codec
    // in use unchanged.
    for (const Case c : {Case{0, 0}, Case{6, 0}, Case{1, -2}, Case{7, -2}, Case{3, -2}}) {
        EXPECT_EQ(va->setCodec(c.type), c.result) << c.type;
    }
    // An odd width, then a size too small and one too large.
    EXPECT_EQ(va->setSize(321, 240), -2);
    EXPECT_EQ(va->setSize(8, 8), -2);
    EXPECT_EQ(va->setSize(4096, 2160), -2);
    EXPECT_EQ(va->setFrameRate(0, 0), -2);
    EXPECT_EQ(va->setBitrate(500000), 0);
    EXPECT_EQ(va->setBitrate(-1), -2);
    EXPECT_EQ(va->switchStream(kBUid, 1), 0);
    EXPECT_EQ(va->switchStream(kBUid, 3), -2);
    EXPECT_EQ(va->option28(42), 0);
    EXPECT_EQ(va->query(), 42) << "reads back what 28 recorded";
    EXPECT_EQ(va->afterAttach(0), 0);
    EXPECT_EQ(va->option35(kBUid, 200), 0);

    // After H.264 was refused, VP8 is what goes out.
    ASSERT_EQ(va->startCapture(0), 0);
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= 1; }));
}

}  // namespace

namespace {

TEST_F(VideoCall, ANewSizeGoesOnWithAKeyFrameOfThatSize) {
    ASSERT_EQ(va->startCapture(0), 0);
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= 5; }));
    ASSERT_EQ(va->setSize(160, 120), 0);
    const uint32_t decoded = counter(b.get(), kDecoded);
    // Ten more frames carry the run past the change of size, yet it needs only about fifteen in
    // all, well short of the periodic key frame at 75.
    ASSERT_TRUE(waitFor([&] { return counter(b.get(), kDecoded) >= decoded + 10; }));
    a->setBoolParameter("che.video.local.capture", false);
    std::vector<int> widths;
    for (const Frame& frame : reassemble(toB.copy(toB.fragments))) {
        // A VP8 key frame holds its width in bytes 6 and 7, low byte first, in 14 bits; the mask
        // drops the two scaling bits above them. For 320 the bytes are 0x40 and 0x01: 64 + 256.
        if (frame.key) widths.push_back(frame.data[6] | ((frame.data[7] & 0x3F) << 8));
    }
    // One key frame opens the stream and one answers the new size; nothing else should have caused
    // another.
    EXPECT_EQ(widths, (std::vector<int>{320, 160}));
    EXPECT_TRUE(toA.copy(toA.rtcp).empty()) << "B never lost its way";
}

}  // namespace
