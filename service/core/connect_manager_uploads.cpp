// Uploads of ConnectManager and the conversion poll that follows a
// courseware upload.
#include <cstdio>
#include <utility>

#include "connect_manager.h"
#include "courseware_nodes.h"
#include "file.h"
#include "lm_http_request_manager.h"
#include "reply_parsers.h"
#include "request_address.h"
#include "utilities.h"
#include "websocket_log.h"

namespace {

constexpr const char* kModule = "ConnectManager";
// Applied to each upload whatever its type or size. 3000 seconds are 50 minutes.
constexpr int kUploadTimeoutSeconds = 3000;
// The platform accepts an upload when "code" is this text.
constexpr const char* kAccepted = "1";

// The failure texts below reach the upload callback as its text argument. kPictureMessage is
// different: it goes into the picture event built by announcePicture().
constexpr const char* kNoNetwork = "网络异常，请检测下网络!";
constexpr const char* kUploadFailed = "上传文件失败!";
constexpr const char* kNoFileName = "查找文件失败!";
constexpr const char* kNoFileSize = "获取文件大小失败!";
constexpr const char* kConnectFailed = "链接失败!";
constexpr const char* kRejected = "文件上传失败";
constexpr const char* kConvertFailed = "文件转换失败";
constexpr const char* kPictureMessage = "上传了一个图片";

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The text after the last separator (either kind); empty without one.
std::string fileNameOfPath(const std::string& path) {
    // "dir\sub/a.ppt" gives "a.ppt". A bare "a.ppt" or a path that ends in a separator gives an
    // empty name, and the upload then fails with kNoFileName.
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(separator + 1);
}

// Succeeds only if exactly size bytes can be read, so a file that shrank after it was measured is
// refused, and one that grew is read up to the measured size. The size must not be negative; run()
// has already turned away zero and less.
bool readWholeFile(const std::string& path, long size, std::vector<char>& buffer) {
    FILE* file = fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        LogInfo(kModule, "getFileBuf open file fail");
        return false;
    }
    // The extra byte leaves a zero after the content. It is not uploaded, because addParts()
    // passes the file size and not the buffer's size.
    buffer.assign(static_cast<size_t>(size) + 1, '\0');
    const bool whole = fseek(file, 0, SEEK_SET) == 0 &&
                       fread(buffer.data(), 1, static_cast<size_t>(size), file) ==
                           static_cast<size_t>(size);
    fclose(file);
    if (!whole) LogInfo(kModule, "getFileBuf fread file fail");
    return whole;
}

// Invents the percentage shown while converting, since the poll's reply gives only a state. Steps
// shrink as it climbs: 45 becomes 50, 50 becomes 52, 70 becomes 71. Starting below 100 it never
// gets there, as 99 + 1 is refused and 99 stays; 100 is left for the finished conversion.
unsigned nextEstimate(unsigned estimate) {
    const unsigned step = estimate < 50 ? 5 : (estimate < 70 ? 2 : 1);
    return estimate + step >= 100 ? estimate : estimate + step;
}

}  // namespace

// One poll of the courseware conversion. While the platform is still converting, the item queues a
// successor with a delay and ends, so no pool worker sleeps between polls. The hash identifies the
// upload throughout and is the data text of the upload's reply.
class GetConvertStatus : public WorkItem {
public:
    GetConvertStatus(ConnectManager* manager, std::string fileName, std::string hash,
                     unsigned progress, ConnectManager::UploadCallback callback)
        : manager_(manager), hash_(std::move(hash)), callback_(std::move(callback)),
          progress_(progress), fileName_(std::move(fileName)) {}

