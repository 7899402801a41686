// The text tool: a transparent edit box over the board that grows while the
// user types, can be dragged, follows the text size and the board's size,
// and becomes one text shape when the user clicks on the board again.
#include <cmath>

#include "draw_panel.h"
#include "text_helpers.h"
#include "websocket_log.h"

using namespace SOUI;

namespace {

// The scroll scaled to the panel's height: nHeight 900 and dScroll 30 give 60. OpenTextBox
// subtracts it to place the box in the window, and CommitTextBox adds it back to place the text in
// the scrolled drawing.
double ScrollOffset(const BoardState& b) { return b.nHeight / 450.0 * b.dScroll; }

int LogPixelsY() {
  HDC dc = GetDC(Board().hDrawWnd);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : kLogPixelsY;
  ReleaseDC(Board().hDrawWnd, dc);
  return dpi;
}

HFONT MakeBoxFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, ANSI_CHARSET, OUT_DEVICE_PRECIS, CLIP_DEFAULT_PRECIS,
                     ANTIALIASED_QUALITY, 0, kTextBoxFace);
}

// The font height when a box opens.
int OpeningHeight(const BoardState& b) { return MulDiv(b.nTextSize * b.nWidth / 800, LogPixelsY(), 104); }

// The font height after the text size or the board's size changed.
int ResizedHeight(const BoardState& b) {
  // Text size 14 at width 800 gives 10.5, rounded up to 11, which MulDiv turns into 15 at 96 dots
  // per inch. OpeningHeight gives 13 for the same values.
  const double points = std::ceil(static_cast<double>(b.nTextSize) * b.nWidth * 72 / 76800);
  return MulDiv(static_cast<int>(points), LogPixelsY(), 72);
}

int FontHeight(HFONT font) {
  LOGFONTW lf;
  // Zero means the handle names no font; RescaleTextBox tests for it before it divides.
  return GetObjectW(font, sizeof lf, &lf) ? lf.lfHeight : 0;
}

// Gives the box a new font and deletes the one it had.
void ReplaceBoxFont(BoardState& b, HWND box, HFONT font) {
  HFONT old = b.hTextFont;
  b.hTextFont = font;
  // The box gets the new font before the old one is deleted, so it never draws with a dead handle.
  SendMessage(box, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (old) DeleteObject(old);
}

// A window's rectangle in another window's client coordinates.
CRect RectIn(HWND wnd, HWND in) {
  CRect rc;
  GetWindowRect(wnd, &rc);
  CPoint tl(rc.left, rc.top), br(rc.right, rc.bottom);
  ScreenToClient(in, &tl);
  ScreenToClient(in, &br);
  return CRect(tl.x, tl.y, br.x, br.y);
}

void MoveBox(HWND box, const CRect& rc) {
  MoveWindow(box, rc.left, rc.top, rc.Width(), rc.Height(), TRUE);
  CRect now = rc;
  InvalidateRect(GetParent(box), &now, TRUE);
}

std::u16string ReadLine(HWND box, int index, int room) {
  std::vector<char16_t> buf(static_cast<size_t>(room), 0);
  // EM_GETLINE reads the buffer's size from its first element, so room must be at least 1. The
  // control adds no terminator: the length comes from the returned count, and a longer line is cut
  // at room.
  buf[0] = static_cast<char16_t>(room);
  const LRESULT n = SendMessage(box, EM_GETLINE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf.data()));
  return std::u16string(buf.data(), static_cast<size_t>(std::max<LRESULT>(0, std::min<LRESULT>(n, room))));
}

}  // namespace

// The box's handle is not stored anywhere: it is found as the first child of the drawing window,
// so another child above it would hide it from this search. The class name is compared in upper
// case because the case it is reported in may differ.
HWND FindTextBox() {
  HWND wnd = Board().hDrawWnd;
  if (!wnd) return nullptr;
  HWND child = GetWindow(wnd, GW_CHILD);
  if (!child) return nullptr;
  std::u16string name = GetWindowClassName(child);
  for (char16_t& c : name) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return name == u"EDIT" ? child : nullptr;
}

HWND CreateTextBox(int x, int y, int width, int height) {
  BoardState& b = Board();
  HWND box = CreateWindowExW(0, u"EDIT", u"",
                             WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_BORDER | ES_WANTRETURN | ES_MULTILINE, x, y,
                             width, height, b.hDrawWnd, kTextBoxId);
  if (!box) return nullptr;
  // From here on messages reach TextBoxWndProc first, which hands them on to the procedure saved
  // here.
  b.oldTextBoxProc = SetWindowProc(box, TextBoxWndProc);
  return box;
}

