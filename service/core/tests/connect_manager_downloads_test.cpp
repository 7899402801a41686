#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "request_fixture.h"
#include "connect_manager_testing.h"
#include "lm_http_request_manager_testing.h"

namespace {

using requesttest::eventually;
using requesttest::Handoff;
using requesttest::PlatformRequestTest;

// What one slide callback delivered, together with the thread it ran on. The thread tells an
// answer given inside the call from one given by a worker.
struct Slide {
    std::string key;
    unsigned position = 0;
    std::string path;
    std::thread::id thread;
};

// The folder helpers return paths ending in "/", so file names are appended to them directly.
class DownloadTest : public PlatformRequestTest {
protected:
    std::string data() { return folder_.path() + "/TaviraData/"; }
    std::string lessonDir() { return data() + "courseware/demo-lesson-1/"; }
    // Names in a folder that look like temporary downloads.
    int temporaries(const std::string& folder) {
        std::vector<File> entries;
        File::getFiles(folder, entries, false);
        int count = 0;
        for (File& entry : entries) {
            const std::string& name = entry.getFileName();
            // The length test comes first because size() - 4 would wrap for a shorter name and
            // make compare throw. The result adds 0 or 1.
            count += name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
        }
        return count;
    }
    Slide loadSlide(const char* id, unsigned position, int readAhead = 0) {
        // A path of "none" means no callback came, which differs from "", the path of a failed
        // load. The callback copies its pointers into strings, so nothing depends on how long they
        // live.
        Handoff<Slide> result;
        EXPECT_EQ(manager_->loadSlide(id, position,
                                      [&](const char* key, unsigned at, const char* path) {
                                          result.put({key, at, path, std::this_thread::get_id()});
                                      },
                                      readAhead),
                  0);
        return result.take().value_or(Slide{"none", 0, "none", {}});
    }
    // The largest file in folder (any name), -1 when there is none.
    long long largestFile(const std::string& folder) {
        std::vector<File> entries;
        File::getFiles(folder, entries, false);
        // -1 means no file and 0 an empty one, so a result above 0 shows that bytes have arrived,
        // whatever temporary name they are stored under.
        long long largest = -1;
        for (File& entry : entries) {
            struct stat info {};
            const std::string path = folder + entry.getFileName();
            if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                largest = std::max<long long>(largest, info.st_size);
        }
        return largest;
    }
    // The body goes out in four pieces 60 ms apart, which keeps a transfer running for about a
    // fifth of a second so that a test can watch it.
    void slowReply(const std::string& path, const std::string& body, int times = 1) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["body"] = body;
        scripted["chunks"] = 4;
        scripted["chunkDelayMs"] = 60;
        scripted["times"] = times;
        ASSERT_TRUE(standin_.script(scripted));
    }
};

TEST_F(DownloadTest, SlidesComeFromStorageThenFromDiskWithReadAhead) {
    // Position and slide number differ, so the test shows that the number names both the storage
    // file and the local one: position 0 is slide-3.png and h1_3.png.
    const std::vector<int> addrs{3, 4, 5};
    manager_->addSlideLocalCache("h1", "", "H", true, const_cast<std::vector<int>*>(&addrs));
    standin_.putStorageFile("slides/h1/slide-3.png", "PNG3");
    standin_.putStorageFile("slides/h1/slide-4.png", "PNG4");

    const Slide first = loadSlide("h1", 0, 1);
    // The key handed back is the lesson's uid, not the id of the slide set.
    EXPECT_EQ(first.key, "demo-lesson-1");
    EXPECT_EQ(first.position, 0u);
    EXPECT_EQ(first.path, lessonDir() + "h1_3.png");
    // A slide that has to be fetched is reported from another thread; one found on disk is
    // reported inside the call, as checked further down.
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_EQ(testsupport::readFile(first.path), "PNG3");
    // The read-ahead slide arrives without a callback of its own.
    ASSERT_TRUE(eventually([&] { return testsupport::readFile(lessonDir() + "h1_4.png") == "PNG4"; }));

    // On disk: answered at once on the calling thread, nothing requested.
    ASSERT_TRUE(standin_.reset());
    const Slide again = loadSlide("h1", 1, 0);
    EXPECT_EQ(again.path, lessonDir() + "h1_4.png");
    EXPECT_EQ(again.thread, std::this_thread::get_id());
    EXPECT_EQ(standin_.requests().size(), 0u);
    EXPECT_EQ(temporaries(lessonDir()), 0);

    // A position without a number in the cache names the slide by itself.
    standin_.putStorageFile("slides/h1/slide-7.png", "PNG7");
    // The set has three numbers, so getAddrByPos hands position 7 back as the number.
    EXPECT_EQ(loadSlide("h1", 7).path, lessonDir() + "h1_7.png");
}

