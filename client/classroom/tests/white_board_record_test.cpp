// Recording control of the classroom, headless: the test's own voice and
// media recorder modules in the program folder (scripted results, a call
// log), tandema's device file, the stand-in for uploads and signalling, and
// the UI layer's manual clock for the record clock.
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "course_evaluation.h"
#include "dialog_fixture.h"
#include "draw_panel.h"
#include "lm_controls.h"
#include "notice_windows.h"
#include "orvexsdk_fake.h"
#include "soui/window_extras.h"
#include "system_helpers.h"
#include "tandema.h"
#include "tool_palette.h"
#include "white_board_dlg.h"
#if defined(REAL_VOICE_MODULE)
#include "media_check.h"
#include "xvfb_server.h"
#include "draw_panel_testing.h"
#endif

using namespace SOUI;

namespace {

// A plain file name without a slash or dots, which the recorder accepts. The tests for refused
// uids replace it after EnterRecordMode has set it.
constexpr const char* kRecordUid = "rec-lesson-7";
// Both active entries are empty, so a recorder start that names mic-a shows that the first listed
// microphone was picked rather than a chosen one.
constexpr const char* kDevicesWithMic =
    "{\"cameras\":[{\"name\":\"Cam A\",\"id\":\"cam-a\"}],"
    "\"microphones\":[{\"name\":\"Mic A\",\"id\":\"mic-a\"}],\"active_camera\":\"\",\"active_microphone\":\"\"}";
constexpr const char* kDevicesWithout = "{\"cameras\":[],\"microphones\":[]}";

// A failing stat for whatever reason counts as "not there", so a false result does not prove that
// the folder itself exists.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Gives the classroom a real window handle for m_hMainWnd without bringing up the real main
// window.
class MainStub : public SHostWnd {
 public:
  MainStub() : SHostWnd(u"LAYOUT:LessonNameXML") {}
};

class RecordingTest : public dialogtest::DialogTest {
 protected:
  // Virtual so that a derived fixture can run the same SetUp with other modules.
  virtual const char* VoiceModule() const { return VOICE_MODULE; }
  virtual const char* MediaModule() const { return MEDIA_MODULE; }

  void SetUp() override {
    DialogTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone, so without this
    // check the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    devicesFile = folder.path() + "/devices.json";
    testsupport::writeFile(devicesFile, kDevicesWithMic);
    // The path is set once, but the file behind it may be rewritten later: the test without
    // devices does so with the window already open.
    setenv("TANDEMA_DEVICES", devicesFile.c_str(), 1);
    orvexfake::Reset();
    // The modules are copied under the two names the classroom loads from the program folder. This
    // has to come before the room is created, because both handles are expected to be set once
    // WM_INITDIALOG has run.
    for (auto [from, to] : {std::pair<const char*, const char*>{VoiceModule(), "/libSonrex.so"},
                            {MediaModule(), "/libVidrex.so"}}) {
      std::ifstream module(from, std::ios::binary);
      // The output stream is a temporary, so it is flushed and closed at the end of this statement
      // and the copy is complete before it gets loaded.
      std::ofstream(programFolder + to, std::ios::binary) << module.rdbuf();
    }
    // The window classes must be known to the application before the layouts that use them are
    // built, so they are registered ahead of both Create calls.
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    ASSERT_NE(main.Create(nullptr), nullptr) << GetLastUiError();
    room = std::make_unique<CWhiteBoardDlg>();
    ASSERT_NE(room->Create(nullptr, 0, 0, 0, 0), nullptr) << GetLastUiError();
    // The manager and the main window's handle are put in place before WM_INITDIALOG, so the
    // dialog's initialisation already finds them.
    room->m_pConnectManager = manager.get();
    room->m_hMainWnd = main.m_hWnd;
    room->SendMessage(WM_INITDIALOG);
    ASSERT_NE(room->m_hSonrex, nullptr);
    ASSERT_NE(room->m_hVidrex, nullptr);
    // The chat page stands in for the main window's page: its scripts are
    // recorded by the fake engine all the same.
    room->m_pMainWebView = room->m_pChatView;
    // The lambda reads the member at the time of the call, so a test changes the time of day
    // simply by assigning to `now`.
    room->m_fnRecordNow = [this] { return now; };
    EnterRecordMode();
    Pump();
    FinishLoad(room->m_pChatView);
  }

  // The order matters. The listener is detached first so that no further socket event reaches the
  // room, what is still queued is drained, and the room goes before the main window whose handle
  // it holds. The checks on manager, room and main let this run after a SetUp that stopped early.
  void TearDown() override {
    if (manager) manager->setWebSockectListener(nullptr);
    Drain();
    if (room && room->IsWindow()) room->DestroyWindow();
    room.reset();
    if (main.IsWindow()) main.DestroyWindow();
    ResetBoardStateForTesting();
    unsetenv("TANDEMA_DEVICES");
    DialogTest::TearDown();
  }

