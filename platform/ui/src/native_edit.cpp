// Fonts, device contexts and the native "EDIT" child window.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <climits>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include "backend.h"
#include "queue.h"
#include "soui/app.h"
#include "soui/gdi.h"

namespace SOUI {

// One type backs both kinds of handle, and kind tells which fields count: font for kFont, color
// and nullBrush for kBrush. stock marks the shared brushes, which never enter LiveObjects.
struct SGdiObjTag {
  enum Kind { kFont, kBrush } kind = kFont;
  LOGFONTW font;
  bool nullBrush = false;
  COLORREF color = 0;
  bool stock = false;
};

// The state behind an HDC. It holds settings only and no drawing surface. font counts only once
// hasFont is set, and selected is kept so that SelectObject can hand back the previous handle.
struct SDcTag {
  HWND hwnd = nullptr;
  LOGFONTW font;
  bool hasFont = false;
  HGDIOBJ selected = nullptr;
  COLORREF textColor = RGBA(0, 0, 0);
  int bkMode = OPAQUE;
};

namespace {

// Guards the live set and reads of the objects in it. It is not recursive, so FontOf,
// CreateFontIndirectW and DeleteObject must not be called while it is held.
std::mutex gGdiMu;
// Live objects, so a stale handle is refused rather than read.
std::set<SGdiObjTag*>& LiveObjects() {
  // Allocated once and never freed, so handles can still be checked while static destructors run
  // at exit. Callers hold gGdiMu.
  static auto* live = new std::set<SGdiObjTag*>;
  return *live;
}

// The brushes are built on the first call and live until exit. They stay out of LiveObjects, so
// DeleteObject refuses them and code that accepts stock brushes has to test for them separately.
// An index other than the three handled here gives null.
SGdiObjTag* StockObject(int which) {
  static SGdiObjTag* white = [] {
    auto* o = new SGdiObjTag;
    o->kind = SGdiObjTag::kBrush;
    o->color = RGBA(255, 255, 255);
    o->stock = true;
    return o;
  }();
  static SGdiObjTag* none = [] {
    auto* o = new SGdiObjTag;
    o->kind = SGdiObjTag::kBrush;
    o->nullBrush = true;
    o->stock = true;
    return o;
  }();
  static SGdiObjTag* black = [] {
    auto* o = new SGdiObjTag;
    o->kind = SGdiObjTag::kBrush;
    o->color = RGBA(0, 0, 0);
    o->stock = true;
    return o;
  }();
  if (which == WHITE_BRUSH) return white;
  if (which == BLACK_BRUSH) return black;
  if (which == NULL_BRUSH) return none;
  return nullptr;
}

// Copies the font out under the lock, so the caller can go on using it after the handle is
// deleted.
bool FontOf(HGDIOBJ obj, LOGFONTW* out) {
  std::lock_guard<std::mutex> lock(gGdiMu);
  // The lookup compares addresses only and has to come before obj->kind, which would read freed
  // memory for a deleted handle.
  if (!obj || !LiveObjects().count(obj) || obj->kind != SGdiObjTag::kFont) return false;
  *out = obj->font;
  return true;
}

// Reads the name up to a zero or the end of the array, so a completely filled array needs no
// terminator. An empty name falls back to the application's default face, then to "Sans".
std::string FaceUtf8(const LOGFONTW& lf) {
  SStringW face;
  for (char16_t c : lf.lfFaceName) {
    if (!c) break;
    face.push_back(c);
  }
  if (face.empty()) {
    if (SApplication* app = SApplication::getSingletonPtr()) face = app->GetDefaultFont().face;
  }
  return face.empty() ? std::string("Sans") : face.ToUtf8();
}

constexpr int kDefaultCellPx = 16;

// A Pango description for a LOGFONTW. A positive height is the character
// cell (ascent plus descent), as GDI takes it; the em is found from the
// font's own metrics.
PangoFontDescription* Describe(const LOGFONTW& lf, PangoContext* ctx) {
  // The caller owns the description and frees it.
  PangoFontDescription* fd = pango_font_description_new();
  pango_font_description_set_family(fd, FaceUtf8(lf).c_str());
  // Zero or a negative weight means normal. Others are held to 100..1000, so 50 becomes 100 and
  // 1200 becomes 1000.
  int weight = lf.lfWeight > 0 ? std::min(std::max(lf.lfWeight, 100), 1000) : FW_NORMAL;
  pango_font_description_set_weight(fd, static_cast<PangoWeight>(weight));
  if (lf.lfItalic) pango_font_description_set_style(fd, PANGO_STYLE_ITALIC);
  int h = lf.lfHeight == 0 ? kDefaultCellPx : std::abs(lf.lfHeight);
  // A negative height already is the em size: -16 gives 16 pixels and skips the metrics below.
  double em = h;
  if (lf.lfHeight > 0 && ctx) {
    pango_font_description_set_absolute_size(fd, h * PANGO_SCALE);
    PangoFontMetrics* m = pango_context_get_metrics(ctx, fd, nullptr);
    const int cell = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
    pango_font_metrics_unref(m);
    // The font was tried with an em of h, and is now scaled by h / cell. With h = 16 and a cell of
    // 20 pixels (20480 Pango units), em = 16 * 16 * 1024 / 20480 = 12.8. A cell of zero leaves em
    // at h instead of dividing by it.
    if (cell > 0) em = static_cast<double>(h) * h * PANGO_SCALE / cell;
  }
  pango_font_description_set_absolute_size(fd, std::max(1.0, em) * PANGO_SCALE);
  return fd;
}

// A layout of text in the font, on cr.
PangoLayout* MakeLayout(cairo_t* cr, const LOGFONTW& lf, const std::u16string& text) {
  // The caller releases the layout with g_object_unref.
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = Describe(lf, pango_layout_get_context(layout));
  pango_layout_set_font_description(layout, fd);
  // The layout keeps its own copy of the description, so this one can go.
  pango_font_description_free(fd);
  const std::string utf8 = SStringW(text).ToUtf8();
  pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
  return layout;
}

// Runs fn with a scratch Cairo context (for measuring).
template <class Fn>
auto WithScratch(Fn fn) {
  // The context is gone by the time the result is used, so fn has to return a plain value and
  // release any layout it made.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  auto r = fn(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return r;
}

// Logical size in whole pixels, from a new layout on every call. Empty text still has the height
// of a line.
CSize Measure(const LOGFONTW& lf, const std::u16string& text) {
  return WithScratch([&](cairo_t* cr) {
    PangoLayout* layout = MakeLayout(cr, lf, text);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return CSize(w, h);
  });
}

LOGFONTW DefaultFont() {
  LOGFONTW lf;
  lf.lfHeight = kDefaultCellPx;
  return lf;
}

// The edit window: lines of UTF-16 text with a caret.
class EditWnd : public SNativeWnd {
 public:
  DWORD style = 0;
  int id = 0;
  // Never empty: an empty control holds one empty line. The caret rules are caretLine <
  // lines.size() and caretCol <= lines[caretLine].size(), with columns counted in UTF-16 units.
  // OnChar and Paint index by the caret without checking, so every edit must keep both.
  std::vector<std::u16string> lines{std::u16string()};
  size_t caretLine = 0, caretCol = 0;
  LOGFONTW font = DefaultFont();
  // Kept only to answer WM_GETFONT; drawing uses the copy in font.
  HFONT hfont = nullptr;
  bool focused = false;
  SStringW published;  // the text as last published: a SetWindowText from outside differs

