// The classroom window, headless: a real service client connected to the
// stand-in's signalling, the fake browser engine for its web views, the RTC
// wrapper's fake and a voice recorder module in the program folder.
#include <dlfcn.h>

#include <fstream>

#include "dialog_fixture.h"
#include "login_config.h"
#include "draw_panel.h"
#include "lesson_event.h"
#include "lm_controls.h"
#include "media_players.h"
#include "notice_windows.h"
#include "on_help.h"
#include "progress_bar_dlg.h"
#include "orvexsdk_fake.h"
#include "soui/window_extras.h"
#include "tool_palette.h"
#include "white_board_dlg.h"
#include "login_config_testing.h"
#include "draw_panel_testing.h"

using namespace SOUI;

namespace {

// The main window's side: what the classroom posts to it.
class MainStub : public SHostWnd {
 public:
  // The tests use this window only as a handle that receives messages, so which layout it loads
  // does not matter to them.
  MainStub() : SHostWnd(u"LAYOUT:LessonNameXML") {}
  BOOL ProcessWindowMessage(HWND hWnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD id) override {
    // Keeps both messages in arrival order with wParam narrowed to int, and consumes them. The
    // close test compares the whole list, so an extra, repeated or reordered message fails it. Any
    // other message takes the normal window path.
    if (msg == kMsgShowMainWnd || msg == kMsgLessonClosed) {
      got.emplace_back(msg, static_cast<int>(wp));
      result = 0;
      return TRUE;
    }
    return SHostWnd::ProcessWindowMessage(hWnd, msg, wp, lp, result, id);
  }
  std::vector<std::pair<UINT, int>> got;
};

// The callback given to Orvex_Init captures nothing, so it finds the classroom's window through
// this global. SetUp fills it as its last step and TearDown clears it first.
std::atomic<HWND> gRtcTarget{nullptr};

class ClassroomTest : public dialogtest::DialogTest {
 protected:
  // The order matters: files in the program folder and window classes come first, then the main
  // stub, then the classroom, whose service client and main window handle must be set before
  // WM_INITDIALOG passes them on to its child windows.
  void SetUp() override {
    DialogTest::SetUp();
    orvexfake::Reset();
    testsupport::writeFile(programFolder + "/config.json", "{\"url\":\"\"}");
    LoginConfigTesting::reset();
    // Copies the fake voice recorder under the file name the classroom loads. It has to be in
    // place before WM_INITDIALOG. No file is copied for the media recorder, which is why m_hVidrex
    // is expected to be null.
    std::ifstream module(FAKE_RECORDER_PATH, std::ios::binary);
    std::ofstream(programFolder + "/libSonrex.so", std::ios::binary) << module.rdbuf();
    // A layout can only create custom controls whose classes are already registered, so these
    // calls come before the windows that use them are created.
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    ASSERT_NE(main.Create(nullptr), nullptr) << GetLastUiError();

    room = std::make_unique<CWhiteBoardDlg>();
    ASSERT_NE(room->Create(nullptr, 0, 0, 0, 0), nullptr) << GetLastUiError();
    room->m_pConnectManager = manager.get();
    room->m_hMainWnd = main.m_hWnd;
    // Sent by hand after the pointers are set. The first test expects an initialisation count of
    // exactly 1, so the fixture must send it just once.
    room->SendMessage(WM_INITDIALOG);
    room->ShowWindow(SW_SHOW);
    Pump();
    FinishLoad(room->m_pChatView);
    gRtcTarget = room->m_hWnd;
  }

  void TearDown() override {
    gRtcTarget = nullptr;
    // A "connected" still queued reads the classroom's service client: it
    // stops first (no slot still reads the pointer), then the classroom
    // forgets it before the queue runs.
    manager.reset();
    // The check on room is needed because TearDown also runs when an ASSERT in SetUp returned
    // before the classroom was made.
    if (room) room->m_pConnectManager = nullptr;
    Drain();
    // The classroom holds the stub's window handle, so its window and object go first and the main
    // window last.
    if (room && room->IsWindow()) room->DestroyWindow();
    room.reset();
    if (main.IsWindow()) main.DestroyWindow();
    ResetBoardStateForTesting();
    DialogTest::TearDown();
  }

  // The classroom joins the demo lesson's channel as the listener.
  void Connect() {
    // The listener is registered before the connection starts, so that the classroom is there for
    // the first event.
    manager->setWebSockectListener(room.get());
    ASSERT_EQ(0, manager->setConnectInfo(
                     "{\"_userData\":{\"name\":\"T\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
                     "\"password\":\"pw\",\"qq\":\"1\"}}",
                     "{\"uid\":\"demo-lesson-1\",\"type\":\"regular\",\"duration\":45,\"id\":501}"));
    // The connection is completed while messages are being pumped, so the helper waits for it. A
    // failed ASSERT in here leaves only this helper, not the test that called it.
    manager->startConnect(false);
    ASSERT_TRUE(PumpUntil([&] { return manager->isConnected(); }));
  }

