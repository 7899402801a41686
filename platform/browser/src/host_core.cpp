// The host side shared by both engines: initialisation, the UI-thread task
// queue, and the browser object that turns engine reports into handler calls.
#include "engine.h"
#include "png_frame.h"
#include "text.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace browser_internal {

namespace {

// Held whenever g_queue, g_quit, g_pump_handler or g_work_announced is read or changed. Tasks and
// the pump hook run without it, since both may post again.
std::mutex g_queue_mutex;
std::condition_variable g_queue_cv;
std::deque<std::function<void()>> g_queue;
bool g_quit = false;
// The host's pump hook, and whether it was told of work that no
// CefDoMessageLoopWork has taken yet (one notice per pass, however much arrives).
CefRefPtr<CefBrowserProcessHandler> g_pump_handler;
bool g_work_announced = false;
std::thread::id g_ui_thread;
bool g_initialized = false;

// Empty means the Chromium engine is used. CefShutdown empties it, so a replacement factory has to
// be set again before each CefInitialize.
EngineFactory g_factory;
std::unique_ptr<Engine> g_engine;
EngineConfig g_config;
std::mutex g_log_mutex;
std::map<int, CefRefPtr<HostBrowser>> g_browsers;  // UI thread
std::atomic<int> g_next_id{1};  // popups are numbered on the engine's threads

// True for anything stat can reach, folders included. Links are followed, so "/proc/self/exe"
// passes.
bool FileExists(const std::string& p) {
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0;
}

std::string ExecutableFolder() {
    char buf[4096];
    // readlink adds no terminating zero, so the text is built from the returned length. For
    // "/opt/app/host" the result is "/opt/app/", with the slash kept so that a bare name can be
    // appended directly.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

// A bare name lies beside the running program, as the installation keeps them.
std::string ResolveSubprocess(std::string path) {
    if (path.empty()) return "";
    if (path.find('/') == std::string::npos) path = ExecutableFolder() + path;
    if (FileExists(path)) return path;
    const std::string exe = ".exe";
    // A host may still name the program with its Windows ending. With "page.exe" and a program in
    // "/opt/app/", "/opt/app/page.exe" is tried first and then "/opt/app/page"; if neither exists
    // the result is empty.
    if (path.size() > exe.size() && path.compare(path.size() - exe.size(), exe.size(), exe) == 0) {
        std::string bare = path.substr(0, path.size() - exe.size());
        if (FileExists(bare)) return bare;
    }
    return "";
}

}  // namespace

void SetEngineFactory(EngineFactory factory) { g_factory = std::move(factory); }
// Owned by g_engine; null before CefInitialize makes an engine and after CefShutdown.
Engine* CurrentEngine() { return g_engine.get(); }

// The UI thread is whichever thread called CefInitialize. Outside the initialised span the answer
// is false on every thread.
bool OnUiThread() { return g_initialized && std::this_thread::get_id() == g_ui_thread; }

// Queues a task for the UI thread from any thread. It serves both ways of running the loop: the
// condition variable wakes CefRunMessageLoop, and the pump hook tells a host that calls
// CefDoMessageLoopWork itself. Three posts before the next pass cause one notice.
bool PostUi(std::function<void()> task) {
    CefRefPtr<CefBrowserProcessHandler> announce;
    {
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        // Checked under the lock with which CefShutdown empties the queue, so no task can slip in
        // afterwards. On false the task is dropped without running.
        if (!g_initialized) return false;
        g_queue.push_back(std::move(task));
        g_queue_cv.notify_one();
        if (g_pump_handler && !g_work_announced) {
            g_work_announced = true;
            announce = g_pump_handler;
        }
    }
    // Outside the lock: the host's hook posts to its own queue.
    if (announce) announce->OnScheduleMessagePumpWork(0);
    return true;
}

void Log(cef_log_severity_t severity, const std::string& line) {
    if (severity == LOGSEVERITY_DISABLE) return;
    // The default setting counts as INFO, so less severe lines are dropped unless the host asks
    // for them.
    const cef_log_severity_t floor =
        g_config.settings.log_severity == LOGSEVERITY_DEFAULT ? LOGSEVERITY_INFO : g_config.settings.log_severity;
    if (severity < floor) return;
    std::string path = g_config.settings.log_file.ToString();
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // A path that is not a writable file (a folder, say) only loses the log.
    std::ofstream out(path, std::ios::app);
    if (out) out << "[browser] " << line << "\n";
}

// Ids start at 1 and are not reused, not even after a shutdown or a failed creation.
int NextBrowserId() { return g_next_id++; }
// This reference keeps an open browser alive even if the host drops its own. ReportClosed and
// CefShutdown take it away.
void RegisterBrowser(CefRefPtr<HostBrowser> browser) { g_browsers[browser->GetIdentifier()] = browser; }

void AnnouncePopup(CefRefPtr<HostBrowser> popup) {
    // Posted before ReportCreated posts its own task, so the popup is already registered when
    // OnAfterCreated runs. The task's reference keeps the popup alive until then.
    PostUi([popup]() { RegisterBrowser(popup); });
    popup->ReportCreated();
}

// ---------------------------------------------------------------------------
// Frames of the host side

namespace {

// The browser holds its frames by reference, so a frame points back with a plain pointer; a
// counted one would form a cycle and neither would be freed. A frame the host keeps longer than
// the browser stays usable, but its calls do nothing.
class HostFrame : public CefFrame {
public:
    HostFrame(HostBrowser* browser, std::string key, int64_t id, bool is_main)
        : browser_(browser), key_(std::move(key)), id_(id), main_(is_main) {}
    // Turns false when the browser object is destroyed, not already when it closes, since only the
    // HostBrowser destructor detaches frames.
    bool IsValid() override { return browser_ != nullptr; }
    bool IsMain() override { return main_; }
    int64_t GetIdentifier() override { return id_; }
    CefString GetName() override { return ""; }
    CefString GetURL() override { return browser_ ? CefString(browser_->FrameUrl(key_)) : CefString(); }
    CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
    void LoadURL(const CefString& url) override {
        if (browser_) browser_->FrameLoadUrl(key_, url.ToString());
    }
    void ExecuteJavaScript(const CefString& code, const CefString& url, int line) override {
        if (browser_) browser_->FrameExecute(key_, code.ToString(), url.ToString(), line);
    }
    void ViewSource() override {
        if (browser_) browser_->FrameViewSource();
    }
    CefRefPtr<CefV8Context> GetV8Context() override { return nullptr; }
    void Detach() { browser_ = nullptr; }

private:
    HostBrowser* browser_;  // cleared when the browser goes
    std::string key_;
    int64_t id_;
    bool main_;
    IMPLEMENT_REFCOUNTING(HostFrame);
};

// Shared by all browsers, which can create frames on different threads at once; hence atomic,
// although each browser also holds its own frame lock.
std::atomic<int64_t> g_next_frame_id{1};

}  // namespace

// ---------------------------------------------------------------------------
// Downloads

class DownloadItemImpl : public CefDownloadItem {
public:
    DownloadItemImpl(uint32_t id, std::string url, std::string suggested)
        : id_(id), url_(std::move(url)), suggested_(std::move(suggested)) {}
    bool IsValid() override { return true; }
    bool IsInProgress() override { return state == DownloadState::InProgress; }
    bool IsComplete() override { return state == DownloadState::Complete; }
    bool IsCanceled() override { return state == DownloadState::Canceled; }
    int GetPercentComplete() override {
        // Multiplies before dividing, or integer division would give 0 until the end: 50 of 200
        // bytes is 25. An unknown or zero total gives -1.
        return total > 0 ? static_cast<int>(received * 100 / total) : -1;
    }
    int64_t GetTotalBytes() override { return total; }
    int64_t GetReceivedBytes() override { return received; }
    CefString GetFullPath() override { return full_path; }
    uint32_t GetId() override { return id_; }
    CefString GetURL() override { return url_; }
    CefString GetSuggestedFileName() override { return suggested_; }

