// The call reporter's event reports: one record per call-context signal.
#include <map>
#include <type_traits>

#include "call_context.h"
#include "call_manager.h"
#include "call_parameters.h"
#include "call_reporter.h"
#include "clock.h"
#include "ip_address.h"
#include "media_engine_loader.h"
#include "network_monitor.h"
#include "report_service.h"
#include "rtc_context.h"
#include "zeb_client.h"

namespace orvex::rtc {

namespace ossar = io::orvex::ossar;

namespace {

// The SDK's build; the media engine's build overwrites it when one is loaded.
constexpr int32_t kSdkBuildNumber = 162;
constexpr char kSdkVersionText[] = "1.6.2";
constexpr int32_t kReportedOs = 5;

// Without an RtcContext this falls back to one static, default-made record, so callers can keep
// the reference and read its fields without a check of their own.
const commons::network::network_info_t& currentNetwork(const CallContext& context) {
    static const commons::network::network_info_t none;
    return context.context ? context.context->networkMonitor()->current() : none;
}

// The range starts at 3, the value that the counter reports treat as 2G.
bool isMobile(int type) { return type >= 3 && type <= 5; }

// Wi-Fi names travel only where the lookup placed the call in the flagged region.
bool reportsWifiNames(const CallContext& context) {
    // Both conditions must hold. setNetwork and onUlnoEvent ask here before they add the ssid and
    // bssid, so a change to this rule reaches the session, network and ulno reports together.
    return context.networkType() == commons::network::kNetworkWifi && context.regionFlag == 1;
}

// Picks the address of the call's preferred family and does not fall back to the other one, so the
// result can be empty while the other family has an address.
std::string localAddress(const CallContext& context) {
    const commons::network::network_info_t& network = currentNetwork(context);
    return context.preferredFamily() == kFamilyIpv6 ? network.ipv6 : network.ipv4;
}

// The network fields the session and the network-information events share;
// each names its type fields in its own way.
template <class Event>
void setNetwork(Event& event, const CallContext& call, void (Event::*setType)(int32_t),
                void (Event::*setSubType)(int32_t)) {
    const commons::network::network_info_t& network = currentNetwork(call);
    if (reportsWifiNames(call)) {
        event.__set_ssid(network.ssid);
        event.__set_bssid(network.bssid);
    }
    // The type is the call's own view, while the subtype, signal level and names come from the
    // network monitor's current record.
    const int type = call.networkType();
    (event.*setType)(type);
    (event.*setSubType)(network.subtype);
    // Off mobile networks the rssi stays unset, and the signal level below is the only strength
    // figure sent.
    if (isMobile(type)) event.__set_rssi(network.rssi);
    event.__set_siglevel(network.level);
}

ReportService* reportService(const CallContext& context) {
    return context.context ? context.context->getReportService() : nullptr;
}

// The record's header marked present and filled in full.
template <class Member>
Member& begin(Member& member, const CallContext& context) {
    // Has to come before the caller's own header fields in onUlnoEvent, which adds ids that the
    // full header left out.
    member.__isset.header = true;
    CallReporter::fillHeader(member.header, context, true);
    return member;
}

int64_t wallClockMs() { return int64_t(commons::system_time_ms()); }

}  // namespace

int64_t CallReporter::joinElapse() const {
    // The unsigned subtraction survives a wrap of the 32-bit tick: a start at 0xFFFFFF00 and a
    // tick of 0x00000100 give 0x200, which is 512 ms. The signed cast makes a start that lies 5 ms
    // ahead come out as -5. Results hold for spans below 2^31 ms, about 24.8 days.
    return int64_t(int32_t(uint32_t(commons::tick_ms()) - uint32_t(context_->joinStartMs)));
}

void CallReporter::onJoinChannel(const protocol::CmdJoinChannel& command) {
    // Arms onPeerOnline again, so that each join can report its first peer.
    peerReported_ = false;
    const CallContext& call = *context_;
    ossar::ZebdkSession session;
    begin(session, call);
    // Without an RtcContext the application id and device info stay unset. The record is still
    // built, but sendReport then finds no service and sends nothing.
    if (call.context) session.__set_vk(call.context->appId());
    session.__set_ver(kSdkVersionText);
    session.__set_sdkBuildNumber(kSdkBuildNumber);
    // Without a media engine the version stays empty and the build the SDK's.
    int build = kSdkBuildNumber;
    const char* engineVersion = "";
    if (che::chatEngineExports().getChatEngineVersionEx) engineVersion = che::getChatEngineVersionEx(&build);
    session.__set_cheVer(engineVersion);
    session.__set_cheBuildNumber(build);

    const std::string local = localAddress(call);
    // An unknown address leaves the field out of the session record, whereas onNetworkChanged sets
    // it even when empty.
    if (!local.empty()) session.__set_localIp(local);
    // The session calls its type field net1 and the network-information record calls it
    // networkType, so the setters are passed as member pointers. decay_t only turns decltype into
    // the plain record type.
    setNetwork(session, call, &std::decay_t<decltype(session)>::__set_net1,
               &std::decay_t<decltype(session)>::__set_netSubType);
    session.__set_os1(kReportedOs);
    if (call.context) session.__set_did(call.context->deviceInfo());
    const CallParameters& parameters = *call.parameters;
    // The last-mile results are sent only if the test was switched on for this call. Otherwise
    // their fields stay unset, so a zero in them is a real result.
    if (parameters.lastmileTest.value()) {
        session.__set_pnq(int32_t(call.lastMileResultA));
        session.__set_lost(int32_t(call.lastMileResultB));
    }
    session.__set_info(command.info);
    session.__set_channelMode(parameters.channelMode.value());
    session.__set_clientType(parameters.clientType.value());
    session.__set_channelProfile(parameters.channelProfile.value());
    // The ids of earlier sessions are added just when there are some, so a report without lsid and
    // fsid means that none was recorded.
    if (!call.lastUnendedSession.empty()) session.__set_lsid(call.lastUnendedSession);
    if (!call.lastFailedSession.empty()) session.__set_fsid(call.lastFailedSession);
    sendReport(kReportUriSession, session, reportService(call), kReportEventRetries);
}

// Reports success and failure alike: code 0 is a success, and other codes go into ec with success
// set to false.
void CallReporter::onUlnoEvent(const signal::UlnoEventData& event) {
    const CallContext& call = *context_;
    ossar::ZebdkUlno ulno;
    begin(ulno, call);
    // The call's own ids win. The event's ids are used where the call has none yet, which is where
    // fillHeader left the field unset.
    if (call.cid == 0 && event.cid != 0) ulno.header.__set_cid(int64_t(event.cid));
    if (call.uid == 0 && event.uid != 0) ulno.header.__set_uid(int64_t(event.uid));
    if (event.serverCode != 0) ulno.__set_sc(event.serverCode);
    // Two different spans: elapse runs from the join request to now, while responseTime is the
    // figure that came with the event.
    ulno.header.__set_elapse(joinElapse());
    ulno.__set_responseTime(int32_t(event.elapsed));
    if (event.code != 0) {
        ulno.__set_ec(event.code);
        ulno.header.__set_success(false);
    } else {
        ulno.header.__set_success(true);
        // Marked only for a success whose sequence number is 1. In other cases the field is left
        // unset and not set to false.
        if (event.seq == 1) ulno.__set_firstSuccess(true);
    }
    // A single server takes precedence over the list of timed-out ones. If the event has neither,
    // both address fields stay unset.
    if (event.server) {
        ulno.__set_serverIp(commons::ip::to_ip_string(*event.server));
    } else if (event.timedOut) {
        std::vector<std::string> list;
        list.reserve(event.timedOut->size());
        for (const auto& server : *event.timedOut) list.push_back(commons::ip::to_ip_string(server));
        ulno.__set_serverIpList(std::move(list));
    }
    if (reportsWifiNames(call)) {
        const commons::network::network_info_t& network = currentNetwork(call);
        ulno.__set_ssid(network.ssid);
        ulno.__set_bssid(network.bssid);
    }
    sendReport(kReportUriUlno, ulno, reportService(call), kReportEventRetries);
}

// Follows the pattern of onUlnoEvent, but takes its ids from the call alone and decides
// firstSuccess by the login count instead of a sequence number.
void CallReporter::onZebEvent(const signal::ZebEventData& event) {
    const CallContext& call = *context_;
    ossar::ZebdkZeb zeb;
    begin(zeb, call);
    zeb.header.__set_elapse(joinElapse());
    zeb.__set_responseTime(event.elapsed);
    if (event.code != 0) {
        zeb.__set_ec(event.code);
        zeb.header.__set_success(false);
    } else {
        zeb.header.__set_success(true);
        if (event.loginCount == 1) zeb.__set_firstSuccess(true);
    }
    // Independent of the code above: a nonzero detail is sent with a success as well.
    if (event.detail != 0) zeb.__set_sc(event.detail);
    // An event without its client names no server: the address is empty.
    zeb.__set_serverIp(event.client ? commons::ip::to_ip_string(event.client->server) : std::string());
    // Without a call manager the field is still set, with a count of 0.
    zeb.__set_channelCount(call.callManager ? call.callManager->connectedLinkCount() : 0);
    sendReport(kReportUriZeb, zeb, reportService(call), kReportEventRetries);
}

void CallReporter::onPeerOnline(uint32_t uid, int elapsed) {
    // Only the first peer after a join is reported. The flag is raised before the send, so a
    // failed send is not tried again when the next peer comes online.
    if (peerReported_) return;
    peerReported_ = true;
    ossar::ZebdkPeer peer;
    begin(peer, *context_);
    peer.__set_peerUid(int64_t(uid));
    // Uses the time that came with the signal, as the video frame reports do, and not joinElapse.
    peer.header.__set_elapse(int64_t(elapsed));
    sendReport(kReportUriPeer, peer, reportService(*context_), kReportEventRetries);
}

void CallReporter::onLeaveChannel() {
    ossar::ZebdkQuit quit;
    begin(quit, *context_);
    ReportService* service = reportService(*context_);
    sendReport(kReportUriQuit, quit, service, kReportEventRetries);
    // The service is fetched once for both uses. sendReport accepts a null service, but this
    // direct call needs the check.
    if (service) service->logStats();
}

// For a local frame the uid is dropped, since the full header already carries the call's own uid
// when it is known.
void CallReporter::onFirstVideoFrame(bool local, uint32_t uid, int width, int height, int elapsed) {
    if (local) {
        reportLocalFirstFrame(width, height, elapsed);
    } else {
        reportRemoteFirstFrame(uid, width, height, elapsed);
    }
}

void CallReporter::reportLocalFirstFrame(int width, int height, int elapsed) {
    ossar::ZebdkViLocalFrame frame;
    begin(frame, *context_);
    frame.header.__set_elapse(int64_t(elapsed));
    frame.__set_width(width);
    frame.__set_height(height);
    sendReport(kReportUriLocalFirstFrame, frame, reportService(*context_), kReportEventRetries);
}

void CallReporter::reportRemoteFirstFrame(uint32_t uid, int width, int height, int elapsed) {
    ossar::ZebdkViRemoteFrame frame;
    begin(frame, *context_);
    frame.header.__set_elapse(int64_t(elapsed));
    frame.__set_peerUid(int64_t(uid));
    frame.__set_width(width);
    frame.__set_height(height);
    sendReport(kReportUriRemoteFirstFrame, frame, reportService(*context_), kReportEventRetries);
}

// Shares the fields of reportRemoteFirstFrame but has its own record type and uri. Nothing here
// limits it to one report, so each signal sends one.
void CallReporter::onRemoteFrameDecoded(uint32_t uid, int width, int height, int elapsed) {
    ossar::ZebdkViRemoteFrameDecoded frame;
    begin(frame, *context_);
    frame.header.__set_elapse(int64_t(elapsed));
    frame.__set_peerUid(int64_t(uid));
    frame.__set_width(width);
    frame.__set_height(height);
    sendReport(kReportUriRemoteFrameDecoded, frame, reportService(*context_), kReportEventRetries);
}

// The signal's arguments are ignored. The record describes what the call and the network monitor
// hold when the slot runs, so they have to be up to date before the signal fires.
void CallReporter::onNetworkChanged(bool, int, int) {
    const CallContext& call = *context_;
    ossar::ZebdkNetworkInformation info;
    begin(info, call);
    info.__set_localIp(localAddress(call));
    setNetwork(info, call, &std::decay_t<decltype(info)>::__set_networkType,
               &std::decay_t<decltype(info)>::__set_networkSubType);
    sendReport(kReportUriNetworkInformation, info, reportService(call), kReportEventRetries);
}

void CallReporter::onP2POpen() {
    ossar::ZebdkP2POpen open;
    begin(open, *context_);
    // The peer-to-peer reports all take elapse from joinElapse, so their steps can be placed on
    // one scale that starts at the join request.
    open.header.__set_elapse(joinElapse());
    sendReport(kReportUriP2POpen, open, reportService(*context_), kReportEventRetries);
}

void CallReporter::onP2PJoinIce(uint32_t peerUid, uint64_t openTs, const AddressInfoMap& external,
                                const std::vector<commons::address_info_v2>& local) {
    ossar::ZebdkP2PJoinIce ice;
    begin(ice, *context_);
    ice.header.__set_elapse(joinElapse());
    ice.__set_peerUid(int64_t(peerUid));
    ice.__set_openTs(int64_t(openTs));
    // Distinct addresses may print alike; the later entry wins.
    std::map<std::string, std::string> addresses;
    for (const auto& [key, value] : external) {
        // The map sorts by the printed key, so the order of the incoming map is not kept.
        addresses[commons::ip::to_string_of(key)] = commons::ip::to_string_of(value);
    }
    ice.__set_externalAddresses(std::move(addresses));
    std::vector<std::string> locals;
    locals.reserve(local.size());
    // Unlike the external addresses, the local ones keep their order and any duplicates.
    for (const auto& address : local) locals.push_back(commons::ip::to_string_of(address));
    ice.__set_localAddress(std::move(locals));
    sendReport(kReportUriP2PJoinIce, ice, reportService(*context_), kReportEventRetries);
}

// Each step of the peer-to-peer setup repeats the times of the steps before it: this one has two,
// onP2PStunSuccess three and onP2PSendDataBeginning four. One record is thus enough to work out
// the time between its steps.
void CallReporter::onP2PStartStun(uint32_t peerUid, uint64_t openTs, uint64_t joinIceTs) {
    ossar::ZebdkP2PStartStun stun;
    begin(stun, *context_);
    stun.header.__set_elapse(joinElapse());
    stun.__set_peerUid(int64_t(peerUid));
    stun.__set_openTs(int64_t(openTs));
    stun.__set_joinIceTs(int64_t(joinIceTs));
    sendReport(kReportUriP2PStartStun, stun, reportService(*context_), kReportEventRetries);
}

void CallReporter::onP2PStunSuccess(uint32_t peerUid, uint64_t openTs, uint64_t joinIceTs, uint64_t startStunTs,
                                    std::string peerAddress) {
    ossar::ZebdkP2PSuccStun stun;
    begin(stun, *context_);
    stun.header.__set_elapse(joinElapse());
    stun.__set_peerUid(int64_t(peerUid));
    stun.__set_openTs(int64_t(openTs));
    stun.__set_joinIceTs(int64_t(joinIceTs));
    stun.__set_startStunTs(int64_t(startStunTs));
    // The string was passed by value, so it can be moved into the record without touching the
    // caller's copy.
    stun.__set_peerAddr(std::move(peerAddress));
    sendReport(kReportUriP2PStunSuccess, stun, reportService(*context_), kReportEventRetries);
}

void CallReporter::onP2PSendDataBeginning(uint32_t peerUid, uint64_t openTs, uint64_t joinIceTs,
                                          uint64_t startStunTs, uint64_t stunSuccessTs) {
    ossar::ZebdkP2PSendDataBeginning first;
    begin(first, *context_);
    first.header.__set_elapse(joinElapse());
    first.__set_peerUid(int64_t(peerUid));
    first.__set_openTs(int64_t(openTs));
    first.__set_joinIceTs(int64_t(joinIceTs));
    first.__set_startStunTs(int64_t(startStunTs));
    first.__set_succStunTs(int64_t(stunSuccessTs));
    sendReport(kReportUriP2PSendDataBeginning, first, reportService(*context_), kReportEventRetries);
}

void CallReporter::onP2PSwitch(uint16_t status) {
    ossar::ZebdkP2PSwitch change;
    begin(change, *context_);
    change.header.__set_elapse(joinElapse());
    // The field is a signed 16-bit one, so a status above 32767 is sent as a negative number:
    // 65535 becomes -1.
    change.__set_status(int16_t(status));
    // A second reading of the wall clock, taken after the one in the header, so the two times can
    // differ slightly.
    change.__set_reportTs(wallClockMs());
    sendReport(kReportUriP2PSwitch, change, reportService(*context_), kReportEventRetries);
}

void CallReporter::onP2PStunStat(uint16_t code, std::string stunId, std::string resource, std::string fromId,
                                 std::string toId, std::string sourceIp, std::string destIp) {
    ossar::ZebdkP2PStunStat stat;
    begin(stat, *context_);
    stat.header.__set_elapse(joinElapse());
    // Wraps as the status in onP2PSwitch does: codes above 32767 turn negative, and a reader gets
    // them back by taking the low 16 bits as unsigned.
    stat.__set_code(int16_t(code));
    stat.__set_stunId(std::move(stunId));
    stat.__set_resource(std::move(resource));
    stat.__set_fromId(std::move(fromId));
    stat.__set_toId(std::move(toId));
    stat.__set_sourceIp(std::move(sourceIp));
    stat.__set_destIp(std::move(destIp));
    sendReport(kReportUriP2PStunStat, stat, reportService(*context_), kReportEventRetries);
}

}  // namespace orvex::rtc
