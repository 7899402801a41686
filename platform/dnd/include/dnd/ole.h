// The interface side of drag and drop: reference-counted data objects, format
// enumerators, drop targets and drop sources with their operations in the
// usual slot order, the result codes they return, the file-drop block and the
// file-group descriptor, drop-target registration per host window and the
// drag loop. Plain C++ interfaces of the same shape as the system's, not COM.
// Home thread: the UI thread (drop targets are registered and called there).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnd/data.h"
#include "soui/dragloop.h"
#include "soui/ole.h"

namespace SOUI {

constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100u);
constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101u);
constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102u);
constexpr HRESULT DRAGDROP_S_DROP = 0x00040100;
constexpr HRESULT DRAGDROP_S_CANCEL = 0x00040101;
constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = 0x00040102;

constexpr DWORD DROPEFFECT_NONE = 0;
constexpr DWORD DROPEFFECT_COPY = 1;
constexpr DWORD DROPEFFECT_MOVE = 2;
constexpr DWORD DROPEFFECT_LINK = 4;

constexpr DWORD DATADIR_GET = 1;
constexpr DWORD DATADIR_SET = 2;

constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IEnumFORMATETC = {0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDropTarget = {0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDropSource = {0x00000121, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct POINTL {
  LONG x = 0, y = 0;
};

class IEnumFORMATETC : public IUnknown {
 public:
  virtual HRESULT Next(ULONG count, dnd::FORMATETC* out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFORMATETC** out) = 0;
};

class IDataObject : public IUnknown {
 public:
  virtual HRESULT GetData(dnd::FORMATETC* format, dnd::STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(dnd::FORMATETC* format, dnd::STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(dnd::FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(dnd::FORMATETC* in, dnd::FORMATETC* out) = 0;
  virtual HRESULT SetData(dnd::FORMATETC* format, dnd::STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) = 0;
  virtual HRESULT DAdvise(dnd::FORMATETC* format, DWORD flags, IUnknown* sink, DWORD* connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IUnknown** out) = 0;
};

class IDropTarget : public IUnknown {
 public:
  virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) = 0;
  virtual HRESULT DragOver(DWORD keyState, POINTL pt, DWORD* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL pt, DWORD* effect) = 0;
};

class IDropSource : public IUnknown {
 public:
  virtual HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) = 0;
  virtual HRESULT GiveFeedback(DWORD effect) = 0;
};

}  // namespace SOUI

namespace dnd {

using SOUI::DWORD;
using SOUI::HRESULT;
using SOUI::HWND;
using SOUI::IDataObject;
using SOUI::IDropSource;
using SOUI::IDropTarget;
using SOUI::IEnumFORMATETC;

// The file-drop block (CF_HDROP): a 20-byte header (offset of the list, a
// point, the non-client flag, the wide flag) then zero-terminated names and
// one more zero. A block of global memory.
using HDROP = HGLOBAL;
// A file-drop block naming these UTF-16 paths; null when memory is short.
HDROP MakeFileDropBlock(const std::vector<std::u16string>& paths);
// index 0xFFFFFFFF: the number of files. Otherwise copies name `index` (cut
// to size - 1 units and terminated) when a buffer is given and returns its
// length without the terminator. 0 for a malformed block or a bad index:
// the header and every name are checked against the block's size.
UINT DragQueryFileW(HDROP drop, UINT index, char16_t* buffer, UINT size);
// Frees the block.
void DragFinish(HDROP drop);

constexpr std::uint32_t FD_LINKUI = 0x8000;
constexpr std::uint32_t FD_UNICODE = 0x80000000u;
#pragma pack(push, 4)
struct FILEDESCRIPTORW {
  std::uint32_t dwFlags;
  std::uint8_t clsid[16];
  std::int32_t sizel[2];
  std::int32_t pointl[2];
  std::uint32_t dwFileAttributes;
  std::uint32_t ftCreationTime[2];
  std::uint32_t ftLastAccessTime[2];
  std::uint32_t ftLastWriteTime[2];
  std::uint32_t nFileSizeHigh;
  std::uint32_t nFileSizeLow;
  char16_t cFileName[260];
};
struct FILEGROUPDESCRIPTORW {
  std::uint32_t cItems;
  FILEDESCRIPTORW fgd[1];
};
#pragma pack(pop)
static_assert(sizeof(FILEDESCRIPTORW) == 592, "one file descriptor is 592 bytes");
static_assert(sizeof(FILEGROUPDESCRIPTORW) == 596, "a one-entry group is 596 bytes");

// Drop targets per host window. The registration holds a reference; a second
// one for the same window is refused. Revoking releases it (a target an
// outside drag is over hears DragLeave first). Drags of other programs over
// a registered window reach its target from the first registration on (see
// SOUI::OutsideDrag): enter, over, leave and drop with the key state, and a
// data object made by MakeOutsideDataObject.
HRESULT RegisterDragDrop(HWND window, IDropTarget* target);
HRESULT RevokeDragDrop(HWND window);
// The registered target (no reference added); null when none.
IDropTarget* RegisteredDropTarget(HWND window);

// A data object of what another program's drag offered: Unicode text
// (CF_UNICODETEXT), the link ("text/x-moz-url": UTF-16 address, line feed,
// title) and the files (CF_HDROP), each only when offered. One reference for
// the caller.
IDataObject* MakeOutsideDataObject(const SOUI::OutsideDrag& drag);

// What a drag of this data object offers other programs: its Unicode text,
// its link and its files (a file drop's paths, or else a file it carries as
// a descriptor and contents, written into a new folder of our own under
// $XDG_RUNTIME_DIR, else $TMPDIR or /tmp, and left there for the taker; the
// offer's `more` writes it, with the data object, which must outlive it).
SOUI::DragOffer OfferOfDataObject(IDataObject* data, DWORD okEffects);

// One step of a drag loop's input: the pointer moved over a window (at a
// screen point) with a key state, the left button released, or Escape.
struct DragStep {
  enum Kind { Move, Release, Escape } kind = Move;
  HWND window = nullptr;  // Move: the window under the pointer (null: none of ours)
  SOUI::POINTL screen;    // Move: the pointer in screen coordinates
  DWORD keyState = 0;     // MK_* flags held during the step
};
// Where a running drag loop takes its next step from; it must give one.
using DragInput = std::function<DragStep()>;
// The input of the drag loops that run from now on (null: the default, the UI
// layer's SOUI::SDragPointer: the real pointer under GTK, the HeadlessDriver's
// script, else an Escape at once). Returns the previous input.
DragInput SetDragInput(DragInput input);

// A modal drag: takes steps from the drag input, asks the source whether to
// go on (QueryContinueDrag, GiveFeedback), and calls the targets registered
// for the windows under the pointer (enter, over, leave, drop). On the UI
// layer's pointer, windows of other programs are offered the data
// (OfferOfDataObject) and a drop there waits for their answer.
// DRAGDROP_S_DROP with the target's effect, or DRAGDROP_S_CANCEL with none.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect);

}  // namespace dnd