    // These fields are public for the code here, while the host sees the item through the
    // read-only CefDownloadItem interface. ReportDownloadUpdate changes the state and the byte
    // counts on the UI thread.
    DownloadState state = DownloadState::InProgress;
    int64_t received = 0, total = 0;
    bool path_chosen = false;
    std::string target_path;  // chosen by the host
    std::string full_path;    // where the file is once complete

private:
    uint32_t id_;
    std::string url_, suggested_;
    IMPLEMENT_REFCOUNTING(DownloadItemImpl);
};

namespace {

// Keeps what follows the last slash or backslash, so a suggested name cannot lead out of the
// download folder: "a/b.txt" becomes "b.txt". A name such as "dir/" leaves nothing and becomes
// "download".
std::string SafeFileName(const std::string& name) {
    std::string n = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    if (n.empty() || n == "." || n == "..") n = "download";
    return n;
}

// A variable that is set but empty counts as unset. With HOME as "/home/user" the result is
// "/home/user/Downloads", and without either variable "/tmp/Downloads".
std::string DefaultDownloadFolder() {
    const char* xdg = getenv("XDG_DOWNLOAD_DIR");
    if (xdg && *xdg) return xdg;
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/Downloads";
}

// Holds the item, so the host may answer after OnBeforeDownload has returned. The answer has to
// come before the engine reports completion; otherwise ReportDownloadUpdate cancels the download.
class BeforeDownloadCallback : public CefBeforeDownloadCallback {
public:
    explicit BeforeDownloadCallback(CefRefPtr<DownloadItemImpl> item) : item_(item) {}
    void Continue(const CefString& path, bool /*show_dialog*/) override {
        // The first answer wins: a later call cannot move a download whose place is settled.
        if (item_->path_chosen) return;
        item_->path_chosen = true;
        std::string p = path.ToString();
        if (p.empty()) {
            std::string folder = DefaultDownloadFolder();
            // The result is not looked at, because the folder usually exists already. If it could
            // not be made, DownloadFinish fails later and the item ends as cancelled.
            mkdir(folder.c_str(), 0700);
            p = folder + "/" + SafeFileName(item_->GetSuggestedFileName().ToString());
        }
        // Only remembered here; the file is put there by DownloadFinish when the download
        // completes.
        item_->target_path = p;
    }

private:
    CefRefPtr<DownloadItemImpl> item_;
    IMPLEMENT_REFCOUNTING(BeforeDownloadCallback);
};

class DownloadItemCallback : public CefDownloadItemCallback {
public:
    DownloadItemCallback(CefRefPtr<HostBrowser> browser, uint32_t id) : browser_(browser), id_(id) {}
    void Cancel() override {
        CefRefPtr<HostBrowser> b = browser_;
        uint32_t id = id_;
        // Captures copies and not this callback, which the host may release before a posted task
        // runs. The copied reference also keeps the browser alive until then.
        auto run = [b, id]() {
            if (b->backend()) b->backend()->DownloadCancel(id);
        };
        if (OnUiThread()) run();
        else PostUi(run);
    }

private:
    CefRefPtr<HostBrowser> browser_;
    uint32_t id_;
    IMPLEMENT_REFCOUNTING(DownloadItemCallback);
};

}  // namespace

// ---------------------------------------------------------------------------
// HostBrowser

HostBrowser::HostBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, bool popup)
    : id_(id), client_(client), info_(info), popup_(popup) {}

