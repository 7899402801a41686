/*
 * Shows the updater's window while a service worker downloads the installer. Opening the window
 * starts the download; its reports arrive on the worker thread, are packed into heap records and
 * posted to the UI thread, where one handler moves the bar and frees the record. The done report
 * starts the installer and closes the window, whereas a failure leaves it open. The address must
 * be set before the window is initialised, or the download gets an empty one.
 */
#include "update.h"

#include <cstdio>

#include "login_config.h"
#include "system/system.h"

namespace lmupdate {

using namespace SOUI;

const SNamedID kNamedIds[3] = {
    {u"btn_min", 65536},
    {u"capion", 65537},
    {u"progress", 65538},
};

CMainDlg::CMainDlg() : ToolMainWnd(u"LAYOUT:XML_MAINWND") {}

// The manager goes first: it joins its workers, so a download still running
// ends at its next progress call instead of outliving the window.
CMainDlg::~CMainDlg() {
    delete connection_;
    delete loadCallback_;
}

LRESULT CMainDlg::OnInit(HWND, LPARAM) {
    progress_ = FindChildByName2<SProgress>(u"progress");
    capion_ = FindChildByName2<SStatic>(u"capion");
    // A second WM_INITDIALOG looks the controls up again but starts no second download.
    if (connection_ == nullptr) {
        connection_ = new ConnectManager(LoginConfig::getHostUrl());
        // The worker gets the handle, not this: posting to a closed window merely fails, while
        // reading a destroyed dialog would be undefined.
        HWND window = m_hWnd;
        loadCallback_ = new std::function<void(ConnectManager::_LoadFileStatus, int, const char*)>(
            [window](ConnectManager::_LoadFileStatus status, int value, const char* text) {
                OnLoad(status, value, text, window);
            });
        const std::string address = address_ != nullptr ? lmtool::ToAnsi(*address_) : std::string();
        connection_->loadInstallPackage(address.c_str(), *loadCallback_);
    }
    layoutReady_ = 1;
    return 0;
}

void CMainDlg::OnLoad(ConnectManager::_LoadFileStatus status, int value, const char* text, HWND window) {
    auto* msg = new LoadStatusMsg{status, text != nullptr ? text : "", value};
    // A window that is gone takes no post: the record is not handed over then.
    if (!::SOUI::PostMessage(window, kLoadStatusMessage, reinterpret_cast<WPARAM>(msg), 0)) delete msg;
}

LRESULT CMainDlg::OnLoadStatus(UINT, WPARAM wp, LPARAM) {
    if (wp == 0) return 0;
    return OnLoadMsg(reinterpret_cast<LoadStatusMsg*>(wp));
}

LRESULT CMainDlg::OnLoadMsg(LoadStatusMsg* msg) {
    LRESULT result = 1;
    switch (msg->status) {
        case ConnectManager::LOAD_FILE_START:
            if (progress_ != nullptr) progress_->SetValue(0);
            break;
        case ConnectManager::LOAD_FILE_PROGRESS:
            if (progress_ != nullptr && msg->value >= 0 && msg->value <= 100) progress_->SetValue(msg->value);
            break;
        case ConnectManager::LOAD_FILE_DONE:
            ++downloadsEnded_;
            if (capion_ != nullptr) capion_->SetWindowText(u"下载完成");
            if (progress_ != nullptr) progress_->SetValue(100);
            // The text is the downloaded file's path here, so the record is freed only after this
            // call. The close is posted, which lets this handler return before the window goes.
            lmsystem::OpenDetached(msg->text);
            delete msg;
            PostMessage(WM_CLOSE);
            return 1;
        case ConnectManager::LOAD_FILE_FAILED:
            ++downloadsEnded_;
            result = 0;
            break;
        default:
            break;
    }
    delete msg;
    return result;
}

int Run(const std::u16string& commandLine) {
    return lmtool::RunToolWindow<CMainDlg>("LmUpdate", kNamedIds, 3,
                                           [&](CMainDlg& dlg) { dlg.SetAddress(&commandLine); });
}

}  // namespace lmupdate
