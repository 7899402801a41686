/*
 * Gathers interfaces, default routes, name servers and the wireless link from Linux and condenses
 * them into one network record. The source joins the getifaddrs entries with two rtnetlink route
 * dumps and sorts the interfaces by their best default route; the provider relies on that order
 * and describes the first usable interface. It then adds the name servers and, for a wireless
 * adapter, the link details. Whether the system can be read is settled once and remembered, while
 * every other reading is taken afresh on each call. The free functions at the end do the parsing
 * and the conversions to text and signal figures.
 */
#include "network_info_system.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "log.h"
#include "network_netlink.h"

namespace orvex::commons::network {

// Defined in network_wlan_nl80211.cpp.
bool read_wlan_nl80211(std::vector<wlan_reading>& networks);

namespace {

// Given by list_ipv4_adapters when the source is unavailable; its other non-zero results are
// whatever list_interfaces returned.
constexpr int kNotSupported = 50;
constexpr size_t kNetlinkBufferBytes = 64 * 1024;
// Bounds each wait for a datagram, not the whole dump: a dump that keeps delivering may take
// longer in total.
constexpr int kNetlinkReplyTimeoutMs = 2000;
constexpr size_t kMaxResolvConfBytes = 64 * 1024;

// An rtnetlink socket that closes itself.
class route_socket {
public:
    // A failed open leaves a negative descriptor instead of throwing, so users test fd() before
    // the first call; errno still tells the cause.
    route_socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~route_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would own the same descriptor and close it a second time, perhaps after the number
    // had been reused.
    route_socket(const route_socket&) = delete;
    route_socket& operator=(const route_socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The default routes of one family, dumped from the kernel's main table.
int dump_default_routes(int fd, int family, uint32_t sequence, std::vector<netlink::default_route>& routes) {
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = uint8_t(family);
    // The port id stays zero, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return errno;
    }
    // A datagram longer than the buffer would be cut short by recvfrom, hence the generous size.
    std::vector<uint8_t> buffer(kNetlinkBufferBytes);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kNetlinkReplyTimeoutMs);
        if (ready == 0) return ETIMEDOUT;
        if (ready < 0) {
            // A signal restarts the wait with the full timeout.
            if (errno == EINTR) continue;
            return errno;
        }
        sockaddr_nl from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &from_length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        // A dump may span several datagrams, so routes are appended on each pass and only the
        // parsed status ends the loop.
        const auto status = netlink::read_route_dump(buffer.data(), size_t(n), routes);
        if (status.error != 0) return status.error;
        if (status.done) return 0;
    }
}

// Maps the hardware type of the link to the SDK's network types. For "wlan0" with Ethernet frames
// it checks for /sys/class/net/wlan0/wireless and gives 2 if that exists, else 1. Names that could
// not be a single directory entry are never put into the path. Hardware such as loopback or a
// tunnel gives -1.
int interface_type(unsigned short hardware_type, const std::string& name) {
    switch (hardware_type) {
        case ARPHRD_ETHER: {
            // Wireless drivers present Ethernet frames; sysfs tells them apart.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return 1;
            const std::string path = "/sys/class/net/" + name + "/wireless";
            return ::access(path.c_str(), F_OK) == 0 ? kNetworkWifi : kNetworkLan;
        }
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP: return kNetworkWifi;
        default: return kNetworkUnknown;
    }
}

class linux_network_source final : public network_system_source {
public:
    explicit linux_network_source(std::string resolv_conf_path) : resolv_conf_path_(std::move(resolv_conf_path)) {}

    bool available() override {
        // The temporary socket closes again at the end of the statement. call_once lets several
        // threads ask at the same time, and a failed first attempt is remembered just like a
        // success.
        std::call_once(checked_, [this] { available_ = route_socket().fd() >= 0; });
        return available_;
    }

