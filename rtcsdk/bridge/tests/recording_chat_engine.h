/*
 * Lets a test play the media engine towards the bridge and inspect afterwards what the bridge did.
 * Most interface methods turn their arguments into text and go through note(), which appends one
 * line to the log and returns the result scripted for that operation. A test calls script() before
 * the action, then take() to compare the lines in order. Interfaces passed in by the bridge are
 * kept as plain pointers in public fields, through which the test can call back. ChatEngineScope
 * makes the loader's factory return this object.
 */
#pragma once
// A chat engine, audio engine and video engine in one object that writes down
// every call it is given ("name(arg,arg)"), answers scripted results, keeps
// the capture, render and call states the bridge asks about, and can call the
// SDK's interfaces back from a thread of its own. The test owns it: release
// only counts.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine_loader_testing.h"
#include "orvex_media_engine.h"

// All three interfaces are bases of the same object, so calls to the chat, audio and video sides
// land in one log and their relative order can be checked.
class RecordingChatEngine final : public orvex::media::IChatEngine,
                                  public orvex::media::IAudioEngine,
                                  public orvex::media::IVideoEngine {
public:
    using Observer = orvex::media::IChatEngineObserver;

    // Chat engine.
    void release() override { note("release"); }
    // The observer is stored even when a failure is scripted for init, so a test can still see
    // what was passed.
    int init(Observer* o) override {
        observer = o;
        return note("init");
    }
    int initVideo() override { return note("initVideo"); }
    int terminate() override { return note("terminate"); }
    // The state follows the scripted result: after script("startCall", -1) the call is logged, -1
    // is returned and isCalling() stays false.
    int startCall() override {
        const int r = note("startCall");
        if (r == 0) calling = true;
        return r;
    }
    // Unlike startCall, the state changes whatever result is scripted: the call counts as ended
    // even when stopCall answers an error.
    int stopCall() override {
        calling = false;
        return note("stopCall");
    }
    bool isCalling() override { return calling; }
    int setParameters(const char* json) override { return note("setParameters", json); }
    // Clearing hasAudio, or hasVideo for the method below, simulates an engine without that part.
    // Neither getter is logged.
    orvex::media::IAudioEngine* getAudioEngine() override { return hasAudio ? this : nullptr; }
    orvex::media::IVideoEngine* getVideoEngine() override { return hasVideo ? this : nullptr; }
    // The caller's buffer must have room for at least one uint32_t. Only the first is written,
    // with 7, and that happens even when a failure is scripted.
    int getPerformanceCounters(void* counters) override {
        static_cast<uint32_t*>(counters)[0] = 7;
        return note("getPerformanceCounters");
    }
    // Capture and render have no stop method here; they end when their key is set to false.
    // Setting a key to true leaves the state alone, as only startCapture and startLocalRender can
    // switch it on. Setting the capture key to false is logged as
    // "setBool(che.video.local.capture,0)".
    int setBoolParameter(const char* key, bool value) override {
        // Made a std::string because comparing the const char* with a literal would compare
        // addresses, not text.
        const std::string k = key;
        if (k == "che.video.local.capture" && !value) capturing = false;
        if (k == "che.video.local.render" && !value) rendering = false;
        return note("setBool", k, value ? "1" : "0");
    }
    int setIntParameter(const char* key, int value) override { return note("setInt", key, std::to_string(value)); }
    int setStringParameter(const char* key, const char* value) override { return note("setText", key, value); }
    int setObjectParameter(const char* key, const char* json) override { return note("setObject", key, json); }
    // Hands out the address of the one member answer, also when a failure is scripted. Repeated
    // calls therefore give the same object, and its release() adds "valueRelease" to the log
    // without freeing anything.
    int getParameter(const char* key, int argument, orvex::media::IParameterValue** value) override {
        const int r = note("get", key, std::to_string(argument));
        *value = &answer;
        return r;
    }
    int setChannelProfile(int profile) override { return note("channelProfile", std::to_string(profile)); }

    // Audio engine.
    int attachTransport(orvex::media::IAudioTransport* t) override {
        transport = t;
        return note("attachTransport");
    }
    // Only uid and length reach the log, as in "deliverPacket(7,3)"; the payload and the remaining
    // arguments are not recorded.
    int deliverPacket(unsigned uid, const uint8_t*, int length, uint8_t, uint32_t, uint16_t) override {
        return note("deliverPacket", std::to_string(uid), std::to_string(length));
    }
    int attachJitterStatistics(orvex::media::IJitterStatistics* j) override {
        jitter = j;
        return note("attachJitter");
    }
    int setPacketization(int frames, int interleaves) override {
        return note("packetization", std::to_string(frames), std::to_string(interleaves));
    }
    int setDtx(int mode) override { return note("dtx", std::to_string(mode)); }
    int setMaxPlayoutDelay(int ms) override { return note("maxDelay", std::to_string(ms)); }
    int setMinPlayoutDelay(int ms) override { return note("minDelay", std::to_string(ms)); }

    // Video engine.
    int deliverFrame(unsigned uid, const void*) override { return note("deliverFrame", std::to_string(uid)); }
    int deliverRtcp(unsigned uid, const uint8_t*, int length) override {
        return note("deliverRtcp", std::to_string(uid), std::to_string(length));
    }
    // Stored without taking ownership, so the listener has to outlive any callback the test makes
    // through this field.
    int attachListener(orvex::media::IVideoListener* l) override {
        listener = l;
        return note("attachListener");
    }
    void tick() override { note("tick"); }
    // Capturing starts only if the scripted result is 0, which lets a test simulate a camera that
    // fails to open.
    int startCapture(int device) override {
        const int r = note("startCapture", std::to_string(device));
        if (r == 0) capturing = true;
        return r;
    }
    bool isCapturing() override { return capturing; }
    int startRemoteRender(unsigned uid) override { return note("startRemoteRender", std::to_string(uid)); }
    bool isRendering() override { return rendering; }
    int startLocalRender() override {
        const int r = note("startLocalRender");
        if (r == 0) rendering = true;
        return r;
    }
    int setCodec(int type) override { return note("setCodec", std::to_string(type)); }
    int setSize(uint16_t w, uint16_t h) override { return note("setSize", std::to_string(w), std::to_string(h)); }
    int setBitrate(int bps) override { return note("setBitrate", std::to_string(bps)); }
    // The scripted result only selects between success and failure. With nothing scripted the
    // answer is queryValue; with script("query", -7) it is -1, not -7.
    int query() override { return note("query") == 0 ? queryValue : -1; }
    int setFrameRate(int reserved, int fps) override {
        return note("setFrameRate", std::to_string(reserved), std::to_string(fps));
    }
    int option28(int value) override { return note("option28", std::to_string(value)); }
    int afterAttach(int value) override { return note("afterAttach", std::to_string(value)); }
    int switchStream(unsigned uid, uint8_t stream) override {
        return note("switchStream", std::to_string(uid), std::to_string(stream));
    }
    int option35(int a, int b) override { return note("option35", std::to_string(a), std::to_string(b)); }

    // Runs `fn` on a thread of the engine's own and waits for it to end.
    void callBackFromOwnThread(const std::function<void()>& fn) {
        // The thread works on its own copy of fn. Because the caller blocks in join(), it must not
        // hold a lock that fn needs, or neither side can go on. An exception leaving fn would end
        // the process.
        std::thread thread(fn);
        thread.join();
    }

    // The calls so far, forgotten once read.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        // Swapping under the lock empties the log in the same step that reads it, so a line noted
        // by another thread lands either in this result or in the next one, never in both and
        // never in neither.
        out.swap(calls_);
        return out;
    }
    // What the named operation answers from now on (0 unless scripted).
    void script(const std::string& operation, int result) {
        // The result is stored under the bare name given to note(), which is not always the
        // method's name: setIntParameter answers to "setInt" and setStringParameter to "setText".
        // It stays in force until scripted again.
        std::lock_guard<std::mutex> lock(mutex_);
        results_[operation] = result;
    }

    // The answer of getParameter; its release is noted.
    class Answer final : public orvex::media::IParameterValue {
    public:
        explicit Answer(RecordingChatEngine& owner) : owner_(owner) {}
        // The pointer refers to text_ itself, so it is valid only until a test assigns a new text.
        const char* text() const override { return text_.c_str(); }
        void release() override { owner_.note("valueRelease"); }
        std::string text_ = "{}";

    private:
        RecordingChatEngine& owner_;
    };

    // Constructed before mutex_ and calls_, which are declared further down. That works because
    // the constructor only stores the reference; it must not call note().
    Answer answer{*this};
    Observer* observer = nullptr;
    orvex::media::IAudioTransport* transport = nullptr;
    orvex::media::IJitterStatistics* jitter = nullptr;
    orvex::media::IVideoListener* listener = nullptr;
    bool hasAudio = true;
    bool hasVideo = true;
    bool calling = false;
    bool capturing = false;
    bool rendering = false;
    int queryValue = 0;

