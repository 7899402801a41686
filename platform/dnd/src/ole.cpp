/*
 * Moves drag data between data objects and drop targets in both directions. DoDragDrop runs a drag
 * that starts here, finding targets in the table RegisterDragDrop fills and offering the data to
 * other programs through OfferOfDataObject. Drags from outside arrive at OnOutsideDrag, which
 * wraps what they bring in an OutsideData and keeps target and data in one shared state between
 * enter and drop or leave. The tables have no lock, so all of this belongs on the UI thread, and a
 * window must be registered before a drag can reach its target.
 */
#include "dnd/ole.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "soui/dragloop.h"
#include "soui/hostwnd.h"
#include "utf.h"

namespace dnd {
namespace {

// The file-drop block's header: offset of the name list, a point, the
// non-client flag and the wide flag.
struct DropFilesHeader {
    std::uint32_t pFiles;
    std::int32_t x, y;
    std::int32_t fNC;
    std::int32_t fWide;
};
static_assert(sizeof(DropFilesHeader) == 20, "the header is 20 bytes");

// Each entry owns one reference to its target, taken in RegisterDragDrop and given back in
// RevokeDragDrop.
std::map<HWND, IDropTarget*>& Targets() {
    static auto* targets = new std::map<HWND, IDropTarget*>;
    return *targets;
}

// An empty function here makes DoDragDrop follow the UI layer's pointer.
DragInput& Input() {
    static auto* input = new DragInput;
    return *input;
}

// Registered on the first call and kept, so offers and outside data objects use the same number.
SOUI::CLIPFORMAT MozUrlFormat() {
    static const SOUI::CLIPFORMAT f = RegisterClipboardFormat(u"text/x-moz-url");
    return f;
}

// Formats of a data object made here, each with its block.
struct Entry {
    FORMATETC format;
    // Owned by the OutsideData that holds the entry, which frees it in its destructor.
    HGLOBAL block;
};

// An enumerator over its own copy of the formats, so it stays valid after the data object it came
// from is gone. It starts with one reference, which belongs to the caller.
class FormatList : public IEnumFORMATETC {
public:
    FormatList(std::vector<FORMATETC> formats, size_t at) : formats_(std::move(formats)), at_(at) {}
    HRESULT QueryInterface(SOUI::REFIID iid, void** out) override {
        if (out == nullptr) return SOUI::E_POINTER;
        if (iid == SOUI::IID_IUnknown || iid == SOUI::IID_IEnumFORMATETC) {
            *out = static_cast<IEnumFORMATETC*>(this);
            AddRef();
            return SOUI::S_OK;
        }
        *out = nullptr;
        return SOUI::E_NOINTERFACE;
    }
    SOUI::ULONG AddRef() override { return ++refs_; }
    SOUI::ULONG Release() override {
        const SOUI::ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // Gives as many formats as are left and answers S_FALSE when that is fewer than asked: with 3
    // formats and the cursor at 2, Next(2) gives one and sets fetched to 1. A null out still moves
    // the cursor.
    HRESULT Next(SOUI::ULONG count, FORMATETC* out, SOUI::ULONG* fetched) override {
        SOUI::ULONG n = 0;
        while (n < count && at_ < formats_.size()) {
            if (out) out[n] = formats_[at_];
            ++n;
            ++at_;
        }
        if (fetched) *fetched = n;
        return n == count ? SOUI::S_OK : SOUI::S_FALSE;
    }
    HRESULT Skip(SOUI::ULONG count) override {
        // The cursor may pass the end: Skip(5) from the start of 3 formats leaves it at 5 and
        // answers S_FALSE. Next then finds nothing, and Reset brings it back.
        at_ += count;
        return at_ <= formats_.size() ? SOUI::S_OK : SOUI::S_FALSE;
    }
    HRESULT Reset() override {
        at_ = 0;
        return SOUI::S_OK;
    }
    // The clone starts at the current position and moves on its own from there.
    HRESULT Clone(IEnumFORMATETC** out) override {
        if (out == nullptr) return SOUI::E_INVALIDARG;
        *out = new FormatList(formats_, at_);
        return SOUI::S_OK;
    }

private:
    // Private, so an enumerator can't live on the stack or be deleted from outside; the last
    // Release does it.
    ~FormatList() override = default;
    SOUI::ULONG refs_ = 1;
    std::vector<FORMATETC> formats_;
    size_t at_;
};

// What another program's drag brought, as a data object: every GetData
// hands out a fresh copy of a block.
class OutsideData : public IDataObject {
public:
    // Takes over the blocks of the entries; the caller must not free them afterwards.
    explicit OutsideData(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    HRESULT QueryInterface(SOUI::REFIID iid, void** out) override {
        if (out == nullptr) return SOUI::E_POINTER;
        if (iid == SOUI::IID_IUnknown || iid == SOUI::IID_IDataObject) {
            *out = static_cast<IDataObject*>(this);
            AddRef();
            return SOUI::S_OK;
        }
        *out = nullptr;
        return SOUI::E_NOINTERFACE;
    }
    SOUI::ULONG AddRef() override { return ++refs_; }
    SOUI::ULONG Release() override {
        const SOUI::ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // Works only for a format that Find matches. The medium gets a copy and no pUnkForRelease, so
    // the receiver owns the copy and frees it with ReleaseStgMedium, while the stored block stays
    // for the next call.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return SOUI::E_INVALIDARG;
        const Entry* e = Find(*format);
        if (e == nullptr) return SOUI::DV_E_FORMATETC;
        const size_t size = GlobalSize(e->block);
        HGLOBAL copy = GlobalAlloc(GMEM_FIXED, size);
        if (copy == nullptr) return SOUI::E_OUTOFMEMORY;
        // An empty block is valid and has nothing to copy.
        if (size) std::memcpy(GlobalLock(copy), GlobalLock(e->block), size);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = copy;
        medium->pUnkForRelease = nullptr;
        return SOUI::S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return SOUI::E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC* format) override {
        return format && Find(*format) ? SOUI::S_OK : SOUI::DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return SOUI::E_NOTIMPL;
    }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, SOUI::BOOL) override { return SOUI::E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
        if (out == nullptr) return SOUI::E_INVALIDARG;
        // The object takes no data, as SetData is not implemented, so there is no list for the set
        // direction.
        if (direction != SOUI::DATADIR_GET) return SOUI::E_NOTIMPL;
        std::vector<FORMATETC> formats;
        for (const Entry& e : entries_) formats.push_back(e.format);
        *out = new FormatList(std::move(formats), 0);
        return SOUI::S_OK;
    }
    HRESULT DAdvise(FORMATETC*, DWORD, SOUI::IUnknown*, DWORD*) override { return SOUI::E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return SOUI::E_NOTIMPL; }
    HRESULT EnumDAdvise(SOUI::IUnknown**) override { return SOUI::E_NOTIMPL; }

private:
    ~OutsideData() override {
        for (Entry& e : entries_) GlobalFree(e.block);
    }
    // tymed is a set of bits and one shared bit is enough: a request for 1 | 4 = 5 matches an
    // entry stored with TYMED_HGLOBAL, 1. The aspect must be equal; ptd and lindex are not
    // compared.
    const Entry* Find(const FORMATETC& f) const {
        for (const Entry& e : entries_)
            if (e.format.cfFormat == f.cfFormat && (e.format.tymed & f.tymed) && e.format.dwAspect == f.dwAspect)
                return &e;
        return nullptr;
    }
    SOUI::ULONG refs_ = 1;
    std::vector<Entry> entries_;
};

// The zero fill of GHND supplies the terminator: "ab" takes (2 + 1) * 2 = 6 bytes, of which 4 are
// copied. Null when memory is short.
HGLOBAL TextBlock(const std::u16string& text) {
    HGLOBAL block = GlobalAlloc(GHND, (text.size() + 1) * 2);
    if (block != nullptr && !text.empty()) std::memcpy(GlobalLock(block), text.data(), text.size() * 2);
    return block;
}

// The one outside drag at a time: the target it is over and its data.
struct OutsideState {
    // The window the drag entered; events for another window don't reach the target.
    HWND host = nullptr;
    // Holds a reference of its own besides the table's, so the target outlives a revoke during the
    // drag.
    IDropTarget* target = nullptr;
    // One reference, whether the object came with the drag or was made for it.
    IDataObject* data = nullptr;
};

OutsideState& Outside() {
    static auto* state = new OutsideState;
    return *state;
}

// Drops both references and clears the state. It doesn't call DragLeave, so a caller whose target
// must hear of the end calls that first.
void EndOutside() {
    OutsideState& o = Outside();
    if (o.target) o.target->Release();
    if (o.data) o.data->Release();
    o = OutsideState();
}

// Turns one event of an outside drag into a call on the target and returns the effect for the
// other program. The effect goes in as all that the source allows, and the answer is masked with
// the same set, so a target can't choose an effect that was not offered. Any result but S_OK
// counts as no effect.
DWORD OnOutsideDrag(const SOUI::OutsideDrag& d) {
    OutsideState& o = Outside();
    const SOUI::POINTL pt{d.screen.x, d.screen.y};
    DWORD effect = d.effects;
    switch (d.kind) {
        case SOUI::OutsideDrag::Enter: {
            // A new enter may come without a leave for the last window; that target hears
            // DragLeave before its references go.
            if (o.target) o.target->DragLeave();
            EndOutside();
            IDropTarget* target = RegisteredDropTarget(d.host);
            if (target == nullptr) return SOUI::DROPEFFECT_NONE;
            // A data object that comes with the event is borrowed and needs a reference; one made
            // here already has the caller's. Either way the state owns exactly one.
            IDataObject* data = d.data;
            if (data) data->AddRef();
            else data = MakeOutsideDataObject(d);
            if (data == nullptr) return SOUI::DROPEFFECT_NONE;
            target->AddRef();
            // The state is filled before DragEnter runs, so a revoke from inside that call finds
            // the drag and ends it. A target that refuses the enter stays in the state and goes on
            // getting DragOver.
            o.host = d.host;
            o.target = target;
            o.data = data;
            if (target->DragEnter(data, d.keyState, pt, &effect) != SOUI::S_OK) effect = SOUI::DROPEFFECT_NONE;
            return effect & d.effects;
        }
        case SOUI::OutsideDrag::Over:
            if (o.target == nullptr || o.host != d.host) return SOUI::DROPEFFECT_NONE;
            if (o.target->DragOver(d.keyState, pt, &effect) != SOUI::S_OK) effect = SOUI::DROPEFFECT_NONE;
            return effect & d.effects;
        case SOUI::OutsideDrag::Leave:
            if (o.target && o.host == d.host) {
                o.target->DragLeave();
                EndOutside();
            }
            return SOUI::DROPEFFECT_NONE;
        case SOUI::OutsideDrag::Drop: {
            if (o.target == nullptr || o.host != d.host) return SOUI::DROPEFFECT_NONE;
            // The state's two references pass to these locals and are released after Drop. With
            // the state already cleared, a target that revokes its window inside Drop gets no
            // DragLeave.
            IDropTarget* target = o.target;
            IDataObject* data = o.data;
            o = OutsideState();  // the drag is over whatever the target does
            if (target->Drop(data, d.keyState, pt, &effect) != SOUI::S_OK) effect = SOUI::DROPEFFECT_NONE;
            target->Release();
            data->Release();
            return effect & d.effects;
        }
    }
    return SOUI::DROPEFFECT_NONE;
}

// The names of a well-formed wide block, each checked against its size.
bool ReadNames(HDROP drop, std::vector<std::pair<const char16_t*, size_t>>* names) {
    // Both calls accept a null block and give 0 and null, which the next check refuses.
    const size_t size = GlobalSize(drop);
    const auto* base = static_cast<const unsigned char*>(GlobalLock(drop));
    if (base == nullptr || size < sizeof(DropFilesHeader)) return false;
    DropFilesHeader h;
    std::memcpy(&h, base, sizeof h);
    // The list must begin behind the header, within the block and at an even offset, as it is read
    // as 16-bit units. An offset equal to the size passes and means no names.
    if (h.fWide == 0 || h.pFiles < sizeof(DropFilesHeader) || h.pFiles > size || h.pFiles % 2 != 0) return false;
    // For "a" and "bc" the block has 20 + 12 bytes, so units is 6: "a", zero, "b", "c", zero,
    // zero. The loop records (0, length 1) and (2, length 2) and stops at unit 5, the closing
    // zero.
    const size_t units = (size - h.pFiles) / 2;
    const auto* list = reinterpret_cast<const char16_t*>(base + h.pFiles);
    size_t i = 0;
    while (i < units && list[i] != 0) {
        size_t start = i;
        while (i < units && list[i] != 0) ++i;
        if (i == units) return false;  // an unterminated name
        // The pointers lead into the block, so the names are good only while the block lives.
        names->emplace_back(list + start, i - start);
        ++i;
    }
    return true;
}

// The block of one format of a data object, copied out; false when the
// object has no such block.
bool BlockOf(IDataObject* data, SOUI::CLIPFORMAT format, std::string* out) {
    // The defaults of FORMATETC ask for the content aspect in global memory; only the format
    // number needs setting.
    FORMATETC f;
    f.cfFormat = format;
    STGMEDIUM m;
    out->clear();
    if (data->GetData(&f, &m) != SOUI::S_OK) return false;
    bool got = false;
    if (m.tymed == TYMED_HGLOBAL && m.hGlobal != nullptr) {
        if (const void* p = GlobalLock(m.hGlobal)) {
            out->assign(static_cast<const char*>(p), GlobalSize(m.hGlobal));
            got = true;
        }
        GlobalUnlock(m.hGlobal);
    }
    // Every successful GetData must be paired with this, even when the medium turned out to be of
    // another kind.
    ReleaseStgMedium(&m);
    return got;
}

// UTF-16 text of a block, up to its terminator or its end.
std::u16string TextOf(const std::string& block) {
    // An odd last byte is dropped. The copy into a string of 16-bit units avoids reading the bytes
    // through a misaligned pointer.
    std::u16string text(block.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(&text[0], block.data(), text.size() * 2);
    // Without a zero, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find(u'\0'));
}

// A folder of our own for the files a drag carries as contents only: in the
// user's runtime folder when there is one, else the temporary folder.
std::string DragFolder() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || *base == 0) base = std::getenv("TMPDIR");
    if (base == nullptr || *base == 0) base = "/tmp";
    std::string pattern = std::string(base) + "/lm-drag-XXXXXX";
    // mkdtemp writes the final name over the six X in place, which is why the pattern is a
    // writable string. The folder is open to this user alone.
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    return pattern;
}

// A file the drag carries as a descriptor and its contents becomes a file of
// that name in a folder of our own, so other programs can take it as a file.
// A name that is no plain file name (empty, ".", "..", with a slash) is
// refused: it must not reach outside the folder.
SOUI::CLIPFORMAT DescriptorFormat() {
    static const SOUI::CLIPFORMAT f = RegisterClipboardFormat(u"FileGroupDescriptorW");
    return f;
}

// Turns the first entry of the descriptor into a file on disk and adds its path to the offer;
// further entries are ignored. On any failure the offer stays as it was.
void AddContentsFile(IDataObject* data, SOUI::DragOffer* offer) {
    static const SOUI::CLIPFORMAT contentsFormat = RegisterClipboardFormat(u"FileContents");
    std::string descriptor, contents;
    // The block must hold at least the 596 bytes of a one-entry group, since that many are copied
    // below.
    if (!BlockOf(data, DescriptorFormat(), &descriptor) || descriptor.size() < sizeof(FILEGROUPDESCRIPTORW)) return;
    FILEGROUPDESCRIPTORW group;
    std::memcpy(&group, descriptor.data(), sizeof group);
    if (group.cItems < 1) return;
    const char16_t* raw = group.fgd[0].cFileName;
    // The name field may fill all 260 units without a terminator, so it is taken by length first
    // and cut at a zero after.
    std::u16string name(raw, 260);
    name = name.substr(0, name.find(u'\0'));
    // Keeps what follows the last backslash: "docs\a.txt" becomes "a.txt".
    const size_t cut = name.find_last_of(u"\\");
    if (cut != std::u16string::npos) name = name.substr(cut + 1);
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos) return;
    // The contents are fetched before the folder is made, so a drag without them leaves no empty
    // folder behind.
    if (!BlockOf(data, contentsFormat, &contents)) return;
    const std::string folder = DragFolder();
    if (folder.empty()) return;
    const std::string path = folder + "/" + suite_text::utf16ToUtf8(name);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    // fclose writes out what is still buffered and can fail where fwrite did not. A file cut short
    // is removed and not offered.
    if (std::fclose(out) != 0 || !written) {
        std::remove(path.c_str());
        return;
    }
    offer->files.push_back(suite_text::utf8ToUtf16(path));
}

}  // namespace

