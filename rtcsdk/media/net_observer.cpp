/*
 * Watches the quality of a call and steers its audio sending by it. Signals and packets fill
 * per-link, per-peer and whole-call figures between ticks; the timer sends them to the peers and
 * the call reporter and then clears the tick's counts. Reports from peers come in through the text
 * handler, and their loss and network type pick a row of the rule tables, whose codec, frame count
 * and interleave go to the media engine. Independently of that, the loss measured on the local
 * links opens or closes a second audio link.
 */
#include "net_observer.h"

#include <algorithm>
#include <new>

#include "call_context.h"
#include "call_manager.h"
#include "call_reporter.h"
#include "clock.h"
#include "engine_notification.h"
#include "event_engine.h"
#include "log.h"
#include "media_engine.h"
#include "netob_packets.h"
#include "peer_manager.h"
#include "rtc_context.h"
#include "sdk_version.h"

namespace orvex::rtc::netob {

namespace {

// One built-in rule. The two network fields are slash-joined lists that are searched for a name,
// min and max bound the loss with min excluded, and duration is the number of seconds the choice
// is held.
struct RuleRow {
    const char* local;
    const char* peer;
    const char* codec;
    uint32_t min, max, frames, interleave, duration;
    int32_t jitter;
};

constexpr char kWifiLan[] = "WIFI/LAN/NULL";
constexpr char kMobile[] = "3G/4G";
constexpr char kAnyButLow[] = "3G/4G/WIFI/LAN/NULL";
constexpr char kLow[] = "2G/2.5G/2.75G";

// Tried from the top, first hit wins. Between two WIFI sides a loss of 15 takes the 0 to 15 row,
// since the lower bound is excluded; 16 takes the next one with 6 frames and interleave 3.
const RuleRow kAudioRows[] = {
    {kWifiLan, kWifiLan, "TIRU", 0, 15, 4, 2, 30, 0},
    {kWifiLan, kWifiLan, "TIRU", 15, 30, 6, 3, 45, 0},
    {kWifiLan, kWifiLan, "TIRU", 30, 99, 8, 5, 60, 0},
    {kMobile, kAnyButLow, "TIRU", 0, 15, 4, 1, 30, 0},
    {kMobile, kAnyButLow, "TIRU", 15, 30, 6, 3, 45, 0},
    {kMobile, kAnyButLow, "VELT", 30, 99, 8, 6, 60, 0},
    {kAnyButLow, kMobile, "TIRU", 0, 15, 4, 1, 30, 0},
    {kAnyButLow, kMobile, "TIRU", 15, 30, 6, 3, 45, 0},
    {kAnyButLow, kMobile, "VELT", 30, 99, 8, 6, 60, 0},
    {kLow, "2G/2.5G/2.75G/3G/4G/WIFI/LAN/NULL", "VELT", 0, 15, 4, 0, 30, 800},
    {kLow, "2G/2.5G/2.75G/3G/4G/WIFI/LAN/NULL", "VELT", 15, 30, 6, 2, 45, 800},
    {kLow, "2G/2.5G/2.75G/3G/4G/WIFI/LAN/NULL", "VELT", 30, 99, 8, 4, 60, 800},
    {kAnyButLow, kLow, "VELT", 0, 15, 4, 0, 30, 1200},
    {kAnyButLow, kLow, "VELT", 14, 30, 6, 2, 45, 1200},
    {kAnyButLow, kLow, "VELT", 30, 99, 8, 4, 60, 1200},
};

// Used instead of the audio rows once video is sent or received. No row pairs a 2G peer with a
// local WIFI, 3G or 4G network; such a query finds nothing and the settings in force stay.
const RuleRow kVideoRows[] = {
    {kWifiLan, kWifiLan, "TIRU", 0, 15, 4, 2, 30, 300},
    {kWifiLan, kWifiLan, "TIRU", 15, 30, 6, 3, 45, 300},
    {kWifiLan, kWifiLan, "TIRU", 30, 99, 8, 5, 60, 300},
    {kMobile, kAnyButLow, "TIRU", 0, 15, 4, 2, 30, 300},
    {kMobile, kAnyButLow, "TIRU", 15, 30, 6, 3, 45, 300},
    {kMobile, kAnyButLow, "VELT", 30, 99, 8, 5, 60, 300},
    {kWifiLan, kMobile, "TIRU", 0, 15, 4, 2, 30, 300},
    {kWifiLan, kMobile, "TIRU", 15, 30, 6, 3, 45, 300},
    {kWifiLan, kMobile, "VELT", 30, 99, 8, 5, 60, 300},
    {kLow, "2G/3G/4G/WIFI/LAN/NULL", "VELT", 0, 20, 6, 2, 30, 800},
    {kLow, "2G/3G/4G/WIFI/LAN/NULL", "VELT", 20, 99, 8, 4, 60, 800},
    {"2G", "2G", "VELT", 0, 20, 4, 0, 30, 1200},
    {"2G", "2G", "VELT", 20, 99, 8, 4, 60, 1200},
};

// matchRule looks these rows up by loss alone. The network list still has a use: onPeerAudioReport
// looks for the peer's type in the chosen row to see whether the choice may be held.
constexpr char kPoorAny[] = "2G/2.5G/2.75G/3G/4G/WIFI/NULL";
const RuleRow kPoorDeviceRows[] = {
    {kPoorAny, kPoorAny, "VELT", 0, 15, 6, 2, 30, 400},
    {kPoorAny, kPoorAny, "VELT", 15, 30, 8, 4, 30, 400},
    {kPoorAny, kPoorAny, "VELT", 30, 50, 8, 2, 30, 400},
    {kPoorAny, kPoorAny, "VELT", 50, 99, 8, 0, 30, 400},
};

template <size_t N>
void fill(std::vector<TacticsRule>& table, const RuleRow (&rows)[N]) {
    table.clear();
    for (const RuleRow& r : rows) {
        TacticsRule rule;
        rule.local_net_type = r.local;
        rule.peer_net_type = r.peer;
        rule.codec = r.codec;
        rule.lost_3rd_min = r.min;
        rule.lost_3rd_max = r.max;
        rule.frame_count = r.frames;
        rule.frame_interleave = r.interleave;
        rule.silence_duration = r.duration;
        rule.min_jitter = r.jitter;
        table.push_back(rule);
    }
}

// An empty needle is found in any string, so an empty query field puts no limit on the row.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The lower bound is excluded, so a loss of 0 would match no row; matchRule raises it to 1 for
// that. A null query skips the text comparison. The result points into the table and is valid
// until the table changes.
const TacticsRule* firstMatch(const std::vector<TacticsRule>& table, uint32_t loss, const TacticsRule* query) {
    for (const TacticsRule& r : table) {
        if (query && !(contains(r.verdon, query->verdon) && contains(r.version, query->version) &&
                       contains(r.local_net_type, query->local_net_type) &&
                       contains(r.peer_net_type, query->peer_net_type))) {
            continue;
        }
        if (r.lost_3rd_min < loss && loss <= r.lost_3rd_max) return &r;
    }
    return nullptr;
}

// Reads one table key; false (and the table kept) when the key is no array.
bool loadTable(const commons::cjson::JsonWrapper& config, const char* key, const char* logName,
               std::vector<TacticsRule>& table) {
    const commons::cjson::JsonWrapper array = config.getArray(key);
    if (!array.isValid() || !array.isArray()) return false;
    // From here on the built-in rows are gone, also when the array is empty: the table then
    // matches nothing.
    table.clear();
    const int n = array.getArraySize();
    for (int i = 0; i < n; ++i) {
        const commons::cjson::JsonWrapper item(array.getArrayItem(i), false);
        TacticsRule rule;
        // A member of the wrong type reads as absent; a non-object element
        // gives a row that never matches.
        rule.verdon = item.getStringValue("verdon", "");
        rule.version = item.getStringValue("version", "");
        rule.local_net_type = item.getStringValue("local_net_type", "");
        rule.peer_net_type = item.getStringValue("peer_net_type", "");
        rule.codec = item.getStringValue("codec", "");
        // A negative number wraps to a huge one: as a lower bound it keeps the row from matching,
        // as an upper bound it removes the limit, since matchRule passes at most 99.
        rule.lost_3rd_min = uint32_t(item.getIntValue("lost_3rd_min", 0));
        rule.lost_3rd_max = uint32_t(item.getIntValue("lost_3rd_max", 0));
        rule.frame_count = uint32_t(item.getIntValue("frame_count", 0));
        rule.frame_interleave = uint32_t(item.getIntValue("frame_interleave", 0));
        rule.silence_duration = uint32_t(item.getIntValue("silence_duration", 0));
        rule.min_jitter = item.getIntValue("min_jitter", 0);
        table.push_back(rule);
        commons::log(0x800,
                     "[tactics] %s, verdon:%s version:%s localnet:%s peerNet:%s lostMin:%u lostMax:%u, codec:%s "
                     "frameCount:%u             frameInterleave:%u duration:%u jitter:%u",
                     logName, rule.verdon.c_str(), rule.version.c_str(), rule.local_net_type.c_str(),
                     rule.peer_net_type.c_str(), rule.lost_3rd_min, rule.lost_3rd_max, rule.codec.c_str(),
                     rule.frame_count, rule.frame_interleave, rule.silence_duration, uint32_t(rule.min_jitter));
    }
    return true;
}

std::string packToString(commons::packet& packet) {
    commons::packer p(1024);
    packet.pack(p);
    return std::string(reinterpret_cast<const char*>(p.data()), p.length());
}

uint64_t now() { return commons::tick_ms(); }

}  // namespace

// The names are looked up in the lists of the rule tables, so a new name also needs a place there.
// Types not listed, 0 included, give the text NULL, not a null pointer.
const char* netTypeName(int type) {
    switch (type) {
        case 2: return "WIFI";
        case 3: return "2G";
        case 4: return "3G";
        case 5: return "4G";
        default: return "NULL";
    }
}

uint32_t codecPayloadType(const std::string& codec) {
    if (codec == "OPUS") return 120;
    if (codec == "SILK") return 83;
    if (codec == "TIRU") return 85;
    if (codec == "VELT") return 82;
    return 0;
}

// Grades run from 1 for little loss to 5: 20 gives 2 and 21 gives 3. Values above 100 give 0,
// which covers the 101 that the weighted losses use for no live link.
int qualityGrade(uint32_t v) {
    if (v <= 10) return 1;
    if (v <= 20) return 2;
    if (v <= 30) return 3;
    if (v <= 50) return 4;
    if (v <= 100) return 5;
    return 0;
}

// ---- MediaLinkQos ----

void MediaLinkQos::addSample(uint32_t txLoss, uint32_t rxLoss, uint32_t rttMs) {
    // If one of the two losses is above 100, nothing is stored. A negative value cast to unsigned
    // ends here as well.
    if (txLoss > 100 || rxLoss > 100) return;
    const uint64_t t = now();
    if (!times.empty() && times.back() + kResetMs < t) {
        tx.clear();
        rx.clear();
        rtt.clear();
        times.clear();
    }
    // The four vectors are cut and extended together, so that times.size() speaks for them all.
    if (times.size() >= kWindow) {
        tx.erase(tx.begin());
        rx.erase(rx.begin());
        rtt.erase(rtt.begin());
        times.erase(times.begin());
    }
    tx.push_back(txLoss);
    rx.push_back(rxLoss);
    rtt.push_back(rttMs);
    times.push_back(t);
}

// The newest sample weighs as much as the eight before it together: eight times 10 and then 40
// give (320 + 80) / 16 = 25. A window that is not full gives 0, which reads like no loss.
uint32_t MediaLinkQos::weighted(const std::vector<uint32_t>& values) {
    if (values.size() != kWindow) return 0;
    uint64_t sum = uint64_t(values.back()) * 8;
    for (size_t i = kWindow - 9; i < kWindow - 1; ++i) sum += values[i];
    return uint32_t(sum >> 4);
}

bool MediaLinkQos::isStale() const { return !times.empty() && times.back() + kStaleMs < now(); }

// Seven of the last eight samples must be below the threshold, so a single bad one is tolerated.
// With fewer than eight there is no verdict yet and the answer is false.
bool MediaLinkQos::rxMostlyBelow(uint32_t threshold) const {
    if (rx.size() < 8) return false;
    int below = 0;
    for (size_t i = rx.size() - 8; i < rx.size(); ++i) below += rx[i] < threshold ? 1 : 0;
    return below >= 7;
}

// Two ways to be high: the mean of the last four reaches the threshold, or enough of the last
// eight lie above it. At a threshold of 40, the samples 10, 50, 50, 50 suffice, as 160 >> 2 is 40.
bool MediaLinkQos::high(const std::vector<uint32_t>& values, uint32_t threshold, int needed) {
    const size_t n = values.size();
    if (n > 3) {
        const uint64_t sum = uint64_t(values[n - 1]) + values[n - 2] + values[n - 3] + values[n - 4];
        if ((sum >> 2) >= threshold) return true;
    }
    if (n < 8) return false;
    int above = 0;
    for (size_t i = n - 8; i < n; ++i) above += values[i] > threshold ? 1 : 0;
    return above >= needed;
}

// ---- construction ----

NetObserver::NetObserver(CallContext& callContext) : context(callContext) {
    context.audioReceiveStatSignal.connect(this, &NetObserver::onAudioReceiveStat);
    context.videoReceiveStatSignal.connect(this, &NetObserver::onVideoReceiveStat);
    context.audioReportSignal.connect(this, &NetObserver::onAudioReport);
    context.videoStatsSignal.connect(this, &NetObserver::onVideoStats);
    context.zebQosSignal.connect(this, &NetObserver::onZebQos);
    context.speakerReportSignal.connect(this, &NetObserver::onSpeakerReport);
    context.endpointQualitySignal.connect(this, &NetObserver::onEndpointQuality);
    context.codecFallbackSignal.connect(this, &NetObserver::onWebUserJoined);
    context.joinChannelSignal.connect(this, &NetObserver::onJoinChannel);
    context.peerOfflineSignal.connect(this, &NetObserver::onPeerOffline);
    // Without the root context there is no timer and so no periodic report. The callback holds a
    // bare pointer to this object, which is why the destructor cancels the timer.
    if (context.context) timer = context.context->createTimer([this] { onTimer(); }, kTickMs, true);
    // The built-in rows go in first, as loadConfig replaces just the tables it finds in the
    // configuration.
    loadDefaultRules();
    loadConfig();
    // The value decides much below: 1 turns the rule tables off and asks for two links, 2 makes
    // onTimer set a jitter of 800, and the reports to peers need 0.
    channelProfile = context.parameters->channelProfile.value();
    commons::log(0x800, "[tactics] sdk version:%s maxBitRate:%d height:%d width:%d fps:%d", getSdkVersion(nullptr),
                 600, 360, 640, 15);
}

NetObserver::~NetObserver() {
    if (timer) timer->cancel();
    timer.reset();
    commons::log(0x800, "[tactics] NetObserver dtor........");
}

void NetObserver::loadDefaultRules() {
    fill(audioRules, kAudioRows);
    fill(videoRules, kVideoRows);
    fill(poorDeviceRules, kPoorDeviceRows);
}

void NetObserver::loadConfig() {
    // Any value that is not an object reads like an empty object.
    commons::cjson::JsonWrapper config = context.parameters->netob.value();
    if (!config.isValid() || !config.isObject()) config = commons::cjson::JsonWrapper();
    tacticsVersion = config.getStringValue("version", "20150101-0000");
    allowDualLink = config.getBooleanValue("allowDualLink", true);
    // With the defaults a second link opens on losses around 40 and closes below 20, so a steady
    // loss of 30 changes nothing in either state. The keys are read exactly as spelled here.
    goodDualLink = uint32_t(config.getIntValue("goodDaulLink", 20));
    badDualLink = uint32_t(config.getIntValue("badDUalLink", 40));
    commons::log(1, "[tactics] version:%s allowDualLink:%s poorDevice:%d", tacticsVersion.c_str(),
                 allowDualLink ? "true" : "false", poorDeviceLocal ? 1 : 0);
    // The tables are read in this order and the first missing one ends the reading: a
    // configuration with just ravikVideo changes no table. One loaded before the stop stays in
    // force.
    if (!loadTable(config, "ravik", "ravik", audioRules)) {
        commons::log(1, "[tactics] parse config for ravik error for tactics size:%u", uint32_t(audioRules.size()));
        return;
    }
    if (!loadTable(config, "ravikVideo", "ravnikVideo", videoRules)) {
        commons::log(1, "[tactics] parse config for ravikVideo error for tactics size:%u",
                     uint32_t(videoRules.size()));
        return;
    }
    if (!loadTable(config, "ravikPoorDev", "ravnikPoorDev", poorDeviceRules)) {
        commons::log(1, "[tactics] parse config for ravikBad error for tactics size:%u",
                     uint32_t(poorDeviceRules.size()));
        return;
    }
    commons::log(1, "[tactics] parse config done: %u %u  %u", uint32_t(audioRules.size()),
                 uint32_t(videoRules.size()), uint32_t(poorDeviceRules.size()));
}

// ---- helpers ----

uint32_t NetObserver::remoteUserCount() const {
    return context.peerManager ? context.peerManager->peerCount() : 0;
}

CallReporter* NetObserver::reporter() const {
    return context.callManager ? context.callManager->callReporter.get() : nullptr;
}

void NetObserver::reportText(std::string text) const {
    if (CallReporter* r = reporter()) r->reportNetOb2(text);
}

int NetObserver::applyAudioSettings(const char* codec, int frames, int interleave, int minJitter) const {
    // -7 says that there is no media engine; otherwise the result is the engine's own. chooseRule
    // writes it into its report.
    if (!context.mediaEngine) return -7;
    AudioCodecConfig config;
    config.codecName = codec;
    config.framesPerPacket = frames;
    config.interleavesPerPacket = interleave;
    config.minPlayoutDelay = minJitter;
    return context.mediaEngine->setAudioCodecConfig(config);
}

// ---- tactics ----

bool NetObserver::matchRule(uint32_t loss, TacticsRule& query) {
    // Profile 1 gets fixed settings from onTimer, so no rule may replace them.
    if (channelProfile == 1) return false;
    const uint32_t l = std::clamp<uint32_t>(loss, 1, 99);
    // Order of precedence: a web user overrides the rest, then a poor device on either side, then
    // video, then plain audio. With a web user the settings are the same whatever the loss.
    if (webUserJoined) {
        query.codec = "OPUS";
        query.frame_count = 1;
        query.frame_interleave = 0;
        query.min_jitter = 100;
        query.ext = "webModePeer";
        return true;
    }
    const TacticsRule* row = nullptr;
    const char* ext = nullptr;
    if (poorDeviceLocal || poorDevicePeer) {
        row = firstMatch(poorDeviceRules, l, nullptr);
        ext = poorDeviceLocal ? "poorDeviceLocal" : "poorDevicePeer";
    } else if (sendVideoMode || recvVideoMode) {
        row = firstMatch(videoRules, l, &query);
        ext = sendVideoMode ? "sendVideoMode" : "recvVideoMode";
    } else {
        // With more remote users than this the audio settings stay as they are; the limit does not
        // apply to the branches above.
        if (remoteUserCount() > kMaxAudioTacticsPeers) return false;
        row = firstMatch(audioRules, l, &query);
        ext = "audioMode";
    }
    if (!row) return false;
    // The whole row replaces the query, its network lists and version too. Where false is returned
    // the query is unchanged, which lets chooseRule try again with the same network types.
    query = *row;
    query.ext = ext;
    return true;
}

bool NetObserver::chooseRule(uint32_t loss, TacticsRule& query) {
    // Widens the search step by step: the given version, then version default, then verdon default
    // as well. If the last try fails too, the settings and the hold time stay as they were.
    if (!matchRule(loss, query)) {
        query.version = "default";
        if (!matchRule(loss, query)) {
            query.version = "default";
            query.verdon = "default";
            if (!matchRule(loss, query)) return false;
        }
    }
    // The engine is called and a text reported just when one of these four values changes; a row
    // with the same values merely renews the hold time and the stored rule.
    if (query.codec != currentRule.codec || query.frame_count != currentRule.frame_count ||
        query.frame_interleave != currentRule.frame_interleave || query.min_jitter != currentRule.min_jitter) {
        // The comparison above uses the row's own jitter, but at least 100 is applied: a row with
        // 0 gives 100, one with 800 gives 800.
        const int result = applyAudioSettings(query.codec.c_str(), int(query.frame_count), int(query.frame_interleave),
                                              std::max(query.min_jitter, int32_t(100)));
        const std::string text =
            "version:" + tacticsVersion + " localType:" + query.local_net_type + " peerTyep:" + query.peer_net_type +
            " lostrate:" + std::to_string(loss) + " framecount/interleave:" + std::to_string(query.frame_count) + "/" +
            std::to_string(query.frame_interleave) + " codec:" + query.codec +
            " duration:" + std::to_string(query.silence_duration) + " jitter:" + std::to_string(query.min_jitter) +
            " ext:" + query.ext + " success:" + std::to_string(result);
        commons::log(0x800, "[tactics] choose %s", text.c_str());
        reportText(text);
    }
    // The duration is in seconds: 45 holds the choice for 45000 ms against reports that
    // onPeerAudioReport finds still covered by it.
    nextChooseTime = now() + uint64_t(query.silence_duration) * 1000;
    currentRule = query;
    return true;
}

void NetObserver::onPeerAudioReport(const p_lastmile_ob& report) {
    // Creates the peer's entry if there is none yet. The two figures are stored even when the
    // report leads to no new choice, as reportNetworkQuality grades the peer by them.
    PeerAudioEntry& entry = peerAudio[report.uid];
    entry.uQos = report.u_qos;
    entry.dQos = report.d_qos;
    if (!poorDevicePeer && report.poor_device != 0) {
        poorDevicePeer = true;
        commons::log(1, "[tactics] peer uid:%u device", report.uid);
        reportText("peer device for uid" + std::to_string(report.uid));
    }
    const std::string peerType = netTypeName(int(report.net_type));
    // The choice stands while its time runs, the peer's network type is in its list and the frame
    // loss is under its upper bound. With a 15 to 30 row in force, a frame loss of 29 changes
    // nothing and 30 leads to a new choice at once.
    if (now() < nextChooseTime && contains(currentRule.peer_net_type, peerType) &&
        report.frame_lst < currentRule.lost_3rd_max) {
        return;
    }
    // The largest figure counts. Including the current lower bound lets the settings relax one row
    // at a time: from a 30 to 99 row, small losses give 30 and pick the 15 to 30 row, the next
    // time 15 and the 0 to 15 row.
    uint32_t loss = std::max({report.frame_lst, report.pk_lst, weightedTxLoss(),
                              report.u_qos <= 100 ? report.u_qos : uint32_t(-1), currentRule.lost_3rd_min});
    TacticsRule query;
    query.verdon = context.context ? context.context->appId() : std::string();
    query.version = getSdkVersion(nullptr);
    query.local_net_type = netTypeName(context.networkType());
    query.peer_net_type = peerType;
    if (webUserJoined) {
        query.codec = "OPUS";
        query.frame_count = 1;
        query.frame_interleave = 0;
    } else {
        // On a match the query becomes the row, and chooseRule then searches with the row's own
        // lists. It finds the same row, as an earlier one containing these lists would have
        // matched the names already.
        matchRule(loss, query);
    }
    chooseRule(loss, query);
}

void NetObserver::onWebUserJoined(uint32_t uid) {
    // The flag must be set before the choice: matchRule then takes its fixed web settings, so the
    // loss of 0 has no effect.
    webUserJoined = true;
    reportText("join WebUser: " + std::to_string(uid));
    TacticsRule query;
    chooseRule(0, query);
}

void NetObserver::onEndpointQuality(const EndpointQualityData& quality) {
    // The first cpu value of 4 is enough: the flag is then set and later records are ignored. It
    // has to be set before the choice, or the poor-device rows would not be used.
    if (quality.cpu != 4 || poorDeviceLocal) return;
    commons::log(0x800, "[tactics] onEndpointQuality for poor quality");
    reportText("poor quality device");
    poorDeviceLocal = true;
    TacticsRule query;
    chooseRule(0, query);
}

void NetObserver::onJoinChannel(const protocol::CmdJoinChannel&) {
    VideoEncoderConfig profile;
    context.getVideoProfile(profile);
    const std::string text =
        "version:" + tacticsVersion + " dualLinkd:" + (allowDualLink ? "1" : "0") +
        " good:" + std::to_string(goodDualLink) + " poor:" + std::to_string(badDualLink) +
        " chanMode:" + std::to_string(channelProfile) + " fps:" + std::to_string(profile.frameRate) +
        " resolution:" + std::to_string(profile.width) + "X" + std::to_string(profile.height) +
        " videoMaxBitRate:" + std::to_string(profile.bitrateKbps) + " localDevice:" + (poorDeviceLocal ? "1" : "0") +
        " peerDevice:" + (poorDevicePeer ? "1" : "0") + " localNetType:" + netTypeName(context.networkType());
    commons::log(0x800, "[tactics]: onJoinChannel %s", text.c_str());
    reportText(text);
}

void NetObserver::onTimer() {
    // Profiles 1 and 2 do not wait for peer reports: their settings go to the engine on each tick
    // until the first video statistics set recvVideoMode.
    if (channelProfile == 2 && !recvVideoMode) {
        applyAudioSettings(nullptr, -1, -1, 800);
    } else if (channelProfile == 1 && !recvVideoMode) {
        applyAudioSettings("TIRU", 4, 2, 200);
        openDualLink();
    }
    // The reports read what the tick has gathered and endTick clears it, so it has to come last.
    // sendVideoReport also sets sendVideoMode, which the rules and the dual link use until the
    // next tick.
    sendAudioReport();
    sendVideoReport();
    endTick();
}

// ---- links, dual link and grades ----

void NetObserver::onZebQos(int link, const signal::ZebQosData& record) {
    std::unique_ptr<MediaLinkQos>& window = links[link];
    if (!window) window = std::make_unique<MediaLinkQos>();
    window->addSample(uint32_t(record.uplinkLoss), uint32_t(record.downlinkLoss), uint32_t(record.rtt));
    commons::log(0x800,
                 "[tactics] add audio link qos:%u tx:%u rx:%u rtt:%u avg_tx:%u avg_rx:%u avg_rtt:%u size:%u ts:%llu",
                 uint32_t(link), uint32_t(record.uplinkLoss), uint32_t(record.downlinkLoss), uint32_t(record.rtt),
                 window->weightedTx(), window->weightedRx(), window->weightedRtt(), uint32_t(window->size()),
                 static_cast<unsigned long long>(now()));
    // Judged after the sample is in. Closing erases the windows of the other links; this one
    // stays.
    checkDualLink(link);
}

// The worst live link counts: with 5 and 12 the result is 12. With no link, or none with fresh
// figures, it is 101, which lies outside the loss range.
uint32_t NetObserver::weightedRxLoss() const {
    bool any = false;
    uint32_t worst = 0;
    for (const auto& [id, window] : links) {
        if (window->isStale()) continue;
        any = true;
        worst = std::max(worst, window->weightedRx());
    }
    return any ? worst : 101;
}

uint32_t NetObserver::weightedTxLoss() const {
    bool any = false;
    uint32_t worst = 0;
    for (const auto& [id, window] : links) {
        if (window->isStale()) continue;
        any = true;
        worst = std::max(worst, window->weightedTx());
    }
    return any ? worst : 101;
}

// Minus 1 stands for an unknown peer or a figure above 100. For uid 0 the first entry is taken as
// it is.
int NetObserver::peerRxLoss(uint32_t uid) const {
    if (uid == 0) return peerAudio.empty() ? -1 : int(peerAudio.begin()->second.uQos);
    const auto it = peerAudio.find(uid);
    if (it == peerAudio.end() || it->second.uQos > 100) return -1;
    return int(it->second.uQos);
}

void NetObserver::checkDualLink(int link) {
    if (sendVideoMode || recvVideoMode) return;
    if (dualLinkOpen) {
        if (shouldCloseDualLink(link)) closeOtherLinks(link);
    } else if (allowDualLink && shouldOpenDualLink()) {
        openDualLink();
    }
}

// Judges the link the newest record came from, which is the one to be kept: its receive loss must
// have been low. With fewer than two links measured there is nothing to close.
bool NetObserver::shouldCloseDualLink(int link) const {
    if (channelProfile == 1 || links.size() < 2) return false;
    const auto it = links.find(link);
    return it != links.end() && it->second->rxMostlyBelow(goodDualLink);
}

bool NetObserver::shouldOpenDualLink() const {
    if (dualLinkOpen) {
        commons::log(0x800, "[tactics] set dual linkd error 5");
        return false;
    }
    // Opening needs exactly one measured link, with high loss in either direction.
    if (links.size() == 1) {
        const MediaLinkQos& window = *links.begin()->second;
        return window.rxHigh(badDualLink) || window.txHigh(badDualLink);
    }
    commons::log(0x800, "[tactics] set dual linkd error 6");
    return false;
}

void NetObserver::openDualLink() {
    if (context.callManager) context.callManager->setZebChannelCount(2);
    reportText("open audio dual stream");
    commons::log(0x800, "[tactics] open audio dual stream avg_rtt");
    dualLinkOpen = true;
}

void NetObserver::closeOtherLinks(int keptLink) {
    // The ids are erased after the loop, since erasing an element inside the range loop would
    // invalidate its iterator. dualLinkOpen falls to false just when another link was found.
    std::vector<int> closed;
    for (const auto& [id, window] : links) {
        if (id == keptLink) continue;
        const std::string text = "close audio link for id:" + std::to_string(id);
        commons::log(0x800, "[tactics] dual %s avg_rtt", text.c_str());
        reportText(text);
        if (context.callManager) context.callManager->shutdownZebChannel(id);
        dualLinkOpen = false;
        closed.push_back(id);
    }
    for (int id : closed) links.erase(id);
}

void NetObserver::reportNetworkQuality() {
    // uid 0 stands for the local side. No network gives 6 in both directions and a link that is
    // down gives 0; in both cases the peers are not reported.
    RtcEngineNotification* notification = context.notification();
    if (!notification) return;
    if (context.networkType() == 0) {
        notification->forwardEvent11(0, 6, 6);
        return;
    }
    if (!context.linkUp) {
        notification->forwardEvent11(0, 0, 0);
        return;
    }
    notification->forwardEvent11(0, qualityGrade(weightedTxLoss()), qualityGrade(weightedRxLoss()));
    for (const auto& [uid, entry] : peerAudio) {
        if (uid == 0) continue;
        // Send grade first, as for the local side: a peer's audio report carries its send loss in
        // d_qos and its receive loss in u_qos, see sendAudioReport.
        notification->forwardEvent11(uid, qualityGrade(entry.dQos <= 100 ? entry.dQos : uint32_t(-1)),
                                     qualityGrade(entry.uQos <= 100 ? entry.uQos : uint32_t(-1)));
    }
}

// ---- packets and statistics ----

int NetObserver::onAudioPacket(audio_packet_t& packet) {
    if (packet.uid == 0) {
        ++sentAudioCount;
    } else {
        ++recvAudioCount;
        lastAudioRecvTime = now();
    }
    return 0;
}

int NetObserver::onVideoPacket(video_packet_t& packet) {
    if (packet.uid != 0) {
        onPeerVideoPacket(packet);
    } else if (packet.streamType == 0) {
        // Of the own video, just stream type 0 is counted. The last numbers are kept across ticks
        // so that the reports can give differences.
        videoBytesSent += packet.length;
        lastSentFrame = packet.frameWord;
        lastSentSeq = packet.seq;
    }
    return 0;
}

void NetObserver::onPeerVideoPacket(const video_packet_t& packet) {
    PeerVideoEntry& entry = peerVideo[packet.uid];
    entry.bytes += packet.length;
    // The first numbers are taken from the highest ones, with 0 meaning not set yet. endTick
    // resets them, so the differences in the report cover one tick.
    entry.highestFrame = std::max(entry.highestFrame, packet.frameWord);
    if (entry.firstFrame == 0) entry.firstFrame = entry.highestFrame;
    entry.highestSeq = std::max(entry.highestSeq, packet.seq);
    if (entry.firstSeq == 0) entry.firstSeq = entry.highestSeq;
    entry.streamType = packet.streamType;
    VideoFrameEntry& frame = entry.frames[packet.frameWord];
    frame.packetCount = packet.info1;
    // Renewed by every packet of the frame, so the keep time in endTick runs from the latest
    // arrival.
    frame.firstSeenMs = now();
    // One bit per packet index, so a repeated packet does not count twice: in a frame of 3,
    // indices 0, 1 and 2 make it complete. Shifting by 64 or more would be undefined, hence the
    // check; a frame of more than 64 packets does not become complete.
    if (packet.info0 < 64) frame.indices |= uint64_t(1) << packet.info0;
    frame.complete = uint32_t(__builtin_popcountll(frame.indices)) == frame.packetCount;
    lastVideoRecvTime = now();
}

void NetObserver::onAudioReceiveStat(uint32_t uid, const simple_receive_stat_data& stat) {
    // The call-wide figure is that of the stream reported last. A peer without an entry gets none
    // here.
    pkLst = stat.late800;
    const auto it = peerAudio.find(uid);
    if (it != peerAudio.end()) it->second.pkLst = stat.late800;
}

void NetObserver::onVideoReceiveStat(uint32_t uid, const simple_receive_stat_data& stat) {
    const auto it = peerVideo.find(uid);
    if (it != peerVideo.end()) it->second.lost3rd = stat.late800;
}

void NetObserver::onAudioReport(const protocol::PAudioReport_v4& report) {
    // Stored twice: as the call's latest figures, which go to the peers, and under the peer the
    // report names, for the list in the reporter's record.
    audioRtt = report.rtt;
    jitter = report.jitter;
    frameLst = report.frameLost;
    maxLst = report.maxLost;
    PeerAudioEntry& entry = peerAudio[report.peerUid];
    entry.rtt = report.rtt;
    entry.jitter = report.jitter;
    entry.frameLst = report.frameLost;
    entry.maxLst = report.maxLost;
}

void NetObserver::onVideoStats(const PVideoStats& stats) {
    bwe = stats.bwe();
    videoLost = stats.lost();
    videoKbps = stats.bitrate();
    videoFps = stats.frameRate();
    videoRtt = stats.rtt();
    qp = stats.qp();
    fec = stats.fec();
    height = stats.height();
    width = stats.width();
    for (const RemoteVideoStatEntry& e : stats.remoteEntries) {
        // Statistics do not create peers: without a video packet there is no entry to fill.
        const auto it = peerVideo.find(e.uid);
        if (it == peerVideo.end()) continue;
        PeerVideoEntry& entry = it->second;
        entry.lost4th = e.lost();
        entry.kbps = e.receivedBitrate();
        entry.fps = e.frameRate();
        entry.packetsPerSecond = e.packetRate();
        entry.rtt = e.rtt();
        entry.height = e.height();
        entry.width = e.width();
    }
    // From the first video statistics on, even with no remote entries, the video rules apply,
    // checkDualLink does nothing and onTimer stops its fixed settings.
    recvVideoMode = true;
}

void NetObserver::onPeerOffline(uint32_t uid, int) {
    peerAudio.erase(uid);
    peerVideo.erase(uid);
}

int NetObserver::reportCopies() const {
    const int32_t sum = int32_t(uint32_t(peerRxLoss(context.uid)) + weightedTxLoss());
    return std::min(sum % 30 + 1, 3);
}

void NetObserver::sendCopies(const std::string& packed, int copies) const {
    if (!context.callManager) return;
    for (int i = 0; i < copies; ++i) {
        // A fresh copy for each call keeps the packed bytes from being altered by a send.
        std::string text = packed;
        context.callManager->sendNetOb(text);
    }
}

void NetObserver::sendAudioReport() {
    // Reports go out in profile 0 with fewer than kMaxReportPeers remote users. A skipped tick
    // does not use up a sequence number.
    if (channelProfile != 0 || remoteUserCount() >= kMaxReportPeers) return;
    p_lastmile_ob ob;
    ob.uid = context.uid;
    ob.seq = audioReportSeq++;
    ob.codec = codecPayloadType(currentRule.codec);
    ob.r_pk_count = sentAudioCount;
    ob.s_pk_count = recvAudioCount;
    ob.net_type = uint32_t(context.networkType());
    ob.poor_device = poorDeviceLocal ? 1 : 0;
    ob.pk_lst = pkLst;
    ob.frame_lst = frameLst;
    ob.rtt = audioRtt;
    ob.jitter = jitter;
    ob.fec_frames = currentRule.frame_count;
    ob.fec_interleave = currentRule.frame_interleave;
    ob.max_lst = maxLst;
    // u_qos is the loss this side receives with, d_qos the one it sends with. The peer takes u_qos
    // into its rule choice, since that is the direction it sends in.
    ob.u_qos = weightedRxLoss();
    ob.d_qos = weightedTxLoss();

    // A second record for the call reporter, not for the peers: it adds the cpu value and a list
    // with one entry per peer.
    p_lastmile_audio_stat stat;
    stat.uid = ob.uid;
    stat.seq = ob.seq;
    stat.rx_loss = ob.u_qos;
    stat.tx_loss = ob.d_qos;
    stat.codec = ob.codec;
    stat.fec_frames = ob.fec_frames;
    stat.fec_interleave = ob.fec_interleave;
    stat.r_pk_count = ob.r_pk_count;
    stat.net_type = ob.net_type;
    stat.poor_device = ob.poor_device;
    stat.cpu = cpu;
    for (const auto& [uid, entry] : peerAudio) {
        audio_stat_peer peer;
        peer.uid = uid;
        peer.pk_lst = entry.pkLst;
        peer.frame_lst = entry.frameLst;
        peer.rtt = entry.rtt;
        peer.jitter = entry.jitter;
        peer.max_lst = entry.maxLst;
        stat.peers.push_back(peer);
    }

    const std::string packed = packToString(ob);
    commons::log(0x800,
                 "[tactics] auido local uid(send) %u seq %u codec:%u rPkCount %u sPkCount %u netType %u poorDevice %u "
                 "          PkLst %u frameLst %u rtt %u jitter %u FEC %u:%u maxLst %u uQos %u dQos %u "
                 "pk_length:%u cpu:%u",
                 ob.uid, ob.seq, ob.codec, ob.r_pk_count, ob.s_pk_count, ob.net_type, ob.poor_device, ob.pk_lst,
                 ob.frame_lst, ob.rtt, ob.jitter, ob.fec_frames, ob.fec_interleave, ob.max_lst, ob.u_qos, ob.d_qos,
                 uint32_t(packed.size()), cpu);
    sendCopies(packed, reportCopies());
    if (CallReporter* r = reporter()) r->reportNetOb3(packToString(stat));
}

void NetObserver::sendVideoReport() {
    if (channelProfile != 0 || remoteUserCount() >= kMaxReportPeers) return;
    // Set after the check above, so in calls too large for reports the earlier value stays in
    // force for the rules.
    sendVideoMode = context.parameters->videoEnabled.value() && !context.parameters->videoMuteMe.value();
    const uint64_t t = now();

    p_lastmile_video_stat stat;
    video_recv_summary summary;
    uint32_t qpSum = 0, decodedSum = 0, failedSum = 0, renderedSum = 0;
    for (const auto& [uid, entry] : peerVideo) {
        video_stat_peer peer;
        peer.uid = uid;
        peer.lost3rd = entry.lost3rd;
        peer.lost4th = entry.lost4th;
        peer.rtt = entry.rtt;
        // Works on the bytes since the last endTick: 125000 bytes give 1000.
        peer.kbps = entry.bytes * 8 / 1000;
        peer.qp = entry.qp;
        peer.width = entry.width;
        peer.height = entry.height;
        peer.stream_type = entry.streamType;
        // The distance between the first and the highest number of the tick, lost packets
        // included: 100 to 149 gives 49.
        peer.packets = entry.highestSeq - entry.firstSeq;
        peer.frames = entry.highestFrame - entry.firstFrame;
        peer.complete_frames = uint32_t(
            std::count_if(entry.frames.begin(), entry.frames.end(), [](const auto& f) { return f.second.complete; }));
        peer.decoded = entry.decoded;
        peer.decode_failures = entry.decodeFailures;
        peer.rendered = entry.rendered;
        stat.peers.push_back(peer);

        // The summary for the peers takes the worst loss and delay, adds up the rates and counts,
        // and shows the resolution of the last peer in the map.
        summary.lost3rd = std::max(summary.lost3rd, peer.lost3rd);
        summary.lost4th = std::max(summary.lost4th, peer.lost4th);
        summary.rtt = std::max(summary.rtt, peer.rtt);
        summary.kbps += peer.kbps;
        summary.frames += peer.frames;
        summary.packets += peer.packets;
        summary.width = peer.width;
        summary.height = peer.height;
        qpSum += peer.qp;
        decodedSum += peer.decoded;
        failedSum += peer.decode_failures;
        renderedSum += peer.rendered;
        commons::log(0x800,
                     "[tactics] video local uid(recv):%u uQos:%u dQos:%u rtt:%u lost(3rd/4thr):%u:%u resolution:%ux%u "
                     "kbps:%u:%u pack/s:%u:%u             fps:%u:%u complete:%u streamType:%u decSuc:%u decFail:%u "
                     "render:%u",
                     uid, weightedTxLoss(), weightedRxLoss(), peer.rtt, peer.lost3rd, peer.lost4th, peer.width,
                     peer.height, entry.kbps, peer.kbps, entry.packetsPerSecond, peer.packets, entry.fps, peer.frames,
                     peer.complete_frames, peer.stream_type, peer.decoded, peer.decode_failures, peer.rendered);
    }
    summary.qp = peerVideo.empty() ? 0 : qpSum / uint32_t(peerVideo.size());

    p_lastmile_video_ob ob;
    ob.uid = context.uid;
    ob.seq = videoReportSeq++;
    // The other way round than in sendAudioReport: here d_qos is the receive loss and u_qos the
    // send loss. onNetObText logs these two and does not act on them.
    ob.d_qos = weightedRxLoss();
    ob.u_qos = weightedTxLoss();
    ob.send.bwe = bwe;
    ob.send.lost = videoLost;
    ob.send.rtt = videoRtt;
    ob.send.kbps = videoKbps;
    ob.send.fps = videoFps;
    ob.send.send_pk = lastSentSeq - previousSentSeq;
    ob.send.qp = qp;
    ob.send.width = width;
    ob.send.height = height;
    ob.recv = summary;
    stat.uid = ob.uid;
    stat.seq = ob.seq;
    stat.rx_loss = ob.d_qos;
    stat.tx_loss = ob.u_qos;
    stat.send = ob.send;
    commons::log(0x800,
                 "[tactics] video local uid(send):%u seq:%u uQos:%u dQos:%u sendPk:%u rtt:%u lost:%u bwe:%u fec:%u "
                 "kbps:%u/%u fps:%u/%u           qp:%u decoded:%u failed:%u render:%u resolution:%uX%u "
                 "diff(a/v):%llu/%llu",
                 ob.uid, ob.seq, ob.u_qos, ob.d_qos, ob.send.send_pk, videoRtt, videoLost, bwe, fec, videoKbps,
                 videoBytesSent * 8 / 1000, videoFps, lastSentFrame - previousSentFrame, qp, decodedSum, failedSum,
                 renderedSum, width, height, static_cast<unsigned long long>(t - lastAudioRecvTime),
                 static_cast<unsigned long long>(t - lastVideoRecvTime));
    sendCopies(packToString(ob), reportCopies());
    if (CallReporter* r = reporter()) r->reportNetOb4(packToString(stat));
}

void NetObserver::endTick() {
    // The last numbers become the base of the next differences and are themselves not cleared: a
    // tick without own video then reports 0 packets sent.
    previousSentFrame = lastSentFrame;
    previousSentSeq = lastSentSeq;
    videoBytesSent = 0;
    bwe = videoLost = videoKbps = videoFps = videoRtt = qp = fec = height = width = 0;
    const uint64_t t = now();
    for (auto& [uid, entry] : peerVideo) {
        const uint32_t pps = entry.packetsPerSecond;
        // The entry is reset as a whole, so what must survive is taken out first: the packet rate
        // and the unfinished frames. A frame split over two ticks can thus still be completed; one
        // without a packet for more than kFrameKeepMs is dropped, which keeps the map from
        // growing.
        std::map<uint32_t, VideoFrameEntry> frames = std::move(entry.frames);
        entry = PeerVideoEntry();
        entry.packetsPerSecond = pps;
        for (auto it = frames.begin(); it != frames.end();) {
            if (it->second.complete || it->second.firstSeenMs + kFrameKeepMs < t) {
                it = frames.erase(it);
            } else {
                ++it;
            }
        }
        entry.frames = std::move(frames);
    }
    for (auto& [uid, entry] : peerAudio) {
        // uQos and dQos stay, as they hold the peer's last report and are read between reports.
        entry.pkLst = entry.frameLst = entry.jitter = entry.rtt = entry.maxLst = 0;
    }
    sentAudioCount = recvAudioCount = 0;
    pkLst = frameLst = jitter = audioRtt = maxLst = 0;
}

void NetObserver::onNetObText(uint32_t, const std::string& text) {
    // The first two bytes give the packet's length, themselves included. Longer text is accepted
    // and the rest ignored, shorter text is refused. The minimum of 6 is the size of the leading
    // fields: length, service and uri.
    commons::unpacker header(text.data(), text.size());
    const uint16_t length = header.pop_uint16();
    if (header.failed()) return;
    if (text.size() < length) {
        commons::log(4, "[tactics] lastmile packet length %u exceeded data length %u!", uint32_t(length),
                     uint32_t(text.size()));
        return;
    }
    if (length < 6) return;
    // Every field is read within the declared length; a packet shorter than
    // its fields is dropped whole.
    commons::unpacker u(text.data(), length);
    u.pop_uint16();
    const uint16_t service = u.pop_uint16();
    const uint16_t uri = u.pop_uint16();
    if (service != kNetObService) {
        commons::log(0x800, "[tactics] lastmile packet server:%u type error!", uint32_t(service));
        return;
    }
    // Starts again just behind the length, so unmarshall is handed service and uri too, before the
    // fields.
    commons::unpacker body(text.data(), length);
    body.pop_uint16();
    if (uri == p_lastmile_ob::kUri) {
        p_lastmile_ob ob;
        ob.unmarshall(body);
        if (body.failed()) return;
        onPeerAudioReport(ob);
        commons::log(0x800,
                     "[tactics] audio peer uid %u seq %u codec:%u rPkCount %u sPkCount %u netType %u poorDevice %u "
                     "            PkLst %u frameLst %u rtt %u jitter %u FEC %u:%u maxLst %u uQos %u dQos %u",
                     ob.uid, ob.seq, ob.codec, ob.r_pk_count, ob.s_pk_count, ob.net_type, ob.poor_device, ob.pk_lst,
                     ob.frame_lst, ob.rtt, ob.jitter, ob.fec_frames, ob.fec_interleave, ob.max_lst, ob.u_qos,
                     ob.d_qos);
    } else if (uri == p_lastmile_video_ob::kUri) {
        // Video reports from peers are logged and change nothing here. A uri that is neither of
        // the two is ignored without a log line.
        p_lastmile_video_ob ob;
        ob.unmarshall(body);
        if (body.failed()) return;
        commons::log(0x800,
                     "[tactics] video peer uid(send):%u seq:%u uQos:%u dQos:%u sendPk:%u rtt:%u lost:%u bwe:%u kbps:%u "
                     "fps:%u qp:%u resolution:%uX%u",
                     ob.uid, ob.seq, ob.u_qos, ob.d_qos, ob.send.send_pk, ob.send.rtt, ob.send.lost, ob.send.bwe,
                     ob.send.kbps, ob.send.fps, ob.send.qp, ob.send.width, ob.send.height);
        commons::log(0x800,
                     "[tactics] video peer uid(recv):%u seq:%u uQos:%u dQos:%u rtt:%u lost3rd:%u lost4th:%u kbps:%u "
                     "pack/s:%u fps:%u qp:%u resolution:%uX%u",
                     ob.uid, ob.seq, ob.u_qos, ob.d_qos, ob.recv.rtt, ob.recv.lost3rd, ob.recv.lost4th, ob.recv.kbps,
                     ob.recv.packets, ob.recv.frames, ob.recv.qp, ob.recv.width, ob.recv.height);
    }
}

// Gives null when the memory cannot be had, so the caller has to check. The caller also owns the
// observer.
INetObserver* createNetObserver(CallContext& context) { return new (std::nothrow) NetObserver(context); }

}  // namespace orvex::rtc::netob
