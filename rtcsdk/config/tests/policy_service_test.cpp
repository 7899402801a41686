// The policy service against the configuration stand-in
// (testing/rtc/policy_server.py) on 127.0.0.103 and 127.0.0.104, on the
// manual clock and a LAN unless a case says otherwise.
#include "policy_service.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cache_manager.h"
#include "city_hash.h"
#include "recording_service.h"
#include "service_endpoints.h"
#include "service_test_support.h"

using namespace orvex::rtc;
using servicetest::EnvScope;

namespace {

// Index names are compared with the start of this string, so "Maker/" and "Maker/Box" match it and
// "Maker/Box-3" does not.
constexpr char kDevice[] = "Maker/Box-2/x64/Linux 6.1.0";
constexpr char kIndexPath[] = "/profile/policy/deviceType/index.apf";
constexpr char kGlobalPath[] = "/profile/policy/global/default.apf";
constexpr char kVersionPath[] = "/profile/policy/version/1.6.2.apf";
// The default policyCycleMs, after which an incomplete cycle is tried again.
constexpr uint64_t kCycleMs = 300000;
// The default policyLifeS of 86400 seconds, in milliseconds.
constexpr uint64_t kDayMs = 86400000;

// Runs the Python peer on the cache file; true when its checks passed.
bool peer(const std::string& command, const std::string& path, const std::vector<std::string>& args = {}) {
    // Each part is put in single quotes for the shell. The JSON arguments contain double quotes
    // and pass through unchanged, but a single quote in one would end it early.
    std::string line = "PYTHONPATH='" THRIFT_PY_DIR "' /usr/bin/python3 '" THRIFT_PEER "' " + command + " '" + path + "'";
    for (const auto& arg : args) line += " '" + arg + "'";
    return std::system(line.c_str()) == 0;
}

class PolicyServiceTest : public servicetest::ServiceFixture {
protected:
    // The call's recording client stays out of the way.
    PolicyServiceTest() {
        engine_->setDeviceInfo(kDevice);
        setRecordingServiceFactory([](CallContext& call) { return RecordingService::idle(call); });
    }
    ~PolicyServiceTest() override {
        // The call goes before the factory is reset and before the server and the variables are
        // torn down. The factory outlives a single fixture, so leaving it set would affect later
        // tests.
        call_.reset();
        setRecordingServiceFactory(nullptr);
    }

    // The stand-in serving the folder's files, and the service pointed at it.
    void serve(const std::string& address = "127.0.0.103") {
        server_ = std::make_unique<RtcStandIn>(POLICY_SERVER, std::vector<std::string>{
                                                                  "--address", address, "--folder", files_.path()});
        // The port is known only once the server runs, so the variable is set after this check. A
        // port of 0 would not parse and would send the service to its built-in address.
        ASSERT_GT(server_->port(), 0);
        address_ = std::make_unique<EnvScope>(kPolicyAddressVariable, address + ":" + std::to_string(server_->port()));
    }
    // A policy file under the served folder from the JSON text.
    void apf(const std::string& path, const std::string& text) {
        const std::string file = files_.path() + path;
        ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + file + "')\"").c_str()), 0);
        // The JSON reaches the generator through a file and standard input, so its quotes never
        // meet the shell.
        testsupport::writeFile(files_.file("text"), text);
        const std::string command = "/usr/bin/python3 '" MAKE_APF "' --thrift-py '" THRIFT_PY_DIR "' '" + file +
                                    "' - < '" + files_.file("text") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string vendorPath() const {
        // The vendor file is named after a hash of the application id: CityHash64 over the 6 bytes
        // of "app-id" with seed 7, in decimal.
        return "/profile/policy/vendor/" + std::to_string(CityHash64WithSeed("app-id", 6, 7)) + ".apf";
    }
    // The next `n` requests' paths, in arrival order.
    std::vector<Json::Value> requests(size_t n) {
        // The list is shorter than `n` when the server reports no further request, so callers
        // check its size before relying on it.
        std::vector<Json::Value> out;
        Json::Value record;
        while (out.size() < n && server_->nextRequest(record, loop())) out.push_back(record);
        return out;
    }
    // `n` answers have been handled.
    bool updates(size_t n) {
        // This counts matching lines in the whole capture, so `n` is a total since the test began
        // and not a number of new answers. The prefix must equal the service's log line letter for
        // letter.
        return pumpUntil([&] {
            size_t count = 0;
            for (const auto& line : log_.lines) count += line.second.rfind("[ps] udpate priority: ", 0) == 0;
            return count >= n;
        });
    }
    PolicyService& policy() { return *call_->policyService; }
    uint32_t nowS() const { return uint32_t(clock_.wall_ms() / 1000); }

    // The host name differs from the server's address, which lets a test tell from a request's
    // Host header where the name came from.
    EnvScope host_{kPolicyHostVariable, "policy.test"};
    testsupport::TempDir files_;
    std::unique_ptr<RtcStandIn> server_;
    std::unique_ptr<EnvScope> address_;
};

