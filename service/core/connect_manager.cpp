/*
 * Keeps a small pool of work queues, makes blocking platform requests and holds the sign-in and
 * address texts they use. dispatchWorkItem puts an item on a pool queue, while a sweeper on the
 * manager's own queue drops queues that have run dry. Requests go through performRequest on the
 * calling thread, and parsers take the replies apart. dataMutex_ guards the texts and flags,
 * poolMutex_ the pool, and sweepMutex_ the sweeper's sleep. Destruction sets closing_ first, then
 * stops the sweeper, and joins the pool last.
 */
#include "connect_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "courseware_nodes.h"
#include "lm_http_request_manager.h"
#include "reply_parsers.h"
#include "request_address.h"
#include "websocket_log.h"

namespace {

constexpr const char* kModule = "ConnectManager";
constexpr const char* kDataFolderName = "TaviraData";

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// The roaming application-data folder: $APPDATA, else the XDG data home.
std::string applicationDataFolder() {
    // A variable that is set but empty counts as unset. With only HOME=/home/u the result is
    // /home/u/.local/share.
    if (const char* appData = getenv("APPDATA"); appData != nullptr && *appData != '\0')
        return appData;
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
    const char* home = getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share";
}

}  // namespace

// Trims the pool while the manager runs; lives on the manager's own queue.
class QueuePoolCheckWorkItem : public WorkItem {
public:
    explicit QueuePoolCheckWorkItem(ConnectManager* manager) : manager_(manager) {}
    // Returns only once the destructor clears running_, which is why it has a queue outside the
    // pool: there it would keep one of the six busy for good.
    void run() override { manager_->runSweeper(); }

private:
    ConnectManager* manager_;
};

ConnectManager::ConnectManager(const char* hostUrl)
    : hostUrl_(textOf(hostUrl)), ownQueue_(std::make_unique<WorkQueue>()) {
    http_ = LMHttpRequestManager::getInstance();
    // Started last, because runSweeper reads the pool and the sweep members from another thread at
    // once.
    ownQueue_->asyncRun(new QueuePoolCheckWorkItem(this));
}

ConnectManager::~ConnectManager() {
    // From here on transfers in flight end at their next progress call (a
    // tenth of a second at most) and new work is dropped, so no worker waits
    // on a server or on us.
    {
        // dispatchWorkItem tests closing_ under the same mutex, so after this block no item enters
        // the pool and no queue is added to it.
        std::lock_guard<std::mutex> lock(poolMutex_);
        closing_ = true;
    }
    listener_ = nullptr;
    socket_.shutdown();
    {
        // The sweeper tests running_ under this mutex before it sleeps. Without the lock the
        // change could fall between its test and its sleep, and the wake-up would be lost until
        // the period ran out.
        std::lock_guard<std::mutex> lock(sweepMutex_);
        running_ = false;
    }
    sweepWake_.notify_all();
    // Joins the sweeper before the pool it trims goes away.
    ownQueue_.reset();
    // The pool is taken out under its mutex and joined outside it: a worker
    // finishing its item may still call dispatchWorkItem, which takes it.
    std::vector<std::shared_ptr<WorkQueue>> pool;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        pool.swap(pool_);
    }
    for (std::shared_ptr<WorkQueue>& queue : pool) {
        if (!queue) continue;
        // A dispatch that chose this queue before closing_ holds it for a
        // moment; the queue must end here, on this thread, never on its own.
        while (queue.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue.reset();
    }
}

// Requests work on a copy of the address, so one already under way keeps the old host.
void ConnectManager::SetHostUrl(const char* hostUrl) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    hostUrl_ = textOf(hostUrl);
}

void ConnectManager::SetSildeAddr(const char* slideAddr) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    slideAddr_ = textOf(slideAddr);
}

void ConnectManager::SetIsRecordLesson(bool isRecordLesson) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    recordLesson_ = isRecordLesson;
}

void ConnectManager::setLoadInfo(const char* mobile, const char* password) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    mobile_ = textOf(mobile);
    password_ = textOf(password);
}

