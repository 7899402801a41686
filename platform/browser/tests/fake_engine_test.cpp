// The host side of the layer, driven through the fake engine.
#include "browser/fake_engine.h"
#include "browser/framework.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

using browserfake::FakeEngine;
using browserfake::FakeOptions;
using browserfake::FakePage;
using browserfake::FakeValue;

namespace {

// Page side for the tests: "send"(name, args...) sends a message; "echo"(x) returns x.
class EchoHandler : public CefV8Handler {
public:
    // The return value tells V8 whether the call was handled. Any name other than "echo" takes the
    // send path, which reads args[0] as the message name, so a caller of "send" must pass at least
    // that one argument.
    bool Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& args,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override {
        if (name == "echo") {
            // An exception is reported by filling the string and still returning true. False would
            // mean the call was not handled at all, and the page would not get the error as the
            // function's outcome.
            if (args.empty()) {
                exception = "no argument";
                return true;
            }
            retval = args[0];
            return true;
        }
        // The first argument names the message and the rest move down one place: send("first",
        // "a", "b") makes a message "first" whose list holds "a" at 0 and "b" at 1.
        CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(args[0]->GetStringValue());
        for (size_t i = 1; i < args.size(); ++i) m->GetArgumentList()->SetString(i - 1, args[i]->GetStringValue());
        // The result of sending becomes the handled flag, so a send the engine refuses shows up in
        // the page's call as handled == false.
        return CefV8Context::GetCurrentContext()->GetBrowser()->SendProcessMessage(PID_BROWSER, m);
    }
    IMPLEMENT_REFCOUNTING(EchoHandler);
};

// One object is both the application and its render-process handler, so a single reference count
// covers both roles and the tests can read what arrived from the pointer they already hold.
class PageApp : public CefApp, public CefRenderProcessHandler {
public:
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
    // Both functions share one handler object, which tells them apart by the name passed to
    // Execute. The order of the two SetValue calls matters: a test compares the names a new
    // context receives as "send", then "echo".
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> ctx) override {
        CefRefPtr<CefV8Handler> h = new EchoHandler;
        ctx->GetGlobal()->SetValue("send", CefV8Value::CreateFunction("send", h), V8_PROPERTY_ATTRIBUTE_NONE);
        ctx->GetGlobal()->SetValue("echo", CefV8Value::CreateFunction("echo", h), V8_PROPERTY_ATTRIBUTE_NONE);
    }
    // Keeps the name alone; a test that needs the arguments reads them from the engine's
    // page_messages().
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> m) override {
        received.push_back(m->GetName().ToString());
        return true;
    }
    std::vector<std::string> received;
    IMPLEMENT_REFCOUNTING(PageApp);
};

class HostApp : public CefApp {
public:
    // The switches are given with leading dashes, while the engine lists them without. Their order
    // here is also the order the initialisation test expects, so adding or moving one means
    // changing that test.
    void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> cmd) override {
        cmd->AppendSwitch("--disable-gpu");
        cmd->AppendSwitchWithValue("--renderer-process-limit", "1");
        cmd->AppendSwitchWithValue("--browser-subprocess-path", subprocess);
    }
    // The ending is deliberate: the initialisation test expects a path in the program's folder
    // with ".exe" removed.
    std::string subprocess = "platform_browser_tests.exe";
    IMPLEMENT_REFCOUNTING(HostApp);
};

