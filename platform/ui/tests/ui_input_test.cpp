// Key and mouse state, mouse-leave tracking, cursors, window relations, tab
// pages from layout text and scrollbars, under the headless backend.
#include <vector>

#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

// Input is posted or simulated through the fixture's `driver`, and the tests then read back key
// state, cursors, window links, scroll positions and drawn pixels. Posted input takes effect only
// when the thread pumps its queue, so where a test pumps is part of what it checks. Several tests
// walk a table of steps, and in some of them a step relies on the state left by the one before.
// Scrollbars are checked twice, by their reported position and by sampling pixels against the
// thumb and track colours. MainDlg here does no more than pass the OK command to a callback that
// each test can set.
class MainDlg : public SHostWnd {
 public:
  MainDlg() : SHostWnd(u"LAYOUT:main") {}
  std::function<void()> onOk;
  void OnOk() {
    if (onOk) onOk();
  }
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_ok", OnOk)
  EVENT_MAP_END()
};

// Compares the channels at bits 16, 8 and 0, each of which may differ by up to 7. The top byte is
// ignored, so alpha plays no part.
bool Near(COLORREF a, COLORREF b) {
  // Both channels become int before the subtraction; in unsigned arithmetic a smaller minus a
  // larger value would wrap to a huge number instead of going negative.
  auto d = [](COLORREF x, COLORREF y, int s) { return std::abs(static_cast<int>((x >> s) & 0xFF) - static_cast<int>((y >> s) & 0xFF)); };
  return d(a, b, 16) < 8 && d(a, b, 8) < 8 && d(a, b, 0) < 8;
}

// Thumb and track are 0xf0 - 0xa8 = 72 apart in each channel, far beyond Near's tolerance, so one
// pixel cannot match both.
constexpr COLORREF kThumb = RGBA(0xa8, 0xa8, 0xa8);
constexpr COLORREF kTrack = RGBA(0xf0, 0xf0, 0xf0);

}  // namespace

TEST_F(HeadlessUi, KeyStateFollowsTheMessagesTakenAndAsyncStateTheKeyboard) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  dlg.ShowWindow(SW_SHOW);
  SHORT inClick = 0;
  // The state is sampled inside the handler, since by the time Click returns the moment of the
  // click is over. `inClick` starts at 0, which reads as not held.
  dlg.onOk = [&] { inClick = GetKeyState(VK_CONTROL); };

  // KeyDown leaves its message in the queue, which is what lets the next two lines see the two
  // states disagree. A held key has the high bit set, so the SHORT is negative.
  driver->KeyDown(dlg.m_hWnd, VK_SHIFT);
  // The keyboard has it at once; this thread has not taken the key message yet.
  EXPECT_LT(GetAsyncKeyState(VK_SHIFT), 0);
  EXPECT_GE(GetKeyState(VK_SHIFT), 0);
  driver->PumpUntilIdle();
  EXPECT_LT(GetKeyState(VK_SHIFT), 0);
  EXPECT_GE(GetKeyState(VK_CONTROL), 0);
  EXPECT_EQ(GetKeyState(VK_MENU), 0);  // only Shift and Control are followed

  // The release mirrors the press: the async state drops at once, and GetKeyState only after the
  // pump.
  driver->KeyUp(dlg.m_hWnd, VK_SHIFT);
  EXPECT_GE(GetAsyncKeyState(VK_SHIFT), 0);
  driver->PumpUntilIdle();
  EXPECT_GE(GetKeyState(VK_SHIFT), 0);

  // A click made with Control held carries it: the handler sees it down.
  driver->KeyDown(dlg.m_hWnd, VK_CONTROL);
  // There is no pump between KeyDown and this click. The key message is ahead in the queue, so it
  // has been taken by the time the handler runs.
  driver->Click(dlg.m_hWnd, u"btn_ok");
  EXPECT_LT(inClick, 0);
  driver->KeyUp(dlg.m_hWnd, VK_CONTROL);
  driver->PumpUntilIdle();
  EXPECT_GE(GetKeyState(VK_CONTROL), 0);
}

