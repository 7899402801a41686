// Courseware library, document selection, lesson comments, sharing and
// online help requests of ConnectManager.
#include <atomic>
#include <utility>

#include "connect_manager.h"
#include "reply_parsers.h"
#include "request_address.h"
#include "utilities.h"
#include "websocket_log.h"
#include "websocket_string.h"

namespace {

// Each public operation at the end of these sources copies its arguments into a work item and
// hands it to dispatchWorkItem, so results come back through the callback and not through the
// return value. When an item runs, it builds an address and a body from the manager's current
// state, sends them with performRequest, parses the reply into a result node and calls back. The
// items share the manager they were given and one process-wide request style, which document
// listing learns from its replies. Selecting documents goes further: it also fills the slide cache
// and announces the first document's slides.
constexpr const char* kModule = "ConnectManager";

// -1 until a document reply lists something; then the style that answered.
std::atomic<int> gDocumentRequestStyle{-1};

// Building a std::string from a null pointer is undefined, so null becomes an empty string here.
// Callers' optional arguments and the node getters' results pass through it.
std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The encoder's result goes through textOf, so a null result ends up as an empty text in the
// request.
std::string urlEncodedEveryByte(const char* text) {
    return textOf(WebSocketString(text).toUrlEncodeString());
}

}  // namespace

// 0 selects the form request with a token and 1 the JSON request without one; any other value
// makes the listing try both. The value is shared by all managers of the process.
int ConnectManager::documentRequestStyle() { return gDocumentRequestStyle.load(); }
// Two listings that both start undecided may both store a style. The atomic makes that harmless to
// memory, and the last store wins.
void ConnectManager::setDocumentRequestStyle(int style) { gDocumentRequestStyle = style; }

// Lists the documents under one parent id. While the style is undecided it sends the new request
// first and falls back to the old one if nothing is listed; once decided, each run sends a single
// request.
class GetDocmentWorkItem : public WorkItem {
public:
    GetDocmentWorkItem(std::function<void(const DocmentsNode&)> callback, ConnectManager* manager,
                       int parentId, ConnectManager::_GetDocmentType ownerType)
        : callback_(std::move(callback)), manager_(manager), parentId_(parentId),
          ownerType_(ownerType) {}

    void run() override {
        LogInfo(kModule, "GetDocmentWorkItem start run");
        const std::string token = manager_->getAuthToken();
        // Read once, so that a style stored by another item in the meantime cannot change the
        // branch halfway through this run.
        const int style = ConnectManager::documentRequestStyle();
        LogInfo(kModule, "GetDocmentWorkItem newLMHttpRequestHandler isOldType=%d.", style);
        DocmentsNode node;
        node.parseJson(std::string());
        std::string reply;
        if (style == 0) {
            LogInfo(kModule, "GetDocmentWorkItem doNewType.");
            reply = requestNewStyle(token);
            node.parseJson(reply);
        } else if (style == 1) {
            LogInfo(kModule, "GetDocmentWorkItem doOldType.");
            reply = requestOldStyle();
            node.parseJson(reply);
        } else {
            LogInfo(kModule, "GetDocmentWorkItem else doNewType.");
            reply = requestNewStyle(token);
            node.parseJson(reply);
            // A reply that lists nothing may be a failure or a folder that is really empty, and
            // the count cannot tell them apart. So it decides nothing: the old request is tried
            // too, and if that is empty as well the style stays undecided and the next listing
            // probes again.
            if (node.getNodeCount() > 0) {
                ConnectManager::setDocumentRequestStyle(0);
            } else {
                LogInfo(kModule, "GetDocmentWorkItem else doOldType.");
                reply = requestOldStyle();
                node.parseJson(reply);
                if (node.getNodeCount() > 0) ConnectManager::setDocumentRequestStyle(1);
            }
        }
        LogInfo(kModule, "GetDocmentWorkItem after download, before mHandle");
        if (callback_) callback_(node);
        // After a fallback, reply holds the old-style answer, since the second request overwrote
        // the first.
        LogInfo(kModule, "GetDocmentWorkItem after mHandle ret:%s", reply.c_str());
    }

private:
    std::string address() const {
        return lmws::apiAddress(manager_->hostUrl(), lmws::path::kGetDocs);
    }
    // Differs from the old request in body format and in carrying the token; the address is the
    // same for both.
    std::string requestNewStyle(const std::string& token) {
        const std::string body = lmws::formBody(
            lmws::body::kGetDocsNew, {intToString(parentId_), intToString(ownerType_),
                                      manager_->mobile(), manager_->password(), token});
        return manager_->performRequest(address(), ConnectManager::Body::Form, body);
    }
    std::string requestOldStyle() {
        const std::string body =
            lmws::jsonBody(lmws::body::kGetDocsOld, {intToString(parentId_), intToString(ownerType_),
                                                     manager_->mobile(), manager_->password()});
        return manager_->performRequest(address(), ConnectManager::Body::Json, body);
    }

