// The classroom's audio/video path: the path choice and the SDK room's uids
// (the wrapper's fake records the calls), the peer slots and their WebRTC
// signalling over the platform stand-in with the peer-connection library,
// and two classroom_host processes holding one lesson on the peer path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dialog_fixture.h"
#include "draw_panel.h"
#include "lm_controls.h"
#include "orvexsdk_fake.h"
#include "tandema.h"
#include "tool_palette.h"
#include "white_board_dlg.h"
#include "draw_panel_testing.h"

namespace {

using namespace SOUI;
using namespace std::chrono_literals;
using dialogtest::kLessonUid;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

std::string UserJson(const char* role, const char* mobile, const char* password = "pw") {
  return std::string("{\"_userData\":{\"name\":\"N") + mobile + "\",\"role\":\"" + role + "\",\"mobile\":\"" + mobile +
         "\",\"password\":\"" + password + "\"}}";
}
std::string LessonJson() {
  return std::string("{\"uid\":\"") + kLessonUid + "\",\"type\":\"regular\",\"duration\":45,\"id\":501}";
}

// An event as the service library decodes it.
template <class Node>
Node Event(const char* name, const Json::Value& payload) {
  Json::Value event(Json::arrayValue);
  event.append(name);
  event.append(payload);
  return Node(Compact(event));
}
AudioChannelNode Channel(const char* name) {
  Json::Value p;
  p["name"] = name;
  return Event<AudioChannelNode>("audio channel", p);
}
WebRTCMessageNode Message(const char* from, const char* type, const char* muteName = "") {
  Json::Value p;
  p["from"] = from;
  p["type"] = type;
  p["payload"]["name"] = muteName;
  return Event<WebRTCMessageNode>("message", p);
}

Json::Value LibraryState() { return Parse(tandema_debug_state()); }

class ClassroomAvTest : public dialogtest::DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    if (HasFatalFailure()) return;
    devicesFile = folder.path() + "/devices.json";
    testsupport::writeFile(devicesFile, "{\"cameras\":[{\"name\":\"Cam\",\"id\":\"cam\"}],\"microphones\":[]}");
    setenv("TANDEMA_DEVICES", devicesFile.c_str(), 1);
    orvexfake::Reset();
    app->RegisterWindowClass<SLmTableCtrl>();
    app->RegisterWindowClass<CLMCaption>();
    app->RegisterWindowClass<CLMDrawPanel>();
    app->RegisterWindowClass<CLmButton>();
    ASSERT_NE(room.Create(nullptr), nullptr) << GetLastUiError();
    room.m_pConnectManager = manager.get();
    room.SendMessage(WM_INITDIALOG);
    room.m_lesson.uid = "L-7";
    Pump();
  }
  void TearDown() override {
    for (auto& p : peers) p->setWebSockectListener(nullptr);
    peers.clear();
    if (manager) manager->setWebSockectListener(nullptr);
    {
        // The peer library's callbacks may still run on its thread; taken
        // under their lock, this ends their use of the service client before
        // the client goes.
        std::lock_guard<std::mutex> lock(room.m_peerLock);
        room.m_pConnectManager = nullptr;
    }
    Drain();
    room.m_nAVChannelType = 0;
    room.TearDownAV();
    if (room.IsWindow()) room.DestroyWindow();
    ResetBoardStateForTesting();
    unsetenv("TANDEMA_DEVICES");
    DialogTest::TearDown();
  }

  Json::Value Control(const std::string& method, const std::string& path, const Json::Value& body = Json::Value()) {
    return Parse(standin.control(method, path, body.isNull() ? std::string() : Compact(body)));
  }
  std::vector<std::string> Frames(const std::string& sid, const char* dir) {
    std::vector<std::string> out;
    const Json::Value reply = Control("GET", "socket/frames?sid=" + sid + "&dir=" + dir);
    for (const Json::Value& f : reply["frames"])
      out.push_back(f["frame"].asString());
    return out;
  }
  // Frames the classroom sent that contain what, once a marker sent now has
  // arrived after everything it sent before.
  std::vector<std::string> SentSoFar(const std::string& what) {
    const std::string marker = "42[\"marker\"," + std::to_string(++markers) + "]";
    EXPECT_TRUE(manager->sendMessage(marker.c_str()));
    std::vector<std::string> out;
    EXPECT_TRUE(PumpUntil([&] {
      out.clear();
      for (const std::string& f : Frames(ownSid, "in")) {
        if (f == marker) return true;
        if (f.find(what) != std::string::npos) out.push_back(f);
      }
      return false;
    })) << "the marker never arrived";
    return out;
  }

  // The classroom connects as a teacher of the demo lesson.
  void Connect() {
    ASSERT_EQ(manager->setConnectInfo(UserJson("teacher", "13800000001", "teacher-psw").c_str(), LessonJson().c_str()), 0);
    room.m_LoadType = 0;
    manager->setWebSockectListener(&room);
    manager->startConnect(false);
    ASSERT_TRUE(PumpUntil([&] { return manager->isConnected() && manager->getSocktId() && *manager->getSocktId(); }));
    ownSid = manager->getSocktId();
  }
  // Another participant that joins the lesson's peer room; its socket id.
  std::string JoinPeer(const char* role, const char* mobile) {
    struct Quiet : WebSocketConnect::WebSockectListener {};
    static Quiet quiet;
    peers.push_back(std::make_unique<ConnectManager>(standin.baseUrl().c_str()));
    ConnectManager& p = *peers.back();
    p.setWebSockectListener(&quiet);
    EXPECT_EQ(p.setConnectInfo(UserJson(role, mobile).c_str(), LessonJson().c_str()), 0);
    p.startConnect(false);
    EXPECT_TRUE(PumpUntil([&] { return p.isConnected() && p.getSocktId() && *p.getSocktId(); }));
    p.joinRoom();
    const std::string id = p.getSocktId();
    // Joined once the stand-in has it in the lesson's peer room.
    EXPECT_TRUE(PumpUntil([&] {
      const Json::Value clients = Control("GET", "socket/clients")["clients"];
      for (const Json::Value& c : clients)
        if (c["id"].asString() == id)
          for (const Json::Value& r : c["rooms"])
            if (r.asString() == std::string("signal ") + kLessonUid) return true;
      return false;
    })) << role << " never joined the peer room";
    return id;
  }
  // Every event the stand-in sent the classroom so far has been handled: a
  // marker server list sent now has reached its list.
  void Settle() {
    const std::string url = "stun:marker-" + std::to_string(++markers);
    Json::Value body;
    body["sid"] = ownSid;
    body["event"] = "stunservers";
    body["args"][0][0]["url"] = url;
    ASSERT_TRUE(Control("POST", "socket/emit", body)["ok"].asBool());
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(room.m_peerLock);
      for (const auto& s : room.m_stunServers)
        if (s->address == url) return true;
      return false;
    }));
  }
  // The peer path chosen and these students joined, one slot each.
  void OpenPeerPath(std::initializer_list<const char*> ids) {
    room.m_LoadType = 0;
    room.onAudioChannel(Channel("tavira"));
    ASSERT_TRUE(PumpUntil([&] { return room.m_bWebrtcModuleReady.load(); }));
    for (const char* id : ids) {
      Json::Value joiner;
      joiner["id"] = id;
      joiner["role"] = "student";
      room.onWebRTCUserJoinRoom(Event<WebRTCUserJoinRoom>("user join room", joiner));
    }
    std::vector<std::string> expected(ids.begin(), ids.end());
    expected.resize(3);
    ASSERT_EQ(SlotClients(), expected);
  }
  static WebRTCMessageNode OfferFrom(const char* from, const std::string& sid, const std::string& sdp) {
    Json::Value p;
    p["from"] = from;
    p["sid"] = sid;
    p["type"] = "offer";
    p["payload"]["type"] = "offer";
    p["payload"]["sdp"] = sdp;
    return Event<WebRTCMessageNode>("message", p);
  }
  static double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  }
  std::vector<std::string> SlotClients() {
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    std::vector<std::string> out;
    for (const WebRtcPeerSlot& s : room.m_wertcpeer) out.push_back(s.used ? s.clientId : "");
    return out;
  }

  std::string devicesFile;
  CWhiteBoardDlg room;
  std::vector<std::unique_ptr<ConnectManager>> peers;
  std::string ownSid;
  int markers = 0;
};

