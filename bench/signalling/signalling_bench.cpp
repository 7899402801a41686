// Receive path of the lesson's signalling channel against node's
// socket.io-client 2.x. The stand-in floods one client with copies of a
// "whiteboard data" event; a run's figure is events per second, from the flood
// request to the last event decoded into a WhiteBoardDataAction and delivered
// to the listener. node_client.js receives the same flood and counts the
// events in its handler.
//
// For each event size, the two clients take turns (ours first on even runs,
// node first on odd ones), each run on a fresh connection; min/median/max of
// both rates and of the per-run ratio ours/node are printed.
//
//   signalling_bench [runs]        (default 5)
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect_manager.h"
#include "platform_standin.h"
#include "test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// payloadOfSize spells this name out again to measure the packet frame, so the two must change
// together.
constexpr const char* kEvent = "whiteboard data";
constexpr std::chrono::seconds kLimit{300};
constexpr int kDefaultRuns = 5;

struct EventSize {
    const char* label;
    size_t bytes;  // of the socket.io packet text, "42[...]"
    long events;   // per run: about a second of work for either client
};
constexpr EventSize kSizes[] = {
    {"100 B", 100, 200000},
    {"10 KB", 10 * 1024, 20000},
    {"100 KB", 100 * 1024, 2000},
};

// A pen stroke: a tool with its colour and points, ended, with a text of
// mixed ASCII and three-byte characters (half of what is left each).
std::string payloadOfSize(size_t packetBytes) {
    const std::string head = "[120.5,64.25,7,\"brush\",[4,\"#ff0000\"";
    const std::string middle = "],true,\"";
    const std::string tail = "\"]";
    const size_t frame = std::string("42[\"whiteboard data\",]").size();
    const size_t fixed = frame + head.size() + middle.size() + tail.size();
    const size_t room = packetBytes > fixed ? packetBytes - fixed : 0;

    std::string points;
    // A point takes at most 13 bytes, as in ",999.25,639.5", so the bound of 14 keeps points
    // within half the room and textRoom cannot wrap below zero.
    for (int i = 0; points.size() + 14 <= room / 2; ++i) {
        points += ',' + std::to_string(100 + i % 900) + '.' + "25" + ',' +
                  std::to_string(40 + (i * 7) % 600) + ".5";
    }
    static const char kPhrase[] = "Fraction 3/4 \xE5\x9B\x9B\xE5\x88\x86\xE4\xB9\x8B\xE4\xB8\x89; ";
    const std::string phrase(kPhrase);
    std::string text;
    const size_t textRoom = room - points.size();
    while (text.size() + phrase.size() <= textRoom) text += phrase;
    // Whole phrases only, then ASCII padding: cutting the 27-byte phrase could split a three-byte
    // character and leave invalid UTF-8. At 100 B no phrase fits and the text is all padding.
    text.append(textRoom - text.size(), 'x');
    return head + points + middle + text + tail;
}

// Turns the client's callbacks into blocking waits: the callbacks update the state and notify, and
// runOurs sleeps on the same condition variable.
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
        checksum_ += action.getActionId() + action.getParamsCount() +
                     static_cast<long>(strlen(action.getTexttoolText()));
        // Events before the target cost one atomic increment and no lock. The equality holds once,
        // so events beyond the target do not move the finish time.
        if (++received_ == target_) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = Clock::now();
            wake_.notify_all();
        }
    }
    // Returns at once when the connection is already open, since the predicate is tested before
    // sleeping; false after 20 seconds without one.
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

// Our client: events per second, 0 on failure.
double runOurs(platformstandin::PlatformStandin& standin, const Json::Value& payload, long events) {
    // Declared before the manager so that it is destroyed after it: the early returns below leave
    // the manager still holding this pointer.
    CountingListener listener(events);
    ConnectManager manager(standin.baseUrl().c_str());
    manager.setWebSockectListener(&listener);
    manager.setConnectInfo(
        "{\"_userData\":{\"name\":\"Bench\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
        "\"password\":\"teacher-psw\"}}",
        "{\"uid\":\"bench-cpp\",\"type\":\"regular\",\"duration\":45}");
    manager.startConnect(false);
    if (!listener.waitConnected()) {
        fprintf(stderr, "ours: the socket did not open\n");
        return 0;
    }
    Json::Value flood;
    // The id names the connection to flood, so it is read only after the listener has reported the
    // connection.
    flood["sid"] = manager.getSocktId();
    flood["event"] = kEvent;
    flood["payload"] = payload;
    flood["count"] = static_cast<Json::Int64>(events);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // The clock starts before the request, so its round trip counts towards the time.
    const auto start = Clock::now();
    if (standin.control("POST", "socket/flood", Json::writeString(writer, flood)).empty()) {
        fprintf(stderr, "ours: flood request failed\n");
        return 0;
    }
    Clock::time_point done;
    const bool finished = listener.waitDone(done);
    // Reached after a time-out as well, so either outcome detaches the listener and stops the
    // connection before the result is judged.
    manager.setWebSockectListener(nullptr);
    manager.stopConnect();
    if (!finished) {
        fprintf(stderr, "ours: time-out after %ld events\n", listener.received());
        return 0;
    }
    return events / std::chrono::duration<double>(done - start).count();
}

