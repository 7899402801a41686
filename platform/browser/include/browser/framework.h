// The embedded-browser framework the suite programs against: reference-counted
// objects, strings, browsers and frames, the client handlers of the host, the
// page side (script contexts, functions, values) and process messages.
// Backends: headless Chromium over the DevTools protocol, or the fake engine.
//
// Threads. The host's UI thread is the one that called CefInitialize: every
// host-side object lives there and every handler is called there. The page
// side (script contexts, values, the render-process handler) lives on the
// page process's main thread. Plain values and reference counts are free to
// use on any thread, one thread at a time. Each class says its home thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Reference counting

// Home thread: any; counts are atomic.
class CefBaseRefCounted {
public:
    virtual void AddRef() const = 0;
    virtual bool Release() const = 0;
    virtual bool HasOneRef() const = 0;
    virtual bool HasAtLeastOneRef() const = 0;

protected:
    virtual ~CefBaseRefCounted() = default;
};
using CefBase = CefBaseRefCounted;

// Home thread: any (atomic).
class CefRefCount {
public:
    void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }
    // True when the last reference went.
    bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
    bool HasAtLeastOneRef() const { return count_.load(std::memory_order_acquire) >= 1; }

private:
    mutable std::atomic<int> count_{0};
};

#define IMPLEMENT_REFCOUNTING(ClassName)                                      \
public:                                                                       \
    void AddRef() const override { ref_count_.AddRef(); }                     \
    bool Release() const override {                                           \
        if (ref_count_.Release()) {                                           \
            delete static_cast<const ClassName*>(this);                       \
            return true;                                                      \
        }                                                                     \
        return false;                                                         \
    }                                                                         \
    bool HasOneRef() const override { return ref_count_.HasOneRef(); }        \
    bool HasAtLeastOneRef() const override { return ref_count_.HasAtLeastOneRef(); } \
                                                                              \
private:                                                                      \
    CefRefCount ref_count_

