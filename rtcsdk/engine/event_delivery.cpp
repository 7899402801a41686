/*
 * Turns event callbacks into byte buffers and back into calls on the application's handler. Each
 * StreamRtcEventHandler method packs its arguments, and raise() closes the packet and passes it to
 * onEvent(). The base class dispatches it at once on the calling thread; AsyncRtcEventHandler
 * copies it and posts it to its own task. Both end in dispatchRtcEvent(), which checks the length,
 * offers the raw event to an extended handler and then lets deliver() decode it. Packing and
 * decoding must keep the same field order and widths for each event id.
 */
#include "event_delivery.h"

#include <vector>

#include "async_task.h"
#include "log.h"
#include "packet.h"

namespace orvex::rtc {

using commons::packer;
using commons::unpacker;

namespace {

// The stored length counts these two bytes as well, so the smallest valid length is 2 and the
// fields start at offset 2.
constexpr size_t kEventLengthSize = 2;

// The packet has no way to mark a null string, so null travels as an empty one.
const char* text_or_empty(const char* text) { return text ? text : ""; }

// The cast is not checked at run time: call it only when the handler is known to be the extended
// kind, as the isEx tests below ensure.
IRtcEngineEventHandlerEx* as_ex(IRtcEngineEventHandler* handler) {
    return static_cast<IRtcEngineEventHandlerEx*>(handler);
}

// Statistics record: the six carried fields, three reserved words, users.
void push_stats(packer& p, const RtcStats& stats) {
    // Must mirror pop_stats() field by field. The record takes 32 bytes: three words, two 16-bit
    // rates, three reserved words and the user count.
    p.push_uint32(stats.duration).push_uint32(stats.txBytes).push_uint32(stats.rxBytes);
    p.push_uint16(stats.txKBitRate).push_uint16(stats.rxKBitRate);
    p.push_uint32(0).push_uint32(0).push_uint32(0);
    p.push_uint32(stats.users);
}

RtcStats pop_stats(unpacker& u) {
    RtcStats stats;  // the CPU fields are not carried and stay 0
    stats.duration = u.pop_uint32();
    stats.txBytes = u.pop_uint32();
    stats.rxBytes = u.pop_uint32();
    stats.txKBitRate = u.pop_uint16();
    stats.rxKBitRate = u.pop_uint16();
    // The reserved words have to be read past, otherwise users would take the value of the first
    // of them.
    u.pop_uint32();
    u.pop_uint32();
    u.pop_uint32();
    stats.users = u.pop_uint32();
    return stats;
}

// Calls the application's slot for an event whose buffer framing was checked.
// False when the fields run out (nothing is called) or the id is unknown.
bool deliver(IRtcEngineEventHandler* h, bool isEx, int id, unpacker& u) {
    // Each case reads every field, then calls only when all of them were there.
    auto whole = [&u, id]() {
        // One check after the last read covers all the fields, which relies on the reader staying
        // failed once it has run out of bytes. Bytes left over after the last field are not an
        // error.
        if (!u.failed()) return true;
        commons::log(4, "incomplete event %d: length=%d", id, u.length());
        return false;
    };
    switch (id) {
    // These ids are known but have no callback. Returning true keeps them apart from unknown ids,
    // which return false.
    case kEventIgnored100:
    case kEventIgnored1104:
        return true;
    case kEventError:
    case kEventWarning: {
        // Signed values travel as 32-bit unsigned words: -1 is packed as 4294967295 and this cast
        // turns it back into -1.
        const int code = static_cast<int>(u.pop_uint32());
        const std::string msg = u.pop_string();
        if (!whole()) return false;
        // Errors and warnings hand an empty message to the application as null; the other text
        // events pass an empty string instead.
        const char* text = msg.empty() ? nullptr : msg.c_str();
        if (id == kEventError) h->onError(code, text);
        else h->onWarning(code, text);
        return true;
    }
    case kEventMediaEngineLoadSuccess:
        // A plain handler has no such callback, so the event counts as delivered although nothing
        // is called. Events without fields also skip whole(), because the reader is marked failed
        // when there is no buffer.
        if (isEx) as_ex(h)->onMediaEngineLoadSuccess();
        return true;
    case kEventCameraReady:
        h->onCameraReady();
        return true;
    case kEventMediaEngineStartCallSuccess:
        if (isEx) as_ex(h)->onMediaEngineStartCallSuccess();
        return true;
    case kEventVideoStopped:
        h->onVideoStopped();
        return true;
    case kEventTransportQuality: {
        // One id serves both media kinds, and this leading byte picks the callback: non-zero for
        // audio, zero for video.
        const uint8_t audio = u.pop_uint8();
        const uint32_t uid = u.pop_uint32();
        const uint16_t delay = u.pop_uint16();
        const uint16_t lost = u.pop_uint16();
        if (!whole()) return false;
        // Tested only after the fields were checked, so a truncated packet gives false for a plain
        // handler too.
        if (!isEx) return true;
        if (audio) as_ex(h)->onAudioTransportQuality(uid, delay, lost);
        else as_ex(h)->onVideoTransportQuality(uid, delay, lost);
        return true;
    }
    case kEventAudioQuality: {
        const uint32_t uid = u.pop_uint32();
        const int quality = static_cast<int>(u.pop_uint32());
        const uint16_t delay = u.pop_uint16();
        const uint16_t lost = u.pop_uint16();
        if (!whole()) return false;
        h->onAudioQuality(uid, quality, delay, lost);
        return true;
    }
    case kEventMediaEngineMessage:
    case kEventMediaEngineMessage2: {
        // The text lives in this local string, so the pointer the application gets is valid only
        // until its callback returns.
        const std::string text = u.pop_string();
        const int a = static_cast<int>(u.pop_uint32());
        const int b = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        if (id == kEventMediaEngineMessage) h->onMediaEngineMessage(text.c_str(), a, b);
        else h->onMediaEngineMessage2(text.c_str(), a, b);
        return true;
    }
    case kEventApiCallExecuted: {
        const std::string api = u.pop_string();
        const int err = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        h->onApiCallExecuted(api.c_str(), err);
        return true;
    }
    case kEventJoinChannel: {
        const std::string channel = u.pop_string();
        const uint32_t uid = u.pop_uint32();
        const int elapsed = static_cast<int>(u.pop_uint32());
        // Join and rejoin share one id and one layout. The packing side writes 1 here for a first
        // join and 0 for a rejoin.
        const uint8_t first = u.pop_uint8();
        if (!whole()) return false;
        if (first) h->onJoinChannelSuccess(channel.c_str(), uid, elapsed);
        else h->onRejoinChannelSuccess(channel.c_str(), uid, elapsed);
        return true;
    }
    case kEventLeaveChannel:
    case kEventRtcStats: {
        // Both events carry the same statistics record, so only the id decides which callback
        // receives it.
        const RtcStats stats = pop_stats(u);
        if (!whole()) return false;
        if (id == kEventLeaveChannel) h->onLeaveChannel(stats);
        else h->onRtcStats(stats);
        return true;
    }
    case kEventNetworkQuality: {
        const uint32_t uid = u.pop_uint32();
        const int tx = static_cast<int>(u.pop_uint32());
        const int rx = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        h->onNetworkQuality(uid, tx, rx);
        return true;
    }
    case kEventUserOffline:
    case kEventUserJoined: {
        const uint32_t uid = u.pop_uint32();
        // The same word is the reason for a user going offline and the elapsed time for a user
        // joining.
        const int value = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        if (id == kEventUserOffline) h->onUserOffline(uid, value);
        else h->onUserJoined(uid, value);
        return true;
    }
    case kEventUserMuteAudio:
    case kEventUserMuteVideo:
    case kEventUserEnableVideo: {
        const uint32_t uid = u.pop_uint32();
        // The packing side writes 0 or 1, but any non-zero byte is taken as true.
        const bool flag = u.pop_uint8() != 0;
        if (!whole()) return false;
        if (id == kEventUserMuteAudio) h->onUserMuteAudio(uid, flag);
        else if (id == kEventUserMuteVideo) h->onUserMuteVideo(uid, flag);
        else h->onUserEnableVideo(uid, flag);
        return true;
    }
    case kEventLastmileQuality:
    case kEventRecordingServiceStatus: {
        const int value = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        if (id == kEventLastmileQuality) h->onLastmileQuality(value);
        else h->onRecordingServiceStatus(value);
        return true;
    }
    case kEventRawMessage: {
        const std::string data = u.pop_string();
        if (!whole()) return false;
        // Passed with its size, since the data may hold zero bytes and cannot be treated as a C
        // string.
        if (isEx) as_ex(h)->onRawMessage(data.data(), static_cast<int>(data.size()));
        return true;
    }
    case kEventAudioVolumeIndication: {
        const int totalVolume = static_cast<int>(u.pop_uint32());
        // With 20 bytes left after the count, 20 / 8 allows two entries, so a count of 3 is
        // refused and a count of 2 goes on.
        const uint16_t count = u.pop_uint16();
        // Each entry takes 8 bytes: a count the buffer cannot hold fails here,
        // before anything is allocated.
        if (!u.failed() && count > u.remaining() / 8) u.fail();
        // Stays empty when the count was refused, so the loop below does not run and whole()
        // reports the failure.
        std::vector<AudioVolumeInfo> speakers;
        if (!u.failed()) speakers.resize(count);
        for (AudioVolumeInfo& speaker : speakers) {
            speaker.uid = u.pop_uint32();
            speaker.volume = u.pop_uint32();
        }
        if (!whole()) return false;
        // With no speakers the application gets a null pointer and a count of 0, never a pointer
        // to an empty array.
        h->onAudioVolumeIndication(speakers.empty() ? nullptr : speakers.data(),
                                   static_cast<unsigned int>(speakers.size()), totalVolume);
        return true;
    }
    case kEventFirstRemoteVideoFrame:
    case kEventFirstRemoteVideoDecoded: {
        const uint32_t uid = u.pop_uint32();
        const int width = static_cast<int>(u.pop_uint32());
        const int height = static_cast<int>(u.pop_uint32());
        const int elapsed = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        if (id == kEventFirstRemoteVideoFrame) h->onFirstRemoteVideoFrame(uid, width, height, elapsed);
        else h->onFirstRemoteVideoDecoded(uid, width, height, elapsed);
        return true;
    }
    case kEventLocalVideoStats: {
        LocalVideoStats stats;
        stats.sentBitrate = u.pop_uint32();
        stats.sentFrameRate = u.pop_uint32();
        if (!whole()) return false;
        h->onLocalVideoStats(stats);
        return true;
    }
    case kEventRemoteVideoStats: {
        RemoteVideoStats stats;
        // The reads must stay in the order of onRemoteVideoStats() below: all six fields are plain
        // words, so a swap would pass every check and only mix up the values.
        stats.uid = u.pop_uint32();
        stats.valueA = u.pop_uint32();
        stats.valueD = u.pop_uint32();
        stats.valueE = u.pop_uint32();
        stats.receivedBitrate = u.pop_uint32();
        stats.receivedFrameRate = u.pop_uint32();
        if (!whole()) return false;
        h->onRemoteVideoStats(stats);
        return true;
    }
    case kEventFirstLocalVideoFrame: {
        const int width = static_cast<int>(u.pop_uint32());
        const int height = static_cast<int>(u.pop_uint32());
        const int elapsed = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        h->onFirstLocalVideoFrame(width, height, elapsed);
        return true;
    }
    case kEventConnectionLost:
        h->onConnectionLost();
        return true;
    case kEventConnectionInterrupted:
        h->onConnectionInterrupted();
        return true;
    case kEventStreamMessage: {
        const uint32_t uid = u.pop_uint32();
        const uint32_t streamId = u.pop_uint32();
        const std::string data = u.pop_string();
        if (!whole()) return false;
        // The id travels as a 32-bit word and is cut to 16 bits here. Nothing is lost for packets
        // from onStreamMessage(), which takes a 16-bit id.
        h->onStreamMessage(uid, static_cast<unsigned short>(streamId), data.data(),
                           static_cast<unsigned int>(data.size()));
        return true;
    }
    case kEventStreamMessageError: {
        const uint32_t uid = u.pop_uint32();
        const int streamId = static_cast<int>(u.pop_uint32());
        const int code = static_cast<int>(u.pop_uint32());
        const int missed = static_cast<int>(u.pop_uint32());
        const int cached = static_cast<int>(u.pop_uint32());
        if (!whole()) return false;
        h->onStreamMessageError(uid, streamId, code, missed, cached);
        return true;
    }
    default:
        // An id without a case is reported to the caller only through this false; no log line is
        // written.
        return false;
    }
}

}  // namespace

bool dispatchRtcEvent(IRtcEngineEventHandler* handler, bool isExHandler, int eventId, const std::string* buffer) {
    // False covers a missing handler, a bad length, missing fields and an unknown id. True means
    // the event was recognised, even if the handler has no callback for it.
    if (!handler) return false;
    // The stored length must lie within the buffer; only that much is read.
    size_t length = 0;
    // A null buffer is allowed and leaves length at 0; that is enough for events without fields.
    if (buffer) {
        const size_t size = buffer->size();
        if (size < kEventLengthSize) {
            commons::log(4, "incomplete packet: length=%d", static_cast<int>(size));
            return false;
        }
        // Read as unsigned bytes, because a plain char of 0x80 or more could be sign-extended and
        // spoil the sum.
        const auto* bytes = reinterpret_cast<const uint8_t*>(buffer->data());
        // Low byte first. A user-joined packet holds 2 + 4 + 4 = 10 bytes, so it starts with 10
        // and 0.
        length = size_t(bytes[0]) | (size_t(bytes[1]) << 8);
        // A length of 0 or 1 would end before the fields begin, so it is refused before the reader
        // is moved to offset 2.
        if (length < kEventLengthSize) {
            commons::log(4, "incomplete packet: length=%d", static_cast<int>(length));
            return false;
        }
        // Only a length beyond the buffer is refused. A shorter one is accepted, and the bytes
        // after it are not read by the decoder.
        if (length > size) {
            commons::log(4, "packet length is too small: expected=%d actual=%d", static_cast<int>(length),
                          static_cast<int>(size));
            return false;
        }
    }
    // An extended handler sees the event first, with the length prefix still in the buffer, and
    // can consume it by returning true. The framing was checked by now but the fields were not. On
    // false the typed callback follows as usual.
    if (isExHandler && as_ex(handler)->onEvent(eventId, buffer)) return true;

    unpacker u(buffer ? buffer->data() : nullptr, length);
    if (buffer) u.set_position(kEventLengthSize);
    else u.fail();  // an event with fields cannot come without a buffer
    return deliver(handler, isExHandler, eventId, u);
}

// ---- StreamRtcEventHandler: packing ----

void StreamRtcEventHandler::raise(int eventId, packer& p) {
    // The packet is closed before failed() and str() are consulted, so an event that is too large
    // is dropped whole and never sent cut short.
    p.pack();
    if (p.failed()) {
        commons::log(2, "event %d dropped: it does not fit 65535 bytes", eventId);
        return;
    }
    // This string ends with the call, so an onEvent() that defers the work must copy the bytes, as
    // AsyncRtcEventHandler does.
    const std::string buffer = p.str();
    onEvent(eventId, &buffer);
}

void StreamRtcEventHandler::onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) {
    packer p;
    // The last byte is the first-join flag that deliver() uses to choose between the join and
    // rejoin callbacks.
    p.push_string(text_or_empty(channel)).push_uint32(uid).push_uint32(static_cast<uint32_t>(elapsed)).push_uint8(1);
    raise(kEventJoinChannel, p);
}