HostBrowser::~HostBrowser() {
    // The backend holds a plain pointer to this browser and must let go of it first. The frames
    // are detached for the same reason, since the host may still hold some.
    if (backend_) backend_->Detach();
    for (auto& f : frames_) static_cast<HostFrame*>(f.second.get())->Detach();
}

// The closing used by CefShutdown: like ReportClosed it cuts the ties to engine and client, but
// OnBeforeClose is not called. Setting closed_ first makes reports still in the queue do nothing.
void HostBrowser::Abandon() {
    closed_ = true;
    if (backend_) backend_->Detach();
    client_ = nullptr;
    last_view_.reset();
    last_encoded_.reset();
    downloads_.clear();
}

void HostBrowser::AttachBackend(std::unique_ptr<BrowserBackend> backend, const std::string& main_frame_key) {
    backend_ = std::move(backend);
    // Has to be set before frames are created, because FrameFor compares keys with it to recognise
    // the main frame.
    main_frame_key_ = main_frame_key;
    FrameFor(main_frame_key, true);
}

CefRect HostBrowser::QueryViewRect() {
    CefRect r;
    CefRefPtr<CefRenderHandler> rh = client_ ? client_->GetRenderHandler() : nullptr;
    // A handler that answers with an empty size is passed over like one that does not answer. For
    // example, 0 by 0 from the handler and a window info of 1024 by 0 end in the default of 800 by
    // 600.
    if (rh && rh->GetViewRect(this, r) && r.width > 0 && r.height > 0) return r;
    if (info_.width > 0 && info_.height > 0) return CefRect(0, 0, info_.width, info_.height);
    return CefRect(0, 0, 800, 600);
}

float HostBrowser::QueryScale() {
    CefScreenInfo si;
    CefRefPtr<CefRenderHandler> rh = client_ ? client_->GetRenderHandler() : nullptr;
    // A factor of zero or less counts as no answer, leaving a scale of 1.
    if (rh && rh->GetScreenInfo(this, si) && si.device_scale_factor > 0) return si.device_scale_factor;
    return 1.0f;
}