    void run() override {
        const std::string body = lmws::jsonBody(lmws::body::kUploadProcessState,
                                                {hash_, manager_->mobile(), manager_->password()});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kUploadProcessState),
            ConnectManager::Body::Json, body);
        // The defaults count as a failure: if the parser sets nothing, code stays -1 and the
        // conversion is reported as failed.
        int code = -1;
        std::string status;
        int docId = 0;
        std::vector<int> docContent;
        parseConvertStatusReply(reply, code, status, docId, docContent);
        LogInfo(kModule, "docId:%d getUploadFileProcessStatus:%s ", docId, reply.c_str());

        // Code 0 with status "0" means still converting and code 0 with status "1" means done; all
        // other combinations are failures. The courseware idle flag stays false through this
        // branch, because the upload is not over yet.
        if (code == 0 && status == "0") {
            // Reports the current estimate and hands the next one to the successor, so a
            // conversion that starts at 0 shows 0, 5, 10 and so on, one step per poll.
            report(ConnectManager::UPLOAD_STATUS_CONVERTING, progress_);
            manager_->dispatchWorkItem(
                new GetConvertStatus(manager_, fileName_, hash_, nextEstimate(progress_), callback_),
                manager_->convertPollDelayMs());
            return;
        }
        if (code != 0 || status != "1") {
            // Idle before the report: its receiver may start the next upload.
            manager_->setUploadCoursewareIdle(true);
            report(ConnectManager::UPLOAD_STATUS_CONVERT_FAILED, 0, kConvertFailed);
            return;
        }
        manager_->setUploadCoursewareIdle(true);
        report(ConnectManager::UPLOAD_STATUS_CONVERT_DONE, 100);
        // Runs after the done report, so a receiver of UPLOAD_STATUS_CONVERT_DONE cannot yet count
        // on the slide being cached. It does come before sendLoadSlides, so the slide is in the
        // local cache by the time it is announced.
        manager_->addSlideLocalCache(hash_.c_str(), intToString(docId).c_str(), fileName_.c_str(),
                                     true, &docContent);
        // Both start at 0, which is what sendLoadSlides gets if the progress request does not set
        // them.
        double ratio = 0;
        int number = 0;
        manager_->requestConvertProgress(hash_, ratio, number);
        // fileName_ is still in the local code page, the form in which it was cached above. The
        // message needs UTF-8, hence the conversion only here.
        const std::string name = ansiToUtf8(fileName_.c_str());
        LogInfo(kModule, "upload local slide strSlideName is: = %s", name.c_str());
        manager_->sendLoadSlides(hash_, name, number, 0, ratio);
    }

private:
    // Conversion reports carry an empty lesson uid, unlike the transfer reports for the same
    // courseware, so a receiver cannot match them by lesson.
    void report(ConnectManager::_UploadFileStatus status, unsigned percent, const char* text = "") {
        if (callback_) callback_(ConnectManager::UPLOAD_COURSEWARE, status, percent, text, "");
    }

    ConnectManager* manager_;
    std::string hash_;
    ConnectManager::UploadCallback callback_;
    unsigned progress_;
    std::string fileName_;
};

// Uploads one file on a pool worker: checks type, token, name and size, reads the file into
// memory, sends it as a form and hands the reply to handleReply(). Each failed check reports
// UPLOAD_STATUS_FAILED and ends the run before a transfer starts.
class UploadFileWorkItem : public WorkItem {
public:
    // Width and height arrive as references but are kept as plain ints. The item runs later on
    // another thread, when the caller's variables may be gone; uploadAudioRecordFile passes a
    // local.
    UploadFileWorkItem(ConnectManager* manager, int type, std::string path, std::string lessonUid,
                       std::string lessonId, ConnectManager::UploadCallback callback,
                       const int& width, const int& height, int parentId)
        : manager_(manager), type_(type), path_(std::move(path)), lessonUid_(std::move(lessonUid)),
          lessonId_(std::move(lessonId)), callback_(std::move(callback)), width_(width),
          height_(height), parentId_(parentId) {}

