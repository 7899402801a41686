/*
 * Keeps a whiteboard page in a back buffer and shows a scrolled view of it in a child window of
 * the panel. Window messages reach DrawWndProc, which passes network shapes, page switches,
 * scrolls and decoded slides to handlers that change the document and the buffer, then present the
 * result. State is shared through one BoardState, reached with Board(), so functions depend on its
 * fields rather than on each other's results. BuildPage has to make the buffer, and a render
 * target has to be held, before anything can be presented. Strokes in progress go straight onto
 * the window and enter the buffer when they end.
 */
#include "draw_panel.h"

#include <cairo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "connect_manager.h"
#include "image_decoder.h"
#include "system_helpers.h"
#include "websocket_log.h"

using namespace SOUI;

namespace {

constexpr const char* kModule = "CLMDrawPanel";
constexpr int kBlankPageWidthPx = 800;
constexpr int kBlankPageHeightPx = 450;
constexpr int kScrollSubKind = 4;

// What the slide loader hands to the UI thread, the image decoded.
struct SlideArrival {
  std::weak_ptr<CPowerPoint> doc;
  unsigned int pageIndex;
  std::string path;
  std::shared_ptr<gfx::Bitmap> image;
};

// A double as a whole number for a log line, without undefined conversions.
int LogInt(double v) {
  // NaN and both infinities are logged as 0; finite values are clamped to the int range and lose
  // their fraction, so 449.9 gives 449.
  if (!std::isfinite(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Drops the back buffer and all made from it; the bitmap itself is handed
// back for a rebuild to paint over.
std::unique_ptr<gfx::Bitmap> DropBackBuffer(BoardState& b) {
  b.liveEraserBrush.reset();
  b.liveEraserOffset = -1;
  b.pageTexture.reset();
  b.cleanPage = BoardState::CleanPage();
  // Without a target, PresentBackBuffer and DrawLiveSegment return early until HoldWindowDC or
  // ReloadPage fetches one again.
  b.pDC = nullptr;
  // The graphics was made on the bitmap's raw pointer, so it has to go before the bitmap changes
  // owner.
  b.backGraphics.reset();
  return std::move(b.backBuffer);
}

// Width divided by height of the current page; LayoutPage divides by it, so the result must be
// finite and positive.
double PageAspect(const BoardState& b) {
  if (!b.ptrCurPPT || b.ptrCurPPT->GetName() == kDraftboardName) return kPanelDefaultAspect;
  const double a = b.ptrCurPPT->m_dAspectRatio;
  if (!std::isfinite(a) || a <= 0) {
    LogWarning(kModule, "aspect ratio of %s is not usable, taken as 1.78", b.ptrCurPPT->GetName().c_str());
    return kPanelDefaultAspect;
  }
  return a;
}

// Needs nWidth and nHeight already fitted to the panel. A page below kTallPageRatio fills the
// width and gets a height of its own to scroll through: 800 wide at an aspect of 0.5 would be 1600
// rows. Other pages are exactly as high as the window, with the image centred.
void LayoutPage(BoardState& b, double aspect, int imageWidth, int imageHeight) {
  const float w = static_cast<float>(b.nWidth);
  if (aspect < kTallPageRatio) {
    // The height stays a double until it is capped, because a tiny aspect could give a value that
    // does not fit an int.
    double pageHeight = std::trunc(b.nWidth / aspect);
    if (pageHeight > kMaxPageHeightPx) {
      LogWarning(kModule, "page height %d capped at %d", LogInt(pageHeight), kMaxPageHeightPx);
      pageHeight = kMaxPageHeightPx;
    }
    b.nPageHeight = static_cast<int>(pageHeight);
    // The image keeps its own proportions here, whatever the aspect says: 1000 by 2000 on a board
    // 800 wide becomes 800 / 1000 * 2000 = 1600 high.
    const float h = imageWidth > 0 ? w / static_cast<float>(imageWidth) * static_cast<float>(imageHeight) : 0.0f;
    b.rcImage = gfx::RectF(0, 0, w, h);
  } else {
    b.nPageHeight = b.nHeight;
    const float h = static_cast<float>(b.nPageHeight);
    // Scaled to the window's height: an image of 600 by 900 on a board of 800 by 450 is 300 wide
    // and starts at (800 - 300) / 2 = 250.
    const float width = imageHeight > 0 ? static_cast<float>(imageWidth) * (h / static_cast<float>(imageHeight)) : 0.0f;
    b.rcImage = gfx::RectF((w - width) / 2, 0, width, h);
  }
  // The overlay spans the whole page, scrolled-out rows included, while the view is only as high
  // as the window.
  b.rcOverlay = gfx::RectF(0, 0, w, static_cast<float>(b.nPageHeight));
  b.rcView = gfx::RectF(0, 0, w, static_cast<float>(b.nHeight));
}

// The page with its image and overlay, no shapes.
void PaintCleanPage(gfx::Graphics& g, const BoardState::CleanPage& page) {
  // An opaque clear hides whatever a reused buffer held, also in the margins that the image does
  // not reach.
  g.Clear(gfx::Color(0xFFFFFFFF));
  if (page.image && page.image->IsOk())
    g.DrawImage(*page.image, page.rcImage, 0, 0, static_cast<float>(page.image->GetWidth()),
                static_cast<float>(page.image->GetHeight()));
  // Painted after the image, so the tint lies over the image and the white margins alike.
  g.FillRectangle(gfx::SolidBrush(gfx::Color(page.eyeColor)), page.rcOverlay);
}

bool IsErasing(CWhiteBoardShape& shape) {
  return shape.GetType() == kShapeEraser || shape.GetType() == kShapeEraseBlock;
}

// Stops at the first erasing shape. A page that is absent or null counts as having none, so
// BuildPage then skips the texture copy.
bool CurPageErases(const CPowerPoint& doc) {
  const auto page = doc.m_mapPages.find(doc.m_nCurPageIndex);
  if (page == doc.m_mapPages.end() || !page->second) return false;
  for (const auto& shape : page->second->m_ptrItems->m_vecItems)
    if (shape && IsErasing(*shape)) return true;
  return false;
}

// What drawing shape needs of the clean page: only erasing paints with it.
gfx::TextureBrush* TextureFor(BoardState& b, CWhiteBoardShape& shape) {
  return IsErasing(shape) ? PageTexture(b) : nullptr;
}

// Fit, lay out, and paint the clean page and its shapes into the back
// buffer: the old one (spare) when it has the page's size, since the clean
// page covers all of it and a new one of megabytes costs its zeroing and
// page faults; else a new one. False (and no back buffer) when it cannot be
// made.
bool BuildPage(BoardState& b, const std::shared_ptr<gfx::Bitmap>& image, bool drawShapes,
               std::unique_ptr<gfx::Bitmap> spare) {
  // The layout reads the board size, so the fit must come first.
  FitBoardToPanel();
  LayoutPage(b, PageAspect(b), image->GetWidth(), image->GetHeight());
  std::unique_ptr<gfx::Bitmap> buffer = std::move(spare);
  if (!buffer || !buffer->IsOk() || buffer->GetWidth() != b.nWidth || buffer->GetHeight() != b.nPageHeight) {
    buffer.reset();  // before the new one: two at once are not needed
    buffer = std::make_unique<gfx::Bitmap>(b.nWidth, b.nPageHeight);
  }
  if (!buffer->IsOk()) return false;
  auto graphics = std::make_unique<gfx::Graphics>(buffer.get());
  graphics->SetAntiAlias(true);
  // The blank pages (the board's and a document's) are the white the clean
  // page starts as: scaling one over it would change no pixel.
  const bool blank = image == b.blankPage || (b.ptrCurPPT && image == b.ptrCurPPT->m_ptrBlankImage);
  // Recorded so that PageTexture can paint the same page again once shapes cover the buffer. It
  // shares ownership of the image, which therefore survives the document replacing it.
  b.cleanPage = BoardState::CleanPage{blank ? nullptr : image, b.rcImage, b.rcOverlay, b.dwEyeColor};
  PaintCleanPage(*graphics, b.cleanPage);
  // Moving the pointer does not move the bitmap, so the address the graphics was built with stays
  // valid.
  b.backBuffer = std::move(buffer);
  b.backGraphics = std::move(graphics);
  if (drawShapes && b.ptrCurPPT) {
    // A copy of the clean page costs as much as the page: made now only for
    // the shapes that erase, while the buffer still is that page.
    if (CurPageErases(*b.ptrCurPPT)) b.pageTexture = std::make_unique<gfx::TextureBrush>(*b.backBuffer);
    // The texture is null when no shape on the page erases.
    b.ptrCurPPT->DrawCurPage(b.backGraphics.get(), b.pageTexture.get(), b.nWidth, b.nHeight);
  }
  return true;
}

void MoveDrawWindow(BoardState& b) {
  if (!b.hDrawWnd || !b.pDrawPanel) return;
  // Centres the board in the panel: in a panel of 1000 by 600, a board of 992 by 558 starts 4
  // pixels in and 21 down.
  const CRect rc = b.pDrawPanel->GetWindowRect();
  const int x = rc.left + (rc.Width() - b.nWidth) / 2;
  const int y = rc.top + (rc.Height() - b.nHeight) / 2;
  ::SOUI::SetWindowPos(b.hDrawWnd, nullptr, x, y, b.nWidth, b.nHeight, SWP_NOZORDER);
}

void HoldWindowDC(BoardState& b) {
  b.pDC = b.hDrawWnd ? GetWindowRenderTarget(b.hDrawWnd) : nullptr;
  // The target may not show the new buffer yet; this flag makes the next OnPaint copy the full
  // view, which it otherwise skips.
  b.bWindowStale = true;
}

// Keeps the scroll inside the page; the pixel offset it gives.
double ClampScroll(BoardState& b) {
  // dScroll counts rows of a board 450 high, so on a window 900 high a scroll of 100 is a pixel
  // offset of 200.
  double offset = b.nHeight / 450.0 * b.dScroll;
  const int maxOffset = b.nPageHeight - b.nHeight;
  // The negated comparison also catches NaN, which would pass a plain test for offset < 0.
  if (!(offset >= 0)) {
    offset = 0;
    b.dScroll = 0;
  } else if (offset > maxOffset) {
    offset = maxOffset;
    // Converts the limit back to board units. With a window 900 high and a page of 1600, the
    // largest offset is 700; a scroll of 400 asks for 800 and is set back to 450 / 900 * 700 =
    // 350.
    b.dScroll = 450.0 / b.nHeight * maxOffset;
  }
  return offset;
}

// The page row at the window's top when a bitmap of that height is shown:
// the stored scroll may lie past the page; the view never leaves it.
double ViewOffset(const BoardState& b, int bitmapHeight) {
  double offset = b.nHeight / 450.0 * b.dScroll;
  // A bitmap no higher than the window gives a limit of 0, so it is shown from its top. Unlike
  // ClampScroll, this leaves dScroll untouched.
  const double maxOffset = std::max(0, bitmapHeight - b.nHeight);
  if (!(offset >= 0)) offset = 0;
  if (offset > maxOffset) offset = maxOffset;
  return offset;
}

// The view of bitmap onto rt; only within area (window pixels) when given.
void DrawBitmapInto(BoardState& b, IRenderTarget* rt, const gfx::Bitmap& bitmap, const gfx::Rect* area = nullptr) {
  if (!rt) return;
  const double offset = ViewOffset(b, bitmap.GetHeight());
  cairo_t* cr = rt->GetCairo();
  if (area) {
    // The target outlives this call, so the clip must be undone or later drawing would be cut to
    // this area.
    cairo_save(cr);
    cairo_rectangle(cr, area->X, area->Y, area->Width, area->Height);
    cairo_clip(cr);
  }
  {
    // The inner block ends this graphics before cairo_restore puts the context back.
    gfx::Graphics g(cr);
    // The mapping is the same with or without an area; the clip only limits which pixels change,
    // so a partial copy lines up with the rest of the view.
    g.DrawImage(bitmap, b.rcView, 0, static_cast<float>(offset), static_cast<float>(bitmap.GetWidth()),
                static_cast<float>(b.nHeight));
  }
  if (area) cairo_restore(cr);
}

bool IsEmpty(const gfx::Rect& r) { return r.Width <= 0 || r.Height <= 0; }

void Unite(gfx::Rect& into, const gfx::Rect& r) {
  if (IsEmpty(r)) return;
  // An empty rectangle must not take part in the union, or its position would stretch the result
  // towards it.
  if (IsEmpty(into)) {
    into = r;
    return;
  }
  // The far edges are taken before X and Y change. Uniting (0, 0, 10, 10) with (20, 5, 10, 10)
  // gives far edges 30 and 15, hence (0, 0, 30, 15).
  const int x1 = std::max(into.X + into.Width, r.X + r.Width);
  const int y1 = std::max(into.Y + into.Height, r.Y + r.Height);
  into.X = std::min(into.X, r.X);
  into.Y = std::min(into.Y, r.Y);
  into.Width = x1 - into.X;
  into.Height = y1 - into.Y;
}

// The window pixels that ink of the given width along points (page pixels,
// drawn dy rows up) may touch, within the window; false when the points are
// not usable numbers (the caller then takes the whole window).
bool InkArea(const BoardState& b, const gfx::PointF* points, size_t count, float scale, float width, double dy,
             gfx::Rect& area) {
  if (count == 0) return false;
  double x0 = points[0].X, x1 = x0, y0 = points[0].Y, y1 = y0;
  for (size_t i = 1; i < count; ++i) {
    x0 = std::min<double>(x0, points[i].X);
    x1 = std::max<double>(x1, points[i].X);
    y0 = std::min<double>(y0, points[i].Y);
    y1 = std::max<double>(y1, points[i].Y);
  }
  // Half the pen, the pixel centre, anti-aliasing and the view's filtering.
  const double pad = std::fabs(static_cast<double>(width)) / 2 + 3;
  // Rounds outwards so that no touched pixel is left out. At scale 1 a pen 6 wide has a pad of 6,
  // and points from x 100 to 200 give the columns 94 to 206.
  x0 = std::floor(x0 * scale - pad);
  x1 = std::ceil(x1 * scale + pad);
  y0 = std::floor(y0 * scale - dy - pad);
  y1 = std::ceil(y1 * scale - dy + pad);
  // Tested before the clamping below, which could turn an infinity into a plausible edge. The
  // casts to int also need finite values.
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1) || !std::isfinite(pad))
    return false;
  x0 = std::max(x0, 0.0);
  y0 = std::max(y0, 0.0);
  x1 = std::min(x1, static_cast<double>(b.nWidth));
  y1 = std::min(y1, static_cast<double>(b.nHeight));
  // Ink that lies wholly outside the window gives an empty area but still returns true: there is
  // nothing to copy, and a full present is not needed.
  area = x1 > x0 && y1 > y0 ? gfx::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                        static_cast<int>(y1 - y0))
                            : gfx::Rect();
  return true;
}

// Notes ink drawn straight on the window (window pixels) that the back
// buffer does not have yet.
void MarkWindow(BoardState& b, bool usable, const gfx::Rect& area) {
  // Usable areas gather into one rectangle until the next present; a single unusable one makes the
  // whole window count as different.
  if (usable)
    Unite(b.rcWindowMarks, area);
  else
    b.bWindowForeign = true;
}

// The WM_PAINT that follows draws nothing unless the window is marked stale, so ink and previews
// already on the target are kept.
void ShowOnWindow(BoardState& b) {
  if (b.hDrawWnd) ::SOUI::InvalidateRect(b.hDrawWnd, nullptr, FALSE);
}

// A throw-away copy of the back buffer for previews.
std::unique_ptr<gfx::Bitmap> PreviewCopy(const BoardState& b) {
  // The back buffer must exist; callers test for it first.
  return b.backBuffer->Clone(gfx::Rect(0, 0, b.backBuffer->GetWidth(), b.backBuffer->GetHeight()));
}

void OnWheel(short delta) {
  BoardState& b = Board();
  // A page exactly as high as the window has nothing to scroll. The bCanDraw test is needed here
  // because DrawWndProc does not filter the wheel with the other drawing input.
  if (!b.bCanDraw || b.nPageHeight == b.nHeight || !b.ptrCurPPT || !b.backBuffer || !b.pDC) return;
  b.dScroll += delta > 0 ? -kWheelStep : kWheelStep;
  const double offset = ClampScroll(b);
  // The document stores the scroll with the opposite sign: a dScroll of 350 is kept as -350. It is
  // saved after the clamp, so the stored value stays inside the page.
  b.ptrCurPPT->SetCurPageScroll(-b.dScroll);
  PresentBackBuffer(b.backBuffer.get());
  SendScrollCommand(b.nWidth, offset);
}

void OnSlideArrived(const SlideArrival& arrival) {
  BoardState& b = Board();
  std::shared_ptr<CPowerPoint> doc = arrival.doc.lock();
  // The image belongs to the document that asked for it, even when another
  // one is shown by now; only the shown one is rebuilt.
  if (!doc || !b.ptrCurPPT) return;
  // Stored before the reload, since ReloadPage takes its image from the document.
  doc->SetPageImage(static_cast<int>(arrival.pageIndex), arrival.path, arrival.image);
  if (doc == b.ptrCurPPT) ReloadPage();
}

void OnPaint(HWND hwnd, IRenderTarget* rt) {
  BoardState& b = Board();
  // Painting is done only for a stale window. Otherwise the target already holds the right
  // picture, perhaps with live ink or a preview that the buffer lacks, and a copy would wipe it.
  if (hwnd != b.hDrawWnd || !b.backBuffer || !b.bWindowStale) return;
  DrawBitmapInto(b, rt, *b.backBuffer);
  b.bWindowStale = false;
  b.bWindowForeign = false;
  b.rcWindowMarks = gfx::Rect();
}

// Shows what changed in the back buffer within area (window pixels). The
// window then matches the back buffer's view as after a full present: only
// the marked ink differed from it, so only that and area are copied.
void PresentBackBufferArea(BoardState& b, bool usable, const gfx::Rect& area) {
  if (!b.backBuffer || !b.backBuffer->IsOk() || !b.pDC) return;
  // In these cases more than the marked ink may differ, for instance after a preview, so the whole
  // view has to be copied.
  if (!usable || b.bWindowStale || b.bWindowForeign || b.backBuffer->GetWidth() != b.nWidth) {
    PresentBackBuffer(b.backBuffer.get());
    return;
  }
  // The marks are included so that live ink is replaced by the buffer's pixels even where it lies
  // outside the new area.
  gfx::Rect copy = b.rcWindowMarks;
  Unite(copy, area);
  if (!IsEmpty(copy)) DrawBitmapInto(b, b.pDC, *b.backBuffer, &copy);
  b.rcWindowMarks = gfx::Rect();
  ShowOnWindow(b);
}

// Draws only the newest segment of a stroke, straight on the window, so the cost does not grow
// with the stroke's length. The stroke needs at least two points. The back buffer stays unchanged,
// which is why the touched area is marked at the end.
void DrawLiveSegment(BoardState& b, const CWhiteBoardShapeFrame& r, const CWhiteBoardShapeFrame& stroke,
                     double offset, int kind) {
  if (!b.pDC) return;
  const size_t n = stroke.m_vecPoints.size();
  const float scale = b.nWidth / kBoardWidth;
  const float dy = static_cast<float>(offset);
  const gfx::PointF& a = stroke.m_vecPoints[n - 2];
  const gfx::PointF& c = stroke.m_vecPoints[n - 1];
  std::unique_ptr<gfx::Pen> pen;
  if (kind == kShapePen) {
    pen = std::make_unique<gfx::Pen>(gfx::Color(r.m_dwColor), r.m_fPenWidth * scale);
  } else if (kind == kShapeEraser) {
    gfx::TextureBrush* texture = PageTexture(b);
    if (!texture) return;
    const int top = static_cast<int>(offset);
    // The brush is cut from the clean page at the row now at the window's top, so the eraser lays
    // down the pixels that belong there. It is reused while the whole-number offset stays the
    // same: 120.2 and 120.7 both give 120.
    if (!b.liveEraserBrush || b.liveEraserOffset != top) {
      std::unique_ptr<gfx::Bitmap> clean = texture->GetImage();
      b.liveEraserBrush = std::make_unique<gfx::TextureBrush>(*clean, gfx::Rect(0, top, b.nWidth, b.nHeight));
      b.liveEraserOffset = top;
    }
    pen = std::make_unique<gfx::Pen>(*b.liveEraserBrush, r.m_fPenWidth * scale);
  } else {
    return;
  }
  // Segments are drawn one by one, so the round caps are what closes the gaps where two of them
  // meet at an angle.
  pen->SetLineJoin(gfx::LineJoinRound);
  pen->SetLineCap(gfx::LineCapRound, gfx::DashCapFlat);
  gfx::Graphics g(b.pDC->GetCairo());
  g.SetAntiAlias(true);
  g.DrawLine(*pen, a.X * scale, a.Y * scale - dy, c.X * scale, c.Y * scale - dy);
  gfx::Rect area;
  const bool usable = InkArea(b, &stroke.m_vecPoints[n - 2], 2, scale, r.m_fPenWidth * scale, dy, area);
  MarkWindow(b, usable, area);
  ShowOnWindow(b);
}

// An id of 0 is what marks a slot as free, so both fields are cleared together.
void FreeSlot(RemoteStrokeSlot& slot) {
  slot.m_nActID = 0;
  slot.m_ptrShape.reset();
}

}  // namespace

