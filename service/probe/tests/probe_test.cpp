// LmServiceProbe end to end against the platform stand-in: sign-in, the demo
// lesson, an event emitted into the lesson and the keep-alive over several
// short ping intervals.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_standin.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The probe, run from a copy beside its own config.json; its output lines.
class ProbeRun {
public:
    // Kills a probe that is still running, as after a failed assertion, and reaps it. The join has
    // to come after the kill: the reader ends when the pipe's write end closes, and a thread left
    // joinable would terminate the test program.
    ~ProbeRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }

    // False means that the pipe or the fork failed. A program that cannot be executed still
    // returns true and shows up later as exit status 127.
    bool start(const std::string& folder, const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // Standard output becomes the pipe; the original descriptors are then closed, leaving
            // descriptor 1 as the child's sole write end.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // Set in the child alone, so the test process keeps its own environment.
            setenv("APPDATA", (folder + "/appdata").c_str(), 1);
            std::vector<char*> argv;
            const std::string program = folder + "/LmServiceProbe";
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            // execv() finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached when execv() fails. _exit() skips the exit handlers and stdio buffers copied
            // from the test process, which exit() would run and flush a second time.
            _exit(127);
        }
        // While the parent held this end open, the reader would not see the end of input and
        // joining it would hang.
        close(out[1]);
        // Drains the pipe all the time, since a full pipe would block the probe in its printing.
        // The descriptor is captured by value because the array is gone once start() returns.
        reader_ = std::thread([this, fd = out[0]] {
            FILE* in = fdopen(fd, "r");
            char line[4096];
            while (fgets(line, sizeof(line), in) != nullptr) {
                std::string text(line);
                if (!text.empty() && text.back() == '\n') text.pop_back();
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(text);
            }
            fclose(in);
        });
        return true;
    }

    // Looks through the lines collected so far every 20 ms, so a line printed before the call
    // counts too.
    bool waitLine(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (hasLine(prefix)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    bool hasLine(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        // rfind() with position 0 can match at the start only, which makes it a prefix test.
        for (const std::string& line : lines_)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // The check matters because kill() with -1 addresses every process the user may signal.
    bool signal(int number) { return pid_ > 0 && kill(pid_, number) == 0; }

    // The exit status, -1 when the probe did not end in time.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // WNOHANG returns 0 while the probe runs, which lets the loop watch the time limit.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
        // Once reaped, the process id may be given to another process, so the destructor must not
        // signal it.
        pid_ = -1;
        // After the join output() holds everything the probe printed, including its last lines.
        if (reader_.joinable()) reader_.join();
        // Death by a signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& line : lines_) all += line + "\n";
        return all;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Does not report errors: an empty reply leaves a null value, whose "ok" reads as false, so the
// caller's assertion fails.
Json::Value parse(const std::string& text) {
    Json::Value out;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    return out;
}

std::string write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

TEST(LmServiceProbeTest, SignsInListsTheDemoLessonPrintsEventsAndKeepsTheChannelAlive) {
    platformstandin::PlatformStandin standin;
    ASSERT_TRUE(standin.start()) << standin.error();
    // Frequent pings; the server's patience is long, so that only a client
    // that stopped pinging altogether loses its socket on a busy machine.
    Json::Value ping;
    // In milliseconds: four pings take about one second.
    ping["pingInterval"] = 250;
    ping["pingTimeout"] = 30000;
    ASSERT_TRUE(parse(standin.control("POST", "socket/config", write(ping)))["ok"].asBool());

    testsupport::TempDir folder;
    // The probe reads the config.json beside itself, so it runs from a copy in a temporary folder
    // together with the library.
    for (const char* name : {"LmServiceProbe", "libLMWebSocket.so"}) {
        const std::string from = testsupport::programFolder() + name;
        const std::string to = folder.file(name);
        ASSERT_EQ(0, std::system(("cp -p '" + from + "' '" + to + "'").c_str())) << from;
    }
    // The demo teacher is the remembered user (base64, as the client stores it).
    testsupport::writeFile(folder.file("config.json"),
                           "{\"url\":\"" + standin.baseUrl() +
                               "\",\"audiochannel\":[\"orvex\",\"tavira\"],"
                               "\"name\":\"MTM4MDAwMDAwMDE=\",\"psw\":\"dGVhY2hlci1wc3c=\"}");

    // Its time is up long after the test ends it with SIGTERM, once it saw
    // what the test waits for.
    ProbeRun probe;
    // The three waits before the signal add up to at most about 180 seconds, well below 600, so
    // SIGTERM and not the deadline ends the run.
    ASSERT_TRUE(probe.start(folder.path(), {"--seconds", "600"}));
    ASSERT_TRUE(probe.waitLine("event connected", 60s)) << "waited for the connect\n" << probe.output();

    Json::Value emit;
    emit["event"] = "chat message";
    Json::Value message;
    message["nickname"] = "Demo Student";
    message["mobile"] = "13800000002";
    message["roule"] = "student";
    message["text"] = "hello from the stand-in";
    // append() turns args into an array holding the message as its one element.
    emit["args"].append(message);
    ASSERT_TRUE(parse(standin.control("POST", "socket/emit", write(emit)))["ok"].asBool());

    ASSERT_TRUE(probe.waitLine("event chat message", 60s)) << "waited for the event\n" << probe.output();
    // The probe pings on the server's interval while it stays connected.
    auto pings = [&] {
        const Json::Value frames = parse(standin.control("GET", "socket/frames?dir=in"))["frames"];
        int count = 0;
        // A frame of just "2" is an Engine.IO ping. Comparing the whole text keeps out event
        // frames such as those starting with "42".
        for (const Json::Value& frame : frames) count += frame["frame"].asString() == "2" ? 1 : 0;
        return count;
    };
    const auto pingDeadline = std::chrono::steady_clock::now() + 60s;
    while (pings() < 4 && std::chrono::steady_clock::now() < pingDeadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(pings(), 4) << "waited for four pings";

    ASSERT_TRUE(probe.signal(SIGTERM));
    // Exit status 0 shows that the probe took SIGTERM in its own wait; the signal's default action
    // would give 128 + 15 = 143.
    ASSERT_EQ(0, probe.wait(60s)) << "waited for the probe to end\n" << probe.output();
    const std::string out = probe.output();
    // The login name was stored in base64 in config.json, so this line also checks that it was
    // decoded.
    EXPECT_TRUE(probe.hasLine("login ok user=13800000001 name=Demo Teacher role=teacher")) << out;
    EXPECT_TRUE(probe.hasLine("lesson uid=demo-lesson-1 id=501 subject=Demo lesson")) << out;
    EXPECT_TRUE(probe.hasLine("signalling lesson=demo-lesson-1")) << out;
    EXPECT_TRUE(probe.hasLine(
        "event chat message: Demo Student (student, 13800000002): hello from the stand-in"))
        << out;
    EXPECT_TRUE(probe.hasLine("done")) << out;
    // One connection for the whole run: no loss, so no reconnect.
    EXPECT_FALSE(probe.hasLine("event disconnected")) << out;
}

}  // namespace