// These getters return the members themselves and take no lock. Code on pool threads reads locked
// copies instead, as currentLessonUid does.
const LoadBaseInfo& ConnectManager::getLoadBaseInfo() { return loadBaseInfo_; }
const LessonListNode& ConnectManager::getLessonList() const { return lessonList_; }
const LessonListNode::Lesson& ConnectManager::getCurrentLesson() const { return currentLesson_; }
const RecordLessonListNode::RecordLesson& ConnectManager::getCurrentRecordLesson() const {
    return currentRecordLesson_;
}
const char* ConnectManager::getSocktId() {
    // Acquire order lets a reader that sees the pointer also see the finished string, provided it
    // was published with release order. Null means no id yet.
    const std::string* id = socketId_.load(std::memory_order_acquire);
    return id ? id->c_str() : "";
}
bool ConnectManager::GetUploadCoursewareStatus() { return uploadCoursewareIdle_.load(); }

std::string ConnectManager::hostUrl() const {
    // The copy to return is made before the lock is released, so a setter cannot change the text
    // halfway through. The getters below rely on the same order.
    std::lock_guard<std::mutex> lock(dataMutex_);
    return hostUrl_;
}

std::string ConnectManager::slideAddr() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return slideAddr_;
}

std::string ConnectManager::mobile() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return mobile_;
}

std::string ConnectManager::password() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return password_;
}

bool ConnectManager::isRecordLesson() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    return recordLesson_;
}

std::string ConnectManager::currentLessonUid() const {
    std::lock_guard<std::mutex> lock(dataMutex_);
    // textOf copies the uid while the lock is still held, and turns a null into an empty text.
    return textOf(currentLesson_.uid.toString());
}

ConnectManager::DataFolder& ConnectManager::dataFolder() {
    static DataFolder folder;
    return folder;
}

std::string ConnectManager::getDataFolder() {
    DataFolder& folder = dataFolder();
    std::lock_guard<std::mutex> lock(folder.mutex);
    if (folder.path.empty()) {
        const std::string parent = applicationDataFolder();
        // Missing parents (an account without ~/.local/share) are made private,
        // as base folders of user data are; a failure shows at the first write.
        for (size_t slash = parent.find('/', 1); slash != std::string::npos;
             slash = parent.find('/', slash + 1))
            mkdir(parent.substr(0, slash).c_str(), 0700);
        // The loop leaves out the last part: for /home/u/.local/share it tries /home, /home/u and
        // /home/u/.local, and this call makes share. Folders that exist already just make mkdir
        // fail, which is ignored.
        mkdir(parent.c_str(), 0700);
        const std::string path = parent + "/" + kDataFolderName;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            LogError(kModule, "cannot create the data folder %s", path.c_str());
        // Set even when the folder could not be made, so later calls return this path without
        // trying again.
        folder.path = path + "/";
    }
    return folder.path;
}

// ---- Worker pool ----

std::shared_ptr<WorkQueue> ConnectManager::dispatchWorkItem(WorkItem* item, int delayMs) {
    std::shared_ptr<WorkQueue> chosen;
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        if (closing_) {
            // The item belongs to this method from the call on, so a refused one is deleted here.
            delete item;
            return nullptr;
        }
        // The last idle queue with nothing queued, in slot order.
        for (const auto& queue : pool_) {
            if (queue && queue->isIdleAndEmpty()) chosen = queue;
        }
        // Else refill the empty slots; the last new queue takes the item.
        if (!chosen) {
            // All empty slots are filled, not just one. The spare queues have run nothing yet, and
            // releaseIdleQueuesLocked keeps such queues, so they wait for the next items.
            for (auto& slot : pool_) {
                if (!slot) {
                    slot = std::make_shared<WorkQueue>();
                    chosen = slot;
                }
            }
        }
        if (!chosen) {
            if (pool_.size() < kMaxPoolQueues) {
                pool_.push_back(std::make_shared<WorkQueue>());
                chosen = pool_.back();
            } else {
                // All six queues are busy, so the item joins the first one's backlog. The slot
                // cannot be empty here, as the loop above would have refilled it.
                chosen = pool_.front();
            }
        }
        // Queued before the mutex is released; otherwise a sweep could find the queue idle and
        // drop it from the pool before the item arrives.
        if (item != nullptr) chosen->asyncDelayRun(item, delayMs);
    }
    // Takes poolMutex_ itself, which is not recursive, so it must come after the block above.
    releaseIdleQueues();
    return chosen;
}

void ConnectManager::releaseIdleQueues() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    releaseIdleQueuesLocked();
}

// The caller holds poolMutex_. Slots are emptied rather than erased, so the pool keeps its length
// and dispatchWorkItem fills the gaps.
void ConnectManager::releaseIdleQueuesLocked() {
    for (auto& slot : pool_) {
        // A dropped queue's worker is idle, so its join returns at once.
        if (slot && slot->isIdleAndEmpty() && slot->getHasRunItemCount() > 0)
            slot.reset();
    }
}

