#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call_context.h"
#include "call_reporter.h"
#include "clock.h"
#include "engine_test_support.h"
#include "report_service.h"
#include "report_standin.h"
#include "rtc_context.h"

using namespace orvex::rtc;
using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;

namespace {

constexpr char kAddress[] = "127.0.0.102";

// One {id, value} per item; error-code items add the code as a third figure.
using Items = std::vector<std::vector<int64_t>>;

// Keeps the report's order, so comparisons check the order too. An item with id 17, value 3 and
// tagErrorCode -104 becomes {17, 3, -104}; one without a code has two figures.
Items itemsOf(const Json::Value& datagram) {
    Items out;
    for (const Json::Value& item : datagram["item"]["zebdkCounter"]["items"]) {
        std::vector<int64_t> figures{item["id"].asInt64(), item["value"].asInt64()};
        if (item.isMember("tagErrorCode")) figures.push_back(item["tagErrorCode"].asInt64());
        out.push_back(figures);
    }
    return out;
}

// Counts the counter signal and runs onSignal inside it, so a test can change counters while
// reportCounters is still at work. The has_slots base disconnects it when it is destroyed.
struct CounterSignalWatch : sigslot::has_slots<> {
    explicit CounterSignalWatch(CallContext& call) { call.counterReportSignal.connect(this, &CounterSignalWatch::on); }
    void on() {
        ++signals;
        if (onSignal) onSignal();
    }
    int signals = 0;
    std::function<void()> onSignal;
};

class CallReporterCountersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(standIn_.port(), 0) << "the report stand-in did not start";
        // The variables must be set before the first report is made, which is when the service
        // reads its servers.
        const std::string servers = std::string(kAddress) + ":" + std::to_string(standIn_.port());
        ::setenv(kReportServersVariable, servers.c_str(), 1);
        ::setenv(kReportHostVariable, "", 1);
        RtcEngineContextEx record;
        record.appId = "app";
        context_ = std::make_unique<RtcContext>(nullptr, record, enginetest::silentWatcher());
        // Built from the bottom up: the call needs the context, the reporter and the watcher need
        // the call. TearDown resets them in the reverse order.
        call_ = std::make_unique<CallContext>(context_.get(), *context_->parameterRegistry());
        call_->callId = "SID";
        call_->uid = 9;
        reporter_ = std::make_unique<CallReporter>(*call_);
        watch_ = std::make_unique<CounterSignalWatch>(*call_);
    }
    // Also runs when SetUp stopped at its assertion; resetting an empty pointer then does nothing.
    void TearDown() override {
        watch_.reset();
        reporter_.reset();
        call_.reset();
        context_.reset();
        ::unsetenv(kReportServersVariable);
        ::unsetenv(kReportHostVariable);
    }

    // A value of 0 proves that nothing was sent, without waiting for a datagram that should not
    // come.
    uint32_t sentBytes() { return context_->getReportService()->sentBytes(); }
    Json::Value next() {
        Json::Value datagram;
        // These checks are not fatal, because the function returns a value; after a timeout the
        // caller compares an empty datagram and fails there as well.
        EXPECT_TRUE(standIn_.nextDatagram(datagram, context_->eventEngine()));
        EXPECT_EQ(datagram["item"]["uri"].asInt(), 1000);
        return datagram;
    }
    // Refers into the argument, so with a temporary, as in header(next()), the result may be used
    // only within the same expression.
    const Json::Value& header(const Json::Value& datagram) { return datagram["item"]["zebdkCounter"]["header"]; }

    // The clock and its installation come first, so they are in place before the members below are
    // built and outlast them.
    manual_clock clock_;
    scoped_clock_source installed_{clock_};
    enginetest::NetworkScope network_;
    ReportStandIn standIn_{REPORT_SERVER, THRIFT_PY_DIR, kAddress};
    std::unique_ptr<RtcContext> context_;
    std::unique_ptr<CallContext> call_;
    std::unique_ptr<CallReporter> reporter_;
    std::unique_ptr<CounterSignalWatch> watch_;
};