TEST_F(HeadlessUi, CursorPositionIsTheMouseOnTheScreen) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr, 200, 100, 0, 0), nullptr);
  dlg.ShowWindow(SW_SHOW);
  driver->MouseMove(dlg.m_hWnd, CPoint(30, 45));
  CPoint pt;
  ASSERT_TRUE(GetCursorPos(&pt));
  // The window stands at (200, 100) and the move was given in client coordinates: 200 + 30 = 230
  // and 100 + 45 = 145.
  EXPECT_EQ(pt, CPoint(230, 145));
  EXPECT_FALSE(GetCursorPos(nullptr));
}

TEST_F(HeadlessUi, TrackedChildHearsOnceThatTheMouseLeftIt) {
  SHostWnd host(u"LAYOUT:render");
  ASSERT_NE(host.Create(nullptr), nullptr);
  host.ShowWindow(SW_SHOW);
  int leaves = 0;
  // The procedure only counts leave messages and hands everything on to DefWindowProc.
  HWND child = CreateChildWindow(host.m_hWnd, CRect(100, 60, 140, 100), [&](HWND h, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_MOUSELEAVE) ++leaves;
    return DefWindowProc(h, m, wp, lp);
  });
  ASSERT_NE(child, nullptr);
  ShowWindow(child, SW_SHOW);
  const CPoint in(110, 70), out(10, 10);
  TRACKMOUSEEVENT tme;
  tme.hwndTrack = child;
  struct Step {
    const char* what;
    CPoint at;                  // where the mouse is when the child asks
    bool track, cancel;
    std::vector<CPoint> then;   // where it goes afterwards
    int leaves;
  } steps[] = {
      {"leaving onto the host's controls", in, true, false, {out}, 1},
      {"a leave is reported once per request", in, false, false, {out}, 0},
      {"asking while the mouse is elsewhere reports at once", out, true, false, {}, 1},
      {"a cancelled request reports nothing", in, true, true, {out}, 0},
      {"moving inside does not leave", in, true, false, {CPoint(120, 80)}, 0},
  };
  // The order of the steps matters because a request outlives its step. The second step makes no
  // request and relies on the first one being used up; the last step leaves its request open for
  // the check after the loop.
  for (const Step& s : steps) {
    // The counter is cleared before the mouse goes to its starting point, so a leave caused by
    // that move would count against the step.
    leaves = 0;
    driver->MouseMove(host.m_hWnd, s.at);
    if (s.track) {
      tme.dwFlags = TME_LEAVE;
      ASSERT_TRUE(TrackMouseEvent(&tme));
    }
    if (s.cancel) {
      tme.dwFlags = TME_LEAVE | TME_CANCEL;
      ASSERT_TRUE(TrackMouseEvent(&tme));
    }
    // Anything the request reports at once is delivered here, before the mouse moves on. The third
    // step depends on this, as it has no later moves.
    driver->PumpUntilIdle();
    for (CPoint p : s.then) driver->MouseMove(host.m_hWnd, p);
    EXPECT_EQ(leaves, s.leaves) << s.what;
  }
  // Still tracked from the last step: the mouse leaving the host leaves the child too.
  leaves = 0;
  // The message goes to the host and not to the child, so the count shows that the host passes the
  // leave on to the tracked child.
  PostMessage(host.m_hWnd, WM_MOUSELEAVE);
  driver->PumpUntilIdle();
  EXPECT_EQ(leaves, 1);

  TRACKMOUSEEVENT bad;
  // A structure size that does not match is refused, and so is a handle that names no window.
  bad.cbSize = 3;
  bad.hwndTrack = child;
  EXPECT_FALSE(TrackMouseEvent(&bad));
  tme.hwndTrack = reinterpret_cast<HWND>(0x7777);
  EXPECT_FALSE(TrackMouseEvent(&tme));
}