// Records every handler call as a line.
class Client : public CefClient,
               public CefLifeSpanHandler,
               public CefLoadHandler,
               public CefRenderHandler,
               public CefKeyboardHandler,
               public CefDownloadHandler {
public:
    // All the getters return this same object, so callbacks of different kinds land in one log and
    // a test can check their order against each other.
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }

    // Builds "msg <browser id> <name>" and then one " [value]" for each argument, so a message
    // without arguments ends right after its name.
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> b, CefProcessId, CefRefPtr<CefProcessMessage> m) override {
        std::string line = "msg " + std::to_string(b->GetIdentifier()) + " " + m->GetName().ToString();
        auto list = m->GetArgumentList();
        for (size_t i = 0; i < list->GetSize(); ++i) line += " [" + list->GetString(i).ToString() + "]";
        log.push_back(line);
        return true;
    }
    void OnAfterCreated(CefRefPtr<CefBrowser> b) override {
        log.push_back(std::string("created ") + (b->IsPopup() ? "popup" : "main"));
        last_created = b;
    }
    void OnBeforeClose(CefRefPtr<CefBrowser> b) override { log.push_back("closed " + std::to_string(b->GetIdentifier())); }
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> f, int status) override {
        log.push_back(std::string("load-end ") + (f->IsMain() ? "main " : "sub ") + std::to_string(status));
    }
    // The size given here is what the engine reports after WasResized: the default view gives
    // "resize 320x200" in its call list.
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = view;
        return true;
    }
    // A factor other than 1 lets a test see that the value was really asked for; it appears as
    // "scale 2.00" in the resize line.
    bool GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo& si) override {
        si.device_scale_factor = 2.0f;
        return true;
    }
    void OnPopupShow(CefRefPtr<CefBrowser>, bool show) override { log.push_back(show ? "popup-show" : "popup-hide"); }
    void OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& r) override {
        log.push_back("popup-size " + std::to_string(r.width) + "x" + std::to_string(r.height));
    }
    // Logs the size, the first pixel and the number of dirty rectangles. The pixel's bytes lie in
    // memory as blue, green, red, alpha, so they are printed from last to first: 0xff102030 is
    // stored as 30 20 10 ff and logged as ff102030. The buffer must hold at least one pixel.
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType type, const RectList& dirty, const void* buffer, int w,
                 int h) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        char px[16];
        snprintf(px, sizeof px, "%02x%02x%02x%02x", p[3], p[2], p[1], p[0]);
        log.push_back(std::string("paint ") + (type == PET_VIEW ? "view " : "popup ") + std::to_string(w) + "x" +
                      std::to_string(h) + " " + px + " dirty" + std::to_string(dirty.size()));
    }
    void OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, CursorType t, const CefCursorInfo&) override {
        log.push_back("cursor " + std::to_string(t));
    }
    // The return value accepts or refuses the drag. A refusal makes the engine end the drag by
    // itself, which the drag test provokes through accept_drag.
    bool StartDragging(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData> d, DragOperationsMask ops, int x,
                       int y) override {
        log.push_back("start-drag " + d->GetLinkURL().ToString() + " ops" + std::to_string(ops) + " at " +
                      std::to_string(x) + "," + std::to_string(y));
        return accept_drag;
    }
    void UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation op) override {
        log.push_back("drag-cursor " + std::to_string(op));
    }
    // Returning true consumes the key, so code 27 is logged here but goes no further, while other
    // keys carry on to the page.
    bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent& e, CefEventHandle, bool*) override {
        log.push_back("pre-key " + std::to_string(e.windows_key_code));
        return e.windows_key_code == 27;
    }
    // With an empty download_path the callback is let go without Continue, which is how a test
    // plays a host that chose no place for the file.
    void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> item, const CefString& name,
                          CefRefPtr<CefBeforeDownloadCallback> cb) override {
        log.push_back("before-download " + name.ToString() + " " + item->GetURL().ToString());
        if (!download_path.empty()) cb->Continue(download_path, true);
    }
    // Completion is tested before cancellation, and anything else counts as progress. The path
    // comes last, so an item without one leaves a line ending in a space, as in "download progress
    // 42 ".
    void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> item,
                           CefRefPtr<CefDownloadItemCallback>) override {
        log.push_back(std::string("download ") + (item->IsComplete() ? "complete " : item->IsCanceled() ? "canceled " : "progress ") +
                      std::to_string(item->GetPercentComplete()) + " " + item->GetFullPath().ToString());
    }

    std::vector<std::string> log;
    CefRect view{0, 0, 320, 200};
    bool accept_drag = true;
    std::string download_path;
    CefRefPtr<CefBrowser> last_created;
    IMPLEMENT_REFCOUNTING(Client);
};

