// One member of a call with synthetic media, for end-to-end runs of two
// processes: it installs SyntheticMediaEngine as the media engine, lets the
// engine load the real media-engine library for its trace service, and
// otherwise drives the engine as an application does, through IRtcEngine and
// IRtcEngineEx: configure, join, stay, leave, release.
//
//   rtc_call_probe --lookup A:P [--lookup A:P ...] --channel NAME --seconds S
//                  --deliveries PATH [--uid U] [--app-id ID] [--channel-mode N]
//                  [--ice-list JSON] [--master-key K] [--log-dir DIR]
//                  [--parameters JSON] [--no-video]
//
// stdout carries one JSON object per line: "started" first, one per engine
// callback (its name without "on", first letter lower case, with its fields
// and "t_us", CLOCK_MONOTONIC in microseconds), "sent" before leaving and
// "exit" last. Every delivered record goes as one JSON line to --deliveries.
// SIGINT or SIGTERM ends the stay early (an "interrupted" line), and the
// member leaves as after the seconds. Exit code 0 when the member joined and
// left cleanly.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_context.h"
#include "network_info.h"
#include "network_monitor.h"
#include "policy_service.h"
#include "recording_service.h"
#include "rtc_engine.h"
#include "rtc_engine_impl.h"
#include "synthetic_media_engine.h"
#include "network_doubles.h"

using namespace orvex::rtc;

namespace {

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

constexpr int kLogFilter = 0x0F | 0x200;

std::mutex g_outMutex;

// One event line; `fields` is empty or starts with ','.
void emit(const std::string& event, const std::string& fields = "") {
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::printf("{\"event\":%s%s,\"t_us\":%llu}\n", jsonText(event).c_str(), fields.c_str(),
                static_cast<unsigned long long>(SyntheticMediaEngine::monotonicUs()));
    std::fflush(stdout);
}

std::string field(const char* name, long long value) { return std::string(",\"") + name + "\":" + std::to_string(value); }
std::string field(const char* name, const char* text) {
    return std::string(",\"") + name + "\":" + jsonText(text ? text : "");
}

// Every callback as a line; the main thread waits for join and leave.
class ProbeHandler final : public IRtcEngineEventHandlerEx {
public:
    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        emit("joinChannelSuccess", field("channel", channel) + field("uid", uid) + field("elapsed", elapsed));
        mark(joined_);
    }
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override {
        emit("rejoinChannelSuccess", field("channel", channel) + field("uid", uid) + field("elapsed", elapsed));
    }
    void onWarning(int warn, const char* msg) override { emit("warning", field("code", warn) + field("msg", msg)); }
    void onError(int err, const char* msg) override { emit("error", field("code", err) + field("msg", msg)); }
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override {
        emit("audioQuality", field("uid", uid) + field("quality", quality) + field("delay", delay) + field("lost", lost));
    }
    void onLeaveChannel(const RtcStats& stats) override {
        emit("leaveChannel", field("duration", stats.duration) + field("txBytes", stats.txBytes) +
                                 field("rxBytes", stats.rxBytes) + field("users", stats.users));
        mark(left_);
    }
    void onRtcStats(const RtcStats& stats) override {
        emit("rtcStats", field("duration", stats.duration) + field("txBytes", stats.txBytes) +
                             field("rxBytes", stats.rxBytes) + field("users", stats.users));
    }
    void onNetworkQuality(unsigned int uid, int txQuality, int rxQuality) override {
        emit("networkQuality", field("uid", uid) + field("txQuality", txQuality) + field("rxQuality", rxQuality));
    }
    void onLastmileQuality(int quality) override { emit("lastmileQuality", field("quality", quality)); }
    void onUserJoined(unsigned int uid, int elapsed) override {
        emit("userJoined", field("uid", uid) + field("elapsed", elapsed));
    }
    void onUserOffline(unsigned int uid, int reason) override {
        emit("userOffline", field("uid", uid) + field("reason", reason));
    }
    void onUserMuteAudio(unsigned int uid, bool muted) override {
        emit("userMuteAudio", field("uid", uid) + field("muted", muted));
    }
    void onUserMuteVideo(unsigned int uid, bool muted) override {
        emit("userMuteVideo", field("uid", uid) + field("muted", muted));
    }
    void onUserEnableVideo(unsigned int uid, bool enabled) override {
        emit("userEnableVideo", field("uid", uid) + field("enabled", enabled));
    }
    void onApiCallExecuted(const char* api, int err) override {
        emit("apiCallExecuted", field("api", api) + field("err", err));
    }
    void onConnectionLost() override { emit("connectionLost"); }
    void onConnectionInterrupted() override { emit("connectionInterrupted"); }
    void onMediaEngineLoadSuccess() override { emit("mediaEngineLoadSuccess"); }
    void onMediaEngineStartCallSuccess() override { emit("mediaEngineStartCallSuccess"); }
    void onAudioTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override {
        emit("audioTransportQuality", field("uid", uid) + field("delay", delay) + field("lost", lost));
    }
    void onVideoTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) override {
        emit("videoTransportQuality", field("uid", uid) + field("delay", delay) + field("lost", lost));
    }

    // False when `flag` was not raised within `seconds`.
    bool waitJoined(int seconds) { return wait(joined_, seconds); }
    bool waitLeft(int seconds) { return wait(left_, seconds); }

