// The real engine: headless Chromium with pages served from 127.0.0.1.
#include "browser/framework.h"
#include "local_http_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using browsertest::LocalHttpServer;
using browsertest::PumpUntil;

namespace {

// Small enough for quick paints, and with unequal sides so that a swapped width and height would
// show.
constexpr int kWidth = 200;
constexpr int kHeight = 120;

// Records what the engine reports in plain fields, which the tests poll through PumpUntil. It is
// its own handler for loading, painting, downloads and life span, so one object sees all the
// callbacks of the browsers that share it.
class Client : public CefClient, public CefLoadHandler, public CefRenderHandler, public CefDownloadHandler,
               public CefLifeSpanHandler {
public:
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }

    // The engine asks here for the view's size. A test resizes a view by changing vw and vh and
    // then calling WasResized.
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& r) override {
        r = CefRect(0, 0, vw, vh);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void* buffer, int w,
                 int h) override {
        // Finds the middle pixel at four bytes each: for 200 x 120 that is (60 * 200 + 100) * 4 =
        // byte 48400.
        const uint8_t* p = static_cast<const uint8_t*>(buffer) + (static_cast<size_t>(h / 2) * w + w / 2) * 4;
        // The buffer is in BGRA order, packed here as 0xAARRGGBB: the bytes 00 00 FF FF of opaque
        // red become 0xffff0000.
        centre = (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        // Copied so that a test can compare whole frames after the callback has returned.
        pixels.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size_t(w) * h * 4);
        width = w;
        height = h;
        ++paints;
    }
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int status) override {
        // Leaves out subframes and the blank page a browser starts with, so the first entry of
        // main_loads belongs to a page of the test's server.
        if (frame->IsMain() && frame->GetURL().ToString().find("127.0.0.1") != std::string::npos)
            main_loads.push_back(status);
    }
    void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& name,
                          CefRefPtr<CefBeforeDownloadCallback> cb) override {
        suggested = name.ToString();
        // The path must be set before the test starts the download. The false asks for no save
        // dialog, which nobody could answer here.
        cb->Continue(download_path, false);
    }
    void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> item,
                           CefRefPtr<CefDownloadItemCallback>) override {
        // Stays empty until the download is complete, so tests can wait on it.
        if (item->IsComplete()) completed_path = item->GetFullPath().ToString();
    }
    void OnAfterCreated(CefRefPtr<CefBrowser> b) override {
        ++created;
        // This reference keeps the popup's object alive; a test that opens one has to drop it
        // before the engine shuts down.
        if (b->IsPopup()) popup = b;
    }
    void OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, CursorType type, const CefCursorInfo&) override {
        cursor = type;
    }
    void OnBeforeClose(CefRefPtr<CefBrowser>) override { ++closed; }

    CefRefPtr<CefBrowser> popup;
    int vw = kWidth, vh = kHeight;
    // -1 until the first cursor change arrives.
    int cursor = -1;
    uint32_t centre = 0;
    std::vector<uint8_t> pixels;  // of the last paint
    int width = 0, height = 0, paints = 0, created = 0, closed = 0;
    std::vector<int> main_loads;
    std::string download_path, suggested, completed_path;
    IMPLEMENT_REFCOUNTING(Client);
};

// Starts the engine and one windowless browser afresh for each test and shuts the engine down
// afterwards. Tests put a page on the local server, load it, and wait for the client's fields to
// change.
class ChromiumEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion here keeps the test body from running, but TearDown still
        // runs.
        if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
        CefSettings settings;
        settings.windowless_rendering_enabled = 1;
        settings.browser_subprocess_path = "no-page-process-here";  // these pages need no functions
        ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr)) << "the browser did not start";
        client = new Client;
        CefWindowInfo info;
        info.SetAsWindowless(nullptr, false);
        // The browser is created with an empty address; each test loads its own page later.
        browser = CefBrowserHost::CreateBrowserSync(info, client.get(), "", CefBrowserSettings(), nullptr);
        ASSERT_TRUE(browser) << "the browser gave no page";
    }
    void TearDown() override {
        // The fixture's reference goes before the engine is shut down.
        browser = nullptr;
        CefShutdown();
    }
    // The body fills the view, so the middle pixel shows its background. The colour lands inside
    // the style attribute and may carry further CSS, while body_attrs is placed after it as
    // attributes of its own.
    void Show(const std::string& body_attrs, const std::string& colour) {
        server.Serve("/page", {"text/html", "<html><body style='margin:0;height:100vh;background:" + colour + "' " +
                                                body_attrs + "></body></html>", ""});
        browser->GetMainFrame()->LoadURL(server.Url("/page"));
    }

    LocalHttpServer server;
    CefRefPtr<Client> client;
    CefRefPtr<CefBrowser> browser;
};

