// The windowless control tree: SWindow and its factory.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "soui/export.h"
#include "soui/event.h"
#include "soui/render.h"
#include "soui/types.h"

namespace SOUI {

class SHostWnd;
class SWindow;
class ISkinObj;
using SWND = int;

// Declares the layout class name of a control.
#define SOUI_CLASS_NAME(base, name)                                              \
 public:                                                                         \
  static const char16_t* GetClassName() { return name; }                         \
  const char16_t* GetObjectClass() const override { return name; }               \
  bool IsClass(const ::SOUI::SStringW& n) const override {                       \
    return n == name || base::IsClass(n);                                        \
  }

// Skins draw a control's background in one of its states. Home thread: any
// host's thread (a skin is shared and keeps no drawing state).
class SOUI_API ISkinObj : public IObjRef {
 public:
  virtual void Draw(IRenderTarget* rt, const CRect& rc, int state, int alpha = 255) = 0;
  virtual CSize GetSkinSize() const = 0;
  virtual int GetStates() const = 0;
};

enum WndState : int { kStateNormal = 0, kStateHover = 1, kStatePushed = 2, kStateDisabled = 3 };

// A windowless control. Home thread: the thread of the host window that
// holds it (the creator's until it is inserted).
class SOUI_API SWindow {
 public:
  SWindow();
  virtual ~SWindow();
  SWindow(const SWindow&) = delete;
  SWindow& operator=(const SWindow&) = delete;

  static const char16_t* GetClassName() { return u"window"; }
  virtual const char16_t* GetObjectClass() const { return GetClassName(); }
  virtual bool IsClass(const SStringW& name) const { return name == GetClassName(); }

  // Tree.
  SWindow* GetParent() const { return parent_; }
  SHostWnd* GetContainer() const;
  SWindow* GetRoot() const;
  HWND GetHostHwnd() const;
  SWND GetSwnd() const { return swnd_; }
  const std::vector<SWindow*>& GetChildren() const { return children_; }
  void InsertChild(SWindow* child, int index = -1);  // takes ownership
  bool RemoveChild(SWindow* child);                  // gives ownership back
  bool DestroyChild(SWindow* child);
  SWindow* FindChildByName(const SStringW& name, int depth = -1) const;
  SWindow* FindChildByID(int id, int depth = -1) const;
  template <class T>
  T* FindChildByName2(const SStringW& name, int depth = -1) const {
    T* t = dynamic_cast<T*>(FindChildByName(name, depth));
    if (!t) LogLookupFailure(name);
    return t;
  }
  const SStringW& GetName() const { return name_; }
  void SetName(const SStringW& name) { name_ = name; }
  int GetID() const { return id_; }
  void SetID(int id) { id_ = id; }

  // Attributes. Unknown ones are kept and readable with GetAttribute.
  virtual HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false);
  HRESULT SetAttribute(const char* name, const char* value, bool loading = false) {
    return SetAttribute(SStringW::FromUtf8(name), SStringW::FromUtf8(value), loading);
  }
  SStringW GetAttribute(const SStringW& name) const;
  // Called once the layout created this control with its attributes and children.
  virtual void OnInitFinished() {}

  // State.
  bool IsVisible(bool checkParent = false) const;
  void SetVisible(bool visible, bool update = true);
  bool IsDisabled(bool checkParent = false) const;
  void EnableWindow(bool enable, bool update = true);
  bool IsChecked() const { return checked_; }
  virtual void SetCheck(bool checked);
  virtual SStringW GetWindowText(bool raw = false) const;
  virtual void SetWindowText(const SStringW& text);
  int GetState() const;

  // Geometry, in the host's client coordinates.
  CRect GetWindowRect() const { return rect_; }
  void GetWindowRect(CRect* rc) const { *rc = rect_; }
  virtual CRect GetClientRect() const { return rect_; }
  void GetClientRect(CRect* rc) const { *rc = GetClientRect(); }
  void Move(const CRect& rc);  // fixed position, no longer from the layout
  virtual CSize GetDesiredSize(int parentWidth, int parentHeight);
  void RequestRelayout();
  virtual void UpdateChildrenPosition();

  // Focus, capture, painting and hit-testing.
  bool IsFocusable() const { return focusable_; }
  void SetFocusable(bool f) { focusable_ = f; }
  void SetFocus();
  void KillFocus();
  bool IsFocused() const;
  SWND SetCapture();
  bool ReleaseCapture();
  void Invalidate();
  void InvalidateRect(const CRect& rc);
  virtual SWND SwndFromPoint(CPoint pt) const;
  // Whether clicks fall through to what lies under the control.
  bool IsMsgTransparent() const { return msgTransparent_; }

