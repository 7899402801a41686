/*
 * Runs one UDP socket on the engine's loop. open obtains a watched socket from the engine, after
 * which the loop calls on_readable; it reads batches, counts them in the engine's traffic record
 * and passes each datagram that holds a header to on_datagram, which checks the lengths and calls
 * the handler. The send methods go through fd_ and update the same traffic record. Since a handler
 * may close, reopen or destroy the server, alive_, generation_ and fd_ are compared after each
 * datagram before the batch goes on.
 */
#include "udp_server.h"

#include <cerrno>
#include <utility>

#include "log.h"
#include "system_helpers.h"

namespace orvex::commons {
namespace {

constexpr int kLogWarning = 2;
constexpr int kLogError = 4;

// Low byte first: 0x34 0x12 reads as 0x1234. Reading byte by byte works at any alignment.
uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool is_retry_error(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

udp_server::udp_server(event_engine* engine, udp_error_handler error_handler)
    : engine_(engine),
      receive_buffer_(size_t(kReceiveBatch) * kMaxDatagramBytes, 0),
      error_handler_(std::move(error_handler)) {}

// The flag is cleared first and is shared with a batch that may be running further up the stack,
// which then returns without touching the members.
udp_server::~udp_server() {
    *alive_ = false;
    close();
    handler_ = nullptr;
    error_handler_ = nullptr;
}

bool udp_server::open(const datagram_handler& handler, int family, const std::string& address, uint16_t first_port,
                      int tries) {
    std::string bound_address = address;
    uint16_t port = first_port;
    // The new socket is bound before this assignment destroys an old one, so reopening on the same
    // port finds it taken unless close was called first. The address and port are passed as copies
    // because the engine overwrites them with what was bound.
    socket_ = engine_->create_udp_socket([this](int fd) { on_readable(fd); }, family, bound_address, port, tries);
    last_error_ = errno;
    fd_ = socket_->fd();
    // The engine returns an object even when binding failed; it is dropped so that is_open tells
    // the truth. The previous handler_ stays, but without a socket nothing calls it.
    if (fd_ < 0) {
        socket_.reset();
        return false;
    }
    last_error_ = 0;
    // After a close and open inside a handler, the new socket can get the same descriptor number,
    // so comparing fd_ alone would miss the change.
    ++generation_;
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
    // Tested in this order, a null address never reaches the dereference.
    if (!to || send_datagram(fd_, *to, data, length) < 1) return kSendFailed;
    // Only datagrams that left are counted: 100 bytes of data add 128.
    engine_->traffic.bytes_sent += static_cast<uint32_t>(length) + kDatagramOverheadBytes;
    engine_->traffic.packets_sent += 1;
    return 0;
}

size_t udp_server::send_buffers(const ip::sockaddr_t& to, outgoing_datagram* datagrams, size_t count) {
    const size_t sent = send_datagrams(fd_, to, datagrams, count);
    for (size_t i = 0; i < count; ++i) {
        // send_datagrams leaves a byte count or kSendFailed in result; this loop turns it into
        // send_buffer's 0 or kSendFailed.
        if (datagrams[i].result < 1) {
            datagrams[i].result = kSendFailed;
            continue;
        }
        datagrams[i].result = 0;
        engine_->traffic.bytes_sent += static_cast<uint32_t>(datagrams[i].length) + kDatagramOverheadBytes;
        engine_->traffic.packets_sent += 1;
    }
    return sent;
}

int udp_server::send_packet(const ip::sockaddr_t* to, packet& p, int& packed_length) {
    // The lease stays in scope until the send call has returned, since writer.data() is read
    // there.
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
            // Saved before logging, which may change errno.
            const int err = errno;
            log(kLogError, s.text, size, err, socket_error_text(err).c_str());
            // The first failure ends the loop, so the send size is not tried once the receive size
            // was refused. With no open socket, setsockopt reports EBADF and the result is -EBADF.
            return err == ENOBUFS ? kNoBufferSpace : -err;
        }
    }
    return 0;
}

void udp_server::on_readable(int fd) {
    mmsghdr headers[kReceiveBatch];
    iovec vectors[kReceiveBatch];
    sockaddr_storage from[kReceiveBatch];
    // Handlers may close, reopen or destroy this server: what is left of a
    // batch then belonged to the old socket and is dropped with it.
    const std::shared_ptr<bool> alive = alive_;
    const uint64_t generation = generation_;
    // At most 8 * 32 = 256 datagrams are handled per wake-up.
    for (int batch = 0; batch < kReceiveBatchesPerWakeUp; ++batch) {
        // The headers are rebuilt for each batch because recvmmsg overwrites the address lengths
        // and flags in them. Slot 2 of the buffer starts at byte 3000.
        for (unsigned i = 0; i < kReceiveBatch; ++i) {
            vectors[i] = {receive_buffer_.data() + size_t(i) * kMaxDatagramBytes, size_t(kMaxDatagramBytes)};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &from[i];
            headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_TRUNC: a datagram longer than its buffer reports its real length.
        const int received = udp_calls().recvmmsg(fd, headers, kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (received < 0) {
            const int err = errno;
            // Nothing (more) there, or a signal: not a socket error.
            if (!is_retry_error(err)) on_receive_error(err);
            return;
        }
        for (int i = 0; i < received; ++i) {
            // This may exceed 1500 for a cut datagram: the traffic record counts its real length,
            // and on_datagram then drops it.
            const uint32_t n = headers[i].msg_len;
            const uint32_t counted = n + kDatagramOverheadBytes;
            engine_->traffic.bytes_received += counted;
            engine_->traffic.packets_received += 1;
            engine_->traffic.last_received_size = static_cast<uint16_t>(counted);
            // Shorter than the packet header: there is no service or uri to read.
            if (n < kPacketHeaderSize) {
                log(kLogWarning, "udp server received %u bytes, too short", static_cast<unsigned>(n));
                continue;
            }
            on_datagram(ip::from_system(reinterpret_cast<sockaddr*>(&from[i]), headers[i].msg_hdr.msg_namelen),
                        static_cast<const uint8_t*>(vectors[i].iov_base), static_cast<int>(n));
            // alive must be tested first: after destruction, generation_ and fd_ no longer exist.
            if (!*alive || generation_ != generation || fd_ != fd) return;
        }
        // A batch that is not full means the queue was emptied, which saves a call that would find
        // nothing.
        if (received < static_cast<int>(kReceiveBatch)) return;
    }
}

void udp_server::on_receive_error(int err) {
    log(kLogWarning, "failed to receive data on udp %p, err=%d '%s'. socket closed", static_cast<void*>(this), err,
        socket_error_text(err).c_str());
    if (error_handler_) {
        const udp_error_handler handler = error_handler_;  // it may destroy this server
        // No member may be used after this call. With a handler set, closing the socket is left to
        // it.
        handler(this, err);
        return;
    }
    close();
}

void udp_server::on_datagram(const ip::sockaddr_t& from, const uint8_t* bytes, int n) {
    if (n > kMaxDatagramBytes) {
        log(kLogWarning, "udp_server receive %u packet > MTU, dismiss", static_cast<unsigned>(n));
        return;
    }
    // on_readable has already dropped what is shorter than the packet header, so these reads need
    // no check of their own.
    const uint16_t declared = read_le16(bytes);
    // Only a shortage is refused: a declared 20 with 18 bytes received is dropped, while a
    // declared 18 with 20 received goes on, and the reader spans all 20.
    if (n < declared) {
        log(kLogWarning, "on_datagram damaged packet from %s, packet length %u exceeded data length %u!",
            ip::to_string(from).c_str(), static_cast<unsigned>(declared), static_cast<unsigned>(n));
        return;
    }
    const uint16_t service = read_le16(bytes + 2);
    const uint16_t uri = read_le16(bytes + 4);
    unpacker reader(bytes, static_cast<size_t>(n));
    // service and uri were read from the raw bytes, so the reader still has both ahead of it.
    reader.set_position(2);
    // The handler may reopen, close or destroy this server: it runs from its
    // own reference, and the batch checks before going on.
    const std::shared_ptr<const datagram_handler> handler = handler_;
    if (handler && *handler) (*handler)(this, from, reader, service, uri);
}

}  // namespace orvex::commons
