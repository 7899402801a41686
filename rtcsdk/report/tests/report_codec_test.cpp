/*
 * Pins the bytes of the report records in Thrift's compact protocol. Small hand-built records are
 * compared with hex dumps, and hand-made bytes are decoded to see what a read skips or keeps. A
 * table of type-erased codecs then exchanges the listed structs with a Python peer through files
 * in a temporary folder: the peer writes its records first, this side re-encodes them, and the
 * peer checks the results. The last part compares encode_report with encode_report_item, one
 * member at a time.
 */
#include "report_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "test_support.h"

using namespace io::orvex::ossar;

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that byte 0xFF gives indices 15 and 15; a negative signed
    // char would shift to an index before the table.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

template <class T>
std::string encode(const T& value) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    value.write(&protocol);
    return buffer->getBufferAsString();
}

// The buffer observes the bytes without copying them, so the argument must outlive the read. The
// const_cast only satisfies the constructor, which takes a mutable pointer. Fields the bytes do
// not carry keep their defaults.
template <class T>
T decode(const std::string& bytes) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()));
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    T value;
    value.read(&protocol);
    return value;
}

TEST(ReportItem, KnownEncodings) {
    ReportItem counter;
    counter.__set_uri(1000);
    // 0x15 is an id step of 1 with type i32. Zigzag turns 1000 into 2000, whose varint is D0 0F,
    // and 00 ends the record.
    EXPECT_EQ(hex(encode_report_item(counter)), "15 D0 0F 00");

    ReportItem quit;
    quit.__set_uri(1005);
    ZebdkHeader header;
    header.__set_sid("abc");
    ZebdkQuit member;
    member.__set_header(header);
    quit.__set_zebdkQuit(member);
    // The step from id 1 to id 1005 exceeds 15, so the header takes the long form: type 0C, then
    // the id as a zigzag varint, DA 0F. Next come the header struct (1C), the string with its
    // length (18 03) and one stop byte for each of the three nested structs.
    EXPECT_EQ(hex(encode_report_item(quit)), "15 DA 0F 0C DA 0F 1C 18 03 61 62 63 00 00 00");

    // A member whose flag is set goes out even with nothing in it; two set
    // members both go out in id order, the second with a short header.
    ReportItem two;
    two.__set_zebdkPeer(ZebdkPeer());
    two.__set_zebdkQuit(ZebdkQuit());
    EXPECT_EQ(hex(encode_report_item(two)), "15 00 0C DA 0F 00 1C 00 00");

    // The first byte of each dump packs the id step in the high nibble and the type in the low
    // one: A9 is a step of 10 to a list. A list's own byte packs size and element type the same
    // way, so 23 is two bytes and 08 is no strings.
    const struct {
        const char* name;
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"error item with nothing set", encode(ZebdkErrorCodeItem()), "16 00 15 00 00"},
        {"empty record: uri only", encode(ReportItem()), "15 00 00"},
        {"bool true in the type nibble",
         [] { ZebdkHeader h; h.__set_success(true); return encode(h); }(), "71 00"},
        {"bool false in the type nibble",
         [] { ZebdkHeader h; h.__set_success(false); return encode(h); }(), "72 00"},
        {"empty list keeps its element type",
         [] { ZebdkUlno u; u.__set_serverIpList({}); return encode(u); }(), "A9 08 00"},
        {"i16 is zigzag", [] { ZebdkP2PSwitch s; s.__set_status(-1); return encode(s); }(), "24 01 00"},
        {"list of bytes", [] { ZebdkNetOb3 n; n.__set_payload({1, -1}); return encode(n); }(), "29 23 01 FF 00"},
        {"map in byte order of its keys",
         [] {
             ZebdkP2PJoinIce j;
             // The keys are given out of order on purpose; they must leave as "a", "a\xC3\xA9",
             // "b", the shorter key before the one it prefixes.
             j.__set_externalAddresses({{"b", "1"}, {"a\xC3\xA9", "2"}, {"a", "3"}});
             return encode(j);
         }(),
         "4B 03 88 01 61 01 33 03 61 C3 A9 01 32 01 62 01 31 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected) << c.name;
}

TEST(ReportItem, ReadingSkipsUnknownIdsAndMismatchedTypes) {
    // Field 3 (not in the table) as a string, then uri as an i64.
    const std::string bytes("\x38\x02hi\x26\x02\x00", 7);
    ReportItem item;
    item = decode<ReportItem>(bytes);
    EXPECT_EQ(item.uri, 0);
    EXPECT_FALSE(item.__isset.uri);

    // Ids 2 to 4 of the session record do not exist; id 5 (vk) is a string,
    // so an i32 there is skipped as well. Ids 6 to 9 of the encrypted record
    // do not exist either.
    const ZebdkSession session = decode<ZebdkSession>(std::string("\x25\x02\x15\x04\x15\x06\x15\x08\x00", 9));
    // An empty record is the stop byte alone. It is built by count, because a plain literal would
    // end at its zero byte and give an empty string.
    EXPECT_EQ(encode(session), std::string(1, '\0'));
    // 0x65 steps to id 6 and 0x35 from there to id 9, so both ends of the gap are tried.
    const EncryptedItem encrypted = decode<EncryptedItem>(std::string("\x65\x02\x35\x04\x00", 5));
    EXPECT_EQ(encode(encrypted), std::string(1, '\0'));

    // A record read again keeps what the new bytes do not carry.
    ReportItem used;
    used.__set_uri(1009);
    ZebdkRating rating;
    rating.__set_rating(5);
    used.__set_zebdkRating(rating);
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>("\x15\x02\x00")), 3);
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    // Reading into a used record does not reset it first: 15 02 replaces uri with 1, while the
    // rating and its flag stay as they were.
    used.read(&protocol);
    EXPECT_EQ(used.uri, 1);
    EXPECT_TRUE(used.__isset.zebdkRating);
    EXPECT_EQ(used.zebdkRating.rating, 5);
}

