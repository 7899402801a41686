// The controls the suite's layouts use. Home thread of every control: the
// thread of the host window that holds it.
#pragma once

#include <functional>
#include <vector>

#include "soui/export.h"
#include "soui/window.h"

namespace SOUI {

class SOUI_API SStatic : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"text")
 public:
  SStatic();
  CSize GetDesiredSize(int pw, int ph) override;
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;

 protected:
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;
  bool multiLines_ = false;
};

// A push button: a click (press and release inside) raises the command event.
class SOUI_API SButton : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"button")
 public:
  SButton();
  CSize GetDesiredSize(int pw, int ph) override;

 protected:
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void OnLButtonUp(UINT flags, CPoint pt) override;
  void OnKeyDown(UINT vk, UINT rep, UINT flags) override;
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;
};

class SOUI_API SImageButton : public SButton {
  SOUI_CLASS_NAME(SButton, u"imgbtn")
};

class SOUI_API SCheckBox : public SButton {
  SOUI_CLASS_NAME(SButton, u"check")
 public:
  SCheckBox();
  CSize GetDesiredSize(int pw, int ph) override;

 protected:
  void OnLButtonUp(UINT flags, CPoint pt) override;
  void OnPaint(IRenderTarget* rt) override;
};

class SOUI_API SImageWnd : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"img")
 public:
  CSize GetDesiredSize(int pw, int ph) override;
};

class SOUI_API SProgress : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"progress")
 public:
  SProgress();
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  bool SetValue(int value);
  int GetValue() const { return value_; }
  void SetRange(int min, int max);
  void GetRange(int* min, int* max) const { *min = min_; *max = max_; }

 protected:
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;
  int min_ = 0, max_ = 100, value_ = 0;
  bool showPercent_ = false;
  COLORREF barColor_;
};

// A drop-down list. Choosing an item raises EventCBSelChange (19000).
class SOUI_API SComboBox : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"combobox")
 public:
  SComboBox();
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  int InsertItem(int index, const SStringW& text, int icon = 0, LPARAM data = 0);
  int AddString(const SStringW& text, int icon = 0, LPARAM data = 0) { return InsertItem(-1, text, icon, data); }
  bool DeleteString(int index);
  void ResetContent();
  int GetCount() const { return static_cast<int>(items_.size()); }
  int GetCurSel() const { return cur_; }
  // Selects without raising the event (as the list's own setter does).
  bool SetCurSel(int index);
  SStringW GetLBText(int index) const;
  LPARAM GetItemData(int index) const;
  // Selection by the user: selects and raises the event.
  void SelectByUser(int index);
  bool IsDropdown() const { return dropped_; }
  void ShowDropDown(bool show);
  CRect GetDropDownRect() const;
  CRect GetDropDownItemRect(int index) const;
  void PaintDropDown(IRenderTarget* rt);
  bool OnDropDownMouse(UINT msg, CPoint pt);

 protected:
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void OnKeyDown(UINT vk, UINT rep, UINT flags) override;
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;
  void OnKillFocus(SWND) override;

 private:
  struct Item { SStringW text; int icon; LPARAM data; };
  std::vector<Item> items_;
  int cur_ = -1;
  bool dropped_ = false;
  int hotItem_ = -1;
  int itemHeight_ = 24;
  int dropHeight_ = 200;
};

class SOUI_API STabPage : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"page")
 public:
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  const SStringW& GetTitle() const { return title_; }
  void SetTitle(const SStringW& t);

 private:
  SStringW title_;
};

// Tabs along the top; each page is a child "page" with a "title". A page
// that is disabled (EnableWindow on it) keeps its tab but cannot be chosen
// by a click; a disabled tab control takes no clicks at all. Both draw grey.
class SOUI_API STabCtrl : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"tabctrl")
 public:
  STabCtrl();
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  void OnInitFinished() override;
  int GetItemCount() const;
  STabPage* GetItem(int index) const;
  int GetCurSel() const { return cur_; }
  bool SetCurSel(int index);
  bool SetCurSel(const SStringW& pageName);
  // Inserts a page before index (-1: at the end) and returns its index, or -1.
  // The text is either the page's layout, "<page title=\"...\">...</page>"
  // (any attributes and children a layout may give), or a plain title.
  int InsertItem(const SStringW& titleOrXml, int index = -1);
  bool RemoveItem(int index);
  void RemoveAllItems();
  bool GetItemRect(int index, CRect& rc) const;
  int HitTest(CPoint pt) const;
  CRect GetClientRect() const override;
  void UpdateChildrenPosition() override;

 protected:
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;
  std::vector<STabPage*> Pages() const;
  int cur_ = -1;
  int tabHeight_ = 30;
  int tabWidth_ = 100;
};

