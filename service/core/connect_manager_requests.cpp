// Account and lesson requests of ConnectManager, the replies it keeps, and
// its slide-cache operations.
#include <cstring>
#include <utility>

#include "connect_manager.h"
#include "reply_parsers.h"
#include "request_address.h"
#include "utilities.h"
#include "websocket_log.h"
#include "websocket_string.h"

namespace {

constexpr const char* kModule = "ConnectManager";

// Null becomes an empty string here because constructing a std::string from a null pointer is
// undefined. The request items and the slide-cache calls below rely on this for optional text.
std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
std::string textOf(const WebSocketString& text) { return textOf(text.toString()); }

// A request of this file: manager and callback, run once on a pool worker.
template <typename Callback>
class RequestWorkItem : public WorkItem {
public:
    // The manager is held as a bare pointer and not owned, so it has to outlive each queued item.
    // The callback may be empty, which is why each run() tests it before calling.
    RequestWorkItem(ConnectManager* manager, Callback callback)
        : manager_(manager), callback_(std::move(callback)) {}

protected:
    ConnectManager* manager_;
    Callback callback_;
};

}  // namespace

// The reply is stored in the manager before the callback runs, so a callback that asks for
// baseInfoData() already finds the new account data there. The user action upload and the debug
// lesson request later take their user ids from the same stored reply.
class LoadBaseInfoWorkItem : public RequestWorkItem<std::function<void(const LoadBaseInfo&)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string body =
            lmws::jsonBody(lmws::body::kBasicInfo, {manager_->mobile(), manager_->password()});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kBasicInfo),
            ConnectManager::Body::Json, body);
        const LoadBaseInfo& info = manager_->storeBaseInfoReply(reply);
        if (callback_) callback_(info);
        LogInfo(kModule, "LoadBaseInfoWorkItem Json = %s", reply.c_str());
    }
};

// Works like the account request: the list is parsed into the manager first, and the callback then
// receives the manager's stored list, not one local to this item.
class LoadLessonListWorkItem : public RequestWorkItem<std::function<void(const LessonListNode&)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string body =
            lmws::jsonBody(lmws::body::kLessonList, {manager_->mobile(), manager_->password()});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kLessonList),
            ConnectManager::Body::Json, body);
        const LessonListNode& list = manager_->storeLessonListReply(reply);
        if (callback_) callback_(list);
    }
};

// The callback gets only the reply's code. The lesson data itself stays in the manager, where
// CloseLessonWorkItem picks it up through lessonInfoData(), so this request has to come before a
// close.
class LoadLessonInfoWorkItem : public RequestWorkItem<std::function<void(int)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string body =
            lmws::jsonBody(lmws::body::kLessonBeforeStart,
                           {manager_->currentLessonUid(), manager_->mobile(), manager_->password()});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kLessonBeforeStart),
            ConnectManager::Body::Json, body);
        LogInfo(kModule, "LoadLessonInfoWorkItem: ret :%s", reply.c_str());
        const int code = manager_->storeLessonInfoReply(reply);
        if (callback_) callback_(code);
    }
};

// Builds its form largely from the lesson info that an earlier reqLessonInfo stored. Without that
// step the lesson type, mobiles, start time and id are whatever lessonInfoReply_ holds initially.
// The result is not kept in the manager.
class CloseLessonWorkItem : public RequestWorkItem<std::function<void(const CloseLessonInfo&)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string token = manager_->getAuthToken();
        // One copy taken under the lock, so the fields below all come from the same reply even if
        // another worker stores a newer one while the body is being built.
        const LoadLessonInfo::Data info = manager_->lessonInfoData();
        const std::string body = lmws::formBody(
            lmws::body::kCloseLessonJudge,
            {manager_->currentLessonUid(), manager_->mobile(), manager_->password(),
             textOf(info.lesType), textOf(info.teaMobile), textOf(info.stuMobile),
             textOf(info.lesStartTime), intToString(info.id), textOf(info.lessonLate), token});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kCloseLessonJudge),
            ConnectManager::Body::Form, body);
        LogInfo(kModule, "CloseLessonWorkItem: ret :%s", reply.c_str());
        // The result is local to run(), unlike the stored account and lesson replies. A callback
        // that needs it later must copy it, since the reference ends with the call.
        const CloseLessonInfo result(reply);
        if (callback_) callback_(result);
    }
};

class GetEndLessonListWorkItem
    : public RequestWorkItem<std::function<void(const EndedListNode&)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string body =
            lmws::jsonBody(lmws::body::kEndedList, {manager_->mobile(), manager_->password()});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kEndedList),
            ConnectManager::Body::Json, body);
        // Also local to this run: the ended list is not stored in the manager, and the callback's
        // reference is good only during the call.
        const EndedListNode list(reply);
        LogInfo(kModule, "GetEndLessonListWorkItem:%s", reply.c_str());
        if (callback_) callback_(list);
    }
};

