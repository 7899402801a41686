/*
 * Drives the audio and video device managers from the engine's interface query down to the keys
 * that reach the media engine. A fake owner of the "che." keys supplies the JSON answers a test
 * plants and records the values set, while the engine double records parameter texts, reads and
 * video canvases. Managers and the collections they hand out are released by the test. A manager
 * also holds a counted reference on the media engine, taken when it is made and given back on
 * release, so the release calls are part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device_managers.h"
#include "fake_che_handler.h"
#include "fake_media_engine.h"
#include "test_rtc_engine.h"

using namespace orvex::rtc;
using enginetest::FakeCheHandler;
using enginetest::TestRtcEngine;

namespace {

using Sets = std::vector<std::pair<std::string, std::string>>;

// An initialised engine double with its call context, the fake media engine
// and the "che." owner.
struct DeviceFixture {
    // The order matters: the fake media engine is in place before the engine exists, and the
    // "che." owner is built from the engine's registry, so it must come after the engine and be
    // destroyed before it.
    FakeMediaEngineScope media;
    TestRtcEngine engine;
    FakeCheHandler che{engine.registry};

    // The caller owns the result and must release it. A failed query is reported without ending
    // the test and gives null, so a test that goes on to use the pointer relies on the query
    // having worked.
    IAudioDeviceManager* audio() {
        void* out = nullptr;
        EXPECT_EQ(engine.queryInterface(kInterfaceAudioDeviceManager, &out), 0);
        return static_cast<IAudioDeviceManager*>(out);
    }
    IVideoDeviceManager* video() {
        void* out = nullptr;
        EXPECT_EQ(engine.queryInterface(kInterfaceVideoDeviceManager, &out), 0);
        return static_cast<IVideoDeviceManager*>(out);
    }
};

struct Device {
    std::string name;
    std::string id;
    // Lets whole device lists be compared with one EXPECT_EQ.
    bool operator==(const Device& o) const { return name == o.name && id == o.id; }
};

// A template because the audio and video collections are separate interfaces with the same calls.
// Both buffers have the full kMaxDeviceIdLength, the size getDevice fills; it writes the name
// first and the id second.
template <class Collection>
std::vector<Device> devicesOf(Collection* collection) {
    std::vector<Device> out;
    char name[kMaxDeviceIdLength];
    char id[kMaxDeviceIdLength];
    for (int i = 0; i < collection->getCount(); ++i) {
        EXPECT_EQ(collection->getDevice(i, name, id), 0);
        out.push_back({name, id});
    }
    return out;
}

TEST(DeviceManager, ManagersHoldAMediaEngineReference) {
    DeviceFixture f;
    // Nowhere to store a manager: none is made, no reference taken.
    EXPECT_EQ(f.engine.queryInterface(kInterfaceAudioDeviceManager, nullptr), -2);
    EXPECT_EQ(f.engine.call->mediaEngineRefs, 0);
    IAudioDeviceManager* audio = f.audio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(f.media.record.created, 1);
    IVideoDeviceManager* video = f.video();
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(f.engine.call->mediaEngineRefs, 2);
    // The second manager adds a reference to the engine that already runs instead of creating
    // another, so the count is 2 with one creation.
    EXPECT_EQ(f.media.record.created, 1);
    audio->release();
    EXPECT_EQ(f.engine.call->mediaEngineRefs, 1);
    video->release();
    EXPECT_EQ(f.engine.call->mediaEngineRefs, 0);
    // The media engine goes with the last reference: releasing audio takes the count from 2 to 1
    // and keeps it alive, releasing video takes it to 0.
    EXPECT_EQ(f.media.record.destroyed, 1);
    EXPECT_EQ(f.engine.readsOf("rtc.delref_media_engine"), 2);
}

TEST(DeviceManager, FailedConstructionSendsNoDelref) {
    // No call context answers "rtc.addref_media_engine".
    TestRtcEngine engine(/*initialized=*/true, /*withCallContext=*/false);
    for (int id : {kInterfaceAudioDeviceManager, kInterfaceVideoDeviceManager}) {
        void* out = nullptr;
        EXPECT_EQ(engine.queryInterface(id, &out), -1);
        EXPECT_EQ(out, nullptr);
    }
    // Both managers asked for a reference and got none. Giving one back regardless would drive the
    // count below what was taken, hence no delref at all.
    EXPECT_EQ(engine.readsOf("rtc.addref_media_engine"), 2);
    EXPECT_EQ(engine.readsOf("rtc.delref_media_engine"), 0);

    TestRtcEngine fresh(/*initialized=*/false);
    void* out = nullptr;
    // An engine that is not initialised is told apart by -7, where a manager that could not be
    // built gives -1.
    EXPECT_EQ(fresh.queryInterface(kInterfaceAudioDeviceManager, &out), -7);
    EXPECT_EQ(fresh.queryInterface(kInterfaceVideoDeviceManager, &out), -7);
    EXPECT_EQ(out, nullptr);
}

