// Layouts, controls, events and dialogs under the headless backend.
#include <vector>

#include "ui_fixture.h"

using namespace SOUI;
using uitest::HeadlessUi;

namespace {

// Synthetic clicks, keys and posted messages go through the fixture's `driver`, and the tests
// compare the resulting window state with fixed numbers taken from named layouts. Most tests put a
// MainDlg on the stack, call Create, act on it, and then read either the controls or the
// `commands` and `sizes` it has recorded. Create has to come first, since the controls are looked
// up in the window it builds. The modal test nests a Question inside MainDlg's `onOk` callback, so
// the driver must know its answer before the click that opens it.
class MainDlg : public SHostWnd {
 public:
  MainDlg() : SHostWnd(u"LAYOUT:main") {}
  std::vector<SStringW> commands;
  std::vector<WPARAM> sizes;
  std::function<void()> onOk;

  // The command is recorded before the callback runs, so it is already in the list while `onOk`
  // sits in a nested modal loop. An empty `onOk` is skipped.
  void OnOk() {
    commands.push_back(u"btn_ok");
    if (onOk) onOk();
  }
  void OnStick() { commands.push_back(u"btn_stick"); }
  void OnClose() { commands.push_back(u"btn_close"); DestroyWindow(); }
  // SetMsgHandled(FALSE) lets WM_SIZE travel on through CHAIN_MSG_MAP to SHostWnd after it has
  // been recorded. Without it the message would stop here and the base class would not learn of
  // the new size.
  LRESULT OnSizeMsg(UINT, WPARAM wp, LPARAM) { sizes.push_back(wp); SetMsgHandled(FALSE); return 0; }

  // btn_disabled shares OnOk on purpose: if the disabled button ever raised a command, an extra
  // "btn_ok" would show up in `commands`.
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btn_ok", OnOk)
    EVENT_NAME_COMMAND(u"btn_disabled", OnOk)
    EVENT_NAME_COMMAND(u"btn_stick", OnStick)
    EVENT_NAME_COMMAND(u"btn_close", OnClose)
  EVENT_MAP_END()

  BEGIN_MSG_MAP_EX(MainDlg)
    MESSAGE_HANDLER_EX(WM_SIZE, OnSizeMsg)
    CHAIN_MSG_MAP(SHostWnd)
  END_MSG_MAP()
};

// The two buttons close the dialog through EndDialog, and the code given there is what DoModal
// returns to the caller.
class Question : public SHostDialog {
 public:
  Question() : SHostDialog(u"LAYOUT:dialog") {}
  bool initialised = false;
  // The flag lives in the dialog object, not in the window, so the caller can still read it after
  // DoModal has returned.
  BOOL OnInit(HWND, LPARAM) { initialised = true; return TRUE; }
  void OnSure() { EndDialog(IDOK); }
  void OnCancel() { EndDialog(IDCANCEL); }
  EVENT_MAP_BEGIN()
    EVENT_NAME_COMMAND(u"btnSure", OnSure)
    EVENT_NAME_COMMAND(u"btnCancle1", OnCancel)
  EVENT_MAP_END()
  BEGIN_MSG_MAP_EX(Question)
    MSG_WM_INITDIALOG(OnInit)
    CHAIN_MSG_MAP(SHostDialog)
  END_MSG_MAP()
};

}  // namespace

