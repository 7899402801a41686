// The lesson comment dialog against the stand-in's comment and share routes,
// and the "request sent" notice.
#include "course_evaluation.h"

#include "dialog_fixture.h"

using namespace SOUI;

namespace {

constexpr const char* kTeacherComment = "/api/client_comment/add_teacher_comment";
constexpr const char* kStudentComment = "/api/client_comment/add_student_comment";
constexpr const char* kShare = "/api/teachDocStudent/shareTeacherDocToStudent";
// In milliseconds: 1700000000 seconds is 2023-11-14 22:13:20 UTC. The headers below show that same
// clock time because the base fixture sets TZ to UTC.
constexpr std::int64_t kStart = 1700000000000;  // 23/11/14 22:13:20 UTC

class CourseEvaluationTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    dlg = std::make_unique<CourseEvaluation>();
    dlg->m_pConnect = manager.get();
    dlg->m_subject = u"数学";
    dlg->m_otherName = u"王老师";
    dlg->m_startTimeMs = kStart;
  }
  // The dialog goes first: it holds a raw pointer to the manager and belongs to the UI
  // application, and the base TearDown ends both.
  void TearDown() override {
    dlg.reset();
    DialogTest::TearDown();
  }
  // Runs the dialog; act drives it while it shows and ends it when the
  // dialog does not end itself.
  INT_PTR Run(int mode, const std::function<void()>& act) {
    // The mode is set and the callback registered before DoModal, which returns only after the
    // dialog has ended. A result of -1 means act left the dialog open, so IDOK shows that it
    // closed itself.
    dlg->m_mode = mode;
    driver->WhenModal([&](SHostDialog&) {
      act();
      if (dlg->IsWindowVisible()) dlg->EndDialog(-1);
    });
    return dlg->DoModal();
  }
  bool Visible(const char16_t* name) {
    // A child that does not exist counts as not visible, so a false result alone does not prove
    // that the name is right.
    SWindow* w = dlg->FindChildByName(name);
    return w && w->IsVisible();
  }
  // Commits and waits for the result box.
  void CommitAndWait(const char16_t* button) {
    // Counted before the click, because the click pumps messages itself and a quick reply could
    // already have added the box.
    const size_t before = driver->MessageBoxes().size();
    ASSERT_TRUE(driver->Click(dlg->m_hWnd, button));
    ASSERT_TRUE(PumpUntil([&] { return driver->MessageBoxes().size() > before; })) << "no result box";
  }
  std::unique_ptr<CourseEvaluation> dlg;
};