void StreamRtcEventHandler::onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) {
    packer p;
    p.push_string(text_or_empty(channel)).push_uint32(uid).push_uint32(static_cast<uint32_t>(elapsed)).push_uint8(0);
    raise(kEventJoinChannel, p);
}

void StreamRtcEventHandler::onWarning(int warn, const char* msg) {
    packer p;
    p.push_uint32(static_cast<uint32_t>(warn)).push_string(text_or_empty(msg));
    raise(kEventWarning, p);
}

void StreamRtcEventHandler::onError(int err, const char* msg) {
    packer p;
    p.push_uint32(static_cast<uint32_t>(err)).push_string(text_or_empty(msg));
    raise(kEventError, p);
}

void StreamRtcEventHandler::onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(quality)).push_uint16(delay).push_uint16(lost);
    raise(kEventAudioQuality, p);
}

void StreamRtcEventHandler::onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                                    int totalVolume) {
    // A null array counts as no speakers, whatever number came with it.
    const unsigned int count = speakers ? speakerNumber : 0;
    packer p;
    p.push_uint32(static_cast<uint32_t>(totalVolume));
    if (count > commons::kMaxFieldCount) {
        // The count field has 16 bits, and a cast would turn 65536 into 0. Marking the packer
        // failed makes raise() drop the event instead.
        p.fail();
    } else {
        p.push_uint16(static_cast<uint16_t>(count));
        // Each speaker adds 8 bytes to the 8 used by the length, total volume and count. So 8190
        // speakers make 65528 bytes and fit, while 8191 would need 65536 and the event is dropped.
        for (unsigned int i = 0; i < count && !p.failed(); ++i) {
            p.push_uint32(speakers[i].uid).push_uint32(speakers[i].volume);
        }
    }
    raise(kEventAudioVolumeIndication, p);
}

