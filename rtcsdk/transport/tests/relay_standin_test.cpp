// The relay stand-in (testing/rtc/relay_server.py) and the impairment proxy
// (testing/rtc/impair_proxy.py), driven over plain sockets with the SDK's own
// packet classes, so the stand-ins are held against the SDK's packers too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broadcast_packets.h"
#include "p2p_packets.h"
#include "packet.h"
#include "rtc_standin.h"
#include "zeb_packets.h"

using namespace orvex::rtc::protocol;
namespace commons = orvex::commons;

namespace {

// The relay's addresses (a cluster of two) and the proxy's.
constexpr const char* kRelay = "127.0.0.51";
constexpr const char* kRelay2 = "127.0.0.53";
constexpr const char* kProxy = "127.0.0.52";
constexpr const char* kSecret = "rtc-stand-in-secret";

std::string packed(commons::packet& p) {
    commons::packer out;
    p.pack(out);
    return out.str();
}

uint16_t uriOf(const std::string& data) {
    return data.size() < 6 ? 0 : uint16_t(uint8_t(data[4]) | (uint8_t(data[5]) << 8));
}

template <class T>
T unpacked(const std::string& data) {
    T p;
    commons::unpacker u(data.data(), data.size());
    u.set_position(2);
    p.unmarshall(u);
    EXPECT_FALSE(u.failed()) << "uri " << uriOf(data);
    return p;
}

// The lookup stand-in's ticket: "cid:uid:" and the hex HMAC-SHA256 of "cid:uid".
std::string ticketFor(uint32_t cid, uint32_t uid) {
    const std::string subject = std::to_string(cid) + ":" + std::to_string(uid);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), kSecret, int(std::strlen(kSecret)), reinterpret_cast<const unsigned char*>(subject.data()),
         subject.size(), mac, &size);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", mac[i]);
        hex += byte;
    }
    return subject + ":" + hex;
}

// A stand-in's counters: its answer to "stats".
Json::Value statsOf(RtcStandIn& standIn) {
    EXPECT_TRUE(standIn.control("stats", nullptr));
    for (auto it = standIn.records.rbegin(); it != standIn.records.rend(); ++it) {
        if ((*it)["event"] == "stats") return *it;
    }
    return {};
}

// One UDP socket on a loopback address, standing for a client or a server.
class Udp {
public:
    explicit Udp(const char* address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t size = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    int port() const { return port_; }

    void send(const std::string& data, const char* address, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
                  ssize_t(data.size()));
    }
    void send(commons::packet& p, const char* address, int port) { send(packed(p), address, port); }

    // Sends to the sender of the last datagram received.
    void answer(const std::string& data) {
        ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&last_), sizeof(last_)),
                  ssize_t(data.size()));
    }

    // The next datagram (its sender's address in `from`), or nothing within the time.
    std::optional<std::string> receive(std::string* from = nullptr, int timeoutMs = 20000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[65536];
        sockaddr_in a{};
        socklen_t size = sizeof(a);
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&a), &size);
        if (n < 0) return std::nullopt;
        last_ = a;
        if (from) {
            char text[INET_ADDRSTRLEN];
            *from = ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        }
        return std::string(buffer, size_t(n));
    }

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in last_{};
};

// A user of the relay: a socket that logs in on one of its addresses.
struct User {
    User(uint32_t cid_, uint32_t uid_, const char* relay_, int port_) : cid(cid_), uid(uid_), relay(relay_), port(port_) {}