TEST(ClassroomAvUids, StudentAndTimeUidsStayInTheirRanges) {
  struct Case {
    const char* mobile;
    unsigned int uid;
  } students[] = {
      {"13812345678", 812345678},  // nine digits of at least 100,000,000
      {"13000000042", 100000042},  // below: plus 100,000,000
      {"13100000000", 100000000},
      {"abc", 100000000},          // not a number
      {"", 100000000},
      {"-5", 100000000},
      {"1e300", 100000000},        // beyond 64 bits
  };
  for (const Case& c : students) EXPECT_EQ(CWhiteBoardDlg::StudentUid(c.mobile), c.uid) << c.mobile;
  struct Time {
    int minute, second, ms;
    unsigned int uid;
  } times[] = {
      {59, 59, 999, 959999},  // 5959999 modulo 1,000,000
      {0, 0, 0, 100000},
      {0, 1, 5, 101005},
      {12, 34, 567, 234567},
      {10, 0, 0, 100000},     // 1000000 modulo 1,000,000 is 0
  };
  for (const Time& t : times) EXPECT_EQ(CWhiteBoardDlg::TimeUid(t.minute, t.second, t.ms), t.uid) << t.minute;
}

TEST_F(ClassroomAvTest, TheSdkPathEntersTheRoomWithTheUidOfTheRole) {
  struct Case {
    int loadType, kind;
    const char* mobile;
    std::vector<std::string> calls;
  } cases[] = {
      {0, 1, "13800000001", {"Orvex_EnterRoom L-7 1"}},
      {1, 1, "13812345678", {"Orvex_EnterRoom L-7 812345678"}},
      {1, 3, "13000000042", {"Orvex_EnterRoom L-7 100000042"}},
      {1, 1, "not-a-number", {"Orvex_EnterRoom L-7 100000000"}},
      {2, 2, "13800000003", {"Orvex_EnterRoom L-7 2"}},
      {3, 1, "13800000001", {}},
  };
  for (const Case& c : cases) {
    orvexfake::Reset();
    room.m_LoadType = c.loadType;
    room.m_nLessonKind = c.kind;
    room.m_strMobile = c.mobile;
    room.onAudioChannel(Channel("orvex"));
    EXPECT_EQ(orvexfake::Calls(), c.calls) << c.loadType << "/" << c.kind;
    EXPECT_EQ(room.m_nAVChannelType.load(), 1);
  }
  // A seller outside debug lessons joins muted, with a time uid.
  for (int kind : {1, 3}) {
    orvexfake::Reset();
    room.m_LoadType = 2;
    room.m_nLessonKind = kind;
    room.onAudioChannel(Channel("orvex"));
    const std::vector<std::string> calls = orvexfake::Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "Orvex_MuteLocalVideo 1");
    EXPECT_EQ(calls[1], "Orvex_MuteLocalAudio 1");
    ASSERT_EQ(calls[2].rfind("Orvex_EnterRoom L-7 ", 0), 0u) << calls[2];
    const unsigned long uid = std::stoul(calls[2].substr(std::strlen("Orvex_EnterRoom L-7 ")));
    EXPECT_GE(uid, 100000u);
    EXPECT_LE(uid, 999999u);
  }
  // Another name is no path: nothing is called.
  orvexfake::Reset();
  room.onAudioChannel(Channel("corvane"));
  EXPECT_TRUE(orvexfake::Calls().empty());
  EXPECT_EQ(room.m_nAVChannelType.load(), 2);
  Pump();
}

