// The call manager's composition from the parameters of the moment, its
// chains and its teardown; then the packet routing along the chains.
#include "call_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitrate_controller.h"
#include "broadcast_packets.h"
#include "call_fixture.h"
#include "call_reporter.h"
#include "call_stat.h"
#include "log_capture.h"
#include "net_observer.h"
#include "packet_caches.h"
#include "packet_encryption.h"

using namespace orvex::rtc;
using Kind = RecordingZebController::SendKind;

namespace {

// Each chain as "name(priority)" entries.
template <class Filter>
std::vector<std::string> describe(const FilterChain<Filter>& chain, const CallFixture& f) {
    std::vector<std::string> out;
    const CallManager& m = *f.call->callManager;
    for (const auto& entry : chain) {
        // The chain entry is matched by address. Each component is first cast to the same filter
        // base the chain stores, because the bases of one object can lie at different addresses.
        // An entry that matches nothing keeps the name "?".
        const void* p = entry.filter;
        std::string name = "?";
        if (p == static_cast<const void*>(static_cast<Filter*>(f.call->peerManager.get()))) name = "peers";
        // The peer manager can appear in every chain described here, but the engine, the observer
        // and the caches take part in some packet kinds only. These branches are decided at
        // compile time, so a cast is compiled just for the chains it fits.
        if constexpr (std::is_same_v<Filter, AudioPacketFilter> || std::is_same_v<Filter, VideoPacketFilter>) {
            if (p == static_cast<const void*>(static_cast<Filter*>(f.call->mediaEngine.get()))) name = "engine";
            if (m.netObserver && p == static_cast<const void*>(static_cast<Filter*>(m.netObserver.get())))
                name = "netob";
        }
        if constexpr (std::is_same_v<Filter, AudioPacketFilter>) {
            if (p == static_cast<const void*>(static_cast<Filter*>(m.audioPacketCache.get()))) name = "cache";
        }
        if constexpr (std::is_same_v<Filter, VideoPacketFilter>) {
            if (p == static_cast<const void*>(static_cast<Filter*>(m.videoPacketCache.get()))) name = "cache";
        }
        out.push_back(name + "(" + std::to_string(entry.priority) + ")");
    }
    return out;
}

using Names = std::vector<std::string>;

// One row: the call state and parameters to begin with, the components expected to exist, and the
// two send chains in order.
struct Composition {
    const char* name;
    int state;
    const char* parameters;  // set before the call begins
    bool audioCache, videoCache, bitrate, reporter, p2p;
    Names audioSend, videoSend;
};

TEST(CallManagerComposition, ComponentsFollowTheParametersAtCallBegin) {
    const Names withObserver{"netob(1)"}, both{"netob(1)", "cache(2)"}, none{};
    // In the rows, an echo test gets none of the optional components but the direct path. For a
    // real call the audio cache depends on resend; the video cache needs resend, profile 1 and
    // video together; the bitrate controller comes with profile 1 or 2; the reporter is there in
    // each; and channel mode 3 adds the direct path.
    const Composition cases[] = {
        {"echo test", kCallEchoTest, "{}", false, false, false, false, false, none, none},
        {"echo test, direct path", kCallEchoTest, R"({"rtc.channel_mode":3})", false, false, false, false, true, none,
         none},
        {"default call", kCallInCall, "{}", true, false, false, true, false, both, withObserver},
        {"profile 1 with video", kCallInCall, R"({"rtc.channel_profile":1,"rtc.video.enabled":true})", true, true,
         true, true, false, both, both},
        {"profile 1 without video", kCallInCall, R"({"rtc.channel_profile":1})", true, false, true, true, false, both,
         withObserver},
        {"profile 2 with video", kCallInCall, R"({"rtc.channel_profile":2,"rtc.video.enabled":true})", true, false,
         true, true, false, both, withObserver},
        {"profile 2 without video", kCallInCall, R"({"rtc.channel_profile":2})", true, false, true, true, false, both,
         withObserver},
        {"no resend", kCallInCall, R"({"rtc.resend":false,"rtc.channel_profile":1,"rtc.video.enabled":true})", false,
         false, true, true, false, withObserver, withObserver},
        {"channel mode 3", kCallInCall, R"({"rtc.channel_mode":3})", true, false, false, true, true, both,
         withObserver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallFixture f;
        // The parameters have to be set before begin(), which is when the manager reads them to
        // choose its components.
        f.set(c.parameters);
        CallManager& m = f.begin(c.state);
        const bool call = c.state == kCallInCall;
        EXPECT_EQ(bool(m.audioPacketCache), c.audioCache);
        EXPECT_EQ(bool(m.videoPacketCache), c.videoCache);
        EXPECT_EQ(bool(m.bitrateController), c.bitrate);
        if (c.bitrate) {
            // Raising the signal by hand shows that the controller is not merely present but
            // connected: its count of reports goes to 1.
            f.call->presenterReportSignal(0, protocol::PPresenterReport{});
            EXPECT_EQ(m.bitrateController->reportsSeen(), 1u);
        }
        EXPECT_EQ(bool(m.callReporter), c.reporter);
        EXPECT_EQ(bool(m.netObserver), call);
        EXPECT_FALSE(m.packetEncryption);
        EXPECT_FALSE(m.packetObserverFilter);
        EXPECT_TRUE(m.zebController);
        ASSERT_EQ(bool(m.p2pController), c.p2p);
        if (c.p2p) {
            EXPECT_EQ(m.p2pController->channelIndex(), 9);
        }
        EXPECT_EQ(describe(m.audioSendChain, f), c.audioSend);
        EXPECT_EQ(describe(m.videoSendChain, f), c.videoSend);
        // A lower priority number stands earlier in the chain, so the peer table sees a received
        // packet before the engine, and the observer, present in a real call only, comes last.
        const Names receive = call ? Names{"peers(1)", "engine(3)", "netob(4)"} : Names{"peers(1)", "engine(3)"};
        EXPECT_EQ(describe(m.audioReceiveChain, f), receive);
        EXPECT_EQ(describe(m.videoReceiveChain, f), receive);
        EXPECT_EQ(describe(m.broadcastReceiveChain, f), Names{"peers(1)"});
        // The data stream parts are still missing right after the begin, in calls and echo tests
        // alike; they are made when a stream first needs them.
        EXPECT_FALSE(m.dataStreamReceiveChain);
        EXPECT_FALSE(m.dataStreamSendChain);
        EXPECT_FALSE(m.dataStreamPacketCache);
        EXPECT_EQ(m.observerFilter(), nullptr);
    }
}

TEST(CallManagerComposition, LaterChangesWaitForTheNextCall) {
    CallFixture f;
    CallManager& m = f.begin();
    // The two adjacent raw strings join into one JSON object, so all five settings change in a
    // single step while the call is running.
    f.set(R"({"rtc.video.enabled":true,"rtc.channel_profile":1,"rtc.channel_mode":3,"rtc.resend":false,)"
          R"("rtc.encryption.master_key":"secret"})");
    EXPECT_TRUE(m.audioPacketCache);
    EXPECT_FALSE(m.videoPacketCache);
    EXPECT_FALSE(m.bitrateController);
    EXPECT_FALSE(m.p2pController);
    EXPECT_FALSE(m.packetEncryption);

    // The next call reads them, and starts its counters afresh.
    m.broadcastSeq = 9;
    m.relayBroadcast = 1;
    m.composeDataStreamSendChain();
    f.end();
    f.set(R"({"rtc.encryption.master_key":""})");
    // The old reference is dead after f.end(), which is why the new manager gets a name of its
    // own.
    CallManager& next = f.begin();
    EXPECT_FALSE(next.audioPacketCache);
    EXPECT_FALSE(next.videoPacketCache);  // "rtc.resend" false
    EXPECT_TRUE(next.bitrateController);
    EXPECT_TRUE(next.p2pController);
    EXPECT_EQ(next.broadcastSeq, 0);
    EXPECT_EQ(next.relayBroadcast, 0);
    EXPECT_FALSE(next.dataStreamSendChain);
}

TEST(CallManagerComposition, DataStreamChainsAreComposedOnceOnFirstNeed) {
    CallFixture f;
    CallManager& m = f.begin();
    auto& send = m.composeDataStreamSendChain();
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(send[0].filter, m.dataStreamPacketCache.get());
    EXPECT_EQ(send[0].priority, 2);
    auto* cache = m.dataStreamPacketCache.get();
    // Asking again must return the very same chain and cache. A second composition would add
    // another entry to the chain or replace the cache and lose the packets it holds.
    EXPECT_EQ(&m.composeDataStreamSendChain(), &send);
    EXPECT_EQ(m.dataStreamPacketCache.get(), cache);
    auto& receive = m.composeDataStreamReceiveChain();
    ASSERT_EQ(receive.size(), 1u);
    EXPECT_EQ(receive[0].filter, static_cast<DataStreamPacketFilter*>(f.call->peerManager.get()));
    EXPECT_EQ(receive[0].priority, 1);
}

// A master key needs the engine's crypto module: without one the call runs
// in the clear and the application is told once.
TEST(CallManagerComposition, MasterKeyWithoutCryptoModuleIsReportedNotSilent) {
    CallFixture f;
    f.set(R"({"rtc.encryption.master_key":"secret"})");
    LogCapture log;
    CallManager& m = f.begin();
    EXPECT_FALSE(m.packetEncryption);
    EXPECT_TRUE(log.contains(4, "[cm] packet encryption unavailable: no crypto module"));
    // The whole list is compared, so a second report of the same failure would fail here too.
    EXPECT_EQ(f.events(), (std::vector<std::string>{"error(4,packet encryption unavailable)"}));

    // Media still flows.
    audio_packet_t packet;
    packet.payload = {1, 2, 3};
    packet.sourceFlag = 1;
    m.sendAudioPacket(packet);
    EXPECT_EQ(f.zeb().sends.size(), 1u);
}

TEST(CallManagerComposition, MasterKeyWithCryptoModuleKeepsTheEncryption) {
    CallFixture f;
    const auto folder = ::testing::TempDir() + "/sdk08_crypto";
    orvex::rtc::protocol::CmdStartService start;
    start.dataDirectory = folder;
    // Starting the service with a data directory is what gives the engine its crypto module here.
    // It must come before begin(), since the manager looks for the module while it is built.
    f.context->startService(start);
    f.set(R"({"rtc.encryption.master_key":"secret","rtc.encryption.mode":"aes-256-xts"})");
    CallManager& m = f.begin();
    ASSERT_TRUE(m.packetEncryption);
    EXPECT_NE(m.packetEncryption->cryptoModule(), nullptr);
    EXPECT_NE(m.packetEncryption->cipherContexts(), nullptr);
    // With encryption in place it also serves as the observer filter, which is null in a call
    // without it.
    EXPECT_EQ(m.observerFilter(), m.packetEncryption.get());
    EXPECT_EQ(f.events(), (std::vector<std::string>{}));
}

// Statistics and announcers may still use the transports, so the manager has to release them
// first. The hooks on both transports check this by looking for the closing statistics line in the
// log at the moment each transport goes.
TEST(CallManagerLifetime, TransportsGoLastAndAnnouncersDieWithTheManager) {
    CallFixture f;
    f.set(R"({"rtc.channel_mode":3})");
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    LogCapture log;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        // The returned lambda holds its label by value, because it runs long after note() has
        // returned; the list and the log are captured by reference and filled or read during
        // f.end().
        return [&order, &log, what] {
            // Everything that could still send is gone when a transport goes.
            bool statsDone = false;
            // Destroying the CallStat writes this line, so finding it in the captured log proves
            // that the object was already gone.
            for (const auto& line : log.lines) statsDone |= line.second.rfind("**CALL STATS", 0) == 0;
            order.push_back(std::string(what) + (statsDone ? " after stats" : " before stats"));
        };
    };
    f.p2p().onDestroyed = note("p2p");
    f.zeb().onDestroyed = note("zeb");
    // Changing the mute setting during the call is what creates the announcer, and with it a timer
    // that must not outlive the manager.
    f.set(R"({"rtc.audio.mute_me":true})");
    ASSERT_TRUE(m.audioMuteAnnouncer);
    f.end();
    EXPECT_EQ(order, (std::vector<std::string>{"p2p after stats", "zeb after stats"}));

    // The sinks are detached and the announcer's timer is gone with it.
    f.set(R"({"rtc.audio.mute_me":false})");
    for (int i = 0; i < 8; ++i) f.advance(1000);
    EXPECT_FALSE(f.call->callManager);
}

TEST(CallManagerLifetime, SignalsReachTheManagerOnlyWhileItLives) {
    CallFixture f;
    CallManager& m = f.begin();
    // Any value but 0 will do: it makes the reset by the local video signal visible.
    m.lastVideoBillingMs = 5;
    f.call->localVideoSignal(true);
    EXPECT_EQ(m.lastVideoBillingMs, 0u);

    int relayed = 0;
    struct Watcher : sigslot::has_slots<> {} watcher;
    f.call->networkChangedSignal.connect(&watcher, [&](bool, int, int newType) { relayed = newType; });
    // The change takes the whole way from the engine context through the manager, which passes the
    // new type 2 on to the watcher, notes it with the reporter and sends the peer state.
    f.network.apply(*f.context, enginetest::wifi("aa"));
    EXPECT_EQ(relayed, 2);
    EXPECT_EQ(m.callReporter->counters()[61], 2);
    // The peer state went out with the new network type.
    ASSERT_FALSE(f.zeb().sends.empty());
    EXPECT_EQ(f.zeb().sends.back().kind, Kind::Broadcast3);

    f.end();
    relayed = 0;
    // Both signals are raised once more after the end. The watcher is still connected, so relayed
    // staying 0 shows that nobody passes the change on any more.
    f.network.apply(*f.context, enginetest::lan());
    f.call->localVideoSignal(false);
    EXPECT_EQ(relayed, 0);
}

}  // namespace