TEST(CounterReportTable, MapsEverySlotButNineAndTenToOneId) {
    std::set<int> slots, ids;
    for (const CounterReportEntry& entry : kCounterReportTable) {
        slots.insert(entry.slot);
        ids.insert(entry.id);
    }
    // A slot or id used twice would be stored once in its set and leave it smaller than the table.
    EXPECT_EQ(slots.size(), kCounterReportEntries);
    EXPECT_EQ(ids.size(), kCounterReportEntries);
    for (int slot = 0; slot < int(kReportCounterSlots); ++slot) EXPECT_EQ(slots.count(slot), slot == 9 || slot == 10 ? 0u : 1u) << slot;
    // Ids that belong to the error codes, the video and web-agent figures or to nothing.
    for (int id : ids) {
        EXPECT_FALSE(id == 17 || id == 42 || (id >= 83 && id <= 100) || (id >= 109 && id <= 116) ||
                     (id >= 122 && id <= 125) || id > 133)
            << id;
    }
}

TEST_F(CallReporterCountersTest, OnSecondGenerationOnlyNineChangedSlotsAreSent) {
    auto info = enginetest::lan();
    info.type = 3;
    network_.apply(*context_, info);
    // The change is held back: no bytes, no signal, and the reported copy stays at zeros, so slot
    // 20 still differs from it afterwards.
    reporter_->counters()[20] = 5;  // not one of the nine
    reporter_->reportCounters();
    EXPECT_EQ(sentBytes(), 0u);
    EXPECT_EQ(watch_->signals, 0);
    EXPECT_EQ(reporter_->reportedCounters(), std::vector<int32_t>(kReportCounterSlots, 0));

    // Slots 11 and 55 are among the nine and map to ids 12 and 43. The report holds these two
    // alone: slot 20 stays out, and so do ids such as 25 that other networks get even when
    // unchanged.
    reporter_->counters()[11] = 4;
    reporter_->counters()[55] = 6;
    reporter_->reportCounters();
    EXPECT_EQ(watch_->signals, 1);
    EXPECT_EQ(itemsOf(next()), (Items{{12, 4}, {43, 6}}));
}

TEST_F(CallReporterCountersTest, CountersGoInTableOrderWithTheAlwaysSentSlotsAndCodes) {
    reporter_->counters()[0] = 7;
    reporter_->counters()[9] = 5;  // no id
    reporter_->counters()[10] = 5;
    reporter_->counters()[41] = 3;
    reporter_->counters()[52] = 8;
    // Three calls with one code make a single item {17, 3, -104}, placed after the table's items.
    for (int i = 0; i < 3; ++i) reporter_->increaseCounter(-104);
    // Writers restart their windows on the signal; the copy is taken after them.
    watch_->onSignal = [&] { reporter_->counters()[41] = 0; };
    // The items take slot 41 as 3 and send it as id 32; then the signal sets the slot to 0, and
    // the copy keeps that 0. Had the copy been taken before the signal, the reset would count as a
    // change in the next report.
    reporter_->reportCounters();
    EXPECT_EQ(watch_->signals, 1);
    EXPECT_TRUE(reporter_->errorCounts().empty());
    EXPECT_EQ(reporter_->reportedCounters(), reporter_->counters());
    Json::Value first = next();
    // The call's uid is 9, yet this header holds no uid.
    EXPECT_EQ(header(first).getMemberNames(), (std::vector<std::string>{"lts", "sid"}));
    // Slots 9 and 10 were set to 5 and appear nowhere. Id 16 goes out as -1 although the test
    // never set it, and drops out of the second report once it is unchanged.
    EXPECT_EQ(itemsOf(first), (Items{{1, 7}, {16, -1}, {25, 0}, {32, 3}, {33, 0}, {36, 0}, {37, 0}, {38, 0},
                                     {39, 8}, {40, 0}, {41, 0}, {43, 0}, {17, 3, -104}}));

    // Unchanged: the always-sent ids alone, and the code counted from 0 again.
    watch_->onSignal = nullptr;
    reporter_->increaseCounter(-104);
    reporter_->reportCounters();
    // Id 39 repeats its 8 because it is always sent, while id 1 with its unchanged 7 is gone.
    EXPECT_EQ(itemsOf(next()), (Items{{25, 0}, {33, 0}, {36, 0}, {37, 0}, {38, 0}, {39, 8}, {40, 0}, {41, 0},
                                      {43, 0}, {17, 1, -104}}));
    EXPECT_EQ(watch_->signals, 2);
}

