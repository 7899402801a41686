// SWindow: attributes, layout positions, state, message dispatch and painting.
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "soui/app.h"
#include "soui/hostwnd.h"
#include "soui/window.h"

namespace SOUI {

namespace {
// Controls of every thread's hosts: one table, guarded.
std::mutex gSwndMu;
// Callers hold gSwndMu for the whole time they use the returned map.
std::unordered_map<SWND, SWindow*>& Registry() {
  static std::unordered_map<SWND, SWindow*> r;
  return r;
}
// Starts at 1 because 0 means "no control" in focus, capture and hit-testing. Guarded by gSwndMu.
SWND gNextSwnd = 1;

int ToInt(const SStringW& v) { return std::atoi(v.ToUtf8().c_str()); }
// A nonzero leading integer or exactly "true" counts as true; "false", "yes" and empty text give
// false.
bool ToBool(const SStringW& v) { return ToInt(v) != 0 || v == u"true"; }

// Position kinds of the "pos" attribute.
enum PosKind { kFromStart, kFromEnd, kAfterPrev, kBeforePrev, kFromCenter, kSize, kPercent };
}  // namespace

// Events.

EventArgs::EventArgs(SWindow* s, int evtId) : id(evtId), sender(s) {
  if (s) {
    idFrom = s->GetID();
    nameFrom = s->GetName();
  }
}

// The first registration of an id fixes its name; a later call with another name changes nothing.
void SEventSet::addEvent(int id, const SStringW& name) {
  if (!isEventPresent(id)) known_.push_back({id, name});
}
bool SEventSet::isEventPresent(int id) const {
  return std::any_of(known_.begin(), known_.end(), [id](const Known& k) { return k.id == id; });
}
// An id not yet known is registered with an empty name. The returned number must be given back
// together with the same id to unsubscribe.
int SEventSet::subscribeEvent(int id, EventHandler handler) {
  addEvent(id, SStringW());
  int sub = next_++;
  subs_.push_back({id, sub, std::move(handler)});
  return sub;
}
bool SEventSet::unsubscribeEvent(int id, int subscription) {
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const Sub& s) { return s.event == id && s.subscription == subscription; });
  if (it == subs_.end()) return false;
  subs_.erase(it);
  return true;
}
void SEventSet::FireEvent(EventArgs& e) {
  // Copy: a subscriber may subscribe or unsubscribe while being called.
  std::vector<Sub> copy = subs_;
  // A handler that returns true does not stop the others; handled counts how many did. One
  // unsubscribed during this loop is still called from the copy.
  for (auto& s : copy)
    if (s.event == e.id && s.handler && s.handler(&e)) ++e.handled;
}

// SWindow.

SWindow::SWindow() {
  std::lock_guard<std::mutex> lock(gSwndMu);
  swnd_ = gNextSwnd++;
  Registry()[swnd_] = this;
}

// A parent owns its children and deletes them here. No WM_DESTROY is sent on this path;
// DestroyChild sends it before deleting.
SWindow::~SWindow() {
  for (SWindow* c : children_) delete c;
  children_.clear();
  // Taken only after the children are gone: each child's destructor locks the same mutex, so
  // holding it earlier would deadlock.
  std::lock_guard<std::mutex> lock(gSwndMu);
  Registry().erase(swnd_);
}

// The lock covers the lookup alone and does not keep the control alive after the return.
SWindow* SWindow::FromSwnd(SWND swnd) {
  std::lock_guard<std::mutex> lock(gSwndMu);
  auto it = Registry().find(swnd);
  return it == Registry().end() ? nullptr : it->second;
}

SHostWnd* SWindow::GetContainer() const { return container_; }
SWindow* SWindow::GetRoot() const {
  const SWindow* w = this;
  while (w->parent_) w = w->parent_;
  return const_cast<SWindow*>(w);
}
HWND SWindow::GetHostHwnd() const { return container_ ? container_->m_hWnd : nullptr; }

// Each control stores the container itself, so attaching or detaching a subtree has to update
// every node in it.
void SWindow::SetContainerInternal(SHostWnd* c) {
  container_ = c;
  for (SWindow* ch : children_) ch->SetContainerInternal(c);
}

