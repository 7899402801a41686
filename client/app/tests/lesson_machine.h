// Two people's machines for lesson tests: an X server each (key repeat
// off: a key's release that arrives late must not type it twice), a program
// folder of links to build/bin, private folders, LmClient in a PID namespace
// of its own; the screen read back as frames; the stand-in's view of the
// lesson room; the sign-in and entry through the front-end by keyboard.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "classroom_positions.h"
#include "client_program.h"

namespace clienttest {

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
        for (const char* sub : {"/appdata/TaviraData", "/local", "/home", "/runtime", "/config", "/data", "/cache", "/tmp"})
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
            // A client ended by force leaves its browser's folders here.
            "TMPDIR=" + dir_ + "/tmp",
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

    // The screen's pixels.
    Frame Screen() const {
        Frame f;
        f.rgb = ScreenRgb(xvfb_.display(), classroomat::kScreenWidth, classroomat::kScreenHeight);
        f.width = classroomat::kScreenWidth;
        f.height = classroomat::kScreenHeight;
        return f;
    }
    // The screen's pixels, also kept as <pictures>/<name>-<label>.ppm.
    Frame Capture(const std::string& label) {
        Frame f = Screen();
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
inline bool InkAlong(const Frame& f, const classroomat::Stroke& s) {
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

// The stand-in's view of the lesson room, and the way into it through the
// front-end, for tests with LmClient machines.
class LessonTest : public ::testing::Test {
protected:
    static std::string Version() {
        std::string v = testsupport::readFile(testsupport::programFolder() + "../generated/LmClient.version");
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }

    // Why a two-machine lesson cannot run here ("" when it can): Xvfb, the
    // tools named and PID namespaces.
    static std::string MissingForLesson(std::initializer_list<const char*> tools) {
        if (!testsupport::XvfbServer::installed()) return "Xvfb is not installed";
        for (const char* tool : tools)
            if (Command(std::string("command -v ") + tool).empty()) return std::string(tool) + " is not installed";
        if (Command("unshare --pid --fork --mount-proc true 2>&1; echo $?") != "0\n")
            return "no PID namespace can be made here";
        return "";
    }

    // The stand-in, with an update file naming this version (no update), and
    // the two machines' program folders naming it.
    ::testing::AssertionResult StartStandInAndMachines() {
        if (!standin_.start()) return ::testing::AssertionFailure() << standin_.error();
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + Version() + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
        teacher_ = std::make_unique<Machine>("teacher", dir_.path() + "/teacher", pictures_);
        student_ = std::make_unique<Machine>("student", dir_.path() + "/student", pictures_);
        for (Machine* m : {teacher_.get(), student_.get()}) {
            std::string error;
            // "url" ends in "/": the page address keeps the port.
            if (!m->Prepare("{\"url\":\"" + standin_.baseUrl() +
                                "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                            &error))
                return ::testing::AssertionFailure() << error;
        }
        return ::testing::AssertionSuccess();
    }

    // The teacher's socket thread hands the student's arrival to the UI
    // thread before it takes the next event (with `joinedCall`, the
    // student's joining of the call): once that is in the teacher's log the
    // arrival is queued ahead of any click, and the teacher may start.
    bool TeacherKnowsTheStudent(bool joinedCall) {
        const std::string arrival =
            std::string("onUserConnect ") + kStudentMobile + ":" + SocketOf(kStudentMobile) + " inserted";
        return WaitFor([&] {
            const std::string log = testsupport::readFile(teacher_->dir() + "/app/bin/log/websocket.log");
            const size_t at = log.find(arrival);
            return at != std::string::npos &&
                   (!joinedCall || log.find("onWebRTCUserJoinRoom", at) != std::string::npos);
        });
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
    // lesson (`records`: the user has a record list); answers the
    // classroom's window id, or "" with `stuck_` saying which step did not
    // happen (and a picture of the screen then).
    std::string SignInAndEnter(Machine& m, const std::string& mobile, const std::string& password, bool records) {
        // The front-end's sign-in field border and disabled button (frontend/style.css).
        constexpr unsigned kFieldBorder = 0x99bbbb, kDisabledGrey = 0xaaaabb;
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
        // The signed-in page maximises the window, and the page is laid out anew.
        if (!WaitFor([&] {
                const WindowGeometry g = m.Geometry(main);
                return g.width == classroomat::kScreenWidth && g.height == classroomat::kScreenHeight;
            }))
            return fail("the main window is not maximised");
        // The first lesson's button has the focus. Its ring's colour is also
        // the sign-in fields' ring and the "under way" mark's, which shows
        // before the list is focused; the list takes the focus once a teacher's
        // record list is shown (its disabled upload buttons' grey), a student's
        // at once. The sign-in page is gone from the screen: its fields'
        // border colour is its own.
        if (!WaitFor([&] {
                const Frame f = m.Screen();
                const Box all{0, 0, f.width, f.height};
                const auto near = [](unsigned rgb) {
                    return [rgb](const unsigned char* p) {
                        return std::abs(p[0] - int(rgb >> 16 & 0xff)) <= 3 &&
                               std::abs(p[1] - int(rgb >> 8 & 0xff)) <= 3 && std::abs(p[2] - int(rgb & 0xff)) <= 3;
                    };
                };
                return f.valid() && f.count(all, near(kFieldBorder)) == 0 && f.count(all, near(kFocusColour)) > 50 &&
                       (!records || f.count(all, near(kDisabledGrey)) > 500);
            }))
            return fail((std::string("no focused lesson button (record lists asked: ") +
                         std::to_string(RequestsBy("/frontend/record-lessons", mobile)) + ")")
                            .c_str());
        m.Key("Return");
        if (!WaitFor([&] { return InRoom(mobile); })) return fail("not in the lesson's room");
        const std::string room = m.WaitWindow("^课堂$");
        return room.empty() ? fail("no classroom window") : room;
    }

    testsupport::TempDir dir_;
    platformstandin::PlatformStandin standin_;
    std::string pictures_;
    std::string stuck_;
    std::unique_ptr<Machine> teacher_, student_;
};

}  // namespace clienttest