void StreamRtcEventHandler::packStats(int eventId, const RtcStats& stats) {
    packer p;
    // Leave-channel and periodic statistics differ only in the id, so both use this one record.
    push_stats(p, stats);
    raise(eventId, p);
}

void StreamRtcEventHandler::onLeaveChannel(const RtcStats& stats) { packStats(kEventLeaveChannel, stats); }

void StreamRtcEventHandler::onRtcStats(const RtcStats& stats) { packStats(kEventRtcStats, stats); }

void StreamRtcEventHandler::onMediaEngineMessage(const char* text, int a, int b) {
    packer p;
    p.push_string(text_or_empty(text)).push_uint32(static_cast<uint32_t>(a)).push_uint32(static_cast<uint32_t>(b));
    raise(kEventMediaEngineMessage, p);
}

void StreamRtcEventHandler::onMediaEngineMessage2(const char* text, int a, int b) {
    packer p;
    p.push_string(text_or_empty(text)).push_uint32(static_cast<uint32_t>(a)).push_uint32(static_cast<uint32_t>(b));
    raise(kEventMediaEngineMessage2, p);
}

void StreamRtcEventHandler::onNetworkQuality(unsigned int uid, int txQuality, int rxQuality) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(txQuality)).push_uint32(static_cast<uint32_t>(rxQuality));
    raise(kEventNetworkQuality, p);
}

