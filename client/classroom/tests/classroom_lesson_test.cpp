// The classroom's lesson: preparing it for each role and kind, the users and
// their pictures, the wrapper's video events, the lesson-info and
// close-lesson requests, starting, the lesson clock on an injected clock, the
// Enter key, ending and the lesson log. A real service client on the
// platform stand-in; the RTC wrapper's fake.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "chat_view.h"
#include "dialog_fixture.h"
#include "draw_panel.h"
#include "lm_controls.h"
#include "notice_windows.h"
#include "orvexsdk_fake.h"
#include "system_helpers.h"
#include "tool_palette.h"
#include "websocket_connect.h"
#include "white_board_dlg_testing.h"
#include "websocket_connect_testing.h"
#include "draw_panel_testing.h"

namespace {

using namespace SOUI;
using dialogtest::kLessonUid;

// The signed-in user's number whatever the role. The user-table test looks it up as the key of the
// own entry, and the lesson-log test spells the same digits out in its expected text, so the two
// have to change together.
constexpr const char* kOwnMobile = "13800000001";

// Seconds since the epoch. The log test expects 2023/11/14 22:13:20 for this same moment, which
// Prepare() gives as a lesson start in milliseconds. It is atomic so that the clock can be read on
// another thread while a test moves it.
std::atomic<int64_t> gNow{1700000000};
int64_t FakeNow() { return gNow.load(); }

// The name and role are pasted in without escaping, so a quote or a backslash in either would
// break the JSON.
std::string UserJson(const char* role, const char* name = "Zhang") {
  return std::string("{\"_userData\":{\"name\":\"") + name + "\",\"role\":\"" + role + "\",\"mobile\":\"" +
         kOwnMobile + "\",\"password\":\"teacher-psw\",\"qq\":\"555\"}}";
}
// The duration is in minutes: 45 gives the 2700 seconds that the clock tests calculate with.
// Prepare() sets the same uid, type and duration on the window's own lesson, and the two have to
// agree.
std::string LessonJson(const char* type = "regular") {
  return std::string("{\"uid\":\"") + kLessonUid + "\",\"type\":\"" + type + "\",\"duration\":45,\"id\":501}";
}

// Text that does not parse comes back as the string "<invalid>" instead of null, so an isArray()
// check fails on it and the printed value shows why.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value("<invalid>");
  return value;
}

// Formatted with %p because the result is compared as text with the window handles in the wrapper
// fake's call list.
std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The classroom with the messages it got noted (any thread writes).
class ObservedClassroom : public CWhiteBoardDlg {
 public:
  // The message is noted before the base class handles it, and a chat line's text is copied at
  // that point, so no test has to read the record after the window has had it.
  BOOL ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD mapId = 0) override {
    if (msg == kMsgChatLine || msg == kMsgJumpPage || msg == kMsgSendChat || msg == kMsgStartFailed ||
        msg == kMsgLessonStarted || msg == kMsgUploadStatus || msg == kMsgConnected) {
      // The lock ends with this block, before the base handler runs. std::mutex is not recursive,
      // so a handler that sent another noted message to this window would otherwise deadlock on
      // its own thread.
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(msg, wp);
      if (msg == kMsgChatLine && wp) chatTexts.push_back(reinterpret_cast<ChatLineRecord*>(wp)->text);
    }
    // A held upload never reaches the base class, so its heap record is owned and freed here,
    // after a copy has gone into uploads. With holdUploads off the record travels on with the
    // message.
    if (msg == kMsgUploadStatus && holdUploads && wp) {
      // Kept from the window: the finished upload would close the classroom.
      std::unique_ptr<UploadStatusMsg> record(reinterpret_cast<UploadStatusMsg*>(wp));
      std::lock_guard<std::mutex> lock(mutex);
      uploads.push_back(*record);
      result = 0;
      return TRUE;
    }
    return CWhiteBoardDlg::ProcessWindowMessage(hwnd, msg, wp, lp, result, mapId);
  }
  bool SawChatText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(chatTexts.begin(), chatTexts.end(), text) != chatTexts.end();
  }
  int Count(UINT msg) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& m : seen) n += m.first == msg;
    return n;
  }
  // chatTexts is kept on purpose of the waits: a text seen once stays seen, which is why Settle()
  // numbers its lines instead of repeating one.
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
    uploads.clear();
  }
  std::mutex mutex;
  std::vector<std::pair<UINT, WPARAM>> seen;
  std::vector<std::string> chatTexts;
  bool holdUploads = false;  // UI thread only
  std::vector<UploadStatusMsg> uploads;
};

std::atomic<HWND> gRtcTarget{nullptr};
// The main window's part: the wrapper's events go to the classroom as messages.
void PostRtcEvent(int code, void* record) {
  // The event code is used directly as the window message number. The record goes with the message
  // once it is posted; with no target, or when posting fails, nobody would receive it, so it is
  // freed here.
  HWND target = gRtcTarget.load();
  if (!target || !::SOUI::PostMessage(target, static_cast<UINT>(code), 0, reinterpret_cast<LPARAM>(record)))
    OrvexFreeRecord(code, record);
}

