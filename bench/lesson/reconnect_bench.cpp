// A lesson's recovery after its link was cut, as the teacher sees it.
// LmClient, on an X server of the bench's own, signs in as the demo teacher
// and holds the demo lesson of the stand-in; its link goes through the
// impairment proxy. A scripted student (the service library) reaches the
// stand-in directly. The teacher starts the lesson and opens the blank board.
// Each run cuts the teacher's link for the given time, the student draws two
// strokes of the run's own colour one second into the cut, and
// the figure is the time from the link's return until a screen sample shows
// both strokes whole on the teacher's board (the sample's time is when its
// read of the screen ended; samples every 20 ms).
//
// The cut is an outage: the proxy forwards nothing on the connections it
// has and leaves new ones unanswered (their SYNs get no reply), with nothing
// closed (no FIN, no RST). The client notices the silence, and its
// reconnection attempts wait on their SYN retries and its own time-outs until
// the link returns, as on a network that drops everything; what the proxy
// held on the old connections moves when it returns (as retransmissions
// would, without their back-off).
//
// No other program holds these lessons, so the bench has no peer to run
// beside; it prints each run and min / median / max per cut length.
//
//   reconnect_bench [runs] [cut seconds ...]     (default 5 runs, cuts 10 and 40)
//
// LMCLIENT_BIN names another build's program folder (bin/) to time its
// LmClient instead of the one beside the bench; BENCH_STUCK_PICTURE names a
// PNG file for the teacher's screen when a step fails; BENCH_NO_DOCUMENT has
// the strokes drawn on the slides' board before any document is loaded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classroom_positions.h"
#include "connect_manager.h"
#include "impairment_proxy.h"
#include "platform_standin.h"
#include "screen_sampler.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kTeacherMobile = "13800000001";
constexpr const char* kStudentMobile = "13800000002";
constexpr const char* kLesson = "demo-lesson-1";
constexpr auto kLimit = 120s;
constexpr auto kSamplePeriod = 20ms;
// A sample counts a colour's pixels within this of it in every channel.
constexpr int kTolerance = 3;
// The board is 800 units wide; the strokes run across most of it.
constexpr float kStrokeLeft = 100, kStrokeRight = 500;
constexpr int kStrokeWidth = 4;

std::string Command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = kLimit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string FirstLine(const std::string& out) { return out.substr(0, out.find('\n')); }

// Colours unlike anything of the classroom's own, one per run.
uint32_t ColourOf(int index) {
    static const uint32_t kColours[] = {0xc81e96, 0x1ec896, 0x961ec8, 0xc8961e, 0x1e96c8, 0x96c81e,
                                        0xe6325a, 0x325ae6, 0x5ae632, 0xb4b432, 0x32b4b4, 0xb432b4};
    return kColours[index % (sizeof kColours / sizeof kColours[0])];
}

std::string Hex(uint32_t rgb) {
    char text[8];
    snprintf(text, sizeof text, "#%06x", rgb & 0xffffff);
    return text;
}

// Answers each loss report with a connect, as the classroom does.
class Student : public WebSocketConnect::WebSockectListener {
public:
    ConnectManager* manager = nullptr;
    std::atomic<int> opened{0};
    void onConnected() override { ++opened; }
    void onDisconnected(int) override {
        if (manager != nullptr) manager->startConnect(false);
    }
};

// The teacher's machine: an X server, a program folder of links to the
// client's build, private folders, LmClient in a PID namespace of its own.
class Teacher {
public:
    Teacher(std::string bin, std::string dir) : bin_(std::move(bin)), dir_(std::move(dir)) {}
    ~Teacher() { stop(); }