    uint32_t login(const std::string& ticket, std::map<uint32_t, std::string> properties = {}) {
        PLoginZeb_v5 p;
        p.cid = cid;
        p.uid = uid;
        p.proto = 4;
        p.properties = std::move(properties);
        p.ticket = ticket;
        socket.send(p, relay, port);
        auto reply = socket.receive();
        EXPECT_TRUE(reply && uriOf(*reply) == PLoginZebRes_v2::kUri);
        return reply ? unpacked<PLoginZebRes_v2>(*reply).res : 9999;
    }
    void send(commons::packet& p) { socket.send(p, relay, port); }
    void audio(uint16_t seq, std::vector<uint8_t> payload = {1, 2, 3}) {
        PAudioData_v2 a;
        a.cid = cid;
        a.uid = uid;
        a.seq = seq;
        a.length = uint16_t(payload.size() + 7);
        a.payload = std::move(payload);
        send(a);
    }
    PPong1_v3 ping(uint16_t seq) {
        PPing1_v3 p;
        p.cid = cid;
        p.uid = uid;
        p.seq = seq;
        p.tx = 77;
        p.send_time = 123456789;
        send(p);
        return next<PPong1_v3>();
    }
    // The next datagram, which must be a T.
    template <class T>
    T next(std::string* from = nullptr) {
        auto data = socket.receive(from);
        EXPECT_TRUE(data) << "nothing for uid " << uid;
        if (!data) return T{};
        EXPECT_EQ(uriOf(*data), T().uri);
        return unpacked<T>(*data);
    }

    uint32_t cid, uid;
    const char* relay;
    int port;
    Udp socket{kRelay};
};

class RelayStandInTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--address", kRelay, "--address", kRelay2, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        relay = std::make_unique<RtcStandIn>(RELAY_SERVER, args);
        ASSERT_GT(relay->port(), 0);
    }
    std::unique_ptr<User> user(uint32_t cid, uint32_t uid, const char* address = kRelay, bool login = true) {
        auto u = std::make_unique<User>(cid, uid, address, relay->port());
        if (login) {
            EXPECT_EQ(u->login(ticketFor(cid, uid)), 0u);
        }
        return u;
    }
    Json::Value stats() { return statsOf(*relay); }

    std::unique_ptr<RtcStandIn> relay;
};

TEST_F(RelayStandInTest, LoginTakesTheLookupTicketAndRecordsTheProperties) {
    start();
    ASSERT_TRUE(relay->control("refuse 9 17", nullptr));
    struct Case {
        uint32_t cid, uid;
        std::string ticket;
        uint32_t res;
    } cases[] = {
        {7, 1, ticketFor(7, 1), 0},           // the lookup's ticket
        {7, 2, ticketFor(7, 3), 2},           // another user's
        {7, 4, "", 2},                        // none
        {0xFFFFFFFF, 5, "", 0},               // the echo test needs none
        {0xFFFFFFFF, 6, ticketFor(7, 6), 2},  // but a wrong one is still wrong
        {7, 9, ticketFor(7, 9), 17},          // refused by a control line
    };
    for (const auto& c : cases) {
        User u(c.cid, c.uid, kRelay, relay->port());
        EXPECT_EQ(u.login(c.ticket, {{1, "1.6.2"}, {14, "room one"}}), c.res) << c.uid;
    }
    Json::Value record;
    ASSERT_TRUE(relay->waitFor([](const Json::Value& r) { return r["event"] == "datagram" && r["uid"] == 1; },
                               record, nullptr));
    EXPECT_EQ(record["uri"], 68);
    EXPECT_EQ(record["relay"][0], kRelay);
    EXPECT_EQ(record["login"]["properties"]["1"], "1.6.2");
    EXPECT_EQ(record["login"]["properties"]["14"], "room one");
    EXPECT_EQ(record["login"]["ticket"], ticketFor(7, 1));

    // A refused user is taken again after "accept"; --open takes any ticket.
    ASSERT_TRUE(relay->control("accept 9", nullptr));
    EXPECT_EQ(user(7, 9, kRelay, false)->login(ticketFor(7, 9)), 0u);
    relay.reset();
    start({"--open"});
    EXPECT_EQ(user(7, 2, kRelay, false)->login("anything"), 0u);
}