    void run() override {
        // Relies on UPLOAD_COURSEWARE being the lowest and UPLOAD_VIDEO the highest upload type. A
        // type added outside that range is refused here until the bounds are moved.
        if (type_ < ConnectManager::UPLOAD_COURSEWARE || type_ > ConnectManager::UPLOAD_VIDEO) {
            fail(kUploadFailed);  // nothing to send it to
            return;
        }
        const std::string token = manager_->getAuthToken();
        // Without a token the upload is treated as having no network, and the file is not opened.
        // This applies even to the types whose address does not carry the token.
        if (token.empty()) {
            fail(kNoNetwork);
            return;
        }
        const std::string fileName = ansiToUtf8(fileNameOfPath(path_).c_str());
        if (fileName.empty()) {
            fail(kNoFileName);
            return;
        }
        LogInfo(kModule, "UploadFileWorkItem Upload File Type=%d, token:%s  fileName:%s", type_,
                token.c_str(), fileName.c_str());
        File file(path_);
        const long size = file.getFileSize();
        // Refuses an empty file as well as a size that could not be determined.
        if (size <= 0) {
            fail(kNoFileSize);
            return;
        }
        std::vector<char> content;
        if (!readWholeFile(path_, size, content)) {
            // The temporary string lives until the end of this statement, so the text is still
            // valid while the callback runs inside fail().
            fail(("getFileBuf error, filesize =" + std::to_string(size)).c_str());
            return;
        }

        LMHttpRequestManager* http = LMHttpRequestManager::getInstance();
        const int id = http->createRequest();
        // A negative id means no request was created, so there is nothing to remove. If the
        // request exists but cannot be locked, it must be removed here or its id would stay
        // behind.
        if (id < 0 || !http->lockRequest(id)) {
            if (id >= 0) http->removeRequest(id);
            fail(kUploadFailed);
            return;
        }
        // Comes before the setters below so that it cannot undo them.
        http->resetRequest(id);
        // Ties the transfer to the manager's shared abort flag, so the manager can stop it while
        // performRequest is blocking this worker.
        http->setAbortFlag(id, manager_->transferAbortFlag());
        // Set only after the checks that can return early. From here each courseware path has to
        // set it back to true: a failed connection, a rejected reply or the end of the conversion
        // poll. A new early return below must do the same.
        if (type_ == ConnectManager::UPLOAD_COURSEWARE) manager_->setUploadCoursewareIdle(false);
        http->enableProgress(id);
        // Captures a bare this. That holds because the transfer runs inside this call and both
        // paths after it remove the request before run() returns.
        http->setProgressCallback(id, [this](int percent) { onProgress(percent); });
        http->setRequestUrl(id, address(token));
        addParts(http, id, fileName, content, size);
        http->setTimeout(id, kUploadTimeoutSeconds);

        report(ConnectManager::UPLOAD_STATUS_START, 0, "", lessonUid_);
        const int elapsed = http->performRequest(id);
        // Negative means the transfer itself failed. Otherwise the reply decides, even if it turns
        // out to be empty; accepted() then rejects it.
        if (elapsed < 0) {
            LogInfo(kModule, "UploadFileWorkItem doConnect fail Type=%d", type_);
            http->unlockRequest(id);
            http->removeRequest(id);
            if (type_ == ConnectManager::UPLOAD_COURSEWARE) manager_->setUploadCoursewareIdle(true);
            fail(kConnectFailed);
            return;
        }
        // Copied out before the request is removed, because the id must not be used after that.
        const std::string reply = http->getResponseJson(id);
        http->unlockRequest(id);
        http->removeRequest(id);
        // Left untouched until the request is gone, since addParts() gave it a bare pointer into
        // this buffer.
        content.clear();
        LogInfo(kModule, "UploadFileWorkItem Upload File Type=%d, ret:%s", type_, reply.c_str());
        handleReply(reply);
    }

private:
    // Courseware, audio events and mp4 go to the slide address, the rest to the platform.
    // Courseware and audio events are the two whose address carries no token. The default serves
    // UPLOAD_VIDEO and would also take an in-range type that has no case of its own.
    std::string address(const std::string& token) const {
        const std::string platform = manager_->hostUrl();
        const std::string slides = manager_->slideAddr();
        namespace p = lmws::path;
        switch (type_) {
            case ConnectManager::UPLOAD_COURSEWARE: return lmws::apiAddress(slides, p::kPresentationUpload);
            case ConnectManager::UPLOAD_LESSON_IMAGE: return lmws::apiAddressWithToken(platform, p::kLessonUpload, token);
            case ConnectManager::UPLOAD_VOICE: return lmws::apiAddressWithToken(platform, p::kUploadVoiceFile, token);
            case ConnectManager::UPLOAD_AUDIO_EVENT: return lmws::apiAddress(slides, p::kPushAudio);
            case ConnectManager::UPLOAD_CLIENT_LOG: return lmws::apiAddressWithToken(platform, p::kUploadLog, token);
            case ConnectManager::UPLOAD_MP4: return lmws::apiAddressWithToken(slides, p::kPushMp4, token);
            case ConnectManager::UPLOAD_DEVICE_IMAGE: return lmws::apiAddressWithToken(platform, p::kUpdateDeviceImage, token);
            default: return lmws::apiAddressWithToken(platform, p::kUploadVideoFile, token);
        }
    }

    void addParts(LMHttpRequestManager* http, int id, const std::string& fileName,
                  const std::vector<char>& content, long size) {
        // The form field that carries the file is named differently for mp4; the other types share
        // "file".
        const char* filePart = type_ == ConnectManager::UPLOAD_MP4 ? "audioFile" : "file";
        http->addFormBuffer(id, filePart, fileName.c_str(), content.data(), static_cast<int>(size));
        const std::string mobile = manager_->mobile();
        auto text = [&](const char* name, const std::string& value) {
            http->addFormText(id, name, value.c_str());
        };
        switch (type_) {
            case ConnectManager::UPLOAD_COURSEWARE:
                // Mobile and password go in as form fields because the courseware address carries
                // no token to identify the account.
                text("parentId", intToString(parentId_));
                text("mobile", mobile);
                text("password", manager_->password());
                break;
            case ConnectManager::UPLOAD_LESSON_IMAGE:
                text("lessonId", lessonId_);
                text("lessonUID", lessonUid_);
                text("toMobile", mobile);
                break;
            case ConnectManager::UPLOAD_AUDIO_EVENT:
                text("lessonUID", lessonUid_);
                text("user", mobile);
                break;
            case ConnectManager::UPLOAD_CLIENT_LOG:
                text("mobile", mobile);
                break;
            case ConnectManager::UPLOAD_MP4:
                text("mobile", mobile);
                text("userId", textOf(manager_->getCurrentRecordLesson().userId.toString()));
                break;
            default:  // voice, device image, video
                text("lessonUID", lessonUid_);
                break;
        }
    }

