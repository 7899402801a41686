// The self-windowed functions over the recording engine: their window
// thread, the two video windows (headless), the event procedure and the
// refusals. Window changes are queued for the window thread; a test sees
// them done once a marker it posted after them has been taken from the queue
// (the loop logs every message it takes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node_orvex.h"
#include "soui/app.h"
#include "wrapper_fixture.h"

using namespace SOUI;

namespace {

// One call of the host callback, together with what the library showed at that moment. A rectangle
// stays empty when its window did not exist at the time of the call.
struct HostEvent {
    int code;
    std::thread::id thread;
    CRect local;  // the windows' rectangles as the host saw them then
    CRect remote;
    bool bigIsLocal;
};

// Guards gEvents: callbacks append on the window thread or on the fake engine's thread while the
// test thread reads.
std::mutex gEventsMutex;
std::vector<HostEvent> gEvents;

// Runs on whichever thread raises the code, and keeps that thread's id. The window state is read
// before the lock is taken, so no call into the wrapper or the window layer is made with the mutex
// held.
void HostCallback(int code) {
    HostEvent event{code, std::this_thread::get_id(), {}, {}, lmorvex::NodeOrvexBigIsLocal()};
    if (HWND local = lmorvex::NodeOrvexLocalWindow()) GetWindowRect(local, &event.local);
    if (HWND remote = lmorvex::NodeOrvexRemoteWindow()) GetWindowRect(remote, &event.remote);
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.push_back(event);
}

// Returns a copy, so a test can index and iterate without the lock while further callbacks arrive.
std::vector<HostEvent> Events() {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    return gEvents;
}

std::vector<int> Codes() {
    std::vector<int> codes;
    for (const HostEvent& event : Events()) codes.push_back(event.code);
    return codes;
}

// Polls every millisecond for at most 20 seconds. The condition is tested before the deadline, so
// one that already holds returns true without sleeping. A timeout gives false, which callers must
// assert on.
template <class Pred>
bool WaitUntil(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Formats a handle with %p, as the recording engine does for views, so that the expected call
// strings can be compared as text.
std::string Pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

CRect RectOf(HWND hwnd) {
    CRect rc;
    GetWindowRect(hwnd, &rc);
    return rc;
}

// CRect takes edges, not a size: Rect(520, 400, 160, 120) has its right edge at 680 and its bottom
// at 520.
CRect Rect(int x, int y, int width, int height) { return CRect(x, y, x + width, y + height); }

// One UI application for the whole run: the window threads' windows are
// headless image surfaces; it is never destroyed, so no window thread's end
// can outlive it.
SApplication& Application() {
    // Allocated with new and held by a static pointer, so no destructor runs at process exit; a
    // static object would be destroyed then.
    static SApplication* application = new SApplication(BackendKind::Headless);
    return *application;
}

// Spans x 100 to 740 and y 80 to 560. kRemote, at x 520 to 680 and y 400 to 520, therefore lies
// wholly inside it, as the small window should.
const CRect kLocal = Rect(100, 80, 640, 480);
const CRect kRemote = Rect(520, 400, 160, 120);

// Start brings up the window thread, Drain synchronises with it, and TearDown ends it, so a test
// may finish with the thread running or already stopped.
class NodeVideoWindows : public WrapperTest {
protected:
    void SetUp() override {
        Application();
        WrapperTest::SetUp();
        std::lock_guard<std::mutex> lock(gEventsMutex);
        gEvents.clear();
    }

    void TearDown() override {
        // The result is ignored because a test may have stopped the thread itself, in which case
        // this returns -1. The wait keeps the base fixture from being torn down under a running
        // window thread. It is an EXPECT so that the base TearDown still runs after a timeout.
        Node_Orvex_UnInit();
        EXPECT_TRUE(WaitUntil([] { return lmorvex::NodeOrvexStopped(); }));
        WrapperTest::TearDown();
    }

    // Starts the window thread with kLocal and kRemote and waits for its 2027.
    void Start() {
        // Counts ready codes instead of looking for one, since a test may call Start twice: the
        // second time the count has to go from 1 to 2.
        const auto ready = [] {
            const std::vector<int> codes = Codes();
            return std::count(codes.begin(), codes.end(), ORVEX_EVENT_WINDOWS_READY);
        };
        const auto before = ready();
        ASSERT_EQ(Node_Orvex_Init(kLocal.left, kLocal.top, kLocal.Width(), kLocal.Height(), kRemote.left,
                                  kRemote.top, kRemote.Width(), kRemote.Height(), &HostCallback),
                  0);
        // Init returning 0 does not mean the windows exist; they are made on the other thread. The
        // handles may be read once the new ready code has arrived.
        ASSERT_TRUE(WaitUntil([&] { return ready() == before + 1; }));
        local_ = lmorvex::NodeOrvexLocalWindow();
        remote_ = lmorvex::NodeOrvexRemoteWindow();
        ASSERT_NE(local_, nullptr);
        ASSERT_NE(remote_, nullptr);
    }

    // Returns once the window thread has handled everything queued before.
    void Drain() {
        // A new number for each Drain, because the log keeps earlier entries: with a repeated
        // marker the second wait would be met at once by the first one's entry. PostMessage needs
        // local_ to be a live window, so Drain belongs after Start and before the thread ends.
        const UINT marker = WM_USER + 0x3000 + markers_++;
        ASSERT_TRUE(PostMessage(local_, marker, 0, 0));
        const std::string taken = " GetMessage msg id = " + std::to_string(marker) + " \n\n";
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<std::string> entries = LogEntries();
            return std::find(entries.begin(), entries.end(), taken) != entries.end();
        }));
    }

    // Counts entries equal to the whole text, not those containing it. The log ends each entry
    // with a newline of its own, so callers pass the text without that one and it is added here.
    size_t LogCount(const std::string& entry) const {
        const std::vector<std::string> entries = LogEntries();
        return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry + "\n"));
    }

    // Raise returns after the handler ran, so engine calls and host codes caused by the frame can
    // be checked at once. The window swap is merely queued by then and needs a Drain.
    static void RaiseFirstRemoteFrame(unsigned int uid) {
        ASSERT_TRUE(fakertc::Raise([uid](orvex::rtc::IRtcEngineEventHandler& handler) {
            handler.onFirstRemoteVideoDecoded(uid, 640, 360, 12);
        }));
    }

    // Copies taken by Start. They keep their old values after the thread ends, so tests of a
    // stopped library ask NodeOrvexLocalWindow() instead.
    HWND local_ = nullptr;
    HWND remote_ = nullptr;
    UINT markers_ = 0;
};

