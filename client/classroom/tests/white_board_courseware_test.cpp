// The classroom's courseware tabs and pages, and its shared images, sounds,
// videos and help, headless: a real service client on the stand-in, the fake
// browser engine for the players, and a send queue whose commands the test
// reads.
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "dialog_fixture.h"
#include "draw_panel.h"
#include "lm_controls.h"
#include "media_players.h"
#include "net_msg_queues.h"
#include "notice_windows.h"
#include "orvexsdk_fake.h"
#include "soui/window_extras.h"
#include "tool_palette.h"
#include "white_board_dlg.h"
#include "whiteboard_command.h"
#include "draw_panel_testing.h"

using namespace SOUI;

namespace {

class RoomTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    orvexfake::Reset();
    // The control classes have to be known before Create builds the room's layout from them.
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    room = std::make_unique<CWhiteBoardDlg>();
    ASSERT_NE(room->Create(nullptr, 0, 0, 0, 0), nullptr) << GetLastUiError();
    room->m_pConnectManager = manager.get();
    room->SendMessage(WM_INITDIALOG);
    room->ShowWindow(SW_SHOW);
    room->m_LoadType = 0;
    room->m_strLessonUid = dialogtest::kLessonUid;
    room->m_strActionLogPath = programFolder + "/actions.log";
    // Runs on the sender's thread, hence the lock. A command of another class is stored as null by
    // the cast and still counts.
    room->m_ptrNetMsgSend = std::make_shared<CNetMsgSend>([this](std::shared_ptr<CWhiteBoardCommand> command) {
      std::lock_guard<std::mutex> lock(sentMutex);
      sent.push_back(std::dynamic_pointer_cast<CWhiteBoardPicCommand>(command));
    });
    CreateDrawWindow(room->m_pDrawPanel);
    Pump();
    FinishLoad(room->m_pChatView);
  }

  void TearDown() override {
    // The service client stops first (no slot still reads the pointer), and
    // the classroom forgets it before the queued messages run.
    manager.reset();
    room->m_pConnectManager = nullptr;
    Drain();
    // Ending the queue joins the sender, so its callback can no longer touch sent while the
    // fixture goes away.
    room->m_ptrNetMsgSend.reset();
    if (room && room->IsWindow()) room->DestroyWindow();
    room.reset();
    // The board state is shared by all tests in the process; without this the current document and
    // the drawing tool would carry over into the next one.
    ResetBoardStateForTesting();
    DialogTest::TearDown();
  }

  void Connect() {
    // The listener is set before startConnect, so the room also gets the first events of the
    // connection.
    manager->setWebSockectListener(room.get());
    ASSERT_EQ(0, manager->setConnectInfo(
                     "{\"_userData\":{\"name\":\"T\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
                     "\"password\":\"teacher-psw\",\"qq\":\"1\"}}",
                     "{\"uid\":\"demo-lesson-1\",\"type\":\"regular\",\"duration\":45,\"id\":501}"));
    manager->startConnect(false);
    ASSERT_TRUE(PumpUntil([&] { return manager->isConnected(); }));
  }

  // Answers the next modal notice with a button of its visible page (null:
  // closes it) and notes the page it showed.
  void Answer(const char16_t* button, std::vector<int>* pages) {
    // Each call prepares one notice, so two in a row need two calls. pages points at the caller's
    // vector, which has to outlive the notice.
    driver->WhenModal([this, button, pages](SHostDialog& dlg) {
      // The cast is not checked: the next modal dialog has to be a COverLessonDlg.
      auto& notice = static_cast<COverLessonDlg&>(dlg);
      pages->push_back(notice.m_type);
      if (button)
        for (SWindow* panel : notice.m_pPanels)
          if (panel && panel->IsVisible())
            if (SWindow* b = panel->FindChildByName(button)) {
              driver->ClickAt(notice.m_hWnd, b->GetWindowRect().CenterPoint());
              return;
            }
      // Reached for a null button and also when the visible page has no such button, so the test
      // does not hang in the notice.
      notice.EndDialog(-1);
    });
  }

  void SetTabs(const std::vector<std::u16string>& titles, int selected) {
    SLmTableCtrl* tabs = room->m_pTabMain;
    tabs->RemoveAllItems();
    // The title goes into the XML as it is, so it must not hold quotes or markup characters.
    for (const std::u16string& title : titles) tabs->InsertItem(u"<page title=\"" + SStringW(title) + u"\"/>");
    tabs->SetCurSel(selected);
  }

  std::vector<std::u16string> Tabs() const {
    std::vector<std::u16string> out;
    for (int i = 0; i < room->m_pTabMain->GetItemCount(); ++i) out.push_back(room->m_pTabMain->GetItem(i)->GetTitle());
    return out;
  }

  // A document of the courseware set that is current.
  std::shared_ptr<CPowerPoint> Current(const std::string& name, int id, int pages, int page) {
    auto doc = room->m_ptrPowerPointMgr->GetOrCreatePowerPoint(name, "addr/" + name, id, pages, 1.5);
    for (int i = 0; i < pages; ++i) doc->AddPage(i);
    doc->m_nPageCount = pages;
    // Set on every call, because a repeated name can bring back the existing document with the
    // page an earlier case left in it.
    doc->m_nCurPageIndex = page;
    // The last call wins: after slides-1 and then slides-2 the current id is 2.
    room->m_ptrPowerPointMgr->m_nCurPPTId = id;
    return doc;
  }

  // Waits for the n-th page switch sent to the other side.
  std::shared_ptr<CWhiteBoardPicCommand> Sent(size_t n) {
    std::shared_ptr<CWhiteBoardPicCommand> out;
    EXPECT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(sentMutex);
      if (sent.size() < n) return false;
      out = sent[n - 1];
      return true;
    }));
    return out;
  }
  // Leaves the room without a send queue, so this belongs at the very end of a test.
  size_t SentCount() {
    room->m_ptrNetMsgSend.reset();  // joins the sender: every push is delivered
    std::lock_guard<std::mutex> lock(sentMutex);
    return sent.size();
  }

  // In these tests subKind 3 is a courseware page, 1 the blank board, 2 the document "none" and 4
  // a scroll.
  void PageCommand(int subKind, const std::string& name, int id, int pages, int page) {
    auto cmd = std::make_shared<CWhiteBoardPicCommand>(subKind, name, "addr/" + name, id, pages, page, 0.0, 1.5);
    // The message carries the address of the local shared_ptr. That works only because SendMessage
    // returns after the handler has run; a posted message would find cmd gone.
    room->SendMessage(kMsgSlideCommand, reinterpret_cast<WPARAM>(&cmd), 0);
  }

  // Whether a frame the client sent on the lesson socket contains text.
  bool SentFrame(const std::string& text) {
    Json::Value frames;
    Json::Reader().parse(standin.control("GET", "socket/frames?dir=in"), frames);
    for (const Json::Value& f : frames["frames"])
      if (f["frame"].asString().find(text) != std::string::npos) return true;
    return false;
  }

  std::string Text(const char16_t* name) { return room->FindChildByName(name)->GetWindowText().ToUtf8(); }

  // A log that was never written reads as an empty string, which is how tests see that nothing was
  // logged.
  std::string ActionLog() {
    std::ifstream in(room->m_strActionLogPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<CWhiteBoardDlg> room;
  std::mutex sentMutex;
  std::vector<std::shared_ptr<CWhiteBoardPicCommand>> sent;
};

using courseware = RoomTest;
using media = RoomTest;

TEST_F(courseware, APageOfCoursewareGetsItsOwnTabOnlyOnTheHostsSide) {
  // With load types 0 and 3 the tab 幻灯片 gives way to one titled 7; with load type 1 the tabs stay
  // as they are. The first tab ends up selected each time, although the second was selected
  // before.
  struct Case {
    int loadType;
    std::vector<std::u16string> tabs;
  } cases[] = {{1, {u"幻灯片", u"草稿板"}}, {0, {u"7", u"草稿板"}}, {3, {u"7", u"草稿板"}}};
  for (const Case& c : cases) {
    room->m_LoadType = c.loadType;
    SetTabs({u"幻灯片", u"草稿板"}, 1);
    room->m_ptrPowerPointMgr->Clear();
    PageCommand(3, "slides-7", 7, 5, 2);
    EXPECT_EQ(Tabs(), c.tabs) << c.loadType;
    EXPECT_EQ(room->m_pTabMain->GetCurSel(), 0);
    EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 7);
    // The display counts from one, so page index 2 reads 3.
    EXPECT_EQ(Text(u"switchEidit"), "3");
    EXPECT_EQ(Text(u"totalMums"), "/5");
    EXPECT_EQ(Board().ptrCurPPT, room->m_ptrPowerPointMgr->GetPowerPoint(7));
  }
  // A second document is added before the blank board.
  PageCommand(3, "slides-8", 8, 2, 0);
  // Carries on from the last case, load type 3 with the tabs 7 and 草稿板, so the new tab lands at
  // index 1.
  EXPECT_EQ(Tabs(), (std::vector<std::u16string>{u"7", u"8", u"草稿板"}));
  EXPECT_EQ(room->m_pTabMain->GetCurSel(), 1);
}

