// The real engine: headless Chromium driven over the DevTools protocol, and the
// page process (the program the host names) that runs the page functions.
//
// Page functions are synchronous for the page's script: a script this engine
// adds to every new document asks, with a synchronous XMLHttpRequest to
// http://lm-bridge.invalid/ctx, which functions its context has; each call is
// another synchronous request to /call. The Fetch domain holds those requests
// (".invalid" never resolves, so nothing leaves the machine), this engine hands
// them to the page process, and fulfils them with its answer.
#include "channel.h"
#include "chromium_engine_impl.h"
#include "devtools_client.h"
#include "engine.h"
#include "frame_watch.h"
#include "json_fields.h"
#include "png_frame.h"
#include "text.h"
#include "trust_store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace browser_internal {

namespace {

// Until the browser names its DevTools address; a browser that exits ends the
// wait at once. A machine whose cores are all busy took over 30 s.
constexpr auto kStartTimeout = std::chrono::seconds(120);
// A busy two-core machine takes several seconds to start a page's renderer.
constexpr int kCommandTimeoutMs = 30000;
// The hosts of the browser's own update, account, time, form-filling and
// password-checking services: answered "not found" inside the browser, so no lookup of them
// leaves the machine. The lesson's pages use none of them.
constexpr const char* kBrowserServiceRules =
    "MAP update.googleapis.com ~NOTFOUND, MAP accounts.google.com ~NOTFOUND, MAP clients2.google.com ~NOTFOUND, "
    "MAP content-autofill.googleapis.com ~NOTFOUND, MAP passwordsleakcheck-pa.googleapis.com ~NOTFOUND";
// How long StopProcess waits after SIGTERM before it turns to SIGKILL. It looks every 10 ms, so a
// stubborn program is polled about 300 times.
constexpr auto kStopGrace = std::chrono::milliseconds(3000);
const char kBridgeOrigin[] = "http://lm-bridge.invalid/";
// The script below uses this name as a literal too. It installs its mousemove listener only when
// the binding exists, so a name changed in one place alone would silently stop the cursor reports.
const char kCursorBinding[] = "__lmCursor";

// Defines the page functions in every document, before the page's own scripts.
const char kBridgeScript[] = R"JS((function () {
  if (window.__lmBridge) return;
  window.__lmBridge = true;
  var origin = 'http://lm-bridge.invalid/';
  function post(path, body) {
    var x = new XMLHttpRequest();
    x.open('POST', origin + path, false);
    x.setRequestHeader('Content-Type', 'text/plain');
    x.send(JSON.stringify(body));
    return JSON.parse(x.responseText);
  }
  function enc(v) {
    var t = typeof v;
    if (t === 'string') return {k: 'str', v: v};
    if (t === 'number') return {k: 'num', v: v};
    if (t === 'boolean') return {k: 'bool', v: v};
    if (v === null) return {k: 'null'};
    return {k: 'undef'};
  }
  function dec(r) {
    if (!r) return undefined;
    if (r.k === 'str' || r.k === 'num' || r.k === 'bool') return r.v;
    if (r.k === 'null') return null;
    return undefined;
  }
  var info;
  try { info = post('ctx', {u: String(location.href)}); } catch (e) { return; }
  (info.fns || []).forEach(function (name) {
    window[name] = function () {
      var a = [];
      for (var i = 0; i < arguments.length; i++) a.push(enc(arguments[i]));
      var r = post('call', {c: info.c, fn: name, a: a});
      if (r.e) throw new Error(r.e);
      return r.h ? dec(r.v) : undefined;
    };
  });
  if (typeof window.__lmCursor === 'function') {
    var last = '';
    document.addEventListener('mousemove', function (e) {
      var c = 'auto';
      try { c = getComputedStyle(e.target).cursor; } catch (x) {}
      if (c !== last) { last = c; window.__lmCursor(c); }
    }, true);
  }
})();)JS";

// Maps the computed CSS cursor value by exact comparison. CSS "pointer" is the hand (CT_HAND),
// while CT_POINTER is the plain arrow and the fallback for whatever the table lacks: "auto",
// "default" or a url(...) list.
cef_cursor_type_t CursorFromCss(const std::string& c) {
    static const std::pair<const char*, cef_cursor_type_t> table[] = {
        {"pointer", CT_HAND},        {"text", CT_IBEAM},          {"wait", CT_WAIT},
        {"crosshair", CT_CROSS},     {"help", CT_HELP},           {"move", CT_MOVE},
        {"not-allowed", CT_NOTALLOWED}, {"progress", CT_PROGRESS}, {"no-drop", CT_NODROP},
        {"copy", CT_COPY},           {"none", CT_NONE},           {"grab", CT_GRAB},
        {"grabbing", CT_GRABBING},   {"e-resize", CT_EASTRESIZE}, {"w-resize", CT_WESTRESIZE},
        {"n-resize", CT_NORTHRESIZE}, {"s-resize", CT_SOUTHRESIZE}, {"ew-resize", CT_EASTWESTRESIZE},
        {"ns-resize", CT_NORTHSOUTHRESIZE}, {"col-resize", CT_COLUMNRESIZE}, {"row-resize", CT_ROWRESIZE},
    };
    for (const auto& e : table)
        if (c == e.first) return e.second;
    return CT_POINTER;
}

// Translates the host's event flags to the protocol's modifier bits: Alt 1, Control 2, Meta 4,
// Shift 8. Control with Shift gives 2 | 8 = 10. Mouse button flags in the same word are dropped
// here; CdpButtons reads those.
int CdpModifiers(uint32_t flags) {
    int m = 0;
    if (flags & EVENTFLAG_ALT_DOWN) m |= 1;
    if (flags & EVENTFLAG_CONTROL_DOWN) m |= 2;
    if (flags & EVENTFLAG_COMMAND_DOWN) m |= 4;
    if (flags & EVENTFLAG_SHIFT_DOWN) m |= 8;
    return m;
}

// The page's default actions of the keys that type no text (Tab moves the
// focus, arrows move the caret) follow the key's name, which the protocol
// does not derive from the key code.
struct NamedKey {
    // The Windows virtual key code, compared with the event's windows_key_code.
    int code;
    const char* key;
    const char* dom_code;
};
// Returns an entry of a static table, so the pointer stays valid and needs no release. A key that
// is not listed, such as 0x41 for the letter A, gives null, and Key then sends no name for it.
const NamedKey* NamedKeyOf(int windows_key_code) {
    static const NamedKey table[] = {
        {0x08, "Backspace", "Backspace"}, {0x09, "Tab", "Tab"},        {0x0D, "Enter", "Enter"},
        {0x1B, "Escape", "Escape"},       {0x21, "PageUp", "PageUp"},  {0x22, "PageDown", "PageDown"},
        {0x23, "End", "End"},             {0x24, "Home", "Home"},      {0x25, "ArrowLeft", "ArrowLeft"},
        {0x26, "ArrowUp", "ArrowUp"},     {0x27, "ArrowRight", "ArrowRight"},
        {0x28, "ArrowDown", "ArrowDown"}, {0x2E, "Delete", "Delete"},
    };
    for (const NamedKey& k : table)
        if (k.code == windows_key_code) return &k;
    return nullptr;
}

// Builds the mask of held buttons with the bits of the DOM's MouseEvent.buttons, in which right is
// 2 and middle is 4. Left and middle held together give 1 | 4 = 5.
int CdpButtons(uint32_t flags) {
    int b = 0;
    if (flags & EVENTFLAG_LEFT_MOUSE_BUTTON) b |= 1;
    if (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) b |= 2;
    if (flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) b |= 4;
    return b;
}

// Turns the host's drag data into the protocol's form. A null drag is allowed and gives an empty
// item list with no files, which DragSourceEnded relies on for its cancel event.
Json::Value DragDataToCdp(CefRefPtr<CefDragData> d, uint32_t ops) {
    Json::Value data(Json::objectValue);
    Json::Value items(Json::arrayValue);
    // Title and base URL are left out when empty, so an item carries only the members that have
    // something to say.
    auto add = [&](const char* mime, const std::string& value, const std::string& title, const std::string& base) {
        Json::Value it(Json::objectValue);
        it["mimeType"] = mime;
        it["data"] = value;
        if (!title.empty()) it["title"] = title;
        if (!base.empty()) it["baseURL"] = base;
        items.append(it);
    };
    if (d) {
        if (!d->GetFragmentText().empty()) add("text/plain", d->GetFragmentText().ToString(), "", "");
        if (!d->GetFragmentHtml().empty())
            add("text/html", d->GetFragmentHtml().ToString(), "", d->GetFragmentBaseURL().ToString());
        if (d->IsLink()) add("text/uri-list", d->GetLinkURL().ToString(), d->GetLinkTitle().ToString(), "");
        std::vector<CefString> paths;
        // The "files" member is present only when the drag reports paths; "items" and the mask are
        // written in every case.
        if (d->GetFilePaths(paths)) {
            Json::Value files(Json::arrayValue);
            for (auto& p : paths) files.append(p.ToString());
            data["files"] = files;
        }
    }
    data["items"] = items;
    // The host's masks may have all 32 bits set for "every operation", while the protocol's field
    // is a signed integer. Keeping the low 16 bits turns 0xffffffff into 65535, which fits.
    data["dragOperationsMask"] = static_cast<Json::UInt>(ops & 0xffff);
    return data;
}