// Takes ownership of child. A negative or too large index appends. The child is not taken out of
// an earlier parent, so remove it there first. Order matters: later children are laid out after,
// painted over and hit-tested before earlier ones.
void SWindow::InsertChild(SWindow* child, int index) {
  if (!child) return;
  child->parent_ = this;
  child->SetContainerInternal(container_);
  if (index < 0 || index >= static_cast<int>(children_.size())) children_.push_back(child);
  else children_.insert(children_.begin() + index, child);
  RequestRelayout();
}

// Detaches without deleting, so ownership passes to the caller.
bool SWindow::RemoveChild(SWindow* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return false;
  children_.erase(it);
  // The container must drop its focus, capture and dropdown references to the child before the
  // child loses its link to the container.
  if (container_) {
    if (container_->GetFocus() == child->swnd_) container_->SetFocusSwnd(0);
    container_->ReleaseCaptureSwnd(child->swnd_);
    if (container_->GetDropdown() == child) container_->SetDropdown(nullptr);
  }
  child->parent_ = nullptr;
  child->SetContainerInternal(nullptr);
  RequestRelayout();
  return true;
}

bool SWindow::DestroyChild(SWindow* child) {
  if (std::find(children_.begin(), children_.end(), child) == children_.end()) return false;
  // Sent while the child still has its parent and container, so its destroy handling can reach
  // both.
  child->SSendMessage(WM_DESTROY);
  RemoveChild(child);
  delete child;
  return true;
}

// Compares the direct children before descending into any of them, so a shallow match wins over a
// deeper one under an earlier sibling. Depth 1 searches direct children alone; a negative depth
// sets no practical limit.
SWindow* SWindow::FindChildByName(const SStringW& name, int depth) const {
  if (depth == 0 || name.empty()) return nullptr;
  for (SWindow* c : children_)
    if (c->name_ == name) return c;
  for (SWindow* c : children_)
    if (SWindow* f = c->FindChildByName(name, depth - 1)) return f;
  return nullptr;
}

// Searches in the same order as FindChildByName, but has no check for an unset value: id 0 matches
// the first control whose id_ is 0.
SWindow* SWindow::FindChildByID(int id, int depth) const {
  if (depth == 0) return nullptr;
  for (SWindow* c : children_)
    if (c->id_ == id) return c;
  for (SWindow* c : children_)
    if (SWindow* f = c->FindChildByID(id, depth - 1)) return f;
  return nullptr;
}

void SWindow::LogLookupFailure(const SStringW& name) {
  std::fprintf(stderr, "[soui] FindChildByName2 Failed: %s\n", name.ToUtf8().c_str());
}

