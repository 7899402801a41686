/*
 * Turns each upload record into a bar value, a caption and an animation. OnInitDialog has to run
 * first, as it finds the two controls and sets the size. A waiting text brings the window up, a
 * done text hides it again, and a status with neither moves just the bar.
 */
#include "progress_bar_dlg.h"

#include <memory>

using namespace SOUI;

CProgressBarDlg::CProgressBarDlg() : SHostWnd(u"LAYOUT:ProgressBarXML") {}

BOOL CProgressBarDlg::OnInitDialog(HWND, LPARAM) {
    m_pProgressBar = FindChildByName2<SProgress>(u"progress");
    m_pCaption = FindChildByName(u"capion");
    // Above every window of the classroom, which itself may stay on top.
    CRect rc;
    GetWindowRect(&rc);
    SetWindowPos(HWND_TOPMOST, rc.left, rc.top, kWidth, kHeight, SWP_NOACTIVATE);
    return TRUE;
}

void CProgressBarDlg::OnCloseButton() { AnimateHostWindow(200, AW_HIDE | AW_BLEND); }

LRESULT CProgressBarDlg::OnUploadProgress(UINT, WPARAM wp, LPARAM) {
    // Owned from the first line on, so each return frees the record.
    std::unique_ptr<UploadStatusMsg> record(reinterpret_cast<UploadStatusMsg*>(wp));
    if (!record) return 0;
    if (m_pProgressBar) m_pProgressBar->SetValue(record->progress);

    const char16_t* waiting = nullptr;
    const char16_t* done = nullptr;
    // Type 3 knows just statuses 0 and 2; its status 3 leaves both texts null, where another type
    // would show the converting text.
    if (record->fileType == 3) {
        if (record->status == 0) waiting = u"录音文件上传中请稍等...";
        if (record->status == 2) done = u"录音文件上传成功";
    } else {
        switch (record->status) {
        case 0: waiting = u"文件上传中请稍等..."; break;
        case 2: done = u"恭喜上传成功"; break;
        case 3: waiting = u"文件转换中请稍等..."; break;
        case 5: done = u"恭喜转换成功"; break;
        default: break;
        }
    }
    SWindow* caption = m_pCaption;
    if (waiting) {
        if (caption) caption->SetWindowText(waiting);
        AnimateHostWindow(100, AW_ACTIVATE | AW_CENTER);
    } else if (done) {
        if (caption) caption->SetWindowText(done);
        AnimateHostWindow(500, AW_HIDE | AW_CENTER);
    }
    return 0;
}
