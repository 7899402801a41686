/*
 * Run ends the crashed client's processes and opens the window, whose OnInit makes the service
 * connection. OnSure starts the client if asked, then either closes the window or queues the dump
 * for upload. The transfer ends in the static OnUpload, which deletes the dump and posts WM_CLOSE
 * on success; a failure leaves both in place for another try. The dump path is shared by pointer
 * throughout, so its string must outlive the transfers.
 */
#include "error_report.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "file.h"
#include "login_config.h"
#include "system/system.h"

namespace errorreport {

using namespace SOUI;

const SNamedID kNamedIds[4] = {
    {u"btn_close", 65536},
    {u"reStart", 65538},
    {u"send", 65537},
    {u"sure", 65539},
};

std::atomic<int> CMainDlg::uploadsEnded_{0};

CMainDlg::CMainDlg() : ToolMainWnd(u"LAYOUT:XML_MAINWND") {}

// The manager goes first: it joins its workers, so no transfer is left
// running with its TLS state when the program ends.
CMainDlg::~CMainDlg() {
    delete connection_;
    delete uploadCallback_;
}

LRESULT CMainDlg::OnInit(HWND, LPARAM) {
    layoutReady_ = 1;
    send_ = FindChildByName2<SCheckBox>(u"send");
    restart_ = FindChildByName2<SCheckBox>(u"reStart");
    if (connection_ == nullptr) {
        connection_ = new ConnectManager(LoginConfig::getHostUrl());
        // The path pointer is copied into the callback here, so SetDumpPath has to come before
        // WM_INITDIALOG. The callback captures the window's handle and not the dialog object.
        const std::u16string* path = dumpPath_;
        HWND window = m_hWnd;
        uploadCallback_ = new ConnectManager::UploadCallback(
            [path, window](int type, ConnectManager::_UploadFileStatus status, unsigned int percent, const char* text,
                           const char* second) { OnUpload(type, status, percent, text, second, path, window); });
    }
    return 0;
}

void CMainDlg::OnSure() {
    if (restart_ != nullptr && restart_->IsChecked())
        lmsystem::OpenDetached(std::string(File::getCurPath()) + "LmClient");
    // The dump leaves the machine only when the user ticked "send".
    if (send_ == nullptr || !send_->IsChecked()) {
        PostMessage(WM_CLOSE);
        return;
    }
    if (connection_ == nullptr || uploadCallback_ == nullptr) return;
    connection_->setLoadInfo(LoginConfig::getUserName(), LoginConfig::getUserPsw());
    const std::string path = dumpPath_ != nullptr ? lmtool::ToAnsi(*dumpPath_) : std::string();
    const int none = 0;
    connection_->uploadFile(ConnectManager::UPLOAD_CLIENT_LOG, path.c_str(), *uploadCallback_, none, none, 0);
}

void CMainDlg::OnUpload(int, ConnectManager::_UploadFileStatus status, unsigned int, const char*, const char*,
                        const std::u16string* dumpPath, HWND window) {
    if (status == ConnectManager::UPLOAD_STATUS_DONE) {
        if (dumpPath != nullptr) unlink(lmtool::ToAnsi(*dumpPath).c_str());
        ::SOUI::PostMessage(window, WM_CLOSE);
    }
    // Counted last: whoever sees the number rise after a success finds the dump's deletion already
    // tried and WM_CLOSE already posted.
    if (status == ConnectManager::UPLOAD_STATUS_DONE || status == ConnectManager::UPLOAD_STATUS_FAILED)
        ++uploadsEnded_;
}

void EndCrashedClient() {
    lmsystem::KillFirstProcessByName("LmWebProcess");
    lmsystem::KillFirstProcessByName("LmClient");
}

int Run(const std::u16string& commandLine) {
    // Returns before EndCrashedClient, so a start without a dump path leaves a running client
    // alone.
    if (commandLine.empty()) return 0;
    EndCrashedClient();
    return lmtool::RunToolWindow<CMainDlg>("LmErrorReport", kNamedIds, 4,
                                           [&](CMainDlg& dlg) { dlg.SetDumpPath(&commandLine); });
}

}  // namespace errorreport
