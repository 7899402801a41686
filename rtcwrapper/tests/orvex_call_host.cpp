// One side of a call through the wrapper, used as the classroom uses it: a
// host window with two native views, the events posted from the engine's
// notification thread to the window and handled (and freed) there.
//
//   orvex_call_host [--node] CHANNEL UID SECONDS [X Y]
//
// Enters CHANNEL as UID, shows its own picture in the left view at the join
// (2031) and the first remote user's in the right one (2036), leaves after
// SECONDS (or at once on a line "leave" or the end of its input), and once the leave (2034) came releases the device managers and
// the engine and exits 0 (1 when the leave does not come within 10 s).
// With --node the library's self-windowed functions do the same from their
// own window thread beside this program's loop: the big window at X,Y
// (320x240), joined at 2027, released after the leave, exit at 2029.
// stdout, one JSON object a line:
//   {"event":"views","local":[x,y,w,h],"remote":[x,y,w,h]}   screen rectangles
//   {"event":"views","big":[x,y,w,h]}                         (--node)
//   {"event":"callback","code":N, ...the record's fields (none with --node)}
//   {"event":"leave","result":N}  {"event":"done","leave":true|false}
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lm_orvex_sdk.h"
#include "soui/app.h"
#include "soui/hostwnd.h"

namespace {

constexpr SOUI::UINT kEventMessage = SOUI::WM_USER + 0x300;
constexpr SOUI::UINT kFinishMessage = SOUI::WM_USER + 0x301;
constexpr SOUI::UINT kLeaveMessage = SOUI::WM_USER + 0x302;
constexpr SOUI::UINT kNodeEventMessage = SOUI::WM_USER + 0x303;
constexpr SOUI::UINT_PTR kUninitBoundTimer = 3;
constexpr SOUI::UINT_PTR kLeaveTimer = 1;
constexpr SOUI::UINT_PTR kLeaveBoundTimer = 2;
constexpr SOUI::UINT kLeaveBoundMs = 10000;
constexpr int kNodeWindowsReady = 2027;
constexpr int kNodeThreadEnded = 2029;
constexpr int kMargin = 20, kViewW = 320, kViewH = 240;
const SOUI::COLORREF kViewBackground = SOUI::RGBA(60, 60, 60);

std::atomic<SOUI::HWND> g_host{nullptr};

void Line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// On the notification thread: the record travels with the message. A window
// already gone takes nothing, so the record is freed here instead.
void OnEngineEvent(int code, void* data) {
    SOUI::HWND host = g_host.load();
    if (host == nullptr || !SOUI::PostMessage(host, kEventMessage, static_cast<SOUI::WPARAM>(code),
                                              reinterpret_cast<SOUI::LPARAM>(data)))
        OrvexFreeRecord(code, data);
}

// The self-windowed functions' codes, from their window thread or the
// engine's notification thread.
void OnNodeEvent(int code) {
    if (SOUI::HWND host = g_host.load()) SOUI::PostMessage(host, kNodeEventMessage, static_cast<SOUI::WPARAM>(code));
}

std::string Rect(SOUI::HWND view) {
    SOUI::CRect rc;
    SOUI::GetWindowRect(view, &rc);
    return "[" + std::to_string(rc.left) + "," + std::to_string(rc.top) + "," + std::to_string(rc.Width()) + "," +
           std::to_string(rc.Height()) + "]";
}

class CallWindow : public SOUI::SHostWnd {
public:
    CallWindow(std::string channel, unsigned uid, unsigned seconds, bool node)
        : channel_(std::move(channel)), uid_(uid), seconds_(seconds), node_(node) {}

    bool Open(int x, int y) {
        if (node_) return OpenNode(x, y);
        if (Create(nullptr, x, y, 3 * kMargin + 2 * kViewW, 2 * kMargin + kViewH) == nullptr) return false;
        local_ = View(kMargin);
        remote_ = View(2 * kMargin + kViewW);
        if (local_ == nullptr || remote_ == nullptr) return false;
        ShowWindow(SOUI::SW_SHOW);
        SOUI::ShowWindow(local_, SOUI::SW_SHOW);
        SOUI::ShowWindow(remote_, SOUI::SW_SHOW);
        Line("{\"event\":\"views\",\"local\":" + Rect(local_) + ",\"remote\":" + Rect(remote_) + "}");
        g_host.store(m_hWnd);
        if (Orvex_Init(&OnEngineEvent) != 0) return false;
        const int entered = Orvex_EnterRoom(channel_.c_str(), uid_);
        Line("{\"event\":\"enter\",\"result\":" + std::to_string(entered) + "}");
        SetTimer(kLeaveTimer, seconds_ * 1000);
        return entered == 0;
    }
    bool LeaveCame() const { return leaveCame_; }

