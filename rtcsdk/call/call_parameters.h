/*
 * Gathers a call's settings in one object that is reached from two sides: call code reads a member
 * directly, while the registry finds the same cell by its key. The member's type decides what a
 * set does: store the value, store it and run a sink, let a filter judge it first, append to a
 * list, or only fire an action. Initial values are stored without running a handler, so a
 * component that binds one must read the current value itself. The registry must outlive this
 * object, because each cell unregisters its key on destruction.
 */
#pragma once
// The call's "rtc." parameter cells, 40 in four groups (audio, video,
// transport, quality), each registering its key while it is built, in this
// order. Handlers are bound by the call context and by per-call components;
// a cell without one only stores its value.
//
// Lives on the engine thread with its call context.
#include <list>
#include <string>

#include "json_wrapper.h"
#include "parameter_helpers.h"

namespace orvex::rtc {

// Cannot be copied or moved, because the registry is given the address of each cell.
class CallParameters {
public:
    // Members are built in the order of their declarations, not of this list, so a new cell
    // belongs at the same place in both. The 10000 of connectionLostPeriod repeats
    // CallManager::kDefaultConnectionLostPeriodMs; change the two together.
    explicit CallParameters(ParameterRegistry& registry)
        : audioMuteMe(registry, "rtc.audio.mute_me", false),
          audioMutePeers(registry, "rtc.audio.mute_peers", false),
          audioMutePeer(registry, "rtc.audio.mute_peer"),
          audioCodec(registry, "rtc.audio.codec", std::string()),
          audioDtx(registry, "rtc.audio.dtx", 2),
          audioFramesPerPacket(registry, "rtc.audio.frames_per_packet", -1),
          audioInterleavesPerPacket(registry, "rtc.audio.interleaves_per_packet", -1),
          audioMinPlayoutDelay(registry, "rtc.audio.min_playout_delay", 100),
          audioMaxPlayoutDelay(registry, "rtc.audio.max_playout_delay", -1),
          videoMuteMe(registry, "rtc.video.mute_me", false),
          videoMutePeers(registry, "rtc.video.mute_peers", false),
          videoMutePeer(registry, "rtc.video.mute_peer"),
          videoCapture(registry, "rtc.video.capture", true),
          videoEnabled(registry, "rtc.video.enabled", false),
          videoPreview(registry, "rtc.video.preview", false),
          videoBitrateLimit(registry, "rtc.video.bitrate_limit", -1),
          videoProfile(registry, "rtc.video.profile", 30, true),
          videoCodec(registry, "rtc.video.codec", std::string()),
          videoMinPlayoutDelay(registry, "rtc.video.min_playout_delay", 500),
          videoMaxPlayoutDelay(registry, "rtc.video.max_playout_delay", -1),
          connectionLostPeriod(registry, "rtc.connection_lost_period", 10000),
          peerOfflinePeriod(registry, "rtc.peer.offline_period", 10000),
          channelMode(registry, "rtc.channel_mode", 0),
          ulnoPort(registry, "rtc.ulno_port", 0),
          zebPort(registry, "rtc.zeb_port", 4001),
          lastmileTest(registry, "rtc.lastmile_test", false),
          ulnoList(registry, "rtc.ulno_list"),
          zebList(registry, "rtc.zeb_list"),
          iceList(registry, "rtc.ice_list"),
          renewChannelKey(registry, "rtc.renew_channel_key"),
          netob(registry, "rtc.netob", commons::cjson::JsonWrapper()),
          iceList2(registry, "rtc.ice_list2", commons::cjson::JsonWrapper()),
          resend(registry, "rtc.resend", true),
          audioQualityIndication(registry, "rtc.audio_quality_indication", true),
          transportQualityIndication(registry, "rtc.transport_quality_indication", false),
          compatibleMode(registry, "rtc.compatible_mode", true),
          clientType(registry, "rtc.client_type", 1),
          channelProfile(registry, "rtc.channel_profile", 0),
          encryptionMasterKey(registry, "rtc.encryption.master_key", std::string()),
          encryptionMode(registry, "rtc.encryption.mode", std::string()) {}

    // 9 audio, 11 video, 13 transport and 7 quality cells; the number is written by hand and has
    // to follow when a cell is added or removed.
    static constexpr int kCellCount = 40;

    // Audio.
    ParameterHelperWithSink<bool> audioMuteMe;
    ParameterHelperWithSink<bool> audioMutePeers;
    // Stores nothing, so the state of single peers has to be kept by whoever binds the sink.
    TriggerParameterHelperWithSink<commons::cjson::JsonWrapper> audioMutePeer;
    ParameterHelper<std::string> audioCodec;
    ParameterHelper<int> audioDtx;
    ParameterHelper<int> audioFramesPerPacket;
    ParameterHelper<int> audioInterleavesPerPacket;
    ParameterHelper<int> audioMinPlayoutDelay;
    ParameterHelper<int> audioMaxPlayoutDelay;
    // Video.
    ParameterHelperWithSink<bool> videoMuteMe;
    ParameterHelperWithSink<bool> videoMutePeers;
    TriggerParameterHelperWithSink<commons::cjson::JsonWrapper> videoMutePeer;
    ParameterHelperWithSink<bool> videoCapture;
    ParameterHelperWithSink<bool> videoEnabled;
    ParameterHelperWithSink<bool> videoPreview;
    ParameterHelper<int> videoBitrateLimit;
    // Set and read as a pair such as [30, true]; a bare 30 is refused with -2.
    ParameterHelperWithFilter2<int, bool> videoProfile;
    ParameterHelperWithSink<std::string> videoCodec;
    ParameterHelper<int> videoMinPlayoutDelay;
    ParameterHelper<int> videoMaxPlayoutDelay;
    // Transport.
    ParameterHelper<int> connectionLostPeriod;
    ParameterHelper<int> peerOfflinePeriod;
    ParameterHelper<int> channelMode;
    ParameterHelper<unsigned short> ulnoPort;
    ParameterHelper<unsigned short> zebPort;
    ParameterHelperWithSink<bool> lastmileTest;
    // The three lists only grow: setting the same text twice leaves it in twice.
    ListParameterHelper<std::list<std::string>> ulnoList;
    ListParameterHelper<std::list<std::string>> zebList;
    ListParameterHelper<std::list<std::string>> iceList;
    TriggerParameterHelperWithSink<std::string> renewChannelKey;
    JsonParameterHelper netob;
    // Unlike iceList, a set here replaces the earlier value and takes JSON of any type.
    JsonParameterHelper iceList2;
    ParameterHelper<bool> resend;
    // Quality.
    ParameterHelper<bool> audioQualityIndication;
    ParameterHelper<bool> transportQualityIndication;
    ParameterHelper<bool> compatibleMode;
    ParameterHelper<int> clientType;
    ParameterHelperWithSink<int> channelProfile;
    ParameterHelper<std::string> encryptionMasterKey;
    // A filter can refuse a mode before it is stored, whereas encryptionMasterKey takes any
    // string.
    ParameterHelperWithFilter<std::string> encryptionMode;
};

}  // namespace orvex::rtc