  // Answers the next modal notice with a button of its visible page and
  // notes the page it showed.
  void Answer(const char16_t* button, std::vector<int>* pages) {
    // Must be scripted before the action that opens the notice, since that action does not return
    // until the modal dialog ends. The cast relies on the next modal dialog being a
    // COverLessonDlg, and the pages vector must outlive the callback.
    driver->WhenModal([this, button, pages](SHostDialog& dlg) {
      auto& notice = static_cast<COverLessonDlg&>(dlg);
      pages->push_back(notice.m_type);
      // Pages share button names, for instance btnSure is used on pages 3 and 6, so the search is
      // limited to the visible page. Null panels are skipped.
      for (SWindow* panel : notice.m_pPanels)
        if (panel && panel->IsVisible())
          if (SWindow* b = panel->FindChildByName(button)) {
            // Returns at once, as the click may already have ended the dialog and no further panel
            // should be looked at.
            driver->ClickAt(notice.m_hWnd, b->GetWindowRect().CenterPoint());
            return;
          }
      // Without the wanted button on the visible page the dialog is still ended, otherwise its
      // modal loop would hold up the test.
      notice.EndDialog(-1);
    });
  }

  std::vector<std::u16string> Tabs() const {
    std::vector<std::u16string> out;
    for (int i = 0; i < room->m_pTabMain->GetItemCount(); ++i) out.push_back(room->m_pTabMain->GetItem(i)->GetTitle());
    return out;
  }

  // Asks the fake module itself for its call log, through an export that only the fake has. The
  // log keeps growing during a test, so callers compare the part added since they last measured
  // its length. Without the module or the export the text "<no module>" appears in the failure
  // output.
  std::string RecorderCalls() const {
    auto calls = reinterpret_cast<const char* (*)()>(room->RecorderFunction(room->m_hSonrex, "RecorderCallsForTesting"));
    return calls ? calls() : "<no module>";
  }

  // Declared before room, so it is destroyed after it even when TearDown has not released the
  // classroom.
  MainStub main;
  std::unique_ptr<CWhiteBoardDlg> room;
};

TEST_F(ClassroomTest, InitialisationFindsTheLayoutLoadsTheModulesAndThePagesOnce) {
  EXPECT_EQ(room->InitDialogCount(), 1);
  EXPECT_EQ(CWhiteBoardDlg::Instance(), room.get());
  // The voice recorder is in the program folder, the media recorder is not.
  EXPECT_NE(room->m_hSonrex, nullptr);
  EXPECT_EQ(room->m_hVidrex, nullptr);
  // The lookup yields null both for a module that was not loaded and for a name the module does
  // not export, so one null check on the result covers both.
  EXPECT_EQ(room->RecorderFunction(room->m_hVidrex, "StopMediaRecord"), nullptr);
  EXPECT_EQ(room->RecorderFunction(room->m_hSonrex, "NoSuchFunction"), nullptr);
  // The names are matched exactly as the layout spells them, including forms such as switchEidit
  // and totalMums. Changing a spelling on one side only breaks the lookup.
  for (const char16_t* name : {u"LearnText", u"TeachMode", u"TeachTime", u"warning", u"static_alarm", u"PersonName",
                               u"panelText", u"totalMums", u"tool_window", u"table_window", u"add_lesson",
                               u"load_window", u"lesson_student", u"waitRecord", u"userInfoWindow",
                               u"whiteBoardWindow", u"teacher_ppt", u"student_ppt", u"preTeacher_ppt", u"switchEidit",
                               u"re-input", u"BtnStartLesson", u"BtnLeaveRoom", u"BtnStartRecord", u"btnHelp",
                               u"btnOnlineHelp", u"btn_min", u"btn_max", u"btn_restore", u"timeout"})
    EXPECT_NE(room->FindChildByName(name), nullptr) << SStringW(name).ToUtf8();
  for (CLmButton* button : room->m_pToolButtons) {
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->m_hHostWnd, room->m_hWnd);
  }
  ASSERT_TRUE(room->m_pTabMain && room->m_pCaption && room->m_pDrawPanel && room->m_bigVedioPanle &&
              room->m_smallVedioPanle && room->m_pBtnStick && room->m_pBtnVideo && room->m_pBtnAudio);
  EXPECT_EQ(room->m_pTipsDlg->m_hHostWnd, room->m_hWnd);
  EXPECT_EQ(room->m_pTipsDlg->m_pDrawPanel, room->m_pDrawPanel);
  EXPECT_EQ(room->m_pLessonNameTips->m_hNotify, room->m_hWnd);
  EXPECT_EQ(room->m_pAudioDlg->m_pConnect, manager.get());
  // Both inputs are framed.
  for (const char16_t* name : {u"re-input", u"switchEidit"})
    EXPECT_EQ(room->FindChildByName(name)->GetAttribute(u"colorBorder"), u"#d7d7d7");