// The route by which engine reports reach the client's handlers, from any thread. The task holds a
// reference, so the browser outlives the wait in the queue.
void HostBrowser::Deliver(std::function<void(HostBrowser*)> fn) {
    CefRefPtr<HostBrowser> self = this;
    PostUi([self, fn]() {
        // Tested when the task runs, not when it is posted, so reports queued before a close are
        // dropped after it.
        if (!self->closed_) fn(self.get());
    });
}

// Returns the one frame object for a key, creating it on first use, so a frame keeps its id across
// navigations. The lock is needed because engine threads report frames while the UI thread asks
// for them.
CefRefPtr<CefFrame> HostBrowser::FrameFor(const std::string& key, bool is_main) {
    std::lock_guard<std::mutex> lock(frames_mutex_);
    auto it = frames_.find(key);
    if (it != frames_.end()) return it->second;
    // is_main counts only at creation. Comparing the key as well lets ReportLoadEnd pass false for
    // any frame and still get a proper main frame.
    CefRefPtr<CefFrame> f = new HostFrame(this, key, g_next_frame_id++, is_main || key == main_frame_key_);
    frames_[key] = f;
    return f;
}

std::string HostBrowser::FrameUrl(const std::string& key) {
    std::lock_guard<std::mutex> lock(frames_mutex_);
    auto it = frame_urls_.find(key);
    return it == frame_urls_.end() ? "" : it->second;
}

CefRefPtr<CefFrame> HostBrowser::GetMainFrame() {
    // Hosts must expect null here once the browser has closed.
    if (closed_ || !backend_) return nullptr;
    return FrameFor(main_frame_key_, true);
}

void HostBrowser::FrameLoadUrl(const std::string&, const std::string& url) {
    // Both tests are needed: after a close backend_ is still set but detached, and only closed_
    // tells the difference.
    if (backend_ && !closed_) backend_->LoadUrl(url);
}
void HostBrowser::FrameExecute(const std::string&, const std::string& code, const std::string& url, int line) {
    if (backend_ && !closed_) backend_->ExecuteJavaScript(code, url, line);
}
void HostBrowser::FrameViewSource() {
    if (backend_ && !closed_) backend_->ViewSource();
}

void HostBrowser::Reload() {
    if (backend_ && !closed_) backend_->Reload();
}
void HostBrowser::StopLoad() {
    if (backend_ && !closed_) backend_->StopLoad();
}

bool HostBrowser::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
    if (target != PID_RENDERER || !message || !backend_ || closed_) return false;
    std::vector<std::string> args;
    CefRefPtr<CefListValue> list = message->GetArgumentList();
    // Arguments travel as strings only; each list entry is read with GetString.
    for (size_t i = 0; i < list->GetSize(); ++i) args.push_back(list->GetString(i).ToString());
    return backend_->SendToPage(message->GetName().ToString(), args);
}

void HostBrowser::CloseBrowser(bool force_close) {
    if (!OnUiThread()) {
        CefRefPtr<HostBrowser> self = this;
        // Posts itself again, so the backend's Close is called on the UI thread. closed_ is not
        // set here: the browser stays open until the engine answers with ReportClosed.
        PostUi([self, force_close]() { self->CloseBrowser(force_close); });
        return;
    }
    if (backend_ && !closed_) backend_->Close(force_close);
}

void HostBrowser::WasResized() {
    if (!backend_ || closed_) return;
    CefRect r = QueryViewRect();
    // The notice carries no size, so the current one is asked of the handler. Width and height go
    // on unscaled, with the scale beside them.
    backend_->Resize(r.width, r.height, QueryScale());
}
void HostBrowser::WasHidden(bool hidden) {
    if (backend_ && !closed_) backend_->SetHidden(hidden);
}
void HostBrowser::Invalidate(cef_paint_element_type_t type) {
    if (!backend_ || closed_) return;
    backend_->Invalidate(type);
    // The engine paints only on change; a requested repaint gives the last view again.
    // The last view is the one at delivery: a newer frame already queued (say of a
    // new size) must not be followed by the one it replaced.
    if (type == PET_VIEW && (last_view_ || last_encoded_)) {
        Deliver([](HostBrowser* b) {
            auto pixels = b->last_view_;
            int w = b->last_width_, h = b->last_height_;
            // At most one of the two forms is kept by ReportPaint. An encoded view is decoded anew
            // for each request and the pixels are not stored; if decoding fails, no repaint is
            // given.
            if (!pixels && b->last_encoded_) {
                pixels = std::make_shared<std::vector<uint8_t>>();
                if (!DecodePngToBgra(*b->last_encoded_, *pixels, w, h)) return;
            }
            CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
            if (rh && pixels) rh->OnPaint(b, PET_VIEW, {CefRect(0, 0, w, h)}, pixels->data(), w, h);
        });
    }
}

