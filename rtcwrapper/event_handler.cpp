/*
 * Receives the engine's events, writes most of them to the wrapper log, and passes some on to the
 * host as an event code with a freshly allocated record. Those handlers follow one path: log, load
 * the callback, allocate, fill, call. Once the callback has been called the record belongs to the
 * host, and nothing here touches it again. The stored callback is the only state, and with none
 * set an event ends at the log.
 */
#include "event_handler.h"

#include <cstring>
#include <new>

#include "wrapper_log.h"

namespace lmorvex {
namespace {

// Constant-initialised: engines may call it before any constructor of the
// library ran, and after the last engine went.
COXEngineEventHandler gHandler;

// Stands in for a null string, which neither the %s of the log nor the strlen in CopyText could
// take.
const char* Text(const char* text) { return text ? text : ""; }

// A zero-filled record from the C++ runtime the host shares, which deletes
// it; null when no memory is left (the event is then dropped).
template <class T>
T* NewRecord() {
    // The nothrow form reports a lack of memory as null, so no exception runs back into the
    // engine's notification thread. Callers must check the result.
    return new (std::nothrow) T();
}

// The text must not be null, so callers pass it through Text first. The copy includes the
// terminator and comes from new[], so it has to be released with delete[], apart from the record
// that holds it.
char* CopyText(const char* text) {
    const size_t size = std::strlen(text) + 1;
    auto* copy = new (std::nothrow) char[size];
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

}  // namespace

COXEngineEventHandler& COXEngineEventHandler::Instance() { return gHandler; }

void COXEngineEventHandler::onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) {
    WrapperLog(" COXEngineEventHandler::onJoinChannelSuccess channel = %s && uid= %d && elapsed = %d\n",
               Text(channel), static_cast<int>(uid), elapsed);
    // Loaded once into a local, so the pointer that is checked is the one that is called even if
    // SetCallback stores null in between. It also means a callback just replaced can still receive
    // this event.
    const OrvexEventCallback callback = callback_.load();
    if (callback == nullptr) return;
    // Allocated only after the callback check, as without a callback nobody would take the record
    // over and free it.
    auto* record = NewRecord<tJoinSuccessInfo>();
    if (record == nullptr) return;
    // The record gets its own copy, so the host can keep it after this call returns, whatever
    // becomes of the engine's string.
    record->channel = CopyText(Text(channel));
    if (record->channel == nullptr) {
        // The host never sees a record without a channel name: if the copy fails, the record is
        // freed here and the event dropped.
        delete record;
        return;
    }
    record->uid = uid;
    record->elapsed = elapsed;
    callback(ORVEX_EVENT_JOIN_SUCCESS, record);
}

// Logged only, so the host gets no second join event when the engine rejoins a channel.
void COXEngineEventHandler::onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) {
    WrapperLog(" COXEngineEventHandler::onRejoinChannelSuccess channel = %s && uid= %d && elapsed = %d\n",
               Text(channel), static_cast<int>(uid), elapsed);
}

void COXEngineEventHandler::onError(int err, const char* msg) {
    WrapperLog(" COXEngineEventHandler::onError err =%d && msg = %s\n", err, Text(msg));
}

void COXEngineEventHandler::onAudioQuality(unsigned int uid, int quality, unsigned short delay,
                                           unsigned short lost) {
    WrapperLog(" COXEngineEventHandler::onAudioQuality uid =%d && qa = %d && delay = %d && lost = %d\n",
               static_cast<int>(uid), quality, static_cast<int>(delay), static_cast<int>(lost));
}

// Hands on the total volume alone; the list of speakers is not used. Unlike the other handlers it
// writes no log line.
void COXEngineEventHandler::onAudioVolumeIndication(const orvex::rtc::AudioVolumeInfo*, unsigned int,
                                                    int totalVolume) {
    const OrvexEventCallback callback = callback_.load();
    if (callback == nullptr) return;
    auto* record = NewRecord<tAudioVolumeInfo>();
    if (record == nullptr) return;
    record->totalVolume = totalVolume;
    callback(ORVEX_EVENT_AUDIO_VOLUME, record);
}