TEST_F(courseware, AnUnloadedPageIsFetchedOnceALoadedOneNot) {
  PageCommand(3, "slides-7", 7, 5, 2);
  PageCommand(3, "slides-7", 7, 5, 2);
  PageCommand(3, "slides-7", 7, 5, 3);
  // Pages 2 and 3 make two loads. The repeat of page 2 adds none, although nothing waited for the
  // first load to finish.
  EXPECT_EQ(room->SlideLoadCount(), 2);
  // The blank board and "none" never load images; a scroll changes no page.
  PageCommand(1, "draftboard", 51, 0, 0);
  PageCommand(2, "none", 52, 0, 0);
  PageCommand(4, "slides-7", 7, 5, 1);
  EXPECT_EQ(room->SlideLoadCount(), 2);
  // This is what the "none" command left: the scroll names page 1 of slides-7, but neither the
  // display nor the current id follows it.
  EXPECT_EQ(Text(u"switchEidit"), "none");
  EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 52);
}

TEST_F(courseware, TheBlankBoardGrowsAtItsEndCoursewareStaysOnItsLastPage) {
  // On the last page of the board BtnRight appends one: index 0 of 1 becomes index 1 of 2, and the
  // command carries the added flag. At index 1 of 3 the same step just moves on to 2. Courseware
  // stops at both ends instead.
  struct Case {
    std::string name;
    int id, pages, page;
    const char16_t* button;
    int expectPage, expectPages, subKind;
    bool added;
  } cases[] = {
      {"draftboard", 51, 1, 0, u"BtnRight", 1, 2, 1, true},
      {"draftboard", 51, 3, 1, u"BtnRightSwitch", 2, 3, 1, false},
      {"slides-7", 7, 3, 2, u"BtnRight", 2, 3, 3, false},
      {"slides-7", 7, 3, 0, u"BtnLeft", 0, 3, 3, false},
      {"slides-7", 7, 3, 2, u"BtnLeftSwitch", 1, 3, 3, false},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    room->m_ptrPowerPointMgr->Clear();
    auto doc = Current(c.name, c.id, c.pages, c.page);
    ASSERT_TRUE(room->OnCoursewareCommand(c.button));
    EXPECT_EQ(doc->m_nCurPageIndex, c.expectPage) << c.name;
    EXPECT_EQ(doc->m_nPageCount, c.expectPages) << c.name;
    EXPECT_EQ(Text(u"switchEidit"), std::to_string(c.expectPage + 1));
    // A command goes out even when the page did not move, as for BtnLeft on the first slide, so n
    // grows in each case.
    auto cmd = Sent(++n);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->m_nSubType, c.subKind);
    EXPECT_EQ(cmd->m_nPageIndex, c.expectPage);
    EXPECT_EQ(cmd->m_bFlag, c.added) << c.name << " " << SStringW(c.button).ToUtf8();
    // The outgoing command has -1 in place of the document id, and it carries an address only for
    // courseware.
    EXPECT_EQ(cmd->m_nDocId, -1);
    EXPECT_EQ(cmd->m_strAddr, c.subKind == 3 ? "addr/" + c.name : "");
  }
  // Without a current document the buttons do nothing.
  room->m_ptrPowerPointMgr->Clear();
  room->m_ptrPowerPointMgr->m_nCurPPTId = 0;
  ASSERT_TRUE(room->OnCoursewareCommand(u"BtnRight"));
  // The sender is joined before counting, so a command sent by mistake would be included.
  EXPECT_EQ(SentCount(), n);
}

