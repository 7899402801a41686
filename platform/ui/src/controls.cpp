// The standard controls.
#include <cstdio>

#include "backend.h"
#include "soui/app.h"
#include "soui/controls.h"
#include "soui/hostwnd.h"

namespace SOUI::detail {
// Defined elsewhere. Callers here pass a child index, or -1 to append, and treat null as failure,
// with the reason in error.
SWindow* CreateChildFromXml(const std::string& xml, SWindow* parent, int index, std::string* error);
}

namespace SOUI {

namespace {
// Follows atoi: leading digits count and the rest is dropped, so "12px" gives 12 and "abc" gives
// 0. Bad input can't be told from a real zero.
int ToInt(const SStringW& v) { return std::atoi(v.ToUtf8().c_str()); }
// Any nonzero number or exactly lowercase "true" is true. "True" and "yes" both come out false.
bool ToBool(const SStringW& v) { return ToInt(v) != 0 || v == u"true"; }
constexpr COLORREF kFrameColor = RGBA(0xb0, 0xb0, 0xb0);
constexpr COLORREF kHotColor = RGBA(0xcc, 0xe4, 0xf7);
constexpr COLORREF kSelColor = RGBA(0x33, 0x99, 0xff);
constexpr COLORREF kFaceColor = RGBA(0xf0, 0xf0, 0xf0);

// Vertical scrollbars of panels and multi-line edits.
constexpr int kBarWidth = 12;
// Lower bound for the thumb's height, so that very long content still leaves something to grab.
// ThumbRect lets a track shorter than this win.
constexpr int kMinThumb = 16;
constexpr COLORREF kTrackColor = RGBA(0xf0, 0xf0, 0xf0);
constexpr COLORREF kThumbColor = RGBA(0xa8, 0xa8, 0xa8);

// The thumb shows which part of the content is in view.
CRect ThumbRect(const CRect& track, int view, int content, int pos) {
  // Returning an empty rectangle here also guarantees range > 0 below, which the division by it
  // needs.
  if (content <= view || track.Height() <= 0) return CRect();
  // The height is the visible share of the track. With a track of 200, a view of 100 and content
  // of 400 it is 200 * 100 / 400 = 50. The product is formed in 64 bits so that long content can't
  // overflow int.
  int h = std::min(track.Height(), std::max(kMinThumb, static_cast<int>(static_cast<long long>(track.Height()) * view / content)));
  int range = content - view;
  // The thumb travels over what the track has left beside it. Continuing the example at pos 150:
  // (200 - 50) * 150 / 300 = 75, so it covers 75 to 125. A pos past the range is held at the
  // bottom end.
  int top = track.top + static_cast<int>(static_cast<long long>(track.Height() - h) * std::min(pos, range) / range);
  return CRect(track.left + 2, top, track.right - 2, top + h);
}

// The scroll position that puts the thumb's top at y.
int PosForThumbTop(const CRect& track, int view, int content, int y) {
  // Only the height is used, and that doesn't depend on the position, so 0 will do.
  CRect thumb = ThumbRect(track, view, content, 0);
  int room = track.Height() - thumb.Height();
  if (room <= 0) return 0;
  int range = content - view;
  // Inverse of the top computed in ThumbRect. With room 150 and range 300, a thumb top 75 below
  // the track's top gives 75 * 300 / 150 = 150. A y outside the track is clamped first, so a drag
  // beyond either end stops at that end. Integer division may lose a pixel on a round trip.
  return static_cast<int>(static_cast<long long>(std::min(std::max(y - track.top, 0), room)) * range / room);
}

void DrawScrollBar(IRenderTarget* rt, const CRect& track, const CRect& thumb) {
  rt->FillSolidRect(track, kTrackColor);
  rt->FillSolidRect(thumb, kThumbColor);
}

// Text can be measured before the control belongs to a host, so a 1x1 target stands in then. It
// lives as long as its thread, and the returned pointer is borrowed, not owned by the caller.
IRenderTarget* MeasureTarget(SWindow* w) {
  if (w->GetContainer()) return w->GetContainer()->MeasureTarget();
  // One per thread: hosts of several threads measure at once.
  thread_local CAutoRefPtr<IRenderTarget> rt = [] {
    CAutoRefPtr<IRenderTarget> t;
    GetRenderFactory()->CreateRenderTarget(&t, 1, 1);
    return t;
  }();
  return rt.get();
}
}  // namespace

// SStatic

SStatic::SStatic() { SetAttribute(u"msgTransparent", u"1", true); }

HRESULT SStatic::SetAttribute(const SStringW& name, const SStringW& value, bool loading) {
  if (name.MakeLower() == u"multilines") { multiLines_ = ToBool(value); return AfterAttribute(loading); }
  return SWindow::SetAttribute(name, value, loading);
}

// Multi-line text is measured against the offered width pw, so the height grows as the width
// shrinks. Single-line text uses the base class's measurement.
CSize SStatic::GetDesiredSize(int pw, int ph) {
  if (!multiLines_) return SWindow::GetDesiredSize(pw, ph);
  return MeasureTarget(this)->MeasureText(text_, GetFont(), pw);
}

void SStatic::DrawContent(IRenderTarget* rt, const CRect& rc) {
  if (text_.empty()) return;
  UINT align = GetTextAlign() | (multiLines_ ? kAlignWordBreak : kAlignSingleLine);
  // Wrapped text starts at the top even if the control asks for vertical centring. The horizontal
  // alignment bits stay.
  if (multiLines_) align &= ~kAlignVCenter;
  rt->DrawText(text_, rc, align, GetFont(), IsDisabled(true) ? RGBA(160, 160, 160) : GetTextColor());
}

// SButton

SButton::SButton() {
  SetFocusable(true);
  SetAttribute(u"align", u"center", true);
}

CSize SButton::GetDesiredSize(int pw, int ph) {
  CSize sz = SWindow::GetDesiredSize(pw, ph);
  // Room around the label for the frame DrawContent paints: 16 wide and 8 high in total. A skin or
  // an empty label gets no padding.
  if (!GetSkin() && !text_.empty()) { sz.cx += 16; sz.cy += 8; }
  return sz;
}

void SButton::OnLButtonDown(UINT flags, CPoint pt) {
  if (IsDisabled(true)) return;
  SWindow::OnLButtonDown(flags, pt);
}

void SButton::OnLButtonUp(UINT flags, CPoint pt) {
  // Read before the base handler runs, so the test below sees the state the press left, whatever
  // the base does to it. A command needs both a press that began here and a release inside;
  // dragging out and letting go cancels it.
  bool wasPushed = pushed_;
  SWindow::OnLButtonUp(flags, pt);
  if (wasPushed && GetWindowRect().PtInRect(pt) && !IsDisabled(true)) FireCommand();
}

void SButton::OnKeyDown(UINT vk, UINT, UINT) {
  if ((vk == VK_SPACE || vk == VK_RETURN) && !IsDisabled(true)) FireCommand();
}

void SButton::DrawContent(IRenderTarget* rt, const CRect& rc) {
  // The plain face is only a fallback. A skin or an explicit background colour suppresses it, and
  // the base class draws the rest in both cases.
  if (!GetSkin() && GetBkgndColor() == kColorNone) {
    COLORREF face = GetState() == kStatePushed ? RGBA(0xd8, 0xd8, 0xd8) : GetState() == kStateHover ? kHotColor : kFaceColor;
    rt->FillSolidRect(rc, face);
    rt->DrawRectangle(rc, kFrameColor);
  }
  SWindow::DrawContent(rt, rc);
}

// SCheckBox

constexpr int kCheckSize = 14;

SCheckBox::SCheckBox() { SetAttribute(u"align", u"left", true); }

CSize SCheckBox::GetDesiredSize(int pw, int ph) {
  CSize sz = SWindow::GetDesiredSize(pw, ph);
  // Reserves the box and the 4 pixel gap that OnPaint leaves before the label.
  sz.cx += kCheckSize + 4;
  sz.cy = std::max(sz.cy, kCheckSize);
  return sz;
}

void SCheckBox::OnLButtonUp(UINT flags, CPoint pt) {
  bool wasPushed = pushed_;
  SWindow::OnLButtonUp(flags, pt);
  if (wasPushed && GetWindowRect().PtInRect(pt) && !IsDisabled(true)) {
    // The check changes before the command fires, so a handler that reads IsChecked gets the new
    // value.
    SetCheck(!IsChecked());
    FireCommand();
  }
}

void SCheckBox::OnPaint(IRenderTarget* rt) {
  CRect rc = GetWindowRect();
  if (GetBkgndColor() != kColorNone) rt->FillSolidRect(rc, GetBkgndColor());
  // The box is centred vertically: in a row of height 20 its top is (20 - 14) / 2 = 3 below the
  // row's. The bottom is a placeholder until the next line sets it from the top.
  CRect box(rc.left, rc.top + (rc.Height() - kCheckSize) / 2, rc.left + kCheckSize, 0);
  box.bottom = box.top + kCheckSize;
  if (ISkinObj* skin = GetSkin()) {
    // Skins of check boxes hold unchecked states first, then checked ones.
    int states = skin->GetStates();
    // Each half of the skin holds one set of states, and the state is clamped to its half before
    // the checked offset is added. With 8 states, state 1 and checked: min(1, 3) + 4 = 5. A skin
    // with a single state yields 0 either way, so the index never leaves the skin.
    int state = std::min(GetState(), states / 2 > 0 ? states / 2 - 1 : 0) + (IsChecked() && states >= 2 ? states / 2 : 0);
    CSize ss = skin->GetSkinSize();
    // A skin sets its own box size. The label below is placed from box.right, so it moves along
    // with it.
    box = CRect(rc.left, rc.top + (rc.Height() - ss.cy) / 2, rc.left + ss.cx, rc.top + (rc.Height() - ss.cy) / 2 + ss.cy);
    skin->Draw(rt, box, state);
  } else {
    rt->FillSolidRect(box, RGBA(255, 255, 255));
    rt->DrawRectangle(box, GetState() == kStateHover ? kSelColor : RGBA(0x70, 0x70, 0x70));
    if (IsChecked()) {
      rt->DrawLine(CPoint(box.left + 3, box.top + 7), CPoint(box.left + 6, box.top + 10), RGBA(0x20, 0x20, 0x20), 2);
      rt->DrawLine(CPoint(box.left + 6, box.top + 10), CPoint(box.left + 11, box.top + 3), RGBA(0x20, 0x20, 0x20), 2);
    }
  }
  CRect text(box.right + 4, rc.top, rc.right, rc.bottom);
  if (!text_.empty()) rt->DrawText(text_, text, kAlignLeft | kAlignVCenter | kAlignSingleLine, GetFont(), GetTextColor());
}

// SImageWnd

CSize SImageWnd::GetDesiredSize(int pw, int ph) { return GetSkin() ? GetSkin()->GetSkinSize() : SWindow::GetDesiredSize(pw, ph); }

// SProgress

SProgress::SProgress() : barColor_(RGBA(0x2d, 0x8c, 0xf0)) { SetAttribute(u"msgTransparent", u"1", true); }

// Attributes take effect one by one, and value is checked against the range in force at that
// moment. A layout must therefore give min and max before a value that needs them.
HRESULT SProgress::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  if (name == u"min") { min_ = ToInt(value); return AfterAttribute(loading); }
  if (name == u"max") { max_ = ToInt(value); return AfterAttribute(loading); }
  if (name == u"value") { SetValue(ToInt(value)); return AfterAttribute(loading); }
  if (name == u"showpercent") { showPercent_ = ToBool(value); return AfterAttribute(loading); }
  if (name == u"colorbar") { ParseColor(value, &barColor_); return AfterAttribute(loading); }
  return SWindow::SetAttribute(rawName, value, loading);
}

