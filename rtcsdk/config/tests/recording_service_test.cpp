// The recording client against the recording stand-in
// (testing/rtc/recording_server.py) on 127.0.0.105 to 127.0.0.109, on the
// manual clock and a LAN unless a case says otherwise. A call is running as
// uid 7 in the channel "ch 1/a".
#include "recording_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "cache_manager.h"
#include "parameter_registry.h"
#include "policy_service.h"
#include "city_hash.h"
#include "service_endpoints.h"
#include "service_test_support.h"

using namespace orvex::rtc;
using servicetest::EnvScope;
using Events = std::vector<std::string>;

namespace {

// The strings below are event prefixes; event() completes them with a result code and the closing
// bracket.
constexpr char kStartEvent[] = "api(rtc.api.start_recording_service,";
// Names the Wi-Fi network and also keys its part of the DNS cache, so the same value must be used
// for enginetest::wifi() and dnsList2.
constexpr char kBssid[] = "02:00:00:00:00:09";
// The channel as every URL carries it.
constexpr char kChannel[] = "ch%201%2Fa";

// Builds the exact text the handler records for an API result: event(kStartEvent, 10) gives
// "api(rtc.api.start_recording_service,10)".
std::string event(const char* api, int code) { return api + std::to_string(code) + ")"; }
std::string stopEvent(int code) { return event("api(rtc.api.stop_recording_service,", code); }
std::string queryEvent(int code) { return event("api(rtc.api.query_recording_service_status,", code); }

// One RSA key pair for the whole program, made with the openssl tool.
class Keys {
public:
    // The function-local static makes the pair on the first call and keeps it, with its folder,
    // until the program exits, so the slow key generation runs once however many tests ask.
    static const Keys& get() {
        static Keys keys;
        return keys;
    }
    std::string privatePem() const { return dir_.file("private.pem"); }
    std::string publicPem() const { return dir_.file("public.pem"); }
    // Callers check this before they use the paths, since the constructor reports a failed openssl
    // run in no other way.
    bool ok = false;

private:
    Keys() {
        // The public key is derived from the private file just written, so the two always match.
        // The && stops after a failed first step. dir_ is already built here, because members are
        // initialized before the constructor body runs.
        const std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                                    privatePem() + "' 2>/dev/null && openssl pkey -in '" + privatePem() +
                                    "' -pubout -out '" + publicPem() + "'";
        ok = std::system(command.c_str()) == 0;
    }
    testsupport::TempDir dir_;
};

class RecordingServiceTest : public servicetest::ServiceFixture {
protected:
    // The call's policy service stays out of the way.
    RecordingServiceTest() {
        // The factory is global and has to be in place before inCall() builds the call context,
        // which is why it is set in the constructor.
        setPolicyServiceFactory([](CallContext& call, bool localOverride) {
            return PolicyService::idle(call, localOverride);
        });
    }
    ~RecordingServiceTest() override {
        // The call goes first, while the server, the environment overrides and the factory still
        // exist; the base destructor would release it only after this class's members are gone.
        // Resetting the factory then gives later tests in the program the default policy service
        // again.
        call_.reset();
        setPolicyServiceFactory(nullptr);
    }

