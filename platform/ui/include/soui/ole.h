// The object-model interfaces the rich edit speaks: reference-counted
// interfaces with QueryInterface, its text document, its OLE callback and the
// storage that callback hands out. Nothing here is the system's COM: these are
// plain C++ interfaces with the same shape. Home thread: the UI thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "soui/export.h"
#include "soui/types.h"

namespace SOUI {

struct SOUI_API GUID {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
};
using IID = GUID;
using REFIID = const IID&;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using CLIPFORMAT = std::uint16_t;
using HGLOBAL = void*;

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IRichEditOle = {0x00020D00, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IRichEditOleCallback = {0x00020D03, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_ITextDocument = {0x8CC497C0, 0xA1DF, 0x11CE, {0x80, 0x98, 0x00, 0xAA, 0x00, 0x47, 0xBE, 0x5D}};

class SOUI_API IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// A range of the text in characters (UTF-16 units).
class SOUI_API ITextRange : public IUnknown {
 public:
  virtual HRESULT GetStart(LONG* start) = 0;
  virtual HRESULT GetEnd(LONG* end) = 0;
};

// The text object model of a rich edit. Range clamps its ends to the text.
class SOUI_API ITextDocument : public IUnknown {
 public:
  virtual HRESULT Range(LONG first, LONG limit, ITextRange** range) = 0;
};

// What EM_GETOLEINTERFACE gives: query it for ITextDocument.
class IRichEditOle : public IUnknown {};

// Storage: named sub-storages below a root, made durable by Commit.
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;
constexpr DWORD STGC_DEFAULT = 0;

class SOUI_API IStorage : public IUnknown {
 public:
  virtual HRESULT CreateStorage(const char16_t* name, DWORD mode, IStorage** out) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
};

class IDataObject;
class IOleObject;
struct SOUI_API CHARRANGE {
  LONG cpMin, cpMax;
};

// The rich edit asks its host through this for storage of embedded objects,
// whether to accept pasted or dropped data, and more.
class SOUI_API IRichEditOleCallback : public IUnknown {
 public:
  virtual HRESULT GetNewStorage(IStorage** storage) = 0;
  virtual HRESULT GetInPlaceContext(void** frame, void** doc, void* frameInfo) = 0;
  virtual HRESULT ShowContainerUI(BOOL show) = 0;
  virtual HRESULT QueryInsertObject(GUID* clsid, IStorage* storage, LONG cp) = 0;
  virtual HRESULT DeleteObject(IOleObject* object) = 0;
  virtual HRESULT QueryAcceptData(IDataObject* data, CLIPFORMAT* format, DWORD reco, BOOL really,
                                  HGLOBAL metaPict) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;
  virtual HRESULT GetClipboardData(CHARRANGE* range, DWORD reco, IDataObject** data) = 0;
  virtual HRESULT GetDragDropEffect(BOOL drag, DWORD keyState, DWORD* effect) = 0;
  virtual HRESULT GetContextMenu(std::uint16_t selType, IOleObject* object, CHARRANGE* sel, void** menu) = 0;
};

}  // namespace SOUI
