#include "connect_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "file.h"
#include "lm_http_request_manager.h"
#include "platform_standin.h"
#include "test_support.h"
#include "websocket_log.h"
#include "connect_manager_testing.h"
#include "file_testing.h"
#include "lm_http_request_manager_testing.h"
#include "websocket_log_testing.h"

namespace {

using namespace std::chrono_literals;
using platformstandin::PlatformStandin;

// Work items that block until the test opens the gate.
class Gate {
public:
    // Opening is final: items that arrive later pass without blocking. The flag is set under the
    // mutex, so a worker between its check and its sleep cannot miss the wake-up.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        wake_.notify_all();
    }
    // Runs on a worker. It counts the start before blocking, so a start count of n means that n
    // workers have really taken an item and not just been given one.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        // One condition variable serves the blocked workers and the test thread alike, so all are
        // woken and each checks its own condition.
        wake_.notify_all();
        wake_.wait(lock, [this] { return open_; });
        ++finished_;
        wake_.notify_all();
    }
    // Waits for at least that many starts in total, counted over the gate's whole life. False
    // means that 30 seconds went by, usually because an item sits behind a blocked one.
    bool waitStarted(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, 30s, [&] { return started_ >= count; });
    }
    // A finish is counted while the worker is still inside wait() and holds the mutex. After true
    // is returned, a worker may thus still be leaving the gate.
    bool waitFinished(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, 30s, [&] { return finished_ >= count; });
    }

private:
    // Guards the flag and both counters below.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
    int started_ = 0;
    int finished_ = 0;
};

// Opens the gate when a test ends, also on a failed assertion, before the
// queues whose workers wait in it are joined.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

// Counts a queue's waits for work. A new queue reads as busy for a moment
// while its worker starts; once it waited it reads as idle until given work.
// Outlives the manager, which may hold the queue.
struct QueueWaits : WorkQueue::WorkQueueIdleListener {
    // Atomic because the queue reports from its own thread while the test reads the count.
    std::atomic<int> count{0};
    void onQueueIdle() override { ++count; }
    void onQueueBusy() override {}
};

// Keeps a worker busy for as long as the gate is shut. The gate is borrowed, so it has to outlive
// every queue that holds such an item.
class GatedItem : public WorkItem {
public:
    explicit GatedItem(Gate* gate) : gate_(gate) {}
    void run() override { gate_->wait(); }

private:
    Gate* gate_;
};

// Gives a queue a completed item, which is what marks it as used, without keeping its worker busy.
class NoopItem : public WorkItem {
public:
    void run() override {}
};

// The limit only ends a failing test; it is generous for a loaded machine.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    // The condition is tested before the deadline, so one that already holds succeeds at once. It
    // is called again about every 2 ms and may therefore run many times, which matters if it has
    // side effects.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A dropped queue leaves an empty slot behind, so the size of the pool says nothing about live
// queues: a pool of {null, queue} has size 2 and counts as 1.
size_t liveQueues(ConnectManager& manager) {
    size_t live = 0;
    for (const auto& queue : ConnectManagerTesting::pool(manager)) live += queue ? 1 : 0;
    return live;
}

TEST(ConnectManagerPoolTest, BurstGrowsThePoolToSixAndQueuesTheRestOnTheFirstSlot) {
    Gate gate;  // outlives the manager, whose workers may still be inside it
    ConnectManager manager("https://127.0.0.1:1");
    // Locals are destroyed in reverse order: the gate opens here first, and only then does the
    // manager join its workers.
    OpenOnExit opener{gate};
    std::vector<std::shared_ptr<WorkQueue>> chosen;
    for (int i = 0; i < 10; ++i) {
        chosen.push_back(manager.dispatchWorkItem(new GatedItem(&gate), 0));
        // Each busy worker has taken its item before the next dispatch.
        if (i < 6) {
            // Items 6 to 9 are not waited for. They lie behind the blocked item of the first slot
            // and cannot start until the gate opens, so waiting here would run into the time
            // limit.
            ASSERT_TRUE(gate.waitStarted(i + 1));
        }
        EXPECT_LE(liveQueues(manager), ConnectManager::kMaxPoolQueues);
    }
    const auto pool = ConnectManagerTesting::pool(manager);
    ASSERT_EQ(pool.size(), 6u);
    // New queues are added at the end: item i creates slot i and is given to it.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(chosen[i], pool[i]) << i;
    // With six busy queues no slot is free or may be added, so the remaining four all go to slot
    // 0.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(chosen[i], pool[0]) << i;
    chosen.clear();

    gate.open();
    // Ten and not six: the four items queued on the first slot must run too before the pool can
    // drain.
    ASSERT_TRUE(gate.waitFinished(10));
    // Drained queues that did work leave with the next dispatch.
    ASSERT_TRUE(eventually([&] {
        // A null item trims the pool without adding work. It is repeated because a worker that has
        // just left the gate may still read as busy. One live queue is allowed, as the dispatch
        // itself returns one.
        manager.dispatchWorkItem(nullptr, 0);
        return liveQueues(manager) <= 1;
    }));
}

