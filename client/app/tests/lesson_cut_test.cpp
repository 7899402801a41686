// A lesson whose link is cut for real, as the teacher's screen shows it:
// LmClient as the teacher, on an X server of its own, reaches the stand-in
// through the impairment proxy; a scripted student (the service library)
// reaches the stand-in directly. Both draw and chat before and during the
// cut. After it, once a stroke the student drew after the link's return shows
// on the teacher's board, that same frame shows every stroke and the tool
// bar; the teacher's chat page (read over the browser's DevTools connection)
// holds each line once, and the student holds each teacher stroke and line once.
#include <glob.h>

#include <map>

#include "board_listener.h"
#include "devtools_client.h"
#include "impairment_proxy.h"
#include "lesson_machine.h"

namespace clienttest {
namespace {

using Clock = std::chrono::steady_clock;

// A sample counts a colour's pixels within this of it in every channel.
constexpr int kTolerance = 3;
// The teacher's strokes, in screen pixels, above where the student's land.
constexpr classroomat::Stroke kTeacherBefore{300, 150, 700, 150};
constexpr classroomat::Stroke kTeacherDuring{300, 190, 700, 190};
// The student's strokes: board units (800 wide), one colour each, unlike
// anything of the classroom's own. A board numbers its next stroke after the
// highest id it has seen, so the ids lie far apart: the teacher's stroke
// during the cut (after 900001) must not share the student's id.
struct StudentStroke {
    int id;
    float y;
    unsigned colour;
};
constexpr StudentStroke kStudentBefore{900001, 250, 0xc81e96};
constexpr StudentStroke kStudentDuring{910001, 300, 0x1ec896};
constexpr StudentStroke kStudentAfter{920001, 350, 0x961ec8};

struct CutCase {
    const char* name;
    std::chrono::seconds cut;
    bool serverCloses;  // the stand-in closes the teacher's socket during the cut
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

std::string Hex(unsigned rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", rgb & 0xffffff);
    return text;
}

int PixelsOf(const Frame& f, unsigned rgb) {
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return f.count(classroomat::kDrawPanel, [&](const unsigned char* p) {
        return std::abs(p[0] - r) <= kTolerance && std::abs(p[1] - g) <= kTolerance &&
               std::abs(p[2] - b) <= kTolerance;
    });
}

// The tool bar's grey covers most of the strip under the board.
bool ToolBar(const Frame& f) {
    const Box strip{0, classroomat::kDrawPanel.bottom, classroomat::kDrawPanel.right, classroomat::kScreenHeight};
    const int grey = f.count(strip, [](const unsigned char* p) { return p[0] == 0xf7 && p[1] == 0xf7 && p[2] == 0xf7; });
    return grey > (strip.right - strip.left) * (strip.bottom - strip.top) / 2;
}

// The texts of the chat page's lines (own and others'), read from the page
// of a browser whose profile lies under `tmp`; false with the reason.
bool ChatPageLines(const std::string& tmp, std::vector<std::string>* lines, std::string* error) {
    glob_t found{};
    const std::string pattern = tmp + "/lm-browser-*/profile/DevToolsActivePort";
    if (glob(pattern.c_str(), 0, nullptr, &found) != 0 || found.gl_pathc != 1) {
        globfree(&found);
        *error = "no single DevToolsActivePort under " + tmp;
        return false;
    }
    std::istringstream port(testsupport::readFile(found.gl_pathv[0]));
    globfree(&found);
    std::string number, path;
    std::getline(port, number);
    std::getline(port, path);
    browser_internal::DevToolsClient devtools;
    if (!devtools.Connect("ws://127.0.0.1:" + number + path, [](const std::string&, const Json::Value&,
                                                                  const std::string&) {})) {
        *error = "no DevTools connection on port " + number;
        return false;
    }
    Json::Value targets;
    if (!devtools.Call("Target.getTargets", Json::Value(Json::objectValue), "", &targets, 30000)) {
        *error = "no target list";
        return false;
    }
    std::string target;
    for (const Json::Value& t : targets["targetInfos"]) {
        const std::string url = t["url"].asString();
        if (t["type"].asString() == "page" && url.size() >= 11 && url.compare(url.size() - 11, 11, "LmChat.html") == 0)
            target = t["targetId"].asString();
    }
    if (target.empty()) {
        *error = "no chat page among the browser's pages";
        return false;
    }
    Json::Value attach(Json::objectValue), attached;
    attach["targetId"] = target;
    attach["flatten"] = true;
    if (!devtools.Call("Target.attachToTarget", attach, "", &attached, 30000)) {
        *error = "the chat page could not be attached";
        return false;
    }
    const std::string session = attached["sessionId"].asString();
    Json::Value evaluate(Json::objectValue), result;
    evaluate["expression"] = "Array.from(document.querySelectorAll('ul#test span'), s => s.textContent)";
    evaluate["returnByValue"] = true;
    const bool read = devtools.Call("Runtime.evaluate", evaluate, session, &result, 30000);
    Json::Value detach(Json::objectValue);
    detach["sessionId"] = session;
    devtools.Call("Target.detachFromTarget", detach, "", nullptr, 30000);
    devtools.Close();
    if (!read || !result["result"]["value"].isArray()) {
        *error = "the chat page's lines could not be read";
        return false;
    }
    lines->clear();
    for (const Json::Value& v : result["result"]["value"]) lines->push_back(v.asString());
    return true;
}

std::map<std::string, int> Tally(const std::vector<std::string>& items) {
    std::map<std::string, int> out;
    for (const auto& i : items) ++out[i];
    return out;
}

std::string Show(const std::map<std::string, int>& tally) {
    std::string out;
    for (const auto& [item, n] : tally) out += "  " + std::to_string(n) + " x " + item + "\n";
    return out;
}

class LessonCut : public LessonTest, public ::testing::WithParamInterface<CutCase> {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        for (const char* tool : {"xdotool", "unshare"})
            if (Command(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (Command("unshare --pid --fork --mount-proc true 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "no PID namespace can be made here";
        signal(SIGPIPE, SIG_IGN);
        pictures_ = fs::current_path().string() + "/lesson_cut/" + GetParam().name;
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm") fs::remove(e.path());
        ASSERT_TRUE(standin_.start()) << standin_.error();
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + Version() + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
        proxy_ = std::make_unique<platformstandin::ImpairmentProxy>(standin_.port());
        ASSERT_TRUE(proxy_->ok());
        tmp_ = dir_.path() + "/teacher-tmp";
        fs::create_directories(tmp_);
        teacher_ = std::make_unique<Machine>("teacher", dir_.path() + "/teacher", pictures_);
        std::string error;
        // The client's host, and with it its lesson link, is the proxy ("url"
        // ends in "/": the page address keeps the port).
        ASSERT_TRUE(teacher_->Prepare("{\"url\":\"https://127.0.0.1:" + std::to_string(proxy_->port()) +
                                          "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                                      &error))
            << error;
        // The browser's profile, and with it its DevTools port, in a folder of the test's.
        ASSERT_TRUE(teacher_->Start({"TMPDIR=" + tmp_}));
    }

    void TearDown() override {
        if (student_) student_->setWebSockectListener(nullptr);
        student_.reset();
        teacher_.reset();
        proxy_.reset();
    }

    // The student on the stand-in directly, answering each loss with a connect.
    bool JoinStudent() {
        student_ = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
        ConnectManager* manager = student_.get();
        studentView_.onLoss = [manager] { manager->startConnect(false); };
        student_->setWebSockectListener(&studentView_);
        student_->setConnectInfo((std::string("{\"_userData\":{\"name\":\"Student\",\"role\":\"student\",\"mobile\":\"") +
                                  kStudentMobile + "\",\"password\":\"pw\",\"qq\":\"1\"}}")
                                     .c_str(),
                                 (std::string("{\"uid\":\"") + kLesson + "\",\"type\":\"formal\",\"duration\":45}").c_str());
        student_->startConnect(false);
        return WaitFor([&] { return studentView_.opened.load() > 0; });
    }

    // One horizontal stroke across most of the board, points every 20 units.
    void StudentDraws(const StudentStroke& s) {
        WhiteBoardDataAction start(100, s.y, s.id, "brush", false);
        WhiteBoardDataAction::Param p;
        p.setInt(4);
        start.addParam(p);
        p.setString(Hex(s.colour).c_str());
        start.addParam(p);
        student_->sendWhiteBoardData(start);
        for (float x = 120; x < 500; x += 20) student_->sendWhiteBoardData(WhiteBoardDataAction(x, s.y, s.id, "", false));
        student_->sendWhiteBoardData(WhiteBoardDataAction(500, s.y, s.id, "", true));
    }
    void StudentSays(const std::string& line) {
        student_->sendChatMessage(line.c_str());
        studentView_.sent(line);
    }
    void TeacherSays(const std::string& line) {
        teacher_->Click(room_, classroomat::kChatInput.cx(), classroomat::kChatInput.cy());
        teacher_->Type(line);
        teacher_->Key("Return");
    }

    // Per stroke id of the teacher's that the student's board holds: how
    // many starts and how many ends. (The student's own strokes are on its
    // board only after a catch-up of its own.)
    std::map<int, std::pair<int, int>> TeacherStrokesTheStudentHolds() {
        std::map<int, std::pair<int, int>> out;
        std::map<int, std::pair<int, int>> all;
        for (const auto& [text, n] : studentView_.board()) {
            Json::Value event;
            if (!Json::Reader().parse(text, event) || !event[1].isArray()) continue;
            const Json::Value& a = event[1];
            const int id = a[2].asInt();
            if (a.size() > 3 && a[3].isString() && a[3].asString() == "brush") all[id].first += n;
            if (a[a.size() - 1].isBool() && a[a.size() - 1].asBool()) all[id].second += n;
        }
        for (const auto& [id, counts] : all)
            if (counts.first > 0 && id != kStudentBefore.id && id != kStudentDuring.id && id != kStudentAfter.id)
                out[id] = counts;
        return out;
    }

    std::unique_ptr<platformstandin::ImpairmentProxy> proxy_;
    std::unique_ptr<Machine> teacher_;
    std::unique_ptr<ConnectManager> student_;
    signalling::BoardListener studentView_;
    std::string tmp_;
    std::string room_;
};

TEST_P(LessonCut, AfterTheCutBothBoardsShowEveryStrokeAndTheChatEveryLineOnce) {
    const CutCase& c = GetParam();
    Machine& teacher = *teacher_;

    // The teacher enters, the student joins, the lesson starts on the blank board.
    room_ = SignInAndEnter(teacher, kTeacherMobile, "teacher-psw", true);
    ASSERT_FALSE(room_.empty()) << stuck_ << teacher.Log();
    ASSERT_TRUE(WaitFor([&] {
        const WindowGeometry g = teacher.Geometry(room_);
        return g.width == classroomat::kScreenWidth && g.height == classroomat::kScreenHeight;
    })) << "the classroom is not maximised";
    ASSERT_TRUE(JoinStudent()) << "the student did not connect";
    // The teacher's link thread hands the arrival to the window before the next event.
    const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile);
    ASSERT_TRUE(WaitFor([&] {
        return testsupport::readFile(teacher.dir() + "/app/bin/log/websocket.log").find(arrival) != std::string::npos;
    })) << "the teacher did not hear of the student";
    ASSERT_TRUE(teacher.Click(room_, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy()));
    ASSERT_TRUE(WaitFor([&] { return ToolBar(teacher.Screen()); }))
        << "the lesson did not start" << (teacher.Capture("not-started"), "");
    ASSERT_TRUE(teacher.Click(room_, classroomat::kSlidesTab.cx() + classroomat::kSlidesTab.right,
                              classroomat::kSlidesTab.cy()));

    // Before the cut: a stroke and a line from each side, seen by the other.
    teacher.Drag(kTeacherBefore);
    StudentDraws(kStudentBefore);
    StudentSays("student before the cut");
    TeacherSays("teacher before the cut");
    // The student's stroke, once it no longer grows, is what a whole stroke covers.
    int whole = 0, steady = 0;
    ASSERT_TRUE(WaitFor([&] {
        const int now = PixelsOf(teacher.Screen(), kStudentBefore.colour);
        steady = now > 0 && now == whole ? steady + 1 : 0;
        whole = now;
        return steady >= 10;
    })) << "the student's stroke did not show on the teacher's board" << (teacher.Capture("no-stroke"), "");
    ASSERT_TRUE(WaitFor([&] {
        return TeacherStrokesTheStudentHolds().size() == 1 && studentView_.chat().size() == 2;
    }))
        << "the teacher's stroke and line did not reach the student\n" << Show(studentView_.board());
    std::vector<std::string> page;
    std::string error;
    ASSERT_TRUE(WaitFor([&] { return ChatPageLines(tmp_, &page, &error) && page.size() == 2; }))
        << "the teacher's chat page did not show both lines: " << error << "\n" << Show(Tally(page));

    // The cut: both sides draw and chat while it lasts.
    const std::string teacherSid = SocketOf(kTeacherMobile);
    proxy_->hold();
    const auto cut = Clock::now();
    teacher.Drag(kTeacherDuring);
    TeacherSays("teacher during the cut");
    StudentDraws(kStudentDuring);
    StudentSays("student during the cut");
    if (c.serverCloses) {
        Json::Value body;
        Json::Reader().parse(standin_.control("POST", "socket/close", "{\"sid\":\"" + teacherSid + "\"}"), body);
        ASSERT_TRUE(body["ok"].asBool()) << "the stand-in did not close the teacher's socket";
    }
    std::this_thread::sleep_until(cut + c.cut);
    proxy_->pass();

    // Back: the teacher is in the room on a new socket, then the student
    // draws and says one more thing; once that shows, all the student sent
    // before it has. The teacher's own frames of the cut are drawn again at
    // the new link's first pong, which the server does not order against
    // the student's events: the frame waited for shows that stroke as well.
    ASSERT_TRUE(WaitFor([&] {
        const std::string sid = SocketOf(kTeacherMobile);
        return !sid.empty() && sid != teacherSid;
    })) << "the teacher did not come back to the room";
    StudentDraws(kStudentAfter);
    StudentSays("student after the cut");
    Frame frame;
    bool afterWhole = false, during = false;
    ASSERT_TRUE(WaitFor([&] {
        frame = teacher.Screen();
        afterWhole = PixelsOf(frame, kStudentAfter.colour) >= whole * 9 / 10;
        during = InkAlong(frame, kTeacherDuring);
        return afterWhole && during;
    })) << (afterWhole ? "the teacher's stroke during the cut is gone" : "the stroke drawn after the cut did not show whole")
        << (teacher.Capture("no-after"), "");
    teacher.Capture("after");
    EXPECT_TRUE(InkAlong(frame, kTeacherBefore)) << "the teacher's stroke before the cut is gone";
    for (const StudentStroke& s : {kStudentBefore, kStudentDuring})
        EXPECT_GE(PixelsOf(frame, s.colour), whole * 9 / 10) << "the student's stroke " << s.id << " is not whole";
    // A new link hides the tool bar until the lesson's state comes back over
    // it, which the server does not order against the student's events.
    EXPECT_TRUE(WaitFor([&] { return ToolBar(teacher.Screen()); })) << "no tool bar"
                                                                     << (teacher.Capture("no-tool-bar"), "");

    const std::map<std::string, int> lines = {{"student before the cut", 1}, {"teacher before the cut", 1},
                                              {"teacher during the cut", 1}, {"student during the cut", 1},
                                              {"student after the cut", 1}};
    ASSERT_TRUE(WaitFor([&] {
        return ChatPageLines(tmp_, &page, &error) && Tally(page).count("student after the cut") != 0;
    })) << "the line said after the cut did not show on the teacher's chat page: " << error << "\n"
        << Show(Tally(page));
    EXPECT_EQ(Tally(page), lines) << Show(Tally(page));

    // The student holds each of the teacher's strokes and lines once.
    ASSERT_TRUE(WaitFor([&] {
        return TeacherStrokesTheStudentHolds().size() >= 2 && studentView_.chat().count("teacher during the cut") != 0;
    })) << "the teacher's stroke or line of the cut did not reach the student\n" << Show(studentView_.board());
    const std::map<int, std::pair<int, int>> strokes = TeacherStrokesTheStudentHolds();
    EXPECT_EQ(strokes.size(), 2u) << Show(studentView_.board());
    for (const auto& [id, counts] : strokes) {
        EXPECT_EQ(counts.first, 1) << "starts of stroke " << id;
        EXPECT_EQ(counts.second, 1) << "ends of stroke " << id;
    }
    EXPECT_EQ(studentView_.chat(), lines) << Show(studentView_.chat());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, LessonCut,
    ::testing::Values(CutCase{"TenSeconds", std::chrono::seconds(10), false},
                      // Past the link's 30 s liveness window: the old socket is given up.
                      CutCase{"FortySeconds", std::chrono::seconds(40), false},
                      CutCase{"ServerClosesDuringTheCut", std::chrono::seconds(10), true}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clienttest
