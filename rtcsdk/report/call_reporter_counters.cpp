// The reporter's numbers: the counter slots, the data streams' and the
// bridge's video figures as counter reports, and the network observer's
// observations.
#include <utility>

#include "call_context.h"
#include "call_reporter.h"
#include "rtc_context.h"

namespace orvex::rtc {

namespace ossar = io::orvex::ossar;

// Slots 9 and 10 have no id and are never reported.
const CounterReportEntry kCounterReportTable[kCounterReportEntries] = {
    {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9},
    {22, 10}, {23, 11},
    {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 16},
    {34, 18},
    {16, 19}, {17, 20}, {18, 21},
    {20, 22}, {21, 23},
    {35, 24}, {36, 25}, {37, 26}, {38, 27},
    {24, 28}, {25, 29},
    {39, 30}, {40, 31}, {41, 32}, {42, 33}, {43, 34}, {44, 35},
    {49, 36}, {50, 37}, {51, 38}, {52, 39}, {53, 40}, {54, 41},
    {55, 43}, {56, 44},
    {61, 45},
    {57, 46}, {58, 47}, {59, 48}, {60, 49},
    {64, 50}, {65, 51}, {66, 52}, {67, 53}, {68, 54}, {69, 55}, {70, 56}, {71, 57}, {72, 58}, {73, 59},
    {75, 60}, {76, 61}, {77, 62}, {78, 63}, {79, 64}, {80, 65}, {81, 66}, {82, 67}, {83, 68}, {84, 69},
    {85, 70}, {86, 71}, {87, 72}, {88, 73}, {89, 74}, {90, 75}, {91, 76}, {92, 77}, {93, 78},
    {95, 79}, {96, 80},
    {99, 81}, {100, 82},
    {26, 101}, {27, 102},
    {94, 103},
    {74, 104},
    {45, 105}, {46, 106}, {47, 107}, {48, 108},
    {32, 117}, {33, 118},
    {62, 119}, {63, 120},
    {19, 121},
    {28, 126}, {29, 127}, {30, 128}, {31, 129},
    {97, 130}, {98, 131},
    {101, 132}, {102, 133},
};

namespace {

// No slot in the table has this id. Its items are told apart by their error-code tag instead.
constexpr int kErrorCodeCounterId = 17;
constexpr int kSecondGenerationNetwork = 3;
constexpr uint32_t kStreamNumberMask = 0x3FFF;  // the top two bits are the stream's flags
constexpr uint32_t kLastReportedStream = 5;

// These slots go out even when unchanged, and each has a table entry, so a counter report off 2G
// always holds at least nine items.
bool alwaysReported(size_t slot) { return slot == 36 || slot == 42 || (slot >= 49 && slot <= 55); }

// Differs from the always-sent set by taking slots 11 and 12 and leaving out 51 and 52.
bool reportedOnSecondGeneration(size_t slot) {
    switch (slot) {
    case 11: case 12: case 36: case 42: case 49: case 50: case 53: case 54: case 55:
        return true;
    default:
        return false;
    }
}

// A counter record with its items marked present and the short header.
void beginCounters(ossar::ZebdkCounter& counter, const CallContext& context) {
    // The header and the items are written in place, not through setters, so their presence flags
    // have to be set by hand.
    counter.__isset.header = true;
    counter.__isset.items = true;
    CallReporter::fillHeader(counter.header, context, false);
}

void addItem(ossar::ZebdkCounter& counter, int32_t id, int32_t value) {
    ossar::ZebdkCounterItem item;
    item.__set_id(id);
    item.__set_value(value);
    counter.items.push_back(std::move(item));
}

// A null result may be passed on as it is: sendEncoded answers it with -7.
ReportService* reportService(const CallContext& context) {
    return context.context ? context.context->getReportService() : nullptr;
}

template <class Record>
void setByteList(Record& record, const std::string& bytes) {
    // The payload is a list of signed bytes, so byte values from 0x80 up turn negative: 0xFF is
    // stored as -1. The bit pattern stays the same.
    record.__set_payload(std::vector<int8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

// Compares the live slot with the copy taken at the last report. If slot 36 is unchanged, it is
// left out on 2G and sent on other networks. The size check comes first because counters() hands
// out the vector for writing, and reportCounters indexes it on the strength of this answer.
bool CallReporter::shouldReportCounter(size_t slot) const {
    if (slot >= counters_.size() || slot >= reportedCounters_.size()) return false;
    const bool changed = counters_[slot] != reportedCounters_[slot];
    if (context_->networkType() == kSecondGenerationNetwork) return reportedOnSecondGeneration(slot) && changed;
    return alwaysReported(slot) || changed;
}

void CallReporter::reportCounters() {
    ossar::ZebdkCounter counter;
    beginCounters(counter, *context_);
    // Items follow the table's order, not the slot order: slot 22 comes right after slot 8.
    for (const CounterReportEntry& entry : kCounterReportTable) {
        if (shouldReportCounter(entry.slot)) addItem(counter, entry.id, counters_[entry.slot]);
    }
    if (!errorCounts_.empty()) {
        // Each code becomes an item of its own. A code 5 counted three times gives id 17, value 3
        // and tag 5.
        for (const auto& [code, count] : errorCounts_) {
            addItem(counter, kErrorCodeCounterId, count);
            // The tag goes on the item just added, so this has to stay directly after addItem.
            counter.items.back().__set_tagErrorCode(code);
        }
        // Back to a small table: codes come in bursts.
        std::unordered_map<int32_t, int32_t>().swap(errorCounts_);
    }
    // Can be true only on 2G. Neither the signal nor the copy below happens then, so a changed
    // slot that 2G leaves out still counts as changed when the next report looks at it.
    if (counter.items.empty()) return;
    sendReport(kReportUriCounter, counter, reportService(*context_), kReportCounterRetries);
    // The writers restart their windows on the signal; the copy then holds
    // the slots as the next report finds them unless written again.
    context_->counterReportSignal();
    // Has to follow the signal. If a slot was sent as 40 and its writer reset it to 0, the copy
    // holds 0, so a slot still at 0 is unchanged and a new 40 is reported again.
    reportedCounters_ = counters_;
}

void CallReporter::onDataStreamReceiveStat(uint32_t uid, uint16_t streamId, const simple_receive_stat_data& stat) {
    // Stream id 0xC002 becomes 2 once the flags are masked off. Number 0 and numbers above 5 then
    // return without a report.
    const uint32_t k = streamId & kStreamNumberMask;
    if (k < 1 || k > kLastReportedStream) return;
    ossar::ZebdkCounter counter;
    beginCounters(counter, *context_);
    counter.header.__set_peer(int64_t(uid));
    const int32_t base = int32_t(k);
    addItem(counter, base + 199, stat.bitRateKbps);
    addItem(counter, base + 200, stat.packetRate);
    // The two delays travel as one sum: 80 and 40 are reported as 120.
    addItem(counter, base + 201, int32_t(stat.delay95) + int32_t(stat.networkDelay));
    addItem(counter, base + 202, stat.lost);
    sendReport(kReportUriCounter, counter, reportService(*context_), kReportCounterRetries);
}

void CallReporter::onDataStreamEvent(const DataStreamEventData& event) {
    // The same mask and range as in onDataStreamReceiveStat, so both cover the same streams.
    const uint32_t k = event.streamId & kStreamNumberMask;
    if (k < 1 || k > kLastReportedStream) return;
    ossar::ZebdkCounter counter;
    beginCounters(counter, *context_);
    counter.header.__set_peer(int64_t(event.uid));
    const int32_t base = int32_t(k);
    addItem(counter, base + 203, int32_t(event.code));
    addItem(counter, base + 204, int32_t(event.givenUp));
    addItem(counter, base + 205, int32_t(event.cached));
    sendReport(kReportUriCounter, counter, reportService(*context_), kReportCounterRetries);
}

// Sends one record for the local figures and one for each remote entry: three entries make four
// reports. Their results are dropped.
void CallReporter::onVideoStats(const PVideoStats& stats) {
    reportLocalVideoStats(stats);
    for (const RemoteVideoStatEntry& entry : stats.remoteEntries) reportRemoteVideoStats(entry);
}

// The header names no peer, which sets this record apart from those of reportRemoteVideoStats.
int CallReporter::reportLocalVideoStats(const PVideoStats& stats) {
    ossar::ZebdkCounter counter;
    beginCounters(counter, *context_);
    addItem(counter, 83, int32_t(stats.localBitrateA));
    addItem(counter, 84, int32_t(stats.localRateA));
    addItem(counter, 88, int32_t(stats.localBitrateB));
    addItem(counter, 89, int32_t(stats.localRateB));
    addItem(counter, 85, stats.localShortA);
    addItem(counter, 86, stats.localShortB);
    addItem(counter, 87, int32_t(stats.localValueA));
    addItem(counter, 90, int32_t(stats.localValueB));
    addItem(counter, 91, int32_t(stats.localValueC));
    addItem(counter, 92, int32_t(stats.localValueD));
    addItem(counter, 109, int32_t(stats.localValueE));
    addItem(counter, 110, int32_t(stats.localValueF));
    addItem(counter, 111, int32_t(stats.localValueG));
    return sendReport(kReportUriCounter, counter, reportService(*context_), kReportCounterRetries);
}

int CallReporter::reportRemoteVideoStats(const RemoteVideoStatEntry& entry) {
    ossar::ZebdkCounter counter;
    beginCounters(counter, *context_);
    // The items hold no uid, so the header's peer is what ties these figures to their sender. Each
    // entry therefore needs its own record.
    counter.header.__set_peer(int64_t(entry.uid));
    addItem(counter, 93, int32_t(entry.bitrate));
    addItem(counter, 94, int32_t(entry.rateA));
    addItem(counter, 95, entry.shortA);
    addItem(counter, 96, entry.shortB);
    addItem(counter, 97, int32_t(entry.valueA));
    addItem(counter, 98, int32_t(entry.valueB));
    addItem(counter, 99, int32_t(entry.flag));
    addItem(counter, 100, int32_t(entry.valueC));
    addItem(counter, 112, int32_t(entry.valueD));
    return sendReport(kReportUriCounter, counter, reportService(*context_), kReportCounterRetries);
}

int CallReporter::reportNetOb2(std::string& text) {
    if (text.empty()) return -2;
    ossar::ZebdkNetOb2 record;
    record.__isset.header = true;
    fillHeader(record.header, *context_, true);
    // Borrowed without a copy; handed back however the sending ends.
    struct GiveBack {
        std::string& to;
        std::string& from;
        // Runs after sendReport has encoded the payload and its result is fixed. As giveBack is
        // declared after record, it is also destroyed before it, so the payload still exists when
        // it is moved back. Swapping the two declarations would break that.
        ~GiveBack() { to = std::move(from); }
    } giveBack{text, record.payload};
    record.payload = std::move(text);
    // Moving the text in bypasses the setter, so the flag has to be set by hand.
    record.__isset.payload = true;
    return sendReport(kReportUriNetOb2, record, reportService(*context_), kReportEventRetries);
}

// Unlike reportNetOb2, this copies the bytes into the record's list and leaves the caller's string
// alone.
int CallReporter::reportNetOb3(const std::string& bytes) {
    if (bytes.empty()) return -2;
    ossar::ZebdkNetOb3 record;
    record.__isset.header = true;
    fillHeader(record.header, *context_, true);
    setByteList(record, bytes);
    return sendReport(kReportUriNetOb3, record, reportService(*context_), kReportEventRetries);
}

// Works as reportNetOb3 does, but with its own record type and uri.
int CallReporter::reportNetOb4(const std::string& bytes) {
    if (bytes.empty()) return -2;
    ossar::ZebdkNetOb4 record;
    record.__isset.header = true;
    fillHeader(record.header, *context_, true);
    setByteList(record, bytes);
    return sendReport(kReportUriNetOb4, record, reportService(*context_), kReportEventRetries);
}

}  // namespace orvex::rtc