template <class T>
// Home thread: the thread holding it; the object it points to says its own.
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}
    CefRefPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
    CefRefPtr(const CefRefPtr& o) : CefRefPtr(o.p_) {}
    CefRefPtr(CefRefPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U>
    CefRefPtr(const CefRefPtr<U>& o) : CefRefPtr(o.get()) {}
    ~CefRefPtr() { if (p_) p_->Release(); }

    CefRefPtr& operator=(T* p) {
        if (p) p->AddRef();
        T* old = p_;
        p_ = p;
        if (old) old->Release();
        return *this;
    }
    CefRefPtr& operator=(const CefRefPtr& o) { return *this = o.p_; }
    CefRefPtr& operator=(CefRefPtr&& o) noexcept {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            if (old) old->Release();
        }
        return *this;
    }
    template <class U>
    CefRefPtr& operator=(const CefRefPtr<U>& o) { return *this = o.get(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    operator T*() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <class T>
using CefRawPtr = T*;

// ---------------------------------------------------------------------------
// Strings: UTF-16 inside, UTF-8 and wide text at the edges.

// Home thread: any (a value, one thread at a time).
class CefString {
public:
    CefString() = default;
    CefString(const char* utf8);
    CefString(const std::string& utf8);
    CefString(const wchar_t* wide);
    CefString(const std::wstring& wide);
    CefString(const char16_t* utf16) : s_(utf16 ? utf16 : u"") {}
    CefString(const std::u16string& utf16) : s_(utf16) {}

    std::string ToString() const;
    std::wstring ToWString() const;
    const std::u16string& ToString16() const { return s_; }
    operator std::string() const { return ToString(); }
    operator std::wstring() const { return ToWString(); }

    const char16_t* c_str() const { return s_.c_str(); }
    size_t length() const { return s_.size(); }
    size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    void clear() { s_.clear(); }

    friend bool operator==(const CefString& a, const CefString& b) { return a.s_ == b.s_; }
    friend bool operator!=(const CefString& a, const CefString& b) { return a.s_ != b.s_; }
    friend bool operator<(const CefString& a, const CefString& b) { return a.s_ < b.s_; }

private:
    std::u16string s_;
};

// ---------------------------------------------------------------------------
// Plain types and constants

// Plain values (the structs and enums of this section): any thread.
struct CefRect {
    int x = 0, y = 0, width = 0, height = 0;
    CefRect() = default;
    CefRect(int x_, int y_, int w, int h) : x(x_), y(y_), width(w), height(h) {}
    bool IsEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const CefRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};
struct CefPoint { int x = 0, y = 0; };
struct CefSize { int width = 0, height = 0; };

struct CefScreenInfo {
    float device_scale_factor = 1.0f;
    int depth = 24;
    int depth_per_component = 8;
    bool is_monochrome = false;
    CefRect rect;
    CefRect available_rect;
};

// Window handles of the host's UI layer; browsers here have no window of their own.
using CefWindowHandle = void*;
// Cursors are named by their type; the host maps a type to its own cursor.
using CefCursorHandle = int;
// Native key events do not exist here; always null.
using CefEventHandle = void*;

enum cef_thread_id_t { TID_UI = 0, TID_FILE, TID_IO, TID_RENDERER };
using CefThreadId = cef_thread_id_t;

enum cef_process_id_t { PID_BROWSER = 0, PID_RENDERER };
using CefProcessId = cef_process_id_t;

enum cef_paint_element_type_t { PET_VIEW = 0, PET_POPUP };

enum cef_log_severity_t {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_INFO = 2,
    LOGSEVERITY_WARNING = 3,
    LOGSEVERITY_ERROR = 4,
    LOGSEVERITY_DISABLE = 99,
};

enum cef_event_flags_t {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
    EVENTFLAG_SHIFT_DOWN = 1 << 1,
    EVENTFLAG_CONTROL_DOWN = 1 << 2,
    EVENTFLAG_ALT_DOWN = 1 << 3,
    EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
    EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
    EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
    EVENTFLAG_COMMAND_DOWN = 1 << 7,
    EVENTFLAG_NUM_LOCK_ON = 1 << 8,
    EVENTFLAG_IS_KEY_PAD = 1 << 9,
    EVENTFLAG_IS_LEFT = 1 << 10,
    EVENTFLAG_IS_RIGHT = 1 << 11,
};

enum cef_mouse_button_type_t { MBT_LEFT = 0, MBT_MIDDLE, MBT_RIGHT };
using CefMouseButtonType = cef_mouse_button_type_t;

struct CefMouseEvent {
    int x = 0;
    int y = 0;
    uint32_t modifiers = 0;
};

enum cef_key_event_type_t { KEYEVENT_RAWKEYDOWN = 0, KEYEVENT_KEYDOWN, KEYEVENT_KEYUP, KEYEVENT_CHAR };

struct CefKeyEvent {
    cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
    uint32_t modifiers = 0;
    int windows_key_code = 0;
    int native_key_code = 0;
    int is_system_key = 0;
    char16_t character = 0;
    char16_t unmodified_character = 0;
    int focus_on_editable_field = 0;
};

enum cef_drag_operations_mask_t : uint32_t {
    DRAG_OPERATION_NONE = 0,
    DRAG_OPERATION_COPY = 1,
    DRAG_OPERATION_LINK = 2,
    DRAG_OPERATION_GENERIC = 4,
    DRAG_OPERATION_PRIVATE = 8,
    DRAG_OPERATION_MOVE = 16,
    DRAG_OPERATION_DELETE = 32,
    DRAG_OPERATION_EVERY = 0xffffffffu,
};

enum cef_cursor_type_t {
    CT_POINTER = 0,
    CT_CROSS,
    CT_HAND,
    CT_IBEAM,
    CT_WAIT,
    CT_HELP,
    CT_EASTRESIZE,
    CT_NORTHRESIZE,
    CT_NORTHEASTRESIZE,
    CT_NORTHWESTRESIZE,
    CT_SOUTHRESIZE,
    CT_SOUTHEASTRESIZE,
    CT_SOUTHWESTRESIZE,
    CT_WESTRESIZE,
    CT_NORTHSOUTHRESIZE,
    CT_EASTWESTRESIZE,
    CT_COLUMNRESIZE,
    CT_ROWRESIZE,
    CT_MOVE,
    CT_PROGRESS,
    CT_NODROP,
    CT_COPY,
    CT_NONE,
    CT_NOTALLOWED,
    CT_GRAB,
    CT_GRABBING,
    CT_CUSTOM,
};

struct CefCursorInfo {
    CefPoint hotspot;
    float image_scale_factor = 1.0f;
    const void* buffer = nullptr;
    CefSize size;
};

enum cef_v8_propertyattribute_t {
    V8_PROPERTY_ATTRIBUTE_NONE = 0,
    V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
    V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
    V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};

// ---------------------------------------------------------------------------
// Values and process messages

// Home thread: any, one thread at a time (not locked).
class CefListValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefListValue> Create();
    virtual bool IsValid() = 0;
    virtual bool SetSize(size_t size) = 0;
    virtual size_t GetSize() = 0;
    virtual bool Clear() = 0;
    // Reading an index that holds no string gives the empty string.
    virtual CefString GetString(size_t index) = 0;
    virtual bool SetString(size_t index, const CefString& value) = 0;
    virtual CefRefPtr<CefListValue> Copy() = 0;
};

// Home thread: any, one thread at a time; the host gets them on its UI thread.
class CefProcessMessage : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name);
    virtual bool IsValid() = 0;
    virtual CefString GetName() = 0;
    virtual CefRefPtr<CefListValue> GetArgumentList() = 0;
    virtual CefRefPtr<CefProcessMessage> Copy() = 0;
};