// A value outside the range is refused rather than clamped: the old one stays and the caller gets
// false.
bool SProgress::SetValue(int value) {
  if (value < min_ || value > max_) return false;
  value_ = value;
  Invalidate();
  return true;
}

void SProgress::SetRange(int min, int max) {
  min_ = min;
  // A max below min collapses the range to the single value min. The span is then 0, which
  // DrawContent tests before it divides.
  max_ = std::max(min, max);
  value_ = std::min(std::max(value_, min_), max_);
  Invalidate();
}

void SProgress::DrawContent(IRenderTarget* rt, const CRect& rc) {
  if (!GetSkin()) {
    rt->FillSolidRect(rc, RGBA(0xe6, 0xe6, 0xe6));
  }
  int span = max_ - min_;
  if (span > 0 && value_ > min_) {
    CRect bar = rc;
    // The filled width is proportional to the value. For a width of 200, a range of 0 to 50 and
    // value 20 it is 200 * 20 / 50 = 80. The 64-bit product keeps wide ranges from overflowing.
    bar.right = rc.left + static_cast<int>(static_cast<long long>(rc.Width()) * (value_ - min_) / span);
    rt->FillSolidRect(bar, barColor_);
  }
  if (showPercent_) {
    int pct = span > 0 ? (value_ - min_) * 100 / span : 0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d%%", pct);
    rt->DrawText(SStringW::FromUtf8(buf), rc, kAlignCenter | kAlignVCenter | kAlignSingleLine, GetFont(), GetTextColor());
  }
}

// SComboBox

SComboBox::SComboBox() { SetFocusable(true); }

HRESULT SComboBox::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  if (name == u"dropdown") return S_FALSE;  // always a drop-down list
  if (name == u"dropheight" || name == u"listheight") { dropHeight_ = ToInt(value); return S_FALSE; }
  // At least 1, because OnDropDownMouse divides by the row height.
  if (name == u"itemheight") { itemHeight_ = std::max(1, ToInt(value)); return S_FALSE; }
  if (name == u"cursel") { SetCurSel(ToInt(value)); return AfterAttribute(loading); }
  return SWindow::SetAttribute(rawName, value, loading);
}

int SComboBox::InsertItem(int index, const SStringW& text, int icon, LPARAM data) {
  // An index out of range means append. The return value is the index really used, which can
  // differ from the one passed.
  if (index < 0 || index > GetCount()) index = GetCount();
  items_.insert(items_.begin() + index, Item{text, icon, data});
  // Keeps the same item selected when one goes in at or before it: inserting at 1 with cur_ 1
  // makes it 2. With no selection cur_ is -1, which is below any index, so it stays.
  if (cur_ >= index) ++cur_;
  Invalidate();
  return index;
}

bool SComboBox::DeleteString(int index) {
  if (index < 0 || index >= GetCount()) return false;
  items_.erase(items_.begin() + index);
  // Deleting the selected item leaves nothing selected and fires no event. Items after the deleted
  // one move down by one, and cur_ follows them.
  if (cur_ == index) cur_ = -1;
  else if (cur_ > index) --cur_;
  Invalidate();
  return true;
}

void SComboBox::ResetContent() {
  items_.clear();
  cur_ = -1;
  ShowDropDown(false);
  Invalidate();
}

// -1 clears the selection. This path is silent; only SelectByUser reports a change, so code can
// set the selection without triggering its own handlers.
bool SComboBox::SetCurSel(int index) {
  if (index < -1 || index >= GetCount()) return false;
  cur_ = index;
  text_ = index >= 0 ? items_[index].text : SStringW();
  Invalidate();
  return true;
}

SStringW SComboBox::GetLBText(int index) const {
  return index >= 0 && index < GetCount() ? items_[index].text : SStringW();
}

LPARAM SComboBox::GetItemData(int index) const { return index >= 0 && index < GetCount() ? items_[index].data : 0; }

void SComboBox::SelectByUser(int index) {
  // A refused index ends here, so the event carries only valid indexes.
  if (!SetCurSel(index)) return;
  EventCBSelChange e(this, index);
  FireEvent(e);
}

