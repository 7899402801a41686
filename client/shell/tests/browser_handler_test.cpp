// The browser application and handler over the fake engine.
#include "browser_handler_testing.h"
#include "cef_client_app.h"

#include "browser/fake_engine.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "soui/trace.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

using browserfake::FakeDownloadState;
using browserfake::FakeEngine;
using browserfake::FakePage;
using SwitchList = std::vector<std::pair<std::string, std::string>>;

namespace {

// Compared as a whole list, so a switch added, dropped or moved fails the tests that use it.
const SwitchList kSwitches = {{"disable-gpu", ""},
                              {"ignore-certificate-errors", ""},
                              {"allow-running-insecure-content", ""},
                              {"enable-media-stream", ""},
                              {"enable-usermedia-screen-capturing", ""},
                              {"renderer-process-limit", "1"},
                              {"browser-subprocess-path", "LmWebProcess.exe"}};

// Page side: NativeLogin(args...) sends one message named by its first argument
// and carrying every argument, as the page process does.
class SendHandler : public CefV8Handler {
public:
    bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList& args, CefRefPtr<CefV8Value>&,
                 CefString&) override {
        // The loop starts at 0, so the name is repeated as the first argument:
        // NativeLogin("deviceTest") sends a message "deviceTest" that carries "deviceTest".
        CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(args[0]->GetStringValue());
        for (size_t i = 0; i < args.size(); ++i) m->GetArgumentList()->SetString(i, args[i]->GetStringValue());
        return CefV8Context::GetCurrentContext()->GetBrowser()->SendProcessMessage(PID_BROWSER, m);
    }
    IMPLEMENT_REFCOUNTING(SendHandler);
};

// The page side handed to the fake engine: it puts NativeLogin on the global object of each script
// context as that context is created.
class PageApp : public CefApp, public CefRenderProcessHandler {
public:
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> ctx) override {
        ctx->GetGlobal()->SetValue("NativeLogin", CefV8Value::CreateFunction("NativeLogin", new SendHandler),
                                   V8_PROPERTY_ATTRIBUTE_NONE);
    }
    IMPLEMENT_REFCOUNTING(PageApp);
};

// A view of fixed size 64 by 48 that notes each paint as text, such as "64x48".
class Render : public BrowserHandler::OffScreenRender {
public:
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = CefRect(0, 0, 64, 48);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void*, int w, int h) override {
        paints.push_back(std::to_string(w) + "x" + std::to_string(h));
    }
    std::vector<std::string> paints;
    IMPLEMENT_REFCOUNTING(Render);
};

// Notes each message as its name followed by its arguments, and returns answer to the handler.
class Messages : public BrowserHandler::MessageHandler {
public:
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> m) override {
        std::vector<std::string> line{m->GetName().ToString()};
        for (size_t i = 0; i < m->GetArgumentList()->GetSize(); ++i)
            line.push_back(m->GetArgumentList()->GetString(i).ToString());
        got.push_back(line);
        return answer;
    }
    std::vector<std::vector<std::string>> got;
    bool answer = true;
};

// Traces are captured for the test's length.
class TraceCapture {
public:
    TraceCapture() {
        // The sink holds this object's address, so the destructor must take it out before lines
        // goes away.
        SOUI::SetTraceSink([this](const std::string& l) { lines.push_back(l); });
    }
    ~TraceCapture() { SOUI::SetTraceSink(nullptr); }
    // Counts lines equal to the whole text, not lines that contain it.
    int Count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
    std::vector<std::string> lines;
};

