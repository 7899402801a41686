// Downloads of ConnectManager: lesson files, courseware slides (with
// read-ahead and pruning of other lessons' folders), avatars and installers,
// all below the per-user data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "connect_manager.h"
#include "file.h"
#include "lm_http_request_manager.h"
#include "path_component.h"
#include "request_address.h"
#include "utilities.h"
#include "websocket_log.h"

namespace {

constexpr const char* kModule = "ConnectManager";
constexpr const char* kCoursewareFolder = "courseware";
constexpr const char* kAvatarFolder = "avatar";
constexpr const char* kInstallFolder = "install";

// Temporary names carry a number unique among the items of this process.
std::atomic<unsigned> gNextItemNumber{1};

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

long long fileSize(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

bool existsWithData(const std::string& path) { return fileSize(path) > 0; }

std::string slideFileName(const std::string& slideId, int slideNumber) {
    return slideId + "_" + intToString(slideNumber) + ".png";
}

// The part of an address after its last '/', usable as a file name; empty
// when it is not a single name ("", "..", an address ending in '/').
std::string fileNameOfAddress(const std::string& address) {
    const size_t slash = address.rfind('/');
    const std::string name = slash == std::string::npos ? address : address.substr(slash + 1);
    return lmws::isSingleComponent(name) ? name : std::string();
}

// One GET into path: true when the transfer succeeded with a usable status
// (the transfer manager removes what it wrote otherwise). It ends early when
// the manager goes away.
// deadlineMs: of monotonicMs(), 0 for none.
bool download(ConnectManager* manager, const std::string& address, const std::string& path,
              std::function<void(int)> progress = nullptr, long long deadlineMs = 0) {
    LMHttpRequestManager* http = LMHttpRequestManager::getInstance();
    const int id = http->createRequest();
    if (id < 0) return false;
    http->lockRequest(id);
    http->resetRequest(id);
    http->setRequestUrl(id, address);
    http->setAbortFlag(id, manager->transferAbortFlag());
    if (deadlineMs > 0) http->setDeadline(id, deadlineMs);
    if (progress) {
        http->enableProgress(id);
        http->setProgressCallback(id, std::move(progress));
    }
    const bool done = http->loadFile(id, path) == 0;
    http->unlockRequest(id);
    http->removeRequest(id);
    return done;
}

// Moves a finished temporary file onto target without ever replacing it, so
// concurrent loads of one slide leave exactly one whole file. The reported
// path: target, or empty when the download left no data.
std::string finishSlide(const std::string& temporary, const std::string& target) {
    if (fileSize(temporary) <= 0) {
        unlink(temporary.c_str());
        return std::string();
    }
    // link() fails when target exists: the first finisher wins.
    link(temporary.c_str(), target.c_str());
    unlink(temporary.c_str());
    return target;
}

// A name beside target for its download in progress, unique among the
// downloads of every process.
std::string temporaryNameFor(const std::string& target) {
    return target + "." + std::to_string(getpid()) + "-" + std::to_string(gNextItemNumber++) +
           ".tmp";
}

// Downloads address to a temporary name beside target and moves it onto
// target (replacing what was there) only when the transfer succeeded with
// data: the final name never holds a partial file. An empty reply, or a
// storage error document the transfer manager swallowed, is a failure.
bool downloadWhole(ConnectManager* manager, const std::string& address, const std::string& target,
                   std::function<void(int)> progress = nullptr) {
    const std::string temporary = temporaryNameFor(target);
    if (!download(manager, address, temporary, std::move(progress))) return false;
    if (fileSize(temporary) <= 0) {
        LogWarning(kModule, "download of %s brought no data", address.c_str());
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Downloads in progress by target path, for the whole process: a request for
// a file that is still arriving waits for that download and shares its
// outcome instead of fetching the file again or seeing half of it.
class DownloadFlights {
public:
    // Runs fetch for target unless another fetch of target runs; then waits
    // for that one (bounded by its own transfer limits) and returns its
    // result. A wait ends as a failure when the waiter's manager goes away.
    static bool once(const std::string& target, ConnectManager* manager,
                     const std::function<bool()>& fetch) {
        std::unique_lock<std::mutex> lock(mutex());
        auto running = flights().find(target);
        if (running != flights().end()) {
            const std::shared_ptr<Flight> flight = running->second;
            const std::atomic<bool>& abort = *manager->transferAbortFlag();
            while (!flight->done && !abort.load())
                wake().wait_for(lock, LMHttpRequestManager::kProgressPace);
            return flight->done && flight->ok;
        }
        auto flight = std::make_shared<Flight>();
        flights()[target] = flight;
        lock.unlock();
        const bool ok = fetch();
        lock.lock();
        flight->done = true;
        flight->ok = ok;
        flights().erase(target);
        wake().notify_all();
        return ok;
    }

private:
    struct Flight {
        bool done = false;
        bool ok = false;
    };
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::condition_variable& wake() {
        static std::condition_variable instance;
        return instance;
    }
    static std::map<std::string, std::shared_ptr<Flight>>& flights() {
        static std::map<std::string, std::shared_ptr<Flight>> instance;
        return instance;
    }
};

}  // namespace

class LoadAudioWorkItem : public WorkItem {
public:
    LoadAudioWorkItem(ConnectManager* manager, std::string lessonUid, std::string target,
                      std::string fileName, std::function<void(const char*, const char*)> callback)
        : manager_(manager), lessonUid_(std::move(lessonUid)), fileName_(std::move(fileName)),
          target_(std::move(target)), callback_(std::move(callback)) {}

    void run() override {
        const bool done = DownloadFlights::once(target_, manager_, [this] {
            return downloadWhole(manager_,
                                 lmws::lessonFileAddress(lmws::lessonFileStorageAddress(),
                                                         lessonUid_, fileName_, std::string()),
                                 target_);
        });
        if (callback_) callback_(fileName_.c_str(), done ? target_.c_str() : "");
    }

private:
    ConnectManager* manager_;
    std::string lessonUid_;
    std::string fileName_;
    std::string target_;
    std::function<void(const char*, const char*)> callback_;
};

class LoadSlideWorkItem : public WorkItem {
public:
    using Callback = std::function<void(const char*, unsigned int, const char*)>;
    LoadSlideWorkItem(Callback callback, ConnectManager* manager, std::string target,
                      std::string lessonKey, std::string slideId, unsigned int position, bool notify)
        : callback_(std::move(callback)), manager_(manager), lessonKey_(std::move(lessonKey)),
          target_(std::move(target)), slideId_(std::move(slideId)), position_(position),
          notify_(notify), number_(gNextItemNumber++) {}

    void run() override {
        const int slideNumber =
            manager_->getSlidAddrByPos(slideId_.c_str(), static_cast<int>(position_));
        const std::string temporary = target_ + "." + std::to_string(number_) + ".tmp";
        std::string reported = target_;
        if (!existsWithData(target_)) {
            // The primary address and the fallback share one bound: a stalled
            // storage must not cost the page two.
            const long long deadline = monotonicMs() + LMHttpRequestManager::requestDeadline().count();
            if (download(manager_,
                         lmws::slideImageAddress(lmws::slideStorageAddress(), slideId_, slideNumber),
                         temporary, nullptr, deadline)) {
                reported = finishSlide(temporary, target_);
            } else {
                reported = loadFromFallback(temporary, slideNumber, deadline);
            }
        }
        if (notify_ && callback_) callback_(lessonKey_.c_str(), position_, reported.c_str());
    }

private:
    std::string loadFromFallback(const std::string& temporary, int slideNumber, long long deadline) {
        // An empty leftover target is cleared; a whole one another item
        // finished meanwhile stays.
        if (fileSize(target_) == 0) unlink(target_.c_str());
        unlink(temporary.c_str());
        download(manager_,
                 lmws::slideImageFallbackAddress(manager_->slideAddr(), slideId_, slideNumber),
                 temporary, nullptr, deadline);
        return finishSlide(temporary, target_);
    }

    Callback callback_;
    ConnectManager* manager_;
    std::string lessonKey_;
    std::string target_;
    std::string slideId_;
    unsigned int position_;
    bool notify_;
    unsigned number_;
};

class LoadSlidesWorkItem : public WorkItem {
public:
    using Callback = std::function<void(const char*, unsigned int, const char*)>;
    LoadSlidesWorkItem(Callback callback, ConnectManager* manager, std::string folder,
                       std::string lessonKey, std::string slideId, unsigned int count)
        : callback_(std::move(callback)), manager_(manager), lessonKey_(std::move(lessonKey)),
          folder_(std::move(folder)), slideId_(std::move(slideId)), count_(count),
          number_(gNextItemNumber++) {}

    void run() override {
        const std::string temporary = folder_ + "." + std::to_string(number_) + ".tmp";
        // A manager going away aborts each transfer; the rest are not started.
        for (unsigned int n = 0; n < count_ && !manager_->transferAbortFlag()->load(); ++n) {
            const int slideNumber = manager_->getSlidAddrByPos(slideId_.c_str(), static_cast<int>(n));
            const std::string target = folder_ + slideFileName(slideId_, slideNumber);
            std::string reported = target;
            if (!existsWithData(target)) {
                if (!download(
                        manager_, lmws::slideImageAddress(lmws::slideStorageAddress(), slideId_, slideNumber),
                        temporary))
                    continue;  // a failed slide is not reported
                reported = finishSlide(temporary, target);
            }
            if (callback_) callback_(lessonKey_.c_str(), n + 1, reported.c_str());
        }
    }

private:
    Callback callback_;
    ConnectManager* manager_;
    std::string lessonKey_;
    std::string folder_;
    std::string slideId_;
    unsigned int count_;
    unsigned number_;
};

class LoadAvatarWorkItem : public WorkItem {
public:
    LoadAvatarWorkItem(std::function<void(const char*)> callback, ConnectManager* manager,
                       std::string target, std::string address)
        : callback_(std::move(callback)), manager_(manager), target_(std::move(target)),
          address_(std::move(address)) {}

    void run() override {
        const bool done = DownloadFlights::once(target_, manager_, [this] {
            // Another request may have finished it since this one was queued:
            // only whole files ever stand under the final name.
            return fileSize(target_) >= 0 || downloadWhole(manager_, address_, target_);
        });
        if (callback_) callback_(done ? target_.c_str() : "");
    }

private:
    std::function<void(const char*)> callback_;
    ConnectManager* manager_;
    std::string target_;
    std::string address_;
};

class LoadInstallPackageWorkItem : public WorkItem {
public:
    using Callback = std::function<void(ConnectManager::_LoadFileStatus, int, const char*)>;
    LoadInstallPackageWorkItem(Callback callback, ConnectManager* manager, std::string target,
                               std::string address)
        : callback_(std::move(callback)), manager_(manager), target_(std::move(target)),
          address_(std::move(address)) {}

    void run() override {
        const bool done = DownloadFlights::once(target_, manager_, [this] {
            return downloadWhole(manager_, address_, target_,
                                 [this](int percent) { onProgress(percent); });
        });
        if (!callback_) return;
        if (done) callback_(ConnectManager::LOAD_FILE_DONE, 100, target_.c_str());
        else callback_(ConnectManager::LOAD_FILE_FAILED, 100, "");
    }

    void onProgress(int percent) {
        if (callback_) callback_(ConnectManager::LOAD_FILE_PROGRESS, percent, target_.c_str());
    }

private:
    Callback callback_;
    ConnectManager* manager_;
    std::string target_;
    std::string address_;
};

// ---- Operations ----

std::string ConnectManager::lessonFolder(const std::string& lessonKey) {
    const std::string courseware = getDataFolder() + kCoursewareFolder;
    mkdir(courseware.c_str(), 0755);
    const std::string folder = courseware + "/" + lessonKey;
    mkdir(folder.c_str(), 0755);
    return folder + "/";
}

void ConnectManager::pruneLessonFolders(const std::string& lessonKey) {
    const std::string courseware = getDataFolder() + kCoursewareFolder;
    const std::string keep = courseware + "/" + lessonKey;
    std::vector<File> entries;
    File::getFiles(courseware, entries, false);
    for (File& entry : entries) {
        const std::string& path = entry.getFileName();
        // Folders are listed with their full path (links never are).
        if (path.find('/') == std::string::npos || path == keep) continue;
        File::removeDir(path);
    }
}

int ConnectManager::loadAudioFile(const char* fileName,
                                  std::function<void(const char*, const char*)> callback) {
    const std::string name = textOf(fileName);
    const std::string uid = currentLessonUid();
    if (!lmws::isSingleComponent(name) || !lmws::isSingleComponent(uid)) {
        LogWarning(kModule, "loadAudioFile refuses the name %s of lesson %s", name.c_str(),
                   uid.c_str());
        if (callback) callback(name.c_str(), "");
        return 0;
    }
    const std::string folder = lessonFolder(uid);
    dispatchWorkItem(new LoadAudioWorkItem(this, uid, folder + name, name, std::move(callback)), 0);
    return 0;
}

int ConnectManager::loadSlide(const char* slideId, unsigned int position,
                              std::function<void(const char*, unsigned int, const char*)> callback,
                              int readAhead) {
    const std::string id = textOf(slideId);
    const std::string key = isRecordLesson()
                                ? textOf(getCurrentRecordLesson().uid.toString())
                                : currentLessonUid();
    if (!lmws::isSingleComponent(key) || !lmws::isSingleComponent(id)) {
        LogWarning(kModule, "loadSlide refuses slide %s of lesson %s", id.c_str(), key.c_str());
        if (callback) callback(key.c_str(), position, "");
        return 0;
    }
    const std::string folder = getDataFolder() + kCoursewareFolder + "/" + key + "/";
    auto targetOf = [&](unsigned int at) {
        return folder + slideFileName(id, getSlidAddrByPos(id.c_str(), static_cast<int>(at)));
    };
    const std::string target = targetOf(position);
    if (existsWithData(target)) {
        if (callback) callback(key.c_str(), position, target.c_str());
    } else {
        lessonFolder(key);
        dispatchWorkItem(new LoadSlideWorkItem(callback, this, target, key, id, position, true), 0);
    }
    pruneLessonFolders(key);
    for (int i = 1; i <= readAhead; ++i) {
        const unsigned int at = position + static_cast<unsigned int>(i);
        const std::string ahead = targetOf(at);
        if (!existsWithData(ahead))
            dispatchWorkItem(new LoadSlideWorkItem(callback, this, ahead, key, id, at, false), 0);
    }
    return 0;
}

int ConnectManager::loadSlides(const char* slideId, unsigned int count,
                               std::function<void(const char*, unsigned int, const char*)> callback) {
    const std::string id = textOf(slideId);
    const std::string uid = currentLessonUid();
    if (!lmws::isSingleComponent(uid) || !lmws::isSingleComponent(id)) {
        LogWarning(kModule, "loadSlides refuses slide %s of lesson %s", id.c_str(), uid.c_str());
        return 0;
    }
    const std::string folder = lessonFolder(uid);
    pruneLessonFolders(uid);
    dispatchWorkItem(new LoadSlidesWorkItem(std::move(callback), this, folder, uid, id, count), 0);
    return 0;
}

int ConnectManager::loadAvatar(const char* address, std::function<void(const char*)> callback) {
    const std::string from = textOf(address);
    const std::string name = fileNameOfAddress(from);
    if (from.empty() || name.empty()) {
        if (callback) callback("");
        return -1;
    }
    const std::string folder = getDataFolder() + kAvatarFolder;
    const std::string target = folder + "/" + name;
    if (fileSize(target) >= 0) {
        if (callback) callback(target.c_str());
        return 0;
    }
    mkdir(folder.c_str(), 0755);
    dispatchWorkItem(new LoadAvatarWorkItem(std::move(callback), this, target, from), 0);
    return 0;
}

int ConnectManager::loadInstallPackage(
    const char* address, std::function<void(_LoadFileStatus, int, const char*)> callback) {
    const std::string from = textOf(address);
    if (from.empty()) return -1;
    const std::string name = fileNameOfAddress(from);
    if (name.empty()) {
        // Reported, so that a waiting updater does not wait for ever.
        if (callback) callback(LOAD_FILE_FAILED, 100, "");
        return -1;
    }
    const std::string folder = getDataFolder() + kInstallFolder;
    const std::string target = folder + "/" + name;
    mkdir(folder.c_str(), 0755);
    unlink(target.c_str());  // an earlier installer of the same name; never a folder
    dispatchWorkItem(new LoadInstallPackageWorkItem(std::move(callback), this, target, from), 0);
    return 0;
}
