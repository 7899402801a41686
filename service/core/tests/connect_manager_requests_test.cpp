#include <gtest/gtest.h>

#include <cstdio>

#include "request_fixture.h"
#include "lm_http_request_manager_testing.h"

namespace {

using requesttest::Handoff;
using requesttest::PlatformRequestTest;

// Both types are compared as whole strings, so an added charset parameter would fail a test as
// well.
const char* const kJsonType = "application/json";
const char* const kFormType = "application/x-www-form-urlencoded";

TEST_F(PlatformRequestTest, BasicInfoAndLessonListAreKeptAndResetByAFailedReply) {
    Handoff<const LoadBaseInfo*> info;
    // Hands over the address, not a copy, so the test can check which object the callback was
    // given.
    manager_->loadBaseInfo([&](const LoadBaseInfo& node) { info.put(&node); });
    auto stored = info.take();
    ASSERT_TRUE(stored);
    // The callback's node is the manager's own stored one: equal addresses rule out a temporary
    // that merely has the same contents.
    EXPECT_EQ(*stored, &manager_->getLoadBaseInfo());
    EXPECT_EQ(manager_->getLoadBaseInfo().getCode(), 0);
    EXPECT_STREQ(manager_->getLoadBaseInfo().getData().name.toString(), "Demo Teacher");
    Json::Value seen = onlyRequest("/api/user/get-basic-info");
    EXPECT_EQ(seen["method"].asString(), "POST");
    // Compared as text, so spacing and quoting of the keys are fixed along with the values.
    EXPECT_EQ(seen["body"].asString(), "{mobile: \"13800000001\", password: \"teacher-psw\"}");
    EXPECT_EQ(seen["headers"]["content-type"].asString(), kJsonType);

    Handoff<const LessonListNode*> list;
    manager_->loadLessonList([&](const LessonListNode& node) { list.put(&node); });
    auto lessons = list.take();
    ASSERT_TRUE(lessons);
    EXPECT_EQ(*lessons, &manager_->getLessonList());
    ASSERT_EQ(manager_->getLessonList().getLessonCount(), 1u);
    EXPECT_STREQ(manager_->getLessonList().getLessonAt(0).uid.toString(), "demo-lesson-1");
    EXPECT_STREQ(manager_->getLessonList().getLessonAt(0).student.mobile.toString(), "13800000002");
    EXPECT_EQ(onlyRequest("/api/lesson/list")["body"].asString(),
              "{mobile: \"13800000001\", password: \"teacher-psw\"}");

    // An error status is a failed transfer: both stored replies go back to their failure state.
    Json::Value error;
    // The body reports success on purpose: with code 0 in it, only the HTTP status 500 can lead to
    // the -1 expected below.
    error["code"] = 0;
    script("/api/user/get-basic-info", error, 500);
    script("/api/lesson/list", error, 500);
    manager_->loadBaseInfo([&](const LoadBaseInfo& node) { info.put(&node); });
    ASSERT_TRUE(info.take());
    manager_->loadLessonList([&](const LessonListNode& node) { list.put(&node); });
    ASSERT_TRUE(list.take());
    // The first half left code 0, a name and one lesson behind. Seeing -1, an empty name and no
    // lessons shows that a failure clears earlier data instead of leaving it stale.
    EXPECT_EQ(manager_->getLoadBaseInfo().getCode(), -1);
    EXPECT_EQ(manager_->getLoadBaseInfo().getData().userId, -1);
    EXPECT_STREQ(manager_->getLoadBaseInfo().getData().name.toString(), "");
    EXPECT_EQ(manager_->getLessonList().getCode(), -1);
    EXPECT_EQ(manager_->getLessonList().getLessonCount(), 0u);
}

TEST_F(PlatformRequestTest, CloseLessonSendsTheStoredLessonInfoOrItsDefaults) {
    Handoff<std::string> closeBody;
    Handoff<int> closeCode;
    auto closeLesson = [&] {
        manager_->ReqCloseLesson([&](const CloseLessonInfo& info) { closeCode.put(info.getCode()); });
        auto code = closeCode.take();
        const Json::Value seen = standin_.requests("/api/lesson/close-lesson_judge");
        // Earlier closes stay in the records, so the newest is the last entry: index 0 on the
        // first call, index 2 on the third.
        return std::make_pair(code.value_or(-99), seen[seen.size() - 1]);
    };

    // Before any lesson info: the defaults.
    auto [code, seen] = closeLesson();
    // Closing works without lesson info. The lesson uid, credentials and token are filled in
    // anyway, while the lesson's own fields go out as -1 for the id and as empty text for the
    // others.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen["body"].asString(),
              "lessonUID=demo-lesson-1&mobile=13800000001&password=teacher-psw&lesType=&teaMobile="
              "&stuMobile=&lesStartTime=&lessonId=-1&lessonLate=&access_token=token-1001");
    EXPECT_EQ(seen["headers"]["content-type"].asString(), kFormType);

