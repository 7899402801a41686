// The main window in a headless UI: the fake browser engine running the page
// process's application, the platform stand-in, the RTC wrapper's fake,
// tandema's device file and a temporary program folder with config.json.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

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
#include "enum_device_dlg.h"
#include "file.h"
#include "lm_controls.h"
#include "login_config.h"
#include "main_dlg.h"
#include "orvexsdk_fake.h"
#include "platform_standin.h"
#include "progress_bar_dlg.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "sub_process_app.h"
#include "test_support.h"
#include "tool_palette.h"
#include "white_board_dlg.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "login_config_testing.h"

namespace mainwnd {

using namespace std::chrono_literals;
using browserfake::FakeEngine;
using browserfake::FakePage;
using browserfake::FakeValue;

constexpr const char* kUser =
    "{\"_userData\":{\"name\":\"Zhang\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
    "\"password\":\"teacher-psw\",\"qq\":\"555\"}}";
inline std::string LessonText(const std::string& uid, const std::string& subject = "math") {
    return "{\"uid\":\"" + uid + "\",\"type\":\"regular\",\"duration\":45,\"id\":7,\"subject\":\"" + subject + "\"}";
}
constexpr const char* kRecord =
    "{\"uid\":\"R-1\",\"subject\":\"music\",\"teacher\":{\"_userData\":{"
    "\"name\":\"T\",\"mobile\":\"13900000000\",\"password\":\"pw\"}}}";

class MainWindowTest : public ::testing::Test {
protected:
    // The description the stand-in serves; tests change it before Start().
    Json::Value update;
    Json::Value config;
    std::string rawUpdate;  // served in place of `update` when set

    void SetUp() override {
        orvexfake::Reset();
        ASSERT_TRUE(standin.start()) << standin.error();
        KnowEveryLesson();
        programFolder = folder.path() + "/bin";
        for (const char* sub : {"/bin", "/local", "/roaming", "/xdg"}) {
            ::mkdir((folder.path() + sub).c_str(), 0700);
            for (const char* data : {"/Tavira", "/TaviraData"}) ::mkdir((folder.path() + sub + data).c_str(), 0700);
        }
        setenv("LOCALAPPDATA", (folder.path() + "/local").c_str(), 1);
        setenv("APPDATA", (folder.path() + "/roaming").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder.path() + "/xdg").c_str(), 1);
        devicesFile = folder.file("devices.json");
        WriteDevices(
            "{\"cameras\":[{\"name\":\"Cam A\",\"id\":\"cam-a\"},{\"name\":\"Cam B\",\"id\":\"cam-b\"}],"
            "\"microphones\":[{\"name\":\"Mic A\",\"id\":\"mic-a\"},{\"name\":\"Mic B\",\"id\":\"mic-b\"}],"
            "\"active_camera\":\"cam-b\",\"active_microphone\":\"mic-b\",\"levels\":[10,20,30]}");
        setenv("TANDEMA_DEVICES", devicesFile.c_str(), 1);
        FileTesting::setCurPath(programFolder);
        LoginConfigTesting::reset();
        ConnectManagerTesting::resetDataFolder();
        config["url"] = standin.baseUrl();
        config["direct"] = 0;
        config["level"] = 4;
        update["ver"] = "1.9.0.0";
        update["fullUpdateUrl"] = standin.baseUrl() + "/storage/setup.exe";
        update["slide_addr"] = standin.baseUrl();
        update["slb_addr"] = "";
        update["direct_addr"] = "";

        browserfake::FakeOptions options;
        options.page_app = new SubProcessClientApp;
        engine = FakeEngine::Install(options);
        char* argv[] = {const_cast<char*>("LmClient"), nullptr};
        SetCefMainArgs(1, argv);
        ASSERT_EQ(InitCef(), 1);
        app = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
        auto* res = new SOUI::SResProviderFiles;
        ASSERT_TRUE(res->Init(CLIENT_RES));
        ASSERT_TRUE(app->AddResProvider(res)) << SOUI::GetLastUiError();
        res->Release();
        app->RegisterWindowClass<SOUI::SCefWebView>();
        app->RegisterWindowClass<SOUI::CLMCaption>();
        // The classroom's own controls.
        app->RegisterWindowClass<SOUI::SLmTableCtrl>();
        app->RegisterWindowClass<CLMDrawPanel>();
        app->RegisterWindowClass<CLmButton>();
        auto* handler = new SOUI::CSouiRealWndHandler;
        app->SetRealWndHandler(handler);
        handler->Release();
        driver = std::make_unique<SOUI::HeadlessDriver>(*app);
    }