  // Also called by tests between cases, because a failed start or a close hides the window and may
  // change the buttons. Showing a button walks up through its parents too, since a button inside a
  // hidden panel cannot be reached by a click.
  void EnterRecordMode() {
    room->m_bRecordMode = true;
    room->m_LoadType = 3;
    room->m_strLessonUid = kRecordUid;
    room->ShowWindow(SW_SHOW);
    // The lesson preparation and the record start show the record buttons
    // and hide the small video panel and the user's panel; here that is done
    // directly.
    for (const char16_t* name : {u"BtnStartRecord", u"BtnPreviewRecord", u"BtnReRecord"})
      for (SWindow* w = room->FindChildByName(name); w; w = w->GetParent()) w->SetVisible(true, true);
    // Here the children's own flag is enough: hiding a panel takes its contents off the screen
    // with it.
    for (const char16_t* name : {u"vedio_window2", u"userInfoWindow"}) room->FindChildByName(name)->SetVisible(false, true);
    // The help buttons lie over the preview and re-record buttons in the layout.
    for (const char16_t* name : {u"btnHelp", u"btnOnlineHelp"}) room->FindChildByName(name)->SetVisible(false, true);
  }

  // The parts are joined without a separator, so the user data folder has to come with its
  // trailing slash. The result is the exact path that the recorder's log must show.
  std::string RecordFile() const { return GetUserDataDir() + kRecordUid + ".mp4"; }

  // A recorder module's function by name.
  template <class Fn>
  Fn Function(void* module, const char* name) const {
    // The cast is unchecked: Fn must match the signature the module exports under that name. A
    // name that is not found comes back as null, which Calls and ResetCalls test for.
    return reinterpret_cast<Fn>(room->RecorderFunction(module, name));
  }
  // The log is one string with a semicolon after each call, such as "StopRecord;OpenSoundVolume
  // 50;". Comparing it whole therefore checks the order and also that nothing else was called.
  // "<no log>" keeps a module without a log apart from one that was not called, which gives an
  // empty string.
  std::string Calls(void* module) const {
    auto calls = Function<const char* (*)()>(module, "RecorderCallsForTesting");
    return calls ? calls() : "<no log>";
  }
  // Modules without the reset function are skipped, which lets this run with recorders that have
  // no test hooks.
  void ResetCalls() {
    for (void* module : {room->m_hSonrex, room->m_hVidrex})
      if (auto reset = Function<void (*)()>(module, "ResetRecorderForTesting")) reset();
  }
  // Needs a module that exports the scripting function, as the pointer is called directly. Tests
  // call this after ResetCalls, so that the reset cannot undo the script.
  void ScriptResult(void* module, const char* name, int result) {
    Function<void (*)(const char*, int)>(module, "ScriptRecorderForTesting")(name, result);
  }

  // The next modal dialog is ended with `result` after its type (and tip text) was noted.
  void Answer(int result) {
    // Must be queued before the click that opens the dialog: the modal loop runs inside that
    // click, so code after it would come too late. One call serves one dialog.
    driver->WhenModal([this, result](SHostDialog& dlg) {
      // Other kinds of dialog are ended as well but leave no entry, so `notices` and `tips` hold
      // matching entries for the notice window alone.
      if (auto* notice = dynamic_cast<COverLessonDlg*>(&dlg)) {
        notices.push_back(notice->m_type);
        tips.push_back(notice->m_tipText);
      }
      dlg.EndDialog(result);
    });
  }

  // Reads the camera state from tandema itself instead of a flag of the window. A missing entry is
  // a null JSON value and counts as not running.
  bool VideoTestRunning() {
    Json::Value state;
    Json::Reader().parse(tandema_debug_state(), state);
    return state["tests"]["video"]["running"].asBool();
  }

  // Scripts the window ran on the main page (here the chat page) since the last ClearCalls.
  bool PageRan(const std::string& script) {
    // A substring match over the whole log: it tells that a script ran, not how often or in which
    // order. Clear the log first when an earlier run of the same script would match.
    for (const std::string& call : engine->calls())
      if (call.find(script) != std::string::npos) return true;
    return false;
  }

  // The name must exist in the layout, because the result of the lookup is used without a check;
  // the two helpers below rely on the same.
  std::u16string Text(const char16_t* name) { return room->FindChildByName(name)->GetWindowText(); }
  bool Visible(const char16_t* name) { return room->FindChildByName(name)->IsVisible(); }
  // The preview button changes its skin with its job: skin_preview_png while it previews,
  // skin_commitVedio_png once the next click would send the recording.
  std::u16string PreviewSkin() { return room->FindChildByName(u"BtnPreviewRecord")->GetAttribute(u"skin"); }

  // Starts a recording and ends it in the preview the way the preview button does.
  void RecordAndPreview() {
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
    // The preview needs the file on disk; without it the window reports a missing recording and
    // stays in its recording state.
    ASSERT_TRUE(Exists(RecordFile()));
    Answer(IDOK);
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnPreviewRecord"));
    // m_bPreviewState is true while a click on the button still means "preview" and false once it
    // means "send".
    ASSERT_FALSE(room->m_bPreviewState);
  }

