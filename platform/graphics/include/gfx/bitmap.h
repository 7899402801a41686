// A 32-bit ARGB bitmap on a Cairo image surface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "gfx/types.h"

typedef struct _cairo_surface cairo_surface_t;

namespace gfx {

// Images read from files larger than this on either side are refused before
// any pixel is decoded: they come from outside storage.
constexpr int kMaxImageSidePx = 8192;

// Not thread-safe; one thread draws on a bitmap at a time.
class Bitmap {
 public:
  // w x h pixels, cleared to transparent. A size of 0 or less gives the failed state.
  Bitmap(int width, int height);
  // Decodes a PNG, JPEG, BMP or GIF file (UTF-8 path; a GIF gives its first
  // frame). A file that cannot be read, is truncated, is of another kind or is
  // larger than kMaxImageSidePx gives the failed state and writes one log line.
  explicit Bitmap(const std::string& path);
  // The same from bytes in memory.
  Bitmap(const void* data, size_t size);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // False in the failed state: the bitmap then reports 0 x 0 and draws nothing.
  bool IsOk() const { return surface_ != nullptr; }
  int GetWidth() const;
  int GetHeight() const;

  // A copy of the part of the bitmap in rect; the failed state when rect is
  // empty or does not lie inside the bitmap.
  std::unique_ptr<Bitmap> Clone(const Rect& rect) const;

  // The pixel at (x, y), unpremultiplied; false outside the bitmap.
  bool GetPixel(int x, int y, Color* out) const;

  // Writes the bitmap as PNG under a temporary name first; false on failure.
  bool SavePng(const std::string& path) const;

  // The surface drawing goes to; null in the failed state.
  cairo_surface_t* GetSurface() const { return surface_; }

 private:
  explicit Bitmap(cairo_surface_t* adopted);
  cairo_surface_t* surface_ = nullptr;
};

}  // namespace gfx
