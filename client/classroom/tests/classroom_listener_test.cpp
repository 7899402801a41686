// The classroom as the lesson channel's listener: events come from the
// platform stand-in over a real connection, and what the classroom shows,
// sends and selects is read from the chat page's scripts, the stand-in's
// frames and the peer-connection library's state.
#include <atomic>
#include <mutex>

#include "chat_view.h"
#include "dialog_fixture.h"
#include "draw_panel.h"
#include "lm_controls.h"
#include "tool_palette.h"
#include "notice_windows.h"
#include "orvexsdk_fake.h"
#include "tandema.h"
#include "utilities.h"
#include "white_board_dlg.h"
#include "whiteboard_data_manager.h"
#include "draw_panel_testing.h"

namespace {

using namespace SOUI;
using namespace std::chrono_literals;
using dialogtest::kLessonUid;

constexpr const char* kOwnMobile = "13800000001";
constexpr const char* kPeerMobile = "13800000002";

std::string UserJson(const char* name, const char* role, const char* mobile) {
  return std::string("{\"_userData\":{\"name\":\"") + name + "\",\"role\":\"" + role + "\",\"mobile\":\"" + mobile +
         "\",\"password\":\"pw\",\"qq\":\"555\"}}";
}
std::string LessonJson() {
  return std::string("{\"uid\":\"") + kLessonUid + "\",\"type\":\"regular\",\"duration\":45,\"id\":501}";
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

std::string Md5(const char* text) {
  char out[33] = {};
  getMd5Str(text, out, sizeof out);
  return out;
}

// The string literals a chat script joins into the page's HTML ('+"..."+').
std::vector<std::string> Literals(const std::string& script) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = script.find("'+\"", at)) != std::string::npos) {
    const size_t end = script.find("\"+'", at + 2);
    if (end == std::string::npos) break;
    out.push_back(Parse("[" + script.substr(at + 2, end + 1 - (at + 2)) + "]")[0].asString());
    at = end + 1;
  }
  return out;
}

// One chat page line: which template, its index (-1 for a system line) and values.
struct Line {
  std::string side;  // "left", "right", "system"
  int index = -1;
  std::vector<std::string> values;
};
Line Decode(const std::string& script) {
  Line line;
  line.values = Literals(script);
  for (const char* side : {"left", "right"}) {
    const std::string mark = std::string("].className += 'img") + side + "'";
    const size_t at = script.find(mark);
    if (at == std::string::npos) continue;
    line.side = side;
    line.index = std::stoi(script.substr(script.rfind("img[", at) + 4));
  }
  if (line.side.empty()) line.side = "system";
  return line;
}

// The classroom with the messages it got recorded (any thread writes).
class ObservedClassroom : public CWhiteBoardDlg {
 public:
  BOOL ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, LRESULT& result, DWORD mapId = 0) override {
    if (msg == kMsgUploadButton || msg == kMsgSlideCommand || msg == kMsgConnected || msg == kMsgLeavePeer) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(msg, wp);
    }
    const BOOL handled = CWhiteBoardDlg::ProcessWindowMessage(hwnd, msg, wp, lp, result, mapId);
    if (msg == kMsgConnected) ++connectedHandled;
    return handled;
  }
  int Count(UINT msg) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& m : seen) n += m.first == msg;
    return n;
  }
  std::vector<WPARAM> Params(UINT msg) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<WPARAM> out;
    for (const auto& m : seen)
      if (m.first == msg) out.push_back(m.second);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<UINT, WPARAM>> seen;
  std::atomic<int> connectedHandled{0};
};

struct OpenListener : WebSocketConnect::WebSockectListener {
  std::atomic<int> opened{0};
  void onConnected() override { ++opened; }
};

// Another participant of the lesson with a connection of its own.
struct Peer {
  OpenListener listener;
  std::unique_ptr<ConnectManager> connect;
  ~Peer() {
    if (connect) connect->setWebSockectListener(nullptr);
  }
};

class ClassroomListenerTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    if (HasFatalFailure()) return;
    devicesFile = folder.path() + "/devices.json";
    testsupport::writeFile(devicesFile,
                           "{\"cameras\":[{\"name\":\"Cam A\",\"id\":\"cam-a\"},{\"name\":\"Cam B\",\"id\":\"cam-b\"}],"
                           "\"microphones\":[{\"name\":\"Mic A\",\"id\":\"mic-a\"},{\"name\":\"Mic B\",\"id\":\"mic-b\"}],"
                           "\"active_camera\":\"cam-b\",\"active_microphone\":\"\"}");
    setenv("TANDEMA_DEVICES", devicesFile.c_str(), 1);
    orvexfake::Reset();
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    ASSERT_NE(room.Create(nullptr), nullptr) << GetLastUiError();
    room.m_pConnectManager = manager.get();
    room.SendMessage(WM_INITDIALOG);
    room.m_strMobile = kOwnMobile;
    Pump();
    chat = room.m_pChatView ? room.m_pChatView : room.FindChildByName2<SCefWebView>(u"recvMessgae");
    ASSERT_NE(chat, nullptr);
    if (ChatPageLoadsAtOnce()) LoadChatPage();
  }
  virtual bool ChatPageLoadsAtOnce() const { return true; }
  // The chat page's document ends loading.
  void LoadChatPage() {
    browserfake::FakePage* page = engine->page(chat->GetHandler()->GetBrowser()->GetIdentifier());
    ASSERT_NE(page, nullptr);
    page->LoadEnd(200, "");
    Pump();
  }
  void TearDown() override {
    peers.clear();
    if (manager) manager->setWebSockectListener(nullptr);
    // Slide commands still queued load their pages through the classroom's
    // service client: it stops first (its threads joined, so no slot still
    // reads the pointer), then the classroom forgets it before the queue runs.
    manager.reset();
    room.m_pConnectManager = nullptr;
    Drain();
    if (room.IsWindow()) room.DestroyWindow();
    ResetBoardStateForTesting();
    unsetenv("TANDEMA_DEVICES");
    DialogTest::TearDown();
  }

  // Connects the classroom as that user and waits until it has handled "connected".
  std::string Connect(const char* role = "teacher", const char* name = "Zhang") {
    // No "audio channel" at connection: these tests choose the path
    // themselves, and a reconnect's channel would change it under them.
    Json::Value silent;
    silent["lessonUID"] = kLessonUid;
    silent["name"] = "";
    Control("POST", "socket/audio-channel", silent);
    const int handled = room.connectedHandled.load();
    EXPECT_EQ(manager->setConnectInfo(UserJson(name, role, kOwnMobile).c_str(), LessonJson().c_str()), 0);
    manager->setWebSockectListener(&room);
    manager->startConnect(false);
    EXPECT_TRUE(PumpUntil([&] { return room.connectedHandled.load() > handled; })) << "never connected";
    return manager->getSocktId();
  }

  Peer& Join(const char* name, const char* role, const char* mobile) {
    peers.push_back(std::make_unique<Peer>());
    Peer& p = *peers.back();
    p.connect = std::make_unique<ConnectManager>(standin.baseUrl().c_str());
    p.connect->setWebSockectListener(&p.listener);
    EXPECT_EQ(p.connect->setConnectInfo(UserJson(name, role, mobile).c_str(), LessonJson().c_str()), 0);
    p.connect->startConnect(false);
    EXPECT_TRUE(PumpUntil([&] { return p.listener.opened.load() > 0; })) << name << " never connected";
    return p;
  }

  Json::Value Control(const std::string& method, const std::string& path, const Json::Value& body = Json::Value()) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Parse(standin.control(method, path, body.isNull() ? std::string() : Json::writeString(writer, body)));
  }
  void Emit(const std::string& sid, const std::string& event, const Json::Value& payload) {
    Json::Value body;
    body["sid"] = sid;
    body["event"] = event;
    body["args"].append(payload);
    ASSERT_TRUE(Control("POST", "socket/emit", body)["ok"].asBool()) << event;
  }
  // Frames the stand-in got from sid (dir "in") or sent to it ("out").
  std::vector<std::string> Frames(const std::string& sid, const char* dir = "in") {
    std::vector<std::string> out;
    const Json::Value reply = Control("GET", "socket/frames?sid=" + sid + "&dir=" + dir);
    for (const Json::Value& f : reply["frames"])
      out.push_back(f["frame"].asString());
    return out;
  }
  // Frames from sid containing what, once a marker sent now has arrived
  // after everything the classroom's manager sent before it.
  std::vector<std::string> SentSoFar(const std::string& sid, const std::string& what) {
    const std::string marker = "42[\"marker\"," + std::to_string(++markers) + "]";
    EXPECT_TRUE(manager->sendMessage(marker.c_str()));
    std::vector<std::string> out;
    EXPECT_TRUE(PumpUntil([&] {
      out.clear();
      for (const std::string& f : Frames(sid)) {
        if (f == marker) return true;
        if (f.find(what) != std::string::npos) out.push_back(f);
      }
      return false;
    })) << "the marker never arrived";
    return out;
  }

  // User frames ("chat message", "whiteboard data") wait until the
  // connection's catch-up is in; SentSoFar's marker does not, so it can pass
  // them. Waits until count frames containing what have arrived.
  bool WaitSent(const std::string& sid, const std::string& what, int count) {
    return PumpUntil([&] {
      int n = 0;
      for (const std::string& f : Frames(sid)) n += f.find(what) != std::string::npos;
      return n >= count;
    });
  }

  // The chat page's lines since the last ClearCalls.
  std::vector<Line> Lines() {
    std::vector<Line> out;
    const std::string lead = std::to_string(chat->GetHandler()->GetBrowser()->GetIdentifier()) + " js ";
    for (const std::string& c : engine->calls())
      if (c.compare(0, lead.size(), lead) == 0) out.push_back(Decode(c.substr(lead.size(), c.rfind(" @") - lead.size())));
    return out;
  }
  bool WaitLines(size_t count) {
    return PumpUntil([&] { return Lines().size() >= count; });
  }
  // Emits a chat line and waits until the classroom shows it: the channel
  // has handled every event emitted before it.
  void Settle(const std::string& sid) {
    engine->ClearCalls();
    Json::Value line;
    line["nickname"] = "Li";
    line["mobile"] = kPeerMobile;
    line["roule"] = "student";
    line["text"] = "settled";
    Emit(sid, "chat message", line);
    EXPECT_TRUE(WaitLines(1));
    engine->ClearCalls();
  }
  void PostRecord(int kind, const char* role, bool offline, const char* name = "Li") {
    auto* record = new ChatLineRecord;
    record->nickname = name;
    record->mobile = kPeerMobile;
    record->role = role;
    record->kind = kind;
    record->offline = offline;
    ASSERT_TRUE(room.PostMessage(kMsgChatLine, reinterpret_cast<WPARAM>(record)));
  }

  std::string devicesFile;
  ObservedClassroom room;
  SCefWebView* chat = nullptr;
  std::vector<std::unique_ptr<Peer>> peers;
  int markers = 0;
};

