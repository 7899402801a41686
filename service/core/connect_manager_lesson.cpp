// The lesson connection: the current lesson and user, the lesson server and
// engine.io polling handshake, the socket address, and opening and closing the
// lesson's socket.
#include <sys/stat.h>

#include <cctype>
#include <vector>

#include "connect_manager.h"
#include "login_config.h"
#include "request_address.h"
#include "websocket_log.h"

namespace {

// Turns the stored lesson and login into a running socket. A connect fetches the lesson server,
// does the polling handshake there and builds the socket address from the reply. dataMutex_ guards
// the shared lesson and user data and is not held across requests. connectGeneration_ ties a
// connect to the moment it was asked for: stopConnect raises it, and a connect carrying an older
// number is dropped. connectStartMutex_ joins that check and the socket start into one step.
constexpr const char* kModule = "ConnectManager";
constexpr const char* kClientVersion = "ZOzovIzizuv_1.0.1.1";
constexpr int kChannelBufferSize = 1024;
constexpr int kEngineIoVersion = 3;
constexpr int kLastIndexNone = -1;

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A name from outside that may become a folder: one path component.
bool isSingleComponent(const std::string& name) {
    // With both slashes refused and "." and ".." ruled out, the name stays inside the folder it is
    // appended to: "a/b" fails, "a.b" passes.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

// A query value as the polling handshake encodes it: characters without a
// meaning inside a value stay, so ordinary values go out byte for byte.
std::string queryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    // '&', '=', '+', '#' and '%' are absent and so get escaped; left plain they would split the
    // query or be read as a space or an escape.
    static const std::string kPlain = "-._~!$'()*,;:@/?";
    std::string out;
    out.reserve(value.size());
    // The unsigned type matters twice: isalnum is undefined for most negative values, and c >> 4
    // must stay within 0..15 to index kHex.
    for (unsigned char c : value) {
        if (isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: a space, 0x20, becomes %20 and '&', 0x26, becomes %26. A
            // multi-byte UTF-8 character goes through byte by byte.
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// "https://" and "http://" with their secure and plain socket schemes.
bool socketSchemeOf(const std::string& server, std::string& scheme, std::string& rest) {
    std::string lower;
    for (size_t i = 0; i < server.size() && i < 8; ++i)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(server[i])));
    if (lower.compare(0, 8, "https://") == 0) {
        scheme = "wss://";
        rest = server.substr(8);
        return true;
    }
    if (lower.compare(0, 7, "http://") == 0) {
        scheme = "ws://";
        rest = server.substr(7);
        return true;
    }
    return false;
}

}  // namespace

// Connects on a pool worker; with a finished address it only opens the socket.
class StartConnectWorkItem : public WorkItem {
public:
    StartConnectWorkItem(ConnectManager* manager, bool isReconnect, unsigned generation)
        : mManager(manager), mIsReconnect(isReconnect), mGeneration(generation) {}
    // The generation must be read before the address is prepared, so that a stopConnect during the
    // preparation still drops this connect.
    StartConnectWorkItem(ConnectManager* manager, bool isReconnect, ConnectManager::LessonSocket target,
                         unsigned generation)
        : mManager(manager),
          mIsReconnect(isReconnect),
          mTarget(std::move(target)),
          mHaveAddress(true),
          mGeneration(generation) {}

    void run() override {
        if (mManager == nullptr) return;
        // One attempt of a generation at a time; the loss reports that come
        // while it runs start nothing.
        unsigned none = 0;
        // 0 in attemptGeneration_ means no attempt, hence the + 1: generation 0 is marked as 1,
        // generation 4 as 5. A failed exchange puts the marker it found into none. An attempt of
        // another generation does not hold this one back; it then runs without owning the marker.
        const bool own = mManager->attemptGeneration_.compare_exchange_strong(none, mGeneration + 1);
        if (!own && none == mGeneration + 1) {
            LogInfo(kModule, "startConnect skipped: an attempt is under way");
            return;
        }
        // A report queued while the last attempt ran finds its socket open.
        const int status = mManager->socket_.connectStatus();
        if (!mHaveAddress &&
            (status == WebSocketConnect::kOpen || status == WebSocketConnect::kConnecting)) {
            LogInfo(kModule, "startConnect skipped: the socket is open or opening");
            if (own) mManager->attemptGeneration_.store(0);
            return;
        }
        if (!mHaveAddress)
            mManager->startConnect_l(mIsReconnect, mGeneration);
        else
            mManager->connectSocket(mTarget, mIsReconnect, mGeneration);
        // Only the owner clears the marker. Otherwise a run of another generation could erase the
        // mark of an attempt still under way and let a second one start beside it.
        if (own) mManager->attemptGeneration_.store(0);
    }

private:
    ConnectManager* mManager;
    bool mIsReconnect;
    ConnectManager::LessonSocket mTarget;
    // A flag of its own, because a prepared target counts as finished even when its address is
    // empty.
    bool mHaveAddress = false;
    unsigned mGeneration;
};

// The one loss report of a connect that failed before any socket opened: no
// keep-alive thread exists yet to repeat it.
class ConnectFailureReportWorkItem : public WorkItem {
public:
    ConnectFailureReportWorkItem(ConnectManager* manager, unsigned generation)
        : mManager(manager), mGeneration(generation) {}

