// Recovery of lost media through the media-server sessions: a sender and a
// receiver call (CallFixture, one manual clock), each with its ZebClient,
// joined through a forwarder in this program that stands for the relay. The
// forwarder takes every datagram at the socket's sendto seam, delays it 30 ms
// one way and drops, on the receiver's leg only (both directions), by a
// seeded pattern keyed on the medium, the sequence number and how often that
// number has crossed the leg. The sender's caches are filled as its send
// chains would fill them.
//
// Beside it, on the same pattern and delays, models of two published NACK
// generators: NackRequester (default rtt 100 ms, 10 retries, age 10000,
// 1000 numbers, no send delay, 20 ms period, resend after one rtt) and
// NackGenerator (8 retries, 25 ms timer, age 10000, 500 numbers, rtt 100 ms).
// Their senders answer every request from an unbounded history.
//
// Per medium and loss rate: the delivered fraction (first transmission or
// recovered), the recovered share of the lost packets, and the added latency
// of the delivered packets (p50/p95 of arrival minus the loss-free arrival).
// Delivery is taken where the receiving session is handed the packet.
// Deterministic; run with no arguments.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <tuple>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "broadcast_packets.h"
#include "call_fixture.h"
#include "p2p_packets.h"
#include "packet_caches.h"
#include "policy_service.h"
#include "recording_service.h"
#include "udp_socket.h"
#include "zeb_client.h"
#include "zeb_packets.h"

using namespace orvex::rtc;
namespace commons = orvex::commons;
namespace ip = orvex::commons::ip;

namespace {

constexpr uint64_t kOneWayMs = 30;
constexpr uint64_t kRunMs = 60000;
// Time after the last send for the last recoveries.
constexpr uint64_t kTailMs = 3000;
constexpr uint32_t kSeed = 20261213;
constexpr uint32_t kCid = 77;
constexpr uint32_t kSender = 1;
constexpr uint32_t kReceiver = 2;

enum Medium { kAudio = 0, kVideo = 1, kData = 2, kMediaCount = 3 };
const char* const kMediumNames[] = {"audio", "video", "data"};
// Packets a second of each medium.
constexpr uint32_t kRates[] = {50, 30, 20};
constexpr size_t kPayloadBytes[] = {80, 900, 60};

// ---- the drop pattern ----

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Direction 0: towards the receiver (media and answers); 1: its requests.
class DropPattern {
public:
    explicit DropPattern(double rate) : rate_(rate) {}
    // Whether the crossing of `key` (a sequence number) in this direction is lost.
    bool drop(int direction, int medium, uint32_t key) {
        const uint32_t crossing = crossings_[{direction, medium, key}]++;
        const uint64_t h = mix(mix(mix(kSeed ^ (uint64_t(direction) << 8) ^ uint64_t(medium)) ^ key) ^ crossing);
        return double(h >> 11) * 0x1.0p-53 < rate_;
    }

private:
    double rate_;
    std::map<std::tuple<int, int, uint32_t>, uint32_t> crossings_;
};

// ---- results ----

struct Outcome {
    uint32_t sent = 0;
    uint32_t firstLost = 0;
    uint32_t delivered = 0;
    uint32_t recovered = 0;
    std::vector<uint64_t> added;  // per delivered packet

