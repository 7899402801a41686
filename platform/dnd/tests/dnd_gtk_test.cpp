// Drags under Xvfb with real X input: from another GTK program into a
// registered host window (XDND), and our own drag loop following the real
// pointer between host windows. Fails on any GTK warning.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnd/ole.h"
#include "utf.h"
#include "soui/soui.h"
#include "xvfb_server.h"

#if SUITE_DND_HAVE_XTST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

using namespace SOUI;

namespace {

// GLib calls the log writer on whichever thread logs, so the recorded lines are touched only under
// this lock.
std::mutex gLogMu;
// Allocated once and never deleted, so a message logged while the process exits still finds a live
// vector.
std::vector<std::string>& Logged() {
    static auto* lines = new std::vector<std::string>;
    return *lines;
}

// Keeps each warning, critical or error for TearDown, which fails the test if there is one. GLib
// passes a message as key and value fields, and the text is the one under MESSAGE. A message
// without that field is still recorded, as an empty line.
GLogWriterOutput RecordingWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        std::string line;
        for (gsize i = 0; i < n; ++i)
            if (std::strcmp(fields[i].key, "MESSAGE") == 0) line += static_cast<const char*>(fields[i].value);
        std::lock_guard<std::mutex> lock(gLogMu);
        Logged().push_back(line);
    }
    // Messages of every level go on to the normal output. The lock ended with the block above, so
    // it is not held during this call.
    return g_log_writer_default(level, fields, n, nullptr);
}

// The centre is in screen coordinates, the same ones that FakeInput moves the pointer in.
CPoint CentreOf(SHostWnd& host) {
    CRect rc;
    GetWindowRect(host.m_hWnd, &rc);
    return rc.CenterPoint();
}

