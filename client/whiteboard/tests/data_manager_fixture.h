// Shared pieces of the data manager's tests: headless windows on the test
// thread that record what the receive queue delivers, a fresh service log,
// and builders for actions and shapes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file.h"
#include "net_msg_queues.h"
#include "soui/soui.h"
#include "test_support.h"
#include "websocket_log.h"
#include "whiteboard_data_manager.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

namespace wbtest {

constexpr int kMarkerSubKind = 99;  // a page command no sender makes: the end of a batch
constexpr int kWaitLimitMs = 30000;  // only ends a failing test

struct Delivered {
  SOUI::UINT message;
  std::shared_ptr<CWhiteBoardCommand> command;
  std::thread::id thread;
};

// A window of the test thread that keeps a copy of every delivered command;
// each command of a run of shapes is kept as a shape command of its own.
class RecorderWnd : public SOUI::SHostWnd {
 public:
  std::vector<Delivered> got;
  std::vector<Delivered>* all = nullptr;  // both windows' deliveries in order
  std::vector<size_t> runs;               // the length of every run of shapes
  SOUI::BOOL ProcessWindowMessage(SOUI::HWND h, SOUI::UINT msg, SOUI::WPARAM wp, SOUI::LPARAM lp,
                                  SOUI::LRESULT& result, SOUI::DWORD id) override {
    if (msg == kMsgNetShapeCommand || msg == kMsgNetPictureCommand || msg == kMsgNetSlideCommand) {
      auto* held = reinterpret_cast<std::shared_ptr<CWhiteBoardCommand>*>(wp);
      Keep(msg, held != nullptr ? *held : nullptr);
      result = 0;
      return TRUE;
    }
    if (msg == kMsgNetShapeCommands) {
      auto* run = reinterpret_cast<std::vector<std::shared_ptr<CWhiteBoardCommand>>*>(wp);
      runs.push_back(run != nullptr ? run->size() : 0);
      if (run != nullptr)
        for (const auto& c : *run) Keep(kMsgNetShapeCommand, c);
      result = 0;
      return TRUE;
    }
    return SOUI::SHostWnd::ProcessWindowMessage(h, msg, wp, lp, result, id);
  }

 private:
  void Keep(SOUI::UINT msg, const std::shared_ptr<CWhiteBoardCommand>& command) {
    got.push_back({msg, command, std::this_thread::get_id()});
    if (all != nullptr) all->push_back(got.back());
  }
};

inline bool IsMarker(const Delivered& d) {
  auto* pic = dynamic_cast<CWhiteBoardPicCommand*>(d.command.get());
  return pic != nullptr && pic->m_nSubType == kMarkerSubKind;
}

// A headless application with a panel and a classroom window, and a log of
// the service library in a folder of its own.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<testsupport::TempDir>();
    FileTesting::setCurPath(folder_->path() + "/");
    WebSocketLogTesting::reopen();
    SetLogLevle(WEBSOCKET_LEVEL_INFO);
    app_ = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
    panel_.all = &all_;
    classroom_.all = &all_;
    ASSERT_NE(panel_.Create(nullptr), nullptr);
    ASSERT_NE(classroom_.Create(nullptr), nullptr);
  }
  void TearDown() override {
    panel_.DestroyWindow();
    classroom_.DestroyWindow();
    app_.reset();
  }

  WindowHandleSource PanelSource() {
    SOUI::HWND h = panel_.m_hWnd;
    return [h] { return h; };
  }
  WindowHandleSource ClassroomSource() {
    SOUI::HWND h = classroom_.m_hWnd;
    return [h] { return h; };
  }

  // Answers deliveries until pred holds; false when the limit passed.
  template <class Pred>
  bool PumpUntil(Pred pred) {
    return SOUI::WaitHandlingSent([&] { return pred(); }, kWaitLimitMs) != 0;
  }

  // Everything pushed into queue so far, delivered (the marker is left out),
  // in the order of delivery across both windows. Clears the record.
  std::vector<Delivered> Settle(CNetMsgProc& queue) {
    queue.PushCommand(std::make_shared<CWhiteBoardPicCommand>(kMarkerSubKind, "", 0, 0, 0, 0.0, 0.0, false));
    EXPECT_TRUE(PumpUntil([&] { return !classroom_.got.empty() && IsMarker(classroom_.got.back()); }))
        << "the receive queue never delivered the marker";
    std::vector<Delivered> out;
    for (auto& d : all_)
      if (!IsMarker(d)) out.push_back(d);
    all_.clear();
    panel_.got.clear();
    classroom_.got.clear();
    return out;
  }

  // The windows let go of every command they got.
  void DropRecords() {
    all_.clear();
    panel_.got.clear();
    classroom_.got.clear();
  }

  std::string LogText() { return testsupport::readFile(WebSocketLog::getInstance()->logPath()); }
  int LogCount(const std::string& needle) {
    const std::string text = LogText();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<testsupport::TempDir> folder_;
  std::unique_ptr<SOUI::SApplication> app_;
  RecorderWnd panel_;
  RecorderWnd classroom_;

  std::vector<Delivered> all_;
};

