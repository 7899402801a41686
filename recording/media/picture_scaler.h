#pragma once
// The desktop's pictures scaled to the recording's size and format.
#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace vidrex {

// One scaling context, made again only when the source's size or format
// changes. swscale's own cache cannot keep it for a desktop: it compares the
// format asked for with the one it noted, which it rewrites for formats with
// an unused alpha byte (x11grab's bgr0 becomes bgra), so every picture paid
// the sinc filter's set-up and fresh buffers.
class PictureScaler {
public:
    PictureScaler(int width, int height, int format, int flags)
        : width_(width), height_(height), format_(format), flags_(flags) {}
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Scales the frame into the planes; false when no context fits it.
    bool scale(const AVFrame* frame, uint8_t* const planes[], const int strides[]);
    // How many contexts were made.
    int made() const { return made_; }

private:
    int width_, height_, format_, flags_;
    SwsContext* context_ = nullptr;
    int sourceWidth_ = 0, sourceHeight_ = 0, sourceFormat_ = -1;
    int made_ = 0;
};

}  // namespace vidrex
