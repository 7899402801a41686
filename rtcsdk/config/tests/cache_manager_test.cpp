/*
 * Runs the cache manager inside a real engine context and checks what it loads, saves and answers.
 * Starting a context names a temporary folder as its data directory, and ending it writes the
 * cache file there, so a stop followed by a start plays a restart of the program. Tests look at
 * the in-memory document, at log lines and at the file itself, which a Python peer reads
 * independently. Time comes from a manual clock, which lets entries expire without waiting.
 */
#include "cache_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cache_file.h"
#include "clock.h"
#include "engine_commands.h"
#include "engine_test_support.h"
#include "log_capture.h"
#include "rtc_context.h"
#include "test_support.h"

using namespace orvex::rtc;
using orvex::commons::manual_clock;
using orvex::commons::scoped_clock_source;

namespace {

// Runs the Python peer on a cache file; true when its checks passed.
bool peer(const std::string& command, const std::string& path, const std::vector<std::string>& args = {}) {
    std::string line = "PYTHONPATH='" THRIFT_PY_DIR "' /usr/bin/python3 '" THRIFT_PEER "' " + command + " '" + path + "'";
    for (const auto& arg : args) line += " '" + arg + "'";
    return std::system(line.c_str()) == 0;
}

// Records what a DNS callback receives. The callback holds a pointer to this object, so the object
// must stay in place until no request can call it any more.
struct Answer {
    int calls = 0;
    int error = -1;
    std::vector<std::string> addresses;
    DnsAnswerCallback callback() {
        return [this](int e, const std::vector<std::string>& a) {
            ++calls;
            error = e;
            addresses = a;
        };
    }
};

constexpr char kBssid[] = "02:00:00:00:00:01";
constexpr char kOtherBssid[] = "02:00:00:00:00:02";

class CacheManagerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    void start() {
        RtcEngineContextEx record;
        record.appId = "app";
        // If a context is still alive, the new one is built first and the assignment then destroys
        // the old one. The old context's save is therefore done before startService() gives the
        // folder to the new one.
        context_ = std::make_unique<RtcContext>(nullptr, record, enginetest::silentWatcher());
        protocol::CmdStartService command;
        command.dataDirectory = dir_.path();
        context_->startService(command);
    }
    // Saves the file, as the engine's end does.
    void stop() { context_.reset(); }

    CacheManager& cache() { return *context_->cacheManager(); }
    std::string path() const { return dir_.file("orvexsdk.dat"); }
    uint32_t nowS() const { return uint32_t(clock_.wall_ms() / 1000); }

    // Members are destroyed in reverse order. The context goes first, while its folder, network
    // and clock still exist, because its end writes the file. The clock must also be declared
    // before the scope that installs it.
    manual_clock clock_;
    scoped_clock_source installed_{clock_};
    enginetest::NetworkScope network_;
    testsupport::TempDir dir_;
    std::unique_ptr<RtcContext> context_;
};

TEST_F(CacheManagerTest, FirstStartHasNoFileAndTheEndWritesOne) {
    LogCapture log;
    EXPECT_FALSE(cache().open());
    // Error 2 is ENOENT. The elapsed time is 0 because the manual clock does not move during the
    // load.
    EXPECT_TRUE(log.contains(4, "CacheManager: load cache from storage error, err=2 elapsed 0"));
    EXPECT_EQ(cache().document(), cache::CacheDocument());
    EXPECT_FALSE(testsupport::exists(path()));
    stop();
    EXPECT_TRUE(log.contains(1, "CacheManager: save cache to storage elapsed 0"));
    ASSERT_TRUE(testsupport::exists(path()));
    EXPECT_TRUE(peer("check-empty", path()));

    start();
    // The saved file holds an empty document, and that counts as a successful load, unlike the
    // missing file above.
    EXPECT_TRUE(cache().open());
    EXPECT_TRUE(log.contains(1, "CacheManager: load cache from storage elapsed 0"));
}

TEST_F(CacheManagerTest, UnreadableFilesResetTheDocument) {
    cache::CacheDocument full;
    full.__set_lastSid(std::string(40, 'S'));
    std::string bytes;
    ASSERT_TRUE(cache::encodeDocument(full, bytes));
    // The full document takes 43 bytes: a two-byte header, 40 characters and the stop. Its half,
    // 21 bytes, ends inside the string.
    for (const std::string& content : {bytes.substr(0, bytes.size() / 2), std::string("\x0b\xff\xff\xff", 4)}) {
        testsupport::writeFile(path(), content);
        // A value placed in memory first shows that a failed load resets the document instead of
        // keeping what was there.
        cache().document().__set_failedSid("in memory");
        LogCapture log;
        EXPECT_FALSE(cache().open());
        EXPECT_EQ(cache().document(), cache::CacheDocument());
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back().first, 4);
        // Searching backwards from position 0 makes this a prefix test, so the error number itself
        // is left open.
        EXPECT_EQ(log.lines.back().second.rfind("CacheManager: load cache from storage error, err=", 0), 0u);
    }
}