HRESULT SWindow::SetAttribute(const SStringW& rawName, const SStringW& rawValue, bool loading) {
  SStringW name = rawName.MakeLower();
  SApplication* app = SApplication::getSingletonPtr();
  SStringW value = app ? app->ResolveText(rawValue) : rawValue;
  // Stored under the lower-case name before it is interpreted, so GetAttribute returns the
  // resolved text even for unknown names or a color that fails to parse.
  attrs_[name] = value;
  if (name == u"name") { name_ = value; return S_FALSE; }
  if (name == u"id") { id_ = ToInt(value); return S_FALSE; }
  if (name == u"text") { SetWindowText(value); return S_FALSE; }
  // While loading, the update flag is false, so the change itself asks for no repaint.
  if (name == u"visible" || name == u"show") { SetVisible(ToBool(value), !loading); return S_FALSE; }
  if (name == u"enable") { EnableWindow(ToBool(value), !loading); return S_FALSE; }
  if (name == u"display") return S_FALSE;
  if (name == u"focusable") { focusable_ = ToBool(value); return S_FALSE; }
  if (name == u"msgtransparent") { msgTransparent_ = ToBool(value); return S_FALSE; }
  if (name == u"checked" || name == u"check") { checked_ = ToBool(value); return AfterAttribute(loading); }
  if (name == u"colorbkgnd" || name == u"colorbk" || name == u"background") {
    COLORREF c;
    if (ParseColor(value, &c)) bkColor_ = c;
    return AfterAttribute(loading);
  }
  if (name == u"colorborder") {
    COLORREF c;
    if (ParseColor(value, &c)) borderColor_ = c;
    return AfterAttribute(loading);
  }
  if (name == u"colortext") {
    COLORREF c;
    if (ParseColor(value, &c)) { textColor_ = c; hasTextColor_ = true; }
    return AfterAttribute(loading);
  }
  if (name == u"font") { fontText_ = value; RequestRelayout(); return AfterAttribute(loading); }
  if (name == u"align") {
    // Both horizontal flags are cleared first, so going from right to center does not leave the
    // two set together. Values other than "center" and "right" mean left.
    textAlign_ = (textAlign_ & ~(kAlignCenter | kAlignRight)) |
                 (value == u"center" ? kAlignCenter : value == u"right" ? kAlignRight : kAlignLeft);
    return AfterAttribute(loading);
  }
  if (name == u"valign") {
    textAlign_ = value == u"top" ? (textAlign_ & ~kAlignVCenter) : (textAlign_ | kAlignVCenter);
    return AfterAttribute(loading);
  }
  if (name == u"skin") {
    if (app) SetSkin(app->GetSkin(value));
    RequestRelayout();
    return AfterAttribute(loading);
  }
  if (name == u"pos") {
    // Each comma-separated item becomes a kind and a number. "10,[5,-10,@30" gives 10 from the
    // start, 5 after the previous sibling, 10 from the end and a size of 30.
    pos_.clear();
    size_t start = 0;
    // The comparison includes the end, so "10," yields a second, empty item with value 0. An empty
    // value yields one item, which LayoutFromPos treats as no position.
    while (start <= value.size()) {
      size_t comma = value.find(u',', start);
      SStringW item = value.substr(start, comma == SStringW::npos ? SStringW::npos : comma - start);
      while (!item.empty() && item[0] == u' ') item.erase(0, 1);
      PosItem p{kFromStart, 0};
      size_t off = 0;
      if (!item.empty()) {
        switch (item[0]) {
          case u'-': p.kind = kFromEnd; off = 1; break;
          case u'[': p.kind = kAfterPrev; off = 1; break;
          case u']': p.kind = kBeforePrev; off = 1; break;
          case u'|': p.kind = kFromCenter; off = 1; break;
          case u'@': p.kind = kSize; off = 1; break;
          case u'%': p.kind = kPercent; off = 1; break;
          default: break;
        }
      }
      // The prefix is already skipped, so "-10" is stored as 10 from the end, not as a negative
      // offset. "[-5" does keep its sign and overlaps the previous sibling by 5.
      p.value = static_cast<float>(std::atof(SStringW(item.substr(off)).ToUtf8().c_str()));
      pos_.push_back(p);
      if (comma == SStringW::npos) break;
      start = comma + 1;
    }
    // Move takes a control out of its parent's layout; a new position puts it back in.
    fixedRect_ = false;
    RequestRelayout();
    return AfterAttribute(loading);
  }
  if (name == u"size") {
    size_t comma = value.find(u',');
    // Without a comma the whole text is the width and the height stays as it was.
    width_ = ToInt(value.substr(0, comma));
    if (comma != SStringW::npos) height_ = ToInt(value.substr(comma + 1));
    RequestRelayout();
    return AfterAttribute(loading);
  }
  // -2 stands for "full" and is replaced by the parent's width at layout time; -1 means no width
  // was given.
  if (name == u"width") { width_ = value == u"full" ? -2 : ToInt(value); RequestRelayout(); return AfterAttribute(loading); }
  if (name == u"height") { height_ = value == u"full" ? -2 : ToInt(value); RequestRelayout(); return AfterAttribute(loading); }
  return S_FALSE;  // kept, readable with GetAttribute
}

// Repaints only for changes made after loading, and returns S_OK for those.
HRESULT SWindow::AfterAttribute(bool loading) {
  if (!loading) Invalidate();
  return loading ? S_FALSE : S_OK;
}

SStringW SWindow::GetAttribute(const SStringW& name) const {
  auto it = attrs_.find(name.MakeLower());
  return it == attrs_.end() ? SStringW() : it->second;
}

bool SWindow::IsVisible(bool checkParent) const {
  if (!visible_) return false;
  return !checkParent || !parent_ || parent_->IsVisible(true);
}