    // Builds the list in `found` and hands it over only at the very end, so every error return
    // leaves `interfaces` empty. getifaddrs gives one entry per address, so entries of the same
    // name are merged first; routes are matched afterwards by interface index.
    int list_interfaces(std::vector<interface_reading>& interfaces) override {
        interfaces.clear();
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return errno;
        std::vector<interface_reading> found;
        // Positions rather than pointers, because `found` may move its elements as it grows.
        std::map<std::string, size_t> by_name;
        std::map<std::string, unsigned short> hardware;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_name) continue;
            // An IPv4 address with a label ("eth0:1") belongs to its interface.
            std::string name = entry->ifa_name;
            name = name.substr(0, name.find(':'));
            auto it = by_name.find(name);
            if (it == by_name.end()) {
                it = by_name.emplace(name, found.size()).first;
                found.emplace_back();
                found.back().name = name;
            }
            interface_reading& reading = found[it->second];
            // Both flags are needed: IFF_UP is the administrative state, IFF_RUNNING the
            // operational one. An interface with its cable pulled is typically up but not running.
            if ((entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING)) reading.up = true;
            const sockaddr* address = entry->ifa_addr;
            if (!address) continue;  // an interface without an address
            // The packet-level entry carries the index and the hardware type; without one the
            // index is looked up by name below and the type stays -1.
            if (address->sa_family == AF_PACKET) {
                sockaddr_ll link;
                std::memcpy(&link, address, sizeof(link));
                reading.index = uint32_t(link.sll_ifindex);
                hardware[name] = link.sll_hatype;
            } else if (address->sa_family == AF_INET) {
                reading.unicast.push_back(ip::from_system(address, sizeof(sockaddr_in)));
            } else if (address->sa_family == AF_INET6) {
                reading.unicast.push_back(ip::from_system(address, sizeof(sockaddr_in6)));
            }
        }
        ::freeifaddrs(list);

        std::vector<netlink::default_route> routes;
        {
            // One socket serves both families. The IPv4 dump is read to its end before the IPv6
            // request goes out, so the replies do not mix.
            route_socket socket;
            if (socket.fd() < 0) return errno;
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return errno;
            int error = dump_default_routes(socket.fd(), AF_INET, 1, routes);
            if (error == 0) error = dump_default_routes(socket.fd(), AF_INET6, 2, routes);
            if (error != 0) return error;
        }

        // Rank: an IPv4 default route first, by metric; then IPv6; then none.
        constexpr uint64_t kNoRoute = ~uint64_t(0);
        std::map<uint32_t, uint64_t> rank;
        for (auto& reading : found) {
            // Resolved before the ranks are filled in, since the index is the key that ties an
            // interface to its routes.
            if (reading.index == 0) reading.index = ::if_nametoindex(reading.name.c_str());
            const auto hw = hardware.find(reading.name);
            reading.type = hw == hardware.end() ? kNetworkUnknown : interface_type(hw->second, reading.name);
            // Every interface gets an entry here, which is what makes the rank.at calls in the
            // sort below valid.
            rank[reading.index] = kNoRoute;
        }
        for (const auto& route : routes) {
            auto it = rank.find(route.ifindex);
            if (it == rank.end()) continue;
            // The family sits above the 32 metric bits, so any IPv4 route beats any IPv6 one. IPv4
            // with metric 600 ranks 600; IPv6 with metric 100 ranks 4294967296 + 100 = 4294967396.
            // An interface with several default routes keeps its lowest rank.
            const uint64_t value = (route.family == ip::kFamilyIPv4 ? 0 : (uint64_t(1) << 32)) | route.metric;
            it->second = std::min(it->second, value);
            // A route without a gateway, as on a point-to-point link, still counts for the rank
            // but adds no gateway. get_adapter_addresses then passes over an interface that has no
            // other.
            if (route.gateway.family() == ip::kFamilyNone) continue;
            for (auto& reading : found) {
                if (reading.index == route.ifindex) reading.gateways.push_back(route.gateway);
            }
        }
        std::stable_sort(found.begin(), found.end(), [&](const interface_reading& a, const interface_reading& b) {
            const uint64_t ra = rank.at(a.index), rb = rank.at(b.index);
            if (ra != rb) return ra < rb;
            return a.index < b.index;
        });
        interfaces = std::move(found);
        return 0;
    }

    std::string read_resolv_conf() override {
        std::ifstream file(resolv_conf_path_, std::ios::binary);
        if (!file) return std::string();
        std::string text(kMaxResolvConfBytes, '\0');
        // Reaching the end of a shorter file sets the stream's fail state, which is expected here:
        // gcount gives the bytes really read, and the text is trimmed to them. Anything past 64
        // KiB is ignored.
        file.read(&text[0], std::streamsize(text.size()));
        text.resize(size_t(file.gcount()));
        return text;
    }

    bool read_wlan(std::vector<wlan_reading>& networks) override { return read_wlan_nl80211(networks); }

private:
    std::string resolv_conf_path_;
    std::once_flag checked_;
    bool available_ = false;
};

// Accepts a "%<scope>" suffix, which address_to_string adds to scoped addresses and plain
// inet_pton would refuse. The scope itself is dropped.
bool parse_ipv6(const std::string& text, uint8_t (&bytes)[16]) {
    unsigned scope = 0;
    return evutil_inet_pton_scope(AF_INET6, text.c_str(), bytes, &scope) == 1;
}

}  // namespace

std::shared_ptr<network_system_source> make_linux_network_source(std::string resolv_conf_path) {
    return std::make_shared<linux_network_source>(std::move(resolv_conf_path));
}

