/*
 * Exercises the building blocks that carry drag data: global memory blocks, the storage mediums
 * that hold them, and clipboard formats registered by name. A block is allocated, measured,
 * locked, filled and freed, and a medium is then given such a block so that releasing it shows who
 * frees the memory. The formats test stands apart and uses only names and ids. None of it needs a
 * display or a window.
 */
#include "dnd/data.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DndData, GlobalBlocksKeepTheirSizeAndZeroFill) {
    struct Case {
        dnd::UINT flags;
        size_t bytes;
    } cases[] = {{dnd::GMEM_ZEROINIT, 0}, {dnd::GMEM_ZEROINIT, 1}, {dnd::GHND, 4097}, {dnd::GMEM_FIXED, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        dnd::HGLOBAL block = dnd::GlobalAlloc(c.flags, c.bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(dnd::GlobalSize(block), c.bytes);
        auto* p = static_cast<unsigned char*>(dnd::GlobalLock(block));
        ASSERT_NE(p, nullptr);
        if (c.flags & dnd::GMEM_ZEROINIT) {
            for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(p[i], 0) << i;
        }
        // Writes to the whole block, so one allocated shorter than GlobalSize reports shows up
        // under a memory checker.
        memset(p, 0xAB, c.bytes);
        EXPECT_TRUE(dnd::GlobalUnlock(block));
        EXPECT_EQ(dnd::GlobalFree(block), nullptr);
    }
    EXPECT_EQ(dnd::GlobalSize(nullptr), 0u);
    EXPECT_EQ(dnd::GlobalFree(nullptr), nullptr);
    // No allocator can meet this size, and any bookkeeping added to it would wrap round to a small
    // number, so the call must give null.
    EXPECT_EQ(dnd::GlobalAlloc(dnd::GHND, SIZE_MAX), nullptr);
}

class Counted : public SOUI::IUnknown {
public:
    SOUI::HRESULT QueryInterface(SOUI::REFIID, void**) override { return SOUI::E_NOINTERFACE; }
    SOUI::ULONG AddRef() override { return ++refs; }
    // Only counts and never deletes, because the object lives on the test's stack.
    SOUI::ULONG Release() override { return --refs; }
    int refs = 1;
};

TEST(DndData, ReleaseStgMediumFreesWhatItHoldsOrItsReleaseObject) {
    dnd::STGMEDIUM m;
    m.tymed = dnd::TYMED_HGLOBAL;
    m.hGlobal = dnd::GlobalAlloc(dnd::GHND, 10);
    dnd::ReleaseStgMedium(&m);  // freed: the sanitizer reports a leak otherwise
    EXPECT_EQ(m.tymed, dnd::TYMED_NULL);
    EXPECT_EQ(m.hGlobal, nullptr);

    Counted owner;
    dnd::HGLOBAL kept = dnd::GlobalAlloc(dnd::GHND, 10);
    m.tymed = dnd::TYMED_HGLOBAL;
    m.hGlobal = kept;
    m.pUnkForRelease = &owner;
    dnd::ReleaseStgMedium(&m);
    // One release takes the count from 1 to 0.
    EXPECT_EQ(owner.refs, 0);
    EXPECT_EQ(dnd::GlobalSize(kept), 10u) << "the release object owns the data";
    dnd::GlobalFree(kept);

    m.tymed = dnd::TYMED_FILE;
    m.lpszFileName = static_cast<char16_t*>(dnd::CoTaskMemAlloc(8 * sizeof(char16_t)));
    dnd::ReleaseStgMedium(&m);
    dnd::ReleaseStgMedium(nullptr);
}

TEST(DndData, FormatsRegisteredByName) {
    SOUI::CLIPFORMAT html = dnd::RegisterClipboardFormat(u"HTML Format");
    // Registered formats use ids from 0xC000 up, which keeps them apart from the predefined ones.
    EXPECT_GE(html, 0xC000);
    EXPECT_EQ(dnd::RegisterClipboardFormat(u"html format"), html);
    SOUI::CLIPFORMAT other = dnd::RegisterClipboardFormat(u"FileGroupDescriptorW");
    EXPECT_NE(other, html);
    EXPECT_EQ(dnd::GetClipboardFormatName(html), u"HTML Format");
    // A predefined format has no registered name, so the answer is empty.
    EXPECT_EQ(dnd::GetClipboardFormatName(dnd::CF_UNICODETEXT), u"");
    EXPECT_EQ(dnd::RegisterClipboardFormat(u""), 0);
}

}  // namespace
