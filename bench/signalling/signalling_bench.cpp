// Receive path of the lesson's signalling channel: the stand-in floods one
// client with "whiteboard data" events; the figure is events per second
// decoded into WhiteBoardDataAction and delivered to the listener, from the
// flood request to the last event. The same stream is then sent to node's
// socket.io-client 2.x (node_client.js) for comparison.
//
//   signalling_bench [events]        (default 100000)
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect_manager.h"
#include "platform_standin.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEvent = "whiteboard data";
constexpr std::chrono::seconds kLimit{300};

class CountingListener : public WebSocketConnect::WebSockectListener {
public:
    explicit CountingListener(long target) : target_(target) {}
    void onConnected() override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        wake_.notify_all();
    }
    void onWhiteBoardData(const WhiteBoardDataAction& action) override {
        // Read the decoded action so the work is not optimised away.
        checksum_ += action.getActionId() + action.getParamsCount();
        if (++received_ == target_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = Clock::now();
            wake_.notify_all();
        }
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::seconds(20), [this] { return connected_; });
    }
    bool waitDone(Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ok = wake_.wait_for(lock, kLimit, [this] { return received_.load() >= target_; });
        at = done_;
        return ok;
    }
    long received() const { return received_.load(); }

private:
    const long target_;
    std::atomic<long> received_{0};
    std::atomic<long> checksum_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool connected_ = false;
    Clock::time_point done_;
};

// Runs node_client.js and returns its rate, 0 on failure.
double runNodePeer(const platformstandin::PlatformStandin& standin, long events) {
    const std::string script = std::string(SIGNALLING_BENCH_DIR) + "/node_client.js";
    std::vector<std::string> args = {"node", script, "--port", std::to_string(standin.port()),
                                     "--ca", standin.caFile(), "--events", std::to_string(events)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return 0;
    }
    std::string line;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof(buffer))) > 0) line.append(buffer, got);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    printf("%s", line.c_str());
    const size_t at = line.find("rate=");
    return at == std::string::npos ? 0 : atof(line.c_str() + at + 5);
}

}  // namespace

int main(int argc, char** argv) {
    const long events = argc > 1 ? atol(argv[1]) : 100000;
    platformstandin::PlatformStandin standin;
    if (!standin.start()) {
        fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }

    CountingListener listener(events);
    double cppRate = 0;
    {
        ConnectManager manager(standin.baseUrl().c_str());
        manager.setWebSockectListener(&listener);
        manager.setConnectInfo(
            "{\"_userData\":{\"name\":\"Bench\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
            "\"password\":\"teacher-psw\"}}",
            "{\"uid\":\"bench-cpp\",\"type\":\"regular\",\"duration\":45}");
        manager.startConnect(false);
        if (!listener.waitConnected()) {
            fprintf(stderr, "the socket did not open\n");
            return 1;
        }
        Json::Value flood;
        flood["sid"] = manager.getSocktId();
        flood["event"] = kEvent;
        Json::Value payload(Json::arrayValue);
        payload.append(120.5);
        payload.append(64.25);
        payload.append(7);
        payload.append("brush");
        Json::Value params(Json::arrayValue);
        params.append(4);
        params.append("#ff0000");
        payload.append(params);
        payload.append(false);
        flood["payload"] = payload;
        flood["count"] = static_cast<Json::Int64>(events);
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const auto start = Clock::now();
        if (standin.control("POST", "socket/flood", Json::writeString(writer, flood)).empty()) {
            fprintf(stderr, "flood request failed\n");
            return 1;
        }
        Clock::time_point done;
        if (!listener.waitDone(done)) {
            fprintf(stderr, "time-out after %ld events\n", listener.received());
            return 1;
        }
        const double seconds = std::chrono::duration<double>(done - start).count();
        cppRate = events / seconds;
        printf("cpp events=%ld seconds=%.3f rate=%.0f\n", events, seconds, cppRate);
        manager.setWebSockectListener(nullptr);
        manager.stopConnect();
    }

    const double nodeRate = runNodePeer(standin, events);
    if (nodeRate <= 0) {
        fprintf(stderr, "node peer failed\n");
        return 1;
    }
    printf("ratio cpp/node = %.2f\n", cppRate / nodeRate);
    return 0;
}