// The reverse of DragDataToCdp, for a drag that starts in the page. A missing or mistyped "items"
// or "files" runs its loop zero times, so the result is an empty drag object and never null.
CefRefPtr<CefDragData> DragDataFromCdp(const Json::Value& data) {
    CefRefPtr<CefDragData> d = CefDragData::Create();
    const Json::Value& items = Field(data, "items");
    for (Json::ArrayIndex i = 0; items.isArray() && i < items.size(); ++i) {
        const Json::Value& it = items[i];
        const std::string mime = Text(Field(it, "mimeType"));
        const std::string value = Text(Field(it, "data"));
        if (mime == "text/plain") {
            d->SetFragmentText(value);
        } else if (mime == "text/html") {
            d->SetFragmentHtml(value);
            d->SetFragmentBaseURL(Text(Field(it, "baseURL")));
        } else if (mime == "text/uri-list") {
            // A uri-list may hold several lines, but the drag object has one link, so the first
            // line is taken: "a\nb" gives "a". Without a newline find returns npos and substr
            // keeps the whole value.
            d->SetLinkURL(value.substr(0, value.find('\n')));
            d->SetLinkTitle(Text(Field(it, "title")));
        }
    }
    const Json::Value& files = Field(data, "files");
    for (Json::ArrayIndex i = 0; files.isArray() && i < files.size(); ++i) {
        const std::string p = Text(files[i]);
        if (p.empty()) continue;
        const size_t slash = p.find_last_of('/');
        // The second argument is the display name, the part after the last slash: "/a/b.txt" is
        // shown as "b.txt", and a path without a slash is shown whole.
        d->AddFile(p, p.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    return d;
}

// Callback for nftw. remove handles files and empty directories alike; its non-zero result on a
// failure makes nftw end the walk there.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes. FTW_PHYS
// does not follow symbolic links: the link is removed and what it points to stays. An empty path,
// as after an earlier Shutdown, does nothing.
void RemoveTree(const std::string& path) {
    if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool MoveFile(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // rename cannot cross file systems and reports EXDEV then; only that case goes on to a copy.
    // The download folder is a temporary one, so a target on another disk is an ordinary case.
    if (errno != EXDEV) return false;
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) return false;
    FILE* out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[65536];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    fclose(in);
    // fclose writes out what stdio still buffers, so a full disk may show up only here. The source
    // is deleted after this check, so a failed copy does not lose the file.
    if (out && fclose(out) != 0) ok = false;
    if (ok) remove(from.c_str());
    return ok;
}

// What a spawned child needs, all built before it exists: between vfork and
// exec the child shares the caller's memory and may not allocate.
struct SpawnPlan {
    // Both arrays end with a null pointer and point into strings that Spawn's caller and Spawn
    // itself keep alive until vfork returns.
    char* const* argv;
    char* const* envp;
    // Becomes the child's descriptor 2; -1 sends its error output to /dev/null.
    int stderr_fd;
    // Becomes the child's descriptor 3, the number StartPageProcess names in "--channel-fd=3"; -1
    // means no channel.
    int channel_fd;
    // Taken before vfork, so the child can tell whether its parent is still the process that
    // started it.
    pid_t parent;
    sigset_t mask;  // the caller's, restored just before exec
};

// Puts `fd` at `target` for the program: dup2 clears close-on-exec on the
// copy, but leaves it set when the descriptor is already there.
void PlaceFd(int fd, int target) {
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

// Runs in the vfork child, on the caller's stack and memory, until exec; a
// function of its own so its frame lies below the suspended caller's. Not
// instrumented: stack poisoning it never undoes would stay on the caller's.
[[noreturn]] __attribute__((noinline, no_sanitize_address)) void SpawnChild(const SpawnPlan& plan) {
    // Signals were blocked around vfork: the caller's handlers must not run
    // here, on its memory, once they are unblocked for the program.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa;
        // Numbers that sigaction refuses are passed over, as are signals already at their default.
        // An ignored signal stays ignored, and exec carries that over to the program.
        if (sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    // Killed with its parent; a parent already gone (killed while it waited
    // for this exec) would never send the signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // _exit and not exit: the child still shares the caller's memory, so exit handlers and stdio
    // flushing would act on the caller's state.
    if (getppid() != plan.parent) _exit(127);
    // Makes the child the leader of a new group whose id is its own pid. StopProcess depends on
    // this when it signals -pid to reach the helpers as well.
    setpgid(0, 0);
    // The given descriptors are placed before /dev/null is opened and put
    // on the standard ones, so neither can take the other's place.
    if (plan.channel_fd >= 0) PlaceFd(plan.channel_fd, 3);
    if (plan.stderr_fd >= 0) PlaceFd(plan.stderr_fd, 2);
    // Close-on-exec drops this extra descriptor at exec, while the copies made by dup2 stay open.
    // If descriptor 0 was free, open returns 0 itself, and PlaceFd then clears the flag instead of
    // copying.
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        PlaceFd(devnull, 0);
        PlaceFd(devnull, 1);
        if (plan.stderr_fd < 0) PlaceFd(devnull, 2);
    }
    // A signal mask survives exec, so without this the program would start with every signal
    // blocked and SIGTERM would not reach it.
    sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
    // Searches PATH when the name has no slash, which is what makes ChromiumProgram's bare
    // "chromium" usable.
    execvpe(plan.argv[0], plan.argv, plan.envp);
    // Reached only when exec failed. Spawn has a valid pid by then, so its caller does not get an
    // error; it sees a child that ends at once with status 127.
    _exit(127);
}

// Starts a program in its own process group; it dies with the calling thread's process.
// `home` and `tmp`, when given, replace HOME and TMPDIR in the child's
// environment. vfork, not fork: the caller's address space (hundreds of
// libraries mapped) is not copied for a child that only execs.
pid_t Spawn(const std::vector<std::string>& argv, int stderr_fd, int channel_fd, const std::string& home = "",
            const std::string& tmp = "") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        // The inherited entry is left out before the new one is appended, so the child does not
        // find two values for one name.
        if (!home.empty() && strncmp(*e, "HOME=", 5) == 0) continue;
        if (!tmp.empty() && strncmp(*e, "TMPDIR=", 7) == 0) continue;
        env_text.emplace_back(*e);
    }
    if (!home.empty()) env_text.push_back("HOME=" + home);
    if (!tmp.empty()) env_text.push_back("TMPDIR=" + tmp);
    // The pointers are taken only after env_text is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    SpawnPlan plan{args.data(), envp.data(), stderr_fd, channel_fd, getpid(), {}};
    sigset_t all;
    sigfillset(&all);
    // Blocks every signal and stores the caller's mask in the plan in one step; the child restores
    // it from there before exec, the parent just after vfork.
    pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
    // The calling thread is suspended until the child execs or exits, so the plan and the vectors
    // behind it outlive the child's use of them. On failure the result is -1, which is passed to
    // the caller as it is.
    const pid_t pid = vfork();
    if (pid == 0) SpawnChild(plan);
    pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    return pid;
}

// Asks with SIGTERM, waits up to kStopGrace, then kills, and reaps the child on either path. The
// first check matters beyond saving work: kill with 0 or -1 addresses the caller's own group or
// every process it may signal, and -1 is what the pid members hold once stopped.
void StopProcess(pid_t pid, bool group) {
    if (pid <= 0) return;
    kill(group ? -pid : pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            if (group) kill(-pid, SIGKILL);  // helpers left in the group
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait after this may block without a limit, as SIGKILL cannot be caught or ignored.
    kill(group ? -pid : pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

// A non-empty LM_BROWSER_PROGRAM wins and is not checked for existence. Otherwise the first
// executable candidate is used, and failing all of them a bare name that is looked up in PATH at
// exec.
std::string ChromiumProgram() {
    if (const char* given = getenv("LM_BROWSER_PROGRAM"); given != nullptr && *given != '\0') return given;
    const char* candidates[] = {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"};
    for (const char* c : candidates)
        if (access(c, X_OK) == 0) return c;
    return "chromium";
}

std::vector<std::string> BrowserSwitches() {
    std::vector<std::string> argv{"--headless"};
    if (geteuid() == 0) argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
    // Port 0 lets the browser pick a free port itself, so several can run side by side. The
    // address it chose is known only from its error output, which Handshake reads.
    for (const char* s : {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--disable-quic", "--no-first-run", "--disable-gpu", "--remote-debugging-port=0"})
        argv.push_back(s);
    // The browser's own services are not the lesson's: without these it still
    // asks the network's DNS for its time, update, account and form servers,
    // and would send a signed-in password's hash out to be checked.
    argv.push_back("--disable-features=NetworkTimeServiceQuerying,AutofillServerCommunication,PasswordLeakDetection");
    argv.push_back(std::string("--host-resolver-rules=") + kBrowserServiceRules);
    return argv;
}

// --- backend ---------------------------------------------------------------

void ChromiumBackend::Cmd(const std::string& method, const Json::Value& params) {
    // Sends to this page's own session and hands over no reply handler, so a command the page
    // refuses has no effect on the caller.
    engine_->devtools().Send(method, params, s_->session);
}

void ChromiumBackend::Detach() {
    engine_->Forget(s_, browser_id_);
}

void ChromiumBackend::LoadUrl(const std::string& url) {
    Json::Value p(Json::objectValue);
    p["url"] = url;
    Cmd("Page.navigate", p);
}

void ChromiumBackend::ExecuteJavaScript(const std::string& code, const std::string& script_url, int) {
    Json::Value p(Json::objectValue);
    // The sourceURL line names the script in stack traces. It starts on a new line so that code
    // ending in a // comment cannot swallow it. The start line parameter is not used.
    p["expression"] = script_url.empty() ? code : code + "\n//# sourceURL=" + script_url;
    Cmd("Runtime.evaluate", p);
}

void ChromiumBackend::Reload() { Cmd("Page.reload", Json::Value(Json::objectValue)); }
void ChromiumBackend::StopLoad() { Cmd("Page.stopLoading", Json::Value(Json::objectValue)); }
void ChromiumBackend::ViewSource() { Log(LOGSEVERITY_WARNING, "page source view is not available headless"); }

void ChromiumBackend::Close(bool) {
    Json::Value p(Json::objectValue);
    // The command goes to the browser, not to the page's session. The host learns of the end
    // later, when Target.detachedFromTarget reaches OnEvent and it calls ReportClosed.
    p["targetId"] = s_->target;
    engine_->devtools().Send("Target.closeTarget", p);
}

void ChromiumBackend::Resize(int width, int height, float scale) {
    if (width <= 0 || height <= 0) return;
    // Goes through the engine because the size is read under its lock on other threads. It must
    // come before StartScreencast, which computes the frame limits from the stored size.
    engine_->SetSize(*s_, width, height, scale);
    Json::Value p(Json::objectValue);
    p["width"] = width;
    p["height"] = height;
    p["deviceScaleFactor"] = scale;
    p["mobile"] = false;
    Cmd("Emulation.setDeviceMetricsOverride", p);
    if (!s_->hidden) {
        // A screencast keeps the maximum size it was started with, so a visible page's is stopped
        // and started anew with the new limits. A hidden page has none running; SetHidden starts
        // it with the current size.
        Cmd("Page.stopScreencast", Json::Value(Json::objectValue));
        engine_->StartScreencast(*s_);
    }
}

void ChromiumBackend::SetHidden(bool hidden) {
    if (hidden == s_->hidden) return;
    // The flag is set before the stop is sent. FrameWatchLoop may be restarting this screencast at
    // the same moment, and it looks at the flag again afterwards to stop what it started.
    engine_->SetHiddenFlag(*s_, hidden);
    if (hidden) {
        Cmd("Page.stopScreencast", Json::Value(Json::objectValue));
    } else {
        engine_->StartScreencast(*s_);
    }
}

void ChromiumBackend::Key(const CefKeyEvent& e) {
    Json::Value p(Json::objectValue);
    const char* type = e.type == KEYEVENT_RAWKEYDOWN ? "rawKeyDown"
                       : e.type == KEYEVENT_KEYDOWN  ? "keyDown"
                       : e.type == KEYEVENT_KEYUP    ? "keyUp"
                                                     : "char";
    p["type"] = type;
    p["modifiers"] = CdpModifiers(e.modifiers);
    p["windowsVirtualKeyCode"] = e.windows_key_code;
    p["nativeVirtualKeyCode"] = e.native_key_code;
    p["isSystemKey"] = e.is_system_key != 0;
    // A key press or release of its own (not the character a press made,
    // such as the tab character that follows a Tab press) carries its name.
    if (e.type != KEYEVENT_CHAR && e.character == 0) {
        if (const NamedKey* named = NamedKeyOf(e.windows_key_code)) {
            p["key"] = named->key;
            p["code"] = named->dom_code;
        }
    }
    if (e.type == KEYEVENT_CHAR || e.type == KEYEVENT_KEYDOWN) {
        // An event without an unmodified character falls back to the typed one, so both texts are
        // sent or neither. A zero character sends no text, and the press then types nothing.
        std::u16string t(1, e.character), u(1, e.unmodified_character ? e.unmodified_character : e.character);
        if (e.character) p["text"] = Utf16ToUtf8(t);
        if (e.character) p["unmodifiedText"] = Utf16ToUtf8(u);
    }
    Cmd("Input.dispatchKeyEvent", p);
}

void ChromiumBackend::MouseClick(const CefMouseEvent& e, CefMouseButtonType b, bool up, int count) {
    Json::Value p(Json::objectValue);
    p["type"] = up ? "mouseReleased" : "mousePressed";
    p["x"] = e.x;
    p["y"] = e.y;
    p["button"] = b == MBT_LEFT ? "left" : b == MBT_MIDDLE ? "middle" : "right";
    p["clickCount"] = count;
    p["modifiers"] = CdpModifiers(e.modifiers);
    int buttons = CdpButtons(e.modifiers);
    const int bit = b == MBT_LEFT ? 1 : b == MBT_RIGHT ? 2 : 4;
    // The mask describes the state after the event, whether or not the host's flags already count
    // this button. Releasing left with left and right flagged gives 3 & ~1 = 2; pressing left with
    // no flags gives 0 | 1 = 1.
    p["buttons"] = up ? (buttons & ~bit) : (buttons | bit);
    // Remembered because some drag events come without a position: DragLeave and the start of a
    // page's own drag use the last one seen here or in MouseMove.
    s_->last_x = e.x;
    s_->last_y = e.y;
    Cmd("Input.dispatchMouseEvent", p);
}

void ChromiumBackend::MouseMove(const CefMouseEvent& e, bool) {
    Json::Value p(Json::objectValue);
    p["type"] = "mouseMoved";
    p["x"] = e.x;
    p["y"] = e.y;
    p["modifiers"] = CdpModifiers(e.modifiers);
    const int buttons = CdpButtons(e.modifiers);
    p["buttons"] = buttons;
    // The protocol takes one button name beside the mask. With several held, left goes before
    // right and right before middle, so a mask of 6 is sent as "right".
    p["button"] = (buttons & 1) ? "left" : (buttons & 2) ? "right" : (buttons & 4) ? "middle" : "none";
    s_->last_x = e.x;
    s_->last_y = e.y;
    Cmd("Input.dispatchMouseEvent", p);
}

void ChromiumBackend::MouseWheel(const CefMouseEvent& e, int dx, int dy) {
    Json::Value p(Json::objectValue);
    p["type"] = "mouseWheel";
    p["x"] = e.x;
    p["y"] = e.y;
    // Positive wheel deltas scroll up (or left); the protocol counts the other way.
    p["deltaX"] = -dx;
    p["deltaY"] = -dy;
    p["modifiers"] = CdpModifiers(e.modifiers);
    Cmd("Input.dispatchMouseEvent", p);
}

void ChromiumBackend::Focus(bool focus) {
    Json::Value p(Json::objectValue);
    p["enabled"] = focus;
    Cmd("Emulation.setFocusEmulationEnabled", p);
}

// Each protocol drag event carries the whole drag data, while the host gives it only on entering.
// It is therefore rebuilt each time from target_drag and target_ops.
void ChromiumBackend::DragEvent(const char* type, int x, int y, uint32_t modifiers) {
    Json::Value p(Json::objectValue);
    p["type"] = type;
    p["x"] = x;
    p["y"] = y;
    p["modifiers"] = CdpModifiers(modifiers);
    p["data"] = DragDataToCdp(s_->target_drag, s_->target_ops);
    Cmd("Input.dispatchDragEvent", p);
}

void ChromiumBackend::DragEnter(CefRefPtr<CefDragData> data, const CefMouseEvent& e, uint32_t ops) {
    // Kept for the DragOver, DragLeave and Drop calls that follow; those receive no data of their
    // own.
    s_->target_drag = data;
    s_->target_ops = ops;
    DragEvent("dragEnter", e.x, e.y, e.modifiers);
}

void ChromiumBackend::DragOver(const CefMouseEvent& e, uint32_t ops) {
    s_->target_ops = ops;
    DragEvent("dragOver", e.x, e.y, e.modifiers);
}

void ChromiumBackend::DragLeave() {
    DragEvent("dragCancel", s_->last_x, s_->last_y, 0);
    // Cleared only after the event is sent, since DragEvent reads it to build the message.
    s_->target_drag = nullptr;
}

void ChromiumBackend::Drop(const CefMouseEvent& e) {
    DragEvent("drop", e.x, e.y, e.modifiers);
    s_->target_drag = nullptr;
    // A drop ends a drag that began in this page too. With the flag cleared, a DragSourceEnded
    // that follows does not send a dragCancel after the drop.
    s_->source_drag = false;
}

void ChromiumBackend::DragSourceEnded(int x, int y, uint32_t) {
    // A drag that left the page (or was refused) ends there without a drop.
    if (!s_->source_drag) return;
    s_->source_drag = false;
    Json::Value p(Json::objectValue);
    p["type"] = "dragCancel";
    p["x"] = x;
    p["y"] = y;
    p["data"] = DragDataToCdp(nullptr, 0);
    Cmd("Input.dispatchDragEvent", p);
}

bool ChromiumBackend::SendToPage(const std::string& name, const std::vector<std::string>& args) {
    return engine_->SendToPage(browser_id_, name, args);
}

bool ChromiumBackend::DownloadFinish(uint32_t id, const std::string& path) { return engine_->FinishDownload(id, path); }
void ChromiumBackend::DownloadCancel(uint32_t id) { engine_->CancelDownload(id); }

// --- engine ----------------------------------------------------------------

bool ChromiumEngine::Start(const EngineConfig& config) {
    config_ = config;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lm-browser-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // buffer; the name is read back from it.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    temp_dir_ = buf.data();
    profile_dir_ = temp_dir_ + "/profile";
    download_dir_ = temp_dir_ + "/downloads";
    mkdir(profile_dir_.c_str(), 0700);
    mkdir(download_dir_.c_str(), 0700);

    std::vector<std::string> argv{ChromiumProgram()};
    for (auto& s : BrowserSwitches()) argv.push_back(std::move(s));
    argv.push_back("--user-data-dir=" + profile_dir_);
    const std::string cache = config_.settings.cache_path.ToString();
    if (!cache.empty()) argv.push_back("--disk-cache-dir=" + cache);
    static const char* const kOwned[] = {"browser-subprocess-path", "user-data-dir", "remote-debugging-port",
                                         "headless", "no-sandbox", "type", "disk-cache-dir"};
    // Certificates are always verified, whatever the application asks for.
    static const char* const kUnsafe = "ignore-certificate-errors";
    for (const auto& sw : config_.switches) {
        // Compares only the prefix, so longer switches that begin the same way, such as
        // "ignore-certificate-errors-spki-list", are dropped as well.
        bool owned = sw.first.compare(0, strlen(kUnsafe), kUnsafe) == 0;
        // Switches this engine sets itself are not taken from the application: a second
        // user-data-dir or debugging port would part the browser from the folder and the handshake
        // used here.
        for (const char* o : kOwned) owned = owned || sw.first == o;
        if (!owned) argv.push_back("--" + sw.first + (sw.second.empty() ? "" : "=" + sw.second));
    }
    // The browser's own first page. It has no opener and is claimed by no CreateBrowser call, so
    // OnAttached leaves it waiting in unclaimed_.
    argv.push_back("about:blank");

    int err[2];
    // Close-on-exec keeps both ends out of the page process, which is spawned later. A write end
    // inherited there would keep the pipe open after the browser is gone.
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    // The anchors of SSL_CERT_FILE / SSL_CERT_DIR reach the browser through
    // the certificate database of a home folder of its own, kept in the cache
    // folder when there is one.
    std::string trust_home, trust_error;
    if (!PrepareTrustHome(cache, temp_dir_ + "/home", &trust_home, &trust_error)) {
        if (!trust_error.empty()) Log(LOGSEVERITY_ERROR, "trust anchors not given to the browser: " + trust_error);
        // An empty home makes Spawn leave the caller's HOME in place, so the browser still starts,
        // without the extra anchors.
        trust_home.clear();
    }
    // The browser's own temporary files (its singleton's socket folder,
    // which a browser ended by force leaves behind) go with ours.
    const std::string browser_tmp = temp_dir_ + "/tmp";
    mkdir(browser_tmp.c_str(), 0700);
    chromium_pid_ = Spawn(argv, err[1], -1, trust_home, browser_tmp);
    // With this copy closed, the browser's side holds the last write end, so its exit shows as end
    // of file. Otherwise Handshake would sit out the full kStartTimeout and StderrLoop would never
    // end.
    close(err[1]);
    if (chromium_pid_ < 0) {
        close(err[0]);
        return false;
    }
    stderr_fd_ = err[0];
    // Spawned here, not by the handshake's thread: a child dies with the
    // thread that started it.
    if (!StartPageProcess())
        Log(LOGSEVERITY_ERROR, "page process did not start; pages get no native functions");

    // The browser's own start-up overlaps the caller's: the first browser
    // waits for the handshake.
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        start_state_ = StartState::Pending;
    }
    starter_ = std::thread([this] {
        const bool ok = Handshake();
        {
            std::lock_guard<std::mutex> lock(start_mutex_);
            start_state_ = ok ? StartState::Ready : StartState::Failed;
        }
        start_cv_.notify_all();
    });
    // True means the browser was launched, not that it is usable. A failed handshake shows later,
    // when CreateBrowser calls WaitStarted and gets false.
    return true;
}

// Runs on the starter_ thread. It collects error output until the address line is complete,
// connects, and sends the browser-wide set-up. Its result becomes start_state_, on which
// CreateBrowser waits.
bool ChromiumEngine::Handshake() {
    // The browser names its DevTools address on its error output.
    std::string ws;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    const std::string marker = "DevTools listening on ";
    while (ws.empty() && !stopped_ && std::chrono::steady_clock::now() < deadline) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(stderr_fd_, &set);
        // A short select timeout, so that a shutdown or the deadline is noticed within about 100
        // ms even when the browser prints nothing.
        timeval tv{0, 100000};
        int r = select(stderr_fd_ + 1, &set, nullptr, nullptr, &tv);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char chunk[4096];
        ssize_t n = read(stderr_fd_, chunk, sizeof chunk);
        // End of file means the browser exited; the empty address then fails the handshake below.
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // Only complete lines are examined. An address split over two reads stays in pending until
        // its newline arrives, so it is never used cut short.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            size_t at = line.find(marker);
            if (at != std::string::npos) ws = line.substr(at + marker.size());
        }
    }
    // The pipe must be drained for as long as the browser lives, or it fills up and the browser
    // blocks on its next line of output. It is started before the address is checked, so a failed
    // handshake leaves it running too; Shutdown joins it.
    stderr_thread_ = std::thread([this] { StderrLoop(stderr_fd_); });
    if (ws.empty() || stopped_ ||
        !devtools_.Connect(ws, [this](const std::string& m, const Json::Value& p, const std::string& s) {
            OnEvent(m, p, s);
        })) {
        Log(LOGSEVERITY_ERROR, "chromium did not offer its DevTools connection");
        return false;
    }
    // Started here, on the starter_ thread. Shutdown joins that thread before it looks at
    // watch_thread_, so the two never touch the member at once.
    watch_thread_ = std::thread([this] { FrameWatchLoop(); });

    Json::Value aa(Json::objectValue);
    aa["autoAttach"] = true;
    // New targets stay paused until Runtime.runIfWaitingForDebugger, which gives the engine time
    // to install the bridge before any page script runs. With "flatten" all sessions share this
    // one connection and are told apart by their session id.
    aa["waitForDebuggerOnStart"] = true;
    aa["flatten"] = true;
    Json::Value dl(Json::objectValue);
    // Each file is stored under the download's guid and not its suggested name. FinishDownload and
    // CancelDownload build the path from that guid.
    dl["behavior"] = "allowAndName";
    dl["downloadPath"] = download_dir_;
    dl["eventsEnabled"] = true;
    // Sent behind each other and not waited for: the browser takes a
    // connection's commands in order, so the first page, created next, is
    // already attached and paused at its start. Waiting for each reply cost
    // the start two round trips to a browser still busy starting. A refusal
    // is logged, and a page that then never attaches fails its creation.
    const auto refused = [this](const char* what) {
        return [this, what](const Json::Value&, bool ok) {
            if (!ok && !stopped_) Log(LOGSEVERITY_ERROR, std::string("chromium refused the engine's set-up: ") + what);
        };
    };
    devtools_.Send("Target.setAutoAttach", aa, "", refused("attaching pages"));
    devtools_.Send("Browser.setDownloadBehavior", dl, "", refused("downloads"));
    return true;
}

bool ChromiumEngine::WaitStarted() {
    std::unique_lock<std::mutex> lock(start_mutex_);
    // Returns at once when the outcome is known. Shutdown ends a pending start, so a caller
    // waiting here is released with false.
    start_cv_.wait(lock, [this] { return start_state_ != StartState::Pending; });
    return start_state_ == StartState::Ready;
}

// Starts the program the host names and the thread that reads its answers. On false there is no
// channel, and requests from pages are answered with no functions.
bool ChromiumEngine::StartPageProcess() {
    if (config_.subprocess_path.empty()) return false;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::vector<std::string> argv{config_.subprocess_path, "--type=renderer", "--channel-fd=3"};
    page_pid_ = Spawn(argv, -1, sv[1]);
    // The child has its own copy. Were this one kept, the link would not reach its end when the
    // page process dies, and PageReaderLoop would not release the requests still waiting.
    close(sv[1]);
    if (page_pid_ < 0) {
        close(sv[0]);
        return false;
    }
    // Has to exist before the thread starts, because PageReaderLoop uses it without a check.
    page_channel_ = std::make_unique<LineChannel>(sv[0]);
    page_reader_ = std::thread([this] { PageReaderLoop(); });
    return true;
}

void ChromiumEngine::StderrLoop(int fd) {
    char chunk[4096];
    std::string pending;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            Log(LOGSEVERITY_VERBOSE, "chromium: " + pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        // Text without a newline is dropped once it passes 65536 bytes, so output that never ends
        // its line cannot grow the buffer without bound.
        if (pending.size() > 65536) pending.clear();
    }
}

// Ends things in the order they depend on each other: the starter first, since it creates other
// threads, then the watch loop, the connection, the browser, and the page process. The folder goes
// last, when no process uses it any more. A second call returns at once.
void ChromiumEngine::Shutdown() {
    if (stopped_) return;
    // Set before anything is torn down: Handshake leaves its loop on it, and the page reader and
    // reply handlers use it to tell a wanted end from a failure.
    stopped_ = true;
    if (starter_.joinable()) {
        bool pending;
        {
            std::lock_guard<std::mutex> lock(start_mutex_);
            pending = start_state_ == StartState::Pending;
        }
        // A browser still starting is ended: that ends the handshake's waits.
        if (pending) {
            StopProcess(chromium_pid_, true);
            // Already reaped, so the pid may be given to another process. With -1 the StopProcess
            // further down does nothing.
            chromium_pid_ = -1;
        }
        starter_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock the loop holds between its check and its wait; otherwise the
        // notification could fall between the two and be lost.
        watch_stop_ = true;
    }
    watch_cv_.notify_all();
    // Joined before the connection is closed, since the loop sends commands over it.
    if (watch_thread_.joinable()) watch_thread_.join();
    devtools_.Close();
    StopProcess(chromium_pid_, true);
    chromium_pid_ = -1;
    // The thread ends when the browser's group has closed its error output, so it is joined after
    // the browser is stopped and before the descriptor it reads is closed.
    if (stderr_thread_.joinable()) stderr_thread_.join();
    if (stderr_fd_ >= 0) close(stderr_fd_);
    stderr_fd_ = -1;
    if (page_channel_) {
        // The page process ends when its link closes.
        shutdown(page_channel_->fd(), SHUT_RDWR);
    }
    // Joined before the channel is released, because the loop reads from it to the end.
    if (page_reader_.joinable()) page_reader_.join();
    page_channel_.reset();
    StopProcess(page_pid_, false);
    page_pid_ = -1;
    RemoveTree(temp_dir_);
    temp_dir_.clear();
}

// The caller must hold mutex_. A page's own session is found directly; a frame with a session of
// its own leads through frame_session_ to its page. Null means neither is known.
std::shared_ptr<PageSession> ChromiumEngine::BySession(const std::string& session) {
    auto it = sessions_.find(session);
    if (it != sessions_.end()) return it->second;
    auto f = frame_session_.find(session);
    if (f != frame_session_.end()) {
        auto p = sessions_.find(f->second);
        if (p != sessions_.end()) return p->second;
    }
    return nullptr;
}

// The caller must hold mutex_. Null when the frame is unknown or its browser is gone.
HostBrowser* ChromiumEngine::HostForFrame(const std::string& frame) {
    auto it = frame_browser_.find(frame);
    if (it == frame_browser_.end()) return nullptr;
    auto b = browsers_.find(it->second);
    return b == browsers_.end() ? nullptr : b->second->host;
}

namespace {
// Rounds to the nearest whole pixel: 333 at scale 1.5 is 499.5, plus 0.5 gives 500. The screencast
// limits and the size FrameWatch expects both come from here, so they agree.
int DevicePixels(int size, float scale) { return static_cast<int>(size * scale + 0.5f); }
}  // namespace

void ChromiumEngine::SetSize(PageSession& s, int width, int height, float scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    s.width = width;
    s.height = height;
    s.scale = scale;
}

void ChromiumEngine::SetHiddenFlag(PageSession& s, bool hidden) {
    std::lock_guard<std::mutex> lock(mutex_);
    s.hidden = hidden;
    // A hidden page sends no frames, so an expectation left behind would come due for nothing.
    if (hidden) frame_watch_.Forget(s.session);
}

// Starts a PNG screencast limited to the page's size in device pixels, so frames arrive at full
// resolution. With `watch` a frame of that size is also expected; the watch loop passes false for
// its restarts, which belong to an expectation already made.
void ChromiumEngine::StartScreencast(const PageSession& s, bool watch) {
    Json::Value p(Json::objectValue);
    p["format"] = "png";
    p["everyNthFrame"] = 1;
    {
        // Released before ExpectFrame, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        p["maxWidth"] = DevicePixels(s.width, s.scale);
        p["maxHeight"] = DevicePixels(s.height, s.scale);
    }
    devtools_.Send("Page.startScreencast", p, s.session);
    if (watch) ExpectFrame(s);
}

void ChromiumEngine::ExpectFrame(const PageSession& s) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int w = DevicePixels(s.width, s.scale), h = DevicePixels(s.height, s.scale);
        // A page without a size or a hidden one paints nothing that could meet the expectation.
        if (w <= 0 || h <= 0 || s.hidden) return;
        frame_watch_.Expect(s.session, w, h, FrameWatch::Clock::now());
    }
    // The loop may be asleep with no deadline or a later one; waking it makes it compute the next
    // again.
    watch_cv_.notify_all();
}

// Restarts the screencast of each page whose expected frame did not come in time. The lock is held
// throughout except while commands are sent.
void ChromiumEngine::FrameWatchLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!watch_stop_) {
        const auto next = frame_watch_.Next();
        // The maximum time point stands for "nothing expected": the loop then sleeps until
        // ExpectFrame, a page event or Shutdown wakes it.
        if (next == FrameWatch::Clock::time_point::max()) watch_cv_.wait(lock);
        else watch_cv_.wait_until(lock, next);
        if (watch_stop_) break;
        std::vector<std::shared_ptr<PageSession>> restart;
        for (const std::string& id : frame_watch_.Due(FrameWatch::Clock::now())) {
            auto it = sessions_.find(id);
            // Only a page that is still attached and visible is restarted; an expectation for one
            // that is gone or hidden is dropped, so it does not come due again.
            if (it != sessions_.end() && it->second->host && !it->second->hidden) restart.push_back(it->second);
            else frame_watch_.Forget(id);
        }
        // StartScreencast takes mutex_ itself, so holding it here would deadlock. The shared
        // pointers in `restart` keep the sessions alive meanwhile.
        lock.unlock();
        for (const auto& s : restart) {
            devtools_.Send("Page.stopScreencast", Json::Value(Json::objectValue), s->session);
            StartScreencast(*s, false);
        }
        lock.lock();
        // A page hidden while the lock was let go keeps its screencast stopped.
        std::vector<std::string> stop;
        for (const auto& s : restart)
            if (s->hidden || !s->host) stop.push_back(s->session);
        if (stop.empty()) continue;
        lock.unlock();
        for (const std::string& session : stop)
            devtools_.Send("Page.stopScreencast", Json::Value(Json::objectValue), session);
        lock.lock();
    }
}