void StreamRtcEventHandler::onLastmileQuality(int quality) {
    packer p;
    p.push_uint32(static_cast<uint32_t>(quality));
    raise(kEventLastmileQuality, p);
}

void StreamRtcEventHandler::onFirstLocalVideoFrame(int width, int height, int elapsed) {
    packer p;
    p.push_uint32(static_cast<uint32_t>(width)).push_uint32(static_cast<uint32_t>(height));
    p.push_uint32(static_cast<uint32_t>(elapsed));
    raise(kEventFirstLocalVideoFrame, p);
}

void StreamRtcEventHandler::onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(width)).push_uint32(static_cast<uint32_t>(height));
    p.push_uint32(static_cast<uint32_t>(elapsed));
    raise(kEventFirstRemoteVideoDecoded, p);
}

void StreamRtcEventHandler::onFirstRemoteVideoFrame(unsigned int uid, int width, int height, int elapsed) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(width)).push_uint32(static_cast<uint32_t>(height));
    p.push_uint32(static_cast<uint32_t>(elapsed));
    raise(kEventFirstRemoteVideoFrame, p);
}

void StreamRtcEventHandler::onUserJoined(unsigned int uid, int elapsed) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(elapsed));
    raise(kEventUserJoined, p);
}

void StreamRtcEventHandler::onUserOffline(unsigned int uid, int reason) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(reason));
    raise(kEventUserOffline, p);
}

