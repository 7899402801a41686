#include "command_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "engine_commands.h"
#include "event_engine.h"

using namespace orvex::commons;
using namespace orvex::rtc;
using namespace orvex::rtc::protocol;
using orvex::commons::cjson::JsonWrapper;

namespace {

constexpr auto kGenerousWait = std::chrono::seconds(30);
constexpr int kShortTimeoutMs = 50;

// A worker loop on its own thread consuming the command queue through a
// dispatcher, as the engine's worker does. Synchronous requests are answered
// with {"request": <the request text>}.
class EngineCommandQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher.add_packet_handler<CmdSetParameters>([this](CmdSetParameters& c, const ip::sockaddr_t*, bool) {
            record("set " + c.parameters);
        });
        dispatcher.add_packet_handler<CmdJoinChannel>([this](CmdJoinChannel& c, const ip::sockaddr_t*, bool) {
            record("join " + c.channelName + " " + std::to_string(c.startTimeMs) + " " + std::to_string(c.uid));
        });
        dispatcher.add_packet_handler<CmdCallRate>([this](CmdCallRate& c, const ip::sockaddr_t*, bool) {
            record("rate " + c.callId + " " + std::to_string(c.rating) + " '" + c.description + "'");
        });
        dispatcher.add_packet_handler<CmdGetParameters>([this](CmdGetParameters& c, const ip::sockaddr_t*, bool) {
            record("get " + c.request);
            onGet(c.request);
        });
        dispatcher.add_packet_handler<CmdGetProfile>([this](CmdGetProfile&, const ip::sockaddr_t*, bool) {
            record("get profile");
            onGet("profile");
        });
        queue = std::make_unique<CommandQueue>(engine.base(), [this](std::string& bytes) { dispatcher.on_event(bytes); });
        control = std::make_unique<async_queue<std::string>>(engine.base(), [this](std::string&) { engine.stop(); });
        loop = std::thread([this] { engine.run(); });
    }

    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            releaseSlow = true;
        }
        changed.notify_all();
        control->push("stop");
        loop.join();
    }

    void record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(line);
        changed.notify_all();
    }

    // Loop thread. By default every request is answered at once.
    void onGet(const std::string& request) {
        if (holdRequests != 0) {
            held.push_back(request);
            if (held.size() < holdRequests) return;
            for (const std::string& r : held) answer(r);
            held.clear();
            return;
        }
        if (request == "slow") {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return releaseSlow; });
        }
        answer(request);
    }

    void answer(const std::string& request) {
        JsonWrapper reply;
        reply.setObject();
        reply.setStringValue("request", request.c_str());
        queue->reply(reply);
    }

    static std::string requestOf(const JsonWrapper& answer) { return answer.getStringValue("request", "(none)"); }

    bool waitSeen(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGenerousWait, [&] { return seen.size() >= count; });
    }

    manual_clock clock;
    scoped_clock_source installed{clock};
    event_engine engine;
    event_dispatcher dispatcher;
    std::unique_ptr<CommandQueue> queue;
    std::unique_ptr<async_queue<std::string>> control;
    std::thread loop;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    bool releaseSlow = false;
    size_t holdRequests = 0;           // loop thread only, set before any request
    std::vector<std::string> held;     // loop thread only
};

TEST_F(EngineCommandQueueTest, TheLoopExecutesCommandsInTheOrderTheyWereSent) {
    CommandClient client(queue.get());
    std::thread sender([&] {
        EXPECT_EQ(client.setParameters(R"({"a":1})"), 0);
        EXPECT_EQ(client.joinChannel(nullptr, "room", nullptr, 7), 0);
        EXPECT_EQ(client.rate("CALL", -1, nullptr), 0);
        EXPECT_EQ(client.setParameters(R"({"b":2})"), 0);
    });
    sender.join();
    ASSERT_TRUE(waitSeen(4));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(set {"a":1})", "join room 1000000 7", "rate CALL -1 ''",
                                              R"(set {"b":2})"}));
}

TEST_F(EngineCommandQueueTest, ConcurrentCallersEachReceiveTheirOwnAnswer) {
    holdRequests = 2;  // both callers are waiting before either is answered
    CommandClient client(queue.get());
    for (int round = 0; round < 20; ++round) {
        std::string answers[2];
        int results[2] = {99, 99};
        std::thread callers[2];
        for (int i = 0; i < 2; ++i) {
            callers[i] = std::thread([&, i] {
                JsonWrapper answer;
                const std::string request = "r" + std::to_string(round) + "-" + std::to_string(i);
                results[i] = client.getParameters(request.c_str(), answer, kGetParametersTimeoutMs);
                answers[i] = requestOf(answer);
            });
        }
        for (auto& caller : callers) caller.join();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(results[i], 0);
            EXPECT_EQ(answers[i], "r" + std::to_string(round) + "-" + std::to_string(i));
        }
    }
}