  MainStub main;
  std::unique_ptr<CWhiteBoardDlg> room;
  std::string devicesFile;
  // 2023-11-14 22:13:20 UTC. Adding the 900 seconds of a full recording gives 22:28:20, which is
  // where the 22:28 expected after the preview comes from.
  int64_t now = 1700000000;
  std::vector<int> notices;
  std::vector<std::u16string> tips;
};

// A successful start leaves traces in four places: the voice module raises the volume, the media
// module gets the file and the microphone id, tandema runs the camera, and the window swaps the
// waiting view for the clock, the buttons and the board tools.
TEST_F(RecordingTest, StartRecordsTheFirstDeviceIntoTheLessonFileWithTheCameraPreview) {
  ResetCalls();
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(Calls(room->m_hSonrex), "OpenSoundVolume 80;");
  EXPECT_EQ(Calls(room->m_hVidrex), "StartMediaRecord " + RecordFile() + " mic-a;");
  EXPECT_TRUE(VideoTestRunning());
  EXPECT_TRUE(room->m_bCameraPreview);
  EXPECT_TRUE(Board().bCanDraw);
  for (const char16_t* name : {u"TeachTime", u"BtnPreviewRecord", u"BtnReRecord", u"table_window", u"tool_window"})
    EXPECT_TRUE(Visible(name)) << SStringW(name).ToUtf8();
  EXPECT_FALSE(Visible(u"waitRecord"));
  EXPECT_TRUE(room->IsWindowVisible());
}

// Results 1 to 6 share notice type 15 and differ in their text, while 9 closes the window without
// a word. Whatever the result, the close still sends a stop to the media recorder, though its
// start had failed.
TEST_F(RecordingTest, FailedStartsShowTheirNoticeAndClose) {
  struct Case {
    int result;
    const char16_t* text;  // null: no notice
  } cases[] = {{1, u"打开视频设备失败！"}, {2, u"打开音频设备失败！"}, {3, u"mp4文件创建失败！"},
               {4, u"开始视频采集失败！"}, {5, u"开始音频采集失败！"}, {6, u"开始视频录制失败！"},
               {9, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // The case before closed the window, so the buttons have to be shown again before they can be
    // clicked.
    EnterRecordMode();
    ResetCalls();
    notices.clear();
    tips.clear();
    ScriptResult(room->m_hVidrex, "StartMediaRecord", c.result);
    // Queued just for results that show a notice; an unused answer would be left over for a later
    // dialog.
    if (c.text) Answer(IDOK);
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
    EXPECT_EQ(tips, c.text ? std::vector<std::u16string>{c.text} : std::vector<std::u16string>{});
    EXPECT_EQ(notices, c.text ? std::vector<int>{15} : std::vector<int>{});
    // The record-mode close: the media recorder stopped at once, the camera too.
    EXPECT_FALSE(room->IsWindowVisible());
    EXPECT_EQ(Calls(room->m_hVidrex), "StartMediaRecord " + RecordFile() + " mic-a;StopMediaRecord 1;");
    EXPECT_FALSE(VideoTestRunning());
  }
}

// The handle is swapped in the window's own member, so the room works with the replacement from
// here on and the first module must be closed here.
TEST_F(RecordingTest, AMediaRecorderWithoutItsStartCountsAsStarted) {
  dlclose(room->m_hVidrex);
  room->m_hVidrex = dlopen(MEDIA_NOSTART_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(room->m_hVidrex, nullptr);
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(room->IsWindowVisible());
  // An empty log, not "<no log>": the replacement does keep a log, and nothing was entered in it.
  EXPECT_EQ(Calls(room->m_hVidrex), "");
}

TEST_F(RecordingTest, NoRecordingDeviceShowsItsNoticeAndKeepsTheClock) {
  // Rewritten while the window is open, so the start has to read the device list at the click and
  // not rely on what it saw at creation.
  testsupport::writeFile(devicesFile, kDevicesWithout);
  ResetCalls();
  Answer(IDOK);
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  EXPECT_EQ(tips, std::vector<std::u16string>{u"获取音频设备失败！"});
  EXPECT_EQ(Calls(room->m_hVidrex), "");
  EXPECT_TRUE(room->IsWindowVisible());
  EXPECT_TRUE(Visible(u"TeachTime"));
  EXPECT_TRUE(Visible(u"BtnPreviewRecord"));
  // 61 seconds after the click the clock must read 01:01, although no recorder was started.
  now += 61;
  driver->AdvanceClock(1000);
  Pump();
  EXPECT_EQ(Text(u"TeachTime"), u"01:01");
}

// Checks both sides of the limit: one second before it nothing may happen, and on reaching it the
// recording stops and the preview opens without a question.
TEST_F(RecordingTest, TheRecordClockStopsAndPreviewsAtExactly900Seconds) {
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  ResetCalls();
  engine->ClearCalls();
  const int64_t start = now;
  // 899 seconds are 14 minutes and 59 seconds. One timer tick is enough to show them, because the
  // text comes from the difference between `now` and the start, not from counting ticks.
  now = start + 899;
  driver->AdvanceClock(1000);
  Pump();
  EXPECT_EQ(Text(u"TeachTime"), u"14:59");
  EXPECT_TRUE(room->m_bPreviewState);
  EXPECT_EQ(Calls(room->m_hVidrex), "");

  now = start + 900;
  driver->AdvanceClock(1000);
  Pump();
  // The argument 0 marks the stop that keeps the recording for the preview; the closing, re-record
  // and failed start paths pass 1.
  EXPECT_EQ(Calls(room->m_hVidrex), "StopMediaRecord 0;");
  // The volume that the start had set to 80 goes to 50 after the voice recorder has stopped.
  EXPECT_EQ(Calls(room->m_hSonrex), "StopRecord;OpenSoundVolume 50;");
  EXPECT_FALSE(room->m_bPreviewState);
  EXPECT_EQ(PreviewSkin(), u"skin_commitVedio_png");
  EXPECT_FALSE(VideoTestRunning());
  EXPECT_TRUE(Visible(u"veidoPriview"));
  EXPECT_FALSE(Visible(u"whiteBoardWindow"));
  EXPECT_EQ(Text(u"TeachTime"), u"2023/11/14 22:28");  // the clock's time, UTC
  // Of the three style bits masked out here just the minimise box may remain, so the preview can
  // be neither resized nor maximised.
  EXPECT_EQ(GetWindowStyle(room->m_hWnd) & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX), WS_MINIMIZEBOX);
  CRect rc;
  room->GetWindowRect(&rc);
  EXPECT_EQ(rc.Size(), CSize(1000, 620));
  EXPECT_TRUE(PageRan("window.LM.videoRecord.updateInterviewState(1)"));
  // Either spelling will do, since the engine's log may hold the script with its quotes escaped or
  // as it was written.
  EXPECT_TRUE(PageRan("localStorage.setItem(\\\"localrecord\\\"+\\\"rec-lesson-7\\\", \\\"[]\\\")") ||
              PageRan("localStorage.setItem(\"localrecord\"+\"rec-lesson-7\", \"[]\")"));
  EXPECT_TRUE(PageRan(RecordFile()));
  // The clock has stopped.
  now += 5;
  // A clock that still ran would now show 15:05, for 905 seconds, in place of the date.
  driver->AdvanceClock(5000);
  Pump();
  EXPECT_EQ(Text(u"TeachTime"), u"2023/11/14 22:28");
  EXPECT_EQ(Calls(room->m_hVidrex), "StopMediaRecord 0;");
}

// Only the lesson preparation decides what shows: the start button, then the
// preview and re-record buttons, then the preview page are each reachable by
// a click at their place while the user's panel stays hidden.
TEST_F(RecordingTest, ARecordedLessonReachesStartPreviewAndThePreviewPage) {
  // SetUp had hidden the help buttons by hand. They are put back so that InitRecordLesson has to
  // clear the way to the buttons beneath them by itself.
  for (const char16_t* name : {u"btnHelp", u"btnOnlineHelp"}) room->FindChildByName(name)->SetVisible(true, true);
  room->m_recordLesson.uid = kRecordUid;
  room->InitRecordLesson();
  Pump();
  // Passing true includes the parent windows, so a button whose own flag is set but whose panel is
  // hidden does not count as reachable.
  const auto reachable = [this](const char16_t* name) { return room->FindChildByName(name)->IsVisible(true); };
  EXPECT_FALSE(reachable(u"userInfoWindow"));
  EXPECT_FALSE(reachable(u"BtnPreviewRecord"));
  EXPECT_FALSE(reachable(u"BtnReRecord"));
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  // The file serves as proof of the click: had another control lain over the button, the click
  // would have gone there and no recording would have begun.
  ASSERT_TRUE(Exists(RecordFile())) << "the start button was not reached";
  EXPECT_FALSE(reachable(u"BtnStartRecord"));
  EXPECT_TRUE(reachable(u"BtnReRecord"));
  Answer(IDOK);
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnPreviewRecord"));
  EXPECT_EQ(notices, std::vector<int>{13}) << "the preview button was not reached";
  EXPECT_FALSE(room->m_bPreviewState);
  EXPECT_TRUE(reachable(u"veidoPriview"));
  EXPECT_FALSE(reachable(u"userInfoWindow"));
}

// Covers both ways in. The direct call gives just the message box, while the button first asks
// with notice 13 and then must also stop short of telling the page.
TEST_F(RecordingTest, PreviewOfAMissingFileOnlySaysSo) {
  ResetCalls();
  room->PreviewRecord();
  EXPECT_EQ(Boxes(), (std::vector<std::pair<std::u16string, std::u16string>>{{u"录像不存在请重新录制!", u"提示"}}));
  // The state has to stay on "preview"; otherwise the next click would try to send a file that
  // does not exist.
  EXPECT_TRUE(room->m_bPreviewState);
  EXPECT_EQ(Calls(room->m_hVidrex), "");
  // Through the button, the page is not told of a recording either.
  engine->ClearCalls();
  Answer(IDOK);
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnPreviewRecord"));
  EXPECT_EQ(notices, std::vector<int>{13});
  EXPECT_FALSE(PageRan("updateInterviewState"));
}

TEST_F(RecordingTest, PreviewThenSendUploadsOnceAndEndsTheLesson) {
  // The path is taken down first because it is checked again at the end, after the lesson has
  // closed.
  const std::string file = RecordFile();
  RecordAndPreview();
  // Previewing must not upload anything by itself; it is the second click on the same button that
  // sends.
  ASSERT_EQ(RequestCount("/api/pre_teacher/push_mp4"), 0);
  engine->ClearCalls();
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnPreviewRecord"));
  // The upload finishes in the background and the window closes as its last step, so the hidden
  // window is the signal to wait for.
  ASSERT_TRUE(PumpUntil([&] { return !room->IsWindowVisible(); }));
  ASSERT_EQ(RequestCount("/api/pre_teacher/push_mp4"), 1);
  const std::string stored = Requests("/api/pre_teacher/push_mp4")[0]["stored"].asString();
  ASSERT_FALSE(stored.empty());
  // The test wrote no such content itself: "video" is what the scripted recorder put into the
  // file, so the upload carried the recording through unchanged.
  EXPECT_EQ(testsupport::readFile(standin.storageDir() + "/" + stored), "video");
  EXPECT_EQ(PreviewSkin(), u"skin_preview_png");
  EXPECT_TRUE(room->m_bPreviewState);
  EXPECT_TRUE(room->m_bRecordUploadDone);
  // The local copy is removed once it has been uploaded, and the button returns to its preview
  // role for the next recording.
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(PageRan("window.LM.videoRecord.updateInterviewState(2)"));
  EXPECT_TRUE(PageRan("localStorage.removeItem"));
}

TEST_F(RecordingTest, ReRecordStopsAtOnceAndWaitsAgainOnlyWhenConfirmed) {
  struct Case {
    int answer;
    // Cancel comes first on purpose: it must leave the recording running, which is what the
    // confirmed case then stops.
    bool stops;
  } cases[] = {{IDCANCEL, false}, {IDOK, true}};
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  for (const Case& c : cases) {
    ResetCalls();
    notices.clear();
    // The counter keeps rising over the life of the window, so each case compares against the
    // value from before its click.
    const int inits = room->InitRecordLessonCount();
    Answer(c.answer);
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnReRecord"));
    EXPECT_EQ(notices, std::vector<int>{14});
    EXPECT_EQ(Calls(room->m_hVidrex), c.stops ? "StopMediaRecord 1;" : "");
    EXPECT_EQ(VideoTestRunning(), !c.stops);
    EXPECT_EQ(room->InitRecordLessonCount(), inits + (c.stops ? 1 : 0));
  }
  EXPECT_TRUE(room->m_bPreviewState);
  EXPECT_TRUE(room->m_bMaxAllowed);
  // The record clock is off.
  const std::u16string clock = Text(u"TeachTime");
  // The recording began at the unchanged `now`, so a clock still running would move on to 00:30.
  now += 30;
  driver->AdvanceClock(2000);
  Pump();
  EXPECT_EQ(Text(u"TeachTime"), clock);
  // From the main page, no question.
  ResetCalls();
  notices.clear();
  room->ReRecord(1);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(Calls(room->m_hVidrex), "StopMediaRecord 1;");
}

TEST_F(RecordingTest, ClosingWhileRecordingStopsAtOnceAndUploadsNothing) {
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  ResetCalls();
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"btn_close"));
  Pump();
  EXPECT_FALSE(room->IsWindowVisible());
  EXPECT_EQ(Calls(room->m_hVidrex), "StopMediaRecord 1;");
  EXPECT_EQ(Calls(room->m_hSonrex), "StopRecord;OpenSoundVolume 50;");
  EXPECT_FALSE(VideoTestRunning());
  EXPECT_EQ(RequestCount("/api/pre_teacher/push_mp4"), 0);

