/*
 * Runs the lesson comment dialog and a short self-hiding notice. OnInitDialog fills the form for
 * m_mode and builds the two reply callbacks, so the mode, texts and m_pConnect must be set before
 * the dialog opens. A commit either sends the comment directly or first shares the courseware,
 * whose reply then sends the comment. Both paths end in a posted kMsgCommentResult, and
 * OnCommentResult reports the outcome and closes the dialog.
 */
#include "course_evaluation.h"

#include <ctime>

#include "text_helpers.h"

using namespace SOUI;

namespace {

// "%y/%m/%d %H:%M:%S" of the lesson start, in local time.
std::string StartTimeText(std::int64_t startMs) {
  const std::time_t seconds = static_cast<std::time_t>(startMs / 1000);
  std::tm local{};
  char buf[80] = "";
  // The buffer starts empty, so a time that cannot be converted gives an empty text.
  if (localtime_r(&seconds, &local)) std::strftime(buf, sizeof buf, "%y/%m/%d %H:%M:%S", &local);
  return buf;
}

}  // namespace

CourseEvaluation::CourseEvaluation() : SHostDialog(u"LAYOUT:courseXml") {}

BOOL CourseEvaluation::OnInitDialog(HWND, LPARAM) {
  SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  const char16_t* stars[] = {u"star1", u"star2", u"star3", u"star4", u"star5"};
  for (int i = 0; i < 5; ++i) m_pStar[i] = FindChildByName(stars[i]);
  m_pShareCourse = FindChildByName(u"sharecourse");
  m_pStudentWindow = FindChildByName(u"studentWindow");
  m_pTeacherWindow = FindChildByName(u"teacherWindow");
  m_pStudentInfo = FindChildByName(u"StudentLessonInfo");
  m_pTeacherInfo = FindChildByName(u"teacherLessonInfo");
  m_pSummaryEdit = FindChildByName(u"courseSummary");
  m_pTalkEdit = FindChildByName(u"talkToTeacher");

  std::u16string header;
  AnsiToWideStr(StartTimeText(m_startTimeMs), header);
  header += u"  " + m_subject + u"  " + m_otherName;
  if (m_mode == kStudentForm || m_mode == kTeacherForm) {
    const bool teacher = m_mode == kTeacherForm;
    if (m_pStudentWindow) m_pStudentWindow->SetVisible(!teacher);
    if (m_pTeacherWindow) m_pTeacherWindow->SetVisible(teacher);
    if (SWindow* info = teacher ? m_pTeacherInfo : m_pStudentInfo) info->SetWindowText(header);
  }
  // Star i is checked when i < m_stars: with 3, the first three are checked and the last two
  // cleared.
  for (int i = 0; i < 5; ++i)
    if (m_pStar[i]) m_pStar[i]->SetCheck(i < m_stars);

  // The replies only post to the window; neither touches the dialog object.
  const HWND self = m_hWnd;
  // Captures the window handle by value instead of this, so a late reply never reads a destroyed
  // dialog.
  m_onComment = [self](const LessonCommentResultNode& reply) {
    const std::string code = Utf8ToAnsi(reply.code.toString());
    ::SOUI::PostMessage(self, kMsgCommentResult, code == "1" ? 1 : 0, 0);
  };
  // Must follow the assignment of m_onComment, which is copied here. The flag and the summary are
  // shared pointers, so they outlive the dialog if the reply comes late.
  m_onShare = [shareOk = m_shareOk, summary = m_committedSummary, connect = m_pConnect,
               onComment = m_onComment](const ShareCourseWareResultNode& reply) {
    *shareOk = Utf8ToAnsi(reply.code.toString()) == "1" ? 1 : 0;
    // A failed share does not stop the comment.
    if (connect) connect->addTeacherComment(kCommentType, summary->c_str(), "", onComment);
  };
  return TRUE;
}

void CourseEvaluation::OnStar(int n) {
  m_stars = n;
  for (int i = 0; i < 5; ++i)
    if (m_pStar[i]) m_pStar[i]->SetCheck(i < n);
}

// Resets the share flag first, so a failure from an earlier commit cannot show up in this result.
// The commit button is disabled only once a request has been handed over; an empty summary or a
// missing connection leaves it usable.
void CourseEvaluation::OnCommit() {
  *m_shareOk = 1;
  if (m_mode == kTeacherForm) {
    const std::string summary = m_pSummaryEdit ? WideToAnsi(m_pSummaryEdit->GetWindowText()) : std::string();
    if (summary.empty()) {
      SMessageBox(m_hWnd, u"课程总结不能为空", u"课程评价", MB_OK);
      return;
    }
    if (!m_pConnect) return;
    // With sharing, only the share request goes out now; m_onShare sends the comment when the
    // reply arrives, whatever its code.
    if (m_pShareCourse && m_pShareCourse->IsChecked()) {
      // Written before the request is queued, read only by its reply.
      *m_committedSummary = summary;
      m_pConnect->ShareWareCourse(m_onShare);
    } else {
      m_pConnect->addTeacherComment(kCommentType, summary.c_str(), "", m_onComment);
    }
    if (SWindow* b = FindChildByName(u"btnCommitTeacher")) b->EnableWindow(false);
  } else if (m_mode == kStudentForm) {
    if (!m_pConnect) return;
    // Unlike the teacher's summary, the remark may be empty.
    const std::string remark = m_pTalkEdit ? WideToAnsi(m_pTalkEdit->GetWindowText()) : std::string();
    m_pConnect->addStudentComment(m_stars, kCommentType, remark.c_str(), "", m_onComment);
    if (SWindow* b = FindChildByName(u"btnCommitStudent")) b->EnableWindow(false);
  }
}

LRESULT CourseEvaluation::OnCommentResult(UINT, WPARAM ok, LPARAM) {
  std::u16string text = ok ? u"课程评价成功" : u"课程评价失败";
  // The two results are combined: a failed share with an accepted comment shows the share failure
  // followed by the success text.
  if (*m_shareOk == 0) text = u"课件分享失败," + text;
  SMessageBox(m_hWnd, text, u"课程评价", MB_OK);
  if (m_mode == kTeacherForm)
    if (SWindow* b = FindChildByName(u"btnCommitTeacher")) b->EnableWindow(true);
  EndDialog(IDOK);
  return 0;
}

// Returns IDOK just as a finished commit does, so the dialog's result does not tell whether a
// comment was sent.
void CourseEvaluation::OnCloseButton() { EndDialog(IDOK); }

CCommonDlg::CCommonDlg() : SHostWnd(u"LAYOUT:CommonDlgXML") {}

void CCommonDlg::ShowNotice() {
  m_tickCount = 0;
  SetTimer(kHideTimer, kTickMs);
  AnimateHostWindow(200, AW_ACTIVATE | AW_BLEND);
}

void CCommonDlg::OnTimer(UINT_PTR id) {
  if (id != kHideTimer) {
    SetMsgHandled(FALSE);
    return;
  }
  // The first tick only counts; the second, about two seconds after ShowNotice, stops the timer
  // and fades the notice out.
  if (++m_tickCount < 2) return;
  KillTimer(kHideTimer);
  AnimateHostWindow(200, AW_HIDE | AW_BLEND);
  m_tickCount = 0;
}
