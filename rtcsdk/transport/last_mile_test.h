#pragma once
// The last-mile probe: finds a media server through its own channel-lookup
// client (a media-server list job), sends it an echo request every 100 ms on
// its own UDP socket, and every 2000 ms turns one evaluated second of echoes
// into a quality from 1 (excellent) to 6 (down) for the application.
//
// Lives on the engine thread with its call context, which makes it while the
// network test is on and no call runs.
#include <cstdint>
#include <memory>

#include "ip_address.h"
#include "packet.h"
#include "receive_stat.h"
#include "sigslot.h"

namespace orvex::commons {
class timer;
class udp_server;
}  // namespace orvex::commons

namespace orvex::rtc {

class CallContext;
class UlnoClient;
namespace protocol {
struct PPongET;
}
namespace signal {
struct UlnoEventData;
}

class LastMileTest : public sigslot::has_slots<> {
public:
    // What a report says while nothing could be measured (no socket yet).
    static constexpr uint32_t kUnknownQuality = 6;
    static constexpr uint64_t kPingPeriodMs = 100;
    static constexpr uint64_t kReportPeriodMs = 2000;
    static constexpr uint32_t kDeferMs = 2000;
    static constexpr uint32_t kEvaluatedMs = 1000;
    // Pinging with no echo for this long is a path that is down.
    static constexpr uint64_t kSilentMs = kDeferMs + kEvaluatedMs;

    explicit LastMileTest(CallContext& context);
    virtual ~LastMileTest();
    LastMileTest(const LastMileTest&) = delete;
    LastMileTest& operator=(const LastMileTest&) = delete;

    // The last quality reported: 0 before the first report, then 1 to 6.
    uint32_t quality() const { return quality_; }
    // The result word the call report keeps beside the quality; the probe
    // never measures it.
    uint32_t resultWord() const { return resultWord_; }
    // SDK ms of the last report, 0 before.
    uint64_t reportTime() const { return reportTime_; }

    // The report tick: 6 (and a socket when none is open) while nothing is
    // pinged or no echo came for kSilentMs, else the quality of the evaluated
    // second, when there is one.
    void reportQuality();

    // The quality of a second with `lostPercent` of the echoes late beyond
    // 800 ms or missing and a 95th-percentile jitter of `jitterMs`.
    static uint32_t qualityFor(uint32_t lostPercent, uint32_t jitterMs);

    // The socket's receive handler (tests hand datagrams in here).
    void onDatagram(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service, uint16_t uri);

    // State as tests read it.
    bool running() const { return running_; }
    bool socketOpen() const;
    const commons::ip::sockaddr_t& server() const { return server_; }
    uint32_t nextSeq() const { return nextSeq_; }

private:
    void onLookupResult(const signal::UlnoEventData& event);
    void onNetworkChanged(bool ipv6OnlyChanged, int oldType, int newType);
    void onPong(protocol::PPongET& pong);
    void onPing();
    // Opens the socket when closed; false (logged) when it cannot be bound.
    bool openSocket();
    void start();
    void report(uint32_t quality);

    CallContext& context_;
    std::unique_ptr<commons::udp_server> udp_;  // null without an engine context
    commons::event_dispatcher dispatcher_;
    std::unique_ptr<UlnoClient> lookup_;
    bool running_ = false;
    uint32_t quality_ = 0;
    uint32_t resultWord_ = 0xFFFFFFFFu;
    uint64_t reportTime_ = 0;
    std::unique_ptr<commons::timer> pingTimer_;
    std::unique_ptr<commons::timer> reportTimer_;
    ReceiveStat<uint16_t> stats_;
    uint32_t nextSeq_ = 0;
    commons::ip::sockaddr_t server_;
    uint64_t lastEchoMs_ = 0;  // the last pong, or the start of pinging when later
};

}  // namespace orvex::rtc
