/*
 * Drives a CefRenderProcessHandler using plain C++ objects for browsers, frames, contexts and
 * values. CreateContext finds or makes the browser and frame, retires the frame's earlier context,
 * lets the handler fill the new global object and reports the functions it put there; Call later
 * runs one of them by context id and name. The runtime's tables hold counted references, as do the
 * links from context to frame and from frame to browser. The links the other way are raw pointers,
 * which avoids reference cycles but means they have to be reset when table entries go.
 */
#include "page_runtime.h"

#include <cmath>
#include <climits>

namespace browser_internal {

namespace {

class PageFrame;

// The page side's view of a browser: it can only send to the host.
class PageBrowser : public CefBrowser {
public:
    PageBrowser(int id, bool popup, PageChannel* channel) : id_(id), popup_(popup), channel_(channel) {}
    CefRefPtr<CefBrowserHost> GetHost() override { return nullptr; }
    CefRefPtr<CefFrame> GetMainFrame() override { return main_frame_; }
    int GetIdentifier() override { return id_; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that && that->GetIdentifier() == id_; }
    bool IsPopup() override { return popup_; }
    void Reload() override {}
    void StopLoad() override {}
    bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override {
        // After Detach channel_ is null, so a handler that kept this browser past its closing gets
        // false here instead of reaching a channel that may be gone.
        if (target != PID_BROWSER || !message || !channel_) return false;
        std::vector<std::string> args;
        CefRefPtr<CefListValue> list = message->GetArgumentList();
        for (size_t i = 0; i < list->GetSize(); ++i) args.push_back(list->GetString(i).ToString());
        return channel_->SendToHost(id_, message->GetName().ToString(), args);
    }
    void SetMainFrame(CefFrame* f) { main_frame_ = f; }
    // Clears both raw pointers, because a handler may still hold a reference to this object after
    // the runtime has dropped the channel or the main frame.
    void Detach() {
        channel_ = nullptr;
        main_frame_ = nullptr;
    }

private:
    int id_;
    bool popup_;
    PageChannel* channel_;
    CefFrame* main_frame_ = nullptr;  // owned by the runtime's frame table
    IMPLEMENT_REFCOUNTING(PageBrowser);
};

class PageFrame : public CefFrame {
public:
    PageFrame(CefRefPtr<CefBrowser> browser, int64_t id, bool is_main) : browser_(browser), id_(id), main_(is_main) {}
    bool IsValid() override { return true; }
    bool IsMain() override { return main_; }
    int64_t GetIdentifier() override { return id_; }
    CefString GetName() override { return ""; }
    CefString GetURL() override { return url_; }
    CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
    void LoadURL(const CefString&) override {}
    void ExecuteJavaScript(const CefString&, const CefString&, int) override {}
    void ViewSource() override {}
    CefRefPtr<CefV8Context> GetV8Context() override { return context_; }
    void SetUrl(const std::string& u) { url_ = u; }
    void SetContext(CefV8Context* c) { context_ = c; }

private:
    CefRefPtr<CefBrowser> browser_;
    int64_t id_;
    bool main_;
    std::string url_;
    CefV8Context* context_ = nullptr;  // owned by the runtime's context table
    IMPLEMENT_REFCOUNTING(PageFrame);
};

// One class covers all kinds of value, and kind_ is fixed at construction. The payload fields are
// public so that the Create functions can fill them; the typed getters check kind_ first, so
// asking a string for its bool gives false.
class V8ValueImpl : public CefV8Value {
public:
    enum Kind { kUndefined, kNull, kBool, kInt, kDouble, kString, kObject, kFunction };
    explicit V8ValueImpl(Kind k) : kind_(k) {}