// Takes a point in the scrolled drawing and opens an empty box there, 11 font heights wide and 2
// high: a height of 13 gives 143 by 26.
void OpenTextBox(float x, float y) {
  BoardState& b = Board();
  if (!b.hDrawWnd) return;
  const int h = OpeningHeight(b);
  if (!b.hCursorSizeAll) b.hCursorSizeAll = LoadCursor(nullptr, IDC_SIZEALL);
  HWND box = CreateTextBox(static_cast<int>(x), static_cast<int>(y - ScrollOffset(b)), 11 * h, 2 * h);
  if (!box) {
    LogWarning("CLMDrawPanel", "OpenTextBox: the text box could not be made");
    return;
  }
  ReplaceBoxFont(b, box, MakeBoxFont(h, FW_NORMAL));
  SetFocus(box);
}

void CommitTextBox() {
  BoardState& b = Board();
  HWND box = FindTextBox();
  if (!box) {
    b.bTextJustCommitted = false;
    return;
  }
  // Set as soon as a box is found, so it is true even when the box turns out to be empty and no
  // shape is made.
  b.bTextJustCommitted = true;
  std::u16string text;
  const int lines = static_cast<int>(SendMessage(box, EM_GETLINECOUNT));
  for (int i = 0; i < lines; ++i) {
    // Line breaks are rebuilt by hand, since EM_GETLINE returns lines without them. The box has no
    // horizontal scrolling style, so a line it wrapped also counts as a line of its own here.
    if (i) text.push_back(u'\n');
    text += ReadLine(box, i, kTextLineCut);
  }
  // The position must be read before the window is destroyed; the text is drawn there afterwards.
  const CRect rc = RectIn(box, b.hDrawWnd);
  // The window goes first and its font second, so the control never refers to a deleted font.
  DestroyWindow(box);
  if (b.hTextFont) DeleteObject(b.hTextFont);
  b.hTextFont = nullptr;
  UpdateWindow(b.hDrawWnd);
  // The box is already closed at this point: without a document, a send queue or a back buffer its
  // text is dropped. The width test also keeps the scale below from being zero.
  if (text.empty() || !b.ptrCurPPT || !b.ptrNetMsgSend || !b.backBuffer || !b.backGraphics || b.nWidth <= 0) return;
  const double offset = ScrollOffset(b);
  const gfx::Font font(kWhiteBoardFontFamily, static_cast<float>(b.nTextSize * b.nWidth / 800), gfx::FontWeightRegular);
  b.backGraphics->SetTextAntiAlias(true);
  const gfx::PointF at(static_cast<float>(rc.left), static_cast<float>(rc.top + offset));
  b.backGraphics->DrawString(text, font, at, gfx::SolidBrush(gfx::Color(b.dwDrawColor)));
  PanelLog("the text:%s", WideToAnsi(text).c_str());
  PresentBackBuffer(b.backBuffer.get());
  // The shape is stored in board units, divided by the scale, with the text size unscaled, so it
  // can be drawn again at another panel width.
  const float s = b.nWidth / kBoardWidth;
  auto shape = std::make_shared<CWhiteBoardShapeFrame>(static_cast<float>(b.nTextSize), kShapeText, b.dwDrawColor,
                                                       at.X / s, at.Y / s, text);
  b.ptrCurPPT->AddShapeToCurPage(shape);
  b.ptrNetMsgSend->PushCommand(std::make_shared<CWhiteBoardShapeCommand>(
      CMD_FLAG_END, shape, b.ptrCurPPT->GetName(), 0, b.ptrCurPPT->m_nCurPageIndex));
}

// The size is kept even with no box open, for the next one. An open box takes the new font at once
// and may grow, but it is not made smaller.
void SetTextSize(int size) {
  BoardState& b = Board();
  b.nTextSize = size;
  HWND box = FindTextBox();
  if (!box) return;
  const int h = ResizedHeight(b);
  ReplaceBoxFont(b, box, MakeBoxFont(h, FW_MEDIUM));
  CRect old = RectIn(box, b.hDrawWnd);
  CRect rc = old;
  const int n = static_cast<int>(SendMessage(box, EM_GETLINECOUNT));
  // Grows when less than one line is free below the text. A box 26 high with one line and h 15 has
  // 11 left, so its bottom moves down by 18.
  if (rc.bottom - n * h - rc.top < h) {
    rc.bottom = static_cast<int>(h * 1.2 + rc.bottom);
    MoveWindow(box, rc.left, rc.top, rc.Width(), rc.Height(), TRUE);
  }
  InvalidateRect(b.hDrawWnd, &old, TRUE);
  InvalidateRect(b.hDrawWnd, &rc, TRUE);
}

