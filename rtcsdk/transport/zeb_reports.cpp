/*
 * Builds the outgoing statistics packets from local receive figures and hands them to each channel
 * in turn. Listener reports and the audio engine's reports go through sendUserReport, while video
 * downlink figures are packed here and sent as plain bytes. The functions keep no state of their
 * own; the video path alone changes something, the link figures held by the peer manager.
 */
#include "zeb_reports.h"

#include "bridge_packets.h"
#include "call_context.h"
#include "log.h"
#include "packet.h"
#include "peer_manager.h"
#include "zeb_client.h"

namespace orvex::rtc::zeb_reports {

namespace {
constexpr int kReportLogLevel = 0x200;
}

// The two sides name their fields differently, so the pairing below is the only record of which
// figure travels where.
protocol::link_stat_t toLinkStat(const simple_receive_stat_data& stat) {
    protocol::link_stat_t out;
    out.stat.rangeStart = stat.firstSequence;
    out.stat.rangeLength = stat.expected;
    out.stat.ageMs = stat.durationMs;
    out.stat.timeMs = stat.startTimeMs;
    out.bandwidth = stat.bitRateKbps;
    out.stat0 = stat.earliestArrivalMs;
    out.j100 = stat.maxDelay;
    out.j95 = stat.delay95;
    out.stat3 = stat.delay90;
    out.stat4 = stat.delay80;
    // lost0 and lost1 carry packets counted as late; the count of lost ones travels in lost2.
    out.lost0 = stat.late400;
    out.lost1 = stat.late800;
    out.lost2 = stat.lost;
    out.delayMs = stat.networkDelay;
    out.tail = stat.packetRate;
    return out;
}

void sendListenerReport(const CallContext& context, const Channels& channels, bool video, uint32_t peerUid,
                        const simple_receive_stat_data& stat) {
    if (channels.empty()) return;
    commons::log(kReportLogLevel, "[%s] peer uid:%u n.delay:%u n.j95:%u n.j100:%u n.lost:%u,%u,%u n.b/w:%u",
                 video ? "V" : "A", peerUid, unsigned(stat.networkDelay), unsigned(stat.delay95),
                 unsigned(stat.maxDelay), unsigned(stat.late400), unsigned(stat.late800), unsigned(stat.lost),
                 unsigned(stat.bitRateKbps));
    protocol::PListenerAudioReport_v2 audio;
    protocol::PListenerVideoReport videoReport;
    // The cast gives both arms the common base type, so the reference binds to the chosen packet
    // itself instead of a sliced copy. Both packets are locals and outlive the sends below.
    protocol::ListenerReport& report = video ? static_cast<protocol::ListenerReport&>(videoReport) : audio;
    report.cid = context.cid;
    report.uid = context.uid;
    report.peer_uid = peerUid;
    report.servers.reserve(channels.size());
    // The server list has to be complete before the first send, since the same report object goes
    // to every channel.
    for (const auto& channel : channels) report.servers.push_back(protocol::reportServerItem(channel->server));
    report.stat = toLinkStat(stat);
    for (const auto& channel : channels) channel->sendUserReport(report);
}

void sendVideoDownlinkStats(const CallContext& context, PeerManager& peers, const Channels& channels,
                            const PVideoStats& record) {
    // The peer figures are updated even when there are no channels to send to.
    for (const RemoteVideoStatEntry& entry : record.remoteEntries) {
        PeerLinkSample sample;
        sample.uid = entry.uid;
        sample.sample = entry.linkSample();
        sample.width = entry.width();
        sample.height = entry.height();
        sample.frameRate = uint16_t(entry.receivedFrameRate());
        // Must precede getPeerLinkStat below, which reads back the figure this sample has just
        // been folded into.
        peers.updatePeerLinkStat(sample);

        protocol::PVideoDownlinkStat stat;
        stat.cid = context.cid;
        stat.uid = context.uid;
        stat.peer_uid = entry.uid;
        // The local value the bridge copies from the engine's local video
        // statistics; its meaning is the engine's.
        stat.flag = uint8_t(record.localValueF);
        stat.link_stat = uint32_t(peers.getPeerLinkStat(entry.uid));
        // Packed once per remote user; the channels all get the same bytes.
        commons::packer packer;
        stat.pack(packer);
        const std::string bytes = packer.str();
        for (const auto& channel : channels) channel->sendPacket(bytes);
    }
}

void sendAudioReport(const Channels& channels, commons::packet& report) {
    for (const auto& channel : channels) channel->sendUserReport(report);
}

}  // namespace orvex::rtc::zeb_reports
