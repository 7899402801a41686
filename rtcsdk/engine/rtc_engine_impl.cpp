/*
 * Turns application calls into commands for one worker thread that runs a libevent loop. Starting
 * the engine builds the context, the controller, the command queue and its client in that order,
 * then starts the thread, raises the ready flag and queues the start-service command. Most
 * operations check their arguments and that flag on the caller's thread and leave the work to the
 * worker; stream bookkeeping, the packet observer and the video profile table are reached directly
 * in the context. Stopping clears the flag first, ends and joins the loop, and then takes the
 * objects down so that nothing outlives what it points to. The same object can be started again
 * after a stop.
 */
#include "rtc_engine_impl.h"

#include <bitset>
#include <cstdlib>
#include <cstring>
#include <new>

#include <event2/event.h>

#include "command_queue.h"
#include "crypto_module.h"
#include "device_managers.h"
#include "engine_commands.h"
#include "engine_parameter.h"
#include "error_texts.h"
#include "log.h"
#include "media_engine_impl.h"
#include "media_engine_loader.h"
#include "rtc_context.h"
#include "rtc_engine_controller.h"
#include "rtc_string.h"
#include "system_helpers.h"
#include "trace_service.h"

namespace orvex::rtc {

namespace {

// Literals rather than the compiler's date and time macros, so building again does not change the
// start-up log line.
constexpr char kBuildDate[] = "Oct  9 2016";
constexpr char kBuildTime[] = "16:33:39";
// The command queue and the data-stream queue share one event base; these numbers keep them at
// different priorities there.
constexpr int kCommandPriority = 0;
constexpr int kStreamPriority = 3;
// "highest" of commons::set_thread_priority: a raised nice level, not real time,
// for a loop that also carries video and the signalling.
constexpr int kEngineThreadPriority = 4;
// Channel profiles 0, 1 and 2 are accepted.
constexpr int kMaxChannelProfile = 2;
// Negative results handed to the application; 0 stands for success, which for a queued operation
// says nothing yet about the worker having carried it out.
constexpr int kNoStreamLeft = -116;
constexpr int kStreamMessageTooLong = -114;
constexpr int kInvalidAppId = -101;
constexpr int kInvalidChannelName = -102;
constexpr int kNotReady = -7;
constexpr int kInvalidArgument = -2;
constexpr int kFailed = -1;

// Built once, on first use; initialisation of a local static is thread-safe, so application
// threads may validate names at the same time.
const std::bitset<256>& channelNameSet() {
    // 256 bits give every unsigned char value a position, so a lookup by byte cannot run out of
    // range.
    static const std::bitset<256> set = [] {
        std::bitset<256> bits;
        // Space (32) to '~' (126) sets 95 bits; taking out the five characters below leaves 90
        // permitted bytes.
        for (int c = ' '; c <= '~'; ++c) bits.set(c);
        for (char c : {'"', '\'', '*', '/', '\\'}) bits.reset(static_cast<unsigned char>(c));
        return bits;
    }();
    return set;
}

// Keeps null away from "%s" and string construction. The result is the argument itself or a static
// literal, so there is nothing to free.
const char* textOrEmpty(const char* text) { return text ? text : ""; }

// The engine loop breaks itself once it runs, also when it has not started
// yet (a break made before the loop starts would be forgotten).
void breakLoopWhenRunning(event_base* base) {
    // A zero timeout with no descriptor fires on the loop's first pass, so the break is made from
    // inside the running loop. The event is one-shot and libevent frees it itself.
    static const timeval kNow{0, 0};
    event_base_once(
        base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) { event_base_loopbreak(static_cast<event_base*>(arg)); },
        base, &kNow);
}

}  // namespace