  // A window destroyed while recording stops the recorder before it lets the module go.
  EnterRecordMode();
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  ResetCalls();
  // Opening the same path again returns the module already loaded and adds a reference to it. That
  // keeps its log readable after the room has released its own handle.
  void* media = dlopen((programFolder + "/libVidrex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(media, nullptr);
  room->DestroyWindow();
  // TearDown tests for an empty room, so it copes with the window being gone already.
  room.reset();
  auto calls = reinterpret_cast<const char* (*)()>(dlsym(media, "RecorderCallsForTesting"));
  EXPECT_EQ(std::string(calls()), "StopMediaRecord 1;");
  dlclose(media);
}

// The three uids cover a climb out of the folder, a subfolder, and a name without a slash that
// still means the parent folder.
TEST_F(RecordingTest, AUidThatIsNotOneFileNameRecordsNothing) {
  for (const char* uid : {"../escape", "a/b", ".."}) {
    EnterRecordMode();
    room->m_strLessonUid = uid;
    // Cleared so that a path left from an earlier recording cannot stand in for the one that is
    // refused here.
    room->m_strRecordFile.clear();
    ResetCalls();
    ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
    EXPECT_EQ(Calls(room->m_hVidrex), "") << uid;
    EXPECT_EQ(room->StartVoiceRecord(uid), 0) << uid;
    // Searches for the start alone, since the click may have entered other calls such as a volume
    // change.
    EXPECT_EQ(Calls(room->m_hSonrex).find("StartRecord"), std::string::npos) << uid;
    room->OnClose();
  }
}

// Load type 0 records under the plain uid. Load type 1 adds "_1" if the record check came before,
// and uses the plain uid if not. Load type 2, an unchosen peer path or a module that reports no
// support records nothing, not even the leading StopRecord.
TEST_F(RecordingTest, RecordStartPicksTheFileByRoleAndItsConditions) {
  struct Case {
    int loadType;
    bool check, peerPath, supported;
    const char* started;  // null: nothing
  } cases[] = {
      {0, true, true, true, "demo-lesson-1"},   {1, true, true, true, "demo-lesson-1_1"},
      {2, true, true, true, nullptr},           {1, false, true, true, "demo-lesson-1"},
      {0, true, false, true, nullptr},          {0, true, true, false, nullptr},
  };
  for (const Case& c : cases) {
    room->m_LoadType = c.loadType;
    room->m_bRecordCheck = c.check;
    room->m_bPeerPathChosen = c.peerPath;
    ResetCalls();
    // The flag is passed as 1 or 0. The query itself is not expected in the log, so the comparison
    // below sees just the stop and the start.
    ScriptResult(room->m_hSonrex, "IsSupportRecord", c.supported);
    room->onStartRecord(1234);
    EXPECT_EQ(Calls(room->m_hSonrex), c.started ? std::string("StopRecord;StartRecord ") + c.started + ";" : "")
        << c.loadType << c.check << c.peerPath << c.supported;
  }
}

// The same decision as in the test above, but with the flag and the start coming as socket events
// through the connection manager instead of being set directly.
TEST_F(RecordingTest, RecordCheckAndStartArriveOverTheChannel) {
  room->m_bRecordMode = false;
  room->m_LoadType = 1;
  room->m_bPeerPathChosen = true;
  manager->setWebSockectListener(room.get());
  ASSERT_EQ(0, manager->setConnectInfo(
                   "{\"_userData\":{\"name\":\"S\",\"role\":\"student\",\"mobile\":\"13800000002\","
                   "\"password\":\"pw\",\"qq\":\"1\"}}",
                   "{\"uid\":\"demo-lesson-1\",\"type\":\"regular\",\"duration\":45,\"id\":501}"));
  manager->startConnect(false);
  ASSERT_TRUE(PumpUntil([&] { return manager->isConnected(); }));
  ResetCalls();
  Json::StreamWriterBuilder writer;
  // The order counts: a start that arrived before the check would record to demo-lesson-1 instead
  // of demo-lesson-1_1.
  for (const char* event : {"record check", "record start"}) {
    Json::Value body;
    body["event"] = event;
    body["args"].append(Json::Value(1234));
    ASSERT_FALSE(standin.control("POST", "socket/emit", Json::writeString(writer, body)).empty());
  }
  ASSERT_TRUE(PumpUntil([&] { return Calls(room->m_hSonrex).find("StartRecord") != std::string::npos; }));
  EXPECT_TRUE(room->m_bRecordCheck.load());
  EXPECT_EQ(Calls(room->m_hSonrex), "StopRecord;StartRecord demo-lesson-1_1;");
}

// The upload message is posted by hand, so no real upload is needed. Load type 0 opens the
// evaluation in mode 1 and load type 1 in mode 0; kind 3 puts notice 10 in front of it. Load type
// 2 and kind 2 skip the evaluation, yet the file is still deleted and the window closed.
TEST_F(RecordingTest, AFinishedVoiceUploadRunsTheEvaluationThenCloses) {
  struct Case {
    int loadType, kind;
    std::vector<int> notices;
    int mode;  // -1: no evaluation
  } cases[] = {{0, 1, {}, 1}, {1, 1, {}, 0}, {1, 3, {10}, 0}, {2, 1, {}, -1}, {0, 2, {}, -1}};
  room->m_lesson.subject = "物理";
  room->m_lesson.startTime = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loadType) + "/" + std::to_string(c.kind));
    room->m_bRecordMode = false;
    room->m_strLessonUid = "demo-lesson-1";
    room->m_LoadType = c.loadType;
    room->m_nLessonKind = c.kind;
    room->m_bRecordUploadDone = false;
    room->ShowWindow(SW_SHOW);
    room->FindChildByName(u"PersonName")->SetWindowText(u"李老师");
    const std::string voice = GetUserDataDir() + "demo-lesson-1";
    testsupport::writeFile(voice, "mp3");
    notices.clear();
    // -1 is no real mode: it stays if the evaluation dialog does not open, matching the cases that
    // expect none.
    int mode = -1;
    std::u16string subject, other;
    // Answers are used up in the order they were queued, so those for the notices go in before the
    // one for the evaluation.
    for (size_t i = 0; i < c.notices.size(); ++i) Answer(IDOK);
    driver->WhenModal([&](SHostDialog& dlg) {
      if (auto* evaluation = dynamic_cast<CourseEvaluation*>(&dlg)) {
        mode = evaluation->m_mode;
        subject = evaluation->m_subject;
        other = evaluation->m_otherName;
      }
      dlg.EndDialog(IDOK);
    });
    // The pointer travels inside the message and is not deleted here, so it has to be a heap
    // object that outlives the posting.
    auto* record = new UploadStatusMsg;
    record->fileType = ConnectManager::UPLOAD_AUDIO_EVENT;
    record->status = ConnectManager::UPLOAD_STATUS_DONE;
    record->progress = 100;
    room->PostMessage(kMsgUploadStatus, reinterpret_cast<WPARAM>(record), 0);
    Pump();
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(mode, c.mode);
    if (c.mode >= 0) {
      EXPECT_EQ(subject, u"物理");
      EXPECT_EQ(other, u"李老师");
    }
    EXPECT_FALSE(Exists(voice));
    EXPECT_TRUE(room->m_bRecordUploadDone);
    // Closed without the closing question.
    EXPECT_FALSE(room->IsWindowVisible());
    // An evaluation not shown leaves its scripted answer for the next case.
    if (c.mode < 0) {
      Answer(IDOK);
      COverLessonDlg flush;
      flush.DoModal(room->m_hWnd);
      notices.clear();
    }
  }
}

