/*
 * Turns the network observer's packets and records into wire words and back. A marshall hands
 * pushWords a list of field addresses and its unmarshall hands popWords the matching list, so the
 * two lists of a record must keep the same fields in the same order, or values land in the wrong
 * fields. Packets put the packet base first, then their own words, and nest records by calling
 * those records' own methods. No length is tested here; that is left to the unpacker.
 */
#include "netob_packets.h"

namespace orvex::rtc::netob {

using commons::packer;
using commons::unpacker;

namespace {

// The records are runs of u32 in declaration order.
template <size_t N>
void pushWords(packer& p, const uint32_t* const (&words)[N]) {
    for (const uint32_t* w : words) p.push_uint32(*w);
}

// The array bound is deduced from the braced list at the call, so no count has to be kept in step
// when a field is added.
template <size_t N>
void popWords(unpacker& u, uint32_t* const (&words)[N]) {
    for (uint32_t* w : words) *w = u.pop_uint32();
}

}  // namespace

void video_send_record::marshall(packer& p) {
    pushWords(p, {&bwe, &lost, &rtt, &kbps, &fps, &send_pk, &qp, &width, &height});
}

void video_send_record::unmarshall(unpacker& u) {
    popWords(u, {&bwe, &lost, &rtt, &kbps, &fps, &send_pk, &qp, &width, &height});
}

void video_recv_summary::marshall(packer& p) {
    pushWords(p, {&lost3rd, &lost4th, &rtt, &kbps, &frames, &packets, &qp, &width, &height});
}

void video_recv_summary::unmarshall(unpacker& u) {
    popWords(u, {&lost3rd, &lost4th, &rtt, &kbps, &frames, &packets, &qp, &width, &height});
}

void audio_stat_peer::marshall(packer& p) {
    // zero0 and zero1 hold places on the wire: eight words make a peer's 32 bytes, and leaving the
    // two out would shift max_lst for the reader.
    pushWords(p, {&uid, &pk_lst, &frame_lst, &rtt, &jitter, &zero0, &zero1, &max_lst});
}

void audio_stat_peer::unmarshall(unpacker& u) {
    popWords(u, {&uid, &pk_lst, &frame_lst, &rtt, &jitter, &zero0, &zero1, &max_lst});
}

void video_stat_peer::marshall(packer& p) {
    pushWords(p, {&uid, &lost3rd, &lost4th, &rtt, &kbps, &qp, &width, &height, &stream_type, &packets, &frames,
                  &complete_frames, &decoded, &decode_failures, &rendered});
}

void video_stat_peer::unmarshall(unpacker& u) {
    popWords(u, {&uid, &lost3rd, &lost4th, &rtt, &kbps, &qp, &width, &height, &stream_type, &packets, &frames,
                 &complete_frames, &decoded, &decode_failures, &rendered});
}

void p_lastmile_ob::marshall(packer& p) {
    packet::marshall(p);
    // Sixteen words, 64 bytes, follow the base part, which accounts for the other 6 of the
    // packet's 70 bytes.
    pushWords(p, {&uid, &seq, &codec, &r_pk_count, &s_pk_count, &net_type, &poor_device, &pk_lst, &frame_lst, &rtt,
                  &jitter, &fec_frames, &fec_interleave, &max_lst, &u_qos, &d_qos});
}

void p_lastmile_ob::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    popWords(u, {&uid, &seq, &codec, &r_pk_count, &s_pk_count, &net_type, &poor_device, &pk_lst, &frame_lst, &rtt,
                 &jitter, &fec_frames, &fec_interleave, &max_lst, &u_qos, &d_qos});
}

void p_lastmile_video_ob::marshall(packer& p) {
    packet::marshall(p);
    // d_qos goes before u_qos here, whereas p_lastmile_ob writes u_qos first.
    pushWords(p, {&uid, &seq, &d_qos, &u_qos});
    send.marshall(p);
    recv.marshall(p);
}

void p_lastmile_video_ob::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    popWords(u, {&uid, &seq, &d_qos, &u_qos});
    send.unmarshall(u);
    recv.unmarshall(u);
}

void p_lastmile_audio_stat::marshall(packer& p) {
    packet::marshall(p);
    pushWords(p, {&uid, &seq, &rx_loss, &tx_loss, &codec, &fec_frames, &fec_interleave, &r_pk_count, &net_type,
                  &poor_device, &cpu});
    // The varying part comes last: 6 + 44 fixed bytes and a 2-byte count, then 32 for each peer,
    // so two peers make 116 bytes.
    p.push(peers);
}

void p_lastmile_audio_stat::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    popWords(u, {&uid, &seq, &rx_loss, &tx_loss, &codec, &fec_frames, &fec_interleave, &r_pk_count, &net_type,
                 &poor_device, &cpu});
    u.pop(peers);
}

void p_lastmile_video_stat::marshall(packer& p) {
    packet::marshall(p);
    pushWords(p, {&uid, &seq, &rx_loss, &tx_loss});
    send.marshall(p);
    p.push(peers);
}

void p_lastmile_video_stat::unmarshall(unpacker& u) {
    packet::unmarshall(u);
    popWords(u, {&uid, &seq, &rx_loss, &tx_loss});
    // These nine words lie between tx_loss and the element count; without this step the count
    // would be read out of bwe.
    send.unmarshall(u);
    u.pop(peers);
}

}  // namespace orvex::rtc::netob
