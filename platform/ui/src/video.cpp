// Video frames posted from any thread and shown in native windows: the
// newest frame waiting per window, taken by the window's thread, drawn over
// what the window paints each time it is composed.
#include "video_frames.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "queue.h"
#include "soui/video.h"

namespace SOUI {
namespace detail {

// A copy of a posted frame: rows of width*4 bytes (BGRX, as Cairo's RGB24).
struct VideoFrameCopy {
  int width = 0;
  int height = 0;
  int mode = kVideoRenderFit;
  std::vector<std::uint8_t> pixels;
};

namespace {

// Larger sides are refused before anything is copied.
constexpr int kMaxVideoSide = 16384;

// Frames posted and not yet taken by their window's thread, one per window:
// a later frame replaces a waiting one. Lock order: gVideoMu, then the
// registry's lock (QueueOf), then a queue's.
std::mutex gVideoMu;
std::unordered_map<HWND, std::shared_ptr<VideoFrameCopy>> gPending;

// On the window's thread: the waiting frame becomes the one it shows.
void TakeFrame(HWND hwnd) {
  std::shared_ptr<VideoFrameCopy> frame;
  {
    std::lock_guard<std::mutex> lock(gVideoMu);
    auto it = gPending.find(hwnd);
    if (it == gPending.end()) return;  // the window went and dropped it
    frame = std::move(it->second);
    gPending.erase(it);
  }
  if (!WindowFromHandle(hwnd)) return;
  CurrentQueue()->videos[hwnd] = std::move(frame);
  InvalidateRect(hwnd, nullptr, FALSE);
}

}  // namespace

void DrawVideoFrame(HWND hwnd, IRenderTarget* rt, const CRect& area) {
  if (!rt || area.IsRectEmpty()) return;
  auto q = CurrentQueue();
  auto it = q->videos.find(hwnd);
  if (it == q->videos.end()) return;
  const VideoFrameCopy& f = *it->second;
  const double w = area.Width(), h = area.Height();
  const double sx = w / f.width, sy = h / f.height;
  const double scale = f.mode == kVideoRenderFill ? std::max(sx, sy) : std::min(sx, sy);
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<unsigned char*>(f.pixels.data()),
                                                             CAIRO_FORMAT_RGB24, f.width, f.height, f.width * 4);
  cairo_t* cr = rt->GetCairo();
  cairo_save(cr);
  cairo_rectangle(cr, area.left, area.top, w, h);
  cairo_clip(cr);
  if (f.mode != kVideoRenderFill) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  cairo_translate(cr, area.left + (w - f.width * scale) / 2, area.top + (h - f.height * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, src, 0, 0);
  // Padding keeps the edges opaque where the filter samples past them.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_rectangle(cr, 0, 0, f.width, f.height);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(src);
}

void DropVideoFrames(HWND hwnd) {
  {
    std::lock_guard<std::mutex> lock(gVideoMu);
    gPending.erase(hwnd);
  }
  CurrentQueue()->videos.erase(hwnd);
}

}  // namespace detail

using namespace detail;

BOOL PostVideoFrame(HWND hwnd, const VideoFrameBgra& frame, int renderMode) {
  if (!hwnd || !frame.data || frame.width <= 0 || frame.height <= 0 || frame.width > kMaxVideoSide ||
      frame.height > kMaxVideoSide || frame.stride < frame.width * 4)
    return FALSE;
  if (!IsWindow(hwnd)) return FALSE;  // before copying: a stale view is common while a call winds down
  auto copy = std::make_shared<VideoFrameCopy>();
  copy->width = frame.width;
  copy->height = frame.height;
  copy->mode = renderMode == kVideoRenderFill ? kVideoRenderFill : kVideoRenderFit;
  const size_t row = static_cast<size_t>(frame.width) * 4;
  copy->pixels.resize(row * static_cast<size_t>(frame.height));
  for (int y = 0; y < frame.height; ++y)
    std::memcpy(copy->pixels.data() + row * static_cast<size_t>(y),
                frame.data + static_cast<size_t>(frame.stride) * static_cast<size_t>(y), row);

  std::shared_ptr<ThreadQueue> q;
  {
    std::lock_guard<std::mutex> lock(gVideoMu);
    // Checked under gVideoMu: a window unregistered after this drops what
    // is put here (DropVideoFrames), one unregistered before is refused.
    q = QueueOf(hwnd);
    if (!q) return FALSE;
    std::lock_guard<std::mutex> qlock(q->mu);
    if (q->closed) {  // its thread has ended
      gPending.erase(hwnd);
      return FALSE;
    }
    auto& slot = gPending[hwnd];
    const bool taskQueued = slot != nullptr;
    slot = std::move(copy);
    if (taskQueued) return TRUE;  // the task already on its way takes this newer frame
    q->posted.push_back(QueuedMessage{MSG{}, [hwnd] { TakeFrame(hwnd); }});
  }
  q->Wake();
  return TRUE;
}

}  // namespace SOUI
