// The self-windowed Node_Orvex_ functions: a local and a remote video popup
// owned by a thread of the library's own, which runs their message loop and
// releases the engine when asked to end.
//
// Every change to the windows is made on the window thread: the exports and
// the event procedure post it there as a private message. So the stored
// rectangles are touched by one thread only, a swap reads the rectangles the
// earlier moves left, and nothing waits on the window thread, which joins the
// engine's notification thread when it releases the engine.
#include "node_orvex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "event_handler.h"
#include "orvex_object.h"
#include "soui/app.h"
#include "soui/gdi.h"
#include "soui/msgloop.h"
#include "wrapper_log.h"

namespace lmorvex {

using namespace SOUI;

namespace {

constexpr const char16_t* kLocalClassName = u"本地视频";
constexpr const char16_t* kRemoteClassName = u"远端视频";
constexpr DWORD kVideoWindowStyle = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | 0x80;

// What other threads ask of the window thread; wParam and lParam carry two
// ints (x and y, or width and height).
enum : UINT {
    kMoveLocal = WM_USER + 0x2000,
    kMoveRemote,
    kResizeLocal,
    kResizeRemote,
    kMoveBig,
    kSwitch,
    kShowRemote,  // the first remote frame: show the remote window and swap
};

struct NodeVideoWindow {
    HWND hwnd = nullptr;
    HINSTANCE instance = nullptr;  // no module handles here: the layer does not use one
    WNDCLASSEXW windowClass{};
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    NodeVideoWindow(int left, int top, int cx, int cy, const char16_t* className) {
        windowClass.cbSize = sizeof(WNDCLASSEXW);
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = &NodeOrvexWndProc;
        windowClass.cbClsExtra = 0;
        windowClass.cbWndExtra = 0;
        windowClass.hInstance = instance;
        windowClass.hIcon = nullptr;
        windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1));
        windowClass.lpszMenuName = nullptr;
        windowClass.lpszClassName = className;
        windowClass.hIconSm = nullptr;
        RegisterClassExW(&windowClass);  // fails when the class exists already: the same class
        x = left;
        y = top;
        width = cx;
        height = cy;
        hwnd = CreateWindowExW(0, className, u"", kVideoWindowStyle, x, y, width, height, nullptr, HMENU{}, instance,
                               nullptr);
        if (hwnd == nullptr) return;
        ShowWindow(hwnd, SW_SHOWNORMAL);
        SetWindowPos(hwnd, HWND_TOPMOST, x, y, width, height, 0);
    }

    // Stores the rectangle, then moves the window there.
    void Place(int left, int top, int cx, int cy) {
        x = left;
        y = top;
        width = cx;
        height = cy;
        MoveWindow(hwnd, x, y, width, height, TRUE);
    }
};

// The window thread's own; the handles are published apart for other threads.
std::atomic<NodeVideoWindow*> g_local{nullptr};
std::atomic<NodeVideoWindow*> g_remote{nullptr};
std::atomic<HWND> g_localWnd{nullptr};
std::atomic<HWND> g_remoteWnd{nullptr};
// Set once both windows exist, cleared when the thread ends.
std::atomic<bool> g_running{false};
// Taken by Node_Orvex_Init, given back at the very end of its thread, so a
// second Init never frees the windows of a thread that is still starting.
std::atomic<bool> g_started{false};
std::atomic<bool> g_bigIsLocal{true};
std::atomic<NodeOrvexCallback> g_callback{nullptr};

void Notify(int code) {
    if (const NodeOrvexCallback callback = g_callback.load()) callback(code);
}

