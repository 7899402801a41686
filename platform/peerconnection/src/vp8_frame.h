#pragma once

#include <cstddef>
#include <cstdint>

namespace tandema {

// The largest far picture a lesson shows; the decoder sizes its buffers from
// a key frame's header, so a few bytes could otherwise ask for 16383 x 16383.
constexpr int kMaxFarWidth = 1920;
constexpr int kMaxFarHeight = 1080;

// What one depayloaded VP8 frame asks of the decoder.
struct Vp8Frame {
    bool key = false;    // the frame tag's own key bit
    bool sized = false;  // a key frame with its start code and size fields
    int width = 0, height = 0;
};

Vp8Frame readVp8Frame(const uint8_t* data, size_t size);

// A key frame the decoder may take: its size is known and within a lesson's
// picture, either way up.
bool vp8FrameAllowed(const Vp8Frame& frame);

}  // namespace tandema
