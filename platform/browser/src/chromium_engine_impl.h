// The real engine's classes (chromium_engine.cpp), declared here so that the
// tests' readers (chromium_readers_testing.cpp) can drive them without a browser.
// Internal to the browser layer.
#pragma once

#include "channel.h"
#include "devtools_client.h"
#include "engine.h"
#include "frame_watch.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace browser_internal {

class ChromiumEngine;

// The browser program started: LM_BROWSER_PROGRAM, else the first installed of
// the browser itself and the launchers on the path (a launcher script costs a
// few shell processes before the browser starts).
std::string ChromiumProgram();

// The switches every browser starts with, before its profile, its cache and
// the application's own.
std::vector<std::string> BrowserSwitches();

// One page target (a browser of the host, popups included).
struct PageSession {
    std::string session;
    std::string target;
    HostBrowser* host = nullptr;  // null once detached
    int width = 0, height = 0;
    float scale = 1.0f;
    bool hidden = false;
    int last_x = 0, last_y = 0;
    bool source_drag = false;
    CefRefPtr<CefDragData> target_drag;
    uint32_t target_ops = 0;
};

class ChromiumBackend : public BrowserBackend {
public:
    ChromiumBackend(ChromiumEngine* e, std::shared_ptr<PageSession> s) : engine_(e), s_(std::move(s)) {}
    void Detach() override;
    void LoadUrl(const std::string& url) override;
    void ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line) override;
    void Reload() override;
    void StopLoad() override;
    void ViewSource() override;
    void Close(bool force) override;
    void Resize(int width, int height, float scale) override;
    void SetHidden(bool hidden) override;
    void Invalidate(cef_paint_element_type_t) override {}
    void Key(const CefKeyEvent& event) override;
    void MouseClick(const CefMouseEvent& event, CefMouseButtonType button, bool up, int count) override;
    void MouseMove(const CefMouseEvent& event, bool leave) override;
    void MouseWheel(const CefMouseEvent& event, int dx, int dy) override;
    void Focus(bool focus) override;
    void CaptureLost() override {}
    void DragEnter(CefRefPtr<CefDragData> data, const CefMouseEvent& event, uint32_t ops) override;
    void DragOver(const CefMouseEvent& event, uint32_t ops) override;
    void DragLeave() override;
    void Drop(const CefMouseEvent& event) override;
    void DragSourceEnded(int x, int y, uint32_t op) override;
    void DragSourceSystemEnded() override { s_->source_drag = false; }
    bool SendToPage(const std::string& name, const std::vector<std::string>& args) override;
    bool DownloadFinish(uint32_t id, const std::string& path) override;
    void DownloadCancel(uint32_t id) override;

private:
    void Cmd(const std::string& method, const Json::Value& params);
    void DragEvent(const char* type, int x, int y, uint32_t modifiers);
    ChromiumEngine* engine_;
    std::shared_ptr<PageSession> s_;
    int browser_id_ = 0;
    friend class ChromiumEngine;
};

class ChromiumEngine : public Engine {
public:
    ~ChromiumEngine() override { Shutdown(); }
    bool Start(const EngineConfig& config) override;
    bool CreateBrowser(HostBrowser* browser) override;
    void Shutdown() override;

    DevToolsClient& devtools() { return devtools_; }
    void Forget(const std::shared_ptr<PageSession>& s, int browser_id);
    bool SendToPage(int browser_id, const std::string& name, const std::vector<std::string>& args);
    bool FinishDownload(uint32_t id, const std::string& path);
    void CancelDownload(uint32_t id);
    // Size and visibility are read by the DevTools and frame-watch threads.
    void SetSize(PageSession& s, int width, int height, float scale);
    void SetHiddenFlag(PageSession& s, bool hidden);
    // Starts the page's screencast and, unless the frame watch itself is
    // restarting it, watches for a frame of the page's size (frame_watch.h).
    void StartScreencast(const PageSession& s, bool watch = true);

private:
    struct Pending {
        std::string session;
        std::string request;
        bool context = false;
        int browser_id = 0;
        std::string frame;
    };
    struct ContextOwner {
        int browser_id = 0;
        std::string frame;
    };
    struct DownloadEntry {
        std::string guid;
        int browser_id = 0;
    };

    // The rest of the start, on a thread of its own: the DevTools address, the
    // connection and the browser-wide settings.
    bool Handshake();
    // Until the handshake ended; whether it succeeded.
    bool WaitStarted();
    bool StartPageProcess();
    void PageReaderLoop();
    // One message of the page process (an object).
    void HandlePageMessage(const Json::Value& m);
    void StderrLoop(int fd);
    void ExpectFrame(const PageSession& s);
    void FrameWatchLoop();
    void OnEvent(const std::string& method, const Json::Value& params, const std::string& session);
    void OnAttached(const Json::Value& params, const std::string& parent_session);
    void OnRequestPaused(const Json::Value& params, const std::string& session);
    void OnScreencastFrame(const Json::Value& params, const std::string& session);
    // The page session of a browser the host made, once its target is attached.
    std::shared_ptr<PageSession> AttachPage(HostBrowser* browser, const std::string& session,
                                            const std::string& target);
    void SetupPage(const std::shared_ptr<PageSession>& s, std::function<void(bool)> done);
    void SetupBridge(const std::string& session);
    void Fulfil(const std::string& session, const std::string& request, const Json::Value& body);
    std::shared_ptr<PageSession> BySession(const std::string& session);
    HostBrowser* HostForFrame(const std::string& frame);

    EngineConfig config_;
    std::string temp_dir_, profile_dir_, download_dir_;
    pid_t chromium_pid_ = -1;
    pid_t page_pid_ = -1;
    std::thread stderr_thread_;
    int stderr_fd_ = -1;
    DevToolsClient devtools_;
    std::unique_ptr<LineChannel> page_channel_;
    std::thread page_reader_;
    std::atomic<bool> stopped_{false};
    enum class StartState { NotStarted, Pending, Ready, Failed };
    std::mutex start_mutex_;
    std::condition_variable start_cv_;
    StartState start_state_ = StartState::NotStarted;
    std::thread starter_;

    std::mutex mutex_;
    std::condition_variable cv_;
    FrameWatch frame_watch_;
    std::condition_variable watch_cv_;
    bool watch_stop_ = false;
    std::thread watch_thread_;
    std::map<std::string, std::shared_ptr<PageSession>> sessions_;   // page sessions by session id
    std::map<std::string, std::string> unclaimed_;                   // target -> paused session
    std::map<std::string, std::string> frame_session_;               // iframe session -> page session
    std::map<std::string, int> frame_browser_;                       // frame id -> browser id
    std::map<std::string, int> frame_status_;                        // frame id -> document status
    std::map<int, std::shared_ptr<PageSession>> browsers_;           // browser id -> its session
    std::map<int, Pending> pending_;
    // Which frame made each context: a page may call only its own frame's functions.
    std::map<int, ContextOwner> contexts_;
    int next_request_ = 1;
    std::map<std::string, uint32_t> download_ids_;                   // guid -> id
    std::map<uint32_t, DownloadEntry> downloads_;
    uint32_t next_download_ = 1;

    // Tests drive the readers of what the browser and the page process send
    // (chromium_readers_testing.h).
    friend class ChromiumReaders;
};

}  // namespace browser_internal