TEST_F(NodeVideoWindows, WindowThreadReportsReadyOnceAndExitsOnceAfterReleasingTheEngine) {
    Start();
    // Gives a second ready code the chance to show up before the events are counted.
    Drain();
    std::vector<HostEvent> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, ORVEX_EVENT_WINDOWS_READY);
    const std::thread::id windowThread = events[0].thread;
    EXPECT_NE(windowThread, std::this_thread::get_id());

    // Two popups, the remote one hidden inside the local one.
    EXPECT_EQ(GetWindowClassName(local_), u"本地视频");
    EXPECT_EQ(GetWindowClassName(remote_), u"远端视频");
    EXPECT_EQ(RectOf(local_), kLocal);
    EXPECT_EQ(RectOf(remote_), kRemote);
    EXPECT_TRUE(IsWindowVisible(local_));
    EXPECT_FALSE(IsWindowVisible(remote_));
    EXPECT_EQ(GetParent(remote_), local_);
    EXPECT_EQ(GetParent(local_), nullptr);

    ASSERT_EQ(Node_Orvex_UnInit(), 0);
    // UnInit returns before the thread has finished, so the exit code has to be waited for.
    ASSERT_TRUE(WaitUntil([] { return Codes().size() == 2; }));
    events = Events();
    EXPECT_EQ(events[1].code, ORVEX_EVENT_EXIT);
    EXPECT_EQ(events[1].thread, windowThread);
    // The engine is released on the window thread, not on the thread that called UnInit. Since the
    // exit code is already in, no engine object may be alive any more.
    EXPECT_EQ(fakertc::EngineReleaseThread(), windowThread);
    EXPECT_EQ(fakertc::LiveObjects(), 0);
    ASSERT_TRUE(WaitUntil([] { return lmorvex::NodeOrvexStopped(); }));
    EXPECT_EQ(lmorvex::NodeOrvexLocalWindow(), nullptr);
    EXPECT_EQ(LogCount(" ORVEX_EVENT_UNINIT \n"), 1u);
    EXPECT_EQ(LogCount(" exist work thread this will uninit module \n"), 1u);

    // Events the engine would no longer send reach nobody, and set nothing up.
    const size_t calls = fakertc::Calls().size();
    // The fake can still reach the handler after the engine's release, which lets the test deliver
    // late events. With windows present, the join would set up the local view and the frame the
    // remote one; the unchanged call count shows that neither happens.
    ASSERT_TRUE(fakertc::Raise([](orvex::rtc::IRtcEngineEventHandler& handler) {
        handler.onJoinChannelSuccess("room", 7, 3);
        handler.onFirstRemoteVideoDecoded(9, 640, 360, 12);
        handler.onLeaveChannel(orvex::rtc::RtcStats{});
    }));
    EXPECT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY, ORVEX_EVENT_EXIT}));
    EXPECT_EQ(fakertc::Calls().size(), calls);

    // Stopped again: a new Init starts over.
    EXPECT_EQ(Node_Orvex_UnInit(), -1);
    Start();
    EXPECT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY, ORVEX_EVENT_EXIT, ORVEX_EVENT_WINDOWS_READY}));
}