CRect SComboBox::GetDropDownRect() const {
  CRect rc = GetWindowRect();
  // The list is as tall as its rows but at most dropHeight_. An empty combo still gets one blank
  // row, so the list never collapses to nothing. Five rows of 20 with a limit of 80 give 80.
  int h = std::min(dropHeight_, std::max(1, GetCount()) * itemHeight_);
  return CRect(rc.left, rc.bottom, rc.right, rc.bottom + h);
}

CRect SComboBox::GetDropDownItemRect(int index) const {
  CRect d = GetDropDownRect();
  return CRect(d.left, d.top + index * itemHeight_, d.right, d.top + (index + 1) * itemHeight_);
}

void SComboBox::ShowDropDown(bool show) {
  // Makes repeated calls harmless: OnKillFocus and ResetContent close the list without asking
  // whether it is open.
  if (dropped_ == show) return;
  SHostWnd* host = GetContainer();
  if (host) host->InvalidateClient(GetDropDownRect());
  dropped_ = show;
  // Each opening or closing resets the highlight to the selected item, dropping whatever the mouse
  // last hovered over.
  hotItem_ = cur_;
  if (host) {
    // The host holds the one open list. On closing, the slot is cleared only if it still names
    // this combo, since another one may have taken it.
    if (show) host->SetDropdown(this);
    else if (host->GetDropdown() == this) host->SetDropdown(nullptr);
    host->InvalidateClient(GetDropDownRect());
  }
}

void SComboBox::PaintDropDown(IRenderTarget* rt) {
  CRect d = GetDropDownRect();
  rt->FillSolidRect(d, RGBA(255, 255, 255));
  // The last row may stick out below a list cut off by dropHeight_, and the clip trims it. The
  // frame is drawn after the clip is popped, so rows can't cover it.
  rt->PushClipRect(d);
  for (int i = 0; i < GetCount(); ++i) {
    CRect ir = GetDropDownItemRect(i);
    if (ir.top >= d.bottom) break;
    if (i == hotItem_) rt->FillSolidRect(ir, kHotColor);
    CRect tr = ir;
    tr.left += 6;
    rt->DrawText(items_[i].text, tr, kAlignLeft | kAlignVCenter | kAlignSingleLine, GetFont(), RGBA(0, 0, 0));
  }
  rt->PopClip();
  rt->DrawRectangle(d, kFrameColor);
}

// Returns true when the message is used up here. Moves and releases outside the list return false;
// a press outside also closes it.
bool SComboBox::OnDropDownMouse(UINT msg, CPoint pt) {
  CRect d = GetDropDownRect();
  if (!d.PtInRect(pt)) {
    if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) {
      ShowDropDown(false);
      // A press on the combo itself only closes the list.
      return GetWindowRect().PtInRect(pt);
    }
    return false;
  }
  // Rows have equal heights, so a division finds the row: with the top at 100, rows of 20 and y
  // 145 it is 45 / 20 = 2. The blank row of an empty list fails the next test and becomes -1.
  int index = (pt.y - d.top) / itemHeight_;
  if (index >= GetCount()) index = -1;
  if (msg == WM_MOUSEMOVE && index != hotItem_) {
    hotItem_ = index;
    if (GetContainer()) GetContainer()->InvalidateClient(d);
  } else if (msg == WM_LBUTTONUP && index >= 0) {
    // The list closes before the event fires, so a handler that inspects or refills the combo
    // finds it already shut. Picking the current item again closes the list without an event.
    ShowDropDown(false);
    if (index != cur_) SelectByUser(index);
  }
  return true;
}

void SComboBox::OnLButtonDown(UINT, CPoint) {
  if (IsDisabled(true)) return;
  SetFocus();
  ShowDropDown(!dropped_);
}

// The arrows select at once, with an event for each step, whether or not the list is open. They
// stop at both ends instead of wrapping.
void SComboBox::OnKeyDown(UINT vk, UINT, UINT) {
  if (vk == VK_DOWN && cur_ + 1 < GetCount()) SelectByUser(cur_ + 1);
  else if (vk == VK_UP && cur_ > 0) SelectByUser(cur_ - 1);
  else if (vk == VK_ESCAPE || vk == VK_RETURN) ShowDropDown(false);
}

void SComboBox::OnKillFocus(SWND) { ShowDropDown(false); Invalidate(); }

void SComboBox::DrawContent(IRenderTarget* rt, const CRect& rc) {
  if (!GetSkin()) {
    rt->FillSolidRect(rc, RGBA(255, 255, 255));
    rt->DrawRectangle(rc, IsFocused() ? kSelColor : kFrameColor);
  }
  CRect tr = rc;
  tr.left += 6;
  tr.right -= 20;
  if (cur_ >= 0) rt->DrawText(items_[cur_].text, tr, kAlignLeft | kAlignVCenter | kAlignSingleLine, GetFont(), GetTextColor());
  int cx = rc.right - 12, cy = rc.top + rc.Height() / 2;
  rt->DrawLine(CPoint(cx - 4, cy - 2), CPoint(cx, cy + 2), RGBA(0x50, 0x50, 0x50), 1);
  rt->DrawLine(CPoint(cx, cy + 2), CPoint(cx + 4, cy - 2), RGBA(0x50, 0x50, 0x50), 1);
}

// STabCtrl

HRESULT STabPage::SetAttribute(const SStringW& name, const SStringW& value, bool loading) {
  if (name.MakeLower() == u"title") {
    SApplication* app = SApplication::getSingletonPtr();
    // The title goes through the application's text resolution when there is one, unlike SetTitle,
    // which takes its text literally.
    title_ = app ? app->ResolveText(value) : value;
    // The title is painted by the tab control, not by the page, so the parent is what needs
    // repainting.
    if (GetParent()) GetParent()->Invalidate();
    return S_FALSE;
  }
  return SWindow::SetAttribute(name, value, loading);
}

void STabPage::SetTitle(const SStringW& t) {
  title_ = t;
  if (GetParent()) GetParent()->Invalidate();
}

STabCtrl::STabCtrl() { SetFocusable(true); }

HRESULT STabCtrl::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  if (name == u"tabheight") { tabHeight_ = ToInt(value); RequestRelayout(); return AfterAttribute(loading); }
  if (name == u"tabwidth") { tabWidth_ = ToInt(value); return AfterAttribute(loading); }
  // Stored unchecked, because the pages may not have been created yet. OnInitFinished replaces an
  // index that doesn't fit.
  if (name == u"cursel") { cur_ = ToInt(value); return AfterAttribute(loading); }
  return SWindow::SetAttribute(rawName, value, loading);
}

// Children that aren't pages are skipped, so a page index counts pages only and can differ from
// the child index. The list is rebuilt on each call and is a snapshot that later inserts or
// removals don't update.
std::vector<STabPage*> STabCtrl::Pages() const {
  std::vector<STabPage*> pages;
  for (SWindow* c : GetChildren())
    if (auto* p = dynamic_cast<STabPage*>(c)) pages.push_back(p);
  return pages;
}

void STabCtrl::OnInitFinished() {
  int n = GetItemCount();
  // A bad initial index falls back to the first page, or to -1 when there are none. The loop below
  // then leaves just the selected page visible.
  if (cur_ < 0 || cur_ >= n) cur_ = n > 0 ? 0 : -1;
  auto pages = Pages();
  for (int i = 0; i < n; ++i) pages[i]->SetVisible(i == cur_, false);
}

int STabCtrl::GetItemCount() const { return static_cast<int>(Pages().size()); }
STabPage* STabCtrl::GetItem(int index) const {
  auto pages = Pages();
  return index >= 0 && index < static_cast<int>(pages.size()) ? pages[index] : nullptr;
}

bool STabCtrl::SetCurSel(int index) {
  auto pages = Pages();
  if (index < 0 || index >= static_cast<int>(pages.size())) return false;
  int old = cur_;
  // Selecting the current page succeeds without an event.
  if (old == index) return true;
  cur_ = index;
  for (int i = 0; i < static_cast<int>(pages.size()); ++i) pages[i]->SetVisible(i == cur_, true);
  Invalidate();
  // The event fires after cur_ and the pages' visibility have changed, so handlers see the new
  // page in place.
  EventTabSelChanged e(this, old, index);
  FireEvent(e);
  return true;
}

