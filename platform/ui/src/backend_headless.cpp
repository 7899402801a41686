// The headless backend: windows exist only as their back buffers on a
// virtual screen; input comes from the HeadlessDriver.
#include <mutex>

#include "backend.h"
#include "queue.h"

namespace SOUI {
namespace {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

// Nothing reaches a desktop, so the window calls are empty. The cursor is the only state kept:
// SetCursor stores it and ShownCursor gives it back, null until the first set.
class HeadlessWindow : public IBackendWindow {
 public:
  void SetVisible(bool) override {}
  void SetRect(const CRect&) override {}
  void SetTitle(const SStringW&) override {}
  void SetTopmost(bool) override {}
  void Minimize(bool) override {}
  void Activate() override {}
  void Present(const CRect&) override {}
  void BeginMoveDrag(CPoint) override {}
  void SetCursor(HCURSOR cursor) override { cursor_ = cursor; }
  void* NativeWindow() const override { return nullptr; }
  HCURSOR ShownCursor() const override { return cursor_; }

 private:
  HCURSOR cursor_ = nullptr;
};

// Pump, Wait and Wake do nothing and OwnsThread answers false, so no thread ever blocks in here.
// What the backend does hold is a clipboard text and a pointer position, both plain members.
class HeadlessBackend : public UiBackend {
 public:
  BackendKind Kind() const override { return BackendKind::Headless; }
  std::unique_ptr<IBackendWindow> CreateWindow(SHostWnd*) override { return std::make_unique<HeadlessWindow>(); }
  void Pump() override {}
  void Wait(int) override {}
  void Wake() override {}
  bool OwnsThread() const override { return false; }  // every thread waits on its own queue
  CRect ScreenRect() const override { return CRect(0, 0, kScreenWidth, kScreenHeight); }
  // No dialog can be shown, so the request fails at once and the output string is left untouched.
  bool RunFileOpen(const FileOpenRequest&, std::string*) override { return false; }
  // Hosts on several threads share the clipboard and the pointer.
  bool SetClipboardText(const SStringW& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    clip_ = text;
    return true;
  }
  bool GetClipboardText(SStringW* text) override {
    std::lock_guard<std::mutex> lock(mu_);
    *text = clip_;
    return true;
  }
  bool GetCursorPos(CPoint* pt) override {
    std::lock_guard<std::mutex> lock(mu_);
    *pt = pointer_;
    return true;
  }
  // The point is stored as given, with no clamping to ScreenRect, and GetCursorPos returns it
  // until the next move.
  void MovePointer(CPoint pt) override {
    std::lock_guard<std::mutex> lock(mu_);
    pointer_ = pt;
  }

 private:
  // Guards clip_ and pointer_. Each accessor holds it for its whole body, so a reader never sees a
  // half-written string.
  std::mutex mu_;
  SStringW clip_;
  CPoint pointer_;
};

}  // namespace

std::unique_ptr<UiBackend> CreateHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace SOUI