void SWindow::SetVisible(bool visible, bool update) {
  if (visible_ == visible) return;
  // Invalidate ignores a hidden control, so the area must be marked before hiding. The second call
  // below serves the opposite case, where the control has just become visible.
  if (update) Invalidate();
  visible_ = visible;
  // A hidden control must not keep the keyboard focus or the mouse capture.
  if (!visible && container_) {
    if (container_->GetFocus() == swnd_) container_->SetFocusSwnd(0);
    container_->ReleaseCaptureSwnd(swnd_);
  }
  SSendMessage(WM_SHOWWINDOW, visible ? 1 : 0);
  // Siblings placed relative to this one may shift, since layout skips hidden controls as a
  // reference.
  if (parent_) parent_->RequestRelayout();
  if (update) Invalidate();
}

// With checkParent, one disabled ancestor is enough to disable the control, though its own flag
// stays unchanged.
bool SWindow::IsDisabled(bool checkParent) const {
  if (disabled_) return true;
  return checkParent && parent_ && parent_->IsDisabled(true);
}

void SWindow::EnableWindow(bool enable, bool update) {
  disabled_ = !enable;
  if (update) Invalidate();
}

void SWindow::SetCheck(bool checked) {
  if (checked_ == checked) return;
  checked_ = checked;
  Invalidate();
}

SStringW SWindow::GetWindowText(bool) const { return text_; }

void SWindow::SetWindowText(const SStringW& text) {
  text_ = text;
  if (width_ == -1 && height_ == -1 && pos_.size() <= 2 && parent_) parent_->RequestRelayout();
  Invalidate();
}

// Disabled wins over the mouse states. A pressed control looks pushed only while hovered, so
// leaving it with the button down shows it as normal again.
int SWindow::GetState() const {
  if (IsDisabled(true)) return kStateDisabled;
  if (pushed_ && hover_) return kStatePushed;
  if (hover_) return kStateHover;
  return kStateNormal;
}

// Without a color of its own the control uses that of its nearest ancestor that has one, and black
// if none does.
COLORREF SWindow::GetTextColor() const {
  if (hasTextColor_) return textColor_;
  return parent_ ? parent_->GetTextColor() : RGBA(0, 0, 0);
}

FontDesc SWindow::GetFont() const {
  // The parent's resolved font is the base for this control's font text, so settings build up from
  // the root, which starts from the application default.
  FontDesc base = parent_ ? parent_->GetFont()
                          : (SApplication::getSingletonPtr() ? SApplication::getSingleton().GetDefaultFont() : FontDesc());
  return fontText_.empty() ? base : FontDesc::Parse(fontText_, base);
}

void SWindow::SetSkin(ISkinObj* skin) {
  skin_.reset(skin);
  Invalidate();
}

// Layout.

CSize SWindow::GetDesiredSize(int, int) {
  // The larger of skin and text on each axis: a 20x20 skin with 50x14 text gives 50x20.
  CSize sz;
  if (skin_) sz = skin_->GetSkinSize();
  if (!text_.empty()) {
    IRenderTarget* rt = container_ ? container_->MeasureTarget() : nullptr;
    CAutoRefPtr<IRenderTarget> tmp;
    // A control without a measuring target from a container measures on a temporary 1x1 target,
    // which tmp keeps alive until the return.
    if (!rt) {
      GetRenderFactory()->CreateRenderTarget(&tmp, 1, 1);
      rt = tmp.get();
    }
    CSize t = rt->MeasureText(text_, GetFont());
    sz.cx = std::max(sz.cx, t.cx);
    sz.cy = std::max(sz.cy, t.cy);
  }
  return sz;
}

// With a parent from 0 to 200 and a previous sibling from 10 to 50, "-10" gives 190, "[5" 55, "]5"
// 5, "|-20" 80 and "%25" 50. kSize on a near edge falls to the default and counts from the start.
static float Resolve(int kind, float v, int start, int end, int prevStart, int prevEnd) {
  switch (kind) {
    case kFromEnd: return end - v;
    case kAfterPrev: return prevEnd + v;
    case kBeforePrev: return prevStart - v;
    case kFromCenter: return (start + end) / 2.0f + v;
    case kPercent: return start + (end - start) * v / 100.0f;
    default: return start + v;
  }
}

