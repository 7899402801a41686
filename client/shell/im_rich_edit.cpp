/*
 * Drives the chat input box on top of the plain rich edit. ProcessSwndMessage handles creation,
 * destruction, painting, sizing, the wheel and the cursor, and leaves other messages to the base
 * class. Creation fetches the text document and installs the OLE callback, which makes numbered
 * sub-storages below one temporary root. Sizing prepares the background target and marks it stale,
 * the next paint refills it, and scrolling draws from it at once through RedrawOverBackground.
 */
#include "im_rich_edit.h"

#include <algorithm>
#include <string>

#include "folder_storage.h"
#include "soui/app.h"

namespace SOUI {
namespace {

// The largest position of the text object model.
constexpr LONG kTomForward = 0x3FFFFFFF;

std::int64_t TickCount() {
  SApplication* app = SApplication::getSingletonPtr();
  return app ? app->Now() : 0;
}

}  // namespace

// --- RichEditOleCallback ---------------------------------------------------

RichEditOleCallback::RichEditOleCallback(IStorage* root) : storage_(root) {
  if (storage_) storage_->AddRef();
}

RichEditOleCallback::~RichEditOleCallback() {
  if (storage_) storage_->Release();
}

HRESULT RichEditOleCallback::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The out pointer is null by now, so a caller refused here is not left with an old value.
  if (iid != IID_IUnknown && iid != IID_IRichEditOleCallback) return E_NOINTERFACE;
  *out = static_cast<IRichEditOleCallback*>(this);
  AddRef();
  return S_OK;
}

ULONG RichEditOleCallback::Release() {
  ULONG r = --refCount_;
  // The count is read into a local first, because refCount_ is gone once the object deletes
  // itself.
  if (r == 0) delete this;
  return r;
}

HRESULT RichEditOleCallback::GetNewStorage(IStorage** storage) {
  if (!storage) return E_POINTER;
  *storage = nullptr;
  if (!storage_) return E_FAIL;
  // Counted before the attempt, so a name whose creation failed is not tried again by the next
  // call.
  ++storageCount_;
  const std::string name = "REStorage_" + std::to_string(storageCount_);
  const std::u16string wide(name.begin(), name.end());
  // The 100th, 200th and later hundredth requests commit the root first; a failed commit does not
  // stop the request.
  if (storageCount_ % kCommitEvery == 0) storage_->Commit(STGC_DEFAULT);
  const DWORD mode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
  HRESULT hr = storage_->CreateStorage(wide.c_str(), mode, storage);
  // One retry after a commit; its result goes to the caller whatever it is.
  if (FAILED(hr)) {
    storage_->Commit(STGC_DEFAULT);
    hr = storage_->CreateStorage(wide.c_str(), mode, storage);
  }
  return hr;
}

HRESULT RichEditOleCallback::GetInPlaceContext(void**, void**, void*) { return S_OK; }
HRESULT RichEditOleCallback::ShowContainerUI(BOOL) { return S_OK; }
HRESULT RichEditOleCallback::QueryInsertObject(GUID*, IStorage*, LONG) { return S_OK; }
HRESULT RichEditOleCallback::DeleteObject(IOleObject*) { return S_OK; }
HRESULT RichEditOleCallback::QueryAcceptData(IDataObject*, CLIPFORMAT*, DWORD, BOOL really, HGLOBAL) {
  return really ? E_NOTIMPL : S_OK;
}
HRESULT RichEditOleCallback::ContextSensitiveHelp(BOOL) { return S_OK; }
HRESULT RichEditOleCallback::GetClipboardData(CHARRANGE*, DWORD, IDataObject**) { return E_NOTIMPL; }
HRESULT RichEditOleCallback::GetDragDropEffect(BOOL, DWORD, DWORD*) { return S_OK; }
HRESULT RichEditOleCallback::GetContextMenu(std::uint16_t, IOleObject*, CHARRANGE*, void**) { return S_OK; }

// --- SImRichEdit -------------------------------------------------------------

SImRichEdit::SImRichEdit() = default;

// OnDestroyMsg nulls the document after releasing it, so this releases it only when no WM_DESTROY
// came; the background is held until here.
SImRichEdit::~SImRichEdit() {
  if (textDocument_) textDocument_->Release();
  if (background_) background_->Release();
}