    std::function<void(const DocmentsNode&)> callback_;
    // Not owned. The item uses it throughout run, so the manager must outlive every item that was
    // dispatched with it.
    ConnectManager* manager_;
    int parentId_;
    ConnectManager::_GetDocmentType ownerType_;
};

// Sends the chosen ids, reports the parsed reply, then registers each returned document in the
// slide cache and loads the first one. The cache must be filled before the first page is looked up
// in it.
class SelectDocmentWorkItem : public WorkItem {
public:
    SelectDocmentWorkItem(std::function<void(const SelectDocResultNode&)> callback,
                          ConnectManager* manager, std::vector<int> ids,
                          std::vector<std::string> names)
        : callback_(std::move(callback)), manager_(manager), ids_(std::move(ids)),
          names_(std::move(names)) {}

    void run() override {
        std::string idList;
        // Builds the inside of a JSON array of strings: ids 12 and 7 become "12","7" with the
        // quotes included. No ids give an empty list.
        for (size_t i = 0; i < ids_.size(); ++i) {
            if (i > 0) idList += ",";
            idList += "\"" + intToString(ids_[i]) + "\"";
        }
        // The id list is already JSON, so it goes in as it stands; escaping it would turn its own
        // quotes into text. Mobile and password are plain text and are therefore escaped one by
        // one.
        const std::string body =
            lmws::fillTemplate(lmws::body::kSelectDoc, {idList, lmws::jsonEscape(manager_->mobile()),
                                                        lmws::jsonEscape(manager_->password())});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kSelectDoc),
            ConnectManager::Body::Json, body);
        LogInfo(kModule, "SelectDocResultNode json = %s", reply.c_str());
        SelectDocResultNode node;
        node.parseJson(reply);
        // The caller hears the outcome before the cache and the slides are touched, and also when
        // the reply is an error.
        if (callback_) callback_(node);
        // Everything below reads entry 0, so an error code or an empty list has to stop here.
        if (node.getCode() != 0 || node.getNodeSize() <= 0) return;

        for (int i = 0; i < node.getNodeSize(); ++i) {
            const char* hash = node.getLesHash(i);
            const char* name = node.getFileName(i);
            // The hash is the key of the cache entry, so a document without one, or without a
            // name, is left out while the others are still added.
            if (hash == nullptr || name == nullptr || *hash == '\0') continue;
            std::vector<int> addrs = node.getDocContent(i);
            // The cache gets the name converted by utf8ToAnsi, while sendLoadSlides further down
            // gets it as the reply delivered it.
            manager_->addSlideLocalCache(hash, intToString(node.getTeachDocId(i)).c_str(),
                                         utf8ToAnsi(name).c_str(), true, &addrs);
        }
        const std::string firstHash = textOf(node.getLesHash(0));
        const std::string firstName = textOf(node.getFileName(0));
        // Starts at 0, so a progress request that leaves it unchanged announces the slides with
        // ratio 0.
        double ratio = 0;
        int number = 0;
        manager_->requestConvertProgress(firstHash, ratio, number);
        LogInfo(kModule, "selected the slide strSlideName is: = %s", firstName.c_str());
        const int pageIndex = manager_->slideLocalCache().firstAddr(firstHash);
        manager_->sendLoadSlides(firstHash, firstName, node.getSlideSize(0), pageIndex, ratio);
    }

private:
    std::function<void(const SelectDocResultNode&)> callback_;
    ConnectManager* manager_;
    std::vector<int> ids_;
    std::vector<std::string> names_;  // travel with the item; the platform is not sent them
};

// Posts one comment on a lesson, by a student or a teacher. Both kinds share the Comment struct;
// the flag picks the path and the template, and the two value lists differ in that only the
// student's carries lessonScore.
class LessonCommentWorkItem : public WorkItem {
public:
    struct Comment {
        bool student = false;
        int lessonId = 0;
        int clientScore = 0;
        int lessonScore = 0;
        std::string lessonContent;  // the four texts are URL-encoded already
        std::string clientContent;
        std::string authorName;
        std::string authorMobile;
    };

    LessonCommentWorkItem(ConnectManager* manager, Comment comment,
                          std::function<void(const LessonCommentResultNode&)> callback)
        : manager_(manager), comment_(std::move(comment)), callback_(std::move(callback)) {}

