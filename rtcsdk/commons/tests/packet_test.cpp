/*
 * Pins the wire format that packer writes and unpacker reads, and the routing of finished packets
 * by event_dispatcher. A packet is a little-endian 16-bit total length, then service and uri, then
 * the body, with no type tags, so writer and reader must agree on field order. The pack() call
 * fills in the length, which is why it ends a chain of pushes before the bytes are compared. Both
 * writer and reader keep a failed state that later calls do not clear, so one check after a whole
 * run of fields is enough. Header parsing leaves the reader just after the length word, and
 * unmarshall then reads service and uri again.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "log_capture.h"

using namespace orvex::commons;

namespace {

// Copies the length() bytes from the start of the buffer, length word included. Call it after
// pack(): a writer that failed has length 0 by then and gives an empty vector.
std::vector<uint8_t> bytes_of(const packer& p) { return std::vector<uint8_t>(p.data(), p.data() + p.length()); }

struct PEmpty : packet {
    PEmpty() : packet(0, 10) {}
};

// Not derived from packet, so it has no header of its own: inside a vector each element is just
// its two fields. The ip and ports of sample() take 2 + 9 and 2 + 4 bytes, 17 in all.
struct address_record {
    std::string ip;
    std::vector<uint16_t> ports;
    void marshall(packer& p) { p.push(ip).push(ports); }
    void unmarshall(unpacker& u) { u.pop(ip).pop(ports); }
};

// A packet that uses every field kind.
struct PEverything : packet {
    static constexpr uint16_t kUri = 42;
    PEverything() : packet(7, kUri) {}

    uint8_t flag = 0;
    uint16_t seq = 0;
    uint32_t uid = 0;
    int32_t delta = 0;
    uint64_t ts = 0;
    bool on = false;
    std::string name;
    std::vector<uint8_t> payload;
    std::vector<uint32_t> ids;
    std::set<uint16_t> ports;
    std::map<uint16_t, std::string> detail;
    std::vector<address_record> addresses;

    // The base call comes first because service and uri must precede the body. Named calls such as
    // push_uint8 are mixed with the overloaded push so that both ways of writing a field are
    // covered.
    void marshall(packer& p) override {
        packet::marshall(p);
        p.push_uint8(flag).push_uint16(seq).push_uint32(uid).push(delta).push_uint64(ts).push(on);
        p.push_string(name).push_bytes(payload).push(ids).push(ports).push(detail).push(addresses);
    }
    // Has to mirror marshall line for line. Nothing on the wire says where a field starts, so one
    // swapped or skipped read would shift the fields after it.
    void unmarshall(unpacker& u) override {
        packet::unmarshall(u);
        flag = u.pop_uint8();
        seq = u.pop_uint16();
        uid = u.pop_uint32();
        u.pop(delta);
        ts = u.pop_uint64();
        u.pop(on);
        name = u.pop_string();
        payload = u.pop_bytes();
        u.pop(ids).pop(ports).pop(detail).pop(addresses);
    }
};

PEverything sample() {
    PEverything p;
    p.flag = 0xAB;
    p.seq = 0x1234;
    p.uid = 0xDEADBEEF;
    // Negative, to show that the sign survives the trip.
    p.delta = -5;
    // Eight different bytes, so a wrong byte order cannot go unnoticed.
    p.ts = 0x0102030405060708ull;
    p.on = true;
    p.name = "abc";
    p.payload = {1, 2, 3};
    p.ids = {7, 8};
    p.ports = {80, 443};
    // Keys are listed as 2 then 1; std::map sorts them, so they are walked as 1 then 2.
    p.detail = {{2, "two"}, {1, "one"}};
    p.addresses = {{"127.0.0.1", {8000, 8001}}};
    return p;
}

}  // namespace

TEST(CommonsPackerTest, GoldenBytes) {
    packer empty;
    // The length word counts itself, so a writer with no fields packs to 2, not 0.
    empty.pack();
    EXPECT_EQ(bytes_of(empty), (std::vector<uint8_t>{0x02, 0x00}));

    packer header;
    PEmpty().pack(header);
    EXPECT_EQ(bytes_of(header), (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x00, 0x0A, 0x00}));

    packer strings;
    // Each string is a 16-bit count and its characters without a terminator: 2 + (2 + 0) + (2 + 3)
    // = 9.
    strings.push_string("").push_string("abc").pack();
    EXPECT_EQ(bytes_of(strings), (std::vector<uint8_t>{0x09, 0x00, 0x00, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63}));

    packer numbers;
    // Integers go low byte first and unpadded: 2 + 8 + 4 = 14, which is 0x0E.
    numbers.push_uint64(0x0102030405060708ull).push_uint32(0xA0B0C0D0).pack();
    EXPECT_EQ(bytes_of(numbers), (std::vector<uint8_t>{0x0E, 0x00, 8, 7, 6, 5, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST(CommonsPackerTest, MapsGoInAscendingKeyOrderAndEmptyMapIsTwoZeroBytes) {
    packer p;
    // The first map takes a 2-byte count and two entries of 2 + 1 bytes, the second just its
    // count, so the total is 2 + 2 + 6 + 2 = 12, or 0x0C.
    p.push(std::map<uint16_t, uint8_t>{{3, 0x33}, {1, 0x11}}).push(std::map<uint32_t, std::string>{}).pack();
    EXPECT_EQ(bytes_of(p), (std::vector<uint8_t>{0x0C, 0x00, 0x02, 0x00, 0x01, 0x00, 0x11, 0x03, 0x00, 0x33, 0x00, 0x00}));
}

TEST(CommonsPackerTest, GrowsByFourAndKeepsEveryByte) {
    packer p;
    EXPECT_EQ(p.capacity(), 1024u);
    std::vector<uint8_t> bytes(5000);
    // Since 7 is odd, the pattern repeats after 256 bytes and no sooner; bytes lost or displaced
    // while the buffer grows would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    // Needs 2 + 2 + 5000 = 5004 bytes. Capacity goes 1024, 4096, 16384, as 4096 is still too
    // small.
    p.push_bytes(bytes);
    EXPECT_EQ(p.capacity(), 16384u);
    std::vector<uint8_t> more(20000, 0x5A);
    // The total becomes 5004 + 2 + 20000 = 25006, past 16384, so one more step of four gives
    // 65536.
    p.push_bytes(more).pack();
    EXPECT_EQ(p.capacity(), 65536u);
    ASSERT_FALSE(p.failed());
    ASSERT_EQ(p.length(), 2u + 2 + 5000 + 2 + 20000);

    unpacker u(p.data(), p.length());
    // A new reader stands at 0, on the length word, which has to be skipped by hand when no header
    // is parsed.
    u.set_position(2);
    EXPECT_EQ(u.pop_bytes(), bytes);
    EXPECT_EQ(u.pop_bytes(), more);
    EXPECT_FALSE(u.failed());
}

TEST(CommonsPackerTest, RefusesWhatSixteenBitsCannotDescribe) {
    packer too_long_string;
    // 65535 is the largest count a 16-bit prefix can hold. After the refusal pack() leaves length
    // 0, so there is no half-written packet to send.
    too_long_string.push_string(std::string(65536, 'x')).pack();
    EXPECT_TRUE(too_long_string.failed());
    EXPECT_EQ(too_long_string.length(), 0u);

    // 2 + 2 + 65530 = 65534 fits; the next two bytes would not.
    packer full;
    // The single byte brings the total to 65535, the largest value the length word can state, and
    // the writer is still good.
    full.push_bytes(std::vector<uint8_t>(65530, 1)).push_uint8(1);
    EXPECT_FALSE(full.failed());
    // Two more would make 65537. The writer fails as a whole: the 65535 bytes that did fit are
    // given up too.
    full.push_uint16(1).pack();
    EXPECT_TRUE(full.failed());
    EXPECT_EQ(full.length(), 0u);

    packer too_many;
    too_many.push(std::vector<uint8_t>(65536)).pack();
    EXPECT_TRUE(too_many.failed());
}

TEST(CommonsPackerTest, PackAgainRewritesLength) {
    packer p;
    PEmpty().pack(p);
    // The first pack() wrote 6 and did not close the writer. After one more byte the second call
    // replaces the 6 with 7.
    p.push_uint8(9).pack();
    EXPECT_EQ(bytes_of(p), (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x09}));
}

TEST(CommonsPackerTest, SendWriterIsRewoundAndANestedSendGetsItsOwn) {
    // Kept past the first lease merely to compare addresses; it is not read through.
    const packer* shared = nullptr;
    {
        send_packer lease;
        shared = &lease.get();
        // A lower bound rather than an exact value, because this writer outlives its lease and may
        // have been grown by an earlier one.
        EXPECT_GE(lease.get().capacity(), 1024u);
        // A refused oversized packet leaves a grown, failed writer behind.
        lease.get().push_bytes(std::vector<uint8_t>(5000, 1)).push_string(std::string(65536, 'x')).pack();
        EXPECT_TRUE(lease.get().failed());
    }
    send_packer again;
    // The same writer comes back once the first lease has ended, and the checks below show its
    // failure and old contents are gone.
    ASSERT_EQ(&again.get(), shared);
    EXPECT_FALSE(again.get().failed());
    PEmpty().pack(again.get());
    EXPECT_EQ(bytes_of(again.get()), (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x00, 0x0A, 0x00}));
    {
        // The outer lease is still held here, so the nested one must get another writer, of the
        // starting capacity. Sharing would overwrite the outer packet before it is sent.
        send_packer nested;
        EXPECT_NE(&nested.get(), shared);
        EXPECT_EQ(nested.get().capacity(), 1024u);
        nested.get().push_uint32(7).pack();
    }
    // The nested send left the outer packet alone.
    EXPECT_EQ(bytes_of(again.get()), (std::vector<uint8_t>{0x06, 0x00, 0x00, 0x00, 0x0A, 0x00}));
}

TEST(CommonsUnpackerTest, RoundTripsEveryFieldKind) {
    PEverything in = sample();
    packer p;
    in.pack(p);

    unpacker u(p.data(), p.length());
    uint16_t service = 0, uri = 0;
    // Takes service and uri without consuming them; unmarshall below starts at the service field
    // and reads both once more.
    ASSERT_TRUE(parse_packet_header(u, service, uri));
    EXPECT_EQ(service, 7);
    EXPECT_EQ(uri, PEverything::kUri);
    PEverything out;
    out.unmarshall(u);
    ASSERT_FALSE(u.failed());
    // Nothing left over means unmarshall read exactly as many bytes as marshall wrote.
    EXPECT_EQ(u.remaining(), 0u);
    EXPECT_EQ(out.flag, in.flag);
    EXPECT_EQ(out.seq, in.seq);
    EXPECT_EQ(out.uid, in.uid);
    EXPECT_EQ(out.delta, -5);
    EXPECT_EQ(out.ts, in.ts);
    EXPECT_TRUE(out.on);
    EXPECT_EQ(out.name, "abc");
    EXPECT_EQ(out.payload, in.payload);
    EXPECT_EQ(out.ids, in.ids);
    EXPECT_EQ(out.ports, in.ports);
    EXPECT_EQ(out.detail, in.detail);
    ASSERT_EQ(out.addresses.size(), 1u);
    EXPECT_EQ(out.addresses[0].ip, "127.0.0.1");
    EXPECT_EQ(out.addresses[0].ports, (std::vector<uint16_t>{8000, 8001}));
}

TEST(CommonsUnpackerTest, EveryTruncatedPrefixFailsWithoutOverRead) {
    packer p;
    sample().pack(p);
    const std::vector<uint8_t> whole = bytes_of(p);
    int handled = 0;
    event_dispatcher dispatcher;
    dispatcher.add_packet_handler<PEverything>([&](PEverything&, const ip::sockaddr_t*, bool) { ++handled; });

    // Stops one short of the full size, so each prefix lacks at least the last byte.
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        // An exact-size heap copy: AddressSanitizer catches any read past it.
        auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        if (n) std::memcpy(copy, whole.data(), n);
        unpacker u(copy, n, true);
        u.pop_uint16();
        PEverything out;
        // Reads to the end even after the first failure. With n = 7 the header and flag are there,
        // seq is not, and the failure must stick through the fields that follow.
        out.unmarshall(u);
        EXPECT_TRUE(u.failed());
        // A failed reader yields zero for further numbers, so callers need not check after each
        // pop.
        EXPECT_EQ(u.pop_uint32(), 0u);

        // The same bytes with a length word that fits them go through the
        // dispatcher and reach no handler.
        std::vector<uint8_t> relabelled(whole.begin(), whole.begin() + n);
        // Prefixes of 0 and 1 bytes have no room for a length word and go in as they are.
        if (n >= 2) {
            relabelled[0] = static_cast<uint8_t>(n);
            relabelled[1] = static_cast<uint8_t>(n >> 8);
        }
        dispatcher.on_event(std::string(relabelled.begin(), relabelled.end()));
    }
    EXPECT_EQ(handled, 0);
    // The control for the zero above: the uncut packet does reach the handler.
    dispatcher.on_event(std::string(whole.begin(), whole.end()));
    EXPECT_EQ(handled, 1);
}

// Fixed-size fields written and read in one go must be the bytes, the values
// and the refusals of the same fields one by one.
enum class colour : uint16_t { red = 0x0102 };

struct fixed_fields {
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    int32_t d = 0;
    uint64_t e = 0;
    bool f = false;
    colour g{};
    // Gives references to the fields in wire order, so one list serves for writing, reading and
    // comparing.
    auto tie() { return std::tie(a, b, c, d, e, f, g); }
};

TEST(CommonsUnpackerTest, FieldsInOneGoAreFieldsOneByOne) {
    fixed_fields in{0xAB, 0x1234, 0xDEADBEEF, -5, 0x0102030405060708ull, true, colour::red};
    const std::vector<uint8_t> payload = {9, 8, 7};

    packer one_by_one;
    one_by_one.push_uint8(in.a).push_uint16(in.b).push_uint32(in.c).push(in.d).push_uint64(in.e).push(in.f).push(in.g);
    one_by_one.push_bytes(payload).pack();
    packer in_one_go;
    // Spreads the tuple into a single push_fields call with seven arguments.
    std::apply([&](auto&... field) { in_one_go.push_fields(field...); }, in.tie());
    in_one_go.push_bytes(byte_view{payload.data(), payload.size()}).pack();
    const std::vector<uint8_t> whole = bytes_of(one_by_one);
    ASSERT_EQ(bytes_of(in_one_go), whole);

    // Every prefix of the body, in an exact-size heap copy: AddressSanitizer
    // catches any read past it.
    for (size_t n = 2; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        auto* copy = static_cast<uint8_t*>(std::malloc(n));
        std::memcpy(copy, whole.data(), n);
        unpacker single(copy, n);
        single.set_position(2);
        fixed_fields one;
        one.a = single.pop_uint8();
        one.b = single.pop_uint16();
        one.c = single.pop_uint32();
        single.pop(one.d).pop(one.e).pop(one.f).pop(one.g);
        // Taken before the payload is read, since a cut inside the payload fails pop_bytes
        // although the fixed fields were complete.
        const bool fields_failed = single.failed();
        const std::vector<uint8_t> bytes = single.pop_bytes();

        unpacker block(copy, n, true);
        block.set_position(2);
        // Starts with non-zero values so that a refused run has to clear them. With n = 3 the
        // single reads still get a = 0xAB, while the block must leave a at 0.
        fixed_fields all{1, 1, 1, 1, 1, true, colour::red};
        std::apply([&](auto&... field) { block.pop_fields(field...); }, all.tie());
        EXPECT_EQ(block.failed(), fields_failed);
        // Refused as a whole, nothing of the run is taken for a value.
        EXPECT_EQ(all.tie(), fields_failed ? fixed_fields{}.tie() : one.tie());

        // Remembered so that the view's address can be checked: the payload starts 2 bytes further
        // on, after its count.
        const size_t at = block.position();
        const byte_view view = block.pop_bytes_view();
        EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), bytes);
        EXPECT_EQ(block.failed(), single.failed());
        if (!view.empty()) {
            EXPECT_EQ(view.data, copy + at + 2);  // in place, not a copy
        }
        // Holds for the full size alone, as the payload is the last field and a shorter prefix
        // cuts it.
        if (!block.failed()) {
            block.set_position(static_cast<uint16_t>(at));
            // Not empty on purpose: pop_bytes must replace the old contents, not append to them.
            std::vector<uint8_t> reused = {1};
            block.pop_bytes(reused);
            EXPECT_EQ(reused, bytes);
        }
    }
}

TEST(CommonsPackerTest, FieldsInOneGoPastTheLimitFailTheWriter) {
    packer p;
    // The subtracted parts are the length word, the vector's count and the 3 bytes of room to
    // leave.
    std::vector<uint8_t> big(kMaxPacketSize - 2 - 2 - 3, 0);
    p.push_bytes(big);  // 3 bytes short of the limit
    ASSERT_FALSE(p.failed());
    // The first value alone would fit in the 3 bytes, but the run needs 4 and is refused.
    p.push_fields(uint16_t(1), uint16_t(2));
    EXPECT_TRUE(p.failed());
    EXPECT_EQ(p.reserve(0), nullptr);
    EXPECT_EQ(p.pack().length(), 0u);

    packer room;
    // The reserved bytes count towards the length at once, hence 2 + 4 = 6 below, and the caller
    // fills them in.
    uint8_t* at = room.reserve(4);
    ASSERT_NE(at, nullptr);
    store_le32(at, 0x0A0B0C0D);
    // The size 6 is given explicitly because the literal has a zero as its second byte, where a
    // plain C string would end.
    EXPECT_EQ(room.pack().str(), std::string("\x06\x00\x0D\x0C\x0B\x0A", 6));
}

TEST(CommonsUnpackerTest, CountsAreCheckedAgainstRemainingBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        std::function<void(unpacker&)> pop;
    } cases[] = {
        {"vector of u32 claims 65535", {0xFF, 0xFF, 1, 2, 3, 4},
         [](unpacker& u) {
             std::vector<uint32_t> v;
             // 65535 elements would need 262140 bytes and 4 are left. The vector stays empty
             // although one element would fit.
             u.pop(v);
             EXPECT_TRUE(v.empty());
         }},
        {"string claims 10 bytes, has 3", {0x0A, 0x00, 'a', 'b', 'c'},
         [](unpacker& u) { EXPECT_EQ(u.pop_string(), ""); }},
        {"map claims 2 entries, has 1", {0x02, 0x00, 1, 0, 0x11},
         [](unpacker& u) {
             std::map<uint16_t, uint8_t> m;
             // Two entries of 3 bytes need 6, and one entry is there.
             u.pop(m);
         }},
        {"set of strings claims 3, has 1", {0x03, 0x00, 0x01, 0x00, 'x'},
         [](unpacker& u) {
             std::set<std::string> s;
             // Strings vary in size, but three of them need at least 6 bytes for their counts, and
             // 3 are left.
             u.pop(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // These bodies have no length word, so reading starts at position 0.
        unpacker u(c.body.data(), c.body.size());
        c.pop(u);
        EXPECT_TRUE(u.failed());
        // Failure also drops the unread bytes, so code that loops while something remains comes to
        // an end.
        EXPECT_EQ(u.remaining(), 0u);
    }
}

TEST(CommonsUnpackerTest, MapKeepsFirstOfRepeatedKeys) {
    // Three entries, 5, 1 and 5 again. The second 5 is read and dropped, keeping 0xAA, and keys
    // out of ascending order are accepted.
    const std::vector<uint8_t> body = {0x03, 0x00, 5, 0, 0xAA, 1, 0, 0xBB, 5, 0, 0xCC};
    unpacker u(body.data(), body.size());
    std::map<uint16_t, uint8_t> m;
    u.pop(m);
    ASSERT_FALSE(u.failed());
    EXPECT_EQ(m, (std::map<uint16_t, uint8_t>{{1, 0xBB}, {5, 0xAA}}));
}

TEST(CommonsPacketHeaderTest, FailuresLogTheirTexts) {
    LogCapture log;
    uint16_t service = 0, uri = 0;

    // One byte short of the 6 that length, service and uri take.
    const uint8_t five[5] = {5, 0, 0, 0, 1};
    unpacker short_one(five, sizeof(five));
    EXPECT_FALSE(parse_packet_header(short_one, service, uri));
    EXPECT_TRUE(log.contains(4, "incomplete packet: length=5"));

    std::vector<uint8_t> forty(40, 0);
    // The length word claims 100 while the buffer holds 40.
    forty[0] = 100;
    unpacker truncated(forty.data(), forty.size());
    EXPECT_FALSE(parse_packet_header(truncated, service, uri));
    EXPECT_TRUE(log.contains(4, "packet length is too small: expected=100 actual=40"));

    // The length word says 6 and the buffer holds 8: bytes beyond the stated length do not make
    // the header fail.
    std::vector<uint8_t> longer = {6, 0, 3, 0, 9, 0, 0xEE, 0xEE};
    unpacker extra(longer.data(), longer.size());
    EXPECT_TRUE(parse_packet_header(extra, service, uri));
    EXPECT_EQ(service, 3);
    EXPECT_EQ(uri, 9);
    EXPECT_EQ(extra.position(), 2);
}

TEST(CommonsEventDispatcherTest, RoutesByUriKeepsFirstHandlerAndLogsUnknown) {
    LogCapture log;
    event_dispatcher dispatcher;
    std::vector<std::string> calls;
    EXPECT_TRUE(dispatcher.add_handler(10, [&](unpacker& u, const ip::sockaddr_t* from, bool flag) {
        calls.push_back("first pos=" + std::to_string(u.position()) + " from=" + (from ? "set" : "null") +
                        " flag=" + (flag ? "1" : "0"));
    }));
    // A uri that is taken is refused, not replaced; the call record below shows the first handler
    // still in place.
    EXPECT_FALSE(dispatcher.add_handler(10, [&](unpacker&, const ip::sockaddr_t*, bool) { calls.push_back("second"); }));
    // Uri 11 is free, so the refusal is due to the empty handler.
    EXPECT_FALSE(dispatcher.add_handler(11, packet_handler()));

    packer p;
    PEmpty().pack(p);
    // This route has no sender address: the handler gets null, and the flag is set.
    dispatcher.on_event(p.str());
    ASSERT_EQ(calls, (std::vector<std::string>{"first pos=2 from=null flag=1"}));

    const std::vector<uint8_t> uri99 = {6, 0, 0, 0, 99, 0};
    dispatcher.on_event(std::string(uri99.begin(), uri99.end()));
    EXPECT_TRUE(log.contains(2, "unrecognized uri 99"));
    EXPECT_EQ(calls.size(), 1u);

    // dispatch ignores the service and hands over the sender and flag.
    ip::sockaddr_t sender = ip::to_address("127.0.0.1", 5000);
    unpacker u(p.data(), p.length());
    // dispatch works from the reader as given, so the caller skips the length word first, which
    // on_event did by itself above.
    u.set_position(2);
    dispatcher.dispatch(&sender, u, 999, 10, false);
    EXPECT_EQ(calls.back(), "first pos=2 from=set flag=0");
}

TEST(CommonsEventDispatcherTest, BindHandlerBuildsTypedPacket) {
    event_dispatcher dispatcher;
    PEverything got;
    int calls = 0;
    dispatcher.add_packet_handler<PEverything>([&](PEverything& pk, const ip::sockaddr_t*, bool) {
        // Copied so that the fields can be checked after on_event has returned.
        got = pk;
        ++calls;
    });
    packer p;
    sample().pack(p);
    dispatcher.on_event(p.str());
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(got.service, 7);
    // The map starts empty in a new PEverything, so this entry shows that the body was
    // unmarshalled before the handler ran.
    EXPECT_EQ(got.detail.at(2), "two");
}