TEST_F(ClassroomListenerTest, TheRoomsChatAndLiveLinesAreShownAsTypedInOrder) {
  Peer& student = Join("Li", "student", kPeerMobile);
  Peer& earlier = Join("Zhang", "teacher", kOwnMobile);  // this user in an earlier session
  ASSERT_TRUE(student.connect->sendChatMessage("it's"));
  ASSERT_TRUE(student.connect->sendChatMessage("C:\\dir\\"));
  // The room keeps lines in the order they reached it: the earlier session
  // speaks once it has heard the student.
  const std::string earlierSid = earlier.connect->getSocktId();
  auto chats = [&](const char* dir) {
    int n = 0;
    for (const std::string& f : Frames(earlierSid, dir)) n += f.find("\"chat message\"") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return chats("out") == 2; }));
  ASSERT_TRUE(earlier.connect->sendChatMessage("<img src=x onerror=alert(1)>"));
  ASSERT_TRUE(PumpUntil([&] { return chats("in") == 1; }));
  engine->ClearCalls();
  Connect();
  // After the catch-up the room says who is in already: the student, not
  // this user's earlier session. Presence lines take no index; the
  // student's live line comes next.
  ASSERT_TRUE(WaitLines(4));
  EXPECT_EQ(room.m_nStudentOnline.load(), 1);
  ASSERT_TRUE(student.connect->sendChatMessage("bye\nnow"));
  ASSERT_TRUE(WaitLines(5));
  PostRecord(1, "student", true);
  ASSERT_TRUE(WaitLines(6));
  EXPECT_EQ(room.m_nStudentOnline.load(), 0);

  const auto lines = Lines();
  struct Expected {
    std::string side;
    int index;
    std::string text;  // the last value: the HTML the line adds
    std::string name;  // left lines: the display name
  } expected[] = {
      {"left", 0, "it&#39;s", "Li_学生"},
      {"left", 1, "C:\\dir\\", "Li_学生"},
      {"right", 2, "&lt;img src=x onerror=alert(1)&gt;", ""},
      {"system", -1, "Li_学生已经上线", ""},
      {"left", 3, "bye<br>now", "Li_学生"},
      {"system", -1, "Li_学生已经离开房间", ""},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].side, expected[i].side);
    EXPECT_EQ(lines[i].index, expected[i].index);
    ASSERT_FALSE(lines[i].values.empty());
    EXPECT_EQ(lines[i].values.back(), expected[i].text);
    if (lines[i].side == "left") {
      EXPECT_EQ(lines[i].values[1], expected[i].name);
    }
    if (lines[i].side == "system") {
      EXPECT_EQ(lines[i].values.size(), 2u);  // time and text
    }
  }

  // With the student gone, starting the lesson waits for the student.
  int page = -1;
  driver->WhenModal([&](SHostDialog& dlg) {
    page = static_cast<COverLessonDlg&>(dlg).m_type;
    dlg.EndDialog(0);
  });
  driver->Click(room.m_hWnd, u"BtnStartLesson");
  Pump();
  EXPECT_EQ(page, 6);
}

// The room's catch-up can come before the chat page has loaded.
class ClassroomBeforeTheChatPageTest : public ClassroomListenerTest {
 protected:
  bool ChatPageLoadsAtOnce() const override { return false; }
};