TEST_F(CourseEvaluationTest, TheStudentRatesWithTheLastStarClickedAndMayLeaveTheRemarkEmpty) {
  // Clicks are applied in order. With none the rating is 5; star5 then star3 gives 3, with the
  // first three stars ticked and the last two cleared.
  struct Case {
    std::vector<const char16_t*> clicks;
    const char16_t* remark;
    int rating;
    std::vector<bool> ticked;
  } cases[] = {
      {{}, u"", 5, {true, true, true, true, true}},
      {{u"star5", u"star3"}, u"讲得很好 & \"清楚\"", 3, {true, true, true, false, false}},
      {{u"star1"}, u"", 1, {true, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SStringW(c.remark).ToUtf8());
    // Clears the earlier case's requests, so the single request expected below belongs to this
    // case. The driver's message boxes are not cleared, hence boxesBefore.
    ASSERT_TRUE(standin.reset());
    // Replaces the dialog from SetUp or from the previous case, so its fields have to be filled in
    // again.
    dlg = std::make_unique<CourseEvaluation>();
    dlg->m_pConnect = manager.get();
    dlg->m_subject = u"数学";
    dlg->m_otherName = u"王老师";
    dlg->m_startTimeMs = kStart;
    std::vector<bool> ticked;
    SStringW header;
    bool studentShown = false, teacherShown = true, commitEnabledAfter = true;
    const size_t boxesBefore = driver->MessageBoxes().size();
    EXPECT_EQ(Run(CourseEvaluation::kStudentForm, [&] {
      studentShown = Visible(u"studentWindow");
      teacherShown = Visible(u"teacherWindow");
      header = dlg->m_pStudentInfo->GetWindowText();
      // A failing ASSERT here leaves the lambda, not the test. Run then ends the dialog with -1,
      // and the IDOK expectation fails too.
      for (const char16_t* star : c.clicks) ASSERT_TRUE(driver->Click(dlg->m_hWnd, star));
      for (SWindow* star : dlg->m_pStar) ticked.push_back(star->IsChecked());
      dlg->m_pTalkEdit->SetWindowText(c.remark);
      CommitAndWait(u"btnCommitStudent");
      commitEnabledAfter = !dlg->FindChildByName(u"btnCommitStudent")->IsDisabled();
    }), IDOK);
    EXPECT_TRUE(studentShown);
    EXPECT_FALSE(teacherShown);
    EXPECT_EQ(header, SStringW(u"23/11/14 22:13:20  数学  王老师"));
    EXPECT_EQ(ticked, c.ticked);
    EXPECT_EQ(dlg->m_stars, c.rating);
    EXPECT_FALSE(commitEnabledAfter) << "the student's button stays disabled";
    const Json::Value sent = Requests(kStudentComment);
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value form = Fields(sent[0]);
    EXPECT_EQ(form["lessonScore"].asString(), std::to_string(c.rating));
    // Stays 5 whatever star was clicked; the student's rating travels in lessonScore.
    EXPECT_EQ(form["clientScore"].asString(), "5");
    // The remark with an ampersand and quotes has to come back unchanged, which shows that it was
    // escaped for the request body.
    EXPECT_EQ(form["lessonContent"].asString(), SStringW(c.remark).ToUtf8());
    EXPECT_EQ(RequestCount(kTeacherComment), 0);
    ASSERT_EQ(driver->MessageBoxes().size(), boxesBefore + 1);
    EXPECT_EQ(Boxes().back(), std::make_pair(std::u16string(u"课程评价成功"), std::u16string(u"课程评价")));
  }
}

// The refusal leaves the dialog open for another try, so Run has to end it and returns -1.
TEST_F(CourseEvaluationTest, AnEmptySummaryIsRefusedWithoutARequest) {
  bool enabledAfterRefusal = false;
  SStringW header;
  HWND self = nullptr;
  EXPECT_EQ(Run(CourseEvaluation::kTeacherForm, [&] {
    self = dlg->m_hWnd;
    header = dlg->m_pTeacherInfo->GetWindowText();
    ASSERT_TRUE(driver->Click(dlg->m_hWnd, u"btnCommitTeacher"));
    // Handles what the click may have queued before the button's state is read.
    Pump();
    enabledAfterRefusal = !dlg->FindChildByName(u"btnCommitTeacher")->IsDisabled();
  }), -1);
  EXPECT_EQ(header, SStringW(u"23/11/14 22:13:20  数学  王老师"));
  EXPECT_TRUE(enabledAfterRefusal);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], std::make_pair(std::u16string(u"课程总结不能为空"), std::u16string(u"课程评价")));
  // The box is owned by the dialog itself; the handle was noted while the dialog was up.
  EXPECT_EQ(driver->MessageBoxes()[0].owner, self);
  // Counts cannot be negative, so a sum of zero means that neither route was called.
  EXPECT_EQ(RequestCount(kTeacherComment) + RequestCount(kShare), 0);
}

