// The online help dialog: problem types, the description limit, the picture
// upload against the stand-in and the report posted to the classroom.
#include "on_help.h"

#include <fcntl.h>
#include <unistd.h>

#include "dialog_fixture.h"

using namespace SOUI;

namespace {

constexpr const char* kPictureUpload = "/api/lesson/update_device_image";

// Stands in for the classroom window: keeps the help records posted to it.
struct Classroom : SHostWnd {
  Classroom() : SHostWnd(u"LAYOUT:CommonDlgXML") {}
  std::vector<HelpRecord> records;
  using BOOL = SOUI::BOOL;
  BEGIN_MSG_MAP_EX(Classroom)
    MESSAGE_HANDLER_EX(kMsgHelpRequest, OnHelp)
  END_MSG_MAP()
  LRESULT OnHelp(UINT, WPARAM wp, LPARAM) {
    // The address in wp comes with ownership: the record is freed when the handler returns, and
    // the vector keeps a copy. A null wp is ignored.
    std::unique_ptr<HelpRecord> record(reinterpret_cast<HelpRecord*>(wp));
    if (record) records.push_back(*record);
    return 0;
  }
};

class OnHelpTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    ASSERT_NE(classroom.Create(nullptr), nullptr) << GetLastUiError();
  }
  void TearDown() override {
    // One test destroys the classroom itself, hence the check; otherwise the window goes before
    // the base fixture is taken down.
    if (classroom.IsWindow()) classroom.DestroyWindow();
    DialogTest::TearDown();
  }
  // A sparse file of the given size.
  std::string SparseFile(const std::string& name, off_t size) {
    const std::string path = folder.file(name);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Extends the empty file without writing data, so even a file of 5 MiB takes next to no disk
    // space.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  INT_PTR Run(COnHelp& dlg, const std::function<void()>& act) {
    dlg.m_pConnect = manager.get();
    // A handle the test has set is kept; only a null one is replaced by the classroom's.
    if (!dlg.m_hNotify) dlg.m_hNotify = classroom.m_hWnd;
    driver->WhenModal([&](SHostDialog&) { act(); });
    return dlg.DoModal();
  }
  // Both conditions count: a text left in a hidden control is not a result.
  bool ResultShows(COnHelp& dlg, const char16_t* text) {
    return dlg.m_pUploadResult->IsVisible() && dlg.m_pUploadResult->GetWindowText() == SStringW(text);
  }
  Classroom classroom;
};