    bool IsValid() override { return true; }
    bool IsUndefined() override { return kind_ == kUndefined; }
    bool IsNull() override { return kind_ == kNull; }
    bool IsBool() override { return kind_ == kBool; }
    bool IsInt() override { return kind_ == kInt; }
    // Integers count as doubles too, as in JavaScript, where both are numbers. FromV8 relies on
    // this to handle the two kinds in one branch.
    bool IsDouble() override { return kind_ == kDouble || kind_ == kInt; }
    bool IsString() override { return kind_ == kString; }
    bool IsObject() override { return kind_ == kObject || kind_ == kFunction; }
    bool IsFunction() override { return kind_ == kFunction; }
    bool GetBoolValue() override { return kind_ == kBool && b_; }
    int32_t GetIntValue() override { return kind_ == kInt ? i_ : kind_ == kDouble ? static_cast<int32_t>(d_) : 0; }
    double GetDoubleValue() override { return kind_ == kDouble ? d_ : kind_ == kInt ? i_ : 0.0; }
    CefString GetStringValue() override { return kind_ == kString ? s_ : CefString(); }
    bool HasValue(const CefString& key) override { return props_.count(key) != 0; }
    // An absent key gives a null reference, not an undefined value, so callers have to test the
    // result before using it.
    CefRefPtr<CefV8Value> GetValue(const CefString& key) override {
        auto it = props_.find(key);
        return it == props_.end() ? nullptr : it->second;
    }
    bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attr) override {
        if (!IsObject() || !value) return false;
        auto it = props_.find(key);
        // A read-only property keeps its first value, and the caller sees false. The attribute
        // tested is the one stored with the earlier SetValue, not the one passed now.
        if (it != props_.end() && (attrs_[key] & V8_PROPERTY_ATTRIBUTE_READONLY)) return false;
        // Keys are recorded on first insertion, since the map itself would return them sorted.
        // Setting b, a, then b again gives the keys b, a.
        if (it == props_.end()) order_.push_back(key);
        props_[key] = value;
        attrs_[key] = attr;
        return true;
    }
    std::vector<CefString> GetKeys() override { return order_; }
    CefString GetFunctionName() override { return kind_ == kFunction ? s_ : CefString(); }
    CefRefPtr<CefV8Handler> GetFunctionHandler() override { return handler_; }

    bool b_ = false;
    int32_t i_ = 0;
    double d_ = 0;
    // Holds the text of a string value or the name of a function; GetStringValue and
    // GetFunctionName tell the two apart by kind_.
    CefString s_;
    CefRefPtr<CefV8Handler> handler_;

private:
    Kind kind_;
    std::map<CefString, CefRefPtr<CefV8Value>> props_;
    std::map<CefString, int> attrs_;
    std::vector<CefString> order_;
    IMPLEMENT_REFCOUNTING(V8ValueImpl);
};

// Each context gets a fresh global object, so nothing set in one document shows up in the next.
// Invalidate is one-way: a handler that kept the context after its document went away sees IsValid
// turn false.
class V8ContextImpl : public CefV8Context {
public:
    V8ContextImpl(int id, CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f)
        : id_(id), browser_(b), frame_(f), global_(CefV8Value::CreateObject()) {}
    bool IsValid() override { return valid_; }
    CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
    CefRefPtr<CefFrame> GetFrame() override { return frame_; }
    CefRefPtr<CefV8Value> GetGlobal() override { return global_; }
    bool IsSame(CefRefPtr<CefV8Context> that) override { return that.get() == this; }
    void Invalidate() { valid_ = false; }
    int id() const { return id_; }

private:
    int id_;
    bool valid_ = true;
    CefRefPtr<CefBrowser> browser_;
    CefRefPtr<CefFrame> frame_;
    CefRefPtr<CefV8Value> global_;
    IMPLEMENT_REFCOUNTING(V8ContextImpl);
};

// A stack rather than a single slot, so that when one handler call is nested in another, leaving
// the inner one restores the outer context. It is kept per thread, so a call on one thread does
// not change what another sees as current.
thread_local std::vector<CefRefPtr<CefV8Context>> t_current;

struct ScopedCurrent {
    explicit ScopedCurrent(CefRefPtr<CefV8Context> c) { t_current.push_back(c); }
    ~ScopedCurrent() { t_current.pop_back(); }
};

CefRefPtr<CefV8Value> ToV8(const PageValue& v) {
    switch (v.kind) {
    case PageValue::Null: return CefV8Value::CreateNull();
    case PageValue::Bool: return CefV8Value::CreateBool(v.b);
    case PageValue::String: return CefV8Value::CreateString(v.text);
    case PageValue::Number:
        // Whole numbers that fit become integers, so a handler testing IsInt accepts them: 3.0
        // becomes the integer 3, while 2.5 and 2147483648.0 stay doubles. The range test has to
        // precede the cast, because converting an out-of-range double to int32_t is undefined
        // behaviour.
        if (std::isfinite(v.number) && v.number == std::floor(v.number) && v.number >= INT_MIN && v.number <= INT_MAX)
            return CefV8Value::CreateInt(static_cast<int32_t>(v.number));
        return CefV8Value::CreateDouble(v.number);
    default: return CefV8Value::CreateUndefined();
    }
}

// Undefined values, objects and functions match no branch and come back as a default PageValue, as
// does a null reference, which is what Call passes when a handler sets no return value.
PageValue FromV8(CefRefPtr<CefV8Value> v) {
    PageValue out;
    if (!v) return out;
    if (v->IsNull()) out.kind = PageValue::Null;
    else if (v->IsBool()) out = PageValue::Boolean(v->GetBoolValue());
    else if (v->IsString()) out = PageValue::Str(v->GetStringValue().ToString());
    else if (v->IsDouble()) out = PageValue::Num(v->GetDoubleValue());
    return out;
}

}  // namespace

