// Strings, lists, process messages, drag data, stream writers and command lines.
#include "browser/framework.h"
#include "text.h"
#include "utf.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace browser_internal {

std::u16string Utf8ToUtf16(const std::string& s) { return suite_text::utf8ToUtf16(s); }

void AppendCodePoint(std::u16string& out, char32_t cp) { suite_text::appendUtf16(out, cp); }

std::string Utf16ToUtf8(const std::u16string& s) { return suite_text::utf16ToUtf8(s); }

}  // namespace browser_internal

using namespace browser_internal;

// A null pointer gives an empty string, as in the wide constructor below.
CefString::CefString(const char* utf8) : s_(Utf8ToUtf16(utf8 ? utf8 : "")) {}
CefString::CefString(const std::string& utf8) : s_(Utf8ToUtf16(utf8)) {}
CefString::CefString(const wchar_t* wide) : CefString(std::wstring(wide ? wide : L"")) {}
// Takes each wchar_t as a whole code point, as with the 32-bit wchar_t of Linux. One beyond U+FFFF
// takes two units in s_: U+1F600 becomes D83D DE00.
CefString::CefString(const std::wstring& wide) {
    for (wchar_t w : wide) AppendCodePoint(s_, static_cast<char32_t>(w));
}
std::string CefString::ToString() const { return Utf16ToUtf8(s_); }
// The reverse of the wide constructor: a surrogate pair becomes one wchar_t, so the result can be
// shorter than s_.
std::wstring CefString::ToWString() const {
    std::wstring out;
    suite_text::forEachUtf16CodePoint(s_, [&](char32_t cp) { out.push_back(static_cast<wchar_t>(cp)); });
    return out;
}

// ---------------------------------------------------------------------------

