// Far VP8 frames as the depayloader hands them on: the size read from a key
// frame's header is the one the decoder would allocate for, and a frame
// passes only when it is a key frame of a lesson's size.
#include <cstdint>
#include <cstdlib>

#include "vp8_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tandema::Vp8Frame frame = tandema::readVp8Frame(data, size);
    if (frame.sized && (!frame.key || size < 10)) std::abort();
    if (frame.width < 0 || frame.width > 0x3FFF || frame.height < 0 || frame.height > 0x3FFF) std::abort();
    if (tandema::vp8FrameAllowed(frame) &&
        (frame.width * frame.height > tandema::kMaxFarWidth * tandema::kMaxFarHeight || frame.width == 0))
        std::abort();
    // The decoder reads the same bit: a frame it takes as a key frame is one we sized.
    if (size >= 10 && (data[0] & 1) == 0 && data[3] == 0x9d && data[4] == 0x01 && data[5] == 0x2a && !frame.sized)
        std::abort();
    return 0;
}