TEST_F(ClassroomAvTest, TheIceArrayHoldsTheStunThenTheTurnServersCutToTheirFields) {
  Json::Value stun(Json::arrayValue), turn(Json::arrayValue);
  stun[0]["url"] = "stun:127.0.0.1:3478";
  turn[0]["url"] = "turn:127.0.0.1:3479";
  turn[0]["username"] = "user";
  turn[0]["credential"] = "secret";
  turn[1]["url"] = "turn:" + std::string(80, 'h');
  turn[1]["username"] = std::string(20, 'u');
  turn[1]["credential"] = std::string(40, 'c');
  room.onStunServers(Event<STurnServers>("stunservers", stun));
  room.onTurnServers(Event<TurnServers>("turnservers", turn));

  TandemaIceServer expected[3];
  std::memset(expected, 0, sizeof expected);
  expected[0].kind = 1;
  std::strcpy(expected[0].url, "stun:127.0.0.1:3478");
  expected[1].kind = 2;
  std::strcpy(expected[1].url, "turn:127.0.0.1:3479");
  std::strcpy(expected[1].username, "user");
  std::strcpy(expected[1].credential, "secret");
  expected[2].kind = 2;
  std::strcpy(expected[2].url, ("turn:" + std::string(58, 'h')).c_str());
  std::strcpy(expected[2].username, std::string(15, 'u').c_str());
  std::strcpy(expected[2].credential, std::string(31, 'c').c_str());
  const std::vector<TandemaIceServer> array = room.IceServerArray();
  ASSERT_EQ(array.size(), 3u);
  EXPECT_EQ(std::memcmp(array.data(), expected, sizeof expected), 0);
}