// Turns pos, width and height into a rectangle in the same coordinates as pr. In a 200x100 parent
// at the origin, after a sibling ending at y 20, "10,[5,-10,@30" gives left 10, top 25, right 190
// and bottom 55.
bool SWindow::LayoutFromPos(const CRect& pr, const CRect& prev, CRect* out) {
  CSize want;
  bool wantKnown = false;
  // Measures on first use and keeps the result, since both axes may need it and a fixed size needs
  // none.
  auto desired = [&]() {
    if (!wantKnown) { want = GetDesiredSize(pr.Width(), pr.Height()); wantKnown = true; }
    return want;
  };
  int w = width_ == -2 ? pr.Width() : width_;
  int h = height_ == -2 ? pr.Height() : height_;
  if (pos_.size() >= 2) {
    float x = Resolve(pos_[0].kind, pos_[0].value, pr.left, pr.right, prev.left, prev.right);
    float y = Resolve(pos_[1].kind, pos_[1].value, pr.top, pr.bottom, prev.top, prev.bottom);
    float r, b;
    // Four items set the far edges directly, so width and height are ignored. With two or three
    // items the size comes from them or is measured.
    if (pos_.size() >= 4) {
      r = pos_[2].kind == kSize ? x + pos_[2].value
                                : Resolve(pos_[2].kind, pos_[2].value, pr.left, pr.right, prev.left, prev.right);
      b = pos_[3].kind == kSize ? y + pos_[3].value
                                : Resolve(pos_[3].kind, pos_[3].value, pr.top, pr.bottom, prev.top, prev.bottom);
      // "[n" on the far edge counts from the previous sibling like on the near edge.
    } else {
      r = x + (w >= 0 ? w : desired().cx);
      b = y + (h >= 0 ? h : desired().cy);
    }
    *out = CRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(r), static_cast<int>(b));
    return true;
  }
  // No position: fill the parent, or take the given size at the top-left.
  int cw = w >= 0 ? w : (width_ == -1 && height_ == -1 ? pr.Width() : desired().cx);
  // An unset height fills the parent only if the width is unset too; a width of 80 alone keeps 80
  // and takes the measured height.
  int ch = h >= 0 ? h : (width_ == -1 && height_ == -1 ? pr.Height() : desired().cy);
  *out = CRect(pr.left, pr.top, pr.left + cw, pr.top + ch);
  return true;
}

void SWindow::UpdateChildrenPosition() {
  CRect pr = GetClientRect();
  // An empty rectangle at the top-left corner stands in for the first child's missing sibling, so
  // "[5" there means 5 from the parent's edge.
  CRect prev(pr.left, pr.top, pr.left, pr.top);
  for (SWindow* c : children_) {
    if (!c->fixedRect_) {
      CRect rc;
      c->LayoutFromPos(pr, prev, &rc);
      c->SetRectInternal(rc);
    } else {
      // A control placed by Move keeps its rectangle, but its own children still have to be laid
      // out.
      c->UpdateChildrenPosition();
    }
    // Hidden children get a rectangle too but do not become the reference, so the next sibling
    // closes the gap.
    if (c->visible_) prev = c->rect_;
  }
}

void SWindow::SetRectInternal(const CRect& rc) {
  // A zero width counts as resized even when nothing changed, so WM_SIZE is sent in that case as
  // well.
  const bool sized = rc.Size() != rect_.Size() || rc.Width() == 0;
  const bool moved = rc.TopLeft() != rect_.TopLeft();
  rect_ = rc;
  // Children are placed before the notification, so size and move handlers see the finished
  // layout.
  UpdateChildrenPosition();
  // A change of both size and place sends WM_SIZE alone.
  if (sized) SSendMessage(WM_SIZE, 0, MAKELPARAM(rc.Width(), rc.Height()));
  else if (moved) SSendMessage(WM_MOVE, 0, MAKELPARAM(rc.left, rc.top));
}

// Pins the control at rc until a new "pos" attribute is set. The two Invalidate calls mark the old
// area and then the new one.
void SWindow::Move(const CRect& rc) {
  fixedRect_ = true;
  Invalidate();
  SetRectInternal(rc);
  Invalidate();
}

void SWindow::RequestRelayout() {
  if (container_) container_->RequestRelayout();
}

