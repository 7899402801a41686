#include <gtest/gtest.h>

#include "request_fixture.h"

namespace {

using requesttest::eventually;
using requesttest::Handoff;
using requesttest::PlatformRequestTest;

const char* const kDocs = "/api/teachDoc/getDocs";

class CoursewareRequestTest : public PlatformRequestTest {
protected:
    // The style outlives a single manager, so without this a style learned by one test would
    // decide what the next one sends first.
    void SetUp() override {
        PlatformRequestTest::SetUp();
        ConnectManager::setDocumentRequestStyle(-1);
    }
    // Names of the entries one listing gave.
    std::string list(ConnectManager::_GetDocmentType owner, int parentId) {
        // The callback writes into this local, so the function must wait in take() before
        // returning. "no callback" keeps a listing that never answered apart from an empty one,
        // which gives "".
        Handoff<std::string> names;
        EXPECT_EQ(manager_->getDocments(owner, parentId, [&](const DocmentsNode& node) {
            std::string joined;
            for (int i = 0; i < node.getNodeCount(); ++i)
                joined += std::string(i ? "," : "") + node.getNodeAt(i).name.toString();
            names.put(joined);
        }), 0);
        return names.take().value_or("no callback");
    }
    // Styles of the document requests sent so far: 'n' form, 'o' JSON.
    std::string stylesSent() {
        // One letter for each request in the order received: "no" means the form style was tried
        // first and JSON after it.
        std::string styles;
        const Json::Value seen = standin_.requests(kDocs);
        for (const Json::Value& request : seen)
            styles += request["headers"]["content-type"].asString() == "application/json" ? 'o' : 'n';
        return styles;
    }
    void setDocStyle(const char* style) {
        Json::Value state;
        state["docStyle"] = style;
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(standin_.setState(state));
    }
};

TEST_F(CoursewareRequestTest, TheFirstListingProbesTheStyleAndLaterOnesKeepIt) {
    // firstSent is what the first listing sends, and laterSent what the second one adds once the
    // style is learned.
    struct Case {
        const char* platform;  // which style the stand-in answers
        const char* firstSent;
        int learned;
        const char* laterSent;
    };
    const Case cases[] = {
        {"old", "no", 1, "o"},
        {"new", "n", 0, "n"},
        {"both", "n", 0, "n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        // stylesSent() covers everything recorded since the reset, so the cases would otherwise
        // add up.
        ASSERT_TRUE(standin_.reset());
        setDocStyle(c.platform);
        ConnectManager::setDocumentRequestStyle(-1);
        EXPECT_EQ(list(ConnectManager::GET_DOCMENT_MY_TREE, 0), "My folder,Fractions.pptx");
        EXPECT_EQ(stylesSent(), c.firstSent);
        EXPECT_EQ(ConnectManager::documentRequestStyle(), c.learned);
        EXPECT_EQ(list(ConnectManager::GET_DOCMENT_MY_TREE, 10), "Decimals.pdf");
        // For "old" this is "noo": the first listing tried both styles, the second went straight
        // to JSON. For "both" it is "nn", as the form style had already been answered.
        EXPECT_EQ(stylesSent(), std::string(c.firstSent) + c.laterSent);
    }

    // A known style is kept, even when its replies list nothing.
    ASSERT_TRUE(standin_.reset());
    // The last case left the style at 0 and it is deliberately not set back to -1, so only the
    // form request goes out although this platform answers JSON alone.
    setDocStyle("old");
    EXPECT_EQ(list(ConnectManager::GET_DOCMENT_MY_TREE, 0), "");
    EXPECT_EQ(stylesSent(), "n");
    EXPECT_EQ(ConnectManager::documentRequestStyle(), 0);
}

TEST_F(CoursewareRequestTest, BothStylesCarryTheirBodiesAndAnEmptyFolderLeavesTheStyleUnknown) {
    // Folder 777 lists nothing in either style. An empty list cannot tell a wrong style from an
    // empty folder, so both are tried and neither is learned.
    EXPECT_EQ(list(ConnectManager::GET_DOCMENT_LM_TREE, 777), "");
    EXPECT_EQ(ConnectManager::documentRequestStyle(), -1);
    const Json::Value seen = standin_.requests(kDocs);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["body"].asString(),
              "parentId=777&ownerType=1000400&mobile=13800000001&password=teacher-psw"
              "&access_token=token-1001");
    EXPECT_EQ(seen[0]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");
    // The JSON body carries the numbers as strings and, unlike the form body, has no access token.
    EXPECT_EQ(seen[1]["body"].asString(),
              "{\"parentId\":\"777\",\"ownerType\":\"1000400\",\"mobile\":\"13800000001\","
              "\"password\":\"teacher-psw\"}");
    EXPECT_EQ(seen[1]["headers"]["content-type"].asString(), "application/json");

    // A failed transfer in the unknown style falls through to the other one.
    Json::Value error;
    // The body says 0 but the status is 500, so the failure has to be taken from the status. The
    // form request uses up this reply, and the JSON request after it is answered and learned.
    error["code"] = 0;
    script(kDocs, error, 500);
    EXPECT_EQ(list(ConnectManager::GET_DOCMENT_LM_TREE, 0), "Library intro.pdf");
    EXPECT_EQ(ConnectManager::documentRequestStyle(), 1);
}

TEST_F(CoursewareRequestTest, SelectionFillsTheSlideCacheAndReadsTheFirstSlideList) {
    standin_.putStorageFile("slides/hash-fractions/slides.json", "{\"ratio\":0.75,\"number\":3}");
    int ids[] = {11, 12};
    const char* names[] = {"Fractions.pptx", "Decimals.pdf"};
    Handoff<std::string> result;
    EXPECT_EQ(manager_->selectDocments(ids, names, 2, [&](const SelectDocResultNode& node) {
        result.put(std::to_string(node.getCode()) + ":" + std::to_string(node.getNodeSize()));
    }), 0);
    EXPECT_EQ(result.take().value_or(""), "0:2");
    EXPECT_EQ(onlyRequest("/api/presentation/selectDoc")["body"].asString(),
              "{\"docIds\":[\"11\",\"12\"],\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}");
    // The slide list may be fetched after the selection's callback, so the test waits for it. Only
    // the first selected document's list is read, not that of the second.
    ASSERT_TRUE(eventually([&] {
        return standin_.requests("/storage/slides/hash-fractions/slides.json").size() == 1;
    }));
    EXPECT_EQ(standin_.requests("/storage/slides/hash-decimals/slides.json").size(), 0u);

    EXPECT_STREQ(manager_->getSlideFileName("hash-fractions"), "Fractions.pptx");
    // Position and number differ here: position 1 of the first set holds slide 4, and slide 2 of
    // the other set sits at position 1.
    EXPECT_EQ(manager_->getSlidAddrByPos("hash-fractions", 1), 4);
    EXPECT_EQ(manager_->getSlidPosByAddr("hash-decimals", 2), 1);
    EXPECT_TRUE(manager_->isSlideVisible("hash-decimals"));
    std::string teacherDocs;
    manager_->slideLocalCache().getTeacherDocIds(teacherDocs);
    // The ids come in the order of the slide ids, and "hash-decimals" sorts before
    // "hash-fractions" although it was selected second.
    EXPECT_EQ(teacherDocs, "9012,9011");

    // Without ids the list is empty and nothing is cached or fetched.
    ASSERT_TRUE(standin_.reset());
    EXPECT_EQ(manager_->selectDocments(nullptr, nullptr, 0, [&](const SelectDocResultNode& node) {
        result.put(std::to_string(node.getCode()) + ":" + std::to_string(node.getNodeSize()));
    }), 0);
    EXPECT_EQ(result.take().value_or(""), "0:0");
    EXPECT_EQ(onlyRequest("/api/presentation/selectDoc")["body"].asString(),
              "{\"docIds\":[],\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}");
    // The two records are those of the first selection: an empty one does not clear the cache.
    EXPECT_EQ(manager_->slideLocalCache().size(), 2u);
}

TEST_F(CoursewareRequestTest, SelectionWritesTheLessonsSlideFile) {
    const std::string file = folder_.path() + "/demo-lesson-1.slide";
    ASSERT_TRUE(manager_->slideLocalCache().setLessonFile(folder_.path() + "/", "demo-lesson-1"));
    Json::Value reply;
    reply["code"] = 0;
    Json::Value doc;
    doc["id"] = 1;
    doc["name"] = "Quote \" and \\ name";
    doc["lesHash"] = "h1";
    doc["teachDocId"] = 77;
    // One page number arrives as text and one as a number; the file must hold both as numbers,
    // [2,5]. The numeric teachDocId above goes the other way and is stored as the text "77".
    doc["docContent"].append("2");
    doc["docContent"].append(5);
    reply["data"].append(doc);
    // A document without lesHash has no slide id to be stored under, so the file below holds one
    // record, not two.
    Json::Value noHash = doc;
    noHash.removeMember("lesHash");
    noHash["name"] = "skipped";
    reply["data"].append(noHash);
    script("/api/presentation/selectDoc", reply);
    Handoff<int> done;
    int ids[] = {1};
    manager_->selectDocments(ids, nullptr, 1, [&](const SelectDocResultNode&) { done.put(0); });
    ASSERT_TRUE(done.take());
    // The save renames a finished file into place, so once the name exists its content is whole
    // and can be compared.
    ASSERT_TRUE(eventually([&] { return testsupport::exists(file); }));
    EXPECT_EQ(testsupport::readFile(file),
              "[{\"slideId\":\"h1\",\"slideTeacherDocId\":\"77\",\"slideFileName\":"
              "\"Quote \\\" and \\\\ name\",\"visible\":1,\"slideAddrs\":[2,5]}]");

    // A reply whose code is not 0 caches nothing.
    reply["code"] = 3;
    // A new hash, because a lookup of "h1" would find the record cached above and prove nothing.
    reply["data"][0]["lesHash"] = "h2";
    script("/api/presentation/selectDoc", reply);
    manager_->selectDocments(ids, nullptr, 1, [&](const SelectDocResultNode&) { done.put(0); });
    ASSERT_TRUE(done.take());
    EXPECT_STREQ(manager_->getSlideFileName("h2"), "");
}

TEST_F(CoursewareRequestTest, CommentsEncodeEveryByteOfTheirTexts) {
    Handoff<int> ready;
    manager_->loadBaseInfo([&](const LoadBaseInfo&) { ready.put(0); });
    ASSERT_TRUE(ready.take());

    Handoff<std::string> code;
    manager_->addTeacherComment(5, "ab", "x&y", [&](const LessonCommentResultNode& node) {
        code.put(node.code.toString());
    });
    EXPECT_EQ(code.take().value_or(""), "1");
    Json::Value seen = onlyRequest("/api/client_comment/add_teacher_comment");
    // Letters are encoded too, not just reserved characters: "a" is byte 0x61 and becomes %61, "&"
    // becomes %26. The mobile number and the token go out as they are.
    EXPECT_EQ(seen["body"].asString(),
              "lessonId=501&clientScore=5&lessonContent=%61%62&clientContent=%78%26%79"
              "&authorName=%44%65%6D%6F%20%54%65%61%63%68%65%72&authorMobile=13800000001"
              "&access_token=token-1001");
    EXPECT_FALSE(seen["form"].isMember("lessonScore"));

    std::string lessonText = "good \xE4\xB8\xAD";
    manager_->addStudentComment(4, 3, lessonText.c_str(), nullptr,
                                [&](const LessonCommentResultNode& node) {
                                    code.put(node.code.toString());
                                });
    // The caller's buffer changes right after the call, so the request must already hold its own
    // copy; the check below expects the old text.
    lessonText.assign("changed");
    EXPECT_EQ(code.take().value_or(""), "1");
    seen = onlyRequest("/api/client_comment/add_student_comment");
    // rfind with position 0 matches only at the start, so this compares the beginning of the body.
    EXPECT_EQ(seen["body"].asString().rfind("lessonId=501&lessonScore=4&clientScore=3&lessonContent=", 0),
              0u);
    EXPECT_EQ(seen["form"]["lessonContent"].asString(), "good \xE4\xB8\xAD");
    // The null text was sent as an empty field.
    EXPECT_EQ(seen["form"]["clientContent"].asString(), "");

    // A failed transfer gives the node's failure state.
    Json::Value error;
    script("/api/client_comment/add_student_comment", error, 502);
    manager_->addStudentComment(1, 1, "a", "b", [&](const LessonCommentResultNode& node) {
        code.put(node.code.toString());
    });
    EXPECT_EQ(code.take().value_or(""), "-1");
}

TEST_F(CoursewareRequestTest, SharingSendsTheCachedTeacherDocumentsOrAnswersMinusOne) {
    Handoff<std::string> code;
    auto share = [&] {
        manager_->ShareWareCourse([&](const ShareCourseWareResultNode& node) {
            code.put(std::string(node.code.toString()) + "|" + node.message.toString());
        });
        return code.take().value_or("no callback");
    };
    // With an empty cache there are no document ids to share, so the answer comes without any
    // request.
    EXPECT_EQ(share(), "-1|");
    EXPECT_EQ(standin_.requests().size(), 0u);  // not even a sign-in

    manager_->addSlideLocalCache("a", "5", "A", true, nullptr);
    // A record without a teacher document id is left out: three records give "5,9" and two shared
    // documents.
    manager_->addSlideLocalCache("b", "", "B", true, nullptr);
    manager_->addSlideLocalCache("c", "9", "C", true, nullptr);
    EXPECT_EQ(share(), "0|shared 2");
    const Json::Value seen = onlyRequest("/api/teachDocStudent/shareTeacherDocToStudent");
    // The token travels in the query here, not in the body.
    EXPECT_EQ(seen["rawQuery"].asString(), "access_token=token-1001");
    EXPECT_EQ(seen["body"].asString(),
              "docIds=5,9&teacherMobile=13800000001&studentMobile=13800000002");
}

TEST_F(CoursewareRequestTest, HelpRequestsCarryThePictureAddressAndTheEncodedDescription) {
    Handoff<std::string> answer;
    auto help = [&](const char* picture, const char* question, const char* description) {
        manager_->requestOnlineHelp(
            [&](int code, const char* data) { answer.put(std::to_string(code) + "|" + data); },
            picture, question, description);
        return answer.take().value_or("no callback");
    };
    // An empty picture name gives an empty imageURL instead of the address of the lesson's folder.
    EXPECT_EQ(help("", "no sound", "d"), "0|help called for demo-lesson-1");
    Json::Value seen = onlyRequest("/api/lesson/update_device");
    EXPECT_EQ(seen["body"].asString(),
              "{\"mobile\":\"13800000001\",\"password\":\"teacher-psw\",\"lessonUID\":\"demo-lesson-1\","
              "\"isok\":false,\"type\":\"calling\",\"imageURL\":\"\",\"question\":\"no sound\","
              "\"questionDesc\":\"%64\"}");
    EXPECT_EQ(seen["headers"]["content-type"].asString(), "application/json");

    ASSERT_TRUE(standin_.reset());
    EXPECT_EQ(help("shot 1.png", "say \"hi\"", "a b"), "0|help called for demo-lesson-1");
    seen = onlyRequest("/api/lesson/update_device");
    // The picture name is turned into a full storage address with its space as %20. The question
    // is only escaped for JSON, while the description has every byte percent-encoded.
    EXPECT_EQ(seen["json"]["imageURL"].asString(),
              standin_.storageUrl() + "lessons/demo-lesson-1/shot%201.png");
    EXPECT_EQ(seen["json"]["question"].asString(), "say \"hi\"");
    EXPECT_EQ(seen["json"]["questionDesc"].asString(), "%61%20%62");

    Json::Value error;
    script("/api/lesson/update_device", error, 500);
    // Null texts are accepted, and a failed transfer answers -1 with empty data.
    EXPECT_EQ(help(nullptr, nullptr, nullptr), "-1|");
}

}  // namespace