    Handoff<int> lessonCode;
    // Fetching the lesson info stores it in the manager; nothing is passed to the next close,
    // which picks the stored values up by itself.
    manager_->reqLessonInfo([&](int value) { lessonCode.put(value); });
    EXPECT_EQ(lessonCode.take().value_or(-99), 0);
    const Json::Value infoRequest = onlyRequest("/api/lesson/before-start-process");
    EXPECT_EQ(infoRequest["body"].asString(),
              "{\"lessonUID\":\"demo-lesson-1\",\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}");
    EXPECT_EQ(infoRequest["headers"]["content-type"].asString(), kJsonType);
    std::tie(code, seen) = closeLesson();
    // The id was -1 in the first close and is 501 now, so the value comes from the reply that was
    // just stored.
    EXPECT_EQ(seen["form"]["lessonId"].asString(), "501");
    EXPECT_EQ(seen["form"]["teaMobile"].asString(), "13800000001");
    EXPECT_EQ(seen["form"]["stuMobile"].asString(), "13800000002");
    EXPECT_EQ(seen["form"]["lesType"].asString(), "1");
    EXPECT_EQ(seen["form"]["lessonLate"].asString(), "0");
    // Only its presence is checked; the other fields are compared with fixed values.
    EXPECT_FALSE(seen["form"]["lesStartTime"].asString().empty());

    // A failed lesson-info transfer resets what the next close sends.
    Json::Value refused;
    // As with the base info, the body claims code 0 and the status 503 alone makes the transfer a
    // failure.
    refused["code"] = 0;
    script("/api/lesson/before-start-process", refused, 503);
    manager_->reqLessonInfo([&](int value) { lessonCode.put(value); });
    EXPECT_EQ(lessonCode.take().value_or(-99), -1);
    // Lesson 501 must not be closed on the strength of old data: after the failed transfer the id
    // is back to -1 and the type and student number are empty.
    std::tie(code, seen) = closeLesson();
    EXPECT_EQ(seen["form"]["lessonId"].asString(), "-1");
    EXPECT_EQ(seen["form"]["lesType"].asString(), "");
    EXPECT_EQ(seen["form"]["stuMobile"].asString(), "");
}

// Gives the same reply to both endpoints and compares how each reads the code. A code of the wrong
// JSON type counts as a failure, so {"code":"12"} is -1 for the deduction and 12 for the user
// action.
TEST_F(PlatformRequestTest, DeductionReadsANumericCodeAndUserActionsAStringCode) {
    struct Case {
        const char* reply;
        int deduct;
        int action;
    };
    // No reply here suits both readers. The fraction 1.5 is neither a whole number nor a string,
    // and the HTML page cannot be parsed, so both give -1 for these two.
    const Case cases[] = {
        {"{\"code\":0}", 0, -1},
        {"{\"code\":\"0\"}", -1, 0},
        {"{\"code\":\"12\"}", -1, 12},
        {"{\"code\":1.5}", -1, -1},
        {"<html>busy</html>", -1, -1},
    };
    for (const Case& c : cases) {
        scriptBody("/api/lesson/deduct-points", c.reply);
        scriptBody("/api/client_log/update", c.reply);
        // New for each row, so a value from one reply cannot be taken for the answer to the next.
        Handoff<int> deduct;
        Handoff<int> action;
        // The direct result is 0 for every row, also where the callback gets -1: a bad reply is
        // reported through the callback alone.
        EXPECT_EQ(manager_->startDeductPoints([&](int value) { deduct.put(value); }), 0);
        EXPECT_EQ(manager_->uploadUserAction("x", [&](int value) { action.put(value); }), 0);
        EXPECT_EQ(deduct.take().value_or(-99), c.deduct) << c.reply;
        EXPECT_EQ(action.take().value_or(-99), c.action) << c.reply;
    }
    const Json::Value seen = standin_.requests("/api/lesson/deduct-points");
    // Five requests were recorded, one per row; the first stands for them, as the replies do not
    // influence the body.
    EXPECT_EQ(seen[0]["body"].asString(),
              "{\"lessonUID\":\"demo-lesson-1\",\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}");
}