bool STabCtrl::SetCurSel(const SStringW& pageName) {
  auto pages = Pages();
  for (size_t i = 0; i < pages.size(); ++i)
    if (pages[i]->GetName() == pageName) return SetCurSel(static_cast<int>(i));
  return false;
}

int STabCtrl::InsertItem(const SStringW& titleOrXml, int index) {
  auto pages = Pages();
  int n = static_cast<int>(pages.size());
  if (index < 0 || index > n) index = n;
  // InsertChild and CreateChildFromXml count all children, so the page index is translated through
  // the page now at that spot. With children [other, A, B], page index 1 is B, at child index 2.
  // When appending it stays -1.
  int childIndex = -1;
  if (index < n) {
    const auto& kids = GetChildren();
    childIndex = static_cast<int>(std::find(kids.begin(), kids.end(), pages[index]) - kids.begin());
  }
  STabPage* page = nullptr;
  size_t first = titleOrXml.find_first_not_of(u" \t\r\n");
  // Text whose first non-blank character is '<' is parsed as a layout; anything else is taken as
  // the title of an empty page.
  if (first != SStringW::npos && titleOrXml[first] == u'<') {
    std::string error;
    SWindow* w = detail::CreateChildFromXml(titleOrXml.ToUtf8(), this, childIndex, &error);
    if (!w) {
      SetLastUiError("STabCtrl::InsertItem: " + error);
      return -1;
    }
    page = dynamic_cast<STabPage*>(w);
    if (!page) {
      // The layout was valid and its window is already a child here, so it has to be destroyed
      // before reporting failure.
      DestroyChild(w);
      SetLastUiError("STabCtrl::InsertItem: the layout is not a <page>");
      return -1;
    }
    // Created after the host was: its controls get the creation the host's got.
    if (GetContainer() && GetContainer()->m_hWnd) {
      // Walks the subtree with parents before children. It is a std::function because a lambda
      // can't call itself by name otherwise.
      std::function<void(SWindow*)> create = [&](SWindow* c) {
        c->SSendMessage(WM_CREATE);
        for (SWindow* k : c->GetChildren()) create(k);
      };
      create(page);
    }
  } else {
    page = new STabPage;
    page->SetTitle(titleOrXml);
    InsertChild(page, childIndex);
  }
  // A new page starts hidden so that it can't cover the selected one; the lines below show it only
  // if nothing was selected.
  page->SetVisible(false, false);
  // The page that was selected stays selected: inserting at 0 while cur_ is 0 makes cur_ 1. No
  // event fires, since the shown page is the same.
  if (cur_ >= index && cur_ >= 0) ++cur_;
  if (cur_ < 0) { cur_ = index; page->SetVisible(true, false); }
  Invalidate();
  return index;
}

bool STabCtrl::RemoveItem(int index) {
  STabPage* page = GetItem(index);
  if (!page) return false;
  DestroyChild(page);
  int n = GetItemCount();
  if (cur_ == index) {
    cur_ = -1;
    if (n > 0) {
      // The page that slides into the gap is shown, or the new last one if the end was removed.
      // Removing index 2 of three leaves n = 2, so next is 1. This change of page fires no event.
      int next = std::min(index, n - 1);
      cur_ = next;
      GetItem(next)->SetVisible(true, true);
    }
  } else if (cur_ > index) {
    --cur_;
  }
  Invalidate();
  return true;
}

// Goes from the back, so no removal shifts the pages still to be removed.
void STabCtrl::RemoveAllItems() {
  while (GetItemCount() > 0) RemoveItem(GetItemCount() - 1);
}

bool STabCtrl::GetItemRect(int index, CRect& rc) const {
  if (index < 0 || index >= GetItemCount()) return false;
  CRect w = GetWindowRect();
  // Tabs have a fixed width and run on from the left edge without wrapping. With tabWidth_ 80, tab
  // 2 spans 160 to 240 from there.
  rc = CRect(w.left + index * tabWidth_, w.top, w.left + (index + 1) * tabWidth_, w.top + tabHeight_);
  return true;
}

int STabCtrl::HitTest(CPoint pt) const {
  for (int i = 0; i < GetItemCount(); ++i) {
    CRect rc;
    if (GetItemRect(i, rc) && rc.PtInRect(pt)) return i;
  }
  return -1;
}

CRect STabCtrl::GetClientRect() const {
  CRect rc = GetWindowRect();
  // The pages get what lies below the tab strip. If the control is shorter than the strip the area
  // is empty, never inverted.
  rc.top = std::min(rc.bottom, rc.top + tabHeight_);
  return rc;
}

// Hidden pages are given the full area too, so each is already in place when SetCurSel shows it.
void STabCtrl::UpdateChildrenPosition() {
  CRect client = GetClientRect();
  for (SWindow* c : GetChildren()) {
    if (dynamic_cast<STabPage*>(c)) c->SetRectInternal(client);
  }
}

void STabCtrl::OnLButtonDown(UINT, CPoint pt) {
  int hit = HitTest(pt);
  if (hit < 0 || GetItem(hit)->IsDisabled()) return;
  SetCurSel(hit);
  // The command fires on every click on an enabled tab, including the selected one, for which
  // SetCurSel raises no selection event.
  FireCommand();
}

void STabCtrl::DrawContent(IRenderTarget* rt, const CRect&) {
  auto pages = Pages();
  for (int i = 0; i < static_cast<int>(pages.size()); ++i) {
    CRect rc;
    GetItemRect(i, rc);
    rt->FillSolidRect(rc, i == cur_ ? RGBA(255, 255, 255) : kFaceColor);
    rt->DrawRectangle(rc, kFrameColor);
    bool off = IsDisabled(true) || pages[i]->IsDisabled();
    rt->DrawText(pages[i]->GetTitle(), rc, kAlignCenter | kAlignVCenter | kAlignSingleLine, GetFont(),
                 off ? RGBA(160, 160, 160) : i == cur_ ? kSelColor : GetTextColor());
  }
}

// STreeCtrl

struct STreeCtrl::Node {
  SStringW text;
  int image = 0, selImage = 0;
  LPARAM data = 0;
  bool expanded = true;
  Node* parent = nullptr;
  std::vector<Node*> kids;
  ~Node() { for (Node* k : kids) delete k; }
};

// root_ is a hidden node that is never drawn. The top-level items are its kids, so every item has
// a non-null parent, which the code below relies on. Public methods return 0 instead of exposing
// it.
STreeCtrl::STreeCtrl() : root_(new Node) { SetFocusable(true); }
STreeCtrl::~STreeCtrl() { delete root_; }

HRESULT STreeCtrl::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  // At least 1, because HitTest divides by it.
  if (name == u"itemheight") { itemHeight_ = std::max(1, ToInt(value)); return AfterAttribute(loading); }
  if (name == u"indent") { indent_ = ToInt(value); return AfterAttribute(loading); }
  return SWindow::SetAttribute(rawName, value, loading);
}

// Climbs to the topmost ancestor and compares it with root_. It reads n itself, unlike N, so n
// must point to a live node.
bool STreeCtrl::Contains(const Node* n) const {
  if (!n) return false;
  const Node* p = n;
  while (p->parent) p = p->parent;
  return p == root_ && n != root_;
}

// Searches the whole tree and compares addresses without ever dereferencing the handle, so an
// unknown handle just gives null. The cost grows with the number of items, and nearly every public
// call pays it.
STreeCtrl::Node* STreeCtrl::N(HSTREEITEM h) const {
  if (h == STVI_ROOT || h == 0) return nullptr;
  // Handles are node addresses; only those found in this tree are used.
  std::vector<Node*> stack(root_->kids.begin(), root_->kids.end());
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (reinterpret_cast<HSTREEITEM>(n) == h) return n;
    stack.insert(stack.end(), n->kids.begin(), n->kids.end());
  }
  return nullptr;
}

