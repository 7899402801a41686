/*
 * Drives one CEF browser from SOUI window messages and puts its frames on the host window.
 * ProcessSwndMessage is the entry for the window side: creation makes the browser, input is
 * translated and sent to its host, and painting captures the background and draws the last frame.
 * The browser answers through callbacks: OnPaint copies pixels into bitmap_, and Present draws
 * them at once or leaves them to the next PaintControl. The two sides meet in bitmap_,
 * background_, backgroundStale_ and inPaint_. Browser coordinates start at the view's corner and
 * window coordinates at the host's, so points are shifted by the client rectangle on the way
 * through.
 */
#include "cef_web_view.h"

#include <algorithm>

#include <cstring>

#include "soui/dragloop.h"
#include "soui/trace.h"
#include "web_view_input.h"

namespace SOUI {

namespace {

// Offered to the page on drag enter and drag over whatever the source allows; only OnDrop passes
// on the caller's own mask.
constexpr uint32_t kAllDragOperations = DRAG_OPERATION_COPY | DRAG_OPERATION_LINK | DRAG_OPERATION_MOVE;

// Works on a copy and folds ASCII letters only, so "URL" becomes "url" while any other character
// stays as it is.
SStringW Lower(const SStringW& s) {
    SStringW out = s;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// The pointer shape for a browser cursor type: the standard cursors where
// there is one, else the shape of that name.
HCURSOR CursorFor(int type) {
    switch (type) {
        case CT_IBEAM: return LoadCursor(nullptr, IDC_IBEAM);
        case CT_WAIT: return LoadCursor(nullptr, IDC_WAIT);
        case CT_CROSS: return LoadCursor(nullptr, IDC_CROSS);
        case CT_HAND: return LoadCursor(nullptr, IDC_HAND);
        case CT_MOVE: return LoadCursor(nullptr, IDC_SIZEALL);
        default: break;
    }
    // Types without a standard cursor above go by name: CT_EASTRESIZE loads "e-resize". A null
    // name means the type has no shape, and the arrow is used.
    const char* shape = CursorShapeOfType(type);
    return shape ? LoadCursorShape(shape) : LoadCursor(nullptr, IDC_ARROW);
}

}  // namespace

// Also names the types that CursorFor answers with standard cursors, so a direct caller gets
// "pointer" for CT_HAND. The results are string literals and must not be freed.
const char* CursorShapeOfType(int type) {
    switch (type) {
        case CT_HAND: return "pointer";
        case CT_IBEAM: return "text";
        case CT_WAIT: return "wait";
        case CT_CROSS: return "crosshair";
        case CT_MOVE: return "move";
        case CT_PROGRESS: return "progress";
        case CT_HELP: return "help";
        case CT_EASTRESIZE: return "e-resize";
        case CT_NORTHRESIZE: return "n-resize";
        case CT_NORTHEASTRESIZE: return "ne-resize";
        case CT_NORTHWESTRESIZE: return "nw-resize";
        case CT_SOUTHRESIZE: return "s-resize";
        case CT_SOUTHEASTRESIZE: return "se-resize";
        case CT_SOUTHWESTRESIZE: return "sw-resize";
        case CT_WESTRESIZE: return "w-resize";
        case CT_NORTHSOUTHRESIZE: return "ns-resize";
        case CT_EASTWESTRESIZE: return "ew-resize";
        case CT_COLUMNRESIZE: return "col-resize";
        case CT_ROWRESIZE: return "row-resize";
        case CT_NODROP: return "no-drop";
        case CT_COPY: return "copy";
        case CT_NONE: return "none";
        case CT_NOTALLOWED: return "not-allowed";
        case CT_GRAB: return "grab";
        case CT_GRABBING: return "grabbing";
        default: return nullptr;  // the arrow (custom images are not drawn)
    }
}

// Makes the handler but no browser: that waits for WM_CREATE, so until then Host() returns null
// and the methods that need a browser must cope without one.
SCefWebView::SCefWebView() : handler_(new BrowserHandler), cursor_(LoadCursorW(nullptr, IDC_ARROW)) {
    GetEventSet()->addEvent(EventWebViewNotify::EventID, EventWebViewNotify::GetClassName());
    SetFocusable(true);
}

// The handler is reference counted and can outlive the view, while the view's own AddRef does
// nothing to keep it alive. The callbacks are therefore cleared here, or a late one would reach a
// destroyed object.
SCefWebView::~SCefWebView() {
    handler_->SetOffScreenRender(nullptr);
    handler_->SetMessageHandler(nullptr);
    handler_->SetLoadEndCallback(nullptr);
    if (dropTarget_) dropTarget_->Release();
}

// Null before the browser is created and once the handler no longer has one, so each caller checks
// the result before using it.
CefRefPtr<CefBrowserHost> SCefWebView::Host() const {
    CefRefPtr<CefBrowser> b = handler_->GetBrowser();
    return b ? b->GetHost() : nullptr;
}

HRESULT SCefWebView::SetAttribute(const SStringW& name, const SStringW& value, bool loading) {
    if (Lower(name) == u"url") {
        // Stored before any load is tried, because LoadURL leaves url_ alone when there is no
        // browser. An address set during loading, or before creation, is picked up by
        // OnWindowCreate.
        url_ = value;
        if (!loading) LoadURL(value);
        return AfterAttribute(loading);
    }
    if (name == u"type") {
        // An unknown value keeps the current kind. The kind is handed to CreateBrowser in
        // OnWindowCreate, so it has to be set before then to affect the browser.
        if (value == u"child") kind_ = BrowserHandler::kChild;
        else if (value == u"less") kind_ = BrowserHandler::kOffScreen;
        else if (value == u"popUp") kind_ = BrowserHandler::kPopUp;
        return AfterAttribute(loading);
    }
    return SWindow::SetAttribute(name, value, loading);
}

// Changes url_ only once a main frame is there to take the address; on false, GetUrl still gives
// the earlier one.
bool SCefWebView::LoadURL(const SStringW& url) {
    CefRefPtr<CefBrowser> b = handler_->GetBrowser();
    CefRefPtr<CefFrame> frame = b ? b->GetMainFrame() : nullptr;
    if (!frame) return false;
    url_ = url;
    frame->LoadURL(CefString(static_cast<const std::u16string&>(url)));
    return true;
}

void SCefWebView::ExecuteJavaScript(const SStringW& code) {
    CefRefPtr<CefBrowser> b = handler_->GetBrowser();
    CefRefPtr<CefFrame> frame = b ? b->GetMainFrame() : nullptr;
    if (frame) frame->ExecuteJavaScript(CefString(static_cast<const std::u16string&>(code)), CefString(), 0);
}

void SCefWebView::Reload() {
    if (CefRefPtr<CefBrowser> b = handler_->GetBrowser()) b->Reload();
}

int SCefWebView::OnWindowCreate() {
    const HWND hostWnd = GetHostHwnd();
    auto* target = new DropTargetWin(this, hostWnd);
    // This reference belongs to the view and is given back by the destructor, or by the next
    // WM_CREATE when it replaces the target.
    target->AddRef();
    if (dropTarget_) dropTarget_->Release();
    dropTarget_ = target;
    dnd::RegisterDragDrop(hostWnd, dropTarget_);
    if (!handler_->GetBrowser()) {
        const CRect pr = GetParent() ? GetParent()->GetClientRect() : GetClientRect();
        if (handler_->CreateBrowser(hostWnd, kind_, pr.left, pr.top, pr.right, pr.bottom)) {
            // Connected only after creation succeeded; when it fails the view stays without a
            // browser and its handler without callbacks.
            handler_->SetOffScreenRender(this);
            handler_->SetMessageHandler(this);
            // The browser starts at its parent's size; a view that was laid out
            // before it existed tells it its own size now.
            if (kind_ == BrowserHandler::kOffScreen && GetClientRect() != pr)
                if (CefRefPtr<CefBrowserHost> host = Host()) host->WasResized();
            // A view hidden before its browser existed, or made in a window not
            // shown yet (the players' dialogs are made with the classroom and
            // shown when used), paints nothing: the browser is told, as a later
            // hide would tell it, and sends no frames until the view shows.
            if (!IsVisible() || !::SOUI::IsWindowVisible(hostWnd))
                if (CefRefPtr<CefBrowserHost> host = Host()) host->WasHidden(true);
        }
    }
    // Runs for a new browser and for one that already existed, and delivers the address that the
    // attributes stored while there was nothing to load it.
    if (!url_.empty()) LoadURL(url_);
    return 0;
}

void SCefWebView::CloseBrowser() {
    // Forces the close, then detaches the callbacks so that no further frame or message reaches
    // the view. Dropping bitmap_ and marking the background stale makes a later browser start from
    // a fresh capture instead of the old page.
    handler_->CloseBrowser(true);
    handler_->SetOffScreenRender(nullptr);
    handler_->SetMessageHandler(nullptr);
    backgroundStale_ = 1;
    bitmap_.reset();
}

void SCefWebView::OnSizeChanged(int width, int height) {
    SWindow::OnSize(0, CSize(width, height));
    const CRect client = GetClientRect();
    if (background_ && client.Width() > 0 && client.Height() > 0) {
        background_->Resize(CSize(client.Width(), client.Height()));
        // The negative origin lets the copy be addressed in host coordinates: for a view at (100,
        // 50), host point (100, 50) lands on the copy's pixel (0, 0). It must follow the view's
        // position, or the wrong part of the background would be drawn.
        background_->SetViewportOrg(CPoint(-client.left, -client.top));
    }
    // What lies under the view may differ at the new size, so Present holds frames back until
    // PaintControl has captured it again.
    backgroundStale_ = 1;
    if (CefRefPtr<CefBrowserHost> host = Host()) {
        // Skipped when the last frame already has the new size; with no frame yet the browser is
        // told in any case.
        if (!(bitmap_ && bitmap_->Width() == width && bitmap_->Height() == height)) host->WasResized();
    }
}

void SCefWebView::PaintControl(IRenderTarget* rt) {
    const CRect r = GetClientRect();
    // The copy of the background is made by the first paint: a view kept
    // hidden (the record preview outside record mode) holds none, and nor
    // does a windowed one, whose page is opaque and hides what lies under it.
    if (!background_ && CopiesBackground() && r.Width() > 0 && r.Height() > 0) {
        IRenderTarget* made = nullptr;
        if (GetRenderFactory()->CreateRenderTarget(&made, r.Width(), r.Height())) background_.attach(made);
        if (background_) background_->SetViewportOrg(CPoint(-r.left, -r.top));
    }
    // A windowed view has no copy to refresh but still clears the flag, since Present draws
    // nothing while it is set. If the render target could not be made, the flag stays set and the
    // next paint tries again.
    if (backgroundStale_ && (background_ || !CopiesBackground())) {
        backgroundStale_ = 0;
        // Must come before the base class paints: at this point rt still holds only what lies
        // under the view.
        if (background_) background_->BitBlt(r, rt, r.left, r.top, SRCCOPY);
    }
    SWindow::OnPaint(rt);
    if (handler_->GetBrowser()) {
        CefRefPtr<CefBrowserHost> host = Host();
        if (!host) return;
        // Invalidate may call OnPaint before it returns. The flag makes Present leave that frame
        // in bitmap_, which is drawn below, and keeps it from asking for yet another paint. The
        // early return above comes before the flag is set, so it cannot stay on.
        inPaint_ = 1;
        host->Invalidate(PET_VIEW);
        inPaint_ = 0;
    }
    // A frame rendered for an earlier size never paints over the controls around the view.
    if (bitmap_)
        rt->DrawBitmap(CRect(r.left, r.top, r.left + std::min(bitmap_->Width(), r.Width()),
                             r.top + std::min(bitmap_->Height(), r.Height())),
                       bitmap_.get(), 0, 0, 255);
}

void SCefWebView::OnContainerObscured(bool obscured) {
    SWindow::OnContainerObscured(obscured);
    // Nothing of the view shows: its copies of the page and of the background
    // are taken again when the window is seen (the browser keeps its last frame).
    if (obscured) {
        bitmap_.reset();
        background_.reset();
        backgroundStale_ = 1;
    }
    CefRefPtr<CefBrowserHost> host = Host();
    if (!host) return;
    // A windowed browser stops painting while its window is covered, as it
    // does over a covered native window.
    if (kind_ == BrowserHandler::kChild && IsVisible(true)) host->WasHidden(obscured);
    // Asks for a whole frame, because bitmap_ was dropped when the window was covered and would
    // otherwise stay empty until the page next changed.
    if (!obscured) host->Invalidate(PET_VIEW);
}

void SCefWebView::OnPaint(CefRefPtr<CefBrowser>, PaintElementType type, const RectList& dirty, const void* buffer,
                          int width, int height) {
    // A popup frame is dropped while the popup has no known size, either before OnPopupSize or
    // after OnPopupShow has cleared the rectangle.
    if (type == PET_POPUP && !(popupRect_.width > 0 && popupRect_.height > 0)) return;
    // Storing a frame now would bring back the bitmap that OnContainerObscured has just released.
    if (SHostWnd* container = GetContainer(); container && container->IsObscured()) return;
    if (width <= 0 || height <= 0 || buffer == nullptr) return;
    if (!bitmap_) {
        IBitmap* bmp = nullptr;
        if (!GetRenderFactory()->CreateBitmap(&bmp)) return;
        bitmap_.attach(bmp);
    }
    if (bitmap_->Width() != width || bitmap_->Height() != height) {
        if (!bitmap_->Init(width, height, nullptr)) return;
    }
    void* bits = bitmap_->LockPixelBits();
    if (bits == nullptr) return;
    // Copies the whole image, not just the dirty parts, at 4 bytes a pixel: 800 x 600 takes
    // 1,920,000 bytes. The casts come before the multiplication so that it is done in size_t and
    // not in int.
    std::memcpy(bits, buffer, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    bitmap_->UnlockPixelBits(bits);
    // A popup is placed by the rectangle from OnPopupSize, not by the browser's dirty list.
    if (type == PET_POPUP) Present(RectList{popupRect_}, type);
    else Present(dirty, type);
}

// Draws the frame straight to the host window, outside the normal paint cycle. That needs a
// current background, so a frame that arrives too early stays in bitmap_ for PaintControl. For the
// page the whole visible area is redrawn; the dirty list serves only to place a popup.
void SCefWebView::Present(const RectList& dirty, PaintElementType type) {
    if (inPaint_ || backgroundStale_ || (!background_ && CopiesBackground())) {
        STraceA("on ready...");
        // The frame waits for the control's next paint: ask for one, or a
        // size change that came after the last paint would keep every later
        // frame off the screen.
        if (!inPaint_) Invalidate();
        return;
    }
    const CRect client = GetClientRect();
    CRect r = client;
    // During a resize the frame and the view can differ, and the smaller size wins on each axis: a
    // 640 wide frame in an 800 wide view covers 640.
    if (r.Width() != bitmap_->Width() || r.Height() != bitmap_->Height())
        r = CRect(r.left, r.top, r.left + std::min(bitmap_->Width(), r.Width()),
                  r.top + std::min(bitmap_->Height(), r.Height()));
    if (type == PET_POPUP && !dirty.empty()) {
        // The popup's rectangle is in view coordinates: place it in the host.
        const CefRect& d = dirty.front();
        // With the view at (100, 50) and a popup at (20, 30) of 200 x 120, r runs from (120, 80)
        // to (320, 200).
        r = CRect(client.left + d.x, client.top + d.y, client.left + d.x + d.width, client.top + d.y + d.height);
    }
    SHostWnd* container = GetContainer();
    if (container == nullptr) return;
    IRenderTarget* rt = container->OnGetRenderTarget(r, 0);
    if (rt == nullptr) return;
    // The background goes first so that it shows through the transparent parts of the page and the
    // previous frame does not. Host coordinates work as the source position because of the
    // viewport origin set on the copy.
    if (background_) rt->BitBlt(r, background_.get(), r.left, r.top, SRCCOPY);
    rt->DrawBitmap(r, bitmap_.get(), 0, 0, 255);
    // Pairs with OnGetRenderTarget; an early return added between the two would leave the target
    // unreleased.
    container->OnReleaseRenderTarget(rt, r, 0);
}

bool SCefWebView::GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) {
    const CRect c = GetClientRect();
    rect = CefRect(c.left, c.top, c.Width(), c.Height());
    return true;
}

bool SCefWebView::GetScreenPoint(CefRefPtr<CefBrowser>, int viewX, int viewY, int& screenX, int& screenY) {
    const CRect c = GetClientRect();
    // From view to host, then to the screen: in a view at (100, 50), point (10, 20) becomes (110,
    // 70) before the window's own position is added.
    CPoint p(viewX + c.left, viewY + c.top);
    ClientToScreen(GetHostHwnd(), &p);
    screenX = p.x;
    screenY = p.y;
    return true;
}

bool SCefWebView::GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& info) {
    if (!IsWindow(GetHostHwnd())) return false;
    CefRect r;
    GetViewRect(browser, r);
    info.rect = r;
    info.available_rect = r;
    return true;
}

void SCefWebView::OnPopupShow(CefRefPtr<CefBrowser>, bool show) {
    popupShown_ = show;
    if (show) {
        STraceA("OnPopupShow show=true");
        return;
    }
    STraceA("OnPopupShow show=false");
    // An empty rectangle makes OnPaint ignore popup frames that still arrive, and the repaint
    // below covers the place where the popup was.
    popupRect_ = CefRect();
    if (CefRefPtr<CefBrowserHost> host = Host()) host->Invalidate(PET_VIEW);
}

void SCefWebView::OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& rect) {
    // An empty size is ignored, so the last usable rectangle stays until the popup is hidden.
    if (rect.width > 0 && rect.height > 0) popupRect_ = rect;
}