    // Returns void because the ASSERT macros need it. Extra arguments follow the standard ones on
    // the server's command line.
    void serve(const std::string& address, std::vector<std::string> extra = {}) {
        ASSERT_TRUE(Keys::get().ok);
        std::vector<std::string> args{"--address", address, "--public-key", Keys::get().publicPem(),
                                      "--private-key", Keys::get().privatePem()};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<RtcStandIn>(RECORDING_SERVER, args);
        ASSERT_GT(server_->port(), 0);
        // The override carries the port the server reports, so it can be set only once the server
        // is running.
        address_ = std::make_unique<EnvScope>(kRecordingAddressVariable, here(address));
    }
    // Joins any address with the running server's port, so it needs serve() to have been called.
    std::string here(const std::string& address) const { return address + ":" + std::to_string(server_->port()); }
    // `encryption`: the mode and master key, set before the call (a call
    // refuses a mode change).
    CallContext& inCall(const std::string& encryption = std::string()) {
        // makeCall() replaces an earlier call, so a test that calls this again gets a fresh
        // recording service that has to do its init again. The uid and channel set here are what
        // the expected URLs spell as "ch%201%2Fa/7".
        CallContext& call = makeCall();
        if (!encryption.empty()) engine_->parameterRegistry()->setParameters(encryption, false, true);
        call.callState = kCallInCall;
        call.uid = 7;
        call.channelName = "ch 1/a";
        return call;
    }
    RecordingService& recording() { return *call_->recordingService; }
    Json::Value request(const char* kind) {
        // Stays a null JSON value if no such request arrives. The failure is recorded here and the
        // caller's comparisons then see empty strings.
        Json::Value found;
        EXPECT_TRUE(server_->waitFor([&](const Json::Value& r) { return r["kind"] == kind; }, found, loop()))
            << kind;
        return found;
    }
    bool control(const std::string& line) { return server_->control(line, loop()); }

