/*
 * These helpers take a tool program from its raw arguments to loaded resources, and keep its
 * window's buttons in step with its size. RunToolWindow enters the working folder and loads the
 * resources before it makes the window. The resource path starts from the program's own folder, so
 * it does not depend on where the program was launched.
 */
#include "tool_app.h"

#include <unistd.h>

#include "system/system.h"

namespace lmtool {

std::u16string JoinCommandLine(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    return SOUI::SStringW::FromUtf8(joined);
}

std::string ToAnsi(const std::u16string& text) { return SOUI::SStringW(text).ToUtf8(); }

void EnterWorkingFolder() {
    const std::string folder = lmsystem::ProgramFolder();
    // The cast with "!" drops a result the C library may mark as must-use; a failed chdir leaves
    // the working folder unchanged.
    if (!folder.empty()) (void)!chdir((folder + "/..").c_str());
}

std::string ResourceFolder(const std::string& program) {
    return lmsystem::ProgramFolder() + "/resources/" + program;
}

bool LoadResources(SOUI::SApplication& app, const std::string& folder, const SOUI::SNamedID* ids, int count) {
    auto* provider = new SOUI::SResProviderFiles;
    if (!provider->Init(folder)) {
        provider->Release();
        return false;
    }
    app.InitXmlNamedID(ids, count, true);
    const bool ok = app.AddResProvider(provider, u"uidef:xml_init");
    provider->Release();
    return ok;
}

void ToolMainWnd::OnSize(SOUI::UINT type, SOUI::CSize) {
    SetMsgHandled(FALSE);
    if (!layoutReady_) return;
    SOUI::SWindow* max = FindChildByName(u"btn_max");
    SOUI::SWindow* restore = FindChildByName(u"btn_restore");
    if (max == nullptr || restore == nullptr) return;
    if (type == SOUI::SIZE_MAXIMIZED) {
        restore->SetVisible(true);
        max->SetVisible(false);
    } else if (type == SOUI::SIZE_RESTORED) {
        restore->SetVisible(false);
        max->SetVisible(true);
    }
}

}  // namespace lmtool