void RescaleTextBox() {
  BoardState& b = Board();
  HWND box = FindTextBox();
  if (!box) return;
  // Must be read before ReplaceBoxFont deletes the old font.
  const int oldHeight = FontHeight(b.hTextFont);
  ReplaceBoxFont(b, box, MakeBoxFont(ResizedHeight(b), FW_MEDIUM));
  const int newHeight = FontHeight(b.hTextFont);
  // With no earlier font there is no ratio to scale by: the box keeps its place and just gets the
  // font.
  if (oldHeight == 0) return;
  const CRect rc = RectIn(box, b.hDrawWnd);
  // Position and size follow the ratio of the font heights: from 15 to 30, a left edge at 100
  // moves to 200. Multiplying first keeps the integer division from losing the ratio.
  const int left = rc.left * newHeight / oldHeight;
  const int top = rc.top * newHeight / oldHeight;
  const int width = rc.Width() * newHeight / oldHeight;
  const int height = rc.Height() * newHeight / oldHeight;
  MoveBox(box, CRect(left, top, left + width, top + height));
}

LRESULT TextBoxWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  BoardState& b = Board();
  switch (msg) {
    // The box is measured before the control receives the character, so the room tested for here
    // has to hold text that is not there yet.
    case WM_CHAR: {
      const int n = static_cast<int>(SendMessage(hwnd, EM_GETLINECOUNT));
      CRect rc = RectIn(hwnd, GetParent(hwnd));
      const auto font = reinterpret_cast<HFONT>(SendMessage(hwnd, WM_GETFONT));
      const int fh = FontHeight(font);
      int widest = 0;
      HDC dc = GetDC(hwnd);
      if (dc) {
        // A fresh device context has the default font; without this the widths would be measured
        // in the wrong one.
        if (font) SelectObject(dc, font);
        for (int i = 0; i < n; ++i) {
          const std::u16string line = ReadLine(hwnd, i, kTextLineCut);
          CSize size;
          if (GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size)) widest = std::max(widest, size.cx);
        }
        ReleaseDC(hwnd, dc);
      }
      // With font height 13, a box 143 wide grows by 65 once its widest line passes 117.
      if (rc.Width() - widest < 2 * fh) {
        rc.right += 5 * fh;
        MoveBox(hwnd, rc);
      }
      if (rc.Height() - fh * n < 2 * fh) {
        rc.bottom = static_cast<int>(fh * 1.2 + rc.bottom);
        MoveBox(hwnd, rc);
      }
      break;
    }
    case WM_SIZE: {
      CRect rc = RectIn(hwnd, GetParent(hwnd));
      InvalidateRect(GetParent(hwnd), &rc, TRUE);
      break;
    }
    case WM_LBUTTONDOWN:
      // The press point is in the box's own coordinates, as are the later mouse positions it is
      // compared with.
      b.nTextPressX = GET_X_LPARAM(lp);
      b.nTextPressY = GET_Y_LPARAM(lp);
      b.nTextDragging = 1;
      break;
    case WM_MOUSEMOVE:
      SetFocus(hwnd);
      if (b.nTextDragging) {
        SetCursor(b.hCursorSizeAll);
        CRect screen;
        GetWindowRect(hwnd, &screen);
        // The box follows the pointer, which brings the press point back under it, so each
        // difference is a fresh step. Pressed at x 10 and moved to 14, the box shifts by 4 and the
        // pointer is at 10 again.
        screen.OffsetRect(GET_X_LPARAM(lp) - b.nTextPressX, GET_Y_LPARAM(lp) - b.nTextPressY);
        CPoint tl(screen.left, screen.top);
        ScreenToClient(GetParent(hwnd), &tl);
        MoveBox(hwnd, CRect(tl.x, tl.y, tl.x + screen.Width(), tl.y + screen.Height()));
      }
      break;
    case WM_LBUTTONUP:
      b.nTextDragging = 0;
      break;
    default:
      break;
  }
  // The messages handled above go on to the edit control too, which does the typing, the caret and
  // the selection.
  return CallWindowProc(b.oldTextBoxProc, hwnd, msg, wp, lp);
}
