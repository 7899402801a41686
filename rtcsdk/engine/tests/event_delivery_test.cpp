/*
 * Raises engine events on the test's thread and checks what reaches the application's handler on
 * the notification thread. The handlers turn each call into a line of text in a shared Recorder;
 * the tests wait on it and compare whole lists, so order and count are checked along with values.
 * The table from everyEvent() drives the delivery test and, through BufferTap, the buffer test
 * that feeds dispatchRtcEvent directly. A Gate holds a callback in place for the tests of a full
 * queue and of teardown. Where a test has a delivery object, the recorder and handler are created
 * before it and must outlive it.
 */
#include "event_delivery.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "system_helpers.h"

using namespace orvex::rtc;

namespace {

// An upper limit, not a delay: the waits end as soon as their condition holds, so just a failing
// test takes this long.
constexpr auto kGenerousWait = std::chrono::seconds(30);

// The quotes keep an empty text, shown as '', apart from a null pointer, shown as null.
std::string text(const char* s) { return s ? std::string("'") + s + "'" : "null"; }

// Joins the fields in a fixed order that the expected strings repeat. The two CPU figures are
// printed with six decimals, so a zero reads 0.000000.
std::string stats(const RtcStats& s) {
    return std::to_string(s.duration) + "," + std::to_string(s.txBytes) + "," + std::to_string(s.rxBytes) + "," +
           std::to_string(s.txKBitRate) + "," + std::to_string(s.rxKBitRate) + "," + std::to_string(s.users) + "," +
           std::to_string(s.cpuAppUsage) + "," + std::to_string(s.cpuTotalUsage);
}

// Builds the line that tests compare. The fold over the comma operator runs left to right, so
// arguments keep their order: call("onError", n(5), text(nullptr)) gives "onError(5,null)".
template <class... T>
std::string call(const char* name, const T&... args) {
    std::string out = std::string(name) + "(";
    bool first = true;
    ((out += (first ? "" : ","), out += args, first = false), ...);
    return out + ")";
}

// Going through long long keeps both signs right: 4294967295 from an unsigned id stays positive
// and -5 stays negative. A bool comes out as 1 or 0.
std::string n(long long v) { return std::to_string(v); }

// Records every call on the delivery thread: what was called, the event ids
// offered to onEvent, and the name of the thread.
class Recorder {
public:
    // Runs on the thread that delivers the call, because both names are asked of the current
    // thread. The three lists grow under one lock, so entry i of each belongs to the same call.
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(line));
        threadNames_.push_back(orvex::commons::get_thread_name());
        // Linux thread names take at most 16 bytes with the terminator, so 32 leave room, and the
        // zero fill keeps the text terminated.
        char system[32] = {};
        pthread_getname_np(pthread_self(), system, sizeof(system));
        systemNames_.push_back(system);
        changed_.notify_all();
    }
    // Does not wake waiters, as both waits look at calls_ alone. A test that reads the ids first
    // waits for a call recorded after them.
    void addEvent(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(id);
    }
    // Waits for at least this many calls and returns false on timeout. Further calls may still
    // arrive, so the tests then compare the full list.
    bool waitCalls(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] { return calls_.size() >= count; });
    }
    // Searches the whole history on each wake-up, so a line recorded before the wait began is
    // found at once.
    bool waitFor(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] {
            for (const auto& c : calls_) {
                if (c == line) return true;
            }
            return false;
        });
    }
    // Returns a copy made under the lock, so a test can compare it while the delivery thread is
    // still appending.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<int> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> threadNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadNames_;
    }
    std::vector<std::string> systemNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return systemNames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::vector<int> events_;
    std::vector<std::string> threadNames_;
    std::vector<std::string> systemNames_;
};

// The application's plain handler.
class PlainHandler : public IRtcEngineEventHandler {
public:
    explicit PlainHandler(Recorder& r) : r_(r) {}
    void onError(int err, const char* msg) override { r_.add(call("onError", n(err), text(msg))); }
    void onCameraReady() override { r_.add("onCameraReady()"); }
    // Records the call before running the hook. The line is therefore in the list even while the
    // hook blocks, and it comes before anything the hook records itself.
    void onUserOffline(unsigned int uid, int reason) override {
        r_.add(call("onUserOffline", n(uid), n(reason)));
        if (onOffline) onOffline(uid);
    }
    std::function<void(unsigned int)> onOffline;  // runs inside the callback

private:
    Recorder& r_;
};

