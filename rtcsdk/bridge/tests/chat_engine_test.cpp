// The bridge over a recording chat engine, made by the call context's default
// maker on a real engine context with a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "chat_engine_fixture.h"

namespace {

// Covers a bridge without an engine, which still answers its calls, and one with an engine, from
// the calls made at creation to those made at destruction.
TEST(ChatEngineSetUp, CreationReportsLoadOrFailure) {
    {
        BridgeFixture f(Source::kNone);
        ChatEngine& bridge = f.create();
        // The bridge object exists even though there is no engine, so callers tell the two cases
        // apart by this null pointer and by the -7 answers.
        EXPECT_EQ(bridge.chatEngine(), nullptr);
        EXPECT_EQ(f.events(), (Calls{"error(1001,load chat engine error)"}));
        // Inert: parameters answer -7, packets pass, the call cannot start.
        EXPECT_EQ(bridge.setParameter("che.audio.x", orvex::commons::cjson::JsonWrapper("1")), -7);
        EXPECT_EQ(bridge.startCall(), -7);
        EXPECT_EQ(bridge.stopCall(), -7);
        orvex::rtc::audio_packet_t packet;
        EXPECT_EQ(bridge.onAudioPacket(packet), 0);
        uint32_t counters[orvex::media::kPerformanceCounterWords] = {};
        EXPECT_EQ(bridge.getPerfCounters(counters), -7);
    }
    {
        BridgeFixture f;
        ChatEngine& bridge = f.create();
        EXPECT_EQ(f.events(), (Calls{"mediaEngineLoaded"}));
        // An empty profile document still reaches the engine as an empty text.
        EXPECT_EQ(f.scope->profile, "");
        EXPECT_EQ(f.scope->contextWord, nullptr);
        const Calls calls = f.engine.take();
        // The channel profile call depends on the profile: it is expected here for 0 and missing
        // in the test that stores 3.
        EXPECT_EQ(calls, (Calls{"init", "channelProfile(0)", "attachTransport", "attachJitter"}));
        EXPECT_NE(bridge.eventQueue(), nullptr);
        EXPECT_EQ(bridge.videoQueue(), nullptr);  // video not enabled
        uint32_t counters[orvex::media::kPerformanceCounterWords] = {};
        EXPECT_EQ(bridge.getPerfCounters(counters), 0);
        EXPECT_EQ(counters[0], 7u);
        // Discards the calls recorded while reading the counters, so that the list below holds the
        // tear-down alone.
        f.engine.take();
        f.destroy();
        // The full tear-down runs although no call was started and video was off. Capture,
        // rendering and the call end before terminate, and release comes last, as the engine
        // cannot be used after it.
        EXPECT_EQ(f.engine.take(),
                  (Calls{"setBool(che.video.local.capture,0)", "setBool(che.video.local.render,0)", "stopCall",
                         "setBool(che.video.local.send,1)", "terminate", "release"}));
    }
}

// A refused init differs from a missing engine: the engine object stays and takes parameters, but
// it has no audio engine and nothing is attached to it.
TEST(ChatEngineSetUp, RefusedInitKeepsAnAnsweringEngine) {
    BridgeFixture f;
    f.engine.script("init", -3);
    ChatEngine& bridge = f.create();
    EXPECT_EQ(f.events(), (Calls{"error(1001,load chat engine error)"}));
    // Nothing follows the failed init: no profile, no transport, no jitter callback.
    EXPECT_EQ(f.engine.take(), (Calls{"init"}));
    ASSERT_NE(bridge.chatEngine(), nullptr);
    EXPECT_EQ(bridge.audioEngine(), nullptr);
    f.set(R"({"che.audio.y": true})");
    EXPECT_EQ(f.engine.take(), (Calls{"setBool(che.audio.y,1)"}));
}

TEST(ChatEngineSetUp, ChannelProfileAndPendingValuesAtInit) {
    BridgeFixture f;
    // Kept before the bridge existed, handed over once the engine is there.
    f.set(R"({"che.audio.kept": 4})", true);
    f.call->parameters->channelProfile.store(3);
    f.create();
    EXPECT_EQ(f.engine.take(), (Calls{"init", "attachTransport", "attachJitter", "setInt(che.audio.kept,4)"}));
    // Handed over means removed, so a value does not stay pending once the engine has it.
    EXPECT_EQ(f.context->parameterRegistry()->pendingValues().getItem("che.audio.kept"), nullptr);
}

// The JSON type picks the engine call: numbers go to setInt, booleans to setBool, strings to
// setText and objects to setObject as compact text. Null and arrays answer -1 without reaching the
// engine.
TEST(ChatEngineSetUp, ParameterTypeTable) {
    struct Case {
        const char* json;
        // 1 is expected for the two keys that get special treatment, 0 for other accepted values,
        // -1 for a type that cannot be passed on.
        int result;
        const char* call;  // null: the engine is not called
    };
    const Case cases[] = {
        {R"({"che.audio.volume_indication": 200})", 1, "setInt(che.audio.volume_indication,200)"},
        {R"({"che.audio.recap.interval": 5})", 1, "setInt(che.audio.recap.interval,5)"},
        {R"({"che.audio.other": 200})", 0, "setInt(che.audio.other,200)"},
        {R"({"che.audio.flag": false})", 0, "setBool(che.audio.flag,0)"},
        {R"({"che.audio.name": "abc"})", 0, "setText(che.audio.name,abc)"},
        {R"({"che.audio.obj": {"a": [1, 2]}})", 0, R"(setObject(che.audio.obj,{"a":[1,2]}))"},
        {R"({"che.audio.nothing": null})", -1, nullptr},
        {R"({"che.audio.list": [1]})", -1, nullptr},
    };
    BridgeFixture f;
    ChatEngine& bridge = f.create();
    f.engine.take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        orvex::commons::cjson::JsonWrapper document(c.json);
        // In cJSON `child` is the first member of the object and carries the key as its name. It
        // belongs to `document`, which therefore has to stay alive while `value` is used.
        const orvex::commons::cjson::JsonWrapper value(document.node()->child, false);
        EXPECT_EQ(bridge.setParameter(value.name(), value), c.result);
        EXPECT_EQ(f.engine.take(), c.call ? Calls{c.call} : Calls{});
    }
    // The engine's refusal comes back unchanged, for a key of keySet too.
    f.engine.script("setInt", -2);
    orvex::commons::cjson::JsonWrapper number("7");
    // The same key answered 1 above; the engine's own error takes precedence over that.
    EXPECT_EQ(bridge.setParameter("che.audio.volume_indication", number), -2);
}

