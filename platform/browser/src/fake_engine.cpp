/*
 * Implements the browser engine without a browser: calls from the host side are written down as
 * text, and engine events are raised by hand through FakePage. Install places the engine in the
 * factory that CefInitialize calls; CreateBrowser then gives each HostBrowser a backend that is
 * also that browser's FakePage. Script calls run in the engine's PageRuntime, whose messages
 * travel back through SendToHost, the page map and DeliverToHost. Events go through HostBrowser's
 * Report methods, and handlers hear of them only when the UI queue is run.
 */
#include "browser/fake_engine.h"

#include "engine.h"
#include "page_runtime.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace browser_internal;

namespace browserfake {

namespace {

class FakeEngineImpl;
// Not owning; points to the engine installed last. Backends compare it with their own engine
// pointer before using that pointer, because a browser the host still holds can be destroyed after
// the engine.
FakeEngineImpl* g_current = nullptr;

// The kind is carried over by its number, so both Kind enums must give the same number to the same
// type. FromPage relies on this in the other direction.
PageValue ToPage(const FakeValue& v) {
    PageValue p;
    p.kind = static_cast<PageValue::Kind>(v.kind);
    p.b = v.b;
    p.number = v.number;
    p.text = v.text;
    return p;
}

FakeValue FromPage(const PageValue& p) {
    FakeValue v;
    v.kind = static_cast<FakeValue::Kind>(p.kind);
    v.b = p.b;
    v.number = p.number;
    v.text = p.text;
    return v;
}

// A move to x 10, y 20 with no modifiers gives "10,20 mod0".
std::string MouseText(const CefMouseEvent& e) {
    return std::to_string(e.x) + "," + std::to_string(e.y) + " mod" + std::to_string(e.modifiers);
}

const char* ButtonName(CefMouseButtonType b) {
    return b == MBT_LEFT ? "left" : b == MBT_MIDDLE ? "middle" : "right";
}

class FakeBackend;

class FakeEngineImpl : public FakeEngine, public Engine, public PageChannel {
public:
    // The runtime is built from options_, which works because options_ is declared before
    // runtime_. Without a page app the runtime gets a null handler.
    explicit FakeEngineImpl(FakeOptions o)
        : options_(std::move(o)),
          runtime_(options_.page_app ? options_.page_app->GetRenderProcessHandler() : nullptr, this) {}
    ~FakeEngineImpl() override {
        // Installing a second engine before the first was started destroys the first while
        // g_current already names the second. The comparison keeps that newer pointer.
        if (g_current == this) g_current = nullptr;
    }

    // FakeEngine
    std::vector<std::string> calls() const override { return calls_; }
    void ClearCalls() override { calls_.clear(); }
    std::vector<std::pair<std::string, std::string>> switches() const override { return config_.switches; }
    // Only CreateBrowser fills this map and nothing erases from it: a closed browser's info can
    // still be read, while the id of a popup gives a default CefWindowInfo.
    CefWindowInfo window_info(int id) const override {
        auto it = window_infos_.find(id);
        return it == window_infos_.end() ? CefWindowInfo() : it->second;
    }
    std::string subprocess_path() const override { return config_.subprocess_path; }
    CefSettings settings() const override { return config_.settings; }
    FakePage* page(int id) override;
    std::vector<int> browser_ids() const override {
        std::vector<int> ids;
        for (auto& p : pages_) ids.push_back(p.first);
        return ids;
    }
    // Concerns messages from page to host only: SendToHost then returns false before it looks for
    // the page.
    void SetSendsFail(bool fail) override { sends_fail_ = fail; }
    void FailNextCreate() override { fail_next_create_ = true; }
    std::vector<std::string> page_messages() const override { return page_messages_; }

    // Engine
    bool Start(const EngineConfig& config) override {
        config_ = config;
        return true;
    }
    bool CreateBrowser(HostBrowser* browser) override;
    void Shutdown() override {}

    // PageChannel
    bool SendToHost(int browser_id, const std::string& name, const std::vector<std::string>& args) override;

