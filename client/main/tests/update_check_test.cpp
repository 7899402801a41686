// The update description's roads over the stand-in: failures, the update
// notice, the server choice with scripted pings, the page address and the
// address the manager is pinned to. The test program's own version is 1.9.0.0.
#include "main_fixture.h"

#include <sys/stat.h>
#include "connect_manager_testing.h"

namespace mainwnd {
namespace {

using namespace SOUI;

TEST(VersionOrder, FieldsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.10.0.0", "1.9.0.0", 1}, {"1.0.1.2", "1.0.1.1", 1}, {"1.9.0.0", "1.9.0.0", 0},
        {"1.8.99.0", "1.9.0.0", -1}, {"1.9", "1.9.0.0", 0},    {"1.9.0.0.1", "1.9.0.0", 1},
        {"1.x.0.0", "1.0.0.0", 0},  {"", "0.0.0.0", 0},        {"2", "1.99.99.99", 1},
        {"1.99999999999999999999999.0.0", "1.2.0.0", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

class UpdateCheckTest : public MainWindowTest {
protected:
    // Pings of address + "/api/load-balancing/ping" answered with a code, slowly or not.
    void Answer(const std::string& path, int code = 0, int delayMs = 0) {
        Json::Value s;
        s["path"] = path + "/api/load-balancing/ping";
        s["times"] = 0;
        s["json"]["code"] = code;
        s["json"]["message"] = "pong";
        if (delayMs) s["delayMs"] = delayMs;
        ASSERT_TRUE(standin.script(s));
    }
    // The ping of address + "/api/load-balancing/ping" never answered; the
    // script, to give again after a reset.
    Json::Value Hang(const std::string& path) {
        Json::Value s;
        s["path"] = path + "/api/load-balancing/ping";
        s["hang"] = true;
        EXPECT_TRUE(standin.script(s));
        return s;
    }
    // The configured address's ping never answered, the SLB address's
    // answered; the hang's script, to give again after a reset.
    Json::Value ConfiguredSilentSlbAnswering() {
        config["url"] = standin.baseUrl() + "/cfg";
        update["slb_addr"] = standin.baseUrl() + "/slb";
        Answer("/slb");
        return Hang("/cfg");
    }
    // Runs the check on a fresh main window: pings time out after 1 s.
    void Run() {
        CreateMain([&] {
            ConnectManagerTesting::setPingUrlTimeout(*main->GetConnectManager(), std::chrono::milliseconds(1000));
        });
        ASSERT_TRUE(PumpUntil([&] { return !main->IsWindow() || !Loads().empty() || !driver->MessageBoxes().empty(); }));
        if (main->IsWindow()) main->JoinResolveThread();
        Pump();
    }
    bool PageFrom(const std::string& address) {
        const std::vector<std::string> loads = Loads();
        if (loads.size() != 1) return false;
        const std::string& page = loads[0];
        if (page.compare(0, address.size() + 1, address + "?") != 0) return false;
        const std::string ms = page.substr(address.size() + 1);
        return !ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos;
    }
};

TEST_F(UpdateCheckTest, FailuresShowTheirTextAndClose) {
    const std::string base = standin.baseUrl();
    struct Case {
        const char* what;
        std::function<void()> setUp;
        const char* text;
    } cases[] = {
        {"description that is not JSON",
         [&] { rawUpdate = "not json"; },
         "服务器链接失败，请检测下网络状况!json"},
        {"direct without an address", [&] { config["direct"] = 1; }, "服务器链接失败，请检测下网络状况! code =3.1"},
        {"direct address answering a non-zero code",
         [&] {
             config["direct"] = 1;
             update["direct_addr"] = base + "/direct";
             Answer("/direct", 3);
         },
         "服务器链接失败，请检测下网络状;code =3"},
        {"direct address answering too late",
         [&] {
             config["direct"] = 1;
             update["direct_addr"] = base + "/direct";
             Answer("/direct", 0, 4000);
         },
         "服务器链接失败，请检测下网络状;code =3"},
        {"configured address silent, no SLB address",
         [&] { config["url"] = base + "/cfg"; },
         "服务器链接失败，请检测下网络状况!2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(standin.reset());
        config["url"] = base;
        config["direct"] = 0;
        rawUpdate.clear();
        update = Json::Value();
        update["ver"] = "1.9.0.0";
        update["slide_addr"] = base;
        c.setUp();
        const size_t boxesBefore = driver->MessageBoxes().size();
        Run();
        ASSERT_TRUE(PumpUntil([&] { return !main->IsWindow(); }));
        ASSERT_EQ(driver->MessageBoxes().size(), boxesBefore + 1);
        EXPECT_EQ(driver->MessageBoxes().back().text.ToUtf8(), c.text);
        EXPECT_EQ(driver->MessageBoxes().back().caption, u"登录");
        main.reset();
        Pump();
    }

    // 1148 without a record.
    ASSERT_TRUE(standin.reset());
    rawUpdate.clear();
    config["url"] = base;
    update["ver"] = "1.9.0.0";
    StartOnServerRoad();
    main->SendMessage(1148, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !main->IsWindow(); }));
    EXPECT_EQ(driver->MessageBoxes().back().text.ToUtf8(), "服务器链接失败，请检测下网络状况!null1");
}

TEST_F(UpdateCheckTest, ServerChoice) {
    const std::string base = standin.baseUrl();
    struct Case {
        const char* what;
        int direct;
        const char* configured;  // below base
        const char* slb;
        const char* directAddr;
        std::vector<std::string> answering;
        const char* chosen;
    } cases[] = {
        {"configured answers", 0, "/cfg", "/slb", "", {"/cfg", "/slb"}, "/cfg"},
        {"configured silent, SLB answers", 0, "/cfg", "/slb", "", {"/slb"}, "/slb"},
        {"both silent: configured all the same", 0, "/cfg", "/slb", "", {}, "/cfg"},
        {"direct answers", 1, "/cfg", "/slb", "/direct", {"/direct"}, "/direct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(standin.reset());
        for (const std::string& path : c.answering) Answer(path);
        config["url"] = base + c.configured;
        config["direct"] = c.direct;
        update["slb_addr"] = base + c.slb;
        update["direct_addr"] = *c.directAddr ? base + c.directAddr : "";
        Run();
        ASSERT_TRUE(main->IsWindow());
        EXPECT_EQ(main->ChosenServer(), base + c.chosen);
        // The page keeps the address's last component (after the port here).
        EXPECT_TRUE(PageFrom(base + c.chosen)) << Loads()[0];
        EXPECT_EQ(main->GetConnectManager()->slideAddr(), base);
        main->DestroyWindow();
        main.reset();
        Pump();
    }
}

TEST_F(UpdateCheckTest, PageAndPinnedAddresses) {
    const std::string port = std::to_string(standin.port());
    struct Case {
        std::string configured;
        std::string page;    // before "?"
        std::string pinned;  // the manager's address once the thread ran
        std::string host, port;
    } cases[] = {
        {"https://127.0.0.1:" + port, "https://127.0.0.1:" + port, "https://127.0.0.1:" + port, "127.0.0.1", port},
        {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port, "http://127.0.0.1:" + port, "127.0.0.1", port},
        {"http://localhost:" + port, "http://localhost:" + port, "http://127.0.0.1:" + port, "localhost", port},
        {"https://localhost:" + port, "https://localhost:" + port, "https://localhost:" + port, "localhost", port},
        {"https://127.0.0.1:" + port + "/front/", "https://127.0.0.1:" + port + "/front/",
         "https://127.0.0.1:" + port + "/front", "", ""},
        {"https://127.0.0.1", "https://127.0.0.1", "https://127.0.0.1", "127.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        ASSERT_TRUE(standin.reset());
        // Nothing answers: the configured address is kept all the same.
        config["url"] = c.configured;
        update["slb_addr"] = standin.baseUrl() + "/silent";
        Run();
        ASSERT_TRUE(main->IsWindow());
        EXPECT_EQ(main->ChosenServer(), c.configured);
        EXPECT_EQ(main->HostPart(), c.host);
        EXPECT_EQ(main->PortPart(), c.port);
        EXPECT_TRUE(PageFrom(c.page)) << Loads()[0];
        EXPECT_EQ(main->GetConnectManager()->hostUrl(), c.pinned);
        main->DestroyWindow();
        main.reset();
        Pump();
    }
}

// The pings run beside the UI thread: while the configured address keeps its
// ping unanswered (for the ping limit, 3 s here) the window goes on handling
// its messages, and the page is loaded when the choice comes back.
TEST_F(UpdateCheckTest, ThePingsLeaveTheUiThreadFree) {
    const std::string base = standin.baseUrl();
    const Json::Value hang = ConfiguredSilentSlbAnswering();
    CreateMain([&] {
        ConnectManagerTesting::setPingUrlTimeout(*main->GetConnectManager(), std::chrono::milliseconds(3000));
    });
    ASSERT_TRUE(PumpUntil([&] { return standin.requests("/cfg/api/load-balancing/ping").size() > 0; }));
    // Asked, unanswered: nothing chosen or loaded, the window is there.
    EXPECT_TRUE(Loads().empty());
    EXPECT_EQ(main->ChosenServer(), "");
    EXPECT_TRUE(main->IsWindow());
    ASSERT_TRUE(PumpUntil([&] { return !Loads().empty(); }));
    main->JoinResolveThread();
    EXPECT_EQ(main->ChosenServer(), base + "/slb");
    EXPECT_TRUE(PageFrom(base + "/slb")) << Loads()[0];

    // A window that goes while its pings run frees what they were for.
    main->DestroyWindow();
    main.reset();
    Pump();
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(standin.script(hang));
    CreateMain([&] {
        ConnectManagerTesting::setPingUrlTimeout(*main->GetConnectManager(), std::chrono::milliseconds(3000));
    });
    ASSERT_TRUE(PumpUntil([&] { return standin.requests("/cfg/api/load-balancing/ping").size() > 0; }));
    main->DestroyWindow();
    main.reset();
    Pump();
}

// The program asks for the update description before its window exists:
// a reply that comes before the window waits for it, one that comes after
// goes straight to it; either way the server road loads the page once.
TEST_F(UpdateCheckTest, AnEarlyRequestsReplyReachesTheWindow) {
    for (const bool replyFirst : {true, false}) {
        SCOPED_TRACE(replyFirst ? "reply before the window" : "reply after the window");
        ASSERT_TRUE(standin.reset());
        Answer("");
        if (!replyFirst) {
            ASSERT_TRUE(standin.pause());
        }
        WriteConfigAndUpdate();
        auto manager = std::make_unique<ConnectManager>(LoginConfig::getHostUrl());
        auto pending = std::make_shared<PendingUpdateReply>();
        manager->getUpdateInfo([pending](const UpdateInfoNode& node) { pending->Arrive(node); });
        if (replyFirst) {
            ASSERT_TRUE(PumpUntil([&] { return pending->Arrived(); }));
        }
        CreateMain(nullptr, [&] { main->AdoptConnectManager(std::move(manager), pending); });
        if (!replyFirst) {
            Pump();
            EXPECT_TRUE(Loads().empty());
            ASSERT_TRUE(standin.resume());
        }
        ASSERT_TRUE(PumpUntil([&] { return !Loads().empty(); }));
        main->JoinResolveThread();
        Pump();
        EXPECT_EQ(Loads().size(), 1u);
        EXPECT_EQ(main->ChosenServer(), standin.baseUrl());
        EXPECT_FALSE(pending->Arrived());
        main->DestroyWindow();
        main.reset();
        Pump();
    }
}

// Clicks a button of the notice's update page: the notice's pages repeat
// their button names, so the first match can sit on a hidden page.
bool ClickOnUpdatePage(HeadlessDriver& driver, SHostDialog& dlg, const char16_t* button) {
    SWindow* page = dlg.FindChildByName(u"updateWindow");
    SWindow* b = page ? page->FindChildByName(button) : nullptr;
    return b && driver.ClickAt(dlg.m_hWnd, b->GetWindowRect().CenterPoint());
}

TEST_F(UpdateCheckTest, UpdateRoad) {
    // A stub updater in the program folder says what it was given.
    const std::string said = folder.file("updater-args");
    const std::string stub = programFolder + "/LmUpdate";
    testsupport::writeFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + said + ".tmp && mv " + said + ".tmp " +
                                     said + "\n");
    ::chmod(stub.c_str(), 0755);
    update["updateMsg"].append("修复 1");
    update["updateMsg"].append("fix 2");

    struct Case {
        const char* version;
        bool road;  // the update road
    } cases[] = {{"1.10.0.0", true}, {"1.9.0.1", true}, {"1.9.0.0", false}, {"1.8.99.99", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(standin.reset());
        update["ver"] = c.version;
        std::vector<std::string> shown;
        if (c.road)
            driver->WhenModal([&](SHostDialog& dlg) {
                SWindow* notes = dlg.FindChildByName(u"updateInfo");
                shown.push_back(notes ? notes->GetWindowText().ToUtf8() : "");
                SWindow* panel = dlg.FindChildByName(u"updateWindow");
                shown.push_back(panel && panel->IsVisible() ? "panel" : "no panel");
                ASSERT_TRUE(ClickOnUpdatePage(*driver, dlg, u"btnCancle1"));
            });
        CreateMain();
        if (c.road) {
            ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }));
            EXPECT_EQ(shown, (std::vector<std::string>{"修复 1\\nfix 2\\n", "panel"}));
            Pump();
            EXPECT_TRUE(Loads().empty());
            EXPECT_TRUE(main->IsWindow());
        } else {
            ASSERT_TRUE(PumpUntil([&] { return !Loads().empty(); }));
        }
        main->JoinResolveThread();
        main->DestroyWindow();
        main.reset();
        Pump();
    }

    // Confirmed: the updater starts with the installer's address and the client closes.
    ASSERT_TRUE(standin.reset());
    update["ver"] = "2.0.0.0";
    driver->WhenModal([&](SHostDialog& dlg) { ASSERT_TRUE(ClickOnUpdatePage(*driver, dlg, u"btnSure")); });
    CreateMain();
    ASSERT_TRUE(PumpUntil([&] { return !main->IsWindow(); }));
    EXPECT_TRUE(Loads().empty());
    ASSERT_TRUE(PumpUntil([&] { return testsupport::exists(said); }));
    EXPECT_EQ(testsupport::readLines(said),
              (std::vector<std::string>{"1", update["fullUpdateUrl"].asString()}));
}

// Given the manager and the configuration, the early reply chooses the server
// before the window exists: the window loads the page while it initialises,
// or, when the pings still run, once they end; it pings nothing itself. The
// update road and failures still wait for the window.
class EarlyChoiceTest : public UpdateCheckTest {
protected:
    std::unique_ptr<ConnectManager> manager;
    std::shared_ptr<PendingUpdateReply> pending;