TEST(ChatEngineSetUp, GetParameterParsesAndReleasesTheAnswer) {
    BridgeFixture f;
    ChatEngine& bridge = f.create();
    f.engine.take();
    orvex::commons::cjson::JsonWrapper out;
    // The recording engine returns this text for the next get; the bridge parses it into `out`.
    f.engine.answer.text_ = R"([[0,"m","Mic"]])";
    EXPECT_EQ(bridge.getValue("che.audio.enum_recording", "3", out), 0);
    EXPECT_EQ(out.toString(false), R"([[0,"m","Mic"]])");
    EXPECT_EQ(f.engine.take(), (Calls{"get(che.audio.enum_recording,3)", "valueRelease"}));

    orvex::commons::cjson::JsonWrapper bad;
    f.engine.answer.text_ = "{not json";
    // The engine answers well but the text does not parse, which gives the bridge's own -1. Below,
    // the engine's -5 is passed on instead.
    EXPECT_EQ(bridge.getParameter("che.x", 0, bad), -1);
    f.engine.script("get", -5);
    EXPECT_EQ(bridge.getParameter("che.x", 0, bad), -5);
    // Two failures and still two releases: the returned value object is given back after a parse
    // error and after a refused get, otherwise it would leak.
    EXPECT_EQ(f.engine.take(), (Calls{"get(che.x,0)", "valueRelease", "get(che.x,0)", "valueRelease"}));
}

