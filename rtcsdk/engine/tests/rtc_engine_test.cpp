/*
 * Exercises the RTC engine through its C++ object, through a controller driven on the test's own
 * event loop, and through the built shared library in a child process. A public call answers at
 * once with 0 or a negative code, and for work done on the engine's worker that 0 means only that
 * the command was queued; the outcome arrives later as an event line such as "api(name,code)".
 * Tests therefore either wait for that line or use a synchronous read as a barrier before they
 * look at results. Environment variables and the log sink belong to the whole process, so a test
 * that changes them puts them back.
 */
#include "rtc_engine_impl.h"
#include "command_queue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "command_queue.h"
#include "device_managers.h"
#include "engine_commands.h"
#include "engine_events.h"
#include "engine_test_support.h"
#include "error_texts.h"
#include "fake_media_engine.h"
#include "json_wrapper.h"
#include "log.h"
#include "rtc_context.h"
#include "rtc_engine_controller.h"
#include "rtc_engine_parameter.h"
#include "rtc_media_engine.h"
#include "test_support.h"

using namespace orvex::rtc;
using orvex::commons::cjson::JsonWrapper;

namespace {

namespace network = orvex::commons::network;

// Engines of these tests never see the machine's network changes.
RtcEngine* newEngine() { return new RtcEngine(enginetest::silentWatcher()); }

// Engines are ended through releaseAfterStop, not delete, so letting an EnginePtr go out of scope
// or calling reset() is how a test shuts its engine down. An engine released by hand must not also
// sit in an EnginePtr.
struct EngineDeleter {
    void operator()(RtcEngine* engine) const { engine->releaseAfterStop(); }
};
using EnginePtr = std::unique_ptr<RtcEngine, EngineDeleter>;

// Shared ground for tests on a whole engine. The engine is a local of the test body, so it is gone
// before the fixture's event handler and temporary folders are destroyed; keeping an engine as a
// member ahead of them would reverse that.
class RtcEngineTest : public ::testing::Test {
protected:
    // An engine initialised with the extended record and temporary folders.
    EnginePtr started(bool exHandler = true) {
        // The checks in this helper are EXPECT, because the fatal ASSERT forms need a function
        // that returns void. After a failed initialisation the test body still runs, with an
        // engine that refuses its calls.
        EnginePtr engine(newEngine());
        RtcEngineContextEx record;
        record.eventHandler = &events_;
        record.isExHandler = exHandler;
        record.appId = "app";
        record.configDirectory = config_.path();
        record.dataDirectory = data_.path();
        record.pluginDirectory = plugins_.path();
        EXPECT_EQ(engine->initializeEx(record), 0);
        return engine;
    }
    // Every command queued before has been executed.
    static void sync(RtcEngine& engine) {
        // getParameters waits for the worker's answer and commands run in the order they were
        // queued, so its return proves the earlier ones are done. The empty list asks for no
        // value. A failing ASSERT leaves only this helper, not the calling test.
        JsonWrapper answer;
        ASSERT_EQ(engine.getParameters("[]", answer), 0);
    }

