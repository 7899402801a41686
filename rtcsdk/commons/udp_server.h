#pragma once
// One UDP socket of the SDK on the engine's loop: received datagrams are
// checked, framed by the packet header and handed to the owner's handler;
// raw buffers and packed packets go out to any address. Each wake-up reads
// what is pending in batches, one system call per batch. Lives on the loop
// thread ("RtcEngineThread").
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_engine.h"
#include "ip_address.h"
#include "packet.h"
#include "udp_socket.h"

namespace orvex::commons {

class udp_server;

// (server, source, reader over the datagram standing after the length word,
// service, uri). The bytes are valid only during the call.
using datagram_handler =
    std::function<void(udp_server*, const ip::sockaddr_t&, unpacker&, uint16_t service, uint16_t uri)>;
// (server, errno of the failed receive).
using udp_error_handler = std::function<void(udp_server*, int)>;

class udp_server {
public:
    static constexpr int kMaxDatagramBytes = 1500;
    // Datagrams read per system call, and batches read per wake-up before the
    // loop serves its other events (it comes back while more are pending).
    static constexpr unsigned kReceiveBatch = 32;
    static constexpr int kReceiveBatchesPerWakeUp = 8;
    // IP and UDP headers, counted with every datagram in the traffic record.
    static constexpr uint32_t kDatagramOverheadBytes = 28;

    // `error_handler` may be empty: a receive error then closes the socket.
    explicit udp_server(event_engine* engine, udp_error_handler error_handler = nullptr);
    ~udp_server();
    udp_server(const udp_server&) = delete;
    udp_server& operator=(const udp_server&) = delete;

    // Binds `family` (2 or 23) at `address` (empty: any) from `first_port`
    // (0: any), trying `tries` ports upward. True when bound and watched.
    bool open(const datagram_handler& handler, int family, const std::string& address, uint16_t first_port,
              int tries);
    // Closes the socket; the server can be opened again.
    void close();
    bool is_open() const { return socket_ != nullptr; }

    // 0 when the datagram left, kSendFailed otherwise.
    int send_buffer(const ip::sockaddr_t* to, const void* data, int length);
    int send_buffer(const ip::sockaddr_t& to, const void* data, int length) { return send_buffer(&to, data, length); }
    // Sends the datagrams to `to` in order, several per system call; each
    // one's result is send_buffer's. The number that left.
    size_t send_buffers(const ip::sockaddr_t& to, outgoing_datagram* datagrams, size_t count);
    // Packs and sends; the packed length is reported either way.
    int send_packet(const ip::sockaddr_t* to, packet& p, int& packed_length);
    int send_message(const ip::sockaddr_t* to, packet& p);
    int send_message(const ip::sockaddr_t& to, packet& p) { return send_message(&to, p); }

    // Receive, then send buffer size: 0, kNoBufferSpace, or minus the errno.
    int set_socket_buffer_size(int size);

    const ip::sockaddr_t& local_address() const { return local_address_; }
    // The open socket, or -1.
    int fd() const { return fd_; }
    // errno of the last failed open (0 after a successful one).
    int last_error() const { return last_error_; }

private:
    void on_readable(int fd);
    void on_receive_error(int err);
    void on_datagram(const ip::sockaddr_t& from, const uint8_t* bytes, int n);

    event_engine* engine_;
    std::unique_ptr<udp_socket> socket_;
    int fd_ = -1;
    // Counts opens, so a batch notices its socket was closed or replaced.
    uint64_t generation_ = 0;
    // False once destroyed; a batch holds a reference across its handlers.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // kReceiveBatch buffers of kMaxDatagramBytes: a longer datagram is cut,
    // its real length read, and dismissed.
    std::vector<uint8_t> receive_buffer_;
    std::shared_ptr<const datagram_handler> handler_;
    udp_error_handler error_handler_;
    ip::sockaddr_t local_address_;
    int last_error_ = 0;
};

}  // namespace orvex::commons
