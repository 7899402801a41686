// The data side of drag and drop and the clipboard: global-memory blocks,
// format descriptions and storage media, task memory and formats registered
// by name. Home thread: any; blocks are plain memory, the format table is
// guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "soui/ole.h"

namespace dnd {

using SOUI::CLIPFORMAT;
using SOUI::HGLOBAL;
using UINT = unsigned int;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// A block of `bytes` (zero-filled with GMEM_ZEROINIT); null when it cannot be
// had. A block of 0 bytes is a valid block.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
// The block's memory (the same address for every lock); null for null.
void* GlobalLock(HGLOBAL block);
bool GlobalUnlock(HGLOBAL block);
// The size asked for at allocation; 0 for null.
size_t GlobalSize(HGLOBAL block);
// Null on success; the block itself when it is not one of ours.
HGLOBAL GlobalFree(HGLOBAL block);

void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* p);

constexpr CLIPFORMAT CF_TEXT = 1;
constexpr CLIPFORMAT CF_BITMAP = 2;
constexpr CLIPFORMAT CF_DIB = 8;
constexpr CLIPFORMAT CF_UNICODETEXT = 13;
constexpr CLIPFORMAT CF_HDROP = 15;
constexpr CLIPFORMAT CF_LOCALE = 16;

// The same name (ignoring ASCII case) always gives the same format,
// 0xC000 and above; 0 for an empty name or a full table.
CLIPFORMAT RegisterClipboardFormat(const std::u16string& name);
// The registered name; "" for a standard or unknown format.
std::u16string GetClipboardFormatName(CLIPFORMAT format);

constexpr std::uint32_t DVASPECT_CONTENT = 1;
constexpr std::uint32_t TYMED_NULL = 0;
constexpr std::uint32_t TYMED_HGLOBAL = 1;
constexpr std::uint32_t TYMED_FILE = 2;
constexpr std::uint32_t TYMED_ISTREAM = 4;
constexpr std::uint32_t TYMED_ISTORAGE = 8;

struct FORMATETC {
    CLIPFORMAT cfFormat = 0;
    void* ptd = nullptr;
    std::uint32_t dwAspect = DVASPECT_CONTENT;
    std::int32_t lindex = -1;
    std::uint32_t tymed = TYMED_HGLOBAL;
};

struct STGMEDIUM {
    std::uint32_t tymed = TYMED_NULL;
    union {
        HGLOBAL hGlobal;
        char16_t* lpszFileName;  // from CoTaskMemAlloc
        SOUI::IUnknown* pstm;
        SOUI::IStorage* pstg;
    };
    // When set, releasing the medium releases this object instead of its data.
    SOUI::IUnknown* pUnkForRelease = nullptr;
    STGMEDIUM() : hGlobal(nullptr) {}
};

// Frees what the medium holds (or releases pUnkForRelease) and empties it.
void ReleaseStgMedium(STGMEDIUM* medium);

}  // namespace dnd
