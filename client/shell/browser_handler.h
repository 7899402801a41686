// The framework client of one web view: makes its browser (a child or an
// off-screen one), forwards paints and page messages to the view, saves
// downloads into the documents folder, holds keys back until the first load,
// and counts the process's open browsers. Also the write handler and the
// storage-medium helper the drag code uses. Home thread: the UI thread
// (CloseBrowser may be called from any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "browser/framework.h"
#include "dnd/data.h"
#include "soui/types.h"

class BrowserHandler : public CefClient,
                       public CefRenderHandler,
                       public CefContextMenuHandler,
                       public CefDisplayHandler,
                       public CefDownloadHandler,
                       public CefDragHandler,
                       public CefKeyboardHandler,
                       public CefLifeSpanHandler,
                       public CefLoadHandler {
public:
    // The view's side of the render handler.
    class OffScreenRender : public CefRenderHandler {};
    // The view's side of page messages.
    class MessageHandler {
    public:
        virtual ~MessageHandler() = default;
        virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                              CefRefPtr<CefProcessMessage> message) = 0;
    };

    enum Kind { kChild = 1, kOffScreen = 2, kPopUp = 3 };
    // A child browser sits this far below the top of the given rectangle.
    static constexpr int kChildTopOffset = 30;

    BrowserHandler() = default;

    // Kind 1: a child at (left, top + 30); kind 2: off screen, transparent;
    // any other kind makes nothing. True when a browser was made.
    bool CreateBrowser(SOUI::HWND parent, int kind, int left, int top, int right, int bottom);
    // Asks the browser to close; from another thread the request moves to the UI thread.
    void CloseBrowser(bool force);

    CefRefPtr<CefBrowser> GetBrowser() const { return browser_; }
    void SetOffScreenRender(OffScreenRender* render) { render_ = render; }
    void SetMessageHandler(MessageHandler* handler) { messageHandler_ = handler; }
    bool IsLoaded() const { return loaded_ != 0; }
    // Told the address of each document of the main frame that ends loading.
    void SetLoadEndCallback(std::function<void(const std::string& url)> callback) { onLoadEnd_ = std::move(callback); }
    // Browsers of the process between OnAfterCreated and OnBeforeClose.
    static int OpenBrowserCount();

    // The path a download is saved at: the documents folder and the suggested
    // name as one path component ("download" when nothing usable remains),
    // with " (n)" before the extension while that name is taken; "" without
    // a documents folder. The name is taken at once by an empty file, so two
    // downloads of one name never land on one path.
    static std::string ReserveDownloadPath(const std::string& suggested_name);

    // CefClient
    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
    CefRefPtr<CefDragHandler> GetDragHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                  CefRefPtr<CefProcessMessage> message) override;

    // CefLoadHandler
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status) override;
    // CefDownloadHandler
    void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                          const CefString& suggested_name, CefRefPtr<CefBeforeDownloadCallback> callback) override;
    void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                           CefRefPtr<CefDownloadItemCallback> callback) override;
    // CefKeyboardHandler
    bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle os_event,
                       bool* is_keyboard_shortcut) override;
    // CefLifeSpanHandler
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    // CefRenderHandler: all forwarded to the view's render handler.
    bool GetRootScreenRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetScreenPoint(CefRefPtr<CefBrowser> browser, int viewX, int viewY, int& screenX, int& screenY) override;
    bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& info) override;
    void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) override;
    void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) override;
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirty, const void* buffer,
                 int width, int height) override;
    void OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, CursorType type,
                        const CefCursorInfo& info) override;
    bool StartDragging(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> data, DragOperationsMask allowed,
                       int x, int y) override;
    void UpdateDragCursor(CefRefPtr<CefBrowser> browser, DragOperation operation) override;
    void OnScrollOffsetChanged(CefRefPtr<CefBrowser> browser, double x, double y) override;

    IMPLEMENT_REFCOUNTING(BrowserHandler);

private:
    CefRefPtr<CefBrowser> browser_;
    int loaded_ = 0;
    OffScreenRender* render_ = nullptr;
    MessageHandler* messageHandler_ = nullptr;
    std::function<void(const std::string& url)> onLoadEnd_;
    // Paths reserved for downloads still running, by browser and download id.
    std::map<std::pair<int, uint32_t>, std::string> reserved_;
};

// Collects what a stream writer writes into one growing memory buffer.
// Home thread: its user's (one thread).
class BytesWriteHandler : public CefWriteHandler {
public:
    explicit BytesWriteHandler(size_t grow);
    ~BytesWriteHandler() override;
    BytesWriteHandler(const BytesWriteHandler&) = delete;
    BytesWriteHandler& operator=(const BytesWriteHandler&) = delete;

    // Grows first when the write would reach the allocated size; 0 and
    // nothing written when growing fails.
    size_t Write(const void* ptr, size_t size, size_t n) override;
    // SEEK_SET/SEEK_CUR within 0..allocated size; SEEK_END counts back from
    // the allocated size. -1 when the target is outside.
    int Seek(int64_t offset, int whence) override;
    int64_t Tell() override { return offset_; }
    int Flush() override { return 0; }
    bool MayBlock() override { return false; }

    // The first Tell() bytes are what was written.
    const void* GetData() const { return data_; }
    int64_t GetDataSize() const { return offset_; }
    size_t GetAllocatedSize() const { return static_cast<size_t>(size_); }

    IMPLEMENT_REFCOUNTING(BytesWriteHandler);

private:
    // Growth goes through s_realloc: tests put a failing one in
    // (browser_handler_testing.h).
    friend struct BytesWriteHandlerTesting;
    using Realloc = void* (*)(void*, size_t);
    static Realloc s_realloc;

    size_t grow_;
    int64_t size_;
    int64_t offset_ = 0;
    void* data_;
};

// Puts the text with its terminator (UTF-16) into zero-filled global memory
// and names it in the medium; the medium's memory is null when allocation failed.
void TextToStorageMedium(dnd::STGMEDIUM* medium, const std::u16string& text);