// Starts at 1, a value UnInit is not expected to return, so a callback that never ran cannot pass
// for success. Atomic because the window thread writes it and the test thread reads it.
std::atomic<int> gUnInitOnReady{1};

// Calls UnInit from the window thread itself, before the ready code is recorded. If UnInit raised
// the exit code before returning, the recorded order would be exit, then ready; if it waited for
// its own thread, it would hang.
void UnInitOnReady(int code) {
    if (code == ORVEX_EVENT_WINDOWS_READY) gUnInitOnReady.store(Node_Orvex_UnInit());
    HostCallback(code);
}

TEST_F(NodeVideoWindows, AHostMayEndTheThreadAsSoonAsItHearsItIsReady) {
    // Start is not used here: it installs HostCallback and then expects both windows, which may
    // already be gone in this case.
    ASSERT_EQ(Node_Orvex_Init(kLocal.left, kLocal.top, kLocal.Width(), kLocal.Height(), kRemote.left, kRemote.top,
                              kRemote.Width(), kRemote.Height(), &UnInitOnReady),
              0);
    ASSERT_TRUE(WaitUntil([] { return Codes().size() == 2; }));
    EXPECT_EQ(gUnInitOnReady.load(), 0);
    EXPECT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY, ORVEX_EVENT_EXIT}));
}