BoardState::BoardState() : pen(gfx::Color(0xFF000000), 3) {
  pen.SetLineJoin(gfx::LineJoinRound);
  pen.SetLineCap(gfx::LineCapRound, gfx::DashCapFlat);
  // Stands in for a page without an image. BuildPage recognises it by its pointer and skips
  // drawing it, since the page starts out white anyway.
  blankPage = std::make_shared<gfx::Bitmap>(kBlankPageWidthPx, kBlankPageHeightPx);
  gfx::Graphics g(blankPage.get());
  g.Clear(gfx::Color(0xFFFFFFFF));
}

BoardState::~BoardState() {
  if (hTextFont) DeleteObject(hTextFont);
}

std::unique_ptr<BoardState>& detail::BoardSlot() {
  // Made on the first call and then held in a replaceable slot: a reference from Board() is valid
  // only until a new panel puts another state here.
  static std::unique_ptr<BoardState> state = std::make_unique<BoardState>();
  return state;
}

BoardState& Board() { return *detail::BoardSlot(); }

CLMDrawPanel::CLMDrawPanel() {
  // A new panel starts a fresh board; the service client stays.
  ConnectManager* manager = Board().pConnectManager;
  // Destroys the previous state, so the service client is read before this and Board() is asked
  // again after it.
  detail::BoardSlot() = std::make_unique<BoardState>();
  BoardState& b = Board();
  b.pConnectManager = manager;
  b.pDrawPanel = this;
  b.vecDragPoints.reserve(1000);
  b.hCursorPen = LoadCursor(nullptr, u"cursor_pen");
  b.hCursorCross = LoadCursor(nullptr, u"cusor_cross");
  b.hCursorEraser = LoadCursor(nullptr, u"cursor_eraser");
}

