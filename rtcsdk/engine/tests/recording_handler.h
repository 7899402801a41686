/*
 * Turns engine callbacks into short text lines, so that a test can compare a whole sequence of
 * events with a list of strings. The callbacks append on the delivery thread while the test thread
 * collects, and one mutex guards both the lines and the flush count. To collect, take() sends a
 * marked status event through the same notification and sleeps until the callback has counted it.
 * This relies on events being delivered in the order they were raised, and on the notification
 * passed in being the one that feeds this handler.
 */
#pragma once
// An extended event handler that records every event it is given on the
// delivery thread as one text line, and a way to wait until everything
// raised before a point has been delivered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine_notification.h"
#include "rtc_event_handler.h"

// Tests compare these lines literally, so a changed format breaks their expectations. A line is a
// short name with its arguments, as in "api(rtc.q,0)"; payloads such as the speaker list, the
// leave statistics and stream bytes are left out.
class RecordingHandler : public orvex::rtc::IRtcEngineEventHandlerEx {
public:
    using RtcStats = orvex::rtc::RtcStats;

    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        add("join(" + s(channel) + "," + n(uid) + "," + n(elapsed) + ")");
    }
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        add("rejoin(" + s(channel) + "," + n(uid) + "," + n(elapsed) + ")");
    }
    void onWarning(int warn, const char* msg) override { add("warning(" + n(warn) + "," + s(msg) + ")"); }
    void onError(int err, const char* msg) override { add("error(" + n(err) + "," + s(msg) + ")"); }
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override {
        add("audioQuality(" + n(uid) + "," + n(quality) + "," + n(delay) + "," + n(lost) + ")");
    }
    void onAudioVolumeIndication(const orvex::rtc::AudioVolumeInfo*, unsigned int count, int total) override {
        add("volume(" + n(count) + "," + n(total) + ")");
    }
    void onLeaveChannel(const RtcStats&) override { add("leave"); }
    void onMediaEngineMessage(const char* text, int a, int b) override {
        add("message(" + s(text) + "," + n(a) + "," + n(b) + ")");
    }
    void onMediaEngineMessage2(const char* text, int a, int b) override {
        add("message2(" + s(text) + "," + n(a) + "," + n(b) + ")");
    }
    void onLastmileQuality(int quality) override { add("lastmile(" + n(quality) + ")"); }
    // Quality grades arrive at every statistics tick; kept only when asked for.
    void onNetworkQuality(unsigned int uid, int tx, int rx) override {
        if (recordNetworkQuality) add("networkQuality(" + n(uid) + "," + n(tx) + "," + n(rx) + ")");
    }
    // Atomic because the test thread sets it while the delivery thread reads it without the mutex.
    std::atomic<bool> recordNetworkQuality{false};
    void onUserJoined(unsigned int uid, int elapsed) override { add("userJoined(" + n(uid) + "," + n(elapsed) + ")"); }
    void onUserOffline(unsigned int uid, int reason) override {
        add("userOffline(" + n(uid) + "," + n(reason) + ")");
    }
    void onUserEnableVideo(unsigned int uid, bool enabled) override {
        // The bool widens to a number, so the line ends in 1 or 0.
        add("enableVideo(" + n(uid) + "," + n(enabled) + ")");
    }
    void onApiCallExecuted(const char* api, int err) override { add("api(" + s(api) + "," + n(err) + ")"); }
    void onLocalVideoStats(const orvex::rtc::LocalVideoStats& st) override {
        add("localVideo(" + n(st.sentBitrate) + "," + n(st.sentFrameRate) + ")");
    }
    void onRemoteVideoStats(const orvex::rtc::RemoteVideoStats& st) override {
        add("remoteVideo(" + n(st.uid) + "," + n(st.valueA) + "," + n(st.valueD) + "," + n(st.valueE) + "," +
            n(st.receivedBitrate) + "," + n(st.receivedFrameRate) + ")");
    }
    void onCameraReady() override { add("cameraReady"); }
    void onConnectionInterrupted() override { add("interrupted"); }
    void onConnectionLost() override { add("lost"); }
    void onRecordingServiceStatus(int status) override {
        // The mark is counted and never recorded, so it cannot show up among the lines a test
        // compares.
        if (status == kFlushMark) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++flushes_;
            changed_.notify_all();
            return;
        }
        add("recording(" + n(status) + ")");
    }
    void onStreamMessage(unsigned int uid, unsigned short streamId, const char*, unsigned int length) override {
        add("stream(" + n(uid) + "," + n(streamId) + "," + n(length) + ")");
    }
    void onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached) override {
        add("streamError(" + n(uid) + "," + n(streamId) + "," + n(code) + "," + n(missed) + "," + n(cached) + ")");
    }
    void onMediaEngineLoadSuccess() override { add("mediaEngineLoaded"); }
    void onAudioTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override {
        add("audioTransport(" + n(uid) + "," + n(delay) + "," + n(lost) + ")");
    }
    void onVideoTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override {
        add("videoTransport(" + n(uid) + "," + n(delay) + "," + n(lost) + ")");
    }

    // Raises a mark behind everything raised so far, waits for it, and hands
    // back (and forgets) what was delivered before it.
    std::vector<std::string> take(orvex::rtc::RtcEngineNotification& notification) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Worked out before the mark is raised: with 2 flushes so far the target is 3. Only one
        // thread may collect at a time, since two would wait for the same number and the first
        // mark would release both.
        const int target = flushes_ + 1;
        // Released before calling into the notification, because the callback needs this mutex to
        // count the mark.
        lock.unlock();
        notification.forwardEvent28(kFlushMark);
        lock.lock();
        // The condition is tested before sleeping, so a mark that arrived before the wait began is
        // not missed.
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return flushes_ >= target; })) {
            // A line no event produces makes the caller's comparison fail with a readable reason
            // instead of hanging. The recorded events stay stored.
            return {"<delivery timed out>"};
        }
        std::vector<std::string> out;
        out.swap(events_);
        return out;
    }

private:
    // Must differ from any status a test wants to see, as a status with this value is swallowed.
    static constexpr int kFlushMark = -424242;

    static std::string n(long long v) { return std::to_string(v); }
    // A null pointer cannot be made into a std::string, so it is written as the word null.
    static std::string s(const char* t) { return t ? t : "null"; }
    void add(std::string line) {
        // Takes the mutex itself, and the mutex is not recursive, so a caller must not already
        // hold it.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(line));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    int flushes_ = 0;
};