// Each test gets a real classroom window joined to the fixture's connection manager and to the
// wrapper's fake. Tests act through window messages, socket events or clicks, pump the UI thread,
// then look at the controls, at the room's fields and at what left through the socket, the HTTP
// service or the wrapper.
class ClassroomLessonTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so the failure has to be
    // checked before anything is built on it.
    if (HasFatalFailure()) return;
    orvexfake::Reset();
    WebSocketConnectTesting::resetLastLessonUid();
    gNow = 1700000000;
    WhiteBoardDlgTesting::SetClock(&FakeNow);
    testsupport::writeFile(programFolder + "/config.json", "{\"url\":\"\"}");
    // The control classes are registered before Create(), because the window's layout can build
    // only controls whose classes are already known.
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    ASSERT_NE(room.Create(nullptr), nullptr) << GetLastUiError();
    // The room gets a plain pointer while the fixture keeps the manager. It is set before
    // WM_INITDIALOG is sent by hand, so the initialisation already finds it, and TearDown clears
    // it before the base class takes the fixture apart.
    room.m_pConnectManager = manager.get();
    room.SendMessage(WM_INITDIALOG);
    Pump();
    gRtcTarget = room.m_hWnd;
    ASSERT_EQ(Orvex_Init(&PostRtcEvent), 0);
  }
  void TearDown() override {
    // The sources of new messages are cut first: the wrapper's target, then the socket listener,
    // then the room's way to the manager. What is already queued is drained while the window still
    // exists to receive it, and the window is destroyed after that.
    gRtcTarget = nullptr;
    if (manager) manager->setWebSockectListener(nullptr);
    room.m_pConnectManager = nullptr;
    Drain();
    if (room.IsWindow()) room.DestroyWindow();
    ResetBoardStateForTesting();
    WhiteBoardDlgTesting::SetClock(nullptr);
    DialogTest::TearDown();
  }

  // The user and the lesson as the main window sets them, then the preparation.
  void Prepare(const char* role, const char* type, bool connect = false) {
    // The manager gets the user and lesson as JSON, the room gets the lesson as a fresh object, so
    // a test that prepares in a loop carries no lesson field over from the case before. A failing
    // ASSERT here leaves Prepare() but not the calling test.
    ASSERT_EQ(manager->setConnectInfo(UserJson(role).c_str(), LessonJson(type).c_str()), 0);
    room.m_lesson = LessonListNode::Lesson();
    room.m_lesson.uid = kLessonUid;
    room.m_lesson.type = type;
    room.m_lesson.duration = 45;
    room.m_lesson.subject = "Maths";
    room.m_lesson.startTime = 1700000000000;
    room.ShowWindow(SW_SHOW);
    room.InitLesson();
    if (connect) {
      // No "audio channel" at connection: the tests choose the path
      // themselves, and a late one would overwrite their choice.
      Json::Value silent;
      silent["lessonUID"] = kLessonUid;
      silent["name"] = "";
      ASSERT_TRUE(Control("POST", "socket/audio-channel", silent)["ok"].asBool());
      // The socket id is the channel's once the classroom handled "connected".
      const int connected = room.Count(kMsgConnected);
      // The listener has to be in place before connecting, or the "connected" event could pass
      // unheard. The count was taken beforehand, so a connection from earlier in the same test
      // does not end the wait.
      manager->setWebSockectListener(&room);
      manager->startConnect(false);
      ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgConnected) > connected; }));
      Pump();
      sid = manager->getSocktId();
    }
  }

  // A name that is not in the layout reads as not visible, whereas Text() below dereferences the
  // control and needs a name that exists.
  bool Visible(const char16_t* name) {
    SWindow* w = room.FindChildByName(name);
    return w && w->IsVisible();
  }
  std::u16string Text(const char16_t* name) { return room.FindChildByName(name)->GetWindowText(); }

  // A null body is sent as an empty string, which is what the GET requests rely on; anything else
  // goes out as JSON on one line.
  Json::Value Control(const std::string& method, const std::string& path, const Json::Value& body = Json::Value()) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Parse(standin.control(method, path, body.isNull() ? std::string() : Json::writeString(writer, body)));
  }
  // The payload becomes the single element of the event's argument list. A null payload is still
  // appended, so "lesson end" arrives with one null argument. The event goes to the socket in sid,
  // so that has to be the current connection.
  void Emit(const std::string& event, const Json::Value& payload) {
    Json::Value body;
    body["sid"] = sid;
    body["event"] = event;
    body["args"].append(payload);
    ASSERT_TRUE(Control("POST", "socket/emit", body)["ok"].asBool()) << event;
  }
  // Emits a chat line and waits for its own 1127: every event emitted before
  // it has been handled and posted.
  void Settle() {
    // The number makes the text unique, so an earlier line cannot satisfy the wait. The line also
    // adds one kMsgChatLine to the room's count, which tests that count chat lines have to
    // include.
    const std::string text = "settled " + std::to_string(++settles);
    Json::Value line;
    line["nickname"] = "Li";
    line["mobile"] = "13900000000";
    line["roule"] = "student";
    line["text"] = text;
    Emit("chat message", line);
    ASSERT_TRUE(PumpUntil([&] { return room.SawChatText(text); }));
  }
  // Frames the classroom sent that contain what, once a marker sent after them arrived.
  std::vector<std::string> SentSoFar(const std::string& what) {
    // The marker is written as a Socket.IO event packet ("42" and a JSON array) and numbered, so
    // an older marker does not stop the scan early. The whole frame list of the connection is read
    // again on every poll, hence the clear(). The result is therefore cumulative: a second call
    // also returns the frames that the first one found.
    const std::string marker = "42[\"marker\"," + std::to_string(++markers) + "]";
    EXPECT_TRUE(manager->sendMessage(marker.c_str()));
    std::vector<std::string> out;
    EXPECT_TRUE(PumpUntil([&] {
      out.clear();
      // The reply is held here: a range over a member of a temporary would
      // outlive the temporary.
      const Json::Value reply = Control("GET", "socket/frames?sid=" + sid + "&dir=in");
      for (const Json::Value& f : reply["frames"]) {
        const std::string frame = f["frame"].asString();
        if (frame == marker) return true;
        if (frame.find(what) != std::string::npos) out.push_back(frame);
      }
      return false;
    }));
    return out;
  }
  std::vector<std::string> WrapperCalls(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& c : orvexfake::Calls())
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }
  // The lesson started with these seconds elapsed at the server, now.
  void Started(int64_t elapsedSeconds = 0) {
    // The message carries milliseconds and is handled before SendMessage returns. The local start
    // is written afterwards, so the lesson clock counts from the current gNow whatever the handler
    // left in that field.
    room.SendMessage(kMsgLessonStarted, static_cast<WPARAM>(elapsedSeconds * 1000), 0);
    room.m_nLocalStart = gNow.load();
  }
  void Tick() { room.SendMessage(WM_TIMER, kLessonClockTimer, 0); }

  ObservedClassroom room;
  std::string sid;
  int markers = 0;
  int settles = 0;
};

