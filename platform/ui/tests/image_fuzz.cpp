// Images from outside through the UI layer's bitmap loader, from memory and
// from a file: any bytes give a bitmap or a refusal, and drawing either is safe.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "gfx/log.h"
#include "soui/render.h"

namespace {

bool DrawsSafely(SOUI::IBitmap* bmp) {
  SOUI::IRenderTarget* rt = nullptr;
  if (!SOUI::GetRenderFactory()->CreateRenderTarget(&rt, 16, 16) || !rt) return false;
  rt->DrawBitmapStretch(SOUI::CRect(0, 0, 16, 16), bmp, SOUI::CRect(0, 0, bmp->Width(), bmp->Height()));
  rt->Release();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (gfx::SetLogSink([](const std::string&) {}), true);
  (void)quiet;
  SOUI::IBitmap* bmp = nullptr;
  SOUI::GetRenderFactory()->CreateBitmap(&bmp);
  if (bmp->LoadFromMemory(data, size)) {
    if (bmp->Width() <= 0 || bmp->Height() <= 0) std::abort();
    DrawsSafely(bmp);
  }
  bmp->Release();

  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/ui-image-fuzz-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  SOUI::GetRenderFactory()->CreateBitmap(&bmp);
  if (bmp->LoadFromFile(path)) DrawsSafely(bmp);
  bmp->Release();
  ::unlink(path.c_str());
  return 0;
}