WPARAM PackInt(int value) { return static_cast<WPARAM>(static_cast<std::uint32_t>(value)); }
int UnpackInt(std::uintptr_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

// Queues a change for the window thread; -1 before the windows exist.
int AskWindowThread(UINT msg, int first = 0, int second = 0) {
    const HWND local = g_localWnd.load();
    if (local == nullptr) return -1;
    return PostMessage(local, msg, PackInt(first), static_cast<LPARAM>(PackInt(second))) ? 0 : -1;
}

void SwitchWindows(NodeVideoWindow& local, NodeVideoWindow& remote) {
    const bool bigIsLocal = g_bigIsLocal.load();
    WrapperLog(bigIsLocal ? " Node_Orvex_SwitchRemoteAndLocal big is local \n"
                          : " Node_Orvex_SwitchRemoteAndLocal big is remote \n");
    SetParent(local.hwnd, nullptr);
    SetParent(remote.hwnd, nullptr);
    CRect localRect;
    CRect remoteRect;
    GetWindowRect(local.hwnd, &localRect);
    GetWindowRect(remote.hwnd, &remoteRect);
    local.Place(remoteRect.left, remoteRect.top, remoteRect.Width(), remoteRect.Height());
    remote.Place(localRect.left, localRect.top, localRect.Width(), localRect.Height());
    if (bigIsLocal) {
        SetParent(local.hwnd, remote.hwnd);
        g_bigIsLocal.store(false);
    } else {
        SetParent(remote.hwnd, local.hwnd);
        g_bigIsLocal.store(true);
    }
}

// Carries out a private message; false for any other message.
bool HandleRequest(UINT msg, int first, int second) {
    NodeVideoWindow* local = g_local.load();
    NodeVideoWindow* remote = g_remote.load();
    if (msg < kMoveLocal || msg > kShowRemote) return false;
    if (local == nullptr || remote == nullptr) return true;
    switch (msg) {
    case kMoveLocal:
        WrapperLog(g_bigIsLocal.load() ? " Node_Orvex_MoveLocalWnd local big \n"
                                       : " Node_Orvex_MoveLocalWnd remote big \n");
        local->Place(first, second, local->width, local->height);
        break;
    case kMoveRemote:
        WrapperLog(" Node_Orvex_MoveRemoteWnd  \n");
        SetParent(remote->hwnd, nullptr);
        remote->Place(first, second, remote->width, remote->height);
        SetParent(remote->hwnd, local->hwnd);
        break;
    case kResizeLocal:
        WrapperLog(" Node_Orvex_ResizeLocal  \n");
        local->Place(local->x, local->y, first, second);
        break;
    case kResizeRemote:
        WrapperLog(" Node_Orvex_ResizeRemote  \n");
        SetParent(remote->hwnd, nullptr);
        remote->Place(remote->x, remote->y, first, second);
        SetParent(remote->hwnd, local->hwnd);
        break;
    case kMoveBig:
        if (g_bigIsLocal.load()) {
            WrapperLog(" Node_Orvex_MoveWnd local big \n");
            local->Place(first, second, local->width, local->height);
        } else {
            WrapperLog(" Node_Orvex_MoveWnd remote big \n");
            remote->Place(first, second, remote->width, remote->height);
        }
        break;
    case kSwitch:
        SwitchWindows(*local, *remote);
        break;
    case kShowRemote:
        ShowWindow(remote->hwnd, SW_SHOWDEFAULT);
        SwitchWindows(*local, *remote);
        break;
    default:
        break;
    }
    return true;
}

// The window thread's very end. Made before anything of the UI layer on the
// thread, so it goes after the layer's per-thread state, which destroys the
// thread's windows: then the application the thread made when the host had
// none goes, and only then may another Init start a thread.
struct WindowThreadEnd {
    std::unique_ptr<SApplication> application;
    ~WindowThreadEnd() {
        application.reset();
        g_started.store(false);
    }
};
thread_local WindowThreadEnd tThreadEnd;

void NodeOrvexWindowThread(int* params) {
    tThreadEnd.application.reset();
    if (SApplication::getSingletonPtr() == nullptr) tThreadEnd.application = std::make_unique<SApplication>();

    auto* local = new (std::nothrow) NodeVideoWindow(params[0], params[1], params[2], params[3], kLocalClassName);
    g_local.store(local);
    auto* remote = new (std::nothrow) NodeVideoWindow(params[4], params[5], params[6], params[7], kRemoteClassName);
    g_remote.store(remote);
    delete[] params;

    if (local != nullptr && remote != nullptr && local->hwnd != nullptr && remote->hwnd != nullptr) {
        SetParent(remote->hwnd, local->hwnd);
        ShowWindow(remote->hwnd, SW_HIDE);
        g_localWnd.store(local->hwnd);
        g_remoteWnd.store(remote->hwnd);
        // Running before the host hears it, so an UnInit answering 2027 is taken.
        g_running.store(true);
        Notify(ORVEX_EVENT_WINDOWS_READY);

        MSG msg;
        while (GetMessage(&msg, nullptr, 0, 0)) {
            WrapperLog(" GetMessage msg id = %d \n", static_cast<int>(msg.message));
            if (msg.message == WM_DESTROY) break;
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
    }

    // Also after a WM_QUIT: the family must not stay "running" without a thread.
    WrapperLog(" exist work thread this will uninit module \n");
    g_localWnd.store(nullptr);
    g_remoteWnd.store(nullptr);
    // The windows themselves are destroyed with the thread.
    delete g_local.exchange(nullptr);
    delete g_remote.exchange(nullptr);
    g_running.store(false);
    g_bigIsLocal.store(true);
    Notify(ORVEX_EVENT_EXIT);
    g_callback.store(nullptr);
}

}  // namespace

LRESULT NodeOrvexWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_DESTROY:
        WrapperLog(" WM_DESTROY post message wm_quit \n");
        PostMessage(hwnd, WM_QUIT, 0, 0);
        return 0;
    case WM_SIZE:
        WrapperLog(" WM_SIZE post message wm_quit \n");
        return 0;
    case WM_CLOSE:
        WrapperLog(" wm_close not hadle \n");
        return 0;
    case WM_COMMAND:
        if (wp == ORVEX_EVENT_UNINIT) {
            WrapperLog(" ORVEX_EVENT_UNINIT \n");
            Orvex_Uninit();
            PostMessage(hwnd, WM_DESTROY, 0, 0);
        }
        return 0;
    case WM_TIMER:
        WrapperLog(" WM_TIMER not hadle \n");
        return 0;
    default:
        if (HandleRequest(msg, UnpackInt(wp), UnpackInt(static_cast<std::uintptr_t>(lp)))) return 0;
        return DefWindowProc(hwnd, msg, wp, lp);
    }
}