TEST_F(DownloadTest, FailedSlidesTryTheFallbackAndLeaveNothingBehind) {
    // The fallback is asked for at this address, here the same server as the storage.
    manager_->SetSildeAddr(standin_.baseUrl().c_str());
    struct Case {
        const char* name;
        const char* slide;       // stand-in answer for the slide: "404", "error-doc"
        const char* fallback;    // body of the fallback, or null for its 404
        bool reported;
    };
    const Case cases[] = {
        {"404 then fallback", "404", "FALLBACK", true},
        {"404 twice", "404", nullptr, false},
        {"error document", "error-doc", nullptr, false},
    };
    int position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A position of its own for each case, so a file saved by an earlier case cannot answer
        // from disk. The set has no record in the cache, so position 1 asks for slide-1.png.
        ++position;
        const std::string slidePath = "/storage/slides/h2/slide-" + std::to_string(position) + ".png";
        // For "404" nothing is scripted, as the storage has no such file. The error document
        // arrives as an ordinary body, so it has to be recognised by its content.
        if (std::string(c.slide) == "error-doc") {
            Json::Value scripted;
            scripted["path"] = slidePath;
            scripted["body"] = "<?xml version=\"1.0\"?>\n<Error>\n  <Code>NoSuchKey</Code>\n</Error>\n";
            ASSERT_TRUE(standin_.script(scripted));
        }
        if (c.fallback != nullptr) scriptBody("/api/helpers/getOssImage", c.fallback);
        const Slide slide = loadSlide("h2", position);
        const std::string target = lessonDir() + "h2_" + std::to_string(position) + ".png";
        EXPECT_EQ(slide.path, c.reported ? target : "");
        if (c.reported) EXPECT_EQ(testsupport::readFile(target), c.fallback);
        else EXPECT_FALSE(testsupport::exists(target));
        EXPECT_EQ(temporaries(lessonDir()), 0);
    }
    const Json::Value fallbacks = standin_.requests("/api/helpers/getOssImage");
    ASSERT_GE(fallbacks.size(), 1u);
    // The fallback receives the set and file name as they are, with the slash not encoded.
    EXPECT_EQ(fallbacks[0]["rawQuery"].asString(), "ossUrl=h2/slide-1.png");
}

TEST_F(DownloadTest, ASlidesPrimaryAndFallbackShareOneBound) {
    // The stall period stays 30 s; the bound, shortened to 1.5 s, is all a
    // silent storage and a silent fallback get together.
    HttpLimitsTesting::setRequestDeadline(std::chrono::milliseconds(1500));
    manager_->SetSildeAddr(standin_.baseUrl().c_str());
    // Both addresses accept the request and stay silent, so no status or error can end the load;
    // only the deadline can.
    for (const char* path : {"/storage/slides/h2/slide-1.png", "/api/helpers/getOssImage"}) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["hang"] = true;
        scripted["times"] = 0;
        ASSERT_TRUE(standin_.script(scripted));
    }
    const auto start = std::chrono::steady_clock::now();
    const Slide slide = loadSlide("h2", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slide.path, "");
    // Far below one stall period, let alone two; room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_FALSE(testsupport::exists(lessonDir() + "h2_1.png"));
    EXPECT_EQ(temporaries(lessonDir()), 0);
}

