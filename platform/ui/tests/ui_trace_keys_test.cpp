// Traces, lock keys and the rich edit's own messages under the headless backend.
#include "soui/headless.h"
#include "soui/ole.h"
#include "soui/soui.h"
#include "soui/trace.h"

#include <gtest/gtest.h>

#include <thread>

using namespace SOUI;

namespace {

TEST(UiTrace, OneLinePerCallToTheSink) {
    std::vector<std::string> lines;
    SetTraceSink([&](const std::string& l) { lines.push_back(l); });
    STraceA("char:%d", 122);
    // The sink gets the line without its trailing newline.
    STraceA("quit message loop\n");
    // In the wide version %s takes a UTF-16 string and %hs a narrow one. 255 prints as ff, and %%
    // as a single percent sign.
    STraceW(u"%s=%d %hs %x%%", u"课件", -3, "utf8", 255u);
    // Widths pad with spaces: %5d puts three before 42, and %-4s puts two after ab.
    STraceW(u"%5d|%-4s|%c", 42, u"ab", static_cast<int>(u'字'));
    std::thread other([] { STraceA("from %s", "another thread"); });
    // The join comes before lines is read, so the vector needs no lock.
    other.join();
    // Removes the sink, which refers to the local vector; the next trace must not appear in the
    // list.
    SetTraceSink(nullptr);
    STraceA("to stderr, not the old sink");
    EXPECT_EQ(lines, (std::vector<std::string>{"char:122", "quit message loop", "课件=-3 utf8 ff%", "   42|ab  |字",
                                               "from another thread"}));
}

TEST(UiKeys, LockKeysAreToggledByTheDriverAndReadInTheLowBit) {
    SApplication app(BackendKind::Headless);
    HeadlessDriver driver(app);
    // caps and num are the states expected after the step. The steps build on each other: caps
    // lock stays on while num lock is switched on, and num lock stays on when caps lock goes off.
    struct Case {
        UINT vk;
        bool on;
        SHORT caps, num;
    } cases[] = {{VK_CAPITAL, true, 1, 0}, {VK_NUMLOCK, true, 1, 1}, {VK_CAPITAL, false, 0, 1}, {VK_NUMLOCK, false, 0, 0}};
    for (const Case& c : cases) {
        driver.SetLockKey(c.vk, c.on);
        // Comparing the whole value, not just the low bit, also checks that the high bit, which
        // means held down, is clear.
        EXPECT_EQ(GetKeyState(VK_CAPITAL), c.caps);
        EXPECT_EQ(GetKeyState(VK_NUMLOCK), c.num);
        EXPECT_EQ(GetKeyState(VK_SHIFT), 0) << "a lock is not a held key";
    }
    EXPECT_EQ(VK_F11, 122u);
    EXPECT_EQ(VK_F12, 123u);
}

TEST(UiRichEdit, OwnMessagesAndTheCallbacksReference) {
    SApplication app(BackendKind::Headless);
    // A stub in which only the reference count matters. The objects live on the stack, so Release
    // counts down without deleting.
    struct Callback : IRichEditOleCallback {
        HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return ++refs; }
        ULONG Release() override { return --refs; }
        HRESULT GetNewStorage(IStorage**) override { return E_NOTIMPL; }
        HRESULT GetInPlaceContext(void**, void**, void*) override { return S_OK; }
        HRESULT ShowContainerUI(BOOL) override { return S_OK; }
        HRESULT QueryInsertObject(GUID*, IStorage*, LONG) override { return S_OK; }
        HRESULT DeleteObject(IOleObject*) override { return S_OK; }
        HRESULT QueryAcceptData(IDataObject*, CLIPFORMAT*, DWORD, BOOL, HGLOBAL) override { return S_OK; }
        HRESULT ContextSensitiveHelp(BOOL) override { return S_OK; }
        HRESULT GetClipboardData(CHARRANGE*, DWORD, IDataObject**) override { return E_NOTIMPL; }
        HRESULT GetDragDropEffect(BOOL, DWORD, DWORD*) override { return S_OK; }
        HRESULT GetContextMenu(std::uint16_t, IOleObject*, CHARRANGE*, void**) override { return S_OK; }
        // Starts at 1 for the test's own reference; a control that holds the callback brings it to
        // 2.
        ULONG refs = 1;
    } first, second;
    ITextDocument* doc = nullptr;
    {
        auto edit = std::make_unique<SRichEdit>();
        edit->SetWindowText(u"abc 课件");
        IRichEditOle* ole = nullptr;
        ASSERT_TRUE(edit->SSendMessage(EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole)));
        ASSERT_EQ(ole->QueryInterface(IID_ITextDocument, reinterpret_cast<void**>(&doc)), S_OK);
        // The document obtained above holds its own reference, so the OLE interface can go while
        // doc stays usable.
        ole->Release();
        struct Case {
            // The text has six UTF-16 units. Positions are clamped to 0..6, so (-5, 100) gives 0
            // to 6, and a reversed pair is put in order, so (4, 1) gives 1 to 4.
            LONG first, limit, start, end;
        } cases[] = {{0x3FFFFFFF, 0x3FFFFFFF, 6, 6}, {0, 2, 0, 2}, {-5, 100, 0, 6}, {4, 1, 1, 4}};
        for (const Case& c : cases) {
            ITextRange* r = nullptr;
            ASSERT_EQ(doc->Range(c.first, c.limit, &r), S_OK);
            // Start at -1, so a getter that writes nothing shows up as a mismatch.
            LONG s = -1, e = -1;
            r->GetStart(&s);
            r->GetEnd(&e);
            EXPECT_EQ(std::make_pair(s, e), std::make_pair(c.start, c.end)) << c.first << "," << c.limit;
            r->Release();
        }