TEST_F(RelayStandInTest, ForwardsWithinTheChannelAndRoutesRequestsToTheirSource) {
    start();
    auto a = user(7, 1);
    auto b = user(7, 2, kRelay2);  // the same channel through the cluster's other address
    auto c = user(7, 3);
    auto d = user(8, 4);  // another channel
    User stranger(7, 5, kRelay, relay->port());

    a->audio(10, {9, 8, 7});
    std::string from;
    auto got = b->next<PAudioData_v2>(&from);
    EXPECT_EQ(got.uid, 1u);
    EXPECT_EQ(got.seq, 10);
    EXPECT_EQ(got.payload, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(from, kRelay2) << "each session hears from the address it logged in on";
    EXPECT_EQ(c->next<PAudioData_v2>().seq, 10);
    // The relay handles datagrams in order: had the audio gone to d, d's pong would come second.
    EXPECT_EQ(d->ping(1).delays.size(), 0u);
    stranger.audio(11);  // not logged in: recorded, not forwarded

    auto pong = a->ping(2);
    EXPECT_EQ(pong.seq, 2);
    EXPECT_EQ(pong.client_tx, 77u);
    EXPECT_EQ(pong.server_rx, 1u);
    EXPECT_EQ(pong.send_time, 123456789u);
    EXPECT_EQ(pong.delays.size(), 2u);
    EXPECT_EQ(b->ping(3).server_tx, 1u);

    // Requests go to the user named at offset 14 only.
    PAudioRexferReq_v2 audioReq;
    audioReq.cid = 7;
    audioReq.uid = 2;
    audioReq.source_uid = 1;
    audioReq.seqs = {10, 12};
    b->send(audioReq);
    EXPECT_EQ(a->next<PAudioRexferReq_v2>().seqs, (std::set<uint16_t>{10, 12}));
    PVideoRexferReq_v3 videoReq;
    videoReq.cid = 7;
    videoReq.uid = 1;
    videoReq.source_uid = 3;
    videoReq.seqs = {4};
    a->send(videoReq);
    EXPECT_EQ(c->next<PVideoRexferReq_v3>().uid, 1u);
    PStreamMessageNak nak;
    nak.cid = 7;
    nak.uid = 3;
    nak.peer_uid = 2;
    nak.seqs = {5, 6};
    c->send(nak);
    EXPECT_EQ(b->next<PStreamMessageNak>().seqs, (std::vector<uint32_t>{5, 6}));

    // Answered by the relay itself.
    PVideoBitrateReq bitrate;
    bitrate.cid = 7;
    bitrate.uid = 1;
    bitrate.peer_uid = 2;
    bitrate.stream_type = 1;
    a->send(bitrate);
    auto bitrateRes = a->next<PVideoBitrateRes>();
    EXPECT_EQ(bitrateRes.value0, 2u);
    EXPECT_EQ(bitrateRes.value1, 1u);
    PStreamSubscriptionReq subscription;
    subscription.cid = 7;
    subscription.uid = 1;
    subscription.flags = 5;
    a->send(subscription);
    EXPECT_EQ(a->next<PStreamSubscriptionRes>().value1, 5u);
    PPingET echo;
    echo.seq = 3;
    echo.ts = 44;
    stranger.send(echo);  // the last-mile echo needs no session
    EXPECT_EQ(stranger.next<PPongET>().ts, 44);

    // A quit ends c's session: a's next audio reaches b alone.
    PQuitZeb quit;
    quit.cid = 7;
    quit.uid = 3;
    c->send(quit);
    a->audio(13);
    EXPECT_EQ(b->next<PAudioData_v2>().seq, 13);
    auto s = stats();
    ASSERT_EQ(s["sessions"].size(), 3u);
    EXPECT_EQ(s["sessions"][1]["uid"], 2);
    EXPECT_EQ(s["sessions"][1]["tx_audio"], 2);
    EXPECT_EQ(s["counts"]["25"], 3) << "the stranger's audio is counted";
    int strangers = 0;
    for (const auto& r : relay->records) strangers += r["event"] == "dropped" && r["reason"] == "no session";
    EXPECT_EQ(strangers, 1);
}

TEST_F(RelayStandInTest, ControlLinesInjectAndTakeAddressesDown) {
    start();
    auto a = user(7, 1);
    auto b = user(7, 2, kRelay2);

    ASSERT_TRUE(relay->control("inject 29 2 {\"rtc.video.bitrate_limit\":300}", nullptr));
    EXPECT_EQ(b->next<PTestCommand>().command, "{\"rtc.video.bitrate_limit\":300}");
    ASSERT_TRUE(relay->control("inject 100 2 {\"from_uid\": 1, \"stream_type\": 1}", nullptr));
    auto sw = b->next<PVideoSwitchStreamReq>();
    EXPECT_EQ(sw.from_uid, 1u);
    EXPECT_EQ(sw.to_uid, 2u);
    EXPECT_EQ(sw.stream_type, 1u);
    ASSERT_TRUE(relay->control("inject 26 1 {\"seqs\": [9, 3]}", nullptr));
    EXPECT_EQ(a->next<PAudioRexferReq_v2>().seqs, (std::set<uint16_t>{3, 9}));

    // With its address down b hears nothing; logging in on the other address moves it there.
    ASSERT_TRUE(relay->control("down 127.0.0.53", nullptr));
    a->audio(1);
    Json::Value record;
    ASSERT_TRUE(relay->waitFor([](const Json::Value& r) { return r["event"] == "dropped"; }, record, nullptr));
    EXPECT_EQ(record["reason"], "down");
    b->relay = kRelay;
    EXPECT_EQ(b->login(ticketFor(7, 2)), 0u);
    a->audio(2);
    std::string from;
    EXPECT_EQ(b->next<PAudioData_v2>(&from).seq, 2);
    EXPECT_EQ(from, kRelay);
}

TEST_F(RelayStandInTest, RingModeAnswersFromItsOwnCopies) {
    start({"--mode", "ring"});
    auto a = user(7, 1);
    auto b = user(7, 2);
    for (uint16_t seq : {1, 2, 3}) {
        a->audio(seq, {uint8_t(seq), 0xAA});
        EXPECT_EQ(b->next<PAudioData_v2>().seq, seq);
    }
    PAudioRexferReq_v2 req;
    req.cid = 7;
    req.uid = 2;
    req.source_uid = 1;
    req.seqs = {2, 3, 9};
    b->send(req);
    auto first = b->next<PAudioRexferRes_v2>();
    EXPECT_EQ(first.uid, 1u);
    EXPECT_EQ(first.seq, 2);
    EXPECT_EQ(first.payload, (std::vector<uint8_t>{2, 0xAA}));
    EXPECT_EQ(b->next<PAudioRexferRes_v2>().seq, 3);
    // What the relay does not hold is asked of the sender.
    EXPECT_EQ(a->next<PAudioRexferReq_v2>().seqs, (std::set<uint16_t>{9}));
}

TEST_F(RelayStandInTest, RecoverModeAsksTheSenderForGapsAndForwardsTheAnswers) {
    start({"--mode", "recover", "--recover-tries", "2", "--recover-interval-ms", "20"});
    auto a = user(7, 1);
    auto b = user(7, 2);
    for (uint16_t seq : {1, 2, 5}) {
        a->audio(seq);
        EXPECT_EQ(b->next<PAudioData_v2>().seq, seq);
    }
    auto ask = a->next<PAudioRexferReq_v2>();
    EXPECT_EQ(ask.uid, 1u);
    EXPECT_EQ(ask.seqs, (std::set<uint16_t>{3, 4}));

    PAudioRexferRes_v2 answer;
    answer.cid = 7;
    answer.uid = 1;
    answer.seq = 3;
    a->send(answer);
    EXPECT_EQ(b->next<PAudioRexferRes_v2>().seq, 3);
    // Two tries, then the gap is given up; every ask has left by then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stats()["recovering"].size() != 0u) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::vector<std::set<uint16_t>> asks;
    while (auto data = a->socket.receive(nullptr, 0)) asks.push_back(unpacked<PAudioRexferReq_v2>(*data).seqs);
    ASSERT_EQ(asks.size(), 1u) << "one more try";
    EXPECT_TRUE(asks[0].count(4));
    // An answered number is not asked for again (whether the second try left before the answer came
    // depends on the machine; the relay's record tells).
    bool answered = false;
    for (const auto& r : relay->records) {
        if (r["event"] == "datagram" && r["uri"] == 27) answered = true;
        if (answered && r["event"] == "sent" && r["why"] == "recover") {
            EXPECT_EQ(r["fields"]["seqs"].size(), 1u);
        }
    }

    // Video gaps are asked for with 104.
    for (uint16_t seq : {7, 9}) {
        PVideoData3 v;
        v.cid = 7;
        v.uid = 1;
        v.seq = seq;
        a->send(v);
        EXPECT_EQ(b->next<PVideoData3>().seq, seq);
    }
    EXPECT_EQ(a->next<PVideoRexferReq_v3>().seqs, (std::set<uint16_t>{8}));
}

// The proxy between a client and a server socket of the test, at 10 % loss
// upward with seed 1; the extra settings must not move the losses.
std::set<int> proxyDrops(const std::vector<std::string>& extra) {
    Udp server(kRelay);
    Udp client(kProxy);
    std::vector<std::string> args{"--address", kProxy, "--upstream",
                                  std::string(kRelay) + ":" + std::to_string(server.port()), "--seed", "1",
                                  "--loss-up", "0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    RtcStandIn proxy(IMPAIR_PROXY, args);
    EXPECT_GT(proxy.port(), 0);
    EXPECT_EQ(proxy.ready()["seed"], 1);
    // In batches, each taken by the proxy before the next, so no socket buffer overflows.
    constexpr int kCount = 200, kBatch = 25;
    std::set<int> received;
    auto drain = [&] {
        while (auto data = server.receive(nullptr, 0)) received.insert(std::stoi(*data));
    };
    Json::Value stats;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int sent = 0; sent < kCount;) {
        for (int i = 0; i < kBatch; ++i, ++sent) client.send(std::to_string(sent), kProxy, proxy.port());
        do {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the proxy did not take the datagrams";
                return {};
            }
            drain();
            stats = statsOf(proxy)["up"];
        } while (stats["received"].asInt() < sent);
    }
    // Until it has sent what it keeps (held and delayed ones included) and all are here.
    while (stats["sent"].asInt() != kCount - stats["dropped"].asInt() + stats["duplicated"].asInt() ||
           int(received.size()) < kCount - stats["dropped"].asInt()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the proxy did not pass the datagrams on";
            return {};
        }
        drain();
        stats = statsOf(proxy)["up"];
    }
    std::set<int> drops;
    for (const auto& r : proxy.records) {
        if (r["event"] == "drop") drops.insert(r["index"].asInt());
    }
    EXPECT_EQ(int(drops.size()), stats["dropped"].asInt());
    for (int i = 0; i < kCount; ++i) EXPECT_NE(drops.count(i), received.count(i)) << i;
    return drops;
}

