// Drag and drop between the system side and the browser's drag data.
#include "drag_drop.h"

#include "browser_handler.h"
#include "soui/headless.h"
#include "soui/soui.h"
#include "web_view_input_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace SOUI;

namespace {

std::string Str(const CefString& s) { return s.ToString(); }

// The bytes of a format the data object gives, "" with its code when it has none.
std::string BytesOf(IDataObject* data, CLIPFORMAT format, HRESULT* hr = nullptr) {
    // Apart from the format the request keeps its defaults. The code goes to the caller before the
    // early return, because after a refusal the medium holds nothing to read or release.
    dnd::FORMATETC f;
    f.cfFormat = format;
    dnd::STGMEDIUM m;
    HRESULT r = data->GetData(&f, &m);
    if (hr) *hr = r;
    if (r != S_OK) return "";
    // The length is that of the block, not of a string in it, so inner zeros and the closing
    // terminator stay in the result, and expected values have to include them.
    std::string out(static_cast<const char*>(dnd::GlobalLock(m.hGlobal)), dnd::GlobalSize(m.hGlobal));
    dnd::GlobalUnlock(m.hGlobal);
    // The received medium belongs to the receiver; the bytes are copied out before this frees
    // them.
    dnd::ReleaseStgMedium(&m);
    return out;
}

// Two bytes make one unit, an odd last byte is dropped, and the terminator stays as a last u'\0'.
// Comparisons therefore add one to the expected text.
std::u16string Utf16Z(const std::string& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    std::memcpy(&s[0], bytes.data(), s.size() * 2);
    return s;
}

std::vector<CLIPFORMAT> FormatsOf(IDataObject* data) {
    std::vector<CLIPFORMAT> out;
    IEnumFORMATETC* e = nullptr;
    // An object without formats refuses the enumeration, so an empty list also stands for that
    // refusal. Call EnumFormatEtc directly to see the code.
    if (data->EnumFormatEtc(DATADIR_GET, &e) != S_OK) return out;
    dnd::FORMATETC f;
    while (e->Next(1, &f, nullptr) == S_OK) out.push_back(f.cfFormat);
    e->Release();
    return out;
}

// A data object offering the given blocks (any format) for a drop from outside.
IDataObject* Offer(const std::vector<std::pair<CLIPFORMAT, dnd::HGLOBAL>>& blocks) {
    // The two lists run in parallel: the format at an index describes the medium at the same
    // index. The caller gets one reference and ends with Release on the object; the blocks go with
    // it and are not freed by the tests.
    std::vector<dnd::FORMATETC> formats;
    std::vector<dnd::STGMEDIUM> media;
    for (auto& b : blocks) {
        dnd::FORMATETC f;
        f.cfFormat = b.first;
        formats.push_back(f);
        dnd::STGMEDIUM m;
        m.tymed = dnd::TYMED_HGLOBAL;
        m.hGlobal = b.second;
        media.push_back(m);
    }
    return new DataObjectWin(formats, media);
}

// The block is exactly as long as asked, which the size checks on cut blocks rely on. With size 0
// nothing is copied, so bytes may then be null.
dnd::HGLOBAL Block(const void* bytes, size_t size) {
    dnd::HGLOBAL h = dnd::GlobalAlloc(dnd::GMEM_ZEROINIT, size);
    if (size) std::memcpy(dnd::GlobalLock(h), bytes, size);
    return h;
}
// The terminator is counted in: u"wide" takes (4 + 1) * 2 = 10 bytes.
dnd::HGLOBAL Text16(const std::u16string& s) { return Block(s.c_str(), (s.size() + 1) * 2); }
dnd::HGLOBAL Text8(const std::string& s) { return Block(s.c_str(), s.size() + 1); }

// Offsets count bytes from the start of the whole text. The header lines take 13 + 22 + 20 + 26 +
// 24 = 105 bytes, and the 36 bytes up to the end of the start comment put the fragment at 141.
// Three bytes later it ends at 144, and 36 closing bytes bring the total to 180.
TEST(CfHtml, AThreeByteFragmentWithAndWithoutBaseAddress) {
    const std::string plain = MakeCfHtml("<b>", "");
    EXPECT_EQ(plain.size(), 180u);
    EXPECT_EQ(plain.substr(0, 105),
              "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000180\r\nStartFragment:0000000141\r\n"
              "EndFragment:0000000144\r\n");
    EXPECT_EQ(plain.substr(105), "<html>\r\n<body>\r\n<!--StartFragment--><b><!--EndFragment-->\r\n</body>\r\n</html>");
    EXPECT_EQ(plain.substr(141, 3), "<b>");

    // The SourceURL line adds 10 + 9 + 2 = 21 bytes to the header, so all four offsets move by 21:
    // 105 to 126, 180 to 201, 141 to 162 and 144 to 165.
    const std::string based = MakeCfHtml("<b>", "http://x/");  // 9-byte address: StartHTML 126
    EXPECT_NE(based.find("StartHTML:0000000126\r\nEndHTML:0000000201\r\nStartFragment:0000000162\r\n"
                         "EndFragment:0000000165\r\nSourceURL:http://x/\r\n<html>"),
              std::string::npos);
    EXPECT_EQ(based.size(), 201u);
    EXPECT_EQ(based.substr(162, 3), "<b>");
    // Without a fragment no document is made, even when there is a base address.
    EXPECT_EQ(MakeCfHtml("", "http://x/"), "");

    std::string fragment, base;
    ExtractCfHtmlFragment(based, &fragment, &base);
    EXPECT_EQ(fragment, "<b>");
    EXPECT_EQ(base, "http://x/\r") << "the carriage return before the line feed stays";
}

// Header offsets include the header itself. In the "xyz" case the two lines take 21 + 19 = 40
// bytes, so 40 to 43 picks the three bytes before the html tag. In the "abc" case 13 + 26 + 24 =
// 63 does the same with ten-digit numbers.
TEST(CfHtml, ParsingFindsTheFragmentByCommentsOrHeaderAndRefusesCorruptOffsets) {
    struct Case {
        const char* doc;
        const char* fragment;
    } cases[] = {
        // Comments win over the header's numbers.
        {"StartFragment:0000000001\r\nEndFragment:0000000002\r\n<html><body><!--StartFragment -->hi<!--EndFragment-->"
         "</body></html>", "hi"},
        // No end comment: up to the last "<".
        {"<html><!--StartFragment-->ab</html>", "ab"},
        // No comments: the header's offsets.
        {"StartFragment:00040\r\nEndFragment:00043\r\nxyz<html>abc</html>", "xyz"},
        {"Version:0.9\r\nStartFragment:0000000063\r\nEndFragment:0000000066\r\nabc", "abc"},
        // Corrupt offsets give an empty fragment.
        {"StartFragment:50\r\nEndFragment:10\r\n<html>x</html>", ""},
        {"StartFragment:10\r\nEndFragment:99999\r\n<html>x</html>", ""},
        {"StartFragment:-5\r\nEndFragment:3\r\n<html>x</html>", ""},
        {"StartFragment:5\r\n<html>x</html>", ""},
        {"<html><!--StartFragment", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        // Starting from "unset" tells a fragment that was cleared from one the parser never wrote;
        // the corrupt cases must give the former.
        std::string fragment = "unset", base;
        ExtractCfHtmlFragment(c.doc, &fragment, &base);
        EXPECT_EQ(fragment, c.fragment) << c.doc;
    }
}

// Copy is bit 1 on both sides, but link is operation 2 and effect 4, and move is operation 16 and
// effect 2. So 19 = 1 + 2 + 16 becomes 1 + 4 + 2 = 7, while generic and delete have no effect to
// map to and give 0.
TEST(DragEffects, OperationsAndEffectsMapBitByBit) {
    struct Case {
        uint32_t ops;
        DWORD effect;
    } cases[] = {{0, 0}, {1, 1}, {2, 4}, {16, 2}, {19, 7}, {DRAG_OPERATION_GENERIC | DRAG_OPERATION_DELETE, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(DropEffectFromDragOperations(c.ops), c.effect) << c.ops;
        // The way back can restore just the three mapped bits, hence the mask 19 = 1 + 2 + 16.
        EXPECT_EQ(DragOperationsFromDropEffect(c.effect), c.ops & 19u) << c.effect;
    }
    // Effect bits other than copy, move and link are dropped, not passed on as operations.
    EXPECT_EQ(DragOperationsFromDropEffect(0x80000000u | 8u), 0u);
}

TEST(DragDataObject, FormatsComeInOrderAndGetDataGivesFreshCopies) {
    CefRefPtr<CefDragData> d = CefDragData::Create();
    d->SetFragmentText("héllo");
    d->SetLinkURL("http://l/");
    d->SetLinkTitle("T");
    d->SetFragmentHtml("<i>x</i>");
    IDataObject* data = nullptr;
    // Only a link counts: drag data with a link address is a link.
    ASSERT_TRUE(MakeDataObjectFromDragData(d, &data));
    const std::vector<CLIPFORMAT> want{dnd::CF_UNICODETEXT, LinkFormat(), HtmlFormat()};
    EXPECT_EQ(FormatsOf(data), want);
    EXPECT_EQ(Utf16Z(BytesOf(data, dnd::CF_UNICODETEXT)), std::u16string(u"héllo") + u'\0');
    // The link block holds address, line feed and title in one UTF-16 text, which is the layout
    // the reading side splits again.
    EXPECT_EQ(Utf16Z(BytesOf(data, LinkFormat())), std::u16string(u"http://l/\nT") + u'\0');
    const std::string html = BytesOf(data, HtmlFormat());
    // The HTML block is 8-bit text with a single zero byte after the document, and that byte is
    // not counted in the header's offsets.
    EXPECT_EQ(html, MakeCfHtml("<i>x</i>", "") + '\0');

    // Each GetData is a copy of its own: changing one leaves the next intact.
    dnd::FORMATETC f;
    f.cfFormat = dnd::CF_UNICODETEXT;
    dnd::STGMEDIUM a, b;
    ASSERT_EQ(data->GetData(&f, &a), S_OK);
    ASSERT_EQ(data->GetData(&f, &b), S_OK);
    EXPECT_NE(a.hGlobal, b.hGlobal);
    // Wiping the whole first block would show in the second if the two shared memory.
    std::memset(dnd::GlobalLock(a.hGlobal), 0, dnd::GlobalSize(a.hGlobal));
    EXPECT_EQ(static_cast<const char16_t*>(dnd::GlobalLock(b.hGlobal))[0], u'h');
    // A null pUnkForRelease means that ReleaseStgMedium frees the block itself, so the receiver
    // owns it outright.
    EXPECT_EQ(a.pUnkForRelease, nullptr);
    dnd::ReleaseStgMedium(&a);
    dnd::ReleaseStgMedium(&b);

    // Missing formats, other media kinds and other aspects are refused.
    HRESULT hr = S_OK;
    BytesOf(data, dnd::CF_HDROP, &hr);
    EXPECT_EQ(hr, DV_E_FORMATETC);
    f.tymed = dnd::TYMED_ISTREAM;
    EXPECT_EQ(data->QueryGetData(&f), DV_E_FORMATETC);
    f.tymed = dnd::TYMED_HGLOBAL;
    f.dwAspect = 4;
    EXPECT_EQ(data->QueryGetData(&f), DV_E_FORMATETC);
    f.dwAspect = dnd::DVASPECT_CONTENT;
    // One field was spoiled at a time and then put back. Success here shows that the refusals came
    // from those fields and not from the rest of the request.
    EXPECT_EQ(data->QueryGetData(&f), S_OK);
    int td = 7;
    dnd::FORMATETC canon;
    // The pointer starts non-null so that the check below can see the call clear it, even though
    // the call itself is refused.
    canon.ptd = &td;
    EXPECT_EQ(data->GetCanonicalFormatEtc(&f, &canon), E_NOTIMPL);
    EXPECT_EQ(canon.ptd, nullptr);
    EXPECT_EQ(data->SetData(&f, &a, 0), E_NOTIMPL);
    void* itf = nullptr;
    EXPECT_EQ(data->QueryInterface(IID_IDropTarget, &itf), E_NOINTERFACE);
    ASSERT_EQ(data->QueryInterface(IID_IDataObject, &itf), S_OK);
    // The successful QueryInterface added a reference to the one from creation, so two releases
    // are needed and the counts go 1, then 0.
    EXPECT_EQ(data->Release(), 1u);
    EXPECT_EQ(data->Release(), 0u);

    // A link without an address, and nothing at all, give no formats.
    CefRefPtr<CefDragData> empty = CefDragData::Create();
    empty->SetLinkTitle("only a title");
    // Making the object succeeds even with nothing to offer; the lack shows up later, when its
    // formats are enumerated.
    ASSERT_TRUE(MakeDataObjectFromDragData(empty, &data));
    EXPECT_TRUE(FormatsOf(data).empty());
    IEnumFORMATETC* e = nullptr;
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, &e), E_INVALIDARG);
    data->Release();
}

// The name field has 260 units, one of them for the terminator, which leaves 259. The three names
// lie below, at and above that limit.
TEST(DragDataObject, FileContentsGoWithADescriptorCutTo259Units) {
    struct Case {
        std::u16string name;
        size_t kept;
    } cases[] = {{u"a.txt", 5}, {std::u16string(259, u'n'), 259}, {std::u16string(300, u'n'), 259}};
    for (const Case& c : cases) {
        CefRefPtr<CefDragData> d = CefDragData::Create();
        // The explicit length keeps the zero inside the contents: 4 + 1 + 5 = 10 bytes. Built from
        // the bare literal, the string would stop after "file".
        d->SetFileContents(c.name, std::string("file\0bytes", 10));
        IDataObject* data = nullptr;
        ASSERT_TRUE(MakeDataObjectFromDragData(d, &data));
        const std::vector<CLIPFORMAT> want{FileDescriptorFormat(), FileContentsFormat()};
        EXPECT_EQ(FormatsOf(data), want);
        const std::string group = BytesOf(data, FileDescriptorFormat());
        // A 4-byte count and one 592-byte descriptor make 596. This has to be an ASSERT, because
        // the copy below reads a full structure out of the string.
        ASSERT_EQ(group.size(), 596u);
        dnd::FILEGROUPDESCRIPTORW g;
        std::memcpy(&g, group.data(), sizeof g);
        EXPECT_EQ(g.cItems, 1u);
        EXPECT_EQ(g.fgd[0].dwFlags, dnd::FD_LINKUI);
        EXPECT_EQ(std::u16string(g.fgd[0].cFileName), c.name.substr(0, c.kept));
        // The flags hold FD_LINKUI alone, so the size field is not marked as filled in and stays
        // 0. The length of the contents comes from their own block.
        EXPECT_EQ(g.fgd[0].nFileSizeLow, 0u);
        EXPECT_EQ(BytesOf(data, FileContentsFormat()), std::string("file\0bytes", 10));
        data->Release();
    }
}

TEST(DragDataObject, ReadingTakesEveryKnownFormatAndSkipsTheRest) {
    const std::string doc = MakeCfHtml("<u>z</u>", "http://b/");
    IDataObject* data = Offer({{dnd::CF_UNICODETEXT, Text16(u"wide")},
                               {LinkFormat(), Text16(u"http://a/\nline\ntitle")},
                               {HtmlFormat(), Text8(doc)},
                               {dnd::CF_LOCALE, Text8("ignored")},
                               {dnd::CF_HDROP, dnd::MakeFileDropBlock({u"C:\\docs\\a.txt", u"/home/u/b.png", u"plain"})}});
    CefRefPtr<CefDragData> d = ReadDragDataFromDataObject(data);
    data->Release();
    EXPECT_EQ(Str(d->GetFragmentText()), "wide");
    EXPECT_EQ(Str(d->GetLinkURL()), "http://a/\nline") << "split at the last line feed";
    EXPECT_EQ(Str(d->GetLinkTitle()), "title");
    EXPECT_EQ(Str(d->GetFragmentHtml()), "<u>z</u>");
    EXPECT_EQ(Str(d->GetFragmentBaseURL()), "http://b/\r");
    std::vector<CefString> paths, names;
    d->GetFilePaths(paths);
    d->GetFileNames(names);
    // The count must hold before the entries are indexed. The names below are what follows the
    // last separator, backslash or slash, and a path without one is its own name.
    ASSERT_EQ(paths.size(), 3u) << "one file per name in the block";
    EXPECT_EQ(Str(paths[0]), "C:\\docs\\a.txt");
    EXPECT_EQ(Str(names[0]), "a.txt");
    EXPECT_EQ(Str(names[1]), "b.png");
    EXPECT_EQ(Str(names[2]), "plain");

    // ANSI text is read as UTF-8; a link without a line feed is address and title.
    data = Offer({{dnd::CF_TEXT, Text8("ütf")}, {LinkFormat(), Text16(u"http://only/")}});
    d = ReadDragDataFromDataObject(data);
    data->Release();
    EXPECT_EQ(Str(d->GetFragmentText()), "ütf");
    EXPECT_EQ(Str(d->GetLinkURL()), "http://only/");
    EXPECT_EQ(Str(d->GetLinkTitle()), "http://only/");

    // Nothing readable: empty drag data, never null.
    EXPECT_TRUE(ReadDragDataFromDataObject(nullptr));
}

// Index 0xFFFFFFFF asks for the number of files; another index copies that name and returns its
// length without the terminator. A block that fails the checks reports no files, and so does an
// index past the last name.
TEST(DragDataObject, FileDropBlocksAreCheckedAgainstTheirSize) {
    dnd::HDROP good = dnd::MakeFileDropBlock({u"/a", u"/bb"});
    EXPECT_EQ(dnd::DragQueryFileW(good, 0xFFFFFFFFu, nullptr, 0), 2u);
    char16_t buf[8];
    EXPECT_EQ(dnd::DragQueryFileW(good, 1, buf, 8), 3u);
    EXPECT_EQ(std::u16string(buf), u"/bb");
    // A buffer of 2 units holds one character and the terminator, so "/bb" comes back as "/".
    EXPECT_EQ(dnd::DragQueryFileW(good, 1, buf, 2), 1u) << "cut to the buffer";
    EXPECT_EQ(std::u16string(buf), u"/");
    EXPECT_EQ(dnd::DragQueryFileW(good, 2, buf, 8), 0u);
    // The last terminator cut off: the block is refused as a whole.
    const size_t size = dnd::GlobalSize(good);
    // The list ends with the terminator of "/bb" and the empty name that closes it. Those are two
    // UTF-16 units, so 4 bytes less removes both.
    dnd::HGLOBAL cut = Block(dnd::GlobalLock(good), size - 4);
    EXPECT_EQ(dnd::DragQueryFileW(cut, 0xFFFFFFFFu, nullptr, 0), 0u);
    // A list offset beyond the block.
    dnd::HGLOBAL wild = Block(dnd::GlobalLock(good), size);
    // The first 32-bit field of a file-drop block is the distance from its start to the names.
    static_cast<std::uint32_t*>(dnd::GlobalLock(wild))[0] = 1000;
    EXPECT_EQ(dnd::DragQueryFileW(wild, 0xFFFFFFFFu, nullptr, 0), 0u);
    // Three bytes are shorter than the block's header, so not even its fields could be read.
    dnd::HGLOBAL text = Text8("ab");
    EXPECT_EQ(dnd::DragQueryFileW(text, 0xFFFFFFFFu, nullptr, 0), 0u);
    dnd::DragFinish(text);
    dnd::DragFinish(good);
    dnd::DragFinish(cut);
    dnd::DragFinish(wild);
}

TEST(DragEnumerator, NextSkipResetAndClone) {
    EXPECT_EQ(CreateFormatEnumerator(0, nullptr, nullptr), E_INVALIDARG);
    dnd::FORMATETC fs[3];
    fs[0].cfFormat = 1;
    fs[1].cfFormat = 2;
    fs[2].cfFormat = 3;
    unsigned char device[kTargetDeviceHeaderBytes] = {9, 8, 7};
    // Just the second format carries a device block, so copies of it have to be freed where that
    // format is fetched, and the others leave a null pointer.
    fs[1].ptd = device;
    IEnumFORMATETC* e = nullptr;
    EXPECT_EQ(CreateFormatEnumerator(0, fs, &e), E_INVALIDARG);
    EXPECT_EQ(CreateFormatEnumerator(3, fs, nullptr), E_INVALIDARG);
    ASSERT_EQ(CreateFormatEnumerator(3, fs, &e), S_OK);
    dnd::FORMATETC got[4];
    ULONG n = 99;
    EXPECT_EQ(e->Next(2, got, &n), S_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(got[1].cfFormat, 2);
    ASSERT_NE(got[1].ptd, nullptr);
    EXPECT_NE(got[1].ptd, static_cast<void*>(device)) << "the device block is copied";
    EXPECT_EQ(static_cast<unsigned char*>(got[1].ptd)[2], 7);
    // The enumerator allocates the device copy as task memory and hands it over; the receiver
    // frees it after each fetch, as again at the end of this test.
    dnd::CoTaskMemFree(got[1].ptd);
    IEnumFORMATETC* clone = nullptr;
    // Two of three formats are consumed at this point, so the clone also has the third one next.
    // Reading on in the original must not move it.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    // Two are asked for and one is left: the call still delivers it, but says S_FALSE with a count
    // of 1.
    EXPECT_EQ(e->Next(2, got, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(got[0].cfFormat, 3);
    EXPECT_EQ(clone->Next(1, got, nullptr), S_OK) << "the clone starts where the original was";
    EXPECT_EQ(got[0].cfFormat, 3);
    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping exactly to the end is a success; one step beyond it is S_FALSE.
    EXPECT_EQ(e->Skip(3), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    e->Reset();
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0].cfFormat, 2);
    dnd::CoTaskMemFree(got[0].ptd);
    clone->Release();
    e->Release();
}

// What the drop target hands the view.
class Sink : public DragEvents {
public:
    // The text logged is for example "enter 15,25 mod18 ops17": client position, modifier flags
    // and allowed operations. The drag data arrives with this call alone, so it is kept here for
    // the checks.
    int OnDragEnter(CefRefPtr<CefDragData> d, CefMouseEvent e, int ops) override {
        data = d;
        log.push_back("enter " + Point(e) + " ops" + std::to_string(ops));
        return answer;
    }
    int OnDragOver(CefMouseEvent e, int ops) override {
        log.push_back("over " + Point(e) + " ops" + std::to_string(ops));
        return answer;
    }
    void OnDragLeave() override { log.push_back("leave"); }
    int OnDrop(CefMouseEvent e, int ops) override {
        log.push_back("drop " + Point(e) + " ops" + std::to_string(ops));
        return answer;
    }
    static std::string Point(const CefMouseEvent& e) {
        return std::to_string(e.x) + "," + std::to_string(e.y) + " mod" + std::to_string(e.modifiers);
    }
    CefRefPtr<CefDragData> data;
    std::vector<std::string> log;
    // Operations returned from enter, over and drop; the target has to translate them into the
    // effect it reports. A test may change it between calls.
    int answer = DRAG_OPERATION_COPY;
};

// Reports all keys as up, so the expected modifiers do not depend on the keyboard of the machine.
SHORT NoKeys(int) { return 0; }

class DropTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetKeyStateForTesting(&NoKeys);
        // This window spans x from 40 to 440 and the other starts at 500, so they never overlap
        // and a scripted point belongs to one of them.
        host.Create(nullptr, 40, 50, 400, 300);
        other.Create(nullptr, 500, 50, 200, 200);
    }
    void TearDown() override {
        // The input hook, the registration and the key-state hook outlive a test unless they are
        // undone here. Revoking also drops the registration's reference while the sink still
        // exists; in tests that registered nothing its refusal is ignored.
        dnd::SetDragInput(nullptr);
        dnd::RevokeDragDrop(host.m_hWnd);
        SetKeyStateForTesting(nullptr);
    }
    // Steps handed to the running drag loop, one per call.
    void Script(std::vector<dnd::DragStep> steps) {
        // The queue is shared because the function object may be copied: with a queue in each
        // copy, steps taken from one would still be waiting in another.
        auto queue = std::make_shared<std::deque<dnd::DragStep>>(steps.begin(), steps.end());
        dnd::SetDragInput([queue] {
            dnd::DragStep s;
            // A script that has run out answers Escape, so the drag loop ends instead of waiting
            // forever.
            s.kind = dnd::DragStep::Escape;
            if (!queue->empty()) {
                s = queue->front();
                queue->pop_front();
            }
            return s;
        });
    }
    // Takes client coordinates and stores screen ones, as real pointer input would. The left
    // button counts as held by default, since a drag without it would be a drop.
    dnd::DragStep Over(SHostWnd& w, int x, int y, DWORD keys = MK_LBUTTON) {
        CPoint p(x, y);
        ClientToScreen(w.m_hWnd, &p);
        dnd::DragStep s;
        s.window = w.m_hWnd;
        s.screen.x = p.x;
        s.screen.y = p.y;
        s.keyState = keys;
        return s;
    }
    // Carries no window, position or keys. A release therefore drops at the last point moved to,
    // with no button down, which the log shows as "drop 11,21 mod0".
    static dnd::DragStep Do(dnd::DragStep::Kind k) {
        dnd::DragStep s;
        s.kind = k;
        return s;
    }
    // Members are built in this order, so the application exists before the windows and is
    // destroyed after them.
    SApplication ui{BackendKind::Headless};
    SHostWnd host, other;
    Sink sink;
};

TEST_F(DropTargetTest, CallsTheSinkInClientCoordinatesAndRefusesWithoutOne) {
    auto* target = new DropTargetWin(&sink, host.m_hWnd);
    // A new drop target starts at zero references, unlike the data object and the drop source, so
    // the test has to take its own before using it.
    target->AddRef();
    IDataObject* data = Offer({{dnd::CF_UNICODETEXT, Text16(u"dropped")}});
    POINTL pt;
    CPoint p(15, 25);
    // The target is given screen coordinates and must turn them back, so the sink should see 15,25
    // wherever the window stands.
    ClientToScreen(host.m_hWnd, &p);
    pt.x = p.x;
    pt.y = p.y;
    // The effect goes in as what the source allows and comes out as what the sink chose. Copy and
    // move, 1 + 2, reach the sink as operations 1 + 16 = 17. The left button and shift give
    // modifiers 16 + 2 = 18.
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(target->DragEnter(data, MK_LBUTTON | MK_SHIFT, pt, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    ASSERT_TRUE(sink.data);
    EXPECT_EQ(Str(sink.data->GetFragmentText()), "dropped");
    sink.answer = DRAG_OPERATION_MOVE | DRAG_OPERATION_LINK;
    effect = DROPEFFECT_LINK;
    EXPECT_EQ(target->DragOver(MK_LBUTTON, pt, &effect), S_OK);
    // The sink's answer of move and link, 16 + 2, comes back as effects 2 + 4, although link alone
    // was offered.
    EXPECT_EQ(effect, DROPEFFECT_MOVE | DROPEFFECT_LINK);
    EXPECT_EQ(target->DragLeave(), S_OK);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(target->Drop(data, 0, pt, &effect), S_OK);
    const std::vector<std::string> want{"enter 15,25 mod18 ops17", "over 15,25 mod16 ops2", "leave",
                                        "drop 15,25 mod0 ops1"};
    EXPECT_EQ(sink.log, want);
    target->Release();

    // Without a sink all four calls are refused with the same code instead of touching a view.
    auto* orphan = new DropTargetWin(nullptr, host.m_hWnd);
    orphan->AddRef();
    EXPECT_EQ(orphan->DragEnter(data, 0, pt, &effect), E_UNEXPECTED);
    EXPECT_EQ(orphan->DragOver(0, pt, &effect), E_UNEXPECTED);
    EXPECT_EQ(orphan->DragLeave(), E_UNEXPECTED);
    EXPECT_EQ(orphan->Drop(data, 0, pt, &effect), E_UNEXPECTED);
    orphan->Release();
    data->Release();
}

TEST_F(DropTargetTest, RegistrationHoldsAReferenceAndRefusesASecond) {
    auto* a = new DropTargetWin(&sink, host.m_hWnd);
    a->AddRef();
    auto* b = new DropTargetWin(&sink, host.m_hWnd);
    b->AddRef();
    EXPECT_EQ(dnd::RegisterDragDrop(host.m_hWnd, a), S_OK);
    EXPECT_EQ(dnd::RegisterDragDrop(host.m_hWnd, b), DRAGDROP_E_ALREADYREGISTERED);
    EXPECT_EQ(dnd::RegisteredDropTarget(host.m_hWnd), a);
    // The new object has 0 references, the test's AddRef makes 1, the registration 2 and this call
    // 3. The Release after it restores the count for the checks below.
    EXPECT_EQ(a->AddRef(), 3u) << "ours and the registration's";
    a->Release();
    EXPECT_EQ(dnd::RevokeDragDrop(host.m_hWnd), S_OK);
    EXPECT_EQ(dnd::RevokeDragDrop(host.m_hWnd), DRAGDROP_E_NOTREGISTERED);
    EXPECT_EQ(dnd::RegisterDragDrop(nullptr, a), DRAGDROP_E_INVALIDHWND);
    // Revoking gave back the registration's reference and the refused null window took none, so
    // the test holds the last one. The same goes for b, whose registration was refused.
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
}

// Windows without a registered target add nothing to the log: the first case starts over the other
// window and still logs an enter first. The next move inside the host is an over, and moving off
// it or pressing escape is a leave. Only a release over the host gives a result, the sink's copy;
// the other cases give 0.
TEST_F(DropTargetTest, BeginDragRunsTheLoopAndReportsWhatTheDropChose) {
    auto* target = new DropTargetWin(&sink, host.m_hWnd);
    target->AddRef();
    ASSERT_EQ(dnd::RegisterDragDrop(host.m_hWnd, target), S_OK);
    CefRefPtr<CefDragData> page = CefDragData::Create();
    page->SetFragmentText("own text");
    page->SetFileContents("f.bin", "contents");

    struct Case {
        const char* name;
        std::vector<dnd::DragStep> steps;
        uint32_t want;
        std::vector<std::string> log;
    } cases[] = {
        {"dropped on the host",
         {Over(other, 5, 5), Over(host, 10, 20), Over(host, 11, 21), Do(dnd::DragStep::Release)},
         DRAG_OPERATION_COPY,
         {"enter 10,20 mod16 ops17", "over 11,21 mod16 ops17", "drop 11,21 mod0 ops17"}},
        {"escape over the host", {Over(host, 10, 20), Do(dnd::DragStep::Escape)}, 0,
         {"enter 10,20 mod16 ops17", "leave"}},
        {"released elsewhere", {Over(host, 10, 20), Over(other, 1, 1), Do(dnd::DragStep::Release)}, 0,
         {"enter 10,20 mod16 ops17", "leave"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.log.clear();
        // Cleared for each run, so the check after the drag proves that this run's enter supplied
        // the data.
        sink.data = nullptr;
        Script(c.steps);
        EXPECT_EQ(target->BeginDrag(nullptr, page, DRAG_OPERATION_COPY | DRAG_OPERATION_MOVE, 0, 0), c.want);
        EXPECT_EQ(sink.log, c.log);
        // Over its own view the page gets its own data back, file contents reset.
        ASSERT_TRUE(sink.data);
        EXPECT_EQ(Str(sink.data->GetFragmentText()), "own text");
        EXPECT_EQ(sink.data->GetFileContents(nullptr), 0u);
        // The view must get a separate object. Resetting the file contents on the page's own data
        // would destroy them, and the check after the loop still expects the 8 bytes of
        // "contents".
        EXPECT_NE(sink.data.get(), page.get());
    }
    EXPECT_EQ(page->GetFileContents(nullptr), 8u) << "the page's own data keeps its contents";

    // Once the drag is over, drags read the data object again.
    sink.data = nullptr;
    IDataObject* data = Offer({{dnd::CF_UNICODETEXT, Text16(u"outside")}});
    DWORD effect = DROPEFFECT_COPY;
    target->DragEnter(data, 0, POINTL(), &effect);
    EXPECT_EQ(Str(sink.data->GetFragmentText()), "outside");
    data->Release();
    // Gives up the test's reference; the registration keeps the target alive until TearDown
    // revokes it.
    target->Release();
}

// Escape cancels even while the left button is held. Otherwise the left button alone decides: once
// it is up the drag becomes a drop, even with the right button down, and shift makes no
// difference.
TEST_F(DropTargetTest, TheDropSourceFollowsTheKeys) {
    auto* source = new DropSourceWin;
    struct Case {
        BOOL escape;
        DWORD keys;
        HRESULT want;
    } cases[] = {{TRUE, MK_LBUTTON, DRAGDROP_S_CANCEL}, {FALSE, 0, DRAGDROP_S_DROP},
                 {FALSE, MK_RBUTTON, DRAGDROP_S_DROP}, {FALSE, MK_LBUTTON | MK_SHIFT, S_OK}};
    for (const Case& c : cases) EXPECT_EQ(source->QueryContinueDrag(c.escape, c.keys), c.want) << c.keys;
    EXPECT_EQ(source->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
    // The drop source is created with one reference, so a single Release without an AddRef ends
    // it.
    EXPECT_EQ(source->Release(), 0u);
}

}  // namespace