// Each field of the configuration that is set becomes one engine call, in a fixed order, and the
// packetization values are also written to the reporter's counters.
TEST(ChatEngineSetUp, AudioCodecConfigStepsAndCounters) {
    BridgeFixture f;
    ChatEngine& bridge = f.create();
    std::vector<int32_t>& counters = f.withReporter();
    f.engine.take();

    orvex::rtc::AudioCodecConfig config;
    config.codecName = "opus";
    config.dtx = 1;
    config.framesPerPacket = 2;
    // An explicit 0 is a set value: it is passed on as packetization(2,0) and written to its
    // counter.
    config.interleavesPerPacket = 0;
    config.minPlayoutDelay = 80;
    config.maxPlayoutDelay = 900;
    EXPECT_EQ(bridge.setAudioCodecConfig(config), 0);
    EXPECT_EQ(f.engine.take(), (Calls{"setText(che.audio.codec.name,opus)", "dtx(1)", "packetization(2,0)",
                                      "minDelay(80)", "maxDelay(900)"}));
    EXPECT_EQ(counters[ChatEngine::kFramesPerPacketSlot], 2);
    EXPECT_EQ(counters[ChatEngine::kInterleavesPerPacketSlot], 0);

    // No packetization for 0 frames, even with the interleaves set.
    orvex::rtc::AudioCodecConfig zero;
    zero.framesPerPacket = 0;
    zero.interleavesPerPacket = 1;
    EXPECT_EQ(bridge.setAudioCodecConfig(zero), 0);
    EXPECT_EQ(f.engine.take(), Calls{});

    // The first failure stops the rest; an empty name is refused before the engine.
    f.engine.script("dtx", -9);
    EXPECT_EQ(bridge.setAudioCodecConfig(config), -9);
    // The codec name set before the failure stays in the engine; nothing is rolled back, and
    // packetization and the delays are not tried.
    EXPECT_EQ(f.engine.take(), (Calls{"setText(che.audio.codec.name,opus)", "dtx(1)"}));
    // Set but empty, unlike the untouched name in `zero`, which was passed over without an error.
    config.codecName = "";
    EXPECT_EQ(bridge.setAudioCodecConfig(config), -2);
    EXPECT_EQ(f.engine.take(), Calls{});
}

TEST(ChatEngineCalls, JoinedStartsTheCallOnceWithTheAudioParameters) {
    BridgeFixture f;
    ChatEngine& bridge = f.create();
    f.events();
    f.engine.take();
    f.call->channelJoinedSignal(0);
    // No configuration was given, so 2 and 100 are what the joined handler applies by itself once
    // startCall has succeeded.
    EXPECT_EQ(f.engine.take(), (Calls{"startCall", "dtx(2)", "minDelay(100)"}));
    EXPECT_EQ(f.events(), (Calls{"startCallSuccess"}));
    EXPECT_TRUE(bridge.watchdogRunning());
    // The start of the call counts as the first frame, so the watchdog measures silence from here
    // and not from 0.
    EXPECT_EQ(bridge.lastAudioFrameMs(), orvex::commons::tick_ms());
    // Already calling: nothing starts and nothing is applied again.
    f.call->channelJoinedSignal(0);
    EXPECT_EQ(f.engine.take(), Calls{});

    f.call->leaveChannelSignal();
    EXPECT_FALSE(bridge.watchdogRunning());
    // Back to 0, so that a later call does not measure a gap that began in this one.
    EXPECT_EQ(bridge.lastAudioFrameMs(), 0u);
    EXPECT_TRUE(BridgeFixture::has(f.engine.take(), "stopCall"));
}

TEST(ChatEngineCalls, FailedStartLeavesNoWatchdogNorAudioParameters) {
    BridgeFixture f;
    ChatEngine& bridge = f.create();
    f.events();
    f.engine.take();
    // Scripts the engine's own start to fail. The test then checks that nothing which depends on a
    // running call was set up.
    f.engine.script("startCall", -1);
    f.call->channelJoinedSignal(0);
    EXPECT_EQ(f.engine.take(), (Calls{"startCall"}));
    EXPECT_EQ(f.events(), (Calls{"error(1002,start call error)"}));
    EXPECT_FALSE(bridge.watchdogRunning());
    EXPECT_EQ(bridge.audioThread(), nullptr);
}

