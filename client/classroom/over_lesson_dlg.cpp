/*
 * Shows the update panel just in kModeUpdate and joins m_vecMsg into its text, one note to a line,
 * so both members must be set before the dialog initialises.
 */
#include "over_lesson_dlg.h"

using namespace SOUI;

COverLessonDlg::COverLessonDlg() : SHostDialog(u"LAYOUT:OverLessonXml") {}

BOOL COverLessonDlg::OnInitDialog(HWND, LPARAM) {
    if (SWindow* panel = FindChildByName(u"updateWindow")) panel->SetVisible(m_nMode == kModeUpdate);
    if (m_nMode == kModeUpdate) {
        std::string text;
        for (const std::string& line : m_vecMsg) {
            if (!text.empty()) text += "\n";
            text += line;
        }
        if (SWindow* notes = FindChildByName(u"updateMsg")) notes->SetWindowText(SStringW::FromUtf8(text));
    }
    return TRUE;
}