    // Declared first, so it is set up before the other members and torn down after them.
    enginetest::NetworkScope network_;
    testsupport::TempDir config_, data_, plugins_;
    // The record passes this object to the engine as a plain pointer, so it has to outlive the
    // engine.
    EngineEvents events_;
};

using Call = std::function<int(RtcEngine&)>;

// Each entry gets arguments that pass the checks made ahead of the initialisation guard, so -7 can
// come only from the guard. A new entry with a bad argument could answer -2 instead and prove
// nothing about the guard.
TEST_F(RtcEngineTest, EveryGuardedOperationIsRefusedBeforeInitialisation) {
    EnginePtr engine(newEngine());
    char data[4] = "abc";
    VideoCanvas canvas;
    // A uid of 0 would make setupRemoteVideo answer -2 before it reaches the guard.
    canvas.uid = 3;
    JsonWrapper answer;
    network::network_info_t info;
    VideoProfileRecord profile;
    // Handed to both getCallId and makeQualityReportUrl; a refused call must leave it null, which
    // is checked after the loop.
    IString* text = nullptr;
    int stream = 0;
    void* out = nullptr;
    const std::vector<std::pair<const char*, Call>> guarded = {
        {"queryInterface", [&](RtcEngine& e) { return e.queryInterface(kInterfaceEngine, &out); }},
        {"joinChannel", [](RtcEngine& e) { return e.joinChannel(nullptr, "c", nullptr, 0); }},
        {"leaveChannel", [](RtcEngine& e) { return e.leaveChannel(); }},
        {"renewChannelKey", [](RtcEngine& e) { return e.renewChannelKey("k"); }},
        {"setChannelProfile", [](RtcEngine& e) { return e.setChannelProfile(1); }},
        {"startEchoTest", [](RtcEngine& e) { return e.startEchoTest(); }},
        {"stopEchoTest", [](RtcEngine& e) { return e.stopEchoTest(); }},
        {"enableNetworkTest", [](RtcEngine& e) { return e.enableNetworkTest(); }},
        {"disableNetworkTest", [](RtcEngine& e) { return e.disableNetworkTest(); }},
        {"enableVideo", [](RtcEngine& e) { return e.enableVideo(); }},
        {"disableVideo", [](RtcEngine& e) { return e.disableVideo(); }},
        {"startPreview", [](RtcEngine& e) { return e.startPreview(); }},
        {"stopPreview", [](RtcEngine& e) { return e.stopPreview(); }},
        {"setVideoProfile", [](RtcEngine& e) { return e.setVideoProfile(30, true); }},
        {"setupRemoteVideo", [&](RtcEngine& e) { return e.setupRemoteVideo(canvas); }},
        {"setupLocalVideo", [&](RtcEngine& e) { return e.setupLocalVideo(canvas); }},
        {"getCallId", [&](RtcEngine& e) { return e.getCallId(&text); }},
        {"rate", [](RtcEngine& e) { return e.rate("id", 5, nullptr); }},
        {"complain", [](RtcEngine& e) { return e.complain("id", "bad"); }},
        {"registerPacketObserver", [](RtcEngine& e) { return e.registerPacketObserver(nullptr); }},
        {"setEncryptionMode", [](RtcEngine& e) { return e.setEncryptionMode("aes-128-xts"); }},
        {"setEncryptionSecret", [](RtcEngine& e) { return e.setEncryptionSecret("s"); }},
        {"createDataStream", [&](RtcEngine& e) { return e.createDataStream(&stream, true, true); }},
        {"sendStreamMessage", [&](RtcEngine& e) { return e.sendStreamMessage(1, data, 3); }},
        {"setVideoCanvas", [&](RtcEngine& e) { return e.setVideoCanvas(canvas); }},
        {"setParameters", [](RtcEngine& e) { return e.setParameters("{\"rtc.a\":1}"); }},
        {"getParameters", [&](RtcEngine& e) { return e.getParameters("[\"rtc.a\"]", answer); }},
        {"setProfile", [](RtcEngine& e) { return e.setProfile("{}", false); }},
        {"getProfile", [&](RtcEngine& e) { return e.getProfile(answer); }},
        {"setNetworkInfo", [&](RtcEngine& e) { return e.setNetworkInfo(info); }},
        {"sendReportMessage", [&](RtcEngine& e) { return e.sendReportMessage(data, 3, 0); }},
        {"getVideoProfile", [&](RtcEngine& e) { return e.getVideoProfile(30, profile); }},
        {"enableLogCallback", [](RtcEngine& e) { return e.enableLogCallback(true); }},
        {"makeQualityReportUrl", [&](RtcEngine& e) { return e.makeQualityReportUrl("c", 5, 0, 0, &text); }},
        {"reportWebAgentVideoStats", [](RtcEngine& e) { return e.reportWebAgentVideoStats({}); }},
        {"setCustomVideoProfile", [](RtcEngine& e) { return e.setCustomVideoProfile(320, 240, 15, 200); }},
    };
    for (const auto& [name, call] : guarded) EXPECT_EQ(call(*engine), -7) << name;
    // Refused calls must not touch the caller's out-pointers, or the caller might release an
    // object it was never given.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine->getContext(), nullptr);
    EXPECT_STREQ(engine->getInfoText(), "Unknown");
}

// The counterpart of the guard test: these checks come first, so a fresh engine answers with the
// argument's own code and not with -7.
TEST_F(RtcEngineTest, ArgumentChecksBeforeTheGuardAnswerOnAFreshEngine) {
    EnginePtr engine(newEngine());
    std::string big(1025, 'x');
    char data[4] = "abc";
    VideoCanvas remote;  // uid 0
    // The initialise cases also fix the order of their checks. An empty record lacks both app id
    // and handler and answers -101, so the app id is looked at first; with "app" given and still
    // no handler the answer becomes -2.
    const std::vector<std::tuple<const char*, Call, int>> cases = {
        {"renewChannelKey null", [](RtcEngine& e) { return e.renewChannelKey(nullptr); }, -2},
        {"setChannelProfile 3", [](RtcEngine& e) { return e.setChannelProfile(3); }, -2},
        {"setChannelProfile -1", [](RtcEngine& e) { return e.setChannelProfile(-1); }, -2},
        {"rate null id", [](RtcEngine& e) { return e.rate(nullptr, 1, nullptr); }, -2},
        {"rate empty id", [](RtcEngine& e) { return e.rate("", 1, nullptr); }, -2},
        {"createDataStream null", [](RtcEngine& e) { return e.createDataStream(nullptr, true, true); }, -2},
        {"sendStreamMessage null", [](RtcEngine& e) { return e.sendStreamMessage(1, nullptr, 3); }, -2},
        {"sendStreamMessage empty", [&](RtcEngine& e) { return e.sendStreamMessage(1, data, 0); }, -2},
        {"sendStreamMessage 1025", [&](RtcEngine& e) { return e.sendStreamMessage(1, big.data(), big.size()); },
         -114},
        {"sendReportMessage null", [](RtcEngine& e) { return e.sendReportMessage(nullptr, 3, 0); }, -2},
        {"sendReportMessage 1201", [&](RtcEngine& e) { return e.sendReportMessage(big.data(), 1201, 0); }, -2},
        // The limit's own size passes the argument check and meets the guard.
        {"sendReportMessage 1200", [&](RtcEngine& e) { return e.sendReportMessage(big.data(), 1200, 0); }, -7},
        {"setupRemoteVideo uid 0", [&](RtcEngine& e) { return e.setupRemoteVideo(remote); }, -2},
        {"initializeEx no app id", [](RtcEngine& e) { return e.initializeEx({}); }, -101},
        {"initialize empty app id", [](RtcEngine& e) { return e.initialize({nullptr, ""}); }, -101},
        {"initialize no handler", [](RtcEngine& e) { return e.initialize({nullptr, "app"}); }, -2},
    };
    for (const auto& [name, call, expected] : cases) EXPECT_EQ(call(*engine), expected) << name;
    // A refused initialisation must not leave a half-built context behind.
    EXPECT_EQ(engine->getContext(), nullptr);
}

// Log lines of the engine's operations, as written.
class LogLines {
public:
    // The sink is process-wide and keeps a plain pointer to this object. Declare a LogLines before
    // the engines it listens to, so that they stop writing before it is destroyed. The lock is
    // needed because worker threads log too.
    LogLines() {
        orvex::commons::set_log_sink([this](int, const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    // An empty function takes the place of the one that refers to this object, before the stored
    // lines are destroyed.
    ~LogLines() { orvex::commons::set_log_sink({}); }
    // Matches a part of a line, so prefixes added by the logger do not matter. A longer line
    // matches as well: looking for "key 12" also finds "key 123".
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_) {
            if (l.find(line) != std::string::npos) return true;
        }
        return false;
    }

    // Joins the captured lines for the message of a failed check, so that the line holding a
    // secret can be seen.
    std::string dump() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(RtcEngineTest, LogLinesNameTheCallWithoutItsSecrets) {
    LogLines log;
    EnginePtr fresh(newEngine());
    // The call is refused, yet its line is expected: calls are logged before the guard decides.
    EXPECT_EQ(fresh->setVideoProfile(30, true), -7);
    EXPECT_TRUE(log.has("API call to setVideoProfile 30 landscape true"));

    auto engine = started();
    const char* key = "secret-key";
    EXPECT_EQ(engine->renewChannelKey(key), 0);
    // The log shows the key's address cut to its low 32 bits and read as a signed int, never its
    // text. An address of 0x7f0080000010 gives 0x80000010, which is written as -2147483632.
    const int low = static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
    EXPECT_TRUE(log.has("API call to renewChannelKey " + std::to_string(low)));
    EXPECT_EQ(engine->setEncryptionSecret("master-secret"), 0);
    // The same name appears twice on purpose. Masking only the first match would leave "twice-2"
    // readable in the log.
    EXPECT_EQ(engine->setParameters("{\"rtc.encryption.master_key\":\"twice-1\","
                                    "\"rtc.encryption.master_key\":\"twice-2\",\"rtc.a\":1}"),
              0);
    EXPECT_TRUE(log.has("API call to setEncryptionSecret"));
    // The worker writes lines of its own while executing the commands. Without this barrier the
    // checks for absent text could pass simply because those lines were not written yet.
    sync(*engine);
    EXPECT_FALSE(log.has("secret-key")) << log.dump();
    EXPECT_FALSE(log.has("master-secret")) << log.dump();
    EXPECT_FALSE(log.has("twice-"));
    EXPECT_TRUE(log.has("{\"rtc.encryption.master_key\":\"***\",\"rtc.encryption.master_key\":\"***\","
                        "\"rtc.a\":1}"));
    EXPECT_TRUE(log.has("[rp] {\"rtc.encryption.master_key\":\"***\"}")) << log.dump();
    EXPECT_EQ(engine->getCallId(nullptr), -2);
}

TEST_F(RtcEngineTest, DataStreamsAreLimitedAndTheirMessagesNeedACall) {
    auto engine = started();
    int ids[5] = {};
    // Five streams are accepted and the sixth is refused with -116 straight from the call, without
    // an event.
    for (int& id : ids) ASSERT_EQ(engine->createDataStream(&id, true, true), 0);
    int sixth = 0;
    EXPECT_EQ(engine->createDataStream(&sixth, true, true), -116);
    EXPECT_EQ(engine->sendStreamMessage(99, "hi", 2), -2);
    // Has the same low 16 bits as a valid id: for id 1 it is 65537. It must be refused, so the id
    // has to be checked at full width before any narrowing.
    EXPECT_EQ(engine->sendStreamMessage(0x10000 + ids[0], "hi", 2), -2);
    EXPECT_EQ(engine->sendStreamMessage(-1, "hi", 2), -2);
    // The stream exists, so the call is accepted and queued. That no channel was joined is found
    // out later by the worker and comes back as code 113 in the event.
    EXPECT_EQ(engine->sendStreamMessage(ids[0], "hi", 2), 0);
    EXPECT_EQ(events_.waitFor("api(rtc.api.send_stream_message").line, "api(rtc.api.send_stream_message,113)");
}

TEST_F(RtcEngineTest, CallStateRefusalsArriveAsApiEvents) {
    auto engine = started();
    EXPECT_EQ(engine->joinChannel(nullptr, "room", nullptr, 0), 0);
    // Waiting for the join's event makes sure that the worker has opened the call before its id is
    // read and the echo test is tried.
    EXPECT_EQ(events_.waitFor("api(rtc.api.join_channel").line, "api(rtc.api.join_channel,0)");
    IString* callId = nullptr;
    ASSERT_EQ(engine->getCallId(&callId), 0);
    EXPECT_EQ(callId->length(), 32u);
    // The caller owns the returned string and has to release it.
    callId->release();
    EXPECT_EQ(engine->startEchoTest(), 0);
    // An echo test cannot start during a call. The call itself still returned 0, and the refusal,
    // code 5, is seen only in the event.
    EXPECT_EQ(events_.waitFor("api(rtc.api.start_echo_test").line, "api(rtc.api.start_echo_test,5)");
    EXPECT_EQ(engine->leaveChannel(), 0);
    EXPECT_EQ(events_.waitFor("api(rtc.api.leave_channel").line, "api(rtc.api.leave_channel,0)");
    // Outside a call the id is empty, which is a failure.
    callId = nullptr;
    EXPECT_EQ(engine->getCallId(&callId), -1);
    EXPECT_EQ(callId, nullptr);
}

TEST_F(RtcEngineTest, ChannelNamesOutsideTheSetOrLengthAreRefused) {
    auto engine = started();
    std::string allowed;
    // Printable ASCII from space to tilde is 95 characters; taking out the five forbidden ones
    // (both quotes, asterisk, slash and backslash) leaves the 90 checked below.
    for (int c = ' '; c <= '~'; ++c) {
        if (std::string("\"'*/\\").find(char(c)) == std::string::npos) allowed.push_back(char(c));
    }
    ASSERT_EQ(allowed.size(), 90u);
    // The first two names start at 0 and 26 and are 64 long, so together they reach all 90 allowed
    // characters (26 + 64 = 90) at the greatest accepted length; 65 is refused. The literal with
    // \x80 is split because a following b would be read as another hex digit.
    const struct {
        std::string name;
        // A std::string cannot stand for a null pointer, so this flag asks the loop to pass one.
        bool null;
        int expected;
    } cases[] = {
        {allowed.substr(0, 64), false, 0},
        {allowed.substr(26, 64), false, 0},
        {std::string(64, 'c'), false, 0},
        {std::string(65, 'c'), false, -102},
        {"", false, -102},
        {"", true, -102},
        {"a/b", false, -102},
        {"a*b", false, -102},
        {"a\"b", false, -102},
        {"a'b", false, -102},
        {"a\\b", false, -102},
        {"a\x80" "b", false, -102},
        {"a\tb", false, -102},
    };
    for (const auto& c : cases) {
        // Several accepted names are joined in a row without leaving. Each still answers 0, since
        // the return value covers the name check and the queueing, not the state of the call.
        EXPECT_EQ(engine->joinChannel(nullptr, c.null ? nullptr : c.name.c_str(), nullptr, 0), c.expected)
            << c.name;
    }
}

TEST_F(RtcEngineTest, QueryInterfaceGivesEachIdItsObject) {
    auto engine = started();
    void* out = nullptr;
    EXPECT_EQ(engine->queryInterface(kInterfaceEngine, &out), 0);
    // The result travels as a void pointer, so it must be the address of the IRtcEngineEx part.
    // The cast makes the comparison use that same address even if the base lies at an offset
    // inside the object.
    EXPECT_EQ(out, static_cast<IRtcEngineEx*>(engine.get()));
    out = nullptr;
    EXPECT_EQ(engine->queryInterface(5, &out), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine->queryInterface(kInterfaceEngine, nullptr), -2);

    void* media = nullptr;
    void* again = nullptr;
    ASSERT_EQ(engine->queryInterface(kInterfaceMediaEngine, &media), 0);
    // Releasing the first reference must not end the shared media engine: the next query is
    // expected to give the same address.
    static_cast<orvex::media::IMediaEngine*>(media)->release();
    ASSERT_EQ(engine->queryInterface(kInterfaceMediaEngine, &again), 0);
    EXPECT_EQ(media, again);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(engine->queryInterface(kInterfaceParameter, &first), 0);
    ASSERT_EQ(engine->queryInterface(kInterfaceParameter, &second), 0);
    // Parameter objects are made anew for each query. Both are still alive here, so differing
    // addresses really mean two objects; releasing the first one earlier could let its memory be
    // reused.
    EXPECT_NE(first, second);
    static_cast<IRtcEngineParameter*>(first)->release();
    static_cast<IRtcEngineParameter*>(second)->release();

    void* audio = nullptr;
    ASSERT_EQ(engine->queryInterface(kInterfaceAudioDeviceManager, &audio), 0);
    ASSERT_NE(audio, nullptr);
    static_cast<IAudioDeviceManager*>(audio)->release();
}

TEST_F(RtcEngineTest, QualityReportAddressesEncodeTheirTexts) {
    auto engine = started();
    // A value inherited from the environment would replace the default host and break the expected
    // texts.
    unsetenv(kQualityReportUrlVariable);
    const std::string base = "http://127.0.0.1/zebdk/public/report?";
    // A speaker of 0 is left out of the address, while a listener of 0 is refused. Names are
    // percent-encoded: unescaped, "a&listener=9" would add a second listener parameter. The tilde
    // stays as it is and a space becomes %20.
    const struct {
        const char* channel;
        unsigned listener, speaker;
        int format;
        int expected;
        std::string url;
    } cases[] = {
        {"c", 5, 0, 0, 0, base + "listener=5&venderID=app&channelName=c"},
        {"c", 5, 7, 0, 0, base + "speaker=7&listener=5&venderID=app&channelName=c"},
        {"c", 5, 0, 1, 0, base + "listener=5&venderID=app&channelName=c&needHtml=1"},
        {"a&listener=9", 5, 0, 0, 0, base + "listener=5&venderID=app&channelName=a%26listener%3D9"},
        {"x y~", 5, 0, 0, 0, base + "listener=5&venderID=app&channelName=x%20y~"},
        {"c", 0, 7, 0, -2, ""},
        {nullptr, 5, 0, 0, -2, ""},
        {"", 5, 0, 0, -2, ""},
    };
    for (const auto& c : cases) {
        IString* url = nullptr;
        EXPECT_EQ(engine->makeQualityReportUrl(c.channel, c.listener, c.speaker, c.format, &url), c.expected)
            << (c.channel ? c.channel : "null");
        // A refused call leaves the pointer null, which reads as an empty text here and matches
        // the empty expectation.
        EXPECT_EQ(url ? std::string(url->c_str()) : std::string(), c.url);
        if (url) url->release();
    }

    // A text that fills the 256 characters is refused; the earlier string
    // stays where it was.
    IString* url = nullptr;
    ASSERT_EQ(engine->makeQualityReportUrl("c", 5, 0, 0, &url), 0);
    IString* earlier = url;
    // The fixed part is 37 + 36 = 73 characters, so this name has 183 and the text reaches exactly
    // 256.
    const std::string longName(256 - (base + "listener=5&venderID=app&channelName=").size(), 'n');
    EXPECT_EQ(engine->makeQualityReportUrl(longName.c_str(), 5, 0, 0, &url), -1);
    EXPECT_EQ(url, earlier);
    // One character less gives 255 and is accepted. The 11 characters of "&needHtml=1" do not
    // count towards the limit, so the finished text is 266 long.
    EXPECT_EQ(engine->makeQualityReportUrl(longName.substr(1).c_str(), 5, 0, 1, &url), 0);
    EXPECT_EQ(url->length(), 255u + std::string("&needHtml=1").size());
    EXPECT_EQ(engine->makeQualityReportUrl("c", 5, 0, 0, nullptr), -2);

    // The variable replaces scheme, host and port, while the path and query are still appended. It
    // is read at each call, as the engine is already running when it changes.
    setenv(kQualityReportUrlVariable, "http://127.0.0.9:8080", 1);
    EXPECT_EQ(engine->makeQualityReportUrl("c", 5, 0, 0, &url), 0);
    EXPECT_STREQ(url->c_str(), "http://127.0.0.9:8080/zebdk/public/report?listener=5&venderID=app&channelName=c");
    unsetenv(kQualityReportUrlVariable);
    url->release();
}

TEST_F(RtcEngineTest, VideoCanvasesCarryTheirUidAndTheLocalOneZero) {
    // Declared before the engine, so the fake outlives the engine that calls into it.
    FakeMediaEngineScope media;
    auto engine = started();
    // A device manager holds a media-engine reference, so the call context
    // has a media engine that renders the bound views.
    void* manager = nullptr;
    ASSERT_EQ(engine->queryInterface(kInterfaceAudioDeviceManager, &manager), 0);
    VideoCanvas canvas;
    // A made-up address: the fake only records the calls, so nothing is drawn into the view.
    canvas.view = reinterpret_cast<void*>(uintptr_t{0x10});
    canvas.uid = 9;
    // The canvas still carries uid 9 here, but the local view must be rendered as uid 0, as the
    // recorded calls show.
    EXPECT_EQ(engine->setupLocalVideo(canvas), 0);
    EXPECT_EQ(engine->setupRemoteVideo(canvas), 0);
    // The lowest address that does not fit into 32 bits. Cut to 32 bits it would become 0, a null
    // view, so it is refused instead of being narrowed. The shift needs a 64-bit uintptr_t.
    canvas.view = reinterpret_cast<void*>(uintptr_t{0x1} << 32);
    EXPECT_EQ(engine->setupRemoteVideo(canvas), -2);
    // Rendering starts on the worker, so the record is complete only after this barrier.
    sync(*engine);
    EXPECT_EQ(media.record.calls, (std::vector<std::string>{"startRender 0", "startRender 9"}));
    static_cast<IAudioDeviceManager*>(manager)->release();
}

TEST_F(RtcEngineTest, ASecondInitialisationChangesNothing) {
    auto engine = started();
    RtcContext* context = engine->getContext();
    ASSERT_NE(context, nullptr);
    // A repeated initialisation reports success but ignores its record: the context stays the same
    // object and keeps the app id "app", not "other".
    EXPECT_EQ(engine->initialize({&events_, "other"}), 0);
    EXPECT_EQ(engine->getContext(), context);
    EXPECT_EQ(context->appId(), "app");
}

TEST_F(RtcEngineTest, TheLogCallbackNeedsTheExtendedHandler) {
    auto plain = started(false);
    // Switching on needs a handler declared as extended through isExHandler; switching off is
    // accepted from either kind.
    EXPECT_EQ(plain->enableLogCallback(true), -2);
    EXPECT_EQ(plain->enableLogCallback(false), 0);
    // Ends the first engine before the second one starts on the same folders and handler.
    plain.reset();
    auto ex = started(true);
    EXPECT_EQ(ex->enableLogCallback(true), 0);
    EXPECT_EQ(ex->enableLogCallback(true), 0);
    EXPECT_EQ(ex->enableLogCallback(false), 0);
    EXPECT_EQ(ex->enableLogCallback(true), 0);
}

// Trace lines the media engine hands to the application's log event.
class LoggingEvents : public EngineEvents {
public:
    // The text is taken by its length and not up to a terminating zero. Lines without "mark-" are
    // dropped, so the engine's own trace does not disturb the count.
    void onLogEvent(int, const char* text, int length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (text && std::string(text, size_t(length)).find("mark-") != std::string::npos) {
            marks_.emplace_back(text, size_t(length));
        }
    }
    // Returns a copy made under the lock, so the caller can look through it while further lines
    // arrive.
    std::vector<std::string> marks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return marks_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> marks_;
};

TEST_F(RtcEngineTest, TheNewestLogCallbackAloneHearsTheTrace) {
    // Declared before the engine, which keeps a plain pointer to it until it is released.
    LoggingEvents handler;
    EnginePtr engine(newEngine());
    RtcEngineContextEx record;
    record.eventHandler = &handler;
    record.isExHandler = true;
    record.appId = "app";
    record.configDirectory = config_.path();
    record.dataDirectory = data_.path();
    record.pluginDirectory = plugins_.path();
    ASSERT_EQ(engine->initializeEx(record), 0);
    // Without a media engine to take the line, no trace would come back and the checks below could
    // not hold, so the test is skipped rather than failed.
    if (!orvex::commons::write_log(1, "probe")) GTEST_SKIP() << "no media engine beside the tests";

    ASSERT_EQ(engine->enableLogCallback(true), 0);
    // Enabling twice must replace the first callback, not add to it; otherwise "mark-1" would be
    // counted twice below.
    ASSERT_EQ(engine->enableLogCallback(true), 0);
    // The %s must arrive unchanged, which shows that the text is passed on as data and not used as
    // a format.
    engine->writeLog(1, "mark-1 %s");
    ASSERT_EQ(engine->enableLogCallback(false), 0);
    engine->writeLog(1, "mark-2");
    // The marks are read without waiting, so the test relies on a line being delivered by the time
    // writeLog returns.
    const auto marks = handler.marks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NE(marks[0].find("mark-1 %s"), std::string::npos);
}

TEST_F(RtcEngineTest, ACustomProfileIsReadBackAsProfileMinusOne) {
    auto engine = started();
    EXPECT_EQ(engine->setCustomVideoProfile(320, 240, 15, 200), 0);
    VideoProfileRecord record;
    // A marker value: reading a profile fills in the size, rate and bitrate but must leave this
    // field as the caller set it.
    record.reserved = 77;
    ASSERT_EQ(engine->getVideoProfile(-1, record), 0);
    EXPECT_EQ(record.reserved, 77);
    EXPECT_EQ(record.width, 320);
    EXPECT_EQ(record.height, 240);
    EXPECT_EQ(record.frameRate, 15);
    EXPECT_EQ(record.bitrate, 200);
    EXPECT_EQ(engine->getVideoProfile(12345, record), -2);
}

// The flag chooses between replacing (false) and merging (true). With a stored, merging b gives
// both a and b; setting b again without merging drops a. No barrier is needed, because getProfile
// itself waits for the worker.
TEST_F(RtcEngineTest, ProfilesAreSetMergedAndReadBack) {
    auto engine = started();
    JsonWrapper answer;
    EXPECT_EQ(engine->setProfile(nullptr, false), -2);
    EXPECT_EQ(engine->setProfile("{\"audioEngine\":{\"a\":1}}", false), 0);
    EXPECT_EQ(engine->setProfile("{\"audioEngine\":{\"b\":2}}", true), 0);
    ASSERT_EQ(engine->getProfile(answer), 0);
    EXPECT_EQ(answer.toString(false), "{\"audioEngine\":{\"a\":1,\"b\":2}}");

    EXPECT_EQ(engine->setProfile("{\"audioEngine\":{\"b\":2}}", false), 0);
    ASSERT_EQ(engine->getProfile(answer), 0);
    EXPECT_EQ(answer.toString(false), "{\"audioEngine\":{\"b\":2}}");

    EXPECT_EQ(engine->setProfile("", false), 0);
    // A fresh wrapper, since the earlier one still holds the last profile and would hide a read
    // that brought nothing back.
    JsonWrapper empty;
    ASSERT_EQ(engine->getProfile(empty), 0);
    EXPECT_FALSE(empty.isValid());
}

TEST_F(RtcEngineTest, ParametersAreSetAndReadThroughTheWorker) {
    auto engine = started();
    EXPECT_EQ(engine->setParameters(nullptr), -2);
    EXPECT_EQ(engine->setParameters(""), -2);
    EXPECT_EQ(engine->setChannelProfile(1), 0);
    JsonWrapper answer;
    ASSERT_EQ(engine->getParameters("[\"rtc.channel_profile\"]", answer), 0);
    // The fallback -1 differs from the profile set above, so a missing value cannot pass for the
    // right one.
    EXPECT_EQ(answer.getIntValue("rtc.channel_profile", -1), 1);
    JsonWrapper none;
    // A null list is not an error when reading, unlike a null text when setting: it answers 0 with
    // an empty result.
    EXPECT_EQ(engine->getParameters(nullptr, none), 0);
    EXPECT_EQ(none.toString(false), JsonWrapper().toString(false));
}

TEST_F(RtcEngineTest, NetworkChangesReachTheMonitorAsCommands) {
    network::fake_network_watcher* watcher = nullptr;
    // The engine is given a maker instead of a watcher. The test keeps a plain pointer to the
    // watcher made here while the engine owns it, so the pointer may be used only as long as the
    // engine is alive.
    EnginePtr engine(new RtcEngine([&watcher](network::network_report report) {
        auto made = std::make_unique<network::fake_network_watcher>(std::move(report));
        watcher = made.get();
        return made;
    }));
    RtcEngineContextEx record;
    record.eventHandler = &events_;
    record.appId = "app";
    record.configDirectory = config_.path();
    record.dataDirectory = data_.path();
    record.pluginDirectory = plugins_.path();
    ASSERT_EQ(engine->initializeEx(record), 0);
    ASSERT_NE(watcher, nullptr);
    watcher->report(enginetest::wifi("02:00:00:00:00:01"));
    // The report only queues a command; the monitor has the new network once the worker has run
    // it.
    sync(*engine);
    EXPECT_EQ(engine->getContext()->networkMonitor()->current().type, network::kNetworkWifi);
    EXPECT_EQ(engine->getContext()->networkMonitor()->current().bssid, "02:00:00:00:00:01");

    // The caller's record loses its lists and last two texts to the command.
    network::network_info_t info = enginetest::wifi("b");
    info.dns_servers = {"127.0.0.1"};
    info.ipv6_addresses = {"::1"};
    EXPECT_EQ(engine->setNetworkInfo(info), 0);
    EXPECT_TRUE(info.dns_servers.empty());
    EXPECT_TRUE(info.ipv6_addresses.empty());
    EXPECT_TRUE(info.ssid.empty());
    EXPECT_TRUE(info.bssid.empty());
    // This text is kept, so the caller's record is only partly emptied and must be filled again
    // before it is reused.
    EXPECT_EQ(info.ipv4, "127.0.0.1");
}

// A separator is added only if the folder does not already end in a slash or backslash. An empty
// folder gives the bare file name, because a leading slash would point to the root of the disk.
TEST(RtcEngineLogPath, TheLogFileJoinsItsFolderOnce) {
    const struct {
        const char* folder;
        const char* path;
    } cases[] = {
        {"/data", "/data/orvexsdk.log"},
        {"/data/", "/data/orvexsdk.log"},
        {"C:\\data\\", "C:\\data\\orvexsdk.log"},
        {"", "orvexsdk.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(logFilePath(c.folder), c.path);
}

// Adds nothing to the fixture; the separate class gives the start and stop tests a suite name of
// their own.
class RtcEngineStartTest : public RtcEngineTest {};

TEST_F(RtcEngineStartTest, EmptyFoldersTakeTheirDefaults) {
    testsupport::TempDir appData;
    const char* earlier = std::getenv("LOCALAPPDATA");
    // Copied, because the setenv below may invalidate the pointer from getenv. After that the
    // pointer itself serves only to tell whether the variable was set.
    const std::string kept = earlier ? earlier : "";
    setenv("LOCALAPPDATA", appData.path().c_str(), 1);
    EnginePtr engine(newEngine());
    ASSERT_EQ(engine->initialize({&events_, "app"}), 0);
    sync(*engine);
    const std::string expected = appData.path() + "/Orvex/rtcsdk_engine_tests";
    EXPECT_EQ(engine->getContext()->dataDirectory(), expected);
    EXPECT_TRUE(testsupport::exists(expected));
    // The engine must be gone before the variable is restored and the temporary folder it writes
    // to is removed.
    engine.reset();
    // A variable that was absent is removed again and not set to an empty text, since the two are
    // different states.
    if (earlier) setenv("LOCALAPPDATA", kept.c_str(), 1);
    else unsetenv("LOCALAPPDATA");
}

TEST_F(RtcEngineStartTest, AGivenDeviceDescriptionReplacesTheContextsOwn) {
    EnginePtr plain = started();
    // Kept as a copy, because the context it comes from goes away with the reset below.
    const std::string own = plain->getContext()->deviceInfo();
    EXPECT_FALSE(own.empty());
    plain.reset();
    EnginePtr engine(newEngine());
    RtcEngineContextEx record;
    record.eventHandler = &events_;
    record.appId = "app";
    record.deviceInfo = "test-device";
    record.configDirectory = config_.path();
    record.dataDirectory = data_.path();
    record.pluginDirectory = plugins_.path();
    ASSERT_EQ(engine->initializeEx(record), 0);
    EXPECT_EQ(engine->getContext()->deviceInfo(), "test-device");
}

TEST_F(RtcEngineStartTest, ReleaseFreesANeverInitialisedEngine) {
    // The engine is held by a plain pointer, since each of these calls already frees it. There is
    // nothing to compare: the test passes if both calls return, and a memory checker would show a
    // leak or a double free.
    newEngine()->release();
    newEngine()->releaseAfterStop();
}

TEST_F(RtcEngineStartTest, AStopThatCannotBeQueuedStillEndsTheWorker) {
    auto engine = started();
    // Makes sure the worker is up and has handled what was queued before the queue is closed under
    // it.
    sync(*engine);
    engine->commandQueue()->close();
    // An operation that cannot be queued reports -1 to the caller directly; no event can follow,
    // as the worker never sees it.
    EXPECT_EQ(engine->leaveChannel(), -1);
    engine.reset();  // returns: the loop was broken directly
}

TEST_F(RtcEngineStartTest, StartAndStopAreReportedOnTheNotificationThread) {
    auto engine = started();
    const auto start = events_.waitFor("api(rtc.api.start_engine");
    EXPECT_EQ(start.line, "api(rtc.api.start_engine,0)");
    // Events arrive on a thread of their own, neither the caller's nor the worker's, so a handler
    // has to guard the data it shares with the application.
    EXPECT_EQ(start.thread, "RtcEngineNotificationThread");
}

// Lines a program printed, and when each line arrived.
struct ProgramRun {
    std::vector<std::string> lines;
    // Runs parallel to lines: entry i is the time at which line i was read. Both are filled
    // together.
    std::vector<std::chrono::steady_clock::time_point> times;
    std::chrono::steady_clock::time_point ended;
    // The raw waitpid status, to be taken apart with the WIFEXITED family. The initial -1 has its
    // low seven bits set, so a run that never started does not count as a normal exit.
    int status = -1;
};

// Starts a program with its standard output on a pipe and collects the lines until the pipe
// closes. The first argument must be a path, as execv does not search PATH. The variable is set in
// the child alone, so the test's own environment stays unchanged.
ProgramRun runProgram(const std::vector<std::string>& argv, const std::string& localAppData) {
    ProgramRun run;
    int out[2];
    if (::pipe(out) != 0) return run;
    const pid_t pid = ::fork();
    // In the child, descriptor 1 becomes the pipe and the two originals are closed. The _exit is
    // reached only if execv fails: it reports 127 without running the exit handlers and buffered
    // output copied from the parent.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("LOCALAPPDATA", localAppData.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the argument list by this null entry.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string buffer;
    char chunk[512];
    ssize_t n;
    // The read ends with 0 once no write end is left open. That is why the parent closed its own
    // copy first; with it open, this loop would wait forever after the child had exited.
    while ((n = ::read(out[0], chunk, sizeof(chunk))) > 0) {
        const auto now = std::chrono::steady_clock::now();
        buffer.append(chunk, size_t(n));
        size_t end;
        // A chunk can hold several lines or end inside one. "init: 0\naft" yields the line "init:
        // 0" and leaves "aft" for the next read. Lines of one chunk share a time, and a last line
        // without a newline is dropped.
        while ((end = buffer.find('\n')) != std::string::npos) {
            run.lines.push_back(buffer.substr(0, end));
            run.times.push_back(now);
            buffer.erase(0, end + 1);
        }
    }
    ::close(out[0]);
    ::waitpid(pid, &run.status, 0);
    // Taken after waitpid, so it includes the program's whole shutdown and not just the closing of
    // its output.
    run.ended = std::chrono::steady_clock::now();
    return run;
}

TEST(RtcEngineLibrary, ExportsExactlyTheFourEntryPoints) {
    const std::string command = "nm -D --defined-only " + testsupport::programFolder() + "liborvexrtc.so";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    // A defined symbol is listed as address, kind and name; lines that do not have three fields
    // are passed over.
    while (std::fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name) names.insert(name);
    }
    // Fails when nm is missing or cannot read the library, which tells such a case apart from a
    // wrong set of names.
    EXPECT_EQ(::pclose(pipe), 0);
    // Compared as whole sets, so an additional exported symbol fails the test just as a missing
    // one does.
    EXPECT_EQ(names, (std::set<std::string>{"createOrvexRtcEngine", "getOrvexRtcEngineVersion",
                                            "getOrvexRtcEngineErrorDescription",
                                            "setOrvexRtcEngineExternalSymbolLoader"}));
}

TEST(RtcEngineLibrary, TheProbeDrivesAnEngineThroughTheExports) {
    testsupport::TempDir appData;
    // The probe writes to a pipe, where stdio holds its lines back until the flush right before
    // the release. The time of the last line is therefore close to the start of the release, and
    // the last check measures from there to the end of the process.
    const ProgramRun run = runProgram({testsupport::programFolder() + "rtc_engine_probe"}, appData.path());
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    const std::vector<std::string> expected = {
        "version 1.6.2 162",
        std::string("error 101: ") + getErrorDescription(101),
        "before init: -7",
        "init: 0",
        "after init: 0",
        "releasing",
    };
    // Fatal on a mismatch, because the time of the last line is read below and needs at least one
    // line.
    ASSERT_EQ(run.lines, expected);
    // Both sides of the comparison would agree on an empty error text, so its presence is checked
    // separately.
    EXPECT_NE(expected[1], "error 101: ");
    // The release does not wait out a synchronous call: the shortest of
    // their time-outs is 3 s, while a release takes well under a second
    // even on a busy machine under the sanitizers.
    EXPECT_LT(run.ended - run.times.back(), std::chrono::milliseconds(kGetProfileTimeoutMs - 100));
}

// The controller alone on a loop the test runs.
class RtcEngineControllerTest : public ::testing::Test {
protected:
    // Controller and queue refer to each other: the queue's callback calls the controller, and the
    // controller learns its queue in the body, once both exist. The members are built in the order
    // of their declaration, which must keep the context first.
    RtcEngineControllerTest()
        : context_(nullptr, record(), enginetest::silentWatcher()),
          controller_(&context_),
          queue_(context_.eventEngine()->base(), [this](std::string& buffer) { controller_.onEvent(buffer); }),
          client_(&queue_) {
        controller_.setCommandQueue(&queue_);
    }
    // Static because it is called while the members are still being built.
    static RtcEngineContextEx record() {
        RtcEngineContextEx r;
        r.appId = "app";
        return r;
    }
    // Handles what is ready and returns without waiting. Commands therefore run on the test's own
    // thread, and their effects can be checked right after this call.
    void runQueued() { event_base_loop(context_.eventEngine()->base(), EVLOOP_NONBLOCK); }

    enginetest::NetworkScope network_;
    RtcContext context_;
    RtcEngineController controller_;
    CommandQueue queue_;
    CommandClient client_;
};

TEST_F(RtcEngineControllerTest, EachQueueReportCountsOnlyTheItemsSinceTheLastOne) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client_.setProfile("{}", true), 0);
    runQueued();
    // Starts with values already filled in, to show that the report adds to them: pending stays 1
    // + 0 and processed becomes 10 + 3 = 13.
    orvex::commons::perf_counter_data first{1, 10, 0, 0};
    controller_.onCommandQueuePerf(first);
    EXPECT_EQ(first.pending, 1u);
    EXPECT_EQ(first.processed, 13u);

    for (int i = 0; i < 2; ++i) ASSERT_EQ(client_.setProfile("{}", true), 0);
    runQueued();
    orvex::commons::perf_counter_data second;
    controller_.onCommandQueuePerf(second);
    // Only the two commands since the first report are counted, not five; a further report with
    // nothing in between gives 0.
    EXPECT_EQ(second.processed, 2u);
    EXPECT_EQ(second.pending, 0u);
    orvex::commons::perf_counter_data third;
    controller_.onCommandQueuePerf(third);
    EXPECT_EQ(third.processed, 0u);
}

TEST(RtcEngineControllerEvents, EachDeliveryReportCountsOnlyTheEventsSinceTheLastOne) {
    enginetest::NetworkScope network;
    EngineEvents events;
    RtcEngineContextEx record;
    record.eventHandler = &events;
    record.isExHandler = true;
    record.appId = "app";
    RtcContext context(nullptr, record, enginetest::silentWatcher());
    RtcEngineController controller(&context);
    context.notification()->onApiCallExecuted("rtc.api.first", 0);
    context.notification()->onApiCallExecuted("rtc.api.second", 0);
    // Events are delivered in order, so once the second has arrived the first has too, and the
    // count of 2 can be expected.
    ASSERT_EQ(events.waitFor("api(rtc.api.second").line, "api(rtc.api.second,0)");
    orvex::commons::perf_counter_data first;
    controller.onEventQueuePerf(first);
    EXPECT_EQ(first.processed, 2u);
    orvex::commons::perf_counter_data second;
    controller.onEventQueuePerf(second);
    EXPECT_EQ(second.processed, 0u);
}

// Commands queued before the service stopped find no call context: each
// still answers (-7, a stream message 113; events carry the magnitude), so
// the application is not left waiting for its result.
TEST(RtcEngineControllerEvents, CallCommandsWithoutACallContextAnswer) {
    enginetest::NetworkScope network;
    EngineEvents events;
    RtcEngineContextEx record;
    record.eventHandler = &events;
    record.isExHandler = true;
    record.appId = "app";
    RtcContext context(nullptr, record, enginetest::silentWatcher());
    RtcEngineController controller(&context);
    CommandQueue queue(context.eventEngine()->base(), [&](std::string& buffer) { controller.onEvent(buffer); });
    controller.setCommandQueue(&queue);
    CommandClient client(&queue);
    ASSERT_EQ(client.joinChannel("", "room", "", 0), 0);
    protocol::CmdLeaveChannel leave;
    ASSERT_EQ(client.send(leave), 0);
    protocol::CmdEchoTest echo;
    echo.start = 1;
    ASSERT_EQ(client.send(echo), 0);
    // The same command object is changed and sent again before the loop has run, which works
    // because send has already packed its contents. The start and the stop each get their own
    // answer below.
    echo.start = 0;
    ASSERT_EQ(client.send(echo), 0);
    ASSERT_EQ(client.sendStreamMessage(1, 1, "x", 1), 0);
    // Up to here the commands have only been queued; this single pass executes them on the test's
    // thread.
    event_base_loop(context.eventEngine()->base(), EVLOOP_NONBLOCK);
    for (const char* line : {"api(rtc.api.join_channel,7)", "api(rtc.api.leave_channel,7)",
                             "api(rtc.api.start_echo_test,7)", "api(rtc.api.stop_echo_test,7)",
                             "api(rtc.api.send_stream_message,113)"}) {
        // Waits for the part before the comma, for example "api(rtc.api.join_channel", so a wrong
        // code shows up as a differing line and not as an event that never came.
        const std::string name = std::string(line).substr(0, std::string(line).find(','));
        EXPECT_EQ(events.waitFor(name.c_str()).line, line);
    }
}

// Counts are added (1 + 3 = 4 pending, 2 + 4 = 6 processed), while for both delays the larger
// wins: 30 over 10 and 50 over 40. The merged average is thus the worse of the two averages, not
// an average over all items.
TEST_F(RtcEngineControllerTest, MergedDelaysKeepTheLarger) {
    orvex::commons::perf_counter_data into{1, 2, 30, 40};
    RtcEngineController::mergePerf(into, {3, 4, 10, 50});
    EXPECT_EQ(into.pending, 4u);
    EXPECT_EQ(into.processed, 6u);
    EXPECT_EQ(into.average_delay, 30u);
    EXPECT_EQ(into.max_delay, 50u);
}

}  // namespace