TEST(ImpairProxyTest, SeedOneDropsTheSameDatagramsOnEveryRun) {
    const auto first = proxyDrops({});
    EXPECT_GE(first.size(), 8u);
    EXPECT_LE(first.size(), 35u);
    EXPECT_EQ(proxyDrops({}), first);
    EXPECT_EQ(proxyDrops({"--dup-up", "0.3", "--reorder-up", "0.2", "--jitter-up", "5"}), first);
}

// Answers find the client through its upstream socket; "silence" stops both
// directions without counting as loss, "resume" lets them through again.
TEST(ImpairProxyTest, AnswersComeBackAndSilenceStopsBothDirections) {
    Udp server(kRelay);
    Udp client(kProxy);
    RtcStandIn proxy(IMPAIR_PROXY, {"--address", kProxy, "--upstream",
                                    std::string(kRelay) + ":" + std::to_string(server.port())});
    ASSERT_GT(proxy.port(), 0);
    client.send("one", kProxy, proxy.port());
    std::string from;
    EXPECT_EQ(server.receive(&from), "one");
    EXPECT_EQ(from, kProxy);
    server.answer("back");
    EXPECT_EQ(client.receive(&from), "back");
    EXPECT_EQ(from, kProxy);

    ASSERT_TRUE(proxy.control("silence", nullptr));
    client.send("lost", kProxy, proxy.port());
    server.answer("lost too");
    // Both datagrams are counted once the proxy has read them.
    Json::Value stats = statsOf(proxy);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(stats["up"]["silenced"] == 1 && stats["down"]["silenced"] == 1)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        stats = statsOf(proxy);
    }
    EXPECT_EQ(stats["up"]["dropped"], 0);
    ASSERT_TRUE(proxy.control("resume", nullptr));
    client.send("two", kProxy, proxy.port());
    EXPECT_EQ(server.receive(), "two") << "nothing of the silence came through";
    server.answer("back again");
    EXPECT_EQ(client.receive(), "back again");
}

}  // namespace