    // Reports one UPLOAD_STATUS_DONE or UPLOAD_STATUS_FAILED per reply. The reply's layout differs
    // by type, so each case picks its own parser before the shared acceptance test. Only
    // courseware goes on afterwards, with the conversion poll.
    void handleReply(const std::string& reply) {
        std::string code;
        std::string data;
        std::string message;
        std::string fileName;
        switch (type_) {
            case ConnectManager::UPLOAD_COURSEWARE:
                parseUploadVideoReply(reply, code, data, message);
                if (!accepted(reply, code)) {
                    manager_->setUploadCoursewareIdle(true);
                    report(ConnectManager::UPLOAD_STATUS_FAILED, 0, message.c_str(), lessonUid_);
                    return;
                }
                // Both reports come before the dispatch. The poll may start at once on another
                // worker, and its converting reports would otherwise be able to overtake these
                // two.
                report(ConnectManager::UPLOAD_STATUS_DONE, 100, data.c_str(), lessonUid_);
                report(ConnectManager::UPLOAD_STATUS_CONVERT_BEGIN, 0, "", lessonUid_);
                // The upload's data text becomes the hash to poll for, the estimate starts at 0
                // and the first poll runs without delay. The file name is passed unconverted; the
                // poll item turns it into UTF-8 itself.
                manager_->dispatchWorkItem(
                    new GetConvertStatus(manager_, fileNameOfPath(path_), data, 0, callback_), 0);
                return;
            case ConnectManager::UPLOAD_LESSON_IMAGE: {
                UploadResultNode node(reply);
                if (!accepted(reply, textOf(node.code.toString()))) {
                    report(ConnectManager::UPLOAD_STATUS_FAILED, 0, kRejected, lessonUid_);
                    return;
                }
                report(ConnectManager::UPLOAD_STATUS_DONE, 100, textOf(node.message.toString()).c_str(),
                       lessonUid_);
                if (manager_->isRecordLesson()) announcePicture(node);
                return;
            }
            case ConnectManager::UPLOAD_VOICE:
            case ConnectManager::UPLOAD_VIDEO:
                parseUploadVoiceReply(reply, code, message, fileName);
                if (!accepted(reply, code)) {
                    report(ConnectManager::UPLOAD_STATUS_FAILED, 0,
                           type_ == ConnectManager::UPLOAD_VOICE ? kRejected : "", lessonUid_);
                    return;
                }
                // The lesson is told about the new file before the callback hears that the upload
                // is done. Only video passes on the width and height given to uploadFile().
                if (type_ == ConnectManager::UPLOAD_VOICE) {
                    manager_->sendAudioStatus(fileName, ConnectManager::AUDIO_OPERATOR_UPLOAD, 0);
                } else {
                    manager_->sendVideoStatus(fileName, ConnectManager::VIDEO_OPERATOR_UPLOAD, 0,
                                              width_, height_);
                }
                report(ConnectManager::UPLOAD_STATUS_DONE, 100, message.c_str(), lessonUid_);
                return;
            case ConnectManager::UPLOAD_DEVICE_IMAGE:
                parseUploadFileReply(reply, code, fileName);
                // A failure here also carries 100 percent, as it does for the default case, while
                // the other types report 0. Receivers must go by the status and not by the
                // percentage.
                if (!accepted(reply, code)) report(ConnectManager::UPLOAD_STATUS_FAILED, 100, kRejected, "");
                else report(ConnectManager::UPLOAD_STATUS_DONE, 100, fileName.c_str(), "");
                return;
            default:  // audio event, client log, mp4
                parseUploadVideoReply(reply, code, data, message);
                if (!accepted(reply, code)) {
                    report(ConnectManager::UPLOAD_STATUS_FAILED, 100, message.c_str(), lessonUid_);
                } else {
                    // Of these types only the audio event names its lesson on success. A failed
                    // mp4 does carry the lesson uid; for a client log it is empty anyway, because
                    // uploadFile() does not fill it in.
                    report(ConnectManager::UPLOAD_STATUS_DONE, 100, "",
                           type_ == ConnectManager::UPLOAD_AUDIO_EVENT ? lessonUid_ : std::string());
                }
                return;
        }
    }

