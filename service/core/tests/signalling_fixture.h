#pragma once
// A lesson's signalling channel against the stand-in's socket.io server: a
// listener that records every call, and a fixture with a signed-in manager.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect_manager.h"
#include "file.h"
#include "login_config.h"
#include "platform_standin.h"
#include "test_support.h"
#include "websocket_connect.h"
#include "websocket_log.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "login_config_testing.h"
#include "websocket_connect_testing.h"
#include "websocket_log_testing.h"

namespace signalling {

using namespace std::chrono_literals;

// The user of the front-end: a name that needs encoding and a password with
// characters that mean something in a query.
constexpr const char* kUserName = "Zhang Wei \xE5\xBC\xA0";
constexpr const char* kPassword = "p&w=1 +";
constexpr const char* kMobile = "13800000001";
constexpr const char* kLessonUid = "L-1001";
inline std::string userText() {
    return std::string("{\"_userData\":{\"name\":\"") + kUserName +
           "\",\"role\":\"teacher\",\"mobile\":\"" + kMobile + "\",\"password\":\"" + kPassword +
           "\",\"qq\":\"555\"}}";
}
inline std::string lessonText(const std::string& uid = kLessonUid) {
    return "{\"uid\":\"" + uid + "\",\"type\":\"regular\",\"duration\":45,\"id\":7}";
}

// Waits for what another thread or the server does; the limit only ends a
// failing test and is generous for a loaded machine.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Records every call as (slot, summary of the fields it got).
class RecordingListener : public WebSocketConnect::WebSockectListener {
public:
    struct Call {
        int slot;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int count(int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Call& call : calls_) n += call.slot == slot ? 1 : 0;
        return n;
    }
    bool waitCount(int slot, int atLeast, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return count(slot) >= atLeast; }, limit);
    }
    // The summary of the last call of slot, "" without one.
    std::string last(int slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->slot == slot) return it->text;
        return std::string();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // Called after slot 1 is recorded (the classroom reconnects from here).
    std::function<void(int)> onLoss;

    void onConnected() override { add(0, ""); }
    void onDisconnected(int code) override {
        add(1, std::to_string(code));
        if (onLoss) onLoss(code);
    }
    void onChatMessage(const MessageNode& m) override {
        add(2, join({m.getNickName(), m.getMobile(), m.getRole(), m.getMsg(),
                     std::to_string(m.getTimeStamp())}));
    }
    void onChatMessageList(const ChatMsgList& list) override {
        add(3, join({std::to_string(list.getMsgCount()), list.getMsgNode(0).getMsg()}));
    }
    void onUserDisconnect(const ConnectOfUserInfoNode& u) override { add(4, user(u)); }
    void onUserConnect(const ConnectOfUserInfoNode& u) override { add(5, user(u)); }
    void onUserLeaveRoom(const RoomOfUserInfoNode& r) override {
        add(6, join({r.getSid(), r.getMobile(), r.getRole()}));
    }
    void onUnknownEvent(const RoomOfUserInfoNode&) override { add(7, ""); }
    void onWhiteBoardData(const WhiteBoardDataAction& a) override { add(8, action(a)); }
    void onWhiteBoardCatchUpData(std::vector<WhiteBoardDataAction>& actions) override {
        add(9, std::to_string(actions.size()) + (actions.empty() ? "" : "|" + action(actions[0])));
    }
    void onWhiteBoardCatchUpBegin() override { add(10, ""); }
    void onVoiceFile(const char* file, int op, double position) override {
        add(11, join({file, std::to_string(op), number(position)}));
    }
    void onVideoFile(const char* file, int op, double position, const int& w,
                     const int& h) override {
        add(12, join({file, std::to_string(op), number(position), std::to_string(w),
                      std::to_string(h)}));
    }
    void onLessonStart(int64_t start) override { add(13, std::to_string(start)); }
    void onLessonStartTimeout(int code) override { add(14, std::to_string(code)); }
    void onLessonEnd() override { add(15, ""); }
    void onImageReceiver(const ImageReceiverNode& n) override {
        add(16, join({n.fileName.toString(), n.slideHash.toString(), n.lessonUID.toString()}));
    }
    void onUpdateDevice(const UpdateDeviceNode& n) override {
        add(17, join({n.mobile.toString(), n.voiceid.toString(), n.videoid.toString()}));
    }
    void onAudioChannel(const AudioChannelNode& n) override {
        add(18, join({std::to_string(n.getType()), std::to_string(n.otherCount())}));
    }
    void onWebRTCMessage(const WebRTCMessageNode& n) override {
        add(19, join({n.type.toString(), n.from.toString(), n.sdp.toString()}));
    }
    void onWebRTCJoin(const WebRTCJoin& n) override {
        add(20, join({std::to_string(n.getUsersCount()), std::to_string(n.getClientsCount()),
                      n.getUserAt(0).mobile.toString() ? n.getUserAt(0).mobile.toString() : ""}));
    }
    void onWebRTCUserJoinRoom(const WebRTCUserJoinRoom& n) override {
        add(21, join({n.getId(), n.getMobile(), n.getRole(),
                      std::to_string(n.getChannelCount())}));
    }
    void onWebRTCUserLeaveRoom(const WebRTCUserJoinRoom&) override { add(22, ""); }
    void onTurnServers(const TurnServers& n) override {
        add(23, join({std::to_string(n.getTunerServerCount()), n.getUrlOf(0), n.getUserNameOf(0),
                      n.getCredentialOf(0)}));
    }
    void onStunServers(const STurnServers& n) override {
        add(24, join({std::to_string(n.getServerCount()), n.getServerUrlOf(0),
                      std::to_string(n.getExpiry(0))}));
    }
    void onGoDebugLesson(const char* uid) override { add(25, uid); }
    void onCheckRecord() override { add(26, ""); }
    void onStartRecord(int64_t start) override { add(27, std::to_string(start)); }
    void onUserKicked(const RemoteLogin& n) override {
        add(28, join({n.getUserName(), n.getMobile(), n.getRole(), n.getSocketId()}));
    }
    void onConnectType(const char* type) override { add(29, type); }