// Asks the data object for each kind of data at once, so text, link and file names are copies that
// don't depend on it later. Only the contents of a carried file wait, in the offer's more.
SOUI::DragOffer OfferOfDataObject(IDataObject* data, DWORD okEffects) {
    SOUI::DragOffer offer;
    offer.effects = okEffects;
    if (data == nullptr) return offer;
    std::string block;
    if (BlockOf(data, CF_UNICODETEXT, &block)) {
        offer.hasText = true;
        offer.text = TextOf(block);
    }
    if (BlockOf(data, MozUrlFormat(), &block)) {
        offer.hasLink = true;
        offer.link = TextOf(block);
    }
    FORMATETC f;
    f.cfFormat = CF_HDROP;
    STGMEDIUM m;
    // Calls GetData itself and not BlockOf, because DragQueryFileW needs the global block and not
    // a copy of its bytes.
    if (data->GetData(&f, &m) == SOUI::S_OK) {
        if (m.tymed == TYMED_HGLOBAL && m.hGlobal != nullptr) {
            const UINT n = DragQueryFileW(m.hGlobal, 0xFFFFFFFFu, nullptr, 0);
            for (UINT i = 0; i < n; ++i) {
                // The first call measures and the second copies: for "b.txt" len is 5, the buffer
                // has 6 units with the terminator, and the resize to the returned 5 drops it
                // again.
                const UINT len = DragQueryFileW(m.hGlobal, i, nullptr, 0);
                std::u16string name(len + 1, u'\0');
                name.resize(DragQueryFileW(m.hGlobal, i, &name[0], len + 1));
                if (!name.empty()) offer.files.push_back(name);
            }
        }
        ReleaseStgMedium(&m);
    }
    // A file carried as contents is written only for another program that
    // may take it; the caller keeps the data object for the drag.
    if (offer.files.empty() && BlockOf(data, DescriptorFormat(), &block))
        offer.more = [data](SOUI::DragOffer* o) { AddContentsFile(data, o); };
    return offer;
}