void HostBrowser::SendKeyEvent(const CefKeyEvent& event) {
    if (!backend_ || closed_) return;
    CefRefPtr<CefKeyboardHandler> kh = client_ ? client_->GetKeyboardHandler() : nullptr;
    bool shortcut = false;
    // A handler that returns true has consumed the key, and the page never sees it.
    if (kh && kh->OnPreKeyEvent(this, event, nullptr, &shortcut)) return;
    // Asked again because the handler may have closed the browser or shut everything down in the
    // meantime.
    if (!backend_ || closed_) return;
    backend_->Key(event);
}
void HostBrowser::SendMouseClickEvent(const CefMouseEvent& e, CefMouseButtonType t, bool up, int count) {
    if (backend_ && !closed_) backend_->MouseClick(e, t, up, count);
}
void HostBrowser::SendMouseMoveEvent(const CefMouseEvent& e, bool leave) {
    if (backend_ && !closed_) backend_->MouseMove(e, leave);
}
void HostBrowser::SendMouseWheelEvent(const CefMouseEvent& e, int dx, int dy) {
    if (backend_ && !closed_) backend_->MouseWheel(e, dx, dy);
}
void HostBrowser::SendFocusEvent(bool set_focus) {
    if (backend_ && !closed_) backend_->Focus(set_focus);
}
void HostBrowser::SendCaptureLostEvent() {
    if (backend_ && !closed_) backend_->CaptureLost();
}
void HostBrowser::DragTargetDragEnter(CefRefPtr<CefDragData> d, const CefMouseEvent& e, cef_drag_operations_mask_t o) {
    if (backend_ && !closed_ && d) backend_->DragEnter(d, e, o);
}
void HostBrowser::DragTargetDragOver(const CefMouseEvent& e, cef_drag_operations_mask_t o) {
    if (backend_ && !closed_) backend_->DragOver(e, o);
}
void HostBrowser::DragTargetDragLeave() {
    if (backend_ && !closed_) backend_->DragLeave();
}
void HostBrowser::DragTargetDrop(const CefMouseEvent& e) {
    if (backend_ && !closed_) backend_->Drop(e);
}
void HostBrowser::DragSourceEndedAt(int x, int y, cef_drag_operations_mask_t op) {
    if (backend_ && !closed_) backend_->DragSourceEnded(x, y, op);
}
void HostBrowser::DragSourceSystemDragEnded() {
    if (backend_ && !closed_) backend_->DragSourceSystemEnded();
}

// --- reports ---------------------------------------------------------------

void HostBrowser::ReportCreated() {
    // Being queued, OnAfterCreated does not run inside CreateBrowserSync; the host has the
    // returned browser before the call comes.
    Deliver([](HostBrowser* b) {
        CefRefPtr<CefLifeSpanHandler> h = b->client_ ? b->client_->GetLifeSpanHandler() : nullptr;
        if (h) h->OnAfterCreated(b);
    });
}

void HostBrowser::ReportClosed() {
    CefRefPtr<HostBrowser> self = this;
    PostUi([self]() {
        // A close can be reported more than once, for instance by two Close calls before the queue
        // runs. Only the first one counts, so OnBeforeClose comes once.
        if (self->closed_) return;
        // Set before the handler is called, so that anything OnBeforeClose asks of this browser no
        // longer reaches the engine.
        self->closed_ = true;
        // The engine must not report to this browser any more before it may go.
        if (self->backend_) self->backend_->Detach();
        CefRefPtr<CefLifeSpanHandler> h = self->client_ ? self->client_->GetLifeSpanHandler() : nullptr;
        if (h) h->OnBeforeClose(self.get());
        self->client_ = nullptr;  // clients often hold their browser: the cycle ends here
        self->last_view_.reset();
        self->last_encoded_.reset();
        self->downloads_.clear();
        // Drops the registry's reference last. The task's own reference keeps the object alive
        // until the task is destroyed, even if the host holds none.
        g_browsers.erase(self->id_);
    });
}