  // A paint message without a target gets the control's own surface. proc_ is EditProc unless
  // SetWindowProc has put another procedure in front, so a replacement sees each message before
  // Proc does.
  LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_PAINT && wp == 0) wp = reinterpret_cast<WPARAM>(surface_.get());
    return proc_ ? proc_(m_hWnd, msg, wp, lp) : DefWindowProc(m_hWnd, msg, wp, lp);
  }
  void OnHandleRectChanged(bool moved, bool sized) override {
    // The surface takes its new size before the base class invalidates the parent and before
    // WM_SIZE goes out, so a repaint caused by either finds it fitting.
    if (sized && surface_) surface_->Resize(CSize(rect_.Width(), rect_.Height()));
    SNativeWnd::OnHandleRectChanged(moved, sized);
    if (sized) SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(rect_.Width(), rect_.Height()));
  }
  // DestroyWindow calls this as its last step, since nothing may touch the object afterwards.
  void OnNativeDestroyed() override { delete this; }

  // Splits on CR LF, lone CR and lone LF alike: "a\r\nb\nc\r" becomes "a", "b", "c" and an empty
  // last line. The caret goes to the end of the text. No EN_CHANGE is sent, because this calls
  // Publish and not Changed.
  void SetText(const SStringW& text) {
    lines.assign(1, std::u16string());
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      if (c == u'\r') {
        if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        lines.emplace_back();
      } else if (c == u'\n') {
        lines.emplace_back();
      } else {
        lines.back().push_back(c);
      }
    }
    caretLine = lines.size() - 1;
    caretCol = lines.back().size();
    Publish();
  }
  // SetWindowText writes text_ directly and leaves lines alone. Proc calls this before handling a
  // message, so the lines and caret are rebuilt before anything uses them.
  void SyncFromOutside() {
    if (text_ != published) SetText(text_);
  }
  // Joins the lines with CR LF whatever breaks came in, so "x\ny" reads back as "x\r\ny". Setting
  // text_ and published to the same string is what stops SyncFromOutside from resetting the caret
  // after the control's own edits.
  void Publish() {
    SStringW joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += u"\r\n";
      joined += lines[i];
    }
    text_ = joined;
    published = joined;
    detail::PublishState(this);
  }
  // To be called after each edit by the user. The parent may destroy the control while handling
  // EN_CHANGE, so the message comes last here, and OnChar and OnKey return without touching a
  // member afterwards.
  void Changed() {
    Publish();
    ::SOUI::InvalidateRect(m_hWnd, nullptr, TRUE);
    HWND self = m_hWnd;
    ::SOUI::SendMessage(parent_, WM_COMMAND, MAKEWPARAM(id, EN_CHANGE), reinterpret_cast<LPARAM>(self));
  }
  // At least 1, because PlaceCaret divides by it.
  int LineHeight() const { return std::max(1, Measure(font, u"Ag").cy); }

  LRESULT Proc(UINT msg, WPARAM wp, LPARAM lp) {
    SyncFromOutside();
    switch (msg) {
      case WM_CHAR: return OnChar(static_cast<char16_t>(wp));
      case WM_KEYDOWN: OnKey(static_cast<UINT>(wp)); return 0;
      case EM_GETLINECOUNT: return static_cast<LRESULT>(lines.size());
      case EM_LINELENGTH: return wp < lines.size() ? static_cast<LRESULT>(lines[wp].size()) : 0;
      case EM_GETLINE: {
        auto* buf = reinterpret_cast<char16_t*>(lp);
        if (!buf || wp >= lines.size()) return 0;
        // On entry the first unit of the buffer holds its capacity, as in Win32, and must be read
        // before the copy overwrites it. No terminator is written; the caller relies on the
        // returned length.
        const size_t room = static_cast<std::uint16_t>(buf[0]);
        const std::u16string& line = lines[wp];
        const size_t n = std::min(room, line.size());
        std::copy(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n), buf);
        return static_cast<LRESULT>(n);
      }
      case WM_SETFONT: {
        LOGFONTW lf;
        hfont = reinterpret_cast<HFONT>(wp);
        // The font is copied, so deleting the handle later does not affect drawing. A handle that
        // is not a live font selects the default font.
        font = FontOf(hfont, &lf) ? lf : DefaultFont();
        if (LOWORD(static_cast<std::uintptr_t>(lp))) ::SOUI::InvalidateRect(m_hWnd, nullptr, TRUE);
        return 0;
      }
      case WM_GETFONT: return reinterpret_cast<LRESULT>(hfont);
      case WM_SETFOCUS: focused = true; ::SOUI::InvalidateRect(m_hWnd, nullptr, TRUE); return 0;
      case WM_KILLFOCUS: focused = false; ::SOUI::InvalidateRect(m_hWnd, nullptr, TRUE); return 0;
      case WM_LBUTTONDOWN: PlaceCaret(CPoint(GET_X_LPARAM(lp), GET_Y_LPARAM(lp))); return 0;
      case WM_SETCURSOR: ::SOUI::SetCursor(LoadCursor(nullptr, IDC_IBEAM)); return TRUE;
      case WM_PAINT: Paint(reinterpret_cast<IRenderTarget*>(wp)); return 0;
      default: return DefWindowProc(m_hWnd, msg, wp, lp);
    }
  }

  // Every path that changes text ends in Changed. Keys with no effect, such as Enter in a
  // single-line control or Backspace at the very start, return early and send no EN_CHANGE.
  LRESULT OnChar(char16_t c) {
    std::u16string& line = lines[caretLine];
    if (c == u'\r' || c == u'\n') {
      if (!(style & ES_MULTILINE)) return 0;
      // The tail is copied and cut before the insert, which may move the vector's storage and
      // leave line dangling. With the caret at 2, "hello" becomes "he" and "llo".
      std::u16string rest = line.substr(caretCol);
      line.erase(caretCol);
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(caretLine) + 1, rest);
      ++caretLine;
      caretCol = 0;
    } else if (c == 0x08) {
      if (caretCol > 0) {
        line.erase(--caretCol, 1);
      } else if (caretLine > 0) {
        // The join point is the old length of the previous line, so it is taken before the append:
        // "ab" and "cd" give "abcd" with the caret at 2. line is read before the erase removes it.
        caretCol = lines[caretLine - 1].size();
        lines[caretLine - 1] += line;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(caretLine));
        --caretLine;
      } else {
        return 0;
      }
    } else if (c < 0x20 && c != u'\t') {
      return 0;  // other control characters type nothing
    } else {
      line.insert(caretCol++, 1, c);
    }
    Changed();
    return 0;
  }

  // Caret moves only repaint, while Delete goes through Changed. Left and Right step across line
  // ends. Up and Down clamp the column to the new line, so column 10 becomes 4 on a line of 4
  // units, and the old column is not remembered.
  void OnKey(UINT vk) {
    switch (vk) {
      case VK_LEFT:
        if (caretCol > 0) --caretCol;
        else if (caretLine > 0) caretCol = lines[--caretLine].size();
        break;
      case VK_RIGHT:
        if (caretCol < lines[caretLine].size()) ++caretCol;
        else if (caretLine + 1 < lines.size()) { ++caretLine; caretCol = 0; }
        break;
      case VK_UP:
        if (caretLine > 0) caretCol = std::min(caretCol, lines[--caretLine].size());
        break;
      case VK_DOWN:
        if (caretLine + 1 < lines.size()) caretCol = std::min(caretCol, lines[++caretLine].size());
        break;
      case VK_HOME: caretCol = 0; break;
      case VK_END: caretCol = lines[caretLine].size(); break;
      case VK_DELETE: {
        std::u16string& line = lines[caretLine];
        if (caretCol < line.size()) {
          line.erase(caretCol, 1);
        } else if (caretLine + 1 < lines.size()) {
          // At the end of a line, Delete pulls the next line up; on the last line there is nothing
          // to join.
          line += lines[caretLine + 1];
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(caretLine) + 1);
        } else {
          return;
        }
        Changed();
        return;
      }
      default: return;
    }
    ::SOUI::InvalidateRect(m_hWnd, nullptr, TRUE);
  }

  static constexpr int kPad = 2;

  void PlaceCaret(CPoint pt) {
    const int lh = LineHeight();
    // With y = 40 and a line height of 18, (40 - 2) / 18 gives row 2. Clicks above the text go to
    // row 0, and clicks below it to the last line.
    int row = std::max(0, (pt.y - kPad) / lh);
    caretLine = std::min(static_cast<size_t>(row), lines.size() - 1);
    const std::u16string& line = lines[caretLine];
    caretCol = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      // Whole prefixes are measured, so kerning and shaping count as they do in Paint. The caret
      // goes before the first character whose right edge lies beyond the click: with prefix widths
      // 8, 16 and 24 and x = 14, the test value is 12 and the caret lands at 1. A click past the
      // text keeps the end of the line.
      if (Measure(font, line.substr(0, i + 1)).cx > pt.x - kPad) {
        caretCol = i;
        break;
      }
    }
    ::SOUI::InvalidateRect(m_hWnd, nullptr, TRUE);
  }

  void Paint(IRenderTarget* rt) {
    if (!rt) return;
    const CRect all(0, 0, rect_.Width(), rect_.Height());
    // This DC lives on the stack. Its handle is good only while the parent handles
    // WM_CTLCOLOREDIT, and must not go to ReleaseDC, which would delete it. Of the parent's
    // settings only textColor is read back.
    SDcTag dc;
    dc.hwnd = m_hWnd;
    dc.font = font;
    dc.hasFont = true;
    auto brush = reinterpret_cast<HGDIOBJ>(
        ::SOUI::SendMessage(parent_, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(m_hWnd)));
    // Stays white when the parent returns no brush.
    COLORREF background = RGBA(255, 255, 255);
    if (brush) {
      std::lock_guard<std::mutex> lock(gGdiMu);
      if (brush->stock || LiveObjects().count(brush)) background = brush->nullBrush ? kColorNone : brush->color;
    }
    rt->ClearRect(all, background);
    // Forces full opacity, so a colour given without alpha still shows.
    const COLORREF ink = dc.textColor | 0xFF000000u;
    cairo_t* cr = rt->GetCairo();
    const int lh = LineHeight();
    cairo_save(cr);
    cairo_set_source_rgb(cr, ((ink >> 16) & 0xFF) / 255.0, ((ink >> 8) & 0xFF) / 255.0, (ink & 0xFF) / 255.0);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Empty lines draw nothing but still take up a row, as the position comes from i.
      if (lines[i].empty()) continue;
      PangoLayout* layout = MakeLayout(cr, font, lines[i]);
      cairo_move_to(cr, kPad, kPad + static_cast<double>(i) * lh);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
    }
    cairo_restore(cr);
    if (focused) {
      // Uses the same padding and prefix width as PlaceCaret, so the caret is drawn where a click
      // puts it.
      const int x = kPad + Measure(font, lines[caretLine].substr(0, caretCol)).cx;
      const int y = kPad + static_cast<int>(caretLine) * lh;
      rt->DrawLine(CPoint(x, y), CPoint(x, y + lh), ink, 1);
    }
    if (style & WS_BORDER) rt->DrawRectangle(all, RGBA(0, 0, 0), 1);
  }
};

