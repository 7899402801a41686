// The wireless link from nl80211, in place of the Windows WLAN queries: the
// interfaces, the BSS each is associated with (from the scan results), and
// without one the signal of the station the interface talks to.
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <memory>

#include "network_info_system.h"
#include "network_netlink.h"

namespace orvex::commons::network {
namespace {

constexpr int kReplyTimeoutSeconds = 2;

using attribute_reader = std::function<void(const uint8_t* attributes, size_t length)>;

// Runs inside nl_recvmsgs() for each valid message; arg is the attribute_reader that dump()
// registered. NL_SKIP moves on to the next message, so the rest of the dump is still delivered.
int on_valid(nl_msg* message, void* arg) {
    nlmsghdr* header = nlmsg_hdr(message);
    if (!genlmsg_valid_hdr(header, 0)) return NL_SKIP;
    auto* generic = static_cast<genlmsghdr*>(nlmsg_data(header));
    const int length = genlmsg_attrlen(generic, 0);
    if (length > 0) {
        (*static_cast<attribute_reader*>(arg))(reinterpret_cast<const uint8_t*>(genlmsg_attrdata(generic, 0)),
                                               size_t(length));
    }
    return NL_SKIP;
}

struct socket_deleter {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct message_deleter {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
// Drops this owner's reference; libnl frees the callback set with the last one.
struct callback_deleter {
    void operator()(nl_cb* c) const { nl_cb_put(c); }
};

// Sends one dump request (for one interface when ifindex is not 0) and
// hands every reply's attributes to the reader. False on any failure.
bool dump(nl_sock* socket, int family, uint8_t command, uint32_t ifindex, attribute_reader reader) {
    std::unique_ptr<nl_msg, message_deleter> message(nlmsg_alloc());
    if (!message) return false;
    // Port and sequence number are left automatic, and nl_send_auto() fills them in.
    if (!genlmsg_put(message.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, command, 0)) return false;
    if (ifindex != 0 && nla_put_u32(message.get(), NL80211_ATTR_IFINDEX, ifindex) < 0) return false;
    std::unique_ptr<nl_cb, callback_deleter> callbacks(nl_cb_alloc(NL_CB_DEFAULT));
    if (!callbacks) return false;
    // The callback gets the address of the local reader. That is sound because it is called only
    // during nl_recvmsgs() below, before this function returns.
    nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &reader);
    if (nl_send_auto(socket, message.get()) < 0) return false;
    // For a multipart reply this keeps receiving until the end of the dump, and a timeout or
    // kernel error comes back negative. The reader may already have seen some entries by then.
    return nl_recvmsgs(socket, callbacks.get()) >= 0;
}

}  // namespace

bool read_wlan_nl80211(std::vector<wlan_reading>& networks) {
    // Cleared first, so a false return leaves no readings from an earlier call.
    networks.clear();
    std::unique_ptr<nl_sock, socket_deleter> socket(nl_socket_alloc());
    if (!socket || genl_connect(socket.get()) < 0) return false;
    // Every reply is bounded: the kernel answers at once or not at all.
    timeval timeout{kReplyTimeoutSeconds, 0};
    // Set after genl_connect(), which creates the descriptor, and before the first request, so
    // resolving the family is bounded too.
    setsockopt(nl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const int family = genl_ctrl_resolve(socket.get(), "nl80211");
    if (family < 0) return false;

    // Collected in full before any further request, because all dumps share one socket and a new
    // one must not start while replies to the last are still being read.
    std::vector<netlink::nl80211_interface_info> interfaces;
    if (!dump(socket.get(), family, NL80211_CMD_GET_INTERFACE, 0, [&](const uint8_t* a, size_t n) {
            netlink::nl80211_interface_info entry;
            if (netlink::read_nl80211_interface(a, n, entry)) interfaces.push_back(entry);
        })) {
        return false;
    }

    for (const auto& interface : interfaces) {
        // An interface that did not state its type is kept and judged by what the later queries
        // find.
        if (interface.iftype && *interface.iftype != NL80211_IFTYPE_STATION) continue;
        wlan_reading reading;
        if (interface.ssid) reading.ssid = *interface.ssid;

        std::optional<netlink::nl80211_bss_info> associated;
        // The result is not checked: a failed scan dump that found nothing simply leads to the
        // station query below.
        dump(socket.get(), family, NL80211_CMD_GET_SCAN, interface.ifindex, [&](const uint8_t* a, size_t n) {
            netlink::nl80211_bss_info bss;
            // Scan results list neighbouring networks as well, so only the first BSS marked
            // associated and carrying a BSSID is taken.
            if (!associated && netlink::read_nl80211_bss(a, n, bss) && bss.associated && bss.bssid) {
                associated = bss;
            }
        });
        if (associated) {
            wlan_reading::bss entry;
            std::copy(associated->bssid->begin(), associated->bssid->end(), entry.bssid);
            // 2412 MHz becomes 2412000 kHz.
            entry.frequency_khz = associated->frequency_mhz * 1000u;
            // Hundredths of a dBm, with the fraction dropped toward zero: -6050 gives -60.
            if (associated->signal_mbm) entry.rssi = *associated->signal_mbm / 100;
            // A measured dBm value wins over one derived from the percentage, and whichever of the
            // two is absent is computed from the other. With neither, both stay unset.
            if (associated->signal_unspec) {
                entry.link_quality = *associated->signal_unspec;
                if (!entry.rssi) entry.rssi = quality_to_rssi(*associated->signal_unspec);
            } else if (entry.rssi) {
                entry.link_quality = rssi_to_quality(*entry.rssi);
            }
            reading.associated = entry;
            // The name reported by the interface comes first; the one from the BSS elements only
            // fills a gap.
            if (reading.ssid.empty() && associated->ssid) reading.ssid = *associated->ssid;
        } else {
            // No associated BSS was found, so signal and BSSID come from the first station with a
            // valid MAC. This alone does not list the interface: without an SSID the reading is
            // dropped below.
            std::optional<netlink::nl80211_station_info> station;
            dump(socket.get(), family, NL80211_CMD_GET_STATION, interface.ifindex, [&](const uint8_t* a, size_t n) {
                netlink::nl80211_station_info entry;
                if (!station && netlink::read_nl80211_station(a, n, entry)) station = entry;
            });
            if (station) {
                if (station->signal_dbm) {
                    reading.rssi = *station->signal_dbm;
                    reading.signal_quality = rssi_to_quality(*station->signal_dbm);
                }
                reading.connection_bssid = station->mac;
            }
        }
        // Connected: associated with a BSS, or at least named one.
        if (reading.associated || !reading.ssid.empty()) networks.push_back(std::move(reading));
    }
    // True with an empty list means the queries worked but no interface is connected.
    return true;
}

}  // namespace orvex::commons::network