class FakeEngineTest : public ::testing::Test {
protected:
    // The fake engine is installed before CefInitialize, so that initialisation already runs
    // against it. If the assertion fails, the test body is skipped and client stays null, but
    // TearDown still runs.
    void SetUp() override {
        page_app = new PageApp;
        FakeOptions o;
        o.page_app = page_app.get();
        engine = FakeEngine::Install(o);
        host_app = new HostApp;
        CefSettings settings;
        settings.windowless_rendering_enabled = 1;
        ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, host_app.get(), nullptr));
        client = new Client;
    }
    // The fixture's browser reference is dropped first, because CEF expects browser references to
    // be released before CefShutdown.
    void TearDown() override {
        browser = nullptr;
        CefShutdown();
    }
    // Runs one round of the host's loop. Created, load, paint, drag and download callbacks wait in
    // the engine until this is called, so tests pump before they read the log.
    void Pump() { CefDoMessageLoopWork(); }
    // Creates a browser, loads the address and returns the engine's page for it. The pump comes
    // before the clearing so that "created main" is delivered and then wiped; each test that calls
    // this starts with both lists empty. On failure it returns null, using EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    FakePage* Open(const std::string& url = "http://127.0.0.1/page") {
        CefWindowInfo info;
        info.SetAsWindowless(nullptr, true);
        browser = CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
        EXPECT_TRUE(browser);
        if (!browser) return nullptr;
        browser->GetMainFrame()->LoadURL(url);
        Pump();
        client->log.clear();
        engine->ClearCalls();
        return engine->page(browser->GetIdentifier());
    }
    // Needs a live browser reference. The reference still gives its identifier after the browser
    // has closed, which the closing test relies on.
    std::string Id() { return std::to_string(browser->GetIdentifier()); }

    CefRefPtr<PageApp> page_app;
    CefRefPtr<HostApp> host_app;
    FakeEngine* engine = nullptr;
    CefRefPtr<Client> client;
    CefRefPtr<CefBrowser> browser;
};

TEST_F(FakeEngineTest, InitialisationPassesTheApplicationSwitchesAndFindsThePageProgram) {
    std::vector<std::pair<std::string, std::string>> expected{
        {"disable-gpu", ""}, {"renderer-process-limit", "1"}, {"browser-subprocess-path", "platform_browser_tests.exe"}};
    EXPECT_EQ(engine->switches(), expected);
    // A bare Windows program name is found beside the running program without ".exe".
    EXPECT_EQ(engine->subprocess_path(), testsupport::programFolder() + "platform_browser_tests");
    EXPECT_EQ(engine->settings().windowless_rendering_enabled, 1);
}

TEST_F(FakeEngineTest, CreationAnnouncesTheBrowserAndCommandsReachThePage) {
    // Created by hand and not through Open(), which would have pumped and cleared away the very
    // things checked here: the empty log before the loop runs and the "create" call.
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, true);
    browser = CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
    ASSERT_TRUE(browser);
    EXPECT_TRUE(client->log.empty()) << "callbacks wait for the host's loop";
    Pump();
    EXPECT_EQ(client->log, std::vector<std::string>{"created main"});
    EXPECT_FALSE(browser->IsPopup());

    browser->GetMainFrame()->LoadURL("http://127.0.0.1:1/a");
    browser->GetMainFrame()->ExecuteJavaScript("go()", "", 0);
    browser->Reload();
    browser->GetHost()->WasResized();
    browser->GetHost()->WasHidden(true);
    browser->GetHost()->SendFocusEvent(true);
    browser->GetHost()->SendCaptureLostEvent();
    CefMouseEvent e;
    e.x = 10;
    e.y = 20;
    // The false says the button is not released, hence "down" in the expected line, and the 2 is
    // the click count. In the move that follows, true means the mouse left the view, hence
    // "leave".
    browser->GetHost()->SendMouseClickEvent(e, MBT_RIGHT, false, 2);
    browser->GetHost()->SendMouseMoveEvent(e, true);
    browser->GetHost()->SendMouseWheelEvent(e, 0, -120);
    const std::string id = Id();
    std::vector<std::string> expected{id + " create",
                                      id + " load http://127.0.0.1:1/a",
                                      id + " js go() @:0",
                                      id + " reload",
                                      id + " resize 320x200 scale 2.00",
                                      id + " hidden",
                                      id + " focus",
                                      id + " capture-lost",
                                      id + " click 10,20 mod0 right down 2",
                                      id + " move 10,20 mod0 leave",
                                      id + " wheel 10,20 mod0 0,-120"};
    EXPECT_EQ(engine->calls(), expected);
}

