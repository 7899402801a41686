/*
 * Carries drags in both directions by converting between the browser's drag data and the system's
 * data objects. A drag arriving over the window reaches DropTargetWin, which hands the sink the
 * drag data at DragEnter and afterwards only positions and allowed operations. A drag started in
 * the page becomes a DataObjectWin, and BeginDrag stays inside the system's drag loop with a
 * DropSourceWin until it ends; meanwhile current_ supplies the page's own data to a DragEnter on
 * the same target. Data objects, enumerators and sources begin with one reference, the target with
 * none, and each deletes itself when Release brings its count to zero.
 */
#include "drag_drop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "browser_handler.h"
#include "soui/hostwnd.h"
#include "web_view_input.h"

using namespace SOUI;

namespace {

// Covers the formats this code offers: full content, not split into pieces (lindex -1), held in
// one global memory block, with no target device and so nothing extra to free.
dnd::FORMATETC Describe(CLIPFORMAT format) {
    dnd::FORMATETC f;
    f.cfFormat = format;
    f.ptd = nullptr;
    f.dwAspect = dnd::DVASPECT_CONTENT;
    f.lindex = -1;
    f.tymed = dnd::TYMED_HGLOBAL;
    return f;
}

// blockSize must be at least size, or the copy runs past the block. When it is larger, the zeroed
// remainder acts as a terminator, as for the HTML document, which asks for one byte more than its
// text. A failed allocation comes back as a medium whose hGlobal is null.
dnd::STGMEDIUM BytesMedium(const void* bytes, size_t size, size_t blockSize) {
    dnd::STGMEDIUM m;
    m.tymed = dnd::TYMED_HGLOBAL;
    m.hGlobal = dnd::GlobalAlloc(dnd::GMEM_ZEROINIT, blockSize);
    // With no release object named, ReleaseStgMedium frees the block itself.
    m.pUnkForRelease = nullptr;
    if (m.hGlobal != nullptr && size > 0) {
        std::memcpy(dnd::GlobalLock(m.hGlobal), bytes, size);
        dnd::GlobalUnlock(m.hGlobal);
    }
    return m;
}

// Copies a description, with its target-device block in new task memory.
dnd::FORMATETC CopyFormat(const dnd::FORMATETC& in) {
    dnd::FORMATETC out = in;
    if (in.ptd != nullptr) {
        // The copy must never share the block with its source, since each owner frees its own with
        // CoTaskMemFree. If this allocation fails, ptd becomes null and the description simply
        // names no device.
        out.ptd = dnd::CoTaskMemAlloc(kTargetDeviceHeaderBytes);
        if (out.ptd) std::memcpy(out.ptd, in.ptd, kTargetDeviceHeaderBytes);
    }
    return out;
}


CLIPFORMAT Registered(const char16_t* name) { return dnd::RegisterClipboardFormat(name); }

}  // namespace

// Translated bit by bit because CEF and OLE number the operations differently: 2 is link in CEF
// but move in OLE, so a plain cast would turn one into the other. Copy with move, 1 | 16 = 17 in
// CEF, becomes 1 | 2 = 3.
DWORD DropEffectFromDragOperations(uint32_t operations) {
    DWORD e = DROPEFFECT_NONE;
    if (operations & DRAG_OPERATION_COPY) e |= DROPEFFECT_COPY;
    if (operations & DRAG_OPERATION_LINK) e |= DROPEFFECT_LINK;
    if (operations & DRAG_OPERATION_MOVE) e |= DROPEFFECT_MOVE;
    return e;
}

uint32_t DragOperationsFromDropEffect(DWORD effect) {
    uint32_t ops = DRAG_OPERATION_NONE;
    if (effect & DROPEFFECT_COPY) ops |= DRAG_OPERATION_COPY;
    if (effect & DROPEFFECT_LINK) ops |= DRAG_OPERATION_LINK;
    if (effect & DROPEFFECT_MOVE) ops |= DRAG_OPERATION_MOVE;
    return ops;
}