BOOL SImRichEdit::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case WM_CREATE: result = OnCreateMsg(); return TRUE;
    case WM_DESTROY: OnDestroyMsg(); result = 0; return TRUE;
    case WM_PAINT: OnPaintMsg(reinterpret_cast<IRenderTarget*>(wp)); result = 0; return TRUE;
    case WM_SIZE:
      OnSizeMsg(static_cast<UINT>(wp), CSize(LOWORD(static_cast<WPARAM>(lp)), HIWORD(static_cast<WPARAM>(lp))));
      result = 0;
      return TRUE;
    // The cast to short keeps the sign: a high word of 0xFF88 is -120, one notch down, not 65416.
    case WM_MOUSEWHEEL: OnWheel(static_cast<short>(HIWORD(wp))); result = 0; return TRUE;
    case WM_SETCURSOR: {
      // The layout's cursor when it names one, else the edit's text cursor.
      const SStringW cursor = GetAttribute(u"cursor");
      if (!cursor.empty()) {
        // A name that yields no cursor falls through to the base class, like an empty one.
        if (HCURSOR c = LoadCursor(nullptr, cursor.c_str())) {
          SetCursor(c);
          result = TRUE;
          return TRUE;
        }
      }
      return SRichEdit::ProcessSwndMessage(msg, wp, lp, result);
    }
    // With no embedded objects, the mouse goes to the rich edit.
    default: return SRichEdit::ProcessSwndMessage(msg, wp, lp, result);
  }
}

int SImRichEdit::OnCreateMsg() {
  LRESULT created = 0;
  SRichEdit::ProcessSwndMessage(WM_CREATE, 0, 0, created);
  if (created != 0) return 1;
  IRichEditOle* ole = nullptr;
  SSendMessage(EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole));
  if (ole) {
    // The document comes with its own reference, so the OLE interface can be released right after.
    ole->QueryInterface(IID_ITextDocument, reinterpret_cast<void**>(&textDocument_));
    ole->Release();
  }
  SSendMessage(EM_GETLANGOPTIONS);
  SSendMessage(EM_SETLANGOPTIONS, 0, IMF_UIFONTS);
  const auto style = static_cast<DWORD>(SSendMessage(EM_GETEDITSTYLE)) | SES_USECTF;
  // The same value serves as flags and as mask, so the styles in it are switched on and the others
  // stay as they are.
  SSendMessage(EM_SETEDITSTYLE, style, style);
  // Without a temporary folder no callback is installed, and creation still succeeds.
  if (FolderStorage* root = FolderStorage::CreateTemporary()) {
    auto* callback = new RichEditOleCallback(root);
    // The callback holds its own reference to the root, so the temporary folder now lives as long
    // as the callback.
    root->Release();
    SSendMessage(EM_SETOLECALLBACK, 0, reinterpret_cast<LPARAM>(static_cast<IRichEditOleCallback*>(callback)));
    // The rich edit took a reference when the callback was set; dropping this one leaves it the
    // owner.
    callback->Release();
  }
  return 0;
}

void SImRichEdit::OnDestroyMsg() {
  if (textDocument_) textDocument_->Release();
  textDocument_ = nullptr;
  LRESULT ignored = 0;
  // Undo history and objects go while the edit still works, before the base class handles
  // WM_DESTROY.
  SRichEdit::ProcessSwndMessage(EM_EMPTYUNDOBUFFER, 0, 0, ignored);
  objects_.clear();
  hoverObject_ = nullptr;
  SRichEdit::ProcessSwndMessage(WM_DESTROY, 0, 0, ignored);
}

void SImRichEdit::OnPaintMsg(IRenderTarget* rt) {
  if (!rt) return;
  const CRect client = GetClientRect();
  // Copied before the base class paints, so the background holds what lies under the text and not
  // the text. The flag limits this to the first paint after a size change.
  if (backgroundStale_ && background_) {
    backgroundStale_ = 0;
    background_->BitBlt(client, rt, client.left, client.top, SRCCOPY);
  }
  LRESULT ignored = 0;
  SRichEdit::ProcessSwndMessage(WM_PAINT, reinterpret_cast<WPARAM>(rt), 0, ignored);
}

