// Inside the layer: what a backend (headless Chromium or the fake) provides,
// and the host-side browser object they both report to.
#pragma once

#include "browser/framework.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace browser_internal {

class HostBrowser;
class DownloadItemImpl;

struct EngineConfig {
    CefSettings settings;
    // Switches the application added to the browser process's command line, in order.
    std::vector<std::pair<std::string, std::string>> switches;
    // The page-process program, resolved to a path ("" when none was found).
    std::string subprocess_path;
    CefRefPtr<CefApp> app;
};

// One browser's commands towards its engine. Called on the UI thread.
class BrowserBackend {
public:
    virtual ~BrowserBackend() = default;
    // The backend stops reporting to its HostBrowser; called before the browser goes.
    virtual void Detach() = 0;
    virtual void LoadUrl(const std::string& url) = 0;
    virtual void ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line) = 0;
    virtual void Reload() = 0;
    virtual void StopLoad() = 0;
    virtual void ViewSource() = 0;
    // Ends with HostBrowser::ReportClosed.
    virtual void Close(bool force) = 0;
    virtual void Resize(int width, int height, float scale) = 0;
    virtual void SetHidden(bool hidden) = 0;
    virtual void Invalidate(cef_paint_element_type_t type) = 0;
    virtual void Key(const CefKeyEvent& event) = 0;
    virtual void MouseClick(const CefMouseEvent& event, CefMouseButtonType button, bool up, int count) = 0;
    virtual void MouseMove(const CefMouseEvent& event, bool leave) = 0;
    virtual void MouseWheel(const CefMouseEvent& event, int dx, int dy) = 0;
    virtual void Focus(bool focus) = 0;
    virtual void CaptureLost() = 0;
    virtual void DragEnter(CefRefPtr<CefDragData> data, const CefMouseEvent& event, uint32_t ops) = 0;
    virtual void DragOver(const CefMouseEvent& event, uint32_t ops) = 0;
    virtual void DragLeave() = 0;
    virtual void Drop(const CefMouseEvent& event) = 0;
    virtual void DragSourceEnded(int x, int y, uint32_t op) = 0;
    virtual void DragSourceSystemEnded() = 0;
    virtual bool SendToPage(const std::string& name, const std::vector<std::string>& args) = 0;
    // A download the host placed: move the finished file to path. True when it is there.
    virtual bool DownloadFinish(uint32_t id, const std::string& path) = 0;
    virtual void DownloadCancel(uint32_t id) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual bool Start(const EngineConfig& config) = 0;
    // On the UI thread; blocks until the browser exists, then attaches its
    // backend with HostBrowser::AttachBackend. False on failure.
    virtual bool CreateBrowser(HostBrowser* browser) = 0;
    virtual void Shutdown() = 0;
};

using EngineFactory = std::function<std::unique_ptr<Engine>()>;
// Replaces the real engine for the next CefInitialize (the fake engine uses it).
void SetEngineFactory(EngineFactory factory);
std::unique_ptr<Engine> MakeChromiumEngine();

// UI-thread queue
bool PostUi(std::function<void()> task);
bool OnUiThread();

void Log(cef_log_severity_t severity, const std::string& line);

enum class DownloadState { InProgress, Complete, Canceled };

// Host-side browser: the CefBrowser and CefBrowserHost of one page. The
// Report* calls come from any thread and are delivered on the UI thread.
class HostBrowser : public CefBrowser, public CefBrowserHost {
public:
    HostBrowser(int id, CefRefPtr<CefClient> client, const CefWindowInfo& info, bool popup);
    ~HostBrowser() override;

    void AttachBackend(std::unique_ptr<BrowserBackend> backend, const std::string& main_frame_key);
    // At shutdown: no engine, no handlers any more.
    void Abandon();
    BrowserBackend* backend() { return backend_.get(); }
    const CefWindowInfo& window_info() const { return info_; }
    // The view size the render handler gives (or the window size of a child browser).
    CefRect QueryViewRect();
    float QueryScale();

