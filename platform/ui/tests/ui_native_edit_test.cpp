// Fonts, device contexts, the native edit window, activation by a click and
// the cursor's name, under the headless backend.
#include <vector>

#include "soui/gdi.h"
#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

// A parent window that answers the edit as a transparent text box would and
// records the edit's notifications.
struct Board {
  HWND wnd = nullptr;
  // Each entry is the whole wParam: the control id in the low word and the notification code in
  // the high word.
  std::vector<WPARAM> commands;
  COLORREF ink = RGBA(0, 0, 255);
  // Picks the brush returned for WM_CTLCOLOREDIT. The window procedure reads it through the
  // pointer on each request, so a test can flip it while the edit is alive, then invalidate the
  // edit to see the effect.
  bool transparent = true;
};

HWND MakeBoard(SHostWnd& host, Board* board) {
  host.Create(nullptr, 0, 0, 400, 300);
  host.ShowWindow(SW_SHOW);
  // The board starts at (10, 10) in the host and is 380 by 280, so host coordinates of a point in
  // an edit are 10 plus the edit's offset plus the point.
  HWND wnd = CreateChildWindow(host.m_hWnd, CRect(10, 10, 390, 290), [board](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_COMMAND) {
      board->commands.push_back(wp);
      return 0;
    }
    // The edit asks how to draw itself and passes its device context. Ink and background mode are
    // set there, and the returned brush fills the box; NULL_BRUSH fills nothing, which leaves the
    // page visible.
    if (m == WM_CTLCOLOREDIT) {
      auto dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, board->ink);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetStockObject(board->transparent ? NULL_BRUSH : WHITE_BRUSH));
    }
    // Here wParam carries a render target instead of the device context that Win32 passes, hence
    // the cast and the null check.
    if (m == WM_PAINT) {
      // The page under the box: solid green.
      if (auto* rt = reinterpret_cast<IRenderTarget*>(wp)) rt->FillSolidRect(CRect(0, 0, 380, 280), RGBA(0, 200, 0));
      return 0;
    }
    return DefWindowProc(h, m, wp, lp);
  });
  ShowWindow(wnd, SW_SHOW);
  board->wnd = wnd;
  return wnd;
}

// Reads one line with EM_GETLINE. The message takes the buffer's capacity from its first char16_t
// and adds no terminator, so the length has to come from the return value. With room 1 the line
// "d\t" comes back as "d". The room must fit in 16 bits.
std::u16string Line(HWND edit, int index, int room) {
  // One unit more than the room, so buf[0] exists to hold the capacity even when room is 0.
  std::vector<char16_t> buf(static_cast<size_t>(room) + 1, u'#');
  buf[0] = static_cast<char16_t>(room);
  LRESULT n = SendMessage(edit, EM_GETLINE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf.data()));
  return std::u16string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

