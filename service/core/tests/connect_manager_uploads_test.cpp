#include <gtest/gtest.h>

#include "request_fixture.h"
#include "connect_manager_testing.h"
#include "lm_http_request_manager_testing.h"

namespace {

using requesttest::eventually;
using requesttest::PlatformRequestTest;

// One callback call, with text and uid copied into strings so that it can be inspected after the
// callback has returned.
struct Report {
    int type;
    int status;
    unsigned percent;
    std::string text;
    std::string uid;
};

class UploadTest : public PlatformRequestTest {
protected:
    void SetUp() override {
        PlatformRequestTest::SetUp();
        manager_->SetSildeAddr(standin_.baseUrl().c_str());
        // Conversion polls normally wait 3000 ms. A test with 52 unfinished polls would then need
        // over 150 seconds, far past the 60 that finish() allows.
        ConnectManagerTesting::setConvertPollDelay(*manager_, std::chrono::milliseconds(5));
        // The space in the name is deliberate: the tests expect it back unchanged as the part's
        // filename and as the slide file name.
        file_ = folder_.path() + "/lesson file.bin";
        testsupport::writeFile(file_, std::string(50000, 'u'));
    }
    // The callback captures the fixture, so it must not be called after the test has ended.
    // Calling finish() after each upload keeps to that. Both text pointers must be non-null,
    // because they are turned into std::string.
    ConnectManager::UploadCallback recorder() {
        return [this](int type, ConnectManager::_UploadFileStatus status, unsigned percent,
                      const char* text, const char* uid) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back({type, status, percent, text, uid});
        };
    }
    // Waits for a status that ends an upload (or a conversion) and returns
    // every report without the progress ticks.
    std::vector<Report> finish(std::initializer_list<int> ending) {
        // The result of the wait is not used. On a timeout the reports collected so far are
        // returned, and the caller's comparison of statuses fails and shows how far the upload
        // came.
        eventually([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Report& r : reports_)
                for (int e : ending)
                    if (r.status == e) return true;
            return false;
        }, std::chrono::seconds(60));
        // The predicate released its lock when it returned, so the mutex is taken again here. A
        // report that arrives between the two locks is still part of the result.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Report> out;
        for (const Report& r : reports_)
            if (r.status != ConnectManager::UPLOAD_STATUS_PROGRESS) out.push_back(r);
        // Empties the store for the next upload of the same test; otherwise the old ending status
        // would satisfy the next wait at once.
        reports_.clear();
        return out;
    }
    // Joins the status numbers with a trailing comma each, so one string comparison checks count
    // and order: a start followed by a done gives "0,2,".
    std::string statuses(const std::vector<Report>& reports) {
        std::string out;
        for (const Report& r : reports) out += std::to_string(r.status) + ",";
        return out;
    }

    // The local board of a finished conversion: its two slide actions come
    // last, after the slide cache was filled.
    struct BoardListener : WebSocketConnect::WebSockectListener {
        // Atomic because the callback may count on another thread while the test body polls the
        // value.
        std::atomic<int> actions{0};
        void onWhiteBoardData(const WhiteBoardDataAction&) override { ++actions; }
    } board_;

    std::string file_;
    // Guards reports_, which is written by the callback and read and cleared by finish().
    std::mutex mutex_;
    std::vector<Report> reports_;
};