TEST_F(DownloadTest, ConcurrentLoadsOfOneSlideEndWithOneWholeFile) {
    const std::string body(4000, 'x');
    // Two slow replies are prepared, so the test holds whether the loads share one request or send
    // one each.
    slowReply("/storage/slides/h3/slide-0.png", body, 2);
    Handoff<std::string> first;
    Handoff<std::string> second;
    manager_->loadSlide("h3", 0, [&](const char*, unsigned, const char* path) { first.put(path); }, 0);
    manager_->loadSlide("h3", 0, [&](const char*, unsigned, const char* path) { second.put(path); }, 0);
    // The final name never shows a partial file.
    const std::string target = lessonDir() + "h3_0.png";
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Watches the final name while the transfers run. A file of the wrong size ends the loop and
    // stays in seen, so the check below reports its size. The deadline keeps a missing callback
    // from looping forever.
    while (std::chrono::steady_clock::now() < deadline && first.calls() + second.calls() < 2) {
        if (testsupport::exists(target)) {
            seen = testsupport::readFile(target);
            if (seen.size() != body.size()) break;
        }
    }
    const auto a = first.take();
    const auto b = second.take();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, target);
    EXPECT_EQ(*b, target);
    // Empty is allowed: both callbacks may arrive before the loop ever catches the file.
    EXPECT_TRUE(seen.empty() || seen == body) << seen.size();
    EXPECT_EQ(testsupport::readFile(target), body);
    EXPECT_EQ(temporaries(lessonDir()), 0);
}

TEST_F(DownloadTest, OtherLessonsFoldersArePrunedAndBadNamesRefused) {
    // The folder gets three neighbours of the current lesson: another lesson's folder, a loose
    // file and a link. Loading a slide prunes the first and must keep the loose file and what the
    // link points to.
    const std::string courseware = data() + "courseware/";
    File::makeDir(data());
    File::makeDir(courseware);
    File::makeDir(courseware + "old-lesson");
    testsupport::writeFile(courseware + "old-lesson/a_1.png", "old");
    testsupport::writeFile(courseware + "stray.txt", "kept");
    // A link to a folder elsewhere is not followed.
    testsupport::TempDir outside;
    testsupport::writeFile(outside.path() + "/precious", "p");
    // A removal that went through this link would delete the file outside the courseware folder.
    ASSERT_EQ(symlink(outside.path().c_str(), (courseware + "link").c_str()), 0);

    standin_.putStorageFile("slides/h4/slide-0.png", "P");
    EXPECT_EQ(loadSlide("h4", 0).path, lessonDir() + "h4_0.png");
    EXPECT_FALSE(testsupport::exists(courseware + "old-lesson"));
    EXPECT_TRUE(testsupport::exists(courseware + "stray.txt"));
    EXPECT_TRUE(testsupport::exists(outside.path() + "/precious"));

    // These ids would leave the lesson's folder or name no file in it. The refusal comes on the
    // calling thread with an empty path.
    for (const char* id : {"../h4", "a/b", "", ".."}) {
        const Slide refused = loadSlide(id, 0);
        EXPECT_EQ(refused.path, "") << id;
        EXPECT_EQ(refused.thread, std::this_thread::get_id());
    }
    LessonListNode::Lesson escaping = requesttest::demoLesson();
    // As a folder name ".." would lead out of the courseware folder. The slide is already on disk
    // from above, so the empty path comes from the lesson's uid, and the last check shows that the
    // real lesson's folder was not pruned.
    escaping.uid = "..";
    ConnectManagerTesting::setCurrentLesson(*manager_, escaping);
    EXPECT_EQ(loadSlide("h4", 0).path, "");
    EXPECT_TRUE(testsupport::exists(lessonDir() + "h4_0.png"));
}

