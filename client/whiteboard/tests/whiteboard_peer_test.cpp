// Two data managers, each with its own connection to the stand-in's lesson
// room, draw and show courseware to each other; a third one joining later
// builds the same documents from the room's catch-up list.
#include "data_manager_fixture.h"
#include "signalling_fixture.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "login_config_testing.h"
#include "websocket_log_testing.h"

namespace {

using namespace wbtest;

// Hands the whiteboard events of one connection to its data manager.
class WhiteboardListener : public WebSocketConnect::WebSockectListener {
 public:
  // Atomic because Join stores the pointer on the test's side while the connection's callbacks
  // load it. Until it is set, whiteboard events are dropped; they are not kept for later.
  std::atomic<WhiteBoardDataManager*> manager{nullptr};
  std::atomic<int> opened{0};
  // Counts catch-up lists whether or not a manager is set, so a zero proves that the room sent
  // none.
  std::atomic<int> catchUps{0};
  void onConnected() override { ++opened; }
  void onWhiteBoardData(const WhiteBoardDataAction& a) override {
    if (auto* m = manager.load()) m->onWhiteBoardDataRec(a);
  }
  void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
    ++catchUps;
    if (auto* m = manager.load()) m->onWhiteBoardDataRec(actions);
  }
};

// One participant with its own connection, manager and two recorder windows. The destructor takes
// these apart by hand, because the order matters more than the order of the fields.
struct Client {
  std::unique_ptr<ConnectManager> connect;
  WhiteboardListener listener;
  // Both windows append here through their `all` pointers, so the list keeps one common order of
  // arrival for panel and classroom. It must stay at a fixed address while the windows live.
  std::vector<Delivered> all;
  RecorderWnd panel;
  RecorderWnd classroom;
  std::unique_ptr<WhiteBoardDataManager> manager;

  ~Client() {
    // The connection first: no event reaches a manager that is going.
    if (connect) connect->setWebSockectListener(nullptr);
    connect.reset();
    // The windows go after the manager, because its two callbacks hand out their handles.
    manager.reset();
    panel.DestroyWindow();
    classroom.DestroyWindow();
  }
};

// Joins the pieces without escaping anything, so a quote or backslash in an argument would break
// the JSON.
std::string UserText(const char* name, const char* role, const char* mobile) {
  return std::string("{\"_userData\":{\"name\":\"") + name + "\",\"role\":\"" + role + "\",\"mobile\":\"" + mobile +
         "\",\"password\":\"pw\",\"qq\":\"1\"}}";
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<testsupport::TempDir>();
    FileTesting::setCurPath(folder_->path());
    testsupport::writeFile(folder_->file("config.json"), "{\"url\":\"\",\"audiochannel\":[\"tavira\",\"orvex\"]}");
    LoginConfigTesting::reset();
    LoginConfig::getHostUrl();  // loads config.json
    WebSocketLogTesting::reopen();
    setenv("APPDATA", folder_->file("appdata").c_str(), 1);
    mkdir(folder_->file("appdata").c_str(), 0755);
    ConnectManagerTesting::resetDataFolder();
    ASSERT_TRUE(standin_.start()) << standin_.error();
    app_ = std::make_unique<SOUI::SApplication>(SOUI::BackendKind::Headless);
  }
  void TearDown() override {
    clients_.clear();
    app_.reset();
    standin_.stop();
  }

  // Builds a client and returns once its connection has reported open. The checks are EXPECTs
  // because a function that returns a value cannot use ASSERT, so a failed join is recorded and
  // the test runs on.
  Client& Join(const char* name, const char* role, const char* mobile) {
    // Held by pointer so that a later Join, which may regrow the vector, leaves earlier Client
    // references and the windows' pointers to `all` valid.
    clients_.push_back(std::make_unique<Client>());
    Client& c = *clients_.back();
    c.panel.all = &c.all;
    c.classroom.all = &c.all;
    EXPECT_NE(c.panel.Create(nullptr), nullptr);
    EXPECT_NE(c.classroom.Create(nullptr), nullptr);
    c.connect = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
    SOUI::HWND panel = c.panel.m_hWnd, classroom = c.classroom.m_hWnd;
    c.manager = std::make_unique<WhiteBoardDataManager>([panel] { return panel; }, c.connect.get(),
                                                        [classroom] { return classroom; });
    // The listener knows its manager before startConnect, so even the first event after opening,
    // such as a catch-up list, finds its receiver.
    c.listener.manager = c.manager.get();
    c.connect->setWebSockectListener(&c.listener);
    EXPECT_EQ(0, c.connect->setConnectInfo(UserText(name, role, mobile).c_str(), signalling::lessonText().c_str()));
    c.connect->startConnect(false);
    EXPECT_TRUE(signalling::eventually([&] { return c.listener.opened.load() > 0; })) << name << " never connected";
    return c;
  }

  // Waits for the condition for at most kWaitLimitMs and returns false when the time runs out. The
  // condition may be tried many times, so it should only look and not change anything.
  template <class Pred>
  bool PumpUntil(Pred pred) {
    return SOUI::WaitHandlingSent([&] { return pred(); }, kWaitLimitMs) != 0;
  }

  std::unique_ptr<testsupport::TempDir> folder_;
  platformstandin::PlatformStandin standin_;
  std::unique_ptr<SOUI::SApplication> app_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// The command names no document and gives page 0. The page seen by the peer therefore has to come
