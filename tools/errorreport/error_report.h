// The error reporter: ends what is left of the crashed client, asks the user
// whether to send the crash dump and to restart the client, and uploads the
// dump as a client log.
#pragma once

#include <atomic>
#include <string>

#include "connect_manager.h"
#include "tool_app.h"

namespace errorreport {

// The message-map macros name the UI layer's types unqualified.
using namespace SOUI;

// Named ids of the layout, sorted by name.
extern const SOUI::SNamedID kNamedIds[4];

// The main window. Home thread: the UI thread; OnUpload runs on a service
// worker thread and reaches the window only through its handle.
class CMainDlg : public lmtool::ToolMainWnd {
public:
    CMainDlg();
    ~CMainDlg() override;

    // The dump's path: the whole command line, used verbatim. Must outlive the window.
    void SetDumpPath(const std::u16string* path) { dumpPath_ = path; }

    SOUI::LRESULT OnInit(SOUI::HWND focus, SOUI::LPARAM);
    void OnSure();

    // The upload callback, with the dump path and the window bound in.
    static void OnUpload(int type, ConnectManager::_UploadFileStatus status, unsigned int percent, const char* text,
                         const char* secondText, const std::u16string* dumpPath, SOUI::HWND window);
    // Uploads that reported their end (accepted or failed) in this process.
    static int UploadsEnded() { return uploadsEnded_.load(); }

protected:
    EVENT_MAP_BEGIN()
        EVENT_NAME_COMMAND(u"sure", OnSure)
        CHAIN_EVENT_MAP(lmtool::ToolMainWnd)
    EVENT_MAP_END()

    BEGIN_MSG_MAP_EX(CMainDlg)
        MSG_WM_INITDIALOG(OnInit)
        CHAIN_MSG_MAP(lmtool::ToolMainWnd)
    END_MSG_MAP()

private:
    // Tests reach the service connection (error_report_testing.h).
    friend struct CMainDlgTesting;
    SOUI::SCheckBox* send_ = nullptr;
    SOUI::SCheckBox* restart_ = nullptr;
    // Created once, never deleted: it and its threads end with the process.
    ConnectManager* connection_ = nullptr;
    const std::u16string* dumpPath_ = nullptr;
    ConnectManager::UploadCallback* uploadCallback_ = nullptr;

    static std::atomic<int> uploadsEnded_;
};

// Ends the first running browser sub-process and then the first running client.
void EndCrashedClient();

// The program: an empty command line ends it with 0 at once; otherwise the
// window runs until it is closed, and its loop's result is returned.
int Run(const std::u16string& commandLine);

}  // namespace errorreport