namespace {

TEST(CallStatistics, TicksReportTheCallAndTheEndRepeatsTheRecord) {
    CallFixture f;
    CallManager& m = f.begin();
    m.callStat = std::make_unique<CallStat>(*f.call);
    // Five peers keep the network observer's reports out of the traffic, and
    // without a reporter the first peer sends no report either.
    m.callReporter.reset();
    f.addPeers(5);
    // The traffic counters are added to by hand: 1000 bytes before the first tick, then 500 sent
    // and 250 received before the second. Totals count from the begin of the call, rates from the
    // previous tick.
    f.context->traffic().bytes_sent += 1000;
    f.advance(2000);
    f.context->traffic().bytes_sent += 500;
    f.context->traffic().bytes_received += 250;
    f.advance(2000);
    f.events();
    ASSERT_EQ(f.handler.ticks.size(), 2u);
    EXPECT_EQ(f.handler.ticks[0].txKBitRate, 0);  // no rate before a previous tick
    EXPECT_EQ(f.handler.ticks[0].duration, 2u);
    const RtcStats& second = f.handler.ticks[1];
    EXPECT_EQ(second.duration, 4u);
    EXPECT_EQ(second.txBytes, 1500u);
    EXPECT_EQ(second.rxBytes, 250u);
    // 500 bytes are 4000 bits, and over 2000 ms that makes 2 kbit/s; the 250 received bytes make 1
    // in the same way.
    EXPECT_EQ(second.txKBitRate, 2);  // 500 bytes in 2000 ms
    EXPECT_EQ(second.rxKBitRate, 1);
    // The five added peers and the local user.
    EXPECT_EQ(second.users, 6u);

    LogCapture log;
    // Destroying the object is what closes the statistics: it logs the summary and hands the
    // application the final record with the leave event.
    m.callStat.reset();
    // The digits after the point are the remainder and not a decimal fraction: 1500 bytes are 1024
    // plus 476, hence "1.476K", and the total of 1750 gives 1024 plus 726.
    EXPECT_TRUE(log.contains(1, "**CALL STATS: duration 4s, tx 1.476K bytes, rx 250 bytes, total 1.726K bytes"));
    EXPECT_EQ(f.events(), (std::vector<std::string>{"leave"}));
    ASSERT_EQ(f.handler.leaves.size(), 1u);
    EXPECT_EQ(f.handler.leaves[0].txBytes, 1500u);
    EXPECT_EQ(f.handler.leaves[0].duration, 4u);
    EXPECT_EQ(f.handler.leaves[0].users, 6u);
    // No tick after the end.
    f.advance(4000);
    f.events();
    EXPECT_EQ(f.handler.ticks.size(), 2u);
}

TEST(CallStatistics, Formatters) {
    // Leading units that are zero are left out, but the seconds stay even when they are all there
    // is: 61 gives "1m1s" and 0 gives "0s".
    const std::pair<uint32_t, const char*> durations[] = {{3661, "1h1m1s"}, {59, "59s"}, {61, "1m1s"}, {0, "0s"}};
    for (const auto& [s, text] : durations) EXPECT_EQ(CallStat::formatDuration(s), text);
    // The part after the point counts the next smaller unit without padding. 1536 is 1K and 512
    // bytes, 1024 has a remainder of 0 and gives "1.0K", and 3M plus 512K gives "3.512M". Below
    // 1024 the number stands without a unit.
    const std::pair<uint32_t, const char*> sizes[] = {
        {1023, "1023"}, {1536, "1.512K"}, {3 * 1048576 + 512 * 1024, "3.512M"}, {1024, "1.0K"}};
    for (const auto& [v, text] : sizes) EXPECT_EQ(CallStat::formatSize(v), text);
}

}  // namespace
