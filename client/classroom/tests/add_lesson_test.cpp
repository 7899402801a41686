// The courseware library dialog against the stand-in's library routes, and
// the lesson event entries it appends.
#include "add_lesson.h"

#include <mutex>

#include "dialog_fixture.h"
#include "lesson_event.h"
#include "connect_manager_testing.h"

using namespace SOUI;

namespace {

constexpr const char* kDocs = "/api/teachDoc/getDocs";
constexpr const char* kSelect = "/api/presentation/selectDoc";
constexpr const char* kUpload = "/api/presentation/upload";

// The entries of a lesson event log, parsed as the classroom uploads them.
Json::Value ParseLog(const std::string& text) {
  // Each entry ends with a comma, so the log is an array without its brackets: "{a},{b}," loses
  // the last comma and is parsed as "[{a},{b}]". Empty text, a missing final comma or broken JSON
  // gives a null value, which the callers' size checks then catch.
  Json::Value out;
  if (text.empty() || text.back() != ',') return out;
  const std::string wrapped = "[" + text.substr(0, text.size() - 1) + "]";
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(wrapped.data(), wrapped.data() + wrapped.size(), &out, &errors)) return Json::Value();
  return out;
}

class courseware_library : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // The style is static state of ConnectManager and outlives the fixture, so TearDown sets -1
    // again to keep 0 out of later tests.
    ConnectManager::setDocumentRequestStyle(0);
    logPath = folder.file("lesson_events.log");
  }
  void TearDown() override {
    ConnectManager::setDocumentRequestStyle(-1);
    DialogTest::TearDown();
  }
  INT_PTR Run(CAddLesson& dlg, const std::function<void()>& act) {
    // A test that calls Run twice keeps the same manager for both dialogs.
    if (!manager) NewManager();
    dlg.m_pConnect = manager.get();
    dlg.m_lessonUid = dialogtest::kLessonUid;
    dlg.m_eventLogPath = logPath;
    ConnectManagerTesting::setConvertPollDelay(*manager, std::chrono::milliseconds(10));
    dlg.m_onUploadStatus = [this](int type, ConnectManager::_UploadFileStatus status, unsigned, const char*,
                                  const char*) {
      std::lock_guard<std::mutex> lock(uploadsMutex);
      uploads.emplace_back(type, status);
    };
    // Registered before DoModal, which blocks until the dialog ends. A failed ASSERT inside act
    // leaves just that lambda, so the drain and the EndDialog below still run and the test cannot
    // hang in the modal loop. The result tells who closed the dialog: -1 means it was still open
    // after act, anything else came from the dialog itself.
    driver->WhenModal([&](SHostDialog&) {
      act();
      // Every reply is handled while the dialog still takes it.
      Drain();
      if (dlg.IsWindowVisible()) dlg.EndDialog(-1);
    });
    return dlg.DoModal();
  }
  // The tree's items, depth first, children as "parent/child".
  static std::vector<std::string> Items(STreeCtrl* tree) {
    std::vector<std::string> out;
    // A parent is listed before its children, and WaitItems compares the whole sequence, so both
    // the order and the nesting of the tree are checked.
    std::function<void(HSTREEITEM, const std::string&)> walk = [&](HSTREEITEM parent, const std::string& prefix) {
      for (HSTREEITEM i = tree->GetChildItem(parent); i; i = tree->GetNextSiblingItem(i)) {
        const std::string name = prefix + tree->GetItemText(i).ToUtf8();
        out.push_back(name);
        walk(i, name + "/");
      }
    };
    walk(STreeCtrl::STVI_ROOT, "");
    return out;
  }
  // Gives the first item whose full path matches, or 0. Children that have not been listed yet are
  // not in the tree, so tests wait for them before they look them up.
  static HSTREEITEM Find(STreeCtrl* tree, const std::string& path) {
    std::function<HSTREEITEM(HSTREEITEM, const std::string&)> walk = [&](HSTREEITEM parent,
                                                                       const std::string& prefix) -> HSTREEITEM {
      for (HSTREEITEM i = tree->GetChildItem(parent); i; i = tree->GetNextSiblingItem(i)) {
        const std::string name = prefix + tree->GetItemText(i).ToUtf8();
        if (name == path) return i;
        if (HSTREEITEM found = walk(i, name + "/")) return found;
      }
      return 0;
    };
    return walk(STreeCtrl::STVI_ROOT, "");
  }
  bool ClickTab(CAddLesson& dlg, int index) {
    CRect rc;
    // The && matters: GetItemRect fills rc before its centre is used, and a tab that does not
    // exist gives false instead of a click.
    return dlg.m_pTab->GetItemRect(index, rc) && driver->ClickAt(dlg.m_hWnd, rc.CenterPoint());
  }
  bool WaitItems(STreeCtrl* tree, const std::vector<std::string>& want) {
    // Replies arrive as window messages, so the tree changes just while messages are pumped.
    return PumpUntil([&] { return Items(tree) == want; });
  }
  // (ownerType, parentId) of each listing request, in arrival order.
  std::vector<std::pair<int, int>> Listings() {
    std::vector<std::pair<int, int>> out;
    for (const Json::Value& r : Requests(kDocs)) {
      const Json::Value f = Fields(r);
      // The form fields arrive as text; a missing one is an empty string, on which std::stoi
      // throws and fails the test.
      out.emplace_back(std::stoi(f["ownerType"].asString()), std::stoi(f["parentId"].asString()));
    }
    return out;
  }

  std::string logPath;
  std::mutex uploadsMutex;
  std::vector<std::pair<int, int>> uploads;
};

