// Peers' video fragments as the engine takes them: each record of the input
// is [u8 frame-word step][u8 time step ms][u16 length LE][payload], the word
// moving by a signed step so both windows and the 24-bit wrap are reached;
// complete frames are decoded, never at a size over the key-frame cap,
// whatever the fragment header's key flag says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "video_receiver.h"

using namespace orvex::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VideoReceiver receiver;
    if (!receiver.ok()) std::abort();
    uint32_t word = 0xFFFFF0;
    int64_t nowMs = 0;
    size_t pos = 0;
    while (size - pos >= 4) {
        word = (word + static_cast<uint32_t>(static_cast<int8_t>(data[pos]))) & kFrameWordMask;
        nowMs += data[pos + 1];
        const size_t length = data[pos + 2] | (data[pos + 3] << 8);
        pos += 4;
        if (length > size - pos) break;
        const VideoReceiver::Result result = receiver.push(word, data + pos, length, nowMs);
        if (result.decoded != nullptr && (result.decoded->d_w == 0 || result.decoded->d_h == 0)) std::abort();
        if (result.decoded != nullptr &&
            !keyFrameSizeAllowed(int(result.decoded->d_w), int(result.decoded->d_h))) {
            std::abort();
        }
        if (!result.accepted && (result.completed || result.decoded != nullptr)) std::abort();
        pos += length;
    }
    return 0;
}