void SCefWebView::OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle cursor, CursorType, const CefCursorInfo&) {
    if (mouseOutside_ == 0) SetCursor(CursorFor(cursor));
}

bool SCefWebView::StartDragging(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDragData> drag_data,
                                DragOperationsMask allowed, int x, int y) {
    if (dropTarget_ == nullptr) return false;
    // Cleared before and after the drag so that the answer to one drag is not taken for the answer
    // to another. In between, UpdateDragCursor fills it and the DragEvents methods return it.
    dragOperation_ = 0;
    const uint32_t op = dropTarget_->BeginDrag(browser, drag_data, allowed, x, y);
    dragOperation_ = 0;
    CPoint p;
    GetCursorPos(&p);
    ScreenToClient(GetHostHwnd(), &p);
    const CRect c = GetClientRect();
    // The host is fetched after BeginDrag because the browser may have gone in the meantime. The
    // end point is given in view coordinates, with the resulting operation, before the drag is
    // declared over.
    if (CefRefPtr<CefBrowserHost> host = Host()) {
        host->DragSourceEndedAt(p.x - c.left, p.y - c.top, static_cast<cef_drag_operations_mask_t>(op));
        host->DragSourceSystemDragEnded();
    }
    return true;
}

void SCefWebView::UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation operation) {
    dragOperation_ = static_cast<int>(operation);
}