TEST(ChatEngineCalls, WatchdogCountsSilenceLongerThanTwoSeconds) {
    BridgeFixture f;
    ChatEngine& bridge = f.create();
    std::vector<int32_t>& counters = f.withReporter();
    // The watchdog counts gaps while the call is connected; the last part of the test takes this
    // away again.
    f.call->linkUp = true;
    // Reads the slot anew at each use, so the checks compare the current count with `before`.
    const auto gaps = [&] { return counters[ChatEngine::kAudioGapCounterSlot]; };
    const int32_t before = gaps();
    f.call->channelJoinedSignal(0);  // ticks at +2000, +4000, ...
    // Frames are noted on the engine's threads, as the media path does.
    const auto frame = [&] {
        f.engine.callBackFromOwnThread([&] { bridge.noteAudioFrame(orvex::commons::tick_ms()); });
    };
    // The frame lands 1 ms before the first tick. The second tick at +4000 then sees 4000 - 1999 =
    // 2001 ms, just above the limit, while the last unmuted check hits exactly 2000.
    f.advance(1999);
    frame();
    f.advance(1);  // +2000: 1 ms of silence
    EXPECT_EQ(gaps(), before);
    f.advance(2000);  // +4000: 2001 ms
    EXPECT_EQ(gaps(), before + 1);
    f.advance(2000);  // +6000: still silent, counted again
    EXPECT_EQ(gaps(), before + 2);
    frame();
    f.advance(2000);  // +8000: exactly 2000 ms is no gap
    EXPECT_EQ(gaps(), before + 2);
    // Muted: never counted.
    f.call->parameters->audioMuteMe.store(true);
    // Covers three ticks with up to 8000 ms of silence, so the mute alone keeps the count still.
    f.advance(6000);
    EXPECT_EQ(gaps(), before + 2);
    // Nor while not connected.
    f.call->parameters->audioMuteMe.store(false);
    f.call->linkUp = false;
    // Unmuted again, with two more ticks, so here the missing connection is the one reason not to
    // count.
    f.advance(4000);
    EXPECT_EQ(gaps(), before + 2);
    // The video engine is ticked on the engine thread without a video thread.
    EXPECT_EQ(bridge.videoEngine(), nullptr);
}