PageRuntime::PageRuntime(CefRefPtr<CefRenderProcessHandler> handler, PageChannel* channel)
    : handler_(handler), channel_(channel) {}

// Handlers may hold contexts and browsers longer than the runtime lives. Contexts are marked
// invalid and browsers lose their channel pointer, so such leftovers no longer refer to the
// runtime's surroundings.
PageRuntime::~PageRuntime() {
    for (auto& c : contexts_) static_cast<V8ContextImpl*>(c.second.get())->Invalidate();
    for (auto& b : browsers_) static_cast<PageBrowser*>(b.second.get())->Detach();
}

// The popup flag counts when an id is first seen; later calls return the existing browser
// unchanged until CloseBrowser removes it.
CefRefPtr<CefBrowser> PageRuntime::BrowserFor(int id, bool popup) {
    auto it = browsers_.find(id);
    if (it != browsers_.end()) return it->second;
    CefRefPtr<CefBrowser> b = new PageBrowser(id, popup, channel_);
    browsers_[id] = b;
    return b;
}

PageRuntime::NewContext PageRuntime::CreateContext(int browser_id, bool popup, const std::string& frame_key,
                                                   bool is_main, const std::string& url) {
    // Static, so frame ids keep rising across runtimes in the process and a closed frame's id is
    // not handed out again.
    static int64_t next_frame_id = 1;
    CefRefPtr<CefBrowser> browser = BrowserFor(browser_id, popup);
    auto key = std::make_pair(browser_id, frame_key);
    CefRefPtr<CefFrame> frame;
    auto fit = frames_.find(key);
    // A known key reuses its frame object, so the identifier survives navigation and is_main
    // counts on first sight alone. The URL below is refreshed on each call.
    if (fit == frames_.end()) {
        frame = new PageFrame(browser, next_frame_id++, is_main);
        frames_[key] = frame;
        if (is_main) static_cast<PageBrowser*>(browser.get())->SetMainFrame(frame.get());
    } else {
        frame = fit->second;
    }
    static_cast<PageFrame*>(frame.get())->SetUrl(url);

    // A frame holds one document's context at a time; the previous one is gone.
    auto old = frame_context_.find(key);
    if (old != frame_context_.end()) {
        auto cit = contexts_.find(old->second);
        if (cit != contexts_.end()) {
            // The extra reference keeps the old context alive through the release callback and the
            // erase. The callback comes before Invalidate, so the handler still sees a valid
            // context while it cleans up.
            CefRefPtr<CefV8Context> gone = cit->second;
            if (handler_) handler_->OnContextReleased(browser, frame, gone);
            static_cast<V8ContextImpl*>(gone.get())->Invalidate();
            contexts_.erase(cit);
        }
    }

    NewContext out;
    // Ids are not reused, so a late Call for a replaced document finds no entry: if a frame moves
    // from context 4 to 5, a call for 4 returns early instead of running in the new page.
    out.id = next_context_++;
    CefRefPtr<CefV8Context> ctx = new V8ContextImpl(out.id, browser, frame);
    contexts_[out.id] = ctx;
    frame_context_[key] = out.id;
    // Set before OnContextCreated, so that the handler gets the new context from the frame's
    // GetV8Context.
    static_cast<PageFrame*>(frame.get())->SetContext(ctx.get());
    if (handler_) {
        ScopedCurrent current(ctx);
        handler_->OnContextCreated(browser, frame, ctx);
    }
    CefRefPtr<CefV8Value> global = ctx->GetGlobal();
    // Read after the callback, because that is when the handler installs its functions. Names are
    // listed in the order they were set, and values that are not functions are left out.
    for (const CefString& k : global->GetKeys()) {
        CefRefPtr<CefV8Value> v = global->GetValue(k);
        if (v && v->IsFunction() && v->GetFunctionHandler()) out.functions.push_back(k.ToString());
    }
    return out;
}