// A handle that does not resolve to an EditWnd here falls back to the default handling.
LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* edit = dynamic_cast<EditWnd*>(WindowFromHandle(hwnd));
  return edit ? edit->Proc(msg, wp, lp) : DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace

// The product is formed in 64 bits, so a * b cannot overflow. MulDiv(7, 1, 2) has q = 3 and r = 1;
// as 2 * 1 >= 2 the result is 4, and -7 gives -4 likewise. Division by zero and results outside
// int return -1, which is also a possible true result.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const long long p = static_cast<long long>(a) * b;
  long long q = p / c;
  const long long r = p % c;
  // Halves round away from zero.
  if (2 * std::llabs(r) >= std::llabs(static_cast<long long>(c))) q += ((p < 0) != (c < 0)) ? -1 : 1;
  if (q > INT_MAX || q < INT_MIN) return -1;
  return static_cast<int>(q);
}

// The object becomes a valid handle only on entering the live set. The caller owns it and frees it
// with DeleteObject.
HFONT CreateFontIndirectW(const LOGFONTW* lf) {
  if (!lf) return nullptr;
  auto* o = new SGdiObjTag;
  o->kind = SGdiObjTag::kFont;
  o->font = *lf;
  std::lock_guard<std::mutex> lock(gGdiMu);
  LiveObjects().insert(o);
  return o;
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, const char16_t* face) {
  LOGFONTW lf;
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<BYTE>(italic);
  lf.lfUnderline = static_cast<BYTE>(underline);
  lf.lfStrikeOut = static_cast<BYTE>(strikeOut);
  lf.lfCharSet = static_cast<BYTE>(charSet);
  lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
  lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
  // Longer names are cut so that the last slot is left unwritten for the terminator. A null face
  // copies nothing.
  for (size_t i = 0; face && face[i] && i + 1 < std::size(lf.lfFaceName); ++i) lf.lfFaceName[i] = face[i];
  return CreateFontIndirectW(&lf);
}