// Runs the GTK work on the calling thread until pred holds. pred is asked before the clock is
// read, so a condition that already holds returns true without pumping. Because it is asked again
// after each round, pred may also do work, as the wobble in DragFromProgramInto does.
bool PumpUntil(const std::function<bool()>& pred, int seconds = 60) {
    SMessageLoop loop;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.PumpPending();
        // A short sleep keeps the wait from using a whole core while other processes need to run.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What a drop target heard, and the data it read as the drag entered.
class RecordingTarget : public IDropTarget {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    // effect comes in as the effects the source allows and goes out as the target's answer. With
    // copy and move allowed, 1 | 2, the mask leaves 1, copy; with only move allowed it leaves 0,
    // none.
    HRESULT DragEnter(IDataObject* data, DWORD keys, POINTL pt, DWORD* effect) override {
        events.push_back("enter");
        enterKeys = keys;
        last = pt;
        // The data is read on entering, not on the drop, so text and files are filled even if the
        // drag later leaves.
        Read(data);
        *effect &= DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT DragOver(DWORD, POINTL pt, DWORD* effect) override {
        // A run of moves is kept as one "over". The number of moves depends on timing, and this
        // lets a test compare the whole list with enter, over, drop.
        if (events.empty() || events.back() != "over") events.push_back("over");
        last = pt;
        *effect &= DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT DragLeave() override {
        events.push_back("leave");
        return S_OK;
    }
    HRESULT Drop(IDataObject*, DWORD keys, POINTL pt, DWORD* effect) override {
        events.push_back("drop");
        dropKeys = keys;
        last = pt;
        *effect &= DROPEFFECT_COPY;
        return S_OK;
    }
    bool Heard(const char* e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

    // Starts at 1 for the test's own hold, so it must be back at 1 once the target is revoked.
    ULONG refs = 1;
    std::vector<std::string> events;
    DWORD enterKeys = 0, dropKeys = 0;
    // The screen point of the latest enter, over or drop; DragLeave does not change it.
    POINTL last;
    std::u16string text;
    std::vector<std::u16string> files;

private:
    // Asks for text and then for files, and leaves a member as it was when its format is not on
    // offer. Each medium that GetData fills is released here, since the reader owns it.
    void Read(IDataObject* data) {
        dnd::FORMATETC f;
        dnd::STGMEDIUM m;
        f.cfFormat = dnd::CF_UNICODETEXT;
        if (data->GetData(&f, &m) == S_OK) {
            // Copies up to the first null character, so the block has to end in one. The copy must
            // be made before the release below frees the block.
            text = static_cast<const char16_t*>(dnd::GlobalLock(m.hGlobal));
            dnd::ReleaseStgMedium(&m);
        }
        f.cfFormat = dnd::CF_HDROP;
        if (data->GetData(&f, &m) == S_OK) {
            // The index 0xFFFFFFFF asks for the number of files instead of a name.
            const UINT n = dnd::DragQueryFileW(m.hGlobal, 0xFFFFFFFFu, nullptr, 0);
            for (UINT i = 0; i < n; ++i) {
                char16_t name[512];
                const UINT len = dnd::DragQueryFileW(m.hGlobal, i, name, 512);
                // len leaves out the terminator, so the stored name compares equal to a plain
                // literal.
                files.emplace_back(name, len);
            }
            dnd::ReleaseStgMedium(&m);
        }
    }
};

// The source's side of a drag: it decides when the drag ends and records the effects it is told
// of. It lives on the stack, so its reference counts are constants and nothing deletes it.
class Source : public IDropSource {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Escape is looked at first, so it cancels even if the button has come up as well. Otherwise
    // the drag goes on while the left button is down, and its release means drop.
    HRESULT QueryContinueDrag(BOOL escape, DWORD keys) override {
        ++asked;
        if (escape) return DRAGDROP_S_CANCEL;
        return (keys & MK_LBUTTON) ? S_OK : DRAGDROP_S_DROP;
    }
    HRESULT GiveFeedback(DWORD effect) override {
        // The last entry is the effect most recently reported to the source, which is how a test
        // learns what the window under the pointer accepts.
        feedback.push_back(effect);
        return DRAGDROP_S_USEDEFAULTCURSORS;
    }
    int asked = 0;
    std::vector<DWORD> feedback;
};

// A data object with nothing in it, for our own drags.
class EmptyData : public IDataObject {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // No format is ever found, so RecordingTarget::Read leaves its text and files empty and the
    // tests see only the course of the drag.
    HRESULT GetData(dnd::FORMATETC*, dnd::STGMEDIUM*) override { return DV_E_FORMATETC; }
    HRESULT GetDataHere(dnd::FORMATETC*, dnd::STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(dnd::FORMATETC*) override { return DV_E_FORMATETC; }
    HRESULT GetCanonicalFormatEtc(dnd::FORMATETC*, dnd::FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(dnd::FORMATETC*, dnd::STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(dnd::FORMATETC*, DWORD, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IUnknown**) override { return E_NOTIMPL; }
};

#if SUITE_DND_HAVE_XTST
// A drag-source or drop-target program, ended by closing its input.
class SourceProgram {
public:
    SourceProgram(int x, int y, const char* kind, const std::string& value)
        : SourceProgram({DND_DRAG_SOURCE, std::to_string(x), std::to_string(y), kind, value}) {}
    // args is taken by value so that the pointers collected in argv stay valid and writable
    // through the spawn call. The list must end in a null pointer.
    explicit SourceProgram(std::vector<std::string> args) {
        std::vector<gchar*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // The null environment makes the child inherit ours, with the DISPLAY set for the suite.
        // GLib is told not to reap the child, because the destructor waits for it itself. Input
        // and output are pipes; errors go where ours go.
        ok_ = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                       &pid_, &in_, &out_, nullptr, nullptr);
        // Reading must not block: Said is called from inside PumpUntil, and a stalled read would
        // stop the very GTK work the drag depends on.
        if (ok_) fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~SourceProgram() {
        if (!ok_) return;
        close(in_);  // it quits when its input closes
        int status = 0;
        // Blocks until the program has gone, so its input has to be closed first or this would
        // wait for ever.
        waitpid(pid_, &status, 0);
        close(out_);
    }
    bool ok() const { return ok_; }
    // Whether the program has printed this line so far.
    bool Said(const std::string& line) {
        char buf[256];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) said_.append(buf, static_cast<size_t>(n));
        // The newline is part of the match, so a line that has only half arrived does not count.
        // Output is kept for the life of the object, so a line from an earlier drag is found again
        // in a later one.
        return said_.find(line + "\n") != std::string::npos;
    }
    // Everything it printed so far.
    const std::string& Output() {
        // Called only for its reading of the pipe; the answer is not used.
        Said("");
        return said_;
    }

private:
    bool ok_ = false;
    GPid pid_ = 0;
    int in_ = -1, out_ = -1;
    std::string said_;
};

// Moves the pointer and presses buttons and keys through the X server, on a connection separate
// from GDK's. XSync makes each call return only after the server has handled the request. GTK
// still has to be pumped before it sees the result.
class FakeInput {
public:
    explicit FakeInput(const std::string& display) : x_(XOpenDisplay(display.c_str())) {}
    ~FakeInput() {
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr; }
    void Move(int x, int y) {
        // The last argument is a delay in milliseconds, and CurrentTime is 0, so the event happens
        // at once.
        XTestFakeMotionEvent(x_, 0, x, y, CurrentTime);
        XSync(x_, False);
    }
    void Button(bool press) {
        XTestFakeButtonEvent(x_, 1, press, CurrentTime);
        XSync(x_, False);
    }
    // The server takes key codes, so the symbol is first looked up in its keyboard map. Press and
    // release are separate calls, and a key stays down until it is released.
    void Key(KeySym sym, bool press) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), press, CurrentTime);
        XSync(x_, False);
    }
    // No client holds the pointer: a grab of our own succeeds.
    bool PointerFree() {
        // The server refuses this grab while another client holds the pointer, which is what a
        // drag that did not let go would cause. A grab that succeeds is undone at once, so the
        // check leaves nothing held.
        const int r = XGrabPointer(x_, DefaultRootWindow(x_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                                   None, None, CurrentTime);
        if (r == GrabSuccess) XUngrabPointer(x_, CurrentTime);
        XSync(x_, False);
        return r == GrabSuccess;
    }
    // A mapped top-level window at the root point.
    bool ViewableAt(int x, int y) {
        Window root = DefaultRootWindow(x_), child = None;
        int cx = 0, cy = 0;
        // Translating from the root window to itself leaves the point alone but reports which
        // child of the root lies under it. None means bare background. The answer does not say
        // whose window it is.
        if (!XTranslateCoordinates(x_, root, root, x, y, &cx, &cy, &child) || child == None) return false;
        XWindowAttributes a;
        return XGetWindowAttributes(x_, child, &a) && a.map_state == IsViewable;
    }

private:
    Display* x_;
};
#endif

// One X server serves the whole suite, while each test gets an application of its own. If the
// server is not installed or does not start, the suite setup stops early and SetUp skips or fails
// each test.
class XvfbDnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::XvfbServer::installed()) return;
        xvfb_ = new testsupport::XvfbServer("1024x768x24");
        if (!xvfb_->start(&startError_)) return;
        // Has to be set before SetUp creates the GTK application; the helper programs inherit it
        // too.
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        // GLib allows the log writer to be set only once in a process, so this belongs to the
        // suite and not to each test.
        g_log_set_writer_func(RecordingWriter, nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
#if !SUITE_DND_HAVE_XTST
        // Without XTest there is no way to send the pointer and key events that these tests are
        // made of.
        GTEST_SKIP() << "built without libXtst";
#endif
        ASSERT_TRUE(xvfb_ != nullptr && xvfb_->running()) << "Xvfb did not start: " << startError_;
        {
            std::lock_guard<std::mutex> lock(gLogMu);
            // Each test answers only for what is logged from here on.
            Logged().clear();
        }
        app = std::make_unique<SApplication>(BackendKind::Gtk);
        ASSERT_EQ(app->Backend(), BackendKind::Gtk);
        auto* res = new SResProviderFiles;
        ASSERT_TRUE(res->Init(UI_TEST_RES));
        ASSERT_TRUE(app->AddResProvider(res));
        res->Release();
    }
    void TearDown() override {
        // The application goes first, so that warnings logged while it closes count too. The lock
        // must come after it: the log writer takes the same mutex, and a warning logged with the
        // lock held here would deadlock. After a skipped setup app is null and this does nothing.
        app.reset();
        std::lock_guard<std::mutex> lock(gLogMu);
        std::string all;
        for (auto& l : Logged()) all += l + "\n";
        EXPECT_TRUE(Logged().empty()) << "GTK logged:\n" << all;
    }
    // A shown host window at x,y whose centre the X server shows.
    std::unique_ptr<SHostWnd> Host(int x, int y) {
        auto host = std::make_unique<SHostWnd>(u"LAYOUT:main");
        // The window may not be on the screen yet when this returns, so the tests pump until
        // ViewableAt finds its centre. A failure is only noted here, because an ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_NE(host->Create(nullptr, x, y, 0, 0), nullptr);
        host->ShowWindow(SW_SHOW);
        return host;
    }

    std::unique_ptr<SApplication> app;
    static testsupport::XvfbServer* xvfb_;
    static std::string startError_;
};
testsupport::XvfbServer* XvfbDnd::xvfb_ = nullptr;
std::string XvfbDnd::startError_;

#if SUITE_DND_HAVE_XTST
// Drags from the source program's window into the host with the real
// pointer; stops once the target has heard the drop.
void DragFromProgramInto(FakeInput& input, SourceProgram& program, CPoint from, SHostWnd& host,
                         RecordingTarget& target) {
    // The press must land on the source's window, so both its word and a window at the point are
    // needed. A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(PumpUntil([&] { return program.Said("ready") && input.ViewableAt(from.x, from.y); }))
        << "waited for the source program's window";
    const CPoint to = CentreOf(host);
    input.Move(from.x, from.y);
    input.Button(true);
    // Past the drag threshold, then over the host. The source starts its drag
    // on a move it sees past the threshold and tells a window of it on a
    // later move, so the pointer wobbles over the host until the host hears,
    // and until the host's answer has reached the source, as a hand's
    // release comes after it.
    for (int i = 1; i <= 4; ++i) input.Move(from.x + i * 10, from.y);
    int nudge = 0;
    // Set one second back so that the first round of the wait moves the pointer at once instead of
    // after 50 ms.
    auto lastNudge = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_TRUE(PumpUntil([&] {
        if (target.Heard("enter") && program.Said("accepted")) return true;
        if (std::chrono::steady_clock::now() - lastNudge > std::chrono::milliseconds(50)) {
            // Alternates between to.x and to.x + 1, since a move to the place where the pointer
            // already is would give no motion event. The drop can therefore land one pixel to the
            // right of the centre.
            input.Move(to.x + (nudge++ % 2), to.y);
            lastNudge = std::chrono::steady_clock::now();
        }
        return false;
    })) << "waited for the drag to enter the host and the source to hear it taken";
    // Reached even if the wait above ran out, so the button is not left down for the next test.
    input.Button(false);
    EXPECT_TRUE(PumpUntil([&] { return target.Heard("drop"); })) << "waited for the drop";
    // Lets the source finish its side of the drag before the caller closes it and revokes the
    // target.
    EXPECT_TRUE(PumpUntil([&] { return program.Said("ended"); })) << "waited for the source to hear the end";
}
#endif

// Blocks by format, as a page's drag carries them; each GetData gives a copy.
class BlockData : public IDataObject {
public:
    void Add(dnd::CLIPFORMAT format, const std::string& bytes) { blocks.emplace_back(format, bytes); }
    void AddText(dnd::CLIPFORMAT format, const std::u16string& text) {
        // The terminator is part of the block, as readers that stop at the first null need: three
        // characters give (3 + 1) * 2 = 8 bytes.
        Add(format, std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2));
    }
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The first block of the wanted format wins. Each call allocates a new block that the caller
    // has to release, so blocks itself stays unchanged however often it is asked.
    HRESULT GetData(dnd::FORMATETC* f, dnd::STGMEDIUM* m) override {
        for (const auto& [format, bytes] : blocks)
            if (format == f->cfFormat) {
                m->tymed = dnd::TYMED_HGLOBAL;
                m->hGlobal = dnd::GlobalAlloc(dnd::GMEM_FIXED, bytes.size());
                std::memcpy(dnd::GlobalLock(m->hGlobal), bytes.data(), bytes.size());
                dnd::GlobalUnlock(m->hGlobal);
                return S_OK;
            }
        return DV_E_FORMATETC;
    }
    HRESULT GetDataHere(dnd::FORMATETC*, dnd::STGMEDIUM*) override { return E_NOTIMPL; }
    // With this and EnumFormatEtc not implemented, a format can be found here only by asking
    // GetData for it.
    HRESULT QueryGetData(dnd::FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(dnd::FORMATETC*, dnd::FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(dnd::FORMATETC*, dnd::STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(dnd::FORMATETC*, DWORD, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IUnknown**) override { return E_NOTIMPL; }

    std::vector<std::pair<dnd::CLIPFORMAT, std::string>> blocks;
};

// A file carried as a one-entry descriptor and its contents.
void AddContentsFile(BlockData& data, const std::u16string& name, const std::string& contents) {
    // The braces zero the whole structure, and the name below relies on that for its terminator.
    dnd::FILEGROUPDESCRIPTORW group{};
    group.cItems = 1;
    // No size flag is set, so the descriptor does not vouch for the length of the contents.
    group.fgd[0].dwFlags = dnd::FD_LINKUI;
    // Copies at most 259 characters, 518 bytes, so the last of the 260 places stays zero. A name
    // of 300 characters would be cut to 259.
    std::memcpy(group.fgd[0].cFileName, name.data(), std::min<size_t>(name.size(), 259) * 2);
    data.Add(dnd::RegisterClipboardFormat(u"FileGroupDescriptorW"),
             std::string(reinterpret_cast<const char*>(&group), sizeof group));
    data.Add(dnd::RegisterClipboardFormat(u"FileContents"), contents);
}

// Counts only what lies directly in the folder, without "." and "..". A folder that cannot be
// opened counts as 0.
size_t Entries(const std::string& folder) {
    size_t n = 0;
    if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
        while (g_dir_read_name(dir)) ++n;
        g_dir_close(dir);
    }
    return n;
}

// Binary mode and explicit lengths keep null bytes in the result. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

TEST(DragOffer, TextLinkFilesAndContentsAsOtherProgramsTakeThem) {
    char folder[] = "/tmp/dnd-offer-XXXXXX";
    // mkdtemp writes the final name over the X characters, so folder has to be a writable array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string runtime = folder;
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may make the pointer from getenv invalid. After that, before
    // only tells whether the variable was set at all.
    const std::string saved = before ? before : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const dnd::CLIPFORMAT mozUrl = dnd::RegisterClipboardFormat(u"text/x-moz-url");
    struct Case {
        const char* name;
        std::function<void(BlockData&)> fill;
        bool hasText, hasLink;
        std::u16string text, link;
        std::vector<std::u16string> files;  // "@name": a file of that name in a new folder under the runtime folder
        // Compared byte for byte: the null in the middle of the 7 bytes "abc\0def" must come
        // through.
        std::string contents;
    } cases[] = {
        {"nothing", [](BlockData&) {}, false, false, u"", u"", {}, ""},
        {"text and link",
         [&](BlockData& d) {
             d.AddText(dnd::CF_UNICODETEXT, u"Grüße ✓");
             d.AddText(mozUrl, u"https://example.com/a\nA");
         },
         true, true, u"Grüße ✓", u"https://example.com/a\nA", {}, ""},
        {"file drop",
         [](BlockData& d) {
             HGLOBAL drop = dnd::MakeFileDropBlock({u"/tmp/lesson notes/课.pdf", u"/tmp/b.txt"});
             // Takes the length from GlobalSize because the list has nulls between its names, and
             // a copy up to the first null would lose the rest.
             d.Add(dnd::CF_HDROP, std::string(static_cast<const char*>(dnd::GlobalLock(drop)), dnd::GlobalSize(drop)));
             dnd::GlobalFree(drop);
         },
         false, false, u"", u"", {u"/tmp/lesson notes/课.pdf", u"/tmp/b.txt"}, ""},
        {"contents", [](BlockData& d) { AddContentsFile(d, u"课件 1.txt", std::string("abc\0def", 7)); }, false, false,
         u"", u"", {u"@课件 1.txt"}, std::string("abc\0def", 7)},
        {"contents named by a path", [](BlockData& d) { AddContentsFile(d, u"C:\\Users\\x\\n.txt", "n"); }, false,
         false, u"", u"", {u"@n.txt"}, "n"},
        // Names that would leave the folder are not offered.
        {"contents named ..", [](BlockData& d) { AddContentsFile(d, u"..", "x"); }, false, false, u"", u"", {}, ""},
        {"contents named with a slash", [](BlockData& d) { AddContentsFile(d, u"../../etc/x", "x"); }, false, false,
         u"", u"", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockData data;
        c.fill(data);
        // Folders written for earlier cases are still there, so the offer is checked against the
        // count just before it and not against zero.
        const size_t written = Entries(runtime);
        SOUI::DragOffer offer = dnd::OfferOfDataObject(&data, DROPEFFECT_COPY | DROPEFFECT_LINK);
        // Nothing is written for a drag that never reaches another program.
        EXPECT_EQ(Entries(runtime), written);
        // Asked before more has run. Only the case with no blocks is empty here; one whose file
        // name gets refused is not, although it ends up with no files.
        EXPECT_EQ(offer.Empty(), std::string(c.name) == "nothing");
        // The deferred part of the offer, run when another program is really going to take it. It
        // fills in the offer it is handed, so it has to run before the files are compared. It may
        // be unset.
        if (offer.more) offer.more(&offer);
        EXPECT_EQ(offer.effects, DROPEFFECT_COPY | DROPEFFECT_LINK);
        EXPECT_EQ(offer.hasText, c.hasText);
        EXPECT_EQ(offer.text, c.text);
        EXPECT_EQ(offer.hasLink, c.hasLink);
        EXPECT_EQ(offer.link, c.link);
        // Stops the test on a mismatch, because the loop below indexes both lists by the expected
        // count.
        ASSERT_EQ(offer.files.size(), c.files.size());
        for (size_t i = 0; i < c.files.size(); ++i) {
            if (c.files[i][0] != u'@') {
                EXPECT_EQ(offer.files[i], c.files[i]);
                continue;
            }
            const std::string path = suite_text::utf16ToUtf8(offer.files[i]);
            // Drops the "@" mark: "@n.txt" stands for a file called n.txt. In the case named by a
            // Windows path, this shows that only the last part of C:\Users\x\n.txt is kept.
            const std::string name = suite_text::utf16ToUtf8(c.files[i].substr(1));
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for the prefix.
            EXPECT_EQ(path.rfind(runtime + "/lm-drag-", 0), 0u) << path;
            EXPECT_EQ(path.substr(path.rfind('/') + 1), name);
            EXPECT_EQ(ReadAll(path), c.contents);
        }
    }
    // Nothing was written outside the drag folders.
    EXPECT_FALSE(g_file_test((runtime + "/x").c_str(), G_FILE_TEST_EXISTS));
    if (before) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", folder);
    EXPECT_EQ(std::system(command), 0);
}

TEST_F(XvfbDnd, TextDraggedFromAnotherProgramArrivesAsUnicodeText) {
#if SUITE_DND_HAVE_XTST
    FakeInput input(xvfb_->display());
    ASSERT_TRUE(input.ok());
    auto host = Host(400, 300);
    RecordingTarget target;
    // Registered before the source program starts, so the host can already answer when the drag
    // reaches it.
    ASSERT_EQ(dnd::RegisterDragDrop(host->m_hWnd, &target), S_OK);
    const CPoint c = CentreOf(*host);
    ASSERT_TRUE(PumpUntil([&] { return input.ViewableAt(c.x, c.y); }));
    const std::string text = "Grüße, 世界 ✓";
    SourceProgram program(20, 20, "text", text);
    ASSERT_TRUE(program.ok());
    // The point is 80 to the right and 50 below the 20,20 handed to the program, which puts the
    // press inside its window.
    DragFromProgramInto(input, program, CPoint(100, 70), *host, target);
    EXPECT_EQ(target.text, u"Grüße, 世界 ✓");
    EXPECT_TRUE(target.files.empty());
    ASSERT_GE(target.events.size(), 2u);
    EXPECT_EQ(target.events.front(), "enter");
    EXPECT_EQ(target.events.back(), "drop");
    EXPECT_FALSE(target.Heard("leave"));  // GTK's leave before a drop is no leave
    EXPECT_TRUE(target.enterKeys & MK_LBUTTON) << target.enterKeys;
    CPoint at(target.last.x, target.last.y);
    // One pixel is allowed for the sideways wobble; the pointer never moves up or down over the
    // host, so y is exact.
    EXPECT_LE(std::abs(at.x - c.x), 1);
    EXPECT_EQ(at.y, c.y);
    EXPECT_EQ(dnd::RevokeDragDrop(host->m_hWnd), S_OK);
    // Whatever references registering took must be given back, since the target is about to go out
    // of scope.
    EXPECT_EQ(target.refs, 1u);
    host->DestroyWindow();
#endif
}

TEST_F(XvfbDnd, AFileDraggedFromAnotherProgramArrivesAsAFileDrop) {
#if SUITE_DND_HAVE_XTST
    FakeInput input(xvfb_->display());
    ASSERT_TRUE(input.ok());
    auto host = Host(400, 300);
    RecordingTarget target;
    ASSERT_EQ(dnd::RegisterDragDrop(host->m_hWnd, &target), S_OK);
    const CPoint c = CentreOf(*host);
    ASSERT_TRUE(PumpUntil([&] { return input.ViewableAt(c.x, c.y); }));
    // The path is escaped as URIs require: %20 is the space, and %E8%AF%BE are the three UTF-8
    // bytes of 课. The target must get the plain path back.
    SourceProgram program(20, 20, "uri", "file:///tmp/lesson%20notes/%E8%AF%BE.pdf");
    ASSERT_TRUE(program.ok());
    DragFromProgramInto(input, program, CPoint(100, 70), *host, target);
    ASSERT_EQ(target.files.size(), 1u);
    EXPECT_EQ(target.files[0], u"/tmp/lesson notes/课.pdf");
    // A dragged file must not turn up as text as well.
    EXPECT_TRUE(target.text.empty());
    EXPECT_EQ(dnd::RevokeDragDrop(host->m_hWnd), S_OK);
    host->DestroyWindow();
#endif
}

TEST_F(XvfbDnd, OurDragLoopFollowsTheRealPointer) {
#if SUITE_DND_HAVE_XTST
    FakeInput input(xvfb_->display());
    ASSERT_TRUE(input.ok());
    auto from = Host(20, 20);
    auto to = Host(500, 300);
    RecordingTarget target;
    ASSERT_EQ(dnd::RegisterDragDrop(to->m_hWnd, &target), S_OK);
    const CPoint a = CentreOf(*from), b = CentreOf(*to);
    ASSERT_TRUE(PumpUntil([&] { return input.ViewableAt(a.x, a.y) && input.ViewableAt(b.x, b.y); }));
    EmptyData data;

    // Both passes share the windows and the registration, so each must end with the button up and
    // the pointer free.
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "release");
        target.events.clear();
        Source source;
        input.Move(a.x, a.y);
        input.Button(true);
        // The button is down once GDK says so; the drag starts from there.
        ASSERT_TRUE(PumpUntil([] {
            GdkModifierType mask = static_cast<GdkModifierType>(0);
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), nullptr,
                                           nullptr, &mask);
            return (mask & GDK_BUTTON1_MASK) != 0;
        }));
        // A real drag starts in the press's own handler: GDK takes the press
        // (and its implicit grab) before the drag loop grabs the pointer.
        gdk_display_sync(gdk_display_get_default());
        SMessageLoop().PumpPending();
        // Inside the loop: over the target's window, then Escape or release
        // once the target has heard the drag come.
        int phase = 0;
        // DoDragDrop does not return until the drag is over, so the input is driven from a timer
        // inside its loop. Each phase waits for what the target has heard and not for a time,
        // which keeps slow machines from breaking the order. It returns true while there is more
        // to do.
        std::function<bool()> step = [&] {
            if (phase == 0) {
                input.Move(b.x, b.y);
                phase = 1;
            } else if (phase == 1 && target.Heard("enter")) {
                // A small further move brings an "over", and gives a point other than the centre
                // to check the drop against.
                input.Move(b.x + 3, b.y + 2);
                phase = 2;
            } else if (phase == 2 && target.Heard("over")) {
                if (escape) input.Key(XK_Escape, true);
                else input.Button(false);
                phase = 3;
            }
            return phase < 3;
        };
        // The timer gets the address of step, so step and phase must outlive it. It ends by
        // returning G_SOURCE_REMOVE at phase 3 or is removed below.
        guint tick = g_timeout_add(20, +[](gpointer p) -> gboolean {
            return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, &step);
        // A value that none of the expected results has, so a call that left effect alone would be
        // noticed.
        DWORD effect = 77;
        const HRESULT hr = dnd::DoDragDrop(&data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
        // At phase 3 the timer has already removed itself. Removing it again would make GLib log a
        // critical message, and TearDown would fail the test for it.
        if (phase < 3) g_source_remove(tick);
        EXPECT_EQ(phase, 3);
        if (escape) {
            // Escape ends the drag with both the key and the button still down, so they are let go
            // before the next pass.
            input.Key(XK_Escape, false);
            input.Button(false);
            EXPECT_EQ(hr, DRAGDROP_S_CANCEL);
            EXPECT_EQ(effect, DROPEFFECT_NONE);
            EXPECT_EQ(target.events, (std::vector<std::string>{"enter", "over", "leave"}));
        } else {
            EXPECT_EQ(hr, DRAGDROP_S_DROP);
            EXPECT_EQ(effect, DROPEFFECT_COPY);
            EXPECT_EQ(target.events, (std::vector<std::string>{"enter", "over", "drop"}));
            EXPECT_EQ(target.last.x, b.x + 3);
            EXPECT_EQ(target.last.y, b.y + 2);
            // The drop comes from the release, so the button no longer shows in its key state.
            EXPECT_EQ(target.dropKeys & MK_LBUTTON, 0u);
        }
        EXPECT_TRUE(target.enterKeys & MK_LBUTTON);
        EXPECT_GE(source.asked, 3);
        ASSERT_FALSE(source.feedback.empty());
        // The target took the copy before the drag ended, so this holds for the cancelled pass
        // too.
        EXPECT_EQ(source.feedback.back(), DROPEFFECT_COPY);
        // The grab is gone: another client can take the pointer.
        gdk_display_sync(gdk_display_get_default());
        EXPECT_TRUE(input.PointerFree());
    }
    EXPECT_EQ(dnd::RevokeDragDrop(to->m_hWnd), S_OK);
    from->DestroyWindow();
    to->DestroyWindow();
#endif
}

// Our drag over another program's window: it is offered the text and the
// files (XDND), takes both on a drop and reports the effect; Escape leaves it
// without a drop.
TEST_F(XvfbDnd, OurDragReachesAnotherProgramsWindow) {
#if SUITE_DND_HAVE_XTST
    FakeInput input(xvfb_->display());
    ASSERT_TRUE(input.ok());
    auto from = Host(20, 20);
    const CPoint a = CentreOf(*from);
    SourceProgram program({DND_DROP_TARGET, "600", "400"});
    ASSERT_TRUE(program.ok());
    const CPoint b(700, 450);
    ASSERT_TRUE(PumpUntil([&] {
        return program.Said("ready") && input.ViewableAt(a.x, a.y) && input.ViewableAt(b.x, b.y);
    }));
    SOUI::OutsideDrag what;
    what.hasText = true;
    what.text = u"Grüße, 世界 ✓";
    what.files = {u"/tmp/lesson notes/课.pdf", u"/tmp/b.txt"};
    // The test holds a reference to this object and uses it for both drags, releasing it after the
    // loop.
    IDataObject* data = dnd::MakeOutsideDataObject(what);
    ASSERT_NE(data, nullptr);

    // Escape has to come first: the program's output is kept across passes, so a "dropped" from
    // the release pass would make the check that Escape causes no drop fail.
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "release");
        Source source;
        input.Move(a.x, a.y);
        input.Button(true);
        ASSERT_TRUE(PumpUntil([] {
            GdkModifierType mask = static_cast<GdkModifierType>(0);
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), nullptr,
                                           nullptr, &mask);
            return (mask & GDK_BUTTON1_MASK) != 0;
        }));
        gdk_display_sync(gdk_display_get_default());
        SMessageLoop().PumpPending();
        // Over the other window, wobbling until it has said it takes a copy
        // (its answer comes between our moves), then Escape or release.
        int phase = 0, nudge = 0;
        // As in the test between our own windows, this runs from a timer inside the drag loop.
        // There is no target object to ask here, so progress is read from the program's output and
        // the source's feedback.
        std::function<bool()> step = [&] {
            if (phase == 0) {
                input.Move(b.x, b.y);
                phase = 1;
            } else if (phase == 1) {
                // In the second pass "over" is still there from the first. The feedback belongs to
                // this pass's own Source, so it shows that the present drag has been accepted.
                if (program.Said("over") && !source.feedback.empty() && source.feedback.back() == DROPEFFECT_COPY) {
                    if (escape) input.Key(XK_Escape, true);
                    else input.Button(false);
                    phase = 2;
                } else {
                    // The first nudge goes to b.x + 1, as the pointer is already at b.x.
                    input.Move(b.x + (++nudge % 2), b.y);
                }
            }
            return phase < 2;
        };
        guint tick = g_timeout_add(20, +[](gpointer p) -> gboolean {
            return (*static_cast<std::function<bool()>*>(p))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, &step);
        DWORD effect = 77;
        const HRESULT hr = dnd::DoDragDrop(data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
        if (phase < 2) g_source_remove(tick);
        ASSERT_EQ(phase, 2) << program.Output();
        if (escape) {
            input.Key(XK_Escape, false);
            input.Button(false);
            EXPECT_EQ(hr, DRAGDROP_S_CANCEL);
            EXPECT_EQ(effect, DROPEFFECT_NONE);
            // The program hears of the leave and prints it in its own time, so this is waited for.
            EXPECT_TRUE(PumpUntil([&] { return program.Said("left"); })) << program.Output();
            EXPECT_FALSE(program.Said("dropped")) << program.Output();
        } else {
            EXPECT_EQ(hr, DRAGDROP_S_DROP);
            EXPECT_EQ(effect, DROPEFFECT_COPY);
            // Asked without waiting: by the time DoDragDrop returns, the program must have taken
            // the drop and said so.
            EXPECT_TRUE(program.Said("dropped")) << program.Output();
            EXPECT_TRUE(program.Said("text Grüße, 世界 ✓")) << program.Output();
            // Files travel as URIs, so the plain path given above arrives with its space and its 课
            // escaped.
            EXPECT_TRUE(program.Said("uri file:///tmp/lesson%20notes/%E8%AF%BE.pdf")) << program.Output();
            EXPECT_TRUE(program.Said("uri file:///tmp/b.txt")) << program.Output();
        }
        // PointerFree asks over another connection. An ungrab still queued in GDK's would look
        // like a held pointer, so it is pushed through to the server first.
        gdk_display_sync(gdk_display_get_default());
        EXPECT_TRUE(input.PointerFree());
    }
    data->Release();
    from->DestroyWindow();
#endif
}
