// The call manager's link state and its timers, the session markers in the
// engine's cache, and the goodbye of a leave, on the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast_packets.h"
#include "lifecycle_fixture.h"
#include "log_capture.h"
#include "p2p_controller.h"
#include "packet.h"
#include "test_support.h"

using namespace orvex::rtc;
namespace bc = orvex::rtc::protocol::broadcast;
using Kind = RecordingZebController::SendKind;

namespace {

// The broadcasts of a send list by name: "quit", "quit(server)", "state", "usage".
std::vector<std::string> broadcasts(const std::vector<RecordingZebController::Send>& sends) {
    std::vector<std::string> out;
    for (const auto& s : sends) {
        if (s.kind == Kind::UserReport) {
            out.push_back("usage");
            continue;
        }
        // Media and other kinds of sends are left out, so the callers' counts are about broadcasts
        // and usage reports alone.
        if (s.kind != Kind::Broadcast3 && s.kind != Kind::Broadcast) continue;
        // The two kinds keep their bytes in different places: Broadcast3 in the payload of its
        // packet, Broadcast in the send's own byte string. Both are brought into one vector so
        // that the same header parsing serves them.
        const std::vector<uint8_t> bytes =
            s.kind == Kind::Broadcast3 ? s.packet.payload : std::vector<uint8_t>(s.bytes.begin(), s.bytes.end());
        orvex::commons::unpacker u(bytes.data(), bytes.size());
        uint16_t service = 0, uri = 0;
        if (!orvex::commons::parse_packet_header(u, service, uri)) continue;
        std::string name = "other";
        if (service == bc::PQuit::kService && uri == 0) name = "quit";
        if (service == bc::PPeerState::kService && uri == bc::PPeerState::kUri) name = "state";
        // The suffix tells the two routes apart, so a goodbye sent both ways yields "quit" and
        // "quit(server)", which can be counted separately.
        out.push_back(s.kind == Kind::Broadcast ? name + "(server)" : name);
    }
    return out;
}

size_t count(const std::vector<std::string>& names, const std::string& name) {
    size_t n = 0;
    for (const auto& s : names) n += s == name;
    return n;
}

// Follows one call through loss, timeout and return. Losing the link raises "interrupted" and
// starts the lost timer, but connectionState stays at 2 until that timer has run for 10000 ms;
// then it becomes 1 and "lost" is raised once.
TEST(CallLinkState, LossesInterruptOnceAndTheLostTimerFiresOnce) {
    LifecycleFixture f;
    f.joinAndConnect();
    f.events();
    f.zeb().dropLink(106);
    EXPECT_FALSE(f.call->linkUp);
    EXPECT_EQ(f.manager().linkTimer, nullptr);
    ASSERT_NE(f.manager().connectionLostTimer, nullptr);
    f.zeb().dropLink(106);  // no change: no second event, the running timer is kept
    EXPECT_EQ(f.events(), (std::vector<std::string>{"interrupted"}));
    f.advance(9999);
    EXPECT_EQ(f.call->connectionState, 2);
    f.advance(1);
    EXPECT_EQ(f.call->connectionState, 1);
    EXPECT_EQ(f.manager().connectionLostTimer, nullptr);
    f.advance(30000);
    EXPECT_EQ(f.events(), (std::vector<std::string>{"lost"}));

    // The link joins again: connected, joined state, the application hears a rejoin.
    f.manager().onLinkStateChanged(0, 0);
    f.manager().onChannelJoined(0);
    EXPECT_TRUE(f.call->linkUp);
    EXPECT_EQ(f.call->connectionState, 2);
    EXPECT_NE(f.manager().linkTimer, nullptr);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("rejoin(room,7,", 0), 0u) << events[0];
}

TEST(CallLinkState, ALinkTheTransportClosedItselfIsSilentButStopsTheTimers) {
    LifecycleFixture f;
    f.joinAndConnect();
    std::string message = "m";
    // Sending a stream message starts the data stream timer, so that its stop on the lost link can
    // be observed.
    f.manager().sendStreamMessage(1, 1, message);
    ASSERT_NE(f.manager().dataStreamTimer, nullptr);
    f.events();
    f.zeb().dropLink(CallManager::kLinkClosedByTransport);
    EXPECT_FALSE(f.call->linkUp);
    EXPECT_EQ(f.manager().linkTimer, nullptr);
    EXPECT_EQ(f.manager().dataStreamTimer, nullptr);
    EXPECT_NE(f.manager().connectionLostTimer, nullptr);
    // No "interrupted" is raised for this reason code, yet the lost timer started all the same, so
    // the application still hears "lost" after the full period.
    f.advance(10000);
    EXPECT_EQ(f.events(), (std::vector<std::string>{"lost"}));
}