TEST_F(FakeEngineTest, FailedCreationGivesNoBrowser) {
    engine->FailNextCreate();
    CefWindowInfo info;
    EXPECT_FALSE(CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr));
    // Gives a late "created" callback the chance to arrive, so the empty log proves there was
    // none.
    Pump();
    EXPECT_TRUE(client->log.empty());
}

TEST_F(FakeEngineTest, PageMessagesArriveInOrderWithTheirArguments) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    // The handled flags are known as soon as the calls return, but the messages reach the client
    // in the Pump below.
    auto r1 = page->Call("send", {FakeValue::Str("first"), FakeValue::Str("a"), FakeValue::Str("b")});
    auto r2 = page->Call("send", {FakeValue::Str("second")});
    EXPECT_TRUE(r1.handled);
    EXPECT_TRUE(r2.handled);
    Pump();
    EXPECT_EQ(client->log, (std::vector<std::string>{"msg " + Id() + " first [a] [b]", "msg " + Id() + " second"}));

    engine->SetSendsFail(true);
    EXPECT_FALSE(page->Call("send", {FakeValue::Str("lost")}).handled);
}

TEST_F(FakeEngineTest, FunctionResultsAndExceptionsReturnToThePage) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    auto b = page->Call("echo", {FakeValue::Boolean(true)});
    EXPECT_EQ(b.value.kind, FakeValue::Bool);
    EXPECT_TRUE(b.value.b);
    // Text outside ASCII shows that the string conversions on the way in and back lose nothing.
    auto s = page->Call("echo", {FakeValue::Str("中文")});
    EXPECT_EQ(s.value.text, "中文");
    auto n = page->Call("echo", {FakeValue::Num(12.5)});
    EXPECT_EQ(n.value.kind, FakeValue::Number);
    EXPECT_DOUBLE_EQ(n.value.number, 12.5);
    // Two different failures: here the function exists and raises an exception, while the missing
    // name below is not found at all.
    EXPECT_EQ(page->Call("echo", {}).exception, "no argument");
    EXPECT_FALSE(page->Call("missing", {}).found);
}

TEST_F(FakeEngineTest, EveryNewContextGetsItsFunctionsAgain) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->NewContext("frame1"), (std::vector<std::string>{"send", "echo"}));
    EXPECT_TRUE(page->Call("echo", {FakeValue::Str("x")}, "frame1").handled);
    // A reload replaces the main frame's context; calls go to the new one.
    browser->Reload();
    // There is no Pump after Reload, so this also shows that the new context is in place, with its
    // functions, by the time Reload returns.
    EXPECT_TRUE(page->Call("echo", {FakeValue::Str("x")}).handled);
    EXPECT_FALSE(page->Call("echo", {FakeValue::Str("x")}, "nowhere").found);
}

TEST_F(FakeEngineTest, HostMessagesReachThePageSide) {
    Open();
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("hello");
    m->GetArgumentList()->SetString(0, "x");
    EXPECT_TRUE(browser->SendProcessMessage(PID_RENDERER, m));
    // The host may send only towards the page. The lists below hold a single entry each, which
    // proves that this refused message was not delivered either.
    EXPECT_FALSE(browser->SendProcessMessage(PID_BROWSER, m));
    EXPECT_EQ(page_app->received, std::vector<std::string>{"hello"});
    EXPECT_EQ(engine->page_messages(), std::vector<std::string>{Id() + " hello x"});
}