TEST_F(CallReporterCountersTest, DataStreamsOneToFiveReportWithTheirPeer) {
    simple_receive_stat_data stat;
    stat.bitRateKbps = 300;
    stat.packetRate = 50;
    // 40000 + 30000 = 70000 is more than 65535, the largest 16-bit value, so item 203 shows that
    // the sum is made in a wider type.
    stat.delay95 = 40000;
    stat.networkDelay = 30000;  // the sum passes 16 bits
    stat.lost = 200;
    DataStreamEventData event{4000000000u, 0x4001, 117, 6, 2};
    // Stream 0, stream 6 under the ordered flag and stream 0 under both flags.
    reporter_->onDataStreamReceiveStat(7, 0x4006, stat);
    reporter_->onDataStreamReceiveStat(7, 0x0000, stat);
    reporter_->onDataStreamEvent(DataStreamEventData{7, 0xC000, 117, 1, 1});
    EXPECT_EQ(sentBytes(), 0u);

    // 0x8002 is stream 2 with the flag 0x8000 on top. The flag does not count towards the number,
    // so the stream falls in the range 1 to 5 and is reported.
    reporter_->onDataStreamReceiveStat(7, 0x8002, stat);
    Json::Value received = next();
    EXPECT_EQ(header(received)["peer"].asInt64(), 7);
    EXPECT_EQ(itemsOf(received), (Items{{201, 300}, {202, 50}, {203, 70000}, {204, 200}}));

    reporter_->onDataStreamEvent(event);
    Json::Value given = next();
    // The peer 4000000000 is above 2147483647 and would read as negative if it were handled as a
    // signed 32-bit value.
    EXPECT_EQ(header(given)["peer"].asInt64(), 4000000000);
    // Id 204 is used by both reports: for the lost figure, 200, in the statistics and for the
    // event's 117 here.
    EXPECT_EQ(itemsOf(given), (Items{{204, 117}, {205, 6}, {206, 2}}));
}

TEST_F(CallReporterCountersTest, VideoStatsSendOneReportAndOnePerRemoteEntry) {
    PVideoStats stats;
    stats.localBitrateA = 1;
    stats.localRateA = 2;
    stats.localBitrateB = 3;
    stats.localRateB = 4;
    // The largest 16-bit value must come out as 65535, not as -1.
    stats.localShortA = 65535;
    stats.localShortB = 6;
    stats.localValueA = 7;
    stats.localValueB = 8;
    stats.localValueC = 9;
    stats.localValueD = 10;
    stats.localValueE = 11;
    stats.localValueF = 12;
    stats.localValueG = 13;
    for (uint32_t uid : {21u, 4000000000u}) {
        RemoteVideoStatEntry entry;
        entry.uid = uid;
        // Gives 21 for the first uid and 0 for the second, so the entries can be told apart and a
        // zero figure is seen to be sent as well.
        entry.bitrate = uid % 100;
        entry.rateA = 2;
        entry.shortA = 3;
        entry.shortB = 4;
        entry.valueA = 5;
        entry.valueB = 6;
        entry.flag = 3;
        entry.valueC = 8;
        entry.valueD = 9;
        stats.remoteEntries.push_back(entry);
    }
    reporter_->onVideoStats(stats);
    Json::Value local = next();
    EXPECT_FALSE(header(local).isMember("peer"));
    // Ids 88 and 89 come before 85 and 86: the order is the reporter's own, not ascending.
    EXPECT_EQ(itemsOf(local), (Items{{83, 1}, {84, 2}, {88, 3}, {89, 4}, {85, 65535}, {86, 6}, {87, 7}, {90, 8},
                                     {91, 9}, {92, 10}, {109, 11}, {110, 12}, {111, 13}}));
    // The remote reports follow the local one in the order of the entries, so one pass over the
    // uids reads them both.
    for (int64_t uid : {21LL, 4000000000LL}) {
        Json::Value remote = next();
        EXPECT_EQ(header(remote)["peer"].asInt64(), uid);
        EXPECT_EQ(itemsOf(remote), (Items{{93, uid % 100}, {94, 2}, {95, 3}, {96, 4}, {97, 5}, {98, 6}, {99, 3},
                                          {100, 8}, {112, 9}}));
    }
    // Without remote entries the local report goes alone: the next datagram is another report's.
    stats.remoteEntries.clear();
    reporter_->onVideoStats(stats);
    EXPECT_FALSE(header(next()).isMember("peer"));
    std::string marker = "ab";
    EXPECT_EQ(reporter_->reportNetOb3(marker), 0);
    Json::Value datagram;
    // Read directly, because next() expects uri 1000.
    ASSERT_TRUE(standIn_.nextDatagram(datagram, context_->eventEngine()));
    EXPECT_EQ(datagram["item"]["uri"].asInt(), 1022);
}

}  // namespace
