// Render targets and bitmaps over Cairo ARGB32 image surfaces; text with Pango.
// Pixels in memory are B, G, R, A (premultiplied), the layout of a 32-bit
// little-endian ARGB word.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "soui/export.h"
#include "soui/types.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace SOUI {

// Reference counting shared by render objects, skins and handlers. Home
// thread: any (atomic count).
class SOUI_API IObjRef {
 public:
  virtual ~IObjRef() = default;
  virtual long AddRef() { return ++refs_; }
  virtual long Release() {
    long r = --refs_;
    if (r == 0) OnFinalRelease();
    return r;
  }
  virtual void OnFinalRelease() { delete this; }

 private:
  std::atomic<long> refs_{1};
};

// Home thread: the thread holding it.
template <class T>
class CAutoRefPtr {
 public:
  CAutoRefPtr() = default;
  CAutoRefPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  CAutoRefPtr(const CAutoRefPtr& o) : CAutoRefPtr(o.p_) {}
  CAutoRefPtr& operator=(const CAutoRefPtr& o) { reset(o.p_); return *this; }
  ~CAutoRefPtr() { if (p_) p_->Release(); }
  void reset(T* p = nullptr) { if (p) p->AddRef(); if (p_) p_->Release(); p_ = p; }
  // Takes over a reference the caller already holds.
  void attach(T* p) { if (p_) p_->Release(); p_ = p; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** operator&() { return &p_; }

 private:
  T* p_ = nullptr;
};

// A plain value: any thread.
struct SOUI_API FontDesc {
  SStringW face;         // empty: the application's default face
  int size = 0;          // pixels; 0: the default size
  bool bold = false;
  bool italic = false;
  bool underline = false;
  // Parses the layouts' font text: "face:微软雅黑,size:12,bold:1" (any order).
  static FontDesc Parse(const SStringW& text, const FontDesc& base);
};

enum TextAlign : UINT {
  kAlignLeft = 0x0,
  kAlignCenter = 0x1,
  kAlignRight = 0x2,
  kAlignVCenter = 0x4,
  kAlignSingleLine = 0x20,
  kAlignWordBreak = 0x10,
};

// Home thread: the thread that draws with it, one thread at a time.
class SOUI_API IBitmap : public IObjRef {
 public:
  // Makes the bitmap w x h; copies pixels (w*h BGRA words) when given, else zero.
  virtual bool Init(int w, int h, const void* pixels) = 0;
  virtual bool LoadFromFile(const std::string& path) = 0;
  virtual bool LoadFromMemory(const void* data, size_t size) = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void* LockPixelBits() = 0;
  virtual void UnlockPixelBits(void* bits) = 0;
  virtual cairo_surface_t* GetSurface() const = 0;
};

constexpr DWORD SRCCOPY = 0x00CC0020;

// Home thread: the thread that draws into it, one thread at a time (a
// window's target: the window's thread).
class SOUI_API IRenderTarget : public IObjRef {
 public:
  virtual bool Resize(CSize size) = 0;
  virtual CSize GetSize() const = 0;
  virtual void SetViewportOrg(CPoint org) = 0;
  virtual CPoint GetViewportOrg() const = 0;
  virtual void PushClipRect(const CRect& rc) = 0;
  virtual void PopClip() = 0;
  virtual CRect GetClipBox() const = 0;
  // Copies src's pixels at (xSrc, ySrc) into rcDest (SRCCOPY: replaces, alpha included).
  virtual bool BitBlt(const CRect& rcDest, IRenderTarget* src, int xSrc, int ySrc, DWORD rop = SRCCOPY) = 0;
  // Draws bmp's pixels at (xSrc, ySrc) over rcDest, blended with constant alpha.
  virtual bool DrawBitmap(const CRect& rcDest, IBitmap* bmp, int xSrc, int ySrc, int alpha = 255) = 0;
  virtual bool DrawBitmapStretch(const CRect& rcDest, IBitmap* bmp, const CRect& rcSrc, int alpha = 255) = 0;
  virtual void FillSolidRect(const CRect& rc, COLORREF color) = 0;
  virtual void ClearRect(const CRect& rc, COLORREF color) = 0;  // replaces, no blending
  virtual void DrawRectangle(const CRect& rc, COLORREF color, int width = 1) = 0;
  virtual void DrawLine(CPoint a, CPoint b, COLORREF color, int width = 1) = 0;
  virtual void FillEllipse(const CRect& rc, COLORREF color) = 0;
  virtual void DrawText(const SStringW& text, const CRect& rc, UINT align, const FontDesc& font, COLORREF color) = 0;
  virtual CSize MeasureText(const SStringW& text, const FontDesc& font, int wrapWidth = -1) = 0;
  // The Cairo context with the viewport origin and clip applied, for custom drawing.
  virtual cairo_t* GetCairo() = 0;
  virtual IBitmap* GetCurrentBitmap() = 0;
};

// Home thread: any (it keeps no state of its own).
class SOUI_API IRenderFactory : public IObjRef {
 public:
  virtual bool CreateRenderTarget(IRenderTarget** out, int w, int h) = 0;
  virtual bool CreateBitmap(IBitmap** out) = 0;
};

// The one Cairo/Pango render factory (owned by the process).
SOUI_API IRenderFactory* GetRenderFactory();

// Writes a bitmap or render target as PNG; false on failure.
SOUI_API bool SavePng(IBitmap* bmp, const std::string& path);
// Reads one pixel as unpremultiplied 0xAARRGGBB.
SOUI_API COLORREF ReadPixel(IBitmap* bmp, int x, int y);

}  // namespace SOUI