// Back to back, as a burst of downloads comes: a new queue whose worker is
// just taking its item is busy, so each of six items gets a worker of its own.
TEST(ConnectManagerPoolTest, SixItemsDispatchedBackToBackGetSixQueues) {
    // Whether a new worker has taken its item yet is a matter of timing, so a single round could
    // pass by luck. Each round starts with its own gate and manager.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Gate gate;  // outlives the manager, whose workers may still be inside it
        ConnectManager manager("https://127.0.0.1:1");
        OpenOnExit opener{gate};
        std::set<std::shared_ptr<WorkQueue>> chosen;
        // The set merges equal queues, so two items sharing one would leave fewer than six
        // entries. There is no wait between the dispatches, unlike in the burst test.
        for (int i = 0; i < 6; ++i) chosen.insert(manager.dispatchWorkItem(new GatedItem(&gate), 0));
        ASSERT_EQ(chosen.size(), 6u);
        ASSERT_TRUE(gate.waitStarted(6)) << "an item waits behind another";
    }
}

TEST(ConnectManagerPoolTest, TheLastIdleQueueInSlotOrderIsChosen) {
    Gate gate;  // outlives the manager, whose workers may still be inside it
    // Declared before the manager because the pool will hold queues that report to these
    // listeners.
    QueueWaits waits0, waits2;
    ConnectManager manager("https://127.0.0.1:1");
    auto busy = std::make_shared<WorkQueue>();
    // Declared after the busy queue as well, so a failed assertion opens the gate before that
    // queue's last owner can go.
    OpenOnExit opener{gate};
    busy->asyncRun(new GatedItem(&gate));
    ASSERT_TRUE(gate.waitStarted(1));
    auto idle0 = std::make_shared<WorkQueue>(&waits0);
    auto idle2 = std::make_shared<WorkQueue>(&waits2);
    ASSERT_TRUE(eventually([&] { return waits0.count > 0 && waits2.count > 0; }));
    // Slots 0 and 2 are idle and slot 1 is busy. Neither idle queue has run an item, so the trim
    // keeps both, and the choice of slot 2 shows that a later idle slot wins over an earlier one.
    ConnectManagerTesting::setPool(manager, {idle0, busy, idle2});
    EXPECT_EQ(manager.dispatchWorkItem(new NoopItem, 0), idle2);
    gate.open();
}

TEST(ConnectManagerPoolTest, EmptySlotsAreRefilledAndTheLastNewQueueIsChosen) {
    Gate gate;  // outlives the manager, whose workers may still be inside it
    ConnectManager manager("https://127.0.0.1:1");
    auto busy0 = std::make_shared<WorkQueue>();
    auto busy2 = std::make_shared<WorkQueue>();
    OpenOnExit opener{gate};
    busy0->asyncRun(new GatedItem(&gate));
    busy2->asyncRun(new GatedItem(&gate));
    ASSERT_TRUE(gate.waitStarted(2));
    // No queue in this pool is idle, which forces the dispatch to create new ones. Both gaps are
    // filled, though a single item is waiting.
    ConnectManagerTesting::setPool(manager, {busy0, nullptr, busy2, nullptr});
    // The item stays in its queue, which the next trim would drop once it ran.
    const auto chosen = manager.dispatchWorkItem(new GatedItem(&gate), 0);
    const auto pool = ConnectManagerTesting::pool(manager);
    // Still four slots: gaps are filled in place before the pool grows towards its limit of six.
    ASSERT_EQ(pool.size(), 4u);
    ASSERT_TRUE(pool[1] && pool[3]);
    EXPECT_EQ(chosen, pool[3]);
    gate.open();
}