TEST_F(ClassroomLessonTest, RoleAndKindDecideTheWindowAndWhatTheStartShows) {
  // Load type is 0 for the teacher, 1 for the student and 2 for other roles; kind is 1 for a
  // regular, 2 for a debug and 3 for a test lesson. The seller's row in a debug lesson shows that
  // the tools depend on both: there he gets the host's controls, elsewhere he just watches.
  struct Case {
    const char* role;
    const char* type;
    int loadType, kind;
    const char16_t* mode;
    bool clock;            // TeachTime shown after the start
    bool overLearn, intro; // end buttons after the start
    bool tools;            // drawing tools after the start
    bool pages;            // page buttons
    bool tabs;
    bool start;            // "开始上课" shown (usable until the lesson runs)
  } cases[] = {
      {"teacher", "regular", 0, 1, u"正式课", true, true, false, true, true, true, true},
      {"student", "regular", 1, 1, u"正式课", true, false, false, true, false, false, false},
      {"seller", "regular", 2, 1, u"正式课", true, false, false, false, false, false, false},
      {"seller", "test-lesson", 2, 3, u"测评课", true, false, true, false, false, false, false},
      {"seller", "debug-lesson", 2, 2, u"调试课", false, true, false, true, true, true, true},
      {"teacher", "test-lesson", 0, 3, u"测评课", true, true, false, true, true, true, true},
      {"watcher", "regular", 2, 1, u"正式课", true, false, false, false, false, false, false},
  };
  // The same window serves every row, so Prepare() also has to undo the previous start: after the
  // teacher's first row the tool window must be hidden again and the start button usable again.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.type);
    Prepare(c.role, c.type);
    EXPECT_EQ(room.m_LoadType, c.loadType);
    EXPECT_EQ(room.m_nLessonKind, c.kind);
    EXPECT_EQ(Text(u"TeachMode"), c.mode);
    EXPECT_EQ(Text(u"LearnText"), u"Maths");
    if (c.kind != 2) {
      EXPECT_EQ(Text(u"TeachTime"), u"00:45:00");
    }
    EXPECT_TRUE(Visible(u"load_window"));
    EXPECT_FALSE(Visible(u"tool_window"));
    EXPECT_FALSE(Visible(u"BtnLessonIntruduce"));
    EXPECT_EQ(room.m_pTabMain->IsDisabled(), !c.tabs);
    EXPECT_EQ(Visible(u"BtnLeft"), c.pages);
    EXPECT_EQ(room.IsWindowVisible(), TRUE);
    SWindow* start = room.FindChildByName(u"BtnStartLesson");
    // IsVisible(true) takes the parents into account as well. The button stays in view after the
    // start and is merely disabled.
    EXPECT_EQ(start->IsVisible(true), c.start);
    EXPECT_FALSE(start->IsDisabled());

    Started();
    EXPECT_EQ(start->IsVisible(true), c.start);
    EXPECT_TRUE(start->IsDisabled()) << "a running lesson is not started again";
    EXPECT_EQ(Visible(u"TeachTime"), c.clock);
    EXPECT_EQ(Visible(u"BtnOverLearn"), c.overLearn);
    EXPECT_EQ(Visible(u"BtnLessonIntruduce"), c.intro);
    EXPECT_EQ(Visible(u"tool_window"), c.tools);
    EXPECT_EQ(Board().bCanDraw, c.tools);
    EXPECT_FALSE(Visible(u"load_window"));
    EXPECT_TRUE(Visible(u"table_window"));
    EXPECT_EQ(room.m_nLessonRunning.load(), 1);
  }
}

TEST_F(ClassroomLessonTest, AnUnknownRoleInADebugLessonClosesTheWindow) {
  room.m_bLeaveRoom = true;
  // In a regular lesson the same role is accepted as an observer and the window stays open, as the
  // last row of the role table shows. In a debug lesson the window is hidden, with the kind
  // already set to 2.
  Prepare("watcher", "debug-lesson");
  Pump();
  EXPECT_FALSE(room.IsWindowVisible());
  EXPECT_EQ(room.m_nLessonKind, 2);
}

TEST_F(ClassroomLessonTest, ADebugLessonOpenedHereIsShownAsTheIntroduction) {
  {
    // The uid has a lock of its own, which every access in these tests takes. Because it equals
    // the uid of the lesson prepared next, the title becomes the introduction's instead of the
    // subject "Maths", and mode and clock stay hidden.
    std::lock_guard<std::mutex> lock(room.debugUidMutex_);
    room.m_strDebugLessonUid = kLessonUid;
  }
  Prepare("seller", "debug-lesson");
  EXPECT_EQ(Text(u"LearnText"), u"Tavira1对1课程介绍");
  EXPECT_FALSE(Visible(u"TeachMode"));
  EXPECT_FALSE(Visible(u"TeachTime"));
}

TEST_F(ClassroomLessonTest, ARecordedLessonIsPreparedForTheRecorder) {
  room.m_bRecordMode = true;
  room.m_recordLesson.uid = "rec-9";
  room.m_recordLesson.subject = "Interview";
  room.m_recordLesson.userId = "777";
  // Prepare() is not used here: no user or lesson is given to the manager, and uid, subject and
  // user id all come from m_recordLesson. The user id takes the place of the mobile, so "777" also
  // names the action log, 777.json in the program folder.
  room.InitRecordLesson();
  EXPECT_EQ(room.m_LoadType, 3);
  EXPECT_EQ(room.m_nLessonKind, 1);
  EXPECT_EQ(room.m_strLessonUid, "rec-9");
  EXPECT_EQ(room.m_strMobile, "777");
  EXPECT_EQ(Text(u"TeachTime"), u"00:00");
  EXPECT_EQ(Text(u"TeachMode"), u"正式课");
  EXPECT_TRUE(Visible(u"waitRecord"));
  EXPECT_FALSE(Visible(u"userInfoWindow"));
  EXPECT_FALSE(Visible(u"re-input"));
  EXPECT_EQ(room.m_strActionLogPath, programFolder + "/777.json");
  EXPECT_NE(room.m_ptrDataManager, nullptr);
}

TEST_F(ClassroomLessonTest, FiveFailedLessonInfoRetriesEndInTheStartFailedBox) {
  Json::Value failed;
  failed["code"] = 2;
  failed["message"] = "busy";
  Json::Value scripted;
  scripted["path"] = "/api/lesson/before-start-process";
  scripted["json"] = failed;
  // With 0 the scripted failure stays in force for all six requests instead of being used up by
  // the first.
  scripted["times"] = 0;
  ASSERT_TRUE(standin.script(scripted));
  Prepare("teacher", "regular");
  ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgStartFailed) == 1; }));
  Pump();
  EXPECT_EQ(RequestCount("/api/lesson/before-start-process"), 6);  // the first and five retries
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].first, u"开课请求失败!");
  EXPECT_FALSE(room.IsWindowVisible());
  // The close-lesson poll belongs to a lesson that was let in; after a failed start it must not
  // have asked even once.
  EXPECT_EQ(RequestCount("/api/lesson/close-lesson_judge"), 0);
}

