// A headless host with the drawing panel in it, a private data folder and
// service log, a recording send queue, and helpers for pages and pixels.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "draw_panel.h"
#include "file.h"
#include "gfx/bitmap.h"
#include "gfx/graphics.h"
#include "soui/headless.h"
#include "test_support.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "websocket_log_testing.h"
#include "draw_panel_testing.h"

namespace paneltest {

constexpr int kWaitLimitMs = 60000;  // only ends a failing test

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("APPDATA", folder_.path().c_str(), 1);
    FileTesting::setCurPath(folder_.path() + "/");
    WebSocketLogTesting::reopen();
    SetLogLevle(WEBSOCKET_LEVEL_INFO);
    ResetBoardStateForTesting();
    app_ = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
    auto* res = new SOUI::SResProviderFiles;
    ASSERT_TRUE(res->Init(WHITEBOARD_TEST_RES));
    ASSERT_TRUE(app_->AddResProvider(res)) << SOUI::GetLastUiError();
    res->Release();
    AddResources();
    app_->RegisterWindowClass<CLMDrawPanel>();
    driver_ = std::make_unique<SOUI::HeadlessDriver>(*app_);
    host_ = std::make_unique<SOUI::SHostWnd>(u"LAYOUT:board");
    ASSERT_NE(host_->Create(nullptr), nullptr) << SOUI::GetLastUiError();
    host_->ShowWindow(SOUI::SW_SHOW);
    driver_->PumpUntilIdle();
    panel_ = host_->FindChildByName2<CLMDrawPanel>(u"board");
    ASSERT_NE(panel_, nullptr);
    ASSERT_EQ(Board().pDrawPanel, panel_);
    ASSERT_NE(Board().hDrawWnd, nullptr) << "the first show makes the drawing window";
  }
  void TearDown() override {
    if (host_ && Board().hDrawWnd) {
      const std::string dir = WHITEBOARD_TEST_OUTPUT_DIR;
      mkdir(dir.c_str(), 0755);
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      driver_->SavePng(host_->m_hWnd, dir + "/panel_" + info->name() + ".png");
    }
    Board().ptrNetMsgSend.reset();
    send_.reset();
    if (host_) host_->DestroyWindow();
    host_.reset();
    driver_.reset();
    app_.reset();
    ResetBoardStateForTesting();
  }

  // More resources and window classes, before the panel is made.
  virtual void AddResources() {}

  // Places the panel at w x h and rebuilds and shows the board.
  void SizePanel(int w, int h) {
    panel_->Move(SOUI::CRect(20, 30, 20 + w, 30 + h));
    RefreshBoard();
    ShowDrawWindow(SOUI::SW_SHOW);
    driver_->PumpUntilIdle();
  }

  // A picture file of w x h: the upper half one colour, the lower another.
  std::string MakeImage(const std::string& name, int w, int h, gfx::ARGB top, gfx::ARGB bottom) {
    gfx::Bitmap image(w, h);
    gfx::Graphics g(&image);
    g.FillRectangle(gfx::SolidBrush(gfx::Color(top)), gfx::Rect(0, 0, w, h / 2));
    g.FillRectangle(gfx::SolidBrush(gfx::Color(bottom)), gfx::Rect(0, h / 2, w, h - h / 2));
    const std::string path = folder_.path() + "/" + name;
    EXPECT_TRUE(image.SavePng(path));
    return path;
  }

  // A courseware document with an image on page 0, stored and made current.
  std::shared_ptr<CPowerPoint> ShowDocument(const std::string& name, int id, double aspect, const std::string& image) {
    if (!Board().ptrSlideMgr) SetSlideMgr(std::make_shared<CPowerPointMgr>());
    auto doc = Board().ptrSlideMgr->CreatePowerPoint(name, "", id, aspect);
    doc->m_nPageCount = 3;
    if (!image.empty()) doc->SetPageImage(0, image);
    Board().ptrCurPPT = doc;
    Board().ptrSlideMgr->m_nCurPPTId = id;
    return doc;
  }

  // Records what the panel sends.
  void RecordSends() {
    send_ = std::make_shared<CNetMsgSend>([this](std::shared_ptr<CWhiteBoardCommand> cmd) {
      std::lock_guard<std::mutex> lock(sentMutex_);
      sent_.push_back(cmd);
    });
    SetNetMsgSend(send_);
  }
  // The scroll positions sent so far, once count of them have gone out.
  std::vector<double> SentScrolls(size_t count) {
    EXPECT_TRUE(SOUI::WaitHandlingSent(
        [&] {
          std::lock_guard<std::mutex> lock(sentMutex_);
          return sent_.size() >= count;
        },
        kWaitLimitMs));
    std::lock_guard<std::mutex> lock(sentMutex_);
    std::vector<double> out;
    for (const auto& c : sent_) {
      auto* pic = dynamic_cast<CWhiteBoardPicCommand*>(c.get());
      EXPECT_NE(pic, nullptr);
      if (pic) {
        EXPECT_EQ(pic->m_nSubType, 4);
        out.push_back(pic->m_dScrollPos);
      }
    }
    return out;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> lock(sentMutex_);
    return sent_.size();
  }

  // What the drawing window shows, unpremultiplied ARGB.
  gfx::ARGB WindowPixel(int x, int y) {
    SOUI::IRenderTarget* rt = SOUI::GetWindowRenderTarget(Board().hDrawWnd);
    return rt ? static_cast<gfx::ARGB>(SOUI::ReadPixel(rt->GetCurrentBitmap(), x, y)) : 0;
  }
  gfx::ARGB BufferPixel(int x, int y) {
    gfx::Color c;
    return Board().backBuffer && Board().backBuffer->GetPixel(x, y, &c) ? c.GetValue() : 0;
  }

  std::string ServiceLog() { return testsupport::readFile(folder_.path() + "/log/websocket.log"); }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Hands a command to the drawing window as the receive queue does.
  void Deliver(const std::shared_ptr<CWhiteBoardCommand>& cmd) {
    std::shared_ptr<CWhiteBoardCommand> held = cmd;
    SOUI::SendMessage(Board().hDrawWnd, kMsgNetShapeCommand, reinterpret_cast<SOUI::WPARAM>(&held));
  }
  std::shared_ptr<CWhiteBoardCommand> ShapeCmd(int flag, std::shared_ptr<CWhiteBoardShape> shape, int actId = 0) {
    shape->m_nActID = actId;
    const auto& doc = Board().ptrCurPPT;
    return std::make_shared<CWhiteBoardShapeCommand>(flag, shape, doc ? doc->GetName() : "", doc ? doc->m_nId : 0,
                                                     doc ? doc->m_nCurPageIndex : 0);
  }
  // One piece of a remote stroke: the new point is the shape's second point.
  std::shared_ptr<CWhiteBoardCommand> StrokeCmd(int flag, int actId, float x, float y, int kind = kShapePen,
                                                std::uint32_t color = 0xFF0000FF, float width = 4) {
    return ShapeCmd(flag, std::make_shared<CWhiteBoardShapeFrame>(width, kind, color, x, y, x, y), actId);
  }

  testsupport::TempDir folder_;
  std::unique_ptr<SOUI::SApplication> app_;
  std::unique_ptr<SOUI::HeadlessDriver> driver_;
  std::unique_ptr<SOUI::SHostWnd> host_;
  CLMDrawPanel* panel_ = nullptr;
  std::shared_ptr<CNetMsgSend> send_;
  std::mutex sentMutex_;
  std::vector<std::shared_ptr<CWhiteBoardCommand>> sent_;
};

}  // namespace paneltest