HSTREEITEM STreeCtrl::InsertItem(const SStringW& text, int image, int selectedImage, LPARAM data,
                                 HSTREEITEM parent, HSTREEITEM after) {
  Node* p = parent == STVI_ROOT || parent == 0 ? root_ : N(parent);
  if (!p) return 0;
  auto* n = new Node;
  n->text = text;
  n->image = image;
  n->selImage = selectedImage;
  n->data = data;
  n->parent = p;
  auto pos = p->kids.end();
  if (after == STVI_FIRST) pos = p->kids.begin();
  else if (after != STVI_LAST) {
    // An after item that is unknown or sits under another parent isn't found among these kids, and
    // the new item then goes to the end.
    auto it = std::find(p->kids.begin(), p->kids.end(), N(after));
    if (it != p->kids.end()) pos = it + 1;
  }
  p->kids.insert(pos, n);
  Invalidate();
  return reinterpret_cast<HSTREEITEM>(n);
}

bool STreeCtrl::DeleteItem(HSTREEITEM item) {
  Node* n = N(item);
  if (!n) return false;
  // The selection goes when its item or an ancestor of it goes.
  for (Node* s = N(sel_); s; s = s->parent)
    if (s == n) { sel_ = 0; break; }
  auto& kids = n->parent->kids;
  // Unlinked before the delete, so that the parent never holds a dangling pointer. The selection
  // check above must come earlier still, as it climbs through nodes about to be freed. Clearing
  // the selection fires no event.
  kids.erase(std::find(kids.begin(), kids.end(), n));
  delete n;
  Invalidate();
  return true;
}

void STreeCtrl::DeleteAllItems() {
  for (Node* k : root_->kids) delete k;
  root_->kids.clear();
  sel_ = 0;
  Invalidate();
}

HSTREEITEM STreeCtrl::GetRootItem() const {
  return root_->kids.empty() ? 0 : reinterpret_cast<HSTREEITEM>(root_->kids.front());
}
HSTREEITEM STreeCtrl::GetChildItem(HSTREEITEM item) const {
  Node* n = item == STVI_ROOT ? root_ : N(item);
  return n && !n->kids.empty() ? reinterpret_cast<HSTREEITEM>(n->kids.front()) : 0;
}
HSTREEITEM STreeCtrl::GetNextSiblingItem(HSTREEITEM item) const {
  Node* n = N(item);
  if (!n) return 0;
  auto& kids = n->parent->kids;
  auto it = std::find(kids.begin(), kids.end(), n);
  // The step past the last sibling is tested before it is dereferenced; the last one has no next
  // and gives 0.
  return it + 1 == kids.end() ? 0 : reinterpret_cast<HSTREEITEM>(*(it + 1));
}
HSTREEITEM STreeCtrl::GetParentItem(HSTREEITEM item) const {
  Node* n = N(item);
  return n && n->parent != root_ ? reinterpret_cast<HSTREEITEM>(n->parent) : 0;
}
bool STreeCtrl::ItemHasChildren(HSTREEITEM item) const {
  Node* n = N(item);
  return n && !n->kids.empty();
}

bool STreeCtrl::SelectItem(HSTREEITEM item, bool notify) {
  // 0 is accepted and clears the selection. Any other handle has to be found in the tree.
  if (item != 0 && !N(item)) return false;
  HSTREEITEM old = sel_;
  sel_ = item;
  Invalidate();
  if (notify && old != item) {
    EventTCSelChanged e(this, old, item);
    FireEvent(e);
  }
  return true;
}

LPARAM STreeCtrl::GetItemData(HSTREEITEM item) const { Node* n = N(item); return n ? n->data : 0; }
bool STreeCtrl::SetItemData(HSTREEITEM item, LPARAM data) {
  Node* n = N(item);
  if (!n) return false;
  n->data = data;
  return true;
}
SStringW STreeCtrl::GetItemText(HSTREEITEM item) const { Node* n = N(item); return n ? n->text : SStringW(); }
bool STreeCtrl::SetItemText(HSTREEITEM item, const SStringW& text) {
  Node* n = N(item);
  if (!n) return false;
  n->text = text;
  Invalidate();
  return true;
}
bool STreeCtrl::Expand(HSTREEITEM item, bool expand) {
  Node* n = N(item);
  if (!n) return false;
  n->expanded = expand;
  Invalidate();
  return true;
}
bool STreeCtrl::EnsureVisible(HSTREEITEM item) {
  Node* n = N(item);
  if (!n) return false;
  // Opens the ancestors so that the item gets a row. The item's own expanded flag is left alone,
  // and nothing scrolls.
  for (Node* p = n->parent; p && p != root_; p = p->parent) p->expanded = true;
  Invalidate();
  return true;
}

// Lists the rows from top to bottom: each item, then its kids if it is expanded. HitTest and
// DrawContent both use this order, so a click lands on the row that was painted there.
std::vector<HSTREEITEM> STreeCtrl::VisibleItems() const {
  std::vector<HSTREEITEM> out;
  std::function<void(const Node*)> walk = [&](const Node* n) {
    for (Node* k : n->kids) {
      out.push_back(reinterpret_cast<HSTREEITEM>(k));
      if (k->expanded) walk(k);
    }
  };
  walk(root_);
  return out;
}

HSTREEITEM STreeCtrl::HitTest(CPoint pt) const {
  CRect rc = GetClientRect();
  if (!rc.PtInRect(pt)) return 0;
  auto rows = VisibleItems();
  // With the top at 50, rows of 20 and y 95 the row is 45 / 20 = 2. A point below the last row
  // gives 0, and OnLButtonDown then keeps the selection.
  size_t row = static_cast<size_t>((pt.y - rc.top) / itemHeight_);
  return row < rows.size() ? rows[row] : 0;
}

void STreeCtrl::OnLButtonDown(UINT, CPoint pt) {
  SetFocus();
  HSTREEITEM hit = HitTest(pt);
  if (hit) SelectItem(hit, true);
}

void STreeCtrl::DrawContent(IRenderTarget* rt, const CRect& rc) {
  auto rows = VisibleItems();
  int y = rc.top;
  for (HSTREEITEM h : rows) {
    if (y >= rc.bottom) break;
    // The cast needs no lookup through N, since these handles have just come from the live tree.
    Node* n = reinterpret_cast<Node*>(h);
    int depth = 0;
    for (Node* p = n->parent; p != root_; p = p->parent) ++depth;
    CRect row(rc.left, y, rc.right, y + itemHeight_);
    if (h == sel_) rt->FillSolidRect(row, kHotColor);
    CRect text = row;
    // Each level shifts the row by indent_: at depth 2 with an indent of 16 the arrow starts at 4
    // + 32 = 36.
    text.left += 4 + depth * indent_;
    if (!n->kids.empty()) {
      rt->DrawText(n->expanded ? u"▾" : u"▸", CRect(text.left, row.top, text.left + 12, row.bottom),
                   kAlignCenter | kAlignVCenter | kAlignSingleLine, GetFont(), GetTextColor());
    }
    // Leaves skip the arrow's column as well, so that labels of siblings line up.
    text.left += 14;
    rt->DrawText(n->text, text, kAlignLeft | kAlignVCenter | kAlignSingleLine, GetFont(), GetTextColor());
    y += itemHeight_;
  }
}

// SEdit

SEdit::SEdit() {
  SetFocusable(true);
  SetAttribute(u"align", u"left", true);
}

HRESULT SEdit::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  if (name == u"multilines" || name == u"multiline") { multiLine_ = ToBool(value); return AfterAttribute(loading); }
  if (name == u"wantreturn") { wantReturn_ = ToBool(value); return S_FALSE; }
  if (name == u"readonly") { readOnly_ = ToBool(value); return S_FALSE; }
  if (name == u"maxbuf") { limit_ = ToInt(value); return S_FALSE; }
  if (name == u"scrollspeed") { scrollSpeed_ = ToInt(value); return S_FALSE; }
  if (name == u"cuetext") {
    SApplication* app = SApplication::getSingletonPtr();
    cue_ = app ? app->ResolveText(value) : value;
    return AfterAttribute(loading);
  }
  return SWindow::SetAttribute(rawName, value, loading);
}