TEST_F(ClassroomAvTest, OnlyAVideoMuteFromAKnownPeerHidesTheSmallPanel) {
  room.m_LoadType = 1;
  room.m_nAVChannelType = 0;
  Json::Value joiner;
  joiner["id"] = "peer-a";
  joiner["role"] = "teacher";
  room.onWebRTCUserJoinRoom(Event<WebRTCUserJoinRoom>("user join room", joiner));
  ASSERT_EQ(SlotClients(), (std::vector<std::string>{"peer-a", "", ""}));
  ASSERT_NE(room.m_smallVedioPanle, nullptr);
  struct Step {
    const char* from;
    const char* type;
    const char* name;
    bool smallVisible;
  } steps[] = {
      {"peer-a", "mute", "auduio", true},   // the microphone: nothing here
      {"peer-b", "mute", "video", true},    // no slot for that client
      {"peer-a", "mute", "video", false},
      {"peer-a", "unmute", "auduio", false},
      {"peer-a", "unmute", "video", true},
  };
  for (const Step& s : steps) {
    room.onWebRTCMessage(Message(s.from, s.type, s.name));
    Pump();
    EXPECT_EQ(room.m_smallVedioPanle->IsVisible(), s.smallVisible) << s.from << " " << s.type << " " << s.name;
  }
  // Off the peer path a posted client id is only freed.
  room.m_nAVChannelType = 1;
  room.onWebRTCMessage(Message("peer-a", "mute", "video"));
  Pump();
  EXPECT_TRUE(room.m_smallVedioPanle->IsVisible());

  // A seller of a formal lesson watches in the peer table's first free entry
  // (the small panel's window): the mute hides that panel only.
  room.m_nAVChannelType = 0;
  room.ClosePeerConnections();
  room.m_LoadType = 2;
  room.m_nLessonKind = 1;
  joiner["id"] = "peer-s";
  room.onWebRTCUserJoinRoom(Event<WebRTCUserJoinRoom>("user join room", joiner));
  ASSERT_TRUE(room.m_peerVideoWnds[1].used);
  room.onWebRTCMessage(Message("peer-s", "mute", "video"));
  Pump();
  EXPECT_FALSE(room.m_smallVedioPanle->IsVisible());
  EXPECT_TRUE(room.m_bigVedioPanle->IsVisible());
}