TEST(GdiCalls, MulDivRoundsAndTheScreenHas96DotsPerInch) {
  // -1 stands for both failures, a zero divisor and a result too large: 2^30 * 8 / 1 is 2^33,
  // beyond a 32-bit int.
  struct Case { int a, b, c, want; } cases[] = {
      {14, 96, 104, 13},    // 12.92
      {28, 96, 104, 26},    // 25.85
      {11, 96, 72, 15},     // 14.67
      {21, 96, 72, 28},     // exactly 28
      {1, 3, 2, 2},         // a half rounds away from zero
      {-1, 3, 2, -2},
      {5, 7, 0, -1},        // no divisor
      {1 << 30, 8, 1, -1},  // does not fit
  };
  for (const auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
  HDC dc = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
  ReleaseDC(nullptr, dc);
}

TEST(GdiCalls, FontsKeepWhatTheyWereMadeWithAndMeasureText) {
  HFONT small = CreateFontW(13, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEVICE_PRECIS, CLIP_DEFAULT_PRECIS,
                            ANTIALIASED_QUALITY, 0, u"Noto Sans CJK SC");
  HFONT big = CreateFontW(26, 0, 0, 0, FW_MEDIUM, 0, 0, 0, ANSI_CHARSET, OUT_DEVICE_PRECIS, CLIP_DEFAULT_PRECIS,
                          ANTIALIASED_QUALITY, 0, u"Noto Sans CJK SC");
  LOGFONTW lf;
  ASSERT_EQ(GetObjectW(big, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(lf.lfHeight, 26);
  EXPECT_EQ(lf.lfWeight, FW_MEDIUM);
  EXPECT_EQ(std::u16string(lf.lfFaceName), u"Noto Sans CJK SC");

  HDC dc = GetDC(nullptr);
  CSize a, b, empty;
  // Text is measured with the font selected in the context at that moment, so each font is
  // selected right before its own measurement.
  SelectObject(dc, small);
  ASSERT_TRUE(GetTextExtentPoint32W(dc, u"abcdef", 6, &a));
  SelectObject(dc, big);
  ASSERT_TRUE(GetTextExtentPoint32W(dc, u"abcdef", 6, &b));
  ASSERT_TRUE(GetTextExtentPoint32W(dc, u"", 0, &empty));
  // The context goes back before the fonts are deleted, so neither is deleted while still selected
  // in it.
  ReleaseDC(nullptr, dc);
  EXPECT_GT(a.cx, 0);
  // The ratio may lie between 1.65 and 2.35, since the fonts differ in weight as well as in
  // height.
  EXPECT_NEAR(static_cast<double>(b.cx) / a.cx, 2.0, 0.35) << "twice the height, about twice the width";
  EXPECT_NEAR(b.cy, 26, 3) << "a positive height is the character cell";
  EXPECT_EQ(empty.cx, 0);

  EXPECT_TRUE(DeleteObject(small));
  EXPECT_FALSE(DeleteObject(small)) << "a stale handle is refused";
  EXPECT_EQ(GetObjectW(small, sizeof lf, &lf), 0);
  // Stock objects are shared and not the caller's to delete, so the call has to fail.
  EXPECT_FALSE(DeleteObject(GetStockObject(NULL_BRUSH)));
  EXPECT_TRUE(DeleteObject(big));
}

TEST_F(HeadlessUi, EditWindowTakesTypedLinesAndTellsItsParent) {
  SHostWnd host(u"LAYOUT:main");
  Board board;
  HWND parent = MakeBoard(host, &board);
  HWND edit = CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_BORDER | ES_WANTRETURN | ES_MULTILINE,
                              20, 30, 200, 60, parent, 8);
  ASSERT_NE(edit, nullptr) << GetLastUiError();
  EXPECT_EQ(GetWindowClassName(edit).MakeLower(), u"edit");
  EXPECT_EQ(GetWindow(parent, GW_CHILD), edit);
  EXPECT_EQ(GetDlgCtrlID(edit), 8);
  EXPECT_EQ(SendMessage(edit, EM_GETLINECOUNT), 1);

  // A subclass sees the characters before the edit does.
  std::u16string seen;
  WNDPROC old;
  // The lambda holds old by reference because it is built before SetWindowProc returns the
  // previous procedure. A copy would be taken before the value is there.
  old = SetWindowProc(edit, [&seen, &old](HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_CHAR) seen.push_back(static_cast<char16_t>(wp));
    return CallWindowProc(old, h, m, wp, lp);
  });

  // Focus follows the click; typing reaches the focused edit through the host.
  driver->ClickAt(host.m_hWnd, CPoint(10 + 20 + 5, 10 + 30 + 5));
  EXPECT_EQ(GetFocus(), edit);
  // Backspace removes the c, so the second line ends as "d\t". The literal is split after \x0008
  // because a hex escape takes in every hex digit that follows, and d is one.
  driver->TypeText(host.m_hWnd, u"ab\rc\x0008" u"d\t");
  EXPECT_EQ(seen, u"ab\rc\x0008" u"d\t");
  EXPECT_EQ(SendMessage(edit, EM_GETLINECOUNT), 2);
  EXPECT_EQ(Line(edit, 0, 2048), u"ab");
  EXPECT_EQ(Line(edit, 1, 2048), u"d\t");
  EXPECT_EQ(Line(edit, 1, 1), u"d") << "the caller's buffer size cuts the line";
  EXPECT_EQ(Line(edit, 2, 2048), u"") << "no such line";
  // Enter is typed as a single \r but reads back as \r\n.
  EXPECT_EQ(GetWindowText(edit), u"ab\r\nd\t");
  // One EN_CHANGE per change of the text, with the edit's id.
  ASSERT_EQ(board.commands.size(), 7u);
  for (WPARAM wp : board.commands) {
    EXPECT_EQ(HIWORD(wp), static_cast<int>(EN_CHANGE));
    EXPECT_EQ(LOWORD(wp), 8);
  }

  // Cursor keys move the caret: text goes in where it is.
  driver->KeyPress(host.m_hWnd, VK_UP);
  // Home makes the insertion point independent of the column that Up lands in, so x goes before
  // "ab".
  driver->KeyPress(host.m_hWnd, VK_HOME);
  driver->TypeText(host.m_hWnd, u"x");
  EXPECT_EQ(Line(edit, 0, 2048), u"xab");

  // Without ES_MULTILINE Enter types nothing.
  HWND single = CreateWindowExW(0, u"edit", u"one", WS_CHILD | WS_VISIBLE, 20, 120, 200, 30, parent, 9);
  ASSERT_NE(single, nullptr);
  SetFocus(single);
  // The \r is dropped and the rest lands after the initial "one". The lower-case class name also
  // shows that the lookup ignores case.
  driver->TypeText(host.m_hWnd, u"\rtwo");
  EXPECT_EQ(GetWindowText(single), u"onetwo");
  EXPECT_EQ(CreateWindowExW(0, u"LISTBOX", u"", WS_CHILD, 0, 0, 10, 10, parent, 1), nullptr);
  EXPECT_EQ(GetWindowText(single), u"onetwo");
}

TEST_F(HeadlessUi, EditWindowDrawsInItsParentsColourOverThePage) {
  SHostWnd host(u"LAYOUT:main");
  Board board;
  HWND parent = MakeBoard(host, &board);
  HWND edit = CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 20, 30, 200, 80, parent, 8);
  // A tall font makes the blocks large enough to sample a pixel well inside one.
  HFONT font = CreateFontW(40, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEVICE_PRECIS, CLIP_DEFAULT_PRECIS,
                           ANTIALIASED_QUALITY, 0, u"Noto Sans CJK SC");
  SendMessage(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  EXPECT_EQ(SendMessage(edit, WM_GETFONT), reinterpret_cast<LRESULT>(font));
  SetFocus(parent);  // no caret
  driver->TypeText(host.m_hWnd, u"H");  // the parent has the focus: nothing typed
  EXPECT_EQ(GetWindowText(edit), u"");
  SetFocus(edit);
  driver->TypeText(host.m_hWnd, u"\x2588\x2588\x2588");  // full blocks: solid ink
  // Typing needed the focus; moving it back to the parent keeps the caret out of the pixels read
  // below.
  SetFocus(parent);
  driver->PumpUntilIdle();

  const CPoint origin(10 + 20, 10 + 30);  // the edit in host coordinates
  // Inside the first block: the parent's ink; beyond the text: the page shows through.
  HDC dc = GetDC(edit);
  // The context measures with its own selected font, so the edit's font has to be selected here
  // for the block size to match what is drawn.
  SelectObject(dc, font);
  CSize block;
  GetTextExtentPoint32W(dc, u"\x2588", 1, &block);
  ReleaseDC(edit, dc);
  // The centre of the first block, allowing 2 pixels for the edit's inner margin. The mask leaves
  // the alpha byte out of the comparison.
  const COLORREF ink = driver->Pixel(host.m_hWnd, origin.x + 2 + block.cx / 2, origin.y + 2 + block.cy / 2);
  EXPECT_EQ(ink & 0xFFFFFF, board.ink & 0xFFFFFF);
  EXPECT_EQ(driver->Pixel(host.m_hWnd, origin.x + 190, origin.y + 70) & 0xFFFFFF, RGBA(0, 200, 0) & 0xFFFFFF);

  // A parent that gives a white brush gets an opaque box.
  board.transparent = false;
  // The new brush shows only after a repaint, so the edit has to be invalidated first.
  InvalidateRect(edit);
  EXPECT_EQ(driver->Pixel(host.m_hWnd, origin.x + 190, origin.y + 70) & 0xFFFFFF, 0xFFFFFFu);
  // The edit goes before the font it was given by WM_SETFONT, so it does not draw with a deleted
  // handle.
  DestroyWindow(edit);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), nullptr);
  DeleteObject(font);
}