// Focus, capture, hit-testing.

void SWindow::SetFocus() { if (container_) container_->SetFocusSwnd(swnd_); }
// Checks the holder first so that it does not take the focus away from another control.
void SWindow::KillFocus() { if (container_ && container_->GetFocus() == swnd_) container_->SetFocusSwnd(0); }
bool SWindow::IsFocused() const { return container_ && container_->GetFocus() == swnd_; }
SWND SWindow::SetCapture() { return container_ ? container_->SetCaptureSwnd(swnd_) : 0; }
bool SWindow::ReleaseCapture() { return container_ && container_->ReleaseCaptureSwnd(swnd_); }
void SWindow::Invalidate() { InvalidateRect(rect_); }
void SWindow::InvalidateRect(const CRect& rc) {
  if (container_ && IsVisible(true)) container_->InvalidateClient(rc);
}

SWND SWindow::SwndFromPoint(CPoint pt) const {
  if (!visible_ || !rect_.PtInRect(pt)) return 0;
  // Runs backwards because the last child is painted on top. A point outside this control's
  // rectangle was already refused, so children reaching beyond it are not hit there.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    SWND s = (*it)->SwndFromPoint(pt);
    if (s) return s;
  }
  // A transparent control gives 0, which lets the search go on to siblings behind it and then the
  // parent; its children can still be hit. The root ignores the flag, having nothing behind it.
  return msgTransparent_ && parent_ ? 0 : swnd_;
}

// Messages.

LRESULT SWindow::SSendMessage(UINT msg, WPARAM wp, LPARAM lp, BOOL* handled) {
  LRESULT result = 0;
  BOOL h = ProcessSwndMessage(msg, wp, lp, result);
  if (handled) *handled = h;
  return result;
}

// Calls the matching handler directly, on the caller's thread. The return value tells whether the
// message has a case here, not what the handler decided; that goes into result, which stays 0 for
// handlers without one.
BOOL SWindow::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  // Decoded for every message but meaningful just for those that pack a point into lp. The macros
  // keep the sign, so negative coordinates survive.
  CPoint pt(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
  result = 0;
  switch (msg) {
    case WM_CREATE: result = OnCreate(reinterpret_cast<void*>(lp)); return TRUE;
    case WM_DESTROY: OnDestroy(); return TRUE;
    case WM_SIZE: OnSize(static_cast<UINT>(wp), CSize(LOWORD(lp), HIWORD(lp))); return TRUE;
    case WM_MOVE: OnMove(); return TRUE;
    case WM_SHOWWINDOW: OnShowWindow(static_cast<BOOL>(wp), static_cast<UINT>(lp)); return TRUE;
    // wp carries the render target pointer that RedrawRegion put there.
    case WM_PAINT: OnPaint(reinterpret_cast<IRenderTarget*>(wp)); return TRUE;
    case WM_LBUTTONDOWN: OnLButtonDown(static_cast<UINT>(wp), pt); return TRUE;
    case WM_LBUTTONUP: OnLButtonUp(static_cast<UINT>(wp), pt); return TRUE;
    case WM_LBUTTONDBLCLK: OnLButtonDbClick(static_cast<UINT>(wp), pt); return TRUE;
    case WM_RBUTTONDOWN: OnRButtonDown(static_cast<UINT>(wp), pt); return TRUE;
    case WM_MOUSEMOVE: OnMouseMove(static_cast<UINT>(wp), pt); return TRUE;
    case WM_MOUSEHOVER: OnMouseHover(static_cast<UINT>(wp), pt); return TRUE;
    case WM_MOUSELEAVE: OnMouseLeave(); return TRUE;
    case WM_MOUSEWHEEL: result = OnMouseWheel(LOWORD(wp), GET_WHEEL_DELTA_WPARAM(wp), pt); return TRUE;
    case WM_KEYDOWN: OnKeyDown(static_cast<UINT>(wp), LOWORD(lp), HIWORD(lp)); return TRUE;
    case WM_CHAR: OnChar(static_cast<UINT>(wp), LOWORD(lp), HIWORD(lp)); return TRUE;
    case WM_SETFOCUS: OnSetFocus(static_cast<SWND>(wp)); return TRUE;
    case WM_KILLFOCUS: OnKillFocus(static_cast<SWND>(wp)); return TRUE;
    case WM_SETCURSOR: result = OnSetCursor(pt); return TRUE;
    default: return FALSE;
  }
}