// The application's extended handler, recording every slot.
class ExHandler : public IRtcEngineEventHandlerEx {
public:
    explicit ExHandler(Recorder& r) : r_(r) {}

    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        r_.add(call("onJoinChannelSuccess", text(channel), n(uid), n(elapsed)));
    }
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        r_.add(call("onRejoinChannelSuccess", text(channel), n(uid), n(elapsed)));
    }
    void onWarning(int warn, const char* msg) override { r_.add(call("onWarning", n(warn), text(msg))); }
    void onError(int err, const char* msg) override { r_.add(call("onError", n(err), text(msg))); }
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override {
        r_.add(call("onAudioQuality", n(uid), n(quality), n(delay), n(lost)));
    }
    void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int count, int total) override {
        // A null list is shown as null, and the loop condition then keeps it from being read
        // whatever the count says. Entries are parted by spaces, as commas part the arguments:
        // "1:10 4294967295:20".
        std::string list = speakers ? "" : "null";
        for (unsigned int i = 0; speakers && i < count; ++i) {
            list += (i ? " " : "") + n(speakers[i].uid) + ":" + n(speakers[i].volume);
        }
        r_.add(call("onAudioVolumeIndication", list, n(count), n(total)));
    }
    void onLeaveChannel(const RtcStats& s) override { r_.add(call("onLeaveChannel", stats(s))); }
    void onRtcStats(const RtcStats& s) override { r_.add(call("onRtcStats", stats(s))); }
    void onMediaEngineMessage(const char* t, int a, int b) override {
        r_.add(call("onMediaEngineMessage", text(t), n(a), n(b)));
    }
    void onMediaEngineMessage2(const char* t, int a, int b) override {
        r_.add(call("onMediaEngineMessage2", text(t), n(a), n(b)));
    }
    void onNetworkQuality(unsigned int uid, int tx, int rx) override {
        r_.add(call("onNetworkQuality", n(uid), n(tx), n(rx)));
    }
    void onLastmileQuality(int quality) override { r_.add(call("onLastmileQuality", n(quality))); }
    void onFirstLocalVideoFrame(int w, int h, int elapsed) override {
        r_.add(call("onFirstLocalVideoFrame", n(w), n(h), n(elapsed)));
    }
    void onFirstRemoteVideoDecoded(unsigned int uid, int w, int h, int elapsed) override {
        r_.add(call("onFirstRemoteVideoDecoded", n(uid), n(w), n(h), n(elapsed)));
    }
    void onFirstRemoteVideoFrame(unsigned int uid, int w, int h, int elapsed) override {
        r_.add(call("onFirstRemoteVideoFrame", n(uid), n(w), n(h), n(elapsed)));
    }
    void onUserJoined(unsigned int uid, int elapsed) override { r_.add(call("onUserJoined", n(uid), n(elapsed))); }
    void onUserOffline(unsigned int uid, int reason) override {
        r_.add(call("onUserOffline", n(uid), n(reason)));
        if (onOffline) onOffline(uid);
    }
    void onUserMuteAudio(unsigned int uid, bool muted) override { r_.add(call("onUserMuteAudio", n(uid), n(muted))); }
    void onUserMuteVideo(unsigned int uid, bool muted) override { r_.add(call("onUserMuteVideo", n(uid), n(muted))); }
    void onUserEnableVideo(unsigned int uid, bool on) override { r_.add(call("onUserEnableVideo", n(uid), n(on))); }
    void onApiCallExecuted(const char* api, int err) override { r_.add(call("onApiCallExecuted", text(api), n(err))); }
    void onLocalVideoStats(const LocalVideoStats& s) override {
        r_.add(call("onLocalVideoStats", n(s.sentBitrate), n(s.sentFrameRate)));
    }
    void onRemoteVideoStats(const RemoteVideoStats& s) override {
        r_.add(call("onRemoteVideoStats", n(s.uid), n(s.valueA), n(s.valueD), n(s.valueE), n(s.receivedBitrate),
                    n(s.receivedFrameRate)));
    }
    void onCameraReady() override { r_.add("onCameraReady()"); }
    void onVideoStopped() override { r_.add("onVideoStopped()"); }
    void onConnectionLost() override { r_.add("onConnectionLost()"); }
    void onConnectionInterrupted() override { r_.add("onConnectionInterrupted()"); }
    void onRecordingServiceStatus(int status) override { r_.add(call("onRecordingServiceStatus", n(status))); }
    void onStreamMessage(unsigned int uid, unsigned short streamId, const char* data, unsigned int length) override {
        // Builds the text from data and length, so the bytes need no terminator and may contain
        // zeros.
        r_.add(call("onStreamMessage", n(uid), n(streamId), data ? "'" + std::string(data, length) + "'" : "null",
                    n(length)));
    }
    void onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached) override {
        r_.add(call("onStreamMessageError", n(uid), n(streamId), n(code), n(missed), n(cached)));
    }
    void onMediaEngineLoadSuccess() override { r_.add("onMediaEngineLoadSuccess()"); }
    void onMediaEngineStartCallSuccess() override { r_.add("onMediaEngineStartCallSuccess()"); }
    void onAudioTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override {
        r_.add(call("onAudioTransportQuality", n(uid), n(delay), n(lost)));
    }
    void onVideoTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override {
        r_.add(call("onVideoTransportQuality", n(uid), n(delay), n(lost)));
    }
    void onRawMessage(const char* data, int length) override {
        r_.add(call("onRawMessage", "'" + std::string(data, static_cast<size_t>(length)) + "'", n(length)));
    }
    // Notes the id and returns true just for the id set in consume. True tells the dispatcher that
    // the event is dealt with, and the matching slot is then not called.
    bool onEvent(int id, const std::string*) override {
        r_.addEvent(id);
        return id == consume;
    }

    // The default 0 matches no id in the event table, so a test that leaves it alone gets the slot
    // call for each event.
    int consume = 0;
    std::function<void(unsigned int)> onOffline;