TEST_F(PlatformRequestTest, UserActionEncodesEachValueForTheForm) {
    // The user id, name and role in the form come from the base info, so it has to be stored
    // before the action is uploaded.
    Handoff<int> ready;
    manager_->loadBaseInfo([&](const LoadBaseInfo&) { ready.put(0); });
    ASSERT_TRUE(ready.take());

    // Holds the characters that have a meaning in a form body. It is a writable array so that the
    // caller's buffer can be changed after the call.
    char action[] = "a&b c+d=%";
    Handoff<int> code;
    manager_->uploadUserAction(action, [&](int value) { code.put(value); });
    action[0] = 'Z';  // the item keeps its own copy
    EXPECT_EQ(code.take().value_or(-99), 0);
    const Json::Value seen = onlyRequest("/api/client_log/update");
    // Two encodings meet here. The user name has each byte escaped, so D becomes %44 and the space
    // %20. The data has only its delimiters escaped: & gives %26, + gives %2B, = gives %3D and %
    // gives %25, while the space stays.
    EXPECT_EQ(seen["body"].asString(),
              "mobile=13800000001&userId=1001"
              "&userName=%44%65%6D%6F%20%54%65%61%63%68%65%72&otherId=1002&role=teacher"
              "&data=a%26b c%2Bd%3D%25&access_token=token-1001");
    // Decoding gives the original text back for both forms. A leading Z would mean that the
    // caller's buffer was read after the call returned.
    EXPECT_EQ(seen["form"]["data"].asString(), "a&b c+d=%");
    EXPECT_EQ(seen["form"]["userName"].asString(), "Demo Teacher");

    // A null action and a callback without a target are fine.
    manager_->uploadUserAction(nullptr, nullptr);
    // Without a callback there is nothing to take, so the test watches the records until the
    // second upload shows up next to the first.
    ASSERT_TRUE(requesttest::eventually(
        [&] { return standin_.requests("/api/client_log/update").size() == 2; }));
}

TEST_F(PlatformRequestTest, CredentialsWithDelimitersArriveWhole) {
    const std::string password = "p&w=\"1\" \\ +";
    Json::Value users;
    users["users"]["555"]["password"] = password;
    users["users"]["555"]["userId"] = 555;
    users["users"]["555"]["role"] = "student";
    users["users"]["555"]["realName"] = "Odd";
    ASSERT_TRUE(standin_.setState(users));
    manager_->setLoadInfo("555", password.c_str());

    Handoff<int> info;
    manager_->loadBaseInfo([&](const LoadBaseInfo& node) { info.put(node.getCode()); });
    EXPECT_EQ(info.take().value_or(-99), 0);  // the stand-in checked the password
    Handoff<int> closed;
    manager_->ReqCloseLesson([&](const CloseLessonInfo& node) { closed.put(node.getCode()); });
    EXPECT_EQ(closed.take().value_or(-99), 0);
    const Json::Value seen = onlyRequest("/api/lesson/close-lesson_judge");
    EXPECT_EQ(seen["form"]["password"].asString(), password);
    // A refused sign-in would leave the token empty, so token-555 shows that the password survived
    // the sign-in request too.
    EXPECT_EQ(seen["form"]["access_token"].asString(), "token-555");
}

TEST_F(PlatformRequestTest, EndedListAndUpdateDescription) {
    Handoff<std::string> ended;
    // The fields are read inside the callback and joined to one text, so the node is not touched
    // after the callback has returned.
    EXPECT_EQ(manager_->checkEndedList([&](const EndedListNode& node) {
        ended.put(std::to_string(node.getCode()) + ":" + std::to_string(node.getEndLessonCount()) +
                  ":" + (node.isEndlessonUploadedAudio(0) ? "audio" : "none"));
    }), 0);
    // Reads as code 0, one ended lesson, and audio uploaded for the lesson at index 0.
    EXPECT_EQ(ended.take().value_or(""), "0:1:audio");
    EXPECT_EQ(onlyRequest("/api/lesson/ended-list")["body"].asString(),
              "{\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}");

    standin_.putStorageFile("cplus/cplusupdate.json",
                            "{\"name\":\"LmClient\",\"ver\":\"1.2.3\",\"slide_addr\":\"https://127.0.0.1:9\"}");
    Handoff<std::string> update;
    EXPECT_EQ(manager_->getUpdateInfo([&](const UpdateInfoNode& node) {
        update.put(std::to_string(node.getCode()) + ":" + node.getVersion() + ":" + node.getSlideAddr());
    }), 0);
    EXPECT_EQ(update.take().value_or(""), "0:1.2.3:https://127.0.0.1:9");
    const Json::Value seen = onlyRequest("/storage/cplus/cplusupdate.json");
    EXPECT_EQ(seen["method"].asString(), "GET");
    EXPECT_EQ(seen["bodySize"].asInt(), 0);

    // A missing description is a 404: the node shows its failure state.
    std::remove((standin_.storageDir() + "/cplus/cplusupdate.json").c_str());
    manager_->getUpdateInfo([&](const UpdateInfoNode& node) {
        update.put(std::to_string(node.getCode()));
    });
    // The version and address of the earlier success do not matter here; the code alone tells the
    // caller that no description was found.
    EXPECT_EQ(update.take().value_or(""), "-1");
}