// One commit can make two requests, the share and the comment, and a single box reports both. A
// share code of 1 is success; 0 and 500 both read as a failed share, and the comment's own result
// follows it.
TEST_F(CourseEvaluationTest, TheTeachersResultTellsTheShareAndTheCommentApart) {
  struct Case {
    bool share;
    const char* shareCode;
    const char* commentCode;
    const char16_t* text;
  } cases[] = {
      {false, "", "1", u"课程评价成功"},
      {false, "", "0", u"课程评价失败"},
      {true, "1", "1", u"课程评价成功"},
      {true, "0", "1", u"课件分享失败,课程评价成功"},
      {true, "500", "0", u"课件分享失败,课程评价失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SStringW(c.text).ToUtf8() + (c.share ? " shared" : ""));
    ASSERT_TRUE(standin.reset());
    dlg = std::make_unique<CourseEvaluation>();
    dlg->m_pConnect = manager.get();
    if (c.share) {
      // The lesson has a courseware to share.
      std::vector<int> pages{3, 4, 5};
      // The manager is kept across the cases, so the two without a share come first and run before
      // a courseware is registered.
      manager->addSlideLocalCache("hash-fractions", "9011", "Fractions.pptx", true, &pages);
      Json::Value share;
      share["code"] = c.shareCode;
      share["message"] = "scripted";
      Script(kShare, share);
    }
    Json::Value comment;
    comment["code"] = c.commentCode;
    comment["message"] = "scripted";
    Script(kTeacherComment, comment);
    bool enabledAfter = false;
    EXPECT_EQ(Run(CourseEvaluation::kTeacherForm, [&] {
      ASSERT_TRUE(driver->Type(dlg->m_hWnd, u"courseSummary", u"分数的加法"));
      if (c.share) {
        ASSERT_TRUE(driver->Click(dlg->m_hWnd, u"sharecourse"));
      }
      // The stand-in answers only once the waiting dialog was looked at: the
      // click's own pumping could otherwise take in a quick reply.
      ASSERT_TRUE(standin.pause());
      const size_t before = driver->MessageBoxes().size();
      ASSERT_TRUE(driver->Click(dlg->m_hWnd, u"btnCommitTeacher"));
      EXPECT_TRUE(dlg->FindChildByName(u"btnCommitTeacher")->IsDisabled()) << "disabled while waiting";
      EXPECT_EQ(driver->MessageBoxes().size(), before);
      // The comment carries the summary as committed, whatever the edit holds later.
      dlg->m_pSummaryEdit->SetWindowText(u"changed");
      // Without this the held reply would never come, and the wait below would run into its time
      // limit.
      ASSERT_TRUE(standin.resume());
      ASSERT_TRUE(PumpUntil([&] { return driver->MessageBoxes().size() > before; }));
        // Unlike the student's button, the teacher's is enabled again by the time the result box
        // has been recorded.
        enabledAfter = !dlg->FindChildByName(u"btnCommitTeacher")->IsDisabled();
    }), IDOK);
    EXPECT_TRUE(enabledAfter);
    EXPECT_EQ(RequestCount(kShare), c.share ? 1 : 0);
    const Json::Value sent = Requests(kTeacherComment);
    ASSERT_EQ(sent.size(), 1u) << "a failed share does not stop the comment";
    EXPECT_EQ(Fields(sent[0])["lessonContent"].asString(), "分数的加法");
    EXPECT_EQ(Fields(sent[0])["clientScore"].asString(), "5");
    // Boxes pile up over the cases, so the last one is this case's result.
    EXPECT_EQ(Boxes().back(), std::make_pair(std::u16string(c.text), std::u16string(u"课程评价")));
  }
}

// Mode 2 is neither form. The result message is sent by hand, with 1 for success, and still shows
// the box and ends the dialog with IDOK although nothing was posted.
TEST_F(CourseEvaluationTest, AnotherModeShowsNoFormAndTheResultOnlyCloses) {
  bool anyForm = true;
  EXPECT_EQ(Run(2, [&] {
    anyForm = Visible(u"studentWindow") || Visible(u"teacherWindow");
    dlg->SendMessage(kMsgCommentResult, 1, 0);
  }), IDOK);
  EXPECT_FALSE(anyForm);
  EXPECT_EQ(Boxes().back().first, u"课程评价成功");
  EXPECT_EQ(RequestCount(kTeacherComment) + RequestCount(kStudentComment), 0);
}

// Closing gives the same IDOK as a finished commit, so callers cannot tell the two apart by the
// return value; here the absence of a box does.
TEST_F(CourseEvaluationTest, TheCloseButtonEndsWithOk) {
  EXPECT_EQ(Run(CourseEvaluation::kStudentForm, [&] {
    ASSERT_TRUE(driver->Click(dlg->m_hWnd, u"btn_close1"));
  }), IDOK);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(CourseEvaluationTest, TheNoticeHidesOnTheSecondTick) {
  CCommonDlg notice;
  ASSERT_NE(notice.Create(nullptr), nullptr) << GetLastUiError();
  // The second round shows that hiding resets the count and that ShowNotice starts the timer
  // afresh.
  for (int round = 0; round < 2; ++round) {
    notice.ShowNotice();
    Pump();
    EXPECT_TRUE(notice.IsWindowVisible());
    driver->AdvanceClock(CCommonDlg::kTickMs);
    EXPECT_TRUE(notice.IsWindowVisible()) << "still shown after one tick";
    EXPECT_EQ(notice.m_tickCount, 1);
    driver->AdvanceClock(CCommonDlg::kTickMs);
    EXPECT_FALSE(notice.IsWindowVisible());
    EXPECT_EQ(notice.m_tickCount, 0);
    // Three ticks rather than two: a timer still counting in the same cycle would go 1, 0, 1 and
    // be noticed, while two ticks would end at 0 again.
    driver->AdvanceClock(3 * CCommonDlg::kTickMs);
    EXPECT_EQ(notice.m_tickCount, 0) << "the timer is gone";
  }
  notice.DestroyWindow();
}

}  // namespace