private:
    Recorder& r_;
};

// One row: the id offered to onEvent, the action that raises the event, and the line the recorder
// should hold. The action takes the interface, so the same row can drive an AsyncRtcEventHandler
// or a BufferTap.
struct EventCase {
    int id;
    std::function<void(IRtcEngineEventHandlerEx&)> raise;
    std::string delivered;
};

// The second uid is the largest 32-bit value; it would show up as -1 if it were handled as a
// signed number on the way.
const AudioVolumeInfo kSpeakers[] = {{1, 10}, {0xFFFFFFFF, 20}};

// Slot n of the packing side, and the call the application sees.
std::vector<EventCase> everyEvent() {
    // Values near the limits of their types reveal narrowing: 4000000000 does not fit a signed
    // 32-bit integer, and 65535 is the largest 16-bit value.
    RtcStats s;
    s.duration = 61;
    s.txBytes = 4000000000u;
    s.rxBytes = 3;
    s.txKBitRate = 65535;
    s.rxKBitRate = 5;
    s.users = 2;
    s.cpuAppUsage = 12.5;  // not carried
    s.cpuTotalUsage = 50;
    // What the handler should see for the record above: the first six fields unchanged and both
    // CPU figures as zero, though 12.5 and 50 were set.
    const std::string zeroCpu = "61,4000000000,3,65535,5,2,0.000000,0.000000";
    // Some ids occur twice: 13001 stands for both join and rejoin, 1101 for both audio and video
    // transport quality, so the id alone does not decide which slot is called. The two stats rows
    // capture s by value because they run after this function has returned.
    return {
        {13001, [](auto& h) { h.onJoinChannelSuccess("room", 7, 120); }, "onJoinChannelSuccess('room',7,120)"},
        {13001, [](auto& h) { h.onRejoinChannelSuccess("room", 7, -5); }, "onRejoinChannelSuccess('room',7,-5)"},
        {102, [](auto& h) { h.onWarning(1020, "w"); }, "onWarning(1020,'w')"},
        {101, [](auto& h) { h.onError(-17, "e"); }, "onError(-17,'e')"},
        {1102, [](auto& h) { h.onAudioQuality(5, 3, 40, 65535); }, "onAudioQuality(5,3,40,65535)"},
        {14001, [](auto& h) { h.onAudioVolumeIndication(kSpeakers, 2, 30); },
         "onAudioVolumeIndication(1:10 4294967295:20,2,30)"},
        {13006, [s](auto& h) { h.onLeaveChannel(s); }, "onLeaveChannel(" + zeroCpu + ")"},
        {13010, [s](auto& h) { h.onRtcStats(s); }, "onRtcStats(" + zeroCpu + ")"},
        {1105, [](auto& h) { h.onMediaEngineMessage("m1", -1, 2); }, "onMediaEngineMessage('m1',-1,2)"},
        {1107, [](auto& h) { h.onMediaEngineMessage2("m2", 3, -4); }, "onMediaEngineMessage2('m2',3,-4)"},
        {13007, [](auto& h) { h.onNetworkQuality(0, 6, -1); }, "onNetworkQuality(0,6,-1)"},
        {13017, [](auto& h) { h.onLastmileQuality(4); }, "onLastmileQuality(4)"},
        {14005, [](auto& h) { h.onFirstLocalVideoFrame(640, 480, 33); }, "onFirstLocalVideoFrame(640,480,33)"},
        {14007, [](auto& h) { h.onFirstRemoteVideoDecoded(9, 320, 240, 44); },
         "onFirstRemoteVideoDecoded(9,320,240,44)"},
        {14002, [](auto& h) { h.onFirstRemoteVideoFrame(9, 320, 240, 55); }, "onFirstRemoteVideoFrame(9,320,240,55)"},
        {13013, [](auto& h) { h.onUserJoined(9, 66); }, "onUserJoined(9,66)"},
        {13008, [](auto& h) { h.onUserOffline(4294967295u, 1); }, "onUserOffline(4294967295,1)"},
        {13014, [](auto& h) { h.onUserMuteAudio(9, true); }, "onUserMuteAudio(9,1)"},
        {13015, [](auto& h) { h.onUserMuteVideo(9, false); }, "onUserMuteVideo(9,0)"},
        {13016, [](auto& h) { h.onUserEnableVideo(9, true); }, "onUserEnableVideo(9,1)"},
        {1106, [](auto& h) { h.onApiCallExecuted("rtc.api.set", 17); }, "onApiCallExecuted('rtc.api.set',17)"},
        {14003, [](auto& h) { h.onLocalVideoStats({500, 15}); }, "onLocalVideoStats(500,15)"},
        {14004, [](auto& h) { h.onRemoteVideoStats({9, 1, 2, 3, 400, 24}); }, "onRemoteVideoStats(9,1,2,3,400,24)"},
        {1005, [](auto& h) { h.onCameraReady(); }, "onCameraReady()"},
        {1007, [](auto& h) { h.onVideoStopped(); }, "onVideoStopped()"},
        {14008, [](auto& h) { h.onConnectionLost(); }, "onConnectionLost()"},
        {14010, [](auto& h) { h.onConnectionInterrupted(); }, "onConnectionInterrupted()"},
        {14011, [](auto& h) { h.onRecordingServiceStatus(2); }, "onRecordingServiceStatus(2)"},
        {14009, [](auto& h) { h.onStreamMessage(9, 65535, "hello", 5); }, "onStreamMessage(9,65535,'hello',5)"},
        {14012, [](auto& h) { h.onStreamMessageError(9, 3, 117, 4, 5); }, "onStreamMessageError(9,3,117,4,5)"},
        {1002, [](auto& h) { h.onMediaEngineLoadSuccess(); }, "onMediaEngineLoadSuccess()"},
        {1006, [](auto& h) { h.onMediaEngineStartCallSuccess(); }, "onMediaEngineStartCallSuccess()"},
        {1101, [](auto& h) { h.onAudioTransportQuality(9, 100, 3); }, "onAudioTransportQuality(9,100,3)"},
        {1101, [](auto& h) { h.onVideoTransportQuality(9, 200, 4); }, "onVideoTransportQuality(9,200,4)"},
        {14000, [](auto& h) { h.onRawMessage("raw", 3); }, "onRawMessage('raw',3)"},
    };
}