    // Set for the whole test; the init request is expected to carry this name as its Host header
    // while the address override decides where it connects.
    EnvScope host_{kRecordingHostVariable, "recording.test"};
    std::unique_ptr<RtcStandIn> server_;
    // Declared after server_, so the override is removed before the server stops.
    std::unique_ptr<EnvScope> address_;
};

TEST_F(RecordingServiceTest, AStartBeforeInitAsksForTheServerThenStarts) {
    serve("127.0.0.105");
    inCall();
    // The return value only says that the request was taken; the outcome comes later as an event.
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    const Json::Value init = request("init");
    // The key is the decimal CityHash64 of the six bytes of "app-id", the application id the base
    // fixture registers, with seed 17. The length passed must match the text.
    EXPECT_EQ(init["url"].asString(), "/orvex/recording/getRecordingServerAndPublicKey?key=" +
                                          std::to_string(CityHash64WithSeed("app-id", 6, 17)) +
                                          "&channelname=" + kChannel);
    EXPECT_EQ(init["host"].asString(), "recording.test");
    EXPECT_EQ(request("start")["url"].asString(), std::string("/orvex/recording/start/") + kChannel + "/7/rk");
    EXPECT_EQ(waitForEvents(1), Events{event(kStartEvent, 0)});
    EXPECT_TRUE(recording().ready());
    EXPECT_EQ(recording().serverAddress(), here("127.0.0.105"));

    // Ready: the next requests go straight to the server.
    EXPECT_EQ(recording().stop("rk"), RecordingService::kAnswerFollows);
    EXPECT_EQ(request("stop")["url"].asString(), std::string("/orvex/recording/stop/") + kChannel + "/7/rk");
    EXPECT_EQ(waitForEvents(1), Events{stopEvent(0)});
    EXPECT_EQ(recording().queryStatus(), RecordingService::kAnswerFollows);
    // The status URL ends at the uid and has no recording key.
    EXPECT_EQ(request("status")["url"].asString(), std::string("/orvex/recording/status/") + kChannel + "/7");
    EXPECT_EQ(waitForEvents(1), Events{"recording(1)"});
}

// While init is under way one request is held, and a newer one takes its place. The replaced start
// produces neither a request nor an event.
TEST_F(RecordingServiceTest, AStopBeforeInitReplacesThePendingStart) {
    serve("127.0.0.105");
    inCall();
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    EXPECT_EQ(recording().stop("rk"), RecordingService::kAnswerFollows);
    request("init");
    EXPECT_EQ(request("stop")["kind"].asString(), "stop");
    EXPECT_EQ(waitForEvents(1), Events{stopEvent(0)});
    // Nothing was started: the next request after the stop is the query.
    EXPECT_EQ(recording().queryStatus(), RecordingService::kAnswerFollows);
    Json::Value next;
    // nextRequest() takes whatever comes next without a filter on its kind, so a stray start would
    // show up here instead of being passed over.
    ASSERT_TRUE(server_->nextRequest(next, loop()));
    EXPECT_EQ(next["kind"].asString(), "status");
}

TEST_F(RecordingServiceTest, TheServerAddressTakesItsPortOrEighty) {
    serve("127.0.0.109");
    struct Case {
        std::string serverAddr;
        bool wifi;
        std::string expected;
        int code;
    } cases[] = {
        // Nothing listens on port 80 there: the start fails.
        {"127.0.0.109", false, "127.0.0.109:80", 1},
        {here("127.0.0.109"), false, here("127.0.0.109"), 0},
        // Looked up on Wi-Fi (answered by the DNS cache) and given its port.
        {"rec.test:" + std::to_string(server_->port()), true, here("127.0.0.109"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverAddr);
        if (c.wifi) {
            // The network and its cached lookups are put in place before inCall() makes the call
            // that depends on them. The cache is kept per BSSID, and both the init host and the
            // recording server's name get an entry.
            network_.apply(*engine_, enginetest::wifi(kBssid));
            auto& dns = engine_->cacheManager()->document().dnsList2[kBssid];
            dns["rec.test"].ipList = {"127.0.0.109"};
            dns["recording.test"].ipList = {"127.0.0.109"};
        }
        // Has to come before the start, since the client reads serverAddr from the init reply.
        // Each round makes a new call, so each round fetches that reply again.
        ASSERT_TRUE(control("server-addr " + c.serverAddr));
        inCall();
        EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
        EXPECT_EQ(waitForEvents(1), Events{event(kStartEvent, c.code)});
        EXPECT_EQ(recording().serverAddress(), c.expected);
    }
}

TEST_F(RecordingServiceTest, TheStatusIsTheBodysLeadingNumber) {
    serve("127.0.0.106");
    inCall();
    // Digits are read up to the first other character, so "12ab" gives 12, and a body with no
    // leading digits gives 0. All three queries use the same call, with the server's answer
    // changed between them.
    for (const auto& [body, status] : std::vector<std::pair<std::string, int>>{{"2", 2}, {"x", 0}, {"12ab", 12}}) {
        ASSERT_TRUE(control("status-body " + body));
        EXPECT_EQ(recording().queryStatus(), RecordingService::kAnswerFollows);
        EXPECT_EQ(waitForEvents(1), Events{"recording(" + std::to_string(status) + ")"}) << body;
    }
}

TEST_F(RecordingServiceTest, ARepeatedStartGetsOneEventAndSilenceTimesOut) {
    serve("127.0.0.106");
    ASSERT_TRUE(control("answer start silence"));
    inCall();
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    // Waits until the first start has reached the server, so that the second one meets a request
    // in flight and not one still waiting for init.
    request("start");
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    EXPECT_TRUE(log_.contains(4, "[rec-s] repeated request."));
    // The timeout is 10000 ms on the manual clock, which moves only through advanceMs(). At 9999
    // nothing may be reported; the last millisecond brings code 10.
    advanceMs(9999);
    EXPECT_EQ(events(), Events{});
    advanceMs(1);
    EXPECT_EQ(waitForEvents(1), Events{event(kStartEvent, 10)});
    // Real time, not the manual clock: it gives a wrongly sent second event a chance to arrive
    // before the check.
    pumpFor(100);
    EXPECT_EQ(events(), Events{});
}

TEST_F(RecordingServiceTest, TheServerDecryptsTheSealedModeAndKey) {
    serve("127.0.0.107");
    inCall(R"({"rtc.encryption.mode":"aes-128-xts","rtc.encryption.master_key":"k3y/+="})");
    // Confirms the mode was accepted before the call began; otherwise the start would go out
    // without a type and the later failures would be harder to read.
    ASSERT_EQ(call_->parameters->encryptionMode.value(), "aes-128-xts");
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    const Json::Value start = request("start");
    EXPECT_EQ(start["type"].asString(), "aes-128-xts");
    EXPECT_EQ(start["secret"].asString(), "k3y/+=");
    // rfind with position 0 is a starts-with test. Only the prefix is compared, because the sealed
    // value after "type=" is not known in advance.
    EXPECT_EQ(start["url"].asString().rfind(std::string("/orvex/recording/start/") + kChannel + "/7/rk?type=", 0), 0u);
}

TEST_F(RecordingServiceTest, BadInputIsRefusedOrReported) {
    serve("127.0.0.108");
    inCall(R"({"rtc.encryption.mode":"aes-128-xts","rtc.encryption.master_key":"k"})");
    // Refused at once, no event.
    EXPECT_EQ(recording().start(""), RecordingService::kEmptyKey);
    EXPECT_TRUE(log_.contains(4, "[rec-s]: invalid parameter, empty key"));
    // The string with \x01 is joined from two pieces because a hex escape takes every hex digit
    // that follows: "\x01b" would be the single character 0x1B.
    const std::vector<std::string> unsafe{"a b", "a/b", "a?b", "a#b", "a%2Fb", std::string("a\x01") + "b", "a\x7f"};
    for (const std::string& key : unsafe) {
        EXPECT_EQ(recording().start(key), RecordingService::kEmptyKey) << key;
        EXPECT_EQ(recording().stop(key), RecordingService::kEmptyKey) << key;
    }
    // A uid of 0 counts as not being in a call yet, so start and query are refused at once with
    // kNotReady and, like the refused keys, leave no event.
    call_->uid = 0;
    EXPECT_EQ(recording().start("rk"), RecordingService::kNotReady);
    EXPECT_EQ(recording().queryStatus(), RecordingService::kNotReady);
    call_->uid = 7;
    EXPECT_EQ(events(), Events{});

    // Init answers that name no usable server.
    ASSERT_TRUE(control("answer init 500"));
    // A failed init is reported under the request that was waiting for it. Init is tried again for
    // each of the next requests, which lets one call go through several bad replies: HTTP 500
    // gives code 1, while an unreadable body or a name that cannot be looked up gives code 7.
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    EXPECT_EQ(waitForEvents(1), Events{event(kStartEvent, 1)});
    ASSERT_TRUE(control("answer init 200"));
    ASSERT_TRUE(control("init-body not json"));
    EXPECT_EQ(recording().queryStatus(), RecordingService::kAnswerFollows);
    EXPECT_EQ(waitForEvents(1), Events{queryEvent(7)});
    // A name that cannot be looked up (dropped on a LAN) is reported too.
    ASSERT_TRUE(control(R"(init-body {"serverAddr":"rec.test:80"})"));
    EXPECT_EQ(recording().stop("rk"), RecordingService::kAnswerFollows);
    EXPECT_EQ(waitForEvents(1), Events{stopEvent(7)});
    EXPECT_FALSE(recording().ready());

    // An unusable public key leaves the secret out; a URL-safe key goes out
    // as it is.
    const std::string badPem = R"(-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n)";
    ASSERT_TRUE(
        control(R"(init-body {"serverAddr":")" + here("127.0.0.108") + R"(","publicKey":")" + badPem + R"("})"));
    const std::string safe = "Key-1._~!$&'()*+,;=:@";
    EXPECT_EQ(recording().start(safe), RecordingService::kAnswerFollows);
    // Compares the whole URL, so a query string after the key would fail the test even though this
    // call has an encryption mode set.
    EXPECT_EQ(request("start")["url"].asString(), std::string("/orvex/recording/start/") + kChannel + "/7/" + safe);
    EXPECT_EQ(waitForEvents(1), Events{event(kStartEvent, 0)});
}

TEST_F(RecordingServiceTest, ATextLongerThanTheKeyTakesIsNotSealed) {
    ASSERT_TRUE(Keys::get().ok);
    const std::string pem = testsupport::readFile(Keys::get().publicPem());
    // loadPublicKey() hands ownership to the caller, hence the EVP_PKEY_free deleter.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(RecordingService::loadPublicKey(pem), EVP_PKEY_free);
    ASSERT_NE(key, nullptr);
    // A 2048-bit key works on 256-byte blocks and PKCS #1 v1.5 padding takes at least 11 of them,
    // so 245 bytes is the longest text that fits. One byte more gives an empty result, as does an
    // empty text.
    EXPECT_FALSE(RecordingService::sealField(std::string(245, 'k'), key.get()).empty());
    EXPECT_EQ(RecordingService::sealField(std::string(246, 'k'), key.get()), "");
    EXPECT_EQ(RecordingService::sealField("", key.get()), "");
    EXPECT_EQ(RecordingService::loadPublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), nullptr);
    EXPECT_EQ(RecordingService::loadPublicKey(""), nullptr);
}

// The address goes into request URLs as it is, so only a host and a port pass.
TEST(RecordingReplies, InitRepliesNameAServerOnlyAsHostAndPort) {
    // "parsed" and "address" are separate on purpose: a valid JSON body with an unusable address
    // still parses and leaves the address empty, while a body that is not JSON or is too long
    // makes the parse itself fail. The port cases sit just outside the range, at 0 and 65536.
    const struct {
        std::string body;
        bool parsed;
        std::string address;
    } cases[] = {
        {R"({"serverAddr":"rec.test:8080"})", true, "rec.test:8080"},
        {R"({"serverAddr":"127.0.0.1"})", true, "127.0.0.1"},
        {R"({"serverAddr":"rec.test/x?y=1:80"})", true, ""},
        {R"({"serverAddr":"rec.test:80/x"})", true, ""},
        {R"({"serverAddr":"rec.test:0"})", true, ""},
        {R"({"serverAddr":"rec.test:65536"})", true, ""},
        {R"({"serverAddr":"rec.test:"})", true, ""},
        {R"({"serverAddr":"a:1:2"})", true, ""},
        {R"({"serverAddr":"rec test:80"})", true, ""},
        {R"({"serverAddr":")" + std::string(254, 'a') + R"("})", true, ""},
        {"not json", false, ""},
        // A body over the bound is refused whatever it holds.
        {R"({"serverAddr":"rec.test","pad":")" + std::string(RecordingService::kMaxReplyBytes, 'p') + R"("})", false,
         ""},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters because one body is longer than kMaxReplyBytes and would flood the
        // failure message.
        SCOPED_TRACE(c.body.substr(0, 60));
        RecordingService::InitReply reply;
        EXPECT_EQ(RecordingService::parseInitReply(c.body, reply), c.parsed);
        EXPECT_EQ(reply.address, c.address);
    }

    RecordingService::InitReply reply;
    // A key one byte over its bound is dropped by itself; the reply still parses.
    ASSERT_TRUE(RecordingService::parseInitReply(
        R"({"serverAddr":"rec.test","publicKey":")" + std::string(RecordingService::kMaxPublicKeyPemBytes + 1, 'k') +
            R"("})",
        reply));
    EXPECT_EQ(reply.publicKeyPem, "");
}

