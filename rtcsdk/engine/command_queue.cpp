/*
 * Carries packed commands to the worker's loop and, for synchronous ones, brings the reply back to
 * the waiting thread. The client methods fill a command, pack it and push it; the two queries go
 * through CommandQueue::call, which also files a reply slot. Replies carry no identifier and are
 * matched purely by order, so the worker must call reply exactly once for each synchronous
 * command, in queue order, and not at all for the others.
 */
#include "command_queue.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "clock.h"
#include "engine_commands.h"

namespace orvex::rtc {

using commons::cjson::JsonWrapper;

CommandQueue::CommandQueue(event_base* base, consumer_type consumer) : async_queue(base, std::move(consumer)) {}

CommandQueue::~CommandQueue() = default;

// The lock is held from filing the slot until the wait begins, so two callers cannot file in one
// order and push in the other, and a quick reply blocks until the caller is really waiting. The
// caller owns the slot and the deque only watches it, so returning is what marks the entry dead.
// Waiting here on the loop thread would block the one thread that can reply, and end in the
// time-out.
int CommandQueue::call(std::string command, JsonWrapper& answer, int timeoutMs) {
    auto slot = std::make_shared<ReplySlot>();
    std::unique_lock<std::mutex> lock(slotMutex_);
    // Every synchronous command holds its place in the reply order, also one
    // that is not waited for: its entry dies at once and eats its reply, which
    // could otherwise reach a later caller. The entry goes in before the push
    // and stays when the push fails: a command whose wake-up write failed is
    // still queued and will be answered. On a closed queue the entry is the
    // last one and no reply will come for it.
    slots_.push_back(slot);
    if (!push(std::move(command))) return kCommandNotQueued;
    if (timeoutMs < 1) return kCommandQueued;

    // All callers share one condition variable, so each wake-up must check the caller's own slot.
    const bool answered = slotAnswered_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                 [&slot] { return slot->answered; });
    // `answer` is left untouched here. If A times out while B waits, A's dead entry is still in
    // front and takes A's late reply, and B then gets its own.
    if (!answered) return kQueueCallTimedOut;
    answer = std::move(slot->value);
    return kCommandQueued;
}

void CommandQueue::reply(JsonWrapper& answer) {
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (slots_.empty()) return;
        std::shared_ptr<ReplySlot> slot = slots_.front().lock();
        // Popped whether or not the caller is still there; keeping a dead entry would shift every
        // later reply to the wrong caller.
        slots_.pop_front();
        if (!slot) return;
        // A view into the worker's tree must not cross to the caller's thread.
        if (answer.isOwned()) slot->value = std::move(answer);
        else slot->value = answer;
        slot->answered = true;
    }
    // Waking just one thread could pick a caller whose slot is not the one filled, and the right
    // one would sleep on until its time-out.
    slotAnswered_.notify_all();
}

int CommandClient::send(commons::packer& p) {
    if (!queue_) return kCommandNotQueued;
    p.pack();
    if (p.failed()) return kCommandInvalid;
    return queue_->push(p.str(), commons::tick_ms()) ? kCommandQueued : kCommandNotQueued;
}

int CommandClient::send(commons::packet& command) {
    commons::packer p;
    command.marshall(p);
    return send(p);
}

int CommandClient::call(commons::packet& command, JsonWrapper& answer, int timeoutMs) {
    if (!queue_) return kCommandNotQueued;
    commons::packer p;
    command.pack(p);
    if (p.failed()) return kCommandInvalid;
    const int result = queue_->call(p.str(), answer, timeoutMs);
    // Only the queue's time-out code is translated; the other results already have the meaning
    // callers expect.
    return result == kQueueCallTimedOut ? kCommandTimedOut : result;
}

namespace {
// Building a std::string from a null pointer is undefined, so optional texts pass through here
// first.
const char* text_or_empty(const char* text) { return text ? text : ""; }
}  // namespace

int CommandClient::startService(const RtcEngineContextEx& context) {
    protocol::CmdStartService command;
    command.configDirectory = context.configDirectory;
    command.dataDirectory = context.dataDirectory;
    command.pluginDirectory = context.pluginDirectory;
    return send(command);
}

int CommandClient::stopService() {
    protocol::CmdStopService command;
    return send(command);
}

int CommandClient::joinChannel(const char* channelKey, const char* channelName, const char* info, unsigned int uid) {
    protocol::CmdJoinChannel command;
    // Taken on the calling thread, so time spent waiting in the queue counts as part of the join.
    command.startTimeMs = commons::tick_ms();
    command.channelKey = text_or_empty(channelKey);
    command.channelName = text_or_empty(channelName);
    command.info = text_or_empty(info);
    command.uid = uid;
    return send(command);
}

int CommandClient::rate(const char* callId, int rating, const char* description) {
    protocol::CmdCallRate command;
    command.callId = text_or_empty(callId);
    command.rating = rating;
    command.description = text_or_empty(description);
    return send(command);
}

int CommandClient::sendStreamMessage(uint16_t streamId, uint32_t seq, const char* data, size_t length) {
    if (!data && length != 0) return kCommandInvalid;
    // Refuses an oversized payload before it is copied; the packer still judges the complete
    // command in send.
    if (length > commons::kMaxPacketSize) return kCommandInvalid;
    protocol::CmdStreamMessage command;
    command.streamId = streamId;
    command.seq = seq;
    if (length) command.data.assign(data, length);
    return send(command);
}

int CommandClient::setParameters(const char* parameters) {
    if (!parameters || !*parameters) return kCommandInvalid;
    protocol::CmdSetParameters command;
    command.parameters = parameters;
    return send(command);
}

int CommandClient::setProfile(const char* profile, bool merge) {
    protocol::CmdSetProfile command;
    command.profile = text_or_empty(profile);
    command.merge = merge ? 1 : 0;
    return send(command);
}

int CommandClient::setVideoCanvas(const VideoCanvas& canvas) {
    const auto view = reinterpret_cast<uintptr_t>(canvas.view);
    // A 64-bit handle such as 0x100000000 would be cut to 0 by the cast below, so it is refused
    // instead.
    if (view > UINT32_MAX) return kCommandInvalid;
    protocol::CmdSetVideoCanvas command;
    command.uid = canvas.uid;
    command.view = static_cast<uint32_t>(view);
    command.renderMode = static_cast<uint32_t>(canvas.renderMode);
    return send(command);
}

int CommandClient::getParameters(const char* request, JsonWrapper& answer, int timeoutMs) {
    protocol::CmdGetParameters command;
    command.request = text_or_empty(request);
    return call(command, answer, timeoutMs);
}

int CommandClient::getProfile(JsonWrapper& answer, int timeoutMs) {
    protocol::CmdGetProfile command;
    return call(command, answer, timeoutMs);
}

}  // namespace orvex::rtc