CLIPFORMAT LinkFormat() {
    static const CLIPFORMAT f = Registered(u"text/x-moz-url");
    return f;
}
CLIPFORMAT HtmlFormat() {
    static const CLIPFORMAT f = Registered(u"HTML Format");
    return f;
}
CLIPFORMAT FileDescriptorFormat() {
    static const CLIPFORMAT f = Registered(u"FileGroupDescriptorW");
    return f;
}
CLIPFORMAT FileContentsFormat() {
    static const CLIPFORMAT f = Registered(u"FileContents");
    return f;
}

// ---------------------------------------------------------------------------
// Drop target

HRESULT DropTargetWin::QueryInterface(REFIID iid, void** out) {
    // The same contract holds for the four QueryInterface methods here: a null out is refused, an
    // unknown interface leaves null in it, and a successful answer carries a new reference that
    // the caller must release.
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDropTarget) {
        *out = static_cast<IDropTarget*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The count is copied to a local because refs_ no longer exists once the object has deleted
// itself.
ULONG DropTargetWin::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

// OLE reports drag points in screen coordinates, while the sink expects them relative to the host
// window's client area. The key state uses the same MK_ bits as a mouse message's wParam, so the
// mouse helper can translate it.
CefMouseEvent DropTargetWin::EventAt(DWORD keyState, POINTL pt) const {
    CPoint p(pt.x, pt.y);
    ScreenToClient(host_, &p);
    CefMouseEvent e;
    e.x = p.x;
    e.y = p.y;
    e.modifiers = static_cast<uint32_t>(MouseFlagsFromWParam(keyState));
    return e;
}

HRESULT DropTargetWin::DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) {
    if (sink_ == nullptr) return E_UNEXPECTED;
    // While the page's own drag runs, its original drag data is used in place of a round trip
    // through the data object, which would keep only the formats written there.
    CefRefPtr<CefDragData> drag = current_ ? current_ : ReadDragDataFromDataObject(data);
    // effect works both ways: on entry it holds what the source permits, on return the operation
    // the sink chose. Without it the sink is told that nothing is allowed and its answer is
    // dropped.
    const uint32_t allowed = effect ? DragOperationsFromDropEffect(*effect) : 0;
    const int op = sink_->OnDragEnter(drag, EventAt(keyState, pt), static_cast<int>(allowed));
    if (effect) *effect = DropEffectFromDragOperations(static_cast<uint32_t>(op));
    return S_OK;
}

HRESULT DropTargetWin::DragOver(DWORD keyState, POINTL pt, DWORD* effect) {
    if (sink_ == nullptr) return E_UNEXPECTED;
    const uint32_t allowed = effect ? DragOperationsFromDropEffect(*effect) : 0;
    const int op = sink_->OnDragOver(EventAt(keyState, pt), static_cast<int>(allowed));
    if (effect) *effect = DropEffectFromDragOperations(static_cast<uint32_t>(op));
    return S_OK;
}

HRESULT DropTargetWin::DragLeave() {
    if (sink_ == nullptr) return E_UNEXPECTED;
    sink_->OnDragLeave();
    return S_OK;
}

// The data object is ignored because the sink already received the drag data at DragEnter; only
// the final position, keys and allowed operations are new.
HRESULT DropTargetWin::Drop(IDataObject*, DWORD keyState, POINTL pt, DWORD* effect) {
    if (sink_ == nullptr) return E_UNEXPECTED;
    const uint32_t allowed = effect ? DragOperationsFromDropEffect(*effect) : 0;
    const int op = sink_->OnDrop(EventAt(keyState, pt), static_cast<int>(allowed));
    if (effect) *effect = DropEffectFromDragOperations(static_cast<uint32_t>(op));
    return S_OK;
}

