// The chat input box through the headless driver, and its OLE callback over a
// storage double.
#include "folder_storage.h"
#include "im_rich_edit.h"
#include "test_support.h"

#include "soui/headless.h"
#include "soui/soui.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

using namespace SOUI;

namespace {

SStringW ManyLines(int n) {
    SStringW text;
    for (int i = 0; i < n; ++i) text += SStringW::FromUtf8(("line " + std::to_string(i) + "\n").c_str());
    return text;
}

// Counts the entries whose name begins with the prefix; rfind with position 0 can match only at
// the start of the name. A directory that cannot be opened counts as 0.
int TempEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("lm-richedit-", 0) == 0;
        closedir(d);
    }
    return n;
}

class RichEditTest : public ::testing::Test {
protected:
    // The order matters. TMPDIR is set before the layout is created, because each box makes its
    // storage folder there as it is built. An ASSERT that fails here ends SetUp and skips the test
    // body, but TearDown still runs.
    void SetUp() override {
        setenv("TMPDIR", tmp.path().c_str(), 1);
        app = std::make_unique<SApplication>(BackendKind::Headless);
        auto* res = new SResProviderFiles;
        ASSERT_TRUE(res->Init(SHELL_TEST_RES));
        ASSERT_TRUE(app->AddResProvider(res)) << GetLastUiError();
        res->Release();
        // Registered before Create, which has to know the class to build the two boxes from the
        // layout.
        app->RegisterWindowClass<SImRichEdit>();
        driver = std::make_unique<HeadlessDriver>(*app);
        host = std::make_unique<SHostWnd>(u"LAYOUT:chat");
        ASSERT_NE(host->Create(nullptr), nullptr) << GetLastUiError();
        host->ShowWindow(SW_SHOW);
        driver->PumpUntilIdle();
        input = host->GetRoot()->FindChildByName2<SImRichEdit>(u"re-input");
        message = host->GetRoot()->FindChildByName2<SImRichEdit>(u"re-message");
        ASSERT_TRUE(input && message);
    }
    // Takes things down in the reverse order of SetUp: the window, then its host, then the driver,
    // which was made from the application, then the application. The checks on host cover a SetUp
    // that stopped early.
    void TearDown() override {
        if (host && host->m_hWnd) host->DestroyWindow();
        host.reset();
        driver.reset();
        app.reset();
        // The environment belongs to the whole process, so a later test would otherwise still see
        // this fixture's directory.
        unsetenv("TMPDIR");
    }
    // Samples every second pixel of every second row from the back buffer as it stands, without
    // asking for a paint. A box of 100 by 40 gives 50 * 20 = 1000 samples. Two snapshots compare
    // meaningfully only while the box keeps its place and size.
    std::vector<COLORREF> Snapshot(SWindow* w) {
        std::vector<COLORREF> px;
        const CRect rc = w->GetWindowRect();
        IBitmap* bmp = host->GetBackBuffer()->GetCurrentBitmap();
        for (int y = rc.top; y < rc.bottom; y += 2)
            for (int x = rc.left; x < rc.right; x += 2) px.push_back(ReadPixel(bmp, x, y));
        return px;
    }
    // Sends the message straight to the control, with the pointer at its centre. The delta travels
    // in the high word of wParam as 16 bits, so -240 goes out as 0xFF10 and has to be read back as
    // a signed value.
    void Wheel(SImRichEdit* w, int delta) {
        const CPoint c = w->GetWindowRect().CenterPoint();
        w->SSendMessage(WM_MOUSEWHEEL, MAKEWPARAM(0, delta), MAKELPARAM(c.x, c.y));
    }

    // Declared first and so destroyed last: the directory outlives everything that keeps folders
    // in it.
    testsupport::TempDir tmp;
    std::unique_ptr<SApplication> app;
    std::unique_ptr<HeadlessDriver> driver;
    std::unique_ptr<SHostWnd> host;
    // Both boxes belong to the window tree, so these pointers must not be used once the host's
    // window is destroyed.
    SImRichEdit* input = nullptr;
    SImRichEdit* message = nullptr;
};