TEST_F(PlatformRequestTest, DebugLessonGivesTheUidOfItsData) {
    // The stored user id is sent as sellerId. Without this step the request would carry -1, as in
    // the failed sign-in test.
    Handoff<int> ready;
    manager_->loadBaseInfo([&](const LoadBaseInfo&) { ready.put(0); });
    ASSERT_TRUE(ready.take());

    struct Case {
        const char* reply;  // null: the stand-in's own answer
        const char* uid;
    };
    const Case cases[] = {
        {nullptr, "debug-demo-lesson-1"},
        {"{\"code\":\"0\"}", ""},
        {"{\"code\":\"0\",\"data\":{\"uid\":12}}", "12"},
        {"not json", ""},
    };
    for (const Case& c : cases) {
        if (c.reply != nullptr) scriptBody("/api/lesson/open-debug-lesson", c.reply);
        Handoff<std::string> uid;
        EXPECT_EQ(manager_->openDebugLesson([&](const char* text) { uid.put(text); }), 0);
        // The fallback "none" keeps a missing callback apart from the empty uid that two rows
        // expect.
        EXPECT_EQ(uid.take().value_or("none"), c.uid);
    }
    const Json::Value seen = standin_.requests("/api/lesson/open-debug-lesson");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]["body"].asString(),
              "lessonUID=demo-lesson-1&sellerId=1001&access_token=token-1001");
}

TEST_F(PlatformRequestTest, AFailedSignInSendsAnEmptyToken) {
    manager_->setLoadInfo("13800000001", "wrong");
    Handoff<std::string> uid;
    manager_->openDebugLesson([&](const char* text) { uid.put(text); });
    // The request is sent even though no token was obtained, and the callback still comes, with an
    // empty uid.
    EXPECT_EQ(uid.take().value_or("none"), "");
    EXPECT_EQ(onlyRequest("/api/lesson/open-debug-lesson")["body"].asString(),
              "lessonUID=demo-lesson-1&sellerId=-1&access_token=");
}

// The lesson connect's two synchronous requests run on the client's UI
// thread: a silent server holds it for one limit, not for ever.
TEST_F(PlatformRequestTest, LessonServerRequestsGiveUpOnASilentServer) {
    using namespace std::chrono_literals;
    // Half a second for connecting and one second for a stalled transfer, so each case ends soon
    // enough to be timed.
    HttpLimitsTesting::setTransferLimits(500ms, 1000ms);
    platformstandin::SilentListener silent;
    const std::string notAccepting = "https://127.0.0.1:" + std::to_string(silent.port());
    // Must run before the request: the calls below block this thread until they give up.
    auto hang = [&](const char* path) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["hang"] = true;
        ASSERT_TRUE(standin_.script(scripted));
    };
    const struct {
        const char* name;
        std::function<bool()> request;  // true when it failed as a failed transfer does
    } cases[] = {
        {"lesson server, no answer",
         [&] {
             hang("/api/load-balancing/fetch-server");
             FetchServerJsonNode server = manager_->fetchLessonUrl("demo-lesson-1");
             // Failure has to show in both parts, the code -1 and the empty data, so a caller
             // cannot mistake a leftover address for an answer.
             return server.getCode() == -1 && std::string(server.getData()).empty();
         }},
        {"lesson server, never connects",
         [&] {
             manager_->SetHostUrl(notAccepting.c_str());
             FetchServerJsonNode server = manager_->fetchLessonUrl("demo-lesson-1");
             manager_->SetHostUrl(standin_.baseUrl().c_str());
             return server.getCode() == -1 && std::string(server.getData()).empty();
         }},
        {"polling handshake, no answer",
         [&] {
             hang("/socket.io/");
             SIdJsonNode reply =
                 manager_->getLessonSocket(requesttest::demoLesson(), standin_.baseUrl().c_str());
             // The handshake reply is judged by its session id alone: an empty one means that no
             // session was opened.
             return std::string(reply.getSID()).empty();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.request());
        const auto took = std::chrono::steady_clock::now() - start;
        // Far above the limits of 500 and 1000 ms, to leave room for a loaded machine, yet low
        // enough to catch a call that ignores them.
        EXPECT_LT(took, 8s);
        std::printf("%s: gave up after %lld ms\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

}  // namespace