TEST_F(ClassroomLessonTest, TheCloseLessonPollGoesOnUntilTheLessonIsClosed) {
  Prepare("teacher", "regular");
  // The first poll has to be answered before the script changes the reply; otherwise the closing
  // answer could go to it and the timer would prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return RequestCount("/api/lesson/close-lesson_judge") == 1; }));
  // A reply other than 1 changes nothing; the timer asks again.
  std::vector<int> pages;
  driver->WhenModal([&](SHostDialog& dlg) {
    auto& notice = static_cast<COverLessonDlg&>(dlg);
    pages.push_back(notice.m_type);
    EXPECT_EQ(notice.m_tipText, u"lesson closed");
    notice.EndDialog(IDOK);
  });
  Json::Value closed;
  closed["code"] = 1;
  closed["msg"] = "lesson closed";
  Script("/api/lesson/close-lesson_judge", closed);
  // The timer message is sent by hand, so the test does not wait out the poll's period. The answer
  // arrives later and opens the notice, whose callback had to be registered before this point to
  // close it. Page 16 answered with OK then hides the window.
  room.SendMessage(WM_TIMER, CWhiteBoardDlg::kCloseLessonPollTimer, 0);
  ASSERT_TRUE(PumpUntil([&] { return !pages.empty(); }));
  Pump();
  EXPECT_EQ(pages, std::vector<int>{16});
  EXPECT_FALSE(room.IsWindowVisible());
  EXPECT_TRUE(Boxes().empty());
}

// Answers that come on the service's threads are posted: a UI thread that is
// busy, or tearing the service down and joining those threads, must not hold
// them.
TEST_F(ClassroomLessonTest, WorkThreadAnswersDoNotWaitForTheUiThread) {
  Prepare("teacher", "regular");
  std::vector<int> pages;
  driver->WhenModal([&](SHostDialog& dlg) {
    pages.push_back(static_cast<COverLessonDlg&>(dlg).m_type);
    dlg.EndDialog(IDCANCEL);
  });
  // Both answers are delivered on a worker thread while this thread sits in wait_for() without
  // pumping messages. If either of them sent its message instead of posting it, the worker could
  // not return in that time. The reply's msg is an array here and a plain string in the poll test,
  // and both lead to page 16.
  auto delivered = std::async(std::launch::async, [&] {
    room.m_fnCloseLesson(CloseLessonInfo("{\"code\":1,\"msg\":[\"lesson closed\"]}"));
    room.onUserKicked(RemoteLogin());
  });
  const bool returned = delivered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Whatever happened, the worker is released before the test goes on.
  ASSERT_TRUE(PumpUntil([&] { return delivered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(returned);
  ASSERT_TRUE(PumpUntil([&] { return !pages.empty(); }));
  Pump();
  EXPECT_EQ(pages, std::vector<int>{16});
  // The notice was answered with IDCANCEL, so the classroom stays open, unlike in the poll test
  // where OK closes it.
  EXPECT_TRUE(room.IsWindowVisible());
}

TEST_F(ClassroomLessonTest, TheStartResultStartsTheClockOrShowsTheRefusal) {
  Prepare("teacher", "regular", true);
  // The server answers each start frame to the whole room; that answer is another test's.
  manager->setWebSockectListener(nullptr);
  Json::Value refused;
  refused["code"] = 3;
  refused["message"] = "no hours";
  Script("/api/lesson/deduct-points", refused);
  // The refusal is scripted for one request: this start uses it up, and the second one below gets
  // the service's normal success.
  manager->startLesson(room.m_fnStartLesson);
  ASSERT_TRUE(PumpUntil([&] { return !Boxes().empty(); }));
  EXPECT_EQ(Boxes()[0], std::make_pair(std::u16string(u"课时扣除失败"), std::u16string(u"开课")));
  EXPECT_EQ(room.m_nLessonRunning.load(), 0);

  // The clock moves 100 seconds past the preparation, which shows that the local start is taken
  // when the start succeeds. The tick then gives 2700 - 0 + 0 - 1 = 2699 seconds, shown as
  // 00:44:59.
  gNow = 1700000100;
  manager->startLesson(room.m_fnStartLesson);
  ASSERT_TRUE(PumpUntil([&] { return room.m_nLessonRunning.load() == 1; }));
  EXPECT_EQ(room.m_nLocalStart.load(), 1700000100);
  EXPECT_EQ(room.m_nServerElapsed, 0);
  Tick();
  EXPECT_EQ(Text(u"TeachTime"), u"00:44:59");
}

TEST_F(ClassroomLessonTest, TheLessonStartEventStartsEveryoneButTheTeacherOnZero) {
  // The time is in milliseconds and kept in seconds: 125000 gives 125. 4294967296 + 7000 is 2^32
  // more than 7000, so its low 32 bits give 7. Zero is ignored for load type 0 alone, and a value
  // that is not a number starts nothing.
  struct Case {
    int loadType;
    Json::Value time;
    bool starts;
    int64_t serverElapsed;
  } cases[] = {
      {0, Json::Value(0), false, 0},
      {1, Json::Value(0), true, 0},
      {2, Json::Value(0), true, 0},
      {0, Json::Value(Json::Int64(125000)), true, 125},
      // Only the low 32 bits of the milliseconds arrive.
      {1, Json::Value(Json::Int64(4294967296LL + 7000)), true, 7},
      {0, Json::Value("soon"), false, 0},
  };
  Prepare("teacher", "regular", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.loadType) + " " + c.time.toStyledString());
    room.m_LoadType = c.loadType;
    // The start is zeroed and the clock moved on for each case, so a start left over from the
    // previous case can pass neither for "did not start" nor for "started now".
    room.m_nLocalStart = 0;
    gNow += 10;
    room.Forget();
    Emit("lesson start", c.time);
    // Settle() guarantees that the room has dealt with the event, and Pump() then handles messages
    // still queued, so a count of 0 means that no start was posted rather than that it is late.
    Settle();
    Pump();
    EXPECT_EQ(room.Count(kMsgLessonStarted), c.starts ? 1 : 0);
    EXPECT_EQ(room.m_nLocalStart.load(), c.starts ? gNow.load() : 0);
    // m_nServerElapsed is not reset between the cases, so after one that does not start it can
    // still hold an earlier value.
    if (c.starts) {
      EXPECT_EQ(room.m_nServerElapsed, c.serverElapsed);
    }
  }
}

TEST_F(ClassroomLessonTest, TheHostTurnsThePageWithTheButtonOnTheToolBarAndTheOtherSideIsTold) {
  Prepare("teacher", "regular", true);
  Started();
  // The document's id 7 has to match m_nCurPPTId below, which selects the document that the page
  // buttons act on. Two pages with the first one current leave exactly one step forward.
  auto doc = room.m_ptrPowerPointMgr->GetOrCreatePowerPoint("slides-7", "addr/slides-7", 7, 2, 1.5);
  for (int i = 0; i < 2; ++i) doc->AddPage(i);
  doc->m_nPageCount = 2;
  doc->m_nCurPageIndex = 0;
  room.m_ptrPowerPointMgr->m_nCurPPTId = 7;
  SWindow* next = room.FindChildByName(u"BtnRightSwitch");
  ASSERT_TRUE(next->IsVisible(true)) << "the page controls are part of the running lesson's tool bar";
  ASSERT_TRUE(driver->ClickAt(room.m_hWnd, next->GetWindowRect().CenterPoint()));
  Pump();
  // The page index counts from 0 and the page field from 1: one step takes the index from 0 to 1
  // and the field to "2", while the frame to the other side carries the index, 1.
  EXPECT_EQ(doc->m_nCurPageIndex, 1);
  EXPECT_EQ(Text(u"switchEidit"), u"2");
  // The switch leaves through the whiteboard's send queue, a thread of its own.
  std::string sent;
  // SentSoFar() does not fit here. Its marker is sent directly and could overtake a frame still
  // waiting in the queue, so the scan would end without the switch; the frames are polled until it
  // appears.
  ASSERT_TRUE(PumpUntil([&] {
    const Json::Value reply = Control("GET", "socket/frames?sid=" + sid + "&dir=in");
    for (const Json::Value& f : reply["frames"])
      if (f["frame"].asString().find("!switch-slide") != std::string::npos) sent = f["frame"].asString();
    return !sent.empty();
  })) << "the other side was not told";
  EXPECT_NE(sent.find("\"!switch-slide\",[1]"), std::string::npos) << sent;
}

TEST_F(ClassroomLessonTest, AReconnectToARunningLessonGivesBackTheToolsWithoutAnotherStart) {
  Prepare("teacher", "regular", true);
  manager->startLesson(room.m_fnStartLesson);
  ASSERT_TRUE(PumpUntil([&] { return room.m_nLessonRunning.load() == 1; }));
  // The room runs once the server has answered the start; a link closed
  // before that takes the start frame with it.
  ASSERT_TRUE(PumpUntil([&] {
    const Json::Value out = Control("GET", "socket/frames?sid=" + sid + "&dir=out");
    for (const Json::Value& f : out["frames"])
      if (f["frame"].asString().find("\"lesson start\"") != std::string::npos) return true;
    return false;
  })) << "the server did not answer the start";
  Pump();
  ASSERT_TRUE(Visible(u"tool_window") && Visible(u"table_window"));
  // The second round shows that a connection which is itself a reconnect recovers as well. Both
  // counts are taken before the close, so the waits need a new "connected" and a new start
  // message, although startLesson() is not called again.
  for (int reconnect = 1; reconnect <= 2; ++reconnect) {
    SCOPED_TRACE(reconnect);
    const int connected = room.Count(kMsgConnected);
    const int started = room.Count(kMsgLessonStarted);
    Json::Value close;
    close["sid"] = sid;
    close["how"] = "close";
    ASSERT_TRUE(Control("POST", "socket/close", close)["ok"].asBool());
    ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgConnected) > connected; })) << "no reconnect";
    ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgLessonStarted) > started; }))
        << "the running lesson was not announced to the returning client";
    Pump();
    EXPECT_TRUE(Visible(u"tool_window"));
    EXPECT_TRUE(Visible(u"table_window"));
    EXPECT_TRUE(Board().bCanDraw);
    // The new connection has an id of its own, and the next round's close has to name it.
    sid = manager->getSocktId();
  }
}

