// The browser application and handler over headless Chromium with
// LmWebProcess: page messages reach the view, and pages over HTTPS load only
// when their authority is trusted, whatever switches the application adds.
#include "browser_handler.h"
#include "cef_client_app.h"

#include "local_http_server.h"
#include "platform_standin.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using browsertest::PumpUntil;

namespace {

// Records each message as one line, its name followed by its arguments, and reports it as handled.
class Messages : public BrowserHandler::MessageHandler {
public:
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> m) override {
        std::vector<std::string> line{m->GetName().ToString()};
        for (size_t i = 0; i < m->GetArgumentList()->GetSize(); ++i)
            line.push_back(m->GetArgumentList()->GetString(i).ToString());
        got.push_back(line);
        return true;
    }
    std::vector<std::vector<std::string>> got;
};

// Gives the browser a fixed view of 320 by 240 and ignores what is painted, since the test judges
// pages by messages and requests.
class Render : public BrowserHandler::OffScreenRender {
public:
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = CefRect(0, 0, 320, 240);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void*, int, int) override {}
    IMPLEMENT_REFCOUNTING(Render);
};

// One view: a handler with its render and message sides.
struct View {
    CefRefPtr<BrowserHandler> handler = new BrowserHandler;
    CefRefPtr<Render> render = new Render;
    Messages messages;
    bool Create() {
        if (!handler->CreateBrowser(nullptr, BrowserHandler::kOffScreen, 0, 0, 320, 240)) return false;
        handler->SetOffScreenRender(render.get());
        handler->SetMessageHandler(&messages);
        return true;
    }
    // The handler was given the plain address of messages, so both sides are detached before the
    // browser closes and the View can go.
    void Close() {
        handler->SetOffScreenRender(nullptr);
        handler->SetMessageHandler(nullptr);
        if (handler->GetBrowser()) handler->CloseBrowser(true);
    }
};

// The script calls NativeLogin as soon as it runs, so a message from this page proves that it was
// loaded and executed.
const char* kPage =
    "<html><head><meta charset='utf-8'></head><body>secure<script>NativeLogin('deviceTest');</script></body></html>";

bool ServePage(platformstandin::PlatformStandin& s) {
    Json::Value script;
    script["method"] = "GET";
    script["path"] = "/lesson/page.html";
    script["times"] = 0;
    script["body"] = kPage;
    script["contentType"] = "text/html; charset=utf-8";
    return s.script(script);
}

TEST(ShellChromium, TrustedPagesLoadAndTalkUntrustedOnesNeverLoad) {
    if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
    const char* given = getenv("SSL_CERT_FILE");
    // Kept as a copy, because the variable may change during the test and is put back at the end.
    const std::string oldAnchors = given ? given : "";
    platformstandin::PlatformStandin trusted, untrusted;
    ASSERT_TRUE(trusted.start({true, false})) << trusted.error();
    // Its own authority, which nothing trusts.
    ASSERT_TRUE(untrusted.start({false, false})) << untrusted.error();
    ASSERT_TRUE(ServePage(trusted));
    ASSERT_TRUE(ServePage(untrusted));
    ASSERT_NE(getenv("SSL_CERT_FILE"), nullptr);

    testsupport::TempDir folders;
    LogFolderPath = u"";
    CacheFolderPath = u"";
    char* argv[] = {const_cast<char*>("LmClient"), nullptr};
    SetCefMainArgs(1, argv);
    ASSERT_EQ(InitCef(), 1) << "the browser did not start";

    View good, bad;
    ASSERT_TRUE(good.Create());
    ASSERT_TRUE(bad.Create());
    bad.handler->GetBrowser()->GetMainFrame()->LoadURL(untrusted.baseUrl() + "/lesson/page.html");
    good.handler->GetBrowser()->GetMainFrame()->LoadURL(trusted.baseUrl() + "/lesson/page.html");
    // Waiting for both matters: the untrusted load must have ended, or its empty message list
    // could just mean that it had not run yet.
    EXPECT_TRUE(PumpUntil([&] { return !good.messages.got.empty() && bad.handler->IsLoaded(); }))
        << "waited for the trusted page's message and the end of the untrusted load";
    ASSERT_FALSE(good.messages.got.empty());
    // NativeLogin's first argument serves as the message's name and is also sent as an argument,
    // so it shows up twice.
    EXPECT_EQ(good.messages.got[0], (std::vector<std::string>{"deviceTest", "deviceTest"}));
    EXPECT_TRUE(bad.messages.got.empty()) << "the untrusted page ran";
    // The server itself saw no request for the page, so the load stopped before the page was asked
    // for, not merely before it was shown.
    EXPECT_EQ(untrusted.requests("/lesson/page.html").size(), 0u) << "the untrusted page was fetched";
    EXPECT_EQ(trusted.requests("/lesson/page.html").size(), 1u);

    good.Close();
    bad.Close();
    // Closing finishes through the message loop, so the count has to reach 0 before the framework
    // is shut down.
    EXPECT_TRUE(PumpUntil([&] { return BrowserHandler::OpenBrowserCount() == 0; }));
    CefShutdown();
    // An anchor variable that was unset or empty before the test ends up unset.
    if (oldAnchors.empty()) unsetenv("SSL_CERT_FILE"); else setenv("SSL_CERT_FILE", oldAnchors.c_str(), 1);
}

}  // namespace