bool SCefWebView::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId,
                                           CefRefPtr<CefProcessMessage> message) {
    EventWebViewNotify evt(this);
    evt.MessageName = SStringW(message->GetName().ToString16());
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    const size_t n = args ? args->GetSize() : 0;
    // Each argument is read as a string; one of another type arrives empty but keeps its place, so
    // positions match those in the message.
    for (size_t i = 0; i < n; ++i) evt.Arguments.Add(SStringW(args->GetString(i).ToString16()));
    return FireEvent(evt);
}

namespace {
// Takes the event by value, so the caller's stays in host coordinates: host point (130, 90) in a
// view at (100, 50) becomes (30, 40).
CefMouseEvent ToView(CefMouseEvent e, const CRect& c) {
    e.x -= c.left;
    e.y -= c.top;
    return e;
}
}  // namespace

int SCefWebView::OnDragEnter(CefRefPtr<CefDragData> drag_data, CefMouseEvent event, int) {
    CefRefPtr<CefBrowserHost> host = Host();
    if (!host) return 0;
    const CefMouseEvent e = ToView(event, GetClientRect());
    const auto all = static_cast<cef_drag_operations_mask_t>(kAllDragOperations);
    host->DragTargetDragEnter(drag_data, e, all);
    host->DragTargetDragOver(e, all);
    // The operation last reported through UpdateDragCursor, or 0 when the page has not reported
    // one during this drag.
    return dragOperation_;
}