// Home thread: the thread of the writer that calls it.
class CefWriteHandler : public virtual CefBaseRefCounted {
public:
    virtual size_t Write(const void* ptr, size_t size, size_t n) = 0;
    virtual int Seek(int64_t offset, int whence) = 0;
    virtual int64_t Tell() = 0;
    virtual int Flush() = 0;
    virtual bool MayBlock() = 0;
};

// Home thread: its creator's, one thread at a time.
class CefStreamWriter : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefStreamWriter> CreateForFile(const CefString& path);
    static CefRefPtr<CefStreamWriter> CreateForHandler(CefRefPtr<CefWriteHandler> handler);
    virtual size_t Write(const void* ptr, size_t size, size_t n) = 0;
    virtual int Seek(int64_t offset, int whence) = 0;
    virtual int64_t Tell() = 0;
    virtual int Flush() = 0;
    virtual bool MayBlock() = 0;
};

// Home thread: the UI thread (drags are reported and fed there).
class CefDragData : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefDragData> Create();
    virtual CefRefPtr<CefDragData> Clone() = 0;
    virtual bool IsReadOnly() = 0;
    virtual bool IsLink() = 0;
    virtual bool IsFragment() = 0;
    virtual bool IsFile() = 0;
    virtual CefString GetLinkURL() = 0;
    virtual CefString GetLinkTitle() = 0;
    virtual CefString GetFragmentText() = 0;
    virtual CefString GetFragmentHtml() = 0;
    virtual CefString GetFragmentBaseURL() = 0;
    virtual CefString GetFileName() = 0;
    // Without a writer: the size of the file contents; with one: the bytes written.
    virtual size_t GetFileContents(CefRefPtr<CefStreamWriter> writer) = 0;
    virtual bool GetFileNames(std::vector<CefString>& names) = 0;
    virtual bool GetFilePaths(std::vector<CefString>& paths) = 0;
    virtual void SetLinkURL(const CefString& url) = 0;
    virtual void SetLinkTitle(const CefString& title) = 0;
    virtual void SetFragmentText(const CefString& text) = 0;
    virtual void SetFragmentHtml(const CefString& html) = 0;
    virtual void SetFragmentBaseURL(const CefString& url) = 0;
    virtual void ResetFileContents() = 0;
    virtual void AddFile(const CefString& path, const CefString& display_name) = 0;
    // Contents of a file dragged out of a page (set by the engine).
    virtual void SetFileContents(const CefString& file_name, const std::string& bytes) = 0;
};