TEST_F(RichEditTest, CreationSetsTheRichEditUp) {
    EXPECT_TRUE(input->IsClass(u"imrichedit") && input->IsClass(u"richedit"));
    EXPECT_EQ(input->SSendMessage(EM_GETLANGOPTIONS), static_cast<LRESULT>(IMF_UIFONTS));
    EXPECT_TRUE(input->SSendMessage(EM_GETEDITSTYLE) & SES_USECTF);
    EXPECT_NE(input->GetOleCallback(), nullptr);
    ASSERT_NE(input->GetTextDocument(), nullptr);
    input->SetWindowText(u"你好 hello");
    // Counts characters, not UTF-8 bytes: 2 + 1 + 5 = 8, where the bytes would be 12.
    EXPECT_EQ(input->GetContentLength(), 8);
    input->SetWindowText(u"");
    EXPECT_EQ(input->GetContentLength(), 0);
    EXPECT_EQ(input->GetAdjustedWindowRect().right, input->GetWindowRect().right - 16);
    EXPECT_EQ(TempEntries(tmp.path()), 2) << "one storage folder per box";
    host->DestroyWindow();
    // Checked while host and app still exist, so destroying the window alone has to remove the
    // folders.
    EXPECT_EQ(TempEntries(tmp.path()), 0) << "released with the controls";
}

TEST_F(RichEditTest, TheWheelScrollsByWholeNotchesAndStopsAtTheTop) {
    message->SetWindowText(ManyLines(60));
    driver->PumpUntilIdle();
    // The steps go down as far as 180, so the range must be longer than that or the bottom end
    // would cut them short.
    ASSERT_GT(message->GetScrollMax(), 200);
    struct Step {
        // Each step starts where the one before it ended. A full notch of 120 moves the position
        // by 60 and a negative delta moves it down: -240 is two notches, 0 to 120. A delta of 119
        // is less than a notch and leaves 180. From 60, a delta of 240 would give -60 and stops at
        // 0.
        int delta, want;
    } steps[] = {{60, 0}, {-60, 0}, {-240, 120}, {-120, 180}, {119, 180}, {240, 60}, {240, 0}, {120, 0}};
    for (const Step& s : steps) {
        const int redraws = message->GetRedrawCount();
        const int before = message->GetScrollPos();
        Wheel(message, s.delta);
        EXPECT_EQ(message->GetScrollPos(), s.want) << "wheel " << s.delta;
        // A wheel message that moves the text redraws exactly once; one that leaves the position
        // alone, such as the last step at the top, must not redraw at all.
        EXPECT_EQ(message->GetRedrawCount() - redraws, before != s.want ? 1 : 0) << "wheel " << s.delta;
    }
}

TEST_F(RichEditTest, ScrollingRepaintsOverTheBackgroundAtOnce) {
    input->SetWindowText(ManyLines(40));
    driver->Pixel(host->m_hWnd, 0, 0);  // a whole paint
    ASSERT_NE(input->GetBackground(), nullptr);
    const std::vector<COLORREF> before = Snapshot(input);
    // Three whole notches down, enough to change the visible lines.
    Wheel(input, -360);
    ASSERT_GT(input->GetScrollPos(), 0);
    const std::vector<COLORREF> atOnce = Snapshot(input);  // no paint has run
    EXPECT_NE(atOnce, before) << "the box was not redrawn at once";
    // Forces a full paint again, so that the picture drawn straight into the back buffer can be
    // compared with the one the normal paint gives.
    driver->Pixel(host->m_hWnd, 0, 0);
    EXPECT_EQ(Snapshot(input), atOnce) << "the immediate redraw differs from a window paint";
    // The captured background is what lay under the box: the green below.
    const CRect rc = input->GetWindowRect();
    // The background bitmap has its own origin at the box's top left corner, so the sample is
    // taken from the width and height and not from window coordinates. The mask drops the top byte
    // and leaves the three colour channels.
    EXPECT_EQ(ReadPixel(input->GetBackground()->GetCurrentBitmap(), rc.Width() - 3, rc.Height() - 3) & 0xffffff,
              0x20a040u);
}