bool isValidChannelName(const char* name) {
    if (!name) return false;
    // The length is in bytes, not characters. UTF-8 text outside ASCII fails in the loop below in
    // any case, since its bytes are 128 or higher.
    const size_t length = std::strlen(name);
    if (length == 0 || length > kMaxChannelNameBytes) return false;
    const auto& set = channelNameSet();
    for (size_t i = 0; i < length; ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise become a
        // negative number and then a huge index.
        if (!set.test(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

std::string percentEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Reading the bytes as unsigned keeps the shift below within 0 to 15 for bytes of 128 and
    // above.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            // The high half comes first: a space is 0x20, so 32 >> 4 gives 2, 32 & 15 gives 0, and
            // the output is "%20".
            out.push_back('%');
            out.push_back(commons::to_hex_digit(c >> 4));
            out.push_back(commons::to_hex_digit(c & 15));
        }
    }
    return out;
}

std::string logFilePath(const std::string& directory) {
    // An empty directory yields the bare file name, relative to the working directory. The test
    // must come first because back() on an empty string is undefined.
    if (directory.empty()) return kLogFileName;
    // Both separators count: "/tmp" gives "/tmp/orvexsdk.log", and "/tmp/" gives the same path
    // without a doubled slash.
    const char last = directory.back();
    if (last == '/' || last == '\\') return directory + kLogFileName;
    return directory + "/" + kLogFileName;
}

// The media engine's trace lines reach the application's log event.
struct RtcEngine::LogHolder final : LogEventHandler {
    explicit LogHolder(IRtcEngineEventHandlerEx* handler) : handler(handler) {}
    void onLogEvent(intptr_t level, const char* text, intptr_t length) override {
        handler->onLogEvent(static_cast<int>(level), text, static_cast<int>(length));
    }
    // Borrowed from the application and not deleted here, so it has to live as long as the holder
    // is installed.
    IRtcEngineEventHandlerEx* handler;
    // What the trace service returned for this holder; it is needed to withdraw the holder later.
    LogCallback* callback = nullptr;
};

// The factory is kept, not used up by a start, so each later start can hand it to a new context.
RtcEngine::RtcEngine(commons::network::watcher_factory watcher) : watcherFactory_(std::move(watcher)) {}

RtcEngine::~RtcEngine() {
    // Does nothing when the engine is already stopped, as after releaseAfterStop(). It precedes
    // the end of the log service because the worker still logs its own stop.
    stopEngine(false);
    commons::stop_log_service();
    mediaEngine_.reset();
    if (logHolder_) {
        // The service must let go of the callback before the holder is deleted, or a trace line
        // could reach freed memory.
        che::releaseTraceCallback(logHolder_->callback);
        delete logHolder_;
        logHolder_ = nullptr;
    }
}

void RtcEngine::release() { delete this; }

// Unlike release(), this also waits for the delivery of events to end before the object goes. The
// pointer is invalid once it returns.
void RtcEngine::releaseAfterStop() {
    stopEngine(true);
    release();
}

// Only the handler and the app id are carried over; the empty directories are then filled with
// defaults by initializeEx().
int RtcEngine::initialize(const RtcEngineContext& context) {
    RtcEngineContextEx full;
    full.eventHandler = context.eventHandler;
    full.appId = context.appId;
    return initializeEx(full);
}

int RtcEngine::initializeEx(const RtcEngineContextEx& context) {
    // Arguments are checked before the ready flag, so a bad context is reported even when the
    // engine is already running.
    if (!context.appId || !*context.appId) return kInvalidAppId;
    if (!context.eventHandler) return kInvalidArgument;
    // Before the defaults, whose look-up creates the data folder.
    if (ready()) return 0;
    // With all three directories given, no default is looked up and the context is not copied.
    if (!context.configDirectory.empty() && !context.dataDirectory.empty() && !context.pluginDirectory.empty()) {
        return startEngine(context);
    }
    // A copy, because the caller's context is const. Each directory is filled on its own, so those
    // the caller did set are kept.
    RtcEngineContextEx filled = context;
    if (filled.configDirectory.empty()) filled.configDirectory = commons::get_current_directory();
    if (filled.dataDirectory.empty()) filled.dataDirectory = commons::get_data_directory();
    if (filled.pluginDirectory.empty()) filled.pluginDirectory = commons::get_default_plugin_directory();
    return startEngine(filled);
}

int RtcEngine::startEngine(const RtcEngineContextEx& context) {
    // Repeated here because this method is public and can be entered without initializeEx().
    if (ready()) return 0;
    che::installTraceLog();
    commons::start_log_service(logFilePath(context.dataDirectory).c_str(), kLogFileMaxBytes);
    commons::log(1, "Orvex Rtc Engine SDK ver %s build %d, built on %s %s", kSdkVersion, kSdkBuild, kBuildDate,
                 kBuildTime);

    // Destroys any former context before the next is constructed; a plain assignment would build
    // the new one while the old still existed.
    context_.reset();
    context_ = std::make_unique<RtcContext>(this, context, watcherFactory_,
                                            [this](const commons::network::network_info_t& info) {
                                                onPlatformNetworkInfo(info);
                                            });
    if (!context.deviceInfo.empty()) context_->setDeviceInfo(context.deviceInfo);
    // A built-in profile is looked up by device text, so the device information has to be set
    // first. No match, or text that does not parse, leaves the context's profile as it was.
    if (const char* text = che::findChatEngineProfile(context_->deviceInfo().c_str())) {
        auto profile = std::make_unique<commons::cjson::JsonWrapper>(text);
        // release() passes ownership of the raw pointer to the context.
        if (profile->isValid()) context_->setProfile(profile.release());
    }
    context_->setMediaEngineContext(std::unique_ptr<IMediaEngineContext>(createMediaEngineContext()));

    controller_ = std::make_unique<RtcEngineController>(context_.get());
    // The queue's callback captures this raw pointer, so the controller must stay alive until the
    // queue is gone; stopEngine() keeps that order.
    RtcEngineController* controller = controller_.get();
    commandQueue_ = std::make_unique<CommandQueue>(context_->eventEngine()->base(),
                                                   [controller](std::string& buffer) { controller->onEvent(buffer); });
    controller_->setCommandQueue(commandQueue_.get());
    commandQueue_->set_priority(kCommandPriority);
    commandClient_ = std::make_unique<CommandClient>(commandQueue_.get());

    worker_ = std::make_unique<std::thread>(&RtcEngine::run, this);
    // The release store pairs with the acquire load in ready(): a thread that sees true also sees
    // the members built above. A network report arriving before this point is refused as not
    // ready.
    initialized_.store(true, std::memory_order_release);
    // The first step of the service itself goes through the queue, so it runs on the worker and
    // not on the caller's thread.
    commandClient_->startService(context);
    return 0;
}

void RtcEngine::run() {
    commons::log(1, "Orvex Rtc Engine started");
    commons::set_thread_name("RtcEngineThread");
    // Every packet of a call, both ways, passes this one loop: held up behind
    // a busy machine's other work it sends and delivers the voice seconds
    // late. Where the system refuses, it runs as it is.
    commons::set_thread_priority(kEngineThreadPriority);
    // Blocks for the engine's whole running time. It returns when the loop is broken, and that
    // return is what lets the join in stopEngine() finish.
    context_->eventEngine()->run();
    commons::log(1, "Orvex Rtc Engine stopped");
}

// A second call returns 0 at once, since the flag is already down. It must not run on the worker,
// which it joins.
int RtcEngine::stopEngine(bool sync) {
    if (!ready()) return 0;
    {
        // Waits for a network report that is just being queued. The lock is dropped before the
        // join, so a later report gets in, finds the flag cleared and goes away instead of
        // blocking.
        std::lock_guard<std::mutex> lock(networkHookMutex_);
        initialized_.store(false, std::memory_order_release);
    }
    // Without the stop command nothing would end the loop: break it directly.
    if (commandClient_->stopService() != kCommandQueued) breakLoopWhenRunning(context_->eventEngine()->base());
    if (worker_) {
        // Nothing the loop uses may be destroyed before this returns.
        worker_->join();
        worker_.reset();
    }
    // Clients go before the queues they point to, the queues before the controller their callbacks
    // call, and the context last because its event base carries the queues.
    commandClient_.reset();
    commandQueue_.reset();
    streamClient_.reset();
    streamQueue_.reset();
    controller_.reset();
    // The notification is reached through the context, so delivery has to be stopped before the
    // context is destroyed.
    if (sync) context_->notification()->stopDelivery(true);
    context_.reset();
    return 0;
}

void RtcEngine::onPlatformNetworkInfo(const commons::network::network_info_t& info) {
    // Held across the whole send, so that stopEngine() cannot clear the flag and destroy the
    // client between the ready check and the queueing.
    std::lock_guard<std::mutex> lock(networkHookMutex_);
    // setNetworkInfo() moves the strings and lists out of its argument, and this record is const.
    commons::network::network_info_t copy = info;
    setNetworkInfo(copy);
}

// Uses a short-lived parameter object on the stack, the same class an application gets from
// queryInterface(), so both write keys by the same route.
int RtcEngine::writeBool(const char* key, bool value) {
    RtcEngineParameterImpl parameter(this);
    return parameter.setBool(key, value);
}

int RtcEngine::writeString(const char* key, const char* value) {
    RtcEngineParameterImpl parameter(this);
    return parameter.setString(key, value);
}

// Ownership differs by interface: the parameter object is newly allocated at each request, the
// media engine is made once and stays with this object until its destruction, and the engine
// interface is this object itself.
int RtcEngine::queryInterface(int id, void** out) {
    if (!ready()) return kNotReady;
    if (!out) return kInvalidArgument;
    switch (id) {
        case kInterfaceAudioDeviceManager:
            return AudioDeviceManager::create(this, out);
        case kInterfaceVideoDeviceManager:
            return VideoDeviceManager::create(this, out);
        case kInterfaceParameter: {
            auto* parameter = new (std::nothrow) RtcEngineParameterImpl(this);
            if (!parameter) return kFailed;
            *out = static_cast<IRtcEngineParameter*>(parameter);
            return 0;
        }
        case kInterfaceMediaEngine:
            if (!mediaEngine_) mediaEngine_ = std::make_unique<media::MediaEngineImpl>();
            *out = static_cast<media::IMediaEngine*>(mediaEngine_.get());
            return 0;
        case kInterfaceEngine:
            *out = static_cast<IRtcEngineEx*>(this);
            return 0;
        default:
            return kInvalidArgument;
    }
}

const char* RtcEngine::getVersion(int* build) { return getSdkVersion(build); }

// The rtc:: prefix selects the free function; without it the method would call itself without end.
const char* RtcEngine::getErrorDescription(int code) { return rtc::getErrorDescription(code); }

int RtcEngine::joinChannel(const char* channelKey, const char* channelName, const char* info, unsigned int uid) {
    if (!ready()) return kNotReady;
    // Either a channel key or an app id is enough: a null key is refused only when the context has
    // no app id.
    if (!channelKey && context_->appId().empty()) {
        commons::log(4, "API call to join: Invalid app id or channel key");
        return kInvalidArgument;
    }
    if (!isValidChannelName(channelName)) {
        commons::log(4, "API call to join: Invalid channel name");
        return kInvalidChannelName;
    }
    commons::log(1, "API call to join channel '%s' uid %u, SDK ver %s build %d", channelName, uid, kSdkVersion,
                 kSdkBuild);
    return commandClient_->joinChannel(channelKey, channelName, info, uid);
}

int RtcEngine::leaveChannel() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to leave channel");
    protocol::CmdLeaveChannel command;
    return commandClient_->send(command);
}