// Installs the page functions in one session. Called for a page and for each frame with a session
// of its own, while the target is still paused; the later resume is what lets its scripts run.
void ChromiumEngine::SetupBridge(const std::string& session) {
    Json::Value pattern(Json::objectValue);
    pattern["urlPattern"] = std::string(kBridgeOrigin) + "*";
    // Requests are held before they are sent, so the invented host name is never looked up. The
    // pattern covers the bridge address alone and leaves the page's other requests untouched.
    pattern["requestStage"] = "Request";
    Json::Value fetch(Json::objectValue);
    fetch["patterns"] = Json::Value(Json::arrayValue);
    fetch["patterns"].append(pattern);
    devtools_.Send("Fetch.enable", fetch, session);
    Json::Value binding(Json::objectValue);
    binding["name"] = kCursorBinding;
    devtools_.Send("Runtime.addBinding", binding, session);
    Json::Value script(Json::objectValue);
    script["source"] = kBridgeScript;
    devtools_.Send("Page.addScriptToEvaluateOnNewDocument", script, session);
    devtools_.Send("Page.enable", Json::Value(Json::objectValue), session);
    devtools_.Send("Runtime.enable", Json::Value(Json::objectValue), session);
    devtools_.Send("Network.enable", Json::Value(Json::objectValue), session);
    Json::Value aa(Json::objectValue);
    aa["autoAttach"] = true;
    aa["waitForDebuggerOnStart"] = true;
    aa["flatten"] = true;
    // Auto-attach holds per session, so it is set again here. Frames that get their own process
    // then arrive in OnAttached with this session as parent.
    devtools_.Send("Target.setAutoAttach", aa, session);
}