TEST_F(courseware, ATypedPageNumberMustBeAPageOfTheDocument) {
  // The leading number counts: "2.5" is read as 2 and goes to index 1. A number outside 1 to 5
  // brings back the current page, shown as 4, and a text without a number shows "undefine".
  // -4294967295 cut to 32 bits would be 1, a valid page, so it must be refused before any such
  // cut.
  struct Case {
    const char16_t* typed;
    std::string shown;
    int page;
    bool sent;
  } cases[] = {{u"0", "4", 3, false},   {u"6", "4", 3, false},  {u"abc", "undefine", 3, false},
               {u"2.5", "2", 1, true}, {u"5  ", "5", 4, true}, {u"", "undefine", 3, false},
               {u"99999999999", "4", 3, false}, {u"-4294967295", "4", 3, false}};
  size_t n = 0;
  for (const Case& c : cases) {
    // Puts the document back on index 3 for each entry, whatever the case before did.
    auto doc = Current("slides-7", 7, 5, 3);
    room->m_pSwitchEdit->SetWindowText(c.typed);
    room->SendMessage(kMsgJumpPage, 0, 0);
    EXPECT_EQ(Text(u"switchEidit"), c.shown) << SStringW(c.typed).ToUtf8();
    EXPECT_EQ(doc->m_nCurPageIndex, c.page);
    if (c.sent) {
      EXPECT_EQ(Sent(++n)->m_nPageIndex, c.page);
    }
  }
  EXPECT_EQ(SentCount(), n);
}

