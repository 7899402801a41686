// The front-end's recording upload: the file found under the data folders,
// the upload's reports carried to the UI thread as UploadStatusMsg records.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "cef_web_view.h"
#include "main_dlg.h"
#include "progress_bar_dlg.h"
#include "text_helpers.h"

namespace SOUI {

namespace {

const char16_t kCaption[] = u"上传文件";
// A value longer than this (UTF-16 units) counts as unset and the XDG data
// folder is used, as the page process does: both must name the same folder.
constexpr size_t kMaxDataDirUnits = 255;

// The folder an application-data variable names: the variable when set, else
// the XDG data folder (as the page process looks files up).
std::string DataDir(const char* variable) {
    const char* v = std::getenv(variable);
    if (v && *v) {
        std::u16string wide;
        AnsiToWideStr(v, wide);
        if (wide.size() <= kMaxDataDirUnits) return v;
    }
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/share";
    return "";
}

// Names come from the page or an upload report: one component, nothing more.
bool IsSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool FindRecordFile(const std::string& name, std::string& fullPath, bool del) {
    if (!IsSingleComponent(name)) return false;
    for (const char* variable : {"LOCALAPPDATA", "APPDATA"}) {
        std::string root = DataDir(variable);
        if (root.empty()) continue;
        if (root.back() != '/') root += '/';
        for (const char* sub : {"Tavira/", "TaviraData/"}) {
            const std::string candidate = root + sub + name;
            if (!FileExists(candidate)) continue;
            fullPath = candidate;
            if (del) ::unlink(candidate.c_str());
            return true;
        }
    }
    return false;
}

int CMainDlg::UploadRecordFile(const std::string& name) {
    std::string fullPath;
    if (!FindRecordFile(name, fullPath, false)) {
        SMessageBox(nullptr, u"文件不存在", kCaption, MB_OK);
        return -1;
    }
    if (!m_pConnectManager) return -1;
    return m_pConnectManager->uploadAudioRecordFile(name.c_str(), fullPath.c_str(), m_uploadCallback);
}

void CMainDlg::OnUploadFileStatus(int fileType, ConnectManager::_UploadFileStatus status, unsigned int progress,
                                  const char* message, const char* path, HWND window,
                                  PostedRecords<UploadStatusMsg>& posted) {
    auto record = std::make_unique<UploadStatusMsg>();
    record->status = status;
    record->progress = static_cast<int>(progress);
    AnsiToWideStr(Utf8ToAnsi(message), record->message);
    record->fileType = fileType;
    record->path = path ? path : "";
    // A window that is gone, or goes before it takes the report, cannot free it.
    posted.Post(window, kMsgUploadStatus, std::move(record));
}

LRESULT CMainDlg::OnUploadStatusMsg(UploadStatusMsg* record) {
    if (record->status < 0) {
        std::unique_ptr<UploadStatusMsg> owned(record);
        SMessageBox(nullptr, owned->message, kCaption, MB_OK);
        if (m_pProgressDlg && m_pProgressDlg->IsWindow() && m_pProgressDlg->IsWindowVisible())
            m_pProgressDlg->AnimateHostWindow(100, AW_HIDE | AW_CENTER);
        return 0;
    }
    if (!m_pProgressDlg || !m_pProgressDlg->IsWindow()) {
        m_pProgressDlg = std::make_unique<CProgressBarDlg>();
        if (m_pProgressDlg->Create(nullptr, 0, 0, 0, 0)) {
            m_pProgressDlg->SendMessage(WM_INITDIALOG);
            m_pProgressDlg->CenterWindow();
        }
    }
    // The progress dialog frees the record; what is needed here is read first.
    const bool recordingDone = record->fileType == 3 && record->status == 2;
    const std::string name = record->path;
    if (!m_pProgressDlg->PostMessage(kMsgUploadProgress, reinterpret_cast<WPARAM>(record), 0)) delete record;

    if (recordingDone) {
        std::string fullPath;
        FindRecordFile(name, fullPath, true);
        RunScript(u"LM.Lesson.Selection.refreshRecord()");
    }
    return 1;
}

}  // namespace SOUI