TEST_F(HeadlessUi, LayoutIsLoadedAndControlsAreFoundByName) {
  // The id table is registered before Create so that btn_ok has its number when the layout is
  // loaded. 65536 needs more than 16 bits; an id cut to a 16-bit word would come back as 0 in the
  // GetID check.
  SNamedID ids[] = {{u"btn_ok", 65536}};
  app->InitXmlNamedID(ids, 1);
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr) << GetLastUiError();
  EXPECT_EQ(dlg.GetTitle(), SStringW(u"课堂测试"));
  CRect rc;
  dlg.GetClientRect(&rc);
  EXPECT_EQ(rc.Width(), 600);
  EXPECT_EQ(rc.Height(), 400);

  auto* ok = dlg.FindChildByName2<SButton>(u"btn_ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->GetWindowText(), SStringW(u"确定"));
  EXPECT_EQ(ok->GetID(), 65536);
  // The next two positions follow from this one and from the client width: 120 + 10 = 130 for the
  // following sibling, and 600 - 45 = 555 for the close button.
  EXPECT_EQ(ok->GetWindowRect(), CRect(20, 50, 120, 80));
  // "[10" places the next control 10 pixels after its previous sibling.
  EXPECT_EQ(dlg.FindChildByName(u"btn_disabled")->GetWindowRect().left, 130);
  // "-45,0" counts from the right edge of the parent.
  EXPECT_EQ(dlg.FindChildByName(u"btn_close")->GetWindowRect().left, 555);
  EXPECT_NE(dlg.FindChildByName2<SComboBox>(u"cbx_audio"), nullptr);
  EXPECT_EQ(dlg.FindChildByName2<SComboBox>(u"cbx_audio")->GetCount(), 3);
  EXPECT_NE(dlg.FindChildByName2<STabCtrl>(u"tab_main"), nullptr);
  // A lookup with the wrong class fails instead of handing out the wrong type.
  EXPECT_EQ(dlg.FindChildByName2<SComboBox>(u"btn_ok"), nullptr);
  EXPECT_EQ(dlg.FindChildByName(u"no_such"), nullptr);
  // The real-window element got a native child window of the host.
  auto* real = dlg.FindChildByName2<SRealWnd>(u"pre_vedio");
  // A null result has to end the test here, because the next lines call through the pointer.
  ASSERT_NE(real, nullptr);
  EXPECT_TRUE(IsWindow(real->GetRealHwnd()));
  EXPECT_EQ(GetParent(real->GetRealHwnd()), dlg.m_hWnd);
}

TEST_F(HeadlessUi, NativeChildWindowsFollowTheirControlsWhenTheHostGrows) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  dlg.ShowWindow(SW_SHOW);
  // One control keeps its size and moves (a column on the right edge); the
  // other stays where it is.
  HWND side = dlg.FindChildByName2<SRealWnd>(u"side_vedio")->GetRealHwnd();
  HWND fixed = dlg.FindChildByName2<SRealWnd>(u"pre_vedio")->GetRealHwnd();
  CRect sideBefore, fixedBefore, sideAfter, fixedAfter;
  // These are screen rectangles. They can be compared before and after only because the resize
  // below leaves the host's origin where it is.
  ASSERT_TRUE(GetWindowRect(side, &sideBefore) && GetWindowRect(fixed, &fixedBefore));
  EXPECT_EQ(sideBefore.Width(), 80);
  // SWP_NOMOVE makes the two zeros meaningless, so only the size changes. Pumping afterwards lets
  // queued work finish before the native positions are read.
  dlg.SetWindowPos(nullptr, 0, 0, 800, 500, SWP_NOMOVE | SWP_NOZORDER);
  driver->PumpUntilIdle();
  CRect client;
  dlg.GetClientRect(&client);
  ASSERT_EQ(client.Width(), 800);
  ASSERT_TRUE(GetWindowRect(side, &sideAfter) && GetWindowRect(fixed, &fixedAfter));
  // The host grows from 600 to 800, so a column tied to the right edge moves by 200. The height
  // grows as well, but the top must stay put.
  EXPECT_EQ(sideAfter.left - sideBefore.left, 200);
  EXPECT_EQ(sideAfter.top - sideBefore.top, 0);
  EXPECT_EQ(sideAfter.Size(), sideBefore.Size());
  EXPECT_EQ(fixedAfter, fixedBefore);
}

