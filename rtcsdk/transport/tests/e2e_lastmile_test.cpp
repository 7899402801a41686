// The network test of a whole engine in this process: the lookup stand-in
// (testing/rtc/lookup_server.py) on 127.0.0.84 lists one media server, which
// the probe reaches at port 5888 as every listed server: the impairment proxy
// (testing/rtc/impair_proxy.py) there, on an address of its case (127.0.0.86
// or .87), in front of the relay stand-in (testing/rtc/relay_server.py) on
// 127.0.0.85, whose echo answers the probe's pings.
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_context.h"
#include "engine_test_support.h"
#include "media_engine.h"
#include "rtc_engine_impl.h"
#include "rtc_standin.h"
#include "test_support.h"

using namespace orvex::rtc;

namespace {

constexpr char kLookupAddress[] = "127.0.0.84";
constexpr char kRelayAddress[] = "127.0.0.85";
constexpr int kMediaPort = 5888;
constexpr char kSeed[] = "11";

class QualityHandler : public IRtcEngineEventHandlerEx {
public:
    void onLastmileQuality(int quality) override {
        std::lock_guard<std::mutex> lock(mutex_);
        qualities_.push_back(quality);
    }
    std::vector<int> qualities() {
        std::lock_guard<std::mutex> lock(mutex_);
        return qualities_;
    }

private:
    std::mutex mutex_;
    std::vector<int> qualities_;
};

// The stand-ins of one run; `loss` is the proxy's chance of losing a
// datagram in each direction.
struct Path {
    Path(const std::string& proxyAddress, const std::string& loss)
        : relay(RELAY_SERVER, {"--address", kRelayAddress, "--port", "0"}),
          proxy(IMPAIR_PROXY, {"--address", proxyAddress, "--port", std::to_string(kMediaPort), "--upstream",
                               std::string(kRelayAddress) + ":" + std::to_string(relay.port()), "--seed", kSeed,
                               "--loss-up", loss, "--loss-down", loss}),
          lookup(LOOKUP_SERVER, {"--address", kLookupAddress, "--port", "0", "--media",
                                 proxyAddress + ":" + std::to_string(kMediaPort)}) {}
    int proxyPort() const {
        const Json::Value& ports = proxy.ready()["ports"];
        return ports.isArray() && !ports.empty() ? ports[0].asInt() : 0;
    }
    // Takes in what they printed, so that none blocks on a full pipe.
    void drain() {
        relay.drain();
        proxy.drain();
        lookup.drain();
    }

    RtcStandIn relay;
    RtcStandIn proxy;
    RtcStandIn lookup;
};

class LastMileEngineTest : public ::testing::Test {
protected:
    LastMileEngineTest() {
        setMediaEngineFactory([](CallContext&) { return std::unique_ptr<MediaEngine>(); });
    }
    ~LastMileEngineTest() override { setMediaEngineFactory(nullptr); }

    // Runs the network test on an engine until its first measured quality
    // (1 to 5; 6 says nothing was pinged yet); 0 when none came in 30 s.
    int firstMeasuredQuality(Path& path) {
        if (path.relay.port() <= 0 || path.proxyPort() != kMediaPort || path.lookup.port() <= 0) return 0;
        QualityHandler handler;
        testsupport::TempDir config, data, plugins;
        RtcEngineContextEx record;
        record.eventHandler = &handler;
        record.isExHandler = true;
        record.appId = "app";
        record.configDirectory = config.path();
        record.dataDirectory = data.path();
        record.pluginDirectory = plugins.path();
        auto* engine = new RtcEngine(enginetest::silentWatcher());
        int found = 0;
        if (engine->initializeEx(record) == 0) {
            const std::string lookup = std::string("{\"rtc.ulno_list\":[\"") + kLookupAddress +
                                       "\"],\"rtc.ulno_port\":" + std::to_string(path.lookup.port()) + "}";
            EXPECT_EQ(engine->setParameters(lookup.c_str()), 0);
            EXPECT_EQ(engine->enableNetworkTest(), 0);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (found == 0 && std::chrono::steady_clock::now() < deadline) {
                path.drain();
                for (int q : handler.qualities()) {
                    if (q >= 1 && q <= 5) {
                        found = q;
                        break;
                    }
                }
                ::poll(nullptr, 0, 20);
            }
            EXPECT_EQ(engine->disableNetworkTest(), 0);
        }
        engine->releaseAfterStop();
        return found;
    }

    enginetest::NetworkScope network_;
};

TEST_F(LastMileEngineTest, ACleanPathIsExcellent) {
    Path path("127.0.0.86", "0");
    EXPECT_EQ(firstMeasuredQuality(path), 1);
}

// 40 % each way loses some 64 % of the echoes.
TEST_F(LastMileEngineTest, FortyPercentLossIsBadOrWorse) {
    Path path("127.0.0.87", "0.4");
    EXPECT_GE(firstMeasuredQuality(path), 4);
}

}  // namespace
