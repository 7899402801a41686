// The chat input box: a rich edit over a painted background that keeps a copy
// of what lies under it, repaints itself over that copy at once when it
// scrolls, scrolls by whole wheel notches, and gives embedded objects storage
// through its OLE callback. Home thread: the UI thread.
#pragma once

#include <cstdint>
#include <vector>

#include "soui/controls.h"
#include "soui/hostwnd.h"
#include "soui/ole.h"

namespace SOUI {

class IRichEditObj;

// What an embedded object may ask of the rich edit that holds it.
class IRichEditObjHost {
 public:
  virtual ~IRichEditObjHost() = default;
  virtual SHostWnd* GetHostContainer() = 0;
  virtual CRect GetHostClientRect() = 0;
  // The window rectangle less the 16 pixels of the scrollbar on the right.
  virtual CRect GetAdjustedWindowRect() = 0;
  // The text's end position (the document's range at the largest position).
  virtual LONG GetContentLength() = 0;
  virtual void RedrawOverBackground(const CRect& rc) = 0;
  virtual void ScheduleRedraw(const CRect& rc) = 0;
  virtual HRESULT SendMessageToHost(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) = 0;
  virtual ITextDocument* GetTextDocument() = 0;
};

// Hands the rich edit storage for embedded objects ("REStorage_<n>") below
// one root, refuses real imports of data, and answers the rest with success.
// Reference count not atomic: UI thread only.
class RichEditOleCallback : public IRichEditOleCallback {
 public:
  static constexpr int kCommitEvery = 100;
  // Takes one reference to the root.
  explicit RichEditOleCallback(IStorage* root);

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override;
  HRESULT GetNewStorage(IStorage** storage) override;
  HRESULT GetInPlaceContext(void** frame, void** doc, void* frameInfo) override;
  HRESULT ShowContainerUI(BOOL show) override;
  HRESULT QueryInsertObject(GUID* clsid, IStorage* storage, LONG cp) override;
  HRESULT DeleteObject(IOleObject* object) override;
  HRESULT QueryAcceptData(IDataObject* data, CLIPFORMAT* format, DWORD reco, BOOL really, HGLOBAL metaPict) override;
  HRESULT ContextSensitiveHelp(BOOL enterMode) override;
  HRESULT GetClipboardData(CHARRANGE* range, DWORD reco, IDataObject** data) override;
  HRESULT GetDragDropEffect(BOOL drag, DWORD keyState, DWORD* effect) override;
  HRESULT GetContextMenu(std::uint16_t selType, IOleObject* object, CHARRANGE* sel, void** menu) override;

 private:
  ~RichEditOleCallback() override;
  IStorage* storage_;
  int storageCount_ = 0;
  ULONG refCount_ = 1;
};

class SImRichEdit : public SRichEdit, public IRichEditObjHost {
  SOUI_CLASS_NAME(SRichEdit, u"imrichedit")
 public:
  static constexpr std::int64_t kRedrawThrottleMs = 60;
  static constexpr int kWheelNotch = 120;
  static constexpr int kScrollbarWidth = 16;

  SImRichEdit();
  ~SImRichEdit() override;
  BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
  BOOL OnScroll(BOOL vertical, UINT code, int pos) override;

  // IRichEditObjHost
  SHostWnd* GetHostContainer() override { return GetContainer(); }
  CRect GetHostClientRect() override { return GetClientRect(); }
  CRect GetAdjustedWindowRect() override;
  LONG GetContentLength() override;
  void RedrawOverBackground(const CRect& rc) override;
  void ScheduleRedraw(const CRect& rc) override;
  HRESULT SendMessageToHost(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
  ITextDocument* GetTextDocument() override { return textDocument_; }

  // For tests: immediate redraws done so far and the rectangle still waiting.
  int GetRedrawCount() const { return redraws_; }
  CRect GetPendingRedraw() const { return pendingRect_; }
  IRenderTarget* GetBackground() const { return background_; }

 private:
  int OnCreateMsg();
  void OnDestroyMsg();
  void OnPaintMsg(IRenderTarget* rt);
  void OnSizeMsg(UINT type, CSize size);
  void OnWheel(short delta);

  IRenderTarget* background_ = nullptr;
  int backgroundStale_ = 1;
  ITextDocument* textDocument_ = nullptr;
  std::vector<IRichEditObj*> objects_;
  IRichEditObj* hoverObject_ = nullptr;
  CRect pendingRect_;
  std::int64_t lastRedrawTick_ = 0;
  bool inScroll_ = false;
  int redraws_ = 0;
};

}  // namespace SOUI