TEST_F(UploadTest, EveryTypeSendsItsPartsAndReportsItsOutcome) {
    LessonListNode::Lesson lesson = requesttest::demoLesson();
    struct Case {
        ConnectManager::_UploadFileType type;
        const char* path;
        const char* parts;  // names in order
        const char* doneText;
        const char* doneUid;
    };
    const Case cases[] = {
        {ConnectManager::UPLOAD_LESSON_IMAGE, "/api/lesson/upload", "file,lessonId,lessonUID,toMobile", "success", "demo-lesson-1"},
        {ConnectManager::UPLOAD_VOICE, "/api/lesson/upload_voice_file", "file,lessonUID", "success", "demo-lesson-1"},
        {ConnectManager::UPLOAD_AUDIO_EVENT, "/api/audio-event/push_audio", "file,lessonUID,user", "", "demo-lesson-1"},
        {ConnectManager::UPLOAD_CLIENT_LOG, "/api/client_log/uploadLog", "file,mobile", "", ""},
        {ConnectManager::UPLOAD_MP4, "/api/pre_teacher/push_mp4", "audioFile,mobile,userId", "", ""},
        {ConnectManager::UPLOAD_DEVICE_IMAGE, "/api/lesson/update_device_image", "file,lessonUID", "stored-lesson file.bin", ""},
        {ConnectManager::UPLOAD_VIDEO, "/api/lesson/upload_video_file", "file,lessonUID", "success", "demo-lesson-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(manager_->uploadFile(c.type, file_.c_str(), recorder(), 640, 480, 0), 0);
        const auto reports = finish({ConnectManager::UPLOAD_STATUS_DONE, ConnectManager::UPLOAD_STATUS_FAILED});
        // Stops the test on a mismatch, since the lines below index reports 0 and 1.
        ASSERT_EQ(statuses(reports), "0,2,");
        // The start report already names the current lesson, except for a client log. The done
        // report can differ: for UPLOAD_MP4 and UPLOAD_DEVICE_IMAGE the uid is there at the start
        // and empty at the end.
        EXPECT_EQ(reports[0].uid, c.type == ConnectManager::UPLOAD_CLIENT_LOG ? "" : "demo-lesson-1");
        EXPECT_EQ(reports[1].type, c.type);
        EXPECT_EQ(reports[1].percent, 100u);
        EXPECT_EQ(reports[1].text, c.doneText);
        EXPECT_EQ(reports[1].uid, c.doneUid);

        const Json::Value seen = onlyRequest(c.path);
        // Builds the part names in the order they were sent, for example "file,lessonUID", so a
        // reordered part fails as clearly as a missing one.
        std::string names;
        for (const Json::Value& part : seen["parts"]) names += (names.empty() ? "" : ",") + part["name"].asString();
        EXPECT_EQ(names, c.parts);
        EXPECT_EQ(seen["parts"][0]["filename"].asString(), "lesson file.bin");
        EXPECT_EQ(seen["parts"][0]["size"].asInt(), 50000);
        // The audio event upload is the one type in the table whose request carries no access
        // token in its query.
        const bool withToken = c.type != ConnectManager::UPLOAD_AUDIO_EVENT;
        EXPECT_EQ(seen["rawQuery"].asString(), withToken ? "access_token=token-1001" : "");
    }
    // The loop compared only part names; here the values of lessonId (index 1) and toMobile (index
    // 3) are checked.
    const Json::Value image = standin_.requests("/api/lesson/upload");
    EXPECT_EQ(image[0]["parts"][1]["text"].asString(), "501");
    EXPECT_EQ(image[0]["parts"][3]["text"].asString(), "13800000001");
}

TEST_F(UploadTest, CoursewareUploadPollsItsConversionIntoTheSlideCache) {
    // SetUp replaced the delay for this manager, so the regular period is checked through its
    // constant.
    EXPECT_EQ(ConnectManager::kConvertPollPeriod, std::chrono::milliseconds(3000));
    // The slide description must be stored before the upload starts, because the manager fetches
    // it as soon as the conversion is finished.
    standin_.putStorageFile("slides/conv-8000/slides.json", "{\"ratio\":0.5,\"number\":3}");
    manager_->setWebSockectListener(&board_);
    EXPECT_EQ(manager_->uploadFile(ConnectManager::UPLOAD_COURSEWARE, file_.c_str(), recorder(), 0, 0, 42), 0);
    const auto reports = finish({ConnectManager::UPLOAD_STATUS_CONVERT_DONE, ConnectManager::UPLOAD_STATUS_CONVERT_FAILED,
                                 ConnectManager::UPLOAD_STATUS_FAILED});
    // Reads as upload started (0), upload done (2), conversion begun (3), two estimates (4,4) and
    // conversion done (5). Progress ticks were already dropped by finish().
    ASSERT_EQ(statuses(reports), "0,2,3,4,4,5,");
    // The done report comes first; the cache is filled before the board hears of it.
    ASSERT_TRUE(eventually([&] { return board_.actions.load() == 2; })) << "the set never reached the board";
    // The text of the upload's done report is the hash under which the conversion is polled and
    // the slides are cached.
    EXPECT_EQ(reports[1].text, "conv-8000");
    EXPECT_EQ(reports[3].percent, 0u);
    EXPECT_EQ(reports[4].percent, 5u);
    EXPECT_EQ(reports[5].uid, "");
    // True means idle, so another courseware upload may start.
    EXPECT_TRUE(manager_->GetUploadCoursewareStatus());
    EXPECT_STREQ(manager_->getSlideFileName("conv-8000"), "lesson file.bin");
    EXPECT_EQ(manager_->getSlidAddrByPos("conv-8000", 2), 3);
    std::string teacherDocs;
    manager_->slideLocalCache().getTeacherDocIds(teacherDocs);
    EXPECT_EQ(teacherDocs, "8000");
    const Json::Value upload = onlyRequest("/api/presentation/upload");
    // The last argument of uploadFile, 42, travels as the second part.
    EXPECT_EQ(upload["parts"][1]["text"].asString(), "42");
    EXPECT_EQ(upload["parts"][3]["text"].asString(), "teacher-psw");
    const Json::Value polls = standin_.requests("/api/presentation/get-upload-process-state");
    // Two polls found the conversion unfinished and gave the estimates 0 and 5; the third found it
    // done and gave no estimate.
    ASSERT_EQ(polls.size(), 3u);
    // Compared as raw text because the keys are unquoted, so the body is not strict JSON.
    EXPECT_EQ(polls[0]["body"].asString(), "{hash:\"conv-8000\",mobile:\"13800000001\",password:\"teacher-psw\"}");
    EXPECT_EQ(standin_.requests("/storage/slides/conv-8000/slides.json").size(), 1u);
}

TEST_F(UploadTest, ConversionEstimateClimbsByFiveThenTwoThenOneAndStaysAt99) {
    Json::Value polls;
    // Makes the server answer 52 polls as unfinished, one for each estimate in the expected list
    // below.
    polls["convertPolls"] = 52;
    ASSERT_TRUE(standin_.setState(polls));
    standin_.putStorageFile("slides/conv-8000/slides.json", "{\"ratio\":0.5,\"number\":3}");
    EXPECT_EQ(manager_->uploadFile(ConnectManager::UPLOAD_COURSEWARE, file_.c_str(), recorder(), 0, 0, 42), 0);
    const auto reports = finish({ConnectManager::UPLOAD_STATUS_CONVERT_DONE, ConnectManager::UPLOAD_STATUS_CONVERT_FAILED,
                                 ConnectManager::UPLOAD_STATUS_FAILED});
    std::vector<unsigned> estimates;
    for (const Report& r : reports)
        if (r.status == ConnectManager::UPLOAD_STATUS_CONVERTING) estimates.push_back(r.percent);
    // The steps are 0 to 50 by five (11 values), 52 to 70 by two (10), 71 to 99 by one (29), then
    // 99 twice more: 11 + 10 + 29 + 2 = 52. The two repeats prove that the estimate stops at 99
    // instead of reaching 100 before the conversion is done.
    std::vector<unsigned> expected;
    for (unsigned p = 0; p <= 50; p += 5) expected.push_back(p);
    for (unsigned p = 52; p <= 70; p += 2) expected.push_back(p);
    for (unsigned p = 71; p <= 99; ++p) expected.push_back(p);
    expected.push_back(99);
    expected.push_back(99);
    EXPECT_EQ(estimates, expected);
    EXPECT_EQ(reports.back().status, ConnectManager::UPLOAD_STATUS_CONVERT_DONE);
}

TEST_F(UploadTest, EachTypeReportsARejectedReplyInItsOwnWay) {
    Json::Value rejected;
    // The code is a string, as in the accepted replies; here "0" makes it a rejection although the
    // HTTP transfer itself succeeds.
    rejected["code"] = "0";
    rejected["message"] = "nope";
    rejected["data"]["fileName"] = "f.bin";
    struct Case {
        ConnectManager::_UploadFileType type;
        const char* path;
        unsigned percent;
        const char* text;
        const char* uid;
    };
    // The types differ in what a rejection shows: some pass on the server's message, some use a
    // fixed text, and the video upload gives an empty one. The percent is 0 or 100 depending on
    // the type, so callers must go by the status and not by the percent.
    const Case cases[] = {
        {ConnectManager::UPLOAD_COURSEWARE, "/api/presentation/upload", 0, "nope", "demo-lesson-1"},
        {ConnectManager::UPLOAD_LESSON_IMAGE, "/api/lesson/upload", 0, "文件上传失败", "demo-lesson-1"},
        {ConnectManager::UPLOAD_VOICE, "/api/lesson/upload_voice_file", 0, "文件上传失败", "demo-lesson-1"},
        {ConnectManager::UPLOAD_AUDIO_EVENT, "/api/audio-event/push_audio", 100, "nope", "demo-lesson-1"},
        {ConnectManager::UPLOAD_CLIENT_LOG, "/api/client_log/uploadLog", 100, "nope", ""},
        {ConnectManager::UPLOAD_MP4, "/api/pre_teacher/push_mp4", 100, "nope", "demo-lesson-1"},
        {ConnectManager::UPLOAD_DEVICE_IMAGE, "/api/lesson/update_device_image", 100, "文件上传失败", ""},
        {ConnectManager::UPLOAD_VIDEO, "/api/lesson/upload_video_file", 0, "", "demo-lesson-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        script(c.path, rejected);
        manager_->uploadFile(c.type, file_.c_str(), recorder(), 640, 480, 0);
        const auto reports = finish({ConnectManager::UPLOAD_STATUS_FAILED, ConnectManager::UPLOAD_STATUS_DONE});
        // The leading 0 shows that the transfer had begun before the reply turned it into a
        // failure.
        ASSERT_EQ(statuses(reports), "0,-2,");
        EXPECT_EQ(reports[1].type, c.type);
        EXPECT_EQ(reports[1].percent, c.percent);
        EXPECT_EQ(reports[1].text, c.text);
        EXPECT_EQ(reports[1].uid, c.uid);
    }
    // The rejected courseware upload left the flag idle again.
    EXPECT_TRUE(eventually([&] { return manager_->GetUploadCoursewareStatus(); }));
}

// A caller may start the next courseware upload from the report that ends
// one, as the upload button does once the upload is idle again.
TEST_F(UploadTest, ACoursewareUploadIsIdleWhenItReportsItsEnd) {
    Json::Value rejected;
    rejected["code"] = "0";
    rejected["message"] = "nope";
    struct Case {
        const char* name;
        const char* path;  // scripted for one request; none: a whole conversion
        const char* body;  // none: the rejected reply
        int status;
        int ending;
    };
    const Case cases[] = {
        {"upload rejected", "/api/presentation/upload", nullptr, 200, ConnectManager::UPLOAD_STATUS_FAILED},
        {"poll answered by an error page", "/api/presentation/get-upload-process-state",
         "<html><body>500 Internal Server Error</body></html>", 500, ConnectManager::UPLOAD_STATUS_CONVERT_FAILED},
        {"conversion done", nullptr, nullptr, 200, ConnectManager::UPLOAD_STATUS_CONVERT_DONE},
    };
    // Runs on across the cases because the server keeps its request list for the whole test: 2, 4,
    // then 6.
    size_t uploads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a body gets that exact text and status, a case with only a path gets the
        // rejected reply, and a case with neither meets the server's normal answers.
        if (c.path != nullptr && c.body != nullptr) scriptBody(c.path, c.body, c.status);
        else if (c.path != nullptr) script(c.path, rejected, c.status);
        std::mutex mutex;
        std::vector<std::pair<int, bool>> endings;  // status, idle when it was reported
        // Declared before it is assigned because the lambda captures it by reference and passes it
        // on to the next upload.
        ConnectManager::UploadCallback callback;
        callback = [&](int, ConnectManager::_UploadFileStatus status, unsigned, const char*, const char*) {
            if (status != ConnectManager::UPLOAD_STATUS_FAILED &&
                status != ConnectManager::UPLOAD_STATUS_CONVERT_FAILED &&
                status != ConnectManager::UPLOAD_STATUS_CONVERT_DONE)
                return;
            // Asked inside the report itself, since the point is that the flag is already idle at
            // that moment and not shortly after.
            const bool idle = manager_->GetUploadCoursewareStatus();
            std::lock_guard<std::mutex> lock(mutex);
            endings.emplace_back(status, idle);
            // Only the first ending starts another upload, so a case stops at two. The mutex is
            // held during the call, so this relies on uploadFile returning without reporting an
            // ending on the same thread.
            if (endings.size() == 1 && idle)
                manager_->uploadFile(ConnectManager::UPLOAD_COURSEWARE, file_.c_str(), callback, 0, 0, 42);
        };
        ASSERT_EQ(manager_->uploadFile(ConnectManager::UPLOAD_COURSEWARE, file_.c_str(), callback, 0, 0, 42), 0);
        const auto ended = [&](size_t count) {
            return eventually([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return endings.size() >= count;
            }, std::chrono::seconds(60));
        };
        ASSERT_TRUE(ended(1));
        {
            // The block releases the mutex before ended(2) waits, because that wait takes the same
            // mutex in its predicate.
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(endings[0].first, c.ending);
            ASSERT_TRUE(endings[0].second) << "still busy when its end was reported";
        }
        // The upload started from that report runs through to its conversion.
        ASSERT_TRUE(ended(2));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(endings.size(), 2u);
        // The script covered one request only, so the second upload meets normal answers and
        // converts, whatever ended the first.
        EXPECT_EQ(endings[1].first, ConnectManager::UPLOAD_STATUS_CONVERT_DONE);
        EXPECT_TRUE(endings[1].second);
        // Both uploads of a case reach the upload path, including a rejected one and one that
        // fails later while polling.
        uploads += 2;
        EXPECT_EQ(standin_.requests("/api/presentation/upload").size(), uploads);
    }
}

TEST_F(UploadTest, FailuresReportMinusTwoWithTheirTexts) {
    const std::string empty = folder_.path() + "/empty.bin";
    testsupport::writeFile(empty, "");
    struct Case {
        const char* name;
        // A plain int, so that the table can also hold the unknown and negative type numbers; it
        // is cast at the call.
        int type;
        std::string path;
        const char* text;
        const char* started;  // statuses seen
    };
    // These cases fail before a transfer starts, hence "-2," without a leading 0. A path without a
    // slash fails as not found, while an empty and a missing file both fail at the size check with
    // the same text.
    const Case cases[] = {
        {"no separator", 1, "plainname.bin", "查找文件失败!", "-2,"},
        {"empty file", 1, empty, "获取文件大小失败!", "-2,"},
        {"missing file", 6, folder_.path() + "/none.bin", "获取文件大小失败!", "-2,"},
        {"unknown type", 9, file_, "上传文件失败!", "-2,"},
        {"negative type", -1, file_, "上传文件失败!", "-2,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_->uploadFile(static_cast<ConnectManager::_UploadFileType>(c.type), c.path.c_str(), recorder(), 0, 0, 0);
        const auto reports = finish({ConnectManager::UPLOAD_STATUS_FAILED});
        EXPECT_EQ(statuses(reports), c.started);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().text, c.text);
    }
    EXPECT_EQ(standin_.requests("/api/lesson/upload").size(), 0u);

    // A numeric code 1 is not an acceptance; the courseware flag is idle again.
    Json::Value numeric;
    // The integer 1, where accepted replies carry the string "1". The manager treats it as a
    // rejection and passes the message on.
    numeric["code"] = 1;
    numeric["message"] = "numeric";
    numeric["data"] = "h";
    script("/api/presentation/upload", numeric);
    manager_->uploadFile(ConnectManager::UPLOAD_COURSEWARE, file_.c_str(), recorder(), 0, 0, 0);
    auto reports = finish({ConnectManager::UPLOAD_STATUS_FAILED});
    EXPECT_EQ(statuses(reports), "0,-2,");
    EXPECT_EQ(reports.back().text, "numeric");
    // Set right after the failure report.
    EXPECT_TRUE(eventually([&] { return manager_->GetUploadCoursewareStatus(); }));

    // An error status is a failed transfer; type 4 never carries a lesson uid.
    Json::Value fine;
    fine["code"] = "1";
    // The body alone would be an acceptance; the HTTP status 500 is what makes the upload fail.
    script("/api/client_log/uploadLog", fine, 500);
    manager_->uploadFile(ConnectManager::UPLOAD_CLIENT_LOG, file_.c_str(), recorder(), 0, 0, 0);
    reports = finish({ConnectManager::UPLOAD_STATUS_FAILED, ConnectManager::UPLOAD_STATUS_DONE});
    EXPECT_EQ(statuses(reports), "0,-2,");
    for (const Report& r : reports) EXPECT_EQ(r.uid, "");

    // A wrong password shows as the network message, before anything is sent.
    manager_->setLoadInfo("13800000001", "wrong");
    manager_->uploadAudioRecordFile("rec-lesson", file_.c_str(), recorder());
    reports = finish({ConnectManager::UPLOAD_STATUS_FAILED});
    ASSERT_EQ(statuses(reports), "-2,");
    EXPECT_EQ(reports[0].text, "网络异常，请检测下网络!");
    EXPECT_EQ(reports[0].uid, "rec-lesson");
}

TEST_F(UploadTest, RecordingUploadsCarryTheirOwnLesson) {
    // The uid given here takes the place of the current lesson's, both in the lessonUID part sent
    // and in the reports.
    manager_->uploadAudioRecordFile("rec-lesson", file_.c_str(), recorder());
    const auto reports = finish({ConnectManager::UPLOAD_STATUS_DONE, ConnectManager::UPLOAD_STATUS_FAILED});
    ASSERT_EQ(statuses(reports), "0,2,");
    EXPECT_EQ(reports[1].type, 3);
    EXPECT_EQ(reports[1].uid, "rec-lesson");
    EXPECT_EQ(onlyRequest("/api/audio-event/push_audio")["parts"][1]["text"].asString(), "rec-lesson");
}

class PictureListener : public WebSocketConnect::WebSockectListener {
public:
    void onImageReceiver(const ImageReceiverNode& node) override {
        // Joins five fields into one text so that a single comparison checks their values and
        // which field each one landed in.
        pictures.put(std::string(node.message.toString()) + "|" + node.lessonUID.toString() + "|" +
                     node.fileName.toString() + "|" + node.slideHash.toString() + "|" +
                     node.mobile.toString());
    }
    requesttest::Handoff<std::string> pictures;
};

TEST_F(UploadTest, ALessonPictureInRecordModeReachesTheListenerEscaped) {
    PictureListener listener;
    manager_->setWebSockectListener(&listener);
    // In record mode the upload takes its identity from this text: uid "rec-1" appears in the
    // report and the picture, and the teacher's id "7" is sent as the lessonId part.
    ASSERT_EQ(manager_->setRecordConnectInfo(
                  "{\"uid\":\"rec-1\",\"subject\":\"S\",\"teacher\":{\"_userData\":{\"id\":\"7\","
                  "\"userId\":\"1001\",\"mobile\":\"13800000001\",\"password\":\"teacher-psw\"}}}"),
              0);
    manager_->SetIsRecordLesson(true);
    Json::Value reply;
    reply["code"] = "1";
    reply["message"] = "ok";
    // The quote here and the backslash in the hash would break a JSON text built without escaping;
    // the listener must receive both unchanged.
    reply["data"]["fileName"] = "pic \"1\".png";
    reply["data"]["slideHash"] = "hash\\x";
    script("/api/lesson/upload", reply);
    manager_->uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, file_.c_str(), recorder(), 0, 0, 0);
    // If no picture arrives, the comparison fails against "none" instead of reading an empty
    // result.
    EXPECT_EQ(listener.pictures.take().value_or("none"),
              "上传了一个图片|rec-1|pic \"1\".png|hash\\x|13800000001");
    const auto reports = finish({ConnectManager::UPLOAD_STATUS_DONE});
    EXPECT_EQ(statuses(reports), "0,2,");
    EXPECT_EQ(reports.back().uid, "rec-1");
    EXPECT_EQ(onlyRequest("/api/lesson/upload")["parts"][1]["text"].asString(), "7");

    // Outside record mode only the status arrives.
    manager_->SetIsRecordLesson(false);
    script("/api/lesson/upload", reply);
    manager_->uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, file_.c_str(), recorder(), 0, 0, 0);
    EXPECT_EQ(statuses(finish({ConnectManager::UPLOAD_STATUS_DONE})), "0,2,");
    // Checked after the upload has reported its end, with a short wait that gives a stray picture
    // time to show up.
    EXPECT_FALSE(listener.pictures.take(std::chrono::milliseconds(100)));
    // The listener is a local of this test, so the manager must let go of it before it is
    // destroyed.
    manager_->setWebSockectListener(nullptr);
}

