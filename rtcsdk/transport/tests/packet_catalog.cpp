#include "packet_catalog.h"

#include <map>
#include <set>
#include <type_traits>

#include "broadcast_packets.h"
#include "netob_packets.h"
#include "p2p_packets.h"
#include "ulno_packets.h"
#include "zeb_packets.h"

namespace orvex::rtc::testing {

namespace {

namespace pr = protocol;
namespace nb = netob;

// The speaker and presenter reports are records of the call context's
// signals; these give them a packet's face for the generic tests.
struct SpeakerReportPacket : commons::packet {
    SpeakerReportPacket() : packet(pr::PSpeakerReport::kService, pr::PSpeakerReport::kUri) {}
    void marshall(commons::packer& p) override { pr::marshall_speaker_report(p, report); }
    void unmarshall(commons::unpacker& u) override { pr::unmarshall_speaker_report(u, report); }
    pr::PSpeakerReport report;
};

struct PresenterReportPacket : commons::packet {
    PresenterReportPacket() : packet(pr::PPresenterReport::kService, pr::PPresenterReport::kUri) {}
    void marshall(commons::packer& p) override { pr::marshall_presenter_report(p, report); }
    void unmarshall(commons::unpacker& u) override { pr::unmarshall_presenter_report(u, report); }
    pr::PPresenterReport report;
};

// ---- the fields of each record and packet, with wire.py's names ----

template <class V> void visit(V& v, pr::zeb_addr_v3& r) { v("reserved", r.reserved); v("ip", r.ip); v("port", r.port); v("ticket", r.ticket); }
template <class V> void visit(V& v, pr::zeb_addr_v4& r) { v("reserved", r.reserved); v("ip", r.ip); v("port", r.port); v("ticket", r.ticket); }
template <class V> void visit(V& v, pr::ipv4_port_info& r) { v("ip", r.ip); v("port", r.port); }
template <class V> void visit(V& v, commons::address_info_v2& r) { v("ip", r.ip); v("ports", r.ports); }
template <class V> void visit(V& v, pr::peer_info& r) { v("peer_id", r.peer_id); v("uid", r.uid); }
template <class V> void visit(V& v, pr::AudioStatItem& r) {
    v("first", r.rangeStart); v("expected", r.rangeLength); v("window", r.ageMs); v("start", r.timeMs);
}
template <class V> void visit(V& v, pr::link_stat_t& r) {
    v("item", r.stat); v("bandwidth", r.bandwidth); v("stat0", r.stat0); v("j100", r.j100); v("j95", r.j95);
    v("stat3", r.stat3); v("stat4", r.stat4); v("list", r.list); v("lost0", r.lost0); v("lost1", r.lost1);
    v("lost2", r.lost2); v("delay", r.delayMs); v("tail", r.tail);
}
template <class V> void visit(V& v, pr::PresenterRecord& r) {
    v("first", r.first); v("values", r.values); v("byte", r.byte); v("second", r.second); v("third", r.third);
}
template <class V> void visit(V& v, nb::video_send_record& r) {
    v("bwe", r.bwe); v("lost", r.lost); v("rtt", r.rtt); v("kbps", r.kbps); v("fps", r.fps);
    v("send_pk", r.send_pk); v("qp", r.qp); v("width", r.width); v("height", r.height);
}
template <class V> void visit(V& v, nb::video_recv_summary& r) {
    v("lost3rd", r.lost3rd); v("lost4th", r.lost4th); v("rtt", r.rtt); v("kbps", r.kbps); v("frames", r.frames);
    v("packets", r.packets); v("qp", r.qp); v("width", r.width); v("height", r.height);
}
template <class V> void visit(V& v, nb::audio_stat_peer& r) {
    v("uid", r.uid); v("pk_lst", r.pk_lst); v("frame_lst", r.frame_lst); v("rtt", r.rtt); v("jitter", r.jitter);
    v("zero0", r.zero0); v("zero1", r.zero1); v("max_lst", r.max_lst);
}
template <class V> void visit(V& v, nb::video_stat_peer& r) {
    v("uid", r.uid); v("lost3rd", r.lost3rd); v("lost4th", r.lost4th); v("rtt", r.rtt); v("kbps", r.kbps);
    v("qp", r.qp); v("width", r.width); v("height", r.height); v("stream_type", r.stream_type);
    v("packets", r.packets); v("frames", r.frames); v("complete_frames", r.complete_frames);
    v("decoded", r.decoded); v("decode_failures", r.decode_failures); v("rendered", r.rendered);
}

template <class V> void visit(V& v, pr::GetZebRequest& p) { v("app_id", p.app_id); }
template <class V> void visit(V& v, pr::PGetZeb_Res_v1& p) { v("code", p.code); v("servers", p.servers); }
template <class V> void visit(V& v, pr::PGetZeb_Res_v2& p) { v("code", p.code); v("servers", p.servers); }
template <class V> void visit(V& v, pr::CreateChannelRequest& p) {
    v("ts", p.ts); v("key", p.key); v("channel", p.channel); v("info", p.info); v("detail", p.detail); v("uid", p.uid);
}
template <class V, class S> void visit(V& v, pr::CreateChannelReply<S>& p) {
    v("code", p.code); v("cid", p.cid); v("uid", p.uid); v("server_ts", p.server_ts); v("text", p.text);
    v("servers", p.servers); v("detail", p.detail);
}

template <class V> void visit(V& v, pr::PQuitZeb& p) { v("cid", p.cid); v("uid", p.uid); }
template <class V> void visit(V& v, pr::PPing2_v2& p) { v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("echo", p.echo); }
template <class V> void visit(V& v, SpeakerReportPacket& p) { v("cid", p.report.cid); v("uid", p.report.uid); v("stat", p.report.stats); }
template <class V> void visit(V& v, pr::ListenerReport& p) {
    v("cid", p.cid); v("uid", p.uid); v("peer_uid", p.peer_uid); v("servers", p.servers); v("stat", p.stat);
}
template <class V> void visit(V& v, pr::RexferRequest& p) { v("cid", p.cid); v("uid", p.uid); v("source_uid", p.source_uid); v("seqs", p.seqs); }
template <class V> void visit(V& v, pr::PAudioRexferRes_v2& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("size", p.size); v("info_byte", p.info_byte);
    v("info_word", p.info_word); v("payload", p.payload);
}
template <class V> void visit(V& v, pr::PTestCommand& p) { v("cid", p.cid); v("uid", p.uid); v("command", p.command); }
template <class V> void visit(V& v, pr::PBroadcastPacket& p) { v("cid", p.cid); v("uid", p.uid); v("payload", p.payload); }
template <class V> void visit(V& v, pr::PUserReport& p) { v("cid", p.cid); v("uid", p.uid); v("payload", p.payload); }
template <class V> void visit(V& v, pr::PPing1_v3& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("tx", p.tx); v("send_time", p.send_time);
}
template <class V> void visit(V& v, pr::PPong1_v3& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("client_tx", p.client_tx); v("server_rx", p.server_rx);
    v("server_tx", p.server_tx); v("send_time", p.send_time); v("server_time", p.server_time); v("delays", p.delays);
}
template <class V> void visit(V& v, pr::PVideoData& p) { v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("payload", p.payload); }
template <class V> void visit(V& v, pr::EchoPacket& p) { v("seq", p.seq); v("ts", p.ts); }
template <class V> void visit(V& v, pr::PLoginZeb_v5& p) {
    v("cid", p.cid); v("uid", p.uid); v("proto", p.proto); v("ts", p.ts); v("properties", p.properties);
    v("ticket", p.ticket);
}
template <class V> void visit(V& v, pr::PLoginZebRes_v2& p) {
    v("res", p.res); v("value1", p.value1); v("value2", p.value2); v("server_ts", p.server_ts);
}
template <class V> void visit(V& v, pr::PVideoBitrateReq& p) {
    v("cid", p.cid); v("uid", p.uid); v("peer_uid", p.peer_uid); v("stream_type", p.stream_type);
}
template <class V> void visit(V& v, pr::FourWordPacket& p) { v("cid", p.cid); v("uid", p.uid); v("value0", p.value0); v("value1", p.value1); }
template <class V> void visit(V& v, pr::PVideoDownlinkStat& p) {
    v("cid", p.cid); v("uid", p.uid); v("peer_uid", p.peer_uid); v("flag", p.flag); v("link_stat", p.link_stat);
    v("reserved", p.reserved);
}
template <class V> void visit(V& v, pr::VideoFramePacket& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("payload", p.payload); v("frame", p.frame);
    v("flags", p.flags);
}
template <class V> void visit(V& v, pr::PStreamSubscriptionReq& p) { v("cid", p.cid); v("uid", p.uid); v("reserved", p.reserved); v("flags", p.flags); }
template <class V> void visit(V& v, pr::PVideoSwitchStreamReq& p) {
    v("cid", p.cid); v("from_uid", p.from_uid); v("to_uid", p.to_uid); v("stream_type", p.stream_type);
}
template <class V> void visit(V& v, PresenterReportPacket& p) {
    v("cid", p.report.cid); v("uid", p.report.uid); v("flag", p.report.flag); v("records", p.report.records);
}
template <class V> void visit(V& v, pr::VideoData3Packet& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("frame", p.frame); v("info0", p.info0);
    v("info1", p.info1); v("type", p.type); v("info2", p.info2); v("flags", p.flags); v("info3", p.info3);
    v("reserved16", p.reserved16); v("reserved32", p.reserved32); v("payload", p.payload);
}
template <class V> void visit(V& v, pr::PStreamMessageNak& p) {
    v("cid", p.cid); v("uid", p.uid); v("peer_uid", p.peer_uid); v("stream_id", p.stream_id); v("seqs", p.seqs);
    v("request_time", p.request_time);
}
template <class V> void visit(V& v, pr::PStreamMessageRexferred& p) {
    v("cid", p.cid); v("uid", p.uid); v("stream_id", p.stream_id); v("seq", p.seq); v("ts", p.ts);
    v("payload", p.payload); v("tag", p.tag);
}
template <class V> void visit(V& v, pr::PAudioData_v2& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("size", p.length); v("info_byte", p.codec);
    v("info_word", p.audioWord); v("payload", p.payload);
}
template <class V> void visit(V& v, pr::PAudioData_p2p& p) {
    v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("length", p.length);
    v("info_byte", p.info_byte); v("flags", p.flags); v("info_word", p.info_word); v("payload", p.payload);
}
template <class V> void visit(V& v, pr::PBroadcastPacket3& p) { v("cid", p.cid); v("uid", p.uid); v("seq", p.seq); v("ts", p.ts); v("payload", p.payload); }
template <class V> void visit(V& v, pr::PStreamMessage& p) {
    v("cid", p.cid); v("uid", p.uid); v("stream_id", p.stream_id); v("seq", p.seq); v("ts", p.ts); v("payload", p.payload);
}
template <class V> void visit(V& v, pr::PStreamMessageSync& p) {
    v("cid", p.cid); v("uid", p.uid); v("stream_id", p.stream_id); v("seq", p.seq); v("ts", p.ts); v("sync", p.sync);
}

template <class V> void visit(V& v, pr::IceIdentityPacket& p) { v("resource", p.resource); v("peer_id", p.peer_id); v("uid", p.uid); }
template <class V> void visit(V& v, pr::p_ping_ice2& p) { v("resource", p.resource); v("peer_id", p.peer_id); v("uid", p.uid); v("seq", p.seq); }
template <class V> void visit(V& v, pr::p_pong_ice2& p) {
    v("resource", p.resource); v("peer_id", p.peer_id); v("uid", p.uid); v("seq", p.seq); v("peers", p.peers);
}
template <class V> void visit(V& v, pr::p_join_ice3& p) {
    v("app_id", p.app_id); v("resource", p.resource); v("peer_id", p.peer_id); v("uid", p.uid);
    v("addresses", p.addresses); v("options", p.opts);
}
template <class V> void visit(V& v, pr::p_join_ice3_reply& p) {
    v("code", p.code); v("resource", p.resource); v("peer_id", p.peer_id); v("report", p.report);
    v("public_address", p.public_address); v("peers", p.peers); v("options", p.opts);
}
template <class V> void visit(V& v, pr::p_stun_request3& p) {
    v("resource", p.resource); v("peer_id", p.peer_id); v("target_peer_id", p.target_peer_id); v("uid", p.uid);
    v("target_uid", p.target_uid); v("options", p.opts);
}
template <class V> void visit(V& v, pr::p_start_stun3& p) {
    v("resource", p.resource); v("peer_id", p.peer_id); v("stun_id", p.stun_id); v("remote_peer_id", p.remote_peer_id);
    v("remote_addresses", p.remote_addresses); v("uid", p.uid); v("remote_uid", p.remote_uid); v("rtt", p.rtt);
    v("options", p.opts);
}
template <class V> void visit(V& v, pr::PeerProbePacket& p) {
    v("resource", p.resource); v("from_peer_id", p.from_peer_id); v("to_peer_id", p.to_peer_id);
    v("from_uid", p.from_uid); v("to_uid", p.to_uid); v("time", p.time);
}

template <class V> void visit(V& v, nb::p_lastmile_ob& p) {
    v("uid", p.uid); v("seq", p.seq); v("codec", p.codec); v("r_pk_count", p.r_pk_count); v("s_pk_count", p.s_pk_count);
    v("net_type", p.net_type); v("poor_device", p.poor_device); v("pk_lst", p.pk_lst); v("frame_lst", p.frame_lst);
    v("rtt", p.rtt); v("jitter", p.jitter); v("fec_frames", p.fec_frames); v("fec_interleave", p.fec_interleave);
    v("max_lst", p.max_lst); v("u_qos", p.u_qos); v("d_qos", p.d_qos);
}
template <class V> void visit(V& v, nb::p_lastmile_video_ob& p) {
    v("uid", p.uid); v("seq", p.seq); v("d_qos", p.d_qos); v("u_qos", p.u_qos); v("send", p.send); v("recv", p.recv);
}
template <class V> void visit(V& v, nb::p_lastmile_audio_stat& p) {
    v("uid", p.uid); v("seq", p.seq); v("rx_loss", p.rx_loss); v("tx_loss", p.tx_loss); v("codec", p.codec);
    v("fec_frames", p.fec_frames); v("fec_interleave", p.fec_interleave); v("r_pk_count", p.r_pk_count);
    v("net_type", p.net_type); v("poor_device", p.poor_device); v("cpu", p.cpu); v("peers", p.peers);
}
template <class V> void visit(V& v, nb::p_lastmile_video_stat& p) {
    v("uid", p.uid); v("seq", p.seq); v("rx_loss", p.rx_loss); v("tx_loss", p.tx_loss); v("send", p.send);
    v("peers", p.peers);
}

// ---- visitors ----

template <class T>
constexpr bool kRecord = std::is_class_v<T>;

class Filler {
public:
    template <class T>
    void operator()(const char*, T& field) { fill(field); }

private:
    uint64_t next() { return ++n_ * 0x9E3779B97F4A7C15ull; }