TEST_F(NodeVideoWindows, JoinShowsTheCameraLocallyAndTheFirstRemoteFrameSwapsTheWindows) {
    Start();
    ASSERT_EQ(Node_Orvex_JoinCh("room-5", 7), 0);
    EXPECT_EQ(fakertc::CallsStartingWith("joinChannel").back(), "joinChannel |room-5||7");
    EXPECT_EQ(LogCount(" Node_Orvex_JoinCh Orvex_EnterRoom = 0 \n"), 1u);

    ASSERT_TRUE(fakertc::Raise(
        [](orvex::rtc::IRtcEngineEventHandler& handler) { handler.onJoinChannelSuccess("room-5", 7, 3); }));
    // No Drain is needed: the view is set up during the event itself, on the engine's thread, not
    // by a queued message.
    EXPECT_EQ(fakertc::CallsStartingWith("setupLocalVideo"),
              (std::vector<std::string>{"setupLocalVideo " + Pointer(local_) + " 2 0"}));
    // The space after the newline belongs to the logged text; the comparison is exact, so it has
    // to stay.
    EXPECT_EQ(LogCount("Orvex_SetupLocalVideo ret  = 0 \n "), 1u);

    RaiseFirstRemoteFrame(9);
    EXPECT_EQ(fakertc::CallsStartingWith("setupRemoteVideo"),
              (std::vector<std::string>{"setupRemoteVideo " + Pointer(remote_) + " 2 9"}));
    Drain();
    // The host heard the code while the windows were still as they were.
    const std::vector<HostEvent> events = Events();
    ASSERT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY, ORVEX_EVENT_JOIN_SUCCESS,
                                         ORVEX_EVENT_FIRST_REMOTE_VIDEO}));
    EXPECT_EQ(events[2].local, kLocal);
    EXPECT_EQ(events[2].remote, kRemote);
    EXPECT_TRUE(events[2].bigIsLocal);
    // Then the remote video took the big place, the camera the small one inside it.
    EXPECT_EQ(RectOf(remote_), kLocal);
    EXPECT_EQ(RectOf(local_), kRemote);
    EXPECT_TRUE(IsWindowVisible(remote_));
    EXPECT_EQ(GetParent(local_), remote_);
    EXPECT_EQ(GetParent(remote_), nullptr);
    EXPECT_FALSE(lmorvex::NodeOrvexBigIsLocal());
    // The entry names the state before the switch, so it says local although the remote window is
    // the big one afterwards.
    EXPECT_EQ(LogCount(" Node_Orvex_SwitchRemoteAndLocal big is local \n"), 1u);

    ASSERT_EQ(Node_Orvex_LeaveCh(), 0);
    EXPECT_EQ(fakertc::Calls().back(), "leaveChannel");
    EXPECT_EQ(LogCount(" Node_Orvex_LeaveCh Orvex_LeaveRoom = 0 \n"), 1u);
}

TEST_F(NodeVideoWindows, TwoSwitchesRestoreRectanglesAndParents) {
    Start();
    // The windows trade rectangles and parenthood: local goes to 520,400 at 160x120 and becomes
    // the child, remote takes 100,80 at 640x480. The second switch must undo both.
    ASSERT_EQ(Node_Orvex_SwitchRemoteAndLocal(), 0);
    Drain();
    EXPECT_EQ(RectOf(local_), kRemote);
    EXPECT_EQ(RectOf(remote_), kLocal);
    EXPECT_EQ(GetParent(local_), remote_);
    EXPECT_FALSE(lmorvex::NodeOrvexBigIsLocal());

    ASSERT_EQ(Node_Orvex_SwitchRemoteAndLocal(), 0);
    Drain();
    EXPECT_EQ(RectOf(local_), kLocal);
    EXPECT_EQ(RectOf(remote_), kRemote);
    EXPECT_EQ(GetParent(remote_), local_);
    EXPECT_EQ(GetParent(local_), nullptr);
    EXPECT_TRUE(lmorvex::NodeOrvexBigIsLocal());
    EXPECT_EQ(LogCount(" Node_Orvex_SwitchRemoteAndLocal big is local \n"), 1u);
    EXPECT_EQ(LogCount(" Node_Orvex_SwitchRemoteAndLocal big is remote \n"), 1u);
}

TEST_F(NodeVideoWindows, MoveWndMovesTheLocalWindowUntilTheFirstRemoteFrameAndTheRemoteOneAfter) {
    Start();
    ASSERT_EQ(Node_Orvex_MoveWnd(30, 20), 0);
    Drain();
    EXPECT_EQ(RectOf(local_), Rect(30, 20, kLocal.Width(), kLocal.Height()));
    EXPECT_EQ(LogCount(" Node_Orvex_MoveWnd local big \n"), 1u);

    RaiseFirstRemoteFrame(9);
    Drain();
    ASSERT_FALSE(lmorvex::NodeOrvexBigIsLocal());
    ASSERT_EQ(Node_Orvex_MoveWnd(50, 60), 0);
    Drain();
    // The size is kLocal's because the remote window took over the big rectangle in the swap. The
    // swap gave it the already moved place 30,20, and this call takes it on to 50,60.
    EXPECT_EQ(RectOf(remote_), Rect(50, 60, kLocal.Width(), kLocal.Height()));
    EXPECT_EQ(GetParent(local_), remote_);
    EXPECT_EQ(LogCount(" Node_Orvex_MoveWnd remote big \n"), 1u);
}

