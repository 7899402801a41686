// A lesson end to end, as two people on two machines would hold it: the demo
// teacher and the demo student, each with an LmClient of their own (own PID
// namespace, own data, runtime and home folders, own device file) on an X
// server of their own, against the stand-in and its front-end. Input is
// synthesized with xdotool at the classroom's control positions; the screens
// are read from the X servers and kept as pictures (PPM) in <build>/e2e_lesson.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "classroom_positions.h"
#include "client_program.h"

namespace clienttest {
namespace {

using classroomat::Box;

constexpr const char* kTeacherMobile = "13800000001";
constexpr const char* kStudentMobile = "13800000002";
constexpr const char* kLesson = "demo-lesson-1";
// Whatever is darker than this in every channel counts as ink.
constexpr int kDark = 90;

// One frame of a screen, RGB.
struct Frame {
    std::string rgb;
    int width = 0, height = 0;
    const unsigned char* at(int x, int y) const {
        return reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<size_t>(y) * width + x) * 3;
    }
    bool valid() const { return width > 0 && rgb.size() == static_cast<size_t>(width) * height * 3; }
    bool dark(int x, int y) const {
        const unsigned char* p = at(x, y);
        return p[0] < kDark && p[1] < kDark && p[2] < kDark;
    }
    // How many pixels of the box match.
    template <class Test>
    int count(const Box& b, Test test) const {
        int n = 0;
        for (int y = b.top; y < b.bottom; ++y)
            for (int x = b.left; x < b.right; ++x)
                if (test(at(x, y))) ++n;
        return n;
    }
};

// One person's machine: an X server, a program folder of links to build/bin,
// private folders, and LmClient started under `unshare` in a PID namespace
// of its own.
class Machine {
public:
    Machine(std::string name, std::string folder, std::string pictures)
        : name_(std::move(name)), dir_(std::move(folder)), pictures_(std::move(pictures)) {}
    ~Machine() { Stop(); }

    bool Prepare(const std::string& config, std::string* error) {
        if (!xvfb_.start(error)) return false;
        const std::string bin = testsupport::programFolder();
        fs::create_directories(dir_ + "/app/bin");
        for (const auto& e : fs::directory_iterator(bin)) {
            const std::string n = e.path().filename().string();
            const bool wanted = n == "LmClient" || n == "LmWebProcess" || n == "LmErrorReport" || n == "LmUpdate" ||
                                (n.rfind("lib", 0) == 0 && n.find(".so") != std::string::npos);
            if (wanted && e.is_regular_file()) Link(e.path(), dir_ + "/app/bin/" + n);
        }
        // The layouts, and the web views' pages beside the program.
        for (const std::string sub : {"resources", "html"})
            for (const auto& e : fs::recursive_directory_iterator(bin + sub)) {
                const fs::path target = fs::path(dir_ + "/app/bin/" + sub) / fs::relative(e.path(), bin + sub);
                if (e.is_directory()) {
                    fs::create_directories(target);
                } else {
                    fs::create_directories(target.parent_path());
                    Link(e.path(), target);
                }
            }
        for (const char* sub : {"/appdata/TaviraData", "/local", "/home", "/runtime", "/config", "/data", "/cache"})
            fs::create_directories(dir_ + sub);
        chmod((dir_ + "/runtime").c_str(), 0700);
        testsupport::writeFile(dir_ + "/app/bin/config.json", config);
        // The microphone is the monitor of the test daemon's null sink
        // (scripts/pulse.sh): the desktop recorder opens it by that id.
        testsupport::writeFile(dir_ + "/devices.json",
                               "{\"cameras\":[{\"name\":\"Demo Camera\",\"id\":\"cam\"}],"
                               "\"microphones\":[{\"name\":\"Demo Microphone\",\"id\":\"suite_null.monitor\"}],"
                               "\"active_camera\":\"cam\",\"active_microphone\":\"suite_null.monitor\","
                               "\"levels\":[10,20]}");
        return true;
    }