HDROP MakeFileDropBlock(const std::vector<std::u16string>& paths) {
    // Starts at 1 for the zero that closes the list; each path adds its length and its own
    // terminator.
    size_t units = 1;
    for (const auto& p : paths) units += p.size() + 1;
    HDROP block = GlobalAlloc(GHND, sizeof(DropFilesHeader) + units * 2);
    // Also catches a failed allocation, as locking null gives null.
    auto* base = static_cast<unsigned char*>(GlobalLock(block));
    if (base == nullptr) return nullptr;
    // The names start right behind the header, at offset 20, and the last field marks them as
    // wide; ReadNames refuses a block without that mark.
    DropFilesHeader h{sizeof(DropFilesHeader), 0, 0, 0, 1};
    std::memcpy(base, &h, sizeof h);
    auto* out = reinterpret_cast<char16_t*>(base + sizeof h);
    for (const auto& p : paths) {
        std::memcpy(out, p.data(), p.size() * 2);
        // Steps over the terminator, which the zero fill has already put there.
        out += p.size() + 1;
    }
    GlobalUnlock(block);
    return block;
}

UINT DragQueryFileW(HDROP drop, UINT index, char16_t* buffer, UINT size) {
    std::vector<std::pair<const char16_t*, size_t>> names;
    if (!ReadNames(drop, &names)) return 0;
    if (index == 0xFFFFFFFFu) return static_cast<UINT>(names.size());
    if (index >= names.size()) return 0;
    const auto& n = names[index];
    // Without a buffer the size is ignored and the full length is returned, so a caller can
    // measure first.
    if (buffer == nullptr) return static_cast<UINT>(n.second);
    // Keeps size - 1 below from wrapping round to a huge count.
    if (size == 0) return 0;
    // One unit is kept for the terminator: "b.txt" with size 4 copies "b.t" and returns 3.
    const size_t copied = n.second < size - 1 ? n.second : size - 1;
    std::memcpy(buffer, n.first, copied * 2);
    buffer[copied] = 0;
    return static_cast<UINT>(copied);
}

