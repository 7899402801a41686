/*
 * Cuts encoded frames into small fragments for sending and, on the other side, turns fragments
 * back into decoded pictures for one remote user. An arriving fragment is checked, placed in its
 * pending frame by index, and the fragment that fills the frame sends it on to be joined, checked
 * and decoded. Whatever breaks the chain of frames sets needKey_, and from then on only a key
 * frame is decoded, while requests for one are spaced out. Frame words wrap at 24 bits, so their
 * order is judged by frameDistance and not by plain comparison.
 */
#include "video_receiver.h"

#include <algorithm>

#include "video_pattern.h"

namespace orvex::engine {

bool fragmentFrame(const uint8_t* data, size_t size, bool key, std::vector<std::vector<uint8_t>>& fragments) {
    fragments.clear();
    constexpr size_t kBody = kMaxFragmentBytes - kFragmentHeaderBytes;
    // Rounds up, with at least one fragment so that an empty frame still sends a header. With 996
    // body bytes per fragment, 2000 bytes give (2000 + 995) / 996 = 3 fragments, the last holding
    // 8 bytes.
    const size_t count = std::max<size_t>(1, (size + kBody - 1) / kBody);
    if (count > kMaxFragmentsPerFrame) return false;
    fragments.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t from = i * kBody;
        const size_t n = std::min(kBody, size - std::min(size, from));
        std::vector<uint8_t> fragment(kFragmentHeaderBytes + n);
        fragment[0] = key ? kFragmentKeyFlag : 0;
        fragment[1] = static_cast<uint8_t>(i);
        fragment[2] = static_cast<uint8_t>(count);
        fragment[3] = kCodecVp8;
        if (n > 0) std::copy(data + from, data + from + n, fragment.begin() + kFragmentHeaderBytes);
        fragments.push_back(std::move(fragment));
    }
    return true;
}

bool parseFragment(const uint8_t* data, size_t size, FragmentHeader& header) {
    if (data == nullptr || size < kFragmentHeaderBytes || size > kMaxFragmentBytes) return false;
    header.key = (data[0] & kFragmentKeyFlag) != 0;
    header.index = data[1];
    header.count = data[2];
    header.codec = data[3];
    return header.count > 0 && header.count <= kMaxFragmentsPerFrame && header.index < header.count &&
           header.codec == kCodecVp8;
}

bool keyFrameSizeAllowed(int width, int height) {
    const int longer = std::max(width, height);
    const int shorter = std::min(width, height);
    return shorter > 0 && longer <= kMaxVideoWidth && shorter <= kMaxVideoHeight;
}

// The subtraction wraps with the words: 0 minus 0xFFFFFF gives 1, so word 0 counts as the one
// after 0xFFFFFF, and the reverse gives -1.
int32_t frameDistance(uint32_t a, uint32_t b) {
    const uint32_t d = (a - b) & kFrameWordMask;
    return d >= 0x800000u ? static_cast<int32_t>(d) - 0x1000000 : static_cast<int32_t>(d);
}

// A loss of zero must not set needKey_, since dropOlderThan calls this even when it dropped
// nothing.
void VideoReceiver::lose(uint64_t frames) {
    if (frames == 0) return;
    lostFrames_ += frames;
    needKey_ = true;
}

bool VideoReceiver::keyRequestDue(int64_t nowMs) {
    if (!needKey_) return false;
    // requested_ lets the first request out at once, whatever the clock's starting value; the
    // spacing applies from the second one on.
    if (requested_ && nowMs - lastRequestMs_ < kKeyRequestSpacingMs) return false;
    requested_ = true;
    lastRequestMs_ = nowMs;
    ++keyRequests_;
    return true;
}