// Starts the fake engine, the framework and a headless host window for each test, and checks at
// the end that no browser is left open.
class BrowserHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        browserfake::FakeOptions options;
        // The page side is part of the install options, so it is in place before InitCef and
        // before any page exists.
        options.page_app = new PageApp;
        engine = FakeEngine::Install(options);
        // Both folders are set before InitCef, because the settings test expects to find them in
        // what the engine received.
        LogFolderPath = u"/nowhere/log";
        CacheFolderPath = u"/nowhere/cache";
        char* argv[] = {const_cast<char*>("LmClient"), nullptr};
        SetCefMainArgs(1, argv);
        ASSERT_EQ(InitCef(), 1);
        host.Create(nullptr, 0, 0, 800, 600);
        handler = new BrowserHandler;
    }
    void TearDown() override {
        // Every browser closes before the framework goes, as the program does.
        if (handler && handler->GetBrowser()) handler->CloseBrowser(true);
        // The close reaches the browser count through queued work, so the queues run before the
        // count is checked.
        Pump();
        EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 0);
        handler = nullptr;
        CefShutdown();
    }
    // Reports that answer reports (a close after a download) need a second pass.
    void Pump() {
        for (int i = 0; i < 3; ++i) {
            // Engine work comes first in a pass, so that what it posts to the UI queue is handled
            // in the same pass.
            CefDoMessageLoopWork();
            driver.PumpUntilIdle();
        }
    }
    // Opens the fixture's browser, below the host window unless a parent is given, and returns its
    // page, or null when the browser is refused. The page belongs to its browser and must not be
    // used after the close.
    FakePage* Open(int kind = BrowserHandler::kOffScreen, SOUI::HWND parent = nullptr) {
        if (!handler->CreateBrowser(parent ? parent : host.m_hWnd, kind, 0, 0, 64, 48)) return nullptr;
        Pump();
        // Drops the calls made while opening, so a test sees just those it causes itself.
        engine->ClearCalls();
        return engine->page(handler->GetBrowser()->GetIdentifier());
    }
    std::string Id() { return std::to_string(handler->GetBrowser()->GetIdentifier()); }
    std::vector<std::string> CallsOf(int id) {
        std::vector<std::string> out;
        // The space after the number keeps identifiers apart: for 1 the lead is "1 ", which does
        // not match a call of browser 12. It is cut off, so "1 close normal" comes back as "close
        // normal".
        const std::string lead = std::to_string(id) + " ";
        for (const std::string& c : engine->calls())
            if (c.compare(0, lead.size(), lead) == 0) out.push_back(c.substr(lead.size()));
        return out;
    }

    // Declared in order of dependence: the driver needs the application, and both outlast the host
    // window because members are destroyed in reverse order.
    SOUI::SApplication ui{SOUI::BackendKind::Headless};
    SOUI::HeadlessDriver driver{ui};
    SOUI::SHostWnd host;
    FakeEngine* engine = nullptr;
    CefRefPtr<BrowserHandler> handler;
    testsupport::TempDir docs;
};

// Each process type starts from an empty command line and must end with the same list, in the same
// order.
TEST(CefClientAppTest, SevenSwitchesInOrderForEveryProcessType) {
    for (const char* type : {"", "renderer", "gpu-process"}) {
        CefRefPtr<CefCommandLine> cmd = CefCommandLine::CreateCommandLine();
        CefRefPtr<CefClientApp> app = new CefClientApp;
        app->OnBeforeCommandLineProcessing(type, cmd);
        EXPECT_EQ(cmd->GetSwitchList(), kSwitches) << "process type \"" << type << "\"";
    }
}

