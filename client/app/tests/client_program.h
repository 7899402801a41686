// LmClient as a child process under a private X server, against the platform
// stand-in: a private program folder of links to build/bin, private data,
// runtime and home folders, and a PID namespace in which every client started
// runs, so the processes it ends by name can only be its own.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform_standin.h"
#include "test_support.h"
#include "xvfb_server.h"

namespace clienttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real browser, real servers, a loaded machine: room for all of them.
constexpr std::chrono::seconds kProgramLimit{120};
constexpr const char* kScreen = "1366x800x24";
constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 800;
constexpr const char* kMobile = "13800000001";
constexpr const char* kPassword = "teacher-psw";
constexpr const char* kDemoLesson = "demo-lesson-1";
constexpr const char* kRecording = "interview-1001.mp4";
constexpr const char* kMainTitle = "^Tavira ";
// The front-end's field colour and its focus ring (frontend/style.css).
constexpr unsigned kFieldColour = 0x1d6b57;
constexpr unsigned kFocusColour = 0xf2a516;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = kProgramLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

inline std::string Command(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// A command's whole standard output, bytes as they come.
inline std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The top left width x height of an X display's screen as RGB bytes, read
// from the server by this process (screen_rgb.cpp). Empty when the display
// cannot be opened or is smaller.
std::string ScreenRgb(const std::string& display, int width, int height);

// How many pixels of an X display's screen have the colour (each channel
// within 3), without keeping a picture.
inline int ScreenPixelsOf(const std::string& display, int width, int height, unsigned rgb) {
    const std::string raw = ScreenRgb(display, width, height);
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    int hits = 0;
    for (size_t i = 0; i + 2 < raw.size(); i += 3) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + i);
        if (std::abs(p[0] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[2] - b) <= 3) ++hits;
    }
    return hits;
}

// Pids of the running processes whose program is `path`.
inline std::vector<pid_t> ProcessesOf(const std::string& path) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        char exe[4096];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
        if (n <= 0) continue;
        exe[n] = '\0';
        if (path == exe) {
            // A zombie has no program any more, so it is not counted.
            out.push_back(pid);
        }
    }
    closedir(proc);
    return out;
}