// ---------------------------------------------------------------------------
// Command line

// Home thread: its creator's.
class CefCommandLine : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefCommandLine> CreateCommandLine();
    virtual void InitFromArgv(int argc, const char* const* argv) = 0;
    virtual CefString GetProgram() = 0;
    virtual void SetProgram(const CefString& program) = 0;
    virtual bool HasSwitch(const CefString& name) = 0;
    virtual CefString GetSwitchValue(const CefString& name) = 0;
    // Names may be given with or without their leading dashes.
    virtual void AppendSwitch(const CefString& name) = 0;
    virtual void AppendSwitchWithValue(const CefString& name, const CefString& value) = 0;
    virtual void AppendArgument(const CefString& argument) = 0;
    // Switches in the order they were added, names without dashes.
    virtual std::vector<std::pair<std::string, std::string>> GetSwitchList() = 0;
    virtual std::vector<std::string> GetArgv() = 0;
};

// ---------------------------------------------------------------------------
// Browsers

class CefBrowser;
class CefBrowserHost;
class CefClient;
class CefV8Context;

// Home thread: the UI thread on the host side, the page process's main thread on the page side.
class CefFrame : public virtual CefBaseRefCounted {
public:
    virtual bool IsValid() = 0;
    virtual bool IsMain() = 0;
    virtual int64_t GetIdentifier() = 0;
    virtual CefString GetName() = 0;
    virtual CefString GetURL() = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual void LoadURL(const CefString& url) = 0;
    virtual void ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) = 0;
    virtual void ViewSource() = 0;
    // Page side only: the frame's current script context.
    virtual CefRefPtr<CefV8Context> GetV8Context() = 0;
};

// Home thread: the UI thread on the host side, the page process's main thread on the page side.
class CefBrowser : public virtual CefBaseRefCounted {
public:
    // Null on the page side.
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    virtual int GetIdentifier() = 0;
    virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
    virtual bool IsPopup() = 0;
    virtual void Reload() = 0;
    virtual void StopLoad() = 0;
    // Host side: towards the page process (PID_RENDERER); page side: towards
    // the host (PID_BROWSER). Messages arrive in the order they were sent.
    virtual bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) = 0;
};

// Plain values (this and the structs around it): any thread.
struct CefWindowInfo {
    CefWindowHandle parent_window = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
    unsigned long style = 0;
    int windowless_rendering_enabled = 0;
    int transparent_painting_enabled = 0;

    void SetAsChild(CefWindowHandle parent, const CefRect& r) {
        parent_window = parent;
        x = r.x; y = r.y; width = r.width; height = r.height;
        windowless_rendering_enabled = 0;
    }
    void SetAsWindowless(CefWindowHandle parent, bool transparent) {
        parent_window = parent;
        windowless_rendering_enabled = 1;
        transparent_painting_enabled = transparent ? 1 : 0;
    }
};

struct CefBrowserSettings {
    size_t size = sizeof(CefBrowserSettings);
};

// Home thread: the UI thread.
class CefRequestContext : public virtual CefBaseRefCounted {};