// An answer is an array of [index, id, name] entries. An entry without a non-empty string id is
// dropped, while a missing or non-string name merely becomes empty. Kept entries retain their
// index from the answer, so dropping the middle one of three leaves 0 and 2, not 0 and 1. A
// non-empty array whose entries are all dropped still gives a collection, with no devices; an
// empty array, another JSON type or no answer gives null.
TEST(DeviceManager, EnumerationKeepsAnsweredEntriesWithTheirPositions) {
    const std::string longName(200, 'n');
    struct Case {
        const char* name;
        const char* answer;  // null: not answered
        bool collection;
        std::vector<Device> devices;
        std::vector<int> indices;
    } cases[] = {
        {"second lacks an id", R"([[0,"a","A"],[1,null,"B"],[2,"c","C"]])", true, {{"A", "a"}, {"C", "c"}}, {0, 2}},
        {"skipped kinds", R"([[0,"a"],"x",[2,5,"B"],[3,"","E"],[4,"d",7]])", true, {{"", "a"}, {"", "d"}}, {0, 4}},
        {"all lack ids", R"([[0],[1,null,"B"],{"id":"x"}])", true, {}, {}},
        {"empty", "[]", false, {}, {}},
        {"not an array", R"({"a":1})", false, {}, {}},
        {"not answered", nullptr, false, {}, {}},
    };
    DeviceFixture f;
    IAudioDeviceManager* audio = f.audio();
    IVideoDeviceManager* video = f.video();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same answer goes under all three keys, so each case checks playback, recording and
        // camera lists alike.
        for (const char* key : {"che.audio.enum_playback", "che.audio.enum_recording", "che.video.local.enum_camera"}) {
            SCOPED_TRACE(key);
            if (c.answer) {
                f.che.answers[key] = c.answer;
            } else {
                // Erasing is what makes a key unanswered; otherwise the text left by an earlier
                // case would be served again.
                f.che.answers.erase(key);
            }
        }
        IAudioDeviceCollection* playback = audio->enumeratePlaybackDevices();
        IAudioDeviceCollection* recording = audio->enumerateRecordingDevices();
        IVideoDeviceCollection* cameras = video->enumerateVideoDevices();
        if (!c.collection) {
            EXPECT_EQ(playback, nullptr);
            EXPECT_EQ(recording, nullptr);
            EXPECT_EQ(cameras, nullptr);
            continue;
        }
        ASSERT_TRUE(playback && recording && cameras);
        EXPECT_EQ(devicesOf(playback), c.devices);
        EXPECT_EQ(devicesOf(recording), c.devices);
        EXPECT_EQ(devicesOf(cameras), c.devices);
        std::vector<int> indices;
        // The interface gives out names and ids alone, so the index is read from the concrete
        // collection.
        for (const DeviceEntry& e : static_cast<AudioDeviceCollection*>(playback)->devices()) indices.push_back(e.index);
        EXPECT_EQ(indices, c.indices);
        playback->release();
        recording->release();
        cameras->release();
    }
    audio->release();
    video->release();
}