system_network_info_provider::system_network_info_provider(std::shared_ptr<network_system_source> source)
    : source_(std::move(source)) {}

// A null source counts as unavailable, so methods that pass this check may use source_ directly.
bool system_network_info_provider::available() { return source_ && source_->available(); }

bool system_network_info_provider::get_network_info(network_info_t& info) {
    info.subtype = 0;
    // In level, rssi and asu, -1 means no reading; a wired network keeps these values.
    info.level = -1;
    info.rssi = -1;
    info.asu = -1;
    info.ipv4.clear();
    info.gateway_ipv4.clear();
    info.ipv6.clear();
    info.gateway_ipv6.clear();
    info.ssid.clear();
    info.bssid.clear();
    info.ipv6_addresses.clear();
    info.dns_servers.clear();

    adapter_info scan;
    if (!get_adapter_addresses(scan)) return true;
    info.ipv4 = scan.ipv4;
    info.gateway_ipv4 = scan.gateway_ipv4;
    info.ipv6_addresses = scan.ipv6_addresses;
    info.gateway_ipv6 = scan.gateway_ipv6;
    info.dns_servers = get_dns_servers();
    info.ipv6 = select_global_ipv6(info.ipv6_addresses);
    info.type = scan.type;
    // A wireless adapter without a connected wireless network is reported as disconnected, while
    // the addresses copied above stay in the record.
    if (info.type == kNetworkWifi && !get_wlan_info(info)) info.type = kNetworkDisconnected;
    return true;
}

// Describes one interface only: the first that is up and has both an address and a gateway. As the
// source lists the best default route first, eth0 with metric 100 wins over wlan0 with metric 600.
bool system_network_info_provider::get_adapter_addresses(adapter_info& result) {
    result.type = kNetworkUnknown;
    if (!available()) return false;
    std::vector<interface_reading> interfaces;
    const int error = source_->list_interfaces(interfaces);
    if (error != 0 || interfaces.empty()) {
        log(2, "Failed to get network adapter addresses, err=%d", error != 0 ? error : ENODATA);
        if (error == 0) {
            log(2, "No addresses were found when getting network adapters");
        } else {
            log(2, "failed to get network adapter, err=%s", std::strerror(error));
        }
        return true;
    }
    for (const auto& reading : interfaces) {
        if (!reading.up || reading.unicast.empty() || reading.gateways.empty()) continue;
        for (const auto& address : reading.unicast) {
            const std::string text = address_to_string(address);
            if (text.empty()) continue;
            // The record has room for one IPv4 address, so the last one listed stays; IPv6
            // addresses are all kept in order. Gateways below follow the same last-one rule for
            // each family.
            if (address.family() == ip::kFamilyIPv4) result.ipv4 = text;
            else result.ipv6_addresses.push_back(text);
        }
        for (const auto& gateway : reading.gateways) {
            const std::string text = address_to_string(gateway);
            if (text.empty()) continue;
            if (gateway.family() == ip::kFamilyIPv4) result.gateway_ipv4 = text;
            else result.gateway_ipv6 = text;
        }
        result.type = reading.type == kNetworkLan || reading.type == kNetworkWifi ? reading.type : kNetworkUnknown;
        break;
    }
    return true;
}

// Unlike get_adapter_addresses this does not look at the up state or require a gateway: an
// interface is listed as soon as it has an IPv4 address, with its gateway list possibly empty.
int system_network_info_provider::list_ipv4_adapters(std::vector<ipv4_adapter>& adapters) {
    adapters.clear();
    if (!available()) return kNotSupported;
    std::vector<interface_reading> interfaces;
    const int error = source_->list_interfaces(interfaces);
    if (error != 0) return error;
    for (const auto& reading : interfaces) {
        ipv4_adapter adapter;
        for (const auto& address : reading.unicast) {
            if (address.family() == ip::kFamilyIPv4) adapter.addresses.push_back(address_to_string(address));
        }
        for (const auto& gateway : reading.gateways) {
            if (gateway.family() == ip::kFamilyIPv4) adapter.gateways.push_back(address_to_string(gateway));
        }
        if (!adapter.addresses.empty()) adapters.push_back(std::move(adapter));
    }
    return 0;
}

std::vector<std::string> system_network_info_provider::get_dns_servers() {
    if (!available()) return {};
    return parse_resolv_conf(source_->read_resolv_conf());
}

