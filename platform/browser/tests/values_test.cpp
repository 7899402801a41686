// Strings, command lines, lists and drag data of the layer.
#include "browser/framework.h"

#include <gtest/gtest.h>

namespace {

// The sample mixes widths: two Chinese characters of three UTF-8 bytes each, two ASCII characters
// and an emoji outside the basic plane. In UTF-16 that makes 2 + 2 + 2 = 6 units, which is what
// length() must give.
TEST(CefStringTest, ConvertsBetweenUtf8WideAndUtf16) {
    const std::string utf8 = "课件 a😀";
    CefString s(utf8);
    EXPECT_EQ(s.length(), 6u) << "the emoji takes two UTF-16 units";
    EXPECT_EQ(s.ToString(), utf8);
    EXPECT_EQ(s.ToWString(), L"课件 a😀");
    EXPECT_EQ(CefString(L"课件 a😀"), s);
    // Broken input never fails; it becomes replacement characters.
    EXPECT_EQ(CefString(std::string("a\xff")).ToString(), "a\xEF\xBF\xBD");
    // The cast picks the char-pointer constructor; a null pointer there must give an empty string.
    EXPECT_TRUE(CefString(static_cast<const char*>(nullptr)).empty());
}

TEST(CefCommandLineTest, SwitchesKeepTheirOrderAndAcceptLeadingDashes) {
    CefRefPtr<CefCommandLine> cmd = CefCommandLine::CreateCommandLine();
    const char* argv[] = {"prog", "--type=renderer", "page.html", "--flag"};
    cmd->InitFromArgv(4, argv);
    cmd->AppendSwitch("--disable-gpu");
    cmd->AppendSwitchWithValue("renderer-process-limit", "1");
    EXPECT_EQ(cmd->GetSwitchValue("type").ToString(), "renderer");
    EXPECT_TRUE(cmd->HasSwitch("--disable-gpu"));
    EXPECT_TRUE(cmd->HasSwitch("flag"));
    // A name is matched whole: "disable-gpu" is present, but its tail "gpu" is no switch.
    EXPECT_FALSE(cmd->HasSwitch("gpu"));
    // Plain arguments come after the switches, so page.html moves behind --flag and the two
    // appended switches, which keep the order they were added in.
    EXPECT_EQ(cmd->GetArgv(), (std::vector<std::string>{"prog", "--type=renderer", "--flag", "--disable-gpu",
                                                        "--renderer-process-limit=1", "page.html"}));
}

TEST(CefValuesTest, ListsAndMessagesHoldStrings) {
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create("deviceTest");
    CefRefPtr<CefListValue> list = m->GetArgumentList();
    list->SetSize(2);
    list->SetString(1, "two");
    EXPECT_EQ(list->GetSize(), 2u);
    EXPECT_EQ(list->GetString(0).ToString(), "");
    EXPECT_EQ(list->GetString(5).ToString(), "") << "out of range reads as empty";
    // The copy must have a list of its own: the change made to the original afterwards must not
    // show in it.
    CefRefPtr<CefProcessMessage> copy = m->Copy();
    list->SetString(1, "changed");
    EXPECT_EQ(copy->GetArgumentList()->GetString(1).ToString(), "two");
}

class Sink : public CefWriteHandler {
public:
    size_t Write(const void* p, size_t size, size_t n) override {
        // Stores size * n bytes but returns the number of items, as fwrite does.
        bytes.append(static_cast<const char*>(p), size * n);
        return n;
    }
    int Seek(int64_t, int) override { return -1; }
    int64_t Tell() override { return static_cast<int64_t>(bytes.size()); }
    int Flush() override { return 0; }
    bool MayBlock() override { return false; }
    std::string bytes;
    IMPLEMENT_REFCOUNTING(Sink);
};

TEST(CefDragDataTest, CloneKeepsContentsUntilReset) {
    CefRefPtr<CefDragData> d = CefDragData::Create();
    d->SetFileContents("a.txt", "hello");
    d->SetLinkURL("http://127.0.0.1/");
    d->AddFile("/tmp/x/b.txt", "b.txt");
    CefRefPtr<CefDragData> c = d->Clone();
    c->ResetFileContents();
    // With a null writer the call only reports the size, here the 5 bytes of "hello"; the reset of
    // the clone must not have touched it.
    EXPECT_EQ(d->GetFileContents(nullptr), 5u);
    EXPECT_EQ(c->GetFileContents(nullptr), 0u);
    EXPECT_TRUE(c->IsLink());
    CefRefPtr<Sink> sink = new Sink;
    EXPECT_EQ(d->GetFileContents(CefStreamWriter::CreateForHandler(sink.get())), 5u);
    EXPECT_EQ(sink->bytes, "hello");
    std::vector<CefString> names;
    EXPECT_TRUE(c->GetFileNames(names));
    // The list holds the display name, not the path /tmp/x/b.txt.
    EXPECT_EQ(names, std::vector<CefString>{"b.txt"});
}

}  // namespace