TEST_F(ClassroomBeforeTheChatPageTest, LinesThatCameBeforeThePageShowOnceItHasLoadedInOrderAndOnce) {
  Peer& student = Join("Li", "student", kPeerMobile);
  ASSERT_TRUE(student.connect->sendChatMessage("first"));
  ASSERT_TRUE(student.connect->sendChatMessage("second"));
  const std::string studentSid = student.connect->getSocktId();
  ASSERT_TRUE(PumpUntil([&] {
    int n = 0;
    for (const std::string& f : Frames(studentSid)) n += f.find("\"chat message\"") != std::string::npos;
    return n == 2;
  }));
  engine->ClearCalls();
  const std::string sid = Connect();
  // Both lines of the catch-up have been handled once a third, live, one is.
  Json::Value live;
  live["nickname"] = "Li";
  live["mobile"] = kPeerMobile;
  live["roule"] = "student";
  live["text"] = "third";
  Emit(sid, "chat message", live);
  ASSERT_TRUE(PumpUntil([&] { return room.m_chatShown.size() == 3; }));
  // Run now, these would have gone into the blank document before the page.
  EXPECT_TRUE(Lines().empty());

  LoadChatPage();
  // A second load end of the page adds nothing.
  LoadChatPage();
  std::vector<std::pair<int, std::string>> shown;
  for (const Line& l : Lines())
    if (l.side == "left") shown.emplace_back(l.index, l.values.back());
  const std::vector<std::pair<int, std::string>> expected = {{0, "first"}, {1, "second"}, {2, "third"}};
  EXPECT_EQ(shown, expected);
  // Once the page is there, lines go to it at once.
  ASSERT_TRUE(student.connect->sendChatMessage("fourth"));
  const auto fourth = [&] {
    int n = 0;
    for (const Line& l : Lines()) n += l.side == "left" && l.values.back() == "fourth";
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return fourth() > 0; }));
  EXPECT_EQ(fourth(), 1);
}

TEST_F(ClassroomListenerTest, EachChatLineShowsOnceAfterAnyNumberOfReconnects) {
  Peer& student = Join("Li", "student", kPeerMobile);
  const std::string studentSid = student.connect->getSocktId();
  ASSERT_TRUE(student.connect->sendChatMessage("ok"));
  ASSERT_TRUE(student.connect->sendChatMessage("page 2"));
  ASSERT_TRUE(PumpUntil([&] {
    int n = 0;
    for (const std::string& f : Frames(studentSid)) n += f.find("\"chat message\"") != std::string::npos;
    return n == 2;
  }));
  engine->ClearCalls();
  std::string sid = Connect();
  ASSERT_TRUE(WaitLines(2));
  // An own line, and the student's "ok" again: the same text twice is two lines.
  room.FindChildByName(u"re-input")->SetWindowText(u"ok");
  room.SendMessage(kMsgSendChat);
  ASSERT_TRUE(student.connect->sendChatMessage("ok"));
  ASSERT_TRUE(WaitLines(4));
  ASSERT_TRUE(WaitSent(sid, "\"text\":\"ok\"", 1));
  ASSERT_EQ(SentSoFar(sid, "\"text\":\"ok\"").size(), 1u) << "the own line is in the room before the cut";

  for (int reconnect = 1; reconnect <= 3; ++reconnect) {
    SCOPED_TRACE(reconnect);
    const int handled = room.connectedHandled.load();
    Json::Value close;
    close["sid"] = sid;
    close["how"] = "close";
    ASSERT_TRUE(Control("POST", "socket/close", close)["ok"].asBool());
    ASSERT_TRUE(PumpUntil([&] { return room.connectedHandled.load() > handled; })) << "no reconnect";
    sid = manager->getSocktId();
    // Shown after everything the new connection got before it, the catch-up included.
    const std::string marker = "after reconnect " + std::to_string(reconnect);
    Json::Value line;
    line["nickname"] = "Li";
    line["mobile"] = kPeerMobile;
    line["roule"] = "student";
    line["text"] = marker;
    Emit(sid, "chat message", line);
    ASSERT_TRUE(PumpUntil([&] {
      const auto lines = Lines();
      return !lines.empty() && lines.back().values.back() == marker;
    }));
  }
  std::vector<std::pair<std::string, std::string>> shown;
  // The link's down and back notices are system lines; only chat lines count here.
  for (const Line& l : Lines())
    if (l.side != "system") shown.emplace_back(l.side, l.values.back());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"left", "ok"},     {"left", "page 2"},           {"right", "ok"},
      {"left", "ok"},     {"left", "after reconnect 1"}, {"left", "after reconnect 2"},
      {"left", "after reconnect 3"}};
  EXPECT_EQ(shown, expected);
}