TEST_F(BrowserHandlerTest, InitCefGivesTheSwitchesAndExactlyTheSevenSettings) {
    EXPECT_EQ(engine->switches(), kSwitches);
    const CefSettings s = engine->settings();
    // Starts from the defaults, so fields not set here check that InitCef left them alone.
    CefSettings want;
    want.windowless_rendering_enabled = 1;
    want.cache_path = u"/nowhere/cache";
    want.persist_session_cookies = 1;
    want.log_file = u"/nowhere/log";
    want.log_severity = LOGSEVERITY_ERROR;
    want.uncaught_exception_stack_size = 100;
    EXPECT_EQ(s.size, sizeof(CefSettings));
    EXPECT_EQ(s.single_process, want.single_process);
    EXPECT_EQ(s.no_sandbox, want.no_sandbox);
    EXPECT_EQ(s.browser_subprocess_path, want.browser_subprocess_path);
    EXPECT_EQ(s.multi_threaded_message_loop, 0);
    EXPECT_EQ(s.windowless_rendering_enabled, 1);
    EXPECT_EQ(s.command_line_args_disabled, 0);
    EXPECT_EQ(s.cache_path, want.cache_path);
    EXPECT_EQ(s.user_data_path, want.user_data_path);
    EXPECT_EQ(s.persist_session_cookies, 1);
    EXPECT_EQ(s.user_agent, want.user_agent);
    EXPECT_EQ(s.locale, want.locale);
    EXPECT_EQ(s.log_file, want.log_file);
    EXPECT_EQ(s.log_severity, LOGSEVERITY_ERROR);
    EXPECT_EQ(s.remote_debugging_port, 0);
    EXPECT_EQ(s.uncaught_exception_stack_size, 100);
    EXPECT_EQ(s.ignore_certificate_errors, 0);
    EXPECT_EQ(s.background_color, 0u);
}

TEST(InitCefTest, APageProcessReturnsItsCodeAndStartsNothing) {
    browserfake::FakeEngine::Install();
    char* argv[] = {const_cast<char*>("LmClient"), const_cast<char*>("--type=renderer"), nullptr};
    SetCefMainArgs(2, argv);
    // A normal start also returns 1, as SetUp expects, so this value alone does not tell the two
    // apart; the check for the UI thread below does.
    EXPECT_EQ(InitCef(), 1) << "the page process without its link ends with 1";
    EXPECT_FALSE(CefCurrentlyOn(TID_UI)) << "the framework was initialised";
    CefRefPtr<BrowserHandler> handler = new BrowserHandler;
    EXPECT_FALSE(handler->CreateBrowser(nullptr, BrowserHandler::kOffScreen, 0, 0, 10, 10));
    char* plain[] = {const_cast<char*>("LmClient"), nullptr};
    // Puts plain arguments back, since those with a process type would otherwise stay set for
    // whatever runs next.
    SetCefMainArgs(1, plain);
}