TEST_F(ChromiumEngineTest, PaintsShowThePageAndItsChanges) {
    Show("", "#ff0000");
    ASSERT_TRUE(PumpUntil([&] { return client->centre == 0xffff0000; }))
        << "waited for a red paint; centre " << std::hex << client->centre;
    EXPECT_EQ(client->width, kWidth);
    EXPECT_EQ(client->height, kHeight);
    EXPECT_EQ(client->created, 1);
    // No navigation takes place here, so a blue paint can only come from the script's change to
    // the page already shown.
    browser->GetMainFrame()->ExecuteJavaScript("document.body.style.background = '#0000ff'", "", 0);
    EXPECT_TRUE(PumpUntil([&] { return client->centre == 0xff0000ff; }))
        << "waited for the script's blue paint; centre " << std::hex << client->centre;
}

// The page paints only when it changes: a repaint the host asks for (say
// after something covered the view) gives the last frame again, whole and
// unchanged, without the host keeping a copy of its pixels.
TEST_F(ChromiumEngineTest, ARepaintGivesTheLastFrameAgain) {
    // The gradient makes rows differ, so a repaint that is flipped or shifted vertically fails the
    // comparison, which a plain colour would let pass.
    Show("", "linear-gradient(#ff0000, #0000ff)");
    // 0 means no paint yet and white is the still empty page; neither may be taken for the frame
    // to compare with.
    ASSERT_TRUE(PumpUntil([&] { return client->paints > 0 && client->centre != 0 && client->centre != 0xffffffff; }))
        << "waited for the page's paint; centre " << std::hex << client->centre;
    const std::vector<uint8_t> last = client->pixels;
    const int before = client->paints;
    // Emptied so that the comparison can only succeed with pixels delivered by the repaint.
    client->pixels.clear();
    browser->GetHost()->Invalidate(PET_VIEW);
    ASSERT_TRUE(PumpUntil([&] { return client->paints > before; })) << "no repaint came";
    EXPECT_EQ(client->width, kWidth);
    EXPECT_EQ(client->height, kHeight);
    EXPECT_TRUE(client->pixels == last) << "the repaint differs from the last frame";
}

// The browser drops the first frame it captures at a new size; a view resized
// while its page loads used to keep its old frame for good (about 1 round in 5).
TEST_F(ChromiumEngineTest, AViewResizedWhileItsPageLoadsShowsThePageAtItsNewSize) {
    server.Serve("/green", {"text/html", "<html><body style='margin:0;height:100vh;background:#00ff00'></body></html>", ""});
    for (int round = 0; round < 8; ++round) {
        // Each round has a client of its own, so sizes, colour and counts of an earlier round
        // cannot satisfy its waits.
        CefRefPtr<Client> c = new Client;
        c->vw = 330;
        c->vh = 680;
        CefWindowInfo info;
        info.SetAsWindowless(nullptr, true);
        CefRefPtr<CefBrowser> b = CefBrowserHost::CreateBrowserSync(info, c.get(), "", CefBrowserSettings(), nullptr);
        ASSERT_TRUE(b);
        // The view goes from 330 x 680 to 320 x 276 and later to 320 x 636. The client's fields
        // change before each WasResized, because the engine learns the new size by asking
        // GetViewRect.
        c->vw = 320;
        c->vh = 276;
        b->GetHost()->WasResized();
        b->GetMainFrame()->LoadURL(server.Url("/green"));
        if (round % 2) PumpUntil([&] { return c->paints > 0; });  // half the rounds resize after a first paint
        c->vh = 636;
        b->GetHost()->WasResized();
        // Colour and size must match in the same frame: a green one still 276 high would be the
        // old frame.
        EXPECT_TRUE(PumpUntil([&] { return c->centre == 0xff00ff00 && c->width == 320 && c->height == 636; }))
            << "round " << round << ": last frame " << c->width << "x" << c->height << ", centre " << std::hex
            << c->centre << ", " << std::dec << c->paints << " paints";
        b->GetHost()->CloseBrowser(true);
        // Waits for the close, so no round runs beside the browser of the one before.
        ASSERT_TRUE(PumpUntil([&] { return c->closed > 0; }));
    }
}