    void TearDown() override {
        if (main) {
            // What is still on its way is handled (and freed) first.
            Pump();
            if (main->IsWindow()) main->DestroyWindow();
            main.reset();
        }
        Pump();
        driver.reset();
        app.reset();
        CefShutdown();
        standin.stop();
        FileTesting::setCurPath("");
        for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "TANDEMA_DEVICES"}) unsetenv(v);
    }

    // The platform knows every lesson the tests enter: the classroom asks for
    // it on entry and closes itself after five refusals. A reset forgets it.
    void KnowEveryLesson() {
        ASSERT_FALSE(standin
                         .control("POST", "script",
                                  "{\"method\":\"POST\",\"path\":\"/api/lesson/before-start-process\",\"times\":0,"
                                  "\"json\":{\"code\":0,\"message\":\"success\",\"data\":{\"id\":7,\"lesType\":1,"
                                  "\"lesStartTime\":\"0\",\"teaMobile\":\"13800000001\",\"stuMobile\":\"13800000002\","
                                  "\"lessonLate\":0}}}")
                         .empty());
    }

    void WriteDevices(const std::string& json) { testsupport::writeFile(devicesFile, json); }

    void WriteConfigAndUpdate() {
        Json::StreamWriterBuilder w;
        testsupport::writeFile(programFolder + "/config.json", Json::writeString(w, config));
        LoginConfigTesting::reset();
        standin.putStorageFile("cplus/cplusupdate.json", rawUpdate.empty() ? Json::writeString(w, update) : rawUpdate);
    }

    // Creates and initialises the main window as start-up does.
    // afterInit runs before the UI thread handles anything the manager posts.
    // beforeCreate runs on the new window object before it is created.
    void CreateMain(const std::function<void()>& afterInit = nullptr,
                    const std::function<void()>& beforeCreate = nullptr) {
        WriteConfigAndUpdate();
        main = std::make_unique<SOUI::CMainDlg>();
        if (beforeCreate) beforeCreate();
        ASSERT_NE(main->Create(nullptr, 0, 0, 0, 0), nullptr) << SOUI::GetLastUiError();
        main->SendMessage(SOUI::WM_INITDIALOG);
        if (afterInit) afterInit();
        ASSERT_NE(main->GetWebView(), nullptr);
        ASSERT_TRUE(main->GetWebView()->GetHandler()->GetBrowser());
        page = engine->page(main->GetWebView()->GetHandler()->GetBrowser()->GetIdentifier());
        ASSERT_NE(page, nullptr);
        pageId = page->browser_id();
        main->ShowWindow(SOUI::SW_SHOW);
        Pump();
    }

    // Creates the main window and waits for the server road to load the page.
    void StartOnServerRoad() {
        CreateMain();
        ASSERT_TRUE(PumpUntil([&] { return !Loads().empty(); })) << "no page was loaded";
        main->JoinResolveThread();
        page->NewContext();
        Pump();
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

    // The page calls NativeLogin(args...).
    browserfake::FakeCallResult NativeLogin(const std::vector<std::string>& args) {
        std::vector<FakeValue> values;
        for (const std::string& a : args) values.push_back(FakeValue::Str(a));
        browserfake::FakeCallResult r = page->Call("NativeLogin", values);
        Pump();
        return r;
    }

    // What the host did to the main browser since the last ClearCalls.
    std::vector<std::string> Calls(const std::string& kind) {
        std::vector<std::string> out;
        // The page object goes with its browser; its id stays.
        const std::string lead = std::to_string(pageId) + " " + kind;
        for (const std::string& c : engine->calls())
            if (c.compare(0, lead.size(), lead) == 0) out.push_back(c.substr(lead.size()));
        return out;
    }
    std::vector<std::string> Loads() { return Calls("load "); }
    std::vector<std::string> Scripts() {
        std::vector<std::string> out;
        for (std::string s : Calls("js ")) out.push_back(s.substr(0, s.find(" @")));
        return out;
    }
    int Count(const std::vector<std::string>& list, const std::string& item) {
        return static_cast<int>(std::count(list.begin(), list.end(), item));
    }
    std::vector<std::string> BoxTexts() {
        std::vector<std::string> out;
        for (const auto& b : driver->MessageBoxes()) out.push_back(b.text.ToUtf8() + "|" + b.caption.ToUtf8());
        return out;
    }
    Json::Value SocketClients() {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(standin.control("GET", "socket/clients"));
        Json::parseFromStream(b, in, &v, &errors);
        return v;
    }

    testsupport::TempDir folder;
    std::string programFolder;
    std::string devicesFile;
    platformstandin::PlatformStandin standin;
    FakeEngine* engine = nullptr;
    std::unique_ptr<SOUI::SApplication> app;
    std::unique_ptr<SOUI::HeadlessDriver> driver;
    std::unique_ptr<SOUI::CMainDlg> main;
    FakePage* page = nullptr;
    int pageId = -1;
};

}  // namespace mainwnd