TEST_F(HeadlessUi, ChildrenAreWalkedInTheOrderTheyCame) {
  SHostWnd host(u"LAYOUT:render");
  ASSERT_NE(host.Create(nullptr), nullptr);
  HWND a = CreateChildWindow(host.m_hWnd, CRect(0, 0, 10, 10), nullptr);
  HWND b = CreateChildWindow(host.m_hWnd, CRect(0, 0, 10, 10), nullptr);
  HWND c = CreateChildWindow(host.m_hWnd, CRect(0, 0, 10, 10), nullptr);
  HWND inner = CreateChildWindow(b, CRect(0, 0, 5, 5), nullptr);
  std::vector<HWND> seen;
  // The walk goes from the first child along its siblings until null. `inner` is a child of `b`,
  // so it does not turn up among the host's own children.
  for (HWND h = GetWindow(host.m_hWnd, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) seen.push_back(h);
  EXPECT_EQ(seen, (std::vector<HWND>{a, b, c}));
  EXPECT_EQ(GetWindow(b, GW_CHILD), inner);
  EXPECT_EQ(GetWindow(b, GW_HWNDPREV), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDPREV), nullptr);
  EXPECT_EQ(GetWindow(inner, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetWindow(host.m_hWnd, GW_HWNDNEXT), nullptr);  // top-level windows have no siblings here
  // A reparented child goes to the end of its new parent's children.
  EXPECT_EQ(SetParent(a, b), host.m_hWnd);
  // SetParent returned the former parent. The host now holds b and c, and b holds inner and a.
  EXPECT_EQ(GetWindow(host.m_hWnd, GW_CHILD), b);
  EXPECT_EQ(GetWindow(inner, GW_HWNDNEXT), a);
  // Cycles are refused.
  EXPECT_EQ(SetParent(b, inner), nullptr);
  // `inner` already sits below `b`, so the refused call would have closed a ring. The old parent
  // link must be untouched.
  EXPECT_EQ(GetParent(b), host.m_hWnd);
  DestroyWindow(c);
  // `a` has moved away and `c` is destroyed, so `b` is the only child left under the host.
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), nullptr);
}

TEST_F(HeadlessUi, CursorsComeByNumberOrByResourceName) {
  HCURSOR arrow = LoadCursor(nullptr, IDC_ARROW);
  HCURSOR sizeAll = LoadCursor(nullptr, IDC_SIZEALL);
  HCURSOR cross = LoadCursor(nullptr, IDC_CROSS);
  HCURSOR hand = LoadCursor(nullptr, IDC_HAND);
  for (HCURSOR c : {arrow, sizeAll, cross, hand}) EXPECT_NE(c, nullptr);
  EXPECT_EQ(LoadCursor(nullptr, IDC_SIZEALL), sizeAll);  // one shared handle per cursor
  EXPECT_NE(sizeAll, cross);
  EXPECT_NE(cross, hand);
  // The number is passed in the pointer itself, the Win32 way of naming a resource by ordinal, so
  // it must not be read as text. No cursor has this number.
  EXPECT_EQ(LoadCursor(nullptr, reinterpret_cast<const char16_t*>(123)), nullptr);

  HCURSOR pen = LoadCursor(nullptr, u"cursor_pen");
  ASSERT_NE(pen, nullptr) << GetLastUiError();
  // Upper case and the "cursor:" prefix both lead to the same handle as the plain name.
  EXPECT_EQ(LoadCursorW(nullptr, u"CURSOR_PEN"), pen);
  EXPECT_EQ(LoadCursor(nullptr, u"cursor:cursor_pen"), pen);
  EXPECT_EQ(LoadCursor(nullptr, u"no_such_cursor"), nullptr);
  EXPECT_NE(GetLastUiError().find("no_such_cursor"), std::string::npos);
  EXPECT_EQ(LoadCursor(nullptr, u"cursor_not_an_image"), nullptr);

  // SetCursor returns the cursor it replaces, so the pair swaps the pen in and out again and
  // leaves the first cursor in force.
  HCURSOR before = SetCursor(pen);
  EXPECT_EQ(SetCursor(before), pen);
  EXPECT_EQ(GetCursor(), before);
}

