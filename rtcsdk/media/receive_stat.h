#pragma once
// Receive statistics of one incoming stream: every arrival is recorded, and a
// window that ended deferMs ago (so late and retransmitted packets had time
// to come) is evaluated into a simple_receive_stat_data record.
//
// Lives on the engine thread with its owner; no locking.
#include <cstdint>
#include <map>
#include <vector>

#include "call_context_signals.h"
#include "media_packets.h"

namespace orvex::rtc {

class CallContext;

// Serial order of sequence numbers: true when `a` comes before `b`.
inline bool seqBefore(uint16_t a, uint16_t b) { return uint16_t(a - b) > 0x7FFF; }
inline bool seqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
// The later of two numbers in serial order.
template <typename Seq>
inline Seq seqLater(Seq a, Seq b) { return seqBefore(a, b) ? b : a; }

template <typename Seq>
class ReceiveStat {
public:
    static constexpr uint32_t kMinDurationMs = 1000;
    static constexpr uint32_t kMaxDurationMs = 50000;
    static constexpr uint64_t kMinSpanMs = 1000;
    static constexpr Seq kMinSeqDistance = 10;
    static constexpr Seq kMaxSeqDistance = 2499;
    static constexpr uint32_t kMaxPayloadBytes = 1400;
    static constexpr size_t kMaxRecords = 2499;
    static constexpr uint32_t kPacketOverheadBytes = 28;

    struct PacketInfo {
        Seq seq = 0;
        Seq ts = 0;  // the sender's stamp, cut to the width of Seq
        uint32_t payloadSize = 0;
        uint64_t receiveTs = 0;
    };

    explicit ReceiveStat(uint32_t deferMs) : deferMs_(deferMs) {}

    // Records one arrival, or refuses it with a "[warn]" line.
    void onPacketReceived(Seq seq, Seq ts, uint64_t receiveTs, uint32_t payloadSize);
    // Evaluates the window due at `nowMs`; false (with a "[warn]" line) when
    // there is none, `out` then being possibly half written.
    bool calculate(uint64_t nowMs, uint32_t durationMs, simple_receive_stat_data& out);
    void reset();

    void setDeferMs(uint32_t deferMs) { deferMs_ = deferMs; }
    bool started() const { return started_; }
    uint64_t lastRts() const { return lastRts_; }
    Seq lastSeq() const { return lastSeq_; }
    Seq maxSeq() const { return maxSeq_; }
    const std::map<Seq, PacketInfo>& seqPackets() const { return seqPackets_; }
    const std::multimap<uint64_t, Seq>& rtsPackets() const { return rtsPackets_; }

private:
    bool computeStats(uint64_t tb, uint64_t te, Seq start, Seq end, const std::vector<PacketInfo>& list,
                      simple_receive_stat_data& out);

    bool started_ = false;
    uint64_t lastRts_ = 0;
    uint32_t deferMs_;
    Seq lastSeq_ = 0;
    Seq maxSeq_ = 0;
    std::map<Seq, PacketInfo> seqPackets_;
    std::multimap<uint64_t, Seq> rtsPackets_;
};

extern template class ReceiveStat<uint16_t>;
extern template class ReceiveStat<uint32_t>;

// Where a peer's statistics learn the user's own delay (as the media server
// reports it); the peer manager is the one in a call.
class PeerDelaySource {
public:
    virtual ~PeerDelaySource() = default;
    // 0 for a user without a peer.
    virtual uint16_t peerDelay(uint32_t uid) const = 0;
};

// A remote user's statistics of one stream, fed from its packet records;
// each evaluation adds the delay estimate.
template <typename Seq>
class PeerReceiveStat {
public:
    static constexpr uint32_t kDeferMs = 5000;
    static constexpr uint32_t kDurationMs = 1000;

    // Neither is owned; `delays` may be null (no user delay).
    explicit PeerReceiveStat(CallContext* context, const PeerDelaySource* delays = nullptr)
        : context_(context), delays_(delays), stat_(kDeferMs) {}

    int onPacket(const rtc_packet_t& packet) {
        stat_.onPacketReceived(static_cast<Seq>(packet.seq), static_cast<Seq>(packet.ts), packet.receiveTime,
                               static_cast<uint32_t>(packet.payload.size()));
        return 0;
    }
    // The window due at `nowMs` with delay = half the call's smallest
    // round-trip time + the user's delay.
    bool calculate(uint64_t nowMs, uint32_t uid, simple_receive_stat_data& out);
    void reset() { stat_.reset(); }
    void setDelaySource(const PeerDelaySource* delays) { delays_ = delays; }

    ReceiveStat<Seq>& stat() { return stat_; }

private:
    CallContext* context_;
    const PeerDelaySource* delays_;
    ReceiveStat<Seq> stat_;
};

extern template class PeerReceiveStat<uint16_t>;
extern template class PeerReceiveStat<uint32_t>;

}  // namespace orvex::rtc
