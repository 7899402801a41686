// The system monitor's grades and counter slots, the call statistics'
// periods, counter slots and warnings, and the bit-rate controller, on a call
// with a manual clock and a media engine with scripted counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bitrate_controller.h"
#include "call_fixture.h"
#include "call_reporter.h"
#include "call_stat.h"
#include "clock.h"
#include "encryption_fixture.h"
#include "log.h"
#include "log_capture.h"
#include "net_observer.h"
#include "ping_client.h"
#include "report_service.h"
#include "system_monitor.h"
#include "transport_records.h"

using namespace orvex::rtc;
using orvex::pacing::BitrateController;

namespace {

// Report datagrams go to 127.0.0.81, where nothing listens; no name lookup.
class ReportAddressScope {
public:
    ReportAddressScope() {
        ::setenv(kReportServersVariable, "127.0.0.81:9", 1);
        ::setenv(kReportHostVariable, "", 1);
    }
    ~ReportAddressScope() {
        ::unsetenv(kReportServersVariable);
        ::unsetenv(kReportHostVariable);
    }
};

// Turns on every log level for one test.
class VerboseLog {
public:
    VerboseLog() : saved_(orvex::commons::log_filter()) { orvex::commons::set_log_filter(0xFFFF); }
    ~VerboseLog() { orvex::commons::set_log_filter(saved_); }

private:
    int saved_;
};

struct QualityWatch : sigslot::has_slots<> {
    explicit QualityWatch(CallContext& call) { call.endpointQualitySignal.connect(this, &QualityWatch::on); }
    void on(const EndpointQualityData& data) { seen.push_back(data); }
    std::vector<EndpointQualityData> seen;
};

struct QueueScript : sigslot::has_slots<> {
    explicit QueueScript(CallContext& call) {
        call.commandQueuePerfSignal.connect(this, &QueueScript::in);
        call.eventQueuePerfSignal.connect(this, &QueueScript::out);
    }
    void in(orvex::commons::perf_counter_data& d) { d = inbound; }
    void out(orvex::commons::perf_counter_data& d) { d = outbound; }
    orvex::commons::perf_counter_data inbound, outbound;
};

struct ReportWatch : sigslot::has_slots<> {
    explicit ReportWatch(CallContext& call) { call.counterReportSignal.connect(this, &ReportWatch::on); }
    void on() { ++reports; }
    int reports = 0;
};

std::vector<std::string> warnings(CallFixture& f) {
    std::vector<std::string> out;
    for (const std::string& e : f.events()) {
        if (e.rfind("warning(", 0) == 0) out.push_back(e);
    }
    return out;
}

// The network observer's grade of the local user, one per statistics tick.
int localQualityEvents(const std::vector<std::string>& events) {
    int n = 0;
    for (const std::string& e : events) n += e.rfind("networkQuality(0,", 0) == 0;
    return n;
}

// ---- system monitor ----

TEST(SystemMonitor, PublishesEmptyGradesOnceAtConstructionAndNothingOnTheFirstTick) {
    ReportAddressScope reports;
    VerboseLog verbose;
    CallFixture f;
    f.begin();
    QualityWatch watch(*f.call);
    LogCapture log;
    SystemMonitor monitor(*f.call);
    ASSERT_EQ(watch.seen.size(), 1u);
    const EndpointQualityData& first = watch.seen[0];
    EXPECT_EQ(first.audioRecording + first.audioPlayout + first.throughput + first.cpu, 0);
    EXPECT_TRUE(log.contains(0x800, "[ep] A/recoding unknown A/playout unknown S/CPU unknown S/throughput unknown"));
    monitor.onTick(2000);
    EXPECT_EQ(watch.seen.size(), 1u);
    monitor.onTick(2000);
    EXPECT_EQ(watch.seen.size(), 2u);
}

TEST(SystemMonitor, GradesRecordingPlayoutQueuesAndTimer) {
    ReportAddressScope reports;
    CallFixture f;
    f.begin();
    PerfScript& perf = f.engine.perf;
    perf.result = 0;
    QualityWatch watch(*f.call);
    QueueScript queues(*f.call);
    SystemMonitor monitor(*f.call);  // no CPU figures under the manual clock: that grade stays unknown
    monitor.onTick(2000);
    struct Case {
        uint32_t recording, playout, inboundMax, outboundMax, deviation;
        int recordingGrade, playoutGrade, systemGrade;
    };
    const Case cases[] = {
        {49, 45, 10, 0, 0, 1, 2, 1},  {45, 49, 0, 11, 20, 2, 1, 2}, {40, 39, 5, 5, 31, 3, 4, 3},
        {39, 40, 101, 0, 0, 4, 3, 4}, {0, 0, 0, 0, 101, 4, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording);
        perf.words[21] += c.recording * 2;  // over a 2000 ms tick
        perf.words[22] += c.playout * 2;
        queues.inbound.max_delay = c.inboundMax;
        queues.outbound.max_delay = c.outboundMax;
        monitor.timerDeviation = c.deviation;
        monitor.onTick(2000);
        const EndpointQualityData& d = watch.seen.back();
        EXPECT_EQ(d.audioRecording, c.recordingGrade);
        EXPECT_EQ(d.audioPlayout, c.playoutGrade);
        EXPECT_EQ(d.throughput, c.systemGrade);
        EXPECT_EQ(d.cpu, 0);
    }
    EXPECT_EQ(monitor.recordingGrades.size(), 2u);
    // A failing read keeps the rates: the last grades repeat.
    perf.result = -7;
    perf.words[21] += 100;
    monitor.onTick(2000);
    EXPECT_EQ(watch.seen.back().audioRecording, 4);
    EXPECT_EQ(monitor.engine.recordingRate, 0u);
}

TEST(SystemMonitor, QualityNames) {
    const std::pair<int, const char*> names[] = {{0, "unknown"},  {7, "unknown"}, {-1, "unknown"},
                                                 {5, "very bad"}, {1, "excellent"}, {6, "down"}};
    for (const auto& [code, name] : names) EXPECT_STREQ(SystemMonitor::qualityName(code), name) << code;
}

TEST(SystemMonitor, CounterReportClearsItsSlotsAndTheNextTickRefillsThem) {
    ReportAddressScope reports;
    CallFixture f;
    CallManager& m = f.begin();
    ASSERT_TRUE(m.callReporter);
    std::vector<int32_t>& slots = m.callReporter->counters();
    QueueScript queues(*f.call);
    queues.inbound = {3, 5, 2, 11};
    SystemMonitor monitor(*f.call);
    auto fill = [&] {
        monitor.audioSent.add(4);
        monitor.audioSent.add(4);
        monitor.videoReceived.add(1);
        monitor.timerDeviation = 31;
        monitor.onTick(2000);
    };
    fill();
    fill();
    EXPECT_EQ(slots[41], 10);  // processed counts add up
    EXPECT_EQ(slots[42], 11);
    EXPECT_EQ(slots[43], 3);
    EXPECT_EQ(slots[44], 31);
    EXPECT_EQ(slots[45], 200);  // 8 ms over 2 packets, per 50
    EXPECT_EQ(slots[48], 50);
    slots[39] = 7;
    m.callReporter->reportCounters();
    for (size_t slot : {37, 38, 41, 42, 43, 44, 45, 46, 47, 48, 62, 63}) EXPECT_EQ(slots[slot], 0) << slot;
    EXPECT_EQ(slots[39], 7);
    // The report keeps the slots as the cleared windows left them.
    EXPECT_EQ(m.callReporter->reportedCounters()[41], 0);
    EXPECT_EQ(m.callReporter->reportedCounters()[39], 7);
    fill();
    EXPECT_EQ(slots[41], 5);
    EXPECT_EQ(slots[44], 31);
    EXPECT_EQ(slots[45], 200);
}

TEST(SystemMonitor, CpuSharesOfEachTickFillTheirSlotsAndGradeTheCpu) {
    ReportAddressScope reports;
    CallFixture f;
    CallManager& m = f.begin();
    ASSERT_TRUE(m.callReporter);
    std::vector<int32_t>& slots = m.callReporter->counters();
    QualityWatch watch(*f.call);
    SystemMonitor monitor(*f.call);
    orvex::commons::cpu_times now{1000, 5000, 20000};
    bool readable = true;
    monitor.cpuSource = [&](orvex::commons::cpu_times& out) {
        out = now;
        return readable;
    };
    monitor.onTick(2000);  // the first reading only
    EXPECT_EQ(monitor.appCpu, 0u);
    struct Case {
        uint64_t process, busy, total;  // ticks over the tick
        uint32_t app, totalCpu;
        int grade;
    };
    const Case cases[] = {
        {50, 600, 1000, 500, 6000, 1},   {10, 750, 1000, 100, 7500, 2}, {200, 900, 1000, 2000, 9000, 3},
        {300, 1000, 1000, 3000, 10000, 4}, {0, 0, 1000, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalCpu);
        now.process += c.process;
        now.busy += c.busy;
        now.total += c.total;
        monitor.onTick(2000);
        EXPECT_EQ(monitor.appCpu, c.app);
        EXPECT_EQ(monitor.totalCpu, c.totalCpu);
        EXPECT_EQ(monitor.appCpuSum, c.app);  // the summary's sums restart every tick
        EXPECT_EQ(watch.seen.back().cpu, c.grade);
    }
    // The slots keep the maxima in percent.
    EXPECT_EQ(slots[37], 30);
    EXPECT_EQ(slots[38], 100);
    // An unreadable reading leaves the figures at 0 and the grade as it was.
    readable = false;
    monitor.onTick(2000);
    EXPECT_EQ(monitor.totalCpu, 0u);
    EXPECT_EQ(watch.seen.back().cpu, 1);
}

// The system's ICMP sockets, except that one host has no route: the system
// answers its echo at once with "host unreachable".
class UnreachableHost final : public orvex::commons::icmp_backend {
public:
    explicit UnreachableHost(std::string host) : host_(std::move(host)) {}
    int open(uint16_t family) override { return system_->open(family); }
    int send_echo(const orvex::commons::ip::sockaddr_t& to, const orvex::commons::ip::sockaddr_t* source,
                  uint16_t sequence, const uint8_t* data, size_t length) override {
        if (orvex::commons::ip::to_ip_string(to) == host_) return EHOSTUNREACH;
        return system_->send_echo(to, source, sequence, data, length);
    }
    bool receive(uint16_t family, orvex::commons::icmp_reply& reply) override {
        return system_->receive(family, reply);
    }

private:
    std::string host_;
    std::unique_ptr<orvex::commons::icmp_backend> system_ = orvex::commons::make_system_icmp_backend();
};

// The gateway of the network (127.0.0.1 here) is echoed when the monitor
// starts, a lookup reply's server when it comes; each result goes to its own
// slot. The gateway answers over loopback, on the real clock; the server has
// no route, which counts as a failed echo.
TEST(SystemMonitor, EchoesTheGatewayAndEachLookupServerIntoTheirOwnSlots) {
    {
        auto probe = orvex::commons::make_system_icmp_backend();
        if (probe->open(2) < 0) GTEST_SKIP() << "no ICMP socket may be opened here";
    }
    ReportAddressScope reports;
    orvex::commons::manual_clock unused;  // the fixture's clock, not installed
    CallFixture f(&unused);
    CallManager& m = f.begin();
    ASSERT_TRUE(m.callReporter);
    std::vector<int32_t>& slots = m.callReporter->counters();
    // Below any figure, so that a loopback echo's 0 ms shows.
    slots[62] = slots[63] = -1;
    SystemMonitor monitor(*f.call, std::make_unique<UnreachableHost>("127.0.0.83"));
    auto pumpUntil = [&](int results) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (monitor.echoResults < results && std::chrono::steady_clock::now() < deadline) {
            event_base_loop(f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return monitor.echoResults >= results;
    };
    ASSERT_TRUE(pumpUntil(1)) << "no echo of the gateway";
    // A loopback echo takes well under the failure figure.
    EXPECT_GE(slots[63], 0);
    EXPECT_LT(slots[63], 2000);
    EXPECT_EQ(slots[62], -1);

    const auto server = orvex::commons::ip::to_address("127.0.0.83", 8000);
    signal::UlnoEventData event;
    event.server = &server;
    f.call->ulnoEventSignal(event);
    ASSERT_TRUE(pumpUntil(2)) << "no answer for the lookup server";
    EXPECT_EQ(slots[62], 10000);
    EXPECT_GE(slots[63], 0);
    EXPECT_LT(slots[63], 2000);
}

// ---- call statistics ----

TEST(CallStatistics, CounterReportOnEveryThirdTickAndSummaryAfterThirtySeconds) {
    ReportAddressScope reports;
    VerboseLog verbose;
    CallFixture f;
    CallManager& m = f.begin();
    // The first peer's report (and its resends) would add to the traffic counted here.
    f.call->peerOnlineSignal.disconnect(m.callReporter.get());
    f.addPeers(5);  // keeps the network observer's reports out of the traffic
    ReportWatch watch(*f.call);
    m.callStat = std::make_unique<CallStat>(*f.call);
    // Each tick the process has 1 % of the machine and the machine 10 %.
    orvex::commons::cpu_times cpu;
    m.callStat->monitor().cpuSource = [&cpu](orvex::commons::cpu_times& out) {
        cpu.process += 10;
        cpu.busy += 100;
        cpu.total += 1000;
        out = cpu;
        return true;
    };
    LogCapture log;
    auto summaries = [&] {
        int n = 0;
        for (const auto& line : log.lines) n += line.second.rfind("**CALL STATS: duraton ", 0) == 0;
        return n;
    };
    int expectedReports = 0;
    f.handler.recordNetworkQuality = true;
    for (int tick = 1; tick <= 17; ++tick) {
        f.advance(2000);
        if (tick >= 4 && (tick - 4) % 3 == 0) ++expectedReports;
        EXPECT_EQ(watch.reports, expectedReports) << "tick " << tick;
        EXPECT_EQ(summaries(), tick == 17 ? 1 : 0) << "tick " << tick;
        EXPECT_EQ(localQualityEvents(f.events()), 1) << "tick " << tick;
    }
    // What went out are the counter reports (the rate is the last tick's).
    const uint32_t sent = f.context->traffic().bytes_sent;
    EXPECT_GT(sent, 0u);
    const std::string head = "**CALL STATS: duraton 34s cpu app/total 1.0/10.0 tx/rx: ";
    const std::string tail = "/0 kbps " + CallStat::formatSize(sent) + "/0 bytes";
    int matching = 0;
    for (const auto& [level, text] : log.lines) {
        matching += level == 1 && text.rfind(head, 0) == 0 && text.size() >= head.size() + tail.size() &&
                    text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    EXPECT_EQ(matching, 1) << sent;
    f.events();
    EXPECT_EQ(f.handler.ticks.size(), 17u);
}

TEST(CallStatistics, CallShorterThanOneTickStillEndsWithTheRecord) {
    ReportAddressScope reports;
    CallFixture f;
    CallManager& m = f.begin();
    f.addPeers(1);
    m.callStat = std::make_unique<CallStat>(*f.call);
    f.context->traffic().bytes_sent = 2048;
    f.clock.advance(1500);
    LogCapture log;
    m.callStat.reset();
    EXPECT_TRUE(log.contains(1, "**CALL STATS: duration 1s, tx 2.0K bytes, rx 0 bytes, total 2.0K bytes"));
    EXPECT_EQ(f.events(), (std::vector<std::string>{"leave"}));
    ASSERT_EQ(f.handler.leaves.size(), 1u);
    EXPECT_EQ(f.handler.leaves[0].txBytes, 2048u);
    EXPECT_EQ(f.handler.leaves[0].txKBitRate, 0);
    EXPECT_EQ(f.handler.leaves[0].users, 2u);
}

// The first counter report comes on the fourth tick, 6000 ms after the
// first, so a rate r per second there is r x 6 engine counts.
TEST(CallStatistics, LowRecordingAndPlayoutRatesRaiseWarnings) {
    struct Case {
        uint32_t recording, playout;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {0, 50, {}},
        {39, 50, {"warning(1021,null)"}},
        {40, 50, {}},
        {50, 39, {"warning(1020,null)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.recording) + "/" + std::to_string(c.playout));
        ReportAddressScope reports;
        CallFixture f;
        CallManager& m = f.begin();
        f.engine.perf.result = 0;
        m.callStat = std::make_unique<CallStat>(*f.call);
        f.advance(3 * 2000);
        f.engine.perf.words[21] = c.recording * 6;
        f.engine.perf.words[22] = c.playout * 6;
        f.advance(2000);
        EXPECT_EQ(warnings(f), c.warnings);
        EXPECT_EQ(m.callReporter->counters()[11], int32_t(c.recording));
        EXPECT_EQ(m.callReporter->counters()[12], int32_t(c.playout));
    }
}

TEST(CallStatistics, CounterSlotsOfThePacketPathAndTheEngine) {
    ReportAddressScope reports;
    CallFixture f;
    f.set(R"({"rtc.audio.mute_peers":true,"rtc.video.mute_me":true})");
    CallManager& m = f.begin();
    // The first peer's report (and its resends) would add to the traffic counted here.
    f.call->peerOnlineSignal.disconnect(m.callReporter.get());
    f.addPeers(5);  // keeps the network observer's reports out of the traffic
    PerfScript& perf = f.engine.perf;
    perf.result = 0;
    m.callStat = std::make_unique<CallStat>(*f.call);
    CallStat& stat = *m.callStat;
    f.advance(3 * 2000);

    audio_packet_t flagged, unflagged;
    flagged.sourceFlag = 1;
    flagged.kindByte = 9;
    unflagged.sourceFlag = 0;
    unflagged.kindByte = 5;
    for (int i = 0; i < 6; ++i) stat.onAudioSent(flagged);
    for (int i = 0; i < 12; ++i) stat.onAudioSent(unflagged);
    stat.onAudioSendDone(true, 0);
    for (int i = 0; i < 18; ++i) stat.onVideoReceived(video_packet_t{}, i < 2, 0);
    perf.words[0] = 10;
    perf.words[13] = 1313;
    perf.words[17] = 1717;
    perf.words[28] = 100;  // audio frames coded
    perf.words[31] = 40;   // their encoder ms
    perf.words[26] = 60;
    f.context->traffic().packets_sent = 40;
    f.advance(2000);

    const std::vector<int32_t>& s = m.callReporter->counters();
    EXPECT_EQ(stat.lastAudioCodec, 9);  // the unflagged packets left it alone
    EXPECT_EQ(s[18], 9);
    EXPECT_EQ(s[0], 10);
    EXPECT_EQ(s[3], 1313);
    EXPECT_EQ(s[32], 1717);
    EXPECT_EQ(s[24], 20);  // 40 ms per 100 frames, per 50
    EXPECT_EQ(s[64], 10);  // 60 over 6 s
    EXPECT_EQ(s[93], 1);   // per second over 6 s
    EXPECT_EQ(s[95], 2);
    EXPECT_EQ(s[97], 1);
    EXPECT_EQ(s[100], 3);
    EXPECT_EQ(s[102], 2);
    EXPECT_EQ(s[36], 2 | 4);
    EXPECT_EQ(s[53], 20);  // 40 packets in the last 2000 ms tick
    EXPECT_EQ(s[60], 5);
    // The 5-second record went out with the report.
    EXPECT_EQ(stat.period.audioSentFlagged + stat.period.videoReceived + stat.period.audioSendFailures, 0u);

    // A failing read writes nothing and keeps the snapshot, so the next good
    // one counts from the last good one.
    perf.result = -7;
    perf.words[0] = 25;
    f.advance(3 * 2000);
    EXPECT_EQ(s[0], 10);
    perf.result = 0;
    perf.words[0] = 30;
    f.advance(3 * 2000);
    EXPECT_EQ(s[0], 30);
}

// Per-second figures of a short span can pass 65535: their 16-bit slots
// hold the top value instead of a wrapped or undefined one.
TEST(CallStatistics, EngineTimingRatesOverSixteenBitsStayAtTheTop) {
    ReportAddressScope reports;
    CallFixture f;
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    CallStat& stat = *m.callStat;
    f.advance(3 * 2000);

    AudioPerfRecord audio;
    audio.values[1] = 60000;  // 6,000,000 a second over 10 ms
    audio.values[2] = 100;    // 10,000 a second
    audio.values[3] = 65535;
    audio.span = 10;
    stat.addAudioPerf(audio);
    stat.videoEncoderPerf.values[2] = 50000;  // value 3
    stat.videoEncoderPerf.values[4] = 1;      // value 5: one frame ...
    stat.videoEncoderPerf.values[7] = 65000;  // value 8: ... of this many ms, times 10
    stat.videoEncoderPerf.span = 1;
    stat.videoDecoderPerf.values[0] = 40000;
    stat.videoDecoderPerf.span = 2;
    f.advance(2000);

    const std::vector<int32_t>& s = m.callReporter->counters();
    EXPECT_EQ(s[69], 65535);
    EXPECT_EQ(s[70], 10000);
    EXPECT_EQ(s[71], 65535);
    EXPECT_EQ(s[77], 65535);  // encoder value 3
    EXPECT_EQ(s[26], 65535 * 50 / 1000);  // value 8 held at the top, over value 5 made a rate
    EXPECT_EQ(s[88], 65535);  // decoder value 1
}

TEST(CallStatistics, FilterTimingsComeFromTheEncryptionCountersWhichAreThenZero) {
    ReportAddressScope reports;
    EncryptionCall e;
    CallManager& m = e.f.begin();
    m.packetEncryption = e.make("secret");
    ASSERT_EQ(m.observerFilter(), m.packetEncryption.get());
    m.callStat = std::make_unique<CallStat>(*e.f.call);
    const std::vector<int32_t>& s = m.callReporter->counters();
    e.f.advance(4 * 2000);
    for (size_t slot : {28, 29, 30, 31, 97, 98, 101, 102}) EXPECT_EQ(s[slot], 0) << slot;

    PacketEncryption& enc = *m.packetEncryption;
    for (uint32_t i = 0; i < 4; ++i) {
        auto audio = sentAudio(i, 20, orvex::commons::tick_ms());
        EXPECT_EQ(enc.onAudioPacket(audio), 0);
    }
    ASSERT_EQ(enc.audioSentCount.load(), 4u);
    enc.audioSentMs += 6;
    enc.videoReceiveDropped += 2;
    e.f.advance(3 * 2000);
    EXPECT_EQ(s[28], 75);  // 6 ms over 4 packets, per 50
    EXPECT_EQ(s[29], 0);
    EXPECT_EQ(s[102], 2);
    EXPECT_EQ(enc.audioSentCount.load() + enc.audioSentMs.load() + enc.videoReceiveDropped.load(), 0u);
}

TEST(CallStatistics, WithoutReporterNothingIsReadReportedOrCleared) {
    ReportAddressScope reports;
    CallFixture f;
    CallManager& m = f.begin(kCallInCall, 1, 77, false);
    f.handler.recordNetworkQuality = true;
    ASSERT_FALSE(m.callReporter);
    ReportWatch watch(*f.call);
    f.engine.perf.result = 0;
    m.callStat = std::make_unique<CallStat>(*f.call);
    f.advance(3 * 2000);
    f.engine.perf.words[21] = 39 * 6;
    const int monitorReads = f.engine.perf.reads;
    m.callStat->onVideoReceived(video_packet_t{}, true, 0);
    f.advance(2000);
    EXPECT_EQ(f.engine.perf.reads, monitorReads + 1);  // the monitor's own read only
    EXPECT_EQ(watch.reports, 0);
    const std::vector<std::string> seen = f.events();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& e) { return e.rfind("warning(", 0) == 0; }),
              0);
    EXPECT_EQ(m.callStat->period.videoReceiveDrops, 1u);
    EXPECT_EQ(f.handler.ticks.size(), 4u);
    EXPECT_EQ(localQualityEvents(seen), 4);
}

TEST(CallStatistics, ShortCounterVectorTakesOnlyTheSlotsItHas) {
    ReportAddressScope reports;
    CallFixture f;
    CallManager& m = f.begin();
    std::vector<int32_t>& slots = m.callReporter->counters();
    slots.assign(12, 0);
    f.engine.perf.result = 0;
    f.engine.perf.words[21] = 50 * 6;
    m.callStat = std::make_unique<CallStat>(*f.call);
    ReportWatch watch(*f.call);
    f.advance(4 * 2000);
    EXPECT_EQ(watch.reports, 1);
    EXPECT_EQ(slots.size(), 12u);
    EXPECT_EQ(slots[11], 50);
}

TEST(CallStatistics, IntervalsOfTheSdkClock) {
    const struct {
        uint64_t now, last, interval;
    } cases[] = {
        {5000, 5000, 1},
        {7000, 5000, 2000},
        {5000, 7000, 2147483647},               // a step back
        {0x100000000ull + 500, 0xFFFFFF00ull, 756},  // across the 32-bit wrap
    };
    for (const auto& c : cases) EXPECT_EQ(CallStat::interval(c.now, c.last), c.interval) << c.now << " " << c.last;
}

// ---- bit-rate controller ----

protocol::PPresenterReport report(std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> records) {
    protocol::PPresenterReport r;
    for (const auto& [q, x, y] : records) {
        protocol::PresenterRecord record;
        record.byte = q;
        record.second = x;
        record.third = y;
        r.records.push_back(record);
    }
    return r;
}

// A broadcast-profile call; the video profile 30 (400 kbit/s) unless the
// test sets another.
struct BitrateCall {
    explicit BitrateCall(const char* profile = nullptr) {
        f.set(R"({"rtc.channel_profile":1})");
        if (profile) {
            // An id the profile table does not know, past the parameter's check.
            f.call->parameters->videoProfile.bindFilter([](int&, bool&) { return 0; });
            f.set(profile);
        }
        f.begin();
        f.engine.calls.clear();
    }
    BitrateController& controller() { return *f.manager().bitrateController; }
    // The bit rates the engine was given by this report.
    std::vector<std::string> send(uint8_t q, uint16_t x, uint16_t y) {
        f.engine.calls.clear();
        f.call->presenterReportSignal(0, report({{0, 0, 0}, {q, x, y}}));
        return f.engine.calls;
    }
    ReportAddressScope reports;
    CallFixture f;
};

std::vector<std::string> rate(int kbps) { return {"video bitrate " + std::to_string(kbps)}; }
const std::vector<std::string> kNone;

TEST(BitrateController, WithoutVideoProfileTheReferenceIsTheDefault) {
    BitrateCall c(R"({"rtc.video.profile":[9999,true]})");
    EXPECT_EQ(c.controller().maxBitrate(), 1000000);
    EXPECT_EQ(c.controller().currentBitrate(), 1000000);
    // At the reference a clean report raises nothing; below 95 % of it every
    // clean report does.
    EXPECT_EQ(c.send(0, 65535, 0), kNone);
    EXPECT_EQ(c.send(15, 0, 1000), rate(1050));
    EXPECT_EQ(c.send(4, 65535, 0), rate(1155));
    EXPECT_EQ(c.send(4, 65535, 0), rate(1270));
}

TEST(BitrateController, CleanReportsRaiseByTenPercentUpToAndPastTheProfileRate) {
    BitrateCall c;
    EXPECT_EQ(c.controller().maxBitrate(), 400);
    EXPECT_EQ(c.send(4, 1000, 0), kNone);  // 400 is past 95 %
    EXPECT_EQ(c.send(15, 0, 200), rate(210));
    // Each raise takes the current rate (X is above it) and must beat it by more than 20.
    for (int expected : {231, 254, 279, 306, 336, 369, 405}) EXPECT_EQ(c.send(4, 1000, 0), rate(expected));
    EXPECT_EQ(c.controller().currentBitrate(), 405);  // above the profile's 400: not capped
    EXPECT_EQ(c.send(4, 1000, 0), kNone);
}

TEST(BitrateController, ARateOfExactlyNinetyFivePercentIsNotRaised) {
    const struct {
        uint16_t loadedFigure;
        int rate;  // 5 % over the figure
        std::vector<std::string> raised;
    } cases[] = {
        {362, 380, kNone},      // 95 % of 400
        {361, 379, rate(416)},  // just below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        BitrateCall call;
        ASSERT_EQ(call.send(15, 0, c.loadedFigure), rate(c.rate));
        EXPECT_EQ(call.send(4, 1000, 0), c.raised);
    }
}

TEST(BitrateController, SmallRatesAndLowServerFiguresAreNotRaised) {
    BitrateCall c;
    EXPECT_EQ(c.send(15, 0, 286), rate(300));
    EXPECT_EQ(c.send(3, 100, 0), kNone);  // 110 never lowers it
    EXPECT_EQ(c.controller().currentBitrate(), 300);
    EXPECT_EQ(c.send(15, 0, 143), rate(150));
    EXPECT_EQ(c.send(4, 1000, 0), kNone);  // 165 is within 20 of 150
    EXPECT_EQ(c.controller().currentBitrate(), 150);
}

TEST(BitrateController, LoadedReportsSetFivePercentOverTheSmallerFigure) {
    BitrateCall c;
    EXPECT_EQ(c.send(15, 0, 60000), rate(420));
    EXPECT_EQ(c.send(20, 0, 60000), rate(441));
    EXPECT_EQ(c.send(15, 0, 300), rate(315));
    EXPECT_EQ(c.send(15, 0, 300), rate(315));  // set again though unchanged
}

TEST(BitrateController, MiddleGradesAndEmptyReportsChangeNothing) {
    BitrateCall c;
    c.send(15, 0, 200);
    for (uint8_t q = 5; q < 15; ++q) EXPECT_EQ(c.send(q, 1000, 100), kNone) << int(q);
    c.f.engine.calls.clear();
    c.f.call->presenterReportSignal(0, protocol::PPresenterReport{});
    EXPECT_EQ(c.f.engine.calls, kNone);
    EXPECT_EQ(c.controller().currentBitrate(), 210);
    EXPECT_EQ(c.controller().reportsSeen(), 12u);
}

}  // namespace