TEST_F(DownloadTest, LoadSlidesReportsFromOneAndSkipsFailures) {
    standin_.putStorageFile("slides/h5/slide-0.png", "A");
    standin_.putStorageFile("slides/h5/slide-2.png", "C");
    // The reports are written by the callback on another thread while the test reads them, so both
    // sides take this mutex.
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> reports;
    EXPECT_EQ(manager_->loadSlides("h5", 3, [&](const char*, unsigned number, const char* path) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(number, path);
    }), 0);
    // Three requests for two reports: the missing middle slide is asked for as well, but its
    // failure is not reported.
    ASSERT_TRUE(eventually([&] { return standin_.requests().size() == 3; }));
    // The third slide is the item's last: after its report nothing follows.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !reports.empty() && reports.back().first == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(reports.size(), 2u);
    // Reports count from 1 and file names from 0, so report 1 belongs to h5_0.png and report 3 to
    // h5_2.png.
    EXPECT_EQ(reports[0], std::make_pair(1u, lessonDir() + "h5_0.png"));
    EXPECT_EQ(reports[1], std::make_pair(3u, lessonDir() + "h5_2.png"));
    EXPECT_EQ(temporaries(lessonDir()), 0);
}

TEST_F(DownloadTest, AvatarsAndAudioFiles) {
    standin_.putStorageFile("avatars/face.png", "FACE");
    const std::string address = standin_.storageUrl() + "avatars/face.png";
    Handoff<std::string> path;
    EXPECT_EQ(manager_->loadAvatar(address.c_str(), [&](const char* p) { path.put(p); }), 0);
    // The local name is the last part of the address.
    EXPECT_EQ(path.take().value_or("none"), data() + "avatar/face.png");
    EXPECT_EQ(testsupport::readFile(data() + "avatar/face.png"), "FACE");

    const std::string missing = standin_.storageUrl() + "avatars/none.png";
    EXPECT_EQ(manager_->loadAvatar(missing.c_str(), [&](const char* p) { path.put(p); }), 0);
    EXPECT_EQ(path.take().value_or("none"), "");
    EXPECT_FALSE(testsupport::exists(data() + "avatar/none.png"));

    // No file name can be taken from these: an empty address, one ending in "/" and one whose last
    // part is "..". The call returns -1 and still gives the callback an empty path.
    for (const std::string& bad : {std::string(), standin_.storageUrl(), standin_.baseUrl() + "/.."}) {
        EXPECT_EQ(manager_->loadAvatar(bad.c_str(), [&](const char* p) { path.put(p); }), -1) << bad;
        EXPECT_EQ(path.take().value_or("none"), "") << bad;
    }

    standin_.putStorageFile("lessons/demo-lesson-1/talk.mp3", "MP3");
    Handoff<std::pair<std::string, std::string>> audio;
    auto loadAudio = [&](const char* name) {
        EXPECT_EQ(manager_->loadAudioFile(name, [&](const char* n, const char* p) {
            audio.put({n, p});
        }), 0);
        return audio.take().value_or(std::make_pair(std::string("none"), std::string("none")));
    };
    EXPECT_EQ(loadAudio("talk.mp3"), std::make_pair(std::string("talk.mp3"), lessonDir() + "talk.mp3"));
    EXPECT_EQ(testsupport::readFile(lessonDir() + "talk.mp3"), "MP3");
    // The storage address of an audio file carries an empty t parameter.
    EXPECT_EQ(onlyRequest("/storage/lessons/demo-lesson-1/talk.mp3")["rawQuery"].asString(), "t=");
    EXPECT_EQ(loadAudio("gone.mp3").second, "");
    EXPECT_FALSE(testsupport::exists(lessonDir() + "gone.mp3"));
    // A refused audio name differs from a refused avatar address: the call still returns 0, and
    // only the empty path tells of the failure.
    EXPECT_EQ(loadAudio("../x.mp3").second, "");
}