// Every struct of the schema by name: re-encodes Python's full record and
// encodes a default one.
struct StructCodec {
    const char* name;
    std::function<std::string(const std::string&)> reencode;
    std::function<std::string()> encodeDefault;
};

template <class T>
StructCodec codecOf(const char* name) {
    return {name, [](const std::string& bytes) { return encode(decode<T>(bytes)); }, [] { return encode(T()); }};
}

// The type's spelling doubles as the file name stem, so it has to match the name the Python side
// gives its file.
#define REPORT_STRUCT(T) codecOf<T>(#T),
const std::vector<StructCodec> kStructs = {
    REPORT_STRUCT(ReportItem) REPORT_STRUCT(EncryptedItem) REPORT_STRUCT(ZebdkCounter) REPORT_STRUCT(ZebdkHeader)
    REPORT_STRUCT(ZebdkCounterItem) REPORT_STRUCT(ZebdkSession) REPORT_STRUCT(ZebdkUlno) REPORT_STRUCT(ZebdkZeb)
    REPORT_STRUCT(ZebdkChan) REPORT_STRUCT(ZebdkQuit) REPORT_STRUCT(ZebdkPeer) REPORT_STRUCT(ZebdkViLocalFrame)
    REPORT_STRUCT(ZebdkViRemoteFrame) REPORT_STRUCT(ZebdkRating) REPORT_STRUCT(ZebdkACodec) REPORT_STRUCT(ZebdkNetOb)
    REPORT_STRUCT(ZebdkP2PStartStun) REPORT_STRUCT(ZebdkP2PSendDataBeginning) REPORT_STRUCT(ZebdkP2PJoinIce)
    REPORT_STRUCT(ZebdkP2PSuccStun) REPORT_STRUCT(ZebdkP2POpen) REPORT_STRUCT(ZebdkErrorCode)
    REPORT_STRUCT(ZebdkErrorCodeItem) REPORT_STRUCT(ZebdkP2PSwitch) REPORT_STRUCT(ZebdkP2PStunStat)
    REPORT_STRUCT(ZebdkNetworkInformation) REPORT_STRUCT(ZebdkNetOb2) REPORT_STRUCT(ZebdkNetOb3)
    REPORT_STRUCT(ZebdkNetOb4) REPORT_STRUCT(ZebdkViRemoteFrameDecoded) REPORT_STRUCT(Zebb2s)
    REPORT_STRUCT(WrtcBrowser2Gateway) REPORT_STRUCT(WrtcProfile) REPORT_STRUCT(WrtcPubStream)
    REPORT_STRUCT(WrtcUnpubStream) REPORT_STRUCT(WrtcSubStream) REPORT_STRUCT(WrtcUnsubStream)
};
#undef REPORT_STRUCT

// The macros must be string literals, since they are joined with their neighbours at compile time.
// The single quotes keep a path with spaces in one argument. Any exit status but zero counts as
// failure.
bool peer(const std::string& command, const std::string& folder) {
    const std::string line = "PYTHONPATH='" THRIFT_PY_DIR "' /usr/bin/python3 '" REPORT_PEER "' " + command + " '" +
                             folder + "'";
    return std::system(line.c_str()) == 0;
}