// Does not return until the drag is over. DragEnter, DragOver and Drop of this same object can run
// inside the DoDragDrop call, so current_ has to be set before it and cleared after it.
uint32_t DropTargetWin::BeginDrag(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData> drag_data, uint32_t allowed, int,
                                  int) {
    IDataObject* data = nullptr;
    // Built from the untouched drag data, so a dragged file's contents are included before they
    // are reset in the clone below.
    MakeDataObjectFromDragData(drag_data, &data);
    auto* source = new DropSourceWin;
    // A clone is needed because the next line alters it, and the caller's drag data should keep
    // its file contents. CEF expects those contents to be cleared before the data is passed to a
    // view as a drop target.
    current_ = drag_data->Clone();
    current_->ResetFileContents();
    DWORD result = DROPEFFECT_NONE;
    // Any ending but a drop, such as Escape, counts as no operation, whatever effect was last
    // written to result.
    if (dnd::DoDragDrop(data, source, DropEffectFromDragOperations(allowed), &result) != DRAGDROP_S_DROP)
        result = DROPEFFECT_NONE;
    current_ = nullptr;
    // Gives up the first reference of both objects. Anyone who still holds the data object, such
    // as a receiver reading late, keeps it alive through a reference of their own.
    source->Release();
    data->Release();
    return DragOperationsFromDropEffect(result);
}

// ---------------------------------------------------------------------------
// Drop source

