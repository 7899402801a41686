// The recording upload: where the file is looked up, names that are refused,
// the status records on their way to the progress window, and the deletion
// and page refresh after a recording went up.
#include "main_fixture.h"

namespace mainwnd {
namespace {

using namespace SOUI;

class RecordUploadTest : public MainWindowTest {
protected:
    // Creates just the last directory of `where`, so its parent has to exist already. The result
    // of mkdir is ignored because several files may go into one folder. The file's content is the
    // folder's name.
    std::string Put(const std::string& where, const std::string& name) {
        const std::string dir = folder.path() + "/" + where;
        ::mkdir(dir.c_str(), 0700);
        testsupport::writeFile(dir + "/" + name, where);
        return dir + "/" + name;
    }
    // The record is allocated here and handed over by pointer in the message; the test does not
    // free it after a successful post. The message is queued, so callers can check results only
    // because Pump() runs before this returns.
    void PostStatus(int type, int status, int progress, const std::string& message, const std::string& path) {
        auto* record = new UploadStatusMsg;
        record->fileType = type;
        record->status = status;
        record->progress = progress;
        record->message = SStringW::FromUtf8(message);
        record->path = path;
        ASSERT_TRUE(main->PostMessage(1141, reinterpret_cast<WPARAM>(record), 0));
        Pump();
    }
    std::string ProgressText() { return main->GetProgressDlg()->FindChildByName(u"capion")->GetWindowText().ToUtf8(); }
    int ProgressValue() { return main->GetProgressDlg()->FindChildByName2<SProgress>(u"progress")->GetValue(); }
};

TEST_F(RecordUploadTest, FoldersAreTriedInOrder) {
    struct Case {
        std::vector<std::string> present;
        std::string found;
    } cases[] = {
        {{"local/Tavira", "local/TaviraData", "roaming/Tavira", "roaming/TaviraData"}, "local/Tavira"},
        {{"local/TaviraData", "roaming/Tavira", "roaming/TaviraData"}, "local/TaviraData"},
        {{"roaming/Tavira", "roaming/TaviraData"}, "roaming/Tavira"},
        {{"roaming/TaviraData"}, "roaming/TaviraData"},
        {{}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file name, since a case deletes one copy at most: the three
        // copies of rec0.mp3 left by the first case would otherwise be found by the later ones.
        const std::string name = "rec" + std::to_string(n++) + ".mp3";
        SCOPED_TRACE(name);
        for (const std::string& where : c.present) Put(where, name);
        // The marker shows that a failed lookup leaves the output argument untouched.
        std::string full = "unchanged";
        EXPECT_EQ(FindRecordFile(name, full, false), !c.found.empty());
        EXPECT_EQ(full, c.found.empty() ? "unchanged" : folder.path() + "/" + c.found + "/" + name);
        // Deleting takes the one found, and the next one comes forward.
        if (!c.found.empty()) {
            EXPECT_TRUE(FindRecordFile(name, full, true));
            EXPECT_FALSE(testsupport::exists(folder.path() + "/" + c.found + "/" + name));
            // rec0.mp3 had four copies, so one is still found after the deletion; rec3.mp3 had a
            // single one, so the second lookup fails.
            EXPECT_EQ(FindRecordFile(name, full, false), c.present.size() > 1);
        }
    }
    // With LOCALAPPDATA unset the data home stands in for it.
    unsetenv("LOCALAPPDATA");
    // A copy in the roaming folder competes with the one in the data home, so the match below also
    // proves that the data home keeps the local folder's place ahead of roaming.
    Put("roaming/Tavira", "late.mp3");
    Put("xdg/TaviraData", "late.mp3");
    std::string full;
    ASSERT_TRUE(FindRecordFile("late.mp3", full, false));
    EXPECT_EQ(full, folder.path() + "/xdg/TaviraData/late.mp3");
}

TEST_F(RecordUploadTest, UnsafeOrMissingNamesUploadNothing) {
    Put("roaming/Tavira", "secret.mp3");
    // From roaming/Tavira the name "../outside.mp3" leads to this existing file, so refusing it
    // must come from the name and not from a missing file.
    Put("roaming", "outside.mp3");
    StartOnServerRoad();
    for (const std::string& name :
         {std::string("../outside.mp3"), std::string("Tavira/../secret.mp3"), std::string(".."), std::string("."),
          std::string("/etc/passwd"), std::string("a\\b"), std::string("missing.mp3")}) {
        SCOPED_TRACE(name);
        std::string full = "unchanged";
        // Asking for deletion makes a wrongly accepted name visible: the file checked after the
        // loop would be gone.
        EXPECT_FALSE(FindRecordFile(name, full, true));
        EXPECT_EQ(full, "unchanged");
        NativeLogin({"uploadFile", name, "x"});
        ASSERT_FALSE(driver->MessageBoxes().empty());
        EXPECT_EQ(BoxTexts().back(), "文件不存在|上传文件");
    }
    EXPECT_TRUE(testsupport::exists(folder.path() + "/roaming/outside.mp3"));
    EXPECT_TRUE(standin.requests("/api/audio-event/push_audio").empty());
    // A report naming something outside deletes nothing either.
    PostStatus(3, 2, 100, "", "../outside.mp3");
    EXPECT_TRUE(testsupport::exists(folder.path() + "/roaming/outside.mp3"));
}

TEST_F(RecordUploadTest, ProgressTexts) {
    StartOnServerRoad();
    struct Case {
        int type, status;
        const char* text;
        bool shown;
    } cases[] = {
        {3, 0, "录音文件上传中请稍等...", true},  {3, 2, "录音文件上传成功", false},
        {0, 0, "文件上传中请稍等...", true},      {0, 2, "恭喜上传成功", false},
        {0, 3, "文件转换中请稍等...", true},      {0, 5, "恭喜转换成功", false},
        {5, 0, "文件上传中请稍等...", true},      {0, 1, "文件上传中请稍等...", true},
    };
    // The eight cases get 10 to 80, all different, so a value left over from the previous record
    // cannot pass.
    int progress = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PostStatus(c.type, c.status, progress, "", "x.mp3");
        EXPECT_EQ(ProgressText(), c.text);
        EXPECT_EQ(ProgressValue(), progress);
        EXPECT_EQ(main->GetProgressDlg()->IsWindowVisible() != 0, c.shown);
        progress += 10;
    }
    // A failure is told in a box and hides the progress.
    PostStatus(0, 0, 0, "", "x");
    // The window must be showing first, or the check that the failure hides it would prove
    // nothing.
    ASSERT_TRUE(main->GetProgressDlg()->IsWindowVisible());
    PostStatus(0, -2, 0, "上传失败 ✗", "x");
    EXPECT_EQ(BoxTexts().back(), "上传失败 ✗|上传文件");
    EXPECT_FALSE(main->GetProgressDlg()->IsWindowVisible());
    // A progress window whose window has gone is made again.
    main->GetProgressDlg()->DestroyWindow();
    PostStatus(0, 0, 50, "", "x");
    ASSERT_TRUE(main->GetProgressDlg()->IsWindow());
    EXPECT_EQ(ProgressValue(), 50);
    // 1141 without a record.
    EXPECT_EQ(main->SendMessage(1141, 0, 0), 0);
}

TEST_F(RecordUploadTest, AnUploadedRecordingIsDeletedAndTheListRefreshed) {
    const std::string other = Put("roaming/Tavira", "photo.png");
    StartOnServerRoad();
    // Forgets the calls made during start-up, so Scripts() holds just what the reports below
    // cause.
    engine->ClearCalls();
    // Same finished status but type 0: an ordinary file stays on disk and the page is not
    // refreshed.
    PostStatus(0, 2, 100, "", "photo.png");
    EXPECT_TRUE(testsupport::exists(other));
    EXPECT_TRUE(Scripts().empty());

    // The whole way: the page asks, the stand-in takes it, the report deletes it.
    const std::string recording = Put("roaming/TaviraData", "lesson-9.mp3");
    NativeLogin({"uploadFile", "lesson-9.mp3", "13800000001", "teacher-psw"});
    // The upload finishes asynchronously, and the vanished file is the sign that its report was
    // handled. The checks below do not wait again, so the push and the refresh must have happened
    // by then.
    ASSERT_TRUE(PumpUntil([&] { return !testsupport::exists(recording); }));
    EXPECT_EQ(Count(Scripts(), "LM.Lesson.Selection.refreshRecord()"), 1);
    const Json::Value pushed = standin.requests("/api/audio-event/push_audio");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_NE(pushed[0].toStyledString().find("lesson-9.mp3"), std::string::npos);
    EXPECT_EQ(ProgressText(), "录音文件上传成功");
    EXPECT_TRUE(driver->MessageBoxes().empty());
}

}  // namespace
}  // namespace mainwnd