TEST_F(FakeEngineTest, LoadEndPaintsPopupsAndCursorsReachTheHandlers) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    // Makes a second frame, so that a load end can be reported for one that is not the main frame
    // and logged as "sub".
    page->NewContext("child");
    page->LoadEnd(404, "child");
    page->LoadEnd(200);
    page->Paint(320, 200, 0xff102030);
    page->PopupShow(true);
    page->PopupSize(CefRect(5, 5, 40, 30));
    page->Paint(40, 30, 0xff00ff00, PET_POPUP, {CefRect(0, 0, 40, 30)});
    page->PopupShow(false);
    page->Cursor(CT_HAND);
    Pump();
    std::vector<std::string> expected{"load-end sub 404",          "load-end main 200",
                                      "paint view 320x200 ff102030 dirty1", "popup-show",
                                      "popup-size 40x30",          "paint popup 40x30 ff00ff00 dirty1",
                                      "popup-hide",                "cursor " + std::to_string(CT_HAND)};
    EXPECT_EQ(client->log, expected);

    // A requested repaint gives the last view again.
    client->log.clear();
    browser->GetHost()->Invalidate(PET_VIEW);
    Pump();
    EXPECT_EQ(client->log, std::vector<std::string>{"paint view 320x200 ff102030 dirty1"});

    // A repaint asked for while a newer frame (here one of a new size) still
    // waits for delivery gives that frame again, never the one it replaced.
    client->log.clear();
    // Two lines are expected: one for this paint and one for the repaint. Both must show 320x400,
    // since the earlier 320x200 frame has been replaced.
    page->Paint(320, 400, 0xff405060);
    browser->GetHost()->Invalidate(PET_VIEW);
    Pump();
    EXPECT_EQ(client->log, (std::vector<std::string>{"paint view 320x400 ff405060 dirty1",
                                                     "paint view 320x400 ff405060 dirty1"}));
}

TEST_F(FakeEngineTest, KeysTheHandlerConsumesNeverReachThePage) {
    Open();
    CefKeyEvent esc;
    esc.windows_key_code = 27;
    CefKeyEvent a;
    a.windows_key_code = 65;
    a.type = KEYEVENT_CHAR;
    a.character = 'a';
    browser->GetHost()->SendKeyEvent(esc);
    browser->GetHost()->SendKeyEvent(a);
    // Read without a Pump: the key handler runs inside SendKeyEvent, because its answer decides
    // whether the key goes on.
    EXPECT_EQ(client->log, (std::vector<std::string>{"pre-key 27", "pre-key 65"}));
    EXPECT_EQ(engine->calls(), std::vector<std::string>{Id() + " key type3 code65 char97 mod0 sys0"});
}

TEST_F(FakeEngineTest, DownloadLandsWhereTheHostChose) {
    testsupport::TempDir dir;
    client->download_path = dir.file("saved.bin");
    FakePage* page = Open();
    ASSERT_TRUE(page);
    uint32_t id = page->BeginDownload("http://127.0.0.1/f.bin", "f.bin", "payload");
    // 3 of 7 bytes is 42.86 percent, logged as the whole number 42.
    page->UpdateDownload(id, 3, 7, browserfake::FakeDownloadState::InProgress);
    page->UpdateDownload(id, 7, 7, browserfake::FakeDownloadState::Complete);
    Pump();
    std::vector<std::string> expected{"before-download f.bin http://127.0.0.1/f.bin", "download progress 42 ",
                                      "download complete 100 " + dir.file("saved.bin")};
    EXPECT_EQ(client->log, expected);
    EXPECT_EQ(testsupport::readFile(dir.file("saved.bin")), "payload");
}

TEST_F(FakeEngineTest, DownloadWithoutAPlaceIsDropped) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    uint32_t id = page->BeginDownload("http://127.0.0.1/f.bin", "f.bin");
    page->UpdateDownload(id, 4, 4, browserfake::FakeDownloadState::Complete);
    Pump();
    // Although the page reported completion, the host sees a cancellation, because no place was
    // chosen. The percentage still comes from 4 of 4 bytes, hence 100.
    EXPECT_EQ(client->log.back(), "download canceled 100 ");
    EXPECT_EQ(engine->calls(), std::vector<std::string>{Id() + " download-cancel " + std::to_string(id)});
}