    double fraction() const { return sent ? double(delivered) / sent : 0; }
    double recoveredShare() const { return firstLost ? double(recovered) / firstLost : 0; }
    static uint64_t percentile(std::vector<uint64_t> values, double p) {
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
    }
    uint64_t percentile(double p) const { return percentile(added, p); }
    // Over the recovered packets alone.
    uint64_t recoveredPercentile(double p) const {
        std::vector<uint64_t> late;
        for (uint64_t a : added) {
            if (a > 0) late.push_back(a);
        }
        return percentile(late, p);
    }
};

// Send times of a medium: packet n leaves at n * 1000 / rate ms.
uint64_t sendTime(int medium, uint32_t n) { return uint64_t(n) * 1000 / kRates[medium]; }
uint32_t packetsOf(int medium) { return uint32_t(kRunMs * kRates[medium] / 1000); }

// ---- the reference models ----

struct ModelParams {
    uint64_t rttMs;
    uint32_t maxRetries;
    uint64_t periodMs;
    size_t maxPackets;
    uint32_t maxAge;
};
constexpr ModelParams kRequester{100, 10, 20, 1000, 10000};
constexpr ModelParams kGenerator{100, 8, 25, 500, 10000};

// An event simulation of one medium: arrivals, a receiver that lists the
// numbers missing below the highest seen and asks for them at once, then
// again one rtt after each request, on its period, up to the retries.
Outcome runModel(const ModelParams& m, int medium, double rate) {
    DropPattern pattern(rate);
    Outcome out;
    const uint32_t count = packetsOf(medium);
    out.sent = count;
    // Events: (time, order, kind, seq list). Kinds: 0 arrival of a packet, 1 arrival of a request at the sender.
    struct Event {
        uint64_t at;
        uint64_t order;
        int kind;
        std::vector<uint32_t> seqs;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
    uint64_t order = 0;
    for (uint32_t n = 0; n < count; ++n) {
        if (pattern.drop(0, medium, n)) {
            ++out.firstLost;
            continue;
        }
        events.push({sendTime(medium, n) + kOneWayMs, order++, 0, {n}});
    }
    struct Nack {
        uint64_t sentAt = 0;
        uint32_t retries = 0;
    };
    std::map<uint32_t, Nack> nacks;
    std::set<uint32_t> arrived;
    int64_t highest = -1;
    auto request = [&](uint64_t now, const std::vector<uint32_t>& seqs) {
        if (seqs.empty()) return;
        // One request message; keyed on its first number like the session's.
        if (pattern.drop(1, medium, seqs.front())) return;
        events.push({now + kOneWayMs, order++, 1, seqs});
    };
    auto sendDue = [&](uint64_t now, bool onlyNew) {
        std::vector<uint32_t> batch;
        for (auto it = nacks.begin(); it != nacks.end();) {
            Nack& n = it->second;
            const bool due = onlyNew ? n.sentAt == 0 && n.retries == 0 : now >= n.sentAt + m.rttMs;
            if (due) {
                batch.push_back(it->first);
                n.sentAt = now;
                if (++n.retries >= m.maxRetries) {
                    it = nacks.erase(it);
                    continue;
                }
            }
            ++it;
        }
        request(now, batch);
    };
    const uint64_t end = kRunMs + kTailMs;
    for (uint64_t tick = m.periodMs; tick <= end || !events.empty();) {
        const bool eventFirst = !events.empty() && events.top().at <= tick;
        if (!eventFirst) {
            if (tick > end) break;
            sendDue(tick, false);
            tick += m.periodMs;
            continue;
        }
        Event e = events.top();
        events.pop();
        if (e.kind == 1) {
            // The sender answers each number; the answer crosses the receiver's leg.
            for (uint32_t seq : e.seqs) {
                if (!pattern.drop(0, medium, seq)) events.push({e.at + kOneWayMs, order++, 0, {seq}});
            }
            continue;
        }
        const uint32_t seq = e.seqs.front();
        if (!arrived.insert(seq).second) continue;
        ++out.delivered;
        const uint64_t ideal = sendTime(medium, seq) + kOneWayMs;
        out.added.push_back(e.at - ideal);
        if (e.at > ideal) ++out.recovered;
        nacks.erase(seq);
        if (int64_t(seq) > highest) {
            for (int64_t s = highest + 1; s < int64_t(seq); ++s) nacks[uint32_t(s)] = Nack{};
            highest = seq;
            while (!nacks.empty() && (nacks.size() > m.maxPackets || uint32_t(highest) - nacks.begin()->first > m.maxAge)) {
                nacks.erase(nacks.begin());
            }
            sendDue(e.at, true);
        }
    }
    return out;
}

// ---- the sessions and the forwarder ----

struct Captured {
    int from;  // 0 sender, 1 receiver (by the relay port it was sent to)
    std::string bytes;
};
std::vector<Captured>* g_captured = nullptr;
constexpr uint16_t kRelayPorts[] = {9001, 9002};

ssize_t captureSendto(int, const void* data, size_t length, int, const sockaddr* to, socklen_t) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(to);
    const uint16_t port = ntohs(in->sin_port);
    if (g_captured) g_captured->push_back({port == kRelayPorts[1] ? 1 : 0, std::string(static_cast<const char*>(data), length)});
    return ssize_t(length);
}

uint16_t uriOf(const std::string& b) { return uint16_t(uint8_t(b[4]) | uint8_t(b[5]) << 8); }

template <class P>
P read(const std::string& bytes) {
    P p;
    commons::unpacker u(bytes.data(), bytes.size());
    u.set_position(2);
    p.unmarshall(u);
    return p;
}

std::string packed(commons::packet& p) {
    commons::packer w;
    p.pack(w);
    return w.str();
}

struct Side {
    explicit Side(commons::manual_clock* shared) : f(shared) {}
    CallFixture f;
    std::unique_ptr<ZebClient> client;
    ip::sockaddr_t relay;
};

class SessionRun {
public:
    SessionRun(double rate, const std::set<int>& media) : pattern_(rate), media_(media) {
        saved_ = commons::udp_calls();
        commons::udp_calls().sendto = &captureSendto;
        g_captured = &captured_;
        sides_[0] = std::make_unique<Side>(nullptr);
        sides_[1] = std::make_unique<Side>(&sides_[0]->f.clock);
        for (int i = 0; i < 2; ++i) {
            Side& s = *sides_[i];
            s.f.set("{\"rtc.channel_profile\":1,\"rtc.video.enabled\":true}");
            s.f.begin(kCallInCall, i == 0 ? kSender : kReceiver, kCid, false);
            s.client = std::make_unique<ZebClient>(s.f.call.get(), 0);
            s.relay = ip::to_address("127.0.0.61", kRelayPorts[i]);
            s.client->join(s.relay, "ticket", 3);
            PLoginZebRes_v2Holder reply;
            deliver(i, packed(reply.packet));
        }
        sides_[1]->f.peers().onlinePeer(kSender);
        sides_[1]->f.call->channelJoinedSignal(0);  // starts the peer table's data-stream NAK timer
        sides_[1]->f.zeb().rtt = uint16_t(2 * kOneWayMs);
        sides_[0]->f.manager().composeDataStreamSendChain();
        captured_.clear();
    }
    ~SessionRun() {
        for (auto& s : sides_) s->client.reset();
        sides_[1].reset();
        sides_[0].reset();
        g_captured = nullptr;
        commons::udp_calls() = saved_;
    }

