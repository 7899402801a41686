/*
 * Keeps one TCP connection to a fixed remote address on top of the event engine, cuts the incoming
 * stream into length-prefixed packets and hands them to the listener. The status goes from idle to
 * connecting to connected, and falls back to idle on failure, loss, timeout or close. A periodic
 * timer asks the listener for keep-alives and, when timeout checking is on, replaces a silent
 * connection. Listener callbacks may close or destroy the client, so code that goes on after one
 * first checks the shared alive flag.
 */
#include "tcp_client.h"

#include <event2/buffer.h>

#include <cstring>

#include "clock.h"
#include "log.h"

namespace orvex::commons {
namespace {

constexpr int kLogInfo = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 4;
constexpr size_t kLengthWordBytes = 2;

unsigned socket_of(bufferevent* connection) {
    return connection ? static_cast<unsigned>(bufferevent_getfd(connection)) : 0u;
}

// Keeps only the low 32 bits of a pointer, enough to match log lines but not to identify an
// object.
unsigned handle_of(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

tcp_client::tcp_client(event_engine* engine, const ip::sockaddr_t& remote, tcp_client_listener* listener,
                       bool check_timeout)
    : engine_(engine),
      receive_buffer_(new uint8_t[kReceiveBufferBytes]()),
      remote_(remote),
      listener_(listener),
      check_timeout_(check_timeout) {
    // The callback captures this, so the timer must not outlive the client; the destructor
    // releases it.
    timer_ = engine_->create_timer([this] { on_timer(); }, kTimerPeriodMs, true);
}

tcp_client::~tcp_client() {
    stopped_ = true;
    drop_connection();
    *alive_ = false;
    timer_.reset();
}

uint32_t tcp_client::now_s() { return static_cast<uint32_t>(tick_ms() / 1000u); }

std::string tcp_client::remote_address() const { return ip::to_string(remote_); }

std::string tcp_client::remote_ip() const { return ip::to_ip_string(remote_); }

uint16_t tcp_client::remote_port() const {
    const uint16_t family = remote_.family();
    return family == ip::kFamilyIPv4 || family == ip::kFamilyIPv6 ? remote_.host_port() : 0;
}

// Does not tell the listener. Callers that have to report the loss do so afterwards, when the
// status is already idle and the listener can connect again at once.
void tcp_client::drop_connection() {
    engine_->close_connection(connection_);
    connection_ = nullptr;
    status_ = kIdle;
}

// True means an attempt is under way or the connection already exists; success or failure of a new
// attempt arrives later through on_connect.
bool tcp_client::connect() {
    if (status_ != kIdle) {
        log(kLogInfo, "ignore tcp_client connect @ status %u", status_);
        return true;
    }
    status_ = kConnecting;
    // Starts the timeout window at the attempt, so a connection that never completes is also
    // replaced by on_timer.
    last_activity_ = now_s();
    stopped_ = false;
    bufferevent* connection = engine_->connect(remote_, this);
    if (!connection) {
        log(kLogError, "Failed to connect %s", remote_address().c_str());
        // Idle again, so that a later connect is not ignored for good.
        status_ = kIdle;
        return false;
    }
    connection_ = connection;
    log(kLogInfo, "connecting to %s handle %x, %u", remote_address().c_str(), handle_of(connection),
        socket_of(connection));
    return true;
}

// The stopped mark keeps on_timer from reconnecting. It lasts until the next connect call, so the
// client can be used again.
void tcp_client::close() {
    stopped_ = true;
    drop_connection();
}

// Gives 0 once the engine has accepted data, otherwise kSendFailed. Traffic counters grow only on
// success, by the written bytes plus a fixed overhead per packet.
int tcp_client::send_message(packet& p) {
    if (status_ != kConnected) {
        log(kLogError, "cannot send message %u %u to %s, not connected", static_cast<unsigned>(p.service),
            static_cast<unsigned>(p.uri), remote_address().c_str());
        return kSendFailed;
    }
    const int written = engine_->send_packet(connection_, p);
    if (written <= 0) return kSendFailed;
    engine_->traffic.bytes_sent += static_cast<uint32_t>(written) + kPacketOverheadBytes;
    engine_->traffic.packets_sent += 1;
    return 0;
}

int tcp_client::send_buffer(const char* data, int size) {
    if (status_ != kConnected) {
        log(kLogError, "cannot send buffer %u to %s, not connected", static_cast<unsigned>(size),
            remote_address().c_str());
        return kSendFailed;
    }
    if (!data || size <= 0) return kSendFailed;
    const int written = engine_->send_buffer(connection_, data, static_cast<uint32_t>(size));
    if (written <= 0) return kSendFailed;
    engine_->traffic.bytes_sent += static_cast<uint32_t>(written) + kPacketOverheadBytes;
    engine_->traffic.packets_sent += 1;
    return 0;
}

void tcp_client::on_connect_event(bufferevent* connection, short events) {
    last_activity_ = now_s();
    if (events & BEV_EVENT_CONNECTED) {
        engine_->attach(connection, this);
        // Set before the callback, so the listener can already send from inside on_connect.
        status_ = kConnected;
        listener_->on_connect(this, true);
        return;
    }
    if (events & (BEV_EVENT_ERROR | BEV_EVENT_EOF)) {
        // The engine frees the connection when this returns.
        if (events & BEV_EVENT_ERROR) {
            log(kLogError, "connection error %x on socket %u @ %p @ %s", static_cast<unsigned>(events),
                socket_of(connection), static_cast<void*>(connection), remote_address().c_str());
        }
        // Forgetting the pointer before the callback keeps a close or connect made by the listener
        // from touching a connection that the engine is about to free.
        if (connection_ == connection) connection_ = nullptr;
        status_ = kIdle;
        listener_->on_connect(this, false);
    }
}

void tcp_client::on_read(bufferevent* connection) {
    evbuffer* input = bufferevent_get_input(connection);
    // This copy of the pointer keeps the flag readable even after a callback has destroyed the
    // client.
    const std::shared_ptr<bool> alive = alive_;
    // One read event can bring several packets or only part of one, so the loop runs until no
    // whole packet is left.
    for (;;) {
        const size_t waiting = evbuffer_get_length(input);
        if (waiting < kLengthWordBytes) return;
        uint8_t word[kLengthWordBytes];
        // Copies without consuming, so an incomplete packet stays whole in the input for the next
        // read event.
        evbuffer_copyout(input, word, sizeof(word));
        // Little-endian, and the length counts its own two bytes: 2C 01 means 300 bytes in all.
        // With 120 waiting, nothing is removed yet. The upper limit below keeps the packet within
        // the receive buffer.
        const size_t length = static_cast<size_t>(word[0] | (word[1] << 8));
        if (length < kPacketHeaderSize || length > kReceiveBufferBytes) {
            // A packet shorter than its own header: the stream has lost its framing.
            log(kLogError, "broken stream from %s, packet length %u", remote_address().c_str(),
                static_cast<unsigned>(length));
            drop_connection();
            listener_->on_error(this);
            return;
        }
        if (length > waiting) return;  // the rest is on its way
        evbuffer_remove(input, receive_buffer_.get(), length);
        last_activity_ = now_s();
        const uint32_t counted = static_cast<uint32_t>(length) + kPacketOverheadBytes;
        engine_->traffic.bytes_received += counted;
        engine_->traffic.packets_received += 1;
        engine_->traffic.last_received_size = static_cast<uint16_t>(counted);

        const uint8_t* bytes = receive_buffer_.get();
        const uint16_t service = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
        const uint16_t uri = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
        {
            unpacker reader(bytes, length);
            // Only the length word is skipped, so the reader still starts at the service and uri
            // that are also passed separately.
            reader.set_position(kLengthWordBytes);
            listener_->on_packet(this, reader, service, uri);
        }
        // The flag has to be tested first, because connection_ belongs to an object that may be
        // gone.
        if (!*alive || connection_ != connection) return;  // destroyed or closed meanwhile
    }
}

// Handles events after the connection is established; a loss is reported through on_error, while a
// failed attempt goes to on_connect with false. With timeout checking on, on_timer later
// reconnects unless the client was stopped.
void tcp_client::on_event(bufferevent* connection, short events) {
    if (events & BEV_EVENT_CONNECTED) {
        log(kLogInfo, "socket %u %s connected", socket_of(connection), remote_address().c_str());
        return;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        log(kLogInfo, "socket %u %s error %x", socket_of(connection), remote_address().c_str(),
            static_cast<unsigned>(events));
        // The engine frees the connection when this returns.
        if (connection_ == connection) connection_ = nullptr;
        status_ = kIdle;
        listener_->on_error(this);
    }
}

void tcp_client::on_timer() {
    const std::shared_ptr<bool> alive = alive_;
    const uint32_t now = now_s();
    if (status_ == kConnected && now - last_keep_alive_ > kKeepAliveSeconds) {
        listener_->on_keep_alive(this);
        if (!*alive) return;
        last_keep_alive_ = now_s();
    }
    if (stopped_) {
        log(kLogInfo, "TCP connection to %s stopped", remote_address().c_str());
        return;
    }
    // Silence must exceed the limit: with a timeout_ of 10 and activity at second 100, second 110
    // does nothing and 111 acts.
    if (!check_timeout_ || now - last_activity_ <= timeout_) return;
    log(kLogWarning, "TCP connection to %s timeout since %u now %u", remote_address().c_str(), last_activity_, now);
    // Without a connection the loss was already reported, so only the new attempt follows.
    if (connection_) {
        log(kLogInfo, "close timeout connection %x %s", handle_of(connection_), remote_address().c_str());
        drop_connection();
        listener_->on_connect(this, false);
        if (!*alive) return;
    }
    // The listener may have called close in on_connect, which forbids a new attempt. If it called
    // connect itself, this second call is ignored because the status is no longer idle.
    if (!stopped_) connect();
}

}  // namespace orvex::commons