CLMDrawPanel::~CLMDrawPanel() {
  BoardState& b = Board();
  // A newer panel may have replaced the board by now; the older one must not tear down state that
  // is no longer its own.
  if (b.pDrawPanel != this) return;
  DropBackBuffer(b);
  if (b.hTextFont) DeleteObject(b.hTextFont);
  // Cleared because the BoardState destructor deletes the font as well, and the handle must not be
  // deleted twice.
  b.hTextFont = nullptr;
  b.pDrawPanel = nullptr;
}

BOOL CLMDrawPanel::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  BoardState& b = Board();
  switch (msg) {
    case WM_DESTROY:
      if (b.hDrawWnd && b.pDrawPanel == this) {
        // The handle is cleared before the window is destroyed, so code running during the
        // destruction finds no drawing window to use.
        HWND wnd = b.hDrawWnd;
        b.hDrawWnd = nullptr;
        b.pDC = nullptr;
        ::SOUI::DestroyWindow(wnd);
      }
      result = 0;
      return TRUE;
    case WM_SIZE:
      // Sent rather than posted, so the board has its new size before this returns.
      if (b.hDrawWnd) ::SOUI::SendMessage(b.hDrawWnd, kMsgRebuildBoard);
      result = 0;
      return TRUE;
    case WM_SHOWWINDOW:
      SWindow::ProcessSwndMessage(msg, wp, lp, result);
      if (!b.hDrawWnd) CreateDrawWindow(this);
      result = 0;
      return TRUE;
    default:
      return SWindow::ProcessSwndMessage(msg, wp, lp, result);
  }
}

