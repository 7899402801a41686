// The signalling channel's receive queue against the stand-in's flood: a
// listener slower than the socket stops the reading instead of letting the
// queue grow, and still gets every event in order.
#include <gtest/gtest.h>

#include <cstring>

#include "signalling_fixture.h"
#include "websocket_connect.h"
#include "websocket_connect_testing.h"

namespace signalling {
namespace {

// Holds its first "whiteboard data" call until released; records the x of
// every event (a numbered flood's index) in arrival order.
class GatedListener : public WebSocketConnect::WebSockectListener {
public:
    void onConnected() override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        changed_.notify_all();
    }
    void onWhiteBoardData(const WhiteBoardDataAction& action) override {
        std::unique_lock<std::mutex> lock(mutex_);
        order_.push_back(static_cast<int>(action.getX()));
        textBytes_ = strlen(action.getTexttoolText());
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitConnected() { return waitFor([this] { return connected_; }, 20s); }
    bool waitEvents(size_t count, std::chrono::seconds limit) {
        return waitFor([&] { return order_.size() >= count; }, limit);
    }
    std::vector<int> order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    size_t textBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return textBytes_;
    }

private:
    template <class Condition>
    bool waitFor(Condition condition, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, condition);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool released_ = false;
    std::vector<int> order_;
    size_t textBytes_ = 0;
};

class WebSocketReceiveTest : public SignallingTest {
protected:
    std::string directUrl() {
        return "wss://127.0.0.1:" + std::to_string(standin_.port()) +
               "/socket.io/?EIO=3&transport=websocket&lessonUID=flood";
    }
    std::string onlyClientSid() {
        std::string sid;
        eventually([&] {
            const Json::Value clients = control("GET", "socket/clients")["clients"];
            if (clients.size() != 1) return false;
            sid = clients[0]["sid"].asString();
            return true;
        });
        return sid;
    }
    // Copies of its last flood the stand-in has put into the client's socket.
    int floodSent(const std::string& sid) {
        return control("GET", "socket/flood?sid=" + sid)["sent"].asInt();
    }
};

TEST_F(WebSocketReceiveTest, ASlowListenerStopsTheReadingAndStillGetsEveryEventInOrder) {
    constexpr size_t kLimit = size_t(1) << 20;
    constexpr int kEvents = 256;
    constexpr size_t kTextBytes = 64 * 1024;  // each event is larger than one socket read
    WebSocketConnect socket;
    WebSocketConnectTesting::setReceiveLimit(socket, kLimit);
    GatedListener listener;
    socket.setListener(&listener);
    ASSERT_EQ(0, socket.startConnect(directUrl(), false, "flood"));
    ASSERT_TRUE(listener.waitConnected());
    const std::string sid = onlyClientSid();
    ASSERT_FALSE(sid.empty());

    // 16 MiB in all, far beyond the limit; x carries each copy's index.
    Json::Value payload(Json::arrayValue);
    for (const Json::Value& v : {Json::Value(0), Json::Value(1), Json::Value(2),
                                 Json::Value("text"), Json::Value(Json::arrayValue),
                                 Json::Value(true), Json::Value(std::string(kTextBytes, 't'))})
        payload.append(v);
    Json::Value flood;
    flood["sid"] = sid;
    flood["event"] = "whiteboard data";
    flood["payload"] = payload;
    flood["count"] = kEvents;
    flood["numbered"] = true;
    ASSERT_TRUE(control("POST", "socket/flood", flood)["ok"].asBool());
    const size_t eventCost = kTextBytes + 64 + WebSocketConnect::kQueuedFrameOverheadBytes;

    // The listener holds its first event: the queue fills and the reading stops.
    ASSERT_TRUE(eventually([&] { return socket.isReadingPaused(); }, 60s));
    // Keep holding until the stand-in no longer gets copies into the socket
    // (or has sent them all): whatever could reach the client has had its chance.
    int sent = -1;
    int unchanged = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const int now = floodSent(sid);
            unchanged = now == sent ? unchanged + 1 : 0;
            sent = now;
            return sent == kEvents || unchanged >= 5;
        },
        60s));
    EXPECT_TRUE(socket.isReadingPaused());
    EXPECT_LE(socket.receiveQueueBytes(), kLimit + eventCost);
    EXPECT_EQ(1u, listener.order().size());

    listener.release();
    ASSERT_TRUE(listener.waitEvents(kEvents, 120s))
        << listener.order().size() << " of " << kEvents << " events arrived";
    const std::vector<int> order = listener.order();
    ASSERT_EQ(static_cast<size_t>(kEvents), order.size());
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(i, order[i]) << "event " << i;
    EXPECT_EQ(kTextBytes, listener.textBytes());
    EXPECT_LE(socket.receiveQueuePeakBytes(), kLimit + eventCost);
    EXPECT_TRUE(eventually([&] { return socket.receiveQueueBytes() == 0; }));
    EXPECT_FALSE(socket.isReadingPaused());
    EXPECT_EQ(WebSocketConnect::kOpen, socket.connectStatus());
}

}  // namespace
}  // namespace signalling