    SOUI::BOOL ProcessWindowMessage(SOUI::HWND hwnd, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp,
                                    SOUI::LRESULT& result, SOUI::DWORD mapId) override {
        if (msg == kNodeEventMessage) {
            OnNodeCode(static_cast<int>(wp));
            result = 0;
            return TRUE;
        }
        if (msg == SOUI::WM_TIMER && wp == kUninitBoundTimer) {
            KillTimer(kUninitBoundTimer);
            Line("{\"event\":\"no-uninit\"}");
            g_host.store(nullptr);
            PostMessage(kFinishMessage);
            result = 0;
            return TRUE;
        }
        if (msg == kEventMessage) {
            OnEvent(static_cast<int>(wp), reinterpret_cast<void*>(lp));
            result = 0;
            return TRUE;
        }
        if ((msg == SOUI::WM_TIMER && wp == kLeaveTimer) || msg == kLeaveMessage) {
            result = 0;
            if (leaving_) return TRUE;
            leaving_ = true;
            KillTimer(kLeaveTimer);
            const int left = node_ ? Node_Orvex_LeaveCh() : Orvex_LeaveRoom();
            Line("{\"event\":\"leave\",\"result\":" + std::to_string(left) + "}");
            SetTimer(kLeaveBoundTimer, kLeaveBoundMs);
            return TRUE;
        }
        if (msg == SOUI::WM_TIMER && wp == kLeaveBoundTimer) {
            KillTimer(kLeaveBoundTimer);
            Finish();
            result = 0;
            return TRUE;
        }
        if (msg == kFinishMessage) {
            // Everything the engine posted before it went has been handled.
            DestroyWindow();
            result = 0;
            return TRUE;
        }
        return SOUI::SHostWnd::ProcessWindowMessage(hwnd, msg, wp, lp, result, mapId);
    }

private:
    // A small host of our own beside the library's windows, whose loop runs
    // on this thread while theirs runs on the library's.
    bool OpenNode(int x, int y) {
        if (Create(nullptr, x + kViewW + 40, y, 200, 60) == nullptr) return false;
        ShowWindow(SOUI::SW_SHOW);
        g_host.store(m_hWnd);
        Line("{\"event\":\"views\",\"big\":[" + std::to_string(x) + "," + std::to_string(y) + "," +
             std::to_string(kViewW) + "," + std::to_string(kViewH) + "]}");
        // The small window sits in the big one's lower right corner.
        const int result = Node_Orvex_Init(x, y, kViewW, kViewH, x + kViewW - 112, y + kViewH - 84, 112, 84, &OnNodeEvent);
        Line("{\"event\":\"init\",\"result\":" + std::to_string(result) + "}");
        SetTimer(kLeaveTimer, seconds_ * 1000);
        return result == 0;
    }

    void OnNodeCode(int code) {
        std::string line = "{\"event\":\"callback\",\"code\":" + std::to_string(code);
        if (code == kNodeWindowsReady)
            line += ",\"join\":" + std::to_string(Node_Orvex_JoinCh(channel_.c_str(), uid_));
        Line(line + "}");
        if (code == ORVEX_EVENT_LEAVE_CHANNEL && !leaveCame_) {
            leaveCame_ = true;
            KillTimer(kLeaveBoundTimer);
            Finish();
        } else if (code == kNodeThreadEnded) {
            // Nothing is posted after the thread's end.
            KillTimer(kUninitBoundTimer);
            g_host.store(nullptr);
            PostMessage(kFinishMessage);
        }
    }

    SOUI::HWND View(int x) {
        return SOUI::CreateChildWindow(m_hWnd, SOUI::CRect(x, kMargin, x + kViewW, kMargin + kViewH),
                                       [](SOUI::HWND h, SOUI::UINT m, SOUI::WPARAM wp, SOUI::LPARAM lp) {
                                           if (m == SOUI::WM_PAINT) {
                                               reinterpret_cast<SOUI::IRenderTarget*>(wp)->FillSolidRect(
                                                   SOUI::CRect(0, 0, kViewW, kViewH), kViewBackground);
                                               return SOUI::LRESULT(0);
                                           }
                                           return SOUI::DefWindowProc(h, m, wp, lp);
                                       });
    }