TEST_F(ClassroomLessonTest, TheClockShowsRemainingTimeAndOvertime) {
  Prepare("student", "regular");
  Started();
  // The red look and the alarm begin below five minutes, so 300 is still normal and 299 is red;
  // the overtime warning begins at 0. The 300 after the negative rows checks that both are taken
  // back. The last row is 90061 seconds: 25 hours wrap at 24, so 01:01:01 is shown.
  struct Case {
    int64_t remaining;
    const char16_t* text;
    bool warning;
    bool red;
  } cases[] = {
      {2700 - 1, u"00:44:59", false, false}, {300, u"00:05:00", false, false}, {299, u"00:04:59", false, true},
      {1, u"00:00:01", false, true},         {0, u"00:00:00", true, true},     {-1, u"-00:00:01", true, true},
      {-3661, u"-01:01:01", true, true},     {300, u"00:05:00", false, false},
      {25 * 3600 + 61, u"01:01:01", false, false},
  };
  const int64_t start = room.m_nLocalStart.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining);
    // remaining = 45 * 60 - 0 + start - now - 1
    gNow = start + 2700 - 1 - c.remaining;
    // For 299 the clock stands at start + 2400, and the tick calculates 2700 - 2400 - 1 = 299,
    // shown as 00:04:59 in red.
    Tick();
    EXPECT_EQ(Text(u"TeachTime"), c.text);
    EXPECT_EQ(Visible(u"warning"), c.warning);
    EXPECT_EQ(room.m_pTeachTime->GetAttribute(u"colorText"), c.red ? u"#ff0000" : u"#666666");
    EXPECT_EQ(Visible(u"timeout"), c.red);
    EXPECT_EQ(Visible(u"static_alarm"), !c.red);
  }
  EXPECT_EQ(Text(u"warning"), u"课程已超时，如需继续上课，请重新开课（超过30分钟，系统将自动结束课程）");
}

TEST_F(ClassroomLessonTest, TheOvertimeAlarmTurnsItsFramesOnlyWhileItShows) {
  Prepare("student", "regular");
  Started();
  const int64_t start = room.m_nLocalStart.load();
  const auto frame = [&] { return room.FindChildByName(u"timeout")->GetAttribute(u"skin"); };
  gNow = start + 2700 - 1 - 299;
  Tick();
  ASSERT_TRUE(Visible(u"timeout"));
  // The frame is checked first and then advanced, so five checks cover all four pictures and the
  // wrap to the first. The loop ends with one more advance, which takes the alarm past its first
  // picture before it is hidden.
  for (const char16_t* next : {u"skin_alarm1", u"skin_alarm2", u"skin_alarm3", u"skin_alarm4", u"skin_alarm1"}) {
    EXPECT_EQ(frame(), next);
    driver->AdvanceClock(CWhiteBoardDlg::kAlarmFrameMs);
  }
  // Back to the normal look (more time given): the frames stand still.
  gNow = start + 2700 - 1 - 600;
  Tick();
  EXPECT_FALSE(Visible(u"timeout"));
  const std::u16string still = frame();
  driver->AdvanceClock(CWhiteBoardDlg::kAlarmFrameMs * 3);
  EXPECT_EQ(frame(), still);
  // Shown again, it starts from its first frame.
  gNow = start + 2700 - 1 - 10;
  Tick();
  EXPECT_EQ(frame(), u"skin_alarm1");
}

