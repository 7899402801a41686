// LmWebProcess as the page process of headless Chromium: pages on 127.0.0.1
// call the native functions and the host receives the messages.
#include "browser/framework.h"
#include "local_http_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using browsertest::LocalHttpServer;
using browsertest::PumpUntil;

namespace {

// Host side for a windowless browser, acting as its own render handler because CEF needs one to
// ask for the view size. Painted frames are dropped; only messages matter. Entry i of senders
// belongs to entry i of messages, so both must be appended together.
class Client : public CefClient, public CefRenderHandler {
public:
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = CefRect(0, 0, 100, 100);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void*, int, int) override {}
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> b, CefProcessId, CefRefPtr<CefProcessMessage> m) override {
        senders.push_back(b->GetIdentifier());
        std::vector<std::string> line{m->GetName().ToString()};
        auto list = m->GetArgumentList();
        for (size_t i = 0; i < list->GetSize(); ++i) line.push_back(list->GetString(i).ToString());
        messages.push_back(line);
        return true;
    }
    std::vector<std::vector<std::string>> messages;
    std::vector<int> senders;
    IMPLEMENT_REFCOUNTING(Client);
};

// Runs the functions in a real, separate page process. Messages therefore arrive some time after a
// page is loaded, and tests must wait with PumpUntil before reading client->messages.
class WebProcessChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
        // The page process inherits the data folders.
        setenv("LOCALAPPDATA", data.path().c_str(), 1);
        // Both variables name the same folder, so one TaviraData serves either lookup. They must
        // be set before CefInitialize, as a child process gets its environment when it starts.
        setenv("APPDATA", data.path().c_str(), 1);
        mkdir(data.file("TaviraData").c_str(), 0700);
        testsupport::writeFile(data.file("TaviraData/课件.txt"), "x");
        CefSettings settings;
        // CEF requires this setting before a browser can be created with SetAsWindowless.
        settings.windowless_rendering_enabled = 1;
        // Makes CEF start LmWebProcess for its child processes, so the page functions come from
        // that program and not from the test.
        settings.browser_subprocess_path = "LmWebProcess";
        ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr)) << "the browser did not start";
        client = new Client;
        CefWindowInfo info;
        info.SetAsWindowless(nullptr, true);
        browser = CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
        ASSERT_TRUE(browser) << "the browser gave no page";
    }
    void TearDown() override {
        browser = nullptr;
        CefShutdown();
    }
    // The script follows the body, so body elements exist when it runs. It must not contain a
    // closing script tag, which would end it early; markup with its own scripts goes into body.
    // LoadURL returns before the page has run.
    void Load(const std::string& script, const std::string& body = "") {
        server.Serve("/page", {"text/html; charset=utf-8",
                               "<html><head><meta charset='utf-8'></head><body>" + body + "<script>" + script +
                                   "</script></body></html>",
                               ""});
        browser->GetMainFrame()->LoadURL(server.Url("/page"));
    }

    testsupport::TempDir data;
    LocalHttpServer server;
    CefRefPtr<Client> client;
    CefRefPtr<CefBrowser> browser;
};

TEST_F(WebProcessChromiumTest, NativeLoginReachesTheHostAsOneMessage) {
    Load("var r = NativeLogin('deviceTest'); NativeLogin('done', String(r));");
    // Waits for the second message, since the first may arrive in an earlier turn of the loop. The
    // assertion also guards the two index reads below.
    ASSERT_TRUE(PumpUntil([&] { return client->messages.size() >= 2; }))
        << "waited for two page messages; got " << client->messages.size();
    EXPECT_EQ(client->messages[0], (std::vector<std::string>{"deviceTest", "deviceTest"}));
    // The page gets no value from NativeLogin; "done" with two arguments enters a lesson.
    EXPECT_EQ(client->messages[1], (std::vector<std::string>{"enterLesson", "done", "undefined"}));
}

TEST_F(WebProcessChromiumTest, ChcekFileAnswersThePageScriptSynchronously) {
    // The answers are used in the very next statement without a callback, so this works only if
    // each call blocks until its result is there. The third name leads back to the existing file
    // but steps out of the folder, and so gives false.
    Load("var a = ChcekFile('课件.txt'), b = ChcekFile('absent.txt'), c = ChcekFile('../TaviraData/课件.txt');"
         "NativeLogin('result', typeof a + ':' + a + ',' + b + ',' + c);");
    ASSERT_TRUE(PumpUntil([&] { return !client->messages.empty(); })) << "waited for the page's result message";
    EXPECT_EQ(client->messages[0], (std::vector<std::string>{"enterLesson", "result", "boolean:true,false,false"}));
}

TEST_F(WebProcessChromiumTest, FramesGetTheFunctionsToo) {
    // The outer page's script is empty, so the recorded message can only come from the frame's own
    // context.
    Load("", "<iframe srcdoc=\"<script>parent.postMessage(typeof NativeLogin, '*'); NativeLogin('login', 'frame');</script>\"></iframe>");
    ASSERT_TRUE(PumpUntil([&] { return !client->messages.empty(); })) << "waited for the frame's message";
    EXPECT_EQ(client->messages[0], (std::vector<std::string>{"login", "login", "frame"}));
}

TEST_F(WebProcessChromiumTest, APageCannotCallThroughAnotherBrowsersContexts) {
    Load("");
    // The first page must be loaded before the second one starts, so that a foreign context exists
    // for the forged calls to name.
    ASSERT_TRUE(PumpUntil([&] { return browser->GetMainFrame()->GetURL().ToString() == server.Url("/page"); }))
        << "waited for the first page to load";
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, true);
    CefRefPtr<CefBrowser> other =
        CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
    ASSERT_TRUE(other) << "the browser gave no second page";
    // Forged calls naming every context id the page process may have handed out.
    server.Serve("/forge", {"text/html",
                            "<script>for (var c = 1; c <= 40; c++) {"
                            "  var x = new XMLHttpRequest(); x.open('POST', 'http://lm-bridge.invalid/call', false);"
                            "  x.send(JSON.stringify({c: c, fn: 'NativeLogin', a: [{k: 'str', v: 'logout'}]})); }"
                            "NativeLogin('forged', 'done');</script>",
                            ""});
    // The page sends its 40 requests synchronously and calls NativeLogin only afterwards. Once
    // that last message arrives, all forged calls have been made.
    other->GetMainFrame()->LoadURL(server.Url("/forge"));
    ASSERT_TRUE(PumpUntil([&] {
        // The marker arrives as {"enterLesson", "forged", "done"}, so it is found at index 1; the
        // size check covers messages without arguments.
        for (auto& m : client->messages)
            if (m.size() > 1 && m[1] == "forged") return true;
        return false;
    })) << "waited for the forging page's last message; got " << client->messages.size();
    // Both browsers share one client, so only senders tells them apart. A forged logout run in the
    // first page's context would carry the first browser's identifier and fail here.
    for (size_t i = 0; i < client->messages.size(); ++i)
        EXPECT_EQ(client->senders[i], other->GetIdentifier()) << client->messages[i][0];
    // The fixture knows only its own browser, so this one has to be closed and released here,
    // before TearDown calls CefShutdown.
    other->GetHost()->CloseBrowser(true);
    other = nullptr;
}

}  // namespace