// Checks each window kind against the window information the engine receives. The refused kinds
// must leave neither a new engine browser nor one in the handler.
TEST_F(BrowserHandlerTest, ThreeWindowKinds) {
    struct Case {
        int kind;
        bool made;
        int x, y, w, h, windowless, transparent;
        unsigned long style;
    } cases[] = {
        {BrowserHandler::kChild, true, 10, 50, 400, 270, 0, 0, 0x56010000ul},
        {BrowserHandler::kOffScreen, true, 0, 0, 400, 300, 1, 1, 0},
        {BrowserHandler::kPopUp, false, 0, 0, 0, 0, 0, 0, 0},
        {0, false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        CefRefPtr<BrowserHandler> h = new BrowserHandler;
        const size_t before = engine->browser_ids().size();
        // The four numbers are edges, not a size: 410 - 10 gives a width of 400 and 320 - 20 a
        // height of 300. The child window starts 30 lower, at 50, and keeps the same bottom edge,
        // so its height is 270. The off-screen one keeps 400 by 300 but sits at 0, 0.
        ASSERT_EQ(h->CreateBrowser(host.m_hWnd, c.kind, 10, 20, 410, 320), c.made);
        if (!c.made) {
            EXPECT_EQ(engine->browser_ids().size(), before);
            EXPECT_FALSE(h->GetBrowser());
            continue;
        }
        const CefWindowInfo info = engine->window_info(h->GetBrowser()->GetIdentifier());
        EXPECT_EQ(info.parent_window, static_cast<CefWindowHandle>(host.m_hWnd));
        EXPECT_EQ(std::vector<int>({info.x, info.y, info.width, info.height}), std::vector<int>({c.x, c.y, c.w, c.h}));
        EXPECT_EQ(info.windowless_rendering_enabled, c.windowless);
        EXPECT_EQ(info.transparent_painting_enabled, c.transparent);
        EXPECT_EQ(info.style, c.style);
        // Closed within the loop, because TearDown closes just the fixture's own handler yet
        // expects no browser to be left.
        h->CloseBrowser(true);
        Pump();
    }
}

TEST_F(BrowserHandlerTest, KeysBeforeTheFirstLoadEscapeAndTheSourceKey) {
    // The browser's window is a native child; Escape goes to its parent.
    std::vector<std::pair<SOUI::WPARAM, SOUI::LPARAM>> parentKeys;
    // Records the key presses that arrive here and passes each message on to the default handling.
    SOUI::HWND parent = SOUI::CreateChildWindow(host.m_hWnd, SOUI::CRect(0, 0, 100, 100),
        [&](SOUI::HWND h, SOUI::UINT m, SOUI::WPARAM w, SOUI::LPARAM l) -> SOUI::LRESULT {
            if (m == SOUI::WM_KEYDOWN) parentKeys.emplace_back(w, l);
            return SOUI::DefWindowProc(h, m, w, l);
        });
    // The browser is opened on this inner window, so a forwarded Escape shows up in the recorder
    // above it.
    SOUI::HWND child = SOUI::CreateChildWindow(parent, SOUI::CRect(0, 0, 50, 50), SOUI::DefWindowProc);
    FakePage* page = Open(BrowserHandler::kOffScreen, child);
    ASSERT_TRUE(page);
    TraceCapture traces;
    // Sends one key and tells from the engine's record what became of it: no call means the
    // handler consumed it, any call means it was passed on. Clearing the record first keeps
    // earlier keys out of the answer.
    auto key = [&](char16_t character, cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN) {
        engine->ClearCalls();
        CefKeyEvent e;
        e.type = type;
        e.character = character;
        e.windows_key_code = character;
        handler->GetBrowser()->GetHost()->SendKeyEvent(e);
        Pump();
        return engine->calls().empty() ? "consumed" : "passed";
    };
    EXPECT_STREQ(key('a'), "consumed") << "before the first load";
    EXPECT_STREQ(key(27), "consumed");
    // Before the first load end, Escape is swallowed like other keys and does not reach the
    // parent.
    EXPECT_TRUE(parentKeys.empty());
    page->LoadEnd(404, "sub");  // any frame and status ends the wait
    Pump();
    page->LoadEnd(200, "sub");
    Pump();
    // Only the first load end is traced: drivers of the program wait for it.
    EXPECT_EQ(traces.lines, std::vector<std::string>{"first load ended"});
    traces.lines.clear();
    EXPECT_STREQ(key('a'), "passed");
    // A character event counts as Escape too, not just a raw key press.
    EXPECT_STREQ(key(27, KEYEVENT_CHAR), "consumed");
    // One entry in all, from the press after the load; the one before it left nothing.
    ASSERT_EQ(parentKeys.size(), 1u);
    EXPECT_EQ(parentKeys[0], std::make_pair(SOUI::WPARAM{27}, SOUI::LPARAM{0}));
    EXPECT_STREQ(key(122), "passed") << "without Shift";
    EXPECT_TRUE(traces.lines.empty());

    // The handler looks at the keyboard state and not at the event, so Shift is pressed through
    // the driver and has to be pumped before it counts.
    driver.KeyDown(host.m_hWnd, SOUI::VK_SHIFT);
    driver.PumpUntilIdle();
    // The high bit of the key state means that the key is down.
    ASSERT_TRUE(SOUI::GetKeyState(SOUI::VK_SHIFT) & 0x8000);
    engine->ClearCalls();
    // Built by hand with just the character set, so the other fields appear as 0 in the recorded
    // call.
    CefKeyEvent f11;
    f11.character = 122;
    handler->GetBrowser()->GetHost()->SendKeyEvent(f11);
    Pump();
    // The source view opens and the key is still passed on afterwards.
    EXPECT_EQ(CallsOf(page->browser_id()), (std::vector<std::string>{"view-source", "key type0 code0 char122 mod0 sys0"}));
    EXPECT_STREQ(key(123), "passed");
    // The one call is the key itself, passed on.
    EXPECT_EQ(CallsOf(page->browser_id()).size(), 1u) << "123 opens nothing";
    EXPECT_EQ(traces.lines, (std::vector<std::string>{"char:122", "char:123"}));
    driver.KeyUp(host.m_hWnd, SOUI::VK_SHIFT);
    driver.PumpUntilIdle();
}

// Reserves names from a table in a folder that already holds three files, then runs two downloads
// of the same name side by side. The order of the rows matters, because a reserved name stays
// taken for the rows after it.
TEST_F(BrowserHandlerTest, DownloadPathsAreOneComponentAndNeverReplaceAFile) {
    setenv("XDG_DOCUMENTS_DIR", docs.path().c_str(), 1);
    // With these two present, the first free name for report.pdf is "report (2).pdf".
    testsupport::writeFile(docs.file("report.pdf"), "old");
    testsupport::writeFile(docs.file("report (1).pdf"), "old");
    testsupport::writeFile(docs.file("notes"), "old");
    // Each reservation takes its name: asking twice gives two names.
    struct Case {
        std::string suggested, want;
    } cases[] = {
        {"slides.pptx", "slides.pptx"},
        {"slides.pptx", "slides (1).pptx"},
        {"课件.pdf", "课件.pdf"},
        {"report.pdf", "report (2).pdf"},
        {"notes", "notes (1)"},
        {".profile", ".profile"},
        {"../../etc/passwd", "....etcpasswd"},
        {"a\\b/c.txt", "abc.txt"},
        {"..", "download"},
        {"", "download (1)"},
        {"/", "download (2)"},
        {" .. ", "download (3)"},
        // Long names are cut to 200 bytes before the extension, on a character boundary.
        {std::string(300, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
        {std::string(99, 'a') + "\xE8\xAF\xBE\xE4\xBB\xB6" + std::string(200, 'b'),
         std::string(99, 'a') + "\xE8\xAF\xBE\xE4\xBB\xB6" + std::string(95, 'b')},
        {std::string(198, 'c') + "\xE8\xAF\xBE", std::string(198, 'c')},
    };
    // Separators are dropped and the rest is joined, so "../../etc/passwd" becomes "....etcpasswd"
    // inside the folder. Names with nothing usable left become "download", numbered from the
    // second on. The limit of 200 bytes includes the extension: 196 letters and ".pdf". A
    // three-byte character after 198 letters would end at 201, so it is dropped whole.
    for (const Case& c : cases)
        EXPECT_EQ(BrowserHandler::ReserveDownloadPath(c.suggested), docs.file(c.want)) << c.suggested;
    EXPECT_EQ(testsupport::readFile(docs.file("report.pdf")), "old");

    // Two downloads of one name at once, one finished, one cancelled.
    FakePage* page = Open();
    ASSERT_TRUE(page);
    // The table already took "report (2).pdf", so this download gets number 3 and the next one
    // number 4.
    uint32_t first = page->BeginDownload("http://127.0.0.1/r", "report.pdf", "new");
    uint32_t second = page->BeginDownload("http://127.0.0.1/r", "report.pdf", "newer");
    Pump();
    EXPECT_TRUE(testsupport::exists(docs.file("report (3).pdf")));
    EXPECT_TRUE(testsupport::exists(docs.file("report (4).pdf")));
    // Finished in the opposite order of their start, so each end must find its own file: number 4
    // gets its content, and number 3 is removed.
    page->UpdateDownload(second, 5, 5, FakeDownloadState::Complete);
    page->UpdateDownload(first, 1, 3, FakeDownloadState::Canceled);
    Pump();
    EXPECT_EQ(testsupport::readFile(docs.file("report.pdf")), "old");
    EXPECT_EQ(testsupport::readFile(docs.file("report (4).pdf")), "newer");
    EXPECT_FALSE(testsupport::exists(docs.file("report (3).pdf"))) << "a cancelled download leaves no empty file";
    // This browser is the handler's own; popups behave differently, as the next test shows.
    EXPECT_TRUE(handler->GetBrowser()) << "a main browser stays after its download";

    // No folder can be created at this place, so there is nowhere to reserve a name.
    setenv("XDG_DOCUMENTS_DIR", "/proc/no-such/place", 1);
    EXPECT_EQ(BrowserHandler::ReserveDownloadPath("x.pdf"), "") << "no documents folder: the empty path";
    unsetenv("XDG_DOCUMENTS_DIR");
}

// A popup lives until its download ends, whether finished or cancelled, while the browser that
// opened it stays open.
TEST_F(BrowserHandlerTest, PopupsCloseAfterAFinishedOrCancelledDownload) {
    setenv("XDG_DOCUMENTS_DIR", docs.path().c_str(), 1);
    FakePage* page = Open();
    ASSERT_TRUE(page);
    for (FakeDownloadState end : {FakeDownloadState::Complete, FakeDownloadState::Canceled}) {
        FakePage* popup = page->OpenPopup("http://127.0.0.1/get");
        ASSERT_TRUE(popup);
        Pump();
        // The main browser and its popup.
        EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 2);
        uint32_t id = popup->BeginDownload("http://127.0.0.1/f", "f.bin", "x");
        // A progress report alone must not close the popup.
        popup->UpdateDownload(id, 0, 1, FakeDownloadState::InProgress);
        Pump();
        EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 2) << "still in progress";
        popup->UpdateDownload(id, 1, 1, end);
        Pump();
        EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 1);
        EXPECT_TRUE(handler->GetBrowser()) << "the popup's close keeps the main browser";
    }
    // Open cleared the earlier calls, so an empty list covers both rounds of the loop.
    EXPECT_EQ(CallsOf(page->browser_id()).size(), 0u) << "the main page is never closed";
    unsetenv("XDG_DOCUMENTS_DIR");
}