private:
    void mark(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        changed_.notify_all();
    }
    bool wait(bool& flag, int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return flag; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool joined_ = false;
    bool left_ = false;
};

struct Options {
    std::vector<std::string> lookups;  // A:P
    std::string channel;
    int seconds = -1;
    std::string deliveries;
    unsigned int uid = 0;
    std::string appId = "e2e";
    int channelMode = -1;
    std::string iceList;
    std::string masterKey;
    std::string logDir;
    std::string parameters;
    bool video = true;
};

int usage(const char* message) {
    std::fprintf(stderr,
                 "rtc_call_probe: %s\nusage: rtc_call_probe --lookup A:P [--lookup A:P ...] --channel NAME "
                 "--seconds S --deliveries PATH [--uid U] [--app-id ID] [--channel-mode N] [--ice-list JSON] "
                 "[--master-key K] [--log-dir DIR] [--parameters JSON] [--no-video]\n",
                 message);
    return 2;
}

bool parse(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-video") {
            o.video = false;
            continue;
        }
        if (i + 1 >= argc) {
            error = "missing value of " + name;
            return false;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        auto number = [&](long long& out) {
            errno = 0;
            out = std::strtoll(value.c_str(), &end, 10);
            return errno == 0 && end != value.c_str() && *end == '\0';
        };
        long long n = 0;
        if (name == "--lookup") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                error = "--lookup wants A:P";
                return false;
            }
            o.lookups.push_back(value);
        } else if (name == "--channel") {
            o.channel = value;
        } else if (name == "--seconds") {
            if (!number(n) || n < 0 || n > 3600) {
                error = "bad --seconds";
                return false;
            }
            o.seconds = int(n);
        } else if (name == "--deliveries") {
            o.deliveries = value;
        } else if (name == "--uid") {
            if (!number(n) || n < 0 || n > 0xFFFFFFFFLL) {
                error = "bad --uid";
                return false;
            }
            o.uid = static_cast<unsigned int>(n);
        } else if (name == "--app-id") {
            o.appId = value;
        } else if (name == "--channel-mode") {
            if (!number(n)) {
                error = "bad --channel-mode";
                return false;
            }
            o.channelMode = int(n);
        } else if (name == "--ice-list") {
            o.iceList = value;
        } else if (name == "--master-key") {
            o.masterKey = value;
        } else if (name == "--log-dir") {
            o.logDir = value;
        } else if (name == "--parameters") {
            o.parameters = value;
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    if (o.lookups.empty() || o.channel.empty() || o.seconds < 0 || o.deliveries.empty()) {
        error = "--lookup, --channel, --seconds and --deliveries are required";
        return false;
    }
    // One port for the whole lookup list, as the engine takes it.
    const std::string port = o.lookups[0].substr(o.lookups[0].rfind(':') + 1);
    for (const auto& l : o.lookups) {
        if (l.substr(l.rfind(':') + 1) != port) {
            error = "every --lookup needs the same port";
            return false;
        }
    }
    return true;
}

// The engine's configuration and plugin folders, and its data folder when
// no --log-dir was given; removed at the end.
std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rtc_call_probe.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return made ? made : std::string();
}

