#pragma once
// How encoded frames cross the SDK: fragments of at most kMaxFragmentBytes
// that start with a 4-byte header of their own (key flag, index, count,
// codec), so reassembly never depends on the descriptor bytes some transport
// formats rewrite; and one remote user's receiving side: reassembly by frame
// word, loss detection, decoding and the period's counters. A receiver lives
// under the video engine's receive lock; time comes in as an argument.
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "video_codec.h"

namespace orvex::engine {

constexpr int kFragmentHeaderBytes = 4;
constexpr int kMaxFragmentBytes = 1000;  // header included
constexpr int kMaxFragmentsPerFrame = 64;
constexpr int kMaxPendingFrames = 8;
constexpr size_t kMaxFrameBytes = 1 << 20;
constexpr uint32_t kFrameWordMask = 0xFFFFFF;
constexpr uint8_t kFragmentKeyFlag = 0x01;
constexpr uint8_t kCodecVp8 = 0;
// Frames this far from the newest one seen belong to no stream we follow;
// only a key frame starts following again from there.
constexpr int32_t kFrameWindowBehind = 64;
constexpr int32_t kFrameWindowAhead = 256;
constexpr int64_t kKeyRequestSpacingMs = 500;

// The key-frame request sent through IVideoListener slot 1 and understood by
// deliverRtcp.
constexpr std::array<uint8_t, 4> kKeyFrameRequest = {'K', 'F', 'R', 1};

struct FragmentHeader {
    bool key = false;
    uint8_t index = 0;
    uint8_t count = 0;
    uint8_t codec = 0;
};

// Splits one encoded frame; false (and nothing) when it needs more than
// kMaxFragmentsPerFrame fragments.
bool fragmentFrame(const uint8_t* data, size_t size, bool key, std::vector<std::vector<uint8_t>>& fragments);
// False for a header that must not be used: short, index >= count, count 0
// or over kMaxFragmentsPerFrame, an unknown codec, or over kMaxFragmentBytes.
bool parseFragment(const uint8_t* data, size_t size, FragmentHeader& header);

// Whether a key frame of this size may reach the decoder: no larger than the
// largest size a sender may set, in either orientation.
bool keyFrameSizeAllowed(int width, int height);

// Difference a - b of two 24-bit frame words, in -2^23 .. 2^23-1.
int32_t frameDistance(uint32_t a, uint32_t b);

class VideoReceiver {
public:
    struct Result {
        bool accepted = false;       // the fragment was used; false: dropped (count it)
        bool completed = false;      // it completed a frame
        bool firstComplete = false;  // the first complete key frame since the start
        int keyWidth = 0;            // that frame's size from its header
        int keyHeight = 0;
        const vpx_image_t* decoded = nullptr;  // valid until the next push
        bool firstDecoded = false;
        bool requestKey = false;  // send the sender a key-frame request now
    };

    // Per measuring period; taken by the statistics tick.
    struct Period {
        uint32_t framesReceived = 0;
        uint32_t bytesReceived = 0;
        uint32_t framesDecoded = 0;
        uint32_t framesRendered = 0;
    };

    VideoReceiver() = default;
    bool ok() const { return decoder_.ok(); }

    Result push(uint32_t frameWord, const uint8_t* data, size_t size, int64_t nowMs);
    void countRendered() {
        ++period_.framesRendered;
        ++renderedTotal_;
    }
    Period takePeriod() {
        Period p = period_;
        period_ = {};
        return p;
    }
    int64_t lastFrameMs() const { return lastFrameMs_; }
    bool interrupted() const { return interrupted_; }
    void setInterrupted(bool value) { interrupted_ = value; }
    uint64_t decodedTotal() const { return decodedTotal_; }
    uint64_t renderedTotal() const { return renderedTotal_; }
    uint64_t keyRequests() const { return keyRequests_; }
    uint64_t lostFrames() const { return lostFrames_; }
    // Key frames refused for a size over keyFrameSizeAllowed, never decoded.
    uint64_t oversizedKeyFrames() const { return oversizedKeyFrames_; }

private:
    struct Pending {
        uint8_t count = 0;
        bool key = false;
        uint8_t received = 0;
        uint64_t mask = 0;  // the indexes received
        size_t bytes = 0;
        std::vector<std::vector<uint8_t>> parts;
    };

    void lose(uint64_t frames);
    // Whether to ask for a key frame now: one is needed and the last request
    // is at least kKeyRequestSpacingMs old.
    bool keyRequestDue(int64_t nowMs);
    void dropOlderThan(uint32_t word);
    void completeFrame(uint32_t word, Pending& frame, int64_t nowMs, Result& result);

    VideoDecoder decoder_;
    std::map<uint32_t, Pending> pending_;  // by frame word
    bool haveNewest_ = false;
    uint32_t newest_ = 0;
    bool needKey_ = true;
    uint32_t expected_ = 0;  // the frame that may follow the last decoded one
    bool sawComplete_ = false;
    bool sawDecoded_ = false;
    int64_t lastRequestMs_ = 0;
    bool requested_ = false;
    int64_t lastFrameMs_ = 0;
    bool interrupted_ = false;
    std::vector<uint8_t> frame_;
    Period period_;
    uint64_t decodedTotal_ = 0;
    uint64_t renderedTotal_ = 0;
    uint64_t keyRequests_ = 0;
    uint64_t lostFrames_ = 0;
    uint64_t oversizedKeyFrames_ = 0;
};

}  // namespace orvex::engine
