#pragma once
// Where the engine's internal events become the application's events: the
// call context's signals, the forwarders other components call, and the
// channel state that tells a first join from a rejoin. Every event goes
// through the owned delivery (packed and run on "RtcEngineNotificationThread");
// nothing here calls the application's handler directly.
//
// Lives on the engine thread. forwardEvent6/9/10 and onMediaEngineNotice may
// be called from the media engine's threads: they touch only the delivery,
// which is fixed for the object's life and safe from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_delivery.h"
#include "sigslot.h"

namespace orvex::commons {
struct perf_counter_data;
}

namespace orvex::rtc {

class CallView;
class ITaskContext;
struct DataStreamEventData;
struct PVideoStats;
struct simple_receive_stat_data;
namespace protocol {
class PAudioReport_v4;
}
namespace signal {
struct UlnoEventData;
struct ZebEventData;
}  // namespace signal

// What the notification reads of the engine context.
class NotificationContext {
public:
    // The running call's report counters; null while the call has no reporter.
    virtual std::vector<int32_t>* callReportCounters() = 0;

protected:
    ~NotificationContext() = default;
};

class RtcEngineNotification : public sigslot::has_slots<> {
public:
    enum ChannelState : int { kLeft = 0, kJoined = 1, kRejoined = 2, kInterrupted = 3 };
    // The report counter that takes the last error or warning code.
    static constexpr size_t kLastCodeCounter = 34;

    // A null handler raises nothing; the state still changes.
    RtcEngineNotification(NotificationContext* context, IRtcEngineEventHandler* handler, bool isExHandler);
    virtual ~RtcEngineNotification();
    RtcEngineNotification(const RtcEngineNotification&) = delete;
    RtcEngineNotification& operator=(const RtcEngineNotification&) = delete;

    bool isExHandler() const;
    IRtcEngineEventHandler* getEventHandler() const;
    // The delivery queue's figures; its delay sum, count and maximum restart.
    bool getDeliveryPerfCounters(commons::perf_counter_data& out);
    void stopDelivery(bool wait);

    int channelState() const { return channelState_; }
    // While set, API-call events are not forwarded; nothing else is muted.
    bool quiet() const { return quiet_; }
    void setQuiet(bool quiet) { quiet_ = quiet; }

    // Registration in the engine context: only the call context (id 2) counts.
    void onTaskContextAdded(ITaskContext* task);
    void onTaskContextRemoved(ITaskContext* task);
    // The eleven per-call connections, from call begin to call end.
    void attach(CallView* call);
    void detach(CallView* call);
    void resetConnectionState() { channelState_ = kLeft; }

    void onApiCallExecuted(const std::string& api, int result);
    void onError(int code, const char* msg);
    void onWarning(int code, const char* msg);
    void onMediaEngineEvent(int event, const char* text);
    void onFirstRemoteVideoDecoded(uint32_t uid, int width, int height, int elapsed);
    void onLeaveChannel(const RtcStats& stats);
    void onConnectionInterrupted();
    void onConnectionLost();
    void forwardEvent6(const AudioVolumeInfo* speakers, uint32_t count, int totalVolume);
    void forwardEvent8(const RtcStats& stats);
    void forwardEvent9(const char* text, int a, int b);
    void forwardEvent10(const char* text, int a, int b);
    void forwardEvent11(uint32_t uid, int txQuality, int rxQuality);
    void forwardEvent12(int quality);
    void forwardEvent28(int status);
    void forwardEvent29(uint32_t uid, int streamId, const char* data, int length);
    void forwardEvent35(const char* data, int length);
    void onMediaEngineNotice(uint32_t) {}
    void onMessage(int, const char*) {}

    // Signal handlers.
    void onChannelJoined(int channel);
    void onUlnoEvent(const signal::UlnoEventData& event);
    void onZebEvent(const signal::ZebEventData& event);
    void onAudioReport(const protocol::PAudioReport_v4& report);
    void onVideoStats(const PVideoStats& stats);
    void onReceiveStat(bool audio, uint32_t uid, const simple_receive_stat_data& stat);
    void onFirstVideoFrame(bool local, uint32_t uid, int width, int height, int elapsed);
    void onPeerOnline(uint32_t uid, int elapsed);
    void onPeerOffline(uint32_t uid, int reason);
    void onPeerAudioMuted(uint32_t uid, bool muted);
    void onPeerVideoMuted(uint32_t uid, bool muted);
    void onPeerVideoEnabled(uint32_t uid, bool enabled);
    void onDataStreamEvent(const DataStreamEventData& event);

    // The loss figure of an audio report as a quality level, 1 to 5.
    static int audioQualityOfLoss(uint16_t lost);

private:
    void recordCode(int code);

    NotificationContext* context_;  // not owned; may be null
    std::unique_ptr<AsyncRtcEventHandler> delivery_;
    int channelState_ = kLeft;
    bool quiet_ = false;
    CallView* callContext_ = nullptr;  // not owned
};

}  // namespace orvex::rtc
