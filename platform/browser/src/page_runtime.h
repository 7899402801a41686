// The page side of the layer: script contexts with their global objects and the
// functions the page application bound, and the calls a page makes into them.
// Lives on the page process's main thread (in the fake engine: the UI thread).
#pragma once

#include "browser/framework.h"

#include <map>
#include <string>
#include <vector>

namespace browser_internal {

// A script value crossing between the page's script and the handlers.
struct PageValue {
    enum Kind { Undefined, Null, Bool, Number, String } kind = Undefined;
    bool b = false;
    double number = 0;
    std::string text;  // UTF-8

    static PageValue Str(const std::string& s) { PageValue v; v.kind = String; v.text = s; return v; }
    static PageValue Boolean(bool x) { PageValue v; v.kind = Bool; v.b = x; return v; }
    static PageValue Num(double x) { PageValue v; v.kind = Number; v.number = x; return v; }
};

struct PageCallResult {
    bool found = false;    // the context and function exist
    bool handled = false;  // the handler said so
    PageValue value;       // given to the page when handled
    std::string exception; // thrown in the page when not empty
};

// Carries what the page side sends to the host.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    virtual bool SendToHost(int browser_id, const std::string& name, const std::vector<std::string>& args) = 0;
};

class PageRuntime {
public:
    PageRuntime(CefRefPtr<CefRenderProcessHandler> handler, PageChannel* channel);
    ~PageRuntime();

    struct NewContext {
        int id = 0;
        std::vector<std::string> functions;  // names bound on the global object
    };
    // A new document in a frame: its previous context goes, OnContextCreated runs.
    NewContext CreateContext(int browser_id, bool popup, const std::string& frame_key, bool is_main,
                             const std::string& url);
    PageCallResult Call(int context_id, const std::string& function, const std::vector<PageValue>& args);
    bool DeliverMessage(int browser_id, const std::string& name, const std::vector<std::string>& args);
    void CloseBrowser(int browser_id);
    size_t ContextCount() const { return contexts_.size(); }

private:
    struct BrowserEntry;
    CefRefPtr<CefBrowser> BrowserFor(int id, bool popup);

    CefRefPtr<CefRenderProcessHandler> handler_;
    PageChannel* channel_;
    int next_context_ = 1;
    std::map<int, CefRefPtr<CefBrowser>> browsers_;
    std::map<std::pair<int, std::string>, CefRefPtr<CefFrame>> frames_;
    std::map<std::pair<int, std::string>, int> frame_context_;
    std::map<int, CefRefPtr<CefV8Context>> contexts_;
};

}  // namespace browser_internal