class DeductPointsWorkItem : public RequestWorkItem<std::function<void(int)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string body =
            lmws::jsonBody(lmws::body::kDeductPoints,
                           {manager_->currentLessonUid(), manager_->mobile(), manager_->password()});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kDeductPoints),
            ConnectManager::Body::Json, body);
        LogInfo(kModule, "DeductPointsWorkItem: ret :%s", reply.c_str());
        // Starts at -1 so that a reply from which the parser sets no code reaches the callback as
        // -1 and not as an uninitialized number.
        int code = -1;
        parseReplyCode(reply, code);
        if (callback_) callback_(code);
    }
};

// Reports one user action with the stored account data. The template is filled by fillTemplate, so
// the text values are URL-encoded here one by one, while the two ids are plain numbers and go in
// as they are.
class UploadUserActionWorkItem : public RequestWorkItem<std::function<void(int)>> {
public:
    UploadUserActionWorkItem(ConnectManager* manager, std::string action,
                             std::function<void(int)> callback)
        : RequestWorkItem(manager, std::move(callback)), action_(std::move(action)) {}

    void run() override {
        const std::string token = manager_->getAuthToken();
        // A copy made under the lock, so name, role and both ids belong to one account reply.
        const LoadBaseInfo::Data user = manager_->baseInfoData();
        const std::string name = textOf(user.name.toUrlEncodeString());
        const std::string body = lmws::fillTemplate(
            lmws::body::kClientLogUpdate,
            {lmws::urlEncode(manager_->mobile()), intToString(user.userId), name,
             intToString(user.id), lmws::urlEncode(textOf(user.role)), encodeAction(action_),
             lmws::urlEncode(token)});
        LogInfo(kModule, "UploadUserActionWorkItem: info :%s", body.c_str());
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kClientLogUpdate),
            ConnectManager::Body::Form, body);
        LogInfo(kModule, "UploadUserActionWorkItem: ret :%s", reply.c_str());
        int code = -1;
        std::string message;
        parseUserActionReply(reply, code, message);
        if (callback_) callback_(code);
    }

private:
    // The platform's action encoding keeps blanks and '+'; a '+' would reach
    // the platform as a blank, so it alone is encoded further.
    static std::string encodeAction(const std::string& action) {
        // Sized for the worst case, in which each byte turns into a percent sign and two hex
        // digits, plus the terminator. A 4-byte action gets 4 * 3 + 1 = 13 chars, and an empty one
        // still gets the single byte for the terminator.
        std::vector<char> buffer(action.size() * 3 + 1);
        WebSocketString::EncodeUrlEncodeString(
            reinterpret_cast<const unsigned char*>(action.c_str()), buffer.data());
        std::string out;
        // Walks up to the terminator, not the buffer's end, because the encoded text is usually
        // shorter than the worst case. If the encoder leaves "a+b" as it is, the loop turns it
        // into "a%2Bb".
        for (const char* p = buffer.data(); *p != '\0'; ++p) {
            if (*p == '+') out += "%2B";
            else out += *p;
        }
        return out;
    }

    std::string action_;
};

// The only request here that uses neither the host address nor the account: it passes just an
// address to performRequest and leaves the body arguments at their defaults.
class GetUpdateInfoWorkItem : public RequestWorkItem<std::function<void(const UpdateInfoNode&)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string reply = manager_->performRequest(lmws::updateDescriptionAddress());
        const UpdateInfoNode info(reply);
        LogInfo(kModule, "GetUpdateInfoWorkItem:%s", reply.c_str());
        if (callback_) callback_(info);
    }
};

class OpenDebugLessonWorkItem : public RequestWorkItem<std::function<void(const char*)>> {
public:
    using RequestWorkItem::RequestWorkItem;
    void run() override {
        const std::string token = manager_->getAuthToken();
        // The user id comes from the stored account reply, so loadBaseInfo should have completed
        // before a debug lesson is opened.
        const std::string body = lmws::formBody(
            lmws::body::kOpenDebugLesson,
            {manager_->currentLessonUid(), intToString(manager_->baseInfoData().userId), token});
        const std::string reply = manager_->performRequest(
            lmws::apiAddress(manager_->hostUrl(), lmws::path::kOpenDebugLesson),
            ConnectManager::Body::Form, body);
        LogInfo(kModule, "OpenDebugLessonWorkItem:%s", reply.c_str());
        std::string code;
        std::string uid;
        parseOpenDebugLessonReply(reply, code, uid);
        // The pointer belongs to the local uid and ends with this call, so a receiver must copy
        // the text to keep it. It is never null; if the parser sets no uid, the callback gets an
        // empty string.
        if (callback_) callback_(uid.c_str());
    }
};