    // Starts the client; `extra` are NAME=VALUE settings of its own.
    bool Start(const std::vector<std::string>& extra = {}) {
        const std::string program = dir_ + "/app/bin/LmClient";
        const std::string log = dir_ + "/client.log";
        std::vector<std::string> env = {
            "DISPLAY=" + xvfb_.display(),
            "APPDATA=" + dir_ + "/appdata",
            "LOCALAPPDATA=" + dir_ + "/local",
            "HOME=" + dir_ + "/home",
            "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_DATA_HOME=" + dir_ + "/data",
            "XDG_CACHE_HOME=" + dir_ + "/cache",
            "TANDEMA_DEVICES=" + dir_ + "/devices.json",
            "TANDEMA_DEBUG_STATE=" + dir_ + "/tandema-state.json",
            // The crash filter, not the sanitizer, takes the fatal signals;
            // the clients end with _exit, so leak checks have nothing to say.
            "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0",
        };
        env.insert(env.end(), extra.begin(), extra.end());
        const std::string workdir = dir_ + "/app";
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                ::close(fd);
            }
            if (chdir(workdir.c_str()) != 0) _exit(92);
            // With --kill-child the namespace's first process, and with it
            // the whole namespace, goes when unshare does.
            execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", program.c_str(),
                   static_cast<char*>(nullptr));
            _exit(91);
        }
        return pid_ > 0;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        xvfb_.stop();
    }
    bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string Log() const { return testsupport::readFile(dir_ + "/client.log"); }
    // The peer library's debug state, as it wrote it last.
    Json::Value PeerState() const {
        Json::Value state;
        Json::Reader().parse(testsupport::readFile(dir_ + "/tandema-state.json"), state);
        return state;
    }
    bool PeerConnected() const {
        const Json::Value state = PeerState();
        for (const Json::Value& peer : state["peers"])
            if (peer["connected"].asBool()) return true;
        return false;
    }
    const std::string& dir() const { return dir_; }

    // xdotool on this machine's display.
    std::string Tool(const std::string& args) {
        return Command("DISPLAY=" + xvfb_.display() + " xdotool " + args + " 2>&1");
    }
    std::string VisibleWindow(const std::string& title) {
        return FirstWindowId(Tool("search --onlyvisible --name '" + title + "' | head -n1"));
    }
    std::string WaitWindow(const std::string& title) {
        std::string id;
        WaitFor([&] { return !(id = VisibleWindow(title)).empty(); });
        return id;
    }
    WindowGeometry Geometry(const std::string& window) { return ParseWindowGeometry(Tool("getwindowgeometry " + window)); }
    bool Click(const std::string& window, int x, int y) {
        return Tool("mousemove --sync --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                    " click 1; echo done") == "done\n";
    }
    // A press at the start, moves in steps of 20 pixels, a release at the end.
    void Drag(const classroomat::Stroke& s) {
        std::string args = "mousemove --sync " + std::to_string(s.x0) + " " + std::to_string(s.y0) + " mousedown 1";
        const int steps = std::max(std::abs(s.x1 - s.x0), std::abs(s.y1 - s.y0)) / 20;
        for (int i = 1; i <= steps; ++i)
            args += " mousemove --sync " + std::to_string(s.x0 + (s.x1 - s.x0) * i / steps) + " " +
                    std::to_string(s.y0 + (s.y1 - s.y0) * i / steps) + " sleep 0.02";
        args += " mouseup 1";
        Tool(args);
    }
    void Type(const std::string& text) { Tool("type --delay 30 '" + text + "'"); }
    // Any text, quotes and all: typed from a file. xdotool types a character
    // missing from the keymap by remapping a spare key for the moment of the
    // press, and a client that reads the press after the mapping went back
    // loses it; so such characters get spare keys of their own first (the
    // server keeps them: it runs with -noreset). The mapping's notice reaches
    // the client ahead of the presses.
    void TypeText(const std::string& text) {
        std::istringstream keymap(Command("DISPLAY=" + xvfb_.display() + " xmodmap -pke 2>&1"));
        std::vector<int> spare;
        for (std::string l; std::getline(keymap, l);) {
            int code = 0;
            char rest[2] = {};
            if (std::sscanf(l.c_str(), "keycode %d =%1s", &code, rest) == 1) spare.push_back(code);
        }
        std::string mapping;
        std::set<uint32_t> mapped;
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
            for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
            i += n;
            if (cp < 0x80 || !mapped.insert(cp).second) continue;
            ASSERT_FALSE(spare.empty()) << "no spare key left for U+" << std::hex << cp;
            char keysym[16];
            std::snprintf(keysym, sizeof keysym, "U%04X", static_cast<unsigned>(cp));
            mapping += " -e 'keycode " + std::to_string(spare.back()) + " = " + keysym + "'";
            spare.pop_back();
        }
        if (!mapping.empty()) Command("DISPLAY=" + xvfb_.display() + " xmodmap" + mapping + " 2>&1");
        const std::string file = dir_ + "/typed.txt";
        testsupport::writeFile(file, text);
        Tool("type --delay 40 --file '" + file + "'");
    }
    void Key(const std::string& key) { Tool("key " + key); }

    // The screen's pixels, also kept as <pictures>/<name>-<label>.ppm.
    Frame Capture(const std::string& label) {
        Frame f;
        f.rgb = ScreenRgb(xvfb_.display(), classroomat::kScreenWidth, classroomat::kScreenHeight);
        f.width = classroomat::kScreenWidth;
        f.height = classroomat::kScreenHeight;
        std::ofstream(pictures_ + "/" + name_ + "-" + label + ".ppm", std::ios::binary)
            << "P6\n" << f.width << " " << f.height << "\n255\n" << f.rgb;
        return f;
    }
    // How many pixels of the screen have the colour (each channel within 3).
    int PixelsOf(unsigned rgb) {
        return ScreenPixelsOf(xvfb_.display(), classroomat::kScreenWidth, classroomat::kScreenHeight, rgb);
    }