private:
    // Builds the log line and looks up the answer. note("setInt", "k", "3") logs "setInt(k,3)",
    // and a call without arguments logs just the name. Empty trailing arguments disappear, so
    // setting text "k" to an empty string reads "setText(k)".
    int note(const std::string& name, const std::string& a = {}, const std::string& b = {},
             const std::string& c = {}) {
        std::string line = name;
        if (!a.empty() || !b.empty()) {
            line += "(" + a;
            if (!b.empty()) line += "," + b;
            if (!c.empty()) line += "," + c;
            line += ")";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(line);
        // Looked up by name alone, so a result scripted for "setBool" applies to every key. An
        // operation that was never scripted answers 0, which the start methods take as success.
        auto it = results_.find(name);
        return it == results_.end() ? 0 : it->second;
    }

    // Guards calls_ and results_ only; the public state fields are accessed without it.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int> results_;
};

// While it lives, bridges get `engine` (or nothing: creation fails).
class ChatEngineScope {
public:
    explicit ChatEngineScope(RecordingChatEngine* engine) {
        // The lambda captures this scope's address, which is why copying is deleted. It also
        // counts requests that get a null engine, so a test can tell a failed creation from one
        // never attempted.
        orvex::rtc::che::setChatEngineFactoryForTesting([this, engine](const char* profileText, void* context) {
            // The marker keeps a null profile distinguishable from an empty one.
            profile = profileText ? profileText : "<null>";
            contextWord = context;
            ++created;
            return static_cast<orvex::media::IChatEngine*>(engine);
        });
    }
    // Removes the lambda before the scope it points to is gone. It installs null and not an
    // earlier factory, so scopes should not be nested.
    ~ChatEngineScope() { orvex::rtc::che::setChatEngineFactoryForTesting(nullptr); }
    ChatEngineScope(const ChatEngineScope&) = delete;
    ChatEngineScope& operator=(const ChatEngineScope&) = delete;

    std::string profile;
    void* contextWord = nullptr;
    int created = 0;
};
