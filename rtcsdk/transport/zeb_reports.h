#pragma once
// What the media-server channel controller tells every server it is logged
// in to: how this client receives each remote user (listener reports), the
// per-user video downlink figures, and the media engine's audio reports.
// Each goes to every channel in channel order; a channel that is not joined
// sends nothing. Engine thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "call_context_signals.h"
#include "zeb_packets.h"

namespace orvex::commons {
class packet;
}

namespace orvex::rtc {

class CallContext;
class PeerManager;
class ZebClient;
struct PVideoStats;

namespace zeb_reports {

using Channels = std::vector<std::unique_ptr<ZebClient>>;

// The receive statistics as the listener reports carry them.
protocol::link_stat_t toLinkStat(const simple_receive_stat_data& stat);

// A listener audio (or video) report about `peerUid`, listing every channel's
// server, inside PUserReport. Nothing, not even the log line, without channels.
void sendListenerReport(const CallContext& context, const Channels& channels, bool video, uint32_t peerUid,
                        const simple_receive_stat_data& stat);

// Per remote user of the record: its link sample folded into the peer's
// figure, then a PVideoDownlinkStat with that figure, sent bare.
void sendVideoDownlinkStats(const CallContext& context, PeerManager& peers, const Channels& channels,
                            const PVideoStats& record);

// The media engine's report, unchanged, inside PUserReport.
void sendAudioReport(const Channels& channels, commons::packet& report);

}  // namespace zeb_reports
}  // namespace orvex::rtc