void SetNetMsgSend(const std::shared_ptr<CNetMsgSend>& send) { Board().ptrNetMsgSend = send; }

void SetSlideMgr(const std::shared_ptr<CPowerPointMgr>& mgr) { Board().ptrSlideMgr = mgr; }

void RefreshBoard() {
  BoardState& b = Board();
  // The rebuild is sent and finishes first; it leaves the window stale, so the invalidation after
  // it leads to a full copy.
  if (!b.hDrawWnd) return;
  ::SOUI::SendMessage(b.hDrawWnd, kMsgRebuildBoard);
  ::SOUI::InvalidateRect(b.hDrawWnd, nullptr, TRUE);
}

void ShowDrawWindow(int cmd) {
  if (Board().hDrawWnd) ::SOUI::ShowWindow(Board().hDrawWnd, cmd);
}

void ResetDrawBoard() {
  BoardState& b = Board();
  // Runs while the current document and board size are still set; both are cleared further down.
  CommitTextBox();
  b.vecDragPoints.clear();
  b.dwDrawColor = 0xFF000000;
  b.fPenWidth = 3;
  b.nDrawType = 1;
  b.pen.SetColor(gfx::Color(0xFF000000));
  // Uses the old board width, so it has to come before nWidth is zeroed.
  b.pen.SetWidth(3.0f * b.nWidth / kBoardWidth);
  b.nTextSize = 14;
  b.fEraserSize = 20;
  b.dwEyeColor = 0;
  b.nMouseDown = 0;
  b.ptPress = gfx::PointF(0, 0);
  b.dScroll = 0;
  b.ptrCurPPT.reset();
  b.ptrLocalStroke.reset();
  b.nWidth = 0;
  b.nHeight = 0;
  b.bTextJustCommitted = false;
  if (b.hDrawWnd) ::SOUI::ShowWindow(b.hDrawWnd, SW_HIDE);
  FreeSlot(b.objTmpShape1);
  FreeSlot(b.objTmpShape2);
  if (b.ptrSlideMgr) b.ptrSlideMgr->Clear();
  // BuildPage fits the board to the panel again, which replaces the zeros set above when there is
  // a panel. If no buffer can be made, the window is left hidden and without a target.
  if (!BuildPage(b, b.blankPage, false, DropBackBuffer(b))) return;
  MoveDrawWindow(b);
  HoldWindowDC(b);
}

