// Top-level windows of registered classes: creation, reparenting, calls from
// other threads that do not wait, the end of their thread, and applications
// made on threads other than the first. Also run under ThreadSanitizer.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "soui/gdi.h"
#include "soui/window_extras.h"
#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

constexpr DWORD kPopupStyle = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | 0x80;
constexpr UINT kMark = WM_USER + 7;

// Procedures are plain functions, as a class names them; what they see goes here.
std::mutex gSeenMu;
std::vector<std::pair<HWND, UINT>> gSeen;
std::vector<CRect> gRectAtMark;

LRESULT RecordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  {
    std::lock_guard<std::mutex> lock(gSeenMu);
    gSeen.emplace_back(h, msg);
    if (msg == kMark) {
      CRect rc;
      GetWindowRect(h, &rc);
      gRectAtMark.push_back(rc);
    }
  }
  if (msg == WM_PAINT) {
    // A blue square at the top left corner of whatever the window is.
    reinterpret_cast<IRenderTarget*>(wp)->FillSolidRect(CRect(0, 0, 10, 10), RGBA(0, 0, 255));
    return 0;
  }
  if (msg == WM_CLOSE) return 0;  // does not close
  return DefWindowProc(h, msg, wp, lp);
}

std::vector<UINT> SeenBy(HWND h) {
  std::lock_guard<std::mutex> lock(gSeenMu);
  std::vector<UINT> out;
  for (auto& [w, m] : gSeen)
    if (w == h) out.push_back(m);
  return out;
}

void ClearSeen() {
  std::lock_guard<std::mutex> lock(gSeenMu);
  gSeen.clear();
  gRectAtMark.clear();
}

// Registered once for the process; a second registration fails, ignorably.
void RegisterVideoClass(const char16_t* name) {
  WNDCLASSEXW wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = RecordingProc;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_WINDOW + 1));
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

HWND Popup(const char16_t* cls, int x, int y, int w, int h) {
  return CreateWindowExW(0, cls, nullptr, kPopupStyle, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
}

class ClassWindows : public HeadlessUi {
 protected:
  void SetUp() override {
    HeadlessUi::SetUp();
    RegisterVideoClass(u"本地视频");
    ClearSeen();
  }
};

}  // namespace

TEST_F(ClassWindows, RegistrationRefusesATakenNameAndIncompleteClasses) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = RecordingProc;
  struct Case {
    const char16_t* name;
    bool withProc;
    bool registered;
  } cases[] = {
      {u"VideoA", true, true},
      {u"videoa", true, false},  // names compare without case
      {u"本地视频", true, false},
      {u"", true, false},
      {nullptr, true, false},
      {u"VideoB", false, false},
      {u"Edit", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? SStringW(c.name).ToUtf8() : "(null)");
    wc.lpszClassName = c.name;
    wc.lpfnWndProc = c.withProc ? WNDPROC(RecordingProc) : WNDPROC();
    EXPECT_EQ(RegisterClassExW(&wc) != 0, c.registered);
  }
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, kPopupStyle, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
            nullptr);
}

TEST_F(ClassWindows, APopupKeepsItsStylePlaceAndSizeAndPaintsOverItsBackground) {
  HWND w = Popup(u"本地视频", 120, 80, 320, 240);
  ASSERT_NE(w, nullptr) << GetLastUiError();
  CRect rc;
  ASSERT_TRUE(GetWindowRect(w, &rc));
  EXPECT_EQ(rc, CRect(120, 80, 440, 320));
  EXPECT_EQ(GetParent(w), nullptr);
  EXPECT_EQ(GetWindowStyle(w), kPopupStyle);
  EXPECT_EQ(GetWindowClassName(w), u"本地视频");
  EXPECT_FALSE(IsWindowVisible(w));
  ASSERT_FALSE(SeenBy(w).empty());
  EXPECT_EQ(SeenBy(w).front(), WM_CREATE);

  ShowWindow(w, SW_SHOWNORMAL);
  EXPECT_TRUE(SetWindowPos(w, HWND_TOPMOST, 120, 80, 320, 240, 0));
  driver->PumpUntilIdle();
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_EQ(driver->Pixel(w, 5, 5), RGBA(0, 0, 255));
  EXPECT_EQ(driver->Pixel(w, 200, 100), RGBA(255, 255, 255));  // COLOR_WINDOW + 1

  // Its procedure decides about closing; DestroyWindow ends it.
  SendMessage(w, WM_CLOSE);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(SeenBy(w).back(), WM_DESTROY);
}