    void run() {
        Side& a = *sides_[0];
        Side& b = *sides_[1];
        uint32_t next[kMediaCount] = {0, 0, 0};
        size_t zebCursor = 0;
        for (uint64_t t = 0; t <= kRunMs + kTailMs; ++t) {
            now_ = t;
            for (int m = 0; m < kMediaCount; ++m) {
                if (!media_.count(m)) continue;
                while (next[m] < packetsOf(m) && sendTime(m, next[m]) <= t) send(m, next[m]++);
            }
            route();
            // The receiver's video requests and data-stream NAKs reach its controller; they go out on its session.
            auto& sends = b.f.zeb().sends;
            for (; zebCursor < sends.size(); ++zebCursor) {
                auto& s = sends[zebCursor];
                if (s.kind == RecordingZebController::SendKind::VideoRexfer) {
                    std::vector<uint16_t> seqs;
                    for (size_t k = 0; k + 1 < s.packet.payload.size(); k += 2) {
                        seqs.push_back(uint16_t(s.packet.payload[k] | s.packet.payload[k + 1] << 8));
                    }
                    b.client->requestVideoRexfer(s.packet.uid, int(s.packet.seq), seqs);
                } else if (s.kind == RecordingZebController::SendKind::Packet) {
                    b.client->sendPacket(s.bytes);
                }
            }
            route();
            while (!queue_.empty() && queue_.begin()->first.first <= t) {
                auto item = std::move(queue_.begin()->second);
                queue_.erase(queue_.begin());
                if (item.to == 1 && item.medium >= 0) {
                    const uint32_t seq = item.seq;
                    auto& got = arrivals_[item.medium];
                    if (!got.count(seq)) got[seq] = t;
                }
                deliver(item.to, item.bytes);
            }
            route();
            a.f.clock.advance(1);
            event_base_loop(a.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
            event_base_loop(b.f.context->eventEngine()->base(), EVLOOP_NONBLOCK);
        }
    }

    Outcome outcome(int m) {
        Outcome out;
        out.sent = packetsOf(m);
        out.firstLost = firstLost_[m];
        for (auto& [seq, at] : arrivals_[m]) {
            const uint64_t ideal = sendTime(m, seq) + kOneWayMs;
            ++out.delivered;
            out.added.push_back(at - ideal);
            if (at > ideal) ++out.recovered;
        }
        return out;
    }

private:
    struct PLoginZebRes_v2Holder {
        protocol::PLoginZebRes_v2 packet;
    };
    struct Item {
        int to;
        int medium;
        uint32_t seq;
        std::string bytes;
    };

    void send(int m, uint32_t n) {
        Side& a = *sides_[0];
        std::vector<uint8_t> payload(kPayloadBytes[m], uint8_t(n));
        if (m == kAudio) {
            audio_packet_t p;
            p.uid = 0;
            p.seq = n & 0xFFFF;
            p.ts = now_;
            p.length = uint32_t(payload.size());
            p.payload = std::move(payload);
            p.sourceFlag = 1;
            a.f.manager().audioPacketCache->onAudioPacket(p);
            a.client->sendAudioPacket(p);
        } else if (m == kVideo) {
            video_packet_t p;
            p.seq = n & 0xFFFF;
            p.ts = now_;
            p.length = uint32_t(payload.size());
            p.payload = std::move(payload);
            p.frameWord = n / 3 + 1;
            p.info2 = 3;
            a.f.manager().videoPacketCache->onVideoPacket(p);
            a.client->sendVideoPacket(p);
        } else {
            data_stream_packet_t p;
            p.seq = n + 1;
            p.ts = now_;
            p.streamId = 1;
            p.length = uint32_t(payload.size());
            p.payload = std::move(payload);
            a.f.manager().dataStreamPacketCache->onDataStreamPacket(p);
            a.client->sendStreamMessage(p);
        }
    }

    // Media and answers (from the sender) cross the receiver's leg towards it;
    // requests (from the receiver) cross it towards the sender.
    void route() {
        std::vector<Captured> batch;
        batch.swap(captured_);
        for (auto& c : batch) {
            const uint16_t uri = uriOf(c.bytes);
            int medium = -1;
            uint32_t seq = 0;
            int direction = 0;
            switch (uri) {
                case 38: {  // a ping: the relay answers, so neither session times out
                    auto ping = read<protocol::PPing1_v3>(c.bytes);
                    protocol::PPong1_v3 pong;
                    pong.uid = ping.uid;
                    pong.seq = ping.seq;
                    pong.send_time = ping.send_time;
                    pong.server_time = now_;
                    queue(c.from, -1, 0, packed(pong), 2 * kOneWayMs);
                    continue;
                }
                case 25:
                    medium = kAudio;
                    seq = read<protocol::PAudioData_v2>(c.bytes).seq;
                    break;
                case 27:
                    medium = kAudio;
                    seq = read<protocol::PAudioRexferRes_v2>(c.bytes).seq;
                    break;
                case 103:
                case 105:
                    medium = kVideo;
                    seq = read<protocol::PVideoRexferRes_v3>(c.bytes).seq;
                    break;
                case 119:
                    medium = kData;
                    seq = read<protocol::PStreamMessage>(c.bytes).seq - 1;
                    break;
                case 121:
                    medium = kData;
                    seq = read<protocol::PStreamMessageRexferred>(c.bytes).seq - 1;
                    break;
                case 26:
                case 104: {
                    direction = 1;
                    medium = uri == 26 ? kAudio : kVideo;
                    auto r = read<protocol::PAudioRexferReq_v2>(c.bytes);
                    seq = r.seqs.empty() ? 0 : *r.seqs.begin();
                    break;
                }
                case 120: {
                    direction = 1;
                    medium = kData;
                    auto r = read<protocol::PStreamMessageNak>(c.bytes);
                    seq = r.seqs.empty() ? 0 : r.seqs.front() - 1;
                    break;
                }
                default:
                    continue;  // login, pong echo, subscriptions, reports: the relay's own business
            }
            if (direction == 0 && c.from != 0) continue;
            if (direction == 1 && c.from != 1) continue;
            const bool firstCrossing = direction == 0 && (uri == 25 || uri == 103 || uri == 119);
            if (pattern_.drop(direction, medium, seq)) {
                if (firstCrossing) ++firstLost_[medium];
                continue;
            }
            queue(direction == 0 ? 1 : 0, direction == 0 ? medium : -1, seq, std::move(c.bytes), kOneWayMs);
        }
    }

    void queue(int to, int medium, uint32_t seq, std::string bytes, uint64_t delay) {
        queue_.emplace(std::make_pair(now_ + delay, order_++), Item{to, medium, seq, std::move(bytes)});
    }

    void deliver(int to, const std::string& bytes) {
        Side& s = *sides_[to];
        s.f.context->traffic().last_received_size = uint16_t(bytes.size() + 28);
        commons::unpacker reader(bytes.data(), bytes.size());
        reader.set_position(2);
        const uint16_t service = uint16_t(uint8_t(bytes[2]) | uint8_t(bytes[3]) << 8);
        s.client->onDatagram(s.relay, reader, service, uriOf(bytes));
    }

    DropPattern pattern_;
    std::set<int> media_;
    commons::udp_system_calls saved_{};
    std::vector<Captured> captured_;
    std::unique_ptr<Side> sides_[2];
    std::map<std::pair<uint64_t, uint64_t>, Item> queue_;
    uint64_t order_ = 0;
    uint64_t now_ = 0;
    uint32_t firstLost_[kMediaCount] = {0, 0, 0};
    std::map<uint32_t, uint64_t> arrivals_[kMediaCount];
};

void row(const char* who, const Outcome& o, double reference) {
    using ull = unsigned long long;
    std::printf(
        "  %-10s delivered %.4f (x%.3f)  recovered %5.1f%% of %4u lost  added p50 %4llu p95 %4llu ms"
        "  (recovered ones p50 %4llu p95 %4llu ms)\n",
        who, o.fraction(), reference > 0 ? o.fraction() / reference : 0.0, 100.0 * o.recoveredShare(), o.firstLost,
        ull(o.percentile(0.5)), ull(o.percentile(0.95)), ull(o.recoveredPercentile(0.5)), ull(o.recoveredPercentile(0.95)));
}

}  // namespace

int main() {
    setPolicyServiceFactory([](CallContext& call, bool localOverride) { return PolicyService::idle(call, localOverride); });
    setRecordingServiceFactory([](CallContext& call) { return RecordingService::idle(call); });
    commons::set_log_filter(0);
    std::printf("60 s, %u audio/s, %u video/s, %u data messages/s; 30 ms one way; loss on the receiver's leg\n",
                kRates[kAudio], kRates[kVideo], kRates[kData]);
    for (double rate : {0.05, 0.15, 0.30}) {
        SessionRun run(rate, {kAudio, kVideo, kData});
        run.run();
        for (int m = 0; m < kMediaCount; ++m) {
            Outcome requester = runModel(kRequester, m, rate);
            Outcome generator = runModel(kGenerator, m, rate);
            Outcome session = run.outcome(m);
            std::printf("%s at %.0f%% loss\n", kMediumNames[m], rate * 100);
            const double reference = requester.fraction();
            row("session", session, reference);
            row("requester", requester, reference);
            row("generator", generator, reference);
        }
    }
    return 0;
}