    template <class T>
    std::enable_if_t<std::is_integral_v<T>> fill(T& f) { f = T(next() >> (64 - 8 * sizeof(T))); }
    void fill(std::string& s) {
        s.assign(2 + next() % 5, '\0');
        for (char& c : s) c = char(next() >> 56);
    }
    void fill(std::vector<uint8_t>& b) {
        b.assign(3 + next() % 5, 0);
        for (uint8_t& c : b) c = uint8_t(next() >> 56);
    }
    template <class T>
    void fill(std::vector<T>& v) {
        v.assign(2, T{});
        for (T& e : v) fill(e);
    }
    template <class T>
    void fill(std::set<T>& s) {
        s.clear();
        while (s.size() < 3) {
            T e{};
            fill(e);
            s.insert(e);
        }
    }
    template <class K, class V>
    void fill(std::map<K, V>& m) {
        m.clear();
        while (m.size() < 2) {
            K k{};
            V v{};
            fill(k);
            fill(v);
            m.emplace(k, v);
        }
    }
    template <class T, size_t N>
    void fill(T (&a)[N]) {
        for (T& e : a) fill(e);
    }
    template <class R>
    std::enable_if_t<kRecord<R>> fill(R& r) { visit(*this, r); }

    uint64_t n_ = 0;
};

class JsonWriter {
public:
    template <class T>
    void operator()(const char* name, T& field) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        write(field);
    }
    template <class R>
    std::string record(R& r) {
        out_ += '{';
        visit(*this, r);
        out_ += '}';
        return out_;
    }

private:
    template <class T>
    std::enable_if_t<std::is_integral_v<T>> write(T v) { out_ += std::to_string(uint64_t(v)); }
    template <class Bytes>
    void hex(const Bytes& b) {
        static const char digits[] = "0123456789abcdef";
        out_ += '"';
        for (auto c : b) {
            out_ += digits[uint8_t(c) >> 4];
            out_ += digits[uint8_t(c) & 15];
        }
        out_ += '"';
    }
    void write(std::string& s) { hex(s); }
    void write(std::vector<uint8_t>& b) { hex(b); }
    template <class C>
    void list(C& c) {
        out_ += '[';
        bool first = true;
        for (auto& e : c) {
            if (!first) out_ += ',';
            first = false;
            write(const_cast<std::remove_const_t<std::remove_reference_t<decltype(e)>>&>(e));
        }
        out_ += ']';
    }
    template <class T>
    void write(std::vector<T>& v) { list(v); }
    template <class T>
    void write(std::set<T>& s) { list(s); }
    template <class T, size_t N>
    void write(T (&a)[N]) { list(a); }
    template <class K, class V>
    void write(std::map<K, V>& m) {
        out_ += '[';
        bool first = true;
        for (auto& [k, v] : m) {
            if (!first) out_ += ',';
            first = false;
            out_ += '[';
            write(const_cast<K&>(k));
            out_ += ',';
            write(v);
            out_ += ']';
        }
        out_ += ']';
    }
    template <class R>
    std::enable_if_t<kRecord<R>> write(R& r) {
        JsonWriter inner;
        out_ += inner.record(r);
    }

