#include "websocket_connect.h"

#include <gtest/gtest.h>

#include "signalling_fixture.h"
#include "websocket_connect_testing.h"

namespace signalling {
namespace {

// The ids are the event table's own and differ from the listener's call numbers: id 0 is "chat
// message" here, while listener call 0 marks an opened connection. Text that yields no known name
// gives -1.
TEST(WebSocketConnectEventId, FirstQuotedNameOfTheTable) {
    const struct {
        const char* text;
        int id;
    } cases[] = {
        {"[\"chat message\",{}]", 0},
        {"[\"chat message catch up events\",[]]", 1},
        {"[\"user disconnect\",{}]", 3},
        {"[\"whiteboard data\",[]]", 6},
        {"[\"receive video file\",{}]", 25},
        {"[\"message\",{}]", 14},
        {"[\"Message\",{}]", -1},        // names are case-sensitive
        {"[\"\",1]", -1},                // empty name
        {"[\"lesson start", -1},         // no closing quote
        {"[1,2]", -1},                   // no quoted text
        {"[\"user join\",{}]", -1},      // not an event of the table
        {"[5,\"record check\"]", 21},    // the first quoted text, wherever it stands
    };
    for (const auto& c : cases) EXPECT_EQ(c.id, WebSocketConnect::getEventId(c.text)) << c.text;
}

// Talks to the stand-in's socket.io server without the polling handshake:
// engine.io opens a session on a websocket that names none.
class WebSocketConnectTest : public SignallingTest {
protected:
    // The host is a parameter so that a test can reach the same server under a name its
    // certificate does not carry.
    std::string directUrl(const std::string& host = "127.0.0.1") {
        return "wss://" + host + ":" + std::to_string(standin_.port()) +
               "/socket.io/?EIO=3&transport=websocket&lessonUID=direct";
    }
    // Polls until exactly one client is connected, since the server may list it a little later
    // than the test asks. If that doesn't happen in time the result is an empty string, so a test
    // using it must have one socket open.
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
};

TEST_F(WebSocketConnectTest, AddressesThatCannotBeUsedAreRefused) {
    WebSocketConnect socket;
    socket.setListener(&listener_);
    // One socket takes all the addresses in turn, so each refusal must also leave it not connected
    // and ready for the next attempt.
    for (const char* url : {"", "https://127.0.0.1:1/socket.io/", "ftp://127.0.0.1/x",
                            "wss://[::1/socket.io/", "wss://"}) {
        EXPECT_EQ(-1, socket.startConnect(url, false, "L")) << url;
        EXPECT_EQ(WebSocketConnect::kNotConnected, socket.connectStatus()) << url;
    }
    EXPECT_EQ(-1, socket.sendMessage("42[\"x\"]"));
    EXPECT_EQ(-1, socket.close());
    // A refusal is told by the return code alone; the pause gives a late call from another thread
    // time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(listener_.calls().empty());
}

TEST_F(WebSocketConnectTest, OpensWithUpgradeFrameThenProbeAndRefusesASecondConnect) {
    WebSocketConnect socket;
    socket.setListener(&listener_);
    ASSERT_EQ(0, socket.startConnect(directUrl(), false, "first"));
    ASSERT_TRUE(listener_.waitCount(0, 1));
    EXPECT_EQ(WebSocketConnect::kOpen, socket.connectStatus());
    EXPECT_TRUE(socket.isKeepAliveRunning());

    const std::string sid = onlyClientSid();
    // Waiting for the second frame first ensures that both are recorded before the list is read
    // and their order checked.
    ASSERT_GE(waitFrame(sid, "431[]"), 0);
    const auto got = frames(sid);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ("5", got[0]);
    EXPECT_EQ("431[]", got[1]);

    // A second connect is refused but its lesson uid is kept.
    EXPECT_EQ(-2, socket.startConnect(directUrl(), true, "second"));
    EXPECT_EQ("second", socket.connectLessonUid());
    EXPECT_EQ(WebSocketConnect::kOpen, socket.connectStatus());
    // Still one client: the refused connect opened no second session beside the first.
    EXPECT_EQ(1u, clientCount());

    // Closing an open connection returns 0 and is also reported as call 1, the same number a loss
    // uses.
    EXPECT_EQ(0, socket.close());
    EXPECT_TRUE(listener_.waitCount(1, 1));
    EXPECT_FALSE(socket.isKeepAliveRunning());
    EXPECT_EQ(WebSocketConnect::kClosed, socket.connectStatus());
}

TEST_F(WebSocketConnectTest, ServerCertificateAndNameAreVerified) {
    const std::string emptyAnchors = folder_->file("no-anchors.pem");
    testsupport::writeFile(emptyAnchors, "");
    {
        // An authority nobody trusts.
        setenv("SSL_CERT_FILE", emptyAnchors.c_str(), 1);
        WebSocketConnect socket;
        socket.setListener(&listener_);
        // The connect is accepted with 0 even though it will fail: the certificate is checked
        // later, during the handshake, and the failure arrives as call 1.
        ASSERT_EQ(0, socket.startConnect(directUrl(), false, "L"));
        EXPECT_TRUE(listener_.waitCount(1, 1));
        EXPECT_EQ(0, listener_.count(0));
        setenv("SSL_CERT_FILE", standin_.caFile().c_str(), 1);
    }
    // Without this the first case's loss would satisfy the second case's wait.
    listener_.clear();
    {
        // A trusted certificate that does not name the host.
        WebSocketConnect socket;
        socket.setListener(&listener_);
        ASSERT_EQ(0, socket.startConnect(directUrl("localhost"), false, "L"));
        EXPECT_TRUE(listener_.waitCount(1, 1));
        EXPECT_EQ(0, listener_.count(0));
    }
    EXPECT_EQ(0u, clientCount());
}

// The probe frames among frames, in order.
std::vector<std::string> probesIn(const std::vector<std::string>& frames) {
    // A probe is three digits and "[]", as in "431[]". The length is tested first because
    // compare(3, ...) throws on a string shorter than three characters, such as the "5" upgrade
    // frame.
    std::vector<std::string> probes;
    for (const std::string& frame : frames)
        if (frame.size() == 5 && frame.compare(3, 2, "[]") == 0) probes.push_back(frame);
    return probes;
}

// For example, 433 gives "431[]", "432[]", "433[]".
std::vector<std::string> probesUpTo(int last) {
    std::vector<std::string> probes;
    for (int n = 431; n <= last; ++n) probes.push_back(std::to_string(n) + "[]");
    return probes;
}

TEST_F(WebSocketConnectTest, ProbeRunsFrom431To441AndNeverTellsTheListener) {
    WebSocketConnect socket;
    WebSocketConnectTesting::setManualKeepAliveTick(socket);
    socket.setListener(&listener_);
    ASSERT_EQ(0, socket.startConnect(directUrl(), false, "L"));
    ASSERT_TRUE(listener_.waitCount(0, 1));
    const std::string sid = onlyClientSid();
    // 431 goes out at open and each ten ticks add one, so 100 ticks add ten and end at 441.
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 10 * 10));
    EXPECT_EQ(probesUpTo(441), probesIn(sentSoFar(sid, socket)));
    // Thirty more ticks would add 442 to 444 if the probe did not stop.
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 3 * 10));
    EXPECT_EQ(probesUpTo(441), probesIn(sentSoFar(sid, socket)));
    EXPECT_EQ(0, listener_.count(14));
}