void CreateDrawWindow(CLMDrawPanel* panel) {
  BoardState& b = Board();
  if (!panel || b.hDrawWnd) return;
  const CRect rc = panel->GetWindowRect();
  const int x = rc.left + (rc.Width() - b.nWidth) / 2;
  const int y = rc.top + (rc.Height() - b.nHeight) / 2;
  HWND wnd = CreateChildWindow(panel->GetHostHwnd(), CRect(x, y, x + b.nWidth, y + b.nHeight), nullptr, u"BUTTON");
  if (!wnd) {
    LogWarning(kModule, "CreateDrawWindow: the drawing window could not be made");
    return;
  }
  b.hDrawWnd = wnd;
  // The former procedure is kept because DrawWndProc hands it the messages it does not deal with
  // itself.
  b.oldWndProc = SetWindowProc(wnd, DrawWndProc);
  ::SOUI::ShowWindow(wnd, SW_HIDE);
}

namespace {

bool IsDrawingInput(UINT msg) {
  return msg == WM_LBUTTONDOWN || msg == WM_MOUSEMOVE || msg == WM_LBUTTONUP || msg == WM_MOUSELEAVE ||
         msg == WM_SETCURSOR;
}

void FocusParent(HWND hwnd) {
  if (HWND parent = ::SOUI::GetParent(hwnd)) ::SOUI::SetFocus(parent);
}

}  // namespace

LRESULT DrawWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  BoardState& b = Board();
  // With drawing switched off, mouse input goes to the control's own procedure and the board stays
  // as it is; network and rebuild messages still pass.
  if (IsDrawingInput(msg) && !b.bCanDraw) return CallWindowProc(b.oldWndProc, hwnd, msg, wp, lp);
  switch (msg) {
    case WM_LBUTTONDOWN:
      OnDrawMouseDown(lp);
      return 0;
    case WM_MOUSEMOVE:
      OnDrawMouseMove(lp);
      return 0;
    case WM_LBUTTONUP:
      // A release without a press on this window ends no shape; it only gives the focus back to
      // the parent.
      if (b.nMouseDown)
        OnDrawMouseUp(lp);
      else
        FocusParent(hwnd);
      return 0;
    case WM_MOUSELEAVE:
      if (b.nMouseDown) {
        // The shape ends where the cursor is now.
        CPoint pt;
        GetCursorPos(&pt);
        ScreenToClient(hwnd, &pt);
        // Packed as client coordinates, the form a real button release would carry.
        OnDrawMouseUp(MAKELPARAM(pt.x, pt.y));
      } else {
        FocusParent(hwnd);
      }
      return 0;
    case WM_SETCURSOR:
      return 0;  // the tool's cursor, set on mouse move, stays
    case WM_COMMAND:
      if (HIWORD(wp) == static_cast<int>(EN_CHANGE)) {
        if (HWND box = FindTextBox()) {
          CRect rc;
          GetWindowRect(box, &rc);
          CPoint tl(rc.left, rc.top);
          // The box's rectangle is in screen coordinates, while the invalidation needs those of
          // this window.
          ScreenToClient(hwnd, &tl);
          CRect local(tl.x, tl.y, tl.x + rc.Width(), tl.y + rc.Height());
          ::SOUI::InvalidateRect(hwnd, &local, TRUE);
        }
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT: {
      // The box shows the page: no background, text in the drawing colour.
      auto dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, b.dwDrawColor & 0x00FFFFFFu);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
    }
    case kMsgNetShapeCommand:
      // wp points to the sender's own shared_ptr, which must stay alive until this message has
      // been handled.
      OnExecuteNetCmd(reinterpret_cast<std::shared_ptr<CWhiteBoardCommand>*>(wp));
      return 0;
    case kMsgNetShapeCommands:
      if (auto* run = reinterpret_cast<std::vector<std::shared_ptr<CWhiteBoardCommand>>*>(wp))
        for (auto& cmd : *run) OnExecuteNetCmd(&cmd);
      return 0;
    case kMsgSwitchPPT:
      OnSwitchPPT(reinterpret_cast<const std::shared_ptr<CPowerPoint>*>(wp));
      return 0;
    case kMsgRebuildBoard:
      RebuildBackBuffer();
      return 0;
    case kMsgPageScroll:
      if (wp) OnPageScrollProc(*reinterpret_cast<const double*>(wp));
      return 0;
    case kMsgReloadPage:
      ReloadPage();
      return 0;
    case kMsgSlideArrived:
      // The arrival was allocated by OnSlideLoaded, and the message owns it from then on; the
      // unique_ptr frees it once it has been handled.
      if (wp) OnSlideArrived(*std::unique_ptr<SlideArrival>(reinterpret_cast<SlideArrival*>(wp)));
      return 0;
    case WM_PAINT:
      OnPaint(hwnd, reinterpret_cast<IRenderTarget*>(wp));
      return 0;
    case WM_MOUSEWHEEL:
      OnWheel(GET_WHEEL_DELTA_WPARAM(wp));
      return 0;
    case WM_DESTROY:
      // Forgets the handle and the target when the window goes by some other way than the panel,
      // then lets the old procedure see the message too.
      if (hwnd == b.hDrawWnd) {
        b.hDrawWnd = nullptr;
        b.pDC = nullptr;
      }
      break;
    default:
      break;
  }
  return CallWindowProc(b.oldWndProc, hwnd, msg, wp, lp);
}