void SEdit::SetWindowText(const SStringW& text) {
  SStringW t = text;
  // A negative limit_ means unlimited.
  if (limit_ >= 0 && t.GetLength() > limit_) t.resize(limit_);
  text_ = t;
  caret_ = text_.GetLength();
  scrollY_ = 0;
  Invalidate();
  // Replacing the text reports a change even if it is equal to the old one. A handler that sets
  // the text again from this event would recurse.
  NotifyChange();
}

// Computes the text area, the content height and the bar's track in one place, so that painting,
// scrolling and hit tests agree. Single-line or empty text returns a content height of 0 and an
// empty track, which callers read as no bar.
SEdit::TextLayout SEdit::Measure() {
  TextLayout l;
  CRect rc = GetClientRect();
  l.text = rc;
  l.text.DeflateRect(4, 2, 4, 2);
  if (!multiLine_ || text_.empty() || l.text.IsRectEmpty()) return l;
  IRenderTarget* rt = MeasureTarget(this);
  FontDesc font = GetFont();
  // The first measurement uses the full width to learn whether a bar is needed at all.
  l.content = rt->MeasureText(text_, font, l.text.Width()).cy;
  if (l.content > l.text.Height()) {
    // The bar takes the right edge; the text wraps in what is left.
    l.track = CRect(rc.right - 1 - kBarWidth, rc.top + 1, rc.right - 1, rc.bottom - 1);
    l.text.right = std::max(l.text.left, l.track.left - 2);
    // Measured again because narrower text wraps into more lines. For a client area 200 wide the
    // track spans 187 to 199, and the text's right edge moves from 196 to 185.
    l.content = rt->MeasureText(text_, font, l.text.Width()).cy;
  }
  return l;
}

int SEdit::GetScrollMax() {
  TextLayout l = Measure();
  return std::max(0, l.content - l.text.Height());
}

// Takes absolute positions only; the wheel and clicks on the track compute a target and pass it
// in. TRUE means that the position really changed.
BOOL SEdit::OnScroll(BOOL vertical, UINT code, int pos) {
  if (!vertical || code != SB_THUMBPOSITION || !multiLine_) return FALSE;
  pos = std::min(std::max(pos, 0), GetScrollMax());
  if (pos == scrollY_) return FALSE;
  scrollY_ = pos;
  Invalidate();
  return TRUE;
}

BOOL SEdit::OnMouseWheel(UINT, short delta, CPoint) {
  if (!multiLine_) return FALSE;
  // One wheel notch is 120. With delta 240, scrollSpeed_ 20 and scrollY_ 100 the target is 100 - 2
  // * 20 = 60. The message counts as handled even at either end.
  int steps = delta / 120;
  if (steps != 0) OnScroll(TRUE, SB_THUMBPOSITION, std::max(0, scrollY_ - steps * scrollSpeed_));
  return TRUE;
}

// Follows text being added at the end, but leaves the view alone while the caret is anywhere else.
void SEdit::ScrollToEndIfCaretThere() {
  if (!multiLine_ || caret_ != text_.GetLength()) return;
  int max = GetScrollMax();
  if (scrollY_ != max) {
    scrollY_ = max;
    Invalidate();
  }
}

int SEdit::GetLineCount() const { return 1 + static_cast<int>(std::count(text_.begin(), text_.end(), u'\n')); }

void SEdit::NotifyChange() {
  EventRENotify e(this, EN_CHANGE);
  e.bubbleUp = false;
  FireEvent(e);
}

// There is no selection, so the text goes in at the caret. False means that nothing was inserted:
// read-only, limit reached, or nothing left after filtering.
bool SEdit::ReplaceSel(const SStringW& input) {
  if (readOnly_) return false;
  SStringW text = input;
  if (!multiLine_) text.erase(std::remove(text.begin(), text.end(), u'\n'), text.end());
  // Carriage returns are always dropped, so pasted "\r\n" becomes a single "\n", the only line
  // break the rest of the class counts.
  text.erase(std::remove(text.begin(), text.end(), u'\r'), text.end());
  if (limit_ >= 0) {
    // With a limit of 10 and 8 units present there is room for 2, and an insert of 5 is cut to 2.
    // The count is in UTF-16 units, so a surrogate pair takes two.
    int room = limit_ - text_.GetLength();
    if (room <= 0) return false;
    if (text.GetLength() > room) {
      int cut = room;
      // Never split a surrogate pair.
      if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
      text.resize(cut);
    }
  }
  if (text.empty()) return false;
  text_.insert(static_cast<size_t>(caret_), text);
  caret_ += text.GetLength();
  ScrollToEndIfCaretThere();
  Invalidate();
  NotifyChange();
  return true;
}

BOOL SEdit::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case EM_GETLINECOUNT: result = GetLineCount(); return TRUE;
    // Here 0 lifts the limit, whereas the maxbuf attribute needs a negative value for that.
    // Existing text isn't shortened.
    case EM_LIMITTEXT: limit_ = wp == 0 ? -1 : static_cast<int>(wp); result = 0; return TRUE;
    case EM_SETREADONLY: readOnly_ = wp != 0; result = 1; return TRUE;
    case EM_EMPTYUNDOBUFFER: result = 0; return TRUE;
    default: return SWindow::ProcessSwndMessage(msg, wp, lp, result);
  }
}

void SEdit::OnLButtonDown(UINT, CPoint pt) {
  if (multiLine_) {
    TextLayout l = Measure();
    if (l.track.PtInRect(pt)) {
      CRect thumb = ThumbRect(l.track, l.text.Height(), l.content, scrollY_);
      if (thumb.PtInRect(pt)) {
        // Remembers where inside the thumb it was grabbed, so it doesn't jump under the pointer.
        // Zero or more means a drag is running, -1 means none. The capture keeps the moves coming
        // when the pointer leaves the control.
        barDrag_ = pt.y - thumb.top;
        SetCapture();
      } else {
        // A page is 10 pixels less than the view, so some of the old text remains in sight.
        // OnScroll clamps the result.
        int page = std::max(1, l.text.Height() - 10);
        OnScroll(TRUE, SB_THUMBPOSITION, pt.y < thumb.top ? scrollY_ - page : scrollY_ + page);
      }
      // Using the bar neither takes the focus nor moves the caret.
      return;
    }
  }
  SetFocus();
  // A click doesn't look for the character under it; the caret goes to the end.
  caret_ = text_.GetLength();
  Invalidate();
}

void SEdit::OnMouseMove(UINT, CPoint pt) {
  if (barDrag_ < 0) return;
  TextLayout l = Measure();
  // Subtracting the grab offset turns the pointer position into the thumb's top. Grabbed 10 below
  // its top and moved to y 85, the thumb's top belongs at 75.
  OnScroll(TRUE, SB_THUMBPOSITION, PosForThumbTop(l.track, l.text.Height(), l.content, pt.y - barDrag_));
}

void SEdit::OnLButtonUp(UINT flags, CPoint pt) {
  if (barDrag_ >= 0) {
    barDrag_ = -1;
    ReleaseCapture();
    return;
  }
  SWindow::OnLButtonUp(flags, pt);
}