int SCefWebView::OnDragOver(CefMouseEvent event, int) {
    CefRefPtr<CefBrowserHost> host = Host();
    if (!host) return 0;
    host->DragTargetDragOver(ToView(event, GetClientRect()), static_cast<cef_drag_operations_mask_t>(kAllDragOperations));
    return dragOperation_;
}

void SCefWebView::OnDragLeave() {
    if (CefRefPtr<CefBrowserHost> host = Host()) host->DragTargetDragLeave();
}

int SCefWebView::OnDrop(CefMouseEvent event, int allowed_ops) {
    CefRefPtr<CefBrowserHost> host = Host();
    if (!host) return 0;
    const CefMouseEvent e = ToView(event, GetClientRect());
    // Brings the browser to the drop point, with the operations really allowed, before the drop
    // itself.
    host->DragTargetDragOver(e, static_cast<cef_drag_operations_mask_t>(allowed_ops));
    host->DragTargetDrop(e);
    return dragOperation_;
}

CefMouseEvent SCefWebView::MouseEventAt(WPARAM wp, LPARAM lp) const {
    const CRect c = GetClientRect();
    CefMouseEvent e;
    // GET_X_LPARAM keeps the sign, so a captured drag past the left or top edge gives negative
    // view coordinates instead of huge ones.
    e.x = GET_X_LPARAM(lp) - c.left;
    e.y = GET_Y_LPARAM(lp) - c.top;
    e.modifiers = static_cast<uint32_t>(MouseFlagsFromWParam(wp));
    return e;
}

