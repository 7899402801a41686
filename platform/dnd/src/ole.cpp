#include "dnd/ole.h"

#include <cstring>
#include <map>
#include <utility>

#include "soui/hostwnd.h"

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

std::map<HWND, IDropTarget*>& Targets() {
    static auto* targets = new std::map<HWND, IDropTarget*>;
    return *targets;
}

DragInput& Input() {
    static auto* input = new DragInput;
    return *input;
}

// The names of a well-formed wide block, each checked against its size.
bool ReadNames(HDROP drop, std::vector<std::pair<const char16_t*, size_t>>* names) {
    const size_t size = GlobalSize(drop);
    const auto* base = static_cast<const unsigned char*>(GlobalLock(drop));
    if (base == nullptr || size < sizeof(DropFilesHeader)) return false;
    DropFilesHeader h;
    std::memcpy(&h, base, sizeof h);
    if (h.fWide == 0 || h.pFiles < sizeof(DropFilesHeader) || h.pFiles > size || h.pFiles % 2 != 0) return false;
    const size_t units = (size - h.pFiles) / 2;
    const auto* list = reinterpret_cast<const char16_t*>(base + h.pFiles);
    size_t i = 0;
    while (i < units && list[i] != 0) {
        size_t start = i;
        while (i < units && list[i] != 0) ++i;
        if (i == units) return false;  // an unterminated name
        names->emplace_back(list + start, i - start);
        ++i;
    }
    return true;
}

}  // namespace

HDROP MakeFileDropBlock(const std::vector<std::u16string>& paths) {
    size_t units = 1;
    for (const auto& p : paths) units += p.size() + 1;
    HDROP block = GlobalAlloc(GHND, sizeof(DropFilesHeader) + units * 2);
    auto* base = static_cast<unsigned char*>(GlobalLock(block));
    if (base == nullptr) return nullptr;
    DropFilesHeader h{sizeof(DropFilesHeader), 0, 0, 0, 1};
    std::memcpy(base, &h, sizeof h);
    auto* out = reinterpret_cast<char16_t*>(base + sizeof h);
    for (const auto& p : paths) {
        std::memcpy(out, p.data(), p.size() * 2);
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
    if (buffer == nullptr) return static_cast<UINT>(n.second);
    if (size == 0) return 0;
    const size_t copied = n.second < size - 1 ? n.second : size - 1;
    std::memcpy(buffer, n.first, copied * 2);
    buffer[copied] = 0;
    return static_cast<UINT>(copied);
}

void DragFinish(HDROP drop) { GlobalFree(drop); }

HRESULT RegisterDragDrop(HWND window, IDropTarget* target) {
    if (window == nullptr || !SOUI::IsWindow(window)) return SOUI::DRAGDROP_E_INVALIDHWND;
    if (target == nullptr) return SOUI::E_INVALIDARG;
    auto& targets = Targets();
    if (targets.count(window)) return SOUI::DRAGDROP_E_ALREADYREGISTERED;
    target->AddRef();
    targets[window] = target;
    return SOUI::S_OK;
}

HRESULT RevokeDragDrop(HWND window) {
    auto& targets = Targets();
    auto it = targets.find(window);
    if (it == targets.end()) return SOUI::DRAGDROP_E_NOTREGISTERED;
    IDropTarget* target = it->second;
    targets.erase(it);
    target->Release();
    return SOUI::S_OK;
}

IDropTarget* RegisteredDropTarget(HWND window) {
    auto& targets = Targets();
    auto it = targets.find(window);
    return it == targets.end() ? nullptr : it->second;
}

DragInput SetDragInput(DragInput input) {
    DragInput old = std::move(Input());
    Input() = std::move(input);
    return old;
}

HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect) {
    if (data == nullptr || source == nullptr || effect == nullptr) return SOUI::E_INVALIDARG;
    *effect = SOUI::DROPEFFECT_NONE;
    IDropTarget* target = nullptr;  // held while the pointer is over its window
    HWND over = nullptr;
    SOUI::POINTL last;
    DWORD lastEffect = SOUI::DROPEFFECT_NONE;
    auto leave = [&] {
        if (target) {
            target->DragLeave();
            target->Release();
            target = nullptr;
        }
    };
    for (;;) {
        DragStep step;
        if (Input()) step = Input()();
        else step.kind = DragStep::Escape;
        DWORD keys = step.keyState;
        if (step.kind == DragStep::Release) keys &= ~static_cast<DWORD>(SOUI::MK_LBUTTON);
        const HRESULT hr = source->QueryContinueDrag(step.kind == DragStep::Escape, keys);
        if (hr == SOUI::DRAGDROP_S_DROP) {
            if (target == nullptr) return SOUI::DRAGDROP_S_CANCEL;
            DWORD e = okEffects;
            target->Drop(data, keys, last, &e);
            target->Release();
            target = nullptr;
            *effect = e & okEffects;
            return SOUI::DRAGDROP_S_DROP;
        }
        if (hr != SOUI::S_OK) {
            leave();
            return SOUI::DRAGDROP_S_CANCEL;
        }
        if (step.kind != DragStep::Move) continue;
        last = step.screen;
        IDropTarget* now = step.window ? RegisteredDropTarget(step.window) : nullptr;
        if (now != target || step.window != over) {
            leave();
            over = step.window;
            lastEffect = SOUI::DROPEFFECT_NONE;
            if (now) {
                target = now;
                target->AddRef();
                DWORD e = okEffects;
                if (target->DragEnter(data, keys, last, &e) == SOUI::S_OK) lastEffect = e & okEffects;
            }
        } else if (target) {
            DWORD e = okEffects;
            if (target->DragOver(keys, last, &e) == SOUI::S_OK) lastEffect = e & okEffects;
        }
        source->GiveFeedback(lastEffect);
    }
}

}  // namespace dnd