TEST_F(ClassroomListenerTest, ConnectedShowsTheAreasOfTheRoleAndNotesTheOwnSocket) {
  struct Case {
    const char* role;
    int loadType, lessonKind;
    bool draws;
    const char* shown;  // of tool_window, table_window, add_lesson, load_window, lesson_student: 1 shown
  } cases[] = {
      {"teacher", 0, 1, false, "00100"},
      {"student", 1, 1, false, "00001"},
      {"seller", 2, 1, false, "01000"},
      {"seller", 2, 2, true, "11000"},
      {"other", 1, 1, true, "11000"},
  };
  const char16_t* areas[] = {u"tool_window", u"table_window", u"add_lesson", u"load_window", u"lesson_student"};
  room.ShowWindow(SW_SHOW);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + std::to_string(c.lessonKind));
    manager->stopConnect();
    room.m_LoadType = c.loadType;
    room.m_nLessonKind = c.lessonKind;
    Board().bCanDraw = !c.draws;
    room.FindChildByName(u"waitRecord")->SetVisible(true);
    const std::string sid = Connect(c.role);
    EXPECT_EQ(Board().bCanDraw, c.draws);
    std::string shown;
    for (const char16_t* area : areas) shown += room.FindChildByName(area)->IsVisible() ? '1' : '0';
    EXPECT_EQ(shown, c.shown);
    EXPECT_FALSE(room.FindChildByName(u"waitRecord")->IsVisible());
    // Only the observer's board is shown at once; the lesson's start shows the others'.
    const bool observer = std::string(c.role) != "teacher" && std::string(c.role) != "student";
    EXPECT_EQ(Board().hDrawWnd && IsWindowVisible(Board().hDrawWnd), observer);
    {
      std::lock_guard<std::mutex> lock(room.m_userTableMutex);
      EXPECT_EQ(room.m_userTable[kOwnMobile], sid);
    }
  }
}

TEST_F(ClassroomListenerTest, ALostLinkIsSaidInTheChatOnceAndAgainWhenTheLessonIsBack) {
  const std::string sid = Connect();
  engine->ClearCalls();
  Json::Value close;
  close["sid"] = sid;
  ASSERT_TRUE(Control("POST", "socket/close", close)["ok"].asBool());
  ASSERT_TRUE(PumpUntil([&] { return room.connectedHandled.load() >= 2; })) << "the lesson never came back";
  ASSERT_TRUE(WaitLines(2));
  std::vector<std::string> said;
  for (const Line& line : Lines()) {
    EXPECT_EQ(line.side, "system");
    said.push_back(line.values.back());
  }
  EXPECT_EQ(said, (std::vector<std::string>{"网络连接已断开，正在重新连接…", "网络已恢复，课堂已重新连接"}));
  EXPECT_NE(manager->getSocktId(), sid);
}

TEST_F(ClassroomListenerTest, MessagesWithoutTheirRecordAreAnsweredAndDoNothing) {
  struct Case {
    UINT msg;
    LRESULT result;
  } cases[] = {{kMsgChatLine, 0}, {kMsgUserKicked, 1}, {kMsgUploadButton, 1}};
  engine->ClearCalls();
  for (const Case& c : cases) EXPECT_EQ(room.SendMessage(c.msg, 0, 0), c.result) << c.msg;
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(room.m_nChatIndex, -1);
}

TEST_F(ClassroomListenerTest, TypedChatIsShownAndSentAsTypedAndBlankLinesAreNot) {
  const std::string sid = Connect();
  SWindow* input = room.FindChildByName(u"re-input");
  ASSERT_NE(input, nullptr);
  struct Case {
    std::u16string typed;
    bool sent;
    std::string text;  // UTF-8 as typed
  } cases[] = {
      {u"   ", false, ""},
      {u"", false, ""},
      {u"say \"hi\" \\ it's <b>中</b>\t", true, "say \"hi\" \\ it's <b>中</b>\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    engine->ClearCalls();
    input->SetWindowText(c.typed);
    room.SendMessage(kMsgSendChat);
    // A blank line kept by mistake would still show: every chat frame of
    // the connection is counted, and the typed one comes last.
    if (c.sent) {
      ASSERT_TRUE(WaitSent(sid, "\"chat message\"", 1));
    }
    const auto sent = SentSoFar(sid, "\"chat message\"");
    const auto lines = Lines();
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(input->GetWindowText(), c.typed);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value frame = Parse(sent[0].substr(sent[0].find('[')));
    EXPECT_EQ(frame[1]["text"].asString(), c.text);
    EXPECT_EQ(frame[1]["mobile"].asString(), kOwnMobile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].side, "right");
    EXPECT_EQ(lines[0].values.back(), chatview::EscapeHtml(c.text));
    EXPECT_EQ(input->GetWindowText(), u"");
  }
}