    void OnEvent(int code, void* data) {
        std::string line = "{\"event\":\"callback\",\"code\":" + std::to_string(code);
        switch (code) {
        case ORVEX_EVENT_JOIN_SUCCESS:
            if (const auto* join = static_cast<tJoinSuccessInfo*>(data)) {
                line += ",\"channel\":" + Quoted(join->channel) + ",\"uid\":" + std::to_string(join->uid);
                line += ",\"setup\":" + std::to_string(Orvex_SetupLocalVideo(local_));
            }
            break;
        case ORVEX_EVENT_FIRST_REMOTE_VIDEO:
            if (const auto* frame = static_cast<tRemoteVideoInfo*>(data)) {
                line += ",\"uid\":" + std::to_string(frame->uid) + ",\"width\":" + std::to_string(frame->width) +
                        ",\"height\":" + std::to_string(frame->height);
                line += ",\"setup\":" + std::to_string(Orvex_SetupRemoteVideo(remote_, frame->uid));
            }
            break;
        case ORVEX_EVENT_USER_OFFLINE:
            if (const auto* user = static_cast<tUserOfflineInfo*>(data)) line += ",\"uid\":" + std::to_string(user->uid);
            break;
        case ORVEX_EVENT_USER_MUTE_VIDEO:
            if (const auto* user = static_cast<tUserMuteVideoInfo*>(data))
                line += ",\"uid\":" + std::to_string(user->uid) + ",\"value\":" + std::to_string(user->muted);
            break;
        case ORVEX_EVENT_AUDIO_VOLUME:
            if (const auto* volume = static_cast<tAudioVolumeInfo*>(data))
                line += ",\"total\":" + std::to_string(volume->totalVolume);
            break;
        default:
            break;
        }
        Line(line + "}");
        OrvexFreeRecord(code, data);
        if (code == ORVEX_EVENT_LEAVE_CHANNEL && !leaveCame_) {
            leaveCame_ = true;
            KillTimer(kLeaveBoundTimer);
            Finish();
        }
    }

    // The managers before the engine they point into; after the uninit no
    // callback comes, so the message posted last follows every record.
    void Finish() {
        if (node_) {
            // The window thread releases the engine and ends with 2029.
            Node_Orvex_UnInit();
            SetTimer(kUninitBoundTimer, kLeaveBoundMs);
            return;
        }
        Orvex_ReleaseVieManger();
        Orvex_ReleaseVoeManger();
        Orvex_Uninit();
        g_host.store(nullptr);
        PostMessage(kFinishMessage);
    }

    std::string channel_;
    unsigned uid_;
    unsigned seconds_;
    bool node_;
    SOUI::HWND local_ = nullptr;
    SOUI::HWND remote_ = nullptr;
    bool leaveCame_ = false;
    bool leaving_ = false;
};

// The driver's early leave. The thread stays blocked on its input until the
// process ends.
void WatchInput() {
    std::thread([] {
        char line[64];
        while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "leave", 5) != 0) {
        }
        if (SOUI::HWND host = g_host.load()) SOUI::PostMessage(host, kLeaveMessage);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    const bool node = argc > 1 && std::strcmp(argv[1], "--node") == 0;
    if (node) {
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: orvex_call_host [--node] CHANNEL UID SECONDS [X Y]\n");
        return 2;
    }
    const unsigned uid = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const unsigned seconds = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const int x = argc == 6 ? std::atoi(argv[4]) : 0;
    const int y = argc == 6 ? std::atoi(argv[5]) : 0;
    bool left = false;
    {
        SOUI::SApplication app;
        CallWindow window(argv[1], uid, seconds, node);
        if (!window.Open(x, y)) {
            Line("{\"event\":\"done\",\"leave\":false,\"error\":\"start\"}");
            g_host.store(nullptr);
            if (node) {
                Node_Orvex_UnInit();
            } else {
                Orvex_ReleaseVieManger();
                Orvex_ReleaseVoeManger();
                Orvex_Uninit();
            }
            return 1;
        }
        WatchInput();
        app.Run(window.m_hWnd);
        left = window.LeaveCame();
    }
    Line(std::string("{\"event\":\"done\",\"leave\":") + (left ? "true" : "false") + "}");
    return left ? 0 : 1;
}