// Catches the buffers that the packing slots produce.
class BufferTap : public StreamRtcEventHandler {
public:
    BufferTap() : StreamRtcEventHandler(nullptr, false) {}
    // Takes the place of delivery: it keeps the id and a copy of the payload side by side, so
    // ids[i] belongs to buffers[i]. An event without a payload is stored as the text "(null)",
    // which sets it apart from an empty buffer.
    bool onEvent(int id, const std::string* payload) override {
        ids.push_back(id);
        buffers.push_back(payload ? *payload : std::string("(null)"));
        return true;
    }
    std::vector<int> ids;
    std::vector<std::string> buffers;
};

// Prints two digits for each byte. Reading the bytes as unsigned char matters: 0xFF gives indexes
// 15 and 15, while a negative char would index before the table.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A gate a callback waits at until the test opens it.
class Gate {
public:
    // Reports its arrival before it waits, and the wait releases the mutex so that open() can get
    // in. There is no time limit here; only open() ends the wait.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Once this returns true, the callback is known to be running and no longer waiting in the
    // queue, which the tests rely on before they queue more events.
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [this] { return entered_; });
    }
    // The gate stays open from then on. A callback that arrives later finds the condition true and
    // passes straight through.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(EngineEventDeliveryTest, EveryEventArrivesWithItsValuesOnTheNotificationThread) {
    Recorder recorder;
    ExHandler app(recorder);
    // The second argument tells the delivery side that the handler is an extended one. With false,
    // the extended events and the onEvent offer would be left out.
    AsyncRtcEventHandler delivery(&app, true);
    const auto cases = everyEvent();
    std::vector<std::string> expected;
    std::vector<int> ids;
    // Raises the whole table without waiting in between, so the comparison below also proves that
    // events are delivered in the order they were raised.
    for (const auto& c : cases) {
        c.raise(delivery);
        expected.push_back(c.delivered);
        ids.push_back(c.id);
    }
    ASSERT_TRUE(recorder.waitCalls(expected.size()));
    EXPECT_EQ(recorder.calls(), expected);
    EXPECT_EQ(recorder.events(), ids);
    // The library keeps the full name, while Linux holds 15 characters, so the 27-character name
    // is cut to "RtcEngineNotifi" on the system side.
    for (const auto& name : recorder.threadNames()) EXPECT_EQ(name, "RtcEngineNotificationThread");
    for (const auto& name : recorder.systemNames()) EXPECT_EQ(name, "RtcEngineNotifi");
}