TEST_F(ClassroomLessonTest, OnlyTheTeachersClockEndsTheLessonOnceAfterHalfAnHourOver) {
  Prepare("teacher", "regular", true);
  // The server answers the end to the whole room; that answer is another test's.
  manager->setWebSockectListener(nullptr);
  // The student's clock first: the teacher's end is sent once, whoever ran before.
  for (int loadType : {1, 0}) {
    SCOPED_TRACE(loadType);
    room.m_LoadType = loadType;
    Started();
    // Read again on each pass, because the pass before left gNow far ahead and Started() takes its
    // start from there.
    const int64_t start = room.m_nLocalStart.load();
    // The end goes out on the first tick past half an hour over, not on the half hour itself.
    for (int64_t remaining : {-1800LL, -1801LL, -1802LL, -5000LL}) {
      SCOPED_TRACE(remaining);
      gNow = start + 2700 - 1 - remaining;
      Tick();
      // At -1800 the clock reads start + 4499 and nothing is sent; one second later the end goes
      // out. As SentSoFar() counts from the start of the connection, the 1 at -1802 and -5000
      // means that no second end followed. The student's clock sends none at all.
      EXPECT_EQ(SentSoFar("lesson end").size(), loadType == 0 && remaining <= -1801 ? 1u : 0u);
    }
  }
}

TEST_F(ClassroomLessonTest, EnterSendsTheChatLineOrJumpsThePageForTheHostOnly) {
  // Enter in the page field is consumed for every role listed but posts a jump for the teacher
  // alone; in the chat field it posts the line to send. Another key, or Enter with the focus
  // elsewhere, is left to normal handling.
  struct Case {
    const char* role;
    const char16_t* focus;  // null: nothing focused
    UINT key;
    BOOL consumed;
    UINT posted;  // 0: nothing
  } cases[] = {
      {"teacher", u"switchEidit", 13, TRUE, kMsgJumpPage},
      {"student", u"switchEidit", 13, TRUE, 0},
      {"seller", u"switchEidit", 13, TRUE, 0},
      {"student", u"re-input", 13, TRUE, kMsgSendChat},
      {"teacher", u"re-input", 'A', FALSE, 0},
      {"teacher", u"BtnLeaveRoom", 13, FALSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + SStringW(c.focus).ToUtf8());
    Prepare(c.role, "regular");
    Pump();
    // Drops what the preparation and the previous case noted, so the counts below belong to this
    // key press. The Pump() before it lets late messages arrive first.
    room.Forget();
    SWindow* focus = room.FindChildByName(c.focus);
    ASSERT_NE(focus, nullptr);
    room.SetFocusSwnd(focus->GetSwnd());
    MSG msg;
    msg.hwnd = room.m_hWnd;
    msg.message = WM_KEYDOWN;
    msg.wParam = c.key;
    // The key goes straight into PreTranslateMessage, not through the queue. What it causes is
    // posted, so the counts are read after the next Pump().
    EXPECT_EQ(room.PreTranslateMessage(&msg), c.consumed);
    Pump();
    EXPECT_EQ(room.Count(kMsgJumpPage), c.posted == kMsgJumpPage ? 1 : 0);
    EXPECT_EQ(room.Count(kMsgSendChat), c.posted == kMsgSendChat ? 1 : 0);
  }
  MSG up;
  up.message = WM_KEYUP;
  up.wParam = 13;
  EXPECT_EQ(room.PreTranslateMessage(&up), FALSE);
}

TEST_F(ClassroomLessonTest, TheEndAndLeaveButtonsAskFirst) {
  // endFrames is a running total. Cancel sends nothing, OK on page 0 sends the first end, and OK
  // on page 9 leaves the total at 1, because it opens a debug lesson instead of ending this one.
  struct Case {
    int loadType, kind;
    const char16_t* button;
    int page;
    int answer;
    size_t endFrames;  // "lesson end" frames sent so far
  } cases[] = {
      {0, 1, u"BtnOverLearn", 0, IDCANCEL, 0},
      {0, 1, u"BtnOverLearn", 0, IDOK, 1},
      {2, 3, u"BtnLessonIntruduce", 9, IDOK, 1},
  };
  Prepare("teacher", "regular", true);
  // The server answers the end to the whole room; that answer is another test's.
  manager->setWebSockectListener(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(SStringW(c.button).ToUtf8());
    // Role and kind are set directly, without another Prepare(), so the connection and its frame
    // list carry on. Started() then shows the end button that belongs to the new pair.
    room.m_LoadType = c.loadType;
    room.m_nLessonKind = c.kind;
    Started();
    std::vector<int> pages;
    driver->WhenModal([&pages, answer = c.answer](SHostDialog& dlg) {
      pages.push_back(static_cast<COverLessonDlg&>(dlg).m_type);
      dlg.EndDialog(answer);
    });
    ASSERT_TRUE(driver->Click(room.m_hWnd, c.button));
    Pump();
    EXPECT_EQ(pages, std::vector<int>{c.page});
    EXPECT_EQ(SentSoFar("lesson end").size(), c.endFrames);
  }
  // The test lesson's seller opened a debug lesson instead: the callback
  // keeps it and asks the channel for it.
  const auto kept = [&] {
    std::lock_guard<std::mutex> lock(room.debugUidMutex_);
    return room.m_strDebugLessonUid;
  };
  // The uid comes with the service's answer, some time after the click, so the test waits for it.
  // The request for the channel has to be there once the uid is kept.
  ASSERT_TRUE(PumpUntil([&] { return !kept().empty(); }));
  EXPECT_EQ(kept(), std::string("debug-") + kLessonUid);
  EXPECT_EQ(SentSoFar("go debug lesson").size(), 1u);
  EXPECT_EQ(RequestCount("/api/lesson/open-debug-lesson"), 1);
  manager->setWebSockectListener(nullptr);
  manager->stopConnect();

  // Nothing of the live lesson shows the leave button; it is shown here to be clicked.
  room.FindChildByName(u"BtnLeaveRoom")->SetVisible(TRUE, TRUE);
  std::vector<int> pages;
  for (bool record : {false, true}) {
    room.m_bRecordMode = record;
    // OK hides the window in each round, so it has to be shown again before the next click. A live
    // lesson asks with page 3, record mode with page 12.
    room.ShowWindow(SW_SHOW);
    driver->WhenModal([&](SHostDialog& dlg) {
      pages.push_back(static_cast<COverLessonDlg&>(dlg).m_type);
      dlg.EndDialog(IDOK);
    });
    ASSERT_TRUE(driver->Click(room.m_hWnd, u"BtnLeaveRoom"));
    Pump();
    EXPECT_FALSE(room.IsWindowVisible());
  }
  EXPECT_EQ(pages, (std::vector<int>{3, 12}));
}