// Home thread: the UI thread; CloseBrowser may come from any thread.
class CefBrowserHost : public virtual CefBaseRefCounted {
public:
    // Creates the browser before returning; null when the engine cannot.
    // Every browser renders off screen, also one given as a child window.
    static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& window_info,
                                                   CefRefPtr<CefClient> client, const CefString& url,
                                                   const CefBrowserSettings& settings,
                                                   CefRefPtr<CefRequestContext> request_context);

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual CefRefPtr<CefClient> GetClient() = 0;
    virtual void CloseBrowser(bool force_close) = 0;
    // The parent handle given at creation.
    virtual CefWindowHandle GetWindowHandle() = 0;
    virtual void WasResized() = 0;
    virtual void WasHidden(bool hidden) = 0;
    virtual void Invalidate(cef_paint_element_type_t type) = 0;
    virtual void SendKeyEvent(const CefKeyEvent& event) = 0;
    virtual void SendMouseClickEvent(const CefMouseEvent& event, CefMouseButtonType type, bool mouse_up,
                                     int click_count) = 0;
    virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouse_leave) = 0;
    virtual void SendMouseWheelEvent(const CefMouseEvent& event, int delta_x, int delta_y) = 0;
    virtual void SendFocusEvent(bool set_focus) = 0;
    virtual void SendCaptureLostEvent() = 0;
    virtual void DragTargetDragEnter(CefRefPtr<CefDragData> drag_data, const CefMouseEvent& event,
                                     cef_drag_operations_mask_t allowed_ops) = 0;
    virtual void DragTargetDragOver(const CefMouseEvent& event, cef_drag_operations_mask_t allowed_ops) = 0;
    virtual void DragTargetDragLeave() = 0;
    virtual void DragTargetDrop(const CefMouseEvent& event) = 0;
    virtual void DragSourceEndedAt(int x, int y, cef_drag_operations_mask_t op) = 0;
    virtual void DragSourceSystemDragEnded() = 0;
};

// ---------------------------------------------------------------------------
// Page side: script contexts, values and functions

class CefV8Value;
using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

// Home thread: the page process's main thread (the fake engine: the caller of FakePage::Call).
class CefV8Handler : public virtual CefBaseRefCounted {
public:
    // True when the call was handled; then retval (or exception) goes to the page.
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                         CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

// Home thread: the page process's main thread.
class CefV8Value : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefV8Value> CreateUndefined();
    static CefRefPtr<CefV8Value> CreateNull();
    static CefRefPtr<CefV8Value> CreateBool(bool value);
    static CefRefPtr<CefV8Value> CreateInt(int32_t value);
    static CefRefPtr<CefV8Value> CreateDouble(double value);
    static CefRefPtr<CefV8Value> CreateString(const CefString& value);
    static CefRefPtr<CefV8Value> CreateObject();
    static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);

    virtual bool IsValid() = 0;
    virtual bool IsUndefined() = 0;
    virtual bool IsNull() = 0;
    virtual bool IsBool() = 0;
    virtual bool IsInt() = 0;
    virtual bool IsDouble() = 0;
    virtual bool IsString() = 0;
    virtual bool IsObject() = 0;
    virtual bool IsFunction() = 0;
    virtual bool GetBoolValue() = 0;
    virtual int32_t GetIntValue() = 0;
    virtual double GetDoubleValue() = 0;
    // Empty for anything but a string.
    virtual CefString GetStringValue() = 0;
    virtual bool HasValue(const CefString& key) = 0;
    virtual CefRefPtr<CefV8Value> GetValue(const CefString& key) = 0;
    virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attribute) = 0;
    virtual std::vector<CefString> GetKeys() = 0;
    virtual CefString GetFunctionName() = 0;
    virtual CefRefPtr<CefV8Handler> GetFunctionHandler() = 0;
};

// Home thread: the page process's main thread.
class CefV8Context : public virtual CefBaseRefCounted {
public:
    // The context whose script is running (inside OnContextCreated and
    // function calls); null otherwise.
    static CefRefPtr<CefV8Context> GetCurrentContext();
    virtual bool IsValid() = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual CefRefPtr<CefFrame> GetFrame() = 0;
    virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
    virtual bool IsSame(CefRefPtr<CefV8Context> that) = 0;
};

// Home thread: called on the page process's main thread.
class CefRenderProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) {}
    virtual void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>) {}
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
        return false;
    }
};