TEST(EngineEventDeliveryTest, BuffersAreLaidOutFieldByField) {
    BufferTap tap;
    RtcStats s;
    s.duration = 1;
    s.txBytes = 2;
    s.rxBytes = 3;
    s.txKBitRate = 4;
    s.rxKBitRate = 5;
    s.users = 6;
    s.cpuAppUsage = 99;
    tap.onUserOffline(0x01020304, 1);
    tap.onRtcStats(s);
    tap.onAudioVolumeIndication(kSpeakers, 2, 7);
    tap.onAudioVolumeIndication(nullptr, 5, 7);
    tap.onError(3, nullptr);
    tap.onConnectionLost();
    tap.onRawMessage(nullptr, 3);  // nothing to carry: not raised
    tap.onRawMessage("x", 0);
    EXPECT_EQ(tap.ids, (std::vector<int>{13008, 13010, 14001, 14001, 101, 14008}));
    EXPECT_EQ(tap.buffers.size(), 6u);
    // Numbers are stored low byte first, and the leading two bytes give the length of the whole
    // buffer, themselves included. In the first row 0A 00 is 10 bytes: 2 for the length, 4 for uid
    // 0x01020304 as 04 03 02 01, and 4 for the reason. The third row has 24 bytes: length, total
    // 7, a two-byte count of 2 and two speakers of 8 bytes. With a null list the count 5 becomes
    // 0. The 99 set as cpuAppUsage appears nowhere.
    const char* expected[] = {
        "0A 00 04 03 02 01 01 00 00 00",
        "22 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 06 00 00 00",
        "18 00 07 00 00 00 02 00 01 00 00 00 0A 00 00 00 FF FF FF FF 14 00 00 00",
        "08 00 07 00 00 00 00 00",
        "08 00 03 00 00 00 00 00",
    };
    for (size_t i = 0; i < 5 && i < tap.buffers.size(); ++i) EXPECT_EQ(hex(tap.buffers[i]), expected[i]) << i;
    EXPECT_EQ(tap.buffers[5], "(null)");
}