void FitBoardToPanel() {
  BoardState& b = Board();
  if (!b.pDrawPanel) return;
  const CRect rc = b.pDrawPanel->GetClientRect();
  const int wc = rc.Width();
  const int hc = rc.Height();
  if (wc > hc) {
    // Whole units of 16 by 9 keep the ratio exact. A panel of 1000 by 600 gives 66 by height, but
    // 16 * 66 = 1056 is too wide, so u becomes 62 and the board 992 by 558.
    int u = hc / 9;
    if (16 * u > wc) u = wc / 16;
    b.nWidth = 16 * u;
    b.nHeight = 9 * u;
  } else {
    b.nWidth = wc;
    // Here the full width is used and only the height is rounded to units: 500 by 700 gives 500 by
    // 9 * 31 = 279.
    b.nHeight = 9 * (wc / 16);
  }
}

// Rebuilds for a new panel size. Unlike ReloadPage it also moves the window and rescales the text
// box, and it leaves the showing to the next paint instead of presenting at once.
void RebuildBackBuffer() {
  BoardState& b = Board();
  std::unique_ptr<gfx::Bitmap> spare = DropBackBuffer(b);
  std::shared_ptr<gfx::Bitmap> image = b.blankPage;
  if (b.ptrCurPPT) {
    if (b.ptrCurPPT->GetName() == kDraftboardName) b.dScroll = 0;
    if (auto pageImage = b.ptrCurPPT->GetCurPageImage()) {
      image = pageImage;
      b.dScroll = -b.ptrCurPPT->GetCurPageScroll();
    } else {
      b.dScroll = 0;
    }
  }
  // On failure the target stays null, as DropBackBuffer left it, so nothing is presented until a
  // later build succeeds.
  if (!BuildPage(b, image, true, std::move(spare))) return;
  MoveDrawWindow(b);
  HoldWindowDC(b);
  b.pen.SetWidth(b.fPenWidth * b.nWidth / kBoardWidth);
  RescaleTextBox();
}

void ReloadPage() {
  BoardState& b = Board();
  if (!b.ptrCurPPT) return;
  std::shared_ptr<gfx::Bitmap> image = b.blankPage;
  if (auto pageImage = b.ptrCurPPT->GetCurPageImage()) {
    b.dScroll = -b.ptrCurPPT->GetCurPageScroll();
    // Written so that NaN fails the test too. An unusable scroll is reset in the document as well
    // as here, and the reset is sent on, so that it does not return with the next reload.
    if (!(std::fabs(b.dScroll) <= kMaxStoredScroll)) {
      SendScrollCommand(b.nWidth, 0);
      b.dScroll = 0;
      b.ptrCurPPT->SetCurPageScroll(0);
    }
    image = pageImage;
  } else {
    b.dScroll = 0;
  }
  std::unique_ptr<gfx::Bitmap> spare = DropBackBuffer(b);
  if (b.ptrCurPPT->GetName() == kDraftboardName) b.dScroll = 0;
  if (!BuildPage(b, image, true, std::move(spare))) return;
  // Dropping the buffer cleared the target; the present below would do nothing without fetching it
  // again.
  b.pDC = b.hDrawWnd ? GetWindowRenderTarget(b.hDrawWnd) : nullptr;
  b.pen.SetWidth(b.fPenWidth * b.nWidth / kBoardWidth);
  PresentBackBuffer(b.backBuffer.get());
}

// The board owns the brush and keeps it until the buffer is dropped, so callers must not hold on
// to it across a rebuild. Returns null when there is no buffer or the copy cannot be made.
gfx::TextureBrush* PageTexture(BoardState& b) {
  if (b.pageTexture || !b.backBuffer) return b.pageTexture.get();
  // Shapes may be on the buffer by now: the clean page is painted again.
  gfx::Bitmap clean(b.backBuffer->GetWidth(), b.backBuffer->GetHeight());
  if (!clean.IsOk()) return nullptr;
  {
    gfx::Graphics g(&clean);
    g.SetAntiAlias(true);
    PaintCleanPage(g, b.cleanPage);
  }
  b.pageTexture = std::make_unique<gfx::TextureBrush>(clean);
  return b.pageTexture.get();
}

void PresentBackBuffer(const gfx::Bitmap* bitmap) {
  BoardState& b = Board();
  // Returns before touching the flags, so a window that is still stale gets its full copy from
  // OnPaint later.
  if (!bitmap || !bitmap->IsOk() || !b.pDC) return;
  DrawBitmapInto(b, b.pDC, *bitmap);
  b.bWindowStale = false;
  // A preview copy leaves the window unlike the back buffer everywhere.
  b.bWindowForeign = bitmap != b.backBuffer.get();
  // The whole view was just replaced, so earlier marks no longer describe a difference.
  b.rcWindowMarks = gfx::Rect();
  ShowOnWindow(b);
}

void OnPageScrollProc(double scrollToPos) {
  BoardState& b = Board();
  LogInfo(kModule, "OnPageScrollProc:dScrollToPos is %d", LogInt(scrollToPos));
  if (b.nPageHeight == b.nHeight) return;
  b.dScroll = -scrollToPos;
  ClampScroll(b);
  // The clamped scroll is stored but not sent: only OnWheel sends one for a scroll, which keeps a
  // received position from being echoed.
  if (b.ptrCurPPT) b.ptrCurPPT->SetCurPageScroll(-b.dScroll);
  if (b.backBuffer) PresentBackBuffer(b.backBuffer.get());
}

void SendScrollCommand(int width, double pixelOffset) {
  BoardState& b = Board();
  if (!b.ptrCurPPT) return;
  // Turns window pixels into units of a board 800 wide, negated as in the document: width 1600 and
  // offset 300 give -(300 / 2) = -150. A width of 0 would divide by zero, so 0 is sent.
  const double position = width > 0 ? -(pixelOffset / (width / 800.0)) : 0.0;
  auto cmd = std::make_shared<CWhiteBoardPicCommand>(kScrollSubKind, b.ptrCurPPT->GetName(), -1,
                                                     b.ptrCurPPT->m_nPageCount, b.ptrCurPPT->m_nCurPageIndex,
                                                     position, b.ptrCurPPT->m_dAspectRatio, false);
  if (b.ptrNetMsgSend) b.ptrNetMsgSend->PushCommand(cmd);
}