void SWindow::OnDestroy() {
  // Passes the message down, so the subtree hears it while its controls still exist.
  for (SWindow* c : children_) c->SSendMessage(WM_DESTROY);
}
void SWindow::OnSize(UINT, CSize) {}
void SWindow::OnMove() {}
void SWindow::OnContainerObscured(bool obscured) {
  for (SWindow* c : children_) c->OnContainerObscured(obscured);
}
void SWindow::OnShowWindow(BOOL show, UINT) {
  // A child hidden by its own flag stays hidden whatever the parent does, so it is not told.
  for (SWindow* c : children_)
    if (c->visible_) c->SSendMessage(WM_SHOWWINDOW, show, 0);
}

void SWindow::OnLButtonDown(UINT, CPoint) {
  pushed_ = true;
  // Capture is taken so that the release reaches this control and clears pushed_ even when the
  // pointer has left it.
  SetCapture();
  Invalidate();
}
void SWindow::OnLButtonUp(UINT, CPoint) {
  pushed_ = false;
  ReleaseCapture();
  Invalidate();
}
// A double click arrives in place of the second press, so it is treated as one.
void SWindow::OnLButtonDbClick(UINT flags, CPoint pt) { OnLButtonDown(flags, pt); }
void SWindow::OnMouseHover(UINT, CPoint) {
  // Set before the event is fired, so handlers already see the hover state.
  hover_ = true;
  Invalidate();
  EventSwndMouseHover e(this);
  FireEvent(e);
}
void SWindow::OnMouseLeave() {
  hover_ = false;
  Invalidate();
  EventSwndMouseLeave e(this);
  FireEvent(e);
}
BOOL SWindow::OnMouseWheel(UINT, short, CPoint) { return FALSE; }

bool SWindow::FireEvent(EventArgs& e) {
  events_.FireEvent(e);
  // Goes straight to the container, not through the parents, and just when no subscriber of this
  // control handled the event.
  if (e.handled == 0 && e.bubbleUp && container_) {
    if (container_->_HandleEvent(&e)) ++e.handled;
  }
  return e.handled > 0;
}

bool SWindow::FireCommand() {
  EventCmd e(this);
  return FireEvent(e);
}

// Painting.

void SWindow::OnPaint(IRenderTarget* rt) {
  if (!rt) return;
  if (bkColor_ != kColorNone) rt->FillSolidRect(rect_, bkColor_);
  // The state is capped at the skin's last one: a skin with three states draws index 2 for any
  // higher state, and one with a single state uses 0.
  if (skin_) skin_->Draw(rt, rect_, skin_->GetStates() > 1 ? std::min(GetState(), skin_->GetStates() - 1) : 0);
  if (borderColor_ != kColorNone) rt->DrawRectangle(rect_, borderColor_);
  DrawContent(rt, GetClientRect());
}

void SWindow::DrawContent(IRenderTarget* rt, const CRect& rc) {
  // The disabled gray overrides the control's own and inherited text color.
  if (!text_.empty())
    rt->DrawText(text_, rc, textAlign_ | kAlignSingleLine, GetFont(), IsDisabled(true) ? RGBA(160, 160, 160) : GetTextColor());
}

void SWindow::RedrawRegion(IRenderTarget* rt, const CRect& rc) {
  if (!visible_) return;
  // Limits painting to the part that needs it: a control from 0 to 100 with rc from 50 to 150
  // paints 50 to 100.
  CRect clip = rect_.Intersect(rc);
  if (clip.IsRectEmpty()) return;
  rt->PushClipRect(clip);
  SSendMessage(WM_PAINT, reinterpret_cast<WPARAM>(rt));
  rt->PopClip();
  // Children are drawn after their parent and in order, so they cover it, and they are confined to
  // its client area within the same clip.
  CRect childClip = GetClientRect().Intersect(clip);
  if (childClip.IsRectEmpty()) return;
  for (SWindow* c : children_) c->RedrawRegion(rt, childClip);
}

}  // namespace SOUI