void SImRichEdit::OnSizeMsg(UINT type, CSize size) {
  LRESULT ignored = 0;
  SRichEdit::ProcessSwndMessage(WM_SIZE, type, MAKELPARAM(size.cx, size.cy), ignored);
  const CRect client = GetClientRect();
  // An edit collapsed to nothing still asks for a target of 1 by 1.
  const CSize want(std::max(1, client.Width()), std::max(1, client.Height()));
  if (!background_) {
    GetRenderFactory()->CreateRenderTarget(&background_, want.cx, want.cy);
  } else {
    background_->Resize(want);
  }
  // Shifts the target into host coordinates: with client.left at 30, host column 35 falls on the
  // target's column 5.
  if (background_) background_->SetViewportOrg(CPoint(-client.left, -client.top));
  backgroundStale_ = 1;
  // Embedded objects are laid out again here, writable for the moment; this
  // system embeds none.
  if (GetReadOnly()) {
    SetReadOnly(false);
    SetReadOnly(true);
  }
}

void SImRichEdit::OnWheel(short delta) {
  const int current = GetScrollPos();
  // Integer division counts whole notches: 120 moves up by one scrollSpeed_, -240 down by two, and
  // 119 not at all. The position stops at 0.
  const int wanted = std::max(0, current - (delta / kWheelNotch) * scrollSpeed_);
  if (wanted != current) OnScroll(TRUE, SB_THUMBPOSITION, wanted);
}

BOOL SImRichEdit::OnScroll(BOOL vertical, UINT code, int pos) {
  // A scroll raised from within the two calls below is refused, which ends any recursion.
  if (inScroll_) return FALSE;
  inScroll_ = true;
  SRichEdit::OnScroll(vertical, code, pos);
  const WPARAM wp = MAKEWPARAM(code, pos);
  const LRESULT services = TextServicesMessage(vertical ? WM_VSCROLL : WM_HSCROLL, wp, 0);
  inScroll_ = false;
  RedrawOverBackground(GetWindowRect());
  return services == 0;
}

CRect SImRichEdit::GetAdjustedWindowRect() {
  CRect rc = GetWindowRect();
  rc.right -= kScrollbarWidth;
  return rc;
}

LONG SImRichEdit::GetContentLength() {
  if (!textDocument_) return 0;
  ITextRange* range = nullptr;
  LONG end = 0;
  // The text object model pulls a position past the text back to its end, so the range's end is
  // the text's.
  if (SUCCEEDED(textDocument_->Range(kTomForward, kTomForward, &range)) && range) {
    range->GetEnd(&end);
    range->Release();
  }
  return end;
}

void SImRichEdit::RedrawOverBackground(const CRect& rect) {
  if (!IsVisible(true)) return;
  SHostWnd* host = GetContainer();
  const CRect rc = rect.Intersect(GetClientRect());
  if (!host || rc.IsRectEmpty()) return;
  IRenderTarget* rt = host->OnGetRenderTarget(rc, 0);
  if (!rt) return;
  // Counts only redraws that got a render target.
  ++redraws_;
  // The background's viewport puts it in host coordinates.
  if (background_) rt->BitBlt(rc, background_, rc.left, rc.top, SRCCOPY);
  if (SWindow* parent = GetParent()) parent->RedrawRegion(rt, rc);
  host->OnReleaseRenderTarget(rt, rc, 0);
}

void SImRichEdit::ScheduleRedraw(const CRect& rc) {
  pendingRect_ = pendingRect_.Union(rc);
  const std::int64_t now = TickCount();
  // After a redraw at 1000, a call at 1060 just widens the waiting rectangle, and one at 1061
  // draws the union. Nothing here starts a timer, so a waiting rectangle needs a later call.
  if (now - lastRedrawTick_ > kRedrawThrottleMs) {
    RedrawOverBackground(pendingRect_);
    lastRedrawTick_ = now;
    pendingRect_ = CRect();
  }
}

HRESULT SImRichEdit::SendMessageToHost(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  LRESULT r = SSendMessage(msg, wp, lp);
  if (result) *result = r;
  return S_OK;
}

}  // namespace SOUI
