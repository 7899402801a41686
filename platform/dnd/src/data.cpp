/*
 * Puts a header ahead of each global-memory block taken from malloc or calloc, so that lock, size
 * and free can recognise the block and find its size through HeaderOf. Registered formats sit in
 * two maps under one mutex, one from the folded name to the number and one back to the name as
 * given. ReleaseStgMedium joins the two kinds of memory by choosing the matching release for a
 * medium's tymed.
 */
#include "dnd/data.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace dnd {
namespace {

// Every block carries its size ahead of the memory handed out, and a mark by
// which a foreign pointer is told apart.
constexpr std::uint64_t kBlockMark = 0x4c6d476c6f62616cull;
// The alignment makes the header's size a multiple of the strictest one, so the memory behind it
// is aligned as well as malloc's own.
struct alignas(std::max_align_t) BlockHeader {
    std::uint64_t mark;
    size_t size;
};

BlockHeader* HeaderOf(HGLOBAL block) {
    if (block == nullptr) return nullptr;
    auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
    return h->mark == kBlockMark ? h : nullptr;
}

constexpr CLIPFORMAT kFirstRegistered = 0xC000;
std::mutex gFormatsMu;
// The map is never destroyed, so calls made while statics are torn down still find it.
std::map<std::u16string, CLIPFORMAT>& Formats() {
    static auto* formats = new std::map<std::u16string, CLIPFORMAT>;
    return *formats;
}
std::map<CLIPFORMAT, std::u16string>& Names() {
    static auto* names = new std::map<CLIPFORMAT, std::u16string>;
    return *names;
}

std::u16string Folded(const std::u16string& name) {
    std::u16string f = name;
    for (char16_t& c : f)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return f;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
    // Without this check the header plus bytes could wrap round and yield a tiny block.
    if (bytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    void* raw = (flags & GMEM_ZEROINIT) ? calloc(1, sizeof(BlockHeader) + bytes) : malloc(sizeof(BlockHeader) + bytes);
    if (raw == nullptr) return nullptr;
    auto* h = new (raw) BlockHeader{kBlockMark, bytes};
    return reinterpret_cast<char*>(h) + sizeof(BlockHeader);
}

void* GlobalLock(HGLOBAL block) { return HeaderOf(block) ? block : nullptr; }
bool GlobalUnlock(HGLOBAL block) { return HeaderOf(block) != nullptr; }
size_t GlobalSize(HGLOBAL block) {
    BlockHeader* h = HeaderOf(block);
    return h ? h->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    if (block == nullptr) return nullptr;
    BlockHeader* h = HeaderOf(block);
    if (h == nullptr) return block;
    h->mark = 0;
    free(h);
    return nullptr;
}

void* CoTaskMemAlloc(size_t bytes) { return malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(void* p) { free(p); }

CLIPFORMAT RegisterClipboardFormat(const std::u16string& name) {
    if (name.empty()) return 0;
    std::lock_guard<std::mutex> lock(gFormatsMu);
    auto key = Folded(name);
    auto it = Formats().find(key);
    if (it != Formats().end()) return it->second;
    // Entries are never removed, so the size gives the next free number: the first name gets
    // 0xC000, the second 0xC001, and 16384 names fill the table.
    size_t next = kFirstRegistered + Formats().size();
    if (next > 0xFFFF) return 0;
    auto id = static_cast<CLIPFORMAT>(next);
    Formats()[key] = id;
    // Keeps the spelling of the first registration; later ones return before this.
    Names()[id] = name;
    return id;
}

std::u16string GetClipboardFormatName(CLIPFORMAT format) {
    std::lock_guard<std::mutex> lock(gFormatsMu);
    auto it = Names().find(format);
    return it == Names().end() ? std::u16string() : it->second;
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (medium == nullptr) return;
    if (medium->pUnkForRelease != nullptr) {
        medium->pUnkForRelease->Release();
    } else {
        switch (medium->tymed) {
        case TYMED_HGLOBAL: GlobalFree(medium->hGlobal); break;
        case TYMED_FILE: CoTaskMemFree(medium->lpszFileName); break;
        case TYMED_ISTREAM:
            if (medium->pstm) medium->pstm->Release();
            break;
        case TYMED_ISTORAGE:
            if (medium->pstg) medium->pstg->Release();
            break;
        default: break;
        }
    }
    // Once emptied, the medium can be released again without effect.
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

}  // namespace dnd