    // Only the text "1" is an acceptance; an empty reply (a failed transfer) never is.
    static bool accepted(const std::string& reply, const std::string& code) {
        return !reply.empty() && code == kAccepted;
    }

    // In record-lesson mode no socket tells the client about its own picture,
    // so the event the server would send is handled locally.
    void announcePicture(const UploadResultNode& node) {
        // The event is an array of its name and one object. The inserted values pass through
        // jsonEscape so that, for example, a quote in a file name cannot end its string early and
        // spoil the event.
        const std::string event =
            "[\"image receiver\",{\"message\":\"" + lmws::jsonEscape(kPictureMessage) +
            "\", \"lessonUID\":\"" +
            lmws::jsonEscape(textOf(manager_->getCurrentRecordLesson().uid.toString())) +
            "\",\"fileName\":\"" + lmws::jsonEscape(textOf(node.fileName.toString())) +
            "\",\"slideHash\":\"" + lmws::jsonEscape(textOf(node.slideHash.toString())) +
            "\",\"mobile\":\"" + lmws::jsonEscape(manager_->mobile()) + "\"}]";
        manager_->webSocketConnect().handleMessage(event);
    }

    // Called from within performRequest, so these reports fall between UPLOAD_STATUS_START and the
    // final result.
    void onProgress(int percent) {
        report(ConnectManager::UPLOAD_STATUS_PROGRESS, static_cast<unsigned>(percent), "",
               lessonUid_);
    }

    void fail(const char* text) {
        report(ConnectManager::UPLOAD_STATUS_FAILED, 0, text,
               type_ == ConnectManager::UPLOAD_CLIENT_LOG ? std::string() : lessonUid_);
    }

    // Text and lesson uid are passed as pointers into strings that may end soon after the call, so
    // a receiver must copy what it wants to keep.
    void report(ConnectManager::_UploadFileStatus status, unsigned percent, const char* text,
                const std::string& lessonUid) {
        if (callback_) callback_(type_, status, percent, text, lessonUid.c_str());
    }

    ConnectManager* manager_;
    int type_;
    std::string path_;
    std::string lessonUid_;
    std::string lessonId_;
    ConnectManager::UploadCallback callback_;
    int width_;
    int height_;
    int parentId_;
};

// Lesson uid and id are taken now and not when the worker starts, so a file queued in one lesson
// still belongs to it if the lesson changes meanwhile. The 0 returned says only that the upload
// was queued.
int ConnectManager::uploadFile(_UploadFileType type, const char* path, UploadCallback callback,
                               const int& width, const int& height, int parentId) {
    std::string uid;
    std::string id;
    if (type != UPLOAD_CLIENT_LOG) {
        if (isRecordLesson()) {
            uid = textOf(getCurrentRecordLesson().uid.toString());
            id = textOf(getCurrentRecordLesson().id.toString());
        } else {
            // One copy supplies both values, so uid and id cannot come from two different lessons.
            const LessonListNode::Lesson lesson = currentLessonCopy();
            uid = textOf(lesson.uid.toString());
            id = intToString(lesson.id);
        }
    }
    dispatchWorkItem(new UploadFileWorkItem(this, type, textOf(path), uid, id, std::move(callback),
                                            width, height, parentId),
                     0);
    return 0;
}

int ConnectManager::uploadAudioRecordFile(const char* lessonUid, const char* path,
                                          UploadCallback callback) {
    const int none = 0;
    // The caller names the lesson, so the current one is not consulted. The lesson id "-1" and the
    // zero sizes are only fillers: the form for an audio event sends the lesson uid and the
    // mobile.
    dispatchWorkItem(new UploadFileWorkItem(this, UPLOAD_AUDIO_EVENT, textOf(path),
                                            textOf(lessonUid), "-1", std::move(callback), none,
                                            none, 0),
                     0);
    return 0;
}

void ConnectManager::setUploadCoursewareIdle(bool idle) { uploadCoursewareIdle_ = idle; }

// Read afresh for each successor poll, so a changed delay applies from the next one queued. The
// value is loaded atomically because workers read it without a lock, and narrowed to the int that
// dispatchWorkItem is given.
int ConnectManager::convertPollDelayMs() const { return static_cast<int>(convertPollMs_.load()); }