void StreamRtcEventHandler::onUserMuteAudio(unsigned int uid, bool muted) {
    packer p;
    // Flags are packed as exactly one byte, matching the single pop_uint8() that the three user
    // flag events share.
    p.push_uint32(uid).push_uint8(muted ? 1 : 0);
    raise(kEventUserMuteAudio, p);
}

void StreamRtcEventHandler::onUserMuteVideo(unsigned int uid, bool muted) {
    packer p;
    p.push_uint32(uid).push_uint8(muted ? 1 : 0);
    raise(kEventUserMuteVideo, p);
}

void StreamRtcEventHandler::onUserEnableVideo(unsigned int uid, bool enabled) {
    packer p;
    p.push_uint32(uid).push_uint8(enabled ? 1 : 0);
    raise(kEventUserEnableVideo, p);
}

void StreamRtcEventHandler::onApiCallExecuted(const char* api, int err) {
    packer p;
    p.push_string(text_or_empty(api)).push_uint32(static_cast<uint32_t>(err));
    raise(kEventApiCallExecuted, p);
}

void StreamRtcEventHandler::onLocalVideoStats(const LocalVideoStats& stats) {
    packer p;
    p.push_uint32(stats.sentBitrate).push_uint32(stats.sentFrameRate);
    raise(kEventLocalVideoStats, p);
}

