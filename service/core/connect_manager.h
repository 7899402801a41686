#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lesson_list_nodes.h"
#include "lesson_state_nodes.h"
#include "lmws_export.h"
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

    // ---- Inside the library ----

    // Queues item (may be null) on a pool queue, due delayMs from now, then
    // drops drained queues. Callers drop the returned owner at once.
    std::shared_ptr<WorkQueue> dispatchWorkItem(WorkItem* item, int delayMs);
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

    // Test seams.
    std::vector<std::shared_ptr<WorkQueue>> poolForTesting();
    void setPoolForTesting(std::vector<std::shared_ptr<WorkQueue>> pool);
    void setSweepPeriodForTesting(std::chrono::milliseconds period);
    void setPingUrlTimeoutForTesting(std::chrono::milliseconds timeout);

private:
    friend class QueuePoolCheckWorkItem;
    void runSweeper();
    void releaseIdleQueuesLocked();

    LMHttpRequestManager* http_ = nullptr;
    LoadBaseInfo loadBaseInfo_;
    LessonListNode lessonList_;
    std::string hostUrl_;
    std::string mobile_;
    std::string password_;
    bool recordLesson_ = false;
    std::unique_ptr<WorkQueue> ownQueue_;
    std::atomic<bool> running_{true};
    LessonListNode::Lesson currentLesson_;
    RecordLessonListNode::RecordLesson currentRecordLesson_;
    std::string userInfo_;
    std::string lessonInfo_;
    std::vector<std::shared_ptr<WorkQueue>> pool_;
    std::mutex poolMutex_;
    LoadLessonInfo lessonInfoReply_;
    std::string socketId_;
    std::atomic<bool> uploadCoursewareIdle_{true};
    std::string slideAddr_;

    // Guards the texts and flags above that pool threads read.
    mutable std::mutex dataMutex_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    std::atomic<long long> sweepPeriodMs_{kSweepPassPeriod.count()};
    std::atomic<long long> pingUrlTimeoutMs_{kPingUrlTimeout.count()};
};