void HostBrowser::ReportPaint(cef_paint_element_type_t type, std::shared_ptr<std::vector<uint8_t>> bgra, int width,
                              int height, std::vector<CefRect> dirty, std::shared_ptr<const std::string> encoded) {
    // Handlers read width times height times 4 bytes from the buffer, so a shorter one is refused:
    // 800 by 600 needs 1,920,000 bytes.
    if (!bgra || width <= 0 || height <= 0 || bgra->size() < static_cast<size_t>(width) * height * 4) return;
    Deliver([type, bgra, width, height, dirty, encoded](HostBrowser* b) {
        if (type == PET_VIEW) {
            // Remembered for Invalidate, for the view only and not for popups. When the engine
            // supplies the encoded picture that is kept in place of the pixels, and the other form
            // is cleared so that an old frame cannot return.
            b->last_view_ = encoded ? nullptr : bgra;
            b->last_encoded_ = encoded;
            b->last_width_ = width;
            b->last_height_ = height;
        }
        CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
        if (rh) {
            // No dirty rectangles means that the whole picture changed.
            std::vector<CefRect> d = dirty.empty() ? std::vector<CefRect>{CefRect(0, 0, width, height)} : dirty;
            rh->OnPaint(b, type, d, bgra->data(), width, height);
        }
    });
}

void HostBrowser::ReportFrame(const std::string& key, const std::string& url, bool is_main) {
    // Called before taking the lock, because FrameFor takes the same mutex and a std::mutex cannot
    // be locked twice by one thread.
    FrameFor(key, is_main);
    std::lock_guard<std::mutex> lock(frames_mutex_);
    // Stored at once and not queued, so the address is already in place when a load end reported
    // afterwards reaches its handler.
    frame_urls_[key] = url;
}

void HostBrowser::ReportLoadEnd(const std::string& key, int status) {
    Deliver([key, status](HostBrowser* b) {
        CefRefPtr<CefLoadHandler> h = b->client_ ? b->client_->GetLoadHandler() : nullptr;
        if (h) h->OnLoadEnd(b, b->FrameFor(key, false), status);
    });
}

void HostBrowser::ReportProcessMessage(const std::string& name, std::vector<std::string> args) {
    Deliver([name, args](HostBrowser* b) {
        if (!b->client_) return;
        CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(name);
        CefRefPtr<CefListValue> list = m->GetArgumentList();
        // Sizes the list first, so that every index set below exists.
        list->SetSize(args.size());
        for (size_t i = 0; i < args.size(); ++i) list->SetString(i, args[i]);
        b->client_->OnProcessMessageReceived(b, PID_RENDERER, m);
    });
}

void HostBrowser::ReportCursor(cef_cursor_type_t type) {
    Deliver([type](HostBrowser* b) {
        CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
        // The handle is only the type's number cast over, not a cursor of the window system.
        if (rh) rh->OnCursorChange(b, static_cast<CefCursorHandle>(type), type, CefCursorInfo());
    });
}

void HostBrowser::ReportPopupShow(bool show) {
    Deliver([show](HostBrowser* b) {
        CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
        if (rh) rh->OnPopupShow(b, show);
    });
}

void HostBrowser::ReportPopupSize(const CefRect& rect) {
    Deliver([rect](HostBrowser* b) {
        CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
        if (rh) rh->OnPopupSize(b, rect);
    });
}

void HostBrowser::ReportStartDragging(CefRefPtr<CefDragData> data, uint32_t ops, int x, int y) {
    Deliver([data, ops, x, y](HostBrowser* b) {
        CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
        bool started = rh && rh->StartDragging(b, data, static_cast<cef_drag_operations_mask_t>(ops), x, y);
        // A drag nobody takes ends at once, so the page does not wait for it.
        if (!started && b->backend_) {
            b->backend_->DragSourceEnded(x, y, DRAG_OPERATION_NONE);
            b->backend_->DragSourceSystemEnded();
        }
    });
}

void HostBrowser::ReportDragCursor(uint32_t op) {
    Deliver([op](HostBrowser* b) {
        CefRefPtr<CefRenderHandler> rh = b->client_ ? b->client_->GetRenderHandler() : nullptr;
        if (rh) rh->UpdateDragCursor(b, static_cast<cef_drag_operations_mask_t>(op));
    });
}