TEST(DeviceManager, GetDeviceChecksTheIndexAndCutsTexts) {
    DeviceFixture f;
    const std::string longText(200, 'x');
    // Id and name are both 200 characters, longer than the 128-byte buffers, so each is cut to 127
    // plus the terminator.
    f.che.answers["che.audio.enum_playback"] = R"([[0,")" + longText + R"(",")" + longText + R"("],[1,"b","B"]])";
    IAudioDeviceManager* audio = f.audio();
    IAudioDeviceCollection* devices = audio->enumeratePlaybackDevices();
    ASSERT_NE(devices, nullptr);
    char name[kMaxDeviceIdLength];
    char id[kMaxDeviceIdLength];
    // The filler makes a missing terminator or an unwritten tail show up in the comparisons below.
    std::memset(name, 'z', sizeof name);
    std::memset(id, 'z', sizeof id);
    EXPECT_EQ(devices->getDevice(0, name, id), 0);
    EXPECT_EQ(std::string(name), longText.substr(0, 127));
    EXPECT_EQ(std::string(id), longText.substr(0, 127));
    EXPECT_EQ(devices->getDevice(1, name, id), 0);
    EXPECT_EQ(std::string(name), "B");
    EXPECT_EQ(std::string(id, sizeof id), std::string("b") + std::string(127, '\0'));  // rest zero-filled
    // With two devices the valid indices are 0 and 1, so this and the next call probe just outside
    // both ends.
    EXPECT_EQ(devices->getDevice(-1, name, id), -2);
    EXPECT_EQ(devices->getDevice(2, name, id), -2);
    devices->release();
    audio->release();
}

TEST(DeviceManager, CurrentDeviceReads) {
    DeviceFixture f;
    IAudioDeviceManager* audio = f.audio();
    IVideoDeviceManager* video = f.video();
    const std::string longId(200, 'i');
    f.che.answers["che.audio.get_playback_device"] = '"' + longId + '"';
    // The marker text shows whether a read wrote to the buffer.
    char id[kMaxDeviceIdLength] = "untouched";
    EXPECT_EQ(audio->getPlaybackDevice(id), 0);
    EXPECT_EQ(std::string(id), longId.substr(0, 127));
    EXPECT_EQ(audio->getRecordingDevice(id), 0);
    EXPECT_STREQ(id, "mic-1");

    // A failed or empty read leaves the buffer; only the audio read reports it.
    f.che.answers.erase("che.audio.get_recording_device");
    f.che.answers["che.video.local.get_camera_id"] = R"("")";
    std::strcpy(id, "untouched");
    EXPECT_EQ(audio->getRecordingDevice(id), -1);
    // The video read returns 0 for an empty id and for no answer alike, so a caller can tell that
    // nothing was read just by the buffer staying as it was.
    EXPECT_EQ(video->getDevice(id), 0);
    f.che.answers.erase("che.video.local.get_camera_id");
    EXPECT_EQ(video->getDevice(id), 0);
    EXPECT_STREQ(id, "untouched");
    f.che.answers["che.video.local.get_camera_id"] = R"("cam-2")";
    EXPECT_EQ(video->getDevice(id), 0);
    EXPECT_STREQ(id, "cam-2");

    int volume = -1;
    EXPECT_EQ(audio->getPlaybackDeviceVolume(&volume), 0);
    EXPECT_EQ(volume, 200);
    EXPECT_EQ(audio->getRecordingDeviceVolume(&volume), 0);
    EXPECT_EQ(volume, 100);
    f.che.answers.erase("che.audio.output.volume");
    f.che.answers["che.audio.input.volume"] = R"("loud")";
    // Set back to -1 before each failing read, to prove that the 0 afterwards was written by the
    // call. No answer gives -1 and an answer that is not a number gives -2, and both zero the
    // output, unlike the id reads.
    volume = -1;
    EXPECT_EQ(audio->getPlaybackDeviceVolume(&volume), -1);
    EXPECT_EQ(volume, 0);
    volume = -1;
    EXPECT_EQ(audio->getRecordingDeviceVolume(&volume), -2);
    EXPECT_EQ(volume, 0);

    audio->release();
    video->release();
}