    std::string out_;
    bool first_ = true;
};

class CountFinder {
public:
    explicit CountFinder(size_t start) : pos_(start) {}
    template <class T>
    void operator()(const char*, T& field) { walk(field); }
    std::vector<size_t> counts;
    size_t position() const { return pos_; }

private:
    template <class T>
    std::enable_if_t<std::is_integral_v<T>> walk(T&) { pos_ += sizeof(T); }
    void counted(size_t bytes) {
        counts.push_back(pos_);
        pos_ += 2 + bytes;
    }
    void walk(std::string& s) { counted(s.size()); }
    void walk(std::vector<uint8_t>& b) { counted(b.size()); }
    template <class C>
    void elements(C& c) {
        counted(0);
        for (auto& e : c) walk(const_cast<std::remove_const_t<std::remove_reference_t<decltype(e)>>&>(e));
    }
    template <class T>
    void walk(std::vector<T>& v) { elements(v); }
    template <class T>
    void walk(std::set<T>& s) { elements(s); }
    template <class K, class V>
    void walk(std::map<K, V>& m) {
        counted(0);
        for (auto& [k, v] : m) {
            walk(const_cast<K&>(k));
            walk(v);
        }
    }
    template <class T, size_t N>
    void walk(T (&a)[N]) {
        for (T& e : a) walk(e);
    }
    template <class R>
    std::enable_if_t<kRecord<R>> walk(R& r) { visit(*this, r); }