// An upload the server stops reading, or never answers, ends after the
// stall period as any upload without an accepted reply does.
TEST_F(UploadTest, AnUploadThatStopsFailsAsARejectedOne) {
    // The sign-in before the upload must not stall on a loaded machine: two seconds.
    HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                      std::chrono::milliseconds(2000));
    // Replaces the 50000 bytes from SetUp with 8 MiB. A small file could fit into the buffers and
    // be sent completely even though the server had stopped reading.
    testsupport::writeFile(file_, std::string(8 << 20, 'u'));  // more than the socket buffers hold
    for (const char* how : {"stopReading", "hang"}) {
        SCOPED_TRACE(how);
        Json::Value scripted;
        scripted["path"] = "/api/lesson/upload";
        // The loop value is itself the key that selects the server's behaviour.
        scripted[how] = true;
        ASSERT_TRUE(standin_.script(scripted));
        const auto start = std::chrono::steady_clock::now();
        manager_->uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, file_.c_str(), recorder(), 0, 0, 0);
        const std::vector<Report> reports = finish({ConnectManager::UPLOAD_STATUS_FAILED});
        const auto took = std::chrono::steady_clock::now() - start;
        // The stall shows up as a started upload that failed, with the same fixed text and lesson
        // uid as a rejected lesson image.
        EXPECT_EQ(statuses(reports), "0,-2,");
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[1].text, "文件上传失败");
        EXPECT_EQ(reports[1].uid, "demo-lesson-1");
        // The duration is printed for information and not asserted, so a slow machine cannot fail
        // the test through it.
        std::printf("upload, %s: failed after %lld ms\n", how,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
}

}  // namespace
