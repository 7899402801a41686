// Pixel probes for drawing tests, and the PNG each drawing test leaves in the
// build folder's test-output for a person to look at.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "gfx/bitmap.h"
#include "pixel_check.h"

namespace wbtest {

constexpr gfx::ARGB kPaper = 0xFFFFFFFF;
// Anti-aliased edges and lossy images may move a channel by this much.
constexpr int kTolerance = 10;

using gfxtest::Pixel;

inline ::testing::AssertionResult Near(const gfx::Bitmap& b, int x, int y, gfx::ARGB want,
                                       int tolerance = kTolerance) {
  return gfxtest::NearWithin(b, x, y, want, tolerance);
}

// How much of the pixel dark ink covers on white paper, 0 to 1.
inline double Coverage(const gfx::Bitmap& b, int x, int y) {
  return 1.0 - static_cast<double>((Pixel(b, x, y) >> 8) & 0xFF) / 255.0;
}

inline bool IsInk(const gfx::Bitmap& b, int x, int y) { return Coverage(b, x, y) > 0.5; }

inline bool IsBlank(const gfx::Bitmap& b, gfx::ARGB paper = kPaper) {
  for (int y = 0; y < b.GetHeight(); ++y) {
    for (int x = 0; x < b.GetWidth(); ++x) {
      if (Pixel(b, x, y) != paper) return false;
    }
  }
  return true;
}

inline bool SameImage(const gfx::Bitmap& a, const gfx::Bitmap& b) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return false;
  for (int y = 0; y < a.GetHeight(); ++y) {
    for (int x = 0; x < a.GetWidth(); ++x) {
      if (Pixel(a, x, y) != Pixel(b, x, y)) return false;
    }
  }
  return true;
}

// Saves as <suite>.<test>_<suffix>.png in the test-output folder.
inline void SavePng(const gfx::Bitmap& b, const std::string& suffix) {
  ::mkdir(WHITEBOARD_TEST_OUTPUT_DIR, 0755);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "_" + suffix;
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '-';
  }
  const std::string path = std::string(WHITEBOARD_TEST_OUTPUT_DIR) + "/" + name + ".png";
  EXPECT_TRUE(b.SavePng(path)) << path;
}

}  // namespace wbtest
