/*
 * Holds the less travelled paths of the packet code: growing a writer's buffer, lending the
 * per-thread writer, explaining a bad header and routing by uri. The inline methods of packer and
 * parse_packet_header handle the common case and come here when their single check fails. A
 * received buffer goes from on_event through the header check to dispatch and then to its handler.
 */
#include "packet.h"

#include <cstdlib>

#include "log.h"

namespace orvex::commons {

// Reached when the bytes do not fit before end_; room_for() then either grows the buffer or marks
// the writer failed, and nothing is written.
packer& packer::put_slow(const void* bytes, size_t n) {
    if (!room_for(n)) return *this;
    std::memcpy(buffer_.data() + position_, bytes, n);
    position_ += n;
    return *this;
}

void packer::grow(size_t n) {
    // Sizes go 1024, 4096, 16384, 65536. The constructor allows no size below 2, so multiplying
    // always makes progress.
    size_t size = buffer_.size();
    while (size - position_ < n) size *= 4;
    buffer_.resize(size);
    // Without this the inline check would still use the old limit.
    end_ = writable_end();
}

namespace {
thread_local packer t_send_writer;
thread_local bool t_send_writer_lent = false;
}  // namespace

send_packer::send_packer() {
    // The thread's writer is in use further up the stack, and resetting it would destroy that
    // unfinished packet.
    if (t_send_writer_lent) {
        own_ = std::make_unique<packer>();
        writer_ = own_.get();
        return;
    }
    t_send_writer_lent = true;
    writer_ = &t_send_writer;
    writer_->reset();
}

send_packer::~send_packer() {
    // A nested sender must leave the flag set, since the outer one still holds the shared writer.
    if (!own_) t_send_writer_lent = false;
}

std::string unpacker::pop_string() {
    // If the count itself cannot be read, n is 0 and take() still returns null, giving an empty
    // string.
    const uint16_t n = pop_uint16();
    const uint8_t* p = take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::vector<uint8_t> unpacker::pop_bytes() {
    const byte_view bytes = pop_bytes_view();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool detail::parse_packet_header_checked(unpacker& u, uint16_t& service, uint16_t& uri) {
    if (u.length() < kPacketHeaderSize) {
        log(4, "incomplete packet: length=%d", u.length());
        return false;
    }
    const uint16_t declared = u.pop_uint16();
    const uint16_t s = u.pop_uint16();
    const uint16_t r = u.pop_uint16();
    if (u.failed()) {
        // The position was already past the start; no whole header is there.
        log(4, "incomplete packet: length=%d", u.length());
        return false;
    }
    // Set before the length check, so both are filled in even when the packet turns out too short.
    service = s;
    uri = r;
    if (u.length() < declared) {
        log(4, "packet length is too small: expected=%d actual=%d", declared, u.length());
        return false;
    }
    u.set_position(2);
    return true;
}

void log_truncated_packet(uint16_t service, uint16_t uri) {
    log(2, "truncated packet dropped: service %u uri %u", service, uri);
}

bool event_dispatcher::add_handler(uint16_t uri, packet_handler handler) {
    if (!handler) return false;
    // emplace does not replace an existing entry, so a second handler for a uri gives false.
    return handlers_.emplace(uri, std::move(handler)).second;
}

void event_dispatcher::dispatch(const ip::sockaddr_t* from, unpacker& u, uint16_t /*service*/, uint16_t uri,
                                bool flag) {
    auto it = handlers_.find(uri);
    if (it == handlers_.end()) {
        log(2, "unrecognized uri %d", uri);
        return;
    }
    it->second(u, from, flag);
}

void event_dispatcher::on_event(const std::string& buffer) {
    unpacker u(buffer.data(), buffer.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!parse_packet_header(u, service, uri)) return;
    dispatch(nullptr, u, service, uri, true);
}

}  // namespace orvex::commons