TEST_F(HeadlessUi, BadLayoutsGiveClearErrorsAndNoWindow) {
  struct Case { const char16_t* layout; const char* message; } cases[] = {
      {u"LAYOUT:broken", "malformed XML"},
      {u"LAYOUT:no_such_layout", "\"LAYOUT:no_such_layout\" not found"},
      {u"LAYOUT:unknown_class", "unknown window class \"nosuch\""},
  };
  for (const Case& c : cases) {
    // The constructor only takes the layout name; the failure shows when Create loads it. Each
    // case gets a new host, so nothing carries over from the previous one.
    SHostWnd wnd{SStringW(c.layout)};
    EXPECT_EQ(wnd.Create(nullptr), nullptr);
    EXPECT_FALSE(wnd.IsWindow());
    // The text is searched for rather than compared whole, so the error may carry further detail
    // such as a position.
    EXPECT_NE(GetLastUiError().find(c.message), std::string::npos) << GetLastUiError();
  }
}

TEST_F(HeadlessUi, ClickRaisesTheCommandEventByName) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  dlg.ShowWindow(SW_SHOW);
  // Click returns true for the disabled button too, so its result does not prove that a command
  // was raised. The `commands` list is what tells them apart: three clicks, two entries.
  EXPECT_TRUE(driver->Click(dlg.m_hWnd, u"btn_ok"));
  EXPECT_TRUE(driver->Click(dlg.m_hWnd, u"btn_disabled"));  // disabled: no command
  EXPECT_TRUE(driver->Click(dlg.m_hWnd, u"btn_stick"));
  EXPECT_EQ(dlg.commands, (std::vector<SStringW>{u"btn_ok", u"btn_stick"}));
  EXPECT_TRUE(dlg.FindChildByName(u"btn_stick")->IsChecked());

  // A subscriber that handles the event keeps it from the host's event map.
  int seen = 0;
  dlg.FindChildByName(u"btn_ok")->subscribeEvent(EventCmd::EventID, [&](EventArgs* e) {
    ++seen;
    EXPECT_EQ(e->nameFrom, SStringW(u"btn_ok"));
    return true;
  });
  // The subscriber returns true, so OnOk is not reached and the list stays at the two entries from
  // the first three clicks.
  driver->Click(dlg.m_hWnd, u"btn_ok");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(dlg.commands.size(), 2u);

  // A press inside and a release outside is no click.
  CPoint in = driver->ControlCenter(dlg.m_hWnd, u"btn_stick");
  PostMessage(dlg.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(in.x, in.y));
  // (590, 390) still lies inside the 600 x 400 client area but away from the button, so the
  // release reaches the host without completing a click.
  PostMessage(dlg.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(590, 390));
  driver->PumpUntilIdle();
  EXPECT_EQ(dlg.commands.size(), 2u);
}

TEST_F(HeadlessUi, HoverRaisesHoverAndLeaveEvents) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  std::vector<int> events;
  SWindow* ok = dlg.FindChildByName(u"btn_ok");
  // Returning false leaves the event unhandled; the handlers only watch. Both append to one
  // vector, so the order of hover and leave is checked too.
  ok->subscribeEvent(EVT_MOUSE_HOVER, [&](EventArgs* e) { events.push_back(e->GetID()); return false; });
  ok->subscribeEvent(EVT_MOUSE_LEAVE, [&](EventArgs* e) { events.push_back(e->GetID()); return false; });
  driver->Hover(dlg.m_hWnd, u"btn_ok");
  driver->Hover(dlg.m_hWnd, u"btn_ok");  // staying on it is no new hover
  driver->Hover(dlg.m_hWnd, u"btn_stick");
  // Three moves give two events: the first enters the button, the second adds nothing, and the
  // third leaves it.
  EXPECT_EQ(events, (std::vector<int>{9000, 9001}));
}