TEST(CallLinkState, AnotherLinkStillUpKeepsTheCallConnected) {
    LifecycleFixture f;
    f.set(R"({"rtc.channel_mode":3})");
    f.joinAndConnect();
    // Channel mode 3 gives the call a direct path besides the server link. Marking it ready before
    // the server link drops leaves one link standing, and the call stays up without an event or a
    // lost timer.
    f.p2p().ready = true;
    f.zeb().dropLink(106);
    EXPECT_TRUE(f.call->linkUp);
    EXPECT_EQ(f.manager().connectionLostTimer, nullptr);
    f.events();
    f.p2p().ready = false;
    // Index 9 is the channel index of the direct path. With the server link already down, this was
    // the last one, so now the call counts as interrupted.
    f.manager().onLinkStateChanged(9, 106);
    EXPECT_FALSE(f.call->linkUp);
    EXPECT_EQ(f.events(), (std::vector<std::string>{"interrupted"}));
}

TEST(CallLinkState, NonPositiveLostPeriodNeverReportsTheConnectionLost) {
    for (const char* period : {"0", "-5"}) {
        SCOPED_TRACE(period);
        LifecycleFixture f;
        f.set(std::string(R"({"rtc.connection_lost_period":)") + period + "}");
        f.join();
        // With a positive period the timer already runs from the join, before the link is up; zero
        // or a negative value must keep it from being made at this point as well as on a later
        // loss.
        EXPECT_EQ(f.manager().connectionLostTimer, nullptr);
        f.advance(RecordingZebController::kDefaultJoinDelayMs);
        f.zeb().dropLink(106);
        f.advance(60000);
        EXPECT_EQ(f.call->connectionState, 2);
        EXPECT_EQ(f.events(), (std::vector<std::string>{"join(room,7,20)", "interrupted"}));
    }
}

TEST(CallLinkState, NeverConnectedCallIsReportedLostAfterThePeriod) {
    // Keeps the double from logging in, so the link stays down. It has to be in place before the
    // join, which is where the double would start its login.
    NoLoginScope noLogin;
    LifecycleFixture f;
    f.set(R"({"rtc.connection_lost_period":500})");
    f.join();
    f.advance(499);
    EXPECT_TRUE(f.events().empty());
    f.advance(1);
    EXPECT_EQ(f.events(), (std::vector<std::string>{"lost"}));
    EXPECT_EQ(f.call->connectionState, 1);
}

TEST(CallLinkState, VideoUsageEveryFourthTickAndAfterLocalVideoChanges) {
    LifecycleFixture f;
    f.set(R"({"rtc.video.enabled":true})");
    f.joinAndConnect();
    std::vector<std::string> ticks;
    // Advances one link tick and encodes what it sent: the number of peer state broadcasts, then
    // "U" if a usage report was among them. Only the sends added since the tick began are looked
    // at.
    auto tick = [&] {
        const size_t before = f.zeb().sends.size();
        f.advance(CallManager::kLinkTickMs);
        const std::vector<RecordingZebController::Send> sent(f.zeb().sends.begin() + before, f.zeb().sends.end());
        const auto names = broadcasts(sent);
        ticks.push_back(std::to_string(count(names, "state")) + (count(names, "usage") ? "U" : ""));
    };
    for (int i = 0; i < 9; ++i) tick();
    // 3 s ticks: the first sends, then only once more than 10 s have passed.
    EXPECT_EQ(ticks, (std::vector<std::string>{"1U", "1", "1", "1", "1U", "1", "1", "1", "1U"}));
    ticks.clear();
    tick();
    // A change of the local video resets the time of the last usage report, so the next tick sends
    // one although only 6 s have passed; after that the normal spacing applies again.
    f.call->localVideoSignal(false);
    tick();
    tick();
    EXPECT_EQ(ticks, (std::vector<std::string>{"1", "1U", "1"}));

    // Without video only the peer state goes out; while the link is down nothing.
    ticks.clear();
    f.set(R"({"rtc.video.enabled":false})");
    // The signal would force a usage report on the next tick, so its absence shows that the video
    // setting is what holds it back.
    f.call->localVideoSignal(true);
    tick();
    EXPECT_EQ(ticks, (std::vector<std::string>{"1"}));
}

