/*
 * Pins the exact text of the addresses and bodies the client sends to the platform. Tables join
 * path constants to a base with and without a final slash, and further cases cover tokens, storage
 * files, form and JSON templates, and the environment variables that override the default
 * addresses. Fixed parts must come out unchanged, while inserted values are encoded for the place
 * they go into. The last test changes the process environment and clears each variable when its
 * row is done.
 */
#include "request_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace lmws;

// The path constants carry their own leading slash and are appended as they are, so the base is
// neither trimmed nor completed.
TEST(RequestAddressTest, EveryApiRowIsBaseFollowedByItsPath) {
    const struct {
        const char* path;
        const char* expected;  // after the base
    } rows[] = {
        {path::kOauthLogin, "/api/oauth/login"},
        {path::kBasicInfo, "/api/user/get-basic-info"},
        {path::kLessonList, "/api/lesson/list"},
        {path::kLessonBeforeStart, "/api/lesson/before-start-process"},
        {path::kCloseLessonJudge, "/api/lesson/close-lesson_judge"},
        {path::kEndedList, "/api/lesson/ended-list"},
        {path::kDeductPoints, "/api/lesson/deduct-points"},
        {path::kClientLogUpdate, "/api/client_log/update"},
        {path::kOpenDebugLesson, "/api/lesson/open-debug-lesson"},
        {path::kGetDocs, "/api/teachDoc/getDocs"},
        {path::kSelectDoc, "/api/presentation/selectDoc"},
        {path::kAddTeacherComment, "/api/client_comment/add_teacher_comment"},
        {path::kAddStudentComment, "/api/client_comment/add_student_comment"},
        {path::kUpdateDevice, "/api/lesson/update_device"},
        {path::kPing, "/api/load-balancing/ping"},
        {path::kGetIsp, "/api/lesson/get-isp"},
        {path::kFetchServer, "/api/load-balancing/fetch-server"},
        {path::kUploadProcessState, "/api/presentation/get-upload-process-state"},
        {path::kPresentationUpload, "/api/presentation/upload"},
        {path::kPushAudio, "/api/audio-event/push_audio"},
    };
    // Both forms of base run through the same rows; the expected text is plain concatenation, so a
    // base ending in a slash yields two in a row.
    for (const std::string base : {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"}) {
        for (const auto& row : rows)
            EXPECT_EQ(apiAddress(base, row.path), base + row.expected) << row.expected;
    }
    // Spelled out as a literal because the loop builds its expectation by the same concatenation
    // and would not make the double slash obvious.
    EXPECT_EQ(apiAddress("https://127.0.0.1:8443/", path::kBasicInfo),
              "https://127.0.0.1:8443//api/user/get-basic-info");
    // An empty slide-service address leaves the path alone.
    EXPECT_EQ(apiAddress("", path::kPresentationUpload), "/api/presentation/upload");
    EXPECT_EQ(apiAddress("", path::kPushAudio), "/api/audio-event/push_audio");
}

// These paths end in an open token parameter, and the token is the only part that gets encoded.
TEST(RequestAddressTest, TokenRowsAppendTheEncodedToken) {
    const struct {
        const char* path;
        const char* expected;
    } rows[] = {
        {path::kShareTeacherDoc, "/api/teachDocStudent/shareTeacherDocToStudent?access_token="},
        {path::kLessonUpload, "/api/lesson/upload?access_token="},
        {path::kUploadVoiceFile, "/api/lesson/upload_voice_file?access_token="},
        {path::kUploadLog, "/api/client_log/uploadLog?access_token="},
        {path::kPushMp4, "/api/pre_teacher/push_mp4?access_token="},
        {path::kUpdateDeviceImage, "/api/lesson/update_device_image?access_token="},
        {path::kUploadVideoFile, "/api/lesson/upload_video_file?access_token="},
    };
    for (const std::string base : {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"}) {
        for (const auto& row : rows) {
            EXPECT_EQ(apiAddressWithToken(base, row.path, "token-1001"),
                      base + row.expected + "token-1001");
            // An empty token keeps the parameter with nothing after the equals sign; it is not
            // dropped.
            EXPECT_EQ(apiAddressWithToken(base, row.path, ""), base + row.expected);
            // The blank becomes %20, and the ampersand, equals sign, slash and plus become %26,
            // %3D, %2F and %2B, so a token can neither start a new parameter nor have its plus
            // read as a blank.
            EXPECT_EQ(apiAddressWithToken(base, row.path, "a b&c=d/+"),
                      base + row.expected + "a%20b%26c%3Dd%2F%2B");
        }
    }
    EXPECT_EQ(apiAddressWithToken("", path::kPushMp4, "t"), "/api/pre_teacher/push_mp4?access_token=t");
}

TEST(RequestAddressTest, StorageAndSocketForms) {
    for (const std::string base : {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"}) {
        // Storage bases already end in a slash and the storage helpers add none, unlike the API
        // helpers, whose paths begin with one.
        const std::string storage = base + "/storage/slides/";
        EXPECT_EQ(slideImageAddress(storage, "H", 7), storage + "H/slide-7.png");
        EXPECT_EQ(slideListAddress(storage, "ab12"), storage + "ab12/slides.json");
        // The fallback goes through the API base instead of storage, and the slash between hash
        // and file name stays unencoded inside the query value.
        EXPECT_EQ(slideImageFallbackAddress(base, "H", 7),
                  base + "/api/helpers/getOssImage?ossUrl=H/slide-7.png");
        EXPECT_EQ(lessonFileAddress(storage, "uid-1", "voice.mp3", ""),
                  storage + "uid-1/voice.mp3?t=");
        EXPECT_EQ(lessonFileAddress(storage, "uid-1", "voice.mp3", "1700000000"),
                  storage + "uid-1/voice.mp3?t=1700000000");
        // Unlike a lesson file, a help picture gets no time parameter.
        EXPECT_EQ(helpPictureAddress(storage, "uid-1", "help.png"), storage + "uid-1/help.png");
        // The query is passed on as written: its equals signs and ampersands are structure here,
        // not data.
        EXPECT_EQ(socketPollingAddress(base, "EIO=3&transport=polling"),
                  base + "/socket.io/?EIO=3&transport=polling");
    }
    EXPECT_EQ(slideImageFallbackAddress("", "H", 0), "/api/helpers/getOssImage?ossUrl=H/slide-0.png");
    // Values that would change the address's meaning are encoded.
    EXPECT_EQ(slideImageAddress("s/", "../x?y", 1), "s/..%2Fx%3Fy/slide-1.png");
    // The blank and the hash sign in the file name become %20 and %23, since a raw hash would cut
    // the address off there. The ampersand in the time value becomes %26 and so cannot open
    // another parameter.
    EXPECT_EQ(lessonFileAddress("s/", "u", "a b#.mp3", "1&2"), "s/u/a%20b%23.mp3?t=1%262");
}

// Both builders fill the markers of a template in order but protect values differently: formBody
// percent-encodes them, jsonBody escapes them for a JSON string. Mixing the two up would pass with
// ordinary values, which is why the awkward ones follow.
TEST(RequestAddressTest, BodiesKeepTheirTemplatesAndEncodeValues) {
    // Ordinary values come out byte-identical to plain formatting.
    EXPECT_EQ(formBody(body::kOauthLogin, {"13800000001", "teacher-psw"}),
              "clientId=7c0f5d2a-93b4-4e61-b8a7-2d94c1e3f506&clientSecret=Wt4qZp8e"
              "&username=13800000001&password=teacher-psw");
    // The unquoted keys belong to the template and are kept exactly, even though strict JSON would
    // quote them.
    EXPECT_EQ(jsonBody(body::kBasicInfo, {"138", "psw"}), "{mobile: \"138\", password: \"psw\"}");
    EXPECT_EQ(jsonBody(body::kPing, {"138", "uid-1"}),
              "{\"mobile\":\"138\",\"lessonuid\":\"uid-1\",\"isok\":false}");
    EXPECT_EQ(jsonBody(body::kUploadProcessState, {"h", "m", "p"}),
              "{hash:\"h\",mobile:\"m\",password:\"p\"}");
    // Numbers are handed over as strings too, so the caller formats them before filling the
    // template.
    EXPECT_EQ(formBody(body::kOpenDebugLesson, {"uid", "12", "tok"}),
              "lessonUID=uid&sellerId=12&access_token=tok");
    // Values that would end a field are encoded or escaped.
    EXPECT_EQ(formBody(body::kOauthLogin, {"a&b", "p=1 %"}),
              "clientId=7c0f5d2a-93b4-4e61-b8a7-2d94c1e3f506&clientSecret=Wt4qZp8e"
              "&username=a%26b&password=p%3D1%20%25");
    EXPECT_EQ(jsonBody(body::kFetchServer, {"x\"}, \"y\\\n\x01"}),
              "{\"lessonUID\":\"x\\\"}, \\\"y\\\\\\n\\u0001\"}");
    // Values that run out leave the rest of the markers empty; "%%" is one "%".
    EXPECT_EQ(fillTemplate("a=%s&b=%d&c=100%%", {"1"}), "a=1&b=&c=100%");
}

// The addresses are asked for again after each change of the variable, so they must be looked up
// on every call; a value cached at the first one would fail here.
TEST(RequestAddressTest, DeploymentAddressesDefaultToLoopbackAndFollowTheirVariable) {
    // Function pointers let one loop run the same sequence over each address and its own variable.
    const struct {
        std::string (*address)();
        const char* variable;
        const char* fallback;
    } rows[] = {
        {&defaultApiAddress, kApiAddressVariable, "https://127.0.0.1"},
        {&platformSiteAddress, kSiteAddressVariable, "http://127.0.0.1"},
        {&slideStorageAddress, kSlideStorageVariable, "https://127.0.0.1/storage/slides/"},
        {&lessonFileStorageAddress, kLessonFileStorageVariable, "https://127.0.0.1/storage/lessons/"},
        {&updateDescriptionAddress, kUpdateDescriptionVariable,
         "http://127.0.0.1/cplus/cplusupdate.json"},
    };
    for (const auto& row : rows) {
        // Clears a value inherited from the environment, which would otherwise hide the fallback.
        unsetenv(row.variable);
        EXPECT_EQ(row.address(), row.fallback);
        // A variable that is set but empty counts as not set, so it cannot produce an empty
        // address.
        setenv(row.variable, "", 1);
        EXPECT_EQ(row.address(), row.fallback);
        // An override is taken whole, with its path and final slash, and nothing from the fallback
        // is added.
        setenv(row.variable, "https://127.0.0.1:9999/x/", 1);
        EXPECT_EQ(row.address(), "https://127.0.0.1:9999/x/");
        // Left set, the variable would redirect later tests in the same process.
        unsetenv(row.variable);
    }
}

}  // namespace
