// Render targets and bitmaps over Cairo image surfaces, text with Pango.
#include <cairo.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <vector>

#include "gfx/bitmap.h"
#include "soui/render.h"

namespace SOUI {
namespace {

// Stands in when a FontDesc names no face; the size below stands in when its size is zero or
// negative.
constexpr const char* kDefaultFace = "Sans";
constexpr int kDefaultFontPx = 14;

void SetColor(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

// Owns one reference to an ARGB32 surface, made by Init or shared with a decoded image. w_ and h_
// hold the size asked for, which can be 0 while the surface is at least 1x1.
class CairoBitmap : public IBitmap {
 public:
  ~CairoBitmap() override { if (surface_) cairo_surface_destroy(surface_); }
  // The new surface is made before the old one is dropped, so a negative size or a failed
  // allocation returns false and leaves the current image as it was. Pixels must be tightly packed
  // rows of w * 4 bytes, premultiplied as Cairo expects; a null pointer gives a transparent
  // bitmap.
  bool Init(int w, int h, const void* pixels) override {
    if (w < 0 || h < 0) return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) { cairo_surface_destroy(s); return false; }
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = s;
    w_ = w;
    h_ = h;
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < std::max(h, 1); ++y) {
      // Source rows are w * 4 bytes apart, surface rows stride bytes apart. The y < h test keeps
      // the padding row of a zero-height bitmap from reading past the caller's pixels.
      if (pixels && y < h) std::memcpy(data + y * stride, static_cast<const unsigned char*>(pixels) + y * w * 4, w * 4);
      else std::memset(data + y * stride, 0, stride);
    }
    cairo_surface_mark_dirty(s);
    return true;
  }
  // Images go through the drawing layer's decoder: only PNG, JPEG, BMP and
  // GIF, sizes (each GIF frame's too) checked before any pixel is allocated,
  // files cut short refused. Both are ARGB32 image surfaces, so the decoded
  // surface is shared, not copied.
  bool LoadFromFile(const std::string& path) override { return Adopt(gfx::Bitmap(path)); }
  bool LoadFromMemory(const void* data, size_t size) override { return Adopt(gfx::Bitmap(data, size)); }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  // Rows of the surface are packed (stride == width * 4 for ARGB32), so the
  // bits are a plain width x height BGRA array.
  void* LockPixelBits() override {
    if (!surface_) return nullptr;
    // Finishes pending Cairo drawing, so that the caller sees current pixels; the mark in
    // UnlockPixelBits tells Cairo they may have been changed behind its back.
    cairo_surface_flush(surface_);
    return cairo_image_surface_get_data(surface_);
  }
  void UnlockPixelBits(void*) override { if (surface_) cairo_surface_mark_dirty(surface_); }
  cairo_surface_t* GetSurface() const override { return surface_; }

 private:
  // Takes its own reference, because the decoded bitmap is a temporary that dies when the load
  // call ends. A failed decode keeps the previous image.
  bool Adopt(const gfx::Bitmap& decoded) {
    if (!decoded.IsOk()) return false;
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = cairo_surface_reference(decoded.GetSurface());
    w_ = decoded.GetWidth();
    h_ = decoded.GetHeight();
    return true;
  }
  cairo_surface_t* surface_ = nullptr;
  int w_ = 0, h_ = 0;
};

// Draws through one Cairo context onto a bitmap it owns. Coordinates are logical: the viewport
// origin is added by the context's matrix. The drawing methods use cr_ unchecked, so a successful
// Init or Resize must come first.
class CairoRenderTarget : public IRenderTarget {
 public:
  CairoRenderTarget() { bmp_.attach(new CairoBitmap); }
  // The context goes first; bmp_, whose surface it draws on, is released after this body.
  ~CairoRenderTarget() override { if (cr_) cairo_destroy(cr_); }
  bool Init(int w, int h) { return Resize(CSize(w, h)); }