TEST_F(FakeEngineTest, DragsOutOfThePageAndIntoIt) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    CefRefPtr<CefDragData> d = CefDragData::Create();
    d->SetLinkURL("http://127.0.0.1/x");
    // Copy is 1 and link is 2, so the combined mask is logged as ops3.
    page->StartDrag(d, DRAG_OPERATION_COPY | DRAG_OPERATION_LINK, 7, 8);
    page->DragCursor(DRAG_OPERATION_COPY);
    Pump();
    // Changed only after the Pump, since StartDragging runs there; an earlier change would refuse
    // the first drag as well.
    client->accept_drag = false;
    page->StartDrag(d, DRAG_OPERATION_COPY, 1, 2);
    Pump();
    EXPECT_EQ(client->log, (std::vector<std::string>{"start-drag http://127.0.0.1/x ops3 at 7,8", "drag-cursor 1",
                                                     "start-drag http://127.0.0.1/x ops1 at 1,2"}));
    // A drag the host refuses is ended at once.
    EXPECT_EQ(engine->calls(), (std::vector<std::string>{Id() + " drag-source-ended 1,2 op0",
                                                          Id() + " drag-source-system-ended"}));

    engine->ClearCalls();
    CefMouseEvent e;
    e.x = 3;
    e.y = 4;
    CefRefPtr<CefDragData> in = CefDragData::Create();
    in->SetFragmentText("words");
    // The mask is a sum of several flags and needs the cast to the enum type; it must come out
    // unchanged as ops19. Only the fragment text was set, so the link part of the line stays
    // empty.
    browser->GetHost()->DragTargetDragEnter(in, e, static_cast<cef_drag_operations_mask_t>(19));
    browser->GetHost()->DragTargetDragOver(e, static_cast<cef_drag_operations_mask_t>(19));
    browser->GetHost()->DragTargetDrop(e);
    browser->GetHost()->DragSourceEndedAt(3, 4, DRAG_OPERATION_COPY);
    browser->GetHost()->DragSourceSystemDragEnded();
    EXPECT_EQ(engine->calls(),
              (std::vector<std::string>{Id() + " drag-enter 3,4 mod0 ops19 text=words link=",
                                        Id() + " drag-over 3,4 mod0 ops19", Id() + " drop 3,4 mod0",
                                        Id() + " drag-source-ended 3,4 op1", Id() + " drag-source-system-ended"}));
}

TEST_F(FakeEngineTest, PopupsShareTheClientAndCloseOnTheirOwn) {
    FakePage* page = Open();
    ASSERT_TRUE(page);
    FakePage* popup = page->OpenPopup("http://127.0.0.1/popup");
    ASSERT_TRUE(popup);
    Pump();
    ASSERT_EQ(client->log, std::vector<std::string>{"created popup"});
    EXPECT_TRUE(client->last_created->IsPopup());
    EXPECT_NE(client->last_created->GetIdentifier(), browser->GetIdentifier());
    // The identifier is copied before closing, because the page object is gone once the close has
    // been pumped.
    const int popup_id = popup->browser_id();
    popup->CloseSelf();
    Pump();
    EXPECT_EQ(client->log.back(), "closed " + std::to_string(popup_id));
    EXPECT_EQ(engine->page(popup_id), nullptr) << "the closed popup's page is gone";
}

TEST_F(FakeEngineTest, CloseFromAnotherThreadRunsOnTheUiThread) {
    Open();
    // The thread is joined before anything is checked, so the empty call list shows that the close
    // was queued for the UI thread and not run on the caller's.
    std::thread t([this] { browser->GetHost()->CloseBrowser(true); });
    t.join();
    EXPECT_TRUE(engine->calls().empty());
    Pump();
    EXPECT_EQ(engine->calls(), std::vector<std::string>{Id() + " close force"});
    // Closing takes two rounds: the first Pump runs the close command, this one delivers
    // OnBeforeClose.
    Pump();
    EXPECT_EQ(client->log, std::vector<std::string>{"closed " + Id()});
    // A closed browser ignores further commands and has no main frame.
    browser->GetHost()->WasResized();
    EXPECT_EQ(engine->calls().size(), 1u);
    EXPECT_FALSE(browser->GetMainFrame());
}

TEST_F(FakeEngineTest, PostedTasksRunOnTheUiThreadInOrder) {
    std::vector<int> order;
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));
    std::thread t([&] {
        EXPECT_FALSE(CefCurrentlyOn(TID_UI));
        CefPostTask(TID_UI, [&] { order.push_back(1); });
        // The last task ends the loop; without it CefRunMessageLoop below would not return. Both
        // tasks run on the test's own thread inside that loop, so order needs no lock and outlives
        // them.
        CefPostTask(TID_UI, [&] { order.push_back(2); CefQuitMessageLoop(); });
    });
    t.join();
    CefRunMessageLoop();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