TEST_F(HeadlessUi, TheWindowUnderTheMousePicksTheCursor) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  dlg.ShowWindow(SW_SHOW);
  HCURSOR cross = LoadCursor(nullptr, IDC_CROSS);
  // Like a drawing window: it keeps WM_SETCURSOR and picks its cursor on each move.
  HWND drawing = CreateChildWindow(dlg.m_hWnd, CRect(400, 300, 500, 380), [&](HWND h, UINT m, WPARAM wp, LPARAM lp) {
    // Answering here keeps WM_SETCURSOR away from DefWindowProc, which would otherwise put the
    // arrow in place of the cross.
    if (m == WM_SETCURSOR) return LRESULT(0);
    if (m == WM_MOUSEMOVE) SetCursor(cross);
    return DefWindowProc(h, m, wp, lp);
  });
  HWND plain = CreateChildWindow(dlg.m_hWnd, CRect(400, 200, 500, 280), nullptr);
  ShowWindow(drawing, SW_SHOW);
  ShowWindow(plain, SW_SHOW);
  struct Case { const char* what; CPoint at; HCURSOR expected; } cases[] = {
      {"an edit shows the I-beam", driver->ControlCenter(dlg.m_hWnd, u"edit_limited"), LoadCursor(nullptr, IDC_IBEAM)},
      {"a button shows the arrow", driver->ControlCenter(dlg.m_hWnd, u"btn_ok"), LoadCursor(nullptr, IDC_ARROW)},
      {"a window that picks its own keeps it", CPoint(450, 340), cross},
      {"a child with the default procedure shows the arrow", CPoint(450, 240), LoadCursor(nullptr, IDC_ARROW)},
  };
  for (const Case& c : cases) {
    // The cursor is cleared for each case. Two of the cases expect the arrow, and a leftover from
    // an earlier one could hide a move that set nothing.
    SetCursor(nullptr);
    driver->MouseMove(dlg.m_hWnd, c.at);
    EXPECT_EQ(GetCursor(), c.expected) << c.what;
  }
}

TEST_F(HeadlessUi, TabPagesFromLayoutTextAndDisabledTabs) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  dlg.ShowWindow(SW_SHOW);
  auto* tab = dlg.FindChildByName2<STabCtrl>(u"tab_main");
  ASSERT_EQ(tab->GetItemCount(), 2);

  // What the classroom passes: the page's layout, inserted before the last page.
  int at = tab->InsertItem(u"<page title=\"第一课.pptx\"/>", tab->GetItemCount() - 1);
  // Two pages minus one gives index 1, so the page that was there moves to index 2.
  EXPECT_EQ(at, 1);
  ASSERT_EQ(tab->GetItemCount(), 3);
  EXPECT_EQ(tab->GetItem(1)->GetTitle(), SStringW(u"第一课.pptx"));
  EXPECT_EQ(tab->GetItem(2)->GetTitle(), SStringW(u"草稿板"));
  // Attributes resolve as in a layout, and children are made.
  at = tab->InsertItem(u"<page name=\"p2\" title=\"@string/ok\"><text name=\"inner\" pos=\"5,5\">x</text></page>");
  // Without an index the page goes to the end, which is 3 once three pages exist.
  EXPECT_EQ(at, 3);
  EXPECT_EQ(tab->GetItem(3)->GetTitle(), SStringW(u"确定"));
  EXPECT_NE(tab->GetItem(3)->FindChildByName(u"inner"), nullptr);
  EXPECT_TRUE(tab->SetCurSel(u"p2"));
  EXPECT_TRUE(tab->GetItem(3)->IsVisible());
  // A plain title still works.
  EXPECT_EQ(tab->InsertItem(u"课件"), 4);
  EXPECT_EQ(tab->GetItem(4)->GetTitle(), SStringW(u"课件"));

  struct Bad { const char16_t* text; const char* error; } bad[] = {
      {u"<page title=\"x\"", "malformed XML"},
      {u"<button title=\"x\"/>", "not a <page>"},
      {u"<nosuch/>", "unknown window class"},
  };
  for (const Bad& b : bad) {
    // A refused text must leave the control as it was: the count stays at 2 + 3 = 5, and page 3,
    // chosen by name above, stays selected.
    EXPECT_EQ(tab->InsertItem(b.text), -1);
    EXPECT_NE(GetLastUiError().find(b.error), std::string::npos) << GetLastUiError();
  }
  EXPECT_EQ(tab->GetItemCount(), 5);
  EXPECT_EQ(tab->GetCurSel(), 3);

  // A disabled page keeps its tab but cannot be chosen; a disabled tab control takes no clicks.
  CRect first;
  ASSERT_TRUE(tab->GetItemRect(0, first));
  // The page is enabled again before the control is disabled, so each ignored click has a single
  // cause. The last click at the same point succeeds, which proves that the point does hit the
  // tab.
  tab->GetItem(0)->EnableWindow(false);
  driver->ClickAt(dlg.m_hWnd, first.CenterPoint());
  EXPECT_EQ(tab->GetCurSel(), 3);
  tab->GetItem(0)->EnableWindow(true);
  tab->EnableWindow(false);
  driver->ClickAt(dlg.m_hWnd, first.CenterPoint());
  EXPECT_EQ(tab->GetCurSel(), 3);
  tab->EnableWindow(true);
  driver->ClickAt(dlg.m_hWnd, first.CenterPoint());
  EXPECT_EQ(tab->GetCurSel(), 0);
}

