/*
 * Exercises a chat engine's call states and its parameter store through the functions the built
 * library exports. The fixture starts each test with a fresh engine that has no profile, and
 * create swaps it for another when a test needs one. Values go in through typed setters or a JSON
 * object and come back through get as JSON text, so one string comparison covers both value and
 * type.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_library.h"

namespace {

using orvex::media::IChatEngine;
using orvex::media::IParameterValue;

struct NullObserver : orvex::media::IChatEngineObserver {
    void onEngineNotice(intptr_t) override {}
    void onEngineError(int) override {}
    void onEngineWarning(int) override {}
    void onEngineEvent(int) override {}
    void onTextNotice1(const char*, intptr_t, intptr_t) override {}
    void onTextNotice2(const char*, intptr_t, intptr_t) override {}
};

class EngineChat : public ::testing::Test {
protected:
    void SetUp() override { create(nullptr); }
    void TearDown() override {
        // The engine member is destroyed after this and unloads the library, so the chat has to be
        // released while its code is still loaded.
        if (chat != nullptr) chat->release();
    }
    void create(const char* profile) {
        // Releases the engine that SetUp made, so a test can call create again without leaking it.
        if (chat != nullptr) chat->release();
        chat = engine.createChatEngine(profile, nullptr);
        ASSERT_NE(chat, nullptr);
    }
    // The stored value as JSON text, or "<none>".
    std::string get(const char* key) {
        // Starts as null so that the failure branch can check that a refused read hands out no
        // object.
        IParameterValue* value = nullptr;
        const int result = chat->getParameter(key, 0, &value);
        if (result != 0) {
            EXPECT_EQ(value, nullptr);
            return "<none>";
        }
        // The text is copied before the value is released, since the pointer may not outlive it.
        std::string text = value->text();
        value->release();
        return text;
    }

    EngineLibrary engine;
    IChatEngine* chat = nullptr;
};

TEST_F(EngineChat, CallLifecycle) {
    NullObserver observer;
    EXPECT_NE(chat->startCall(), 0) << "a call needs init";
    EXPECT_FALSE(chat->isCalling());
    EXPECT_EQ(chat->init(&observer), 0);
    EXPECT_EQ(chat->startCall(), 0);
    EXPECT_TRUE(chat->isCalling());
    EXPECT_EQ(chat->stopCall(), 0);
    EXPECT_FALSE(chat->isCalling());
    // A second call starts without another init, so stopCall ends only the call. terminate then
    // ends the running call and undoes init, which is why the next startCall is refused.
    EXPECT_EQ(chat->startCall(), 0);
    EXPECT_EQ(chat->terminate(), 0);
    EXPECT_FALSE(chat->isCalling());
    EXPECT_NE(chat->startCall(), 0);
    EXPECT_NE(chat->getAudioEngine(), nullptr);
    EXPECT_EQ(chat->getVideoEngine(), nullptr);
}

TEST_F(EngineChat, TypedSettersAndGetAnswerJsonText) {
    EXPECT_EQ(chat->setBoolParameter("che.audio.enable_agc", true), 0);
    EXPECT_EQ(chat->setIntParameter("che.audio.recap.interval", -300), 0);
    EXPECT_EQ(chat->setStringParameter("che.audio.nickname", "OPUS \"wb\""), 0);
    EXPECT_EQ(chat->setObjectParameter("che.video.profile", "{ \"w\": 640, \"h\" : 360 }"), 0);
    EXPECT_EQ(get("che.audio.enable_agc"), "true");
    EXPECT_EQ(get("che.audio.recap.interval"), "-300");
    EXPECT_EQ(get("che.audio.nickname"), "\"OPUS \\\"wb\\\"\"");
    // The spaces of the input are gone, so the object is stored by its content and not as the text
    // given.
    EXPECT_EQ(get("che.video.profile"), "{\"w\":640,\"h\":360}");
    EXPECT_EQ(get("che.unknown"), "<none>");

    EXPECT_EQ(chat->setBoolParameter("che.audio.enable_agc", false), 0);
    EXPECT_EQ(get("che.audio.enable_agc"), "false");
}

TEST_F(EngineChat, RefusedSettersLeaveTheStoreAlone) {
    // Valid JSON, but an array and not an object.
    EXPECT_NE(chat->setObjectParameter("che.video.profile", "[1,2]"), 0);
    EXPECT_NE(chat->setObjectParameter("che.video.profile", "{broken"), 0);
    EXPECT_NE(chat->setStringParameter("che.audio.codec.name", nullptr), 0);
    EXPECT_NE(chat->setIntParameter("", 1), 0);
    EXPECT_NE(chat->setIntParameter(nullptr, 1), 0);
    // The refused calls above must leave no entry behind, not even an empty one.
    EXPECT_EQ(get("che.video.profile"), "<none>");
    EXPECT_EQ(get("che.audio.codec.name"), "<none>");
    EXPECT_NE(chat->getParameter("che.video.profile", 0, nullptr), 0);
    EXPECT_NE(chat->setChannelProfile(3), 0);
    EXPECT_EQ(chat->setChannelProfile(2), 0);
}

TEST_F(EngineChat, ApplyJsonSetsEachMemberByType) {
    EXPECT_EQ(chat->setParameters(R"({"che.a":true,"che.b":7.9,"che.c":"x","che.d":{"k":[1]},"che.e":1e300})"), 0);
    EXPECT_EQ(get("che.a"), "true");
    // Fractions are cut and not rounded, so 7.9 gives 7. A number beyond int is held at the limit,
    // so 1e300 gives 2147483647.
    EXPECT_EQ(get("che.b"), "7");
    EXPECT_EQ(get("che.c"), "\"x\"");
    EXPECT_EQ(get("che.d"), "{\"k\":[1]}");
    EXPECT_EQ(get("che.e"), "2147483647");

    // Members of other types fail the call; the rest still apply.
    EXPECT_NE(chat->setParameters(R"({"che.f":null,"che.g":[1],"che.h":3})"), 0);
    EXPECT_EQ(get("che.f"), "<none>");
    // This member comes after both refused ones, so a bad member does not stop the pass.
    EXPECT_EQ(get("che.h"), "3");
    EXPECT_NE(chat->setParameters("[1]"), 0);
    EXPECT_NE(chat->setParameters("not json"), 0);
    EXPECT_NE(chat->setParameters(nullptr), 0);
}

TEST_F(EngineChat, ProfileIsAppliedAtCreation) {
    create(R"({"audioEngine":{"standardVP8":false}})");
    EXPECT_EQ(get("audioEngine"), "{\"standardVP8\":false}");
    // create asserts a non-null engine, so a profile that does not parse must still yield one,
    // only with nothing applied.
    create("not json");
    EXPECT_EQ(get("audioEngine"), "<none>");
}

}  // namespace
