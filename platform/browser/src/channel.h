// The link between the host and its page process: one JSON object per line
// over a socket pair the host hands to the page process.
//
// host -> page: {"t":"ctx","q":req,"b":browser,"p":popup,"f":frame,"m":main,"u":url}
//               {"t":"call","q":req,"c":context,"fn":name,"a":[values]}
//               {"t":"msg","b":browser,"n":name,"a":[strings]}   {"t":"close","b":browser}
// page -> host: {"t":"ctx","q":req,"c":context,"fns":[names]}
//               {"t":"ret","q":req,"h":handled,"v":value,"e":exception}
//               {"t":"msg","b":browser,"n":name,"a":[strings]}
// A page message sent while a call runs is written before the call's reply,
// so the host sees both in the order the page made them.
#pragma once

#include "page_runtime.h"

#include <json/json.h>

#include <mutex>
#include <string>

namespace browser_internal {

constexpr size_t kMaxChannelLineBytes = 64u << 20;

class LineChannel {
public:
    explicit LineChannel(int fd) : fd_(fd) {}
    ~LineChannel();
    // False once the other end is gone.
    bool Write(const Json::Value& message);
    // Blocks for the next message; false at the end of the stream. A line that
    // is not a JSON object is skipped.
    bool Read(Json::Value& message);
    void Close();
    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex write_mutex_;
    std::string buffer_;
};

Json::Value ToJson(const PageValue& v);
PageValue FromJson(const Json::Value& v);
std::string JsonLine(const Json::Value& v);
bool ParseJson(const std::string& text, Json::Value& out);

// The page process's loop: serves the runtime until the host closes the link.
int RunPageProcess(CefRefPtr<CefApp> app, int fd);

}  // namespace browser_internal
