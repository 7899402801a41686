#pragma once
// The channel-lookup client: asks lookup servers (its UlnoServerPool) which
// media servers serve a channel (create-channel jobs, on a join) or which
// media servers exist (list jobs, for the echo test and the last-mile probe).
// Up to three requests are in flight over UDP, one TCP link beside them in
// the normal link state; a 1000 ms timer takes back requests silent for
// 2000 ms and tops the requests up until one server answers successfully.
// Every answer, refusal and time-out is published as an UlnoEventData on the
// call's lookup-result signal.
//
// Lives on the engine thread with its call context; may be destroyed inside
// any of its own events.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_commands.h"
#include "ip_address.h"
#include "packet.h"
#include "sigslot.h"
#include "tcp_client.h"
#include "transport_records.h"
#include "udp_server.h"
#include "ulno_packets.h"
#include "ulno_server_pool.h"

namespace orvex::commons {
class timer;
}

namespace orvex::rtc {

class CallContext;
class DnsRequest;

// The call context's signals a client is given; each may be null.
struct UlnoClientSignals {
    sigslot::signal<const protocol::CmdJoinChannel&>* joinChannelSignal = nullptr;
    sigslot::signal<>* lookupRequestSignal = nullptr;
    sigslot::signal<const signal::UlnoEventData&>* ulnoEventSignal = nullptr;
    sigslot::signal<>* testLookupSignal = nullptr;
    // (IPv6-only state changed, old network type, new network type)
    sigslot::signal<bool, int, int>* networkChangedSignal = nullptr;
};

class UlnoClient final : public sigslot::has_slots<>, public commons::tcp_client_listener {
public:
    static constexpr uint64_t kJobPeriodMs = 1000;
    static constexpr uint32_t kRequestTimeoutMs = 2000;
    static constexpr int kInFlightLost = 1;
    static constexpr int kInFlightNormal = 3;
    static constexpr uint16_t kListServerPort = 5888;

    UlnoClient(CallContext* context, const UlnoClientSignals& signals);
    ~UlnoClient() override;
    UlnoClient(const UlnoClient&) = delete;
    UlnoClient& operator=(const UlnoClient&) = delete;

    // Slots.
    void lookupChannel(const protocol::CmdJoinChannel& command);
    void relookup();
    void startZebListJob();
    void onNetworkChange(bool familyChanged, int oldType, int newType);
    // Back to the built-in servers (or the configured ones); restarts an
    // ended job.
    void reset();
    // The sink of "rtc.renew_channel_key": later requests carry the new key.
    void renewChannelKey(const std::string& key);

    // State as tests and the owner read it.
    bool pending() const { return pending_; }
    bool createMode() const { return createMode_; }
    uint32_t uid() const { return uid_; }
    const std::string& key() const { return key_; }
    UlnoServerPool& pool() { return pool_; }
    commons::tcp_client* tcpLink() const { return tcpLink_.get(); }
    const commons::udp_server* udp() const { return udp_.get(); }
    bool timerRunning() const { return timer_ != nullptr; }
    bool dnsPending() const { return dnsRequest_ != nullptr; }

    // tcp_client_listener.
    void on_connect(commons::tcp_client* link, bool connected) override;
    void on_packet(commons::tcp_client* link, commons::unpacker& reader, uint16_t service, uint16_t uri) override;
    void on_keep_alive(commons::tcp_client* link) override;
    void on_error(commons::tcp_client* link) override;

private:
    enum class Kind { kCreate, kList };

    void initServers();
    void onDnsResolved(int error, const std::vector<std::string>& addresses);
    void restartIfIdle();
    int runJob(Kind kind);
    int createChannel();
    int requestZebList();
    void ensureTimer(Kind kind);
    int selectServer(commons::ip::sockaddr_t& address, bool preferIpv4);
    int sendCreateChannel(int version, const commons::ip::sockaddr_t* to);
    int sendGetZeb(int version, const commons::ip::sockaddr_t* to);
    void onTimer(Kind kind);
    void onUdpPacket(const commons::ip::sockaddr_t& from, commons::unpacker& reader, uint16_t service, uint16_t uri);

    void onCreateChannelResV3(protocol::PCreateChannelAndGetAddrs_Res_v3& reply, const commons::ip::sockaddr_t* from,
                              bool viaUdp);
    void onCreateChannelResV4(protocol::PCreateChannelAndGetAddrs_Res_v4& reply, const commons::ip::sockaddr_t* from,
                              bool viaUdp);
    void onGetZebResV1(protocol::PGetZeb_Res_v1& reply, const commons::ip::sockaddr_t* from, bool viaUdp);
    void onGetZebResV2(protocol::PGetZeb_Res_v2& reply, const commons::ip::sockaddr_t* from, bool viaUdp);

    struct CreateReply {
        uint32_t code = 0;
        uint32_t cid = 0;
        uint32_t uid = 0;
        uint64_t serverTs = 0;
        const std::map<std::string, std::string>* detail = nullptr;
    };
    void handleCreateChannelResult(const CreateReply& reply, std::vector<signal::ZebServerAddress> servers,
                                   commons::ip::sockaddr_t from, bool viaUdp);
    void handleZebList(uint32_t code, const std::vector<commons::address_info_v2>& servers,
                       commons::ip::sockaddr_t from, bool viaUdp);
    // The configured "rtc.zeb_list" servers with `port`; empty when none qualifies.
    std::vector<signal::ZebServerAddress> configuredZebServers(uint16_t port) const;
    // Emits; false when this client went away inside the emission.
    bool emit(const signal::UlnoEventData& event);
    uint32_t sinceJoin() const;

    CallContext* context_;
    UlnoClientSignals signals_;
    UlnoServerPool pool_;
    commons::event_dispatcher dispatcher_;
    std::unique_ptr<commons::udp_server> udp_;
    std::unique_ptr<commons::tcp_client> tcpLink_;
    std::unique_ptr<commons::timer> timer_;
    std::unique_ptr<DnsRequest> dnsRequest_;
    std::string key_;
    std::string channel_;
    std::string info_;
    uint32_t uid_ = 0;
    uint32_t successCount_ = 0;
    uint64_t jobStart_ = 0;
    bool pending_ = false;
    bool createMode_ = true;
    // False once destroyed; checked after every emission.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvex::rtc