// Frames still pending before a complete one will not be decoded any more.
void VideoReceiver::dropOlderThan(uint32_t word) {
    uint64_t lost = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (frameDistance(it->first, word) < 0) {
            ++lost;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    lose(lost);
}

// Returning early leaves accepted false, which tells the caller that the fragment was dropped.
VideoReceiver::Result VideoReceiver::push(uint32_t frameWord, const uint8_t* data, size_t size, int64_t nowMs) {
    Result result;
    FragmentHeader header;
    if (!parseFragment(data, size, header)) return result;
    const uint32_t word = frameWord & kFrameWordMask;
    if (haveNewest_) {
        const int32_t distance = frameDistance(word, newest_);
        if (distance < -kFrameWindowBehind || distance > kFrameWindowAhead) {
            // A restarted sender begins with a key frame: follow it from there.
            if (!header.key) return result;
            lose(pending_.size());
            pending_.clear();
            // Lets this fragment's word become the newest one below even when it lies behind the
            // old one, as after a restart that counts from zero.
            haveNewest_ = false;
        } else if (!needKey_ && frameDistance(word, expected_) < 0) {
            return result;  // late: its frame was decoded or given up
        }
    }

    auto it = pending_.find(word);
    if (it == pending_.end()) {
        if (static_cast<int>(pending_.size()) >= kMaxPendingFrames) {
            // The oldest incomplete frame gives way.
            auto oldest = pending_.begin();
            for (auto p = pending_.begin(); p != pending_.end(); ++p) {
                if (frameDistance(p->first, oldest->first) < 0) oldest = p;
            }
            // A word older than all pending ones is refused, so it cannot push out a newer frame.
            if (frameDistance(word, oldest->first) < 0) return result;
            pending_.erase(oldest);
            lose(1);
        }
        Pending frame;
        frame.count = header.count;
        frame.key = header.key;
        frame.parts.resize(header.count);
        it = pending_.emplace(word, std::move(frame)).first;
    }
    Pending& frame = it->second;
    const size_t body = size - kFragmentHeaderBytes;
    // parseFragment keeps the index below 64, so the shift stays within the mask.
    const uint64_t bit = uint64_t{1} << header.index;
    // The first fragment to arrive fixes the frame's count and key flag. One that disagrees is
    // dropped, and so is a repeated index, which would otherwise count twice in received and
    // complete the frame with a part still empty.
    if (frame.count != header.count || frame.key != header.key || (frame.mask & bit) != 0 ||
        frame.bytes + body > kMaxFrameBytes) {
        return result;
    }
    frame.parts[header.index].assign(data + kFragmentHeaderBytes, data + size);
    frame.mask |= bit;
    frame.bytes += body;
    ++frame.received;
    result.accepted = true;
    period_.bytesReceived += static_cast<uint32_t>(size);
    if (!haveNewest_ || frameDistance(word, newest_) > 0) newest_ = word;
    haveNewest_ = true;

    if (frame.received == frame.count) {
        // Moved out before the erase, which ends the life of what `frame` refers to; completeFrame
        // then erases other entries of the map itself.
        Pending done = std::move(frame);
        pending_.erase(it);
        completeFrame(word, done, nowMs, result);
    }
    return result;
}

void VideoReceiver::completeFrame(uint32_t word, Pending& done, int64_t nowMs, Result& result) {
    result.completed = true;
    ++period_.framesReceived;
    lastFrameMs_ = nowMs;
    interrupted_ = false;
    // Comes before the decision to decode: if word 5 is still incomplete when word 6 completes, 5
    // is given up and needKey_ is set, so 6 is decoded only if it is a key frame.
    dropOlderThan(word);

    frame_.clear();
    frame_.reserve(done.bytes);
    for (const std::vector<uint8_t>& part : done.parts) frame_.insert(frame_.end(), part.begin(), part.end());

    // The decoder takes a key frame by the payload's own tag bit, whatever
    // the fragment header says, so the size check follows that bit too.
    const bool vp8Key = !frame_.empty() && (frame_[0] & 1) == 0;
    int width = 0;
    int height = 0;
    if (vp8Key) {
        // Without its start code the size below is not there to read.
        if (!isVp8KeyFrame(frame_.data(), frame_.size())) {
            lose(1);
            result.requestKey = keyRequestDue(nowMs);
            return;
        }
        // The decoder sizes its buffers from these 14-bit fields: a few bytes
        // could otherwise ask for a 16383 x 16383 picture.
        width = (frame_[6] | (frame_[7] << 8)) & 0x3FFF;
        height = (frame_[8] | (frame_[9] << 8)) & 0x3FFF;
        if (!keyFrameSizeAllowed(width, height)) {
            ++oversizedKeyFrames_;
            lose(1);
            result.requestKey = keyRequestDue(nowMs);
            return;
        }
    }
    const bool key = done.key && vp8Key;
    // Reported before decoding, so the caller can see firstComplete and the size even when the
    // decoder then fails on the frame.
    if (key && !sawComplete_) {
        sawComplete_ = true;
        result.firstComplete = true;
        result.keyWidth = width;
        result.keyHeight = height;
    }
    // A delta frame builds on the one before it, so it is decoded only as the direct successor of
    // the last decoded frame.
    if (!key && (needKey_ || word != expected_)) {
        // With needKey_ set the distance can be zero or negative; the minimum of 1 keeps the cast
        // from turning that into a huge count.
        lose(static_cast<uint64_t>(std::max(1, frameDistance(word, expected_))));
        result.requestKey = keyRequestDue(nowMs);
        return;
    }
    const vpx_image_t* image = decoder_.decode(frame_.data(), frame_.size());
    if (image == nullptr) {
        lose(1);
        result.requestKey = keyRequestDue(nowMs);
        return;
    }
    // needKey_ and expected_ move on only after a successful decode, so a failed key frame leaves
    // the receiver still waiting for one.
    needKey_ = false;
    expected_ = (word + 1) & kFrameWordMask;
    ++period_.framesDecoded;
    ++decodedTotal_;
    result.decoded = image;
    if (!sawDecoded_) {
        sawDecoded_ = true;
        result.firstDecoded = true;
    }
}

}  // namespace orvex::engine