// Sends the whole set-up without waiting for replies. The resume has to stay last, as what is sent
// before it applies before the page runs. `done` may be null and otherwise receives whether the
// resume succeeded.
void ChromiumEngine::SetupPage(const std::shared_ptr<PageSession>& s, std::function<void(bool)> done) {
    SetupBridge(s->session);
    Json::Value metrics(Json::objectValue);
    metrics["width"] = s->width;
    metrics["height"] = s->height;
    metrics["deviceScaleFactor"] = s->scale;
    metrics["mobile"] = false;
    devtools_.Send("Emulation.setDeviceMetricsOverride", metrics, s->session);
    if (s->host && s->host->window_info().transparent_painting_enabled) {
        Json::Value bg(Json::objectValue);
        Json::Value color(Json::objectValue);
        color["r"] = 0;
        color["g"] = 0;
        color["b"] = 0;
        // Alpha 0 replaces the default opaque white, so parts the page does not paint stay
        // transparent in the PNG frames.
        color["a"] = 0;
        bg["color"] = color;
        devtools_.Send("Emulation.setDefaultBackgroundColorOverride", bg, s->session);
    }
    Json::Value focus(Json::objectValue);
    focus["enabled"] = true;
    devtools_.Send("Emulation.setFocusEmulationEnabled", focus, s->session);
    Json::Value drags(Json::objectValue);
    drags["enabled"] = true;
    // Makes the browser report a drag started in the page as Input.dragIntercepted instead of
    // running it itself; OnEvent passes it to the host.
    devtools_.Send("Input.setInterceptDrags", drags, s->session);
    StartScreencast(*s);
    devtools_.Send("Runtime.runIfWaitingForDebugger", Json::Value(Json::objectValue), s->session,
                   [done](const Json::Value&, bool ok) {
                       if (done) done(ok);
                   });
}