  // Starts afresh: the context is bound to the old surface, so it is replaced along with it.
  // Pixels become transparent and pushed clips are forgotten, but the viewport origin stays and is
  // applied to the new context.
  bool Resize(CSize size) override {
    if (cr_) { cairo_destroy(cr_); cr_ = nullptr; }
    if (!bmp_->Init(size.cx, size.cy, nullptr)) return false;
    cr_ = cairo_create(bmp_->GetSurface());
    clipDepth_ = 0;
    clips_.clear();
    ApplyOrigin();
    return true;
  }
  CSize GetSize() const override { return {bmp_->Width(), bmp_->Height()}; }
  void SetViewportOrg(CPoint org) override { org_ = org; ApplyOrigin(); }
  CPoint GetViewportOrg() const override { return org_; }
  void PushClipRect(const CRect& rc) override {
    // Stores the clip already cut by the one below it, so the top entry alone describes the whole
    // stack. Pushing 0..50 and then 30..80 leaves 30..50.
    CRect r = clips_.empty() ? rc : clips_.back().Intersect(rc);
    clips_.push_back(r);
    cairo_save(cr_);
    cairo_rectangle(cr_, r.left, r.top, r.Width(), r.Height());
    cairo_clip(cr_);
  }
  void PopClip() override {
    // A pop without a push is ignored; cairo_restore without a matching save would put the context
    // into a lasting error state.
    if (clips_.empty()) return;
    clips_.pop_back();
    cairo_restore(cr_);
  }
  CRect GetClipBox() const override {
    // The bitmap's bounds in logical coordinates: a 100x50 bitmap with origin (10, 20) gives left
    // -10, top -20, right 90, bottom 30.
    CRect all(-org_.x, -org_.y, -org_.x + bmp_->Width(), -org_.y + bmp_->Height());
    return clips_.empty() ? all : clips_.back().Intersect(all);
  }
  bool BitBlt(const CRect& rcDest, IRenderTarget* src, int xSrc, int ySrc, DWORD) override {
    auto* s = dynamic_cast<CairoRenderTarget*>(src);
    if (!s) return false;
    CPoint so = s->GetViewportOrg();
    cairo_save(cr_);
    cairo_rectangle(cr_, rcDest.left, rcDest.top, rcDest.Width(), rcDest.Height());
    cairo_clip(cr_);
    // xSrc and ySrc are logical in the source, so its origin is added to reach bitmap pixels. With
    // xSrc 5, source origin 10 and destination left 30, the offset is 15 and source pixel 15 lands
    // on 30.
    cairo_set_source_surface(cr_, s->bmp_->GetSurface(), rcDest.left - (xSrc + so.x), rcDest.top - (ySrc + so.y));
    // SOURCE copies alpha too instead of blending. Where the rectangle reaches beyond the source
    // bitmap, the destination becomes transparent.
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return true;
  }
  // Blends at original size, with alpha from 0 to 255 applied on top of the bitmap's own. Parts of
  // rcDest the bitmap doesn't reach keep their pixels.
  bool DrawBitmap(const CRect& rcDest, IBitmap* bmp, int xSrc, int ySrc, int alpha) override {
    if (!bmp || !bmp->GetSurface()) return false;
    cairo_save(cr_);
    cairo_rectangle(cr_, rcDest.left, rcDest.top, rcDest.Width(), rcDest.Height());
    cairo_clip(cr_);
    cairo_set_source_surface(cr_, bmp->GetSurface(), rcDest.left - xSrc, rcDest.top - ySrc);
    cairo_paint_with_alpha(cr_, alpha / 255.0);
    cairo_restore(cr_);
    return true;
  }
  bool DrawBitmapStretch(const CRect& rcDest, IBitmap* bmp, const CRect& rcSrc, int alpha) override {
    // Empty rectangles must be turned away here: the scale below divides by the source size, and a
    // zero scale is an invalid matrix to Cairo.
    if (!bmp || !bmp->GetSurface() || rcSrc.IsRectEmpty() || rcDest.IsRectEmpty()) return false;
    cairo_save(cr_);
    cairo_rectangle(cr_, rcDest.left, rcDest.top, rcDest.Width(), rcDest.Height());
    cairo_clip(cr_);
    // Moves to the destination corner, scales, then shifts the source corner to zero. Source
    // 10..60 drawn to 100..200 has scale 2: pixel 10 lands on 100 and the edge at 60 on 200.
    cairo_translate(cr_, rcDest.left, rcDest.top);
    cairo_scale(cr_, double(rcDest.Width()) / rcSrc.Width(), double(rcDest.Height()) / rcSrc.Height());
    cairo_set_source_surface(cr_, bmp->GetSurface(), -rcSrc.left, -rcSrc.top);
    cairo_paint_with_alpha(cr_, alpha / 255.0);
    cairo_restore(cr_);
    return true;
  }
  void FillSolidRect(const CRect& rc, COLORREF color) override {
    SetColor(cr_, color);
    cairo_rectangle(cr_, rc.left, rc.top, rc.Width(), rc.Height());
    cairo_fill(cr_);
  }
  // Replaces the pixels, alpha included, where FillSolidRect blends; a colour of 0 therefore
  // erases to transparent. The save and restore keep the SOURCE operator from leaking into later
  // drawing.
  void ClearRect(const CRect& rc, COLORREF color) override {
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    FillSolidRect(rc, color);
    cairo_restore(cr_);
  }
  void DrawRectangle(const CRect& rc, COLORREF color, int width) override {
    SetColor(cr_, color);
    cairo_set_line_width(cr_, width);
    // Cairo centres a stroke on its path, so the path is inset by half the width to keep the frame
    // inside rc. Width 2 on 0..10 runs along 1..9 and covers 0..10.
    cairo_rectangle(cr_, rc.left + width / 2.0, rc.top + width / 2.0, rc.Width() - width, rc.Height() - width);
    cairo_stroke(cr_);
  }
  void DrawLine(CPoint a, CPoint b, COLORREF color, int width) override {
    SetColor(cr_, color);
    cairo_set_line_width(cr_, width);
    // The half-pixel shift puts a line of width 1 on whole pixels: at y = 3 a horizontal one
    // covers 3 to 4 instead of smearing over two rows.
    cairo_move_to(cr_, a.x + 0.5, a.y + 0.5);
    cairo_line_to(cr_, b.x + 0.5, b.y + 0.5);
    cairo_stroke(cr_);
  }
  void FillEllipse(const CRect& rc, COLORREF color) override {
    if (rc.IsRectEmpty()) return;
    cairo_save(cr_);
    cairo_translate(cr_, rc.left + rc.Width() / 2.0, rc.top + rc.Height() / 2.0);
    cairo_scale(cr_, rc.Width() / 2.0, rc.Height() / 2.0);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * G_PI);
    // Undoes the scaling only: the current path isn't part of the state Cairo saves, so the
    // ellipse survives for the fill.
    cairo_restore(cr_);
    SetColor(cr_, color);
    cairo_fill(cr_);
  }
  void DrawText(const SStringW& text, const CRect& rc, UINT align, const FontDesc& font, COLORREF color) override {
    // A single line gets no layout width, so Pango has no box to align it in and x is worked out
    // below. Wrapped text gets rc's width and Pango aligns its lines.
    PangoLayout* layout = MakeLayout(text, font, (align & kAlignSingleLine) ? -1 : rc.Width());
    pango_layout_set_alignment(layout, (align & kAlignCenter) ? PANGO_ALIGN_CENTER
                                       : (align & kAlignRight) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    int w, h;
    pango_layout_get_pixel_size(layout, &w, &h);
    double x = rc.left, y = rc.top;
    if (align & kAlignSingleLine) {
      if (align & kAlignCenter) x = rc.left + (rc.Width() - w) / 2.0;
      else if (align & kAlignRight) x = rc.right - w;
    }
    // Text taller than rc gets a y above rc.top, and the clip then cuts it equally at top and
    // bottom.
    if (align & kAlignVCenter) y = rc.top + (rc.Height() - h) / 2.0;
    cairo_save(cr_);
    cairo_rectangle(cr_, rc.left, rc.top, rc.Width(), rc.Height());
    cairo_clip(cr_);
    SetColor(cr_, color);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout);
    cairo_restore(cr_);
    g_object_unref(layout);
  }
  CSize MeasureText(const SStringW& text, const FontDesc& font, int wrapWidth) override {
    PangoLayout* layout = MakeLayout(text, font, wrapWidth);
    int w, h;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return {w, h};
  }
  cairo_t* GetCairo() override { return cr_; }
  IBitmap* GetCurrentBitmap() override { return bmp_.get(); }