TEST_F(ChromiumEngineTest, LoadEndFiresForTheMainFrame) {
    Show("", "#ffffff");
    ASSERT_TRUE(PumpUntil([&] { return !client->main_loads.empty(); }))
        << "waited for the main frame's load end; paints " << client->paints;
    // The value is the HTTP status the local server answered with.
    EXPECT_EQ(client->main_loads[0], 200);
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), server.Url("/page"));
}

TEST_F(ChromiumEngineTest, AClickThroughTheHostReachesThePage) {
    // Green comes only from the page's own mouse handler, so seeing it proves that the press
    // arrived there.
    Show("onmousedown=\"this.style.background='#00ff00'\"", "#ff0000");
    ASSERT_TRUE(PumpUntil([&] { return client->centre == 0xffff0000; }))
        << "waited for a red paint; centre " << std::hex << client->centre;
    CefMouseEvent e;
    e.x = kWidth / 2;
    e.y = kHeight / 2;
    // The flag after the button says whether it was released: false is the press and true the
    // release. The pointer is moved to the spot first, as a real mouse would be.
    browser->GetHost()->SendMouseMoveEvent(e, false);
    browser->GetHost()->SendMouseClickEvent(e, MBT_LEFT, false, 1);
    browser->GetHost()->SendMouseClickEvent(e, MBT_LEFT, true, 1);
    EXPECT_TRUE(PumpUntil([&] { return client->centre == 0xff00ff00; }))
        << "waited for the click's green paint; centre " << std::hex << client->centre;
}

TEST_F(ChromiumEngineTest, ADownloadLandsAtThePathTheHostChose) {
    testsupport::TempDir dir;
    // Set before the load, since OnBeforeDownload hands it over as soon as the download is
    // announced. It differs from the name the server suggests, so the test shows which of the two
    // decides.
    client->download_path = dir.file("chosen.bin");
    // The different tail shows that the last of the 50003 bytes arrived as well.
    server.Serve("/file.bin", {"application/octet-stream", std::string(50000, 'z') + "end",
                               "Content-Disposition: attachment; filename=\"file.bin\"\r\n"});
    browser->GetMainFrame()->LoadURL(server.Url("/file.bin"));
    ASSERT_TRUE(PumpUntil([&] { return !client->completed_path.empty(); }))
        << "waited for the download to complete; suggested \"" << client->suggested << "\"";
    EXPECT_EQ(client->suggested, "file.bin");
    EXPECT_EQ(client->completed_path, dir.file("chosen.bin"));
    EXPECT_EQ(testsupport::readFile(dir.file("chosen.bin")), std::string(50000, 'z') + "end");
}

TEST_F(ChromiumEngineTest, CursorChangesFollowTheElementUnderTheMouse) {
    Show("", "#123456;cursor:pointer");
    // The page must be shown before the mouse moves; over the blank page there would be no pointer
    // style to report.
    ASSERT_TRUE(PumpUntil([&] { return client->centre == 0xff123456; }))
        << "waited for the page's paint; centre " << std::hex << client->centre;
    CefMouseEvent e;
    e.x = 10;
    e.y = 10;
    browser->GetHost()->SendMouseMoveEvent(e, false);
    // The page's cursor:pointer is reported as CT_HAND.
    EXPECT_TRUE(PumpUntil([&] { return client->cursor == CT_HAND; }))
        << "waited for the hand cursor; cursor " << client->cursor;
}

