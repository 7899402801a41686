// The notice dialog's pages and the courseware-name popup, headless.
#include <gtest/gtest.h>

#include <memory>

#include "notice_windows.h"
#include "soui/headless.h"

using namespace SOUI;

namespace {

// Runs the notice dialog and the courseware-name popup on a headless application and presses their
// buttons through a driver. DoModal blocks, so each dialog test first hands WhenModal a callback,
// which notes the visible panels or texts and clicks while the dialog is open; the results are
// compared after DoModal has returned. The driver refers to the application, so SetUp builds it
// last and TearDown drops it first.
class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<SApplication>(BackendKind::Headless);
    auto* res = new SResProviderFiles;
    ASSERT_TRUE(res->Init(CLIENT_RESOURCES_DIR));
    ASSERT_TRUE(app_->AddResProvider(res)) << GetLastUiError();
    // Gives up the reference held since new, so res must not be used after this line.
    res->Release();
    driver_ = std::make_unique<HeadlessDriver>(*app_);
  }
  void TearDown() override {
    driver_.reset();
    app_.reset();
  }
  // The names of the visible page panels of a dialog.
  static std::vector<std::u16string> Visible(const COverLessonDlg& dlg) {
    std::vector<std::u16string> out;
    for (SWindow* panel : dlg.m_pPanels)
      if (panel && panel->IsVisible()) out.push_back(panel->GetName());
    return out;
  }
  // Clicks a button of the visible page (button names repeat on the pages,
  // so the name alone does not say which); ends the dialog when there is none.
  bool ClickIn(COverLessonDlg& dlg, const char16_t* button) {
    // The first visible panel with a child of this name wins, and the click goes to the middle of
    // that child; a visible panel without it is passed over.
    for (SWindow* panel : dlg.m_pPanels) {
      if (!panel || !panel->IsVisible()) continue;
      if (SWindow* b = panel->FindChildByName(button)) return driver_->ClickAt(dlg.m_hWnd, b->GetWindowRect().CenterPoint());
    }
    ADD_FAILURE() << "no visible " << SStringW(button).ToUtf8();
    // DoModal would otherwise wait for a click that never comes. -1 is neither IDOK nor IDCANCEL,
    // so the caller's check of the result fails too.
    dlg.EndDialog(-1);
    return false;
  }
  std::unique_ptr<SApplication> app_;
  std::unique_ptr<HeadlessDriver> driver_;
};

TEST_F(NoticeTest, EndingTheLessonTakesTwoSteps) {
  struct Case {
    const char16_t* second;
    INT_PTR result;
  } cases[] = {{u"btnSureOver", IDOK}, {u"btnCancle1", IDCANCEL}};
  for (const auto& c : cases) {
    COverLessonDlg dlg;
    dlg.m_type = 0;
    std::vector<std::u16string> first, second;
    driver_->WhenModal([&](SHostDialog&) {
      first = Visible(dlg);
      // A failed ASSERT_TRUE leaves this lambda only; if the button was missing, ClickIn has
      // already ended the dialog.
      ASSERT_TRUE(ClickIn(dlg, u"btnOver"));
      second = Visible(dlg);
      ClickIn(dlg, c.second);
    });
    EXPECT_EQ(dlg.DoModal(), c.result);
    EXPECT_EQ(first, std::vector<std::u16string>{u"overWindow"});
    EXPECT_EQ(second, std::vector<std::u16string>{u"suerOverWindow"});
  }
}

TEST_F(NoticeTest, EachPageShowsItsPanelAndAnUnknownOneTheDefault) {
  // Page 3 is listed twice because its two buttons end the dialog differently. 17 and -1 lie above
  // and below the other page numbers here, and both fall back to overWindow.
  struct Case {
    int page;
    const char16_t* panel;
    const char16_t* button;
    INT_PTR result;
  } cases[] = {{3, u"quiteLessonWinddow", u"btnSure", IDOK},  {3, u"quiteLessonWinddow", u"btnCancle1", IDCANCEL},
               {6, u"waitStudentOnlineWindow", u"btnSure", IDOK}, {15, u"mediaRecordErr", u"btnSure", IDOK},
               {16, u"closeLessonWindow", u"btnSure", IDOK},  {17, u"overWindow", u"btnCancle", IDCANCEL},
               {-1, u"overWindow", u"btnCancle", IDCANCEL}};
  for (const auto& c : cases) {
    COverLessonDlg dlg;
    dlg.m_type = c.page;
    dlg.m_tipText = u"录制失败";
    std::vector<std::u16string> shown;
    driver_->WhenModal([&](SHostDialog&) {
      shown = Visible(dlg);
      ClickIn(dlg, c.button);
    });
    EXPECT_EQ(dlg.DoModal(), c.result) << c.page;
    EXPECT_EQ(shown, std::vector<std::u16string>{c.panel}) << c.page;
    if (c.page == 15) {
      EXPECT_EQ(dlg.m_pMediaRecordTipText->GetWindowText(), u"录制失败");
    }
    if (c.page == 16) {
      EXPECT_EQ(dlg.m_pCloseLessonTips->GetWindowText(), u"录制失败");
    }
  }
}