 private:
  void ApplyOrigin() {
    if (!cr_) return;
    // Resets first, so that repeated calls set the origin rather than add to it.
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, org_.x, org_.y);
  }
  // Shared by drawing and measuring, so both lay text out alike. The caller owns the layout and
  // must unref it.
  PangoLayout* MakeLayout(const SStringW& text, const FontDesc& font, int wrapWidth) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* fd = pango_font_description_new();
    std::string face = font.face.empty() ? kDefaultFace : font.face.ToUtf8();
    pango_font_description_set_family(fd, face.c_str());
    // An absolute size is in device units, so the font's pixel size doesn't depend on the screen's
    // DPI setting.
    pango_font_description_set_absolute_size(fd, (font.size > 0 ? font.size : kDefaultFontPx) * PANGO_SCALE);
    if (font.bold) pango_font_description_set_weight(fd, PANGO_WEIGHT_BOLD);
    if (font.italic) pango_font_description_set_style(fd, PANGO_STYLE_ITALIC);
    pango_layout_set_font_description(layout, fd);
    pango_font_description_free(fd);
    std::string utf8 = text.ToUtf8();
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    if (font.underline) {
      PangoAttrList* attrs = pango_attr_list_new();
      // The list takes ownership of the attribute, which by default spans the whole text.
      pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      pango_layout_set_attributes(layout, attrs);
      pango_attr_list_unref(attrs);
    }
    if (wrapWidth > 0) {
      pango_layout_set_width(layout, wrapWidth * PANGO_SCALE);
      // Breaks between words, and inside a word only when it doesn't fit on a line.
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    return layout;
  }

  CAutoRefPtr<CairoBitmap> bmp_;
  cairo_t* cr_ = nullptr;
  CPoint org_;
  // One entry for each cairo_save that PopClip still has to restore.
  std::vector<CRect> clips_;
  int clipDepth_ = 0;
};