TEST_F(ChromiumEngineTest, APopupThePageOpensSharesTheClient) {
    Show("onmousedown=\"window.open('about:blank', '_blank', 'popup')\"", "#ff0000");
    ASSERT_TRUE(PumpUntil([&] { return client->centre == 0xffff0000; }))
        << "waited for a red paint; centre " << std::hex << client->centre;
    CefMouseEvent e;
    e.x = 20;
    e.y = 20;
    // The page calls window.open from a real mouse press, because browsers tend to block popups
    // opened without a user's action.
    browser->GetHost()->SendMouseClickEvent(e, MBT_LEFT, false, 1);
    browser->GetHost()->SendMouseClickEvent(e, MBT_LEFT, true, 1);
    ASSERT_TRUE(PumpUntil([&] { return client->popup != nullptr; }))
        << "waited for the popup; browsers created " << client->created;
    EXPECT_TRUE(client->popup->IsPopup());
    // The client is shared, so the identifier is what tells the two browsers apart.
    EXPECT_NE(client->popup->GetIdentifier(), browser->GetIdentifier());
    client->popup->GetHost()->CloseBrowser(true);
    // Exactly one close: the popup ends while the page that opened it stays.
    EXPECT_TRUE(PumpUntil([&] { return client->closed == 1; })) << "waited for the popup to close";
    // Drops the client's reference before TearDown shuts the engine down.
    client->popup = nullptr;
}

// A file of /proc/<pid>, "" when the process is gone: a read of one that
// ends after the open fails, and a stream would throw from it.
std::string ProcText(pid_t pid, const char* name) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? "" : text;
}

// The browser's processes that run pages (renderers and the zygote they are
// forked from), among this test program's descendants.
std::vector<pid_t> PageRunners() {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        // Entries that are not processes, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        // The arguments are separated by zero bytes; the string keeps its full length, so the
        // searches see all of them.
        const std::string cmd = ProcText(pid, "cmdline");
        if (cmd.find("--type=renderer") == std::string::npos && cmd.find("--type=zygote") == std::string::npos)
            continue;
        // One of ours: self is among its ancestors.
        for (pid_t p = pid; p > 1;) {
            const std::string stat = ProcText(p, "stat");
            // The process name stands in parentheses and may itself hold spaces or parentheses, so
            // the fields are counted from the last one. An ancestor that has ended gives empty
            // text and ends the climb.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) break;
            // In "812 (chrome) S 640", four characters from the last parenthesis onward are ") S
            // ", which leaves "640".
            p = static_cast<pid_t>(atoi(stat.c_str() + close + 4));  // ") S <ppid>"
            if (p == self) {
                out.push_back(pid);
                break;
            }
        }
    }
    closedir(proc);
    return out;
}

// Creating a browser does not wait for its renderer: with every page process
// of the browser held, the creation returns, and what the host asked
// meanwhile is carried out once they run again.
TEST_F(ChromiumEngineTest, ABrowserIsCreatedWithoutWaitingForItsRenderer) {
    server.Serve("/green", {"text/html", "<html><body style='margin:0;height:100vh;background:#00ff00'></body></html>", ""});
    // Taken while the fixture's own browser is running, so its page processes exist. Stopping the
    // zygote as well keeps a new renderer from being forked.
    const std::vector<pid_t> held = PageRunners();
    ASSERT_FALSE(held.empty()) << "no renderer or zygote found";
    for (pid_t p : held) kill(p, SIGSTOP);
    CefRefPtr<Client> c = new Client;
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> b = CefBrowserHost::CreateBrowserSync(info, c.get(), "", CefBrowserSettings(), nullptr);
    if (b) b->GetMainFrame()->LoadURL(server.Url("/green"));
    // Resumed before any assertion can leave the test, so a failure does not leave stopped
    // processes behind.
    for (pid_t p : held) kill(p, SIGCONT);
    ASSERT_TRUE(b) << "the creation gave up while the renderer was held";
    EXPECT_TRUE(PumpUntil([&] { return c->centre == 0xff00ff00; }))
        << "waited for the green page; centre " << std::hex << c->centre << ", " << std::dec << c->paints << " paints";
    b->GetHost()->CloseBrowser(true);
    EXPECT_TRUE(PumpUntil([&] { return c->closed == 1; }));
}

