/*
 * Starts the framework from state that start-up has put in place: the arguments, the two folder
 * paths and the wake-up function. InitCef builds the argument list, lets CefExecuteProcess take
 * over if this is a page process, and only otherwise fills in the settings and initializes. The
 * setters therefore have to run before it.
 */
#include "cef_client_app.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <vector>

std::u16string LogFolderPath;
std::u16string CacheFolderPath;

namespace {

constexpr cef_log_severity_t kLogSeverity = LOGSEVERITY_ERROR;
constexpr int kUncaughtExceptionStackSize = 100;

// Arguments kept for the process's life: the framework may hold the pointers.
struct MainArgsStore {
    // Tells arguments that were given, even an empty list, from none given.
    bool given = false;
    std::vector<std::string> args;
    // Points into the strings of args, so it is rebuilt whenever they may have changed.
    std::vector<char*> argv;
};
MainArgsStore& Store() {
    // Not freed, so the pointers stay valid while other statics are destroyed at exit.
    static auto* store = new MainArgsStore;
    return *store;
}

CefMainArgs BuildMainArgs() {
    MainArgsStore& s = Store();
    if (!s.given && s.args.empty()) {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            // Each argument ends in a NUL: "prog\0-x\0" gives "prog" and "-x".
            if (all[i] == '\0') {
                s.args.push_back(all.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    s.argv.clear();
    for (std::string& a : s.args) s.argv.push_back(a.data());
    // argv ends in a null pointer that the count leaves out.
    s.argv.push_back(nullptr);
    return CefMainArgs(static_cast<int>(s.args.size()), s.argv.data());
}

// Atomic because the framework may read it on another thread.
std::atomic<CefWorkWakeup> gWorkWakeup{nullptr};

}  // namespace

void SetCefWorkWakeup(CefWorkWakeup wakeup) { gWorkWakeup.store(wakeup); }

void CefClientApp::OnScheduleMessagePumpWork(int64_t) {
    if (CefWorkWakeup wakeup = gWorkWakeup.load()) wakeup();
}

void SetCefMainArgs(int argc, char** argv) {
    MainArgsStore& s = Store();
    s.given = true;
    s.args.clear();
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) s.args.emplace_back(argv[i]);
}

void CefClientApp::OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> command_line) {
    if (!command_line) return;
    command_line->AppendSwitch("--disable-gpu");
    command_line->AppendSwitch("--ignore-certificate-errors");
    command_line->AppendSwitch("--allow-running-insecure-content");
    command_line->AppendSwitch("--enable-media-stream");
    command_line->AppendSwitch("--enable-usermedia-screen-capturing");
    command_line->AppendSwitchWithValue("--renderer-process-limit", "1");
    command_line->AppendSwitchWithValue("--browser-subprocess-path", "LmWebProcess.exe");
}

int InitCef() {
    const CefMainArgs args = BuildMainArgs();
    CefRefPtr<CefClientApp> app(new CefClientApp);
    const int code = CefExecuteProcess(args, app.get(), nullptr);
    // A page process has done its work by now; -1 means this is the browser process, which goes
    // on.
    if (code >= 0) return code;

    CefSettings settings;
    settings.size = sizeof(CefSettings);
    settings.windowless_rendering_enabled = 1;
    settings.cache_path = CacheFolderPath;
    settings.persist_session_cookies = 1;
    // The log folder itself, as the settings have always named it; the
    // browser layer writes no log file there.
    settings.log_file = LogFolderPath;
    settings.log_severity = kLogSeverity;
    settings.uncaught_exception_stack_size = kUncaughtExceptionStackSize;
    return CefInitialize(args, settings, app.get(), nullptr) ? 1 : 0;
}