class CairoRenderFactory : public IRenderFactory {
 public:
  bool CreateRenderTarget(IRenderTarget** out, int w, int h) override {
    auto* rt = new CairoRenderTarget;
    if (!rt->Init(w, h)) { rt->Release(); *out = nullptr; return false; }
    *out = rt;
    return true;
  }
  bool CreateBitmap(IBitmap** out) override { *out = new CairoBitmap; return true; }
  void OnFinalRelease() override {}  // process-wide, never freed
};

}  // namespace

// Reads comma-separated key:value parts over a copy of base. Keys ignore case; unknown keys and
// parts without a colon are skipped. "adding" counts from base, not from an earlier "size": with
// base size 14, "size:20,adding:2" gives 16.
FontDesc FontDesc::Parse(const SStringW& text, const FontDesc& base) {
  FontDesc f = base;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(u',', start);
    SStringW part = text.substr(start, comma == SStringW::npos ? SStringW::npos : comma - start);
    size_t colon = part.find(u':');
    if (colon != SStringW::npos) {
      SStringW key = SStringW(part.substr(0, colon)).MakeLower();
      SStringW val = part.substr(colon + 1);
      std::string v = val.ToUtf8();
      if (key == u"face") f.face = val;
      else if (key == u"size") f.size = std::atoi(v.c_str());
      else if (key == u"adding") f.size = base.size + std::atoi(v.c_str());
      else if (key == u"bold") f.bold = std::atoi(v.c_str()) != 0;
      else if (key == u"italic") f.italic = std::atoi(v.c_str()) != 0;
      else if (key == u"underline") f.underline = std::atoi(v.c_str()) != 0;
    }
    if (comma == SStringW::npos) break;
    start = comma + 1;
  }
  return f;
}

IRenderFactory* GetRenderFactory() {
  static CairoRenderFactory factory;
  return &factory;
}

bool SavePng(IBitmap* bmp, const std::string& path) {
  if (!bmp || !bmp->GetSurface()) return false;
  return cairo_surface_write_to_png(bmp->GetSurface(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

COLORREF ReadPixel(IBitmap* bmp, int x, int y) {
  if (!bmp || !bmp->GetSurface() || x < 0 || y < 0 || x >= bmp->Width() || y >= bmp->Height()) return 0;
  cairo_surface_t* s = bmp->GetSurface();
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  std::uint32_t v;
  std::memcpy(&v, row + x * 4, 4);
  unsigned a = v >> 24;
  if (a == 0) return 0;
  // Undoes the premultiplication, rounding to nearest: a stored 64 at alpha 128 gives (64 * 255 +
  // 64) / 128 = 128. The cap covers a channel larger than its alpha.
  auto un = [a](unsigned c) { return std::min(255u, (c * 255 + a / 2) / a); };
  return RGBA(un((v >> 16) & 0xFF), un((v >> 8) & 0xFF), un(v & 0xFF), a);
}

}  // namespace SOUI