TEST_F(RichEditTest, ScheduledRedrawsWaitSixtyMilliseconds) {
    const CRect a(20, 20, 60, 40), b(100, 60, 140, 80);
    const int start = input->GetRedrawCount();
    // Puts more than 60 ms between any earlier redraw and the next request, so that request is
    // drawn at once and leaves nothing pending.
    driver->AdvanceClock(61);
    input->ScheduleRedraw(a);
    EXPECT_EQ(input->GetRedrawCount() - start, 1);
    EXPECT_TRUE(input->GetPendingRedraw().IsRectEmpty());
    // Comes right after a redraw, so it is only remembered.
    input->ScheduleRedraw(a);
    driver->AdvanceClock(60);
    input->ScheduleRedraw(b);
    EXPECT_EQ(input->GetRedrawCount() - start, 1) << "60 ms is not more than 60";
    // The waiting areas are merged into one rectangle that encloses both: (20, 20, 140, 80).
    EXPECT_EQ(input->GetPendingRedraw(), a.Union(b));
    driver->AdvanceClock(1);
    // Now 61 ms have passed since the last redraw. The empty rectangle adds no area, yet after
    // this call the merged area has been drawn in a single redraw and cleared.
    input->ScheduleRedraw(CRect());
    EXPECT_EQ(input->GetRedrawCount() - start, 2);
    EXPECT_TRUE(input->GetPendingRedraw().IsRectEmpty());
}