int RtcEngine::renewChannelKey(const char* channelKey) {
    // Checked ahead of the ready flag, so null yields the invalid-argument result even on a
    // stopped engine.
    if (!channelKey) return kInvalidArgument;
    if (!ready()) return kNotReady;
    // The pointer's low 32 bits identify the key without writing it out.
    commons::log(1, "API call to renewChannelKey %d",
                 static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(channelKey))));
    return writeString("rtc.renew_channel_key", channelKey);
}

int RtcEngine::setChannelProfile(int profile) {
    // The cast folds both bounds into one test: -1 becomes 4294967295, which is above 2 and is
    // refused.
    if (static_cast<unsigned>(profile) > kMaxChannelProfile) return kInvalidArgument;
    if (!ready()) return kNotReady;
    commons::log(1, "API call to setChannelProfile %d", profile);
    RtcEngineParameterImpl parameter(this);
    return parameter.setInt("rtc.channel_profile", profile);
}

int RtcEngine::startEchoTest() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to start echo test");
    protocol::CmdEchoTest command;
    command.start = 1;
    return commandClient_->send(command);
}

int RtcEngine::stopEchoTest() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to stop echo test");
    protocol::CmdEchoTest command;
    command.start = 0;
    return commandClient_->send(command);
}

int RtcEngine::enableNetworkTest() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to enable network test");
    return writeBool("rtc.lastmile_test", true);
}