    // Each entry starts with the browser id, so a reload of browser 3 is kept as "3 reload".
    void Record(int id, const std::string& text) { calls_.push_back(std::to_string(id) + " " + text); }
    PageRuntime& runtime() { return runtime_; }
    void Unregister(int id) { pages_.erase(id); }
    void Register(int id, FakeBackend* b) { pages_[id] = b; }
    void AddPageMessage(const std::string& m) { page_messages_.push_back(m); }

private:
    FakeOptions options_;
    PageRuntime runtime_;
    EngineConfig config_;
    std::vector<std::string> calls_;
    std::map<int, CefWindowInfo> window_infos_;
    std::vector<std::string> page_messages_;
    // Not owning: each backend belongs to its HostBrowser. A backend enters itself on construction
    // and Detach takes it out, so page returns null for a closed browser.
    std::map<int, FakeBackend*> pages_;
    bool sends_fail_ = false;
    bool fail_next_create_ = false;
};

class FakeBackend : public BrowserBackend, public FakePage {
public:
    FakeBackend(FakeEngineImpl* engine, HostBrowser* host) : engine_(engine), host_(host), id_(host->GetIdentifier()) {
        engine_->Register(id_, this);
    }
    ~FakeBackend() override {
        // After Detach the entry is already gone and this second erase does nothing.
        if (g_current == engine_) engine_->Unregister(id_);
    }

    // BrowserBackend
    void Detach() override {
        // A second Detach, such as the one from the HostBrowser destructor after a close, finds
        // host_ null and leaves the runtime alone. With host_ cleared, later events raised on this
        // page are dropped.
        if (host_ && g_current == engine_) {
            engine_->runtime().CloseBrowser(id_);
            engine_->Unregister(id_);
        }
        host_ = nullptr;
    }
    void LoadUrl(const std::string& url) override {
        Record("load " + url);
        // Must come before NewContext, which reports url_ for the frame and passes it to the new
        // context.
        url_ = url;
        NewContext("");
    }
    void ExecuteJavaScript(const std::string& code, const std::string& script_url, int line) override {
        Record("js " + code + " @" + script_url + ":" + std::to_string(line));
    }
    void Reload() override {
        Record("reload");
        NewContext("");
    }
    void StopLoad() override { Record("stop"); }
    void ViewSource() override { Record("view-source"); }
    void Close(bool force) override {
        Record(std::string("close ") + (force ? "force" : "normal"));
        // The force flag changes only the recorded word. ReportClosed queues the closing, so the
        // browser is still open when this returns.
        if (host_) host_->ReportClosed();
    }
    void Resize(int w, int h, float scale) override {
        char s[32];
        // Two fixed decimals keep the text predictable: 800 by 600 at 1.5 is recorded as "resize
        // 800x600 scale 1.50".
        snprintf(s, sizeof s, "%.2f", scale);
        Record("resize " + std::to_string(w) + "x" + std::to_string(h) + " scale " + s);
    }
    void SetHidden(bool hidden) override { Record(hidden ? "hidden" : "shown"); }
    void Invalidate(cef_paint_element_type_t type) override { Record(type == PET_VIEW ? "invalidate view" : "invalidate popup"); }
    void Key(const CefKeyEvent& e) override {
        Record("key type" + std::to_string(e.type) + " code" + std::to_string(e.windows_key_code) + " char" +
               std::to_string(e.character) + " mod" + std::to_string(e.modifiers) + " sys" +
               std::to_string(e.is_system_key));
    }
    void MouseClick(const CefMouseEvent& e, CefMouseButtonType b, bool up, int count) override {
        Record("click " + MouseText(e) + " " + ButtonName(b) + (up ? " up " : " down ") + std::to_string(count));
    }
    void MouseMove(const CefMouseEvent& e, bool leave) override {
        Record("move " + MouseText(e) + (leave ? " leave" : ""));
    }
    void MouseWheel(const CefMouseEvent& e, int dx, int dy) override {
        Record("wheel " + MouseText(e) + " " + std::to_string(dx) + "," + std::to_string(dy));
    }
    void Focus(bool f) override { Record(f ? "focus" : "blur"); }
    void CaptureLost() override { Record("capture-lost"); }
    void DragEnter(CefRefPtr<CefDragData> d, const CefMouseEvent& e, uint32_t ops) override {
        Record("drag-enter " + MouseText(e) + " ops" + std::to_string(ops) + " text=" +
               d->GetFragmentText().ToString() + " link=" + d->GetLinkURL().ToString());
    }
    void DragOver(const CefMouseEvent& e, uint32_t ops) override {
        Record("drag-over " + MouseText(e) + " ops" + std::to_string(ops));
    }
    void DragLeave() override { Record("drag-leave"); }
    void Drop(const CefMouseEvent& e) override { Record("drop " + MouseText(e)); }
    void DragSourceEnded(int x, int y, uint32_t op) override {
        Record("drag-source-ended " + std::to_string(x) + "," + std::to_string(y) + " op" + std::to_string(op));
    }
    void DragSourceSystemEnded() override { Record("drag-source-system-ended"); }
    bool SendToPage(const std::string& name, const std::vector<std::string>& args) override {
        std::string m = std::to_string(id_) + " " + name;
        for (auto& a : args) m += " " + a;
        // Noted before delivery, so this message stands ahead of any that its delivery causes. The
        // result is true whatever DeliverMessage returns.
        engine_->AddPageMessage(m);
        return engine_->runtime().DeliverMessage(id_, name, args) || true;
    }
    bool DownloadFinish(uint32_t id, const std::string& path) override {
        Record("download-finish " + std::to_string(id) + " " + path);
        // Writes what BeginDownload stored under this id, replacing an existing file. If the file
        // cannot be opened, the false result makes ReportDownloadUpdate mark the item as
        // cancelled.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << download_contents_[id];
        return static_cast<bool>(out);
    }
    void DownloadCancel(uint32_t id) override { Record("download-cancel " + std::to_string(id)); }