// The file is named by the lesson uid itself. With a usable uid it is uploaded and then deleted;
// when it is missing or the uid is refused, the lesson still counts as done and closes.
TEST_F(RecordingTest, TheLessonEndStopsTheVoiceRecorderAndUploadsOnlyTheLessonsOwnFile) {
  struct Case {
    const char* uid;
    const char* file;  // in the user data folder; null: none
    bool uploaded;
  } cases[] = {
      {dialogtest::kLessonUid, dialogtest::kLessonUid, true},
      // No voice file: the lesson ends as if an empty upload had finished.
      {dialogtest::kLessonUid, nullptr, false},
      // A uid that is not one file name names nothing to upload, whatever lies there.
      {"../outside", "../outside", false},
  };
  int uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + (c.file ? " with a file" : " without a file"));
    room->m_bRecordMode = false;
    room->m_LoadType = 0;
    room->m_nLessonKind = 2;  // a debug lesson: no evaluation afterwards
    room->m_strLessonUid = c.uid;
    room->m_bRecordUploadDone = false;
    room->ShowWindow(SW_SHOW);
    const std::string file = c.file ? GetUserDataDir() + c.file : std::string();
    if (!file.empty()) testsupport::writeFile(file, "mp3");
    ResetCalls();
    room->onLessonEnd();
    ASSERT_TRUE(PumpUntil([&] { return !room->IsWindowVisible(); }));
    EXPECT_TRUE(room->m_bRecordUploadDone);
    // Stopped before its file is read, and again by the closing.
    EXPECT_EQ(Calls(room->m_hSonrex), std::string(c.uploaded ? "StopRecord;OpenSoundVolume 50;" : "") +
                                          "StopRecord;OpenSoundVolume 50;");
    if (c.uploaded) ++uploads;
    // The count runs on over the cases: it reaches 1 in the first and must stay there in the other
    // two.
    ASSERT_EQ(RequestCount("/api/audio-event/push_audio"), uploads);
    if (c.uploaded) {
      const std::string stored = Requests("/api/audio-event/push_audio")[uploads - 1]["stored"].asString();
      EXPECT_EQ(testsupport::readFile(standin.storageDir() + "/" + stored), "mp3");
      EXPECT_FALSE(Exists(file));
    } else if (!file.empty()) {
      // The refused file must also survive: neither the upload nor the clean-up after it may touch
      // a path outside the user data folder.
      EXPECT_TRUE(Exists(file));
    }
  }
}