  // Goes from the web view to its browser identifier and from there to the fake engine's page,
  // which knows the address that was really loaded.
  const auto url = [&](SCefWebView* view) {
    return engine->page(view->GetHandler()->GetBrowser()->GetIdentifier())->url();
  };
  EXPECT_EQ(url(room->m_pChatView), "file://" + programFolder + "/html/LmChat.html");
  EXPECT_EQ(url(room->m_pPreviewView), "file://" + programFolder + "/html/PreviewVedio.html");
  EXPECT_EQ(SStringW(room->m_strDefaultAvatar).ToUtf8(), "file://" + programFolder + "/html/default.jpg");

  // A second lesson on the same window: no second initialisation or load.
  void* const sonrex = room->m_hSonrex;
  CTipsDlg* const tips = room->m_pTipsDlg.get();
  Connect();
  // With this flag set OnClose goes ahead without a question, so no answer has to be scripted
  // here.
  room->m_bLeaveRoom = true;
  room->OnClose();
  Connect();
  EXPECT_EQ(room->InitDialogCount(), 1);
  EXPECT_EQ(room->m_hSonrex, sonrex);
  EXPECT_EQ(room->m_pTipsDlg.get(), tips);
}

// Each round connects, fills the classroom with non-default state and presses the close button.
// The cases are: question answered with cancel, question answered with yes, and the leave flag
// already set, where no dialog may appear.
TEST_F(ClassroomTest, CloseAsksAndOnlyYesEndsTheLesson) {
  struct Case {
    const char16_t* button;  // on the question's page; null: no question expected
    bool leaveRoom;
    bool reload;
    bool closes;
  } cases[] = {{u"btnCancle1", false, false, false},
               {u"btnSure", false, false, true},
               {nullptr, true, true, true}};
  for (const Case& c : cases) {
    Connect();
    room->ShowWindow(SW_SHOW);
    // These values and the two texts below differ from their cleared state, so the checks
    // afterwards can tell a reset from a value that was never set.
    room->m_nChatIndex = 4;
    room->m_nStudentOnline = 1;
    room->m_bLeaveRoom = c.leaveRoom;
    room->m_bReloadMainPage = c.reload;
    room->FindChildByName(u"re-input")->SetWindowText(u"draft");
    room->FindChildByName(u"totalMums")->SetWindowText(u"/ 3");
    main.got.clear();
    engine->ClearCalls();
    // The recorder's log carries over from earlier rounds, so its length is noted here and only
    // the text behind it is compared.
    const size_t recorderBefore = RecorderCalls().size();
    std::vector<int> pages;
    if (c.button) Answer(c.button, &pages);
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"btn_close"));
    Pump();

    EXPECT_EQ(pages, c.button ? std::vector<int>{3} : std::vector<int>{});
    // Holds for the cancelled round too: the online count is cleared and the recorder is stopped
    // whatever the answer, while the connection, chat index and draft survive a cancel.
    EXPECT_EQ(room->m_nStudentOnline.load(), 0);
    EXPECT_EQ(room->IsWindowVisible(), !c.closes);
    EXPECT_EQ(manager->isConnected(), !c.closes);
    EXPECT_EQ(RecorderCalls().substr(recorderBefore), "StopRecord;OpenSoundVolume 50;");
    if (!c.closes) {
      EXPECT_TRUE(main.got.empty());
      EXPECT_EQ(room->m_nChatIndex, 4);
      EXPECT_EQ(room->FindChildByName(u"re-input")->GetWindowText(), u"draft");
      // The cancelled round leaves the lesson open, so it is closed for real here and the next
      // Connect starts from a closed one.
      room->m_bLeaveRoom = true;
      room->OnClose();
      Pump();
      continue;
    }
    // The leave flag lasts for one close only. Were it to stay set, the next lesson would end
    // without asking.
    EXPECT_FALSE(room->m_bLeaveRoom.load());
    // The main window is shown first and then told that the lesson is closed. The reload flag
    // travels as the second message's wParam: 0 in the btnSure round, 1 in the round that set it.
    EXPECT_EQ(main.got, (std::vector<std::pair<UINT, int>>{{kMsgShowMainWnd, 0}, {kMsgLessonClosed, c.reload ? 1 : 0}}));
    EXPECT_EQ(room->m_nChatIndex, -1);
    for (const char16_t* name : {u"re-input", u"totalMums", u"switchEidit"})
      EXPECT_EQ(room->FindChildByName(name)->GetWindowText(), u"");
    // The chat is emptied by a script run in the page, so the evidence is in the engine's recorded
    // calls, which were cleared just before the click.
    bool cleared = false;
    for (const std::string& call : engine->calls())
      cleared = cleared || call.find("document.getElementById('test');a.innerHTML") != std::string::npos;
    EXPECT_TRUE(cleared);
  }
}