int RtcEngine::disableNetworkTest() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to disable network test");
    return writeBool("rtc.lastmile_test", false);
}

int RtcEngine::enableVideo() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to enable video");
    return writeBool("rtc.video.enabled", true);
}

int RtcEngine::disableVideo() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to disable video");
    return writeBool("rtc.video.enabled", false);
}

int RtcEngine::startPreview() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to start preview");
    return writeBool("rtc.video.preview", true);
}

int RtcEngine::stopPreview() {
    if (!ready()) return kNotReady;
    commons::log(1, "API call to stop preview");
    return writeBool("rtc.video.preview", false);
}

int RtcEngine::setVideoProfile(int profile, bool swapWidthAndHeight) {
    // Logged before the ready check, so refused calls leave a trace too.
    commons::log(1, "API call to setVideoProfile %d landscape %s", profile, swapWidthAndHeight ? "true" : "false");
    if (!ready()) return kNotReady;
    // Both values travel in one array under one key, so they arrive together: profile 30 with
    // swapping becomes [30,true].
    commons::cjson::JsonWrapper array(cJSON_CreateArray(), true);
    cJSON_AddItemToArray(array.node(), cJSON_CreateNumber(profile));
    cJSON_AddItemToArray(array.node(), cJSON_CreateBool(swapWidthAndHeight));
    RtcEngineParameterImpl parameter(this);
    return parameter.setArray("rtc.video.profile", array);
}