TEST_F(NoticeTest, TheWelcomePageClosesItselfOnTheFourthTick) {
  COverLessonDlg dlg;
  dlg.m_type = 10;
  bool openAfterThree = false;
  driver_->WhenModal([&](SHostDialog&) {
    // Time moves on the driver's clock: after 3000 ms the dialog must still be open, after 4000 ms
    // it ends itself with IDOK.
    driver_->AdvanceClock(3000);
    openAfterThree = dlg.IsWindowVisible() != FALSE;
    driver_->AdvanceClock(1000);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_TRUE(openAfterThree);
  EXPECT_EQ(dlg.m_tickCount, 0);
}

TEST_F(NoticeTest, UpdateLinesAreJoinedWithBackslashN) {
  COverLessonDlg dlg;
  dlg.m_type = 8;
  dlg.m_updateLines = {"修复问题", "two", "three"};
  dlg.m_sellerName = u"王老师";
  SStringW info, seller;
  driver_->WhenModal([&](SHostDialog&) {
    info = dlg.m_pUpdateInfo->GetWindowText();
    seller = dlg.m_pSellerName->GetWindowText();
    ClickIn(dlg, u"btnSure");
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  // In these literals \\n is a backslash and the letter n, not a line break. It also follows the
  // last line, so three lines give three of them.
  EXPECT_EQ(info, SStringW(u"修复问题\\ntwo\\nthree\\n"));
  EXPECT_EQ(seller, SStringW(u"王老师"));
}

TEST_F(NoticeTest, TheNamePopupsCloseButtonAsksTheClassroomAndHides) {
  struct Classroom : SHostWnd {
    Classroom() : SHostWnd(u"LAYOUT:LessonNameXML") {}
    int closes = 0;
    using BOOL = SOUI::BOOL;
    BEGIN_MSG_MAP_EX(Classroom)
      MESSAGE_HANDLER_EX(kMsgCloseCourseware, OnCloseCourseware)
    END_MSG_MAP()
    LRESULT OnCloseCourseware(UINT, WPARAM wp, LPARAM lp) {
      EXPECT_EQ(wp, 0u);
      EXPECT_EQ(lp, 0);
      ++closes;
      return 0;
    }
  } classroom;
  ASSERT_NE(classroom.Create(nullptr), nullptr);
  CLessonNameTips tips;
  ASSERT_NE(tips.Create(nullptr, 300, 100, 250, 68), nullptr) << GetLastUiError();
  // Sent by hand after Create; the name control is looked at only after this.
  tips.SendMessage(WM_INITDIALOG);
  tips.m_hNotify = classroom.m_hWnd;
  ASSERT_NE(tips.m_pNameText, nullptr);
  EXPECT_EQ(tips.m_pNameText->GetWindowText(), u"课件.ppt");
  tips.m_pNameText->SetWindowText(u"第一课.pptx");
  tips.ShowWindow(SW_SHOW);
  ASSERT_TRUE(driver_->Click(tips.m_hWnd, u"btn_close"));
  EXPECT_FALSE(tips.IsWindowVisible()) << "hidden at once";
  // The hiding is checked before any pumping and the count only after it, so a close message still
  // waiting in the queue is counted too.
  driver_->PumpUntilIdle();
  EXPECT_EQ(classroom.closes, 1);
  // The popup goes first because it holds the classroom's handle in m_hNotify.
  tips.DestroyWindow();
  classroom.DestroyWindow();
}

}  // namespace