TEST_F(courseware_library, OpensOnTheOwnLibraryAndListsALibraryOnlyOnTheSwitchThatActivatesIt) {
  CAddLesson dlg;
  std::vector<bool> myShown;
  EXPECT_EQ(Run(dlg, [&] {
    ASSERT_TRUE(WaitItems(dlg.m_pMyTree, {"My folder", "Fractions.pptx"}));
    EXPECT_EQ(dlg.m_activeLibrary, CAddLesson::kMyLibrary);
    EXPECT_EQ(dlg.m_pTab->GetItem(dlg.m_pTab->GetCurSel())->GetTitle(), SStringW(u"我的课件库"));
    EXPECT_FALSE(dlg.m_pBtnUpload->IsDisabled());
    // True means the own library's tree is shown and the other one hidden, so the three samples
    // also prove that the two are never shown together at those points.
    myShown.push_back(dlg.m_pMyTree->IsVisible() && !dlg.m_pLumoTree->IsVisible());
    ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnSure"));  // nothing chosen: nothing to add
    EXPECT_TRUE(dlg.IsWindowVisible());
    ASSERT_TRUE(ClickTab(dlg, 1));
    ASSERT_TRUE(WaitItems(dlg.m_pLumoTree, {"Library intro.pdf"}));
    myShown.push_back(dlg.m_pMyTree->IsVisible() && !dlg.m_pLumoTree->IsVisible());
    ASSERT_TRUE(ClickTab(dlg, 1));  // already active: nothing
    ASSERT_TRUE(ClickTab(dlg, 0));
    ASSERT_TRUE(WaitItems(dlg.m_pMyTree, {"My folder", "Fractions.pptx"}));
    myShown.push_back(dlg.m_pMyTree->IsVisible() && !dlg.m_pLumoTree->IsVisible());
  }), -1);
  EXPECT_EQ(myShown, (std::vector<bool>{true, false, true}));
  auto listings = Listings();
  // Sorted because the order of arrival is not what is checked. Library 1000400 is listed once,
  // for the first click on tab 1, and 1000401 twice, on opening and on the return to tab 0. A
  // listing for the click on the already active tab would show up as a fourth pair.
  std::sort(listings.begin(), listings.end());
  EXPECT_EQ(listings, (std::vector<std::pair<int, int>>{{1000400, 0}, {1000401, 0}, {1000401, 0}}));
  // The early click on btnSure without a choice must have sent no request and written no log
  // entry.
  EXPECT_EQ(RequestCount(kSelect), 0);
  EXPECT_FALSE(testsupport::exists(logPath));
}