TEST_F(PolicyServiceTest, FirstStartFetchesCachesAndAppliesTheMergeOnce) {
    // The index points to maker.apf, but no such file is served, so the request goes out and finds
    // nothing.
    apf(kIndexPath, R"({"Other/":"other.apf","Maker/":"maker.apf"})");
    serve();
    makeCall();
    // The device-type request follows the index answer and names the server
    // by the URL's host; the other four carry the configured host. The four go
    // out together, so the device-type request may arrive before the last of
    // them, never before the index request.
    const auto first = requests(5);
    ASSERT_EQ(first.size(), 5u);
    std::set<std::string> four;
    // The list's size stands for "not seen", since no valid index can equal it.
    size_t indexAt = first.size(), deviceTypeAt = first.size();
    for (size_t i = 0; i < first.size(); ++i) {
        const std::string path = first[i]["path"].asString();
        if (path == "/profile/policy/deviceType/maker.apf") {
            deviceTypeAt = i;
            // Only the start is compared, because the header also carries the port.
            EXPECT_EQ(first[i]["host"].asString().rfind("127.0.0.103", 0), 0u);
            continue;
        }
        if (path == kIndexPath) indexAt = i;
        four.insert(path);
        EXPECT_EQ(first[i]["host"].asString(), "policy.test");
    }
    EXPECT_EQ(four, (std::set<std::string>{kIndexPath, kGlobalPath, vendorPath(), kVersionPath}));
    ASSERT_LT(deviceTypeAt, first.size());
    EXPECT_LT(indexAt, deviceTypeAt);

    // Every document missing: the merge is the version alone.
    ASSERT_TRUE(waitForLog(1, "[ps] applied"));
    // The version joins the four configVersion numbers with dots, in the order global, device
    // type, vendor, version. A document that is missing counts as 0.
    EXPECT_EQ(policy().appliedVersion(), "0.0.0.0");
    EXPECT_TRUE(peer("check-policy", cachePath(), {std::to_string(nowS() + 86400), R"({"policyVersion":"0.0.0.0"})"}));

    // Re-armed for the policy's life: nothing before it ends.
    advanceMs(kDayMs - 1000);
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 1u);
    advanceMs(1000);
    // The timer starts another apply at the end of the day, but the merged version is the same, so
    // "applied" is not logged again.
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 2u);
    EXPECT_EQ(logCount(1, "[ps] applied"), 1u);
}

TEST_F(PolicyServiceTest, LaterPrioritiesOverrideAndNumberTheVersion) {
    // Three names match the device, and the longest, "Maker/Box", wins whatever its position.
    // Choosing short.apf instead would show as a 7 in the applied version.
    apf(kIndexPath, R"({"Maker/":"short.apf","Maker/Box":"box.apf","Maker/Bo":"mid.apf","Maker/Box-3":"x.apf"})");
    apf(kGlobalPath, R"({"configVersion":3,"a":"global","b":"global","n":{"x":1}})");
    apf("/profile/policy/deviceType/box.apf", R"({"configVersion":0,"b":"device","n":{"y":2}})");
    apf("/profile/policy/deviceType/short.apf", R"({"configVersion":7,"b":"short"})");
    apf(vendorPath(), R"({"configVersion":12,"c":"vendor","d":"vendor"})");
    apf(kVersionPath, R"({"configVersion":1,"d":"version","rtc.client_type":2})");
    serve();
    makeCall();
    ASSERT_TRUE(waitForLog(1, "[ps] applied"));
    // Global gives 3, device type 0, vendor 12 and version 1. In the merge, "b" passes from global
    // to device, "d" from vendor to version, and the two "n" objects are joined key by key, not
    // replaced. The plain configVersion ends as 1, the last one merged.
    EXPECT_EQ(policy().appliedVersion(), "3.0.12.1");
    EXPECT_TRUE(peer("check-policy", cachePath(),
                     {std::to_string(nowS() + 86400),
                      R"({"configVersion":1,"a":"global","b":"device","n":{"x":1,"y":2},"c":"vendor",)"
                      R"("d":"version","rtc.client_type":2,"policyVersion":"3.0.12.1"})"}));
    // Handed to the registry.
    EXPECT_EQ(call_->parameters->clientType.value(), 2);
}

