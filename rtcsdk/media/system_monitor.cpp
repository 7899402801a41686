/*
 * Turns a tick's raw readings into two outputs: the reporter's counter slots and four grades sent
 * through endpointQualitySignal. onTick drives the work in a fixed order: CPU and engine readings,
 * timing averages, queue figures, slots, then grades from the second tick on. Echo results arrive
 * between ticks through onEcho and touch only the slots and echoResults. Slots gather values until
 * counterReportSignal fires, when onCountersReported zeroes them.
 */
#include "system_monitor.h"

#include "call_context.h"
#include "call_manager.h"
#include "call_reporter.h"
#include "clock.h"
#include "log.h"
#include "media_engine.h"
#include "network_monitor.h"
#include "ping_client.h"
#include "rtc_context.h"
#include "transport_records.h"

namespace orvex::rtc {

namespace {

constexpr size_t kHistory = 2;
constexpr int kEchoTimeoutMs = 2000;
// What a failed echo writes into its ping slot.
constexpr uint32_t kFailedEchoMs = 10000;
// Total CPU shares (hundredths of a percent) up to which the CPU grades
// excellent, good and poor; above the last it is bad.
constexpr uint32_t kCpuExcellent = 6000;
constexpr uint32_t kCpuGood = 7500;
constexpr uint32_t kCpuPoor = 9000;

// Slots the monitor raises to a maximum or adds to between counter reports.
enum : size_t {
    kSlotAppCpu = 37,
    kSlotTotalCpu = 38,
    kSlotInboundProcessed = 41,
    kSlotInboundMaxDelay = 42,
    kSlotInboundPending = 43,
    kSlotTimerDeviation = 44,
    kSlotAudioSentTime = 45,
    kSlotAudioReceivedTime = 46,
    kSlotVideoSentTime = 47,
    kSlotVideoReceivedTime = 48,
    kSlotServerPing = 62,
    kSlotGatewayPing = 63,
};

// Null when the call has no manager or no reporter; callers then skip their slot work, while
// grading goes on without it.
std::vector<int32_t>* reporterCounters(CallContext& context) {
    if (!context.callManager || !context.callManager->callReporter) return nullptr;
    return &context.callManager->callReporter->counters();
}

// Keeps the largest value since the slot was last cleared. A slot past the end of the vector is
// ignored, so a short vector is never grown or overrun.
void raise(std::vector<int32_t>& slots, size_t slot, uint32_t value) {
    if (slot < slots.size() && int32_t(value) > slots[slot]) slots[slot] = int32_t(value);
}

void set(std::vector<int32_t>& slots, size_t slot, uint32_t value) {
    if (slot < slots.size()) slots[slot] = int32_t(value);
}

// Lower bounds are inclusive: 49 gives 1, 48 gives 2, 40 gives 3 and 39 gives 4.
int rateGrade(uint32_t framesPerSecond) {
    if (framesPerSecond >= 49) return 1;
    if (framesPerSecond >= 45) return 2;
    if (framesPerSecond >= 40) return 3;
    return 4;
}

// Upper bounds are inclusive and the last one is fixed at 100 ms. With bounds 10 and 20, a delay
// of 10 gives 1, 11 gives 2, 21 gives 3 and 101 gives 4.
int stepGrade(uint32_t ms, uint32_t excellent, uint32_t good) {
    if (ms <= excellent) return 1;
    if (ms <= good) return 2;
    if (ms <= 100) return 3;
    return 4;
}

void push(std::deque<int>& history, int grade) {
    history.push_front(grade);
    if (history.size() > kHistory) history.pop_back();
}

// An empty history yields 0, which qualityName shows as "unknown".
int newest(const std::deque<int>& history) { return history.empty() ? 0 : history.front(); }

}  // namespace

SystemMonitor::SystemMonitor(CallContext& context) : SystemMonitor(context, commons::make_system_icmp_backend()) {}

SystemMonitor::SystemMonitor(CallContext& context, std::unique_ptr<commons::icmp_backend> icmp) : context_(context) {
    context_.counterReportSignal.connect(this, &SystemMonitor::onCountersReported);
    context_.networkChangedSignal.connect(this, &SystemMonitor::onNetworkChanged);
    context_.ulnoEventSignal.connect(this, &SystemMonitor::onLookupEvent);
    // Shares over a tick and round-trip times need the real clock: under a
    // test's manual clock the CPU is not read (a test scripts it) and no echo
    // is sent, as it would time out or take 0 ms as the test moves time.
    const bool realClock = dynamic_cast<commons::manual_clock*>(&commons::current_clock()) == nullptr;
    // With no source readCpu returns at once, so cpuGrade stays 0 unless a source is set after
    // construction.
    if (!realClock) cpuSource = nullptr;
    if (context_.context && realClock) {
        // An ICMP datagram socket where the system allows one, else a raw one
        // when the process may; without either no echo is sent or reported.
        prober_ = std::make_unique<commons::ping_client>(
            context_.context->eventEngine(),
            [this](const std::string& host, int result, int rttMs) { onEcho(host, result, rttMs); }, kEchoTimeoutMs,
            std::move(icmp));
        echoGateway();
    }
    // No grade exists yet, so observers already connected to the signal receive four zeros.
    publish();
}

// The prober goes first: its thread is joined before the slots it reports to.
SystemMonitor::~SystemMonitor() { prober_.reset(); }

int SystemMonitor::cpuGradeOf(uint32_t totalCpu) {
    if (totalCpu <= kCpuExcellent) return 1;
    if (totalCpu <= kCpuGood) return 2;
    if (totalCpu <= kCpuPoor) return 3;
    return 4;
}

// A share needs two readings, so the first good one only sets the baseline. With later readings
// 1000 total and 600 busy ticks apart, totalCpu becomes 6000, which still grades 1.
void SystemMonitor::readCpu() {
    commons::cpu_times now;
    // A failed reading leaves lastCpu_ alone, so the next good one measures from the last good
    // one. The shares stay at the 0 set by onTick and cpuGrade keeps its old value.
    if (!cpuSource || !cpuSource(now)) return;
    commons::cpu_usage usage;
    if (cpuSampled_ && commons::cpu_usage_between(lastCpu_, now, usage)) {
        appCpu = usage.app;
        totalCpu = usage.total;
        appCpuSum += appCpu;
        totalCpuSum += totalCpu;
        cpuGrade = cpuGradeOf(totalCpu);
    }
    lastCpu_ = now;
    cpuSampled_ = true;
}

void SystemMonitor::echoGateway() {
    if (!prober_ || !context_.context || !context_.context->networkMonitor()) return;
    const commons::network::network_info_t& info = context_.context->networkMonitor()->current();
    const std::string gateway = context_.preferredFamily() == kFamilyIpv4 ? info.gateway_ipv4 : info.gateway_ipv6;
    // onEcho tells the gateway from a server by comparing with gateway_. A late result for the old
    // address would land in the server slot once gateway_ changes, hence the cancel first.
    if (gateway != gateway_ && !gateway_.empty()) prober_->cancel(gateway_);
    gateway_ = gateway;
    if (!gateway_.empty()) prober_->ping(gateway_, 0);
}

void SystemMonitor::onNetworkChanged(bool, int, int) { echoGateway(); }

void SystemMonitor::onLookupEvent(const signal::UlnoEventData& event) {
    if (!prober_ || !event.server) return;
    const std::string server = commons::ip::to_ip_string(*event.server);
    // A server that is also the gateway is skipped, since onEcho would book its result under the
    // gateway slot.
    if (!server.empty() && server != gateway_) prober_->ping(server, 0);
}

void SystemMonitor::onEcho(const std::string& host, int result, int rttMs) {
    ++echoResults;
    std::vector<int32_t>* slots = reporterCounters(context_);
    if (!slots) return;
    // The failure figure lies above the 2000 ms timeout, so one failed echo outweighs the
    // successful ones until the slots are cleared.
    const uint32_t figure = result == commons::kPingOk ? uint32_t(rttMs) : kFailedEchoMs;
    raise(*slots, host == gateway_ ? kSlotGatewayPing : kSlotServerPing, figure);
}

const char* SystemMonitor::qualityName(int code) {
    static const char* const kNames[] = {"unknown", "excellent", "good", "poor", "bad", "very bad", "down"};
    return code >= 1 && code <= 6 ? kNames[code] : kNames[0];
}

// intervalMs must not be 0: it is a divisor both here and in readEngine.
void SystemMonitor::onTick(uint64_t intervalMs) {
    totalCpu = appCpu = totalCpuSum = appCpuSum = 0;
    readCpu();
    readEngine(intervalMs);

    Timing* groups[] = {&audioSent, &audioReceived, &videoSent, &videoReceived};
    uint64_t totalMs = 0;
    for (Timing* group : groups) {
        // Widened to 64 bits before the multiplication so that it cannot overflow. 8 ms over 2
        // packets gives 8 * 50 / 2 = 200; a group without packets gives 0.
        group->average = group->count ? uint32_t(uint64_t(group->totalMs) * 50 / group->count) : 0;
        totalMs += group->totalMs;
    }
    if (commons::log_enabled(0x800)) {
        commons::log(0x800, "[ep] sdk audio tx/rx time %d/%d video tx/rx time %d/%d ms/50 frames, total %d ms",
                     int(audioSent.average), int(audioReceived.average), int(videoSent.average),
                     int(videoReceived.average), int(totalMs * 1000 / intervalMs));
    }
    // Only the running sums restart; the averages must survive for updateCounters below.
    for (Timing* group : groups) group->count = group->totalMs = 0;

    // Cleared first because the signals pass these by reference for the queues' owners to fill.
    // With nobody connected they stay zero and the queue delay grades 1.
    inbound = {};
    outbound = {};
    context_.commandQueuePerfSignal(inbound);
    context_.eventQueuePerfSignal(outbound);
    updateCounters();
    // The first tick fills the slots but adds no grades: its engine rates are counted from zero
    // baselines, not from a previous tick.
    if (firstTick_) {
        firstTick_ = false;
        return;
    }

    push(recordingGrades, rateGrade(engine.recordingRate));
    push(playoutGrades, rateGrade(engine.playoutRate));
    if (commons::log_enabled(0x800)) {
        commons::log(0x800, "[ep] pickup i/o %d/%d timer %d", int(inbound.max_delay), int(outbound.max_delay),
                     int(timerDeviation));
    }
    const uint32_t queueDelay = inbound.max_delay > outbound.max_delay ? inbound.max_delay : outbound.max_delay;
    const int queueGrade = stepGrade(queueDelay, 10, 20);
    const int timerGrade = stepGrade(timerDeviation, 20, 30);
    // The higher number is the worse grade, so the worse of the two counts: a queue delay of 11 ms
    // (2) with a deviation of 31 ms (3) pushes 3.
    push(systemGrades, queueGrade > timerGrade ? queueGrade : timerGrade);
    publish();
}

void SystemMonitor::readEngine(uint64_t intervalMs) {
    uint32_t p[kEnginePerfCounterWords] = {};
    // Without an engine or after a failed read the whole record stays as it was, and onTick grades
    // the previous rates again.
    if (!context_.mediaEngine || context_.mediaEngine->getPerfCounters(p) != 0) return;
    // The unsigned difference stays right when a counter wraps past 32 bits. A counter that grew
    // by 98 over 2000 ms gives 49 per second.
    const auto rate = [intervalMs](uint32_t now, uint32_t before) {
        return uint32_t(int64_t(int32_t(now - before)) * 1000 / int64_t(intervalMs));
    };
    engine.recordingRate = rate(p[21], engine.previous21);
    engine.playoutRate = rate(p[22], engine.previous22);
    engine.rate26 = rate(p[26], engine.previous26);
    engine.rate27 = rate(p[27], engine.previous27);
    // Counter 28 is the shared divisor for both coding times: 40 ms over 100 frames gives 20. No
    // new frames gives 0 instead of a division by zero.
    const uint32_t frames = p[28] - engine.previous28;
    engine.audioEncoderTime = frames ? (p[31] - engine.previous31) * 50 / frames : 0;
    engine.audioDecoderTime = frames ? (p[32] - engine.previous32) * 50 / frames : 0;
    if (commons::log_enabled(0x800)) {
        commons::log(0x800, "[ep] audio encoder/decoder %d/%d ms/50 frames", int(engine.audioEncoderTime),
                     int(engine.audioDecoderTime));
    }
    // Baselines move only after a successful read and once every difference has been taken.
    engine.previous21 = p[21];
    engine.previous22 = p[22];
    engine.previous26 = p[26];
    engine.previous27 = p[27];
    engine.previous31 = p[31];
    engine.previous32 = p[32];
    engine.previous28 = p[28];
}

void SystemMonitor::updateCounters() {
    std::vector<int32_t>* slots = reporterCounters(context_);
    if (!slots) return;
    // Shares are kept in hundredths of a percent but the slots hold whole percents, so 550 is
    // stored as 5.
    raise(*slots, kSlotAppCpu, appCpu / 100);
    raise(*slots, kSlotTotalCpu, totalCpu / 100);
    // The processed count is added up rather than raised. The sum is done unsigned, since signed
    // overflow would be undefined.
    if (kSlotInboundProcessed < slots->size()) {
        (*slots)[kSlotInboundProcessed] = int32_t(uint32_t((*slots)[kSlotInboundProcessed]) + inbound.processed);
    }
    raise(*slots, kSlotInboundMaxDelay, inbound.max_delay);
    raise(*slots, kSlotInboundPending, inbound.pending);
    raise(*slots, kSlotTimerDeviation, timerDeviation);
    set(*slots, kSlotAudioSentTime, audioSent.average);
    set(*slots, kSlotAudioReceivedTime, audioReceived.average);
    set(*slots, kSlotVideoSentTime, videoSent.average);
    set(*slots, kSlotVideoReceivedTime, videoReceived.average);
}

void SystemMonitor::onCountersReported() {
    std::vector<int32_t>* slots = reporterCounters(context_);
    if (!slots) return;
    for (size_t slot = kSlotAppCpu; slot <= kSlotVideoReceivedTime; ++slot) {
        // Slots 39 and 40 lie inside the range but are not written by the monitor, so their values
        // must be left alone.
        if (slot != 39 && slot != 40) set(*slots, slot, 0);
    }
    set(*slots, kSlotServerPing, 0);
    set(*slots, kSlotGatewayPing, 0);
}

// Sends the latest known grades, which may be older than this tick: cpuGrade, for one, outlives a
// failed reading.
void SystemMonitor::publish() {
    EndpointQualityData data;
    data.audioRecording = newest(recordingGrades);
    data.audioPlayout = newest(playoutGrades);
    data.throughput = newest(systemGrades);
    data.cpu = cpuGrade;
    if (commons::log_enabled(0x800)) {
        commons::log(0x800, "[ep] A/recoding %s A/playout %s S/CPU %s S/throughput %s",
                     qualityName(data.audioRecording), qualityName(data.audioPlayout), qualityName(data.cpu),
                     qualityName(data.throughput));
    }
    context_.endpointQualitySignal(data);
}

}  // namespace orvex::rtc