    size_t pos_;
};

template <class T>
PacketKind kind(const char* name) {
    PacketKind k;
    k.name = name;
    const T probe;
    k.service = probe.service;
    k.uri = probe.uri;
    k.make = [] { return std::make_unique<T>(); };
    k.fill = [](commons::packet& p) {
        Filler f;
        visit(f, static_cast<T&>(p));
    };
    k.json = [](commons::packet& p) {
        JsonWriter w;
        return w.record(static_cast<T&>(p));
    };
    k.counts = [](commons::packet& p, size_t& length) {
        CountFinder c(commons::kPacketHeaderSize);
        visit(c, static_cast<T&>(p));
        length = c.position();
        return c.counts;
    };
    return k;
}

std::vector<PacketKind> allKinds() {
    return {
        kind<pr::PGetZeb_v1>("PGetZeb_v1"),
        kind<pr::PGetZeb_Res_v1>("PGetZeb_Res_v1"),
        kind<pr::PCreateChannelAndGetAddrs_v3>("PCreateChannelAndGetAddrs_v3"),
        kind<pr::PCreateChannelAndGetAddrs_Res_v3>("PCreateChannelAndGetAddrs_Res_v3"),
        kind<pr::PGetZeb_v2>("PGetZeb_v2"),
        kind<pr::PGetZeb_Res_v2>("PGetZeb_Res_v2"),
        kind<pr::PCreateChannelAndGetAddrs_v4>("PCreateChannelAndGetAddrs_v4"),
        kind<pr::PCreateChannelAndGetAddrs_Res_v4>("PCreateChannelAndGetAddrs_Res_v4"),

        kind<pr::PQuitZeb>("PQuitZeb"),
        kind<pr::PPing2_v2>("PPing2_v2"),
        kind<SpeakerReportPacket>("PSpeakerReport"),
        kind<pr::PListenerAudioReport_v2>("PListenerAudioReport_v2"),
        kind<pr::PAudioRexferReq_v2>("PAudioRexferReq_v2"),
        kind<pr::PAudioRexferRes_v2>("PAudioRexferRes_v2"),
        kind<pr::PTestCommand>("PTestCommand"),
        kind<pr::PBroadcastPacket>("PBroadcastPacket"),
        kind<pr::PUserReport>("PUserReport"),
        kind<pr::PPing1_v3>("PPing1_v3"),
        kind<pr::PPong1_v3>("PPong1_v3"),
        kind<pr::PVideoData>("PVideoData"),
        kind<pr::PPingET>("PPingET"),
        kind<pr::PPongET>("PPongET"),
        kind<pr::PLoginZeb_v5>("PLoginZeb_v5"),
        kind<pr::PLoginZebRes_v2>("PLoginZebRes_v2"),
        kind<pr::PListenerVideoReport>("PListenerVideoReport"),
        kind<pr::PVideoBitrateReq>("PVideoBitrateReq"),
        kind<pr::PVideoBitrateRes>("PVideoBitrateRes"),
        kind<pr::PVideoDownlinkStat>("PVideoDownlinkStat"),
        kind<pr::PVideoDataLow>("PVideoDataLow"),
        kind<pr::PStreamSubscriptionReq>("PStreamSubscriptionReq"),
        kind<pr::PStreamSubscriptionRes>("PStreamSubscriptionRes"),
        kind<pr::PVideoSwitchStreamReq>("PVideoSwitchStreamReq"),
        kind<pr::PVideoDataMedium>("PVideoDataMedium"),
        kind<PresenterReportPacket>("PPresenterReport"),
        kind<pr::PVideoRexferReq_v3>("PVideoRexferReq_v3"),
        kind<pr::PVideoRexferRes_v3>("PVideoRexferRes_v3"),
        kind<pr::PStreamMessageNak>("PStreamMessageNak"),
        kind<pr::PStreamMessageRexferred>("PStreamMessageRexferred"),

        kind<pr::PAudioData_v2>("PAudioData_v2"),
        kind<pr::PAudioData_p2p>("PAudioData_p2p"),
        kind<pr::PVideoDataHigh>("PVideoDataHigh"),
        kind<pr::PBroadcastPacket3>("PBroadcastPacket3"),
        kind<pr::PVideoData3>("PVideoData3"),
        kind<pr::PStreamMessage>("PStreamMessage"),
        kind<pr::PStreamMessageSync>("PStreamMessageSync"),

        kind<pr::p_quit_ice>("p_quit_ice"),
        kind<pr::p_quit_ice_reply>("p_quit_ice_reply"),
        kind<pr::p_ping_ice2>("p_ping_ice2"),
        kind<pr::p_pong_ice2>("p_pong_ice2"),
        kind<pr::p_join_ice3>("p_join_ice3"),
        kind<pr::p_join_ice3_reply>("p_join_ice3_reply"),
        kind<pr::p_stun_request3>("p_stun_request3"),
        kind<pr::p_start_stun3>("p_start_stun3"),
        kind<pr::p_peer_change_addr>("p_peer_change_addr"),
        kind<pr::p_ping_peer2>("p_ping_peer2"),
        kind<pr::p_pong_peer2>("p_pong_peer2"),

        kind<nb::p_lastmile_ob>("p_lastmile_ob"),
        kind<nb::p_lastmile_video_ob>("p_lastmile_video_ob"),
        kind<nb::p_lastmile_audio_stat>("p_lastmile_audio_stat"),
        kind<nb::p_lastmile_video_stat>("p_lastmile_video_stat"),
    };
}

}  // namespace

const std::vector<PacketKind>& packetKinds() {
    static const std::vector<PacketKind> kinds = allKinds();
    return kinds;
}

const PacketKind* findPacketKind(const std::string& name) {
    for (const PacketKind& k : packetKinds()) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

std::vector<uint8_t> packed(commons::packet& packet) {
    commons::packer p;
    packet.pack(p);
    if (p.failed()) return {};
    return std::vector<uint8_t>(p.data(), p.data() + p.length());
}

bool readWhole(const std::vector<uint8_t>& bytes, commons::packet& packet) {
    commons::unpacker u(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (bytes.size() > commons::kMaxPacketSize || !commons::parse_packet_header(u, service, uri)) return false;
    if (service != packet.service || uri != packet.uri) return false;
    packet.unmarshall(u);
    return !u.failed() && u.position() == bytes.size();
}

}  // namespace orvex::rtc::testing
