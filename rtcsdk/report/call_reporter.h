#pragma once
// Turns one call into report records for the report servers. This part holds
// the counter slots other components write, the header every report shares,
// the encoding and hand-over, and the reports that the engine and the media
// path call directly (rating, web-agent video figures, code counts).
//
// Lives on the engine thread ("RtcEngineThread").
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_context_signals.h"
#include "report_codec.h"
#include "report_types.h"
#include "sigslot.h"

namespace orvex::rtc {

class CallContext;
class ReportService;
class RtcContext;
namespace protocol {
struct CmdCallRate;
struct CmdWebAgentVideoStats;
}  // namespace protocol

constexpr size_t kReportCounterSlots = 103;
constexpr int kReportEventRetries = 5;
constexpr int kReportCounterRetries = 2;

// Counter slot -> counter report id, in the order a counter report lists them.
struct CounterReportEntry {
    uint8_t slot;
    uint8_t id;
};
constexpr size_t kCounterReportEntries = 101;
extern const CounterReportEntry kCounterReportTable[kCounterReportEntries];

enum ReportUri : int32_t {
    kReportUriCounter = 1000,
    kReportUriSession = 1001,
    kReportUriUlno = 1002,
    kReportUriZeb = 1003,
    kReportUriQuit = 1005,
    kReportUriPeer = 1006,
    kReportUriLocalFirstFrame = 1007,
    kReportUriRemoteFirstFrame = 1008,
    kReportUriRating = 1009,
    kReportUriP2PStartStun = 1012,
    kReportUriP2PSendDataBeginning = 1013,
    kReportUriP2PJoinIce = 1014,
    kReportUriP2PStunSuccess = 1015,
    kReportUriP2POpen = 1016,
    kReportUriP2PSwitch = 1018,
    kReportUriP2PStunStat = 1019,
    kReportUriNetworkInformation = 1020,
    kReportUriNetOb2 = 1021,
    kReportUriNetOb3 = 1022,
    kReportUriNetOb4 = 1023,
    kReportUriRemoteFrameDecoded = 1024,
};

class CallReporter : public sigslot::has_slots<> {
public:
    explicit CallReporter(CallContext& context);
    virtual ~CallReporter();
    CallReporter(const CallReporter&) = delete;
    CallReporter& operator=(const CallReporter&) = delete;

    // The full header carries the call's channel, channel id and own uid
    // when known; the short one only the session id and the time.
    static void fillHeader(io::orvex::ossar::ZebdkHeader& header, const CallContext& context, bool full);
    // -1 when the record encodes to nothing, -7 without a service, else the
    // report service's result: queued to leave when the engine task ends
    // (ReportService::queueReport), or sent at once when `now` (the API's
    // reports, whose callers hear the send's result).
    static int sendReportItem(const io::orvex::ossar::ReportItem& item, ReportService* service, int retries,
                              bool now = false);
    // As sendReportItem of a record holding only `uri` and `member`, without
    // building the whole ReportItem.
    template <class Member>
    static int sendReport(int32_t uri, const Member& member, ReportService* service, int retries, bool now = false) {
        // The bytes go to the service straight from the encoding buffer.
        Handing handing{service, retries, now};
        return io::orvex::ossar::use_report_bytes(uri, member, &CallReporter::handEncoded, &handing);
    }

    // Counts one more of `code` for the next counter report; always 0.
    int increaseCounter(int code);
    // The network observer's texts and statistics packets; -2 when empty.
    // The text is borrowed for the encoding and handed back unchanged.
    int reportNetOb2(std::string& text);
    int reportNetOb3(const std::string& bytes);
    int reportNetOb4(const std::string& bytes);
    // Sends the slots that changed (and the always-sent ones) with the
    // counted codes, then tells the call (`counterReportSignal`), whose
    // writers restart their windows; nothing to send sends nothing.
    void reportCounters();
    // Whether the counter report takes `slot`: on 2G only nine slots, and only
    // when changed; elsewhere nine slots always and the rest when changed.
    bool shouldReportCounter(size_t slot) const;
    // Per-stream figures of data streams 1-5 and the bridge's video figures,
    // each as a counter report.
    void onDataStreamReceiveStat(uint32_t uid, uint16_t streamId, const simple_receive_stat_data& stat);
    void onDataStreamEvent(const DataStreamEventData& event);
    void onVideoStats(const PVideoStats& stats);
    int reportLocalVideoStats(const PVideoStats& stats);
    int reportRemoteVideoStats(const RemoteVideoStatEntry& entry);
    int reportWebAgentVideoStats(const protocol::CmdWebAgentVideoStats& command);
    // The call's rating; needs no call. -101 without an application id, -2
    // without a call id.
    static int reportRating(RtcContext& context, const protocol::CmdCallRate& command);

    // Event slots, connected in the constructor; each sends one report.
    void onJoinChannel(const protocol::CmdJoinChannel& command);
    void onUlnoEvent(const signal::UlnoEventData& event);
    void onZebEvent(const signal::ZebEventData& event);
    void onPeerOnline(uint32_t uid, int elapsed);
    void onLeaveChannel();
    void onFirstVideoFrame(bool local, uint32_t uid, int width, int height, int elapsed);
    void reportLocalFirstFrame(int width, int height, int elapsed);
    void reportRemoteFirstFrame(uint32_t uid, int width, int height, int elapsed);
    void onRemoteFrameDecoded(uint32_t uid, int width, int height, int elapsed);
    void onP2POpen();
    void onP2PJoinIce(uint32_t peerUid, uint64_t openTs, const AddressInfoMap& external,
                      const std::vector<commons::address_info_v2>& local);
    void onP2PStartStun(uint32_t peerUid, uint64_t openTs, uint64_t joinIceTs);
    void onP2PStunSuccess(uint32_t peerUid, uint64_t openTs, uint64_t joinIceTs, uint64_t startStunTs,
                          std::string peerAddress);
    void onP2PSendDataBeginning(uint32_t peerUid, uint64_t openTs, uint64_t joinIceTs, uint64_t startStunTs,
                                uint64_t stunSuccessTs);
    void onP2PSwitch(uint16_t status);
    void onNetworkChanged(bool familyChanged, int oldType, int newType);
    void onP2PStunStat(uint16_t code, std::string stunId, std::string resource, std::string fromId, std::string toId,
                       std::string sourceIp, std::string destIp);

    // Milliseconds since the join request, as a signed 32-bit difference.
    int64_t joinElapse() const;

    std::vector<int32_t>& counters() { return counters_; }
    const std::vector<int32_t>& reportedCounters() const { return reportedCounters_; }
    const std::unordered_map<int32_t, int32_t>& errorCounts() const { return errorCounts_; }
    bool peerReported() const { return peerReported_; }

private:
    struct Handing {
        ReportService* service;
        int retries;
        bool now;
    };
    // The sending of an encoded record (size 0: it encoded to nothing).
    static int sendEncoded(const char* data, size_t size, ReportService* service, int retries, bool now);
    static int handEncoded(void* handing, const char* data, size_t size);
    CallContext* context_;
    std::vector<int32_t> counters_;
    std::vector<int32_t> reportedCounters_;
    std::unordered_map<int32_t, int32_t> errorCounts_;
    bool peerReported_ = false;
};

}  // namespace orvex::rtc