TEST_F(CacheManagerTest, AnotherVersionsFieldsSurviveTheSave) {
    // A file written by a version with more fields: the ones this version
    // does not know come back after the engine rewrote the document.
    ASSERT_TRUE(peer("make-legacy", path()));
    // The load collects the unknown fields, and the save at the context's end writes them back
    // from memory.
    EXPECT_TRUE(cache().open());
    stop();
    EXPECT_TRUE(peer("check-later", path()));

    start();
    ASSERT_TRUE(cache().open());
    cache().document().__set_lastSid("ABCD");
    stop();
    EXPECT_TRUE(peer("check-later", path(), {"ABCD"}));
}

TEST_F(CacheManagerTest, WifiAnswersAreCachedADayPerAccessPoint) {
    enginetest::DnsServer server(context_->eventEngine()->base());
    server.add("svc.test", {"127.0.0.7"});
    auto wifi = enginetest::wifi(kBssid);
    wifi.dns_servers = {server.address()};
    network_.apply(*context_, wifi);
    // On Wi-Fi the cache files its answers under the access point's BSSID.
    EXPECT_EQ(cache().networkKey(), kBssid);

    Answer first;
    auto request = context_->queryDns(1, "svc.test", first.callback(), true);
    // A request object means that the resolver was asked; a null return means that no look-up was
    // started.
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(enginetest::pumpUntil(*context_->eventEngine(), [&] { return first.calls == 1; }));
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(first.addresses, std::vector<std::string>{"127.0.0.7"});
    const uint32_t expiry = nowS() + 86400;

    // Answered on the caller's stack, before the query returns.
    Answer cached;
    EXPECT_EQ(context_->queryDns(2, "svc.test", cached.callback(), true), nullptr);
    EXPECT_EQ(cached.calls, 1);
    EXPECT_EQ(cached.error, 0);
    EXPECT_EQ(cached.addresses, std::vector<std::string>{"127.0.0.7"});

    // Expiry is compared in whole seconds, so the entry still answers 999 ms into its last second.
    // The next second, tested below, is the first one without it.
    clock_.set_wall_ms(uint64_t(expiry) * 1000 + 999);
    Answer lastSecond;
    EXPECT_EQ(context_->queryDns(3, "svc.test", lastSecond.callback(), true), nullptr);
    EXPECT_EQ(lastSecond.calls, 1);

    clock_.set_wall_ms(uint64_t(expiry + 1) * 1000);
    std::vector<std::string> none;
    // The expired entry is looked up directly, since a query would go on to ask the resolver and
    // store a new answer.
    EXPECT_FALSE(cache().lookupDns(kBssid, "svc.test", none));
    EXPECT_TRUE(none.empty());

    // Another access point asks the resolver again.
    clock_.set_wall_ms(manual_clock::kDefaultWallMs);
    // With the wall clock back at its default, the second entry gets the same expiry as the first,
    // which both peer checks at the end expect.
    auto other = enginetest::wifi(kOtherBssid);
    other.dns_servers = {server.address()};
    network_.apply(*context_, other);
    const int asked = server.questions;
    Answer elsewhere;
    auto second = context_->queryDns(4, "svc.test", elsewhere.callback(), true);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(enginetest::pumpUntil(*context_->eventEngine(), [&] { return elsewhere.calls == 1; }));
    EXPECT_GT(server.questions, asked);

    // The requests are released before the context whose event loop served them is destroyed.
    request.reset();
    second.reset();
    stop();
    EXPECT_TRUE(peer("check-dns", path(), {kBssid, "svc.test", "127.0.0.7", std::to_string(expiry)}));
    EXPECT_TRUE(peer("check-dns", path(), {kOtherBssid, "svc.test", "127.0.0.7", std::to_string(expiry)}));
}

TEST_F(CacheManagerTest, WiredAndDisconnectedNetworksNeverAnswer) {
    for (int type : {0, 1, -1}) {
        SCOPED_TRACE(type);
        auto info = enginetest::lan();
        info.type = type;
        // The BSSID stays filled in and an entry is planted under the empty key. Neither may lead
        // to an answer, so the network type alone decides.
        info.bssid = kBssid;
        network_.apply(*context_, info);
        cache().document().dnsList2[""]["svc.test"].ipList = {"127.0.0.7"};
        Answer answer;
        EXPECT_EQ(context_->queryDns(1, "svc.test", answer.callback(), true), nullptr);
        // Null together with no callback means that the query was dropped; a cache hit also
        // returns null but has called back by then.
        EXPECT_EQ(answer.calls, 0);
        EXPECT_EQ(context_->dnsResolver()->pending(), 0u);
    }
}