TEST_F(OnHelpTest, TheTypeEnablesConfirmAndTheDescriptionTakesAHundredCharacters) {
  COnHelp dlg;
  std::vector<SStringW> items;
  std::vector<bool> enabled;
  std::vector<std::string> types;
  SStringW description;
  EXPECT_EQ(Run(dlg, [&] {
    auto* combo = dlg.FindChildByName2<SComboBox>(u"cbx_select");
    for (int i = 0; i < combo->GetCount(); ++i) items.push_back(combo->GetLBText(i));
    EXPECT_EQ(combo->GetCurSel(), 0);
    enabled.push_back(!dlg.m_pBtnSure->IsDisabled());
    // Index 0 is the prompt and no problem type, so going back to it from 2 must disable confirm
    // again. With the state at the start this gives false, true, false, true.
    for (int index : {2, 0, 4}) {
      ASSERT_TRUE(driver->SelectComboItem(dlg.m_hWnd, u"cbx_select", index));
      enabled.push_back(!dlg.m_pBtnSure->IsDisabled());
      types.push_back(dlg.m_problemType);
    }
    // One character above the limit: 101 are typed and 100 must stay. Each takes three bytes in
    // UTF-8, so a limit counted in bytes would show up here.
    ASSERT_TRUE(driver->Type(dlg.m_hWnd, u"problemDescription", SStringW(std::u16string(101, u'课'))));
    description = dlg.m_pDescEdit->GetWindowText();
    ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnCancle"));
  }), IDCANCEL);
  EXPECT_EQ(items, (std::vector<SStringW>{u"请选择问题类型(必选)", u"音频问题", u"课件问题", u"掉线与卡顿问题", u"其它"}));
  EXPECT_EQ(enabled, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(types, (std::vector<std::string>{"2", "0", "4"}));
  EXPECT_EQ(description, SStringW(std::u16string(100, u'课')));
  Pump();
  EXPECT_TRUE(classroom.records.empty()) << "cancel posts nothing";
}

TEST_F(OnHelpTest, APictureOfFiveMebibytesIsUploadedAndOneByteMoreRefused) {
  // 5242880 is 5 * 1024 * 1024, and the limit itself is still allowed.
  struct Case {
    off_t size;
    bool uploaded;
  } cases[] = {{5242880, true}, {5242881, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(standin.reset());
    classroom.records.clear();
    // The driver's lists grow over both cases, so the checks below compare with the sizes noted
    // here.
    const size_t boxesBefore = driver->MessageBoxes().size();
    const size_t dialogsBefore = driver->FileDialogs().size();
    // Queued before the dialog runs, so the answer is ready when btnSelectPic opens the file
    // dialog.
    driver->PushFileDialogAnswer(SparseFile("pic.png", c.size));
    COnHelp dlg;
    std::u16string pictureMessage;
    EXPECT_EQ(Run(dlg, [&] {
      ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnSelectPic"));
      if (c.uploaded) {
        // Five mebibytes through TLS on a loaded machine: room to spare.
        ASSERT_TRUE(PumpUntil([&] { return ResultShows(dlg, u"上传成功"); }, std::chrono::seconds(120)));
      }
      pictureMessage = dlg.m_pictureMessage;
      // A refused picture does not hold back the report: both cases confirm and end with IDOK, the
      // refused one with an empty picture name.
      ASSERT_TRUE(driver->SelectComboItem(dlg.m_hWnd, u"cbx_select", 3));
      ASSERT_TRUE(driver->Type(dlg.m_hWnd, u"problemDescription", u"老师的声音断断续续"));
      ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnSure"));
    }), IDOK);
    ASSERT_EQ(driver->FileDialogs().size(), dialogsBefore + 1);
    const FileOpenRequest& asked = driver->FileDialogs().back().request;
    ASSERT_EQ(asked.filters.size(), 2u);
    EXPECT_EQ(asked.filters[0].patterns, SStringW(u"*.jpg;*.jpeg;*.gif;*.tiff;*.bmp;*.png"));
    EXPECT_EQ(asked.filters[1].patterns, SStringW(u"*.*"));
    if (c.uploaded) {
      // The stand-in's answer names the file it stored. (Its request log is
      // not read here: it would carry the 5 MiB body.)
      EXPECT_EQ(pictureMessage, u"stored-pic.png");
      EXPECT_EQ(driver->MessageBoxes().size(), boxesBefore);
    } else {
      EXPECT_EQ(RequestCount(kPictureUpload), 0);
      ASSERT_EQ(driver->MessageBoxes().size(), boxesBefore + 1);
      EXPECT_EQ(Boxes().back(), std::make_pair(std::u16string(u"请上传小于5M的文件"), std::u16string(u"提示")));
      EXPECT_EQ(driver->MessageBoxes().back().owner, nullptr);
      EXPECT_EQ(pictureMessage, u"");
    }
    Pump();
    ASSERT_EQ(classroom.records.size(), 1u);
    EXPECT_EQ(classroom.records[0].pictureMessage, c.uploaded ? "stored-pic.png" : "");
    EXPECT_EQ(classroom.records[0].problemType, "3");
    EXPECT_EQ(classroom.records[0].description, "老师的声音断断续续");
  }
}

TEST_F(OnHelpTest, OnlyTheFinishedPictureReportShowsSuccessAndEveryReportReachesTheProgressWindow) {
  // The type 3 step is also DONE, yet the result stays hidden while the bar moves to 70; success
  // needs type 6 as well.
  struct Step {
    int type;
    ConnectManager::_UploadFileStatus status;
    unsigned progress;
    const char* message;
    const char16_t* result;  // null: hidden
  } steps[] = {
      {6, ConnectManager::UPLOAD_STATUS_START, 0, "", nullptr},
      {6, ConnectManager::UPLOAD_STATUS_PROGRESS, 40, "", nullptr},
      {3, ConnectManager::UPLOAD_STATUS_DONE, 70, "other", nullptr},
      {6, ConnectManager::UPLOAD_STATUS_DONE, 100, "pic-1.png", u"上传成功"},
      {6, ConnectManager::UPLOAD_STATUS_FAILED, 0, "rejected", u"上传失败"},
  };
  COnHelp dlg;
  EXPECT_EQ(Run(dlg, [&] {
    for (const Step& s : steps) {
      SCOPED_TRACE(s.message);
      // Calls the dialog's callback directly, with no upload behind it; Pump then runs what it
      // left in the queue.
      dlg.m_onUploadStatus(s.type, s.status, s.progress, s.message, "ignored");
      Pump();
      if (s.result) {
        EXPECT_TRUE(ResultShows(dlg, s.result));
      } else {
        EXPECT_FALSE(dlg.m_pUploadResult->IsVisible());
      }
      // For a negative status the progress window must be hidden, so its value is not compared.
      if (s.status >= 0) {
        EXPECT_EQ(dlg.m_pProgress->FindChildByName2<SProgress>(u"progress")->GetValue(), static_cast<int>(s.progress));
      } else {
        EXPECT_FALSE(dlg.m_pProgress->IsWindowVisible());
      }
    }
    // A failure keeps the picture of the last finished upload.
    EXPECT_EQ(dlg.m_pictureMessage, u"pic-1.png");
    EXPECT_EQ(dlg.m_picturePath, "");
    dlg.EndDialog(IDCANCEL);
  }), IDCANCEL);
}

TEST_F(OnHelpTest, ARejectedUploadShowsFailureAndConfirmWithoutAClassroomPostsNothing) {
  Json::Value rejected;
  // An answer with code "0" counts as a rejection, although the request itself got through.
  rejected["code"] = "0";
  rejected["message"] = "no";
  Script(kPictureUpload, rejected);
  driver->PushFileDialogAnswer(SparseFile("small.png", 1000));
  classroom.DestroyWindow();
  COnHelp dlg;
  // Run would replace a null m_hNotify with the classroom's handle, so a non-null value is needed
  // here; 1 serves as a handle without a window behind it.
  dlg.m_hNotify = classroom.m_hWnd ? classroom.m_hWnd : reinterpret_cast<HWND>(1);
  EXPECT_EQ(Run(dlg, [&] {
    ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnSelectPic"));
    ASSERT_TRUE(PumpUntil([&] { return ResultShows(dlg, u"上传失败"); }));
    EXPECT_EQ(dlg.m_pictureMessage, u"");
    ASSERT_TRUE(driver->SelectComboItem(dlg.m_hWnd, u"cbx_select", 1));
    ASSERT_TRUE(driver->Click(dlg.m_hWnd, u"btnSure"));
  }), IDOK);
  // A rejected upload is not sent a second time.
  EXPECT_EQ(RequestCount(kPictureUpload), 1);
}

}  // namespace