bool ChromiumEngine::CreateBrowser(HostBrowser* browser) {
    if (!WaitStarted() || !devtools_.connected()) return false;
    Json::Value p(Json::objectValue);
    p["url"] = "about:blank";
    Json::Value result;
    if (!devtools_.Call("Target.createTarget", p, "", &result, kCommandTimeoutMs)) return false;
    const std::string target = Text(Field(result, "targetId"));

    std::string session;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The attach event and the reply to createTarget reach different threads and in no fixed
        // order. The predicate checks unclaimed_ first, so an event that came earlier is found
        // without waiting.
        if (!cv_.wait_for(lock, std::chrono::milliseconds(kCommandTimeoutMs),
                          [&] { return unclaimed_.count(target) != 0; }))
            return false;
        session = unclaimed_[target];
        unclaimed_.erase(target);
    }
    auto s = AttachPage(browser, session, target);

    // The UI thread goes on while the renderer starts: what is sent for the
    // page meanwhile waits for the set-up's end and follows it in order. A
    // navigation sent before the focus emulation is answered can crash the
    // renderer. A set-up the renderer refuses closes the browser as a
    // renderer that went would.
    std::weak_ptr<PageSession> weak = s;
    SetupPage(s, [this, weak, session](bool ok) {
        devtools_.Release(session);
        if (ok || stopped_) return;
        Log(LOGSEVERITY_ERROR, "the page's set-up failed; its browser closes");
        auto page = weak.lock();
        if (!page) return;
        // The host's close detaches its backend, which forgets the page.
        std::lock_guard<std::mutex> lock(mutex_);
        // With the session removed, the Target.detachedFromTarget that may follow finds no entry
        // and does not report the close a second time.
        sessions_.erase(page->session);
        frame_watch_.Forget(page->session);
        if (page->host) page->host->ReportClosed();
    });
    devtools_.Hold(session);
    return true;
}

