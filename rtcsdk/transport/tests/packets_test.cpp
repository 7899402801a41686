// The wire formats of the transports and the network observer: golden
// bytes, readers that stop at the end of the bytes, and the cross-check with
// the independent Python codec (testing/rtc/wire.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ip_address.h"
#include "netob_packets.h"
#include "p2p_packets.h"
#include "packet_catalog.h"
#include "ulno_packets.h"
#include "zeb_packets.h"

namespace orvex::rtc {
namespace {

using testing::packed;
using testing::PacketKind;
using testing::packetKinds;
using testing::readWhole;

std::string hex(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = from; i < bytes.size() && i - from < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

template <class T, class Set>
std::vector<uint8_t> pack(Set set) {
    T packet;
    set(packet);
    return packed(packet);
}

template <class T>
std::vector<uint8_t> pack() {
    T packet;
    return packed(packet);
}

std::vector<uint8_t> packWith(const std::function<void(commons::packer&)>& marshall) {
    commons::packer p;
    marshall(p);
    p.pack();
    return std::vector<uint8_t>(p.data(), p.data() + p.length());
}

// The octets 10.0.0.1 in wire order, as the ip words keep them.
constexpr uint32_t kTenZeroZeroOne = 0x0100000A;

struct Golden {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t length;
    long at;  // where `hex` starts; negative counts from the end
    std::string hex;
};

TEST(Packets, GoldenBytes) {
    const auto createChannel = [](protocol::CreateChannelRequest& r) {
        r.ts = 1;
        r.key = "key1";
        r.channel = "room";
    };
    const auto listener = [](size_t servers) {
        return [servers](protocol::ListenerReport& r) {
            for (size_t i = 0; i < servers; ++i) {
                r.servers.push_back(protocol::reportServerItem(commons::ip::to_address("10.11.12.13", 4001)));
            }
        };
    };
    const auto records = [](size_t n) {
        return [n](auto& r) { r.peers.resize(n); };
    };
    protocol::PLoginZeb_v5 emptyLogin;
    protocol::PUserReport wrapped;
    ASSERT_TRUE(wrapped.wrap(emptyLogin));
    protocol::PPresenterReport presenters;
    presenters.records.resize(3);

    const std::vector<Golden> table = {
        // 6 + 8 + (2 + key) + (2 + channel) + 2 + 2 + 4: empty info, empty detail, uid 0.
        {"create channel v3", pack<protocol::PCreateChannelAndGetAddrs_v3>(createChannel), 34, 26, "0000" "0000" "00000000"},
        {"create channel v4", pack<protocol::PCreateChannelAndGetAddrs_v4>(createChannel), 34, 26, "0000" "0000" "00000000"},
        {"v3 server 10.0.0.1:8000", pack<protocol::PCreateChannelAndGetAddrs_Res_v3>([](auto& r) {
             r.servers.push_back({0, kTenZeroZeroOne, 8000, ""});
         }), 42, 28, "0100" "0000" "0a000001" "401f" "0000" "0000"},
        {"list server 10.0.0.1:8000", pack<protocol::PGetZeb_Res_v1>([](auto& r) {
             r.servers.push_back({kTenZeroZeroOne, 8000});
         }), 18, 10, "0100" "0a000001" "401f"},
        {"list v2 server", pack<protocol::PGetZeb_Res_v2>([](auto& r) {
             r.servers.push_back({"10.0.0.1", {8000, 8001}});
         }), 28, 10, "0100" "0800" "31302e302e302e31" "0200" "401f" "411f"},
        // 26 fixed bytes, a 0 count, a 0 length.
        {"empty login", packed(emptyLogin), 30, 0, "1e00" "0100" "4400"},
        {"quit", pack<protocol::PQuitZeb>(), 14, 2, "0100" "0300"},
        {"ping 2", pack<protocol::PPing2_v2>(), 24, 4, "1400"},
        {"bitrate request", pack<protocol::PVideoBitrateReq>(), 22, 4, "5200"},
        {"bitrate reply", pack<protocol::PVideoBitrateRes>(), 22, 4, "5300"},
        {"subscription request", pack<protocol::PStreamSubscriptionReq>(), 22, 4, "5e00"},
        {"subscription reply", pack<protocol::PStreamSubscriptionRes>(), 22, 4, "5f00"},
        {"switch stream", pack<protocol::PVideoSwitchStreamReq>(), 22, 4, "6400"},
        {"ping 1", pack<protocol::PPing1_v3>(), 28, 4, "2600"},
        // A count of records, 17 bytes each.
        {"three presenter records",
         packWith([&](commons::packer& p) { protocol::marshall_presenter_report(p, presenters); }), 17 + 51, 2,
         "0100" "6600" "00000000" "00000000" "00" "0300"},
        // The wrapped packet whole: its length 30, service 1, uri 68.
        {"user report of 30 bytes", packed(wrapped), 6 + 8 + 2 + 30, 14, "1e00" "1e00" "0100" "4400"},
        {"echo", pack<protocol::PPingET>([](auto& r) { r.seq = 1; r.ts = 2; }), 10, 0, "0a00" "0100" "4000" "0100" "0200"},
        {"echo answer", pack<protocol::PPongET>(), 10, 4, "4100"},
        {"NAK of three", pack<protocol::PStreamMessageNak>([](auto& r) {
             r.stream_id = 7;
             r.seqs = {1, 2, 0x01020304};
             r.request_time = 9;
         }), 38, 18, "0700" "0300" "01000000" "02000000" "04030201" "09000000"},
        {"video downlink", pack<protocol::PVideoDownlinkStat>(), 31, 0, "1f00"},
        // 20 + 6n + 37 with an empty u16 list; the port big-endian.
        {"listener report, no server", pack<protocol::PListenerAudioReport_v2>(listener(0)), 57, 18, "0000"},
        {"listener report, one server", pack<protocol::PListenerAudioReport_v2>(listener(1)), 63, 18, "0100" "0a0b0c0d0fa1"},
        {"listener video, two servers", pack<protocol::PListenerVideoReport>(listener(2)), 69, 4, "4600"},
        {"stream sync", pack<protocol::PStreamMessageSync>(), 28, 0, "1c00" "0100" "7a00"},
        {"join without addresses", pack<protocol::p_join_ice3>([](auto& r) { r.uid = 0xFFFFFFFF; }), 20, -8,
         "ffffffff" "0000" "0000"},
        {"observer audio", pack<netob::p_lastmile_ob>(), 70, 0, "4600" "6300" "0200"},
        {"observer video", pack<netob::p_lastmile_video_ob>(), 94, 0, "5e00" "6300" "0300"},
        {"observer audio statistics", pack<netob::p_lastmile_audio_stat>(), 52, 48, "0000"},
        {"observer audio statistics of 2", pack<netob::p_lastmile_audio_stat>(records(2)), 52 + 64, 4, "0400"},
        {"observer video statistics", pack<netob::p_lastmile_video_stat>(), 60, 56, "0000"},
        {"observer video statistics of 2", pack<netob::p_lastmile_video_stat>(records(2)), 60 + 120, 4, "0500"},
    };
    for (const Golden& g : table) {
        SCOPED_TRACE(g.what);
        ASSERT_EQ(g.bytes.size(), g.length);
        EXPECT_EQ(size_t(g.bytes[0] | g.bytes[1] << 8), g.length);
        const size_t at = g.at < 0 ? g.bytes.size() - size_t(-g.at) : size_t(g.at);
        EXPECT_EQ(hex(g.bytes, at, g.hex.size() / 2), g.hex);
    }
}

TEST(Packets, ReadersKeepWhatTheWireSays) {
    // A reply without servers is a reply, not a failure.
    protocol::PCreateChannelAndGetAddrs_Res_v4 none;
    none.servers.push_back({});
    none.servers.clear();
    protocol::PCreateChannelAndGetAddrs_Res_v4 read;
    read.servers.resize(1);
    ASSERT_TRUE(readWhole(packed(none), read));
    EXPECT_TRUE(read.servers.empty());

    // An address of 5 bytes is read as it is; the client skips it later.
    protocol::PCreateChannelAndGetAddrs_Res_v4 odd;
    odd.servers.push_back({3, {1, 2, 3, 4, 5}, 8000, "t"});
    ASSERT_TRUE(readWhole(packed(odd), read));
    ASSERT_EQ(read.servers.size(), 1u);
    EXPECT_EQ(read.servers[0].ip, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(read.servers[0].port, 8000);

    // A retransmitted video packet reads as PVideoData3 and back.
    const PacketKind* res = testing::findPacketKind("PVideoRexferRes_v3");
    const PacketKind* data3 = testing::findPacketKind("PVideoData3");
    ASSERT_TRUE(res && data3);
    for (auto [from, to] : {std::pair{res, data3}, std::pair{data3, res}}) {
        auto sent = from->make();
        from->fill(*sent);
        std::vector<uint8_t> bytes = packed(*sent);
        bytes[4] = uint8_t(to->uri);  // the receiver reads the same body under its own uri
        auto got = to->make();
        ASSERT_TRUE(readWhole(bytes, *got)) << from->name;
        EXPECT_EQ(to->json(*got), from->json(*sent));
    }
}

// Bytes in a buffer of their exact size, so ASan sees any read past them.
bool readsAsWhole(const PacketKind& kind, std::vector<uint8_t> bytes) {
    auto packet = kind.make();
    commons::unpacker u(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!commons::parse_packet_header(u, service, uri)) return false;
    packet->unmarshall(u);
    return !u.failed();
}

TEST(Packets, EveryReaderStopsAtTheEndOfTheBytes) {
    for (const PacketKind& kind : packetKinds()) {
        SCOPED_TRACE(kind.name);
        auto packet = kind.make();
        kind.fill(*packet);
        const std::vector<uint8_t> bytes = packed(*packet);
        size_t length = 0;
        const std::vector<size_t> counts = kind.counts(*packet, length);
        ASSERT_EQ(length, bytes.size()) << "the field table and the packer disagree";
        ASSERT_TRUE(readsAsWhole(kind, bytes));

        // Every prefix, its length word saying so: the body ends early.
        for (size_t n = commons::kPacketHeaderSize; n < bytes.size(); ++n) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(n));
            cut[0] = uint8_t(n);
            cut[1] = uint8_t(n >> 8);
            EXPECT_FALSE(readsAsWhole(kind, cut)) << n << " bytes";
        }
        // Every count raised beyond the bytes left.
        for (size_t at : counts) {
            std::vector<uint8_t> raised = bytes;
            raised[at] = raised[at + 1] = 0xFF;
            EXPECT_FALSE(readsAsWhole(kind, raised)) << "count at " << at;
        }
        // A length word over the datagram.
        std::vector<uint8_t> over = bytes;
        over.pop_back();
        EXPECT_FALSE(readsAsWhole(kind, over));
    }
}

TEST(Packets, WirePyReadsAndWritesEveryPacketAsTheSdkDoes) {
    const std::string command =
        "/usr/bin/python3 '" WIRE_CROSSCHECK "' '" WIRE_DUMP "' '" WIRE_PY_DIR "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace orvex::rtc