TEST_F(ClassroomAvTest, AnOfferGetsItsLineBreaksBackAndOneLongerThanTheRecordIsRefused) {
  ASSERT_NO_FATAL_FAILURE(OpenPeerPath({"peer-a", "peer-b"}));
  // A peer that escapes twice sends the line breaks as the text "\r\n". The
  // record holds 5119 bytes of the restored text and its zero byte; a
  // description cut to fit could still be taken, so one byte more is refused.
  const std::string escaped = "v=0\\r\\no=- 7 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\n";
  const std::string restored = "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\n";
  const size_t pad = sizeof(TandemaPeerSignal::sdp) - 1 - restored.size();
  const std::string longSid(40, '9');
  struct Offer {
    const char* from;
    std::string sid, sdp;
    bool accepted;
    std::string expectedSdp, expectedSid;
  } offers[] = {
      {"peer-a", longSid, escaped + std::string(pad, 'a'), true, restored + std::string(pad, 'a'), longSid.substr(0, 31)},
      {"peer-b", "1700000000000", escaped + std::string(pad + 1, 'a'), false, "", ""},
  };
  for (size_t i = 0; i < 2; ++i) {
    const Offer& o = offers[i];
    room.onWebRTCMessage(OfferFrom(o.from, o.sid, o.sdp));
    const Json::Value peer = LibraryState()["peers"][static_cast<Json::ArrayIndex>(i)];
    EXPECT_EQ(peer["remote_type"].asString(), o.accepted ? "offer" : "") << o.from;
    EXPECT_EQ(peer["remote_sdp"].asString(), o.expectedSdp) << o.from;
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    EXPECT_EQ(std::string(room.m_wertcpeer[i].sessionId), o.expectedSid) << o.from;
  }
  const std::string log = testsupport::readFile(programFolder + "/log/websocket.log");
  EXPECT_NE(log.find("offer from peer-b does not fit a record of 5119 bytes: refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("offer from peer-a does not fit"), std::string::npos) << log;
}

TEST_F(ClassroomAvTest, AFiveMegabyteOfferOfEscapesIsRefusedInLinearTime) {
  ASSERT_NO_FATAL_FAILURE(OpenPeerPath({"peer-a"}));
  // Restoring its line breaks one replacement at a time moved the rest of
  // the text once per line break: minutes of CPU, all of it under the peer
  // lock, and the cut text was then taken.
  std::string sdp = "v=0\\r\\n";
  while (sdp.size() < (5u << 20)) sdp += "\\r\\n";
  const WebRTCMessageNode node = OfferFrom("peer-a", "1700000000000", sdp);
  const double before = ThreadCpuSeconds();
  room.onWebRTCMessage(node);
  const double spent = ThreadCpuSeconds() - before;
  EXPECT_LT(spent, 1.0);
  std::printf("a %zu-byte offer of escapes was handled in %.2f ms of CPU\n", sdp.size(), spent * 1000);
  EXPECT_EQ(LibraryState()["peers"][0]["remote_type"].asString(), "");
  std::lock_guard<std::mutex> lock(room.m_peerLock);
  EXPECT_STREQ(room.m_wertcpeer[0].sessionId, "");
}

TEST_F(ClassroomAvTest, AWrapperVideoMuteHidesThePanelOfThatUidsSide) {
  ASSERT_NE(room.m_bigVedioPanle, nullptr);
  ASSERT_NE(room.m_smallVedioPanle, nullptr);
  struct Case {
    int loadType, kind;
    unsigned int uid;
    bool tableBig;  // the uid shows in the big panel's SDK table entry
    bool bigHidden, smallHidden;
  } cases[] = {
      {0, 1, 5, false, true, false},           // teacher: the other teacher side is big
      {0, 1, 1000000, false, false, true},     // teacher: a student uid is small
      {0, 1, 500000, false, false, false},     // teacher: a seller's time uid is neither
      {1, 1, 1, false, false, true},           // student: the teacher is small
      {1, 1, 123456789, false, true, false},   // student: another student is big
      {2, 2, 7, false, true, false},           // debug seller: like a teacher
      {2, 2, 2000000, false, false, true},
      {2, 1, 5, true, true, false},            // seller elsewhere: by the table
      {2, 1, 5, false, false, false},
      {2, 3, 150000, true, false, false},      // a time uid is never shown by the table
      {3, 1, 5, false, false, false},
  };
  for (const Case& c : cases) {
    room.m_LoadType = c.loadType;
    room.m_nLessonKind = c.kind;
    room.m_nAVChannelType = 1;
    room.m_bigVedioPanle->SetVisible(true, true);
    room.m_smallVedioPanle->SetVisible(true, true);
    room.m_sdkVideoWnds[2].uid = c.tableBig ? c.uid : 0;
    room.m_sdkVideoWnds[2].used = c.tableBig;
    auto* record = new tUserMuteVideoInfo();
    record->uid = c.uid;
    record->muted = 1;
    room.SendMessage(ORVEX_EVENT_USER_MUTE_VIDEO, 0, reinterpret_cast<LPARAM>(record));
    Pump();
    EXPECT_EQ(!room.m_bigVedioPanle->IsVisible(), c.bigHidden) << c.loadType << "/" << c.kind << " " << c.uid;
    EXPECT_EQ(!room.m_smallVedioPanle->IsVisible(), c.smallHidden) << c.loadType << "/" << c.kind << " " << c.uid;
  }
}

TEST_F(ClassroomAvTest, ClientsTakeAtMostThreeSlotsNoWatcherAndOnlyOfferSlotsOffer) {
  // Already in the peer room before the classroom: a watcher and four others.
  const std::string watcher = JoinPeer("watcher", "13800000009");
  std::vector<std::string> early;
  for (const char* mobile : {"13800000011", "13800000012", "13800000013", "13800000014"})
    early.push_back(JoinPeer("student", mobile));
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return SlotClients()[2] != ""; }));
  const std::vector<std::string> slots = SlotClients();
  EXPECT_EQ(slots, (std::vector<std::string>{early[0], early[1], early[2]}));
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    sid = room.m_strWebrtcSid;
    for (const WebRtcPeerSlot& s : room.m_wertcpeer) EXPECT_TRUE(s.createsOffer);
  }
  ASSERT_FALSE(sid.empty());
  // The library got the stand-in's servers with the first slot.
  const Json::Value servers = LibraryState()["ice_servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["kind"].asInt(), 1);
  EXPECT_EQ(servers[1]["kind"].asInt(), 2);
  // Each offer slot sends its offer to its client with the session id.
  ASSERT_TRUE(PumpUntil([&] {
    int offers = 0;
    for (const std::string& f : Frames(ownSid, "in")) offers += f.find("\"type\":\"offer\"") != std::string::npos;
    return offers == 3;
  }));
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> to = SentSoFar("\"to\": \"" + early[i] + "\",\"sid\":\"" + sid + "\"");
    EXPECT_FALSE(to.empty()) << i;
  }
  EXPECT_TRUE(SentSoFar(watcher).empty());
  EXPECT_TRUE(SentSoFar(early[3]).empty());

  // With the slots full a newcomer gets none.
  const std::string late = JoinPeer("student", "13800000015");
  Settle();
  EXPECT_TRUE(SentSoFar(late).empty());
  EXPECT_EQ(SlotClients(), slots);

  // A newcomer to a free slot offers itself: the classroom answers the
  // library's "ready for an offer" with nothing. Our own offer, queued after
  // that event, is then the only one that reaches the newcomer.
  room.ClosePeerConnections();
  EXPECT_EQ(SlotClients(), (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(LibraryState()["peers"].empty());
  const std::string newcomer = JoinPeer("student", "13800000016");
  ASSERT_TRUE(PumpUntil([&] { return SlotClients()[0] == newcomer; }));
  {
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    EXPECT_FALSE(room.m_wertcpeer[0].createsOffer);
  }
  CreateOffer(1);
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& f : Frames(ownSid, "in"))
      if (f.find("\"to\": \"" + newcomer + "\"") != std::string::npos && f.find("\"offer\"") != std::string::npos)
        return true;
    return false;
  }));
  int offers = 0;
  for (const std::string& f : SentSoFar(newcomer)) offers += f.find("\"type\":\"offer\"") != std::string::npos;
  EXPECT_EQ(offers, 1);
}