// Uses the first connected network only. Readings that are absent leave the fields as they were,
// so after get_network_info's reset they remain -1 or empty.
bool system_network_info_provider::get_wlan_info(network_info_t& info) {
    std::vector<wlan_reading> networks;
    if (!source_ || !source_->read_wlan(networks) || networks.empty()) return false;
    const wlan_reading& network = networks.front();
    if (!network.ssid.empty()) info.ssid = network.ssid;
    if (network.associated) {
        const auto& bss = *network.associated;
        if (bss.link_quality) {
            info.asu = *bss.link_quality;
            info.level = signal_level(*bss.link_quality);
        }
        if (bss.rssi) info.rssi = *bss.rssi;
        info.bssid = mac_to_string(bss.bssid);
        // Frequencies are in kHz: 5180000 gives subtype 101 and 2437000 gives 100. Below 2400000,
        // which includes an unset 0, the subtype stays as it was.
        if (bss.frequency_khz > 4999999) {
            info.subtype = 101;
        } else if (bss.frequency_khz > 2399999) {
            info.subtype = 100;
        }
    } else {
        if (network.rssi) info.rssi = *network.rssi;
        if (network.signal_quality) {
            info.asu = *network.signal_quality;
            info.level = signal_level(*network.signal_quality);
            // A measured dBm value takes precedence; only without one is it estimated, so a
            // quality of 70 becomes 70 / 2 - 100 = -65.
            if (!network.rssi) info.rssi = quality_to_rssi(*network.signal_quality);
        }
    }
    // The size is checked because mac_to_string reads exactly six bytes.
    if (info.bssid.empty() && network.connection_bssid && network.connection_bssid->size() == 6) {
        info.bssid = mac_to_string(network.connection_bssid->data());
    }
    return true;
}

// Works line by line on the first two words. A commented line fails because its first word is not
// exactly "nameserver", and a keyword with nothing after it is skipped. The last line needs no
// newline.
std::vector<std::string> parse_resolv_conf(const std::string& text) {
    std::vector<std::string> servers;
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t i = start;
        while (i < end && is_blank(text[i])) ++i;
        size_t word_end = i;
        while (word_end < end && !is_blank(text[word_end])) ++word_end;
        if (text.compare(i, word_end - i, "nameserver") == 0 && word_end < end) {
            size_t value = word_end;
            while (value < end && is_blank(text[value])) ++value;
            size_t value_end = value;
            // The value also ends at '#' or ';', so a comment attached directly to it is cut off;
            // further words on the line are ignored.
            while (value_end < end && !is_blank(text[value_end]) && text[value_end] != '#' &&
                   text[value_end] != ';') {
                ++value_end;
            }
            const std::string entry = text.substr(value, value_end - value);
            if (!entry.empty() && !ip::normalize_ip_literal(entry).empty()) servers.push_back(entry);
        }
        start = end + 1;
    }
    return servers;
}

std::string select_global_ipv6(const std::vector<std::string>& addresses) {
    for (const auto& text : addresses) {
        uint8_t bytes[16] = {};
        if (!parse_ipv6(text, bytes)) continue;
        // The top four bits being 2 or 3 is the same as lying in 2000::/3. A link-local fe80
        // address gives 15 and is passed over.
        const int high = bytes[0] >> 4;
        if (high == 2 || high == 3) return text;
    }
    // The fallback may be link-local, so a non-empty result does not prove global IPv6.
    return addresses.empty() ? std::string() : addresses.front();
}

std::string address_to_string(const ip::sockaddr_t& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == ip::kFamilyIPv4) {
        if (!::inet_ntop(AF_INET, address.v4.addr, text, sizeof(text))) return std::string();
        return text;
    }
    if (address.family() == ip::kFamilyIPv6) {
        if (!::inet_ntop(AF_INET6, address.v6.addr, text, sizeof(text))) return std::string();
        std::string out = text;
        // inet_ntop knows nothing of scopes, so a link-local address on interface 3 gets "%3"
        // added here.
        if (address.v6.scope_id != 0) out += "%" + std::to_string(address.v6.scope_id);
        return out;
    }
    return std::string();
}

std::string mac_to_string(const uint8_t mac[6]) {
    // Six pairs of digits, five colons and the terminating null make 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// Steps of 25: 0 gives level 0, 1 to 24 give 1, 25 gives 2, 75 gives 4 and 100 gives 5.
int signal_level(int quality) { return quality > 0 ? quality / 25 + 1 : 0; }

int quality_to_rssi(int quality) {
    if (quality < 1) return -100;
    // Integer division drops the half: 50 gives -75, 99 gives -51.
    if (quality < 100) return quality / 2 - 100;
    return -50;
}

// -65 gives 70; -40 would give 120 and is held at 100. An odd quality does not survive the round
// trip: 71 becomes -65 and returns as 70.
int rssi_to_quality(int rssi) { return std::clamp(2 * (rssi + 100), 0, 100); }

}  // namespace orvex::commons::network