TEST_F(ClassroomListenerTest, AWhiteboardCatchUpDisablesTheUploadButtonUntilItsListIsApplied) {
  Peer& student = Join("Li", "student", kPeerMobile);
  WhiteBoardDataAction load(0, 0, -1, "!load-slides", true);
  WhiteBoardDataAction::Param p;
  p.setString("doc-1");
  load.addParam(p);
  p.setInt(2);
  load.addParam(p);
  ASSERT_TRUE(student.connect->sendWhiteBoardData(load));
  ASSERT_TRUE(PumpUntil([&] {
    return Control("GET", std::string("socket/whiteboard?lessonUID=") + kLessonUid)["count"].asInt() ==
           1;
  }));

  Connect();
  ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgUploadButton) >= 2; }));
  EXPECT_EQ(room.Params(kMsgUploadButton), (std::vector<WPARAM>{1, 2}));
  auto manager = std::atomic_load(&room.m_ptrDataManager);
  ASSERT_NE(manager, nullptr);
  // The second post goes out just before the list is handed to the manager.
  EXPECT_TRUE(PumpUntil([&] { return manager->CurrentDocName() == "doc-1"; })) << manager->CurrentDocName();
  SWindow* upload = room.FindChildByName(u"BtnUploadClass");
  ASSERT_NE(upload, nullptr);
  EXPECT_FALSE(upload->IsDisabled());
  room.SendMessage(kMsgUploadButton, 1);
  EXPECT_TRUE(upload->IsDisabled());
  EXPECT_EQ(room.SendMessage(kMsgUploadButton, 0), 1);

  // A new connection keeps the one data manager.
  this->manager->stopConnect();
  Connect();
  EXPECT_EQ(std::atomic_load(&room.m_ptrDataManager), manager);
}

// A connection's catch-up and the live actions behind it are handled on the
// service library's thread at once; the board's reset for the connection
// (1142) waits its turn on the UI thread, which may be busy. A stroke the
// peer begins meanwhile is on the board whole once it ends, and the reset
// does not take its start away.
TEST_F(ClassroomListenerTest, AStrokeBegunBeforeTheConnectionsResetRunsShowsWhole) {
  auto act = [](float x, float y, int id, const char* name, bool end, std::vector<WhiteBoardDataAction::Param> params) {
    WhiteBoardDataAction a(x, y, id, name, end);
    for (const auto& p : params) a.addParam(p);
    return a;
  };
  WhiteBoardDataAction::Param none, pages, ratio, width, colour;
  none.setString("none");
  pages.setInt(0);
  ratio.setDouble(1.78);
  width.setInt(4);
  colour.setString("#1ec896");
  ASSERT_EQ(manager->setConnectInfo(UserJson("Zhang", "teacher", kOwnMobile).c_str(), LessonJson().c_str()), 0);
  // The lesson's board, as its start makes it.
  ASSERT_NE(room.m_pDrawPanel, nullptr);
  CreateDrawWindow(room.m_pDrawPanel);
  ASSERT_NE(Board().hDrawWnd, nullptr);
  const int connected = room.connectedHandled.load();
  room.onConnected();
  std::vector<WhiteBoardDataAction> list = {act(0, 0, -1, "!load-slides", true, {none, pages, ratio}),
                                            act(100, 50, 40, "brush", false, {width, colour}),
                                            act(300, 50, 40, "", true, {})};
  room.onWhiteBoardCatchUpData(list);
  room.onWhiteBoardData(act(100, 100, 41, "brush", false, {width, colour}));
  ASSERT_TRUE(PumpUntil([&] { return room.connectedHandled.load() > connected; }));
  for (float x = 120; x < 300; x += 20) room.onWhiteBoardData(act(x, 100, 41, "", false, {}));
  room.onWhiteBoardData(act(300, 100, 41, "", true, {}));

  // The points of the board's strokes, in order: the catch-up's two, then
  // stroke 41's start (twice, as the panel begins a stroke), 9 middles and end.
  auto strokes = [] {
    std::vector<size_t> out;
    const std::shared_ptr<CPowerPoint> doc = Board().ptrCurPPT;
    if (!doc || !doc->HasPage(doc->m_nCurPageIndex)) return out;
    for (const auto& item : doc->m_mapPages[doc->m_nCurPageIndex]->m_ptrItems->m_vecItems)
      if (auto* frame = dynamic_cast<CWhiteBoardShapeFrame*>(item.get())) out.push_back(frame->m_vecPoints.size());
    return out;
  };
  EXPECT_TRUE(PumpUntil([&] { return strokes().size() == 2; }));
  EXPECT_EQ(strokes(), (std::vector<size_t>{2, 12}));
}

