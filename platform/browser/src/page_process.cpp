// The page process: CefExecuteProcess and the loop that runs the page
// application's handlers for the host.
#include "channel.h"
#include "engine.h"
#include "json_fields.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace browser_internal {

LineChannel::~LineChannel() { Close(); }

// Closing twice is harmless: the descriptor becomes -1 under the write lock, so the destructor
// finds nothing left to release after an explicit Close. Taking the lock also means a Write in
// progress finishes its line before the descriptor goes away.
void LineChannel::Close() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string JsonLine(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    // Without indentation the writer puts the whole value on one line, and line breaks inside
    // strings come out escaped, so the newline that Write appends is the sole one and can mark the
    // end of a message.
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    return r->parse(text.data(), text.data() + text.size(), &out, &errors);
}

bool LineChannel::Write(const Json::Value& message) {
    std::string line = JsonLine(message);
    line.push_back('\n');
    // Held until the whole line is out, so messages written from several threads cannot mix their
    // bytes.
    std::lock_guard<std::mutex> lock(write_mutex_);
    size_t off = 0;
    while (off < line.size()) {
        if (fd_ < 0) return false;
        // send may take part of the line: if it accepts 4 of 10 bytes, off becomes 4 and the next
        // turn sends the other 6. MSG_NOSIGNAL turns a vanished peer into an error return instead
        // of a SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One recv can bring several messages or a fragment of one, so bytes after the first newline stay
// in buffer_ for the next call. Lines that do not parse to a JSON object are skipped. False means
// the channel was closed, recv failed or the stream ended; an unfinished last line is then never
// delivered.
bool LineChannel::Read(Json::Value& message) {
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (ParseJson(line, message) && message.isObject()) return true;
            continue;
        }
        if (buffer_.size() > kMaxChannelLineBytes) buffer_.clear();  // an endless line is dropped
        char chunk[65536];
        int fd = fd_;
        if (fd < 0) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

Json::Value ToJson(const PageValue& v) {
    Json::Value j(Json::objectValue);
    switch (v.kind) {
    case PageValue::Null: j["k"] = "null"; break;
    case PageValue::Bool: j["k"] = "bool"; j["v"] = v.b; break;
    case PageValue::Number: j["k"] = "num"; j["v"] = v.number; break;
    case PageValue::String: j["k"] = "str"; j["v"] = v.text; break;
    default: j["k"] = "undef"; break;
    }
    return j;
}

// A tag whose payload has the wrong type yields a default PageValue: k "num" with v "3" is not
// converted to 3. The tag "undef" matches no branch and ends the same way.
PageValue FromJson(const Json::Value& j) {
    PageValue v;
    if (!j.isObject() || !j["k"].isString()) return v;
    const std::string k = j["k"].asString();
    const Json::Value& val = j["v"];
    if (k == "null") v.kind = PageValue::Null;
    else if (k == "bool" && val.isBool()) v = PageValue::Boolean(val.asBool());
    else if (k == "num" && val.isNumeric()) v = PageValue::Num(val.asDouble());
    else if (k == "str" && val.isString()) v = PageValue::Str(val.asString());
    return v;
}

namespace {

class ChannelToHost : public PageChannel {
public:
    explicit ChannelToHost(LineChannel* c) : c_(c) {}
    bool SendToHost(int browser_id, const std::string& name, const std::vector<std::string>& args) override {
        Json::Value m(Json::objectValue);
        m["t"] = "msg";
        m["b"] = browser_id;
        m["n"] = name;
        // Made an array up front so that a message without arguments carries [] rather than null.
        m["a"] = Json::Value(Json::arrayValue);
        for (const auto& a : args) m["a"].append(a);
        return c_->Write(m);
    }

private:
    LineChannel* c_;
};

std::vector<std::string> Strings(const Json::Value& a) {
    std::vector<std::string> out;
    if (!a.isArray()) return out;
    // A non-string element becomes an empty string instead of being dropped, so later arguments
    // keep their positions: ["a", 5, "c"] gives "a", "", "c".
    for (const auto& x : a) out.push_back(x.isString() ? x.asString() : std::string());
    return out;
}

}  // namespace

int RunPageProcess(CefRefPtr<CefApp> app, int fd) {
    // The order of these three matters: the runtime is destroyed first, and its destructor
    // detaches the browsers from to_host while that object and the channel still exist.
    LineChannel channel(fd);
    ChannelToHost to_host(&channel);
    PageRuntime runtime(app ? app->GetRenderProcessHandler() : nullptr, &to_host);
    Json::Value m;
    while (channel.Read(m)) {
        const std::string t = Text(m["t"]);
        if (t == "ctx" && m["b"].isInt()) {
            auto nc = runtime.CreateContext(m["b"].asInt(), Bool(m["p"]), Text(m["f"]), Bool(m["m"]), Text(m["u"]));
            Json::Value r(Json::objectValue);
            r["t"] = "ctx";
            // The host's q is echoed unchanged in "ctx" and "ret" replies, while "msg" and "close"
            // get no reply. Messages a handler sends while it runs are written before the reply to
            // the request that ran it.
            r["q"] = m["q"];
            r["c"] = nc.id;
            r["fns"] = Json::Value(Json::arrayValue);
            for (const auto& f : nc.functions) r["fns"].append(f);
            channel.Write(r);
        } else if (t == "call" && m["c"].isInt()) {
            std::vector<PageValue> args;
            if (m["a"].isArray())
                for (const auto& a : m["a"]) args.push_back(FromJson(a));
            PageCallResult res = runtime.Call(m["c"].asInt(), Text(m["fn"]), args);
            Json::Value r(Json::objectValue);
            r["t"] = "ret";
            r["q"] = m["q"];
            r["h"] = res.handled;
            r["v"] = ToJson(res.value);
            r["e"] = res.exception;
            channel.Write(r);
        } else if (t == "msg" && m["b"].isInt()) {
            runtime.DeliverMessage(m["b"].asInt(), Text(m["n"]), Strings(m["a"]));
        } else if (t == "close" && m["b"].isInt()) {
            runtime.CloseBrowser(m["b"].asInt());
        }
    }
    return 0;
}

}  // namespace browser_internal

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void*) {
    CefRefPtr<CefCommandLine> cmd = CefCommandLine::CreateCommandLine();
    cmd->InitFromArgv(args.argc, args.argv);
    const std::string type = cmd->GetSwitchValue("type").ToString();
    // By CEF convention -1 tells the caller that this is the browser process and that it should
    // carry on with its own startup.
    if (type.empty()) return -1;
    if (application) application->OnBeforeCommandLineProcessing(type, cmd);
    const std::string fd_text = cmd->GetSwitchValue("channel-fd").ToString();
    char* end = nullptr;
    long fd = strtol(fd_text.c_str(), &end, 10);
    // The empty check is needed because strtol reads "" as 0 with end at the terminator, which
    // would pass as descriptor 0. "12x" fails on the leftover x, and a number too large for long
    // is clamped by strtol and fails the upper bound.
    if (fd_text.empty() || *end != '\0' || fd < 0 || fd > 65535) return 1;
    return browser_internal::RunPageProcess(application, static_cast<int>(fd));
}