void HostBrowser::ReportDownloadBegin(uint32_t id, const std::string& url, const std::string& suggested) {
    Deliver([id, url, suggested](HostBrowser* b) {
        CefRefPtr<DownloadItemImpl> item = new DownloadItemImpl(id, url, suggested);
        // Entered before the handler is asked, because updates for an id that is not in the map
        // are ignored.
        b->downloads_[id] = item;
        CefRefPtr<CefDownloadHandler> h = b->client_ ? b->client_->GetDownloadHandler() : nullptr;
        if (!h) {
            // Without a handler nobody chose a place: the download is dropped.
            b->downloads_.erase(id);
            if (b->backend_) b->backend_->DownloadCancel(id);
            return;
        }
        h->OnBeforeDownload(b, item.get(), suggested, new BeforeDownloadCallback(item));
    });
}

void HostBrowser::ReportDownloadUpdate(uint32_t id, int64_t received, int64_t total, DownloadState state) {
    Deliver([id, received, total, state](HostBrowser* b) {
        auto it = b->downloads_.find(id);
        if (it == b->downloads_.end()) return;
        // A reference of its own, so the item survives if the handler's actions or the erase below
        // remove it from the map.
        CefRefPtr<DownloadItemImpl> item = it->second;
        item->received = received;
        item->total = total;
        // The engine's word that all data arrived is not yet success. The item becomes complete
        // only if a place was chosen and DownloadFinish put the file there; the other two cases
        // turn into cancelled.
        if (state == DownloadState::Complete) {
            if (!item->path_chosen) {
                // The host never said where: nothing is kept.
                if (b->backend_) b->backend_->DownloadCancel(id);
                item->state = DownloadState::Canceled;
            } else if (b->backend_ && b->backend_->DownloadFinish(id, item->target_path)) {
                item->state = DownloadState::Complete;
                item->full_path = item->target_path;
            } else {
                Log(LOGSEVERITY_ERROR, "download could not be placed at " + item->target_path);
                item->state = DownloadState::Canceled;
            }
        } else {
            item->state = state;
        }
        CefRefPtr<CefDownloadHandler> h = b->client_ ? b->client_->GetDownloadHandler() : nullptr;
        if (h) h->OnDownloadUpdated(b, item.get(), new DownloadItemCallback(b, id));
        // The handler has now heard of the final state once, and later updates for the id are
        // ignored. Erasing by id and not by the iterator matters, since the handler call may have
        // changed the map.
        if (item->state != DownloadState::InProgress) b->downloads_.erase(id);
    });
}

// The popup shares its opener's client and window info. It has no backend and is not registered
// yet; the caller has to attach one and then call AnnouncePopup.
CefRefPtr<HostBrowser> HostBrowser::MakePopup() {
    CefWindowInfo info = info_;
    CefRefPtr<HostBrowser> popup = new HostBrowser(NextBrowserId(), client_, info, true);
    return popup;
}

}  // namespace browser_internal

// ---------------------------------------------------------------------------
// Entry points

using namespace browser_internal;

namespace {

// Wraps a plain function as a task, so both CefPostTask forms share the same checks.
class FunctionTask : public CefTask {
public:
    explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}
    void Execute() override { f_(); }

private:
    std::function<void()> f_;
    IMPLEMENT_REFCOUNTING(FunctionTask);
};

}  // namespace

// The UI thread is the only one known here, so asking about another gives false.
bool CefCurrentlyOn(CefThreadId thread) { return thread == TID_UI && OnUiThread(); }

bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task) {
    // Other threads have no queue; the task is refused and does not run elsewhere instead.
    if (thread != TID_UI || !task) return false;
    return PostUi([task]() { task->Execute(); });
}