TEST_F(ClassroomTest, LogoutAndAFailedStartCloseWithoutTheQuestion) {
  struct Case {
    UINT msg;
    WPARAM wp;
    // Expected message boxes as "text|caption". A logout shows none, a failed start exactly one.
    std::vector<std::string> boxes;
  } cases[] = {{kMsgLogout, 0, {}}, {kMsgStartFailed, static_cast<WPARAM>(-1), {"开课请求失败!|开始上课"}}};
  for (const Case& c : cases) {
    Connect();
    room->ShowWindow(SW_SHOW);
    // The driver keeps the boxes of earlier rounds, so only those added after this index belong to
    // the current case.
    const size_t boxesBefore = driver->MessageBoxes().size();
    std::vector<int> pages;
    Answer(u"btnCancle1", &pages);  // would keep the lesson, if it were asked
    room->PostMessage(c.msg, c.wp, 0);
    Pump();
    EXPECT_FALSE(room->IsWindowVisible());
    EXPECT_FALSE(manager->isConnected());
    std::vector<std::string> boxes;
    for (size_t i = boxesBefore; i < driver->MessageBoxes().size(); ++i)
      boxes.push_back(driver->MessageBoxes()[i].text.ToUtf8() + "|" + driver->MessageBoxes()[i].caption.ToUtf8());
    EXPECT_EQ(boxes, c.boxes);
    // The scripted answer is still there: the close must not have asked.
    EXPECT_TRUE(pages.empty());
    // Counter-check: with the flag off, a click on the close button does ask, and page 3 is noted.
    // This shows that the empty list above came from the close not asking and not from a script
    // that could never run.
    room->m_bLeaveRoom = false;
    Answer(u"btnCancle1", &pages);
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"btn_close"));
    EXPECT_EQ(pages, std::vector<int>{3});
    pages.clear();
  }
}

TEST_F(ClassroomTest, MaximiseObeysItsSwitchAndTheCaptionButtonsFollowTheSize) {
  struct Case {
    bool allowed;
    bool maximised;
  } cases[] = {{false, false}, {true, true}};
  // The refused case runs first and leaves the window at its normal size for the allowed one. In
  // both, exactly one of the maximise and restore buttons is visible.
  for (const Case& c : cases) {
    room->m_bMaxAllowed = c.allowed;
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"btn_max"));
    EXPECT_EQ(room->IsZoomed(), c.maximised);
    EXPECT_EQ(room->FindChildByName(u"btn_restore")->IsVisible(), c.maximised);
    EXPECT_EQ(room->FindChildByName(u"btn_max")->IsVisible(), !c.maximised);
  }
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"btn_restore"));
  EXPECT_FALSE(room->IsZoomed());
  EXPECT_TRUE(room->FindChildByName(u"btn_max")->IsVisible());
  EXPECT_FALSE(room->FindChildByName(u"btn_restore")->IsVisible());
}

// For BtnUpload the page depends on both the load type and the lesson kind: load type 2 gives page
// 8 with kind 2 but page 9 with kind 1, and load type 3 gives page 10. The other buttons each have
// one page.
TEST_F(ClassroomTest, HoveringAToolPlacesThePaletteOnItsPageAboveTheButton) {
  struct Case {
    const char16_t* button;
    int loadType;
    int kind;
    int page;
    int width, height;
  } cases[] = {{u"BtnCuxi", 0, 1, 0, 130, 190},   {u"BtnLine", 1, 1, 2, 190, 50},
               {u"BtnEyeColor", 0, 1, 11, 160, 80}, {u"BtnUpload", 0, 1, 8, 120, 146},
               {u"BtnUpload", 2, 2, 8, 120, 146}, {u"BtnUpload", 3, 1, 10, 120, 110},
               {u"BtnUpload", 2, 1, 9, 120, 55},  {u"BtnUpload", 1, 1, 9, 120, 55}};
  CTipsDlg* tips = room->m_pTipsDlg.get();
  for (const Case& c : cases) {
    room->m_LoadType = c.loadType;
    room->m_nLessonKind = c.kind;
    // Five cases in a row use the same button. Without leaving it in between, the mouse would
    // never enter it again and the palette would not be placed anew.
    driver->MouseMove(room->m_hWnd, CPoint(5, 300));  // off the toolbar first
    ASSERT_TRUE(driver->Hover(room->m_hWnd, c.button));
    Pump();
    const std::string what = SStringW(c.button).ToUtf8() + " as " + std::to_string(c.loadType);
    ASSERT_TRUE(tips->IsWindowVisible()) << what;
    ASSERT_NE(tips->Page(c.page), nullptr);
    EXPECT_TRUE(tips->Page(c.page)->IsVisible()) << what;
    CRect button, palette;
    ASSERT_TRUE(GetControlScreenRect(room->FindChildByName(c.button), &button));
    tips->GetWindowRect(&palette);
    // The palette shares the button's left edge and its bottom touches the button's top. For a 130
    // by 190 page and a button whose top left is at (100, 600), it covers (100, 410) to (230,
    // 600).
    EXPECT_EQ(palette, CRect(button.left, button.top - c.height, button.left + c.width, button.top)) << what;
  }
  driver->MouseMove(room->m_hWnd, CPoint(5, 300));
  // BtnPen has no palette, so hovering over it must leave none on the screen, not even the one
  // from the last case.
  ASSERT_TRUE(driver->Hover(room->m_hWnd, u"BtnPen"));
  Pump();
  EXPECT_FALSE(tips->IsWindowVisible());
}