void SCefWebView::OnMouse(WPARAM wp, LPARAM lp) {
    CefRefPtr<CefBrowserHost> host = Host();
    if (!host) return;
    const CPoint p(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    SHostWnd* container = GetContainer();
    const bool captured = container && container->GetCapture() == GetSwnd();
    // While the view holds the capture, a pointer beyond its edge still counts as inside, so a
    // text selection or scrollbar drag goes on instead of ending in a leave event.
    const bool inside = GetClientRect().PtInRect(p) || captured;
    mouseOutside_ = inside ? 0 : 1;
    host->SendMouseMoveEvent(MouseEventAt(wp, lp), !inside);
}

void SCefWebView::OnButton(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN) {
        // Focus and capture are handled before the browser is looked up, so a press and its
        // release stay paired even when there is no browser.
        SetFocus();
        SetCapture();
    } else if (msg == WM_LBUTTONUP) {
        ReleaseCapture();
    }
    CefRefPtr<CefBrowserHost> host = Host();
    if (host) {
        const CefMouseEvent e = MouseEventAt(wp, lp);
        CefMouseButtonType button = MBT_LEFT;
        bool up = false;
        int count = 1;
        switch (msg) {
            case WM_LBUTTONDOWN: break;
            case WM_LBUTTONUP: up = true; break;
            case WM_LBUTTONDBLCLK: count = 2; break;
            case WM_RBUTTONDOWN: button = MBT_RIGHT; break;
            case WM_RBUTTONUP: button = MBT_RIGHT; up = true; break;
            case WM_RBUTTONDBLCLK: button = MBT_RIGHT; count = 2; break;
            case WM_MBUTTONDOWN: button = MBT_MIDDLE; break;
            case WM_MBUTTONUP: button = MBT_MIDDLE; up = true; break;
            // Can only be WM_MBUTTONDBLCLK, since ProcessSwndMessage sends nothing outside the
            // button range here.
            default: button = MBT_MIDDLE; count = 2; break;
        }
        if (msg == WM_LBUTTONDOWN && popupShown_ && e.x >= popupRect_.x && e.x < popupRect_.x + popupRect_.width)
            button = MBT_MIDDLE;
        host->SendMouseClickEvent(e, button, up, count);
    }
    SWindow* root = GetRoot();
    if (root == nullptr) return;
    SWindow* under = SWindow::FromSwnd(root->SwndFromPoint(CPoint(GET_X_LPARAM(lp), GET_Y_LPARAM(lp))));
    // With the capture held, a button can be released over another control. That control then
    // takes the focus, and the browser is told that it lost both focus and capture so that it does
    // not go on with the drag.
    if (under && under != this) {
        under->SetFocus();
        if (CefRefPtr<CefBrowserHost> h = Host()) {
            h->SendFocusEvent(false);
            STraceA("browser send capture losted");
            h->SendCaptureLostEvent();
        }
    }
}