TEST_F(courseware_library, AFolderSelectedTwiceIsFetchedAgainAndTheUploadGoesIntoTheLastFolder) {
  const std::string file = folder.file("课件 1.pptx");
  testsupport::writeFile(file, "pptx bytes");
  // Answers are used in the order they are pushed: the first click on btnUpload is cancelled, the
  // second gets the file.
  driver->PushFileDialogAnswer(std::nullopt);
  driver->PushFileDialogAnswer(file);
  CAddLesson dlg;
  std::vector<int> folders;
  INT_PTR firstUpload = 0;
  EXPECT_EQ(Run(dlg, [&] {
    ASSERT_TRUE(WaitItems(dlg.m_pMyTree, {"My folder", "Fractions.pptx"}));
    STreeCtrl* tree = dlg.m_pMyTree;
    tree->SelectItem(Find(tree, "My folder"));
    ASSERT_TRUE(WaitItems(tree, {"My folder", "My folder/Decimals.pdf", "Fractions.pptx"}));
    folders.push_back(dlg.m_currentFolder);
    tree->SelectItem(Find(tree, "Fractions.pptx"));
    folders.push_back(dlg.m_currentFolder);
    tree->SelectItem(Find(tree, "My folder"));
    folders.push_back(dlg.m_currentFolder);
    // Read straight after the selection, before any message is pumped, so the new listing cannot
    // have arrived yet. The old child being gone here shows that it was removed, and its return
    // below shows that it was fetched again.
    EXPECT_EQ(Items(tree), (std::vector<std::string>{"My folder", "Fractions.pptx"})) << "children removed first";
    ASSERT_TRUE(WaitItems(tree, {"My folder", "My folder/Decimals.pdf", "Fractions.pptx"}));
    tree->SelectItem(Find(tree, "My folder/Decimals.pdf"));
    folders.push_back(dlg.m_currentFolder);

    // The upload starts from the other library's tab, yet the checks below expect it in folder 10,
    // the last one chosen in the own library.
    ASSERT_TRUE(ClickTab(dlg, 1));
    ASSERT_TRUE(WaitItems(dlg.m_pLumoTree, {"Library intro.pdf"}));
    ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnUpload"));  // cancelled: the dialog stays
    firstUpload = dlg.IsWindowVisible();
    ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnUpload"));
    // Keeps pumping until a callback reports the final status, so the request and the log are
    // there when the checks read them.
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(uploadsMutex);
      for (const auto& u : uploads)
        if (u.second == ConnectManager::UPLOAD_STATUS_DONE) return true;
      return false;
    }));
  }), IDOK);
  // The first selection of My folder and the top-level file both leave 0. The second selection,
  // made while the folder already has its child in the tree, gives 10, and selecting that child
  // keeps 10.
  EXPECT_EQ(folders, (std::vector<int>{0, 0, 10, 10}));
  EXPECT_TRUE(firstUpload);
  const Json::Value sent = Requests(kUpload);
  ASSERT_EQ(sent.size(), 1u);
  std::map<std::string, std::string> parts;
  // A file part is recorded by its file name and other parts by their text, so parts["file"] holds
  // the name and not the bytes.
  for (const Json::Value& p : sent[0]["parts"]) parts[p["name"].asString()] = p["filename"].isString() ? p["filename"].asString() : p["text"].asString();
  EXPECT_EQ(parts["parentId"], "10");
  EXPECT_EQ(parts["file"], "课件 1.pptx");
  EXPECT_EQ(uploads.front().first, ConnectManager::UPLOAD_COURSEWARE);
  const std::vector<std::string> fileDialogFilters = {driver->FileDialogs()[0].request.filters[0].patterns.ToUtf8(),
                                                      driver->FileDialogs()[0].request.filters[1].patterns.ToUtf8()};
  EXPECT_EQ(fileDialogFilters, (std::vector<std::string>{"*.pdf;*.pptx;*.ppt;*.docx;*.doc", "*.*"}));

  const std::string text = testsupport::readFile(logPath);
  const Json::Value entries = ParseLog(text);
  // Two entries are expected although just one upload request went out.
  ASSERT_EQ(entries.size(), 2u) << text;
  for (const Json::Value& e : entries) {
    EXPECT_EQ(e["type"].asString(), "lessonevent");
    EXPECT_EQ(e["name"].asString(), "pptupload");
    EXPECT_EQ(e["desc"].asString(), "上传课件");
    EXPECT_EQ(e["lessonUID"].asString(), dialogtest::kLessonUid);
  }
}

