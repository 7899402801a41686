// Drag and drop between the system and an off-screen browser: a drop target
// that turns system drags into the browser's drag data and calls the web
// view's drag events, and the data object, format enumerator and drop source
// that carry a drag started in the page out into the system. Home thread:
// the UI thread (the drag loop calls targets and sources there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/framework.h"
#include "dnd/data.h"
#include "dnd/ole.h"

// What the drop target calls; implemented by the web view. Points are in the
// host window's client coordinates.
class DragEvents {
public:
    virtual int OnDragEnter(CefRefPtr<CefDragData> drag_data, CefMouseEvent event, int allowed_ops) = 0;
    virtual int OnDragOver(CefMouseEvent event, int allowed_ops) = 0;
    virtual void OnDragLeave() = 0;
    virtual int OnDrop(CefMouseEvent event, int allowed_ops) = 0;

protected:
    virtual ~DragEvents() = default;
};

// Browser drag operations <-> drop effects (copy, link, move; other bits dropped).
SOUI::DWORD DropEffectFromDragOperations(uint32_t operations);
uint32_t DragOperationsFromDropEffect(SOUI::DWORD effect);

// The formats of the exchange, registered on first use.
SOUI::CLIPFORMAT LinkFormat();            // "text/x-moz-url"
SOUI::CLIPFORMAT HtmlFormat();            // "HTML Format"
SOUI::CLIPFORMAT FileDescriptorFormat();  // "FileGroupDescriptorW"
SOUI::CLIPFORMAT FileContentsFormat();    // "FileContents"

class DropTargetWin : public SOUI::IDropTarget {
public:
    // Starts with no reference: the creator takes the first.
    DropTargetWin(DragEvents* sink, SOUI::HWND host) : sink_(sink), host_(host) {}

    SOUI::HRESULT QueryInterface(SOUI::REFIID iid, void** out) override;
    SOUI::ULONG AddRef() override { return ++refs_; }
    SOUI::ULONG Release() override;
    SOUI::HRESULT DragEnter(SOUI::IDataObject* data, SOUI::DWORD keyState, SOUI::POINTL pt,
                            SOUI::DWORD* effect) override;
    SOUI::HRESULT DragOver(SOUI::DWORD keyState, SOUI::POINTL pt, SOUI::DWORD* effect) override;
    SOUI::HRESULT DragLeave() override;
    SOUI::HRESULT Drop(SOUI::IDataObject* data, SOUI::DWORD keyState, SOUI::POINTL pt,
                       SOUI::DWORD* effect) override;

    // Runs the system drag of data the page started; the operation the drop
    // chose, 0 when it did not end in a drop. x and y are not used.
    uint32_t BeginDrag(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data, uint32_t allowed, int x,
                       int y);

protected:
    ~DropTargetWin() override = default;

private:
    CefMouseEvent EventAt(SOUI::DWORD keyState, SOUI::POINTL pt) const;

    SOUI::ULONG refs_ = 0;
    DragEvents* sink_;
    SOUI::HWND host_;
    CefRefPtr<CefDragData> current_;  // only while the page's own drag runs
};

class DropSourceWin : public SOUI::IDropSource {
public:
    SOUI::HRESULT QueryInterface(SOUI::REFIID iid, void** out) override;
    SOUI::ULONG AddRef() override { return ++refs_; }
    SOUI::ULONG Release() override;
    SOUI::HRESULT QueryContinueDrag(SOUI::BOOL escapePressed, SOUI::DWORD keyState) override;
    SOUI::HRESULT GiveFeedback(SOUI::DWORD effect) override;

protected:
    ~DropSourceWin() override = default;

private:
    SOUI::ULONG refs_ = 1;
};

class DataObjectWin : public SOUI::IDataObject {
public:
    // Takes over the media (one per description); one reference for the caller.
    DataObjectWin(const std::vector<dnd::FORMATETC>& formats, const std::vector<dnd::STGMEDIUM>& media);