    // FakePage
    int browser_id() const override { return id_; }
    std::string url() const override { return url_; }
    // Gives a frame a fresh script context and returns the functions found in it. An empty frame
    // name means the main frame, whose key "main" must match the one given to AttachBackend, or
    // the host would see two different frames.
    std::vector<std::string> NewContext(const std::string& frame) override {
        if (!host_) return {};
        std::string key = frame.empty() ? "main" : frame;
        host_->ReportFrame(key, url_, frame.empty());
        auto nc = engine_->runtime().CreateContext(id_, host_->IsPopup(), key, frame.empty(), url_);
        // Replaces the frame's earlier context id, so Call reaches the newest context after a load
        // or reload.
        contexts_[key] = nc.id;
        return nc.functions;
    }
    FakeCallResult Call(const std::string& function, const std::vector<FakeValue>& args,
                        const std::string& frame) override {
        FakeCallResult out;
        auto it = contexts_.find(frame.empty() ? "main" : frame);
        // A frame that never had a context gives the untouched default result, and the runtime is
        // not asked.
        if (it == contexts_.end()) return out;
        std::vector<PageValue> pargs;
        for (auto& a : args) pargs.push_back(ToPage(a));
        PageCallResult r = engine_->runtime().Call(it->second, function, pargs);
        out.found = r.found;
        out.handled = r.handled;
        out.value = FromPage(r.value);
        out.exception = r.exception;
        return out;
    }
    void LoadEnd(int status, const std::string& frame) override {
        if (host_) host_->ReportLoadEnd(frame.empty() ? "main" : frame, status);
    }
    void Paint(int w, int h, uint32_t argb, cef_paint_element_type_t type, std::vector<CefRect> dirty) override {
        if (!host_ || w <= 0 || h <= 0) return;
        // Every pixel gets the same colour, lowest byte first, which is BGRA order: 0xFF112233 is
        // stored as 33 22 11 FF. The width is widened to size_t before multiplying so that the
        // product is not computed in int.
        auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < px->size(); i += 4) {
            (*px)[i] = argb & 0xff;
            (*px)[i + 1] = (argb >> 8) & 0xff;
            (*px)[i + 2] = (argb >> 16) & 0xff;
            (*px)[i + 3] = (argb >> 24) & 0xff;
        }
        host_->ReportPaint(type, px, w, h, std::move(dirty));
    }
    void PopupShow(bool show) override {
        if (host_) host_->ReportPopupShow(show);
    }
    void PopupSize(const CefRect& r) override {
        if (host_) host_->ReportPopupSize(r);
    }
    void Cursor(cef_cursor_type_t t) override {
        if (host_) host_->ReportCursor(t);
    }
    uint32_t BeginDownload(const std::string& url, const std::string& name, const std::string& contents) override {
        uint32_t id = next_download_++;
        // Kept on the page until DownloadFinish writes it; ids count up from 1 separately for each
        // page.
        download_contents_[id] = contents;
        if (host_) host_->ReportDownloadBegin(id, url, name);
        return id;
    }
    void UpdateDownload(uint32_t id, int64_t received, int64_t total, FakeDownloadState state) override {
        if (host_) host_->ReportDownloadUpdate(id, received, total, static_cast<DownloadState>(state));
    }
    void StartDrag(CefRefPtr<CefDragData> data, uint32_t ops, int x, int y) override {
        if (host_) host_->ReportStartDragging(data, ops, x, y);
    }
    void DragCursor(uint32_t op) override {
        if (host_) host_->ReportDragCursor(op);
    }
    // Plays the engine's part in opening a window: makes the browser, attaches a backend and
    // announces it. The returned pointer is owned by the popup browser and lives no longer than
    // that browser.
    FakePage* OpenPopup(const std::string& url) override {
        if (!host_) return nullptr;
        CefRefPtr<HostBrowser> popup = host_->MakePopup();
        auto backend = std::make_unique<FakeBackend>(engine_, popup.get());
        FakeBackend* raw = backend.get();
        popup->AttachBackend(std::move(backend), "main");
        // Comes before NewContext, so that OnAfterCreated is queued ahead of any message the
        // popup's page sends while its context is being made.
        AnnouncePopup(popup);
        raw->url_ = url;
        raw->NewContext("");
        return raw;
    }
    void CloseSelf() override {
        if (host_) host_->ReportClosed();
    }