    void run() override {
        ConnectManager& m = *mManager;
        const int status = m.socket_.connectStatus();
        // Things may have changed since the report was queued: a stop raised the generation,
        // another connect is opening or open, or a keep-alive thread runs by now. Each of these
        // cancels the report.
        if (m.connectGeneration_.load() != mGeneration || status == WebSocketConnect::kConnecting ||
            status == WebSocketConnect::kOpen || m.socket_.isKeepAliveRunning())
            return;
        LogError(kModule, "startConnect failed before the socket opened; reporting the loss");
        if (WebSocketConnect::WebSockectListener* listener = m.listener_.load())
            listener->onDisconnected(-1);
    }

private:
    ConnectManager* mManager;
    unsigned mGeneration;
};

// A null argument keeps the text of the previous call, and both texts are parsed again. Returns -2
// when the lesson cannot be read and -3 when the user cannot; on -3 the new lesson is already in
// place, but setLoadInfo is not reached.
int ConnectManager::setConnectInfo(const char* userInfo, const char* lessonInfo) {
    std::string userText;
    std::string lessonText;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        if (userInfo != nullptr) userInfo_ = userInfo;
        if (lessonInfo != nullptr) lessonInfo_ = lessonInfo;
        userText = userInfo_;
        lessonText = lessonInfo_;
    }
    LogInfo(kModule, "setConnectInfo UserInfo:%s, LessonInfo:%s", textOf(userInfo).c_str(),
            textOf(lessonInfo).c_str());

    LessonListNode::Lesson lesson;
    if (LessonListNode::parseCurrentLesson(lessonText, lesson) != 0) return -2;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        currentLesson_ = lesson;
    }
    LoadBaseInfo user;
    const int read = user.parseJson2(userText);
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        loadBaseInfo_ = user;
    }
    if (read != 0) return -3;
    setLoadInfo(user.getData().mobile.toString(), user.getData().password.toString());
    return 0;
}

// Takes the first record of the list. Null or an empty list gives -1 and leaves
// currentRecordLesson_ and the login as they were. The text goes into lessonInfo_, which
// setConnectInfo also uses.
int ConnectManager::setRecordConnectInfo(const char* recordInfo) {
    if (recordInfo != nullptr) {
        std::lock_guard<std::mutex> lock(dataMutex_);
        lessonInfo_ = recordInfo;
    }
    LogDebug(kModule, "setRecordConnectInfo UserInfo:%s", textOf(recordInfo).c_str());
    if (recordInfo == nullptr) return -1;
    RecordLessonListNode records(recordInfo);
    if (records.getLessonCount() == 0) return -1;
    const RecordLessonListNode::RecordLesson& record = records.getLessonAt(0);
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        currentRecordLesson_ = record;
    }
    setLoadInfo(record.mobile.toString(), record.password.toString());
    return 0;
}

// Kept in two places: the socket has its own copy of the pointer, and listener_ serves this class
// for failed connects and slides shown locally. The listener is borrowed, not deleted here.
void ConnectManager::setWebSockectListener(WebSocketConnect::WebSockectListener* listener) {
    listener_.store(listener);
    socket_.setListener(listener);
}

// Returns 0 once the work is queued, not once connected. The generation is read on the caller's
// side, so a stopConnect before the worker runs makes it stale.
int ConnectManager::startConnect(bool isReconnect) {
    LogInfo(kModule, "startConnect isReconnect = %d", isReconnect ? 1 : 0);
    dispatchWorkItem(
        new StartConnectWorkItem(this, isReconnect, connectGeneration_.load()), 0);
    return 0;
}

