#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "courseware_nodes.h"
#include "handshake_nodes.h"
#include "lesson_list_nodes.h"
#include "lesson_state_nodes.h"
#include "lmws_export.h"
#include "slide_local_cache.h"
#include "update_info_node.h"
#include "websocket_connect.h"
#include "work_queue.h"

class LMHttpRequestManager;

// The service library's façade: sign-in, platform requests and the lesson's
// signalling connection. Exported operations and synchronous requests run on
// the caller's thread (the UI thread of the client); each asynchronous request
// runs as a work item on one of at most six pool workers and calls back there.
class LMWS_API ConnectManager {
public:
    static constexpr size_t kMaxPoolQueues = 6;
    static constexpr std::chrono::milliseconds kSweepPassPeriod{100};
    // The sweeper trims the pool on pass 0 and every 29th pass after it.
    static constexpr int kSweepEveryPasses = 29;
    static constexpr std::chrono::milliseconds kPingUrlTimeout{5000};
    // Each request of a lesson's re-connection (lesson server, handshake) may
    // take this long: on a link still down an attempt ends soon and the next
    // loss report starts another.
    static constexpr std::chrono::milliseconds kReconnectRequestLimit{4000};

    // Owner type of a courseware tree; a folder's own number is passed as it was received.
    enum _GetDocmentType { GET_DOCMENT_LM_TREE = 1000400, GET_DOCMENT_MY_TREE = 1000401 };
    // Status of the installer download.
    enum _LoadFileStatus {
        LOAD_FILE_START = 0,
        LOAD_FILE_PROGRESS = 1,
        LOAD_FILE_DONE = 2,
        LOAD_FILE_FAILED = -2,
    };
    enum _UploadFileType {
        UPLOAD_COURSEWARE = 0,
        UPLOAD_LESSON_IMAGE = 1,
        UPLOAD_VOICE = 2,
        UPLOAD_AUDIO_EVENT = 3,
        UPLOAD_CLIENT_LOG = 4,
        UPLOAD_MP4 = 5,
        UPLOAD_DEVICE_IMAGE = 6,
        UPLOAD_VIDEO = 7,
    };
    enum _UploadFileStatus {
        UPLOAD_STATUS_START = 0,
        UPLOAD_STATUS_PROGRESS = 1,
        UPLOAD_STATUS_DONE = 2,
        UPLOAD_STATUS_CONVERT_BEGIN = 3,
        UPLOAD_STATUS_CONVERTING = 4,
        UPLOAD_STATUS_CONVERT_DONE = 5,
        UPLOAD_STATUS_CONVERT_FAILED = -1,
        UPLOAD_STATUS_FAILED = -2,
    };
    // (type, status, percent, UTF-8 text, lesson uid), on the upload's pool worker.
    using UploadCallback =
        std::function<void(int, _UploadFileStatus, unsigned int, const char*, const char*)>;
    static constexpr std::chrono::milliseconds kConvertPollPeriod{3000};

    explicit ConnectManager(const char* hostUrl);
    ~ConnectManager();
    ConnectManager(const ConnectManager&) = delete;
    ConnectManager& operator=(const ConnectManager&) = delete;

    void SetHostUrl(const char* hostUrl);
    void SetSildeAddr(const char* slideAddr);
    void SetIsRecordLesson(bool isRecordLesson);
    void setLoadInfo(const char* mobile, const char* password);

    // References stay valid for the manager's life; a later reply of the same
    // kind overwrites what they show.
    const LoadBaseInfo& getLoadBaseInfo();
    const LessonListNode& getLessonList() const;
    const LessonListNode::Lesson& getCurrentLesson() const;
    const RecordLessonListNode::RecordLesson& getCurrentRecordLesson() const;
    const char* getSocktId();
    bool GetUploadCoursewareStatus();

    // Synchronous requests on the caller's thread.
    // Milliseconds of the round trip when the platform answers code 0, else -1.
    int pingServer();
    // The reply's code for address + "/api/load-balancing/ping", -1 without one.
    int pingURL(const char* address);
    // "city,isp,ip" as the platform sees the client; ",," when nothing usable came back.
    void getIpInfo(std::string& out);