TEST(DeviceManager, SetsReachTheMediaEngine) {
    DeviceFixture f;
    IAudioDeviceManager* audio = f.audio();
    IVideoDeviceManager* video = f.video();
    IAudioDeviceCollection* playback = audio->enumeratePlaybackDevices();
    IAudioDeviceCollection* recording = audio->enumerateRecordingDevices();
    IVideoDeviceCollection* cameras = video->enumerateVideoDevices();
    ASSERT_TRUE(playback && recording && cameras);

    EXPECT_EQ(audio->setPlaybackDevice("spk-2"), 0);
    EXPECT_EQ(playback->setDevice("spk-3"), 0);
    EXPECT_EQ(audio->setRecordingDevice("mic-2"), 0);
    EXPECT_EQ(recording->setDevice("mic-3"), 0);
    EXPECT_EQ(audio->setPlaybackDeviceVolume(120), 0);
    EXPECT_EQ(audio->setRecordingDeviceVolume(80), 0);
    EXPECT_EQ(audio->startPlaybackDeviceTest(R"(C:\sounds\ring.wav)"), 0);
    EXPECT_EQ(audio->stopPlaybackDeviceTest(), 0);
    EXPECT_EQ(audio->startRecordingDeviceTest(500), 0);
    EXPECT_EQ(audio->stopRecordingDeviceTest(), 0);
    EXPECT_EQ(video->setDevice("cam-2"), 0);
    EXPECT_EQ(cameras->setDevice("cam-3"), 0);
    // Calls must arrive one for one and in order. A manager and its collection set a device
    // through the same key; ids go out as quoted JSON strings, volumes and the recording test's
    // 500 as bare numbers. Backslashes in the sound path become forward slashes.
    EXPECT_EQ(f.che.sets, (Sets{
                              {"che.audio.set_playback_device", R"("spk-2")"},
                              {"che.audio.set_playback_device", R"("spk-3")"},
                              {"che.audio.set_recording_device", R"("mic-2")"},
                              {"che.audio.set_recording_device", R"("mic-3")"},
                              {"che.audio.output.volume", "120"},
                              {"che.audio.input.volume", "80"},
                              {"che.audio.test.start_playback_device", R"("C:/sounds/ring.wav")"},
                              {"che.audio.test.stop_playback_device", "true"},
                              {"che.audio.test.start_recording_device", "500"},
                              {"che.audio.test.stop_recording_device", "true"},
                              {"che.video.local.camera_id", R"("cam-2")"},
                              {"che.video.local.camera_id", R"("cam-3")"},
                          }));

    // Emptied so that the refused calls below can be shown to have sent nothing. A null id or path
    // is refused with -2, and so is an empty path.
    f.che.sets.clear();
    EXPECT_EQ(audio->setPlaybackDevice(nullptr), -2);
    EXPECT_EQ(recording->setDevice(nullptr), -2);
    EXPECT_EQ(video->setDevice(nullptr), -2);
    EXPECT_EQ(audio->startPlaybackDeviceTest(nullptr), -2);
    EXPECT_EQ(audio->startPlaybackDeviceTest(""), -2);
    EXPECT_TRUE(f.che.sets.empty());

    playback->release();
    recording->release();
    cameras->release();
    audio->release();
    video->release();
}

TEST(DeviceManager, CameraTestLeavesVideoEnabled) {
    DeviceFixture f;
    IVideoDeviceManager* video = f.video();
    // The address merely stands in for a view handle; the test compares the pointer.
    int window = 0;
    EXPECT_EQ(video->startDeviceTest(&window), 0);
    EXPECT_EQ(video->stopDeviceTest(), 0);
    // Starting enables video and then the preview; stopping turns off the preview alone, so the
    // enabled flag stays true below. Code that stops a camera test must not expect video to be
    // disabled again.
    EXPECT_EQ(f.engine.setTexts, (std::vector<std::string>{R"({"rtc.video.enabled":true})",
                                                            R"({"rtc.video.preview":true})",
                                                            R"({"rtc.video.preview":false})"}));
    // One canvas in all: starting the test sets it for uid 0, and stopping sends no second one to
    // clear it.
    ASSERT_EQ(f.engine.canvases.size(), 1u);
    EXPECT_EQ(f.engine.canvases[0].view, &window);
    EXPECT_EQ(f.engine.canvases[0].renderMode, 1);
    EXPECT_EQ(f.engine.canvases[0].uid, 0u);
    EXPECT_EQ(f.engine.canvases[0].priv, nullptr);
    EXPECT_TRUE(f.engine.call->parameters->videoEnabled.value());
    EXPECT_FALSE(f.engine.call->parameters->videoPreview.value());
    video->release();
}

}  // namespace
