// The lesson comment dialog (the teacher's summary, optionally sharing the
// courseware; the student's stars and remark) and the small "request sent"
// notice. UI thread only; the service replies run on its pool threads and
// reach the dialog only as posted messages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "connect_manager.h"
#include "soui/soui.h"

constexpr SOUI::UINT kMsgCommentResult = 1146;  // wParam 1 success, 0 failure

class CourseEvaluation : public SOUI::SHostDialog {
 public:
  static constexpr int kStudentForm = 0;
  static constexpr int kTeacherForm = 1;
  static constexpr int kCommentType = 5;  // the type argument of both comment calls

  CourseEvaluation();

  SOUI::SWindow* m_pStar[5] = {};
  SOUI::SWindow* m_pShareCourse = nullptr;
  SOUI::SWindow* m_pStudentWindow = nullptr;
  SOUI::SWindow* m_pTeacherWindow = nullptr;
  SOUI::SWindow* m_pStudentInfo = nullptr;
  SOUI::SWindow* m_pTeacherInfo = nullptr;
  SOUI::SWindow* m_pSummaryEdit = nullptr;
  SOUI::SWindow* m_pTalkEdit = nullptr;
  int m_stars = 5;
  int m_mode = kStudentForm;
  ConnectManager* m_pConnect = nullptr;
  std::function<void(const LessonCommentResultNode&)> m_onComment;
  std::function<void(const ShareCourseWareResultNode&)> m_onShare;
  std::u16string m_subject, m_otherName;
  // 1 unless a courseware share failed. Shared with the share reply, which
  // may arrive after the dialog was closed.
  std::shared_ptr<std::atomic<int>> m_shareOk = std::make_shared<std::atomic<int>>(1);
  std::int64_t m_startTimeMs = 0;

  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(CourseEvaluation)
    MSG_WM_INITDIALOG(OnInitDialog)
    MESSAGE_HANDLER_EX(kMsgCommentResult, OnCommentResult)
  END_MSG_MAP()
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btnCommitTeacher", OnCommit)
    EVENT_NAME_COMMAND(u"btnCommitStudent", OnCommit)
    EVENT_NAME_COMMAND(u"btn_close1", OnCloseButton)
    EVENT_NAME_COMMAND(u"star1", [this] { OnStar(1); })
    EVENT_NAME_COMMAND(u"star2", [this] { OnStar(2); })
    EVENT_NAME_COMMAND(u"star3", [this] { OnStar(3); })
    EVENT_NAME_COMMAND(u"star4", [this] { OnStar(4); })
    EVENT_NAME_COMMAND(u"star5", [this] { OnStar(5); })
  EVENT_MAP_END()

 private:
  BOOL OnInitDialog(SOUI::HWND focus, SOUI::LPARAM lp);
  SOUI::LRESULT OnCommentResult(SOUI::UINT, SOUI::WPARAM ok, SOUI::LPARAM);
  void OnCommit();
  void OnCloseButton();
  void OnStar(int n);

  // The summary as committed: the share reply sends it from its own thread.
  std::shared_ptr<std::string> m_committedSummary = std::make_shared<std::string>();
};

// "发送请求成功", shown by the classroom with timer 1 at 1000 ms and hidden
// again on the second tick.
class CCommonDlg : public SOUI::SHostWnd {
 public:
  static constexpr SOUI::UINT_PTR kHideTimer = 1;
  static constexpr SOUI::UINT kTickMs = 1000;

  CCommonDlg();

  // Fades the notice in and starts the two ticks.
  void ShowNotice();

  int m_tickCount = 0;

  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(CCommonDlg)
    MSG_WM_TIMER(OnTimer)
  END_MSG_MAP()

 private:
  void OnTimer(SOUI::UINT_PTR id);
};