// from the courseware command sent before it.
std::shared_ptr<CWhiteBoardShapeCommand> FrameCmd(int kind, int flag, float x1, float y1, float x2, float y2,
                                                  std::uint32_t color = 0xFF204080) {
  return std::make_shared<CWhiteBoardShapeCommand>(
      flag, std::make_shared<CWhiteBoardShapeFrame>(4.0f, kind, color, x1, y1, x2, y2), "", 0, 0);
}

TEST_F(PeerTest, PeersExchangeEveryToolAndCoursewareAndLateJoinersCatchUp) {
  Client& a = Join("Teacher", "teacher", "13800000001");
  Client& b = Join("Student", "student", "13800000002");

  // What a draws, page by page; each end shape is what the peer must show.
  std::vector<std::shared_ptr<CWhiteBoardCommand>> script;
  std::vector<std::pair<int, std::shared_ptr<CWhiteBoardShape>>> finals;  // (page, shape)
  int page = 0;
  // Turns n points into n-1 segments, each starting where the last one ended. The eraser's three
  // points give START (50,50)-(60,60) and END (60,60)-(70,50). Two points would give a START alone
  // and no entry in finals, so a stroke needs at least three.
  auto stroke = [&](int kind, std::vector<gfx::PointF> pts) {
    for (size_t i = 1; i < pts.size(); ++i) {
      const int flag = i == 1 ? CMD_FLAG_START : i + 1 == pts.size() ? CMD_FLAG_END : CMD_FLAG_MIDDLE;
      // The eraser carries no colour: it is black on arrival.
      auto cmd = FrameCmd(kind, flag, pts[i - 1].X, pts[i - 1].Y, pts[i].X, pts[i].Y,
                          kind == kShapeEraser ? kOpaqueBlack : 0xFF204080);
      script.push_back(cmd);
      if (flag == CMD_FLAG_END) finals.emplace_back(page, cmd->m_ptrShape);
    }
  };
  // Imitates a drag: a START with no extent, a MIDDLE halfway and the END. For the line from
  // (100,100) to (200,150) the MIDDLE reaches (150,125). Only the END goes into finals.
  auto figure = [&](int kind, float x1, float y1, float x2, float y2) {
    script.push_back(FrameCmd(kind, CMD_FLAG_START, x1, y1, x1, y1));
    script.push_back(FrameCmd(kind, CMD_FLAG_MIDDLE, x1, y1, (x1 + x2) / 2, (y1 + y2) / 2));
    auto end = FrameCmd(kind, CMD_FLAG_END, x1, y1, x2, y2);
    script.push_back(end);
    finals.emplace_back(page, end->m_ptrShape);
  };
  auto pic = [&](int sub, int toPage, double scroll = 0) {
    // Changes the shared page variable, so shapes scripted after this call are expected on that
    // page.
    page = toPage;
    script.push_back(std::make_shared<CWhiteBoardPicCommand>(sub, "docA", "https://s/docA", 0, 5, toPage, scroll,
                                                             1.5));
  };
  pic(3, 0);
  stroke(kShapePen, {{10, 10}, {12.5f, 14}, {20, 30}, {25, 31.25f}});
  figure(kShapeLine, 100, 100, 200, 150);
  figure(kShapeEllipse, 300, 50, 350, 90);
  figure(kShapeFilledEllipse, 310, 60, 340, 80);
  figure(kShapeRectangle, 400, 100, 480, 200);
  figure(kShapeFilledRectangle, 410, 110, 470, 190);
  stroke(kShapeEraser, {{50, 50}, {60, 60}, {70, 50}});
  {
    auto start = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, kOpaqueBlack, gfx::PointF(5, 5),
                                                         gfx::PointF(5, 5));
    auto end = std::make_shared<CWhiteBoardShapeBlock>(kShapeEraseBlock, kOpaqueBlack, gfx::PointF(5, 5),
                                                       gfx::PointF(40, 45));
    script.push_back(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_START, start, "", 0, 0));
    script.push_back(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, end, "", 0, 0));
    finals.emplace_back(page, end);
  }
  pic(3, 1);
  {
    // Text is a single END with no START before it. The Chinese characters, quotes, tab and
    // backslash must all survive the JSON.
    auto text = std::make_shared<CWhiteBoardShapeFrame>(20.0f, kShapeText, 0xFFCC0000, 60, 70,
                                                        u"第二页 \"quoted\"\tand\\more");
    script.push_back(std::make_shared<CWhiteBoardShapeCommand>(CMD_FLAG_END, text, "", 0, 0));
    finals.emplace_back(page, text);
  }
  // A scroll on the page already shown; the line after it still belongs to page 1.
  pic(4, 1, -80.5);
  figure(kShapeLine, 0, 0, 800, 450);

  auto send = a.manager->GetNetMsgSend();
  // Must keep the script's order, since a shape lands on the page that the last courseware command
  // opened.
  for (const auto& c : script) send->PushCommand(c);

  // Keeps END commands only, each written as its page and description, so previews and courseware
  // commands do not disturb the comparison with finals.
  auto ends = [](const Client& c) {
    std::vector<std::string> out;
    for (const auto& d : c.all) {
      auto* s = dynamic_cast<CWhiteBoardShapeCommand*>(d.command.get());
      if (s != nullptr && s->m_nCmdFlag == CMD_FLAG_END)
        out.push_back("p" + std::to_string(s->m_nPageIndex) + " " + DescribeShape(s->m_ptrShape.get()));
    }
    return out;
  };
  std::vector<std::string> expected;
  for (const auto& [p, shape] : finals) expected.push_back("p" + std::to_string(p) + " " + DescribeShape(shape.get()));
  // Waits for at least the expected number, so that a surplus shape shows up in the comparison
  // below. The script ends with a shape, so by then the courseware commands before it have arrived
  // too.
  ASSERT_TRUE(PumpUntil([&] { return ends(b).size() >= expected.size(); }))
      << "b got " << ends(b).size() << " of " << expected.size() << " shapes";
  EXPECT_EQ(ends(b), expected);
  std::vector<std::string> pages;
  for (const auto& d : b.all) {
    if (auto* p = dynamic_cast<CWhiteBoardPicCommand*>(d.command.get()))
      pages.push_back(std::to_string(p->m_nSubType) + " " + p->m_strDocName + " " + p->m_strAddr + " p" +
                      std::to_string(p->m_nPageIndex) + " n" + std::to_string(p->m_nPageCount) + " r" +
                      Num(p->m_dAspectRatio) + " sc" + Num(p->m_dScrollPos));
  }
  // The scroll was sent with an address but arrives without one, hence the two spaces after docA
  // in the last row.
  EXPECT_EQ(pages, (std::vector<std::string>{"3 docA https://s/docA p0 n5 r1.5 sc0",
                                             "3 docA https://s/docA p1 n5 r1.5 sc0", "4 docA  p1 n5 r1.5 sc-80.5"}));
  EXPECT_TRUE(a.all.empty()) << "the room does not echo to the sender";
  EXPECT_EQ(a.listener.catchUps.load(), 0) << "an empty room sends no catch-up";
  EXPECT_EQ(b.listener.catchUps.load(), 0);

  // A late joiner gets the room's list and builds the document with its pages.
  Client& c = Join("Seller", "seller", "13800000003");
  ASSERT_TRUE(PumpUntil([&] { return !c.all.empty(); }));
  // The whole history arrives as one finished document, not as a replay of single commands.
  ASSERT_EQ(c.all.size(), 1u);
  auto* slide = dynamic_cast<CWhiteBoardSlideCmd*>(c.all[0].command.get());
  ASSERT_NE(slide, nullptr);
  EXPECT_EQ(c.all[0].message, kMsgNetSlideCommand);
  EXPECT_TRUE(slide->m_bIsCurrent);
  const CPowerPoint& ppt = *slide->m_ptrPPT;
  EXPECT_EQ(ppt.m_strName, "docA");
  EXPECT_EQ(ppt.m_strAddr, "https://s/docA");
  // The commands were built with document id 0, so the 1 was assigned on the way.
  EXPECT_EQ(ppt.m_nId, 1);
  EXPECT_EQ(ppt.m_nPageCount, 5);
  EXPECT_EQ(ppt.m_dAspectRatio, 1.5);
  EXPECT_EQ(ppt.m_nCurPageIndex, 1);
  // Page by page this matches the drawing order, because the script never goes back to page 0
  // after opening page 1.
  std::vector<std::string> built;
  for (const auto& [index, p] : ppt.m_mapPages)
    for (const auto& s : p->m_ptrItems->m_vecItems) {
      std::string line = "p" + std::to_string(index) + " " + DescribeShape(s.get());
      // A catch-up stroke is one shape with all its points.
      const auto* f = dynamic_cast<const CWhiteBoardShapeFrame*>(s.get());
      // Cuts the last field, which the live end segments in `expected` do not have. Text has no
      // points and so keeps its full line, spaces included.
      if (f != nullptr && !f->m_vecPoints.empty()) line = line.substr(0, line.rfind(' '));
      built.push_back(line);
    }
  EXPECT_EQ(built, expected);
  EXPECT_EQ(ppt.m_mapPages.at(1)->m_dScroll, -80.5);
  EXPECT_EQ(c.manager->MaxId(), a.manager->MaxId());

  // A cleared room has nothing to catch up on: the next joiner's first
  // whiteboard event is a live one.
  EXPECT_NE(standin_.control("POST", "socket/whiteboard/clear",
                             std::string("{\"lessonUID\":\"") + signalling::kLessonUid + "\"}").find("\"ok\":true"),
            std::string::npos);
  Client& d = Join("Guest", "student", "13800000004");
  // One START of a pen stroke reaches the joiner as two deliveries or more, so the wait is for
  // two. The first has to be a shape command, not a slide.
  send->PushCommand(FrameCmd(kShapePen, CMD_FLAG_START, 1, 1, 2, 2));
  ASSERT_TRUE(PumpUntil([&] { return d.all.size() >= 2; }));
  EXPECT_EQ(d.all[0].message, kMsgNetShapeCommand);
  EXPECT_EQ(d.listener.catchUps.load(), 0);
}

}  // namespace