// The local window with the remote one inside it, and back.
TEST_F(ClassWindows, SetParentMakesAPopupAChildAndNullptrMakesItTopLevelAgain) {
  HWND big = Popup(u"本地视频", 100, 100, 400, 300);
  HWND small = Popup(u"本地视频", 150, 120, 80, 60);
  ASSERT_TRUE(big && small);
  ShowWindow(big, SW_SHOW);
  ShowWindow(small, SW_SHOW);

  EXPECT_EQ(SetParent(small, big), nullptr);  // it had no parent
  EXPECT_EQ(GetParent(small), big);
  CRect rc;
  ASSERT_TRUE(GetWindowRect(small, &rc));
  EXPECT_EQ(rc, CRect(150, 120, 230, 180));  // the same place on the screen
  // Composed into the parent: its blue corner at (50, 20) of the big one.
  driver->PumpUntilIdle();
  EXPECT_EQ(driver->Pixel(big, 55, 25), RGBA(0, 0, 255));
  EXPECT_EQ(driver->Pixel(big, 75, 45), RGBA(255, 255, 255));

  // The child moves with its parent, in the parent's client coordinates.
  MoveWindow(big, 300, 200, 400, 300);
  MoveWindow(small, 10, 10, 80, 60);
  ASSERT_TRUE(GetWindowRect(small, &rc));
  EXPECT_EQ(rc, CRect(310, 210, 390, 270));

  struct Refusal {
    const char* what;
    HWND child, parent;
  } refusals[] = {
      {"a parent inside the child", big, small},
      {"itself", small, small},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    HWND before = GetParent(r.child);
    EXPECT_EQ(SetParent(r.child, r.parent), nullptr);
    EXPECT_EQ(GetParent(r.child), before);
  }

  // Made with a parent: a child at its place in the parent's client area.
  HWND inner = CreateWindowExW(0, u"本地视频", nullptr, WS_CHILD, 7, 8, 20, 20, big, nullptr, nullptr, nullptr);
  EXPECT_EQ(GetParent(inner), big);
  ASSERT_TRUE(GetWindowRect(inner, &rc));
  EXPECT_EQ(rc, CRect(307, 208, 327, 228));
  DestroyWindow(inner);

  EXPECT_EQ(SetParent(small, nullptr), big);
  EXPECT_EQ(GetParent(small), nullptr);
  ASSERT_TRUE(GetWindowRect(small, &rc));
  EXPECT_EQ(rc, CRect(310, 210, 390, 270));
  driver->PumpUntilIdle();
  EXPECT_EQ(driver->Pixel(big, 15, 15), RGBA(255, 255, 255));  // no longer composed there
  EXPECT_EQ(driver->Pixel(small, 5, 5), RGBA(0, 0, 255));

  // A host built from a layout stays top-level, and a child does not become
  // top-level unless it is a window of a class.
  SHostWnd host;
  ASSERT_NE(host.Create(nullptr, 0, 0, 200, 100), nullptr);
  HWND plain = CreateChildWindow(host.m_hWnd, CRect(0, 0, 10, 10), RecordingProc);
  EXPECT_EQ(SetParent(host.m_hWnd, big), nullptr);
  EXPECT_EQ(SetParent(plain, nullptr), nullptr);
  EXPECT_EQ(GetParent(plain), host.m_hWnd);
  DestroyWindow(big);
  EXPECT_TRUE(IsWindow(small));  // top-level again: not a child that goes with it
  DestroyWindow(small);
}