void COXEngineEventHandler::onLeaveChannel(const orvex::rtc::RtcStats& stats) {
    WrapperLog(" COXEngineEventHandler::onLeaveChannel duction = %d && uid =%d && cpuapp = %f && totalcpu = %f\n",
               static_cast<int>(stats.duration), static_cast<int>(stats.users), stats.cpuAppUsage,
               stats.cpuTotalUsage);
    const OrvexEventCallback callback = callback_.load();
    // This event has no record, so the host must expect a null pointer with this code and has
    // nothing to free.
    if (callback != nullptr) callback(ORVEX_EVENT_LEAVE_CHANNEL, nullptr);
}

void COXEngineEventHandler::onFirstLocalVideoFrame(int width, int height, int elapsed) {
    WrapperLog(" COXEngineEventHandler::onFirstLocalVideoFrame width = %d && height = %d && elapsed =%d\n", width,
               height, elapsed);
}

// The log line leaves out the uid; the host finds it in the record.
void COXEngineEventHandler::onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) {
    WrapperLog(" COXEngineEventHandler::onFirstRemoteVideoDecoded width = %d && height = %d && elapsed =%d\n", width,
               height, elapsed);
    const OrvexEventCallback callback = callback_.load();
    if (callback == nullptr) return;
    auto* record = NewRecord<tRemoteVideoInfo>();
    if (record == nullptr) return;
    record->uid = uid;
    record->width = width;
    record->height = height;
    record->elapsed = elapsed;
    callback(ORVEX_EVENT_FIRST_REMOTE_VIDEO, record);
}

void COXEngineEventHandler::onFirstRemoteVideoFrame(unsigned int uid, int width, int height, int elapsed) {
    WrapperLog(" COXEngineEventHandler::onFirstRemoteVideoFrame  uid = %u && width = %d && height = %d && elapsed =%d\n",
               uid, width, height, elapsed);
}

// Logged only, so a remote user first reaches the host through another event, such as the first
// decoded video frame.
void COXEngineEventHandler::onUserJoined(unsigned int uid, int elapsed) {
    WrapperLog(" COXEngineEventHandler::onUserJoined  uid = %u &&  elapsed =%d\n", uid, elapsed);
}

// The reason goes to the log but not into the record, so the host learns who left and not why.
void COXEngineEventHandler::onUserOffline(unsigned int uid, int reason) {
    WrapperLog(" COXEngineEventHandler::onUserOffline  uid = %u &&  reason =%d\n", uid, reason);
    const OrvexEventCallback callback = callback_.load();
    if (callback == nullptr) return;
    auto* record = NewRecord<tUserOfflineInfo>();
    if (record == nullptr) return;
    record->uid = uid;
    callback(ORVEX_EVENT_USER_OFFLINE, record);
}

void COXEngineEventHandler::onUserMuteVideo(unsigned int uid, bool muted) {
    // Reduced to 0 or 1 once, so both log lines and the record's byte carry the same value.
    const int flag = muted ? 1 : 0;
    WrapperLog(" COXEngineEventHandler::onUserMuteVideo uid = %d && mute = %d \n", static_cast<int>(uid), flag);
    const OrvexEventCallback callback = callback_.load();
    if (callback == nullptr) return;
    auto* record = NewRecord<tUserMuteVideoInfo>();
    if (record == nullptr) return;
    record->uid = uid;
    record->muted = static_cast<unsigned char>(flag);
    // The repeated line appears only when a callback is set and the record was made, so in the log
    // it marks an event about to be delivered.
    WrapperLog(" COXEngineEventHandler::onUserMuteVideo uid = %d && mute = %d \n", static_cast<int>(uid), flag);
    callback(ORVEX_EVENT_USER_MUTE_VIDEO, record);
}

// This event and the two after it end at the log and have no code for the host.
void COXEngineEventHandler::onCameraReady() { WrapperLog(" COXEngineEventHandler::onCameraReady \n"); }

void COXEngineEventHandler::onVideoStopped() { WrapperLog(" COXEngineEventHandler::onVideoStopped \n"); }

void COXEngineEventHandler::onConnectionLost() { WrapperLog(" COXEngineEventHandler::onConnectionLost \n"); }

}  // namespace lmorvex