    // Account and lesson requests: each runs on a pool worker and calls back
    // there once. The basic info, the lesson list and the lesson info replies
    // are kept in the manager; a reply that does not parse resets them.
    void loadBaseInfo(std::function<void(const LoadBaseInfo&)> callback);
    void loadLessonList(std::function<void(const LessonListNode&)> callback);
    void reqLessonInfo(std::function<void(int)> callback);
    void ReqCloseLesson(std::function<void(const CloseLessonInfo&)> callback);
    int checkEndedList(std::function<void(const EndedListNode&)> callback);
    int startDeductPoints(std::function<void(int)> callback);
    int uploadUserAction(const char* action, std::function<void(int)> callback);
    int getUpdateInfo(std::function<void(const UpdateInfoNode&)> callback);
    int openDebugLesson(std::function<void(const char*)> callback);

    // Courseware library, comments, sharing and help.
    int getDocments(_GetDocmentType ownerType, int parentId,
                    std::function<void(const DocmentsNode&)> callback);
    int selectDocments(int* ids, const char** names, unsigned int count,
                       std::function<void(const SelectDocResultNode&)> callback);
    void addTeacherComment(int clientScore, const char* lessonContent, const char* clientContent,
                           std::function<void(const LessonCommentResultNode&)> callback);
    void addStudentComment(int lessonScore, int clientScore, const char* lessonContent,
                           const char* clientContent,
                           std::function<void(const LessonCommentResultNode&)> callback);
    void ShareWareCourse(std::function<void(const ShareCourseWareResultNode&)> callback);
    void requestOnlineHelp(std::function<void(int, const char*)> callback, const char* pictureName,
                           const char* question, const char* questionDesc);

    // The lesson's slide cache; null texts count as empty.
    bool isSlideVisible(const char* slideId);
    void addSlideLocalCache(const char* slideId, const char* slideTeacherDocId,
                            const char* slideFileName, bool visible, std::vector<int>* slideAddrs);
    int getSlidPosByAddr(const char* slideId, int addr);
    int getSlidAddrByPos(const char* slideId, int pos);
    const char* getSlideFileName(const char* slideId);

    // Downloads below the data folder; names from addresses, the platform or
    // the peer are used only as single file names, and an HTTP error status
    // is a failed download that leaves nothing on disk. A file arrives under
    // a temporary name and is moved into place only when whole; a request for
    // a file still arriving waits for that download.
    int loadAudioFile(const char* fileName, std::function<void(const char*, const char*)> callback);
    int loadSlide(const char* slideId, unsigned int position,
                  std::function<void(const char*, unsigned int, const char*)> callback,
                  int readAhead);
    int loadSlides(const char* slideId, unsigned int count,
                   std::function<void(const char*, unsigned int, const char*)> callback);
    int loadAvatar(const char* address, std::function<void(const char*)> callback);
    int loadInstallPackage(const char* address,
                           std::function<void(_LoadFileStatus, int, const char*)> callback);

    // Uploads; a courseware upload then polls its conversion until it ends.
    int uploadFile(_UploadFileType type, const char* path, UploadCallback callback,
                   const int& width, const int& height, int parentId);
    int uploadAudioRecordFile(const char* lessonUid, const char* path, UploadCallback callback);

    // The lesson's signalling connection. The listener is lent, never owned;
    // null clears it. startConnect(bool) only queues: the two requests and the
    // socket open run on a pool worker.
    int setConnectInfo(const char* userInfo, const char* lessonInfo);
    int setRecordConnectInfo(const char* recordInfo);
    void setWebSockectListener(WebSocketConnect::WebSockectListener* listener);
    int startConnect(bool isReconnect);
    int startConnect(const LessonListNode::Lesson& lesson, bool isReconnect);
    int stopConnect();
    int reConnect();
    bool isConnected();
    // Synchronous: the lesson server, and the engine.io polling handshake with it.
    FetchServerJsonNode fetchLessonUrl(const char* lessonUid);
    SIdJsonNode getLessonSocket(const LessonListNode::Lesson& lesson, const char* server);
    SIdJsonNode getLessonSocket(const LessonListNode::Lesson& lesson);

