/*
 * Decodes a PNG held in memory through libpng's simplified API, first the header and then the
 * pixels, and scales each colour by its alpha. Width and height are set only after the pixels were
 * read; on failure out may already have been resized.
 */
#include "png_frame.h"

#include <png.h>

#include <cstring>

namespace browser_internal {

namespace {
constexpr uint32_t kMaxFrameSide = 16384;
}

bool DecodePngToBgra(const std::string& png, std::vector<uint8_t>& out, int& width, int& height) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
    // Checked before the buffer is allocated: the largest accepted picture needs 16384 x 16384 x 4
    // bytes, 1 GiB.
    if (image.width == 0 || image.height == 0 || image.width > kMaxFrameSide || image.height > kMaxFrameSide) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA;
    out.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    // Painting code blends premultiplied pixels.
    for (size_t i = 0; i + 3 < out.size(); i += 4) {
        const unsigned a = out[i + 3];
        if (a == 255) continue;
        // The division rounds down: 200 at alpha 128 becomes 25600 / 255 = 100.
        out[i] = static_cast<uint8_t>(out[i] * a / 255);
        out[i + 1] = static_cast<uint8_t>(out[i + 1] * a / 255);
        out[i + 2] = static_cast<uint8_t>(out[i + 2] * a / 255);
    }
    return true;
}

}  // namespace browser_internal
