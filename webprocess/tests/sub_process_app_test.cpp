// The page functions of LmWebProcess, run through the fake engine.
#include "browser/fake_engine.h"
#include "sub_process_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using browserfake::FakeEngine;
using browserfake::FakePage;
using browserfake::FakeValue;

namespace {

// Host side of the browser. A message becomes one line: its name first, then its arguments as
// strings in order, so a page call NativeLogin("login", "x") is recorded as {"login", "login",
// "x"}. Tests compare whole lines, so a wrong name, count or order shows up.
class Client : public CefClient {
public:
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> m) override {
        std::vector<std::string> line{m->GetName().ToString()};
        auto list = m->GetArgumentList();
        for (size_t i = 0; i < list->GetSize(); ++i) line.push_back(list->GetString(i).ToString());
        messages.push_back(line);
        return true;
    }
    std::vector<std::vector<std::string>> messages;
    IMPLEMENT_REFCOUNTING(Client);
};

// Puts the app under test into the fake engine and opens one browser with Client as its host.
// Tests call in through page and read what came out of client->messages, which keeps growing until
// a test clears it.
class WebProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        browserfake::FakeOptions o;
        o.page_app = new SubProcessClientApp;
        engine = FakeEngine::Install(o);
        ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
        client = new Client;
        browser = CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client.get(), "http://127.0.0.1/",
                                                    CefBrowserSettings(), nullptr);
        // Must stop here on null, because the next line asks the browser for its identifier.
        ASSERT_TRUE(browser);
        page = engine->page(browser->GetIdentifier());
        ASSERT_TRUE(page);
    }
    void TearDown() override {
        // CEF wants browser references released before CefShutdown, so this order matters.
        browser = nullptr;
        CefShutdown();
    }
    // Passes each argument as a script string, then runs the message loop once so that a message
    // sent by the call has reached client when this returns. Arguments of other types need
    // page->Call directly.
    browserfake::FakeCallResult Call(const std::string& fn, const std::vector<std::string>& args) {
        std::vector<FakeValue> v;
        for (auto& a : args) v.push_back(FakeValue::Str(a));
        auto r = page->Call(fn, v);
        CefDoMessageLoopWork();
        return r;
    }

    // Borrowed pointers: the fixture never deletes them, and page is looked up by the browser's
    // identifier.
    FakeEngine* engine = nullptr;
    FakePage* page = nullptr;
    CefRefPtr<Client> client;
    CefRefPtr<CefBrowser> browser;
};

// args serves twice, as the call's arguments and as the tail of the expected message; message
// holds only the expected name.
struct NativeLoginCase {
    std::vector<std::string> args;
    bool handled;
    std::string message;  // "" = nothing sent
};

// In these rows an event from the table names its own message, AudioPos and VideoPos use the
// position as the name, and an unknown event with exactly two arguments becomes enterLesson. So
// ("AudioPos", "12.5") arrives as {"12.5", "AudioPos", "12.5"}.
TEST_F(WebProcessTest, NativeLoginNamesItsMessageByTheEventTable) {
    const std::vector<NativeLoginCase> cases{
        {{"deviceTest"}, true, "deviceTest"},
        {{"logout"}, true, "logout"},
        {{"login", "{\"a\":1}"}, true, "login"},
        {{"pingSever"}, true, "pingSever"},
        {{"recordPreView", "x", "y"}, true, "recordPreView"},
        {{"AudioPlay"}, true, "AudioPlay"},
        {{"VideoPause"}, true, "VideoPause"},
        {{"lesson-42", "{\"user\":\"u\"}"}, true, "enterLesson"},
        {{"AudioPos", "12.5"}, true, "12.5"},
        {{"VideoPos", "3"}, true, "3"},
        {{"Logout"}, false, ""},                    // events compare case-sensitively
        {{"AudioPos", ""}, false, ""},              // empty position
        {{"AudioPos"}, false, ""},                  // no position at all
        {{"VideoPos"}, false, ""},
        {{"lesson-42"}, false, ""},                 // unknown event, one argument
        {{"lesson-42", "a", "b"}, false, ""},       // unknown event, three arguments
        {{""}, false, ""},                          // empty event
        {{}, false, ""},                            // no argument
    };
    for (const auto& c : cases) {
        // The rows share one client, so a line left from the previous row would break the size
        // checks below.
        client->messages.clear();
        auto r = Call("NativeLogin", c.args);
        // The empty row has no args[0] to read. The count tells apart rows with the same event,
        // such as lesson-42/1 and lesson-42/3.
        std::string label = c.args.empty() ? "(none)" : c.args[0] + "/" + std::to_string(c.args.size());
        EXPECT_TRUE(r.found) << label;
        EXPECT_EQ(r.handled, c.handled) << label;
        // Holds for handled and refused calls alike: the page never gets a value back.
        EXPECT_EQ(r.value.kind, FakeValue::Undefined) << label;
        if (c.message.empty()) {
            EXPECT_TRUE(client->messages.empty()) << label;
            continue;
        }
        // Fatal, since messages[0] is read below; a failure here also ends the remaining rows.
        ASSERT_EQ(client->messages.size(), 1u) << label;
        std::vector<std::string> expected{c.message};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(client->messages[0], expected) << label;
    }
}