TEST_F(DownloadTest, InstallerReportsProgressThenDoneOrOneFailure) {
    using Status = ConnectManager::_LoadFileStatus;
    struct Call {
        Status status;
        int percent;
        std::string text;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    Handoff<int> finished;
    // Progress calls are only recorded; finished is filled by the final status, so take() waits
    // through the whole download.
    auto record = [&](Status status, int percent, const char* text) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({status, percent, text});
        if (status != ConnectManager::LOAD_FILE_PROGRESS) finished.put(0);
    };
    const std::string target = data() + "install/setup.bin";
    File::makeDir(data());
    File::makeDir(data() + "install");
    // An installer from before stands under the same name, so the test can see when it is removed.
    testsupport::writeFile(target, "an older installer");
    const std::string body(200000, 'i');
    slowReply("/storage/install/setup.bin", body);
    const std::string address = standin_.storageUrl() + "install/setup.bin";
    {
        // Every pool worker busy: the download waits behind them, so what the
        // call itself did shows before the transfer begins.
        std::promise<void> release;
        // Shared, because every blocked worker waits for the same release.
        std::shared_future<void> released = release.get_future().share();
        struct Blocked : WorkItem {
            explicit Blocked(std::shared_future<void> until) : until_(std::move(until)) {}
            void run() override { until_.wait(); }
            std::shared_future<void> until_;
        };
        std::vector<std::shared_ptr<WorkQueue>> busy;
        // Declared after busy and so destroyed before it: the workers are let go before the vector
        // drops its queues. The same destructor lets the waiting download start when the block
        // ends.
        struct ReleaseOnExit {
            std::promise<void>& release;
            ~ReleaseOnExit() { release.set_value(); }
        } releaser{release};
        // One blocking item for each queue the pool may have, so no free worker is left to take
        // the download.
        for (size_t i = 0; i < ConnectManager::kMaxPoolQueues; ++i) {
            busy.push_back(std::make_shared<WorkQueue>());
            busy.back()->asyncRun(new Blocked(released));
        }
        ConnectManagerTesting::setPool(*manager_, busy);
        EXPECT_EQ(manager_->loadInstallPackage(address.c_str(), record), 0);
        EXPECT_FALSE(testsupport::exists(target));  // the earlier file goes first
    }
    ASSERT_TRUE(finished.take());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // At least one progress call has to come before the final one.
        ASSERT_GE(calls.size(), 2u);
        int last = 0;
        for (size_t i = 0; i + 1 < calls.size(); ++i) {
            EXPECT_EQ(calls[i].status, ConnectManager::LOAD_FILE_PROGRESS);
            // The percentage may repeat but never falls, and the progress calls already carry the
            // target path.
            EXPECT_GE(calls[i].percent, last);
            EXPECT_LE(calls[i].percent, 100);
            EXPECT_EQ(calls[i].text, target);
            last = calls[i].percent;
        }
        EXPECT_EQ(calls.back().status, ConnectManager::LOAD_FILE_DONE);
        EXPECT_EQ(calls.back().percent, 100);
        EXPECT_EQ(calls.back().text, target);
        calls.clear();
    }
    EXPECT_EQ(testsupport::readFile(target), body);

    const std::string closed = "https://127.0.0.1:" + std::to_string(platformstandin::closedPort()) + "/x.bin";
    // Three ways to fail: a file the storage lacks, an HTML page sent with a 404, and a port
    // nobody listens on, which gives no HTTP status at all.
    for (const std::string& failing : {standin_.storageUrl() + "install/none.bin",
                                       standin_.baseUrl() + "/special/html-404", closed}) {
        EXPECT_EQ(manager_->loadInstallPackage(failing.c_str(), record), 0) << failing;
        ASSERT_TRUE(finished.take());
        std::lock_guard<std::mutex> lock(mutex);
        // Progress ticks may come before the error status is known; one failure ends it.
        ASSERT_GE(calls.size(), 1u) << failing;
        for (size_t i = 0; i + 1 < calls.size(); ++i)
            EXPECT_EQ(calls[i].status, ConnectManager::LOAD_FILE_PROGRESS);
        EXPECT_EQ(calls.back().status, ConnectManager::LOAD_FILE_FAILED);
        // A failure ends at 100 percent as success does, so a caller must tell them apart by the
        // status or the empty text.
        EXPECT_EQ(calls.back().percent, 100);
        EXPECT_EQ(calls.back().text, "");
        calls.clear();
    }
    EXPECT_FALSE(testsupport::exists(data() + "install/none.bin"));
    EXPECT_FALSE(testsupport::exists(data() + "install/html-404"));

    EXPECT_EQ(manager_->loadInstallPackage("", record), -1);
    EXPECT_EQ(manager_->loadInstallPackage((standin_.baseUrl() + "/").c_str(), record), -1);
    // A refused address reports a final status too, besides the -1 returned.
    ASSERT_TRUE(finished.take());
}

