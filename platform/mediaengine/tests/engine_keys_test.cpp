/*
 * Checks the keys that the engine acts on itself, such as device lists, device choice, volumes and
 * device tests, against devices described in a JSON file. A test passes its own JSON to create,
 * sets keys through the typed setters and reads them back with get. Values the engine cannot use
 * must return -2, and reading the key afterwards shows that the earlier value still stands. The
 * last tests cover a broken device file and failures asked for in the file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "audio_helpers.h"

namespace {

using namespace audiotest;

// Long enough to show up any shorter buffer on the way, as the tests expect all 127 characters
// back.
const std::string kLongId(127, 'x');

class EngineKeys : public ::testing::Test {
protected:
    // The file lives only until this returns, so the engine must have read it by then. An earlier
    // chat is not released here: a test that calls create twice has to release the first itself.
    void create(const std::string& json) {
        DeviceFile file(json);
        chat = engine.createChatEngine(nullptr, nullptr);
        ASSERT_NE(chat, nullptr);
    }
    void TearDown() override {
        // Has to happen before the engine member unloads the library.
        if (chat != nullptr) chat->release();
    }
    std::string get(const char* key) {
        orvex::media::IParameterValue* value = nullptr;
        if (chat->getParameter(key, 0, &value) != 0) return "<none>";
        std::string text = value->text();
        value->release();
        return text;
    }

    EngineLibrary engine;
    IChatEngine* chat = nullptr;
};

const char kDevices[] =
    "{\"microphones\":[{\"id\":\"mic-1\",\"name\":\"First \\\"mic\\\"\"},{\"id\":\"%LONG%\",\"name\":\"Long\"}],"
    "\"speakers\":[],"
    "\"cameras\":[{\"id\":\"/dev/video4\",\"name\":\"Cam\"}],"
    "\"recording_device\":\"%LONG%\",\"playout\":\"null\"}";

std::string devicesJson() {
    std::string json = kDevices;
    // Each pass searches from the start again. That ends, because the inserted id is made of x
    // alone and cannot form the marker; 6 is the marker's length. Both the second microphone's id
    // and the default recording device are filled in, so they match.
    for (size_t at; (at = json.find("%LONG%")) != std::string::npos;) json.replace(at, 6, kLongId);
    return json;
}

TEST_F(EngineKeys, EnumerationsHaveTheShapeTheSdkReads) {
    create(devicesJson());
    // An entry is index, id and name in the order of the file, and quotes in a name must come back
    // escaped.
    EXPECT_EQ(get("che.audio.enum_recording"),
              "[[0,\"mic-1\",\"First \\\"mic\\\"\"],[1,\"" + kLongId + "\",\"Long\"]]");
    EXPECT_EQ(get("che.audio.enum_playback"), "[]");
    EXPECT_EQ(get("che.video.local.enum_camera"), "[[0,\"/dev/video4\",\"Cam\"]]");
}

TEST_F(EngineKeys, DevicesAreSetAndReadBack) {
    create(devicesJson());
    EXPECT_EQ(get("che.audio.get_recording_device"), "\"" + kLongId + "\"") << "the file's default";
    EXPECT_EQ(chat->setStringParameter("che.audio.set_recording_device", "mic-1"), 0);
    EXPECT_EQ(get("che.audio.get_recording_device"), "\"mic-1\"");
    EXPECT_EQ(chat->setStringParameter("che.audio.set_recording_device", "nope"), -2);
    // The device is chosen by its id as a string. The number 1 is refused although a microphone
    // with that index exists.
    EXPECT_EQ(chat->setIntParameter("che.audio.set_recording_device", 1), -2);
    EXPECT_EQ(get("che.audio.get_recording_device"), "\"mic-1\"");

    EXPECT_EQ(get("che.audio.get_playback_device"), "\"\"") << "no speaker listed";
    EXPECT_EQ(chat->setStringParameter("che.audio.set_playback_device", "any"), -2);

    // The file names no default camera, and the one it lists is the answer.
    EXPECT_EQ(get("che.video.local.get_camera_id"), "\"/dev/video4\"");
    EXPECT_EQ(chat->setStringParameter("che.video.local.camera_id", "/dev/video9"), -2);
    EXPECT_EQ(chat->setStringParameter("che.video.local.camera_id", "/dev/video4"), 0);
}

TEST_F(EngineKeys, VolumesAreBytes) {
    create(devicesJson());
    EXPECT_EQ(get("che.audio.input.volume"), "255");
    EXPECT_EQ(get("che.audio.output.volume"), "255");
    struct Case {
        const char* key;
        int value;
        int result;
    };
    // 256 and -1 lie just outside the byte range. Input is set to 0 before its refused value, so
    // reading 0 afterwards shows that the refusal changed nothing.
    for (const Case& c : {Case{"che.audio.input.volume", 0, 0}, Case{"che.audio.input.volume", 256, -2},
                          Case{"che.audio.output.volume", -1, -2}, Case{"che.audio.output.volume", 128, 0}}) {
        EXPECT_EQ(chat->setIntParameter(c.key, c.value), c.result) << c.key << " " << c.value;
    }
    EXPECT_EQ(get("che.audio.input.volume"), "0");
    EXPECT_EQ(get("che.audio.output.volume"), "128");
}

TEST_F(EngineKeys, TestsAndSettingsRefuseWhatTheyCannotUse) {
    create(devicesJson());
    testsupport::TempDir dir;
    // An 8-bit WAV: a real file of another format.
    const uint8_t eightBit[] = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 'd', 'a', 't', 'a',
                                4,   0,   0,   0,   128, 128, 128, 128};
    // The length is given explicitly because the header holds zero bytes, at which a plain C
    // string would end.
    testsupport::writeFile(dir.file("8bit.wav"), std::string(reinterpret_cast<const char*>(eightBit), sizeof eightBit));
    testsupport::writeFile(dir.file("text.wav"), "not a sound");
    struct Case {
        const char* key;
        const char* text;
        int result;
    };
    for (const Case& c : {Case{"che.audio.test.start_playback_device", "/nonexistent/x.wav", -2},
                          Case{"che.audio.test.start_playback_device", "8bit.wav", -2},
                          Case{"che.audio.test.start_playback_device", "text.wav", -2},
                          Case{"che.audio.codec.name", "pcmu", -2}, Case{"che.audio.codec.name", "opus", 0}}) {
        std::string value = c.text;
        // Only bare .wav names are moved into the temporary folder. The path with a slash stays as
        // it is, to name a file that does not exist, and codec names pass unchanged.
        if (value.find(".wav") != std::string::npos && value.find('/') == std::string::npos) value = dir.file(value);
        EXPECT_EQ(chat->setStringParameter(c.key, value.c_str()), c.result) << c.key << " " << c.text;
    }
    EXPECT_EQ(chat->setIntParameter("che.audio.test.start_recording_device", 0), -2);
    // A valid start, stopped again below so that no device test is left running.
    EXPECT_EQ(chat->setIntParameter("che.audio.test.start_recording_device", 300), 0);
    EXPECT_EQ(chat->setBoolParameter("che.audio.test.stop_recording_device", true), 0);
    EXPECT_EQ(chat->setBoolParameter("che.audio.test.stop_playback_device", true), 0);
    EXPECT_EQ(chat->setIntParameter("che.audio.volume_indication", -1), -2);
    EXPECT_EQ(chat->setIntParameter("che.audio.volume_indication", 0), 0);
    // Keys the engine does not answer are stored as they came.
    EXPECT_EQ(chat->setIntParameter("che.audio.recap.interval", 5), 0);
    EXPECT_EQ(get("che.audio.recap.interval"), "5");
}

TEST_F(EngineKeys, AMalformedDeviceFileGivesDefaultsAndOneTraceLine) {
    testsupport::TempDir logDir;
    orvex::media::ITraceService* trace = engine.createTraceService();
    // The trace has to run before create, since the device file is read while the engine is being
    // created.
    ASSERT_TRUE(trace->start(logDir.file("engine.log").c_str(), 0, 0xFFFF));
    create("{\"microphones\": [");
    // Flushed first, so that lines still waiting are in the file when it is read.
    trace->flush();
    const std::string log = testsupport::readFile(logDir.file("engine.log"));
    trace->release();
    EXPECT_EQ(get("che.audio.enum_recording"), "[]");
    EXPECT_EQ(get("che.audio.get_recording_device"), "\"\"");
    size_t lines = 0;
    // Stepping one past each match keeps the search from finding the same one again. A second
    // report of the same broken file would make the count 2.
    for (size_t at = 0; (at = log.find("engine config", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(EngineKeys, InjectedFailures) {
    NullObserver observer;
    create("{\"fail\":{\"init\":true},\"playout\":\"null\"}");
    EXPECT_EQ(chat->init(&observer), -1);
    // create would overwrite the pointer, so the first engine is released here. Setting it to null
    // keeps TearDown from releasing it twice should the next create fail before assigning.
    chat->release();
    chat = nullptr;
    create("{\"fail\":{\"start_call\":true},\"playout\":\"null\"}");
    // Only the step named in the file fails: init succeeds here, and the refused start must not
    // leave the engine calling.
    EXPECT_EQ(chat->init(&observer), 0);
    EXPECT_EQ(chat->startCall(), -1);
    EXPECT_FALSE(chat->isCalling());
}

}  // namespace