    bool DeliverToHost(const std::string& name, const std::vector<std::string>& args) {
        // After Detach there is no host to tell, and the false travels back through SendToHost to
        // the page runtime.
        if (!host_) return false;
        host_->ReportProcessMessage(name, args);
        return true;
    }

private:
    void Record(const std::string& s) { engine_->Record(id_, s); }

    FakeEngineImpl* engine_;
    HostBrowser* host_;
    int id_;
    std::string url_;
    std::map<std::string, int> contexts_;
    std::map<uint32_t, std::string> download_contents_;
    uint32_t next_download_ = 1;
};

FakePage* FakeEngineImpl::page(int id) {
    auto it = pages_.find(id);
    return it == pages_.end() ? nullptr : it->second;
}

bool FakeEngineImpl::CreateBrowser(HostBrowser* browser) {
    // The request to fail is used up by one attempt, which leaves neither a recorded call nor a
    // window info behind.
    if (fail_next_create_) {
        fail_next_create_ = false;
        return false;
    }
    Record(browser->GetIdentifier(), "create");
    window_infos_[browser->GetIdentifier()] = browser->window_info();
    // The browser takes ownership of the backend. CreateBrowserSync checks for it afterwards and
    // gives up on a browser without one.
    browser->AttachBackend(std::make_unique<FakeBackend>(this, browser), "main");
    return true;
}

bool FakeEngineImpl::SendToHost(int browser_id, const std::string& name, const std::vector<std::string>& args) {
    if (sends_fail_) return false;
    auto it = pages_.find(browser_id);
    if (it == pages_.end()) return false;
    return it->second->DeliverToHost(name, args);
}

}  // namespace

FakeEngine* FakeEngine::Current() { return g_current; }

FakeEngine* FakeEngine::Install(FakeOptions options) {
    auto engine = std::make_unique<FakeEngineImpl>(std::move(options));
    FakeEngineImpl* raw = engine.get();
    g_current = raw;
    auto holder = std::make_shared<std::unique_ptr<FakeEngineImpl>>(std::move(engine));
    // The engine sits in a shared holder because std::function needs a copyable target and a
    // unique_ptr is not copyable. The first call moves the engine out; another call would return
    // null, which CefInitialize treats as a failed start.
    SetEngineFactory([holder]() -> std::unique_ptr<Engine> { return std::move(*holder); });
    return raw;
}

}  // namespace browserfake