std::shared_ptr<PageSession> ChromiumEngine::AttachPage(HostBrowser* browser, const std::string& session,
                                                        const std::string& target) {
    const CefRect view = browser->QueryViewRect();
    auto s = std::make_shared<PageSession>();
    s->session = session;
    s->target = target;
    s->host = browser;
    s->width = view.width;
    s->height = view.height;
    s->scale = browser->QueryScale();
    auto backend = std::make_unique<ChromiumBackend>(this, s);
    backend->browser_id_ = browser->GetIdentifier();
    {
        // The page is entered in all the maps before the host gets its backend, so events that
        // arrive from then on find their browser.
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_[session] = s;
        browsers_[browser->GetIdentifier()] = s;
        // A page's target id is also the id of its main frame. OnRequestPaused relies on the same
        // equality to tell the main frame from the others.
        frame_browser_[target] = browser->GetIdentifier();
    }
    // Called with mutex_ free, because commands the host gives its backend, such as Resize, take
    // it.
    browser->AttachBackend(std::move(backend), target);
    return s;
}

void ChromiumEngine::Forget(const std::shared_ptr<PageSession>& s, int browser_id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Event handlers check `host` under this lock before they call it, so after this step none
        // of them reaches the browser any more. The session itself stays listed until the browser
        // reports it detached.
        s->host = nullptr;
        frame_watch_.Forget(s->session);
        browsers_.erase(browser_id);
        for (auto it = frame_browser_.begin(); it != frame_browser_.end();)
            it = it->second == browser_id ? frame_browser_.erase(it) : std::next(it);
        // Contexts go with their browser, so a call that still names one is refused as foreign.
        for (auto it = contexts_.begin(); it != contexts_.end();)
            it = it->second.browser_id == browser_id ? contexts_.erase(it) : std::next(it);
    }
    if (page_channel_) {
        Json::Value m(Json::objectValue);
        m["t"] = "close";
        m["b"] = browser_id;
        page_channel_->Write(m);
    }
}

bool ChromiumEngine::SendToPage(int browser_id, const std::string& name, const std::vector<std::string>& args) {
    if (!page_channel_) return false;
    Json::Value m(Json::objectValue);
    m["t"] = "msg";
    m["b"] = browser_id;
    m["n"] = name;
    m["a"] = Json::Value(Json::arrayValue);
    for (const auto& a : args) m["a"].append(a);
    return page_channel_->Write(m);
}

// Hands a completed file over to the host's path. The entry leaves both maps before the move, so
// an id works once: a second call returns false, also after a failed move.
bool ChromiumEngine::FinishDownload(uint32_t id, const std::string& path) {
    std::string guid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = downloads_.find(id);
        if (it == downloads_.end()) return false;
        guid = it->second.guid;
        downloads_.erase(it);
        download_ids_.erase(guid);
    }
    return MoveFile(download_dir_ + "/" + guid, path);
}

