// The device test over tandema's device file: selection, the order and
// restarts of the tests, the level bar and what finishing applies.
#include <cjson/cJSON.h>

#include "main_fixture.h"
#include "tandema.h"

namespace mainwnd {
namespace {

using namespace SOUI;

// A field of tandema's state, such as "devices.camera" or "tests.record.running".
std::string State(const std::string& path) {
    // The state is parsed anew on each call, so two calls can return different values while a
    // device test is running.
    cJSON* root = cJSON_Parse(tandema_debug_state());
    cJSON* node = root;
    size_t start = 0;
    // Walks one path part per turn. For "devices.camera" the first dot is at 7, so the key is
    // "devices" and start becomes 8. The next find returns npos, the substring runs to the end as
    // "camera", and the loop breaks. A key that is absent makes node null and ends the walk.
    while (node && start <= path.size()) {
        const size_t dot = path.find('.', start);
        node = cJSON_GetObjectItemCaseSensitive(node, path.substr(start, dot - start).c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::string out;
    // cJSON's type checks accept null, so a missing field leaves out empty. A missing field, an
    // empty string and a number therefore all read as "".
    if (cJSON_IsString(node)) out = node->valuestring;
    if (cJSON_IsBool(node)) out = cJSON_IsTrue(node) ? "true" : "false";
    // node points into this tree, so the value has to be copied into out before the tree is
    // deleted.
    cJSON_Delete(root);
    return out;
}

// tandema keeps the devices chosen last for the process; the file's active
// devices count again once the choice is cleared.
void ClearChosenDevices() {
    TandemaDevice none{};
    SetVideoDevice(&none);
    SetRecordDevice(&none);
}

class DeviceDialogTest : public MainWindowTest {
protected:
    void Open() {
        // Comes before the window starts, so a device chosen by an earlier test in this process
        // cannot replace the file's cam-b and mic-b.
        ClearChosenDevices();
        StartOnServerRoad();
        dlg = main->GetDeviceDlg();
        ASSERT_NE(dlg, nullptr);
        cameras = dlg->FindChildByName2<SComboBox>(u"cbx_vedio");
        mics = dlg->FindChildByName2<SComboBox>(u"cbx_audio");
        bar = dlg->FindChildByName2<SProgress>(u"progress");
        tips = dlg->FindChildByName(u"vedioTips");
        ASSERT_TRUE(cameras && mics && bar && tips);
    }
    void TearDown() override {
        // Tests left running would post levels to the next test's window.
        StopRecordTest();
        StopVideoCaptureTest();
        // The base comes last: it pumps messages already posted while the window still exists, and
        // then destroys the window.
        MainWindowTest::TearDown();
    }
    CEnumDeviceDlg* dlg = nullptr;
    SComboBox* cameras = nullptr;
    SComboBox* mics = nullptr;
    SProgress* bar = nullptr;
    SWindow* tips = nullptr;
};

// Runs several device files through one window. For each row the lists are checked right after
// LoadDevices, the tests after the pump.
TEST_F(DeviceDialogTest, SelectionFollowsTheActiveDevice) {
    struct Case {
        const char* what;
        const char* file;
        // Expected list positions; -1 means that nothing is selected, in the dialog as well as in
        // the combo box.
        int camera, mic;
        bool testsStart;
    } cases[] = {
        {"active ids",
         "{\"cameras\":[{\"name\":\"Cam A\",\"id\":\"cam-a\"},{\"name\":\"Cam B\",\"id\":\"cam-b\"}],"
         "\"microphones\":[{\"name\":\"Mic A\",\"id\":\"mic-a\"},{\"name\":\"Mic B\",\"id\":\"mic-b\"}],"
         "\"active_camera\":\"cam-b\",\"active_microphone\":\"mic-b\"}",
         1, 1, true},
        {"no active ids: the first entries",
         "{\"cameras\":[{\"name\":\"Cam A\",\"id\":\"cam-a\"},{\"name\":\"Cam B\",\"id\":\"cam-b\"}],"
         "\"microphones\":[{\"name\":\"Mic A\",\"id\":\"mic-a\"},{\"name\":\"Mic B\",\"id\":\"mic-b\"}]}",
         0, 0, true},
        {"an active id that is not listed selects nothing",
         "{\"cameras\":[{\"name\":\"Cam A\",\"id\":\"cam-a\"}],\"microphones\":[{\"name\":\"Mic A\",\"id\":\"mic-a\"}],"
         "\"active_camera\":\"gone\",\"active_microphone\":\"gone\"}",
         -1, -1, false},
        {"no devices", "{\"cameras\":[],\"microphones\":[]}", -1, -1, false},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the file that TANDEMA_DEVICES names, so the LoadDevices that follows reads
        // this row's devices.
        WriteDevices(c.file);
        dlg->LoadDevices();
        EXPECT_EQ(dlg->CameraIndex(), c.camera);
        EXPECT_EQ(dlg->MicIndex(), c.mic);
        // Must be checked before Pump: the posted test starts replace this text as soon as they
        // are handled.
        EXPECT_EQ(tips->GetWindowText(), u"设备获取完成");
        if (c.camera >= 0) {
            EXPECT_EQ(cameras->GetLBText(c.camera), c.camera ? u"Cam B" : u"Cam A");
        }
        EXPECT_EQ(cameras->GetCurSel(), c.camera);
        EXPECT_EQ(mics->GetCurSel(), c.mic);
        Pump();
        EXPECT_EQ(dlg->CameraTestRunning(), c.testsStart);
        EXPECT_EQ(dlg->MicTestRunning(), c.testsStart);
        // The camera's test was posted last: its text is the one that stays.
        EXPECT_EQ(tips->GetWindowText(), c.testsStart ? u"观察视频画面是否正常" : u"摄像头打开中");
        // Finishing applies the tested devices to tandema, and the next row must not inherit them.
        // With cam-b still chosen, the row without active ids could select index 1 instead of 0.
        dlg->FinishSetting();
        ClearChosenDevices();
    }
}

TEST_F(DeviceDialogTest, ChoosingAgainRestartsOnlyWhatChanged) {
    Open();
    dlg->LoadDevices();
    Pump();
    EXPECT_EQ(State("tests.video.camera"), "cam-b");
    EXPECT_EQ(State("tests.record.microphone"), "mic-b");
    // A test start rewrites this text, so the marker survives only if choosing the already
    // selected index 1 in both boxes starts nothing.
    tips->SetWindowText(u"marker");
    ASSERT_TRUE(driver->SelectComboItem(dlg->m_hWnd, u"cbx_vedio", 1));
    ASSERT_TRUE(driver->SelectComboItem(dlg->m_hWnd, u"cbx_audio", 1));
    Pump();
    EXPECT_EQ(tips->GetWindowText(), u"marker");

    bar->SetValue(77);
    ASSERT_TRUE(driver->SelectComboItem(dlg->m_hWnd, u"cbx_audio", 0));
    Pump();
    EXPECT_EQ(State("tests.record.microphone"), "mic-a");
    // This is the text a microphone start leaves. A camera restart would have followed it with its
    // own text, so the camera was left alone.
    EXPECT_EQ(tips->GetWindowText(), u"摄像头打开中");
    ASSERT_TRUE(driver->SelectComboItem(dlg->m_hWnd, u"cbx_vedio", 0));
    Pump();
    EXPECT_EQ(State("tests.video.camera"), "cam-a");
    EXPECT_EQ(tips->GetWindowText(), u"观察视频画面是否正常");
}

TEST_F(DeviceDialogTest, EveryMicrophoneStartResetsTheBarThenLevelsArrive) {
    Open();
    dlg->LoadDevices();
    bar->SetValue(200);
    // Called directly instead of through the posted start, and the bar is read without pumping, so
    // no queued level can overwrite the 0.
    EXPECT_EQ(dlg->StartTest(CEnumDeviceDlg::kTestMicrophone), 0);
    EXPECT_EQ(bar->GetValue(), 0);
    int min = 0, max = 0;
    bar->GetRange(&min, &max);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 255);
    // The device file's levels come on tandema's thread, one every 100 ms.
    ASSERT_TRUE(PumpUntil([&] { return bar->GetValue() == 30; }));
    // The second start comes without a stop in between and has to clear the bar again, from 123 to
    // 0.
    bar->SetValue(123);
    EXPECT_EQ(dlg->StartTest(CEnumDeviceDlg::kTestMicrophone), 0);
    EXPECT_EQ(bar->GetValue(), 0);
}

TEST_F(DeviceDialogTest, FinishingAppliesOnlyTestedDevices) {
    Open();
    // Before any test ran: nothing is applied, the dialog is emptied and hidden.
    dlg->LoadDevices();
    dlg->ShowWindow(SW_SHOW);
    // No Pump since LoadDevices, so the test starts it posted are still queued and neither device
    // counts as tested.
    dlg->FinishSetting();
    EXPECT_FALSE(dlg->IsWindowVisible());
    EXPECT_EQ(State("devices.camera"), "");
    EXPECT_EQ(State("devices.microphone"), "");
    EXPECT_EQ(dlg->CameraIndex(), -1);
    EXPECT_EQ(dlg->MicIndex(), -1);
    // Finishing drops the selection, but the microphone box keeps its two entries.
    EXPECT_EQ(mics->GetCount(), 2);
    // Now the queued starts are handled. They come too late and must neither start the camera nor
    // apply it.
    Pump();
    EXPECT_EQ(Count(orvexfake::Calls(), "Orvex_SetUseCam cam-b"), 0);
    EXPECT_FALSE(dlg->CameraTestRunning());

    // After both tests: both devices go to tandema and to the wrapper.
    dlg->LoadDevices();
    dlg->ShowWindow(SW_SHOW);
    Pump();
    ASSERT_TRUE(dlg->CameraTestRunning() && dlg->MicTestRunning());
    ASSERT_TRUE(driver->Click(dlg->m_hWnd, u"BtnFinishSetting"));
    EXPECT_FALSE(dlg->IsWindowVisible());
    EXPECT_EQ(State("devices.camera"), "cam-b");
    EXPECT_EQ(State("devices.microphone"), "mic-b");
    EXPECT_EQ(State("tests.video.running"), "false");
    EXPECT_EQ(State("tests.record.running"), "false");
    const std::vector<std::string> calls = orvexfake::Calls();
    // The recorded calls were not cleared after the first finish, so a count of 1 also shows that
    // the first finish passed nothing on.
    EXPECT_EQ(Count(calls, "Orvex_SetUseCam cam-b"), 1);
    EXPECT_EQ(Count(calls, "Orvex_SetUseMic mic-b"), 1);
    EXPECT_FALSE(dlg->ListsLoaded());
}

TEST_F(DeviceDialogTest, ALessonEntryFinishesTheShownDialog) {
    Open();
    NativeLogin({"deviceTest"});
    ASSERT_TRUE(dlg->IsWindowVisible());
    // Lets the posted tests start, since the lesson entry applies a device only if its test has
    // run.
    Pump();
    NativeLogin({LessonText("L-dev"), kUser});
    EXPECT_FALSE(dlg->IsWindowVisible());
    EXPECT_EQ(State("devices.camera"), "cam-b");
    EXPECT_EQ(Count(orvexfake::Calls(), "Orvex_SetUseMic mic-b"), 1);
}

}  // namespace
}  // namespace mainwnd