TEST(CallLinkState, LeaveSaysGoodbyeOnceOrTwiceByCompatibleMode) {
    for (const bool compatible : {false, true}) {
        SCOPED_TRACE(compatible);
        LifecycleFixture f;
        f.set(compatible ? R"({"rtc.compatible_mode":true})" : R"({"rtc.compatible_mode":false})");
        f.joinAndConnect();
        std::vector<RecordingZebController::Send> sent;
        RecordingZebController* zeb = &f.zeb();
        // The transport does not survive leave(), so its send list is copied out in the hook,
        // after the goodbye was sent.
        zeb->onDestroyed = [&sent, zeb] { sent = zeb->sends; };
        ASSERT_EQ(f.leave(), 0);
        const auto names = broadcasts(sent);
        EXPECT_EQ(count(names, "quit"), 1u);
        EXPECT_EQ(count(names, "quit(server)"), compatible ? 1u : 0u);
    }
}

TEST(CallLinkState, SessionMarkersTellTheNextEngineHowThePreviousCallEnded) {
    testsupport::TempDir folder;
    orvex::commons::manual_clock clock;
    orvex::commons::scoped_clock_source installed(clock);
    std::string cacheAtCrash, running;
    {
        // The first engine lives in this block and is gone before the second is made. Both share
        // the cache folder and the clock, so the file is their one link.
        LifecycleFixture first("app", folder.path(), &clock);
        // A call that never connected is left: its id is kept as failed.
        {
            // The scope ends before the next join, so the first call fails to log in while the
            // second one connects.
            NoLoginScope noLogin;
            first.join();
        }
        const std::string failed = first.call->callId;
        ASSERT_EQ(first.leave(), 0);
        LogCapture log;
        first.joinAndConnect();
        EXPECT_TRUE(log.contains(2, "[cm] session '" + failed + "' was not joined successfully"));
        EXPECT_FALSE(log.contains(4, "[cm] session '" + failed + "' was not terminated properly"));
        // Handed to the reporter only while the join signal runs.
        EXPECT_TRUE(first.call->lastFailedSession.empty());
        // The file as a process that dies in this call leaves it.
        running = first.call->callId;
        cacheAtCrash = testsupport::readFile(folder.file("orvexsdk.dat"));
    }
    // The first engine ended its call in an orderly way when its block closed, which may have
    // changed the markers. Writing back the copy taken during the call restores what a crashed
    // process would have left.
    testsupport::writeFile(folder.file("orvexsdk.dat"), cacheAtCrash);
    LifecycleFixture second("app", folder.path(), &clock);
    LogCapture log;
    second.joinAndConnect();
    EXPECT_TRUE(log.contains(4, "[cm] session '" + running + "' was not terminated properly"));
    EXPECT_FALSE(log.contains(2, "[cm] session '" + running + "' was not joined successfully"));
    EXPECT_TRUE(second.call->lastUnendedSession.empty());
}

TEST(CallLinkState, SmallestRoundTripAndAccessorsOverBothTransports) {
    LifecycleFixture f;
    f.set(R"({"rtc.channel_mode":3})");
    f.joinAndConnect();
    CallManager& m = f.manager();
    RecordingP2PController& p2p = f.p2p();
    // A round trip of 0 means that the path has no measurement and must not win as the smallest:
    // 40 and 0 give 40, and only two zeros give 0.
    const struct {
        uint16_t server, direct, expected;
    } cases[] = {{0, 0, 0}, {40, 0, 40}, {0, 30, 30}, {40, 30, 30}, {20, 30, 20}, {30, 30, 30}};
    for (const auto& c : cases) {
        f.zeb().rtt = c.server;
        p2p.roundTrip = c.direct;
        m.updateMinRtt();
        EXPECT_EQ(f.call->minRttMs, c.expected) << c.server << " " << c.direct;
    }
    f.zeb().loggedIn = 2;
    EXPECT_EQ(m.connectedLinkCount(), 2);
    p2p.ready = true;
    // Two logged-in server links and the ready direct path add up to 3.
    EXPECT_EQ(m.connectedLinkCount(), 3);
    p2p.peerDelay = 12;
    p2p.bytes = 999;
    EXPECT_EQ(m.p2pPeerDelay(), 0);  // only while the direct path is connected
    p2p.state = 1;
    EXPECT_EQ(m.p2pPeerDelay(), 12);
    EXPECT_EQ(m.p2pBytes(), 999u);
}

}  // namespace
