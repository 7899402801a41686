#include "picture_scaler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "interview_record.h"

namespace {

// A solid red desktop picture as x11grab gives it.
AVFrame* RedPicture(int width, int height, AVPixelFormat format) {
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame, 0) < 0) return frame;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = 0;     // blue
            row[4 * x + 1] = 0;     // green
            row[4 * x + 2] = 255;   // red
            row[4 * x + 3] = 0xff;  // unused, or opaque
        }
    }
    return frame;
}

// The context is made once for a desktop's pictures, x11grab's bgr0 included,
// and again only when the size or the format changes; each picture comes out
// red (BT.601 limited range: Y 81, U 90, V 240).
TEST(PictureScaler, KeepsItsContextWhileTheDesktopKeepsItsSizeAndFormat) {
    using vidrex::kScaledHeight;
    using vidrex::kScaledWidth;
    vidrex::PictureScaler scaler(kScaledWidth, kScaledHeight, AV_PIX_FMT_YUV420P, SWS_SINC);
    std::vector<uint8_t> picture(vidrex::kScaledPictureBytes);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    av_image_fill_arrays(planes, strides, picture.data(), AV_PIX_FMT_YUV420P, kScaledWidth, kScaledHeight, 1);
    struct Case {
        int width, height;
        AVPixelFormat format;
        int made;  // contexts made by then
    } cases[] = {
        {1280, 720, AV_PIX_FMT_BGR0, 1}, {1280, 720, AV_PIX_FMT_BGR0, 1}, {1280, 720, AV_PIX_FMT_BGR0, 1},
        {1024, 768, AV_PIX_FMT_BGR0, 2}, {1024, 768, AV_PIX_FMT_BGR0, 2}, {1024, 768, AV_PIX_FMT_BGRA, 3},
    };
    for (const Case& c : cases) {
        AVFrame* frame = RedPicture(c.width, c.height, c.format);
        std::fill(picture.begin(), picture.end(), 0);
        EXPECT_TRUE(scaler.scale(frame, planes, strides));
        av_frame_free(&frame);
        EXPECT_EQ(c.made, scaler.made()) << c.width << "x" << c.height << " format " << c.format;
        const int middle = kScaledHeight / 2 * strides[0] + kScaledWidth / 2;
        const int chroma = kScaledHeight / 4 * strides[1] + kScaledWidth / 4;
        EXPECT_NEAR(81, planes[0][middle], 3);
        EXPECT_NEAR(90, planes[1][chroma], 3);
        EXPECT_NEAR(240, planes[2][chroma], 3);
    }
}

}  // namespace