TEST_F(PolicyServiceTest, AFailedRequestLeavesTheTableForTheNextCycle) {
    apf(kGlobalPath, R"({"configVersion":3})");
    apf(vendorPath(), R"({"configVersion":12})");
    apf(kVersionPath, R"({"configVersion":1})");
    serve();
    ASSERT_TRUE(server_->control(std::string("drop ") + kVersionPath, loop()));
    makeCall();
    // Four answers complete the cycle: there is no index file, so no device-type request follows.
    ASSERT_TRUE(updates(4));
    EXPECT_TRUE(log_.contains(1, "[ps] error received, versionPolicyRequest, err 14"));
    // A dropped connection differs from a missing file. The missing one counts as an empty
    // document, while the dropped one leaves its priority open and holds back the merge.
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 0u);

    // The next cycle's global answer does not replace the one already held.
    apf(kGlobalPath, R"({"configVersion":9})");
    ASSERT_TRUE(server_->control(std::string("serve ") + kVersionPath, loop()));
    advanceMs(kCycleMs);
    ASSERT_TRUE(waitForLog(1, "[ps] applied"));
    // The leading 3 shows that the first global answer was kept; taking the new file would have
    // given 9.
    EXPECT_EQ(policy().appliedVersion(), "3.0.12.1");
}

TEST_F(PolicyServiceTest, TheSameVersionIsNotAppliedAgainButRearms) {
    serve();
    makeCall();
    ASSERT_TRUE(waitForLog(1, "[ps] applied"));
    // The day's timer fires 1000 s before the policy ends: applied again
    // without a change, and re-armed for the 1000 s left.
    clock_.set_wall_ms(clock_.wall_ms() - 1000000);
    advanceMs(kDayMs);
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 2u);
    // The remaining 1000 seconds are more than the default policyMinRefreshS of 300, so the timer
    // waits for exactly that long.
    advanceMs(999000);
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 2u);
    advanceMs(1000);
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 3u);
    EXPECT_EQ(logCount(1, "[ps] applied"), 1u);
}

TEST_F(PolicyServiceTest, ParamsInflatingBeyondTheLimitAreIgnored) {
    const std::string head = R"({"configVersion":5,"pad":")";
    // The two bytes taken off are the closing quote and brace, so the text has exactly `total`
    // bytes. With 65537 it is one byte over 64 KiB.
    const auto sized = [&](size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
    apf(kGlobalPath, sized(65537));
    serve();
    makeCall();
    ASSERT_TRUE(updates(4));
    // Parameters that cannot be inflated leave the priority open, just like a failed request, so
    // the merge waits for the next cycle to fetch the file again.
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 0u);
    apf(kGlobalPath, R"({"configVersion":5})");
    advanceMs(kCycleMs);
    ASSERT_TRUE(waitForLog(1, "[ps] applied"));
    EXPECT_EQ(policy().appliedVersion(), "5.0.0.0");
}

TEST_F(PolicyServiceTest, APolicyMergedDuringACallIsAppliedAfterIt) {
    serve();
    // The state is set before the loop runs again, so the answers arrive while the call is already
    // in progress.
    makeCall().callState = kCallInCall;
    ASSERT_TRUE(waitForLog(1, "[ps] start to apply"));
    EXPECT_EQ(logCount(1, "[ps] applied"), 0u);
    // The merge is cached during the call; only handing it to the call's parameters waits.
    EXPECT_TRUE(peer("check-policy", cachePath(), {std::to_string(nowS() + 86400), R"({"policyVersion":"0.0.0.0"})"}));
    call_->callState = kCallIdle;
    // One cycle is enough here: a policy held back by a call is tried again at the cycle's period,
    // not after its full life.
    advanceMs(kCycleMs);
    EXPECT_EQ(logCount(1, "[ps] applied"), 1u);
}