// What the three kinds of single-file download hand their caller.
struct Outcome {
    bool done = false;      // the caller was told
    std::string path;       // the path given, "" on failure
};

class WholeFileTest : public DownloadTest {
protected:
    // The tests also use the values as numbers in file names, so Audio gives "cut1.png".
    enum Kind { Avatar, Audio, Installer };
    // Folder and storage path of a file of kind named name.
    std::string folderOf(Kind kind) {
        // Audio files belong to the lesson and lie in its folder beside the slides; avatars and
        // installers have folders of their own, shared by all lessons.
        return kind == Avatar ? data() + "avatar/" : kind == Audio ? lessonDir() : data() + "install/";
    }
    std::string storagePath(Kind kind, const std::string& name) {
        return kind == Audio ? "/storage/lessons/demo-lesson-1/" + name : "/storage/files/" + name;
    }
    // Brings the three callbacks to one result. For an installer only the two final statuses
    // count, and progress is passed over. done stays false if no callback came, which an empty
    // path alone could not show.
    Outcome load(Kind kind, const std::string& name) {
        Handoff<std::string> result;
        const std::string address = standin_.baseUrl() + storagePath(kind, name);
        switch (kind) {
            case Avatar:
                manager_->loadAvatar(address.c_str(), [&](const char* path) { result.put(path); });
                break;
            case Audio:
                manager_->loadAudioFile(name.c_str(),
                                        [&](const char*, const char* path) { result.put(path); });
                break;
            case Installer:
                manager_->loadInstallPackage(
                    address.c_str(), [&](ConnectManager::_LoadFileStatus status, int, const char* text) {
                        if (status == ConnectManager::LOAD_FILE_DONE) result.put(text);
                        if (status == ConnectManager::LOAD_FILE_FAILED) result.put("");
                    });
                break;
        }
        const auto path = result.take();
        return {path.has_value(), path.value_or("")};
    }
};