TEST(RecordingReplies, AKeyLargerThanTheBoundIsNotLoaded) {
    const std::string pem = testsupport::readFile(std::string(RECORDING_REPLIES) + "/key_of_4608_bits.pem");
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(RecordingService::loadPublicKey(pem), nullptr);
    ASSERT_TRUE(Keys::get().ok);
    // Loading the 2048-bit key shows that the refusal above comes from the size and not from PEM
    // loading in general.
    EVP_PKEY* key = RecordingService::loadPublicKey(testsupport::readFile(Keys::get().publicPem()));
    EXPECT_NE(key, nullptr);
    // EVP_PKEY_free() accepts null, so this holds even when the expectation above failed.
    EVP_PKEY_free(key);
}

TEST_F(RecordingServiceTest, AFailedLookupOfTheServerNameIsReported) {
    // On Wi-Fi the name goes to a name server, which does not know it.
    enginetest::DnsServer dns(loop()->base());
    auto wifi = enginetest::wifi(kBssid);
    wifi.dns_servers = {dns.address()};
    // Applied before the call is made, so the lookup of unknown.test goes to the test's name
    // server.
    network_.apply(*engine_, wifi);
    serve("127.0.0.108", {"--server-addr", "unknown.test:80"});
    inCall();
    EXPECT_EQ(recording().start("rk"), RecordingService::kAnswerFollows);
    EXPECT_EQ(waitForEvents(1), Events{event(kStartEvent, 7)});
    EXPECT_FALSE(recording().ready());
}