TEST_F(ClassroomAvTest, TurnServerModeSendsOnlyRelayCandidatesAndAConnectTypeLeavesAJoinedRoom) {
  room.m_nAVChannelType = 0;
  room.onConnectType("turnserver");
  EXPECT_EQ(room.m_nIceFilterMode, 2);
  Connect();
  ASSERT_TRUE(PumpUntil([&] { return room.m_bPeerJoined.load(); }));
  const std::string peer = JoinPeer("student", "13800000002");
  ASSERT_TRUE(PumpUntil([&] { return SlotClients()[0] == peer; }));

  struct Candidate {
    const char* text;
    bool sent;
  } candidates[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", false},
      {"candidate:2 1 udp 41885439 127.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0", true},
      {"candidate:3 1 udp 1686052607 127.0.0.1 50001 typ srflx", false},
  };
  for (const Candidate& c : candidates) {
    TandemaPeerSignal record;
    std::memset(&record, 0, sizeof record);
    record.peer_id = 1;
    std::strcpy(record.type, "candidate");
    std::strcpy(record.sdp_mid, "0");
    std::strcpy(record.sdp, c.text);
    room.OnPeerLibraryEvent(TANDEMA_EVENT_LOCAL_CANDIDATE, &record);
  }
  for (const Candidate& c : candidates) {
    const std::vector<std::string> sent = SentSoFar(std::string(c.text).substr(0, 12));
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.text;
    if (c.sent && !sent.empty()) {
      EXPECT_NE(sent[0].find("\"to\":\"" + peer + "\""), std::string::npos) << sent[0];
    }
  }

  // "p2p" while joined: the peers close, the room is left, the channel stops.
  room.onConnectType("p2p");
  EXPECT_EQ(room.m_nIceFilterMode, 1);
  EXPECT_EQ(SlotClients(), (std::vector<std::string>{"", "", ""}));
  EXPECT_FALSE(room.m_bPeerJoined.load());
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& f : Frames(ownSid, "in"))
      if (f == "42[\"leave\"]") return true;
    return false;
  }));
  EXPECT_TRUE(PumpUntil([&] { return !manager->isConnected(); }));
}