TEST_F(WholeFileTest, AnErrorDocumentOrAnEmptyReplyIsAFailedDownload) {
    // Kept in a variable of the test because the table below holds pointers into it.
    const std::string errorDocument =
        "<?xml version=\"1.0\"?>\n<Error>\n  <Code>NoSuchKey</Code>\n</Error>\n";
    const struct {
        const char* name;
        Kind kind;
        const char* body;
    } cases[] = {
        {"avatar, error document", Avatar, errorDocument.c_str()},
        {"avatar, empty", Avatar, ""},
        {"audio, error document", Audio, errorDocument.c_str()},
        {"audio, empty", Audio, ""},
        {"installer, error document", Installer, errorDocument.c_str()},
        {"installer, empty", Installer, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each case, so no case can meet a file of an earlier one.
        const std::string name = "f" + std::to_string(n++) + ".bin";
        // Both bodies come as normal replies, so the download has to be judged by what was
        // received: an error document or nothing at all.
        scriptBody(storagePath(c.kind, name), c.body);
        const Outcome outcome = load(c.kind, name);
        EXPECT_TRUE(outcome.done);
        EXPECT_EQ(outcome.path, "");
        EXPECT_FALSE(testsupport::exists(folderOf(c.kind) + name));
        EXPECT_EQ(temporaries(folderOf(c.kind)), 0);
    }
}

TEST_F(WholeFileTest, ADownloadThatStopsMidBodyLeavesNothingUnderTheFinalName) {
    // Two seconds: room for the test to see the partial file on a loaded machine.
    HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                      std::chrono::milliseconds(2000));
    const std::string body(100000, 'z');
    for (Kind kind : {Avatar, Audio, Installer}) {
        SCOPED_TRACE(kind);
        const std::string name = "cut" + std::to_string(kind) + ".png";
        Json::Value scripted;
        scripted["path"] = storagePath(kind, name);
        scripted["body"] = body;
        // The server sends 20000 of the 100000 bytes and then goes silent, so the shortened stall
        // limit is what ends the transfer.
        scripted["stallAfterBytes"] = 20000;
        ASSERT_TRUE(standin_.script(scripted));
        Outcome outcome;
        // load() blocks until the callback, so it runs on its own thread while this one watches
        // the folder.
        std::thread loading([&] { outcome = load(kind, name); });
        // Part of the file has arrived, but never under its final name.
        EXPECT_TRUE(eventually([&] { return largestFile(folderOf(kind)) > 0; }));
        EXPECT_FALSE(testsupport::exists(folderOf(kind) + name));
        // outcome is written by the other thread and may be read only after the join.
        loading.join();
        EXPECT_TRUE(outcome.done);
        EXPECT_EQ(outcome.path, "");
        EXPECT_FALSE(testsupport::exists(folderOf(kind) + name));
        EXPECT_EQ(temporaries(folderOf(kind)), 0);

        // Nothing half is served from the cache afterwards: the next request fetches it whole.
        if (kind == Avatar) {
            // The storage now has the whole file under the same name. Had the cut one been kept as
            // the avatar, it would be served here and the sizes would differ.
            standin_.putStorageFile("files/" + name, body);
            const Outcome again = load(kind, name);
            EXPECT_EQ(again.path, folderOf(kind) + name);
            EXPECT_EQ(testsupport::readFile(again.path), body);
        }
    }
}

TEST_F(WholeFileTest, ARequestForAFileStillArrivingWaitsForIt) {
    // Two seconds: room for the test to see the partial file on a loaded machine.
    HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                      std::chrono::milliseconds(2000));
    const std::string body(100000, 'w');
    for (const bool arrives : {true, false}) {
        SCOPED_TRACE(arrives ? "the first download succeeds" : "the first download stops");
        const std::string name = arrives ? "whole.png" : "cut.png";
        const std::string address = standin_.storageUrl() + "files/" + name;
        Json::Value scripted;
        scripted["path"] = "/storage/files/" + name;
        scripted["body"] = body;
        if (arrives) {
            // Five pieces 150 ms apart leave over half a second for the second call to arrive in
            // the middle, and each pause stays well under the two-second limit.
            scripted["chunks"] = 5;
            scripted["chunkDelayMs"] = 150;
        } else {
            scripted["stallAfterBytes"] = 20000;
        }
        ASSERT_TRUE(standin_.script(scripted));
        // What each caller finds under the path it is given, when it is given it.
        Handoff<std::string> first;
        Handoff<std::string> second;
        // The file is read inside the callback, so the test sees what the caller would find at
        // that moment. An empty path becomes "failed".
        auto reader = [](Handoff<std::string>& to) {
            return [&to](const char* path) {
                to.put(*path != '\0' ? testsupport::readFile(path) : std::string("failed"));
            };
        };
        manager_->loadAvatar(address.c_str(), reader(first));
        // The second call starts only when bytes of the first are on disk, so it meets a download
        // in progress, not one still queued or already finished.
        ASSERT_TRUE(eventually([&] { return largestFile(data() + "avatar/") > 0; }));
        manager_->loadAvatar(address.c_str(), reader(second));
        const auto a = first.take();
        const auto b = second.take();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, arrives ? body : "failed");
        EXPECT_EQ(*b, arrives ? body : "failed");
        if (arrives) {
            // One request for two callers: the second was given the file the first one fetched.
            EXPECT_EQ(standin_.requests("/storage/files/" + name).size(), 1u);
        }
        EXPECT_EQ(temporaries(data() + "avatar/"), 0);
    }
}