TEST(EngineEventDeliveryTest, APlainHandlerNeverSeesTheExtendedEvents) {
    Recorder recorder;
    PlainHandler app(recorder);
    AsyncRtcEventHandler delivery(&app, false);
    delivery.onMediaEngineLoadSuccess();
    delivery.onMediaEngineStartCallSuccess();
    delivery.onAudioTransportQuality(1, 2, 3);
    delivery.onVideoTransportQuality(1, 2, 3);
    delivery.onRawMessage("raw", 3);
    // Acts as an end marker: events arrive in order, so once this one is recorded, a call for any
    // of the earlier five would already be in the list.
    delivery.onCameraReady();
    ASSERT_TRUE(recorder.waitFor("onCameraReady()"));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"onCameraReady()"});

    // The dispatcher accepts them (true) without a call; an unknown id is false.
    for (int id : {1002, 1006, 100, 1104}) EXPECT_TRUE(dispatchRtcEvent(&app, false, id, nullptr)) << id;
    BufferTap tap;
    tap.onAudioTransportQuality(1, 2, 3);
    tap.onRawMessage("raw", 3);
    EXPECT_TRUE(dispatchRtcEvent(&app, false, 1101, &tap.buffers[0]));
    EXPECT_TRUE(dispatchRtcEvent(&app, false, 14000, &tap.buffers[1]));
    EXPECT_FALSE(dispatchRtcEvent(&app, false, 9999, nullptr));
    EXPECT_FALSE(dispatchRtcEvent(nullptr, false, 1005, nullptr));
    // The direct dispatches above call the handler before they return, so no wait is needed to see
    // that the count has stayed at one.
    EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST(EngineEventDeliveryTest, AnExtendedHandlerCanConsumeAnEvent) {
    Recorder recorder;
    ExHandler app(recorder);
    // The handler claims the user-offline event in onEvent, so its slot must stay silent, while
    // the camera event that follows must still come through.
    app.consume = 13008;
    AsyncRtcEventHandler delivery(&app, true);
    delivery.onUserOffline(9, 0);
    delivery.onCameraReady();
    ASSERT_TRUE(recorder.waitFor("onCameraReady()"));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"onCameraReady()"});
    // Both ids were offered to onEvent, which shows that the first event was delivered and then
    // consumed, not lost.
    EXPECT_EQ(recorder.events(), (std::vector<int>{13008, 1005}));
}

TEST(EngineEventDeliveryTest, EmptyTextsListsAndStreamMessages) {
    Recorder recorder;
    ExHandler app(recorder);
    AsyncRtcEventHandler delivery(&app, true);
    delivery.onError(5, nullptr);
    delivery.onError(6, "");
    delivery.onWarning(7, nullptr);
    delivery.onWarning(8, "");
    delivery.onApiCallExecuted("", 0);
    delivery.onAudioVolumeIndication(nullptr, 3, 0);
    delivery.onAudioVolumeIndication(kSpeakers, 0, 5);
    delivery.onStreamMessage(9, 1, "", 0);
    delivery.onStreamMessage(9, 2, nullptr, 0);
    // Null and empty texts both arrive as null for errors and warnings, but an empty API name
    // stays an empty text. A null speaker list loses its count of 3, and a real list with count 0
    // arrives as null. A stream message with null data arrives as an empty one.
    const std::vector<std::string> expected = {
        "onError(5,null)", "onError(6,null)", "onWarning(7,null)", "onWarning(8,null)",
        "onApiCallExecuted('',0)", "onAudioVolumeIndication(null,0,0)", "onAudioVolumeIndication(null,0,5)",
        "onStreamMessage(9,1,'',0)", "onStreamMessage(9,2,'',0)",
    };
    ASSERT_TRUE(recorder.waitCalls(expected.size()));
    EXPECT_EQ(recorder.calls(), expected);
}