TEST_F(ClassroomListenerTest, AReceivedImageIsSentAsTwoSlideActionsAndShownHere) {
  const std::string sid = Connect();
  const int slideCommands = room.Count(kMsgSlideCommand);
  Json::Value image;
  image["message"] = "";
  image["lessonUID"] = kLessonUid;
  image["fileName"] = "图 1.png";
  image["slideHash"] = "hash-img";
  image["mobile"] = kPeerMobile;
  Emit(sid, "image receiver", image);

  ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgSlideCommand) > slideCommands; }));
  ASSERT_TRUE(WaitSent(sid, "whiteboard data", 2));
  EXPECT_EQ(SentSoFar(sid, "whiteboard data"),
            (std::vector<std::string>{
                "42[\"whiteboard data\",[0,0,-1,\"!load-slides\",[\"hash-img\",1,0.71,\"图 1.png\"],true]]",
                "42[\"whiteboard data\",[0,0,-1,\"!switch-slide\",[0],true]]"}));
  auto manager = std::atomic_load(&room.m_ptrDataManager);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->CurrentDocName(), "hash-img");
  EXPECT_EQ(manager->CurrentPageIndex(), 0);
  EXPECT_STREQ(this->manager->getSlideFileName("hash-img"), "图 1.png");
}

TEST_F(ClassroomListenerTest, TheDeviceReportNamesEveryDeviceAndTheCurrentOnes) {
  const std::string sid = Connect();
  std::vector<std::string> reports;
  ASSERT_TRUE(PumpUntil([&] {
    reports.clear();
    for (const std::string& f : Frames(sid))
      if (f.find("\"send device\"") != std::string::npos) reports.push_back(f);
    return !reports.empty();
  }));
  const Json::Value report = Parse(reports[0].substr(reports[0].find('[')))[1];
  EXPECT_EQ(report["name"].asString(), "Zhang");
  EXPECT_EQ(report["qq"].asString(), "555");
  // The active camera is the current one; with no active microphone the first is.
  EXPECT_EQ(report["video"]["currentname"].asString(), "Cam B");
  EXPECT_EQ(report["video"]["currentid"].asString(), Md5("cam-b"));
  EXPECT_EQ(report["voice"]["currentname"].asString(), "Mic A");
  EXPECT_EQ(report["voice"]["currentid"].asString(), Md5("mic-a"));
  EXPECT_EQ(report["voice"]["devices"].size(), 2u);
  EXPECT_EQ(report["video"]["devices"].size(), 2u);
}

TEST_F(ClassroomListenerTest, ADeviceUpdateOnThePeerPathSelectsAndAlwaysLeavesTheChannel) {
  struct Case {
    std::string mic, cam;          // ids the peer asks for
    std::string wantMic, wantCam;  // selected afterwards ("" unchanged)
  } cases[] = {
      {"none", "none", "", ""},
      {"mic-b", "cam-a", "mic-b", "cam-a"},
  };
  room.m_nAVChannelType = 0;
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mic);
    const Json::Value before = Parse(tandema_debug_state())["devices"];
    const std::string sid = manager->getSocktId();
    const int leaves = room.Count(kMsgLeavePeer);
    const int opened = room.connectedHandled.load();
    Json::Value update;
    update["mobile"] = kOwnMobile;
    update["voiceid"] = Md5(c.mic.c_str());
    update["videoid"] = Md5(c.cam.c_str());
    Emit(sid, "update device", update);
    // The channel is left and, reported lost, opened afresh.
    ASSERT_TRUE(PumpUntil([&] { return room.Count(kMsgLeavePeer) > leaves && room.connectedHandled.load() > opened; }));
    const auto frames = Frames(sid);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "42[\"leave\"]"), frames.end());
    EXPECT_NE(manager->getSocktId(), sid);
    const Json::Value devices = Parse(tandema_debug_state())["devices"];
    EXPECT_EQ(devices["microphone"].asString(), c.wantMic.empty() ? before["microphone"].asString() : c.wantMic);
    EXPECT_EQ(devices["camera"].asString(), c.wantCam.empty() ? before["camera"].asString() : c.wantCam);
  }
  // The wrapper's path selects through the wrapper and keeps the channel;
  // no path selects nothing.
  const std::string sid = manager->getSocktId();
  Json::Value update;
  update["mobile"] = kOwnMobile;
  update["voiceid"] = Md5("mic-a");
  update["videoid"] = Md5("cam-b");
  for (int channel : {1, -1}) {
    SCOPED_TRACE(channel);
    orvexfake::Reset();
    orvexfake::SetMicList({{"Mic A", "mic-a"}, {"Mic B", "mic-b"}});
    orvexfake::SetCamList({{"Cam A", "cam-a"}, {"Cam B", "cam-b"}});
    room.m_nAVChannelType = channel;
    Emit(sid, "update device", update);
    Settle(sid);
    std::vector<std::string> selected;
    for (const std::string& call : orvexfake::Calls())
      if (call.rfind("Orvex_SetUse", 0) == 0) selected.push_back(call);
    EXPECT_EQ(selected, (channel == 1 ? std::vector<std::string>{"Orvex_SetUseCam cam-b", "Orvex_SetUseMic mic-a"}
                                      : std::vector<std::string>{}));
    EXPECT_TRUE(SentSoFar(sid, "leave").empty());
    EXPECT_EQ(Parse(tandema_debug_state())["devices"]["camera"].asString(), "cam-a");
  }
}