void NodeOrvexEventProc(int code, void* record) {
    Notify(code);
    if (code == ORVEX_EVENT_ERROR && record != nullptr) {
        const auto* error = static_cast<const tErrorInfo*>(record);
        WrapperLog("ORVEX_EVENT_ERROR err = %d && msg = %s \n ", error->code, error->msg ? error->msg : "");
    } else if (code == ORVEX_EVENT_JOIN_SUCCESS) {
        if (const HWND local = g_localWnd.load()) {
            const int result = Orvex_SetupLocalVideo(local);
            WrapperLog("Orvex_SetupLocalVideo ret  = %d \n ", result);
        }
    } else if (code == ORVEX_EVENT_FIRST_REMOTE_VIDEO && record != nullptr) {
        const HWND remote = g_remoteWnd.load();
        if (remote != nullptr && g_localWnd.load() != nullptr) {
            Orvex_SetupRemoteVideo(remote, static_cast<const tRemoteVideoInfo*>(record)->uid);
            AskWindowThread(kShowRemote);
        }
    }
    OrvexFreeRecord(code, record);
}

bool NodeOrvexStopped() { return !g_started.load(); }
HWND NodeOrvexLocalWindow() { return g_localWnd.load(); }
HWND NodeOrvexRemoteWindow() { return g_remoteWnd.load(); }
bool NodeOrvexBigIsLocal() { return g_bigIsLocal.load(); }

}  // namespace lmorvex

using lmorvex::AskWindowThread;
using lmorvex::WrapperLog;

extern "C" {

int Node_Orvex_Init(int localX, int localY, int localWidth, int localHeight, int remoteX, int remoteY,
                    int remoteWidth, int remoteHeight, NodeOrvexCallback callback) {
    bool idle = false;
    if (!lmorvex::g_started.compare_exchange_strong(idle, true)) {
        WrapperLog(" Node_Orvex_Init node module is init \n");
        return -1;
    }
    const int initialised = Orvex_Init(&lmorvex::NodeOrvexEventProc);
    WrapperLog(" Node_Orvex_Init Orvex_Init ret = %d \n", initialised);
    if (auto* stale = lmorvex::g_local.exchange(nullptr)) {
        WrapperLog(" Node_Orvex_Init g_local exsit delete \n");
        delete stale;
    }
    if (auto* stale = lmorvex::g_remote.exchange(nullptr)) {
        WrapperLog(" Node_Orvex_Init g_remote exsit delete \n");
        delete stale;
    }
    lmorvex::g_callback.store(callback);
    int* params = new (std::nothrow) int[8]{localX,  localY,  localWidth,  localHeight,
                                            remoteX, remoteY, remoteWidth, remoteHeight};
    if (params == nullptr) {
        lmorvex::g_callback.store(nullptr);
        lmorvex::g_started.store(false);
        return -1;
    }
    try {
        std::thread(&lmorvex::NodeOrvexWindowThread, params).detach();
    } catch (const std::system_error&) {
        delete[] params;
        lmorvex::g_callback.store(nullptr);
        lmorvex::g_started.store(false);
        return -1;
    }
    return 0;
}

int Node_Orvex_UnInit() {
    if (!lmorvex::g_running.load()) {
        WrapperLog(" node module is not init \n");
        return -1;
    }
    const SOUI::HWND local = lmorvex::g_localWnd.load();
    const int result =
        local != nullptr && SOUI::PostMessage(local, SOUI::WM_COMMAND, ORVEX_EVENT_UNINIT, 0) ? 0 : -1;
    WrapperLog(" Node_Orvex_PostMessage = %d \n", result);
    return result;
}

int Node_Orvex_JoinCh(const char* channel, unsigned int uid) {
    const int result = Orvex_EnterRoom(channel, uid);
    WrapperLog(" Node_Orvex_JoinCh Orvex_EnterRoom = %d \n", result);
    return result;
}

int Node_Orvex_LeaveCh() {
    const int result = Orvex_LeaveRoom();
    WrapperLog(" Node_Orvex_LeaveCh Orvex_LeaveRoom = %d \n", result);
    return result;
}

int Node_Orvex_MoveLocalWnd(int x, int y) { return AskWindowThread(lmorvex::kMoveLocal, x, y); }
int Node_Orvex_MoveRemoteWnd(int x, int y) { return AskWindowThread(lmorvex::kMoveRemote, x, y); }
int Node_Orvex_ResizeLocal(int width, int height) { return AskWindowThread(lmorvex::kResizeLocal, width, height); }
int Node_Orvex_ResizeRemote(int width, int height) { return AskWindowThread(lmorvex::kResizeRemote, width, height); }
int Node_Orvex_MoveWnd(int x, int y) { return AskWindowThread(lmorvex::kMoveBig, x, y); }
int Node_Orvex_SwitchRemoteAndLocal() { return AskWindowThread(lmorvex::kSwitch); }

}  // extern "C"