// What the browser writes to the temporary folder goes with it: after a
// page was shown and the engine shut down, TMPDIR holds nothing of it.
TEST(ChromiumTemporaryFiles, TheBrowserLeavesNothingInTheTemporaryFolder) {
    if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
    char pattern[] = "/tmp/chromium-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const char* was = getenv("TMPDIR");
    // Copied at once, since setenv may invalidate the pointer getenv gave.
    const std::string previous = was ? was : "";
    setenv("TMPDIR", dir.c_str(), 1);
    {
        LocalHttpServer server;
        server.Serve("/page", {"text/html", "<html><body style='margin:0;height:100vh;background:#0000ff'></body></html>", ""});
        CefSettings settings;
        settings.windowless_rendering_enabled = 1;
        settings.browser_subprocess_path = "no-page-process-here";
        ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));
        CefRefPtr<Client> c = new Client;
        CefWindowInfo info;
        info.SetAsWindowless(nullptr, false);
        CefRefPtr<CefBrowser> b = CefBrowserHost::CreateBrowserSync(info, c.get(), "", CefBrowserSettings(), nullptr);
        ASSERT_TRUE(b);
        b->GetMainFrame()->LoadURL(server.Url("/page"));
        EXPECT_TRUE(PumpUntil([&] { return c->centre == 0xff0000ff; }));
        b->GetHost()->CloseBrowser(true);
        EXPECT_TRUE(PumpUntil([&] { return c->closed == 1; }));
        // Released before the shutdown, as the fixture does in TearDown.
        b = nullptr;
        CefShutdown();
    }
    // A TMPDIR that was set but empty is treated like an unset one.
    if (previous.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", previous.c_str(), 1);
    }
    std::vector<std::string> left;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") left.push_back(name);
        }
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// The browser's start-up overlaps the program's: initialisation returns while
// the browser has not named its DevTools address yet, the first browser waits
// for it, and a shutdown meanwhile ends the starting browser.
class ChromiumStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!browsertest::ChromiumAvailable()) GTEST_SKIP() << "chromium is not installed";
        char pattern[] = "/tmp/chromium-start-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Without the binary at this path, the wrapper's exec looks the plain name up in PATH.
        const std::string real =
            access("/usr/lib/chromium/chromium", X_OK) == 0 ? "/usr/lib/chromium/chromium" : "chromium";
        const std::string wrapper = dir + "/browser.sh";
        // The script writes its own pid, waits for "go", and then replaces itself with the browser
        // through exec. The pid in the file is thus that of the browser later on, and the
        // arguments are passed on unchanged.
        std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << dir << "/pid'\n"
                               << "while [ ! -e '" << dir << "/go' ]; do sleep 0.02; done\n"
                               << "exec '" << real << "' \"$@\"\n";
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
        // Must be set before CefInitialize, which starts the browser.
        setenv("LM_BROWSER_PROGRAM", wrapper.c_str(), 1);
        CefSettings settings;
        settings.windowless_rendering_enabled = 1;
        settings.browser_subprocess_path = "no-page-process-here";
        ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr))
            << "initialisation waited for a browser that cannot answer yet";
        // Waits for the pid file, so each test begins with a wrapper known to be running.
        ASSERT_TRUE(PumpUntil([&] { return WrapperPid() > 0; })) << "the browser was not spawned";
    }
    void TearDown() override {
        // The browser ends before its folder is removed. In the test that shuts down by itself,
        // this is a second call.
        CefShutdown();
        unsetenv("LM_BROWSER_PROGRAM");
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // Gives 0 while the file is missing or still empty, so it can be polled.
    pid_t WrapperPid() {
        std::ifstream in(dir + "/pid");
        int pid = 0;
        in >> pid;
        return pid;
    }
    std::string dir;
};

TEST_F(ChromiumStartTest, TheFirstBrowserWaitsForTheBrowserToAnswer) {
    // Creates the empty file that lets the wrapper go on. It has to come before the browser's
    // creation, which waits for the answer in this same thread.
    std::ofstream(dir + "/go") << "";
    LocalHttpServer server;
    server.Serve("/green", {"text/html", "<html><body style='margin:0;height:100vh;background:#00ff00'></body></html>", ""});
    CefRefPtr<Client> c = new Client;
    CefWindowInfo info;
    info.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> b = CefBrowserHost::CreateBrowserSync(info, c.get(), "", CefBrowserSettings(), nullptr);
    ASSERT_TRUE(b) << "the browser gave no page";
    b->GetMainFrame()->LoadURL(server.Url("/green"));
    EXPECT_TRUE(PumpUntil([&] { return c->centre == 0xff00ff00; })) << "waited for the green page";
    b->GetHost()->CloseBrowser(true);
    EXPECT_TRUE(PumpUntil([&] { return c->closed == 1; }));
}