TEST_F(courseware_library, ConfirmSelectsTheChosenDocumentAndStaysOpenOnFailure) {
  struct Case {
    int code;
    INT_PTR result;
    // A reply code of 0 closes the dialog with IDOK and shows no box. Code 1 shows a box and
    // leaves the dialog open, so Run has to end it with -1.
    bool box;
  } cases[] = {{0, IDOK, false}, {1, -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(standin.reset());
    ::remove(logPath.c_str());
    if (c.code != 0) {
      Json::Value failed;
      failed["code"] = c.code;
      failed["data"] = Json::Value(Json::arrayValue);
      failed["msg"] = Json::Value(Json::arrayValue);
      Script(kSelect, failed);
    }
    // Message boxes add up over the rounds, so the check compares with this count and not with
    // zero.
    const size_t boxesBefore = driver->MessageBoxes().size();
    CAddLesson dlg;
    bool openAfterReply = false;
    EXPECT_EQ(Run(dlg, [&] {
      ASSERT_TRUE(WaitItems(dlg.m_pMyTree, {"My folder", "Fractions.pptx"}));
      dlg.m_pMyTree->SelectItem(Find(dlg.m_pMyTree, "Fractions.pptx"));
      ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnSure"));
      // Waits for either outcome, since one case ends in a closed dialog and the other in a box.
      ASSERT_TRUE(PumpUntil([&] { return !dlg.IsWindowVisible() || driver->MessageBoxes().size() > boxesBefore; }));
      openAfterReply = dlg.IsWindowVisible();
    }), c.result);
    EXPECT_EQ(openAfterReply, c.result != IDOK);
    const Json::Value sent = Requests(kSelect);
    ASSERT_EQ(sent.size(), 1u);
    Json::Value ids(Json::arrayValue);
    // The ids travel as an array of strings, even for a single document: Fractions.pptx goes out
    // as ["11"].
    ids.append("11");
    EXPECT_EQ(Fields(sent[0])["docIds"], ids);
    if (c.box) {
      ASSERT_EQ(driver->MessageBoxes().size(), boxesBefore + 1);
      EXPECT_EQ(Boxes().back(), std::make_pair(std::u16string(u"上传课件失败"), std::u16string(u"上传课件")));
    }
    const Json::Value entries = ParseLog(testsupport::readFile(logPath));
    // The entry is expected in both cases, so the choice is logged even when the server refuses
    // it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"].asString(), "pptselected");
    EXPECT_EQ(entries[0]["desc"].asString(), "从课件库选择课件");
  }
}

TEST_F(courseware_library, StaleAndForeignListingsAreDropped) {
  // Builds a listing as the dialog receives it, a heap node whose pointer travels in wParam.
  // Nothing here deletes the node; it belongs to the dialog once sent.
  auto listing = [](const std::string& nodes) {
    auto* node = new DocmentsNode;
    node->parseJson("{\"code\":0,\"msg\":[],\"data\":[" + nodes + "]}");
    return reinterpret_cast<WPARAM>(node);
  };
  CAddLesson dlg;
  std::vector<std::vector<std::string>> seen;
  EXPECT_EQ(Run(dlg, [&] {
    ASSERT_TRUE(WaitItems(dlg.m_pMyTree, {"My folder", "Fractions.pptx"}));
    STreeCtrl* tree = dlg.m_pMyTree;
    tree->SelectItem(Find(tree, "Fractions.pptx"), false);
    // Children of folder 10 while a file is selected: stale, dropped whole.
    dlg.SendMessage(kMsgDocumentList,
                    listing("{\"id\":12,\"name\":\"Decimals.pdf\",\"parentId\":10,\"docType\":1000301,"
                            "\"ownerType\":1000401}"));
    // SendMessage returns after the handler has run, so the tree can be read at once without
    // pumping.
    seen.push_back(Items(tree));
    // A listing that names no library.
    dlg.SendMessage(kMsgDocumentList,
                    listing("{\"id\":30,\"name\":\"x\",\"parentId\":0,\"docType\":1000301,\"ownerType\":7}"));
    seen.push_back(Items(tree));
    // The selected folder's children are taken until one names another parent.
    tree->SelectItem(Find(tree, "My folder"), false);
    // Folder 10 is selected. a.pdf names parent 10 and is added, b.pdf names 99 and ends the
    // listing, and c.pdf is left out although it names 10 again.
    dlg.SendMessage(kMsgDocumentList,
                    listing("{\"id\":12,\"name\":\"a.pdf\",\"parentId\":10,\"docType\":1000301,\"ownerType\":1000401},"
                            "{\"id\":13,\"name\":\"b.pdf\",\"parentId\":99,\"docType\":1000301,\"ownerType\":1000401},"
                            "{\"id\":14,\"name\":\"c.pdf\",\"parentId\":10,\"docType\":1000301,\"ownerType\":1000401}"));
    seen.push_back(Items(tree));
    EXPECT_EQ(dlg.SendMessage(kMsgDocumentList, 0), 0) << "a null record is ignored";
  }), -1);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"My folder", "Fractions.pptx"},
                                                          {"My folder", "Fractions.pptx"},
                                                          {"My folder", "My folder/a.pdf", "Fractions.pptx"}}));
}

