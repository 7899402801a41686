/*
 * Checks the conversions between address text, the SDK's own address type and the system's
 * sockaddr, then the choice of a local address from the adapters a provider lists. The address
 * tests mostly go from text to address and back, so a mistake in either direction shows. Two
 * settings outlive a single call, the NAT64 prefix and the installed network info provider. The
 * tests that change them put them back at their end, since later tests in the process would
 * otherwise see them.
 */
#include "ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "log_capture.h"
#include "network_info.h"
#include "network_doubles.h"

using namespace orvex::commons;
using namespace orvex::commons::ip;

TEST(CommonsIpAddressTest, ToAddressAndBack) {
    const sockaddr_t v4 = to_address("10.0.0.1", 8000);
    EXPECT_EQ(v4.family(), kFamilyIPv4);
    EXPECT_EQ(v4.host_port(), 8000);
    EXPECT_EQ(to_string(v4), "10.0.0.1:8000");
    EXPECT_EQ(to_ip_string(v4), "10.0.0.1");

    // The zone after the percent sign lands in scope_id when it is a number. Normalizing the text
    // first drops it, so the second address carries no zone.
    const sockaddr_t zoned = to_address("fe80::1%3", 80);
    EXPECT_EQ(zoned.family(), kFamilyIPv6);
    EXPECT_EQ(zoned.v6.scope_id, 3u);
    EXPECT_EQ(normalize_ip_literal("fe80::1%3"), "fe80::1");
    const sockaddr_t plain = to_address(normalize_ip_literal("fe80::1%3"), 80);
    EXPECT_EQ(to_ip_string(plain), "fe80::1");
    // IPv6 text gets no brackets before the port, so 80 simply follows the last colon.
    EXPECT_EQ(to_string(plain), "fe80::1:80");

    // A name without a colon is not resolved. It gives family none, which both printers turn into
    // empty text.
    const sockaddr_t host = to_address("example.invalid", 80);
    EXPECT_EQ(host.family(), kFamilyNone);
    EXPECT_EQ(to_string(host), "");
    EXPECT_EQ(to_ip_string(host), "");

    // Not parseable but with a colon: IPv6 family, all-zero address.
    const sockaddr_t bad6 = to_address("zz::zz::", 1);
    EXPECT_EQ(bad6.family(), kFamilyIPv6);
    EXPECT_EQ(to_ip_string_v6(bad6), "");
}

TEST(CommonsIpAddressTest, ZeroAndWrongFamilyPrintEmpty) {
    EXPECT_EQ(to_ip_string_v4(to_address_v4("0.0.0.0", 1)), "");
    EXPECT_EQ(to_string(to_address_v4("0.0.0.0", 1)), "0.0.0.0:1");
    EXPECT_EQ(to_ip_string_v4(to_address("::1", 1)), "");
    EXPECT_EQ(to_ip_string_v6(to_address("1.2.3.4", 1)), "");
    EXPECT_EQ(to_ip_string_v6(to_address("::", 1)), "");
    // The argument is in network byte order, hence htonl: C0 00 02 01 reads as 192.0.2.1.
    EXPECT_EQ(ipv4_to_string(htonl(0xC0000201)), "192.0.2.1");
}

TEST(CommonsIpAddressTest, TextTests) {
    const struct {
        const char* text;
        bool ipv4;
        bool literal;
        const char* normalized;
    } cases[] = {
        {"1.2.3.4", true, true, "1.2.3.4"},   {"0.0.0.0", false, false, ""},
        {"999.1.1.1", true, true, "999.1.1.1"}, {"1.2.3", false, false, ""},
        {"a.b.c.d", false, false, ""},        {"1.2.3.4.", false, false, ""},
        {"::1", false, true, "::1"},          {"fe80::1%eth0", false, true, "fe80::1"},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ipv4(c.text), c.ipv4) << c.text;
        EXPECT_EQ(is_ip_literal(c.text), c.literal) << c.text;
        EXPECT_EQ(normalize_ip_literal(c.text), c.normalized) << c.text;
    }
    // The cut is made at the first percent sign, so a second one goes with the rest.
    EXPECT_EQ(strip_zone_index("abc%1%2"), "abc");
    EXPECT_EQ(strip_zone_index("abc"), "abc");
}

TEST(CommonsIpAddressTest, FamilyConversions) {
    const sockaddr_t mapped = to_address("::ffff:192.0.2.1", 443);
    EXPECT_TRUE(is_ipv4_embedded(mapped));
    const sockaddr_t back = to_ipv4(mapped);
    EXPECT_EQ(to_string(back), "192.0.2.1:443");

    const sockaddr_t v4 = to_address("192.0.2.1", 443);
    const sockaddr_t nat64 = to_ipv6(v4);
    EXPECT_EQ(to_ip_string(nat64), "64:ff9b::c000:201");
    EXPECT_EQ(nat64.host_port(), 443);
    EXPECT_TRUE(is_ipv4_embedded(nat64));
    EXPECT_EQ(to_ipv4(nat64), v4);

    sockaddr_t out;
    // The last argument names the wanted family, true for IPv4 and false for IPv6. An address
    // already in that family comes back unchanged.
    EXPECT_TRUE(convert_family(v4, out, true));
    EXPECT_EQ(out, v4);
    EXPECT_TRUE(convert_family(v4, out, false));
    EXPECT_EQ(out, nat64);
    // A native IPv6 address has no IPv4 address inside, so the call fails and out is reset instead
    // of keeping the nat64 value from the call before.
    EXPECT_FALSE(convert_family(to_address("2001:db8::1", 1), out, true));
    EXPECT_EQ(out.family(), kFamilyNone);
    EXPECT_FALSE(convert_family(sockaddr_t(), out, false));
    EXPECT_FALSE(is_ipv4_embedded(to_address("2001:db8::1", 1)));

    // A discovered prefix replaces the well-known one (as many bytes as it has).
    const uint8_t prefix[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64};
    // Six bytes fill 2001:db8:64, the bytes up to the last four stay zero, and the IPv4 address
    // takes those four.
    set_nat64_prefix(prefix, sizeof(prefix));
    EXPECT_EQ(to_ip_string(ipv4_to_ipv6(v4)), "2001:db8:64::c000:201");
    // Clearing brings the well-known prefix back, here and for later tests.
    clear_nat64_prefix();
    EXPECT_EQ(to_ip_string(ipv4_to_ipv6(v4)), "64:ff9b::c000:201");
}

