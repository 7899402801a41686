// The panel fixture with the client's resources (cursors, the palette), a
// document on the board, and mouse helpers in drawing-window coordinates.
#pragma once

#include <mutex>
#include <vector>

#include "draw_panel_fixture.h"
#include "tool_palette.h"

namespace inputtest {

class InputTest : public paneltest::PanelTest {
 protected:
  void AddResources() override {
    auto* res = new SOUI::SResProviderFiles;
    ASSERT_TRUE(res->Init(CLIENT_RESOURCES_DIR));
    ASSERT_TRUE(app_->AddResProvider(res)) << SOUI::GetLastUiError();
    res->Release();
    app_->RegisterWindowClass<CLmButton>();
  }

  // An 800 x 450 board (one board unit per pixel) showing a document with
  // one page, commands recorded.
  void SetUpBoard(double aspect = kPanelDefaultAspect, const std::string& image = "") {
    RecordSends();
    doc_ = ShowDocument("lesson.pptx", 7, aspect, image);
    if (!doc_->HasPage(0)) doc_->AddPage(0);
    doc_->m_nCurPageIndex = 0;
    SizePanel(800, 450);
    ASSERT_EQ(Board().nWidth, 800);
  }

  // A point of the drawing window in the host's client coordinates.
  SOUI::CPoint Host(int x, int y) {
    SOUI::CPoint p(x, y);
    SOUI::ClientToScreen(Board().hDrawWnd, &p);
    SOUI::ScreenToClient(host_->m_hWnd, &p);
    return p;
  }
  void Press(int x, int y) { driver_->ButtonDown(host_->m_hWnd, Host(x, y)); }
  void Move(int x, int y) { driver_->MouseMove(host_->m_hWnd, Host(x, y)); }
  void Release(int x, int y) { driver_->ButtonUp(host_->m_hWnd, Host(x, y)); }
  void Drag(int x0, int y0, int x1, int y1) {
    Press(x0, y0);
    Move((x0 + x1) / 2, (y0 + y1) / 2);
    Move(x1, y1);
    Release(x1, y1);
  }
  void ClickBoard(int x, int y) {
    Press(x, y);
    Release(x, y);
  }

  // Everything the panel sent so far, in order: a marker pushed behind it
  // comes out last, so nothing is still on its way.
  std::vector<std::shared_ptr<CWhiteBoardShapeCommand>> Flush() {
    auto marker = std::make_shared<CWhiteBoardPicCommand>(99, "marker", -1, 0, 0, 0.0, 1.0, false);
    send_->PushCommand(marker);
    EXPECT_TRUE(SOUI::WaitHandlingSent(
        [&] {
          std::lock_guard<std::mutex> lock(sentMutex_);
          return !sent_.empty() && sent_.back() == marker;
        },
        paneltest::kWaitLimitMs));
    std::lock_guard<std::mutex> lock(sentMutex_);
    std::vector<std::shared_ptr<CWhiteBoardShapeCommand>> out;
    for (const auto& c : sent_) {
      if (auto shape = std::dynamic_pointer_cast<CWhiteBoardShapeCommand>(c)) out.push_back(shape);
    }
    sent_.clear();
    return out;
  }

  static CWhiteBoardShapeFrame* Frame(const std::shared_ptr<CWhiteBoardShapeCommand>& c) {
    return dynamic_cast<CWhiteBoardShapeFrame*>(c->m_ptrShape.get());
  }
  std::vector<std::shared_ptr<CWhiteBoardShape>> PageShapes() {
    auto it = doc_->m_mapPages.find(doc_->m_nCurPageIndex);
    return it != doc_->m_mapPages.end() ? it->second->m_ptrItems->m_vecItems
                                        : std::vector<std::shared_ptr<CWhiteBoardShape>>{};
  }
  bool Ink(int x, int y) { return (BufferPixel(x, y) & 0xFFFFFF) != 0xFFFFFF; }

  std::shared_ptr<CPowerPoint> doc_;
};

}  // namespace inputtest