TEST_F(WebProcessTest, ArgumentsThatAreNotStringsTravelAsEmptyStrings) {
    // The number reads as an empty string, so this behaves like the ("AudioPos", "") row and is
    // refused.
    auto r = page->Call("NativeLogin", {FakeValue::Str("AudioPos"), FakeValue::Num(12.5)});
    EXPECT_FALSE(r.handled) << "a numeric position has no string value";
    r = page->Call("NativeLogin", {FakeValue::Str("deviceTest"), FakeValue::Boolean(true)});
    CefDoMessageLoopWork();
    EXPECT_TRUE(r.handled);
    // The loop ran only after both calls, so a count of one also shows that the refused AudioPos
    // call sent nothing.
    ASSERT_EQ(client->messages.size(), 1u);
    EXPECT_EQ(client->messages[0], (std::vector<std::string>{"deviceTest", "deviceTest", ""}));
}

TEST_F(WebProcessTest, AFailedSendLeavesTheCallUnhandled) {
    // deviceTest is handled when sending works, so the false result below can only come from the
    // failed send.
    engine->SetSendsFail(true);
    EXPECT_FALSE(Call("NativeLogin", {"deviceTest"}).handled);
    EXPECT_TRUE(client->messages.empty());
}

TEST_F(WebProcessTest, EveryNewContextDefinesBothFunctionsAgain) {
    const std::vector<std::string> both{"NativeLogin", "ChcekFile"};
    // Vectors compare in order, so NativeLogin has to be defined before ChcekFile.
    EXPECT_EQ(page->NewContext("child-frame"), both);
    EXPECT_EQ(page->NewContext(), both);
    EXPECT_TRUE(page->Call("NativeLogin", {FakeValue::Str("logout")}, "child-frame").handled);
    EXPECT_TRUE(page->Call("NativeLogin", {FakeValue::Str("logout")}).handled);
    // found tells an undefined function from one that exists but refuses its arguments.
    EXPECT_FALSE(page->Call("OtherFunction", {FakeValue::Str("logout")}).found);
}

TEST_F(WebProcessTest, HostMessagesAreAcceptedAndIgnored) {
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("anything");
    // The id here names the target process, while in the direct call below it names the source,
    // hence the two different constants.
    EXPECT_TRUE(browser->SendProcessMessage(PID_RENDERER, m));
    CefRefPtr<SubProcessClientApp> app = new SubProcessClientApp;
    EXPECT_TRUE(app->OnProcessMessageReceived(browser, PID_BROWSER, m));
    EXPECT_TRUE(client->messages.empty());
}

TEST(SubProcessClientAppTest, AddsItsSwitchesWhateverTheProcessType) {
    for (const char* type : {"", "renderer", "gpu-process"}) {
        CefRefPtr<CefCommandLine> cmd = CefCommandLine::CreateCommandLine();
        CefRefPtr<SubProcessClientApp> app = new SubProcessClientApp;
        app->OnBeforeCommandLineProcessing(type, cmd);
        // The whole list is compared, so an additional switch or another order fails too. An empty
        // type is how CEF denotes the browser process.
        std::vector<std::pair<std::string, std::string>> expected{{"disable-gpu", ""}, {"renderer-process-limit", "1"}};
        EXPECT_EQ(cmd->GetSwitchList(), expected) << type;
    }
}

