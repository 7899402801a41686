/*
 * Gathers the parts of one help report in members and hands them over when the dialog is
 * confirmed. A chosen picture goes to m_pConnect, whose reports reach m_onUploadStatus; that
 * callback posts a record to this dialog's own window, and OnUploadStatus takes it, keeps its text
 * and passes it on to the progress window. OnSure then packs picture, type and description into
 * one heap record for m_hNotify. Without m_pConnect nothing is uploaded, and without a live
 * m_hNotify the dialog closes and posts nothing.
 */
#include "on_help.h"

#include <memory>

#include "system_helpers.h"
#include "text_helpers.h"

using namespace SOUI;

namespace {

// The position is what gets sent: picking 音频问题 stores "1" in m_problemType. Entry 0 is the prompt
// and must stay first, because OnTypeChanged enables the confirm button just for indexes above 0.
constexpr const char16_t* kProblemTypes[] = {u"请选择问题类型(必选)", u"音频问题", u"课件问题",
                                              u"掉线与卡顿问题", u"其它"};

}  // namespace

COnHelp::COnHelp() : SHostDialog(u"LAYOUT:OnHelpXML") {}

COnHelp::~COnHelp() {
  // The progress window goes with the dialog.
  if (m_pProgress && m_pProgress->IsWindow()) m_pProgress->DestroyWindow();
  delete m_pProgress;
}

BOOL COnHelp::OnInitDialog(HWND, LPARAM) {
  m_pUploadResult = FindChildByName(u"uploadResult");
  m_pDescEdit = FindChildByName(u"problemDescription");
  if (auto* edit = dynamic_cast<SEdit*>(m_pDescEdit)) edit->SetLimitText(kDescriptionLimit);
  m_pBtnSure = FindChildByName(u"btnSure");
  if (m_pBtnSure) m_pBtnSure->EnableWindow(false);

  if (auto* combo = FindChildByName2<SComboBox>(u"cbx_select")) {
    combo->subscribeEvent(EventCBSelChange::EventID, [this](EventArgs* e) { return OnTypeChanged(e); });
    for (int i = 0; i < static_cast<int>(std::size(kProblemTypes)); ++i) combo->InsertItem(i, kProblemTypes[i]);
    combo->SetCurSel(0);
  }

  // The callback captures the window handle and a share of the record list, not this. A report
  // that comes after the dialog has gone therefore touches none of its members.
  const HWND self = m_hWnd;
  m_onUploadStatus = [self, posted = m_postedReports](int type, ConnectManager::_UploadFileStatus status,
                                                      unsigned progress, const char* message, const char*) {
    auto record = std::make_unique<UploadStatusMsg>();
    std::u16string text;
    AnsiToWideStr(Utf8ToAnsi(message), text);
    record->message = text;
    record->status = status;
    record->fileType = type;
    record->progress = static_cast<int>(progress);
    posted->Post(self, kMsgUploadStatus, std::move(record));
  };

  if (!m_pProgress || !m_pProgress->IsWindow()) CreateProgress();
  AnimateHostWindow(1, AW_ACTIVATE | AW_BLEND);
  return TRUE;
}

void COnHelp::CreateProgress() {
  if (m_pProgress && m_pProgress->IsWindow()) m_pProgress->DestroyWindow();
  delete m_pProgress;
  m_pProgress = new CProgressBarDlg;
  if (!m_pProgress->Create(m_hWnd)) return;
  // The handler looks up the bar and the caption and sets the window's size, so it has to run
  // before CenterWindow works out the position.
  m_pProgress->SendMessage(WM_INITDIALOG);
  m_pProgress->CenterWindow();
}

bool COnHelp::OnTypeChanged(EventArgs* e) {
  const int index = static_cast<EventCBSelChange*>(e)->nCurSel;
  m_problemType = std::to_string(index);
  if (m_pBtnSure) m_pBtnSure->EnableWindow(index > 0);
  return true;
}

LRESULT COnHelp::OnUploadStatus(UINT, WPARAM wp, LPARAM) {
  if (!wp) return 0;
  std::unique_ptr<UploadStatusMsg> record = m_postedReports->Take(wp);
  // A negative status means failure. The record is freed on return and never reaches the progress
  // window.
  if (record->status < 0) {
    if (m_pProgress && m_pProgress->IsWindowVisible()) m_pProgress->AnimateHostWindow(100, AW_HIDE | AW_BLEND);
    if (m_pUploadResult) {
      m_pUploadResult->SetWindowText(u"上传失败");
      m_pUploadResult->SetVisible(true);
    }
    return 0;
  }
  if (m_pProgress && m_pProgress->IsWindow()) {
    m_pictureMessage = record->message;
    m_picturePath = record->path;
  } else {
    CreateProgress();
  }
  // Worked out before the hand-over, since record is null once release() has run.
  const bool finished = record->fileType == ConnectManager::UPLOAD_DEVICE_IMAGE &&
                        record->status == ConnectManager::UPLOAD_STATUS_DONE;
  // release() runs just when the post succeeded; otherwise the unique_ptr still frees the record
  // at the end.
  if (m_pProgress && m_pProgress->IsWindow() &&
      m_pProgress->PostMessage(kMsgUploadProgress, reinterpret_cast<WPARAM>(record.get()), 0))
    record.release();  // the progress window frees it
  if (finished && m_pUploadResult) {
    m_pUploadResult->SetWindowText(u"上传成功");
    m_pUploadResult->SetVisible(true);
  }
  return 0;
}

void COnHelp::OnCancel() { EndDialog(IDCANCEL); }

void COnHelp::OnSure() {
  m_description = m_pDescEdit ? std::u16string(m_pDescEdit->GetWindowText()) : std::u16string();
  if (m_hNotify && ::SOUI::IsWindow(m_hNotify)) {
    auto* record = new HelpRecord{WideToAnsi(m_pictureMessage), m_problemType, WideToAnsi(m_description)};
    // Ownership passes with a successful post, so a failed one has to free the record here.
    if (!::SOUI::PostMessage(m_hNotify, kMsgHelpRequest, reinterpret_cast<WPARAM>(record), 0)) delete record;
  }
  EndDialog(IDOK);
}

void COnHelp::OnSelectPicture() {
  FileOpenRequest request;
  request.owner = GetActiveWindow();
  request.filters = {{u"jpg,jpeg,gif,tiff,bmp,png", u"*.jpg;*.jpeg;*.gif;*.tiff;*.bmp;*.png"},
                     {u"All files (*.*)", u"*.*"}};
  request.defaultExt = u"文件";
  std::string path;
  if (!SFileOpenDialog(request, &path)) return;
  // A size that cannot be read is left to the upload to report.
  if (GetFileSizeByName(path) > kMaxPictureBytes) {
    SMessageBox(nullptr, u"请上传小于5M的文件", u"提示", MB_OK);
    return;
  }
  if (m_pConnect)
    m_pConnect->uploadFile(ConnectManager::UPLOAD_DEVICE_IMAGE, path.c_str(), m_onUploadStatus, 0, 0, 0);
}