  // Messages. lParam of mouse messages is a point in host client coordinates.
  LRESULT SSendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0, BOOL* handled = nullptr);
  virtual BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);

  // Events.
  SEventSet* GetEventSet() { return &events_; }
  int subscribeEvent(int id, EventHandler handler) { return events_.subscribeEvent(id, std::move(handler)); }
  bool unsubscribeEvent(int id, int sub) { return events_.unsubscribeEvent(id, sub); }
  // Calls this control's subscribers, then, while unhandled, the host's event map.
  bool FireEvent(EventArgs& e);
  bool FireCommand();

  // Drawing.
  virtual void OnPaint(IRenderTarget* rt);
  void RedrawRegion(IRenderTarget* rt, const CRect& rc);
  COLORREF GetBkgndColor() const { return bkColor_; }
  COLORREF GetTextColor() const;
  FontDesc GetFont() const;
  ISkinObj* GetSkin() const { return skin_.get(); }
  void SetSkin(ISkinObj* skin);
  UINT GetTextAlign() const { return textAlign_; }

  // Used by the layout loader.
  void SetParentInternal(SWindow* p) { parent_ = p; }
  void SetContainerInternal(SHostWnd* c);
  void SetRectInternal(const CRect& rc);
  static SWindow* FromSwnd(SWND swnd);

 protected:
  virtual int OnCreate(void*) { return 0; }
  virtual void OnDestroy();
  virtual void OnSize(UINT type, CSize size);
  // The control moved in its host without changing size.
  virtual void OnMove();
  virtual void OnShowWindow(BOOL show, UINT status);
  // The host window became wholly covered by other windows (true) or seen
  // again (false); tells the children.
  virtual void OnContainerObscured(bool obscured);
  virtual void OnLButtonDown(UINT flags, CPoint pt);
  virtual void OnLButtonUp(UINT flags, CPoint pt);
  virtual void OnLButtonDbClick(UINT flags, CPoint pt);
  virtual void OnRButtonDown(UINT, CPoint) {}
  virtual void OnMouseMove(UINT, CPoint) {}
  virtual void OnMouseHover(UINT flags, CPoint pt);
  virtual void OnMouseLeave();
  virtual BOOL OnMouseWheel(UINT flags, short delta, CPoint pt);
  virtual void OnKeyDown(UINT, UINT, UINT) {}
  virtual void OnChar(UINT, UINT, UINT) {}
  virtual void OnSetFocus(SWND) { Invalidate(); }
  virtual void OnKillFocus(SWND) { Invalidate(); }
  virtual BOOL OnSetCursor(CPoint) { return FALSE; }
  // Draws the control's own content over its background (text by default).
  virtual void DrawContent(IRenderTarget* rt, const CRect& rc);
  HRESULT AfterAttribute(bool loading);
  void SetMsgHandled(BOOL handled) { msgHandled_ = handled; }
  BOOL IsMsgHandled() const { return msgHandled_; }
  static void LogLookupFailure(const SStringW& name);

  bool pushed_ = false;
  bool hover_ = false;
  bool checked_ = false;
  SStringW text_;

 private:
  friend class LayoutLoader;
  friend class SHostWnd;
  friend class SPanel;
  struct PosItem { int kind; float value; };
  bool LayoutFromPos(const CRect& parent, const CRect& prevSibling, CRect* out);

  SWindow* parent_ = nullptr;
  SHostWnd* container_ = nullptr;
  std::vector<SWindow*> children_;
  SWND swnd_;
  SStringW name_;
  int id_ = 0;
  std::map<SStringW, SStringW> attrs_;
  std::vector<PosItem> pos_;
  int width_ = -1, height_ = -1;   // -1: from pos or content; -2: the parent's size
  bool fixedRect_ = false;
  CRect rect_;
  bool visible_ = true;
  bool disabled_ = false;
  bool focusable_ = false;
  bool msgTransparent_ = false;
  COLORREF bkColor_ = kColorNone;
  COLORREF borderColor_ = kColorNone;
  COLORREF textColor_ = 0;
  bool hasTextColor_ = false;
  SStringW fontText_;
  UINT textAlign_ = kAlignLeft | kAlignVCenter;
  CAutoRefPtr<ISkinObj> skin_;
  SEventSet events_;
  BOOL msgHandled_ = TRUE;
};

// Creates controls for a layout class name. Home thread: any (registered on
// the application's thread before use).
class SOUI_API SWindowFactory {
 public:
  virtual ~SWindowFactory() = default;
  virtual SWindow* NewWindow() = 0;
  virtual SStringW GetName() const = 0;
  virtual SWindowFactory* Clone() const = 0;
};

template <class T>
class TplSWindowFactory : public SWindowFactory {
 public:
  SWindow* NewWindow() override { return new T; }
  SStringW GetName() const override { return T::GetClassName(); }
  SWindowFactory* Clone() const override { return new TplSWindowFactory<T>(*this); }
};

// Finds live controls by their SWND. Home thread: the control's (the table
// itself is guarded).
struct SOUI_API SWindowMgr {
  static SWindow* GetWindow(SWND swnd) { return SWindow::FromSwnd(swnd); }
};

}  // namespace SOUI