TEST_F(courseware_library, EntriesAreEscapedFragmentsAndAnUnwritableLogShowsTheBox) {
  const std::string longName(3000, 'n');
  // The 3000-letter name shows that an entry is not cut to a fixed length. The quotes, the
  // backslash and the closing tag have to come back unchanged after parsing.
  const std::string entry = lessonevent::MakeEntry(longName, "上传\"课件\"\\", "L\"1</script>", 1700000000000,
                                                   "1.0.1.1", "A1B2C3D4E5F6");
  ASSERT_GE(entry.size(), 2u);
  EXPECT_EQ(entry.substr(entry.size() - 2), "},");
  // The 34 characters run up to the second letter of the name and pin the exact spacing: a space
  // after a colon, none after a comma.
  EXPECT_EQ(entry.substr(0, 34), "{\"type\": \"lessonevent\",\"name\": \"nn");
  // Two entries set end to end must parse as two, which is what lets the log grow by plain
  // appending.
  const Json::Value parsed = ParseLog(entry + entry);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["name"].asString(), longName);
  EXPECT_EQ(parsed[0]["desc"].asString(), "上传\"课件\"\\");
  EXPECT_EQ(parsed[0]["lessonUID"].asString(), "L\"1</script>");
  EXPECT_EQ(parsed[0]["time"].asInt64(), 1700000000000);
  EXPECT_EQ(parsed[0]["clientVersion"].asString(), "ZOzovIzizuv_1.0.1.1");
  EXPECT_EQ(parsed[0]["detail"].asString(), "macaddress=A1B2C3D4E5F6");
  // Parsing loses the order of the keys, so it is checked on the raw text.
  EXPECT_LT(entry.find("\"lessonUID\""), entry.find("\"time\""));
  EXPECT_LT(entry.find("\"time\""), entry.find("\"clientVersion\""));

  EXPECT_TRUE(lessonevent::Append(logPath, "a},", nullptr));
  // The second call must add to the file and not replace it, which the read below shows as
  // "a},b},".
  EXPECT_TRUE(lessonevent::Append(logPath, "b},", nullptr));
  EXPECT_EQ(testsupport::readFile(logPath), "a},b},");
  EXPECT_TRUE(Boxes().empty());
  // The folder "missing" does not exist, so the file cannot be opened; the call returns false and
  // shows exactly one box.
  EXPECT_FALSE(lessonevent::Append(folder.file("missing/events.log"), "c},", nullptr));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], std::make_pair(std::u16string(u"打开文件"), std::u16string(u"打开文件失败!")));
}

}  // namespace