void StreamRtcEventHandler::onRemoteVideoStats(const RemoteVideoStats& stats) {
    packer p;
    p.push_uint32(stats.uid).push_uint32(stats.valueA).push_uint32(stats.valueD).push_uint32(stats.valueE);
    p.push_uint32(stats.receivedBitrate).push_uint32(stats.receivedFrameRate);
    raise(kEventRemoteVideoStats, p);
}

void StreamRtcEventHandler::onCameraReady() { raise(kEventCameraReady); }

void StreamRtcEventHandler::onVideoStopped() { raise(kEventVideoStopped); }

void StreamRtcEventHandler::onConnectionLost() { raise(kEventConnectionLost); }

void StreamRtcEventHandler::onConnectionInterrupted() { raise(kEventConnectionInterrupted); }

void StreamRtcEventHandler::onRecordingServiceStatus(int status) {
    packer p;
    p.push_uint32(static_cast<uint32_t>(status));
    raise(kEventRecordingServiceStatus, p);
}

void StreamRtcEventHandler::onStreamMessage(unsigned int uid, unsigned short streamId, const char* data,
                                            unsigned int length) {
    packer p;
    // The 16-bit stream id is widened to a full word here because deliver() reads four bytes for
    // it.
    p.push_uint32(uid).push_uint32(streamId);
    // The explicit length keeps zero bytes inside the data. Null data becomes an empty string
    // whatever the length says, and the event is still raised.
    if (data) p.push_string(data, length);
    else p.push_string(std::string());
    raise(kEventStreamMessage, p);
}

void StreamRtcEventHandler::onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached) {
    packer p;
    p.push_uint32(uid).push_uint32(static_cast<uint32_t>(streamId)).push_uint32(static_cast<uint32_t>(code));
    p.push_uint32(static_cast<uint32_t>(missed)).push_uint32(static_cast<uint32_t>(cached));
    raise(kEventStreamMessageError, p);
}