void DragFinish(HDROP drop) { GlobalFree(drop); }

// The order of the calls to add is the order in which EnumFormatEtc lists the formats: text, link,
// files. With nothing offered the object is still made, with an empty list.
IDataObject* MakeOutsideDataObject(const SOUI::OutsideDrag& drag) {
    std::vector<Entry> entries;
    auto add = [&](SOUI::CLIPFORMAT cf, HGLOBAL block) {
        // A block that could not be allocated drops its format and leaves the others in place.
        if (block == nullptr) return;
        FORMATETC f;
        f.cfFormat = cf;
        entries.push_back(Entry{f, block});
    };
    if (drag.hasText) add(CF_UNICODETEXT, TextBlock(drag.text));
    if (drag.hasLink) add(MozUrlFormat(), TextBlock(drag.link));
    if (!drag.files.empty()) add(CF_HDROP, MakeFileDropBlock(drag.files));
    return new OutsideData(std::move(entries));
}

HRESULT RegisterDragDrop(HWND window, IDropTarget* target) {
    if (window == nullptr || !SOUI::IsWindow(window)) return SOUI::DRAGDROP_E_INVALIDHWND;
    // Drags of other programs reach the registered targets from now on.
    static const bool installed = (SOUI::SetOutsideDragHandler(OnOutsideDrag), true);
    (void)installed;
    if (target == nullptr) return SOUI::E_INVALIDARG;
    auto& targets = Targets();
    if (targets.count(window)) return SOUI::DRAGDROP_E_ALREADYREGISTERED;
    // Taken only after every check has passed, so a refused registration leaves the target's count
    // alone.
    target->AddRef();
    targets[window] = target;
    return SOUI::S_OK;
}