TEST_F(HeadlessUi, ComboSelectionRaisesItsEventOnlyForTheUser) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  auto* combo = dlg.FindChildByName2<SComboBox>(u"cbx_audio");
  std::vector<int> selections;
  combo->subscribeEvent(EventCBSelChange::EventID, [&](EventArgs* e) {
    // The cast holds because this handler is subscribed under EventCBSelChange's own id.
    selections.push_back(static_cast<EventCBSelChange*>(e)->nCurSel);
    return true;
  });
  EXPECT_TRUE(combo->SetCurSel(0));  // program selection: no event
  EXPECT_TRUE(driver->SelectComboItem(dlg.m_hWnd, u"cbx_audio", 2));
  EXPECT_EQ(combo->GetCurSel(), 2);
  EXPECT_FALSE(combo->IsDropdown());
  EXPECT_EQ(combo->GetLBText(2), SStringW(u"麦克风三"));
  EXPECT_TRUE(driver->SelectComboItem(dlg.m_hWnd, u"cbx_audio", 2));  // same item again: no event
  EXPECT_EQ(selections, std::vector<int>{2});
  // With three items the valid indexes are 0 to 2, so 3 is refused. Once the content is reset, the
  // selection is -1, meaning none.
  EXPECT_FALSE(combo->SetCurSel(3));
  combo->ResetContent();
  EXPECT_EQ(combo->GetCurSel(), -1);
}

TEST_F(HeadlessUi, TreeAndTabSelectionsByClick) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  auto* tree = dlg.FindChildByName2<STreeCtrl>(u"myTree");
  std::vector<HSTREEITEM> changed;
  tree->subscribeEvent(EventTCSelChanged::EventID, [&](EventArgs* e) {
    changed.push_back(static_cast<EventTCSelChanged*>(e)->hNewSel);
    return true;
  });
  CRect rc = tree->GetWindowRect();
  // Rows are 24 pixels high: 24 skips the first row and 12 more lands in the middle of the second.
  driver->ClickAt(dlg.m_hWnd, CPoint(rc.left + 50, rc.top + 24 + 12));  // second row: "file"
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(tree->GetItemText(changed[0]), SStringW(u"file"));
  EXPECT_EQ(tree->GetItemData(tree->GetParentItem(changed[0])), 7);
  // `changed[0]` is kept past the deletion on purpose, to show that the tree copes with a handle
  // whose item is gone.
  tree->DeleteItem(tree->GetRootItem());  // removes the selected child with it
  EXPECT_EQ(tree->GetSelectedItem(), 0u);
  EXPECT_EQ(tree->GetItemText(changed[0]), SStringW());  // a stale handle reads nothing

  auto* tab = dlg.FindChildByName2<STabCtrl>(u"tab_main");
  EXPECT_EQ(tab->GetCurSel(), 0);
  CRect second;
  ASSERT_TRUE(tab->GetItemRect(1, second));
  driver->ClickAt(dlg.m_hWnd, second.CenterPoint());
  EXPECT_EQ(tab->GetCurSel(), 1);
  EXPECT_TRUE(tab->GetItem(1)->IsVisible());
  EXPECT_FALSE(tab->GetItem(0)->IsVisible());
  // The insertion makes three pages, with index 1 still selected. Removing that selected page
  // leaves two, and the selection passes to the new page that took over its index.
  tab->InsertItem(u"课件", 2);
  EXPECT_TRUE(tab->RemoveItem(1));
  EXPECT_EQ(tab->GetItemCount(), 2);
  EXPECT_EQ(tab->GetItem(tab->GetCurSel())->GetTitle(), SStringW(u"课件"));
}

TEST_F(HeadlessUi, EditKeepsItsLimitAndReadOnly) {
  MainDlg dlg;
  ASSERT_NE(dlg.Create(nullptr), nullptr);
  auto* limited = dlg.FindChildByName2<SEdit>(u"edit_limited");
  int changes = 0;
  limited->subscribeEvent(EventRENotify::EventID, [&](EventArgs*) { ++changes; return true; });
  driver->Type(dlg.m_hWnd, u"edit_limited", u"你好abcdef");
  EXPECT_EQ(limited->GetWindowText(), SStringW(u"你好abc"));
  EXPECT_TRUE(limited->IsFocused());
  driver->KeyPress(dlg.m_hWnd, VK_BACK);
  EXPECT_EQ(limited->GetWindowText(), SStringW(u"你好ab"));
  // The limit is five. Of the eight typed characters five are accepted with one notification each
  // and three are dropped silently; the backspace adds the sixth notification.
  EXPECT_EQ(changes, 6);
  // A character outside the BMP counts two units and is never split by the limit.
  driver->Type(dlg.m_hWnd, u"edit_limited", u"\U0001F600");
  // Four units are in use and the emoji needs two, which would make six. It is refused whole,
  // although one unit is still free.
  EXPECT_EQ(limited->GetWindowText(), SStringW(u"你好ab"));

  driver->Type(dlg.m_hWnd, u"edit_ro", u"xyz");
  EXPECT_EQ(dlg.FindChildByName(u"edit_ro")->GetWindowText(), SStringW(u"fixed"));
}