// ---- Operations ----

void ConnectManager::loadBaseInfo(std::function<void(const LoadBaseInfo&)> callback) {
    // The item is handed over to dispatchWorkItem and not touched again here. The second argument
    // is the delay before it runs, and 0 asks for none. The operations below follow the same
    // pattern.
    dispatchWorkItem(new LoadBaseInfoWorkItem(this, std::move(callback)), 0);
}

void ConnectManager::loadLessonList(std::function<void(const LessonListNode&)> callback) {
    dispatchWorkItem(new LoadLessonListWorkItem(this, std::move(callback)), 0);
}

void ConnectManager::reqLessonInfo(std::function<void(int)> callback) {
    dispatchWorkItem(new LoadLessonInfoWorkItem(this, std::move(callback)), 0);
}

void ConnectManager::ReqCloseLesson(std::function<void(const CloseLessonInfo&)> callback) {
    dispatchWorkItem(new CloseLessonWorkItem(this, std::move(callback)), 0);
}

// The 0 says only that the request was queued. Success or failure of the request itself is known
// solely through the callback, and this holds for the other operations here that return int.
int ConnectManager::checkEndedList(std::function<void(const EndedListNode&)> callback) {
    dispatchWorkItem(new GetEndLessonListWorkItem(this, std::move(callback)), 0);
    return 0;
}

int ConnectManager::startDeductPoints(std::function<void(int)> callback) {
    dispatchWorkItem(new DeductPointsWorkItem(this, std::move(callback)), 0);
    return 0;
}

int ConnectManager::uploadUserAction(const char* action, std::function<void(int)> callback) {
    // The action is copied into the item before this returns, so the caller may release its buffer
    // at once. A null action is sent as an empty one.
    dispatchWorkItem(new UploadUserActionWorkItem(this, textOf(action), std::move(callback)), 0);
    return 0;
}

int ConnectManager::getUpdateInfo(std::function<void(const UpdateInfoNode&)> callback) {
    dispatchWorkItem(new GetUpdateInfoWorkItem(this, std::move(callback)), 0);
    return 0;
}

int ConnectManager::openDebugLesson(std::function<void(const char*)> callback) {
    dispatchWorkItem(new OpenDebugLessonWorkItem(this, std::move(callback)), 0);
    return 0;
}

// ---- Stored replies ----

const LoadBaseInfo& ConnectManager::storeBaseInfoReply(const std::string& reply) {
    // dataMutex_ guards the account reply, the lesson list, the lesson info and the current
    // lesson. It is released on return, before the work item calls its callback, so the callback
    // may call the copying getters below without deadlock.
    std::lock_guard<std::mutex> lock(dataMutex_);
    loadBaseInfo_.parseJson(reply);
    return loadBaseInfo_;
}

const LessonListNode& ConnectManager::storeLessonListReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    lessonList_.parseJson(reply);
    return lessonList_;
}

// The code is read under the same lock as the parse, so it belongs to this reply even when another
// worker stores the next one right afterwards.
int ConnectManager::storeLessonInfoReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    lessonInfoReply_.parseJson(reply);
    return lessonInfoReply_.getCode();
}

// Returns by value: the copy is complete before the lock is released, so the caller can go on
// using it while the manager's lesson changes. The two getters below work the same way.
LessonListNode::Lesson ConnectManager::currentLessonCopy() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return currentLesson_;
}

LoadBaseInfo::Data ConnectManager::baseInfoData() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return loadBaseInfo_.getData();
}

LoadLessonInfo::Data ConnectManager::lessonInfoData() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return lessonInfoReply_.getData();
}

// ---- Slide cache ----

bool ConnectManager::isSlideVisible(const char* slideId) {
    return slideCache_.isVisible(textOf(slideId));
}

// Called by the conversion poll once a courseware upload is converted. The save follows the add so
// that the new slide is part of what is saved. Null texts are passed on as empty strings.
void ConnectManager::addSlideLocalCache(const char* slideId, const char* slideTeacherDocId,
                                        const char* slideFileName, bool visible,
                                        std::vector<int>* slideAddrs) {
    slideCache_.add(textOf(slideId), textOf(slideTeacherDocId), textOf(slideFileName), visible,
                    slideAddrs);
    slideCache_.save();
}

int ConnectManager::getSlidPosByAddr(const char* slideId, int addr) {
    return slideCache_.getPosByAddr(textOf(slideId), addr);
}

int ConnectManager::getSlidAddrByPos(const char* slideId, int pos) {
    return slideCache_.getAddrByPos(textOf(slideId), pos);
}

const char* ConnectManager::getSlideFileName(const char* slideId) {
    return slideCache_.getFileName(textOf(slideId));
}