HRESULT RevokeDragDrop(HWND window) {
    auto& targets = Targets();
    auto it = targets.find(window);
    if (it == targets.end()) return SOUI::DRAGDROP_E_NOTREGISTERED;
    IDropTarget* target = it->second;
    // The entry goes before the target is called, so a lookup from inside DragLeave no longer
    // finds it. The table's reference, now in target, keeps the object alive until the Release at
    // the end.
    targets.erase(it);
    // An outside drag over the window ends for its target.
    if (Outside().target && Outside().host == window) {
        Outside().target->DragLeave();
        EndOutside();
    }
    target->Release();
    return SOUI::S_OK;
}

IDropTarget* RegisteredDropTarget(HWND window) {
    auto& targets = Targets();
    auto it = targets.find(window);
    return it == targets.end() ? nullptr : it->second;
}

DragInput SetDragInput(DragInput input) {
    // Hands the old input to the caller, who can pass it back later to restore it.
    DragInput old = std::move(Input());
    Input() = std::move(input);
    return old;
}

// Each turn takes one step, lets the source decide, and only then tells a target about a move. It
// returns when the source answers anything but S_OK; until then it blocks the caller.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect) {
    if (data == nullptr || source == nullptr || effect == nullptr) return SOUI::E_INVALIDARG;
    *effect = SOUI::DROPEFFECT_NONE;
    IDropTarget* target = nullptr;  // held while the pointer is over its window
    HWND over = nullptr;
    SOUI::POINTL last;
    DWORD lastEffect = SOUI::DROPEFFECT_NONE;
    // Without an input of its own the loop follows the UI layer's drag pointer.
    // Other programs' windows are offered the drag's data too.
    std::unique_ptr<SOUI::SDragPointer> pointer;
    if (!Input()) pointer = std::make_unique<SOUI::SDragPointer>(OfferOfDataObject(data, okEffects));
    // Safe to call with no target. Clearing the pointer keeps the reference from being released
    // twice.
    auto leave = [&] {
        if (target) {
            target->DragLeave();
            target->Release();
            target = nullptr;
        }
    };
    for (;;) {
        DragStep step;
        if (Input()) {
            step = Input()();
        } else {
            const SOUI::DragLoopStep s = pointer->Next();
            step.kind = s.kind == SOUI::DragLoopStep::Move      ? DragStep::Move
                        : s.kind == SOUI::DragLoopStep::Release ? DragStep::Release
                                                                : DragStep::Escape;
            step.window = s.window;
            step.screen = SOUI::POINTL{s.screen.x, s.screen.y};
            step.keyState = s.keyState;
        }
        DWORD keys = step.keyState;
        // The step may still carry the left button among its keys; the source must see it as up to
        // recognise the drop.
        if (step.kind == DragStep::Release) keys &= ~static_cast<DWORD>(SOUI::MK_LBUTTON);
        // The source decides even on a release or Escape: the loop itself ends nothing because of
        // them.
        const HRESULT hr = source->QueryContinueDrag(step.kind == DragStep::Escape, keys);
        if (hr == SOUI::DRAGDROP_S_DROP) {
            // No registered target is under the pointer. Over one of our own windows, or with an
            // input that was set, the effect is 0 and the drag counts as cancelled.
            if (target == nullptr) {
                // Over another program's window: its answer is the effect.
                const DWORD e = pointer && over == nullptr ? pointer->DropOutside() & okEffects : 0;
                *effect = e;
                return e ? SOUI::DRAGDROP_S_DROP : SOUI::DRAGDROP_S_CANCEL;
            }
            DWORD e = okEffects;
            // The point is that of the last move, since only a move step sets one. Drop takes the
            // place of DragLeave, so the reference is released here and not through leave.
            target->Drop(data, keys, last, &e);
            target->Release();
            target = nullptr;
            *effect = e & okEffects;
            return SOUI::DRAGDROP_S_DROP;
        }
        // Covers DRAGDROP_S_CANCEL and error codes alike; the target hears DragLeave and the
        // effect stays none.
        if (hr != SOUI::S_OK) {
            leave();
            return SOUI::DRAGDROP_S_CANCEL;
        }
        // A release or Escape that the source let pass moves nothing, so no target is called.
        if (step.kind != DragStep::Move) continue;
        last = step.screen;
        IDropTarget* now = step.window ? RegisteredDropTarget(step.window) : nullptr;
        // Compares the window as well as the target: one target registered for two windows gets a
        // leave and a new enter between them. A target revoked or replaced under a resting pointer
        // is noticed on the next move.
        if (now != target || step.window != over) {
            leave();
            over = step.window;
            // Reset first, so that a window without a target, or one that refuses the enter, shows
            // no effect.
            lastEffect = SOUI::DROPEFFECT_NONE;
            if (now) {
                target = now;
                // The loop's own reference keeps the target usable if its window is revoked during
                // the drag.
                target->AddRef();
                DWORD e = okEffects;
                if (target->DragEnter(data, keys, last, &e) == SOUI::S_OK) lastEffect = e & okEffects;
            }
        } else if (target) {
            DWORD e = okEffects;
            if (target->DragOver(keys, last, &e) == SOUI::S_OK) lastEffect = e & okEffects;
        }
        // Only outside our own windows does the other program's answer count; over a window of
        // ours without a target the effect stays none.
        if (target == nullptr && over == nullptr && pointer) lastEffect = pointer->OutsideEffect() & okEffects;
        source->GiveFeedback(lastEffect);
    }
}

}  // namespace dnd
