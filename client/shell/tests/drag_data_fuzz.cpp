// Drag data from outside: the first byte picks the format the rest arrives
// in (clipboard HTML, UTF-16 text, 8-bit text, link, file-drop block); the
// reader must take whatever it is without reading outside the block.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "drag_drop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string fragment, base;
    ExtractCfHtmlFragment(rest, &fragment, &base);

    const SOUI::CLIPFORMAT formats[] = {HtmlFormat(), dnd::CF_UNICODETEXT, dnd::CF_TEXT, LinkFormat(), dnd::CF_HDROP};
    dnd::FORMATETC f;
    f.cfFormat = formats[data[0] % 5];
    dnd::STGMEDIUM m;
    m.tymed = dnd::TYMED_HGLOBAL;
    m.hGlobal = dnd::GlobalAlloc(dnd::GMEM_FIXED, rest.size());
    if (m.hGlobal == nullptr) return 0;
    if (!rest.empty()) std::memcpy(dnd::GlobalLock(m.hGlobal), rest.data(), rest.size());
    auto* object = new DataObjectWin({f}, {m});
    CefRefPtr<CefDragData> drag = ReadDragDataFromDataObject(object);
    object->Release();
    return drag ? 0 : 1;
}