// Follows the count of open browsers from three down to none across two handlers and a popup, and
// checks that the message loop is told to quit once, at the last close.
TEST_F(BrowserHandlerTest, ClosesCountBrowsersAndQuitOnce) {
    TraceCapture traces;
    FakePage* page = Open();
    ASSERT_TRUE(page);
    const int pageId = page->browser_id();  // the page goes with its browser
    CefRefPtr<BrowserHandler> second = new BrowserHandler;
    ASSERT_TRUE(second->CreateBrowser(host.m_hWnd, BrowserHandler::kOffScreen, 0, 0, 10, 10));
    FakePage* popup = page->OpenPopup("http://127.0.0.1/p");
    Pump();
    EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 3);
    popup->CloseSelf();
    Pump();
    // The popup shares this handler, so its close must not make the handler drop its own browser.
    EXPECT_TRUE(handler->GetBrowser()) << "identifiers differ";
    EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 2);

    // From another thread the close moves to the UI thread.
    std::thread other([&] { handler->CloseBrowser(false); });
    other.join();
    // The thread has ended, yet nothing has reached the engine: the close waits in the queue until
    // the UI thread runs it in Pump.
    EXPECT_EQ(CallsOf(pageId).size(), 0u);
    Pump();
    // The false given to CloseBrowser arrives as a normal close, not a forced one.
    EXPECT_EQ(CallsOf(pageId), std::vector<std::string>{"close normal"});
    EXPECT_FALSE(handler->GetBrowser());
    EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 1);
    // The second handler's browser is still open, so the program must go on.
    EXPECT_EQ(traces.Count("quit message loop"), 0);
    second->CloseBrowser(true);
    Pump();
    EXPECT_EQ(BrowserHandler::OpenBrowserCount(), 0);
    EXPECT_EQ(traces.Count("quit message loop"), 1);
    // The handler has no browser any more, so this call must change nothing and above all not ask
    // to quit again.
    handler->CloseBrowser(true);  // nothing left to close
    Pump();
    EXPECT_EQ(traces.Count("quit message loop"), 1);
}