// A tree of items with text, image and data. Selecting raises EventTCSelChanged (15001).
class SOUI_API STreeCtrl : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"treectrl")
 public:
  static constexpr HSTREEITEM STVI_ROOT = static_cast<HSTREEITEM>(-0x10000);
  static constexpr HSTREEITEM STVI_FIRST = static_cast<HSTREEITEM>(-0x0FFFF);
  static constexpr HSTREEITEM STVI_LAST = static_cast<HSTREEITEM>(-0x0FFFE);
  STreeCtrl();
  ~STreeCtrl() override;
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  HSTREEITEM InsertItem(const SStringW& text, int image, int selectedImage, LPARAM data,
                        HSTREEITEM parent = STVI_ROOT, HSTREEITEM after = STVI_LAST);
  bool DeleteItem(HSTREEITEM item);
  void DeleteAllItems();
  HSTREEITEM GetRootItem() const;
  HSTREEITEM GetChildItem(HSTREEITEM item) const;
  HSTREEITEM GetNextSiblingItem(HSTREEITEM item) const;
  HSTREEITEM GetParentItem(HSTREEITEM item) const;
  bool ItemHasChildren(HSTREEITEM item) const;
  HSTREEITEM GetSelectedItem() const { return sel_; }
  bool SelectItem(HSTREEITEM item, bool notify = true);
  LPARAM GetItemData(HSTREEITEM item) const;
  bool SetItemData(HSTREEITEM item, LPARAM data);
  SStringW GetItemText(HSTREEITEM item) const;
  bool SetItemText(HSTREEITEM item, const SStringW& text);
  bool Expand(HSTREEITEM item, bool expand = true);
  bool EnsureVisible(HSTREEITEM item);
  HSTREEITEM HitTest(CPoint pt) const;
  // Visible rows in order, for drawing and hit-testing.
  std::vector<HSTREEITEM> VisibleItems() const;

 protected:
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;

 private:
  struct Node;
  Node* N(HSTREEITEM h) const;
  bool Contains(const Node* n) const;
  Node* root_;
  HSTREEITEM sel_ = 0;
  int itemHeight_ = 24;
  int indent_ = 16;
};

// A single- or multi-line edit box.
class SOUI_API SEdit : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"edit")
 public:
  SEdit();
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  void SetWindowText(const SStringW& text) override;
  void SetLimitText(int maxChars) { limit_ = maxChars; }
  int GetLimitText() const { return limit_; }
  void SetReadOnly(bool ro) { readOnly_ = ro; }
  bool GetReadOnly() const { return readOnly_; }
  int GetLineCount() const;
  int GetCaretPos() const { return caret_; }
  // Multi-line edits scroll vertically (wheel, scrollbar, typing at the end).
  virtual BOOL OnScroll(BOOL vertical, UINT code, int pos);
  int GetScrollPos() const { return scrollY_; }
  int GetScrollMax();
  BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
  // Inserts text at the caret as typing does (limit and read-only apply).
  bool ReplaceSel(const SStringW& text);

 protected:
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void OnLButtonUp(UINT flags, CPoint pt) override;
  void OnMouseMove(UINT flags, CPoint pt) override;
  BOOL OnMouseWheel(UINT flags, short delta, CPoint pt) override;
  void OnKeyDown(UINT vk, UINT rep, UINT flags) override;
  void OnChar(UINT ch, UINT rep, UINT flags) override;
  BOOL OnSetCursor(CPoint) override;
  void DrawContent(IRenderTarget* rt, const CRect& rc) override;
  void NotifyChange();
  // The text's area and, when the text is taller, the scrollbar's track.
  struct TextLayout { CRect text; CRect track; int content = 0; };
  TextLayout Measure();
  void ScrollToEndIfCaretThere();

  bool multiLine_ = false;
  bool wantReturn_ = false;
  bool readOnly_ = false;
  int limit_ = -1;
  int caret_ = 0;
  SStringW cue_;
  char16_t pendingHigh_ = 0;
  int scrollY_ = 0;
  int scrollSpeed_ = 20;
  int barDrag_ = -1;  // while the thumb is dragged: where it was taken, from its top
};

