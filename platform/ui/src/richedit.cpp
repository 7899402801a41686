// The rich edit's own messages: its object model, language options, edit
// style, OLE callback and the text services' scroll messages.
#include <algorithm>
#include <atomic>
#include <climits>

#include "soui/controls.h"
#include "soui/ole.h"

namespace SOUI {
namespace {

// Lives on the control's thread; finds the control by its SWND, so a
// document kept past the control answers an empty text.
class TextRange : public ITextRange {
 public:
  // Keeps the two positions as given; later edits of the text don't move them.
  TextRange(LONG start, LONG end) : start_(start), end_(end) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only IUnknown is answered, and the pointer handed out carries its own reference.
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT GetStart(LONG* start) override {
    if (!start) return E_POINTER;
    *start = start_;
    return S_OK;
  }
  HRESULT GetEnd(LONG* end) override {
    if (!end) return E_POINTER;
    *end = end_;
    return S_OK;
  }

 private:
  // Starts at 1, the reference that belongs to whoever created the object.
  std::atomic<ULONG> refs_{1};
  LONG start_, end_;
};

// Holds the SWND, not a pointer, and looks the window up on each Range call, so it may outlive the
// control.
class TextDocument : public ITextDocument {
 public:
  explicit TextDocument(SWND swnd) : swnd_(swnd) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_ITextDocument) return E_NOINTERFACE;
    *out = static_cast<ITextDocument*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT Range(LONG first, LONG limit, ITextRange** range) override {
    if (!range) return E_POINTER;
    SWindow* w = SWindowMgr::GetWindow(swnd_);
    // The length is capped so that the cast to LONG can't overflow; with the window gone it is 0
    // and the range becomes 0..0.
    const LONG length = w ? static_cast<LONG>(std::min<size_t>(w->GetWindowText().size(), INT32_MAX)) : 0;
    // Out-of-range and reversed ends are accepted: on a text of 10, Range(12, -3) clamps to 10 and
    // 0 and yields 0..10.
    first = std::clamp<LONG>(first, 0, length);
    limit = std::clamp<LONG>(limit, 0, length);
    *range = new TextRange(std::min(first, limit), std::max(first, limit));
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  SWND swnd_;
};

// Holds one reference to a document created with it. The document has its own count, so a caller
// who queried it can keep it after this object is gone.
class RichEditOle : public IRichEditOle {
 public:
  explicit RichEditOle(SWND swnd) : document_(new TextDocument(swnd)) {}
  ~RichEditOle() override { document_->Release(); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Forwarded, so that the reference is counted on the document and not here.
    if (iid == IID_ITextDocument) return document_->QueryInterface(iid, out);
    if (iid != IID_IUnknown && iid != IID_IRichEditOle) return E_NOINTERFACE;
    *out = static_cast<IRichEditOle*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 private:
  std::atomic<ULONG> refs_{1};
  TextDocument* document_;
};

}  // namespace

SRichEdit::~SRichEdit() {
  // Still set only if WM_DESTROY didn't come after the last callback was installed; that handler
  // releases it and clears the pointer.
  if (oleCallback_) oleCallback_->Release();
}

BOOL SRichEdit::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case EM_GETOLEINTERFACE: case EM_SETOLECALLBACK: case EM_SETLANGOPTIONS: case EM_GETLANGOPTIONS:
    case EM_SETEDITSTYLE: case EM_GETEDITSTYLE: case WM_VSCROLL: case WM_HSCROLL:
      // These messages end here with their result; the base class doesn't see them.
      result = TextServicesMessage(msg, wp, lp);
      return TRUE;
    case WM_DESTROY:
      if (oleCallback_) oleCallback_->Release();
      oleCallback_ = nullptr;
      return SEdit::ProcessSwndMessage(msg, wp, lp, result);
    default:
      return SEdit::ProcessSwndMessage(msg, wp, lp, result);
  }
}

LRESULT SRichEdit::TextServicesMessage(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case EM_GETOLEINTERFACE: {
      auto** out = reinterpret_cast<IRichEditOle**>(lp);
      if (!out) return FALSE;
      *out = new RichEditOle(GetSwnd());
      return TRUE;
    }
    case EM_SETOLECALLBACK: {
      auto* callback = reinterpret_cast<IRichEditOleCallback*>(lp);
      // The new callback is referenced before the old one is released, so setting the same one
      // again can't destroy it in between. Null just removes the current callback.
      if (callback) callback->AddRef();
      if (oleCallback_) oleCallback_->Release();
      oleCallback_ = callback;
      return TRUE;
    }
    case EM_SETLANGOPTIONS: langOptions_ = static_cast<DWORD>(lp); return TRUE;
    case EM_GETLANGOPTIONS: return static_cast<LRESULT>(langOptions_);
    case EM_SETEDITSTYLE: {
      const auto style = static_cast<DWORD>(wp), mask = static_cast<DWORD>(lp);
      // Only bits in the mask change: style 0101 with new bits 0010 and mask 0011 becomes 0110.
      // The resulting style is returned.
      editStyle_ = (editStyle_ & ~mask) | (style & mask);
      return static_cast<LRESULT>(editStyle_);
    }
    case EM_GETEDITSTYLE: return static_cast<LRESULT>(editStyle_);
    case WM_VSCROLL: {
      const UINT code = LOWORD(wp);
      int pos = GetScrollPos();
      switch (code) {
        // The position is the signed upper half of wp: 0xFFFF reads as -1 and is raised to 0
        // below.
        case SB_THUMBPOSITION: case SB_THUMBTRACK: pos = static_cast<short>(HIWORD(wp)); break;
        case SB_LINEUP: pos -= scrollSpeed_; break;
        case SB_LINEDOWN: pos += scrollSpeed_; break;
        case SB_PAGEUP: pos -= GetClientRect().Height(); break;
        case SB_PAGEDOWN: pos += GetClientRect().Height(); break;
        case SB_TOP: pos = 0; break;
        case SB_BOTTOM: pos = GetScrollMax(); break;
        // Other codes, such as the end of a scroll, move nothing.
        default: return 0;
      }
      // Line, page and end moves have become one absolute position by now, so the base class
      // handles them like a thumb drop. Scrolling up by 30 from 10 gives -20, which is raised to
      // 0.
      SEdit::OnScroll(TRUE, SB_THUMBPOSITION, std::max(0, pos));
      return 0;
    }
    case WM_HSCROLL: return 0;  // lines wrap: there is nothing to scroll sideways
    default: return 0;
  }
}

}  // namespace SOUI