int RtcEngine::setupRemoteVideo(const VideoCanvas& canvas) {
    // Uid 0 denotes the local view, as setupLocalVideo() sets it, so a remote canvas must not
    // carry it.
    if (canvas.uid == 0) return kInvalidArgument;
    commons::log(1, "API call to setupRemoteVideo uid %u", canvas.uid);
    return setVideoCanvas(canvas);
}

int RtcEngine::setupLocalVideo(const VideoCanvas& canvas) {
    commons::log(1, "API call to setupLocalVideo %p", canvas.view);
    // The caller's canvas is const, and whatever uid it holds is overridden on this copy.
    VideoCanvas local = canvas;
    local.uid = 0;
    return setVideoCanvas(local);
}

int RtcEngine::getCallId(IString** callId) {
    if (!ready()) return kNotReady;
    return readCallId(this, callId);
}

int RtcEngine::rate(const char* callId, int rating, const char* description) {
    if (!callId || !*callId) {
        commons::log(4, "API call failed rate() due to callId is invalid");
        return kInvalidArgument;
    }
    if (!ready()) return kNotReady;
    commons::log(1, "API call to rate: callId='%s' rating=%d", callId, rating);
    return commandClient_->rate(callId, rating, description);
}

// A complaint travels as a rating of -1, and so shares the call-id and ready checks of rate().
int RtcEngine::complain(const char* callId, const char* description) { return rate(callId, -1, description); }

int RtcEngine::registerPacketObserver(IPacketObserver* observer) {
    if (!ready() || !context_) return kNotReady;
    // Set in the context directly on the caller's thread; no command is queued.
    context_->setPacketObserver(observer);
    return 0;
}

int RtcEngine::setEncryptionMode(const char* mode) {
    if (!ready()) return kNotReady;
    mode = textOrEmpty(mode);
    commons::log(1, "API call to setEncryptionMode: '%s'", mode);
    return writeString("rtc.encryption.mode", mode);
}

int RtcEngine::setEncryptionSecret(const char* secret) {
    if (!ready()) return kNotReady;
    // The secret itself is kept out of the log.
    commons::log(1, "API call to setEncryptionSecret");
    return writeString("rtc.encryption.master_key", textOrEmpty(secret));
}

// Streams are allocated on the caller's thread; 0 from the allocator means none was left. The
// output id is written only on success.
int RtcEngine::createDataStream(int* streamId, bool reliable, bool ordered) {
    if (!streamId) return kInvalidArgument;
    if (!ready() || !context_) return kNotReady;
    const uint16_t id = context_->dataStreams().createStream(reliable, ordered);
    if (id == 0) {
        commons::log(4, "failed to allocate stream id");
        return kNoStreamLeft;
    }
    commons::log(1, "API call to create data stream, id = %d", id);
    // The stream queue is made with the first stream and shared by later ones. It feeds the same
    // controller on the same loop as the command queue, so handlers still run on one thread.
    if (!streamQueue_) {
        RtcEngineController* controller = controller_.get();
        streamQueue_ = std::make_unique<CommandQueue>(
            context_->eventEngine()->base(), [controller](std::string& buffer) { controller->onEvent(buffer); });
        streamQueue_->set_priority(kStreamPriority);
        streamClient_ = std::make_unique<CommandClient>(streamQueue_.get());
    }
    *streamId = id;
    return 0;
}