TEST(CommonsIpAddressTest, SystemConversionKeepsSdkFamilies) {
    for (const char* text : {"127.0.0.1", "::1"}) {
        const sockaddr_t a = to_address(text, 5060);
        sockaddr_storage storage;
        const socklen_t len = to_system(a, storage);
        ASSERT_GT(len, 0u);
        // The SDK has family constants of its own, so the system structure must carry AF_INET or
        // AF_INET6 instead.
        EXPECT_EQ(storage.ss_family, a.family() == kFamilyIPv4 ? AF_INET : AF_INET6);
        EXPECT_EQ(from_system(reinterpret_cast<sockaddr*>(&storage), len), a) << text;
    }
    sockaddr_storage storage;
    // A length of zero tells the caller that there is no system address to use.
    EXPECT_EQ(to_system(sockaddr_t(), storage), 0u);
}

TEST(CommonsIpAddressTest, AddressInfo) {
    // The first port of the list is used and the others are ignored. An empty list gives port 0.
    EXPECT_EQ(to_string_of({"127.0.0.1", {9000, 9001}}), "127.0.0.1:9000");
    EXPECT_EQ(to_string_of({"::1", {}}), "::1:0");
    EXPECT_EQ(to_string_of({"host.invalid", {1}}), "");
    EXPECT_EQ(to_address_of({"127.0.0.1", {}}).host_port(), 0);
}

TEST(CommonsNetworkInfoTest, NewRecordAndGlobalIpv6) {
    network::network_info_t info;
    EXPECT_EQ(info.type, -1);
    EXPECT_EQ(info.subtype, 0);
    EXPECT_FALSE(info.has_global_ipv6());
    // Global here means inside 2000::/3, which holds 2001:db8::1 and 3fff::1 but not link-local,
    // loopback or unreadable text.
    const struct {
        const char* ipv6;
        bool global;
    } cases[] = {{"2001:db8::1", true}, {"3fff::1", true}, {"fe80::1", false}, {"::1", false}, {"junk", false}};
    for (const auto& c : cases) {
        info.ipv6 = c.ipv6;
        EXPECT_EQ(info.has_global_ipv6(), c.global) << c.ipv6;
    }
}

namespace {

class ScriptedProvider : public network::network_info_provider {
public:
    int error = 0;
    std::vector<network::ipv4_adapter> adapters;
    bool get_network_info(network::network_info_t&) override { return true; }
    int list_ipv4_adapters(std::vector<network::ipv4_adapter>& out) override {
        // The list is filled even when an error is returned, so a caller that ignored the error
        // would be noticed.
        out = adapters;
        return error;
    }
    std::vector<std::string> get_dns_servers() override { return {}; }
};

}  // namespace

TEST(CommonsNetworkInfoTest, FirstAdapterAddressSkipsAdaptersWithoutGateway) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->adapters = {
        {{"127.0.0.2"}, {}},                       // no gateway
        {{"127.0.0.3"}, {"0.0.0.0"}},              // gateway is no literal
        {{"0.0.0.0", "127.0.0.4"}, {"127.0.0.1"}}, // first address is no literal
        {{"127.0.0.5"}, {"127.0.0.1"}},
    };
    network::set_network_info_provider(provider);
    EXPECT_EQ(network::get_gateway_adapter_addresses(0), (std::vector<std::string>{"127.0.0.4", "127.0.0.5"}));
    EXPECT_EQ(network::first_adapter_address(0), "127.0.0.4");

    LogCapture log;
    // The adapters are still scripted, so the empty result comes from the error code alone.
    provider->error = 50;
    EXPECT_EQ(network::first_adapter_address(0), "");
    EXPECT_TRUE(log.contains(2, "GetAdaptersInfo failed with error: 50\n"));

    network::set_network_info_provider(std::make_shared<network::fake_network_info_provider>());
    EXPECT_EQ(network::first_adapter_address(0), "127.0.0.1");
    network::network_info_t info;
    EXPECT_TRUE(network::current_network_info_provider()->get_network_info(info));
    EXPECT_EQ(info.type, network::kNetworkLan);
    EXPECT_EQ(info.gateway_ipv4, "127.0.0.1");
    // With no provider installed the lookup returns empty text. This also releases the provider
    // before other tests run.
    network::set_network_info_provider(nullptr);
    EXPECT_EQ(network::first_adapter_address(0), "");
}