    // Frames of the lesson's socket. Each result says whether the frame was
    // handed to the open socket (0 / true) or not (-1 / false).
    enum _AudioOperatorType {
        AUDIO_OPERATOR_UPLOAD = 0,
        AUDIO_OPERATOR_PLAY = 1,
        AUDIO_OPERATOR_PAUSE = 2,
        AUDIO_OPERATOR_DRAGTIME = 3,
        AUDIO_OPERATOR_CLOSE = 4,
    };
    enum _VideoOperatorType {
        VIDEO_OPERATOR_UPLOAD = 0,
        VIDEO_OPERATOR_PLAY = 1,
        VIDEO_OPERATOR_PAUSE = 2,
        VIDEO_OPERATOR_DRAGTIME = 3,
        VIDEO_OPERATOR_CLOSE = 4,
    };
    int joinRoom();
    int goDebugLesson(const char* uid);
    int sendWebRTCMessage(const WebRTCMessageNode& node);
    // The callback gets the deduction's code, only when the start frame went out.
    void startLesson(std::function<void(int)> callback);
    void endLesson();
    int supportAudioRecord();
    bool sendChatMessage(const char* text);
    bool sendMessage(const char* text);
    bool sendWhiteBoardData(const WhiteBoardDataAction& action);
    void sendAudioStatus(const std::string& fileName, _AudioOperatorType operation,
                         double dragtime);
    void sendVideoStatus(const std::string& fileName, _VideoOperatorType operation,
                         double dragtime, const int& width, const int& height);
    // Queues the report; true when it was queued (it is sent only if the
    // socket is open when it runs).
    bool sendDevices(const SendDeviceNode& node);

    // ---- Inside the library ----

    // Queues item (may be null) on a pool queue, due delayMs from now, then
    // drops drained queues. Callers drop the returned owner at once. While the
    // manager is being destroyed the item is deleted unrun and null returned.
    std::shared_ptr<WorkQueue> dispatchWorkItem(WorkItem* item, int delayMs);
    // Set when destruction begins: transfers of this manager end at their next
    // progress call (see LMHttpRequestManager::setAbortFlag).
    const std::atomic<bool>* transferAbortFlag() const { return &closing_; }
    // Drops every queue that is idle, has nothing queued and has run an item.
    void releaseIdleQueues();
    // Signs in anew; the access token, empty when the sign-in failed.
    std::string getAuthToken();
    // Conversion progress of a document from its slide list; both 0 when unknown.
    void requestConvertProgress(const std::string& hash, double& ratio, int& number);
    // The per-user data folder "<application data>/TaviraData/", created on
    // first use and fixed for the process.
    std::string getDataFolder();

    // The request sequence shared by every platform request: one transfer on
    // the calling thread; the reply from its first '{', empty on failure.
    enum class Body { None, Form, Json };
    std::string performRequest(const std::string& url, Body kind = Body::None,
                               const std::string& body = std::string(), long timeoutMs = 0,
                               int* elapsedMs = nullptr);

    // Copies of the members that work items read on pool threads; setters on
    // the caller's thread may change them at any time.
    std::string hostUrl() const;
    std::string slideAddr() const;
    std::string mobile() const;
    std::string password() const;
    bool isRecordLesson() const;
    std::string currentLessonUid() const;
    LessonListNode::Lesson currentLessonCopy() const;
    LoadBaseInfo::Data baseInfoData() const;
    LoadLessonInfo::Data lessonInfoData() const;

    // Stored replies, parsed in place under the data lock; the references are
    // the members that the getters return.
    const LoadBaseInfo& storeBaseInfoReply(const std::string& reply);
    const LessonListNode& storeLessonListReply(const std::string& reply);
    int storeLessonInfoReply(const std::string& reply);

    SlideLocalCache& slideLocalCache() { return slideCache_; }

    // Which style of document request the platform answers: -1 unknown, 0 the
    // form style, 1 the JSON style. Shared by every manager of the process.
    static int documentRequestStyle();
    static void setDocumentRequestStyle(int style);

    // P/courseware/<lessonKey>/, created when missing.
    std::string lessonFolder(const std::string& lessonKey);
    // Removes every lesson folder below P/courseware but the key's.
    void pruneLessonFolders(const std::string& lessonKey);
    void setUploadCoursewareIdle(bool idle);
    int convertPollDelayMs() const;