TEST(ReportItem, EveryStructRoundTripsThroughPython) {
    // Guards the hand-written table: a struct added to or dropped from it has to change this
    // number too.
    ASSERT_EQ(kStructs.size(), 37u);
    testsupport::TempDir dir;
    ASSERT_TRUE(peer("write-full", dir.path()));
    std::string names;
    for (const StructCodec& s : kStructs) {
        SCOPED_TRACE(s.name);
        const std::string python = testsupport::readFile(dir.file(std::string(s.name) + ".full"));
        // Stops here if the peer left no bytes, since an empty input would say nothing about the
        // codec.
        ASSERT_FALSE(python.empty());
        const std::string ours = s.reencode(python);
        EXPECT_EQ(ours, python);
        testsupport::writeFile(dir.file(std::string(s.name) + ".cpp-full"), ours);
        testsupport::writeFile(dir.file(std::string(s.name) + ".cpp-empty"), s.encodeDefault());
        names += std::string(s.name) + "\n";
    }
    testsupport::writeFile(dir.file("names"), names);
    // Runs only after the loop, when the re-encoded records, the default records and the list of
    // names are all on disk.
    EXPECT_TRUE(peer("check", dir.path()));

    // A full record holds every member by value and copies them all.
    const ReportItem full = decode<ReportItem>(testsupport::readFile(dir.file("ReportItem.full")));
    ReportItem copy(full);
    EXPECT_EQ(encode_report_item(copy), encode_report_item(full));
    EXPECT_TRUE(copy.__isset.wrtcUnsubStream && copy.wrtcUnsubStream.__isset.peerUid);
    ReportItem swapped;
    swap(swapped, copy);
    EXPECT_EQ(encode_report_item(swapped), encode_report_item(full));
    // The swap leaves the default record behind: uri 0 and the stop byte, with no member flag set.
    EXPECT_EQ(encode_report_item(copy), std::string("\x15\x00\x00", 3));
    // The source still encodes to Python's bytes after its copy was swapped away, so the two share
    // no state.
    EXPECT_EQ(encode_report_item(full), testsupport::readFile(dir.file("ReportItem.full")));

    // A record sent from its member alone has the bytes of the ReportItem
    // holding only that member (and the uri), for every member of the schema.
    struct Alone {
        const char* member;
        std::string whole;
        std::string alone;
    };
// Builds both encodings from one member name. The lambda is called on the spot, so each ReportItem
// starts empty and no member leaks into the next row.
#define MEMBER_ALONE(field)                                                    \
    Alone{#field,                                                              \
          [&full] {                                                            \
              ReportItem one;                                                  \
              one.__set_uri(1234);                                             \
              one.__set_##field(full.field);                                   \
              return encode_report_item(one);                                  \
          }(),                                                                 \
          encode_report(1234, full.field)},
    const Alone members[] = {
        MEMBER_ALONE(encryptedItem) MEMBER_ALONE(zebdkCounter) MEMBER_ALONE(zebdkSession) MEMBER_ALONE(zebdkUlno)
        MEMBER_ALONE(zebdkZeb) MEMBER_ALONE(zebdkChan) MEMBER_ALONE(zebdkQuit) MEMBER_ALONE(zebdkPeer)
        MEMBER_ALONE(zebdkViLocalFrame) MEMBER_ALONE(zebdkViRemoteFrame) MEMBER_ALONE(zebdkRating)
        MEMBER_ALONE(zebdkACodec) MEMBER_ALONE(zebdkNetOb) MEMBER_ALONE(zebdkStartStun)
        MEMBER_ALONE(zebdkSendDataBeginning) MEMBER_ALONE(zebdkJoinIce) MEMBER_ALONE(zebdkSuccStun)
        MEMBER_ALONE(zebdkP2POpen) MEMBER_ALONE(zebdkErrorCode) MEMBER_ALONE(zebdkP2PSwitch)
        MEMBER_ALONE(zebdkP2PStunStat) MEMBER_ALONE(zebdkNetworkInformation) MEMBER_ALONE(zebdkNetOb2)
        MEMBER_ALONE(zebdkNetOb3) MEMBER_ALONE(zebdkNetOb4) MEMBER_ALONE(zebdkViRemoteFrameDecoded)
        MEMBER_ALONE(zebB2s) MEMBER_ALONE(wrtcBrowser2Gateway) MEMBER_ALONE(wrtcProfile) MEMBER_ALONE(wrtcPubStream)
        MEMBER_ALONE(wrtcUnpubStream) MEMBER_ALONE(wrtcSubStream) MEMBER_ALONE(wrtcUnsubStream)
    };
#undef MEMBER_ALONE
    // The 37 structs less ReportItem itself and the three that occur only inside others: header,
    // counter item and error code item.
    EXPECT_EQ(std::size(members), 33u);
    for (const Alone& m : members) {
        // With uri 1234 alone the record is 15 A4 13 00, four bytes. Anything longer shows that
        // the member really went out, so two equally empty encodings cannot pass.
        EXPECT_GT(m.whole.size(), 4u) << m.member;
        EXPECT_EQ(hex(m.alone), hex(m.whole)) << m.member;
    }
}

}  // namespace