// The first tab is renamed to 幻灯片 and the second stays whatever its title. From the third on, only
// 幻灯片 and 草稿板 stay, ignoring trailing spaces: in the second case 幻灯片1 and 讲义.pdf go, while "幻灯片 "
// stays with its space.
TEST_F(ClassroomTest, ResettingTheTabsKeepsTheFirstTwoAndTheBoardsOnly) {
  struct Case {
    std::vector<std::u16string> before, after;
  } cases[] = {
      {{u"课件A", u"草稿板"}, {u"幻灯片", u"草稿板"}},
      {{u"幻灯片", u"草稿板", u"草稿板   ", u"幻灯片1", u"讲义.pdf", u"幻灯片 "},
       {u"幻灯片", u"草稿板", u"草稿板   ", u"幻灯片 "}},
      {{u"幻灯片", u"文档", u"另一个"}, {u"幻灯片", u"文档"}},
  };
  SLmTableCtrl* tabs = room->m_pTabMain;
  for (const Case& c : cases) {
    tabs->RemoveAllItems();
    for (const std::u16string& title : c.before) tabs->InsertItem(SStringW(title));
    // Selects the last tab, which the reset may remove, so that the selection returning to 0 is a
    // real change.
    tabs->SetCurSel(static_cast<int>(c.before.size()) - 1);
    room->ResetDocumentTabs();
    EXPECT_EQ(Tabs(), c.after);
    EXPECT_EQ(tabs->GetCurSel(), 0);
  }
}

TEST_F(ClassroomTest, TheNameOfTheDocumentUnderTheMouseShowsAtItsTab) {
  SLmTableCtrl* tabs = room->m_pTabMain;
  tabs->RemoveAllItems();
  // Here the items are given as XML because the tip finds a document by the tab's id. The last tab
  // carries id 12, which does exist, so its being ignored is due to its position and not to a
  // failed lookup.
  tabs->InsertItem(u"<page title=\"幻灯片\"/>");
  tabs->InsertItem(u"<page title=\"讲义\" id=\"12\"/>");
  tabs->InsertItem(u"<page title=\"无名\" id=\"13\"/>");
  tabs->InsertItem(u"<page title=\"草稿板\" id=\"12\"/>");
  room->m_ptrPowerPointMgr->CreatePowerPoint("讲义.pdf", "", 12, 1.78);
  room->m_ptrPowerPointMgr->CreatePowerPoint("", "", 13, 1.78);
  CLessonNameTips* tip = room->m_pLessonNameTips.get();
  // Moves the mouse to the middle of a tab and returns the tab's rectangle in client coordinates,
  // from which the expected place of the tip is worked out.
  const auto moveTo = [&](int index) {
    CRect rc;
    EXPECT_TRUE(tabs->GetItemRect(index, rc));
    driver->MouseMove(room->m_hWnd, rc.CenterPoint());
    Pump();
    return rc;
  };
  struct Case {
    int tab;
    const char16_t* name;
  } cases[] = {{1, u"讲义.pdf"}, {2, u"Null"}};
  for (const Case& c : cases) {
    const CRect rc = moveTo(c.tab);
    ASSERT_TRUE(tip->IsWindowVisible()) << c.tab;
    EXPECT_EQ(tip->m_pNameText->GetWindowText(), c.name);
    EXPECT_EQ(room->m_nHoverTab, c.tab);
    CPoint corner(rc.right, rc.top);
    // The tip's window rectangle is in screen coordinates, so the tab's top right corner is
    // converted before comparing. The tip starts at that corner and measures 250 by 68.
    ClientToScreen(room->m_hWnd, &corner);
    CRect placed;
    tip->GetWindowRect(&placed);
    EXPECT_EQ(placed, CRect(corner.x, corner.y, corner.x + 250, corner.y + 68));
  }
  // The first and the last tab change nothing; leaving the strip hides the tip.
  moveTo(3);
  moveTo(0);
  EXPECT_TRUE(tip->IsWindowVisible());
  // Still 2, the last document tab hovered: moving over tabs 3 and 0 neither hid the tip nor
  // changed the remembered index.
  EXPECT_EQ(room->m_nHoverTab, 2);
  driver->MouseMove(room->m_hWnd, CPoint(600, 400));
  Pump();
  EXPECT_FALSE(tip->IsWindowVisible());
}