    void AskEarly(std::chrono::milliseconds pingLimit = std::chrono::milliseconds(1000)) {
        WriteConfigAndUpdate();
        const std::string configured = LoginConfig::getHostUrl();
        manager = std::make_unique<ConnectManager>(configured.c_str());
        ConnectManagerTesting::setPingUrlTimeout(*manager, pingLimit);
        pending = std::make_shared<PendingUpdateReply>(manager.get(), LoginConfig::getDirect(), configured);
        manager->getUpdateInfo([p = pending](const UpdateInfoNode& node) { p->Arrive(node); });
    }
    // The window as start-up makes it; `loadsAtInit` gets the loads asked for
    // before the UI thread handled anything.
    void CreateWindow(std::vector<std::string>* loadsAtInit = nullptr) {
        CreateMain(
            [&] {
                pageId = main->GetWebView()->GetHandler()->GetBrowser()->GetIdentifier();
                if (loadsAtInit) *loadsAtInit = Loads();
            },
                   [&] { main->AdoptConnectManager(std::move(manager), pending); });
    }
    size_t Pings() {
        size_t n = 0;
        for (const char* path : {"/cfg", "/slb", "/direct", ""})
            n += standin.requests(std::string(path) + "/api/load-balancing/ping").size();
        return n;
    }
    void Close() {
        if (main->IsWindow()) main->DestroyWindow();
        main.reset();
        pending.reset();
        Pump();
    }
};

TEST_F(EarlyChoiceTest, ThePageLoadsAtTheWindowsInitialisation) {
    const std::string base = standin.baseUrl();
    struct Case {
        const char* what;
        int direct;
        std::vector<std::string> answering;
        const char* chosen;
    } cases[] = {
        {"configured answers", 0, {"/cfg", "/slb"}, "/cfg"},
        {"configured silent, SLB answers", 0, {"/slb"}, "/slb"},
        {"direct answers", 1, {"/direct"}, "/direct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(standin.reset());
        for (const std::string& path : c.answering) Answer(path);
        config["url"] = base + "/cfg";
        config["direct"] = c.direct;
        update["slb_addr"] = base + "/slb";
        update["direct_addr"] = base + "/direct";
        AskEarly();
        ASSERT_TRUE(PumpUntil([&] { return pending->Chosen(); }));
        const size_t pings = Pings();
        EXPECT_GT(pings, 0u);
        std::vector<std::string> loadsAtInit;
        CreateWindow(&loadsAtInit);
        EXPECT_EQ(loadsAtInit.size(), 1u);
        main->JoinResolveThread();
        Pump();
        EXPECT_EQ(main->ChosenServer(), base + c.chosen);
        EXPECT_TRUE(PageFrom(base + c.chosen));
        EXPECT_EQ(main->GetConnectManager()->slideAddr(), base);
        EXPECT_EQ(Pings(), pings);
        Close();
    }
}

TEST_F(EarlyChoiceTest, PingsStillRunningHandTheirChoiceToTheWindow) {
    const std::string base = standin.baseUrl();
    const Json::Value hang = ConfiguredSilentSlbAnswering();
    AskEarly(std::chrono::milliseconds(3000));
    ASSERT_TRUE(PumpUntil([&] { return standin.requests("/cfg/api/load-balancing/ping").size() > 0; }));
    std::vector<std::string> loadsAtInit;
    CreateWindow(&loadsAtInit);
    EXPECT_TRUE(loadsAtInit.empty());
    ASSERT_TRUE(PumpUntil([&] { return !Loads().empty(); }));
    main->JoinResolveThread();
    Pump();
    EXPECT_EQ(Loads().size(), 1u);
    EXPECT_EQ(main->ChosenServer(), base + "/slb");
    EXPECT_EQ(standin.requests("/cfg/api/load-balancing/ping").size(), 1u);
    EXPECT_EQ(standin.requests("/slb/api/load-balancing/ping").size(), 1u);
    Close();

    // A window that goes while the early pings run waits for them and frees
    // their choice.
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(standin.script(hang));
    AskEarly(std::chrono::milliseconds(3000));
    ASSERT_TRUE(PumpUntil([&] { return standin.requests("/cfg/api/load-balancing/ping").size() > 0; }));
    CreateWindow();
    Close();
}

TEST_F(EarlyChoiceTest, UpdateRoadAndFailuresWaitForTheWindow) {
    const std::string base = standin.baseUrl();
    // A newer version pings nothing and shows its notice once the window is there.
    update["ver"] = "1.10.0.0";
    bool noticed = false;
    driver->WhenModal([&](SHostDialog& dlg) {
        noticed = true;
        ASSERT_TRUE(ClickOnUpdatePage(*driver, dlg, u"btnCancle1"));
    });
    AskEarly();
    ASSERT_TRUE(PumpUntil([&] { return pending->Arrived(); }));
    EXPECT_FALSE(pending->Chosen());
    CreateWindow();
    ASSERT_TRUE(PumpUntil([&] { return noticed; }));
    Pump();
    EXPECT_EQ(Pings(), 0u);
    EXPECT_TRUE(Loads().empty());
    Close();

    // A failed choice shows its box after the window's start-up, then closes it.
    ASSERT_TRUE(standin.reset());
    update["ver"] = "1.9.0.0";
    config["direct"] = 1;
    update["direct_addr"] = "";
    AskEarly();
    ASSERT_TRUE(PumpUntil([&] { return pending->Chosen(); }));
    const size_t boxes = driver->MessageBoxes().size();
    CreateWindow();
    ASSERT_TRUE(PumpUntil([&] { return !main->IsWindow(); }));
    ASSERT_EQ(driver->MessageBoxes().size(), boxes + 1);
    EXPECT_EQ(driver->MessageBoxes().back().text.ToUtf8(), "服务器链接失败，请检测下网络状况! code =3.1");
    EXPECT_TRUE(Loads().empty());
    Close();
}

}  // namespace
}  // namespace mainwnd