private:
    static std::string text(const char* value) { return value != nullptr ? value : "(null)"; }
    static std::string join(std::initializer_list<const char*> parts) {
        std::string out;
        for (const char* part : parts) out += (out.empty() ? "" : "|") + text(part);
        return out;
    }
    static std::string join(std::initializer_list<std::string> parts) {
        std::string out;
        bool first = true;
        for (const std::string& part : parts) {
            out += (first ? "" : "|") + part;
            first = false;
        }
        return out;
    }
    static std::string number(double value) {
        char buffer[64];
        snprintf(buffer, sizeof(buffer), "%g", value);
        return buffer;
    }
    static std::string user(const ConnectOfUserInfoNode& u) {
        return join({u.getName(), u.getMobile(), u.getRole(), u.getSid()});
    }
    static std::string action(const WhiteBoardDataAction& a) {
        std::string out = text(a.getActionName()) + "|" + number(a.getX()) + "," +
                          number(a.getY()) + "|" + std::to_string(a.getActionId()) + "|" +
                          (a.isEndAction() ? "end" : "more");
        for (unsigned i = 0; i < a.getParamsCount(); ++i) {
            const auto& p = a.getParamsAt(i);
            out += "|";
            if (p.isInt()) out += std::to_string(p.asInt());
            if (p.isDouble()) out += number(p.asDouble());
            if (p.isString()) out += std::string("'") + p.asString() + "'";
        }
        return out;
    }
    void add(int slot, std::string summary) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({slot, std::move(summary), std::chrono::steady_clock::now()});
    }

    std::mutex mutex_;
    std::vector<Call> calls_;
};

class SignallingTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<testsupport::TempDir>();
        FileTesting::setCurPath(folder_->path());
        testsupport::writeFile(folder_->file("config.json"),
                               "{\"url\":\"\",\"audiochannel\":[\"tavira\",\"orvex\"]}");
        LoginConfigTesting::reset();
        LoginConfig::getHostUrl();  // loads config.json
        WebSocketLogTesting::reopen();
        setenv("APPDATA", folder_->file("appdata").c_str(), 1);
        mkdir(folder_->file("appdata").c_str(), 0755);
        ConnectManagerTesting::resetDataFolder();
        WebSocketConnectTesting::resetLastLessonUid();
        ASSERT_TRUE(standin_.start()) << standin_.error();
    }

    void TearDown() override {
        manager_.reset();
        standin_.stop();
        // A failure on a loaded machine is hard to repeat: keep what the
        // library logged with the test's output.
        if (HasFailure()) {
            const auto lines = testsupport::readLines(WebSocketLog::getInstance()->logPath());
            const size_t from = lines.size() > 200 ? lines.size() - 200 : 0;
            std::printf("--- last %zu lines of the library's log\n", lines.size() - from);
            for (size_t i = from; i < lines.size(); ++i) std::printf("%s\n", lines[i].c_str());
        }
    }

    // A manager with the user and lesson set and the listener installed.
    ConnectManager& manager() {
        if (!manager_) {
            manager_ = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
            manager_->setWebSockectListener(&listener_);
            EXPECT_EQ(0, manager_->setConnectInfo(userText().c_str(), lessonText().c_str()));
        }
        return *manager_;
    }

    // startConnect(false) and wait for the open; the session id of the socket.
    std::string connect() {
        // These tests emit the events they expect: no "audio channel" at connection.
        EXPECT_FALSE(standin_.control("POST", "socket/audio-channel",
                                      std::string("{\"lessonUID\":\"") + kLessonUid + "\",\"name\":\"\"}")
                         .empty());
        const int opened = listener_.count(0);
        manager().startConnect(false);
        EXPECT_TRUE(listener_.waitCount(0, opened + 1)) << "the socket did not open";
        return manager().getSocktId();
    }

    Json::Value control(const std::string& method, const std::string& path,
                        const Json::Value& body = Json::Value(Json::objectValue)) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const std::string reply = standin_.control(method, path, Json::writeString(writer, body));
        Json::Value out;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::unique_ptr<Json::CharReader> parse(reader.newCharReader());
        parse->parse(reply.data(), reply.data() + reply.size(), &out, &errors);
        return out;
    }

    // Frames the server received from (dir "in") or sent to ("out") one client.
    std::vector<std::string> frames(const std::string& sid, const char* dir = "in") {
        std::vector<std::string> out;
        const Json::Value reply = control("GET", "socket/frames?sid=" + sid + "&dir=" + dir);
        for (const Json::Value& frame : reply["frames"]) out.push_back(frame["frame"].asString());
        return out;
    }
    // Waits until the server has received frame from sid; its index, -1 on time-out.
    int waitFrame(const std::string& sid, const std::string& frame,
                  std::chrono::milliseconds limit = 30s) {
        int at = -1;
        eventually(
            [&] {
                const auto got = frames(sid);
                for (size_t i = 0; i < got.size(); ++i) {
                    if (got[i] == frame) {
                        at = static_cast<int>(i);
                        return true;
                    }
                }
                return false;
            },
            limit);
        return at;
    }

    // Every frame that socket has handed over so far, as the server got them
    // from sid: a marker sent now arrives after all of them (one socket keeps
    // its frames in order). Earlier markers are left out.
    std::vector<std::string> sentSoFar(const std::string& sid, WebSocketConnect& socket) {
        const std::string marker = "42[\"marker\"," + std::to_string(++markers_) + "]";
        EXPECT_EQ(0, socket.sendMessage(marker));
        const int at = waitFrame(sid, marker);
        EXPECT_GE(at, 0) << "the server never got " << marker;
        std::vector<std::string> out;
        const auto got = frames(sid);
        for (int i = 0; i < at && i < static_cast<int>(got.size()); ++i)
            if (got[i].rfind("42[\"marker\",", 0) != 0) out.push_back(got[i]);
        return out;
    }

    // Emits event with the JSON arguments (an array text) to one client.
    bool emit(const std::string& sid, const std::string& event, const std::string& argsJson) {
        Json::Value args;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::unique_ptr<Json::CharReader> parse(reader.newCharReader());
        if (!parse->parse(argsJson.data(), argsJson.data() + argsJson.size(), &args, &errors))
            return false;
        Json::Value body;
        body["sid"] = sid;
        body["event"] = event;
        body["args"] = args;
        return control("POST", "socket/emit", body)["ok"].asBool();
    }
    bool raw(const std::string& sid, const std::string& frame) {
        Json::Value body;
        body["sid"] = sid;
        body["frame"] = frame;
        return control("POST", "socket/raw", body)["ok"].asBool();
    }
    bool closeFromServer(const std::string& sid) {
        Json::Value body;
        body["sid"] = sid;
        return control("POST", "socket/close", body)["ok"].asBool();
    }
    bool configure(const Json::Value& settings) {
        return control("POST", "socket/config", settings)["ok"].asBool();
    }
    size_t clientCount() { return control("GET", "socket/clients")["clients"].size(); }

    // Puts a queue of the test's own in the manager's pool: the manager's next
    // work item runs there, and drain() shows when it has finished.
    std::shared_ptr<WorkQueue> useOwnPoolQueue() {
        auto queue = std::make_shared<WorkQueue>(&poolQueueWaits_);
        // Only a queue whose worker waits is taken for work.
        EXPECT_TRUE(eventually([&] { return poolQueueWaits_.count.load() > 0; }));
        ConnectManagerTesting::setPool(manager(), {queue});
        return queue;
    }
    // True once every item queued on queue so far has run.
    static bool drain(WorkQueue& queue) {
        struct Barrier : WorkItem {
            explicit Barrier(std::shared_ptr<std::atomic<bool>> done) : done_(std::move(done)) {}
            void run() override { *done_ = true; }
            std::shared_ptr<std::atomic<bool>> done_;
        };
        auto done = std::make_shared<std::atomic<bool>>(false);
        queue.asyncRun(new Barrier(done));
        return eventually([&] { return done->load(); });
    }

    // Counts the waits of the test's own pool queue; outlives the manager,
    // which may still hold that queue.
    struct QueueWaits : WorkQueue::WorkQueueIdleListener {
        std::atomic<int> count{0};
        void onQueueIdle() override { ++count; }
        void onQueueBusy() override {}
    } poolQueueWaits_;
    std::unique_ptr<testsupport::TempDir> folder_;
    platformstandin::PlatformStandin standin_;
    RecordingListener listener_;
    std::unique_ptr<ConnectManager> manager_;
    int markers_ = 0;
};

}  // namespace signalling