void OnSwitchPPT(const std::shared_ptr<CPowerPoint>* ppt) {
  BoardState& b = Board();
  LogInfo(kModule, "OnSwitchPPT");
  if (!ppt || !*ppt) return;
  b.ptrCurPPT = *ppt;
  // A switch starts at the top of the page, and the command below passes that on.
  b.ptrCurPPT->SetCurPageScroll(0);
  SendScrollCommand(b.nWidth, 0);
  const int index = b.ptrCurPPT->m_nCurPageIndex;
  const bool hasPage = b.ptrCurPPT->HasPage(index);
  LogInfo(kModule, "OnSwitchPPT:the index is %d", index);
  const std::string name = b.ptrCurPPT->GetName();
  if (!hasPage) {
    if (name == kDraftboardName)
      b.ptrCurPPT->AppendPage(index);
    else
      b.ptrCurPPT->AddPage(index);
  }
  // These two wait for no slide and are shown at once. For other documents the old view stays
  // until the loaded image arrives.
  if (name == kDraftboardName || name == kNoDocumentName) {
    ReloadPage();
    return;
  }
  if (!b.pConnectManager) return;
  HWND wnd = b.hDrawWnd;
  // A weak pointer, so a pending load does not keep the document alive; OnSlideArrived drops the
  // result if it is gone.
  std::weak_ptr<CPowerPoint> doc = b.ptrCurPPT;
  b.pConnectManager->loadSlide(
      name.c_str(), static_cast<unsigned int>(index),
      [wnd, doc](const char*, unsigned int position, const char* path) { OnSlideLoaded(wnd, doc, position, path); },
      1);
}

void OnSlideLoaded(HWND drawWnd, const std::weak_ptr<CPowerPoint>& doc, unsigned int pageIndex, const char* path) {
  if (!path || !*path || !drawWnd) return;
  // The path is copied into the task, as the caller's characters need not outlive this call.
  lmimage::Decode([drawWnd, doc, pageIndex, file = std::string(path)] {
    auto* arrival = new SlideArrival{doc, pageIndex, file, std::make_shared<gfx::Bitmap>(file)};
    // Once posted, the message owns the arrival; it is deleted here only when the post fails.
    if (!::SOUI::PostMessage(drawWnd, kMsgSlideArrived, reinterpret_cast<WPARAM>(arrival))) delete arrival;
  });
}

void OnExecuteNetCmd(std::shared_ptr<CWhiteBoardCommand>* cmd) {
  LogInfo(kModule, "OnExecuteNetCmd");
  // Holds a reference of its own, so the command lives until it has run, whatever happens to the
  // sender's pointer.
  std::shared_ptr<CWhiteBoardCommand> held = cmd ? *cmd : nullptr;
  ExecNetShapeCmd(held);
}

void ExecNetShapeCmd(const std::shared_ptr<CWhiteBoardCommand>& cmd) {
  BoardState& b = Board();
  if (!cmd) {
    LogWarning(kModule, "ExecNetShapeCmd:ptrCmd is null");
    return;
  }
  auto* shapeCmd = dynamic_cast<CWhiteBoardShapeCommand*>(cmd.get());
  if (!shapeCmd) {
    LogWarning(kModule, "ExecNetShapeCmd:pShapeCmd is null");
    return;
  }
  std::shared_ptr<CWhiteBoardShape> shape = shapeCmd->m_ptrShape;
  if (!shape) return;
  const int docId = shapeCmd->m_nDocId;
  const int pageIndex = shapeCmd->m_nPageIndex;
  if (!b.ptrCurPPT) {
    if (!b.ptrSlideMgr) {
      LogWarning(kModule, "ExecNetShapeCmd:g_ptrSlideMgr is null");
      return;
    }
    b.ptrCurPPT = b.ptrSlideMgr->GetPowerPoint(docId);
    if (!b.ptrCurPPT) {
      LogWarning(kModule, "ExecNetShapeCmd:g_ptrCurPPT is null");
      return;
    }
  }
  if (b.ptrSlideMgr &&
      (shapeCmd->m_strDocName != b.ptrCurPPT->GetName() || pageIndex != b.ptrCurPPT->m_nCurPageIndex)) {
    std::shared_ptr<CPowerPoint> doc = b.ptrSlideMgr->GetPowerPoint(docId);
    if (!doc) {
      LogWarning(kModule, "ExecNetShapeCmd:ptrTmpPPT is null");
      return;
    }
    // From here the command's document and page are current, so AddShapeToCurPage stores the shape
    // where it belongs.
    b.ptrCurPPT = doc;
    b.ptrCurPPT->m_nCurPageIndex = pageIndex;
  }
  const int kind = shape->GetType();
  // Relies on the order of the kinds: those from pen to eraser share one handler, and a kind that
  // none of the branches matches is ignored.
  if (kind >= kShapePen && kind <= kShapeEraser) {
    DrawFromNetShape(shape, shapeCmd->m_nCmdFlag);
  } else if (kind == kShapeEraseBlock) {
    EraseFromNetRect(shape, shapeCmd->m_nCmdFlag);
  } else if (kind == kShapeText) {
    // Stored even when there is no back buffer; the next BuildPage draws it from the document.
    if (b.ptrCurPPT) b.ptrCurPPT->AddShapeToCurPage(shape);
    if (b.backGraphics) {
      shape->Draw(b.backGraphics.get(), TextureFor(b, *shape), b.nWidth, b.nHeight);
      PresentBackBuffer(b.backBuffer.get());
    }
    LogWarning(kModule, "ExecNetShapeCmd: draw text");
  }
}

void DrawFromNetShape(const std::shared_ptr<CWhiteBoardShape>& shape, int flag) {
  BoardState& b = Board();
  if (!shape) {
    LogWarning(kModule, "DrawFromNetShape nullptr == ptrShape");
    return;
  }
  const int kind = shape->GetType();
  if (kind == kShapePen || kind == kShapeEraser) {
    DrawFromNetCurveWithActID(shape, flag, b.nHeight / 450.0 * b.dScroll, kind);
    return;
  }
  // Only the final form is stored and drawn into the buffer. Earlier ones are drawn on a copy that
  // is thrown away, so a shape being dragged leaves no trail.
  if (flag == CMD_FLAG_END) {
    if (b.ptrCurPPT) b.ptrCurPPT->AddShapeToCurPage(shape);
    if (b.backBuffer && b.backGraphics) {
      shape->Draw(b.backGraphics.get(), TextureFor(b, *shape), b.nWidth, b.nHeight);
      PresentBackBuffer(b.backBuffer.get());
    }
    LogWarning(kModule, "DrawFromNetShape:end type is %d", kind);
    return;
  }
  if (!b.backBuffer) return;
  std::unique_ptr<gfx::Bitmap> preview = PreviewCopy(b);
  {
    gfx::Graphics g(preview.get());
    g.SetAntiAlias(true);
    shape->Draw(&g, TextureFor(b, *shape), b.nWidth, b.nHeight);
  }
  PresentBackBuffer(preview.get());
}