private:
    static void Link(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }

    std::string name_, dir_, pictures_;
    testsupport::XvfbServer xvfb_{"1920x1080x24"};
    pid_t pid_ = -1;
};

// Dark pixels along the stroke: at every tenth of its length there is ink
// within 4 pixels of the line.
bool InkAlong(const Frame& f, const classroomat::Stroke& s) {
    if (!f.valid()) return false;
    for (int i = 0; i <= 10; ++i) {
        const int x = s.x0 + (s.x1 - s.x0) * i / 10, y = s.y0 + (s.y1 - s.y0) * i / 10;
        bool found = false;
        for (int dy = -4; dy <= 4 && !found; ++dy)
            for (int dx = -4; dx <= 4 && !found; ++dx) found = f.dark(x + dx, y + dy);
        if (!found) return false;
    }
    return true;
}

class LessonEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        for (const char* tool : {"xdotool", "xmodmap", "ffmpeg", "ffprobe", "unshare"})
            if (Command(std::string("command -v ") + tool).empty()) GTEST_SKIP() << tool << " is not installed";
        if (Command("unshare --pid --fork --mount-proc true 2>&1; echo $?") != "0\n")
            GTEST_SKIP() << "no PID namespace can be made here";
        pictures_ = fs::current_path().string() + "/e2e_lesson";
        fs::create_directories(pictures_);
        for (const auto& e : fs::directory_iterator(pictures_))
            if (e.path().extension() == ".ppm" || e.path().extension() == ".png") fs::remove(e.path());
        ASSERT_TRUE(standin_.start()) << standin_.error();
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + Version() + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
        teacher_ = std::make_unique<Machine>("teacher", dir_.path() + "/teacher", pictures_);
        student_ = std::make_unique<Machine>("student", dir_.path() + "/student", pictures_);
        for (auto* m : {teacher_.get(), student_.get()}) {
            std::string error;
            // "url" ends in "/": the page address keeps the port.
            ASSERT_TRUE(m->Prepare("{\"url\":\"" + standin_.baseUrl() +
                                       "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                                   &error))
                << error;
        }
    }

    void TearDown() override {
        teacher_.reset();
        student_.reset();
    }

    static std::string Version() {
        std::string v = testsupport::readFile(testsupport::programFolder() + "../generated/LmClient.version");
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }

    // Requests to `path` (repeated slashes count as one) whose JSON body
    // names the mobile.
    size_t RequestsBy(const std::string& path, const std::string& mobile) {
        size_t n = 0;
        for (const Json::Value& r : standin_.requests()) {
            std::string collapsed;
            for (char c : r["path"].asString())
                if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
            if (collapsed == path && r["json"]["mobile"].asString() == mobile) ++n;
        }
        return n;
    }

    // The lesson room's sockets by mobile.
    bool InRoom(const std::string& mobile) {
        Json::Value clients;
        Json::Reader().parse(standin_.control("GET", "socket/clients"), clients);
        for (const Json::Value& c : clients["clients"]) {
            bool room = false;
            for (const Json::Value& r : c["rooms"]) room = room || r.asString() == std::string("lesson:") + kLesson;
            if (room && c["query"]["mobile"].asString() == mobile) return true;
        }
        return false;
    }

    // The socket frames that carry `text`, one a line: "<sid> <in|out> <frame>".
    std::string Frames(const std::string& text) {
        Json::Value all;
        Json::Reader().parse(standin_.control("GET", "socket/frames"), all);
        std::string out;
        for (const Json::Value& f : all["frames"]) {
            const std::string frame = f["frame"].asString();
            if (frame.find(text) != std::string::npos)
                out += f["sid"].asString() + " " + f["dir"].asString() + " " + frame.substr(0, 200) + "\n";
        }
        return out;
    }

    // The engine.io id of the lesson socket of `mobile`.
    std::string SocketOf(const std::string& mobile) {
        Json::Value clients;
        Json::Reader().parse(standin_.control("GET", "socket/clients"), clients);
        for (const Json::Value& c : clients["clients"])
            if (c["query"]["mobile"].asString() == mobile) return c["sid"].asString();
        return "";
    }

    // The texts of the "chat message" events in the frames of `sid` in
    // direction `dir`.
    std::vector<std::string> ChatTexts(const std::string& sid, const std::string& dir) {
        Json::Value all;
        Json::Reader().parse(standin_.control("GET", "socket/frames?sid=" + sid + "&dir=" + dir), all);
        std::vector<std::string> out;
        for (const Json::Value& f : all["frames"]) {
            std::string frame = f["frame"].asString();
            const size_t open = frame.find('[');
            if (frame.rfind("42", 0) != 0 || open == std::string::npos) continue;
            Json::Value event;
            if (!Json::Reader().parse(frame.substr(open), event) || !event.isArray()) continue;
            if (event[0].asString() == "chat message") out.push_back(event[1]["text"].asString());
        }
        return out;
    }

    // Signs in through the front-end by keyboard and enters the first
    // lesson; answers the classroom's window id, or "" with `stuck_` saying
    // which step did not happen (and a picture of the screen then).
    std::string SignInAndEnter(Machine& m, const std::string& mobile, const std::string& password) {
        const auto fail = [&](const char* step) {
            stuck_ = std::string(step) + "\n";
            m.Capture("stuck");
            return std::string();
        };
        const std::string main = m.WaitWindow(kMainTitle);
        if (main.empty()) return fail("no main window");
        if (!WaitFor([&] { return m.PixelsOf(kFieldColour) > 1280 * 720 / 5; })) return fail("no sign-in page");
        // The page shows before its script has run, and keys reach it only
        // once its first load has ended.
        if (!WaitFor([&] { return m.Log().find("first load ended") != std::string::npos; }))
            return fail("the sign-in page never finished loading");
        m.Capture("signin");
        if (!m.Click(main, 640, 55)) return fail("the click on the mobile field failed");
        m.Type(mobile);
        m.Key("Tab");
        m.Type(password);
        m.Key("Return");
        if (!WaitFor([&] { return RequestsBy("/api/lesson/list", mobile) == 1; })) return fail("no lesson list asked");
        // The first lesson's button has the focus (its ring shows).
        if (!WaitFor([&] { return m.PixelsOf(kFocusColour) > 50; })) return fail("no focused lesson button");
        m.Key("Return");
        if (!WaitFor([&] { return InRoom(mobile); })) return fail("not in the lesson's room");
        const std::string room = m.WaitWindow("^课堂$");
        return room.empty() ? fail("no classroom window") : room;
    }

    testsupport::TempDir dir_;
    platformstandin::PlatformStandin standin_;
    std::string pictures_;
    std::unique_ptr<Machine> teacher_, student_;
    std::string stuck_;
};

