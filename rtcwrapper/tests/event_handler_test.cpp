#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wrapper_fixture.h"

namespace {

using orvex::rtc::IRtcEngineEventHandler;

std::mutex gMutex;
std::vector<std::pair<int, void*>> gEvents;  // what the callback received, not yet freed

void Keep(int code, void* data) {
    std::lock_guard<std::mutex> lock(gMutex);
    gEvents.emplace_back(code, data);
}

std::vector<std::pair<int, void*>> TakeEvents() {
    std::lock_guard<std::mutex> lock(gMutex);
    return std::exchange(gEvents, {});
}

class EventHandlerTest : public WrapperTest {
protected:
    void TearDown() override {
        for (auto& [code, data] : TakeEvents()) Orvex_FreeEvent(code, data);
        WrapperTest::TearDown();
    }

    // The log entries written since the mark.
    std::vector<std::string> EntriesSince(size_t mark) const {
        const std::vector<std::string> all = LogEntries();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    }
};

void RaiseEverySlot(IRtcEngineEventHandler& h) {
    h.onJoinChannelSuccess("L-7", 5, 120);
    h.onRejoinChannelSuccess("L-7", 5, 30);
    h.onWarning(8, "w");
    h.onError(17, nullptr);
    h.onAudioQuality(6, 2, 65535, 3);
    h.onAudioVolumeIndication(nullptr, 0, 143);
    orvex::rtc::RtcStats stats;
    stats.duration = 61;
    stats.users = 2;
    h.onLeaveChannel(stats);
    h.onFirstLocalVideoFrame(640, 360, 9);
    h.onFirstRemoteVideoDecoded(6, 320, 240, 44);
    h.onFirstRemoteVideoFrame(6, 320, 240, 45);
    h.onUserJoined(6, 10);
    h.onUserOffline(6, 1);
    h.onUserMuteVideo(6, true);
    h.onUserMuteAudio(6, true);
    h.onCameraReady();
    h.onVideoStopped();
    h.onConnectionLost();
}

TEST_F(EventHandlerTest, EventsBecomeRecordsThatFreeUnderTheirCodeOrZero) {
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    ASSERT_TRUE(fakertc::Raise(&RaiseEverySlot));
    const auto events = TakeEvents();
    std::vector<int> codes;
    for (const auto& event : events) codes.push_back(event.first);
    ASSERT_EQ(codes, (std::vector<int>{ORVEX_EVENT_JOIN_SUCCESS, ORVEX_EVENT_AUDIO_VOLUME, ORVEX_EVENT_LEAVE_CHANNEL,
                                       ORVEX_EVENT_FIRST_REMOTE_VIDEO, ORVEX_EVENT_USER_OFFLINE,
                                       ORVEX_EVENT_REMOTE_VIDEO_MUTED}));

    const auto* join = static_cast<const OrvexJoinEvent*>(events[0].second);
    EXPECT_STREQ(join->channel, "L-7");
    EXPECT_EQ(join->uid, 5u);
    EXPECT_EQ(join->elapsed, 120);
    EXPECT_EQ(static_cast<const OrvexVolumeEvent*>(events[1].second)->totalVolume, 143);
    EXPECT_EQ(events[2].second, nullptr);
    const auto* video = static_cast<const OrvexVideoFrameEvent*>(events[3].second);
    EXPECT_EQ(video->uid, 6u);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 240);
    EXPECT_EQ(video->elapsed, 44);
    const auto* offline = static_cast<const OrvexUserEvent*>(events[4].second);
    EXPECT_EQ(offline->uid, 6u);
    EXPECT_EQ(offline->value, 1);
    EXPECT_EQ(static_cast<const OrvexUserEvent*>(events[5].second)->value, 1);

    for (size_t i = 0; i < events.size(); ++i) Orvex_FreeEvent(i % 2 ? 0 : events[i].first, events[i].second);
}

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
    EXPECT_EQ(std::string(static_cast<const OrvexJoinEvent*>(events[0].second)->channel), channel);
    Orvex_FreeEvent(events[0].first, events[0].second);
}

TEST_F(EventHandlerTest, RemoteVideoMuteCarriesTheFlagAndIsLoggedTwice) {
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    for (const bool muted : {true, false}) {
        const size_t mark = LogEntries().size();
        ASSERT_TRUE(fakertc::Raise([&](IRtcEngineEventHandler& h) { h.onUserMuteVideo(4000000000u, muted); }));
        const auto events = TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, ORVEX_EVENT_REMOTE_VIDEO_MUTED);
        const auto* record = static_cast<const OrvexUserEvent*>(events[0].second);
        EXPECT_EQ(record->uid, 4000000000u);
        EXPECT_EQ(record->value, muted ? 1 : 0);
        Orvex_FreeEvent(events[0].first, events[0].second);
        const std::string line = std::string(" COXEngineEventHandler::onUserMuteVideo uid = -294967296 && mute = ") +
                                 (muted ? "1" : "0") + " \n\n";
        EXPECT_EQ(EntriesSince(mark), (std::vector<std::string>{line, line}));
    }
}

TEST_F(EventHandlerTest, CallbackOutlivesUninitAndTheLastInitWins) {
    ASSERT_EQ(Orvex_Init(&Keep), 0);
    ASSERT_EQ(Orvex_Uninit(), 0);
    ASSERT_TRUE(fakertc::Raise([](IRtcEngineEventHandler& h) { h.onUserOffline(3, 0); }));
    const auto events = TakeEvents();
    EXPECT_EQ(events.size(), 1u);
    for (const auto& [code, data] : events) Orvex_FreeEvent(code, data);
    ASSERT_EQ(Orvex_Init(nullptr), 0);
    ASSERT_TRUE(fakertc::Raise([](IRtcEngineEventHandler& h) { h.onUserOffline(3, 0); }));
    EXPECT_TRUE(TakeEvents().empty());
}

}  // namespace
