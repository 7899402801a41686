/*
 * Converts planar I420 pictures into one packed BGRA buffer of the same size, which the converter
 * owns and overwrites at the next conversion.
 */
#include "video_convert.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace orvex::engine {

// sws_freeContext accepts null, so a converter that never ran needs no check.
BgraConverter::~BgraConverter() { sws_freeContext(context_); }

bool BgraConverter::convert(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    if (width <= 0 || height <= 0) return false;
    // The picture keeps its size: the UI layer scales it to the window.
    context_ = sws_getCachedContext(context_, width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGRA,
                                    SWS_POINT, nullptr, nullptr, nullptr);
    if (context_ == nullptr) return false;
    stride_ = width * 4;
    // Four bytes a pixel and no row padding: 640x480 gives a stride of 2560 and 1228800 bytes.
    bgra_.resize(static_cast<size_t>(stride_) * height);
    uint8_t* out[4] = {bgra_.data(), nullptr, nullptr, nullptr};
    const int outStrides[4] = {stride_, 0, 0, 0};
    return sws_scale(context_, planes, strides, 0, height, out, outStrides) == height;
}

}  // namespace orvex::engine
