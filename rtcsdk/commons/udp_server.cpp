#include "udp_server.h"

#include <cerrno>
#include <utility>

#include "log.h"
#include "system_helpers.h"

namespace orvex::commons {
namespace {

constexpr int kLogWarning = 2;
constexpr int kLogError = 4;

uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool is_retry_error(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

udp_server::udp_server(event_engine* engine, udp_error_handler error_handler)
    : engine_(engine), receive_buffer_(kReceiveBufferBytes, 0), error_handler_(std::move(error_handler)) {}

udp_server::~udp_server() {
    close();
    handler_ = nullptr;
    error_handler_ = nullptr;
}

bool udp_server::open(const datagram_handler& handler, int family, const std::string& address, uint16_t first_port,
                      int tries) {
    std::string bound_address = address;
    uint16_t port = first_port;
    socket_ = engine_->create_udp_socket([this](int fd) { on_readable(fd); }, family, bound_address, port, tries);
    last_error_ = errno;
    fd_ = socket_->fd();
    if (fd_ < 0) {
        socket_.reset();
        return false;
    }
    last_error_ = 0;
    handler_ = std::make_shared<const datagram_handler>(handler);
    local_address_ = socket_->bound_address();
    return true;
}

void udp_server::close() {
    socket_.reset();
    // Forgotten at once: a closed number may be reused by another socket.
    fd_ = -1;
}

int udp_server::send_buffer(const ip::sockaddr_t* to, const void* data, int length) {
    if (!to || send_datagram(fd_, *to, data, length) < 1) return kSendFailed;
    engine_->traffic.bytes_sent += static_cast<uint32_t>(length) + kDatagramOverheadBytes;
    engine_->traffic.packets_sent += 1;
    return 0;
}

int udp_server::send_packet(const ip::sockaddr_t* to, packet& p, int& packed_length) {
    send_packer lease;
    packer& writer = lease.get();
    p.pack(writer);
    packed_length = writer.length();
    return send_buffer(to, writer.data(), writer.length());
}

int udp_server::send_message(const ip::sockaddr_t* to, packet& p) {
    int packed_length = 0;
    return send_packet(to, p, packed_length);
}

int udp_server::set_socket_buffer_size(int size) {
    struct step {
        int option;
        const char* text;
    };
    static constexpr step kSteps[] = {
        {SO_RCVBUF, "set_socket_buffer_size error: setsockopt rx buffer to %d, err=%d '%s'"},
        {SO_SNDBUF, "set_socket_buffer_size error: setsockopt tx buffer to %d, err=%d '%s'"},
    };
    for (const step& s : kSteps) {
        if (udp_calls().setsockopt(fd_, SOL_SOCKET, s.option, &size, sizeof(size)) != 0) {
            const int err = errno;
            log(kLogError, s.text, size, err, socket_error_text(err).c_str());
            return err == ENOBUFS ? kNoBufferSpace : -err;
        }
    }
    return 0;
}

void udp_server::on_readable(int fd) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    const ssize_t n = udp_calls().recvfrom(fd, receive_buffer_.data(), receive_buffer_.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
        const int err = errno;
        if (is_retry_error(err)) return;  // nothing there after all, or a signal: not a socket error
        log(kLogWarning, "failed to receive data on udp %p, err=%d '%s'. socket closed", static_cast<void*>(this), err,
            socket_error_text(err).c_str());
        if (error_handler_) {
            const udp_error_handler handler = error_handler_;  // it may destroy this server
            handler(this, err);
            return;
        }
        close();
        return;
    }
    const uint32_t counted = static_cast<uint32_t>(n) + kDatagramOverheadBytes;
    engine_->traffic.bytes_received += counted;
    engine_->traffic.packets_received += 1;
    engine_->traffic.last_received_size = static_cast<uint16_t>(counted);
    // Shorter than the packet header: there is no service or uri to read.
    if (n < static_cast<ssize_t>(kPacketHeaderSize)) {
        log(kLogWarning, "udp server received %u bytes, too short", static_cast<unsigned>(n));
        return;
    }
    on_datagram(ip::from_system(reinterpret_cast<sockaddr*>(&from), from_length), static_cast<int>(n));
}

void udp_server::on_datagram(const ip::sockaddr_t& from, int n) {
    if (n > kMaxDatagramBytes) {
        log(kLogWarning, "udp_server receive %u packet > MTU, dismiss", static_cast<unsigned>(n));
        return;
    }
    const uint8_t* bytes = receive_buffer_.data();
    const uint16_t declared = read_le16(bytes);
    if (n < declared) {
        log(kLogWarning, "on_datagram damaged packet from %s, packet length %u exceeded data length %u!",
            ip::to_string(from).c_str(), static_cast<unsigned>(declared), static_cast<unsigned>(n));
        return;
    }
    const uint16_t service = read_le16(bytes + 2);
    const uint16_t uri = read_le16(bytes + 4);
    unpacker reader(bytes, static_cast<size_t>(n));
    reader.set_position(2);
    // The handler may reopen, close or destroy this server: it runs from its
    // own reference, and nothing follows it.
    const std::shared_ptr<const datagram_handler> handler = handler_;
    if (handler && *handler) (*handler)(this, from, reader, service, uri);
}

}  // namespace orvex::commons