TEST_F(ClassroomLessonTest, TheLessonEndLeavesTheCallAndReportsTheVoiceUpload) {
  struct Case {
    // Channel 1 is the wrapper's path: the end calls Orvex_LeaveRoom and leaves the peer slots
    // alone. On channel 0 it is the reverse: no wrapper call, and the slots are freed with their
    // client ids emptied.
    int channel;
    bool voiceFile;
  } cases[] = {{1, false}, {0, true}};
  Prepare("student", "regular", true);
  room.holdUploads = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    room.m_nStudentOnline = 1;
    room.m_nAVChannelType = c.channel;
    {
      std::lock_guard<std::mutex> lock(room.m_peerLock);
      room.m_peerVideoWnds[1].used = true;
      std::snprintf(room.m_peerVideoWnds[1].clientId, sizeof room.m_peerVideoWnds[1].clientId, "peer-x");
      room.m_wertcpeer[1].used = true;
      std::snprintf(room.m_wertcpeer[1].clientId, sizeof room.m_wertcpeer[1].clientId, "peer-x");
    }
    // The recording is looked for under the data folder by the lesson's uid. The file is created
    // or removed for each case, so neither depends on what was there before.
    const std::string voice = manager->getDataFolder() + kLessonUid;
    if (c.voiceFile)
      testsupport::writeFile(voice, "ID3");
    else
      std::remove(voice.c_str());
    orvexfake::Reset();
    room.Forget();
    // The library reports one end per lesson uid and process; each case is a first end.
    WebSocketConnectTesting::resetLastLessonUid();
    Emit("lesson end", Json::Value());
    ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgUploadStatus) >= 1; }));
    EXPECT_EQ(room.m_nStudentOnline.load(), 0);
    EXPECT_EQ(WrapperCalls("Orvex_LeaveRoom").size(), c.channel == 1 ? 1u : 0u);
    {
      std::lock_guard<std::mutex> lock(room.m_peerLock);
      EXPECT_EQ(room.m_peerVideoWnds[1].used, c.channel == 1);
      EXPECT_EQ(room.m_wertcpeer[1].used, c.channel == 1);
      EXPECT_EQ(std::string(room.m_wertcpeer[1].clientId), c.channel == 1 ? "peer-x" : "");
    }
    // The uploads list is filled in the window procedure under this lock. With a voice file the
    // first report may be at any stage, so just its type is checked.
    std::lock_guard<std::mutex> lock(room.mutex);
    ASSERT_FALSE(room.uploads.empty());
    EXPECT_EQ(room.uploads[0].fileType, ConnectManager::UPLOAD_AUDIO_EVENT);
    // Without a voice file the one finished upload is reported at once.
    if (!c.voiceFile) {
      EXPECT_EQ(room.uploads.size(), 1u);
      EXPECT_EQ(room.uploads[0].status, ConnectManager::UPLOAD_STATUS_DONE);
      EXPECT_EQ(room.uploads[0].progress, 100);
    }
  }
}

TEST_F(ClassroomLessonTest, TheLessonLogIsSentOncePerOpeningAsValidJson) {
  Prepare("teacher", "regular");
  // The quotes and the backslash have to survive as data inside JSON that is itself a form field.
  // If they were not escaped, Parse() would return a string and the isArray() check would fail.
  room.m_lesson.subject = "Say \"hi\" \\ now";
  room.m_strSubject = room.m_lesson.subject.toString();
  room.m_nAVChannelType = 1;
  // The second message must not cause a second request. Closing the room arms the log again, so
  // the message after OnClose() sends one more, which makes two in all.
  room.SendMessage(kMsgLessonInfo, 0, 0);
  room.SendMessage(kMsgLessonInfo, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return RequestCount("/api/client_log/update") >= 1; }));
  const Json::Value sent = Parse(Fields(Requests("/api/client_log/update")[0])["data"].asString());
  ASSERT_TRUE(sent.isArray()) << Fields(Requests("/api/client_log/update")[0]);
  EXPECT_EQ(sent[0]["detail"].asString(),
            std::string("name:Zhang,lessonID:") + kLessonUid +
                ",Subject:Say \"hi\" \\ now,role:teacher,mobile:13800000001,lessonTime:2023/11/14 22:13:20,"
                "lessonType:regular,clientVer:" + GetFileVersionString() + ",channleType:1");

  room.m_bLeaveRoom = true;
  room.OnClose();
  room.SendMessage(kMsgLessonInfo, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return RequestCount("/api/client_log/update") >= 2; }));
  // The wait above ends at the second request; draining first gives a surplus third one the chance
  // to show up in the count.
  Drain();
  EXPECT_EQ(RequestCount("/api/client_log/update"), 2);
}

TEST_F(ClassroomLessonTest, AKnownMobileWithANewSocketIsAnnouncedAgain) {
  Prepare("teacher", "regular", true);
  // A repeated mobile with the same socket is silent, and a new socket makes it news again.
  // Another user's disconnect is announced; one that carries the own number is not.
  struct Step {
    const char* event;
    const char* mobile;
    const char* socket;
    bool announced;
  } steps[] = {
      {"user connect", "13900000009", "s1", true},
      {"user connect", "13900000009", "s1", false},
      {"user connect", "13900000009", "s2", true},
      {"user disconnect", "13900000009", "s2", true},
      {"user disconnect", kOwnMobile, "s0", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.event) + " " + s.socket);
    room.Forget();
    Json::Value user;
    user["name"] = "Li";
    user["mobile"] = s.mobile;
    user["role"] = "student";
    user["socketId"] = s.socket;
    Emit(s.event, user);
    Settle();
    // One chat line is Settle()'s own, so an announced event makes two and a silent one leaves
    // one.
    EXPECT_EQ(room.Count(kMsgChatLine), s.announced ? 2 : 1);
  }
  {
    // The disconnect of s2 did not remove its entry, and the disconnect with the own number did
    // not replace the real socket id with "s0".
    std::lock_guard<std::mutex> lock(room.m_userTableMutex);
    // The own entry is the classroom's own socket, kept since "connected".
    EXPECT_EQ(room.m_userTable, (std::map<std::string, std::string>{{kOwnMobile, sid}, {"13900000009", "s2"}}));
  }
}