TEST_F(courseware, ATwelfthTabIsRefused) {
  // Starts with ten tabs: 幻灯片, the numbers 1 to 8 and 草稿板. Tab 10 makes eleven, the most there may
  // be, and goes in before the board at index 9.
  std::vector<std::u16string> titles = {u"幻灯片"};
  for (int i = 1; i <= 8; ++i) titles.push_back(SStringW::FromUtf8(std::to_string(i)));
  titles.push_back(u"草稿板");
  SetTabs(titles, 0);
  std::vector<int> pages;
  room->AddDocumentTab("10");
  ASSERT_EQ(room->m_pTabMain->GetItemCount(), 11);
  EXPECT_EQ(Tabs()[10], u"草稿板");
  EXPECT_EQ(Tabs()[9], u"10");
  // A tab for an existing name adds nothing and asks nothing.
  room->AddDocumentTab("3");
  Answer(u"btnSure", &pages);
  room->AddDocumentTab("11");
  // The refusal is page 7 of the notice, and the single entry shows that it came up once, for tab
  // 11.
  EXPECT_EQ(pages, std::vector<int>{7});
  EXPECT_EQ(room->m_pTabMain->GetItemCount(), 11);
}

TEST_F(courseware, ClosingATabRefusesTheBoardAndTheFirstAndReturnsToTheFirstDocument) {
  // The board is refused at once with page 4. The first tab is asked about with page 2 and refused
  // with page 5 only after a yes. A question closed without a button leaves the tab in place.
  struct Case {
    int selected;
    const char16_t* answer;  // to the question
    std::vector<int> pages;
    std::vector<std::u16string> tabs;
  } cases[] = {
      {2, u"btnSure", {4}, {u"1", u"2", u"草稿板"}},
      {0, u"btnSure", {2, 5}, {u"1", u"2", u"草稿板"}},
      {1, nullptr, {2}, {u"1", u"2", u"草稿板"}},
      {1, u"btnSure", {2}, {u"1", u"草稿板"}},
  };
  for (const Case& c : cases) {
    room->m_ptrPowerPointMgr->Clear();
    auto first = Current("slides-1", 1, 4, 2);
    Current("slides-2", 2, 3, 1);
    SetTabs({u"1", u"2", u"草稿板"}, c.selected);
    std::vector<int> pages;
    Answer(c.answer, &pages);
    // Prepared before the command, since both notices come up while it runs.
    if (c.pages.size() > 1) Answer(u"btnSure", &pages);
    ASSERT_TRUE(room->OnCoursewareCommand(u"btnClosePPT"));
    Pump();
    EXPECT_EQ(pages, c.pages) << c.selected;
    EXPECT_EQ(Tabs(), c.tabs) << c.selected;
    if (c.tabs.size() == 2) {
      EXPECT_EQ(room->m_pTabMain->GetCurSel(), 0);
      EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 1);
      EXPECT_EQ(Text(u"switchEidit"), "3");
      // The cases before this one send nothing, so this is the first command of the whole test.
      auto cmd = Sent(1);
      EXPECT_EQ(cmd->m_strDocName, "slides-1");
      EXPECT_EQ(cmd->m_nPageIndex, 2);
      EXPECT_FALSE(manager->isSlideVisible("slides-2"));
    } else {
      // A refused or dismissed close leaves the current document alone, whichever tab was
      // selected; 2 is the id set up last.
      EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 2);
    }
    (void)first;
  }
}

TEST_F(courseware, ATabClickShowsItsDocumentAndTellsTheOtherSide) {
  // The title decides which document is shown, not the position: the tab in question is at index 1
  // in each case. 课件 matches no document and is ignored.
  struct Case {
    std::u16string title;
    int id;  // 0: nothing happens
    std::string sentName;
  } cases[] = {{u"草稿板", 51, "draftboard"}, {u"幻灯片", 52, "none"}, {u"7", 7, "slides-7"}, {u"课件", 0, ""}};
  Current("slides-7", 7, 3, 1);
  size_t n = 0;
  for (const Case& c : cases) {
    // An id that no case expects, so a click that does nothing can be told from one that sets the
    // document.
    room->m_ptrPowerPointMgr->m_nCurPPTId = 99;
    SetTabs({u"幻灯片", c.title, u"草稿板"}, 1);
    ASSERT_TRUE(room->OnCoursewareCommand(u"tab_main"));
    if (!c.id) {
      EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 99);
      continue;
    }
    EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, c.id);
    EXPECT_EQ(Sent(++n)->m_strDocName, c.sentName);
  }
  // Still from the click on tab 7, whose page index 1 reads 2; the last case changed nothing.
  EXPECT_EQ(Text(u"switchEidit"), "2");
  EXPECT_EQ(SentCount(), n);
}