// What a page sends or paints while nobody listens is lost, not kept for later; once both sides
// are set, each message and paint arrives one time.
TEST_F(BrowserHandlerTest, PageMessagesAndPaintsReachTheViewWhileItListens) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    Messages messages;
    CefRefPtr<Render> render = new Render;
    // A new context is what installs NativeLogin, so it must exist before the page can call it.
    page->NewContext();
    page->LoadEnd();
    page->Paint(64, 48, 0xff0000ffu);
    page->Call("NativeLogin", {browserfake::FakeValue::Str("dropped")});
    Pump();
    CefRect r;
    EXPECT_FALSE(handler->GetViewRect(handler->GetBrowser(), r)) << "no view: false";
    handler->SetOffScreenRender(render.get());
    handler->SetMessageHandler(&messages);
    page->Call("NativeLogin", {browserfake::FakeValue::Str("deviceTest")});
    page->Paint(64, 48, 0xff0000ffu);
    Pump();
    // Holds just the second message: "dropped" was sent before the listener was set. The paint
    // from that time is missing from the list below in the same way.
    EXPECT_EQ(messages.got, (std::vector<std::vector<std::string>>{{"deviceTest", "deviceTest"}}));
    EXPECT_EQ(render->paints, std::vector<std::string>{"64x48"});
    EXPECT_TRUE(handler->GetViewRect(handler->GetBrowser(), r));
    EXPECT_EQ(r.width, 64);
    // Both sides are taken back before messages, a local of this test, goes out of scope.
    handler->SetOffScreenRender(nullptr);
    handler->SetMessageHandler(nullptr);
}

