// The page side of the suite's browser: the two native functions every page
// gets ("NativeLogin" and "ChcekFile") and the process messages they send.
#pragma once

#include "browser/framework.h"

#include <string>

// True when the file (or folder) lies under "Tavira/" or "TaviraData/" of the
// local or roaming application-data folder, tried in that order. Names with a
// ".." component or a leading separator are refused (false).
bool FileExistsInDataDirs(const std::string& fileName);

// Serves both functions of one script context; keeps no state.
class HtmlEventHandler : public CefV8Handler {
public:
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;

    IMPLEMENT_REFCOUNTING(HtmlEventHandler);
};

// The application object of the page process; lives on its main thread.
class SubProcessClientApp : public CefApp, public CefRenderProcessHandler {
public:
    void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) override;
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

    void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefV8Context> context) override;
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source_process,
                                  CefRefPtr<CefProcessMessage> message) override;

    IMPLEMENT_REFCOUNTING(SubProcessClientApp);
};