BOOL DeleteObject(HGDIOBJ obj) {
  std::lock_guard<std::mutex> lock(gGdiMu);
  // The erase doubles as the validity check, so a second delete or a stock brush returns FALSE.
  // DCs and edit controls hold copies of the font and are not disturbed.
  if (!obj || !LiveObjects().erase(obj)) return FALSE;
  delete obj;
  return TRUE;
}

// Answers for live fonts only; a brush, a stale handle or a buffer smaller than LOGFONTW gives 0
// and leaves out untouched.
int GetObjectW(HGDIOBJ obj, int size, void* out) {
  LOGFONTW lf;
  if (!out || size < static_cast<int>(sizeof(LOGFONTW)) || !FontOf(obj, &lf)) return 0;
  *static_cast<LOGFONTW*>(out) = lf;
  return static_cast<int>(sizeof(LOGFONTW));
}

HGDIOBJ GetStockObject(int which) { return StockObject(which); }

namespace detail {
bool BrushColor(HBRUSH brush, COLORREF* color) {
  // A class background may name a system colour as its index + 1.
  const auto small = reinterpret_cast<std::uintptr_t>(brush);
  if (small == static_cast<std::uintptr_t>(COLOR_WINDOW + 1)) {
    *color = RGBA(255, 255, 255);
    return true;
  }
  if (small > 0 && small <= 31) {
    *color = RGBA(0xf0, 0xf0, 0xf0);
    return true;
  }
  // Matched by address because stock brushes are not in LiveObjects. The stock null brush is left
  // to fail the test below, so it yields no colour.
  if (brush == StockObject(WHITE_BRUSH) || brush == StockObject(BLACK_BRUSH)) {
    *color = brush->color;
    return true;
  }
  std::lock_guard<std::mutex> lock(gGdiMu);
  if (!brush || !LiveObjects().count(brush) || brush->kind != SGdiObjTag::kBrush || brush->nullBrush) return false;
  *color = brush->color;
  return true;
}
}  // namespace detail

