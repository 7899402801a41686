// A lesson's recovery after its link was cut. The teacher's service client
// reaches the stand-in through the impairment proxy, a scripted peer reaches
// it directly; both are in one lesson. The proxy holds the teacher's link
// silently for the cut, the peer draws a stroke one second into it, and a
// run's figure is the time from the link's return until the teacher's
// listener (what its board is drawn from) has the peer's whole stroke, live
// or in a catch-up. The teacher answers each loss report with a connect, as
// the classroom does. The proxy holds a link rather than dropping its packets:
// what was held moves at once when it returns, so the retransmission back-off
// of a lossy network is not part of these figures.
//
//   reconnect_bench [runs] [cut seconds ...]     (default 5 runs, cuts 10 and 40)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect_manager.h"
#include "impairment_proxy.h"
#include "platform_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kLimit{120};
constexpr std::chrono::seconds kPeerDrawsAfter{1};

std::string user(const char* name, const char* role, const char* mobile) {
    return std::string("{\"_userData\":{\"name\":\"") + name + "\",\"role\":\"" + role +
           "\",\"mobile\":\"" + mobile + "\",\"password\":\"pw\",\"qq\":\"1\"}}";
}

// Watches for the end action of one stroke id; answers losses with a connect.
class Watcher : public WebSocketConnect::WebSockectListener {
public:
    explicit Watcher(int strokeId) : id_(strokeId) {}
    ConnectManager* manager = nullptr;
    std::atomic<int> opened{0};
    std::atomic<int> losses{0};
    std::atomic<bool> seen{false};
    std::atomic<long long> seenAtNs{0};

    void onConnected() override { ++opened; }
    void onDisconnected(int) override {
        ++losses;
        if (manager != nullptr) manager->startConnect(false);
    }
    void onWhiteBoardData(const WhiteBoardDataAction& a) override { check(a); }
    void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
        for (const auto& a : actions) check(a);
    }

private:
    void check(const WhiteBoardDataAction& a) {
        if (a.getActionId() != id_ || !a.isEndAction() || seen.exchange(true)) return;
        seenAtNs.store(Clock::now().time_since_epoch().count());
    }
    int id_;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Milliseconds from the link's return to the teacher having the stroke; -1 on failure.
double runOnce(platformstandin::PlatformStandin& standin, int cutSeconds, int run) {
    platformstandin::ImpairmentProxy proxy(standin.port());
    if (!proxy.ok()) return -1;
    const int strokeId = 100000 + run;
    const std::string lesson =
        "{\"uid\":\"bench-cut-" + std::to_string(cutSeconds) + "-" + std::to_string(run) +
        "\",\"type\":\"regular\",\"duration\":45}";
    Watcher teacherWatch(strokeId);
    Watcher peerWatch(-1);
    auto teacher = std::make_unique<ConnectManager>(
        ("https://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    auto peer = std::make_unique<ConnectManager>(standin.baseUrl().c_str());
    teacherWatch.manager = teacher.get();
    peerWatch.manager = peer.get();
    teacher->setWebSockectListener(&teacherWatch);
    peer->setWebSockectListener(&peerWatch);
    teacher->setConnectInfo(user("Teacher", "teacher", "13800000001").c_str(), lesson.c_str());
    peer->setConnectInfo(user("Student", "student", "13800000002").c_str(), lesson.c_str());
    teacher->startConnect(false);
    peer->startConnect(false);
    double result = -1;
    if (!waitFor([&] { return teacherWatch.opened.load() > 0 && peerWatch.opened.load() > 0; },
                 std::chrono::seconds(30))) {
        fprintf(stderr, "run %d: the lesson did not open\n", run);
    } else {
        proxy.hold();
        const auto cut = Clock::now();
        std::this_thread::sleep_for(kPeerDrawsAfter);
        WhiteBoardDataAction start(300, 10, strokeId, "brush", false);
        WhiteBoardDataAction::Param p;
        p.setInt(3);
        start.addParam(p);
        p.setString("#204080");
        start.addParam(p);
        peer->sendWhiteBoardData(start);
        peer->sendWhiteBoardData(WhiteBoardDataAction(305, 20, strokeId, "", false));
        peer->sendWhiteBoardData(WhiteBoardDataAction(309, 30, strokeId, "", true));
        std::this_thread::sleep_until(cut + std::chrono::seconds(cutSeconds));
        const bool seenDuringCut = teacherWatch.seen.load();
        // Read before the pass: what was held may arrive at once.
        const auto back = Clock::now();
        proxy.pass();
        if (seenDuringCut) {
            fprintf(stderr, "run %d: the stroke arrived during the cut\n", run);
        } else if (!waitFor([&] { return teacherWatch.seen.load(); }, kLimit)) {
            fprintf(stderr, "run %d: the stroke never arrived\n", run);
        } else {
            const auto seenAt = Clock::time_point(Clock::duration(teacherWatch.seenAtNs.load()));
            result = std::chrono::duration<double, std::milli>(seenAt - back).count();
        }
        fprintf(stderr, "run %d: cut %d s, losses reported %d, opens %d, %.0f ms\n", run,
                cutSeconds, teacherWatch.losses.load(), teacherWatch.opened.load(), result);
    }
    teacherWatch.manager = nullptr;
    peerWatch.manager = nullptr;
    teacher->setWebSockectListener(nullptr);
    peer->setWebSockectListener(nullptr);
    teacher.reset();
    peer.reset();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    std::vector<int> cuts;
    for (int i = 2; i < argc; ++i) cuts.push_back(std::max(2, atoi(argv[i])));
    if (cuts.empty()) cuts = {10, 40};
    signal(SIGPIPE, SIG_IGN);
    platformstandin::PlatformStandin standin;
    if (!standin.start()) {
        fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    printf("time from the link's return until the teacher has the peer's stroke, %d runs\n", runs);
    printf("%-6s %10s %10s %10s  %s\n", "cut", "min ms", "median ms", "max ms", "failed");
    int failed = 0;
    for (int cut : cuts) {
        std::vector<double> times;
        int bad = 0;
        for (int run = 0; run < runs; ++run) {
            const double ms = runOnce(standin, cut, run);
            if (ms < 0)
                ++bad;
            else
                times.push_back(ms);
        }
        failed += bad;
        std::sort(times.begin(), times.end());
        if (times.empty()) {
            printf("%3d s  %10s %10s %10s  %d\n", cut, "-", "-", "-", bad);
            continue;
        }
        printf("%3d s  %10.0f %10.0f %10.0f  %d\n", cut, times.front(), times[times.size() / 2],
               times.back(), bad);
        fflush(stdout);
    }
    return failed == 0 ? 0 : 2;
}