void SEdit::OnKeyDown(UINT vk, UINT, UINT) {
  auto step = [&](int dir) {
    int c = caret_ + dir;
    // Landing on a low surrogate means being inside a pair, so one more step in the same direction
    // clears it. With a pair at 0 and 1, going left from 2 gives 1 and then 0; going right from 0
    // gives 1 and then 2.
    if (c > 0 && c < text_.GetLength() && text_[c] >= 0xDC00 && text_[c] <= 0xDFFF) c += dir;
    return std::min(std::max(c, 0), text_.GetLength());
  };
  switch (vk) {
    case VK_LEFT: caret_ = step(-1); break;
    case VK_RIGHT: caret_ = step(1); break;
    case VK_HOME: caret_ = 0; break;
    case VK_END: caret_ = text_.GetLength(); break;
    case VK_DELETE:
      if (!readOnly_ && caret_ < text_.GetLength()) {
        // step(1) moves past a whole pair, so Delete removes both halves.
        int end = step(1);
        text_.erase(caret_, end - caret_);
        NotifyChange();
      }
      break;
    default: return;
  }
  Invalidate();
}

void SEdit::OnChar(UINT ch, UINT, UINT) {
  if (ch == 0x16) {  // Ctrl+V
    SStringW clip;
    SApplication* app = SApplication::getSingletonPtr();
    if (app && app->GetBackend()->GetClipboardText(&clip)) ReplaceSel(clip);
    return;
  }
  if (ch == 0x03) {  // Ctrl+C copies the whole text (there is no selection)
    SApplication* app = SApplication::getSingletonPtr();
    if (app) app->GetBackend()->SetClipboardText(text_);
    return;
  }
  if (ch == VK_BACK) {
    if (readOnly_ || caret_ == 0) return;
    int start = caret_ - 1;
    // With the low half before the caret, the start moves back onto the high half and both go in
    // one erase.
    if (start > 0 && text_[start] >= 0xDC00 && text_[start] <= 0xDFFF) --start;
    text_.erase(start, caret_ - start);
    caret_ = start;
    // Shorter text can have a smaller scroll range, so the old position is pulled back into it.
    scrollY_ = std::min(scrollY_, GetScrollMax());
    Invalidate();
    NotifyChange();
    return;
  }
  if (ch == u'\r' || ch == u'\n') {
    if (multiLine_ && wantReturn_) ReplaceSel(u"\n");
    return;
  }
  if (ch < 0x20) return;
  // Surrogate pairs arrive as two WM_CHARs; insert them together.
  if (ch >= 0xD800 && ch <= 0xDBFF) { pendingHigh_ = static_cast<char16_t>(ch); return; }
  SStringW s;
  if (ch >= 0xDC00 && ch <= 0xDFFF) {
    // A low half without a stored high half is dropped. Any other printable character clears a
    // stored high half below, so it can't join a later one.
    if (!pendingHigh_) return;
    s.push_back(pendingHigh_);
  }
  pendingHigh_ = 0;
  s.push_back(static_cast<char16_t>(ch));
  ReplaceSel(s);
}

BOOL SEdit::OnSetCursor(CPoint) {
  SetCursor(LoadCursor(nullptr, IDC_IBEAM));
  return TRUE;
}

void SEdit::DrawContent(IRenderTarget* rt, const CRect& rc) {
  if (GetBkgndColor() == kColorNone && !GetSkin()) {
    rt->FillSolidRect(rc, RGBA(255, 255, 255));
    rt->DrawRectangle(rc, IsFocused() ? kSelColor : kFrameColor);
  }
  TextLayout l = Measure();
  CRect tr = l.text;
  FontDesc font = GetFont();
  // The cue shows only while the field is empty and unfocused. It returns before the clip is
  // pushed, so push and pop stay balanced.
  if (text_.empty() && !cue_.empty() && !IsFocused()) {
    rt->DrawText(cue_, tr, kAlignLeft | (multiLine_ ? 0 : kAlignVCenter | kAlignSingleLine), font, RGBA(0xa0, 0xa0, 0xa0));
    return;
  }
  if (!l.track.IsRectEmpty())
    DrawScrollBar(rt, l.track, ThumbRect(l.track, l.text.Height(), l.content, scrollY_));
  // Scrolled text: drawn shifted, inside the text area.
  rt->PushClipRect(tr);
  CRect visible = tr;
  tr.top -= scrollY_;
  // The rectangle is stretched to the full content height, since the shifted text would otherwise
  // be laid out in too short a box. The clip still limits what shows.
  tr.bottom = std::max(tr.bottom, tr.top + l.content);
  UINT align = kAlignLeft | (multiLine_ ? 0 : kAlignVCenter | kAlignSingleLine);
  rt->DrawText(text_, tr, align, font, GetTextColor());
  if (IsFocused() && !readOnly_) {
    // Caret after the text of its line.
    size_t lineStart = text_.rfind(u'\n', caret_ > 0 ? caret_ - 1 : 0);
    // For "ab\ncd" with the caret at 4, the search backwards from 3 finds the break at 2, so the
    // line starts at 3 and the prefix is "c". Caret 0 is handled apart, because the search would
    // otherwise match a break at index 0 that lies after the caret.
    lineStart = (lineStart == SStringW::npos || caret_ == 0) ? 0 : lineStart + 1;
    int line = static_cast<int>(std::count(text_.begin(), text_.begin() + caret_, u'\n'));
    CSize prefix = rt->MeasureText(text_.substr(lineStart, caret_ - lineStart), font);
    CSize lineH = rt->MeasureText(u"Ag", font);
    int top = multiLine_ ? tr.top + line * lineH.cy : visible.top + (visible.Height() - lineH.cy) / 2;
    rt->DrawLine(CPoint(tr.left + prefix.cx, top), CPoint(tr.left + prefix.cx, top + lineH.cy), GetTextColor(), 1);
  }
  rt->PopClip();
}

// SPanel

HRESULT SPanel::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  if (name == u"scrollspeed") { scrollSpeed_ = ToInt(value); return S_FALSE; }
  if (name == u"viewheight") { viewHeight_ = ToInt(value); RequestRelayout(); return AfterAttribute(loading); }
  return SWindow::SetAttribute(rawName, value, loading);
}

void SPanel::SetScrollRange(BOOL, int, int max) {
  // Set before the call below, because OnScroll clamps against it.
  scrollMax_ = std::max(0, max);
  if (scrollY_ > scrollMax_) OnScroll(TRUE, SB_THUMBPOSITION, scrollMax_);
}

BOOL SPanel::OnScroll(BOOL vertical, UINT code, int pos) {
  if (!vertical || code != SB_THUMBPOSITION) return FALSE;
  pos = std::min(std::max(pos, 0), scrollMax_);
  if (pos == scrollY_) return FALSE;
  // Stored before the layout, which reads it to shift the children. Scrolling moves the children's
  // rectangles themselves, not just the painting.
  scrollY_ = pos;
  UpdateChildrenPosition();
  Invalidate();
  return TRUE;
}

// Depends on bar_, which UpdateChildrenPosition switches between passes, so the same call gives a
// wider area in the first pass than in the second.
CRect SPanel::GetClientRect() const {
  CRect rc = SWindow::GetClientRect();
  if (bar_) rc.right = std::max(rc.left, rc.right - kBarWidth);
  return rc;
}

CRect SPanel::Track() const {
  CRect rc = GetWindowRect();
  return CRect(std::max(rc.left, rc.right - kBarWidth), rc.top, rc.right, rc.bottom);
}

// Up to three passes. The first assumes no bar and finds out whether the content overflows; the
// second repeats it in the narrower area. The third runs when the content shrank or the panel grew
// and the old scroll position lies past the new end.
void SPanel::UpdateChildrenPosition() {
  bool hadBar = bar_;
  bar_ = false;
  LayoutChildren();
  if (scrollMax_ > 0) {
    // Content below the view: the bar takes its room and the children are laid out again.
    bar_ = true;
    LayoutChildren();
  }
  if (scrollY_ > scrollMax_) {
    scrollY_ = scrollMax_;
    LayoutChildren();
  }
  if (hadBar != bar_) Invalidate();
}

