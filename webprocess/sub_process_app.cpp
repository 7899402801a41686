/*
 * Gives the pages of the embedded browser two native functions and answers their calls. A new
 * script context gets both, bound to one handler that tells them apart by name. One looks for a
 * file in the data folders and replies at once inside this process; the other turns its arguments
 * into a message for the browser process and sets no return value for the page. Messages coming
 * the other way are accepted and dropped.
 */
#include "sub_process_app.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

// A value longer than this (UTF-16 units) counts as unset and the XDG data
// folder is used, as the client does: both must name the same folder.
constexpr size_t kMaxDataDirUnits = 255;

// The data folder an application-data variable names: the variable when set,
// else the XDG data folder.
std::string DataDir(const char* variable) {
    // An empty variable counts as unset at each step, and the length limit applies to the first
    // one alone. With only HOME=/h set the result is /h/.local/share; with nothing set it is
    // empty, which the caller must check.
    const char* v = getenv(variable);
    if (v && *v && CefString(v).length() <= kMaxDataDirUnits) return v;
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return xdg;
    const char* home = getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share";
    return "";
}

// A page may only ask about names inside the data folders.
bool SafeRelativeName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    // Walks the components between slashes of either kind. For "a/../b" the second one runs from 2
    // to 4, is ".." and refuses the name, while "a..b" is one component and passes.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st;
    // Files and folders both count; any failure of stat, a missing permission included, reads as
    // absent.
    return stat(path.c_str(), &st) == 0;
}

bool IsKnownEvent(const std::string& e) {
    static const char* const kEvents[] = {"logout",     "AudioPlay",    "AudioPause",  "AudioClose",
                                          "VideoPlay",  "VideoPause",   "deviceTest",  "login",
                                          "fullscreen", "uploadFile",   "recordBegin", "recordPreView",
                                          "recordAgain", "pingSever"};
    for (const char* k : kEvents)
        if (e == k) return true;
    return false;
}

}  // namespace

bool FileExistsInDataDirs(const std::string& fileName) {
    if (!SafeRelativeName(fileName)) return false;
    for (const char* variable : {"LOCALAPPDATA", "APPDATA"}) {
        std::string dir = DataDir(variable);
        // Must come before back(), which is undefined on an empty string.
        if (dir.empty()) continue;
        if (dir.back() != '/') dir += '/';
        if (PathExists(dir + "Tavira/" + fileName) || PathExists(dir + "TaviraData/" + fileName)) return true;
    }
    return false;
}

bool HtmlEventHandler::Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                               CefRefPtr<CefV8Value>& retval, CefString&) {
    const bool nativeLogin = name == "NativeLogin";
    if ((!nativeLogin && name != "ChcekFile") || arguments.empty()) return false;

    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    CefRefPtr<CefBrowser> browser = context ? context->GetBrowser() : nullptr;
    const std::string first = arguments[0]->GetStringValue().ToString();
    if (first.empty()) return false;

    if (!nativeLogin) {
        retval = CefV8Value::CreateBool(FileExistsInDataDirs(first));
        return true;
    }

    // Picks the message name: ("AudioPos", "x") sends "x", "logout" sends itself with any number
    // of further arguments, and an unlisted first argument such as "12" sends "enterLesson" only
    // when there are exactly two arguments.
    std::string messageName;
    if (first == "AudioPos" || first == "VideoPos") {
        // The position names the message; without one there is nothing to send.
        if (arguments.size() < 2) return false;
        messageName = arguments[1]->GetStringValue().ToString();
        if (messageName.empty()) return false;
    } else if (IsKnownEvent(first)) {
        messageName = first;
    } else if (arguments.size() == 2) {
        messageName = "enterLesson";
    } else {
        return false;  // an unknown event names no message
    }

    if (!browser) return false;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(messageName);
    CefRefPtr<CefListValue> list = message->GetArgumentList();
    // All arguments go along at their own positions, the first included, even when it is also the
    // message name.
    list->SetSize(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) list->SetString(i, arguments[i]->GetStringValue());
    return browser->SendProcessMessage(PID_BROWSER, message);
}

void SubProcessClientApp::OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> command_line) {
    command_line->AppendSwitch("--disable-gpu");
    command_line->AppendSwitchWithValue("--renderer-process-limit", "1");
}

void SubProcessClientApp::OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                           CefRefPtr<CefV8Context> context) {
    // Both names registered here must match Execute's comparisons letter for letter, the spelling
    // "ChcekFile" included, or the calls would be refused.
    CefRefPtr<CefV8Handler> handler = new HtmlEventHandler;
    CefRefPtr<CefV8Value> global = context->GetGlobal();
    global->SetValue("NativeLogin", CefV8Value::CreateFunction("NativeLogin", handler), V8_PROPERTY_ATTRIBUTE_NONE);
    global->SetValue("ChcekFile", CefV8Value::CreateFunction("ChcekFile", handler), V8_PROPERTY_ATTRIBUTE_NONE);
}

bool SubProcessClientApp::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
    return true;
}
