/*
 * Checks the wire form of the engine's command packets in three ways: against byte strings written
 * out by hand, through a pack and dispatch round trip, and against truncated input. The tests
 * share one path: a command is packed to a string, the string goes to an event_dispatcher, and the
 * handler for its type packs the decoded command again into a list. Comparing packed bytes spares
 * the commands an equality operator. Handlers must be registered before bytes are dispatched, and
 * the list they write to is held by reference.
 */
#include "engine_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"

using namespace orvex::commons;
using namespace orvex::rtc::protocol;

namespace {

// Packs header and fields into one string. A packer failure is only a non-fatal expectation, so
// the bytes are still returned and the caller's comparison goes on.
std::string packed(packet& command) {
    packer p;
    command.pack(p);
    EXPECT_FALSE(p.failed());
    return p.str();
}

// Gives two upper-case digits per byte with single spaces between, the form of the golden table;
// an empty input gives an empty string.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned because a negative char would give a negative index. For 0xAB
    // the two lookups are digits[10] and digits[11], giving "AB".
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds the one command whose fields sit in a nested `info` struct; with `filled` false it comes
// back as constructed.
CmdNetworkInfo networkInfo(bool filled) {
    CmdNetworkInfo c;
    if (!filled) return c;
    c.info.ipv4 = "10.0.0.2";
    c.info.gateway_ipv4 = "10.0.0.1";
    c.info.ipv6 = "2001:db8::2";
    c.info.ipv6_addresses = {"2001:db8::2", "fe80::1"};
    c.info.dns_servers = {"10.0.0.53"};
    c.info.gateway_ipv6 = "fe80::ff";
    c.info.type = 2;
    // The negative subtype, and the negative rssi below, show that the sign survives the trip
    // through the packet.
    c.info.subtype = -3;
    c.info.level = 4;
    c.info.rssi = -60;
    c.info.asu = 31;
    c.info.ssid = "lab";
    c.info.bssid = "00:11:22:33:44:55";
    return c;
}

// Every command, once with each field set and once with empty strings,
// empty lists and zeros.
std::vector<std::unique_ptr<packet>> allCommands(bool filled) {
    std::vector<std::unique_ptr<packet>> all;
    // Commands with fields to fill are held by their concrete type first, since the fields can't
    // be reached through the packet pointers of `all`.
    auto start = std::make_unique<CmdStartService>();
    auto join = std::make_unique<CmdJoinChannel>();
    auto set = std::make_unique<CmdSetParameters>();
    auto get = std::make_unique<CmdGetParameters>();
    auto echo = std::make_unique<CmdEchoTest>();
    auto rate = std::make_unique<CmdCallRate>();
    auto profile = std::make_unique<CmdSetProfile>();
    auto canvas = std::make_unique<CmdSetVideoCanvas>();
    auto stream = std::make_unique<CmdStreamMessage>();
    auto report = std::make_unique<CmdReportMessage>();
    auto web = std::make_unique<CmdWebAgentVideoStats>();
    if (filled) {
        start->configDirectory = "/etc/cfg";
        start->dataDirectory = "/var/data";
        start->pluginDirectory = "/usr/lib/plugins";
        // Eight different byte values, so a swapped or dropped byte changes the result.
        join->startTimeMs = 0x0102030405060708ull;
        join->channelKey = "key";
        join->channelName = "lesson-1";
        join->info = "info";
        join->uid = 0xFFFFFFFEu;
        set->parameters = R"({"rtc.video.enabled":true})";
        get->request = R"(["rtc.call_id"])";
        echo->start = 1;
        rate->callId = "CALL";
        rate->rating = -1;
        rate->description = "noise";
        profile->profile = R"({"audioEngine":{}})";
        profile->merge = 1;
        canvas->uid = 9;
        canvas->view = 0xDEADBEEF;
        canvas->renderMode = 2;
        stream->streamId = 0xABCD;
        stream->seq = 77;
        // The explicit length keeps the zero byte and the "b" after it; built from the literal
        // alone, the string would end after "a".
        stream->data = std::string("a\0b", 3);
        report->data = "report";
        report->type = 3;
        web->stats = {1, 2, 3, 4, 0xFFFFFFFF};
    }
    // From here the pointers move into `all`, so the named variables are empty afterwards. A
    // command added here also needs a route in routeAll and raises the counts of 15 and 30 in the
    // tests below.
    all.push_back(std::move(start));
    all.push_back(std::make_unique<CmdStopService>());
    all.push_back(std::move(join));
    all.push_back(std::make_unique<CmdLeaveChannel>());
    all.push_back(std::move(set));
    all.push_back(std::move(get));
    all.push_back(std::move(echo));
    all.push_back(std::move(rate));
    all.push_back(std::move(profile));
    all.push_back(std::make_unique<CmdGetProfile>());
    all.push_back(std::make_unique<CmdNetworkInfo>(networkInfo(filled)));
    all.push_back(std::move(canvas));
    all.push_back(std::move(stream));
    all.push_back(std::move(report));
    all.push_back(std::move(web));
    return all;
}

// A dispatcher with every command's handler; each handler packs what it
// unmarshalled into `seen`.
template <class T>
void route(event_dispatcher& d, std::vector<std::string>& seen) {
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this route, not
    // routeAll. The handler keeps a reference to `seen`, which must therefore outlive the
    // dispatching.
    ASSERT_TRUE(d.add_packet_handler<T>([&seen](T& command, const ip::sockaddr_t*, bool) {
        seen.push_back(packed(command));
    }));
}

void routeAll(event_dispatcher& d, std::vector<std::string>& seen) {
    route<CmdStartService>(d, seen);
    route<CmdStopService>(d, seen);
    route<CmdJoinChannel>(d, seen);
    route<CmdLeaveChannel>(d, seen);
    route<CmdSetParameters>(d, seen);
    route<CmdGetParameters>(d, seen);
    route<CmdEchoTest>(d, seen);
    route<CmdCallRate>(d, seen);
    route<CmdSetProfile>(d, seen);
    route<CmdGetProfile>(d, seen);
    route<CmdNetworkInfo>(d, seen);
    route<CmdSetVideoCanvas>(d, seen);
    route<CmdStreamMessage>(d, seen);
    route<CmdReportMessage>(d, seen);
    route<CmdWebAgentVideoStats>(d, seen);
}

// Hands bytes to the dispatcher from an allocation of exactly their size, so
// a read past them is an ASan report.
void dispatchExact(event_dispatcher& d, const std::string& bytes) {
    // An empty input still gets one byte, because malloc(0) may return null.
    void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    unpacker u(copy, bytes.size(), true);
    uint16_t service = 0;
    uint16_t uri = 0;
    // Bytes whose header can't be parsed stop here and reach no handler.
    if (parse_packet_header(u, service, uri)) d.dispatch(nullptr, u, service, uri, true);
}

// Fixes the byte layout itself, which a round trip can't do: a change made alike in pack and
// unpack would go unnoticed there. Numbers are little-endian, and strings and lists start with a
// 16-bit count.
TEST(EngineCommandsTest, GoldenBytes) {
    CmdStopService stop;
    CmdLeaveChannel leave;
    CmdEchoTest echo;
    echo.start = 1;
    CmdSetVideoCanvas canvas;
    canvas.uid = 1;
    canvas.view = 0x11223344;
    canvas.renderMode = 2;
    CmdWebAgentVideoStats web;
    web.stats = {1, 2, 3, 4, 5};
    CmdJoinChannel join;
    // On the wire this number reads 01 to 08 in order, low byte first.
    join.startTimeMs = 0x0807060504030201ull;
    join.uid = 0x0A0B0C0D;
    CmdSetProfile profile;
    profile.profile = "{}";
    profile.merge = 1;
    CmdCallRate complain;
    complain.callId = "ID";
    complain.rating = -1;
    CmdNetworkInfo network;
    network.info.ipv4 = "a";
    network.info.gateway_ipv4 = "b";
    network.info.ipv6 = "c";
    network.info.gateway_ipv6 = "d";
    network.info.ipv6_addresses = {"e"};
    network.info.dns_servers = {"f", "g"};
    network.info.type = -1;
    network.info.subtype = 1;
    network.info.level = 2;
    network.info.rssi = 3;
    network.info.asu = 4;
    network.info.ssid = "h";
    network.info.bssid = "i";

    // The table holds plain pointers to the commands above, which live until the test ends.
    const struct {
        const char* name;
        packet* command;
        const char* bytes;
    } cases[] = {
        {"stop", &stop, "06 00 00 00 02 00"},
        {"leave", &leave, "06 00 00 00 04 00"},
        {"echo test start", &echo, "07 00 00 00 09 00 01"},
        {"video canvas", &canvas, "12 00 00 00 0E 00 01 00 00 00 44 33 22 11 02 00 00 00"},
        {"web agent video stats", &web,
         "1A 00 00 00 11 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00"},
        {"empty join", &join,
         "18 00 00 00 03 00 01 02 03 04 05 06 07 08 00 00 00 00 00 00 0D 0C 0B 0A"},
        {"set profile with merge", &profile, "0B 00 00 00 0B 00 02 00 7B 7D 01"},
        {"complain", &complain, "10 00 00 00 0A 00 02 00 49 44 FF FF FF FF 00 00"},
        // The gateways follow their addresses on the wire, before the two lists.
        {"network info", &network,
         "39 00 00 00 0D 00 01 00 61 01 00 62 01 00 63 01 00 64 01 00 01 00 65 02 00 01 00 66 01 00 67 "
         "FF FF FF FF 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 68 01 00 69"},
    };
    // The first two bytes give the total length, header included. The canvas has a 6-byte header
    // and three 4-byte numbers, so 18, or 0x12; the network info comes to 57, or 0x39.
    for (const auto& c : cases) {
        EXPECT_EQ(hex(packed(*c.command)), c.bytes) << c.name;
    }
}

TEST(EngineCommandsTest, EveryCommandRoundTripsThroughTheDispatcher) {
    for (bool filled : {true, false}) {
        // A new dispatcher and list for each pass, so that `seen` holds just this pass's commands.
        event_dispatcher dispatcher;
        std::vector<std::string> seen;
        routeAll(dispatcher, seen);
        std::vector<std::string> sent;
        for (auto& command : allCommands(filled)) {
            sent.push_back(packed(*command));
            dispatcher.on_event(sent.back());
        }
        // A field left unread would come back as its default.
        ASSERT_EQ(sent.size(), 15u);
        // Equal lists also prove the order and that no command was lost or delivered twice.
        EXPECT_EQ(seen, sent) << (filled ? "filled" : "empty");
    }
}

// Cuts each command at each possible length and sends the pieces twice where they hold a length
// field: once with the original length, once with a length matching the cut.
TEST(EngineCommandsTest, EveryPrefixIsDroppedWithoutOverRead) {
    event_dispatcher dispatcher;
    std::vector<std::string> seen;
    routeAll(dispatcher, seen);
    LogCapture log;
    for (bool filled : {true, false}) {
        for (auto& command : allCommands(filled)) {
            const std::string bytes = packed(*command);
            for (size_t n = 0; n < bytes.size(); ++n) {
                std::string prefix = bytes.substr(0, n);
                dispatchExact(dispatcher, prefix);
                // The same bytes claiming to be whole: the fields run out.
                if (n >= 2) {
                    // The length is rewritten low byte first. An empty join cut to 10 bytes then
                    // claims 10, gets past the length check, and runs out inside startTimeMs, with
                    // 4 of its 8 bytes there.
                    prefix[0] = static_cast<char>(n & 0xFF);
                    prefix[1] = static_cast<char>(n >> 8);
                    dispatchExact(dispatcher, prefix);
                }
            }
            // The uncut command must still arrive after the broken ones, so a refused packet
            // leaves the dispatcher usable.
            dispatchExact(dispatcher, bytes);
        }
    }
    EXPECT_EQ(seen.size(), 30u);  // only the whole commands
    // Two separate refusals: 5 bytes are one short of a header, while an empty join cut by its
    // last byte has a full header that claims 24 bytes with 23 present.
    EXPECT_TRUE(log.contains(4, "incomplete packet: length=5"));
    EXPECT_TRUE(log.contains(4, "packet length is too small: expected=24 actual=23"));
}

}  // namespace