TEST_F(CacheManagerTest, StoredAnswersKeepOnlyAddressLiterals) {
    const std::vector<std::string> answer = {"127.0.0.8", "0.0.0.0", "name.example", "::1"};
    Answer passed;
    // Storing wraps the delivery: the manager files the usable addresses and passes the unfiltered
    // answer to the callback.
    cache().storeDnsAnswer(kBssid, "svc.test", passed.callback(), 0, answer);
    // The caller gets the answer as the resolver gave it.
    EXPECT_EQ(passed.addresses, answer);
    std::vector<std::string> found;
    ASSERT_TRUE(cache().lookupDns(kBssid, "svc.test", found));
    EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.8", "::1"}));

    // A list written by someone else: "0.0.0.0" is never returned either.
    cache().document().dnsList2[kBssid]["old.test"].ipList = {"0.0.0.0", "127.0.0.9"};
    found.clear();
    ASSERT_TRUE(cache().lookupDns(kBssid, "old.test", found));
    EXPECT_EQ(found, std::vector<std::string>{"127.0.0.9"});

    // Names only: an entry with no address, which answers nothing.
    cache().storeDnsAnswer(kBssid, "names.test", passed.callback(), 0, {"a.example"});
    found.clear();
    EXPECT_FALSE(cache().lookupDns(kBssid, "names.test", found));
    // The entry exists with a full day's expiry even though no address was left to keep, so a
    // lookup must check the list as well as the time.
    EXPECT_EQ(cache().document().dnsList2[kBssid]["names.test"].expired, int64_t(nowS()) + 86400);

    // An empty answer removes the entry and still reaches the caller.
    Answer empty;
    cache().storeDnsAnswer(kBssid, "svc.test", empty.callback(), 3, {});
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.error, 3);
    EXPECT_EQ(cache().document().dnsList2[kBssid].count("svc.test"), 0u);
    // An empty answer for an unknown network must not create an empty map for it.
    cache().storeDnsAnswer("never-seen", "x.test", empty.callback(), 0, {});
    EXPECT_EQ(cache().document().dnsList2.count("never-seen"), 0u);

    stop();
    EXPECT_TRUE(peer("check-dns-absent", path(), {kBssid, "svc.test"}));
    EXPECT_TRUE(peer("check-dns", path(), {kBssid, "names.test", "", std::to_string(nowS() + 86400)}));
}

TEST_F(CacheManagerTest, SessionMarkersTellUnendedAndUnjoinedCalls) {
    std::string last, failed;
    // Each marker is on disk as soon as it is set, before any save at the end.
    auto onDisk = [&] {
        // This reads the file afresh rather than the manager's document, so it sees what would
        // survive a crash.
        cache::CacheDocument doc;
        int error = 0;
        EXPECT_TRUE(cache::readCacheFile(path(), doc, error)) << error;
        return doc;
    };
    cache().beginSession("S1", last, failed);
    EXPECT_EQ(last, "");
    EXPECT_EQ(failed, "");
    EXPECT_EQ(onDisk().lastSid, "S1");
    // The process dies in the call: the file already says so.
    context_.reset();
    start();
    LogCapture log;
    // The new context learns about S1 from the file. Beginning S2 reports S1 through `last` and
    // puts S2 in its place.
    cache().beginSession("S2", last, failed);
    EXPECT_EQ(last, "S1");
    EXPECT_TRUE(log.contains(4, "[cm] session 'S1' was not terminated properly"));
    // Ending a call that was not joined moves its id from lastSid to failedSid, where the next
    // beginSession() finds it.
    cache().endSession("S2", false);
    EXPECT_FALSE(onDisk().__isset.lastSid);
    EXPECT_EQ(onDisk().failedSid, "S2");

    start();
    cache().beginSession("S3", last, failed);
    EXPECT_EQ(last, "");
    EXPECT_EQ(failed, "S2");
    EXPECT_EQ(onDisk().lastSid, "S3");
    // A failed id is reported once: beginning S3 hands it over and clears it on disk.
    EXPECT_FALSE(onDisk().__isset.failedSid);
    EXPECT_TRUE(log.contains(2, "[cm] session 'S2' was not joined successfully"));
    cache().endSession("S3", true);
    EXPECT_FALSE(cache().document().__isset.lastSid);
    EXPECT_FALSE(cache().document().__isset.failedSid);
}

}  // namespace