// The window's thread joins the caller while the caller changes its windows:
// a waiting call would never return.
TEST_F(ClassWindows, AsyncCallsFromAnotherThreadDoNotWaitAndApplyInOrder) {
  HWND big = Popup(u"本地视频", 0, 0, 400, 300);
  HWND small = Popup(u"本地视频", 500, 500, 80, 60);
  ASSERT_TRUE(big && small);
  std::vector<BOOL> answers;
  std::thread caller([&] {
    answers.push_back(ShowWindowAsync(big, SW_SHOWNORMAL));
    answers.push_back(MoveWindowAsync(big, 10, 20, 400, 300));
    answers.push_back(PostMessage(big, kMark));
    answers.push_back(SetWindowPos(big, HWND_TOPMOST, 30, 40, 0, 0, SWP_NOSIZE | SWP_ASYNCWINDOWPOS));
    answers.push_back(SetParentAsync(small, big));
    answers.push_back(MoveWindowAsync(small, 5, 6, 80, 60));
    answers.push_back(ShowWindowAsync(small, SW_SHOW));
    answers.push_back(PostMessage(big, kMark));
  });
  caller.join();  // nothing of this thread ran meanwhile
  EXPECT_EQ(answers, std::vector<BOOL>(8, TRUE));
  EXPECT_FALSE(IsWindowVisible(big));
  EXPECT_EQ(GetParent(small), nullptr);

  driver->PumpUntilIdle();
  EXPECT_TRUE(IsWindowVisible(big));
  EXPECT_TRUE(IsWindowVisible(small));
  EXPECT_EQ(GetParent(small), big);
  CRect rc;
  ASSERT_TRUE(GetWindowRect(small, &rc));
  EXPECT_EQ(rc, CRect(35, 46, 115, 106));
  {
    std::lock_guard<std::mutex> lock(gSeenMu);
    EXPECT_EQ(gRectAtMark, (std::vector<CRect>{CRect(10, 20, 410, 320), CRect(30, 40, 430, 340)}));
  }
  // A window that is gone answers FALSE, and nothing waits for it.
  DestroyWindow(big);
  DestroyWindow(small);
  std::thread([&] {
    EXPECT_FALSE(ShowWindowAsync(big, SW_HIDE));
    EXPECT_FALSE(MoveWindowAsync(small, 0, 0, 1, 1));
    EXPECT_FALSE(SetParentAsync(small, nullptr));
  }).join();
}

// Windows left to a thread's end go with it, and no procedure hears of it.
TEST_F(ClassWindows, WindowsAThreadStillOwnsAtItsEndAreDestroyedSilently) {
  HWND windows[3] = {};
  std::thread owner([&] {
    windows[0] = Popup(u"本地视频", 0, 0, 200, 100);
    windows[1] = Popup(u"本地视频", 10, 10, 50, 50);
    SetParent(windows[1], windows[0]);
    windows[2] = CreateChildWindow(windows[1], CRect(0, 0, 5, 5), RecordingProc);
    ShowWindow(windows[0], SW_SHOW);
    ClearSeen();
  });
  owner.join();
  for (HWND h : windows) {
    EXPECT_NE(h, nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_TRUE(SeenBy(h).empty());
  }
  EXPECT_FALSE(PostMessage(windows[0], kMark));
}

// An application made and destroyed on a thread that is not the first, and
// later again on another: each thread's windows and loop work with it.
TEST(ClassWindowApps, AnApplicationCanLiveOnOtherThreadsOneAfterAnother) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> painted{false};
    std::thread([&] {
      SApplication app(BackendKind::Headless);
      EXPECT_EQ(SApplication::getSingletonPtr(), &app);
      RegisterVideoClass(u"远端视频");
      HWND w = Popup(u"远端视频", 0, 0, 64, 48);
      ASSERT_NE(w, nullptr);
      ShowWindow(w, SW_SHOW);
      PostMessage(w, kMark);
      MSG msg;
      while (GetMessage(&msg)) {
        DispatchMessage(&msg);
        if (msg.message == kMark) break;
      }
      HeadlessDriver driver(app);
      painted = driver.Pixel(w, 1, 1) == RGBA(0, 0, 255);
      DestroyWindow(w);
    }).join();
    EXPECT_TRUE(painted);
    EXPECT_EQ(SApplication::getSingletonPtr(), nullptr);
  }
}
