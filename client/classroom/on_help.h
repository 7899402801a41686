// The online help dialog: a problem type, a short description and one
// picture, uploaded at once with its own progress window. Confirming posts
// the report to the classroom, which sends the help request. UI thread only;
// the upload reports run on the service's pool threads and only post.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connect_manager.h"
#include "posted_records.h"
#include "progress_bar_dlg.h"
#include "soui/soui.h"

constexpr SOUI::UINT kMsgHelpRequest = 1163;  // to the classroom, a heap HelpRecord

// Posted with 1163; the classroom frees it.
struct HelpRecord {
  std::string pictureMessage;  // the service's name of the uploaded picture
  std::string problemType;     // "%d" of the type index
  std::string description;
};

class COnHelp : public SOUI::SHostDialog {
 public:
  static constexpr int kDescriptionLimit = 100;
  static constexpr long long kMaxPictureBytes = 5242880;

  COnHelp();
  ~COnHelp() override;

  CProgressBarDlg* m_pProgress = nullptr;
  SOUI::SWindow* m_pUploadResult = nullptr;
  SOUI::SWindow* m_pDescEdit = nullptr;
  ConnectManager::UploadCallback m_onUploadStatus;
  ConnectManager* m_pConnect = nullptr;
  std::u16string m_pictureMessage;
  std::string m_picturePath;
  std::string m_problemType;
  std::u16string m_description;
  SOUI::HWND m_hNotify = nullptr;
  SOUI::SWindow* m_pBtnSure = nullptr;

  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(COnHelp)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_HANDLER_EX(kMsgUploadStatus, OnUploadStatus)
  END_MSG_MAP()
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btnCancle", OnCancel)
    EVENT_NAME_COMMAND(u"btnSure", OnSure)
    EVENT_NAME_COMMAND(u"btnSelectPic", OnSelectPicture)
  EVENT_MAP_END()

 private:
  BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  SOUI::LRESULT OnUploadStatus(SOUI::UINT, SOUI::WPARAM wp, SOUI::LPARAM);
  bool OnTypeChanged(SOUI::EventArgs* e);
  void CreateProgress();
  void OnCancel();
  void OnSure();
  void OnSelectPicture();

  std::shared_ptr<PostedRecords<UploadStatusMsg>> m_postedReports = std::make_shared<PostedRecords<UploadStatusMsg>>();
};