// A scrolling panel: children move with the vertical scroll position. When
// they reach below it, a scrollbar takes the right edge (and the children's
// room): drag its thumb or click its track to scroll.
class SOUI_API SPanel : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"panel")
 public:
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  virtual BOOL OnScroll(BOOL vertical, UINT code, int pos);
  int GetScrollPos(BOOL vertical) const { return vertical ? scrollY_ : 0; }
  void SetScrollRange(BOOL vertical, int min, int max);
  int GetScrollMax() const { return scrollMax_; }
  int GetScrollSpeed() const { return scrollSpeed_; }
  bool HasScrollBar() const { return bar_; }
  CRect GetClientRect() const override;
  void UpdateChildrenPosition() override;

 protected:
  BOOL OnMouseWheel(UINT flags, short delta, CPoint pt) override;
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void OnLButtonUp(UINT flags, CPoint pt) override;
  void OnMouseMove(UINT flags, CPoint pt) override;
  void OnPaint(IRenderTarget* rt) override;
  void LayoutChildren();
  CRect Track() const;
  int scrollY_ = 0;
  int scrollMax_ = 0;
  int viewHeight_ = 0;
  int scrollSpeed_ = 20;
  bool bar_ = false;
  int barDrag_ = -1;
};

constexpr UINT SB_LINEUP = 0;
constexpr UINT SB_LINEDOWN = 1;
constexpr UINT SB_PAGEUP = 2;
constexpr UINT SB_PAGEDOWN = 3;
constexpr UINT SB_THUMBPOSITION = 4;
constexpr UINT SB_THUMBTRACK = 5;
constexpr UINT SB_TOP = 6;
constexpr UINT SB_BOTTOM = 7;

// Rich edit messages.
constexpr UINT EM_GETOLEINTERFACE = WM_USER + 60;
constexpr UINT EM_SETOLECALLBACK = WM_USER + 70;
constexpr UINT EM_SETLANGOPTIONS = WM_USER + 120;
constexpr UINT EM_GETLANGOPTIONS = WM_USER + 121;
constexpr UINT EM_SETEDITSTYLE = WM_USER + 204;
constexpr UINT EM_GETEDITSTYLE = WM_USER + 205;
constexpr DWORD IMF_AUTOFONT = 0x0002;
constexpr DWORD IMF_DUALFONT = 0x0080;
constexpr DWORD IMF_UIFONTS = 0x0020;
constexpr DWORD SES_USECTF = 0x00010000;

class IRichEditOleCallback;

// A multi-line edit that wants Return, with the rich edit's own messages:
// EM_GETOLEINTERFACE (lParam: IRichEditOle**; query it for ITextDocument,
// whose ranges end at most at the text's length), EM_GET/SETLANGOPTIONS,
// EM_GET/SETEDITSTYLE (wParam: style, lParam: mask), EM_SETOLECALLBACK
// (lParam: the callback, held with one reference until the next one or the
// control's end), and WM_VSCROLL/WM_HSCROLL (LOWORD: SB_ code, HIWORD:
// position), all answered by its text services.
class SOUI_API SRichEdit : public SEdit {
  SOUI_CLASS_NAME(SEdit, u"richedit")
 public:
  SRichEdit();
  ~SRichEdit() override;
  BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
  // The text services: they answer the messages above directly, past any
  // handling of a derived control.
  LRESULT TextServicesMessage(UINT msg, WPARAM wp, LPARAM lp);
  IRichEditOleCallback* GetOleCallback() const { return oleCallback_; }

 private:
  DWORD langOptions_ = IMF_AUTOFONT | IMF_DUALFONT;
  DWORD editStyle_ = 0;
  IRichEditOleCallback* oleCallback_ = nullptr;
};

// Caption bar: dragging moves the host window, a double click maximises or restores it.
class SOUI_API SCaption : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"caption")
 protected:
  void OnLButtonDown(UINT flags, CPoint pt) override;
  void OnLButtonDbClick(UINT flags, CPoint pt) override;
};

class SRealWnd;
// Creates and destroys the native window behind a "realwnd" element.
class SOUI_API IRealWndHandler : public IObjRef {
 public:
  virtual HWND OnRealWndCreate(SRealWnd* wnd) = 0;
  virtual void OnRealWndDestroy(SRealWnd* wnd) = 0;
  virtual bool OnRealWndInit(SRealWnd* wnd) = 0;
  virtual bool OnRealWndSize(SRealWnd* wnd) = 0;
};

// A control that holds a native child window (see CreateChildWindow).
class SOUI_API SRealWnd : public SWindow {
  SOUI_CLASS_NAME(SWindow, u"realwnd")
 public:
  ~SRealWnd() override;
  HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
  HWND GetRealHwnd(bool create = true);
  const SStringW& GetWndClass() const { return wndClass_; }
  const SStringW& GetWndName() const { return wndName_; }
  void SetData(void* d) { data_ = d; }
  void* GetData() const { return data_; }

 protected:
  int OnCreate(void*) override;
  void OnDestroy() override;
  void OnSize(UINT type, CSize size) override;
  void OnMove() override;
  void OnShowWindow(BOOL show, UINT status) override;

 private:
  void InitRealWnd();
  HWND real_ = nullptr;
  bool created_ = false;
  SStringW wndClass_, wndName_;
  void* data_ = nullptr;
};

}  // namespace SOUI
