// The browser-process side of the framework's start: the application object
// that fixes the browser's switches and names the page process, and InitCef.
// Home thread: the UI thread.
#pragma once

#include <string>

#include "browser/framework.h"

// The log and cache folders beside the program ("<program>/log", "<program>/cache"),
// set by start-up before InitCef.
extern std::u16string LogFolderPath;
extern std::u16string CacheFolderPath;

class CefClientApp : public CefApp, public CefBrowserProcessHandler {
public:
    // Appends, whatever the process type: --disable-gpu,
    // --ignore-certificate-errors, --allow-running-insecure-content,
    // --enable-media-stream, --enable-usermedia-screen-capturing,
    // --renderer-process-limit=1, --browser-subprocess-path=LmWebProcess.exe.
    // The browser layer verifies certificates all the same.
    void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) override;
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    // Calls the wake-up that SetCefWorkWakeup installed, if any.
    void OnScheduleMessagePumpWork(int64_t delay_ms) override;

    IMPLEMENT_REFCOUNTING(CefClientApp);
};

// The program's arguments for the framework; start-up gives them from main.
// Without them InitCef reads the running program's command line.
void SetCefMainArgs(int argc, char** argv);

// A function the framework calls, from any thread, when work for
// CefDoMessageLoopWork has arrived; the program's loop posts itself a message
// there so it never has to poll. Set before InitCef; null for none.
using CefWorkWakeup = void (*)();
void SetCefWorkWakeup(CefWorkWakeup wakeup);

// Starts the framework. In a page process returns the exit code of the
// execute-process step (0 or more) and starts nothing; otherwise 1 when the
// framework came up, 0 when it did not.
int InitCef();