// "go" is never created here, so the process is still the waiting shell when the shutdown comes.
TEST_F(ChromiumStartTest, AShutdownWhileTheBrowserStartsEndsIt) {
    const pid_t pid = WrapperPid();
    CefShutdown();
    // Signal 0 only tests whether the pid exists. A zombie would still exist, so the shutdown must
    // also have waited for the process it ended.
    EXPECT_NE(kill(pid, 0), 0) << "the starting browser outlived the shutdown";
}

// A killed program runs no shutdown; the browser it started ends with it all
// the same. The program is this test run afresh in the role named by the
// environment: it reports its browser (the held wrapper) and waits to be
// killed.
constexpr const char* kKilledProgramReport = "CHROMIUM_TEST_KILLED_PROGRAM_BROWSER";

// True when the process is gone or a zombie: once its parent was killed, it may wait a while to be
// reaped by another. The state letter follows ") " in the stat text.
bool Ended(pid_t pid) {
    const std::string text = ProcText(pid, "stat");
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
}

TEST_F(ChromiumStartTest, TheBrowserEndsWithAKilledProgram) {
    // This branch is the role of the program to be killed. Its own SetUp has already started a
    // held browser, whose pid it reports together with its folder.
    if (const char* report = getenv(kKilledProgramReport)) {
        std::ofstream(std::string(report) + ".part") << WrapperPid() << "\n" << dir << "\n";
        // Written under another name and renamed, so the waiting test never reads half a report.
        rename((std::string(report) + ".part").c_str(), report);
        // pause returns after a handled signal, hence the loop; the program ends only by being
        // killed.
        for (;;) pause();
    }
    const std::string report = dir + "/killed-program-browser";
    // The filter limits the new run to this one test.
    const ::testing::TestInfo* self_test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + self_test->test_suite_name() + "." + self_test->name();
    // Its temporary files land in this test's folder, which goes with it.
    const std::string tmp = dir + "/tmp";
    mkdir(tmp.c_str(), 0700);
    // The two own settings come first, and inherited ones of the same names are left out, so each
    // name appears once.
    std::vector<std::string> env_text{std::string(kKilledProgramReport) + "=" + report, "TMPDIR=" + tmp};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, kKilledProgramReport, strlen(kKilledProgramReport)) != 0 && strncmp(*e, "TMPDIR=", 7) != 0)
            env_text.emplace_back(*e);
    // The pointers are taken only when env_text is complete: a later growth could move the strings
    // they point to.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The link still names this test program in the child until the exec takes place.
    char self[] = "/proc/self/exe";
    std::vector<char*> argv{self, const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // The inner run's own test report would otherwise mix with this one's.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t program = -1;
    const int rc = posix_spawn(&program, self, &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(rc, 0);
    // Stays 0 when no report came, which the assertion below turns into a failure.
    int browser = 0;
    std::string program_dir;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reaped = false;
    // Ends with a complete report, at the deadline, or when the program has exited by itself. In
    // the last case reaped is set, because its pid was already collected and must not be signalled
    // or waited for again.
    while (!(std::ifstream(report) >> browser >> program_dir) && std::chrono::steady_clock::now() < until &&
           !(reaped = waitpid(program, nullptr, WNOHANG) == program))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reaped) {
        // SIGKILL cannot be handled, so the program gets no chance to shut its engine down; this
        // is the case under test.
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
    }
    // The killed program ran no TearDown, so its folder is removed here.
    if (!program_dir.empty()) (void)!system(("rm -rf '" + program_dir + "'").c_str());
    ASSERT_GT(browser, 0) << "the program run afresh reported no browser";
    // The browser's end may come a little after the program's, so it is polled up to the same
    // deadline of 60 seconds.
    while (!Ended(browser) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ended(browser)) << "the browser outlived its killed program";
    // Ends a browser that is still there, so a failed test leaves no process waiting for "go".
    if (!Ended(browser)) kill(browser, SIGKILL);
}

TEST_F(ChromiumEngineTest, ClosingEndsWithBeforeClose) {
    browser->GetHost()->CloseBrowser(true);
    // OnBeforeClose has to arrive exactly once.
    EXPECT_TRUE(PumpUntil([&] { return client->closed == 1; })) << "waited for the close";
}

}  // namespace