TEST_F(HeadlessUi, AClickOnAnotherWindowDeactivatesThePopup) {
  struct Popup : SHostWnd {
    Popup() : SHostWnd(u"LAYOUT:main") {}
    std::vector<int> states;
    BEGIN_MSG_MAP_EX(Popup)
      MESSAGE_HANDLER_EX(WM_ACTIVATE, OnActivate)
    END_MSG_MAP()
    LRESULT OnActivate(UINT, WPARAM wp, LPARAM) {
      states.push_back(LOWORD(wp));
      // Hiding happens inside the deactivation itself and must not cause a second WA_INACTIVE; the
      // test expects exactly one entry.
      if (LOWORD(wp) == WA_INACTIVE) ShowWindow(SW_HIDE);
      // Marks the message as not handled, so the default processing still gets it.
      SetMsgHandled(FALSE);
      return 0;
    }
  };
  SHostWnd main(u"LAYOUT:main");
  main.Create(nullptr, 0, 0, 300, 200);
  main.ShowWindow(SW_SHOW);
  Popup popup;
  popup.Create(nullptr, 400, 0, 200, 200);
  popup.ShowWindow(SW_SHOW);
  EXPECT_EQ(GetActiveWindow(), popup.m_hWnd);
  // The list is still empty after this click, so showing the popup sent it no WM_ACTIVATE either.
  driver->ClickAt(popup.m_hWnd, CPoint(5, 5));  // already active: nothing said
  EXPECT_TRUE(popup.states.empty());
  driver->ClickAt(main.m_hWnd, CPoint(5, 5));
  EXPECT_EQ(popup.states, std::vector<int>{WA_INACTIVE});
  EXPECT_FALSE(popup.IsWindowVisible());
  EXPECT_EQ(GetActiveWindow(), main.m_hWnd);
}

TEST_F(HeadlessUi, TheDriverReadsTheCursorsName) {
  EXPECT_EQ(HeadlessDriver::CursorName(), u"");
  // A cursor loaded by name reports that name, a standard one the name of its constant, and no
  // cursor an empty string.
  SetCursor(LoadCursor(nullptr, u"cursor_pen"));
  EXPECT_EQ(HeadlessDriver::CursorName(), u"cursor_pen");
  SetCursor(LoadCursor(nullptr, IDC_SIZEALL));
  EXPECT_EQ(HeadlessDriver::CursorName(), u"IDC_SIZEALL");
  SetCursor(nullptr);
  EXPECT_EQ(HeadlessDriver::CursorName(), u"");
}
