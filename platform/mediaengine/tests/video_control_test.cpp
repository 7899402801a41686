/*
 * Drives the engine library from outside and checks what the video controls answer: under a device
 * file that forces failures, under one that does not, and with no device file at all. Each test
 * that uses the video engine gets a chat engine from started(), then calls initVideo before
 * getVideoEngine, which gives null until then. Results are read back through return codes,
 * isCapturing, isRendering and the text that parameter() fetches.
 */
#include <gtest/gtest.h>
#include <glob.h>

#include "video_helpers.h"

namespace {

using namespace audiotest;
using namespace videotest;

std::string parameter(IChatEngine* chat, const char* key) {
    orvex::media::IParameterValue* value = nullptr;
    if (chat->getParameter(key, 0, &value) != 0 || value == nullptr) return "<none>";
    std::string text = value->text();
    value->release();
    return text;
}

// The device file object lives only until this returns, so creation and init both run while it
// exists. The observer is passed on as a pointer: callers declare it before the engine, which is
// then destroyed first.
EnginePtr started(EngineLibrary& engine, NullObserver& observer, const std::string& json) {
    DeviceFile file(json);
    EnginePtr chat(engine.createChatEngine(nullptr, nullptr));
    if (chat == nullptr || chat->init(&observer) != 0) return nullptr;
    return chat;
}

TEST(VideoControl, TheDeviceFileForcesResultsAndListsCameras) {
    EngineLibrary engine;
    NullObserver observer;
    EnginePtr chat = started(engine, observer,
                             R"({"playout":"null","cameras":[{"id":"cam-a","name":"Front"},{"id":"cam-b","name":"Back"}],
                                 "camera":"cam-b","fail":{"start_capture":-1501,"render":-5}})");
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->getVideoEngine(), nullptr) << "before video initialisation";
    ASSERT_EQ(chat->initVideo(), 0);
    IVideoEngine* video = chat->getVideoEngine();
    ASSERT_NE(video, nullptr);

    // The codes under "fail" come back unchanged and the state stays off. One "render" entry
    // covers local and remote renders alike.
    EXPECT_EQ(video->startCapture(0), -1501);
    EXPECT_FALSE(video->isCapturing());
    EXPECT_EQ(video->startLocalRender(), -5);
    EXPECT_EQ(video->startRemoteRender(7), -5);
    EXPECT_FALSE(video->isRendering());

    EXPECT_EQ(parameter(chat.get(), "che.video.local.enum_camera"), R"([[0,"cam-a","Front"],[1,"cam-b","Back"]])");
    EXPECT_EQ(parameter(chat.get(), "che.video.local.get_camera_id"), "\"cam-b\"");
    EXPECT_EQ(chat->setStringParameter("che.video.local.camera_id", "cam-a"), 0);
    EXPECT_EQ(parameter(chat.get(), "che.video.local.get_camera_id"), "\"cam-a\"");
    // An id that is not in the list is refused with -2, and the earlier choice stays.
    EXPECT_EQ(chat->setStringParameter("che.video.local.camera_id", "cam-x"), -2);
    EXPECT_EQ(parameter(chat.get(), "che.video.local.get_camera_id"), "\"cam-a\"");
}

TEST(VideoControl, WithoutForcedResultsCaptureAndRendersStart) {
    EngineLibrary engine;
    NullObserver observer;
    EnginePtr chat = started(engine, observer, R"({"playout":"null"})");
    ASSERT_NE(chat, nullptr);
    ASSERT_EQ(chat->initVideo(), 0);
    IVideoEngine* video = chat->getVideoEngine();
    EXPECT_EQ(video->startCapture(0), 0);
    EXPECT_TRUE(video->isCapturing());
    EXPECT_EQ(video->startCapture(0), 0) << "again while capturing";
    EXPECT_FALSE(video->isRendering());
    EXPECT_EQ(video->startLocalRender(), 0);
    EXPECT_TRUE(video->isRendering());
    EXPECT_EQ(chat->setBoolParameter("che.video.local.render", false), 0);
    EXPECT_FALSE(video->isRendering());
    EXPECT_EQ(video->startRemoteRender(7), 0);
    EXPECT_EQ(video->startRemoteRender(8), 0);
    // Stopping uid 7 leaves uid 8, so isRendering holds until all renders are stopped.
    EXPECT_EQ(chat->setIntParameter("che.video.peer.stop_render", 7), 0);
    EXPECT_TRUE(video->isRendering());
    EXPECT_EQ(chat->setBoolParameter("che.video.peer.stop_all_renders", true), 0);
    EXPECT_FALSE(video->isRendering());
    EXPECT_EQ(chat->setBoolParameter("che.video.local.capture", false), 0);
    EXPECT_FALSE(video->isCapturing());
    EXPECT_EQ(video->startCapture(0), 0) << "and again after a stop";
    EXPECT_TRUE(video->isCapturing());
    // Capture is still on here, so this shows that terminate ends it.
    EXPECT_EQ(chat->terminate(), 0);
    EXPECT_FALSE(video->isCapturing());
}

TEST(VideoControl, WithoutADeviceFileTheMachinesCamerasAreListed) {
    glob_t found{};
    // The match count is read before globfree clears the result.
    const bool any = glob("/dev/video*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    if (!any) GTEST_SKIP() << "no /dev/video* here";
    EngineLibrary engine;
    // Keeps a device file named in the surrounding environment from supplying the list.
    unsetenv("ORVEX_ENGINE_CONFIG");
    EnginePtr chat(engine.createChatEngine(nullptr, nullptr));
    ASSERT_NE(chat, nullptr);
    // Only nodes that capture are listed; each by its path.
    const std::string list = parameter(chat.get(), "che.video.local.enum_camera");
    // "[]" is accepted too, since nodes may exist without one that captures.
    EXPECT_TRUE(list == "[]" || list.find("\"/dev/video") != std::string::npos) << list;
}

}  // namespace