namespace {

// A list that holds strings only. Reading past the end gives an empty string, while writing past
// the end makes the list longer.
class ListValueImpl : public CefListValue {
public:
    bool IsValid() override { return true; }
    bool SetSize(size_t size) override { items_.resize(size); return true; }
    size_t GetSize() override { return items_.size(); }
    bool Clear() override { items_.clear(); return true; }
    CefString GetString(size_t index) override { return index < items_.size() ? items_[index] : CefString(); }
    bool SetString(size_t index, const CefString& value) override {
        // Writing index 3 of an empty list makes its size 4, with entries 0 to 2 empty.
        if (index >= items_.size()) items_.resize(index + 1);
        items_[index] = value;
        return true;
    }
    // Copies the strings, so later changes to one list do not show in the other. The local
    // reference keeps the new object alive until the returned one has taken its own.
    CefRefPtr<CefListValue> Copy() override {
        CefRefPtr<ListValueImpl> c = new ListValueImpl;
        c->items_ = items_;
        return c.get();
    }

private:
    std::vector<CefString> items_;
    IMPLEMENT_REFCOUNTING(ListValueImpl);
};

// GetArgumentList hands out the message's own list, not a copy; a sender fills in the arguments by
// changing that list.
class ProcessMessageImpl : public CefProcessMessage {
public:
    explicit ProcessMessageImpl(const CefString& name) : name_(name), args_(CefListValue::Create()) {}
    bool IsValid() override { return true; }
    CefString GetName() override { return name_; }
    CefRefPtr<CefListValue> GetArgumentList() override { return args_; }
    CefRefPtr<CefProcessMessage> Copy() override {
        CefRefPtr<ProcessMessageImpl> c = new ProcessMessageImpl(name_);
        // Replaces the empty list made by the constructor. Assigning args_ itself would leave both
        // messages sharing one list.
        c->args_ = args_->Copy();
        return c.get();
    }

private:
    CefString name_;
    CefRefPtr<CefListValue> args_;
    IMPLEMENT_REFCOUNTING(ProcessMessageImpl);
};

// Passes each call on to the handler and holds a reference to it, so the handler lives at least as
// long as the writer. The handler must not be null; CreateForHandler sees to that.
class HandlerWriter : public CefStreamWriter {
public:
    explicit HandlerWriter(CefRefPtr<CefWriteHandler> h) : h_(h) {}
    size_t Write(const void* ptr, size_t size, size_t n) override { return h_->Write(ptr, size, n); }
    int Seek(int64_t offset, int whence) override { return h_->Seek(offset, whence); }
    int64_t Tell() override { return h_->Tell(); }
    int Flush() override { return h_->Flush(); }
    bool MayBlock() override { return h_->MayBlock(); }

private:
    CefRefPtr<CefWriteHandler> h_;
    IMPLEMENT_REFCOUNTING(HandlerWriter);
};

// Owns the open FILE: releasing the last reference closes it and writes out what stdio still
// buffers. The handle must not be null, which CreateForFile checks.
class FileWriter : public CefStreamWriter {
public:
    explicit FileWriter(FILE* f) : f_(f) {}
    ~FileWriter() override { fclose(f_); }
    // Gives the number of whole items written, not bytes; the two are equal only for a size of 1.
    size_t Write(const void* ptr, size_t size, size_t n) override { return fwrite(ptr, size, n, f_); }
    int Seek(int64_t offset, int whence) override { return fseeko(f_, offset, whence); }
    int64_t Tell() override { return ftello(f_); }
    int Flush() override { return fflush(f_); }
    bool MayBlock() override { return true; }

private:
    FILE* f_;
    IMPLEMENT_REFCOUNTING(FileWriter);
};

// Stores no kind: whether this is a link, a fragment or a file follows from which fields are
// filled, so several can be true at once.
class DragDataImpl : public CefDragData {
public:
    CefRefPtr<CefDragData> Clone() override {
        CefRefPtr<DragDataImpl> c = new DragDataImpl(*this);
        return c.get();
    }
    bool IsReadOnly() override { return false; }
    bool IsLink() override { return !link_url_.empty(); }
    bool IsFragment() override { return !text_.empty() || !html_.empty(); }
    bool IsFile() override { return !file_name_.empty() || !paths_.empty(); }
    CefString GetLinkURL() override { return link_url_; }
    CefString GetLinkTitle() override { return link_title_; }
    CefString GetFragmentText() override { return text_; }
    CefString GetFragmentHtml() override { return html_; }
    CefString GetFragmentBaseURL() override { return base_url_; }
    CefString GetFileName() override { return file_name_; }
    // Without a writer it gives the size, so a caller can ask for that first. With one, the item
    // size of 1 makes the writer's count a number of bytes; empty contents never reach the writer.
    size_t GetFileContents(CefRefPtr<CefStreamWriter> writer) override {
        if (!writer) return contents_.size();
        if (contents_.empty()) return 0;
        return writer->Write(contents_.data(), 1, contents_.size());
    }
    bool GetFileNames(std::vector<CefString>& names) override {
        names = display_names_;
        return !names.empty();
    }
    bool GetFilePaths(std::vector<CefString>& paths) override {
        paths = paths_;
        return !paths.empty();
    }
    void SetLinkURL(const CefString& url) override { link_url_ = url; }
    void SetLinkTitle(const CefString& title) override { link_title_ = title; }
    void SetFragmentText(const CefString& text) override { text_ = text; }
    void SetFragmentHtml(const CefString& html) override { html_ = html; }
    void SetFragmentBaseURL(const CefString& url) override { base_url_ = url; }
    // Leaves the paths of AddFile alone, so IsFile stays true when there are any.
    void ResetFileContents() override {
        contents_.clear();
        file_name_.clear();
    }
    // The two lists grow together: the same index in both means the same file, which callers of
    // GetFileNames and GetFilePaths can rely on.
    void AddFile(const CefString& path, const CefString& display_name) override {
        paths_.push_back(path);
        display_names_.push_back(display_name);
    }
    void SetFileContents(const CefString& file_name, const std::string& bytes) override {
        file_name_ = file_name;
        contents_ = bytes;
    }