void ConnectManager::runSweeper() {
    for (long long pass = 0; running_; ++pass) {
        // At the default period of 100 ms, passes 0, 29 and 58 trim the pool, about one trim every
        // 2.9 seconds. The trim ends before sweepMutex_ is taken, so the two mutexes are not held
        // together.
        if (pass % kSweepEveryPasses == 0) releaseIdleQueues();
        std::unique_lock<std::mutex> lock(sweepMutex_);
        sweepWake_.wait_for(lock, std::chrono::milliseconds(sweepPeriodMs_.load()),
                            [this] { return !running_; });
    }
}

// ---- Requests ----

std::string ConnectManager::performRequest(const std::string& url, Body kind,
                                           const std::string& body, long timeoutMs,
                                           int* elapsedMs) {
    const int id = http_->createRequest();
    // Without a request the reply is empty and elapsedMs is left untouched, so callers set it
    // beforehand.
    if (id < 0) return std::string();
    http_->lockRequest(id);
    http_->resetRequest(id);
    http_->setRequestUrl(id, url);
    // Lets the destructor end this transfer through closing_. The request is removed before this
    // method returns, so the pointer is needed no longer than the call lasts.
    http_->setAbortFlag(id, &closing_);
    if (kind == Body::Json) http_->setJsonPost(id, body);
    if (kind == Body::Form) http_->setFormPost(id, body);
    if (timeoutMs > 0) http_->setTimeoutMs(id, timeoutMs);
    const int elapsed = http_->performRequest(id);
    if (elapsedMs != nullptr) *elapsedMs = elapsed;
    // Copied out before the request is unlocked and removed, since the id is given up after that.
    std::string reply = http_->getResponseJson(id);
    http_->unlockRequest(id);
    http_->removeRequest(id);
    return reply;
}

int ConnectManager::pingServer() {
    const std::string body = lmws::jsonBody(lmws::body::kPing, {mobile(), currentLessonUid()});
    int elapsed = 0;
    const std::string reply = performRequest(lmws::apiAddress(hostUrl(), lmws::path::kPing),
                                             Body::Json, body, 0, &elapsed);
    LogInfo(kModule, "ping server time = %d", elapsed);
    // Starts at -1 because 0 means success, which an empty reply must not look like.
    int code = -1;
    parseReplyCode(reply, code);
    return code == 0 ? elapsed : -1;
}

// Probes the given address instead of the manager's host, and returns the reply's code where
// pingServer returns a time. Its own limit, 5000 ms by default, bounds how long a dead address
// holds the caller.
int ConnectManager::pingURL(const char* address) {
    const std::string reply = performRequest(lmws::apiAddress(textOf(address), lmws::path::kPing),
                                             Body::None, std::string(), pingUrlTimeoutMs_.load());
    int code = -1;
    parseReplyCode(reply, code);
    LogInfo(kModule, "pingURL %s", reply.c_str());
    return code;
}

void ConnectManager::getIpInfo(std::string& out) {
    const std::string reply = performRequest(lmws::apiAddress(hostUrl(), lmws::path::kGetIsp));
    std::string city;
    std::string isp;
    std::string ip;
    parseIspReply(reply, city, isp, ip);
    // Both commas are written even around empty fields: a reply with only the city Oslo gives
    // "Oslo,,".
    out = city + "," + isp + "," + ip;
}

// Keeps no token: each call signs in again with the mobile and password set at that moment.
std::string ConnectManager::getAuthToken() {
    const std::string body = lmws::formBody(lmws::body::kOauthLogin, {mobile(), password()});
    const std::string reply =
        performRequest(lmws::apiAddress(hostUrl(), lmws::path::kOauthLogin), Body::Form, body);
    LogInfo(kModule, "getAuthToken Json = %s", reply.c_str());
    AuthTokenNode node(reply);
    // Copied into a string because node ends with this method.
    return textOf(node.accessToken.toString());
}

// Asks the slide storage, not the manager's host, so SetHostUrl has no effect on it.
void ConnectManager::requestConvertProgress(const std::string& hash, double& ratio, int& number) {
    const std::string reply =
        performRequest(lmws::slideListAddress(lmws::slideStorageAddress(), hash));
    parseConvertProgressReply(reply, ratio, number);
}
