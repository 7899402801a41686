// A deterministic in-process engine for tests: scripted pages whose page side
// runs in the same process (on the UI thread), and a record of every call the
// host made. Install it before CefInitialize; it lives until CefShutdown.
// Reports from a page reach the host's handlers at the next CefDoMessageLoopWork.
// Home thread of everything here: the UI thread (the test's). A page's
// reports (Paint, Call, LoadEnd...) may also be made from one other thread
// while the UI thread only pumps, as a real engine's threads make them.
#pragma once

#include "browser/framework.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace browserfake {

struct FakeValue {
    enum Kind { Undefined, Null, Bool, Number, String } kind = Undefined;
    bool b = false;
    double number = 0;
    std::string text;

    static FakeValue Str(const std::string& s) { FakeValue v; v.kind = String; v.text = s; return v; }
    static FakeValue Boolean(bool x) { FakeValue v; v.kind = Bool; v.b = x; return v; }
    static FakeValue Num(double x) { FakeValue v; v.kind = Number; v.number = x; return v; }
};

struct FakeCallResult {
    bool found = false;    // the function exists in the frame's current context
    bool handled = false;
    FakeValue value;
    std::string exception;
};

enum class FakeDownloadState { InProgress, Complete, Canceled };

class FakePage {
public:
    virtual ~FakePage() = default;
    virtual int browser_id() const = 0;
    virtual std::string url() const = 0;
    // A new document in a frame ("" is the main frame): OnContextCreated runs;
    // returns the names of the functions bound on its global object.
    virtual std::vector<std::string> NewContext(const std::string& frame = "") = 0;
    // The page's script calls window[function](args...) in the frame's current context.
    virtual FakeCallResult Call(const std::string& function, const std::vector<FakeValue>& args,
                                const std::string& frame = "") = 0;
    virtual void LoadEnd(int http_status = 200, const std::string& frame = "") = 0;
    // Paints width x height pixels of one BGRA colour (0xAARRGGBB).
    virtual void Paint(int width, int height, uint32_t argb, cef_paint_element_type_t type = PET_VIEW,
                       std::vector<CefRect> dirty = {}) = 0;
    virtual void PopupShow(bool show) = 0;
    virtual void PopupSize(const CefRect& rect) = 0;
    virtual void Cursor(cef_cursor_type_t type) = 0;
    // Returns the download's id; the file holds `contents` once the host placed it.
    virtual uint32_t BeginDownload(const std::string& url, const std::string& suggested_name,
                                   const std::string& contents = "data") = 0;
    virtual void UpdateDownload(uint32_t id, int64_t received, int64_t total, FakeDownloadState state) = 0;
    virtual void StartDrag(CefRefPtr<CefDragData> data, uint32_t allowed_ops, int x, int y) = 0;
    virtual void DragCursor(uint32_t op) = 0;
    // window.open: a popup browser with this page's client.
    virtual FakePage* OpenPopup(const std::string& url) = 0;
    // The page closes itself (window.close).
    virtual void CloseSelf() = 0;
};

struct FakeOptions {
    // The page process's application (its render-process handler runs the page side).
    CefRefPtr<CefApp> page_app;
};

class FakeEngine {
public:
    static FakeEngine* Install(FakeOptions options = {});
    static FakeEngine* Current();
    virtual ~FakeEngine() = default;

    // Every call the host made, in order, e.g. "1 click 10,20 left down 1".
    virtual std::vector<std::string> calls() const = 0;
    virtual void ClearCalls() = 0;
    // What CefInitialize gave the engine.
    virtual std::vector<std::pair<std::string, std::string>> switches() const = 0;
    virtual std::string subprocess_path() const = 0;
    virtual CefSettings settings() const = 0;
    virtual FakePage* page(int browser_id) = 0;
    // The window information the browser was created with (default for an unknown id).
    virtual CefWindowInfo window_info(int browser_id) const = 0;
    virtual std::vector<int> browser_ids() const = 0;
    // Page-to-host sends fail while set.
    virtual void SetSendsFail(bool fail) = 0;
    // The next browser creation fails.
    virtual void FailNextCreate() = 0;
    // Messages the host sent to the page side, as "browser name arg...".
    virtual std::vector<std::string> page_messages() const = 0;
};

}  // namespace browserfake