    void run() override {
        const std::string token = manager_->getAuthToken();
        const Comment& c = comment_;
        std::string body;
        const char* path;
        if (c.student) {
            path = lmws::path::kAddStudentComment;
            // Values fill the template by position, so their order must match it. The token is the
            // one text encoded here; encoding the other four again would turn a %20 into %2520.
            body = lmws::fillTemplate(
                lmws::body::kAddStudentComment,
                {intToString(c.lessonId), intToString(c.lessonScore), intToString(c.clientScore),
                 c.lessonContent, c.clientContent, c.authorName, c.authorMobile,
                 lmws::urlEncode(token)});
        } else {
            path = lmws::path::kAddTeacherComment;
            body = lmws::fillTemplate(
                lmws::body::kAddTeacherComment,
                {intToString(c.lessonId), intToString(c.clientScore), c.lessonContent,
                 c.clientContent, c.authorName, c.authorMobile, lmws::urlEncode(token)});
        }
        // Taken after the token was fetched, so the logged time covers the request and the parsing
        // but not the sign-in. A steady clock keeps it right when the system time is changed.
        const long long start = monotonicMilliseconds();
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), path), ConnectManager::Body::Form, body);
        const LessonCommentResultNode result(reply);
        LogInfo(kModule, "LessonCommentResultNode:%s", reply.c_str());
        LogInfo(kModule, "LessonCommentWorkItem time %d",
                static_cast<int>(monotonicMilliseconds() - start));
        if (callback_) callback_(result);
    }

private:
    static long long monotonicMilliseconds() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    ConnectManager* manager_;
    Comment comment_;
    std::function<void(const LessonCommentResultNode&)> callback_;
};

// Shares the documents in the slide cache with the student of the current lesson. Ids and student
// are read when the item runs, not when sharing was asked for.
class ShareCourseWareWorkItem : public WorkItem {
public:
    ShareCourseWareWorkItem(ConnectManager* manager,
                            std::function<void(const ShareCourseWareResultNode&)> callback)
        : manager_(manager), callback_(std::move(callback)) {}

    void run() override {
        std::string docIds;
        manager_->slideLocalCache().getTeacherDocIds(docIds);
        if (docIds.empty()) {
            // Nothing to share: no sign-in, no request.
            const ShareCourseWareResultNode result{std::string()};
            if (callback_) callback_(result);
            return;
        }
        const std::string token = manager_->getAuthToken();
        const std::string body = lmws::fillTemplate(
            lmws::body::kShareTeacherDoc,
            {encodeIdList(docIds), lmws::urlEncode(manager_->mobile()),
             lmws::urlEncode(textOf(manager_->currentLessonCopy().student.mobile.toString()))});
        // Here the token travels in the address, unlike in the comment requests, which put it into
        // the form body.
        const std::string reply = manager_->performRequest(
            lmws::apiAddressWithToken(manager_->hostUrl(), lmws::path::kShareTeacherDoc, token),
            ConnectManager::Body::Form, body);
        const ShareCourseWareResultNode result(reply);
        LogInfo(kModule, "ShareCourseWareResultNode:%s", reply.c_str());
        if (callback_) callback_(result);
    }

private:
    // Each id encoded on its own; the commas between them stay commas.
    static std::string encodeIdList(const std::string& ids) {
        std::string out;
        size_t start = 0;
        while (true) {
            const size_t comma = ids.find(',', start);
            // For "12,7" the first pass takes two characters from 0, the second starts at 3 and
            // finds no comma. The length is then npos minus 3, which substr cuts to the rest of
            // the text, "7".
            out += lmws::urlEncode(ids.substr(start, comma - start));
            if (comma == std::string::npos) break;
            out += ",";
            start = comma + 1;
        }
        return out;
    }

    ConnectManager* manager_;
    std::function<void(const ShareCourseWareResultNode&)> callback_;
};

// Sends a help request for the current lesson with an optional picture, and passes the reply's
// code and data to the callback.
class RequestOnlineHelpWorkItem : public WorkItem {
public:
    RequestOnlineHelpWorkItem(ConnectManager* manager, std::function<void(int, const char*)> callback,
                              std::string pictureName, std::string question,
                              std::string questionDesc)
        : manager_(manager), callback_(std::move(callback)), pictureName_(std::move(pictureName)),
          question_(std::move(question)), questionDesc_(std::move(questionDesc)) {}