PageCallResult PageRuntime::Call(int context_id, const std::string& function, const std::vector<PageValue>& args) {
    PageCallResult r;
    auto it = contexts_.find(context_id);
    if (it == contexts_.end()) return r;
    // A reference of its own, so the context outlives the handler's Execute even if its table
    // entry is removed meanwhile.
    CefRefPtr<CefV8Context> ctx = it->second;
    CefRefPtr<CefV8Value> global = ctx->GetGlobal();
    CefRefPtr<CefV8Value> fn = global->GetValue(function);
    if (!fn || !fn->IsFunction() || !fn->GetFunctionHandler()) return r;
    r.found = true;
    CefV8ValueList list;
    for (const PageValue& a : args) list.push_back(ToV8(a));
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    {
        ScopedCurrent current(ctx);
        // The handler receives the name given to CreateFunction, not the property name used for
        // the lookup: a function created as "bar" and stored under "foo" is called through "foo"
        // but sees "bar". The global object is passed as the object the function is called on.
        r.handled = fn->GetFunctionHandler()->Execute(fn->GetFunctionName(), global, list, retval, exception);
    }
    // When Execute returns false, its return value and exception text are ignored.
    if (r.handled) {
        r.value = FromV8(retval);
        r.exception = exception.ToString();
    }
    return r;
}

// A browser exists here once CreateContext has named it; messages for other ids return false
// without reaching the handler. Arguments cross as strings with their positions kept.
bool PageRuntime::DeliverMessage(int browser_id, const std::string& name, const std::vector<std::string>& args) {
    auto it = browsers_.find(browser_id);
    if (it == browsers_.end() || !handler_) return false;
    CefRefPtr<CefProcessMessage> m = CefProcessMessage::Create(name);
    CefRefPtr<CefListValue> list = m->GetArgumentList();
    list->SetSize(args.size());
    for (size_t i = 0; i < args.size(); ++i) list->SetString(i, args[i]);
    return handler_->OnProcessMessageReceived(it->second, PID_BROWSER, m);
}

// Works from the inside out: contexts, then frames, then the browser. Unknown ids match nothing
// and change nothing, so a repeated close has no effect.
void PageRuntime::CloseBrowser(int browser_id) {
    for (auto it = frame_context_.begin(); it != frame_context_.end();) {
        if (it->first.first != browser_id) { ++it; continue; }
        auto cit = contexts_.find(it->second);
        if (cit != contexts_.end()) {
            static_cast<V8ContextImpl*>(cit->second.get())->Invalidate();
            contexts_.erase(cit);
        }
        it = frame_context_.erase(it);
    }
    for (auto it = frames_.begin(); it != frames_.end();) {
        if (it->first.first == browser_id) {
            // The context was released by the loop above, so a frame still held by a handler would
            // otherwise keep a raw pointer to an object that may be destroyed.
            static_cast<PageFrame*>(it->second.get())->SetContext(nullptr);
            it = frames_.erase(it);
        } else {
            ++it;
        }
    }
    auto b = browsers_.find(browser_id);
    if (b != browsers_.end()) {
        static_cast<PageBrowser*>(b->second.get())->Detach();
        browsers_.erase(b);
    }
}

}  // namespace browser_internal

using namespace browser_internal;

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return new V8ValueImpl(V8ValueImpl::kUndefined); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return new V8ValueImpl(V8ValueImpl::kNull); }
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
    auto* v = new V8ValueImpl(V8ValueImpl::kBool);
    v->b_ = value;
    return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) {
    auto* v = new V8ValueImpl(V8ValueImpl::kInt);
    v->i_ = value;
    return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) {
    auto* v = new V8ValueImpl(V8ValueImpl::kDouble);
    v->d_ = value;
    return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
    auto* v = new V8ValueImpl(V8ValueImpl::kString);
    v->s_ = value;
    return v;
}
CefRefPtr<CefV8Value> CefV8Value::CreateObject() { return new V8ValueImpl(V8ValueImpl::kObject); }
CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
    // Refusing a null handler here means a function value made this way has something to execute;
    // callers must be ready for a null result.
    if (!handler) return nullptr;
    auto* v = new V8ValueImpl(V8ValueImpl::kFunction);
    v->s_ = name;
    v->handler_ = handler;
    return v;
}

// Null outside a ScopedCurrent scope. CreateContext and Call open one around their handler calls,
// but DeliverMessage does not, so a message handler that needs a context has to get it from a
// frame or keep one.
CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() {
    return t_current.empty() ? nullptr : t_current.back();
}
