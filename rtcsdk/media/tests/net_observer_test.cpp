// The network observer on a call with a manual clock: its rule tables and
// what they hand the media engine, the link windows, the dual link through
// the call manager's media-server controller, the quality grades the
// application hears, and the period's packets.
#include "net_observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "log_capture.h"
#include "netob_packets.h"
#include "packet.h"
#include "transport_records.h"

namespace orvex::rtc::netob {
namespace {

using Setting = AudioSetting;

// Casts down to the concrete class so that tests can read its tables and windows directly. The
// cast is unchecked and holds only while the manager's observer is a NetObserver. The tests here
// call f.begin first.
NetObserver& observer(CallFixture& f) { return static_cast<NetObserver&>(*f.manager().netObserver); }

std::string packed(commons::packet& packet) {
    commons::packer p;
    packet.pack(p);
    return std::string(reinterpret_cast<const char*>(p.data()), p.length());
}

// Every value is a separate onZebQos call, so the observer may open or close the dual link in the
// middle of the list. All samples of one call share the same tx.
void addSamples(NetObserver& ob, int link, const std::vector<uint32_t>& rx, uint32_t tx = 0) {
    for (uint32_t v : rx) ob.onZebQos(link, signal::ZebQosData{10, int32_t(tx), int32_t(v)});
}

// Counts from the start of the recording, so a caller interested in one step has to subtract the
// count taken before it.
size_t broadcasts(CallFixture& f) {
    size_t n = 0;
    for (const auto& s : f.zeb().sends) n += s.kind == RecordingZebController::SendKind::Broadcast3 ? 1 : 0;
    return n;
}

// ---- tables and tactics ----

TEST(NetObserverTactics, ConfigurationKeepsBuiltInTablesWhereItSaysNothingOrTooLittle) {
    struct Case {
        const char* parameters;
        const char* version;
        size_t audio, video, poor;
        const char* errorLine;  // level 1
    };
    // A missing or mistyped table keeps its built-in rows, while an empty array is a valid table
    // of no rows. Elements are counted whatever they hold: {"codec":5} and 7 make two rows. The
    // error line names the first table that could not be read, so with "ravik":[] the complaint
    // moves on to ravikVideo.
    const Case cases[] = {
        {"{}", "20150101-0000", 15, 13, 4, "[tactics] parse config for ravik error for tactics size:15"},
        {R"({"rtc.netob":{"version":"v2","ravik":[]}})", "v2", 0, 13, 4,
         "[tactics] parse config for ravikVideo error for tactics size:13"},
        // Not an object, wrong member types, elements without members: never a failure.
        {R"({"rtc.netob":7})", "20150101-0000", 15, 13, 4, "[tactics] parse config for ravik error for tactics size:15"},
        {R"({"rtc.netob":{"version":3,"ravik":"x"}})", "20150101-0000", 15, 13, 4,
         "[tactics] parse config for ravik error for tactics size:15"},
        {R"({"rtc.netob":{"ravik":[{"codec":5},7],"ravikVideo":[],"ravikPoorDev":[{}]}})", "20150101-0000", 2, 0, 1,
         "[tactics] parse config done: 2 0  1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        // Made before the call, so that lines logged while the tables load are caught.
        LogCapture log;
        CallFixture f;
        f.set(c.parameters);
        f.begin(kCallInCall, 1, 77, false);
        NetObserver& ob = observer(f);
        EXPECT_EQ(ob.tacticsVersion, c.version);
        EXPECT_EQ(ob.audioRules.size(), c.audio);
        EXPECT_EQ(ob.videoRules.size(), c.video);
        EXPECT_EQ(ob.poorDeviceRules.size(), c.poor);
        EXPECT_TRUE(log.contains(1, c.errorLine));
        EXPECT_TRUE(ob.allowDualLink);
        EXPECT_EQ(ob.goodDualLink, 20u);
        EXPECT_EQ(ob.badDualLink, 40u);
    }
    // A row built from an element without usable members never matches.
    CallFixture f;
    // The odd spellings goodDaulLink and badDUalLink are the keys the observer reads: with them 7
    // and 9 replace the defaults 20 and 40. The codec given as a number is ignored and stays
    // empty.
    f.set(R"({"rtc.netob":{"ravik":[{"codec":5,"lost_3rd_max":"9"}],"goodDaulLink":7,"badDUalLink":9,"allowDualLink":false}})");
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    ASSERT_EQ(ob.audioRules.size(), 1u);
    EXPECT_EQ(ob.audioRules[0].codec, "");
    EXPECT_EQ(ob.audioRules[0].frame_count, 0u);
    EXPECT_EQ(ob.goodDualLink, 7u);
    EXPECT_EQ(ob.badDualLink, 9u);
    EXPECT_FALSE(ob.allowDualLink);
    TacticsRule q;
    q.verdon = q.version = q.local_net_type = q.peer_net_type = "";
    EXPECT_FALSE(ob.chooseRule(5, q));
}

TEST(NetObserverTactics, FirstMatchingRowByNetworkNamesAndLoss) {
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    struct Case {
        const char* local;
        const char* peer;
        uint32_t loss;
        int row;  // 1-based audio row, 0 for none
    };
    // The pairs 15 and 16 sit on either side of an edge: NULL to WIFI takes row 1 at 15 and row 2
    // at 16. Losses of 99 and 250 both land in row 3, so that row has no upper end at 100. LTE is
    // not a name the table uses, hence no row.
    const Case cases[] = {
        {"NULL", "WIFI", 0, 1},  {"NULL", "WIFI", 1, 1},  {"NULL", "WIFI", 15, 1}, {"NULL", "WIFI", 16, 2},
        {"WIFI", "NULL", 99, 3}, {"WIFI", "NULL", 250, 3}, {"4G", "WIFI", 15, 4},  {"4G", "WIFI", 16, 5},
        {"WIFI", "3G", 1, 7},    {"2G", "WIFI", 31, 12},  {"WIFI", "2G", 15, 13},  {"WIFI", "2G", 16, 14},
        {"LTE", "WIFI", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + "/" + c.peer + " " + std::to_string(c.loss));
        // matchRule reads the network names from this object and writes the chosen row back into
        // it, so each case needs a fresh one.
        TacticsRule q;
        q.local_net_type = c.local;
        q.peer_net_type = c.peer;
        const bool matched = ob.matchRule(c.loss, q);
        ASSERT_EQ(matched, c.row != 0);
        if (!matched) continue;
        // The expected values are read from the table itself, which ties the case to a row's
        // position and not to copied numbers. Reordering the built-in rows would break these
        // cases.
        const TacticsRule& row = ob.audioRules[size_t(c.row - 1)];
        EXPECT_EQ(q.lost_3rd_min, row.lost_3rd_min);
        EXPECT_EQ(q.lost_3rd_max, row.lost_3rd_max);
        EXPECT_EQ(q.local_net_type, row.local_net_type);
        EXPECT_EQ(q.peer_net_type, row.peer_net_type);
        EXPECT_EQ(q.ext, "audioMode");
    }
    EXPECT_STREQ(netTypeName(1), "NULL");  // LAN
    EXPECT_STREQ(netTypeName(5), "4G");
    // A type without a name of its own also reads as NULL, the same as LAN.
    EXPECT_STREQ(netTypeName(6), "NULL");
    EXPECT_EQ(codecPayloadType("OPUS"), 120u);
    // Codec names are compared with their case, and an unknown one gives 0.
    EXPECT_EQ(codecPayloadType("opus"), 0u);

    // Another application id matches only once both query strings fell back.
    TacticsRule q;
    q.verdon = "app";
    q.version = "9.9";
    q.peer_net_type = "WIFI";
    // A copy, so that the failed match cannot disturb the query given to chooseRule. matchRule
    // tries the strings once as they are; chooseRule falls back and leaves "default" in the query
    // it was given.
    TacticsRule first = q;
    EXPECT_FALSE(ob.matchRule(10, first));
    EXPECT_TRUE(ob.chooseRule(10, q));
    EXPECT_EQ(q.verdon, "default");

    // More than five remote users: no audio rule.
    f.addPeers(6);
    TacticsRule crowded;
    EXPECT_FALSE(ob.matchRule(10, crowded));
}

// A row takes the losses above its minimum up to its maximum: in a table with
// a gap, a loss equal to the later row's minimum falls in the gap.
TEST(NetObserverTactics, ARowTakesLossesAboveItsMinimumUpToItsMaximum) {
    CallFixture f;
    f.set(R"({"rtc.netob":{"ravik":[{"codec":"A","lost_3rd_min":0,"lost_3rd_max":10},)"
          R"({"codec":"B","lost_3rd_min":20,"lost_3rd_max":30}]}})");
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    ASSERT_EQ(ob.audioRules.size(), 2u);
    const struct {
        uint32_t loss;
        const char* codec;  // "" for no row
    } cases[] = {{10, "A"}, {11, ""}, {19, ""}, {20, ""}, {21, "B"}, {30, "B"}, {31, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        TacticsRule q;
        // The two configured rows leave these four members out, so the query has to be empty there
        // too for the loss alone to decide.
        q.verdon = q.version = q.local_net_type = q.peer_net_type = "";
        const bool matched = ob.matchRule(c.loss, q);
        EXPECT_EQ(matched ? q.codec : std::string(), c.codec);
    }
}

TEST(NetObserverTactics, PeerReportsChooseAndApplyTheRowThenHoldIt) {
    LogCapture log;
    // The filter is shared by the whole process, so it is opened here for the log checks and set
    // back at the end.
    commons::set_log_filter(0xFFF);
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    auto& settings = f.engine.minDelays.audioSettings;

    // No usable link data in the report: the loss is taken as 99.
    p_lastmile_ob report;
    report.uid = 5;
    report.net_type = 2;
    report.u_qos = 101;
    ob.onNetObText(5, packed(report));
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0], (Setting{"TIRU", -1, 8, 5, 100, -1}));
    EXPECT_EQ(ob.currentRule.ext, "audioMode");
    // A choice holds for 60000 ms, counted from the moment it was made.
    EXPECT_EQ(ob.nextChooseTime, f.clock.monotonic_ms() + 60000);
    EXPECT_EQ(ob.peerAudio.at(5).uQos, 101u);

    // Within the hold a report with less frame loss changes nothing.
    settings.clear();
    f.clock.advance(1000);
    // The clock has moved by 1000, so a new choice would show as a later hold time.
    const uint64_t held = ob.nextChooseTime;
    ob.onNetObText(5, packed(report));
    EXPECT_EQ(ob.nextChooseTime, held);

    // The same settings again: nothing applied or logged, the hold renewed.
    log.lines.clear();
    // A copy, because chooseRule writes into its argument and currentRule is what the result is
    // compared with.
    TacticsRule same = ob.currentRule;
    EXPECT_TRUE(ob.chooseRule(99, same));
    EXPECT_TRUE(settings.empty());
    // The hold runs from now again even though nothing changed, so it ends 1000 ms later than the
    // first one.
    EXPECT_EQ(ob.nextChooseTime, f.clock.monotonic_ms() + 60000);
    for (const auto& line : log.lines) EXPECT_EQ(line.second.find("[tactics] choose"), std::string::npos);

    // A user that cannot decode our codecs puts every choice in web mode.
    f.call->codecFallbackSignal(9);
    // The list was cleared above, so this entry comes from the signal, which applied a new choice
    // although the hold had not ended.
    ASSERT_FALSE(settings.empty());
    EXPECT_EQ(settings.back(), (Setting{"OPUS", -1, 1, 0, 100, -1}));
    EXPECT_EQ(ob.currentRule.ext, "webModePeer");
    TacticsRule any;
    // Web mode overrides the tables: a query with default names and a loss of 50 still gets OPUS.
    EXPECT_TRUE(ob.matchRule(50, any));
    EXPECT_EQ(any.codec, "OPUS");
    commons::set_log_filter(commons::kDefaultLogFilter);
}

TEST(NetObserverTactics, PoorDevicesUseTheirOwnTable) {
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    EndpointQualityData quality;
    quality.cpu = 3;
    // A cpu value of 3 is still fine and 4 marks the device as poor. The signal itself applies the
    // new row; no peer report is needed.
    f.call->endpointQualitySignal(quality);
    EXPECT_FALSE(ob.poorDeviceLocal);
    quality.cpu = 4;
    f.call->endpointQualitySignal(quality);
    EXPECT_TRUE(ob.poorDeviceLocal);
    // ext tells which way the rule was chosen, here the poor-device table and not the audio one.
    EXPECT_EQ(ob.currentRule.ext, "poorDeviceLocal");
    ASSERT_FALSE(f.engine.minDelays.audioSettings.empty());
    EXPECT_EQ(f.engine.minDelays.audioSettings.back(), (Setting{"VELT", -1, 6, 2, 400, -1}));
}

TEST(NetObserverTactics, ChannelProfilesFixTheSettingsAtEveryTick) {
    struct Case {
        int profile;
        Setting setting;
        int channels;
    };
    const Case cases[] = {{2, {"", -1, -1, -1, 800, -1}, 1}, {1, {"TIRU", -1, 4, 2, 200, -1}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        CallFixture f;
        f.set(R"({"rtc.channel_profile":)" + std::to_string(c.profile) + "}");
        f.begin(kCallInCall, 1, 77, false);
        // Taken after begin, so that the profile that leaves the channel count alone can be
        // compared with what the call started with.
        const int before = f.zeb().channelCount;
        // Drops whatever begin applied, leaving only what the ticks do.
        f.engine.minDelays.audioSettings.clear();
        f.advance(4000);
        // 4000 ms hold two ticks, and each applies the setting, though the second repeats the
        // first. The skip for unchanged settings, seen with chosen rules, does not work here.
        EXPECT_EQ(f.engine.minDelays.audioSettings, (std::vector<Setting>{c.setting, c.setting}));
        EXPECT_EQ(f.zeb().channelCount, c.channels == 2 ? 2 : before);
        // Neither profile sends reports.
        EXPECT_EQ(observer(f).audioReportSeq, 0u);
        TacticsRule q;
        if (c.profile == 1) {
            // Profile 1 refuses to match an audio rule at a loss of 10. For profile 2 nothing is
            // claimed.
            EXPECT_FALSE(observer(f).matchRule(10, q));
        }
    }
}

// ---- links, dual link and grades ----

TEST(NetObserverLinks, WindowWeighsTheNewestEightTimesOnceFull) {
    commons::manual_clock clock;
    // Makes the window read this clock, so its age can be set without a call around it.
    commons::scoped_clock_source installed(clock);
    MediaLinkQos w;
    for (uint32_t i = 1; i <= 15; ++i) w.addSample(i, i, i);
    // Below 16 samples there is no average yet and the result is 0.
    EXPECT_EQ(w.weightedRx(), 0u);
    // One value of 101 is enough to drop the whole sample, although the other two are usable.
    w.addSample(101, 5, 5);  // dropped
    w.addSample(0, 20, 0);
    EXPECT_EQ(w.size(), 16u);
    // (8 x 20 + 8 + 9 + ... + 15) / 16
    EXPECT_EQ(w.weightedRx(), (8u * 20 + 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15) / 16);
    // The seventeenth sample pushes out the oldest, the 1, so 2 is now in front.
    w.addSample(0, 0, 0);
    EXPECT_EQ(w.size(), 16u);
    EXPECT_EQ(w.rx.front(), 2u);
    clock.advance(MediaLinkQos::kStaleMs);
    // The window goes stale only after the limit has passed, not on it.
    EXPECT_FALSE(w.isStale());
    clock.advance(1);
    EXPECT_TRUE(w.isStale());
    clock.advance(MediaLinkQos::kResetMs);
    // After so long a pause the old samples say nothing about the link, so the window starts over
    // with this one alone.
    w.addSample(1, 1, 1);
    EXPECT_EQ(w.size(), 1u);

    // The upper end of each band belongs to it: 10 is still grade 1 and 11 is grade 2. Anything
    // above 100 means no data and gets 0.
    const std::pair<uint32_t, int> grades[] = {{0, 1},  {10, 1}, {11, 2}, {20, 2}, {21, 3},  {30, 3},
                                               {31, 4}, {50, 4}, {51, 5}, {100, 5}, {101, 0}, {0xFFFFFFFF, 0}};
    for (const auto& [loss, grade] : grades) EXPECT_EQ(qualityGrade(loss), grade) << loss;
}

TEST(NetObserverLinks, OnePoorLinkOpensTheDualLinkAndAGoodOneClosesTheOthers) {
    LogCapture log;
    commons::set_log_filter(0xFFF);
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    // With no link at all the loss is 101, which is the value for no data and not a bad
    // measurement.
    EXPECT_EQ(ob.weightedRxLoss(), 101u);
    // The newest four are 0, 40, 40, 40 and average 30, below the opening limit of 40.
    addSamples(ob, 0, {0, 0, 0, 40, 40, 40});
    EXPECT_FALSE(ob.dualLinkOpen);
    addSamples(ob, 0, {40});  // the newest four average exactly 40
    EXPECT_TRUE(ob.dualLinkOpen);
    EXPECT_EQ(f.zeb().channelCount, 2);

    // The second link's samples run the close test: not yet 8 of them.
    addSamples(ob, 1, {0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(ob.dualLinkOpen);
    addSamples(ob, 1, {30});  // 7 of the newest 8 below 20
    EXPECT_FALSE(ob.dualLinkOpen);
    // The link that passed the close test survives: the samples were link 1's, so link 0 is shut
    // down and its window removed.
    EXPECT_EQ(f.zeb().shutDown, std::vector<int>{0});
    ASSERT_EQ(ob.links.size(), 1u);
    EXPECT_EQ(ob.links.begin()->first, 1);

    // Two links and nothing open: refused, with its line, on every sample.
    addSamples(ob, 2, {90, 90, 90, 90});
    EXPECT_FALSE(ob.dualLinkOpen);
    EXPECT_TRUE(log.contains(0x800, "[tactics] set dual linkd error 6"));
    commons::set_log_filter(commons::kDefaultLogFilter);
}

TEST(NetObserverLinks, ProfileOneNeverClosesAndVideoModesLeaveLinksAlone) {
    CallFixture f;
    f.set(R"({"rtc.channel_profile":1})");
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    // Set by hand, because this test is about closing only. Eight zeros on the second link would
    // otherwise meet the close test.
    ob.dualLinkOpen = true;
    addSamples(ob, 0, std::vector<uint32_t>(8, 0));
    addSamples(ob, 1, std::vector<uint32_t>(8, 0));
    EXPECT_TRUE(ob.dualLinkOpen);
    EXPECT_TRUE(f.zeb().shutDown.empty());

    CallFixture g;
    g.begin(kCallInCall, 1, 77, false);
    NetObserver& video = observer(g);
    video.recvVideoMode = true;
    // Four samples of 90 are enough to open the dual link on an ordinary call; here the receiving
    // video mode prevents it.
    addSamples(video, 0, std::vector<uint32_t>(8, 90));
    EXPECT_FALSE(video.dualLinkOpen);
}

TEST(NetObserverLinks, GradesForTheLocalAndTheRemoteUsers) {
    CallFixture f;
    // Quality events are recorded only when asked for, which keeps them out of the other tests'
    // event lists.
    f.handler.recordNetworkQuality = true;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    protocol::PAudioReport_v4 audio;
    audio.peerUid = 8;  // known only from the media engine's report
    f.call->audioReportSignal(audio);
    p_lastmile_ob report;
    report.uid = 9;
    report.d_qos = 25;
    report.u_qos = 60;
    ob.onPeerAudioReport(report);

    // With the link down, only the local user, number 0, is reported, with no grades; users 8 and
    // 9 are left out.
    f.call->linkUp = false;
    ob.reportNetworkQuality();
    EXPECT_EQ(f.events(), std::vector<std::string>{"networkQuality(0,0,0)"});

    f.call->linkUp = true;
    // Sixteen equal samples fill the window, so the averages are the values themselves: tx 35 is
    // grade 4 and rx 15 is grade 2.
    addSamples(ob, 0, std::vector<uint32_t>(16, 15), 35);
    ob.reportNetworkQuality();
    // User 9's grades come from its report: 25 gives 3 and 60 gives 5. User 8 sent no such report,
    // and its zero losses give 1 and 1.
    EXPECT_EQ(f.events(), (std::vector<std::string>{"networkQuality(0,4,2)", "networkQuality(8,1,1)",
                                                    "networkQuality(9,3,5)"}));

    // Every link stale: no data, grade 0.
    f.clock.advance(MediaLinkQos::kStaleMs + 1);
    EXPECT_EQ(ob.weightedRxLoss(), 101u);

    commons::network::network_info_t none;
    none.type = commons::network::kNetworkDisconnected;
    f.network.apply(*f.context, none);
    ob.reportNetworkQuality();
    // Without a network the grade is 6, which qualityGrade does not give for a loss, and the
    // remote users are left out although the link flag is still up.
    EXPECT_EQ(f.events(), std::vector<std::string>{"networkQuality(0,6,6)"});
}

// ---- the period's packets ----

TEST(NetObserverReports, CopiesFollowTheSignedRemainderOfTheLoss) {
    struct Case {
        int txLoss;  // -1: no link
        size_t copies;
    };
    const Case cases[] = {{-1, 3}, {0, 0}, {1, 1}, {2, 2}, {31, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.txLoss);
        CallFixture f;
        f.begin(kCallInCall, 1, 77, false);
        NetObserver& ob = observer(f);
        if (c.txLoss >= 0) {
            // Keeps the samples from opening a second link, so that this one link's tx loss is
            // what decides.
            ob.allowDualLink = false;
            addSamples(ob, 0, std::vector<uint32_t>(16, 0), uint32_t(c.txLoss));
        }
        // The call may have broadcast already, so only the difference counts.
        const size_t before = broadcasts(f);
        ob.sendAudioReport();
        EXPECT_EQ(broadcasts(f) - before, c.copies);
        // One call uses one report number however many copies go out, even when a loss of 0 sends
        // none.
        EXPECT_EQ(ob.audioReportSeq, 1u);
    }
}

TEST(NetObserverReports, TickSendsBothReportsUnlessCrowded) {
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    f.addPeers(4);
    // One tick. With four remote users both reports still go out.
    f.advance(2000);
    EXPECT_EQ(ob.audioReportSeq, 1u);
    EXPECT_EQ(ob.videoReportSeq, 1u);
    // The audio report went out as a PNetOb carrying a 70-byte packet.
    bool found = false;
    for (const auto& s : f.zeb().sends) {
        // The size test also keeps the subtraction below from wrapping on short payloads.
        if (s.kind == RecordingZebController::SendKind::Broadcast3 && s.packet.payload.size() > 70) {
            const auto& b = s.packet.payload;
            // The report is the tail of the broadcast, so it is found by counting back 70 bytes.
            // Its first byte is the low byte of its own length word.
            const size_t at = b.size() - 70;
            found = found || (b[at] == 70 && b[at + 2] == 99 && b[at + 4] == 2);
        }
    }
    EXPECT_TRUE(found);
    // The fifth remote user is enough to stop the audio report, so its number stays 1 after
    // another tick.
    f.addPeers(1, 200);
    f.advance(2000);
    EXPECT_EQ(ob.audioReportSeq, 1u);
}

TEST(NetObserverReports, FramesCompleteWhenAllIndicesArriveAndAgeOutAfterTwelveSeconds) {
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    auto packet = [](uint32_t frame, uint8_t index, uint8_t count) {
        video_packet_t p;
        p.uid = 5;
        p.frameWord = frame;
        p.seq = frame * 10 + index;
        p.info0 = index;
        p.info1 = count;
        p.length = 100;
        return p;
    };
    // Frame 1 gets both of its packets and frame 2 one of two. Frame 3 expects a single packet,
    // but the index it gets is out of the recorded range, so it stays open. The bytes of all four
    // are counted, 4 x 100.
    for (auto p : {packet(1, 0, 2), packet(1, 1, 2), packet(2, 0, 2), packet(3, 70, 1)}) ob.onVideoPacket(p);
    const PeerVideoEntry& entry = ob.peerVideo.at(5);
    EXPECT_TRUE(entry.frames.at(1).complete);
    EXPECT_FALSE(entry.frames.at(2).complete);
    EXPECT_FALSE(entry.frames.at(3).complete);  // index 70 is not recorded
    EXPECT_EQ(entry.bytes, 400u);
    // The tick drops the complete frame and starts the byte count again; the two open frames wait
    // for the rest of their packets.
    f.advance(2000);
    EXPECT_EQ(ob.peerVideo.at(5).frames.count(1), 0u);
    EXPECT_EQ(ob.peerVideo.at(5).frames.size(), 2u);
    EXPECT_EQ(ob.peerVideo.at(5).bytes, 0u);
    f.advance(10000);
    // 12000 ms after arrival the open frames are still there. They go at the next tick, at 14000,
    // since their age has to exceed the limit.
    EXPECT_EQ(ob.peerVideo.at(5).frames.size(), 2u);
    f.advance(2000);
    EXPECT_TRUE(ob.peerVideo.at(5).frames.empty());
}

TEST(NetObserverReports, ReceivedPacketsAreCheckedBeforeUse) {
    LogCapture log;
    commons::set_log_filter(0xFFF);
    CallFixture f;
    f.begin(kCallInCall, 1, 77, false);
    NetObserver& ob = observer(f);
    p_lastmile_ob report;
    report.uid = 5;
    report.u_qos = 7;
    // A valid 70-byte report; each case below changes one thing in a copy of it.
    const std::string bytes = packed(report);

    std::string longer = bytes;
    // Byte 0 is the low byte of the length word, which now claims one byte more than there is.
    longer[0] = char(71);
    ob.onNetObText(5, longer);
    EXPECT_TRUE(log.contains(4, "[tactics] lastmile packet length 71 exceeded data length 70!"));

    // A length that covers fewer bytes than the fields: not processed.
    std::string shortened = bytes;
    shortened[0] = char(40);
    ob.onNetObText(5, shortened);

    std::string otherService = bytes;
    // Byte 2 is the server type, 99 in a report that is accepted.
    otherService[2] = char(98);
    ob.onNetObText(5, otherService);
    EXPECT_TRUE(log.contains(0x800, "[tactics] lastmile packet server:98 type error!"));

    // A well-formed packet of another kind must not be taken for a peer's report either.
    p_lastmile_audio_stat stat;
    stat.uid = 5;
    ob.onNetObText(5, packed(stat));
    EXPECT_TRUE(ob.peerAudio.empty());

    // Every prefix, as sent and with its length word saying the prefix's length.
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::string prefix = bytes.substr(0, n);
        ob.onNetObText(5, prefix);
        // With its own length written in, the prefix agrees with itself, so it can only be refused
        // because the fields do not fit. Below two bytes there is no whole length word to set. n
        // stays under 70, so one byte holds it.
        if (n >= 2) prefix[0] = char(n);
        ob.onNetObText(5, prefix);
    }
    EXPECT_TRUE(ob.peerAudio.empty());

    // The unchanged bytes are accepted, which shows that the refusals above came from the changes
    // and not from the report itself.
    ob.onNetObText(5, bytes);
    EXPECT_EQ(ob.peerAudio.at(5).uQos, 7u);
    commons::set_log_filter(commons::kDefaultLogFilter);
}

}  // namespace
}  // namespace orvex::rtc::netob