void SPanel::LayoutChildren() {
  CRect client = GetClientRect();
  int contentBottom = client.top;
  // Lay out as if the view were viewHeight_ tall, then shift by the scroll position.
  CRect view(client.left, client.top - scrollY_, client.right,
             client.top - scrollY_ + std::max(viewHeight_, client.Height()));
  // The first child has no predecessor, so it gets an empty rectangle at the view's top left
  // corner. It shifts with the scroll position like everything else.
  CRect prev(view.left, view.top, view.left, view.top);
  for (SWindow* c : GetChildren()) {
    CRect rc;
    if (!c->fixedRect_) c->LayoutFromPos(view, prev, &rc);
    else rc = c->GetWindowRect();
    c->SetRectInternal(rc);
    // Hidden children are placed too, but the next child doesn't follow them and they don't add to
    // the content height.
    if (c->IsVisible()) {
      prev = rc;
      // Adding scrollY_ undoes the shift, so the height doesn't depend on the scroll position: a
      // child ending at 200 while scrolled by 50 counts as 250.
      contentBottom = std::max(contentBottom, rc.bottom + scrollY_);
    }
  }
  // The larger of viewHeight_ and the real content counts. With a client height of 100 and content
  // of 250 the range is 150; a viewHeight_ of 300 makes it 200.
  scrollMax_ = std::max(0, std::max(viewHeight_, contentBottom - client.top) - client.Height());
}

BOOL SPanel::OnMouseWheel(UINT, short delta, CPoint) {
  int steps = delta / 120;
  if (steps == 0) return FALSE;
  int pos = std::max(0, scrollY_ - steps * scrollSpeed_);
  if (pos != scrollY_) OnScroll(TRUE, SB_THUMBPOSITION, pos);
  // Handled even at either end; only a delta of less than a full notch is passed on.
  return TRUE;
}

void SPanel::OnPaint(IRenderTarget* rt) {
  SWindow::OnPaint(rt);
  if (!bar_ || !rt) return;
  CRect track = Track();
  int view = SWindow::GetClientRect().Height();
  // scrollMax_ is content minus view, so adding the view back gives the content height that
  // ThumbRect expects.
  DrawScrollBar(rt, track, ThumbRect(track, view, view + scrollMax_, scrollY_));
}

void SPanel::OnLButtonDown(UINT flags, CPoint pt) {
  CRect track = Track();
  // Presses beside the bar take the base class's path. Those on it either start a drag or scroll
  // by a page, and never reach the base.
  if (!bar_ || !track.PtInRect(pt)) {
    SWindow::OnLButtonDown(flags, pt);
    return;
  }
  int view = SWindow::GetClientRect().Height();
  CRect thumb = ThumbRect(track, view, view + scrollMax_, scrollY_);
  if (thumb.PtInRect(pt)) {
    barDrag_ = pt.y - thumb.top;
    SetCapture();
  } else {
    int page = std::max(1, view - 10);
    OnScroll(TRUE, SB_THUMBPOSITION, pt.y < thumb.top ? scrollY_ - page : scrollY_ + page);
  }
}

void SPanel::OnMouseMove(UINT, CPoint pt) {
  if (barDrag_ < 0) return;
  int view = SWindow::GetClientRect().Height();
  OnScroll(TRUE, SB_THUMBPOSITION, PosForThumbTop(Track(), view, view + scrollMax_, pt.y - barDrag_));
}

void SPanel::OnLButtonUp(UINT flags, CPoint pt) {
  if (barDrag_ >= 0) {
    // Ended before the capture is released, so any message that the release triggers no longer
    // counts as dragging. The base class isn't told, as it never saw the press.
    barDrag_ = -1;
    ReleaseCapture();
    return;
  }
  SWindow::OnLButtonUp(flags, pt);
}

// SRichEdit

SRichEdit::SRichEdit() { multiLine_ = true; wantReturn_ = true; }

// SCaption

void SCaption::OnLButtonDown(UINT, CPoint pt) {
  SHostWnd* host = GetContainer();
  // A maximized window isn't dragged.
  if (!host || host->IsZoomed()) return;
  CPoint screen = pt;
  // Mouse points arrive in client coordinates, while the backend is handed a screen position.
  ClientToScreen(host->m_hWnd, &screen);
  if (host->Backend()) host->Backend()->BeginMoveDrag(screen);
}

void SCaption::OnLButtonDbClick(UINT, CPoint) {
  SHostWnd* host = GetContainer();
  if (!host) return;
  host->SendMessage(WM_SYSCOMMAND, host->IsZoomed() ? SC_RESTORE : SC_MAXIMIZE);
}

// SRealWnd

SRealWnd::~SRealWnd() {
  // After OnDestroy real_ is null and nothing happens here. Otherwise the IsWindow test covers a
  // native window that went away earlier, for instance together with its parent.
  if (real_ && IsWindow(real_)) DestroyWindow(real_);
}

HRESULT SRealWnd::SetAttribute(const SStringW& rawName, const SStringW& value, bool loading) {
  SStringW name = rawName.MakeLower();
  if (name == u"wndclass") { wndClass_ = value; return S_FALSE; }
  if (name == u"wndname") { wndName_ = value; return S_FALSE; }
  return SWindow::SetAttribute(rawName, value, loading);
}

// Creates the window on demand, yet can still return null, for example while there is no host
// window to be its parent.
HWND SRealWnd::GetRealHwnd(bool create) {
  if (!created_ && create) InitRealWnd();
  return real_;
}

void SRealWnd::InitRealWnd() {
  if (created_ || !GetContainer() || !GetContainer()->m_hWnd) return;
  // Set before the handler runs, so a handler that calls GetRealHwnd doesn't start a second
  // creation. It also means one attempt only: a failed creation isn't repeated.
  created_ = true;
  SApplication* app = SApplication::getSingletonPtr();
  IRealWndHandler* handler = app ? app->GetRealWndHandler() : nullptr;
  if (handler) real_ = handler->OnRealWndCreate(this);
  // Fallback when no handler is set or the handler made no window; wndClass_ then selects what is
  // created.
  if (!real_) real_ = CreateChildWindow(GetHostHwnd(), GetWindowRect(), nullptr, wndClass_);
  // A handler that returns true from OnRealWndInit has taken over placing and showing the window.
  // Otherwise both are done here.
  if (real_ && (!handler || !handler->OnRealWndInit(this))) {
    CRect rc = GetWindowRect();
    MoveWindow(real_, rc.left, rc.top, rc.Width(), rc.Height());
    ShowWindow(real_, IsVisible(true) ? SW_SHOW : SW_HIDE);
  }
}

int SRealWnd::OnCreate(void*) {
  InitRealWnd();
  return 0;
}

void SRealWnd::OnDestroy() {
  SApplication* app = SApplication::getSingletonPtr();
  IRealWndHandler* handler = app ? app->GetRealWndHandler() : nullptr;
  // With a handler set, destroying the window is left to it. real_ is cleared only afterwards, so
  // the handler can still fetch the window from this control.
  if (handler && real_) handler->OnRealWndDestroy(this);
  else if (real_ && IsWindow(real_)) DestroyWindow(real_);
  real_ = nullptr;
  SWindow::OnDestroy();
}

void SRealWnd::OnSize(UINT, CSize) {
  if (!real_) return;
  SApplication* app = SApplication::getSingletonPtr();
  IRealWndHandler* handler = app ? app->GetRealWndHandler() : nullptr;
  // A handler that returns true has sized the window itself, and the default move is skipped.
  if (handler && handler->OnRealWndSize(this)) return;
  CRect rc = GetWindowRect();
  MoveWindow(real_, rc.left, rc.top, rc.Width(), rc.Height());
}

// The native window is placed in host coordinates, so it follows a move of
// the control (a column anchored to the right edge of a window that grows).
void SRealWnd::OnMove() { OnSize(0, GetWindowRect().Size()); }

void SRealWnd::OnShowWindow(BOOL show, UINT status) {
  SWindow::OnShowWindow(show, status);
  // The native window isn't painted by the host, so it has to be hidden explicitly. It shows only
  // when both the message and IsVisible(true) say so.
  if (real_) ShowWindow(real_, show && IsVisible(true) ? SW_SHOW : SW_HIDE);
}

}  // namespace SOUI