TEST(ConnectManagerPoolTest, QueuesThatDidWorkAreDroppedAndFreshOnesStay) {
    QueueWaits freshWaits;
    ConnectManager manager("https://127.0.0.1:1");
    auto used = std::make_shared<WorkQueue>();
    used->asyncRun(new NoopItem);
    // Both conditions are needed. The item may be counted while the queue still reads as busy, and
    // a busy queue is not dropped.
    ASSERT_TRUE(eventually([&] { return used->getHasRunItemCount() == 1 && used->isIdle(); }));
    auto fresh = std::make_shared<WorkQueue>(&freshWaits);
    ASSERT_TRUE(eventually([&] { return freshWaits.count > 0; }));
    // Watches the queue without owning it, so expiry proves that the queue was really destroyed
    // and not only taken out of its slot.
    std::weak_ptr<WorkQueue> usedWatch = used;
    ConnectManagerTesting::setPool(manager, {used, fresh});
    // Gives up the test's own reference; otherwise the watch could not expire when the pool lets
    // go.
    used.reset();

    // The next dispatch drops the drained queue and keeps the unused one.
    manager.dispatchWorkItem(nullptr, 0);
    {
        // The snapshot shares ownership of the queues. The block ends it here, or it would keep
        // the fresh queue alive while the sweeper is tested below.
        const auto pool = ConnectManagerTesting::pool(manager);
        EXPECT_FALSE(pool[0]);
        EXPECT_EQ(pool[1], fresh);
        EXPECT_TRUE(usedWatch.expired());
    }

    // With no request coming, the sweeper drops it (passes shortened here).
    manager.dispatchWorkItem(new NoopItem, 0);
    // A count of exactly 1 also shows that the null item dispatched before was not counted as
    // work.
    ASSERT_TRUE(eventually([&] { return fresh->getHasRunItemCount() == 1; }));
    std::weak_ptr<WorkQueue> freshWatch = fresh;
    fresh.reset();
    // Shortened only now, so that in the first half the dispatch, and not the sweeper, is what
    // drops the used queue.
    ConnectManagerTesting::setSweepPeriod(manager, 1ms);
    EXPECT_TRUE(eventually([&] { return freshWatch.expired(); }));
}

TEST(ConnectManagerPoolTest, DestroyingTheManagerStopsTheSweeperAndThePool) {
    Gate gate;  // outlives the manager, whose workers may still be inside it
    auto manager = std::make_unique<ConnectManager>("https://127.0.0.1:1");
    // A sweeper left to its timer would hold the destruction for a minute.
    ConnectManagerTesting::setSweepPeriod(*manager, 60s);
    OpenOnExit opener{gate};
    manager->dispatchWorkItem(new GatedItem(&gate), 0);
    ASSERT_TRUE(gate.waitStarted(1));
    // The gate has to open before the reset, because the destructor joins the worker that is
    // waiting in it.
    gate.open();
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    // Half of the 60 second sweep period: a destructor that waited for the timer to run out would
    // miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

class ConnectManagerRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is switched before the log is reopened, because reopening it first would still
        // meet the previous path.
        FileTesting::setCurPath(folder_.path());
        WebSocketLogTesting::reopen();
        ASSERT_TRUE(standin_.start()) << standin_.error();
        manager_ = std::make_unique<ConnectManager>(standin_.baseUrl().c_str());
        manager_->setLoadInfo("13800000001", "teacher-psw");
    }
    // Sets the reply for one path, optionally held back by delayMs so that a test can rely on a
    // minimum duration.
    void script(const std::string& path, const Json::Value& json, int delayMs = 0) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted["json"] = json;
        scripted["delayMs"] = delayMs;
        ASSERT_TRUE(standin_.script(scripted));
    }
    Json::Value code(int value) {
        Json::Value reply;
        reply["code"] = value;
        return reply;
    }

    // The order of these members matters: the manager is destroyed first, while the server it
    // talks to and the folder it writes to still exist.
    testsupport::TempDir folder_;
    PlatformStandin standin_;
    std::unique_ptr<ConnectManager> manager_;
};

