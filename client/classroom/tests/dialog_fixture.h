// The classroom's dialogs in a headless UI: the fake browser engine running
// the page process's application, and a service client signed in as the demo
// teacher against the platform stand-in, with a lesson current.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/fake_engine.h"
#include "cef_client_app.h"
#include "cef_web_view.h"
#include "connect_manager.h"
#include "draw_panel.h"
#include "file.h"
#include "platform_standin.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "sub_process_app.h"
#include "test_support.h"
#include "websocket_log.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

namespace dialogtest {

using namespace std::chrono_literals;

constexpr const char* kLessonUid = "demo-lesson-1";

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    programFolder = folder.path() + "/bin";
    ::mkdir(programFolder.c_str(), 0700);
    ::mkdir((folder.path() + "/appdata").c_str(), 0700);
    setenv("APPDATA", (folder.path() + "/appdata").c_str(), 1);
    ConnectManagerTesting::resetDataFolder();
    FileTesting::setCurPath(programFolder);
    WebSocketLogTesting::reopen();
    ASSERT_TRUE(standin.start()) << standin.error();
    NewManager();

    browserfake::FakeOptions options;
    options.page_app = new SubProcessClientApp;
    engine = browserfake::FakeEngine::Install(options);
    char* argv[] = {const_cast<char*>("LmClient"), nullptr};
    SetCefMainArgs(1, argv);
    ASSERT_EQ(InitCef(), 1);
    app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
    auto* res = new SOUI::SResProviderFiles;
    ASSERT_TRUE(res->Init(CLIENT_RESOURCES_DIR));
    ASSERT_TRUE(app->AddResProvider(res)) << SOUI::GetLastUiError();
    res->Release();
    app->RegisterWindowClass<SOUI::SCefWebView>();
    driver = std::make_unique<SOUI::HeadlessDriver>(*app);
  }

  void TearDown() override {
    Drain();
    Pump();
    driver.reset();
    app.reset();
    CefShutdown();
    standin.stop();
    FileTesting::setCurPath("");
    unsetenv("APPDATA");
  }

  // A service client signed in as the demo teacher, in the demo lesson.
  void NewManager() {
    manager = std::make_unique<ConnectManager>(standin.baseUrl().c_str());
    manager->setLoadInfo("13800000001", "teacher-psw");
    manager->SetSildeAddr(standin.baseUrl().c_str());
    LessonListNode::Lesson lesson;
    lesson.uid = kLessonUid;
    lesson.id = 501;
    ConnectManagerTesting::setCurrentLesson(*manager, lesson);
  }

  // Ends the service client (its replies in flight are delivered or
  // dropped) and handles what it posted, so no record is left in a queue.
  // The board keeps its own copy of the classroom's pointer to the client:
  // a slide still queued would load through it.
  void Drain() {
    manager.reset();
    Board().pConnectManager = nullptr;
    if (driver) Pump();
  }

  void Pump() {
    for (int i = 0; i < 3; ++i) {
      CefDoMessageLoopWork();
      driver->PumpUntilIdle();
    }
  }

  // Handles the UI thread's work until the condition holds; the limit only
  // ends a failing test and leaves room for a loaded machine.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      Pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The requests the stand-in got for a path.
  Json::Value Requests(const std::string& path) { return standin.requests(path); }
  int RequestCount(const std::string& path) { return static_cast<int>(Requests(path).size()); }
  // A request's fields, from a form or a JSON body.
  static Json::Value Fields(const Json::Value& request) {
    if (request.isMember("form") && request["form"].isObject()) return request["form"];
    return request["json"];
  }

  // The next request to path is answered with json.
  void Script(const std::string& path, const Json::Value& json) {
    Json::Value scripted;
    scripted["path"] = path;
    scripted["json"] = json;
    ASSERT_TRUE(standin.script(scripted));
  }

  // The fake engine leaves a document's load end to the test; a browser
  // reports it once the page is there, and the classroom's chat waits for it.
  void FinishLoad(SOUI::SCefWebView* view) {
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->GetHandler()->GetBrowser(), nullptr);
    browserfake::FakePage* page = engine->page(view->GetHandler()->GetBrowser()->GetIdentifier());
    ASSERT_NE(page, nullptr);
    page->LoadEnd(200, "");
    Pump();
  }

  // Messages the driver answered so far, as text and caption.
  std::vector<std::pair<std::u16string, std::u16string>> Boxes() const {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (const SOUI::MessageBoxRecord& b : driver->MessageBoxes()) out.emplace_back(b.text, b.caption);
    return out;
  }

  testsupport::TempDir folder;
  std::string programFolder;
  platformstandin::PlatformStandin standin;
  std::unique_ptr<ConnectManager> manager;
  browserfake::FakeEngine* engine = nullptr;
  std::unique_ptr<SOUI::SApplication> app;
  std::unique_ptr<SOUI::HeadlessDriver> driver;
};

}  // namespace dialogtest