TEST_F(WebSocketConnectTest, ProbeStepsAreTenTicksApartAndLessonStartStopsThem) {
    WebSocketConnect socket;
    WebSocketConnectTesting::setManualKeepAliveTick(socket);
    socket.setListener(&listener_);
    ASSERT_EQ(0, socket.startConnect(directUrl(), false, "L"));
    ASSERT_TRUE(listener_.waitCount(0, 1));
    const std::string sid = onlyClientSid();
    EXPECT_EQ(probesUpTo(431), probesIn(sentSoFar(sid, socket)));  // sent at open
    // Nine ticks must send nothing and the tenth must send the next number, which pins the step to
    // exactly ten.
    for (int last = 432; last <= 433; ++last) {
        ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 9));
        EXPECT_EQ(probesUpTo(last - 1), probesIn(sentSoFar(sid, socket))) << "9 ticks before " << last;
        ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 1));
        EXPECT_EQ(probesUpTo(last), probesIn(sentSoFar(sid, socket))) << "10 ticks before " << last;
    }

    ASSERT_TRUE(emit(sid, "lesson start", "[1700000000000]"));
    ASSERT_TRUE(listener_.waitCount(13, 1));
    EXPECT_EQ("1700000000000", listener_.last(13));
    // Unstopped, these thirty ticks would send 434 to 436.
    ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 3 * 10));
    EXPECT_EQ(probesUpTo(433), probesIn(sentSoFar(sid, socket)));
}