// Data folders: LOCALAPPDATA and APPDATA point at temporary folders.
class DataDirsTest : public WebProcessTest {
protected:
    void SetUp() override {
        WebProcessTest::SetUp();
        setenv("LOCALAPPDATA", local.path().c_str(), 1);
        // The trailing slash is deliberate: together with LOCALAPPDATA above, roots with and
        // without one are both covered.
        setenv("APPDATA", (roaming.path() + "/").c_str(), 1);
    }
    void Put(const testsupport::TempDir& root, const std::string& sub, const std::string& name) {
        // The result is ignored, so a sub folder that already exists does no harm. Only one level
        // is created.
        mkdir((root.path() + "/" + sub).c_str(), 0700);
        testsupport::writeFile(root.path() + "/" + sub + "/" + name, "x");
    }
    // A missing or refused name must still be a handled call that answers with a boolean; only
    // then is its value returned.
    bool Check(const std::string& name) {
        auto r = Call("ChcekFile", {name});
        EXPECT_TRUE(r.handled) << name;
        EXPECT_EQ(r.value.kind, FakeValue::Bool) << name;
        return r.value.b;
    }
    testsupport::TempDir local, roaming, outside;
};

// The four folders are Tavira and TaviraData under each of the two roots. One file goes into each,
// so every folder has to be searched for all checks to pass.
TEST_F(DataDirsTest, FindsFilesInAnyOfTheFourFolders) {
    Put(local, "Tavira", "a.txt");
    Put(local, "TaviraData", "b.txt");
    Put(roaming, "Tavira", "c.txt");
    Put(roaming, "TaviraData", "课件.pdf");
    mkdir((roaming.path() + "/TaviraData/folder").c_str(), 0700);
    EXPECT_TRUE(Check("a.txt"));
    EXPECT_TRUE(Check("b.txt"));
    EXPECT_TRUE(Check("c.txt"));
    EXPECT_TRUE(Check("课件.pdf"));
    EXPECT_TRUE(Check("folder")) << "folders count like files";
    EXPECT_FALSE(Check("missing.txt"));
    EXPECT_TRUE(client->messages.empty()) << "ChcekFile sends nothing";
}

TEST_F(DataDirsTest, RefusesNamesThatLeaveTheDataFolders) {
    testsupport::writeFile(outside.file("secret.txt"), "x");
    Put(local, "Tavira", "inside.txt");
    // The file exists, so false here means the absolute path was refused, not that nothing was
    // found.
    EXPECT_FALSE(Check(outside.file("secret.txt")));
    // From Tavira this path leads back to the existing inside.txt, yet a step up is refused even
    // when it ends inside.
    EXPECT_FALSE(Check("../Tavira/inside.txt"));
    EXPECT_FALSE(Check("Tavira/../../x"));
    // The parent folder exists and folders count as found, so only a refusal gives false.
    EXPECT_FALSE(Check(".."));
    EXPECT_TRUE(Check("./inside.txt"));
}

TEST_F(DataDirsTest, AnUnsetOrTooLongVariableFallsBackToTheUserDataFolder) {
    testsupport::TempDir xdg;
    Put(xdg, "TaviraData", "fallback.txt");
    Put(roaming, "Tavira", "roaming.txt");
    setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
    unsetenv("LOCALAPPDATA");
    // Calls the lookup directly in the test process. With LOCALAPPDATA unset, the file is
    // reachable only through XDG_DATA_HOME.
    EXPECT_TRUE(FileExistsInDataDirs("fallback.txt"));
    // 301 characters: the variable is set but too long, and must act as if it were unset.
    setenv("LOCALAPPDATA", ("/" + std::string(300, 'x')).c_str(), 1);
    EXPECT_TRUE(FileExistsInDataDirs("fallback.txt"));
    // A bad LOCALAPPDATA must not stop the search under APPDATA.
    EXPECT_TRUE(FileExistsInDataDirs("roaming.txt"));
    // The variables are read anew on each lookup, so emptying APPDATA makes the file found a
    // moment ago disappear.
    setenv("APPDATA", "", 1);
    EXPECT_FALSE(FileExistsInDataDirs("roaming.txt"));
}

}  // namespace
