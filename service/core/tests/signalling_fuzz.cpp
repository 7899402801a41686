// Feeds received signalling frames through the channel's decoding: the event
// id, the brackets and every payload reader behind them. The listener reads
// each text and count it is lent, so a field that points outside its object
// shows up here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file.h"
#include "test_support.h"
#include "websocket_connect.h"
#include "websocket_log.h"
#include "file_testing.h"
#include "websocket_log_testing.h"

namespace {

// Being volatile, it forces the compiler to keep each load in read(), whose results nothing else
// uses.
volatile size_t gSink = 0;

// Walks the text up to its terminating zero, so a text without one runs on past its buffer, where
// a memory checker can report it. Null counts as a field that was not sent.
void read(const char* text) {
    if (text == nullptr) return;
    while (*text) gSink = gSink + static_cast<unsigned char>(*text++);
}

// Each override touches all that it reads through read() or adds it to gSink, as a bad pointer or
// index only shows once it is used. Callbacks that carry no data keep the base class's version.
class ReadingListener : public WebSocketConnect::WebSockectListener {
public:
    void onChatMessage(const MessageNode& m) override { readMessage(m); }
    void onChatMessageList(const ChatMsgList& list) override {
        // The bound is <= on purpose: the last round asks for the index just past the end, and an
        // empty list is still asked for entry 0. The getters must answer such an index with
        // something readable. The other counted loops here do the same.
        for (unsigned i = 0; i <= list.getMsgCount(); ++i) readMessage(list.getMsgNode(i));
    }
    void onUserDisconnect(const ConnectOfUserInfoNode& u) override { readUser(u); }
    void onUserConnect(const ConnectOfUserInfoNode& u) override { readUser(u); }
    void onUserLeaveRoom(const RoomOfUserInfoNode& r) override {
        read(r.getSid());
        read(r.getMobile());
        read(r.getRole());
    }
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // while read() walks it.
    void onWhiteBoardData(const WhiteBoardDataAction& a) override { read(a.toJsonString().c_str()); }
    void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
        for (const WhiteBoardDataAction& a : actions) read(a.toJsonString().c_str());
    }
    void onVoiceFile(const char* file, int op, double) override {
        read(file);
        gSink = gSink + static_cast<size_t>(op);
    }
    void onVideoFile(const char* file, int op, double, const int& w, const int& h) override {
        read(file);
        gSink = gSink + static_cast<size_t>(op + w + h);
    }
    void onLessonStart(int64_t start) override { gSink = gSink + static_cast<size_t>(start); }
    void onImageReceiver(const ImageReceiverNode& n) override {
        read(n.message.toString());
        read(n.lessonUID.toString());
        read(n.fileName.toString());
        read(n.slideHash.toString());
        read(n.mobile.toString());
    }
    void onUpdateDevice(const UpdateDeviceNode& n) override {
        read(n.mobile.toString());
        read(n.voiceid.toString());
        read(n.videoid.toString());
    }
    void onAudioChannel(const AudioChannelNode& n) override {
        // Entry 0 is asked for without looking at the count, so a message with no other channels
        // also goes through the getter.
        gSink = gSink + static_cast<size_t>(n.getType()) + static_cast<size_t>(n.getOtherType(0));
    }
    void onWebRTCMessage(const WebRTCMessageNode& n) override {
        // Serialising a copy runs the copy constructor on decoded fields as well and leaves the
        // node that was passed in alone.
        WebRTCMessageNode copy(n);
        read(copy.toJsonString());
    }
    void onWebRTCJoin(const WebRTCJoin& j) override {
        // Clients and users have separate counts, so each list is walked by its own.
        for (unsigned i = 0; i <= j.getClientsCount(); ++i) read(j.getClientAt(i).id.toString());
        for (unsigned i = 0; i <= j.getUsersCount(); ++i) {
            read(j.getUserAt(i).id.toString());
            read(j.getUserAt(i).mobile.toString());
            read(j.getUserAt(i).role.toString());
        }
    }
    void onWebRTCUserJoinRoom(const WebRTCUserJoinRoom& r) override { readRoom(r); }
    void onWebRTCUserLeaveRoom(const WebRTCUserJoinRoom& r) override { readRoom(r); }
    void onTurnServers(const TurnServers& t) override {
        for (unsigned i = 0; i <= t.getTunerServerCount(); ++i) {
            read(t.getUserNameOf(i));
            read(t.getCredentialOf(i));
            read(t.getUrlOf(i));
        }
    }
    void onStunServers(const STurnServers& s) override {
        for (unsigned i = 0; i <= s.getServerCount(); ++i) {
            read(s.getServerUrlOf(i));
            gSink = gSink + static_cast<size_t>(s.getExpiry(i));
        }
    }
    void onGoDebugLesson(const char* uid) override { read(uid); }
    void onStartRecord(int64_t start) override { gSink = gSink + static_cast<size_t>(start); }
    void onUserKicked(const RemoteLogin& r) override {
        read(r.getUserName());
        read(r.getMobile());
        read(r.getRole());
        read(r.getSocketId());
    }
    void onConnectType(const char* type) override { read(type); }

private:
    static void readMessage(const MessageNode& m) {
        read(m.getNickName());
        read(m.getMobile());
        read(m.getRole());
        read(m.getMsg());
        read(m.getTimeStampStr().c_str());
    }
    static void readUser(const ConnectOfUserInfoNode& u) {
        read(u.getName());
        read(u.getMobile());
        read(u.getRole());
        read(u.getSid());
    }
    static void readRoom(const WebRTCUserJoinRoom& r) {
        read(r.getId());
        read(r.getMobile());
        read(r.getRole());
        for (unsigned i = 0; i <= r.getChannelCount(); ++i)
            gSink = gSink + static_cast<size_t>(r.getChannelTypeAt(i));
    }
};

// Members are destroyed in reverse order: the socket goes first, while the listener it points to
// and the folder holding the log still exist. Keep the socket last.
struct Channel {
    // The log goes to a private folder, not beside the program.
    testsupport::TempDir folder;
    ReadingListener listener;
    WebSocketConnect socket;

    Channel() {
        // The path must be set before the log is reopened, since reopening is what makes the log
        // use the new folder.
        FileTesting::setCurPath(folder.path());
        WebSocketLogTesting::reopen();
        socket.setListener(&listener);
    }
};

}  // namespace

// The channel is built on the first input and then kept for the whole process, which saves the
// set-up on each run. Whatever state the socket keeps carries over, so a failure may depend on
// earlier inputs as well as on the last one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Channel channel;
    // Passing the size keeps zero bytes inside the frame; size 0 gives an empty frame.
    channel.socket.handleMessage(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
