#pragma once
// The SDK's client-side TCP link: connects to one address through the
// engine's bufferevents, cuts the stream into packets by their 16-bit length
// word, sends packets or raw buffers, and a coarse timer closes a silent link
// and connects again. Lives on the engine's loop thread; takes no locks.
#include <cstdint>
#include <memory>
#include <string>

#include "event_engine.h"
#include "ip_address.h"
#include "packet.h"

namespace orvex::commons {

class tcp_client;

// The user of a tcp_client; it must outlive the client. The client may be
// destroyed from inside any of these calls.
class tcp_client_listener {
public:
    virtual ~tcp_client_listener() = default;
    // The attempt succeeded (true), failed, or the time-out rule closed the link.
    virtual void on_connect(tcp_client* client, bool connected) = 0;
    // One complete packet; the reader stands after the length word and is
    // valid only during the call.
    virtual void on_packet(tcp_client* client, unpacker& reader, uint16_t service, uint16_t uri) = 0;
    // A keep-alive opportunity on a connected link.
    virtual void on_keep_alive(tcp_client* client) = 0;
    // The established link ended (end of stream, socket error, broken stream).
    virtual void on_error(tcp_client* client) = 0;
};

class tcp_client : public connect_listener, public tcp_listener {
public:
    static constexpr uint64_t kTimerPeriodMs = 500000;
    static constexpr uint32_t kIdleTimeoutSeconds = 10;
    static constexpr uint32_t kKeepAliveSeconds = 3;
    // IP and TCP headers, counted with every packet in the traffic record.
    static constexpr uint32_t kPacketOverheadBytes = 40;
    static constexpr size_t kReceiveBufferBytes = 65536;

    enum status_t : uint32_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

    // Does not connect. `check_timeout` lets the timer close a silent link.
    tcp_client(event_engine* engine, const ip::sockaddr_t& remote, tcp_client_listener* listener, bool check_timeout);
    ~tcp_client() override;
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    // Starts connecting; true also when already connecting or connected.
    // False when the attempt could not start.
    bool connect();
    // Drops the connection without telling the listener; stops reconnecting.
    void close();
    bool is_closed() const { return connection_ == nullptr; }
    bool is_connected() const { return status_ == kConnected; }
    uint32_t status() const { return status_; }

    // 0, or kSendFailed when not connected or the write failed.
    int send_message(packet& p);
    int send_buffer(const char* data, int size);

    const ip::sockaddr_t& remote() const { return remote_; }
    std::string remote_address() const;
    std::string remote_ip() const;
    uint16_t remote_port() const;

    // Engine callbacks.
    void on_connect_event(bufferevent* connection, short events) override;
    void on_read(bufferevent* connection) override;
    void on_event(bufferevent* connection, short events) override;

private:
    void on_timer();
    void drop_connection();
    static uint32_t now_s();

    event_engine* engine_;
    std::unique_ptr<uint8_t[]> receive_buffer_;
    std::unique_ptr<timer> timer_;
    ip::sockaddr_t remote_;
    bufferevent* connection_ = nullptr;
    uint32_t last_activity_ = 0;
    uint32_t status_ = kIdle;
    uint32_t last_keep_alive_ = 0;
    tcp_client_listener* listener_;
    bool stopped_ = true;
    uint32_t timeout_ = kIdleTimeoutSeconds;
    bool check_timeout_;
    // False once destroyed: a callback that called the listener, which may
    // destroy this client, checks it before touching anything more.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvex::commons