void StreamRtcEventHandler::onMediaEngineLoadSuccess() { raise(kEventMediaEngineLoadSuccess); }

void StreamRtcEventHandler::onMediaEngineStartCallSuccess() { raise(kEventMediaEngineStartCallSuccess); }

void StreamRtcEventHandler::packTransportQuality(bool audio, unsigned int uid, unsigned short delay,
                                                 unsigned short lost) {
    packer p;
    // The flag goes first since deliver() reads it before the uid. The fields take 1 + 4 + 2 + 2 =
    // 9 bytes.
    p.push_uint8(audio ? 1 : 0).push_uint32(uid).push_uint16(delay).push_uint16(lost);
    raise(kEventTransportQuality, p);
}

void StreamRtcEventHandler::onAudioTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) {
    packTransportQuality(true, uid, delay, lost);
}

void StreamRtcEventHandler::onVideoTransportQuality(unsigned int uid, unsigned short delay, unsigned short lost) {
    packTransportQuality(false, uid, delay, lost);
}

void StreamRtcEventHandler::onRawMessage(const char* data, int length) {
    // Unlike a stream message, an empty raw message raises no event. The test also has to come
    // before the cast below, which would turn -1 into a huge size.
    if (!data || length <= 0) return;
    packer p;
    p.push_string(data, static_cast<size_t>(length));
    raise(kEventRawMessage, p);
}

bool StreamRtcEventHandler::onEvent(int eventId, const std::string* payload) {
    // Runs the application's callback on the calling thread, before the packing method returns.
    return dispatchRtcEvent(handler_, isExHandler_, eventId, payload);
}

// ---- AsyncRtcEventHandler ----

AsyncRtcEventHandler::AsyncRtcEventHandler(IRtcEngineEventHandler* handler, bool isExHandler)
    : StreamRtcEventHandler(handler, isExHandler),
      core_(std::make_shared<const Core>(Core{handler, isExHandler})),
      task_(std::make_unique<commons::async_task>(kThreadName, false)) {
    // The limit is set before the task starts, so it already holds for the first event posted.
    task_->set_max_jobs(kMaxPendingEvents);
    task_->start();
}

AsyncRtcEventHandler::~AsyncRtcEventHandler() {
    if (!task_) return;
    // Waiting events are cleared before the stop, so shutting down does not first work through the
    // backlog.
    task_->clear();
    task_->stop(true);  // a stop from the delivery thread itself lets it go
    task_.reset();
}

bool AsyncRtcEventHandler::onEvent(int eventId, const std::string* payload) {
    if (!task_) return false;
    std::shared_ptr<const std::string> bytes;
    // Copied because the caller's string is gone by the time the task runs. An empty payload is
    // treated like none, so dispatchRtcEvent() gets a null buffer for it.
    if (payload && !payload->empty()) bytes = std::make_shared<const std::string>(*payload);
    // The job captures the shared core and bytes but not this, so it does not depend on the
    // delivery object still existing. The core holds a plain handler pointer, so the application's
    // handler must outlive every job that may still run.
    task_->post([core = core_, eventId, bytes] { dispatchRtcEvent(core->handler, core->isExHandler, eventId, bytes.get()); });
    // True means that the event was handed to the task. The result of the later dispatch is not
    // reported back.
    return true;
}

void AsyncRtcEventHandler::stop(bool /*wait*/) {
    // The argument is ignored, so both values take the same path. The task object is kept after
    // the stop, which lets running() and getPerfCounters() still query it.
    if (!task_) return;
    task_->clear();
    task_->stop(true);
}

bool AsyncRtcEventHandler::running() const { return task_ && task_->running(); }

bool AsyncRtcEventHandler::getPerfCounters(commons::perf_counter_data& out) {
    // Gives false without touching the output when there is no task.
    return task_ && task_->get_perf_counter(out);
}

}  // namespace orvex::rtc