// ---- builders

inline WhiteBoardDataAction::Param I(int v) {
  WhiteBoardDataAction::Param p;
  p.setInt(v);
  return p;
}
inline WhiteBoardDataAction::Param D(double v) {
  WhiteBoardDataAction::Param p;
  p.setDouble(v);
  return p;
}
inline WhiteBoardDataAction::Param S(const char* v) {
  WhiteBoardDataAction::Param p;
  p.setString(v);
  return p;
}

inline WhiteBoardDataAction Act(float x, float y, int id, const char* name, bool end,
                                std::vector<WhiteBoardDataAction::Param> params = {}, const char* text = nullptr) {
  WhiteBoardDataAction a(x, y, id, name, end);
  for (const auto& p : params) a.addParam(p);
  if (text != nullptr) a.setTexttoolText(text);
  return a;
}

inline std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// "name x,y #id [end] (params)": one line per action, names "-" when empty.
inline std::string Describe(const WhiteBoardDataAction& a) {
  std::ostringstream out;
  out << (a.getActionName()[0] ? a.getActionName() : "-") << ' ' << Num(a.getX()) << ',' << Num(a.getY()) << " #"
      << a.getActionId() << (a.isEndAction() ? " end" : "");
  if (a.getParamsCount() > 0) {
    out << " (";
    for (unsigned i = 0; i < a.getParamsCount(); ++i) {
      const auto& p = a.getParamsAt(i);
      if (i) out << ',';
      if (p.isInt()) out << p.asInt();
      else if (p.isDouble()) out << 'd' << Num(p.asDouble());
      else if (p.isString()) out << '"' << p.asString() << '"';
      else out << "null";
    }
    out << ')';
  }
  if (a.getTexttoolText()[0]) out << " '" << a.getTexttoolText() << "'";
  return out.str();
}

// "kind colour width (x1,y1)-(x2,y2) [n points]" of a received shape.
inline std::string DescribeShape(const CWhiteBoardShape* s) {
  if (s == nullptr) return "null";
  std::ostringstream out;
  char color[16];
  std::snprintf(color, sizeof(color), "%08x", s->m_dwColor);
  out << "k" << s->m_nType << ' ' << color;
  if (auto* f = dynamic_cast<const CWhiteBoardShapeFrame*>(s)) {
    out << " w" << Num(f->m_fPenWidth) << " (" << Num(f->m_fX1) << ',' << Num(f->m_fY1) << ")";
    if (s->m_nType != kShapeText) out << "-(" << Num(f->m_fX2) << ',' << Num(f->m_fY2) << ")";
    if (!f->m_vecPoints.empty()) out << " " << f->m_vecPoints.size() << "pts";
  } else if (auto* b = dynamic_cast<const CWhiteBoardShapeBlock*>(s)) {
    out << " (" << Num(b->m_fX1) << ',' << Num(b->m_fY1) << ")-(" << Num(b->m_fX2) << ',' << Num(b->m_fY2) << ")";
  }
  return out.str();
}

}  // namespace wbtest