void EraseFromNetRect(const std::shared_ptr<CWhiteBoardShape>& shape, int flag) {
  BoardState& b = Board();
  if (!shape) {
    LogWarning(kModule, "EraseFromNetRect:nullptr == ptrShape");
    return;
  }
  if (flag == CMD_FLAG_END) {
    if (b.ptrCurPPT) b.ptrCurPPT->AddShapeToCurPage(shape);
    if (b.backBuffer && b.backGraphics) {
      shape->Draw(b.backGraphics.get(), TextureFor(b, *shape), b.nWidth, b.nHeight);
      PresentBackBuffer(b.backBuffer.get());
    }
    LogWarning(kModule, "EraseFromNetRect:end");
    return;
  }
  auto* block = dynamic_cast<CWhiteBoardShapeBlock*>(shape.get());
  if (!b.backBuffer || !block) return;
  // The preview needs the block in page pixels, so its position is converted with the board's
  // current size.
  CPositionChange change(static_cast<float>(b.nWidth), static_cast<float>(b.nHeight));
  gfx::Rect rect;
  block->GetPixelRect(rect, change);
  std::unique_ptr<gfx::Bitmap> preview = PreviewCopy(b);
  {
    gfx::Graphics g(preview.get());
    // While the block is being dragged only a coloured rectangle is shown; the clean page is
    // painted in when it ends.
    g.FillRectangle(gfx::SolidBrush(gfx::Color(kEraseBlockPreviewColor)), rect);
  }
  PresentBackBuffer(preview.get());
}

// Collects remote strokes by action id, two at a time. A start takes a slot, each later command
// adds its point and draws one segment live, and the end draws the whole stroke into the back
// buffer, stores it in the document and frees the slot.
void DrawFromNetCurveWithActID(const std::shared_ptr<CWhiteBoardShape>& shape, int flag, double offset, int kind) {
  BoardState& b = Board();
  auto* r = dynamic_cast<CWhiteBoardShapeFrame*>(shape.get());
  if (!r) {
    LogWarning(kModule, "DrawFromNetCurveWithActID nullptr == pRcvShape.");
    return;
  }
  const int id = r->m_nActID;
  RemoteStrokeSlot& s1 = b.objTmpShape1;
  RemoteStrokeSlot& s2 = b.objTmpShape2;
  if (flag == CMD_FLAG_START) {
    LogWarning(kModule, "DrawFromNetCurveWithActID:start--the type is %d,", kind);
    const gfx::PointF p(r->m_fX2, r->m_fY2);
    if (s1.m_nActID != 0 && s2.m_nActID != 0) {
      LogWarning(kModule, "DrawFromNetCurveWithActID g_objTmpShape1.m_nActID=%d,g_objTmpShape2=%d,RcvShapeActionID=%d.",
                 s1.m_nActID, s2.m_nActID, id);
      // With both slots taken, the lower id gives way: of 7 and 9, 7 is dropped without being
      // stored, and later commands for it find no slot.
      FreeSlot(s2.m_nActID < s1.m_nActID ? s2 : s1);
    }
    RemoteStrokeSlot& slot = s1.m_nActID == 0 ? s1 : s2;
    // The start point goes in twice, so the stroke has a segment to draw from the beginning.
    auto stroke = std::make_shared<CWhiteBoardShapeFrame>(r->m_fPenWidth, kind, r->m_dwColor, p.X, p.Y, p.X, p.Y,
                                                          std::vector<gfx::PointF>{p, p});
    stroke->m_nActID = id;
    slot.m_ptrShape = stroke;
    slot.m_nActID = id;
    return;
  }
  // An id of 0 matches a free slot here; the test for a null shape below catches that case.
  RemoteStrokeSlot* slot = s1.m_nActID == id ? &s1 : (s2.m_nActID == id ? &s2 : nullptr);
  if (!slot) {
    LogWarning(kModule, "DrawFromNetCurveWithActID nActionID not equal with both actionID");
    return;
  }
  if (!slot->m_ptrShape) {
    slot->m_nActID = 0;
    LogWarning(kModule, "DrawFromNetCurveWithActID nullptr == ptrTmpShape actionid=%d", id);
    return;
  }
  std::shared_ptr<CWhiteBoardShapeFrame> stroke = slot->m_ptrShape;
  // The command that ends a stroke carries a point too, so this comes before the flag is tested.
  stroke->m_vecPoints.emplace_back(r->m_fX2, r->m_fY2);
  if (stroke->m_vecPoints.size() >= 2) DrawLiveSegment(b, *r, *stroke, offset, kind);
  if (flag != CMD_FLAG_END) return;
  LogWarning(kModule, "DrawFromNetCurveWithActID g_objTmpShape1.m_nActID=%d,g_objTmpShape2=%d,nActionID=%d",
             s1.m_nActID, s2.m_nActID, id);
  if (b.backGraphics) {
    stroke->DrawCurve(b.backGraphics.get(), TextureFor(b, *stroke), b.nWidth, kind);
    // Only the stroke's part of the view changed in the back buffer.
    const float scale = b.nWidth / kBoardWidth;
    gfx::Rect area;
    // Takes the clamped offset at which the buffer is shown, not the one passed in, which may lie
    // past the page.
    const bool usable =
        b.backBuffer && InkArea(b, stroke->m_vecPoints.data(), stroke->m_vecPoints.size(), scale,
                                stroke->m_fPenWidth * scale, ViewOffset(b, b.backBuffer->GetHeight()), area);
    PresentBackBufferArea(b, usable, area);
  }
  if (b.ptrCurPPT)
    b.ptrCurPPT->AddShapeToCurPage(stroke);
  else
    LogWarning(kModule, "DrawFromNetCurveWithActID nullptr == g_ptrCurPPT");
  // Both slots are tested, so an id that was started twice leaves neither of them taken.
  if (s1.m_nActID == id) FreeSlot(s1);
  if (s2.m_nActID == id) FreeSlot(s2);
}

void PanelLog(const char* format, ...) {
  char message[1024];  // the entry's message is cut at 1023 characters
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  static std::mutex logMutex;
  // Held from here until the file is closed, so entries from several threads do not mix. The
  // message is formatted before that, in the caller's own buffer.
  std::lock_guard<std::mutex> lock(logMutex);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string path = GetUserDataDir() + "CPanel.log";
  FILE* file = std::fopen(path.c_str(), "a+");
  // An entry is dropped silently when the file cannot be opened; logging must not stop the caller.
  if (!file) return;
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Numbers are not padded, so 5
  // March 2024 at 09:07:02 reads 2024-3-5-9:7:2.
  std::fprintf(file, "%d-%d-%d-%d:%d:%d---%s\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
               local.tm_hour, local.tm_min, local.tm_sec, message);
  std::fclose(file);
}