inline std::vector<std::string> ArgumentsOf(pid_t pid) {
    std::vector<std::string> out;
    const std::string all = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            out.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

struct WindowGeometry {
    int x = -1, y = -1, width = 0, height = 0;
};

// The first window id in what `xdotool search` printed, or "" (an error text).
inline std::string FirstWindowId(const std::string& out) {
    const std::string id = out.substr(0, out.find('\n'));
    return id.find_first_not_of("0123456789") == std::string::npos ? id : "";
}

// What `xdotool getwindowgeometry` printed.
inline WindowGeometry ParseWindowGeometry(const std::string& out) {
    WindowGeometry g;
    const size_t pos = out.find("Position: ");
    const size_t size = out.find("Geometry: ");
    if (pos != std::string::npos) std::sscanf(out.c_str() + pos, "Position: %d,%d", &g.x, &g.y);
    if (size != std::string::npos) std::sscanf(out.c_str() + size, "Geometry: %dx%d", &g.width, &g.height);
    return g;
}

class ClientProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::XvfbServer::installed()) GTEST_SKIP() << "Xvfb is not installed";
        if (Command("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
        std::string error;
        ASSERT_TRUE(xvfb_.start(&error)) << error;
        ASSERT_TRUE(standin_.start()) << standin_.error();
        root_ = dir_.path() + "/app";
        program_ = root_ + "/bin";
        LayOut();
        for (const char* sub : {"/appdata/TaviraData", "/local", "/home", "/runtime", "/tmp"})
            fs::create_directories(dir_.path() + sub);
        chmod((dir_.path() + "/runtime").c_str(), 0700);
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        setenv("APPDATA", (dir_.path() + "/appdata").c_str(), 1);
        setenv("LOCALAPPDATA", (dir_.path() + "/local").c_str(), 1);
        setenv("HOME", (dir_.path() + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_.path() + "/runtime").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        testsupport::writeFile(dir_.file("devices.json"),
                               "{\"cameras\":[{\"name\":\"Demo Camera\",\"id\":\"cam\"}],"
                               "\"microphones\":[{\"name\":\"Demo Microphone\",\"id\":\"mic\"}],"
                               "\"active_camera\":\"cam\",\"active_microphone\":\"mic\",\"levels\":[10,20]}");
        setenv("TANDEMA_DEVICES", dir_.file("devices.json").c_str(), 1);
        // The crash filter, not the sanitizer, takes the fatal signals; the
        // clients end with _exit, so leak checks have nothing to say.
        setenv("ASAN_OPTIONS",
               "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0", 1);
        // "url" ends in "/": the page address keeps the port.
        testsupport::writeFile(program_ + "/config.json",
                               "{\"url\":\"" + standin_.baseUrl() +
                                   "/\",\"audiochannel\":[\"orvex\",\"tavira\"],"
                                   "\"name\":\"MTM4MDAwMDAwMDE=\",\"psw\":\"dGVhY2hlci1wc3c=\",\"level\":2,\"direct\":0}");
        PutUpdate(ClientVersion());
    }

    void TearDown() override {
        if (commands_ >= 0) {
            close(commands_);
            commands_ = -1;
            int status = 0;
            if (!WaitFor([&] { return waitpid(namespace_, &status, WNOHANG) == namespace_; }, 60s)) {
                kill(namespace_, SIGKILL);
                waitpid(namespace_, &status, 0);
            }
        }
    }

    // build/bin's programs, libraries and resources, linked into the
    // private program folder (the programs then find it as their own).
    void LayOut() {
        const std::string bin = testsupport::programFolder();
        fs::create_directories(program_);
        for (const auto& e : fs::directory_iterator(bin)) {
            const std::string name = e.path().filename().string();
            const bool wanted = name == "LmClient" || name == "LmWebProcess" || name == "LmErrorReport" ||
                                name == "LmUpdate" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos);
            if (wanted && e.is_regular_file()) Link(e.path(), program_ + "/" + name);
        }
        for (const auto& e : fs::recursive_directory_iterator(bin + "resources")) {
            const fs::path target = fs::path(program_ + "/resources") / fs::relative(e.path(), bin + "resources");
            if (e.is_directory())
                fs::create_directories(target);
            else
                Link(e.path(), target);
        }
    }
    static void Link(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }

    static std::string ClientVersion() {
        std::string v = testsupport::readFile(testsupport::programFolder() + "../generated/LmClient.version");
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }

    void PutUpdate(const std::string& version) {
        standin_.putStorageFile("cplus/cplusupdate.json",
                                "{\"code\":0,\"ver\":\"" + version +
                                    "\",\"updateMsg\":[\"Faster lessons\"],\"fullUpdateUrl\":\"" +
                                    standin_.storageUrl() + "cplus/LumoSetup-9.exe\",\"slide_addr\":\"" +
                                    standin_.baseUrl() + "\",\"slb_addr\":\"\",\"direct_addr\":\"\"}");
    }

    // Starts LmClient in the test's PID namespace; its output goes to
    // <dir>/<name>.log and its end to the status file.
    void StartClient(const std::string& name) {
        if (commands_ < 0) StartNamespace();
        const std::string line = name + "\n";
        ASSERT_EQ(write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The exit code of the client started as `name`, 128+N for signal N;
    // -1 while it runs.
    int ExitOf(const std::string& name) {
        for (const std::string& l : testsupport::readLines(dir_.file("status"))) {
            const size_t space = l.find(' ');
            if (space != std::string::npos && l.substr(0, space) == name) return std::atoi(l.c_str() + space + 1);
        }
        return -1;
    }
    bool WaitExit(const std::string& name, int* code) {
        const bool ended = WaitFor([&] { return ExitOf(name) >= 0; });
        *code = ExitOf(name);
        return ended;
    }
    std::string Log(const std::string& name) { return testsupport::readFile(dir_.file(name + ".log")); }

    std::vector<pid_t> Clients() { return ProcessesOf(program_ + "/LmClient"); }
    std::vector<pid_t> PageProcesses() { return ProcessesOf(program_ + "/LmWebProcess"); }

    // The first visible window whose title matches the regular expression.
    std::string VisibleWindow(const std::string& title) {
        return FirstWindowId(Command("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null | head -n1"));
    }
    std::string WaitWindow(const std::string& title) {
        std::string id;
        WaitFor([&] { return !(id = VisibleWindow(title)).empty(); });
        return id;
    }
    WindowGeometry Geometry(const std::string& window) {
        return ParseWindowGeometry(Command("xdotool getwindowgeometry " + window + " 2>/dev/null"));
    }
    bool Click(const std::string& window, int x, int y) {
        return Command("xdotool mousemove --sync --window " + window + " " + std::to_string(x) + " " +
                       std::to_string(y) + " click 1 2>&1; echo done") == "done\n";
    }
    // Every caption of the client's windows has its close button in the top
    // right corner (layout "-36,0,@36,@30").
    bool ClickClose(const std::string& window) {
        Command("xdotool windowraise " + window + " 2>&1");
        return Click(window, Geometry(window).width - 18, 15);
    }
    void Type(const std::string& text) { Command("xdotool type --delay 30 '" + text + "' 2>&1"); }
    void Key(const std::string& key) { Command("xdotool key " + key + " 2>&1"); }

    // How many pixels of the screen have the colour (each channel within 3).
    int PixelsOf(unsigned rgb) { return ScreenPixelsOf(xvfb_.display(), kScreenWidth, kScreenHeight, rgb); }

    // The requests whose path is `path` once repeated slashes count as one,
    // as the stand-in routes them ("url" of config.json ends in "/").
    Json::Value RequestsTo(const std::string& path) {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& r : standin_.requests()) {
            std::string p = r["path"].asString();
            std::string collapsed;
            for (char c : p)
                if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
            if (collapsed == path) out.append(r);
        }
        return out;
    }
    size_t Requests(const std::string& path) { return RequestsTo(path).size(); }
    bool SocketInRoom(const std::string& room) {
        return standin_.control("GET", "socket/clients").find("\"lesson:" + room + "\"") != std::string::npos;
    }

    testsupport::TempDir dir_;
    testsupport::XvfbServer xvfb_{kScreen};
    platformstandin::PlatformStandin standin_;
    std::string root_;     // the program folder's parent: the clients' working folder
    std::string program_;  // the private program folder

private:
    // The namespace's first process starts a client for each name it reads
    // and writes "<name> <code>" when that client ends; it reaps everything
    // else (the clients' detached helpers end up with it), and when the test
    // closes the command pipe it ends what is left.
    void StartNamespace() {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const std::string client = program_ + "/LmClient";
        const std::string statusFile = dir_.file("status");
        const std::string logPrefix = dir_.path() + "/";
        const std::string clientTmp = dir_.path() + "/tmp";
        const int readEnd = pipeFds[0];
        const int writeEnd = pipeFds[1];
        const auto ns = testsupport::RunInPidNamespace([=] {
            close(writeEnd);
            std::map<pid_t, std::string> names;
            std::string pending;
            bool open = true;
            for (;;) {
                int status = 0;
                pid_t done;
                while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
                    auto it = names.find(done);
                    if (it == names.end()) continue;
                    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    const std::string line = it->second + " " + std::to_string(code) + "\n";
                    const int fd = ::open(statusFile.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
                    if (fd >= 0) {
                        (void)!::write(fd, line.data(), line.size());
                        ::close(fd);
                    }
                    names.erase(it);
                }
                if (!open) {
                    if (done < 0) return 0;  // nobody is left
                    kill(-1, SIGKILL);
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                pollfd p{readEnd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buf[256];
                const ssize_t n = read(readEnd, buf, sizeof buf);
                if (n <= 0) {
                    open = false;
                    continue;
                }
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    const std::string name = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    const std::string log = logPrefix + name + ".log";
                    const pid_t child = fork();
                    if (child == 0) {
                        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        if (fd >= 0) {
                            dup2(fd, 1);
                            dup2(fd, 2);
                            ::close(fd);
                        }
                        ::close(readEnd);
                        // A client ended by force leaves its browser's folders here.
                        setenv("TMPDIR", clientTmp.c_str(), 1);
                        execl(client.c_str(), client.c_str(), static_cast<char*>(nullptr));
                        _exit(91);
                    }
                    if (child > 0) names[child] = name;
                }
            }
        });
        close(readEnd);
        ASSERT_GE(ns.pid, 0);
        if (!ns.made) {
            close(writeEnd);
            GTEST_SKIP() << "no PID namespace can be made here";
        }
        namespace_ = ns.pid;
        commands_ = writeEnd;
    }

    int commands_ = -1;
    pid_t namespace_ = -1;
};

}  // namespace clienttest