TEST_F(ConnectManagerRequestTest, PingServerTimesACodeZeroAnswer) {
    script("/api/load-balancing/ping", code(0), 40);
    const int elapsed = manager_->pingServer();
    // The reply is held back for 40 ms, so a smaller value would mean that the round trip was not
    // measured in full.
    EXPECT_GE(elapsed, 40);
    EXPECT_LT(elapsed, 30000);  // milliseconds: 40 ms would read 40000 in microseconds

    script("/api/load-balancing/ping", code(1));
    EXPECT_EQ(manager_->pingServer(), -1);
    // An object without a code must not be read as code 0, which would turn a meaningless answer
    // into a successful ping.
    script("/api/load-balancing/ping", Json::Value(Json::objectValue));
    EXPECT_EQ(manager_->pingServer(), -1);

    const Json::Value seen = standin_.requests("/api/load-balancing/ping");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["method"].asString(), "POST");
    EXPECT_EQ(seen[0]["body"].asString(), "{\"mobile\":\"13800000001\",\"lessonuid\":\"\",\"isok\":false}");
    EXPECT_EQ(seen[0]["headers"]["content-type"].asString(), "application/json");
}

TEST_F(ConnectManagerRequestTest, PingUrlReturnsTheCodeOrMinusOne) {
    EXPECT_EQ(manager_->pingURL(standin_.baseUrl().c_str()), 0);
    script("/api/load-balancing/ping", code(3));
    // The server's code is passed through, here 3, whereas pingServer turns every code but 0 that
    // is tried above into -1.
    EXPECT_EQ(manager_->pingURL(standin_.baseUrl().c_str()), 3);
    const std::string closed = "https://127.0.0.1:" + std::to_string(platformstandin::closedPort());
    EXPECT_EQ(manager_->pingURL(closed.c_str()), -1);
    EXPECT_EQ(manager_->pingURL(nullptr), -1);
    const Json::Value seen = standin_.requests("/api/load-balancing/ping");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"].asString(), "GET");
}

TEST_F(ConnectManagerRequestTest, PingUrlGivesUpOnASilentServerAfterItsTimeOut) {
    EXPECT_EQ(ConnectManager::kPingUrlTimeout, 5000ms);
    ConnectManagerTesting::setPingUrlTimeout(*manager_, 300ms);
    platformstandin::SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    const std::string address = "https://127.0.0.1:" + std::to_string(silent.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager_->pingURL(address.c_str()), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Shows that the call waited and did not fail at once. The 50 ms below the time-out allow for
    // a timer that fires a little early.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, ConnectManager::kPingUrlTimeout);  // its own time-out, not the default
}

TEST_F(ConnectManagerRequestTest, IpInfoJoinsCityProviderAndAddress) {
    // The old text must be replaced and not appended to.
    std::string info = "stale";
    manager_->getIpInfo(info);
    EXPECT_EQ(info, "Loopville,Loopback Net,127.0.0.1");

    Json::Value noData = code(0);
    noData["message"] = "ok";
    noData["extra"] = 1;
    script("/api/lesson/get-isp", noData);
    manager_->getIpInfo(info);
    // Without data the fields are empty but both separators stay, so whoever splits the text still
    // finds three parts. Nothing of the previous answer is left.
    EXPECT_EQ(info, ",,");

    Json::Value scripted;
    scripted["path"] = "/api/lesson/get-isp";
    // The body below has code 0 and a city and provider that could be used. The status 502 alone
    // must discard them.
    scripted["status"] = 502;
    scripted["json"]["code"] = 0;
    scripted["json"]["message"] = "ok";
    scripted["json"]["data"]["city"] = "C";
    scripted["json"]["data"]["region"] = "R";
    scripted["json"]["data"]["isp"] = "I";
    ASSERT_TRUE(standin_.script(scripted));
    manager_->getIpInfo(info);
    EXPECT_EQ(info, ",,");
}

TEST_F(ConnectManagerRequestTest, AuthTokenSignsInWithEncodedCredentials) {
    EXPECT_EQ(manager_->getAuthToken(), "token-1001");
    const Json::Value seen = standin_.requests("/api/oauth/login");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"].asString(),
              "clientId=7c0f5d2a-93b4-4e61-b8a7-2d94c1e3f506&clientSecret=Wt4qZp8e"
              "&username=13800000001&password=teacher-psw");
    EXPECT_EQ(seen[0]["headers"]["content-type"].asString(), "application/x-www-form-urlencoded");

    manager_->setLoadInfo("13800000001", "wrong");
    // The token of the earlier sign-in is not handed out again once the credentials have changed
    // and been refused.
    EXPECT_EQ(manager_->getAuthToken(), "");

    // A password with form delimiters arrives whole.
    Json::Value users;
    users["users"]["555"]["password"] = "p&w=1 %+";
    users["users"]["555"]["userId"] = 555;
    users["users"]["555"]["role"] = "student";
    ASSERT_TRUE(standin_.setState(users));
    manager_->setLoadInfo("555", "p&w=1 %+");
    EXPECT_EQ(manager_->getAuthToken(), "token-555");
}