TEST_F(EngineCommandQueueTest, ACallIsAnsweredWellInsideItsTimeOut) {
    // The caller holds the reply lock from the push until it waits, so the
    // answer always comes to a waiting caller: only the wake-up ends the wait.
    // A lost wake-up still "succeeds" once the time-out's final check sees the
    // answer, so the time taken is what shows it.
    CommandClient client(queue.get());
    JsonWrapper answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.getParameters("quick", answer, kGetParametersTimeoutMs), 0);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(requestOf(answer), "quick");
    EXPECT_LT(tookMs, kGetParametersTimeoutMs / 2);
}

// A synchronous call abandoned by its caller, by a time-out or by not waiting
// at all: the answer to it arrives while the next caller waits.
class EngineAbandonedCallTest : public EngineCommandQueueTest, public ::testing::WithParamInterface<int> {};

TEST_P(EngineAbandonedCallTest, ItsAnswerIsDroppedAndTheNextCallGetsItsOwn) {
    const int timeoutMs = GetParam();
    CommandClient client(queue.get());
    JsonWrapper answer;
    EXPECT_EQ(client.getParameters("slow", answer, timeoutMs), timeoutMs > 0 ? kCommandTimedOut : 0);
    EXPECT_FALSE(answer.isValid());
    ASSERT_TRUE(waitSeen(1));  // the worker holds "slow"
    // The next call is queued behind the worker, which still holds "slow":
    // the late answer comes while the next caller waits, and must not be its.
    int nextResult = 99;
    JsonWrapper nextAnswer;
    std::thread next([&] { nextResult = client.getParameters("next", nextAnswer, kGetParametersTimeoutMs); });
    for (auto until = std::chrono::steady_clock::now() + kGenerousWait;
         queue->size() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    EXPECT_EQ(queue->size(), 1u);
    {
        std::lock_guard<std::mutex> lock(mutex);
        releaseSlow = true;
    }
    changed.notify_all();
    next.join();
    EXPECT_EQ(nextResult, 0);
    EXPECT_EQ(requestOf(nextAnswer), "next");
    JsonWrapper profile;
    EXPECT_EQ(client.getProfile(profile, kGetProfileTimeoutMs), 0);
    EXPECT_EQ(requestOf(profile), "profile");
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, EngineAbandonedCallTest, ::testing::Values(kShortTimeoutMs, 0));

TEST_F(EngineCommandQueueTest, AClosedQueueRefusesAndNothingReachesTheWorker) {
    CommandClient client(queue.get());
    queue->close();
    JsonWrapper answer;
    EXPECT_EQ(client.setParameters(R"({"a":1})"), kCommandNotQueued);
    EXPECT_EQ(client.stopService(), kCommandNotQueued);
    // Refused at once, not after the time-out.
    EXPECT_EQ(client.getParameters("x", answer, 3600 * 1000), kCommandNotQueued);
    EXPECT_EQ(queue->size(), 0u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(seen.empty());
}

TEST_F(EngineCommandQueueTest, CommandsPastTheSixteenBitLimitsAreRefused) {
    CommandClient client(queue.get());
    // 6 header bytes + 2 length bytes + text: 65535 in all is the largest command.
    const std::string largest(65535 - 8, 'x');
    const std::string tooLarge(65535 - 7, 'x');
    EXPECT_EQ(client.setParameters(tooLarge.c_str()), kCommandInvalid);
    EXPECT_EQ(client.setParameters(""), kCommandInvalid);
    EXPECT_EQ(client.setParameters(nullptr), kCommandInvalid);
    EXPECT_EQ(client.rate("CALL", 1, std::string(70000, 'd').c_str()), kCommandInvalid);
    EXPECT_EQ(client.sendStreamMessage(1, 1, tooLarge.data(), 70000 - 1), kCommandInvalid);
    CmdNetworkInfo network;  // no string is long, the list is
    network.info.dns_servers.assign(4000, "255.255.255.255");
    EXPECT_EQ(client.send(network), kCommandInvalid);
    JsonWrapper answer;
    EXPECT_EQ(client.getParameters(tooLarge.c_str(), answer, kGetParametersTimeoutMs), kCommandInvalid);
    VideoCanvas canvas;  // a view handle wider than the command's 32 bits
    canvas.view = reinterpret_cast<void*>(uintptr_t(1) << 32);
    EXPECT_EQ(client.setVideoCanvas(canvas), kCommandInvalid);
    EXPECT_EQ(queue->size(), 0u);

    EXPECT_EQ(client.setParameters(largest.c_str()), 0);
    ASSERT_TRUE(waitSeen(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>{"set " + largest});
}

}  // namespace