TEST_F(ClassroomLessonTest, ALeavingUserFreesItsPeerPanelOnThePeerPathOnly) {
  Prepare("seller", "regular", true);
  // Channel 1 comes first and must leave both panels taken. On channel 0 the panel is found by
  // comparing the user's id with clientId, so "peer-b" frees slot 2 and slot 1 stays in use.
  for (int channel : {1, 0}) {
    room.m_nAVChannelType = channel;
    {
      std::lock_guard<std::mutex> lock(room.m_peerLock);
      room.m_peerVideoWnds[1].used = true;
      std::snprintf(room.m_peerVideoWnds[1].clientId, sizeof room.m_peerVideoWnds[1].clientId, "peer-a");
      room.m_peerVideoWnds[2].used = true;
      std::snprintf(room.m_peerVideoWnds[2].clientId, sizeof room.m_peerVideoWnds[2].clientId, "peer-b");
    }
    Json::Value user;
    user["id"] = "peer-b";
    user["mobile"] = "13900000009";
    user["role"] = "student";
    Emit("user leave room", user);
    Settle();
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    EXPECT_TRUE(room.m_peerVideoWnds[1].used);
    EXPECT_EQ(room.m_peerVideoWnds[2].used, channel != 0);
    EXPECT_EQ(std::string(room.m_peerVideoWnds[2].clientId), channel != 0 ? "peer-b" : "");
  }
}

TEST_F(ClassroomLessonTest, AvatarsFollowTheRoleAndAnEmptyPathShowsTheDefault) {
  const std::string picture = programFolder + "/peer.png";
  testsupport::writeFile(picture, "");
  const std::u16string def = room.m_strDefaultAvatar;
  const std::u16string peer = SStringW::FromUtf8("file:///" + picture.substr(1));
  // Tag 1 marks the teacher's picture and tag 2 the student's, so the same tag fills the own side
  // for one role and the other side for the other. In a test lesson, and for an observer, both
  // sides show the default even when a path is given.
  struct Case {
    const char* role;
    const char* type;
    const char* path;
    int tag;
    std::u16string own, other;
  } cases[] = {
      {"teacher", "regular", "", 2, u"", def},
      {"teacher", "regular", picture.c_str(), 2, u"", peer},
      {"teacher", "regular", picture.c_str(), 1, peer, u""},
      {"student", "regular", picture.c_str(), 1, u"", peer},
      {"student", "regular", picture.c_str(), 2, peer, u""},
      {"teacher", "test-lesson", picture.c_str(), 2, def, def},
      {"seller", "regular", picture.c_str(), 1, def, def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.type + " " + c.path + " " + std::to_string(c.tag));
    Prepare(c.role, c.type);
    Pump();
    // Both are emptied first, so an empty string afterwards means that the message left that side
    // untouched.
    room.m_strOwnAvatar.clear();
    room.m_strPeerAvatar.clear();
    // The string is allocated for the message and handed over with it; the test does not free it.
    // SendMessage returns after the handling, so the result can be checked at once.
    room.SendMessage(kMsgAvatar, reinterpret_cast<WPARAM>(new std::string(c.path)), c.tag);
    EXPECT_EQ(room.m_strOwnAvatar, c.own);
    EXPECT_EQ(room.m_strPeerAvatar, c.other);
  }
}

TEST_F(ClassroomLessonTest, AnObserverFillsItsPanelsInArrivalOrder) {
  Prepare("seller", "regular");
  room.m_nAVChannelType = 1;
  const HWND small = room.m_smallVedioPanle->GetRealHwnd();
  const HWND big = room.m_bigVedioPanle->GetRealHwnd();
  ASSERT_TRUE(small && big && small != big);
  orvexfake::Reset();
  // The fake was just reset, so the callback is registered again; this call is therefore the first
  // entry in the expected list.
  ASSERT_EQ(Orvex_Init(&PostRtcEvent), 0);
  const auto frame = [&](unsigned uid) {
    ASSERT_TRUE(orvexfake::RaiseUser(ORVEX_EVENT_FIRST_REMOTE_VIDEO, uid));
    Pump();
  };
  frame(1);          // the teacher first: the small panel
  frame(1000001);    // the student: the big panel
  frame(5);          // a third in range: no panel left
  frame(150000);     // another observer's uid: never a panel
  frame(1);          // a known uid keeps its panel
  ASSERT_TRUE(orvexfake::RaiseUser(ORVEX_EVENT_USER_OFFLINE, 1000001));
  Pump();
  frame(5);          // the student's panel is free again
  ASSERT_TRUE(orvexfake::RaiseUser(ORVEX_EVENT_JOIN_SUCCESS, 123456));
  Pump();
  // Six frames give four panel calls: uid 5 finds both panels taken the first time, and 150000 is
  // outside the uids that get one. After the student goes offline, uid 5 gets the big panel.
  // Joining as an observer sets up no local video and mutes the own camera and microphone.
  EXPECT_EQ(WrapperCalls("Orvex_"),
            (std::vector<std::string>{"Orvex_Init", "Orvex_SetupRemoteVideo " + Hex(small) + " 1",
                                      "Orvex_SetupRemoteVideo " + Hex(big) + " 1000001",
                                      "Orvex_SetupRemoteVideo " + Hex(small) + " 1",
                                      "Orvex_SetupRemoteVideo " + Hex(big) + " 5", "Orvex_MuteLocalVideo 1",
                                      "Orvex_MuteLocalAudio 1"}));
}

TEST_F(ClassroomLessonTest, TheTwoPartiesPutTheirOwnCameraBigAndTheOtherSmall) {
  for (const char* role : {"teacher", "student"}) {
    SCOPED_TRACE(role);
    Prepare(role, "debug-lesson");
    for (int channel : {0, 1}) {
      room.m_nAVChannelType = channel;
      orvexfake::Reset();
      ASSERT_EQ(Orvex_Init(&PostRtcEvent), 0);
      // All three events are raised before the Pump(), which then handles them in the order
      // posted. The join puts the own camera on the big panel, the remote frame goes to the small
      // one, and going offline adds no setup call.
      ASSERT_TRUE(orvexfake::RaiseUser(ORVEX_EVENT_JOIN_SUCCESS, 1));
      ASSERT_TRUE(orvexfake::RaiseUser(ORVEX_EVENT_FIRST_REMOTE_VIDEO, 1000001));
      ASSERT_TRUE(orvexfake::RaiseUser(ORVEX_EVENT_USER_OFFLINE, 1000001));
      Pump();
      // Off the wrapper's path the events only free their records.
      EXPECT_EQ(WrapperCalls("Orvex_Setup"),
                channel == 0 ? std::vector<std::string>{}
                             : (std::vector<std::string>{
                                   "Orvex_SetupLocalVideo " + Hex(room.m_bigVedioPanle->GetRealHwnd()),
                                   "Orvex_SetupRemoteVideo " + Hex(room.m_smallVedioPanle->GetRealHwnd()) +
                                       " 1000001"}));
    }
  }
}

}  // namespace
