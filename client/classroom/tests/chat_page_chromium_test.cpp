// The chat page in headless Chromium with LmWebProcess, driven by the
// classroom's own line scripts: the view follows the newest line.
#include "cef_client_app.h"
#include "cef_web_view.h"
#include "chat_view.h"

#include "local_http_server.h"
#include "soui/headless.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace SOUI;

namespace {

// Serves the chat page from a local server and shows it in a browser view inside a headless host
// window. Scripts go in through ExecuteJavaScript, and the page answers with NativeLogin calls,
// which arrive as EventWebViewNotify and pile up in said.
class ChatPageChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown even after a skip or a fatal failure in SetUp, which is why
        // TearDown tests host and started first.
        if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
        browsertest::Response page;
        page.body = testsupport::readFile(std::string(CLIENT_RESOURCES_DIR) + "/html/LmChat.html");
        ASSERT_FALSE(page.body.empty());
        server.Serve("/LmChat.html", page);
        LogFolderPath = u"";
        CacheFolderPath = u"";
        char* argv[] = {const_cast<char*>("LmClient"), nullptr};
        SetCefMainArgs(1, argv);
        ASSERT_EQ(InitCef(), 1) << "the browser did not start";
        // Set just after InitCef succeeded, so that TearDown does not shut down a browser that
        // never started.
        started = true;
        app = std::make_unique<SApplication>(BackendKind::Headless);
        auto* res = new SResProviderFiles;
        ASSERT_TRUE(res->Init(CLASSROOM_TEST_RES));
        ASSERT_TRUE(app->AddResProvider(res));
        res->Release();
        // The view's class has to be known before the host window builds its layout, or the lookup
        // of "chat" below finds no such view.
        app->RegisterWindowClass<SCefWebView>();
        driver = std::make_unique<HeadlessDriver>(*app);
        host = std::make_unique<SHostWnd>(u"LAYOUT:chat_page");
        ASSERT_NE(host->Create(nullptr), nullptr) << GetLastUiError();
        host->ShowWindow(SW_SHOW);
        driver->PumpUntilIdle();
        view = host->FindChildByName2<SCefWebView>(u"chat");
        ASSERT_NE(view, nullptr);
        view->GetEventSet()->subscribeEvent(EventWebViewNotify::EventID, [this](EventArgs* e) {
            auto* n = static_cast<EventWebViewNotify*>(e);
            std::vector<std::string> line;
            for (const SStringW& a : n->Arguments) line.push_back(a.ToUtf8());
            said.push_back(line);
            return true;
        });
    }
    void TearDown() override {
        if (host && host->m_hWnd) host->DestroyWindow();
        if (started) {
            // Browsers close asynchronously, and CefShutdown may be called just when none is left,
            // so messages are pumped until the count is 0. The window, the driver and the
            // application then go in the reverse of the order they were made.
            Until([] { return BrowserHandler::OpenBrowserCount() == 0; });
            host.reset();
            driver.reset();
            app.reset();
            CefShutdown();
        }
    }
    bool Until(const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + browsertest::kBrowserWait;
        while (std::chrono::steady_clock::now() < until) {
            // Both loops need turning: the browser's work produces the page's answers, and the
            // driver's pump handles the window messages. The predicate is tried once more after
            // the deadline, so a last-moment success still counts.
            CefDoMessageLoopWork();
            if (driver) driver->PumpUntilIdle();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }

    bool Said(const std::string& name) const {
        for (const auto& line : said)
            if (line.size() > 1 && line[1] == name) return true;
        return false;
    }

    browsertest::LocalHttpServer server;
    bool started = false;
    std::unique_ptr<SApplication> app;
    std::unique_ptr<HeadlessDriver> driver;
    std::unique_ptr<SHostWnd> host;
    SCefWebView* view = nullptr;
    std::vector<std::vector<std::string>> said;  // the arguments of the page's NativeLogin calls
};

TEST_F(ChatPageChromiumTest, AfterTwentyLinesTheNewestIsInSight) {
    ASSERT_TRUE(view->LoadURL(SStringW::FromUtf8(server.Url("/LmChat.html"))));
    // Scripts run in the document that is current when they arrive: the lines
    // go in once the chat page itself has answered.
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(Until([&] {
        if (Said("ready")) return true;
        if (std::chrono::steady_clock::now() >= next) {
            // Looking for the element 'test' keeps another document from answering in the chat
            // page's place. A script that came too early leaves no answer, so it is sent again
            // every 200 ms until one arrives.
            view->ExecuteJavaScript(u"if(document.getElementById('test'))NativeLogin('AudioPos','ready')");
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        }
        return false;
    })) << "the chat page never answered";
    for (int n = 0; n < 20; ++n) {
        const std::string text = "line " + std::to_string(n + 1);
        view->ExecuteJavaScript(SStringW::FromUtf8(n % 2 ? chatview::RightLineScript("", text, n)
                                                          : chatview::LeftLineScript("", "Li_学生", text, n)));
    }
    // Where the first and the last line are, in the page's view.
    view->ExecuteJavaScript(
        u"var lines=document.getElementsByTagName('ul')[0].children;"
        u"var a=lines[0].getBoundingClientRect(),z=lines[lines.length-1].getBoundingClientRect();"
        u"NativeLogin('AudioPos','where',''+lines.length,''+Math.round(a.bottom),''+Math.round(z.top),"
        u"''+Math.round(z.bottom),''+innerHeight)");
    ASSERT_TRUE(Until([&] { return Said("where"); })) << "the page did not say where its lines are";
    std::vector<std::string> where;
    for (const auto& line : said)
        if (line.size() > 1 && line[1] == "where") where = line;
    // Two names and five numbers: the line count, the first line's bottom, the last line's top and
    // bottom, and the height of the view.
    ASSERT_EQ(where.size(), 7u);
    ASSERT_EQ(where[1], "where");
    EXPECT_EQ(where[2], "20");
    const int firstBottom = std::stoi(where[3]), lastTop = std::stoi(where[4]), lastBottom = std::stoi(where[5]),
              height = std::stoi(where[6]);
    // The positions are relative to the visible area. A first line whose bottom is at or below 0
    // has scrolled out at the top, while the last line must lie wholly between 0 and the height:
    // in a view 400 high, a bottom of 390 passes and 410 fails.
    EXPECT_LE(firstBottom, 0) << "the view did not scroll to its end";
    EXPECT_GE(lastTop, 0);
    EXPECT_LE(lastBottom, height) << "the newest line is out of sight";
}

}  // namespace