// ---------------------------------------------------------------------------
// Application

// Browser-process hooks of the application. Home thread: any (see each call).
class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    // Work for CefDoMessageLoopWork has arrived (delay_ms is 0: do it now).
    // Called on whichever thread brought the work (an engine thread, mostly),
    // once until the next CefDoMessageLoopWork begins, so a host can post one
    // message to its UI thread's queue and call CefDoMessageLoopWork there
    // instead of polling. Must not block or call back into the framework.
    virtual void OnScheduleMessagePumpWork(int64_t /*delay_ms*/) {}
};

// Home thread: the thread that calls CefInitialize (or CefExecuteProcess in a page process).
class CefApp : public virtual CefBaseRefCounted {
public:
    // Called with the browser process's command line (process type empty) before
    // the engine starts, and in a page process with its own command line.
    virtual void OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                               CefRefPtr<CefCommandLine> /*command_line*/) {}
    virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
    // Asked once, by CefInitialize.
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
};

// Plain values: any thread.
struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int argc_, char** argv_) : argc(argc_), argv(argv_) {}
    int argc = 0;
    char** argv = nullptr;
};

// Plain values: any thread.
struct CefSettings {
    size_t size = sizeof(CefSettings);
    int single_process = 0;
    int no_sandbox = 0;
    CefString browser_subprocess_path;
    int multi_threaded_message_loop = 0;
    int windowless_rendering_enabled = 0;
    int command_line_args_disabled = 0;
    CefString cache_path;
    CefString user_data_path;
    int persist_session_cookies = 0;
    CefString user_agent;
    CefString locale;
    CefString log_file;
    cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
    int remote_debugging_port = 0;
    int uncaught_exception_stack_size = 0;
    int ignore_certificate_errors = 0;
    uint32_t background_color = 0;
};

// ---------------------------------------------------------------------------
// Host-side handlers

// Home thread of every host-side handler below: called on the UI thread.
class CefContextMenuHandler : public virtual CefBaseRefCounted {};
class CefDisplayHandler : public virtual CefBaseRefCounted {};
class CefDialogHandler : public virtual CefBaseRefCounted {};
class CefFindHandler : public virtual CefBaseRefCounted {};
class CefFocusHandler : public virtual CefBaseRefCounted {};
class CefJSDialogHandler : public virtual CefBaseRefCounted {};
class CefRequestHandler : public virtual CefBaseRefCounted {};

class CefDragHandler : public virtual CefBaseRefCounted {
public:
    virtual bool OnDragEnter(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, cef_drag_operations_mask_t) {
        return false;
    }
};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
    virtual bool DoClose(CefRefPtr<CefBrowser>) { return false; }
    virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

class CefLoadHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>) {}
    virtual void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int /*http_status_code*/) {}
};

class CefKeyboardHandler : public virtual CefBaseRefCounted {
public:
    // True consumes the event: it does not reach the page.
    virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, CefEventHandle, bool* /*is_shortcut*/) {
        return false;
    }
    virtual bool OnKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, CefEventHandle) { return false; }
};

// Home thread: the UI thread.
class CefDownloadItem : public virtual CefBaseRefCounted {
public:
    virtual bool IsValid() = 0;
    virtual bool IsInProgress() = 0;
    virtual bool IsComplete() = 0;
    virtual bool IsCanceled() = 0;
    virtual int GetPercentComplete() = 0;
    virtual int64_t GetTotalBytes() = 0;
    virtual int64_t GetReceivedBytes() = 0;
    virtual CefString GetFullPath() = 0;
    virtual uint32_t GetId() = 0;
    virtual CefString GetURL() = 0;
    virtual CefString GetSuggestedFileName() = 0;
};

// Home thread: the UI thread.
class CefBeforeDownloadCallback : public virtual CefBaseRefCounted {
public:
    // The download is saved at download_path; an empty path saves it under its
    // suggested name in the user's download folder (no dialog exists here).
    virtual void Continue(const CefString& download_path, bool show_dialog) = 0;
};