// With nobody online the click opens page 6 of the notice. With one student it opens none, so the
// list still has its single entry after the second click.
TEST_F(ClassroomTest, TheStartButtonWaitsForTheStudent) {
  std::vector<int> pages;
  Answer(u"btnSure", &pages);
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartLesson"));
  EXPECT_EQ(pages, std::vector<int>{6});
  room->m_nStudentOnline = 1;
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartLesson"));
  EXPECT_EQ(pages, std::vector<int>{6});
}

// The order of the cases carries the proof, as each ignored value follows one that took effect: 0
// checks the box and 2 leaves it checked, then 1 clears it and 7 leaves it cleared.
TEST_F(ClassroomTest, StayOnTopFollowsTheBoxAndMessageOnlyForZeroAndOne) {
  struct Case {
    WPARAM wp;
    bool checked;
  } cases[] = {{0, true}, {2, true}, {1, false}, {7, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(room->SendMessage(kMsgStayOnTop, c.wp, 0), 0);
    EXPECT_EQ(room->m_pBtnStick->IsChecked(), c.checked) << c.wp;
  }
}

TEST_F(ClassroomTest, MessagesAnswerTheirResultAndFreeTheirRecords) {
  // Null parameters and the results the senders read.
  struct Case {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    LRESULT result;
  } cases[] = {{kMsgAvatar, 0, 1, 0},      {kMsgUploadStatus, 0, 0, 0},     {kMsgHelpAnswer, 1, 0, 1},
               {kMsgCloseLessonAnswer, 0, 0, 1}, {kMsgHelpRequest, 0, 0, 1}, {kMsgPaletteSkin, 1, 0, 0},
               {kMsgCloseDocument, 0, 0, 1}, {kMsgPeerModuleReady, 0, 0, 0}};
  // These are sent and not posted, because only SendMessage hands back the handler's result.
  for (const Case& c : cases) EXPECT_EQ(room->SendMessage(c.msg, c.wp, c.lp), c.result) << c.msg;

  // Heap records posted the way their senders post them; the sanitizer
  // reports any that is lost or freed the wrong way.
  room->PostMessage(kMsgAvatar, reinterpret_cast<WPARAM>(new std::string("/tmp/a.jpg")), 2);
  room->PostMessage(kMsgUploadStatus, reinterpret_cast<WPARAM>(new UploadStatusMsg), 0);
  room->PostMessage(kMsgHelpAnswer, 0, reinterpret_cast<LPARAM>(new std::string("answer")));
  room->PostMessage(kMsgHelpRequest, reinterpret_cast<WPARAM>(new HelpRecord), 0);
  // Allocated as an array, as are the skin names below, so these need the array form of delete,
  // unlike the single objects above.
  room->PostMessage(kMsgRemoteVideo, 1, reinterpret_cast<LPARAM>(new char[64]()));
  for (WPARAM setting : {1, 5}) {
    auto* skin = new char16_t[16];
    // Copies 11 units: the ten characters of skin_cuxi3 and the terminating zero, which the
    // handler needs because no length is sent along.
    std::char_traits<char16_t>::copy(skin, u"skin_cuxi3", 11);
    room->PostMessage(kMsgPaletteSkin, setting, reinterpret_cast<LPARAM>(skin));
  }
  Pump();
  EXPECT_EQ(room->FindChildByName(u"BtnCuxi")->GetAttribute(u"skin"), u"skin_cuxi3");
  room->ResetToolSkins();
  EXPECT_EQ(room->FindChildByName(u"BtnCuxi")->GetAttribute(u"skin"), u"skin_cuxi1");
  EXPECT_EQ(room->FindChildByName(u"BtnCircle")->GetAttribute(u"skin"), u"skin_circle_1");
}

// The cases build on each other. The first leaves the progress window visible, so the failure with
// status -3 must hide it, and the third must bring it back with the caption for file type 3. The
// message text is set each time but shown only for the failure.
TEST_F(ClassroomTest, UploadReportsGoToTheProgressWindowAndFailuresToABox) {
  struct Case {
    int fileType, status;
    bool shown;
    const char16_t* caption;  // null: a box with the message instead
  } cases[] = {{1, 0, true, u"文件上传中请稍等..."}, {1, -3, false, nullptr}, {3, 0, true, u"录音文件上传中请稍等..."}};
  for (const Case& c : cases) {
    auto* record = new UploadStatusMsg;
    record->fileType = c.fileType;
    record->status = c.status;
    record->progress = 40;
    record->message = u"网络错误";
    // Taken before posting, so that the check can tell one new box from none, whatever earlier
    // cases added.
    const size_t boxes = Boxes().size();
    room->PostMessage(kMsgUploadStatus, reinterpret_cast<WPARAM>(record), 0);
    Pump();
    CProgressBarDlg* progress = room->m_pProgressDlg.get();
    EXPECT_EQ(progress->IsWindowVisible(), c.shown) << c.status;
    if (c.caption) {
      // The control's name is spelled "capion" in the layout, and the lookup has to use the same
      // spelling.
      EXPECT_EQ(progress->FindChildByName(u"capion")->GetWindowText(), c.caption);
      EXPECT_EQ(progress->FindChildByName2<SProgress>(u"progress")->GetValue(), 40);
      EXPECT_EQ(Boxes().size(), boxes);
    } else {
      ASSERT_EQ(Boxes().size(), boxes + 1);
      EXPECT_EQ(Boxes().back(), (std::pair<std::u16string, std::u16string>{u"网络错误", u"上传文件"}));
    }
  }
}

// One resource in place of the installed one; every other name falls through
// to the providers added before it.
class ResourceOverride : public IResProvider {
 public:
  ResourceOverride(SStringW name, std::string content) : name_(std::move(name)), content_(std::move(content)) {}
  bool HasResource(const SStringW& name) const override { return name == name_; }
  bool GetRawBuffer(const SStringW& name, std::string* out) const override {
    if (name != name_) return false;
    *out = content_;
    return true;
  }

 private:
  SStringW name_;
  std::string content_;
};

TEST_F(ClassroomTest, TheProgressWindowIsASmallPanelAboveAClassroomKeptOnTop) {
  // The classroom is made topmost first, because the progress window must then be topmost too or
  // it would open behind it.
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"btn_stick1"));
  ASSERT_TRUE(room->IsTopmost());
  // The window is made again from a layout of another size: its creation
  // gives it its own.
  std::string layout;
  ASSERT_TRUE(app->GetRawBuffer(u"LAYOUT:ProgressBarXML", &layout));
  const std::string installed = "width=\"500\" height=\"60\"";
  const size_t size = layout.find(installed);
  // If the installed layout no longer contains this exact size, the replacement would do nothing
  // and the test would prove little, so it stops here.
  ASSERT_NE(size, std::string::npos) << layout;
  layout.replace(size, installed.size(), "width=\"720\" height=\"240\"");
  auto* other = new ResourceOverride(u"LAYOUT:ProgressBarXML", layout);
  ASSERT_TRUE(app->AddResProvider(other, u""));
  // The provider is still used after this call, through the reference the application holds. The
  // test gives up only its own one from new.
  other->Release();
  // Only the window is destroyed. The next upload report has to create it again and so reads the
  // replaced layout. The pointer is fetched afresh after that, as the object may be a new one.
  room->m_pProgressDlg->DestroyWindow();
  auto* record = new UploadStatusMsg;
  record->fileType = 1;
  record->status = 0;
  record->progress = 10;
  room->PostMessage(kMsgUploadStatus, reinterpret_cast<WPARAM>(record), 0);
  Pump();
  CProgressBarDlg* progress = room->m_pProgressDlg.get();
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->IsWindowVisible());
  EXPECT_TRUE(progress->IsTopmost());
  // 500 x 60, centred on the screen once sized.
  CRect rc;
  ASSERT_TRUE(progress->GetWindowRect(&rc));
  EXPECT_EQ(rc.Size(), CSize(CProgressBarDlg::kWidth, CProgressBarDlg::kHeight));
  // The centre is (960, 540), so the window runs from (710, 510) to (1210, 570). Centring before
  // the resize from 720 by 240 would miss this.
  EXPECT_EQ(rc.CenterPoint(), CRect(0, 0, 1920, 1080).CenterPoint());
  // Caption, bar and the hidden close button lie on the one panel.
  SWindow* panel = progress->FindChildByName(u"processWindow");
  ASSERT_NE(panel, nullptr);
  for (const char16_t* name : {u"btnClose", u"capion", u"progress"})
    EXPECT_NE(panel->FindChildByName(name), nullptr) << name;
  // The members must point to the controls inside this panel, since progress reports are written
  // through them.
  EXPECT_EQ(progress->m_pCaption, panel->FindChildByName(u"capion"));
  EXPECT_EQ(progress->m_pProgressBar, panel->FindChildByName(u"progress"));
  SWindow* close = panel->FindChildByName(u"btnClose");
  EXPECT_FALSE(close->IsVisible());
  EXPECT_EQ(progress->m_pProgressBar->GetValue(), 10);
  // Its close button fades the window out.
  close->SetVisible(true, true);
  Pump();
  ASSERT_TRUE(driver->Click(progress->m_hWnd, u"btnClose"));
  Pump();
  EXPECT_FALSE(progress->IsWindowVisible());
  // The close button only hides the window. It still exists afterwards, so a later report can show
  // it again.
  EXPECT_TRUE(progress->IsWindow());
}