// Takes the place of realloc to act out a lack of memory.
void* FailingRealloc(void*, size_t) { return nullptr; }

// Runs each case on a fresh handler and compares one string put together from return values,
// position and size. The case's number is the handler's starting size and also its smallest step
// of growth.
TEST(BytesWriteHandlerTest, WritesSeeksAndGrowth) {
    struct Case {
        const char* name;
        size_t grow;
        std::function<std::string(BytesWriteHandler&)> run;
        std::string want;
    } cases[] = {
        {"a write reaching the size grows first", 4, [](BytesWriteHandler& h) {
             // Reaching the end is enough to grow: 0 + 4 is not below 4, so the buffer goes to 8
             // although the four bytes would just fit.
             std::string out = std::to_string(h.Write("abcd", 1, 4));
             out += " " + std::to_string(h.GetAllocatedSize());
             return out + " " + std::to_string(h.Tell());
         }, "4 8 4"},
        {"a write below the size does not grow", 8, [](BytesWriteHandler& h) {
             // 3 stays below 8, so no growth is needed.
             h.Write("abc", 1, 3);
             return std::to_string(h.GetAllocatedSize());
         }, "8"},
        {"a large write grows by its own length", 4, [](BytesWriteHandler& h) {
             // Five items of two bytes make 10, more than the step of 4, so the buffer grows by 10
             // to 14.
             h.Write("0123456789", 2, 5);
             std::string out = std::to_string(h.GetAllocatedSize());
             return out + " " + std::string(static_cast<const char*>(h.GetData()), static_cast<size_t>(h.Tell()));
         }, "14 0123456789"},
        {"seek to the allocated size, one beyond, below 0", 8, [](BytesWriteHandler& h) {
             // Position 8 equals the size and is allowed; 9 and -1 are refused with -1 and leave
             // the position at 8.
             std::string out = std::to_string(h.Seek(8, SEEK_SET));
             out += std::to_string(h.Seek(9, SEEK_SET));
             out += std::to_string(h.Seek(-1, SEEK_SET));
             return out + " " + std::to_string(h.Tell());
         }, "0-1-1 8"},
        {"seek from the current position", 8, [](BytesWriteHandler& h) {
             h.Write("ab", 1, 2);
             // From 2, a step of 3 leads to 5. A further 4 would give 9, past the size of 8, and
             // going back 6 would give -1, so both are refused.
             std::string out = std::to_string(h.Seek(3, SEEK_CUR));
             out += std::to_string(h.Seek(4, SEEK_CUR));
             out += " " + std::to_string(h.Tell());
             return out + std::to_string(h.Seek(-6, SEEK_CUR));
         }, "0-1 5-1"},
        {"seek from the end counts back from the allocated size", 8, [](BytesWriteHandler& h) {
             // Counted from the allocated 8 and not from what was written: 8 - 3 is 5. A positive
             // 3 is accepted as well, while 9 exceeds the size and 7 is no known origin.
             std::string out = std::to_string(h.Seek(-3, SEEK_END));
             out += " " + std::to_string(h.Tell());
             out += " " + std::to_string(h.Seek(3, SEEK_END));
             out += " " + std::to_string(h.Seek(9, SEEK_END));
             return out + " " + std::to_string(h.Seek(0, 7));
         }, "0 5 0 -1 -1"},
        {"overwrite after a seek back", 8, [](BytesWriteHandler& h) {
             h.Write("abcdef", 1, 6);
             // Two bytes are replaced at position 1 and the ones after them stay, so "abcdef"
             // turns into "aXYdef".
             h.Seek(1, SEEK_SET);
             h.Write("XY", 1, 2);
             h.Seek(6, SEEK_SET);
             return std::string(static_cast<const char*>(h.GetData()), 6);
         }, "aXYdef"},
        {"a failed growth writes nothing", 4, [](BytesWriteHandler& h) {
             h.Write("ab", 1, 2);
             // The previous function is kept and put back straight after the write, so the other
             // cases grow normally.
             auto old = BytesWriteHandlerTesting::SetRealloc(FailingRealloc);
             // 2 + 4 passes the size of 4, so this write needs the growth that fails; it must
             // report 0 and keep both position and size.
             size_t n = h.Write("cdef", 1, 4);
             BytesWriteHandlerTesting::SetRealloc(old);
             std::string out = std::to_string(n);
             out += " " + std::to_string(h.Tell());
             return out + " " + std::to_string(h.GetAllocatedSize());
         }, "0 2 4"},
        {"flush and blocking", 4, [](BytesWriteHandler& h) {
             // Both answer 0: flushing succeeds with nothing to do, and writing to memory does not
             // block.
             std::string out = std::to_string(h.Flush());
             return out + std::to_string(h.MayBlock());
         }, "00"},
    };
    for (const Case& c : cases) {
        CefRefPtr<BytesWriteHandler> h = new BytesWriteHandler(c.grow);
        EXPECT_EQ(c.run(*h), c.want) << c.name;
    }
}

// Checks a text with characters outside ASCII and an empty one; the empty text must still get a
// block of memory for its terminator.
TEST(TextToStorageMediumTest, TextAndTerminatorInZeroedGlobalMemory) {
    for (const std::u16string& text : {std::u16string(u"课件 slide"), std::u16string()}) {
        dnd::STGMEDIUM m;
        TextToStorageMedium(&m, text);
        ASSERT_EQ(m.tymed, dnd::TYMED_HGLOBAL);
        ASSERT_NE(m.hGlobal, nullptr);
        EXPECT_EQ(m.pUnkForRelease, nullptr);
        // Two bytes for each UTF-16 unit and for the terminator: the first text has 8 units and
        // needs 18 bytes, the empty one 2.
        EXPECT_EQ(dnd::GlobalSize(m.hGlobal), (text.size() + 1) * 2);
        // The string is read up to the first zero unit, so equality also shows that the terminator
        // is in its place.
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(dnd::GlobalLock(m.hGlobal))), text);
        // With no release object set, this call frees the global memory itself.
        dnd::ReleaseStgMedium(&m);
    }
}

}  // namespace