    // Reports from the engine
    void ReportCreated();
    void ReportClosed();
    // encoded: the frame as the engine received it (PNG), kept in place of
    // the pixels for a repaint on request.
    void ReportPaint(cef_paint_element_type_t type, std::shared_ptr<std::vector<uint8_t>> bgra, int width,
                     int height, std::vector<CefRect> dirty,
                     std::shared_ptr<const std::string> encoded = nullptr);
    void ReportFrame(const std::string& frame_key, const std::string& url, bool is_main);
    void ReportLoadEnd(const std::string& frame_key, int status);
    void ReportProcessMessage(const std::string& name, std::vector<std::string> args);
    void ReportCursor(cef_cursor_type_t type);
    void ReportPopupShow(bool show);
    void ReportPopupSize(const CefRect& rect);
    void ReportStartDragging(CefRefPtr<CefDragData> data, uint32_t ops, int x, int y);
    void ReportDragCursor(uint32_t op);
    void ReportDownloadBegin(uint32_t id, const std::string& url, const std::string& suggested_name);
    void ReportDownloadUpdate(uint32_t id, int64_t received, int64_t total, DownloadState state);
    // A popup this page opened; the engine attaches its backend.
    CefRefPtr<HostBrowser> MakePopup();

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    CefRefPtr<CefFrame> GetMainFrame() override;
    int GetIdentifier() override { return id_; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == id_; }
    bool IsPopup() override { return popup_; }
    void Reload() override;
    void StopLoad() override;
    bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;

    // CefBrowserHost
    CefRefPtr<CefBrowser> GetBrowser() override { return this; }
    CefRefPtr<CefClient> GetClient() override { return client_; }
    void CloseBrowser(bool force_close) override;
    CefWindowHandle GetWindowHandle() override { return info_.parent_window; }
    void WasResized() override;
    void WasHidden(bool hidden) override;
    void Invalidate(cef_paint_element_type_t type) override;
    void SendKeyEvent(const CefKeyEvent& event) override;
    void SendMouseClickEvent(const CefMouseEvent& event, CefMouseButtonType type, bool mouse_up,
                             int click_count) override;
    void SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave) override;
    void SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y) override;
    void SendFocusEvent(bool set_focus) override;
    void SendCaptureLostEvent() override;
    void DragTargetDragEnter(CefRefPtr<CefDragData> drag_data, const CefMouseEvent& event,
                             cef_drag_operations_mask_t allowed_ops) override;
    void DragTargetDragOver(const CefMouseEvent& event, cef_drag_operations_mask_t allowed_ops) override;
    void DragTargetDragLeave() override;
    void DragTargetDrop(const CefMouseEvent& event) override;
    void DragSourceEndedAt(int x, int y, cef_drag_operations_mask_t op) override;
    void DragSourceSystemDragEnded() override;

    // Frames
    CefRefPtr<CefFrame> FrameFor(const std::string& key, bool is_main);
    void FrameLoadUrl(const std::string& key, const std::string& url);
    void FrameExecute(const std::string& key, const std::string& code, const std::string& url, int line);
    void FrameViewSource();
    std::string FrameUrl(const std::string& key);

    IMPLEMENT_REFCOUNTING(HostBrowser);

private:
    void Deliver(std::function<void(HostBrowser*)> fn);

    const int id_;
    CefRefPtr<CefClient> client_;
    CefWindowInfo info_;
    const bool popup_;
    std::unique_ptr<BrowserBackend> backend_;
    bool closed_ = false;
    std::string main_frame_key_;
    std::mutex frames_mutex_;
    std::map<std::string, CefRefPtr<CefFrame>> frames_;
    std::map<std::string, std::string> frame_urls_;
    // Last view paint, given again on Invalidate. The render handler keeps
    // its own copy of the pixels, so a frame that came encoded is kept so
    // (a tenth of its pixels' size or less) and decoded again when asked for.
    std::shared_ptr<std::vector<uint8_t>> last_view_;
    std::shared_ptr<const std::string> last_encoded_;
    int last_width_ = 0, last_height_ = 0;
    std::map<uint32_t, CefRefPtr<DownloadItemImpl>> downloads_;
};

// Registry of open browsers (UI thread).
int NextBrowserId();
void RegisterBrowser(CefRefPtr<HostBrowser> browser);
// A popup the engine made (any thread): registered and announced on the UI thread.
void AnnouncePopup(CefRefPtr<HostBrowser> popup);
Engine* CurrentEngine();

}  // namespace browser_internal
