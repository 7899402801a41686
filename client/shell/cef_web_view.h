// The web-view control ("cef3"): shows one browser in a host window. Every
// browser renders off screen here, so both kinds ("child" and "less") paint
// the browser's pixels over a captured copy of the background and forward
// input; the page's process messages become EventWebViewNotify. Home thread:
// the UI thread (the framework's callbacks come there too).
#pragma once

#include "browser_handler.h"
#include "drag_drop.h"
#include "soui/sarray.h"
#include "soui/soui.h"

namespace SOUI {

struct EventWebViewNotify : TplEventArgs<EventWebViewNotify> {
    static constexpr int EventID = EVT_WEBVIEW_NOTIFY;
    static const char16_t* GetClassName() { return u"on_webview_notify"; }
    using TplEventArgs::TplEventArgs;
    SStringW MessageName;
    SArray<SStringW> Arguments;
};

// The pointer shape (a name as SOUI::CursorShapeName gives) a browser cursor
// type shows; null for the arrow.
const char* CursorShapeOfType(int type);

class SCefWebView : public SWindow,
                    public BrowserHandler::OffScreenRender,
                    public BrowserHandler::MessageHandler,
                    public DragEvents {
public:
    SOUI_CLASS_NAME(SWindow, u"cef3")

    SCefWebView();
    ~SCefWebView() override;

    HRESULT SetAttribute(const SStringW& name, const SStringW& value, bool loading = false) override;
    // True when the browser took the address (it exists and has a main frame).
    bool LoadURL(const SStringW& url);
    void ExecuteJavaScript(const SStringW& code);
    void Reload();
    // Nothing to move: the browser has no window of its own, and the handle
    // it reports is the host's, which must stay where it is.
    void JiggleBrowserWindow() {}

    int GetKind() const { return kind_; }
    const SStringW& GetUrl() const { return url_; }
    BrowserHandler* GetHandler() const { return handler_.get(); }
    IRenderTarget* GetBackground() const { return background_.get(); }
    int GetDragOperation() const { return dragOperation_; }

    BOOL ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

    // BrowserHandler::OffScreenRender
    bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetScreenPoint(CefRefPtr<CefBrowser> browser, int viewX, int viewY, int& screenX, int& screenY) override;
    bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& info) override;
    void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) override;
    void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) override;
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirty, const void* buffer,
                 int width, int height) override;
    void OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, CursorType type,
                        const CefCursorInfo& info) override;
    bool StartDragging(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data, DragOperationsMask allowed,
                       int x, int y) override;
    void UpdateDragCursor(CefRefPtr<CefBrowser> browser, DragOperation operation) override;

    // BrowserHandler::MessageHandler
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                  CefRefPtr<CefProcessMessage> message) override;

    // DragEvents (points in host client coordinates)
    int OnDragEnter(CefRefPtr<CefDragData> drag_data, CefMouseEvent event, int allowed_ops) override;
    int OnDragOver(CefMouseEvent event, int allowed_ops) override;
    void OnDragLeave() override;
    int OnDrop(CefMouseEvent event, int allowed_ops) override;

    // The control lives in the UI tree; the framework's references do not own it.
    void AddRef() const override {}
    bool Release() const override { return false; }
    bool HasOneRef() const override { return true; }
    bool HasAtLeastOneRef() const override { return true; }

    bool HasFrame() const { return bitmap_.get() != nullptr; }

protected:
    BOOL OnSetCursor(CPoint) override { return TRUE; }
    void OnContainerObscured(bool obscured) override;

private:
    CefRefPtr<CefBrowserHost> Host() const;
    int OnWindowCreate();
    void CloseBrowser();
    void OnSizeChanged(int width, int height);
    void PaintControl(IRenderTarget* rt);
    // A windowed ("child") view's page is opaque and hides what lies under
    // it: only the others keep a copy of their background to draw over.
    bool CopiesBackground() const { return kind_ != BrowserHandler::kChild; }
    void Present(const RectList& dirty, PaintElementType type);
    CefMouseEvent MouseEventAt(WPARAM wp, LPARAM lp) const;
    void OnMouse(WPARAM wp, LPARAM lp);
    void OnButton(UINT msg, WPARAM wp, LPARAM lp);
    void OnWheel(WPARAM wp, LPARAM lp);

    CefRefPtr<BrowserHandler> handler_;
    SStringW url_;
    int kind_ = BrowserHandler::kOffScreen;
    int inPaint_ = 0;
    int backgroundStale_ = 1;
    CAutoRefPtr<IRenderTarget> background_;
    DropTargetWin* dropTarget_ = nullptr;
    CAutoRefPtr<IBitmap> bitmap_;
    int mouseOutside_ = 0;
    int dragOperation_ = 0;
    bool popupShown_ = false;
    CefRect popupRect_;
    HCURSOR cursor_;
};

}  // namespace SOUI
