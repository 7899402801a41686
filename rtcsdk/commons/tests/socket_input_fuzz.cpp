// Feeds outside bytes to the SDK's two socket readers: as a TCP stream, cut
// into packets by their length word (delivered in pieces of the size the
// first byte gives), and as one UDP datagram received on a loopback socket.
// Every packet handed on must be whole and in order; a datagram is handed on
// exactly when its size and length word allow it.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "event_engine.h"
#include "tcp_client.h"
#include "udp_server.h"

using namespace orvex::commons;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads each packet to its end and keeps its bytes.
struct StreamListener : tcp_client_listener {
    std::string delivered;
    bool broken = false;

    void on_connect(tcp_client*, bool) override {}
    void on_keep_alive(tcp_client*) override {}
    void on_error(tcp_client*) override { broken = true; }
    void on_packet(tcp_client*, unpacker& reader, uint16_t service, uint16_t uri) override {
        check(!broken);
        check(reader.position() == 2 && reader.length() >= kPacketHeaderSize);
        check(le16(reader.data()) == reader.length());
        check(service == le16(reader.data() + 2) && uri == le16(reader.data() + 4));
        delivered.append(reinterpret_cast<const char*>(reader.data()), reader.length());
        const size_t rest = reader.remaining();
        check(reader.take(rest) != nullptr || rest == 0);
        check(!reader.failed() && reader.remaining() == 0);
    }
};

void readStream(event_engine& engine, const std::string& stream, size_t piece) {
    StreamListener listener;
    tcp_client client(&engine, ip::to_address("127.0.0.1", 9), &listener, false);
    bufferevent* connection = bufferevent_socket_new(engine.base(), -1, 0);
    evbuffer* input = bufferevent_get_input(connection);
    evbuffer_unfreeze(input, 0);  // only the socket's own reads may add here otherwise
    for (size_t at = 0; at < stream.size() && !listener.broken;) {
        const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
        evbuffer_add(input, stream.data() + at, n);
        at += n;
        // This connection is not the client's own, so each call takes at
        // most one packet: call until the buffer stops shrinking.
        for (size_t before = 0; before != evbuffer_get_length(input) && !listener.broken;) {
            before = evbuffer_get_length(input);
            client.on_read(connection);
        }
    }
    // Packets come out whole and in order; what is left waits for the rest.
    check(stream.compare(0, listener.delivered.size(), listener.delivered) == 0);
    if (!listener.broken) check(listener.delivered.size() + evbuffer_get_length(input) == stream.size());
    bufferevent_free(connection);
}

struct Datagrams {
    event_engine engine;
    udp_server server{&engine};
    int sender = -1;
    sockaddr_in to{};
    int handled = 0;
    std::string last;

    Datagrams() {
        const bool open = server.open(
            [this](udp_server*, const ip::sockaddr_t&, unpacker& reader, uint16_t service, uint16_t uri) {
                ++handled;
                last.assign(reinterpret_cast<const char*>(reader.data()), reader.length());
                check(reader.position() == 2);
                check(service == le16(reader.data() + 2) && uri == le16(reader.data() + 4));
            },
            ip::kFamilyIPv4, "127.0.0.1", 0, 1);
        check(open);
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(server.local_address().host_port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Datagrams() { close(sender); }

    void receive(const std::string& datagram) {
        handled = 0;
        // Loopback delivers at once: one pass of the loop reads it.
        if (sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
            static_cast<ssize_t>(datagram.size()))
            return;
        event_base_loop(engine.base(), EVLOOP_NONBLOCK);
        const bool fits = datagram.size() >= kPacketHeaderSize &&
                          datagram.size() <= static_cast<size_t>(udp_server::kMaxDatagramBytes) &&
                          le16(reinterpret_cast<const uint8_t*>(datagram.data())) <= datagram.size();
        check(handled == (fits ? 1 : 0));
        if (fits) check(last == datagram);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Datagrams datagrams;
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    readStream(datagrams.engine, bytes, data[0]);
    datagrams.receive(bytes);
    return 0;
}