TEST_F(NodeVideoWindows, WindowCallsMoveAndResizeAndPutTheRemoteWindowBackInsideTheLocalOne) {
    Start();
    struct Case {
        std::function<int()> call;
        CRect local;
        CRect remote;
        std::string log;
    };
    // The cases build on each other, so their order matters: each expects the rectangles the one
    // before left behind. Positions are screen coordinates even for the inner window. In the last
    // case local goes from 100,80 to 110,90, and the same shift of 10,10 takes remote from 200,150
    // to 210,160.
    const Case cases[] = {
        {[] { return Node_Orvex_MoveRemoteWnd(200, 150); }, kLocal, Rect(200, 150, 160, 120),
         " Node_Orvex_MoveRemoteWnd  \n"},
        {[] { return Node_Orvex_ResizeRemote(320, 240); }, kLocal, Rect(200, 150, 320, 240),
         " Node_Orvex_ResizeRemote  \n"},
        {[] { return Node_Orvex_ResizeLocal(800, 600); }, Rect(100, 80, 800, 600), Rect(200, 150, 320, 240),
         " Node_Orvex_ResizeLocal  \n"},
        // The remote window inside goes along.
        {[] { return Node_Orvex_MoveLocalWnd(110, 90); }, Rect(110, 90, 800, 600), Rect(210, 160, 320, 240),
         " Node_Orvex_MoveLocalWnd local big \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        ASSERT_EQ(c.call(), 0);
        Drain();
        EXPECT_EQ(RectOf(local_), c.local);
        EXPECT_EQ(RectOf(remote_), c.remote);
        EXPECT_EQ(GetParent(remote_), local_);
        EXPECT_EQ(LogCount(c.log), 1u);
    }
}

TEST_F(NodeVideoWindows, CloseSizeAndTimerMessagesOnlyLeaveALogLine) {
    Start();
    const struct {
        UINT msg;
        std::string log;
    } cases[] = {
        {WM_CLOSE, " wm_close not hadle \n"},
        {WM_SIZE, " WM_SIZE post message wm_quit \n"},
        {WM_TIMER, " WM_TIMER not hadle \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Measured first because the windows may have logged the same text already; the two
        // messages posted below must add exactly two entries.
        const size_t before = LogCount(c.log);
        ASSERT_TRUE(PostMessage(local_, c.msg, 0, 0));
        ASSERT_TRUE(PostMessage(remote_, c.msg, 0, 0));
        Drain();
        EXPECT_EQ(LogCount(c.log), before + 2);
        EXPECT_TRUE(IsWindow(local_));
        EXPECT_TRUE(IsWindow(remote_));
        EXPECT_EQ(RectOf(local_), kLocal);
        EXPECT_EQ(RectOf(remote_), kRemote);
    }
    EXPECT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY}));
}

TEST_F(NodeVideoWindows, AQuitMessageStillCleansUpSoTheFamilyCanStartAgain) {
    Start();
    // Ends the message loop without going through Node_Orvex_UnInit, so the cleanup has to come
    // from the thread's own way out.
    ASSERT_TRUE(PostMessage(local_, WM_QUIT, 0, 0));
    ASSERT_TRUE(WaitUntil([] { return lmorvex::NodeOrvexStopped(); }));
    EXPECT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY, ORVEX_EVENT_EXIT}));
    EXPECT_EQ(lmorvex::NodeOrvexLocalWindow(), nullptr);
    EXPECT_EQ(Node_Orvex_UnInit(), -1);
    // The engine stayed; events now find no windows and no host.
    RaiseFirstRemoteFrame(9);
    EXPECT_TRUE(fakertc::CallsStartingWith("setupRemoteVideo").empty());
    EXPECT_EQ(Codes().size(), 2u);
    // Passes when a new window thread reports ready although the previous run left its engine in
    // place.
    Start();
}