TEST_F(HeadlessUi, ModalDialogIsAnsweredByTheDriver) {
  MainDlg main;
  ASSERT_NE(main.Create(nullptr), nullptr);
  main.ShowWindow(SW_SHOW);
  // -5 is neither IDOK nor IDCANCEL, so a dialog that never ran cannot be mistaken for an answered
  // one.
  INT_PTR result = -5;
  bool ownerDisabledDuringModal = false;
  main.onOk = [&] {
    Question q;
    result = q.DoModal(main.m_hWnd);
    EXPECT_TRUE(q.initialised);
  };
  // The answer has to be registered before the click, because that Click does not return until
  // DoModal does. The chain is Click, OnOk, onOk, DoModal, this callback, the click on btnSure,
  // OnSure, EndDialog.
  driver->WhenModal([&](SHostDialog& dlg) {
    ownerDisabledDuringModal = !IsWindowEnabled(main.m_hWnd);
    EXPECT_TRUE(dlg.IsWindowVisible());
    EXPECT_TRUE(driver->Click(dlg.m_hWnd, u"btnSure"));
  });
  driver->Click(main.m_hWnd, u"btn_ok");
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(ownerDisabledDuringModal);
  EXPECT_TRUE(IsWindowEnabled(main.m_hWnd));

  // The second dialog gets an answer of its own, while `main.onOk` is still in place and opens a
  // fresh Question.
  driver->WhenModal([&](SHostDialog& dlg) { driver->Click(dlg.m_hWnd, u"btnCancle1"); });
  driver->Click(main.m_hWnd, u"btn_ok");
  EXPECT_EQ(result, IDCANCEL);
}