TEST_F(HeadlessUi, ScrollingPanelDrawsAScrollbarThatScrolls) {
  SHostWnd wnd(u"LAYOUT:scroll");
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  wnd.ShowWindow(SW_SHOW);
  driver->PumpUntilIdle();
  HWND h = wnd.m_hWnd;
  auto* panel = wnd.FindChildByName2<SPanel>(u"panel");
  auto* fits = wnd.FindChildByName2<SPanel>(u"short");
  CRect rc = panel->GetWindowRect();
  // Content of 400 in a view of 100: a quarter-height thumb at the top of the right edge.
  EXPECT_TRUE(panel->HasScrollBar());
  EXPECT_FALSE(fits->HasScrollBar());
  // The bar is 12 pixels wide, as the check on the children's right edge shows, so 6 is its
  // middle.
  int barX = rc.right - 6;
  // The thumb is 100 * 100 / 400 = 25 pixels high. At scroll position 0 it covers offsets 0 to 25,
  // so offset 5 shows the thumb and offset 95 the track.
  EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.top + 5), kThumb));
  EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.bottom - 5), kTrack));
  // The children leave the bar its room; a panel that fits has none.
  EXPECT_LE(wnd.FindChildByName(u"top")->GetWindowRect().right, rc.right - 12);
  CRect fit = fits->GetWindowRect();
  // Three pixels from the right edge would lie inside a bar; here the panel's content is drawn
  // there.
  EXPECT_EQ(driver->Pixel(h, fit.right - 3, fit.top + 10), RGBA(0, 255, 0));

  // The wheel scrolls, and the thumb follows.
  driver->Wheel(h, u"panel", -120);
  // One wheel notch of -120 scrolls down by 30 pixels.
  EXPECT_EQ(panel->GetScrollPos(TRUE), 30);
  // Clicking the track below the thumb goes a page down; dragging the thumb to the bottom ends there.
  driver->ClickAt(h, CPoint(barX, rc.bottom - 3));
  EXPECT_GT(panel->GetScrollPos(TRUE), 30);
  int thumbTop = -1;
  // The page step is not pinned to a number, so the thumb is found by scanning the bar's column
  // for the first thumb-coloured pixel. If there is none, the value stays -1 and the assertion
  // stops the test.
  for (int y = rc.top; y < rc.bottom && thumbTop < 0; ++y)
    if (Near(driver->Pixel(h, barX, y), kThumb)) thumbTop = y;
  ASSERT_GE(thumbTop, rc.top);
  PostMessage(h, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(barX, thumbTop + 2));
  // The drag ends 50 pixels below the panel. The bar has to keep following the mouse outside its
  // own area and stop at the maximum, 400 - 100 = 300.
  PostMessage(h, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(barX, rc.bottom + 50));
  PostMessage(h, WM_LBUTTONUP, 0, MAKELPARAM(barX, rc.bottom + 50));
  driver->PumpUntilIdle();
  EXPECT_EQ(panel->GetScrollPos(TRUE), panel->GetScrollMax());
  EXPECT_EQ(panel->GetScrollMax(), 300);
  EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.bottom - 5), kThumb));
  EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.top + 5), kTrack));
}