TEST_F(ConnectManagerRequestTest, ConvertProgressReadsTheSlideList) {
    standin_.putStorageFile("slides/doc9/slides.json", "{\"ratio\":0.5,\"number\":12}");
    // Starting from -1 makes it visible that both outputs are written, also where the result is 0.
    double ratio = -1;
    int number = -1;
    manager_->requestConvertProgress("doc9", ratio, number);
    EXPECT_DOUBLE_EQ(ratio, 0.5);
    EXPECT_EQ(number, 12);
    // A missing list sets both outputs to 0. The 0.5 and 12 of the first call are overwritten, so
    // a caller does not see another document's progress.
    manager_->requestConvertProgress("missing", ratio, number);
    EXPECT_DOUBLE_EQ(ratio, 0);
    EXPECT_EQ(number, 0);
}

TEST_F(ConnectManagerRequestTest, SettersTakeNullAsEmptyAndRequestsFollowTheNewBase) {
    manager_->setLoadInfo(nullptr, nullptr);
    EXPECT_EQ(manager_->mobile(), "");
    EXPECT_EQ(manager_->password(), "");
    manager_->SetSildeAddr(nullptr);
    EXPECT_EQ(manager_->slideAddr(), "");
    manager_->SetIsRecordLesson(true);
    EXPECT_TRUE(manager_->isRecordLesson());
    EXPECT_STREQ(manager_->getSocktId(), "");
    EXPECT_TRUE(manager_->GetUploadCoursewareStatus());

    const std::string closed = "https://127.0.0.1:" + std::to_string(platformstandin::closedPort());
    manager_->SetHostUrl(closed.c_str());
    EXPECT_EQ(manager_->pingServer(), -1);
    manager_->SetHostUrl((standin_.baseUrl() + "/").c_str());
    std::string info;
    manager_->getIpInfo(info);
    const Json::Value seen = standin_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The base is joined to the path as it stands. A base ending in a slash therefore gives two
    // slashes, as the path begins with one itself.
    EXPECT_EQ(seen[0]["path"].asString(), "//api/lesson/get-isp");
}

// Requests that need the data folder or the pool with hung servers.
class ConnectManagerFaultTest : public ConnectManagerRequestTest {
protected:
    // The folder is fixed for the process at its first use, so the variable is set and the earlier
    // value forgotten before the base class creates a manager.
    void SetUp() override {
        setenv("APPDATA", folder_.path().c_str(), 1);
        ConnectManagerTesting::resetDataFolder();
        ConnectManagerRequestTest::SetUp();
    }
    void TearDown() override {
        // The manager goes first, so its workers are gone before the limits and the environment
        // they may read are changed.
        manager_.reset();
        // The limits apply to the whole process. Left shortened, they would carry over into the
        // tests that follow.
        HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout,
                                                          LMHttpRequestManager::kStallPeriod);
        unsetenv("APPDATA");
    }
    bool recorded(const std::string& path, size_t count) {
        return eventually([&] { return standin_.requests(path).size() >= count; }, 10s);
    }
    // Destroys the manager; how long that took.
    std::chrono::milliseconds destroy() {
        const auto start = std::chrono::steady_clock::now();
        manager_.reset();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
};

