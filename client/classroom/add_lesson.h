// The courseware library dialog: the teacher picks a document from the own
// or the company library, or uploads a local file, for the running lesson.
// UI thread only; the service replies run on its pool threads and reach the
// dialog as posted messages with heap copies.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connect_manager.h"
#include "posted_records.h"
#include "soui/soui.h"

constexpr SOUI::UINT kMsgDocumentList = 1139;    // wParam: a heap DocmentsNode
constexpr SOUI::UINT kMsgDocumentSelect = 1147;  // wParam: the selection reply's code

class CAddLesson : public SOUI::SHostDialog {
 public:
  static constexpr int kNoLibrary = 0;
  static constexpr int kMyLibrary = 1;
  static constexpr int kCompanyLibrary = 2;
  static constexpr int kFolder = 1000300;
  static constexpr int kFile = 1000301;
  static constexpr int kFolderImage = 0;
  static constexpr int kFileImage = 2;

  CAddLesson();

  SOUI::STreeCtrl* m_pMyTree = nullptr;
  SOUI::STreeCtrl* m_pLumoTree = nullptr;
  SOUI::SWindow* m_pBtnUpload = nullptr;
  ConnectManager* m_pConnect = nullptr;
  std::function<void(const DocmentsNode&)> m_onDocments;
  std::function<void(const SelectDocResultNode&)> m_onSelectDoc;
  ConnectManager::UploadCallback m_onUploadStatus;
  SOUI::STabCtrl* m_pTab = nullptr;
  int m_activeLibrary = kNoLibrary;
  std::string m_eventLogPath;
  std::string m_lessonUid;
  int m_currentFolder = 0;

  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(CAddLesson)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_HANDLER_EX(kMsgDocumentList, OnDocumentList)
    MESSAGE_HANDLER_EX(kMsgDocumentSelect, OnDocumentSelect)
  END_MSG_MAP()
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btnClose", OnCloseButton)
    EVENT_NAME_COMMAND(u"tab_lesson_window", OnTabCommand)
    EVENT_NAME_COMMAND(u"btnSure", OnSure)
    EVENT_NAME_COMMAND(u"btnUpload", OnUpload)
  EVENT_MAP_END()

 private:
  BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  SOUI::LRESULT OnDocumentList(SOUI::UINT, SOUI::WPARAM wp, SOUI::LPARAM);
  SOUI::LRESULT OnDocumentSelect(SOUI::UINT, SOUI::WPARAM code, SOUI::LPARAM);
  bool OnTreeSelChanged(SOUI::STreeCtrl* tree);
  void ShowLibrary(int library);
  void OnCloseButton();
  void OnTabCommand();
  void OnSure();
  void OnUpload();

  std::shared_ptr<PostedRecords<DocmentsNode>> m_postedListings = std::make_shared<PostedRecords<DocmentsNode>>();
};