TEST_F(RecordingServiceTest, DestructionAbandonsRequestsInFlight) {
    serve("127.0.0.107");
    ASSERT_TRUE(control("answer status silence"));
    inCall();
    EXPECT_EQ(recording().queryStatus(), RecordingService::kAnswerFollows);
    // Makes sure the query is really in flight; without this wait the call could be destroyed
    // before anything was sent.
    request("status");
    // The call goes first, then the server closes its side, then the clock passes the 10000 ms
    // timeout. A request that outlived its call would be woken by one of the last two and show up
    // as an event.
    call_.reset();
    server_.reset();
    advanceMs(10000);
    pumpFor(200);
    EXPECT_EQ(events(), Events{});
}

TEST(ServicesWithoutAnEngine, FetchNothingAndAreNeverReady) {
    ParameterRegistry registry(nullptr);
    CallContext call(nullptr, registry);
    // The uid and the in-call state are set so that the missing engine is the reason left for
    // kNotReady.
    call.uid = 7;
    call.callState = kCallInCall;
    EXPECT_EQ(call.recordingService->start("rk"), RecordingService::kNotReady);
    EXPECT_EQ(call.recordingService->queryStatus(), RecordingService::kNotReady);
    EXPECT_FALSE(call.recordingService->ready());
    EXPECT_EQ(call.policyService->appliedVersion(), "");
    // What it is handed still goes through the registry.
    call.callState = kCallIdle;
    call.policyService->applyParameters(R"({"rtc.client_type":3})");
    EXPECT_EQ(call.parameters->clientType.value(), 3);
}