TEST_F(WebSocketConnectTest, LossIsReportedAtOnceThenEveryPeriodUntilClosed) {
    WebSocketConnect socket;
    WebSocketConnectTesting::setManualKeepAliveTick(socket);
    socket.setListener(&listener_);
    ASSERT_EQ(0, socket.startConnect(directUrl(), false, "L"));
    ASSERT_TRUE(listener_.waitCount(0, 1));
    ASSERT_TRUE(closeFromServer(onlyClientSid()));
    ASSERT_TRUE(listener_.waitCount(1, 1));
    EXPECT_EQ("-1", listener_.last(1));
    // Then one report a period (ten ticks) while the socket stays down.
    const unsigned every = WebSocketConnect::kLossReportEveryTicks;
    for (int reports = 2; reports <= 3; ++reports) {
        // One tick short of the period the count must not move; the next tick brings report 2, and
        // a further full period report 3.
        ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, every - 1));
        EXPECT_EQ(reports - 1, listener_.count(1));
        ASSERT_TRUE(WebSocketConnectTesting::tickKeepAlive(socket, 1));
        EXPECT_EQ(reports, listener_.count(1));
        EXPECT_EQ("-1", listener_.last(1));
    }

    EXPECT_EQ(-1, socket.close());  // nothing open; the reports stop
    EXPECT_FALSE(socket.isKeepAliveRunning());
    // Ticking fails once the keep-alive has ended, and the count stays at 3.
    EXPECT_FALSE(WebSocketConnectTesting::tickKeepAlive(socket, every));
    EXPECT_EQ(3, listener_.count(1));
}

TEST_F(WebSocketConnectTest, CloseWhileConnectingAbandonsTheAttemptWithoutWaiting) {
    platformstandin::SilentListener silent;
    const std::string url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/socket.io/";
    auto socket = std::make_unique<WebSocketConnect>();
    socket->setListener(&listener_);
    ASSERT_EQ(0, socket->startConnect(url, false, "L"));
    EXPECT_EQ(WebSocketConnect::kConnecting, socket->connectStatus());
    // Returns -1 because nothing was open yet, but the pending attempt is dropped all the same.
    EXPECT_EQ(-1, socket->close());
    // Abandoned: a new connect may start at once.
    EXPECT_NE(WebSocketConnect::kConnecting, socket->connectStatus());
    ASSERT_EQ(0, socket->startConnect(url, false, "L"));
    // Destroyed while that attempt still waits for the silent server, which
    // would hold it until the transport's own 5 s handshake time-out.
    const auto start = std::chrono::steady_clock::now();
    socket.reset();
    // The limit lies below the 5 s time-out, so a destructor that waited the handshake out would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(0, listener_.count(0));
}

TEST_F(WebSocketConnectTest, DestroyWhileOpenEndsEveryThreadQuickly) {
    auto socket = std::make_unique<WebSocketConnect>();
    // Quick ticks keep the keep-alive busy while the socket is destroyed.
    WebSocketConnectTesting::setKeepAliveTick(*socket, 10ms);
    socket->setListener(&listener_);
    ASSERT_EQ(0, socket->startConnect(directUrl(), false, "L"));
    ASSERT_TRUE(listener_.waitCount(0, 1));
    // A delivered event shows that receiving works before the destructor has to end it.
    ASSERT_TRUE(emit(onlyClientSid(), "connect type", "[\"tavira\"]"));
    ASSERT_TRUE(listener_.waitCount(29, 1));
    // The server's close answer is waited for kShutdownCloseGrace at most.
    const auto start = std::chrono::steady_clock::now();
    socket.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              WebSocketConnect::kShutdownCloseGrace + 4s);
    const size_t calls = listener_.calls().size();
    // About twenty ticks' time: a thread outliving the socket could still call the listener and
    // change the count.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, listener_.calls().size());
    EXPECT_TRUE(eventually([&] { return clientCount() == 0; }));
}

}  // namespace
}  // namespace signalling
