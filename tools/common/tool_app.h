// What the error reporter and the updater share: their command line, working
// folder and resources, and the skeleton of their one window.
#pragma once

#include <cstdio>
#include <string>

#include "soui/soui.h"

namespace lmtool {

// The message-map macros name the UI layer's types unqualified.
using namespace SOUI;

// The command line as the programs take it: the arguments after the
// program's own name joined by single spaces (UTF-8 in, UTF-16 out).
std::u16string JoinCommandLine(int argc, char** argv);

// UTF-16 to the locale's code set (UTF-8); "" when the text does not convert.
std::string ToAnsi(const std::u16string& text);

// Makes the parent of the program's folder the working folder.
void EnterWorkingFolder();

// "<program folder>/resources/<program>": the program's own resources.
std::string ResourceFolder(const std::string& program);

// Registers the named ids and the resources of `folder` with the application
// (the UI definition "uidef:xml_init" included). False, with the UI layer's
// last error, when the resources cannot be read.
bool LoadResources(SOUI::SApplication& app, const std::string& folder, const SOUI::SNamedID* ids, int count);

// The programs' start after their own first steps: enters the working folder,
// loads the program's resources, creates its one window (`prepare` hands it
// the command line first), centres and shows it, and runs the message loop.
// The loop's result, or 1 when the resources or the window fail.
template <class Dialog, class Prepare>
int RunToolWindow(const char* program, const SOUI::SNamedID* ids, int count, Prepare prepare) {
    EnterWorkingFolder();
    SOUI::SApplication app;
    if (!LoadResources(app, ResourceFolder(program), ids, count)) {
        std::fprintf(stderr, "%s: %s\n", program, SOUI::GetLastUiError().c_str());
        return 1;
    }
    Dialog dlg;
    prepare(dlg);
    if (!dlg.Create(SOUI::GetActiveWindow())) {
        std::fprintf(stderr, "%s: %s\n", program, SOUI::GetLastUiError().c_str());
        return 1;
    }
    dlg.SendMessage(SOUI::WM_INITDIALOG);
    dlg.CenterWindow(dlg.m_hWnd);
    dlg.ShowWindow(SOUI::SW_SHOWNORMAL);
    return app.Run(dlg.m_hWnd);
}

// The window skeleton: WM_CLOSE destroys the window, WM_SIZE swaps the
// maximise and restore buttons when the layout has both, and the system
// buttons' commands. Home thread: the UI thread.
class ToolMainWnd : public SOUI::SHostWnd {
public:
    explicit ToolMainWnd(const SOUI::SStringW& layout) : SHostWnd(layout) {}

protected:
    // 0 until WM_INITDIALOG was handled; the size handler waits for it.
    int layoutReady_ = 0;

    void OnClose() { DestroyWindow(); }
    void OnSize(SOUI::UINT type, SOUI::CSize size);
    void OnBtnClose() { DestroyWindow(); }
    void OnBtnMin() { SendMessage(SOUI::WM_SYSCOMMAND, SOUI::SC_MINIMIZE); }
    void OnBtnMax() { SendMessage(SOUI::WM_SYSCOMMAND, SOUI::SC_MAXIMIZE); }
    void OnBtnRestore() { SendMessage(SOUI::WM_SYSCOMMAND, SOUI::SC_RESTORE); }

    EVENT_MAP_BEGIN()
        EVENT_NAME_COMMAND(u"btn_close", OnBtnClose)
        EVENT_NAME_COMMAND(u"btn_min", OnBtnMin)
        EVENT_NAME_COMMAND(u"btn_max", OnBtnMax)
        EVENT_NAME_COMMAND(u"btn_restore", OnBtnRestore)
    EVENT_MAP_END()

    BEGIN_MSG_MAP_EX(ToolMainWnd)
        MSG_WM_CLOSE(OnClose)
        MSG_WM_SIZE(OnSize)
        CHAIN_MSG_MAP(SOUI::SHostWnd)
    END_MSG_MAP()
};

}  // namespace lmtool