void SCefWebView::OnWheel(WPARAM wp, LPARAM lp) {
    CefRefPtr<CefBrowserHost> host = Host();
    if (!host) return;
    const int delta = GET_WHEEL_DELTA_WPARAM(wp);
    const CRect c = GetClientRect();
    CefMouseEvent e;
    e.x = GET_X_LPARAM(lp) - c.left;
    e.y = GET_Y_LPARAM(lp) - c.top;
    e.modifiers = 0;
    // With Shift down the same delta goes to the horizontal axis, so a vertical wheel scrolls
    // sideways.
    if (WebViewKeyState(VK_SHIFT) < 0) host->SendMouseWheelEvent(e, delta, 0);
    else host->SendMouseWheelEvent(e, 0, delta);
}

BOOL SCefWebView::ProcessSwndMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    result = 0;
    switch (msg) {
        case WM_CREATE: result = OnWindowCreate(); return TRUE;
        case WM_DESTROY: {
            STraceA("webview destroy");
            if (SHostWnd* container = GetContainer()) container->RevokeDragDrop(GetSwnd());
            // The registration belongs to the host window, which other views can share. It is
            // revoked only if it is still this view's, or a target registered later would stop
            // working.
            if (dropTarget_ && dnd::RegisteredDropTarget(GetHostHwnd()) == dropTarget_)
                dnd::RevokeDragDrop(GetHostHwnd());
            CloseBrowser();
            SWindow::OnDestroy();
            return TRUE;
        }
        case WM_SIZE: OnSizeChanged(GET_X_LPARAM(lp), GET_Y_LPARAM(lp)); return TRUE;
        case WM_PAINT: PaintControl(reinterpret_cast<IRenderTarget*>(wp)); return TRUE;
        case WM_SETFOCUS:
            STraceA("set browser focus");
            if (CefRefPtr<CefBrowserHost> host = Host()) host->SendFocusEvent(true);
            return TRUE;
        case WM_KILLFOCUS:
            if (CefRefPtr<CefBrowserHost> host = Host()) host->SendFocusEvent(false);
            return TRUE;
        case WM_SHOWWINDOW:
            SWindow::OnShowWindow(static_cast<BOOL>(wp), static_cast<UINT>(lp));
            // A zero wp means the view is being hidden, which stops the browser's frames; any
            // other value starts them again.
            if (CefRefPtr<CefBrowserHost> host = Host()) host->WasHidden(wp == 0);
            return TRUE;
        case WM_MOUSEMOVE:
            OnMouse(wp, lp);
            SetCursor(cursor_);
            return TRUE;
        case WM_MOUSEWHEEL: OnWheel(wp, lp); return TRUE;
        case WM_CAPTURECHANGED:
        case WM_CANCELMODE:
            STraceA("browser send capture losted");
            if (CefRefPtr<CefBrowserHost> host = Host()) host->SendCaptureLostEvent();
            return TRUE;
        default: break;
    }
    // The button messages are consecutive, from left down to middle double click, and the wheel
    // message, handled above, comes right after them.
    if (msg >= WM_LBUTTONDOWN && msg <= WM_MBUTTONDBLCLK) {
        OnButton(msg, wp, lp);
        return TRUE;
    }
    if (msg >= 0x100 && msg <= 0x109) {
        // The messages in this range count as handled even without a browser, so they do not reach
        // the base class.
        if (CefRefPtr<CefBrowserHost> host = Host()) host->SendKeyEvent(KeyEventFromMessage(msg, wp, lp));
        return TRUE;
    }
    return SWindow::ProcessSwndMessage(msg, wp, lp, result);
}

}  // namespace SOUI
