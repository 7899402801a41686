// The updater: downloads the installer whose address it is given, shows the
// progress, starts the installer and closes.
#pragma once

#include <string>

#include "connect_manager.h"
#include "tool_app.h"

namespace lmupdate {

// The message-map macros name the UI layer's types unqualified.
using namespace SOUI;

// Named ids of the layout, sorted by name.
extern const SOUI::SNamedID kNamedIds[3];

// Carries one download report from the worker thread to the window (WPARAM).
constexpr SOUI::UINT kLoadStatusMessage = SOUI::WM_USER + 200;

// One download report; allocated by the worker, freed by the window.
struct LoadStatusMsg {
    int status;
    std::string text;
    int value;
};

// The main window. Home thread: the UI thread; OnLoad runs on a service
// worker thread and only posts.
class CMainDlg : public lmtool::ToolMainWnd {
public:
    CMainDlg();
    ~CMainDlg() override;

    // The installer's address: the whole command line. Must outlive the window.
    void SetAddress(const std::u16string* address) { address_ = address; }

    SOUI::LRESULT OnInit(SOUI::HWND focus, SOUI::LPARAM);
    // Takes ownership of the record; 0 for a failed download, else 1.
    SOUI::LRESULT OnLoadMsg(LoadStatusMsg* msg);
    static void OnLoad(ConnectManager::_LoadFileStatus status, int value, const char* text, SOUI::HWND window);
    // Final reports (done or failed) this window handled.
    int DownloadsEnded() const { return downloadsEnded_; }

protected:
    SOUI::LRESULT OnLoadStatus(SOUI::UINT, SOUI::WPARAM wp, SOUI::LPARAM);

    BEGIN_MSG_MAP_EX(CMainDlg)
        MSG_WM_INITDIALOG(OnInit)
        MESSAGE_HANDLER_EX(kLoadStatusMessage, OnLoadStatus)
        CHAIN_MSG_MAP(lmtool::ToolMainWnd)
    END_MSG_MAP()

private:
    // Created once, never deleted: it and its threads end with the process.
    ConnectManager* connection_ = nullptr;
    std::function<void(ConnectManager::_LoadFileStatus, int, const char*)>* loadCallback_ = nullptr;
    SOUI::SProgress* progress_ = nullptr;
    SOUI::SStatic* capion_ = nullptr;
    const std::u16string* address_ = nullptr;
    int downloadsEnded_ = 0;
};

// The program: the window runs until it is closed; its loop's result is returned.
int Run(const std::u16string& commandLine);

}  // namespace lmupdate