TEST_F(ClassroomAvTest, ASecondChannelOfTheSdkClosesThePeersBeforeEnteringTheRoom) {
  room.m_LoadType = 0;
  room.onAudioChannel(Channel("tavira"));
  ASSERT_TRUE(PumpUntil([&] { return room.m_bWebrtcModuleReady.load(); }));
  Json::Value clients;
  clients["users"][0]["id"] = "peer-a";
  clients["users"][0]["role"] = "student";
  clients["clients"]["peer-a"]["video"] = true;
  room.onWebRTCJoin(Event<WebRTCJoin>("clients", clients));
  ASSERT_EQ(SlotClients()[0], "peer-a");
  ASSERT_EQ(LibraryState()["peers"].size(), 1u);
  orvexfake::Reset();
  room.onAudioChannel(Channel("orvex"));
  EXPECT_TRUE(LibraryState()["peers"].empty());
  EXPECT_EQ(SlotClients(), (std::vector<std::string>{"", "", ""}));
  EXPECT_FALSE(room.m_bPeerJoined.load());
  EXPECT_EQ(orvexfake::Calls(), (std::vector<std::string>{"Orvex_EnterRoom L-7 1"}));
  {
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    EXPECT_TRUE(room.m_strWebrtcSid.empty());
  }
  // Closing the lesson on the SDK path leaves the room.
  orvexfake::Reset();
  room.m_bLeaveRoom = true;
  room.OnClose();
  EXPECT_EQ(orvexfake::Calls(), (std::vector<std::string>{"Orvex_LeaveRoom"}));
  Pump();
}

TEST_F(ClassroomAvTest, ALeavingClientFreesItsPeerSlotForTheNextJoiner) {
  room.m_LoadType = 0;
  room.onAudioChannel(Channel("tavira"));
  ASSERT_TRUE(PumpUntil([&] { return room.m_bWebrtcModuleReady.load(); }));
  const auto join = [&](const char* id) {
    Json::Value joiner;
    joiner["id"] = id;
    joiner["role"] = "student";
    room.onWebRTCUserJoinRoom(Event<WebRTCUserJoinRoom>("user join room", joiner));
  };
  const auto leave = [&](const char* id) {
    Json::Value user;
    user["id"] = id;
    user["mobile"] = "13900000009";
    user["role"] = "student";
    room.onUserLeaveRoom(Event<RoomOfUserInfoNode>("user leave room", user));
  };
  const auto libraryPeers = [] {
    std::vector<int> ids;
    const Json::Value state = LibraryState();
    for (const Json::Value& p : state["peers"]) ids.push_back(p["id"].asInt());
    return ids;
  };
  join("peer-a");
  join("peer-b");
  {
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    std::snprintf(room.m_wertcpeer[0].sessionId, sizeof room.m_wertcpeer[0].sessionId, "sid-a");
  }
  ASSERT_EQ(libraryPeers(), (std::vector<int>{1, 2}));
  struct Step {
    const char* leaving;
    std::vector<std::string> slots;
    std::vector<int> peers;
    bool allLeft;
  } steps[] = {
      {"peer-x", {"peer-a", "peer-b", ""}, {1, 2}, false},  // no slot of that client
      {"peer-a", {"", "peer-b", ""}, {2}, false},
      {"peer-b", {"", "", ""}, {}, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.leaving);
    leave(s.leaving);
    EXPECT_EQ(SlotClients(), s.slots);
    EXPECT_EQ(libraryPeers(), s.peers);
    EXPECT_EQ(room.m_bAllPeersLeft.load(), s.allLeft);
  }
  {
    std::lock_guard<std::mutex> lock(room.m_peerLock);
    EXPECT_STREQ(room.m_wertcpeer[0].sessionId, "");
  }
  // The freed slot and its peer id serve the next client.
  join("peer-c");
  EXPECT_EQ(SlotClients(), (std::vector<std::string>{"peer-c", "", ""}));
  EXPECT_EQ(libraryPeers(), std::vector<int>{1});
  // Off the peer path a leaving client changes nothing.
  room.m_nAVChannelType = 1;
  leave("peer-c");
  EXPECT_EQ(SlotClients(), (std::vector<std::string>{"peer-c", "", ""}));
}

// ---- two classroom_host processes ----