TEST_F(ClassroomTest, WrapperEventsOffItsPathOnlyFreeTheirRecords) {
  // The event code becomes the message number and the record its lParam. A successful post passes
  // the record on to the window's handler. If the post fails nobody else will receive it, so it is
  // freed right here.
  ASSERT_EQ(Orvex_Init([](int code, void* data) {
              if (!::SOUI::PostMessage(gRtcTarget.load(), static_cast<UINT>(code), 0, reinterpret_cast<LPARAM>(data)))
                OrvexFreeRecord(code, data);
            }),
            0);
  // Each event is raised under three channel types. The callback only posts, so the handlers run
  // in the Pump at the end of the round, while m_nAVChannelType still has that round's value.
  for (int type : {-1, 0, 2}) {
    room->m_nAVChannelType = type;
    for (int code : {2025, 2031, 2035, 2036, 2039})
      ASSERT_TRUE(orvexfake::Raise(code, 7));
    // 2040 goes on as 1160 with the same record: 1 shows (unmuted), 0 hides.
    ASSERT_TRUE(orvexfake::Raise(ORVEX_EVENT_USER_MUTE_VIDEO, 0));
    ASSERT_TRUE(orvexfake::Raise(ORVEX_EVENT_USER_MUTE_VIDEO, 1));
    ASSERT_TRUE(orvexfake::Raise(ORVEX_EVENT_LEAVE_CHANNEL));
    // Every record is freed by the handlers: a leak is the leak checker's to report.
    Pump();
  }
}