TEST(EngineEventDeliveryTest, ShortOrTruncatedBuffersAreDroppedWithoutACall) {
    Recorder recorder;
    ExHandler app(recorder);
    LogCapture log;
    // The explicit length is needed because the bytes contain zeros, at which a plain C string
    // would end. They hold length 10, uid 9 and reason 1.
    const std::string offline("\x0A\x00\x09\x00\x00\x00\x01\x00\x00\x00", 10);
    const struct {
        const char* name;
        std::string buffer;
        bool delivered;
        const char* logged;
    } cases[] = {
        {"empty", std::string(), false, "incomplete packet: length=0"},
        {"one byte", std::string("\x0A", 1), false, "incomplete packet: length=1"},
        {"stored length past the buffer", offline.substr(0, 8), false,
         "packet length is too small: expected=10 actual=8"},
        {"fields past the stored length", std::string("\x06\x00", 2) + offline.substr(2), false,
         "incomplete event 13008: length=6"},
        {"whole", offline, true, nullptr},
        {"trailing bytes after the stored length", offline + "zz", true, nullptr},
    };
    int deliveries = 0;
    // Two checks are told apart: the stored length against the real size, and the fields against
    // the stored length. With 06 00 in front, 6 bytes cover the length and the uid but not the
    // reason, so the event is refused although all 10 bytes are present.
    for (const auto& c : cases) {
        // Cleared for each row, so that a message logged for an earlier one cannot satisfy the
        // check.
        log.lines.clear();
        const size_t before = recorder.calls().size();
        const bool result = dispatchRtcEvent(&app, true, kEventUserOffline, &c.buffer);
        EXPECT_EQ(result, c.delivered) << c.name;
        EXPECT_EQ(recorder.calls().size() - before, c.delivered ? 1u : 0u) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(4, c.logged)) << c.name;
        }
        deliveries += c.delivered;
    }
    EXPECT_EQ(deliveries, 2);

    // Every prefix of every event's buffer, as is and claiming to be whole.
    BufferTap tap;
    // Raising the table into the tap gives one well-formed buffer per event to cut down; nothing
    // reaches the handler here.
    for (const auto& c : everyEvent()) c.raise(tap);
    const size_t before = recorder.calls().size();
    for (size_t i = 0; i < tap.buffers.size(); ++i) {
        if (tap.buffers[i] == "(null)") continue;
        // Stops one byte short of the full size, since the whole buffer would rightly be
        // delivered.
        for (size_t size = 0; size < tap.buffers[i].size(); ++size) {
            std::string prefix = tap.buffers[i].substr(0, size);
            dispatchRtcEvent(&app, true, tap.ids[i], &prefix);
            // Rewrites the stored length to match the cut, low byte first, so 9 bytes start with
            // 09 00. The size check then passes and the field reads have to notice the missing
            // bytes. Below two bytes there is no length to rewrite.
            if (size >= 2) {
                prefix[0] = static_cast<char>(size);
                prefix[1] = static_cast<char>(size >> 8);
                dispatchRtcEvent(&app, true, tap.ids[i], &prefix);
            }
        }
    }
    EXPECT_EQ(recorder.calls().size(), before);

    // A speaker count far beyond the bytes is refused before anything is made.
    const std::string volume("\x08\x00\x00\x00\x00\x00\xFF\xFF", 8);
    // The count FF FF claims 65535 speakers, which at 8 bytes each would need 524280 bytes, while
    // the buffer ends right after the count.
    EXPECT_FALSE(dispatchRtcEvent(&app, true, kEventAudioVolumeIndication, &volume));
}