class Host {
 public:
  Host(const std::string& baseUrl, const std::string& user, const std::string& appData) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string lesson = LessonJson();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("APPDATA", appData.c_str(), 1);
      // A program folder without recorder modules.
      execl(CLASSROOM_HOST_PATH, "classroom_host", baseUrl.c_str(), user.c_str(), lesson.c_str(), appData.c_str(),
            nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(out_);
  }
  // One command and its reply line; empty when the host did not answer.
  std::string Command(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (true) {
      const size_t at = buffer_.find('\n');
      if (at != std::string::npos) {
        std::string reply = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return reply;
      }
      pollfd p{out_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || poll(&p, 1, 100) < 0) return {};
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  Json::Value State() { return Parse(Command("state")); }
  // Polls the state until it holds; the limit leaves room for a loaded machine.
  bool WaitState(const std::function<bool(const Json::Value&)>& done, Json::Value* last = nullptr) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      Json::Value state = State();
      if (last) *last = state;
      if (state.isObject() && done(state)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Ends the host with "quit"; its exit status.
  int Quit() {
    Command("quit");
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

bool Connected(const Json::Value& s) {
  const Json::Value& peers = s["library"]["peers"];
  // 1154 came once with the path choice and again for event 19.
  return peers.size() == 1 && peers[0]["connected"].asBool() && s["event19"].asInt() > 0 && s["repaints"].asInt() >= 2;
}

class ClassroomHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.start()) << standin.error();
    devices = folder.path() + "/devices.json";
    testsupport::writeFile(devices, "{\"cameras\":[{\"name\":\"Cam\",\"id\":\"cam\"}],\"microphones\":[]}");
    setenv("TANDEMA_DEVICES", devices.c_str(), 1);
    for (const char* dir : {"/teacher", "/student"}) ::mkdir((folder.path() + dir).c_str(), 0700);
  }
  void TearDown() override {
    unsetenv("TANDEMA_DEVICES");
    standin.stop();
  }
  testsupport::TempDir folder;
  platformstandin::PlatformStandin standin;
  std::string devices;
};

TEST_F(ClassroomHostsTest, ATeacherAndAStudentHoldOneLessonOnThePeerPath) {
  Host teacher(standin.baseUrl(), UserJson("teacher", "13800000001", "teacher-psw"), folder.path() + "/teacher");
  Json::Value t, s;
  ASSERT_TRUE(teacher.WaitState([](const Json::Value& st) { return st["peer_joined"].asBool(); }, &t)) << Compact(t);
  Host student(standin.baseUrl(), UserJson("student", "13800000002", "student-psw"), folder.path() + "/student");
  ASSERT_TRUE(student.WaitState(Connected, &s)) << Compact(s);
  ASSERT_TRUE(teacher.WaitState(Connected, &t)) << Compact(t);

  // The student found the teacher in the room and offered; the teacher took
  // the student as a newcomer and the student's session id from the offer.
  EXPECT_EQ(s["channel_type"].asInt(), 0);
  EXPECT_EQ(s["slots"][0]["client"], t["socket_id"]);
  EXPECT_TRUE(s["slots"][0]["offer"].asBool());
  EXPECT_EQ(t["slots"][0]["client"], s["socket_id"]);
  EXPECT_FALSE(t["slots"][0]["offer"].asBool());
  EXPECT_EQ(t["slots"][0]["session"], s["slots"][0]["session"]);
  EXPECT_FALSE(t["slots"][1]["used"].asBool());
  for (const Json::Value* st : {&t, &s}) {
    const Json::Value& servers = (*st)["library"]["ice_servers"];
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["url"].asString(), "stun:127.0.0.1:3478");
    EXPECT_EQ(servers[1]["url"].asString(), "turn:127.0.0.1:3478");
    EXPECT_TRUE((*st)["panels"]["small"].asBool());
  }

  // The teacher's camera off hides the teacher's own panel here and the
  // small panel at the student's; on again shows both.
  ASSERT_EQ(Parse(teacher.Command("click BtnVedio"))["ok"].asBool(), true);
  ASSERT_TRUE(student.WaitState([](const Json::Value& st) { return !st["panels"]["small"].asBool(); }, &s))
      << Compact(s);
  EXPECT_TRUE(s["library"]["peers"][0]["remote_video_muted"].asBool());
  t = teacher.State();
  EXPECT_FALSE(t["panels"]["big"].asBool());
  EXPECT_TRUE(t["library"]["mutes"]["local_video"].asBool());
  ASSERT_EQ(Parse(teacher.Command("click BtnVedio"))["ok"].asBool(), true);
  ASSERT_TRUE(student.WaitState([](const Json::Value& st) { return st["panels"]["small"].asBool(); }, &s))
      << Compact(s);
  EXPECT_TRUE(teacher.State()["panels"]["big"].asBool());

  // The teacher leaves: its peers and the library's module go.
  ASSERT_EQ(Parse(teacher.Command("close"))["ok"].asBool(), true);
  t = teacher.State();
  EXPECT_FALSE(t["library"]["module"]["running"].asBool()) << Compact(t);
  EXPECT_TRUE(t["library"]["peers"].empty());
  EXPECT_FALSE(t["slots"][0]["used"].asBool());
  EXPECT_EQ(teacher.Quit(), 0);
  EXPECT_EQ(student.Quit(), 0);
}

}  // namespace