TEST_F(courseware, AClickOnATabSelectsItTheFixedOnesTooAndTellsTheOtherSideItsDocument) {
  // The click here goes to the tab's own rectangle, so selection and command are tested together.
  // The order 2, 0, 1 from a start at 1 makes each click change the selection.
  struct Case {
    int tab;
    int id;
    std::string sentName;
  } cases[] = {{2, 51, "draftboard"}, {0, 52, "none"}, {1, 7, "slides-7"}};
  Current("slides-7", 7, 3, 1);
  SetTabs({u"幻灯片", u"7", u"草稿板"}, 1);
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentName);
    CRect rc;
    ASSERT_TRUE(room->m_pTabMain->GetItemRect(c.tab, rc));
    ASSERT_TRUE(driver->ClickAt(room->m_hWnd, rc.CenterPoint()));
    Pump();
    EXPECT_EQ(room->m_pTabMain->GetCurSel(), c.tab);
    EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, c.id);
    EXPECT_EQ(Sent(++n)->m_strDocName, c.sentName);
  }
  EXPECT_EQ(SentCount(), n) << "one page switch a click";
}

TEST_F(courseware, ACatchUpDocumentIsShownWhenCurrent) {
  auto slides = std::make_shared<CWhiteBoardSlideCmd>(3, "slides-9", "addr/9", 9, 6, 1.5);
  // This flag decides whether a catch-up document is shown. The board below is first sent without
  // it and only stored under id 51; sent again with the flag, it becomes current and its tab is
  // selected.
  slides->m_bIsCurrent = true;
  slides->m_ptrPPT->m_nCurPageIndex = 4;
  room->SendMessage(kMsgSlideCatchUp, reinterpret_cast<WPARAM>(&slides), 0);
  EXPECT_EQ(Tabs(), (std::vector<std::u16string>{u"9", u"草稿板"}));
  EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 9);
  // Page index 4 comes with the command's own document and reads 5.
  EXPECT_EQ(Text(u"switchEidit"), "5");
  EXPECT_EQ(room->SlideLoadCount(), 1);
  auto board = std::make_shared<CWhiteBoardSlideCmd>(1, "draftboard", "", 51, 2, 1.78);
  room->SendMessage(kMsgSlideCatchUp, reinterpret_cast<WPARAM>(&board), 0);
  EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 9);  // not current
  EXPECT_NE(room->m_ptrPowerPointMgr->GetPowerPoint(51), nullptr);
  board->m_bIsCurrent = true;
  room->SendMessage(kMsgSlideCatchUp, reinterpret_cast<WPARAM>(&board), 0);
  EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 51);
  EXPECT_EQ(room->m_pTabMain->GetCurSel(), 1);
}

// After a reconnect the board before any document comes back from the
// catch-up with its figures: it was dropped and the board stayed empty.
TEST_F(courseware, ACatchUpOfTheBoardBeforeAnyDocumentIsShownWithItsFigures) {
  SetTabs({u"幻灯片", u"草稿板"}, 1);
  room->m_ptrPowerPointMgr->Clear();
  auto none = std::make_shared<CWhiteBoardSlideCmd>(2, "none", "", 52, 0, 1.78);
  none->m_bIsCurrent = true;
  room->SendMessage(kMsgSlideCatchUp, reinterpret_cast<WPARAM>(&none), 0);
  // The very same object is expected, not a copy, because the figures belong to the document that
  // came with the command.
  EXPECT_EQ(room->m_ptrPowerPointMgr->GetPowerPoint(52), none->m_ptrPPT);
  EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, 52);
  EXPECT_EQ(room->m_pTabMain->GetCurSel(), 0);
  EXPECT_EQ(Text(u"switchEidit"), "none");
  EXPECT_EQ(Board().ptrCurPPT, none->m_ptrPPT);
  EXPECT_EQ(room->SlideLoadCount(), 0);
}

TEST_F(courseware, ALoadedFirstPageIsPreviewedOnTheWaitingScreenUntilTheLessonRuns) {
  const std::string png = folder.path() + "/page.png";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=blue:s=32x18 -frames:v 1 " + png).c_str()), 0);
  const std::string bytes = testsupport::readFile(png);
  // The same picture is stored under each number from 0 to 4, so any page asked for in this test
  // can arrive.
  for (int n = 0; n <= 4; ++n) standin.putStorageFile("slides/slides-7/slide-" + std::to_string(n) + ".png", bytes);
  // The load type picks the control that shows the preview. The last two cases differ from the
  // first in one point each, a running lesson and a page other than the first, and both show none.
  struct Case {
    int loadType;
    const char16_t* preview;  // null: none shown
    bool running;
    int page;
  } cases[] = {{1, u"student_ppt", false, 0}, {0, u"teacher_ppt", false, 0}, {3, u"preTeacher_ppt", false, 0},
               {1, nullptr, true, 0},          {1, nullptr, false, 1}};
  for (const Case& c : cases) {
    room->m_LoadType = c.loadType;
    room->m_nLessonRunning = c.running ? 1 : 0;
    room->m_ptrPowerPointMgr->Clear();
    for (const char16_t* name : {u"student_ppt", u"teacher_ppt", u"preTeacher_ppt"}) {
      // Takes away the preview of the case before, which could otherwise pass for this one's.
      room->FindChildByName(name)->SetVisible(false, true);
      room->FindChildByName(name)->SetSkin(nullptr);
    }
    // The count runs on over the cases, so the wait compares with its value before the command.
    // Waiting for the arrival also gives the cases without a preview their meaning: the picture
    // was there and was not shown.
    const int arrived = room->SlideArrivalCount();
    PageCommand(3, "slides-7", 7, 5, c.page);
    ASSERT_TRUE(PumpUntil([&] { return room->SlideArrivalCount() > arrived; })) << c.loadType;
    for (const char16_t* name : {u"student_ppt", u"teacher_ppt", u"preTeacher_ppt"}) {
      SWindow* image = room->FindChildByName(name);
      const bool shown = c.preview && SStringW(name) == c.preview;
      EXPECT_EQ(image->IsVisible(), shown) << c.loadType << " " << SStringW(name).ToUtf8();
      EXPECT_EQ(image->GetSkin() != nullptr, shown);
    }
  }
}