// In the channel for `seconds`, or until SIGINT or SIGTERM.
void stay(const sigset_t& stopSignals, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        timespec timeout{};
        timeout.tv_sec = time_t(left.count() / 1000000000);
        timeout.tv_nsec = long(left.count() % 1000000000);
        const int signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signal > 0) {
            emit("interrupted", field("signal", signal));
            return;
        }
        if (errno != EINTR && errno != EAGAIN) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) return usage(error.c_str());
    // Taken by sigtimedwait only: blocked before any thread starts, so every
    // thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FILE* deliveries = std::fopen(options.deliveries.c_str(), "w");
    if (!deliveries) {
        std::fprintf(stderr, "rtc_call_probe: cannot write %s\n", options.deliveries.c_str());
        return 2;
    }
    std::setvbuf(deliveries, nullptr, _IOLBF, 0);
    emit("started", field("pid", static_cast<long long>(::getpid())));

    // The policy and recording services would reach for servers the runs
    // have no stand-ins of.
    setPolicyServiceFactory([](CallContext& call, bool localOverride) {
        return PolicyService::idle(call, localOverride);
    });
    setRecordingServiceFactory([](CallContext& call) { return RecordingService::idle(call); });

    SyntheticMediaLog media;
    media.onDelivered = [deliveries](const SyntheticDelivery& d) {
        std::fprintf(deliveries,
                     "{\"uid\":%u,\"kind\":\"%s\",\"seq\":%u,\"frame\":%u,\"index\":%u,\"count\":%u,"
                     "\"capture_us\":%llu,\"arrival_us\":%llu}\n",
                     d.uid, d.video ? "video" : "audio", d.seq, d.frame, d.index, d.count,
                     static_cast<unsigned long long>(d.captureUs), static_cast<unsigned long long>(d.arrivalUs));
    };
    const bool video = options.video;
    setMediaEngineFactory([&media, video](CallContext& call) {
        return std::unique_ptr<MediaEngine>(new SyntheticMediaEngine(call, media, video));
    });
    orvex::commons::network::set_network_info_provider(
        std::make_shared<orvex::commons::network::fake_network_info_provider>());

    const std::string scratch = makeTempDir();
    if (scratch.empty()) {
        std::fprintf(stderr, "rtc_call_probe: cannot make a temporary folder\n");
        return 2;
    }
    const std::string dataDir = options.logDir.empty() ? scratch : options.logDir;

    ProbeHandler handler;
    // The network stays the fake one: no watcher of the host's interfaces.
    IRtcEngineEx* engine = new RtcEngine([](orvex::commons::network::network_report report) {
        return std::unique_ptr<orvex::commons::network::network_watcher>(
            new orvex::commons::network::fake_network_watcher(std::move(report)));
    });
    RtcEngineContextEx context;
    context.eventHandler = &handler;
    context.isExHandler = true;
    context.appId = options.appId.c_str();
    context.configDirectory = scratch;
    context.dataDirectory = dataDir;
    context.pluginDirectory = scratch;

    int code = 1;
    auto set = [&](const std::string& json) {
        const int result = engine->setParameters(json.c_str());
        if (result != 0) emit("setParameters", field("json", json.c_str()) + field("result", result));
        return result == 0;
    };
    bool ok = engine->initializeEx(context) == 0;
    if (ok) {
        std::string list;
        for (const auto& l : options.lookups) {
            if (!list.empty()) list += ",";
            list += jsonText(l.substr(0, l.rfind(':')));
        }
        const std::string port = options.lookups[0].substr(options.lookups[0].rfind(':') + 1);
        // The default levels and the direct path's probe lines, which runs read.
        ok = set("{\"rtc.log_filter\":" + std::to_string(kLogFilter) + "}");
        if (ok) ok = set("{\"rtc.ulno_list\":[" + list + "],\"rtc.ulno_port\":" + port + "}");
        if (ok && !options.iceList.empty()) ok = set("{\"rtc.ice_list2\":" + options.iceList + "}");
        if (ok && options.channelMode >= 0) {
            ok = set("{\"rtc.channel_mode\":" + std::to_string(options.channelMode) + "}");
        }
        if (ok && !options.masterKey.empty()) {
            ok = set("{\"rtc.encryption.master_key\":" + jsonText(options.masterKey) + "}");
        }
        if (ok && !options.parameters.empty()) ok = set(options.parameters);
        // The media servers take video only from members that enabled it.
        if (ok && options.video) ok = engine->enableVideo() == 0;
    }
    if (ok && engine->joinChannel(nullptr, options.channel.c_str(), nullptr, options.uid) == 0 &&
        handler.waitJoined(30)) {
        stay(stopSignals, options.seconds);
        // Final counts: the engine stops sending before they are read. Without
        // a running engine (the call went) nothing answers, and nothing sends.
        media.hold.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!media.holding.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        emit("sent", field("audio", static_cast<long long>(media.audioSent.load())) +
                         field("video_frames", static_cast<long long>(media.videoFramesSent.load())));
        if (engine->leaveChannel() == 0 && handler.waitLeft(30)) code = 0;
    } else {
        emit("sent", field("audio", static_cast<long long>(media.audioSent.load())) +
                         field("video_frames", static_cast<long long>(media.videoFramesSent.load())));
        if (ok) engine->leaveChannel();
    }
    engine->releaseAfterStop();
    setMediaEngineFactory(nullptr);
    setPolicyServiceFactory(nullptr);
    setRecordingServiceFactory(nullptr);
    std::fclose(deliveries);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    emit("exit", field("code", code) + field("unreadable", static_cast<long long>(media.unreadable.load())));
    return code;
}