TEST_F(ClassroomTest, TheLessonLogIsUploadedAsOneJsonArray) {
  room->m_strActionLogPath = programFolder + "/actions.log";
  // The descriptions contain quotes and a backslash, so the array parses only if MakeEntry escapes
  // them.
  const std::string a = lessonevent::MakeEntry("enter", "课堂 \"1\"", "demo-lesson-1", 1000, "1.0", "m");
  const std::string b = lessonevent::MakeEntry("leave", "x\\y", "demo-lesson-1", 2000, "1.0", "m");
  // An entry cut off in the middle is dropped, so a + b plus a fragment still gives 2, and a
  // trailing line break does no harm. A log without entries is sent as an empty array, whereas no
  // log at all sends nothing.
  struct Case {
    std::string file;  // "-": no file
    int entries;       // -1: nothing uploaded
  } cases[] = {{"-", -1}, {"", 0}, {a, 1}, {a + b, 2}, {a + b + "{\"type\": \"lesson", 2}, {a + "\n", 1}};
  int uploads = 0;
  for (const Case& c : cases) {
    std::remove(room->m_strActionLogPath.c_str());
    if (c.file != "-") {
      // Creates the file even when nothing is appended, which keeps the case of an empty log apart
      // from that of no log.
      std::ofstream(room->m_strActionLogPath, std::ios::binary) << "";
      if (!c.file.empty()) room->AppendLessonEvent(c.file);
    }
    room->UploadLessonEvents();
    // There is no request to wait for here. One sent by mistake would show up in the later counts
    // and in the total after the loop.
    if (c.entries < 0) continue;
    ++uploads;
    // The upload is finished while messages are pumped. Waiting for the exact total makes the
    // request at index uploads - 1 the one of this case.
    ASSERT_TRUE(PumpUntil([&] { return RequestCount("/api/client_log/update") == uploads; }));
    const std::string data = Fields(Requests("/api/client_log/update")[uploads - 1])["data"].asString();
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(data, parsed)) << data;
    ASSERT_TRUE(parsed.isArray()) << data;
    EXPECT_EQ(static_cast<int>(parsed.size()), c.entries) << data;
    if (c.entries > 0) {
      EXPECT_EQ(parsed[0]["desc"].asString(), "课堂 \"1\"");
    }
  }
  EXPECT_EQ(RequestCount("/api/client_log/update"), uploads);
  // Checked before the write failure below, so that the single box expected there is certain to
  // come from it. It also shows that a log that does not exist is passed over silently.
  EXPECT_TRUE(Boxes().empty());
  // A log that cannot be written says so.
  room->m_strActionLogPath = programFolder + "/no-such-folder/actions.log";
  room->AppendLessonEvent(a);
  EXPECT_EQ(Boxes(), (std::vector<std::pair<std::u16string, std::u16string>>{{u"打开文件", u"打开文件失败!"}}));
}

}  // namespace