    SOUI::HRESULT QueryInterface(SOUI::REFIID iid, void** out) override;
    SOUI::ULONG AddRef() override { return ++refs_; }
    SOUI::ULONG Release() override;
    SOUI::HRESULT GetData(dnd::FORMATETC* format, dnd::STGMEDIUM* medium) override;
    SOUI::HRESULT GetDataHere(dnd::FORMATETC*, dnd::STGMEDIUM*) override { return SOUI::E_NOTIMPL; }
    SOUI::HRESULT QueryGetData(dnd::FORMATETC* format) override;
    SOUI::HRESULT GetCanonicalFormatEtc(dnd::FORMATETC* in, dnd::FORMATETC* out) override;
    SOUI::HRESULT SetData(dnd::FORMATETC*, dnd::STGMEDIUM*, SOUI::BOOL) override { return SOUI::E_NOTIMPL; }
    SOUI::HRESULT EnumFormatEtc(SOUI::DWORD direction, SOUI::IEnumFORMATETC** out) override;
    SOUI::HRESULT DAdvise(dnd::FORMATETC*, SOUI::DWORD, SOUI::IUnknown*, SOUI::DWORD*) override {
        return SOUI::E_NOTIMPL;
    }
    SOUI::HRESULT DUnadvise(SOUI::DWORD) override { return SOUI::E_NOTIMPL; }
    SOUI::HRESULT EnumDAdvise(SOUI::IUnknown**) override { return SOUI::E_NOTIMPL; }

protected:
    ~DataObjectWin() override;

private:
    int Find(const dnd::FORMATETC& format) const;

    SOUI::ULONG refs_ = 1;
    std::vector<dnd::FORMATETC> formats_;
    std::vector<dnd::STGMEDIUM> media_;
};

class DragEnumFormatEtc : public SOUI::IEnumFORMATETC {
public:
    // Copies the descriptions (and their target-device blocks).
    DragEnumFormatEtc(const dnd::FORMATETC* formats, size_t count, size_t index = 0);

    SOUI::HRESULT QueryInterface(SOUI::REFIID iid, void** out) override;
    SOUI::ULONG AddRef() override { return ++refs_; }
    SOUI::ULONG Release() override;
    SOUI::HRESULT Next(SOUI::ULONG count, dnd::FORMATETC* out, SOUI::ULONG* fetched) override;
    SOUI::HRESULT Skip(SOUI::ULONG count) override;
    SOUI::HRESULT Reset() override;
    SOUI::HRESULT Clone(SOUI::IEnumFORMATETC** out) override;

protected:
    ~DragEnumFormatEtc() override;

private:
    SOUI::ULONG refs_ = 1;
    size_t index_;
    std::vector<dnd::FORMATETC> formats_;
};

// The target-device header's size, copied with a description that names one.
constexpr size_t kTargetDeviceHeaderBytes = 16;

SOUI::HRESULT CreateFormatEnumerator(SOUI::UINT count, const dnd::FORMATETC* formats, SOUI::IEnumFORMATETC** out);
// Text, link, HTML and one file's contents, in that order; always true.
bool MakeDataObjectFromDragData(CefRefPtr<CefDragData> drag_data, SOUI::IDataObject** out);
// Never null; what cannot be read is skipped.
CefRefPtr<CefDragData> ReadDragDataFromDataObject(SOUI::IDataObject* data);

// The clipboard's HTML document around a fragment (UTF-8); "" for an empty fragment.
std::string MakeCfHtml(const std::string& fragment, const std::string& base_url);
// Offsets of the fragment in a clipboard-HTML document, from its comments or
// else its header; an output stays untouched when not found. base_url may be null.
void ParseCfHtmlOffsets(const std::string& document, std::string* base_url, size_t* start, size_t* end,
                        bool* haveStart, bool* haveEnd);
// The fragment and base address; the fragment is empty when its offsets do
// not lie in order within the document.
void ExtractCfHtmlFragment(const std::string& document, std::string* fragment, std::string* base_url);