bool CefPostTask(CefThreadId thread, std::function<void()> task) {
    return CefPostTask(thread, CefRefPtr<CefTask>(new FunctionTask(std::move(task))));
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void*) {
    if (g_initialized) return false;
    CefRefPtr<CefCommandLine> cmd = CefCommandLine::CreateCommandLine();
    cmd->InitFromArgv(args.argc, args.argv);
    // Counted before the application adds its switches, so that only the additions go to the
    // engine. With 2 switches from the program's arguments and 3 added, entries 2 to 4 are passed
    // on.
    const size_t before = cmd->GetSwitchList().size();
    if (application) application->OnBeforeCommandLineProcessing("", cmd);
    auto all = cmd->GetSwitchList();

    g_config = EngineConfig();
    g_config.settings = settings;
    g_config.app = application;
    // The min keeps the start within the list if the application left it shorter than before.
    g_config.switches.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    std::string sub = settings.browser_subprocess_path.ToString();
    // Read after the application had its turn, so a switch it added counts too. The switch
    // overrides the setting, and if the result is empty the running program itself serves.
    if (cmd->HasSwitch("browser-subprocess-path")) sub = cmd->GetSwitchValue("browser-subprocess-path").ToString();
    if (sub.empty()) sub = "/proc/self/exe";
    g_config.subprocess_path = ResolveSubprocess(sub);
    if (g_config.subprocess_path.empty())
        Log(LOGSEVERITY_ERROR, "page process program not found: " + sub + "; pages get no native functions");

    CefRefPtr<CefBrowserProcessHandler> pump = application ? application->GetBrowserProcessHandler() : nullptr;
    {
        // Done before the engine exists, because the engine may post tasks while it starts, and
        // PostUi refuses them until g_initialized is set. Tasks left from an earlier run are
        // thrown away.
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        g_ui_thread = std::this_thread::get_id();
        g_initialized = true;
        g_quit = false;
        g_queue.clear();
        g_pump_handler = pump;
        g_work_announced = false;
    }
    g_engine = g_factory ? g_factory() : MakeChromiumEngine();
    // A factory may also return null, which counts as a failed start.
    if (!g_engine || !g_engine->Start(g_config)) {
        Log(LOGSEVERITY_ERROR, "the browser engine did not start");
        if (g_engine) g_engine->Shutdown();
        g_engine.reset();
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        // Taken back so that PostUi refuses tasks again and a later CefInitialize can make a new
        // attempt.
        g_initialized = false;
        g_pump_handler = nullptr;
        return false;
    }
    return true;
}

void CefShutdown() {
    if (!g_initialized) return;
    // Browsers still open lose their engine; their handlers hear nothing more.
    for (auto& b : g_browsers) b.second->Abandon();
    g_browsers.clear();
    if (g_engine) g_engine->Shutdown();
    std::deque<std::function<void()>> left;
    CefRefPtr<CefBrowserProcessHandler> pump;
    {
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        g_initialized = false;
        // Pending tasks are moved out and destroyed after the lock is released. Destroying one can
        // free browsers and host objects, whose destructors might post and would then wait for
        // this lock forever.
        left.swap(g_queue);
        pump = g_pump_handler;
        g_pump_handler = nullptr;
    }
    left.clear();  // drops the references the pending tasks hold
    // Follows the clearing of the tasks, since a browser freed with them still detaches its
    // backend from the engine.
    g_engine.reset();
    g_factory = nullptr;
    g_config = EngineConfig();
}

void CefDoMessageLoopWork() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        if (!g_initialized) return;
        // Takes the whole queue at once. Tasks posted by the tasks of this pass wait for the next
        // one, so a task that posts itself again cannot keep the pass from ending.
        batch.swap(g_queue);
        // What arrives from here on is announced again.
        g_work_announced = false;
    }
    for (auto& task : batch) task();
}

void CefRunMessageLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_queue_mutex);
            g_queue_cv.wait(lock, [] { return g_quit || !g_queue.empty() || !g_initialized; });
            // Quitting is looked at before the queue, so tasks still waiting are not run by this
            // loop. They stay queued for a later pass.
            if (g_quit || !g_initialized) {
                // Reset so that the next CefRunMessageLoop does not return at once.
                g_quit = false;
                return;
            }
        }
        // Called after the inner block has released the lock, which CefDoMessageLoopWork takes
        // itself.
        CefDoMessageLoopWork();
    }
}

void CefQuitMessageLoop() {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    g_quit = true;
    g_queue_cv.notify_all();
}

void CefEnableHighDPISupport() {}

CefRefPtr<CefBrowser> CefBrowserHost::CreateBrowserSync(const CefWindowInfo& window_info, CefRefPtr<CefClient> client,
                                                        const CefString& url, const CefBrowserSettings&,
                                                        CefRefPtr<CefRequestContext>) {
    if (!OnUiThread() || !g_engine) return nullptr;
    CefRefPtr<HostBrowser> browser = new HostBrowser(NextBrowserId(), client, window_info, false);
    // The engine has to attach a backend before it returns true. On failure the local reference is
    // the last one here, and the browser is neither registered nor announced.
    if (!g_engine->CreateBrowser(browser.get()) || !browser->backend()) return nullptr;
    RegisterBrowser(browser);
    browser->ReportCreated();
    // The load is asked for before OnAfterCreated runs, but its reports line up behind that call
    // in the queue.
    if (!url.empty()) browser->GetMainFrame()->LoadURL(url);
    return browser.get();
}
