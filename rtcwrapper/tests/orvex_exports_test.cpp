/*
 * Drives the Orvex_ exports against a fake engine that records its calls as text, then checks
 * return values, that call record and the wrapper's own log. A typical test gives the fake its
 * devices, calls Orvex_Init, notes how long the record is, runs some exports and compares what
 * Since returns with an exact list, so the order of calls counts as much as their content. The
 * exports work on one shared engine and its device managers, which is why tests pair Orvex_Init
 * with Orvex_Uninit when they need a fresh start. The last two tests use that shared engine from
 * two threads at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wrapper_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// Compared as whole text with the recorded call, so key order, spacing and the trailing 1 all
// matter. The same call is expected on the first Init and on a repeated one.
const std::string kMaxBitrateProfile =
    "param.setProfile {\"audioEngine\":{\"video\":{\"setMaxVideoBitrate\":{\"maxVideoBitrate\":300000}}}} 1";

// The callback has to free the record it is handed, so even a test that cares for no event cannot
// simply pass an empty function.
void Ignore(int code, void* data) { OrvexFreeRecord(code, data); }

// The calls made since the mark.
Calls Since(size_t mark) {
    // One copy is taken and both iterators come from it; two separate calls to fakertc::Calls()
    // could give iterators into different vectors.
    const Calls all = fakertc::Calls();
    // The mark is capped at the current length, so a mark taken before the record was cleared
    // gives an empty list instead of an iterator past the end: mark 9 with 4 calls left starts at
    // 4.
    return Calls(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
}

TEST_F(WrapperTest, InitMakesOneEngineAndInitialisesItOnEveryCall) {
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    // The order is part of the check: the version is read before the engine exists, and the
    // bitrate profile and enableVideo come only after initialize.
    EXPECT_EQ(fakertc::Calls(),
              (Calls{"getOrvexRtcEngineVersion", "createOrvexRtcEngine",
                     "initialize 9d2c7a51e08b4f36a1c5d7e290b3f48c", kMaxBitrateProfile, "param.release", "enableVideo"}));
    EXPECT_EQ(LogEntries(), (Calls{"get orvex sdk version = 1.6.2\n\n", "SetVideoMaxBitrate = 1\n\n"}));

    // A second Init without an Uninit keeps the engine: the version query and the creation are
    // missing from the new calls, while initialize and the video setup are repeated.
    const size_t mark = fakertc::Calls().size();
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    EXPECT_EQ(Since(mark), (Calls{"initialize 9d2c7a51e08b4f36a1c5d7e290b3f48c", kMaxBitrateProfile, "param.release",
                                  "enableVideo"}));
    // Only the bitrate line is added by the second Init, as the version is logged just when an
    // engine is made.
    EXPECT_EQ(LogEntries(), (Calls{"get orvex sdk version = 1.6.2\n\n", "SetVideoMaxBitrate = 1\n\n",
                                   "SetVideoMaxBitrate = 1\n\n"}));

    // After release it starts over with a new engine.
    ASSERT_EQ(Orvex_Uninit(), 0);
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    // Both counts run over the whole test: one from the first Init, none from the repeated one,
    // one from the Init after Uninit.
    EXPECT_EQ(fakertc::CallsStartingWith("createOrvexRtcEngine").size(), 2u);
    EXPECT_EQ(fakertc::CallsStartingWith("getOrvexRtcEngineVersion").size(), 2u);
}

TEST_F(WrapperTest, EnterRoomSetsUpVideoAndJoinsAndLeaveRoomLeaves) {
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    size_t mark = fakertc::Calls().size();
    // Init has already logged its own lines, so the check below starts at this index and sees only
    // what EnterRoom adds.
    const size_t logged = LogEntries().size();
    EXPECT_EQ(Orvex_EnterRoom("L-7", 5), 0);
    // Video is enabled and the channel and video profiles are set before joinChannel, so the
    // settings are in place when the engine joins. The parameter object is released before the
    // join too.
    EXPECT_EQ(Since(mark), (Calls{"enableVideo", "setChannelProfile 0",
                                  "param.setProfile {\"audioEngine\":{\"standardVP8\":false}} 1", "param.release",
                                  "setVideoProfile 20 1", "joinChannel |L-7||5"}));
    Calls entries = LogEntries();
    EXPECT_EQ(Calls(entries.begin() + static_cast<std::ptrdiff_t>(logged), entries.end()),
              (Calls{" Orvex_EnterRoom COrvexObject not null joinch  \n\n",
                     " m_lpOrvexEngine->setChannelProfile = 0\n\n", " m_lpOrvexEngine->setVideoProfile = 0\n\n",
                     " m_lpOrvexEngine->joinChannel = 0\n\n"}));

    // A null channel is the engine's to refuse.
    mark = fakertc::Calls().size();
    // The wrapper passes the null on and hands back the engine's own code, and joinChannel is
    // still the last call made.
    EXPECT_EQ(Orvex_EnterRoom(nullptr, 5), -102);
    EXPECT_EQ(Since(mark).back(), "joinChannel |(null)||5");

    mark = fakertc::Calls().size();
    EXPECT_EQ(Orvex_LeaveRoom(), 0);
    // The USB camera event parameter is switched off before the channel is left, and its parameter
    // object is released in between.
    EXPECT_EQ(Since(mark),
              (Calls{"param.setBool che.video.enableUsbCameraEvent 0", "param.release", "leaveChannel"}));
    entries = LogEntries();
    EXPECT_EQ(Calls(entries.end() - 2, entries.end()),
              (Calls{" Orvex_LeaveRoom COrvexObject not null leavech  \n\n", " m_lpOrvexEngine->leaveChannel = 0\n\n"}));
}

// The classroom leaves at the lesson's end and again as it closes: only a
// join the engine took since the last leave is left, so the engine never
// answers a leave outside its call with an error.
TEST_F(WrapperTest, LeaveRoomReachesTheEngineOncePerJoinItTook) {
    // Each row runs its own steps and then leaves twice; engineLeaves is how many of those leaves
    // may reach the engine.
    struct Case {
        const char* before;
        std::function<void()> run;
        size_t engineLeaves;
    };
    const Case cases[] = {
        {"nothing joined", [] {}, 0},
        {"a join the engine refused", [] { EXPECT_EQ(Orvex_EnterRoom(nullptr, 5), -102); }, 0},
        {"a join", [] { EXPECT_EQ(Orvex_EnterRoom("L-7", 5), 0); }, 1},
        {"a join, then the engine released",
         [] {
             // Uninit forgets the join: the new engine never took one, so a leave sent to it would
             // be outside a call. The mark is taken before this step, so a leaveChannel made by
             // Uninit itself would be counted as well.
             EXPECT_EQ(Orvex_EnterRoom("L-7", 5), 0);
             EXPECT_EQ(Orvex_Uninit(), 0);
             EXPECT_EQ(Orvex_Init(&Ignore), 0);
         },
         0},
    };
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    for (const Case& c : cases) {
        const size_t mark = fakertc::Calls().size();
        c.run();
        EXPECT_EQ(Orvex_LeaveRoom(), 0) << c.before;
        // The second leave has nothing left to leave in any row, yet it still answers 0, so a
        // caller may leave twice without handling an error.
        EXPECT_EQ(Orvex_LeaveRoom(), 0) << c.before;
        size_t leaves = 0;
        // The comparison adds 1 for an exact match only, so the parameter calls that go with a
        // leave do not count.
        for (const std::string& call : Since(mark)) leaves += call == "leaveChannel";
        EXPECT_EQ(leaves, c.engineLeaves) << c.before;
        // This holds even for the row with a real join, because the last entry comes from the
        // second leave.
        EXPECT_EQ(LogEntries().back(), " leave skipped: no channel joined since the last leave\n\n") << c.before;
    }
}

TEST_F(WrapperTest, MutesSendTheirExactParameters) {
    struct Case {
        std::function<int()> mute;
        std::string call;
    };
    // For local video the two keys are opposites: mute 1 gives mute_me true and send false. For
    // local audio both keys carry the same value. The uid 4294967295 is the largest 32-bit value
    // and must be printed unsigned, not as -1.
    const Case cases[] = {
        {[] { return Orvex_MuteLocalVideo(1); },
         "param.setParameters {\"rtc.video.mute_me\":true,\"che.video.local.send\":false}"},
        {[] { return Orvex_MuteLocalVideo(0); },
         "param.setParameters {\"rtc.video.mute_me\":false,\"che.video.local.send\":true}"},
        {[] { return Orvex_MuteLocalAudio(1); },
         "param.setParameters {\"rtc.audio.mute_me\":true,\"che.audio.mute_me\":true}"},
        {[] { return Orvex_MuteLocalAudio(0); },
         "param.setParameters {\"rtc.audio.mute_me\":false,\"che.audio.mute_me\":false}"},
        {[] { return Orvex_MuteRemoteVideo(7, 1); }, "param.setObject rtc.video.mute_peer {\"uid\":7,\"mute\":true}"},
        {[] { return Orvex_MuteRemoteVideo(7, 0); }, "param.setObject rtc.video.mute_peer {\"uid\":7,\"mute\":false}"},
        {[] { return Orvex_MuteRemoteAudio(4294967295u, 1); },
         "param.setObject rtc.audio.mute_peer {\"uid\":4294967295,\"mute\":true}"},
        {[] { return Orvex_MuteRemoteAudio(7, 0); }, "param.setObject rtc.audio.mute_peer {\"uid\":7,\"mute\":false}"},
    };
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    const size_t logged = LogEntries().size();
    for (const Case& c : cases) {
        const size_t mark = fakertc::Calls().size();
        EXPECT_EQ(c.mute(), 0) << c.call;
        // The whole list is compared, so a mute makes exactly one parameter call and then releases
        // its parameter object.
        EXPECT_EQ(Since(mark), (Calls{c.call, "param.release"}));
    }
    // Unlike the room and view exports, mutes add nothing to the log, whichever way they are
    // switched.
    EXPECT_EQ(LogEntries().size(), logged);
}

TEST_F(WrapperTest, ViewsGoToTheEngineWithRenderMode2) {
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    int view = 0;
    // The record holds the view pointer as text, so the expected calls need the same %p form. Only
    // the address of the local variable is used.
    const std::string text = [&] {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(&view));
        return std::string(buffer);
    }();
    size_t mark = fakertc::Calls().size();
    EXPECT_EQ(Orvex_SetupLocalVideo(&view), 0);
    EXPECT_EQ(Orvex_SetupRemoteVideo(&view, 9), 0);
    EXPECT_EQ(Orvex_SetupRemoteVideo(&view, 0), -2);  // the engine's own result
    // The number after the pointer is render mode 2 and the last one the uid, which is 0 for the
    // local view. The refused remote uid 0 still appears, so the wrapper does not filter it.
    EXPECT_EQ(Since(mark), (Calls{"setupLocalVideo " + text + " 2 0", "setupRemoteVideo " + text + " 2 9",
                                  "setupRemoteVideo " + text + " 2 0"}));
    const Calls entries = LogEntries();
    EXPECT_EQ(Calls(entries.end() - 2, entries.end()),
              (Calls{" Orvex_SetupRemoteVideo COrvexObject not null setupremote  \n\n",
                     " m_lpOrvexEngine->setupRemoteVideo = -2\n\n"}));

    mark = fakertc::Calls().size();
    EXPECT_EQ(Orvex_EnableVideo(0), 0);
    EXPECT_EQ(Orvex_EnableVideo(1), 0);
    EXPECT_EQ(Since(mark), (Calls{"disableVideo", "enableVideo"}));
}

TEST_F(WrapperTest, RoomViewAndMuteExportsRefuseWhileNotInitialised) {
    // The same list is run twice, before any Init and after an Uninit, since both states must
    // refuse in the same way.
    const std::function<int()> exports[] = {
        [] { return Orvex_EnterRoom("L-7", 1); },
        [] { return Orvex_LeaveRoom(); },
        [] { return Orvex_EnableVideo(1); },
        [] { return Orvex_SetupLocalVideo(nullptr); },
        [] { return Orvex_SetupRemoteVideo(nullptr, 3); },
        [] { return Orvex_MuteLocalVideo(1); },
        [] { return Orvex_MuteLocalAudio(1); },
        [] { return Orvex_MuteRemoteVideo(3, 1); },
        [] { return Orvex_MuteRemoteAudio(3, 1); },
    };
    for (const auto& call : exports) EXPECT_EQ(call(), -1);
    // A refusal leaves no trace: no engine is made on the way, unlike the device exports, and
    // nothing is logged.
    EXPECT_TRUE(fakertc::Calls().empty());
    EXPECT_TRUE(LogEntries().empty());

    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    ASSERT_EQ(Orvex_Uninit(), 0);
    // Taken after Uninit, so the release calls it makes do not count against the refused exports.
    const size_t mark = fakertc::Calls().size();
    const size_t logged = LogEntries().size();
    for (const auto& call : exports) EXPECT_EQ(call(), -1);
    EXPECT_TRUE(Since(mark).empty());
    EXPECT_EQ(LogEntries().size(), logged);
}

TEST_F(WrapperTest, DeviceExportsBeforeInitMakeTheEngineThatInitLaterUses) {
    char id[128] = "untouched";
    // The call fails but still creates the engine, which the single creation counted below depends
    // on.
    EXPECT_EQ(Orvex_GetActiveMic(id), -1);  // the new engine refuses managers until initialised
    EXPECT_STREQ(id, "untouched");
    EXPECT_EQ(Orvex_SetUseCam("cam"), -1);  // the camera calls make no engine
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    // Init found the engine made by the microphone call and initialised that one; a second
    // creation would leave the first without an owner.
    EXPECT_EQ(fakertc::CallsStartingWith("createOrvexRtcEngine").size(), 1u);
    EXPECT_EQ(Orvex_GetActiveMic(id), -1);  // nothing selected yet
    EXPECT_EQ(Orvex_SetUseCam("cam"), 0);
}

TEST_F(WrapperTest, CameraListIsOneZeroFilledBlockOfTheDevices) {
    // 127 characters is the longest name that fits a 128-byte field with its terminator.
    const std::string longName(127, 'n');
    fakertc::SetDevices(fakertc::Kind::kCamera, {{"Cam A", "id-a"}, {longName, "id-b"}});
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    const size_t logged = LogEntries().size();
    tDeviceInfo* list = nullptr;
    ASSERT_EQ(Orvex_GetCamList(&list), 2);
    ASSERT_NE(list, nullptr);
    // Read as raw bytes to pin the layout that callers depend on: 256 bytes for each device, the
    // name at 0 and the id at 128. The second device therefore has its name at 256 and its id at
    // 384.
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    // Comparing 5 bytes covers the four letters of the id and its terminating zero.
    EXPECT_EQ(std::memcmp(bytes + 384, "id-b", 5), 0);
    EXPECT_EQ(std::memcmp(bytes + 128, "id-a", 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 256), 127), longName);
    // The long name fills bytes 256 to 382, so 383 must be its terminator.
    EXPECT_EQ(bytes[383], 0);
    // The id ends at 387, and the rest of its field up to 511 must be zero, as must the bytes
    // after the five letters of "Cam A" below. Stale heap contents would show up here.
    for (size_t i = 388; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (size_t i = 5; i < 128; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The caller owns the list, and one free releases it all, since names and ids lie inside the
    // block.
    std::free(list);

    const Calls entries = LogEntries();
    EXPECT_EQ(Calls(entries.begin() + static_cast<std::ptrdiff_t>(logged), entries.end()),
              (Calls{" Orvex_GetCamList() \n\n", " COrvexObject::GetVdieoManger() \n\n",
                     "(*videomanger)->enumerateVideoDevices() \n\n",
                     "(*videomanger)->enumerateVideoDevices( ) tDeviceInfo \n\n"}));
    EXPECT_EQ(fakertc::CallsStartingWith("collection.release").size(), 1u);
}

TEST_F(WrapperTest, ListsThatCannotBeHadLeaveTheCallersPointer) {
    struct Case {
        fakertc::Kind kind;
        int count;
        int (*get)(tDeviceInfo**);
    };
    // With 256 bytes for each device, 16777216 devices need 2^32 bytes, a size that becomes 0 in
    // 32 bits and would give a tiny block for a huge count. Zero and negative counts must not
    // allocate either.
    const Case cases[] = {
        {fakertc::Kind::kCamera, 1 << 25, &Orvex_GetCamList},   // 8 GiB
        {fakertc::Kind::kMicrophone, 1 << 25, &Orvex_GetMicList},
        {fakertc::Kind::kSpeaker, 16777216, &Orvex_GetSpeakerList},  // exactly 2^32 bytes
        {fakertc::Kind::kMicrophone, 0, &Orvex_GetMicList},     // no empty block
        {fakertc::Kind::kSpeaker, -1, &Orvex_GetSpeakerList},
    };
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    for (const Case& c : cases) {
        // Clears the call record and the devices of the row before, so that exactly one collection
        // release can be expected for each row.
        fakertc::Reset();
        fakertc::SetDevices(c.kind, {{"d", "d"}});
        fakertc::SetCount(c.kind, c.count);
        // A recognisable non-null start value shows that the getter leaves the pointer alone;
        // starting from null could not tell that from a null being written.
        tDeviceInfo sentinel{};
        tDeviceInfo* list = &sentinel;
        EXPECT_EQ(c.get(&list), 0) << c.count;
        EXPECT_EQ(list, &sentinel);
        EXPECT_EQ(fakertc::CallsStartingWith("collection.release").size(), 1u) << c.count;
    }
    // Without any device there is no collection at all.
    fakertc::Reset();
    tDeviceInfo* list = nullptr;
    EXPECT_EQ(Orvex_GetMicList(&list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(WrapperTest, UninitReleasesTheDeviceManagersBeforeTheEngine) {
    fakertc::SetDevices(fakertc::Kind::kCamera, {{"Cam", "c"}});
    fakertc::SetDevices(fakertc::Kind::kMicrophone, {{"Mic", "m"}});
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    // The selections make the wrapper hold a video and an audio manager, so Uninit has both to
    // release.
    ASSERT_EQ(Orvex_SetUseCam("c"), 0);
    ASSERT_EQ(Orvex_SetUseMic("m"), 0);
    const size_t mark = fakertc::Calls().size();
    ASSERT_EQ(Orvex_Uninit(), 0);
    // The managers come from the engine, so they go first and the engine last.
    EXPECT_EQ(Since(mark), (Calls{"audio.release", "video.release", "engine.release"}));
    EXPECT_EQ(fakertc::LiveObjects(), 0);
    EXPECT_EQ(LogEntries().back(), " COrvexObject::CloseOrvexObject() \n\n");
}

TEST_F(WrapperTest, MicrophoneSelectionGoesThroughTheRecordingCollection) {
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    // The id is looked up in the engine's collection of microphones, so without one the selection
    // fails before any device is set.
    EXPECT_EQ(Orvex_SetUseMic("m-2"), -1);  // no microphone collection
    EXPECT_TRUE(fakertc::CallsStartingWith("audio.setRecordingDevice").empty());

    fakertc::SetDevices(fakertc::Kind::kMicrophone, {{"Mic 1", "m-1"}, {"Mic 2", "m-2"}});
    EXPECT_EQ(Orvex_SetUseMic("m-2"), 0);
    char id[128] = {};
    EXPECT_EQ(Orvex_GetActiveMic(id), 0);
    EXPECT_STREQ(id, "m-2");
    EXPECT_EQ(Orvex_SetUsePlayer(), 0);
}

TEST_F(WrapperTest, DeviceTestsSelectThenStart) {
    fakertc::SetDevices(fakertc::Kind::kSpeaker, {{"Speaker", "s-1"}});
    ASSERT_EQ(Orvex_Init(&Ignore), 0);

    // A null id is refused before the video manager is touched, so no video call is recorded.
    EXPECT_EQ(Orvex_StartCamTest(nullptr, nullptr), -1);
    EXPECT_TRUE(fakertc::CallsStartingWith("video.").empty());
    EXPECT_EQ(Orvex_StartCamTest("c-1", nullptr), 0);
    EXPECT_EQ(Orvex_StopCamTest(), 0);
    // The microphone's id becomes the playback device too.
    EXPECT_EQ(Orvex_StartMicTest("m-1"), 0);
    EXPECT_EQ(Orvex_StopMicTest(), 0);
    EXPECT_EQ(Orvex_StartPlayerTest("s-1", "/tmp/tone.wav"), 0);
    EXPECT_EQ(Orvex_StopPlayerTest(), 0);
    // Preset to a value the fake does not report, so the 77 below proves that the call wrote its
    // result.
    int volume = -5;
    EXPECT_EQ(Orvex_GetMicVol(&volume), 0);
    EXPECT_EQ(volume, 77);

    Calls devices;
    for (const std::string& call : fakertc::Calls())
        if (call.rfind("audio.", 0) == 0 || call.rfind("video.", 0) == 0) devices.push_back(call);
    // Each device call drops the manager kept by the one before and fetches a new one, so a
    // release stands in front of each later group. Five audio calls thus give four releases; the
    // last comes from GetMicVol, whose own reading is not in the list.
    EXPECT_EQ(devices, (Calls{"video.setDevice c-1", "video.startDeviceTest", "video.release", "video.stopDeviceTest",
                              "audio.setRecordingDevice m-1", "audio.setPlaybackDevice m-1",
                              "audio.startRecordingDeviceTest 300", "audio.release", "audio.stopRecordingDeviceTest",
                              "audio.release", "audio.setPlaybackDevice s-1",
                              "audio.startPlaybackDeviceTest /tmp/tone.wav", "audio.release",
                              "audio.stopPlaybackDeviceTest", "audio.release"}));
}

TEST_F(WrapperTest, NullArgumentsWriteNothingAndReachNoDevice) {
    fakertc::SetDevices(fakertc::Kind::kCamera, {{"Cam", "c"}});
    fakertc::SetDevices(fakertc::Kind::kMicrophone, {{"Mic", "m"}});
    fakertc::SetDevices(fakertc::Kind::kSpeaker, {{"Speaker", "s"}});
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    const size_t mark = fakertc::Calls().size();
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // The results differ by kind: the list getters answer 0, as for an empty list, and
    // GetActiveCam also answers 0, while the others answer -1.
    const Case cases[] = {
        {"GetCamList", [] { return Orvex_GetCamList(nullptr); }, 0},
        {"GetMicList", [] { return Orvex_GetMicList(nullptr); }, 0},
        {"GetSpeakerList", [] { return Orvex_GetSpeakerList(nullptr); }, 0},
        {"GetActiveCam", [] { return Orvex_GetActiveCam(nullptr); }, 0},
        {"GetActiveMic", [] { return Orvex_GetActiveMic(nullptr); }, -1},
        {"GetActiveSpeaker", [] { return Orvex_GetActiveSpeaker(nullptr); }, -1},
        {"GetMicVol", [] { return Orvex_GetMicVol(nullptr); }, -1},
        {"SetUseCam", [] { return Orvex_SetUseCam(nullptr); }, -1},
        {"SetUseMic", [] { return Orvex_SetUseMic(nullptr); }, -1},
        {"StartMicTest", [] { return Orvex_StartMicTest(nullptr); }, -1},
        {"StartPlayerTest id", [] { return Orvex_StartPlayerTest(nullptr, "f.wav"); }, -1},
        {"StartPlayerTest path", [] { return Orvex_StartPlayerTest("s", nullptr); }, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    // Nothing at all was recorded, so the arguments are checked before a manager is even asked
    // for.
    EXPECT_TRUE(Since(mark).empty());
}

TEST_F(WrapperTest, ListingAndSelectingFromTwoThreadsAtOnce) {
    fakertc::SetDevices(fakertc::Kind::kCamera, {{"Cam A", "c-a"}, {"Cam B", "c-b"}});
    fakertc::SetDevices(fakertc::Kind::kMicrophone, {{"Mic A", "m-a"}, {"Mic B", "m-b"}});
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    constexpr int kRounds = 200;
    // The client lists on its message thread while its UI thread selects;
    // each getter releases the holder the other thread may be using.
    std::thread lister([] {
        for (int i = 0; i < kRounds; ++i) {
            tDeviceInfo* cams = nullptr;
            tDeviceInfo* mics = nullptr;
            EXPECT_EQ(Orvex_GetCamList(&cams), 2);
            EXPECT_EQ(Orvex_GetMicList(&mics), 2);
            // EXPECT does not stop the loop after a failed list call, so the pointer is tested
            // before an entry is read.
            if (cams) {
                EXPECT_STREQ(cams[1].id, "c-b");
            }
            if (mics) {
                EXPECT_STREQ(mics[0].id, "m-a");
            }
            std::free(cams);
            std::free(mics);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // Alternates between the two devices, c-b in even rounds and c-a in odd ones, so the
        // selection really changes while the other thread lists.
        EXPECT_EQ(Orvex_SetUseCam(i % 2 ? "c-a" : "c-b"), 0);
        EXPECT_EQ(Orvex_SetUseMic(i % 2 ? "m-a" : "m-b"), 0);
        char id[128] = {};
        EXPECT_EQ(Orvex_GetActiveCam(id), 0);
    }
    // The thread must end before the test does, as its calls use the same engine and fake devices.
    lister.join();
}

// The client may list devices on its message thread while its UI thread
// tears the engine down and makes a new one: each list is whole or empty.
TEST_F(WrapperTest, DeviceListsWhileAnotherThreadUninitsAndInits) {
    fakertc::SetDevices(fakertc::Kind::kCamera, {{"Cam A", "c-a"}, {"Cam B", "c-b"}});
    fakertc::SetDevices(fakertc::Kind::kMicrophone, {{"Mic A", "m-a"}, {"Mic B", "m-b"}});
    fakertc::SetDevices(fakertc::Kind::kSpeaker, {{"Out A", "s-a"}, {"Out B", "s-b"}});
    ASSERT_EQ(Orvex_Init(&Ignore), 0);
    constexpr int kRounds = 100;
    std::thread lister([] {
        for (int i = 0; i < kRounds; ++i) {
            // Each getter is paired with the id of its second device; reading the last entry shows
            // that the list was filled to its end.
            for (const auto& [get, second] : {std::pair{&Orvex_GetCamList, "c-b"}, std::pair{&Orvex_GetMicList, "m-b"},
                                              std::pair{&Orvex_GetSpeakerList, "s-b"}}) {
                tDeviceInfo* list = nullptr;
                const int n = get(&list);
                // A list asked for between Uninit and Init gets 0, since an engine not yet
                // initialised refuses its managers. A count of 1 would mean a list cut short by
                // the teardown.
                EXPECT_TRUE(n == 0 || n == 2) << n;
                if (n == 2 && list) {
                    EXPECT_STREQ(list[1].id, second);
                }
                // Runs for an empty result too, where the pointer is still null and free does
                // nothing.
                std::free(list);
            }
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // The teardown runs while the other thread may be in the middle of a list, and must still
        // succeed in each round.
        EXPECT_EQ(Orvex_Uninit(), 0);
        EXPECT_EQ(Orvex_Init(&Ignore), 0);
    }
    lister.join();
}

}  // namespace
