#pragma once
// Addresses and bodies of every request the service library sends to the
// lesson platform and its cloud storage. Base addresses are used exactly as
// stored (a base ending in "/" yields "//" before the path); every value put
// into a path, a query or a body is encoded for its place, which leaves
// ordinary values byte-identical.
#include <initializer_list>
#include <string>

namespace lmws {

// ---- Deployment addresses: compiled-in loopback defaults, each overridable
// by one environment variable (read on every call). ----

// Environment variable names.
constexpr const char* kApiAddressVariable = "LMWS_API_URL";
constexpr const char* kSiteAddressVariable = "LMWS_SITE_URL";
constexpr const char* kSlideStorageVariable = "LMWS_SLIDE_STORAGE_URL";
constexpr const char* kLessonFileStorageVariable = "LMWS_LESSON_FILE_URL";
constexpr const char* kUpdateDescriptionVariable = "LMWS_UPDATE_INFO_URL";

constexpr const char* kDefaultApiAddress = "https://127.0.0.1";
constexpr const char* kDefaultSiteAddress = "http://127.0.0.1";
constexpr const char* kDefaultSlideStorageAddress = "https://127.0.0.1/storage/slides/";
constexpr const char* kDefaultLessonFileStorageAddress = "https://127.0.0.1/storage/lessons/";
constexpr const char* kDefaultUpdateDescriptionAddress = "http://127.0.0.1/cplus/cplusupdate.json";

// The platform's API base address when config.json names none.
std::string defaultApiAddress();
// The platform's web site (plain HTTP, no trailing slash): prefix of avatar paths.
std::string platformSiteAddress();
// Converted courseware, one folder per document hash; ends in "/".
std::string slideStorageAddress();
// Files of lessons, one folder per lesson uid; ends in "/".
std::string lessonFileStorageAddress();
// The client's update description document.
std::string updateDescriptionAddress();

// ---- Encoders ----

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string urlEncode(const std::string& value);
// Escapes quotes, backslashes and control characters for a JSON string.
std::string jsonEscape(const std::string& value);

// Fills the printf-style template's "%s" and "%d" in order with the given
// values (each already encoded for its place; "%%" gives "%"). Values that
// run out leave the rest of the markers empty.
std::string fillTemplate(const char* format, std::initializer_list<std::string> values);
// fillTemplate with every value percent-encoded, for form bodies.
std::string formBody(const char* format, std::initializer_list<std::string> values);
// fillTemplate with every value JSON-escaped, for JSON bodies.
std::string jsonBody(const char* format, std::initializer_list<std::string> values);

// ---- Address forms ----

// base + path.
std::string apiAddress(const std::string& base, const char* path);
// base + a path ending in "?access_token=" + the encoded token (empty stays empty).
std::string apiAddressWithToken(const std::string& base, const char* path,
                                const std::string& token);
// slide storage + hash + "/slide-" + index + ".png".
std::string slideImageAddress(const std::string& storage, const std::string& hash, int index);
// slide service + "/api/helpers/getOssImage?ossUrl=" + hash + "/slide-" + index + ".png".
std::string slideImageFallbackAddress(const std::string& slideService, const std::string& hash,
                                      int index);
// slide storage + hash + "/slides.json".
std::string slideListAddress(const std::string& storage, const std::string& hash);
// lesson-file storage + uid + "/" + file name + "?t=" + stamp.
std::string lessonFileAddress(const std::string& storage, const std::string& lessonUid,
                              const std::string& fileName, const std::string& stamp);
// lesson-file storage + uid + "/" + picture name.
std::string helpPictureAddress(const std::string& storage, const std::string& lessonUid,
                               const std::string& pictureName);
// lesson server + "/socket.io/?" + query (the query is built encoded by its owner).
std::string socketPollingAddress(const std::string& lessonServer, const std::string& query);

// ---- The platform's API: paths (row order of the API table) ----

namespace path {
constexpr const char* kOauthLogin = "/api/oauth/login";
constexpr const char* kBasicInfo = "/api/user/get-basic-info";
constexpr const char* kLessonList = "/api/lesson/list";
constexpr const char* kLessonBeforeStart = "/api/lesson/before-start-process";
constexpr const char* kCloseLessonJudge = "/api/lesson/close-lesson_judge";
constexpr const char* kEndedList = "/api/lesson/ended-list";
constexpr const char* kDeductPoints = "/api/lesson/deduct-points";
constexpr const char* kClientLogUpdate = "/api/client_log/update";
constexpr const char* kOpenDebugLesson = "/api/lesson/open-debug-lesson";
constexpr const char* kGetDocs = "/api/teachDoc/getDocs";
constexpr const char* kSelectDoc = "/api/presentation/selectDoc";
constexpr const char* kAddTeacherComment = "/api/client_comment/add_teacher_comment";
constexpr const char* kAddStudentComment = "/api/client_comment/add_student_comment";
constexpr const char* kShareTeacherDoc =
    "/api/teachDocStudent/shareTeacherDocToStudent?access_token=";
constexpr const char* kUpdateDevice = "/api/lesson/update_device";
constexpr const char* kPing = "/api/load-balancing/ping";
constexpr const char* kGetIsp = "/api/lesson/get-isp";
constexpr const char* kFetchServer = "/api/load-balancing/fetch-server";
constexpr const char* kUploadProcessState = "/api/presentation/get-upload-process-state";
constexpr const char* kPresentationUpload = "/api/presentation/upload";
constexpr const char* kLessonUpload = "/api/lesson/upload?access_token=";
constexpr const char* kUploadVoiceFile = "/api/lesson/upload_voice_file?access_token=";
constexpr const char* kPushAudio = "/api/audio-event/push_audio";
constexpr const char* kUploadLog = "/api/client_log/uploadLog?access_token=";
constexpr const char* kPushMp4 = "/api/pre_teacher/push_mp4?access_token=";
constexpr const char* kUpdateDeviceImage = "/api/lesson/update_device_image?access_token=";
constexpr const char* kUploadVideoFile = "/api/lesson/upload_video_file?access_token=";
constexpr const char* kOssImage = "/api/helpers/getOssImage";
constexpr const char* kSocketIo = "/socket.io/?";
}  // namespace path

// ---- Body templates, sent exactly as shown once filled (some keys are
// unquoted on purpose: the platform reads them so). ----

namespace body {
constexpr const char* kOauthLogin =
    "clientId=7c0f5d2a-93b4-4e61-b8a7-2d94c1e3f506&clientSecret=Wt4qZp8e&username=%s&password=%s";
constexpr const char* kBasicInfo = "{mobile: \"%s\", password: \"%s\"}";
constexpr const char* kLessonList = "{mobile: \"%s\", password: \"%s\"}";
constexpr const char* kLessonBeforeStart =
    "{\"lessonUID\":\"%s\",\"mobile\":\"%s\",\"password\":\"%s\"}";
constexpr const char* kCloseLessonJudge =
    "lessonUID=%s&mobile=%s&password=%s&lesType=%s&teaMobile=%s&stuMobile=%s&lesStartTime=%s"
    "&lessonId=%s&lessonLate=%s&access_token=%s";
constexpr const char* kEndedList = "{\"mobile\":\"%s\",\"password\":\"%s\"}";
constexpr const char* kDeductPoints = "{\"lessonUID\":\"%s\",\"mobile\":\"%s\",\"password\":\"%s\"}";
constexpr const char* kClientLogUpdate =
    "mobile=%s&userId=%d&userName=%s&otherId=%d&role=%s&data=%s&access_token=%s";
constexpr const char* kOpenDebugLesson = "lessonUID=%s&sellerId=%d&access_token=%s";
constexpr const char* kGetDocsOld =
    "{\"parentId\":\"%d\",\"ownerType\":\"%d\",\"mobile\":\"%s\",\"password\":\"%s\"}";
constexpr const char* kGetDocsNew = "parentId=%d&ownerType=%d&mobile=%s&password=%s&access_token=%s";
// The %s of docIds is a list of numbers joined by commas, inserted as it is.
constexpr const char* kSelectDoc = "{\"docIds\":[%s],\"mobile\":\"%s\",\"password\":\"%s\"}";
constexpr const char* kAddTeacherComment =
    "lessonId=%d&clientScore=%d&lessonContent=%s&clientContent=%s&authorName=%s&authorMobile=%s"
    "&access_token=%s";
constexpr const char* kAddStudentComment =
    "lessonId=%d&lessonScore=%d&clientScore=%d&lessonContent=%s&clientContent=%s&authorName=%s"
    "&authorMobile=%s&access_token=%s";
constexpr const char* kShareTeacherDoc = "docIds=%s&teacherMobile=%s&studentMobile=%s";
constexpr const char* kUpdateDevice =
    "{\"mobile\":\"%s\",\"password\":\"%s\",\"lessonUID\":\"%s\",\"isok\":false,"
    "\"type\":\"calling\",\"imageURL\":\"%s\",\"question\":\"%s\",\"questionDesc\":\"%s\"}";
constexpr const char* kPing = "{\"mobile\":\"%s\",\"lessonuid\":\"%s\",\"isok\":false}";
constexpr const char* kFetchServer = "{\"lessonUID\":\"%s\"}";
constexpr const char* kUploadProcessState = "{hash:\"%s\",mobile:\"%s\",password:\"%s\"}";
}  // namespace body

}  // namespace lmws