// Home thread: any; the cancel is carried out on the UI thread.
class CefDownloadItemCallback : public virtual CefBaseRefCounted {
public:
    virtual void Cancel() = 0;
};

class CefDownloadHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& suggested_name,
                                  CefRefPtr<CefBeforeDownloadCallback>) = 0;
    virtual void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>,
                                   CefRefPtr<CefDownloadItemCallback>) {}
};

class CefRenderHandler : public virtual CefBaseRefCounted {
public:
    using RectList = std::vector<CefRect>;
    using DragOperation = cef_drag_operations_mask_t;
    using DragOperationsMask = cef_drag_operations_mask_t;
    using PaintElementType = cef_paint_element_type_t;
    using CursorType = cef_cursor_type_t;

    virtual bool GetRootScreenRect(CefRefPtr<CefBrowser>, CefRect&) { return false; }
    virtual bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) = 0;
    virtual bool GetScreenPoint(CefRefPtr<CefBrowser>, int, int, int&, int&) { return false; }
    virtual bool GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo&) { return false; }
    virtual void OnPopupShow(CefRefPtr<CefBrowser>, bool) {}
    virtual void OnPopupSize(CefRefPtr<CefBrowser>, const CefRect&) {}
    // buffer: width x height BGRA pixels, premultiplied alpha, rows top down.
    virtual void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirty_rects,
                         const void* buffer, int width, int height) = 0;
    virtual void OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, CursorType, const CefCursorInfo&) {}
    virtual bool StartDragging(CefRefPtr<CefBrowser>, CefRefPtr<CefDragData>, DragOperationsMask, int, int) {
        return false;
    }
    virtual void UpdateDragCursor(CefRefPtr<CefBrowser>, DragOperation) {}
    virtual void OnScrollOffsetChanged(CefRefPtr<CefBrowser>, double, double) {}
};

class CefClient : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefDialogHandler> GetDialogHandler() { return nullptr; }
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler() { return nullptr; }
    virtual CefRefPtr<CefDragHandler> GetDragHandler() { return nullptr; }
    virtual CefRefPtr<CefFindHandler> GetFindHandler() { return nullptr; }
    virtual CefRefPtr<CefFocusHandler> GetFocusHandler() { return nullptr; }
    virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
    virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
    // Messages from the page process, on the UI thread, in the order sent.
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
        return false;
    }
};

// ---------------------------------------------------------------------------
// Tasks and the process-wide entry points

// Home thread: runs on the UI thread.
class CefTask : public virtual CefBaseRefCounted {
public:
    virtual void Execute() = 0;
};

// Only TID_UI (the thread that called CefInitialize) runs tasks here.
bool CefCurrentlyOn(CefThreadId thread);
bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task);
bool CefPostTask(CefThreadId thread, std::function<void()> task);

// In a page process (a "--type" switch on its command line) runs it to the end
// and returns its exit code; in the browser process returns -1 at once.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windows_sandbox_info);
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info);
void CefShutdown();
// One pass over the work that is pending now; runs on the UI thread. A host
// either calls it when told (CefBrowserProcessHandler::OnScheduleMessagePumpWork)
// or polls it from its idle pass; both work.
void CefDoMessageLoopWork();
// Runs the framework's own loop until CefQuitMessageLoop.
void CefRunMessageLoop();
void CefQuitMessageLoop();
void CefEnableHighDPISupport();

inline int cef_execute_process(const CefMainArgs& a, CefRefPtr<CefApp> app, void* sandbox) {
    return CefExecuteProcess(a, app, sandbox);
}
inline void cef_do_message_loop_work() { CefDoMessageLoopWork(); }
inline void cef_quit_message_loop() { CefQuitMessageLoop(); }
inline void cef_shutdown() { CefShutdown(); }
inline void cef_enable_highdpi_support() { CefEnableHighDPISupport(); }