TEST_F(HeadlessUi, MultiLineEditsDrawAScrollbarOnceTheTextIsTaller) {
  SHostWnd wnd(u"LAYOUT:scroll");
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  wnd.ShowWindow(SW_SHOW);
  HWND h = wnd.m_hWnd;
  for (const char16_t* name : {u"chat", u"notes"}) {
    auto* edit = wnd.FindChildByName2<SEdit>(name);
    CRect rc = edit->GetWindowRect();
    int barX = rc.right - 7;
    // One line comes first, to show that no bar is drawn before there is something to scroll.
    driver->Type(h, name, u"一");
    EXPECT_FALSE(Near(driver->Pixel(h, barX, rc.top + 5), kThumb)) << "no bar while the text fits";
    // Typing line after line at the end keeps the newest line in view.
    for (int i = 0; i < 12; ++i) driver->Type(h, name, u"\r第二行");
    EXPECT_GT(edit->GetScrollMax(), 0);
    // Twelve more lines do not fit, and since the caret is in the last one, the view must sit at
    // its maximum.
    EXPECT_EQ(edit->GetScrollPos(), edit->GetScrollMax()) << "the caret's line stays in view";
    EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.bottom - 6), kThumb));
    EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.top + 4), kTrack));
    // The wheel scrolls back to the top.
    driver->Wheel(h, name, 120 * 20);
    // Twenty notches at once are more than enough to reach the start, so the position must stop at
    // 0 and not go below it.
    EXPECT_EQ(edit->GetScrollPos(), 0);
    EXPECT_TRUE(Near(driver->Pixel(h, barX, rc.top + 6), kThumb));
  }
}

TEST_F(HeadlessUi, WheelOverANativeChildGoesToTheChild) {
  SHostWnd wnd(u"LAYOUT:scroll");
  ASSERT_NE(wnd.Create(nullptr), nullptr);
  wnd.ShowWindow(SW_SHOW);
  driver->PumpUntilIdle();
  HWND h = wnd.m_hWnd;
  auto* panel = wnd.FindChildByName2<SPanel>(u"panel");
  const CRect rc = panel->GetWindowRect();
  struct Got {
    short delta;
    CPoint at;
  };
  std::vector<Got> got;
  // A child over the upper half of the scrolling panel.
  const CRect childRc(rc.left, rc.top, rc.right, rc.top + rc.Height() / 2);
  // The procedure records the delta and the position exactly as the child receives them, then
  // passes the message on.
  HWND child = CreateChildWindow(h, childRc, [&](HWND hw, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_MOUSEWHEEL) got.push_back({GET_WHEEL_DELTA_WPARAM(wp), CPoint(GET_X_LPARAM(lp), GET_Y_LPARAM(lp))});
    return DefWindowProc(hw, m, wp, lp);
  });
  ASSERT_NE(child, nullptr);
  auto wheelAt = [&](CPoint pt, int delta) {
    // The message is posted to the host, so reaching the child is the host's doing. The delta sits
    // in the high 16 bits and is read back as a signed short, which keeps -240 negative.
    PostMessage(h, WM_MOUSEWHEEL, MAKEWPARAM(0, delta), MAKELPARAM(pt.x, pt.y));
    driver->PumpUntilIdle();
  };
  // Hidden, the child takes nothing: the panel under it scrolls.
  wheelAt(CPoint(rc.left + 5, rc.top + 7), -120);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(panel->GetScrollPos(TRUE), 30);

  ShowWindow(child, SW_SHOW);
  const struct {
    CPoint at;
    int delta;
    bool toChild;
  } cases[] = {
      {CPoint(rc.left + 5, rc.top + 7), 120, true},
      {CPoint(rc.left + 9, rc.top + 3), -240, true},
      {CPoint(rc.left + 5, rc.bottom - 5), 120, false},
  };
  // The panel enters the loop at position 30 and the first two cases must not move it. The third
  // scrolls up from there, and the change is visible only because the panel is not yet at the top.
  for (const auto& c : cases) {
    got.clear();
    const int before = panel->GetScrollPos(TRUE);
    wheelAt(c.at, c.delta);
    if (c.toChild) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].delta, c.delta);
      // The child gets the point relative to its own corner: (5, 7) in the first case and (9, 3)
      // in the second.
      EXPECT_EQ(got[0].at, CPoint(c.at.x - childRc.left, c.at.y - childRc.top));
      EXPECT_EQ(panel->GetScrollPos(TRUE), before);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_NE(panel->GetScrollPos(TRUE), before);
    }
  }
}