TEST_F(LessonEndToEnd, TeacherAndStudentHoldALesson) {
    // The image the teacher will share: solid blue.
    const std::string blue = dir_.path() + "/blue.png";
    ASSERT_EQ(Command("ffmpeg -loglevel error -y -f lavfi -i color=c=0x0000ff:s=640x360 -frames:v 1 '" + blue +
                      "' </dev/null 2>&1; echo $?"),
              "0\n");
    ASSERT_TRUE(teacher_->Start({"SOUI_FILE_DIALOG_ANSWERS=" + blue}));
    ASSERT_TRUE(student_->Start());

    // 1. Both sign in and enter; the teacher starts once the student is there.
    const std::string teacherRoom = SignInAndEnter(*teacher_, kTeacherMobile, "teacher-psw");
    ASSERT_FALSE(teacherRoom.empty()) << stuck_ << teacher_->Log();
    const std::string studentRoom = SignInAndEnter(*student_, kStudentMobile, "student-psw");
    ASSERT_FALSE(studentRoom.empty()) << stuck_ << student_->Log();
    for (auto* m : {teacher_.get(), student_.get()}) {
        const std::string room = m == teacher_.get() ? teacherRoom : studentRoom;
        ASSERT_TRUE(WaitFor([&] {
            const WindowGeometry g = m->Geometry(room);
            return g.x == 0 && g.y == 0 && g.width == classroomat::kScreenWidth &&
                   g.height == classroomat::kScreenHeight;
        })) << "the classroom is not maximised";
    }
    // The teacher's socket thread hands the student's arrival to the UI
    // thread before it takes the next event, the student's joining of the
    // call: once that is in the teacher's log the arrival is queued ahead of
    // any click, and the teacher may start.
    const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile) + " inserted";
    ASSERT_TRUE(WaitFor([&] {
        const std::string log = testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log");
        const size_t at = log.find(arrival);
        return at != std::string::npos && log.find("onWebRTCUserJoinRoom", at) != std::string::npos;
    })) << "the teacher did not hear of the student";
    teacher_->Capture("entered");
    student_->Capture("entered");
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy()));
    // Both boards get their tools once the lesson runs.
    const auto tools = [](const unsigned char* p) { return p[0] == 0xf7 && p[1] == 0xf7 && p[2] == 0xf7; };
    const Box toolBar{0, classroomat::kDrawPanel.bottom, classroomat::kDrawPanel.right, classroomat::kScreenHeight};
    const int toolArea = (toolBar.right - toolBar.left) * (toolBar.bottom - toolBar.top);
    for (auto* m : {teacher_.get(), student_.get()})
        ASSERT_TRUE(WaitFor([&] { return m->Capture("started").count(toolBar, tools) > toolArea / 2; }))
            << "the lesson did not start\n"
            << m->Log();

    // 2. The teacher opens the slides' board (the student follows it), then
    // a stroke from each side shows on both boards.
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kSlidesTab.cx(), classroomat::kSlidesTab.cy()));
    teacher_->Drag(classroomat::kTeacherStroke);
    ASSERT_TRUE(WaitFor([&] { return InkAlong(student_->Capture("teacher-stroke"), classroomat::kTeacherStroke); }))
        << "the teacher's stroke did not reach the student\n"
        << Frames("whiteboard") << (teacher_->Capture("teacher-stroke"), "");
    student_->Drag(classroomat::kStudentStroke);
    ASSERT_TRUE(WaitFor([&] { return InkAlong(teacher_->Capture("student-stroke"), classroomat::kStudentStroke); }))
        << "the student's stroke did not reach the teacher";
    for (auto* m : {teacher_.get(), student_.get()}) {
        const Frame f = m->Capture("strokes");
        EXPECT_TRUE(InkAlong(f, classroomat::kTeacherStroke));
        EXPECT_TRUE(InkAlong(f, classroomat::kStudentStroke));
        // Between the strokes the board stays white.
        const Box between{classroomat::kTeacherStroke.x0, classroomat::kTeacherStroke.y0 + 50,
                          classroomat::kTeacherStroke.x1, classroomat::kStudentStroke.y0 - 50};
        EXPECT_EQ(f.count(between, [](const unsigned char* p) { return p[0] < kDark; }), 0);
    }

    // The call between them is up in both peer libraries.
    for (auto* m : {teacher_.get(), student_.get()})
        EXPECT_TRUE(WaitFor([&] { return m->PeerConnected(); }))
            << "no connected peer in " << m->dir() << ":\n" << m->PeerState().toStyledString();

    // 3. A chat line with Chinese text, an apostrophe and markup, typed into
    // the teacher's input and sent with Return: the stand-in's frames show it
    // sent and delivered as typed, and it shows in the student's chat area
    // (dark text where there was none: status lines are grey).
    const auto text = [](const unsigned char* p) { return p[0] < 0x80 && p[1] < 0x80 && p[2] < 0x80; };
    const int textBefore = student_->Capture("chat-before").count(classroomat::kChatView, text);
    const std::string line = "你好，it's <b>bold</b>";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kChatInput.cx(), classroomat::kChatInput.cy()));
    teacher_->TypeText(line);
    teacher_->Key("Return");
    const std::string teacherSid = SocketOf(kTeacherMobile), studentSid = SocketOf(kStudentMobile);
    ASSERT_TRUE(WaitFor([&] { return !ChatTexts(studentSid, "out").empty(); }))
        << "no chat line reached the student\n"
        << Frames("chat message") << (teacher_->Capture("chat-sent"), "");
    EXPECT_EQ(ChatTexts(teacherSid, "in"), std::vector<std::string>{line});
    EXPECT_EQ(ChatTexts(studentSid, "out"), std::vector<std::string>{line});
    EXPECT_TRUE(WaitFor([&] { return student_->Capture("chat").count(classroomat::kChatView, text) > textBefore + 40; }))
        << "the line did not show in the student's chat area";

    // 4. The teacher shares the blue picture as an image: the palette of the
    // upload button (shown while the pointer is on it), its second kind, the
    // file dialog answered from the environment. Both boards show blue.
    teacher_->Tool("mousemove --sync " + std::to_string(classroomat::kPaletteUpload.cx()) + " " +
                   std::to_string(classroomat::kPaletteUpload.cy()));
    const std::string palette = teacher_->WaitWindow("^LmTips$");
    ASSERT_FALSE(palette.empty()) << "the upload palette did not show";
    ASSERT_TRUE(teacher_->Click(palette, classroomat::kImageUpload.cx(), classroomat::kImageUpload.cy()));
    const auto blueBoard = [](const Frame& f) {
        return f.count(classroomat::kDrawPanel,
                       [](const unsigned char* p) { return p[0] < 40 && p[1] < 40 && p[2] > 215; }) > 20000;
    };
    for (auto* m : {teacher_.get(), student_.get()})
        EXPECT_TRUE(WaitFor([&] { return blueBoard(m->Capture("image")); }))
            << "no blue on the board\n" << Frames("image");

    // 5. The teacher leaves (the close button asks whether to leave the
    // running lesson), enters the recorded lesson from the front-end (the
    // button after the lesson's own), records and previews: the MP4 in the
    // teacher's data folder holds H.264 960x540 and AAC of about 5 s.
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio server to record from (scripts/test starts one)";
    ASSERT_TRUE(teacher_->Click(teacherRoom, classroomat::kCloseButton.cx(), classroomat::kCloseButton.cy()));
    const std::string leave = teacher_->WaitWindow("^OverLesson$");
    ASSERT_FALSE(leave.empty()) << "leaving asked nothing";
    ASSERT_TRUE(teacher_->Click(leave, classroomat::kNoticeConfirm.cx(), classroomat::kNoticeConfirm.cy()));
    ASSERT_TRUE(WaitFor([&] { return teacher_->VisibleWindow("^课堂$").empty() && !InRoom(kTeacherMobile); }))
        << "the teacher did not leave\n" << (teacher_->Capture("leave"), "");
    const std::string main = teacher_->WaitWindow(kMainTitle);
    ASSERT_FALSE(main.empty());
    teacher_->Tool("windowfocus --sync " + main);
    // The lesson's button has the focus again; the next one enters the recording.
    ASSERT_TRUE(WaitFor([&] { return teacher_->PixelsOf(kFocusColour) > 50; }))
        << (teacher_->Capture("front-end"), "no focus on the front-end");
    teacher_->Capture("front-end");
    teacher_->Key("Tab");
    teacher_->Key("Return");
    const std::string recordRoom = teacher_->WaitWindow("^课堂$");
    ASSERT_FALSE(recordRoom.empty()) << "the recorded lesson did not open\n" << (teacher_->Capture("no-record"), "");
    ASSERT_TRUE(WaitFor([&] {
        const WindowGeometry g = teacher_->Geometry(recordRoom);
        return g.width == classroomat::kScreenWidth && g.height == classroomat::kScreenHeight;
    })) << "the recorded lesson is not maximised";
    teacher_->Capture("record-waiting");
    const std::string folder = teacher_->dir() + "/appdata/TaviraData/";
    const auto recording = [&] {
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".mp4") return e.path().string();
        return std::string();
    };
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(teacher_->Click(recordRoom, classroomat::kStartRecord.cx(), classroomat::kStartRecord.cy()));
    std::string mp4;
    ASSERT_TRUE(WaitFor([&] { return !(mp4 = recording()).empty(); }))
        << "nothing is recorded\n" << teacher_->Log() << (teacher_->Capture("record-start"), "");
    // The recording runs once its file is made, after the devices opened (a
    // null sink's monitor can take seconds to open): the five seconds run
    // from then to the confirmation of the preview, whose question opens
    // meanwhile.
    const auto began = std::chrono::steady_clock::now();
    teacher_->Capture("recording");
    ASSERT_TRUE(teacher_->Click(recordRoom, classroomat::kPreviewRecord.cx(), classroomat::kPreviewRecord.cy()));
    const std::string ask = teacher_->WaitWindow("^OverLesson$");
    ASSERT_FALSE(ask.empty()) << "the preview asked nothing\n" << (teacher_->Capture("preview-ask"), "");
    std::this_thread::sleep_until(began + std::chrono::seconds(5));
    ASSERT_TRUE(teacher_->Click(ask, classroomat::kNoticeConfirm.cx(), classroomat::kNoticeConfirm.cy()));
    // The preview makes the window small once the recorder has written the file.
    ASSERT_TRUE(WaitFor([&] { return teacher_->Geometry(recordRoom).width == 1000; }))
        << "no preview\n" << (teacher_->Capture("preview"), "");
    // Whatever was recorded lies between the start's click and the preview
    // seen: on a busy machine the stop can come well after the confirmation.
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    teacher_->Capture("preview");

    Json::Value probe;
    Json::Reader().parse(Output("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,duration "
                                "-of json '" + mp4 + "' 2>&1"),
                         probe);
    std::string video, audio;
    double seconds = 0;
    for (const Json::Value& st : probe["streams"]) {
        if (st["codec_type"].asString() == "video")
            video = st["codec_name"].asString() + " " + std::to_string(st["width"].asInt()) + "x" +
                    std::to_string(st["height"].asInt());
        if (st["codec_type"].asString() == "audio") {
            audio = st["codec_name"].asString();
            seconds = std::atof(st["duration"].asString().c_str());
        }
    }
    EXPECT_EQ(video, "h264 960x540") << probe.toStyledString();
    EXPECT_EQ(audio, "aac") << probe.toStyledString();
    // The sound runs in real time, so its length is the recording's: at
    // least the five seconds waited, at most what passed from the start's
    // click to the preview (and an AAC frame). What the recorder logged
    // explains a length out of bounds.
    std::string recorder;
    std::istringstream log(testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log"));
    for (std::string l; std::getline(log, l);)
        if (l.find("CInterviewRecord") != std::string::npos || l.find("startrecord") != std::string::npos)
            recorder += l + "\n";
    EXPECT_GE(seconds, 4.0) << probe.toStyledString() << recorder;
    EXPECT_LE(seconds, window + 0.1) << probe.toStyledString() << recorder;
}

}  // namespace
}  // namespace clienttest