    // Shows a courseware set on both whiteboards: "!load-slides" and
    // "!switch-slide" are sent and handed to the listener's onWhiteBoardData.
    void sendLoadSlides(const std::string& slideId, const std::string& name, int pageCount,
                        int pageIndex, double ratio);
    // The socket address of a lesson server: https gives wss, http gives ws;
    // empty for any other scheme.
    std::string buildWebSocketUrl(const std::string& server, const std::string& sessionId);
    // The whole connect on the calling thread: the result of WebSocketConnect::startConnect.
    int startConnect_l(bool isReconnect);
    WebSocketConnect& webSocketConnect() { return socket_; }

private:
    // Tests reach the pool, shorten periods and time-outs, set the current
    // lesson and compute the data folder anew (connect_manager_testing.h).
    friend struct ConnectManagerTesting;
    // The per-user data folder, fixed for the process once computed.
    struct DataFolder {
        std::mutex mutex;
        std::string path;
    };
    static DataFolder& dataFolder();
    friend class QueuePoolCheckWorkItem;
    friend class StartConnectWorkItem;
    friend class ConnectFailureReportWorkItem;
    friend class SendDevicesWorkItem;
    int startConnect_l(bool isReconnect, unsigned generation);
    // A socket address and the keep-alive periods its handshake gave.
    struct LessonSocket {
        std::string address;
        int pingInterval = 0;
        int pingTimeout = 0;
    };
    // Opens the socket unless stopConnect came after the connect was queued;
    // the periods are taken only by a connect that is not refused for a live one.
    int connectSocket(const LessonSocket& target, bool isReconnect, unsigned generation);
    // Folders, slide cache, lesson server and handshake.
    LessonSocket prepareLessonConnect();
    // The time limit of a lesson connect request; 0 (the transfer's own
    // limits) for the lesson's first connection.
    long lessonRequestLimitMs() const;
    void runSweeper();
    void releaseIdleQueuesLocked();

    LMHttpRequestManager* http_ = nullptr;
    WebSocketConnect socket_;
    LoadBaseInfo loadBaseInfo_;
    LessonListNode lessonList_;
    std::string hostUrl_;
    std::string mobile_;
    std::string password_;
    bool recordLesson_ = false;
    std::unique_ptr<WorkQueue> ownQueue_;
    std::atomic<bool> running_{true};
    // Destruction has begun; guarded by poolMutex_ where the pool is concerned.
    std::atomic<bool> closing_{false};
    LessonListNode::Lesson currentLesson_;
    RecordLessonListNode::RecordLesson currentRecordLesson_;
    std::string userInfo_;
    std::string lessonInfo_;
    std::atomic<WebSocketConnect::WebSockectListener*> listener_{nullptr};
    // Bumped by stopConnect: connects queued before it are dropped.
    std::atomic<unsigned> connectGeneration_{0};
    // Makes a connect's generation check and its start one step, so that a
    // stopConnect falls before the check or after the start (which it closes).
    std::mutex connectStartMutex_;
    // The generation (plus one) of the connect attempt under way, 0 for none:
    // loss reports come every second and start no second attempt beside it.
    std::atomic<unsigned> attemptGeneration_{0};
    std::vector<std::shared_ptr<WorkQueue>> pool_;
    std::mutex poolMutex_;
    SlideLocalCache slideCache_;
    LoadLessonInfo lessonInfoReply_;
    // Every socket id the handshakes gave, kept for the manager's life: the
    // id is handed out as a bare pointer and read on other threads, so a new
    // handshake adds a string and publishes it instead of rewriting one.
    std::deque<std::string> socketIds_;
    std::atomic<const std::string*> socketId_{nullptr};
    std::atomic<bool> uploadCoursewareIdle_{true};
    std::string slideAddr_;

    // Guards the texts and flags above that pool threads read.
    mutable std::mutex dataMutex_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    std::atomic<long long> sweepPeriodMs_{kSweepPassPeriod.count()};
    std::atomic<long long> pingUrlTimeoutMs_{kPingUrlTimeout.count()};
    std::atomic<long long> convertPollMs_{kConvertPollPeriod.count()};
};
