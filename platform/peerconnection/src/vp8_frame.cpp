#include "vp8_frame.h"

#include <algorithm>

namespace tandema {

Vp8Frame readVp8Frame(const uint8_t* data, size_t size) {
    Vp8Frame frame;
    if (!data || size < 3) return frame;
    // Bit 0 of the 3-byte frame tag clear marks a key frame; it carries the
    // start code 9d 01 2a, then width and height as 16-bit little-endian
    // fields, the top two bits of each a scaling hint.
    frame.key = (data[0] & 1) == 0;
    if (!frame.key || size < 10 || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) return frame;
    frame.sized = true;
    frame.width = (data[6] | (data[7] << 8)) & 0x3FFF;
    frame.height = (data[8] | (data[9] << 8)) & 0x3FFF;
    return frame;
}

bool vp8FrameAllowed(const Vp8Frame& frame) {
    const int longer = std::max(frame.width, frame.height);
    const int shorter = std::min(frame.width, frame.height);
    return frame.key && frame.sized && shorter > 0 && longer <= kMaxFarWidth && shorter <= kMaxFarHeight;
}

}  // namespace tandema