        EXPECT_EQ(edit->SSendMessage(EM_SETLANGOPTIONS, 0, IMF_UIFONTS), TRUE);
        EXPECT_EQ(edit->SSendMessage(EM_GETLANGOPTIONS), static_cast<LRESULT>(IMF_UIFONTS));
        // The first value holds the new bits and the second the mask of bits to change. The 0x1
        // bit is outside the mask here and is ignored; the result is the style after the call.
        EXPECT_EQ(edit->SSendMessage(EM_SETEDITSTYLE, SES_USECTF | 0x1, SES_USECTF), static_cast<LRESULT>(SES_USECTF));
        EXPECT_EQ(edit->SSendMessage(EM_SETEDITSTYLE, 0, 0x1), static_cast<LRESULT>(SES_USECTF)) << "outside the mask";

        edit->SSendMessage(EM_SETOLECALLBACK, 0, reinterpret_cast<LPARAM>(static_cast<IRichEditOleCallback*>(&first)));
        EXPECT_EQ(first.refs, 2u);
        // Setting a new callback takes a reference on it and releases the one held on the previous
        // callback.
        edit->SSendMessage(EM_SETOLECALLBACK, 0, reinterpret_cast<LPARAM>(static_cast<IRichEditOleCallback*>(&second)));
        EXPECT_EQ(first.refs, 1u) << "the old one is let go";
        EXPECT_EQ(second.refs, 2u);
        EXPECT_EQ(edit->TextServicesMessage(WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 5), 0), 0);
    }
    EXPECT_EQ(second.refs, 1u) << "released with the control";
    ITextRange* r = nullptr;
    // The control was destroyed at the end of the block above, but the test's reference keeps the
    // document callable: Range still succeeds, and its end is clamped to 0.
    ASSERT_EQ(doc->Range(0, 10, &r), S_OK);
    LONG e = -1;
    r->GetEnd(&e);
    EXPECT_EQ(e, 0) << "a document kept past its control is empty";
    r->Release();
    doc->Release();
}

}  // namespace