// Does the server request and the handshake on the calling thread, which waits for both; only the
// socket start goes to the pool.
int ConnectManager::startConnect(const LessonListNode::Lesson& lesson, bool isReconnect) {
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        currentLesson_ = lesson;
    }
    const unsigned generation = connectGeneration_.load();
    dispatchWorkItem(new StartConnectWorkItem(this, isReconnect, prepareLessonConnect(), generation), 0);
    return 0;
}

int ConnectManager::startConnect_l(bool isReconnect) {
    return startConnect_l(isReconnect, connectGeneration_.load());
}

int ConnectManager::startConnect_l(bool isReconnect, unsigned generation) {
    LogInfo(kModule, "startConnect_l isReconnect =%d", isReconnect ? 1 : 0);
    return connectSocket(prepareLessonConnect(), isReconnect, generation);
}

int ConnectManager::connectSocket(const LessonSocket& target, bool isReconnect,
                                  unsigned generation) {
    int result = -1;
    {
        // stopConnect raises the generation under this mutex. Either it comes first and the test
        // below fails, or the start finishes first and the close that follows meets the started
        // socket.
        std::lock_guard<std::mutex> lock(connectStartMutex_);
        if (generation != connectGeneration_.load()) {
            LogInfo(kModule, "startConnect dropped: stopConnect came after it");
            return -1;
        }
        // A connect that took long (a handshake left hanging) may end while a
        // newer connection is live; that one's keep-alive periods stay. Only
        // connects pass here, so the state cannot turn live before the start.
        const int status = socket_.connectStatus();
        if (status != WebSocketConnect::kConnecting && status != WebSocketConnect::kOpen)
            socket_.setHandshakePeriods(target.pingInterval, target.pingTimeout);
        socket_.setOwnMobile(mobile());
        result = socket_.startConnect(target.address, isReconnect, currentLessonUid());
    }
    // A connect dropped for its generation has returned above, so a deliberate stop queues no loss
    // report. This covers a start that failed with nothing else running to report it.
    if (result == -1 && !socket_.isKeepAliveRunning() && !socket_.isShutDown()) {
        dispatchWorkItem(new ConnectFailureReportWorkItem(this, generation),
                         static_cast<int>(socket_.lossReportPeriod().count()));
    }
    return result;
}

// Each step feeds the next: the server address goes into the handshake, and the session id from
// its reply into the socket address. If no server address comes back, target.address is empty and
// is passed on that way.
ConnectManager::LessonSocket ConnectManager::prepareLessonConnect() {
    LessonListNode::Lesson lesson;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        lesson = currentLesson_;
    }
    const std::string uid = textOf(lesson.uid.toString());
    const std::string folder = getDataFolder() + "courseware/";
    // mkdir makes one level at a time, so the courseware folder must come before the lesson's
    // folder inside it.
    mkdir(folder.c_str(), 0755);  // an existing folder is fine
    if (isSingleComponent(uid)) mkdir((folder + uid).c_str(), 0755);
    slideCache_.setLessonFile(folder, uid);
    slideCache_.load();

    FetchServerJsonNode server = fetchLessonUrl(uid.c_str());
    const std::string serverAddress = textOf(server.getData());
    SIdJsonNode reply = getLessonSocket(lesson, serverAddress.c_str());
    LessonSocket target;
    target.address = buildWebSocketUrl(serverAddress, textOf(reply.getSID()));
    target.pingInterval = reply.getPingInterval();
    target.pingTimeout = reply.getPingTimeout();
    LogDebug(kModule, "webSocketUrl = %s", target.address.c_str());
    return target;
}

FetchServerJsonNode ConnectManager::fetchLessonUrl(const char* lessonUid) {
    const std::string body = lmws::jsonBody(lmws::body::kFetchServer, {textOf(lessonUid)});
    return FetchServerJsonNode(performRequest(lmws::apiAddress(hostUrl(), lmws::path::kFetchServer),
                                              Body::Json, body, lessonRequestLimitMs()));
}

