// The upload progress window: hidden until an upload reports, then a bar and
// a line of text for the record's kind and status.
#pragma once

#include "soui/soui.h"
#include "upload_status_msg.h"

// The message-map macros name the layer's types unqualified, as the tools do.
using namespace SOUI;

class CProgressBarDlg : public SOUI::SHostWnd {
public:
    CProgressBarDlg();

    BEGIN_MSG_MAP_EX(CProgressBarDlg)
    MESSAGE_HANDLER_EX(kMsgUploadProgress, OnUploadProgress)
    CHAIN_MSG_MAP(SOUI::SHostWnd)
    END_MSG_MAP()

private:
    SOUI::LRESULT OnUploadProgress(SOUI::UINT, SOUI::WPARAM wp, SOUI::LPARAM);
};