// One value handed over between threads, with a bounded wait.
template <typename T>
class Slot {
public:
    // Keeps every value in the order of arrival, so several callbacks can share one slot.
    void put(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(std::move(value));
        wake_.notify_all();
    }
    bool waitCount(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can walk through it while other threads
    // still add values.
    std::vector<T> values() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<T> values_;
};

TEST_F(ConnectManagerFaultTest, SignInAndADownloadQueuedBehindSixHungTransfersAnswer) {
    // Two seconds: the answers that must come are not taken for stalls on a loaded machine.
    HttpLimitsTesting::setTransferLimits(LMHttpRequestManager::kConnectTimeout, 2000ms);
    standin_.putStorageFile("avatars/small.png", std::string(1024, 'p'));
    Slot<std::string> hung;
    for (int i = 0; i < 6; ++i) {
        // Each address differs in n, so the six downloads are six separate requests.
        const std::string address = standin_.baseUrl() + "/special/hang?n=" + std::to_string(i);
        manager_->loadAvatar(address.c_str(), [&](const char* path) { hung.put(path); });
    }
    // Counted now: a queue leaves the pool only once its transfer has ended,
    // which takes the stall period after the stand-in saw the request.
    EXPECT_EQ(liveQueues(*manager_), ConnectManager::kMaxPoolQueues);
    // Every worker of the pool is inside a transfer nobody answers.
    ASSERT_TRUE(recorded("/special/hang", 6));

    const auto start = std::chrono::steady_clock::now();
    Slot<int> signedIn;
    Slot<std::string> small;
    manager_->loadBaseInfo([&](const LoadBaseInfo& info) { signedIn.put(info.getCode()); });
    const std::string address = standin_.storageUrl() + "avatars/small.png";
    manager_->loadAvatar(address.c_str(), [&](const char* path) { small.put(path); });
    // The default wait of 10 seconds covers the 2 second stall: a hung transfer has to be given up
    // before the work queued behind it gets its turn.
    ASSERT_TRUE(signedIn.waitCount(1));
    ASSERT_TRUE(small.waitCount(1));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(signedIn.values()[0], 0);
    // The file lands in the avatar folder below the data folder, under the last part of its
    // address.
    EXPECT_EQ(small.values()[0], folder_.path() + "/TaviraData/avatar/small.png");
    ASSERT_TRUE(hung.waitCount(6));
    // A transfer that was given up still calls back, once and with an empty path, so a caller is
    // not left waiting.
    for (const std::string& path : hung.values()) EXPECT_EQ(path, "");
    std::printf("queued behind six hung transfers: answered after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Destruction never waits for a server or for a worker that dispatches: the
// transfers in flight are aborted and work queued meanwhile is dropped. The
// transfer limits stay at their defaults here.
TEST_F(ConnectManagerFaultTest, DestroyingTheManagerReturnsWithinTwoSecondsInEveryState) {
    const std::string base = standin_.baseUrl();
    const std::string user =
        "{\"_userData\":{\"name\":\"N\",\"role\":\"teacher\",\"mobile\":\"13800000001\","
        "\"password\":\"teacher-psw\"}}";
    const std::string lesson = "{\"uid\":\"L-destroy\",\"type\":\"regular\",\"duration\":45,\"id\":7}";
    const std::string upload = folder_.file("board.png");
    testsupport::writeFile(upload, std::string(1 << 20, 'b'));
    // Hides the fixture's script() inside this test: it sets a named fault such as "hang" for a
    // path and no reply.
    auto script = [&](const char* path, const char* how) {
        Json::Value scripted;
        scripted["path"] = path;
        scripted[how] = true;
        ASSERT_TRUE(standin_.script(scripted));
    };
    auto connect = [&] {
        ASSERT_EQ(manager_->setConnectInfo(user.c_str(), lesson.c_str()), 0);
        manager_->startConnect(false);
        // startConnect returns before the connection stands, so the state is polled. Otherwise the
        // destructor would meet a connection still being set up.
        ASSERT_TRUE(eventually([&] { return manager_->isConnected(); }, 10s));
    };
    Slot<int> uploadStatus;
    Slot<int> converting;
    auto uploadCallback = [&](int, ConnectManager::_UploadFileStatus status, unsigned, const char*,
                              const char*) { uploadStatus.put(status); };

    const struct {
        const char* name;
        std::function<void()> setUp;
    } cases[] = {
        {"idle after a request",
         [&] {
             std::string info;
             manager_->getIpInfo(info);
         }},
        {"download nobody answers",
         [&] {
             manager_->loadAvatar((base + "/special/hang").c_str(), [](const char*) {});
             // Destroying the manager before the request arrived could find the item still queued;
             // the record makes sure that a transfer is in flight.
             ASSERT_TRUE(recorded("/special/hang", 1));
         }},
        {"download stopped mid-body",
         [&] {
             // The reply breaks off after 1000 of 100000 bytes, so the transfer is stopped while
             // it is receiving and not while it waits for a first byte.
             manager_->loadAvatar((base + "/special/stall?size=100000&after=1000").c_str(),
                                  [](const char*) {});
             ASSERT_TRUE(recorded("/special/stall", 1));
         }},
        {"upload nobody reads",
         [&] {
             script("/api/lesson/upload", "stopReading");
             manager_->uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, upload.c_str(),
                                  uploadCallback, 0, 0, 0);
             ASSERT_TRUE(recorded("/api/lesson/upload", 1));
         }},
        {"upload nobody answers",
         [&] {
             script("/api/lesson/upload", "hang");
             manager_->uploadFile(ConnectManager::UPLOAD_LESSON_IMAGE, upload.c_str(),
                                  uploadCallback, 0, 0, 0);
             ASSERT_TRUE(recorded("/api/lesson/upload", 1));
         }},
        {"conversion poll queueing its next poll",
         [&] {
             Json::Value polls;
             // Enough polls to keep the conversion unfinished for the whole case, so each poll has
             // a reason to queue another.
             polls["convertPolls"] = 1000;
             ASSERT_TRUE(standin_.setState(polls));
             manager_->SetSildeAddr(base.c_str());
             // Taken as a raw pointer because the callback runs during the destruction, when
             // manager_ is already null: unique_ptr::reset clears its pointer before it deletes
             // the object.
             ConnectManager* manager = manager_.get();
             // The poll reports, then queues its successor only once the
             // destructor has taken the pool: it needs the pool's mutex then.
             manager_->uploadFile(
                 ConnectManager::UPLOAD_COURSEWARE, upload.c_str(),
                 [manager, &converting](int, ConnectManager::_UploadFileStatus status, unsigned,
                                        const char*, const char*) {
                     if (status != ConnectManager::UPLOAD_STATUS_CONVERTING) return;
                     converting.put(status);
                     eventually([&] { return ConnectManagerTesting::pool(*manager).empty(); }, 10s);
                 },
                 0, 0, 0);
             // Returns once the first poll has reported and is held in the callback; destroy()
             // then starts and empties the pool the callback is watching.
             ASSERT_TRUE(converting.waitCount(1));
         }},
        {"connected", connect},
        {"connected to a server gone silent",
         [&] {
             connect();
             Json::Value body;
             body["sid"] = manager_->getSocktId();
             Json::StreamWriterBuilder writer;
             ASSERT_FALSE(standin_.control("POST", "socket/silence", Json::writeString(writer, body)).empty());
         }},
        {"connected to a server that stopped",
         [&] {
             connect();
             ASSERT_TRUE(standin_.pause());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round uses the manager from SetUp. Each later one needs a new manager, as
        // destroy() left the pointer null.
        if (!manager_) {
            manager_ = std::make_unique<ConnectManager>(base.c_str());
            manager_->setLoadInfo("13800000001", "teacher-psw");
        }
        // Clears scripts and records of the round before. Both upload cases wait for one request
        // on the same path, and an old record would end the second wait too early.
        ASSERT_TRUE(standin_.reset());
        const size_t polled = converting.values().size();
        c.setUp();
        // A fatal assertion in setUp() leaves only its lambda, so the manager is destroyed here in
        // any case, while the locals its callbacks refer to still exist.
        const auto took = destroy();
        // Undoes the pause of the last case before the time is judged, so a failed expectation
        // does not leave the server stopped.
        ASSERT_TRUE(standin_.resume());
        EXPECT_LT(took, 2s);
        std::printf("%s: destroyed in %lld ms\n", c.name, static_cast<long long>(took.count()));
        // Work queued while the manager went away was dropped, not run.
        if (converting.values().size() > polled) {
            // The one request is the poll that reported. A second would mean that its successor
            // ran after the pool had been taken.
            EXPECT_EQ(standin_.requests("/api/presentation/get-upload-process-state").size(), 1u);
        }
    }
}

TEST(ConnectManagerDataFolderTest, DataFolderLiesBelowApplicationData) {
    testsupport::TempDir folder;
    setenv("APPDATA", folder.path().c_str(), 1);
    // Forgets the folder fixed by an earlier test; without this the path would still point to that
    // test's temporary folder.
    ConnectManagerTesting::resetDataFolder();
    ConnectManager manager("https://127.0.0.1:1");
    const std::string expected = folder.path() + "/TaviraData/";
    EXPECT_EQ(manager.getDataFolder(), expected);
    struct stat info {};
    // The folder must exist on disk by now, not just be named, so callers can write into it
    // directly.
    EXPECT_EQ(stat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Fixed for the process.
    setenv("APPDATA", "/nonexistent", 1);
    // The changed variable has no effect: the path found at first use stays, so files written
    // earlier are found again.
    EXPECT_EQ(manager.getDataFolder(), expected);
    unsetenv("APPDATA");
}

}  // namespace