#if defined(REAL_VOICE_MODULE)
// The real recorders: a private Xvfb desktop and the PulseAudio daemon of
// scripts/test; the device lists come from PulseAudio.
class RealRecordingTest : public RecordingTest {
 protected:
  const char* VoiceModule() const override { return REAL_VOICE_MODULE; }
  const char* MediaModule() const override { return REAL_MEDIA_MODULE; }

  void SetUp() override {
    // Skips before anything has been set up, so a machine without these services reports a skip
    // instead of a failure.
    if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
    std::string error;
    ASSERT_TRUE(xvfb.start(&error)) << error;
    // Set before the base SetUp, because that creates the window and loads the recorders, which
    // need to find the display.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    started = true;
    RecordingTest::SetUp();
    unsetenv("TANDEMA_DEVICES");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped, and then there is nothing to take
    // down.
    if (!started) return;
    RecordingTest::TearDown();
    // The display goes last, after the base has closed the windows and released the recorders that
    // use it.
    xvfb.stop();
    unsetenv("DISPLAY");
  }

  // Waits until a file being recorded has grown to `bytes`: a loaded machine
  // encodes late, so the size is watched rather than the time.
  ::testing::AssertionResult GrowsTo(const std::string& path, off_t bytes) {
    // Waiting this way keeps the window's messages flowing. On a timeout the folder listing and
    // the ends of the log files go into the failure text, so the cause can be read from the test
    // output.
    if (PumpUntil(
        [&] {
          struct stat info {};
          return ::stat(path.c_str(), &info) == 0 && info.st_size >= bytes;
        },
        std::chrono::seconds(120)))
      return ::testing::AssertionSuccess();
    std::string listing;
    mediacheck::Run("ls -la '" + GetUserDataDir() + "'; tail -n 20 '" + GetUserDataDir() + "'*.log 2>&1", &listing);
    return ::testing::AssertionFailure() << path << " stayed below " << bytes << " bytes:\n" << listing;
  }