TEST_F(PolicyServiceTest, MobileAndDisconnectedNetworksNeitherRefreshNorRetry) {
    serve();
    // The dropped request leaves the cycle incomplete, so a retry is due and its absence below can
    // only come from the network type.
    ASSERT_TRUE(server_->control(std::string("drop ") + kVersionPath, loop()));
    makeCall();
    ASSERT_TRUE(updates(4));
    for (int type : {4, 0}) {
        auto info = enginetest::lan();
        info.type = type;
        network_.apply(*engine_, info);
        advanceMs(kCycleMs);
        EXPECT_EQ(logCount(1, "[ps] starting"), 1u) << type;
    }
    network_.apply(*engine_, enginetest::lan());
    advanceMs(kCycleMs);
    // The timer kept running on the other networks, so the retry starts one period after the LAN
    // is back.
    EXPECT_EQ(logCount(1, "[ps] starting"), 2u);
}

TEST_F(PolicyServiceTest, TheOverrideFileBlocksApplyingButNotCaching) {
    testsupport::writeFile(dir_.file(kOverrideFileName), R"({"rtc.client_type":1})");
    serve();
    makeCall(dir_.path());
    // The call must have found the override file, or the missing "applied" line below would prove
    // nothing.
    ASSERT_TRUE(call_->policyService->localOverride());
    ASSERT_TRUE(waitForLog(1, "[ps] start to apply"));
    EXPECT_EQ(logCount(1, "[ps] applied"), 0u);
    // The version stays empty because nothing was applied, although the merged policy is in the
    // cache file.
    EXPECT_EQ(policy().appliedVersion(), "");
    EXPECT_TRUE(peer("check-policy", cachePath(), {std::to_string(nowS() + 86400), R"({"policyVersion":"0.0.0.0"})"}));
}

TEST_F(PolicyServiceTest, ACachedPolicyIsAppliedWithoutFetching) {
    cache::PolicyDocument document;
    ASSERT_TRUE(PolicyService::encodeParams(document, R"({"policyVersion":"1.2.3.4","rtc.client_type":3})"));
    cache::Policy cached;
    cached.__set_expired(nowS() + 5000);
    cached.__set_params(document.params);
    // The policy is planted in the engine's document before makeCall(), since the service looks
    // for a cached one when it starts.
    engine_->cacheManager()->document().__set_policy(cached);
    makeCall();
    // No waiting is needed: the cached policy is applied before makeCall() returns.
    EXPECT_EQ(policy().appliedVersion(), "1.2.3.4");
    EXPECT_EQ(call_->parameters->clientType.value(), 3);
    EXPECT_EQ(logCount(1, "[ps] starting"), 0u);
    // Applied again (no change) when its last second comes, refreshed after
    // it ended (no server: the cycle's requests fail).
    advanceMs(5000000);
    // After 5000 seconds the wall clock equals the expiry, and that second still counts as valid.
    // The first of the two applies came from makeCall().
    EXPECT_EQ(logCount(1, "[ps] start to apply"), 2u);
    EXPECT_EQ(logCount(1, "[ps] starting"), 0u);
    advanceMs(5000000);
    // The second advance goes well past the expiry, so the timer starts a fetching cycle instead
    // of applying the cached policy.
    EXPECT_EQ(logCount(1, "[ps] starting"), 1u);
}

TEST_F(PolicyServiceTest, DestructionAbandonsRequestsInFlight) {
    serve("127.0.0.104");
    // Holding three of the four requests keeps them unanswered, so the service has connections
    // open when it is destroyed.
    for (const char* path : {kIndexPath, kGlobalPath, kVersionPath})
        ASSERT_TRUE(server_->control(std::string("hold ") + path, loop()));
    makeCall();
    ASSERT_EQ(requests(4).size(), 4u);
    // Only lines logged from here on are checked for the "[ps]" prefix, as the earlier ones belong
    // to the living service.
    const size_t mark = log_.lines.size();
    call_.reset();
    // The service closed each held connection as it went.
    std::set<std::string> closed;
    Json::Value record;
    // Closings can arrive in any order, so their paths are gathered in a set. The loop also ends
    // when the wait fails, and the comparison below then shows which path is absent.
    while (closed.size() < 3 &&
           server_->waitFor([](const Json::Value& r) { return r["event"] == "closed"; }, record, loop())) {
        closed.insert(record["path"].asString());
    }
    EXPECT_EQ(closed, (std::set<std::string>{kIndexPath, kGlobalPath, kVersionPath}));
    // Nothing of the gone service runs afterwards, not even its failure handlers.
    server_.reset();
    // The loop runs a while longer so that a callback left behind would get its chance to log.
    pumpFor(300);
    for (size_t i = mark; i < log_.lines.size(); ++i) {
        EXPECT_EQ(log_.lines[i].second.rfind("[ps]", 0), std::string::npos) << log_.lines[i].second;
    }
}