TEST_F(HeadlessUi, MessageBoxesAndFileDialogsAreScripted) {
  // One answer is queued for two boxes. The first box takes it; the second finds none and answers
  // IDOK, and both are logged.
  driver->PushMessageBoxAnswer(IDCANCEL);
  EXPECT_EQ(SMessageBox(nullptr, u"最多能启动一个客户端", u"提示", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(SMessageBox(nullptr, u"文件不存在", u"上传文件", MB_OK), IDOK);
  ASSERT_EQ(driver->MessageBoxes().size(), 2u);
  EXPECT_EQ(driver->MessageBoxes()[0].text, SStringW(u"最多能启动一个客户端"));
  EXPECT_EQ(driver->MessageBoxes()[0].caption, SStringW(u"提示"));
  EXPECT_EQ(driver->MessageBoxes()[1].answer, IDOK);

  FileOpenRequest req;
  req.filters = {{u"pdf,pptx", u"*.pdf;*.pptx"}, {u"All files (*.*)", u"*.*"}};
  driver->PushFileDialogAnswer(std::string("/tmp/slides.pdf"));
  std::string path;
  EXPECT_TRUE(SFileOpenDialog(req, &path));
  EXPECT_EQ(path, "/tmp/slides.pdf");
  path = "unchanged";
  // On a cancel the function returns false and leaves the output string alone, which is why `path`
  // was given a known value first.
  EXPECT_FALSE(SFileOpenDialog(req, &path));  // unscripted: cancelled
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(driver->FileDialogs()[0].request.filters.size(), 2u);
}

TEST(FileDialogAnswers, TheEnvironmentAnswersInOrderAndAnEmptyEntryCancels) {
  // Without a driver, as in a real process.
  struct Step {
    const char* value;  // the variable before the dialog
    bool chosen;
    std::string path;
  } steps[] = {{"/tmp/a.png::/tmp/b c.mp3", true, "/tmp/a.png"},
               {"/tmp/a.png::/tmp/b c.mp3", false, "kept"},
               {"/tmp/a.png::/tmp/b c.mp3", true, "/tmp/b c.mp3"},
               {"/tmp/a.png::/tmp/b c.mp3", false, "kept"},  // used up
               {"/tmp/new.png", true, "/tmp/new.png"},       // a new value starts again
               {"", false, "kept"}};
  FileOpenRequest req;
  for (const Step& s : steps) {
    // Writing the same value again does not restart the list; the position is kept for as long as
    // the text is unchanged. Splitting at each colon gives a.png, an empty entry and "b c.mp3",
    // hence chosen, cancelled, chosen, and cancelled once the list runs out.
    setenv("SOUI_FILE_DIALOG_ANSWERS", s.value, 1);
    std::string path = "kept";
    EXPECT_EQ(SFileOpenDialog(req, &path), s.chosen) << s.value;
    EXPECT_EQ(path, s.path);
  }
  // The variable belongs to the whole process, so it is removed before other tests run.
  unsetenv("SOUI_FILE_DIALOG_ANSWERS");
}

TEST_F(HeadlessUi, HostWindowStatesFollowTheirCommands) {
  MainDlg dlg;
  // With width and height 0 the window takes the layout's own 600 x 400, as the rectangles below
  // show.
  ASSERT_NE(dlg.Create(nullptr, 100, 80, 0, 0), nullptr);
  // Centred on itself while hidden, as a program does before showing it:
  // the screen is the place.
  dlg.CenterWindow(dlg.m_hWnd);
  CRect rc;
  dlg.GetWindowRect(&rc);
  // The left edge is (1920 - 600) / 2 = 660 and the top is (1080 - 400) / 2 = 340; adding the size
  // gives 1260 and 740.
  EXPECT_EQ(rc, CRect(660, 340, 1260, 740));  // centred on the 1920 x 1080 virtual screen
  dlg.CenterWindow();
  dlg.GetWindowRect(&rc);
  EXPECT_EQ(rc, CRect(660, 340, 1260, 740));
  dlg.SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
  EXPECT_TRUE(dlg.IsZoomed());
  dlg.GetWindowRect(&rc);
  EXPECT_EQ(rc, CRect(0, 0, 1920, 1080));
  EXPECT_EQ(dlg.sizes.back(), SIZE_MAXIMIZED);
  // The maximized size has reached the layout as well: the close button keeps its 45 pixels from
  // the right edge, now at 1875.
  EXPECT_EQ(dlg.FindChildByName(u"btn_close")->GetWindowRect().left, 1920 - 45);
  dlg.SendMessage(WM_SYSCOMMAND, SC_RESTORE);
  dlg.GetWindowRect(&rc);
  EXPECT_EQ(rc, CRect(660, 340, 1260, 740));
  EXPECT_EQ(dlg.sizes.back(), SIZE_RESTORED);

  // SWP_NOMOVE and SWP_NOSIZE cancel the four zeros, so the call changes only the stacking order.
  dlg.SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_TRUE(dlg.IsTopmost());
  dlg.SetWindowPos(HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_FALSE(dlg.IsTopmost());
  EXPECT_FALSE(dlg.IsWindowVisible());
  // The window has not been shown so far, so it is this call that makes it visible. The state is
  // read right after the call, without pumping.
  dlg.AnimateHostWindow(200, AW_ACTIVATE | AW_CENTER);
  EXPECT_TRUE(dlg.IsWindowVisible());
  dlg.AnimateHostWindow(200, AW_HIDE | AW_CENTER);
  EXPECT_FALSE(dlg.IsWindowVisible());
}