TEST(ChatEngineCalls, QueueAndThreadFiguresMergeAndGapsReport) {
    BridgeFixture f;
    f.call->parameters->videoEnabled.store(true);
    // The master key makes joining start the worker threads, whose figures are read at the end of
    // the test.
    f.call->parameters->encryptionMasterKey.store("key");
    ChatEngine& bridge = f.create();
    std::vector<int32_t>& counters = f.withReporter();
    f.call->channelJoinedSignal(0);
    ASSERT_NE(bridge.eventQueue(), nullptr);
    ASSERT_NE(bridge.videoQueue(), nullptr);
    // Two jobs on the event queue and one on the video queue wait 30 ms.
    std::atomic<int> ran{0};
    bridge.eventQueue()->push([&] { ++ran; });
    bridge.eventQueue()->push([&] { ++ran; });
    bridge.videoQueue()->push([&] { ++ran; });
    // The jobs wait on the manual clock, so each has a delay of exactly 30 ms, however long the
    // machine takes to run them.
    f.clock.advance(30);
    ASSERT_TRUE(enginetest::pumpUntil(*f.context->eventEngine(), [&] { return ran == 3; }));
    // Joining noted a frame at the start, and the clock has moved 30 ms since. A frame stamped 300
    // ms ahead makes the largest gap 330.
    bridge.noteAudioFrame(orvex::commons::tick_ms() + 300);
    orvex::commons::perf_counter_data record;
    // The handler merges into what the record already holds. The counts add up, 5 + 3 = 8; the
    // delays take the larger figure, so the average is 30 and not a weighted 17.
    record.processed = 5;
    record.average_delay = 10;
    record.max_delay = 20;
    f.call->commandQueuePerfSignal(record);
    EXPECT_EQ(record.processed, 8u);
    EXPECT_EQ(record.average_delay, 30u);
    EXPECT_EQ(record.max_delay, 30u);
    EXPECT_EQ(counters[ChatEngine::kMaxAudioGapSlot], 330);
    // Read with reset: the second reading adds nothing and the gap is gone.
    orvex::commons::perf_counter_data again;
    f.call->commandQueuePerfSignal(again);
    // The figures were reset by the first reading; otherwise the same three jobs would be reported
    // twice.
    EXPECT_EQ(again.processed, 0u);
    EXPECT_EQ(counters[ChatEngine::kMaxAudioGapSlot], 0);

    // The worker threads' figures through the other signal.
    std::mutex mutex;
    std::condition_variable done;
    bool threadRan = false;
    bridge.audioThread()->post([&] {
        std::lock_guard<std::mutex> lock(mutex);
        threadRan = true;
        done.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits in real time, because the thread does not follow the manual clock. The flag covers
        // a job that finished before the wait began.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return threadRan; }));
    }
    orvex::commons::perf_counter_data threads;
    f.call->eventQueuePerfSignal(threads);
    EXPECT_EQ(threads.processed, 1u);
}

TEST(ChatEngineCalls, WorkerThreadsOnlyWithObserverOrMasterKey) {
    {
        BridgeFixture f;
        f.call->parameters->videoEnabled.store(true);
        ChatEngine& bridge = f.create();
        // Video is on but there is neither an observer nor a master key, so no thread is made for
        // it.
        f.call->channelJoinedSignal(0);
        EXPECT_EQ(bridge.audioThread(), nullptr);
        EXPECT_EQ(bridge.videoThread(), nullptr);
        // Without a video thread the tick runs on the engine thread.
        f.engine.take();
        // Reaches the first watchdog tick, which is also what drives the video engine's tick.
        f.advance(2000);
        EXPECT_EQ(f.engine.take(), (Calls{"tick"}));
    }
    BridgeFixture f;
    f.call->parameters->videoEnabled.store(true);
    f.call->parameters->encryptionMasterKey.store("secret");
    ChatEngine& bridge = f.create();
    f.call->channelJoinedSignal(0);
    ASSERT_NE(bridge.audioThread(), nullptr);
    ASSERT_NE(bridge.videoThread(), nullptr);
    EXPECT_TRUE(bridge.audioThread()->running());
    EXPECT_TRUE(bridge.videoThread()->running());

    // Destruction waits for a job in progress on each thread: what the jobs
    // write is seen afterwards without a race.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool open = false;
    // Plain integers on purpose: the tear-down has to wait for the threads, and that wait is what
    // orders the writes before the reads at the end.
    int written[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        orvex::commons::async_task* thread = i == 0 ? bridge.audioThread() : bridge.videoThread();
        // `i` is captured by value, as the loop variable is gone by the time the job writes its
        // result.
        thread->post([&, i] {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            // Released before the write, so the mutex does not protect `written` and cannot hide a
            // tear-down that fails to wait.
            lock.unlock();
            written[i] = 42;
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Both jobs must be running before destruction starts; a job still in the queue would test
        // something else.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; }));
        open = true;
        changed.notify_all();
    }
    f.destroy();
    EXPECT_EQ(written[0], 42);
    EXPECT_EQ(written[1], 42);
}

TEST(ChatEngineCalls, LeavingWithPreviewStopsOnlyTheRemoteRenders) {
    BridgeFixture f;
    f.call->parameters->videoEnabled.store(true);
    ChatEngine& bridge = f.create();
    f.call->channelJoinedSignal(0);
    ASSERT_TRUE(f.engine.capturing && f.engine.rendering);
    f.events();
    f.engine.take();
    // Set after the call started, so it affects the leaving alone. The preview needs the camera
    // and the local picture, so those two are not switched off.
    f.call->parameters->videoPreview.store(true);
    f.call->leaveChannelSignal();
    EXPECT_EQ(f.engine.take(),
              (Calls{"setBool(che.video.peer.stop_all_renders,1)", "stopCall", "setBool(che.video.local.send,1)"}));
    EXPECT_TRUE(f.engine.capturing && f.engine.rendering);
    // The local video goes on, so the application gets no videoStopped.
    EXPECT_EQ(f.events(), Calls{});
    EXPECT_NE(bridge.videoQueue(), nullptr);
}

// A nonnegative second value is the codec number expected in setCodec. -2 stands for a refused
// name, for which the engine must not be called; case matters, as "VP8" shows.
TEST(ChatEngineVideo, CodecNamesAreExact) {
    const std::pair<const char*, int> cases[] = {{"vp8", 0}, {"h264", 1}, {"evp", 6}, {"default", 6}, {"k264", 7},
                                                 {"VP8", -2}, {"H264", -2}, {"", -2}};
    BridgeFixture f;
    f.call->parameters->videoEnabled.store(true);
    ChatEngine& bridge = f.create();
    f.engine.take();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const int result = bridge.setVideoCodec(c.first);
        const Calls calls = f.engine.take();
        if (c.second >= 0) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(calls, Calls{"setCodec(" + std::to_string(c.second) + ")"});
        } else {
            EXPECT_EQ(result, -2);
            EXPECT_EQ(calls, Calls{});
        }
    }
    // An unknown configured codec leaves the codec alone; capture still starts.
    f.call->parameters->videoCodec.store("Vp8");
    f.events();
    EXPECT_EQ(bridge.onVideoEnable(true), 0);
    EXPECT_EQ(f.engine.take(), (Calls{"startCapture(0)", "startLocalRender"}));
    EXPECT_EQ(f.events(), (Calls{"cameraReady"}));
    EXPECT_EQ(bridge.captureStartMs(), orvex::commons::tick_ms());
    // Already capturing: no camera event, no render.
    EXPECT_EQ(bridge.onVideoEnable(true), 0);
    EXPECT_EQ(f.engine.take(), Calls{});
}

// A camera or render failure comes after the engine's call has started. So startCallSuccess is
// heard first, then the specific error, then the general 16, and startCall returns the engine's
// code.
TEST(ChatEngineVideo, FailureTable) {
    struct Case {
        const char* operation;
        int result;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"startCapture", -1501,
         {"startCallSuccess", "error(1501,no right to access camera)", "error(16,null)"}},
        {"startCapture", -4, {"startCallSuccess", "error(1003,start camera error)", "error(16,null)"}},
        {"startLocalRender", -1, {"startCallSuccess", "cameraReady", "error(8,invalid view for local video)",
                                  "error(16,null)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.result));
        BridgeFixture f;
        f.call->parameters->videoEnabled.store(true);
        ChatEngine& bridge = f.create();
        f.events();
        f.engine.script(c.operation, c.result);
        EXPECT_EQ(bridge.startCall(), c.result);
        EXPECT_EQ(f.events(), c.events);
        // The engine's call runs, but the joined handler skips the audio parameters.
        EXPECT_TRUE(f.engine.calling);
        f.engine.take();
        // Leaves first, since a joined signal during a running call starts nothing. The scripted
        // failure still holds for the second start.
        f.call->leaveChannelSignal();
        f.call->channelJoinedSignal(0);
        const Calls calls = f.engine.take();
        EXPECT_TRUE(BridgeFixture::has(calls, "startCall"));
        // The audio parameters depend on the whole start succeeding, video included, so the video
        // failure keeps them back.
        EXPECT_FALSE(BridgeFixture::has(calls, "dtx(2)"));
    }
    // Video initialisation refused, or no video engine: error 16.
    for (int refuse = 0; refuse < 2; ++refuse) {
        BridgeFixture f;
        if (refuse) f.engine.script("initVideo", -1);
        // The first round has no video engine at all, the second has one whose initialisation is
        // refused. Both look the same to the application.
        f.engine.hasVideo = refuse != 0;
        ChatEngine& bridge = f.create();
        f.events();
        EXPECT_EQ(bridge.onVideoEnable(true), -1);
        EXPECT_EQ(f.events(), (Calls{"error(16,null)"}));
    }
}

TEST(ChatEngineVideo, EncoderConfigAndControls) {
    BridgeFixture f;
    f.call->parameters->videoEnabled.store(true);
    ChatEngine& bridge = f.create();
    f.engine.take();

    orvex::rtc::VideoEncoderConfig bitrate;
    // The other fields stay unset and are passed over. The configuration counts in kbit/s, the
    // engine in bit/s: 500 becomes 500000.
    bitrate.bitrateKbps = 500;
    EXPECT_EQ(bridge.setVideoEncoderConfig(bitrate), 0);
    EXPECT_EQ(f.engine.take(), (Calls{"setBitrate(500000)"}));

    orvex::rtc::VideoEncoderConfig all{6, 640, 480, 400, 15, 2, 1};
    EXPECT_EQ(bridge.setVideoEncoderConfig(all), 0);
    EXPECT_EQ(f.engine.take(), (Calls{"setCodec(6)", "setSize(640,480)", "setBitrate(400000)", "setFrameRate(0,15)",
                                      "setInt(che.video.set_send_fec_level,2)",
                                      "setBool(che.video.enableAutoVideoResize,1)"}));
    EXPECT_EQ(bridge.videoCodecType(), 6);
    f.engine.script("setSize", -3);
    // Stops at the refused size: the codec before it has been applied, while bitrate, frame rate
    // and the rest are not sent.
    EXPECT_EQ(bridge.setVideoEncoderConfig(all), -3);
    EXPECT_EQ(f.engine.take(), (Calls{"setCodec(6)", "setSize(640,480)"}));

    // Stream 3 is refused by the bridge itself, so the expected calls begin with
    // switchStream(9,1).
    EXPECT_EQ(bridge.switchVideoStream(9, 3), -2);
    EXPECT_EQ(bridge.switchVideoStream(9, 1), 0);
    // User 0 stands for everybody and stops all remote renders; the next signal, for user 5, stops
    // that one render.
    f.call->peerOfflineSignal(0, 1);
    f.call->peerOfflineSignal(5, 0);
    EXPECT_EQ(bridge.startRender(5), 0);
    EXPECT_EQ(bridge.setVideoMinDelay(5, 300), 0);
    EXPECT_EQ(bridge.setVideoEngineOption(4), 0);
    f.engine.queryValue = 11;
    int value = 0;
    EXPECT_EQ(bridge.getVideoEngineValue(value), 0);
    EXPECT_EQ(value, 11);
    EXPECT_EQ(f.engine.take(), (Calls{"switchStream(9,1)", "setBool(che.video.peer.stop_all_renders,1)",
                                      "setInt(che.video.peer.stop_render,5)", "startRemoteRender(5)",
                                      "option35(5,300)", "option28(4)", "query"}));
}

TEST(ChatEngineVideo, DisableReportsOnlyWhatWasActive) {
    BridgeFixture f;
    f.call->parameters->videoEnabled.store(true);
    ChatEngine& bridge = f.create();
    f.events();
    // Nothing is capturing or rendering yet: disabling succeeds but there is nothing to tell the
    // application.
    EXPECT_EQ(bridge.onVideoEnable(false), 0);
    EXPECT_EQ(f.events(), Calls{});
    EXPECT_EQ(bridge.onVideoEnable(true), 0);
    f.events();
    f.engine.take();
    // The signal takes the same way as onVideoEnable(false). Unlike leaving with a preview, it
    // switches off capture and local render as well as the remote renders.
    f.call->localVideoSignal(false);
    EXPECT_EQ(f.engine.take(), (Calls{"setBool(che.video.local.capture,0)", "setBool(che.video.local.render,0)",
                                      "setBool(che.video.peer.stop_all_renders,1)"}));
    EXPECT_EQ(f.events(), (Calls{"videoStopped"}));
    // The remembered codec is cleared along with the video, so the bridge no longer claims one
    // that was set for the earlier capture.
    EXPECT_EQ(bridge.videoCodecType(), ChatEngine::kNoVideoCodec);
}

}  // namespace