TEST(RecordingKeys, OnlyKeysThatKeepTheUrlIntactAreSafe) {
    EXPECT_TRUE(RecordingService::isUrlSafeKey("abc-DEF_1.2~"));
    // The leading "k" keeps the tested keys from being refused as empty. The NUL is built with a
    // count because the literal "\0" would convert to an empty string.
    for (const std::string& key : std::vector<std::string>{" ", "/", "?", "#", "%", std::string(1, '\0'), "\n", "\x7f"})
        EXPECT_FALSE(RecordingService::isUrlSafeKey("k" + key)) << int(key[0]);
}

TEST(ServiceEndpoints, AddressOverridesAreIpv4WithAnOptionalPort) {
    // Without a port the result is 80; a colon must be followed by a whole number from 1 to 65535.
    // Names, IPv6 and octets above 255 are refused.
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.5", true, "127.0.0.5", 80},   {"127.0.0.5:8080", true, "127.0.0.5", 8080},
        {"127.0.0.5:", false, "", 0},            {"127.0.0.5:0", false, "", 0},
        {"127.0.0.5:65536", false, "", 0},       {"host.test", false, "", 0},
        {"::1", false, "", 0},                   {"300.0.0.1", false, "", 0},
        {"127.0.0.5:80x", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string address;
        uint16_t port = 0;
        EXPECT_EQ(parseIpv4Endpoint(c.text, address, port), c.ok) << c.text;
        // The outputs are checked for accepted texts only; their values after a refusal are not
        // part of what is tested.
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
        }
    }
    // An override that does not parse is ignored and the built-in address is used.
    EnvScope bad(kPolicyAddressVariable, "not-an-address");
    EXPECT_EQ(policyEndpoint().address, "127.0.0.215");
    EnvScope good(kRecordingAddressVariable, "127.0.0.9:81");
    EXPECT_EQ(recordingEndpoint().address, "127.0.0.9");
    EXPECT_EQ(recordingEndpoint().port, 81);
}

}  // namespace
