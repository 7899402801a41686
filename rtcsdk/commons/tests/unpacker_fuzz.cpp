// Feeds outside bytes through the header check, the dispatcher and a packet
// of every field kind; the unpacker must never read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "packet.h"

namespace {

using namespace orvex::commons;

struct record {
    std::string ip;
    std::vector<uint16_t> ports;
    void marshall(packer& p) { p.push(ip).push(ports); }
    void unmarshall(unpacker& u) { u.pop(ip).pop(ports); }
};

struct PFuzz : packet {
    PFuzz() : packet(1, 5) {}
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    std::string s;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> v;
    std::set<std::string> set;
    std::map<uint16_t, std::string> map;
    std::vector<record> records;
    std::map<std::string, std::vector<uint16_t>> nested;

    void marshall(packer& p) override {
        packet::marshall(p);
        p.push_uint8(a).push_uint16(b).push_uint32(c).push_uint64(d).push_string(s).push_bytes(bytes);
        p.push(v).push(set).push(map).push(records).push(nested);
    }
    void unmarshall(unpacker& u) override {
        packet::unmarshall(u);
        a = u.pop_uint8();
        b = u.pop_uint16();
        c = u.pop_uint32();
        d = u.pop_uint64();
        s = u.pop_string();
        bytes = u.pop_bytes();
        u.pop(v).pop(set).pop(map).pop(records).pop(nested);
    }
};

// The fixed fields of PFuzz in one go and its bytes as a view: what the
// field-by-field reading reads and refuses.
struct PFuzzInOneGo : packet {
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    std::string s;
    byte_view bytes;

    void unmarshall(unpacker& u) override {
        packet::unmarshall(u);
        u.pop_fields(a, b, c, d);
        s = u.pop_string();
        bytes = u.pop_bytes_view();
    }
};

void check_in_one_go(const uint8_t* data, size_t size) {
    unpacker one_by_one(data, size);
    PFuzz fields;
    fields.packet::unmarshall(one_by_one);
    fields.a = one_by_one.pop_uint8();
    fields.b = one_by_one.pop_uint16();
    fields.c = one_by_one.pop_uint32();
    fields.d = one_by_one.pop_uint64();
    fields.s = one_by_one.pop_string();
    fields.bytes = one_by_one.pop_bytes();

    unpacker in_one_go(data, size);
    PFuzzInOneGo block;
    block.unmarshall(in_one_go);
    if (in_one_go.failed() != one_by_one.failed()) std::abort();
    if (in_one_go.failed()) return;
    if (block.a != fields.a || block.b != fields.b || block.c != fields.c || block.d != fields.d) std::abort();
    if (block.s != fields.s || std::vector<uint8_t>(block.bytes.begin(), block.bytes.end()) != fields.bytes) std::abort();
    if (in_one_go.position() != one_by_one.position()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so that any over-read leaves the allocation.
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);

    event_dispatcher dispatcher;
    dispatcher.add_packet_handler<PFuzz>([](PFuzz& packet, const ip::sockaddr_t*, bool) {
        // A packet that unmarshalled whole must pack again within the limits.
        packer p;
        packet.pack(p);
        if (p.failed()) std::abort();
    });
    dispatcher.on_event(std::string(reinterpret_cast<const char*>(copy), size));

    check_in_one_go(copy, size);

    unpacker raw(copy, size, true);
    PFuzz direct;
    direct.unmarshall(raw);
    if (raw.failed() && raw.remaining() != 0) std::abort();
    return 0;
}