SIdJsonNode ConnectManager::getLessonSocket(const LessonListNode::Lesson& lesson,
                                            const char* server) {
    std::string name;
    std::string role;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        name = loadBaseInfo_.getData().name.toUrlEncodeString();
        role = textOf(loadBaseInfo_.getData().role.toString());
    }
    const SocketQueryNode query(name, mobile(), password(), textOf(lesson.uid.toString()),
                                textOf(lesson.type.toString()), role, kLastIndexNone,
                                kLastIndexNone, kEngineIoVersion, "polling", "");
    const std::string address = lmws::socketPollingAddress(textOf(server), query.toQueryString()) +
                                "&duration=" + std::to_string(lesson.duration) +
                                "&clientVersion=" + kClientVersion;
    LogDebug(kModule, "getLessSocketUrl = %s", address.c_str());
    const std::string reply = performRequest(address, Body::None, std::string(), lessonRequestLimitMs());
    LogInfo(kModule, "getLessSocketUrl json = %s", reply.c_str());
    SIdJsonNode node(reply);
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        // Ids are appended, not overwritten, so a reader holding an earlier pointer keeps its
        // string. This needs a container whose push_back leaves existing elements in place.
        socketIds_.push_back(textOf(node.getSID()));
        // The release store follows the push_back, so a thread that loads the pointer with acquire
        // sees a finished string.
        socketId_.store(&socketIds_.back(), std::memory_order_release);
    }
    return node;
}

// For the handshake reply alone: no folder is made, no slide cache loaded and no socket started.
SIdJsonNode ConnectManager::getLessonSocket(const LessonListNode::Lesson& lesson) {
    FetchServerJsonNode server = fetchLessonUrl(lesson.uid.toString());
    const std::string address = textOf(server.getData());
    return getLessonSocket(lesson, address.c_str());
}

// Gives an empty string for a server without an http or https scheme. Otherwise the query repeats
// the login and lesson values beside the handshake's session id.
std::string ConnectManager::buildWebSocketUrl(const std::string& server,
                                              const std::string& sessionId) {
    std::string scheme;
    std::string rest;
    if (!socketSchemeOf(server, scheme, rest)) return std::string();
    std::vector<char> channels(kChannelBufferSize, '\0');
    LoginConfig::getAudioChannelsAsString(channels.data(), kChannelBufferSize);
    std::string name;
    std::string role;
    LessonListNode::Lesson lesson;
    {
        std::lock_guard<std::mutex> lock(dataMutex_);
        name = loadBaseInfo_.getData().name.toUrlEncodeString();
        role = textOf(loadBaseInfo_.getData().role.toString());
        lesson = currentLesson_;
    }
    std::string url = scheme + rest;
    // toUrlEncodeString has already encoded the name; queryValue would escape its '%' again and
    // turn %20 into %2520.
    url += "/socket.io/?name=" + name;
    url += "&channel=" + queryValue(channels.data());
    url += "&mobile=" + queryValue(mobile());
    url += "&password=" + queryValue(password());
    url += "&lessonUID=" + queryValue(textOf(lesson.uid.toString()));
    url += "&lessonType=" + queryValue(textOf(lesson.type.toString()));
    url += "&role=" + queryValue(role);
    url += "&lastIndex=" + std::to_string(kLastIndexNone);
    url += "&lastMessageIndex=" + std::to_string(kLastIndexNone);
    url += "&EIO=" + std::to_string(kEngineIoVersion);
    url += "&transport=websocket&sid=" + queryValue(sessionId);
    url += "&duration=" + std::to_string(lesson.duration);
    url += "&clientVersion=";
    url += kClientVersion;
    return url;
}

// Gives 0 until the socket has been open once, and from then on kReconnectRequestLimit in
// milliseconds.
long ConnectManager::lessonRequestLimitMs() const {
    return socket_.hasBeenOpen() ? static_cast<long>(kReconnectRequestLimit.count()) : 0;
}

int ConnectManager::stopConnect() {
    {
        std::lock_guard<std::mutex> lock(connectStartMutex_);
        // Raised before the close: in the other order a waiting connect could pass its check and
        // start a socket after the close.
        connectGeneration_.fetch_add(1);
    }
    const int result = socket_.close();
    LogInfo(kModule, "enter stopConnect %d", result);
    return result;
}

int ConnectManager::reConnect() {
    LogInfo(kModule, "enter reConnect ConnectedStatus =%d", socket_.connectStatus());
    return 0;
}

// A socket still in kConnecting does not count as connected.
bool ConnectManager::isConnected() { return socket_.connectStatus() == WebSocketConnect::kOpen; }