HRESULT DropSourceWin::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDropSource) {
        *out = static_cast<IDropSource*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG DropSourceWin::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

// Escape is tested first, so it cancels even if the button is released at the same moment. Only
// the left button keeps the drag going; letting it go asks for the drop.
HRESULT DropSourceWin::QueryContinueDrag(BOOL escapePressed, DWORD keyState) {
    if (escapePressed) return DRAGDROP_S_CANCEL;
    if (!(keyState & MK_LBUTTON)) return DRAGDROP_S_DROP;
    return S_OK;
}

HRESULT DropSourceWin::GiveFeedback(DWORD) { return DRAGDROP_S_USEDEFAULTCURSORS; }

// ---------------------------------------------------------------------------
// Data object

DataObjectWin::DataObjectWin(const std::vector<dnd::FORMATETC>& formats, const std::vector<dnd::STGMEDIUM>& media)
    : formats_(formats), media_(media) {}

// The constructor copied only the handles, so these are the very blocks its caller allocated. The
// caller must not release them as well.
DataObjectWin::~DataObjectWin() {
    for (auto& m : media_) dnd::ReleaseStgMedium(&m);
}

HRESULT DataObjectWin::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
        *out = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG DataObjectWin::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

// tymed is a bit mask, so one shared medium type is enough. lindex and ptd are not compared: a
// request for file contents with lindex 0 still finds the entry stored with -1. The first match
// wins.
int DataObjectWin::Find(const dnd::FORMATETC& format) const {
    for (size_t i = 0; i < formats_.size(); ++i)
        if ((formats_[i].tymed & format.tymed) && formats_[i].cfFormat == format.cfFormat &&
            formats_[i].dwAspect == format.dwAspect)
            return static_cast<int>(i);
    return -1;
}

HRESULT DataObjectWin::GetData(dnd::FORMATETC* format, dnd::STGMEDIUM* medium) {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    const int i = Find(*format);
    if (i < 0) return DV_E_FORMATETC;
    medium->tymed = formats_[static_cast<size_t>(i)].tymed;
    medium->pUnkForRelease = nullptr;
    if (medium->tymed != dnd::TYMED_HGLOBAL) return DV_E_FORMATETC;
    HGLOBAL stored = media_[static_cast<size_t>(i)].hGlobal;
    const size_t size = dnd::GlobalSize(stored);
    // The receiver gets a block of its own and frees it with ReleaseStgMedium. Handing out the
    // stored block would let that call free memory that later requests and the destructor still
    // use.
    HGLOBAL copy = dnd::GlobalAlloc(dnd::GMEM_FIXED, size);
    if (copy == nullptr) return E_OUTOFMEMORY;
    if (size) std::memcpy(dnd::GlobalLock(copy), dnd::GlobalLock(stored), size);
    dnd::GlobalUnlock(stored);
    dnd::GlobalUnlock(copy);
    medium->hGlobal = copy;
    return S_OK;
}

HRESULT DataObjectWin::QueryGetData(dnd::FORMATETC* format) {
    return format && Find(*format) >= 0 ? S_OK : DV_E_FORMATETC;
}

// OLE requires ptd to be null on return even when the method is not implemented, as a caller may
// otherwise try to free a stray pointer.
HRESULT DataObjectWin::GetCanonicalFormatEtc(dnd::FORMATETC*, dnd::FORMATETC* out) {
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
}

// The direction is not looked at, so the same list is given for reading and for writing. An object
// without formats yields E_INVALIDARG, because the enumerator factory refuses an empty list.
HRESULT DataObjectWin::EnumFormatEtc(DWORD, IEnumFORMATETC** out) {
    return CreateFormatEnumerator(static_cast<UINT>(formats_.size()), formats_.data(), out);
}

// ---------------------------------------------------------------------------
// Format enumerator

DragEnumFormatEtc::DragEnumFormatEtc(const dnd::FORMATETC* formats, size_t count, size_t index) : index_(index) {
    formats_.reserve(count);
    for (size_t i = 0; i < count; ++i) formats_.push_back(CopyFormat(formats[i]));
}

DragEnumFormatEtc::~DragEnumFormatEtc() {
    for (auto& f : formats_)
        if (f.ptd) dnd::CoTaskMemFree(f.ptd);
}

HRESULT DragEnumFormatEtc::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IEnumFORMATETC) {
        *out = static_cast<IEnumFORMATETC*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG DragEnumFormatEtc::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

// Hands out up to count entries and moves the position past them. With 4 formats, Next(10) stores
// 4 in fetched and returns S_FALSE; a further call stores 0. A null out still advances the
// position.
HRESULT DragEnumFormatEtc::Next(ULONG count, dnd::FORMATETC* out, ULONG* fetched) {
    ULONG copied = 0;
    while (index_ < formats_.size() && copied < count) {
        // Each entry gets its own target-device block, which the caller has to free with
        // CoTaskMemFree.
        if (out) out[copied] = CopyFormat(formats_[index_]);
        ++copied;
        ++index_;
    }
    if (fetched) *fetched = copied;
    return copied == count ? S_OK : S_FALSE;
}

// Landing exactly on the end is still a success: with 4 formats and the position at 2, Skip(2)
// gives S_OK and Skip(3) gives S_FALSE. In the second case the position stays beyond the end,
// where Next yields nothing until Reset.
HRESULT DragEnumFormatEtc::Skip(ULONG count) {
    index_ += count;
    return index_ > formats_.size() ? S_FALSE : S_OK;
}

HRESULT DragEnumFormatEtc::Reset() {
    index_ = 0;
    return S_OK;
}

// The clone continues from the current position, not from the start, and has its own copies of the
// descriptions, so either enumerator may be released first.
HRESULT DragEnumFormatEtc::Clone(IEnumFORMATETC** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = new DragEnumFormatEtc(formats_.data(), formats_.size(), index_);
    return S_OK;
}

// On bad arguments *out is left as it was, so callers should set it to null beforehand, as
// ReadDragDataFromDataObject does.
HRESULT CreateFormatEnumerator(UINT count, const dnd::FORMATETC* formats, IEnumFORMATETC** out) {
    if (count == 0 || formats == nullptr || out == nullptr) return E_INVALIDARG;
    *out = new (std::nothrow) DragEnumFormatEtc(formats, count);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// ---------------------------------------------------------------------------
// Browser drag data <-> data objects

bool MakeDataObjectFromDragData(CefRefPtr<CefDragData> drag_data, IDataObject** out) {
    // The two vectors run in parallel: each description must be pushed together with its medium,
    // since the data object finds a block by the index of its description.
    std::vector<dnd::FORMATETC> formats;
    std::vector<dnd::STGMEDIUM> media;
    const std::u16string text = drag_data->GetFragmentText().ToString16();
    if (!text.empty()) {
        dnd::STGMEDIUM m;
        TextToStorageMedium(&m, text);
        formats.push_back(Describe(dnd::CF_UNICODETEXT));
        media.push_back(m);
    }
    // The link format is the address, a line feed and the title in one UTF-16 text;
    // ReadDragDataFromDataObject splits it again at the last line feed.
    if (drag_data->IsLink() && !drag_data->GetLinkURL().empty()) {
        dnd::STGMEDIUM m;
        TextToStorageMedium(&m, drag_data->GetLinkURL().ToString16() + u"\n" +
                                    drag_data->GetLinkTitle().ToString16());
        formats.push_back(Describe(LinkFormat()));
        media.push_back(m);
    }
    if (!drag_data->GetFragmentHtml().empty()) {
        const std::string doc =
            MakeCfHtml(drag_data->GetFragmentHtml().ToString(), drag_data->GetFragmentBaseURL().ToString());
        formats.push_back(Describe(HtmlFormat()));
        media.push_back(BytesMedium(doc.data(), doc.size(), doc.size() + 1));
    }
    // Without a writer, CEF only reports the size of the contents. Zero means no file is being
    // dragged, and neither of the two file formats is offered.
    const size_t contentsSize = drag_data->GetFileContents(nullptr);
    if (contentsSize > 0) {
        CefRefPtr<BytesWriteHandler> handler = new BytesWriteHandler(contentsSize);
        drag_data->GetFileContents(CefStreamWriter::CreateForHandler(handler.get()));
        dnd::FILEGROUPDESCRIPTORW group;
        std::memset(&group, 0, sizeof group);
        group.cItems = 1;
        group.fgd[0].dwFlags = dnd::FD_LINKUI;
        const std::u16string name = drag_data->GetFileName().ToString16();
        // Cut to 259 units so that the last of the 260 in a file descriptor's name stays zero from
        // the memset and ends the string. The copy counts bytes, hence n * 2.
        const size_t n = name.size() < 259 ? name.size() : 259;
        std::memcpy(group.fgd[0].cFileName, name.data(), n * 2);
        formats.push_back(Describe(FileDescriptorFormat()));
        media.push_back(BytesMedium(&group, sizeof group, sizeof group));
        // Sized by what the handler really received, which need not equal the size announced
        // before.
        const size_t got = static_cast<size_t>(handler->GetDataSize());
        formats.push_back(Describe(FileContentsFormat()));
        media.push_back(BytesMedium(handler->GetData(), got, got));
    }
    *out = new DataObjectWin(formats, media);
    return true;
}

CefRefPtr<CefDragData> ReadDragDataFromDataObject(IDataObject* data) {
    CefRefPtr<CefDragData> drag = CefDragData::Create();
    IEnumFORMATETC* formats = nullptr;
    // An object with nothing to enumerate gives empty drag data, not null, so DragEnter can pass
    // the result on unchecked.
    if (data == nullptr || data->EnumFormatEtc(DATADIR_GET, &formats) != S_OK || formats == nullptr) return drag;
    formats->Reset();
    dnd::FORMATETC batch[10];
    ULONG fetched = 0;
    HRESULT more = S_OK;
    // Reads in batches of ten until one comes back short. With exactly ten formats the first batch
    // returns S_OK and a second, empty one ends the loop; a short batch is still processed before
    // the loop stops.
    while (more == S_OK) {
        fetched = 0;
        more = formats->Next(10, batch, &fetched);
        for (ULONG i = 0; i < fetched && i < 10; ++i) {
            dnd::FORMATETC f = batch[i];
            // Freed before any continue can skip it, and cleared in f so that GetData below does
            // not see the dead pointer.
            if (batch[i].ptd) dnd::CoTaskMemFree(batch[i].ptd);
            f.ptd = nullptr;
            const CLIPFORMAT cf = f.cfFormat;
            const bool known = cf == dnd::CF_UNICODETEXT || cf == dnd::CF_TEXT || cf == dnd::CF_HDROP ||
                               cf == LinkFormat() || cf == HtmlFormat();
            // tymed must be exactly a global memory block here; a mask that also offers a stream,
            // for example, is passed over.
            if (!known || f.tymed != dnd::TYMED_HGLOBAL) continue;
            dnd::STGMEDIUM m;
            if (data->GetData(&f, &m) != S_OK) continue;
            if (m.hGlobal == nullptr) {
                dnd::ReleaseStgMedium(&m);
                continue;
            }
            const void* p = dnd::GlobalLock(m.hGlobal);
            if (p == nullptr) {
                dnd::ReleaseStgMedium(&m);
                continue;
            }
            // The block's size can exceed the text's, since allocations may be rounded up, and a
            // foreign source may omit the terminator. The two readers below therefore respect both
            // limits.
            const size_t size = dnd::GlobalSize(m.hGlobal);
            // Texts stop at their terminator or the block's end, whichever comes first.
            auto u16 = [&] {
                const auto* s = static_cast<const char16_t*>(p);
                size_t n = 0;
                while (n < size / 2 && s[n] != 0) ++n;
                return std::u16string(s, n);
            };
            auto u8 = [&] {
                const auto* s = static_cast<const char*>(p);
                return std::string(s, strnlen(s, size));
            };
            if (cf == dnd::CF_UNICODETEXT) {
                drag->SetFragmentText(u16());
            } else if (cf == dnd::CF_TEXT) {
                drag->SetFragmentText(u8());
            } else if (cf == LinkFormat()) {
                const std::u16string link = u16();
                // The last line feed divides the text: "a\nb" gives address "a" and title "b".
                // Without one the entire text serves as both.
                const size_t lf = link.rfind(u'\n');
                drag->SetLinkURL(lf == std::u16string::npos ? link : link.substr(0, lf));
                drag->SetLinkTitle(lf == std::u16string::npos ? link : link.substr(lf + 1));
            } else if (cf == HtmlFormat()) {
                std::string fragment, base;
                ExtractCfHtmlFragment(u8(), &fragment, &base);
                drag->SetFragmentHtml(fragment);
                drag->SetFragmentBaseURL(base);
            } else {  // file drop
                // The index 0xFFFFFFFF asks for the number of files instead of a name.
                const UINT files = dnd::DragQueryFileW(m.hGlobal, 0xFFFFFFFFu, nullptr, 0);
                std::u16string name(4096, u'\0');
                for (UINT k = 0; k < files; ++k) {
                    // len excludes the terminator, so the reused buffer is cut to it and the tail
                    // of a longer earlier name cannot leak in.
                    const UINT len = dnd::DragQueryFileW(m.hGlobal, k, &name[0], 4096);
                    if (len == 0) continue;
                    const std::u16string path = name.substr(0, len);
                    // Either slash ends the folder part: "/home/a.txt" is shown as "a.txt", and a
                    // path without slashes is its own display name.
                    const size_t sep = path.find_last_of(u"\\/");
                    drag->AddFile(path, sep == std::u16string::npos ? path : path.substr(sep + 1));
                }
            }
            dnd::GlobalUnlock(m.hGlobal);
            // DragFinish frees a file drop's block itself, so ReleaseStgMedium must not follow it;
            // the other formats take the second branch. The lock is given back before either.
            if (cf == dnd::CF_HDROP) dnd::DragFinish(m.hGlobal);
            else dnd::ReleaseStgMedium(&m);
        }
    }
    formats->Release();
    return drag;
}

// ---------------------------------------------------------------------------
// The clipboard's HTML format

std::string MakeCfHtml(const std::string& fragment, const std::string& base_url) {
    if (fragment.empty()) return std::string();
    static const char kOpen[] = "<html>\r\n<body>\r\n<!--StartFragment-->";
    static const char kClose[] = "<!--EndFragment-->\r\n</body>\r\n</html>";
    // The offsets count bytes from the start of the document, so the header's length must be known
    // before it is written. Its five lines take 13 + 22 + 20 + 26 + 24 = 105 bytes; a SourceURL
    // line adds 12 plus the address. For an 8-byte fragment without address the fragment spans 141
    // to 149 and the document ends at 185. Changing the header text, kOpen or kClose means
    // checking these sums again.
    const size_t startHtml = base_url.empty() ? 105 : 117 + base_url.size();
    const size_t startFragment = startHtml + (sizeof kOpen - 1);
    const size_t endFragment = startFragment + fragment.size();
    const size_t endHtml = endFragment + (sizeof kClose - 1);
    char header[128];
    // The zero-padded width of ten keeps the header's length the same whatever the offsets are,
    // which the 105 above depends on.
    std::snprintf(header, sizeof header,
                  "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n",
                  startHtml, endHtml, startFragment, endFragment);
    std::string doc = header;
    if (!base_url.empty()) doc += "SourceURL:" + base_url + "\r\n";
    doc += kOpen;
    doc += fragment;
    doc += kClose;
    return doc;
}

namespace {

// The decimal number after key, when the key is there and the number is one
// that fits (negative or overlong numbers are corrupt offsets).
bool HeaderNumber(const std::string& doc, const char* key, size_t* out) {
    size_t at = doc.find(key);
    if (at == std::string::npos) return false;
    at += std::strlen(key);
    size_t end = at;
    while (end < doc.size() && end - at < 10 && doc[end] >= '0' && doc[end] <= '9') ++end;
    // No digit after the key, as in "-1", counts as not found, and out keeps its value. Reading
    // stops after ten digits, so strtoull cannot overflow.
    if (end == at) return false;
    *out = static_cast<size_t>(std::strtoull(doc.substr(at, end - at).c_str(), nullptr, 10));
    return true;
}

}  // namespace

void ParseCfHtmlOffsets(const std::string& document, std::string* base_url, size_t* start, size_t* end,
                        bool* haveStart, bool* haveEnd) {
    *haveStart = *haveEnd = false;
    if (base_url) {
        const size_t at = document.find("SourceURL:");
        if (at != std::string::npos) {
            const size_t from = at + 10;
            const size_t lf = document.find('\n', from);
            if (lf != std::string::npos) *base_url = document.substr(from, lf - from);
        }
    }
    // The comments are preferred to the header's numbers and are looked for only from "<html" on.
    // Once the start comment is found, the header is not consulted, even if one of the two ends
    // stays unknown.
    const size_t html = document.find("<html");
    const size_t comment = html == std::string::npos ? std::string::npos : document.find("<!--StartFragment", html);
    if (comment != std::string::npos) {
        const size_t gt = document.find('>', comment);
        if (gt != std::string::npos) {
            *start = gt + 1;
            *haveStart = true;
        }
        // Searched from the back, so an end comment quoted inside the fragment does not cut it
        // short. If there is none, the last tag's opening bracket marks the end.
        const size_t endComment = document.rfind("<!--EndFragment");
        const size_t lt = endComment != std::string::npos ? endComment : document.rfind('<');
        if (lt != std::string::npos) {
            *end = lt;
            *haveEnd = true;
        }
        return;
    }
    *haveStart = HeaderNumber(document, "StartFragment:", start);
    *haveEnd = HeaderNumber(document, "EndFragment:", end);
}

void ExtractCfHtmlFragment(const std::string& document, std::string* fragment, std::string* base_url) {
    size_t start = 0, end = 0;
    bool haveStart = false, haveEnd = false;
    ParseCfHtmlOffsets(document, base_url, &start, &end, &haveStart, &haveEnd);
    fragment->clear();
    // The offsets may come straight from a foreign header. With start <= end and end within the
    // document, start is within it too, so substr cannot throw; equal offsets give an empty
    // fragment.
    if (haveStart && haveEnd && start <= end && end <= document.size()) *fragment = document.substr(start, end - start);
}