// Checks run from the cheapest to the one with an effect: admission comes last because it assigns
// the sequence number. A length of 1024 passes and 1025 is too long; a stream id of 65537 is
// refused, since cut to 16 bits it would be 1.
int RtcEngine::sendStreamMessage(int streamId, const char* data, size_t length) {
    if (!data || length == 0) return kInvalidArgument;
    if (length > kMaxStreamMessageBytes) return kStreamMessageTooLong;
    if (!ready() || !context_) return kNotReady;
    // Stream ids are 16 bits: a wider number must not alias a stream.
    if (streamId <= 0 || streamId > UINT16_MAX) return kInvalidArgument;
    uint32_t seq = 0;
    const int admitted =
        context_->dataStreams().admitMessage(static_cast<uint16_t>(streamId), static_cast<uint32_t>(length), seq);
    // The refusal code of the stream bookkeeping goes to the caller unchanged, and nothing is
    // queued.
    if (admitted != 0) return admitted;
    CommandClient* client = streamClient_ ? streamClient_.get() : commandClient_.get();
    return client->sendStreamMessage(static_cast<uint16_t>(streamId), seq, data, length);
}

int RtcEngine::setVideoCanvas(const VideoCanvas& canvas) {
    if (!ready()) return kNotReady;
    // The command carries the view in 32 bits: a wider handle is refused, not cut.
    if (reinterpret_cast<uintptr_t>(canvas.view) > UINT32_MAX) return kInvalidArgument;
    // The view is registered with its full-width values on the caller's thread, before the command
    // that refers to it can reach the worker.
    che::userManagerPendingView(reinterpret_cast<uintptr_t>(canvas.priv), reinterpret_cast<uintptr_t>(canvas.view),
                                canvas.uid);
    return commandClient_->setVideoCanvas(canvas);
}

int RtcEngine::setParameters(const char* parameters) {
    if (!ready()) return kNotReady;
    parameters = textOrEmpty(parameters);
    if (!*parameters) return kInvalidArgument;
    return commandClient_->setParameters(parameters);
}

int RtcEngine::getParameters(const char* request, commons::cjson::JsonWrapper& answer) {
    if (!ready()) return kNotReady;
    // The answer is produced on the worker while the caller waits, for no longer than the timeout.
    return commandClient_->getParameters(textOrEmpty(request), answer, kGetParametersTimeoutMs);
}

int RtcEngine::setProfile(const char* profile, bool merge) {
    if (!ready()) return kNotReady;
    if (!profile) return kInvalidArgument;
    return commandClient_->setProfile(profile, merge);
}

int RtcEngine::getProfile(commons::cjson::JsonWrapper& answer) {
    if (!ready()) return kNotReady;
    return commandClient_->getProfile(answer, kGetProfileTimeoutMs);
}

// Empties the caller's record: strings and lists are moved into the command, while plain numbers
// are copied and stay.
int RtcEngine::setNetworkInfo(commons::network::network_info_t& info) {
    if (!ready()) return kNotReady;
    protocol::CmdNetworkInfo command;
    command.info.ipv4 = info.ipv4;
    command.info.gateway_ipv4 = info.gateway_ipv4;
    command.info.ipv6 = info.ipv6;
    command.info.gateway_ipv6 = info.gateway_ipv6;
    command.info.type = info.type;
    command.info.subtype = info.subtype;
    command.info.level = info.level;
    command.info.rssi = info.rssi;
    command.info.asu = info.asu;
    command.info.ipv6_addresses = std::move(info.ipv6_addresses);
    command.info.dns_servers = std::move(info.dns_servers);
    command.info.ssid = std::move(info.ssid);
    command.info.bssid = std::move(info.bssid);
    // A moved-from string or list holds an unspecified value, so clearing makes the emptied record
    // definite.
    info.ipv6_addresses.clear();
    info.dns_servers.clear();
    info.ssid.clear();
    info.bssid.clear();
    return commandClient_->send(command);
}

int RtcEngine::sendReportMessage(const char* data, size_t length, int type) {
    if (!data || length == 0 || length > kMaxReportMessageBytes) return kInvalidArgument;
    if (!ready()) return kNotReady;
    protocol::CmdReportMessage command;
    // Copied by length, so zero bytes inside the data are kept and the caller may reuse the buffer
    // after the call.
    command.data.assign(data, length);
    command.type = static_cast<uint32_t>(type);
    return commandClient_->send(command);
}

