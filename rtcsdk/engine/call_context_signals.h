#pragma once
// The call context's 39 signals and the records defined with them: the call
// session's event bus. Emitted and received on the engine thread only.
//
// Other names for the same signals used elsewhere in the library:
//   joinRequested -> joinChannelSignal, relookupRequested -> lookupRequestSignal,
//   lookupEvent -> ulnoEventSignal, echoTestStarted -> testLookupSignal,
//   stopTransports -> leaveChannelSignal, channelJoined -> channelJoinedSignal,
//   zebEvent -> zebEventSignal, zebQuality -> zebQosSignal,
//   speakerReport -> speakerReportSignal, presenterReport -> presenterReportSignal,
//   networkChanged -> networkChangedSignal, videoStreamRequested -> videoStreamRequestSignal,
//   previewChanged -> localVideoSignal, audioReport -> audioReportSignal,
//   videoStats -> videoStatsSignal, audioReceiveStats -> audioReceiveStatSignal,
//   videoReceiveStats -> videoReceiveStatSignal, dataStreamReceiveStats -> streamReceiveStatSignal,
//   peerOnline/peerOffline/peerAudioMuted/peerVideoMuted/peerVideoEnabled -> the *Signal of each,
//   endpointQuality -> endpointQualitySignal,
//   unsupportedAudioCodec (also "unsupported video codec") -> codecFallbackSignal,
//   dataStreamEvent -> dataStreamEventSignal, countersReported -> counterReportSignal,
//   inputQueueStats -> commandQueuePerfSignal, outputQueueStats -> eventQueuePerfSignal,
//   p2pOpened -> p2pOpenSignal, p2pIceJoined -> p2pJoinIceSignal,
//   p2pStunStarted -> p2pStartStunSignal, p2pPeerReached -> p2pPeerProbeSignal,
//   p2pSendStarted -> p2pSendBeginSignal, p2pSwitched -> p2pSwitchSignal (u16),
//   p2pStunStat -> p2pStunStatSignal; the record CallStatsRecord -> RtcStats.
// The queue-statistics records travel by reference, not by pointer.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "async_queue.h"
#include "bridge_packets.h"
#include "engine_commands.h"
#include "ip_address.h"
#include "sigslot.h"
#include "transport_records.h"

namespace orvex::rtc {

// Receive statistics of one media kind or stream over one window.
struct simple_receive_stat_data {
    uint32_t firstSequence = 0;  // a 16-bit value
    uint16_t expected = 0;
    uint16_t durationMs = 0;
    uint64_t startTimeMs = 0;
    uint16_t bitRateKbps = 0;
    uint16_t earliestArrivalMs = 0;
    uint16_t maxDelay = 0;
    uint16_t delay95 = 0;
    uint16_t delay90 = 0;
    uint16_t delay80 = 0;
    uint32_t reserved[3] = {};  // the window leaves the first alone, the second takes its value
    uint8_t late400 = 0;        // percent
    uint8_t late800 = 0;        // percent
    uint8_t lost = 0;           // percent
    uint16_t networkDelay = 0;
    uint16_t packetRate = 0;
};

// Grades of the local endpoint: 0 none yet, 1 excellent, 2 good, 3 poor, 4 bad.
struct EndpointQualityData {
    int audioRecording = 0;
    int audioPlayout = 0;
    int throughput = 0;
    int cpu = 0;
};

struct DataStreamEventData {
    uint32_t uid = 0;
    uint32_t streamId = 0;
    uint32_t code = 0;  // 117 for every current emitter
    uint32_t givenUp = 0;
    uint32_t cached = 0;
};

// Orders addresses for the peer-to-peer report's map.
struct AddressInfoLess {
    bool operator()(const commons::address_info_v2& a, const commons::address_info_v2& b) const {
        return a.ip != b.ip ? a.ip < b.ip : a.ports < b.ports;
    }
};
using AddressInfoMap = std::map<commons::address_info_v2, commons::address_info_v2, AddressInfoLess>;

// The block of signals, in declaration order.
struct CallContextSignals {
    sigslot::signal<const protocol::CmdJoinChannel&> joinChannelSignal;
    sigslot::signal<> lookupRequestSignal;
    sigslot::signal<const signal::UlnoEventData&> ulnoEventSignal;
    sigslot::signal<const signal::ZebEventData&> zebEventSignal;
    sigslot::signal<> testLookupSignal;
    sigslot::signal<> leaveChannelSignal;
    sigslot::signal<int> channelJoinedSignal;
    sigslot::signal<uint32_t, int> peerOnlineSignal;    // uid, ms since joinStartMs
    sigslot::signal<uint32_t, int> peerOfflineSignal;   // uid, reason (0 quit, 1 dropped)
    sigslot::signal<uint32_t, bool> peerAudioMutedSignal;
    sigslot::signal<uint32_t, bool> peerVideoMutedSignal;
    sigslot::signal<uint32_t, bool> peerVideoEnabledSignal;
    sigslot::signal<int> lastMileQualitySignal;
    sigslot::signal<uint32_t, const simple_receive_stat_data&> audioReceiveStatSignal;
    sigslot::signal<uint32_t, const simple_receive_stat_data&> videoReceiveStatSignal;
    sigslot::signal<uint32_t, uint16_t, const simple_receive_stat_data&> streamReceiveStatSignal;
    sigslot::signal<const protocol::PAudioReport_v4&> audioReportSignal;
    sigslot::signal<const PVideoStats&> videoStatsSignal;
    sigslot::signal<int, const signal::ZebQosData&> zebQosSignal;
    sigslot::signal<int, const protocol::PSpeakerReport&> speakerReportSignal;
    sigslot::signal<int, const protocol::PPresenterReport&> presenterReportSignal;
    sigslot::signal<bool, int, int> networkChangedSignal;  // IPv6-only state changed, old type, new type
    sigslot::signal<bool, uint32_t, int, int, int> firstVideoFrameSignal;  // local, uid, w, h, elapsed
    sigslot::signal<uint32_t, int, int, int> firstRemoteVideoDecodedSignal;
    sigslot::signal<uint32_t, int> videoStreamRequestSignal;  // uid, stream type 0..3
    sigslot::signal<bool> localVideoSignal;
    sigslot::signal<> p2pOpenSignal;
    sigslot::signal<uint32_t, uint64_t, const AddressInfoMap&, const std::vector<commons::address_info_v2>&>
        p2pJoinIceSignal;
    sigslot::signal<uint32_t, uint64_t, uint64_t> p2pStartStunSignal;
    sigslot::signal<uint32_t, uint64_t, uint64_t, uint64_t, std::string> p2pPeerProbeSignal;
    sigslot::signal<uint32_t, uint64_t, uint64_t, uint64_t, uint64_t> p2pSendBeginSignal;
    sigslot::signal<uint16_t> p2pSwitchSignal;
    sigslot::signal<uint16_t, std::string, std::string, std::string, std::string, std::string, std::string>
        p2pStunStatSignal;
    // Each subscriber adds its figures into the record before the emit returns.
    sigslot::signal<commons::perf_counter_data&> commandQueuePerfSignal;
    sigslot::signal<commons::perf_counter_data&> eventQueuePerfSignal;
    sigslot::signal<> counterReportSignal;
    sigslot::signal<const EndpointQualityData&> endpointQualitySignal;
    sigslot::signal<uint32_t> codecFallbackSignal;
    sigslot::signal<const DataStreamEventData&> dataStreamEventSignal;
};

}  // namespace orvex::rtc