TEST_F(NodeVideoWindows, RefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // Everything but Init, called with no window thread running. Each call must return -1, and
    // together they may neither reach the engine nor raise a host code.
    const Case stopped[] = {
        {"UnInit", [] { return Node_Orvex_UnInit(); }},
        {"JoinCh", [] { return Node_Orvex_JoinCh("room", 7); }},
        {"LeaveCh", [] { return Node_Orvex_LeaveCh(); }},
        {"MoveLocalWnd", [] { return Node_Orvex_MoveLocalWnd(1, 2); }},
        {"MoveRemoteWnd", [] { return Node_Orvex_MoveRemoteWnd(1, 2); }},
        {"ResizeLocal", [] { return Node_Orvex_ResizeLocal(10, 20); }},
        {"ResizeRemote", [] { return Node_Orvex_ResizeRemote(10, 20); }},
        {"MoveWnd", [] { return Node_Orvex_MoveWnd(1, 2); }},
        {"SwitchRemoteAndLocal", [] { return Node_Orvex_SwitchRemoteAndLocal(); }},
    };
    for (const Case& c : stopped) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -1);
    }
    EXPECT_TRUE(fakertc::Calls().empty());
    EXPECT_EQ(LogCount(" node module is not init \n"), 1u);
    EXPECT_EQ(LogCount(" Node_Orvex_JoinCh Orvex_EnterRoom = -1 \n"), 1u);
    EXPECT_EQ(LogCount(" Node_Orvex_LeaveCh Orvex_LeaveRoom = -1 \n"), 1u);
    EXPECT_TRUE(Codes().empty());

    Start();
    const size_t calls = fakertc::Calls().size();
    // Uses a rectangle unlike kLocal, so a second Init that took effect would show in the check
    // after the Drain.
    EXPECT_EQ(Node_Orvex_Init(0, 0, 10, 10, 0, 0, 5, 5, &HostCallback), -1);
    EXPECT_EQ(LogCount(" Node_Orvex_Init node module is init \n"), 1u);
    EXPECT_EQ(fakertc::Calls().size(), calls);
    Drain();
    EXPECT_EQ(RectOf(local_), kLocal);
    EXPECT_EQ(Codes(), (std::vector<int>{ORVEX_EVENT_WINDOWS_READY}));
}

// Reads the built library's dynamic symbol table with nm, so it needs neither the fixture nor a
// window thread.
TEST(NodeOrvexExports, TheLibraryExportsTenNodeFunctions) {
    const std::string command = std::string("nm -D --defined-only ") + RTCWRAPPER_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        const size_t at = text.find(" Node_Orvex_");
        // Cuts the name out between the space before it and the line end or an @ version suffix.
        // In "0000000000001139 T Node_Orvex_Init" the space is at 18 and the newline at 34, giving
        // 34 - 18 - 1 = 15 characters from position 19.
        if (at != std::string::npos) names.push_back(text.substr(at + 1, text.find_first_of("\n@", at) - at - 1));
    }
    // A nonzero status means nm failed, for instance because it could not open the library; this
    // separates that from a wrong export list.
    ASSERT_EQ(pclose(pipe), 0);
    std::sort(names.begin(), names.end());
    // Compares the full sorted list, so an additional Node_Orvex_ export fails the test just as a
    // lost one does.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Node_Orvex_Init", "Node_Orvex_JoinCh", "Node_Orvex_LeaveCh", "Node_Orvex_MoveLocalWnd",
                         "Node_Orvex_MoveRemoteWnd", "Node_Orvex_MoveWnd", "Node_Orvex_ResizeLocal",
                         "Node_Orvex_ResizeRemote", "Node_Orvex_SwitchRemoteAndLocal", "Node_Orvex_UnInit"}));
}

}  // namespace