TEST_F(ClassroomListenerTest, OnlyTheOlderSignInOfThisAccountIsSentAway) {
  const std::string sid = Connect();
  room.ShowWindow(SW_SHOW);
  struct Case {
    std::string mobile, socketId;
    bool away;
  } cases[] = {
      {kPeerMobile, "other-socket", false},
      {kOwnMobile, sid, false},
      {kOwnMobile, "newer-socket", true},
  };
  int pages = 0;
  int page = -1;
  driver->WhenModal([&](SHostDialog& dlg) {
    ++pages;
    page = static_cast<COverLessonDlg&>(dlg).m_type;
    dlg.EndDialog(1);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socketId);
    Json::Value kicked;
    kicked["name"] = "Zhang";
    kicked["mobile"] = c.mobile;
    kicked["role"] = "teacher";
    kicked["socketId"] = c.socketId;
    Emit(sid, "user kicked", kicked);
    // A chat line after it shows that the channel has handled the event.
    engine->ClearCalls();
    Json::Value line;
    line["nickname"] = "Li";
    line["mobile"] = kPeerMobile;
    line["roule"] = "student";
    line["text"] = "after";
    Emit(sid, "chat message", line);
    ASSERT_TRUE(PumpUntil([&] { return !Lines().empty() || pages > 0; }));
    Pump();
    EXPECT_EQ(pages, c.away ? 1 : 0);
    {
      std::lock_guard<std::mutex> lock(room.m_userTableMutex);
      EXPECT_EQ(room.m_userTable.count(kOwnMobile), c.away ? 0u : 1u);
    }
  }
  EXPECT_EQ(page, 11);
  EXPECT_FALSE(room.IsWindowVisible());
  EXPECT_FALSE(manager->isConnected());
}

TEST_F(ClassroomListenerTest, ADebugLessonWithoutAUidIsIgnoredAndATeacherEndsTheLesson) {
  room.m_LoadType = 1;
  room.onGoDebugLesson(nullptr);
  room.onGoDebugLesson("");
  Pump();
  EXPECT_FALSE(room.m_bDebugHandOver);
  EXPECT_EQ(room.m_strDebugLessonUid, "");

  // The role is set before the lesson connects, as the lesson set-up does.
  room.m_LoadType = 0;
  const std::string sid = Connect();
  Json::Value uid;
  uid["uid"] = "dl-2";
  Emit(sid, "go debug lesson", uid);
  Settle(sid);
  // The end goes out once; the room's answer then ends the lesson here too,
  // closing the channel, so the frames are read as they are.
  EXPECT_TRUE(PumpUntil([&] {
    const std::vector<std::string> frames = Frames(sid);
    return std::count(frames.begin(), frames.end(), std::string("42[\"lesson end\"]")) == 1;
  }));
  EXPECT_FALSE(room.m_bDebugHandOver);
}

TEST_F(ClassroomListenerTest, AStudentsDebugLessonGoesToTheMainPageAsAJsonString) {
  // The preview view stands in for the main page's view.
  SCefWebView* mainPage = room.FindChildByName2<SCefWebView>(u"veidoPriview");
  ASSERT_NE(mainPage, nullptr);
  room.m_pMainWebView = mainPage;
  const std::string lead = std::to_string(mainPage->GetHandler()->GetBrowser()->GetIdentifier()) + " js ";
  room.m_LoadType = 1;
  const std::string sid = Connect("student");
  engine->ClearCalls();
  Json::Value uid;
  uid["uid"] = "dl-1\");alert(1);//";
  Emit(sid, "go debug lesson", uid);
  ASSERT_TRUE(PumpUntil([&] { return room.m_bDebugHandOver; }));
  std::vector<std::string> scripts;
  for (const std::string& c : engine->calls())
    if (c.compare(0, lead.size(), lead) == 0) scripts.push_back(c.substr(lead.size(), c.rfind(" @") - lead.size()));
  EXPECT_EQ(scripts, (std::vector<std::string>{"localStorage.setItem(\"autolesson\", \"dl-1\\\");alert(1);//\")"}));
  EXPECT_EQ(room.m_strDebugLessonUid, "dl-1\");alert(1);//");
}

}  // namespace
