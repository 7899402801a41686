// Image files from outside storage: any bytes must give an image or the
// failed state, and drawing either must be safe.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gfx/bitmap.h"
#include "gfx/graphics.h"
#include "gfx/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (gfx::SetLogSink([](const std::string&) {}), true);
  (void)quiet;
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/gfx-fuzz-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);

  gfx::Bitmap image(path);
  ::unlink(path.c_str());
  gfx::Bitmap target(32, 32);
  gfx::Graphics g(&target);
  g.DrawImage(image, gfx::RectF(0, 0, 32, 32), 0, 0, static_cast<float>(image.GetWidth()),
              static_cast<float>(image.GetHeight()));
  return 0;
}