TEST_F(media, ChosenOrNotImagesAndSoundsAreLoggedVideosAreNot) {
  struct Case {
    int kind;
    std::u16string defaultExt;
    size_t filters;
    const char* event;
  } cases[] = {{2, u"自定义文件", 5, "\"imgupload\""}, {3, u"mp3", 3, "\"audioupload\""}, {4, u"mp4", 1, nullptr}};
  for (const Case& c : cases) {
    // Each case starts without a log, so an entry can only come from its own file dialog.
    std::remove(room->m_strActionLogPath.c_str());
    const size_t dialogs = driver->FileDialogs().size();
    room->SendMessage(kMsgUploadKind, c.kind, 0);  // no answer: cancelled
    ASSERT_EQ(driver->FileDialogs().size(), dialogs + 1);
    const FileOpenRequest& req = driver->FileDialogs().back().request;
    EXPECT_EQ(req.defaultExt, c.defaultExt);
    EXPECT_EQ(req.filters.size(), c.filters);
    const std::string log = ActionLog();
    if (c.event) {
      EXPECT_NE(log.find(c.event), std::string::npos) << log;
      // An entry ends with a comma, so the next one can simply be appended.
      EXPECT_EQ(log.substr(log.size() - 2), "},");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(media, AVideoOf100MiBIsAcceptedOneByteMoreIsRefused) {
  room->m_pConnectManager = nullptr;  // nothing goes out: only the check is under test
  // 104857600 is 100 * 1024 * 1024 and is still accepted; the refusal begins one byte above it.
  struct Case {
    off_t size;
    bool refused;
  } cases[] = {{104857600, false}, {104857601, true}};
  for (const Case& c : cases) {
    const std::string path = folder.path() + "/v" + std::to_string(c.size) + ".mp4";
    { std::ofstream(path, std::ios::binary); }
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // sparse
    driver->PushFileDialogAnswer(path);
    const size_t boxes = Boxes().size();
    room->SendMessage(kMsgUploadKind, 4, 0);
    // The count has to grow by one for the refused video and must not change for the accepted one.
    ASSERT_EQ(Boxes().size(), boxes + (c.refused ? 1 : 0)) << c.size;
    if (c.refused) {
      EXPECT_EQ(Boxes().back(), (std::pair<std::u16string, std::u16string>{u"请上传小于100M的文件", u"提示"}));
    }
  }
  EXPECT_EQ(ActionLog(), "");
}

TEST_F(media, TheProbeReadsAVideosSizeAndFailsOnAnythingElse) {
  const std::string video = folder.path() + "/test.mp4";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=5 -t 1 -pix_fmt yuv420p " + video;
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string broken = folder.path() + "/broken.mp4";
  testsupport::writeFile(broken, "not a video at all");
  struct Case {
    std::string path;
    bool ok;
    int width, height;
  } cases[] = {{video, true, 320, 240}, {broken, false, -1, -1}, {folder.path() + "/missing.mp4", false, -1, -1}};
  for (const Case& c : cases) {
    // A failed probe leaves both outputs untouched, so the -1 set here must come back.
    int width = -1, height = -1;
    EXPECT_EQ(CWhiteBoardDlg::ProbeVideoSize(c.path, &width, &height), c.ok) << c.path;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST_F(media, ChosenFilesGoOutAndAVideoCarriesItsProbedSize) {
  Connect();
  const std::string video = folder.path() + "/small.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=5 -t 1 -pix_fmt yuv420p " +
                         video).c_str()),
            0);
  const std::string broken = folder.path() + "/broken.mp4";
  testsupport::writeFile(broken, "not a video at all");
  const std::string song = folder.path() + "/song.mp3";
  testsupport::writeFile(song, std::string(2000, 's'));
  struct Case {
    int kind;
    std::string path;
    std::string frame;  // what the other side is told
  } cases[] = {
      {4, video, "\"fileName\":\"stored-small.mp4\",\"type\":\"upload\",\"width\":320,\"height\":240"},
      {4, broken, "\"fileName\":\"stored-broken.mp4\",\"type\":\"upload\",\"width\":1280,\"height\":720"},
      {3, song, "[\"receive voice file\", {\"fileName\":\"stored-song.mp3\",\"type\":\"upload\""},
  };
  for (const Case& c : cases) {
    driver->PushFileDialogAnswer(c.path);
    room->SendMessage(kMsgUploadKind, c.kind, 0);
    EXPECT_TRUE(PumpUntil([&] { return SentFrame(c.frame); })) << c.path;
  }
}

TEST_F(media, ASharedImageBecomesTheShownSlideWithItsPicture) {
  Connect();
  const std::string png = folder.path() + "/blue.png";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=blue:s=32x18 -frames:v 1 " + png).c_str()), 0);
  driver->PushFileDialogAnswer(png);
  room->SendMessage(kMsgUploadKind, 2, 0);
  std::shared_ptr<CPowerPoint> doc;
  // The document can be there before its picture, so the wait goes on until page 0 has an image
  // path. Each condition guards the one after it against a missing document or page.
  ASSERT_TRUE(PumpUntil([&] {
    doc = room->m_ptrPowerPointMgr->FindByName("img-hash-1");
    return doc && doc->HasPage(0) && !doc->m_mapPages[0]->m_strImagePath.empty();
  }));
  EXPECT_EQ(room->m_ptrPowerPointMgr->m_nCurPPTId, doc->m_nId);
  EXPECT_EQ(testsupport::readFile(SStringW(doc->m_mapPages[0]->m_strImagePath).ToUtf8()), testsupport::readFile(png));
  EXPECT_NE(ActionLog().find("\"imgupload\""), std::string::npos);
}

TEST_F(media, SharedFileEventsDriveThePlayersAndTheHostIgnoresItsEchoes) {
  // Load type 0 still opens a file on op 0, but its own play and seek events coming back post
  // nothing. Seeking is op 4 for sounds and 3 for videos, and the position loses its fraction:
  // 12.9 becomes 12.000000. Op 9 is unknown and ignored.
  struct Case {
    int loadType;
    bool video;
    int op;
    double position;
    const char* script;  // in the player's page; null: nothing posted
  } cases[] = {
      {1, false, 0, 0, "source[0].src="},          {1, false, 4, 12.9, "currentTime = 12.000000;"},
      {1, false, 1, 0, "audio_item.play()"},       {0, false, 1, 0, nullptr},
      {0, false, 4, 12.9, nullptr},                {0, false, 0, 0, "source[0].src="},
      {1, true, 3, 12.9, "currentTime = 12.000000;"},     {1, true, 2, 0, "video_item.pause()"},
      {0, true, 3, 7.0, nullptr},                  {1, false, 9, 0, nullptr},
  };
  for (const Case& c : cases) {
    room->m_LoadType = c.loadType;
    // Cleared for each case, so the scripts collected below belong to this event alone.
    engine->ClearCalls();
    if (c.video)
      room->onVideoFile("clip.mp4", c.op, c.position, 640, 360);
    else
      room->onVoiceFile("song.mp3", c.op, c.position);
    Pump();
    std::string all;
    for (const std::string& call : engine->calls()) all += call + "\n";
    const std::string what = std::to_string(c.loadType) + (c.video ? " video " : " audio ") + std::to_string(c.op);
    if (c.script)
      EXPECT_NE(all.find(c.script), std::string::npos) << what << "\n" << all;
    else
      EXPECT_EQ(all.find("_item"), std::string::npos) << what << "\n" << all;
  }
  EXPECT_EQ(room->m_strAudioFileName, "song.mp3");
  // Opening a video sizes its window from the shared size.
  room->m_LoadType = 1;
  room->onVideoFile("clip.mp4", 0, 0, 640, 360);
  Pump();
  CRect rc, classroom;
  room->m_pVideoDlg->GetWindowRect(&rc);
  room->GetWindowRect(&classroom);
  // The window is 20 wider and 50 higher than the video, so 640 by 360 gives 660 by 410. Its
  // corner lies 105 to the right of and 120 below the classroom's.
  EXPECT_EQ(rc, CRect(classroom.left + 105, classroom.top + 120, classroom.left + 105 + 660, classroom.top + 120 + 410));
  EXPECT_TRUE(room->m_pVideoDlg->IsWindowVisible());
  EXPECT_TRUE(room->m_pAudioDlg->m_fileName == "song.mp3");
}

TEST_F(media, ASoundOverAPlayingVideoClosesItAndTheHostTellsTheOtherSide) {
  Connect();
  room->m_LoadType = 0;
  room->onVideoFile("clip.mp4", 0, 0, 320, 240);
  // Lets the video open completely before the sound arrives; the assertion after it makes sure
  // there is one to close.
  Pump();
  ASSERT_TRUE(room->m_pVideoDlg->IsWindowVisible());
  room->onVoiceFile("song.mp3", 0, 0);
  Pump();
  EXPECT_FALSE(room->m_pVideoDlg->IsWindowVisible());
  EXPECT_TRUE(room->m_pAudioDlg->IsWindowVisible());
  EXPECT_TRUE(PumpUntil([&] { return SentFrame("[\"receive video file\", {\"fileName\":\"clip.mp4\",\"type\":\"close\""); }));
}

TEST_F(media, TheHelpDesksAnswerIsABoxOrTheGreeting) {
  const auto answer = CWhiteBoardDlg::OnlineHelpCallback(room->m_hWnd);
  const size_t boxes = Boxes().size();
  // The answer is given on a thread of its own, which is joined before Pump so that whatever it
  // left for the window is already in the queue.
  std::thread([&] { answer(3, "暂无客服在线"); }).join();
  Pump();
  ASSERT_EQ(Boxes().size(), boxes + 1);
  EXPECT_EQ(Boxes().back(), (std::pair<std::u16string, std::u16string>{u"暂无客服在线", u"在线帮助"}));
  engine->ClearCalls();
  // Code 0 brings up the greeting in the browser page; the text passed along is not shown, and no
  // box is added.
  std::thread([&] { answer(0, "ignored"); }).join();
  Pump();
  EXPECT_EQ(Boxes().size(), boxes + 1);
  std::string all;
  for (const std::string& call : engine->calls()) all += call;
  EXPECT_NE(all.find("您好，有什么可以帮助您的？"), std::string::npos) << all;
}

TEST_F(media, AHelpRequestGoesToTheDeskAndItsRefusalShowsItsText) {
  Json::Value refused;
  refused["code"] = 2;
  refused["data"] = "客服不在线";
  Script("/api/lesson/update_device", refused);
  const size_t boxes = Boxes().size();
  // The record belongs to the room once it is posted, so the test does not delete it.
  room->PostMessage(kMsgHelpRequest, reinterpret_cast<WPARAM>(new HelpRecord{"shot.png", "2", "画面卡住"}), 0);
  ASSERT_TRUE(PumpUntil([&] { return Boxes().size() == boxes + 1; }));
  EXPECT_EQ(Boxes().back(), (std::pair<std::u16string, std::u16string>{u"客服不在线", u"在线帮助"}));
  // The record's problem type travels as "question", and its picture name has to appear within
  // "imageURL".
  const Json::Value sentRequest = Requests("/api/lesson/update_device")[0]["json"];
  EXPECT_EQ(sentRequest["question"].asString(), "2");
  EXPECT_NE(sentRequest["imageURL"].asString().find("shot.png"), std::string::npos);
}

TEST_F(media, OnlineHelpShowsTheSellerOnTheNotice) {
  room->m_strSellerName = u"王芳";
  room->m_strSellerMobile = u"13800000003";
  std::u16string name, phone;
  int type = 0;
  // The fields are copied while the notice is open, because the test has no hold on it once the
  // command returns.
  driver->WhenModal([&](SHostDialog& dlg) {
    auto& notice = static_cast<COverLessonDlg&>(dlg);
    type = notice.m_type;
    name = notice.m_sellerName;
    phone = notice.m_phone;
    notice.EndDialog(0);
  });
  ASSERT_TRUE(room->OnCoursewareCommand(u"btnOnlineHelp"));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(name, u"王芳");
  EXPECT_EQ(phone, u"13800000003");
}

TEST_F(media, ToolCodesSetTheDrawingToolOrShowTheUploadPage) {
  // A tool code is not the drawing type itself: 7 selects type 2, while 8 happens to select 8.
  room->SendMessage(kMsgToolSelect, 7, 0);
  EXPECT_EQ(Board().nDrawType, 2);
  room->SendMessage(kMsgToolSelect, 8, 0);
  EXPECT_EQ(Board().nDrawType, 8);
  // Code 9 selects no tool but shows an upload page, and the load type decides which one and how
  // high it is.
  struct Case {
    int loadType, page, height;
  } cases[] = {{0, 8, 146}, {3, 10, 110}, {1, 9, 55}};
  CTipsDlg* tips = room->m_pTipsDlg.get();
  for (const Case& c : cases) {
    room->m_LoadType = c.loadType;
    room->SendMessage(kMsgToolSelect, 9, 0);
    ASSERT_TRUE(tips->IsWindowVisible());
    EXPECT_TRUE(tips->Page(c.page)->IsVisible()) << c.loadType;
    CRect button, palette;
    ASSERT_TRUE(GetControlScreenRect(room->FindChildByName(u"BtnUpload"), &button));
    tips->GetWindowRect(&palette);
    // The palette stands on top of the upload button: the left edges match, its bottom is the
    // button's top, and it is 120 wide. With load type 0 it begins 146 above the button.
    EXPECT_EQ(palette, CRect(button.left, button.top - c.height, button.left + 120, button.top));
  }
}

}  // namespace