// Records what the callback asks of its root and fails creations on demand.
class StorageDouble : public IStorage {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    // Only counts and never deletes, so the double can live on the stack and its count can still
    // be read after the callback has gone.
    ULONG Release() override { return --refs; }
    // Logs every attempt, a failing one too. A mode other than the expected three flags adds "
    // ?mode" to the entry, which makes the log comparison fail. On success the double hands out
    // itself as the new storage, with a reference for the caller.
    HRESULT CreateStorage(const char16_t* name, DWORD mode, IStorage** out) override {
        std::string n;
        for (const char16_t* p = name; *p; ++p) n += static_cast<char>(*p);
        log.push_back("create " + n + (mode == (STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE) ? "" : " ?mode"));
        // Counts down per attempt: with failures at 1 the first attempt fails and the retry
        // succeeds, with 2 both fail.
        if (failures > 0) {
            --failures;
            return STG_E_MEDIUMFULL;
        }
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT Commit(DWORD) override {
        log.push_back("commit");
        return S_OK;
    }
    std::vector<std::string> log;
    int failures = 0;
    // Starts at 1 for the test's own reference.
    ULONG refs = 1;
};

TEST(RichEditOleCallbackTest, StorageNamesCommitsAndOneRetry) {
    StorageDouble root;
    auto* callback = new RichEditOleCallback(&root);
    EXPECT_EQ(root.refs, 2u);
    // Makes one GetNewStorage call with a fresh log and returns its result with what it asked of
    // the root. The storage is released at once, so the root's count is the same after each call.
    auto next = [&](int failures) {
        root.log.clear();
        root.failures = failures;
        IStorage* s = nullptr;
        HRESULT hr = callback->GetNewStorage(&s);
        if (s) s->Release();
        return std::make_pair(hr, root.log);
    };
    using Log = std::vector<std::string>;
    EXPECT_EQ(next(0), std::make_pair(S_OK, Log{"create REStorage_1"}));
    for (int i = 2; i < 100; ++i) ASSERT_EQ(next(0).second, Log{"create REStorage_" + std::to_string(i)});
    // Every hundredth name is preceded by a commit of the root.
    EXPECT_EQ(next(0), std::make_pair(S_OK, Log{"commit", "create REStorage_100"}));
    // A failed creation is followed by a commit and one more try under the same name.
    EXPECT_EQ(next(1), std::make_pair(S_OK, Log{"create REStorage_101", "commit", "create REStorage_101"}));
    // After a second failure the error goes back to the caller, but the number 102 is used up.
    EXPECT_EQ(next(2), std::make_pair(STG_E_MEDIUMFULL, Log{"create REStorage_102", "commit", "create REStorage_102"}));
    for (int i = 103; i < 200; ++i) next(0);
    // The failed 102 was counted too: without it this call would ask for 199 and make no commit.
    EXPECT_EQ(next(0).second, (Log{"commit", "create REStorage_200"}));

    struct Case {
        BOOL really;
        // The value 2 shows that any non-zero flag counts as a real transfer, not just TRUE.
        HRESULT want;
    } cases[] = {{TRUE, E_NOTIMPL}, {FALSE, S_OK}, {2, E_NOTIMPL}};
    for (const Case& c : cases) EXPECT_EQ(callback->QueryAcceptData(nullptr, nullptr, 0, c.really, nullptr), c.want);
    EXPECT_EQ(callback->GetClipboardData(nullptr, 0, nullptr), E_NOTIMPL);
    void* unknown = nullptr;
    EXPECT_EQ(callback->QueryInterface(IID_ITextDocument, &unknown), E_NOINTERFACE);
    ASSERT_EQ(callback->QueryInterface(IID_IRichEditOleCallback, &unknown), S_OK);
    // The successful QueryInterface added a reference, so two releases are needed: 2 to 1, then 1
    // to 0.
    EXPECT_EQ(callback->Release(), 1u);
    EXPECT_EQ(callback->Release(), 0u);
    EXPECT_EQ(root.refs, 1u) << "the root goes with the callback";
}

TEST(FolderStorageTest, SubStoragesAreFoldersAndTheRootGoesWithItsLastReference) {
    testsupport::TempDir tmp;
    // Needed only while the root folder is made; from then on the test works with the path taken
    // from the root.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    FolderStorage* root = FolderStorage::CreateTemporary();
    unsetenv("TMPDIR");
    ASSERT_NE(root, nullptr);
    // A copy, because the path is still checked after the root object is gone.
    const std::string path = root->Path();
    IStorage* sub = nullptr;
    const DWORD mode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
    ASSERT_EQ(root->CreateStorage(u"REStorage_1", mode, &sub), S_OK);
    testsupport::writeFile(path + "/REStorage_1/data", "x");
    sub->Release();
    EXPECT_TRUE(testsupport::exists(path + "/REStorage_1/data")) << "a sub-storage stays with its root";
    ASSERT_EQ(root->CreateStorage(u"REStorage_1", mode, &sub), S_OK);
    EXPECT_FALSE(testsupport::exists(path + "/REStorage_1/data")) << "STGM_CREATE replaces";
    sub->Release();
    // Without STGM_CREATE an existing folder is not replaced, and the call fails.
    EXPECT_EQ(root->CreateStorage(u"REStorage_1", STGM_READWRITE, &sub), STG_E_ACCESSDENIED);
    // None of these names a direct child folder: the empty name and "." mean the root itself, ".."
    // its parent, and "a/b" something a level deeper.
    for (const char16_t* bad : {u"", u".", u"..", u"a/b"}) EXPECT_EQ(root->CreateStorage(bad, mode, &sub), E_INVALIDARG);
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    // A link inside is removed, never followed.
    testsupport::TempDir outside;
    testsupport::writeFile(outside.file("keep"), "keep");
    ASSERT_EQ(symlink(outside.path().c_str(), (path + "/link").c_str()), 0);
    // The last reference goes, and the folder with its contents. The file behind the link must
    // survive, which shows that the removal did not descend through it.
    root->Release();
    EXPECT_FALSE(testsupport::exists(path));
    EXPECT_TRUE(testsupport::exists(outside.file("keep")));
}

}  // namespace
