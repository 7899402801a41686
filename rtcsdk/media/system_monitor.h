#pragma once
// How well the local endpoint keeps up: the media engine's recording and
// playout rates and audio coding times, the media path's own time per
// packet, the engine's inbound and outbound queues and the regularity of the
// statistics tick, and the process's and the machine's CPU shares. Each tick
// logs them, writes some into the reporter's counter slots and grades
// recording, playout, the system and the CPU for the network observer
// (`endpointQualitySignal`). ICMP echoes to the gateway and to each lookup
// server raise the reporter's ping slots.
//
// Owned and ticked by CallStat; lives on the engine thread (the prober's
// results come back there).
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "async_queue.h"
#include "cpu_usage.h"
#include "sigslot.h"

namespace orvex::commons {
class icmp_backend;
class ping_client;
}

namespace orvex::rtc {

class CallContext;
namespace signal {
struct UlnoEventData;
}

// Words of the media engine's performance counters.
constexpr int kEnginePerfCounterWords = 33;

class SystemMonitor : public sigslot::has_slots<> {
public:
    // The media engine's audio figures of the last tick.
    struct EngineRecord {
        uint32_t recordingRate = 0;  // frames/s
        uint32_t playoutRate = 0;
        uint32_t rate26 = 0;  // per second, engine counters 26 and 27
        uint32_t rate27 = 0;
        uint32_t audioEncoderTime = 0;  // ms per 50 frames
        uint32_t audioDecoderTime = 0;
        uint32_t videoEncoderTime = 0;  // written by CallStat::addVideoPerf
        uint32_t videoDecoderTime = 0;
        // Engine counters 21, 22, 26, 27, 31, 32 and 28 at the last read.
        uint32_t previous21 = 0, previous22 = 0, previous26 = 0, previous27 = 0;
        uint32_t previous31 = 0, previous32 = 0, previous28 = 0;
    };
    // Packets through one media-path point since the last tick.
    struct Timing {
        uint32_t count = 0;
        uint32_t totalMs = 0;
        uint32_t average = 0;  // ms per 50 packets over the last tick
        void add(uint64_t ms) {
            ++count;
            totalMs += uint32_t(ms);
        }
    };

    explicit SystemMonitor(CallContext& context);
    // Echoes through `icmp` instead of the system's sockets.
    SystemMonitor(CallContext& context, std::unique_ptr<commons::icmp_backend> icmp);
    ~SystemMonitor() override;
    SystemMonitor(const SystemMonitor&) = delete;
    SystemMonitor& operator=(const SystemMonitor&) = delete;

    // `intervalMs` since the previous tick; the caller stored the deviation.
    void onTick(uint64_t intervalMs);
    // The counter report went out: the maxima start again.
    void onCountersReported();
    // The gateway of the preferred family is echoed again; a lookup reply's
    // server is echoed.
    void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
    void onLookupEvent(const signal::UlnoEventData& event);

    // 1 "excellent" .. 6 "down", anything else "unknown".
    static const char* qualityName(int code);

    EngineRecord engine;
    Timing audioSent, audioReceived, videoSent, videoReceived;
    // Hundredths of a percent of the whole machine over the last tick; the
    // sums, which the call statistics' summary reads, restart every tick.
    uint32_t totalCpu = 0, appCpu = 0, totalCpuSum = 0, appCpuSum = 0;
    // Where the CPU times come from (/proc; none under a manual clock); a
    // test may script them.
    std::function<bool(commons::cpu_times&)> cpuSource = commons::read_cpu_times;
    // Echo results handed to the ping slots (tests wait on it).
    int echoResults = 0;
    uint32_t timerDeviation = 0;  // ms
    commons::perf_counter_data inbound, outbound;
    std::deque<int> recordingGrades, playoutGrades, systemGrades;  // newest first, at most 2
    int cpuGrade = 0;

    // Total CPU share (hundredths of a percent) -> 1 excellent .. 4 bad.
    static int cpuGradeOf(uint32_t totalCpu);

private:
    void readEngine(uint64_t intervalMs);
    void readCpu();
    void updateCounters();
    void publish();
    void echoGateway();
    void onEcho(const std::string& host, int result, int rttMs);

    CallContext& context_;
    bool firstTick_ = true;
    bool cpuSampled_ = false;
    commons::cpu_times lastCpu_;
    std::unique_ptr<commons::ping_client> prober_;
    std::string gateway_;
};

}  // namespace orvex::rtc