TEST(PolicyCodec, ParamsRoundTripAndRefuseBrokenInput) {
    cache::PolicyDocument document;
    ASSERT_TRUE(PolicyService::encodeParams(document, R"({"a":1})"));
    EXPECT_TRUE(document.__isset.params);
    std::string text;
    ASSERT_TRUE(PolicyService::decodeParams(text, document.params));
    EXPECT_EQ(text, R"({"a":1})");
    std::string bytes;
    ASSERT_TRUE(cache::encodeDocument(document, bytes));
    cache::PolicyDocument parsed;
    ASSERT_TRUE(PolicyService::parseDocument(parsed, bytes));
    EXPECT_EQ(parsed.params, document.params);

    cache::PolicyDocument withoutParams;
    ASSERT_TRUE(cache::encodeDocument(withoutParams, bytes));
    // These bytes decode as a valid document, but a body without parameters is of no use as a
    // policy and is refused.
    EXPECT_FALSE(PolicyService::parseDocument(parsed, bytes));
    EXPECT_FALSE(PolicyService::parseDocument(parsed, ""));
    EXPECT_FALSE(PolicyService::decodeParams(text, ""));
    EXPECT_FALSE(PolicyService::decodeParams(text, "not deflate"));
    // The inflater's one buffer: 64 KiB and not a byte more.
    for (size_t size : {size_t(65536), size_t(65537)}) {
        cache::PolicyDocument big;
        ASSERT_TRUE(PolicyService::encodeParams(big, std::string(size, 'x')));
        // The same content passes at 65536 bytes and fails at 65537, so the limit applies to the
        // inflated size, however small the compressed text is.
        EXPECT_EQ(PolicyService::decodeParams(text, big.params), size == 65536) << size;
    }
    // Unmasked deflate is not a policy.
    std::string plain = document.params;
    // XOR with the same mask undoes it, which leaves the bare deflate stream.
    for (char& c : plain) c = char(uint8_t(c) ^ kPolicyMask);
    EXPECT_FALSE(PolicyService::decodeParams(text, plain));
}

TEST(PolicyCodec, TheLongestMatchingIndexNameChoosesTheDeviceType) {
    // The longest matching name decides even when its value is unusable: a number there gives an
    // empty result rather than the shorter name's value. Of two equal names the first counts. A
    // name longer than the device string does not match, and an index that is not an object gives
    // nothing.
    struct Case {
        const char* index;
        const char* expected;
    } cases[] = {
        {R"({"Maker/":"short","Maker/Box":"box"})", "box"},
        {R"({"Maker/Box":"box","Maker/":"short"})", "box"},
        {R"({"Maker/Box":"first","Maker/Box":"second"})", "first"},
        {R"({"Maker/Box":1,"Maker/":"short"})", ""},
        {R"({"Other/":"other"})", ""},
        {R"({"Maker/Box-2/x64/Linux 6.1.0/more":"longer"})", ""},
        {R"([1,2])", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PolicyService::deviceTypeFor(c.index, kDevice), c.expected) << c.index;
}

TEST_F(PolicyServiceTest, TheAddressFollowsThePreferredFamily) {
    makeCall();
    // No server is started here, so this is the built-in address with the default port.
    EXPECT_EQ(policy().serverAddressText(), "127.0.0.215:80");
    auto v6 = enginetest::lan();
    // Without an IPv4 address the network prefers IPv6, and the same service address must then be
    // written in that family.
    v6.ipv4.clear();
    v6.ipv6 = "2001:db8::5";
    network_.apply(*engine_, v6);
    // The IPv4 address forms the last 32 bits behind the NAT64 prefix: 127.0 becomes 7f00 and
    // 0.215 becomes 00d7, written d7. The port stays the same.
    EXPECT_EQ(policy().serverAddressText(), "[64:ff9b::7f00:d7]:80");
}

}  // namespace
