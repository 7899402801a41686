// The upload progress window: hidden until an upload reports, then a bar and
// a line of text for the record's kind and status.
#pragma once

#include "soui/soui.h"
#include "upload_status_msg.h"

// The message-map macros name the layer's types unqualified, as the tools do.
using namespace SOUI;

class CProgressBarDlg : public SOUI::SHostWnd {
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 60;

    CProgressBarDlg();

    SOUI::SProgress* m_pProgressBar = nullptr;
    SOUI::SWindow* m_pCaption = nullptr;

    using BOOL = SOUI::BOOL;  // the message map's macros name it
    BEGIN_MSG_MAP_EX(CProgressBarDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_HANDLER_EX(kMsgUploadProgress, OnUploadProgress)
    CHAIN_MSG_MAP(SOUI::SHostWnd)
    END_MSG_MAP()
    EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btnClose", OnCloseButton)
    EVENT_MAP_END()

private:
    BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
    void OnCloseButton();
    SOUI::LRESULT OnUploadProgress(SOUI::UINT, SOUI::WPARAM wp, SOUI::LPARAM);
};
