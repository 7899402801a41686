/*
 * Filters one remote user's incoming packets and keeps the state that timeouts, repeat requests
 * and statistics are drawn from. Audio and video packets refresh the last receive time, then pass
 * the local mute and a duplicate check, and only accepted ones reach the statistics. Data stream
 * packets go to a receiver looked up by stream id and made on demand. Separate periodic calls send
 * requests for missing messages, emit due reports and trim the arrival tables.
 */
#include "peer.h"

#include <algorithm>

#include "call_context.h"
#include "call_manager.h"
#include "clock.h"
#include "data_stream_records.h"
#include "zeb_packets.h"

namespace orvex::rtc {

Peer::Peer(CallContext* context, uint32_t uid, const PeerDelaySource* delays)
    : context_(context),
      uid_(uid),
      delays_(delays),
      audioReceiveStat_(context, delays),
      videoReceiveStat_(context, delays),
      broadcastProfile_(context && context->isBroadcastChannelProfile()) {
    // Exactly one video path exists per peer: this detector, or in the broadcast profile a
    // VideoStream made on first use. onVideoPacket relies on that when it uses the detector
    // without a null check.
    if (!broadcastProfile_) videoLossDetector_ = std::make_unique<PacketLossDetector>();
}

Peer::Peer(Peer&&) noexcept = default;
Peer::~Peer() = default;

void Peer::touch() { lastReceiveMs_ = commons::tick_ms(); }

// Expects a single bit: with several, flag() is already true when one of them is set, and the rest
// would not be switched on.
bool Peer::setFlag(uint32_t bit, bool on) {
    if (flag(bit) == on) return false;
    flags_ = on ? flags_ | bit : flags_ & ~bit;
    return true;
}

void Peer::updateLinkStat(int32_t sample, uint16_t width, uint16_t height, uint16_t fps) {
    // Computed unsigned, because signed overflow would be undefined: 10 with sample 5 gives 75.
    linkStat_ = int32_t(uint32_t(linkStat_) * 7u + uint32_t(sample));
    videoWidth_ = width;
    videoHeight_ = height;
    videoFps_ = fps;
}

void Peer::setVideoRtt(int ms) {
    // Before the first broadcast-profile video packet there is no stream, and the value is not
    // kept for later.
    if (videoStream_) videoStream_->setRtt(ms);
}

bool Peer::isTimedOut(uint64_t nowMs, uint32_t periodMs) const {
    // Zero stands for nothing received yet. The 32-bit subtraction stays right when the low word
    // wraps: from 0xFFFFFF00 to 0x100000100 is 512 ms. A silence of exactly `periodMs` is not yet
    // a timeout.
    return lastReceiveMs_ != 0 && uint32_t(nowMs) - uint32_t(lastReceiveMs_) > periodMs;
}

int Peer::onAudioPacket(audio_packet_t& packet) {
    // Set before the mute check, so a user muted locally does not appear silent and time out.
    lastReceiveMs_ = packet.receiveTime;
    if (flag(kAudioMutedLocally)) return 1;
    const int r = audioLossDetector_.recordPacket(packet);
    if (r == 0) audioReceiveStat_.onPacket(packet);
    return r;
}

int Peer::onVideoPacket(video_packet_t& packet) {
    lastReceiveMs_ = packet.receiveTime;
    const uint8_t type = packet.streamType;
    // Must run before currentVideoStreamType_ is overwritten. With type 1 requested and 0
    // arriving, the first packet of type 1 clears the table; otherwise its numbers could be taken
    // for duplicates of the old stream's.
    if (type == requestedVideoStreamType() && type != currentVideoStreamType_) {
        // The user switched to the stream asked for: its numbers start afresh.
        if (videoLossDetector_) videoLossDetector_->clear();
        videoReceiveStat_.reset();
    }
    currentVideoStreamType_ = type;
    setFlag(kPacketFlag, (packet.flags & 0x2) != 0);
    // The stream type and packet flag above are kept up to date even while muted; the packet is
    // neither recorded nor counted.
    if (flag(kVideoMutedLocally)) return 1;
    if (broadcastProfile_) {
        if (!videoStream_) videoStream_ = std::make_unique<VideoStream>(context_, uid_, kVideoWindow);
        // Here VideoStream decides instead of the duplicate table, and what it consumes stays out
        // of the statistics.
        if (videoStream_->onVideoPacket(packet) != 0) return 1;
        videoReceiveStat_.onPacket(packet);
        return 0;
    }
    const int r = videoLossDetector_->recordPacket(packet);
    if (r == 0) videoReceiveStat_.onPacket(packet);
    return r;
}

int Peer::onBroadcastPacket(rtc_packet_t& packet) {
    lastReceiveMs_ = packet.receiveTime;
    return broadcastLossDetector_.recordPacket(packet);
}

Peer::StreamState* Peer::streamFor(const rtc_packet_t& packet, uint16_t streamId, bool create) {
    auto it = dataStreams_.find(streamId);
    if (it != dataStreams_.end()) return &it->second;
    if (!create || !context_) return nullptr;
    // Builds the state inside the map node, since its constructor takes several arguments. It
    // needs a real context, hence the null check before.
    return &dataStreams_
                .emplace(std::piecewise_construct, std::forward_as_tuple(streamId),
                         std::forward_as_tuple(*context_, packet.uid, streamId, delays_))
                .first->second;
}

int Peer::onDataStreamPacket(data_stream_packet_t& packet) {
    const bool ending = packet.payload.empty();
    StreamState* stream = streamFor(packet, packet.streamId, !ending);
    if (!stream) return 1;
    lastReceiveMs_ = packet.receiveTime;
    const int r = stream->receiver.onDataPacket(packet, false);
    // Counted whatever the receiver answered, unlike audio and video, where duplicates are left
    // out.
    stream->stat.onPacket(packet);
    if (ending) {
        // The receiver has seen the ending message by now. Erasing destroys it, so `stream` and
        // pointers obtained from dataStream() must not be used afterwards.
        dataStreams_.erase(packet.streamId);
        return 1;
    }
    return r;
}

int Peer::onDataStreamSyncPacket(data_stream_sync_packet_t& packet) {
    // A retransmitted message may be the first one seen of a stream, so it creates the receiver,
    // whatever its payload.
    StreamState* stream = streamFor(packet, packet.streamId, true);
    if (!stream) return 1;
    lastReceiveMs_ = packet.receiveTime;
    const int r = stream->receiver.onRetransmittedPacket(packet);
    stream->stat.onPacket(packet);
    return r;
}

DataStreamReceiver* Peer::dataStream(uint16_t streamId) {
    auto it = dataStreams_.find(streamId);
    return it == dataStreams_.end() ? nullptr : &it->second.receiver;
}

void Peer::sendDataStreamNaks(uint64_t nowMs) {
    if (!context_) return;
    for (auto& [streamId, stream] : dataStreams_) {
        if (stream.receiver.checkTimeout(nowMs)) continue;
        protocol::PStreamMessageNak nak;
        nak.cid = context_->cid;
        nak.uid = context_->uid;
        nak.peer_uid = uid_;
        nak.stream_id = streamId;
        // Three times the user's delay, but at least 100 ms: a delay of 20 gives 100, a delay of
        // 50 gives 150.
        const auto interval = uint16_t(std::max<uint32_t>(3u * delay_, kMinNakIntervalMs));
        if (stream.receiver.collectNaks(nowMs, interval, nak.seqs) == 0 || nak.seqs.empty()) continue;
        nak.request_time = uint32_t(commons::tick_ms());
        if (!context_->callManager) continue;
        commons::packer p;
        nak.pack(p);
        // A request that failed to pack is skipped, and the remaining streams still get theirs.
        if (!p.failed()) context_->callManager->sendPacket(p.str());
    }
}

void Peer::updateReceiveStats(uint64_t nowMs, uint32_t uid) {
    if (!context_) return;
    simple_receive_stat_data record;
    if (audioReceiveStat_.calculate(nowMs, uid, record)) {
        audioLossRate_ = record.late800;
        context_->audioReceiveStatSignal(uid, record);
    }
    // The record is reused, so it is reset to keep audio figures out of the video report; the loop
    // below does the same per stream.
    record = simple_receive_stat_data();
    if (videoReceiveStat_.calculate(nowMs, uid, record)) {
        if (videoStream_) videoStream_->onReceiveStats(record);
        context_->videoReceiveStatSignal(uid, record);
    }
    for (auto& [streamId, stream] : dataStreams_) {
        record = simple_receive_stat_data();
        if (stream.stat.calculate(nowMs, uid, record)) context_->streamReceiveStatSignal(uid, streamId, record);
    }
}

// The time acts as the erase threshold of the loss detectors: arrivals at or before it are
// forgotten, and a later duplicate of one would pass as new.
void Peer::tick(uint64_t nowMs, bool scanAll) {
    audioLossDetector_.houseKeeping(nowMs, scanAll);
    if (videoLossDetector_) videoLossDetector_->houseKeeping(nowMs, scanAll);
    broadcastLossDetector_.houseKeeping(nowMs, scanAll);
    for (auto& entry : dataStreams_) entry.second.receiver.houseKeeping(nowMs, scanAll);
}

}  // namespace orvex::rtc
