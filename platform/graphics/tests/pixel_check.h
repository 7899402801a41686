// Pixel reads and a tolerant colour check for tests that draw with the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "gfx/bitmap.h"

namespace gfxtest {

// A pixel outside the bitmap reads as the sentinel 0xDEADBEEF.
inline gfx::ARGB Pixel(const gfx::Bitmap& b, int x, int y) {
  gfx::Color c(0xDEADBEEF);
  b.GetPixel(x, y, &c);
  return c.GetValue();
}

// Every channel within tolerance of want.
inline ::testing::AssertionResult NearWithin(const gfx::Bitmap& b, int x, int y, gfx::ARGB want,
                                             int tolerance) {
  const gfx::ARGB got = Pixel(b, x, y);
  for (int shift : {24, 16, 8, 0}) {
    const int d = static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(d) > tolerance) {
      char text[96];
      std::snprintf(text, sizeof text, "pixel (%d, %d) is %08X, expected %08X", x, y, got, want);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace gfxtest