  // The desktop is larger than the recording: scaled by three quarters, 1280x720 gives the 960x540
  // that the test expects.
  testsupport::XvfbServer xvfb{"1280x720x24"};
  bool started = false;
};

TEST_F(RealRecordingTest, ARecordedLessonGivesH264At960x540WithAac) {
  // Takes the scripted time away, as the real recording runs for real seconds.
  room->m_fnRecordNow = nullptr;
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnStartRecord"));
  ASSERT_TRUE(room->IsWindowVisible()) << "the recording did not start";
  // Three seconds of desktop; what the check reads does not depend on how
  // many pictures a loaded machine took in them.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Answer(IDOK);
  ASSERT_TRUE(driver->Click(room->m_hWnd, u"BtnPreviewRecord"));
  ASSERT_FALSE(room->m_bPreviewState);

  // Probed after the preview has stopped the recorder, since an mp4 file is normally readable only
  // once its index has been written at the end.
  const mediacheck::Probe probe = mediacheck::ProbeFile(RecordFile());
  ASSERT_TRUE(probe.readable) << probe.error;
  const mediacheck::Stream* video = probe.first("video");
  const mediacheck::Stream* audio = probe.first("audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], "960");
  EXPECT_EQ((*video)["height"], "540");
  EXPECT_EQ((*audio)["codec_name"], "aac");
}

TEST_F(RealRecordingTest, ALiveLessonsRecordStartRecordsMp3AndItsUploadIsStored) {
  // The service client reports "lesson end" once per lesson uid and process:
  // each run of this test in a process takes a lesson of its own.
  static int runs = 0;
  // Incremented before use, so the first run gets live-lesson-1 and a repeat in the same process
  // live-lesson-2.
  const std::string uid = "live-lesson-" + std::to_string(++runs);
  room->m_bRecordMode = false;
  room->m_LoadType = 0;
  room->m_nLessonKind = 2;  // a debug lesson: no evaluation afterwards
  room->m_strLessonUid = uid;
  room->m_bPeerPathChosen = true;
  manager->setWebSockectListener(room.get());
  const std::string lesson = "{\"uid\":\"" + uid + "\",\"type\":\"regular\",\"duration\":45,\"id\":501}";
  ASSERT_EQ(0, manager->setConnectInfo(
                   "{\"_userData\":{\"name\":\"T\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
                   "\"password\":\"teacher-psw\",\"qq\":\"1\"}}",
                   lesson.c_str()));
  manager->startConnect(false);
  ASSERT_TRUE(PumpUntil([&] { return manager->isConnected(); }));
  Json::Value body;
  body["event"] = "record start";
  body["args"].append(Json::Value(1234));
  ASSERT_FALSE(standin.control("POST", "socket/emit", Json::writeString(Json::StreamWriterBuilder(), body)).empty());
  const std::string voice = GetUserDataDir() + uid;
  // Waits for 8192 bytes, so that the recorder has written actual sound and the later upload is
  // more than an empty file.
  ASSERT_TRUE(GrowsTo(voice, 8 * 1024));

  // The teacher ends the lesson: the stand-in answers the end frame with
  // "lesson end" over the socket, and the classroom stops the recorder,
  // uploads the voice file as type 3 and closes when the upload has finished.
  manager->endLesson();
  ASSERT_TRUE(PumpUntil([&] { return !room->IsWindowVisible(); }, std::chrono::seconds(120)))
      << (Boxes().empty() ? std::string("no box") : SStringW(Boxes().back().first).ToUtf8());
  EXPECT_FALSE(Exists(voice));
  ASSERT_EQ(RequestCount("/api/audio-event/push_audio"), 1);
  const std::string stored = Requests("/api/audio-event/push_audio")[0]["stored"].asString();
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(room->m_bRecordUploadDone);
  const mediacheck::Probe probe = mediacheck::ProbeFile(standin.storageDir() + "/" + stored);
  ASSERT_TRUE(probe.readable) << probe.error;
  ASSERT_NE(probe.first("audio"), nullptr);
  EXPECT_EQ((*probe.first("audio"))["codec_name"], "mp3");
}
#endif

}  // namespace