// The entry stays in the maps, so the "canceled" progress event that follows still finds its
// browser and the host hears of it.
void ChromiumEngine::CancelDownload(uint32_t id) {
    std::string guid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = downloads_.find(id);
        if (it == downloads_.end()) return;
        guid = it->second.guid;
    }
    Json::Value p(Json::objectValue);
    p["guid"] = guid;
    devtools_.Send("Browser.cancelDownload", p);
    remove((download_dir_ + "/" + guid).c_str());
}

// Answers a held bridge request as if the server had, and so releases the page script blocked in
// its synchronous call. The protocol wants the body in base64.
void ChromiumEngine::Fulfil(const std::string& session, const std::string& request, const Json::Value& body) {
    Json::Value p(Json::objectValue);
    p["requestId"] = request;
    p["responseCode"] = 200;
    Json::Value headers(Json::arrayValue);
    Json::Value h1(Json::objectValue), h2(Json::objectValue);
    h1["name"] = "Content-Type";
    h1["value"] = "application/json";
    // The page and the bridge address are of different origins, so without this header the script
    // could not read the answer. Its text/plain POST is a simple request and causes no preflight,
    // so no further CORS header is needed.
    h2["name"] = "Access-Control-Allow-Origin";
    h2["value"] = "*";
    headers.append(h1);
    headers.append(h2);
    p["responseHeaders"] = headers;
    p["body"] = Base64Encode(JsonLine(body));
    devtools_.Send("Fetch.fulfillRequest", p, session);
}

// Checks a held bridge request, files it in pending_ under a new number and passes it to the page
// process. The answer comes back through HandlePageMessage; what cannot be passed on is answered
// here, as the page's script is blocked until then.
void ChromiumEngine::OnRequestPaused(const Json::Value& params, const std::string& session) {
    const std::string request = Text(Field(params, "requestId"));
    const Json::Value& req = Field(params, "request");
    const std::string url = Text(Field(req, "url"));
    std::string body = Text(Field(req, "postData"));
    const Json::Value& entries = Field(req, "postDataEntries");
    // The protocol may give the body only as base64 pieces; they are decoded and joined in order.
    // A piece that does not decode is left out, and the JSON check below then judges the rest.
    if (body.empty() && entries.isArray()) {
        for (const auto& e : entries) {
            std::string part;
            if (Base64Decode(Text(Field(e, "bytes")), part)) body += part;
        }
    }
    Json::Value call;
    const std::string base = kBridgeOrigin;
    const std::string path = url.compare(0, base.size(), base) == 0 ? url.substr(base.size()) : "";
    if ((path != "ctx" && path != "call") || !ParseJson(body, call) || !call.isObject()) {
        Json::Value p(Json::objectValue);
        p["requestId"] = request;
        p["errorReason"] = "Failed";
        // Makes the synchronous request throw in the page. For "ctx" the script catches this and
        // defines no functions.
        devtools_.Send("Fetch.failRequest", p, session);
        return;
    }
    Json::Value m(Json::objectValue);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto s = BySession(session);
        int browser_id = 0;
        for (auto& b : browsers_)
            if (s && b.second == s) browser_id = b.first;
        const std::string frame = Text(Field(params, "frameId"));
        auto owner = contexts_.find(Int(call["c"]));
        // A call must name a context that was made for this same browser and frame. If context 5
        // belongs to frame A, a call from frame B naming 5 is answered as not handled and does not
        // reach the page process.
        const bool foreign = path == "call" && (!call["c"].isInt() || owner == contexts_.end() ||
                                                owner->second.browser_id != browser_id || owner->second.frame != frame);
        if (!s || !s->host || !browser_id || !page_channel_ || foreign) {
            // Null marks a request that is not passed on; it falls through to the empty answer at
            // the end.
            m = Json::nullValue;
        } else {
            const int q = next_request_++;
            // Filed before the message is written, since the answer is read on another thread and
            // may arrive at once.
            pending_[q] = Pending{session, request, path == "ctx", browser_id, frame};
            m["q"] = q;
            if (path == "ctx") {
                m["t"] = "ctx";
                m["b"] = browser_id;
                m["p"] = s->host->IsPopup();
                m["f"] = frame;
                m["m"] = frame == s->target;
                m["u"] = Text(call["u"]);
                // Lets HostForFrame find the browser when this frame later starts a download.
                frame_browser_[frame] = browser_id;
            } else {
                m["t"] = "call";
                m["c"] = call["c"].asInt();
                m["fn"] = Text(call["fn"]);
                m["a"] = call["a"].isArray() ? call["a"] : Json::Value(Json::arrayValue);
            }
        }
    }
    // Written with the lock released: the write can block on a full socket, and the reader thread
    // needs mutex_ to handle the messages that empty the other direction.
    if (!m.isNull() && page_channel_->Write(m)) return;
    if (!m.isNull()) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(m["q"].asInt());
    }
    // No page process: the page gets no functions, a call is not handled.
    Json::Value none(Json::objectValue);
    if (path == "ctx") none["fns"] = Json::Value(Json::arrayValue);
    else none["h"] = false;
    Fulfil(session, request, none);
}

// Runs on the page reader's thread. A "msg" goes straight to its browser; "ctx" and "ret" are
// matched by number to the request held in pending_ and fulfil it.
void ChromiumEngine::HandlePageMessage(const Json::Value& m) {
    const std::string t = Text(m["t"]);
    if (t == "msg") {
        std::lock_guard<std::mutex> lock(mutex_);
        auto b = browsers_.find(Int(m["b"]));
        if (b == browsers_.end() || !b->second->host) return;
        std::vector<std::string> args;
        const Json::Value& a = m["a"];
        for (Json::ArrayIndex i = 0; a.isArray() && i < a.size(); ++i) args.push_back(Text(a[i]));
        b->second->host->ReportProcessMessage(Text(m["n"]), args);
        return;
    }
    Pending p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(Int(m["q"]));
        // Only the answer of the kind asked for answers a request.
        if (it == pending_.end() || t != (it->second.context ? "ctx" : "ret")) return;
        // Copied out and removed under the lock, so a request is answered once even if its number
        // comes again.
        p = it->second;
        pending_.erase(it);
    }
    Json::Value body(Json::objectValue);
    if (t == "ctx") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded only while the browser still exists, as Forget has already cleared its
            // contexts and would not come back for this one. It is done before Fulfil, because the
            // page may call a function as soon as it has the answer.
            if (browsers_.count(p.browser_id) && m["c"].isInt())
                contexts_[m["c"].asInt()] = ContextOwner{p.browser_id, p.frame};
        }
        body["c"] = m["c"];
        body["fns"] = m["fns"];
    } else {
        body["h"] = m["h"];
        body["v"] = m["v"];
        body["e"] = m["e"];
    }
    Fulfil(p.session, p.request, body);
}

void ChromiumEngine::PageReaderLoop() {
    Json::Value m;
    while (page_channel_->Read(m)) HandlePageMessage(m);
    // The page process is gone: nobody answers the calls still waiting.
    std::map<int, Pending> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes all waiting requests at once and answers them without the lock. Left alone, each
        // would keep its page's script blocked in a synchronous request.
        left.swap(pending_);
    }
    for (auto& l : left) {
        Json::Value none(Json::objectValue);
        if (l.second.context) none["fns"] = Json::Value(Json::arrayValue);
        else none["h"] = false;
        Fulfil(l.second.session, l.second.request, none);
    }
    if (!stopped_) Log(LOGSEVERITY_ERROR, "page process ended");
}

