/*
 * Checks how engine events turn into records for the host's callback and into log entries. Each
 * test installs a callback with Orvex_Init, raises handler slots through the fake engine, and
 * compares what arrived or was logged. Keep only stores the records, so a test that takes them
 * must free them, while the C host frees its own. Events are raised on another thread, which Raise
 * joins before it returns, so results are complete when a test reads them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "c_host.h"
#include "wrapper_fixture.h"

namespace {

using orvex::rtc::IRtcEngineEventHandler;

// Keep runs on the thread that raises the event, while the tests take the list on their own.
std::mutex gMutex;
std::vector<std::pair<int, void*>> gEvents;  // what the callback received, not yet freed

void Keep(int code, void* data) {
    std::lock_guard<std::mutex> lock(gMutex);
    gEvents.emplace_back(code, data);
}

// Empties the list under the lock, so each record is handed out once and the taker becomes
// responsible for freeing it.
std::vector<std::pair<int, void*>> TakeEvents() {
    std::lock_guard<std::mutex> lock(gMutex);
    return std::exchange(gEvents, {});
}

class EventHandlerTest : public WrapperTest {
protected:
    void TearDown() override {
        // A failed ASSERT returns from the test early; records still in the list are freed here,
        // before the base fixture is taken down.
        for (auto& [code, data] : TakeEvents()) OrvexFreeRecord(code, data);
        WrapperTest::TearDown();
    }

    // The log entries written since the mark.
    std::vector<std::string> EntriesSince(size_t mark) const {
        // The mark must be an earlier LogEntries().size() from the same log, else the iterator
        // would lie past the end.
        const std::vector<std::string> all = LogEntries();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    }
};

// Calls 17 slots with differing values, so that a mixed-up field shows. Six of them should yield
// an event for the callback; the rest are there to prove that they don't.
void RaiseEverySlot(IRtcEngineEventHandler& h) {
    h.onJoinChannelSuccess("L-7", 5, 120);
    h.onRejoinChannelSuccess("L-7", 5, 30);
    h.onWarning(8, "w");
    // The null message must be logged as empty text rather than be read.
    h.onError(17, nullptr);
    h.onAudioQuality(6, 2, 65535, 3);
    h.onAudioVolumeIndication(nullptr, 0, 143);
    orvex::rtc::RtcStats stats;
    stats.duration = 61;
    stats.users = 2;
    h.onLeaveChannel(stats);
    h.onFirstLocalVideoFrame(640, 360, 9);
    h.onFirstRemoteVideoDecoded(6, 320, 240, 44);
    // Differs from the decoded event above only in elapsed, 45 against 44, which shows which of
    // the two fed the record.
    h.onFirstRemoteVideoFrame(6, 320, 240, 45);
    h.onUserJoined(6, 10);
    h.onUserOffline(6, 1);
    h.onUserMuteVideo(6, true);
    h.onUserMuteAudio(6, true);
    h.onCameraReady();
    h.onVideoStopped();
    h.onConnectionLost();
}

TEST_F(EventHandlerTest, EventsBecomeRecordsTheReceiverFrees) {
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    ASSERT_TRUE(fakertc::Raise(&RaiseEverySlot));
    const auto events = TakeEvents();
    std::vector<int> codes;
    for (const auto& event : events) codes.push_back(event.first);
    // The codes must come in the order raised, with no event for the other eleven slots.
    ASSERT_EQ(codes, (std::vector<int>{ORVEX_EVENT_JOIN_SUCCESS, ORVEX_EVENT_AUDIO_VOLUME, ORVEX_EVENT_LEAVE_CHANNEL,
                                       ORVEX_EVENT_FIRST_REMOTE_VIDEO, ORVEX_EVENT_USER_OFFLINE,
                                       ORVEX_EVENT_USER_MUTE_VIDEO}));

    const auto* join = static_cast<const tJoinSuccessInfo*>(events[0].second);
    EXPECT_STREQ(join->channel, "L-7");
    EXPECT_EQ(join->uid, 5u);
    EXPECT_EQ(join->elapsed, 120);
    EXPECT_EQ(static_cast<const tAudioVolumeInfo*>(events[1].second)->totalVolume, 143);
    // A leave carries no record, so there is nothing to free for it below.
    EXPECT_EQ(events[2].second, nullptr);
    const auto* video = static_cast<const tRemoteVideoInfo*>(events[3].second);
    EXPECT_EQ(video->uid, 6u);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    // 44 proves the record comes from the decoded event, not from the first-frame event with 45.
    EXPECT_EQ(video->elapsed, 44);
    EXPECT_EQ(static_cast<const tUserOfflineInfo*>(events[4].second)->uid, 6u);
    const auto* mute = static_cast<const tUserMuteVideoInfo*>(events[5].second);
    EXPECT_EQ(mute->uid, 6u);
    EXPECT_EQ(mute->muted, 1);

    // Released as a C++ host does it, without the header's helper: each record
    // with delete, the channel copy with delete[]. Memory of another allocator
    // is the sanitizer's to report.
    delete[] join->channel;
    delete join;
    delete static_cast<const tAudioVolumeInfo*>(events[1].second);
    delete video;
    delete static_cast<const tUserOfflineInfo*>(events[4].second);
    delete mute;
}

// Fourteen of the 17 slots leave an entry: the warning, the volume and the audio mute are silent.
// The strings are compared exactly, with their uneven spacing and double newlines.
TEST_F(EventHandlerTest, WithoutCallbackEventsAreOnlyLogged) {
    ASSERT_EQ(Orvex_Init(nullptr), 0);
    const size_t mark = LogEntries().size();
    ASSERT_TRUE(fakertc::Raise(&RaiseEverySlot));
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(EntriesSince(mark),
              (std::vector<std::string>{
                  " COXEngineEventHandler::onJoinChannelSuccess channel = L-7 && uid= 5 && elapsed = 120\n\n",
                  " COXEngineEventHandler::onRejoinChannelSuccess channel = L-7 && uid= 5 && elapsed = 30\n\n",
                  " COXEngineEventHandler::onError err =17 && msg = \n\n",
                  " COXEngineEventHandler::onAudioQuality uid =6 && qa = 2 && delay = 65535 && lost = 3\n\n",
                  " COXEngineEventHandler::onLeaveChannel duction = 61 && uid =2 && cpuapp = 0.000000 && "
                  "totalcpu = 0.000000\n\n",
                  " COXEngineEventHandler::onFirstLocalVideoFrame width = 640 && height = 360 && elapsed =9\n\n",
                  " COXEngineEventHandler::onFirstRemoteVideoDecoded width = 320 && height = 240 && elapsed =44\n\n",
                  " COXEngineEventHandler::onFirstRemoteVideoFrame  uid = 6 && width = 320 && height = 240 && "
                  "elapsed =45\n\n",
                  " COXEngineEventHandler::onUserJoined  uid = 6 &&  elapsed =10\n\n",
                  " COXEngineEventHandler::onUserOffline  uid = 6 &&  reason =1\n\n",
                  " COXEngineEventHandler::onUserMuteVideo uid = 6 && mute = 1 \n\n",
                  " COXEngineEventHandler::onCameraReady \n\n",
                  " COXEngineEventHandler::onVideoStopped \n\n",
                  " COXEngineEventHandler::onConnectionLost \n\n",
              }));
}

TEST_F(EventHandlerTest, LongestChannelArrivesWhole) {
    const std::string channel(64, 'c');
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    ASSERT_TRUE(fakertc::Raise([&](IRtcEngineEventHandler& h) {
        std::string engineCopy = channel;  // the engine's buffer goes after the call
        h.onJoinChannelSuccess(engineCopy.c_str(), 1, 0);
    }));
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    const char* copy = static_cast<const tJoinSuccessInfo*>(events[0].second)->channel;
    // The source string is destroyed by now, so the comparison passes only if the record holds its
    // own copy of all 64 characters.
    EXPECT_EQ(std::string(copy), channel);
    OrvexFreeRecord(events[0].first, events[0].second);
}

// Both flag values are raised in turn, each with its own log mark, so the entries of one round
// don't count in the next.
TEST_F(EventHandlerTest, RemoteVideoMuteCarriesTheFlagAndIsLoggedTwice) {
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    for (const bool muted : {true, false}) {
        const size_t mark = LogEntries().size();
        ASSERT_TRUE(fakertc::Raise([&](IRtcEngineEventHandler& h) { h.onUserMuteVideo(4000000000u, muted); }));
        const auto events = TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, ORVEX_EVENT_USER_MUTE_VIDEO);
        const auto* record = static_cast<const tUserMuteVideoInfo*>(events[0].second);
        EXPECT_EQ(record->uid, 4000000000u);
        EXPECT_EQ(record->muted, muted ? 1 : 0);
        OrvexFreeRecord(events[0].first, events[0].second);
        // The log prints the unsigned uid as a signed 32-bit number: 4000000000 - 4294967296 =
        // -294967296. The record itself keeps the unsigned value.
        const std::string line = std::string(" COXEngineEventHandler::onUserMuteVideo uid = -294967296 && mute = ") +
                                 (muted ? "1" : "0") + " \n\n";
        // With a callback installed the same entry appears twice; the test without a callback
        // expects it once.
        EXPECT_EQ(EntriesSince(mark), (std::vector<std::string>{line, line}));
    }
}

// An event raised after Uninit still reaches Keep, and a later Init with null replaces the
// callback, so the same event then reaches nobody.
TEST_F(EventHandlerTest, CallbackOutlivesUninitAndTheLastInitWins) {
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    ASSERT_EQ(Orvex_Uninit(), 0);
    ASSERT_TRUE(fakertc::Raise([](IRtcEngineEventHandler& h) { h.onUserOffline(3, 0); }));
    const auto events = TakeEvents();
    EXPECT_EQ(events.size(), 1u);
    // The records were moved out of gEvents, so TearDown no longer sees them and they must be
    // freed here.
    for (const auto& [code, data] : events) OrvexFreeRecord(code, data);
    ASSERT_EQ(Orvex_Init(nullptr), 0);
    ASSERT_TRUE(fakertc::Raise([](IRtcEngineEventHandler& h) { h.onUserOffline(3, 0); }));
    EXPECT_TRUE(TakeEvents().empty());
}

}  // namespace

namespace {

std::string TakeCHostLines() {
    char* lines = CHostTakeLines();
    // CHostTakeLines gives null when no event came, and a std::string can't be built from null;
    // free accepts it.
    std::string text = lines ? lines : "";
    std::free(lines);
    return text;
}

// The host in C sees every record at the place the header gives and frees
// what it got: a leak or a wrong free is the sanitizers' to report.
TEST_F(EventHandlerTest, AHostInCReadsAndFreesEveryRecord) {
    // CHostEvent frees each record itself, so gEvents stays empty and TearDown has nothing to
    // free.
    ASSERT_EQ(Orvex_Init(&CHostEvent), 0);
    ASSERT_TRUE(fakertc::Raise(&RaiseEverySlot));
    ASSERT_TRUE(fakertc::Raise([](IRtcEngineEventHandler& h) {
        const std::string channel(200, 'x');  // longer than any fixed field would take
        // The largest values are chosen for their sign: the uid must print unsigned and elapsed
        // must stay -1. The whole line is 239 characters, below the 510 at which the C host cuts.
        h.onJoinChannelSuccess(channel.c_str(), 4000000000u, -1);
        h.onUserMuteVideo(9, false);
    }));
    EXPECT_EQ(TakeCHostLines(), "2031 channel=L-7 uid=5 elapsed=120\n"
                                "2325 total=143\n"
                                "2034 record=null\n"
                                "2036 uid=6 size=320x240 elapsed=44\n"
                                "2035 uid=6\n"
                                "2040 uid=6 muted=1\n"
                                "2031 channel=" + std::string(200, 'x') + " uid=4000000000 elapsed=-1\n"
                                "2040 uid=9 muted=0\n");
}

}  // namespace