    DragDataImpl() = default;
    // Written out because the reference count must not be copied: the base is built afresh, so a
    // clone starts with its own count while the data members are taken over.
    DragDataImpl(const DragDataImpl& o)
        : CefBaseRefCounted(), CefDragData(), link_url_(o.link_url_), link_title_(o.link_title_), text_(o.text_),
          html_(o.html_), base_url_(o.base_url_), file_name_(o.file_name_), contents_(o.contents_),
          paths_(o.paths_), display_names_(o.display_names_) {}

private:
    CefString link_url_, link_title_, text_, html_, base_url_, file_name_;
    std::string contents_;
    std::vector<CefString> paths_, display_names_;
    IMPLEMENT_REFCOUNTING(DragDataImpl);
};

// Removes at most two dashes, so "--name", "-name" and "name" find the same switch; "---x" becomes
// "-x".
std::string StripDashes(const std::string& name) {
    size_t i = 0;
    while (i < name.size() && i < 2 && name[i] == '-') ++i;
    return name.substr(i);
}

// Keeps switches without their dashes, in the order given and with duplicates, apart from the
// plain arguments. The relative order of switches and arguments is therefore lost: GetArgv lists
// the program, then the switches, then the arguments.
class CommandLineImpl : public CefCommandLine {
public:
    void InitFromArgv(int argc, const char* const* argv) override {
        switches_.clear();
        args_.clear();
        program_ = argc > 0 && argv && argv[0] ? argv[0] : "";
        bool only_args = false;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i] ? argv[i] : "";
            // A switch needs "--" and at least one more character, so "-v" counts as an argument.
            // A bare "--" is dropped, and after it even "--x" is an argument.
            if (only_args || a.size() < 3 || a.compare(0, 2, "--") != 0) {
                if (a == "--") { only_args = true; continue; }
                args_.push_back(a);
                continue;
            }
            // Splits at the first '=', so "--a=b=c" gives the name "a" and the value "b=c".
            size_t eq = a.find('=');
            if (eq == std::string::npos) switches_.emplace_back(a.substr(2), "");
            else switches_.emplace_back(a.substr(2, eq - 2), a.substr(eq + 1));
        }
    }
    CefString GetProgram() override { return program_; }
    void SetProgram(const CefString& program) override { program_ = program.ToString(); }
    bool HasSwitch(const CefString& name) override { return Find(StripDashes(name.ToString())) != nullptr; }
    // An absent switch and one without a value both give an empty string; HasSwitch tells them
    // apart.
    CefString GetSwitchValue(const CefString& name) override {
        const auto* s = Find(StripDashes(name.ToString()));
        return s ? CefString(s->second) : CefString();
    }
    void AppendSwitch(const CefString& name) override { switches_.emplace_back(StripDashes(name.ToString()), ""); }
    void AppendSwitchWithValue(const CefString& name, const CefString& value) override {
        switches_.emplace_back(StripDashes(name.ToString()), value.ToString());
    }
    void AppendArgument(const CefString& argument) override { args_.push_back(argument.ToString()); }
    std::vector<std::pair<std::string, std::string>> GetSwitchList() override { return switches_; }
    std::vector<std::string> GetArgv() override {
        std::vector<std::string> out{program_};
        // An empty value is written without '=', so "--x=" comes back as "--x".
        for (auto& s : switches_) out.push_back("--" + s.first + (s.second.empty() ? "" : "=" + s.second));
        for (auto& a : args_) out.push_back(a);
        return out;
    }

private:
    // The last occurrence wins, as a later switch overrides an earlier one.
    const std::pair<std::string, std::string>* Find(const std::string& name) const {
        for (auto it = switches_.rbegin(); it != switches_.rend(); ++it)
            if (it->first == name) return &*it;
        return nullptr;
    }
    std::string program_;
    std::vector<std::pair<std::string, std::string>> switches_;
    std::vector<std::string> args_;
    IMPLEMENT_REFCOUNTING(CommandLineImpl);
};

}  // namespace

CefRefPtr<CefListValue> CefListValue::Create() { return new ListValueImpl; }
CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) { return new ProcessMessageImpl(name); }
CefRefPtr<CefDragData> CefDragData::Create() { return new DragDataImpl; }
CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() { return new CommandLineImpl; }

CefRefPtr<CefStreamWriter> CefStreamWriter::CreateForHandler(CefRefPtr<CefWriteHandler> handler) {
    // HandlerWriter uses its handler unchecked, so a null one is turned away here.
    if (!handler) return nullptr;
    return new HandlerWriter(handler);
}

CefRefPtr<CefStreamWriter> CefStreamWriter::CreateForFile(const CefString& path) {
    // Mode "wb" creates the file or empties an existing one; if it cannot be opened, the caller
    // gets null.
    FILE* f = fopen(path.ToString().c_str(), "wb");
    if (!f) return nullptr;
    return new FileWriter(f);
}

namespace browser_internal {

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every three bytes form 24 bits, written as four characters of 6 bits: "Man" becomes "TWFu".
std::string Base64Encode(const std::string& in) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Adding to i avoids size() - 2, which would wrap round for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One byte left fills two characters, the second padded with zero bits: "M" becomes "TQ==".
    // Two bytes left fill three: "Ma" becomes "TWE=".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool Base64Decode(const std::string& text, std::string& out) {
    // The reverse of kB64, built once on the first call; -1 marks characters outside the alphabet.
    static const auto table = [] {
        std::array<int8_t, 256> t;
        t.fill(-1);
        for (int k = 0; k < 64; ++k) t[static_cast<uint8_t>(kB64[k])] = static_cast<int8_t>(k);
        return t;
    }();
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Padding ends the input and whatever follows is not looked at; line breaks are skipped.
        // When a bad character makes the call fail, out keeps the bytes decoded before it.
        if (c == '=') break;
        if (c == '\n' || c == '\r') continue;
        int8_t v = table[static_cast<uint8_t>(c)];
        if (v < 0) return false;
        // Old bits may run out of the top of acc, since no more than the low 12 are still needed.
        // For "TQ", 19 and 16 give 1232 with 12 bits; shifting by 4 yields 77, which is "M", and
        // the 4 bits left over are never written.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return true;
}

}  // namespace browser_internal