TEST(EngineEventDeliveryTest, ABlockedHandlerKeepsTheNewestThousandAndOne) {
    Recorder recorder;
    PlainHandler app(recorder);
    Gate gate;
    // Blocks just for uid 0, so the rest run freely once the gate is open.
    app.onOffline = [&gate](unsigned int uid) {
        if (uid == 0) gate.enterAndWait();
    };
    AsyncRtcEventHandler delivery(&app, false);
    delivery.onUserOffline(0, 0);
    // The first event must have left the queue before the others are added; otherwise it would
    // count as waiting and could itself be dropped.
    ASSERT_TRUE(gate.waitEntered());
    // With one callback running, 1002 more events are queued. The queue keeps 1001 of them, so uid
    // 1 gives way when uid 1002 arrives.
    for (unsigned int uid = 1; uid <= 1002; ++uid) delivery.onUserOffline(uid, 0);
    orvex::commons::perf_counter_data figures;
    ASSERT_TRUE(delivery.getPerfCounters(figures));
    EXPECT_EQ(figures.pending, 1001u);
    gate.open();
    // The last event raised is also the last delivered, so the list is complete here: the blocked
    // call plus the 1001 that were kept.
    ASSERT_TRUE(recorder.waitFor("onUserOffline(1002,0)"));
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1002u);
    EXPECT_EQ(calls[0], "onUserOffline(0,0)");
    EXPECT_EQ(calls[1], "onUserOffline(2,0)");  // the oldest waiting one was dropped
}

TEST(EngineEventDeliveryTest, StoppedFromInsideACallback) {
    Recorder recorder;
    PlainHandler app(recorder);
    auto delivery = std::make_unique<AsyncRtcEventHandler>(&app, false);
    app.onOffline = [&](unsigned int) {
        delivery->stop(true);  // must not join its own thread
        recorder.add("stopped");
    };
    delivery->onUserOffline(1, 0);
    // This line is recorded after stop() has returned, so seeing it proves that stopping from the
    // delivery thread did not hang.
    ASSERT_TRUE(recorder.waitFor("stopped"));
    EXPECT_FALSE(delivery->running());
    delivery->onCameraReady();  // queued, never run
    // Destroys the stopped handler from the test's thread before the list is read, so that a late
    // run of the queued event would show up in the comparison.
    delivery.reset();
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"onUserOffline(1,0)", "stopped"}));
}

TEST(EngineEventDeliveryTest, DestroyedFromInsideACallback) {
    Recorder recorder;
    PlainHandler app(recorder);
    Gate gate;
    // A plain pointer, because the callback itself deletes the object. The hook belongs to app and
    // not to the delivery object, so its captures remain valid after the delete.
    auto* delivery = new AsyncRtcEventHandler(&app, false);
    app.onOffline = [&](unsigned int) {
        // Holds the callback until a second event is queued, so that the delete happens while a
        // job is still waiting.
        gate.enterAndWait();
        delete delivery;  // the running job must not need it afterwards
        recorder.add("destroyed");
    };
    delivery->onUserOffline(1, 0);
    ASSERT_TRUE(gate.waitEntered());
    delivery->onCameraReady();  // waiting when the handler goes: dropped
    gate.open();
    ASSERT_TRUE(recorder.waitFor("destroyed"));
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"onUserOffline(1,0)", "destroyed"}));
}

TEST(EngineEventDeliveryTest, DestroyedFromAnotherThreadAfterTheRunningCallback) {
    Recorder recorder;
    PlainHandler app(recorder);
    Gate gate;
    // Atomic because the delivery thread sets it and the destroyer thread reads it.
    std::atomic<bool> callbackDone{false};
    app.onOffline = [&](unsigned int) {
        gate.enterAndWait();
        callbackDone = true;
    };
    auto delivery = std::make_unique<AsyncRtcEventHandler>(&app, false);
    delivery->onUserOffline(1, 0);
    ASSERT_TRUE(gate.waitEntered());
    // The destroyer may start its reset while the callback is still held or shortly after the gate
    // opens. In either order the reset may return only once the callback has ended.
    std::thread destroyer([&] {
        delivery.reset();
        // Joined: the callback in progress has ended when the handler is gone.
        EXPECT_TRUE(callbackDone.load());
    });
    // Must come before the join: the callback waits for the gate, the destroyer waits for the
    // callback, and this thread would wait for the destroyer, so none of them could go on.
    gate.open();
    destroyer.join();
}

}  // namespace
