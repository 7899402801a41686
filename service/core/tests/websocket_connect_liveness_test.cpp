// The signalling channel notices a server that has gone silent: no frame for
// the handshake's pingInterval + pingTimeout closes the socket and reports the
// loss as a server close does.
#include <gtest/gtest.h>

#include <algorithm>

#include "signalling_fixture.h"
#include "websocket_connect_testing.h"

namespace signalling {
namespace {

class LivenessTest : public SignallingTest {
protected:
    bool silence(const std::string& sid) {
        Json::Value body;
        body["sid"] = sid;
        return control("POST", "socket/silence", body)["ok"].asBool();
    }
    int pingsFrom(const std::string& sid) {
        const auto got = frames(sid);
        return static_cast<int>(std::count(got.begin(), got.end(), std::string("2")));
    }
    long countLines(const std::string& text) {
        const auto lines = testsupport::readLines(WebSocketLog::getInstance()->logPath());
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
};

TEST_F(LivenessTest, ASilentServerIsNoticedAndReportedAsAServerCloseIs) {
    Json::Value settings;
    // Silent for 20.3 s is lost: far above a pong's delay even on a loaded
    // machine. The server's own patience is the same window, and it covers
    // the handshake, the socket's upgrade and the first ping, which a busy
    // machine running sanitized builds can be slow to make.
    settings["pingInterval"] = 300;
    settings["pingTimeout"] = 20000;
    ASSERT_TRUE(configure(settings));
    WebSocketConnectTesting::setKeepAliveTick(manager().webSocketConnect(), 10ms);  // loss reports 1 s apart
    const std::string sid = connect();
    EXPECT_EQ(300, manager().webSocketConnect().pingInterval());
    EXPECT_EQ(20000, manager().webSocketConnect().pingTimeout());

    // Answered pings keep the connection: more than a whole window passes without a loss.
    ASSERT_TRUE(eventually([&] { return pingsFrom(sid) >= 24; }, 60s));
    EXPECT_EQ(0, listener_.count(1));
    EXPECT_TRUE(manager().isConnected());

    ASSERT_TRUE(silence(sid));
    const auto silentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(listener_.waitCount(1, 1, 60s));
    const auto noticed = std::chrono::steady_clock::now() - silentAt;
    EXPECT_EQ("-1", listener_.last(1));
    EXPECT_FALSE(manager().isConnected());
    EXPECT_EQ(WebSocketConnect::kClosed, manager().webSocketConnect().connectStatus());
    EXPECT_EQ(1, countLines("the connection is lost"));
    std::printf("silent server noticed after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));

    // Then, as after a server close, the report repeats until the listener connects again.
    ASSERT_TRUE(listener_.waitCount(1, 2, 60s));
    const std::string again = connect();
    EXPECT_NE(sid, again);
    EXPECT_TRUE(manager().isConnected());
}

TEST_F(LivenessTest, UnusableHandshakePeriodsAreReplacedByTheDefaults) {
    const struct {
        int interval;
        int timeout;
        int expectedInterval;
        int expectedTimeout;
        long logLines;
    } cases[] = {
        {-1000, 20000, 25000, 20000, 1},
        {0, -5, 25000, 20000, 2},
        {600001, 600000, 25000, 600000, 1},
        {25000, 2000000000, 25000, 20000, 1},
        {200, 300, 200, 300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " " + std::to_string(c.timeout));
        const long before = countLines("is unusable; using");
        WebSocketConnect socket;
        socket.setHandshakePeriods(c.interval, c.timeout);
        EXPECT_EQ(c.expectedInterval, socket.pingInterval());
        EXPECT_EQ(c.expectedTimeout, socket.pingTimeout());
        EXPECT_EQ(c.logLines, countLines("is unusable; using") - before);
    }

    // The manager applies the handshake's periods through the same rule.
    Json::Value scripted;
    scripted["path"] = "/socket.io/";
    scripted["body"] =
        "0{\"sid\":\"made-up\",\"upgrades\":[\"websocket\"],\"pingInterval\":-1000,"
        "\"pingTimeout\":900000}";
    ASSERT_TRUE(standin_.script(scripted));
    manager().startConnect_l(false);
    EXPECT_EQ(WebSocketConnect::kDefaultPingIntervalMs, manager().webSocketConnect().pingInterval());
    EXPECT_EQ(WebSocketConnect::kDefaultPingTimeoutMs, manager().webSocketConnect().pingTimeout());
}

TEST_F(LivenessTest, AConnectEndingWhileAnotherIsLiveLeavesThatOnesKeepAlivePeriods) {
    Json::Value settings;
    settings["pingInterval"] = 300;
    settings["pingTimeout"] = 20000;
    ASSERT_TRUE(configure(settings));
    connect();
    // A loaded machine may take longer than connect() waits.
    ASSERT_TRUE(listener_.waitCount(0, 1, 120s)) << "the socket did not open";
    ASSERT_TRUE(manager().isConnected());
    ASSERT_EQ(300, manager().webSocketConnect().pingInterval());

    // A connect whose handshake ends only now (one left hanging ends so) with
    // periods of its own: refused for the live connection, it changes nothing.
    Json::Value scripted;
    scripted["path"] = "/socket.io/";
    scripted["body"] =
        "0{\"sid\":\"late\",\"upgrades\":[\"websocket\"],\"pingInterval\":1111,\"pingTimeout\":2222}";
    ASSERT_TRUE(standin_.script(scripted));
    EXPECT_EQ(-2, manager().startConnect_l(false));
    EXPECT_TRUE(manager().isConnected());
    EXPECT_EQ(300, manager().webSocketConnect().pingInterval());
    EXPECT_EQ(20000, manager().webSocketConnect().pingTimeout());
}

}  // namespace
}  // namespace signalling