TEST_F(WholeFileTest, TheFileSizeLimitFailsTheDownloadInsteadOfEndingTheProcess) {
    // 2 << 20 is 2097152 bytes, four times the 512 KiB limit set below, so writing must fail
    // partway. The file is handed to the storage before the limit applies.
    const std::string body(2 << 20, 'L');
    standin_.putStorageFile("files/big.bin", body);
    rlimit previous {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // Only the soft limit is lowered, since a process may raise it again up to the hard one. Going
    // over it raises SIGXFSZ, whose default action ends the process, so the download must turn it
    // into a failed write.
    limited.rlim_cur = 512 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Outcome outcome = load(Installer, "big.bin");
    // Restored before the checks, because the limit holds for the whole process and would also hit
    // other files the test run writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.path, "");
    EXPECT_FALSE(testsupport::exists(folderOf(Installer) + "big.bin"));
    EXPECT_EQ(temporaries(folderOf(Installer)), 0);
    // Under the limit again, the same download succeeds.
    EXPECT_EQ(load(Installer, "big.bin").path, folderOf(Installer) + "big.bin");
}

TEST_F(DownloadTest, MissingParentsOfTheDataFolderAreCreated) {
    standin_.putStorageFile("avatars/face.png", "FACE");
    const std::string address = standin_.storageUrl() + "avatars/face.png";
    const std::string home = folder_.path() + "/home";
    // Only the home folder itself is made. The folders below it, and those named by the other two
    // variables, are missing and must be created level by level, as for "appdata/deep/er".
    File::makeDir(home);
    const struct {
        const char* name;
        const char* appData;
        const char* xdgDataHome;
        std::string expected;
    } cases[] = {
        {"APPDATA", "appdata/deep/er", nullptr, folder_.path() + "/appdata/deep/er/TaviraData/"},
        {"XDG_DATA_HOME", nullptr, "xdg/data", folder_.path() + "/xdg/data/TaviraData/"},
        {"HOME without ~/.local/share", nullptr, nullptr, home + "/.local/share/TaviraData/"},
    };
    // Copied into a string because the pointer from getenv may not survive the setenv calls below.
    const std::string savedHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are removed first so that a value from the case before cannot decide this one. HOME
        // is set in all three cases, so the first two also show that the other variables go before
        // it.
        unsetenv("APPDATA");
        unsetenv("XDG_DATA_HOME");
        if (c.appData) setenv("APPDATA", (folder_.path() + "/" + c.appData).c_str(), 1);
        if (c.xdgDataHome) setenv("XDG_DATA_HOME", (folder_.path() + "/" + c.xdgDataHome).c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        // The data folder is remembered once found; without this reset the later cases would get
        // the first one's path.
        ConnectManagerTesting::resetDataFolder();
        EXPECT_EQ(manager_->getDataFolder(), c.expected);
        Handoff<std::string> path;
        manager_->loadAvatar(address.c_str(), [&](const char* p) { path.put(p); });
        EXPECT_EQ(path.take().value_or("none"), c.expected + "avatar/face.png");
        EXPECT_EQ(testsupport::readFile(c.expected + "avatar/face.png"), "FACE");
    }
    setenv("HOME", savedHome.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