// node_client.js: events per second, 0 on failure.
double runNode(const platformstandin::PlatformStandin& standin, const std::string& payloadFile,
               long events) {
    const std::string script = std::string(SIGNALLING_BENCH_DIR) + "/node_client.js";
    std::vector<std::string> args = {"node",      script,          "--port",
                                     std::to_string(standin.port()),
                                     "--ca",      standin.caFile(), "--events",
                                     std::to_string(events), "--payload", payloadFile};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and it drops the read end it has
    // no use for.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or the read loop below would never see end of
    // file.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        fprintf(stderr, "node: could not be started\n");
        return 0;
    }
    std::string line;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof(buffer))) > 0) line.append(buffer, got);
    close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained; a child blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    const size_t at = line.find("rate=");
    if (at == std::string::npos) {
        fprintf(stderr, "node: no rate in \"%s\"\n", line.c_str());
        return 0;
    }
    // Skips the five characters of "rate="; "rate=41250.5" gives 41250.5. Text that is no number
    // gives 0, which main takes as a failure.
    return atof(line.c_str() + at + 5);
}

struct Spread {
    double min, median, max;
};

// Takes a copy, so sorting leaves the caller's run order alone. Needs at least one value; {4, 1,
// 3, 2} gives 1, 2.5 and 4.
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median =
        n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {values.front(), median, values.back()};
}

}  // namespace

int main(int argc, char** argv) {
    // An argument of 0, a negative one or one that is no number still gives one run, which
    // spreadOf relies on.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : kDefaultRuns;
    // Writing to a connection the other side has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    platformstandin::PlatformStandin standin;
    if (!standin.start()) {
        fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    testsupport::TempDir folder;

    printf("%d runs per client and size, alternating which client goes first\n", runs);
    printf("%-7s %8s  %-11s %12s %12s %12s\n", "size", "events", "", "min", "median", "max");
    for (const EventSize& size : kSizes) {
        const std::string text = payloadOfSize(size.bytes);
        Json::Value payload;
        {
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            if (!reader->parse(text.data(), text.data() + text.size(), &payload, &errors)) {
                fprintf(stderr, "payload: %s\n", errors.c_str());
                return 1;
            }
        }
        const std::string payloadFile = folder.file("payload.json");
        testsupport::writeFile(payloadFile, text);

        std::vector<double> ours, node, ratio;
        for (int run = 0; run < runs; ++run) {
            double ourRate = 0;
            double nodeRate = 0;
            if (run % 2 == 0) {
                ourRate = runOurs(standin, payload, size.events);
                nodeRate = runNode(standin, payloadFile, size.events);
            } else {
                nodeRate = runNode(standin, payloadFile, size.events);
                ourRate = runOurs(standin, payload, size.events);
            }
            if (ourRate <= 0 || nodeRate <= 0) return 1;
            // Progress goes to stderr, so redirected standard output holds just the table.
            fprintf(stderr, "%s run %d: ours %.0f/s node %.0f/s ratio %.2f\n", size.label, run + 1,
                    ourRate, nodeRate, ourRate / nodeRate);
            ours.push_back(ourRate);
            node.push_back(nodeRate);
            // Ratios are taken within a run, so their median can differ from the ratio of the
            // medians: ours 10, 20, 30 against node 10, 5, 30 gives 1, not 2.
            ratio.push_back(ourRate / nodeRate);
        }
        const Spread o = spreadOf(ours);
        const Spread n = spreadOf(node);
        const Spread r = spreadOf(ratio);
        printf("%-7s %8ld  %-11s %12.0f %12.0f %12.0f\n", size.label, size.events, "ours ev/s",
               o.min, o.median, o.max);
        printf("%-7s %8s  %-11s %12.0f %12.0f %12.0f\n", "", "", "node ev/s", n.min, n.median,
               n.max);
        printf("%-7s %8s  %-11s %12.2f %12.2f %12.2f\n", "", "", "ours/node", r.min, r.median,
               r.max);
        // Shows each size's rows as soon as they are ready, even when output goes to a pipe or
        // file.
        fflush(stdout);
    }
    return 0;
}