// Each call makes a fresh DC with default settings, so a font or colour set on one does not carry
// over to the next. Each needs its own ReleaseDC. A null window is accepted.
HDC GetDC(HWND hwnd) {
  if (hwnd && !IsWindow(hwnd)) return nullptr;
  auto* dc = new SDcTag;
  dc->hwnd = hwnd;
  return dc;
}

int ReleaseDC(HWND, HDC dc) {
  delete dc;
  return dc ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index) {
  if (!dc) return 0;
  return index == LOGPIXELSX || index == LOGPIXELSY ? kLogPixelsY : 0;
}

// Takes live fonts only; anything else returns null and leaves the DC as it was. The first
// successful call returns null too, because nothing was selected before.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) {
  if (!dc) return nullptr;
  LOGFONTW lf;
  if (!FontOf(obj, &lf)) return nullptr;
  HGDIOBJ old = dc->selected;
  dc->selected = obj;
  dc->font = lf;
  dc->hasFont = true;
  return old;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
  if (!dc) return 0;
  COLORREF old = dc->textColor;
  // Alpha is forced to full: 0x00123456 is stored as 0xFF123456.
  dc->textColor = color | 0xFF000000u;
  return old;
}

COLORREF GetTextColor(HDC dc) { return dc ? dc->textColor : 0; }

