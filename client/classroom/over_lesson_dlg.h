// The shared notice dialog. Only its update notice (mode 8) exists yet: the
// release notes and a choice between updating now and later.
#pragma once

#include <string>
#include <vector>

#include "soui/soui.h"

// The message-map macros name the layer's types unqualified, as the tools do.
using namespace SOUI;

class COverLessonDlg : public SOUI::SHostDialog {
public:
    static constexpr int kModeUpdate = 8;

    COverLessonDlg();

    int m_nMode = 0;
    std::vector<std::string> m_vecMsg;  // release notes, UTF-8

    BEGIN_MSG_MAP_EX(COverLessonDlg)
    MSG_WM_INITDIALOG(OnInitDialog)
    CHAIN_MSG_MAP(SOUI::SHostDialog)
    END_MSG_MAP()

    EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_update", OnUpdate)
    EVENT_NAME_COMMAND(u"btn_later", OnLater)
    EVENT_NAME_COMMAND(u"btn_close", OnLater)
    CHAIN_EVENT_MAP(SOUI::SHostDialog)
    EVENT_MAP_END()

private:
    SOUI::BOOL OnInitDialog(SOUI::HWND, SOUI::LPARAM);
    void OnUpdate() { EndDialog(1); }
    void OnLater() { EndDialog(0); }
};