    bool start(const std::string& config, std::string* error) {
        if (!xvfb_.start(error)) return false;
        fs::create_directories(dir_ + "/app/bin");
        for (const auto& e : fs::directory_iterator(bin_)) {
            const std::string n = e.path().filename().string();
            const bool wanted = n == "LmClient" || n == "LmWebProcess" || n == "LmErrorReport" || n == "LmUpdate" ||
                                (n.rfind("lib", 0) == 0 && n.find(".so") != std::string::npos);
            if (wanted && e.is_regular_file()) link(e.path(), dir_ + "/app/bin/" + n);
        }
        for (const std::string sub : {"resources", "html"}) {
            if (!fs::exists(bin_ + sub)) continue;
            for (const auto& e : fs::recursive_directory_iterator(bin_ + sub)) {
                const fs::path target = fs::path(dir_ + "/app/bin/" + sub) / fs::relative(e.path(), bin_ + sub);
                if (e.is_directory()) {
                    fs::create_directories(target);
                } else {
                    fs::create_directories(target.parent_path());
                    link(e.path(), target);
                }
            }
        }
        for (const char* sub : {"/appdata/TaviraData", "/local", "/home", "/runtime", "/config", "/data", "/cache"})
            fs::create_directories(dir_ + sub);
        fs::permissions(dir_ + "/runtime", fs::perms::owner_all);
        testsupport::writeFile(dir_ + "/app/bin/config.json", config);
        testsupport::writeFile(dir_ + "/devices.json",
                               "{\"cameras\":[{\"name\":\"Demo Camera\",\"id\":\"cam\"}],"
                               "\"microphones\":[{\"name\":\"Demo Microphone\",\"id\":\"mic\"}],"
                               "\"active_camera\":\"cam\",\"active_microphone\":\"mic\",\"levels\":[10,20]}");
        const std::vector<std::string> env = {
            "DISPLAY=" + xvfb_.display(),         "APPDATA=" + dir_ + "/appdata",
            "LOCALAPPDATA=" + dir_ + "/local",    "HOME=" + dir_ + "/home",
            "XDG_RUNTIME_DIR=" + dir_ + "/runtime", "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_DATA_HOME=" + dir_ + "/data",     "XDG_CACHE_HOME=" + dir_ + "/cache",
            "TANDEMA_DEVICES=" + dir_ + "/devices.json",
        };
        const std::string program = dir_ + "/app/bin/LmClient";
        const std::string log = dir_ + "/client.log";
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
            execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", program.c_str(),
                   static_cast<char*>(nullptr));
            _exit(91);
        }
        if (pid_ < 0) *error = "fork failed";
        return pid_ > 0;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        xvfb_.stop();
    }

    const std::string& display() const { return xvfb_.display(); }
    std::string log() const { return testsupport::readFile(dir_ + "/client.log"); }
    std::string linkLog() const { return testsupport::readFile(dir_ + "/app/bin/log/websocket.log"); }
    std::string tool(const std::string& args) const {
        return Command("DISPLAY=" + xvfb_.display() + " xdotool " + args + " 2>&1");
    }
    std::string waitWindow(const std::string& title) const {
        std::string id;
        WaitFor([&] {
            id = FirstLine(tool("search --onlyvisible --name '" + title + "' | head -n1"));
            return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
        });
        return id.find_first_not_of("0123456789") == std::string::npos ? id : "";
    }
    void click(const std::string& window, int x, int y) const {
        tool("mousemove --sync --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }

private:
    static void link(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }

    std::string bin_, dir_;
    testsupport::XvfbServer xvfb_{"1920x1080x24"};
    pid_t pid_ = -1;
};

class Bench {
public:
    Bench(platformstandin::PlatformStandin& standin, platformstandin::ImpairmentProxy& proxy, Teacher& teacher,
          ScreenSampler& screen)
        : standin_(standin), proxy_(proxy), teacher_(teacher), screen_(screen) {}

    ~Bench() {
        if (student_) {
            studentWatch_.manager = nullptr;
            student_->setWebSockectListener(nullptr);
        }
    }

    // Signs the teacher in, brings the student in, starts the lesson and
    // opens the board; false with the step that did not happen.
    bool enter(std::string* stuck) {
        const auto fail = [&](const char* step) {
            *stuck = step;
            picture();
            return false;
        };
        const std::string main = teacher_.waitWindow("^Tavira ");
        if (main.empty()) return fail("no main window");
        // The field colour of the front-end's sign-in page covers a fifth of its window.
        if (!sampleUntil([&] { return screen_.count(0x1d6b57) > 1280 * 720 / 5; })) return fail("no sign-in page");
        // Keys reach the page once its first load has ended.
        WaitFor([&] { return teacher_.log().find("first load ended") != std::string::npos; }, 60s);
        teacher_.click(main, 640, 55);
        teacher_.tool(std::string("type --delay 30 ") + kTeacherMobile);
        teacher_.tool("key Tab");
        teacher_.tool("type --delay 30 teacher-psw");
        teacher_.tool("key Return");
        if (!WaitFor([&] { return listAsked(); })) return fail("no lesson list asked");
        // The signed-in page maximises the window; keys sent while it is laid
        // out anew can be lost.
        if (!WaitFor([&] { return maximised(main); }))
            return fail("the main window is not maximised");
        // The lesson list shows (its disabled upload button's grey) and its
        // first button has the focus (its ring shows); until then the ring may
        // be the sign-in field's.
        if (!sampleUntil([&] { return screen_.count(0xaaaabb) > 500 && screen_.count(0xf2a516, kTolerance) > 50; }))
            return fail("no focused lesson button");
        // The page may lay its list out anew just after the sign-in, and a
        // key that reaches it in between is lost: the bench presses again
        // while no lesson link came (a driver's step, nothing timed).
        bool entered = false;
        for (int press = 0; press < 3 && !entered; ++press) {
            teacher_.tool("key Return");
            entered = WaitFor([&] { return !socketOf(kTeacherMobile).empty(); }, 20s);
        }
        if (!entered) return fail("not in the lesson's room");
        room_ = teacher_.waitWindow("^课堂$");
        if (room_.empty()) return fail("no classroom window");
        if (!WaitFor([&] { return maximised(room_); }))
            return fail("the classroom is not maximised");

        student_ = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
        studentWatch_.manager = student_.get();
        student_->setWebSockectListener(&studentWatch_);
        student_->setConnectInfo(
            (std::string("{\"_userData\":{\"name\":\"Student\",\"role\":\"student\",\"mobile\":\"") + kStudentMobile +
             "\",\"password\":\"pw\",\"qq\":\"1\"}}")
                .c_str(),
            (std::string("{\"uid\":\"") + kLesson + "\",\"type\":\"formal\",\"duration\":45}").c_str());
        student_->startConnect(false);
        if (!WaitFor([&] { return studentWatch_.opened.load() > 0; }, 30s)) return fail("the student did not connect");
        // The teacher's link thread hands the arrival to the window before the next event.
        const std::string arrival = std::string("onUserConnect ") + kStudentMobile + ":" + socketOf(kStudentMobile);
        if (!WaitFor([&] { return teacher_.linkLog().find(arrival) != std::string::npos; }))
            return fail("the teacher did not hear of the student");
        teacher_.click(room_, classroomat::kStartLesson.cx(), classroomat::kStartLesson.cy());
        if (!sampleUntil([&] { return toolBar(); })) return fail("the lesson did not start");
        // The blank board (the tab after the slides'), which the student is
        // told of; with BENCH_NO_DOCUMENT the slides' tab with no document.
        const int tab = getenv("BENCH_NO_DOCUMENT") != nullptr ? 0 : classroomat::kSlidesTab.right;
        teacher_.click(room_, classroomat::kSlidesTab.cx() + tab, classroomat::kSlidesTab.cy());

        // A pair of strokes drawn with the link up tells what a whole pair covers.
        const uint32_t probe = 0x8c3cdc;
        const long before = countOf(probe);
        drawPair(probe, 420, 900000);
        long last = -1;
        int steady = 0;
        if (!sampleUntil([&] {
                const long now = screen_.count(probe, kTolerance) - before;
                steady = now > 0 && now == last ? steady + 1 : 0;
                last = now;
                return steady >= 100;  // two seconds unchanged
            }))
            return fail("the student's strokes did not show on the teacher's board");
        pairPixels_ = last;
        fprintf(stderr, "a pair of strokes covers %ld pixels\n", pairPixels_);
        return true;
    }

    // Milliseconds from the link's return until the strokes drawn during the
    // cut show whole; -1 on failure.
    double run(int cutSeconds, int index) {
        const uint32_t colour = ColourOf(index);
        const long baseline = countOf(colour);
        proxy_.cut();
        const auto cut = Clock::now();
        std::this_thread::sleep_for(1s);
        drawPair(colour, 40 + 35 * (index % 11), 100000 + index * 10);
        std::this_thread::sleep_until(cut + std::chrono::seconds(cutSeconds));
        const long during = countOf(colour) - baseline;
        const auto back = Clock::now();
        proxy_.pass();
        // Most of the two strokes' pixels: the ends of a stroke are round, so
        // a pair drawn elsewhere covers a few pixels more or less.
        const long whole = pairPixels_ * 9 / 10;
        double result = -1;
        Clock::time_point seen;
        if (during >= whole) {
            fprintf(stderr, "run %d: the strokes showed during the cut\n", index);
        } else if (!sampleUntil([&] { return screen_.count(colour, kTolerance) - baseline >= whole; }, &seen)) {
            fprintf(stderr, "run %d: the strokes never showed whole (%ld of %ld pixels)\n", index,
                    countOf(colour) - baseline, whole);
            picture();
        } else {
            result = std::chrono::duration<double, std::milli>(seen - back).count();
        }
        fprintf(stderr, "run %d: cut %d s, %.0f ms\n", index, cutSeconds, result);
        // The next cut starts on a settled lesson: the teacher back in the room.
        WaitFor([&] { return !socketOf(kTeacherMobile).empty(); });
        std::this_thread::sleep_for(2s);
        return result;
    }

private:
    bool maximised(const std::string& window) const {
        return teacher_.tool("getwindowgeometry " + window).find("Geometry: 1920x1080") != std::string::npos;
    }

    // The teacher's screen, kept where BENCH_STUCK_PICTURE says, to see why a step failed.
    void picture() {
        if (const char* file = getenv("BENCH_STUCK_PICTURE"))
            Command("ffmpeg -loglevel error -y -f x11grab -video_size 1920x1080 -i " + teacher_.display() +
                    " -frames:v 1 '" + file + "' </dev/null 2>&1");
    }

    // Samples the screen until `done` holds for a sample; `at` gets its time.
    bool sampleUntil(const std::function<bool()>& done, Clock::time_point* at = nullptr) {
        const auto end = Clock::now() + kLimit;
        while (Clock::now() < end) {
            const auto taken = screen_.sample();
            if (done()) {
                if (at != nullptr) *at = taken;
                return true;
            }
            std::this_thread::sleep_for(kSamplePeriod);
        }
        return false;
    }
    long countOf(uint32_t colour) {
        screen_.sample();
        return screen_.count(colour, kTolerance);
    }
    // The tool bar's grey covers most of the strip under the board.
    bool toolBar() {
        const int top = classroomat::kDrawPanel.bottom, right = classroomat::kDrawPanel.right;
        return screen_.count(0xf7f7f7, 0, 0, top, right, classroomat::kScreenHeight) >
               (right * (classroomat::kScreenHeight - top)) / 2;
    }

    // Two horizontal strokes 15 units apart, of points every 20 units.
    void drawPair(uint32_t colour, float y, int firstId) {
        for (int k = 0; k < 2; ++k) {
            const int id = firstId + k;
            const float row = y + 15 * k;
            WhiteBoardDataAction start(kStrokeLeft, row, id, "brush", false);
            WhiteBoardDataAction::Param p;
            p.setInt(kStrokeWidth);
            start.addParam(p);
            p.setString(Hex(colour).c_str());
            start.addParam(p);
            student_->sendWhiteBoardData(start);
            for (float x = kStrokeLeft + 20; x < kStrokeRight; x += 20)
                student_->sendWhiteBoardData(WhiteBoardDataAction(x, row, id, "", false));
            student_->sendWhiteBoardData(WhiteBoardDataAction(kStrokeRight, row, id, "", true));
        }
    }

    // Whether the teacher's lesson list was asked for (repeated slashes count as one).
    bool listAsked() {
        for (const Json::Value& r : standin_.requests()) {
            std::string path;
            for (char c : r["path"].asString())
                if (c != '/' || path.empty() || path.back() != '/') path += c;
            if (path == "/api/lesson/list" && r["json"]["mobile"].asString() == kTeacherMobile) return true;
        }
        return false;
    }

    // The engine.io id of the lesson socket of `mobile`, "" when it is not in the room.
    std::string socketOf(const std::string& mobile) {
        Json::Value clients;
        Json::Reader().parse(standin_.control("GET", "socket/clients"), clients);
        for (const Json::Value& c : clients["clients"]) {
            bool room = false;
            for (const Json::Value& r : c["rooms"]) room = room || r.asString() == std::string("lesson:") + kLesson;
            if (room && c["query"]["mobile"].asString() == mobile) return c["sid"].asString();
        }
        return "";
    }

    platformstandin::PlatformStandin& standin_;
    platformstandin::ImpairmentProxy& proxy_;
    Teacher& teacher_;
    ScreenSampler& screen_;
    Student studentWatch_;
    std::unique_ptr<ConnectManager> student_;
    std::string room_;
    long pairPixels_ = 0;
};

std::string VersionOf(const std::string& bin) {
    std::string v = testsupport::readFile(bin + "../generated/LmClient.version");
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    std::vector<int> cuts;
    for (int i = 2; i < argc; ++i) cuts.push_back(std::max(2, atoi(argv[i])));
    if (cuts.empty()) cuts = {10, 40};
    signal(SIGPIPE, SIG_IGN);
    std::string bin = getenv("LMCLIENT_BIN") != nullptr ? getenv("LMCLIENT_BIN") : testsupport::programFolder();
    if (bin.back() != '/') bin += '/';
    if (!fs::exists(bin + "LmClient")) {
        fprintf(stderr, "no LmClient in %s\n", bin.c_str());
        return 1;
    }
    if (!testsupport::XvfbServer::installed() || Command("command -v xdotool").empty()) {
        fprintf(stderr, "the bench needs Xvfb and xdotool\n");
        return 1;
    }
    platformstandin::PlatformStandin standin;
    if (!standin.start()) {
        fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    standin.putStorageFile("cplus/cplusupdate.json",
                           "{\"code\":0,\"ver\":\"" + VersionOf(bin) + "\",\"updateMsg\":[],\"fullUpdateUrl\":\"" +
                               standin.storageUrl() + "cplus/none.exe\",\"slide_addr\":\"" + standin.baseUrl() +
                               "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
    platformstandin::ImpairmentProxy proxy(standin.port());
    if (!proxy.ok()) {
        fprintf(stderr, "no proxy\n");
        return 1;
    }
    testsupport::TempDir dir;
    Teacher teacher(bin, dir.path() + "/teacher");
    std::string error;
    // The client's host, and with it its lesson link, is the proxy ("url" ends
    // in "/": the page address keeps the port).
    if (!teacher.start("{\"url\":\"https://127.0.0.1:" + std::to_string(proxy.port()) +
                           "/\",\"audiochannel\":[\"orvex\",\"tavira\"],\"level\":2,\"direct\":0}",
                       &error)) {
        fprintf(stderr, "teacher: %s\n", error.c_str());
        return 1;
    }
    ScreenSampler screen;
    if (!screen.open(teacher.display())) {
        fprintf(stderr, "no screen to sample on %s\n", teacher.display().c_str());
        return 1;
    }
    Bench bench(standin, proxy, teacher, screen);
    if (!bench.enter(&error)) {
        fprintf(stderr, "the lesson was not entered: %s\n%s\n%s", error.c_str(), teacher.log().c_str(),
                teacher.linkLog().c_str());
        return 1;
    }
    printf("time from the link's return after an outage (no packet through, no new connection answered) until\n"
           "the teacher's board shows the strokes drawn during it, %d runs per cut\n", runs);
    printf("peer: none (no other program holds these lessons)\n");
    printf("goal: none set; the figures are the record to compare builds (LMCLIENT_BIN) by\n");
    int failed = 0, index = 0;
    std::vector<std::string> rows;
    for (int cut : cuts) {
        std::vector<double> times;
        int bad = 0;
        for (int run = 0; run < runs; ++run) {
            const double ms = bench.run(cut, index++);
            if (ms < 0) {
                ++bad;
                printf("cut %d s, run %d: failed\n", cut, run + 1);
            } else {
                times.push_back(ms);
                printf("cut %d s, run %d: %.0f ms\n", cut, run + 1, ms);
            }
            fflush(stdout);
        }
        failed += bad;
        std::sort(times.begin(), times.end());
        char row[128];
        if (times.empty()) {
            snprintf(row, sizeof row, "%3d s  %10s %10s %10s  %d", cut, "-", "-", "-", bad);
        } else {
            // An even count's median lies between its two middle values.
            const size_t mid = times.size() / 2;
            const double median = times.size() % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
            snprintf(row, sizeof row, "%3d s  %10.0f %10.0f %10.0f  %d", cut, times.front(), median, times.back(), bad);
        }
        rows.push_back(row);
    }
    printf("%-6s %10s %10s %10s  %s\n", "cut", "min ms", "median ms", "max ms", "failed");
    for (const std::string& row : rows) printf("%s\n", row.c_str());
    return failed == 0 ? 0 : 2;
}
