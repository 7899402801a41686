// The headless backend: windows exist only as their back buffers on a
// virtual screen; input comes from the HeadlessDriver.
#include "backend.h"
#include "queue.h"

namespace SOUI {
namespace {

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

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
  void SetTextCursor(bool) override {}
};

class HeadlessBackend : public UiBackend {
 public:
  BackendKind Kind() const override { return BackendKind::Headless; }
  std::unique_ptr<IBackendWindow> CreateWindow(SHostWnd*) override { return std::make_unique<HeadlessWindow>(); }
  void Pump() override {}
  void Wait(int) override {}
  void Wake() override {}
  bool OwnsThread() const override { return false; }  // every thread waits on its own queue
  CRect ScreenRect() const override { return CRect(0, 0, kScreenWidth, kScreenHeight); }
  bool RunFileOpen(const FileOpenRequest&, std::string*) override { return false; }
  bool SetClipboardText(const SStringW& text) override { clip_ = text; return true; }
  bool GetClipboardText(SStringW* text) override { *text = clip_; return true; }

 private:
  SStringW clip_;
};

}  // namespace

std::unique_ptr<UiBackend> CreateHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace SOUI