int RtcEngine::getVideoProfile(int profile, VideoProfileRecord& record) {
    if (!ready() || !context_) return kNotReady;
    VideoEncoderConfig config;
    // The table's own orientation: width and height as the row holds them.
    if (!context_->getVideoProfile(profile, true, config)) return kInvalidArgument;
    record.width = config.width;
    record.height = config.height;
    record.bitrate = config.bitrateKbps;
    record.frameRate = config.frameRate;
    return 0;
}

// A borrowed pointer: null before the first start and after a stop, and dangling if kept across
// one.
RtcContext* RtcEngine::getContext() { return context_.get(); }

// Switching on installs the new holder before dropping the old, so lines are not lost in between;
// switching off when nothing is installed still returns 0.
int RtcEngine::enableLogCallback(bool enabled) {
    if (!ready()) return kNotReady;
    if (!enabled) {
        if (logHolder_) {
            che::releaseTraceCallback(logHolder_->callback);
            delete logHolder_;
            logHolder_ = nullptr;
        }
        return 0;
    }
    RtcEngineNotification* notification = context_ ? context_->notification() : nullptr;
    // The cast below is valid only for an extended handler, so that is established here first.
    if (!notification || !notification->isExHandler() || !notification->getEventHandler()) return kInvalidArgument;
    auto* holder = new (std::nothrow)
        LogHolder(static_cast<IRtcEngineEventHandlerEx*>(notification->getEventHandler()));
    if (!holder) return kFailed;
    holder->callback = che::setTraceCallback(holder);
    if (!holder->callback) {
        // No trace service: nothing installed, nothing held.
        delete holder;
        return 0;
    }
    LogHolder* previous = logHolder_;
    logHolder_ = holder;
    if (previous) {
        // Withdrawing it from the service would withdraw the new one too.
        delete previous->callback;
        delete previous;
    }
    return 0;
}

// Listener 5, speaker 0, app id "a b" and channel "x" give the base followed by
// "/zebdk/public/report?listener=5&venderID=a%20b&channelName=x". A listener of 0 is refused,
// while a speaker of 0 just leaves that field out.
int RtcEngine::makeQualityReportUrl(const char* channelName, unsigned int listenerUid, unsigned int speakerUid,
                                    int format, IString** url) {
    if (!ready() || !context_) return kNotReady;
    const std::string& vendor = context_->appId();
    if (vendor.empty() || !channelName || !*channelName || listenerUid == 0 || !url) {
        commons::log(4, "Invalid parameters to make report url");
        return kInvalidArgument;
    }
    const char* base = std::getenv(kQualityReportUrlVariable);
    // An environment variable that is set but empty counts as unset.
    std::string text = base && *base ? base : kQualityReportBaseUrl;
    text += "/zebdk/public/report?";
    if (speakerUid != 0) text += "speaker=" + std::to_string(speakerUid) + "&";
    // The app id and channel name are encoded because characters such as '&' or '#', which a valid
    // channel name may contain, would otherwise split the query.
    text += "listener=" + std::to_string(listenerUid) + "&venderID=" + percentEncode(vendor) +
            "&channelName=" + percentEncode(channelName);
    if (text.size() >= kMaxQualityReportUrlChars) return kFailed;
    if (format == 1) text += "&needHtml=1";
    auto* fresh = new (std::nothrow) RtcString(std::move(text));
    if (!fresh) return kFailed;
    replace_string(*url, fresh);
    return 0;
}

const char* RtcEngine::getInfoText() { return "Unknown"; }

int RtcEngine::reportWebAgentVideoStats(const WebAgentVideoStats& stats) {
    if (!ready()) return kNotReady;
    protocol::CmdWebAgentVideoStats command;
    command.stats = stats;
    return commandClient_->send(command);
}

// Needs no started engine, so the application can call it at any stage; null text is written as an
// empty line.
int RtcEngine::writeLog(int level, const char* text) {
    commons::write_log(level, textOrEmpty(text));
    return 0;
}

int RtcEngine::setCustomVideoProfile(int width, int height, int frameRate, int bitrate) {
    if (!ready() || !context_) return kNotReady;
    // Stored in the context directly, without a command, as 16-bit values.
    context_->setCustomVideoProfile(static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                                    static_cast<uint16_t>(frameRate), static_cast<uint16_t>(bitrate));
    return 0;
}

}  // namespace orvex::rtc