    void run() override {
        const std::string uid = manager_->currentLessonUid();
        // Without a picture name the field is sent empty, rather than as an address that leads to
        // no file.
        const std::string picture =
            pictureName_.empty()
                ? std::string()
                : lmws::helpPictureAddress(lmws::lessonFileStorageAddress(), uid, pictureName_);
        const std::string body = lmws::jsonBody(
            lmws::body::kUpdateDevice, {manager_->mobile(), manager_->password(), uid, picture,
                                        question_, urlEncodedEveryByte(questionDesc_.c_str())});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kUpdateDevice),
            ConnectManager::Body::Json, body);
        // Stays -1 if the parser sets no code, so a caller can tell that from a reply with code 0.
        int code = -1;
        std::string data;
        std::string message;
        parseOnlineHelpReply(reply, code, data, message);
        LogInfo(kModule, "getRequestOnlineHelpReturn:%s", reply.c_str());
        // The data pointer belongs to a local string and is valid only during the callback; a
        // receiver that needs it longer must copy it.
        if (callback_) callback_(code, data.c_str());
    }

private:
    ConnectManager* manager_;
    std::function<void(int, const char*)> callback_;
    std::string pictureName_;
    std::string question_;
    std::string questionDesc_;
};

// ---- Operations ----

int ConnectManager::getDocments(_GetDocmentType ownerType, int parentId,
                                std::function<void(const DocmentsNode&)> callback) {
    // The 0 returned below says that the item was handed over, not that the listing succeeded.
    dispatchWorkItem(new GetDocmentWorkItem(std::move(callback), this, parentId, ownerType), 0);
    return 0;
}

int ConnectManager::selectDocments(int* ids, const char** names, unsigned int count,
                                   std::function<void(const SelectDocResultNode&)> callback) {
    // The arrays belong to the caller and may be gone when the item runs, so their contents are
    // copied now. Each array that is not null must hold count elements.
    std::vector<int> idList;
    std::vector<std::string> nameList;
    for (unsigned int i = 0; i < count; ++i) {
        // A null array still yields count entries, with id 0 or an empty name, so both lists keep
        // the same length.
        idList.push_back(ids != nullptr ? ids[i] : 0);
        nameList.push_back(names != nullptr ? textOf(names[i]) : std::string());
    }
    dispatchWorkItem(new SelectDocmentWorkItem(std::move(callback), this, std::move(idList),
                                               std::move(nameList)),
                     0);
    return 0;
}

namespace {

// Fills in what both comment kinds share. Lesson id and author are taken at the time of the call,
// so a comment stays with its lesson even if another one is current when the item runs. The scores
// and the student flag keep their defaults for the caller to set.
LessonCommentWorkItem::Comment commentOf(ConnectManager& manager, const char* lessonContent,
                                         const char* clientContent) {
    LessonCommentWorkItem::Comment comment;
    comment.lessonId = manager.currentLessonCopy().id;
    comment.lessonContent = urlEncodedEveryByte(lessonContent);
    comment.clientContent = urlEncodedEveryByte(clientContent);
    comment.authorName = textOf(manager.baseInfoData().name.toUrlEncodeString());
    comment.authorMobile = lmws::urlEncode(manager.mobile());
    return comment;
}

}  // namespace

void ConnectManager::addTeacherComment(int clientScore, const char* lessonContent,
                                       const char* clientContent,
                                       std::function<void(const LessonCommentResultNode&)> callback) {
    // The student flag stays false, which selects the teacher's request; lessonScore stays 0 and
    // is not sent.
    LessonCommentWorkItem::Comment comment = commentOf(*this, lessonContent, clientContent);
    comment.clientScore = clientScore;
    dispatchWorkItem(new LessonCommentWorkItem(this, std::move(comment), std::move(callback)), 0);
}

void ConnectManager::addStudentComment(int lessonScore, int clientScore, const char* lessonContent,
                                       const char* clientContent,
                                       std::function<void(const LessonCommentResultNode&)> callback) {
    LessonCommentWorkItem::Comment comment = commentOf(*this, lessonContent, clientContent);
    // Without this flag the item would post to the teacher's path and drop lessonScore.
    comment.student = true;
    comment.lessonScore = lessonScore;
    comment.clientScore = clientScore;
    dispatchWorkItem(new LessonCommentWorkItem(this, std::move(comment), std::move(callback)), 0);
}

void ConnectManager::ShareWareCourse(std::function<void(const ShareCourseWareResultNode&)> callback) {
    dispatchWorkItem(new ShareCourseWareWorkItem(this, std::move(callback)), 0);
}

void ConnectManager::requestOnlineHelp(std::function<void(int, const char*)> callback,
                                       const char* pictureName, const char* question,
                                       const char* questionDesc) {
    // The three texts are copied before the call returns, and null ones become empty; an empty
    // picture name then means a request without a picture.
    dispatchWorkItem(new RequestOnlineHelpWorkItem(this, std::move(callback), textOf(pictureName),
                                                   textOf(question), textOf(questionDesc)),
                     0);
}

