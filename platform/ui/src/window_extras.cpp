/*
 * Keeps a style word for each window handle in one mutex-guarded table and carries style changes
 * over to the GTK window. Creation code records a style first; later reads and changes go through
 * the same table, with changes run through CallOnOwner. Two helpers stand apart: one maps a
 * control's rectangle to the screen, the other cuts an image file into equal state frames for a
 * skin.
 */
#include "soui/window_extras.h"

#include <gtk/gtk.h>

#include <map>
#include <mutex>

#include "backend.h"
#include "queue.h"

namespace SOUI {
namespace {

std::mutex gStyleMu;
// Handles are never reused, so a style outlives its window harmlessly.
std::map<HWND, DWORD>& Styles() {
  // Allocated once and never deleted, so the table stays usable during static destruction. Hold
  // gStyleMu while using it.
  static auto* styles = new std::map<HWND, DWORD>;
  return *styles;
}

void ApplyToToolkit(SHostWnd* host, DWORD style) {
  if (!host->Backend()) return;
  auto* widget = static_cast<GtkWidget*>(host->Backend()->NativeWindow());
  if (!widget) return;
  gtk_window_set_resizable(GTK_WINDOW(widget), (style & WS_THICKFRAME) != 0);
  // The GdkWindow exists only once the widget is realized; without this the function hints below
  // would be skipped for a new window.
  gtk_widget_realize(widget);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (style & WS_THICKFRAME) functions |= GDK_FUNC_RESIZE;
    if (style & WS_MINIMIZEBOX) functions |= GDK_FUNC_MINIMIZE;
    if (style & WS_MAXIMIZEBOX) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
}

class FileImageSkin : public ISkinObj {
 public:
  FileImageSkin(IBitmap* bmp, int states, bool vertical) : bmp_(bmp), states_(std::max(1, states)), vertical_(vertical) {}
  void Draw(IRenderTarget* rt, const CRect& rc, int state, int alpha) override {
    const CSize s = GetSkinSize();
    state = std::min(std::max(state, 0), states_ - 1);
    // A 90x20 horizontal strip with 3 states gives state 1 the source (30, 0, 60, 20); state 7 is
    // clamped to 2.
    const CRect src = vertical_ ? CRect(0, state * s.cy, s.cx, (state + 1) * s.cy)
                                : CRect(state * s.cx, 0, (state + 1) * s.cx, s.cy);
    rt->DrawBitmapStretch(rc, bmp_.get(), src, alpha);
  }
  CSize GetSkinSize() const override {
    return vertical_ ? CSize(bmp_->Width(), bmp_->Height() / states_) : CSize(bmp_->Width() / states_, bmp_->Height());
  }
  int GetStates() const override { return states_; }

 private:
  CAutoRefPtr<IBitmap> bmp_;
  int states_;
  bool vertical_;
};

}  // namespace

namespace detail {
void RecordWindowStyle(HWND hwnd, DWORD style) {
  std::lock_guard<std::mutex> lock(gStyleMu);
  Styles()[hwnd] = style;
}
}  // namespace detail

DWORD GetWindowStyle(HWND hwnd) {
  if (!IsWindow(hwnd)) return 0;
  std::lock_guard<std::mutex> lock(gStyleMu);
  auto it = Styles().find(hwnd);
  return it == Styles().end() ? 0 : it->second;
}

BOOL ModifyStyle(HWND hwnd, DWORD remove, DWORD add) {
  return static_cast<BOOL>(detail::CallOnOwner(hwnd, [hwnd, remove, add](SNativeWnd* w) -> LRESULT {
    auto* host = dynamic_cast<SHostWnd*>(w);
    if (!host) return FALSE;
    DWORD style;
    {
      std::lock_guard<std::mutex> lock(gStyleMu);
      DWORD& s = Styles()[hwnd];
      // Bits in both masks end up set, because add is applied last. A handle with no record starts
      // from 0.
      s = (s & ~remove) | add;
      style = s;
    }
    // Called after the lock is released: gStyleMu is not recursive, so a GTK handler reading the
    // style here would otherwise deadlock.
    ApplyToToolkit(host, style);
    return TRUE;
  }));
}

BOOL GetControlScreenRect(const SWindow* control, CRect* rc) {
  if (!control || !rc) return FALSE;
  HWND host = control->GetHostHwnd();
  CPoint origin(0, 0);
  if (!host || !ClientToScreen(host, &origin)) return FALSE;
  *rc = control->GetWindowRect();
  // A control at (10, 20, 60, 50) in a host whose client origin is (100, 200) gives (110, 220,
  // 160, 250).
  rc->OffsetRect(origin.x, origin.y);
  return TRUE;
}

ISkinObj* CreateImageSkinFromFile(const std::string& path, int states, bool vertical) {
  IBitmap* bmp = nullptr;
  if (!GetRenderFactory()->CreateBitmap(&bmp) || !bmp) return nullptr;
  if (!bmp->LoadFromFile(path) || bmp->Width() <= 0 || bmp->Height() <= 0) {
    bmp->Release();
    SetLastUiError("image skin: \"" + path + "\" is not a readable image");
    return nullptr;
  }
  auto* skin = new FileImageSkin(bmp, states, vertical);
  bmp->Release();  // the skin holds its own reference
  return skin;
}

}  // namespace SOUI