// Handles each newly attached target, paused at its start. Frames get the bridge, other non-page
// targets are let go, a page opened by a known page becomes a popup, and any other page is left
// for CreateBrowser.
void ChromiumEngine::OnAttached(const Json::Value& params, const std::string& parent) {
    const std::string session = Text(Field(params, "sessionId"));
    const Json::Value& info = Field(params, "targetInfo");
    const std::string type = Text(Field(info, "type"));
    const std::string target = Text(Field(info, "targetId"));
    if (type == "iframe") {
        std::string page;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto s = BySession(parent);
            if (s) {
                page = s->session;
                // Maps to the page and not to the direct parent: BySession has already resolved
                // the parent, so a frame nested at any depth is found in one step.
                frame_session_[session] = page;
            }
        }
        if (!page.empty()) SetupBridge(session);
        // Sent even when no page was found, since a frame that is never resumed would hang its
        // document.
        devtools_.Send("Runtime.runIfWaitingForDebugger", Json::Value(Json::objectValue), session);
        return;
    }
    // Workers and the like run no page functions. They are resumed before the engine detaches from
    // them.
    if (type != "page") {
        devtools_.Send("Runtime.runIfWaitingForDebugger", Json::Value(Json::objectValue), session);
        Json::Value d(Json::objectValue);
        d["sessionId"] = session;
        devtools_.Send("Target.detachFromTarget", d);
        return;
    }
    const std::string opener = Text(Field(info, "openerId"));
    std::shared_ptr<PageSession> opener_session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& s : sessions_)
            if (!opener.empty() && s.second->target == opener && s.second->host) opener_session = s.second;
        if (!opener_session) {
            // Ours (claimed by CreateBrowser) or the browser's own first page.
            unclaimed_[target] = session;
            // Wakes a CreateBrowser call that may already be waiting for this target.
            cv_.notify_all();
            return;
        }
    }
    CefRefPtr<HostBrowser> popup;
    auto s = std::make_shared<PageSession>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock was released since the opener was found, so its browser may have closed in
        // between.
        if (!opener_session->host) return;
        popup = opener_session->host->MakePopup();
        s->session = session;
        s->target = target;
        s->host = popup.get();
        // A popup starts with its opener's size and scale, which SetupPage sends on to the page.
        s->width = opener_session->width;
        s->height = opener_session->height;
        s->scale = opener_session->scale;
        sessions_[session] = s;
        browsers_[popup->GetIdentifier()] = s;
        frame_browser_[target] = popup->GetIdentifier();
    }
    auto backend = std::make_unique<ChromiumBackend>(this, s);
    backend->browser_id_ = popup->GetIdentifier();
    popup->AttachBackend(std::move(backend), target);
    // The popup is announced with its backend in place and before SetupPage resumes it, so its
    // scripts have not run yet.
    AnnouncePopup(popup);
    SetupPage(s, nullptr);
}

void ChromiumEngine::OnScreencastFrame(const Json::Value& params, const std::string& session) {
    Json::Value ack(Json::objectValue);
    // This "sessionId" is the screencast's own number for the frame, not the DevTools session the
    // reply is sent on. The browser holds back further frames until earlier ones are acknowledged,
    // so this comes before the decoding, which may fail.
    ack["sessionId"] = Field(params, "sessionId");
    devtools_.Send("Page.screencastFrameAck", ack, session);
    auto png = std::make_shared<std::string>();
    if (!Base64Decode(Text(Field(params, "data")), *png)) return;
    auto pixels = std::make_shared<std::vector<uint8_t>>();
    int w = 0, h = 0;
    if (!DecodePngToBgra(*png, *pixels, w, h)) return;
    // Taken only after decoding, the slow part, so other threads are not held up by it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = BySession(session);
    if (!s) return;
    // Reported even for a hidden page or one without a host, by the frame's real size, so
    // FrameWatch can compare it with the size expected.
    frame_watch_.Frame(s->session, w, h, FrameWatch::Clock::now());
    watch_cv_.notify_all();
    // A frame may still arrive after the page was hidden; it is acknowledged but not shown.
    if (s->host && !s->hidden) s->host->ReportPaint(PET_VIEW, pixels, w, h, {}, std::move(png));
}

void ChromiumEngine::OnEvent(const std::string& method, const Json::Value& params, const std::string& session) {
    if (method == "Fetch.requestPaused") {
        OnRequestPaused(params, session);
    } else if (method == "Page.screencastFrame") {
        OnScreencastFrame(params, session);
    } else if (method == "Target.attachedToTarget") {
        OnAttached(params, session);
    } else if (method == "Target.detachedFromTarget") {
        const std::string gone = Text(Field(params, "sessionId"));
        std::lock_guard<std::mutex> lock(mutex_);
        // The session that ended may be a frame's or a page's. Erasing an id that is not there
        // does nothing, so both kinds take the same path.
        frame_session_.erase(gone);
        auto it = sessions_.find(gone);
        if (it == sessions_.end()) return;
        // A host already cleared by Forget is not told again.
        if (it->second->host) it->second->host->ReportClosed();
        frame_watch_.Forget(gone);
        sessions_.erase(it);
    } else if (method == "Page.frameNavigated") {
        const Json::Value& f = Field(params, "frame");
        const std::string id = Text(Field(f, "id"));
        std::lock_guard<std::mutex> lock(mutex_);
        auto s = BySession(session);
        if (!s || !s->host) return;
        for (auto& b : browsers_)
            if (b.second == s) frame_browser_[id] = b.first;
        // Only frames inside another have a "parentId", so its absence marks the main frame.
        s->host->ReportFrame(id, Text(Field(f, "url")), !(f.isObject() && f.isMember("parentId")));
    } else if (method == "Network.responseReceived") {
        if (Text(Field(params, "type")) != "Document") return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The status arrives before loading ends, so it is kept by frame until
        // Page.frameStoppedLoading reports it. Only documents count; images and scripts of the
        // same frame would overwrite it.
        frame_status_[Text(Field(params, "frameId"))] = Int(Field(Field(params, "response"), "status"));
    } else if (method == "Page.frameStoppedLoading") {
        const std::string frame = Text(Field(params, "frameId"));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto s = BySession(session);
            if (!s || !s->host) return;
            auto st = frame_status_.find(frame);
            // A document that came without a network response, such as about:blank, has no status
            // and is reported as 200.
            int status = st == frame_status_.end() ? 200 : st->second;
            s->host->ReportLoadEnd(frame, status);
            // A new document paints into a new surface, whose first frame the
            // screencast may drop like one of a new size: a page that paints
            // once as it loads would keep showing the previous one.
            const int w = DevicePixels(s->width, s->scale), h = DevicePixels(s->height, s->scale);
            if (w <= 0 || h <= 0 || s->hidden) return;
            frame_watch_.Expect(s->session, w, h, FrameWatch::Clock::now());
        }
        watch_cv_.notify_all();
    } else if (method == "Runtime.bindingCalled") {
        if (Text(Field(params, "name")) != kCursorBinding) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto s = BySession(session);
        if (s && s->host) s->host->ReportCursor(CursorFromCss(Text(Field(params, "payload"))));
    } else if (method == "Input.dragIntercepted") {
        std::lock_guard<std::mutex> lock(mutex_);
        auto s = BySession(session);
        if (!s || !s->host) return;
        // Tells DragSourceEnded that the page has a drag to cancel if it ends without a drop. The
        // event carries no position, so the last mouse position stands in for the start point.
        s->source_drag = true;
        const Json::Value& data = Field(params, "data");
        s->host->ReportStartDragging(DragDataFromCdp(data), UInt(Field(data, "dragOperationsMask")), s->last_x,
                                     s->last_y);
    } else if (method == "Browser.downloadWillBegin") {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string guid = Text(Field(params, "guid"));
        HostBrowser* host = HostForFrame(Text(Field(params, "frameId")));
        // A download no browser can be asked about is cancelled, otherwise its file would be
        // written with nobody to claim it.
        if (!host) {
            Json::Value p(Json::objectValue);
            p["guid"] = guid;
            devtools_.Send("Browser.cancelDownload", p);
            return;
        }
        // The host knows downloads by number and the browser by guid. download_ids_ leads from
        // guid to number for progress events, downloads_ back from number to guid for finish and
        // cancel.
        const uint32_t id = next_download_++;
        download_ids_[guid] = id;
        downloads_[id] = DownloadEntry{guid, host->GetIdentifier()};
        host->ReportDownloadBegin(id, Text(Field(params, "url")), Text(Field(params, "suggestedFilename")));
    } else if (method == "Browser.downloadProgress") {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = download_ids_.find(Text(Field(params, "guid")));
        // Events for downloads that were refused or already finished end here.
        if (it == download_ids_.end()) return;
        auto d = downloads_.find(it->second);
        if (d == downloads_.end()) return;
        auto b = browsers_.find(d->second.browser_id);
        if (b == browsers_.end() || !b->second->host) return;
        const std::string state = Text(Field(params, "state"));
        // A state other than the two named ones counts as still in progress.
        DownloadState ds = state == "completed"  ? DownloadState::Complete
                           : state == "canceled" ? DownloadState::Canceled
                                                 : DownloadState::InProgress;
        b->second->host->ReportDownloadUpdate(it->second, Int64(Field(params, "receivedBytes")),
                                              Int64(Field(params, "totalBytes")), ds);
    }
}

std::unique_ptr<Engine> MakeChromiumEngine() { return std::make_unique<ChromiumEngine>(); }

}  // namespace browser_internal