int SetBkMode(HDC dc, int mode) {
  if (!dc) return 0;
  int old = dc->bkMode;
  dc->bkMode = mode;
  return old;
}

int GetBkMode(HDC dc) { return dc ? dc->bkMode : 0; }

// count is in UTF-16 units and the text needs no terminator. A count of zero accepts null text and
// reports width 0 with the height of a line.
BOOL GetTextExtentPoint32W(HDC dc, const char16_t* text, int count, CSize* size) {
  if (!dc || !size || count < 0 || (!text && count > 0)) return FALSE;
  const LOGFONTW lf = dc->hasFont ? dc->font : DefaultFont();
  CSize s = Measure(lf, std::u16string(text ? text : u"", static_cast<size_t>(count)));
  if (count == 0) s.cx = 0;
  *size = s;
  return TRUE;
}

HWND CreateWindowExW(DWORD, const char16_t* className, const char16_t* text, DWORD style, int x, int y, int width,
                     int height, HWND parent, INT_PTR id, void*, void*) {
  // The class name matches in any letter case. Other classes go to CreateClassWindow, which is not
  // given the id.
  if (!className || SStringW(className).MakeLower() != u"edit")
    return detail::CreateClassWindow(0, className, text, style, x, y, width, height, parent);
  SNativeWnd* p = WindowFromHandle(parent);
  if (!p) {
    SetLastUiError("CreateWindowExW: the parent is not a window of this thread");
    return nullptr;
  }
  auto* w = new EditWnd;
  w->className_ = u"Edit";
  w->style = style;
  w->id = static_cast<int>(id);
  w->proc_ = EditProc;
  // Negative sizes collapse to zero: x = 10 with width -5 gives a right edge of 10.
  w->rect_ = CRect(x, y, x + std::max(width, 0), y + std::max(height, 0));
  w->parent_ = parent;
  IRenderTarget* rt = nullptr;
  GetRenderFactory()->CreateRenderTarget(&rt, w->rect_.Width(), w->rect_.Height());
  w->surface_.attach(rt);
  // Registration comes before the handle is used: the parent's child list and the state published
  // by SetText both depend on it.
  detail::RegisterNativeWindow(w);
  p->children_.push_back(w->m_hWnd);
  HWND h = w->m_hWnd;
  w->SetText(text ? SStringW(text) : SStringW());
  w->SendMessage(WM_CREATE);
  // Handling WM_CREATE may have destroyed the window, so from here on only the saved handle is
  // used, not w.
  if (!IsWindow(h)) return nullptr;
  if (style & WS_VISIBLE) ShowWindow(h, SW_SHOW);
  return h;
}

int GetDlgCtrlID(HWND hwnd) {
  auto* edit = dynamic_cast<EditWnd*>(WindowFromHandle(hwnd));
  return edit ? edit->id : 0;
}

}  // namespace SOUI
