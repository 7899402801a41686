/*
 * Scales frames into the caller's planes, rebuilding its swscale context when the source differs
 * from the one noted.
 */
#include "picture_scaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace vidrex {

PictureScaler::~PictureScaler() { sws_freeContext(context_); }

bool PictureScaler::scale(const AVFrame* frame, uint8_t* const planes[], const int strides[]) {
    if (context_ == nullptr || frame->width != sourceWidth_ || frame->height != sourceHeight_ ||
        frame->format != sourceFormat_) {
        // Null on the first call, which sws_freeContext accepts.
        sws_freeContext(context_);
        context_ = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width_,
                                  height_, static_cast<AVPixelFormat>(format_), flags_, nullptr, nullptr, nullptr);
        sourceWidth_ = frame->width;
        sourceHeight_ = frame->height;
        sourceFormat_ = frame->format;
        // context_ is null now, so the next call retries even for an unchanged source.
        if (context_ == nullptr) return false;
        ++made_;
    }
    // sws_scale returns the rows written; zero or an error gives false.
    return sws_scale(context_, frame->data, frame->linesize, 0, frame->height, planes, strides) > 0;
}

}  // namespace vidrex
